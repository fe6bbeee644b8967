// The MP4 metadata exporter on real movies: CSV rows checked against ffprobe's frames and exiftool's
// recording date, the three row rules, SRT subtitles read back by FFmpeg, a GPX track parsed by Python's
// XML reader against the NMEA cues, a .THM-dated export, and the failures: truncated and foreign input,
// output = input, a full device and a cancel.
#include <QCoreApplication>
#include <QDateTime>
#include <QTimeZone>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/CFormat.h"
#include "mp4/MP4MetaExporter.h"
#include "tests/common/DoneReceiver.h"
#include "tests/common/SrtCues.h"
#include "tests/common/TestSupport.h"
#include "tests/foundation/ExifTestWriter.h"
#include "tests/foundation/QStringPrinter.h"
#include "tests/mp4/Mp4TestFiles.h"
#include "tests/common/Waiting.h"

using namespace vokt::test;

namespace
{

// Serves both as the message the exporter posts on completion and as the one the receiver type
// below listens for, so the two cannot drift apart.
constexpr UINT kDoneMetaExporter = WM_APP + 0x78;

using CMetaExportReceiver = vokt::test::CDoneReceiver<kDoneMetaExporter>;

// Settings for one run of Export, which copies every field into the exporter. A test changes just
// the fields it cares about and may reuse the object for a second run.
struct Options {
    int32_t mode = kMP4ExportCsvAllFrames;
    bool header = false;
    int32_t layout = 0;
    int32_t kind = 3;
    uint32_t mask = 16;
    bool frameCount = true;
};

// Runs one export to `out`; returns the completion's wParam (-1 when Open failed, -2 without a message).
int Export(const QString &input, const QString &out, const Options &o, CMP4MetaExporter *x = nullptr)
{
    // Holds the exporter when the caller passes none. A caller passes its own to read Stage or
    // dateSourceKind afterwards, or to set something up beforehand.
    std::unique_ptr<CMP4MetaExporter> own;
    if (!x) {
        own = std::make_unique<CMP4MetaExporter>();
        x = own.get();
    }
    // These assignments overwrite what the caller put in the same fields. Settings outside this
    // list, such as a time shift, survive.
    x->exportMode = o.mode;
    x->headerRow = o.header;
    x->subtitleLayout = o.layout;
    x->dateSourceKind = o.kind;
    x->sceneTriggerMask = o.mask;
    x->frameCountDisplay = o.frameCount;
    if (!x->Open(input))
        return -1;
    // The output is created only after the input has opened, so a failed Open leaves no output
    // file behind. A refused output returns -3, and a Start that fails returns -4.
    CNewOutputFile file;
    if (!file.Create(out))
        return -3;
    // The exporter owns the output file from here on.
    x->SetOutput(std::move(file));
    CMetaExportReceiver r;
    if (!x->Start(r.GetSafeHwnd(), kDoneMetaExporter))
        return -4;
    // Waits at most 60000 ms for the completion message, so a stuck export ends as -2 instead of
    // hanging the test run.
    if (!r.WaitForDone(60000))
        return -2;
    return int(r.done.front());
}

// Reads a text file as its CRLF-separated lines. A file that cannot be opened gives the single
// line "<missing>", which shows up in a failed comparison.
QStringList Lines(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {QStringLiteral("<missing>")};
    const QString text = QString::fromUtf8(f.readAll());
    // Only CRLF separates lines; a bare LF would stay inside a line and make the comparisons fail.
    QStringList lines = text.split(QStringLiteral("\r\n"));
    // The CRLF that ends the last line leaves one empty string after the split: "a", "b" and ""
    // become two lines. An empty file becomes an empty list.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

QString MediaPath(const char *name)
{
    return QString::fromStdString(Media(name));
}

// Single quotes keep spaces and shell characters of a path within one argument. The path itself
// must hold no single quote.
std::string QuoteMetaExporter(const QString &s)
{
    return "'" + s.toStdString() + "'";
}

} // namespace

TEST(MP4MetaExporter, RateCodesSubtitleTimesAndThmPaths)
{
    // The argument is the frame duration in units of 100 ns: 333667 is 1001/30000 s and 400000 is
    // 1/25 s.
    EXPECT_EQ(MP4ExportRateCode(333667), 4);
    EXPECT_EQ(MP4ExportRateCode(400000), 2);
    EXPECT_EQ(MP4ExportRateCode(666667), 4); // any other rate counts as 29.97
    // The arguments are a frame number and the rate as a fraction. Frame 13 at 25 fps is 13 / 25 =
    // 0.520 s, and frame 30 at 30000/1001 is 30 * 1001 / 30000 = 1.001 s.
    EXPECT_EQ(MP4SubtitleTime(13, 25, 1), "00:00:00,520");
    EXPECT_EQ(MP4SubtitleTime(30, 30000, 1001), "00:00:01,001");
    EXPECT_EQ(MP4SubtitleTime(25 * 3600 * 25, 25, 1), "01:00:00,000"); // hours wrap at a day
    // The cut is at the last dot of the whole path, even when that dot belongs to a folder name; a
    // path without a dot just gets the extension appended.
    EXPECT_EQ(MP4ThmPath("D:\\clips.2015\\movie"), "D:\\clips.THM");
    EXPECT_EQ(MP4ThmPath("/v/MOV001.MP4"), "/v/MOV001.THM");
    EXPECT_EQ(MP4ThmPath("noext"), "noext.THM");
}

// The CSV's number texts against printf's (through CFormat) on the same values: ties, signs, carries into
// a new digit, the largest floats, and many random ones.
TEST(MP4MetaExporter, CsvNumbersArePrintfs)
{
    std::vector<double> values = {0.0, -0.0, 0.05, 0.15, 0.25, 0.35, 2.675, 1.005, 59.95, 59.94999, 99.95, 9.95,
                                  -0.04, -0.05, -59.95, 0.125, 0.375, 1e-7, 123456.789, 48.11730194091797,
                                  double(173222.28f) / 3600.0, double(3.4028235e38f), -double(3.4028235e38f),
                                  double(3.4028235e38f) * 3.28083989501, 1e21, 0.5, 1.5, 2.5};
    // A fixed seed gives the same values on every run, so a failure can be repeated.
    std::mt19937 random(7);
    for (int i = 0; i < 20000; ++i) {
        // Random bit patterns read as floats cover all magnitudes, from denormals to the largest.
        // Infinities and NaNs are dropped here and have their own loop below.
        uint32_t bits = uint32_t(random());
        float f;
        std::memcpy(&f, &bits, sizeof f);
        if (std::isfinite(f))
            values.push_back(double(f));
        // Values between -1000 and 1000 in steps of a thousandth, plus less than 0.0001, so that
        // many lie close to a rounding border.
        values.push_back(double(int32_t(random() % 2000001) - 1000000) / 1000.0 + double(random() % 1000) * 1e-7);
    }
    for (const double v : values) {
        for (const int decimals : {1, 2, 5, 6}) {
            std::string text;
            AppendFixed(text, v, decimals);
            ASSERT_EQ(text, CFormat("%.*f", decimals, v).toStdString()) << v << " " << decimals;
        }
    }
    // Not-a-number and infinity have no digits to round; their text, sign included, must still be
    // the one printf gives.
    for (const double v : {std::nan(""), -std::nan(""), HUGE_VAL, -HUGE_VAL}) {
        std::string text;
        AppendFixed(text, v, 1);
        EXPECT_EQ(text, CFormat("%.1f", v).toStdString());
    }
    // The values sit on both sides of each width, as 99 and 100 or 9999 and 10000. The sign counts
    // toward the width, so -9 padded to 4 is "-009". INT32_MIN is there because its negation does
    // not fit in an int32_t.
    for (const int32_t v : {0, 1, 9, 10, 99, 100, 999, 1000, 9999, 10000, 65535, -1, -9, -10, -999, INT32_MAX, INT32_MIN}) {
        for (const int width : {2, 4}) {
            std::string text;
            AppendPadded(text, v, width);
            EXPECT_EQ(text, CFormat("%0*d", width, v).toStdString()) << v << " " << width;
        }
    }
}

TEST(MP4MetaExporter, CsvOfEveryFrameMatchesFfprobeAndExiftool)
{
    const QString input = MediaPath("meta.mov");
    const QString dir = QString::fromStdString(ScratchDir("mp4export_csv"));
    const QString out = dir + "/meta.csv";
    Options o;
    o.header = true;
    ASSERT_EQ(Export(input, out, o), 0);
    const QStringList lines = Lines(out);
    ASSERT_GE(lines.size(), 2);
    EXPECT_EQ(lines[0].split(',').size(), 21);
    EXPECT_TRUE(lines[0].startsWith("File progress,Timecode,User Bits,Rec Date,Rec Time"));

    // With -count_frames ffprobe decodes the stream and counts what comes out, so the expected
    // number does not rest on the movie's own tables.
    const int frames = std::stoi(RunCommand("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                            "stream=nb_read_frames -of csv=p=0 " + QuoteMetaExporter(input)));
    ASSERT_EQ(lines.size() - 1, frames);
    for (int i = 1; i < lines.size(); ++i) {
        const QStringList c = lines[i].split(',');
        ASSERT_EQ(c.size(), 21) << lines[i].toStdString();
        EXPECT_EQ(c[0], QString::number(i - 1));
    }
    // exiftool reads the movie header's date as UTC, as the movie stores it.
    const std::string date =
        RunCommand("exiftool -s3 -api QuickTimeUTC=0 -d '%Y-%m-%d,%H:%M:%S' -CreateDate " + QuoteMetaExporter(input));
    const QStringList first = lines[1].split(',');
    // Columns 3 and 4 are the recording date and time. The cut at the newline removes the line end
    // exiftool prints.
    EXPECT_EQ((first[3] + "," + first[4]).toStdString(), date.substr(0, date.find('\n')));
    // Frame 25 is one second later.
    const QStringList later = lines[26].split(',');
    // Index 26 is frame 25 because of the header line; the movie starts at 08:15:30 and runs at 25
    // fps.
    EXPECT_EQ(later[4], "08:15:31");
}

// Each row's recording time is the movie's recording time plus its own frame's presentation time, as
// ffprobe reads the packets, in every frame rate; at 30 fps (time scale 15360) a frame starting on a whole
// second carries that second. The subtitles change on the same frames.
TEST(MP4MetaExporter, RowTimesAreTheFramesPresentationTimes)
{
    const QString dir = QString::fromStdString(ScratchDir("mp4export_pts"));
    // Must match the creation_time given to ffmpeg below, since every expected text is counted
    // from it.
    const QDateTime created(QDate(2021, 6, 12), QTime(8, 15, 30), QTimeZone::utc());
    for (const char *rate : {"25", "30", "30000/1001", "50"}) {
        SCOPED_TRACE(rate);
        // The slash of 30000/1001 would be a folder separator in a file name.
        const QString input = dir + "/r" + QString(rate).replace('/', '_') + ".mp4";
        int rc = 0;
        // A length of 3.2 s crosses three whole seconds at each rate, so both the rows and the
        // subtitles have several changes to get right.
        RunCommand(std::string("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=160x120:r=") + rate +
                       ":d=3.2 -c:v libx264 -preset ultrafast -bf 0 -metadata creation_time=2021-06-12T08:15:30Z " +
                       QuoteMetaExporter(input) + " 2>&1",
                   &rc);
        ASSERT_EQ(rc, 0);
        // Presentation times as exact fractions of the stream's time base.
        const std::string base = RunCommand("ffprobe -v error -select_streams v:0 -show_entries stream=time_base "
                                            "-of csv=p=0 " + QuoteMetaExporter(input));
        // The time base reads like "1/15360". The first conversion stops at the slash and gives
        // the numerator; the second starts just after it.
        const int64_t baseNum = std::stoll(base), baseDen = std::stoll(base.substr(base.find('/') + 1));
        std::vector<int64_t> pts;
        std::istringstream packets(RunCommand("ffprobe -v error -select_streams v:0 -show_entries packet=pts "
                                              "-of csv=p=0 " + QuoteMetaExporter(input)));
        for (std::string line; std::getline(packets, line);)
            if (!line.empty())
                pts.push_back(std::stoll(line));
        // ffprobe lists packets in stored order, while the rows follow presentation order.
        std::sort(pts.begin(), pts.end());
        // The slowest rate, 25 fps for 3.2 s, gives 80 frames; the check also stops the test if
        // ffprobe returned nothing.
        ASSERT_GT(pts.size(), 75u);
        // Whole-number arithmetic avoids rounding at the borders. At 30 fps with a base of
        // 1/15360, frame 30 has the time 30 * 512 = 15360 and lands exactly on second 1, where a
        // floating-point value might fall just short.
        auto secondOf = [&](size_t k) { return pts[k] * baseNum / baseDen; };
        // The comma makes the text equal to the date and time columns joined, so one string serves
        // the CSV check and, with the comma replaced, the subtitle check.
        auto textOf = [&](size_t k) { return created.addSecs(secondOf(k)).toString("yyyy-MM-dd,HH:mm:ss"); };

        Options o;
        const QString csv = dir + "/rows.csv";
        ASSERT_EQ(Export(input, csv, o), 0);
        const QStringList lines = Lines(csv);
        ASSERT_EQ(size_t(lines.size()), pts.size());
        for (size_t k = 0; k < pts.size(); ++k) {
            const QStringList c = lines[int(k)].split(',');
            ASSERT_EQ(c.size(), 21);
            EXPECT_EQ(c[0], QString::number(k));
            EXPECT_EQ(c[3] + "," + c[4], textOf(k)) << "row " << k << ", pts " << pts[k];
        }

        o.mode = kMP4ExportSrt;
        o.layout = 3;
        const QString srt = dir + "/rows.srt";
        ASSERT_EQ(Export(input, srt, o), 0);
        const std::vector<SrtCue> cues = ReadSrtCues(srt.toStdString());
        // A new subtitle is expected wherever the whole second differs from the previous frame's.
        // At 30000/1001 frame 29 is at 0.968 s and frame 30 at 1.001 s, so frame 30 starts the
        // second one.
        std::vector<size_t> starts; // the first frame of each recording second
        for (size_t k = 0; k < pts.size(); ++k)
            if (k == 0 || secondOf(k) != secondOf(k - 1))
                starts.push_back(k);
        ASSERT_EQ(cues.size(), starts.size());
        for (size_t j = 0; j < starts.size(); ++j) {
            // Subtitle times are whole milliseconds, cut.
            EXPECT_EQ(cues[j].start, pts[starts[j]] * baseNum * 1000 / baseDen) << "cue " << j;
            // The subtitle layout puts two spaces between date and time where the CSV has a comma.
            EXPECT_EQ(cues[j].text, textOf(starts[j]).replace(',', "  ").toStdString() + "\r\n") << "cue " << j;
        }
    }
}

// Row k of the every-frame CSV carries frame k's values (in presentation order, B-pictures included): the
// GPS fix of the NMEA cue its presentation time falls in, as ffprobe reads the frames; each subtitle carries
// the values of the frame it starts on.
TEST(MP4MetaExporter, EachRowCarriesItsOwnFramesValues)
{
    const QString dir = QString::fromStdString(ScratchDir("mp4export_values"));
    // Four cues of a second with a different fix each: latitude 48 0x' N, speed and course.
    QString srt;
    const int cueCount = 4;
    for (int j = 0; j < cueCount; ++j) {
        // Each cue differs in latitude minutes, speed and course, so a row that took its values
        // from a neighbouring cue would show it. Cue 2 has 48 degrees 09 minutes, 12.0 knots and
        // 82.0 degrees.
        const QByteArray body = QString::asprintf("GPRMC,1200%02d.00,A,48%02d.000,N,01131.000,E,%05.1f,%05.1f,120623,003.1,W",
                                                  j, 7 + j, 10.0 + j, 80.0 + j)
                                    .toLatin1();
        // An NMEA checksum is the exclusive or of all characters between the dollar sign and the
        // asterisk, written as two hex digits.
        uint8_t sum = 0;
        for (char ch : body)
            sum ^= uint8_t(ch);
        // Cue j covers second j up to second j + 1, without gaps, so each frame of the 4 s movie
        // has a fix.
        srt += QString::asprintf("%d\n00:00:%02d,000 --> 00:00:%02d,000\n$%s*%02X\n\n", j + 1, j, j + 1, body.constData(), sum);
    }
    {
        // The file object lives in its own block so that it is closed, and its data written,
        // before ffmpeg reads it.
        QFile f(dir + "/fix.srt");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(srt.toLatin1());
    }
    const QString input = dir + "/fix.mov";
    int rc = 0;
    // B-pictures make the stored order differ from the presentation order; a row filled in stored
    // order would take the wrong fix near a cue border.
    RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=160x120:r=30 -i " + QuoteMetaExporter(dir + "/fix.srt") +
                   " -t 4 -map 0:v -map 1:s -c:v libx264 -preset veryfast -bf 2 -g 12 -c:s mov_text "
                   "-metadata creation_time=2023-06-12T12:00:00Z " + QuoteMetaExporter(input) + " 2>&1",
               &rc);
    ASSERT_EQ(rc, 0);
    std::vector<double> times;
    // Decoded frames, unlike packets, come out in presentation order, so this list needs no
    // sorting. 30 fps for 4 s makes the 120 frames asserted below.
    std::istringstream frames(RunCommand("ffprobe -v error -select_streams v:0 -show_entries frame=pts_time "
                                         "-of csv=p=0 " + QuoteMetaExporter(input)));
    for (std::string line; std::getline(frames, line);)
        if (!line.empty())
            times.push_back(std::stod(line));
    ASSERT_EQ(times.size(), 120u);
    // The small addition keeps a time that parsed a hair below a whole second in the cue starting
    // there, and the minimum keeps a late frame in the last cue. Frame 30 at 1.0 s belongs to cue
    // 1.
    auto cueOf = [&](size_t k) { return std::min(cueCount - 1, int(std::floor(times[k] + 1e-9))); };
    auto latitude = [](int j) { return QString::asprintf("48 %02d 00.0 N", 7 + j); };

    Options o;
    const QString csv = dir + "/fix.csv";
    ASSERT_EQ(Export(input, csv, o), 0);
    const QStringList lines = Lines(csv);
    ASSERT_EQ(size_t(lines.size()), times.size());
    for (size_t k = 0; k < times.size(); ++k) {
        const int j = cueOf(k);
        EXPECT_TRUE(lines[int(k)].startsWith(QString::number(k) + ",")) << lines[int(k)].toStdString();
        // Knots become km/h by the factor 1.852: cue 0's 10.0 knots are written as 18.5. Checking
        // the end of the line leaves the date and time columns to other tests.
        EXPECT_TRUE(lines[int(k)].endsWith("," + latitude(j) + ",11 31 00.0 E,,," +
                                           QString::asprintf("%.1f,km/h,%.1f,T", (10.0 + j) * 1.852, 80.0 + j)))
            << "row " << k << " at " << times[k] << ": " << lines[int(k)].toStdString();
    }

    o.mode = kMP4ExportSrt;
    o.layout = 5;
    const QString subtitles = dir + "/fix_out.srt";
    ASSERT_EQ(Export(input, subtitles, o), 0);
    const std::vector<SrtCue> cues = ReadSrtCues(subtitles.toStdString());
    // The fix changes once a second, in step with the recording time, so there is one subtitle per
    // cue.
    ASSERT_EQ(cues.size(), size_t(cueCount));
    for (size_t c = 0; c < cues.size(); ++c) {
        // The frame the subtitle starts on, by its start time.
        size_t k = 0;
        // Stops at the first frame whose time, rounded to milliseconds, reaches the subtitle's
        // start. The bound on k ends the search at the last frame if none does.
        while (k + 1 < times.size() && std::llround(times[k] * 1000) < cues[c].start)
            ++k;
        EXPECT_NE(cues[c].text.find(QString::asprintf("48\u00B0 %02d' 00.0\" N", 7 + cueOf(k)).toStdString()), std::string::npos)
            << "cue " << c << ": " << cues[c].text;
    }
}

TEST(MP4MetaExporter, CsvOfAPhoneMovie)
{
    VOKT_REQUIRE_FIXTURE(phone, "mp4/phone_keys_iso6709.mov");
    const QString input = QString::fromStdString(phone);
    const QString out = QString::fromStdString(ScratchDir("mp4export_phone")) + "/phone.csv";
    Options o;
    ASSERT_EQ(Export(input, out, o), 0);
    const QStringList lines = Lines(out);
    const int frames = std::stoi(RunCommand("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                            "stream=nb_read_frames -of csv=p=0 " + QuoteMetaExporter(input)));
    // No header row was asked for, so the number of lines equals the number of frames.
    ASSERT_EQ(lines.size(), frames);
    // The phone's own recording time (its clock, with its zone beside it) is the movie's recording time.
    const std::string date = RunCommand("exiftool -s3 -d '%Y-%m-%d,%H:%M:%S' -Keys:CreationDate " + QuoteMetaExporter(input));
    const QStringList first = lines[0].split(',');
    // Guards the two column reads below, which would go out of range on a short row.
    ASSERT_EQ(first.size(), 21);
    EXPECT_EQ((first[3] + "," + first[4]).toStdString(), date.substr(0, date.find('\n')));
}

TEST(MP4MetaExporter, RowRulesFollowGpsChangesAndDiscontinuities)
{
    const QString input = MediaPath("nmea.mov");
    const QString dir = QString::fromStdString(ScratchDir("mp4export_rules"));
    // One export setting and the number of rows it must produce from the same movie.
    struct Case {
        int32_t mode;
        uint32_t mask;
        int rows;
    };
    // Three NMEA cues a second apart: a GPS change at frames 25 and 50; no jump in the recording time.
    for (const Case c : {Case{1, 16, 3}, Case{2, 16, 1}, Case{2, 0, 1}, Case{0, 16, 75}}) {
        // Mode 0 writes all 75 frames, mode 1 the first frame and each GPS change, and mode 2 the
        // first frame and each jump in the recording time. This movie has no jump, so mode 2 gives
        // a single row with either mask.
        Options o;
        o.mode = c.mode;
        o.mask = c.mask;
        // Mode and mask go into the name so that each case writes a file of its own.
        const QString out = dir + QString("/rules%1_%2.csv").arg(c.mode).arg(c.mask);
        ASSERT_EQ(Export(input, out, o), 0);
        const QStringList lines = Lines(out);
        EXPECT_EQ(lines.size(), c.rows) << c.mode << " " << c.mask;
        if (c.mode == 1 && lines.size() == 3) {
            // The row starts with the movie's frame number, not a count of written rows, so the
            // second row begins with 25.
            EXPECT_TRUE(lines[1].startsWith("25,")) << lines[1].toStdString();
            EXPECT_TRUE(lines[2].startsWith("50,")) << lines[2].toStdString();
            // 4807.038 N, 01131.000 E, 22.4 knots, 084.4 true.
            EXPECT_TRUE(lines[0].endsWith(",48 07 02.3 N,11 31 00.0 E,,,41.5,km/h,84.4,T")) << lines[0].toStdString();
        }
    }
}

TEST(MP4MetaExporter, SubtitlesAreReadByFfmpeg)
{
    const QString input = MediaPath("meta.mov");
    const QString dir = QString::fromStdString(ScratchDir("mp4export_srt"));
    for (int layout : {0, 3, 5}) {
        Options o;
        o.mode = kMP4ExportSrt;
        o.layout = layout;
        const QString out = dir + QString("/meta%1.srt").arg(layout);
        ASSERT_EQ(Export(input, out, o), 0);
        const QStringList lines = Lines(out);
        // Two recording seconds in 2 s of video: two subtitles, the second starting at frame 25.
        ASSERT_GE(lines.size(), 6);
        EXPECT_EQ(lines[0], "1");
        EXPECT_EQ(lines[1], "00:00:00,000 --> 00:00:01,000");
        // Matches a whole line equal to "2", the number of the second subtitle, so a time or a
        // text containing a 2 is not found by mistake.
        const int second = lines.indexOf("2");
        ASSERT_GT(second, 0);
        EXPECT_EQ(lines[second + 1], "00:00:01,000 --> 00:00:02,000");
        if (layout == 3) {
            // The three layouts share the same timing and differ in their text: this one shows the
            // date, while layout 0 leaves blanks in its place.
            EXPECT_EQ(lines[2], "2021-06-12  08:15:30");
        }
        if (layout == 0) {
            EXPECT_EQ(lines[2], "             08:15:30    ");
        }
        int rc = 0;
        // Only errors are printed and stderr is folded into the output, so an empty string means
        // the subtitle reader had nothing to object to.
        const std::string err = RunCommand("ffmpeg -nostdin -v error -i " + QuoteMetaExporter(out) + " -map 0 -c copy -f null - 2>&1", &rc);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(err, "");
        const std::string count = RunCommand("ffprobe -v error -count_packets -show_entries stream=nb_read_packets "
                                             "-of csv=p=0 " + QuoteMetaExporter(out));
        // Each subtitle is read as one packet, so a cue that was merged or lost would change the
        // count.
        EXPECT_EQ(std::stoi(count), 2);
    }
}

TEST(MP4MetaExporter, GpxTrackIsValidAndMatchesTheCues)
{
    const QString dir = QString::fromStdString(ScratchDir("mp4export_gpx"));
    const QString script = dir + "/check.py";
    {
        QFile f(script);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // The script stops with an error if the namespace, version, coordinate range, child order
        // or time format is wrong. Otherwise it prints one line per point and then the number of
        // segments, which the test compares as text.
        f.write(R"PY(import sys, re, xml.etree.ElementTree as ET
ns = '{http://www.topografix.com/GPX/1/0}'
root = ET.parse(sys.argv[1]).getroot()
assert root.tag == ns + 'gpx' and root.get('version') == '1.0', root.tag
order = ['ele', 'time', 'course', 'speed']
for p in root.iter(ns + 'trkpt'):
    lat, lon = float(p.get('lat')), float(p.get('lon'))
    assert -90 <= lat <= 90 and -180 <= lon <= 180
    tags = [c.tag[len(ns):] for c in p]
    assert tags == [t for t in order if t in tags], tags
    t = p.find(ns + 'time').text
    assert re.fullmatch(r'\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z', t), t
    print('%.4f %.4f %s %s %.1f' % (lat, lon, t, p.find(ns + 'course').text, float(p.find(ns + 'speed').text)))
print('segments', len(list(root.iter(ns + 'trkseg'))))
)PY");
    }
    Options o;
    o.mode = kMP4ExportGpx;
    const QString out = dir + "/nmea.gpx";
    ASSERT_EQ(Export(MediaPath("nmea.mov"), out, o), 0);
    int rc = 0;
    const std::string parsed = RunCommand("python3 " + QuoteMetaExporter(script) + " " + QuoteMetaExporter(out) + " 2>&1", &rc);
    EXPECT_EQ(rc, 0) << parsed;
    // 48 degrees 7.038 minutes are 48.1173 degrees, and 22.4 knots are 11.5 m/s, the speed unit of
    // GPX 1.0.
    EXPECT_EQ(parsed, "48.1173 11.5167 2023-06-12T12:00:00.000Z 84.4 11.5\n"
                      "48.1173 11.5168 2023-06-12T12:00:01.000Z 84.5 11.6\n"
                      "48.1174 11.5170 2023-06-12T12:00:02.000Z 84.6 11.6\n"
                      "segments 1\n");

    // A shift moves the civil fields of the UTC times, with no zone rule involved.
    CMP4MetaExporter shifted;
    // Thirteen hours back from 12:00 on June 12 is 23:00 on June 11, so the shift has to carry
    // into the date.
    shifted.SetTimeShift(true, 0, 0, 0, -13, 0, 0);
    const QString out2 = dir + "/shifted.gpx";
    // The exporter is passed in because the shift is not part of Options; Export leaves it as set.
    ASSERT_EQ(Export(MediaPath("nmea.mov"), out2, o, &shifted), 0);
    EXPECT_TRUE(Lines(out2).contains("        <time>2023-06-11T23:00:00.000Z</time>"));

    // No GPS: the head and the tail only.
    const QString out3 = dir + "/meta.gpx";
    ASSERT_EQ(Export(MediaPath("meta.mov"), out3, o), 0);
    const QStringList lines = Lines(out3);
    // Eight lines lead up to and include the opening track element, and two close the file. With
    // no points there is not even an empty segment.
    ASSERT_EQ(lines.size(), 10);
    EXPECT_EQ(lines[7], "  <trk>");
    EXPECT_EQ(lines[8], "  </trk>");
    EXPECT_EQ(lines[9], "</gpx>");
    EXPECT_EQ(RunCommand("python3 " + QuoteMetaExporter(script) + " " + QuoteMetaExporter(out3)), "segments 0\n");
}

TEST(MP4MetaExporter, GpxSegmentsGapsAndRepeatedFixes)
{
    using namespace mp4test;
    // A stored text sample is a 16-bit byte count followed by the characters.
    auto text = [](const std::string &t) {
        Bytes b;
        Put16(b, uint32_t(t.size()));
        PutStr(b, t);
        return b;
    };
    MovieLayout shape;
    TrackLayout nmea;
    nmea.sampleEntry = Box("text", Bytes(40, 0));
    // One sample per case: a fix, its repetition, a sentence without a date, a fix without a
    // position, and two sentences that together give height, date, speed and course. Only the
    // first and the last may become points, in separate segments because of the gap between them.
    nmea.samples = {
        text("$GPRMC,100000.00,A,3351.600,S,15112.600,E,010.0,090.0,150715,,*00"),
        text("$GPRMC,100000.00,A,3351.600,S,15112.600,E,010.0,090.0,150715,,*00"), // the same fix time
        text("$GPGGA,100001.00,3351.601,S,15112.601,E,1,08,0.9,12.5,M,,,,*00"),    // no date: left out
        text("$GPRMC,100002.00,A,,,,,,,150715,,*00"), // no position: a gap
        text("$GPGGA,100003.00,3351.603,S,15112.603,E,1,08,0.9,12.5,M,,,,*00\r\n"
             "$GPRMC,100003.00,A,3351.603,S,15112.603,E,010.0,090.0,150715,,*00"),
    };
    shape.tracks = {VideoTrack(5), nmea};
    const QString dir = QString::fromStdString(ScratchDir("mp4export_gpxgaps"));
    const QString input = dir + "/nmea.mov";
    {
        const Bytes file = MakeMovieFile(shape);
        QFile f(input);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(reinterpret_cast<const char *>(file.data()), qint64(file.size()));
    }
    Options o;
    o.mode = kMP4ExportGpx;
    const QString out = dir + "/gaps.gpx";
    ASSERT_EQ(Export(input, out, o), 0);
    const QStringList lines = Lines(out);
    // 33 degrees 51.600 minutes south is -33.86, and 10 knots are 5.14 m/s. The second longitude
    // is 544356.18 arc seconds; the nearest float is 544356.1875, and dividing by 3600 gives the
    // expected 151.210052 rather than 151.210050.
    const QStringList expected = {
        "    <trkseg>",
        "      <trkpt lat=\"-33.860000\" lon=\"151.210000\">",
        "        <time>2015-07-15T10:00:00.000Z</time>",
        "        <course>90.0</course>",
        "        <speed>5.14</speed>",
        "      </trkpt>",
        "    </trkseg>",
        "    <trkseg>",
        "      <trkpt lat=\"-33.860050\" lon=\"151.210052\">",
        "        <ele>12.50</ele>",
        "        <time>2015-07-15T10:00:03.000Z</time>",
        "        <course>90.0</course>",
        "        <speed>5.14</speed>",
        "      </trkpt>",
        "    </trkseg>",
        "  </trk>",
        "</gpx>",
    };
    // The first eight lines are the head of the file. Comparing the count first keeps a surplus or
    // missing line from hiding in the slice.
    ASSERT_EQ(lines.size(), 8 + expected.size());
    EXPECT_EQ(lines.mid(8), expected);

    // The same movie as CSV: -33.86 and 151.21 degrees in the columns' degrees, minutes and seconds; a movie
    // without a recording time leaves the date and time columns empty.
    Options csv;
    csv.mode = kMP4ExportCsvAllFrames;
    const QString out2 = dir + "/gaps.csv";
    ASSERT_EQ(Export(input, out2, csv), 0);
    const QStringList rows = Lines(out2);
    // Unlike the GPX track, the CSV keeps a row for every video frame, with or without a usable
    // fix.
    ASSERT_EQ(rows.size(), 5);
    // 0.86 degrees are 51.6 minutes, so 51 minutes and 36.0 seconds; 0.21 degrees are 12.6
    // minutes, so 12 minutes and 36.0 seconds.
    EXPECT_EQ(rows[0], "0,,,,,,,,,,,,,33 51 36.0 S,151 12 36.0 E,,,18.5,km/h,90.0,T");
    EXPECT_EQ(rows[3], "3,,,,,,,,,,,,,,,,,,,,") << "a fix without a position has no columns";
}

TEST(MP4MetaExporter, ThmDatedExportCarriesTheCameraValues)
{
    const QString dir = QString::fromStdString(ScratchDir("mp4export_thm"));
    const QString input = dir + "/clip.mov";
    // The movie is copied into the scratch folder so that the side file can lie next to it under
    // the same base name, clip.
    ASSERT_TRUE(QFile::copy(MediaPath("meta.mov"), input));
    ExifBlockWriter w(false);
    // The pointer entry names block 1 of the list passed to Block below, so the camera values must
    // stay second in that list.
    std::vector<ExifTestEntry> ifd0 = {w.Text(0x0132, "2019:12:31 23:59:59"), w.Pointer(0x8769, 1)};
    std::vector<ExifTestEntry> exif = {w.Rat(0x829A, 1, 250), w.Rat(0x829D, 28, 10), w.Short(0x8822, 3),
                                       w.Short(0xA407, 2), w.Short(0xA403, 0), w.Short(0x9208, 10)};
    const std::vector<uint8_t> jpeg = JpegWithSegment(ExifApp1(w.Block({{ifd0}, {exif}})));
    {
        QFile f(dir + "/clip.THM");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(reinterpret_cast<const char *>(jpeg.data()), qint64(jpeg.size()));
    }
    for (int mode : {0, 1}) {
        Options o;
        o.mode = mode;
        o.kind = 9; // the side file when there is one
        CMP4MetaExporter x;
        const QString out = dir + QString("/thm%1.csv").arg(mode);
        ASSERT_EQ(Export(input, out, o, &x), 0);
        // The export replaces the requested source 9 with the one it actually used, so the caller
        // can tell that the side file was found.
        EXPECT_EQ(x.dateSourceKind, 6);
        const QStringList lines = Lines(out);
        // The movie has 50 frames and no GPS, so the rule that follows GPS changes writes just the
        // first frame.
        ASSERT_EQ(lines.size(), mode == 0 ? 50 : 1);
        // The exposure of 1/250 s appears as its denominator 250 and the aperture 28/10 as 2.8.
        // The date is the side file's, not the movie's own.
        EXPECT_EQ(lines[0], "0,,,2019-12-31,23:59:59,250,2.8,,HIUP,IRIS,CLOUDY,,");
        if (mode == 0) {
            // Recording time runs on from the side file's date: one second after 23:59:59 on the
            // last day of 2019 is the start of 2020, so the carry goes through day, month and
            // year.
            EXPECT_EQ(lines[25], "25,,,2020-01-01,00:00:00,250,2.8,,HIUP,IRIS,CLOUDY,,");
        }
    }
}

TEST(MP4MetaExporter, BadInputAndOutputFailClearly)
{
    const QString dir = QString::fromStdString(ScratchDir("mp4export_bad"));
    const QString media = MediaPath("meta.mov");
    // Truncated and foreign input: Open fails with a stage and a result.
    QFile whole(media);
    ASSERT_TRUE(whole.open(QIODevice::ReadOnly));
    // Serves twice: cut to 2000 bytes it is the truncated input, and whole it is the reference
    // showing that the refused export left its input alone.
    const QByteArray bytes = whole.readAll();
    struct Input {
        const char *name;
        QByteArray data;
    };
    for (const Input &in : {Input{"short.mov", bytes.left(2000)}, Input{"text.mov", QByteArray("hello, world\n")},
                            Input{"empty.mov", QByteArray()}}) {
        const QString path = dir + "/" + in.name;
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(in.data);
        // Closed explicitly so that the bytes are on disk before the exporter opens the same path.
        f.close();
        CMP4MetaExporter x;
        EXPECT_FALSE(x.Open(path)) << in.name;
        EXPECT_TRUE(x.Stage() == kStageOpen || x.Stage() == kStageFormat) << in.name << " " << x.Stage();
        EXPECT_TRUE(FAILED(x.Result())) << in.name;
    }

    // The output is the input: refused (the open input cannot be replaced, and the job checks too), and
    // the input is untouched.
    const QString copy = dir + "/same.mov";
    ASSERT_TRUE(QFile::copy(media, copy));
    CMP4MetaExporter same;
    // The output path goes up and back into the same folder, so it names the input file in a
    // different spelling. Comparing the two path strings would not notice that they are the same
    // file.
    const int result = Export(copy, dir + "/../" + QFileInfo(dir).fileName() + "/./same.mov", Options(), &same);
    // Either outcome is a refusal: -3 when the output could not be created, or a completion of 1
    // from the job's own check.
    EXPECT_TRUE(result == -3 || (result == 1 && same.Stage() == kStageOpen)) << result;
    QFile c(copy);
    ASSERT_TRUE(c.open(QIODevice::ReadOnly));
    EXPECT_EQ(c.readAll(), bytes);

    // A full device: a write failure, never a success.
    if (QFile::exists("/dev/full")) {
        CMP4MetaExporter full;
        Options o;
        o.header = true;
        EXPECT_EQ(Export(media, "/dev/full", o, &full), 1);
        // The stage shows that the failure came from writing, not from opening the input or
        // creating the output.
        EXPECT_EQ(full.Stage(), kStageWrite);
    }
}

TEST(MP4MetaExporter, DeletingARunningExportPostsNothing)
{
    const QString dir = QString::fromStdString(ScratchDir("mp4export_cancel"));
    const QString out = dir + "/cancel.csv";
    // Declared outside the block below so that the window outlives the exporter; a message posted
    // just before the delete still has a receiver.
    CMetaExportReceiver r;
    {
        auto x = std::make_unique<CMP4MetaExporter>();
        x->exportMode = kMP4ExportCsvAllFrames;
        x->dateSourceKind = 3;
        ASSERT_TRUE(x->Open(MediaPath("nmea.mov")));
        CNewOutputFile file;
        ASSERT_TRUE(file.Create(out));
        x->SetOutput(std::move(file));
        ASSERT_TRUE(x->Start(r.GetSafeHwnd(), kDoneMetaExporter));
        x.reset(); // cancels, whether or not the run had finished
    }
    QElapsedTimer t;
    t.start();
    // Events are handled for 300 ms after the delete, which gives a message already posted, or one
    // posted wrongly, time to arrive before the count is judged.
    while (t.elapsed() < 300)
        vokt::test::ProcessEventsOrSleep(10);
    // A run that ended before the delete posted once and committed; a cancelled one posted nothing and
    // left no file under the final name.
    if (r.done.empty()) {
        EXPECT_FALSE(QFile::exists(out));
    } else {
        // Exactly one message with the success value; a second or a failure code would make the
        // vectors differ.
        EXPECT_EQ(r.done, std::vector<WPARAM>{0});
    }
    // Hidden files are listed too, so that a leftover temporary file whose name starts with a dot
    // is also found.
    EXPECT_EQ(QDir(dir).entryList(QDir::Files | QDir::Hidden).filter(".tmp").size(), 0);
}

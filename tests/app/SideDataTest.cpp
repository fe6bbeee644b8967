// Camera data that cannot be taken as it stands, through the main window: GPS sentences whose positions
// are impossible, a playlist date the calendar has not, and a thumbnail side file whose name is in lower
// case. The panel shows what the player drew; the exports are read back with Python's csv module and
// xmllint.
#include <QAction>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "app/VOKTDlg.h"
#include "avchd/AVCPlayerGraph.h"
#include "avchd/AVCVideoMetaTrans.h"
#include "foundation/ErrorTexts.h"
#include "mp4/MP4PlayerGraph.h"
#include "mp4/MP4VideoMetaTrans.h"
#include "platform/MessageBoxService.h"
#include "platform/ProfileStore.h"
#include "platform/codecs/CodecIds.h"
#include "tests/app/FileDialogAnswer.h"
#include "tests/common/TestSupport.h"
#include "tests/common/Waiting.h"
#include "tests/foundation/ExifTestWriter.h"
#include "tests/foundation/QStringPrinter.h"

namespace {

using vokt::test::Media;
using vokt::test::RunCommand;
using vokt::test::ShellQuoted;

std::string SSide(const QString& q) { return q.toStdString(); }

class SideDataDlg : public CVOKTDlg {
public:
    using CVOKTDlg::CVOKTDlg;

protected:
    bool ConfirmExport(bool) override { return true; }
};

struct SideDataFixture {
    explicit SideDataFixture(const std::string& name)
        : dir(QDir(QString::fromStdString(vokt::test::ScratchDir(name))).absolutePath()), profile(dir + "/vokt-pro.ini")
    {
        QueryOsVersion();
        // The catalogue's decoders, as a fresh install gets them.
        auto choose = [&](const char* guid, const char* nameKey, const CLSID& clsid, const char* label) {
            profile.WriteProfileString(kOptionsSection, QString::fromLatin1(guid), QString::fromStdString(clsid.ToStdString()));
            profile.WriteProfileString(kOptionsSection, QString::fromLatin1(nameKey), QString::fromLatin1(label));
        };
        choose("Mpeg2Guid", "Mpeg2Name", CLSID_CMPEG2VidDecoderDS, "MPEG-2 Video Decoder");
        choose("AvcVGuid", "AvcVName", CLSID_FfmpegH264Decoder, "FFmpeg H.264");
        choose("AacAGuid", "AacAName", CLSID_FfmpegAacDecoder, "FFmpeg AAC");
        choose("Ac3AGuid", "Ac3AName", CLSID_FfmpegAc3Decoder, "FFmpeg AC-3");
        dlg = std::make_unique<SideDataDlg>(profile);
        dlg->SetScreenSizeForLayout(QSize(1600, 1000));
        dlg->OnInitDialog();
        dlg->show();
        boxes.Clear();
    }
    bool Open(const QString& path)
    {
        dlg->SetRequestedPath(path);
        const bool opened = dlg->OpenMediaFileFrom(false) == 0 && dlg->HasPlayer();
        boxes.Clear();
        return opened;
    }
    // Tools > Export Metadata or Export GPS Track into `output`, to its completion box.
    bool Export(int command, const QString& output)
    {
        QFile::remove(output);
        boxes.Clear();
        vokt::test::ChooseInNextFileDialog(output);
        QAction* a = dlg->CommandAction(command);
        if (!a || !a->isEnabled()) return false;
        a->trigger();
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 60000) {
            for (const auto& r : boxes.Requests())
                if (r.text == "Export complete.") return QFile::exists(output);
            if (!boxes.Requests().empty() && !dlg->HasJob()) return false;
            vokt::test::ProcessEventsPastTimers(5);
        }
        return false;
    }
    QString dir;
    CProfileStore profile;
    CMessageBoxRecorder boxes{IDYES};
    std::unique_ptr<SideDataDlg> dlg;
};

// One column of a CSV file with a header row, read by Python's csv module: the values of every
// `step`-th row, joined by '|'.
std::string CsvColumn(const QString& csv, const std::string& column, int step = 1)
{
    return RunCommand("python3 -c 'import csv,sys; rows=list(csv.DictReader(open(sys.argv[1]))); "
                      "print(\"|\".join(r[sys.argv[2]] for r in rows[::int(sys.argv[3])]))' " +
                      ShellQuoted(SSide(csv)) + " " + ShellQuoted(column) + " " + std::to_string(step));
}

std::string Trimmed(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

void WriteBytes(const QString& path, const std::vector<uint8_t>& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size()));
}

// A playlist that lists clip 00001 of one recording, its date in the maker extension as BCD digits.
std::vector<uint8_t> SidePlaylist(int year, int month, int day, int hour, int minute, int second)
{
    auto put16 = [](std::vector<uint8_t>& b, size_t at, uint32_t v) {
        b[at] = uint8_t(v >> 8);
        b[at + 1] = uint8_t(v);
    };
    const size_t ext = 68 + 82 + 10;
    std::vector<uint8_t> b(ext + 354 + 66, 0);
    std::memcpy(b.data(), "MPLS0200", 8);
    put16(b, 18, uint32_t(ext));
    put16(b, 64, 1);
    put16(b, 68, 80);
    std::memcpy(b.data() + 70, "00001", 5);
    std::memcpy(b.data() + 75, "M2TS", 4);
    std::memcpy(b.data() + ext + 24, "PLEX", 4);
    put16(b, ext + 352, 1);
    const size_t e = ext + 354;
    put16(b, e + 8, 1);
    const int fields[] = {year / 100, year % 100, month, day, hour, minute, second};
    for (int i = 0; i < 7; ++i) b[e + 11 + size_t(i)] = uint8_t(((fields[i] / 10) << 4) | (fields[i] % 10));
    return b;
}

} // namespace

// Sentences whose minutes or degrees are out of range give no position: the frames of those seconds have
// empty GPS columns, the track has no point for them, and nothing reads as a huge or undefined number.
TEST(SideData, ImpossibleGpsPositionsAreNoFixInTheCsvAndTheGpxTrack)
{
    SideDataFixture f("side-gps");
    const QString srt = f.dir + "/gps.srt";
    {
        QFile s(srt);
        ASSERT_TRUE(s.open(QIODevice::WriteOnly));
        s.write("1\n00:00:00,000 --> 00:00:01,000\n"
                "$GPRMC,120000.00,A,4807.038,N,01131.000,E,022.4,084.4,120623,003.1,W*6A\n\n"
                "2\n00:00:01,000 --> 00:00:02,000\n"
                "$GPRMC,120001.00,A,51888E88,N,01131.010,E,022.5,084.5,120623,003.1,W\n\n"
                "3\n00:00:02,000 --> 00:00:03,000\n"
                "$GPRMC,,A,888E88\n\n"
                "4\n00:00:03,000 --> 00:00:04,000\n"
                "$GPRMC,120003.00,A,4807.042,N,18100.000,E,022.6,084.6,120623,003.1,W\n\n"
                "5\n00:00:04,000 --> 00:00:05,000\n"
                "$GPRMC,120004.00,A,4807.044,N,01131.030,E,022.7,084.7,120623,003.1,W*6C\n\n");
    }
    const QString movie = f.dir + "/gps.mov";
    int rc = -1;
    RunCommand("ffmpeg -v error -y -f lavfi -i testsrc2=size=160x120:rate=25 -i " + ShellQuoted(SSide(srt)) +
                   " -t 5 -map 0:v -map 1:s -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:s mov_text " +
                   ShellQuoted(SSide(movie)),
               &rc);
    ASSERT_EQ(rc, 0);
    ASSERT_TRUE(f.Open(movie));
    ASSERT_NE(f.dlg->MP4Graph(), nullptr);
    AppSettings& s = f.dlg->Settings();
    s.ExpOp = 0; // every frame
    s.ExpH = 1;

    const QString csv = f.dir + "/gps.csv";
    ASSERT_TRUE(f.Export(ID_EXPORT_METADATA, csv)) << SSide(f.boxes.Requests().empty() ? QString() : f.boxes.Requests().back().text);
    // A row per frame, 25 a second: the first frame of each second.
    EXPECT_EQ(Trimmed(CsvColumn(csv, "GPS Latitude", 25)), "48 07 02.3 N||||48 07 02.6 N");
    EXPECT_EQ(Trimmed(CsvColumn(csv, "GPS Longitude", 25)), "11 31 00.0 E||||11 31 01.8 E");
    const std::string text = vokt::test::FileText(SSide(csv));
    for (const char* bad : {"2147483648", "nan", "inf"}) EXPECT_EQ(text.find(bad), std::string::npos) << bad;

    const QString gpx = f.dir + "/gps.gpx";
    ASSERT_TRUE(f.Export(ID_EXPORT_GPS, gpx));
    const std::string schema = vokt::test::SourcePath("tests/avchd/data/gpx10.xsd");
    EXPECT_EQ(RunCommand("xmllint --noout --schema " + ShellQuoted(schema) + " " + ShellQuoted(SSide(gpx)) + " 2>&1"),
              SSide(gpx) + " validates\n");
    // The good fixes of the first and the last second, nothing between them.
    auto xpath = [&](const std::string& expression) {
        return Trimmed(RunCommand("xmllint --xpath " + ShellQuoted(expression) + " " + ShellQuoted(SSide(gpx))));
    };
    EXPECT_EQ(xpath("count(//*[local-name()='trkpt'])"), "2");
    EXPECT_EQ(xpath("round((//*[local-name()='trkpt'])[1]/@lat * 10000)"), "481173");
    EXPECT_EQ(xpath("round((//*[local-name()='trkpt'])[2]/@lat * 10000)"), "481174");
    EXPECT_EQ(xpath("round((//*[local-name()='trkpt'])[2]/@lon * 10000)"), "115172");
}

// A playlist date with month 13, day 32 and 25:61:61 is no date: the panel shows none and the CSV's date
// column stays empty, where a real date of the same playlist is shown and exported (in the panel's order).
TEST(SideData, AnImpossiblePlaylistDateGivesNoDateOnThePanelOrInTheCsv)
{
    struct Case {
        const char* what;
        int year, month, day, hour, minute, second;
        QString panelDate, panelTime;
        std::string csvDate;
    } const cases[] = {
        {"a real date", 2022, 5, 6, 7, 8, 9, "06/05/2022", "07:08:09", "06/05/2022"},
        {"month 13, day 32, 25:61:61", 2018, 13, 32, 25, 61, 61, "--/--/----", "--:--:--", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SideDataFixture f("side-playlist");
        QDir().mkpath(f.dir + "/STREAM");
        QDir().mkpath(f.dir + "/PLAYLIST");
        const QString clip = f.dir + "/STREAM/00001.MTS";
        QFile::remove(clip);
        ASSERT_TRUE(QFile::copy(QString::fromStdString(Media("avchd_nomdpm.m2ts")), clip));
        WriteBytes(f.dir + "/PLAYLIST/00000.MPL", SidePlaylist(c.year, c.month, c.day, c.hour, c.minute, c.second));
        ASSERT_TRUE(f.Open(clip));
        CAVCPlayerGraph* g = f.dlg->AVCGraph();
        ASSERT_NE(g, nullptr);
        ASSERT_NE(g->Overlay(), nullptr);
        // The first picture's panel, drawn once the clip is cued.
        vokt::test::ProcessEventsUntil(
            [&] { return g->Overlay()->LastTexts()[CAVCVideoMetaTrans::CellDate] == c.panelDate; }, 10000);
        const auto texts = g->Overlay()->LastTexts();
        EXPECT_EQ(texts[CAVCVideoMetaTrans::CellDate], c.panelDate);
        EXPECT_EQ(texts[CAVCVideoMetaTrans::CellTime], c.panelTime);

        AppSettings& s = f.dlg->Settings();
        s.ExpOp = 0;
        s.ExpH = 1;
        const QString csv = f.dir + "/clip.csv";
        ASSERT_TRUE(f.Export(ID_EXPORT_METADATA, csv));
        const std::string header = vokt::test::FileText(SSide(csv)).substr(0, vokt::test::FileText(SSide(csv)).find('\n'));
        ASSERT_NE(header.find("Rec Date"), std::string::npos) << header;
        const std::string dates = Trimmed(CsvColumn(csv, "Rec Date", 1000));
        EXPECT_EQ(dates, c.csvDate) << header;
        EXPECT_EQ(vokt::test::FileText(SSide(csv)).find("2019"), std::string::npos) << "no rolled-over date";
    }
}

// The thumbnail beside a movie is found whatever the case of its name: its date is the panel's and the
// export's, as with the upper-case name cameras write.
TEST(SideData, ALowerCaseThumbnailGivesItsDate)
{
    vokt::test::ExifBlockWriter w(false);
    std::vector<vokt::test::ExifTestEntry> ifd0 = {w.Pointer(0x8769, 1)};
    std::vector<vokt::test::ExifTestEntry> exif = {w.Text(0x9003, "2010:04:05 06:07:08"), w.Rat(0x829A, 1, 250),
                                                  w.Rat(0x829D, 28, 10)};
    const auto jpeg = vokt::test::JpegWithSegment(vokt::test::ExifApp1(w.Block({{ifd0}, {exif}})));
    for (const char* side : {"clip.THM", "clip.thm", "Clip.Thm"}) {
        SCOPED_TRACE(side);
        SideDataFixture f("side-thm");
        for (const QString& old : QDir(f.dir).entryList({"*.thm", "*.THM", "*.Thm"}, QDir::Files)) QFile::remove(f.dir + "/" + old);
        const QString movie = f.dir + "/clip.mp4";
        QFile::remove(movie);
        ASSERT_TRUE(QFile::copy(QString::fromStdString(Media("meta.mov")), movie));
        WriteBytes(f.dir + "/" + side, jpeg);
        ASSERT_TRUE(f.Open(movie));
        CMP4PlayerGraph* g = f.dlg->MP4Graph();
        ASSERT_NE(g, nullptr);
        auto shows = [&](const char* text) {
            const auto t = g->Overlay()->LastTexts();
            return std::find(t.begin(), t.end(), QString::fromLatin1(text)) != t.end();
        };
        vokt::test::ProcessEventsUntil([&] { return shows("05/04/2010"); }, 10000);
        EXPECT_TRUE(shows("05/04/2010"));
        EXPECT_TRUE(shows("06:07:08"));
        EXPECT_TRUE(shows("THM"));

        AppSettings& s = f.dlg->Settings();
        s.ExpOp = 0;
        s.ExpH = 1;
        const QString csv = f.dir + "/clip.csv";
        ASSERT_TRUE(f.Export(ID_EXPORT_METADATA, csv));
        EXPECT_EQ(Trimmed(CsvColumn(csv, "Rec Date", 1000)), "05/04/2010");
    }
}

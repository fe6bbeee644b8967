// The AVCHD metadata exporter on clips made with camera records: CSV rows checked against exiftool's view
// of every picture and ffprobe's frame count, the row rules, SRT cues read back by FFmpeg, GPX tracks
// against the records the clip maker wrote, and the failures: bad input, output = input, a full device,
// a cancel.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QThread>
#include <gtest/gtest.h>

#include <cmath>

#include "avchd/AVCMetaExporter.h"
#include "foundation/MetaStore.h"
#include "platform/WindowMessages.h"
#include "tests/avchd/AvchdTestMedia.h"
#include "tests/avchd/jobs/AvchdJobSupport.h"
#include "tests/common/DoneReceiver.h"
#include "tests/common/SrtCues.h"
#include "tests/foundation/QStringPrinter.h"
#include "tests/common/Waiting.h"

using namespace vokt::test;

namespace {

constexpr UINT kDoneExporter = WM_APP + 0x79;

using CReceiverExporter = vokt::test::CDoneReceiver<kDoneExporter>;

struct Options {
    int32_t format = kAVCExportCsvAllFrames;
    bool header = true;
    int32_t layout = 0;
    int32_t source = MetaSourceAutomatic;
    uint32_t mask = 0x10;
    bool decimal = true;
    int32_t dateFormat = 3;
    int shiftHours = 0;
};

// One export to `out`: the completion's wParam (-1 when Open failed, -2 without a message).
int Export(const std::string& input, const std::string& out, const Options& o, CAVCMetaExporter* x = nullptr)
{
    std::unique_ptr<CAVCMetaExporter> own;
    if (!x) {
        own = std::make_unique<CAVCMetaExporter>();
        x = own.get();
    }
    x->format = o.format;
    x->headerFlag = o.header;
    x->subtitleLayout = o.layout;
    x->dateSource = o.source;
    x->sceneMask = o.mask;
    x->gpsDecimal = o.decimal;
    x->dateFormat = o.dateFormat;
    x->SetTimeShift(o.shiftHours != 0, 0, 0, 0, o.shiftHours, 0, 0);
    if (!x->Open(QString::fromStdString(input))) return -1;
    CNewOutputFile file;
    if (!file.Create(QString::fromStdString(out))) return -3;
    x->SetOutput(std::move(file));
    CReceiverExporter r;
    if (!x->Start(r.GetSafeHwnd(), kDoneExporter)) return -4;
    if (!r.WaitForDone(60000)) return -2;
    return int(r.done.front());
}

QStringList Lines(const std::string& path)
{
    QFile f(QString::fromStdString(path));
    if (!f.open(QIODevice::ReadOnly)) return {QStringLiteral("<missing>")};
    QStringList lines = QString::fromUtf8(f.readAll()).split(QStringLiteral("\r\n"));
    if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
    return lines;
}

// exiftool's per-picture values (the first picture's and every embedded document's), in display order.
std::vector<QJsonObject> ExiftoolPictures(const std::string& clip, bool numeric)
{
    const std::string json =
        RunCommand(std::string("exiftool -ee -G3 -j ") + (numeric ? "-n " : "") + "'" + clip + "'");
    const QJsonObject all = QJsonDocument::fromJson(QByteArray::fromStdString(json)).array()[0].toObject();
    std::map<QString, QJsonObject> groups;
    for (auto it = all.begin(); it != all.end(); ++it) {
        const QString key = it.key();
        const int colon = key.indexOf(QLatin1Char(':'));
        if (colon < 0) continue;
        const QString group = key.left(colon);
        if (group != QLatin1String("Main") && !group.startsWith(QLatin1String("Doc"))) continue;
        groups[group][key.mid(colon + 1)] = it.value();
    }
    std::vector<QJsonObject> out;
    for (auto& [g, o] : groups)
        if (o.contains(QStringLiteral("TimeCode"))) out.push_back(o);
    std::sort(out.begin(), out.end(), [](const QJsonObject& a, const QJsonObject& b) {
        return a["TimeCode"].toString() < b["TimeCode"].toString();
    });
    return out;
}

} // namespace

// Every picture's row: the header, the row count against ffprobe, and the camera columns against exiftool.
TEST(AvchdExporter, CsvEveryPictureAgainstExiftool)
{
    const std::string clip = Media("avchdjobs_ac3.m2ts");
    const std::string out = ScratchDir("avchd_export_csv") + "/all.csv";
    ASSERT_EQ(Export(clip, out, Options()), 0);
    const QStringList lines = Lines(out);
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_EQ(lines[0],
              "File progress,Timecode,User Bits,Rec Date,Rec Time,Shutter Speed,Iris,Image Stabilizer,Gain (dB),"
              "Exposure Mode,White Balance,Focus,Focus Mode,GPS Latitude,GPS Longitude,GPS Altitude,GPS Altitude "
              "Units,GPS Speed,GPS Speed Units,GPS Track,GPS Track Ref");
    const int frames = avchdtest::ProbeFrameCount(clip);
    ASSERT_EQ(lines.size() - 1, frames);

    const auto num = ExiftoolPictures(clip, true), text = ExiftoolPictures(clip, false);
    ASSERT_EQ(int(num.size()), frames);
    static const char* kModes[] = {"AUTO", "GAIN", "SHUT", "IRIS", "MANL"};
    for (int i = 0; i < frames; ++i) {
        SCOPED_TRACE(i);
        const QStringList c = lines[i + 1].split(QLatin1Char(','));
        ASSERT_EQ(c.size(), 21);
        const QJsonObject& n = num[size_t(i)];
        const QJsonObject& t = text[size_t(i)];
        EXPECT_EQ(c[0], QString::number(i));
        // "2024:03:31 02:00:00+09:30": the camera's own clock, with no daylight-saving step.
        const QString dto = n["DateTimeOriginal"].toString();
        EXPECT_EQ(c[3], dto.left(10).replace(QLatin1Char(':'), QLatin1Char('-')));
        EXPECT_EQ(c[4], dto.mid(11, 8));
        EXPECT_EQ(QString(c[1]).replace(QLatin1Char(';'), QLatin1Char(':')), n["TimeCode"].toString());
        EXPECT_EQ(c[5], QString::number(std::lround(1 / n["ExposureTime"].toDouble())));
        EXPECT_EQ(c[6].toDouble(), t["ApertureSetting"].toDouble());
        EXPECT_EQ(c[8], QString::number(n["Gain"].toInt()));
        EXPECT_EQ(c[9], kModes[n["ExposureProgram"].toInt()]);
        static const std::map<QString, QString> kWbNames = {{"Auto", "AWB"}, {"Hold", "HOLD"}, {"1-Push", "1-PUSH"}};
        EXPECT_EQ(c[10], kWbNames.at(t["WhiteBalance"].toString()));
        // "Auto (2)": the focus mode and the distance in metres.
        const QString focus = t["Focus"].toString();
        EXPECT_EQ(c[12], focus.startsWith(QLatin1String("Auto")) ? "AUTO" : "MANL");
        EXPECT_EQ(c[11].toDouble(), focus.section(QLatin1Char('('), 1).section(QLatin1Char(')'), 0, 0).toDouble());
        // The first picture's composite coordinates are signed already.
        const double lat = std::fabs(n["GPSLatitude"].toDouble()) * (n["GPSLatitudeRef"].toString() == "S" ? -1 : 1);
        const double lon = std::fabs(n["GPSLongitude"].toDouble()) * (n["GPSLongitudeRef"].toString() == "W" ? -1 : 1);
        EXPECT_NEAR(c[13].toDouble(), lat, 0.000006);
        EXPECT_NEAR(c[14].toDouble(), lon, 0.000006);
        EXPECT_EQ(c[15], QString::asprintf("%.1f", n["GPSAltitude"].toDouble() * (n["GPSAltitudeRef"].toInt() ? -1 : 1)));
        EXPECT_EQ(c[16], "m");
        EXPECT_EQ(c[17], QString::asprintf("%.1f", n["GPSSpeed"].toDouble()));
        static const std::map<QString, QString> kSpeedUnits = {{"K", "km/h"}, {"M", "mi/h"}, {"N", "knots"}};
        EXPECT_EQ(c[18], kSpeedUnits.at(n["GPSSpeedRef"].toString()));
        EXPECT_EQ(c[19], QString::asprintf("%.1f", n["GPSTrack"].toDouble()));
        EXPECT_EQ(c[20], n["GPSTrackRef"].toString());
    }
}

// Timecode stepping and the two row rules.
TEST(AvchdExporter, ChangeAndSceneRules)
{
    struct Step {
        FrameRateCode code;
        int fps;
        int from[4];
        int to[4];
    } steps[] = {
        {4, 30, {0, 0, 59, 29}, {0, 1, 0, 2}},  {4, 30, {0, 9, 59, 29}, {0, 10, 0, 0}}, {8, 60, {0, 0, 59, 59}, {0, 1, 0, 4}},
        {2, 25, {0, 0, 59, 24}, {0, 1, 0, 0}},  {2, 25, {23, 59, 59, 24}, {0, 0, 0, 0}}, {4, 30, {1, 2, 3, 4}, {1, 2, 3, 5}},
    };
    for (const Step& s : steps) {
        AVCExportValues v;
        v.tcHours = s.from[0];
        v.tcMinutes = s.from[1];
        v.tcSeconds = s.from[2];
        v.tcFrames = s.from[3];
        StepAVCTimecode(v, s.fps, s.code);
        EXPECT_EQ((std::array<int, 4>{v.tcHours, v.tcMinutes, v.tcSeconds, v.tcFrames}),
                  (std::array<int, 4>{s.to[0], s.to[1], s.to[2], s.to[3]}))
            << s.code << " " << s.from[1] << ":" << s.from[2] << ";" << s.from[3];
    }

    // The synthetic clip: a continuous timecode, a date that steps by one second, a position that moves
    // with every picture. The joined clip: the second recording's date is five minutes on.
    const std::string dir = ScratchDir("avchd_export_rules");
    struct Case {
        const char* clip;
        int32_t format;
        uint32_t mask;
        int rows;
    } cases[] = {
        {"avchdjobs_ac3.m2ts", kAVCExportCsvChanges, 0x10, -1},
        {"avchdjobs_ac3.m2ts", kAVCExportCsvScenes, 0x10, 1},
        {"avchdjobs_ac3.m2ts", kAVCExportCsvScenes, 0x01, 1},
        {"avchd_joined.m2ts", kAVCExportCsvScenes, 0x10, 2},
        {"avchd_joined.m2ts", kAVCExportCsvScenes, 0x40, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.clip) + " " + std::to_string(c.format) + " " + std::to_string(c.mask));
        Options o;
        o.format = c.format;
        o.mask = c.mask;
        o.header = false;
        const std::string out = dir + "/rules.csv";
        ASSERT_EQ(Export(Media(c.clip), out, o), 0);
        const int want = c.rows < 0 ? avchdtest::ProbeFrameCount(Media(c.clip)) : c.rows;
        EXPECT_EQ(Lines(out).size(), want);
    }

    // Dates from the file's times (one row per picture, no camera columns), and date formats.
    for (int f : {1, 2, 3}) {
        Options o;
        o.source = MetaSourceFileModified;
        o.dateFormat = f;
        o.header = false;
        const std::string out = dir + "/filedate.csv";
        ASSERT_EQ(Export(Media("avchdjobs_ac3.m2ts"), out, o), 0);
        const QStringList lines = Lines(out);
        const QStringList c = lines.value(0).split(QLatin1Char(','));
        ASSERT_EQ(c.size(), 21);
        const QDateTime m = QFileInfo(QString::fromStdString(Media("avchdjobs_ac3.m2ts"))).lastModified();
        const char* fmt = f == 1 ? "dd/MM/yyyy" : f == 2 ? "MM/dd/yyyy" : "yyyy-MM-dd";
        EXPECT_EQ(c[3], m.toString(QString::fromLatin1(fmt)));
        EXPECT_EQ(c[4], m.toString(QStringLiteral("HH:mm:ss")));
        EXPECT_TRUE(c[5].isEmpty() && c[13].isEmpty());
    }
}

// SRT cues: FFmpeg reads every layout without a word, with one-second cues following the recording time.
TEST(AvchdExporter, SubtitlesReadByFfmpeg)
{
    const std::string dir = ScratchDir("avchd_export_srt");
    struct Case {
        const char* clip;
        int cues;
        const char* secondStart;
        const char* firstDate;
    } cases[] = {{"avchdjobs_ac3.m2ts", 2, "1.000000", "2024-03-31  01:59:58"},
                 {"avchdjobs_2997.m2ts", 2, "1.001000", "2024-07-04  12:00:00"},
                 // 25 pictures a second without timing in the SPS: timed as 29.97, the date's step at
                 // picture 25 comes at 25 x 1001 / 30 ms.
                 {"avchdjobs_notiming.m2ts", 2, "0.834000", "2024-05-05  08:00:00"}};
    for (const Case& c : cases) {
        for (int layout = 0; layout <= 5; ++layout) {
            SCOPED_TRACE(std::string(c.clip) + " layout " + std::to_string(layout));
            Options o;
            o.format = kAVCExportSrt;
            o.layout = layout;
            const std::string out = dir + "/cues" + std::to_string(layout) + ".srt";
            ASSERT_EQ(Export(Media(c.clip), out, o), 0);
            // One ffmpeg both decodes the cues (to ASS, nothing kept) and lists the packets it reads with
            // their times in the stream's time base: "pts,duration" in seconds, as ffprobe prints them.
            const std::string crc = out + ".crc";
            EXPECT_EQ(RunCommand("ffmpeg -nostdin -v error -y -i '" + out + "' -map 0 -c:s ass -f null - -map 0 -c copy "
                                 "-f framecrc '" + crc + "' 2>&1"),
                      "");
            std::string packets;
            qint64 num = 0, den = 0;
            QFile crcFile(QString::fromStdString(crc));
            ASSERT_TRUE(crcFile.open(QIODevice::ReadOnly)) << crc;
            for (const QString& line : QString::fromUtf8(crcFile.readAll()).split(QLatin1Char('\n'))) {
                const QRegularExpressionMatch tb = QRegularExpression("^#tb 0: (\\d+)/(\\d+)$").match(line);
                if (tb.hasMatch()) {
                    num = tb.captured(1).toLongLong();
                    den = tb.captured(2).toLongLong();
                }
                const QStringList f = line.split(QLatin1Char(','));
                if (line.startsWith(QLatin1Char('#')) || f.size() < 4 || den == 0) continue;
                auto seconds = [&](const QString& t) {
                    return QString::number(double(t.trimmed().toLongLong() * num) / double(den), 'f', 6);
                };
                packets += (seconds(f[2]) + "," + seconds(f[3]) + "\n").toStdString();
            }
            const QStringList rows = QString::fromStdString(packets).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
            ASSERT_EQ(rows.size(), c.cues) << packets;
            EXPECT_EQ(rows[0], "0.000000," + QString::fromLatin1(c.secondStart));
            EXPECT_TRUE(rows[1].startsWith(QString::fromLatin1(c.secondStart) + ",")) << rows[1].toStdString();
            const QStringList lines = Lines(out);
            EXPECT_EQ(lines[0], "1");
            if (layout == 3) {
                EXPECT_EQ(lines[2], c.firstDate);
            }
        }
    }
    // Without any date: one cue over the whole clip.
    Options o;
    o.format = kAVCExportSrt;
    o.source = MetaSourceTHM; // not offered for clips: no date
    const std::string out = dir + "/nodate.srt";
    ASSERT_EQ(Export(Media("avchdjobs_ac3.m2ts"), out, o), 0);
    const QStringList lines = Lines(out);
    ASSERT_GE(lines.size(), 2);
    EXPECT_EQ(lines[1], "00:00:00,000 --> 00:00:02,000");
}

namespace {

// A copy of a clip whose camera records carry a GPS time (hour 17, minute 5, a second that steps every
// ten pictures shown) in place of three other items, one position for every picture, and no latitude in
// the pictures shown 11th to 20th. `shown` gives the display number of each picture in file order.
// Entries are found through the emulation prevention bytes; only bytes without zeros are written, so no
// new escape is needed.
std::vector<uint8_t> GpsTimeClip(std::vector<uint8_t> bytes, const std::vector<int>& shown)
{
    size_t inFile = 0;
    for (size_t i = 0; i + 300 < bytes.size(); ++i) {
        if (std::memcmp(&bytes[i], "MDPM", 4) != 0) continue;
        const int picture = 1 + (inFile < shown.size() ? shown[inFile] : int(inFile));
        ++inFile;
        std::vector<size_t> at;
        int zeros = 0;
        for (size_t j = i + 4; at.size() < 1 + 5 * 40 && j < i + 300; ++j) {
            if (zeros >= 2 && bytes[j] == 3) {
                zeros = 0;
                continue;
            }
            zeros = bytes[j] == 0 ? zeros + 1 : 0;
            at.push_back(j);
        }
        const size_t n = std::min<size_t>(bytes[at[0]], (at.size() - 1) / 5);
        auto put = [&](size_t k, uint8_t tag, std::array<uint8_t, 4> d) {
            bytes[at[1 + 5 * k]] = tag;
            for (size_t b = 0; b < 4; ++b) bytes[at[2 + 5 * k + b]] = d[b];
        };
        const uint8_t second = uint8_t(1 + (picture / 10) % 9);
        for (size_t k = 0; k < n; ++k) {
            switch (bytes[at[1 + 5 * k]]) {
            case 0x13: put(k, 0xBB, {0x11, 0x11, 0x01, 0x01}); break; // 4369 / 257 = 17
            case 0x7F: put(k, 0xBC, {0x05, 0x05, 0x01, 0x01}); break; // 5
            case 0xA1: put(k, 0xBD, {second, second, 0x01, 0x01}); break;
            case 0xB3:
            case 0xB7: put(k, bytes[at[1 + 5 * k]], {0x0A, 0x0A, 0x01, 0x01}); break; // 10 minutes
            case 0xB4:
            case 0xB8: put(k, bytes[at[1 + 5 * k]], {0x02, 0x02, 0x01, 0x01}); break; // 2 seconds
            case 0xBA: put(k, 0xBA, {0x7F, 0x7F, 0x01, 0x01}); break;                 // 127 m
            case 0xB2:
                if (picture > 10 && picture <= 20) bytes[at[1 + 5 * k]] = 0xEE;
                break;
            default: break;
            }
        }
    }
    return bytes;
}

struct TrackPoint {
    QString lat, lon, ele, time;
    bool operator==(const TrackPoint&) const = default;
};
void PrintTo(const TrackPoint& p, std::ostream* os)
{
    *os << p.lat.toStdString() << "," << p.lon.toStdString() << " " << p.ele.toStdString() << " " << p.time.toStdString();
}

// The track points of a GPX file.
std::vector<TrackPoint> ReadTrack(const QStringList& lines)
{
    std::vector<TrackPoint> out;
    static const QRegularExpression trkpt(QStringLiteral("<trkpt lat=\"([-0-9.]+)\" lon=\"([-0-9.]+)\">"));
    for (const QString& l : lines) {
        if (const auto m = trkpt.match(l); m.hasMatch()) out.push_back({m.captured(1), m.captured(2), {}, {}});
        else if (l.contains(QStringLiteral("<ele>")) && !out.empty()) out.back().ele = l.trimmed().mid(5, l.trimmed().size() - 11);
        else if (l.contains(QStringLiteral("<time>")) && !out.empty()) out.back().time = l.trimmed().mid(6, 20);
    }
    return out;
}

// The track exiftool's view of every picture gives, in display order (exiftool lists the pictures in file
// order, ffprobe gives each its PTS): a point whenever a picture's position or GPS time differs from the
// picture before, a new segment after pictures without a position.
std::vector<TrackPoint> ExpectedTrack(const std::string& clip, int* segments)
{
    const std::string json = RunCommand("exiftool -ee -n -G3 -j '" + clip + "'");
    const QJsonObject all = QJsonDocument::fromJson(QByteArray::fromStdString(json)).array()[0].toObject();
    std::map<int, QJsonObject> docs; // 0 the first picture, then Doc1...
    for (auto it = all.begin(); it != all.end(); ++it) {
        const QString key = it.key();
        const QString group = key.section(QLatin1Char(':'), 0, 0);
        const int index = group == QLatin1String("Main") ? 0 : group.startsWith(QLatin1String("Doc")) ? group.mid(3).toInt() : -1;
        if (index >= 0) docs[index][key.section(QLatin1Char(':'), 1)] = it.value();
    }
    const auto packets = avchdtest::ProbeVideoPackets(clip);
    EXPECT_EQ(docs.size(), packets.size());
    std::map<int64_t, QJsonObject> shown;
    for (auto& [index, d] : docs)
        if (size_t(index) < packets.size()) shown[packets[size_t(index)].pts] = d;
    std::vector<TrackPoint> out;
    *segments = 0;
    bool open = false, first = true;
    TrackPoint prev;
    bool prevHas = false;
    for (auto& [pts, d] : shown) {
        if (!d.contains(QStringLiteral("GPSVersionID"))) continue;
        const bool has = d.contains(QStringLiteral("GPSLatitude")) && d.contains(QStringLiteral("GPSLongitude"));
        TrackPoint p;
        if (has) {
            p.lat = QString::asprintf("%.6f", std::fabs(d["GPSLatitude"].toDouble()) * (d["GPSLatitudeRef"].toString() == "S" ? -1 : 1));
            p.lon = QString::asprintf("%.6f", std::fabs(d["GPSLongitude"].toDouble()) * (d["GPSLongitudeRef"].toString() == "W" ? -1 : 1));
        }
        if (d.contains(QStringLiteral("GPSAltitude")))
            p.ele = QString::asprintf("%.2f", d["GPSAltitude"].toDouble() * (d["GPSAltitudeRef"].toInt() ? -1 : 1));
        if (d.contains(QStringLiteral("GPSTimeStamp"))) {
            // The UTC date: the camera's local recording date, a day on or back where the zone crosses midnight.
            const QString dto = d["DateTimeOriginal"].toString(); // "2024:03:31 02:00:00+09:30"
            const QStringList hms = d["GPSTimeStamp"].toString().split(QLatin1Char(':'));
            const int zone = (dto.mid(20, 2).toInt() * 60 + dto.mid(23, 2).toInt()) * (dto[19] == QLatin1Char('-') ? -1 : 1);
            const int local = (hms[0].toInt() * 60 + hms[1].toInt()) * 60 + int(hms[2].toDouble()) + zone * 60;
            QDate date(dto.left(4).toInt(), dto.mid(5, 2).toInt(), dto.mid(8, 2).toInt());
            if (local < 0) date = date.addDays(1);
            else if (local >= 86400) date = date.addDays(-1);
            p.time = date.toString(Qt::ISODate) + QString::asprintf("T%02d:%02d:%02dZ", hms[0].toInt(), hms[1].toInt(), int(hms[2].toDouble()));
        }
        if (!first && p == prev && has == prevHas) continue;
        first = false;
        prev = p;
        prevHas = has;
        if (!has) {
            open = false;
            continue;
        }
        if (!open) {
            open = true;
            ++*segments;
        }
        out.push_back(p);
    }
    return out;
}

} // namespace

// GPX tracks against exiftool's view of the clip: the points, their positions, heights and UTC times; a GPX
// 1.0 document; unchanged positions collapsing to one point; pictures without a latitude splitting the
// segment; a time shift moving every time.
TEST(AvchdExporter, GpxTrack)
{
    const std::string dir = ScratchDir("avchd_export_gpx");
    const std::string gpsClip = dir + "/gpstime.m2ts";
    std::vector<int> shown;
    {
        const auto packets = avchdtest::ProbeVideoPackets(Media("avchdjobs_ac3.m2ts"));
        std::map<int64_t, int> order;
        for (const auto& k : packets) order[k.pts] = 0;
        int n = 0;
        for (auto& [pts, i] : order) i = n++;
        for (const auto& k : packets) shown.push_back(order[k.pts]);
    }
    WriteAll(gpsClip, GpsTimeClip(ReadAll(Media("avchdjobs_ac3.m2ts")), shown));
    Options o;
    o.format = kAVCExportGpx;
    o.header = false;
    {
        // Against exiftool's view of every picture.
        const std::string clip = Media("avchdjobs_ac3.m2ts");
        const std::string out = dir + "/track.gpx";
        ASSERT_EQ(Export(clip, out, o), 0);
        EXPECT_EQ(RunCommand("xmllint --noout '" + out + "' 2>&1"), "");
        const std::string xsd = SourcePath("tests/avchd/data/gpx10.xsd");
        EXPECT_EQ(RunCommand("xmllint --noout --schema '" + xsd + "' '" + out + "' 2>&1"), out + " validates\n");
        const QStringList lines = Lines(out);
        int segments = 0;
        const auto want = ExpectedTrack(clip, &segments);
        const auto got = ReadTrack(lines);
        EXPECT_EQ(got, want);
        EXPECT_FALSE(got.empty());
        // The clip's position moves north with every picture shown: the track never steps back, though
        // the B-pictures come after the pictures they are shown before.
        for (size_t i = 1; i < got.size(); ++i) EXPECT_GT(got[i].lat.toDouble(), got[i - 1].lat.toDouble()) << i;
        EXPECT_EQ(lines.count(QStringLiteral("    <trkseg>")), segments);
        EXPECT_EQ(lines.count(QStringLiteral("    </trkseg>")), segments);
        const std::string count = RunCommand("xmllint --xpath 'count(//*[local-name()=\"trkpt\"])' '" + out + "'");
        EXPECT_EQ(std::to_string(got.size()) + "\n", count);
    }

    // GPS times, one position, pictures without latitude (exiftool stops at the tags the copy puts out of
    // order, so the copy's own values are the reference).
    const std::string out = dir + "/gpstime.gpx";
    ASSERT_EQ(Export(gpsClip, out, o), 0);
    const std::string xsd = SourcePath("tests/avchd/data/gpx10.xsd");
    EXPECT_EQ(RunCommand("xmllint --noout --schema '" + xsd + "' '" + out + "' 2>&1"), out + " validates\n");
    // The schema is no formality: a point out of range, or elements out of order, fail it.
    for (const auto& [from, to] : {std::pair<QString, QString>{"lat=\"", "lat=\"9"}, {"<ele>", "<speed>1</speed><ele>"}}) {
        QFile f(QString::fromStdString(out));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        QString text = QString::fromUtf8(f.readAll());
        f.close();
        text.replace(text.indexOf(from), from.size(), to);
        const std::string bad = dir + "/bad.gpx";
        const QByteArray utf8 = text.toUtf8();
        WriteAll(bad, std::vector<uint8_t>(utf8.begin(), utf8.end()));
        EXPECT_NE(RunCommand("xmllint --noout --schema '" + xsd + "' '" + bad + "' 2>&1"), bad + " validates\n");
    }
    const QStringList lines = Lines(out);
    const auto got = ReadTrack(lines);
    // The pictures 11 to 20 split the track; a position, height and time repeated by many pictures is one point.
    EXPECT_EQ(lines.count(QStringLiteral("    <trkseg>")), 2);
    EXPECT_EQ(lines.count(QStringLiteral("    </trkseg>")), 2);
    ASSERT_FALSE(got.empty());
    EXPECT_LT(got.size(), 20u);
    static const QRegularExpression utc(QStringLiteral("^2024-03-30T17:05:0[1-9]Z$"));
    for (size_t i = 0; i < got.size(); ++i) {
        const TrackPoint& p = got[i];
        // 17:05 UTC is 02:35 on the 31st in the camera's zone (+09:30): the UTC date is the day before.
        EXPECT_TRUE(utc.match(p.time).hasMatch()) << p.time.toStdString();
        EXPECT_EQ(p.lat, got[0].lat);
        EXPECT_EQ(p.lon, got[0].lon);
        // Consecutive points differ: a repeated one was collapsed.
        if (i) {
            EXPECT_FALSE(p.ele == got[i - 1].ele && p.time == got[i - 1].time) << p.time.toStdString();
        }
    }

    // A time shift of one hour: the same points, every time one hour on.
    Options shifted = o;
    shifted.shiftHours = 1;
    const std::string out2 = dir + "/shifted.gpx";
    ASSERT_EQ(Export(gpsClip, out2, shifted), 0);
    const auto moved = ReadTrack(Lines(out2));
    ASSERT_EQ(moved.size(), got.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(moved[i].lat, got[i].lat);
        EXPECT_EQ(moved[i].ele, got[i].ele);
        const QDateTime a = QDateTime::fromString(got[i].time, Qt::ISODate);
        const QDateTime b = QDateTime::fromString(moved[i].time, Qt::ISODate);
        EXPECT_EQ(a.secsTo(b), 3600) << i;
    }
}

// Bad input, output = input, a full device and a cancel.
TEST(AvchdExporter, Failures)
{
    const std::string dir = ScratchDir("avchd_export_fail");
    const std::vector<uint8_t> good = ReadAll(Media("avchdjobs_ac3.m2ts"));
    std::vector<uint8_t> lostSync = good;
    lostSync[size_t(192) * 3000 + 4] = 0x00;
    std::vector<uint8_t> wide;
    for (size_t at = 0; at + 192 <= good.size(); at += 192) {
        wide.insert(wide.end(), good.begin() + long(at), good.begin() + long(at + 192));
        wide.insert(wide.end(), 12, uint8_t(0));
    }
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        int open; // -1 Open fails with the stage, else the run's wParam
        int32_t stage;
    } cases[] = {
        {"short.m2ts", std::vector<uint8_t>(good.begin(), good.begin() + 93999), -1, kStageFormat},
        {"204.m2ts", wide, -1, kStageFormat},
        {"lostsync.m2ts", lostSync, 1, kStageFormat},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/" + c.name;
        WriteAll(path, c.bytes);
        CAVCMetaExporter x;
        const int r = Export(path, dir + "/out.csv", Options(), &x);
        EXPECT_EQ(r, c.open);
        EXPECT_EQ(x.Stage(), c.stage);
        EXPECT_FALSE(QFile::exists(QString::fromStdString(dir + "/out.csv")));
    }
    CAVCMetaExporter missing;
    EXPECT_FALSE(missing.Open(QString::fromStdString(dir + "/none.m2ts")));
    EXPECT_EQ(missing.Stage(), kStageOpen);

    // The output is the input: refused, the input untouched.
    const std::string copy = dir + "/same.m2ts";
    WriteAll(copy, good);
    CAVCMetaExporter same;
    const int result = Export(copy, dir + "/./same.m2ts", Options(), &same);
    EXPECT_TRUE(result == -3 || (result == 1 && same.Stage() == kStageOpen)) << result;
    EXPECT_EQ(ReadAll(copy), good);

    // A full device: a write failure, never a success, in every format.
    if (QFile::exists("/dev/full")) {
        for (int32_t f : {0, 1, 2, 3, 4}) {
            CAVCMetaExporter full;
            Options o;
            o.format = f;
            EXPECT_EQ(Export(Media("avchdjobs_ac3.m2ts"), "/dev/full", o, &full), 1) << f;
            EXPECT_EQ(full.Stage(), kStageWrite) << f;
        }
    }

    // Deleting a running export: it ends at once, posts nothing, leaves nothing.
    const std::string big = dir + "/big.m2ts";
    {
        std::vector<uint8_t> many;
        for (int i = 0; i < 8; ++i) many.insert(many.end(), good.begin(), good.end());
        WriteAll(big, many);
    }
    for (int delayMs : {0, 2, 10}) {
        const QString out = QString::fromStdString(dir + "/cancel.csv");
        CReceiverExporter r;
        {
            auto x = std::make_unique<CAVCMetaExporter>();
            ASSERT_TRUE(x->Open(QString::fromStdString(big)));
            CNewOutputFile file;
            ASSERT_TRUE(file.Create(out));
            x->SetOutput(std::move(file));
            ASSERT_TRUE(x->Start(r.GetSafeHwnd(), kDoneExporter));
            QThread::msleep(delayMs);
            QElapsedTimer t;
            t.start();
            x.reset();
            // A hang guard only: a busy machine can take a second to join the reader threads.
            EXPECT_LT(t.elapsed(), 10000);
        }
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 200) vokt::test::ProcessEventsOrSleep(10);
        if (r.done.empty()) {
            EXPECT_FALSE(QFile::exists(out));
        } else {
            EXPECT_EQ(r.done, std::vector<WPARAM>{0});
        }
        QFile::remove(out);
        EXPECT_EQ(QDir(QString::fromStdString(dir)).entryList(QDir::Files | QDir::Hidden).filter(".tmp").size(), 0);
    }
}

namespace {

// The PTS of each frame FFmpeg decodes from a clip, in display order.
std::vector<int64_t> ShownPts(const std::string& clip)
{
    std::vector<int64_t> shown;
    for (const QString& line :
         QString::fromStdString(
             RunCommand("ffprobe -v error -select_streams v:0 -show_entries frame=pts -of csv=p=0 '" + clip + "'"))
             .split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        if (line.at(0).isDigit()) shown.push_back(line.section(QLatin1Char(','), 0, 0).toLongLong());
    return shown;
}

int FromBcd(uint8_t x) { return (x >> 4) * 10 + (x & 15); }

// The timecode and the time texts of a clip maker's record.
QString RecordTimecode(const avchdjobs::ClipFrame& r)
{
    for (const auto& e : r.entries)
        if (e[0] == 0x13)
            return QString::asprintf("%02d:%02d:%02d:%02d", FromBcd(e[4] & 0x3F), FromBcd(e[3] & 0x7F),
                                     FromBcd(e[2] & 0x7F), FromBcd(e[1] & 0x3F));
    return {};
}
QString RecordTime(const avchdjobs::ClipFrame& r)
{
    for (const auto& e : r.entries)
        if (e[0] == 0x19) return QString::asprintf("%02x:%02x:%02x", e[2], e[3], e[4]);
    return {};
}

} // namespace

// Row k of the every-picture table is frame k as FFmpeg shows the clip: its timecode, date and time are
// those the clip maker wrote for that frame's PTS. A clip cut from a recording of open groups starts with
// two B-pictures FFmpeg cannot show: they have no row.
TEST(AvchdExporter, RowKIsFrameK)
{
    const std::string dir = ScratchDir("avchd_export_rowk");
    for (const char* name : {"avchdgop_closed.m2ts", "avchdgop_open.m2ts"}) {
        SCOPED_TRACE(name);
        const std::string clip = Media(name);
        const std::vector<int64_t> shown = ShownPts(clip);
        std::map<int64_t, const avchdjobs::ClipFrame*> recordOf;
        const auto records = avchdjobs::LoadClipRecords(clip);
        for (const auto& r : records.frames) recordOf[r.pts] = &r;
        Options o;
        o.header = false;
        const std::string out = dir + "/rows.csv";
        ASSERT_EQ(Export(clip, out, o), 0);
        const QStringList lines = Lines(out);
        ASSERT_EQ(size_t(lines.size()), shown.size());
        for (size_t k = 0; k < shown.size(); ++k) {
            SCOPED_TRACE(k);
            const QStringList c = lines[int(k)].split(QLatin1Char(','));
            ASSERT_GE(c.size(), 5);
            EXPECT_EQ(c[0], QString::number(k));
            ASSERT_TRUE(recordOf.count(shown[k]));
            EXPECT_EQ(c[1], RecordTimecode(*recordOf[shown[k]]));
            EXPECT_EQ(c[4], RecordTime(*recordOf[shown[k]]));
        }
    }
}

// The subtitle file on the same clips: a cue begins at frame k's time exactly when the recording time of
// frame k (as FFmpeg shows the clip) differs from frame k-1's, and it names frame k's timecode and time.
TEST(AvchdExporter, SubtitleCueKNamesTheFrameItBeginsAt)
{
    const std::string dir = ScratchDir("avchd_export_cuek");
    for (const char* name : {"avchdgop_closed.m2ts", "avchdgop_open.m2ts"}) {
        SCOPED_TRACE(name);
        const std::string clip = Media(name);
        const std::vector<int64_t> shown = ShownPts(clip);
        std::map<int64_t, const avchdjobs::ClipFrame*> recordOf;
        const auto records = avchdjobs::LoadClipRecords(clip);
        ASSERT_EQ(records.rateNum, 25 * records.rateDen) << "40 ms a frame";
        for (const auto& r : records.frames) recordOf[r.pts] = &r;
        std::vector<size_t> starts;
        for (size_t k = 0; k < shown.size(); ++k) {
            ASSERT_TRUE(recordOf.count(shown[k])) << k;
            if (k == 0 || RecordTime(*recordOf[shown[k]]) != RecordTime(*recordOf[shown[k - 1]])) starts.push_back(k);
        }
        ASSERT_GE(starts.size(), 4u);
        Options o;
        o.format = kAVCExportSrt;
        o.layout = 0; // timecode and time on the first line
        const std::string out = dir + "/cues.srt";
        ASSERT_EQ(Export(clip, out, o), 0);
        const auto cues = vokt::test::ReadSrtCues(out);
        ASSERT_EQ(cues.size(), starts.size());
        for (size_t i = 0; i < cues.size(); ++i) {
            const size_t k = starts[i];
            SCOPED_TRACE("cue " + std::to_string(i) + ", frame " + std::to_string(k));
            EXPECT_EQ(cues[i].start, int64_t(k) * 40);
            const QString first = QString::fromStdString(cues[i].text).section(QStringLiteral("\r\n"), 0, 0);
            EXPECT_EQ(first.left(13).trimmed(), RecordTimecode(*recordOf[shown[k]]));
            EXPECT_EQ(first.mid(13, 12).trimmed(), RecordTime(*recordOf[shown[k]]));
        }
        EXPECT_EQ(cues.back().end, int64_t(shown.size()) * 40);
    }
}

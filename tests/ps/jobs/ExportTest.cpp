// The program-stream metadata exporter on the camera test files: a CSV row per picture with the values
// put into the records, the rows of the change and scene rules, SRT that FFmpeg reads, a GPX track that
// Python's XML parser reads with the positions put in; failures, output = input, a file cut short while
// exported, and cancel.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QThread>
#include <cmath>
#include <atomic>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <ctime>
#include <sched.h>
#include <sstream>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/WindowMessages.h"
#include "ps/PSMetaExporter.h"
#include "tests/common/TestSupport.h"
#include "tests/ps/PsFrameOracle.h"
#include "tests/ps/PsPackBuilder.h"
#include "tests/ps/PsProbe.h"
#include "tests/ps/PsTestMedia.h"

namespace {

using namespace pstest;
using vokt::test::RunCommand;
using vokt::test::ScratchDir;

QString QExport(const std::string& s) { return QString::fromStdString(s); }

class DoneWindowExport : public QObject, public CMessageTarget {
public:
    DoneWindowExport() : CMessageTarget(this) {}
    bool event(QEvent* e) override { return DispatchWindowMessage(e) || QObject::event(e); }
    std::vector<WPARAM> done;

protected:
    LRESULT OnWindowMessage(UINT message, WPARAM w, LPARAM) override
    {
        if (message == WM_APP + 11) done.push_back(w);
        return 0;
    }
};

struct ExportRun {
    bool opened = false;
    int32_t stage = 0;
    std::vector<WPARAM> done;
    int64_t rows = 0;
    QString text;
};

template <class Setup>
ExportRun Export(const std::string& input, const std::string& output, Setup setup)
{
    ExportRun r;
    DoneWindowExport window;
    CPSMetaExporter x;
    setup(x);
    r.opened = x.Open(QExport(input));
    if (!r.opened) {
        r.stage = x.Stage();
        return r;
    }
    CNewOutputFile file;
    EXPECT_TRUE(file.Create(QExport(output))) << output;
    x.SetOutput(std::move(file));
    EXPECT_TRUE(x.Start(&window, WM_APP + 11));
    QElapsedTimer t;
    t.start();
    while (window.done.empty() && t.elapsed() < 60000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(2);
    }
    r.done = window.done;
    r.stage = x.Stage();
    r.rows = x.RowsWritten();
    QFile f(QExport(output));
    if (output != "/dev/full" && f.open(QIODevice::ReadOnly)) r.text = QString::fromUtf8(f.readAll());
    return r;
}

QStringList Lines(const QString& text)
{
    QStringList l = text.split(QStringLiteral("\r\n"));
    if (!l.isEmpty() && l.back().isEmpty()) l.pop_back();
    return l;
}

// The display frames' coded GOPs: the camera pack in front of each GOP holds its frames' record.
std::vector<int> GopOfFrames(const std::string& path) { return CodedGopOfDisplayFrames(ProbeVideoPackets(path)); }

TEST(PSExport, CsvRowPerPictureWithTheRecordsValues)
{
    const std::string in = Variant("pal_ari.MOD");
    const auto gops = GopOfFrames(in);
    ASSERT_FALSE(gops.empty());
    const ExportRun r = Export(in, ScratchDir("ps-export") + "/all.csv", [](CPSMetaExporter& x) {
        x.headerRow = true;
        x.gpsDecimal = true;
    });
    ASSERT_TRUE(r.opened);
    EXPECT_EQ(r.done, std::vector<WPARAM>{0});
    const QStringList lines = Lines(r.text);
    ASSERT_EQ(lines.size(), qsizetype(gops.size() + 1));
    EXPECT_FALSE(r.text.contains(QStringLiteral("\n\n")));
    EXPECT_EQ(lines[0], QStringLiteral("File progress,Timecode,User Bits,Rec Date,Rec Time,Shutter Speed,Iris,Image "
                                       "Stabilizer,Gain (dB),Exposure Mode,White Balance,Focus,Focus Mode,GPS "
                                       "Latitude,GPS Longitude,GPS Altitude,GPS Altitude Units,GPS Speed,GPS Speed "
                                       "Units,GPS Track,GPS Track Ref"));
    for (size_t k = 0; k < gops.size(); ++k) {
        SCOPED_TRACE(k);
        const QStringList f = lines[qsizetype(k + 1)].split(QLatin1Char(','));
        ASSERT_EQ(f.size(), 21);
        const GopValues v = ValuesOfGop(gops[k]);
        EXPECT_EQ(f[0], QString::number(k));
        EXPECT_EQ(f[3], QString::asprintf("%04d-%02d-%02d", v.year, v.month, v.day));
        EXPECT_EQ(f[4], QString::asprintf("%02d:%02d:%02d", v.hour, v.minute, v.second));
        if (v.gps) {
            const double lat = (48 + 7 / 60.0 + v.latSec100 / 360000.0) * (v.latRef == 'S' ? -1 : 1);
            const double lon = (11 + 31 / 60.0 + v.lonSec100 / 360000.0) * (v.lonRef == 'W' ? -1 : 1);
            EXPECT_NEAR(f[13].toDouble(), lat, 1e-5);
            EXPECT_NEAR(f[14].toDouble(), lon, 1e-5);
            EXPECT_EQ(f[15], v.altRef ? QStringLiteral("-519.5") : QStringLiteral("519.5"));
            EXPECT_EQ(f[16], QStringLiteral("m"));
            EXPECT_EQ(f[20], QString(QChar(v.dirRef)));
        } else {
            for (int c = 13; c < 21; ++c) EXPECT_TRUE(f[c].isEmpty()) << c;
        }
    }
}

// pal_ari.MOD with the shutter bytes of every record the same: only the other values change per GOP.
std::string SteadyShutterFile()
{
    const std::string path = ScratchDir("ps-export-steady") + "/steady.MOD";
    auto bytes = ReadAll(Variant("pal_ari.MOD"));
    for (size_t at = 0; at + kPack <= bytes.size(); at += kPack) {
        ps::PesPacket p;
        const auto pack = std::span<uint8_t>(bytes).subspan(at, kPack);
        if (!ps::IsAriPack(pack) || ps::FirstPacket(pack, p) != ps::PacketStatus::Ok) continue;
        uint8_t* record = &bytes[at + p.payload + ps::kAriRecordOffset];
        PutRational(record, 10, 1, 100);
    }
    EXPECT_TRUE(WriteAll(path, bytes));
    return path;
}

TEST(PSExport, ChangeAndSceneRows)
{
    const std::string pal = Variant("pal_ari.MOD"), cat = Variant("ntsc_cat.MOD"), steady = SteadyShutterFile();
    // The first display frame of each GOP, and of the second recording in the joined file.
    auto gopStarts = [](const std::string& path) {
        const auto gops = GopOfFrames(path);
        std::vector<QString> starts;
        for (size_t k = 0; k < gops.size(); ++k)
            if (k == 0 || gops[k] != gops[k - 1]) starts.push_back(QString::number(k));
        return starts;
    };
    const auto palStarts = gopStarts(pal);
    // The joined file's second recording starts after the first one's frames.
    const size_t secondStart = GopOfFrames(Variant("ntsc_ari.MOD")).size();

    struct Case {
        const char* what;
        std::string file;
        int32_t kind;
        uint32_t mask;
        std::vector<QString> rows;
    } cases[] = {
        {"changes", pal, kPSExportChanges, 0x10, palStarts},
        {"scenes, discontinuities", cat, kPSExportScenes, 0x10, {QStringLiteral("0"), QString::number(secondStart)}},
        {"scenes, white balance", steady, kPSExportScenes, 0x1000, palStarts},
        {"scenes, shutter", steady, kPSExportScenes, 0x40, {QStringLiteral("0")}},
        {"scenes, iris", steady, kPSExportScenes, 0x80, palStarts},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ExportRun r = Export(c.file, ScratchDir("ps-export-rows") + "/rows.csv", [&](CPSMetaExporter& x) {
            x.exportKind = c.kind;
            x.sceneMask = c.mask;
        });
        EXPECT_EQ(r.done, std::vector<WPARAM>{0});
        std::vector<QString> first;
        for (const QString& line : Lines(r.text)) first.push_back(line.section(QLatin1Char(','), 0, 0));
        EXPECT_EQ(first, c.rows);
    }
}

TEST(PSExport, SubtitlesFollowTheRecordingSecondAndFfmpegReadsThem)
{
    const std::string in = Variant("pal_ari.MOD");
    const auto gops = GopOfFrames(in);
    const std::string dir = ScratchDir("ps-export-srt");
    for (int style = 0; style <= 5; ++style) {
        SCOPED_TRACE(style);
        const std::string out = dir + "/s" + std::to_string(style) + ".srt";
        const ExportRun r = Export(in, out, [&](CPSMetaExporter& x) {
            x.exportKind = kPSExportSubtitles;
            x.subtitleStyle = style;
        });
        EXPECT_EQ(r.done, std::vector<WPARAM>{0});
        // An entry per GOP (one recording second each), numbered from 1 in every export.
        const int entries = *std::max_element(gops.begin(), gops.end()) + 1;
        const QStringList lines = Lines(r.text);
        ASSERT_FALSE(lines.isEmpty());
        EXPECT_EQ(lines[0], QStringLiteral("1"));
        EXPECT_TRUE(r.text.contains(QStringLiteral("\r\n%1\r\n").arg(entries)));
        EXPECT_FALSE(r.text.contains(QStringLiteral("\r\n%1\r\n00:").arg(entries + 1)));
        int rc = -1;
        const std::string err = RunCommand("ffmpeg -nostdin -v error -i '" + out + "' -map 0 -c:s ass -f null - 2>&1", &rc);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(err, "");
        if (style == 3) {
            const GopValues v = ValuesOfGop(0);
            EXPECT_EQ(lines[2], QString::asprintf("%04d-%02d-%02d  %02d:%02d:%02d", v.year, v.month, v.day, v.hour,
                                                  v.minute, v.second));
        }
    }
}

// With B pictures the frames of a run leave the file in another order than they are shown, and the last
// two frames of each GOP follow the next GOP's camera pack: row k and the subtitle that covers frame k
// still carry frame k's record. So too where only some pictures are stamped (the I pictures, every third),
// where GOPs start inside a video packet, and in a file cut at a pack.
TEST(PSExport, RowAndSubtitleOfFrameKCarryFrameKsRecord)
{
    std::vector<std::pair<std::string, std::string>> files; // the file and the one FFmpeg times for it
    for (const std::string& in : {Variant("pal_ari.MOD"), MakeShortClip(kNtscB), MakeShortClip(kNtscOpen)})
        files.emplace_back(in, in);
    for (const ShortClip* c : {&kPalIOnlyStamps, &kNtscThirdStamps, &kNtscGopInPacket, &kNtscCutAtGop})
        files.emplace_back(MakeShortClip(*c), StampedTwin(*c));
    for (const auto& [in, timed] : files) {
        SCOPED_TRACE(in);
        const auto packets = ProbeVideoPackets(timed);
        const auto gopOf = CodedGopOfDisplayFrames(packets);
        const auto pts = DisplayPts(packets);
        ASSERT_GT(gopOf.size(), 30u);
        auto timeOf = [](int g) {
            const GopValues v = ValuesOfGop(g);
            return QString::asprintf("%02d:%02d:%02d", v.hour, v.minute, v.second);
        };
        const ExportRun csv = Export(in, ScratchDir("ps-export-order") + "/all.csv", [](CPSMetaExporter&) {});
        EXPECT_EQ(csv.done, std::vector<WPARAM>{0});
        const QStringList rows = Lines(csv.text);
        ASSERT_EQ(rows.size(), qsizetype(gopOf.size()));
        for (size_t k = 0; k < gopOf.size(); ++k) {
            const QStringList f = rows[qsizetype(k)].split(QLatin1Char(','));
            ASSERT_GT(f.size(), 4) << k;
            EXPECT_EQ(f[0], QString::number(k));
            EXPECT_EQ(f[4], timeOf(gopOf[k])) << "row " << k;
        }

        // A cue per recording second from the first frame of that second on.
        const ExportRun srt = Export(in, ScratchDir("ps-export-order") + "/all.srt", [](CPSMetaExporter& x) {
            x.exportKind = kPSExportSubtitles;
            x.subtitleStyle = 3;
        });
        EXPECT_EQ(srt.done, std::vector<WPARAM>{0});
        std::vector<std::pair<double, QString>> expected; // start (ms) and time text
        for (size_t k = 0; k < gopOf.size(); ++k)
            if (k == 0 || gopOf[k] != gopOf[k - 1])
                expected.emplace_back(double(pts[k] - pts[0]) / 90.0, timeOf(gopOf[k]));
        std::vector<std::pair<double, QString>> cues;
        const QStringList lines = Lines(srt.text);
        for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
            const QString& l = lines[i];
            if (!l.contains(QStringLiteral(" --> "))) continue;
            const QStringList hms = l.left(12).split(QRegularExpression(QStringLiteral("[:,]")));
            ASSERT_EQ(hms.size(), 4) << l.toStdString();
            const double ms = ((hms[0].toInt() * 60 + hms[1].toInt()) * 60 + hms[2].toInt()) * 1000.0 + hms[3].toInt();
            cues.emplace_back(ms, lines[i + 1].right(8));
        }
        ASSERT_EQ(cues.size(), expected.size());
        for (size_t c = 0; c < cues.size(); ++c) {
            EXPECT_NEAR(cues[c].first, expected[c].first, 1.0) << "cue " << c;
            EXPECT_EQ(cues[c].second, expected[c].second) << "cue " << c;
        }
    }
}

// The pictures are found where the video packets' time stamps say they begin, as far as the stamps can
// be trusted: a row for every picture whatever the stamps say. The rows of the file with its own stamps
// again where every other picture's stamp is left out, and where each stamp is the one before it (a
// picture early); and the rows of both files in turn where a file of twice the frame rate follows (its
// stamps start again and count other frames). On B pictures in GOPs of 18, and on open GOPs at the
// encoder's own rate, whose small pictures share packs.
TEST(PSExport, ARowForEveryPictureWhateverTheTimeStampsSay)
{
    const std::string dir = ScratchDir("ps-export-stamps");
    // Calls f(pack, packet) for each video packet with a time stamp, in file order.
    auto eachTimed = [](std::vector<uint8_t>& file, const auto& f) {
        for (size_t at = 0; at + ps::kPackSize <= file.size(); at += ps::kPackSize) {
            const auto pack = std::span<uint8_t>(file).subspan(at, ps::kPackSize);
            ps::PesPacket p;
            if (ps::FirstPacket(pack, p) == ps::PacketStatus::Ok && p.streamId == ps::kStreamVideo && p.hasPts)
                f(pack, p);
        }
    };
    struct Change {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> apply;
    } changes[] = {
        {"every other stamp left out",
         [&](std::vector<uint8_t>& file) {
             int n = 0;
             eachTimed(file, [&](std::span<uint8_t> pack, const ps::PesPacket& p) {
                 if (n++ % 2 == 0) return;
                 pack[p.start + 7] &= 0x3F; // no PTS or DTS: their bytes become stuffing
                 std::fill_n(pack.begin() + long(p.start + 9), p.headerDataLength, uint8_t(0xFF));
             });
         }},
        {"each stamp the one before",
         [&](std::vector<uint8_t>& file) {
             bool first = true;
             int64_t pts = 0, dts = 0;
             eachTimed(file, [&](std::span<uint8_t> pack, const ps::PesPacket& p) {
                 if (!first) {
                     ps::WriteTimeStamp(&pack[p.ptsOffset], pts);
                     if (p.hasDts) ps::WriteTimeStamp(&pack[p.dtsOffset], dts);
                 }
                 first = false;
                 pts = p.pts;
                 dts = p.hasDts ? p.dts : p.pts;
             });
         }},
    };
    for (const std::string& in : {Variant("ntsc_ari.MOD"), MakeShortClip(kNtscOpen)}) {
        SCOPED_TRACE(in);
        const ExportRun own = Export(in, dir + "/own.csv", [](CPSMetaExporter&) {});
        EXPECT_EQ(own.done, std::vector<WPARAM>{0});
        ASSERT_EQ(own.rows, int64_t(ProbeVideoPackets(in).size()));
        for (const Change& c : changes) {
            SCOPED_TRACE(c.what);
            std::vector<uint8_t> file = ReadAll(in);
            c.apply(file);
            ASSERT_TRUE(WriteAll(dir + "/changed.MOD", file));
            const ExportRun r = Export(dir + "/changed.MOD", dir + "/changed.csv", [](CPSMetaExporter&) {});
            EXPECT_EQ(r.done, std::vector<WPARAM>{0});
            EXPECT_EQ(r.rows, own.rows);
            EXPECT_TRUE(r.text == own.text);
        }
    }

    // 25 frames a second, then 50 (two of whose pictures take the time of one of the first file's, and
    // small ones share packs): the second file's rows follow the first's.
    const std::string pal = Variant("pal_ari.MOD"), fifty = MakeShortClip(kPal50Open);
    const std::vector<uint8_t> second = ReadAll(fifty);
    std::vector<uint8_t> both = ReadAll(pal);
    both.insert(both.end(), second.begin(), second.end());
    ASSERT_TRUE(WriteAll(dir + "/both.MOD", both));
    const QStringList first = Lines(Export(pal, dir + "/pal.csv", [](CPSMetaExporter&) {}).text);
    const QStringList then = Lines(Export(fifty, dir + "/fifty.csv", [](CPSMetaExporter&) {}).text);
    const QStringList rows = Lines(Export(dir + "/both.MOD", dir + "/both.csv", [](CPSMetaExporter&) {}).text);
    ASSERT_EQ(then.size(), 100);
    ASSERT_EQ(rows.size(), first.size() + then.size());
    auto after = [](const QString& row) { return row.section(QLatin1Char(','), 1); }; // past the progress
    for (qsizetype k = 0; k < rows.size(); ++k)
        EXPECT_EQ(after(rows[k]), after(k < first.size() ? first[k] : then[k - first.size()])) << "row " << k;
}

TEST(PSExport, GpxTrackOfThePositionsPutIn)
{
    const std::string in = Variant("pal_ari.MOD");
    const std::string dir = ScratchDir("ps-export-gpx");
    const std::string out = dir + "/track.gpx";
    const ExportRun r = Export(in, out, [](CPSMetaExporter& x) { x.exportKind = kPSExportGpx; });
    EXPECT_EQ(r.done, std::vector<WPARAM>{0});
    // Python's XML parser: a GPX 1.0 document; print each segment's points.
    const std::string script = R"(
import sys, xml.etree.ElementTree as ET
ns = '{http://www.topografix.com/GPX/1/0}'
root = ET.parse(sys.argv[1]).getroot()
assert root.tag == ns + 'gpx' and root.get('version') == '1.0'
order = [ns + 'ele', ns + 'time', ns + 'course', ns + 'speed']
for seg in root.iter(ns + 'trkseg'):
    print('seg')
    for p in seg.iter(ns + 'trkpt'):
        tags = [c.tag for c in p]
        assert tags == sorted(tags, key=order.index), tags
        print(p.get('lat'), p.get('lon'), p.findtext(ns + 'time'), p.find(ns + 'course') is not None)
)";
    const std::string py = dir + "/check.py";
    ASSERT_TRUE(WriteAll(py, std::vector<uint8_t>(script.begin(), script.end())));
    int rc = -1;
    std::istringstream parsed(RunCommand("python3 '" + py + "' '" + out + "' 2>&1", &rc));
    ASSERT_EQ(rc, 0) << parsed.str();

    // The GOPs' positions, a segment ending at each GOP without GPS.
    const auto gops = GopOfFrames(in);
    const int count = *std::max_element(gops.begin(), gops.end()) + 1;
    std::ostringstream expected;
    bool open = false;
    for (int g = 0; g < count; ++g) {
        const GopValues v = ValuesOfGop(g);
        if (!v.gps) {
            open = false;
            continue;
        }
        if (!open) expected << "seg\n";
        open = true;
        const double lat = (48.0 + 7 / 60.0 + (v.latSec100 / 100.0) / 3600.0) * (v.latRef == 'S' ? -1 : 1);
        const double lon = (11.0 + 31 / 60.0 + (v.lonSec100 / 100.0) / 3600.0) * (v.lonRef == 'W' ? -1 : 1);
        expected << QString::asprintf("%.6f %.6f 2012-07-04T12:00:00Z %s\n", lat, lon,
                                      v.dirRef == 'T' ? "True" : "False")
                        .toStdString();
    }
    EXPECT_EQ(parsed.str(), expected.str());
}

// A row for every picture wherever the video packets cut the stream: a picture start code whole in a
// packet, cut between two, or spread over packets of a few bytes each, also where the file is read in
// another chunk (512 packs each) from the one before. The pictures come after a sequence and a closed
// GOP header, so every one of them is a row.
TEST(PSExport, RowPerPictureWhereverThePacketsCutTheStartCodes)
{
    const std::string dir = ScratchDir("ps-export-cuts");
    std::vector<uint8_t> es = {0, 0, 1, 0xB3, 0x2D, 0x01, 0xE0, 0x24, 0x12, 0x34, 0x20, 0,
                               0, 0, 1, 0xB8, 0, 8, 0, 0x40};
    std::vector<size_t> pictureAt;
    const int types[3] = {1, 3, 2}; // I, B, P
    for (int k = 0; es.size() < 400000; ++k) {
        pictureAt.push_back(es.size());
        const uint8_t start[6] = {0, 0, 1, 0, 0x12, uint8_t(types[k == 0 ? 0 : 1 + k % 2] << 3)};
        es.insert(es.end(), start, start + 6);
        es.resize(es.size() + size_t(3 + (37 * k) % 300), 0x55);
    }
    // The video payload sizes, in turn; the first packet holds the headers and carries the time stamp.
    struct Cuts {
        const char* what;
        std::vector<size_t> sizes; // empty: a packet a picture
    } cuts[] = {
        {"a picture a packet", {}},
        {"packets of 1 to 7 bytes between long ones", {1, 2, 3, 4, 5, 6, 7, 11, 64, 700, 2000}},
        {"start codes over up to six packets", {1, 1, 1, 1, 1, 1, 3, 2, 1, 1, 997}},
    };
    for (const Cuts& c : cuts) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> file;
        size_t at = 0, packs = 0;
        for (size_t k = 0; at < es.size(); ++k, ++packs) {
            size_t size = 0;
            if (c.sizes.empty()) {
                const auto next = std::upper_bound(pictureAt.begin(), pictureAt.end(), at);
                size = (next == pictureAt.end() ? es.size() : *next) - at;
            } else {
                size = k == 0 ? 26 : c.sizes[k % c.sizes.size()];
            }
            PackBuilder b;
            b.flags = k == 0 ? 2 : 0;
            b.payload.assign(es.begin() + long(at), es.begin() + long(std::min(es.size(), at + size)));
            at += b.payload.size();
            const auto pack = b.Build();
            file.insert(file.end(), pack.begin(), pack.end());
        }
        ASSERT_GT(packs, 1024u) << "the stream ends within two chunks";
        const std::string input = dir + "/cuts.MOD";
        ASSERT_TRUE(WriteAll(input, file));
        const ExportRun r = Export(input, dir + "/cuts.csv", [](CPSMetaExporter&) {});
        ASSERT_TRUE(r.opened);
        EXPECT_EQ(r.stage, kStageNone);
        EXPECT_EQ(Lines(r.text).size(), pictureAt.size());
    }
}

TEST(PSExport, FailuresLeaveNothingAndOutputCannotBeTheInput)
{
    const std::string dir = ScratchDir("ps-export-fail");
    const std::string pal = Variant("pal_ari.MOD");
    std::vector<uint8_t> noise(200000);
    uint32_t s = 7;
    for (auto& b : noise) b = uint8_t((s = s * 1664525u + 1013904223u) >> 24);
    ASSERT_TRUE(WriteAll(dir + "/noise.MOD", noise));
    struct Case {
        const char* what;
        std::string input;
        int32_t stage;
    } opens[] = {
        {"missing", dir + "/none.MOD", kStageOpen},
        {"folder", dir, kStageOpen},
        {"98,303 bytes", Variant("pal_98303.MOD"), kStageFormat},
        {"not a program stream", dir + "/noise.MOD", kStageFormat},
    };
    for (const Case& c : opens) {
        SCOPED_TRACE(c.what);
        const ExportRun r = Export(c.input, dir + "/x.csv", [](CPSMetaExporter&) {});
        EXPECT_FALSE(r.opened);
        EXPECT_EQ(r.stage, c.stage);
    }
    const QByteArray before = [&] {
        QFile f(QExport(pal));
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    }();
    // A full disk fails the run; the input stays as it was and may not be the output.
    for (int32_t kind : {kPSExportAllFrames, kPSExportGpx, kPSExportSubtitles}) {
        const ExportRun full = Export(pal, "/dev/full", [&](CPSMetaExporter& x) { x.exportKind = kind; });
        EXPECT_EQ(full.done, std::vector<WPARAM>{1}) << kind;
        EXPECT_EQ(full.stage, kStageWrite) << kind;
    }
    {
        CPSMetaExporter x;
        ASSERT_TRUE(x.Open(QExport(pal)));
        CNewOutputFile same;
        EXPECT_FALSE(same.Create(QExport(pal)));
    }
    QFile f(QExport(pal));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), before);
    EXPECT_EQ(QDir(QExport(dir)).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("noise.MOD")});
}

// Every other thread of the process held in a signal handler while it lives, so that the test thread
// sees a running export stand still.
class OtherThreadsHeld {
public:
    OtherThreadsHeld()
    {
        struct sigaction sa {};
        sa.sa_handler = [](int) {
            s_arrived.fetch_add(1);
            const timespec pause{0, 100000};
            while (s_hold.load()) ::nanosleep(&pause, nullptr);
            s_arrived.fetch_sub(1);
        };
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        ::sigaction(SIGUSR2, &sa, nullptr);
        s_hold = true;
        const pid_t self = pid_t(::syscall(SYS_gettid));
        std::vector<pid_t> others;
        for (const QString& task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
            if (task.toInt() != self) others.push_back(pid_t(task.toInt()));
        int sent = 0;
        for (const pid_t tid : others)
            if (::syscall(SYS_tgkill, ::getpid(), tid, SIGUSR2) == 0) ++sent;
        // (A thread that ended after the list never arrives: not waited for past a few seconds.)
        QElapsedTimer waited;
        waited.start();
        while (s_arrived.load() < sent && waited.elapsed() < 3000) ::sched_yield();
        m_others = std::move(others); // freed after they go on
    }
    ~OtherThreadsHeld()
    {
        s_hold = false;
        while (s_arrived.load() > 0) ::sched_yield();
    }

private:
    std::vector<pid_t> m_others;
    static inline std::atomic<bool> s_hold{false};
    static inline std::atomic<int> s_arrived{0};
};

TEST(PSExport, AFileCutShortWhileExportedFailsWithAReadError)
{
    // Another program cuts the file while it is exported, past what the export has read: the export ends
    // with a read error at the end of the file rather than an export of part of it, and leaves no output.
    const std::string dir = ScratchDir("ps-export-cut");
    const auto one = ReadAll(Variant("pal_ari.MOD"));
    std::vector<uint8_t> whole;
    for (int i = 0; i < 16; ++i) whole.insert(whole.end(), one.begin(), one.end());
    const std::string in = dir + "/cut.MOD";
    for (int32_t kind : {kPSExportAllFrames, kPSExportGpx}) {
        SCOPED_TRACE(kind);
        ASSERT_TRUE(WriteAll(in, whole));
        DoneWindowExport window;
        CPSMetaExporter x;
        x.exportKind = kind;
        ASSERT_TRUE(x.Open(QExport(in)));
        CNewOutputFile out;
        ASSERT_TRUE(out.Create(QExport(dir + "/out.txt")));
        x.SetOutput(std::move(out));
        ASSERT_TRUE(x.Start(&window, WM_APP + 11));
        // Once the export has taken its first chunk (the file is read ahead at most ten chunks of 2 MiB past
        // the chunk the run is at), it is cut twelve chunks further on, while the export stands still.
        bool cut = false;
        QElapsedTimer t;
        t.start();
        while (!cut && t.elapsed() < 60000) {
            int64_t at = -1;
            bool truncated = false;
            {
                OtherThreadsHeld held; // nothing allocates while they are held (one may hold the heap's lock)
                if (x.Progress() > 0) {
                    at = (x.Progress() * 2048 / (2 << 20) + 12) * (2 << 20);
                    truncated = at < int64_t(whole.size()) && ::truncate(in.c_str(), off_t(at)) == 0;
                }
            }
            if (at < 0) continue;
            ASSERT_LT(at, int64_t(whole.size()));
            ASSERT_TRUE(truncated);
            cut = true;
        }
        ASSERT_TRUE(cut);
        while (window.done.empty() && t.elapsed() < 60000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            QThread::msleep(1);
        }
        EXPECT_EQ(window.done, std::vector<WPARAM>{1});
        EXPECT_EQ(x.Stage(), kStageRead);
        EXPECT_EQ(x.LastError(), uint32_t(ERROR_HANDLE_EOF));
        EXPECT_EQ(QDir(QExport(dir)).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("cut.MOD")});
    }
}

TEST(PSExport, DeletingARunningExporterPostsNothingAndLeavesNoOutput)
{
    const std::string dir = ScratchDir("ps-export-cancel");
    // A long file: the export is still reading when it is deleted.
    auto one = ReadAll(Variant("pal_ari.MOD"));
    std::vector<uint8_t> big;
    for (int i = 0; i < 12; ++i) big.insert(big.end(), one.begin(), one.end());
    ASSERT_TRUE(WriteAll(dir + "/long.MOD", big));
    DoneWindowExport window;
    {
        auto x = std::make_unique<CPSMetaExporter>();
        ASSERT_TRUE(x->Open(QExport(dir + "/long.MOD")));
        CNewOutputFile out;
        ASSERT_TRUE(out.Create(QExport(dir + "/out.csv")));
        x->SetOutput(std::move(out));
        ASSERT_TRUE(x->Start(&window, WM_APP + 11));
        EXPECT_TRUE(x->IsRunning());
    }
    QCoreApplication::processEvents();
    EXPECT_TRUE(window.done.empty());
    EXPECT_EQ(QDir(QExport(dir)).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("long.MOD")});
}

} // namespace

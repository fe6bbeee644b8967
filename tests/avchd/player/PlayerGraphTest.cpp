// The AVCHD player graph: playing clips to the end with one video and one panel frame per picture,
// the panel against exiftool's reading of every picture, seeks and steps against FFmpeg's decode,
// bad input with its reason, the recording-date sources, renderer changes and the pictures of both
// windows.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>

#include <cmath>
#include <map>
#include <mutex>

#include "foundation/PinHelpers.h"
#include "tests/avchd/AvchdTestMedia.h"
#include "tests/avchd/player/AvchdPlayerSupport.h"
#include "tests/common/StillImage.h"
#include "tests/avchd/player/ExifOracle.h"
#include "tests/foundation/QStringPrinter.h"
#include "tests/common/Waiting.h"

using namespace avchdtest;
using vokt::test::Media;
using vokt::test::ScratchDir;

namespace {

using Texts = CAVCVideoMetaTrans::Texts;

// Every picture the panel drew, in order.
struct PanelLog {
    std::mutex lock;
    std::vector<CAVCVideoMetaTrans::DrawnPicture> pictures;
    void Attach(CAVCVideoMetaTrans* overlay)
    {
        overlay->SetPictureObserver([this](const CAVCVideoMetaTrans::DrawnPicture& p) {
            std::lock_guard lk(lock);
            pictures.push_back(p);
        });
    }
    std::vector<CAVCVideoMetaTrans::DrawnPicture> Take()
    {
        std::lock_guard lk(lock);
        return pictures;
    }
};

// Builds, pauses on the first picture and plays to the end; the pictures the panel drew.
std::vector<CAVCVideoMetaTrans::DrawnPicture> PlayWhole(AvchdPlayer& p, const std::string& path, int kind = 2)
{
    PanelLog log;
    EXPECT_EQ(p.Build(path, kind), S_OK) << p.graph.ErrorText().toStdString();
    if (!p.graph.Overlay()) return {};
    log.Attach(p.graph.Overlay());
    EXPECT_EQ(p.graph.Pause(), S_OK);
    EXPECT_EQ(p.graph.Run(), S_OK);
    EXPECT_EQ(p.WaitForCompletion(60000), 1);
    p.graph.Stop();
    // The paused first picture is drawn again when the pause re-seeks: one entry per picture.
    auto all = log.Take();
    std::vector<CAVCVideoMetaTrans::DrawnPicture> once;
    for (const auto& d : all) {
        if (!once.empty() && once.back().pts == d.pts) once.back() = d;
        else once.push_back(d);
    }
    return once;
}

QString DateOf(const QString& exif) // "2023:12:31 23:59:58+09:30" -> "31/12/2023"
{
    return exif.mid(8, 2) + "/" + exif.mid(5, 2) + "/" + exif.left(4);
}

// The 50 Hz list entry nearest an exposure time (the clips run at 25 frames a second).
QString ShutterOf(double seconds) { return QString::number(NearestShutterSpeed(seconds / 1000, 1000, 2)); }

// "51° 30' 12.3\" N" as signed degrees.
double DegreesOf(const QString& dms)
{
    int d = 0, m = 0;
    double s = 0;
    char letter = 0;
    std::sscanf(dms.toUtf8().constData(), "%d\xC2\xB0 %d' %lf\" %c", &d, &m, &s, &letter);
    const double v = d + m / 60.0 + s / 3600.0;
    return letter == 'S' || letter == 'W' ? -v : v;
}

// The panel's texts of one picture against exiftool's record of it.
void ExpectPanelMatches(const Texts& x, const ExifFrame& e, bool decimal, const std::string& what)
{
    EXPECT_EQ(x[CAVCVideoMetaTrans::CellDate], DateOf(e.dateTime)) << what;
    EXPECT_EQ(x[CAVCVideoMetaTrans::CellTime], e.dateTime.mid(11, 8)) << what;
    EXPECT_EQ(x[CAVCVideoMetaTrans::CellShutter], ShutterOf(e.exposureTime)) << what;
    QString aperture = e.aperture;
    if (aperture.toDouble() >= 10) aperture = QString::number(int(aperture.toDouble()));
    EXPECT_EQ(x[CAVCVideoMetaTrans::CellIris], "f" + aperture) << what;
    EXPECT_EQ(x[CAVCVideoMetaTrans::CellGain], QString(e.gain).remove(' ')) << what;
    const std::map<QString, QString> programs = {{"Program AE", "AUTO"}, {"Gain", "GAIN"},
                                                 {"Shutter speed priority AE", "SHUT"},
                                                 {"Aperture-priority AE", "IRIS"}, {"Manual", "MANL"}};
    if (!e.exposureProgram.isEmpty()) {
        EXPECT_EQ(x[CAVCVideoMetaTrans::CellExposure], programs.at(e.exposureProgram)) << what;
    }
    const std::map<QString, QString> balances = {{"Auto", "AWB"}, {"Hold", "HOLD"}, {"1-Push", "1-PUSH"},
                                                 {"Daylight", "SUNLGT"}};
    if (!e.whiteBalance.isEmpty()) {
        EXPECT_EQ(x[CAVCVideoMetaTrans::CellWhiteBalance], balances.at(e.whiteBalance)) << what;
    }
    if (!e.focus.isEmpty()) {
        // "Auto (2)", "Manual (0.2)"
        EXPECT_EQ(x[CAVCVideoMetaTrans::CellFocusMode], e.focus.startsWith("Auto") ? "AUTO" : "MANL") << what;
        const double metres = e.focus.mid(e.focus.indexOf('(') + 1).chopped(1).toDouble();
        EXPECT_DOUBLE_EQ(x[CAVCVideoMetaTrans::CellFocusDistance].toDouble(), metres) << what;
    }
    if (!e.gps) return;
    const double lat = e.latitudeRef == "S" ? -e.latitude : e.latitude;
    const double lon = e.longitudeRef == "W" ? -e.longitude : e.longitude;
    if (decimal) {
        // Decimal degrees are a 32-bit float before they are printed: the last digit may round either way.
        EXPECT_TRUE(x[CAVCVideoMetaTrans::CellLatitude].endsWith(u'\u00B0')) << what;
        EXPECT_NEAR(x[CAVCVideoMetaTrans::CellLatitude].chopped(1).toDouble(), lat, 1.01e-5) << what;
        EXPECT_NEAR(x[CAVCVideoMetaTrans::CellLongitude].chopped(1).toDouble(), lon, 1.01e-5) << what;
    } else {
        // Seconds are shown to a tenth.
        EXPECT_NEAR(DegreesOf(x[CAVCVideoMetaTrans::CellLatitude]), lat, 0.051 / 3600) << what;
        EXPECT_NEAR(DegreesOf(x[CAVCVideoMetaTrans::CellLongitude]), lon, 0.051 / 3600) << what;
    }
    EXPECT_EQ(x[CAVCVideoMetaTrans::CellAltitude],
              QString::asprintf("%.1f m", e.altitudeRef ? -e.altitude : e.altitude))
        << what;
    const std::map<QString, QString> units = {{"K", "km/h"}, {"M", "mi/h"}, {"N", "knots"}};
    EXPECT_EQ(x[CAVCVideoMetaTrans::CellSpeed], QString::asprintf("%.1f ", e.speed) + units.at(e.speedRef)) << what;
    EXPECT_EQ(x[CAVCVideoMetaTrans::CellDirection], QString::asprintf("%.1f\u00B0 ", e.track) + e.trackRef) << what;
}


} // namespace

TEST(AVCPlayerGraph, PlaysEveryPictureOnce)
{
    struct Case {
        const char* file;
        int kind;
    } cases[] = {{"avchd_mdpm.m2ts", 2}, {"avchd_mdpm.ts", 5}, {"avchd_mdpm_204.ts", 2}, {"avchd_joined.m2ts", 5},
                 {"avchd.m2ts", 2}, {"avchd_nomdpm.m2ts", 1}, {"avchd_mdpm_lpcm.m2ts", 2}, {"avchd_lpcm2.m2ts", 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = Media(c.file);
        AvchdPlayer p;
        ASSERT_EQ(p.Build(path, c.kind), S_OK) << p.graph.ErrorText().toStdString();
        ASSERT_EQ(p.graph.Pause(), S_OK) << p.graph.ErrorText().toStdString();
        ASSERT_TRUE(p.WaitForVideoFrames(1, 10000));
        Pump(200);
        // The paused picture is the first one; playing shows each of the others once.
        const int64_t videoBefore = p.VideoRenderer()->FramesPresented();
        const int64_t metaBefore = p.MetaRenderer()->FramesPresented();
        const int64_t drawnBefore = p.graph.Overlay()->PicturesDrawn();
        ASSERT_EQ(p.graph.Run(), S_OK) << p.graph.ErrorText().toStdString();
        int aborts = 0;
        EXPECT_EQ(p.WaitForCompletion(60000, 500, &aborts), 1);
        EXPECT_EQ(aborts, 0);
        const int frames = ProbeFrameCount(path);
        EXPECT_EQ(p.VideoRenderer()->FramesPresented() - videoBefore, frames - 1);
        EXPECT_EQ(p.MetaRenderer()->FramesPresented() - metaBefore, frames - 1);
        EXPECT_EQ(p.graph.Overlay()->PicturesDrawn() - drawnBefore, frames - 1);
        // The sound: FFmpeg's decode of the audio that starts from the first picture on (stereo frames
        // at 48 kHz; audio before the first picture is not played). A join adds the silence of its gap.
        const auto pk = ProbeVideoPackets(path);
        int64_t firstPts = INT64_MAX;
        for (const auto& k : pk) firstPts = std::min(firstPts, k.pts);
        const int channels = std::atoi(vokt::test::RunCommand("ffprobe -v error -select_streams a -show_entries "
                                                              "stream=channels -of csv=p=0 '" + path + "'").c_str());
        const double decoded = std::atof(vokt::test::RunCommand("ffmpeg -v error -i '" + path +
                                                                "' -map 0:a -f s16le - | wc -c").c_str()) / (2.0 * channels);
        const double before = std::atof(vokt::test::RunCommand(
            "ffprobe -v error -select_streams a -show_entries packet=pts,duration -of csv=p=0 '" + path +
            "' | awk -F, '$1 < " + std::to_string(firstPts) + " { d += $2 } END { print d * 48000 / 90000 }'").c_str());
        ASSERT_NE(p.AudioRenderer(), nullptr);
        const double played = double(p.AudioRenderer()->FramesPlayed());
        const double join = std::string(c.file) == "avchd_joined.m2ts" ? 0.12 * 48000 : 0;
        // On a stalled machine sound that comes too late to play at its time is left out, and counted.
        const double leftOut = double(p.AudioRenderer()->FramesLeftOut());
        EXPECT_GE(played + leftOut, decoded - before - 1536) << decoded << " " << before << " " << leftOut;
        EXPECT_LE(played, decoded - before + 1536 + join) << decoded << " " << before;
        p.graph.Stop();
    }
}

// With the sound off the panel is still fed from the Meta pin (not from the Audio pin, which stays
// unconnected) and the clip plays to its end on the system clock.
TEST(AVCPlayerGraph, SoundOffStillShowsThePanelOfEveryPicture)
{
    const std::string path = Media("avchd_mdpm.m2ts");
    AvchdPlayer p;
    p.graph.m_audioOn = false;
    ASSERT_EQ(p.Build(path), S_OK) << p.graph.ErrorText().toStdString();
    EXPECT_EQ(p.AudioRenderer(), nullptr);
    ASSERT_NE(p.graph.Overlay(), nullptr);
    ASSERT_EQ(p.graph.Pause(), S_OK);
    ASSERT_TRUE(p.WaitForVideoFrames(1, 10000));
    Pump(200);
    const int64_t drawnBefore = p.graph.Overlay()->PicturesDrawn();
    ASSERT_EQ(p.graph.Run(), S_OK);
    EXPECT_EQ(p.WaitForCompletion(60000), 1);
    EXPECT_EQ(p.graph.Overlay()->PicturesDrawn() - drawnBefore, ProbeFrameCount(path) - 1);
    p.graph.Stop();
}

TEST(AVCPlayerGraph, PanelShowsWhatExiftoolReadsOfEveryPicture)
{
    struct Case {
        const char* file;
        bool gpsLayout;
    } cases[] = {{"avchd_mdpm.m2ts", false}, {"avchd_joined.m2ts", true}, {"avchd_mdpm_lpcm.m2ts", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = Media(c.file);
        const auto exif = ExifFrames(path);
        ASSERT_EQ(int(exif.size()), ProbeFrameCount(path));
        std::map<QString, const ExifFrame*> byTimecode;
        for (const auto& e : exif) byTimecode[e.timecode] = &e;
        AvchdPlayer p;
        p.graph.m_panelLayout = c.gpsLayout;
        p.graph.m_gpsDecimal = c.gpsLayout;
        const auto drawn = PlayWhole(p, path);
        ASSERT_EQ(drawn.size(), exif.size());
        for (const auto& d : drawn) {
            const QString tc = d.texts[CAVCVideoMetaTrans::CellTimecode];
            ASSERT_TRUE(byTimecode.count(tc)) << tc.toStdString();
            ExpectPanelMatches(d.texts, *byTimecode[tc], c.gpsLayout, tc.toStdString());
            EXPECT_EQ(d.texts[CAVCVideoMetaTrans::CellLabel], "EMB");
        }
    }
}

TEST(AVCPlayerGraph, FixtureRecordsShowTheCameraValues)
{
    struct Case {
        const char* fixture;
        const char* clip;
        QString date, time, timecode, zone, iris, gain, shutter;
    } cases[] = {
        {"avchd/canon_fxp_7packets.mts", "avchd_fixture_canon.m2ts", "31/12/2008", "23:16:24", "--:--:--:--",
         "+01:00", "f2.4", "9dB", "25"},
        {"avchd/panasonic_hmc151_42packets.MTS", "avchd_fixture_panasonic.m2ts", "09/07/2009", "14:33:35",
         "23:55:16:00", "+00:00", "f---", "--dB", "----"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clip);
        VOKT_REQUIRE_FIXTURE(fixture, c.fixture);
        const std::string path = vokt::test::MediaDir() + "/" + c.clip;
        ASSERT_TRUE(QFile::exists(QString::fromStdString(path))) << "the media maker makes it when the fixtures are here";
        // The expected reading of the Canon fixture agrees with exiftool's reading of the clip.
        const auto exif = ExifFrames(path);
        ASSERT_FALSE(exif.empty());
        EXPECT_EQ(exif[0].dateTime, QString(c.date.mid(6) + ":" + c.date.mid(3, 2) + ":" + c.date.left(2) + " " +
                                            c.time + c.zone));
        AvchdPlayer p;
        const auto drawn = PlayWhole(p, path);
        ASSERT_EQ(int(drawn.size()), ProbeFrameCount(path));
        for (const auto& d : drawn) {
            EXPECT_EQ(d.texts[CAVCVideoMetaTrans::CellDate], c.date);
            EXPECT_EQ(d.texts[CAVCVideoMetaTrans::CellTime], c.time);
            EXPECT_EQ(d.texts[CAVCVideoMetaTrans::CellTimecode], c.timecode);
            EXPECT_EQ(d.texts[CAVCVideoMetaTrans::CellIris], c.iris);
            EXPECT_EQ(d.texts[CAVCVideoMetaTrans::CellGain], c.gain);
            EXPECT_EQ(d.texts[CAVCVideoMetaTrans::CellShutter], c.shutter);
        }
        MdpmTagTable table;
        ASSERT_TRUE(p.graph.CopyCurrentMeta(nullptr, nullptr, &table, nullptr));
        const auto zone = AVCCameraTimeZone(table);
        ASSERT_TRUE(zone.has_value());
        EXPECT_EQ(QString::asprintf("%c%02d:%02d", *zone < 0 ? '-' : '+', std::abs(*zone) / 60, std::abs(*zone) % 60),
                  c.zone);
    }
}

namespace {

struct ShownPlayerGraph {
    int index = -1;
    QString timecode, altitude;
    QImage image;
};

// Display order of a clip's pictures by PTS, as ffprobe lists them.
std::map<int64_t, int> DisplayIndex(const std::vector<ProbePacket>& packets)
{
    std::map<int64_t, int> index;
    for (const auto& k : packets) index[k.pts] = 0;
    int n = 0;
    for (auto& [pts, i] : index) i = n++;
    return index;
}

// Runs a positioning step on the paused graph and waits for the picture it brings; the display index
// of the panel's first picture after the step, its texts and the video picture.
template <class Op> ShownPlayerGraph AfterStep(AvchdPlayer& p, const std::map<int64_t, int>& display, Op op)
{
    const int64_t before = p.VideoRenderer()->FramesPresented();
    const int64_t drawn = p.graph.Overlay()->PicturesDrawn();
    EXPECT_TRUE(SUCCEEDED(op()));
    for (int i = 0; i < 500; ++i) {
        Pump(10);
        if (p.VideoRenderer()->FramesPresented() > before && p.graph.Overlay()->PicturesDrawn() > drawn) break;
    }
    Pump(100);
    ShownPlayerGraph s;
    uint64_t pts = 0;
    p.graph.CopyCurrentMeta(&pts, nullptr, nullptr, nullptr);
    const auto it = display.find(int64_t(pts));
    s.index = it == display.end() ? -1 : it->second;
    const auto texts = p.graph.Overlay()->LastTexts();
    s.timecode = texts[CAVCVideoMetaTrans::CellTimecode];
    s.altitude = texts[CAVCVideoMetaTrans::CellAltitude];
    s.image = p.VideoRenderer()->CurrentImage();
    return s;
}

// Every seek and step shows the frame it targets, whichever decoder decodes: one that is told which
// samples lead up to the target (the program's own) and one that only sees their times (FFmpeg's), for
// which the frame before the target must end where the target begins. At 59.94 and 23.976 frames a
// second the time stamps step by a tick more or less than the exact frame.
void CheckSeeksAndSteps(const std::string& path)
{
    const auto packets = ProbeVideoPackets(path);
    const auto display = DisplayIndex(packets);
    // exiftool reads the pictures in file order, as ffprobe lists their packets: each display index's
    // timecode and altitude (which grows by a tenth of a metre a picture).
    const auto exif = ExifFrames(path);
    ASSERT_EQ(exif.size(), packets.size());
    std::vector<const ExifFrame*> exifOf(packets.size());
    for (size_t i = 0; i < packets.size(); ++i) exifOf[size_t(display.at(packets[i].pts))] = &exif[i];
    struct Decoder {
        CLSID clsid;
        const char* name;
    };
    const Decoder decoders[] = {{CLSID_OwnAvcDecoder, "Intel QuickSync AVC/H.264 Video Decoder"},
                                {CLSID_FfmpegH264Decoder, "FFmpeg H.264"}};
    // Expected display index: a frame number, or the frame the demultiplexer aims at after a seek, or
    // the frame after the last one shown, or the last one again.
    constexpr int kTarget = -1, kNext = -2, kSame = -3;
    // FFmpeg's frames, each decoded once for both decoders' rounds; those the steps name are decoded together.
    std::map<int, std::vector<uint8_t>> decoded = FfmpegFrames(path, {0, 1, 2, 11, 12, 13, 23, 24});
    auto reference = [&](int n) -> const std::vector<uint8_t>& {
        auto it = decoded.find(n);
        if (it == decoded.end()) it = decoded.emplace(n, FfmpegFrame(path, n)).first;
        return it->second;
    };
    struct Step {
        const char* what;
        int op; // 0 seek (bar), 1 frame step, 2 group step
        int value;
        int expect;
    } steps[] = {
        {"pause", 0, 0, 0},           {"back at the first frame", 1, -1, 0}, {"group back at the start", 2, -1, 0},
        {"forward", 1, 1, 1},         {"forward", 1, 1, 2},                  {"back", 1, -1, 1},
        {"next group", 2, 1, 12},     {"forward from a group's start", 1, 1, 13},
        {"back to the group's start", 1, -1, 12}, {"back over the group", 1, -1, 11},
        {"forward over the group", 1, 1, 12},     {"next group", 2, 1, 24},
        {"back over the group", 1, -1, 23},       {"group start", 2, -1, 12},
        {"previous group", 2, -1, 0},             {"into a group", 0, 700, kTarget},
        {"forward after the seek", 1, 1, kNext},  {"to the middle", 0, 1000, kTarget},
        {"forward after the seek", 1, 1, kNext},  {"to the end", 0, 2000, kTarget},
        {"forward at the end", 1, 1, kSame},
    };
    for (const Decoder& d : decoders) {
        SCOPED_TRACE(d.name);
        AvchdPlayer p;
        p.videoDecoder = d.clsid;
        p.videoDecoderName = QString::fromLatin1(d.name);
        ASSERT_EQ(p.Build(path), S_OK) << p.graph.ErrorText().toStdString();
        p.graph.m_barRange = 2000;
        ASSERT_EQ(p.graph.Pause(), S_OK);
        ASSERT_TRUE(p.WaitForVideoFrames(1, 10000));
        int last = -1;
        bool inside = false;
        for (const Step& s : steps) {
            SCOPED_TRACE(s.what);
            const ShownPlayerGraph shown = AfterStep(p, display, [&] {
                if (s.op == 0) return p.graph.SeekToFrame(s.value);
                if (s.op == 1) return p.graph.StepFrame(s.value > 0);
                return p.graph.StepGop(s.value > 0);
            });
            int expect = s.expect;
            if (expect == kNext) expect = last + 1;
            if (expect == kSame) expect = last;
            if (expect == kTarget) {
                // The group the demultiplexer starts from, as ffprobe places its key picture, and the
                // frame of it that the seek's position falls on.
                expect = -1;
                for (const auto& k : packets)
                    if (k.key && k.pos == p.graph.Demux()->GopPosition())
                        expect = display.at(k.pts) + p.graph.Demux()->FrameIndex();
                ASSERT_GE(expect, 0) << "no key picture at " << p.graph.Demux()->GopPosition();
                inside = inside || p.graph.Demux()->FrameIndex() > 0;
            }
            ASSERT_EQ(shown.index, expect);
            // The panel names the frame on screen: exiftool's timecode and altitude of that frame.
            const ExifFrame& e = *exifOf[size_t(shown.index)];
            // (At 59.94 and 29.97 frames a second the panel marks the frames with the drop-frame ';'.)
            EXPECT_EQ(QString(shown.timecode).replace(';', ':'), e.timecode);
            EXPECT_EQ(shown.altitude, QString::asprintf("%.1f m", e.altitudeRef ? -e.altitude : e.altitude));
            EXPECT_GE(Psnr(shown.image, reference(shown.index)), 45.0) << "frame " << shown.index;
            last = shown.index;
            // Pausing re-seeks to the picture on screen, which stays.
            if (d.clsid == CLSID_FfmpegH264Decoder) {
                const ShownPlayerGraph again = AfterStep(p, display, [&] { return p.graph.Pause(); });
                EXPECT_EQ(again.index, last) << "pausing moved the picture";
                EXPECT_GE(Psnr(again.image, reference(last)), 45.0) << "frame " << last;
            }
        }
        EXPECT_TRUE(inside) << "no seek fell inside a group";
        // The zone of the frame on screen, as exiftool reads it.
        MdpmTagTable table;
        ASSERT_TRUE(p.graph.CopyCurrentMeta(nullptr, nullptr, &table, nullptr));
        EXPECT_EQ(AVCCameraTimeZone(table), 9 * 60 + 30);
        EXPECT_TRUE(exif[0].dateTime.endsWith("+09:30"));
        p.graph.Stop();
    }
}

} // namespace

TEST(AVCPlayerGraph, SeeksAndStepsShowTheFrameFfmpegDecodes) { CheckSeeksAndSteps(Media("avchd_mdpm.m2ts")); }

// Where a frame is no whole number of 90 kHz ticks.
TEST(AVCPlayerGraph, SeeksAndStepsShowTheFrameFfmpegDecodesAt5994)
{
    CheckSeeksAndSteps(Media("avchdseek_5994.m2ts"));
}

TEST(AVCPlayerGraph, SeeksAndStepsShowTheFrameFfmpegDecodesAt23976)
{
    CheckSeeksAndSteps(Media("avchdseek_23976.m2ts"));
}

TEST(AVCPlayerGraph, BadInputGetsItsReason)
{
    const std::string clip = Media("avchd_mdpm.m2ts");
    struct Case {
        const char* what;
        std::string path;
        QString text;
    } cases[] = {
        {"a clip cut below the smallest size", CutCopy(clip, 49151, "short.m2ts"), "Could not load AVC file (reason 2)"},
        // A refusal names what is missing.
        {"an HDV stream", Media("hdv.m2t"), "Could not load AVC file (reason 8): no H.264 I-picture on PID 0x1011"},
        // Six-channel LPCM: its payloads are not the 960 bytes of the stereo layout the cameras write.
        {"six-channel LPCM", Media("avchd_lpcm6.m2ts"),
         "Could not load AVC file (reason 8): no AC-3 or LPCM sound on PID 0x1100"},
        {"a missing file", ScratchDir("avc_missing") + "/none.MTS", "Could not load AVC file (reason 1)"},
    };
    for (const Case& c : cases) {
        AvchdPlayer p;
        EXPECT_EQ(p.Build(c.path), E_FAIL) << c.what;
        EXPECT_EQ(p.graph.ErrorText(), c.text) << c.what;
    }
    for (const char* f : {"avchd/canon_fxp_7packets.mts", "avchd/panasonic_hmc151_42packets.MTS"}) {
        VOKT_REQUIRE_FIXTURE(path, f);
        AvchdPlayer p;
        EXPECT_EQ(p.Build(path), E_FAIL) << f;
        EXPECT_EQ(p.graph.ErrorText(), "Could not load AVC file (reason 2)") << f;
    }
    // A clip cut in the middle of a packet plays to one end without the partial packet.
    const auto bytes = ReadAll(clip);
    const std::string half = CutCopy(clip, bytes.size() / 2 + 77, "half.m2ts");
    AvchdPlayer p;
    ASSERT_EQ(p.Build(half), S_OK) << p.graph.ErrorText().toStdString();
    ASSERT_EQ(p.graph.Pause(), S_OK);
    ASSERT_EQ(p.graph.Run(), S_OK);
    int aborts = 0;
    EXPECT_EQ(p.WaitForCompletion(60000, 500, &aborts), 1);
    EXPECT_EQ(aborts, 0);
    p.graph.Stop();
}

namespace {

void Put16(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    b[at] = uint8_t(v >> 8);
    b[at + 1] = uint8_t(v);
}

// A playlist that lists one clip of one recording, with its date in the maker extension.
std::vector<uint8_t> Playlist(const char* clip, int year, int month, int day, int hour, int minute, int second)
{
    const size_t ext = 68 + 82 + 10;
    std::vector<uint8_t> b(ext + 354 + 66, 0);
    std::memcpy(b.data(), "MPLS0200", 8);
    Put16(b, 16, 0);
    Put16(b, 18, uint32_t(ext));
    Put16(b, 64, 1);
    Put16(b, 68, 80);
    std::memcpy(b.data() + 70, clip, 5);
    std::memcpy(b.data() + 75, "M2TS", 4);
    std::memcpy(b.data() + ext + 24, "PLEX", 4);
    Put16(b, ext + 352, 1);
    const size_t e = ext + 354;
    Put16(b, e + 8, uint32_t(std::atoi(clip)));
    const int fields[] = {year / 100, year % 100, month, day, hour, minute, second};
    for (int i = 0; i < 7; ++i) b[e + 11 + size_t(i)] = uint8_t(((fields[i] / 10) << 4) | (fields[i] % 10));
    return b;
}

} // namespace

TEST(AVCPlayerGraph, RecordingDateSources)
{
    // An AVCHD card layout: the clip in STREAM, its playlist in the PLAYLIST folder beside it.
    const std::string root = ScratchDir("avc_card");
    QDir().mkpath(QString::fromStdString(root + "/STREAM"));
    QDir().mkpath(QString::fromStdString(root + "/PLAYLIST"));
    const std::string bare = root + "/STREAM/00001.MTS";
    const std::string withMdpm = root + "/STREAM/00002.MTS";
    QFile::copy(QString::fromStdString(Media("avchd_nomdpm.m2ts")), QString::fromStdString(bare));
    QFile::copy(QString::fromStdString(Media("avchd_mdpm.m2ts")), QString::fromStdString(withMdpm));
    WriteAll(root + "/PLAYLIST/00000.mpl", Playlist("00001", 2022, 5, 6, 7, 8, 9));
    QDir().mkpath(QString::fromStdString(root + "/PLAYLIST/FOLDER.MPL")); // a folder is no playlist

    struct Case {
        const char* what;
        std::string path;
        int32_t kind;
        int32_t resolved;
        bool found;
        QString label, date, time, iris;
    } cases[] = {
        {"automatic with MDPM", withMdpm, 9, 2, true, "EMB", "31/12/2023", "23:59:58", "f2.4"},
        {"automatic without MDPM: the playlist", bare, 9, 5, true, "MPL", "06/05/2022", "07:08:09", "f---"},
        {"embedded without MDPM", bare, 2, 2, false, "EMB", "--/--/----", "--:--:--", "f---"},
        {"playlist not listing the clip", withMdpm, 5, 5, false, "MPL", "--/--/----", "--:--:--", "f---"},
        {"file modified", bare, 8, 8, true, "DTM", "", "", "f---"},
        {"file created", bare, 7, 7, QFileInfo(QString::fromStdString(bare)).birthTime().isValid(), "DTC", "", "", "f---"},
        {"a kind AVCHD does not have", bare, 4, 4, false, "EMB", "--/--/----", "--:--:--", "f---"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AvchdPlayer p;
        ASSERT_EQ(p.Build(c.path, 2, c.kind), S_OK) << p.graph.ErrorText().toStdString();
        EXPECT_EQ(p.graph.MetaSourceKind(), c.resolved);
        EXPECT_EQ(p.graph.DateFound(), c.found);
        ASSERT_EQ(p.graph.Pause(), S_OK);
        ASSERT_TRUE(p.WaitForVideoFrames(1, 10000));
        vokt::test::ProcessEventsUntil([&] { return p.graph.Overlay()->LastTexts()[CAVCVideoMetaTrans::CellLabel] == c.label; }, 10000);
        const auto x = p.graph.Overlay()->LastTexts();
        EXPECT_EQ(x[CAVCVideoMetaTrans::CellLabel], c.label);
        EXPECT_EQ(x[CAVCVideoMetaTrans::CellIris], c.iris);
        if (!c.date.isEmpty()) {
            EXPECT_EQ(x[CAVCVideoMetaTrans::CellDate], c.date);
            EXPECT_EQ(x[CAVCVideoMetaTrans::CellTime], c.time);
        } else if (c.found) {
            // File dates in local time: the first picture shows the file's own time.
            const QFileInfo info(QString::fromStdString(c.path));
            const QDateTime t = (c.kind == 7 ? info.birthTime() : info.lastModified()).toLocalTime();
            EXPECT_EQ(x[CAVCVideoMetaTrans::CellTime], t.toString("hh:mm:ss"));
            EXPECT_EQ(x[CAVCVideoMetaTrans::CellDate], t.toString("dd/MM/yyyy"));
        }
        p.graph.Stop();
    }

    // A source changed while the clip is open: from the camera's date to the file's modification time.
    AvchdPlayer p;
    ASSERT_EQ(p.Build(withMdpm, 2, 2), S_OK);
    p.graph.SetTimeShift(true, 0, 0, 1, 0, 0, 0);
    p.graph.SetMetaSource(8);
    EXPECT_EQ(p.graph.MetaSourceKind(), 8);
    ASSERT_EQ(p.graph.Pause(), S_OK);
    ASSERT_TRUE(p.WaitForVideoFrames(1, 10000));
    vokt::test::ProcessEventsUntil(
        [&] { return p.graph.Overlay()->LastTexts()[CAVCVideoMetaTrans::CellLabel] == QString::fromUtf8("DTM\u00B1"); },
        10000);
    const QDateTime modified = QFileInfo(QString::fromStdString(withMdpm)).lastModified().toLocalTime().addDays(1);
    const auto x = p.graph.Overlay()->LastTexts();
    EXPECT_EQ(x[CAVCVideoMetaTrans::CellDate], modified.toString("dd/MM/yyyy"));
    EXPECT_EQ(x[CAVCVideoMetaTrans::CellLabel], QString::fromUtf8("DTM\u00B1"));
    p.graph.Stop();
}

TEST(AVCPlayerGraph, RendererChangesAndPictures)
{
    AvchdPlayer p;
    ASSERT_EQ(p.Build(Media("avchd_mdpm.m2ts"), 5), S_OK) << p.graph.ErrorText().toStdString();
    ASSERT_EQ(p.graph.Pause(), S_OK);
    ASSERT_TRUE(p.WaitForVideoFrames(1, 10000));
    EXPECT_EQ(p.graph.ReconnectRenderer(), S_OK) << "nothing to do with the enhanced renderer";
    LONG w = 0, h = 0;
    ASSERT_EQ(p.graph.GetVideoSize(&w, &h), S_OK);
    EXPECT_EQ(h, 1080) << "the coded picture's 1088 lines less the SPS cropping";
    EXPECT_EQ(w, 1920);
    for (int kind : {2, 4, 1, 3, 5}) {
        SCOPED_TRACE(kind);
        ASSERT_EQ(p.graph.ChangeRenderer(kind), S_OK) << p.graph.ErrorText().toStdString();
        EXPECT_EQ(p.graph.RendererKind(), kind);
        ASSERT_EQ(p.graph.Pause(), S_OK) << p.graph.ErrorText().toStdString();
        ASSERT_EQ(p.graph.SeekToFrame(0), S_OK);
        ASSERT_TRUE(p.WaitForVideoFrames(1, 10000));
        vokt::test::ProcessEventsUntil([&] { return p.MetaRenderer() && p.MetaRenderer()->FramesPresented() > 0; }, 10000);
        EXPECT_GT(p.MetaRenderer() ? p.MetaRenderer()->FramesPresented() : 0, 0);
    }
    EXPECT_EQ(p.graph.ChangeRenderer(6), E_FAIL);

    // Force 16:9 on a 1,440 x 1,088 source in a 1,600 x 900 area: the 1,080 lines keep 16:9.
    p.graph.m_forceAspect = true;
    p.graph.m_forcedAspect = 2;
    RECT dst{0, 0, 1600, 900};
    p.graph.SetVideoPosition(&dst, RECT{0, 0, 1440, 1088});
    EXPECT_EQ(dst.left, 6);
    EXPECT_EQ(dst.right, 1594);
    EXPECT_EQ(dst.top, 0);
    EXPECT_EQ(dst.bottom, 900);
    p.graph.m_forceAspect = false;
    RECT whole{0, 0, 1920, 1080};
    p.graph.SetVideoPosition(&whole, RECT{0, 0, 1920, 1080});

    // Both windows' pictures, kept for a look.
    ASSERT_EQ(p.graph.Pause(), S_OK);
    ASSERT_EQ(p.graph.SeekToFrame(1000), S_OK);
    Pump(500);
    BITMAPINFOHEADER header;
    BYTE* image = nullptr;
    ASSERT_EQ(p.graph.GetCurrentImage(&header, &image), S_OK);
    EXPECT_EQ(header.biWidth, 1920);
    EXPECT_EQ(header.biHeight, 1080);
    CoTaskMemFree(image);
    const std::string dir = ScratchDir("avc_pictures");
    EXPECT_TRUE(p.VideoRenderer()->CurrentImage().save(QString::fromStdString(dir + "/video.png")));
    const QImage panel = p.MetaRenderer()->CurrentImage();
    EXPECT_EQ(panel.width(), 800);
    EXPECT_EQ(panel.height(), 100);
    EXPECT_TRUE(panel.save(QString::fromStdString(dir + "/panel.png")));
    // The panel has red text on black.
    int red = 0;
    for (int y = 0; y < panel.height(); ++y)
        for (int x = 0; x < panel.width(); ++x) red += qRed(panel.pixel(x, y)) > 200 && qGreen(panel.pixel(x, y)) < 80;
    EXPECT_GT(red, 500);
    p.graph.Stop();
}

namespace {

QImage Still(CAVCPlayerGraph& graph)
{
    BITMAPINFOHEADER header;
    BYTE* image = nullptr;
    if (graph.GetCurrentImage(&header, &image) != S_OK) return {};
    return vokt::test::StillImage(header, image);
}

} // namespace

// A still of 1080-line H.264 is the 1920 x 1080 picture FFmpeg decodes, with every renderer that gives
// one, not the 1088 coded lines.
TEST(AVCPlayerGraph, StillIsThePictureShown)
{
    const std::string path = Media("avchd_mdpm.m2ts");
    for (int kind : {2, 1, 5}) {
        SCOPED_TRACE(kind);
        AvchdPlayer p;
        ASSERT_EQ(p.Build(path, kind), S_OK) << p.graph.ErrorText().toStdString();
        const auto display = DisplayIndex(ProbeVideoPackets(path));
        p.graph.m_barRange = 2000;
        LONG w = 0, h = 0;
        ASSERT_EQ(p.graph.GetVideoSize(&w, &h), S_OK);
        EXPECT_EQ(w, 1920);
        EXPECT_EQ(h, 1080);
        RECT dst{0, 0, w, h};
        p.graph.SetVideoPosition(&dst, RECT{0, 0, w, h});
        ASSERT_EQ(p.graph.Pause(), S_OK);
        ASSERT_TRUE(p.WaitForVideoFrames(1, 10000));
        const ShownPlayerGraph shown = AfterStep(p, display, [&] { return p.graph.SeekToFrame(1000); });
        ASSERT_GT(shown.index, 0);
        const QImage still = Still(p.graph);
        ASSERT_EQ(still.size(), QSize(1920, 1080));
        EXPECT_GE(Psnr(still, FfmpegFrame(path, shown.index)), 45.0) << "frame " << shown.index;
        p.graph.Stop();
    }
}

TEST(AVCPlayerGraph, EventsOfTheGraph)
{
    AvchdPlayer p;
    ASSERT_EQ(p.Build(Media("avchd_mdpm.m2ts")), S_OK);
    ComPtr<IMediaEventSink> sink = ComPtr<IGraphBuilder>(p.graph.Graph()).As<IMediaEventSink>();
    ASSERT_TRUE(sink);
    long code = 0;
    LONG_PTR param = 0;
    EXPECT_FALSE(p.graph.GetGraphEvent(&code, &param));
    // An error abort followed by an end in the same drain still reports the error; a removed device is 31.
    sink->Notify(EC_ERRORABORT, LONG_PTR(E_FAIL), 0);
    sink->Notify(EC_COMPLETE, 0, 0);
    Pump(50);
    ASSERT_TRUE(p.graph.GetGraphEvent(&code, &param));
    EXPECT_EQ(code, EC_ERRORABORT);
    EXPECT_EQ(HRESULT(param), E_FAIL);
    sink->Notify(EC_ERRORABORT, LONG_PTR(HRESULT(0x80070651)), 0);
    Pump(50);
    ASSERT_TRUE(p.graph.GetGraphEvent(&code, &param));
    EXPECT_EQ(code, 31);
    EXPECT_EQ(param, 0);
}

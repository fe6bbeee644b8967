// The HDV player graph on the test media: both variants play to one completion with every picture
// decoded and a panel for each, the panel texts equal the camera values the media maker put in, seeks
// land on the frame the GOP interpolation gives (checked by PSNR against ffmpeg's decode of it), steps
// both ways, joined recordings, 192-byte slots, damaged files, and renderer changes.
#include <gtest/gtest.h>

#include <QFile>
#include <QImage>
#include <QRegularExpression>
#include <cmath>
#include <set>

#include "foundation/PinHelpers.h"
#include "hdv/HdvCameraValues.h"
#include "hdv/M2TDemultiplexor720.h"
#include "platform/graph/FilterCatalogue.h"
#include "platform/graph/FilterGraph.h"
#include "platform/graph/RecordingSink.h"
#include "tests/common/Waiting.h"
#include "tests/common/StillImage.h"
#include "tests/foundation/QStringPrinter.h"
#include "tests/hdv/FussyDecoder.h"
#include "tests/hdv/HdvTestPackets.h"
#include "tests/hdv/player/PlayerTestSupport.h"

using namespace hdvtest;
using vokt::test::Media;
using vokt::test::ScratchDir;

namespace {

using Overlay = CM2TVideoMetaTrans;

// The overlay, recording the texts of every panel it draws by sample time.
template <typename Base>
class RecordingOverlay : public Base {
public:
    HRESULT Transform(IMediaSample* in, IMediaSample* out) override
    {
        const HRESULT hr = Base::Transform(in, out);
        if (hr == S_OK) {
            std::lock_guard lk(m_lock);
            m_panels.emplace(Base::LastSampleStart(), Base::LastTexts());
        }
        return hr;
    }
    std::multimap<REFERENCE_TIME, Overlay::Texts> Panels()
    {
        std::lock_guard lk(m_lock);
        return m_panels;
    }

private:
    std::mutex m_lock;
    std::multimap<REFERENCE_TIME, Overlay::Texts> m_panels;
};

struct Recorded {
    std::vector<REFERENCE_TIME> video; // decoded pictures' start times, in order
    std::multimap<REFERENCE_TIME, Overlay::Texts> panels;
};

// Plays the file without a clock: reader, the MPEG-2 decoder into a recording sink, the recording
// overlay into another.
Recorded PlayRecorded(const std::string& path, bool is720, const int32_t* shift = nullptr)
{
    Recorded r;
    ComPtr<IGraphBuilder> graph;
    EXPECT_EQ(CreateFilterGraph(&graph), S_OK);
    graph.As<IMediaFilter>()->SetSyncSource(nullptr);
    ComPtr<M2TDemultiplexor> demux(is720 ? new M2TDemultiplexor720 : new M2TDemultiplexor);
    int32_t reason = -1;
    demux->Load(QString::fromStdString(path), &reason);
    EXPECT_EQ(reason, 0);
    graph->AddFilter(demux.Get(), "M2T Reader");
    ComPtr<IBaseFilter> decoder;
    EXPECT_EQ(CoCreateInstance(CLSID_CMPEG2VidDecoderDS, decoder), S_OK);
    graph->AddFilter(decoder.Get(), "MPEG Decoder");
    EXPECT_EQ(ConnectFiltersDirect(graph.Get(), demux.Get(), decoder.Get()), S_OK);
    HRESULT hr = S_OK;
    ComPtr<CRecordingSink> videoSink(new CRecordingSink(&hr));
    videoSink->SetCaptureBytes(0);
    graph->AddFilter(videoSink.Get(), "video");
    EXPECT_EQ(ConnectFilters(graph.Get(), decoder.Get(), videoSink.Get()), S_OK);
    ComPtr<IPin> audio;
    FindUnconnectedPin(demux.Get(), PINDIR_OUTPUT, &audio); // the audio pin stays unconnected
    Overlay* overlay = is720 ? static_cast<Overlay*>(new RecordingOverlay<CM2TVideoMetaTrans720>)
                             : new RecordingOverlay<CM2TVideoMetaTrans>;
    ComPtr<IBaseFilter> overlayFilter(overlay);
    overlay->m_panelWidth = 700;
    overlay->m_panelHeight = 100;
    overlay->m_metaSourceKind = 2;
    overlay->m_sourceAvailable = true;
    overlay->UpdateLayout();
    if (shift) overlay->SetTimeShift(true, shift[0], shift[1], shift[2], shift[3], shift[4], shift[5]);
    graph->AddFilter(overlayFilter.Get(), "M2T Metadata");
    EXPECT_EQ(graph->ConnectDirect(demux->GetPin(2), overlay->GetPin(0), nullptr), S_OK);
    ComPtr<CRecordingSink> panelSink(new CRecordingSink(&hr));
    panelSink->SetCaptureBytes(0);
    graph->AddFilter(panelSink.Get(), "panel");
    EXPECT_EQ(ConnectFilters(graph.Get(), overlayFilter.Get(), panelSink.Get()), S_OK);
    auto control = graph.As<IMediaControl>();
    EXPECT_EQ(control->Run(), S_OK);
    EXPECT_TRUE(videoSink->WaitForEndOfStream(120000));
    EXPECT_TRUE(panelSink->WaitForEndOfStream(20000));
    control->Stop();
    for (const auto& s : videoSink->Samples())
        if (s.hasTime) r.video.push_back(s.start);
    if (auto* rec = dynamic_cast<RecordingOverlay<CM2TVideoMetaTrans>*>(overlay)) r.panels = rec->Panels();
    if (auto* rec = dynamic_cast<RecordingOverlay<CM2TVideoMetaTrans720>*>(overlay)) r.panels = rec->Panels();
    return r;
}

// The texts every panel of the test media shows for the camera.
void ExpectCameraTexts(const Overlay::Texts& t, const char* what)
{
    EXPECT_EQ(t[Overlay::UserBits], "78:56:34:12") << what;
    EXPECT_EQ(t[Overlay::Iris], "f2.0") << what;
    EXPECT_EQ(t[Overlay::Gain], "12dB") << what;
    EXPECT_EQ(t[Overlay::Exposure], "IRIS") << what;
    EXPECT_EQ(t[Overlay::WhiteBalance], "SUNLGT") << what;
    EXPECT_EQ(t[Overlay::FocusMode], "MANL") << what;
    EXPECT_EQ(t[Overlay::Focus], "20") << what;
    EXPECT_EQ(t[Overlay::Stabiliser], "~ON") << what;
    EXPECT_EQ(t[Overlay::Shutter], "60") << what;
    EXPECT_EQ(t[Overlay::Label], "EMB") << what;
}

// A panel at exactly the time whose texts satisfy `match`.
template <typename F>
bool HasPanel(const Recorded& r, REFERENCE_TIME t, F&& match)
{
    auto [a, b] = r.panels.equal_range(t);
    for (auto it = a; it != b; ++it)
        if (match(it->second)) return true;
    return false;
}

} // namespace

TEST(M2TPlayerPanels, EveryPictureOf1080HasItsPanelWithTheCameraValues)
{
    const std::string path = Media("hdv1080.m2t");
    const auto frames = ProbeFrames(path);
    const Recorded r = PlayRecorded(path, false);
    ASSERT_EQ(int64_t(r.video.size()), ProbeFrameCount(path)) << "decoded pictures";
    std::set<int64_t> anchors;
    for (size_t d = 0; d < frames.size(); ++d)
        if (frames[d].type != 'B') anchors.insert(int64_t(d));
    for (REFERENCE_TIME t : r.video) {
        const int64_t d = (t * 9 + 1500000) / 3003000; // frames of 1001/30000 s
        ASSERT_LT(size_t(d), frames.size());
        // The payload of an anchor a describes a - 2 to a; its recording time is 23:59:30 + a / 30 s.
        const bool found = HasPanel(r, t, [&](const Overlay::Texts& x) {
            if (x[Overlay::Timecode] != Timecode1080(d) || x[Overlay::RecDate] != "31/12/2009") return false;
            for (int64_t a = d; a <= d + 2; ++a) {
                if (!anchors.count(a)) continue;
                const char letter = a == d ? frames[size_t(d)].type : 'B';
                if (x[Overlay::RecTime] == QString::asprintf("23:59:%02d", int(30 + a / 30)) &&
                    x[Overlay::Clock] == hdv::PtsClockText(frames[size_t(d)].pts, letter == 'I' ? 1 : letter == 'P' ? 3 : 2, false))
                    return true;
            }
            return false;
        });
        ASSERT_TRUE(found) << "frame " << d << " at " << t;
        auto it = r.panels.find(t);
        ExpectCameraTexts(it->second, "1080");
    }
}

TEST(M2TPlayerPanels, EveryPictureOf720HasItsPanelWithTheCameraValues)
{
    const std::string path = Media("hdv720.m2t");
    const auto frames = ProbeFrames(path);
    const Recorded r = PlayRecorded(path, true);
    ASSERT_EQ(int64_t(r.video.size()), ProbeFrameCount(path));
    int64_t anchor = 0;
    for (REFERENCE_TIME t : r.video) {
        const int64_t f = (t * 9 + 750000) / 1501000;
        ASSERT_LT(size_t(f), frames.size());
        if (frames[size_t(f)].type != 'B') anchor = f;
        const int64_t k = f - anchor;
        // Three samples per anchor at its time and the two after; the first two are marked B and carry
        // the stamps of the two pictures before the anchor.
        const int type = k < 2 ? 2 : (frames[size_t(anchor)].type == 'I' ? 1 : 3);
        const QString clock = hdv::PtsClockText(frames[size_t(anchor)].pts + (k - 2) * 1501, type, false);
        // The decoder times the B pictures of this stream from the frame rate, up to a few hundred
        // 100-ns units away from their stamps: the panel is the one nearest the picture.
        auto it = r.panels.lower_bound(t - 1000);
        ASSERT_TRUE(it != r.panels.end() && it->first <= t + 1000) << "frame " << f << " at " << t;
        const Overlay::Texts& x = it->second;
        EXPECT_EQ(x[Overlay::Timecode], Timecode720(f)) << f;
        EXPECT_EQ(x[Overlay::RecDate], "31/01/2010") << f;
        EXPECT_EQ(x[Overlay::RecTime], "12:34:56") << f;
        // The three samples of an anchor stand for it and the two pictures after it: the rule holds
        // where anchors come every third picture.
        if (size_t(f) + 3 < frames.size()) {
            EXPECT_EQ(x[Overlay::Clock], clock) << f;
        }
        ExpectCameraTexts(x, "720");
    }
}

TEST(M2TPlayerPanels, ShiftedTimeJoinedRecordingsAnd192ByteSlots)
{
    const int32_t shift[6] = {0, 0, 0, 0, 0, 45};
    const Recorded shifted = PlayRecorded(Media("hdv1080_short.m2t"), false, shift);
    ASSERT_FALSE(shifted.video.empty());
    ASSERT_TRUE(HasPanel(shifted, 0, [](const Overlay::Texts& x) {
        return x[Overlay::RecDate] == "01/01/2010" && x[Overlay::RecTime] == "00:00:15" &&
               x[Overlay::Label] == QString::fromUtf8("EMB\u00B1");
    }));

    const Recorded joined = PlayRecorded(Media("hdv1080_joined.m2t"), false);
    EXPECT_EQ(int64_t(joined.video.size()), ProbeFrameCount(Media("hdv1080_joined.m2t")));
    for (size_t i = 1; i < joined.video.size(); ++i)
        EXPECT_LE(joined.video[i] - joined.video[i - 1], 3 * 333667) << "after picture " << i;

    const Recorded slots192 = PlayRecorded(Media("hdv1080_192.m2t"), false);
    const Recorded slots188 = PlayRecorded(Media("hdv1080_short.m2t"), false);
    EXPECT_EQ(slots192.video, slots188.video);
    ASSERT_EQ(slots192.panels.size(), slots188.panels.size());
    auto a = slots192.panels.begin();
    for (auto b = slots188.panels.begin(); b != slots188.panels.end(); ++a, ++b) {
        EXPECT_EQ(a->first, b->first);
        EXPECT_EQ(a->second, b->second);
    }
}

// ---- the player graph itself ---------------------------------------------------------------------

class M2TPlayToEnd : public ::testing::TestWithParam<const char*> {};

TEST_P(M2TPlayToEnd, OneCompletionEveryPictureAndItsPanel)
{
    const std::string file = GetParam();
    const bool is720 = file.find("720") != std::string::npos;
    const std::string path = Media(file);
    Player p(is720);
    ASSERT_EQ(p.Build(path), S_OK) << p.graph.ErrorText().toStdString();
    EXPECT_EQ(p.graph.Duration(), QFile(QString::fromStdString(path)).size());
    ASSERT_EQ(p.graph.Pause(), S_OK) << p.graph.ErrorText().toStdString();
    // The pause re-cues the picture on screen; the run presents every picture from there.
    const int64_t cued = p.VideoRenderer()->FramesPresented();
    ASSERT_EQ(p.graph.Run(), S_OK) << p.graph.ErrorText().toStdString();
    EXPECT_EQ(p.WaitForCompletion(60000), 1);
    const int64_t frames = ProbeFrameCount(path);
    EXPECT_EQ(p.VideoRenderer()->FramesPresented() - cued, frames);
    EXPECT_GE(p.MetaRenderer()->FramesPresented(), frames);
    ASSERT_EQ(p.graph.PauseAndSyncDemux(), S_OK);
    int64_t slider = 0;
    ASSERT_EQ(p.graph.GetDemuxFrame(&slider), S_OK);
    EXPECT_GT(slider, 1900);
    p.graph.Stop();
}

// The garbage file's camera data never matches a picture: it pauses and plays all the same.
INSTANTIATE_TEST_SUITE_P(Files, M2TPlayToEnd,
                         ::testing::Values("hdv1080.m2t", "hdv720.m2t", "hdv1080_cut.m2t", "hdv1080_garbage.m2t"),
                         [](const auto& info) {
                             std::string n = info.param;
                             return n.substr(0, n.find('.'));
                         });

TEST(M2TPlayerGraph, FilesThatCannotLoad)
{
    struct Case {
        const char* file;
        bool is720;
        const char* text;
    } cases[] = {
        {"hdv_head.m2t", false, "Could not load M2T file (reason 2) - the file is too short"},
        {"hdv_random.m2t", false, "Could not load M2T file (reason 3) - no transport packets at its start"},
        {"hdv_random.m2t", true, "Could not load M2T720 file (reason 3) - no transport packets at its start"},
    };
    for (const auto& c : cases) {
        Player p(c.is720);
        EXPECT_EQ(p.Build(Media(c.file)), E_FAIL) << c.file;
        EXPECT_EQ(p.graph.ErrorText(), c.text);
    }
    Player none;
    none.graph.m_hasVideo = none.graph.m_hasAudio = false;
    EXPECT_EQ(none.Build(Media("hdv1080.m2t")), E_FAIL);
}

namespace {

// Decodes one picture with ffmpeg as 32-bit BGRA, converted from the planar picture as the renderer
// converts the NV12 the player's decoder hands it (its chroma laid out planar again, exactly).
QImage FfmpegFrame(const std::string& path, int64_t n, int width, int height)
{
    const std::string out = ScratchDir("ffmpeg_frame") + "/frame.raw";
    vokt::test::RunCommand("ffmpeg -nostdin -loglevel error -y -i '" + path + "' -vf 'select=eq(n\\," +
                           std::to_string(n) + "),format=yuv420p' -vsync 0 -frames:v 1 -f rawvideo -pix_fmt bgra '" + out + "'");
    const Bytes raw = ReadFile(out);
    if (raw.size() != size_t(width) * height * 4) return {};
    QImage img(raw.data(), width, height, width * 4, QImage::Format_RGB32);
    return img.copy();
}

double PsnrPlayerGraph(const QImage& a, const QImage& b)
{
    if (a.size() != b.size() || a.isNull()) return 0;
    double sum = 0;
    const int64_t n = int64_t(a.width()) * a.height() * 3;
    for (int y = 0; y < a.height(); ++y) {
        const QRgb* pa = reinterpret_cast<const QRgb*>(a.constScanLine(y));
        const QRgb* pb = reinterpret_cast<const QRgb*>(b.constScanLine(y));
        for (int x = 0; x < a.width(); ++x) {
            const int d[3] = {qRed(pa[x]) - qRed(pb[x]), qGreen(pa[x]) - qGreen(pb[x]), qBlue(pa[x]) - qBlue(pb[x])};
            sum += d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
        }
    }
    const double mse = sum / double(n);
    return mse <= 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

} // namespace

TEST(M2TPlayerGraph, SeekLandsOnTheInterpolatedFrame)
{
    const std::string path = Media("hdv1080.m2t");
    const auto packets = ProbeVideoPackets(path);
    const auto frames = ProbeFrames(path);
    std::vector<ProbePacket> keys;
    for (const auto& p : packets)
        if (p.key) keys.push_back(p);
    Player p;
    ASSERT_EQ(p.Build(path), S_OK) << p.graph.ErrorText().toStdString();
    ASSERT_EQ(p.graph.Pause(), S_OK);
    const int64_t duration = p.graph.Duration();
    for (uint32_t slider : {700u, 1234u, 1999u}) {
        const int64_t position = duration * slider / 2000 / 188 * 188;
        size_t g = 0;
        while (g + 1 < keys.size() && keys[g + 1].pos <= position) ++g;
        const int64_t first = (keys[g].pts - frames[0].pts) / 3003;
        int64_t expect = first;
        if (g + 1 < keys.size()) expect += std::min<int64_t>(14, (position - keys[g].pos) * 15 / (keys[g + 1].pos - keys[g].pos));
        const int64_t before = p.VideoRenderer()->FramesPresented();
        ASSERT_EQ(p.graph.SeekToFrame(slider), S_OK);
        ASSERT_EQ(p.WaitForTimecode(Timecode1080(expect)), Timecode1080(expect)) << "slider " << slider;
        // The picture cued after the seek: a new one, at the segment's time 0.
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 5000 &&
               (p.VideoRenderer()->FramesPresented() <= before || p.VideoRenderer()->CurrentImageTime() != 0))
            Pump(10);
        const QImage shown = p.VideoRenderer()->CurrentImage().convertToFormat(QImage::Format_RGB32);
        const QImage ref = FfmpegFrame(path, expect, 1440, 1080);
        ASSERT_FALSE(ref.isNull());
        EXPECT_GE(PsnrPlayerGraph(shown, ref), 45.0) << "frame " << expect;
    }
    p.graph.Stop();
}

TEST(M2TPlayerGraph, FrameAndGopStepsBothWays)
{
    Player p;
    ASSERT_EQ(p.Build(Media("hdv1080_short.m2t")), S_OK) << p.graph.ErrorText().toStdString();
    ASSERT_EQ(p.graph.Pause(), S_OK);
    ASSERT_EQ(p.WaitForTimecode(Timecode1080(0)), Timecode1080(0));
    struct Step {
        bool gop, forward;
        int64_t frame;
    } steps[] = {{false, false, 0}, {false, true, 1}, {false, true, 2}, {true, true, 15}, {false, false, 14},
                 {true, false, 0},  {true, true, 15}, {true, true, 30}, {true, false, 15}, {false, true, 16},
                 {true, false, 15}};
    for (const auto& s : steps) {
        ASSERT_EQ(s.gop ? p.graph.StepGop(s.forward) : p.graph.StepFrame(s.forward), S_OK);
        EXPECT_EQ(p.WaitForTimecode(Timecode1080(s.frame)), Timecode1080(s.frame))
            << (s.gop ? "GOP " : "frame ") << (s.forward ? "forward" : "back");
        // Pausing again re-seeks to the picture on screen, which stays.
        const int64_t presented = p.VideoRenderer()->FramesPresented();
        EXPECT_EQ(p.graph.Pause(), S_OK);
        for (int i = 0; i < 500 && p.VideoRenderer()->FramesPresented() == presented; ++i) Pump(10);
        Pump(200);
        EXPECT_EQ(p.PanelTimecode(), Timecode1080(s.frame)) << "pausing moved the picture";
    }
    // From the last group a GOP step forward changes nothing.
    int64_t before = 0, after = 0;
    for (int i = 0; i < 10; ++i) p.graph.StepGop(true);
    p.graph.GetDemuxFrame(&before);
    Pump(300);
    const QString shown = p.PanelTimecode();
    p.graph.StepGop(true);
    p.graph.GetDemuxFrame(&after);
    EXPECT_EQ(after, before);
    Pump(300);
    EXPECT_EQ(p.PanelTimecode(), shown);
    p.graph.Stop();
}

// At 59.94 frames a second a frame is 1501.5 ticks and the stamps wander by a tick around the exact
// times: seeks and steps still show the picture FFmpeg decodes there, the panel names it, and a step
// from it moves one picture, with either MPEG-2 decoder.
TEST(M2TPlayerGraph, At5994SeeksAndStepsShowThePictureThePanelNames)
{
    const std::string path = Media("hdv720.m2t");
    const int64_t count = ProbeFrameCount(path);
    std::map<QString, int64_t> byTimecode;
    for (int64_t f = 0; f < count; ++f) byTimecode[Timecode720(f)] = f;
    std::map<int64_t, QImage> decoded;
    auto reference = [&](int64_t n) -> const QImage& {
        auto it = decoded.find(n);
        if (it == decoded.end()) it = decoded.emplace(n, FfmpegFrame(path, n, 1280, 720)).first;
        return it->second;
    };
    constexpr int64_t kSeek = -1, kNext = -2;
    struct Step {
        int op; // 0 seek (slider), 1 frame step, 2 group step
        int value;
        int64_t frame;
    } steps[] = {{1, 1, 1},    {1, 1, 2},    {2, 1, 6},      {1, -1, 5},    {1, 1, 6},     {2, 1, 12},
                 {1, 1, 13},   {2, -1, 12},  {1, -1, 11},    {2, -1, 6},    {2, -1, 0},    {0, 700, kSeek},
                 {1, 1, kNext}, {0, 1234, kSeek}, {1, 1, kNext}, {1, -1, kNext}};
    for (const GUID& decoder : {CLSID_CMPEG2VidDecoderDS, CLSID_OwnMpeg2Decoder}) {
        SCOPED_TRACE(decoder == CLSID_OwnMpeg2Decoder ? "own decoder" : "DTV-DVD decoder");
        Player p(true);
        ASSERT_EQ(p.Build(path, 2, decoder), S_OK) << p.graph.ErrorText().toStdString();
        ASSERT_EQ(p.graph.Pause(), S_OK);
        ASSERT_EQ(p.WaitForTimecode(Timecode720(0)), Timecode720(0));
        int64_t last = 0;
        for (const auto& s : steps) {
            SCOPED_TRACE(::testing::Message() << "op " << s.op << " " << s.value);
            const int64_t before = p.VideoRenderer()->FramesPresented();
            const int64_t panels = p.MetaRenderer()->FramesPresented();
            const HRESULT hr = s.op == 0   ? p.graph.SeekToFrame(uint32_t(s.value))
                               : s.op == 1 ? p.graph.StepFrame(s.value > 0)
                                           : p.graph.StepGop(s.value > 0);
            ASSERT_EQ(hr, S_OK) << p.graph.ErrorText().toStdString();
            QElapsedTimer t;
            t.start();
            while (t.elapsed() < 5000 &&
                   (p.VideoRenderer()->FramesPresented() <= before || p.MetaRenderer()->FramesPresented() <= panels))
                Pump(10);
            Pump(200);
            const QString timecode = p.PanelTimecode();
            ASSERT_TRUE(byTimecode.count(timecode)) << timecode.toStdString();
            const int64_t shown = byTimecode[timecode];
            const int64_t expect = s.frame == kNext ? last + s.value : s.frame == kSeek ? shown : s.frame;
            EXPECT_EQ(shown, expect);
            const QImage image = p.VideoRenderer()->CurrentImage().convertToFormat(QImage::Format_RGB32);
            EXPECT_GE(PsnrPlayerGraph(image, reference(shown)), 45.0) << "frame " << shown;
            last = shown;
        }
        p.graph.Stop();
    }
}

// Camera data that never matches a picture: the panel shows no value, yet the player pauses on the first
// picture and steps both ways to the pictures FFmpeg decodes.
TEST(M2TPlayerGraph, GarbageCameraDataPausesAndStepsWithAnEmptyPanel)
{
    const std::string path = Media("hdv1080_garbage.m2t");
    Player p;
    ASSERT_EQ(p.Build(path), S_OK) << p.graph.ErrorText().toStdString();
    ASSERT_EQ(p.graph.Pause(), S_OK) << p.graph.ErrorText().toStdString();
    struct Step {
        int op; // 0 none (the pause), 1 frame, 2 group
        bool forward;
        int64_t frame;
    } steps[] = {{0, true, 0}, {1, true, 1}, {1, true, 2}, {2, true, 15}, {1, false, 14}, {2, false, 0}};
    for (const auto& s : steps) {
        SCOPED_TRACE(::testing::Message() << "op " << s.op << (s.forward ? " forward" : " back"));
        const int64_t before = p.VideoRenderer()->FramesPresented();
        const int64_t panels = p.MetaRenderer()->FramesPresented();
        if (s.op != 0) {
            const HRESULT hr = s.op == 1 ? p.graph.StepFrame(s.forward) : p.graph.StepGop(s.forward);
            ASSERT_EQ(hr, S_OK) << p.graph.ErrorText().toStdString();
        }
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 5000 && (s.op != 0 && (p.VideoRenderer()->FramesPresented() <= before ||
                                                    p.MetaRenderer()->FramesPresented() <= panels)))
            Pump(10);
        Pump(100);
        OAFilterState state = 0;
        EXPECT_EQ(ComPtr<IGraphBuilder>(p.graph.Graph()).As<IMediaControl>()->GetState(vokt::test::kStateChangeBoundMs, &state), S_OK)
            << "both renderers cued";
        EXPECT_EQ(state, State_Paused);
        // The still the save-image command takes: the 1440 x 1080 picture FFmpeg decodes.
        BITMAPINFOHEADER header;
        BYTE* image = nullptr;
        ASSERT_EQ(p.graph.GetCurrentImage(&header, &image), S_OK);
        const QImage shown = vokt::test::StillImage(header, image);
        ASSERT_EQ(shown.size(), QSize(1440, 1080));
        EXPECT_GE(PsnrPlayerGraph(shown, FfmpegFrame(path, s.frame, 1440, 1080)), 45.0) << "frame " << s.frame;
        // The panel of a picture without camera data: every item's placeholder, no value.
        const Overlay::Texts texts = p.graph.Overlay()->CuedTexts();
        EXPECT_EQ(texts[Overlay::Timecode], "--:--:--:--");
        for (const QString& text : texts) EXPECT_FALSE(text.contains(QRegularExpression("[0-9]"))) << text.toStdString();
    }
    p.graph.Stop();
}

// ---- renderer changes ----------------------------------------------------------------------------


TEST(M2TPlayerGraph, ChangeRendererFallsBackWhenTheDecoderRefusesTheNewKind)
{
    ASSERT_TRUE(RegisterFussyDecoder());
    Player p;
    ASSERT_EQ(p.Build(Media("hdv1080_short.m2t"), 2, CLSID_FussyDecoder), S_OK) << p.graph.ErrorText().toStdString();
    ASSERT_EQ(p.graph.Pause(), S_OK) << p.graph.ErrorText().toStdString();
    IBaseFilter* metaBefore = p.graph.MetaRenderer();
    EXPECT_EQ(p.graph.ChangeRenderer(5), S_FALSE) << p.graph.ErrorText().toStdString();
    EXPECT_EQ(p.graph.RendererKind(), 2);
    EXPECT_EQ(p.graph.MetaRenderer(), metaBefore) << "the panel's branch is untouched";
    EXPECT_TRUE(p.graph.m_pWc9) << "the windowless control of the kind kept";
    // A kind it accepts replaces both renderers.
    EXPECT_EQ(p.graph.ChangeRenderer(1), S_OK) << p.graph.ErrorText().toStdString();
    EXPECT_EQ(p.graph.RendererKind(), 1);
    EXPECT_NE(p.graph.MetaRenderer(), metaBefore);
    EXPECT_TRUE(p.graph.m_pWc7 && p.graph.m_pMetaWc7);
    ASSERT_EQ(p.graph.Pause(), S_OK) << p.graph.ErrorText().toStdString();
    EXPECT_EQ(p.graph.ReconnectRenderer(), S_OK) << p.graph.ErrorText().toStdString();
    EXPECT_EQ(p.graph.RendererKind(), 1);
    p.graph.Stop();
}

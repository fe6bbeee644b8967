// Raw DV wrapped into a type-1 AVI by our AVI multiplexer, played by the player graph: the test clip
// and the real camera files (skipped when absent), the dropped frame included.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QWidget>

#include "dv/DVPlayerGraph.h"
#include "dv/DVSource.h"
#include "dv/DVVideoMetaTrans.h"
#include "foundation/PinHelpers.h"
#include "platform/avi/AviMuxFilter.h"
#include "platform/codecs/CodecIds.h"
#include "platform/graph/FilterCatalogue.h"
#include "platform/graph/FilterGraph.h"
#include "platform/render/VideoRenderer.h"
#include "tests/dv/player/PlayerTestSupport.h"

using namespace dvplayertest;
using vokt::test::Media;
using vokt::test::ScratchDir;

namespace {

// raw DV -> "AVI Mux" -> file writer, without a clock. True when the file was completed.
bool WrapWithAviMux(const std::string& rawPath, const std::string& aviPath)
{
    ComPtr<IGraphBuilder> g;
    if (FAILED(CreateFilterGraph(&g))) return false;
    // With no clock nothing waits for a sample's time stamp, so the clip is written as fast as it
    // can be read.
    g.As<IMediaFilter>()->SetSyncSource(nullptr);
    HRESULT hr = S_OK;
    auto* raw = new CDVRawSource(&hr);
    ComPtr<IBaseFilter> src(raw);
    if (!raw->Pin()->OpenFile(QString::fromStdString(rawPath))) return false;
    ComPtr<IBaseFilter> mux, writer;
    if (FAILED(CoCreateInstance(CLSID_AviDest, mux)) || FAILED(CoCreateInstance(CLSID_FileWriter, writer))) return false;
    auto sink = writer.As<IFileSinkFilter2>();
    if (!sink || FAILED(sink->SetFileName(QString::fromStdString(aviPath), nullptr))) return false;
    // Lets a later wrap replace the file of an earlier one: the camera test can write one.avi
    // twice.
    sink->SetMode(AM_FILE_OVERWRITE);
    if (FAILED(g->AddFilter(src.Get(), "Raw DV Source")) || FAILED(g->AddFilter(mux.Get(), "AVI Mux")) ||
        FAILED(g->AddFilter(writer.Get(), QString::fromStdString(aviPath))))
        return false;
    if (FAILED(ConnectFiltersDirect(g.Get(), src.Get(), mux.Get())) ||
        FAILED(ConnectFiltersDirect(g.Get(), mux.Get(), writer.Get())))
        return false;
    auto control = g.As<IMediaControl>();
    auto events = g.As<IMediaEventEx>();
    if (FAILED(control->Run())) return false;
    bool done = false;
    // A quiet round ends after the 50 ms wait in GetEvent, so 600 of them give the wrap about 30
    // seconds before it counts as failed.
    for (int i = 0; i < 600 && !done; ++i) {
        long code = 0;
        LONG_PTR p1 = 0, p2 = 0;
        while (SUCCEEDED(events->GetEvent(&code, &p1, &p2, 50))) {
            events->FreeEventParams(code, p1, p2);
            if (code == EC_COMPLETE) done = true;
            // Jumps to the loop's limit, so an aborted graph ends the wait once the queue is
            // drained; done stays false unless a completion was seen as well.
            if (code == EC_ERRORABORT) i = 600;
        }
    }
    control->Stop();
    return done;
}

// Plays the AVI to its end; the frames shown by the video and panel renderers, or -1.
struct Played {
    // -1 means the step that fills the field was not reached. frames is filled before the graph
    // runs, so it can be valid while the other two are still -1.
    int64_t frames = -1, video = -1, panels = -1;
    QString timecode;
};
// Builds the player on real widgets, pauses it, plays it and reads the counters before stopping.
// The wait loops pump Qt events themselves, since nothing else does so while this function holds
// the thread, and each has a time limit so that a stuck graph ends in wrong counts instead of a
// hang.
Played PlayAvi(const std::string& path)
{
    Played r;
    QWidget owner;
    owner.resize(800, 700);
    auto* video = new QWidget(&owner);
    video->setGeometry(0, 0, 720, 576);
    auto* meta = new QWidget(&owner);
    meta->setGeometry(0, 580, 720, 100);
    owner.show();
    // Declared after the owner widget, so it is destroyed before the windows it points to.
    CDVPlayerGraph graph;
    graph.m_hwndVideo = video;
    graph.m_hwndMeta = meta;
    graph.m_hwndOwner = &owner;
    graph.SetNotifyWindow(&owner, WM_APP + 1);
    HRESULT hr = graph.Build(QString::fromStdString(path), 0, DVFT_AVI_TYPE1, 2, 0, 1, 90, 0, false, 700, 100);
    // EXPECT, not ASSERT: gtest's ASSERT returns without a value and does not compile in a
    // function with a result. The early return below hands the -1 counts to the caller.
    EXPECT_EQ(hr, S_OK) << graph.ErrorText().toStdString();
    if (FAILED(hr) || FAILED(graph.GetFrameCount(&r.frames)) || FAILED(graph.Pause())) return r;
    QElapsedTimer t;
    t.start();
    bool complete = false;
    if (r.frames == 1) {
        // A single frame is shown paused: running starts at the last frame, which the player refuses.
        EXPECT_EQ(graph.Run(), E_FAIL);
        // Only the panel's drawing is waited for; the video count is read as it stands at that
        // moment.
        while (graph.MetaFilter()->FramesDrawn() < 1 && t.elapsed() < 10000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            QThread::msleep(5);
        }
        r.video = dynamic_cast<vokt::render::CVideoRendererBase*>(graph.VideoRenderer())->FramesPresented();
        r.panels = graph.MetaFilter()->FramesDrawn();
        r.timecode = graph.MetaFilter()->LastTexts()[CDVMetaPanel::Timecode];
        graph.Stop();
        return r;
    }
    if (FAILED(graph.Run())) return r;
    while (!complete && t.elapsed() < 20000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        long code = 0;
        LONG_PTR p = 0;
        // Takes at most one event each round and passes over other codes; the 5 ms sleep keeps the
        // loop from spinning.
        if (graph.GetGraphEvent(&code, &p) && code == EC_COMPLETE) complete = true;
        QThread::msleep(5);
    }
    // A timeout is reported but does not return: the counts below still show how far playback
    // came.
    EXPECT_TRUE(complete);
    r.video = dynamic_cast<vokt::render::CVideoRendererBase*>(graph.VideoRenderer())->FramesPresented();
    r.panels = graph.MetaFilter()->FramesDrawn();
    r.timecode = graph.MetaFilter()->LastTexts()[CDVMetaPanel::Timecode];
    graph.Stop();
    return r;
}

} // namespace

TEST(DVPlayerFixtures, TestClipWrappedByTheAviMuxPlays)
{
    const std::string avi = ScratchDir("player_muxed") + "/dv625_type1.avi";
    ASSERT_TRUE(WrapWithAviMux(Media("dv625.dv"), avi));
    const Played p = PlayAvi(avi);
    EXPECT_EQ(p.frames, 100);
    EXPECT_EQ(p.video, 100);
    EXPECT_EQ(p.panels, 100);
    // 99 frames at 25 a second are 3 seconds and 24 frames; 5 + 24 = 29 carries one more second
    // and leaves 4, hence 34:04.
    EXPECT_EQ(p.timecode, "10:20:34:04"); // 10:20:30:05 plus 99 frames
}

TEST(DVPlayerFixtures, CameraFilesPlayWithTheDroppedFrame)
{
    const std::string good = vokt::test::Fixture("dv/sony_good_quality.dv");
    const std::string dropped = vokt::test::Fixture("dv/sony_drop_frame.dv");
    if (good.empty() || dropped.empty())
        GTEST_SKIP() << "camera fixtures dv/sony_good_quality.dv and dv/sony_drop_frame.dv are absent; skipped";
    // Five good frames, the dropped one, the good ones again: a tape with a drop-out in the middle.
    const auto g = ReadRawFrames(good, 120000);
    const auto d = ReadRawFrames(dropped, 120000);
    // The counts expected below rest on these two sizes: 5 + 1 + 5 = 11.
    ASSERT_EQ(g.size(), 5u);
    ASSERT_EQ(d.size(), 1u);
    std::vector<uint8_t> bytes;
    for (const auto* set : {&g, &d, &g})
        for (const auto& f : *set) bytes.insert(bytes.end(), f.begin(), f.end());
    const std::string dir = ScratchDir("player_camera");
    WriteFile(dir + "/camera.dv", bytes);
    ASSERT_TRUE(WrapWithAviMux(dir + "/camera.dv", dir + "/camera.avi"));
    const Played p = PlayAvi(dir + "/camera.avi");
    EXPECT_EQ(p.frames, 11);
    EXPECT_EQ(p.panels, 11);
    // The video renderer may miss one of the 11 pictures, the panel renderer none.
    EXPECT_GE(p.video, 10);
    // The text belongs to the last frame drawn, a good one from the second pass over g.
    EXPECT_EQ(p.timecode, "00:00:02;21");

    // The single-frame camera files open and play on their own too.
    for (const char* name : {"dv/sony_subcode_errors.dv", "dv/sony_head_clog.dv"}) {
        const std::string f = vokt::test::Fixture(name);
        if (f.empty()) continue;
        ASSERT_TRUE(WrapWithAviMux(f, dir + "/one.avi")) << name;
        const Played one = PlayAvi(dir + "/one.avi");
        EXPECT_EQ(one.panels, 1) << name;
    }
}

TEST(DVPlayerFixtures, TruncatedCameraFrameIsRefusedCleanly)
{
    VOKT_REQUIRE_FIXTURE(path, "dv/pal_16x9_truncated.dv");
    QWidget owner;
    auto* video = new QWidget(&owner);
    auto* meta = new QWidget(&owner);
    CDVPlayerGraph graph;
    graph.m_hwndVideo = video;
    graph.m_hwndMeta = meta;
    // The same graph object is built twice, so a refused Build must leave it fit for another call.
    // The file fails as raw DV with a message of its own, and its raw bytes are refused as a
    // type-1 AVI too.
    EXPECT_EQ(graph.Build(QString::fromStdString(path), 0, DVFT_RAW_DV, 2, 0, 1, 90, 0, false, 700, 100), E_FAIL);
    EXPECT_EQ(graph.ErrorText(), "Could not load Raw DV file");
    EXPECT_EQ(graph.Build(QString::fromStdString(path), 0, DVFT_AVI_TYPE1, 2, 0, 1, 90, 0, false, 700, 100), E_FAIL);
}

// A raw file whose first frames carry no audio (a camera's dropped frame) plays without sound, alone or
// as the start of a clip that has audio later; a clip whose first frame has audio still gets it.
TEST(DVPlayerFixtures, RawFileWithoutAudioInItsFirstFrameOpensWithoutSound)
{
    VOKT_REQUIRE_FIXTURE(dropped, "dv/sony_drop_frame.dv");
    VOKT_REQUIRE_FIXTURE(good, "dv/sony_good_quality.dv");
    const auto d = ReadRawFrames(dropped, 120000);
    const auto g = ReadRawFrames(good, 120000);
    // The first two cases need a clip of nothing but the dropped frame, and the other two at least
    // one good frame.
    ASSERT_EQ(d.size(), 1u);
    ASSERT_FALSE(g.empty());
    const std::string dir = ScratchDir("player_noaudio");
    struct Case {
        const char* name;
        std::vector<const std::vector<std::vector<uint8_t>>*> parts;
        DVFileType type;
        // True where the built graph must hold a sound renderer. Only the clips made of the
        // dropped frame alone expect none; with good frames after it, one is expected.
        bool audio;
    };
    const Case cases[] = {
        {"dropped frame alone", {&d}, DVFT_RAW_DV, false},
        {"dropped frame alone in a type-1 AVI", {&d}, DVFT_AVI_TYPE1, false},
        {"dropped frame, then good ones", {&d, &g}, DVFT_RAW_DV, true},
        {"good frames", {&g}, DVFT_RAW_DV, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes;
        for (const auto* part : c.parts)
            for (const auto& f : *part) bytes.insert(bytes.end(), f.begin(), f.end());
        std::string path = dir + "/clip.dv";
        WriteFile(path, bytes);
        // The AVI is made from the same bytes as the raw clip, so the first two cases differ in
        // the container alone.
        if (c.type == DVFT_AVI_TYPE1) {
            ASSERT_TRUE(WrapWithAviMux(path, dir + "/clip.avi"));
            path = dir + "/clip.avi";
        }
        QWidget owner;
        auto* video = new QWidget(&owner);
        auto* meta = new QWidget(&owner);
        CDVPlayerGraph graph;
        graph.m_hwndVideo = video;
        graph.m_hwndMeta = meta;
        graph.m_hwndOwner = &owner;
        ASSERT_EQ(graph.Build(QString::fromStdString(path), 0, c.type, 2, 0, 1, 90, 0, false, 700, 100), S_OK)
            << graph.ErrorText().toStdString();
        bool audioRenderer = false;
        ComPtr<IEnumFilters> e;
        ASSERT_EQ(graph.Graph()->EnumFilters(&e), S_OK);
        ComPtr<IBaseFilter> f;
        ULONG got = 0;
        // Next returns S_FALSE when fewer filters are left than asked for, which ends the walk.
        while (e->Next(1, &f, &got) == S_OK && got == 1) {
            CLSID clsid;
            if (SUCCEEDED(f->GetClassID(&clsid)) && clsid == CLSID_DSoundRender) audioRenderer = true;
            f = nullptr;
        }
        EXPECT_EQ(audioRenderer, c.audio);
        // Paused, not run: Run refuses a clip of one frame, as PlayAvi expects, yet its frame is
        // still drawn while paused.
        ASSERT_EQ(graph.Pause(), S_OK) << graph.ErrorText().toStdString();
        QElapsedTimer t;
        t.start();
        while (graph.MetaFilter()->FramesDrawn() < 1 && t.elapsed() < 10000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            QThread::msleep(5);
        }
        EXPECT_GE(graph.MetaFilter()->FramesDrawn(), 1);
        // Stopped in each round, before the graph and its widgets leave scope and the next case
        // rewrites clip.dv.
        graph.Stop();
    }
}

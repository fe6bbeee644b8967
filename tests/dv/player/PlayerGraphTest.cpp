// The DV player graph: building from AVI (both types) and raw DV, playing to the end with one video
// and one panel frame per file frame, stepping and seeking to exact frames, damaged files, and the
// pictures of both windows.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QThread>
#include <QWidget>

#include "dv/DVFile.h"
#include "dv/DVPlayerGraph.h"
#include "dv/DVVideoMetaTrans.h"
#include "platform/render/VideoRenderer.h"
#include "tests/dv/player/PlayerTestSupport.h"

using namespace dvplayertest;
using vokt::test::Media;
using vokt::test::ScratchDir;

namespace {

constexpr UINT kNotifyMessage = WM_APP + 1;

struct Windows {
    QWidget owner;
    QWidget* video;
    QWidget* meta;
    Windows()
    {
        owner.resize(800, 700);
        video = new QWidget(&owner);
        video->setGeometry(0, 0, 768, 576);
        meta = new QWidget(&owner);
        meta->setGeometry(0, 580, 768, 100);
        owner.show();
    }
};

void Pump(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
}

struct Player {
    Windows w;
    CDVPlayerGraph graph;
    Player() { Init(); }
    void Init()
    {
        graph.m_hwndVideo = w.video;
        graph.m_hwndMeta = w.meta;
        graph.m_hwndOwner = &w.owner;
        graph.SetNotifyWindow(&w.owner, kNotifyMessage);
    }
    HRESULT Build(const std::string& path, DVFileType type, int kind = 2)
    {
        return graph.Build(QString::fromStdString(path), 0, type, kind, 0, 1, 90, 0, false, 700, 100);
    }
    vokt::render::CVideoRendererBase* VideoRenderer() const
    {
        return dynamic_cast<vokt::render::CVideoRendererBase*>(graph.VideoRenderer());
    }
    vokt::render::CVideoRendererBase* MetaRenderer() const
    {
        return dynamic_cast<vokt::render::CVideoRendererBase*>(graph.MetaRenderer());
    }
    // Drains events until EC_COMPLETE (or the time runs out); counts the completions seen.
    int WaitForCompletion(int ms, int settleMs = 400)
    {
        int completes = 0;
        QElapsedTimer t;
        t.start();
        int since = -1;
        while (t.elapsed() < ms) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            long code = 0;
            LONG_PTR p = 0;
            if (graph.GetGraphEvent(&code, &p) && code == EC_COMPLETE) {
                ++completes;
                if (since < 0) since = int(t.elapsed());
            }
            if (since >= 0 && t.elapsed() - since > settleMs) break;
            QThread::msleep(5);
        }
        return completes;
    }
    int64_t Frame()
    {
        int64_t f = -1;
        graph.GetCurrentFrame(&f);
        return f;
    }
    // The frame the overlay took as first after the last seek, once it is there.
    int64_t ShownFrame(int64_t expect)
    {
        int64_t f = -1;
        for (int i = 0; i < 300; ++i) {
            Pump(10);
            graph.GetCurrentPackTable(nullptr, &f, nullptr);
            if (f == expect) break;
        }
        return f;
    }
};

struct PlayCase {
    const char* name;
    const char* media; // raw DV the case is made from
    int avi;           // 0 raw, 1 type 1 (built), 2 type 2 (the test file)
    int64_t frames;
};

void PrintTo(const PlayCase& c, std::ostream* os) { *os << c.name; }

std::string CasePath(const PlayCase& c)
{
    const std::string raw = Media(c.media);
    if (c.avi == 0) return raw;
    if (c.avi == 2) return Media(std::string(c.media).replace(std::string(c.media).find(".dv"), 3, "_type2.avi"));
    const size_t fs = std::string(c.media) == "dv625.dv" ? 144000 : 120000;
    const std::string path = ScratchDir(std::string("player_") + c.name) + "/" + c.name + ".avi";
    WriteFile(path, BuildDvAvi(ReadRawFrames(raw, fs), avitest::Options{}));
    return path;
}

class PlayToEnd : public ::testing::TestWithParam<PlayCase> {};

} // namespace

TEST_P(PlayToEnd, OneVideoAndOnePanelFramePerFileFrameAndOneCompletion)
{
    const PlayCase& c = GetParam();
    const std::string path = CasePath(c);
    Player p;
    const DVFileType type = c.avi == 0 ? DVFT_RAW_DV : (c.avi == 1 ? DVFT_AVI_TYPE1 : DVFT_AVI_TYPE2);
    ASSERT_EQ(p.Build(path, type), S_OK) << p.graph.ErrorText().toStdString();
    CDVFile model;
    ASSERT_NE(model.Open(QString::fromStdString(Media(c.media)), false), nullptr);
    ASSERT_TRUE(model.BuildFrameIndex());
    const int64_t frames = model.m_frameCount;
    ASSERT_GE(frames, c.frames);
    int64_t count = 0;
    ASSERT_EQ(p.graph.GetFrameCount(&count), S_OK);
    EXPECT_EQ(count, frames);
    ASSERT_EQ(p.graph.Pause(), S_OK) << p.graph.ErrorText().toStdString();
    ASSERT_EQ(p.graph.Run(), S_OK) << p.graph.ErrorText().toStdString();
    const int completes = p.WaitForCompletion(20000);
    EXPECT_EQ(completes, 1);
    ASSERT_NE(p.VideoRenderer(), nullptr);
    EXPECT_EQ(p.VideoRenderer()->FramesPresented(), frames);
    EXPECT_EQ(p.MetaRenderer()->FramesPresented(), frames);
    EXPECT_EQ(p.graph.MetaFilter()->FramesDrawn(), frames);
    // The last panel shows the last frame's timecode as the file model decodes it.
    int32_t h, m, s, f, drop;
    ASSERT_TRUE(model.GetFrameTimecode(frames - 1, h, m, s, f, drop));
    const auto texts = p.graph.MetaFilter()->LastTexts();
    const QString sep = drop ? ";" : ":";
    EXPECT_EQ(texts[CDVMetaPanel::Timecode], QString::asprintf("%02d:%02d:%02d", h, m, s) + sep +
                                                 QString::asprintf("%02d", f));
    p.graph.Stop();
}

INSTANTIATE_TEST_SUITE_P(DVPlayerGraph, PlayToEnd,
                         ::testing::Values(PlayCase{"raw625", "dv625.dv", 0, 100},
                                           PlayCase{"raw525", "dv525.dv", 0, 119},
                                           PlayCase{"type1_625", "dv625.dv", 1, 100},
                                           PlayCase{"type1_525", "dv525.dv", 1, 119},
                                           PlayCase{"type2_625", "dv625.dv", 2, 100},
                                           PlayCase{"type2_525", "dv525.dv", 2, 119}),
                         [](const auto& info) { return std::string(info.param.name); });

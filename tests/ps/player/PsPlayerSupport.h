#pragma once
// The program-stream player graph in offscreen windows, for the filter and graph tests.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QWidget>

#include "platform/codecs/CodecIds.h"
#include "platform/render/AudioRenderer.h"
#include "platform/render/VideoRenderer.h"
#include "ps/PSDemultiplexor.h"
#include "ps/PSPlayerGraph.h"
#include "ps/PSVideoMetaTrans.h"
#include "foundation/PinHelpers.h"
#include "platform/graph/FilterCatalogue.h"
#include "platform/graph/FilterGraph.h"
#include "tests/common/PlayerTestSupport.h"
#include "tests/common/TestSupport.h"

#include <QDir>
#include <QFileInfo>
#include <cstdio>
#include <unistd.h>

namespace psplayer {

constexpr UINT kNotify = WM_APP + 4;

using vokt::test::Pump;

struct Windows : vokt::test::PlayerWindows {
    Windows() : PlayerWindows({800, 700}, {0, 0, 720, 576}, {0, 580, 768, 100}) {}
};

struct Player {
    Windows w;
    CPSPlayerGraph graph;
    std::mutex lock;
    std::vector<CPSVideoMetaTrans::PanelFrame> panels; // guarded by lock

    Player() { vokt::test::AttachPlayer(graph, w, kNotify); }
    // The streaming threads stop before the panel list they feed goes.
    ~Player() { graph.Stop(); }
    // Builds with the catalogue's MPEG-2 and AC-3 decoders and watches the panels drawn.
    HRESULT Build(const std::string& path, int kind = 2, int32_t* reason = nullptr, bool ac3 = true)
    {
        int32_t r = 0;
        const HRESULT hr = graph.Build(QStringLiteral("DTV-DVD Video Decoder"), QString::fromStdString(path), kind,
                                       CLSID_CMPEG2VidDecoderDS, ac3 ? CLSID_FfmpegAc3Decoder : GUID_NULL,
                                       QStringLiteral("FFmpeg AC-3 Audio Decoder"), 700, 100, &r);
        if (reason) *reason = r;
        graph.m_barRange = 2000;
        if (SUCCEEDED(hr) && graph.Overlay())
            graph.Overlay()->SetPanelObserver([this](const CPSVideoMetaTrans::PanelFrame& f) {
                std::lock_guard lk(lock);
                panels.push_back(f);
            });
        return hr;
    }
    // No clock: the graph runs as fast as it can (counts, not pacing, are tested).
    void Unpaced() { ComPtr<IGraphBuilder>(graph.Graph()).As<IMediaFilter>()->SetSyncSource(nullptr); }
    std::vector<CPSVideoMetaTrans::PanelFrame> Panels()
    {
        std::lock_guard lk(lock);
        return panels;
    }
    void ClearPanels()
    {
        std::lock_guard lk(lock);
        panels.clear();
    }
    vokt::render::CVideoRendererBase* VideoRenderer() const { return vokt::test::AsVideoRenderer(graph.VideoRenderer()); }
    vokt::render::CVideoRendererBase* MetaRenderer() const { return vokt::test::AsVideoRenderer(graph.MetaRenderer()); }
    vokt::render::CAudioRenderer* AudioRenderer() const { return vokt::test::FindAudioRenderer(graph.Graph()); }
    // Drains events until EC_COMPLETE and then `settleMs` more; the completions seen.
    int WaitForCompletion(int ms, int settleMs = 400) { return vokt::test::WaitForCompletion(graph, ms, settleMs); }
    // The open road's start: pause, position 0, run. The picture the first pause cued is counted apart.
    // From stopped, as the main window starts a file: to the first frame, then run (the renderers count
    // afresh from there). Not through a cue while paused: the overlay may draw a frame ahead of the held
    // renderers there, and the panels would count it twice.
    HRESULT Start()
    {
        graph.Stop();
        graph.SeekToFrame(0);
        cuedVideo = cuedMeta = 0;
        cuedPanels = int64_t(Panels().size());
        return graph.Run();
    }
    int64_t cuedVideo = 0, cuedMeta = 0, cuedPanels = 0;
    int64_t VideoFrames() const { return VideoRenderer()->FramesPresented() - cuedVideo; }
    int64_t MetaFrames() const { return MetaRenderer()->FramesPresented() - cuedMeta; }
    // Waits until the video renderer shows a picture whose time is `time` (100 ns), or gives up.
    bool WaitForPicture(REFERENCE_TIME time, int ms = 5000)
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms) {
            Pump(10);
            if (VideoRenderer() && VideoRenderer()->FramesPresented() > 0 && VideoRenderer()->CurrentImageTime() == time)
                return true;
        }
        return false;
    }
};

// An MPG written by the program's own "PS Mux": ps.vob decoded by our reader and decoders and encoded
// again (MPEG-2 video, MPEG-1 Layer II audio). Made once in the media folder.
inline std::string PsMuxMpg()
{
    const std::string dir = vokt::test::MediaDir() + "/ps-variants";
    const std::string path = dir + "/psmux.mpg";
    if (QFileInfo::exists(QString::fromStdString(path))) return path;
    QDir().mkpath(QString::fromStdString(dir));
    const std::string temp = path + ".part" + std::to_string(getpid());
    {
        ComPtr<IGraphBuilder> graph;
        CreateFilterGraph(&graph);
        graph.As<IMediaFilter>()->SetSyncSource(nullptr);
        ComPtr<PSDemultiplexor> demux(new PSDemultiplexor());
        int32_t reason = -1;
        demux->Load(QString::fromStdString(vokt::test::Media("ps.vob")), &reason);
        EXPECT_EQ(reason, 0);
        ComPtr<IBaseFilter> vdec, adec, mux, writer;
        CoCreateInstance(CLSID_CMPEG2VidDecoderDS, vdec);
        CoCreateInstance(CLSID_FfmpegAc3Decoder, adec);
        CoCreateInstance(CLSID_Mpeg2Encoder, mux);
        CoCreateInstance(CLSID_FileWriter, writer);
        auto sink = writer.As<IFileSinkFilter2>();
        sink->SetFileName(QString::fromStdString(temp), nullptr);
        sink->SetMode(AM_FILE_OVERWRITE);
        graph->AddFilter(demux.Get(), QStringLiteral("PS Reader"));
        graph->AddFilter(vdec.Get(), QStringLiteral("MPEG Decoder"));
        graph->AddFilter(adec.Get(), QStringLiteral("Audio Decoder"));
        graph->AddFilter(mux.Get(), QStringLiteral("PS Mux"));
        graph->AddFilter(writer.Get(), QString::fromStdString(temp));
        EXPECT_EQ(ConnectPinToFilterDirect(graph.Get(), demux->VideoPin(), vdec.Get(), nullptr), S_OK);
        EXPECT_EQ(ConnectPinToFilterDirect(graph.Get(), demux->AudioPin(), adec.Get(), nullptr), S_OK);
        EXPECT_EQ(ConnectFilters(graph.Get(), vdec.Get(), mux.Get()), S_OK);
        EXPECT_EQ(ConnectFilters(graph.Get(), adec.Get(), mux.Get()), S_OK);
        EXPECT_EQ(ConnectFiltersDirect(graph.Get(), mux.Get(), writer.Get()), S_OK);
        auto events = graph.As<IMediaEventEx>();
        EXPECT_EQ(graph.As<IMediaControl>()->Run(), S_OK);
        long code = 0;
        LONG_PTR p1 = 0, p2 = 0;
        while (SUCCEEDED(events->GetEvent(&code, &p1, &p2, 60000))) {
            events->FreeEventParams(code, p1, p2);
            if (code == EC_COMPLETE || code == EC_ERRORABORT || code == EC_USERABORT) break;
        }
        EXPECT_EQ(code, EC_COMPLETE);
        graph.As<IMediaControl>()->Stop();
    }
    std::rename(temp.c_str(), path.c_str());
    return path;
}

} // namespace psplayer

#pragma once
// Shared helpers of the MP4 player tests: windows for the two renderers, a player with its notify window,
// event pumping, the decoders of the catalogue, and reading pictures back.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QThread>
#include <QWidget>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include "foundation/PinHelpers.h"
#include "mp4/MP4PlayerGraph.h"
#include "mp4/MP4VideoMetaTrans.h"
#include "mp4/Mpeg4Demultiplexor.h"
#include "platform/codecs/CodecIds.h"
#include "platform/graph/AsyncFileSource.h"
#include "platform/graph/FilterCatalogue.h"
#include "platform/graph/FilterGraph.h"
#include "platform/graph/RecordingSink.h"
#include "platform/render/VideoRenderer.h"
#include "tests/common/PlayerTestSupport.h"
#include "tests/common/TestSupport.h"
#include "tests/common/Waiting.h"

namespace mp4player {

constexpr UINT kNotifyMessage = WM_APP + 5;

using vokt::test::Pump;

struct Windows : vokt::test::PlayerWindows {
    Windows() : PlayerWindows({900, 700}, {0, 0, 800, 560}, {0, 580, 800, 100}) {}
};

// The catalogue's FFmpeg decoders, as a fresh install chooses them.
struct Decoders {
    CLSID mpeg2 = CLSID_CMPEG2VidDecoderDS, avc = CLSID_FfmpegH264Decoder, mpeg4 = CLSID_FfmpegMpeg4Decoder;
    CLSID aac = CLSID_FfmpegAacDecoder, ac3 = CLSID_FfmpegAc3Decoder;
};

struct Player {
    Windows w;
    CMP4PlayerGraph graph;
    Decoders decoders;
    Player() { vokt::test::AttachPlayer(graph, w, kNotifyMessage); }
    HRESULT Build(const std::string& path, int kind = 2, int32_t* missing = nullptr, int32_t source = 3)
    {
        graph.SetMetaSource(source);
        int32_t code = 0;
        const HRESULT hr = graph.Build(QString::fromStdString(path), kind, {&decoders.mpeg2, "MPEG-2"},
                                       {&decoders.avc, "AVC"}, {&decoders.mpeg4, "MPEG-4"}, {&decoders.aac, "AAC"},
                                       {&decoders.ac3, "AC-3"}, 100, &code);
        if (missing) *missing = code;
        return hr;
    }
    // Paused and cued on the first frame, as the graph itself does it.
    HRESULT Cue()
    {
        graph.MediaControl()->Pause();
        OAFilterState fs = 0;
        return graph.MediaControl()->GetState(vokt::test::kStateChangeBoundMs, &fs);
    }
    vokt::render::CVideoRendererBase* VideoRenderer() const { return vokt::test::AsVideoRenderer(graph.VideoRenderer()); }
    vokt::render::CVideoRendererBase* PanelRenderer() const { return vokt::test::AsVideoRenderer(graph.PanelRenderer()); }
    // Drains events until EC_COMPLETE and a quiet while after it (or the time runs out); counts completions.
    int WaitForCompletion(int ms, int settleMs = 500) { return vokt::test::WaitForCompletion(graph, ms, settleMs); }
    int64_t Frame()
    {
        int64_t f = -1;
        graph.GetCurrentFrame(&f);
        return f;
    }
    // The frame number of the panel's kept record once it is the expected one (or the last seen), with the
    // renderers cued on their pictures.
    int64_t ShownFrame(int64_t expect)
    {
        OAFilterState fs = 0;
        graph.MediaControl()->GetState(vokt::test::kStateChangeBoundMs, &fs);
        MP4MetaSample r;
        r.frameNumber = -1;
        for (int i = 0; i < 400; ++i) {
            Pump(5);
            if (graph.GetFrameMetadata(&r, nullptr, nullptr) && r.frameNumber == expect) break;
        }
        return r.frameNumber;
    }
};

// FFmpeg's decoding of frame n, through the renderer's input format, as 32-bit BGRA.
inline std::vector<uint8_t> ReferenceFrame(const std::string& path, int64_t n, const char* via, int w, int h)
{
    const std::string cmd = "ffmpeg -nostdin -v error -i '" + path + "' -vf \"select=eq(n\\," + std::to_string(n) +
                            "),format=" + via + ",scale=" + std::to_string(w) + ":" + std::to_string(h) +
                            "\" -frames:v 1 -pix_fmt bgra -f rawvideo -";
    const std::string out = vokt::test::RunCommand(cmd);
    return std::vector<uint8_t>(out.begin(), out.end());
}

// PSNR of a picture (any size: the reference is scaled to it) against FFmpeg's frame n of the file
// decoded by way of the player's renderer input format.
inline double ImageMatch(Player& p, const QImage& shown, const std::string& path, int64_t n)
{
    if (shown.isNull()) return 0;
    CMediaType mt;
    ComPtr<IPin> in;
    GetConnectedInputPin(p.graph.VideoRenderer(), &in);
    if (in) in->ConnectionMediaType(&mt);
    // NV12 is converted as the planar picture it comes from (the renderer lays its chroma out planar).
    const char* via = mt.subtype == MEDIASUBTYPE_NV12   ? "yuv420p"
                      : mt.subtype == MEDIASUBTYPE_I420 ? "yuv420p"
                      : mt.subtype == MEDIASUBTYPE_YUY2 ? "yuyv422"
                                                        : "bgra";
    const std::vector<uint8_t> ref = ReferenceFrame(path, n, via, shown.width(), shown.height());
    std::vector<uint8_t> got(size_t(shown.width()) * shown.height() * 4);
    for (int y = 0; y < shown.height(); ++y)
        std::memcpy(got.data() + size_t(y) * shown.width() * 4, shown.constScanLine(y), size_t(shown.width()) * 4);
    if (got.size() != ref.size()) return 0;
    double se = 0;
    for (size_t i = 0; i < got.size(); ++i) se += (double(got[i]) - ref[i]) * (double(got[i]) - ref[i]);
    if (se == 0) return 100;
    return 10 * std::log10(255.0 * 255.0 * double(got.size()) / se);
}

// PSNR of the picture the player's video renderer shows against FFmpeg's frame n of the file.
inline double PictureMatch(Player& p, const std::string& path, int64_t n)
{
    return ImageMatch(p, p.VideoRenderer()->CurrentImage(), path, n);
}

// The file source and the demultiplexer in a graph without a clock, sinks and filters added on request.
struct DemuxGraph {
    ComPtr<IGraphBuilder> graph;
    ComPtr<IBaseFilter> source, filter;
    Mpeg4Demultiplexor* demux = nullptr;
    DemuxGraph()
    {
        CreateFilterGraph(&graph);
        graph.As<IMediaFilter>()->SetSyncSource(nullptr);
        CoCreateInstance(CLSID_AsyncReader, source);
        demux = new Mpeg4Demultiplexor();
        filter = ComPtr<IBaseFilter>(demux);
        graph->AddFilter(filter.Get(), "MP4 Demux");
    }
    ~DemuxGraph()
    {
        if (auto c = graph.As<IMediaControl>()) c->Stop();
    }
    HRESULT Load(const std::string& path)
    {
        graph->AddFilter(source.Get(), QString::fromStdString(path));
        source.As<IFileSourceFilter>()->Load(QString::fromStdString(path), nullptr);
        return ConnectFiltersDirect(graph.Get(), source.Get(), filter.Get());
    }
    std::vector<std::string> PinNames()
    {
        std::vector<std::string> names;
        for (int i = 0; i < demux->GetPinCount(); ++i) names.push_back(demux->GetPin(i)->Name().toStdString());
        return names;
    }
    // A recording sink connected to the output pin with the type given (or one they agree on).
    ComPtr<CRecordingSink> Sink(IPin* out, size_t capture = 64, const AM_MEDIA_TYPE* type = nullptr)
    {
        HRESULT hr = S_OK;
        ComPtr<CRecordingSink> sink(new CRecordingSink(&hr));
        sink->SetCaptureBytes(capture);
        graph->AddFilter(sink.Get(), QString());
        ComPtr<IPin> in;
        FindUnconnectedPin(sink.Get(), PINDIR_INPUT, &in);
        EXPECT_EQ(graph->ConnectDirect(out, in.Get(), type), S_OK);
        return sink;
    }
    void RunToEnd(std::initializer_list<CRecordingSink*> sinks)
    {
        graph.As<IMediaControl>()->Run();
        for (CRecordingSink* s : sinks) EXPECT_TRUE(s->WaitForEndOfStream(20000));
    }
};

} // namespace mp4player

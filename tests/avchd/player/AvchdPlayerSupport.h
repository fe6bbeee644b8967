#pragma once
// The AVCHD player graph in a test: two windows, the FFmpeg decoders of the catalogue, and helpers to
// wait for events and read the renderers.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QImage>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "avchd/AVCDemultiplexor.h"
#include "avchd/AVCPlayerGraph.h"
#include "avchd/AVCVideoMetaTrans.h"
#include "platform/codecs/CodecIds.h"
#include "platform/render/AudioRenderer.h"
#include "platform/render/VideoRenderer.h"
#include "tests/avchd/AvchdTestMedia.h"
#include "tests/common/FfmpegRaw.h"
#include "tests/common/PixelLoops.h"
#include "tests/common/PlayerTestSupport.h"
#include "tests/common/TestSupport.h"

namespace avchdtest {

constexpr UINT kNotifyMessage = WM_APP + 3;

using vokt::test::Pump;

struct PlayerWindows : vokt::test::PlayerWindows {
    PlayerWindows() : vokt::test::PlayerWindows({1000, 760}, {0, 0, 960, 544}, {0, 560, 960, 137}) {}
};

struct AvchdPlayer {
    PlayerWindows w;
    CAVCPlayerGraph graph;
    AvchdPlayer() { vokt::test::AttachPlayer(graph, w, kNotifyMessage); }
    // With the decoders a fresh install chooses: the program's own AVC decoder and FFmpeg's AC-3 decoder
    // (another video decoder when the test sets one).
    HRESULT Build(const std::string& path, int kind = 2, int32_t metaSource = 9)
    {
        graph.SetMetaSource(metaSource);
        return graph.Build(QString::fromStdString(path), kind, videoDecoder, videoDecoderName, CLSID_FfmpegAc3Decoder,
                           QStringLiteral("FFmpeg AC-3 Audio Decoder"), 700, 100);
    }
    CLSID videoDecoder = CLSID_OwnAvcDecoder;
    QString videoDecoderName = QStringLiteral("Intel QuickSync AVC/H.264 Video Decoder");
    vokt::render::CVideoRendererBase* VideoRenderer() const { return vokt::test::AsVideoRenderer(graph.VideoRenderer()); }
    vokt::render::CVideoRendererBase* MetaRenderer() const { return vokt::test::AsVideoRenderer(graph.MetaRenderer()); }
    vokt::render::CAudioRenderer* AudioRenderer() const { return vokt::test::FindAudioRenderer(graph.Graph()); }
    // Drains events until the first EC_COMPLETE and a settling time after it; the completions seen
    // (error aborts counted apart).
    int WaitForCompletion(int ms, int settleMs = 500, int* aborts = nullptr)
    {
        return vokt::test::WaitForCompletion(graph, ms, settleMs, aborts);
    }
    // Waits until the video renderer presented n frames (or the time runs out).
    // Until both the picture window and the panel window have shown n frames and the graph is settled
    // (a pause re-delivers the picture on screen: its second showing is awaited too).
    bool WaitForVideoFrames(int64_t n, int ms)
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms) {
            OAFilterState state = 0;
            if (VideoRenderer() && VideoRenderer()->FramesPresented() >= n &&
                (!MetaRenderer() || MetaRenderer()->FramesPresented() >= n) && graph.GetState(&state) == S_OK)
                return true;
            Pump(10);
        }
        return false;
    }
};

// Filters that bring FFmpeg's picture to BGRA the way the renderer converts.
constexpr const char* kRendererBgra = "format=yuv420p,scale=flags=bicubic";

// The frame FFmpeg decodes at display position n, converted to BGRA the way the renderer converts.
inline std::vector<uint8_t> FfmpegFrame(const std::string& path, int n)
{
    return vokt::test::SelectedFrames(path, {n}, "bgra", kRendererBgra).Copy(0);
}

// Several of those frames from one decode (one ffmpeg start), by display position.
inline std::map<int, std::vector<uint8_t>> FfmpegFrames(const std::string& path, std::vector<int> ns)
{
    std::sort(ns.begin(), ns.end());
    ns.erase(std::unique(ns.begin(), ns.end()), ns.end());
    std::map<int, std::vector<uint8_t>> frames;
    if (ns.empty()) return frames;
    const vokt::test::SelectedFrames decoded(path, ns, "bgra", kRendererBgra);
    for (size_t i = 0; i < ns.size(); ++i) frames[ns[i]] = decoded.Copy(i);
    return frames;
}

// PSNR of a picture against FFmpeg's frame of the same size; 0 for a picture of another size (the 1088
// coded lines of 1080-line H.264 are not the picture).
inline double Psnr(const QImage& shown, std::span<const uint8_t> ref)
{
    const int w = shown.width(), h = shown.height();
    if (w <= 0 || ref.size() != size_t(w) * size_t(h) * 4) return 0;
    // Alpha left out.
    const double sum = double(vokt::test::SquaredDifference(shown.constBits(), size_t(shown.bytesPerLine()), ref.data(),
                                                            size_t(w) * 4, size_t(w) * 4, size_t(h), true));
    const double mse = sum / (double(w) * h * 3);
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

} // namespace avchdtest

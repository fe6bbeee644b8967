// The video renderers under the offscreen platform: all five kinds, real-time playback to one
// EC_COMPLETE, the current image, a renderer swap while stopped, display changes.
#include <QApplication>
#include <QElapsedTimer>
#include <QPainter>
#include <QScreen>
#include <QWidget>
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "platform/codecs/CodecIds.h"
#include "platform/codecs/CodecInterfaces.h"
#include "platform/codecs/VideoDecoderFilter.h"
#include "platform/graph/SystemClock.h"
#include "platform/render/BilinearScaler.h"
#include "platform/render/RendererInterfaces.h"
#include "platform/render/VideoRenderer.h"
#include "tests/common/TestSupport.h"
#include "tests/common/Waiting.h"
#include "tests/platform/codecs/GraphTestSupport.h"
#include "tests/platform/codecs/MediaReader.h"
#include "tests/platform/codecs/PatternSource.h"

using namespace vokt::test;

namespace
{

// Configures a renderer of the kind for a window, as the player graphs do.
void Configure(int kind, IBaseFilter *r, QWidget *window)
{
    ComPtr<IBaseFilter> f(r);
    switch (kind) {
    case RendererKind_Vmr7Windowless:
    case RendererKind_Vmr9Windowless: {
        auto cfg = f.As<IVMRFilterConfig9>();
        ASSERT_TRUE(cfg);
        ASSERT_EQ(cfg->SetRenderingMode(VMR9Mode_Windowless), S_OK);
        ASSERT_EQ(cfg->SetNumberOfStreams(1), S_OK);
        auto wc = f.As<IVMRWindowlessControl9>();
        ASSERT_TRUE(wc);
        ASSERT_EQ(wc->SetVideoClippingWindow(window), S_OK);
        break;
    }
    case RendererKind_Vmr7Windowed:
    case RendererKind_Vmr9Windowed: {
        auto cfg = f.As<IVMRFilterConfig>();
        ASSERT_EQ(cfg->SetRenderingMode(VMRMode_Windowed), S_OK);
        auto vw = f.As<IVideoWindow>();
        ASSERT_TRUE(vw);
        ASSERT_EQ(vw->put_Visible(OAFALSE), S_OK);
        ASSERT_EQ(vw->put_AutoShow(OAFALSE), S_OK);
        ASSERT_EQ(vw->put_Owner(window), S_OK);
        ASSERT_EQ(vw->put_WindowStyle(WS_CHILD | WS_CLIPSIBLINGS), S_OK);
        ASSERT_EQ(vw->SetWindowPosition(0, 0, window->width(), window->height()), S_OK);
        ASSERT_EQ(vw->put_Visible(OATRUE), S_OK);
        break;
    }
    default: {
        auto gs = f.As<IMFGetService>();
        ASSERT_TRUE(gs);
        ComPtr<IMFVideoDisplayControl> dc;
        ASSERT_EQ(gs->GetService(MR_VIDEO_RENDER_SERVICE, &dc), S_OK);
        ASSERT_EQ(dc->SetVideoWindow(window), S_OK);
        break;
    }
    }
}

CLSID ClassOfKind(int kind)
{
    if (kind == RendererKind_Evr)
        return CLSID_EnhancedVideoRenderer;
    return (kind == RendererKind_Vmr7Windowless || kind == RendererKind_Vmr7Windowed) ? CLSID_VideoMixingRenderer
                                                                                      : CLSID_VideoMixingRenderer9;
}

// The renderer's current image as top-down BGRA bytes, through the face of its kind.
std::vector<uint8_t> CurrentImage(int kind, IBaseFilter *r, int *w, int *h)
{
    ComPtr<IBaseFilter> f(r);
    BITMAPINFOHEADER bih;
    const BYTE *bits = nullptr;
    BYTE *block = nullptr;
    DWORD size = 0;
    if (kind == RendererKind_Evr) {
        ComPtr<IMFVideoDisplayControl> dc;
        f.As<IMFGetService>()->GetService(MR_VIDEO_RENDER_SERVICE, &dc);
        bih.biSize = 40;
        LONGLONG t = 0;
        if (dc->GetCurrentImage(&bih, &block, &size, &t) != S_OK)
            return {};
        bits = block;
    } else if (kind == RendererKind_Vmr7Windowless || kind == RendererKind_Vmr9Windowless) {
        if (f.As<IVMRWindowlessControl>()->GetCurrentImage(&block) != S_OK)
            return {};
        ReadBitmapInfoHeader({block, 40}, bih);
        bits = block + 40;
    } else {
        long need = 0;
        auto bv = f.As<IBasicVideo>();
        if (bv->GetCurrentImage(&need, nullptr) != S_OK)
            return {};
        std::vector<long> buf(size_t(need) / sizeof(long) + 1);
        if (bv->GetCurrentImage(&need, buf.data()) != S_OK)
            return {};
        block = static_cast<BYTE *>(CoTaskMemAlloc(size_t(need)));
        std::memcpy(block, buf.data(), size_t(need));
        ReadBitmapInfoHeader({block, 40}, bih);
        bits = block + 40;
    }
    *w = bih.biWidth;
    *h = bih.biHeight;
    std::vector<uint8_t> out;
    for (int y = bih.biHeight - 1; y >= 0; --y)
        out.insert(out.end(), bits + y * bih.biWidth * 4, bits + (y + 1) * bih.biWidth * 4);
    CoTaskMemFree(block);
    return out;
}

// Colour bytes only (the fourth byte of RGB32 is not part of the picture).
std::vector<uint8_t> Bgr(const std::vector<uint8_t> &bgra)
{
    std::vector<uint8_t> out;
    out.reserve(bgra.size() / 4 * 3);
    for (size_t i = 0; i + 3 < bgra.size(); i += 4)
        out.insert(out.end(), {bgra[i], bgra[i + 1], bgra[i + 2]});
    return out;
}

// How far a picture the widget scales may lie from swscale's one-step scaling of it to RGB, per byte.
constexpr int kScaledLevels = 3;

// The largest difference of two pictures' bytes; 256 when their sizes differ.
int MaxDifference(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b)
{
    if (a.size() != b.size())
        return 256;
    int most = 0;
    for (size_t i = 0; i < a.size(); ++i)
        most = std::max(most, std::abs(int(a[i]) - int(b[i])));
    return most;
}

// The pattern source's picture (bottom-up RGB32) as top-down BGR.
std::vector<uint8_t> PatternBgr(const CPatternSource &src, int n, int w, int h)
{
    auto pic = src.Frame(n);
    std::vector<uint8_t> out;
    for (int y = h - 1; y >= 0; --y)
        for (int x = 0; x < w; ++x) {
            const uint8_t *p = pic.data() + (size_t(y) * w + x) * 4;
            out.insert(out.end(), {p[0], p[1], p[2]});
        }
    return out;
}

// An H.264 file's video, its source connected to the decoder, and a windowless renderer on `window`.
struct H264ToWindow {
    ComPtr<CFileStreamSource> source;
    ComPtr<IBaseFilter> decoder, renderer;
};

bool AddH264ToWindow(TestGraph &g, const std::string &path, QWidget *window, H264ToWindow *out)
{
    out->source = ComPtr<CFileStreamSource>(new CFileStreamSource());
    if (!out->source->Open(path, AVMEDIA_TYPE_VIDEO))
        return false;
    out->decoder = Create(CLSID_FfmpegH264Decoder);
    out->renderer = Create(CLSID_VideoMixingRenderer9);
    Configure(RendererKind_Vmr9Windowless, out->renderer.Get(), window);
    g.graph->AddFilter(out->source.Get(), "Source");
    g.graph->AddFilter(out->decoder.Get(), "Video Decoder");
    g.graph->AddFilter(out->renderer.Get(), "Video Mixing Renderer 9");
    return g.Direct(out->source.Get(), out->decoder.Get()) == S_OK;
}

} // namespace

// Each kind is created by its class id, configured as the player graphs do, shows the first frame when
// paused and keeps the last frame on screen when the stream ends.
TEST(renderVideoRenderer, AllFiveKindsRenderAndKeepTheCurrentImage)
{
    for (int kind = 1; kind <= 5; ++kind) {
        SCOPED_TRACE(kind);
        QWidget window;
        window.resize(400, 300);
        window.show();
        TestGraph g;
        g.NoClock();
        auto source = ComPtr<CPatternSource>(new CPatternSource(MEDIASUBTYPE_RGB32, 320, 240, 8));
        auto renderer = Create(ClassOfKind(kind));
        ASSERT_TRUE(renderer);
        Configure(kind, renderer.Get(), &window);
        EXPECT_EQ(renderer.As<IRendererKind>()->GetRendererKind(), kind);
        g.graph->AddFilter(source.Get(), "Source");
        g.graph->AddFilter(renderer.Get(), "Renderer");
        ASSERT_EQ(g.Direct(source.Get(), renderer.Get()), S_OK);

        ASSERT_TRUE(SUCCEEDED(g.control->Pause()));
        OAFilterState st = 0;
        EXPECT_EQ(g.control->GetState(vokt::test::kStateChangeBoundMs, &st), S_OK);
        EXPECT_EQ(st, State_Paused);
        int w = 0, h = 0;
        auto first = CurrentImage(kind, renderer.Get(), &w, &h);
        ASSERT_EQ(w, 320);
        ASSERT_EQ(h, 240);
        EXPECT_GE(Psnr(Bgr(first), PatternBgr(*source, 0, 320, 240)), 45.0);

        auto codes = g.RunToCompletion(10000);
        ASSERT_FALSE(codes.empty());
        EXPECT_EQ(codes.back(), EC_COMPLETE);
        auto last = CurrentImage(kind, renderer.Get(), &w, &h);
        EXPECT_GE(Psnr(Bgr(last), PatternBgr(*source, 7, 320, 240)), 45.0);
        // What the widget shows is that picture.
        auto *base = dynamic_cast<vokt::render::CVideoRendererBase *>(renderer.Get());
        ASSERT_TRUE(base);
        QApplication::processEvents();
        ASSERT_TRUE(base->VideoWidget());
        auto *vw = static_cast<vokt::render::CVideoWidget *>(base->VideoWidget());
        EXPECT_EQ(vw->CurrentImage(), base->CurrentImage());
        EXPECT_TRUE(vw->isVisible());
        g.control->Stop();
    }
}

// A DV clip plays in real time on the graph's clock and ends with exactly one EC_COMPLETE posted to the
// window; the picture left on screen is the clip's last frame.
TEST(renderVideoRenderer, ClipPlaysInRealTimeToOneComplete)
{
    struct Target : public QObject, public CMessageTarget {
        Target() : CMessageTarget(this) {}
        bool event(QEvent *e) override { return DispatchWindowMessage(e) || QObject::event(e); }
        LRESULT OnWindowMessage(UINT msg, WPARAM, LPARAM) override
        {
            if (msg == WM_APP + 1)
                ++posted;
            return 0;
        }
        int posted = 0;
    } target;

    const std::string path = Media("dv625_b.dv"); // 2 s, 50 frames
    QWidget window;
    window.resize(720, 576);
    window.show();
    TestGraph g;
    auto source = ComPtr<CFileStreamSource>(new CFileStreamSource());
    ASSERT_TRUE(source->Open(path, AVMEDIA_TYPE_VIDEO));
    auto decoder = Create(CLSID_DVVideoCodec);
    ASSERT_EQ(decoder.As<IIPDVDec>()->put_IPDisplay(DVRESOLUTION_FULL), S_OK); // the whole picture
    auto renderer = Create(CLSID_VideoMixingRenderer9);
    Configure(RendererKind_Vmr9Windowless, renderer.Get(), &window);
    g.graph->AddFilter(source.Get(), "Source");
    g.graph->AddFilter(decoder.Get(), "DV Decoder");
    g.graph->AddFilter(renderer.Get(), "Video Mixing Renderer 9");
    ASSERT_EQ(g.Direct(source.Get(), decoder.Get()), S_OK);
    ASSERT_EQ(g.graph->Connect(g.Pin(decoder.Get(), PINDIR_OUTPUT).Get(), g.Pin(renderer.Get(), PINDIR_INPUT).Get()),
              S_OK);
    ASSERT_EQ(g.events->SetNotifyWindow(&target, WM_APP + 1, 0), S_OK);
    ASSERT_TRUE(SUCCEEDED(g.control->Pause()));
    OAFilterState st;
    // The pause completes when the first picture is cued, which a busy machine can hold back for seconds:
    // the bound (here and below) only ends a hang.
    ASSERT_EQ(g.control->GetState(vokt::test::kStateChangeBoundMs, &st), S_OK);

    // Lateness the machine caused (threads of ours waiting for a processor) is allowed for on top of
    // the bounds; a late program is not.
    vokt::test::CMachineHold hold;
    QElapsedTimer t;
    t.start();
    ASSERT_TRUE(SUCCEEDED(g.control->Run()));
    int completes = 0;
    qint64 completedAt = -1;
    while (t.elapsed() < 6000 + hold.HeldMs() && (completedAt < 0 || t.elapsed() < completedAt + 500)) {
        long code = 0;
        LONG_PTR p1 = 0, p2 = 0;
        // The first call waits for an event: a loop that never sleeps takes a processor from the threads
        // under test, and on a busy machine makes the clip late itself.
        long wait = 5;
        while (g.events->GetEvent(&code, &p1, &p2, wait) == S_OK) {
            wait = 0;
            g.events->FreeEventParams(code, p1, p2);
            if (code == EC_COMPLETE) {
                ++completes;
                if (completedAt < 0)
                    completedAt = t.elapsed();
            }
        }
        QApplication::processEvents();
    }
    const qint64 held = hold.HeldMs();
    EXPECT_EQ(completes, 1);
    EXPECT_GE(target.posted, 1);
    // 50 frames at 25 per second: two seconds, not faster, hardly slower than the machine let it.
    EXPECT_GE(completedAt, 1900);
    EXPECT_LE(completedAt, 2600 + held) << "held back " << held << " ms";
    auto *base = dynamic_cast<vokt::render::CVideoRendererBase *>(renderer.Get());
    EXPECT_EQ(base->FramesPresented(), 50);
    int w = 0, h = 0;
    auto last = CurrentImage(RendererKind_Vmr9Windowless, renderer.Get(), &w, &h);
    ASSERT_EQ(w, 720);
    // The decoder handed the renderer NV12, whose chroma the renderer lays out planar again (exactly) before
    // turning it into RGB: FFmpeg's planar frame as FFmpeg turns it into RGB.
    CMediaType mt;
    ASSERT_EQ(g.Pin(decoder.Get(), PINDIR_OUTPUT)->ConnectionMediaType(&mt), S_OK);
    ASSERT_EQ(mt.subtype, MEDIASUBTYPE_NV12);
    const std::string planar = ScratchDir("clip") + "/frame49.yuv";
    RunCommand("ffmpeg -nostdin -v error -y -i '" + path +
               "' -vf \"select=eq(n\\,49)\" -frames:v 1 -pix_fmt yuv420p -f rawvideo '" + planar + "'");
    // Read as bytes: a text dump of a whole picture costs seconds to write and parse in the sanitized build.
    const std::string ref = RunCommand("ffmpeg -nostdin -v error -f rawvideo -pix_fmt yuv420p -s 720x576 -i '" +
                                       planar + "' -pix_fmt bgr24 -f rawvideo -");
    const std::vector<uint8_t> refBytes(ref.begin(), ref.end());
    EXPECT_EQ(refBytes.size(), size_t(720 * 576 * 3));
    EXPECT_GE(Psnr(Bgr(last), refBytes), 45.0);
}

// A DV clip (2 s, 50 frames) from its file through the DV decoder into a renderer of kind 2, paused.
struct DvClipGraph {
    QWidget window;
    TestGraph g;
    ComPtr<IBaseFilter> decoder, renderer;
    vokt::render::CVideoRendererBase *base = nullptr;
    vokt::codecs::CVideoDecoderFilter *dec = nullptr;

    explicit DvClipGraph(ComPtr<IReferenceClock> clock = nullptr, bool readyWhilePaused = false)
    {
        if (clock)
            g.graph.As<IMediaFilter>()->SetSyncSource(clock.Get());
        window.resize(720, 576);
        window.show();
        auto source = ComPtr<CFileStreamSource>(new CFileStreamSource());
        EXPECT_TRUE(source->Open(Media("dv625_b.dv"), AVMEDIA_TYPE_VIDEO));
        decoder = Create(CLSID_DVVideoCodec);
        renderer = Create(CLSID_VideoMixingRenderer9);
        Configure(RendererKind_Vmr9Windowless, renderer.Get(), &window);
        g.graph->AddFilter(source.Get(), "Source");
        g.graph->AddFilter(decoder.Get(), "DV Decoder");
        g.graph->AddFilter(renderer.Get(), "Video Mixing Renderer 9");
        EXPECT_EQ(g.Direct(source.Get(), decoder.Get()), S_OK);
        EXPECT_EQ(
            g.graph->Connect(g.Pin(decoder.Get(), PINDIR_OUTPUT).Get(), g.Pin(renderer.Get(), PINDIR_INPUT).Get()),
            S_OK);
        base = dynamic_cast<vokt::render::CVideoRendererBase *>(renderer.Get());
        dec = dynamic_cast<vokt::codecs::CVideoDecoderFilter *>(decoder.Get());
        if (base && readyWhilePaused)
            base->SetReadyWhilePaused(true);
        EXPECT_TRUE(SUCCEEDED(g.control->Pause()));
        OAFilterState st;
        EXPECT_EQ(g.control->GetState(vokt::test::kStateChangeBoundMs, &st), S_OK);
    }
    // Takes the graph's events until EC_COMPLETE or the time-out; the completes seen.
    int Completes(QElapsedTimer &t, qint64 until, qint64 *completedAt)
    {
        int completes = 0;
        while (t.elapsed() < until && completes == 0) {
            long code = 0;
            LONG_PTR p1 = 0, p2 = 0;
            while (g.events->GetEvent(&code, &p1, &p2, 0) == S_OK) {
                g.events->FreeEventParams(code, p1, p2);
                if (code == EC_COMPLETE && completes++ == 0)
                    *completedAt = t.elapsed();
            }
            vokt::test::ProcessEventsOrSleep(5);
        }
        return completes;
    }
};

// A 4:2:0 H.264 picture goes from the decoder to the renderer as it was decoded, not copied into the
// sample first: the renderer converts it itself. What it shows, paused on the first picture and at the end
// of the stream, is FFmpeg's decoding of that picture turned into RGB exactly.
TEST(renderVideoRenderer, DecodedPicturesAreHandedOverAndShownExactly)
{
    const std::string path = Media("h264_aac.mp4"); // 1280x720, 50 frames, B-frames
    QWidget window;
    window.resize(1280, 720);
    window.show();
    TestGraph g;
    g.NoClock();
    H264ToWindow chain;
    ASSERT_TRUE(AddH264ToWindow(g, path, &window, &chain));
    const ComPtr<IBaseFilter> &decoder = chain.decoder, &renderer = chain.renderer;
    // Planar 4:2:0, as the MP4 player connects them.
    CMediaType mt;
    {
        ComPtr<IEnumMediaTypes> e;
        AM_MEDIA_TYPE *offered = nullptr;
        ULONG got = 0;
        ASSERT_EQ(g.Pin(decoder.Get(), PINDIR_OUTPUT)->EnumMediaTypes(&e), S_OK);
        ASSERT_EQ(e->Next(1, &offered, &got), S_OK);
        const CMediaType first(*offered);
        DeleteMediaType(offered);
        vokt::codecs::VideoDesc desc;
        ASSERT_TRUE(vokt::codecs::VideoDescFromMediaType(first, &desc));
        const CMediaType planar =
            vokt::codecs::MakeVideoType(MEDIASUBTYPE_I420, desc, first.formattype == FORMAT_VideoInfo2);
        ASSERT_EQ(g.Direct(decoder.Get(), renderer.Get(), &planar), S_OK);
    }
    ASSERT_EQ(g.Pin(decoder.Get(), PINDIR_OUTPUT)->ConnectionMediaType(&mt), S_OK);
    vokt::codecs::PictureLayout in;
    ASSERT_TRUE(vokt::codecs::PictureLayoutFromMediaType(mt, &in));
    ASSERT_EQ(in.format, AV_PIX_FMT_YUV420P);
    auto *dec = dynamic_cast<vokt::codecs::CVideoDecoderFilter *>(decoder.Get());
    auto *base = dynamic_cast<vokt::render::CVideoRendererBase *>(renderer.Get());
    ASSERT_TRUE(dec && base);

    // FFmpeg's picture n as the renderer's own conversion turns it into BGRA.
    auto expected = [&](int64_t n) {
        std::vector<uint8_t> yuv = FfmpegFrame(path, n, "yuv420p", 1280, 720);
        const vokt::codecs::PictureLayout planar{AV_PIX_FMT_YUV420P, 1280, 720, 1280, false};
        std::vector<uint8_t> bgra(size_t(1280) * 720 * 4);
        vokt::codecs::CVideoConverter convert;
        EXPECT_EQ(yuv.size(), vokt::codecs::PictureSize(planar));
        if (yuv.size() == vokt::codecs::PictureSize(planar)) {
            EXPECT_EQ(convert.Convert(yuv.data(), planar, bgra.data(), {AV_PIX_FMT_BGRA, 1280, 720, 1280 * 4, false}),
                      S_OK);
        }
        return Bgr(bgra);
    };
    ASSERT_TRUE(SUCCEEDED(g.control->Pause()));
    OAFilterState st;
    ASSERT_EQ(g.control->GetState(vokt::test::kStateChangeBoundMs, &st), S_OK);
    int w = 0, h = 0;
    auto first = Bgr(CurrentImage(RendererKind_Vmr9Windowless, renderer.Get(), &w, &h));
    ASSERT_EQ(w, 1280);
    EXPECT_TRUE(first == expected(0)) << "paused picture differs, PSNR " << Psnr(first, expected(0));
    EXPECT_GE(dec->PicturesHandedOver(), 1);

    auto codes = g.RunToCompletion();
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(codes.back(), EC_COMPLETE);
    EXPECT_EQ(base->FramesPresented(), 50);
    // Running, every picture went over as decoded (the cue's picture was decoded again, not shown).
    EXPECT_GE(dec->PicturesHandedOver(), 50);
    auto last = Bgr(CurrentImage(RendererKind_Vmr9Windowless, renderer.Get(), &w, &h));
    EXPECT_TRUE(last == expected(49)) << "last picture differs, PSNR " << Psnr(last, expected(49));
    g.control->Stop();
}

// Shown at half its size, a decoded picture is converted straight to that size: the widget holds the
// scaled picture (within 3 levels of FFmpeg's own one-step scaling of that frame to RGB, which the widget
// does in two: swscale's planar scalers, then its own conversion), while the current image stays the whole
// picture, exactly as decoded. A widget made larger again shows the whole picture until the next one.
TEST(renderVideoRenderer, PicturesShownSmallerAreScaledOnceAndTheCurrentImageStaysExact)
{
    const std::string path = Media("h264_aac.mp4"); // 1280x720, 50 frames
    QWidget window;
    window.resize(640, 360);
    window.show();
    TestGraph g;
    g.NoClock();
    H264ToWindow chain;
    ASSERT_TRUE(AddH264ToWindow(g, path, &window, &chain));
    const ComPtr<IBaseFilter> &decoder = chain.decoder, &renderer = chain.renderer;
    ASSERT_EQ(g.graph->Connect(g.Pin(decoder.Get(), PINDIR_OUTPUT).Get(), g.Pin(renderer.Get(), PINDIR_INPUT).Get()),
              S_OK);
    CMediaType mt;
    ASSERT_EQ(g.Pin(decoder.Get(), PINDIR_OUTPUT)->ConnectionMediaType(&mt), S_OK);
    vokt::codecs::PictureLayout in;
    ASSERT_TRUE(vokt::codecs::PictureLayoutFromMediaType(mt, &in));
    auto *base = dynamic_cast<vokt::render::CVideoRendererBase *>(renderer.Get());
    auto *dec = dynamic_cast<vokt::codecs::CVideoDecoderFilter *>(decoder.Get());
    ASSERT_TRUE(base && dec);
    QApplication::processEvents();

    // FFmpeg's picture n in the sample's own format, scaled as the renderer scales it: the decoded picture
    // handed over (4:2:0, whatever the connection's format) must show exactly that.
    const char *sampleFormat = av_get_pix_fmt_name(in.format);
    ASSERT_TRUE(sampleFormat);
    auto scaled = [&](int64_t n, QSize to = QSize(640, 360), AVPixelFormat format = AV_PIX_FMT_NONE) {
        if (format == AV_PIX_FMT_NONE)
            format = in.format;
        std::vector<uint8_t> yuv = FfmpegFrame(path, n, av_get_pix_fmt_name(format), 1280, 720);
        const vokt::codecs::PictureLayout layout{format, 1280, 720, 0, false};
        std::vector<uint8_t> bgra(size_t(to.width()) * to.height() * 4);
        uint8_t *src[4];
        int srcStride[4];
        SwsContext *sws = sws_getContext(1280, 720, format, to.width(), to.height(), AV_PIX_FMT_BGRA, SWS_BILINEAR,
                                         nullptr, nullptr, nullptr);
        uint8_t *dst[4] = {bgra.data(), nullptr, nullptr, nullptr};
        const int dstStride[4] = {to.width() * 4, 0, 0, 0};
        if (!sws || yuv.size() != vokt::codecs::PictureSize(layout) ||
            !vokt::codecs::MapPicture(yuv.data(), layout, src, srcStride) ||
            sws_scale(sws, src, srcStride, 0, 720, dst, dstStride) != to.height())
            ADD_FAILURE() << "no reference picture";
        sws_freeContext(sws);
        return Bgr(bgra);
    };

    // FFmpeg's picture n at its own size, as the renderer's conversion turns it into RGB.
    auto whole = [&](int64_t n) {
        std::vector<uint8_t> yuv = FfmpegFrame(path, n, "yuv420p", 1280, 720);
        const vokt::codecs::PictureLayout planar{AV_PIX_FMT_YUV420P, 1280, 720, 1280, false};
        std::vector<uint8_t> bgra(size_t(1280) * 720 * 4);
        vokt::codecs::CVideoConverter convert;
        if (yuv.size() != vokt::codecs::PictureSize(planar) ||
            convert.Convert(yuv.data(), planar, bgra.data(), {AV_PIX_FMT_BGRA, 1280, 720, 1280 * 4, false}) != S_OK)
            ADD_FAILURE() << "no reference picture";
        return Bgr(bgra);
    };
    auto windowPixels = [&](const QRect &r) {
        window.repaint(); // the update the last picture asked for, done now
        return window.screen()->grabWindow(window.winId()).toImage().copy(r).convertToFormat(QImage::Format_RGB32);
    };
    auto shownBgr = [](const QImage &img) {
        std::vector<uint8_t> out;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x) {
                const QRgb px = img.pixel(x, y);
                out.insert(out.end(), {uint8_t(qBlue(px)), uint8_t(qGreen(px)), uint8_t(qRed(px))});
            }
        return out;
    };
    struct Case {
        const char *when;
        int frame;
    };
    for (const Case &c : {Case{"paused", 0}, Case{"at the end", 49}}) {
        SCOPED_TRACE(c.when);
        if (c.frame == 0) {
            ASSERT_TRUE(SUCCEEDED(g.control->Pause()));
            OAFilterState st;
            ASSERT_EQ(g.control->GetState(vokt::test::kStateChangeBoundMs, &st), S_OK);
        } else {
            auto codes = g.RunToCompletion();
            ASSERT_FALSE(codes.empty());
            EXPECT_EQ(codes.back(), EC_COMPLETE);
        }
        QApplication::processEvents();
        auto *vw = static_cast<vokt::render::CVideoWidget *>(base->VideoWidget());
        ASSERT_TRUE(vw);
        const QImage shown = vw->CurrentImage();
        ASSERT_EQ(shown.size(), QSize(640, 360)) << "not converted at the size it is shown";
        EXPECT_EQ(vw->PictureRect(), QRect(0, 0, 640, 360));
        EXPECT_GE(Psnr(shownBgr(shown), FfmpegFrame(path, c.frame, "bgr24", 640, 360)), 30.0);
        const auto scaledRef = scaled(c.frame);
        EXPECT_LE(MaxDifference(shownBgr(shown), scaledRef), kScaledLevels)
            << sampleFormat << " shown picture differs, PSNR " << Psnr(shownBgr(shown), scaledRef);
        // The widget paints it straight into the window: the window holds the same picture.
        const auto inWindow = shownBgr(windowPixels(QRect(0, 0, 640, 360)));
        EXPECT_EQ(inWindow, shownBgr(shown));
        EXPECT_LE(MaxDifference(inWindow, scaledRef), kScaledLevels)
            << "window differs, PSNR " << Psnr(inWindow, scaledRef);
        if (c.frame > 0) {
            EXPECT_GE(dec->PicturesHandedOver(), 50) << "connected as " << sampleFormat;
        }
        int w = 0, h = 0;
        const auto current = Bgr(CurrentImage(RendererKind_Vmr9Windowless, renderer.Get(), &w, &h));
        ASSERT_EQ(w, 1280);
        ASSERT_EQ(h, 720);
        const auto expected = whole(c.frame);
        EXPECT_TRUE(current == expected) << "current image differs, PSNR " << Psnr(current, expected);
    }
    auto *vw = static_cast<vokt::render::CVideoWidget *>(base->VideoWidget());
    // Placed away from the window's corner at another size: the picture goes where it is placed, scaled
    // from the decoded picture, with black around it.
    auto wc = ComPtr<IBaseFilter>(renderer).As<IVMRWindowlessControl9>();
    ASSERT_TRUE(wc);
    window.resize(694, 400);
    // The picture's shape: 636x358 at (37, 21), a width the scaler writes past the end of its rows at.
    const RECT placed{35, 21, 675, 379};
    ASSERT_EQ(wc->SetVideoPosition(nullptr, &placed), S_OK);
    QApplication::processEvents();
    const QRect place(37, 21, 636, 358);
    ASSERT_EQ(vw->PictureRect(), place);
    const auto inWindow = shownBgr(windowPixels(place));
    const auto lastRef = scaled(49, place.size());
    EXPECT_LE(MaxDifference(inWindow, lastRef), kScaledLevels)
        << "placed picture differs, PSNR " << Psnr(inWindow, lastRef);
    const QImage all = windowPixels(QRect(0, 0, 694, 400));
    for (const QPoint at : {QPoint(0, 0), QPoint(36, 200), QPoint(673, 200), QPoint(300, 20), QPoint(300, 379)})
        EXPECT_EQ(all.pixel(at), qRgb(0, 0, 0)) << at.x() << "," << at.y();

    // Stretched to places of other shapes: as many rows as decoded (as a 4:3 DV or DVD picture is shown,
    // where swscale's one step places the chroma rows of 4:2:0 otherwise than those of NV12: the decoded
    // 4:2:0 picture is the reference), more rows, an odd width (swscale's one step interpolates the chroma
    // to every pixel there), an odd width with as many rows as decoded, a width the vector loop leaves pixels
    // of. Black stays around each place.
    ASSERT_EQ(wc->SetAspectRatioMode(VMR9ARMode_None), S_OK);
    for (const QRect stretched : {QRect(4, 0, 1100, 720), QRect(0, 2, 1280, 716), QRect(10, 8, 1262, 712),
                                  QRect(3, 1, 999, 700), QRect(1, 0, 1275, 720), QRect(0, 0, 1270, 720)}) {
        SCOPED_TRACE(std::to_string(stretched.width()) + "x" + std::to_string(stretched.height()));
        window.resize(1280, 720);
        const RECT at{stretched.left(), stretched.top(), stretched.right() + 1, stretched.bottom() + 1};
        ASSERT_EQ(wc->SetVideoPosition(nullptr, &at), S_OK);
        QApplication::processEvents();
        ASSERT_EQ(vw->PictureRect(), stretched);
        const auto shownThere = shownBgr(windowPixels(stretched));
        const auto ref = scaled(49, stretched.size(), AV_PIX_FMT_YUV420P);
        EXPECT_LE(MaxDifference(shownThere, ref), kScaledLevels) << "PSNR " << Psnr(shownThere, ref);
        EXPECT_EQ(vw->CurrentImage().size(), stretched.size());
        EXPECT_EQ(shownBgr(vw->CurrentImage()), shownThere);
        const QImage around = windowPixels(QRect(0, 0, 1280, 720));
        if (stretched.left() > 0) {
            EXPECT_EQ(around.pixel(stretched.left() - 1, stretched.center().y()), qRgb(0, 0, 0));
        }
        if (stretched.right() < 1279) {
            EXPECT_EQ(around.pixel(stretched.right() + 1, stretched.center().y()), qRgb(0, 0, 0));
        }
    }
    ASSERT_EQ(wc->SetAspectRatioMode(VMR9ARMode_LetterBox), S_OK);

    // Made as large as the picture: the widget shows the whole picture at once.
    const RECT full{0, 0, 1280, 720};
    ASSERT_EQ(wc->SetVideoPosition(nullptr, &full), S_OK);
    window.resize(1280, 720);
    QApplication::processEvents();
    EXPECT_EQ(vw->PictureRect(), QRect(0, 0, 1280, 720));
    EXPECT_EQ(vw->CurrentImage(), base->CurrentImage());
    g.control->Stop();
}

// A clock at an eighth of real speed: the pictures fall due 320 ms apart, so how far the decoder gets
// ahead of the screen does not depend on how busy the machine is.
class CSlowClock : public CUnknown, public IReferenceClock
{
public:
    HRESULT GetTime(REFERENCE_TIME *t) override
    {
        *t = m_base + (CSystemClock::Now() - m_base) / 8;
        return S_OK;
    }

private:
    const REFERENCE_TIME m_base = CSystemClock::Now();
};

// Running against the clock, the decoder works ahead of the pictures' times instead of being held to
// each picture's period, while every picture still waits for its own time: none early, each once, and
// the end of the stream is reported only once the last one has been shown.
TEST(renderVideoRenderer, PicturesAreDecodedAheadAndShownAtTheirTimes)
{
    {
        DvClipGraph c(ComPtr<IReferenceClock>(new CSlowClock()));
        ASSERT_TRUE(c.base && c.dec);
        ASSERT_TRUE(SUCCEEDED(c.g.control->Run()));
        // The decoder counts a picture before it hands it on; held to each picture's time it would be at
        // most one ahead of the screen.
        QElapsedTimer t;
        t.start();
        int64_t ahead = 0, shown = 0;
        while (t.elapsed() < 5000 && ahead < 6) {
            vokt::test::ProcessEventsOrSleep(5);
            shown = c.base->FramesPresented();
            ahead = c.dec->FramesDecoded() - shown;
        }
        EXPECT_GE(ahead, 6);
        // Nothing was shown before its time to get there.
        EXPECT_LE(shown, 1 + t.elapsed() / 320 + 1);
    }
    DvClipGraph c;
    ASSERT_TRUE(c.base);
    QElapsedTimer t;
    t.start();
    ASSERT_TRUE(SUCCEEDED(c.g.control->Run()));
    qint64 completedAt = -1;
    const int completes = c.Completes(t, 8000, &completedAt);
    ASSERT_EQ(completes, 1);
    // The 50th picture is due 1.96 s after the run; the end comes after it, never before.
    EXPECT_GE(completedAt, 1900);
    EXPECT_EQ(c.base->FramesPresented(), 50);
    EXPECT_EQ(c.base->CurrentImageTime(), 49 * 400000);
    const auto times = c.base->PresentationTimeliness();
    EXPECT_EQ(times.shown, 49); // the first was shown by the pause
    int64_t counted = 0;
    for (int64_t n : times.byMs)
        counted += n;
    EXPECT_EQ(counted, 49);
    EXPECT_GE(times.worst, 0);
    // A busy machine may show some late: each noted with its own times, and every one that late noted.
    int64_t from20 = 0, from21 = 0;
    for (size_t ms = 20; ms < times.byMs.size(); ++ms)
        (ms == 20 ? from20 : from21) += times.byMs[ms];
    from20 += from21;
    EXPECT_LE(int64_t(times.late.size()), from20);
    EXPECT_GE(int64_t(times.late.size()), from21);
    for (const auto &l : times.late) {
        EXPECT_GT(l.shownAt - l.due, vokt::render::CVideoRendererBase::Timeliness::kLateNoted);
        EXPECT_GT(l.queuedAt, 0);
        EXPECT_LE(l.queuedAt, l.shownAt);
    }
    // Nothing more arrives after the end.
    QApplication::processEvents(QEventLoop::AllEvents, 200);
    long code = 0;
    LONG_PTR p1 = 0, p2 = 0;
    while (c.g.events->GetEvent(&code, &p1, &p2, 0) == S_OK) {
        c.g.events->FreeEventParams(code, p1, p2);
        EXPECT_NE(code, EC_COMPLETE);
    }
}

// Pausing a running graph shows none of the pictures already waiting for their times until it runs
// again; then each is shown once, and a seek while paused drops them: the picture shown is the new
// position's.
TEST(renderVideoRenderer, PauseHoldsAndSeekDropsThePicturesWaiting)
{
    {
        DvClipGraph c;
        ASSERT_TRUE(c.base);
        QElapsedTimer t;
        t.start();
        ASSERT_TRUE(SUCCEEDED(c.g.control->Run()));
        while (t.elapsed() < 5000 && c.base->FramesPresented() < 10)
            vokt::test::ProcessEventsOrSleep(5);
        ASSERT_TRUE(SUCCEEDED(c.g.control->Pause()));
        OAFilterState st;
        ASSERT_EQ(c.g.control->GetState(vokt::test::kStateChangeBoundMs, &st), S_OK);
        const int64_t atPause = c.base->FramesPresented();
        const REFERENCE_TIME imageAtPause = c.base->CurrentImageTime();
        QElapsedTimer held;
        held.start();
        while (held.elapsed() < 400)
            vokt::test::ProcessEventsOrSleep(5);
        EXPECT_EQ(c.base->FramesPresented(), atPause);
        EXPECT_EQ(c.base->CurrentImageTime(), imageAtPause);
        // Running again goes on from the picture after the one on screen, to one complete, each once.
        ASSERT_TRUE(SUCCEEDED(c.g.control->Run()));
        qint64 completedAt = -1;
        EXPECT_EQ(c.Completes(t, t.elapsed() + 8000, &completedAt), 1);
        EXPECT_EQ(c.base->FramesPresented(), 50);
        EXPECT_EQ(c.base->CurrentImageTime(), 49 * 400000);
    }
    {
        DvClipGraph c;
        ASSERT_TRUE(c.base);
        QElapsedTimer t;
        t.start();
        ASSERT_TRUE(SUCCEEDED(c.g.control->Run()));
        while (t.elapsed() < 5000 && c.base->FramesPresented() < 5)
            vokt::test::ProcessEventsOrSleep(5);
        ASSERT_TRUE(SUCCEEDED(c.g.control->Pause()));
        OAFilterState st;
        ASSERT_EQ(c.g.control->GetState(vokt::test::kStateChangeBoundMs, &st), S_OK);
        // Back to frame 2 while paused: the pictures that were waiting are gone, frame 2 is cued.
        LONGLONG to = 2 * 400000;
        ASSERT_EQ(c.g.seeking->SetPositions(&to, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning),
                  S_OK);
        ASSERT_EQ(c.g.control->GetState(vokt::test::kStateChangeBoundMs, &st), S_OK);
        EXPECT_EQ(c.base->CurrentImageTime(), 0); // the new segment starts at the seek position
        LONGLONG pos = -1;
        ASSERT_EQ(c.base->GetCurrentPosition(&pos), S_OK);
        EXPECT_EQ(pos, to);
        ASSERT_TRUE(SUCCEEDED(c.g.control->Run()));
        qint64 completedAt = -1;
        const qint64 ranAt = t.elapsed();
        EXPECT_EQ(c.Completes(t, t.elapsed() + 8000, &completedAt), 1);
        // Frames 3 to 49 at their times after the new run.
        EXPECT_GE(completedAt - ranAt, 1800);
        EXPECT_EQ(c.base->CurrentImageTime(), 47 * 400000);
    }
}

// Readied while paused, the renderer lets the decoder go on past the paused picture: the pictures after it
// wait converted for the run, none shown early, and the run shows each once at its time. From near the
// end every remaining picture is readied and the end of the stream waits for the run (or a stop) rather
// than completing while paused. Without it the paused picture holds the decoder.
TEST(renderVideoRenderer, ReadiedWhilePausedTheRunStartsOnPicturesDecodedDuringThePause)
{
    {
        DvClipGraph held;
        ASSERT_TRUE(held.base);
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 500)
            vokt::test::ProcessEventsOrSleep(5);
        EXPECT_EQ(held.base->PicturesWaiting(), 0u);
    }
    const struct {
        int seekTo; // frame the paused graph is set to first (0: stays at the start)
        bool stop;  // stops instead of running
    } cases[] = {{0, false}, {2, false}, {45, false}, {45, true}};
    for (const auto &k : cases) {
        SCOPED_TRACE(testing::Message() << "from frame " << k.seekTo << (k.stop ? ", stopped" : ", run"));
        DvClipGraph c(nullptr, true);
        ASSERT_TRUE(c.base);
        OAFilterState st;
        int64_t cues = 1;
        if (k.seekTo > 0) {
            LONGLONG to = k.seekTo * 400000LL;
            ASSERT_EQ(c.g.seeking->SetPositions(&to, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning),
                      S_OK);
            ASSERT_EQ(c.g.control->GetState(vokt::test::kStateChangeBoundMs, &st), S_OK);
            ++cues;
        }
        const size_t remaining = size_t(49 - k.seekTo);
        const size_t wanted = std::min<size_t>(remaining, 6);
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 10000 && c.base->PicturesWaiting() < wanted)
            vokt::test::ProcessEventsOrSleep(5);
        ASSERT_GE(c.base->PicturesWaiting(), wanted);
        EXPECT_LE(c.base->PicturesWaiting(), remaining);
        // Still paused on the picture asked for, and no end reported while paused.
        qint64 completedAt = -1;
        EXPECT_EQ(c.Completes(t, t.elapsed() + 300, &completedAt), 0);
        EXPECT_EQ(c.base->FramesPresented(), cues);
        EXPECT_EQ(c.base->CurrentImageTime(), 0);
        if (k.stop) {
            QElapsedTimer stopping;
            stopping.start();
            ASSERT_TRUE(SUCCEEDED(c.g.control->Stop()));
            EXPECT_LT(stopping.elapsed(), 2000);
            EXPECT_EQ(c.base->PicturesWaiting(), 0u);
            continue;
        }
        const qint64 ranAt = t.elapsed();
        ASSERT_TRUE(SUCCEEDED(c.g.control->Run()));
        ASSERT_EQ(c.Completes(t, t.elapsed() + 8000, &completedAt), 1);
        // The last picture is due one period short of the remaining ones' span after the run; the end
        // comes after it.
        EXPECT_GE(completedAt - ranAt, qint64(remaining) * 40 - 40);
        EXPECT_EQ(c.base->FramesPresented(), cues + int64_t(remaining));
        EXPECT_EQ(c.base->CurrentImageTime(), REFERENCE_TIME(remaining) * 400000);
        EXPECT_EQ(c.base->PresentationTimeliness().shown, int64_t(remaining));
    }
}

// With the graph stopped the renderer can be taken out and another kind put in its place.
TEST(renderVideoRenderer, SwappedWhileStopped)
{
    QWidget window;
    window.resize(400, 300);
    window.show();
    TestGraph g;
    g.NoClock();
    auto source = ComPtr<CPatternSource>(new CPatternSource(MEDIASUBTYPE_RGB24, 320, 240, 4));
    auto first = Create(CLSID_VideoMixingRenderer);
    Configure(RendererKind_Vmr7Windowless, first.Get(), &window);
    g.graph->AddFilter(source.Get(), "Source");
    g.graph->AddFilter(first.Get(), "Video Mixing Renderer 7");
    ASSERT_EQ(g.Direct(source.Get(), first.Get()), S_OK);
    ASSERT_TRUE(SUCCEEDED(g.control->Pause()));
    OAFilterState st;
    ASSERT_EQ(g.control->GetState(vokt::test::kStateChangeBoundMs, &st), S_OK);
    ASSERT_EQ(g.control->Stop(), S_OK);

    auto out = g.Pin(source.Get(), PINDIR_OUTPUT);
    ComPtr<IPin> rin = g.Pin(first.Get(), PINDIR_INPUT);
    ASSERT_EQ(g.graph->Disconnect(out.Get()), S_OK);
    ASSERT_EQ(g.graph->Disconnect(rin.Get()), S_OK);
    ASSERT_EQ(g.graph->RemoveFilter(first.Get()), S_OK);
    first = nullptr;

    auto evr = Create(CLSID_EnhancedVideoRenderer);
    Configure(RendererKind_Evr, evr.Get(), &window);
    g.graph->AddFilter(evr.Get(), "EVR");
    ASSERT_EQ(g.graph->ConnectDirect(out.Get(), g.Pin(evr.Get(), PINDIR_INPUT).Get(), nullptr), S_OK);
    auto codes = g.RunToCompletion(10000);
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(codes.back(), EC_COMPLETE);
    int w = 0, h = 0;
    auto img = CurrentImage(RendererKind_Evr, evr.Get(), &w, &h);
    EXPECT_EQ(w, 320);
    EXPECT_FALSE(img.empty());
}

// A display change reaches the graph's owner as EC_DISPLAY_CHANGED naming the renderer's input pin.
TEST(renderVideoRenderer, DisplayChangeRaisesEvent)
{
    QWidget window;
    window.resize(200, 150);
    window.show();
    TestGraph g;
    auto source = ComPtr<CPatternSource>(new CPatternSource(MEDIASUBTYPE_RGB32, 64, 48, 1));
    auto r = Create(CLSID_VideoMixingRenderer9);
    Configure(RendererKind_Vmr9Windowless, r.Get(), &window);
    g.graph->AddFilter(source.Get(), "Source");
    g.graph->AddFilter(r.Get(), "Renderer");
    ASSERT_EQ(g.Direct(source.Get(), r.Get()), S_OK);
    ASSERT_EQ(g.events->CancelDefaultHandling(EC_DISPLAY_CHANGED), S_OK);
    ASSERT_EQ(r.As<IVMRWindowlessControl9>()->DisplayModeChanged(), S_OK);
    long code = 0;
    LONG_PTR p1 = 0, p2 = 0;
    ASSERT_EQ(g.events->GetEvent(&code, &p1, &p2, 1000), S_OK);
    EXPECT_EQ(code, EC_DISPLAY_CHANGED);
    EXPECT_EQ(reinterpret_cast<IPin *>(p1), g.Pin(r.Get(), PINDIR_INPUT).Get());
    EXPECT_EQ(p2, 0);
    g.events->FreeEventParams(code, p1, p2);
}

// Placement faces: native size and aspect, positions, aspect mode, and the enhanced renderer's snapshot of
// the destination.
TEST(renderVideoRenderer, PositionsAndNativeSize)
{
    QWidget window;
    window.resize(640, 480);
    window.show();
    TestGraph g;
    g.NoClock();
    auto source = ComPtr<CPatternSource>(new CPatternSource(MEDIASUBTYPE_RGB32, 320, 180, 2));
    auto evr = Create(CLSID_EnhancedVideoRenderer);
    Configure(RendererKind_Evr, evr.Get(), &window);
    g.graph->AddFilter(source.Get(), "Source");
    g.graph->AddFilter(evr.Get(), "EVR");
    ASSERT_EQ(g.Direct(source.Get(), evr.Get()), S_OK);
    ComPtr<IMFVideoDisplayControl> dc;
    evr.As<IMFGetService>()->GetService(MR_VIDEO_RENDER_SERVICE, &dc);
    SIZE native, aspect;
    ASSERT_EQ(dc->GetNativeVideoSize(&native, &aspect), S_OK);
    EXPECT_EQ(native, (SIZE{320, 180}));
    EXPECT_EQ(aspect.cx * 180, aspect.cy * 320);
    ASSERT_EQ(dc->SetAspectRatioMode(MFVideoARMode_PreservePicture), S_OK);
    RECT dst{0, 0, 640, 480};
    ASSERT_EQ(dc->SetVideoPosition(nullptr, &dst), S_OK);
    ASSERT_TRUE(SUCCEEDED(g.control->Pause()));
    OAFilterState st;
    ASSERT_EQ(g.control->GetState(vokt::test::kStateChangeBoundMs, &st), S_OK);
    // The snapshot of a 640x480 destination holds the 16:9 picture letterboxed: black bars above and below.
    BITMAPINFOHEADER bih;
    bih.biSize = 40;
    BYTE *bits = nullptr;
    DWORD size = 0;
    LONGLONG ts = -1;
    ASSERT_EQ(dc->GetCurrentImage(&bih, &bits, &size, &ts), S_OK);
    EXPECT_EQ(bih.biWidth, 640);
    EXPECT_EQ(bih.biHeight, 480);
    EXPECT_EQ(size, 640u * 480u * 4u);
    EXPECT_EQ(ts, 0);
    auto px = [&](int x, int y) { return bits + (size_t(479 - y) * 640 + x) * 4; };
    EXPECT_EQ(px(320, 10)[0] + px(320, 10)[1] + px(320, 10)[2], 0);    // bar
    EXPECT_GT(px(320, 240)[0] + px(320, 240)[1] + px(320, 240)[2], 0); // picture
    CoTaskMemFree(bits);
    bih.biSize = 0;
    EXPECT_EQ(dc->GetCurrentImage(&bih, &bits, &size, &ts), E_INVALIDARG);
    MFVideoNormalizedRect badSrc{0.5f, 0, 0.4f, 1};
    EXPECT_EQ(dc->SetVideoPosition(&badSrc, nullptr), E_INVALIDARG);
    EXPECT_EQ(dc->SetAspectRatioMode(7), E_INVALIDARG);

    // Mixing renderer: the mode cannot change once connected.
    auto vmr = Create(CLSID_VideoMixingRenderer9);
    auto cfg = vmr.As<IVMRFilterConfig9>();
    EXPECT_EQ(cfg->SetRenderingMode(VMR9Mode_Renderless), E_INVALIDARG);
    EXPECT_EQ(cfg->SetRenderingMode(VMR9Mode_Windowless), S_OK);
    EXPECT_EQ(vmr.As<IVideoWindow>()->put_Owner(&window), E_NOINTERFACE);
    g.control->Stop();
}

// The graph's intelligent connection finds the codec filters in the catalogue: DV straight to a renderer
// gets the DV decoder inserted; a compressed audio pin renders through its decoder to the audio renderer.
TEST(renderVideoRenderer, IntelligentConnectInsertsCatalogueFilters)
{
    QWidget window;
    window.resize(320, 240);
    TestGraph g;
    auto dv = ComPtr<CFileStreamSource>(new CFileStreamSource());
    ASSERT_TRUE(dv->Open(Media("dv625_b.dv"), AVMEDIA_TYPE_VIDEO));
    auto renderer = Create(CLSID_VideoMixingRenderer9);
    Configure(RendererKind_Vmr9Windowless, renderer.Get(), &window);
    g.graph->AddFilter(dv.Get(), "Source");
    g.graph->AddFilter(renderer.Get(), "Renderer");
    ASSERT_EQ(g.graph->Connect(g.Pin(dv.Get(), PINDIR_OUTPUT).Get(), g.Pin(renderer.Get(), PINDIR_INPUT).Get()), S_OK);
    ComPtr<IPin> peer;
    ASSERT_EQ(g.Pin(dv.Get(), PINDIR_OUTPUT)->ConnectedTo(&peer), S_OK);
    PIN_INFO info;
    peer->QueryPinInfo(&info);
    CLSID id;
    info.pFilter->GetClassID(&id);
    EXPECT_EQ(id, CLSID_DVVideoCodec);

    auto ac3 = ComPtr<CFileStreamSource>(new CFileStreamSource());
    ASSERT_TRUE(ac3->Open(Media("avchd.m2ts"), AVMEDIA_TYPE_AUDIO));
    g.graph->AddFilter(ac3.Get(), "Audio Source");
    ASSERT_EQ(g.graph->Render(g.Pin(ac3.Get(), PINDIR_OUTPUT).Get()), S_OK);
    bool haveAudioRenderer = false;
    ComPtr<IEnumFilters> e;
    g.graph->EnumFilters(&e);
    ComPtr<IBaseFilter> f;
    ULONG got = 0;
    while (e->Next(1, &f, &got) == S_OK) {
        f->GetClassID(&id);
        if (id == CLSID_DSoundRender)
            haveAudioRenderer = true;
    }
    EXPECT_TRUE(haveAudioRenderer);
}

// A 16:9 DV recording: the decoder announces the shape once it sees it, and the enhanced renderer
// reports it as the native aspect.
TEST(renderVideoRenderer, WidescreenDvShape)
{
    QWidget window;
    window.resize(320, 240);
    TestGraph g;
    g.NoClock();
    auto source = ComPtr<CFileStreamSource>(new CFileStreamSource());
    ASSERT_TRUE(source->Open(Media("dv625_wide.dv"), AVMEDIA_TYPE_VIDEO));
    auto decoder = Create(CLSID_DVVideoCodec);
    auto evr = Create(CLSID_EnhancedVideoRenderer);
    Configure(RendererKind_Evr, evr.Get(), &window);
    g.graph->AddFilter(source.Get(), "Source");
    g.graph->AddFilter(decoder.Get(), "DV Decoder");
    g.graph->AddFilter(evr.Get(), "EVR");
    ASSERT_EQ(g.Direct(source.Get(), decoder.Get()), S_OK);
    ASSERT_EQ(g.Direct(decoder.Get(), evr.Get()), S_OK);
    ComPtr<IMFVideoDisplayControl> dc;
    evr.As<IMFGetService>()->GetService(MR_VIDEO_RENDER_SERVICE, &dc);
    SIZE native, aspect;
    ASSERT_EQ(dc->GetNativeVideoSize(&native, &aspect), S_OK);
    EXPECT_EQ(aspect, (SIZE{4, 3})); // before the first frame: the DV default
    ASSERT_TRUE(SUCCEEDED(g.control->Pause()));
    OAFilterState st;
    ASSERT_EQ(g.control->GetState(vokt::test::kStateChangeBoundMs, &st), S_OK);
    ASSERT_EQ(dc->GetNativeVideoSize(&native, &aspect), S_OK);
    EXPECT_EQ(native, (SIZE{360, 288})); // the DV decoder's own half picture
    EXPECT_EQ(aspect, (SIZE{16, 9}));
    g.control->Stop();
}

// Pictures that reach the renderer after their time are reported upstream as late (sources use it to skip
// frames); pictures on time are not.
TEST(renderVideoRenderer, LatePicturesAreReportedUpstream)
{
    for (REFERENCE_TIME offset : {REFERENCE_TIME(0), REFERENCE_TIME(-10000000)}) {
        SCOPED_TRACE(offset);
        QWidget window;
        window.resize(160, 120);
        TestGraph g;
        auto source = ComPtr<CPatternSource>(new CPatternSource(MEDIASUBTYPE_RGB32, 64, 48, 5, offset));
        auto r = Create(CLSID_VideoMixingRenderer9);
        Configure(RendererKind_Vmr9Windowless, r.Get(), &window);
        g.graph->AddFilter(source.Get(), "Source");
        g.graph->AddFilter(r.Get(), "Renderer");
        ASSERT_EQ(g.Direct(source.Get(), r.Get()), S_OK);
        auto codes = g.RunToCompletion(5000);
        ASSERT_FALSE(codes.empty());
        // Frames stamped a second in the past are reported about a second late. On time, a busy machine can
        // still make a picture a little late, but never by anything near a second.
        if (offset < 0) {
            EXPECT_GT(source->LateReports(), 0);
            EXPECT_GE(source->MaxLate(), 9000000);
        } else {
            EXPECT_LT(source->MaxLate(), 5000000);
        }
    }
}

// An image presented one past the one before, at its own size in the same place, is painted again only where
// it changed: the window shows the new image there and keeps what it showed elsewhere. A count out of
// order, or none, paints the whole image.
TEST(renderVideoWidget, ImagesCountedInTurnArePaintedOnlyWhereTheyChanged)
{
    QWidget window;
    window.resize(200, 120);
    auto *widget = new vokt::render::CVideoWidget(&window);
    widget->setGeometry(0, 0, 200, 120);
    window.show();
    const QRect place(0, 10, 200, 100); // letterboxed in the widget
    auto filled = [](QRgb colour) {
        QImage img(200, 100, QImage::Format_RGB32);
        img.fill(colour);
        return img;
    };
    auto shown = [&] {
        // The repaints the presents asked for (queued calls that ask for the repaints in turn), no more.
        for (int i = 0; i < 3; ++i)
            QApplication::processEvents();
        return window.screen()->grabWindow(window.winId()).toImage().copy(place).convertToFormat(QImage::Format_RGB32);
    };
    const QImage red = filled(qRgb(255, 0, 0)), blue = filled(qRgb(0, 0, 255)), green = filled(qRgb(0, 255, 0));
    widget->Present(red, QSize(), 1, QRect(0, 0, 200, 100));
    ASSERT_EQ(shown(), red);

    struct Step {
        const char *what;
        const QImage &image;
        uint64_t serial;
        QRect changed;
        QRect painted; // in image coordinates; the rest keeps what was shown
    };
    const Step steps[] = {
        {"next, a part changed", blue, 2, QRect(10, 20, 30, 40), QRect(10, 20, 30, 40)},
        {"next, nothing changed", green, 3, QRect(), QRect()},
        {"next again, two parts", green, 4, QRect(50, 0, 10, 10), QRect(50, 0, 10, 10)},
        {"a count skipped", blue, 6, QRect(0, 0, 1, 1), QRect(0, 0, 200, 100)},
        {"not counted", red, 0, QRect(0, 0, 1, 1), QRect(0, 0, 200, 100)},
        {"counted again after none", green, 1, QRect(0, 0, 1, 1), QRect(0, 0, 200, 100)},
    };
    QImage expected = shown();
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        widget->Present(s.image, QSize(), s.serial, s.changed);
        if (!s.painted.isNull())
            QPainter(&expected).drawImage(s.painted.topLeft(), s.image, s.painted);
        EXPECT_EQ(shown(), expected);
    }
    // Two presents before one paint: both areas are painted, from the last image.
    widget->Present(red, QSize(), 2, QRect(0, 0, 20, 20));
    widget->Present(blue, QSize(), 3, QRect(100, 50, 20, 20));
    QPainter(&expected).drawImage(QPoint(0, 0), blue, QRect(0, 0, 20, 20));
    QPainter(&expected).drawImage(QPoint(100, 50), blue, QRect(100, 50, 20, 20));
    EXPECT_EQ(shown(), expected);
}

namespace
{

// swscale's one-step bilinear scaling of a 4:2:0 picture to BGRA, as BGR: the reference of every picture the
// widget scales.
std::vector<uint8_t> OneStepBgr(const std::vector<uint8_t> &yuv, int w, int h, QSize to)
{
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    const uint8_t *src[4] = {yuv.data(), yuv.data() + size_t(w) * h, yuv.data() + size_t(w) * h + size_t(cw) * ch,
                             nullptr};
    const int srcStride[4] = {w, cw, cw, 0};
    std::vector<uint8_t> bgra(size_t(to.width()) * to.height() * 4 + 64);
    uint8_t *dst[4] = {bgra.data(), nullptr, nullptr, nullptr};
    const int dstStride[4] = {to.width() * 4, 0, 0, 0};
    SwsContext *sws = sws_getContext(w, h, AV_PIX_FMT_YUV420P, to.width(), to.height(), AV_PIX_FMT_BGRA, SWS_BILINEAR,
                                     nullptr, nullptr, nullptr);
    if (!sws || sws_scale(sws, src, srcStride, 0, h, dst, dstStride) != to.height())
        ADD_FAILURE() << "no reference picture";
    sws_freeContext(sws);
    bgra.resize(size_t(to.width()) * to.height() * 4);
    return Bgr(bgra);
}

} // namespace

// The widget's own scaler against swscale's one step, at the sizes the families' pictures are shown at
// (HDV 1080 and 720 in its 960x540 window and at the fitted window's odd width, DV and DVD pictures in
// 768x576 with as many rows as decoded, 16:9 DVD letterboxed, wide DV, pictures at their own size) and others
// (enlarged, halved, odd widths, with rows
// kept too), on decoded camera pictures and on sharp-edged ones (pixel checkerboards and
// stripes, saturated chroma edges: where two filters' weights differ most). Every picture stays within
// the widget's levels of the reference; the vector loops give the plain loops' bytes; nothing is written
// between the rows.
TEST(renderBilinearScaler, StaysWithinLevelsOfSwscalesOneStep)
{
    // Sharp edges everywhere: 1-pixel checkerboard and 1-3-pixel stripes in the luma, chroma blocks
    // flipping between its extremes every few samples across and down.
    auto sharp = [](int w, int h) {
        const std::string graph =
            "color=c=black:s=" + std::to_string(w) + "x" + std::to_string(h) +
            ",format=yuv420p,geq=lum=if(lt(X\\,W/3)\\,16+219*mod(X+Y\\,2)\\,if(lt(X\\,2*W/3)\\,16+219*mod(floor(X/"
            "2)\\,2)\\,16+219*mod(floor(X/3)+floor(Y/2)\\,2)))"
            ":cb=16+224*mod(floor(X/3)+floor(Y/5)\\,2):cr=16+224*mod(floor(X/2)+floor(Y/3)\\,2)";
        return FfmpegFrame(graph, 0, "yuv420p", w, h, "-f lavfi");
    };
    struct Picture {
        const char *what;
        std::vector<uint8_t> yuv;
        int w, h;
        std::vector<QSize> shown;
    };
    const std::vector<QSize> hdvSizes = {QSize(960, 540), QSize(1611, 906), QSize(1920, 1080),
                                         QSize(959, 540), QSize(640, 360),  QSize(1440, 1079)};
    // At the picture's own size too, where swscale converts without scaling.
    const std::vector<QSize> hdv720Sizes = {QSize(1280, 720), QSize(960, 540), QSize(853, 480)};
    const std::vector<QSize> sdSizes = {QSize(720, 576),  QSize(768, 576), QSize(767, 576), QSize(768, 432),
                                        QSize(1024, 576), QSize(384, 288), QSize(1100, 576)};
    const Picture pictures[] = {
        {"HDV camera picture", FfmpegFrame(Media("hdv1080.m2t"), 3, "yuv420p", 1440, 1080), 1440, 1080, hdvSizes},
        {"sharp HDV-sized picture", sharp(1440, 1080), 1440, 1080, hdvSizes},
        {"HDV 720 camera picture", FfmpegFrame(Media("hdv720.m2t"), 3, "yuv420p", 1280, 720), 1280, 720, hdv720Sizes},
        {"DV picture", FfmpegFrame(Media("dv625.dv"), 0, "yuv420p", 720, 576), 720, 576, sdSizes},
        {"DVD picture", FfmpegFrame(Media("ps_pal.MOD"), 5, "yuv420p", 720, 576), 720, 576, sdSizes},
        {"sharp SD-sized picture", sharp(720, 576), 720, 576, sdSizes},
    };
    for (const Picture &p : pictures) {
        SCOPED_TRACE(p.what);
        const int cw = (p.w + 1) / 2, ch = (p.h + 1) / 2;
        ASSERT_EQ(p.yuv.size(), size_t(p.w) * p.h + 2 * size_t(cw) * ch);
        const uint8_t *planes[3] = {p.yuv.data(), p.yuv.data() + size_t(p.w) * p.h,
                                    p.yuv.data() + size_t(p.w) * p.h + size_t(cw) * ch};
        const int strides[3] = {p.w, cw, cw};
        for (const QSize to : p.shown) {
            SCOPED_TRACE(std::to_string(to.width()) + "x" + std::to_string(to.height()));
            // Rows 64 bytes apart beyond their pixels, that room filled to see it kept.
            const int stride = to.width() * 4 + 64;
            // The rows start 32-byte aligned, as a window's image does, so the vector loops' stores past the
            // caches run too.
            const size_t bytes = size_t(stride) * to.height();
            std::vector<uint8_t> out[2];
            uint8_t *at[2] = {};
            for (const bool vectors : {true, false}) {
                vokt::render::CBilinearToBgra scaler;
                ASSERT_TRUE(scaler.Init(p.w, p.h, to.width(), to.height(), vectors));
                const int i = vectors ? 0 : 1;
                out[i].assign(bytes + 32, 0xab);
                at[i] = out[i].data() + (32 - reinterpret_cast<uintptr_t>(out[i].data()) % 32) % 32;
                scaler.Scale(planes, strides, at[i], stride);
            }
            EXPECT_TRUE(std::equal(at[0], at[0] + bytes, at[1])) << "the vector loops differ from the plain ones";
            std::vector<uint8_t> rows;
            bool keptBetween = true;
            for (int y = 0; y < to.height(); ++y) {
                const uint8_t *row = at[0] + size_t(y) * stride;
                rows.insert(rows.end(), row, row + to.width() * 4);
                keptBetween =
                    keptBetween && std::all_of(row + to.width() * 4, row + stride, [](uint8_t b) { return b == 0xab; });
            }
            EXPECT_TRUE(keptBetween) << "written past a row";
            const auto shown = Bgr(rows), ref = OneStepBgr(p.yuv, p.w, p.h, to);
            EXPECT_LE(MaxDifference(shown, ref), kScaledLevels) << "PSNR " << Psnr(shown, ref);
        }
    }
}

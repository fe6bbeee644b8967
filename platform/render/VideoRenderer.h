#pragma once
// The video renderers: one Qt-widget renderer standing in for the mixing renderers 7 and 9 (windowless or
// windowed) and the enhanced renderer. It takes uncompressed video, presents each frame at its stream
// time on the graph's clock (at once without one), keeps the frame on screen for the current image,
// reports end of stream and raises EC_DISPLAY_CHANGED when the screen changes.
#include <QImage>
#include <QPointer>
#include <QRect>
#include <array>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/codecs/CodecMediaTypes.h"
#include "platform/codecs/SourcePicture.h"
#include "platform/codecs/VideoConverter.h"
#include "platform/graph/BaseFilter.h"
#include "platform/graph/BasePin.h"
#include "platform/graph/PosPassThru.h"
#include "platform/render/RendererInterfaces.h"
#include "platform/render/VideoWidget.h"

class QWidget;

namespace vokt::render
{

class CVideoRendererBase;

class CVideoRendererInputPin : public CRenderedInputPin
{
public:
    CVideoRendererInputPin(CVideoRendererBase *filter, CCritSec *lock, HRESULT *phr);
    HRESULT CheckMediaType(const CMediaType *pmt) override;
    HRESULT SetMediaType(const CMediaType *pmt) override;
    HRESULT Receive(IMediaSample *pSample) override;
    HRESULT EndOfStream() override;
    HRESULT BeginFlush() override;
    HRESULT EndFlush() override;
    HRESULT Active() override;
    HRESULT Inactive() override;
    HRESULT Run(REFERENCE_TIME tStart) override;
    HRESULT ReceiveCanBlock() override { return S_OK; }
    // Offers an allocator of recycled picture memory (PictureMemory.h).
    HRESULT GetAllocator(ComPtr<IMemAllocator> *ppAllocator) override;

private:
    CVideoRendererBase *m_renderer;
};

class CVideoRendererBase : public CBaseFilter,
                           public CSeekingPassThru,
                           public IAMFilterMiscFlags,
                           public IRendererKind,
                           public vokt::codecs::IDecodedPictureInput
{
public:
    CVideoRendererBase(const char *name, REFCLSID clsid);
    ~CVideoRendererBase() override;

    int GetPinCount() override { return 1; }
    CBasePin *GetPin(int n) override;
    HRESULT Stop() override;
    HRESULT Pause() override;
    HRESULT Run(REFERENCE_TIME tStart) override;
    // VFW_S_STATE_INTERMEDIATE while pausing until a frame (or the end of the stream) has arrived.
    HRESULT GetState(DWORD dwMilliSecsTimeout, FILTER_STATE *State) override;
    HRESULT SetSyncSource(IReferenceClock *pClock) override;

    ULONG GetMiscFlags() override { return AM_FILTER_MISC_FLAGS_IS_RENDERER; }
    int GetRendererKind() override;
    // The media position of the picture shown last (segment start + its time); E_NOTIMPL before the
    // first one. Other seeking calls pass upstream.
    HRESULT GetCurrentPosition(LONGLONG *pCurrent) override;

    // The picture shown now, RGB32 at its native size (null before the first frame).
    QImage CurrentImage() const;
    REFERENCE_TIME CurrentImageTime() const;
    // Frames presented since the last stop (tests, diagnostics).
    int64_t FramesPresented() const;
    // Pictures converted and waiting for their times (diagnostics).
    size_t PicturesWaiting() const;
    // Of the pictures shown at their times while running since the last stop: how many, how late they
    // came by the clock (in whole milliseconds, the last bucket holding a second and more) and the
    // latest any came (benchmarks, diagnostics).
    struct Timeliness {
        int64_t shown = 0;
        REFERENCE_TIME worst = 0;
        std::array<int64_t, 1001> byMs{};
        // The first pictures shown more than kLateNoted after their times: when they were due and shown, and
        // when the streaming thread handed them over (all on the clock), so a picture that came late from
        // upstream can be told from one the presenting thread showed late.
        struct Late {
            REFERENCE_TIME due = 0, shownAt = 0, queuedAt = 0;
        };
        static constexpr REFERENCE_TIME kLateNoted = 200000;
        static constexpr size_t kLateKept = 512;
        std::vector<Late> late;
        // Pictures shown more than t after their time.
        int64_t LaterThan(REFERENCE_TIME t) const;
    };
    Timeliness PresentationTimeliness() const;
    // The widget the renderer draws into (null until it has a window).
    QWidget *VideoWidget() const;

    // Tells the graph the display changed (also called by the widget when the screen changes).
    void RaiseDisplayChanged();
    // While paused, the pictures after the one shown are converted and held for their times as far as
    // a run holds them ahead, so a run starts with them ready rather than on a decoder that was held
    // back; upstream then moves on while paused. Off: the paused picture holds upstream.
    void SetReadyWhilePaused(bool on);
    // While paused, a picture that ends at or before the segment's start is shown without holding upstream:
    // the picture after it holds it, unshown. For a source that stands such a picture in for one missing
    // at the start while its sound, which no sound renderer takes from before the start, comes on the
    // same thread: held, it would keep the next sound, and with it the end of the pause, from coming.
    void SetEarlyPictureUnheld(bool on);

protected:
    friend class CVideoRendererInputPin;
    // What a picture converted only at the size it is shown was made from, for its native-size image when
    // one is asked for (the current image): the decoder's picture itself, or a copy of the sample's.
    struct NativePicture;
    // A converted picture and its times.
    struct Picture {
        QImage image; // at its native size; null when the widget scales `toScale` (see `native`)
        std::shared_ptr<const ShownPicture> toScale;
        std::shared_ptr<const NativePicture> native;
        bool timed = false;
        REFERENCE_TIME start = 0, stop = 0;
        REFERENCE_TIME segment = 0; // the segment start, for the media position
        bool shown = false;
        REFERENCE_TIME queuedAt = 0; // clock time it was handed to the presenting thread
        // An image drawn in front (ImagePicture.h): the drawing filter's count of it, and where it differs
        // from the one counted before it.
        uint64_t serial = 0;
        QRect changed;
    };
    // Pictures converted ahead of their times: within 88 MiB (ten 1080-line pictures, 0.4 s at 25 per
    // second, so a stall of a quarter second on the decoding side leaves time to catch up before the
    // pictures run out), and spanning at most 0.4 s, so what the panel filters upstream last drew stays
    // near the picture on screen.
    static constexpr size_t kAheadBytes = 88u << 20, kAheadMin = 2, kAheadMax = 12;
    static constexpr REFERENCE_TIME kAheadTime = 4000000;

    // Streaming thread: converts the sample, then while paused shows the first picture and holds the
    // rest; while running hands it to the presenting thread, waiting only while that one is full.
    HRESULT RenderSample(IMediaSample *sample);
    // The converted picture shown, or held for its time (the rest of RenderSample, under the lock).
    HRESULT QueueOrShow(Picture &pic, bool timed);
    // Pictures held ahead of their times, of a native picture of `bytes` (as RGB32).
    size_t AheadLimitLocked(size_t bytes) const;
    // Keeps the sample's YUV picture for the widget, which scales it into its place as it paints; the
    // native-size image is made later from what `pic->native` keeps, when asked for. False when the
    // picture cannot go that way (nothing kept).
    bool KeepShown(IMediaSample *sample, const vokt::codecs::PictureLayout &in, Picture *pic);
    // The native-size image of a picture converted at its shown size (null when it cannot be made).
    QImage MakeNative(const NativePicture &native) const;
    // GUI thread: the current picture again at its native size, for a widget whose place changed (it
    // scales it until the next picture comes at the new size).
    void PresentNativeAgain();
    // Lock and clock held: the picture joins those waiting for their times, unless they are full.
    bool QueueAheadLocked(Picture &pic);
    // Lock held: the pictures waiting fill at most half of what may wait, in number and in time.
    bool HalfRoomLocked() const;
    void PresentLocked(Picture &pic);
    // The presenting thread (from Active to Inactive): sleeps until the first waiting picture's time on
    // the clock and shows it.
    void StartPresenting();
    void StopPresenting();
    void PresentAhead();
    void WakeAll();
    HRESULT OnEndOfStream();
    // Streaming thread, no lock held: a quality message to the upstream pin.
    void ReportLate(REFERENCE_TIME late, REFERENCE_TIME timeStamp);
    void BeginFlushing();
    // The first picture of an input layout waits for neither its image's memory nor the conversion's
    // one-time set-up: both are readied on a thread of their own while the graph is still being built
    // and the first picture decoded.
    void ReadyAhead(const vokt::codecs::PictureLayout &in);
    void EndFlushing();
    HRESULT SetInputType(const CMediaType *mt);
    HRESULT CheckInputType(const CMediaType *mt);

    // Window handling, on the GUI thread.
    HRESULT AttachToWindow(HWND hwnd, bool fillParent);
    void ApplyPositions();
    QSize NativeSize() const;
    void NativeAspect(LONG *x, LONG *y) const;
    // A packed DIB (40-byte header, bottom-up 32-bit bits) of the image, in task memory.
    static BYTE *PackedDib(const QImage &img, DWORD *size);

    // Rendering mode of the mixing renderers (windowless unless set to windowed).
    DWORD m_mode = 0; // guarded by m_csFilter; 0 = not set
    bool m_enhanced = false;
    int m_vmrVersion = 0;        // 7, 9 or 0 for the enhanced renderer
    DWORD m_aspectMode = 1;      // GUI thread: letterbox
    QRect m_src, m_dst;          // GUI thread: null = whole picture / whole window
    HWND m_clipWindow = nullptr; // GUI thread
    QPointer<QWidget> m_owner;   // GUI thread (windowed)
    QPointer<CVideoWidget> m_widget;
    // Alive while the renderer is: work posted to the interface thread checks it instead of holding the
    // renderer, so a posted call never ends up destroying the renderer (and its widget) itself.
    std::shared_ptr<CVideoRendererBase *> m_alive = std::make_shared<CVideoRendererBase *>(this);
    long m_style = 0, m_autoShow = OATRUE, m_visible = OAFALSE;
    HWND m_drain = nullptr;
    QRect m_windowRect{0, 0, 240, 180};

    CCritSec m_csFilter;
    std::unique_ptr<CVideoRendererInputPin> m_pInput;

    // Presentation state.
    mutable std::mutex m_lock;
    std::condition_variable m_cv;
    vokt::codecs::PictureLayout m_inLayout;  // guarded by m_lock
    vokt::codecs::VideoDesc m_inDesc;        // guarded by m_lock
    vokt::codecs::CVideoConverter m_convert; // streaming thread
    mutable QImage m_current;                // guarded by m_lock; null until made when m_currentNative is set
    std::shared_ptr<const NativePicture> m_currentNative; // guarded by m_lock
    mutable std::mutex m_nativeLock;                      // guards m_nativeConvert
    mutable vokt::codecs::CVideoConverter m_nativeConvert;
    REFERENCE_TIME m_currentTime = 0; // guarded by m_lock
    bool m_havePosition = false;      // guarded by m_lock
    REFERENCE_TIME m_position = 0;    // guarded by m_lock
    bool m_cued = false;     // guarded by m_lock: a picture shown or the end reached since the last stop or flush
    bool m_flushing = false; // guarded by m_lock
    bool m_eos = false;      // guarded by m_lock
    int64_t m_presented = 0; // guarded by m_lock
    ComPtr<IReferenceClock> m_clock; // guarded by m_lock: the filter's clock, for the streaming thread
    REFERENCE_TIME m_runStart = 0;   // guarded by m_lock: clock time of stream time 0
    std::deque<Picture> m_ahead;     // guarded by m_lock: converted, waiting for their times
    bool m_presenterQuit = false;    // guarded by m_lock
    bool m_readyWhilePaused = false; // guarded by m_lock
    bool m_earlyPictureUnheld = false; // guarded by m_lock
    std::thread m_presenter;         // started by Run, joined by Inactive (and the destructor)
    std::thread m_readying;          // ReadyAhead's; joined by the next and by the destructor
    Timeliness m_timeliness;         // guarded by m_lock
};

// Mixing renderer 7 (kinds 1 and 3) and 9 (kinds 2 and 4): windowless control, aspect-ratio and
// deinterlace control, and in windowed mode the video window and basic video.
class CMixingRenderer : public CVideoRendererBase,
                        public IVMRFilterConfig,
                        public IVMRFilterConfig9,
                        public IVMRWindowlessControl,
                        public IVMRWindowlessControl9,
                        public IVMRAspectRatioControl,
                        public IVMRAspectRatioControl9,
                        public IVMRDeinterlaceControl,
                        public IVMRDeinterlaceControl9,
                        public IVideoWindow,
                        public IBasicVideo
{
public:
    explicit CMixingRenderer(int version);

    // Filter config
    HRESULT SetRenderingMode(DWORD mode) override;
    HRESULT GetRenderingMode(DWORD *mode) override;
    HRESULT SetNumberOfStreams(DWORD streams) override;
    HRESULT GetNumberOfStreams(DWORD *streams) override;
    // Windowless control
    HRESULT GetNativeVideoSize(LONG *width, LONG *height, LONG *arWidth, LONG *arHeight) override;
    HRESULT SetVideoPosition(const RECT *src, const RECT *dst) override;
    HRESULT GetVideoPosition(RECT *src, RECT *dst) override;
    HRESULT GetAspectRatioMode(DWORD *mode) override;
    HRESULT SetAspectRatioMode(DWORD mode) override;
    HRESULT SetVideoClippingWindow(HWND hwnd) override;
    HRESULT RepaintVideo(HWND hwnd, HDC hdc) override;
    HRESULT DisplayModeChanged() override;
    HRESULT GetCurrentImage(BYTE **dib) override;
    // Deinterlace
    HRESULT SetDeinterlaceMode(DWORD streamId, const GUID *mode) override;
    HRESULT GetDeinterlaceMode(DWORD streamId, GUID *mode) override;
    // Video window
    HRESULT put_Caption(const QString &caption) override;
    HRESULT put_WindowStyle(long style) override;
    HRESULT get_WindowStyle(long *style) override;
    HRESULT put_AutoShow(long autoShow) override;
    HRESULT get_AutoShow(long *autoShow) override;
    HRESULT put_Visible(long visible) override;
    HRESULT get_Visible(long *visible) override;
    HRESULT put_Owner(OAHWND owner) override;
    HRESULT get_Owner(OAHWND *owner) override;
    HRESULT put_MessageDrain(OAHWND drain) override;
    HRESULT get_MessageDrain(OAHWND *drain) override;
    HRESULT SetWindowPosition(long left, long top, long width, long height) override;
    HRESULT GetWindowPosition(long *left, long *top, long *width, long *height) override;
    HRESULT NotifyOwnerMessage(OAHWND hwnd, long msg, LONG_PTR wParam, LONG_PTR lParam) override;
    // Basic video
    HRESULT GetVideoSize(long *width, long *height) override;
    HRESULT get_AvgTimePerFrame(REFERENCE_TIME *t) override;
    HRESULT SetSourcePosition(long left, long top, long width, long height) override;
    HRESULT GetSourcePosition(long *left, long *top, long *width, long *height) override;
    HRESULT SetDefaultSourcePosition() override;
    HRESULT SetDestinationPosition(long left, long top, long width, long height) override;
    HRESULT GetDestinationPosition(long *left, long *top, long *width, long *height) override;
    HRESULT SetDefaultDestinationPosition() override;
    HRESULT GetCurrentImage(long *bufferSize, long *dib) override;

private:
    bool Windowed() const;
    HRESULT EnsureWindow();
    GUID m_deinterlace{};
};

// The enhanced renderer (kind 5): the display control through its service.
class CEnhancedRenderer : public CVideoRendererBase, public IMFGetService, public IMFVideoDisplayControl
{
public:
    CEnhancedRenderer();

    HRESULT GetService(REFGUID service, ComPtr<IMFVideoDisplayControl> *out) override;
    HRESULT GetNativeVideoSize(SIZE *native, SIZE *aspect) override;
    HRESULT SetVideoWindow(HWND hwnd) override;
    HRESULT GetVideoWindow(HWND *hwnd) override;
    HRESULT SetVideoPosition(const MFVideoNormalizedRect *src, const RECT *dst) override;
    HRESULT GetVideoPosition(MFVideoNormalizedRect *src, RECT *dst) override;
    HRESULT SetAspectRatioMode(DWORD mode) override;
    HRESULT GetAspectRatioMode(DWORD *mode) override;
    HRESULT RepaintVideo() override;
    HRESULT GetCurrentImage(BITMAPINFOHEADER *bih, BYTE **bits, DWORD *size, LONGLONG *timeStamp) override;

private:
    MFVideoNormalizedRect m_srcNorm;
};

HRESULT CreateVideoRenderer(int rendererKind, ComPtr<IBaseFilter> *out);

} // namespace vokt::render

#include "platform/render/VideoRenderer.h"

#include <QEvent>
#include <QPainter>
#include <QWidget>
#include <algorithm>
#include <chrono>
#include <cstring>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "platform/codecs/CodecIds.h"
#include "platform/codecs/FfmpegUtil.h"
#include "platform/codecs/ImagePicture.h"
#include "platform/render/GuiThread.h"
#include "platform/render/PictureMemory.h"

namespace vokt::render
{

using vokt::codecs::PictureLayout;
using vokt::codecs::PictureLayoutFromMediaType;
using vokt::codecs::VideoDescFromMediaType;

namespace
{

// Pictures shown this much after their time are reported upstream as late.
constexpr REFERENCE_TIME kLateReport = 200000;

// RGB32 into the image: the rows are copied in display order and made opaque, where swscale would take
// its slow general path for this pair of formats.
bool CopyRgb32(const BYTE *src, const PictureLayout &in, QImage &img)
{
    uint8_t *data[4];
    int linesize[4];
    if (in.format != AV_PIX_FMT_BGR0 || in.width != img.width() || in.height != img.height() ||
        !vokt::codecs::MapPicture(const_cast<BYTE *>(src), in, data, linesize))
        return false;
    // One pass: copying first and then setting the alpha would go over every row twice.
    for (int y = 0; y < in.height; ++y) {
        auto *row = reinterpret_cast<uint32_t *>(img.scanLine(y));
        const uint8_t *from = data[0] + ptrdiff_t(y) * linesize[0];
        for (int x = 0; x < in.width; ++x) {
            uint32_t px;
            std::memcpy(&px, from + size_t(x) * 4, 4);
            row[x] = px | 0xFF000000u;
        }
    }
    return true;
}

// Keeps the renderer's widget covering its parent (the clipping window) as the parent is resized.
class CFillParent : public QObject
{
public:
    CFillParent(QWidget *child) : QObject(child), m_child(child)
    {
        if (child->parentWidget())
            child->parentWidget()->installEventFilter(this);
    }
    bool eventFilter(QObject *o, QEvent *e) override
    {
        if (e->type() == QEvent::Resize && m_child && o == m_child->parentWidget())
            m_child->setGeometry(m_child->parentWidget()->rect());
        return false;
    }

private:
    QWidget *m_child;
};

QRect ToQRect(const RECT &r)
{
    return QRect(QPoint(r.left, r.top), QPoint(r.right - 1, r.bottom - 1));
}
RECT ToRect(const QRect &q)
{
    return RECT{q.left(), q.top(), q.left() + q.width(), q.top() + q.height()};
}

// Whether pictures of the format go into the shown size in one step: YUV (what decoders give); RGB
// pictures (the panels) are shown as they are drawn.
bool ScalesWhenConverted(AVPixelFormat fmt)
{
    const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(fmt);
    return d && !(d->flags &
                  (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_BITSTREAM));
}

} // namespace

struct CVideoRendererBase::NativePicture {
    QSize size;                                                 // the picture's own
    std::shared_ptr<const vokt::codecs::CSourcePicture> source; // its frame is the picture
    PictureLayout layout;                                       // of the copy
    uint8_t *copy = nullptr;                                    // from the picture store
    size_t bytes = 0;
    NativePicture() = default;
    NativePicture(const NativePicture &) = delete;
    NativePicture &operator=(const NativePicture &) = delete;
    ~NativePicture() { CPictureMemory::Give(copy, bytes); }
};

// ---- Input pin -------------------------------------------------------------------------------------

CVideoRendererInputPin::CVideoRendererInputPin(CVideoRendererBase *filter, CCritSec *lock, HRESULT *phr)
    : CRenderedInputPin("video renderer input", filter, lock, phr, "VMR Input0"), m_renderer(filter)
{
}

HRESULT CVideoRendererInputPin::CheckMediaType(const CMediaType *pmt)
{
    return m_renderer->CheckInputType(pmt);
}

HRESULT CVideoRendererInputPin::SetMediaType(const CMediaType *pmt)
{
    HRESULT hr = CRenderedInputPin::SetMediaType(pmt);
    if (FAILED(hr))
        return hr;
    return m_renderer->SetInputType(pmt);
}

HRESULT CVideoRendererInputPin::Receive(IMediaSample *pSample)
{
    HRESULT hr = CRenderedInputPin::Receive(pSample);
    if (hr != S_OK)
        return hr;
    if ((m_SampleProps.dwSampleFlags & AM_SAMPLE_TYPECHANGED) && m_SampleProps.pMediaType) {
        CMediaType mt = *m_SampleProps.pMediaType;
        m_mt = mt;
        m_renderer->SetInputType(&mt);
    }
    return m_renderer->RenderSample(pSample);
}

HRESULT CVideoRendererInputPin::GetAllocator(ComPtr<IMemAllocator> *ppAllocator)
{
    if (!ppAllocator)
        return E_POINTER;
    CAutoLock lock(m_pLock);
    if (!m_pAllocator)
        m_pAllocator = ComPtr<IMemAllocator>(new CPictureAllocator());
    *ppAllocator = m_pAllocator;
    return S_OK;
}

HRESULT CVideoRendererInputPin::EndOfStream()
{
    HRESULT hr = CheckStreaming();
    if (hr != S_OK)
        return hr;
    if (m_renderer->OnEndOfStream() != S_OK)
        return S_OK; // flushed or stopped before the last pictures were shown
    return CRenderedInputPin::EndOfStream();
}

HRESULT CVideoRendererInputPin::BeginFlush()
{
    m_renderer->BeginFlushing();
    return CRenderedInputPin::BeginFlush();
}

HRESULT CVideoRendererInputPin::EndFlush()
{
    m_renderer->EndFlushing();
    return CRenderedInputPin::EndFlush();
}

HRESULT CVideoRendererInputPin::Active()
{
    {
        std::lock_guard lk(m_renderer->m_lock);
        m_renderer->m_cued = false;
        m_renderer->m_eos = false;
        m_renderer->m_flushing = false;
        m_renderer->m_presented = 0;
        m_renderer->m_havePosition = false;
        m_renderer->m_timeliness = {};
    }
    // The presenting thread starts with the first run: a paused picture is shown without it.
    return CRenderedInputPin::Active();
}

HRESULT CVideoRendererInputPin::Inactive()
{
    {
        std::lock_guard lk(m_renderer->m_lock);
        m_renderer->m_flushing = true; // releases a Receive waiting for its time
    }
    m_renderer->StopPresenting();
    return CRenderedInputPin::Inactive();
}

HRESULT CVideoRendererInputPin::Run(REFERENCE_TIME tStart)
{
    return CRenderedInputPin::Run(tStart);
}

// ---- Base renderer ---------------------------------------------------------------------------------

CVideoRendererBase::CVideoRendererBase(const char *name, REFCLSID clsid)
    : CBaseFilter(name, nullptr, &m_csFilter, clsid), CSeekingPassThru(nullptr)
{
    HRESULT hr = S_OK;
    m_pInput = std::make_unique<CVideoRendererInputPin>(this, &m_csFilter, &hr);
    SetPassThruPin(m_pInput.get());
}

CVideoRendererBase::~CVideoRendererBase()
{
    if (m_readying.joinable())
        m_readying.join();
    StopPresenting();
    m_alive.reset();
    QPointer<CVideoWidget> w = m_widget;
    if (w) {
        w->onDisplayChanged = nullptr;
        w->onPlaceChanged = nullptr;
        if (OnGuiThread())
            delete w.data();
        else
            w->deleteLater();
    }
}

CBasePin *CVideoRendererBase::GetPin(int n)
{
    return n == 0 ? m_pInput.get() : nullptr;
}

int CVideoRendererBase::GetRendererKind()
{
    if (m_enhanced)
        return RendererKind_Evr;
    bool windowed = m_mode == VMRMode_Windowed;
    if (m_vmrVersion == 7)
        return windowed ? RendererKind_Vmr7Windowed : RendererKind_Vmr7Windowless;
    return windowed ? RendererKind_Vmr9Windowed : RendererKind_Vmr9Windowless;
}

HRESULT CVideoRendererBase::CheckInputType(const CMediaType *mt)
{
    if (mt->majortype != MEDIATYPE_Video)
        return VFW_E_TYPE_NOT_ACCEPTED;
    if (mt->formattype != FORMAT_VideoInfo && mt->formattype != FORMAT_VideoInfo2)
        return VFW_E_TYPE_NOT_ACCEPTED;
    PictureLayout l;
    if (!PictureLayoutFromMediaType(*mt, &l))
        return VFW_E_TYPE_NOT_ACCEPTED;
    return S_OK;
}

HRESULT CVideoRendererBase::SetInputType(const CMediaType *mt)
{
    PictureLayout l;
    vokt::codecs::VideoDesc d;
    if (!PictureLayoutFromMediaType(*mt, &l) || !VideoDescFromMediaType(*mt, &d))
        return VFW_E_TYPE_NOT_ACCEPTED;
    bool changed = false;
    {
        std::lock_guard lk(m_lock);
        changed = l.format != m_inLayout.format || l.width != m_inLayout.width || l.height != m_inLayout.height;
        m_inLayout = l;
        m_inDesc = d;
    }
    if (changed)
        ReadyAhead(l);
    // Renderers are released on the interface thread, where this runs: a live token means a live renderer.
    PostToGuiThread([alive = std::weak_ptr<CVideoRendererBase *>(m_alive)] {
        if (auto self = alive.lock())
            (*self)->ApplyPositions();
    });
    return S_OK;
}

void CVideoRendererBase::ReadyAhead(const PictureLayout &in)
{
    if (m_readying.joinable())
        m_readying.join();
    // After the first graph of a size there is nothing to ready.
    if (vokt::codecs::CVideoConverter::Readied(in.format, AV_PIX_FMT_BGRA, in.width, in.height) &&
        CPictureMemory::KeepsImage(in.width, in.height))
        return;
    // Shown at another size, the picture is scaled as it is painted: the image at its own size is made
    // only when asked for (a snapshot), and making its memory present now would hold up the first picture.
    if (ScalesWhenConverted(in.format)) {
        QSize shown;
        {
            std::lock_guard lk(m_lock);
            if (CVideoWidget *w = m_widget.data())
                shown = w->ShownSize(QSize(in.width, in.height));
        }
        if (shown.isValid() && shown != QSize(in.width, in.height))
            return;
    }
    m_readying = std::thread([in] {
        vokt::codecs::CVideoConverter::Ready(in.format, AV_PIX_FMT_BGRA, in.width, in.height);
        // Made and let go: the store keeps its memory for the first picture.
        CPictureMemory::Image(in.width, in.height);
    });
}

QSize CVideoRendererBase::NativeSize() const
{
    std::lock_guard lk(m_lock);
    return QSize(m_inDesc.width, m_inDesc.height);
}

void CVideoRendererBase::NativeAspect(LONG *x, LONG *y) const
{
    std::lock_guard lk(m_lock);
    *x = m_inDesc.aspectX > 0 ? m_inDesc.aspectX : m_inDesc.width;
    *y = m_inDesc.aspectY > 0 ? m_inDesc.aspectY : m_inDesc.height;
}

HRESULT CVideoRendererBase::Pause()
{
    CAutoLock lock(&m_csFilter);
    if (m_State == State_Stopped) {
        std::lock_guard lk(m_lock);
        m_cued = false;
        m_eos = false;
    } else if (m_State == State_Running) {
        // Paused before any picture since a flush was shown: the first of those waiting for their times
        // is shown now and held, as it would be when the next sample arrived; upstream may send none
        // while paused (a panel whose records follow the paused video).
        std::lock_guard lk(m_lock);
        if (!m_cued && !m_flushing && !m_ahead.empty()) {
            PresentLocked(m_ahead.front());
            m_ahead.pop_front();
        }
    }
    HRESULT hr = CBaseFilter::Pause();
    WakeAll();
    return hr;
}

HRESULT CVideoRendererBase::SetSyncSource(IReferenceClock *pClock)
{
    CAutoLock lock(&m_csFilter);
    HRESULT hr = CBaseFilter::SetSyncSource(pClock);
    {
        std::lock_guard lk(m_lock);
        m_clock = pClock;
    }
    m_cv.notify_all();
    return hr;
}

HRESULT CVideoRendererBase::Run(REFERENCE_TIME tStart)
{
    CAutoLock lock(&m_csFilter);
    {
        std::lock_guard lk(m_lock);
        m_runStart = tStart;
    }
    if (m_pInput->IsConnected())
        StartPresenting();
    HRESULT hr = CBaseFilter::Run(tStart);
    WakeAll();
    return hr;
}

void CVideoRendererBase::WakeAll()
{
    // The filter state changes outside m_lock: taking it once makes sure a thread that read the old
    // state is waiting by now, so the notification reaches it.
    {
        std::lock_guard lk(m_lock);
    }
    m_cv.notify_all();
}

HRESULT CVideoRendererBase::Stop()
{
    CAutoLock lock(&m_csFilter);
    HRESULT hr = CBaseFilter::Stop();
    WakeAll();
    return hr;
}

HRESULT CVideoRendererBase::GetState(DWORD dwMilliSecsTimeout, FILTER_STATE *State)
{
    if (!State)
        return E_POINTER;
    *State = m_State;
    if (m_State != State_Paused || !m_pInput->IsConnected())
        return S_OK;
    std::unique_lock lk(m_lock);
    bool cued = m_cv.wait_for(lk, std::chrono::milliseconds(dwMilliSecsTimeout),
                              [this] { return m_cued || m_State != State_Paused; });
    *State = m_State;
    return cued ? S_OK : VFW_S_STATE_INTERMEDIATE;
}

HRESULT CVideoRendererBase::RenderSample(IMediaSample *sample)
{
    // Convert first, outside the lock: the picture is ready when its time comes.
    BYTE *src = nullptr;
    sample->GetPointer(&src);
    PictureLayout in;
    {
        std::lock_guard lk(m_lock);
        in = m_inLayout;
    }
    if (sample->GetActualDataLength() < long(vokt::codecs::PictureSize(in)))
        return S_OK;
    REFERENCE_TIME start = 0, stop = 0;
    const bool timed = SUCCEEDED(sample->GetTime(&start, &stop));
    // Shown smaller or larger than it is: the widget scales the YUV picture in one step, straight into its
    // place.
    QSize shown;
    if (ScalesWhenConverted(in.format)) {
        std::lock_guard lk(m_lock);
        if (CVideoWidget *w = m_widget.data())
            shown = w->ShownSize(QSize(in.width, in.height));
    }
    Picture pic;
    pic.timed = timed;
    pic.start = start;
    pic.stop = stop;
    pic.segment = m_pInput->CurrentStartTime();
    const SampleAttachmentPtr attached = GetSampleAttachment(sample);
    if (auto drawn = std::dynamic_pointer_cast<const vokt::codecs::CImagePicture>(attached)) {
        // Drawn in front as an image, the sample's bytes left unwritten: the image is the picture. The filter
        // hands one over only of the sample's size and format.
        const QImage &image = drawn->Image();
        if (in.format != AV_PIX_FMT_BGR0 || image.format() != QImage::Format_RGB32 ||
            image.size() != QSize(in.width, in.height))
            return S_OK;
        pic.image = image;
        pic.serial = drawn->Serial();
        pic.changed = drawn->Changed();
        return QueueOrShow(pic, timed);
    }
    if (shown.isValid() && shown != QSize(in.width, in.height) && KeepShown(sample, in, &pic))
        return QueueOrShow(pic, timed);
    QImage img = CPictureMemory::Image(in.width, in.height);
    if (img.isNull())
        return E_OUTOFMEMORY;
    PictureLayout out{AV_PIX_FMT_BGRA, in.width, in.height, int(img.bytesPerLine()), false};
    // A decoder in front hands its picture over as it is, the sample's bytes not made: converted from
    // the picture itself.
    if (auto source = std::dynamic_pointer_cast<const vokt::codecs::CSourcePicture>(attached);
        source && source->Pending()) {
        const AVFrame *frame = source->Frame();
        // From the picture itself only in the sample's own format: another (NV12 made from 4:2:0) would not
        // convert to the same bytes at this size.
        if (!source->NoneMade() || !frame || frame->format != in.format || !vokt::codecs::RowsCopiedApart(frame, in) ||
            FAILED(m_convert.Convert(frame, img.bits(), out))) {
            if (FAILED(vokt::codecs::MakeAllSampleRows(sample)) ||
                (!CopyRgb32(src, in, img) && FAILED(m_convert.Convert(src, in, img.bits(), out))))
                return S_OK;
        }
    } else if (!CopyRgb32(src, in, img) && FAILED(m_convert.Convert(src, in, img.bits(), out))) {
        return S_OK;
    }

    pic.image = std::move(img);
    return QueueOrShow(pic, timed);
}

HRESULT CVideoRendererBase::QueueOrShow(Picture &pic, bool timed)
{
    std::unique_lock lk(m_lock);
    for (;;) {
        if (m_flushing)
            return S_OK;
        FILTER_STATE st = m_State;
        if (st == State_Stopped)
            return VFW_E_WRONG_STATE;
        if (st == State_Paused) {
            // The first picture after pausing is shown and held until the graph runs, so nothing upstream
            // moves on while paused.
            if (!m_cued) {
                // Paused while pictures were waiting for their times (after a seek while running): the
                // first of them is the one to show, the others keep their order.
                if (!m_ahead.empty()) {
                    PresentLocked(m_ahead.front());
                    m_ahead.pop_front();
                } else {
                    PresentLocked(pic);
                }
                m_cued = true;
                m_cv.notify_all();
            }
            // Or, readied while paused, the pictures after it wait for the run as they would while running.
            if (m_readyWhilePaused && (pic.shown || (timed && m_clock && QueueAheadLocked(pic))))
                return S_OK;
            if (m_earlyPictureUnheld && pic.shown && timed && pic.stop <= 0)
                return S_OK;
            m_cv.wait(lk);
            continue;
        }
        if (pic.shown)
            return S_OK; // the cue: running goes on from the next picture
        if (!timed || !m_clock) {
            // No time to keep: shown at once, after whatever is still waiting for its time.
            if (!m_ahead.empty()) {
                m_cv.wait(lk);
                continue;
            }
            PresentLocked(pic);
            return S_OK;
        }
        // Running against the clock: the picture joins the ones the presenting thread shows at their
        // times, so decoding and converting run ahead of the clock instead of in the picture's period.
        if (QueueAheadLocked(pic))
            return S_OK;
        m_cv.wait(lk);
    }
}

bool CVideoRendererBase::KeepShown(IMediaSample *sample, const PictureLayout &in, Picture *pic)
{
    BYTE *src = nullptr;
    sample->GetPointer(&src);
    auto native = std::make_shared<NativePicture>();
    native->size = QSize(in.width, in.height);
    const uint8_t *planes[4] = {};
    int strides[4] = {};
    AVPixelFormat format = in.format;
    int width = in.width, height = in.height;
    // The decoder's own picture, when it handed that over unmade: nothing is copied, the native image is
    // made from it when asked for. Scaled, 4:2:0 gives the same bytes as the NV12 the sample would hold.
    auto source = std::dynamic_pointer_cast<const vokt::codecs::CSourcePicture>(GetSampleAttachment(sample));
    if (source && source->Pending() && source->NoneMade() && source->Frame() &&
        vokt::codecs::RowsCopiedApart(source->Frame(), in)) {
        const AVFrame *f = source->Frame();
        for (int i = 0; i < 4; ++i) {
            planes[i] = f->data[i];
            strides[i] = f->linesize[i];
        }
        format = AVPixelFormat(f->format);
        width = f->width;
        height = f->height;
        native->layout = in;
        native->source = std::move(source);
    } else {
        if (source && FAILED(vokt::codecs::MakeAllSampleRows(sample)))
            return false;
        const size_t bytes = vokt::codecs::PictureSize(in);
        native->copy = CPictureMemory::Take(bytes);
        native->bytes = bytes;
        if (!native->copy || !src)
            return false;
        native->layout = in;
        std::memcpy(native->copy, src, bytes);
        uint8_t *d[4];
        if (!vokt::codecs::MapPicture(native->copy, in, d, strides))
            return false;
        for (int i = 0; i < 4; ++i)
            planes[i] = d[i];
    }
    auto shown = std::make_shared<ShownPicture>();
    std::copy(std::begin(planes), std::end(planes), shown->planes);
    std::copy(std::begin(strides), std::end(strides), shown->strides);
    shown->format = format;
    shown->width = width;
    shown->height = height;
    shown->keep = native;
    pic->toScale = std::move(shown);
    pic->native = std::move(native);
    return true;
}

QImage CVideoRendererBase::MakeNative(const NativePicture &native) const
{
    const AVFrame *frame = native.source ? native.source->Frame() : nullptr;
    const int width = frame ? frame->width : native.layout.width, height = frame ? frame->height : native.layout.height;
    QImage img = CPictureMemory::Image(width, height);
    if (img.isNull())
        return {};
    PictureLayout out{AV_PIX_FMT_BGRA, width, height, int(img.bytesPerLine()), false};
    std::lock_guard lk(m_nativeLock);
    if (frame && frame->format != native.layout.format) {
        // Handed over as 4:2:0 for a sample of NV12: made as the sample's bytes first, so the image is the
        // one converted from those.
        const size_t bytes = vokt::codecs::PictureSize(native.layout);
        uint8_t *made = bytes ? CPictureMemory::Take(bytes) : nullptr;
        if (!made)
            return {};
        HRESULT hr = m_nativeConvert.Convert(frame, made, native.layout);
        if (SUCCEEDED(hr))
            hr = m_nativeConvert.Convert(made, native.layout, img.bits(), out);
        CPictureMemory::Give(made, bytes);
        return SUCCEEDED(hr) ? img : QImage();
    }
    const HRESULT hr = frame ? m_nativeConvert.Convert(frame, img.bits(), out)
                             : m_nativeConvert.Convert(native.copy, native.layout, img.bits(), out);
    return SUCCEEDED(hr) ? img : QImage();
}

void CVideoRendererBase::PresentNativeAgain()
{
    QImage img = CurrentImage();
    if (CVideoWidget *w = m_widget.data(); w && !img.isNull())
        w->Present(img);
}

bool CVideoRendererBase::QueueAheadLocked(Picture &pic)
{
    const QSize native = pic.native ? pic.native->size : pic.image.size();
    if (!m_ahead.empty() && (m_ahead.size() >= AheadLimitLocked(size_t(native.width()) * size_t(native.height()) * 4) ||
                             pic.start - m_ahead.front().start > kAheadTime))
        return false;
    if (FAILED(m_clock->GetTime(&pic.queuedAt)))
        pic.queuedAt = 0;
    // Only the presenting thread waits for pictures to come, and only for the first: it sleeps until
    // that one's time and takes the others after it, so a picture queued behind it wakes nobody.
    const bool first = m_ahead.empty();
    m_ahead.push_back(std::move(pic));
    if (first)
        m_cv.notify_all();
    return true;
}

bool CVideoRendererBase::HalfRoomLocked() const
{
    if (m_ahead.empty())
        return true;
    const Picture &front = m_ahead.front();
    const QSize native = front.native ? front.native->size : front.image.size();
    return m_ahead.size() * 2 <= AheadLimitLocked(size_t(native.width()) * size_t(native.height()) * 4) &&
           m_ahead.back().start - front.start <= kAheadTime / 2;
}

void CVideoRendererBase::SetReadyWhilePaused(bool on)
{
    std::lock_guard lk(m_lock);
    m_readyWhilePaused = on;
}

void CVideoRendererBase::SetEarlyPictureUnheld(bool on)
{
    std::lock_guard lk(m_lock);
    m_earlyPictureUnheld = on;
}

size_t CVideoRendererBase::AheadLimitLocked(size_t bytes) const
{
    // About 0.4 s of high-definition pictures at 25 per second, more of small ones.
    return std::clamp<size_t>(kAheadBytes / std::max<size_t>(1, bytes), kAheadMin, kAheadMax);
}

void CVideoRendererBase::PresentLocked(Picture &pic)
{
    // A picture on screen since the last flush: pausing from running has its picture at once, where it
    // would wait for a sample that a paused upstream may never send.
    m_cued = true;
    m_current = pic.image;
    m_currentNative = pic.native;
    m_currentTime = pic.timed ? pic.start : 0;
    if (pic.timed) {
        m_position = pic.segment + pic.start;
        m_havePosition = true;
    }
    ++m_presented;
    pic.shown = true;
    if (CVideoWidget *w = m_widget.data()) {
        if (pic.toScale)
            w->Present(pic.toScale);
        else
            w->Present(pic.image, QSize(), pic.serial, pic.changed);
    }
}

void CVideoRendererBase::StartPresenting()
{
    std::lock_guard lk(m_lock);
    if (m_presenter.joinable())
        return;
    m_presenterQuit = false;
    m_presenter = std::thread([this] { PresentAhead(); });
}

void CVideoRendererBase::StopPresenting()
{
    {
        std::lock_guard lk(m_lock);
        m_presenterQuit = true;
        m_ahead.clear();
    }
    m_cv.notify_all();
    if (m_presenter.joinable() && m_presenter.get_id() != std::this_thread::get_id())
        m_presenter.join();
}

void CVideoRendererBase::PresentAhead()
{
    std::unique_lock lk(m_lock);
    while (!m_presenterQuit) {
        if (m_ahead.empty() || m_flushing || m_State != State_Running) {
            m_cv.wait(lk);
            continue;
        }
        Picture &pic = m_ahead.front();
        // Without a clock (taken away while running) the pictures go at once.
        REFERENCE_TIME now = 0;
        const REFERENCE_TIME due = m_runStart + pic.start;
        if (!m_clock || FAILED(m_clock->GetTime(&now)))
            now = due;
        if (now < due) {
            // Sleep until the picture's time; a state change, a flush or a new clock wakes it earlier, and
            // a long wait re-reads the clock (the audio clock is pulled towards the sound).
            m_cv.wait_for(lk, std::chrono::microseconds(std::min<REFERENCE_TIME>((due - now) / 10, 50000)));
            continue;
        }
        const REFERENCE_TIME late = now - due;
        const REFERENCE_TIME start = pic.start;
        if (late > Timeliness::kLateNoted && m_timeliness.late.size() < Timeliness::kLateKept)
            m_timeliness.late.push_back({due, now, pic.queuedAt});
        PresentLocked(pic);
        m_ahead.pop_front();
        ++m_timeliness.shown;
        ++m_timeliness.byMs[size_t(std::min<REFERENCE_TIME>(late / 10000, 1000))];
        m_timeliness.worst = std::max(m_timeliness.worst, late);
        // Room ahead, or the end of the stream may go on: a streaming thread waiting for room is woken
        // once half the pictures are gone, and then converts several in a row, where a wake-up for each
        // picture shown cost it more processor time than a small picture's conversion.
        if (HalfRoomLocked())
            m_cv.notify_all();
        lk.unlock();
        // Late pictures are reported upstream, where a source may skip frames to catch up.
        if (late > kLateReport)
            ReportLate(late, start);
        lk.lock();
    }
}

void CVideoRendererBase::ReportLate(REFERENCE_TIME late, REFERENCE_TIME timeStamp)
{
    IPin *up = m_pInput->GetConnected();
    if (!up)
        return;
    auto qc = ComPtr<IPin>(up).As<IQualityControl>();
    if (!qc)
        return;
    Quality q;
    q.Type = Famine;
    q.Proportion = 1000;
    q.Late = late;
    q.TimeStamp = timeStamp;
    qc->Notify(this, q);
}

HRESULT CVideoRendererBase::GetCurrentPosition(LONGLONG *pCurrent)
{
    if (!pCurrent)
        return E_POINTER;
    std::lock_guard lk(m_lock);
    if (!m_havePosition)
        return E_NOTIMPL;
    *pCurrent = m_position;
    return S_OK;
}

HRESULT CVideoRendererBase::OnEndOfStream()
{
    {
        std::unique_lock lk(m_lock);
        // The stream ends once the pictures still waiting for their times have been shown.
        m_cv.wait(lk, [this] { return m_ahead.empty() || m_flushing || m_State == State_Stopped; });
        if (m_flushing || m_State == State_Stopped)
            return S_FALSE;
        m_eos = true;
        m_cued = true;
    }
    m_cv.notify_all();
    return S_OK;
}

void CVideoRendererBase::BeginFlushing()
{
    {
        std::lock_guard lk(m_lock);
        m_flushing = true;
        m_ahead.clear();
    }
    m_cv.notify_all();
}

void CVideoRendererBase::EndFlushing()
{
    std::lock_guard lk(m_lock);
    m_flushing = false;
    m_havePosition = false;
    // After a seek while paused the new position's first frame is awaited again.
    m_cued = false;
    m_eos = false;
}

QImage CVideoRendererBase::CurrentImage() const
{
    std::shared_ptr<const NativePicture> native;
    {
        std::lock_guard lk(m_lock);
        if (!m_current.isNull() || !m_currentNative)
            return m_current;
        native = m_currentNative;
    }
    // Shown scaled: the native image is made once, when first asked for.
    QImage img = MakeNative(*native);
    std::lock_guard lk(m_lock);
    if (m_currentNative == native && m_current.isNull())
        m_current = img;
    return img;
}

REFERENCE_TIME CVideoRendererBase::CurrentImageTime() const
{
    std::lock_guard lk(m_lock);
    return m_currentTime;
}

int64_t CVideoRendererBase::FramesPresented() const
{
    std::lock_guard lk(m_lock);
    return m_presented;
}

size_t CVideoRendererBase::PicturesWaiting() const
{
    std::lock_guard lk(m_lock);
    return m_ahead.size();
}

CVideoRendererBase::Timeliness CVideoRendererBase::PresentationTimeliness() const
{
    std::lock_guard lk(m_lock);
    return m_timeliness;
}

int64_t CVideoRendererBase::Timeliness::LaterThan(REFERENCE_TIME t) const
{
    // A bucket of whole milliseconds counts when any of it lies beyond t (so none is missed).
    int64_t n = 0;
    for (size_t ms = 0; ms < byMs.size(); ++ms)
        if (REFERENCE_TIME(ms + 1) * 10000 > t)
            n += byMs[ms];
    return n;
}

QWidget *CVideoRendererBase::VideoWidget() const
{
    return m_widget.data();
}

void CVideoRendererBase::RaiseDisplayChanged()
{
    NotifyEvent(EC_DISPLAY_CHANGED, reinterpret_cast<LONG_PTR>(static_cast<IPin *>(m_pInput.get())), 0);
}

HRESULT CVideoRendererBase::AttachToWindow(HWND hwnd, bool fillParent)
{
    QWidget *parent = qobject_cast<QWidget *>(hwnd);
    if (hwnd && !parent)
        return E_INVALIDARG;
    RunOnGuiThread([&] {
        m_clipWindow = hwnd;
        if (!m_widget) {
            auto *w = new CVideoWidget(parent);
            w->onDisplayChanged = [this] { RaiseDisplayChanged(); };
            w->onPlaceChanged = [this] { PresentNativeAgain(); };
            QImage cur = CurrentImage();
            if (!cur.isNull())
                w->Present(cur);
            std::lock_guard lk(m_lock);
            m_widget = w;
        } else {
            m_widget->setParent(parent);
        }
        if (fillParent && parent) {
            m_widget->setGeometry(parent->rect());
            new CFillParent(m_widget);
            m_widget->show();
        }
        ApplyPositions();
    });
    return S_OK;
}

void CVideoRendererBase::ApplyPositions()
{
    if (!m_widget)
        return;
    LONG ax = 0, ay = 0;
    NativeAspect(&ax, &ay);
    m_widget->SetDisplayAspect(ax, ay);
    m_widget->SetPreserveAspect(m_aspectMode != 0);
    m_widget->SetSource(m_src);
    m_widget->SetDestination(m_dst);
}

BYTE *CVideoRendererBase::PackedDib(const QImage &img, DWORD *size)
{
    const int w = img.width(), h = img.height();
    const DWORD bits = DWORD(w) * DWORD(h) * 4;
    *size = kBitmapInfoHeaderSize + bits;
    auto *p = static_cast<BYTE *>(CoTaskMemAlloc(*size));
    if (!p)
        return nullptr;
    BITMAPINFOHEADER bih;
    bih.biWidth = w;
    bih.biHeight = h;
    bih.biBitCount = 32;
    bih.biSizeImage = bits;
    WriteBitmapInfoHeader(bih, p);
    QImage rgb = img.convertToFormat(QImage::Format_RGB32);
    for (int y = 0; y < h; ++y)
        std::memcpy(p + kBitmapInfoHeaderSize + size_t(h - 1 - y) * size_t(w) * 4, rgb.constScanLine(y), size_t(w) * 4);
    return p;
}

// ---- Mixing renderers ------------------------------------------------------------------------------

CMixingRenderer::CMixingRenderer(int version)
    : CVideoRendererBase(version == 7 ? "Video Mixing Renderer 7" : "Video Mixing Renderer 9",
                         version == 7 ? CLSID_VideoMixingRenderer : CLSID_VideoMixingRenderer9)
{
    m_vmrVersion = version;
}

bool CMixingRenderer::Windowed() const
{
    return m_mode != VMRMode_Windowless;
}

HRESULT CMixingRenderer::SetRenderingMode(DWORD mode)
{
    if (mode != VMRMode_Windowed && mode != VMRMode_Windowless)
        return E_INVALIDARG;
    CAutoLock lock(&m_csFilter);
    if (m_pInput->IsConnected() && mode != m_mode)
        return VFW_E_WRONG_STATE;
    m_mode = mode;
    return S_OK;
}

HRESULT CMixingRenderer::GetRenderingMode(DWORD *mode)
{
    if (!mode)
        return E_POINTER;
    *mode = m_mode ? m_mode : VMRMode_Windowed;
    return S_OK;
}

HRESULT CMixingRenderer::SetNumberOfStreams(DWORD streams)
{
    return streams >= 1 && streams <= 16 ? S_OK : E_INVALIDARG;
}
HRESULT CMixingRenderer::GetNumberOfStreams(DWORD *streams)
{
    if (!streams)
        return E_POINTER;
    *streams = 1;
    return S_OK;
}

HRESULT CMixingRenderer::GetNativeVideoSize(LONG *width, LONG *height, LONG *arWidth, LONG *arHeight)
{
    if (!m_pInput->IsConnected())
        return VFW_E_NOT_CONNECTED;
    QSize s = NativeSize();
    if (width)
        *width = s.width();
    if (height)
        *height = s.height();
    LONG ax = 0, ay = 0;
    NativeAspect(&ax, &ay);
    if (arWidth)
        *arWidth = ax;
    if (arHeight)
        *arHeight = ay;
    return S_OK;
}

HRESULT CMixingRenderer::SetVideoPosition(const RECT *src, const RECT *dst)
{
    if (!src && !dst)
        return E_POINTER;
    RunOnGuiThread([&] {
        if (src)
            m_src = ToQRect(*src);
        if (dst)
            m_dst = ToQRect(*dst);
        ApplyPositions();
    });
    return S_OK;
}

HRESULT CMixingRenderer::GetVideoPosition(RECT *src, RECT *dst)
{
    QSize s = NativeSize();
    if (src)
        *src = m_src.isNull() ? RECT{0, 0, s.width(), s.height()} : ToRect(m_src);
    if (dst)
        *dst = ToRect(m_dst);
    return S_OK;
}

HRESULT CMixingRenderer::GetAspectRatioMode(DWORD *mode)
{
    if (!mode)
        return E_POINTER;
    *mode = m_aspectMode;
    return S_OK;
}

HRESULT CMixingRenderer::SetAspectRatioMode(DWORD mode)
{
    if (mode > 1)
        return E_INVALIDARG;
    RunOnGuiThread([&] {
        m_aspectMode = mode;
        ApplyPositions();
    });
    return S_OK;
}

HRESULT CMixingRenderer::SetVideoClippingWindow(HWND hwnd)
{
    if (Windowed() && m_mode)
        return VFW_E_WRONG_STATE;
    if (!hwnd)
        return E_INVALIDARG;
    return AttachToWindow(hwnd, true);
}

HRESULT CMixingRenderer::RepaintVideo(HWND, HDC)
{
    RunOnGuiThread([&] {
        if (m_widget)
            m_widget->update();
    });
    return S_OK;
}

HRESULT CMixingRenderer::DisplayModeChanged()
{
    RaiseDisplayChanged();
    return S_OK;
}

HRESULT CMixingRenderer::GetCurrentImage(BYTE **dib)
{
    if (!dib)
        return E_POINTER;
    QImage img = CurrentImage();
    if (img.isNull())
        return E_FAIL;
    DWORD size = 0;
    *dib = PackedDib(img, &size);
    return *dib ? S_OK : E_OUTOFMEMORY;
}

HRESULT CMixingRenderer::SetDeinterlaceMode(DWORD, const GUID *mode)
{
    if (!mode)
        return E_POINTER;
    m_deinterlace = *mode;
    return S_OK;
}

HRESULT CMixingRenderer::GetDeinterlaceMode(DWORD, GUID *mode)
{
    if (!mode)
        return E_POINTER;
    *mode = m_deinterlace;
    return S_OK;
}

HRESULT CMixingRenderer::EnsureWindow()
{
    if (!Windowed())
        return E_NOINTERFACE;
    if (m_widget)
        return S_OK;
    RunOnGuiThread([&] {
        if (m_widget)
            return;
        auto *w = new CVideoWidget(m_owner.data());
        w->onDisplayChanged = [this] { RaiseDisplayChanged(); };
        w->onPlaceChanged = [this] { PresentNativeAgain(); };
        w->setGeometry(m_windowRect);
        QImage cur = CurrentImage();
        if (!cur.isNull())
            w->Present(cur);
        std::lock_guard lk(m_lock);
        m_widget = w;
    });
    return S_OK;
}

HRESULT CMixingRenderer::put_Caption(const QString &caption)
{
    if (FAILED(EnsureWindow()))
        return E_NOINTERFACE;
    RunOnGuiThread([&] { m_widget->setWindowTitle(caption); });
    return S_OK;
}

HRESULT CMixingRenderer::put_WindowStyle(long style)
{
    if (FAILED(EnsureWindow()))
        return E_NOINTERFACE;
    m_style = style;
    return S_OK;
}

HRESULT CMixingRenderer::get_WindowStyle(long *style)
{
    if (!style)
        return E_POINTER;
    if (FAILED(EnsureWindow()))
        return E_NOINTERFACE;
    *style = m_style;
    return S_OK;
}

HRESULT CMixingRenderer::put_AutoShow(long autoShow)
{
    if (FAILED(EnsureWindow()))
        return E_NOINTERFACE;
    m_autoShow = autoShow;
    return S_OK;
}

HRESULT CMixingRenderer::get_AutoShow(long *autoShow)
{
    if (!autoShow)
        return E_POINTER;
    *autoShow = m_autoShow;
    return S_OK;
}

HRESULT CMixingRenderer::put_Visible(long visible)
{
    if (FAILED(EnsureWindow()))
        return E_NOINTERFACE;
    RunOnGuiThread([&] {
        m_visible = visible ? OATRUE : OAFALSE;
        m_widget->setVisible(visible != OAFALSE);
    });
    return S_OK;
}

HRESULT CMixingRenderer::get_Visible(long *visible)
{
    if (!visible)
        return E_POINTER;
    if (FAILED(EnsureWindow()))
        return E_NOINTERFACE;
    *visible = m_visible;
    return S_OK;
}

HRESULT CMixingRenderer::put_Owner(OAHWND owner)
{
    if (FAILED(EnsureWindow()))
        return E_NOINTERFACE;
    QWidget *o = qobject_cast<QWidget *>(owner);
    if (owner && !o)
        return E_INVALIDARG;
    RunOnGuiThread([&] {
        m_owner = o;
        bool vis = m_visible != OAFALSE;
        m_widget->setParent(o);
        m_widget->setGeometry(m_windowRect);
        m_widget->setVisible(vis);
    });
    return S_OK;
}

HRESULT CMixingRenderer::get_Owner(OAHWND *owner)
{
    if (!owner)
        return E_POINTER;
    *owner = m_owner.data();
    return S_OK;
}

HRESULT CMixingRenderer::put_MessageDrain(OAHWND drain)
{
    m_drain = drain;
    return S_OK;
}

HRESULT CMixingRenderer::get_MessageDrain(OAHWND *drain)
{
    if (!drain)
        return E_POINTER;
    *drain = m_drain;
    return S_OK;
}

HRESULT CMixingRenderer::SetWindowPosition(long left, long top, long width, long height)
{
    if (FAILED(EnsureWindow()))
        return E_NOINTERFACE;
    if (width < 0 || height < 0)
        return E_INVALIDARG;
    RunOnGuiThread([&] {
        m_windowRect = QRect(int(left), int(top), int(width), int(height));
        m_widget->setGeometry(m_windowRect);
    });
    return S_OK;
}

HRESULT CMixingRenderer::GetWindowPosition(long *left, long *top, long *width, long *height)
{
    if (!left || !top || !width || !height)
        return E_POINTER;
    if (FAILED(EnsureWindow()))
        return E_NOINTERFACE;
    *left = m_windowRect.left();
    *top = m_windowRect.top();
    *width = m_windowRect.width();
    *height = m_windowRect.height();
    return S_OK;
}

HRESULT CMixingRenderer::NotifyOwnerMessage(OAHWND, long msg, LONG_PTR, LONG_PTR)
{
    if (FAILED(EnsureWindow()))
        return E_NOINTERFACE;
    if (UINT(msg) == WM_DISPLAYCHANGE)
        RaiseDisplayChanged();
    return S_OK;
}

HRESULT CMixingRenderer::GetVideoSize(long *width, long *height)
{
    if (!width || !height)
        return E_POINTER;
    if (!m_pInput->IsConnected())
        return VFW_E_NOT_CONNECTED;
    QSize s = NativeSize();
    *width = s.width();
    *height = s.height();
    return S_OK;
}

HRESULT CMixingRenderer::get_AvgTimePerFrame(REFERENCE_TIME *t)
{
    if (!t)
        return E_POINTER;
    if (!m_pInput->IsConnected())
        return VFW_E_NOT_CONNECTED;
    std::lock_guard lk(m_lock);
    *t = m_inDesc.avgTimePerFrame;
    return S_OK;
}

HRESULT CMixingRenderer::SetSourcePosition(long left, long top, long width, long height)
{
    if (width <= 0 || height <= 0)
        return E_INVALIDARG;
    RunOnGuiThread([&] {
        m_src = QRect(int(left), int(top), int(width), int(height));
        ApplyPositions();
    });
    return S_OK;
}

HRESULT CMixingRenderer::GetSourcePosition(long *left, long *top, long *width, long *height)
{
    if (!left || !top || !width || !height)
        return E_POINTER;
    QSize s = NativeSize();
    QRect r = m_src.isNull() ? QRect(QPoint(0, 0), s) : m_src;
    *left = r.left();
    *top = r.top();
    *width = r.width();
    *height = r.height();
    return S_OK;
}

HRESULT CMixingRenderer::SetDefaultSourcePosition()
{
    RunOnGuiThread([&] {
        m_src = QRect();
        ApplyPositions();
    });
    return S_OK;
}

HRESULT CMixingRenderer::SetDestinationPosition(long left, long top, long width, long height)
{
    if (width <= 0 || height <= 0)
        return E_INVALIDARG;
    RunOnGuiThread([&] {
        m_dst = QRect(int(left), int(top), int(width), int(height));
        ApplyPositions();
    });
    return S_OK;
}

HRESULT CMixingRenderer::GetDestinationPosition(long *left, long *top, long *width, long *height)
{
    if (!left || !top || !width || !height)
        return E_POINTER;
    QRect r = m_dst.isNull() ? QRect(QPoint(0, 0), m_windowRect.size()) : m_dst;
    *left = r.left();
    *top = r.top();
    *width = r.width();
    *height = r.height();
    return S_OK;
}

HRESULT CMixingRenderer::SetDefaultDestinationPosition()
{
    RunOnGuiThread([&] {
        m_dst = QRect();
        ApplyPositions();
    });
    return S_OK;
}

HRESULT CMixingRenderer::GetCurrentImage(long *bufferSize, long *dib)
{
    if (!bufferSize)
        return E_POINTER;
    QImage img = CurrentImage();
    if (img.isNull())
        return E_UNEXPECTED;
    long need = long(kBitmapInfoHeaderSize) + long(img.width()) * img.height() * 4;
    if (!dib) {
        *bufferSize = need;
        return S_OK;
    }
    if (*bufferSize < need)
        return E_OUTOFMEMORY;
    DWORD size = 0;
    BYTE *p = PackedDib(img, &size);
    if (!p)
        return E_OUTOFMEMORY;
    std::memcpy(dib, p, size);
    CoTaskMemFree(p);
    *bufferSize = long(size);
    return S_OK;
}

// ---- Enhanced renderer -----------------------------------------------------------------------------

CEnhancedRenderer::CEnhancedRenderer() : CVideoRendererBase("Enhanced Video Renderer", CLSID_EnhancedVideoRenderer)
{
    m_enhanced = true;
}

HRESULT CEnhancedRenderer::GetService(REFGUID service, ComPtr<IMFVideoDisplayControl> *out)
{
    if (!out)
        return E_POINTER;
    if (service != MR_VIDEO_RENDER_SERVICE)
        return E_NOINTERFACE;
    *out = ComPtr<IMFVideoDisplayControl>(static_cast<IMFVideoDisplayControl *>(this));
    return S_OK;
}

HRESULT CEnhancedRenderer::GetNativeVideoSize(SIZE *native, SIZE *aspect)
{
    if (!native && !aspect)
        return E_POINTER;
    QSize s = NativeSize();
    if (native)
        *native = SIZE{s.width(), s.height()};
    if (aspect) {
        LONG x = 0, y = 0;
        NativeAspect(&x, &y);
        *aspect = SIZE{x, y};
    }
    return S_OK;
}

HRESULT CEnhancedRenderer::SetVideoWindow(HWND hwnd)
{
    if (!hwnd)
        return E_INVALIDARG;
    return AttachToWindow(hwnd, true);
}

HRESULT CEnhancedRenderer::GetVideoWindow(HWND *hwnd)
{
    if (!hwnd)
        return E_POINTER;
    *hwnd = m_clipWindow;
    return S_OK;
}

HRESULT CEnhancedRenderer::SetVideoPosition(const MFVideoNormalizedRect *src, const RECT *dst)
{
    if (!src && !dst)
        return E_POINTER;
    if (src && (src->left < 0 || src->top < 0 || src->right > 1 || src->bottom > 1 || src->left >= src->right ||
                src->top >= src->bottom))
        return E_INVALIDARG;
    if (dst && (dst->right < dst->left || dst->bottom < dst->top))
        return E_INVALIDARG;
    RunOnGuiThread([&] {
        if (src) {
            m_srcNorm = *src;
            QSize s = NativeSize();
            bool whole = src->left == 0 && src->top == 0 && src->right == 1 && src->bottom == 1;
            m_src = whole ? QRect()
                          : QRect(QPoint(int(src->left * s.width()), int(src->top * s.height())),
                                  QPoint(int(src->right * s.width()) - 1, int(src->bottom * s.height()) - 1));
        }
        if (dst)
            m_dst = ToQRect(*dst);
        ApplyPositions();
    });
    return S_OK;
}

HRESULT CEnhancedRenderer::GetVideoPosition(MFVideoNormalizedRect *src, RECT *dst)
{
    if (!src || !dst)
        return E_POINTER;
    *src = m_srcNorm;
    *dst = ToRect(m_dst);
    return S_OK;
}

HRESULT CEnhancedRenderer::SetAspectRatioMode(DWORD mode)
{
    if (mode > MFVideoARMode_PreservePicture)
        return E_INVALIDARG;
    RunOnGuiThread([&] {
        m_aspectMode = mode;
        ApplyPositions();
    });
    return S_OK;
}

HRESULT CEnhancedRenderer::GetAspectRatioMode(DWORD *mode)
{
    if (!mode)
        return E_POINTER;
    *mode = m_aspectMode;
    return S_OK;
}

HRESULT CEnhancedRenderer::RepaintVideo()
{
    RunOnGuiThread([&] {
        if (m_widget)
            m_widget->update();
    });
    return S_OK;
}

HRESULT CEnhancedRenderer::GetCurrentImage(BITMAPINFOHEADER *bih, BYTE **bits, DWORD *size, LONGLONG *timeStamp)
{
    if (!bih || !bits || !size)
        return E_POINTER;
    if (bih->biSize != kBitmapInfoHeaderSize)
        return E_INVALIDARG;
    QImage pic = CurrentImage();
    if (pic.isNull())
        return E_FAIL;
    // What the destination rectangle shows: the picture placed as on screen, bars included.
    QImage shot = pic;
    QRect dst = m_dst;
    if (!dst.isEmpty()) {
        shot = QImage(dst.size(), QImage::Format_RGB32);
        shot.fill(Qt::black);
        QRect picRect(QPoint(0, 0), dst.size());
        if (m_aspectMode != 0) {
            LONG ax = 0, ay = 0;
            NativeAspect(&ax, &ay);
            long long h = (long long)dst.width() * ay / std::max<LONG>(1, ax);
            if (h <= dst.height())
                picRect = QRect(0, int((dst.height() - h) / 2), dst.width(), int(h));
            else {
                long long w = (long long)dst.height() * ax / std::max<LONG>(1, ay);
                picRect = QRect(int((dst.width() - w) / 2), 0, int(w), dst.height());
            }
        }
        QPainter p(&shot);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(picRect, pic, m_src.isNull() ? pic.rect() : m_src);
    }
    DWORD total = 0;
    BYTE *dib = PackedDib(shot, &total);
    if (!dib)
        return E_OUTOFMEMORY;
    // The caller gets the header separately and the bits alone.
    ReadBitmapInfoHeader(std::span<const uint8_t>(dib, kBitmapInfoHeaderSize), *bih);
    DWORD n = total - kBitmapInfoHeaderSize;
    auto *b = static_cast<BYTE *>(CoTaskMemAlloc(n));
    if (!b) {
        CoTaskMemFree(dib);
        return E_OUTOFMEMORY;
    }
    std::memcpy(b, dib + kBitmapInfoHeaderSize, n);
    CoTaskMemFree(dib);
    *bits = b;
    *size = n;
    if (timeStamp)
        *timeStamp = CurrentImageTime();
    return S_OK;
}

HRESULT CreateVideoRenderer(int kind, ComPtr<IBaseFilter> *out)
{
    if (!out)
        return E_POINTER;
    switch (kind) {
    case RendererKind_Vmr7Windowless:
    case RendererKind_Vmr7Windowed: {
        auto *r = new CMixingRenderer(7);
        *out = ComPtr<IBaseFilter>(r);
        return S_OK;
    }
    case RendererKind_Evr:
        *out = ComPtr<IBaseFilter>(new CEnhancedRenderer());
        return S_OK;
    default:
        *out = ComPtr<IBaseFilter>(new CMixingRenderer(9));
        return S_OK;
    }
}

} // namespace vokt::render

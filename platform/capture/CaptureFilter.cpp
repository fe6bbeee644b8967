/*
 * Turns the frames of a device session into time-stamped media samples. Pause starts the session
 * and the preview thread, and Run then opens a gate that lets frames through. The session's frame
 * callbacks stamp each frame, fill a sample and send it to the capture pin, then leave it in a
 * one-place hand-over for the preview thread. The filter lock covers state changes, a second lock
 * the clock data and a third the hand-over. Device queries go to the session until the device is
 * lost, after which they fail with ERROR_DEVICE_REMOVED.
 */
#include "platform/capture/CaptureFilter.h"

#include <cstring>

#include "platform/dv/DvInfo.h"
#include "platform/graph/FormatBlocks.h"
#include "platform/graph/SystemClock.h"

namespace vokt::capture {

namespace {
// The class id under which the device filters report themselves.
constexpr CLSID CLSID_DvCaptureDevice = MakeGuid(0x8A3C2F71, 0x4B1E, 0x4D3A, 0x9C, 0x52, 0x1E, 0x7B, 0x33, 0x90, 0xA4, 0x6D);
constexpr long kCaptureBuffers = 4;
} // namespace

// ---- Pins --------------------------------------------------------------------------------------
CCaptureOutputPin::CCaptureOutputPin(CCaptureFilter* filter, HRESULT* phr, const QString& name, const GUID& category)
    : CBaseOutputPin("DV capture pin", filter, filter->FilterLock(), phr, name), m_filter(filter), m_category(category)
{
}

HRESULT CCaptureOutputPin::GetCategory(GUID* pCategory)
{
    if (!pCategory) return E_POINTER;
    *pCategory = m_category;
    return S_OK;
}

HRESULT CCaptureOutputPin::CheckMediaType(const CMediaType* pmt)
{
    if (!pmt) return E_POINTER;
    const CMediaType& mine = m_filter->StreamType();
    if (pmt->majortype != mine.majortype || pmt->subtype != mine.subtype) return VFW_E_TYPE_NOT_ACCEPTED;
    // A proposal without a format type passes on its major type and subtype alone.
    if (pmt->formattype != GUID_NULL && pmt->formattype != mine.formattype) return VFW_E_TYPE_NOT_ACCEPTED;
    return S_OK;
}

HRESULT CCaptureOutputPin::GetMediaType(int iPosition, CMediaType* pmt)
{
    if (!pmt) return E_POINTER;
    if (iPosition < 0) return E_INVALIDARG;
    if (iPosition > 0) return VFW_S_NO_MORE_ITEMS;
    *pmt = m_filter->StreamType();
    return S_OK;
}

HRESULT CCaptureOutputPin::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp)
{
    ALLOCATOR_PROPERTIES req = *pProp;
    // The peer's wishes are raised to the minimum but never lowered: a request for 1 buffer
    // becomes 4, a request for 8 stays 8.
    req.cBuffers = std::max<long>(req.cBuffers, kCaptureBuffers);
    req.cbBuffer = std::max<long>(req.cbBuffer, long(m_filter->StreamType().lSampleSize));
    ALLOCATOR_PROPERTIES actual;
    HRESULT hr = pAlloc->SetProperties(&req, &actual);
    if (FAILED(hr)) return hr;
    // An allocator may grant less than it was asked for. A buffer smaller than a frame is refused
    // here, because FillSample could not use it.
    return actual.cbBuffer < req.cbBuffer ? E_FAIL : S_OK;
}

// ---- Filter ------------------------------------------------------------------------------------
CCaptureFilter::CCaptureFilter(const DeviceDescriptor& device, std::unique_ptr<IDeviceSession> session, HRESULT* phr)
    : CBaseFilter("DV capture device", nullptr, &m_filterLock, CLSID_DvCaptureDevice, phr),
      m_device(device), m_session(std::move(session))
{
    std::vector<uint8_t> frame;
    // One frame from the session settles the stream type. The geometry is judged only if this call
    // succeeded, so the session's own error is the one reported.
    HRESULT hr = m_session ? m_session->GetFormatFrame(&frame) : E_POINTER;
    const auto geometry = dv::GeometryOfFrameSize(frame.size());
    if (SUCCEEDED(hr) && !geometry.valid) hr = VFW_E_INVALID_MEDIA_TYPE;
    if (SUCCEEDED(hr)) {
        m_frameDuration = geometry.frameDuration;
        if (device.offersDvsd) {
            m_type.majortype = MEDIATYPE_Interleaved;
            m_type.subtype = MEDIASUBTYPE_dvsd;
            DVINFO info;
            const auto bytes = dv::MakeDvInfo(frame);
            ReadDvInfo(bytes, info);
            SetDvInfoFormat(m_type, info);
        } else {
            // A camera of another kind: raw pictures, no DV.
            m_type.majortype = MEDIATYPE_Video;
            m_type.subtype = MEDIASUBTYPE_YUY2;
        }
        m_type.bFixedSizeSamples = TRUE;
        // The size of this one frame becomes binding: OnFrame and OnFrameInto turn away any other
        // length.
        m_type.lSampleSize = ULONG(frame.size());
    }
    // Frame callbacks may come before the pins exist; they return at once because m_deliver is
    // still false.
    if (m_session) m_session->SetEventSink(this);
    m_capturePin = std::make_unique<CCaptureOutputPin>(this, &hr, QStringLiteral("Capture"), PIN_CATEGORY_CAPTURE);
    m_previewPin = std::make_unique<CCaptureOutputPin>(this, &hr, QStringLiteral("Preview"), PIN_CATEGORY_PREVIEW);
    // Written only on failure, so an error the caller already holds is not overwritten by success.
    if (phr && FAILED(hr)) *phr = hr;
}

CCaptureFilter::~CCaptureFilter()
{
    // The gate closes first, then the stream ends, the sink is detached and the preview thread is
    // joined, all while the pins still exist. Destroying a thread object that is still joinable
    // would end the program.
    m_deliver = false;
    // The exchange lets only one caller stop the session, so nothing happens here after an earlier
    // Stop.
    if (m_streaming.exchange(false) && m_session) m_session->StopStreaming();
    if (m_session) m_session->SetEventSink(nullptr);
    EndPreview();
}

void CCaptureFilter::EndPreview()
{
    {
        // Set under the lock so that the preview thread cannot miss it between testing its
        // condition and going to sleep.
        std::lock_guard lk(m_previewLock);
        m_previewExit = true;
    }
    m_previewCv.notify_all();
    // Not joinable when the preview was never started or has already ended, so repeated calls do
    // no harm.
    if (m_previewThread.joinable()) m_previewThread.join();
    // A frame still waiting goes back to its allocator, which cannot finish decommitting without it.
    std::lock_guard lk(m_previewLock);
    m_previewSample = nullptr;
}

CBasePin* CCaptureFilter::GetPin(int n)
{
    if (n == 0) return m_capturePin.get();
    if (n == 1) return m_previewPin.get();
    return nullptr;
}

HRESULT CCaptureFilter::Pause()
{
    CAutoLock lock(&m_filterLock);
    if (m_State == State_Stopped) {
        // Nothing clears m_lost, so a filter whose device went away cannot be started again.
        if (m_lost) return HRESULT_FROM_WIN32(ERROR_DEVICE_REMOVED);
        HRESULT hr = CBaseFilter::Pause();
        if (FAILED(hr)) return hr;
        {
            // EndPreview leaves the exit flag set. Without this reset a new preview thread would
            // return at once and DeliverFrame would skip every preview frame.
            std::lock_guard lk(m_previewLock);
            m_previewExit = false;
            m_previewBusy = false;
            m_previewSample = nullptr;
        }
        if (m_previewPin->IsConnected() && !m_previewThread.joinable())
            m_previewThread = std::thread([this] { PreviewLoop(); });
        // Started last, when the pins and the preview thread are ready. Frames that arrive before
        // Run are dropped by the m_deliver test.
        hr = m_session->StartStreaming();
        // A device another program holds answers as the platform's DV driver does; callers read
        // E_INVALIDARG as "in use".
        if (hr == HRESULT_FROM_WIN32(ERROR_BUSY)) hr = E_INVALIDARG;
        // Undoes the steps above. m_streaming is still false, so a later Stop will not stop a
        // session that never started.
        if (FAILED(hr)) {
            CBaseFilter::Stop();
            EndPreview();
            return hr;
        }
        m_streaming = true;
        return S_OK;
    }
    // Going from running to paused only closes the gate. The session keeps streaming, so the next
    // Run need not start the device again.
    m_deliver = false;
    return CBaseFilter::Pause();
}

HRESULT CCaptureFilter::Run(REFERENCE_TIME tStart)
{
    CAutoLock lock(&m_filterLock);
    HRESULT hr = CBaseFilter::Run(tStart);
    if (FAILED(hr)) return hr;
    {
        // Clock, start time and offset change together under the lock StampOf takes. The gate
        // opens only afterwards, so the first frame let through is stamped against the new start.
        std::lock_guard lk(m_timeLock);
        m_runClock = m_pClock;
        m_runStart = tStart;
        m_haveOffset = false;
        m_clockOffset = 0;
    }
    m_deliver = true;
    return S_OK;
}

HRESULT CCaptureFilter::Stop()
{
    m_deliver = false;
    // The device thread may be inside a delivery: stopping the pins releases it, then the stream ends.
    HRESULT hr;
    {
        CAutoLock lock(&m_filterLock);
        hr = CBaseFilter::Stop();
    }
    // Done after the filter lock is released, as is the join below, so a device or preview thread
    // that needs that lock can still finish.
    if (m_streaming.exchange(false)) m_session->StopStreaming();
    EndPreview();
    return hr;
}

HRESULT CCaptureFilter::GetState(DWORD, FILTER_STATE* State)
{
    if (!State) return E_POINTER;
    *State = m_State;
    return m_State == State_Paused ? VFW_S_CANT_CUE : S_OK;
}

HRESULT CCaptureFilter::FillSample(CCaptureOutputPin* pin, const uint8_t* data, size_t length, REFERENCE_TIME start,
                                   REFERENCE_TIME stop, DWORD flags, ComPtr<IMediaSample>* out)
{
    ComPtr<IMediaSample> sample;
    HRESULT hr = pin->GetDeliveryBuffer(&sample, nullptr, nullptr, flags);
    if (FAILED(hr)) return hr;
    BYTE* p = nullptr;
    sample->GetPointer(&p);
    // The buffer may come from an allocator of another size, so the length is checked before the
    // copy.
    if (!p || long(length) > sample->GetSize()) return VFW_E_BUFFER_OVERFLOW;
    std::memcpy(p, data, length);
    sample->SetActualDataLength(long(length));
    sample->SetTime(&start, &stop);
    // Each DV frame or raw picture decodes without its neighbours, so every sample is a sync
    // point.
    sample->SetSyncPoint(TRUE);
    *out = std::move(sample);
    return S_OK;
}

REFERENCE_TIME CCaptureFilter::StampOf(int64_t deviceTime)
{
    // The device's time moved onto the graph's clock. The distance between the two clocks is read with each
    // frame and followed slowly, so the moment of reading does not show in the stamps.
    std::lock_guard lk(m_timeLock);
    REFERENCE_TIME clockNow = 0;
    const REFERENCE_TIME steadyNow = CSystemClock::Now();
    if (m_runClock && SUCCEEDED(m_runClock->GetTime(&clockNow))) {
        const REFERENCE_TIME measured = clockNow - steadyNow;
        // The first reading is taken whole, later ones move the offset by 1/64 of the difference.
        // With an offset of 6400 and a reading of 12800, it becomes 6400 + 6400 / 64 = 6500.
        // Integer division makes a difference under 64 units count as none.
        m_clockOffset = m_haveOffset ? m_clockOffset + (measured - m_clockOffset) / 64 : measured;
        m_haveOffset = true;
    }
    // Without a graph clock the offset stays at the 0 set by Run. Example: device time 1000000,
    // offset 6400 and run start 500000 give a stamp of 506400.
    return deviceTime + m_clockOffset - m_runStart;
}

void CCaptureFilter::OnFrame(const uint8_t* data, size_t length, int64_t deviceTime)
{
    if (!m_deliver || length != m_type.lSampleSize) return;
    const REFERENCE_TIME start = StampOf(deviceTime), stop = start + m_frameDuration;
    ComPtr<IMediaSample> captured;
    // A failed fill costs only the capture pin its frame: DeliverFrame gets null and can still
    // copy the data for the preview.
    if (m_capturePin->IsConnected() && FAILED(FillSample(m_capturePin.get(), data, length, start, stop, 0, &captured)))
        captured = nullptr;
    DeliverFrame(std::move(captured), data, length, start, stop);
}

IDeviceEvents::FrameInto CCaptureFilter::OnFrameInto(size_t length, int64_t deviceTime, IFrameReader &reader)
{
    // Every NotTaken answer comes before the reader is used, so the frame is still unread then. A
    // filter with only its preview connected also answers this way, because this path needs the
    // capture pin's buffer.
    if (!m_deliver || length != m_type.lSampleSize || !m_capturePin->IsConnected())
        return FrameInto::NotTaken;
    // Read straight into the capture pin's sample: the frame is not copied on its way to it.
    ComPtr<IMediaSample> sample;
    if (FAILED(m_capturePin->GetDeliveryBuffer(&sample, nullptr, nullptr, 0)) || !sample)
        return FrameInto::NotTaken;
    BYTE *p = nullptr;
    sample->GetPointer(&p);
    if (!p || long(length) > sample->GetSize())
        return FrameInto::NotTaken;
    // After a failed read the sample goes back unsent, and the clock offset is not touched.
    if (!reader.ReadInto(p))
        return FrameInto::ReadFailed;
    REFERENCE_TIME start = StampOf(deviceTime), stop = start + m_frameDuration;
    sample->SetActualDataLength(long(length));
    sample->SetTime(&start, &stop);
    sample->SetSyncPoint(TRUE);
    // Held until the frame has gone out on both pins: the preview may copy it from here.
    const ComPtr<IMediaSample> hold = sample;
    DeliverFrame(std::move(sample), p, length, start, stop);
    return FrameInto::Delivered;
}

void CCaptureFilter::DeliverFrame(ComPtr<IMediaSample> captured, const uint8_t *data, size_t length,
                                  REFERENCE_TIME start, REFERENCE_TIME stop)
{
    if (captured) {
        // Only accepted samples are counted. A refused one is dropped here, so the preview makes
        // its own copy from data instead.
        if (SUCCEEDED(m_capturePin->Deliver(captured.Get())))
            ++m_delivered;
        else
            captured = nullptr;
    }
    if (m_previewPin->IsConnected()) {
        // Only this thread hands frames over: a free hand-over found here stays free until it is filled.
        {
            std::lock_guard lk(m_previewLock);
            // Tested before any copying, so a frame the preview has no room for costs nothing
            // more.
            if (m_previewBusy || m_previewSample || m_previewExit) return;
        }
        // The capture's sample goes on to the preview as well, to be read only, as a tee hands one sample to
        // all its outputs: the frame is copied once. Without one, the preview's own sample, when one is free
        // without waiting: the device thread never waits on the preview.
        ComPtr<IMediaSample> sample = std::move(captured);
        if (!sample && FAILED(FillSample(m_previewPin.get(), data, length, start, stop, AM_GBF_NOWAIT, &sample)))
            return;
        std::lock_guard lk(m_previewLock);
        // The fill ran without the lock, so the exit flag may have been set since the first test.
        // A sample stored now would have no thread to take it.
        if (m_previewExit) return;
        m_previewSample = std::move(sample);
        m_previewCv.notify_one();
    }
}

void CCaptureFilter::PreviewLoop()
{
    std::unique_lock lk(m_previewLock);
    for (;;) {
        m_previewCv.wait(lk, [&] { return m_previewSample || m_previewExit; });
        // Exit is tested before the sample is taken; a frame still waiting is left for EndPreview
        // to release.
        if (m_previewExit) return;
        ComPtr<IMediaSample> sample = std::move(m_previewSample);
        // Set before the lock is released, so the device thread sees the hand-over as either
        // filled or busy until delivery ends.
        m_previewBusy = true;
        lk.unlock();
        // Delivered without the lock, so a slow preview does not hold up the device thread's test
        // of the hand-over.
        if (m_deliver) m_previewPin->Deliver(sample.Get());
        // Released before busy is cleared, so this thread no longer holds a buffer when the next
        // frame looks for a free one.
        sample = nullptr;
        lk.lock();
        m_previewBusy = false;
    }
}

void CCaptureFilter::OnDeviceLost(bool asErrorAbort, bool asDeviceLost)
{
    // Only the first report raises events, however often the backend repeats it.
    if (m_lost.exchange(true)) return;
    if (asErrorAbort) NotifyEvent(EC_ERRORABORT, LONG_PTR(HRESULT_FROM_WIN32(ERROR_DEVICE_REMOVED)), 0);
    if (asDeviceLost)
        NotifyEvent(EC_DEVICE_LOST, reinterpret_cast<LONG_PTR>(static_cast<IUnknown*>(static_cast<IBaseFilter*>(this))), 0);
    // Wakes whoever waits for a mode change; their next query then gets the removal error.
    m_notifyEvent.Set();
}

HRESULT CCaptureFilter::Removed() const { return HRESULT_FROM_WIN32(ERROR_DEVICE_REMOVED); }

// ---- External device ---------------------------------------------------------------------------
HRESULT CCaptureFilter::GetCapability(long capability, long* pValue, double* pdblValue)
{
    if (pdblValue) *pdblValue = 0;
    if (!pValue) return E_POINTER;
    if (m_lost) return Removed();
    if (capability == ED_DEVCAP_DEVICE_TYPE) return m_session->GetDeviceType(pValue);
    if (capability == ED_DEVCAP_TIMECODE_READ) {
        *pValue = m_session->HasTimecodeReader() ? 1 : 0;
        return S_OK;
    }
    return E_NOTIMPL;
}

HRESULT CCaptureFilter::get_ExternalDeviceID(std::vector<BYTE>* pId)
{
    if (!pId) return E_POINTER;
    pId->resize(8);
    // Lowest byte first: an id of 0x0102 gives the bytes 02 01 followed by six zeros.
    for (int i = 0; i < 8; ++i) (*pId)[i] = BYTE(m_device.id >> (8 * i));
    return S_OK;
}

// ---- Transport ---------------------------------------------------------------------------------
HRESULT CCaptureFilter::GetStatus(long statusItem, long* pValue)
{
    if (!pValue) return E_POINTER;
    switch (statusItem) {
    case ED_NOTIFY_HEVENT_GET:
        *pValue = 1;
        return S_OK;
    case ED_NOTIFY_HEVENT_RELEASE:
        return S_OK;
    case ED_MODE_CHANGE_NOTIFY:
        if (m_lost) return Removed();
        if (!m_session->NotifiesModeChanges()) return E_NOTIMPL;
        // Means the notification is pending: no value is written, and OnModeChange sets the event
        // from GetNotifyEvent.
        return E_PENDING;
    case ED_MEDIA_STATUS:
        if (m_lost) return Removed();
        return m_session->GetMediumStatus(pValue);
    default:
        return E_NOTIMPL;
    }
}

HRESULT CCaptureFilter::GetTransportBasicParameters(long param, long* pValue, QString* pszData)
{
    if (pszData) pszData->clear();
    if (!pValue) return E_POINTER;
    if (m_lost) return Removed();
    if (param == ED_TRANSBASIC_INPUT_SIGNAL) return m_session->GetInputSignal(pValue);
    return E_NOTIMPL;
}

HRESULT CCaptureFilter::get_Mode(long* pMode)
{
    if (!pMode) return E_POINTER;
    if (m_lost) return Removed();
    return m_session->GetMode(pMode);
}

HRESULT CCaptureFilter::put_Mode(long mode)
{
    if (m_lost) return Removed();
    return m_session->PutMode(mode);
}

HRESULT CCaptureFilter::ReadTimecode(TIMECODE_SAMPLE* pTimecodeSample)
{
    if (!pTimecodeSample) return E_POINTER;
    if (m_lost) return Removed();
    // Tested here too, because this method is public on the plain filter, which lacks the timecode
    // interface.
    if (!m_session->HasTimecodeReader()) return E_NOTIMPL;
    return m_session->GetTimecode(pTimecodeSample);
}

HRESULT CreateCaptureFilter(IDeviceBackend& backend, const DeviceDescriptor& device, ComPtr<IBaseFilter>* out)
{
    if (!out) return E_POINTER;
    std::unique_ptr<IDeviceSession> session;
    HRESULT hr = backend.Open(device.id, &session);
    if (FAILED(hr)) return hr;
    // Replaces any other success code from Open, since the constructor writes hr only on failure.
    hr = S_OK;
    // A device without a timecode reader does not offer the face at all.
    const bool reader = session->HasTimecodeReader();
    ComPtr<IBaseFilter> f(reader ? new CCaptureFilterWithTimecode(device, std::move(session), &hr)
                                 : new CCaptureFilter(device, std::move(session), &hr));
    // Returning here releases the only reference, which destroys the filter and the session it
    // owns.
    if (FAILED(hr)) return hr;
    *out = f;
    return S_OK;
}

} // namespace vokt::capture

/*
 * Shows samples to a callback on their way through an in-place filter. Receive takes each sample,
 * copies it if the two sides use different allocators, runs the callback through Transform and
 * then hands the sample to the output queue or straight to the output pin. The accepted type and
 * the callback share m_grabLock, which is held while the callback runs. A delivery buffer has to
 * be set before either pin connects, because the input pin then insists on its private allocator.
 * The queue exists only from StartStreaming to StopStreaming, and stream events take the same
 * route as the samples.
 */
#include "foundation/SampleGrabber.h"

#include <new>

// ---- CSampleGrabberAllocator --------------------------------------------------------------------

CSampleGrabberAllocator::CSampleGrabberAllocator(CSampleGrabberInPin* parent, HRESULT* phr)
    : CMemAllocator("SampleGrabberAllocator", nullptr, phr), m_pPin(parent)
{
}

CSampleGrabberAllocator::~CSampleGrabberAllocator()
{
    // The samples point into the caller's memory: drop them here, before the base would free memory.
    CAutoLock lock(&m_Lock);
    DeleteFreeSamples();
    m_pBuffer = nullptr;
}

// Alignment and prefix must match the pin's properties exactly, while size and count may be
// smaller. A request for 1000 bytes against a 4096-byte buffer succeeds and is answered with 4096.
HRESULT CSampleGrabberAllocator::SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual)
{
    HRESULT hr = CMemAllocator::SetProperties(pRequest, pActual);
    if (FAILED(hr)) return hr;
    const ALLOCATOR_PROPERTIES& need = m_pPin->m_allocprops;
    if (pRequest->cbAlign != need.cbAlign) return VFW_E_BADALIGN;
    if (pRequest->cbPrefix != need.cbPrefix) return E_FAIL;
    if (pRequest->cbBuffer > need.cbBuffer) return E_FAIL;
    if (pRequest->cBuffers > need.cBuffers) return E_FAIL;
    *pActual = need;
    CAutoLock lock(&m_Lock);
    m_lCount = need.cBuffers;
    m_lSize = need.cbBuffer;
    m_lAlignment = need.cbAlign;
    m_lPrefix = need.cbPrefix;
    // Marks the layout as outdated, so the next Alloc places the samples anew.
    m_bChanged = true;
    return S_OK;
}

HRESULT CSampleGrabberAllocator::Alloc()
{
    CAutoLock lock(&m_Lock);
    HRESULT hr = CBaseAllocator::Alloc();
    if (FAILED(hr)) return hr;
    // S_FALSE from the base means nothing changed since the last layout, so the samples already
    // placed stay in use.
    if (hr == S_FALSE) return S_OK;
    DeleteFreeSamples();
    BYTE* buffer = m_pPin->m_pBuffer;
    if (!buffer) return E_OUTOFMEMORY;
    long span = m_lSize + m_lPrefix;
    // Rounds the distance between buffers up to the alignment, so each starts at the same offset
    // from an aligned address. With a size of 1000, no prefix and alignment 16, the remainder is 8
    // and the span becomes 1008.
    if (m_lAlignment > 1 && span % m_lAlignment) span += m_lAlignment - span % m_lAlignment;
    for (long i = 0; i < m_lCount; ++i) {
        HRESULT shr = S_OK;
        // The sample's data starts behind the prefix, which lies within the span but is not
        // counted in the sample's size.
        auto* s = new (std::nothrow) CMediaSample("Sample Grabber memory", this, &shr, buffer + i * span + m_lPrefix,
                                                  m_lSize);
        if (!s) return E_OUTOFMEMORY;
        AddFree(s);
        ++m_lAllocated;
    }
    // This is still the caller's memory, which is why the destructor clears the pointer before the
    // base class is torn down.
    m_pBuffer = buffer;
    m_bChanged = false;
    return S_OK;
}

// ---- CSampleGrabberInPin ------------------------------------------------------------------------

CSampleGrabberInPin::CSampleGrabberInPin(CSampleGrabber* pFilter, HRESULT* phr)
    : CTransInPlaceInputPin("SampleGrabberInputPin", pFilter, phr, QStringLiteral("Input")), m_pGrabber(pFilter)
{
}

CSampleGrabberInPin::~CSampleGrabberInPin() = default;

HRESULT CSampleGrabberInPin::SetMediaType(const CMediaType* pmt)
{
    // Connecting sets a type too, so the first callback after it reports a change.
    m_bMediaTypeChanged = true;
    return CTransInPlaceInputPin::SetMediaType(pmt);
}

HRESULT CSampleGrabberInPin::GetMediaType(int iPosition, CMediaType* pmt)
{
    if (!pmt) return E_POINTER;
    if (iPosition < 0) return E_INVALIDARG;
    if (iPosition > 0) return VFW_S_NO_MORE_ITEMS;
    // The accepted type can be replaced from another thread while this one reads it.
    CAutoLock lock(&m_pGrabber->m_grabLock);
    *pmt = CMediaType(m_pGrabber->m_mtAccept.majortype);
    return S_OK;
}

HRESULT CSampleGrabberInPin::EnumMediaTypes(ComPtr<IEnumMediaTypes>* ppEnum)
{
    if (!ppEnum) return E_POINTER;
    CTransformOutputPin* out = m_pGrabber->m_pOutput;
    // The filter passes samples on in place, so upstream should pick from what the connected
    // downstream pin can take.
    if (out && out->IsConnected()) return out->GetConnected()->EnumMediaTypes(ppEnum);
    auto* e = new (std::nothrow) CEnumMediaTypes(this);
    if (!e) return E_OUTOFMEMORY;
    *ppEnum = ComPtr<IEnumMediaTypes>(e);
    return S_OK;
}

HRESULT CSampleGrabberInPin::GetAllocator(ComPtr<IMemAllocator>* ppAllocator)
{
    if (!m_pPrivateAllocator) return CTransInPlaceInputPin::GetAllocator(ppAllocator);
    if (!ppAllocator) return E_POINTER;
    *ppAllocator = ComPtr<IMemAllocator>(m_pPrivateAllocator.Get());
    return S_OK;
}

HRESULT CSampleGrabberInPin::NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly)
{
    // Both sides are compared as IMemAllocator pointers, so the same object gives the same
    // address. Refusing any other allocator keeps upstream from building samples outside the
    // caller's buffer.
    if (m_pPrivateAllocator && pAllocator != static_cast<IMemAllocator*>(m_pPrivateAllocator.Get())) return E_FAIL;
    return CTransInPlaceInputPin::NotifyAllocator(pAllocator, bReadOnly);
}

HRESULT CSampleGrabberInPin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps)
{
    if (!m_pPrivateAllocator) return CTransInPlaceInputPin::GetAllocatorRequirements(pProps);
    if (!pProps) return E_POINTER;
    *pProps = m_allocprops;
    return S_OK;
}

// The buffer stays the caller's and must outlive the samples, which point into it. The allocator
// reads these properties and this pointer from the pin later, when it is configured and when it
// allocates.
HRESULT CSampleGrabberInPin::SetDeliveryBuffer(ALLOCATOR_PROPERTIES props, BYTE* pBuffer)
{
    if (props.cBuffers != 1) return E_INVALIDARG;
    if (!pBuffer) return E_POINTER;
    m_allocprops = props;
    m_pBuffer = pBuffer;
    // The old allocator goes first, so if creating the new one runs out of memory the pin falls
    // back to ordinary allocator negotiation.
    m_pPrivateAllocator = nullptr;
    HRESULT hr = S_OK;
    auto* a = new (std::nothrow) CSampleGrabberAllocator(this, &hr);
    if (!a) return E_OUTOFMEMORY;
    m_pPrivateAllocator = ComPtr<CSampleGrabberAllocator>(a);
    return hr;
}

// ---- CSampleGrabber -----------------------------------------------------------------------------

CSampleGrabber::CSampleGrabber(HRESULT* phr)
    : CTransInPlaceFilter("SampleGrabber", nullptr, CLSID_VoktSampleGrabber, phr, false)
{
    HRESULT hr = S_OK;
    // GrabberInput casts m_pInput to this class without a check, so the pin must be made here and
    // not by the base.
    m_pInput = new (std::nothrow) CSampleGrabberInPin(this, &hr);
    if (!m_pInput) {
        if (phr) *phr = E_OUTOFMEMORY;
        return;
    }
    // The output pin exists before anyone can call SetDeliveryBuffer.
    GetPin(1);
}

CSampleGrabber::~CSampleGrabber() = default;

HRESULT CSampleGrabber::SetAcceptedMediaType(const CMediaType* pType)
{
    CAutoLock lock(&m_grabLock);
    // An empty type has a null major type, which CheckInputType takes as accepting everything. A
    // connection that already exists is not checked again.
    m_mtAccept = pType ? *pType : CMediaType();
    return S_OK;
}

HRESULT CSampleGrabber::GetConnectedMediaType(CMediaType* pType)
{
    if (!pType) return E_POINTER;
    if (!m_pInput || !m_pInput->IsConnected()) return VFW_E_NOT_CONNECTED;
    return m_pInput->ConnectionMediaType(pType);
}

HRESULT CSampleGrabber::SetCallback(GrabberSampleCallback callback)
{
    // Transform holds this lock during the callback, so a callback must not wait for a thread that
    // is inside this call.
    CAutoLock lock(&m_grabLock);
    m_callback = std::move(callback);
    return S_OK;
}

HRESULT CSampleGrabber::SetDeliveryBuffer(ALLOCATOR_PROPERTIES props, BYTE* pBuffer)
{
    if (!m_pInput || !m_pOutput) return E_POINTER;
    // Allocators are agreed while connecting, so a buffer given afterwards would come too late.
    if (m_pInput->IsConnected() || m_pOutput->IsConnected()) return E_INVALIDARG;
    return GrabberInput()->SetDeliveryBuffer(props, pBuffer);
}

HRESULT CSampleGrabber::SetNoDelivery(BOOL noDelivery)
{
    // Only the low byte counts: 1 stops delivery, 0x100 does not.
    m_bNoDelivery = (noDelivery & 0xFF) != 0;
    return S_OK;
}

HRESULT CSampleGrabber::CheckInputType(const CMediaType* pmt)
{
    if (!pmt) return E_POINTER;
    CAutoLock lock(&m_grabLock);
    // With a null major type, the subtype and format type are not looked at. Otherwise each of
    // those two is compared only when it is set.
    if (m_mtAccept.majortype.IsNull()) return S_OK;
    if (m_mtAccept.majortype != pmt->majortype) return VFW_E_INVALID_MEDIA_TYPE;
    if (!m_mtAccept.subtype.IsNull() && m_mtAccept.subtype != pmt->subtype) return VFW_E_INVALID_MEDIA_TYPE;
    if (!m_mtAccept.formattype.IsNull() && m_mtAccept.formattype != pmt->formattype) return VFW_E_INVALID_MEDIA_TYPE;
    return S_OK;
}

HRESULT CSampleGrabber::Receive(IMediaSample* pSample)
{
    if (!pSample) return E_POINTER;
    const AM_SAMPLE2_PROPERTIES* props = m_pInput->SampleProps();
    // Control samples skip the callback.
    if (props->dwStreamId != AM_STREAM_MEDIA) {
        if (m_pOutput->IsConnected() && !m_bNoDelivery) return m_pOutput->Deliver(pSample);
        return S_OK;
    }
    ComPtr<IMediaSample> copy;
    IMediaSample* sample = pSample;
    // The callback then sees the copy in the output's buffer, and that copy is what goes
    // downstream.
    if (UsingDifferentAllocators()) {
        copy = Copy(pSample);
        if (!copy) return E_UNEXPECTED;
        sample = copy.Get();
    }
    HRESULT hr = Transform(sample);
    // Any result but S_OK ends the sample's way here and goes back upstream, S_FALSE included,
    // which tells the sender to stop.
    if (hr != S_OK) return hr;
    if (m_bNoDelivery) return S_OK;
    return m_queue ? m_queue->Receive(sample) : m_pOutput->Deliver(sample);
}

HRESULT CSampleGrabber::StartStreaming()
{
    m_queue.reset();
    if (!m_queued || !m_pOutput->IsConnected()) return S_OK;
    HRESULT hr = S_OK;
    // The arguments ask for a worker thread in every case, instead of letting the queue decide,
    // and for batches of one sample.
    m_queue = std::make_unique<COutputQueue>(m_pOutput->GetConnected(), &hr, FALSE, TRUE, 1, FALSE, 1);
    // Without the queue object, the other methods fall back to direct delivery.
    if (FAILED(hr)) m_queue.reset();
    return hr;
}

HRESULT CSampleGrabber::StopStreaming()
{
    m_queue.reset(); // ends its thread; what was still queued is released undelivered
    return S_OK;
}

HRESULT CSampleGrabber::EndOfStream()
{
    if (!m_queue) return CTransInPlaceFilter::EndOfStream();
    m_queue->EOS();
    return S_OK;
}

// Sent directly, the new segment could overtake samples of the old one still waiting in the queue.
HRESULT CSampleGrabber::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate)
{
    if (!m_queue) return CTransInPlaceFilter::NewSegment(tStart, tStop, dRate);
    m_queue->NewSegment(tStart, tStop, dRate);
    return S_OK;
}

// The queue drops what is waiting and passes the flush downstream itself, so the base is not
// called as well.
HRESULT CSampleGrabber::BeginFlush()
{
    if (!m_queue) return CTransInPlaceFilter::BeginFlush();
    m_queue->BeginFlush();
    return S_OK;
}

HRESULT CSampleGrabber::EndFlush()
{
    if (!m_queue) return CTransInPlaceFilter::EndFlush();
    m_queue->EndFlush();
    return S_OK;
}

HRESULT CSampleGrabber::Transform(IMediaSample* pSample)
{
    if (!pSample) return E_POINTER;
    CAutoLock lock(&m_grabLock);
    // Returning here leaves a pending type change marked, so a callback attached later still hears
    // of it.
    if (!m_callback) return S_OK;
    REFERENCE_TIME start = 0, stop = 0;
    // A sample without times is reported at the segment start. Otherwise a start of 400000 in a
    // segment beginning at 50000000 is reported as 50400000. These are local copies, so changing
    // them in the callback does not alter the sample.
    if (FAILED(pSample->GetTime(&start, &stop))) start = stop = 0;
    const REFERENCE_TIME segment = m_pInput->CurrentStartTime();
    start += segment;
    stop += segment;
    auto* in = GrabberInput();
    const BOOL changed = in->m_bMediaTypeChanged ? TRUE : FALSE;
    const HRESULT hr = m_callback(pSample, &start, &stop, changed);
    // Cleared whatever the callback answered, so a change is reported once.
    in->m_bMediaTypeChanged = false;
    return hr;
}

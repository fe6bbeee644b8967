/*
 * Moves demultiplexed bytes from the worker thread into a queue per output pin. DeliverPinData
 * fills the pin's pending sample and queues it whenever it is full; SendPendingSample and
 * DeliverEndOfStream push out one that is only partly filled. Active creates the queue on a
 * connected pin and Inactive deletes it, so the delivery calls test for it before use. A new stop
 * position or rate is stored under the owner's seeking lock and goes downstream with the next
 * delivery that is marked as a new segment.
 */
#include "foundation/DemuxPins.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "foundation/MetaStreamType.h"

HRESULT CDemuxPinOwner::SetStopTime(LONGLONG stop)
{
    CAutoLock lock(&m_seekLock);
    m_stopPosition = stop;
    return S_OK;
}

void CDemuxPinOwner::GetNewSegment(REFERENCE_TIME* start, REFERENCE_TIME* stop, double* rate)
{
    // The same lock as in SetStopTime and SeekRate, so the worker never reads a stop position or
    // rate while it is being written.
    CAutoLock lock(&m_seekLock);
    *start = m_startPosition;
    *stop = m_stopPosition;
    *rate = m_rate;
}

CSeekingDemuxOwner::~CSeekingDemuxOwner() = default;

void CSeekingDemuxOwner::MakePins(CBaseFilter* filter, CCritSec* lock, bool ignoreQuality)
{
    // The three pins are made together, so the video pin alone tells whether this was done.
    if (m_video) return;
    CAutoLock hold(lock);
    HRESULT hr = S_OK;
    m_video = std::make_unique<CSeekingDemuxPin>(filter, this, lock, &hr, QStringLiteral("Video"), ignoreQuality);
    m_audio = std::make_unique<CSeekingDemuxPin>(filter, this, lock, &hr, QStringLiteral("Audio"), ignoreQuality);
    m_meta = std::make_unique<CSeekingDemuxPin>(filter, this, lock, &hr, QStringLiteral("Meta"), ignoreQuality);
    // A raised version tells existing pin enumerators that their list is out of date.
    filter->IncrementPinVersion();
}

void CSeekingDemuxOwner::SeekRate(double rate)
{
    CAutoLock lock(&m_seekLock);
    m_rate = rate;
}

CBasePin* CSeekingDemuxOwner::MadePin(int n) const
{
    switch (n) {
    case 0: return m_video.get();
    case 1: return m_audio.get();
    case 2: return m_meta.get();
    default: return nullptr;
    }
}

void CSeekingDemuxOwner::SetMetaPinType(long bufferSize, long bufferCount)
{
    m_meta->m_mediaType = MetaStreamType();
    m_meta->m_bufferSize = bufferSize;
    m_meta->m_bufferCount = bufferCount;
}

CSeekingDemuxPin::CSeekingDemuxPin(CBaseFilter* filter, CSeekingDemuxOwner* owner, CCritSec* lock, HRESULT* phr,
                                   const QString& name, bool ignoreQuality)
    : CDemuxOutputPin(filter, owner, lock, phr, name), CSeekingForwarder(owner), m_demux(owner),
      m_ignoreQuality(ignoreQuality)
{
}

HRESULT CSeekingDemuxPin::CompleteConnect(IPin* pReceivePin)
{
    const HRESULT hr = CDemuxOutputPin::CompleteConnect(pReceivePin);
    // The owner hears only of connections the base class has completed; its reaction does not
    // change the result.
    if (SUCCEEDED(hr)) m_demux->PinConnected(this, pReceivePin);
    return hr;
}

HRESULT CSeekingDemuxPin::Notify(IBaseFilter* pSender, Quality q)
{
    return m_ignoreQuality ? S_OK : CDemuxOutputPin::Notify(pSender, q);
}

CDemuxOutputPin::CDemuxOutputPin(CBaseFilter* pFilter, CDemuxPinOwner* pOwner, CCritSec* pLock, HRESULT* phr,
                                 const QString& pinName)
    : CBaseOutputPin(nullptr, pFilter, pLock, phr, pinName), m_pOwner(pOwner)
{
}

CDemuxOutputPin::~CDemuxOutputPin()
{
    DeleteOutputQueue(m_pOutputQueue);
    m_pPending = nullptr;
}

HRESULT CDemuxOutputPin::Active()
{
    // The base class goes first: the allocator must be committed before the worker can get buffers
    // from it. An unconnected pin succeeds without a queue, and deliveries to it return S_FALSE.
    HRESULT hr = CBaseOutputPin::Active();
    if (FAILED(hr)) return hr;
    if (IsConnected()) return CreatePinOutputQueue(this, m_queueBatch, m_queueList);
    return hr;
}

HRESULT CDemuxOutputPin::Inactive()
{
    // Decommitting first releases a worker blocked waiting for a free buffer. The pending sample
    // is not touched here; DropPending releases it.
    const HRESULT hr = CBaseOutputPin::Inactive();
    DeleteOutputQueue(m_pOutputQueue);
    return hr;
}

HRESULT CDemuxOutputPin::CheckMediaType(const CMediaType* pmt)
{
    // S_FALSE, also given for a null type, counts as a refusal because only S_OK accepts.
    return pmt && *pmt == m_mediaType ? S_OK : S_FALSE;
}

HRESULT CDemuxOutputPin::SetMediaType(const CMediaType* pmt)
{
    const HRESULT hr = CBaseOutputPin::SetMediaType(pmt);
    if (FAILED(hr)) return hr;
    return *pmt == m_mediaType ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CDemuxOutputPin::GetMediaType(int iPosition, CMediaType* pMediaType)
{
    if (!pMediaType) return E_POINTER;
    if (iPosition != 0) return VFW_S_NO_MORE_ITEMS;
    *pMediaType = m_mediaType;
    return S_OK;
}

HRESULT CDemuxOutputPin::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp)
{
    if (!pAlloc || !pProp) return E_POINTER;
    pProp->cbBuffer = m_bufferSize;
    pProp->cBuffers = m_bufferCount;
    ALLOCATOR_PROPERTIES actual;
    return pAlloc->SetProperties(pProp, &actual);
}

HRESULT CDemuxOutputPin::DeliverEndOfStream()
{
    // The remaining bytes must enter the queue before the end of stream, or the tail of the file
    // would arrive after it. An empty pending sample is just released.
    if (m_pPending) {
        if (m_pPending->GetActualDataLength() > 0 && m_pOutputQueue) {
            m_pOutputQueue->Receive(m_pPending.Get());
            m_pOutputQueue->SendAnyway();
        }
        m_pPending = nullptr;
    }
    if (m_pOutputQueue) m_pOutputQueue->EOS();
    return S_OK;
}

HRESULT CDemuxOutputPin::DeliverBeginFlush()
{
    if (m_pOutputQueue) m_pOutputQueue->BeginFlush();
    return S_OK;
}

HRESULT CDemuxOutputPin::DeliverEndFlush()
{
    if (m_pOutputQueue) {
        m_pOutputQueue->EndFlush();
        return S_OK;
    }
    return CBaseOutputPin::DeliverEndFlush();
}

bool DownstreamFilterClass(IPin* receivePin, CLSID* clsid)
{
    PIN_INFO info;
    if (!receivePin || FAILED(receivePin->QueryPinInfo(&info)) || !info.pFilter) return false;
    return SUCCEEDED(info.pFilter->GetClassID(clsid));
}

HRESULT CreatePinOutputQueue(CDemuxOutputPin* pin, LONG batchSize, LONG listSize)
{
    HRESULT hr = S_OK;
    DeleteOutputQueue(pin->m_pOutputQueue);
    // FALSE and TRUE force a queue thread instead of letting the queue choose. Exact batches hold
    // samples back until the batch is full: with a size of 10, a lone sample would wait for nine
    // more, which is why senders follow Receive with SendAnyway.
    pin->m_pOutputQueue.reset(new (std::nothrow)
                                  COutputQueue(pin->GetConnected(), &hr, FALSE, TRUE, batchSize, TRUE, listSize));
    if (!pin->m_pOutputQueue) return E_OUTOFMEMORY;
    // Leaves the member null after a failure, so the delivery functions see a pin without a queue.
    if (FAILED(hr)) DeleteOutputQueue(pin->m_pOutputQueue);
    return hr;
}

void DeleteOutputQueue(std::unique_ptr<COutputQueue>& queue)
{
    queue.reset();
}

namespace {
// Queues a filled sample, sends it at once and lets go of it.
void QueueAndRelease(CDemuxOutputPin* pin)
{
    pin->m_pOutputQueue->Receive(pin->m_pPending.Get());
    pin->m_pOutputQueue->SendAnyway();
    pin->m_pPending = nullptr;
}
} // namespace

HRESULT SendPendingSample(CDemuxOutputPin* pin)
{
    // An empty pending sample stays with the pin, ready for the next bytes.
    if (!pin->m_pOutputQueue || !pin->m_pPending || pin->m_pPending->GetActualDataLength() <= 0) return S_FALSE;
    QueueAndRelease(pin);
    return S_OK;
}

HRESULT DeliverPinData(CDemuxOutputPin* pin, const BYTE* data, LONG length, const REFERENCE_TIME* start,
                       bool newSegment)
{
    if (!pin->IsConnected() || !pin->m_pOutputQueue || pin->m_pOwner->StopRequested()) return S_FALSE;

    // Times are set only when a buffer is fetched, so even an empty pending sample has to go, or
    // the new start time would never be stamped.
    if (start && pin->m_pPending) {
        // A timed delivery always starts a new sample.
        if (pin->m_pPending->GetActualDataLength() > 0) QueueAndRelease(pin);
        else pin->m_pPending = nullptr;
    }

    bool stampNext = start != nullptr;
    // With 1000-byte buffers, a timed delivery of 2500 bytes queues two full samples, the first
    // one stamped, and leaves 500 bytes pending. An untimed 300 bytes then bring that sample to
    // 800.
    while (length > 0) {
        if (!pin->m_pPending) {
            ComPtr<IMediaSample> sample;
            // May block until downstream returns a buffer. On failure the buffers already filled
            // stay queued and the remaining bytes are not delivered.
            const HRESULT hr = pin->GetDeliveryBuffer(&sample, nullptr, nullptr, 0);
            if (FAILED(hr)) return hr;
            if (!sample || sample->GetSize() <= 0) return E_FAIL;
            sample->SetActualDataLength(0);
            if (stampNext) {
                REFERENCE_TIME t = *start;
                // Preroll is judged before the shift below. Times are in 100 ns units, so a start
                // of -4000000 is marked and, with TimesAsIs clear, is then stamped 6000000.
                if (t < 0 && pin->m_pOwner->MarkPreroll) sample->SetPreroll(TRUE);
                if (!pin->m_pOwner->TimesAsIs) t += 10000000;
                REFERENCE_TIME stop = t + 1;
                sample->SetTime(&t, &stop);
                // Reached only for a stamped buffer: without a start time, newSegment has no
                // effect.
                if (newSegment) {
                    sample->SetDiscontinuity(TRUE);
                    REFERENCE_TIME segStart = 0, segStop = 0;
                    double rate = 1.0;
                    pin->m_pOwner->GetNewSegment(&segStart, &segStop, &rate);
                    // Sent through the queue to keep its place: after the samples queued earlier
                    // and before this one, which is queued only once filled.
                    pin->m_pOutputQueue->NewSegment(segStart, segStop, rate);
                    newSegment = false;
                }
                stampNext = false;
            }
            pin->m_pPending = sample;
        }
        IMediaSample* sample = pin->m_pPending.Get();
        BYTE* buffer = nullptr;
        sample->GetPointer(&buffer);
        const long used = sample->GetActualDataLength();
        const long room = sample->GetSize() - used;
        const long n = std::min<long>(room, length);
        if (n > 0) {
            std::memcpy(buffer + used, data, static_cast<size_t>(n));
            // The actual length doubles as the write position, so the next call appends right
            // after these bytes.
            sample->SetActualDataLength(used + n);
            data += n;
            length -= n;
        }
        // Sending a full buffer at once means a sample left pending has room. A delivery that
        // exactly fills the buffer leaves none pending.
        if (sample->GetActualDataLength() >= sample->GetSize()) QueueAndRelease(pin);
    }
    return S_OK;
}

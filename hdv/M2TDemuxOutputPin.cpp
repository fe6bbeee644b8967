#include "hdv/M2TDemuxOutputPin.h"

#include <algorithm>
#include <cstring>

#include "foundation/PinHelpers.h"
#include "hdv/M2TDemultiplexor.h"

M2TDemuxOutputPin::M2TDemuxOutputPin(M2TDemultiplexor* owner, CCritSec* lock, HRESULT* phr, const QString& name)
    : CBaseOutputPin(nullptr, owner, lock, phr, name), m_owner(owner)
{
}

M2TDemuxOutputPin::~M2TDemuxOutputPin()
{
    m_queue.reset();
    m_pending = nullptr;
}

HRESULT M2TDemuxOutputPin::CreateQueue(long batch, long entries)
{
    if (!IsConnected()) return S_OK;
    HRESULT hr = S_OK;
    std::unique_ptr<COutputQueue> q(new (std::nothrow)
                                        COutputQueue(GetConnected(), &hr, FALSE, TRUE, batch, TRUE, entries, 0));
    if (!q) return E_OUTOFMEMORY;
    if (FAILED(hr)) return hr;
    m_queue = std::move(q);
    return S_OK;
}

void M2TDemuxOutputPin::DeleteQueue() { m_queue.reset(); }

void M2TDemuxOutputPin::QueuePending()
{
    if (m_queue) {
        m_queue->Receive(m_pending.Get());
        m_queue->SendAnyway();
    }
    m_pending = nullptr;
}

void M2TDemuxOutputPin::DropPending() { m_pending = nullptr; }

HRESULT M2TDemuxOutputPin::DeliverData(const uint8_t* data, long length, const REFERENCE_TIME* start,
                                       bool& newSegment)
{
    if (!IsConnected() || !m_queue || m_owner->StopSignal().IsSet()) return S_FALSE;
    // Timed data always begins a sample of its own.
    if (start && m_pending && m_pending->GetActualDataLength() > 0) QueuePending();
    bool stamp = start != nullptr;
    while (length > 0) {
        if (!m_pending) {
            ComPtr<IMediaSample> s;
            HRESULT hr = GetDeliveryBuffer(&s, nullptr, nullptr, 0);
            if (FAILED(hr)) return hr;
            if (!s) return E_FAIL;
            s->SetActualDataLength(0);
            if (stamp) {
                REFERENCE_TIME t = *start;
                if (t < 0 && m_owner->MarkPreroll()) s->SetPreroll(TRUE);
                if (!m_owner->TimesAsIs()) t += 10000000;
                REFERENCE_TIME t1 = t + 1;
                s->SetTime(&t, &t1);
                if (newSegment) {
                    s->SetDiscontinuity(TRUE);
                    m_queue->NewSegment(m_owner->SegmentStart(), m_owner->SegmentStop(), m_owner->SegmentRate());
                    newSegment = false;
                }
                stamp = false;
            }
            m_pending = s;
        }
        BYTE* buf = nullptr;
        m_pending->GetPointer(&buf);
        const long used = m_pending->GetActualDataLength();
        const long room = m_pending->GetSize() - used;
        const long n = std::min(room, length);
        if (n > 0) {
            std::memcpy(buf + used, data, size_t(n));
            m_pending->SetActualDataLength(used + n);
            data += n;
            length -= n;
        }
        if (m_pending->GetActualDataLength() >= m_pending->GetSize()) QueuePending();
    }
    return S_OK;
}

HRESULT M2TDemuxOutputPin::CheckMediaType(const CMediaType* pmt)
{
    if (!pmt) return E_POINTER;
    return *pmt == m_type ? S_OK : S_FALSE;
}

HRESULT M2TDemuxOutputPin::SetMediaType(const CMediaType* pmt)
{
    HRESULT hr = CBaseOutputPin::SetMediaType(pmt);
    if (FAILED(hr)) return hr;
    return *pmt == m_type ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT M2TDemuxOutputPin::GetMediaType(int iPosition, CMediaType* pmt)
{
    if (!pmt) return E_POINTER;
    if (iPosition != 0) return VFW_S_NO_MORE_ITEMS;
    *pmt = m_type;
    return S_OK;
}

HRESULT M2TDemuxOutputPin::CompleteConnect(IPin* pReceivePin)
{
    HRESULT hr = CBaseOutputPin::CompleteConnect(pReceivePin);
    if (SUCCEEDED(hr)) m_owner->CheckVideoDecoder(this, pReceivePin);
    return hr;
}

HRESULT M2TDemuxOutputPin::DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* props)
{
    if (!alloc || !props) return E_POINTER;
    props->cbBuffer = m_bufferSize;
    props->cBuffers = m_bufferCount;
    ALLOCATOR_PROPERTIES actual;
    return alloc->SetProperties(props, &actual);
}

HRESULT M2TDemuxOutputPin::Active()
{
    HRESULT hr = CBaseOutputPin::Active();
    if (FAILED(hr)) return hr;
    if (!IsConnected()) return hr;
    return m_owner->CreateRestartQueue(this);
}

HRESULT M2TDemuxOutputPin::Inactive()
{
    HRESULT hr = CBaseOutputPin::Inactive();
    DeleteQueue();
    return hr;
}

HRESULT M2TDemuxOutputPin::DeliverEndOfStream()
{
    if (m_pending) {
        if (m_pending->GetActualDataLength() > 0 && m_queue) QueuePending();
        m_pending = nullptr;
    }
    if (m_queue) m_queue->EOS();
    return S_OK;
}

HRESULT M2TDemuxOutputPin::DeliverBeginFlush()
{
    if (m_queue) m_queue->BeginFlush();
    return S_OK;
}

HRESULT M2TDemuxOutputPin::DeliverEndFlush()
{
    if (m_queue) {
        m_queue->EndFlush();
        return S_OK;
    }
    return CBaseOutputPin::DeliverEndFlush();
}

// ---- seeking ----------------------------------------------------------------------------------

HRESULT M2TDemuxOutputPin::GetCapabilities(DWORD* caps) { return DemuxGetCapabilities(caps); }
HRESULT M2TDemuxOutputPin::CheckCapabilities(DWORD* caps) { return DemuxCheckCapabilities(caps); }
HRESULT M2TDemuxOutputPin::IsFormatSupported(const GUID* format) { return DemuxIsFormatSupported(format); }
HRESULT M2TDemuxOutputPin::QueryPreferredFormat(GUID* format) { return DemuxQueryPreferredFormat(format); }
HRESULT M2TDemuxOutputPin::GetTimeFormat(GUID* format) { return DemuxGetTimeFormat(format); }
HRESULT M2TDemuxOutputPin::IsUsingTimeFormat(const GUID* format) { return DemuxIsUsingTimeFormat(format); }

HRESULT M2TDemuxOutputPin::SetTimeFormat(const GUID* format)
{
    if (!format) return E_POINTER;
    if (*format == TIME_FORMAT_MEDIA_TIME) return m_owner->IsSeekingOwner(this) ? S_OK : E_NOTIMPL;
    if (format->IsNull()) {
        m_owner->ReleaseSeekingOwner(this);
        return S_OK;
    }
    return E_NOTIMPL;
}

HRESULT M2TDemuxOutputPin::GetDuration(LONGLONG* duration)
{
    if (!duration) return E_POINTER;
    if (!m_owner->IsSeekingOwner(this)) return E_NOTIMPL;
    *duration = m_owner->EndPosition();
    return S_OK;
}

HRESULT M2TDemuxOutputPin::GetStopPosition(LONGLONG* stop)
{
    if (!stop) return E_POINTER;
    if (!m_owner->IsSeekingOwner(this)) return E_NOTIMPL;
    *stop = m_owner->SegmentStop();
    return S_OK;
}

HRESULT M2TDemuxOutputPin::GetCurrentPosition(LONGLONG*) { return E_NOTIMPL; }

HRESULT M2TDemuxOutputPin::ConvertTimeFormat(LONGLONG* target, const GUID* targetFormat, LONGLONG source,
                                             const GUID* sourceFormat)
{
    return DemuxConvertTimeFormat(target, targetFormat, source, sourceFormat);
}

HRESULT M2TDemuxOutputPin::SetPositions(LONGLONG* current, DWORD currentFlags, LONGLONG* stop, DWORD stopFlags)
{
    if (!m_owner->IsSeekingOwner(this)) return S_OK;
    int64_t cur = m_owner->SegmentStart();
    int64_t st = m_owner->SegmentStop();
    const double rate = m_owner->SegmentRate();
    const DWORD cm = currentFlags & AM_SEEKING_PositioningBitsMask;
    const DWORD sm = stopFlags & AM_SEEKING_PositioningBitsMask;
    if (cm == AM_SEEKING_AbsolutePositioning && current) cur = *current;
    else if ((currentFlags & AM_SEEKING_RelativePositioning) && current) cur += *current;
    if (stop) {
        if (sm == AM_SEEKING_AbsolutePositioning) st = *stop;
        else if (sm == AM_SEEKING_RelativePositioning) st += *stop;
        else if (sm == AM_SEEKING_IncrementalPositioning) st = cur + *stop;
    }
    if (cm != AM_SEEKING_NoPositioning) return m_owner->Reposition(cur, st, rate);
    if (sm != AM_SEEKING_NoPositioning) return m_owner->SetStopTime(st);
    return S_FALSE;
}

HRESULT M2TDemuxOutputPin::GetPositions(LONGLONG* current, LONGLONG* stop)
{
    if (!m_owner->IsSeekingOwner(this)) return E_NOTIMPL;
    if (current) *current = m_owner->SegmentStart();
    if (stop) *stop = m_owner->SegmentStop();
    return S_OK;
}

HRESULT M2TDemuxOutputPin::GetAvailable(LONGLONG* earliest, LONGLONG* latest)
{
    if (!m_owner->IsSeekingOwner(this)) return E_NOTIMPL;
    if (earliest) *earliest = 0;
    if (latest) *latest = m_owner->EndPosition();
    return S_OK;
}

HRESULT M2TDemuxOutputPin::SetRate(double rate)
{
    if (!m_owner->IsSeekingOwner(this)) return S_OK;
    m_owner->SetRate(rate);
    return S_OK;
}

HRESULT M2TDemuxOutputPin::GetRate(double* rate)
{
    if (!rate) return E_POINTER;
    if (!m_owner->IsSeekingOwner(this)) return E_NOTIMPL;
    *rate = m_owner->SegmentRate();
    return S_OK;
}

HRESULT M2TDemuxOutputPin::GetPreroll(LONGLONG* preroll)
{
    if (!preroll) return E_POINTER;
    if (!m_owner->IsSeekingOwner(this)) return E_NOTIMPL;
    *preroll = 0;
    return S_OK;
}

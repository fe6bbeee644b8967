/*
 * Renders samples by writing them into lists that another thread can read or wait on. The nested
 * input pin offers the configured types and allocator requirements and logs segments, while the
 * sink logs samples, ends of stream and flushes. The streaming side and the reading side meet only
 * under m_recLock, and m_recCv wakes the waiters when a sample or an end of stream is added. Where
 * a call goes on to the base class, m_recLock is released first.
 */
#include "platform/graph/RecordingSink.h"

#include <algorithm>
#include <chrono>

#include "platform/graph/SystemClock.h"

namespace {
// {5C3A0E71-2B0D-4E0B-9F47-1B7E6A9D3C21}
constexpr CLSID CLSID_RecordingSink = MakeGuid(0x5C3A0E71, 0x2B0D, 0x4E0B, 0x9F, 0x47, 0x1B, 0x7E, 0x6A, 0x9D, 0x3C, 0x21);
} // namespace

// The renderer's input pin with the sink's proposals, requirements and segment log.
class CRecordingSink::InputPin : public CRendererInputPin {
public:
    InputPin(CRecordingSink* sink, HRESULT* phr) : CRendererInputPin(sink, phr, "In"), m_sink(sink) {}

    HRESULT GetMediaType(int iPosition, CMediaType* pmt) override
    {
        if (iPosition < 0) return E_INVALIDARG;
        std::lock_guard lk(m_sink->m_recLock);
        // Positions run from 0 to size - 1; with nothing proposed, position 0 already ends the
        // enumeration.
        if (size_t(iPosition) >= m_sink->m_proposed.size()) return VFW_S_NO_MORE_ITEMS;
        *pmt = m_sink->m_proposed[size_t(iPosition)];
        return S_OK;
    }
    HRESULT GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps) override
    {
        if (!pProps) return E_POINTER;
        std::lock_guard lk(m_sink->m_recLock);
        if (!m_sink->m_requirements) return E_NOTIMPL;
        *pProps = *m_sink->m_requirements;
        return S_OK;
    }
    HRESULT NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override
    {
        {
            // The segment is logged before the base class sees it, so it is recorded whatever the
            // base returns.
            std::lock_guard lk(m_sink->m_recLock);
            m_sink->m_segments.push_back({tStart, tStop, dRate});
        }
        return CRendererInputPin::NewSegment(tStart, tStop, dRate);
    }

private:
    CRecordingSink* m_sink;
};

CRecordingSink::CRecordingSink(HRESULT* phr) : CBaseRenderer(CLSID_RecordingSink, "Recording Sink", nullptr, phr) {}

// The pin is created on the first call, whatever n is, and m_InterfaceLock keeps two callers from
// creating it twice. Seeking is passed upstream through this pin, so it is handed over as soon as
// it exists.
CBasePin* CRecordingSink::GetPin(int n)
{
    CAutoLock lock(&m_InterfaceLock);
    if (!m_pInputPin) {
        HRESULT hr = S_OK;
        m_pInputPin = new InputPin(this, &hr);
        SetPassThruPin(m_pInputPin);
    }
    return n == 0 ? m_pInputPin : nullptr;
}

void CRecordingSink::SetAcceptedType(const CMediaType& pattern)
{
    std::lock_guard lk(m_recLock);
    m_accepted = pattern;
}

void CRecordingSink::SetProposedTypes(std::vector<CMediaType> types)
{
    std::lock_guard lk(m_recLock);
    m_proposed = std::move(types);
}

void CRecordingSink::SetAllocatorRequirements(const ALLOCATOR_PROPERTIES& props)
{
    std::lock_guard lk(m_recLock);
    m_requirements = props;
}

void CRecordingSink::SetCaptureBytes(size_t n)
{
    std::lock_guard lk(m_recLock);
    m_captureBytes = n;
}

// A mismatch gives S_FALSE, which is a success code, so callers must compare with S_OK and not
// rely on FAILED.
HRESULT CRecordingSink::CheckMediaType(const CMediaType* pmt)
{
    if (!pmt) return E_POINTER;
    std::lock_guard lk(m_recLock);
    return m_accepted.MatchesPartial(*pmt) ? S_OK : S_FALSE;
}

HRESULT CRecordingSink::DoRenderSample(IMediaSample* s)
{
    Sample r;
    // Taken before anything else, so the copying below does not delay the recorded arrival.
    r.arrival = CSystemClock::Now();
    {
        // The renderer lock is released before m_recLock is taken further down, so the two are not
        // nested here.
        std::lock_guard lk(m_RendererLock);
        r.streamStart = m_tStreamStart;
    }
    // GetTime has three outcomes: S_OK means start and stop, another success code means a start
    // without a stop, and a failure means no times at all.
    HRESULT th = s->GetTime(&r.start, &r.stop);
    r.hasTime = SUCCEEDED(th);
    r.hasStop = th == S_OK;
    r.hasMediaTime = s->GetMediaTime(&r.mediaStart, &r.mediaStop) == S_OK;
    r.syncPoint = s->IsSyncPoint() == S_OK;
    r.discontinuity = s->IsDiscontinuity() == S_OK;
    r.preroll = s->IsPreroll() == S_OK;
    AM_MEDIA_TYPE* mt = nullptr;
    // S_OK comes with a type only when the sample carries a type change. That structure belongs to
    // the caller, so it is copied and then freed.
    if (s->GetMediaType(&mt) == S_OK && mt) r.typeChange = *mt;
    DeleteMediaType(mt);
    r.length = s->GetActualDataLength();
    r.segmentStart = m_pInputPin->CurrentStartTime();
    BYTE* p = nullptr;
    s->GetPointer(&p);
    std::lock_guard lk(m_recLock);
    // Only the stored bytes are cut, not the length: a 188-byte sample with the default limit of
    // 64 keeps 64 bytes and still reports 188.
    if (p && r.length > 0) r.data.assign(p, p + std::min<size_t>(size_t(r.length), m_captureBytes));
    m_samples.push_back(std::move(r));
    m_recCv.notify_all();
    return S_OK;
}

HRESULT CRecordingSink::EndOfStream()
{
    {
        std::lock_guard lk(m_recLock);
        ++m_eosCount;
        m_recCv.notify_all();
    }
    return CBaseRenderer::EndOfStream();
}

HRESULT CRecordingSink::BeginFlush()
{
    {
        std::lock_guard lk(m_recLock);
        // There is no notify, because neither wait depends on the flush count. Samples recorded
        // before the flush stay in the list.
        ++m_flushCount;
    }
    return CBaseRenderer::BeginFlush();
}

std::vector<CRecordingSink::Sample> CRecordingSink::Samples() const
{
    // Returns a copy made under the lock, so the caller can walk it while streaming goes on.
    std::lock_guard lk(m_recLock);
    return m_samples;
}

size_t CRecordingSink::SampleCount() const
{
    std::lock_guard lk(m_recLock);
    return m_samples.size();
}

std::vector<CRecordingSink::Segment> CRecordingSink::Segments() const
{
    std::lock_guard lk(m_recLock);
    return m_segments;
}

int CRecordingSink::EndOfStreamCount() const
{
    std::lock_guard lk(m_recLock);
    return m_eosCount;
}

int CRecordingSink::FlushCount() const
{
    std::lock_guard lk(m_recLock);
    return m_flushCount;
}

bool CRecordingSink::WaitForSamples(size_t n, DWORD ms) const
{
    std::unique_lock lk(m_recLock);
    // The condition is tested before sleeping and after each wake-up, so a count already reached
    // returns at once. False means the time ran out first.
    return m_recCv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return m_samples.size() >= n; });
}

bool CRecordingSink::WaitForEndOfStream(DWORD ms) const
{
    std::unique_lock lk(m_recLock);
    // An end of stream counted earlier satisfies this too; call Clear first to wait for a new one.
    return m_recCv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return m_eosCount > 0; });
}

// Empties the records only; accepted type, proposals, requirements and capture limit stay as set.
void CRecordingSink::Clear()
{
    std::lock_guard lk(m_recLock);
    m_samples.clear();
    m_segments.clear();
    m_eosCount = 0;
    m_flushCount = 0;
}

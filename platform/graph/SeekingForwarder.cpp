/*
 * Lets several seeking faces share one owner without moving it several times for the same request.
 * CSeekingOwner holds a single face pointer under its own lock, and CSeekingForwarder checks that
 * role before it reads or moves the owner's segment. The check itself claims a free role, so even
 * a query can make a face the acting one. CMediaTimeSeeking supplies the answers that need no
 * owner, since media time is the only format.
 */
#include "platform/graph/SeekingForwarder.h"

#include "platform/graph/MediaType.h"

namespace {
// Wrapping addition: a caller's offset must not overflow into undefined behaviour.
LONGLONG AddWrap(LONGLONG a, LONGLONG b) { return LONGLONG(uint64_t(a) + uint64_t(b)); }
} // namespace

// Test and claim happen under one lock, so two faces asking at once cannot both win. If A asks
// first, A gets true and B gets false until A releases the role. The pointer serves only as an
// identity and is never dereferenced.
bool CSeekingOwner::IsSeekingFace(const void* face)
{
    std::lock_guard lock(m_faceLock);
    if (!m_face) m_face = face;
    return m_face == face;
}

void CSeekingOwner::ReleaseSeekingFace(const void* face)
{
    std::lock_guard lock(m_faceLock);
    // A face that does not hold the role changes nothing, so it cannot take it from the one that
    // does.
    if (m_face == face) m_face = nullptr;
}

void CSeekingOwner::ForgetSeekingFace()
{
    std::lock_guard lock(m_faceLock);
    m_face = nullptr;
}

HRESULT CSeekingForwarder::GetCapabilities(DWORD* caps)
{
    if (!caps) return E_POINTER;
    *caps = kForwardedSeekingCaps;
    return S_OK;
}

HRESULT CSeekingForwarder::CheckCapabilities(DWORD* caps)
{
    if (!caps) return E_POINTER;
    // Any bit left after masking is unsupported: 0x09 leaves 0 and gives S_OK, while 0x41 leaves
    // 0x40 and gives S_FALSE.
    return (*caps & ~kForwardedSeekingCaps) == 0 ? S_OK : S_FALSE;
}

HRESULT CMediaTimeSeeking::IsFormatSupported(const GUID* format)
{
    if (!format) return E_POINTER;
    return *format == TIME_FORMAT_MEDIA_TIME ? S_OK : S_FALSE;
}

HRESULT CMediaTimeSeeking::QueryPreferredFormat(GUID* format)
{
    if (!format) return E_POINTER;
    *format = TIME_FORMAT_MEDIA_TIME;
    return S_OK;
}

// With a single format, the one in use and the preferred one are the same.
HRESULT CMediaTimeSeeking::GetTimeFormat(GUID* format) { return QueryPreferredFormat(format); }

HRESULT CMediaTimeSeeking::IsUsingTimeFormat(const GUID* format) { return IsFormatSupported(format); }

HRESULT CMediaTimeSeeking::GetPreroll(LONGLONG* preroll)
{
    if (!preroll) return E_POINTER;
    *preroll = 0;
    return S_OK;
}

HRESULT CSeekingForwarder::SetTimeFormat(const GUID* format)
{
    if (!format) return E_POINTER;
    if (*format == TIME_FORMAT_MEDIA_TIME) return ActsForOwner() ? S_OK : E_NOTIMPL;
    // Succeeds even when this face was not the acting one.
    if (*format == TIME_FORMAT_NONE) {
        m_seekingOwner->ReleaseSeekingFace(this);
        return S_OK;
    }
    return E_NOTIMPL;
}

HRESULT CSeekingForwarder::GetDuration(LONGLONG* duration)
{
    // The pointer is checked before the role, so a call with a null pointer does not claim it.
    if (!duration) return E_POINTER;
    if (!AnswersPositions()) return E_NOTIMPL;
    *duration = m_seekingOwner->SeekingDuration();
    return S_OK;
}

HRESULT CSeekingForwarder::GetStopPosition(LONGLONG* stop)
{
    if (!stop) return E_POINTER;
    if (!AnswersPositions()) return E_NOTIMPL;
    m_seekingOwner->GetSeekingSegment(nullptr, stop, nullptr);
    return S_OK;
}

HRESULT CSeekingForwarder::GetCurrentPosition(LONGLONG*) { return E_NOTIMPL; }

HRESULT CMediaTimeSeeking::ConvertTimeFormat(LONGLONG* target, const GUID* targetFormat, LONGLONG source,
                                             const GUID* sourceFormat)
{
    if (!target) return E_POINTER;
    if ((targetFormat && *targetFormat != TIME_FORMAT_MEDIA_TIME) ||
        (sourceFormat && *sourceFormat != TIME_FORMAT_MEDIA_TIME))
        return E_INVALIDARG;
    *target = source;
    return S_OK;
}

HRESULT CSeekingForwarder::SetPositions(LONGLONG* current, DWORD currentFlags, LONGLONG* stop, DWORD stopFlags)
{
    if (!ActsForOwner()) return S_OK;
    const DWORD curMode = currentFlags & AM_SEEKING_PositioningBitsMask;
    const DWORD stopMode = stopFlags & AM_SEEKING_PositioningBitsMask;
    // A pointer is needed only when its mode asks for a change; with no positioning bits it may be
    // null.
    if ((curMode && !current) || (stopMode && !stop)) return E_POINTER;
    LONGLONG start = 0, end = 0;
    double rate = 1.0;
    // Starts from the present segment, so a part that is not asked for keeps its value.
    m_seekingOwner->GetSeekingSegment(&start, &end, &rate);
    if (curMode == AM_SEEKING_AbsolutePositioning) start = *current;
    else if (curMode == AM_SEEKING_RelativePositioning) start = AddWrap(start, *current);
    // The start must be settled first, because an incremental stop counts from the new start. From
    // a segment of 10 s to 60 s, a relative start of +5 s and an incremental stop of 20 s give 15
    // s to 35 s.
    if (stopMode == AM_SEEKING_AbsolutePositioning) end = *stop;
    else if (stopMode == AM_SEEKING_RelativePositioning) end = AddWrap(end, *stop);
    else if (stopMode == AM_SEEKING_IncrementalPositioning) end = AddWrap(start, *stop);
    // A start request carries the stop along in the same seek, so SeekStop is for a stop on its
    // own.
    if (curMode) return m_seekingOwner->SeekSegment(start, end, rate);
    if (stopMode) return m_seekingOwner->SeekStop(end);
    return S_FALSE;
}

HRESULT CSeekingForwarder::GetPositions(LONGLONG* current, LONGLONG* stop)
{
    if (!AnswersPositions()) return E_NOTIMPL;
    m_seekingOwner->GetSeekingSegment(current, stop, nullptr);
    return S_OK;
}

HRESULT CSeekingForwarder::GetAvailable(LONGLONG* earliest, LONGLONG* latest)
{
    if (!AnswersPositions()) return E_NOTIMPL;
    if (earliest) *earliest = 0;
    if (latest) *latest = m_seekingOwner->SeekingDuration();
    return S_OK;
}

HRESULT CSeekingForwarder::SetRate(double rate)
{
    // The other faces report success without acting, so a rate sent to each pin reaches the owner
    // once.
    if (ActsForOwner()) m_seekingOwner->SeekRate(rate);
    return S_OK;
}

HRESULT CSeekingForwarder::GetRate(double* rate)
{
    if (!rate) return E_POINTER;
    if (!AnswersPositions()) return E_NOTIMPL;
    m_seekingOwner->GetSeekingSegment(nullptr, nullptr, rate);
    return S_OK;
}

HRESULT CSeekingForwarder::GetPreroll(LONGLONG* preroll)
{
    if (!preroll) return E_POINTER;
    if (!AnswersPositions()) return E_NOTIMPL;
    *preroll = 0;
    return S_OK;
}

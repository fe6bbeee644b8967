/*
 * Keeps a source's start, stop, duration and rate, and turns seek requests into changes of those
 * values. SetPositions and SetRate store the new values under the shared lock, release it and then
 * call the derived class's Change hooks, which act on the stream. The getters read the same fields
 * under the same lock. Media time is the one format accepted, so positions are stored and returned
 * without conversion.
 */
#include "platform/graph/SourceSeeking.h"

#include "platform/graph/MediaType.h"

CSourceSeeking::CSourceSeeking(const char*, IUnknown*, HRESULT*, CCritSec* pLock)
    : m_dwSeekingCaps(AM_SEEKING_CanSeekForwards | AM_SEEKING_CanSeekBackwards | AM_SEEKING_CanSeekAbsolute |
                      AM_SEEKING_CanGetStopPos | AM_SEEKING_CanGetDuration),
      m_pLock(pLock)
{
}

HRESULT CSourceSeeking::GetCapabilities(DWORD* p)
{
    if (!p) return E_POINTER;
    *p = m_dwSeekingCaps;
    return S_OK;
}

HRESULT CSourceSeeking::CheckCapabilities(DWORD* p)
{
    if (!p) return E_POINTER;
    // The request is kept because *p is overwritten with the supported subset. All asked bits
    // supported gives S_OK, some S_FALSE, none E_FAIL; asking for 0 gives S_OK.
    const DWORD asked = *p;
    *p &= m_dwSeekingCaps;
    if (*p == asked) return S_OK;
    return *p ? S_FALSE : E_FAIL;
}

HRESULT CSourceSeeking::SetTimeFormat(const GUID* pFormat)
{
    if (!pFormat) return E_POINTER;
    return *pFormat == TIME_FORMAT_MEDIA_TIME ? S_OK : E_INVALIDARG;
}

HRESULT CSourceSeeking::GetDuration(LONGLONG* p)
{
    if (!p) return E_POINTER;
    CAutoLock lock(m_pLock);
    *p = m_rtDuration;
    return S_OK;
}

HRESULT CSourceSeeking::GetStopPosition(LONGLONG* p)
{
    if (!p) return E_POINTER;
    CAutoLock lock(m_pLock);
    *p = m_rtStop;
    return S_OK;
}

HRESULT CSourceSeeking::GetCurrentPosition(LONGLONG*) { return E_NOTIMPL; }

HRESULT CSourceSeeking::ConvertTimeFormat(LONGLONG* pTarget, const GUID* pTargetFormat, LONGLONG Source,
                                          const GUID* pSourceFormat)
{
    if (!pTarget) return E_POINTER;
    const GUID target = pTargetFormat ? *pTargetFormat : TIME_FORMAT_MEDIA_TIME;
    const GUID source = pSourceFormat ? *pSourceFormat : TIME_FORMAT_MEDIA_TIME;
    // Equal formats need no arithmetic, whatever the format is; a null format pointer counts as
    // media time.
    if (target == source || (target == TIME_FORMAT_MEDIA_TIME && source == TIME_FORMAT_MEDIA_TIME)) {
        *pTarget = Source;
        return S_OK;
    }
    return E_INVALIDARG;
}

HRESULT CSourceSeeking::SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop, DWORD dwStopFlags)
{
    const DWORD curPos = dwCurrentFlags & AM_SEEKING_PositioningBitsMask;
    const DWORD stopPos = dwStopFlags & AM_SEEKING_PositioningBitsMask;
    if (curPos && !pCurrent) return E_POINTER;
    if (stopPos && !pStop) return E_POINTER;
    // Incremental positioning is measured from the start position, so it has a meaning for the
    // stop alone.
    if (curPos == AM_SEEKING_IncrementalPositioning) return E_INVALIDARG;
    {
        CAutoLock lock(m_pLock);
        // Both new values are worked out before either is stored. With start 10 and stop 50, a
        // relative start of 5 gives 15, and an incremental stop of 20 then gives 35, counted from
        // the new start.
        REFERENCE_TIME cur = m_rtStart;
        if (curPos == AM_SEEKING_AbsolutePositioning) cur = *pCurrent;
        else if (curPos == AM_SEEKING_RelativePositioning) cur = m_rtStart + *pCurrent;
        REFERENCE_TIME stop = m_rtStop;
        if (stopPos == AM_SEEKING_AbsolutePositioning) stop = *pStop;
        else if (stopPos == AM_SEEKING_RelativePositioning) stop = m_rtStop + *pStop;
        else if (stopPos == AM_SEEKING_IncrementalPositioning) stop = cur + *pStop;
        if (curPos) m_rtStart = cur;
        if (stopPos) m_rtStop = stop;
        if (curPos && (dwCurrentFlags & AM_SEEKING_ReturnTime)) *pCurrent = cur;
        if (stopPos && (dwStopFlags & AM_SEEKING_ReturnTime)) *pStop = stop;
    }
    HRESULT hr = S_OK;
    // The lock is released by now, so a hook may wait for a worker thread that needs it. Both
    // values are already stored, so either hook sees the whole new range.
    if (stopPos) hr = ChangeStop();
    if (curPos) hr = ChangeStart();
    return hr;
}

HRESULT CSourceSeeking::GetPositions(LONGLONG* pCurrent, LONGLONG* pStop)
{
    CAutoLock lock(m_pLock);
    if (pCurrent) *pCurrent = m_rtStart;
    if (pStop) *pStop = m_rtStop;
    return S_OK;
}

HRESULT CSourceSeeking::GetAvailable(LONGLONG* pEarliest, LONGLONG* pLatest)
{
    CAutoLock lock(m_pLock);
    if (pEarliest) *pEarliest = 0;
    if (pLatest) *pLatest = m_rtDuration;
    return S_OK;
}

HRESULT CSourceSeeking::SetRate(double dRate)
{
    {
        CAutoLock lock(m_pLock);
        m_dRateSeeking = dRate;
    }
    return ChangeRate();
}

HRESULT CSourceSeeking::GetRate(double* pdRate)
{
    if (!pdRate) return E_POINTER;
    CAutoLock lock(m_pLock);
    *pdRate = m_dRateSeeking;
    return S_OK;
}


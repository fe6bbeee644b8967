#pragma once
// Seeking for a source stream: holds start, stop, duration and rate in media time, and tells the
// derived class of each change (ChangeStart restarts streaming from the new start).
#include "platform/graph/BaseUtil.h"
#include "platform/graph/GraphInterfaces.h"
#include "platform/graph/SeekingForwarder.h"

// Mixed into a source pin or filter, which supplies the reference count.
class CSourceSeeking : public CMediaTimeSeeking {
public:
    CSourceSeeking(const char* objectName, IUnknown* outer, HRESULT* phr, CCritSec* pLock);
    virtual ~CSourceSeeking() = default;

    HRESULT GetCapabilities(DWORD* pCapabilities) override;
    HRESULT CheckCapabilities(DWORD* pCapabilities) override;
    HRESULT SetTimeFormat(const GUID* pFormat) override;
    HRESULT GetDuration(LONGLONG* pDuration) override;
    HRESULT GetStopPosition(LONGLONG* pStop) override;
    // E_NOTIMPL: sources do not know what is playing; the graph supplies the position.
    HRESULT GetCurrentPosition(LONGLONG* pCurrent) override;
    // Also any format into itself.
    HRESULT ConvertTimeFormat(LONGLONG* pTarget, const GUID* pTargetFormat, LONGLONG Source,
                              const GUID* pSourceFormat) override;
    HRESULT SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop, DWORD dwStopFlags) override;
    HRESULT GetPositions(LONGLONG* pCurrent, LONGLONG* pStop) override;
    HRESULT GetAvailable(LONGLONG* pEarliest, LONGLONG* pLatest) override;
    HRESULT SetRate(double dRate) override;
    HRESULT GetRate(double* pdRate) override;

protected:
    // Called outside the lock after the stored value changed.
    virtual HRESULT ChangeStart() = 0;
    virtual HRESULT ChangeStop() = 0;
    virtual HRESULT ChangeRate() = 0;

    REFERENCE_TIME m_rtDuration = 0; // guarded by *m_pLock
    REFERENCE_TIME m_rtStart = 0;    // guarded by *m_pLock
    REFERENCE_TIME m_rtStop = 0;     // guarded by *m_pLock
    double m_dRateSeeking = 1.0;     // guarded by *m_pLock
    DWORD m_dwSeekingCaps;
    CCritSec* m_pLock;
};

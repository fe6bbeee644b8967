#pragma once
// Seeking passed upstream: a filter that does not seek itself forwards every seeking call to the pin
// its input is connected to.
#include "platform/graph/BaseUtil.h"
#include "platform/graph/GraphInterfaces.h"

// The forwarding behaviour, to be mixed into a pin or filter that supplies the reference count.
class CSeekingPassThru : public virtual IMediaSeeking {
public:
    // pInputPin: the filter's input pin whose upstream peer does the seeking.
    explicit CSeekingPassThru(IPin* pInputPin) : m_pPassThruPin(pInputPin) {}
    virtual ~CSeekingPassThru() = default;

    HRESULT GetCapabilities(DWORD* pCapabilities) override;
    HRESULT CheckCapabilities(DWORD* pCapabilities) override;
    HRESULT IsFormatSupported(const GUID* pFormat) override;
    HRESULT QueryPreferredFormat(GUID* pFormat) override;
    HRESULT GetTimeFormat(GUID* pFormat) override;
    HRESULT IsUsingTimeFormat(const GUID* pFormat) override;
    HRESULT SetTimeFormat(const GUID* pFormat) override;
    HRESULT GetDuration(LONGLONG* pDuration) override;
    HRESULT GetStopPosition(LONGLONG* pStop) override;
    HRESULT GetCurrentPosition(LONGLONG* pCurrent) override;
    HRESULT ConvertTimeFormat(LONGLONG* pTarget, const GUID* pTargetFormat, LONGLONG Source,
                              const GUID* pSourceFormat) override;
    HRESULT SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop, DWORD dwStopFlags) override;
    HRESULT GetPositions(LONGLONG* pCurrent, LONGLONG* pStop) override;
    HRESULT GetAvailable(LONGLONG* pEarliest, LONGLONG* pLatest) override;
    HRESULT SetRate(double dRate) override;
    HRESULT GetRate(double* pdRate) override;
    HRESULT GetPreroll(LONGLONG* pllPreroll) override;

protected:
    // The upstream seeking face: E_NOTIMPL when the input is unconnected or its peer does not seek.
    HRESULT GetPeerSeeking(ComPtr<IMediaSeeking>* ppMS);
    // The input pin whose peer seeks (a pin may be created after this object).
    virtual IPin* PassThruPin() { return m_pPassThruPin; }
    void SetPassThruPin(IPin* pin) { m_pPassThruPin = pin; }

private:
    IPin* m_pPassThruPin; // not counted: a pin of the same filter
};

// A stand-alone pass-through object for filters that answer seeking through a separate object.
class CPosPassThru : public CUnknown, public CSeekingPassThru {
public:
    CPosPassThru(const char* name, IUnknown* outer, HRESULT* phr, IPin* pPin)
        : CUnknown(name, outer), CSeekingPassThru(pPin)
    {
        if (!pPin && phr) *phr = E_POINTER;
    }
};

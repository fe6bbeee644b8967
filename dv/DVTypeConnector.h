#pragma once
// "DV Subtype Filter": joins a DV stream of any DV subtype ('CDVC', 'dv25', ...) to a downstream pin
// that only takes 'dvsd'. Samples pass unchanged; downstream sees the type rewritten to 'dvsd', and a
// DV format record whose first audio source says "no audio mode" (0xF) reads as mode 0.
#include "platform/graph/TransInPlaceFilter.h"

inline constexpr CLSID CLSID_VoktDVTypeConnector =
    MakeGuid(0x8D20F6A3, 0x5C1E, 0x4B72, 0x9E, 0x04, 0x3A, 0x71, 0xB6, 0x2C, 0xD8, 0x49);

// True for Video or Interleaved with one of the DV subtypes.
bool IsDVMediaType(const CMediaType& mt);
// The type as 'dvsd': subtype, the bitmap compression of a video-info block, the audio mode nibble of
// a DV format record. Format blocks too short for a field are left as they are.
void RewriteToDvsd(CMediaType& mt);

class CDVTypeConnector;

class CDVTypeConnectorInputPin : public CTransInPlaceInputPin {
public:
    CDVTypeConnectorInputPin(CDVTypeConnector* pFilter, HRESULT* phr);
    // The filter's CheckInputType, and the downstream pin's QueryAccept of the rewritten type.
    HRESULT CheckMediaType(const CMediaType* pmt) override;
    // Keeps the rewritten type as the input type.
    HRESULT SetMediaType(const CMediaType* pmt) override;
    // The pin's own list.
    HRESULT EnumMediaTypes(ComPtr<IEnumMediaTypes>* ppEnum) override;
    HRESULT GetMediaType(int iPosition, CMediaType* pmt) override;

private:
    CDVTypeConnector* m_pConnector;
};

class CDVTypeConnectorOutputPin : public CTransInPlaceOutputPin {
public:
    CDVTypeConnectorOutputPin(CDVTypeConnector* pFilter, HRESULT* phr);
    // Position 0: the connection type.
    HRESULT GetMediaType(int iPosition, CMediaType* pmt) override;
    // The upstream pin's types once connected, the pin's own list before.
    HRESULT EnumMediaTypes(ComPtr<IEnumMediaTypes>* ppEnum) override;
    HRESULT CheckMediaType(const CMediaType* pmt) override;

private:
    CDVTypeConnector* m_pConnector;
};

class CDVTypeConnector : public CTransInPlaceFilter {
public:
    explicit CDVTypeConnector(HRESULT* phr = nullptr);

    CTransformInputPin* MakeInputPin(HRESULT* phr) override;
    CTransformOutputPin* MakeOutputPin(HRESULT* phr) override;

    // A DV type, kept (as 'dvsd') as the connection type.
    HRESULT CheckInputType(const CMediaType* pmt) override;
    // Streaming thread: the data pass unchanged.
    HRESULT Transform(IMediaSample*) override { return S_OK; }
    HRESULT CompleteConnect(PIN_DIRECTION dir, IPin* pReceivePin) override;
    // "Input" or "In", "Output" or "Out".
    HRESULT FindPin(const QString& Id, ComPtr<IPin>* ppPin) override;

    CMediaType ConnectionType();

private:
    friend class CDVTypeConnectorInputPin;
    friend class CDVTypeConnectorOutputPin;
    CCritSec m_typeLock;
    CMediaType m_connectionType; // guarded by m_typeLock
};

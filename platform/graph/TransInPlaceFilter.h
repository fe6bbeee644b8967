#pragma once
// A transform that works on the input sample itself and passes it on; both pins share one allocator
// where they can, and the sample is copied into an output buffer only where they cannot.
#include "platform/graph/TransformFilter.h"

class CTransInPlaceFilter;

class CTransInPlaceInputPin : public CTransformInputPin {
public:
    CTransInPlaceInputPin(const char* objectName, CTransInPlaceFilter* pFilter, HRESULT* phr, const QString& pinName);

    // The types of the pin downstream of the output (VFW_E_NOT_CONNECTED while it is unconnected).
    HRESULT EnumMediaTypes(ComPtr<IEnumMediaTypes>* ppEnum) override;
    // The filter's CheckInputType, and the downstream pin's QueryAccept when the output is connected.
    HRESULT CheckMediaType(const CMediaType* pmt) override;
    // Hands out the downstream allocator when the output is connected, so both sides share it.
    HRESULT GetAllocator(ComPtr<IMemAllocator>* ppAllocator) override;
    // A read-only allocator upstream with a filter that modifies data gives the output an allocator of
    // its own (the sample is then copied); otherwise downstream is offered the same allocator.
    HRESULT NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly) override;
    HRESULT GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps) override;

protected:
    CTransInPlaceFilter* m_pTIPFilter;
};

class CTransInPlaceOutputPin : public CTransformOutputPin {
public:
    CTransInPlaceOutputPin(const char* objectName, CTransInPlaceFilter* pFilter, HRESULT* phr, const QString& pinName);

    // The types of the pin upstream of the input (VFW_E_NOT_CONNECTED while it is unconnected).
    HRESULT EnumMediaTypes(ComPtr<IEnumMediaTypes>* ppEnum) override;
    // Only the current type while copying between allocators and not stopped.
    HRESULT CheckMediaType(const CMediaType* pmt) override;

protected:
    CTransInPlaceFilter* m_pTIPFilter;
};

class CTransInPlaceFilter : public CTransformFilter {
public:
    // bModifiesData: the filter writes into the samples (so read-only upstream buffers must be copied).
    CTransInPlaceFilter(const char* objectName, IUnknown* outer, REFCLSID clsid, HRESULT* phr,
                        bool bModifiesData = true);

    // Its pins are input "Input" and output "Output".
    CTransformInputPin* MakeInputPin(HRESULT* phr) override;
    CTransformOutputPin* MakeOutputPin(HRESULT* phr) override;

    // The in-place work; S_FALSE drops the sample.
    virtual HRESULT Transform(IMediaSample* pSample) = 0;

    HRESULT CheckTransform(const CMediaType*, const CMediaType*) override { return S_OK; }
    HRESULT GetMediaType(int, CMediaType*) override { return E_UNEXPECTED; }
    // The input allocator's properties (one buffer of one byte while the input is unconnected).
    HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp) override;
    // Reconnects the other pin so both ends agree on the type and allocator; VFW_E_NOT_IN_GRAPH outside a graph.
    HRESULT CompleteConnect(PIN_DIRECTION dir, IPin* pReceivePin) override;
    // Streaming thread.
    HRESULT Receive(IMediaSample* pSample) override;

    bool UsingDifferentAllocators() const;
    bool ModifiesData() const { return m_bModifiesData; }
    CTransInPlaceInputPin* InputPin() const { return static_cast<CTransInPlaceInputPin*>(m_pInput); }
    CTransInPlaceOutputPin* OutputPin() const { return static_cast<CTransInPlaceOutputPin*>(m_pOutput); }

protected:
    // A copy of the sample in an output buffer: data, times, flags, type and media times; null on failure.
    ComPtr<IMediaSample> Copy(IMediaSample* pSource);
    // Shadows the two-sample form, which in-place filters do not use.
    HRESULT Transform(IMediaSample*, IMediaSample*) override { return E_UNEXPECTED; }

    friend class CTransInPlaceInputPin;
    friend class CTransInPlaceOutputPin;
    bool m_bModifiesData;
};

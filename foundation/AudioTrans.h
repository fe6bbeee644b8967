#pragma once
// Audio that passes through unchanged:
// - CWATransInPlaceFilter, an in-place transform that always gives its output at least two buffers, so
//   it can sit between an upstream filter with a single buffer and a downstream filter that holds one;
// - CAudioTrans ("Audio Trans"), the PCM pass-through built on it for the DV graphs' audio branches;
// - CAcceptingTrans ("Accept Audio"), which remembers the type that the first sample of a run carries,
//   so an owner can learn the PCM format a decoder really delivers.
#include "platform/graph/TransInPlaceFilter.h"

inline constexpr CLSID CLSID_VoktAudioTrans =
    MakeGuid(0x6B609578, 0x4B25, 0x11DC, 0xAB, 0x27, 0xB3, 0xB9, 0x55, 0xD8, 0x95, 0x93);
inline constexpr CLSID CLSID_VoktAcceptingTrans =
    MakeGuid(0x9534CC0E, 0xDFC6, 0x11E0, 0x95, 0x8D, 0x8E, 0x03, 0x49, 0x24, 0x01, 0x9B);

class CWATransInPlaceFilter;

class CWATransInPlaceInputPin : public CTransInPlaceInputPin {
public:
    CWATransInPlaceInputPin(CWATransInPlaceFilter* pFilter, HRESULT* phr);
    // As the in-place base, except that an allocator of our own (read-only upstream buffers and a filter
    // that modifies data) gets at least two buffers.
    HRESULT NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly) override;
    // The downstream pin's requirements with at least two buffers, so an upstream filter that shares its
    // buffers with downstream makes a second one.
    HRESULT GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps) override;

private:
    CWATransInPlaceFilter* m_pWAFilter;
};

class CWATransInPlaceFilter : public CTransInPlaceFilter {
public:
    CWATransInPlaceFilter(const char* objectName, IUnknown* outer, REFCLSID clsid, HRESULT* phr, bool bModifiesData);

    CTransformInputPin* MakeInputPin(HRESULT* phr) override;
    // The input allocator's count, size and alignment (1, 1, 0 while unconnected), with at least two
    // buffers; E_FAIL when the allocator gives less than the input's values.
    HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp) override;

private:
    friend class CWATransInPlaceInputPin;
};

class CAudioTrans : public CWATransInPlaceFilter {
public:
    explicit CAudioTrans(HRESULT* phr = nullptr);
    // Audio/PCM with a format block.
    HRESULT CheckInputType(const CMediaType* pmt) override;
    // Streaming thread: nothing to change.
    HRESULT Transform(IMediaSample*) override { return S_OK; }
};

class CAcceptingTrans : public CTransInPlaceFilter {
public:
    explicit CAcceptingTrans(HRESULT* phr = nullptr);
    ~CAcceptingTrans() override;

    // Audio/PCM/WaveFormatEx with a format block. Once a type is remembered, its WAVEFORMATEX fields
    // replace those of the offered type (both blocks at least 18 bytes long).
    HRESULT CheckInputType(const CMediaType* pmt) override;
    HRESULT StartStreaming() override;
    // Streaming thread: remembers the type the first sample of the run carries.
    HRESULT Transform(IMediaSample* pSample) override;

    // Owner's thread, after the run's first sample: the remembered type, or false (type untouched).
    bool GetAcceptedMediaType(CMediaType* pmt) const;

private:
    int64_t m_sampleCount = -1; // streaming thread
    CMediaType m_accepted;      // written on the streaming thread before the owner reads it
};

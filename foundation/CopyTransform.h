#pragma once
// "Copy" / "Decimate": copies each decoded picture into a buffer of its own pool (twenty buffers), turns
// a 1088-line picture into a 1080-line one, and in decimation mode keeps every second picture at twice
// the frame duration.
#include "platform/codecs/SourcePicture.h"
#include "platform/graph/TransformFilter.h"

inline constexpr CLSID CLSID_CopyTransform =
    MakeGuid(0x85BD8A1C, 0xFA04, 0x11DE, 0x95, 0xBF, 0x16, 0x8D, 0x55, 0xD8, 0x95, 0x93);

class CCopyTransform : public CTransformFilter, public vokt::codecs::IPendingRowsInput {
public:
    // name: the object name (callers pass their graph name, "Copy" or "Decimate").
    explicit CCopyTransform(const char* name);

    CTransformInputPin* MakeInputPin(HRESULT* phr) override;
    CTransformOutputPin* MakeOutputPin(HRESULT* phr) override;

    // Streaming thread (the decoder's).
    HRESULT Transform(IMediaSample* pIn, IMediaSample* pOut) override;
    HRESULT CheckInputType(const CMediaType* mtIn) override;
    HRESULT CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut) override;
    HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp) override;
    // Rows still to make go along with the copy: the copy holds them as unmade.
    bool TakesPendingRows() override { return vokt::codecs::DownstreamTakesPendingRows(m_pOutput); }
    HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;

    // Set by the owner after adding the filter and before connecting it.
    BYTE m_bDecimate = 0;
    // The 1088-to-1080 rewrite; always on.
    BYTE m_bCrop = 1;

private:
    friend class CCopyTransformInputPin;
    BYTE m_bDropNext = 1;              // streaming thread
    REFERENCE_TIME m_rtPendingStart = 0; // start of the last dropped picture; streaming thread
    REFERENCE_TIME m_rtFrameDuration = 0; // read once from the output connection; streaming thread
};

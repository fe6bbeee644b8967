#pragma once
// Test sources of the decoder scan: a source filter per decoder kind whose one output pin offers exactly
// one typical media type of that kind. They are never run; a test is the media-type negotiation of a
// direct connection to a decoder and a look at what the decoder then offers on its output.
#include "options/DecoderKinds.h"
#include <new>

#include "platform/graph/SourceFilter.h"

// The one output pin ("Out"). Its media type is set once, after the filter joined the test graph.
class CDecoderTestPin : public CSourceStream
{
public:
    CDecoderTestPin(DecoderKind kind, HRESULT *phr, CSource *filter);

    // Fills the pin's type for its kind; false (and no format block) when the block cannot be allocated.
    bool SetTestMediaType();
    DecoderKind Kind() const { return m_kind; }

    // The single type, copied (E_POINTER for none).
    HRESULT GetMediaType(CMediaType *pMediaType) override;
    using CSourceStream::GetMediaType;
    HRESULT DecideBufferSize(IMemAllocator *pAlloc, ALLOCATOR_PROPERTIES *pRequest) override;
    // Were the graph run, the stream would end at once without a sample.
    HRESULT FillBuffer(IMediaSample *) override { return S_FALSE; }
    HRESULT Notify(IBaseFilter *, Quality) override { return E_FAIL; }

private:
    DecoderKind m_kind;
    CMediaType m_mt;
};

class CDecoderTestSource : public CSource
{
public:
    ~CDecoderTestSource() override;

    CDecoderTestPin *Pin() const { return m_pin; }

protected:
    explicit CDecoderTestSource(HRESULT *phr);
    // Keeps the pin made by the derived constructor; *phr becomes E_OUTOFMEMORY without one, else S_OK.
    void AdoptPin(CDecoderTestPin *pin, HRESULT *phr);

private:
    CDecoderTestPin *m_pin = nullptr; // deleted by the destructor (it detaches itself)
};

// The five named pairs.
template <DecoderKind K> class CDummyPinOf : public CDecoderTestPin
{
public:
    CDummyPinOf(HRESULT *phr, CSource *filter) : CDecoderTestPin(K, phr, filter) {}
};
template <DecoderKind K> class CDummySourceOf : public CDecoderTestSource
{
public:
    explicit CDummySourceOf(HRESULT *phr) : CDecoderTestSource(phr)
    {
        AdoptPin(new (std::nothrow) CDummyPinOf<K>(phr, this), phr);
    }
};
using CDummySrc = CDummySourceOf<DecoderKind::Mpeg2>;
using CDummySrcPin = CDummyPinOf<DecoderKind::Mpeg2>;
using CDummyAVCSrc = CDummySourceOf<DecoderKind::Avc>;
using CDummyAVCSrcPin = CDummyPinOf<DecoderKind::Avc>;
using CDummyMPEG4Src = CDummySourceOf<DecoderKind::Mpeg4>;
using CDummyMPEG4SrcPin = CDummyPinOf<DecoderKind::Mpeg4>;
using CDummyAC3Src = CDummySourceOf<DecoderKind::Ac3>;
using CDummyAC3SrcPin = CDummyPinOf<DecoderKind::Ac3>;
using CDummyACCSrc = CDummySourceOf<DecoderKind::Aac>;
using CDummyACCSrcPin = CDummyPinOf<DecoderKind::Aac>;

// The test source of a kind, created directly (never through the catalogue); null when out of memory.
ComPtr<CDecoderTestSource> CreateDecoderTestSource(DecoderKind kind);

// The format block length of each kind's test type.
ULONG DecoderTestFormatLength(DecoderKind kind);

#pragma once
// A stand-in MPEG-2 decoder for renderer changes: it feeds small black pictures to any renderer but the
// enhanced one, which it refuses as a decoder refuses a renderer it cannot agree a type with.
#include <cstring>

#include "platform/graph/FilterCatalogue.h"
#include "platform/graph/FormatBlocks.h"
#include "platform/graph/TransformFilter.h"
#include "platform/render/RendererInterfaces.h"

namespace hdvtest {
inline constexpr CLSID CLSID_FussyDecoder = MakeGuid(0x3A1F6E52, 0x7C0B, 0x4D9E, 0x8A, 0x61, 0x52, 0x0C, 0x9E, 0x44, 0x17, 0x2B);

// One black picture for each segment, to any renderer but the enhanced one; it never holds its
// reader up, so a graph with it pauses and runs like one with a decoder.
class CFussyDecoder : public CTransformFilter {
public:
    CFussyDecoder() : CTransformFilter("fussy", nullptr, CLSID_FussyDecoder) {}
    HRESULT CheckInputType(const CMediaType* mt) override
    {
        return mt->subtype == MEDIASUBTYPE_MPEG2_VIDEO ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
    }
    HRESULT CheckConnect(PIN_DIRECTION dir, IPin* pin) override
    {
        PIN_INFO info;
        if (dir == PINDIR_OUTPUT && SUCCEEDED(pin->QueryPinInfo(&info)) && info.pFilter)
            if (auto kind = info.pFilter.As<IRendererKind>(); kind && kind->GetRendererKind() == 5)
                return VFW_E_NO_ACCEPTABLE_TYPES;
        return S_OK;
    }
    HRESULT CheckTransform(const CMediaType*, const CMediaType* out) override
    {
        return out->subtype == MEDIASUBTYPE_RGB32 ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
    }
    HRESULT GetMediaType(int i, CMediaType* mt) override
    {
        if (i > 0) return VFW_S_NO_MORE_ITEMS;
        CMediaType t;
        t.majortype = MEDIATYPE_Video;
        t.subtype = MEDIASUBTYPE_RGB32;
        VIDEOINFOHEADER vih;
        vih.bmiHeader.biSize = 40;
        vih.bmiHeader.biWidth = 64;
        vih.bmiHeader.biHeight = 36;
        vih.bmiHeader.biPlanes = 1;
        vih.bmiHeader.biBitCount = 32;
        SetVideoInfoFormat(t, vih);
        t.SetSampleSize(64 * 36 * 4);
        *mt = t;
        return S_OK;
    }
    HRESULT DecideBufferSize(IMemAllocator* a, ALLOCATOR_PROPERTIES* p) override
    {
        p->cBuffers = 2;
        p->cbBuffer = 64 * 36 * 4;
        ALLOCATOR_PROPERTIES actual;
        return a->SetProperties(p, &actual);
    }
    HRESULT NewSegment(REFERENCE_TIME a, REFERENCE_TIME b, double r) override
    {
        m_sent = false;
        return CTransformFilter::NewSegment(a, b, r);
    }
    HRESULT EndFlush() override
    {
        m_sent = false;
        return CTransformFilter::EndFlush();
    }
    HRESULT Transform(IMediaSample* in, IMediaSample* out) override
    {
        REFERENCE_TIME s = 0, e = 0;
        if (m_sent || FAILED(in->GetTime(&s, &e)) || s < 0) return S_FALSE;
        m_sent = true;
        BYTE* b = nullptr;
        out->GetPointer(&b);
        std::memset(b, 0, 64 * 36 * 4);
        out->SetActualDataLength(64 * 36 * 4);
        return S_OK;
    }

private:
    bool m_sent = false;
};

inline bool RegisterFussyDecoder()
{
    FilterCatalogueEntry e;
    e.clsid = CLSID_FussyDecoder;
    e.friendlyName = QStringLiteral("Fussy Decoder");
    e.category = FilterCategory::VideoDecoder;
    e.inputTypes = {{MEDIATYPE_Video, MEDIASUBTYPE_MPEG2_VIDEO}};
    e.factory = [](ComPtr<IBaseFilter>* out) {
        *out = ComPtr<IBaseFilter>(new CFussyDecoder);
        return S_OK;
    };
    return CFilterCatalogue::Instance().Register(std::move(e)) == S_OK;
}


} // namespace hdvtest

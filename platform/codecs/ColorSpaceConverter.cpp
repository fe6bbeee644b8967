/*
 * Converts uncompressed pictures between pixel formats without scaling, at most one output sample
 * for each input sample. Setting a pin's type turns it into a PictureLayout, m_in or m_out, and
 * ProcessSample relies on both, so the two types must be set before samples flow. The output types
 * on offer derive from the input pin's current type, which therefore has to be agreed first. The
 * last part adds this filter to the catalogue list, along with the DMO wrapper and entries for
 * media objects that cannot be created as filters.
 */
#include "platform/codecs/ColorSpaceConverter.h"

#include <algorithm>

#include "platform/codecs/CodecIds.h"
#include "platform/codecs/CodecRegistry.h"
#include "platform/codecs/DmoWrapperFilter.h"

namespace vokt::codecs
{

namespace
{

// The order is the order of offer: GetOutputType uses the position as index, so position 0 gives
// RGB32 and position 4 ends the list.
const GUID kOutputSubtypes[] = {MEDIASUBTYPE_RGB32, MEDIASUBTYPE_RGB24, MEDIASUBTYPE_YUY2, MEDIASUBTYPE_NV12};

} // namespace

void CopySampleProperties(IMediaSample *from, IMediaSample *to)
{
    REFERENCE_TIME s = 0, e = 0;
    // VFW_S_NO_STOP_TIME is a success code too, so SUCCEEDED alone would pass on a stop time the
    // source does not have. When there is no time at all the target's is cleared, as a sample
    // reused by an allocator may still hold an old one.
    HRESULT th = from->GetTime(&s, &e);
    if (th == S_OK)
        to->SetTime(&s, &e);
    else if (th == VFW_S_NO_STOP_TIME)
        to->SetTime(&s, nullptr);
    else
        to->SetTime(nullptr, nullptr);
    LONGLONG ms = 0, me = 0;
    if (SUCCEEDED(from->GetMediaTime(&ms, &me)))
        to->SetMediaTime(&ms, &me);
    else
        to->SetMediaTime(nullptr, nullptr);
    // A "no" comes back as S_FALSE, which SUCCEEDED would take for a yes; hence the comparison
    // with S_OK.
    to->SetSyncPoint(from->IsSyncPoint() == S_OK);
    to->SetDiscontinuity(from->IsDiscontinuity() == S_OK);
    to->SetPreroll(from->IsPreroll() == S_OK);
}

CColorSpaceConverter::CColorSpaceConverter() : CCodecFilter("Color Space Converter", CLSID_Colour) {}

HRESULT CColorSpaceConverter::CheckInputType(const CMediaType *mt)
{
    PictureLayout l;
    if (mt->majortype != MEDIATYPE_Video || !PictureLayoutFromMediaType(*mt, &l))
        return VFW_E_TYPE_NOT_ACCEPTED;
    return S_OK;
}

HRESULT CColorSpaceConverter::OnInputTypeSet(const CMediaType *mt)
{
    return PictureLayoutFromMediaType(*mt, &m_in) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CColorSpaceConverter::GetOutputType(int position, CMediaType *mt)
{
    if (position >= int(std::size(kOutputSubtypes)))
        return VFW_S_NO_MORE_ITEMS;
    VideoDesc d;
    if (!VideoDescFromMediaType(m_pInput->CurrentMediaType(), &d))
        return E_UNEXPECTED;
    *mt = MakeVideoType(kOutputSubtypes[position], d, false);
    return S_OK;
}

HRESULT CColorSpaceConverter::CheckOutputType(const CMediaType *in, const CMediaType *out)
{
    PictureLayout li, lo;
    if (!PictureLayoutFromMediaType(*in, &li) || !PictureLayoutFromMediaType(*out, &lo, true))
        return VFW_E_TYPE_NOT_ACCEPTED;
    // The output is held to these two format blocks, a narrower rule than for the input, where a
    // video type that yields a layout will do.
    if (out->formattype != FORMAT_VideoInfo && out->formattype != FORMAT_VideoInfo2)
        return VFW_E_TYPE_NOT_ACCEPTED;
    // A converter, not a scaler.
    if (li.width != lo.width || li.height != lo.height)
        return VFW_E_TYPE_NOT_ACCEPTED;
    return S_OK;
}

HRESULT CColorSpaceConverter::OnOutputTypeSet(const CMediaType *mt)
{
    return PictureLayoutFromMediaType(*mt, &m_out, true) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CColorSpaceConverter::DecideBufferSize(IMemAllocator *alloc, ALLOCATOR_PROPERTIES *prop)
{
    PictureLayout l;
    if (!PictureLayoutFromMediaType(m_pOutput->CurrentMediaType(), &l, true))
        return E_UNEXPECTED;
    ALLOCATOR_PROPERTIES want = *prop, actual;
    // Requests are raised to the minimum but not lowered: 1 buffer becomes 2, while 5 stay 5. The
    // size below likewise grows to hold at least one whole output picture.
    want.cBuffers = std::max<long>(want.cBuffers, 2);
    want.cbBuffer = std::max<long>(want.cbBuffer, long(PictureSize(l)));
    if (want.cbAlign <= 0)
        want.cbAlign = 1;
    HRESULT hr = alloc->SetProperties(&want, &actual);
    if (FAILED(hr))
        return hr;
    // An allocator may succeed and still grant less than was asked, so what it really gives is
    // checked against the picture's size.
    return actual.cbBuffer >= long(PictureSize(l)) ? S_OK : E_FAIL;
}

HRESULT CColorSpaceConverter::ProcessSample(IMediaSample *in)
{
    BYTE *src = nullptr;
    in->GetPointer(&src);
    // Convert reads a full picture as m_in describes it, so less data would mean reading past the
    // sample's content. S_OK lets the stream go on with the next sample.
    if (in->GetActualDataLength() < long(PictureSize(m_in)))
        return S_OK; // a short sample is dropped
    ComPtr<IMediaSample> out;
    HRESULT hr = m_pOutput->GetDeliveryBuffer(&out, nullptr, nullptr, 0);
    if (FAILED(hr))
        return hr;
    BYTE *dst = nullptr;
    out->GetPointer(&dst);
    long need = long(PictureSize(m_out));
    if (out->GetSize() < need)
        return E_UNEXPECTED;
    hr = m_convert.Convert(src, m_in, dst, m_out);
    if (FAILED(hr))
        return hr;
    // The length is the picture's, not that of the buffer, which may be larger.
    out->SetActualDataLength(need);
    CopySampleProperties(in, out.Get());
    return m_pOutput->Deliver(out.Get());
}

HRESULT CreateColorSpaceConverter(ComPtr<IBaseFilter> *out)
{
    *out = ComPtr<IBaseFilter>(new CColorSpaceConverter());
    return S_OK;
}

void AppendConverterEntries(std::vector<FilterCatalogueEntry> &e)
{
    FilterCatalogueEntry c;
    c.clsid = CLSID_Colour;
    c.friendlyName = "Color Space Converter";
    c.category = FilterCategory::Other;
    // Just above MERIT_UNLIKELY and below MERIT_NORMAL: still open to automatic connection, but
    // tried after ordinary filters.
    c.merit = MERIT_UNLIKELY + 1;
    for (const GUID &s :
         {MEDIASUBTYPE_RGB24, MEDIASUBTYPE_RGB32, MEDIASUBTYPE_ARGB32, MEDIASUBTYPE_YUY2, MEDIASUBTYPE_UYVY,
          MEDIASUBTYPE_NV12, MEDIASUBTYPE_YV12, MEDIASUBTYPE_I420, MEDIASUBTYPE_IYUV})
        c.inputTypes.emplace_back(MEDIATYPE_Video, s);
    c.factory = [](ComPtr<IBaseFilter> *o) { return CreateColorSpaceConverter(o); };
    e.push_back(std::move(c));

    // The DMO wrapper is created by class id and told which media object to host; never inserted.
    FilterCatalogueEntry w;
    w.clsid = CLSID_DMOWrapperFilter;
    w.friendlyName = "DMO Wrapper Filter";
    w.category = FilterCategory::Other;
    w.merit = MERIT_DO_NOT_USE;
    w.factory = [](ComPtr<IBaseFilter> *o) { return CreateDmoWrapper(o); };
    e.push_back(std::move(w));

    // The media objects themselves are no filters: creating one as a filter says so (E_NOINTERFACE), and
    // the program then hosts it in the wrapper.
    const std::pair<CLSID, const char *> objects[] = {{CLSID_CResizerDMO, "Resizer DSP"},
                                                      {CLSID_CColorConvertDMO, "Color Converter DSP"},
                                                      {CLSID_CResamplerMediaObject, "Resampler DSP"},
                                                      {CLSID_CFrameRateConvertDmo, "Frame Rate Converter DSP"}};
    for (const auto &[id, name] : objects) {
        FilterCatalogueEntry m;
        m.clsid = id;
        m.friendlyName = name;
        m.category = FilterCategory::Other;
        m.merit = MERIT_DO_NOT_USE;
        // The caller's pointer is left untouched, and the entry has no input types.
        m.factory = [](ComPtr<IBaseFilter> *) { return E_NOINTERFACE; };
        e.push_back(std::move(m));
    }
}

} // namespace vokt::codecs

/*
 * Puts one chosen frame duration into the video types on both sides of an in-place filter and
 * tidies each sample for the filter after it. SetFrameRate computes the duration, and both pins
 * ask WithForcedDuration for a patched copy when a type is set or a connection is tried. A rate
 * given later does not reach types already agreed. While streaming, Transform strips the carried
 * type and decides whether the picture's rows are made here or left to the next filter.
 */
#include "foundation/PreResizerDMOTrans.h"

#include "platform/graph/FormatBlocks.h"

namespace {

// The input stores the type it accepted with the forced duration.
class CPreResizerInputPin : public CTransInPlaceInputPin {
public:
    CPreResizerInputPin(CPreResizerDMOTrans* filter, HRESULT* phr)
        : CTransInPlaceInputPin("Pre-resizer input pin", filter, phr, "Input"), m_pPre(filter)
    {
    }
    HRESULT SetMediaType(const CMediaType* pmt) override
    {
        if (!pmt) return E_POINTER;
        const CMediaType forced = m_pPre->WithForcedDuration(*pmt);
        return CTransInPlaceInputPin::SetMediaType(&forced);
    }

private:
    CPreResizerDMOTrans* m_pPre;
};

// The output offers every type with the forced duration, so the resizer after it carries that duration.
class CPreResizerOutputPin : public CTransInPlaceOutputPin {
public:
    CPreResizerOutputPin(CPreResizerDMOTrans* filter, HRESULT* phr)
        : CTransInPlaceOutputPin("Pre-resizer output pin", filter, phr, "Output"), m_pPre(filter)
    {
    }

protected:
    HRESULT AttemptConnection(IPin* pReceivePin, const CMediaType* pmt) override
    {
        if (!pmt) return E_POINTER;
        const CMediaType forced = m_pPre->WithForcedDuration(*pmt);
        return CTransInPlaceOutputPin::AttemptConnection(pReceivePin, &forced);
    }

private:
    CPreResizerDMOTrans* m_pPre;
};

} // namespace

CPreResizerDMOTrans::CPreResizerDMOTrans(HRESULT* phr)
    : CTransInPlaceFilter("Pre-resizer", nullptr, CLSID_PreResizerDMOTrans, phr, true), m_subtype(MEDIASUBTYPE_RGB24)
{
}

CTransformInputPin* CPreResizerDMOTrans::MakeInputPin(HRESULT* phr) { return new CPreResizerInputPin(this, phr); }

CTransformOutputPin* CPreResizerDMOTrans::MakeOutputPin(HRESULT* phr) { return new CPreResizerOutputPin(this, phr); }

void CPreResizerDMOTrans::SetFrameRate(LONG denominator, LONG numerator)
{
    // A zero numerator would divide by zero, so it counts as 1. A zero denominator then gives a
    // duration of 0, which means none is forced.
    if (numerator == 0) numerator = 1;
    // Adding half the numerator rounds to the nearest unit. For 1001 and 30000 the quotient is
    // 333666.67, which becomes 333667, and the first range below turns that into 333666.
    REFERENCE_TIME d = (REFERENCE_TIME(denominator) * UNITS + numerator / 2) / numerator;
    static constexpr struct {
        REFERENCE_TIME low, high, value;
    } kSnap[] = {
        {333665, 333668, 333666}, // 29.97
        {399999, 400001, 400000}, // 25
        {166832, 166835, 166833}, // 59.94
        {199999, 200001, 200000}, // 50
        {333332, 333334, 333333}, // 30
        {417082, 417084, 417083}, // 23.976
    };
    // The ranges do not overlap, so at most one fits. A duration outside them all stays as
    // computed: 1 and 24 give 416667.
    for (const auto& s : kSnap)
        if (d >= s.low && d <= s.high) {
            d = s.value;
            break;
        }
    m_rtFrameDuration = d;
}

CMediaType CPreResizerDMOTrans::WithForcedDuration(const CMediaType& mt) const
{
    CMediaType out = mt;
    VIDEOINFOHEADER v;
    // Without a duration, with another format type or with a block that cannot be read, the copy
    // goes back unpatched, so callers need no check of their own.
    if (m_rtFrameDuration > 0 && out.formattype == FORMAT_VideoInfo &&
        ReadVideoInfoHeader({out.pbFormat, out.cbFormat}, v)) {
        v.AvgTimePerFrame = m_rtFrameDuration;
        WriteVideoInfoHeader(v, out.pbFormat);
    }
    return out;
}

HRESULT CPreResizerDMOTrans::CheckInputType(const CMediaType* mtIn)
{
    if (!mtIn) return E_POINTER;
    VIDEOINFOHEADER v;
    // The size is checked before the header is read, and the height only after a successful read.
    // A height of zero or below is refused: a negative one marks a top-down picture.
    if (mtIn->majortype != MEDIATYPE_Video || mtIn->subtype != m_subtype || !mtIn->pbFormat ||
        mtIn->formattype != FORMAT_VideoInfo || mtIn->cbFormat < kVideoInfoHeaderSize ||
        !ReadVideoInfoHeader({mtIn->pbFormat, mtIn->cbFormat}, v) || v.bmiHeader.biHeight <= 0)
        return VFW_E_TYPE_NOT_ACCEPTED;
    return S_OK;
}

HRESULT CPreResizerDMOTrans::Transform(IMediaSample* pSample)
{
    if (!pSample) return E_POINTER;
    AM_MEDIA_TYPE* carried = nullptr;
    if (pSample->GetMediaType(&carried) == S_OK) {
        // GetMediaType handed out a separate copy of the type, so it still has to be freed after
        // the sample's own type is cleared.
        pSample->SetMediaType(nullptr);
        DeleteMediaType(carried);
    }
    // A resizer that scales the decoded picture which came along takes the sample as it is; any other
    // makes another picture from every row, and the decoded one then no longer describes it.
    if (vokt::codecs::DownstreamTakesPendingRows(m_pOutput)) return S_OK;
    const HRESULT hr = vokt::codecs::MakeAllSampleRows(pSample);
    if (FAILED(hr)) return hr;
    // The attachment goes only once the rows are made; when making them fails, the sample keeps
    // it.
    SetSampleAttachment(pSample, nullptr);
    return S_OK;
}

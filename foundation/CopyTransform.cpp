#include "foundation/CopyTransform.h"

#include <algorithm>
#include <cstring>

#include "foundation/SampleFlags.h"
#include "platform/graph/FormatBlocks.h"

namespace {

constexpr LONG kCodedHeight = 1088;
constexpr LONG kShownHeight = 1080;

// biHeight of a VideoInfo type; 0 for any other format.
LONG VideoInfoHeight(const CMediaType& mt)
{
    BITMAPINFOHEADER bih;
    if (mt.formattype != FORMAT_VideoInfo || !GetBitmapInfoHeader(mt, bih)) return 0;
    return bih.biHeight;
}

// biHeight of a proposed type: from a VideoInfo2 block first, else from a VideoInfo block, else 0.
LONG ProposedHeight(const CMediaType& mt)
{
    BITMAPINFOHEADER bih;
    if ((mt.formattype == FORMAT_VideoInfo2 || mt.formattype == FORMAT_VideoInfo) && GetBitmapInfoHeader(mt, bih))
        return bih.biHeight;
    return 0;
}

} // namespace

class CCopyTransformInputPin : public CTransformInputPin {
public:
    CCopyTransformInputPin(CCopyTransform* filter, HRESULT* phr)
        : CTransformInputPin("Copy transform input pin", filter, phr, "Input"), m_pCopy(filter)
    {
    }

    // A decoder that announces 1080, 1084 or 1088 lines again while connected at 1080 or 1088 is
    // answered without a reconnection: the output stays 1080 lines.
    HRESULT ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt) override
    {
        if (!pConnector || !pmt) return E_POINTER;
        CAutoLock lock(m_pLock);
        if (m_Connected && m_Connected.Get() == pConnector && m_pCopy->OutputPin() &&
            m_pCopy->OutputPin()->IsConnected() && m_pCopy->m_bCrop) {
            const LONG proposed = ProposedHeight(*pmt);
            const LONG current = VideoInfoHeight(m_mt);
            if ((current == kCodedHeight || current == kShownHeight) &&
                (proposed == kShownHeight || proposed == 1084 || proposed == kCodedHeight))
                return S_OK;
        }
        return CTransformInputPin::ReceiveConnection(pConnector, pmt);
    }

private:
    CCopyTransform* m_pCopy;
};

CCopyTransform::CCopyTransform(const char* name) : CTransformFilter(name, nullptr, CLSID_CopyTransform) {}

CTransformInputPin* CCopyTransform::MakeInputPin(HRESULT* phr) { return new CCopyTransformInputPin(this, phr); }

CTransformOutputPin* CCopyTransform::MakeOutputPin(HRESULT* phr)
{
    return new CTransformOutputPin("Copy transform output pin", this, phr, "Output");
}

HRESULT CCopyTransform::CheckInputType(const CMediaType* mtIn)
{
    if (!mtIn) return E_POINTER;
    return mtIn->formattype == FORMAT_VideoInfo ? S_OK : E_INVALIDARG;
}

HRESULT CCopyTransform::GetMediaType(int iPosition, CMediaType* pMediaType)
{
    if (!m_pInput || !m_pInput->IsConnected()) return E_UNEXPECTED;
    if (iPosition < 0) return E_INVALIDARG;
    if (iPosition > 0) return VFW_S_NO_MORE_ITEMS;
    if (!pMediaType) return E_POINTER;
    *pMediaType = m_pInput->CurrentMediaType();
    VIDEOINFOHEADER v;
    if (pMediaType->formattype != FORMAT_VideoInfo || !ReadVideoInfoHeader({pMediaType->pbFormat, pMediaType->cbFormat}, v))
        return S_OK;
    if (m_bDecimate) v.AvgTimePerFrame *= 2;
    if (m_bCrop) {
        if (v.rcSource.bottom == kCodedHeight) v.rcSource.bottom = kShownHeight;
        if (v.rcTarget.bottom == kCodedHeight) v.rcTarget.bottom = kShownHeight;
        if (v.bmiHeader.biHeight == kCodedHeight) {
            v.bmiHeader.biHeight = kShownHeight;
            v.bmiHeader.biSizeImage = v.bmiHeader.biSizeImage / kCodedHeight * kShownHeight;
            // The type's own sample size follows the picture, so that no one downstream sizes by 1088 lines.
            if (pMediaType->bFixedSizeSamples && pMediaType->lSampleSize)
                pMediaType->lSampleSize = pMediaType->lSampleSize / kCodedHeight * kShownHeight;
        }
    }
    // Written over the block in place, so any bytes after the header (colour masks) stay.
    WriteVideoInfoHeader(v, pMediaType->pbFormat);
    return S_OK;
}

HRESULT CCopyTransform::CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut)
{
    if (!mtIn || !mtOut) return E_POINTER;
    if (m_bDecimate) {
        if (mtIn->formattype != FORMAT_VideoInfo || mtOut->formattype != FORMAT_VideoInfo) return E_FAIL;
        const REFERENCE_TIME in = GetAvgTimePerFrame(*mtIn), out = GetAvgTimePerFrame(*mtOut);
        // An upstream that states no rate (0) leaves the halved rate to downstream.
        return out == 2 * in || in == 0 ? S_OK : E_FAIL;
    }
    if (mtIn->formattype == FORMAT_VideoInfo && mtOut->formattype == FORMAT_VideoInfo &&
        VideoInfoHeight(*mtIn) == kCodedHeight && VideoInfoHeight(*mtOut) == kShownHeight)
        return S_OK;
    return *mtIn == *mtOut ? S_OK : E_FAIL;
}

HRESULT CCopyTransform::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp)
{
    if (!m_pInput || !m_pInput->IsConnected()) return E_UNEXPECTED;
    if (!pAlloc || !pProp) return E_POINTER;
    const CMediaType& in = m_pInput->CurrentMediaType();
    long size = long(in.GetSampleSize());
    if (size == 0) {
        // Variable-size pictures: a whole picture of the format, not an empty buffer.
        BITMAPINFOHEADER bih;
        if (GetBitmapInfoHeader(in, bih))
            size = bih.biSizeImage ? long(bih.biSizeImage) : long(DibImageSize(bih.biWidth, bih.biHeight, bih.biBitCount));
    }
    if (VideoInfoHeight(in) == kCodedHeight) size = size / kCodedHeight * kShownHeight;
    pProp->cBuffers = 20;
    pProp->cbBuffer = size;
    ALLOCATOR_PROPERTIES actual;
    HRESULT hr = pAlloc->SetProperties(pProp, &actual);
    if (FAILED(hr)) return hr;
    if (actual.cBuffers < pProp->cBuffers || actual.cbBuffer < pProp->cbBuffer) return E_FAIL;
    return S_OK;
}

HRESULT CCopyTransform::Transform(IMediaSample* pIn, IMediaSample* pOut)
{
    if (!pIn || !pOut) return E_POINTER;
    const long actual = pIn->GetActualDataLength();
    long length = std::min(actual, pOut->GetSize());
    if (length < 0) length = 0;
    pOut->SetActualDataLength(length);

    HRESULT hr = CopyFlag(pIn->IsSyncPoint(), &IMediaSample::SetSyncPoint, pOut);
    if (SUCCEEDED(hr)) hr = CopyFlag(pIn->IsPreroll(), &IMediaSample::SetPreroll, pOut);
    if (SUCCEEDED(hr)) hr = CopyFlag(pIn->IsDiscontinuity(), &IMediaSample::SetDiscontinuity, pOut);
    if (FAILED(hr)) return hr;

    // A type change the decoder carried on its sample goes no further.
    pOut->SetMediaType(nullptr);
    AM_MEDIA_TYPE* carried = nullptr;
    if (pIn->GetMediaType(&carried) == S_OK) DeleteMediaType(carried);

    const bool dropping = m_bDecimate && m_bDropNext;
    if (!dropping && length > 0) {
        BYTE* src = nullptr;
        BYTE* dst = nullptr;
        pIn->GetPointer(&src);
        pOut->GetPointer(&dst);
        if (!src || !dst) return E_POINTER;
        long offset = 0;
        // A bottom-up RGB picture keeps its 8 padding rows at the start of the buffer (they are the
        // bottom rows): skip them, so the 1080 rows kept are the picture's top. Top-down and YUV
        // pictures hold their padding at the end.
        BITMAPINFOHEADER inHdr, outHdr;
        if (m_bCrop && GetBitmapInfoHeader(m_pInput->CurrentMediaType(), inHdr) &&
            GetBitmapInfoHeader(m_pOutput->CurrentMediaType(), outHdr) && inHdr.biHeight == kCodedHeight &&
            outHdr.biHeight == kShownHeight &&
            (inHdr.biCompression == BI_RGB || inHdr.biCompression == BI_BITFIELDS)) {
            const long rows = long(kCodedHeight - kShownHeight);
            const long skip = long(DibImageSize(inHdr.biWidth, 1, inHdr.biBitCount)) * rows;
            if (skip > 0 && actual - skip >= length) offset = skip;
            // The picture's source, if one came along, for the rows kept; a picture left whole has its rows
            // made before they are copied, and goes on without it.
            auto source = std::dynamic_pointer_cast<const vokt::codecs::CSourcePicture>(GetSampleAttachment(pIn));
            if (source && (!offset || !source->MadeIn(src))) {
                hr = vokt::codecs::MakeAllSampleRows(pIn);
                if (FAILED(hr)) return hr;
                source = std::dynamic_pointer_cast<const vokt::codecs::CSourcePicture>(GetSampleAttachment(pIn));
            }
            if (source) SetSampleAttachment(pOut, offset ? source->CopiedTo(dst, int(kShownHeight)) : nullptr);
            else if (const SampleAttachmentPtr other = GetSampleAttachment(pIn))
                SetSampleAttachment(pOut, offset ? other->KeepTopRows(int(kShownHeight)) : nullptr);
        }
        // A picture none of whose rows is made yet has no bytes worth copying: the copy makes them.
        auto carried = std::dynamic_pointer_cast<const vokt::codecs::CSourcePicture>(GetSampleAttachment(pOut));
        if (!carried || !carried->MadeIn(dst) || !carried->NoneMade())
            std::memcpy(dst, src + offset, size_t(length));
    }

    REFERENCE_TIME start = 0, stop = 0;
    if (pIn->GetTime(&start, &stop) == S_OK) {
        if (!m_bDecimate) {
            pOut->SetTime(&start, &stop);
        } else if (dropping) {
            m_rtPendingStart = start;
        } else {
            if (m_rtFrameDuration == 0) m_rtFrameDuration = GetAvgTimePerFrame(m_pOutput->CurrentMediaType());
            REFERENCE_TIME a = m_rtPendingStart, b = m_rtPendingStart + m_rtFrameDuration;
            pOut->SetTime(&a, &b);
        }
    }

    if (m_bDecimate) {
        const bool wasSet = m_bDropNext != 0;
        m_bDropNext = wasSet ? 0 : 1;
        if (wasSet) return S_FALSE;
    }
    return S_OK;
}

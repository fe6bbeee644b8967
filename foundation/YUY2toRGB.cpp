/*
 * Converts YUY2 or NV12 pictures to bottom-up RGB and keeps going when the decoder changes its row
 * count in mid-stream. While connecting, the type checks and OutputType settle the width and the
 * rows written; while streaming, Transform joins both connection types and m_frameHeight into a
 * Frame, which ConvertFrame checks and converts row by row. m_frameHeight is the shared state:
 * SetMediaType, a repeated ReceiveConnection and types carried on samples update it, while the
 * output size stays as connected. SetUpstreamDecoder and m_bNV12Input must be settled before
 * connecting, since the accepted types and the output height depend on them.
 */
#include "foundation/YUY2toRGB.h"

#include <algorithm>
#include <cstdlib>

#include "foundation/ErrorTexts.h"
#include "foundation/YuvToRgbLoops.h"
#include "platform/codecs/CodecIds.h"
#include "platform/graph/FormatBlocks.h"

namespace {

// Larger pictures than any camera makes are refused before anything is sized from them.
constexpr LONG kMaxDimension = 16384;

// Rows of a picture whatever the sign of its height (0 for a height no picture has).
int Rows(LONG height)
{
    // Widened before negating, because the lowest LONG has no positive counterpart in 32 bits.
    // -1080 gives 1080, and 16385 gives 0, which callers treat as no usable picture.
    const int64_t rows = height < 0 ? -int64_t(height) : int64_t(height);
    return rows > kMaxDimension ? 0 : int(rows);
}

bool PictureHeader(const CMediaType& mt, BITMAPINFOHEADER& bih)
{
    if (mt.formattype != FORMAT_VideoInfo && mt.formattype != FORMAT_VideoInfo2) return false;
    return GetBitmapInfoHeader(mt, bih);
}

// Only a VideoInfo2 block carries interlace flags, so a plain VideoInfo type counts as
// progressive.
bool Interlaced(const CMediaType& mt)
{
    VIDEOINFOHEADER2 v;
    return mt.formattype == FORMAT_VideoInfo2 && ReadVideoInfoHeader2({mt.pbFormat, mt.cbFormat}, v) &&
           (v.dwInterlaceFlags & AMINTERLACE_IsInterlaced);
}

} // namespace

// A decoder announcing a new picture size while it streams is answered here without a reconnection.
class CYUY2toRGBInputPin : public CTransformInputPin {
public:
    CYUY2toRGBInputPin(CYUY2toRGB* filter, HRESULT* phr)
        : CTransformInputPin("CSC input pin", filter, phr, "Input"), m_pCsc(filter)
    {
    }

    HRESULT ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt) override
    {
        if (!pConnector || !pmt) return E_POINTER;
        CAutoLock lock(m_pLock);
        // The shortcut is only for the pin already connected here, with a known decoder upstream
        // and the output in place; other proposals go to the base class.
        if (m_Connected && m_Connected.Get() == pConnector && m_pCsc->OutputPin() &&
            m_pCsc->OutputPin()->IsConnected() && m_pCsc->m_bDecoder) {
            BITMAPINFOHEADER proposed, current;
            const bool haveProposed = PictureHeader(*pmt, proposed);
            const LONG height = haveProposed ? Rows(proposed.biHeight) : 0;
            const LONG width = haveProposed ? proposed.biWidth : 0;
            // Taken from the connection type, which the shortcut below leaves unchanged, so
            // repeated size changes are each compared with the original height.
            const LONG now = PictureHeader(m_mt, current) ? Rows(current.biHeight) : 0;
            if (m_pCsc->m_bDTVDecoder && height > 1088) {
                // Width in the high word, height in the low word: 1920 x 2160 becomes 0x07800870.
                const uint32_t size = (uint32_t(width) << 16) | (uint32_t(height) & 0xFFFF);
                m_pCsc->NotifyEvent(EC_BAD_RESOLUTION, LONG_PTR(size), 0);
                return S_FALSE;
            }
            // These heights all fit the 1080 rows already agreed for the output, so only the
            // source row count has to change and the output stays connected.
            if ((now == 1080 || now == 1088) && (height == 1080 || height == 1084 || height == 1088)) {
                // The pictures now arriving have this many rows; the NV12 chroma plane follows them.
                m_pCsc->m_frameHeight = int(height);
                return S_OK;
            }
        }
        return CTransformInputPin::ReceiveConnection(pConnector, pmt);
    }

private:
    CYUY2toRGB* m_pCsc;
};

CYUY2toRGB::CYUY2toRGB() : CTransformFilter("CSC", nullptr, CLSID_YUY2toRGB) {}

CTransformInputPin* CYUY2toRGB::MakeInputPin(HRESULT* phr) { return new CYUY2toRGBInputPin(this, phr); }

CTransformOutputPin* CYUY2toRGB::MakeOutputPin(HRESULT* phr)
{
    return new CTransformOutputPin("CSC output pin", this, phr, "Output");
}

void CYUY2toRGB::SetUpstreamDecoder(REFCLSID decoder)
{
    const bool dtv = decoder == CLSID_CMPEG2VidDecoderDS;
    m_bDecoder = dtv || decoder == CLSID_OwnMpeg2Decoder || decoder == CLSID_OwnAvcDecoder;
    if (dtv) m_bDTVDecoder = true;
}

// Rows are dropped from the bottom, since ConvertFrame reads source rows from 0 up to the returned
// height: of 1088 rows, 0 to 1079 are kept. Without a known decoder the height passes through
// unchanged.
int CYUY2toRGB::OutputHeight(int height, bool fromDecoder)
{
    if (fromDecoder) {
        if (height >= 1081 && height <= 1088) return 1080;
        if (height == 736) return 720;
        if (height == 2176) return 2160;
    }
    return height;
}

HRESULT CYUY2toRGB::TestInput(const CMediaType& mt) const
{
    BITMAPINFOHEADER bih;
    if (mt.majortype != MEDIATYPE_Video || !PictureHeader(mt, bih)) return E_FAIL;
    // The bounds here keep the later size arithmetic small. A negative height is accepted, since
    // Rows drops the sign.
    if (bih.biWidth <= 0 || bih.biWidth > kMaxDimension || bih.biHeight == 0 || bih.biHeight < -kMaxDimension ||
        bih.biHeight > kMaxDimension)
        return E_FAIL;
    return mt.subtype == (m_bNV12Input ? MEDIASUBTYPE_NV12 : MEDIASUBTYPE_YUY2) ? S_OK : E_FAIL;
}

HRESULT CYUY2toRGB::CheckInputType(const CMediaType* mtIn)
{
    if (!mtIn) return E_POINTER;
    return TestInput(*mtIn);
}

// Sizes are not compared here; FrameFor checks at each sample that both widths agree.
HRESULT CYUY2toRGB::CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut)
{
    if (!mtIn || !mtOut) return E_POINTER;
    if (TestInput(*mtIn) != S_OK) return VFW_E_TYPE_NOT_ACCEPTED;
    if (mtOut->majortype != MEDIATYPE_Video || mtOut->formattype != FORMAT_VideoInfo ||
        (mtOut->subtype != MEDIASUBTYPE_RGB24 && mtOut->subtype != MEDIASUBTYPE_RGB32))
        return VFW_E_TYPE_NOT_ACCEPTED;
    return S_OK;
}

HRESULT CYUY2toRGB::SetMediaType(PIN_DIRECTION direction, const CMediaType* pmt)
{
    BITMAPINFOHEADER bih;
    if (direction == PINDIR_INPUT && pmt && PictureHeader(*pmt, bih)) m_frameHeight = Rows(bih.biHeight);
    return S_OK;
}

HRESULT CYUY2toRGB::OutputType(const CMediaType& in, int position, bool fromDecoder, CMediaType* pMediaType)
{
    if (position < 0) return E_INVALIDARG;
    if (position >= 2) return VFW_S_NO_MORE_ITEMS;
    if (!pMediaType) return E_POINTER;
    BITMAPINFOHEADER src;
    if (!PictureHeader(in, src) || src.biWidth <= 0 || src.biWidth > kMaxDimension || Rows(src.biHeight) == 0)
        return E_UNEXPECTED;
    const int bpp = position == 0 ? 3 : 4;
    const LONG width = src.biWidth;
    const LONG height = OutputHeight(Rows(src.biHeight), fromDecoder);
    const size_t image = vokt::csc::RgbStride(width, bpp) * size_t(height);
    const REFERENCE_TIME frame = GetAvgTimePerFrame(in);

    VIDEOINFOHEADER v;
    v.rcTarget = RECT{0, 0, width, height};
    // Worked out in double and capped, because the result can exceed a DWORD: 8,294,400 bytes at
    // 25 pictures a second is 1,658,880,000 bits, but at 100 a second it would be over 6.6
    // billion. An unknown frame time gives 0.
    v.dwBitRate = frame > 0 ? DWORD(std::min<double>(double(image) * 8.0 * double(UNITS) / double(frame), 4294967295.0)) : 0;
    v.AvgTimePerFrame = frame;
    v.bmiHeader.biWidth = width;
    // A positive height marks the picture as bottom-up, which must match the row order
    // ConvertFrame writes.
    v.bmiHeader.biHeight = height;
    v.bmiHeader.biPlanes = 1;
    v.bmiHeader.biBitCount = WORD(bpp * 8);
    v.bmiHeader.biCompression = BI_RGB;
    v.bmiHeader.biSizeImage = DWORD(image);

    *pMediaType = CMediaType(MEDIATYPE_Video);
    pMediaType->subtype = bpp == 3 ? MEDIASUBTYPE_RGB24 : MEDIASUBTYPE_RGB32;
    SetVideoInfoFormat(*pMediaType, v);
    pMediaType->SetSampleSize(ULONG(image));
    pMediaType->SetTemporalCompression(FALSE);
    return S_OK;
}

HRESULT CYUY2toRGB::GetMediaType(int iPosition, CMediaType* pMediaType)
{
    if (!m_pInput || !m_pInput->IsConnected()) return E_UNEXPECTED;
    return OutputType(m_pInput->CurrentMediaType(), iPosition, m_bDecoder, pMediaType);
}

bool CYUY2toRGB::FrameFor(const CMediaType& inType, const CMediaType& outType, bool nv12, bool interlaced,
                          int frameHeight, Frame* f)
{
    BITMAPINFOHEADER in, out;
    if (!PictureHeader(inType, in) || !GetBitmapInfoHeader(outType, out) || out.biWidth != in.biWidth) return false;
    f->nv12 = nv12;
    f->interlaced = interlaced;
    f->width = in.biWidth;
    f->frameHeight = frameHeight;
    // The rows to write come from the output type and the source rows from the caller, so the two
    // may differ, as with 1080 out of 1088.
    f->outHeight = Rows(out.biHeight);
    f->bytesPerPixel = out.biBitCount == 32 ? 4 : 3;
    return true;
}

HRESULT CYUY2toRGB::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp)
{
    if (!m_pInput || !m_pInput->IsConnected()) return E_UNEXPECTED;
    if (!pAlloc || !pProp) return E_POINTER;
    BITMAPINFOHEADER src;
    if (!PictureHeader(m_pInput->CurrentMediaType(), src)) return E_UNEXPECTED;
    const int bpp = m_pOutput->CurrentMediaType().subtype == MEDIASUBTYPE_RGB24 ? 3 : 4;
    // Must follow the same height rule as OutputType; a smaller buffer would make ConvertFrame
    // refuse the pictures.
    const int height = OutputHeight(Rows(src.biHeight), m_bDecoder);
    pProp->cBuffers = 10;
    pProp->cbBuffer = long(vokt::csc::RgbStride(src.biWidth, bpp) * size_t(height));
    ALLOCATOR_PROPERTIES actual;
    HRESULT hr = pAlloc->SetProperties(pProp, &actual);
    if (FAILED(hr)) return hr;
    if (actual.cBuffers < pProp->cBuffers || actual.cbBuffer < pProp->cbBuffer) return E_FAIL;
    return S_OK;
}

// Counts only what ConvertFrame reads, so a YUY2 source may end after outHeight rows. For NV12 it
// is the full luma plane plus the chroma rows up to the last one used: width 1920, 1088 luma rows
// and last chroma row 539 need 1920 * (1088 + 539 + 1) = 3,125,760 bytes.
size_t CYUY2toRGB::SourceBytes(const Frame& f)
{
    if (!f.nv12) return size_t(f.width) * 2 * size_t(f.outHeight);
    int lastChroma = vokt::csc::Nv12ChromaRow(f.outHeight - 1, f.interlaced);
    // With separate chroma rows per field, the last two picture rows belong to different fields,
    // and either may use the higher chroma row.
    if (f.outHeight >= 2) lastChroma = std::max(lastChroma, vokt::csc::Nv12ChromaRow(f.outHeight - 2, f.interlaced));
    return size_t(f.width) * (size_t(f.frameHeight) + size_t(lastChroma) + 1);
}

size_t CYUY2toRGB::DestinationBytes(const Frame& f)
{
    return vokt::csc::RgbStride(f.width, f.bytesPerPixel) * size_t(f.outHeight);
}

bool CYUY2toRGB::ConvertFrame(const Frame& f, std::span<const uint8_t> src, std::span<uint8_t> dst)
{
    // A source with fewer rows than the output is refused, as the missing rows would be read from
    // chroma or from past the picture.
    if (f.width <= 0 || f.width > kMaxDimension || f.outHeight <= 0 || f.outHeight > kMaxDimension ||
        f.frameHeight < f.outHeight || f.frameHeight > kMaxDimension || (f.bytesPerPixel != 3 && f.bytesPerPixel != 4))
        return false;
    if (src.size() < SourceBytes(f) || dst.size() < DestinationBytes(f)) return false;
    const vokt::csc::Coefficients c = vokt::csc::CoefficientsFor(vokt::csc::kMatrixBt709);
    const size_t stride = vokt::csc::RgbStride(f.width, f.bytesPerPixel);
    const size_t w = size_t(f.width);
    for (int row = 0; row < f.outHeight; ++row) {
        // Bottom-up: the last source row is the first destination row.
        const int i = f.outHeight - 1 - row;
        uint8_t* out = dst.data() + size_t(row) * stride;
        if (f.nv12) {
            // The chroma plane starts after all source rows, not after the rows written. At 1920 x
            // 1088 that is byte 2,088,960; counting from 1080 would take eight luma rows for
            // chroma.
            const uint8_t* chroma = src.data() + w * size_t(f.frameHeight) +
                                    w * size_t(vokt::csc::Nv12ChromaRow(i, f.interlaced));
            vokt::csc::Nv12RowToRgb(src.data() + w * size_t(i), chroma, f.width, out, f.bytesPerPixel, c);
        } else {
            vokt::csc::Yuy2RowToRgb(src.data() + 2 * w * size_t(i), f.width, out, f.bytesPerPixel, c);
        }
    }
    return true;
}

HRESULT CYUY2toRGB::Transform(IMediaSample* pIn, IMediaSample* pOut)
{
    if (!pIn || !pOut) return E_POINTER;
    const CMediaType& inType = m_pInput->CurrentMediaType();
    BITMAPINFOHEADER in;
    if (!PictureHeader(inType, in)) return E_UNEXPECTED;

    // A decoder may carry its new picture size on the sample instead of reconnecting.
    AM_MEDIA_TYPE* carried = nullptr;
    if (pIn->GetMediaType(&carried) == S_OK && carried) {
        BITMAPINFOHEADER now;
        // Only the row count is taken over, and only at the same width, because the output type
        // stays as connected. If the new picture has fewer rows than the output, ConvertFrame
        // refuses it and the sample is dropped.
        if (TestInput(*carried) == S_OK && PictureHeader(*carried, now) && now.biWidth == in.biWidth)
            m_frameHeight = Rows(now.biHeight);
        // The sample hands out a copy that the caller must free, whether or not the type was
        // accepted.
        DeleteMediaType(carried);
    }
    if (m_bNV12Input && !m_bDecided) {
        m_bInterlaced = Interlaced(inType);
        m_bDecided = true;
    }
    Frame f;
    // S_FALSE tells the base class to skip this sample without ending the stream. The Frame takes
    // one reading of m_frameHeight, so a change during the conversion cannot mix two sizes.
    if (!FrameFor(inType, m_pOutput->CurrentMediaType(), m_bNV12Input, m_bInterlaced, m_frameHeight, &f))
        return S_FALSE;

    BYTE* src = nullptr;
    BYTE* dst = nullptr;
    pIn->GetPointer(&src);
    pOut->GetPointer(&dst);
    const long inLength = pIn->GetActualDataLength();
    const long outSize = pOut->GetSize();
    if (!src || !dst || inLength <= 0 || outSize <= 0) return S_FALSE;
    // A picture shorter than its type says is dropped, never read past.
    if (!ConvertFrame(f, {src, size_t(inLength)}, {dst, size_t(outSize)})) return S_FALSE;
    pOut->SetActualDataLength(long(DestinationBytes(f)));
    return S_OK;
}

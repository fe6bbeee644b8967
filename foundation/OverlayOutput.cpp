/*
 * Negotiates the ARGB32 output of the overlay filters and does the per-frame work around their
 * drawing. The output size and frame duration shape the offered type, and the header kept when the
 * output type is set decides the buffer size. For a sample, OpenFrame supplies the pointers and
 * byte count that StampFrame uses, while DropIfBackwards keeps the start times in order.
 */
#include "foundation/OverlayOutput.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

HRESULT CheckOverlayOutputType(const CMediaType* out, int width, int height)
{
    if (!out || out->majortype != MEDIATYPE_Video || out->subtype != MEDIASUBTYPE_ARGB32 ||
        out->formattype != FORMAT_VideoInfo || !out->pbFormat)
        return VFW_E_TYPE_NOT_ACCEPTED;
    BITMAPINFOHEADER b;
    // For 720x480, a header of 736x-480 passes and one of 704x480 does not: the width is a
    // minimum, while the sign of the height gives only the row order.
    if (!GetBitmapInfoHeader(*out, b) || b.biWidth < width || std::abs(b.biHeight) != height)
        return VFW_E_TYPE_NOT_ACCEPTED;
    return S_OK;
}

void MakeOverlayOutputType(int width, int height, REFERENCE_TIME frameDuration, CMediaType* pmt)
{
    const ULONG size = ULONG(width) * ULONG(height) * 4;
    CMediaType mt;
    mt.majortype = MEDIATYPE_Video;
    mt.subtype = MEDIASUBTYPE_ARGB32;
    mt.bFixedSizeSamples = TRUE;
    mt.bTemporalCompression = FALSE;
    mt.lSampleSize = size;
    VIDEOINFOHEADER v{};
    v.AvgTimePerFrame = frameDuration;
    v.bmiHeader.biSize = 40;
    v.bmiHeader.biWidth = width;
    v.bmiHeader.biHeight = height;
    v.bmiHeader.biPlanes = 1;
    v.bmiHeader.biBitCount = 32;
    v.bmiHeader.biCompression = BI_RGB;
    v.bmiHeader.biSizeImage = size;
    SetVideoInfoFormat(mt, v);
    *pmt = mt;
}

HRESULT DecideOverlayBuffers(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* props, const BITMAPINFOHEADER& b)
{
    props->cBuffers = 4;
    props->cbAlign = 1;
    // Rows are rounded up to whole 32-bit words: 720 pixels of 32 bits give (23040 + 31) / 32 * 4
    // = 2880 bytes, times 480 rows 1382400. The 64-bit arithmetic keeps the product from
    // overflowing before the cast, and the absolute height covers top-down types.
    props->cbBuffer = long((int64_t(b.biBitCount) * b.biWidth + 31) / 32 * 4 * std::abs(int64_t(b.biHeight)));
    ALLOCATOR_PROPERTIES actual;
    const HRESULT hr = alloc->SetProperties(props, &actual);
    if (FAILED(hr)) return hr;
    // An allocator may succeed and still grant less than was asked, so the size it reports is
    // compared as well.
    return actual.cbBuffer < props->cbBuffer ? E_FAIL : S_OK;
}

HRESULT COverlayTransformFilter::CheckTransform(const CMediaType*, const CMediaType* out)
{
    return CheckOverlayOutputType(out, m_outputWidth, m_outputHeight);
}

HRESULT COverlayTransformFilter::GetMediaType(int position, CMediaType* pmt)
{
    if (!pmt) return E_POINTER;
    if (!InputPin() || !InputPin()->IsConnected()) return E_UNEXPECTED;
    if (position < 0) return E_INVALIDARG;
    if (position > 0) return VFW_S_NO_MORE_ITEMS;
    MakeOverlayOutputType(m_outputWidth, m_outputHeight, m_frameDuration, pmt);
    return S_OK;
}

HRESULT COverlayTransformFilter::SetMediaType(PIN_DIRECTION direction, const CMediaType* pmt)
{
    if (!pmt) return E_POINTER;
    // DecideBufferSize reads this header, so the output type has to be set before buffers are
    // sized; an input type changes nothing here.
    if (direction == PINDIR_OUTPUT) ReadVideoInfoHeader({pmt->pbFormat, pmt->cbFormat}, m_outputHeader);
    return S_OK;
}

HRESULT COverlayTransformFilter::DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* props)
{
    if (!alloc || !props) return E_POINTER;
    if (!InputPin() || !InputPin()->IsConnected()) return E_UNEXPECTED;
    return DecideOverlayBuffers(alloc, props, m_outputHeader.bmiHeader);
}

HRESULT COverlayTransformFilter::OpenFrame(IMediaSample* in, IMediaSample* out, OverlayFrame* f) const
{
    if (!in || !out) return E_POINTER;
    if (FAILED(in->GetPointer(&f->data)) || !f->data || FAILED(out->GetPointer(&f->out)) || !f->out) return E_POINTER;
    f->length = std::max<long>(in->GetActualDataLength(), 0);
    f->bytes = long(m_outputWidth) * 4 * m_outputHeight;
    // Measured against the filter's own output size, since that is the number of bytes StampFrame
    // clears and declares as data.
    return out->GetSize() < f->bytes ? E_FAIL : S_OK;
}

PixelAspect COverlayTransformFilter::AdoptSourceSize(PixelAspect a, int32_t width, int32_t height, int32_t layoutWidth,
                                                     int32_t layoutHeight)
{
    m_sourceWidth = width;
    m_sourceHeight = height;
    return width > 0 && height > 0 ? PixelAspectAt(a, width, height, layoutWidth, layoutHeight) : a;
}

HRESULT COverlayTransformFilter::EndOfStream()
{
    // Marked first, so the mark is already in place when the base class handles the end.
    MarkPicturesEnded();
    return CPictureOutputFilter::EndOfStream();
}

bool COverlayTransformFilter::DropIfBackwards(REFERENCE_TIME start)
{
    // Equal starts pass, and the initial INT64_MIN lets any first sample through. A dropped sample
    // does not move the limit: after 100, both 90 and 95 are dropped.
    if (start < m_lastStart) {
        m_skipped.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    m_lastStart = start;
    return false;
}

bool COverlayTransformFilter::StampFrame(IMediaSample* out, const OverlayFrame& f, REFERENCE_TIME start,
                                         REFERENCE_TIME end, bool sceneOn, uint32_t sceneFrames) const
{
    MarkPictureStart(start);
    out->SetTime(&start, &end);
    out->SetActualDataLength(f.bytes);
    out->SetSyncPoint(TRUE);
    // With sceneFrames at 10, counters up to 9 return false with the picture bytes untouched here;
    // from 10 on the frame is zeroed, alpha included.
    if (!sceneOn || m_frameCounter < int64_t(sceneFrames)) return false;
    std::memset(f.out, 0, size_t(f.bytes));
    return true;
}

void DrawOverlayTexts(CBurnInCanvas& colour, CBurnInCanvas& mask, const std::vector<BurnInText>& texts,
                      const CGlyphSet& glyphs, int textLevel, uint8_t opacity, bool background, int margin,
                      int outlineOffset)
{
    // Equal channels make both colours grey, so in the mask canvas the grey level is the opacity
    // itself.
    const QColor text(textLevel, textLevel, textLevel), alpha(opacity, opacity, opacity);
    DrawTextsOnce(colour, texts, glyphs, text, 0, 0, nullptr, 0);
    if (background) {
        // Text and box share one colour, so the mask becomes an even box widened by the margin,
        // and no outline copies are needed.
        DrawTextsOnce(mask, texts, glyphs, alpha, 0, 0, &alpha, margin);
        return;
    }
    for (const auto& o : OutlineOffsets(outlineOffset)) DrawTextsOnce(mask, texts, glyphs, alpha, o[0], o[1], nullptr, 0);
    DrawTextsOnce(mask, texts, glyphs, alpha, 0, 0, nullptr, 0);
}

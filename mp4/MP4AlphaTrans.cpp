/*
 * Draws the item texts of one camera record into a frame with its own alpha channel and hands it
 * on as bottom-up ARGB32. SetUp builds the layout, the glyphs and two work images when first
 * needed; CropToItems runs it early, so that the smaller frame size is known when GetMediaType and
 * CheckTransform settle the output format. Per record, Transform decodes the sample, DrawRecord
 * paints colour into m_colour and opacity into m_mask and merges the two, and Transform copies the
 * rows out. Options, sizes and pixel aspect must therefore be set before CropToItems and before
 * the pins connect.
 */
#include "mp4/MP4AlphaTrans.h"

#include <QPainter>
#include <algorithm>
#include <cstring>

#include "foundation/MetaStreamType.h"
#include "platform/graph/MediaType.h"

namespace
{
// Used both for the vertical reach of the outline in DrawRecord and for the margin in ComputeCrop,
// so the crop leaves room for the outline.
constexpr int kS = kMP4OutlineOffset;
}

CMP4AlphaTrans::CMP4AlphaTrans() : CPictureOutputFilter("CMP4AlphaTrans", nullptr, CLSID_MP4AlphaTrans) {}

CMP4AlphaTrans::~CMP4AlphaTrans() = default;

void CMP4AlphaTrans::SetWorkingSize(int width, int height)
{
    m_width = width;
    m_height = height;
    m_outWidth = width;
    m_outHeight = height;
    m_ready = false;
}

// Takes the height first. Scales the pixel aspect so that the picture keeps its shape: 1920x1080
// worked on at 960x1080 with square pixels gives 1080*1920 : 960*1080 = 2:1, half as many columns
// each twice as wide. It needs the working size and the source's pixel aspect set beforehand, and
// a second call would scale the already scaled aspect again.
void CMP4AlphaTrans::SetSourceSize(int height, int width)
{
    m_sourceWidth = width;
    m_sourceHeight = height;
    if (width > 0 && height > 0 && (width != m_width || height != m_height) && m_width > 0 && m_height > 0) {
        uint64_t px = m_px * uint64_t(m_height) * uint64_t(width);
        uint64_t py = m_py * uint64_t(m_width) * uint64_t(height);
        const uint64_t g = Gcd64(px, py);
        px /= g;
        py /= g;
        ScaleTo32Bits(px, py);
        m_px = px;
        m_py = py;
    }
}

// Sets up at once instead of at the first record, because the output size has to be final before
// the format is offered. The enabled items decide the box, so the options come first.
void CMP4AlphaTrans::CropToItems()
{
    m_crop = true;
    m_ready = false;
    SetUp();
}

void CMP4AlphaTrans::ComputeCrop()
{
    const MP4DrawingOptions &o = m_options;
    MP4Layout &L = m_drawing.layout;
    const int W = m_width, H = m_height, cw = L.cw, ch = L.ch;
    auto on = [&](std::initializer_list<int> bits) {
        for (int b : bits)
            if (o.ItemOn(b))
                return true;
        return false;
    };
    int left, right, top, bottom;
    // The fixed layout is a grid, and in each chain the first match wins: left tries the leftmost
    // column first, right the rightmost, top the highest line and bottom the lowest. With item 21
    // alone the box runs from c[2] to c[3] and from l[4] to l[3], before the outline margin is
    // added.
    if (o.FixedLayout()) {
        const auto &c = L.column;
        const auto &l = L.line;
        if (on({0, 1, 2, 3}))
            left = c[0];
        else if (on({5, 4, 19, 20, 21}))
            left = c[2];
        else if (on({6, 7, 10}))
            left = c[3];
        else if (on({9, 14, 13, 22, 23}))
            left = c[4];
        else if (on({12, 8}))
            left = c[5];
        else
            left = c[0];
        if (on({12, 8}))
            right = c[5] + 12 * cw;
        else if (on({9, 14, 13, 22, 23}))
            right = c[5];
        else if (on({6, 7, 10, 19, 20}))
            right = c[4];
        else if (on({5, 4, 21}))
            right = c[3];
        else
            right = c[2];
        right = std::min(right, W);
        if (on({19, 22}))
            top = l[6];
        else if (on({20, 23}))
            top = l[5];
        else if (on({21}))
            top = l[4];
        else if (on({0, 4, 6, 9, 12}))
            top = l[3];
        else if (on({1, 5, 7, 14, 8}))
            top = l[2];
        else if (on({2, 3, 10, 13}))
            top = l[1];
        else
            top = l[6];
        if (on({2, 3, 13, 10}))
            bottom = l[1] + ch;
        else if (on({1, 5, 7, 14, 8}))
            bottom = l[1];
        else if (on({0, 4, 6, 9, 12}))
            bottom = l[2];
        else if (on({21}))
            bottom = l[3];
        else if (on({20, 23}))
            bottom = l[4];
        else
            bottom = l[1] + ch;
        left -= kS + 2;
        top -= kS + 2;
        right += kS + 2;
        bottom += kS + 2;
    } else {
        // With freely placed items the box spans from the leftmost start to the rightmost start
        // plus 12 character cells; latitude and longitude in non-decimal form count 7 cells more.
        // With a custom date, time or text switched on, the right edge is the frame's, as 12 cells
        // need not hold such a text.
        static constexpr int kItems[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 9, 10, 13, 14, 19, 20, 21, 22, 23};
        left = W;
        int far = 0;
        for (int b : kItems)
            if (o.ItemOn(b)) {
                left = std::min(left, L.item[size_t(b)].x);
                const bool wide = (b == kMP4ItemLatitude || b == kMP4ItemLongitude) && !o.gpsDecimal;
                far = std::max(far, L.item[size_t(b)].x + (wide ? 7 * cw : 0));
            }
        if (o.customTextOn) {
            left = std::min(left, L.custom.x);
            far = std::max(far, L.custom.x);
        }
        left = std::max(left - (kS + 6), 0);
        right = (o.customDateOn || o.customTimeOn || o.customTextOn) ? W : std::min(far + kS + 12 * cw + 2, W);
        top = L.firstRow;
        bottom = L.lastRow;
    }
    // The box never leaves the frame.
    left = std::clamp(left, 0, W);
    right = std::clamp(right, left, W);
    top = std::clamp(top, 0, H);
    bottom = std::clamp(bottom, top, H);
    // With no usable box the whole frame is kept, so the output size cannot become zero.
    if (right - left < 1 || bottom - top < 1) {
        left = top = 0;
        right = W;
        bottom = H;
    }
    // Even sizes, which every compressor takes: one more column or row, inside the frame where possible.
    if ((right - left) % 2)
        right < W ? ++right : left > 0 ? --left : --right;
    // If the box already fills an odd frame, it gives up a row instead: 0 to 481 in a frame of 481
    // rows becomes 0 to 480.
    if ((bottom - top) % 2)
        bottom < H ? ++bottom : top > 0 ? --top : --bottom;
    m_cropLeft = left;
    m_cropTop = top;
    m_outWidth = right - left;
    m_outHeight = bottom - top;
    // From here on the layout is in the coordinates of the cropped frame. The row range covers
    // that whole frame, so DrawRecord clears all of it for each record.
    for (MP4ItemPlace &p : L.item) {
        p.x -= left;
        p.y -= top;
    }
    L.custom.x -= left;
    L.custom.y -= top;
    L.firstRow = 0;
    L.lastRow = m_outHeight;
}

// Does its work once, until SetWorkingSize or CropToItems clears m_ready; a later change of font
// or item positions does not rebuild the drawing. After a failure m_ready stays false and the next
// call tries again.
bool CMP4AlphaTrans::SetUp()
{
    if (m_ready)
        return true;
    if (m_width <= 0 || m_height <= 0)
        return false;
    if (!MP4BuildItemDrawing(m_options, m_width, m_height, uint32_t(m_px), uint32_t(m_py), 0, 0, 0, &m_drawing))
        return false;
    if (m_crop) {
        ComputeCrop();
    } else {
        m_outWidth = m_width;
        m_outHeight = m_height;
    }
    const int o = int(m_options.outlineLevel);
    m_colour = QImage(m_outWidth, m_outHeight, QImage::Format_ARGB32);
    m_mask = QImage(m_outWidth, m_outHeight, QImage::Format_RGB32);
    if (m_colour.isNull() || m_mask.isNull())
        return false;
    // DrawRecord resets just the layout's row range, so rows outside it keep this transparent fill
    // from frame to frame.
    m_colour.fill(qRgba(o, o, o, 0));
    m_mask.fill(0);
    m_ready = true;
    return true;
}

QImage CMP4AlphaTrans::DrawRecord(const MP4MetaSample *sample, const MP4DateTime &rec, int64_t n)
{
    if (!SetUp())
        return QImage();
    const MP4Layout &L = m_drawing.layout;
    const CGlyphSet &set = *m_drawing.glyphs;
    const int first = std::max(L.firstRow, 0), last = std::min(L.lastRow, m_outHeight);
    const int o = int(m_options.outlineLevel), t = int(m_options.textLevel), op = int(m_options.transparency);
    // The ground is the outline level rather than black, so that soft glyph edges blend from the
    // text level into the outline. Its alpha is a placeholder that the last loop overwrites.
    for (int y = first; y < last; ++y) {
        auto *c = reinterpret_cast<QRgb *>(m_colour.scanLine(y));
        std::fill(c, c + m_outWidth, qRgba(o, o, o, o));
        std::memset(m_mask.scanLine(y), 0, size_t(m_outWidth) * 4);
    }
    const MP4ItemTexts texts =
        FormatMP4Items(m_options, sample, rec, n, MP4FrameRateCode(m_options.frameDuration), m_options.frameDuration);
    const int margin = L.ch / 6;
    auto each = [&](auto &&draw) {
        for (int bit : kMP4DrawOrder)
            if (m_options.ItemOn(bit) && !texts.item[size_t(bit)].isEmpty())
                draw(L.item[size_t(bit)], texts.item[size_t(bit)]);
        if (!m_options.FixedLayout() && m_options.customTextOn && !texts.custom.isEmpty())
            draw(L.custom, texts.custom);
    };
    each([&](const MP4ItemPlace &at, const QString &text) {
        if (m_options.box) {
            QPainter p(&m_mask);
            p.fillRect(QRect(at.x - margin, at.y, set.TextWidth(text) + 2 * margin, set.lineHeight), QColor(op, op, op));
        }
        DrawGlyphText(m_colour, at.x, at.y, text, QColor(t, t, t), set, GlyphPaint::Blend);
    });
    if (!m_options.box) {
        // The outline is the text stamped into the mask at eight offsets: 2 pixels sideways and kS
        // pixels up or down.
        static const int kOffsets[8][2] = {{-2, -1}, {-2, 1}, {2, -1}, {2, 1}, {0, -1}, {0, 1}, {-2, 0}, {2, 0}};
        for (const auto &d : kOffsets)
            each([&](const MP4ItemPlace &at, const QString &text) {
                DrawGlyphText(m_mask, at.x + d[0], at.y + d[1] * kS, text, QColor(op, op, op), set, GlyphPaint::Blend);
            });
    }
    // The mask is grey, so its blue byte serves as the opacity. With opacity 128, a fully covered
    // pixel of white text becomes 0x80FFFFFF: the colour is not multiplied by the alpha.
    for (int y = first; y < last; ++y) {
        auto *c = reinterpret_cast<QRgb *>(m_colour.scanLine(y));
        const auto *m = reinterpret_cast<const QRgb *>(m_mask.constScanLine(y));
        for (int x = 0; x < m_outWidth; ++x)
            c[x] = (c[x] & 0x00FFFFFFu) | (uint32_t(qBlue(m[x])) << 24);
    }
    return m_colour;
}

HRESULT CMP4AlphaTrans::CheckInputType(const CMediaType *mt)
{
    if (!mt)
        return E_POINTER;
    return IsMetaStreamType(*mt) ? S_OK : E_FAIL;
}

HRESULT CMP4AlphaTrans::CheckTransform(const CMediaType *, const CMediaType *out)
{
    if (!out)
        return E_POINTER;
    BITMAPINFOHEADER b;
    if (out->majortype != MEDIATYPE_Video || out->subtype != MEDIASUBTYPE_ARGB32 ||
        out->formattype != FORMAT_VideoInfo || out->cbFormat < kVideoInfoHeaderSize || !GetBitmapInfoHeader(*out, b))
        return VFW_E_TYPE_NOT_ACCEPTED;
    // The height has to match with its sign: a negative one means top-down rows, while Transform
    // writes bottom-up.
    if (b.biWidth < m_outWidth || b.biHeight != m_outHeight)
        return VFW_E_TYPE_NOT_ACCEPTED;
    return S_OK;
}

HRESULT CMP4AlphaTrans::GetMediaType(int position, CMediaType *pmt)
{
    if (!pmt)
        return E_POINTER;
    if (!InputPin() || !InputPin()->IsConnected())
        return E_UNEXPECTED;
    if (position < 0)
        return E_INVALIDARG;
    if (position > 0)
        return VFW_S_NO_MORE_ITEMS;
    CMediaType mt;
    mt.majortype = MEDIATYPE_Video;
    mt.subtype = MEDIASUBTYPE_ARGB32;
    mt.SetSampleSize(ULONG(m_outWidth) * ULONG(m_outHeight) * 4);
    mt.bTemporalCompression = FALSE;
    VIDEOINFOHEADER v;
    v.AvgTimePerFrame = m_options.frameDuration;
    v.bmiHeader.biSize = 40;
    v.bmiHeader.biWidth = m_outWidth;
    v.bmiHeader.biHeight = m_outHeight;
    v.bmiHeader.biPlanes = 1;
    v.bmiHeader.biBitCount = 32;
    v.bmiHeader.biCompression = BI_RGB;
    v.bmiHeader.biSizeImage = DWORD(4 * m_outWidth * m_outHeight);
    SetVideoInfoFormat(mt, v);
    *pmt = mt;
    return S_OK;
}

HRESULT CMP4AlphaTrans::SetMediaType(PIN_DIRECTION, const CMediaType *pmt)
{
    return pmt ? S_OK : E_POINTER;
}

HRESULT CMP4AlphaTrans::DecideBufferSize(IMemAllocator *alloc, ALLOCATOR_PROPERTIES *props)
{
    if (!alloc || !props)
        return E_POINTER;
    if (!InputPin() || !InputPin()->IsConnected())
        return E_UNEXPECTED;
    BITMAPINFOHEADER b;
    if (!GetBitmapInfoHeader(OutputPin()->CurrentMediaType(), b))
        return E_UNEXPECTED;
    ALLOCATOR_PROPERTIES request{};
    request.cBuffers = 4;
    request.cbAlign = 1;
    // Rows are rounded up to 4 bytes: 322 pixels of 32 bits give (10304 + 31) / 32 * 4 = 1288
    // bytes. The height may be negative, hence the absolute value.
    request.cbBuffer = long((int64_t(b.biBitCount) * b.biWidth + 31) / 32 * 4 * std::abs(int64_t(b.biHeight)));
    ALLOCATOR_PROPERTIES actual{};
    const HRESULT hr = alloc->SetProperties(&request, &actual);
    if (FAILED(hr))
        return hr;
    return actual.cbBuffer < request.cbBuffer ? E_FAIL : S_OK;
}

HRESULT CMP4AlphaTrans::EndOfStream()
{
    MarkPicturesEnded();
    return CPictureOutputFilter::EndOfStream();
}

HRESULT CMP4AlphaTrans::Transform(IMediaSample *in, IMediaSample *out)
{
    if (!in || !out)
        return E_POINTER;
    // Counts skipped records too, so the first record is 0 and the numbering follows the input
    // rather than the frames delivered.
    const int64_t n = ++m_record;
    REFERENCE_TIME start = 0, end = 0;
    if (FAILED(in->GetTime(&start, &end)))
        start = 0;
    end = start + m_options.frameDuration;
    // A record that starts before the last one delivered is dropped and counted, which keeps the
    // output times from running backwards; equal times pass. S_FALSE tells the base class to
    // deliver nothing.
    if (start < m_lastStart) {
        ++m_skipped;
        return S_FALSE;
    }
    m_lastStart = start;
    BYTE *dst = nullptr;
    const size_t frameBytes = size_t(m_outWidth) * size_t(m_outHeight) * 4;
    if (FAILED(out->GetPointer(&dst)) || !dst || size_t(std::max<long>(out->GetSize(), 0)) < frameBytes)
        return E_FAIL;
    MarkPictureStart(start);
    out->SetTime(&start, &end);
    out->SetActualDataLength(long(frameBytes));
    out->SetSyncPoint(TRUE);
    // Past the scene length a fully transparent frame still goes out, so the overlay keeps its
    // length: with a sceneLength of 150, records 0 to 149 are drawn and 150 onwards are blank.
    if (!SetUp() || (m_options.sceneOn && n >= int64_t(m_options.sceneLength))) {
        std::memset(dst, 0, frameBytes);
        return S_OK;
    }
    BYTE *src = nullptr;
    in->GetPointer(&src);
    const long length = std::max<long>(in->GetActualDataLength(), 0);
    const MP4MetaSample meta = DecodeMP4MetaSample({src, src ? size_t(length) : 0});
    MP4DateTime rec;
    m_options.RecordingTime(meta.frameTime, &rec);
    const QImage frame = DrawRecord(&meta, rec, n);
    const size_t row = size_t(m_outWidth) * 4;
    for (int y = 0; y < m_outHeight; ++y)
        std::memcpy(dst + row * size_t(m_outHeight - 1 - y), frame.constScanLine(y), row);
    return S_OK;
}

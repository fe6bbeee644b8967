/*
 * Draws the logo and the item texts into decoded video frames. Transform corrects the frame's
 * times, waits for the metadata record of the same time, decodes it and passes it on for drawing;
 * Composite then works on a band that covers only the rows with items. SetUpDrawing must succeed
 * before Composite, since it provides the glyphs, layout, logo and band that Composite uses.
 * RenderStill takes the same path for a single bitmap, with the date supplied by its caller.
 */
#include "mp4/MP4LayerTrans.h"

#include <QPainter>
#include <QTransform>
#include <algorithm>
#include <cstring>

#include "foundation/Images.h"
#include "platform/graph/FormatBlocks.h"
#include "platform/graph/MediaType.h"

namespace
{

void RowToImage(const uint8_t *src, QRgb *dst, int width, int bpp)
{
    for (int x = 0; x < width; ++x, src += bpp)
        dst[x] = qRgb(src[2], src[1], src[0]);
}

// Without opaque, the fourth byte of a 32-bit pixel is left alone, so dst must already hold the
// frame's value there.
void ImageToRow(const QRgb *src, uint8_t *dst, int width, int bpp, bool opaque)
{
    for (int x = 0; x < width; ++x, dst += bpp) {
        dst[0] = uint8_t(qBlue(src[x]));
        dst[1] = uint8_t(qGreen(src[x]));
        dst[2] = uint8_t(qRed(src[x]));
        if (bpp == 4 && opaque)
            dst[3] = 255;
    }
}

} // namespace

CMP4LayerTrans::CMP4LayerTrans() : CLayerTrans("CMP4LayerTrans", CLSID_MP4LayerTrans, DurationStamp::Never) {}

CMP4LayerTrans::~CMP4LayerTrans() = default;

bool CMP4LayerTrans::PrepareDrawing(int W, int H)
{
    return SetUpDrawing(W, H);
}

// Builds everything that depends on the frame size and reuses it while the size stays the same.
// Options changed after a successful setup are therefore not picked up until the size changes.
// m_ready is cleared first and set last, so a failed attempt is repeated at the next call.
bool CMP4LayerTrans::SetUpDrawing(int W, int H)
{
    if (m_ready && W == m_readyWidth && H == m_readyHeight)
        return true;
    m_ready = false;
    if (W <= 0 || H <= 0)
        return false;
    MP4DrawingOptions &o = m_options;
    // The pixel aspect of the frames when they were resized from the source.
    uint64_t px = m_px, py = m_py;
    int w0 = m_sourceWidth, h0 = m_sourceHeight;
    if (w0 == 0 || h0 == 0)
        w0 = W, h0 = H;
    // A height of 1088 for a 1080-line source does not count as resizing, so the pixel aspect
    // stays as it was.
    if (h0 == 1080 && H == 1088)
        h0 = 1088;
    if (W != w0 || H != h0) {
        // Resizing changes the pixel shape by the ratio of the two scale factors: square pixels of
        // 1920x1080 scaled to 720x576 give 576 * 1920 : 720 * 1080, which reduces to 64:45.
        px = uint64_t(H) * uint64_t(w0) * px;
        py = uint64_t(W) * uint64_t(h0) * py;
        const uint64_t g = Gcd64(px, py);
        px /= g;
        py /= g;
        ScaleTo32Bits(px, py);
    }
    // The logo at its height, corrected for the pixel aspect and turned with the video.
    m_logo = QImage();
    if (!o.FixedLayout() && o.logo && !o.logo->IsNull()) {
        const int lw0 = o.logo->GetWidth(), lh0 = o.logo->GetHeight();
        // Height is in thousandths of the frame height, rounded: 100 at 1080 lines gives 108. A
        // 400x200 logo then becomes 216 wide, and 151 after correction for 64:45 pixels.
        int hl = o.logoHeight == 0 ? lh0 : int((int64_t(H) * o.logoHeight + 500) / 1000);
        int wl = o.logoHeight == 0 ? lw0 : int(int64_t(lw0) * hl / std::max(lh0, 1));
        if (px != py || hl != lh0) {
            // After a quarter turn the logo's height lies along the frame's horizontal axis, so
            // the correction goes to the height instead of the width.
            if (m_rotation == 90 || m_rotation == 270)
                hl = int(int64_t(hl) * int64_t(py) / int64_t(px));
            else
                wl = int(int64_t(wl) * int64_t(py) / int64_t(px));
        }
        if (wl > 0 && hl > 0) {
            QImage scaled(wl, hl, QImage::Format_ARGB32_Premultiplied);
            scaled.fill(Qt::transparent);
            const std::vector<RGBQUAD> palette = o.logo->Palette();
            // A negative angle turns the image counter-clockwise, the same direction in which
            // DrawTurned turns the texts.
            if (!scaled.isNull() &&
                DrawBitmapScaled(scaled, wl, hl, o.logo->Image(), lw0, lh0, palette, o.logo->GetTransparentColor()))
                m_logo = m_rotation ? scaled.transformed(QTransform().rotate(-m_rotation)) : scaled;
        }
    }
    MP4ItemDrawing drawing;
    if (!MP4BuildItemDrawing(o, W, H, uint32_t(px), uint32_t(py), m_rotation, m_logo.width(), m_logo.height(),
                             &drawing))
        return false;
    m_glyphs = drawing.glyphs;
    m_layout = drawing.layout;
    // lastRow is exclusive. A layout without rows leaves nothing to draw and counts as a failed
    // setup.
    const int rows = m_layout.lastRow - m_layout.firstRow;
    if (!m_glyphs || rows <= 0)
        return false;
    m_band = QImage(W, rows, QImage::Format_RGB32);
    if (m_band.isNull())
        return false;
    m_drawnBytes.assign(size_t(m_stride > 0 ? m_stride : W * m_bytesPerPixel) * size_t(rows), 0);
    m_readyWidth = W;
    m_readyHeight = H;
    m_ready = true;
    return true;
}

// Draws every enabled text once, shifted by dx and dy; Composite calls it once per outline offset
// and then for the text itself. Layout rows are frame rows, so the band's first row is subtracted.
void CMP4LayerTrans::DrawItems(QImage &band, const MP4ItemTexts &texts, int dx, int dy, QColor colour, bool box)
{
    const CGlyphSet &set = *m_glyphs;
    const int top = m_layout.firstRow;
    const int margin = m_layout.ch / 6;
    const QColor boxColour(int(m_options.outlineLevel), int(m_options.outlineLevel), int(m_options.outlineLevel));
    auto run = [&](const MP4ItemPlace &at, const QString &text) {
        if (text.isEmpty())
            return;
        if (m_rotation == 90 || m_rotation == 180 || m_rotation == 270) {
            // A margin of -1 tells DrawTurned to draw no box, whereas 0 would still fill one.
            DrawTurned(band, at.x + dx, at.y + dy - top, text, colour, box ? margin : -1, boxColour);
            return;
        }
        const int x = at.x + dx, y = at.y + dy - top;
        if (box) {
            QPainter p(&band);
            p.fillRect(QRect(x - margin, y, set.TextWidth(text) + 2 * margin, set.lineHeight), boxColour);
        }
        DrawGlyphText(band, x, y, text, colour, set, GlyphPaint::Blend);
    };
    for (int bit : kMP4DrawOrder)
        if (m_options.ItemOn(bit))
            run(m_layout.item[size_t(bit)], texts.item[size_t(bit)]);
    if (!m_options.FixedLayout() && m_options.customTextOn)
        run(m_layout.custom, texts.custom);
}

// Lists the texts for the stamp drawing in the order DrawItems uses, in band coordinates. It stays
// empty for turned video, which Composite draws through DrawItems.
std::vector<BurnInText> CMP4LayerTrans::PlacedTexts(const MP4ItemTexts &texts) const
{
    std::vector<BurnInText> placed;
    if (m_rotation == 90 || m_rotation == 180 || m_rotation == 270)
        return placed;
    const int top = m_layout.firstRow;
    auto add = [&](const MP4ItemPlace &at, const QString &text) {
        if (!text.isEmpty())
            placed.push_back({at.x, at.y - top, text});
    };
    for (int bit : kMP4DrawOrder)
        if (m_options.ItemOn(bit))
            add(m_layout.item[size_t(bit)], texts.item[size_t(bit)]);
    if (!m_options.FixedLayout() && m_options.customTextOn)
        add(m_layout.custom, texts.custom);
    return placed;
}

// A run turned with the video: (x, y) is the corner where the text begins, as the upright cell's top-left
// corner turned counter-clockwise by the rotation. The band's pixels under the turned cell are taken into an
// upright cell, the text is drawn there as usual and the cell goes back, so every pixel is blended once.
void CMP4LayerTrans::DrawTurned(QImage &band, int x, int y, const QString &text, QColor colour, int boxMargin,
                                QColor boxColour)
{
    const CGlyphSet &set = *m_glyphs;
    const int pad = std::max(boxMargin, 0);
    const int cw = set.TextWidth(text) + 2 * pad, ch = set.lineHeight;
    if (cw <= 0 || ch <= 0)
        return;
    QImage cell(cw, ch, QImage::Format_RGB32);
    if (cell.isNull())
        return;
    // Maps a cell pixel to the band. At 90 degrees with x 100, y 200 and pad 4, the text's first
    // pixel (4, 0) lands on (100, 199) and the text runs upwards, while the box edge (0, 0) lies
    // below it on (100, 203).
    auto at = [&](int u, int v) {
        switch (m_rotation) {
        case 90: return QPoint(x + v, y - 1 - (u - pad));
        case 180: return QPoint(x - 1 - (u - pad), y - 1 - v);
        default: return QPoint(x - 1 - v, y + (u - pad));
        }
    };
    const QRect inside = band.rect();
    for (int v = 0; v < ch; ++v) {
        QRgb *row = reinterpret_cast<QRgb *>(cell.scanLine(v));
        for (int u = 0; u < cw; ++u) {
            const QPoint p = at(u, v);
            // Pixels outside the band are read as 0 and are not written back below, so a text
            // reaching over the edge is clipped.
            row[u] = inside.contains(p) ? reinterpret_cast<const QRgb *>(band.constScanLine(p.y()))[p.x()] : 0;
        }
    }
    if (boxMargin >= 0) {
        QPainter painter(&cell);
        painter.fillRect(cell.rect(), boxColour);
    }
    DrawGlyphText(cell, pad, 0, text, colour, set, GlyphPaint::Blend);
    for (int v = 0; v < ch; ++v) {
        const QRgb *row = reinterpret_cast<const QRgb *>(cell.constScanLine(v));
        for (int u = 0; u < cw; ++u) {
            const QPoint p = at(u, v);
            if (inside.contains(p))
                reinterpret_cast<QRgb *>(band.scanLine(p.y()))[p.x()] = row[u];
        }
    }
}

// Loads the band from the frame, draws the logo, then outlines and texts, and writes the band
// back. The text level comes after all outline passes, because an outline drawn later would cover
// neighbouring letters.
void CMP4LayerTrans::Composite(const FrameRows &frame, const MP4MetaSample *sample, int64_t n, FrameRateCode code,
                               int64_t duration)
{
    const int W = m_readyWidth, bpp = m_bytesPerPixel;
    const int stride = int(m_stride > 0 ? m_stride : W * bpp);
    const int first = m_layout.firstRow, rows = m_layout.lastRow - first;
    auto frameRow = [&](int i) { return frame.Row(first + i); };
    // The stride can differ from the one known at setup, which is repeated only for a new frame
    // size.
    if (m_drawnBytes.size() < size_t(stride) * size_t(rows))
        m_drawnBytes.resize(size_t(stride) * size_t(rows));
    auto load = [&] {
        for (int i = 0; i < rows; ++i)
            RowToImage(frameRow(i), reinterpret_cast<QRgb *>(m_band.scanLine(i)), W, bpp);
    };
    auto drawnRow = [&](int i) { return m_drawnBytes.data() + size_t(stride) * size_t(i); };
    auto blendBack = [&](int percent, bool opaque) {
        for (int i = 0; i < rows; ++i) {
            uint8_t *row = frameRow(i);
            uint8_t *drawn = drawnRow(i);
            // The whole row is copied first so that a fourth byte not set by ImageToRow keeps the
            // frame's value.
            std::memcpy(drawn, row, size_t(stride));
            ImageToRow(reinterpret_cast<const QRgb *>(m_band.constScanLine(i)), drawn, W, bpp, opaque);
            if (percent > 0)
                BlendRow(drawn, row, size_t(W) * size_t(bpp), bpp, percent);
            else
                std::memcpy(row, drawn, size_t(W) * size_t(bpp));
        }
    };
    load();
    if (!m_logo.isNull()) {
        QPainter p(&m_band);
        p.drawImage(m_layout.logo.x, m_layout.logo.y - first, m_logo);
        p.end();
        // A logo with its own transparency is mixed into the frame first, and the band is loaded
        // again so that the texts are drawn over the mixed result. At 0 the logo stays in the band
        // and goes back together with the texts.
        if (m_options.logoTransparency > 0) {
            blendBack(m_options.logoTransparency, false);
            load();
        }
    }
    MP4DateTime rec = m_frameDate;
    m_texts = FormatMP4Items(m_options, sample, rec, n, code, duration);
    const MP4ItemTexts &texts = m_texts;
    const int out = int(m_options.outlineLevel), in = int(m_options.textLevel);
    const bool turned = m_rotation == 90 || m_rotation == 180 || m_rotation == 270;
    // The stamps handle only upright text without a box. In the other cases, or when Draw returns
    // false, the texts are drawn directly; a box replaces the outline.
    if (m_options.box || turned ||
        !m_stamps.Draw(m_band, 0, PlacedTexts(texts), *m_glyphs, in, out, OutlineOffsets(kMP4OutlineOffset))) {
        if (!m_options.box) {
            for (const auto &d : OutlineOffsets(kMP4OutlineOffset))
                DrawItems(m_band, texts, d[0], d[1], QColor(out, out, out), false);
        }
        DrawItems(m_band, texts, 0, 0, QColor(in, in, in), m_options.box);
    }
    blendBack(int(m_options.transparency), m_opaqueAlpha);
    ++m_drawn;
}

HRESULT CMP4LayerTrans::Transform(IMediaSample *sample)
{
    if (!sample)
        return E_POINTER;
    const int64_t n = ++m_frameCounter;
    const int64_t D = m_options.frameDuration;
    REFERENCE_TIME start = 0, end = 0;
    if (FAILED(sample->GetTime(&start, &end)))
        start = end = 0;
    bool retime = false;
    // A first frame that starts at 0 but lasts too long keeps its end and gets a new start: with D
    // 333666 and an end of 1000000, it starts at 666334.
    if (n == 0 && start == 0 && end > D + 2) {
        start = end - D;
        retime = true;
    }
    // This family judges the decoder by its second frame.
    if (AbortIfUnstamped(1, start, end, 0))
        return S_OK;
    // DirectShow reports a missing stop time as start + 1. Once the first frame shows this, later
    // frames with the same span get the nominal duration too.
    if (n == 0 && end == start + 1)
        m_unitSpan = true;
    if (m_unitSpan && end == start + 1) {
        end = start + D;
        retime = true;
    }
    // Early frames stamped with about half the duration are stretched to a full one: for D 333666
    // the limit is 166843, so a span of 166833 is corrected.
    if (n <= 2 && end - start > 1 && end - start < D / 2 + 10) {
        end = start + D;
        retime = true;
    }
    if (retime)
        sample->SetTime(&start, &end);
    if (DropIfBackwards(start))
        return S_FALSE;

    if (!SetUpDrawing(m_width, m_height))
        return S_OK;
    const MP4MetaRecord *record = nullptr;
    // Records arrive on another pin's thread, so the store gets a limited time to catch up with
    // this frame. Without a matching record the frame passes undrawn.
    if (m_store)
        m_store->WaitForTime(start - kRecordSlack, kRecordWait);
    if (!m_store || !m_store->Find(start, &record) || !record)
        return S_OK;
    if (PastSceneWindow(m_options.sceneOn != 0, m_options.sceneLength))
        return S_OK;
    const MP4MetaSample meta = DecodeMP4MetaSample({record->sample, kMP4MetaSampleSize});
    m_options.RecordingTime(meta.frameTime, &m_frameDate);
    // Of each pair the odd frame is drawn. Its date was already set above, so m_frameDate advances
    // on the skipped frames as well.
    if (m_options.everySecondFrame && n % 2 == 0)
        return S_OK;
    int64_t d = D > 0 ? D : end - start;
    // The rate code describes the pair: 166833 doubles to 333666, which is code 4, and n / 2
    // numbers the frames 1, 3, 5 as 0, 1, 2.
    if (m_options.everySecondFrame)
        d *= 2;
    const MP4LayerFrame frame{&meta, m_options.everySecondFrame ? n / 2 : n, MP4FrameRateCode(d), D};
    if (const HRESULT drawn = DrawSample(sample, {m_layout.firstRow, m_layout.lastRow}, frame); drawn != S_OK)
        return FAILED(drawn) ? drawn : S_OK;
    if (m_onDrawn)
        m_onDrawn(start, m_texts);
    return S_OK;
}

// sampleData must hold at least kMP4MetaSampleSize bytes, since size covers only the bitmap.
int CMP4LayerTrans::RenderStill(int bitsPerPixel, uint8_t *bits, size_t size, const uint8_t *sampleData,
                                const MP4DateTime &rec)
{
    if (!bits || !sampleData || (bitsPerPixel != 24 && bitsPerPixel != 32))
        return 0;
    m_bytesPerPixel = bitsPerPixel / 8;
    const int W = m_sourceWidth, H = m_sourceHeight;
    // Bitmap rows are padded to four bytes: 1278 pixels of 24 bits take 3834 bytes and get a
    // stride of 3836.
    m_stride = int((int64_t(m_bytesPerPixel) * W + 3) & ~int64_t(3));
    m_opaqueAlpha = false;
    if (W <= 0 || H <= 0 || size < size_t(m_stride) * size_t(H) || !SetUpDrawing(W, H))
        return 0;
    const MP4MetaSample meta = DecodeMP4MetaSample({sampleData, kMP4MetaSampleSize});
    m_frameDate = rec;
    Composite(BottomUpRows(bits, W, H, m_stride, m_bytesPerPixel), &meta, meta.frameNumber, MP4FrameRateCode(m_options.frameDuration), m_options.frameDuration);
    return 0;
}

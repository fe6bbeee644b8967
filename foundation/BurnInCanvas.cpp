/*
 * Sizes fonts, lays out burn-in texts and logos, and paints them onto video rows. Two routes lead
 * to the picture: CBurnInCanvas holds a band of rows as an ARGB image that is loaded or filled,
 * drawn on and stored back, while COutlinedTextStamps works out an outlined text once as a list of
 * changed pixels and blends that list into RGB or YUV rows. DrawOutlinedTexts tries the stamps
 * first and falls back to nine separate passes when they decline. Stamps hold for one set of
 * glyphs, greys and offsets, and their scratch buffers are members, so calls on one object must
 * not overlap.
 */
#include "foundation/BurnInCanvas.h"

#include <QFontMetrics>
#include <QPainter>
#include <algorithm>
#include <climits>
#include <cstring>

#include "foundation/BackgroundStep.h"
#include "foundation/Images.h"
#include "foundation/PixelBlend.h"
#include "foundation/Timecode.h"

extern "C" {
#include <libavutil/frame.h>
}

// ---- Fonts ---------------------------------------------------------------------------------------

QString InstalledFace(const QString& face)
{
    // The Liberation faces have the same advance widths as the fonts they replace, so a text keeps
    // its width; other names pass through unchanged.
    if (face.compare(QLatin1String("Courier New"), Qt::CaseInsensitive) == 0) return QStringLiteral("Liberation Mono");
    if (face.compare(QLatin1String("Arial"), Qt::CaseInsensitive) == 0) return QStringLiteral("Liberation Sans");
    if (face.compare(QLatin1String("Times New Roman"), Qt::CaseInsensitive) == 0) return QStringLiteral("Liberation Serif");
    return face;
}

QFont FontOfCharHeight(const QString& face, int charHeight, bool bold, bool italic)
{
    QFont f(InstalledFace(face));
    // Qt refuses a pixel size of zero or less, hence the floor of 1.
    f.setPixelSize(std::max(1, charHeight));
    f.setWeight(bold ? QFont::Bold : QFont::Normal);
    f.setItalic(italic);
    f.setStyleStrategy(QFont::PreferAntialias);
    return f;
}

// Takes the ratio of cell height to em height from a 100-pixel probe and divides by it: with
// ascent plus descent of 113 the ratio is 1.13, and a cell of 48 asks for a font of 42 pixels.
QFont FontOfCellHeight(const QString& face, int cellHeight, bool bold)
{
    const QFont probe = FontOfCharHeight(face, 100, bold, false);
    double cellPerEm = 1;
    // Measured on the window's thread, as the glyphs are rendered (GetGlyphSet).
    const auto measure = [&] {
        const QFontMetrics fm(probe);
        cellPerEm = std::max(1, fm.ascent() + fm.descent()) / 100.0;
    };
    // When the owner has let the step go, the request was not run and the ratio would still be 1,
    // so the measuring is done on this thread instead.
    if (!CBackgroundStep::OnWindowThread(measure)) measure();
    return FontOfCharHeight(face, int(cellHeight / cellPerEm + 0.5), bold, false);
}

QFont FontWithCharWidth(QFont f, int width, const QString& extra)
{
    const auto natural = GetGlyphSet(f, extra);
    const int eight = GlyphCharWidth(*natural);
    if (eight <= 0 || eight == width || width <= 0) return f;
    // The stretch is a percentage of the natural width: an 8 that is 20 wide and should be 25
    // gives 125. It replaces the font's own stretch, so f has to come in unstretched for the
    // result to fit.
    f.setStretch(std::clamp(int(100.0 * width / eight + 0.5), 1, 4000));
    return f;
}

// The advance of '8' stands for the character width; 0 means the set has no such glyph, and
// FontWithCharWidth then leaves its font alone.
int GlyphCharWidth(const CGlyphSet& set)
{
    const CGlyph* g = set.Find(u'8');
    return g ? g->advance : 0;
}

std::shared_ptr<const CGlyphSet> GlyphsAtCharWidth(std::shared_ptr<const CGlyphSet> glyphs, const QFont& font,
                                                   int charWidth, const QString& extra, int* cw)
{
    // *cw comes in as the width of the set passed in and leaves as the width really reached, which
    // can miss charWidth because the stretch is rounded. On a null result it is unchanged.
    if (charWidth == *cw || charWidth <= 0) return glyphs;
    glyphs = GetGlyphSet(FontWithCharWidth(font, charWidth, extra), extra);
    if (!glyphs || glyphs->lineHeight <= 0) return nullptr;
    *cw = GlyphCharWidth(*glyphs);
    return glyphs;
}

// ---- Layout arithmetic ---------------------------------------------------------------------------

PixelAspect ReducePixelAspect(uint64_t x, uint64_t y)
{
    if (x == 0 || y == 0) return {};
    const uint64_t g = Gcd64(x, y);
    x /= g;
    y /= g;
    ScaleTo32Bits(x, y);
    return {uint32_t(std::max<uint64_t>(x, 1)), uint32_t(std::max<uint64_t>(y, 1))};
}

PixelAspect ScaledPixelAspect(uint32_t px, uint32_t py, int sw, int sh, int dw, int dh)
{
    if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0) return {px, py};
    // 1440x1080 with 4:3 pixels scaled to 1920x1080 gives 4 x 1440 to 3 x 1920, which reduces to
    // 1:1.
    return ReducePixelAspect(uint64_t(px) * uint64_t(sw) * uint64_t(dh), uint64_t(py) * uint64_t(dw) * uint64_t(sh));
}

uint32_t EncoderPixelAspect(PixelAspect a)
{
    uint64_t x = a.x, y = a.y;
    // Both sides are halved together so the ratio holds within rounding: 80000:60000 becomes
    // 40000:30000. The result carries x in the upper and y in the lower 16 bits, each at least 1,
    // so 1:1 is 0x00010001.
    while (x > 0xFFFF || y > 0xFFFF) {
        x >>= 1;
        y >>= 1;
    }
    return uint32_t(std::max<uint64_t>(x, 1) << 16 | std::max<uint64_t>(y, 1));
}

// Left edges of six items in a row 43 cells wide, fitted to a centred area of width A. l is the
// margin the bare row would have, m the area's margin, and o half their difference, taken off once
// more at each of the last four columns. With W = 720, cw = 12, A = 576: l = 102, m = 72, o = -15,
// and the columns are 72, 210, 243, 402, 489, 576. The last item's six cells then end at 648, the
// area's right edge.
std::array<int, 6> TitleSafeColumns(int W, int cw, int A)
{
    const int l = (W - 43 * cw) / 2;
    const int m = (W - A) / 2;
    const int o = m > l ? (2 * (m - l) + 3) / 4 : -((2 * (l - m)) / 4);
    return {m, 11 * cw + m + 6, 13 * cw + m - o, 25 * cw + m - 2 * o, 31 * cw + m - 3 * o, 37 * cw + m - 4 * o};
}

// v is the area's width in percent. Without area43 the width is v percent of W and the character
// width is corrected for the pixel aspect, 40 becoming 30 at 4:3. With area43 both refer to a 4:3
// picture of the same height: 1920x1080 with square pixels, v = 80 and cw = 40 gives a width of
// 1152, 80 percent of 1440, and a character width of 30. The character width is rounded except for
// area43 with non-square pixels, where it is cut off.
TitleSafeArea FixedLayoutArea(int W, int H, int v, int cw, bool area43, PixelAspect a)
{
    const int64_t w = W, h = H, x = std::max<uint32_t>(a.x, 1), y = std::max<uint32_t>(a.y, 1);
    TitleSafeArea r{cw, int((v * w + 50) / 100)};
    if (x == y) {
        if (area43 && W > 0) {
            r.charWidth = int((3 * w / 2 + 4 * cw * h) / (3 * w));
            r.width = int((4 * v * h + 150) / 300);
        }
    } else if (area43 && W > 0) {
        r.charWidth = int((4 * cw * h * y * y) / (3 * w * x * x));
        r.width = int((4 * v * y * h + 150 * x) / (300 * x));
    } else {
        r.charWidth = int((x / 2 + y * cw) / x);
    }
    return r;
}

int PercentLeft(int width, int x) { return (width * x + 50) / 100; }

// y is a distance from the bottom edge to the item's lower edge: height 480, y = 10 and an item of
// 20 give 480 - 48 - 20 = 412.
int PercentTop(int height, int y, int itemHeight) { return height - (height * y + 50) / 100 - itemHeight; }

// Returns the height the logo is drawn at, 0 for no logo. *scaled stays empty when the logo itself
// is to be drawn, either because it already fits or because the copy failed. A heightSetting of 0
// keeps the logo's own height, others are thousandths of H: 100 at H = 1080 gives 108, so a 200x50
// logo becomes 432 wide, and 324 once 4:3 pixels are allowed for.
int ScaleBurnInLogo(const CImage* logo, int H, int heightSetting, PixelAspect aspect, std::unique_ptr<CImage>* scaled)
{
    scaled->reset();
    if (!logo || logo->IsNull()) return 0;
    const int ownW = logo->GetWidth(), ownH = logo->GetHeight();
    int P = ownH;
    int64_t w = ownW;
    if (heightSetting != 0) {
        P = int((int64_t(H) * heightSetting + 500) / 1000);
        w = ownH > 0 ? int64_t(ownW) * P / ownH : ownW;
    }
    w = aspect.x > 0 ? w * aspect.y / aspect.x : w;
    if (aspect.x == aspect.y && P == ownH) return P;
    const bool alpha = logo->GetBPP() == 32 || logo->GetTransparentColor() >= 0;
    // A size beyond any frame is clamped: a bad setting or aspect must not ask for gigabytes.
    QImage copy(int(std::clamp<int64_t>(w, 1, 1 << 15)), std::clamp(P, 1, 1 << 15),
                alpha ? QImage::Format_ARGB32_Premultiplied : QImage::Format_BGR888);
    if (copy.isNull()) return ownH; // the unscaled image at its own size
    // A new QImage holds undefined pixels, which would show wherever the bitmap is transparent. In
    // the format without alpha this fill comes out black.
    copy.fill(Qt::transparent);
    const auto palette = logo->GetBPP() <= 8 ? logo->Palette() : std::vector<RGBQUAD>();
    if (!DrawBitmapScaled(copy, copy.width(), copy.height(), logo->Image(), ownW, ownH, palette,
                          logo->GetTransparentColor()))
        return ownH;
    *scaled = std::make_unique<CImage>(std::move(copy));
    return P;
}

std::array<std::array<int, 2>, 8> OutlineOffsets(int t)
{
    // Only the vertical reach follows t; the horizontal one is 2 at most. The ninth pass, the text
    // itself at offset zero, is added by those who draw.
    return {{{-2, -t}, {-2, t}, {2, -t}, {2, t}, {0, -t}, {0, t}, {-2, 0}, {2, 0}}};
}

// ---- The band canvas -----------------------------------------------------------------------------

FrameRows BottomUpRows(uint8_t* bits, int width, int height, long stride, int bpp)
{
    FrameRows f;
    f.width = width;
    f.height = height;
    f.bytesPerPixel = bpp;
    // The last row in memory is the top of the picture, so rows are walked backwards from it.
    // stride is passed in as the positive length of a row in bytes.
    f.stride = -stride;
    f.top = bits + stride * (height - 1);
    return f;
}

bool CBurnInCanvas::Create(int width, BandRows band)
{
    m_band = band;
    m_image = QImage();
    // Stamps know their glyph set by its address, which a later set could come to occupy, so a
    // canvas made anew starts without any.
    m_stamps->Clear();
    // An empty band is a canvas that draws nothing.
    if (band.Empty()) return true;
    if (width <= 0) return false;
    // The pixels are undefined until Load or Fill has run.
    m_image = QImage(width, band.Height(), QImage::Format_ARGB32);
    return !m_image.isNull();
}

void CBurnInCanvas::Load(const FrameRows& f)
{
    if (m_image.isNull()) return;
    // Only the part shared by frame and canvas is copied; canvas columns to the right of the frame
    // and band rows below it keep what they held.
    const int w = std::min(f.width, m_image.width());
    for (int y = m_band.top; y < m_band.bottom && y < f.height; ++y) {
        const uint8_t* src = f.Row(y);
        auto* dst = reinterpret_cast<QRgb*>(m_image.scanLine(y - m_band.top));
        if (f.bytesPerPixel == 4) {
            for (int x = 0; x < w; ++x, src += 4) dst[x] = qRgba(src[2], src[1], src[0], src[3]);
        } else {
            for (int x = 0; x < w; ++x, src += 3) dst[x] = qRgb(src[2], src[1], src[0]);
        }
    }
}

void CBurnInCanvas::Store(const FrameRows& f, int transparency)
{
    if (m_image.isNull()) return;
    const int w = std::min(f.width, m_image.width());
    const int bpp = f.bytesPerPixel;
    std::vector<uint8_t> row(size_t(w) * size_t(bpp));
    for (int y = m_band.top; y < m_band.bottom && y < f.height; ++y) {
        uint8_t* frame = f.Row(y);
        const auto* src = reinterpret_cast<const QRgb*>(m_image.constScanLine(y - m_band.top));
        uint8_t* dst = transparency == 0 ? frame : row.data();
        // Only three bytes a pixel are written below, so the copy gives the fourth byte of a
        // 32-bit row the frame's own value before the blend.
        if (transparency != 0) std::memcpy(row.data(), frame, row.size());
        for (int x = 0; x < w; ++x, dst += bpp) {
            dst[0] = uint8_t(qBlue(src[x]));
            dst[1] = uint8_t(qGreen(src[x]));
            dst[2] = uint8_t(qRed(src[x]));
        }
        if (transparency != 0) BlendRow(row.data(), frame, row.size(), bpp, transparency);
    }
}

void CBurnInCanvas::Fill(QRgb colour)
{
    if (!m_image.isNull()) m_image.fill(colour);
}

void CBurnInCanvas::FillBox(int left, int top, int right, int bottom, QRgb colour)
{
    if (m_image.isNull()) return;
    left = std::max(left, 0);
    right = std::min(right, m_image.width());
    top = std::max(top, m_band.top);
    bottom = std::min(bottom, m_band.bottom);
    for (int y = top; y < bottom; ++y) {
        auto* p = reinterpret_cast<QRgb*>(m_image.scanLine(y - m_band.top));
        // A box wholly to one side of the canvas leaves left beyond right after clipping; starting
        // from the smaller of the two makes the range empty instead of reversed.
        std::fill(p + std::min(left, right), p + right, colour);
    }
}

void CBurnInCanvas::Text(int x, int y, const QString& text, QColor colour, const CGlyphSet& glyphs)
{
    if (m_image.isNull() || text.isEmpty()) return;
    DrawGlyphText(m_image, x, y - m_band.top, text, colour, glyphs, GlyphPaint::Blend);
}

void CBurnInCanvas::Image(const CImage& image, int x, int y)
{
    if (m_image.isNull() || image.IsNull()) return;
    QPainter p(&m_image);
    image.Draw(p, x, y - m_band.top);
}

// ---- Outlined texts, worked out once -------------------------------------------------------------

struct COutlinedTextStamps::Stamp {
    // A pixel the text changes, relative to the text's corner: its grey after the last pass that covers
    // it fully (when one does), then the passes after that, ops[first .. first + count).
    struct Pixel {
        int16_t x = 0, y = 0;
        uint8_t base = 0, hasBase = 0, count = 0;
        uint32_t first = 0;
    };
    std::vector<Pixel> pixels; // row by row
    std::vector<uint16_t> ops; // grey << 8 | coverage
    int left = 0, top = 0, right = 0, bottom = 0; // the pixels' bounds, [left, right) x [top, bottom)
    // The glyph cells it was worked out from, for texts that differ from it in a few glyphs (empty when
    // a glyph's coverage is not its cell), and their width.
    struct Cell {
        int x = 0;
        // Borrowed from the glyph set. In a stamp kept for later the pointer is only compared, not
        // followed.
        const CGlyph* glyph = nullptr;
    };
    std::vector<Cell> cells;
    int coverWidth = 0;
};

namespace {

// How far the passes reach from a text's cell: [minDx, maxDx] x [minDy, maxDy].
struct PassReach {
    int minDx = 0, maxDx = 0, minDy = 0, maxDy = 0;
};

PassReach ReachOf(const COutlinedTextStamps::Offsets& offsets)
{
    // The reach starts from zero because the text's own pass has no offset; with t = 3 it is [-2,
    // 2] x [-3, 3].
    PassReach r;
    for (const auto& o : offsets) {
        r.minDx = std::min(r.minDx, o[0]);
        r.maxDx = std::max(r.maxDx, o[0]);
        r.minDy = std::min(r.minDy, o[1]);
        r.maxDy = std::max(r.maxDy, o[1]);
    }
    return r;
}

// How many stamps made lately are kept to start new ones from: a layout has a few texts that change
// from frame to frame (time code, progress, picture type).
constexpr size_t kRecentStamps = 4;

} // namespace

COutlinedTextStamps::COutlinedTextStamps() = default;
COutlinedTextStamps::~COutlinedTextStamps() = default;

void COutlinedTextStamps::Clear()
{
    m_stamps.clear();
    m_recent.clear();
    // A null set matches no caller's, so the next Place stores its settings afresh. The recent
    // stamps have to go as well, or new ones would be pieced together from old greys.
    m_glyphs = nullptr;
}

void COutlinedTextStamps::WorkOut(int from, int to, Stamp& out)
{
    const int w = m_coverWidth, h = m_lineHeight;
    const PassReach reach = ReachOf(m_offsets);
    // Columns count from the text's corner and go negative where an outline reaches left of it.
    from = std::max(from, reach.minDx);
    to = std::min(to, w + reach.maxDx);
    if (to <= from || w <= 0 || h <= 0) return;
    // Pass by pass over the covered pixels only, each pass's effect noted on the pixel it reaches: a full
    // cover sets the pixel whatever it was (the passes before it no longer matter), a partial one is kept
    // in order, none leaves the pixel as it is. A pixel depends only on the coverage its passes reach it
    // from, so a range of columns comes out as it does within the whole text.
    const int bw = to - from, bh = h + reach.maxDy - reach.minDy;
    const size_t area = size_t(bw) * size_t(bh);
    m_count.assign(area, 0);
    // -1 marks a pixel no pass has covered fully; 0 cannot serve, as it is a valid grey.
    m_base.assign(area, -1);
    // Nine slots for each pixel, one per pass. The buffer only grows and is not cleared, since
    // m_count tells how many slots of a pixel are valid.
    if (m_ops.size() < area * 9) m_ops.resize(area * 9);
    const uint32_t outline = uint32_t(m_outlineLevel), fill = uint32_t(m_textLevel);
    for (int pass = 0; pass < 9; ++pass) {
        const int dx = pass < 8 ? m_offsets[size_t(pass)][0] : 0, dy = pass < 8 ? m_offsets[size_t(pass)][1] : 0;
        const uint32_t grey = pass < 8 ? outline : fill;
        // The coverage columns that land inside [from, to) once shifted: for from = 10, to = 20
        // and dx = -2 these are 12 to 21.
        const int cx0 = std::max(0, from - dx), cx1 = std::min(w, to - dx);
        for (int cy = 0; cy < h; ++cy) {
            const uint8_t* row = m_cover.data() + size_t(cy) * size_t(w);
            // Index in the box for column 0 of this row. It can be negative on its own, hence the
            // signed type; adding cx, which is at least from - dx, brings it into range.
            const ptrdiff_t at = ptrdiff_t(cy + dy - reach.minDy) * bw + (dx - from);
            for (int cx = cx0; cx < cx1; ++cx) {
                const uint32_t v = row[cx];
                if (v == 0) continue;
                const size_t i = size_t(at + cx);
                if (v == 255) {
                    m_base[i] = int16_t(grey);
                    m_count[i] = 0;
                } else {
                    m_ops[i * 9 + m_count[i]++] = uint16_t(grey << 8 | v);
                }
            }
        }
    }
    for (int by = 0; by < bh; ++by)
        for (int bx = 0; bx < bw; ++bx) {
            const size_t i = size_t(by) * size_t(bw) + size_t(bx);
            if (m_base[i] < 0 && m_count[i] == 0) continue;
            Stamp::Pixel p;
            p.x = int16_t(bx + from);
            p.y = int16_t(by + reach.minDy);
            p.hasBase = m_base[i] >= 0;
            p.base = uint8_t(std::max<int16_t>(m_base[i], 0));
            p.count = m_count[i];
            // Passes are appended in the order of the pixels, so a run of neighbouring pixels owns
            // one unbroken stretch of ops. Find copies whole runs on the strength of this.
            p.first = uint32_t(out.ops.size());
            out.ops.insert(out.ops.end(), m_ops.begin() + ptrdiff_t(i * 9), m_ops.begin() + ptrdiff_t(i * 9 + p.count));
            out.pixels.push_back(p);
        }
}

std::shared_ptr<const COutlinedTextStamps::Stamp> COutlinedTextStamps::Find(const QString& text, const CGlyphSet& glyphs)
{
    Kept& kept = m_stamps[text];
    // Noted on a hit too, so that Place counts a text's age from its last use and not from its
    // making.
    kept.drawn = m_draws;
    if (kept.stamp) return kept.stamp;
    auto stamp = std::make_shared<Stamp>();
    // The text's coverage: glyph cells side by side (a cell is its advance wide, so none overlap).
    const int w = std::max(glyphs.TextWidth(text), 0), h = std::max(glyphs.lineHeight, 0);
    m_coverWidth = w;
    m_cover.assign(size_t(w) * size_t(h), 0);
    int x = 0;
    bool cellsApart = true;
    stamp->cells.reserve(size_t(text.size()));
    for (QChar qc : text) {
        const CGlyph* g = glyphs.Find(qc.unicode());
        // A character without a glyph takes up no room and gets no cell.
        if (!g) continue;
        const QImage& c = g->coverage;
        // A glyph image wider than its advance would reach into the next cell, and a changed glyph
        // could then alter columns outside its own. Such a text is neither built from another nor
        // a basis for one.
        cellsApart = cellsApart && c.width() == g->advance;
        stamp->cells.push_back({x, g});
        for (int y = 0; y < std::min(h, c.height()); ++y)
            std::memcpy(m_cover.data() + size_t(y) * size_t(w) + size_t(x), c.constScanLine(y),
                        size_t(std::max(0, std::min(c.width(), w - x))));
        x += g->advance;
    }
    if (!cellsApart) stamp->cells.clear(); // no basis for others
    // A stamp made lately with its cells in the same places: only the columns of the cells whose glyph
    // changed, and those their passes reach, are worked out again.
    const Stamp* basis = nullptr;
    // Until a basis is found the whole width counts as changed. Of several candidates the one with
    // the narrowest span from first to last changed cell wins, as that span is what has to be
    // worked out again.
    int changedFrom = 0, changedTo = w;
    for (const auto& recent : m_recent) {
        if (recent->coverWidth != w || recent->cells.size() != stamp->cells.size() || stamp->cells.empty()) continue;
        int lo = w, hi = 0;
        bool aligned = true;
        for (size_t i = 0; i < stamp->cells.size() && aligned; ++i) {
            const Stamp::Cell& a = stamp->cells[i];
            const Stamp::Cell& b = recent->cells[i];
            aligned = a.x == b.x;
            if (aligned && a.glyph != b.glyph) {
                lo = std::min(lo, a.x);
                hi = std::max(hi, a.x + a.glyph->advance);
            }
        }
        if (!aligned) continue;
        // Different texts can give the same glyphs, as when they differ only in characters the set
        // lacks. The empty span then copies the basis whole.
        if (hi <= lo) lo = hi = 0; // the same glyphs
        if (!basis || hi - lo < changedTo - changedFrom) {
            basis = recent.get();
            changedFrom = lo;
            changedTo = hi;
        }
    }
    const PassReach reach = ReachOf(m_offsets);
    // Take eleven cells of 20 columns where only the last glyph differs: the span is 200 to 220 of
    // 220, and with passes reaching 2 columns to each side, columns 198 to 221 are worked out and
    // the rest is copied.
    if (basis && changedTo - changedFrom < w) {
        // The basis's pixels outside the columns worked out again, the new ones inside, row by row.
        const int from = changedTo > changedFrom ? changedFrom + reach.minDx : 0;
        const int to = changedTo > changedFrom ? changedTo + reach.maxDx : 0;
        if (!m_part) m_part = std::make_unique<Stamp>();
        m_part->pixels.clear();
        m_part->ops.clear();
        WorkOut(from, to, *m_part);
        const auto& a = basis->pixels;
        const auto& b = m_part->pixels;
        stamp->pixels.reserve(a.size() + b.size());
        stamp->ops.reserve(basis->ops.size() + m_part->ops.size());
        // A run of pixels with their passes, which follow one another.
        auto put = [&](const Stamp& src, size_t begin, size_t end) {
            if (begin == end) return;
            const uint32_t opsFrom = src.pixels[begin].first;
            const uint32_t opsTo = src.pixels[end - 1].first + src.pixels[end - 1].count;
            // Moves the run's op indices to their new place: a run starting at 40 and put at 25
            // needs -15. The unsigned value wraps around, and adding it to each index wraps back.
            const uint32_t shift = uint32_t(stamp->ops.size()) - opsFrom;
            stamp->ops.insert(stamp->ops.end(), src.ops.begin() + opsFrom, src.ops.begin() + opsTo);
            const size_t at = stamp->pixels.size();
            stamp->pixels.insert(stamp->pixels.end(), src.pixels.begin() + ptrdiff_t(begin), src.pixels.begin() + ptrdiff_t(end));
            for (size_t k = at; k < stamp->pixels.size(); ++k) stamp->pixels[k].first += shift;
        };
        size_t i = 0, j = 0;
        while (i < a.size() || j < b.size()) {
            // Takes the topmost row that either list still has, so each turn uses up pixels of at
            // least one. Within the row come the basis's pixels left of from, the new ones, then
            // the basis's from column to onwards; the basis's pixels in between are passed over as
            // outdated. This keeps the result row by row, left to right, as a later merge expects.
            const int y = j == b.size() ? a[i].y : i == a.size() ? b[j].y : std::min(a[i].y, b[j].y);
            size_t i1 = i;
            while (i1 < a.size() && a[i1].y == y && a[i1].x < from) ++i1;
            put(*basis, i, i1);
            size_t i2 = i1;
            while (i2 < a.size() && a[i2].y == y && a[i2].x < to) ++i2;
            size_t j1 = j;
            while (j1 < b.size() && b[j1].y == y) ++j1;
            put(*m_part, j, j1);
            size_t i3 = i2;
            while (i3 < a.size() && a[i3].y == y) ++i3;
            put(*basis, i2, i3);
            i = i3;
            j = j1;
        }
        ++m_partly;
    } else {
        // WorkOut cuts this range down to the text and its outline, so all columns are done.
        WorkOut(INT_MIN / 2, INT_MAX / 2, *stamp);
    }
    // A text without visible pixels keeps these reversed bounds; Place drops it before they are
    // used.
    stamp->left = stamp->top = INT_MAX;
    stamp->right = stamp->bottom = INT_MIN;
    for (const Stamp::Pixel& p : stamp->pixels) {
        stamp->left = std::min(stamp->left, int(p.x));
        stamp->right = std::max(stamp->right, p.x + 1);
        stamp->top = std::min(stamp->top, int(p.y));
        stamp->bottom = std::max(stamp->bottom, p.y + 1);
    }
    stamp->coverWidth = w;
    // The oldest goes first. The stamp itself lives on while m_stamps or a caller's hold list
    // still refers to it.
    if (m_recent.size() >= kRecentStamps) m_recent.erase(m_recent.begin());
    m_recent.push_back(stamp);
    kept.stamp = stamp;
    return kept.stamp;
}

namespace {

// A stamp's pixels blended into rows of Bpp bytes a pixel (blue, green, red first; the fourth byte kept),
// offset by (ox, oy) and clipped to W x H.
template <int Bpp, class Pixel>
void BlendStamp(const FrameRows& f, int ox, int oy, const std::vector<Pixel>& pixels, const uint16_t* ops,
                bool inside)
{
    const int W = f.width, H = f.height;
    for (const Pixel& px : pixels) {
        const int x = ox + px.x, y = oy + px.y;
        // inside promises that the stamp's bounds lie within the frame, which spares this test for
        // each pixel.
        if (!inside && (x < 0 || x >= W || y < 0 || y >= H)) continue;
        uint8_t* dst = f.Row(y) + ptrdiff_t(x) * Bpp;
        uint32_t r, g, b;
        if (px.count == 0) { // a full cover last: the grey itself
            r = g = b = px.base;
        } else {
            if (px.hasBase) {
                r = g = b = px.base;
            } else {
                b = dst[0];
                g = dst[1];
                r = dst[2];
            }
            for (const uint16_t* op = ops + px.first, *end = op + px.count; op < end; ++op) {
                // One pass mixes its grey in by coverage: grey 200 at coverage 51 over a value of
                // 100 gives (10200 + 20400) / 255 = 120.
                const uint32_t grey = *op >> 8, v = *op & 0xFF, iv = 255 - v, add = grey * v;
                r = Div255(add + r * iv);
                g = Div255(add + g * iv);
                b = Div255(add + b * iv);
            }
        }
        dst[0] = uint8_t(b);
        dst[1] = uint8_t(g);
        dst[2] = uint8_t(r);
    }
}

} // namespace

bool COutlinedTextStamps::Draw(QImage& target, int yOrigin, const std::vector<BurnInText>& texts,
                               const CGlyphSet& glyphs, int textLevel, int outlineLevel, const Offsets& offsets)
{
    // On false the caller has to draw the texts another way; nothing was painted.
    if (target.isNull() || target.depth() != 32) return false;
    FrameRows rows;
    rows.top = target.bits();
    rows.stride = long(target.bytesPerLine());
    rows.width = target.width();
    rows.height = target.height();
    rows.bytesPerPixel = 4;
    return Draw(rows, yOrigin, texts, glyphs, textLevel, outlineLevel, offsets);
}

// Finds or makes the stamp of each text and its position in the target, without painting. False
// when two stamps' bounds overlap, so the caller can still draw the whole list pass by pass.
// placed holds bare pointers into the stamps that hold keeps alive, so hold has to outlast placed.
bool COutlinedTextStamps::Place(int yOrigin, const std::vector<BurnInText>& texts, const CGlyphSet& glyphs,
                                int textLevel, int outlineLevel, const Offsets& offsets, std::vector<Placed>& placed,
                                std::vector<std::shared_ptr<const Stamp>>& hold)
{
    // The greys as the passes take them, through QColor.
    textLevel = QColor(textLevel, textLevel, textLevel).red();
    // A level outside 0-255 makes the QColor invalid and its red() 0. From here on both greys fit
    // the byte that a pixel's base and the upper half of an op give them.
    outlineLevel = QColor(outlineLevel, outlineLevel, outlineLevel).red();
    // Stamps are only good for what they were made with.
    if (m_glyphs != &glyphs || m_lineHeight != glyphs.lineHeight || m_textLevel != textLevel ||
        m_outlineLevel != outlineLevel || m_offsets != offsets) {
        // Clear resets m_glyphs, so it has to come before the new settings are stored.
        Clear();
        m_glyphs = &glyphs;
        m_lineHeight = glyphs.lineHeight;
        m_textLevel = textLevel;
        m_outlineLevel = outlineLevel;
        m_offsets = offsets;
    }
    // Texts not drawn for a while are let go.
    constexpr uint64_t kKeepDraws = 16;
    ++m_draws;
    // Nothing is dropped up to 64 texts. Beyond that, a text last drawn at draw 100 goes at draw
    // 117, when its age of 17 first exceeds 16. This runs before the lookups, so texts of this
    // draw that are still kept are found.
    if (m_stamps.size() > 64)
        for (auto it = m_stamps.begin(); it != m_stamps.end();)
            it = m_draws - it->second.drawn > kKeepDraws ? m_stamps.erase(it) : std::next(it);
    placed.clear();
    for (const BurnInText& t : texts) {
        if (t.text.isEmpty()) continue;
        hold.push_back(Find(t.text, glyphs));
        const Stamp& s = *hold.back();
        // A blank text changes nothing and must not count as overlapping.
        if (s.pixels.empty()) continue;
        const Placed p{&s, t.x, t.y - yOrigin};
        for (const Placed& q : placed)
            if (p.x + s.left < q.x + q.stamp->right && q.x + q.stamp->left < p.x + s.right &&
                p.y + s.top < q.y + q.stamp->bottom && q.y + q.stamp->top < p.y + s.bottom) {
                // Overlapping texts blend in pass order, one over the other: drawn pass by pass.
                return false;
            }
        placed.push_back(p);
    }
    return true;
}

bool COutlinedTextStamps::Draw(const FrameRows& target, int yOrigin, const std::vector<BurnInText>& texts,
                               const CGlyphSet& glyphs, int textLevel, int outlineLevel, const Offsets& offsets)
{
    if (!target.top || (target.bytesPerPixel != 3 && target.bytesPerPixel != 4)) return false;
    std::vector<Placed> placed;
    std::vector<std::shared_ptr<const Stamp>> hold;
    if (!Place(yOrigin, texts, glyphs, textLevel, outlineLevel, offsets, placed, hold)) return false;
    const int W = target.width, H = target.height;
    for (const Placed& p : placed) {
        const Stamp& s = *p.stamp;
        // Both tests use the stamp's bounds: a text wholly outside is skipped, and one wholly
        // inside needs no clipping.
        if (p.x + s.right <= 0 || p.x + s.left >= W || p.y + s.bottom <= 0 || p.y + s.top >= H) continue;
        const bool inside = p.x + s.left >= 0 && p.x + s.right <= W && p.y + s.top >= 0 && p.y + s.bottom <= H;
        if (target.bytesPerPixel == 4)
            BlendStamp<4>(target, p.x, p.y, s.pixels, s.ops.data(), inside);
        else
            BlendStamp<3>(target, p.x, p.y, s.pixels, s.ops.data(), inside);
    }
    return true;
}

namespace {

// A stamp's pixels blended into a YUV picture at (ox, oy), clipped to its width and to rows
// [f.top, f.bottom), a chroma sample shared by 1 << SX pixels of 1 << SY rows. The luma takes the passes with the greys' luma; the share of the picture a pixel
// keeps through them is summed into cover (per chroma sample of the box [cx0, cx0 + cw) x [cy0, ...)),
// for the chroma to be blended after.
template <int SX, int SY, class Pixel>
void BlendStampLuma(const YuvRows& f, int ox, int oy, const std::vector<Pixel>& pixels, const uint16_t* ops,
                    const uint8_t (&luma)[256], int cx0, int cy0, int cw, uint16_t* cover)
{
    for (const Pixel& px : pixels) {
        const int x = ox + px.x, y = oy + px.y;
        if (x < 0 || x >= f.width || y < f.top || y >= f.bottom) continue;
        uint8_t* dst = f.y + ptrdiff_t(y) * f.yStride + x;
        uint32_t l, kept; // kept: how much of the picture's own value is left, 0-255
        if (px.count == 0) {
            l = luma[px.base];
            kept = 0;
        } else {
            if (px.hasBase) {
                l = luma[px.base];
                kept = 0;
            } else {
                l = *dst;
                kept = 255;
            }
            // Luma and remaining share go through the same passes. Two passes of coverage 51 take
            // kept from 255 to 204 and then to 163, so the pixel adds 92 to its chroma sample's
            // cover.
            for (const uint16_t* op = ops + px.first, *end = op + px.count; op < end; ++op) {
                const uint32_t v = *op & 0xFF, iv = 255 - v;
                l = Div255(luma[*op >> 8] * v + l * iv);
                kept = Div255(kept * iv);
            }
        }
        *dst = uint8_t(l);
        // At most four pixels share a sample in either layout and a stamp holds a pixel once, so
        // the sum stays within 4 x 255 = 1020.
        cover[((y >> SY) - cy0) * cw + ((x >> SX) - cx0)] += uint16_t(255 - kept);
    }
}

} // namespace

bool COutlinedTextStamps::Draw(const YuvRows& target, const std::vector<BurnInText>& texts, const CGlyphSet& glyphs,
                               int textLevel, int outlineLevel, const Offsets& offsets)
{
    // 4:2:0 and 4:1:1 only.
    const bool shape420 = target.chromaShiftX == 1 && target.chromaShiftY == 1;
    if (!target.y || !target.u || !target.v || (!shape420 && (target.chromaShiftX != 2 || target.chromaShiftY != 0)))
        return false;
    std::vector<Placed> placed;
    std::vector<std::shared_ptr<const Stamp>> hold;
    if (!Place(0, texts, glyphs, textLevel, outlineLevel, offsets, placed, hold)) return false;
    uint8_t luma[256];
    // Limited range maps grey 0 to 16 and 255 to 235; in full range the grey is its own luma.
    for (int g = 0; g < 256; ++g)
        luma[g] = uint8_t(target.fullRange ? g : 16 + (219 * g + 127) / 255);
    const int top = std::max(0, target.top), bottom = std::min(target.height, target.bottom);
    YuvRows f = target;
    f.top = top;
    f.bottom = bottom;
    const int sx = target.chromaShiftX, sy = target.chromaShiftY, bw = 1 << sx, bh = 1 << sy;
    // Rounded up, as an odd last column still has a chroma sample: 721 pixels at a shift of 1 have
    // 361.
    const int cwAll = (target.width + bw - 1) >> sx;
    for (const Placed& p : placed) {
        const Stamp& s = *p.stamp;
        const int left = std::max(0, p.x + s.left), right = std::min(target.width, p.x + s.right);
        const int rowTop = std::max(top, p.y + s.top), rowBottom = std::min(bottom, p.y + s.bottom);
        if (left >= right || rowTop >= rowBottom) continue;
        const int cx0 = left >> sx, cy0 = rowTop >> sy;
        // The box takes in each chroma sample the text touches: pixels 5 to 9 at a shift of 1 give
        // cx0 = 2 and cw = 3, samples 2 to 4.
        const int cw = std::min(cwAll, (right + bw - 1) >> sx) - cx0, ch = ((rowBottom + bh - 1) >> sy) - cy0;
        m_chromaCover.assign(size_t(cw) * size_t(ch), 0);
        if (sx == 1 && sy == 1)
            BlendStampLuma<1, 1>(f, p.x, p.y, s.pixels, s.ops.data(), luma, cx0, cy0, cw, m_chromaCover.data());
        else
            BlendStampLuma<2, 0>(f, p.x, p.y, s.pixels, s.ops.data(), luma, cx0, cy0, cw, m_chromaCover.data());
        // Each chroma sample is shared by a block of pixels (fewer at the right or bottom edge): it moves
        // towards grey by the block's mean cover.
        for (int cy = 0; cy < ch; ++cy) {
            const uint16_t* c = m_chromaCover.data() + size_t(cy) * size_t(cw);
            uint8_t* u = target.u + ptrdiff_t(cy0 + cy) * target.cStride + cx0;
            uint8_t* v = target.v + ptrdiff_t(cy0 + cy) * target.cStride + cx0;
            const uint32_t rows = uint32_t(std::min(bh, target.height - ((cy0 + cy) << sy)));
            for (int cx = 0; cx < cw; ++cx) {
                if (c[cx] == 0) continue;
                // Counts the block's pixels inside the picture, not inside the band: rows beyond
                // the band add no cover but still weigh in the mean, as their colour shares the
                // sample.
                const uint32_t n = rows * uint32_t(std::min(bw, target.width - ((cx0 + cx) << sx)));
                // The rounded mean cover: two of four pixels fully covered give (510 + 2) / 4 =
                // 128, about half way to the neutral 128 below.
                const uint32_t a = (uint32_t(c[cx]) + n / 2) / n, ia = 255 - a;
                u[cx] = uint8_t(Div255(u[cx] * ia + 128 * a));
                v[cx] = uint8_t(Div255(v[cx] * ia + 128 * a));
            }
        }
    }
    return true;
}

// Describes the frame's planes without copying or holding a reference, so the frame has to outlive
// the rows and be writable for Draw. One chroma stride, that of plane 1, serves both chroma
// planes. top is passed on as given; Draw clips it at 0.
bool YuvRowsOf(AVFrame* frame, int top, int bottom, YuvRows* rows)
{
    if (!frame || !rows) return false;
    const auto format = AVPixelFormat(frame->format);
    int sx = 1, sy = 1;
    if (format == AV_PIX_FMT_YUV411P) {
        sx = 2;
        sy = 0;
    } else if (format != AV_PIX_FMT_YUV420P && format != AV_PIX_FMT_YUVJ420P) {
        return false;
    }
    rows->y = frame->data[0];
    rows->u = frame->data[1];
    rows->v = frame->data[2];
    rows->yStride = frame->linesize[0];
    rows->cStride = frame->linesize[1];
    rows->width = frame->width;
    rows->height = frame->height;
    rows->top = top;
    rows->bottom = std::min(bottom, frame->height);
    rows->chromaShiftX = sx;
    rows->chromaShiftY = sy;
    // The YUVJ format implies full range by itself; a frame with no range stated is taken as
    // limited.
    rows->fullRange = format == AV_PIX_FMT_YUVJ420P || frame->color_range == AVCOL_RANGE_JPEG;
    return true;
}

void WriteAlphaFrame(uint8_t* out, int W, int H, BandRows band, const CBurnInCanvas& colour, const CBurnInCanvas& mask,
                     uint8_t g)
{
    // Builds the whole frame as four bytes a pixel, so out needs W x H x 4 bytes. Whatever the
    // canvases do not cover gets grey g with alpha 0; if either canvas is null, that is the entire
    // frame.
    const size_t row = size_t(W) * 4;
    std::vector<uint8_t> blank(row);
    for (int x = 0; x < W; ++x) {
        blank[size_t(x) * 4] = blank[size_t(x) * 4 + 1] = blank[size_t(x) * 4 + 2] = g;
        blank[size_t(x) * 4 + 3] = 0;
    }
    const bool drawn = !colour.IsNull() && !mask.IsNull();
    const int w = drawn ? std::min({W, colour.Image().width(), mask.Image().width()}) : 0;
    for (int y = 0; y < H; ++y) {
        uint8_t* dst = out + size_t(H - 1 - y) * row; // bottom-up
        if (!drawn || y < band.top || y >= band.bottom || y - band.top >= colour.Image().height() ||
            y - band.top >= mask.Image().height()) {
            std::memcpy(dst, blank.data(), row);
            continue;
        }
        // The canvas may be narrower than the frame; the blank row laid down first fills the
        // columns right of it.
        if (w < W) std::memcpy(dst, blank.data(), row);
        const auto* c = reinterpret_cast<const QRgb*>(colour.Image().constScanLine(y - band.top));
        const auto* m = reinterpret_cast<const QRgb*>(mask.Image().constScanLine(y - band.top));
        for (int x = 0; x < w; ++x, dst += 4) {
            dst[0] = uint8_t(qBlue(c[x]));
            dst[1] = uint8_t(qGreen(c[x]));
            dst[2] = uint8_t(qRed(c[x]));
            // The alpha is the mask's blue channel, which for a mask drawn in greys is its
            // brightness.
            dst[3] = uint8_t(qBlue(m[x]));
        }
    }
}

void DrawTextsOnce(CBurnInCanvas& canvas, const std::vector<BurnInText>& texts, const CGlyphSet& glyphs,
                   QColor colour, int dx, int dy, const QColor* box, int margin)
{
    for (const BurnInText& t : texts) {
        if (t.text.isEmpty()) continue;
        const int x = t.x + dx, y = t.y + dy;
        if (box) {
            const int w = glyphs.TextWidth(t.text);
            // The box is widened by margin at the left and right only and goes down before its
            // text. Texts are finished one by one, so a later box can cover an earlier text.
            canvas.FillBox(x - margin, y, x + w + margin, y + glyphs.lineHeight, box->rgb());
        }
        canvas.Text(x, y, t.text, colour, glyphs);
    }
}

void DrawOutlinedTexts(CBurnInCanvas& canvas, const std::vector<BurnInText>& texts, const CGlyphSet& glyphs,
                       int textLevel, int outlineLevel, bool background, int margin, int outlineOffset)
{
    const QColor outline(outlineLevel, outlineLevel, outlineLevel);
    const QColor text(textLevel, textLevel, textLevel);
    if (background) {
        // The box replaces the outline and takes its grey.
        DrawTextsOnce(canvas, texts, glyphs, text, 0, 0, &outline, margin);
        return;
    }
    if (canvas.IsNull()) return;
    const auto offsets = OutlineOffsets(outlineOffset);
    // A refusal comes before any pixel is written, so the passes below start from an untouched
    // canvas.
    if (canvas.Stamps().Draw(canvas.Image(), canvas.Band().top, texts, glyphs, textLevel, outlineLevel, offsets)) return;
    // Each pass runs over all texts before the next begins, and the fill comes last, so no outline
    // can cover a neighbouring text's fill.
    for (const auto& o : offsets) DrawTextsOnce(canvas, texts, glyphs, outline, o[0], o[1], nullptr, 0);
    DrawTextsOnce(canvas, texts, glyphs, text, 0, 0, nullptr, 0);
}

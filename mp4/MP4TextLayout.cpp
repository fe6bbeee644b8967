/*
 * Works out the font, the place of each item and the band of rows for text burnt into MP4 video.
 * MP4BuildItemDrawing leads: it picks a text height, has the glyphs made and measured, corrects
 * them for the pixel aspect and hands the measured cell to the fixed or the advanced layout. The
 * layout functions compute from their arguments alone and keep no state. Rows count from the top
 * throughout, until MP4BandOfRows turns the band into bytes of a bottom-up frame.
 */
#include "mp4/MP4TextLayout.h"

#include <QFont>
#include <algorithm>

#include "foundation/BurnInCanvas.h"

namespace
{

struct Cell {
    int bit, line, column;
};
// Each entry is an item bit, its line counted from the bottom and its column index. A bit without
// an entry keeps the place 0, 0 in the fixed layout.
constexpr Cell kCells[] = {{2, 1, 0},  {3, 1, 1},  {4, 3, 2},  {5, 2, 2},  {6, 3, 3},  {7, 2, 3},
                           {8, 2, 5},  {9, 3, 4},  {10, 1, 3}, {12, 3, 5}, {13, 1, 4}, {14, 2, 4},
                           {19, 6, 2}, {20, 5, 2}, {21, 4, 2}, {22, 6, 4}, {23, 5, 4}};

// Items whose rows bound the advanced layout's band.
constexpr int kBandItems[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 9, 10, 13, 14, 19, 20, 21, 22, 23};

} // namespace

// The options are not const because the fixed branch rewrites them through UseFixedLayout before
// it reads the safe percentage.
bool MP4BuildItemDrawing(MP4DrawingOptions &o, int W, int H, uint32_t px, uint32_t py, int rotation, int logoWidth,
                         int logoHeight, MP4ItemDrawing *out)
{
    if (W <= 0 || H <= 0)
        return false;
    if (px == 0 || py == 0)
        px = py = 1;
    // These texts can hold characters of any language, so they go along with each glyph request.
    QString extra = o.customText + o.dateTemplate + o.timeTemplate;
    for (int slot = 0; slot < 42; ++slot)
        extra += o.formatter.LocaleString(slot);
    if (o.FixedLayout()) {
        o.UseFixedLayout();
        const int v = o.TitleSafePercent();
        const int h = MP4FixedTextHeight(H);
        const QFont font = FontOfCharHeight(QStringLiteral("Courier New"), h, true, false);
        out->glyphs = GetGlyphSet(font, extra);
        int cw = GlyphCharWidth(*out->glyphs);
        int cw2 = cw, Ws = 0;
        MP4FixedSafeWidth(W, H, v, cw, o.area43, px, py, &cw2, &Ws);
        // The font is made again only when the width has to change, and then measured again: the
        // layout must use the cell really obtained, which may differ from the width asked for.
        if (cw2 != cw) {
            out->glyphs = GetGlyphSet(FontWithCharWidth(font, cw2, extra), extra);
            cw = GlyphCharWidth(*out->glyphs);
        }
        out->layout = MP4FixedLayout(o, W, H, v, h, cw, out->glyphs->lineHeight, Ws);
        return out->glyphs->lineHeight > 0;
    }
    int h = MP4AdvancedTextHeight(H, o.fontSize);
    const bool bold = o.fontStyle & 1, italic = o.fontStyle & 2;
    const QFont font = FontOfCharHeight(o.fontFace, h, bold, italic);
    out->glyphs = GetGlyphSet(font, extra);
    int cw = GlyphCharWidth(*out->glyphs);
    if (px != py) {
        // Rounds cw * py / px to the nearest pixel: a cell of 20 at 4 : 3 gives (60 + 2) / 4 = 15,
        // as wider pixels need fewer of them.
        const int cw2 = int((uint64_t(py) * uint64_t(cw) + px / 2) / px);
        if (cw2 != cw) {
            // At 90 degrees the height of the text lies along the frame's rows, so the height
            // takes the correction in place of the width. The new h goes on to the layout.
            if (rotation == 90) {
                h = int((uint64_t(py) * uint64_t(h) + px / 2) / px);
                out->glyphs = GetGlyphSet(FontOfCharHeight(o.fontFace, h, bold, italic), extra);
            } else {
                out->glyphs = GetGlyphSet(FontWithCharWidth(font, cw2, extra), extra);
            }
            cw = GlyphCharWidth(*out->glyphs);
        }
    }
    out->layout = MP4AdvancedLayout(o, W, H, h, cw, out->glyphs->lineHeight, rotation, px, py, logoWidth, logoHeight);
    return out->glyphs->lineHeight > 0;
}

// The same 17 bits as in kCells. A bit added here needs a cell there too, or the fixed layout
// draws it at 0, 0.
const std::array<int, 17> kMP4DrawOrder = {2, 3, 4, 5, 6, 7, 10, 9, 14, 13, 12, 8, 19, 20, 21, 22, 23};

int MP4FixedTextHeight(int H)
{
    // Rounded to the nearest pixel: 1080 rows give 59 and 720 rows give 40.
    return int((55 * int64_t(H) + 500) / 1000);
}

int MP4AdvancedTextHeight(int H, int fontSize)
{
    return int((int64_t(H) * fontSize + 500) / 1000);
}

void MP4FixedSafeWidth(int W, int H, int v, int cw, bool area43, uint32_t px, uint32_t py, int *cw2, int *Ws)
{
    if (px == 0 || py == 0)
        px = py = 1;
    const int64_t w = W, hh = H, X = px, Y = py;
    // With square pixels the 4:3 area is 4 * H / 3 wide, and the character shrinks by that width
    // over W. For 1920 x 1080, v = 80 and cw = 35 this gives Ws = 1152 and cw2 = 26; without the
    // 4:3 area Ws is 1536 and cw stays.
    if (px == py) {
        if (!area43) {
            *Ws = int((v * w + 50) / 100);
            *cw2 = cw;
        } else {
            *cw2 = W > 0 ? int((3 * w / 2 + 4 * cw * hh) / (3 * w)) : cw;
            *Ws = int((4 * v * hh + 150) / 300);
        }
        return;
    }
    // In the 4:3 case Y / X counts twice in cw2, once for the width of the area in pixels and once
    // for the shape of the character. That division cuts where the others round.
    if (!area43) {
        *cw2 = int((X / 2 + Y * cw) / X);
        *Ws = int((v * w + 50) / 100);
    } else {
        *cw2 = W > 0 ? int((4 * cw * hh * Y * Y) / (3 * w * X * X)) : cw;
        *Ws = int((4 * v * Y * hh + 150 * X) / (300 * X));
    }
}

MP4Layout MP4FixedLayout(const MP4DrawingOptions &o, int W, int H, int v, int h, int cw, int ch, int Ws)
{
    MP4Layout L;
    L.h = h;
    L.cw = cw;
    L.ch = ch;
    // The grid is 43 characters wide. l is the margin that would centre it, m the margin of the
    // safe area, and the difference on both sides is shared among four gaps. W = 1920, Ws = 1536
    // and cw = 35 give l = 207, m = 192 and spread = -7, so the columns move apart. Rounding is up
    // when they are drawn together and down when apart, which keeps the grid's end within the safe
    // area.
    const int l = (W - 43 * cw) / 2;
    const int m = (W - Ws) / 2;
    const int spread = m > l ? (2 * (m - l) + 3) / 4 : -((2 * (l - m)) / 4);
    L.column = {m, m + 11 * cw + 6, m + 13 * cw - spread, m + 25 * cw - 2 * spread, m + 31 * cw - 3 * spread,
                m + 37 * cw - 4 * spread};
    // The lowest line ends halfway between the safe percentage and the full height: 80 gives 90 %
    // of H, 90 gives 95 %.
    const int l1 = int(int64_t(H) * (v + (100 - v) / 2) / 100) - ch;
    for (int k = 1; k <= 6; ++k)
        L.line[size_t(k)] = l1 - (k - 1) * h;
    for (const Cell &c : kCells)
        L.item[size_t(c.bit)] = {L.column[size_t(c.column)], L.line[size_t(c.line)]};
    const int s = kMP4OutlineOffset;
    L.lastRow = std::min(l1 + s + ch + 2, H);
    int top;
    if (o.ItemOn(kMP4ItemLatitude) || o.ItemOn(kMP4ItemSpeed))
        top = L.line[6];
    else if (o.ItemOn(kMP4ItemLongitude) || o.ItemOn(kMP4ItemTrack))
        top = L.line[5];
    else if (o.ItemOn(kMP4ItemAltitude))
        top = L.line[4];
    else
        top = L.line[3];
    L.firstRow = std::max(top - s - 2, 0);
    return L;
}

MP4Layout MP4AdvancedLayout(const MP4DrawingOptions &o, int W, int H, int h, int cw, int ch, int rotation,
                            uint32_t px, uint32_t py, int logoWidth, int logoHeight)
{
    if (px == 0 || py == 0)
        px = py = 1;
    MP4Layout L;
    L.h = h;
    L.cw = cw;
    L.ch = ch;
    const bool logo = o.logo != nullptr && (logoWidth > 0 || logoHeight > 0);
    const int s = kMP4OutlineOffset;
    const int64_t w = W, hh = H, X = px, Y = py;
    // Positions are percentages, with y counted from the bottom edge. For H = 1080, y = 10 and a
    // height of 59 the top is 1080 - 108 - 59 = 913.
    auto upright = [&](const MP4ItemPosition &p, int height) {
        return MP4ItemPlace{int((w * p.x + 50) / 100), int(hh - (hh * p.y + 50) / 100 - height)};
    };
    // Here y runs along the rows, with the frame height scaled by Y / X. From 50 % up the place is
    // counted from the left edge, below that from the right: in a square-pixel 1920 x 1080 frame
    // 90 gives 108 - width, and 10 gives 1812 - width.
    auto quarter = [&](const MP4ItemPosition &p, int width, int height) {
        const int64_t b = p.y >= 50 ? hh * Y / X : w;
        return MP4ItemPlace{int(b - int64_t(p.y) * hh * Y / (100 * X) - width),
                            int(hh - int64_t(p.x) * w * X / (100 * Y) - height)};
    };
    auto half = [&](const MP4ItemPosition &p, int width, int height) {
        return MP4ItemPlace{int(w - (w * p.x + 50) / 100 - width), int(height + (hh * p.y + 50) / 100)};
    };
    // A rotation of 270 takes the upright place, as 0 does. For the half turn, text passes its
    // height and no width, a logo its width and no height.
    auto place = [&](const MP4ItemPosition &p, bool isLogo) {
        const int width = isLogo ? logoWidth : h;
        if (rotation == 90)
            return quarter(p, width, isLogo ? logoHeight : 0);
        if (rotation == 180)
            return half(p, isLogo ? logoWidth : 0, isLogo ? 0 : h);
        return upright(p, isLogo ? logoHeight : h);
    };
    for (int bit = 0; bit < kMP4ItemBits; ++bit)
        L.item[size_t(bit)] = place(o.positions[size_t(bit)], false);
    L.custom = place(o.customTextPosition, false);
    if (logo)
        L.logo = place(o.logoPosition, true);

    // Turned text runs across the rows (a quarter turn back runs down from the upright place): the band is
    // the whole frame.
    if (rotation == 90 || rotation == 270) {
        L.firstRow = 0;
        L.lastRow = H;
        return L;
    }
    // The band of the upright placement (mirrored for a half turn).
    const int g1 = 90 * H / 100 - ch;
    const int g3 = g1 - 2 * h;
    int first = std::min(H, g3), last = std::max(0, g1);
    auto include = [&](const MP4ItemPlace &p) {
        first = std::min(first, p.y);
        last = std::max(last, p.y);
    };
    for (int bit : kBandItems)
        if (o.ItemOn(bit))
            include(upright(o.positions[size_t(bit)], h));
    if (o.customTextOn)
        include(upright(o.customTextPosition, h));
    MP4ItemPlace uprightLogo;
    if (logo) {
        uprightLogo = upright(o.logoPosition, logoHeight);
        first = std::min(first, uprightLogo.y);
    }
    first = std::max(first - (s + 2), 0);
    last = last + s + ch + 2;
    // The logo has its own height and no outline, so its bottom is compared after the text margins
    // are added.
    if (logo)
        last = std::max(last, uprightLogo.y + logoHeight);
    last = std::min(last, H);
    if (rotation == 180) {
        // A half turn mirrors the rows: with H = 1080 the band 780 to 976 becomes 104 to 300.
        L.firstRow = H - last;
        L.lastRow = H - first;
    } else {
        L.firstRow = first;
        L.lastRow = last;
    }
    return L;
}

MP4BandBytes MP4BandOfRows(int W, int H, int bytesPerPixel, int firstRow, int lastRow)
{
    const size_t row = size_t(std::max(W, 0)) * size_t(std::max(bytesPerPixel, 0));
    const size_t whole = row * size_t(std::max(H, 0));
    if (firstRow < 0 || lastRow > H || lastRow < firstRow)
        return {0, whole};
    // The lowest rows come first in memory. In a 1920 x 1080 frame of 4 bytes per pixel, rows 900
    // to 1000 start at 80 * 7680 = 614400 and take 768000 bytes.
    MP4BandBytes b{row * size_t(H - lastRow), row * size_t(lastRow - firstRow)};
    if (b.offset + b.length > whole)
        return {0, whole};
    return b;
}

/*
 * Works out where each burnt-in text and the logo go on a frame, and which part of the frame they
 * cover. Prepare comes first: it chooses the glyphs and fills the positions, either from
 * percentages in the advanced layout or from a fixed grid of columns and rows. CropBox derives a
 * rectangle around the shown items from those positions, and Crop then shifts the layout into that
 * rectangle. PlacedTexts finally pairs the positions with the current texts. All of them share the
 * member coordinates, so each result depends on the calls made before it.
 */
#include "avchd/AVCBurnInLayout.h"

#include <algorithm>
#include <climits>

#include "foundation/Images.h"

namespace {

// The fixed grid: column index into {c0, c0b, c1, c2, c3, c4} and row index r0 to r5.
struct Cell {
    int bit, column, row;
};
constexpr Cell kCells[] = {{ItemTimecode, 0, 0},      {ItemUserBits, 0, 1},      {ItemFileProgress, 0, 2},
                           {ItemFrameType, 1, 2},     {ItemRecTime, 2, 0},       {ItemRecDate, 2, 1},
                           {ItemShutter, 3, 0},       {ItemIris, 3, 1},          {ItemExposureMode, 3, 2},
                           {ItemGain, 4, 0},          {ItemFocusDistance, 4, 1}, {ItemFocusMode, 4, 2},
                           {ItemWhiteBalance, 5, 0},  {ItemStabiliser, 5, 1},    {ItemLatitude, 2, 3},
                           {ItemLongitude, 2, 4},     {ItemAltitude, 2, 5},      {ItemSpeed, 4, 3},
                           {ItemTrack, 4, 4}};

// Margin in pixels that CropBox leaves for the outline around the letters.
constexpr int kOutline = 2;

bool On(uint32_t mask, int bit) { return (mask >> bit) & 1; }

bool AnyOn(uint32_t mask, std::initializer_list<int> bits)
{
    return std::any_of(bits.begin(), bits.end(), [&](int b) { return On(mask, b); });
}

} // namespace

// Texts are handed out in this order, so where two overlap the later entry comes after the earlier
// one. It names the same 19 items as the grid above; an item missing here would be neither placed
// nor counted in the band.
const std::array<int, 19> kAVCDrawOrder = {ItemTimecode,     ItemUserBits,      ItemFileProgress, ItemFrameType,
                                           ItemRecTime,      ItemRecDate,       ItemShutter,      ItemIris,
                                           ItemExposureMode, ItemGain,          ItemFocusDistance, ItemFocusMode,
                                           ItemWhiteBalance, ItemStabiliser,    ItemLatitude,     ItemLongitude,
                                           ItemAltitude,     ItemSpeed,         ItemTrack};

// The logo image belongs to the caller, so only the pointer is dropped; the scaled copy and the
// glyphs are given up. Coordinates keep their old values until the next Prepare.
void CAVCBurnInLayout::Release()
{
    m_glyphs.reset();
    m_scaledLogo.reset();
    m_logo = nullptr;
    m_band = {};
}

// Returns false for an empty frame or when no glyphs can be had. The previous glyphs are already
// gone by then, because Release runs first.
bool CAVCBurnInLayout::Prepare(const AVCBurnInSettings& s, int W, int H, PixelAspect a, uint32_t mask,
                               bool customText, const CImage* logo, int logoThousandths, const QString& extra)
{
    Release();
    if (W <= 0 || H <= 0) return false;
    m_width = W;
    m_height = H;
    m_advanced = s.advanced;
    // A ratio with a zero in it is replaced by the default PixelAspect, since a.x is a divisor
    // below.
    if (a.x == 0 || a.y == 0) a = {};
    const bool square = a.x == a.y;

    QFont font;
    if (s.advanced) {
        // m_w is the character height, given in thousandths of the frame height and rounded: 1080
        // lines at 55 give 59900 / 1000 = 59. The fixed layout always uses 55.
        m_w = int((int64_t(H) * s.fontHeight + 500) / 1000);
        font = FontOfCharHeight(s.fontFace, m_w, s.fontStyle & 1, s.fontStyle & 2);
    } else {
        m_w = int((55 * int64_t(H) + 500) / 1000);
        font = FontOfCharHeight(QStringLiteral("Courier New"), m_w, true, false);
    }
    auto glyphs = GetGlyphSet(font, extra);
    if (!glyphs || glyphs->lineHeight <= 0) return false;
    int g = GlyphCharWidth(*glyphs);
    int charWidth = g;
    if (s.advanced) {
        // Narrows the letters to make up for wide pixels, rounding to nearest: a width of 36 with
        // 4:3 pixels gives (108 + 2) / 4 = 27.
        if (!square) charWidth = int((uint64_t(a.y) * uint64_t(g) + a.x / 2) / a.x);
    } else {
        const TitleSafeArea area = FixedLayoutArea(W, H, s.titleSafe, g, s.area43, a);
        charWidth = area.charWidth;
        m_area = area.width;
    }
    glyphs = GlyphsAtCharWidth(std::move(glyphs), font, charWidth, extra, &g);
    if (!glyphs) return false;
    m_glyphs = glyphs;
    m_g = g;
    m_B = glyphs->lineHeight;

    // The logo keeps its percent place in either layout.
    int L = 0;
    if (logo && !logo->IsNull()) {
        m_logo = logo;
        L = ScaleBurnInLogo(logo, H, logoThousandths, a, &m_scaledLogo);
        m_logoX = PercentLeft(W, s.posX[AVCBurnInSettings::kLogoSlot]);
        m_logoY = PercentTop(H, s.posY[AVCBurnInSettings::kLogoSlot], L);
    }

    int top = INT_MAX, bottom = INT_MIN;
    if (s.advanced) {
        // Every item gets a position, shown or not, but only those in the mask widen the band. The
        // extra 4 lines leave room below the text.
        for (int bit = 0; bit < ItemCount; ++bit) {
            m_x[size_t(bit)] = PercentLeft(W, s.posX[size_t(bit)]);
            m_y[size_t(bit)] = PercentTop(H, s.posY[size_t(bit)], m_w);
        }
        m_customX = PercentLeft(W, s.posX[AVCBurnInSettings::kCustomSlot]);
        m_customY = PercentTop(H, s.posY[AVCBurnInSettings::kCustomSlot], m_w);
        for (int bit : kAVCDrawOrder) {
            if (!On(mask, bit)) continue;
            top = std::min(top, m_y[size_t(bit)]);
            bottom = std::max(bottom, m_y[size_t(bit)] + m_B + 4);
        }
        if (customText) {
            top = std::min(top, m_customY);
            bottom = std::max(bottom, m_customY + m_B + 4);
        }
    } else {
        m_columns = TitleSafeColumns(W, g, m_area);
        const int v = s.titleSafe;
        // C is the top of the lowest row, placed so that the row ends at the lower edge of the
        // centred area: with 1080 lines and a value of 90 that edge is 1080 * 95 / 100 = 1026.
        const int C = int(int64_t(H) * (v + (100 - v) / 2) / 100) - m_B;
        // Rows 0 to 2 are the bottom three and rows 3 to 5 lie above them. With a height of 59,
        // row 2 is at C, row 0 at C - 118, row 5 at C - 177 and row 3 at C - 295.
        m_rows = {C - 2 * m_w, C - m_w, C, C - 5 * m_w, C - 4 * m_w, C - 3 * m_w};
        for (const Cell& c : kCells) {
            m_x[size_t(c.bit)] = m_columns[size_t(c.column)];
            m_y[size_t(c.bit)] = m_rows[size_t(c.row)];
        }
        int topRow = m_rows[0];
        if (AnyOn(mask, {ItemLatitude, ItemSpeed})) topRow = m_rows[3];
        else if (AnyOn(mask, {ItemLongitude, ItemTrack})) topRow = m_rows[4];
        else if (On(mask, ItemAltitude)) topRow = m_rows[5];
        top = topRow;
        bottom = C + m_B + 4;
    }
    if (m_logo) {
        top = std::min(top, m_logoY);
        bottom = std::max(bottom, m_logoY + L);
    }
    // top still holds its start value only in the advanced layout with no item, custom text or
    // logo, and the band is then empty.
    m_band = top == INT_MAX ? BandRows{} : BandAround(top, bottom, H);
    return true;
}

// Gives the rectangle that holds the shown items, or an empty one if there is nothing to enclose.
// It reads what Prepare stored, so it must run before Crop moves the coordinates.
QRect CAVCBurnInLayout::CropBox(uint32_t mask, bool customText, bool customFormats, bool gpsDms) const
{
    const int o = kOutline, W = m_width, H = m_height;
    if (!m_advanced) {
        const auto& c = m_columns; // c0, c0b, c1, c2, c3, c4
        const auto& r = m_rows;
        int left = c[0];
        // Each chain tests from the outermost column or row inwards, so the first match is the
        // limit.
        if (AnyOn(mask, {ItemTimecode, ItemUserBits, ItemFileProgress, ItemFrameType})) left = c[0];
        else if (AnyOn(mask, {ItemRecDate, ItemRecTime, ItemLatitude, ItemLongitude, ItemAltitude})) left = c[2];
        else if (AnyOn(mask, {ItemShutter, ItemIris, ItemExposureMode})) left = c[3];
        else if (AnyOn(mask, {ItemGain, ItemFocusDistance, ItemFocusMode, ItemSpeed, ItemTrack})) left = c[4];
        else if (AnyOn(mask, {ItemWhiteBalance, ItemStabiliser})) left = c[5];
        // The right edge is the start of the column after the last one used. The last column has
        // no successor and is taken as 12 characters wide; latitude and longitude span two
        // columns.
        int right = c[2];
        if (AnyOn(mask, {ItemWhiteBalance, ItemStabiliser})) right = c[5] + 12 * m_g;
        else if (AnyOn(mask, {ItemGain, ItemFocusDistance, ItemFocusMode, ItemSpeed, ItemTrack})) right = c[5];
        else if (AnyOn(mask, {ItemShutter, ItemIris, ItemExposureMode, ItemLatitude, ItemLongitude})) right = c[4];
        else if (AnyOn(mask, {ItemRecDate, ItemRecTime, ItemAltitude})) right = c[3];
        right = std::min(right, W);
        int top = r[3];
        if (AnyOn(mask, {ItemLatitude, ItemSpeed})) top = r[3];
        else if (AnyOn(mask, {ItemLongitude, ItemTrack})) top = r[4];
        else if (On(mask, ItemAltitude)) top = r[5];
        else if (AnyOn(mask, {ItemTimecode, ItemRecTime, ItemShutter, ItemGain, ItemWhiteBalance})) top = r[0];
        else if (AnyOn(mask, {ItemUserBits, ItemRecDate, ItemIris, ItemFocusDistance, ItemStabiliser})) top = r[1];
        else if (AnyOn(mask, {ItemFileProgress, ItemFrameType, ItemExposureMode, ItemFocusMode})) top = r[2];
        int bottom = r[4];
        if (AnyOn(mask, {ItemFileProgress, ItemFrameType, ItemFocusMode, ItemExposureMode})) bottom = r[2] + m_B;
        else if (AnyOn(mask, {ItemUserBits, ItemRecDate, ItemIris, ItemFocusDistance, ItemStabiliser})) bottom = r[2];
        else if (AnyOn(mask, {ItemTimecode, ItemRecTime, ItemShutter, ItemGain, ItemWhiteBalance})) bottom = r[1];
        else if (On(mask, ItemAltitude)) bottom = r[0];
        else if (AnyOn(mask, {ItemLongitude, ItemTrack})) bottom = r[5];
        // Adds 4 pixels on each side: columns from 100 to 400 give a box 308 wide that starts at
        // 96.
        const int width = right - left + 2 * o + 4, height = bottom - top + 2 * o + 4;
        if (width <= 0 || height <= 0) return {};
        return QRect(left - o - 2, top - o - 2, width, height);
    }
    int minX = INT_MAX, maxRight = INT_MIN;
    for (int bit : kAVCDrawOrder) {
        if (!On(mask, bit)) continue;
        minX = std::min(minX, m_x[size_t(bit)]);
        // A text is assumed to be 12 characters wide, and a coordinate in degrees, minutes and
        // seconds 19.
        const int extraWidth = gpsDms && (bit == ItemLatitude || bit == ItemLongitude) ? 7 * m_g : 0;
        maxRight = std::max(maxRight, m_x[size_t(bit)] + extraWidth + 12 * m_g + o + 2);
    }
    if (customText) minX = std::min(minX, m_customX);
    if (minX == INT_MAX) return {};
    const int left = std::max(minX - (o + 6), 0);
    int right = std::min(maxRight, W);
    // The length of custom text or custom formats isn't known here, so the box reaches to the
    // right edge of the frame. This also replaces maxRight when custom text is the only thing
    // shown and no item has set it.
    if (customFormats || customText) right = W;
    const int top = m_band.top, bottom = std::min(m_band.bottom, H);
    if (right - left <= 0 || bottom - top <= 0) return {};
    return QRect(left, top, right - left, bottom - top);
}

// Makes the box the new frame: with a box at 96, an item at x = 100 moves to 4. The shift is
// relative, so a second call without a new Prepare would move everything again.
void CAVCBurnInLayout::Crop(const QRect& box)
{
    const int dx = box.left(), dy = box.top();
    for (int i = 0; i < ItemCount; ++i) {
        m_x[size_t(i)] -= dx;
        m_y[size_t(i)] -= dy;
    }
    for (int& c : m_columns) c -= dx;
    for (int& r : m_rows) r -= dy;
    m_customX -= dx;
    m_customY -= dy;
    m_width = box.width();
    m_height = box.height();
    m_band = {0, box.height()};
}

// Items without text at the moment are left out, so the result may be shorter than the mask
// suggests. Custom text comes last and appears only in the advanced layout, since the fixed grid
// has no place for it.
std::vector<BurnInText> CAVCBurnInLayout::PlacedTexts(const CAVCMetaItems& items, uint32_t mask,
                                                      bool customText) const
{
    std::vector<BurnInText> out;
    out.reserve(kAVCDrawOrder.size() + 1);
    for (int bit : kAVCDrawOrder)
        if (On(mask, bit) && !items.Text(bit).isEmpty())
            out.push_back({m_x[size_t(bit)], m_y[size_t(bit)], items.Text(bit)});
    if (customText && m_advanced && !items.CustomText().isEmpty())
        out.push_back({m_customX, m_customY, items.CustomText()});
    return out;
}

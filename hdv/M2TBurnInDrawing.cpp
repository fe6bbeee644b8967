/*
 * Turns a frame size and the item settings into pixel positions, a glyph set and a band of rows,
 * and one frame's metadata into the item texts. Prepare has to come first: it stores the size,
 * aspect, font and positions, which Offset can then shift for a cropped picture. FormatItems
 * refills m_texts for a frame without touching the layout, so one layout serves many frames.
 */
#include "hdv/M2TBurnInDrawing.h"

#include <algorithm>

#include "foundation/Images.h"

namespace hdv {

CM2TBurnInDrawing::CM2TBurnInDrawing() : CBurnInItemDrawing(kBurnInItems)
{
    // Every item starts switched on, and no date source until the job names one.
    itemOn.fill(true);
    text.sourceKind = 0;
}

CM2TBurnInDrawing::~CM2TBurnInDrawing() = default;

const CImage* CM2TBurnInDrawing::DrawnLogo() const
{
    if (!logo) return nullptr;
    return m_scaledLogo ? m_scaledLogo.get() : logo;
}

// Reads m_aspect, so Prepare has to store the aspect before calling this. It fills m_scaledLogo
// and returns the height the logo is laid out with.
int CM2TBurnInDrawing::ScaleLogo(int H) { return ScaleBurnInLogo(logo, H, logoHeight, m_aspect, &m_scaledLogo); }

bool CM2TBurnInDrawing::Prepare(int W, int H, PixelAspect a, bool withLogo)
{
    Release();
    if (W <= 0 || H <= 0) return false;
    m_width = W;
    m_height = H;
    m_aspect = a;
    // A zero in the aspect counts as 1, because x is a divisor below; 0:0 is therefore treated as
    // square.
    const uint64_t x = std::max<uint32_t>(a.x, 1), y = std::max<uint32_t>(a.y, 1);
    const bool square = x == y;
    ApplyLayoutLimits();
    const QString extra = ExtraCharacters();

    QFont font;
    if (advanced) {
        // fontHeight is in thousandths of the frame height, rounded: 55 at 1080 rows gives (59400
        // + 500) / 1000 = 59 pixels. The fixed layouts use 55 whatever the setting.
        m_fontPixels = (H * fontHeight + 500) / 1000;
        font = FontOfCharHeight(fontFace, m_fontPixels, fontStyle & 1, fontStyle & 2);
    } else {
        m_fontPixels = (55 * H + 500) / 1000;
        font = FontOfCharHeight(QStringLiteral("Courier New"), m_fontPixels, true, false);
    }
    auto glyphs = GetGlyphSet(font, extra);
    if (!glyphs || glyphs->lineHeight <= 0) return false;
    int cw = GlyphCharWidth(*glyphs);

    // The character width for the frame's pixel shape and, in the fixed layouts, the text area.
    const int p = titleSafe;
    int corrected = cw;
    int A = 0;
    if (advanced) {
        // Pixels shown wider than high need narrower glyphs: with 4:3 pixels a width of 35 becomes
        // (3 x 35 + 2) / 4 = 26.
        if (!square) corrected = int((y * uint64_t(cw) + x / 2) / x);
    } else if (square) {
        if (area43) {
            corrected = int((int64_t(3) * W / 2 + int64_t(4) * cw * H) / (int64_t(3) * W));
            // The text area is titleSafe percent of a 4:3 picture as high as the frame: 80 at 1080
            // rows gives (345600 + 150) / 300 = 1152, which is 80 % of 1440.
            A = (4 * p * H + 150) / 300;
        } else {
            A = (p * W + 50) / 100;
        }
    } else if (area43) {
        corrected = int((uint64_t(4) * uint64_t(cw) * uint64_t(H) * y * y) / (uint64_t(3) * uint64_t(W) * x * x));
        A = int((150 * int64_t(x) + int64_t(4) * p * int64_t(y) * H) / (300 * int64_t(x)));
    } else {
        corrected = int((y * uint64_t(cw) + x / 2) / x);
        A = (p * W + 50) / 100;
    }
    glyphs = GlyphsAtCharWidth(std::move(glyphs), font, corrected, extra, &cw);
    if (!glyphs) return false;
    m_glyphs = glyphs;
    m_cw = cw;
    m_ch = glyphs->lineHeight;
    m_textArea = A;

    const int h = m_fontPixels;
    // The range starts inverted. If nothing is included, top stays at H and bottom at 0, and the
    // test at the end makes the band empty.
    int top = H, bottom = 0;
    auto include = [&](int t, int b) {
        top = std::min(top, t);
        bottom = std::max(bottom, b);
    };
    if (advanced) {
        for (int i = 0; i <= kItemCustomText; ++i) {
            m_x[size_t(i)] = PercentLeft(W, posX[size_t(i)]);
            m_y[size_t(i)] = PercentTop(H, posY[size_t(i)], h);
            // Switched-off items get a position too, but they do not widen the band.
            const bool on = i < kItemCount ? itemOn[size_t(i)] : customTextOn;
            if (on) include(m_y[size_t(i)], m_y[size_t(i)] + 2 + m_ch + 2);
        }
    } else {
        m_columns = TitleSafeColumns(W, cw, A);
        // The bottom row ends halfway between the title-safe share and the full height: with 80
        // that is 80 + 10 = 90 %, or row 972 of 1080. The other two rows stack upwards from it by
        // the font height.
        m_rows[2] = H * (p + (100 - p) / 2) / 100 - m_ch;
        m_rows[1] = m_rows[2] - h;
        m_rows[0] = m_rows[1] - h;
        for (int i = 0; i < kItemCount; ++i) {
            m_x[size_t(i)] = m_columns[size_t(kBurnInItems[size_t(i)].column)];
            m_y[size_t(i)] = m_rows[size_t(kBurnInItems[size_t(i)].row)];
        }
        include(m_rows[0], m_rows[2] + 2 + m_ch + 2);
    }
    // The logo keeps its own place in either layout; the band grows to hold it.
    if (withLogo && logo) {
        m_logoHeight = ScaleLogo(H);
        m_x[kItemLogo] = PercentLeft(W, posX[kItemLogo]);
        m_y[kItemLogo] = PercentTop(H, posY[kItemLogo], m_logoHeight);
        include(m_y[kItemLogo], m_y[kItemLogo] + m_logoHeight);
    }
    m_band = top >= bottom ? BandRows{} : BandAround(top, bottom, H);
    return true;
}

void CM2TBurnInDrawing::Offset(int dx, int dy)
{
    for (int i = 0; i < kItemSlots; ++i) {
        m_x[size_t(i)] -= dx;
        m_y[size_t(i)] -= dy;
    }
    for (int& c : m_columns) c -= dx;
    for (int& r : m_rows) r -= dy;
}

void CM2TBurnInDrawing::FormatItems(const FramePacks& packs, int64_t frameCounter, const FrameDateTime& date,
                                    double linePeriod, bool overlay, const QString* stillProgress)
{
    const BurnInTextSettings& s = text;
    auto on = [&](int i) { return itemOn[size_t(i)]; };
    // Clearing first leaves switched-off items without text. When stillProgress is given, the
    // progress slot is spared, so a null string keeps the text already there; a null pointer means
    // the progress is worked out from frameCounter.
    for (int i = 0; i < kItemSlots; ++i)
        if (i != kItemFileProgress || !stillProgress) m_texts[size_t(i)].clear();
    if (on(kItemTimecode)) m_texts[kItemTimecode] = BurnInTimecodeText(packs, s);
    if (on(kItemUserBits)) m_texts[kItemUserBits] = BurnInUserBitsText(packs, s);
    if (on(kItemFileProgress)) {
        if (stillProgress) {
            if (!stillProgress->isNull()) m_texts[kItemFileProgress] = *stillProgress;
        } else {
            m_texts[kItemFileProgress] = BurnInProgressText(frameCounter, packs.rateCode, s, overlay);
        }
    }
    if (on(kItemFrameType)) m_texts[kItemFrameType] = BurnInFrameTypeText(packs.pictureType, overlay);
    if (on(kItemRecDate)) m_texts[kItemRecDate] = BurnInRecDateText(packs, date, s, formatter);
    if (on(kItemRecTime)) m_texts[kItemRecTime] = BurnInRecTimeText(packs, date, s, formatter);
    if (on(kItemShutter)) m_texts[kItemShutter] = BurnInShutterText(packs, s, m_shutter, linePeriod);
    for (BurnInTableItem i : {kItemIris, kItemStabiliser, kItemGain, kItemExposure, kItemFocusMode, kItemFocusDistance,
                         kItemWhiteBalance})
        if (on(i)) m_texts[size_t(i)] = BurnInCameraText(i, packs, s);
    if (customTextOn) m_texts[kItemCustomText] = ExpandFileNameTemplate(customText, nameParts);
}

} // namespace hdv

#pragma once
// What every family's burn-in layer and transparent overlay share when they draw metadata into pictures:
// the faces the settings name, fonts of a character height and width, the layout arithmetic (title-safe
// columns, percent positions, pixel aspects) and the band canvas: the rows of a frame that hold drawn
// pixels, copied out of the frame, drawn into with pre-rendered glyphs (outlines or background boxes) and
// copied or blended back. Fonts and glyphs are made on the user-interface thread; a canvas is drawn on
// from the streaming thread that owns it.
#include <QColor>
#include <QFont>
#include <QImage>
#include <QString>
#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "foundation/GlyphText.h"

class CImage;

// ---- Fonts ---------------------------------------------------------------------------------------

// The installed face that stands for a face the settings name (Courier New, Arial, Times New Roman are
// metric-compatible Liberation faces here).
QString InstalledFace(const QString& face);
// A font whose character height (the em, a negative height in the settings' terms) is the pixels given.
QFont FontOfCharHeight(const QString& face, int charHeight, bool bold, bool italic);
// A font whose cell (ascent plus descent) is the height given.
QFont FontOfCellHeight(const QString& face, int cellHeight, bool bold);
// The font again with the width of "8" made the pixels given (the character width a font is asked for).
QFont FontWithCharWidth(QFont font, int width, const QString& extraCharacters = QString());
// The advance of "8" in the set (the measured character width), 0 for an empty set.
int GlyphCharWidth(const CGlyphSet& set);
// The glyphs of the font made `charWidth` wide, when that is positive and differs from *cw (the width
// measured in `glyphs`, the font's own set); *cw becomes the width measured in the new set. Null when the
// new set has no glyphs.
std::shared_ptr<const CGlyphSet> GlyphsAtCharWidth(std::shared_ptr<const CGlyphSet> glyphs, const QFont& font,
                                                   int charWidth, const QString& extraCharacters, int* cw);

// ---- Layout arithmetic ---------------------------------------------------------------------------

// x : y reduced by their greatest common divisor, then halved together until each fits in 32 bits.
struct PixelAspect {
    uint32_t x = 1, y = 1;
};
PixelAspect ReducePixelAspect(uint64_t x, uint64_t y);
// The pixel aspect of pictures scaled from src to dst whose source pixels had aspect px : py.
PixelAspect ScaledPixelAspect(uint32_t px, uint32_t py, int srcWidth, int srcHeight, int dstWidth, int dstHeight);
// Source pixels of aspect `a` shown at dst: scaled when the sizes differ, else as they are.
inline PixelAspect PixelAspectAt(PixelAspect a, int srcWidth, int srcHeight, int dstWidth, int dstHeight)
{
    if (srcWidth == dstWidth && srcHeight == dstHeight) return a;
    return ScaledPixelAspect(a.x, a.y, srcWidth, srcHeight, dstWidth, dstHeight);
}
// A 1080-line source decodes to 1088 lines; the 8 lines below the picture are not a scaling.
inline int DecodedSourceHeight(int sourceHeight, int decodedHeight)
{
    return sourceHeight == 1080 && decodedHeight == 1088 ? 1088 : sourceHeight;
}
// The opacity (0-255) of a transparency in percent (held to 0-100).
inline uint8_t OpacityOfTransparency(int32_t transparency)
{
    return uint8_t((100 - std::clamp(transparency, 0, 100)) * 255 / 100);
}
// The pixel aspect as the MPEG-2 encoder takes it: x << 16 | y, both terms halved together until each
// fits in 16 bits (a ratio that does not reduce far enough loses precision, never its terms).
uint32_t EncoderPixelAspect(PixelAspect a);

// The left edges of the six columns of the fixed grid: a 43-character line centred in the frame and a
// text area of width A centred in it; cw is the character width.
std::array<int, 6> TitleSafeColumns(int width, int charWidth, int textAreaWidth);
// The text area of the fixed grid for frames of W x H with pixel aspect x : y, v the title-safe percent,
// and the character width its font must be made with (cw, the measured width of "8", when it serves).
struct TitleSafeArea {
    int charWidth = 0, width = 0;
};
TitleSafeArea FixedLayoutArea(int width, int height, int v, int cw, bool area43, PixelAspect aspect);
// A position given in percent of the frame: x from the left, y from the bottom to the item's lower edge;
// the result is the item's top edge for an item `itemHeight` pixels high.
int PercentLeft(int width, int xPercent);
int PercentTop(int height, int yPercent, int itemHeight);

// Rows [top, bottom) of a frame, top-down, clamped to [0, height]; empty when top >= bottom.
struct BandRows {
    int top = 0, bottom = 0;
    bool Empty() const { return bottom <= top; }
    int Height() const { return bottom > top ? bottom - top : 0; }
};

// The band from 4 rows above `top` (for the outline) to `bottom`, within the frame's `height` rows; a
// band that runs past the frame's rows becomes the whole frame.
inline BandRows BandAround(int top, int bottom, int height)
{
    BandRows band{std::max(top - 4, 0), std::min(bottom, height)};
    if (band.top >= band.bottom) band = {0, height};
    return band;
}

// A logo for a frame `frameHeight` high: heightSetting thousandths of it (0: the image's own height), its
// width following, narrowed or widened for the pixel aspect. The scaled copy goes to *scaled (left null
// when the image itself serves, or when no copy can be made: the image is then drawn at its own size).
// Returns the height the logo is drawn at, 0 without an image.
int ScaleBurnInLogo(const CImage* logo, int frameHeight, int heightSetting, PixelAspect aspect,
                    std::unique_ptr<CImage>* scaled);

// The eight offsets (dx, dy) of the outline passes, t being the outline offset.
std::array<std::array<int, 2>, 8> OutlineOffsets(int t);

// ---- The band canvas -----------------------------------------------------------------------------

// A frame's rows in memory: width, height, the top row and the signed distance between rows
// (negative for bottom-up pictures), bytes per pixel 3 or 4.
struct FrameRows {
    uint8_t* top = nullptr;
    long stride = 0;
    int width = 0, height = 0, bytesPerPixel = 3;
    uint8_t* Row(int y) const { return top + stride * y; }
};
// The rows of a bottom-up picture of `height` rows of `stride` bytes starting at `bits`.
FrameRows BottomUpRows(uint8_t* bits, int width, int height, long stride, int bytesPerPixel);

// An 8-bit planar YUV picture's planes, top-down, a chroma sample shared by 1 << chromaShiftX pixels of
// 1 << chromaShiftY rows (4:2:0: 1 and 1; 4:1:1: 2 and 0); drawing is kept to the rows [top, bottom).
// fullRange: luma 0-255 (else 16-235).
struct YuvRows {
    uint8_t* y = nullptr;
    uint8_t* u = nullptr;
    uint8_t* v = nullptr;
    long yStride = 0, cStride = 0;
    int width = 0, height = 0, top = 0, bottom = 0;
    bool fullRange = false;
    int chromaShiftX = 1, chromaShiftY = 1;
};
struct AVFrame;
// A decoded 8-bit 4:2:0 or 4:1:1 picture's planes, drawing kept to [top, bottom); false for other formats.
bool YuvRowsOf(AVFrame* frame, int top, int bottom, YuvRows* rows);

// One text the layouts draw: top-left corner and the text.
struct BurnInText {
    int x = 0, y = 0;
    QString text;
};

// The outlined drawing of texts (eight outline passes at the offsets given in one grey, then the text
// in another, every pass blending the glyphs' coverage) with the passes worked out once per text: each
// pixel a text reaches keeps only the passes that change it, from the last one that covers it fully.
// The result is the passes' own, bit for bit, as long as no two texts reach the same pixel; Draw then
// declines and the caller draws pass by pass. A text's working is kept while the text is drawn (and for
// a few frames after, for values that come and go, such as picture types), so a text that stays the
// same from frame to frame costs one blend per pixel it changes. A new text as wide as one worked out
// lately (a time code that ticks) is worked out again only over the columns its glyphs changed.
class COutlinedTextStamps {
public:
    using Offsets = std::array<std::array<int, 2>, 8>;
    COutlinedTextStamps();
    ~COutlinedTextStamps();
    COutlinedTextStamps(const COutlinedTextStamps&) = delete;
    COutlinedTextStamps& operator=(const COutlinedTextStamps&) = delete;

    // Draws the non-empty texts, their y less yOrigin, onto a 32-bit image, keeping its alpha. False,
    // with nothing drawn, when two texts would reach the same pixel or the image is not 32-bit.
    bool Draw(QImage& target, int yOrigin, const std::vector<BurnInText>& texts, const CGlyphSet& glyphs,
              int textLevel, int outlineLevel, const Offsets& offsets);
    // The same straight onto a frame's rows (3 or 4 bytes a pixel; a fourth byte is kept), sparing a
    // canvas's copy in and out when nothing else is drawn.
    bool Draw(const FrameRows& target, int yOrigin, const std::vector<BurnInText>& texts, const CGlyphSet& glyphs,
              int textLevel, int outlineLevel, const Offsets& offsets);
    // The same onto a decoded YUV picture, for an encoder that takes YUV: the greys blend into the luma,
    // and each chroma sample moves towards grey by the mean cover of the pixels that share it (4 of a
    // 2 x 2 block in 4:2:0, 4 of a row in 4:1:1). Not the
    // RGB drawing's bytes, but the same look, without converting the rows to RGB and back.
    bool Draw(const YuvRows& target, const std::vector<BurnInText>& texts, const CGlyphSet& glyphs, int textLevel,
              int outlineLevel, const Offsets& offsets);
    void Clear();
    // How many texts were worked out from another text's working rather than whole.
    uint64_t PartlyWorkedOut() const { return m_partly; }

private:
    struct Stamp;
    struct Placed {
        const Stamp* stamp;
        int x, y;
    };
    std::shared_ptr<const Stamp> Find(const QString& text, const CGlyphSet& glyphs);
    // The non-empty texts' stamps and places (y less yOrigin), the stamps held in hold; false when two
    // would reach the same pixel. The greys are taken as the passes take them.
    bool Place(int yOrigin, const std::vector<BurnInText>& texts, const CGlyphSet& glyphs, int textLevel,
               int outlineLevel, const Offsets& offsets, std::vector<Placed>& placed,
               std::vector<std::shared_ptr<const Stamp>>& hold);
    // The pixels of columns [from, to) (relative to the text's corner) of the outlined drawing of the
    // coverage in m_cover, row by row, appended to out's pixels and passes (its bounds left alone).
    void WorkOut(int from, int to, Stamp& out);

    // What the kept stamps were made with.
    const CGlyphSet* m_glyphs = nullptr;
    int m_lineHeight = 0, m_textLevel = -1, m_outlineLevel = -1;
    Offsets m_offsets{};
    struct Kept {
        std::shared_ptr<const Stamp> stamp;
        uint64_t drawn = 0; // the Draw that last used it
    };
    std::unordered_map<QString, Kept> m_stamps;
    uint64_t m_draws = 0;
    // The stamps made last, for texts that differ from them in a few glyphs.
    std::vector<std::shared_ptr<const Stamp>> m_recent;
    std::unique_ptr<Stamp> m_part; // the changed columns of a stamp made from another
    uint64_t m_partly = 0;
    // Working space of a stamp being made: the text's coverage (m_coverWidth x lineHeight); per pixel of
    // the columns worked out, the passes noted, the grey of the last full cover (-1: none), the passes
    // after it.
    std::vector<uint8_t> m_cover;
    int m_coverWidth = 0;
    std::vector<uint8_t> m_count;
    std::vector<int16_t> m_base;
    std::vector<uint16_t> m_ops;
    std::vector<uint16_t> m_chromaCover; // a YUV drawing's cover sums per chroma sample
};

class CBurnInCanvas {
public:
    // A canvas for the band rows of frames `width` pixels wide. False when it cannot be made.
    bool Create(int width, BandRows band);
    void Release()
    {
        m_image = QImage();
        m_stamps->Clear();
    }
    bool IsNull() const { return m_image.isNull(); }
    const BandRows& Band() const { return m_band; }
    QImage& Image() { return m_image; }
    const QImage& Image() const { return m_image; }

    // Frame to canvas and back over the band rows; storing blends with BlendRow when transparency is
    // not 0 (pixels the drawing did not change stay exactly as they were).
    void Load(const FrameRows& frame);
    void Store(const FrameRows& frame, int transparency);
    // Every band pixel set to the colour (alpha included).
    void Fill(QRgb colour);

    // Drawing, in frame coordinates (top-down, y the top of the text cell). Text blends its glyphs
    // into the canvas; boxes and images are clipped to the band.
    void FillBox(int left, int top, int right, int bottom, QRgb colour);
    void Text(int x, int y, const QString& text, QColor colour, const CGlyphSet& glyphs);
    void Image(const CImage& image, int x, int y);
    // The outlined texts drawn on this canvas, kept from frame to frame.
    COutlinedTextStamps& Stamps() { return *m_stamps; }

private:
    BandRows m_band;
    QImage m_image; // ARGB32, width x band height; row 0 is the band's top row
    std::unique_ptr<COutlinedTextStamps> m_stamps = std::make_unique<COutlinedTextStamps>();
};

// A transparent overlay's bottom-up ARGB32 frame of W x H: inside the band the colour canvas's colours
// with the mask canvas's blue as alpha, elsewhere the grey given at alpha 0.
void WriteAlphaFrame(uint8_t* out, int width, int height, BandRows band, const CBurnInCanvas& colour,
                     const CBurnInCanvas& mask, uint8_t grey);

// Every non-empty text once, offset by (dx, dy); with a box colour, the text's box (margin pixels to the
// left and right, the cell's height) is filled first.
void DrawTextsOnce(CBurnInCanvas& canvas, const std::vector<BurnInText>& texts, const CGlyphSet& glyphs,
                   QColor colour, int dx, int dy, const QColor* boxColour, int margin);
// The drawing of a set of texts as the layers do it: with the background flag, a box in the outline grey
// behind each text (margin pixels to the left and right, the cell's height) and the texts in the text
// grey; without it, the texts eight times in the outline grey at the outline offsets, then once in the
// text grey. Empty texts draw nothing.
void DrawOutlinedTexts(CBurnInCanvas& canvas, const std::vector<BurnInText>& texts, const CGlyphSet& glyphs,
                       int textLevel, int outlineLevel, bool background, int margin, int outlineOffset = 2);

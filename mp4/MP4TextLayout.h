#pragma once
// Where the MP4 drawing filters put their item texts: the fixed title-safe grid (80 % or 90 %) and the
// advanced layout of free positions (rotated with the video in the layer filter), the band of rows that
// can receive text, and the band's bytes in a bottom-up frame. Pure integer layout maths; the filters
// measure the font's "8" cell and draw.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "foundation/GlyphText.h"

#include "mp4/MP4BurnItems.h"

// The outline offset of the drawing passes.
constexpr int kMP4OutlineOffset = 2;

struct MP4ItemPlace {
    int x = 0;
    int y = 0; // top-down, the top of the text cell
};

struct MP4Layout {
    std::array<MP4ItemPlace, kMP4ItemBits> item{};
    MP4ItemPlace custom;
    MP4ItemPlace logo;
    int h = 0;  // text height in pixels
    int cw = 0; // cell of "8"
    int ch = 0;
    int firstRow = 0; // the band, top-down rows [firstRow, lastRow)
    int lastRow = 0;
    // Fixed layouts: the grid.
    std::array<int, 6> column{};
    std::array<int, 7> line{}; // line[1] the lowest
};

// The text height of the fixed layouts: 55 thousandths of the frame height.
int MP4FixedTextHeight(int H);
// The text height of the advanced layout from the option's size in thousandths.
int MP4AdvancedTextHeight(int H, int fontSize);

// The fixed layout's title-safe width Ws and the character width cw2 the font must be made with (equal to
// cw when the measured font serves) for the pixel aspect ratio px : py and the 4:3 area.
void MP4FixedSafeWidth(int W, int H, int v, int cw, bool area43, uint32_t px, uint32_t py, int *cw2, int *Ws);

// The grid of the fixed layout from the final font cell, with each item's cell and the band.
MP4Layout MP4FixedLayout(const MP4DrawingOptions &o, int W, int H, int v, int h, int cw, int ch, int Ws);

// The advanced layout for a rotation of 0, 90, 180 or 270 degrees (the alpha filter passes 0 and no
// logo); logoWidth and logoHeight are 0 without a logo.
MP4Layout MP4AdvancedLayout(const MP4DrawingOptions &o, int W, int H, int h, int cw, int ch, int rotation,
                            uint32_t px, uint32_t py, int logoWidth, int logoHeight);

// The band's bytes in a bottom-up frame of W x H pixels: offset and length; the whole frame when the band
// would run past it.
struct MP4BandBytes {
    size_t offset = 0;
    size_t length = 0;
};
MP4BandBytes MP4BandOfRows(int W, int H, int bytesPerPixel, int firstRow, int lastRow);

// The order in which the items are drawn (timecode and user bits never are).
extern const std::array<int, 17> kMP4DrawOrder;

// The glyphs and layout a filter draws with: the font made (bold "Courier New" at 55 thousandths of the
// height for the fixed layouts, the option's face, size and style for the advanced one), corrected for the
// pixel aspect, measured, and the layout made from its cell. Renders glyphs: call on the owner's thread
// where possible. False when no glyphs could be made.
struct MP4ItemDrawing {
    std::shared_ptr<const CGlyphSet> glyphs;
    MP4Layout layout;
};
bool MP4BuildItemDrawing(MP4DrawingOptions &o, int W, int H, uint32_t px, uint32_t py, int rotation, int logoWidth,
                         int logoHeight, MP4ItemDrawing *out);

#pragma once
// The layouts, item texts and drawing that the HDV burn-in layer and the transparent overlay share: the
// "Advanced" layout (every item, the custom text and the logo at a position of their own) and the two
// fixed layouts (a grid of three rows and six columns at the bottom of the 80 % or 90 % title-safe
// area), the fonts and glyphs they draw with, the band of rows that holds drawn pixels, and the texts of
// one frame. Configured on the user-interface thread; Prepare and the per-frame calls run on the
// drawing filter's streaming thread (glyphs the user-interface thread prepared are found in the cache).
#include <QString>
#include <array>
#include <memory>
#include <vector>

#include "foundation/BurnInItemDrawing.h"
#include "foundation/TimeFormatter.h"
#include "hdv/M2TBurnInTexts.h"

class CImage;

namespace hdv {

class CM2TBurnInDrawing : public CBurnInItemDrawing<BurnInTextSettings, kItemCount> {
public:
    CM2TBurnInDrawing();
    ~CM2TBurnInDrawing();

    // ---- settings without setters
    int32_t centuryThreshold = 90;

    // ---- layout
    // Works out fonts, positions and the band for a working frame of W x H with the pixel aspect x : y.
    // A fixed layout switches the custom text and formats off first. False when the font cannot be had.
    bool Prepare(int width, int height, PixelAspect aspect, bool withLogo);
    const std::array<int, 3>& Rows() const { return m_rows; }
    int TextAreaWidth() const { return m_textArea; }
    // Left and top edge of an item (position index) in the layout.
    int ItemX(int item) const { return m_x[size_t(item)]; }
    int ItemY(int item) const { return m_y[size_t(item)]; }
    // Moves every pixel position (crop): a position x becomes x - dx, y becomes y - dy.
    void Offset(int dx, int dy);
    // The logo as drawn (the scaled copy or the image itself), null without a logo.
    const CImage* DrawnLogo() const;

    // ---- one frame
    // The texts of every selected item (position index order; custom text at kItemCustomText).
    void FormatItems(const FramePacks& packs, int64_t frameCounter, const FrameDateTime& date, double linePeriod,
                     bool overlay, const QString* stillProgress);

private:
    int ScaleLogo(int height);

    int m_textArea = 0;
    std::array<int, 3> m_rows{};
    CShutterCache m_shutter;
};

} // namespace hdv

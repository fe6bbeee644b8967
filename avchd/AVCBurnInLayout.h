#pragma once
// Where the AVCHD burn-in layer and transparent overlay put their texts: the fixed grid (six rows of
// items at the bottom of the 80 % or 90 % title-safe area, in bold "Courier New"), the free layout of
// percent positions in the configured font, the logo's place, the band of rows that can hold drawn
// pixels, and the overlay's crop to the box around the selected items. Prepare renders glyphs: call it
// once on the user-interface thread for the sizes the streaming thread will use, so that thread only
// finds them in the cache.
#include <QRect>
#include <QString>
#include <array>
#include <memory>
#include <vector>

#include "avchd/AVCMetaItems.h"
#include "foundation/BurnInCanvas.h"
#include "foundation/Images.h"

// The items in the order they are drawn.
extern const std::array<int, 19> kAVCDrawOrder;

class CAVCBurnInLayout {
public:
    // Fonts, positions and band for frames of W x H with pixel aspect a, from the settings' layout, font
    // and places (the item bits' slots, the custom text's and the logo's). The logo (not owned) is placed
    // at `logoThousandths` of the frame height (0: its own). False when no glyphs can be had.
    bool Prepare(const AVCBurnInSettings& s, int width, int height, PixelAspect aspect, uint32_t mask,
                 bool customText, const CImage* logo, int logoThousandths, const QString& extraCharacters);
    void Release();
    bool Prepared() const { return m_glyphs != nullptr; }

    // The overlay's crop box in the prepared layout (left, top, width, height); empty when the rules give
    // no positive width or height. customFormats: a custom date or time format is on; gpsDms: positions
    // are printed in degrees, minutes and seconds.
    QRect CropBox(uint32_t mask, bool customText, bool customFormats, bool gpsDms) const;
    // Moves every position by (-dx, -dy) and makes the band the whole cropped frame.
    void Crop(const QRect& box);

    const CGlyphSet* Glyphs() const { return m_glyphs.get(); }
    BandRows Band() const { return m_band; }
    int CharWidth() const { return m_g; }
    int CellHeight() const { return m_B; }
    int FontPixels() const { return m_w; }
    int Margin() const { return m_B / 6; }
    const std::array<int, 6>& Columns() const { return m_columns; } // c0, c0b, c1, c2, c3, c4
    const std::array<int, 6>& Rows() const { return m_rows; }       // r0 to r5
    int TextAreaWidth() const { return m_area; }
    int ItemX(int item) const { return m_x[size_t(item)]; }
    int ItemY(int item) const { return m_y[size_t(item)]; }
    int CustomX() const { return m_customX; }
    int CustomY() const { return m_customY; }
    int LogoX() const { return m_logoX; }
    int LogoY() const { return m_logoY; }
    // The logo as drawn: the scaled copy, or the caller's image; null without one.
    const CImage* DrawnLogo() const { return m_scaledLogo ? m_scaledLogo.get() : m_logo; }

    // The enabled non-empty texts at their places, in drawing order (the custom text last).
    std::vector<BurnInText> PlacedTexts(const CAVCMetaItems& items, uint32_t mask, bool customText) const;

private:
    bool m_advanced = false;
    std::shared_ptr<const CGlyphSet> m_glyphs;
    int m_width = 0, m_height = 0;
    int m_g = 0, m_B = 0, m_w = 0, m_area = 0;
    std::array<int, 6> m_columns{}, m_rows{};
    std::array<int, ItemCount> m_x{}, m_y{};
    int m_customX = 0, m_customY = 0, m_logoX = 0, m_logoY = 0;
    BandRows m_band;
    const CImage* m_logo = nullptr;
    std::unique_ptr<CImage> m_scaledLogo;
};

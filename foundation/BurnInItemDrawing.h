#pragma once
// What the drawings of the item-table families (HDV and program streams) hold once prepared for a frame
// size: the size and pixel aspect, the glyphs and the cell they draw in, every slot's position, the fixed
// layouts' columns, the band of rows that holds drawn pixels, the logo scaled to the frame, and the texts
// of one frame. The family's Prepare fills them; the layer and the overlay read them.
#include <QString>
#include <array>
#include <memory>
#include <vector>

#include "foundation/BurnInCanvas.h"
#include "foundation/BurnInSettings.h"
#include "foundation/Images.h"

template <class Text, int Items>
class CBurnInItemDrawing : public BurnInSettings<Text, Items> {
    using Settings = BurnInSettings<Text, Items>;

public:
    using Settings::Settings;
    using Settings::kCustomSlot;
    using Settings::kSlots;

    bool Prepared() const { return m_glyphs != nullptr; }
    void Release()
    {
        m_glyphs.reset();
        m_scaledLogo.reset();
        m_band = {};
    }
    BandRows Band() const { return m_band; }
    void SetBand(BandRows band) { m_band = band; }
    int Width() const { return m_width; }
    int Height() const { return m_height; }
    int CharWidth() const { return m_cw; }
    int CellHeight() const { return m_ch; }
    int FontPixels() const { return m_fontPixels; }
    int Margin() const { return m_ch / 6; }
    const std::array<int, 6>& Columns() const { return m_columns; }
    const CGlyphSet* Glyphs() const { return m_glyphs.get(); }
    int LogoPixelHeight() const { return m_logoHeight; }

    const std::array<QString, kSlots>& Texts() const { return m_texts; }
    // The selected non-empty texts at their places, the custom text last. Laid out right to left, the date
    // and time are placed at the mirror of their position in a mirrored device: the same pixels as left to
    // right, so they go out unchanged.
    std::vector<BurnInText> PlacedTexts() const
    {
        std::vector<BurnInText> out;
        for (size_t i = 0; i < size_t(Items); ++i)
            if (this->itemOn[i] && !m_texts[i].isEmpty()) out.push_back({m_x[i], m_y[i], m_texts[i]});
        if (this->advanced && this->customTextOn && !m_texts[kCustomSlot].isEmpty())
            out.push_back({m_x[kCustomSlot], m_y[kCustomSlot], m_texts[kCustomSlot]});
        return out;
    }

protected:
    int m_width = 0, m_height = 0;
    PixelAspect m_aspect;
    std::shared_ptr<const CGlyphSet> m_glyphs;
    int m_cw = 0, m_ch = 0, m_fontPixels = 0;
    std::array<int, kSlots> m_x{}, m_y{};
    std::array<int, 6> m_columns{};
    BandRows m_band;
    std::unique_ptr<CImage> m_scaledLogo;
    int m_logoHeight = 0;
    std::array<QString, kSlots> m_texts;
};

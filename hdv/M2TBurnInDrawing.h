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

#include "foundation/BurnInCanvas.h"
#include "foundation/TimeFormatter.h"
#include "hdv/M2TBurnInTexts.h"

class CImage;

namespace hdv {

class CM2TBurnInDrawing {
public:
    CM2TBurnInDrawing();
    ~CM2TBurnInDrawing();

    // ---- settings (the setters of the filters)
    void SetSceneDisplay(uint32_t on, uint32_t count, uint32_t countInFrames);
    void SetTextLevels(uint32_t textLevel, uint32_t outlineLevel, int32_t transparency, bool background);
    void SetPositions(int32_t mode, const uint8_t* positions, bool area43);
    void SetItems(uint32_t mask, bool progressAsFrameNumber);
    void SetCustomText(const QString& sourcePath, bool on, uint32_t packedPosition, const QString& text);
    void SetFont(const QString& face, int32_t height, uint32_t style);
    void SetTimeShift(bool on, int32_t years, int32_t months, int32_t days, int32_t hours, int32_t minutes,
                      int32_t seconds);
    void SetDateFormat(const QString& templ);
    void SetTimeFormat(const QString& templ);
    // The formatter's locale; the right-to-left flag follows the locale's text direction.
    void SetLocale(LCID lcid);
    // The logo (not owned), its packed position (x in bits 8-15, y in 0-7), height (thousandths of the
    // frame height, 0: its own) and transparency.
    void SetLogo(const CImage* logo, uint32_t packedPosition, int32_t height, int32_t transparency);

    // ---- settings without setters
    uint32_t sceneOn = 0, sceneCount = 5, countInFrames = 0;
    uint32_t textLevel = 235, outlineLevel = 0;
    int32_t transparency = 0;
    bool background = false;
    bool advanced = false;
    int32_t titleSafe = 90;
    bool area43 = false;
    std::array<bool, kItemCount> itemOn;
    bool progressAsFrameNumber = false;
    bool customTextOn = false;
    QString customText;
    FileNameParts nameParts;
    QString fontFace = QStringLiteral("Courier New");
    int32_t fontHeight = 50;
    uint32_t fontStyle = 0;
    std::array<int, kItemSlots> posX{}, posY{}; // percent
    bool timeShiftOn = false;
    int32_t shift[6] = {};
    bool customDateOn = false, customTimeOn = false;
    QString dateTemplate, timeTemplate;
    CTimeFormatter formatter;
    bool rightToLeft = false;
    int32_t dateFormat = 1, centuryThreshold = 90, dropNotation = 0, metaSource = 0;
    const CImage* logo = nullptr;
    int32_t logoHeight = 100, logoTransparency = 0;

    // ---- layout
    // Works out fonts, positions and the band for a working frame of W x H with the pixel aspect x : y.
    // A fixed layout switches the custom text and formats off first. False when the font cannot be had.
    bool Prepare(int width, int height, PixelAspect aspect, bool withLogo);
    bool Prepared() const { return m_glyphs != nullptr; }
    void Release();
    BandRows Band() const { return m_band; }
    void SetBand(BandRows band) { m_band = band; }
    int Width() const { return m_width; }
    int Height() const { return m_height; }
    int CharWidth() const { return m_cw; }
    int CellHeight() const { return m_ch; }
    int FontPixels() const { return m_fontPixels; }
    int Margin() const { return m_margin; }
    const std::array<int, 6>& Columns() const { return m_columns; }
    const std::array<int, 3>& Rows() const { return m_rows; }
    int TextAreaWidth() const { return m_textArea; }
    // Left and top edge of an item (position index) in the layout.
    int ItemX(int item) const { return m_x[size_t(item)]; }
    int ItemY(int item) const { return m_y[size_t(item)]; }
    // Moves every pixel position (crop): a position x becomes x - dx, y becomes y - dy.
    void Offset(int dx, int dy);
    const CGlyphSet* Glyphs() const { return m_glyphs.get(); }
    // The logo as drawn (the scaled copy or the image itself), null without a logo.
    const CImage* DrawnLogo() const;
    int LogoPixelHeight() const { return m_logoHeight; }

    // ---- one frame
    // The texts of every selected item (position index order; custom text at kItemCustomText).
    void FormatItems(const FramePacks& packs, int64_t frameCounter, const FrameDateTime& date, double linePeriod,
                     bool overlay, const QString* stillProgress);
    const std::array<QString, kItemSlots>& Texts() const { return m_texts; }
    // The selected non-empty texts at their places.
    std::vector<BurnInText> PlacedTexts() const;

    // The settings as the texts read them.
    BurnInTextSettings TextSettings() const;

private:
    int ScaleLogo(int height);
    QString ExtraCharacters() const;

    int m_width = 0, m_height = 0;
    PixelAspect m_aspect;
    std::shared_ptr<const CGlyphSet> m_glyphs;
    int m_cw = 0, m_ch = 0, m_fontPixels = 0, m_margin = 0, m_textArea = 0;
    std::array<int, kItemSlots> m_x{}, m_y{};
    std::array<int, 6> m_columns{};
    std::array<int, 3> m_rows{};
    BandRows m_band;
    std::unique_ptr<CImage> m_scaledLogo;
    int m_logoHeight = 0;
    std::array<QString, kItemSlots> m_texts;
    CShutterCache m_shutter;
};

} // namespace hdv

#pragma once
// The drawing and output options every burn-in and overlay job takes from its owner before it builds:
// resize sizes, scene display, grey levels, custom text, font, time shift, custom date and time formats
// and the logo. The setters clamp as the owners expect; the jobs read the fields when they configure
// their drawing filter and output stage.
#include <QString>
#include <cstdint>
#include <memory>

#include "foundation/Images.h"
#include "foundation/LocaleIds.h"
#include "platform/Types.h"

struct BurnInOutputSettings;

struct BurnInResizeBox {
    bool on = false;
    int32_t width = 0, height = 0;
    // Below 16 in either dimension: off. Otherwise the flag, both sizes cut to multiples of 4.
    void Set(int32_t w, int32_t h, bool enable);
};

class CBurnInJobOptions {
public:
    void SetWmvResize(int32_t width, int32_t height, bool on);
    void SetAviResize(int32_t width, int32_t height, bool on) { m_avi.Set(width, height, on); }
    void SetMpgResize(int32_t width, int32_t height, bool on) { m_mpg.Set(width, height, on); }
    // On and the unit clamped to 1, the count to 999.
    void SetSceneDisplay(uint32_t on, uint32_t count, uint32_t countInFrames);
    // Levels in percent of 235; transparency in percent.
    void SetTextLevels(uint32_t textPercent, uint32_t outlinePercent, int32_t transparency, bool background);
    void SetCustomText(bool on, const QString& text, uint32_t packedPosition);
    void SetFont(const QString& face, int32_t size, uint32_t style);
    void SetTimeShift(bool on, int32_t years, int32_t months, int32_t days, int32_t hours, int32_t minutes,
                      int32_t seconds);
    void SetDateFormat(const QString& templ);
    void SetTimeFormat(const QString& templ);
    // 0, or the system error of a logo that cannot be loaded (the job then holds no logo).
    DWORD SetLogoImage(const QString& path, bool on, uint32_t packedPosition, int32_t height, int32_t transparency);

    uint32_t TextLevel() const { return m_textLevel; }
    uint32_t OutlineLevel() const { return m_outlineLevel; }

    // The three output sizes as the output stage takes them.
    void PutResizes(BurnInOutputSettings& s) const;

protected:
    BurnInResizeBox m_wmv, m_avi, m_mpg;
    bool m_wmvResizeFlag = true;
    uint32_t m_sceneOn = 0, m_sceneCount = 5, m_countInFrames = 0;
    uint32_t m_textLevel = 188, m_outlineLevel = 94;
    int32_t m_transparency = 0;
    bool m_background = false;
    bool m_customTextOn = false;
    QString m_customText;
    uint32_t m_customTextPosition = 0;
    QString m_fontFace = QStringLiteral("Courier New");
    int32_t m_fontSize = 50;
    uint32_t m_fontStyle = 1;
    bool m_timeShiftOn = false;
    int32_t m_shift[6] = {};
    bool m_customDateOn = false, m_customTimeOn = false;
    QString m_customDate, m_customTime;
    std::unique_ptr<CImage> m_logo;
    uint32_t m_logoPosition = 0;
    int32_t m_logoHeight = 0, m_logoTransparency = 0;
};

// The options above with the item settings the owner writes as fields (the HDV and program-stream jobs),
// and their handing to a drawing filter: the burn-in layer, the overlay filter or the still's layer.
class CBurnInItemOptions : public CBurnInJobOptions {
public:
    bool m_localeOn = false;
    LCID m_lcid = 0;
    bool m_progressAsFrameNumber = false;
    int32_t m_dateFormat = 1, m_dropNotation = 0;
    int32_t m_layoutMode = 2;
    bool m_area43 = false;
    uint32_t m_itemMask = 0;
    const uint8_t* m_positions = nullptr; // the owner's 64-byte record

protected:
    // Levels, layout and positions, items, custom text and font. The positions go before the custom text,
    // whose position they would overwrite; the families' filters take the layout and the positions in
    // either order.
    template <class Filter> void ApplyItemTexts(Filter* f, const QString& input) const
    {
        f->SetTextLevels(m_textLevel, m_outlineLevel, m_transparency, m_background);
        if constexpr (requires { f->SetPositions(m_layoutMode, m_positions, m_area43); })
            f->SetPositions(m_layoutMode, m_positions, m_area43);
        else
            f->SetPositions(m_positions, m_layoutMode, m_area43);
        f->SetItems(m_itemMask, m_progressAsFrameNumber);
        f->SetCustomText(input, m_customTextOn, m_customTextPosition, m_customText);
        f->SetFont(m_fontFace, m_fontSize, m_fontStyle);
    }
    // The locale and the custom date and time formats, where the owner set them.
    template <class Filter> void ApplyItemFormats(Filter* f) const
    {
        if (m_localeOn) f->SetLocale(m_lcid);
        if (m_customDateOn) f->SetDateFormat(m_customDate);
        if (m_customTimeOn) f->SetTimeFormat(m_customTime);
    }
    template <class Filter> void ApplyTimeShift(Filter* f) const
    {
        f->SetTimeShift(m_timeShiftOn, m_shift[0], m_shift[1], m_shift[2], m_shift[3], m_shift[4], m_shift[5]);
    }
};

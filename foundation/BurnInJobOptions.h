#pragma once
// The drawing and output options every burn-in and overlay job takes from its owner before it builds:
// resize sizes, scene display, grey levels, custom text, font, time shift, custom date and time formats
// and the logo. The setters clamp as the owners expect; the jobs read the fields when they configure
// their drawing filter and output stage.
#include <QString>
#include <cstdint>
#include <memory>

#include "foundation/Images.h"
#include "platform/Types.h"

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

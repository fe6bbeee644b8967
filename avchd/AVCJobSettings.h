#pragma once
// What the AVCHD burn-in and transparent-overlay jobs share: the recording-date source, the item and text
// settings with their setters and normalisation, the AVI resize, and handing them to a drawing filter.
#include <QString>
#include <algorithm>

#include "avchd/AVCDateSource.h"
#include "foundation/GraphJob.h"
#include "foundation/LocaleIds.h"
#include "platform/Types.h"

class CAVCJobSettings : public CGraphJob {
public:
    CAVCJobSettings();

    void SetAviResize(int32_t width, int32_t height, bool on);
    void SetSceneDisplay(uint32_t startOnly, uint32_t duration, uint32_t inFrames);
    // Levels are percentages of 235; the transparency is kept as given.
    void SetTextLevels(uint32_t textPercent, uint32_t outlinePercent, int32_t transparency, bool background);
    void SetCustomText(bool on, uint32_t packedPosition, const QString& text);
    void SetFont(const QString& face, int32_t height, uint32_t style);
    void SetDateFormat(const QString& format);
    void SetTimeFormat(const QString& format);
    void SetTimeShift(bool on, int32_t years, int32_t months, int32_t days, int32_t hours, int32_t minutes,
                      int32_t seconds)
    {
        m_date.SetTimeShift(on, years, months, days, hours, minutes, seconds);
    }

    // ---- fields the owner writes before Build
    AVCDateSource m_date; // kind: the user's choice; Build puts the kind used
    bool m_localeOn = false;
    LCID m_lcid = 0;
    bool m_progressAsFrameNumber = false;
    int32_t m_dateFormat = 1;
    int32_t m_dropNotation = 0;
    bool m_gpsDecimal = false, m_gpsImperial = false;
    int32_t m_layoutMode = 2;
    bool m_area43 = false;
    uint32_t m_itemMask = 0;
    const uint8_t* m_positions = nullptr; // the owner's 64-byte array, valid until Build returns

    // What tests and the owner read.
    bool AviResize() const { return m_aviResize; }
    int32_t AviWidth() const { return m_aviWidth; }
    int32_t AviHeight() const { return m_aviHeight; }
    uint32_t SceneStartOnly() const { return m_sceneStartOnly; }
    uint32_t SceneDuration() const { return m_sceneDuration; }
    uint32_t SceneInFrames() const { return m_sceneInFrames; }
    uint32_t TextLevel() const { return m_textLevel; }
    uint32_t OutlineLevel() const { return m_outlineLevel; }
    uint32_t PictureAspectX() const { return m_aspectX; }
    uint32_t PictureAspectY() const { return m_aspectY; }

protected:
    // The text settings as the drawing filters take them (the layer and the overlay share their names).
    template <class Filter> void ApplyTextSettings(Filter* f, const QString& input) const
    {
        f->SetLayout(m_layoutMode, m_positions, m_area43);
        f->SetItems(m_itemMask, m_progressAsFrameNumber);
        f->SetCustomText(input, m_customTextOn, m_customTextPosition, m_customText);
        f->SetFont(m_fontFace, m_fontHeight, m_fontStyle);
        f->SetItemOptions(m_dateFormat, m_dropNotation, m_gpsDecimal, m_gpsImperial);
        if (m_localeOn) f->SetLocale(m_lcid);
        if (m_customDateOn) f->SetDateFormat(m_customDate);
        if (m_customTimeOn) f->SetTimeFormat(m_customTime);
    }

    bool m_customDateOn = false, m_customTimeOn = false;
    QString m_customDate, m_customTime;
    bool m_customTextOn = false;
    uint32_t m_customTextPosition = 0;
    QString m_customText;
    bool m_aviResize = false;
    int32_t m_aviWidth = 0, m_aviHeight = 0;
    uint32_t m_sceneStartOnly = 0, m_sceneDuration = 5, m_sceneInFrames = 0;
    uint32_t m_textLevel = 188, m_outlineLevel = 94;
    int32_t m_transparency = 0;
    bool m_background = false;
    QString m_fontFace = QStringLiteral("Courier New");
    int32_t m_fontHeight = 50;
    uint32_t m_fontStyle = 1;
    uint32_t m_aspectX = 1, m_aspectY = 1;
};

// The resize setters' rule: sizes below 16 switch resizing off and keep the stored size; otherwise the
// flag is taken and both sizes are cut down to multiples of 4.
void SetJobResize(int32_t width, int32_t height, bool on, bool* flag, int32_t* storedWidth, int32_t* storedHeight);

#pragma once
// What a burn-in layer or transparent overlay is told, for the families whose items come from a table of
// mask bits and percent positions (HDV and program streams): the scene display, the text levels, the
// layout, the items, the custom text, the font, the time shift, the date and time formats, the locale
// and the logo, with the filters' setters. Configured on the user-interface thread before the stream
// starts; read by the drawing on the streaming thread.
#include <QString>
#include <algorithm>
#include <array>
#include <cstdint>

#include "foundation/LocaleIds.h"
#include "foundation/TimeFormatter.h"
#include "foundation/TimeShift.h"

class CImage;

// The items the HDV and program-stream tables share, at the same places in both; what a family adds (its
// own items, the custom text, the logo) follows from kTableItemCount on.
enum BurnInTableItem : int {
    kItemTimecode = 0,
    kItemUserBits = 1,
    kItemFileProgress = 2,
    kItemFrameType = 3,
    kItemRecTime = 4,
    kItemRecDate = 5,
    kItemShutter = 6,
    kItemIris = 7,
    kItemStabiliser = 8,
    kItemGain = 9,
    kItemExposure = 10,
    kItemFocusMode = 11,
    kItemFocusDistance = 12,
    kItemWhiteBalance = 13,
    kTableItemCount = 14,
};

// What the date, time and progress texts read besides the frame.
struct BurnInTextFormats {
    int32_t sourceKind = 2; // MetaSourceKind
    int32_t dropNotation = 0;
    int32_t dateFormat = 1;
    bool frameNumber = false; // file progress as the frame number
    bool customDate = false, customTime = false;
    QString dateTemplate, timeTemplate;
};

// Items positions 0 to Items - 1 are the table's items; Items is the custom text's, Items + 1 the logo's.
template <class Text, int Items>
struct BurnInSettings {
    static constexpr int kCustomSlot = Items, kLogoSlot = Items + 1, kSlots = Items + 2;

    // From the family's item table (mask bit and default position of each item).
    template <class ItemInfo>
    explicit BurnInSettings(const std::array<ItemInfo, Items>& table)
    {
        for (size_t i = 0; i < size_t(Items); ++i) {
            maskBits[i] = table[i].maskBit;
            posX[i] = table[i].defaultX;
            posY[i] = table[i].defaultY;
        }
        posX[kCustomSlot] = 5;
        posY[kCustomSlot] = 90;
        posX[kLogoSlot] = 10;
        posY[kLogoSlot] = 10;
    }

    void SetSceneDisplay(uint32_t on, uint32_t count, uint32_t inFrames)
    {
        sceneOn = std::min<uint32_t>(on, 1);
        sceneCount = std::min<uint32_t>(count, 999);
        countInFrames = std::min<uint32_t>(inFrames, 1);
    }
    void SetTextLevels(uint32_t textLvl, uint32_t outline, int32_t transp, bool box)
    {
        textLevel = std::min<uint32_t>(textLvl, 235);
        outlineLevel = std::min<uint32_t>(outline, 235);
        transparency = Transparency(transp);
        background = box;
    }
    // Layout 0 free, 1 fixed at 80 %, anything else fixed at 90 %; the x and y percent of item bit k are
    // bytes 2k and 2k + 1 of `positions` (none: the positions stay).
    void SetPositions(int32_t layout, const uint8_t* positions, bool area)
    {
        advanced = layout == 0;
        titleSafe = layout == 0 ? 0 : layout == 1 ? 80 : 90;
        area43 = area;
        if (!positions) return;
        for (size_t i = 0; i < size_t(Items); ++i) {
            posX[i] = positions[2 * maskBits[i]];
            posY[i] = positions[2 * maskBits[i] + 1];
        }
    }
    void SetItems(uint32_t mask, bool progressAsFrameNumber)
    {
        for (size_t i = 0; i < size_t(Items); ++i) itemOn[i] = (mask >> maskBits[i]) & 1;
        text.frameNumber = progressAsFrameNumber;
    }
    // The position packs x in bits 8-15 and y in bits 0-7.
    void SetCustomText(const QString& sourcePath, bool on, uint32_t packedPosition, const QString& t)
    {
        nameParts.SetPath(sourcePath);
        customText = t;
        customTextOn = on && !t.isEmpty();
        posX[kCustomSlot] = int((packedPosition >> 8) & 0xFF);
        posY[kCustomSlot] = int(packedPosition & 0xFF);
    }
    void SetFont(const QString& face, int32_t height, uint32_t style)
    {
        fontFace = face;
        fontHeight = height;
        fontStyle = style;
    }
    // Off when all six offsets are 0.
    void SetTimeShift(bool on, int32_t years, int32_t months, int32_t days, int32_t hours, int32_t minutes,
                      int32_t seconds)
    {
        timeShiftOn = KeepTimeShift(shift, on, years, months, days, hours, minutes, seconds);
    }
    void SetDateFormat(const QString& templ)
    {
        text.dateTemplate = templ;
        text.customDate = true;
    }
    void SetTimeFormat(const QString& templ)
    {
        text.timeTemplate = templ;
        text.customTime = true;
    }
    // The formatter's locale; the right-to-left flag follows the locale's text direction.
    void SetLocale(LCID lcid)
    {
        formatter.SetLocale(lcid);
        rightToLeft = IsRightToLeftLocale(lcid);
    }
    // The logo (not owned), its packed position, height (thousandths of the frame height, 0: its own) and
    // transparency.
    void SetLogo(const CImage* image, uint32_t packedPosition, int32_t height, int32_t transp)
    {
        logo = image;
        posX[kLogoSlot] = int((packedPosition >> 8) & 0xFF);
        posY[kLogoSlot] = int(packedPosition & 0xFF);
        logoHeight = height;
        logoTransparency = Transparency(transp);
    }

    // The characters beyond Latin-1 the custom text and the custom formats may draw (for the glyphs).
    QString ExtraCharacters() const
    {
        QString extra;
        if (customTextOn) extra += ExpandFileNameTemplate(customText, nameParts);
        if (text.customDate || text.customTime)
            for (int slot = 0; slot < 42; ++slot) extra += formatter.LocaleString(slot);
        QString unique;
        for (QChar c : extra)
            if (c.unicode() > 0xFF && !unique.contains(c)) unique += c;
        return unique;
    }
    // What the fonts and the layout depend on, to a drawing that renders the glyphs ahead of the stream
    // (the family copies what its texts add).
    void CopyGlyphSettingsTo(BurnInSettings& probe) const
    {
        probe.advanced = advanced;
        probe.titleSafe = titleSafe;
        probe.area43 = area43;
        probe.fontFace = fontFace;
        probe.fontHeight = fontHeight;
        probe.fontStyle = fontStyle;
        probe.customTextOn = customTextOn;
        probe.customText = customText;
        probe.nameParts = nameParts;
        probe.formatter.SetLocale(formatter.Locale());
    }
    // The fixed layouts draw neither the custom text nor custom date and time formats.
    void ApplyLayoutLimits()
    {
        if (advanced) return;
        text.customDate = text.customTime = false;
        customTextOn = false;
    }

    std::array<int, Items> maskBits{};
    uint32_t sceneOn = 0, sceneCount = 5, countInFrames = 0;
    uint32_t textLevel = 235, outlineLevel = 0;
    int32_t transparency = 0;
    bool background = false;
    // The program-stream filters hold the transparencies to 0..100; the HDV ones take them as given.
    bool clampTransparency = false;
    bool advanced = false;
    int32_t titleSafe = 90;
    bool area43 = false;
    std::array<bool, Items> itemOn{};
    bool customTextOn = false;
    QString customText;
    FileNameParts nameParts;
    QString fontFace = QStringLiteral("Courier New");
    int32_t fontHeight = 50; // thousandths of the frame height
    uint32_t fontStyle = 0;  // bit 0 bold, bit 1 italic
    std::array<int, kSlots> posX{}, posY{}; // percent
    bool timeShiftOn = false;
    int32_t shift[6] = {};
    CTimeFormatter formatter;
    bool rightToLeft = false;
    Text text;
    const CImage* logo = nullptr;
    int32_t logoHeight = 100, logoTransparency = 0;

private:
    int32_t Transparency(int32_t t) const { return clampTransparency ? std::clamp(t, 0, 100) : t; }
};

// The setters a burn-in layer or overlay hands on to its settings as they are (the owner's thread, before
// the graph runs).
template <class Settings>
class CBurnInSettingSetters {
public:
    void SetSceneDisplay(uint32_t on, uint32_t count, uint32_t inFrames)
    {
        m_burnSettings.SetSceneDisplay(on, count, inFrames);
    }
    void SetItems(uint32_t mask, bool progressAsFrameNumber) { m_burnSettings.SetItems(mask, progressAsFrameNumber); }
    void SetCustomText(const QString& sourcePath, bool on, uint32_t packedPosition, const QString& text)
    {
        m_burnSettings.SetCustomText(sourcePath, on, packedPosition, text);
    }
    void SetFont(const QString& face, int32_t height, uint32_t style) { m_burnSettings.SetFont(face, height, style); }
    void SetTimeShift(bool on, int32_t years, int32_t months, int32_t days, int32_t hours, int32_t minutes,
                      int32_t seconds)
    {
        m_burnSettings.SetTimeShift(on, years, months, days, hours, minutes, seconds);
    }
    void SetDateFormat(const QString& templ) { m_burnSettings.SetDateFormat(templ); }
    void SetTimeFormat(const QString& templ) { m_burnSettings.SetTimeFormat(templ); }
    void SetLocale(LCID lcid) { m_burnSettings.SetLocale(lcid); }

protected:
    // The settings are the filter's own member: only the reference is kept here.
    explicit CBurnInSettingSetters(Settings& settings) : m_burnSettings(settings) {}

private:
    Settings& m_burnSettings;
};

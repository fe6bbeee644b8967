#pragma once
// The "Burn-in" page: whether the metadata is burned into every frame or only the start of the file, the
// text layout (the user's own positions, "Advanced", or a fixed title-safe layout), the text levels and the
// items burned in. It tells the Positioning and Appearance pages of its sheet when the layout changes.
#include "options/PropertyPage.h"

class COptBurnUser;
class COptBurnAppearance;

// BurnItemMask: bit i is the metadata item of slot i of the position table.
constexpr int kBurnItemRecTime = 1 << 4;
constexpr int kBurnItemRecDate = 1 << 5;
// Bits that belong to no item.
constexpr int kBurnItemlessBits = (1 << 11) | (1 << 16) | (1 << 17) | (1 << 18);

class COptBurn : public CPropertyPage
{
    Q_OBJECT
public:
    COptBurn();

    // Taken as unsigned: a flag above 1 becomes 1, a duration above 999 becomes 999, a unit above 1 becomes 1.
    void SetBurnPeriod(int startOfFile, int duration, int unit);
    // Brightnesses capped at 100, transparency at 99 (as unsigned); a background flag other than 1 is 0.
    void SetTextProperties(int textBrightness, int outlineBrightness, int transparency, int background);
    void GetTextProperties(int &textBrightness, int &outlineBrightness, int &transparency, int &background) const;

    bool OnInitDialog() override;
    bool OnKillActive() override;
    void OnOK() override;

    // The linked pages of the same sheet (either may be absent).
    COptBurnUser *m_pUser = nullptr;
    COptBurnAppearance *m_pAppearance = nullptr;
    int m_fileType = 0; // DVFileType of the tool's file, 0 for none
    uint8_t m_timeStamp = 0;
    int m_itemMask = 0;
    uint8_t m_customText = 0;
    uint8_t m_logo = 0;
    int m_layout = 0; // 0 Advanced, 1 fixed 80 %, 2 fixed 90 %
    uint8_t m_always43 = 0;
    int m_textBrightness = 0, m_outlineBrightness = 0, m_transparency = 0;
    int m_background = 0;
    int m_startOfFile = 0, m_duration = 5, m_unit = 0;

protected:
    void BuildControls() override;

private:
    void OnPeriodClicked(bool startOfFile);
    void OnLayoutClicked(bool advanced);
    void SetLinkedLayout(bool advanced);
};

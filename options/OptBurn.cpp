/*
 * Edits the burn-in settings: the period, the text layout and basic text properties, and the items
 * to show. The caller fills the members, partly through setters that limit the values;
 * OnInitDialog moves them into the controls, OnKillActive checks the number boxes and OnOK reads
 * everything back. The choice between the advanced and fixed layouts also drives two linked pages
 * through SetLinkedLayout, so their controls follow this page. The time stamp mode and the file
 * type restrict which items can be chosen.
 */
#include "options/OptBurn.h"

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QRadioButton>

#include "controls/UpDownEdit.h"
#include "options/OptBurnAppearance.h"
#include "options/OptBurnUser.h"

namespace
{
// Some of these numbers appear again as ids in kItems (1044, 1047, 1231 and 1232). They must stay
// equal, because OnInitDialog finds those item boxes through the constants.
enum : int {
    IDC_ALL_FRAMES = 1164,
    IDC_START_OF_FILE = 1165,
    IDC_DURATION = 1065,
    IDC_UNIT = 1166,
    IDC_ADVANCED = 1066,
    IDC_FIXED80 = 1052,
    IDC_FIXED90 = 1053,
    IDC_43 = 1061,
    IDC_TEXT_BRIGHT = 1055,
    IDC_OUTLINE_BRIGHT = 1059,
    IDC_TRANSPARENCY = 1063,
    IDC_BACKGROUND = 1036,
    IDC_ITEMS_GROUP = 1275,
    IDC_CUSTOM_TEXT = 1074,
    IDC_LOGO = 1075,
    IDC_EXPLANATION = 1276,
    IDC_FRAME_TYPE = 1047,
    IDC_AUDIO = 1044,
    IDC_REC_TIME = 1231,
    IDC_REC_DATE = 1232,
};

// Ties a check box to its bit in m_itemMask. The bit is part of the stored value, so it must not
// change when boxes are added or moved.
struct ItemBox {
    int bit;
    int id;
    const char *text;
};
// The array order sets the place in the grid, and the bit field alone sets the meaning in the
// mask. No box has bit 11 or bits 16 to 18, so a mask built by OnOK has 0 there.
constexpr ItemBox kItems[] = {
    {0, 1035, "Timecode"},         {1, 1046, "User bits"},
    {2, 1045, "File progress"},    {3, 1047, "Frame type (not DV)"},
    {4, 1231, "Rec time"},         {5, 1232, "Rec date"},
    {6, 1038, "Shutter speed"},    {7, 1037, "Iris"},
    {8, 1039, "Stabilizer"},       {9, 1040, "Gain"},
    {10, 1041, "Exposure mode"},   {12, 1043, "White balance"},
    {13, 1048, "Focus mode"},      {14, 1049, "Focus distance"},
    {15, 1044, "Audio (DV only)"}, {19, 1042, "Latitude"},
    {20, 1050, "Longitude"},       {21, 1067, "Altitude"},
    {22, 1068, "Speed"},           {23, 1069, "Track"},
};

// File type 0 allows both this item and the audio item. Type 9 allows audio but not the frame
// type, and a type above 9 allows neither.
bool FrameTypeApplies(int fileType)
{
    return fileType == 0 || (fileType >= 4 && fileType <= 8);
}
bool AudioApplies(int fileType)
{
    return fileType == 0 || (fileType >= 1 && fileType <= 3) || fileType == 9;
}

} // namespace

COptBurn::COptBurn()
    : CPropertyPage(135, QStringLiteral("Burn-in"), QSize(279, 327), QStringLiteral("Options_Burn-In.htm"))
{
}

void COptBurn::SetBurnPeriod(int startOfFile, int duration, int unit)
{
    // The unsigned cast turns a negative number into a very large one, so one comparison catches
    // both ends. A duration of -1 or 1500 becomes 999, while 0 passes unchanged.
    m_startOfFile = uint32_t(startOfFile) > 1 ? 1 : startOfFile;
    m_duration = uint32_t(duration) > 999 ? 999 : duration;
    m_unit = uint32_t(unit) > 1 ? 1 : unit;
}

void COptBurn::SetTextProperties(int textBrightness, int outlineBrightness, int transparency, int background)
{
    m_textBrightness = uint32_t(textBrightness) > 100 ? 100 : textBrightness;
    m_outlineBrightness = uint32_t(outlineBrightness) > 100 ? 100 : outlineBrightness;
    // Negative input ends at the upper limit here too: -1 gives 99, not 0.
    m_transparency = uint32_t(transparency) > 99 ? 99 : transparency;
    // Unlike the values above, anything other than 1 falls back to 0.
    m_background = background == 1 ? 1 : 0;
}

void COptBurn::GetTextProperties(int &textBrightness, int &outlineBrightness, int &transparency, int &background) const
{
    textBrightness = m_textBrightness;
    outlineBrightness = m_outlineBrightness;
    transparency = m_transparency;
    background = m_background;
}

void COptBurn::BuildControls()
{
    AddGroup(1163, QStringLiteral("Burn-in Mode"), QRect(7, 4, 265, 42));
    AddRadio(IDC_ALL_FRAMES, QStringLiteral("All frames"), QRect(16, 16, 80, 10), true);
    AddRadio(IDC_START_OF_FILE, QStringLiteral("Start of file for"), QRect(16, 30, 80, 10));
    AddUpDown(IDC_DURATION, 1087, QRect(98, 28, 36, 13));
    AddDropList(IDC_UNIT, QRect(140, 28, 60, 40), {QStringLiteral("Seconds"), QStringLiteral("Frames")});
    NameBox(IDC_UNIT, QStringLiteral("Start of file unit")); // the box before it is read by the choice's text

    AddGroup(1051, QStringLiteral("Text Layout"), QRect(7, 50, 130, 72));
    AddRadio(IDC_ADVANCED, QStringLiteral("Advanced"), QRect(14, 62, 118, 10), true);
    AddRadio(IDC_FIXED80, QStringLiteral("Fixed, 80% title safe"), QRect(14, 76, 118, 10));
    AddRadio(IDC_FIXED90, QStringLiteral("Fixed, 90% title safe"), QRect(14, 90, 118, 10));
    AddCheck(IDC_43, QStringLiteral("Always use 4:3 area"), QRect(14, 106, 118, 10));

    AddGroup(1054, QStringLiteral("Basic Text Properties"), QRect(142, 50, 130, 72));
    AddLabel(1056, QStringLiteral("Text brightness"), QRect(148, 63, 78, 8));
    AddUpDown(IDC_TEXT_BRIGHT, 1084, QRect(226, 60, 30, 13));
    AddLabel(1057, QStringLiteral("%"), QRect(259, 63, 8, 8));
    AddLabel(1058, QStringLiteral("Outline/Bgd brightness"), QRect(148, 78, 78, 8));
    AddUpDown(IDC_OUTLINE_BRIGHT, 1085, QRect(226, 75, 30, 13));
    AddLabel(1060, QStringLiteral("%"), QRect(259, 78, 8, 8));
    AddLabel(1062, QStringLiteral("Transparency"), QRect(148, 93, 78, 8));
    AddUpDown(IDC_TRANSPARENCY, 1086, QRect(226, 90, 30, 13));
    AddLabel(1064, QStringLiteral("%"), QRect(259, 93, 8, 8));
    AddCheck(IDC_BACKGROUND, QStringLiteral("Use rectangular background"), QRect(148, 107, 122, 10));

    AddGroup(IDC_ITEMS_GROUP, QStringLiteral("Items to Burn-in"), QRect(7, 126, 265, 196));
    for (size_t i = 0; i < std::size(kItems); ++i) {
        // Three boxes per row, filled from left to right. Index 7 gives column 1 and row 2, so its
        // box sits at x = 14 + 86 = 100 and y = 138 + 26 = 164. The 20 items end in row 6 at y =
        // 216, just above the label at 234, so an eighth row would run into that label.
        const int column = int(i % 3), row = int(i / 3);
        AddCheck(kItems[i].id, QString::fromLatin1(kItems[i].text), QRect(14 + column * 86, 138 + row * 13, 84, 10));
    }
    AddLabel(0, QStringLiteral("The items below only apply to the Advanced text layout"), QRect(14, 234, 250, 8));
    AddCheck(IDC_CUSTOM_TEXT, QStringLiteral("Custom text"), QRect(14, 246, 84, 10));
    AddCheck(IDC_LOGO, QStringLiteral("Logo image"), QRect(100, 246, 84, 10));
    AddLabel(IDC_EXPLANATION, QStringLiteral("."), QRect(14, 262, 250, 40));

    // Qt sends clicked for a user's click but not for setChecked, so OnInitDialog has to set the
    // matching enabled states itself.
    connect(ItemAs<QRadioButton>(IDC_ALL_FRAMES), &QRadioButton::clicked, this, [this] { OnPeriodClicked(false); });
    connect(ItemAs<QRadioButton>(IDC_START_OF_FILE), &QRadioButton::clicked, this, [this] { OnPeriodClicked(true); });
    connect(ItemAs<QRadioButton>(IDC_ADVANCED), &QRadioButton::clicked, this, [this] { OnLayoutClicked(true); });
    connect(ItemAs<QRadioButton>(IDC_FIXED80), &QRadioButton::clicked, this, [this] { OnLayoutClicked(false); });
    connect(ItemAs<QRadioButton>(IDC_FIXED90), &QRadioButton::clicked, this, [this] { OnLayoutClicked(false); });
}

// Either linked page may be absent. The flag is stored even when a page has no controls yet, so
// that it is there once they are made, but controls are touched only after m_bCreated is set.
void COptBurn::SetLinkedLayout(bool advanced)
{
    if (m_pUser) {
        m_pUser->m_advanced = advanced;
        if (m_pUser->m_bCreated) {
            if (advanced)
                m_pUser->EnableItemControls();
            else
                m_pUser->DisableAllControls();
        }
    }
    if (m_pAppearance) {
        m_pAppearance->m_advanced = advanced;
        if (m_pAppearance->m_bCreated) {
            if (advanced)
                m_pAppearance->EnableAdvancedControls();
            else
                m_pAppearance->DisableAllControls();
        }
    }
}

void COptBurn::OnPeriodClicked(bool startOfFile)
{
    EnableAll({IDC_DURATION, IDC_UNIT}, startOfFile);
}

void COptBurn::OnLayoutClicked(bool advanced)
{
    // The 4:3 area choice belongs to the fixed layouts. Its check mark is kept while disabled, and
    // custom text and logo work the other way round.
    Enable(IDC_43, !advanced);
    if (advanced) {
        // In time stamp mode these two boxes stay disabled, as OnInitDialog left them, even when
        // the user returns to the advanced layout.
        if (!m_timeStamp)
            EnableAll({IDC_CUSTOM_TEXT, IDC_LOGO}, true);
    } else {
        EnableAll({IDC_CUSTOM_TEXT, IDC_LOGO}, false);
    }
    SetLinkedLayout(advanced);
}

bool COptBurn::OnInitDialog()
{
    m_bCreated = true;
    auto *duration = ItemAs<CUpDownEdit>(IDC_DURATION);
    auto *text = ItemAs<CUpDownEdit>(IDC_TEXT_BRIGHT);
    auto *outline = ItemAs<CUpDownEdit>(IDC_OUTLINE_BRIGHT);
    auto *transparency = ItemAs<CUpDownEdit>(IDC_TRANSPARENCY);
    // The digit limits follow the ranges set below: three digits for 999 and 100, two for 99.
    duration->SetLimitText(3);
    text->SetLimitText(3);
    outline->SetLimitText(3);
    transparency->SetLimitText(2);
    duration->SetRange(1, 999);
    text->SetRange(0, 100);
    outline->SetRange(0, 100);
    transparency->SetRange(0, 99);
    duration->SetPos(m_duration);
    duration->Edit()->setText(QString::number(m_duration)); // the duration as it is, also 0
    text->SetPos(m_textBrightness);
    outline->SetPos(m_outlineBrightness);
    transparency->SetPos(m_transparency);
    ItemAs<QComboBox>(IDC_UNIT)->setCurrentIndex(m_unit != 0 ? 1 : 0);

    CheckRadioButton({IDC_ALL_FRAMES, IDC_START_OF_FILE}, m_startOfFile ? IDC_START_OF_FILE : IDC_ALL_FRAMES);
    EnableAll({IDC_DURATION, IDC_UNIT}, m_startOfFile != 0);

    if (m_layout == 0) {
        CheckRadioButton({IDC_ADVANCED, IDC_FIXED80, IDC_FIXED90}, IDC_ADVANCED);
        Enable(IDC_43, false);
        EnableAll({IDC_CUSTOM_TEXT, IDC_LOGO}, true);
        // The linked pages are brought into line at start-up as well, not only after a click.
        SetLinkedLayout(true);
    } else {
        // Any layout other than 0 and 1 is treated as 2, so a stored 7 selects the 90% layout. The
        // corrected number is also kept in the member.
        if (m_layout != 1)
            m_layout = 2;
        CheckRadioButton({IDC_ADVANCED, IDC_FIXED80, IDC_FIXED90}, m_layout == 1 ? IDC_FIXED80 : IDC_FIXED90);
        EnableAll({IDC_CUSTOM_TEXT, IDC_LOGO}, false);
        SetLinkedLayout(false);
    }
    SetChecked(IDC_43, m_always43);
    SetChecked(IDC_BACKGROUND, m_background == 1);

    // Has to come after the layout step, which may have just enabled custom text and logo. The
    // time stamp mode disables them again.
    if (m_timeStamp) {
        for (const ItemBox &b : kItems) {
            // With just these two boxes checked and all item boxes locked, OnOK produces the mask
            // 16 + 32 = 48.
            SetChecked(b.id, b.id == IDC_REC_TIME || b.id == IDC_REC_DATE);
            Enable(b.id, false);
        }
        SetChecked(IDC_CUSTOM_TEXT, false);
        SetChecked(IDC_LOGO, false);
        EnableAll({IDC_CUSTOM_TEXT, IDC_LOGO}, false);
        ItemAs<QLabel>(IDC_EXPLANATION)
            ->setText(QStringLiteral("When burning-in a Time Stamp, the \"Rec time\" and \"Rec date\" items alone are "
                                     "always selected; all other items are de-selected. If you wish to burn-in more "
                                     "of the above items, use the \"Burn-in Metadata\" tool instead."));
    } else {
        for (const ItemBox &b : kItems)
            SetChecked(b.id, (uint32_t(m_itemMask) >> b.bit) & 1);
        SetChecked(IDC_CUSTOM_TEXT, m_customText);
        SetChecked(IDC_LOGO, m_logo);
        // The box is cleared as well as disabled, so a frame type bit in the incoming mask does
        // not survive OK. File type 2, for example, loses this item but keeps audio.
        if (!FrameTypeApplies(m_fileType)) {
            SetChecked(IDC_FRAME_TYPE, false);
            Enable(IDC_FRAME_TYPE, false);
        }
        if (!AudioApplies(m_fileType)) {
            SetChecked(IDC_AUDIO, false);
            Enable(IDC_AUDIO, false);
        }
        auto *label = ItemAs<QLabel>(IDC_EXPLANATION);
        label->hide();
        auto *group = ItemAs<QGroupBox>(IDC_ITEMS_GROUP);
        QRect g = group->geometry();
        // The explanation is hidden, so the group gives up the label's height and 12 more pixels.
        // The new height is worked out from the current one, so a second run would shrink the
        // group again.
        g.setHeight(g.height() - label->contentsRect().height() - 12);
        group->setGeometry(g);
    }
    return true;
}

// Stops at the first box that fails and returns what FailCheck gives for it. A page whose controls
// were never made has nothing to check and passes.
bool COptBurn::OnKillActive()
{
    if (!m_bCreated)
        return true;
    bool error = false;
    auto *duration = ItemAs<CUpDownEdit>(IDC_DURATION);
    // The duration is checked even when "All frames" is selected and the box is disabled.
    duration->GetPos(&error);
    if (error)
        return FailCheck(duration, QStringLiteral("Duration must be in the range 1 to 999"));
    const struct {
        int id;
        const char *message;
    } levels[] = {
        {IDC_TEXT_BRIGHT, "Text Brightness must be a percentage in the range 0 to 100"},
        {IDC_OUTLINE_BRIGHT, "Text Outline Brightness must be a percentage in the range 0 to 100"},
        {IDC_TRANSPARENCY, "Text Transparency must be a percentage in the range 0 to 99"},
    };
    for (const auto &l : levels) {
        auto *box = ItemAs<CUpDownEdit>(l.id);
        box->GetPos(&error);
        // An empty box is tested separately from the error flag, so that a blank level is refused
        // too.
        if (error || box->IsEmpty())
            return FailCheck(box, QString::fromLatin1(l.message));
    }
    return true;
}

void COptBurn::OnOK()
{
    // If the page was never opened, the members keep the values the caller set.
    if (!m_bCreated)
        return;
    m_startOfFile = IsChecked(IDC_ALL_FRAMES) ? 0 : 1;
    // The numbers are stored without a range check here. OnKillActive is the step that refuses bad
    // ones, so it has to come first.
    m_duration = ItemAs<CUpDownEdit>(IDC_DURATION)->GetPos();
    m_unit = ItemAs<QComboBox>(IDC_UNIT)->currentIndex() == 0 ? 0 : 1;
    m_textBrightness = ItemAs<CUpDownEdit>(IDC_TEXT_BRIGHT)->GetPos();
    m_outlineBrightness = ItemAs<CUpDownEdit>(IDC_OUTLINE_BRIGHT)->GetPos();
    m_transparency = ItemAs<CUpDownEdit>(IDC_TRANSPARENCY)->GetPos();
    m_layout = IsChecked(IDC_ADVANCED) ? 0 : IsChecked(IDC_FIXED80) ? 1 : 2;
    m_always43 = IsChecked(IDC_43);
    m_background = IsChecked(IDC_BACKGROUND) ? 1 : 0;
    // The mask is rebuilt from zero instead of changing the old one, so a cleared box removes its
    // bit. "Timecode" and "Gain" alone give 1 + 512 = 513.
    int mask = 0;
    for (const ItemBox &b : kItems)
        if (IsChecked(b.id))
            mask |= 1 << b.bit;
    m_itemMask = mask;
    // Custom text and logo have no bit in the mask and travel in their own members.
    m_customText = IsChecked(IDC_CUSTOM_TEXT);
    m_logo = IsChecked(IDC_LOGO);
}

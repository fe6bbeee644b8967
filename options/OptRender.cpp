/*
 * Offers five video renderers as radio buttons and an optional forced aspect ratio. OnInitDialog
 * turns the caller's codes into ticks and greys the renderers that the caller's flags report as
 * absent; OnOK turns the ticks back into codes. The numbering appears in both methods, so a new
 * renderer needs a matching case in each.
 */
#include "options/OptRender.h"

#include <QCheckBox>

namespace
{
enum : int {
    IDC_VMR7_WINDOWLESS = 1065,
    IDC_VMR9_WINDOWLESS = 1064,
    IDC_VMR7_WINDOWED = 1067,
    IDC_VMR9_WINDOWED = 1068,
    IDC_EVR = 1070,
    IDC_FORCE = 1243,
    IDC_16_9 = 1066,
    IDC_4_3 = 1069,
};
const std::initializer_list<int> kRenderers = {IDC_EVR, IDC_VMR9_WINDOWLESS, IDC_VMR9_WINDOWED, IDC_VMR7_WINDOWLESS,
                                               IDC_VMR7_WINDOWED};
} // namespace

COptRender::COptRender()
    : CPropertyPage(136, QStringLiteral("Rendering"), QSize(279, 180), QStringLiteral("Options_Rendering.htm"))
{
}

void COptRender::BuildControls()
{
    AddGroup(0, QStringLiteral("Video Renderer"), QRect(7, 7, 265, 110));
    AddLabel(0,
             QStringLiteral("EVR is recommended. If your older graphics hardware shows blank video with EVR or VMR9, "
                            "try VMR7."),
             QRect(16, 18, 248, 18));
    AddRadio(IDC_EVR, QStringLiteral("EVR (recommended)"), QRect(16, 42, 200, 10), true);
    AddRadio(IDC_VMR9_WINDOWLESS, QStringLiteral("VMR9 Windowless"), QRect(16, 56, 200, 10));
    AddRadio(IDC_VMR9_WINDOWED, QStringLiteral("VMR9 Windowed"), QRect(16, 70, 200, 10));
    AddRadio(IDC_VMR7_WINDOWLESS, QStringLiteral("VMR7 Windowless"), QRect(16, 84, 200, 10));
    AddRadio(IDC_VMR7_WINDOWED, QStringLiteral("VMR7 Windowed"), QRect(16, 98, 200, 10));
    AddCheck(IDC_FORCE, QStringLiteral("Force Display Aspect Ratio to:"), QRect(7, 126, 120, 10));
    AddRadio(IDC_16_9, QStringLiteral("16:9"), QRect(130, 126, 40, 10), true);
    AddRadio(IDC_4_3, QStringLiteral("4:3"), QRect(175, 126, 40, 10));
    // The clicked signal comes from the user, not from setting the tick in code, so OnInitDialog
    // sets the first state of the two ratio buttons itself.
    connect(ItemAs<QCheckBox>(IDC_FORCE), &QCheckBox::clicked, this, [this] { OnForceAspectClicked(); });
}

bool COptRender::OnInitDialog()
{
    m_bCreated = true;
    // EVR is ticked for code 5 and also for any code outside 1 to 4, such as 0.
    int ticked = IDC_EVR;
    switch (m_renderer) {
    case 1:
        ticked = IDC_VMR7_WINDOWLESS;
        break;
    case 2:
        ticked = IDC_VMR9_WINDOWLESS;
        break;
    case 3:
        ticked = IDC_VMR7_WINDOWED;
        break;
    case 4:
        ticked = IDC_VMR9_WINDOWED;
        break;
    default:
        break;
    }
    CheckRadioButton(kRenderers, ticked);
    // One flag covers both the windowless and the windowed form of a VMR version, so its two
    // buttons are greyed as a pair.
    if (!m_vmr7)
        EnableAll({IDC_VMR7_WINDOWLESS, IDC_VMR7_WINDOWED}, false);
    if (!m_vmr9)
        EnableAll({IDC_VMR9_WINDOWLESS, IDC_VMR9_WINDOWED}, false);
    if (!m_evr)
        Enable(IDC_EVR, false);
    SetChecked(IDC_FORCE, m_forceAspect);
    // Any value other than 2 shows as 4:3. The ratio is ticked even when it is not forced, so the
    // earlier choice is visible once forcing is turned on.
    CheckRadioButton({IDC_16_9, IDC_4_3}, m_aspect == 2 ? IDC_16_9 : IDC_4_3);
    if (!m_forceAspect)
        EnableAll({IDC_16_9, IDC_4_3}, false);
    return true;
}

void COptRender::OnForceAspectClicked()
{
    EnableAll({IDC_16_9, IDC_4_3}, IsChecked(IDC_FORCE));
}

void COptRender::OnOK()
{
    if (!m_bCreated)
        return;
    // The reverse of the switch in OnInitDialog; 5 is the result when none of the four VMR buttons
    // is ticked.
    m_renderer = IsChecked(IDC_VMR7_WINDOWLESS)   ? 1
                 : IsChecked(IDC_VMR9_WINDOWLESS) ? 2
                 : IsChecked(IDC_VMR7_WINDOWED)   ? 3
                 : IsChecked(IDC_VMR9_WINDOWED)   ? 4
                                                  : 5;
    m_forceAspect = IsChecked(IDC_FORCE);
    // Saved whether or not the ratio is forced, so unticking the box does not lose the choice.
    m_aspect = IsChecked(IDC_16_9) ? 2 : 1;
}

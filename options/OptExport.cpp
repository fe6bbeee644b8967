/*
 * Provides two option pages made of radio buttons, one for which frames are exported as metadata
 * and one for the layout of exported subtitles. The owner writes the public fields before a page
 * opens, OnInitDialog turns them into checked buttons, and OnOK turns the buttons back into
 * numbers. The subtitle page also needs m_fileType set beforehand, because it decides whether the
 * geotagging layout can be chosen.
 */
#include "options/OptExport.h"

namespace
{
enum : int {
    IDC_ALL_FRAMES = 1236,
    IDC_AT_CHANGE = 1237,
    IDC_AT_SCENE = 1238,
    IDC_HEADER = 1243,
    // The range takes in 1243, which is also IDC_HEADER; the two belong to different pages. Layout
    // n has the id 1239 + n.
    IDC_LAYOUT0 = 1239, // to 1244
};
} // namespace

COptExport::COptExport()
    : CPropertyPage(185, QStringLiteral("Export Metadata"), QSize(279, 117),
                    QStringLiteral("Options_Export_Metadata.htm"))
{
}

void COptExport::BuildControls()
{
    AddRadio(IDC_ALL_FRAMES, QStringLiteral("For all frames"), QRect(16, 22, 200, 10), true);
    AddRadio(IDC_AT_CHANGE, QStringLiteral("At any Change or Discontinuity"), QRect(16, 37, 200, 10));
    AddRadio(IDC_AT_SCENE, QStringLiteral("At each scene change"), QRect(16, 52, 200, 10));
    AddLabel(0, QStringLiteral("Export metadata ..."), QRect(7, 8, 200, 8));
    AddCheck(IDC_HEADER, QStringLiteral("Export header"), QRect(7, 74, 200, 10));
}

bool COptExport::OnInitDialog()
{
    m_bCreated = true;
    // Any m_mode other than 0 or 1 selects the scene change button, and OnOK then stores it as 2.
    CheckRadioButton({IDC_ALL_FRAMES, IDC_AT_CHANGE, IDC_AT_SCENE}, m_mode == 0   ? IDC_ALL_FRAMES
                                                                    : m_mode == 1 ? IDC_AT_CHANGE
                                                                                  : IDC_AT_SCENE);
    SetChecked(IDC_HEADER, m_header);
    return true;
}

void COptExport::OnOK()
{
    if (!m_bCreated)
        return;
    m_mode = IsChecked(IDC_ALL_FRAMES) ? 0 : IsChecked(IDC_AT_CHANGE) ? 1 : 2;
    m_header = IsChecked(IDC_HEADER);
}

COptSubtitle::COptSubtitle()
    : CPropertyPage(186, QStringLiteral("Export Subtitles"), QSize(279, 117),
                    QStringLiteral("Options_Export_Subtitles.htm"))
{
}

void COptSubtitle::BuildControls()
{
    // The order is the meaning of m_layout, since the index is added to IDC_LAYOUT0. The doubled
    // ampersand shows as a single one, because Qt reads a lone one as a shortcut mark.
    const char *texts[] = {"All metadata (excludes Geotagging)",
                           "Date above Time (2 lines)",
                           "Time above Date (2 lines)",
                           "Date then Time (1 line)",
                           "Time then Date (1 line)",
                           "Date, Time && Geotagging"};
    for (int i = 0; i < 6; ++i)
        AddRadio(IDC_LAYOUT0 + i, QString::fromLatin1(texts[i]), QRect(16, 22 + 14 * i, 200, 10), i == 0);
    AddLabel(0, QStringLiteral("Export subtitles as ..."), QRect(7, 8, 200, 8));
}

bool COptSubtitle::OnInitDialog()
{
    m_bCreated = true;
    const bool geotagging = m_fileType == 0 || m_fileType == 6 || m_fileType == 7 || m_fileType == 8;
    if (!geotagging) {
        Enable(IDC_LAYOUT0 + 5, false);
        // The sixth button has just been disabled, so a stored 5 falls back to 0 rather than
        // checking a choice the user cannot pick.
        if (m_layout == 5)
            m_layout = 0;
    }
    // A layout outside 0 to 5 is shown as 4, "Time then Date (1 line)"; the field itself changes
    // at OnOK.
    const int layout = m_layout >= 0 && m_layout <= 5 ? m_layout : 4;
    CheckRadioButton({IDC_LAYOUT0, IDC_LAYOUT0 + 1, IDC_LAYOUT0 + 2, IDC_LAYOUT0 + 3, IDC_LAYOUT0 + 4, IDC_LAYOUT0 + 5},
                     IDC_LAYOUT0 + layout);
    return true;
}

void COptSubtitle::OnOK()
{
    if (!m_bCreated)
        return;
    for (int i = 0; i < 4; ++i)
        if (IsChecked(IDC_LAYOUT0 + i)) {
            m_layout = i;
            return;
        }
    m_layout = IsChecked(IDC_LAYOUT0 + 4) ? 4 : 5;
}

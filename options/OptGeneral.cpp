/*
 * Edits the general display settings, the remembered window position and the JPEG quality of saved
 * images. SetOptions or direct writes fill the public fields, OnInitDialog copies them into the
 * controls, and OnOK copies the controls back. OnKillActive checks the century threshold, the one
 * value that is typed as text, and has to pass before OnOK reads it.
 */
#include "options/OptGeneral.h"

#include <QLabel>
#include <QSlider>

#include "controls/UpDownEdit.h"

namespace
{
enum : int {
    IDC_DD_MM = 1027,
    IDC_MM_DD = 1028,
    IDC_YYYY = 1031,
    IDC_THRESHOLD = 1261,
    IDC_THRESHOLD_SPIN = 1262,
    IDC_DROP_COLON = 1036,
    IDC_DROP_SEMI = 1037,
    IDC_FP_FRAME = 1033,
    IDC_GPS_DISPLAY = 1034,
    IDC_GPS_DECIMAL = 1035,
    IDC_GPS_IMPERIAL = 1259,
    IDC_REMEMBER = 1047,
    IDC_JPEG = 1292,
    IDC_JPEG_VALUE = 1293,
};
} // namespace

COptGeneral::COptGeneral()
    : CPropertyPage(133, QStringLiteral("General"), QSize(279, 200), QStringLiteral("Options_General.htm"))
{
}

void COptGeneral::SetOptions(int dateFormat, int dropNotation, int centuryThreshold, bool fileProgressAsFrame,
                             bool gpsDecimal, bool gpsImperial, bool gpsDisplay, bool rememberPosition, int jpegQuality)
{
    m_dateFormat = dateFormat >= 1 && dateFormat <= 3 ? dateFormat : 1;
    // Keeps the last two digits of a year: 1990 becomes 90, and 100 becomes 0.
    m_centThresh = centuryThreshold % 100;
    m_dropNotn = dropNotation == 0 || dropNotation == 1 ? dropNotation : 0;
    m_fpFrame = fileProgressAsFrame;
    m_gpsFormat = gpsDecimal;
    m_gpsImp = gpsImperial;
    m_dMode = gpsDisplay;
    m_rmwPos = rememberPosition;
    // Stored as given; the slider limits it when the page opens.
    m_jpegQual = jpegQuality;
}

void COptGeneral::BuildControls()
{
    AddGroup(1029, QStringLiteral("Metadata Display Settings"), QRect(7, 7, 265, 150));
    AddLabel(1030, QStringLiteral("Date format:"), QRect(16, 20, 60, 8));
    AddRadio(IDC_DD_MM, QStringLiteral("dd/mm/yyyy"), QRect(80, 19, 60, 10), true);
    AddRadio(IDC_MM_DD, QStringLiteral("mm/dd/yyyy"), QRect(142, 19, 60, 10));
    AddRadio(IDC_YYYY, QStringLiteral("yyyy-mm-dd"), QRect(204, 19, 60, 10));
    AddLabel(1260, QStringLiteral("2-digit years become 19yy when yy is"), QRect(16, 38, 130, 8));
    // With 90 in this box the sentence on the page says that 95 becomes 1995.
    AddUpDown(IDC_THRESHOLD, IDC_THRESHOLD_SPIN, QRect(148, 35, 30, 13));
    AddLabel(1263, QStringLiteral("or greater"), QRect(182, 38, 50, 8));
    AddLabel(1032, QStringLiteral("Drop-frame format:"), QRect(16, 56, 62, 8));
    AddRadio(IDC_DROP_COLON, QStringLiteral("hh:mm:ss;ff"), QRect(80, 55, 60, 10), true);
    AddRadio(IDC_DROP_SEMI, QStringLiteral("hh;mm;ss;ff"), QRect(142, 55, 60, 10));
    AddCheck(IDC_FP_FRAME, QStringLiteral("Display file progress as frame number"), QRect(16, 74, 240, 10));
    AddCheck(IDC_GPS_DISPLAY, QStringLiteral("Display Geotagging data"), QRect(16, 89, 240, 10));
    AddCheck(IDC_GPS_DECIMAL, QStringLiteral("Display Geotagging locations in decimal"), QRect(16, 104, 240, 10));
    AddCheck(IDC_GPS_IMPERIAL, QStringLiteral("Display Geotagging distances in ft and mi/h"), QRect(16, 119, 240, 10));
    AddCheck(IDC_REMEMBER, QStringLiteral("Remember main window position and size"), QRect(16, 134, 240, 10));
    AddLabel(1291, QStringLiteral("Save Image JPEG Quality"), QRect(7, 170, 90, 8));
    AddTrackBar(IDC_JPEG, QRect(100, 166, 140, 15));
    AddLabel(IDC_JPEG_VALUE, QStringLiteral("Medium"), QRect(244, 170, 28, 8));
}

bool COptGeneral::OnInitDialog()
{
    m_bCreated = true;
    auto *threshold = ItemAs<CUpDownEdit>(IDC_THRESHOLD);
    threshold->SetLimitText(2);
    // Two characters and the range 0 to 99 fit a two-digit year. OnKillActive relies on this
    // range, as it has no limits of its own and asks the box for an error.
    threshold->SetRange(0, 99);
    threshold->SetPos(m_centThresh);
    CheckRadioButton({IDC_DD_MM, IDC_MM_DD, IDC_YYYY}, m_dateFormat == 2   ? IDC_MM_DD
                                                       : m_dateFormat == 3 ? IDC_YYYY
                                                                           : IDC_DD_MM);
    CheckRadioButton({IDC_DROP_COLON, IDC_DROP_SEMI}, m_dropNotn == 1 ? IDC_DROP_SEMI : IDC_DROP_COLON);
    SetChecked(IDC_FP_FRAME, m_fpFrame);
    SetChecked(IDC_GPS_DISPLAY, m_dMode);
    SetChecked(IDC_GPS_DECIMAL, m_gpsFormat);
    SetChecked(IDC_GPS_IMPERIAL, m_gpsImp);
    SetChecked(IDC_REMEMBER, m_rmwPos);
    auto *jpeg = ItemAs<QSlider>(IDC_JPEG);
    auto *value = ItemAs<QLabel>(IDC_JPEG_VALUE);
    // The range has to come before the value: a QSlider starts with a maximum of 99, so a quality
    // of 100 would be cut to 99. A stored 150 ends up as 100.
    jpeg->setRange(0, 100);
    jpeg->setValue(m_jpegQual);
    // Written by hand because the signal is connected below, after the value was set. It reads the
    // slider rather than m_jpegQual, so the text shows the limited value and replaces the
    // placeholder "Medium".
    value->setText(QString::number(jpeg->value()));
    // While the thumb is dragged and whenever a move ends.
    connect(jpeg, &QSlider::valueChanged, value, [value](int v) { value->setText(QString::number(v)); });
    return true;
}

bool COptGeneral::OnKillActive()
{
    if (!m_bCreated)
        return true;
    auto *threshold = ItemAs<CUpDownEdit>(IDC_THRESHOLD);
    bool error = false;
    threshold->GetPos(&error);
    // An empty box is tested separately, so a missing number is refused with the same message as a
    // bad one. Focus handling and the return value are left to FailCheck.
    if (error || threshold->IsEmpty())
        return FailCheck(threshold, QStringLiteral("Threshold year must be in the range 0 to 99"));
    return true;
}

void COptGeneral::OnOK()
{
    if (!m_bCreated)
        return;
    // The third format is what remains when neither of the first two buttons is checked, matching
    // 1, 2 and 3 in OnInitDialog.
    m_dateFormat = IsChecked(IDC_MM_DD) ? 2 : IsChecked(IDC_DD_MM) ? 1 : 3;
    m_dropNotn = IsChecked(IDC_DROP_COLON) ? 0 : 1;
    // The error flag is not asked for here, because OnKillActive has already tested the box.
    m_centThresh = ItemAs<CUpDownEdit>(IDC_THRESHOLD)->GetPos();
    m_fpFrame = IsChecked(IDC_FP_FRAME);
    m_dMode = IsChecked(IDC_GPS_DISPLAY);
    m_gpsFormat = IsChecked(IDC_GPS_DECIMAL);
    m_gpsImp = IsChecked(IDC_GPS_IMPERIAL);
    m_rmwPos = IsChecked(IDC_REMEMBER);
    m_jpegQual = ItemAs<QSlider>(IDC_JPEG)->value();
}

/*
 * Runs the settings page for the look of burned-in text and logo. Setters fill the members,
 * OnInitDialog copies them into the controls that BuildControls made, OnKillActive refuses bad
 * numbers and OnOK copies the controls back. In between, edits reach the three preview labels
 * through one shared formatter and one set of file name parts, which need their locale, UTC offset
 * and path before the first preview. Until OnInitDialog sets m_bCreated, the preview updates, the
 * checks and OnOK return at once, so a page that was not opened keeps the settings it was given.
 */
#include "options/OptBurnAppearance.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <algorithm>
#include <ctime>

#include "controls/FontPreviewCombo.h"
#include "controls/NumSpinCtrl.h"
#include "controls/UpDownEdit.h"
#include "foundation/ErrorTexts.h"
#include "foundation/Images.h"
#include "foundation/LastError.h"
#include "foundation/LocaleIds.h"
#include "options/OptionHooks.h"
#include "platform/MessageBoxService.h"

namespace
{
// The numbers need to be unique only within this page: 1247 is the custom text preview here and a
// radio button on the output page. The unnamed namespace keeps the two enums apart.
enum : int {
    IDC_COMMENT = 1233,
    IDC_FONT = 1234,
    IDC_BOLD = 1235,
    IDC_ITALIC = 1236,
    IDC_HEIGHT = 1127,
    IDC_HEIGHT_SPIN = 1128,
    IDC_LOCALE = 1237,
    IDC_CUSTOM_DATE = 1243,
    IDC_CUSTOM_TIME = 1244,
    IDC_DATE_TEMPLATE = 1167,
    IDC_TIME_TEMPLATE = 1168,
    IDC_CUSTOM_TEXT = 1169,
    IDC_DATE_PREVIEW = 1215,
    IDC_TIME_PREVIEW = 1246,
    IDC_TEXT_PREVIEW = 1247,
    IDC_LOGO_PATH = 1282,
    IDC_BROWSE = 1283,
    IDC_LOGO_TR = 1278,
    IDC_LOGO_TR_SPIN = 1279,
    IDC_LOGO_HEIGHT = 1131,
    IDC_LOGO_HEIGHT_SPIN = 1132,
    // Static texts of the template without an id of their own.
    IDS_FONT = 9100,
    IDS_HEIGHT = 9101,
    IDS_HEIGHT_PCT = 9102,
    IDS_LOCALE = 9103,
    IDS_CUSTOM_TEXT = 9104,
    IDS_LOGO_FILE = 9105,
    IDS_LOGO_TR = 9106,
    IDS_LOGO_TR_PCT = 9107,
    IDS_LOGO_HEIGHT = 9108,
    IDS_LOGO_HEIGHT_PCT = 9109,
};

// The name a locale list shows: language (and script where the identifier names one) and territory.
QString LocaleName(const LcidEntry &e)
{
    const QLocale l(QString::fromLatin1(e.name));
    const QString language = QLocale::languageToString(l.language());
    const QString territory = QLocale::territoryToString(l.territory());
    // Two underscores mean that the name carries a script: sr_Latn_RS becomes "Serbian (Latin,
    // Serbia)", while en_US has one underscore and becomes "English (United States)". Without the
    // script, one language written in two scripts in the same territory would give two entries
    // that read alike.
    if (QString::fromLatin1(e.name).count('_') >= 2)
        return QStringLiteral("%1 (%2, %3)").arg(language, QLocale::scriptToString(l.script()), territory);
    return QStringLiteral("%1 (%2)").arg(language, territory);
}

// The local time is taken anew for each preview, so a label shows the moment of its last update
// and does not tick. localtime_r fills the caller's own struct instead of a shared static one.
struct tm LocalNow()
{
    const time_t now = time(nullptr);
    struct tm t {
    };
    localtime_r(&now, &t);
    return t;
}

} // namespace

// The locale starts as the user's default, so a page that is never given another one previews
// dates in the user's own locale.
COptBurnAppearance::COptBurnAppearance()
    : CPropertyPage(187, QStringLiteral("Burn-in::Appearance"), QSize(279, 210),
                    QStringLiteral("Options_Burn-in_Appearance.htm")),
      m_lcid(int(GetUserDefaultLCID()))
{
}

void COptBurnAppearance::SetFont(int style, const QString &faceName, int height)
{
    m_faceName = faceName;
    m_style = style & 3;
    m_textHeight = height;
}

// The order differs from SetFont, which takes style, face and height. Height and style are both
// int, so a swapped pair still compiles.
void COptBurnAppearance::GetFont(QString &faceName, int &height, int &style) const
{
    faceName = m_faceName;
    height = m_textHeight;
    style = m_style;
}

void COptBurnAppearance::SetLogo(const QString &path, int transparency, int height)
{
    m_logoPath = path;
    // The cast sends negative values to the upper end: -1 reads as 4294967295 and is stored as 99,
    // not 0. The height is stored unchecked, in tenths of a percent.
    m_logoTransparency = uint32_t(transparency) > 99 ? 99 : transparency;
    m_logoHeight = height;
}

void COptBurnAppearance::GetLogo(QString &path, int &transparency, int &height) const
{
    path = m_logoPath;
    transparency = m_logoTransparency;
    height = m_logoHeight;
}

// Creates the controls and connects them; their values and limits follow in OnInitDialog. The
// coordinates are fixed, and an id has to be registered before ItemAs can look it up further down.
void COptBurnAppearance::BuildControls()
{
    AddLabel(IDC_COMMENT, QString(), QRect(7, 4, 265, 34));
    AddLabel(IDS_FONT, QStringLiteral("Font"), QRect(7, 45, 30, 8));
    auto *fonts = new CFontPreviewCombo(this);
    PlaceControl(fonts, QRect(40, 42, 120, 14));
    Register(IDC_FONT, fonts);
    AddCheck(IDC_BOLD, QStringLiteral("Bold"), QRect(168, 44, 40, 10));
    AddCheck(IDC_ITALIC, QStringLiteral("Italic"), QRect(212, 44, 40, 10));
    AddLabel(IDS_HEIGHT, QStringLiteral("Text height"), QRect(7, 63, 60, 8));
    AddEdit(IDC_HEIGHT, QRect(90, 60, 28, 13));
    m_heightSpin = new CNumSpinCtrl(this);
    PlaceControl(m_heightSpin, QRect(118, 60, 10, 13));
    // The edit must already be registered, because the spin control gets it as its buddy by id.
    // The logo height pair below depends on the same order.
    m_heightSpin->SetBuddy(ItemAs<QLineEdit>(IDC_HEIGHT));
    Register(IDC_HEIGHT_SPIN, m_heightSpin);
    AddLabel(IDS_HEIGHT_PCT, QStringLiteral("%"), QRect(131, 63, 8, 8));
    AddLabel(IDS_LOCALE, QStringLiteral("Rec date/time locale"), QRect(7, 81, 80, 8));
    AddDropList(IDC_LOCALE, QRect(90, 78, 182, 14));
    AddCheck(IDC_CUSTOM_DATE, QStringLiteral("Custom rec date"), QRect(7, 98, 80, 10));
    AddEdit(IDC_DATE_TEMPLATE, QRect(90, 96, 80, 13));
    AddLabel(IDC_DATE_PREVIEW, QString(), QRect(175, 98, 97, 10));
    AddCheck(IDC_CUSTOM_TIME, QStringLiteral("Custom rec time"), QRect(7, 115, 80, 10));
    AddEdit(IDC_TIME_TEMPLATE, QRect(90, 113, 80, 13));
    AddLabel(IDC_TIME_PREVIEW, QString(), QRect(175, 115, 97, 10));
    AddLabel(IDS_CUSTOM_TEXT, QStringLiteral("Custom text"), QRect(7, 133, 80, 8));
    AddEdit(IDC_CUSTOM_TEXT, QRect(90, 130, 80, 13));
    AddLabel(IDC_TEXT_PREVIEW, QString(), QRect(175, 132, 97, 10));
    AddLabel(IDS_LOGO_FILE, QStringLiteral("Logo image file"), QRect(7, 153, 80, 8));
    AddEdit(IDC_LOGO_PATH, QRect(90, 150, 140, 13), true);
    AddButton(IDC_BROWSE, QStringLiteral("Browse"), QRect(234, 150, 38, 13));
    AddLabel(IDS_LOGO_TR, QStringLiteral("Logo Transparency"), QRect(7, 171, 80, 8));
    AddUpDown(IDC_LOGO_TR, IDC_LOGO_TR_SPIN, QRect(90, 168, 30, 13));
    AddLabel(IDS_LOGO_TR_PCT, QStringLiteral("%"), QRect(123, 171, 8, 8));
    AddLabel(IDS_LOGO_HEIGHT, QStringLiteral("Logo height"), QRect(7, 189, 80, 8));
    AddEdit(IDC_LOGO_HEIGHT, QRect(90, 186, 28, 13));
    m_logoHeightSpin = new CNumSpinCtrl(this);
    PlaceControl(m_logoHeightSpin, QRect(118, 186, 10, 13));
    m_logoHeightSpin->SetBuddy(ItemAs<QLineEdit>(IDC_LOGO_HEIGHT));
    Register(IDC_LOGO_HEIGHT_SPIN, m_logoHeightSpin);
    AddLabel(IDS_LOGO_HEIGHT_PCT, QStringLiteral("%"), QRect(131, 189, 8, 8));
    for (int id : {IDC_DATE_PREVIEW, IDC_TIME_PREVIEW, IDC_TEXT_PREVIEW})
        ItemAs<QLabel>(id)->setWordWrap(false);

    // textChanged is also sent when code sets the text, so these three handlers run while
    // OnInitDialog fills the boxes, not only while the user types.
    connect(ItemAs<QLineEdit>(IDC_DATE_TEMPLATE), &QLineEdit::textChanged, this, [this] { UpdateDatePreview(); });
    connect(ItemAs<QLineEdit>(IDC_TIME_TEMPLATE), &QLineEdit::textChanged, this, [this] { UpdateTimePreview(); });
    connect(ItemAs<QLineEdit>(IDC_CUSTOM_TEXT), &QLineEdit::textChanged, this, [this] { UpdateCustomTextPreview(); });
    // activated and clicked come from the user's action, not from setting an index or a check mark
    // in code. OnInitDialog therefore has to call BuildPreviewFont and SetReadingDirection itself.
    connect(ItemAs<QComboBox>(IDC_LOCALE), &QComboBox::activated, this, [this] { OnLocaleChosen(); });
    connect(fonts, &QComboBox::activated, this, [this] { OnFontChosen(); });
    connect(ItemAs<QCheckBox>(IDC_BOLD), &QCheckBox::clicked, this, [this] { BuildPreviewFont(); });
    connect(ItemAs<QCheckBox>(IDC_ITALIC), &QCheckBox::clicked, this, [this] { BuildPreviewFont(); });
    connect(ItemAs<QCheckBox>(IDC_CUSTOM_DATE), &QCheckBox::clicked, this, [this] { OnCustomDateClicked(); });
    connect(ItemAs<QCheckBox>(IDC_CUSTOM_TIME), &QCheckBox::clicked, this, [this] { OnCustomTimeClicked(); });
    connect(ItemAs<QPushButton>(IDC_BROWSE), &QPushButton::clicked, this, [this] { OnBrowse(); });
}

bool COptBurnAppearance::OnInitDialog()
{
    // Set before any box is filled, since the preview updates do nothing without it. The formatter
    // and the file name parts are prepared next because the setText calls further down already use
    // them.
    m_bCreated = true;
    m_formatter.SetLocale(LCID(m_lcid));
    // The previews use the computer's current offset from UTC.
    m_formatter.SetUtcOffset(QDateTime::currentDateTime().offsetFromUtc() / 60);
    m_parts.SetPath(m_previewFile);

    auto *fonts = ItemAs<CFontPreviewCombo>(IDC_FONT);
    fonts->m_style = 1;
    fonts->Init();
    // A stored face that is not in the list leaves index 0 selected, and OnOK then stores that
    // first face. With an empty list the index is -1 and OnOK keeps the old name.
    int face = 0;
    for (int i = 0; i < fonts->count(); ++i)
        if (fonts->itemText(i).compare(m_faceName, Qt::CaseInsensitive) == 0) {
            face = i;
            break;
        }
    fonts->setCurrentIndex(fonts->count() > 0 ? face : -1);
    SetChecked(IDC_BOLD, m_style & 1);
    SetChecked(IDC_ITALIC, m_style & 2);

    // Four characters are enough for the largest permitted value, 30.0.
    ItemAs<QLineEdit>(IDC_HEIGHT)->setMaxLength(4);
    ItemAs<QLabel>(IDC_COMMENT)
        ->setText(QStringLiteral(
            "These controls allow you to set the font and height of the Burned-in text, and also the locale and format "
            "of the Rec Date and Rec Time items. To use these controls you must have selected the \"Advanced\" Text "
            "Layout in the \"Burn-in\" options, otherwise the text will have a fixed size and format."));
    m_heightSpin->SetRangeAndDelta(1.0, 30.0, 0.1);
    m_heightSpin->SetDecimalPlaces(1);
    m_heightSpin->SetTrimTrailingZeros(false);
    // Heights are kept as whole tenths of a percent: 50 is shown as 5.0. The division is by 10.0,
    // not 10, so that 55 gives 5.5 and does not lose its tenth.
    m_heightSpin->SetPos(m_textHeight / 10.0);
    m_heightSpin->SetIntPos(m_textHeight / 10.0);

    struct Locale {
        QString name;
        LCID lcid;
    };
    std::vector<Locale> locales;
    for (const LcidEntry &e : KnownLcids())
        locales.push_back({LocaleName(e).left(128), e.lcid});
    // The sort ignores case and is stable, so entries with equal names keep the order of
    // KnownLcids. Each item carries its identifier as item data, which keeps the choice
    // independent of its place in the list.
    std::stable_sort(locales.begin(), locales.end(),
                     [](const Locale &a, const Locale &b) { return a.name.compare(b.name, Qt::CaseInsensitive) < 0; });
    auto *list = ItemAs<QComboBox>(IDC_LOCALE);
    list->clear();
    for (const Locale &l : locales)
        list->addItem(l.name, uint(l.lcid));
    // The first entry is the fallback. If m_lcid is not in the list, that entry stays selected and
    // OnOK stores its identifier.
    list->setCurrentIndex(list->count() > 0 ? 0 : -1);
    for (int i = 0; i < list->count(); ++i)
        if (list->itemData(i).toUInt() == uint(m_lcid)) {
            list->setCurrentIndex(i);
            break;
        }

    SetChecked(IDC_CUSTOM_DATE, m_customDate);
    SetChecked(IDC_CUSTOM_TIME, m_customTime);
    ItemAs<QLineEdit>(IDC_DATE_TEMPLATE)->setText(m_dateTemplate);
    ItemAs<QLineEdit>(IDC_TIME_TEMPLATE)->setText(m_timeTemplate);
    ItemAs<QLineEdit>(IDC_CUSTOM_TEXT)->setText(m_customText);
    // QLineEdit sends no textChanged when the new text equals the old one, as with an empty
    // template in a new box. These calls make sure that each preview is built at least once.
    UpdateDatePreview();
    UpdateTimePreview();
    UpdateCustomTextPreview();

    // The page works on a copy of the logo path: OnBrowse changes the copy, and m_logoPath follows
    // only in OnOK.
    m_workingLogoPath = m_logoPath;
    ItemAs<QLineEdit>(IDC_LOGO_PATH)->setText(m_workingLogoPath);
    auto *transparency = ItemAs<CUpDownEdit>(IDC_LOGO_TR);
    transparency->SetLimitText(2);
    transparency->SetRange(0, 99);
    transparency->SetPos(m_logoTransparency);
    ItemAs<QLineEdit>(IDC_LOGO_HEIGHT)->setMaxLength(4);
    m_logoHeightSpin->SetRangeAndDelta(1.0, 99.9, 0.1);
    m_logoHeightSpin->SetDecimalPlaces(1);
    m_logoHeightSpin->SetTrimTrailingZeros(false);
    m_logoHeightSpin->SetPos(m_logoHeight / 10.0);
    m_logoHeightSpin->SetIntPos(m_logoHeight / 10.0);

    // Has to come after the Bold and Italic boxes are set, because the font is built from their
    // state and not from m_style.
    BuildPreviewFont();
    SetReadingDirection();
    if (m_advanced)
        EnableAdvancedControls();
    else
        DisableAllControls();
    return true;
}

// Builds one font for all three previews from the chosen face and the two style boxes. Its size
// comes from the height of the date label, so the previews show face, weight and slant but not the
// chosen text height.
void COptBurnAppearance::BuildPreviewFont()
{
    auto *date = ItemAs<QLabel>(IDC_DATE_PREVIEW);
    QFont f = date->font();
    // Qt accepts only pixel sizes above 0, so a label without any height gets 1.
    f.setPixelSize(std::max(1, date->contentsRect().height()));
    f.setWeight(IsChecked(IDC_BOLD) ? QFont::Bold : QFont::Normal);
    f.setItalic(IsChecked(IDC_ITALIC));
    // The face as named; else Tahoma; else the label's own face.
    const QString family = m_faceName;
    f.setFamily(family);
    // QFontInfo tells which font would really be used. For a face that is not installed Qt picks a
    // substitute with another name, so a differing family name means that the request failed.
    if (QFontInfo(f).family().compare(family, Qt::CaseInsensitive) != 0) {
        f.setFamily(QStringLiteral("Tahoma"));
        if (QFontInfo(f).family().compare(QStringLiteral("Tahoma"), Qt::CaseInsensitive) != 0)
            f.setFamily(date->font().family());
    }
    m_previewFont = f;
    for (int id : {IDC_DATE_PREVIEW, IDC_TIME_PREVIEW, IDC_TEXT_PREVIEW})
        ItemAs<QLabel>(id)->setFont(m_previewFont);
}

// Only the date and time previews follow the locale's direction. The custom text is expanded from
// file name parts, not by the locale, and stays left to right.
void COptBurnAppearance::SetReadingDirection()
{
    const Qt::LayoutDirection d = IsRightToLeftLocale(LCID(m_lcid)) ? Qt::RightToLeft : Qt::LeftToRight;
    for (int id : {IDC_DATE_PREVIEW, IDC_TIME_PREVIEW}) {
        auto *label = ItemAs<QLabel>(id);
        label->setLayoutDirection(d);
        label->setAlignment((d == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter);
    }
    ItemAs<QLabel>(IDC_TEXT_PREVIEW)->setLayoutDirection(Qt::LeftToRight);
}

// Formats the text as it stands in the box, not m_dateTemplate, so a template can be tried before
// it is stored. The output is limited to kMaxChars.
void COptBurnAppearance::UpdateDatePreview()
{
    if (!m_bCreated)
        return;
    QString out;
    m_formatter.FormatInto(ItemAs<QLineEdit>(IDC_DATE_TEMPLATE)->text(), LocalNow(), out, CTimeFormatter::kMaxChars);
    ItemAs<QLabel>(IDC_DATE_PREVIEW)->setText(out);
}

void COptBurnAppearance::UpdateTimePreview()
{
    if (!m_bCreated)
        return;
    QString out;
    m_formatter.FormatInto(ItemAs<QLineEdit>(IDC_TIME_TEMPLATE)->text(), LocalNow(), out, CTimeFormatter::kMaxChars);
    ItemAs<QLabel>(IDC_TIME_PREVIEW)->setText(out);
}

// Expands the box's text with the parts of the sample path m_previewFile, which OnInitDialog put
// into m_parts. The real input file plays no part here.
void COptBurnAppearance::UpdateCustomTextPreview()
{
    if (!m_bCreated)
        return;
    QString out;
    ExpandFileNameTemplate(out, CTimeFormatter::kMaxChars, ItemAs<QLineEdit>(IDC_CUSTOM_TEXT)->text(), m_parts);
    ItemAs<QLabel>(IDC_TEXT_PREVIEW)->setText(out);
}

// The formatter gets the new locale before the previews are redone, otherwise they would still
// show the old one. The custom text does not depend on the locale and is not refreshed.
void COptBurnAppearance::OnLocaleChosen()
{
    auto *list = ItemAs<QComboBox>(IDC_LOCALE);
    const int i = list->currentIndex() >= 0 ? list->currentIndex() : 0;
    m_lcid = int(list->itemData(i).toUInt());
    m_formatter.SetLocale(LCID(m_lcid));
    SetReadingDirection();
    UpdateDatePreview();
    UpdateTimePreview();
}

void COptBurnAppearance::OnFontChosen()
{
    auto *fonts = ItemAs<CFontPreviewCombo>(IDC_FONT);
    const int i = fonts->currentIndex() >= 0 ? fonts->currentIndex() : 0;
    m_faceName = fonts->itemText(i);
    BuildPreviewFont();
}

// A checked box enables the template and its preview only in the Advanced layout. When it is
// checked outside that layout neither branch runs and the fields stay as they are; a cleared box
// disables them in any layout.
void COptBurnAppearance::OnCustomDateClicked()
{
    m_customDate = IsChecked(IDC_CUSTOM_DATE);
    if (m_customDate && m_advanced)
        EnableAll({IDC_DATE_TEMPLATE, IDC_DATE_PREVIEW}, true);
    else if (!m_customDate)
        EnableAll({IDC_DATE_TEMPLATE, IDC_DATE_PREVIEW}, false);
}

void COptBurnAppearance::OnCustomTimeClicked()
{
    m_customTime = IsChecked(IDC_CUSTOM_TIME);
    if (m_customTime && m_advanced)
        EnableAll({IDC_TIME_TEMPLATE, IDC_TIME_PREVIEW}, true);
    else if (!m_customTime)
        EnableAll({IDC_TIME_TEMPLATE, IDC_TIME_PREVIEW}, false);
}

// Enables the page for the Advanced layout. It does not set m_advanced, which the two custom
// format handlers read, so a caller that switches layouts has to keep that flag in step. The same
// holds for DisableAllControls.
void COptBurnAppearance::EnableAdvancedControls()
{
    EnableAll({IDC_FONT, IDC_HEIGHT, IDC_HEIGHT_SPIN, IDS_HEIGHT, IDS_HEIGHT_PCT, IDC_BOLD, IDC_ITALIC, IDC_LOCALE,
               IDS_LOCALE, IDC_CUSTOM_DATE, IDC_CUSTOM_TIME},
              true);
    // The date and time templates depend on their own check boxes, so they are left out of the
    // general list above.
    EnableAll({IDC_DATE_TEMPLATE, IDC_DATE_PREVIEW}, m_customDate != 0);
    EnableAll({IDC_TIME_TEMPLATE, IDC_TIME_PREVIEW}, m_customTime != 0);
    // Custom text and logo are available only while m_timeStamp is 0; otherwise they stay disabled
    // even in the Advanced layout.
    EnableAll({IDS_CUSTOM_TEXT, IDC_CUSTOM_TEXT, IDC_TEXT_PREVIEW, IDS_LOGO_FILE, IDC_LOGO_PATH, IDC_BROWSE,
               IDS_LOGO_TR, IDC_LOGO_TR, IDS_LOGO_TR_PCT, IDS_LOGO_HEIGHT, IDC_LOGO_HEIGHT, IDC_LOGO_HEIGHT_SPIN,
               IDS_LOGO_HEIGHT_PCT},
              !m_timeStamp);
}

void COptBurnAppearance::DisableAllControls()
{
    EnableAll({IDC_FONT,        IDC_HEIGHT,           IDC_HEIGHT_SPIN,    IDS_HEIGHT,        IDS_HEIGHT_PCT,
               IDC_BOLD,        IDC_ITALIC,           IDC_LOCALE,         IDS_LOCALE,        IDC_CUSTOM_DATE,
               IDC_CUSTOM_TIME, IDC_DATE_TEMPLATE,    IDC_DATE_PREVIEW,   IDC_TIME_TEMPLATE, IDC_TIME_PREVIEW,
               IDS_CUSTOM_TEXT, IDC_CUSTOM_TEXT,      IDC_TEXT_PREVIEW,   IDS_LOGO_FILE,     IDC_LOGO_PATH,
               IDC_BROWSE,      IDS_LOGO_TR,          IDC_LOGO_TR,        IDS_LOGO_TR_PCT,   IDS_LOGO_HEIGHT,
               IDC_LOGO_HEIGHT, IDC_LOGO_HEIGHT_SPIN, IDS_LOGO_HEIGHT_PCT},
              false);
}

// Joins a fixed opening, a reason chosen by the error code, a blank line and the path. Codes
// without a text of their own get the one from GetLastErrorText.
QString COptBurnAppearance::LogoErrorText(DWORD error, const QString &path)
{
    QString reason;
    switch (error) {
    case ERROR_INVALID_FUNCTION:
        reason = QStringLiteral(" - unknown error returned from image reader");
        break;
    case ERROR_BAD_PATHNAME:
        reason = QStringLiteral(" - no file pathname was supplied");
        break;
    case ERROR_BAD_FILE_TYPE:
        reason = QStringLiteral(" - the file type is not a supported png, gif, jpg or tif file");
        break;
    case ERROR_DIRECTORY:
        reason = QStringLiteral(" - the pathname supplied is not a file");
        break;
    default:
        reason = QStringLiteral(" - ") + GetLastErrorText(error);
        break;
    }
    return QStringLiteral("Could not open/read logo image file") + reason + QStringLiteral("\r\n\r\n") + path;
}

// Lets the user pick an image and accepts it only if it can be loaded. The picker works on a local
// copy, so a cancelled or failed choice leaves the working path and the box as they were.
void COptBurnAppearance::OnBrowse()
{
    // The whole path goes to the picker: nothing is cut at the old 260-character buffer.
    QString path = m_workingLogoPath;
    if (!PickLogoImage(this, path))
        return;
    if (LoadOverlayImage(path)) {
        m_workingLogoPath = path;
        ItemAs<QLineEdit>(IDC_LOGO_PATH)->setText(m_workingLogoPath);
        return;
    }
    // The error code is read straight after the failed load, before another call can replace it.
    const DWORD error = GetLastError();
    CMessageBoxService::Show(this, LogoErrorText(error, path), QStringLiteral("Error opening logo image file"),
                             MB_OK | MB_ICONERROR);
}

// Checks the three numeric settings and stops at the first bad one. A page that was never opened
// has no input to check and passes.
bool COptBurnAppearance::OnKillActive()
{
    if (!m_bCreated)
        return true;
    if (m_heightSpin->GetPos() == 0.0)
        return FailCheck(ItemAs<QLineEdit>(IDC_HEIGHT),
                         QStringLiteral("Text height must be a percentage in the range 1.0 to 30.0"));
    auto *transparency = ItemAs<CUpDownEdit>(IDC_LOGO_TR);
    bool error = false;
    transparency->GetPos(&error);
    // An empty box is tested for separately from the error flag, so that leaving the transparency
    // blank is refused as well.
    if (error || transparency->IsEmpty())
        return FailCheck(transparency,
                         QStringLiteral("Logo image transparency must be a percentage in the range 0 to 99"));
    if (m_logoHeightSpin->GetPos() == 0.0)
        return FailCheck(ItemAs<QLineEdit>(IDC_LOGO_HEIGHT),
                         QStringLiteral("Logo image height must be a percentage in the range 1.0 to 99.9"));
    return true;
}

// Copies the controls into the members. GetPos is used without an error check here, as
// OnKillActive has the task of refusing bad numbers first.
void COptBurnAppearance::OnOK()
{
    if (!m_bCreated)
        return;
    auto *fonts = ItemAs<CFontPreviewCombo>(IDC_FONT);
    if (fonts->count() > 0)
        m_faceName = fonts->itemText(std::max(fonts->currentIndex(), 0));
    // Back to tenths of a percent: 5.5 * 10 + 0.5 is 55.5, cut to 55. The added half rounds, since
    // a product just below a whole number would otherwise lose a tenth, and max keeps the result
    // at 10 or more.
    m_textHeight = int(std::max(m_heightSpin->GetPos(), 1.0) * 10 + 0.5);
    m_style = (IsChecked(IDC_BOLD) ? 1 : 0) | (IsChecked(IDC_ITALIC) ? 2 : 0);
    auto *list = ItemAs<QComboBox>(IDC_LOCALE);
    // An empty list would give identifier 0, so the old locale is kept in that case. An index of
    // -1 counts as the first entry.
    if (list->count() > 0)
        m_lcid = int(list->itemData(std::max(list->currentIndex(), 0)).toUInt());
    m_customDate = IsChecked(IDC_CUSTOM_DATE);
    m_customTime = IsChecked(IDC_CUSTOM_TIME);
    m_dateTemplate = ItemAs<QLineEdit>(IDC_DATE_TEMPLATE)->text();
    m_timeTemplate = ItemAs<QLineEdit>(IDC_TIME_TEMPLATE)->text();
    m_customText = ItemAs<QLineEdit>(IDC_CUSTOM_TEXT)->text();
    m_logoPath = m_workingLogoPath;
    m_logoTransparency = ItemAs<CUpDownEdit>(IDC_LOGO_TR)->GetPos();
    m_logoHeight = int(std::max(m_logoHeightSpin->GetPos(), 1.0) * 10 + 0.5);
}

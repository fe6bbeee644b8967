/*
 * Lets the user set up changes to the timecode, the date and time, the user bits, the NTSC
 * drop-frame flag and the widescreen flag. Each of these five parts has a check box that enables
 * its controls and a stored on/off field. The owner fills the fields, OnInitDialog loads the
 * controls from them, OnKillActive validates the typed values, and OnOK stores the result for the
 * getters. Some fields change before OnOK: the Zero buttons clear theirs at once, and a user bits
 * box stores its value when it loses the focus. The limits of the number boxes depend on whether
 * "Adjust by" or "Start from" is selected.
 */
#include "options/OptMetaEdit.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include "controls/UpDownEdit.h"

namespace
{
enum : int {
    IDC_TC = 1126,
    IDC_TC_ADJUST = 1089,
    IDC_TC_START = 1091,
    IDC_TC_HOURS = 1092,
    IDC_TC_MINUTES = 1093,
    IDC_TC_SECONDS = 1094,
    IDC_TC_FRAMES = 1095,
    IDC_TC_ZERO = 1175,
    IDC_DT = 1036,
    IDC_DT_ADJUST = 1104,
    IDC_DT_START = 1106,
    IDC_DT_FILE_NAME = 1130,
    IDC_YEARS = 1114,
    IDC_MONTHS = 1120,
    IDC_DAYS = 1122,
    IDC_DATE_ZERO = 1176,
    IDC_HOURS = 1108,
    IDC_MINUTES = 1110,
    IDC_SECONDS = 1112,
    IDC_TIME_ZERO = 1177,
    IDC_UB = 1046,
    IDC_NTSC = 1134,
    IDC_NTSC_LIST = 1135,
    IDC_WIDE = 1136,
    IDC_WIDE_LIST = 1137,
};
// The ids are not consecutive, so the boxes are reached through this table; its index is also the
// index into m_ub.
constexpr int kUserBits[4] = {1105, 1127, 1128, 1129};
// The plain numbers are the captions below the boxes, which are greyed together with them.
constexpr std::initializer_list<int> kTimecodeControls = {IDC_TC_ADJUST,  IDC_TC_START,  IDC_TC_HOURS, IDC_TC_MINUTES,
                                                          IDC_TC_SECONDS, IDC_TC_FRAMES, IDC_TC_ZERO,  1100,
                                                          1101,           1102,          1103};
// The three mode buttons are left out on purpose: they stay enabled in file name mode, when these
// fields are greyed, so that the user can switch back.
constexpr std::initializer_list<int> kDateTimeFields = {
    IDC_YEARS,     IDC_MONTHS, IDC_DAYS, IDC_DATE_ZERO, IDC_HOURS, IDC_MINUTES, IDC_SECONDS,
    IDC_TIME_ZERO, 1116,       1117,     1118,          1119,      1124,        1125};
} // namespace

COptMetaEdit::COptMetaEdit()
    : CPropertyPage(164, QStringLiteral("Modify Metadata"), QSize(279, 288),
                    QStringLiteral("Options_Modify_Metadata.htm"))
{
}

void COptMetaEdit::SetTimecodeEdit(int on, int mode, int hours, int minutes, int seconds, int frames)
{
    // Values are stored without a range check. The switch is narrowed to eight bits, so callers
    // should pass 0 or 1; 256 would turn into 0.
    m_tcOn = uint8_t(on);
    m_tcMode = mode;
    m_tcHours = hours;
    m_tcMinutes = minutes;
    m_tcSeconds = seconds;
    m_tcFrames = frames;
}

void COptMetaEdit::GetTimecodeEdit(int &on, int &mode, int &hours, int &minutes, int &seconds, int &frames) const
{
    on = m_tcOn;
    mode = m_tcMode;
    hours = m_tcHours;
    minutes = m_tcMinutes;
    seconds = m_tcSeconds;
    frames = m_tcFrames;
}

void COptMetaEdit::SetDateTimeEdit(int on, int mode, int years, int months, int days, int hours, int minutes,
                                   int seconds)
{
    m_dtOn = uint8_t(on);
    m_dtMode = mode;
    m_years = years;
    m_months = months;
    m_days = days;
    m_hours = hours;
    m_minutes = minutes;
    m_seconds = seconds;
}

void COptMetaEdit::GetDateTimeEdit(int &on, int &mode, int &years, int &months, int &days, int &hours, int &minutes,
                                   int &seconds) const
{
    on = m_dtOn;
    mode = m_dtMode;
    years = m_years;
    months = m_months;
    days = m_days;
    hours = m_hours;
    minutes = m_minutes;
    seconds = m_seconds;
}

void COptMetaEdit::GetUserBitsEdit(int &on, int &b1, int &b2, int &b3, int &b4) const
{
    on = m_ubOn;
    b1 = m_ub[0];
    b2 = m_ub[1];
    b3 = m_ub[2];
    b4 = m_ub[3];
}

// Reads one byte written as one or two hexadecimal digits and returns 0 to 255, or -1 when the
// text is not acceptable. "7" gives 7, "fF" gives 255, and "G1" gives -1. Blanks around the digits
// are dropped first, so a text of blanks counts as empty, and emptyIsZero decides whether that
// means 0 or -1.
int COptMetaEdit::ParseUserBits(const QString &text, bool emptyIsZero)
{
    QString t = text.trimmed();
    if (t.isEmpty()) {
        if (!emptyIsZero)
            return -1;
        t = QStringLiteral("0");
    }
    if (t.size() > 2)
        return -1;
    bool ok = false;
    const int v = t.toInt(&ok, 16);
    // toInt accepts a sign, so "+5" would pass as 5 and "-0" as 0; the tests on the first
    // character refuse both.
    return ok && v >= 0 && v <= 0xFF && !t.startsWith('+') && !t.startsWith('-') ? v : -1;
}

void COptMetaEdit::BuildControls()
{
    // Timecode.
    AddGroup(1088, QStringLiteral("   "), QRect(7, 4, 265, 62));
    // Sits on the top edge of the group, whose title is blank, and so serves as its heading. The
    // date and time part is built the same way.
    AddCheck(IDC_TC, QStringLiteral("Timecode"), QRect(14, 4, 60, 10));
    AddRadio(IDC_TC_ADJUST, QStringLiteral("Adjust by"), QRect(14, 20, 60, 10), true);
    AddRadio(IDC_TC_START, QStringLiteral("Start from"), QRect(14, 34, 60, 10));
    AddLabel(1100, QStringLiteral("Hours"), QRect(80, 47, 34, 8));
    AddUpDown(IDC_TC_HOURS, 1096, QRect(80, 32, 34, 13));
    AddUpDown(IDC_TC_MINUTES, 1097, QRect(118, 32, 34, 13));
    AddUpDown(IDC_TC_SECONDS, 1098, QRect(156, 32, 34, 13));
    AddUpDown(IDC_TC_FRAMES, 1099, QRect(194, 32, 34, 13));
    AddButton(IDC_TC_ZERO, QStringLiteral("Zero"), QRect(232, 32, 34, 13));
    AddLabel(1101, QStringLiteral("Mins"), QRect(118, 47, 34, 8));
    AddLabel(1102, QStringLiteral("Secs"), QRect(156, 47, 34, 8));
    AddLabel(1103, QStringLiteral("Frames"), QRect(194, 47, 34, 8));

    // Date and time.
    AddGroup(1107, QStringLiteral("  "), QRect(7, 72, 265, 110));
    AddCheck(IDC_DT, QStringLiteral("Date and Time"), QRect(14, 72, 70, 10));
    AddRadio(IDC_DT_ADJUST, QStringLiteral("Adjust by"), QRect(14, 88, 60, 10), true);
    AddRadio(IDC_DT_START, QStringLiteral("Start from"), QRect(14, 102, 60, 10));
    AddRadio(IDC_DT_FILE_NAME, QStringLiteral("Extract start date and time from file name"), QRect(14, 164, 250, 10));
    AddLabel(1119, QStringLiteral("Years"), QRect(80, 115, 34, 8));
    AddUpDown(IDC_YEARS, 1115, QRect(80, 100, 34, 13));
    AddUpDown(IDC_MONTHS, 1121, QRect(118, 100, 34, 13));
    AddUpDown(IDC_DAYS, 1123, QRect(156, 100, 34, 13));
    AddButton(IDC_DATE_ZERO, QStringLiteral("Zero"), QRect(232, 100, 34, 13));
    AddLabel(1124, QStringLiteral("Months"), QRect(118, 115, 34, 8));
    AddLabel(1125, QStringLiteral("Days"), QRect(156, 115, 34, 8));
    AddUpDown(IDC_HOURS, 1109, QRect(80, 130, 34, 13));
    AddUpDown(IDC_MINUTES, 1111, QRect(118, 130, 34, 13));
    AddUpDown(IDC_SECONDS, 1113, QRect(156, 130, 34, 13));
    AddButton(IDC_TIME_ZERO, QStringLiteral("Zero"), QRect(232, 130, 34, 13));
    AddLabel(1116, QStringLiteral("Hours"), QRect(80, 145, 34, 8));
    AddLabel(1117, QStringLiteral("Mins"), QRect(118, 145, 34, 8));
    AddLabel(1118, QStringLiteral("Secs"), QRect(156, 145, 34, 8));
    // The captions stand below their boxes; the timecode's and the time's are the same, so their row goes with them.
    const std::pair<int, const char *> names[] = {{IDC_TC_HOURS, "Timecode hours"},
                                                  {IDC_TC_MINUTES, "Timecode mins"},
                                                  {IDC_TC_SECONDS, "Timecode secs"},
                                                  {IDC_TC_FRAMES, "Timecode frames"},
                                                  {IDC_YEARS, "Years"},
                                                  {IDC_MONTHS, "Months"},
                                                  {IDC_DAYS, "Days"},
                                                  {IDC_HOURS, "Time hours"},
                                                  {IDC_MINUTES, "Time mins"},
                                                  {IDC_SECONDS, "Time secs"}};
    // Gives each number box a name of its own, as "Hours", "Mins" and "Secs" appear as captions in
    // both parts.
    for (const auto &[id, name] : names)
        NameBox(id, QString::fromLatin1(name));
    // Both parts show the same choices and "Zero": each is read with its part.
    const std::pair<int, const char *> parts[] = {{IDC_TC_ADJUST, "Timecode adjust by"},
                                                  {IDC_TC_START, "Timecode start from"},
                                                  {IDC_TC_ZERO, "Zero timecode"},
                                                  {IDC_DT_ADJUST, "Date and time adjust by"},
                                                  {IDC_DT_START, "Date and time start from"},
                                                  {IDC_DATE_ZERO, "Zero date"},
                                                  {IDC_TIME_ZERO, "Zero time"}};
    for (const auto &[id, name] : parts)
        NameBox(id, QString::fromLatin1(name));

    // User bits, NTSC timecode, widescreen.
    AddCheck(IDC_UB, QStringLiteral("Set User Bits (00 to FF)"), QRect(7, 194, 110, 10));
    for (int i = 0; i < 4; ++i) {
        AddEdit(kUserBits[i], QRect(120 + i * 24, 192, 20, 13));
        NameBox(kUserBits[i], QStringLiteral("User bits %1").arg(i + 1));
    }
    AddCheck(IDC_NTSC, QStringLiteral("Change NTSC timecode to"), QRect(7, 214, 110, 10));
    AddDropList(IDC_NTSC_LIST, QRect(120, 212, 90, 40),
                {QStringLiteral("drop frame"), QStringLiteral("non-drop frame")});
    AddCheck(IDC_WIDE, QStringLiteral("Change widescreen flag to"), QRect(7, 234, 110, 10));
    AddDropList(IDC_WIDE_LIST, QRect(120, 232, 90, 40), {QStringLiteral("16:9"), QStringLiteral("4:3")});
    // A list is read by what it sets, apart from the box that leads into it.
    NameBox(IDC_NTSC_LIST, QStringLiteral("NTSC timecode"));
    NameBox(IDC_WIDE_LIST, QStringLiteral("Widescreen flag"));

    // Qt emits clicked for a user's click but not for setChecked, so these handlers do not run
    // while the page is being loaded; OnInitDialog sets the enabled states itself.
    connect(ItemAs<QCheckBox>(IDC_TC), &QCheckBox::clicked, this, [this] { EnableTimecode(IsChecked(IDC_TC)); });
    connect(ItemAs<QCheckBox>(IDC_DT), &QCheckBox::clicked, this, [this] { EnableDateTime(); });
    // Each mode button needs the handler, because entering or leaving file name mode changes which
    // fields are enabled.
    for (int id : {IDC_DT_ADJUST, IDC_DT_START, IDC_DT_FILE_NAME})
        connect(ItemAs<QRadioButton>(id), &QRadioButton::clicked, this, [this] { EnableDateTime(); });
    connect(ItemAs<QCheckBox>(IDC_UB), &QCheckBox::clicked, this, [this] {
        for (int id : kUserBits)
            Enable(id, IsChecked(IDC_UB));
    });
    connect(ItemAs<QCheckBox>(IDC_NTSC), &QCheckBox::clicked, this,
            [this] { Enable(IDC_NTSC_LIST, IsChecked(IDC_NTSC)); });
    connect(ItemAs<QCheckBox>(IDC_WIDE), &QCheckBox::clicked, this,
            [this] { Enable(IDC_WIDE_LIST, IsChecked(IDC_WIDE)); });
    // Clears the fields as well as the boxes, so the zeros are stored without waiting for OnOK.
    connect(ItemAs<QPushButton>(IDC_TC_ZERO), &QPushButton::clicked, this, [this] {
        m_tcHours = m_tcMinutes = m_tcSeconds = m_tcFrames = 0;
        for (int id : {IDC_TC_HOURS, IDC_TC_MINUTES, IDC_TC_SECONDS, IDC_TC_FRAMES})
            ItemAs<CUpDownEdit>(id)->SetPos(0);
    });
    connect(ItemAs<QPushButton>(IDC_DATE_ZERO), &QPushButton::clicked, this, [this] {
        m_years = m_months = m_days = 0;
        for (int id : {IDC_YEARS, IDC_MONTHS, IDC_DAYS})
            ItemAs<CUpDownEdit>(id)->SetPos(0);
    });
    connect(ItemAs<QPushButton>(IDC_TIME_ZERO), &QPushButton::clicked, this, [this] {
        m_hours = m_minutes = m_seconds = 0;
        for (int id : {IDC_HOURS, IDC_MINUTES, IDC_SECONDS})
            ItemAs<CUpDownEdit>(id)->SetPos(0);
    });
    // Routes the focus events of these boxes through eventFilter, which tidies the text when the
    // user leaves one.
    for (int id : kUserBits)
        ItemAs<QLineEdit>(id)->installEventFilter(this);
}

void COptMetaEdit::EnableTimecode(bool on)
{
    EnableAll(kTimecodeControls, on);
}

// Takes its state from the controls, so the check box and the mode buttons must be set before it
// is called. The modes follow the check box alone; the number fields also need a mode other than
// file name, where the start comes from the name and not from the boxes.
void COptMetaEdit::EnableDateTime()
{
    const bool on = IsChecked(IDC_DT);
    EnableAll({IDC_DT_ADJUST, IDC_DT_START, IDC_DT_FILE_NAME}, on);
    EnableAll(kDateTimeFields, on && !IsChecked(IDC_DT_FILE_NAME));
}

bool COptMetaEdit::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::FocusOut)
        for (int i = 0; i < 4; ++i)
            if (watched == Item(kUserBits[i]))
                OnUserBitsLeft(i);
    // The event is passed on even after it was handled here, so the box still does its own work on
    // losing the focus.
    return CPropertyPage::eventFilter(watched, event);
}

// Stores a valid entry at once and rewrites it as two capital digits, so "a" becomes "0A". Invalid
// text is left for the user to correct, and OnKillActive refuses it.
void COptMetaEdit::OnUserBitsLeft(int index)
{
    auto *box = ItemAs<QLineEdit>(kUserBits[index]);
    const int v = ParseUserBits(box->text());
    if (v < 0)
        return; // the box keeps its text
    m_ub[index] = v;
    box->setText(QString::asprintf("%02X", v));
}

bool COptMetaEdit::OnInitDialog()
{
    m_bCreated = true;
    // One control range has to serve both modes, so each covers the two together: months run from
    // -11, the lowest adjustment, to 12, the highest start value. OnKillActive applies the exact
    // limits of the selected mode.
    const struct {
        int id, min, max, value;
    } boxes[] = {
        {IDC_TC_HOURS, -23, 23, m_tcHours},
        {IDC_TC_MINUTES, -59, 59, m_tcMinutes},
        {IDC_TC_SECONDS, -59, 59, m_tcSeconds},
        {IDC_TC_FRAMES, -29, 29, m_tcFrames},
        {IDC_YEARS, -99, 99, m_years},
        {IDC_MONTHS, -11, 12, m_months},
        {IDC_DAYS, -30, 31, m_days},
        {IDC_HOURS, -23, 23, m_hours},
        {IDC_MINUTES, -59, 59, m_minutes},
        {IDC_SECONDS, -59, 59, m_seconds},
    };
    for (const auto &b : boxes) {
        auto *box = ItemAs<CUpDownEdit>(b.id);
        // Three characters leave room for a minus sign and two digits, as in "-59".
        box->SetLimitText(3);
        box->SetRange(b.min, b.max);
        box->SetPos(b.value);
        MarkNegativesInRed(box);
    }
    for (int i = 0; i < 4; ++i) {
        auto *box = ItemAs<QLineEdit>(kUserBits[i]);
        box->setMaxLength(2);
        // The mask keeps the text at two digits: 300 is 12C in hexadecimal and shows as "2C".
        // Without it the box would cut the text to "12".
        box->setText(QString::asprintf("%02X", m_ub[i] & 0xFF));
    }
    CheckRadioButton({IDC_TC_ADJUST, IDC_TC_START}, m_tcMode == 1 ? IDC_TC_START : IDC_TC_ADJUST);
    // Modes other than 1 and 2 select the file name button, which OnOK stores as 3. For the
    // timecode, anything but 1 means "Adjust by".
    CheckRadioButton({IDC_DT_ADJUST, IDC_DT_START, IDC_DT_FILE_NAME}, m_dtMode == 1   ? IDC_DT_START
                                                                      : m_dtMode == 2 ? IDC_DT_ADJUST
                                                                                      : IDC_DT_FILE_NAME);
    ItemAs<QComboBox>(IDC_WIDE_LIST)->setCurrentIndex(m_wide);
    // The list has "drop frame" first, so flag 1 maps to index 0 and any other value to index 1.
    // The widescreen field, in contrast, is the list index itself.
    ItemAs<QComboBox>(IDC_NTSC_LIST)->setCurrentIndex(m_ntscDropFrame == 1 ? 0 : 1);

    SetChecked(IDC_TC, m_tcOn);
    EnableTimecode(m_tcOn);
    SetChecked(IDC_DT, m_dtOn);
    // Must follow both the mode buttons above and the check box, since it reads them rather than
    // the fields.
    EnableDateTime();
    SetChecked(IDC_UB, m_ubOn);
    for (int id : kUserBits)
        Enable(id, m_ubOn);
    SetChecked(IDC_WIDE, m_wideOn);
    Enable(IDC_WIDE_LIST, m_wideOn);
    SetChecked(IDC_NTSC, m_ntscOn);
    Enable(IDC_NTSC_LIST, m_ntscOn);
    return true;
}

// Checks the number boxes in table order, then the user bits, and stops at the first bad one,
// which it passes to FailCheck with its message. The on/off boxes are not consulted, so the values
// of a part that is switched off must be valid too. A page that was never opened passes.
bool COptMetaEdit::OnKillActive()
{
    if (!m_bCreated)
        return true;
    const QString startPrefix = QStringLiteral("\"Start from\" ");
    const QString adjustPrefix = QStringLiteral("\"Adjust by\" ");
    const bool tcStart = IsChecked(IDC_TC_START);
    const bool dtStart = IsChecked(IDC_DT_START);
    const bool dtAdjust = IsChecked(IDC_DT_ADJUST);
    const QString tcPrefix = tcStart ? startPrefix : adjustPrefix;
    // In file name mode the prefix is empty, and because dtStart is false the date and time boxes
    // are held to the "Adjust by" limits.
    const QString dtPrefix = dtStart ? startPrefix : dtAdjust ? adjustPrefix : QString();
    const struct {
        int id;
        int adjustLow, adjustHigh, startLow, startHigh;
        bool start;
        const char *message;
        bool twoBounds;
        // Points at the local strings above, so the table must not outlive this call.
        const QString *prefix;
    } checks[] = {
        {IDC_TC_HOURS, -23, 23, 0, 23, tcStart, "Timecode Hours must be in the range %1 to 23", false, &tcPrefix},
        {IDC_TC_MINUTES, -59, 59, 0, 59, tcStart, "Timecode Minutes must be in the range %1 to 59", false, &tcPrefix},
        {IDC_TC_SECONDS, -59, 59, 0, 59, tcStart, "Timecode Secs must be in the range %1 to 59", false, &tcPrefix},
        {IDC_TC_FRAMES, -29, 29, 0, 29, tcStart, "Timecode Frames must be in the range %1 to 29", false, &tcPrefix},
        {IDC_YEARS, -99, 99, 0, 99, dtStart, "Years must be in the range %1 to 99", false, &dtPrefix},
        {IDC_MONTHS, -11, 11, 1, 12, dtStart, "Months must be in the range %1 to %2", true, &dtPrefix},
        {IDC_DAYS, -30, 30, 1, 31, dtStart, "Days must be in the range %1 to %2", true, &dtPrefix},
        {IDC_HOURS, -23, 23, 0, 23, dtStart, "Hours must be in the range %1 to 23", false, &dtPrefix},
        {IDC_MINUTES, -59, 59, 0, 59, dtStart, "Mins must be in the range %1 to 59", false, &dtPrefix},
        {IDC_SECONDS, -59, 59, 0, 59, dtStart, "Secs must be in the range %1 to 59", false, &dtPrefix},
    };
    for (const auto &c : checks) {
        auto *box = ItemAs<CUpDownEdit>(c.id);
        bool error = false;
        const int v = box->GetPos(&error);
        const int low = c.start ? c.startLow : c.adjustLow;
        const int high = c.start ? c.startHigh : c.adjustHigh;
        if (error || box->IsEmpty() || v < low || v > high) {
            // The first arg fills %1 and the second, where the text has one, fills %2. A month of
            // 0 under "Start from" gives: "Start from" Months must be in the range 1 to 12.
            QString text = QString::fromLatin1(c.message).arg(low);
            if (c.twoBounds)
                text = text.arg(high);
            return FailCheck(box, *c.prefix + text);
        }
    }
    for (int id : kUserBits) {
        auto *box = ItemAs<QLineEdit>(id);
        // An empty box is filled with "00" and so passes. A box holding just a blank is not empty
        // here, but ParseUserBits trims it and returns -1, so it is refused.
        if (box->text().isEmpty())
            box->setText(QStringLiteral("00"));
        if (ParseUserBits(box->text(), false) < 0)
            return FailCheck(box, QStringLiteral("User bit values must be hexadecimal values in the range 00 to FF"));
    }
    return true;
}

void COptMetaEdit::OnOK()
{
    if (!m_bCreated)
        return;
    // The cast reads the position as a signed 16-bit number, which keeps adjustments negative: -5
    // stays -5, and 65531 would also come out as -5.
    auto pos = [this](int id) { return int(int16_t(ItemAs<CUpDownEdit>(id)->GetPos())); };
    m_tcHours = pos(IDC_TC_HOURS);
    m_tcMinutes = pos(IDC_TC_MINUTES);
    m_tcSeconds = pos(IDC_TC_SECONDS);
    m_tcFrames = pos(IDC_TC_FRAMES);
    m_years = pos(IDC_YEARS);
    m_months = pos(IDC_MONTHS);
    m_days = pos(IDC_DAYS);
    m_hours = pos(IDC_HOURS);
    m_minutes = pos(IDC_MINUTES);
    m_seconds = pos(IDC_SECONDS);
    m_tcMode = IsChecked(IDC_TC_START) ? 1 : 2;
    // Uses the same numbers that OnInitDialog maps to buttons: 1 start, 2 adjust, 3 file name.
    m_dtMode = IsChecked(IDC_DT_START) ? 1 : IsChecked(IDC_DT_ADJUST) ? 2 : 3;
    m_tcOn = IsChecked(IDC_TC);
    m_dtOn = IsChecked(IDC_DT);
    m_ubOn = IsChecked(IDC_UB);
    m_wideOn = IsChecked(IDC_WIDE);
    m_ntscOn = IsChecked(IDC_NTSC);
    for (int i = 0; i < 4; ++i) {
        const int v = ParseUserBits(ItemAs<QLineEdit>(kUserBits[i])->text(), false);
        // Text that does not parse leaves the stored byte as it was, so -1 never reaches m_ub from
        // here.
        if (v >= 0)
            m_ub[i] = v;
    }
    m_wide = ItemAs<QComboBox>(IDC_WIDE_LIST)->currentIndex();
    // Turns the list index back into the flag, the reverse of OnInitDialog: index 0, "drop frame",
    // gives 1.
    m_ntscDropFrame = ItemAs<QComboBox>(IDC_NTSC_LIST)->currentIndex() == 0 ? 1 : 0;
}

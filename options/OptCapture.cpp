/*
 * Edits when a capture stops, which AVI type it writes, and three on/off choices. SetOptions loads
 * the members, OnInitDialog shows them, OnKillActive validates the boxes, OnOK stores them, and
 * GetOptions hands the members back. The stop rule is a number shared by these steps: 0 for
 * manual, 1 for a set duration, 2 for a gap without frames. It also decides which boxes are
 * enabled, through EnableForRule, both at opening and on each click of a rule's radio button.
 */
#include "options/OptCapture.h"

#include <QPushButton>
#include <QRadioButton>

#include "controls/UpDownEdit.h"

namespace
{
// The radio ids do not follow the rule numbers: rules 0, 1 and 2 are ids 1197, 1195 and 1196. The
// rule therefore has to be mapped by name, not by subtracting a base id.
enum : int {
    IDC_MANUAL = 1197,
    IDC_DURATION = 1195,
    IDC_NO_FRAMES = 1196,
    IDC_HOURS = 1108,
    IDC_MINUTES = 1110,
    IDC_SECONDS = 1112,
    IDC_ZERO = 1177,
    IDC_NO_FRAMES_SECS = 1114,
    IDC_TYPE1 = 1082,
    IDC_TYPE2 = 1085,
    IDC_SPLIT = 1206,
    IDC_SLAVE = 1207,
    IDC_CURRENT_TOD = 1208,
};
// 1116 to 1118 are the Hours, Mins and Secs captions, which switch with their boxes and the Zero
// button.
constexpr std::initializer_list<int> kDurationControls = {IDC_HOURS, IDC_MINUTES, IDC_SECONDS, IDC_ZERO,
                                                          1116,      1117,        1118};
} // namespace

COptCapture::COptCapture()
    : CPropertyPage(173, QStringLiteral("Capture"), QSize(279, 234), QStringLiteral("Options_Capture.htm"))
{
}

// An unknown stop rule becomes 0 and an unknown AVI type becomes 2, so one radio button in each
// group always has a matching value. The times are stored as given. The AVI type is the second
// argument here but the sixth in GetOptions.
void COptCapture::SetOptions(int stopRule, int aviType, int hours, int minutes, int seconds, int noFramesSeconds,
                             bool useSplitter, bool slaveToCamera, bool currentDateTime)
{
    m_stopRule = stopRule == 1 || stopRule == 2 ? stopRule : 0;
    m_aviType = aviType == 1 || aviType == 2 ? aviType : 2;
    m_hours = hours;
    m_minutes = minutes;
    m_seconds = seconds;
    m_noFrames = noFramesSeconds;
    m_useSplitter = useSplitter;
    m_slaveToCamera = slaveToCamera;
    m_currentDateTime = currentDateTime;
}

void COptCapture::GetOptions(int &stopRule, int &hours, int &minutes, int &seconds, int &noFramesSeconds, int &aviType,
                             bool &useSplitter, bool &slaveToCamera, bool &currentDateTime) const
{
    stopRule = m_stopRule;
    hours = m_hours;
    minutes = m_minutes;
    seconds = m_seconds;
    noFramesSeconds = m_noFrames;
    aviType = m_aviType;
    useSplitter = m_useSplitter;
    slaveToCamera = m_slaveToCamera;
    currentDateTime = m_currentDateTime;
}

void COptCapture::BuildControls()
{
    AddRadio(IDC_MANUAL, QStringLiteral("User stops capture manually"), QRect(16, 20, 200, 10), true);
    AddRadio(IDC_DURATION, QStringLiteral("Capture duration reaches"), QRect(16, 36, 108, 10));
    AddRadio(IDC_NO_FRAMES, QStringLiteral("No frames are delivered for"), QRect(16, 70, 108, 10));
    AddGroup(0, QStringLiteral("Capture stops when ..."), QRect(7, 7, 265, 84));
    AddUpDown(IDC_HOURS, 1109, QRect(126, 34, 30, 13));
    AddUpDown(IDC_MINUTES, 1111, QRect(160, 34, 30, 13));
    AddUpDown(IDC_SECONDS, 1113, QRect(194, 34, 30, 13));
    AddButton(IDC_ZERO, QStringLiteral("Zero"), QRect(228, 34, 40, 13));
    AddLabel(1116, QStringLiteral("Hours"), QRect(126, 50, 30, 8));
    AddLabel(1117, QStringLiteral("Mins"), QRect(160, 50, 30, 8));
    AddLabel(1118, QStringLiteral("Secs"), QRect(194, 50, 30, 8));
    AddUpDown(IDC_NO_FRAMES_SECS, 1115, QRect(126, 68, 30, 13));
    AddLabel(1119, QStringLiteral("secs"), QRect(160, 71, 30, 8));
    // Each box is read by its caption, with its row: both rows show "secs".
    NameBox(IDC_HOURS, QStringLiteral("Duration hours"));
    NameBox(IDC_MINUTES, QStringLiteral("Duration mins"));
    NameBox(IDC_SECONDS, QStringLiteral("Duration secs"));
    NameBox(IDC_NO_FRAMES_SECS, QStringLiteral("No frames secs"));
    AddRadio(IDC_TYPE1, QStringLiteral("AVI Type 1"), QRect(16, 112, 100, 10), true);
    AddRadio(IDC_TYPE2, QStringLiteral("AVI Type 2"), QRect(16, 126, 100, 10));
    AddGroup(1081, QStringLiteral("AVI file type"), QRect(7, 99, 265, 42));
    AddCheck(IDC_SPLIT, QStringLiteral("Use Splitter to create multiple capture files"), QRect(7, 152, 250, 10));
    AddCheck(IDC_SLAVE, QStringLiteral("Slave to camera"), QRect(7, 168, 250, 10));
    // The doubled ampersand is how Qt button text shows a single one; a lone one would mark a
    // shortcut key.
    AddCheck(IDC_CURRENT_TOD, QStringLiteral("Use current date && time"), QRect(7, 184, 250, 10));

    // Connected after the controls above are made, since ItemAs looks them up by id.
    connect(ItemAs<QRadioButton>(IDC_MANUAL), &QRadioButton::clicked, this, [this] { EnableForRule(0); });
    connect(ItemAs<QRadioButton>(IDC_DURATION), &QRadioButton::clicked, this, [this] { EnableForRule(1); });
    connect(ItemAs<QRadioButton>(IDC_NO_FRAMES), &QRadioButton::clicked, this, [this] { EnableForRule(2); });
    // Clears the members along with the boxes, without waiting for OnOK. A duration above zero
    // then has to be entered before OnKillActive lets the page go.
    connect(ItemAs<QPushButton>(IDC_ZERO), &QPushButton::clicked, this, [this] {
        m_hours = m_minutes = m_seconds = 0;
        for (int id : {IDC_HOURS, IDC_MINUTES, IDC_SECONDS})
            ItemAs<CUpDownEdit>(id)->SetPos(0);
    });
}

// Rule 1 enables the duration controls, rule 2 the no-frames box, and rule 0 neither. Boxes that
// are switched off keep their values.
void COptCapture::EnableForRule(int rule)
{
    EnableAll(kDurationControls, rule == 1);
    Enable(IDC_NO_FRAMES_SECS, rule == 2);
}

bool COptCapture::OnInitDialog()
{
    // OnKillActive and OnOK do nothing until this is set, so a page that was never opened keeps
    // the values from SetOptions.
    m_bCreated = true;
    const struct {
        int id, min, max, value;
    } boxes[] = {
        {IDC_HOURS, 0, 23, m_hours},
        {IDC_MINUTES, 0, 59, m_minutes},
        {IDC_SECONDS, 0, 59, m_seconds},
        {IDC_NO_FRAMES_SECS, 1, 99, m_noFrames},
    };
    // Two digits are enough for each range, the largest being 99. The no-frames box starts at 1,
    // unlike the duration boxes, which accept 0 one by one.
    for (const auto &b : boxes) {
        auto *box = ItemAs<CUpDownEdit>(b.id);
        box->SetLimitText(2);
        box->SetRange(b.min, b.max);
        box->SetPos(b.value);
    }
    CheckRadioButton({IDC_MANUAL, IDC_DURATION, IDC_NO_FRAMES}, m_stopRule == 1   ? IDC_DURATION
                                                                : m_stopRule == 2 ? IDC_NO_FRAMES
                                                                                  : IDC_MANUAL);
    // Checking a radio button from code does not emit clicked in Qt, so the boxes have to be
    // enabled here for the initial rule.
    EnableForRule(m_stopRule);
    CheckRadioButton({IDC_TYPE1, IDC_TYPE2}, m_aviType == 1 ? IDC_TYPE1 : IDC_TYPE2);
    SetChecked(IDC_SPLIT, m_useSplitter);
    SetChecked(IDC_SLAVE, m_slaveToCamera);
    SetChecked(IDC_CURRENT_TOD, m_currentDateTime);
    return true;
}

// Returns at the first box that fails, in the order hours, minutes, seconds, no-frames. The
// selected stop rule is not consulted, so the duration and no-frames boxes must hold valid values
// under each rule.
bool COptCapture::OnKillActive()
{
    if (!m_bCreated)
        return true;
    const struct {
        int id;
        const char *message;
    } durations[] = {
        {IDC_HOURS, "Hours must be in the range 0 to 23"},
        {IDC_MINUTES, "Minutes must be in the range 0 to 59"},
        {IDC_SECONDS, "Secs must be in the range 0 to 59"},
    };
    // A plain sum of the three numbers, used only to detect an all-zero duration: 0 hours, 1
    // minute and 30 seconds gives 31, not 90.
    int total = 0;
    for (const auto &d : durations) {
        auto *box = ItemAs<CUpDownEdit>(d.id);
        bool error = false;
        const int v = box->GetPos(&error);
        // The upper limits have no test of their own here; they rest on the error flag and the
        // ranges set in OnInitDialog.
        if (error || v < 0 || box->IsEmpty())
            return FailCheck(box, QString::fromLatin1(d.message));
        total += v;
    }
    if (total == 0)
        return FailCheck(ItemAs<CUpDownEdit>(IDC_SECONDS), QStringLiteral("Duration must be greater than 00:00:00"));
    auto *noFrames = ItemAs<CUpDownEdit>(IDC_NO_FRAMES_SECS);
    bool error = false;
    // GetPos has to stay on the left: it fills error, which the right side then reads. Swapped,
    // the test would see the initial false.
    if (noFrames->GetPos(&error) < 1 || error)
        return FailCheck(noFrames, QStringLiteral("No frames delivered must be in the range 1 to 99 secs"));
    return true;
}

void COptCapture::OnOK()
{
    if (!m_bCreated)
        return;
    // The narrowing loses nothing for checked values, which are at most 99.
    m_hours = int16_t(ItemAs<CUpDownEdit>(IDC_HOURS)->GetPos());
    m_minutes = int16_t(ItemAs<CUpDownEdit>(IDC_MINUTES)->GetPos());
    m_seconds = int16_t(ItemAs<CUpDownEdit>(IDC_SECONDS)->GetPos());
    m_noFrames = int16_t(ItemAs<CUpDownEdit>(IDC_NO_FRAMES_SECS)->GetPos());
    // With no button of the group checked, the earlier rule is kept; the AVI type below works the
    // same way.
    if (IsChecked(IDC_MANUAL))
        m_stopRule = 0;
    else if (IsChecked(IDC_DURATION))
        m_stopRule = 1;
    else if (IsChecked(IDC_NO_FRAMES))
        m_stopRule = 2;
    if (IsChecked(IDC_TYPE1))
        m_aviType = 1;
    else if (IsChecked(IDC_TYPE2))
        m_aviType = 2;
    m_useSplitter = IsChecked(IDC_SPLIT);
    m_slaveToCamera = IsChecked(IDC_SLAVE);
    m_currentDateTime = IsChecked(IDC_CURRENT_TOD);
}

/*
 * Edits what triggers a split, how the resulting files are named, and the pre-roll delay.
 * SetOptions forces the caller's values into range, OnInitDialog shows them, OnKillActive checks
 * the number boxes, OnOK stores the result and GetOptions hands it out. Trigger and naming are
 * codes from 1 to 4, and code minus one is the index into the button tables, so the stored codes
 * must stay in that range.
 */
#include "options/OptSplit.h"

#include <QRadioButton>

#include "controls/UpDownEdit.h"

namespace
{
enum : int {
    IDC_TRIG_TC = 1073,
    IDC_TRIG_TOD = 1074,
    IDC_TRIG_UB = 1075,
    IDC_TRIG_INDEX = 1088,
    IDC_FRAMES = 1066,
    IDC_SECONDS = 1067,
    IDC_PREROLL = 1079,
    IDC_NAME_SEQ = 1072,
    IDC_NAME_TC = 1065,
    IDC_NAME_TOD = 1070,
    IDC_NAME_UB = 1071,
};
// The position in these tables defines the code, so reordering them changes what a stored number
// means. The two do not run in parallel: code 3 is User Bits as a trigger but Date/Time as a
// naming.
constexpr int kTriggers[] = {IDC_TRIG_TC, IDC_TRIG_TOD, IDC_TRIG_UB, IDC_TRIG_INDEX};
constexpr int kNamings[] = {IDC_NAME_SEQ, IDC_NAME_TC, IDC_NAME_TOD, IDC_NAME_UB};
} // namespace

COptSplit::COptSplit()
    : CPropertyPage(9, QStringLiteral("Splitter"), QSize(279, 218), QStringLiteral("Options_Splitter.htm"))
{
}

// Makes any input usable without reporting an error: an unknown naming or trigger code becomes 1,
// and the numbers are clamped to the ranges that OnInitDialog gives their boxes.
void COptSplit::SetOptions(int naming, int trigger, int frames, int seconds, int preroll)
{
    m_naming = naming >= 1 && naming <= 4 ? naming : 1;
    m_trigger = trigger >= 1 && trigger <= 4 ? trigger : 1;
    auto threshold = [](int v) {
        // As an unsigned number a negative value is huge, so one test catches both: 0 becomes 1,
        // 1500 becomes 999, and -1 also becomes 999.
        const uint32_t u = uint32_t(v);
        return u == 0 ? 1 : u > 999 ? 999 : int(u);
    };
    m_frames = threshold(frames);
    m_seconds = threshold(seconds);
    // Zero is allowed here, meaning no delay. The unsigned comparison sends negatives to the top
    // of the range: -3 becomes 10.
    m_preroll = uint32_t(preroll) > 10 ? 10 : preroll;
}

void COptSplit::GetOptions(int &naming, int &trigger, int &frames, int &seconds, int &preroll) const
{
    naming = m_naming;
    trigger = m_trigger;
    frames = m_frames;
    seconds = m_seconds;
    preroll = m_preroll;
}

void COptSplit::BuildControls()
{
    AddRadio(IDC_TRIG_TC, QStringLiteral("Timecode discontinuity of at least"), QRect(16, 20, 140, 10), true);
    AddRadio(IDC_TRIG_TOD, QStringLiteral("Date/Time discontinuity of at least"), QRect(16, 36, 140, 10));
    AddRadio(IDC_TRIG_UB, QStringLiteral("User Bits change"), QRect(16, 52, 140, 10));
    AddRadio(IDC_TRIG_INDEX, QStringLiteral("Tape Index marker"), QRect(16, 68, 140, 10));
    AddGroup(1068, QStringLiteral("Trigger on"), QRect(7, 7, 265, 80));
    AddUpDown(IDC_FRAMES, 1086, QRect(160, 18, 36, 13));
    AddLabel(1076, QStringLiteral("frames"), QRect(200, 21, 40, 8));
    AddUpDown(IDC_SECONDS, 1087, QRect(160, 34, 36, 13));
    AddLabel(1077, QStringLiteral("secs"), QRect(200, 37, 40, 8));
    AddRadio(IDC_NAME_SEQ, QStringLiteral("Sequential file number (nnnn)"), QRect(16, 108, 200, 10), true);
    AddRadio(IDC_NAME_TC, QStringLiteral("Timecode (hh.mm.ss.ff)"), QRect(16, 124, 200, 10));
    AddRadio(IDC_NAME_TOD, QStringLiteral("Date/Time (yyyy-mm-dd hh.mm.ss)"), QRect(16, 140, 200, 10));
    AddRadio(IDC_NAME_UB, QStringLiteral("User Bits (nn.nn.nn.nn)"), QRect(16, 156, 200, 10));
    AddGroup(1069, QStringLiteral("File name format"), QRect(7, 95, 265, 78));
    AddLabel(1078, QStringLiteral("Pre-roll delay"), QRect(7, 189, 60, 8));
    AddUpDown(IDC_PREROLL, 1083, QRect(70, 186, 30, 13));
    AddLabel(1080, QStringLiteral("secs"), QRect(104, 189, 40, 8));
    // The trigger boxes are read by the captions after them, with their rows ("secs" is the pre-roll's too).
    NameBox(IDC_FRAMES, QStringLiteral("Timecode discontinuity frames"));
    NameBox(IDC_SECONDS, QStringLiteral("Date/Time discontinuity secs"));
    // The index is captured by value, so each button keeps its own; adding one turns it into the
    // trigger code.
    for (int i = 0; i < 4; ++i)
        connect(ItemAs<QRadioButton>(kTriggers[i]), &QRadioButton::clicked, this, [this, i] { OnTrigger(i + 1); });
}

// Only the first two triggers have a threshold, so each enables its own box and greys the other;
// codes 3 and 4 grey both.
void COptSplit::OnTrigger(int trigger)
{
    // The labels "frames" and "secs" stay enabled.
    Enable(IDC_FRAMES, trigger == 1);
    Enable(IDC_SECONDS, trigger == 2);
    if (trigger == 1)
        Enable(1076, true);
    if (trigger == 2)
        Enable(1077, true);
}

bool COptSplit::OnInitDialog()
{
    m_bCreated = true;
    auto *frames = ItemAs<CUpDownEdit>(IDC_FRAMES);
    auto *seconds = ItemAs<CUpDownEdit>(IDC_SECONDS);
    auto *preroll = ItemAs<CUpDownEdit>(IDC_PREROLL);
    // Three digits fit the limit of 999 and two fit the pre-roll limit of 10.
    frames->SetLimitText(3);
    seconds->SetLimitText(3);
    preroll->SetLimitText(2);
    frames->SetRange(1, 999);
    seconds->SetRange(1, 999);
    preroll->SetRange(0, 10);
    frames->SetPos(m_frames);
    seconds->SetPos(m_seconds);
    preroll->SetPos(m_preroll);
    // The index is valid because SetOptions and OnOK store only codes from 1 to 4.
    CheckRadioButton({IDC_TRIG_TC, IDC_TRIG_TOD, IDC_TRIG_UB, IDC_TRIG_INDEX}, kTriggers[m_trigger - 1]);
    Enable(IDC_FRAMES, m_trigger == 1);
    Enable(IDC_SECONDS, m_trigger == 2);
    CheckRadioButton({IDC_NAME_SEQ, IDC_NAME_TC, IDC_NAME_TOD, IDC_NAME_UB}, kNamings[m_naming - 1]);
    return true;
}

// Checks both thresholds whichever trigger is chosen, since OnOK stores both. The first failure
// returns at once, so the shared error flag is still false when the next box is read.
bool COptSplit::OnKillActive()
{
    if (!m_bCreated)
        return true;
    bool error = false;
    auto *frames = ItemAs<CUpDownEdit>(IDC_FRAMES);
    frames->GetPos(&error);
    if (error)
        return FailCheck(frames, QStringLiteral("Timecode trigger must be in the range 1 to 999 frames"));
    auto *seconds = ItemAs<CUpDownEdit>(IDC_SECONDS);
    seconds->GetPos(&error);
    if (error)
        return FailCheck(seconds, QStringLiteral("Date/Time trigger must be in the range 1 to 999 seconds"));
    auto *preroll = ItemAs<CUpDownEdit>(IDC_PREROLL);
    preroll->GetPos(&error);
    // Zero is a valid delay, so a blank box is tested for separately and not taken as 0.
    if (error || preroll->IsEmpty())
        return FailCheck(preroll, QStringLiteral("Preroll delay must be in the range 0 to 10 seconds"));
    return true;
}

void COptSplit::OnOK()
{
    if (!m_bCreated)
        return;
    // The numbers are not clamped again here, so this relies on OnKillActive having accepted them.
    // A greyed threshold is saved too and reappears when the page is next shown.
    m_frames = int16_t(ItemAs<CUpDownEdit>(IDC_FRAMES)->GetPos());
    m_seconds = int16_t(ItemAs<CUpDownEdit>(IDC_SECONDS)->GetPos());
    m_preroll = int16_t(ItemAs<CUpDownEdit>(IDC_PREROLL)->GetPos());
    // Finds the ticked button and stores its position plus one: the second button gives 2. If none
    // is ticked, the earlier code stays.
    for (int i = 0; i < 4; ++i)
        if (IsChecked(kNamings[i])) {
            m_naming = i + 1;
            break;
        }
    // The same search for the trigger, with the earlier code again kept when nothing is ticked.
    for (int i = 0; i < 4; ++i)
        if (IsChecked(kTriggers[i])) {
            m_trigger = i + 1;
            break;
        }
}

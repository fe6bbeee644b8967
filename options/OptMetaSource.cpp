/*
 * Lets the user pick where the recording date and time come from for six file types, and set a
 * signed date and time adjustment. Values travel in a circle: the caller fills the members,
 * OnInitDialog copies them into the controls, OnKillActive checks the six number boxes, and OnOK
 * copies everything back. OnInitDialog raises m_bCreated, and until then the check passes and OnOK
 * changes nothing, so a page that was not opened keeps the caller's values. Each drop list stores
 * a numeric source code beside its text, so the lists can offer different sources in different
 * orders.
 */
#include "options/OptMetaSource.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>

#include "controls/UpDownEdit.h"
#include "foundation/CodecUtils.h"

namespace
{
enum : int {
    IDC_COMMENT = 1233,
    IDC_DVAVI = 1263,
    IDC_DVMOV = 1273,
    IDC_HDV = 1265,
    IDC_MTS = 1267,
    IDC_M2PS = 1269,
    IDC_MP4 = 1271,
    IDC_ADJUST = 1243,
    IDC_YEARS = 1114,
    IDC_MONTHS = 1120,
    IDC_DAYS = 1122,
    IDC_HOURS = 1108,
    IDC_MINUTES = 1110,
    IDC_SECONDS = 1112,
    IDC_ZERO_DATE = 1176,
    IDC_ZERO_TIME = 1177,
};

const QString kDateCreated = QStringLiteral("Filesystem \"Date Created\"");
const QString kDateModified = QStringLiteral("Filesystem \"Date Modified\"");

// One list entry: the text shown and the source code kept as its item data. Inside the page's
// methods Item(id) is the inherited control lookup, because class scope is searched before this
// namespace.
struct Item {
    QString text;
    int code;
};

// Refills a list and selects the entry by its code, not by its position. A code the list does not
// offer falls back to the first, recommended entry: code 5 given to the HDV list, which has only
// 2, 7 and 8, selects 2, and OnOK then stores 2.
void Fill(QComboBox *list, const std::vector<Item> &items, int code)
{
    list->clear();
    for (const Item &i : items)
        list->addItem(i.text, i.code);
    if (SelectComboItemByData(list, DWORD(code)) < 0)
        list->setCurrentIndex(0);
}

// Reads back the code that Fill stored with the selected entry; 0, which no list uses as a code,
// means that nothing is selected.
int Code(const QComboBox *list)
{
    return list->currentIndex() >= 0 ? list->currentData().toInt() : 0;
}

} // namespace

COptMetaSource::COptMetaSource()
    : CPropertyPage(201, QStringLiteral("Metadata Sources"), QSize(279, 337),
                    QStringLiteral("Options_Metadata_Sources.htm"))
{
}

void COptMetaSource::BuildControls()
{
    // The dot only holds the place; OnInitDialog sets the real text.
    AddLabel(IDC_COMMENT, QStringLiteral("."), QRect(7, 7, 265, 40));
    // A doubled ampersand shows as one: a label with a buddy takes a single one as the mark of a
    // shortcut key.
    const struct {
        int label, list;
        const char *text;
    } lists[] = {
        {1262, IDC_DVAVI, "DV AVI && Raw DV files"},
        {1272, IDC_DVMOV, "DV MOV files"},
        {1264, IDC_HDV, "HDV M2T files"},
        {1266, IDC_MTS, "AVCHD MTS/M2TS files"},
        {1268, IDC_M2PS, "MPEG-2 Program Stream files (MPG, VOB, MOD)"},
        {1270, IDC_MP4, "MOV && MP4 files (except DV MOV)"},
    };
    // Each file type takes 30 units, with its title at y and its list 10 below. The first title is
    // at 52 and the sixth at 202, which leaves y at 232 for the adjustment controls.
    int y = 52;
    for (const auto &l : lists) {
        QLabel *title = AddLabel(l.label, QString::fromUtf8(l.text), QRect(7, y, 265, 8));
        title->setBuddy(AddDropList(l.list, QRect(7, y + 10, 265, 14))); // the lists show the same items
        y += 30;
    }
    AddCheck(IDC_ADJUST, QStringLiteral("Adjust Date and Time by ..."), QRect(7, y + 4, 200, 10));
    y += 20;
    AddUpDown(IDC_YEARS, 1115, QRect(7, y, 34, 13));
    AddUpDown(IDC_MONTHS, 1121, QRect(47, y, 34, 13));
    AddUpDown(IDC_DAYS, 1123, QRect(87, y, 34, 13));
    AddButton(IDC_ZERO_DATE, QStringLiteral("Zero"), QRect(130, y, 40, 13));
    // The captions stand below their boxes: each names its own box for a screen reader.
    AddLabel(1119, QStringLiteral("Years"), QRect(7, y + 15, 34, 8))->setBuddy(Item(IDC_YEARS));
    AddLabel(1124, QStringLiteral("Months"), QRect(47, y + 15, 34, 8))->setBuddy(Item(IDC_MONTHS));
    AddLabel(1125, QStringLiteral("Days"), QRect(87, y + 15, 34, 8))->setBuddy(Item(IDC_DAYS));
    y += 30;
    AddUpDown(IDC_HOURS, 1109, QRect(7, y, 34, 13));
    AddUpDown(IDC_MINUTES, 1111, QRect(47, y, 34, 13));
    AddUpDown(IDC_SECONDS, 1113, QRect(87, y, 34, 13));
    AddButton(IDC_ZERO_TIME, QStringLiteral("Zero"), QRect(130, y, 40, 13));
    NameBox(IDC_ZERO_DATE, QStringLiteral("Zero date"));
    NameBox(IDC_ZERO_TIME, QStringLiteral("Zero time"));
    AddLabel(1116, QStringLiteral("Hours"), QRect(7, y + 15, 34, 8))->setBuddy(Item(IDC_HOURS));
    AddLabel(1117, QStringLiteral("Mins"), QRect(47, y + 15, 34, 8))->setBuddy(Item(IDC_MINUTES));
    AddLabel(1118, QStringLiteral("Secs"), QRect(87, y + 15, 34, 8))->setBuddy(Item(IDC_SECONDS));

    // On every change of the tick, not only a click: a screen reader's toggle or a key changes it too.
    connect(ItemAs<QCheckBox>(IDC_ADJUST), &QCheckBox::toggled, this, [this](bool on) { EnableAdjustment(on); });
    // Clears the date half only; the time half has its own button, so one can be reset while the
    // other is kept.
    connect(ItemAs<QPushButton>(IDC_ZERO_DATE), &QPushButton::clicked, this, [this] {
        m_years = m_months = m_days = 0;
        for (int id : {IDC_YEARS, IDC_MONTHS, IDC_DAYS})
            ItemAs<CUpDownEdit>(id)->SetPos(0);
    });
    connect(ItemAs<QPushButton>(IDC_ZERO_TIME), &QPushButton::clicked, this, [this] {
        m_hours = m_minutes = m_seconds = 0;
        for (int id : {IDC_HOURS, IDC_MINUTES, IDC_SECONDS})
            ItemAs<CUpDownEdit>(id)->SetPos(0);
    });
}

// Greys or restores the boxes, both Zero buttons and the captions together. It leaves the numbers
// alone, and OnKillActive and OnOK read the boxes whether or not they are greyed.
void COptMetaSource::EnableAdjustment(bool on)
{
    EnableAll({IDC_YEARS, IDC_MONTHS, IDC_DAYS, IDC_HOURS, IDC_MINUTES, IDC_SECONDS, IDC_ZERO_DATE, IDC_ZERO_TIME, 1119,
               1124, 1125, 1116, 1117, 1118},
              on);
}

bool COptMetaSource::OnInitDialog()
{
    m_bCreated = true;
    Fill(ItemAs<QComboBox>(IDC_DVAVI),
         {{QStringLiteral("Embedded metadata (recommended)"), 2}, {kDateCreated, 7}, {kDateModified, 8}}, m_dvAvi);
    Fill(ItemAs<QComboBox>(IDC_DVMOV),
         {{QStringLiteral("Embedded metadata (recommended)"), 2},
          {QStringLiteral("File header"), 3},
          {kDateCreated, 7},
          {kDateModified, 8}},
         m_dvMov);
    Fill(ItemAs<QComboBox>(IDC_HDV),
         {{QStringLiteral("Embedded metadata (recommended)"), 2}, {kDateCreated, 7}, {kDateModified, 8}}, m_hdv);
    // Code 9 means the recommended order of the list it stands in: embedded data then MPL file
    // here, embedded data then THM then MOI file for program streams, THM file then file header
    // for MP4. The other codes mean the same source in every list.
    Fill(ItemAs<QComboBox>(IDC_MTS),
         {{QStringLiteral("Embedded metadata > MPL file (recommended)"), 9},
          {QStringLiteral("Embedded metadata"), 2},
          {QStringLiteral("MPL file"), 5},
          {kDateCreated, 7},
          {kDateModified, 8}},
         m_mts);
    Fill(ItemAs<QComboBox>(IDC_M2PS),
         {{QStringLiteral("Embedded metadata > THM file > MOI file (recommended)"), 9},
          {QStringLiteral("Embedded metadata"), 2},
          {QStringLiteral("THM file"), 6},
          {QStringLiteral("MOI file"), 4},
          {kDateCreated, 7},
          {kDateModified, 8}},
         m_m2ps);
    Fill(ItemAs<QComboBox>(IDC_MP4),
         {{QStringLiteral("THM file > File header (recommended)"), 9},
          {QStringLiteral("THM file"), 6},
          {QStringLiteral("File header"), 3},
          {kDateCreated, 7},
          {kDateModified, 8}},
         m_mp4);

    // These limits must agree with the table in OnKillActive. Months, hours, minutes and seconds
    // stop one short of a whole larger unit, so twelve months is entered as one year.
    const struct {
        int id, min, max, value;
    } boxes[] = {
        {IDC_YEARS, -99, 99, m_years}, {IDC_MONTHS, -11, 11, m_months},   {IDC_DAYS, -30, 30, m_days},
        {IDC_HOURS, -23, 23, m_hours}, {IDC_MINUTES, -59, 59, m_minutes}, {IDC_SECONDS, -59, 59, m_seconds},
    };
    for (const auto &b : boxes) {
        auto *box = ItemAs<CUpDownEdit>(b.id);
        // Three characters are enough for a minus sign and two digits, as in "-99".
        box->SetLimitText(3);
        box->SetRange(b.min, b.max);
        box->SetPos(b.value);
        MarkNegativesInRed(box);
    }
    // Only the value 1 counts as ticked. EnableAdjustment is called directly because toggled fires
    // only on a change: a box that is unticked and stays so sends no signal, and its controls
    // would remain enabled.
    SetChecked(IDC_ADJUST, m_adjust == 1);
    EnableAdjustment(m_adjust == 1);
    ItemAs<QLabel>(IDC_COMMENT)
        ->setText(QStringLiteral(
            "These controls allow you to choose the source of the Metadata (including Rec date and Rec "
            "time) for each supported file type. Generally, embedded metadata is the most reliable if the "
            "file type contains it. If in doubt, choose the source marked \"recommended\". Click help for "
            "more details."));
    return true;
}

// Checks the boxes from years down to seconds and stops at the first bad one, handing FailCheck
// that box and its message. True means that the page may be left.
bool COptMetaSource::OnKillActive()
{
    if (!m_bCreated)
        return true;
    // The message texts depend on the upper flag: rows with it set have a %2 for the high bound,
    // the others spell that bound out. For those others a value that is too high is refused only
    // through the error flag of GetPos.
    const struct {
        int id;
        const char *message;
        int low, high;
        bool upper; // months and days are also tested against their upper bound
    } checks[] = {
        {IDC_YEARS, "Years must be in the range %1 to 99", -99, 99, false},
        {IDC_MONTHS, "Months must be in the range %1 to %2", -11, 11, true},
        {IDC_DAYS, "Days must be in the range %1 to %2", -30, 30, true},
        {IDC_HOURS, "Hours must be in the range %1 to 23", -23, 23, false},
        {IDC_MINUTES, "Mins must be in the range %1 to 59", -59, 59, false},
        {IDC_SECONDS, "Secs must be in the range %1 to 59", -59, 59, false},
    };
    for (const auto &c : checks) {
        auto *box = ItemAs<CUpDownEdit>(c.id);
        bool error = false;
        const int v = box->GetPos(&error);
        // An empty box is refused as well, so zero has to be entered as a digit.
        if (error || box->IsEmpty() || v < c.low || (c.upper && v > c.high)) {
            // The low bound replaces %1 and the high bound, where there is one, replaces %2: a bad
            // month gives "Months must be in the range -11 to 11".
            QString text = QString::fromLatin1(c.message).arg(c.low);
            if (c.upper)
                text = text.arg(c.high);
            return FailCheck(box, text);
        }
    }
    return true;
}

void COptMetaSource::OnOK()
{
    if (!m_bCreated)
        return;
    m_dvAvi = Code(ItemAs<QComboBox>(IDC_DVAVI));
    m_dvMov = Code(ItemAs<QComboBox>(IDC_DVMOV));
    m_hdv = Code(ItemAs<QComboBox>(IDC_HDV));
    m_mts = Code(ItemAs<QComboBox>(IDC_MTS));
    m_m2ps = Code(ItemAs<QComboBox>(IDC_M2PS));
    m_mp4 = Code(ItemAs<QComboBox>(IDC_MP4));
    // Stores 1 or 0, the form that OnInitDialog compares with 1.
    m_adjust = IsChecked(IDC_ADJUST);
    // Keeps the low 16 bits as a signed number. Values from -99 to 99 pass unchanged, while 65531
    // would come out as -5.
    auto pos = [this](int id) { return int(int16_t(ItemAs<CUpDownEdit>(id)->GetPos())); };
    m_years = pos(IDC_YEARS);
    m_months = pos(IDC_MONTHS);
    m_days = pos(IDC_DAYS);
    m_hours = pos(IDC_HOURS);
    m_minutes = pos(IDC_MINUTES);
    m_seconds = pos(IDC_SECONDS);
}

/*
 * Edits twenty-two X and Y percentages held in m_x and m_y, both indexed by the row numbers of the
 * Rows() table. SetPositions unpacks the stored bytes into those arrays, OnInitDialog copies them
 * into the boxes, OnKillActive checks the boxes, OnOK reads them back, and GetPositions packs them
 * for storage. The positions, m_advanced, m_fileType and m_timeStamp have to be set before
 * OnInitDialog, which uses them to fill the boxes and choose which rows are enabled. The two
 * arrays are the only link between storage and boxes, so edits reach GetPositions only after OnOK.
 */
#include "options/OptBurnUser.h"

#include <QLabel>

#include "controls/UpDownEdit.h"

namespace
{
// The ids of the four column captions made in BuildControls, switched together with the rows.
constexpr int kHeadings[] = {1226, 1227, 1228, 1229};
// These four are row indexes, not slots: audio is row 14 but has slot 15.
constexpr int kFrameTypeRow = 3;
constexpr int kAudioRow = 14;
constexpr int kRecTimeRow = 4;
constexpr int kRecDateRow = 5;
// The rows in the order of the test on leaving: frame type comes before file progress.
constexpr int kCheckOrder[] = {0, 1, 3, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21};
} // namespace

// The array index is the row number used across the class, while slot picks the byte pair in the
// stored table. The two drift apart from row 11 on because some slots, such as 11 and 16 to 18,
// have no row. Reordering entries also means changing the row constants, kCheckOrder and the
// column lists in BuildControls.
const std::array<COptBurnUser::Row, COptBurnUser::kRows> &COptBurnUser::Rows()
{
    static const std::array<Row, kRows> rows = {{
        {0, 1194, "Timecode", 1066, 1088, 1068, 1089},       {1, 1195, "User bits", 1067, 1090, 1069, 1091},
        {2, 1196, "File progress", 1070, 1092, 1071, 1093},  {3, 1197, "Frame type", 1072, 1094, 1073, 1095},
        {4, 1198, "Rec time", 1074, 1096, 1075, 1097},       {5, 1030, "Rec date", 1130, 1131, 1132, 1133},
        {6, 1200, "Shutter speed", 1076, 1098, 1077, 1099},  {7, 1201, "Iris", 1078, 1100, 1079, 1101},
        {8, 1202, "Stabilizer", 1080, 1102, 1081, 1103},     {9, 1203, "Gain", 1082, 1104, 1083, 1105},
        {10, 1204, "Exposure mode", 1106, 1107, 1108, 1109}, {12, 1205, "White balance", 1110, 1111, 1112, 1113},
        {13, 1206, "Focus mode", 1114, 1115, 1116, 1117},    {14, 1207, "Focus distance", 1118, 1119, 1120, 1121},
        {15, 1208, "Audio", 1122, 1123, 1124, 1125},         {19, 1031, "Latitude", 1134, 1135, 1136, 1137},
        {20, 1209, "Longitude", 1084, 1138, 1085, 1139},     {21, 1210, "Altitude", 1086, 1140, 1087, 1141},
        {22, 1211, "Speed", 1142, 1143, 1144, 1145},         {23, 1212, "Track", 1146, 1147, 1148, 1149},
        {-1, 1033, "Custom text", 1150, 1151, 1152, 1153},   {-1, 1034, "Logo image", 1154, 1155, 1156, 1157},
    }};
    return rows;
}

COptBurnUser::COptBurnUser()
    : CPropertyPage(184, QStringLiteral("Burn-in::Positioning"), QSize(279, 250),
                    QStringLiteral("Options_Burn-in_Positioning.htm"))
{
}

// The logo comes before the custom text here but after it in GetPositions. Both are plain
// integers, so the compiler does not notice a swap.
void COptBurnUser::SetPositions(const std::array<uint8_t, 64> &table, int logoPosition, int customTextPosition)
{
    // Stops at kItemRows because the last two rows have slot -1, which would index far outside the
    // table. White balance, row 11 with slot 12, takes X from byte 24 and Y from byte 25.
    for (int r = 0; r < kItemRows; ++r) {
        const int slot = Rows()[size_t(r)].slot;
        m_x[size_t(r)] = table[size_t(slot) * 2];
        m_y[size_t(r)] = table[size_t(slot) * 2 + 1];
    }
    // The high byte is X and the low byte is Y: 2610 is 0x0A32, giving X 10 and Y 50.
    m_x[kCustomTextRow] = (customTextPosition >> 8) & 0xFF;
    m_y[kCustomTextRow] = customTextPosition & 0xFF;
    m_x[kLogoRow] = (logoPosition >> 8) & 0xFF;
    m_y[kLogoRow] = logoPosition & 0xFF;
}

void COptBurnUser::GetPositions(std::array<uint8_t, 64> &table, int &customTextPosition, int &logoPosition) const
{
    for (int r = 0; r < kItemRows; ++r) {
        const int slot = Rows()[size_t(r)].slot;
        table[size_t(slot) * 2] = uint8_t(m_x[size_t(r)]);
        table[size_t(slot) * 2 + 1] = uint8_t(m_y[size_t(r)]);
    }
    // Masking to the low byte keeps Y from spilling into X; X 10 and Y 50 pack back to 2610.
    customTextPosition = (m_x[kCustomTextRow] & 0xFF) * 256 + (m_y[kCustomTextRow] & 0xFF);
    logoPosition = (m_x[kLogoRow] & 0xFF) * 256 + (m_y[kLogoRow] & 0xFF);
}

void COptBurnUser::BuildControls()
{
    AddLabel(1233, QString(), QRect(7, 4, 265, 34));
    AddLabel(1226, QStringLiteral("X %"), QRect(72, 42, 28, 8), Qt::AlignHCenter);
    AddLabel(1227, QStringLiteral("Y %"), QRect(102, 42, 28, 8), Qt::AlignHCenter);
    AddLabel(1228, QStringLiteral("X %"), QRect(207, 42, 28, 8), Qt::AlignHCenter);
    AddLabel(1229, QStringLiteral("Y %"), QRect(237, 42, 28, 8), Qt::AlignHCenter);
    // Left column: timecode to iris, then latitude to altitude, then the custom text; right column:
    // stabiliser to audio, then speed and track, then the logo image.
    const int leftRows[] = {0, 1, 2, 3, 4, 5, 6, 7, -1, 15, 16, 17, -1, 20};
    const int rightRows[] = {8, 9, 10, 11, 12, 13, 14, -1, -1, 18, 19, -1, -1, 21};
    auto place = [this](int row, int x, int y) {
        const Row &r = Rows()[size_t(row)];
        AddLabel(r.labelId, QString::fromLatin1(r.label), QRect(x, y + 3, 62, 8));
        AddUpDown(r.xId, r.xSpin, QRect(x + 64, y, 28, 13));
        AddUpDown(r.yId, r.ySpin, QRect(x + 94, y, 28, 13));
        // The column captions stand above the first row only: each box is read by its row and its column.
        NameBox(r.xId, QString::fromLatin1(r.label) + QStringLiteral(" X %"));
        NameBox(r.yId, QString::fromLatin1(r.label) + QStringLiteral(" Y %"));
    };
    for (size_t i = 0; i < std::size(leftRows); ++i)
        if (leftRows[i] >= 0)
            place(leftRows[i], 7, 52 + int(i) * 14);
    for (size_t i = 0; i < std::size(rightRows); ++i)
        if (rightRows[i] >= 0)
            place(rightRows[i], 142, 52 + int(i) * 14);
}

bool COptBurnUser::OnInitDialog()
{
    // Marks the boxes as existing; until then OnKillActive lets the page go and OnOK leaves the
    // arrays alone.
    m_bCreated = true;
    ItemAs<QLabel>(1233)->setText(
        QStringLiteral("These controls allow you to independently position each item of metadata anywhere on the "
                       "video frame. To use these controls you must have selected the \"Advanced\" Text Layout in "
                       "the \"Burn-in\" options, otherwise the text will be positioned in fixed columns."));
    for (int r = 0; r < kRows; ++r) {
        const Row &row = Rows()[size_t(r)];
        for (auto [id, value] : {std::pair{row.xId, m_x[size_t(r)]}, std::pair{row.yId, m_y[size_t(r)]}}) {
            auto *box = ItemAs<CUpDownEdit>(id);
            box->SetLimitText(2);
            box->SetRange(0, 99);
            box->SetPos(value);
        }
    }
    if (m_advanced)
        EnableItemControls();
    else
        DisableAllControls();
    return true;
}

void COptBurnUser::EnableRow(int row, bool on)
{
    const Row &r = Rows()[size_t(row)];
    EnableAll({r.labelId, r.xId, r.yId}, on);
}

// Time stamp mode is tested first and overrides the file type: only the rec time and rec date rows
// stay on. Otherwise just frame type and audio depend on the file type, and the other rows are on.
// With m_fileType 5 frame type is on and audio off; with 0 both are on.
void COptBurnUser::EnableItemControls()
{
    for (int id : kHeadings)
        Enable(id, true);
    for (int r = 0; r < kRows; ++r) {
        bool on = true;
        if (m_timeStamp)
            on = r == kRecTimeRow || r == kRecDateRow;
        else if (r == kFrameTypeRow)
            on = m_fileType == 0 || (m_fileType >= 4 && m_fileType <= 8);
        else if (r == kAudioRow)
            on = m_fileType == 0 || (m_fileType >= 1 && m_fileType <= 3) || m_fileType == 9;
        EnableRow(r, on);
    }
}

void COptBurnUser::DisableAllControls()
{
    for (int id : kHeadings)
        Enable(id, false);
    for (int r = 0; r < kRows; ++r)
        EnableRow(r, false);
}

bool COptBurnUser::OnKillActive()
{
    if (!m_bCreated)
        return true;
    // Goes through the X boxes of the rows before any Y box, so a bad X in the last row is
    // reported ahead of a bad Y in the first. Disabled rows are checked as well.
    for (bool xBoxes : {true, false})
        for (int r : kCheckOrder) {
            const Row &row = Rows()[size_t(r)];
            auto *box = ItemAs<CUpDownEdit>(xBoxes ? row.xId : row.yId);
            bool error = false;
            box->GetPos(&error);
            if (error || box->IsEmpty())
                return FailCheck(box, QStringLiteral("Text positions must be a percentage in the range 0 to 99"));
        }
    return true;
}

void COptBurnUser::OnOK()
{
    if (!m_bCreated)
        return;
    // Reads without an error flag, so the 0 to 99 limit rests on OnKillActive having passed.
    for (int r = 0; r < kRows; ++r) {
        m_x[size_t(r)] = ItemAs<CUpDownEdit>(Rows()[size_t(r)].xId)->GetPos();
        m_y[size_t(r)] = ItemAs<CUpDownEdit>(Rows()[size_t(r)].yId)->GetPos();
    }
}

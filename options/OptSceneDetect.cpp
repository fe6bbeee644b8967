/*
 * Converts a bit mask into a column of check boxes and back. One table drives the layout, the
 * loading and the saving, so a new kind of scene change needs only a new row.
 */
#include "options/OptSceneDetect.h"

namespace
{
// The check boxes in template order, with their bits.
struct SceneBox {
    int id;
    int bit;
    const char *text;
};
// Row order affects only the position on the page. The bit numbers give the mask its meaning, so
// changing one would make existing masks tick other boxes.
constexpr SceneBox kBoxes[] = {
    {1035, 0, "Timecode discontinuity"},
    {1036, 4, "Recording date/time discontinuity"},
    {1038, 6, "Shutter speed"},
    {1037, 7, "Iris"},
    {1041, 10, "Auto-Exposure Mode"},
    {1040, 9, "Gain"},
    {1049, 14, "Focus"},
    {1043, 12, "White Balance"},
    {1039, 8, "Stabilizer"},
    {1044, 15, "Audio sampling freq"},
    {1045, 16, "Audio locked/unlocked"},
    {1046, 1, "User Bits change"},
    {1047, 17, "Tape Index point"},
    {1048, 18, "Dropped Frame"},
};
} // namespace

COptSceneDetect::COptSceneDetect()
    : CPropertyPage(134, QStringLiteral("Scenes"), QSize(279, 271), QStringLiteral("Options_Scenes.htm"))
{
}

void COptSceneDetect::BuildControls()
{
    AddLabel(1034,
             QStringLiteral("Scene changes are detected at Timecode discontinuities, Recording Date/Time "
                            "discontinuities, or at changes in other metadata items. Scenes are only supported for DV "
                            "file types."),
             QRect(7, 7, 265, 26));
    AddGroup(0, QStringLiteral("Scene Changes (DV only)"), QRect(7, 38, 265, 226));
    int y = 52;
    for (const SceneBox &b : kBoxes) {
        AddCheck(b.id, QString::fromLatin1(b.text), QRect(16, y, 240, 10));
        y += 15;
    }
}

bool COptSceneDetect::OnInitDialog()
{
    m_bCreated = true;
    // A mask of 0x11 has bits 0 and 4 set and ticks the first two boxes.
    for (const SceneBox &b : kBoxes)
        SetChecked(b.id, (uint32_t(m_mask) >> b.bit) & 1);
    return true;
}

void COptSceneDetect::OnOK()
{
    if (!m_bCreated)
        return;
    // Built from zero, so bits without a box, such as 2, are dropped. Iris and Gain alone give
    // 0x80 + 0x200 = 0x280.
    uint32_t mask = 0;
    for (const SceneBox &b : kBoxes)
        if (IsChecked(b.id))
            mask |= 1u << b.bit;
    m_mask = int(mask);
}

/*
 * Converts dialog units to pixels by measuring a font's base width and height, then scaling by
 * width / 4 across and height / 8 down.
 */
#include "controls/DialogUnits.h"

#include <QFontMetrics>

#include <algorithm>

namespace
{

// Rounded as the platform's own conversion does: value * base / divisor, to the nearest pixel.
int Scale(int value, int base, int divisor)
{
    return (value * base + divisor / 2) / divisor;
}

} // namespace

QSize DialogBaseUnits(const QFont &font)
{
    const QFontMetrics metrics(font);
    const QString letters = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    // Dividing by 26, not 52, keeps twice the average, so adding 1 before halving rounds it: an
    // advance of 338 gives 13, then 7.
    const int width = (metrics.horizontalAdvance(letters) / 26 + 1) / 2;
    return QSize(std::max(width, 1), std::max(metrics.height(), 1));
}

QRect DialogUnitsToPixels(const QRect &units, const QFont &font)
{
    const QSize base = DialogBaseUnits(font);
    const int left = Scale(units.left(), base.width(), 4);
    const int top = Scale(units.top(), base.height(), 8);
    // Edges are scaled rather than the width, so controls that touch in units touch in pixels: at
    // base width 6, left 1 and width 1 span 2 to 3.
    const int right = Scale(units.left() + units.width(), base.width(), 4);
    const int bottom = Scale(units.top() + units.height(), base.height(), 8);
    return QRect(left, top, right - left, bottom - top);
}

QSize DialogUnitsToPixels(const QSize &units, const QFont &font)
{
    const QSize base = DialogBaseUnits(font);
    return QSize(Scale(units.width(), base.width(), 4), Scale(units.height(), base.height(), 8));
}

QFont DialogTemplateFont()
{
    QFont font(QStringLiteral("MS Shell Dlg"));
    font.setStyleHint(QFont::SansSerif);
    font.setPointSize(8);
    return font;
}

#pragma once
// Dialog templates give sizes in dialog units: a quarter of the font's average character width across,
// an eighth of its height down. Windows laid out from such a template convert through here.
#include <QFont>
#include <QRect>
#include <QSize>

// The base units of a font: the average width of the 52 Latin letters (rounded) and the line height.
QSize DialogBaseUnits(const QFont &font);
// A rectangle or size in dialog units, in pixels for the font.
QRect DialogUnitsToPixels(const QRect &units, const QFont &font);
QSize DialogUnitsToPixels(const QSize &units, const QFont &font);
// The font dialog templates name ("MS Shell Dlg" 8): the system's sans-serif face at 8 points.
QFont DialogTemplateFont();

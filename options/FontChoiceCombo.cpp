/*
 * Fills a combo box with the installed font families, queried again at each Init.
 */
#include "options/FontChoiceCombo.h"

#include <QFontDatabase>

#include <algorithm>

CFontChoiceCombo::CFontChoiceCombo(QWidget *parent) : QComboBox(parent)
{
    setEditable(false);
}

QStringList CFontChoiceCombo::InstalledFonts()
{
    QStringList fonts = QFontDatabase::families();
    // Only exact duplicates go; names differing in case stay, in their reported order.
    fonts.removeDuplicates();
    std::stable_sort(fonts.begin(), fonts.end(),
                     [](const QString &a, const QString &b) { return a.compare(b, Qt::CaseInsensitive) < 0; });
    return fonts;
}

void CFontChoiceCombo::Init()
{
    clear();
    addItems(InstalledFonts());
    // Without fonts, nothing is selected.
    setCurrentIndex(count() > 0 ? 0 : -1);
}

#pragma once
// The font list of the Appearance page until the program's own font preview list exists: the same
// interface (a display style set before Init, which fills the list), holding the installed font families
// as the font configuration reports them, sorted without regard to case.
#include <QComboBox>
#include <QStringList>

class CFontChoiceCombo : public QComboBox
{
    Q_OBJECT
public:
    explicit CFontChoiceCombo(QWidget *parent = nullptr);

    // Fills the list with the installed fonts and selects the first.
    void Init();

    // The installed font families, sorted.
    static QStringList InstalledFonts();

    // 1: each font by its name only (the only style the program uses).
    int m_style = 2;
};

#pragma once
// A combo box of the installed fonts, scalable ones marked with a small glyph, each name (or a sample)
// drawn in its own font by style; while the list is open a tip beside it shows the highlighted font's
// name large, in that font.
#include <QComboBox>
#include <QFont>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <map>

class QTimer;

class CFontTipWnd : public QWidget
{
    Q_OBJECT
public:
    CFontTipWnd();
    bool Create();
    // Shows the text in the font of that name at the screen position; nothing when already shown.
    void ShowTip(const QString &text, int x, int y);
    const QString &TipText() const { return m_text; }
    const QFont &TipFont() const { return m_font; }

protected:
    void paintEvent(QPaintEvent *e) override;

private:
    QFont m_font;
    QString m_text;
};

class CFontPreviewCombo : public QComboBox
{
    Q_OBJECT
public:
    // Item data of a scalable (outline) font.
    static constexpr int kTrueTypeFontType = 4;
    static constexpr int kTimerMs = 500;

    explicit CFontPreviewCombo(QWidget *parent = nullptr);
    ~CFontPreviewCombo() override;

    // Fills the list (after the style is set) and selects the first font.
    void Init();

    // 0 name in its own font; 1 name in the control's font; 2 name, then sample; 3 sample, then name;
    // 4 sample only.
    int m_style = 2;
    QString m_sample = QStringLiteral("abcdeABCDE");
    QColor m_sampleColour;
    int m_fontHeight = 16;

    int WidestName() const { return m_widestName; }
    int WidestSample() const { return m_widestSample; }
    int FontsMade() const { return int(m_fonts.size()); }
    CFontTipWnd *TipWindow() const { return m_tip; }
    // The item height of an entry: the preview font's height + 2, or 0 when its font cannot be made.
    int MeasureItem(int index);
    void OnTimer();

    void showPopup() override;
    void hidePopup() override;

private:
    friend class CFontPreviewDelegate;
    QFont PreviewFont(const QString &face) const;

    std::map<QString, QFont> m_fonts;
    QPointer<CFontTipWnd> m_tip;
    QTimer *m_timer = nullptr;
    int m_widestName = 0;
    int m_widestSample = 0;
};

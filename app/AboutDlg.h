#pragma once
// The About box, the rich-text control it shows its text in, the "Fix Aspect Ratio" question and the
// centring of windows on the screen.
#include <QDialog>
#include <QTextBrowser>

class QRadioButton;
class QLabel;

// A read-only rich-text view whose links open in the user's browser.
class CAutoRichEditCtrl : public QTextBrowser {
    Q_OBJECT
public:
    explicit CAutoRichEditCtrl(QWidget* parent = nullptr);
    // Replaces the whole content by a rich-text (HTML) document.
    void StreamInRichText(const QString& text);

signals:
    // A link was clicked; it has been handed to the desktop to open.
    void LinkOpened(const QUrl& url);
};

class CAboutDlg : public QDialog {
    Q_OBJECT
public:
    explicit CAboutDlg(QWidget* parent = nullptr);
    CAutoRichEditCtrl* TextControl() const { return m_text; }
    // The About text as rich text.
    static QString AboutText();

private:
    CAutoRichEditCtrl* m_text;
};

class CAspectRatioSelect : public QDialog {
    Q_OBJECT
public:
    explicit CAspectRatioSelect(QWidget* parent = nullptr);
    int exec() override;
    void accept() override;

    // True for 16:9; preset it before exec(), read it after OK.
    bool m_wide = true;

    QRadioButton* WideButton() const { return m_wideButton; }
    QRadioButton* NarrowButton() const { return m_narrowButton; }

private:
    QRadioButton* m_wideButton;
    QRadioButton* m_narrowButton;
};

// Centres a window on the primary screen, kept inside it.
void CenterWindowOnScreen(QWidget* window);

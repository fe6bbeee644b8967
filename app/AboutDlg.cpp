/*
 * Builds two dialogs and centres a window on the primary screen. The About box fills a read-only
 * text browser with fixed HTML, and a click on its link goes to the desktop instead of being
 * loaded into the view. The aspect ratio question keeps its answer in m_wide: exec() copies it to
 * the radio buttons and accept() copies it back, so a cancelled dialog leaves the preset value
 * unchanged.
 */
#include "app/AboutDlg.h"

#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QVBoxLayout>

#include "app/WindowLayout.h"

CAutoRichEditCtrl::CAutoRichEditCtrl(QWidget* parent) : QTextBrowser(parent)
{
    setReadOnly(true);
    // With both options off the browser follows no link itself but still emits anchorClicked,
    // which the handler below needs.
    setOpenLinks(false);
    setOpenExternalLinks(false);
    // Opening a link leaves the text and its selection as they were.
    connect(this, &QTextBrowser::anchorClicked, this, [this](const QUrl& url) {
        // Without a real display there is no browser to ask.
        const QString platform = QGuiApplication::platformName();
        if (platform != QLatin1String("offscreen") && platform != QLatin1String("minimal"))
            QDesktopServices::openUrl(url);
        // Emitted even where the platform check skipped the browser, so it does not prove that a
        // page opened.
        emit LinkOpened(url);
    });
}

void CAutoRichEditCtrl::StreamInRichText(const QString& text) { setHtml(text); }

QString CAboutDlg::AboutText()
{
    // VOKT_VERSION_TEXT has to be a string literal, as QStringLiteral cannot take a variable.
    return QStringLiteral(
        "<div style=\"font-family:'Segoe UI','DejaVu Sans',sans-serif\">"
        "<p style=\"font-size:12pt;font-weight:bold;margin-bottom:2px\">VOKT Pro 6</p>"
        "<p style=\"font-size:8pt\">Version %1<br>"
        "Camcorder video player and metadata tools for Linux.<br>"
        "Copyright &copy; the VOKT Pro developers.</p>"
        "<p style=\"font-size:8pt\">&nbsp;</p>"
        "<p style=\"font-size:8pt\"><a href=\"https://vokt-pro.example.org/\">https://vokt-pro.example.org/</a></p>"
        "</div>")
        .arg(QStringLiteral(VOKT_VERSION_TEXT));
}

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent)
{
    auto* box = new QVBoxLayout(this);
    m_text = new CAutoRichEditCtrl(this);
    m_text->setObjectName(QStringLiteral("aboutText"));
    m_text->setMinimumSize(360, 140);
    box->addWidget(m_text);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    box->addWidget(buttons);
    m_text->StreamInRichText(AboutText());
    setWindowTitle(QStringLiteral("About VOKT Pro"));
}

CAspectRatioSelect::CAspectRatioSelect(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Fix Aspect Ratio"));
    auto* box = new QVBoxLayout(this);
    auto* info = new QLabel(
        QStringLiteral("This allows you to set the aspect ratio of MOD and other MPEG-2 Program Stream files.\r\n\r\n"
                       "In particular, 16:9 (widescreen) MOD files can sometimes be displayed incorrectly as 4:3 due "
                       "to an inconsistency in the aspect ratio data in the file - this tool can fix the file so that "
                       "it is always recognised correctly as 16:9."),
        this);
    info->setWordWrap(true);
    box->addWidget(info);
    box->addWidget(new QLabel(QStringLiteral("Select the required aspect ratio:"), this));
    // Radio buttons with the same parent exclude each other. Neither is checked here; exec() does
    // that, once the caller has set m_wide.
    m_wideButton = new QRadioButton(QStringLiteral("16 x 9 (widescreen)"), this);
    m_narrowButton = new QRadioButton(QStringLiteral("4 x 3"), this);
    box->addWidget(m_wideButton);
    box->addWidget(m_narrowButton);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    // accept() is virtual, so this reaches the override below, which stores the choice.
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    box->addWidget(buttons);
}

int CAspectRatioSelect::exec()
{
    (m_wide ? m_wideButton : m_narrowButton)->setChecked(true);
    return QDialog::exec();
}

void CAspectRatioSelect::accept()
{
    // Read before the base call, so that m_wide is current when anything waiting for the dialog's
    // end looks at it.
    m_wide = m_wideButton->isChecked();
    QDialog::accept();
}

void CenterWindowOnScreen(QWidget* window)
{
    if (!window) return;
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    // The frame size includes title bar and borders; move() places the frame's corner too, so both
    // mean the same rectangle.
    const QSize frame = window->frameGeometry().size();
    const QPoint pos = CenteredOnScreen(frame, screen->geometry().size(), screen->availableGeometry().size());
    window->move(pos);
}

// The checks the tool commands run before they start a job (logo file, adjusted date and time, a
// standard-definition resize, the logo loader's error), and the small window and help commands: About,
// Online Help, Batch Processing and the taskbar progress.
#include <QApplication>

#include "app/AboutDlg.h"
#include "app/VOKTDlg.h"
#include "batch/BatchDialog.h"
#include "batch/LauncherProgress.h"
#include "foundation/ErrorTexts.h"
#include "foundation/LastError.h"
#include "options/ConfirmSheets.h"
#include "platform/MessageBoxService.h"

namespace {

// Holds the checks that let a tool command go on (true) or stop it (false), and opens the About,
// help and batch windows. A check that stops a job has already shown its own box, so the caller
// needs only the result. The batch window comes from a registered factory, or from OpenBatchWindow
// when there is none.
constexpr DWORD kLogoTopic = 1011;

std::function<QWidget*(CVOKTDlg&, AppSettings&)>& BatchFactory()
{
    // A function-local static is built on first use, so a factory can be registered even while
    // another source file's statics are being initialised.
    static std::function<QWidget*(CVOKTDlg&, AppSettings&)> factory;
    return factory;
}

} // namespace

// A later call replaces the earlier factory, and an empty one brings OpenBatchWindow back into
// use.
void SetBatchWindowFactory(std::function<QWidget*(CVOKTDlg&, AppSettings&)> factory)
{
    BatchFactory() = std::move(factory);
}

bool CVOKTDlg::CheckLogoImage(QWidget* owner)
{
    // Only an empty path with the logo switched on stops the job; whether the named file can be
    // read is not tested here.
    if (!m_Settings.BurnLogoOn || !m_Settings.BurnLogoPath.isEmpty()) return true;
    ShowHelpMessageBox(MB_HELP | MB_ICONERROR, owner ? owner : this, kLogoTopic,
                       QStringLiteral("The \"Logo image\" item is selected for burn-in, but a \"Logo image file\" has "
                                      "not yet been provided.\r\n\r\nIf you wish to include a logo image in the "
                                      "burn-in, you must select your own logo image file in "
                                      "Tools>Options>Burn-In>Appearance"),
                       QStringLiteral("No logo image file name"));
    return false;
}

bool CVOKTDlg::WarnAdjustedDateTime()
{
    return WarnTimeAdjustment(m_Settings, TimeAdjustAsker::MainWindow, this);
}

// Asks only when a 720-wide size does not suit the frame duration: 333667 with 720x576 asks, as
// does 400000 with 720x480, while 400000 with 720x576 returns true without a box. Other sizes and
// durations pass unasked.
bool CVOKTDlg::CheckResizeDimensions(int width, int height, int64_t frameDuration)
{
    QString text;
    // The whole 64-bit value is compared: a duration with a non-zero high half is another rate.
    if ((frameDuration == 333666 || frameDuration == 333667) && width == 720 && height == 576) {
        text = QStringLiteral(
            "You seem to be resizing this file to standard definition dimensions, but you have selected the height "
            "as 576 in Tools>Options>Burn-in>Output. For the frame rate of this file, the correct standard "
            "definition dimensions are 720x480.\r\n\r\nAre you sure you wish to continue with the non-standard "
            "resize dimensions of 720x576 ?");
    } else if (frameDuration == 400000 && width == 720 && height == 480) {
        text = QStringLiteral(
            "You seem to be resizing this file to standard definition dimensions, but you have selected the height "
            "as 480 in Tools>Options>Burn-in>Output. For the frame rate of this file the correct standard "
            "definition dimensions are 720x576.\r\n\r\nAre you sure you wish to continue with the non-standard "
            "resize dimensions of 720x480 ?");
    } else {
        return true;
    }
    // No is the default button, and only that answer stops the job.
    return CMessageBoxService::Show(this, text, QStringLiteral("Unexpected standard definition dimensions"),
                                    MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) != IDNO;
}

QString CVOKTDlg::LogoErrorText(DWORD code, const QString& path)
{
    QString text = QStringLiteral("Could not open/read logo image file");
    switch (code) {
    case 1: text += QStringLiteral(" - unknown error returned from image reader"); break;
    case 222: text += QStringLiteral(" - the file type is not a supported png, gif, jpg or tiff file"); break;
    case 267: text += QStringLiteral(" - the pathname supplied is not a file"); break;
    default:
        // GetLastErrorText takes no code, so the code is stored as the last error for it to read.
        SetLastError(code);
        text += QStringLiteral(" - ") + GetLastErrorText();
        break;
    }
    return text + QStringLiteral("\r\n\r\n") + path;
}

bool CVOKTDlg::ReportLogoError(DWORD code, const QString& path)
{
    // Code 0 means there is nothing to report, so a caller can pass the loader's result straight
    // in.
    if (code == 0) return true;
    CMessageBoxService::Show(this, LogoErrorText(code, path), QStringLiteral("Error opening logo image file"),
                             MB_OK | MB_ICONERROR);
    return false;
}

// The batch's progress shows on the program's launcher entry where the desktop has one.
void CVOKTDlg::SetTaskbarProgress(int64_t completed)
{
    // Static, so the pointer kept in the member stays valid after this call. Until progress is
    // first reported that pointer is unset and SetTaskbarNoProgress has nothing to clear.
    static CLauncherProgress launcher;
    m_launcherProgress = &launcher;
    launcher.SetProgress(completed);
}

void CVOKTDlg::SetTaskbarNoProgress()
{
    if (m_launcherProgress) m_launcherProgress->Clear();
}

void CVOKTDlg::OnAbout()
{
    CAboutDlg about(this);
    about.exec();
}

void CVOKTDlg::OnOnlineHelp() { ShowHelpTopic(QStringLiteral("Introduction.htm"), this); }

void CVOKTDlg::OnBatchProcessing()
{
    if (m_pBatchWnd) {
        m_pBatchWnd->show();
        m_pBatchWnd->raise();
        m_pBatchWnd->activateWindow();
        return;
    }
    if (!BatchFactory()) {
        m_pBatchWnd = OpenBatchWindow(this);
        return;
    }
    // A top-level window of its own that deletes itself when closed.
    QWidget* w = BatchFactory()(*this, m_Settings);
    // A factory may return null; the member is then left as it was, and the next command tries
    // again.
    if (!w) return;
    w->setAttribute(Qt::WA_DeleteOnClose);
    m_pBatchWnd = w;
    w->show();
}

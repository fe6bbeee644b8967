#pragma once
// The application object: prepares the process, then runs the main window until it closes.
#include <QString>
#include <QStringList>
#include <memory>

#include "app/RecentFileList.h"

class CProfileStore;
class CVOKTDlg;

class CVOKTApp {
public:
    // args: the command-line arguments without the program name; profilePath: the settings file.
    explicit CVOKTApp(const QStringList& args, const QString& profilePath = QString());
    ~CVOKTApp();

    // Runs the program; returns when the main window has closed. Always false, as the window ends the run.
    bool InitInstance();
    // Opens a recent-file entry: the main window gets WM_OPENFILE before this returns.
    bool OpenDocumentFile(const QString& path);
    void AddToRecentFileList(const QString& path);

    CProfileStore& Profile() { return *m_profile; }
    CRecentFileList& RecentFiles() { return m_recent; }
    CVOKTDlg* MainWindow() const { return m_mainWnd; }
    // The main window's result (0 when it could not start).
    int ExitCode() const { return m_exitCode; }

private:
    QStringList m_args;
    std::unique_ptr<CProfileStore> m_profile;
    CRecentFileList m_recent;
    CVOKTDlg* m_mainWnd = nullptr;
    int m_exitCode = 0;
};

// The one application object while it exists.
CVOKTApp* TheApp();

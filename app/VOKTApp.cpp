/*
 * Owns the settings store and the recent-file list around one modal run of the main window, and
 * passes a chosen recent file back to that window as a synchronous message.
 */
#include "app/VOKTApp.h"

#include <QCoreApplication>

#include "app/VOKTDlg.h"
#include "foundation/ErrorTexts.h"
#include "platform/ProfileStore.h"

namespace {
CVOKTApp* g_app = nullptr;

// Delivers a message at once, as a synchronous send does.
void SendWindowMessage(QObject* target, UINT msg, WPARAM w, LPARAM l)
{
    CWindowMessageEvent e(msg, w, l);
    // sendEvent returns after the handler has run, so the event, and the string OpenDocumentFile
    // points to, can live on the stack.
    QCoreApplication::sendEvent(target, &e);
}
} // namespace

CVOKTApp* TheApp() { return g_app; }

// m_recent is built from *m_profile, so m_profile has to stay declared before it in the class.
CVOKTApp::CVOKTApp(const QStringList& args, const QString& profilePath)
    : m_args(args),
      m_profile(std::make_unique<CProfileStore>(profilePath.isEmpty() ? CProfileStore::DefaultPath() : profilePath)),
      m_recent(*m_profile)
{
    g_app = this;
}

CVOKTApp::~CVOKTApp()
{
    if (g_app == this) g_app = nullptr;
}

bool CVOKTApp::InitInstance()
{
    QueryOsVersion();
    InstallHelpButtonCallback();
    m_recent.ReadList();
    // Preferences of other makers' decoder packages have no counterpart on this system.
    CVOKTDlg dlg(*m_profile, m_args);
    m_mainWnd = &dlg;
    dlg.UpdateRecentFileMenu(m_recent.Files());
    QObject::connect(&dlg, &CVOKTDlg::RecentFileChosen, &dlg, [this](const QString& path) { OpenDocumentFile(path); });
    m_exitCode = dlg.DoModal();
    // dlg is a local, so the pointer is cleared before it goes.
    m_mainWnd = nullptr;
    m_profile->Flush();
    return false;
}

bool CVOKTApp::OpenDocumentFile(const QString& path)
{
    if (m_mainWnd) {
        QString copy = path;
        SendWindowMessage(m_mainWnd, WM_OPENFILE, 0, reinterpret_cast<LPARAM>(&copy));
    }
    return true;
}

void CVOKTApp::AddToRecentFileList(const QString& path)
{
    m_recent.Add(path);
    if (m_mainWnd) m_mainWnd->UpdateRecentFileMenu(m_recent.Files());
}

// Closing the main window: refused while a batch or capture window is open; otherwise the placement is
// saved and everything the window holds is released.
#include <QCloseEvent>
#include <QEventLoop>

#include "app/ProgressWnd.h"
#include "app/VOKTDlg.h"
#include "controls/VRWindow.h"
#include "platform/MessageBoxService.h"
#include "platform/ProfileStore.h"

// Decides whether the main window may close and takes it down in order. The close event is
// accepted only when OnClose returns true. OnClose tests for open windows before it changes
// anything, so a refused close leaves the players and the saved placement as they were; after that
// it saves, releases the players, closes the mixer and ends the modal loop.
void CVOKTDlg::closeEvent(QCloseEvent* e)
{
    if (!OnClose()) {
        e->ignore();
        return;
    }
    e->accept();
    QMainWindow::closeEvent(e);
}

bool CVOKTDlg::OnClose()
{
    // Brings the blocking window forward before the box and again after it, since the box takes
    // the focus.
    auto refuse = [this](QWidget* w, const QString& text, const QString& caption) {
        w->activateWindow();
        w->raise();
        CMessageBoxService::Show(this, text, caption, MB_OK | MB_ICONERROR);
        w->activateWindow();
        w->raise();
    };
    if (m_pBatchWnd) {
        refuse(m_pBatchWnd, QStringLiteral("You can not exit VOKT Pro because the Batch Processing window is open."),
               QStringLiteral("Batch Processing window is active"));
        return false;
    }
    if (m_pCaptureWnd) {
        refuse(m_pCaptureWnd, QStringLiteral("You can not exit VOKT Pro because the Capture window is open."),
               QStringLiteral("Capture window is active"));
        return false;
    }
    // The map window goes without its own close handling.
    if (m_pMapWnd) delete m_pMapWnd.data();

    SavePlacement();
    ReleasePlayerGraphs();
    // The mixer stays open until the window closes.
    if (m_mixer) m_mixer->Close();
    m_mixerOpen = false;
    if (m_pProgressWnd) delete m_pProgressWnd.data(); // ends its modal state first

    m_modalResult = IDOK;
    // Set after the result, so that whoever waits on the loop finds IDOK when it returns.
    if (m_modalLoop) m_modalLoop->quit();
    return true;
}

void CVOKTDlg::SetProgressWindow(CProgressWnd* w) { m_pProgressWnd = w; }

CProgressWnd* CVOKTDlg::ProgressWindow() const { return m_pProgressWnd.data(); }

void CVOKTDlg::SavePlacement()
{
    if (m_Settings.RMWPos) {
        // The unmaximized rectangle is saved, so a window closed while maximized keeps its normal
        // size for later; geometry() stands in when Qt has no normal one.
        const QRect normal = normalGeometry().isValid() ? normalGeometry() : geometry();
        const int state = isMaximized() ? 3 : (isMinimized() ? 2 : 1);
        // The cast keeps negative coordinates by wrapping: -8 is stored as 4294967288, which turns
        // back into -8 as a signed 32-bit value.
        m_profile.WriteProfileInt(kOptionsSection, QStringLiteral("RMWx"), DWORD(normal.x()));
        m_profile.WriteProfileInt(kOptionsSection, QStringLiteral("RMWy"), DWORD(normal.y()));
        m_profile.WriteProfileInt(kOptionsSection, QStringLiteral("RMWw"), DWORD(normal.width()));
        m_profile.WriteProfileInt(kOptionsSection, QStringLiteral("RMWh"), DWORD(normal.height()));
        m_profile.WriteProfileInt(kOptionsSection, QStringLiteral("RMWs"), DWORD(state));
    }
    // Written even when the option is off; the old coordinates then stay in the profile untouched.
    m_profile.WriteProfileInt(kOptionsSection, QStringLiteral("RMWPos"), m_Settings.RMWPos ? 1 : 0);
    m_profile.Flush();
}

void CVOKTDlg::ReleasePlayerGraphs()
{
    // The timers stop and both windows drop their graph holder before any graph is deleted, so
    // that neither a tick nor a paint reaches a deleted graph.
    StopOpenSettleTimer();
    StopPositionTimer();
    m_videoWnd->SetGraphHolder(nullptr);
    m_metaWnd->SetGraphHolder(nullptr);
    DeleteDVGraph();
    DeleteMP4Graph();
    DeleteAVCGraph();
    DeleteM2TGraph();
    DeletePSGraph();
    m_videoWnd->update();
    m_metaWnd->update();
    PumpPaintMessages();
    m_graphKind = GraphKindNone;
    m_controlsReady = false;
    m_playing = false;
}

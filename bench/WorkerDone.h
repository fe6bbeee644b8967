#pragma once
// A worker job run to its end as the program's windows run one: started with a window to tell, and
// waited for in an event loop until its completion message arrives, so the waiting thread wakes once
// instead of polling.
#include <QEventLoop>
#include <QObject>

#include "foundation/ExportWorker.h"
#include "platform/WindowMessages.h"

namespace bench
{

class WorkerDoneTarget : public QObject, public CMessageTarget
{
public:
    WorkerDoneTarget() : CMessageTarget(this) {}
    bool event(QEvent *e) override { return DispatchWindowMessage(e) || QObject::event(e); }
    LRESULT OnWindowMessage(UINT, WPARAM wParam, LPARAM) override
    {
        m_done = true;
        m_ok = wParam == 0;
        m_loop.quit();
        return 0;
    }
    // Starts the job and waits for its message; true when it reported success.
    bool Run(CExportWorker &job)
    {
        if (!job.Start(this, WM_APP + 1))
            return false;
        if (!m_done)
            m_loop.exec();
        return m_ok;
    }

private:
    QEventLoop m_loop;
    bool m_done = false, m_ok = false;
};

} // namespace bench

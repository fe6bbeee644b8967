#pragma once
// Running a built graph job as its owner does, for every family's job tests: run, take its events until
// the terminal one, stop, and count what else it raised.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QObject>
#include <QThread>
#include <gtest/gtest.h>

#include "platform/WindowMessages.h"

namespace vokt::test {

// A window the jobs post their notification to (some report only with one set).
class OwnerWindow : public QObject, public CMessageTarget {
public:
    OwnerWindow() : CMessageTarget(this) {}
    bool event(QEvent* e) override { return DispatchWindowMessage(e) || QObject::event(e); }

protected:
    LRESULT OnWindowMessage(UINT, WPARAM, LPARAM) override { return 0; }
};

struct JobOutcome {
    long code = 0;
    LONG_PTR param = 0;
    int terminal = 0;    // completion, abort and error events seen until the job was stopped
    int errorAborts = 0; // the error aborts among them
    HRESULT stop = S_OK;
    bool timedOut = false;
};

// The job's own event filter where it has one (burn-ins end on their own event), else the completion
// events every graph job reports.
template <class Job>
bool TakeJobEvent(Job& job, long* code, LONG_PTR* param)
{
    if constexpr (requires { job.GetGraphEvent(code, param); }) return job.GetGraphEvent(code, param);
    else return job.GetCompletionEvent(code, param);
}

// Runs a built job until its terminal event (or the time-out), then stops it: the owner's order.
template <class Job>
JobOutcome RunGraphJob(Job& job, int timeoutMs)
{
    JobOutcome o;
    const HRESULT run = job.Run();
    EXPECT_TRUE(SUCCEEDED(run)) << job.GetErrorText().toStdString() << " (0x" << std::hex << uint32_t(run) << std::dec
                                << ")";
    if (FAILED(run)) {
        o.stop = job.Stop();
        return o;
    }
    QElapsedTimer t;
    t.start();
    bool done = false;
    while (!done && t.elapsed() < timeoutMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        long code = 0;
        LONG_PTR p = 0;
        if (TakeJobEvent(job, &code, &p)) {
            done = true;
            ++o.terminal;
            o.errorAborts += code == EC_ERRORABORT;
            o.code = code;
            o.param = p;
        } else {
            QThread::msleep(5);
        }
    }
    o.timedOut = !done;
    EXPECT_TRUE(done) << "the job did not end";
    // Stopping joins the streaming threads, so whatever they raised is in the queue now, the stop's own
    // events included: a job that ends must not report its end twice.
    o.stop = job.Stop();
    long code = 0;
    LONG_PTR p = 0;
    while (TakeJobEvent(job, &code, &p)) {
        ++o.terminal;
        o.errorAborts += code == EC_ERRORABORT;
    }
    return o;
}

} // namespace vokt::test

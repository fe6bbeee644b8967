#include "foundation/BackgroundStep.h"

#include <QCoreApplication>
#include <QThread>

namespace {

// The step whose work runs on this thread (null on every other thread).
thread_local std::shared_ptr<void> t_stepState;

} // namespace

void CBackgroundStep::Start(std::function<void()> work, HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    Wait();
    m_state = std::make_shared<State>();
    m_thread = std::thread([state = m_state, work = std::move(work), window, message, wParam, lParam] {
        t_stepState = state;
        work();
        t_stepState.reset();
        state->done = true;
        if (window) PostMessage(window, message, wParam, lParam);
    });
}

void CBackgroundStep::Wait()
{
    if (!m_thread.joinable()) return;
    {
        std::lock_guard lk(m_state->lock);
        m_state->letGo = true;
    }
    m_state->changed.notify_all();
    m_thread.join();
}

CBackgroundStep::RequestsHere::RequestsHere() : m_step(std::move(t_stepState)) { t_stepState.reset(); }

CBackgroundStep::RequestsHere::~RequestsHere() { t_stepState = std::move(m_step); }

bool CBackgroundStep::OnWindowThread(const std::function<void()>& f)
{
    QCoreApplication* app = QCoreApplication::instance();
    auto state = std::static_pointer_cast<State>(t_stepState);
    if (!app || QThread::currentThread() == app->thread() || !state) {
        f();
        return true;
    }
    // What the window's thread and this one share about the one request.
    struct Request {
        bool ran = false;       // guarded by the step's lock
        bool abandoned = false; // guarded by the step's lock
    };
    auto request = std::make_shared<Request>();
    QMetaObject::invokeMethod(
        app,
        [state, request, f] {
            {
                std::lock_guard lk(state->lock);
                if (request->abandoned) return;
            }
            // The step's thread waits for this and the owner cannot let it go meanwhile (it would have to
            // be on this thread to do so), so `f` and what it uses are still there.
            f();
            {
                std::lock_guard lk(state->lock);
                request->ran = true;
            }
            state->changed.notify_all();
        },
        Qt::QueuedConnection);
    std::unique_lock lk(state->lock);
    state->changed.wait(lk, [&] { return request->ran || state->letGo; });
    if (request->ran) return true;
    request->abandoned = true;
    return false;
}

#include "foundation/BackgroundStep.h"

#include <QCoreApplication>
#include <QThread>

#include <condition_variable>
#include <deque>

namespace {

// The step whose work runs on this thread (null on every other thread).
thread_local std::shared_ptr<void> t_stepState;

// Joins the threads of finished steps on a thread of its own. A thread that has posted its end still has to
// exit, freeing what it keeps per thread (the fonts and glyphs a burn-in's set-up rendered among them); the
// window's thread joining it would wait for that, and for a processor to do it on.
class CStepReaper {
public:
    static CStepReaper& Instance()
    {
        static CStepReaper reaper;
        return reaper;
    }
    CStepReaper()
    {
        // Every step's thread has ended before the application goes: Qt frees a thread's own data as it exits.
        qAddPostRoutine([] { Instance().Drain(); });
    }
    void Join(std::thread thread)
    {
        std::lock_guard lk(m_lock);
        if (!m_worker.joinable()) m_worker = std::thread([this] { Run(); });
        m_threads.push_back(std::move(thread));
        m_changed.notify_all();
    }
    ~CStepReaper()
    {
        {
            std::lock_guard lk(m_lock);
            m_stop = true;
        }
        m_changed.notify_all();
        if (m_worker.joinable()) m_worker.join();
    }

    // Returns once every thread handed over has been joined.
    void Drain()
    {
        std::unique_lock lk(m_lock);
        m_changed.wait(lk, [this] { return m_threads.empty() && !m_joining; });
    }

private:
    void Run()
    {
        std::unique_lock lk(m_lock);
        for (;;) {
            m_changed.wait(lk, [this] { return m_stop || !m_threads.empty(); });
            if (m_threads.empty()) return;
            std::thread t = std::move(m_threads.front());
            m_threads.pop_front();
            m_joining = true;
            lk.unlock();
            t.join();
            lk.lock();
            m_joining = false;
            m_changed.notify_all();
        }
    }

    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<std::thread> m_threads; // guarded by m_lock
    bool m_stop = false;               // guarded by m_lock
    bool m_joining = false;            // guarded by m_lock
    std::thread m_worker;
};

} // namespace

void CBackgroundStep::Start(std::function<void()> work, HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    Wait();
    m_state = std::make_shared<State>();
    m_thread = std::thread([state = m_state, work = std::move(work), window, message, wParam, lParam]() mutable {
        t_stepState = state;
        work();
        work = nullptr; // what the work holds goes while the owner still waits for it
        t_stepState.reset();
        state->done = true;
        if (window) PostMessage(window, message, wParam, lParam);
        state->posted = true;
    });
}

void CBackgroundStep::Wait()
{
    if (!m_thread.joinable()) return;
    if (m_state->posted) {
        CStepReaper::Instance().Join(std::move(m_thread));
        return;
    }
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

#pragma once
// The worker-thread base of the demultiplexers: one background thread per object, started on demand
// and told to stop through a manual-reset event that the body polls between units of work.
#include <thread>

#include "platform/Event.h"
#include "platform/Types.h"

class thread {
public:
    thread() = default;
    // Owners stop their worker first; as a safety net a worker still held is stopped and joined here.
    virtual ~thread();
    thread(const thread&) = delete;
    thread& operator=(const thread&) = delete;

    // Starts the body on a new thread unless one is held; the body starts with the stop event clear.
    void Start();
    // Signals the stop event; waits for the body to end unless called on the worker itself.
    void Stop();
    // True while a worker is held (also one whose body has already returned, until Stop).
    bool IsHeld() const { return m_handle.joinable(); }

    // Worker thread: true once a stop was requested (polls without waiting).
    bool StopRequested() { return m_stopEvent.IsSet(); }
    CEvent& StopEvent() { return m_stopEvent; }

protected:
    // The body, on the worker thread; its return value is the thread's exit code.
    virtual DWORD ThreadProc() { return 0; }

private:
    static DWORD StartRoutine(thread* self);

    std::thread m_handle;
    CEvent m_stopEvent{true, false};
};

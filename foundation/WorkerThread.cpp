/*
 * Runs one std::thread that is asked to end through the stop event; a worker that stops itself is
 * detached, because a thread cannot join itself.
 */
#include "foundation/WorkerThread.h"

#include <system_error>

thread::~thread()
{
    if (m_handle.joinable()) {
        m_stopEvent.Set();
        if (std::this_thread::get_id() == m_handle.get_id()) m_handle.detach();
        else m_handle.join();
    }
}

DWORD thread::StartRoutine(thread* self) { return self->ThreadProc(); }

void thread::Start()
{
    if (m_handle.joinable()) return;
    // Clears the signal left by an earlier Stop; otherwise the new body would find it set.
    m_stopEvent.Reset();
    try {
        m_handle = std::thread(&thread::StartRoutine, this);
    } catch (const std::system_error&) {
        // The owner carries on with no worker, which delivers nothing.
    }
}

void thread::Stop()
{
    m_stopEvent.Set();
    if (!m_handle.joinable()) return;
    if (std::this_thread::get_id() == m_handle.get_id()) m_handle.detach(); // never wait for ourselves
    else m_handle.join();
}

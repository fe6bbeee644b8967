/*
 * A flag under a mutex carries the signal from Set to Wait, so a Set made before anyone waits is
 * kept, and repeated Sets before a wait count as one.
 */
#pragma once
// A waitable event, manual or auto reset.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

constexpr uint32_t INFINITE = 0xFFFFFFFFu;

class CEvent {
public:
    explicit CEvent(bool manualReset = false, bool initialState = false)
        : m_manual(manualReset), m_signalled(initialState) {}

    void Set()
    {
        {
            std::lock_guard lk(m_mutex);
            m_signalled = true;
        }
        // A manual event stays signalled, so every waiter can pass; an auto event lets one
        // through, so waking more would be pointless.
        if (m_manual) m_cv.notify_all();
        else m_cv.notify_one();
    }
    void Reset()
    {
        std::lock_guard lk(m_mutex);
        m_signalled = false;
    }
    // True when signalled within the time (milliseconds, INFINITE to wait forever).
    bool Wait(uint32_t ms = INFINITE)
    {
        std::unique_lock lk(m_mutex);
        auto ready = [&] { return m_signalled; };
        // Without this branch INFINITE would be a timed wait of about 49.7 days.
        if (ms == INFINITE) m_cv.wait(lk, ready);
        else if (!m_cv.wait_for(lk, std::chrono::milliseconds(ms), ready)) return false;
        // Cleared under the lock that saw it set, so no second waiter takes the same signal.
        if (!m_manual) m_signalled = false;
        return true;
    }
    // Polls without blocking, but success consumes an auto event's signal; IsSet leaves it in
    // place.
    bool Check() { return Wait(0); }
    bool IsSet()
    {
        std::lock_guard lk(m_mutex);
        return m_signalled;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    const bool m_manual;
    bool m_signalled; // guarded by m_mutex
};

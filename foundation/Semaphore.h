#pragma once
// A counting semaphore with a maximum, as the bounded queues between reader threads use it: a release
// beyond the maximum fails instead of counting, and a wait can be bounded or skipped.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/Event.h"

class CSemaphore {
public:
    CSemaphore(long initial, long maximum) : m_count(initial), m_max(maximum) {}
    CSemaphore(const CSemaphore&) = delete;
    CSemaphore& operator=(const CSemaphore&) = delete;

    // True when a unit was taken within the time (milliseconds; 0 does not wait, INFINITE waits for ever).
    bool Wait(uint32_t ms = INFINITE)
    {
        std::unique_lock lk(m_mutex);
        auto ready = [&] { return m_count > 0; };
        if (ms == INFINITE) m_cv.wait(lk, ready);
        else if (!m_cv.wait_for(lk, std::chrono::milliseconds(ms), ready)) return false;
        --m_count;
        return true;
    }
    // False, counting nothing, when the count would pass the maximum.
    bool Release(long n = 1)
    {
        {
            std::lock_guard lk(m_mutex);
            if (n <= 0 || m_count + n > m_max) return false;
            m_count += n;
        }
        m_cv.notify_all();
        return true;
    }
    long Count()
    {
        std::lock_guard lk(m_mutex);
        return m_count;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    long m_count; // guarded by m_mutex
    const long m_max;
};

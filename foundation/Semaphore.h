#pragma once
// A counting semaphore with a maximum, as the bounded queues between reader threads use it: a release
// beyond the maximum fails instead of counting, and a wait can be bounded or skipped.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/Event.h"

class CSemaphore {
public:
    // A waiter that finds no unit sleeps until `batch` units are in, or a release asks to wake it, or
    // `sliceMs` (kBatchSliceMs unless given) passed with at least one in: a producer and a consumer
    // running at the same pace then hand over in batches instead of waking each other for every unit.
    CSemaphore(long initial, long maximum, long batch = 1, uint32_t sliceMs = kBatchSliceMs)
        : m_count(initial), m_max(maximum), m_batch(batch < 1 ? 1 : batch), m_sliceMs(sliceMs < 1 ? 1 : sliceMs)
    {
    }
    CSemaphore(const CSemaphore&) = delete;
    CSemaphore& operator=(const CSemaphore&) = delete;

    static constexpr uint32_t kBatchSliceMs = 10;

    // True when a unit was taken within the time (milliseconds; 0 does not wait, INFINITE waits for ever).
    bool Wait(uint32_t ms = INFINITE)
    {
        std::unique_lock lk(m_mutex);
        if (m_count == 0 && ms != 0) {
            using Clock = std::chrono::steady_clock;
            const auto deadline = ms == INFINITE ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(ms);
            auto enough = [&] { return m_count >= m_batch || (m_count > 0 && m_urgent); };
            ++m_sleepers;
            while (!enough()) {
                if (m_batch == 1 && ms == INFINITE) {
                    m_cv.wait(lk, enough);
                    break;
                }
                const auto slice = m_batch > 1 ? Clock::now() + std::chrono::milliseconds(m_sliceMs) : deadline;
                m_cv.wait_until(lk, std::min(slice, deadline), enough);
                // A slice passed: what there is will do.
                if (enough() || m_count > 0 || Clock::now() >= deadline) break;
            }
            --m_sleepers;
        }
        if (m_count == 0) return false;
        if (--m_count == 0) m_urgent = false;
        return true;
    }
    // False, counting nothing, when the count would pass the maximum. `wakeNow` wakes a waiter before a
    // batch is in (an end, a cut, an abort).
    bool Release(long n = 1, bool wakeNow = false)
    {
        bool wake;
        {
            std::lock_guard lk(m_mutex);
            if (n <= 0 || m_count + n > m_max) return false;
            m_count += n;
            m_urgent = m_urgent || wakeNow;
            wake = m_sleepers > 0 && (m_count >= m_batch || m_urgent);
        }
        if (wake) m_cv.notify_all();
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
    const long m_batch;
    const uint32_t m_sliceMs;
    int m_sleepers = 0;    // guarded by m_mutex
    bool m_urgent = false; // a release asked to wake the waiter; guarded by m_mutex
};

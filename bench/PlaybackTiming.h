#pragma once
// What the playback benchmarks print about timing, the same way in each: the renderers' own account of
// every picture shown while running (its lateness read on the graph's clock when it was handed to the
// window), and, beside it, how late the machine itself woke a thread that only sleeps, on the same
// cores during the same run, so a late picture can be told from a machine that stalled everyone.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>

#include "platform/render/VideoRenderer.h"

namespace bench
{

// A thread that sleeps 2 ms at a time and notes how much later than asked it woke.
class CStallProbe
{
public:
    // Stalls longer than `period` are counted.
    explicit CStallProbe(std::chrono::microseconds period) : m_period(period)
    {
        m_thread = std::thread([this] { Run(); });
    }
    ~CStallProbe() { Stop(); }
    void Stop()
    {
        m_quit = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    // Read after Stop.
    int64_t Stalls() const { return m_stalls; }
    double WorstMs() const { return double(m_worst.count()) / 1000.0; }

private:
    void Run()
    {
        using clock = std::chrono::steady_clock;
        const auto nap = std::chrono::milliseconds(2);
        while (!m_quit) {
            const auto t0 = clock::now();
            std::this_thread::sleep_for(nap);
            const auto over = std::chrono::duration_cast<std::chrono::microseconds>(clock::now() - t0 - nap);
            m_worst = std::max(m_worst, over);
            if (over > m_period)
                ++m_stalls;
        }
    }
    const std::chrono::microseconds m_period;
    std::atomic<bool> m_quit{false};
    std::atomic<int64_t> m_stalls{0};
    std::chrono::microseconds m_worst{0};
    std::thread m_thread;
};

// One line per renderer: "<what>: N shown at their times, L late by more than one period (P ms),
// worst W ms". Returns the late count.
inline int64_t PrintTimeliness(const char *what, vokt::render::CVideoRendererBase *renderer, double periodMs)
{
    if (!renderer) {
        std::printf("  %s: no renderer\n", what);
        return 0;
    }
    const auto t = renderer->PresentationTimeliness();
    const int64_t late = t.LaterThan(REFERENCE_TIME(periodMs * 10000.0));
    std::printf("  %s: %lld shown at their times, %lld late by more than one period (%.1f ms), worst %.1f ms\n",
                what, static_cast<long long>(t.shown), static_cast<long long>(late), periodMs,
                double(t.worst) / 10000.0);
    return late;
}

inline void PrintStalls(const CStallProbe &probe, double periodMs)
{
    std::printf("  machine: a sleeping thread on the same cores woke more than one period (%.1f ms) late %lld "
                "times (worst %.1f ms)\n",
                periodMs, static_cast<long long>(probe.Stalls()), probe.WorstMs());
}

} // namespace bench

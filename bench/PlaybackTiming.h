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
#include <vector>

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
    // Every wake more than 5 ms late, as the span it overslept: [from, to) in 100 ns of the steady clock.
    struct Span {
        int64_t from = 0, to = 0;
    };
    const std::vector<Span> &Overslept() const { return m_spans; }
    // How long the machine kept the probe from running within [from, to) (100 ns, steady clock).
    int64_t StalledWithin(int64_t from, int64_t to) const
    {
        int64_t total = 0;
        for (const Span &s : m_spans)
            total += std::max<int64_t>(0, std::min(s.to, to) - std::max(s.from, from));
        return total;
    }
    static int64_t SteadyNow()
    {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
                   .count() /
               100;
    }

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
            if (over > std::chrono::milliseconds(5) && m_spans.size() < kSpansKept) {
                const int64_t end = SteadyNow();
                m_spans.push_back({end - over.count() * 10, end});
            }
        }
    }
    const std::chrono::microseconds m_period;
    std::atomic<bool> m_quit{false};
    std::atomic<int64_t> m_stalls{0};
    std::chrono::microseconds m_worst{0};
    static constexpr size_t kSpansKept = 100000;
    std::vector<Span> m_spans;
    std::thread m_thread;
};

// The late pictures of a renderer (more than one period), told apart by what held them: handed over by
// the streaming thread only after their time (upstream: demultiplexer, decoder, conversion), or waiting in
// time and shown late (the presenting thread); and how many of them the machine's own stalls do not
// account for (the probe overslept less, between the picture's time less one period and its showing, than
// the picture was late beyond one period). clockMinusSteady maps the graph clock onto the probe's clock.
// Unaccounted pictures are listed on stderr.
struct LateAccount {
    int64_t late = 0, upstream = 0, presenter = 0, unaccounted = 0;
};
inline LateAccount AccountForLate(const vokt::render::CVideoRendererBase::Timeliness &t, const CStallProbe &probe,
                                  REFERENCE_TIME period, REFERENCE_TIME clockMinusSteady, const char *what)
{
    LateAccount a;
    for (const auto &p : t.late) {
        const REFERENCE_TIME late = p.shownAt - p.due;
        if (late <= period)
            continue;
        ++a.late;
        const bool upstream = p.queuedAt > p.due;
        ++(upstream ? a.upstream : a.presenter);
        const int64_t stalled =
            probe.StalledWithin(p.due - period - clockMinusSteady, p.shownAt - clockMinusSteady);
        if (stalled < late - period) {
            ++a.unaccounted;
            std::fprintf(stderr, "%s: picture due %.3f s late %.1f ms, handed over %+.1f ms from its time, machine "
                                 "stalled %.1f ms of it\n",
                         what, double(p.due) / 1e7, double(late) / 1e4, double(p.queuedAt - p.due) / 1e4,
                         double(stalled) / 1e4);
        }
    }
    return a;
}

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

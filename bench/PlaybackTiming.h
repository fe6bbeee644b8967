#pragma once
// What the playback benchmarks print about timing, the same way in each: the renderers' own account of
// every picture shown while running (its lateness read on the graph's clock when it was handed to the
// window), and, beside it, how late the machine itself woke a thread that only sleeps, on the same
// cores during the same run, so a late picture can be told from a machine that stalled everyone.
#include <pthread.h>
#include <sched.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QThread>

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

// Set (VOKT_BENCH_CPU_ONLY) where a play mode's processor time is measured from outside, as the build
// comparison does: it then carries nothing of its own beyond the playback (no stall probes, no polling
// faster than the program's window wakes).
inline bool CpuOnly()
{
    static const bool on = qEnvironmentVariableIsSet("VOKT_BENCH_CPU_ONLY");
    return on;
}

// The play modes' window thread between two looks at the playback: the window's events for a few
// milliseconds, then a short sleep; with CpuOnly, the event loop waiting for events for 100 ms, as often as
// the program's window looks at the position while playing (a faster poll charged its wake-ups to ours).
inline void Pump(int eventsMs, int sleepMs)
{
    if (CpuOnly()) {
        QEventLoop loop;
        QTimer::singleShot(100, &loop, &QEventLoop::quit);
        loop.exec();
        return;
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents, eventsMs);
    QThread::msleep(sleepMs);
}

// Threads that sleep 2 ms at a time, one kept on each processor the run may use, noting how much later
// than asked they woke. One per processor: a virtual machine can hold one processor back while the other
// runs on, and a thread waiting on the held one waits with it.
class CStallProbe
{
public:
    // Stalls longer than `period` are counted.
    explicit CStallProbe(std::chrono::microseconds period) : m_period(period)
    {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        std::vector<int> cpus;
        if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
            for (int c = 0; c < CPU_SETSIZE; ++c)
                if (CPU_ISSET(c, &allowed))
                    cpus.push_back(c);
        if (cpus.empty())
            cpus.push_back(-1);
        if (CpuOnly())
            cpus.clear();
        m_probes.resize(cpus.size());
        for (size_t i = 0; i < cpus.size(); ++i)
            m_probes[i].thread = std::thread([this, i, cpu = cpus[i]] { Run(m_probes[i], cpu); });
    }
    ~CStallProbe() { Stop(); }
    void Stop()
    {
        m_quit = true;
        for (auto &p : m_probes)
            if (p.thread.joinable())
                p.thread.join();
    }
    // Read after Stop: stalls longer than the period on any processor, and the worst.
    int64_t Stalls() const
    {
        int64_t n = 0;
        for (const auto &p : m_probes)
            n += p.stalls;
        return n;
    }
    double WorstMs() const
    {
        std::chrono::microseconds w{0};
        for (const auto &p : m_probes)
            w = std::max(w, p.worst);
        return double(w.count()) / 1000.0;
    }
    // Every wake more than 5 ms late, as the span it overslept: [from, to) in 100 ns of the steady clock.
    struct Span {
        int64_t from = 0, to = 0;
    };
    // How long the machine held back a processor within [from, to) (100 ns, steady clock): the most of
    // any one of them, as a waiting thread may have been on that one.
    int64_t StalledWithin(int64_t from, int64_t to) const
    {
        int64_t most = 0;
        for (const auto &p : m_probes) {
            int64_t total = 0;
            for (const Span &s : p.spans)
                total += std::max<int64_t>(0, std::min(s.to, to) - std::max(s.from, from));
            most = std::max(most, total);
        }
        return most;
    }
    static int64_t SteadyNow()
    {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
                   .count() /
               100;
    }

private:
    struct Probe {
        std::thread thread;
        int64_t stalls = 0;
        std::chrono::microseconds worst{0};
        std::vector<Span> spans;
    };
    void Run(Probe &p, int cpu)
    {
        if (cpu >= 0) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            pthread_setaffinity_np(pthread_self(), sizeof one, &one);
        }
        using clock = std::chrono::steady_clock;
        const auto nap = std::chrono::milliseconds(2);
        while (!m_quit) {
            const auto t0 = clock::now();
            std::this_thread::sleep_for(nap);
            const auto over = std::chrono::duration_cast<std::chrono::microseconds>(clock::now() - t0 - nap);
            p.worst = std::max(p.worst, over);
            if (over > m_period)
                ++p.stalls;
            if (over > std::chrono::milliseconds(5) && p.spans.size() < kSpansKept) {
                const int64_t end = SteadyNow();
                p.spans.push_back({end - over.count() * 10, end});
            }
        }
    }
    const std::chrono::microseconds m_period;
    std::atomic<bool> m_quit{false};
    static constexpr size_t kSpansKept = 100000;
    std::vector<Probe> m_probes; // sized before the threads start, never after
};

// A user presses play a moment after the paused picture is on screen, never in the same millisecond: the
// paused graph gets that moment, with the window's events going on, before a run is timed. What the
// graph readies while paused (the video renderer holds decoded pictures for the run) is then ready as it
// would be for the user.
inline void WaitAsAUserBeforePlay(int ms = 1000)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(5);
    }
}

// The late pictures of a renderer (more than one period), told apart by what held them: handed over by
// the streaming thread only after their time (upstream: demultiplexer, decoder, conversion), or waiting in
// time and shown late (the presenting thread); and how many of them the machine's own stalls do not
// account for (the probe overslept less, between the picture's time less one period and its showing, than
// the picture was late beyond one period). clockMinusSteady maps the graph clock onto the probe's clock.
// Every late picture is listed on stderr, marked when the machine does not account for it.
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
        const bool accounted = stalled >= late - period;
        if (!accounted)
            ++a.unaccounted;
        std::fprintf(stderr, "%s: picture due %.3f s late %.1f ms, handed over %+.1f ms from its time, machine "
                             "stalled %.1f ms of it%s\n",
                     what, double(p.due) / 1e7, double(late) / 1e4, double(p.queuedAt - p.due) / 1e4,
                     double(stalled) / 1e4, accounted ? "" : "  <- not the machine's");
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
    std::printf("  machine: a sleeping thread on each of the same cores woke more than one period (%.1f ms) late %lld "
                "times (worst %.1f ms)\n",
                periodMs, static_cast<long long>(probe.Stalls()), probe.WorstMs());
}

} // namespace bench

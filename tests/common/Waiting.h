#pragma once
// Waiting in tests without fixed sleeps: for a condition, for a thread to block, and for how long the
// machine itself held this process back (so a real-time check can tell a busy machine from a late
// program).
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <dirent.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

namespace vokt::test {

// Bound of a wait for a graph's change of state (a pause completes once the first pictures are cued):
// it only ends a hang, as a machine busy with other work can hold a cue back for many seconds.
constexpr unsigned kStateChangeBoundMs = 60000;

// Polls `done` until it is true or `bound` has passed; returns its last value.
template <class Pred>
bool WaitUntil(Pred done, std::chrono::milliseconds bound = std::chrono::seconds(30))
{
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline pid_t CurrentThreadId() { return pid_t(::syscall(SYS_gettid)); }

// The scheduler state letter of one of this process's threads ('R' running, 'S' asleep, ...), 0 once gone.
inline char ThreadState(pid_t tid)
{
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    if (!std::getline(f, line)) return 0;
    const auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

// Waits until the thread sleeps in the kernel (blocked on a lock, a condition or I/O).
inline bool WaitUntilThreadSleeps(pid_t tid, std::chrono::milliseconds bound = std::chrono::seconds(30))
{
    return WaitUntil([&] {
        const char s = ThreadState(tid);
        return s == 'S' || s == 'D';
    }, bound);
}

// How often the thread has gone to sleep of its own accord so far (its voluntary context switches); -1
// once it is gone.
inline long long ThreadSleepCount(pid_t tid)
{
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string key;
    long long n = -1;
    while (f >> key)
        if (key == "voluntary_ctxt_switches:") return (f >> n) ? n : -1;
    return -1;
}

// Waits until the thread, asleep when `count` was taken, has woken, slept again and sleeps now: it has
// done what waking it called for and waits once more.
inline bool WaitUntilThreadSleepsAgain(pid_t tid, long long count,
                                       std::chrono::milliseconds bound = std::chrono::seconds(30))
{
    return WaitUntil([&] {
        const char s = ThreadState(tid);
        return ThreadSleepCount(tid) > count && (s == 'S' || s == 'D');
    }, bound);
}

// Waits until the thread waits for another thread with no time limit (a condition variable's plain
// wait): from then on it does nothing by itself. A timed wait, a nap or a contended lock does not count.
// Where the kernel's view of a blocked call cannot be read, any sleep counts.
inline bool WaitUntilThreadRests(pid_t tid, std::chrono::milliseconds bound = std::chrono::seconds(30))
{
    return WaitUntil([&] {
#if defined(__linux__) && defined(__x86_64__)
        // "nr arg1 .. arg6 sp pc" of the blocking call: futex(addr, op, value, timeout, ...).
        std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
        std::string line;
        if (!std::getline(f, line)) return false;
        std::istringstream in(line);
        long nr = -1;
        std::string addr, op, value, timeout;
        if (!(in >> nr >> addr >> op >> value >> timeout) || nr != SYS_futex) return false;
        constexpr unsigned long kCommand = 0x7f, kWaitBitset = 9;
        return (std::stoul(op, nullptr, 16) & kCommand) == kWaitBitset && std::stoul(timeout, nullptr, 16) == 0;
#else
        const char s = ThreadState(tid);
        return s == 'S' || s == 'D';
#endif
    }, bound);
}

// Handles the pending events, or sleeps until one comes but at most `ms`. A loop of processEvents with a
// time limit alone spins: it returns at once when nothing is queued, and steals a processor from the
// threads the test waits on.
inline void ProcessEventsOrSleep(int ms = 10)
{
    QTimer tick;
    tick.setSingleShot(true);
    tick.start(ms);
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

// Handles events until `done` holds or `ms` has passed; returns its last value.
template <class Pred>
bool ProcessEventsUntil(Pred done, int ms = 30000)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms) return done();
        ProcessEventsOrSleep(10);
    }
    return true;
}

// Handles events until a timer started now for `ms` has fired. Unlike a plain wait of that long, every
// timer due before it has fired too by then (however long the machine held this thread back), so what
// such a timer would have done has been done.
inline void ProcessEventsPastTimers(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

// How long the machine held this process back since it was made: the time its threads were ready to run
// but waited for a processor (the kernel's per-thread run-queue delay, summed over the threads, which
// bounds what any chain of hand-overs between them lost), plus time the hypervisor took from the
// processors. Poll() while the threads under test run, so threads that end meanwhile are counted too.
class CMachineHold
{
public:
    CMachineHold() : m_steal0(StealTicks()) { Poll(true); }

    void Poll() { Poll(false); }

    // Milliseconds held back so far.
    int64_t HeldMs()
    {
        Poll(false);
        int64_t ns = 0;
        for (const auto &[tid, t] : m_threads) ns += t.last - t.first;
        const long hz = sysconf(_SC_CLK_TCK);
        const long cpus = std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
        const int64_t stealMs = hz > 0 ? (StealTicks() - m_steal0) * 1000 / hz / cpus : 0;
        return ns / 1000000 + stealMs;
    }

private:
    struct Thread {
        int64_t first = 0, last = 0;
    };

    void Poll(bool atStart)
    {
        DIR *d = opendir("/proc/self/task");
        if (!d) return;
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            const std::string tid = e->d_name;
            std::ifstream f("/proc/self/task/" + tid + "/schedstat");
            int64_t run = 0, wait = -1;
            if (!(f >> run >> wait) || wait < 0) continue;
            auto [it, added] = m_threads.try_emplace(tid);
            // A thread that started after the first look waited only since it started.
            if (added) it->second.first = atStart ? wait : 0;
            it->second.last = wait;
        }
        closedir(d);
    }

    static int64_t StealTicks()
    {
        std::ifstream f("/proc/stat");
        std::string cpu;
        int64_t v[8] = {};
        if (!(f >> cpu) || cpu != "cpu") return 0;
        for (auto &x : v)
            if (!(f >> x)) return 0;
        return v[7];
    }

    int64_t m_steal0 = 0;
    std::map<std::string, Thread> m_threads;
};

} // namespace vokt::test

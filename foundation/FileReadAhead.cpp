#include "foundation/FileReadAhead.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <new>
#include <sys/mman.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "foundation/FileAccess.h"
#include "platform/codecs/FfmpegUtil.h"

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#endif

namespace {

// A mapped range the file no longer reaches raises SIGBUS on the thread that reads it: while a hook
// reads a mapping, that thread's fault there jumps back out of the hook instead. Faults elsewhere go on
// to the handler there was before (the crash report).
struct BusGuard {
    sigjmp_buf jump;
    const uint8_t* from;
    const uint8_t* to;
};
[[gnu::tls_model("initial-exec")]] thread_local BusGuard* t_busGuard = nullptr;
struct sigaction g_previousBus {};
std::mutex g_busLock;

void OnBus(int sig, siginfo_t* info, void* context)
{
    BusGuard* guard = t_busGuard;
    const auto* at = static_cast<const uint8_t*>(info->si_addr);
    if (guard && at >= guard->from && at < guard->to) {
        t_busGuard = nullptr;
        siglongjmp(guard->jump, 1);
    }
    const struct sigaction& before = g_previousBus;
    if ((before.sa_flags & SA_SIGINFO) && before.sa_sigaction) {
        before.sa_sigaction(sig, info, context);
    } else if (!(before.sa_flags & SA_SIGINFO) && before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN) {
        before.sa_handler(sig);
    } else {
        // The faulting access runs again on return and ends the process as it would have.
        signal(SIGBUS, SIG_DFL);
    }
}

void InstallBusGuard()
{
    std::lock_guard lock(g_busLock);
    struct sigaction now {};
    if (sigaction(SIGBUS, nullptr, &now) != 0) return;
    if ((now.sa_flags & SA_SIGINFO) && now.sa_sigaction == OnBus) return;
    g_previousBus = now;
    struct sigaction sa {};
    sa.sa_sigaction = OnBus;
    // Not blocked while it runs: the jump out of it leaves the thread's signal mask as it was.
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGBUS, &sa, nullptr);
}

// The hook over mapped bytes; false when the file no longer reached them. The mapping is [from, to).
bool HookGuarded(const CFileReadAhead::Hook& hook, size_t slot, const uint8_t* bytes, size_t n, const uint8_t* from,
                 const uint8_t* to)
{
    BusGuard guard;
    guard.from = from;
    guard.to = to;
    if (sigsetjmp(guard.jump, 0) != 0) return false;
    t_busGuard = &guard;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (hook) hook(slot, bytes, n);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    t_busGuard = nullptr;
    return true;
}

int64_t PageBytes()
{
    static const int64_t page = std::max<int64_t>(sysconf(_SC_PAGESIZE), 1);
    return page;
}

} // namespace

std::vector<CFileReadAhead::Range> CFileReadAhead::Split(int64_t from, int64_t to, size_t bytes)
{
    std::vector<Range> ranges;
    bytes = std::max<size_t>(bytes, 1);
    for (int64_t at = std::max<int64_t>(from, 0); at < to; at += int64_t(bytes))
        ranges.push_back({at, size_t(std::min<int64_t>(int64_t(bytes), to - at))});
    return ranges;
}

CFileReadAhead::CFileReadAhead(int fd, std::vector<Range> ranges, Hook hook, unsigned threads)
    : m_fd(fd), m_ranges(std::move(ranges)), m_hook(std::move(hook))
{
    Start(threads);
}

CFileReadAhead::CFileReadAhead(int fd, std::vector<Range> ranges, size_t pieceBytes, PieceHook hook, unsigned threads)
    : m_fd(fd), m_ranges(std::move(ranges)), m_pieceBytes(std::max<size_t>(pieceBytes, 1)), m_pieceHook(std::move(hook))
{
    Start(threads);
}

CFileReadAhead::CFileReadAhead(int fd, std::vector<Range> ranges, Mapped, Hook hook, unsigned threads)
    : m_fd(fd), m_ranges(std::move(ranges)), m_hook(std::move(hook)), m_mapped(true)
{
    // One mapping for all ranges: mapping and unmapping each one would hold the process's map lock
    // against the other threads' reading.
    int64_t end = 0;
    for (const Range& r : m_ranges) end = std::max(end, r.start + int64_t(r.bytes));
    struct stat st {};
    if (fstat(fd, &st) == 0) m_mapFileBytes = std::min<int64_t>(end, st.st_size);
    end = m_mapFileBytes;
    if (end > 0) {
        void* map = mmap(nullptr, size_t(end), PROT_READ, MAP_SHARED, fd, 0);
        if (map != MAP_FAILED) {
            m_map = static_cast<uint8_t*>(map);
            m_mapBytes = size_t(end);
            InstallBusGuard();
        }
    }
    Start(threads);
}

void CFileReadAhead::Start(unsigned threads)
{
    if (threads == 0) threads = std::clamp(unsigned(vokt::codecs::AvailableProcessors()), 1u, kMostThreads);
    threads = std::min(threads, kMostThreads);
    // Two ranges ahead for each thread: a thread finishing one always finds the next free.
    m_slots.resize(m_ranges.size() < 2 ? 1 : 2 * size_t(threads) + 2);
    // A single range gains nothing from a thread; without threads the caller reads.
    if (m_ranges.size() < 2) return;
    for (unsigned i = 0; i < threads; ++i) {
        try {
            m_threads.emplace_back([this] { ReadLoop(); });
        } catch (const std::system_error&) {
            break;
        }
    }
}

CFileReadAhead::~CFileReadAhead()
{
    {
        std::lock_guard lock(m_lock);
        m_stop = true;
    }
    m_space.notify_all();
    for (auto& t : m_threads) t.join();
    if (m_map) munmap(m_map, m_mapBytes);
}

bool CFileReadAhead::Next(Block& b)
{
    std::unique_lock lock(m_lock);
    const size_t slotCount = m_slots.size();
    bool freed = false;
    if (m_held) {
        m_slots[size_t(m_released % int64_t(slotCount))].ready = false;
        const Range& let = m_ranges[size_t(m_released)];
        ++m_released;
        m_held = false;
        freed = m_readersWaiting > 0;
        if (m_map) {
            int64_t from = 0, to = 0;
            if (DropDue(let, from, to)) {
                lock.unlock();
                if (freed) m_space.notify_one();
                freed = false;
                madvise(m_map + from, size_t(to - from), MADV_DONTNEED);
                lock.lock();
            }
        }
    }
    b = Block();
    if (m_failed || m_released >= int64_t(m_ranges.size())) {
        lock.unlock();
        if (freed) m_space.notify_one();
        return false;
    }
    const int64_t k = m_released;
    const size_t slot = size_t(k % int64_t(slotCount));
    Slot& s = m_slots[slot];
    if (m_threads.empty()) {
        lock.unlock();
        Read(k, s, m_callerPiece);
        lock.lock();
    } else {
        if (freed) {
            lock.unlock();
            m_space.notify_one();
            lock.lock();
        }
        m_waitingFor = k;
        m_readable.wait(lock, [&] { return s.ready; });
        m_waitingFor = -1;
    }
    m_held = true;
    b.index = k;
    b.slot = slot;
    b.data = m_pieceBytes || m_mapped ? nullptr : s.buffer.data();
    b.bytes = s.bytes;
    b.error = s.error;
    if (s.error) m_failed = true;
    return s.error == 0;
}

void CFileReadAhead::ReadLoop()
{
    const int64_t count = int64_t(m_ranges.size());
    const int64_t slotCount = int64_t(m_slots.size());
    std::vector<uint8_t> piece;
    for (;;) {
        int64_t k;
        {
            std::unique_lock lock(m_lock);
            ++m_readersWaiting;
            m_space.wait(lock, [&] { return m_stop || m_next >= count || m_next < m_released + slotCount; });
            --m_readersWaiting;
            if (m_stop || m_next >= count) return;
            k = m_next++;
        }
        // Slot k % slotCount is this thread's alone until it is marked ready: the range before in it was let go.
        Slot& s = m_slots[size_t(k % slotCount)];
        Read(k, s, piece);
        bool wake;
        {
            std::lock_guard lock(m_lock);
            s.ready = true;
            wake = m_waitingFor == k;
        }
        if (wake) m_readable.notify_one();
    }
}

void CFileReadAhead::Read(int64_t k, Slot& s, std::vector<uint8_t>& piece)
{
    const Range& r = m_ranges[size_t(k)];
    const size_t slot = size_t(k % int64_t(m_slots.size()));
    s.error = 0;
    s.bytes = 0;
    if (m_mapped && ReadMapped(r, slot, s)) return;
    std::vector<uint8_t>& into = m_pieceBytes ? piece : s.buffer;
    const size_t want = m_pieceBytes ? std::min(m_pieceBytes, r.bytes) : r.bytes;
    try {
        if (into.size() < want) into.resize(want);
    } catch (const std::bad_alloc&) {
        into = {};
        s.error = ENOMEM;
        return;
    }
    if (!m_pieceBytes) {
        const ssize_t n = PreadFully(m_fd, s.buffer.data(), r.bytes, r.start);
        if (n < 0) {
            s.error = errno ? errno : EIO;
            return;
        }
        s.bytes = size_t(n);
        if (m_hook) m_hook(slot, s.buffer.data(), s.bytes);
        return;
    }
    while (s.bytes < r.bytes) {
        const size_t ask = std::min(want, r.bytes - s.bytes);
        const ssize_t n = PreadFully(m_fd, piece.data(), ask, r.start + int64_t(s.bytes));
        if (n < 0) {
            s.error = errno ? errno : EIO;
            return;
        }
        if (m_pieceHook && (n > 0 || s.bytes == 0)) m_pieceHook(slot, piece.data(), size_t(n), s.bytes == 0);
        s.bytes += size_t(n);
        if (size_t(n) < ask) break; // the end of the file
    }
}

bool CFileReadAhead::ReadMapped(const Range& r, size_t slot, Slot& s)
{
    if (!m_map || r.bytes == 0 || r.start < 0) return false;
    // Cut where the file ended when it was mapped, as a read would be.
    const size_t bytes = size_t(std::clamp<int64_t>(m_mapFileBytes - r.start, 0, int64_t(r.bytes)));
    if (bytes == 0) {
        if (m_hook) m_hook(slot, m_map, 0);
        return true;
    }
    const int64_t page = PageBytes();
    const int64_t from = r.start / page * page;
    uint8_t* first = m_map + from;
    const size_t length = size_t(r.start - from) + bytes;
    // The pages mapped in one call rather than a fault for each few of them (kernels before 5.14 fault).
    madvise(first, length, MADV_POPULATE_READ);
    if (HookGuarded(m_hook, slot, m_map + r.start, bytes, first, first + length)) s.bytes = bytes;
    else s.error = kShrank;
    return true;
}

bool CFileReadAhead::DropDue(const Range& let, int64_t& from, int64_t& to)
{
    // The pages of ranges let go are dropped, so that the process does not grow by the file it has
    // read: a few ranges at a time, as each drop interrupts the other processors to flush their address
    // caches. A page shared with a range still read is only mapped again.
    m_dropFrom = std::min(m_dropFrom, let.start);
    m_dropTo = std::max(m_dropTo, std::min(m_mapFileBytes, let.start + int64_t(let.bytes)));
    if (m_released % kDropBatch != 0 && m_released != int64_t(m_ranges.size())) return false;
    from = m_dropFrom / PageBytes() * PageBytes();
    to = m_dropTo;
    m_dropFrom = INT64_MAX;
    m_dropTo = 0;
    return to > from;
}

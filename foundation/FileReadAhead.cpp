#include "foundation/FileReadAhead.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <system_error>

#include "foundation/FileAccess.h"
#include "platform/codecs/FfmpegUtil.h"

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
}

bool CFileReadAhead::Next(Block& b)
{
    std::unique_lock lock(m_lock);
    const size_t slotCount = m_slots.size();
    bool freed = false;
    if (m_held) {
        m_slots[size_t(m_released % int64_t(slotCount))].ready = false;
        ++m_released;
        m_held = false;
        freed = m_readersWaiting > 0;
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
    b.data = m_pieceBytes ? nullptr : s.buffer.data();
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

#include "ps/PSFileChunks.h"

#include "foundation/FileAccess.h"
#include "platform/codecs/FfmpegUtil.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <sys/resource.h>
#include <sys/uio.h>
#include <system_error>
#include <unistd.h>

namespace ps {

namespace {

// Readers for the processors this process may run on (taskset, a container's share), not all the
// machine's, less the one the caller works on: more would only take turns with the caller.
unsigned ReaderThreads(unsigned most)
{
    const unsigned cpus = unsigned(vokt::codecs::AvailableProcessors());
    return std::clamp(cpus > 1 ? cpus - 1 : 1u, 1u, most);
}

// The bytes the device has read for this thread so far (0 where the system does not count them).
int64_t DeviceReadBytes()
{
    rusage use{};
    return ::getrusage(RUSAGE_THREAD, &use) == 0 ? int64_t(use.ru_inblock) * 512 : 0;
}

} // namespace

bool CPSFileChunks::CountsDeviceReads()
{
    static const bool counts = ::access("/proc/self/io", R_OK) == 0;
    return counts;
}

CPSFileChunks::CPSFileChunks(int fd, int64_t fileSize, size_t chunkBytes, int64_t start, CachedReads cached)
    : m_fd(fd), m_start(std::clamp<int64_t>(start, 0, std::max<int64_t>(fileSize, 0))),
      m_fileSize(std::max<int64_t>(fileSize, 0)), m_chunkBytes(std::max<size_t>(chunkBytes, 1)),
      m_chunkCount((m_fileSize - m_start + int64_t(m_chunkBytes) - 1) / int64_t(m_chunkBytes))
{
    // A file of a chunk or two gains nothing from threads.
    if (m_chunkCount < 3) return;
    m_cachedMode = m_callerReadsCached = cached == CachedReads::Caller;
    if (!m_callerReadsCached) StartThreads();
}

void CPSFileChunks::StartThreads()
{
    const unsigned threads = ReaderThreads(kMaxThreads);
    {
        std::lock_guard lock(m_lock);
        m_ahead = 2 * int64_t(threads) + 2;
        m_next = m_taken;
    }
    m_threadsFrom = m_taken;
    for (unsigned i = 0; i < threads; ++i) {
        try {
            m_threads.emplace_back([this] { ReadLoop(); });
        } catch (const std::system_error&) {
            break;
        }
    }
}

CPSFileChunks::~CPSFileChunks()
{
    {
        std::lock_guard lock(m_lock);
        m_stop = true;
    }
    m_space.notify_all();
    for (auto& t : m_threads) t.join();
}

bool CPSFileChunks::Next(Chunk& c)
{
    std::unique_lock lock(m_lock);
    if (c.bytes.capacity() > 0) m_free.push_back(std::move(c.bytes));
    c.bytes = {};
    c.error = 0;
    if (m_taken >= m_chunkCount) return true;
    const int64_t k = m_taken++;
    if (!m_threads.empty()) {
        m_readable.wait(lock, [&] { return m_done.count(k) != 0 || (m_handBack && m_next <= k); });
        if (m_done.count(k) != 0) {
            c = std::move(m_done[k]);
            m_done.erase(k);
            lock.unlock();
            m_space.notify_one();
            return Finish(k, c);
        }
        // The threads found the file in the page cache again and stopped before chunk k: the cached
        // chunks are this thread's to read again.
        lock.unlock();
        for (auto& t : m_threads) t.join();
        lock.lock();
        m_threads.clear();
        m_handBack = false;
        m_cachedRun = 0;
        m_callerReadsCached = true;
        m_lastRefused = -1;
        m_deviceReadsBefore = -1;
        m_callerAgainFrom = k;
    }
    if (!m_free.empty()) {
        c.bytes = std::move(m_free.back());
        m_free.pop_back();
    }
    lock.unlock();
    if (!m_callerReadsCached) {
        Read(k, c);
        return Finish(k, c);
    }
    if (m_deviceReadsBefore < 0) m_deviceReadsBefore = DeviceReadBytes();
    const int64_t before = m_lastRefused;
    // A few pages of a file the page cache holds may have been dropped (those it read first go first),
    // or one be locked for a moment: this thread reads the rest of a refused chunk.
    if (!ReadCached(k, c)) {
        Read(k, c, c.bytes.size());
        m_lastRefused = k;
    }
    // Past the page cache the device reads megabytes for this thread (the page cache's read-ahead
    // included), where dropped pages are kilobytes; two chunks refused in a row say so too (the count
    // can fall short when the device's reads are merged with another reader's, and some systems keep
    // none). The threads then read ahead from the next chunk on, unless this one ended the file; should
    // the rest be cached after all, they hand the reads back.
    const int64_t start = m_start + k * int64_t(m_chunkBytes);
    const bool whole =
        c.error == 0 && int64_t(c.bytes.size()) == std::min<int64_t>(int64_t(m_chunkBytes), m_fileSize - start);
    if (m_lastRefused >= 0 && whole && k + 1 < m_chunkCount) {
        const bool twoInARow = m_lastRefused == k && before >= 0 && before == k - 1;
        const bool uncached =
            twoInARow || (CountsDeviceReads() && DeviceReadBytes() - m_deviceReadsBefore >= kUncachedBytes);
        if (uncached) {
            m_callerReadsCached = false;
            StartThreads();
        }
    }
    return Finish(k, c);
}

// Next's answer for chunk k in c: false for a failed read; a file that became shorter ends with it.
bool CPSFileChunks::Finish(int64_t k, const Chunk& c)
{
    const int64_t expected =
        std::min<int64_t>(int64_t(m_chunkBytes), m_fileSize - m_start - k * int64_t(m_chunkBytes));
    if (c.error == 0 && int64_t(c.bytes.size()) < expected) {
        std::lock_guard lock(m_lock);
        m_taken = m_chunkCount;
    }
    return c.error == 0;
}

void CPSFileChunks::ReadLoop()
{
    for (;;) {
        int64_t k;
        Chunk c;
        {
            std::unique_lock lock(m_lock);
            m_space.wait(lock, [&] {
                return m_stop || m_handBack || m_next >= m_chunkCount || m_next < m_taken + m_ahead;
            });
            if (m_stop || m_handBack || m_next >= m_chunkCount) return;
            k = m_next++;
            if (!m_free.empty()) {
                c.bytes = std::move(m_free.back());
                m_free.pop_back();
            }
        }
        // For a caller that reads cached chunks itself, a chunk counts as found in the page cache when
        // it came whole without waiting and without the device reading for it.
        bool cached = false;
        if (m_cachedMode) {
            const int64_t device = DeviceReadBytes();
            cached = ReadCached(k, c);
            if (!cached) Read(k, c, c.bytes.size());
            cached = cached && c.error == 0 && DeviceReadBytes() == device;
        } else {
            Read(k, c);
        }
        bool handBack = false;
        {
            std::lock_guard lock(m_lock);
            if (m_cachedMode) {
                m_cachedRun = cached ? m_cachedRun + int64_t(c.bytes.size()) : 0;
                handBack = m_cachedRun >= kCachedAgainBytes && CountsDeviceReads() && !m_handBack;
                m_handBack = m_handBack || handBack;
            }
            m_done.emplace(k, std::move(c));
        }
        if (handBack) {
            m_space.notify_all();
            m_readable.notify_all();
        } else {
            m_readable.notify_one();
        }
    }
}

// c's buffer sized for chunk k, which starts at `start` and holds `want` bytes; false (c.error set)
// when there is no memory for it.
bool CPSFileChunks::Sized(int64_t k, Chunk& c, int64_t& start, size_t& want) const
{
    start = m_start + k * int64_t(m_chunkBytes);
    want = size_t(std::min<int64_t>(int64_t(m_chunkBytes), m_fileSize - start));
    try {
        // A buffer used before already has the size: growing one is the only fill.
        if (c.bytes.size() != want) c.bytes.resize(want);
    } catch (const std::bad_alloc&) {
        c.bytes = {};
        c.error = ENOMEM;
        return false;
    }
    return true;
}

// Chunk k into c with reads that take only what the page cache holds: true when it holds the whole
// chunk; otherwise c.bytes holds what came (the chunk's start) and the caller reads the rest.
bool CPSFileChunks::ReadCached(int64_t k, Chunk& c) const
{
    int64_t start;
    size_t want;
    if (!Sized(k, c, start, want)) return true;
    const bool refused = std::find(m_refused.begin(), m_refused.end(), k) != m_refused.end();
    const size_t until = refused ? want / 2 : want;
    size_t got = 0;
    while (got < until) {
        iovec v{c.bytes.data() + got, until - got};
        const ssize_t n = ::preadv2(m_fd, &v, 1, off_t(start + int64_t(got)), RWF_NOWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break; // EAGAIN: not cached; other errors and the end: the plain read says
        got += size_t(n);
    }
    c.bytes.resize(got);
    return got == want;
}

// Chunk k into c, from byte `from` of the chunk on (the bytes before it are already in c).
void CPSFileChunks::Read(int64_t k, Chunk& c, size_t from) const
{
    int64_t start;
    size_t want;
    if (!Sized(k, c, start, want)) return;
    const size_t got = std::min(from, want);
    const ssize_t n = PreadFully(m_fd, c.bytes.data() + got, want - got, start + int64_t(got));
    if (n < 0) {
        c.error = errno;
        return;
    }
    c.bytes.resize(got + size_t(n));
}

} // namespace ps

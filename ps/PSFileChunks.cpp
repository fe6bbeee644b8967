#include "ps/PSFileChunks.h"

#include "foundation/FileAccess.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <sys/uio.h>
#include <system_error>
#include <unistd.h>

namespace ps {

CPSFileChunks::CPSFileChunks(int fd, int64_t fileSize, size_t chunkBytes, int64_t start, CachedReads cached)
    : m_fd(fd), m_start(std::clamp<int64_t>(start, 0, std::max<int64_t>(fileSize, 0))),
      m_fileSize(std::max<int64_t>(fileSize, 0)), m_chunkBytes(std::max<size_t>(chunkBytes, 1)),
      m_chunkCount((m_fileSize - m_start + int64_t(m_chunkBytes) - 1) / int64_t(m_chunkBytes))
{
    // A file of a chunk or two gains nothing from threads.
    if (m_chunkCount < 3) return;
    m_callerReadsCached = cached == CachedReads::Caller;
    if (!m_callerReadsCached) StartThreads();
}

void CPSFileChunks::StartThreads()
{
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxThreads);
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
    if (m_threads.empty()) {
        if (!m_free.empty()) {
            c.bytes = std::move(m_free.back());
            m_free.pop_back();
        }
        lock.unlock();
        if (!m_callerReadsCached) {
            Read(k, c);
        } else if (!ReadCached(k, c)) {
            // Past the page cache the reads wait for the device: the threads read ahead from here on.
            m_callerReadsCached = false;
            Read(k, c, c.bytes.size());
            const int64_t start = m_start + k * int64_t(m_chunkBytes);
            if (c.error == 0 && int64_t(c.bytes.size()) == std::min<int64_t>(int64_t(m_chunkBytes), m_fileSize - start))
                StartThreads();
        }
    } else {
        m_readable.wait(lock, [&] { return m_done.count(k) != 0; });
        c = std::move(m_done[k]);
        m_done.erase(k);
        lock.unlock();
        m_space.notify_one();
    }
    // A file that became shorter ends with this chunk.
    const int64_t expected =
        std::min<int64_t>(int64_t(m_chunkBytes), m_fileSize - m_start - k * int64_t(m_chunkBytes));
    if (c.error == 0 && int64_t(c.bytes.size()) < expected) {
        lock.lock();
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
            m_space.wait(lock, [&] { return m_stop || m_next >= m_chunkCount || m_next < m_taken + m_ahead; });
            if (m_stop || m_next >= m_chunkCount) return;
            k = m_next++;
            if (!m_free.empty()) {
                c.bytes = std::move(m_free.back());
                m_free.pop_back();
            }
        }
        Read(k, c);
        {
            std::lock_guard lock(m_lock);
            m_done.emplace(k, std::move(c));
        }
        m_readable.notify_one();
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
    size_t got = 0;
    while (got < want) {
        iovec v{c.bytes.data() + got, want - got};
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

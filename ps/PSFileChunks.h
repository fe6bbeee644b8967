#pragma once
// A file read in chunks by a few threads at once and handed out in file order, as from a single
// reader: the jobs that walk every pack of a program stream themselves (the metadata export, the aspect
// repair) spend most of their time copying the file out of the page cache, and that copy is shared out
// this way while the caller works on the chunk before. At most a few chunks are read ahead, in buffers
// that are used again, so memory does not grow with the file.
//
// A caller that scans every byte itself can ask for the chunks found in the page cache to be read on its
// own thread: the copy then leaves the bytes in that processor's cache for the scan, where bytes copied
// by another thread come over from its cache at a third of the speed. The page cache refuses a read now
// and then in a file it holds (a few pages dropped, a page locked for a moment): the caller reads the
// rest of such a chunk itself. Only once its reads have had the device read megabytes, or two chunks
// in a row were refused, is the file taken to be past the page cache: the threads start and read on, and
// when they find tens of megabytes in a row in the page cache again (a file whose first part was dropped
// from it, as the page cache drops the pages read longest ago first), they stop and the caller reads
// again.
//
//     CPSFileChunks chunks(fd, fileSize, 512 * kPackSize);
//     for (CPSFileChunks::Chunk c; chunks.Next(c) && !c.bytes.empty();) walk(c.bytes);
//     // Next false: c.error holds the errno of the failed read
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace ps {

class CPSFileChunks {
public:
    struct Chunk {
        int error = 0;              // errno of a failed read
        std::vector<uint8_t> bytes; // the chunk; shorter only at the end of the file, empty past it
    };

    // fd is read with pread only (its position is not used) and must stay open while this object lives.
    // The chunks cover the file from `start` (0 unless given) to fileSize.
    enum class CachedReads { Threads, Caller };
    CPSFileChunks(int fd, int64_t fileSize, size_t chunkBytes, int64_t start = 0,
                  CachedReads cached = CachedReads::Threads);
    ~CPSFileChunks();
    CPSFileChunks(const CPSFileChunks&) = delete;
    CPSFileChunks& operator=(const CPSFileChunks&) = delete;

    // The next chunk into c (its previous buffer goes back to be read into again); false on a failed
    // read, with c.error set. Without threads (none could start) the calling thread reads.
    bool Next(Chunk& c);

    // For tests: the chunk from which the threads last started reading (-1: never), and the chunk from
    // which the caller read cached chunks again after they stopped (-1: never).
    int64_t ThreadsFrom() const { return m_threadsFrom; }
    int64_t CallerAgainFrom() const { return m_callerAgainFrom; }
    // Tests: the page cache refuses these chunks' reads from their middle on, whatever it holds. Before
    // the first Next.
    void RefuseCachedReads(std::vector<int64_t> chunks) { m_refused = std::move(chunks); }
    // Whether the system counts what the device reads for a thread; two chunks in a row refused by the
    // page cache make the file one past it in any case.
    static bool CountsDeviceReads();

private:
    static constexpr unsigned kMaxThreads = 4;
    // Read by the device for the caller's reads, this makes the file one the page cache does not hold
    // (the pages it drops under pressure are kilobytes, a few MiB at most).
    static constexpr int64_t kUncachedBytes = int64_t(4) << 20;
    // Found in the page cache by the threads, in a row and without the device reading, this hands the
    // reads back to a caller that reads cached chunks itself (more than the page cache reads ahead).
    static constexpr int64_t kCachedAgainBytes = int64_t(32) << 20;

    void StartThreads();
    void ReadLoop();
    bool Finish(int64_t k, const Chunk& c);
    bool Sized(int64_t k, Chunk& c, int64_t& start, size_t& want) const;
    void Read(int64_t k, Chunk& c, size_t from = 0) const;
    bool ReadCached(int64_t k, Chunk& c) const;

    const int m_fd;
    const int64_t m_start;
    const int64_t m_fileSize;
    const size_t m_chunkBytes;
    const int64_t m_chunkCount;
    int64_t m_ahead = 1; // chunks read ahead of the caller at most
    bool m_cachedMode = false;        // made with CachedReads::Caller
    bool m_callerReadsCached = false; // ... and the caller reads now
    int64_t m_lastRefused = -1;       // the last chunk the page cache refused
    int64_t m_deviceReadsBefore = -1; // the caller's device reads before its first read here
    std::vector<int64_t> m_refused;
    int64_t m_threadsFrom = -1;
    int64_t m_callerAgainFrom = -1;
    std::vector<std::thread> m_threads;
    std::mutex m_lock;
    std::condition_variable m_readable; // a chunk was read (the caller waits on it)
    std::condition_variable m_space;    // a chunk was taken or the owner stops (the threads wait on it)
    bool m_stop = false;
    bool m_handBack = false;             // the threads stop: the file is in the page cache again
    int64_t m_cachedRun = 0;             // bytes the threads found in the page cache in a row
    int64_t m_next = 0;                  // the next chunk a thread reads
    int64_t m_taken = 0;                 // chunks handed out
    std::map<int64_t, Chunk> m_done;     // read, not handed out yet
    std::vector<std::vector<uint8_t>> m_free; // buffers handed back
};

} // namespace ps

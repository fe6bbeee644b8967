#pragma once
// A file read in chunks by a few threads at once and handed out in file order, as from a single
// reader: the jobs that walk every pack of a program stream themselves (the metadata export, the aspect
// repair) spend most of their time copying the file out of the page cache, and that copy is shared out
// this way while the caller works on the chunk before. At most a few chunks are read ahead, in buffers
// that are used again, so memory does not grow with the file.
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
    CPSFileChunks(int fd, int64_t fileSize, size_t chunkBytes, int64_t start = 0);
    ~CPSFileChunks();
    CPSFileChunks(const CPSFileChunks&) = delete;
    CPSFileChunks& operator=(const CPSFileChunks&) = delete;

    // The next chunk into c (its previous buffer goes back to be read into again); false on a failed
    // read, with c.error set. Without threads (none could start) the calling thread reads.
    bool Next(Chunk& c);

private:
    static constexpr unsigned kMaxThreads = 4;

    void ReadLoop();
    void Read(int64_t k, Chunk& c) const;

    const int m_fd;
    const int64_t m_start;
    const int64_t m_fileSize;
    const size_t m_chunkBytes;
    const int64_t m_chunkCount;
    int64_t m_ahead = 1; // chunks read ahead of the caller at most
    std::vector<std::thread> m_threads;
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_stop = false;
    int64_t m_next = 0;                  // the next chunk a thread reads
    int64_t m_taken = 0;                 // chunks handed out
    std::map<int64_t, Chunk> m_done;     // read, not handed out yet
    std::vector<std::vector<uint8_t>> m_free; // buffers handed back
};

} // namespace ps

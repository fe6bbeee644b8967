#pragma once
// Byte ranges of a file read ahead in order by a few threads (one per processor this process may use),
// handed to the caller one at a time as from a single reader. Copying a file out of the page cache is
// most of a metadata scan's work: shared out this way, the scan that looks at part of each range (the
// packs at fixed places, the packets of a few streams) never waits for the copy, and a file on the disk
// has a read queued while the caller works. At most a few ranges are read ahead, into buffers used again,
// so memory does not grow with the file; a range's buffer is reused only after the caller let it go.
//
//     CFileReadAhead reader(fd, CFileReadAhead::Split(0, size, 1 << 20));
//     for (CFileReadAhead::Block b; reader.Next(b);) walk(b.data, b.bytes);
//     // false at the end, or with b.error set (an errno) for the read that failed
//
// A hook may run on the reading thread right after each range is read, to do the part of the scan that
// needs every byte while the bytes are in that processor's cache; it keeps what it finds in the caller's
// own place for the slot it is given (a slot is not read into again before the caller let its range go).
// A caller that needs only what the hook keeps can have each range read in pieces into a small buffer
// of the thread's, which stays in the processor's cache: the hook then sees the pieces in order (the
// first one flagged) and the block handed out has no data, only its byte count.
// Or each range can be mapped instead of read: the hook sees the page cache's own bytes and nothing is
// copied; the block has no data either (its pages are let go a few ranges after the caller let it go).
// A range is cut where the file ended when it was mapped, as a read would be; a file that becomes
// shorter after that fails the range it no longer reaches with kShrank instead of ending the process
// with SIGBUS.
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class CFileReadAhead {
public:
    struct Range {
        int64_t start = 0;
        size_t bytes = 0;
    };
    struct Block {
        int64_t index = -1;           // the range's place in the list
        size_t slot = 0;              // the buffer it is in (for what a hook kept)
        const uint8_t* data = nullptr;
        size_t bytes = 0;             // short only where the file ends before the range
        int error = 0;                // errno of a failed read (ENOMEM without memory for a buffer)
    };
    using Hook = std::function<void(size_t slot, const uint8_t* data, size_t bytes)>;
    using PieceHook = std::function<void(size_t slot, const uint8_t* data, size_t bytes, bool first)>;

    // fd is read with pread only and must stay open while this object lives. `threads` 0: one per
    // processor this process may use (at most four).
    CFileReadAhead(int fd, std::vector<Range> ranges, Hook hook = {}, unsigned threads = 0);
    // Each range read in pieces of `pieceBytes` for the hook only (see above).
    CFileReadAhead(int fd, std::vector<Range> ranges, size_t pieceBytes, PieceHook hook, unsigned threads = 0);
    // Each range mapped for the hook only (see above); where the system cannot map the file, it is read.
    struct Mapped {};
    CFileReadAhead(int fd, std::vector<Range> ranges, Mapped, Hook hook, unsigned threads = 0);
    ~CFileReadAhead();
    CFileReadAhead(const CFileReadAhead&) = delete;
    CFileReadAhead& operator=(const CFileReadAhead&) = delete;

    // The next range into b (the one before it is let go); false after the last one and after a failed
    // read (b.error set; the ranges after it are not handed out).
    bool Next(Block& b);
    // The buffers that ranges are read into (slot numbers run below it); never more than kMostSlots, the
    // size of the place a hook keeps its findings in (made before the reader: its threads start at once).
    size_t Slots() const { return m_slots.size(); }
    static constexpr unsigned kMostThreads = 4;
    static constexpr size_t kMostSlots = 2 * kMostThreads + 2;
    // Block::error of a mapped range the file no longer reaches.
    static constexpr int kShrank = ENODATA;

    // `from` to `to` in ranges of `bytes` (the last one shorter).
    static std::vector<Range> Split(int64_t from, int64_t to, size_t bytes);

private:
    struct Slot {
        std::vector<uint8_t> buffer;
        size_t bytes = 0;
        int error = 0;
        bool ready = false;
    };
    void Start(unsigned threads);
    void ReadLoop();
    void Read(int64_t k, Slot& s, std::vector<uint8_t>& piece);
    // False when the mapping could not be made (the range is then read).
    bool ReadMapped(const Range& r, size_t slot, Slot& s);
    // The caller let go of a mapped range: true with the bytes whose pages are to be dropped now.
    bool DropDue(const Range& let, int64_t& from, int64_t& to);
    static constexpr int64_t kDropBatch = 8;

    const int m_fd;
    const std::vector<Range> m_ranges;
    const Hook m_hook;
    const size_t m_pieceBytes = 0;
    const PieceHook m_pieceHook;
    const bool m_mapped = false;
    uint8_t* m_map = nullptr; // the file from its start to the end of the last range, when mapped
    size_t m_mapBytes = 0;
    int64_t m_mapFileBytes = 0; // the file's size when mapped, as far as the ranges reach
    int64_t m_dropFrom = INT64_MAX, m_dropTo = 0; // the file's bytes let go and still mapped
    std::vector<uint8_t> m_callerPiece; // the caller's piece buffer, when it reads itself
    std::vector<Slot> m_slots;
    std::vector<std::thread> m_threads;
    std::mutex m_lock;
    std::condition_variable m_readable; // the range the caller waits for was read
    std::condition_variable m_space;    // a range was let go, or the owner stops
    bool m_stop = false;
    int64_t m_next = 0;       // the next range a thread reads
    int64_t m_released = 0;   // ranges the caller has let go
    int64_t m_waitingFor = -1; // the range the caller waits for (-1: none)
    int m_readersWaiting = 0;
    bool m_held = false;      // the caller holds range m_released
    bool m_failed = false;
};

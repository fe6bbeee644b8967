#pragma once
// The demultiplexer's file blocks, read in order on a thread of their own up to a bound ahead of the
// worker that takes them. A read the disk holds up (a busy disk, pages the cache let go) is then waited
// out by that thread while the worker goes on with the blocks read before it, instead of the pictures
// waiting for it.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/FileAccess.h"

class CM2TReadAhead {
public:
    CM2TReadAhead() = default;
    ~CM2TReadAhead();
    CM2TReadAhead(const CM2TReadAhead&) = delete;
    CM2TReadAhead& operator=(const CM2TReadAhead&) = delete;

    // Memory for `blocks` blocks of `blockSize` bytes (at least two), kept from run to run. Throws
    // std::bad_alloc. Not while reading.
    void Reserve(uint32_t blockSize, size_t blocks);
    // Starts the thread reading from `position` until `end` (or a read that gets nothing).
    void Start(FileHandle file, int64_t position, int64_t end);
    // The next block in order, waited for: its bytes stay valid until the next call or Stop. 0 at the
    // end, after a read that got nothing, or before Start.
    DWORD Next(const uint8_t** data);
    // Ends the thread, after the read it may be in.
    void Stop();
    // True while the reading thread waits for a slot to be given back (every slot read ahead).
    bool ReaderWaitsForRoom();

private:
    void Read();
    uint8_t* Slot(size_t i) { return m_memory.get() + i * m_blockSize; }

    // Left unfilled: a page is first touched by the read into it, on the reading thread, and only the
    // slots a run reaches are touched at all.
    std::unique_ptr<uint8_t[]> m_memory;
    std::vector<DWORD> m_got; // bytes read into each slot
    uint32_t m_blockSize = 0;
    size_t m_blocks = 0;
    FileHandle m_file = nullptr; // reading thread
    int64_t m_position = 0;      // reading thread: where the next read starts
    int64_t m_end = 0;           // reading thread

    std::mutex m_lock;
    std::condition_variable m_cvRead, m_cvTake;
    size_t m_head = 0;         // guarded by m_lock: the slot taken next (or held)
    size_t m_filled = 0;       // guarded by m_lock: slots read and not given back, the held one among them
    bool m_held = false;       // guarded by m_lock: the taker holds the slot at m_head
    bool m_done = false;       // guarded by m_lock: nothing more will be read
    bool m_quit = false;       // guarded by m_lock
    bool m_readerWaits = false; // guarded by m_lock
    bool m_takerWaits = false;  // guarded by m_lock
    std::thread m_thread;
};

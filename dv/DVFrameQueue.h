#pragma once
// CDVFrameQueue: a bounded ring of DV frame slots between one producer (the splitter's reading graph
// or capture) and the writer graph's push source. Besides frames it carries split markers and one
// end-of-stream entry, so the order of cuts and frames survives exactly.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/Semaphore.h"
#include "platform/Types.h"
#include "platform/graph/FormatBlocks.h"

class CDVFrameQueue {
public:
    enum EntryType : int32_t { Frame = 0, SplitMarker = 1, EndOfStream = 2 };
    static constexpr uint32_t kSlotSize = 144000;
    static constexpr int kMaxSlots = 300;
    static constexpr int kMinSlots = 4;
    static constexpr DWORD kWaitTimeout = 0x102;

    CDVFrameQueue();
    ~CDVFrameQueue();
    CDVFrameQueue(const CDVFrameQueue&) = delete;
    CDVFrameQueue& operator=(const CDVFrameQueue&) = delete;

    // Allocates up to `count` slots (at most 300); false, holding nothing, with fewer than 4. With a
    // `batch` above 1, a side that waits for the other is woken once that many entries (or free slots)
    // are there, at a cut or the end, or after `sliceMs` with at least one there: a file job hands
    // frames over in batches within a short slice, a live source in small batches within a fraction of
    // a second (each hand-over wakes a sleeping thread, which costs more than the frames' copies).
    bool Create(int count, int batch = 1, uint32_t sliceMs = CSemaphore::kBatchSliceMs);
    void FreeBuffers();
    int SlotCount() const { return m_slots; }

    // Producer: the size and duration of its first frame.
    void SetFormat(uint32_t frameSize, int64_t frameDuration);
    void StartWriting();
    // Producer thread: queues a frame (frameSize bytes from frameData), a marker (with its flag) or the end.
    void Push(int32_t type, const uint8_t* frameData, uint8_t flag);
    void AbortWriter();

    // Consumer side.
    void StartReading();
    void PopFrame(int32_t* type, uint8_t* destination);
    void Pop();
    // Looks at the next entry without taking it, waiting at most timeoutMs: 0 when it looked (or the reader
    // is inactive or aborted), kWaitTimeout when nothing came.
    DWORD PopTimeout(int32_t* type, uint8_t* flag, uint32_t timeoutMs = 30000);
    void PeekTimecode(int32_t* hours, int32_t* minutes, int32_t* seconds, int32_t* frames, int32_t* dropFrame,
                      uint8_t* flag);
    void PeekDateTime(int32_t* year, int32_t* month, int32_t* day, int32_t* hours, int32_t* minutes,
                      int32_t* seconds);
    void PeekUserBits(int32_t* found, uint8_t* b1, uint8_t* b2, uint8_t* b3, uint8_t* b4);
    void PeekDVInfo(DVINFO* dvinfo);
    void AbortReader();

    void GetLastEntry(int32_t* type, uint8_t* flag);
    bool IsEnded();
    std::array<uint8_t, 5> GetLastTimecodePack();
    // Read without the lock, for display only.
    uint32_t GetFilledCount() const { return m_filled; }

    // Frame format the push source stamps samples with.
    uint32_t FrameSize();
    int64_t FrameDuration();

private:
    struct Slot {
        int32_t type = Frame;
        uint8_t* buffer = nullptr; // a frame's, from m_buffers; none for a marker or the end
        uint8_t flag = 0;
    };
    // Shared frame of the waiting reads: false when nothing may be read (inactive or aborted).
    template <typename F> bool PeekEntry(F&& read);
    // The slot's frame buffer back to the spares (m_lock held).
    void ReleaseBuffer(Slot& s);
    void RecordTimecodePack(const uint8_t* frame);

    std::mutex m_lock;
    std::unique_ptr<CSemaphore> m_free;
    std::unique_ptr<CSemaphore> m_filledSem;
    std::vector<Slot> m_slot;                  // guarded by m_lock
    std::vector<std::unique_ptr<uint8_t[]>> m_buffers; // one block of all, or one per slot; guarded by m_lock
    // Buffers no slot holds, the one freed last on top: a frame goes into the buffer the consumer has
    // just read, still in the processor's cache, instead of the coldest one of the ring.
    std::vector<uint8_t*> m_spare; // guarded by m_lock
    int32_t m_lastType = 0;                    // guarded by m_lock
    uint8_t m_lastFlag = 0;                    // guarded by m_lock
    std::array<uint8_t, 5> m_lastTimecode{};   // guarded by m_lock
    int m_write = 0, m_read = 0;               // guarded by m_lock
    uint32_t m_frameSize = 0;                  // guarded by m_lock
    uint32_t m_sequences = 0;                  // guarded by m_lock
    int64_t m_frameDuration = 0;               // guarded by m_lock
    int m_slots = 0;
    bool m_writerActive = true, m_readerActive = true; // guarded by m_lock
    bool m_writerAbort = false, m_readerAbort = false; // guarded by m_lock
    bool m_ended = false;                              // guarded by m_lock
    std::atomic<uint32_t> m_filled{0};                 // written under m_lock
    uint32_t m_defaultVauxSrc = 0xFFFFFFFF, m_defaultVauxCtl = 0xFFFFFFFF; // guarded by m_lock
};

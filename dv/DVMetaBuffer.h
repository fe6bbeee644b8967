#pragma once
// CDVMetaBuffer: hands the pack table of each DV frame, taken while the frame is still DV, to the
// callbacks that see the frame after the decoder and after the encoder. The grabbing callback adds one
// entry per frame; the drawing and the output callbacks each take the oldest entry of their own queue,
// so each sees every frame once, in grabbing order. Any thread; the lock is held only for the lists.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>

#include "foundation/DVPacks.h"

struct IMediaSample;

struct metaBufferEntry {
    int64_t frameNumber = -1;
    uint8_t show = 0xFF;
    dv::DVPackTable packs;
};

struct frameNumBufferEntry {
    int64_t frameNumber = -1;
    uint8_t show = 0xFF;
};

// The pack table of the frame's first ten DIF sequences (only whole sequences inside the bytes), with
// every byte of the entries not filled left at 0xFF.
dv::DVPackTable BuildMetaPackTable(std::span<const uint8_t> frame);

class CDVMetaBuffer {
public:
    CDVMetaBuffer() = default;
    ~CDVMetaBuffer() { Clear(); }
    CDVMetaBuffer(const CDVMetaBuffer&) = delete;
    CDVMetaBuffer& operator=(const CDVMetaBuffer&) = delete;

    // Empty queues, enabled.
    void Init();
    // Streaming thread: one entry of each kind for the frame in the sample (while enabled).
    void AddFrame(IMediaSample* sample, int64_t frameNumber, uint8_t show);
    // The same from the frame's bytes.
    void AddFrameBytes(std::span<const uint8_t> frame, int64_t frameNumber, uint8_t show);
    // The oldest entry of one queue, or null; the caller owns it.
    std::unique_ptr<metaBufferEntry> TakeOldestEntry();
    std::unique_ptr<frameNumBufferEntry> TakeOldestFrameNumber();
    // The entry of the frame, dropping older entries of frames that never arrived (a decoder or encoder
    // that dropped them); null, with newer entries kept, when the frame has none.
    std::unique_ptr<metaBufferEntry> TakeEntryFor(int64_t frame);
    std::unique_ptr<frameNumBufferEntry> TakeFrameNumberFor(int64_t frame);
    // Disables the buffer and frees every entry.
    void RemoveAll();
    // The end of the buffer's life (the owning job's destructor).
    void Clear() { RemoveAll(); }

    bool Enabled() const { return m_enabled.load(); }
    bool HasFrameNumber();

private:
    std::atomic<int32_t> m_enabled{0};
    std::mutex m_lock;
    std::deque<std::unique_ptr<metaBufferEntry>> m_meta;      // newest at the front; guarded by m_lock
    std::deque<std::unique_ptr<frameNumBufferEntry>> m_frames; // newest at the front; guarded by m_lock
};

/*
 * Passes DV frames, split markers and an end marker from a writer to a reader through a ring of
 * slots. Two semaphores count free and filled slots, while m_lock guards the indexes, flags and
 * spare buffers. Frame buffers move from the spare list to a slot and back, and whole frames are
 * copied outside the lock. Create must succeed first, then StartWriting and StartReading switch
 * their sides on; an end marker turns off both, a split marker just the reader. Peeks leave the
 * entry queued for a later pop.
 */
#include "dv/DVFrameQueue.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "foundation/DVPacks.h"

CDVFrameQueue::CDVFrameQueue() { m_lastTimecode[0] = dv::kPackEmpty; }

CDVFrameQueue::~CDVFrameQueue() { FreeBuffers(); }

// When the single block cannot be had, slots are allocated one by one, and a smaller ring than
// asked for is accepted down to kMinSlots.
bool CDVFrameQueue::Create(int count, int batch, uint32_t sliceMs)
{
    if (count > kMaxSlots) count = kMaxSlots;
    std::lock_guard lk(m_lock);
    m_frameSize = kSlotSize;
    m_sequences = kSlotSize / dv::kDifSequenceSize;
    m_write = m_read = 0;
    m_slot.clear();
    m_buffers.clear();
    m_spare.clear();
    // One block when it can be had: one mapping to make and to give back instead of one per slot.
    std::vector<uint8_t*> buffers;
    bool whole = false;
    if (count > 0) {
        std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[size_t(count) * kSlotSize]);
        if (block) {
            for (int i = 0; i < count; ++i) buffers.push_back(block.get() + size_t(i) * kSlotSize);
            m_buffers.push_back(std::move(block));
            whole = true;
        }
    }
    for (int i = 0; i < count && !whole; ++i) {
        std::unique_ptr<uint8_t[]> b(new (std::nothrow) uint8_t[kSlotSize]);
        if (!b) break;
        buffers.push_back(b.get());
        m_buffers.push_back(std::move(b));
    }
    if (int(buffers.size()) < kMinSlots) {
        m_buffers.clear();
        m_slots = 0;
        return false;
    }
    m_slots = int(buffers.size());
    m_slot.resize(size_t(m_slots));
    // Reversed, so the first frames go into the first buffers.
    m_spare.assign(buffers.rbegin(), buffers.rend());
    // At most half the ring: 8 asked for on 10 slots becomes 5.
    batch = std::clamp(batch, 1, m_slots / 2);
    // The maximum is one above the slot count to leave room for the extra count an abort releases
    // to wake a waiting side.
    m_free = std::make_unique<CSemaphore>(m_slots, m_slots + 1, batch, sliceMs);
    m_filledSem = std::make_unique<CSemaphore>(0, m_slots + 1, batch, sliceMs);
    m_defaultVauxSrc = m_defaultVauxCtl = 0xFFFFFFFF;
    return true;
}

void CDVFrameQueue::FreeBuffers()
{
    std::lock_guard lk(m_lock);
    for (Slot& s : m_slot) s.buffer = nullptr;
    m_spare.clear();
    m_buffers.clear();
}

// The caller holds m_lock. Slots that held a marker have no buffer and are left alone.
void CDVFrameQueue::ReleaseBuffer(Slot& s)
{
    if (!s.buffer) return;
    m_spare.push_back(s.buffer);
    s.buffer = nullptr;
}

void CDVFrameQueue::SetFormat(uint32_t frameSize, int64_t frameDuration)
{
    std::lock_guard lk(m_lock);
    // Zero or anything larger than a slot falls back to kSlotSize, which keeps Push and PopFrame
    // inside their buffers.
    m_frameSize = (frameSize != 0 && frameSize <= kSlotSize) ? frameSize : kSlotSize;
    m_sequences = m_frameSize / dv::kDifSequenceSize;
    m_frameDuration = frameDuration;
    // A DIF sequence is 12000 bytes, so a 144000-byte PAL frame has 12 and a 120000-byte NTSC
    // frame has 10. PeekDVInfo falls back on these values when a frame lacks the packs.
    if (m_sequences == 12) {
        m_defaultVauxSrc = 0xFF20FFFF;
        m_defaultVauxCtl = 0xFFFD8003;
    } else {
        m_defaultVauxSrc = 0xFF00FFFF;
        m_defaultVauxCtl = 0xFFFC8003;
    }
}

uint32_t CDVFrameQueue::FrameSize()
{
    std::lock_guard lk(m_lock);
    return m_frameSize;
}

int64_t CDVFrameQueue::FrameDuration()
{
    std::lock_guard lk(m_lock);
    return m_frameDuration;
}

void CDVFrameQueue::StartWriting()
{
    std::lock_guard lk(m_lock);
    // Does nothing while m_ended is false, so after an earlier stream its end marker must have
    // been popped first.
    if (!m_ended) return;
    m_writerAbort = false;
    m_ended = false;
    m_writerActive = true;
}

// Queues one entry, blocking while the ring is full. With the writer off the entry is dropped
// silently, so StartWriting has to come first.
void CDVFrameQueue::Push(int32_t type, const uint8_t* frameData, uint8_t flag)
{
    {
        std::lock_guard lk(m_lock);
        if (!m_writerActive || !m_free) return;
    }
    // Waited for without m_lock, since the reader needs that lock to free a slot.
    m_free->Wait();
    uint8_t* buffer = nullptr;
    uint32_t size = 0;
    {
        std::lock_guard lk(m_lock);
        // An abort drops this entry and turns the writer off; the flag is cleared so that it acts
        // once.
        if (m_writerAbort) {
            m_writerAbort = false;
            m_writerActive = false;
            return;
        }
        // A free slot leaves a spare buffer: only frames in the ring hold one.
        if (type == Frame && !m_spare.empty()) {
            buffer = m_spare.back();
            m_spare.pop_back();
            size = m_frameSize;
        }
    }
    // The buffer is this side's alone until queued: the reader need not wait for the copy.
    if (buffer && frameData) std::memcpy(buffer, frameData, size);
    {
        std::lock_guard lk(m_lock);
        Slot& s = m_slot[m_write];
        ReleaseBuffer(s);
        s.flag = 0;
        s.type = type;
        s.buffer = buffer;
        // A split marker leaves the writer on, so frames for the next file can queue behind it.
        if (type == EndOfStream) m_writerActive = false;
        else if (type == SplitMarker) s.flag = flag;
        m_filled = m_filled + 1;
        m_write = (m_write + 1) % m_slots;
    }
    // A cut or the end is taken at once; frames may wait for their batch.
    m_filledSem->Release(1, type != Frame);
}

void CDVFrameQueue::AbortWriter()
{
    {
        std::lock_guard lk(m_lock);
        // The flag goes up before the count is released, so a Push woken by it sees the abort.
        m_writerAbort = true;
    }
    if (m_free) m_free->Release(1, true);
}

void CDVFrameQueue::StartReading()
{
    std::lock_guard lk(m_lock);
    // An abort that no waiter consumed has left an extra count behind; if it stayed, a later pop
    // could go past the last real entry.
    if (m_readerAbort && m_filledSem) m_filledSem->Wait(0);
    m_readerAbort = false;
    m_readerActive = true;
}

// Runs under PopFrame's lock. The break leaves just the innermost loop, so a later subcode block
// overwrites an earlier one and the last valid timecode in the frame remains.
void CDVFrameQueue::RecordTimecodePack(const uint8_t* frame)
{
    m_lastTimecode[0] = dv::kPackEmpty;
    for (uint32_t s = 0; s < m_sequences; ++s) {
        const uint8_t* seq = frame + s * dv::kDifSequenceSize;
        for (uint32_t b : dv::kSubcodeBlocks) {
            for (uint32_t k = 0; k < dv::kSubcodeSyncBlocks; ++k) {
                const uint8_t* p = seq + b * dv::kDifBlockSize + dv::SubcodePackOffset(k);
                if (p[0] == dv::kPackTimecode && (p[4] & 0x0F) < 10) {
                    std::memcpy(m_lastTimecode.data(), p, 5);
                    break;
                }
            }
        }
    }
}

// Takes the next entry, blocking until there is one, and copies a frame to destination. With
// reading off or aborted it reports EndOfStream, but m_ended is raised only for a queued end
// marker.
void CDVFrameQueue::PopFrame(int32_t* type, uint8_t* destination)
{
    {
        std::lock_guard lk(m_lock);
        if (!m_readerActive || !m_filledSem) {
            if (type) *type = EndOfStream;
            return;
        }
    }
    m_filledSem->Wait();
    bool abort = false;
    uint8_t* taken = nullptr;
    uint32_t size = 0;
    {
        std::lock_guard lk(m_lock);
        if (m_readerAbort) {
            m_readerAbort = false;
            m_readerActive = false;
            if (type) *type = EndOfStream;
            abort = true;
        } else {
            Slot& s = m_slot[m_read];
            if (type) *type = s.type;
            m_lastType = s.type;
            m_lastFlag = s.flag;
            m_ended = false;
            if (s.type == Frame) {
                if (s.buffer) {
                    RecordTimecodePack(s.buffer);
                    // Copied outside the lock; back to the spares before its slot counts as free.
                    taken = s.buffer;
                    size = m_frameSize;
                    s.buffer = nullptr;
                }
            } else if (s.type == SplitMarker) {
                // Reading stays off until StartReading, so one output file cannot run on into the
                // next one's frames.
                m_readerActive = false;
            } else if (s.type == EndOfStream) {
                m_ended = true;
                m_readerActive = false;
            }
            m_read = (m_read + 1) % m_slots;
            m_filled = m_filled - 1;
        }
    }
    if (abort) {
        m_filledSem->Wait(0);
        return;
    }
    if (taken) {
        // A null destination discards the frame, yet its buffer still goes back.
        if (destination) std::memcpy(destination, taken, size);
        std::lock_guard lk(m_lock);
        m_spare.push_back(taken);
    }
    m_free->Release();
}

// Drops the next entry without copying it or recording its timecode, so the buffer can return to
// the spares under the same lock.
void CDVFrameQueue::Pop()
{
    {
        std::lock_guard lk(m_lock);
        if (!m_readerActive || !m_filledSem) return;
    }
    m_filledSem->Wait();
    bool abort = false;
    {
        std::lock_guard lk(m_lock);
        if (m_readerAbort) {
            m_readerAbort = false;
            m_readerActive = false;
            abort = true;
        } else {
            Slot& s = m_slot[m_read];
            m_lastType = s.type;
            m_lastFlag = s.flag;
            ReleaseBuffer(s);
            if (s.type == SplitMarker) m_readerActive = false;
            else if (s.type == EndOfStream) {
                m_ended = true;
                m_readerActive = false;
            }
            m_read = (m_read + 1) % m_slots;
            m_filled = m_filled - 1;
        }
    }
    if (abort) {
        m_filledSem->Wait(0);
        return;
    }
    m_free->Release();
}

// Looks at the next entry within the time limit and does not remove it. Zero also comes back when
// reading is off or aborted, with type and flag untouched, so a caller has to preset them to
// notice that.
DWORD CDVFrameQueue::PopTimeout(int32_t* type, uint8_t* flag, uint32_t timeoutMs)
{
    {
        std::lock_guard lk(m_lock);
        if (!m_readerActive || !m_filledSem) return 0;
    }
    if (!m_filledSem->Wait(timeoutMs)) return kWaitTimeout;
    {
        std::lock_guard lk(m_lock);
        if (m_readerAbort) {
            m_readerAbort = false;
            m_readerActive = false;
            return 0;
        }
        const Slot& s = m_slot[m_read];
        if (type) *type = s.type;
        if (flag) *flag = s.flag;
    }
    // The entry is still at m_read, so the count taken by the wait is given back.
    m_filledSem->Release();
    return 0;
}

// Waits for an entry, shows it to read under m_lock and puts the count back. On false, read was
// not called, and outputs the Peek functions set inside it stay as they were.
template <typename F> bool CDVFrameQueue::PeekEntry(F&& read)
{
    {
        std::lock_guard lk(m_lock);
        if (!m_readerActive || !m_filledSem) return false;
    }
    m_filledSem->Wait();
    {
        std::lock_guard lk(m_lock);
        if (m_readerAbort) {
            m_readerAbort = false;
            m_readerActive = false;
            return false;
        }
        read(m_slot[m_read]);
    }
    m_filledSem->Release();
    return true;
}

// Gives the first valid timecode of the next frame, or -1 in the four fields when the entry is a
// marker or has none; dropFrame is written only when a timecode is found.
void CDVFrameQueue::PeekTimecode(int32_t* hours, int32_t* minutes, int32_t* seconds, int32_t* frames,
                                 int32_t* dropFrame, uint8_t* flag)
{
    PeekEntry([&](const Slot& s) {
        if (flag) *flag = s.flag;
        *hours = *minutes = *seconds = *frames = -1;
        if (s.type != Frame || !s.buffer) return;
        const uint8_t* f = s.buffer;
        int system = 0; // 50, 60 or neither
        // The callback returns false to stop the scan, so the first source pack decides: bit 0x20
        // of p[3] means 50 fields.
        for (uint32_t q = 0; q < m_sequences && !system; ++q)
            dv::ForEachVauxPack(f + q * dv::kDifSequenceSize, [&](const uint8_t* p) {
                if (p[0] != dv::kPackVauxSource) return true;
                system = (p[3] & 0x20) ? 50 : 60;
                return false;
            });
        bool found = false;
        for (uint32_t q = 0; q < m_sequences && !found; ++q)
            dv::ForEachSubcodePack(f + q * dv::kDifSequenceSize, [&](const uint8_t* p) {
                if (p[0] != dv::kPackTimecode || (p[4] & 0x0F) >= 10) return true;
                *hours = dv::Bcd(p[4], 0x30);
                *minutes = dv::Bcd(p[3], 0x70);
                *seconds = dv::Bcd(p[2], 0x70);
                *frames = dv::Bcd(p[1], 0x30);
                // Bit 6 counts as drop-frame only in a 60-field stream: p[1] = 0x45 gives 1 there
                // and 0 otherwise.
                if (dropFrame) *dropFrame = system == 60 ? ((p[1] >> 6) & 1) : 0;
                found = true;
                return false;
            });
    });
}

void CDVFrameQueue::PeekDateTime(int32_t* year, int32_t* month, int32_t* day, int32_t* hours, int32_t* minutes,
                                 int32_t* seconds)
{
    PeekEntry([&](const Slot& s) {
        *year = *month = *day = *hours = *minutes = *seconds = -1;
        if (s.type != Frame || !s.buffer) return;
        const uint8_t* date = nullptr;
        const uint8_t* time = nullptr;
        // Keeps the first valid pack of each kind; date and time may come from different
        // sequences, one from the subcode and the other from VAUX.
        auto look = [&](const uint8_t* p) {
            if (p[0] == dv::kPackRecTime && !time && (p[4] & 0x0F) < 10) time = p;
            else if (p[0] == dv::kPackRecDate && !date && dv::RecDatePackValid(p)) date = p;
            return !(date && time);
        };
        for (uint32_t q = 0; q < m_sequences && !(date && time); ++q) {
            const uint8_t* seq = s.buffer + q * dv::kDifSequenceSize;
            dv::ForEachSubcodePack(seq, look);
            if (!(date && time)) dv::ForEachVauxPack(seq, look);
        }
        // Both or nothing: a date without a time leaves all six at -1. The year stays two digits,
        // 0x98 giving 98, and a month of 0x12 gives 2 + 10 = 12.
        if (!date || !time) return;
        *hours = dv::Bcd(time[4], 0x30);
        *minutes = dv::Bcd(time[3], 0x70);
        *seconds = dv::Bcd(time[2], 0x70);
        *year = (date[4] & 0x0F) + 10 * (date[4] >> 4);
        *month = (date[3] & 0x0F) + ((date[3] & 0x10) ? 10 : 0);
        *day = dv::Bcd(date[2], 0x30);
    });
}

// Copies the four bytes of the first binary group pack as they are, searching subcode before VAUX
// in each sequence. When a frame has none, found is 0 and the four bytes are not written.
void CDVFrameQueue::PeekUserBits(int32_t* found, uint8_t* b1, uint8_t* b2, uint8_t* b3, uint8_t* b4)
{
    PeekEntry([&](const Slot& s) {
        *found = 0;
        if (s.type != Frame || !s.buffer) return;
        const uint8_t* hit = nullptr;
        auto look = [&](const uint8_t* p) {
            if (p[0] != dv::kPackBinaryGroup) return true;
            hit = p;
            return false;
        };
        for (uint32_t q = 0; q < m_sequences && !hit; ++q) {
            const uint8_t* seq = s.buffer + q * dv::kDifSequenceSize;
            dv::ForEachSubcodePack(seq, look);
            if (!hit) dv::ForEachVauxPack(seq, look);
        }
        if (!hit) return;
        *found = 1;
        *b1 = hit[1];
        *b2 = hit[2];
        *b3 = hit[3];
        *b4 = hit[4];
    });
}

void CDVFrameQueue::PeekDVInfo(DVINFO* info)
{
    *info = DVINFO{};
    // All ones means no pack was found, and is what the caller keeps when the entry is a marker or
    // reading is off.
    info->dwDVAAuxSrc = info->dwDVAAuxCtl = info->dwDVAAuxSrc1 = info->dwDVAAuxCtl1 = 0xFFFFFFFF;
    info->dwDVVAuxSrc = info->dwDVVAuxCtl = 0xFFFFFFFF;
    PeekEntry([&](const Slot& s) {
        if (s.type != Frame || !s.buffer) return;
        const uint8_t* f = s.buffer;
        bool src[2] = {false, false}, ctl[2] = {false, false};
        for (uint32_t q = 0; q < m_sequences; ++q) {
            // Each half of the frame carries its own audio block: with 10 sequences, 0 to 4 fill
            // the first pair of fields and 5 to 9 the second.
            const int half = q < m_sequences / 2 ? 0 : 1;
            dv::ForEachAauxPack(f + q * dv::kDifSequenceSize, [&](const uint8_t* p) {
                if (p[0] == dv::kPackAauxSource && !src[half]) {
                    (half ? info->dwDVAAuxSrc1 : info->dwDVAAuxSrc) = dv::PackValue(p);
                    src[half] = true;
                } else if (p[0] == 0x51 && !ctl[half]) {
                    (half ? info->dwDVAAuxCtl1 : info->dwDVAAuxCtl) = dv::PackValue(p);
                    ctl[half] = true;
                }
                return true;
            });
        }
        bool vsrc = false, vctl = false;
        for (uint32_t q = 0; q < m_sequences && !(vsrc && vctl); ++q)
            dv::ForEachVauxPack(f + q * dv::kDifSequenceSize, [&](const uint8_t* p) {
                if (p[0] == dv::kPackVauxSource && !vsrc) {
                    // Also remembered as the default for a later frame without this pack.
                    info->dwDVVAuxSrc = m_defaultVauxSrc = dv::PackValue(p);
                    vsrc = true;
                } else if (p[0] == dv::kPackVauxControl && !vctl) {
                    info->dwDVVAuxCtl = m_defaultVauxCtl = dv::PackValue(p);
                    vctl = true;
                }
                return true;
            });
        if (!vsrc) info->dwDVVAuxSrc = m_defaultVauxSrc;
        if (!vctl) info->dwDVVAuxCtl = m_defaultVauxCtl;
    });
}

void CDVFrameQueue::AbortReader()
{
    {
        std::lock_guard lk(m_lock);
        // The next pop or peek to get past its wait consumes the flag and turns reading off; it
        // takes no entry from the ring.
        m_readerAbort = true;
    }
    if (m_filledSem) m_filledSem->Release(1, true);
}

void CDVFrameQueue::GetLastEntry(int32_t* type, uint8_t* flag)
{
    std::lock_guard lk(m_lock);
    if (type) *type = m_lastType;
    if (flag) *flag = m_lastFlag;
}

// True once an end marker has been popped; an abort does not set it.
bool CDVFrameQueue::IsEnded()
{
    std::lock_guard lk(m_lock);
    return m_ended;
}

// Refreshed by PopFrame for a frame with a buffer, and marked empty when that frame had no valid
// timecode; Pop leaves it as it was.
std::array<uint8_t, 5> CDVFrameQueue::GetLastTimecodePack()
{
    std::lock_guard lk(m_lock);
    return m_lastTimecode;
}

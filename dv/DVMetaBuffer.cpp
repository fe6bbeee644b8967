/*
 * Turns a frame's raw bytes into a pack table and queues it, with the frame's number and show
 * value, for two consumers that drain separate queues at their own pace. Adding puts one entry of
 * each kind at the front; taking removes from the back, by age or by frame number. One lock covers
 * both queues, and Init has to run first because the buffer starts disabled.
 */
#include "dv/DVMetaBuffer.h"

#include <algorithm>
#include <new>

#include "platform/graph/GraphInterfaces.h"

dv::DVPackTable BuildMetaPackTable(std::span<const uint8_t> frame)
{
    dv::DVPackTable t;
    for (auto& e : t.entry) e.fill(0xFF);
    // Ten sequences: all of a 525/60 frame, the first ten of a 625/50 one.
    dv::FillPackTable(t, frame.first(std::min<size_t>(frame.size(), dv::kFrameSize525)));
    return t;
}

void CDVMetaBuffer::Init()
{
    std::lock_guard lk(m_lock);
    m_meta.clear();
    m_frames.clear();
    m_enabled = 1;
}

void CDVMetaBuffer::AddFrame(IMediaSample* sample, int64_t frameNumber, uint8_t show)
{
    if (!sample) return;
    BYTE* p = nullptr;
    if (FAILED(sample->GetPointer(&p)) || !p) return;
    // Never beyond the sample's buffer, whatever length it claims.
    const long len = std::clamp<long>(sample->GetActualDataLength(), 0, sample->GetSize());
    AddFrameBytes(std::span<const uint8_t>(p, size_t(len)), frameNumber, show);
}

void CDVMetaBuffer::AddFrameBytes(std::span<const uint8_t> frame, int64_t frameNumber, uint8_t show)
{
    if (!m_enabled) return;
    // Both entries are allocated before either queue changes, so a shortage of memory skips the
    // frame in both queues rather than in one.
    std::unique_ptr<metaBufferEntry> meta(new (std::nothrow) metaBufferEntry);
    std::unique_ptr<frameNumBufferEntry> num(new (std::nothrow) frameNumBufferEntry);
    if (!meta || !num) return;
    meta->frameNumber = num->frameNumber = frameNumber;
    meta->show = num->show = show;
    meta->packs = BuildMetaPackTable(frame);
    std::lock_guard lk(m_lock);
    m_meta.push_front(std::move(meta));
    m_frames.push_front(std::move(num));
}

std::unique_ptr<metaBufferEntry> CDVMetaBuffer::TakeOldestEntry()
{
    std::lock_guard lk(m_lock);
    if (m_meta.empty()) return nullptr;
    auto e = std::move(m_meta.back());
    m_meta.pop_back();
    return e;
}

std::unique_ptr<frameNumBufferEntry> CDVMetaBuffer::TakeOldestFrameNumber()
{
    std::lock_guard lk(m_lock);
    if (m_frames.empty()) return nullptr;
    auto e = std::move(m_frames.back());
    m_frames.pop_back();
    return e;
}

namespace {
// Needs m_lock held and frame numbers that rise in the order of adding. With 3, 5, 6 queued,
// asking for 5 drops 3 and returns 5; asking for 4 also drops 3 but returns null and keeps 5 and
// 6.
template <class Entry>
std::unique_ptr<Entry> TakeFor(std::deque<std::unique_ptr<Entry>>& q, int64_t frame)
{
    while (!q.empty() && q.back()->frameNumber < frame) q.pop_back();
    if (q.empty() || q.back()->frameNumber != frame) return nullptr;
    auto e = std::move(q.back());
    q.pop_back();
    return e;
}
} // namespace

std::unique_ptr<metaBufferEntry> CDVMetaBuffer::TakeEntryFor(int64_t frame)
{
    std::lock_guard lk(m_lock);
    return TakeFor(m_meta, frame);
}

std::unique_ptr<frameNumBufferEntry> CDVMetaBuffer::TakeFrameNumberFor(int64_t frame)
{
    std::lock_guard lk(m_lock);
    return TakeFor(m_frames, frame);
}

bool CDVMetaBuffer::HasFrameNumber()
{
    std::lock_guard lk(m_lock);
    return !m_frames.empty();
}

void CDVMetaBuffer::RemoveAll()
{
    std::lock_guard lk(m_lock);
    m_enabled = 0;
    m_meta.clear();
    m_frames.clear();
}

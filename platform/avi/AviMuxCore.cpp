/*
 * Collects stream descriptions, then turns pushed chunks into writer calls, at once or grouped by
 * period. Start builds the writer from the collected streams, Push and EndStream feed it, and
 * Finish drains the queues and closes the file; Reset makes the core ready for another one. Each
 * stream's tick count is its clock: it decides which period a chunk belongs to and when a period
 * is complete. One lock guards this state, and the master stream's time is also published in an
 * atomic.
 */
#include "platform/avi/AviMuxCore.h"

namespace vokt::avi {

namespace {
// What full interleaving may hold back while a stream lags (a minute and more of DV).
constexpr size_t kMaxQueuedBytes = 64u << 20;
} // namespace

// The returned number is the stream's position in m_streams, which the other calls take. Once
// Start has made a writer, -1 comes back until Reset.
int AviMuxCore::AddStream(const AviStreamInfo& info)
{
    std::lock_guard lk(m_lock);
    if (m_writer || m_streams.size() >= 16) return -1;
    Stream s;
    s.info = info;
    m_streams.push_back(std::move(s));
    PublishTimeLocked();
    return int(m_streams.size()) - 1;
}

void AviMuxCore::AddInfoChunk(uint32_t tag, const std::string& text)
{
    std::lock_guard lk(m_lock);
    if (!m_writer) m_info.emplace_back(tag, text);
}

// A period of zero or less keeps the old one: WriteReadyGroups advances by it, and a zero step
// would leave m_groupEnd where it is.
void AviMuxCore::SetInterleave(InterleaveMode mode, REFERENCE_TIME period)
{
    std::lock_guard lk(m_lock);
    m_mode = mode;
    if (period > 0) m_period = period;
}

// Mode, period and the live setting survive; streams, INFO entries and the writer do not.
void AviMuxCore::Reset()
{
    std::lock_guard lk(m_lock);
    m_streams.clear();
    m_info.clear();
    m_writer.reset();
    m_queuedBytes = 0;
    m_aborted = false;
    m_failed = false;
    PublishTimeLocked();
}

void AviMuxCore::SetLiveIndex(bool on)
{
    std::lock_guard lk(m_lock);
    if (!m_writer) m_live = on;
}

bool AviMuxCore::Refresh()
{
    std::lock_guard lk(m_lock);
    // Having nothing to refresh is no failure, so the answer is false only for a failed file.
    if (!m_writer || m_failed || m_writer->Finished() || !m_writer->LiveIndex()) return !m_failed;
    if (!m_writer->Refresh()) FailLocked();
    return !m_failed;
}

bool AviMuxCore::Start(ByteSink& sink, uint64_t riffLimit)
{
    std::lock_guard lk(m_lock);
    if (m_streams.empty()) return false;
    m_writer = std::make_unique<AviWriter>(sink, riffLimit);
    m_writer->SetLiveIndex(m_live);
    m_master = 0;
    for (size_t i = 0; i < m_streams.size(); ++i) {
        auto& s = m_streams[i];
        s.ticksIn = 0;
        s.ended = false;
        s.queue.clear();
        m_writer->AddStream(s.info);
        // The first stream that is not audio becomes master and stays so: audio, video, video
        // gives 1. With audio alone it remains 0.
        if (s.info.type != kFccAuds && m_streams[size_t(m_master)].info.type == kFccAuds) m_master = int(i);
    }
    for (const auto& [tag, text] : m_info) m_writer->AddInfoChunk(tag, text);
    m_groupEnd = m_period;
    m_queuedBytes = 0;
    m_aborted = false;
    PublishTimeLocked();
    m_failed = !m_writer->Start();
    return !m_failed;
}

bool AviMuxCore::UpdateStream(int stream, const AviStreamInfo& info)
{
    std::lock_guard lk(m_lock);
    if (stream < 0 || stream >= int(m_streams.size())) return false;
    // The writer is asked first, so that a refused change leaves the stored description in step
    // with the file.
    if (m_writer && !m_writer->UpdateStream(stream, info)) return false;
    m_streams[size_t(stream)].info = info;
    PublishTimeLocked();
    return true;
}

bool AviMuxCore::SetStreamStart(int stream, uint32_t ticks)
{
    std::lock_guard lk(m_lock);
    if (stream < 0 || stream >= int(m_streams.size())) return false;
    if (m_writer && !m_writer->SetStreamStart(stream, ticks)) return false;
    m_streams[size_t(stream)].info.start = ticks;
    return true;
}

// The 128-bit product cannot overflow before the division. At scale 1001 and rate 30000, 30 ticks
// give 10010000 units of 100 ns.
REFERENCE_TIME AviMuxCore::TimeOf(const Stream& s, uint64_t ticks) const
{
    if (s.info.rate == 0) return 0;
    return REFERENCE_TIME((unsigned __int128)ticks * s.info.scale * 10000000u / s.info.rate);
}

// With a sample size of 4, 4096 bytes are 1024 ticks; with 0, a chunk is one tick whatever its
// length.
uint64_t AviMuxCore::TicksOf(const Stream& s, uint32_t size) const
{
    return s.info.sampleSize ? size / s.info.sampleSize : 1;
}

bool AviMuxCore::Push(int stream, const uint8_t* data, uint32_t size, bool keyFrame)
{
    std::lock_guard lk(m_lock);
    if (!m_writer || m_aborted || m_failed || stream < 0 || stream >= int(m_streams.size())) return false;
    Stream& s = m_streams[size_t(stream)];
    if (s.ended) return false;
    // Taken before the count grows, so it is the chunk's start; WriteReadyGroups then compares the
    // stream's end.
    const REFERENCE_TIME t = TimeOf(s, s.ticksIn);
    s.ticksIn += TicksOf(s, size);
    bool ok = true;
    if (m_mode == InterleaveMode::Full && stream == 0 && s.queue.empty() && t < m_groupEnd) {
        // The first stream's chunks come first in their period: one of the period being filled, with none
        // of its stream's waiting before it, goes where it belongs at once, without a copy.
        ok = m_writer->WriteChunk(stream, data, size, keyFrame) && WriteReadyGroups();
    } else if (m_mode == InterleaveMode::Full) {
        // Copied because the caller's buffer is only good for this call.
        s.queue.push_back({std::vector<uint8_t>(data, data + size), keyFrame, t});
        m_queuedBytes += size;
        ok = WriteReadyGroups();
    } else {
        ok = m_writer->WriteChunk(stream, data, size, keyFrame);
    }
    if (!ok) FailLocked();
    // Once the chunk is written, as a reader waiting for the lock would have seen it.
    if (stream == m_master) PublishTimeLocked();
    return ok;
}

// A period is complete when each stream that has not ended was pushed up to m_groupEnd. With a
// one-second period, 25 frames at 25 fps reach 10000000, but wait while audio stands at 9600000.
// Once audio gets there, chunks that start before 10000000 go out stream by stream, and m_groupEnd
// becomes 20000000.
bool AviMuxCore::WriteReadyGroups()
{
    for (;;) {
        bool ready = true;
        bool queued = false;
        for (const auto& s : m_streams) {
            if (!s.ended && TimeOf(s, s.ticksIn) < m_groupEnd) ready = false;
            queued = queued || !s.queue.empty();
        }
        // A stream that lags (or never comes) must not make the others queue without bound.
        if (m_queuedBytes > kMaxQueuedBytes) ready = true;
        // Without the queued test the loop would not end once the streams have ended, as ready
        // would stay true.
        if (!ready || !queued) return true;
        for (size_t i = 0; i < m_streams.size(); ++i) {
            auto& q = m_streams[i].queue;
            // A chunk that arrives after its period was written also passes this test, and goes
            // out with the next group.
            while (!q.empty() && q.front().time < m_groupEnd) {
                const Pending& p = q.front();
                if (!m_writer->WriteChunk(int(i), p.data.data(), uint32_t(p.data.size()), p.key)) return false;
                m_queuedBytes -= p.data.size();
                q.pop_front();
            }
        }
        m_groupEnd += m_period;
    }
}

void AviMuxCore::EndStream(int stream)
{
    std::lock_guard lk(m_lock);
    if (stream < 0 || stream >= int(m_streams.size())) return;
    m_streams[size_t(stream)].ended = true;
    // This stream may have been the one the others were waiting for.
    if (m_writer && m_mode == InterleaveMode::Full && !m_failed && !WriteReadyGroups()) FailLocked();
}

bool AviMuxCore::AllEnded() const
{
    std::lock_guard lk(m_lock);
    for (const auto& s : m_streams)
        if (!s.ended) return false;
    return true;
}

// Leaves queue and writer alone, so Finish can still write what was accepted.
void AviMuxCore::Abort()
{
    std::lock_guard lk(m_lock);
    m_aborted = true;
}

bool AviMuxCore::Finish()
{
    std::lock_guard lk(m_lock);
    if (!m_writer || m_writer->Finished()) return false;
    // With no stream left to wait for, WriteReadyGroups empties the queues.
    for (auto& s : m_streams) s.ended = true;
    if (!m_failed && m_mode == InterleaveMode::Full && !WriteReadyGroups()) m_failed = true;
    // The writer is finished even after a failed write, but the result stays false.
    const bool ok = m_writer->Finish() && !m_failed;
    m_failed = !ok;
    return ok;
}

bool AviMuxCore::Started() const
{
    std::lock_guard lk(m_lock);
    return m_writer != nullptr;
}

bool AviMuxCore::Failed() const
{
    std::lock_guard lk(m_lock);
    return m_failed;
}

void AviMuxCore::FailLocked()
{
    m_failed = true;
    // A live file declares what it holds at once, not at its finish: a killed process keeps it so.
    if (m_live && m_writer) m_writer->KeepWrittenPart();
}

void AviMuxCore::PublishTimeLocked()
{
    // After Reset there are no streams, and the published time falls back to 0.
    const bool known = size_t(m_master) < m_streams.size();
    m_currentTime.store(known ? TimeOf(m_streams[size_t(m_master)], m_streams[size_t(m_master)].ticksIn) : 0,
                        std::memory_order_relaxed);
}

uint64_t AviMuxCore::ChunkCount(int stream) const
{
    std::lock_guard lk(m_lock);
    return m_writer ? m_writer->ChunkCount(stream) : 0;
}

uint64_t AviMuxCore::InfoListOffset() const
{
    std::lock_guard lk(m_lock);
    return m_writer ? m_writer->InfoListOffset() : 0;
}

} // namespace vokt::avi

// The worker of the HDV demultiplexer: reads the file in blocks from the start position, splits the
// transport stream by PID, rewrites time stamps across recording breaks, stamps the video and audio
// samples, and matches every auxiliary payload to the anchor picture it describes, delivering three
// "Meta" samples for the two B pictures before the anchor and the anchor itself.
#include <cstring>

#include "foundation/Timecode.h"
#include "hdv/M2TDemultiplexor.h"

using namespace hdv;

REFERENCE_TIME M2TDemultiplexor::SampleTime(int64_t adjustedPts) const
{
    // Times before the target round down, so that a picture before it ends at 0 at the latest and is
    // not taken for the picture on screen.
    return m_grid.TimeFrom(adjustedPts - m_basePts, m_frameIndex);
}

REFERENCE_TIME M2TDemultiplexor::PictureTime(int64_t adjustedPts) const
{
    if (m_grid.WholeTicks()) return SampleTime(adjustedPts);
    // The stamps wander by a tick around the exact frame times: the frame before the target would
    // reach past 0 by a decoder's frame duration.
    return m_grid.FramesTime(m_grid.FrameNumber(adjustedPts - m_basePts) - m_frameIndex);
}

void M2TDemultiplexor::DeliverMeta(const uint8_t* sample, size_t length, int64_t adjustedPts)
{
    const REFERENCE_TIME t = PictureTime(adjustedPts);
    DeliverPinData(MetaPin(), sample, LONG(length), &t, false);
}

void M2TDemultiplexor::DropPending()
{
    for (CSeekingDemuxPin* p : Pins())
        if (p) p->DropPending();
}

void M2TDemultiplexor::DeliverEndOfStream()
{
    DeliverEmptyMetaOfLastAnchor();
    for (CSeekingDemuxPin* p : Pins())
        if (p && p->IsConnected() && !(p == m_audio.get() && m_soundEnded)) p->DeliverEndOfStream();
    for (CSeekingDemuxPin* p : Pins())
        if (p && p->IsConnected() && p->m_pOutputQueue) p->m_pOutputQueue->SendAnyway();
}

void M2TDemultiplexor::OnWorkerStart()
{
    m_auxQueue.clear();
    m_anchorMap.clear();
    m_anchorPositionMap.clear();
    m_lastMetaPos = 0;
}

DWORD M2TDemultiplexor::ThreadProc()
{
    if (!m_video || !m_video->IsConnected()) return 0;
    m_breakOffset = 0;
    m_prevAnchorPts = -1;
    m_videoStarted = false;
    m_audioWaiting = true;
    m_soundCuedTo = 0;
    m_soundEnded = false;
    m_videoNewSegment = false;
    OnWorkerStart();
    const int64_t stop = SegmentStop();
    const double rate = SegmentRate();
    for (CSeekingDemuxPin* p : Pins())
        if (p && p->IsConnected()) p->CBaseOutputPin::DeliverNewSegment(m_startPosition, stop, rate);
    if (m_startPosition >= m_endPos) {
        DeliverEndOfStream();
        return 0;
    }
    const HdvPids& pid = Pids();
    int64_t block = m_startPosition / m_blockSize * m_blockSize;
    uint32_t first = uint32_t((m_startPosition - block) / m_packetSize);
    CueFirstSound(block, first);
    m_readAhead.Start(m_file.get(), block, m_fileSize);
    struct StopReading {
        CM2TReadAhead& r;
        ~StopReading() { r.Stop(); }
    } stopReading{m_readAhead};
    for (;;) {
        m_workerBlockPos = block;
        const uint8_t* data = nullptr;
        const DWORD got = m_readAhead.Next(&data);
        if (got == 0) {
            // A read that fails before the end still ends the stream, so the player reaches its end state.
            if (StopRequested()) DropPending();
            else DeliverEndOfStream();
            return 0;
        }
        const uint32_t slotCount = got / m_packetSize;
        for (uint32_t i = first; i < slotCount; ++i) {
            if (StopRequested()) {
                DropPending();
                return 0;
            }
            const auto slot = std::span<const uint8_t>(data + size_t(i) * m_packetSize, m_packetSize);
            const TsPacket packet = PacketInSlot(slot, m_syncOffset);
            if (!packet.HasHeader()) continue;
            const uint16_t id = packet.Pid();
            const int64_t slotPos = block + int64_t(i) * m_packetSize;
            if (id == pid.video) ProcessVideo(packet, slotPos);
            else if (id == pid.audio) ProcessAudio(packet, slotPos);
            else if (id == pid.aux) OnAuxPacket(packet, slotPos);
        }
        block += got;
        if (block >= m_fileSize) {
            DeliverEndOfStream();
            return 0;
        }
        first = 0;
    }
}

void M2TDemultiplexor::ProcessVideo(const TsPacket& packet, int64_t slotPos)
{
    std::span<const uint8_t> data = packet.Payload();
    REFERENCE_TIME time = 0;
    bool timed = false;
    if (packet.PayloadUnitStart()) {
        const PesHeader pes = ReadPesHeader(data);
        if (!pes.valid) return;
        const bool anchor = pes.hasPts && pes.hasDts;
        if (anchor) NoteAnchor(pes.pts, m_prevAnchorPts, m_breakOffset);
        const int64_t adjustedPts = Adjust(pes.pts);
        if (pes.hasPts) {
            time = PictureTime(adjustedPts);
            timed = true;
        }
        data = data.subspan(pes.esOffset);
        if (anchor) {
            if (!m_videoStarted && StartsWithSequenceHeader(data)) {
                m_videoStarted = true;
                m_videoNewSegment = true;
            }
            OnAnchor(Adjust(pes.dts), adjustedPts, pes.pts, slotPos, data);
        }
    }
    if (!m_videoStarted) return;
    DeliverPinData(m_video.get(), data.data(), LONG(data.size()), timed ? &time : nullptr, m_videoNewSegment);
    m_videoNewSegment = false;
}

void M2TDemultiplexor::NoteAnchor(int64_t pts, int64_t& prevAnchorPts, int64_t& breakOffset) const
{
    const int64_t adjusted = (pts + breakOffset) & kTimeStampMask;
    const int64_t limit = 3 * int64_t(m_frameDuration);
    const int64_t gap = prevAnchorPts - adjusted;
    if (prevAnchorPts >= 0 && (gap > limit || gap < -limit)) breakOffset = prevAnchorPts + limit - pts;
    prevAnchorPts = (pts + breakOffset) & kTimeStampMask;
}

void M2TDemultiplexor::CueFirstSound(int64_t block, uint32_t first)
{
    if (!m_audio || !m_audio->IsConnected()) return;
    // Read as the run will read it, up to the first sound the run delivers (its video started, its time
    // not before the run's first picture) and the end of that sound's PES. When none comes within this
    // reach (the sound ended before the run's first picture), the run has none: the pictures' branch could
    // not take in all that comes before it while paused.
    constexpr int64_t kReach = int64_t(32) << 20;
    const HdvPids& pid = Pids();
    // A block first (the sound is mostly there), then more at a time.
    std::vector<uint8_t> buffer(m_blockSize);
    int64_t prevAnchorPts = -1, breakOffset = 0, position = block;
    bool videoStarted = false, delivering = false;
    while (position < m_fileSize && position - block < kReach) {
        if (position > block && buffer.size() < size_t(m_blockSize) * 16) buffer.resize(buffer.size() * 2);
        const DWORD got = ReadFileBytesAt(buffer.data(), m_file.get(), DWORD(buffer.size()), position);
        const uint32_t count = got / m_packetSize;
        if (count == 0 || StopRequested()) break;
        for (uint32_t i = first; i < count; ++i) {
            const auto slot = std::span<const uint8_t>(buffer.data() + size_t(i) * m_packetSize, m_packetSize);
            const TsPacket packet = PacketInSlot(slot, m_syncOffset);
            if (!packet.HasHeader()) continue;
            std::span<const uint8_t> data = packet.Payload();
            const bool start = packet.PayloadUnitStart();
            const PesHeader pes = start ? ReadPesHeader(data) : PesHeader{};
            if (start && !pes.valid) continue;
            if (packet.Pid() == pid.video && start && pes.hasPts && pes.hasDts) {
                NoteAnchor(pes.pts, prevAnchorPts, breakOffset);
                videoStarted = videoStarted || StartsWithSequenceHeader(data.subspan(pes.esOffset));
            } else if (packet.Pid() == pid.audio && videoStarted) {
                if (delivering && start) {
                    // The run goes on with this PES; the first goes out now, not with the next.
                    m_soundCuedTo = position + int64_t(i) * m_packetSize;
                    SendPendingSample(m_audio.get());
                    return;
                }
                if (delivering) {
                    DeliverPinData(m_audio.get(), data.data(), LONG(data.size()), nullptr, false);
                } else if (start && pes.hasPts && ((pes.pts + breakOffset) & kTimeStampMask) >= m_basePts) {
                    const REFERENCE_TIME time = SampleTime((pes.pts + breakOffset) & kTimeStampMask);
                    data = data.subspan(pes.esOffset);
                    DeliverPinData(m_audio.get(), data.data(), LONG(data.size()), &time, true);
                    m_audioWaiting = false;
                    delivering = true;
                }
            }
        }
        position += int64_t(count) * m_packetSize;
        first = 0;
    }
    if (delivering) {
        m_soundCuedTo = position;
        SendPendingSample(m_audio.get());
    } else if (!StopRequested()) {
        m_soundEnded = true;
        m_audio->DeliverEndOfStream();
        if (m_audio->m_pOutputQueue) m_audio->m_pOutputQueue->SendAnyway();
    }
}

void M2TDemultiplexor::ProcessAudio(const TsPacket& packet, int64_t slotPos)
{
    if (!m_videoStarted || m_soundEnded || slotPos < m_soundCuedTo) return;
    std::span<const uint8_t> data = packet.Payload();
    REFERENCE_TIME time = 0;
    bool timed = false, newSegment = false;
    if (packet.PayloadUnitStart()) {
        const PesHeader pes = ReadPesHeader(data);
        if (!pes.valid) return;
        if (pes.hasPts) {
            const int64_t adjusted = Adjust(pes.pts);
            if (adjusted >= m_basePts) {
                time = SampleTime(adjusted);
                timed = true;
                newSegment = m_audioWaiting;
                m_audioWaiting = false;
            }
        }
        data = data.subspan(pes.esOffset);
    }
    if (m_audioWaiting && !timed) return;
    DeliverPinData(m_audio.get(), data.data(), LONG(data.size()), timed ? &time : nullptr, newSegment);
}

// ---- 1080 auxiliary payloads -------------------------------------------------------------------

namespace {

// Anchors kept for camera data still to come; a stream whose data never matches keeps no more.
constexpr size_t kKeptAnchors = 64;

} // namespace

void M2TDemultiplexor::OnAnchor(int64_t adjustedDts, int64_t adjustedPts, int64_t pts, int64_t slotPos,
                                std::span<const uint8_t>)
{
    // The camera data of an anchor follows it before the next one: the previous anchor has none.
    DeliverEmptyMetaOfLastAnchor();
    m_anchorMap[adjustedDts] = {adjustedPts, pts};
    m_anchorPositionMap[adjustedDts] = slotPos;
    DrainAuxQueue();
    while (m_anchorMap.size() > kKeptAnchors) m_anchorMap.erase(m_anchorMap.begin());
    while (m_anchorPositionMap.size() > kKeptAnchors) m_anchorPositionMap.erase(m_anchorPositionMap.begin());
}

void M2TDemultiplexor::DeliverEmptyMetaOfLastAnchor()
{
    // Without them the panel would never cue, and a paused player would wait for it for ever.
    if (m_anchorMap.empty()) return;
    const auto last = std::prev(m_anchorMap.end());
    if (last->second.delivered) return;
    last->second.delivered = true;
    const int64_t previous = m_lastMetaPos;
    int64_t position = m_lastMetaPos;
    if (const auto pit = m_anchorPositionMap.find(last->first); pit != m_anchorPositionMap.end()) {
        position = pit->second;
        m_lastMetaPos = position;
    }
    std::vector<uint8_t> record(kMetaHeaderSize, 0);
    M2TMetaSample h;
    h.NoData = 1;
    const int64_t duration = m_frameDuration;
    int64_t P = last->second.adjustedPts - 2 * duration;
    int64_t O = last->second.pts - 2 * duration;
    for (int k = 0; k < 3; ++k) {
        h.FramePos = uint64_t(position > previous ? previous + (position - previous) * (k + 1) / 3 : position);
        h.FramePts = uint64_t(O & kTimeStampMask);
        h.CopyIndex = uint32_t(k);
        h.PictureType = k < 2 ? 2 : 1;
        WriteMetaHeader(h, record.data());
        DeliverMeta(record.data(), record.size(), P);
        P += duration;
        O += duration;
    }
}

void M2TDemultiplexor::OnAuxPacket(const TsPacket& packet, int64_t slotPos)
{
    const auto aux = AuxPayload1080(packet.Payload());
    if (aux.empty()) return;
    m_auxRecord.assign(kMetaHeaderSize + aux.size(), 0);
    std::memcpy(m_auxRecord.data() + kMetaHeaderSize, aux.data(), aux.size());
    auto data = std::span<uint8_t>(m_auxRecord).subspan(kMetaHeaderSize);
    if (m_breakOffset != 0) {
        if (const auto at = FindFramePack(data)) {
            FramePack fp{data.subspan(*at, kFramePackSize)};
            fp.SetTimeStamp(fp.TimeStamp() + m_breakOffset);
        }
    }
    DrainAuxQueue();
    M2TMetaSample h;
    h.AuxPos = uint64_t(slotPos);
    h.AuxLength = uint32_t(aux.size());
    WriteMetaHeader(h, m_auxRecord.data());
    QueueAuxData(m_auxRecord);
}

void M2TDemultiplexor::QueueAuxData(std::vector<uint8_t>& record)
{
    auto data = std::span<uint8_t>(record).subspan(kMetaHeaderSize);
    const auto at = FindFramePack(data);
    if (!at) return;
    FramePack fp{data.subspan(*at, kFramePackSize)};
    const int64_t key = fp.TimeStamp();

    auto it = m_anchorMap.lower_bound(key);
    if (it == m_anchorMap.end() || (it == m_anchorMap.begin() && it->first > key)) {
        m_auxQueue.try_emplace(key, record);
        return;
    }
    if (it->first != key) --it;
    int64_t P = it->second.adjustedPts, O = it->second.pts;
    it->second.delivered = true;
    m_anchorMap.erase(m_anchorMap.begin(), it);

    const int64_t previous = m_lastMetaPos;
    int64_t position = m_lastMetaPos;
    auto pit = m_anchorPositionMap.lower_bound(key);
    bool use = pit != m_anchorPositionMap.end();
    if (use && pit->first != key) {
        if (pit == m_anchorPositionMap.begin()) use = false;
        else --pit;
    }
    if (use) {
        position = pit->second;
        m_lastMetaPos = pit->second;
        m_anchorPositionMap.erase(m_anchorPositionMap.begin(), pit);
    }

    M2TMetaSample h = ReadMetaHeader(record.data());
    h.NoData = 0;
    h.ClosedGop = 0;
    h.Reserved45 = 0;
    const int64_t duration = m_frameDuration;
    P -= 2 * duration;
    O -= 2 * duration;
    const int32_t rate = fp.RateCode();
    const TimecodeDigits tc = ReadTimecodeBytes(fp.Timecode());
    const int64_t count = TimecodeToFrames(tc.hours, tc.minutes, tc.seconds, tc.frames, rate);
    const int anchorType = fp.PictureType();
    for (int k = 0; k < 3; ++k) {
        h.FramePos = uint64_t(position > previous ? previous + (position - previous) * (k + 1) / 3 : position);
        h.FramePts = uint64_t(O & kTimeStampMask);
        h.CopyIndex = uint32_t(k);
        const int type = k < 2 ? 2 : anchorType;
        fp.SetPictureType(type);
        h.PictureType = uint32_t(type);
        if (k >= 1 && fp.TimecodeValid()) {
            int32_t hh = 0, mm = 0, ss = 0, ff = 0;
            FramesToTimecode(rate, count + k, hh, mm, ss, ff);
            WriteTimecodeBytes(fp.Timecode(), hh, mm, ss, ff);
        }
        WriteMetaHeader(h, record.data());
        DeliverMeta(record.data(), record.size(), P);
        P += duration;
        O += duration;
    }
}

void M2TDemultiplexor::DrainAuxQueue()
{
    while (!m_auxQueue.empty()) {
        auto first = m_auxQueue.begin();
        const int64_t key = first->first;
        auto it = m_anchorMap.lower_bound(key);
        if (it == m_anchorMap.end()) return;
        std::vector<uint8_t> record = std::move(first->second);
        m_auxQueue.erase(first);
        if (it->first == key) QueueAuxData(record);
    }
}

/*
 * Opens an HDV transport stream, finds its first and last groups of pictures (GOPs) and steers the
 * worker thread that feeds the video, audio and metadata pins. Load must succeed first, since it
 * sets the packet framing and the GOP bounds that the searches rely on. Every seek or step then
 * takes the same path: Halt flushes the pins and ends the worker, LocateGop turns a byte position
 * into a GOP and a frame in it, ApplyGop stores that as the new start, and Restart builds the
 * queues again and starts the worker. The start fields are therefore changed while no worker runs,
 * whereas the stop position and the rate have a lock of their own.
 */
#include "hdv/M2TDemultiplexor.h"

#include <algorithm>
#include <new>

#include "foundation/MetaStreamType.h"
#include "platform/graph/FormatBlocks.h"

using namespace hdv;

namespace {

// What the worker's file blocks are read ahead of it, at most.
constexpr int64_t kReadAheadBytes = 8 << 20;

} // namespace

M2TDemultiplexor::M2TDemultiplexor() : CBaseFilter("M2TDemultiplexor", nullptr, &m_csFilter, CLSID_M2TDemultiplexor)
{
    // Lies far beyond any file until Load puts the file size here.
    m_stopPosition = 0x07FFFFFFFFFFFFFFLL;
}

M2TDemultiplexor::~M2TDemultiplexor()
{
    // The worker has to end before the queue, the maps and the pins are released under it.
    thread::Stop();
    m_auxQueue.clear();
    m_anchorMap.clear();
    m_anchorPositionMap.clear();
    m_video.reset();
    m_audio.reset();
    m_meta.reset();
}

int M2TDemultiplexor::GetPinCount() { return MadePinCount(); }

CBasePin* M2TDemultiplexor::GetPin(int n) { return MadePin(n); }

// ---- state --------------------------------------------------------------------------------------

HRESULT M2TDemultiplexor::Stop()
{
    // From here on GetCurrentPosition reports the worker's position again, not the stepped frame.
    m_stepping = false;
    bool active;
    {
        // The lock covers only the look at the state. Holding it while waiting for the worker
        // below could block a worker that needs it to finish.
        CAutoLock lock(&m_csFilter);
        active = !IsStopped();
    }
    if (active) {
        // Set before the queues are aborted, so that a worker freed from a full queue already
        // finds the request to stop.
        StopEvent().Set();
        // Room for a worker waiting on a full queue; the queues go with the pins' deactivation.
        for (CSeekingDemuxPin* p : Pins())
            if (p && p->m_pOutputQueue) p->m_pOutputQueue->Abort();
        thread::Stop();
    }
    for (CSeekingDemuxPin* p : Pins())
        if (p) p->DropPending();
    // Comes last because it deactivates the pins, which must not happen while the worker can still
    // deliver to them.
    return CBaseFilter::Stop();
}

HRESULT M2TDemultiplexor::Pause()
{
    m_stepping = false;
    bool wasStopped;
    {
        CAutoLock lock(&m_csFilter);
        // Read before the base class changes the state: the worker is started only on the way out
        // of the stopped state, and going from running to paused leaves it alone.
        wasStopped = IsStopped();
    }
    // Activates the pins, so it has to succeed before a worker may deliver anything.
    HRESULT hr = CBaseFilter::Pause();
    if (FAILED(hr)) return hr;
    if (wasStopped && !IsHeld()) {
        m_workerBlockPos = m_startPosition;
        thread::Start();
    }
    return S_OK;
}

HRESULT M2TDemultiplexor::Run(REFERENCE_TIME tStart)
{
    m_stepping = false;
    return CBaseFilter::Run(tStart);
}

int64_t M2TDemultiplexor::SegmentStop()
{
    // Reposition and Load write the value under the same lock, from another thread than a reader
    // may be on.
    CAutoLock seekLock(&m_seekLock);
    return m_stopPosition;
}

double M2TDemultiplexor::SegmentRate()
{
    CAutoLock seekLock(&m_seekLock);
    return m_rate;
}

void M2TDemultiplexor::GetSeekingSegment(LONGLONG* start, LONGLONG* stop, double* rate)
{
    if (start) *start = SegmentStart();
    if (stop) *stop = SegmentStop();
    if (rate) *rate = SegmentRate();
}

void M2TDemultiplexor::PinConnected(CSeekingDemuxPin* pin, IPin* receivePin)
{
    CLSID clsid;
    // Only the video pin's partner matters. When its class cannot be told, both flags keep their
    // earlier values.
    if (pin != m_video.get() || !DownstreamFilterClass(receivePin, &clsid)) return;
    TimesAsIs = 1;
    MarkPreroll = clsid == CLSID_DtvDvdVideoDecoder ? 1 : 0;
}

// ---- loading ------------------------------------------------------------------------------------

bool M2TDemultiplexor::ReadBlock(std::vector<uint8_t>& buffer, int64_t position, uint32_t* got)
{
    // A short read at the end of the file still counts as success, and the rest of the buffer then
    // holds old bytes. Callers must take the number of slots from the count returned, not from the
    // block size.
    const DWORD n = ReadFileBytesAt(buffer.data(), m_file.get(), DWORD(m_blockSize), position);
    *got = n;
    return n > 0;
}

// Returns S_OK even when loading fails; the outcome is in the reason: 0 for success, 1 not opened,
// 2 too short, 3 no packet framing, 4 rewind failed, 5 and 9 no memory, 6 no GOP start, 8 no last
// GOP. The steps build on each other: framing gives the block size, which every later read uses,
// and the first GOP must be known before the positions and pin types are set.
HRESULT M2TDemultiplexor::Load(const QString& path, int32_t* reason)
{
    int32_t dummy = 0;
    if (!reason) reason = &dummy;
    m_sequenceHeader.clear();
    // The pins are made once and survive a second Load and a failed one.
    if (!m_video) {
        MakePins(this, &m_csFilter, true);
        for (CSeekingDemuxPin* p : Pins()) p->m_queueBatch = p->m_queueList = QueueShape();
    }
    m_file.reset(OpenFileForRead(path));
    if (!m_file) {
        *reason = 1;
        return S_OK;
    }
    auto fail = [&](int32_t r) {
        m_file.reset();
        *reason = r;
        return S_OK;
    };
    const LONGLONG size = SeekFile(FILE_END, m_file.get(), 0);
    if (size <= int64_t(kFirstReadBytes) - 1) return fail(2);
    m_fileSize = size;
    std::vector<uint8_t> first(kFirstReadBytes);
    const DWORD got = ReadFileBytesAt(first.data(), m_file.get(), kFirstReadBytes, 0);
    const auto framing = got == kFirstReadBytes ? DetectPacketSize(first) : std::nullopt;
    if (!framing) return fail(3);
    m_packetSize = framing->packetSize;
    m_syncOffset = framing->syncOffset;
    // A block is a whole number of packet slots, so no packet straddles two blocks and each slot
    // can be examined by itself.
    m_blockSize = m_packetSize * kSlotsPerBlock;
    if (SeekFile(FILE_BEGIN, m_file.get(), 0) != 0) return fail(4);
    try {
        m_indexBuffer.assign(m_blockSize, 0);
    } catch (const std::bad_alloc&) {
        return fail(5);
    }
    try {
        // About 2.5 s of a 1080 recording, so the worker rides out a disk that holds a read up for a second;
        // a short file needs no more than itself.
        const int64_t blocks = (m_fileSize + m_blockSize - 1) / m_blockSize;
        m_readAhead.Reserve(m_blockSize, size_t(std::min<int64_t>(blocks, kReadAheadBytes / m_blockSize)));
    } catch (const std::bad_alloc&) {
        return fail(9);
    }
    if (!FindFirstSequenceHeader()) {
        m_indexBuffer.clear();
        return fail(6);
    }
    // Begins at the start of the file, not at the first GOP, so audio packets in front of that GOP
    // count towards the largest audio PES as well.
    const ScanResult first0 = ScanGop(0);
    m_firstGopPts = first0.gopPts;
    m_secondGopPos = first0.nextGop;
    m_framesInFirstGop = first0.frames;
    if (!FindLastGop()) {
        m_indexBuffer.clear();
        return fail(8);
    }
    m_startPosition = m_firstGopPos;
    {
        CAutoLock seekLock(&m_seekLock);
        m_stopPosition = m_fileSize;
    }
    m_endPos = m_fileSize;
    m_basePts = m_firstGopPts;
    m_frameIndex = 0;
    m_framesInGop = m_framesInFirstGop;
    m_nextGopPos = m_secondGopPos;
    m_workerBlockPos = m_startPosition;

    long video, audio, meta;
    BufferCounts(video, audio, meta);
    // An audio buffer holds at least one packet's payload, even when the first GOP had no audio PES start.
    const long audioSize = 2 * long(m_packetSize) * std::max<long>(first0.largestAudioPes, 1);
    // In the order of Pins(): video, audio, metadata.
    const long sizes[3] = {8192, audioSize, long(kMetaSampleMax)}, counts[3] = {video, audio, meta};
    for (int i = 0; i < 3; ++i) {
        Pins()[i]->m_bufferSize = sizes[i];
        Pins()[i]->m_bufferCount = counts[i];
    }
    // Has to follow the search for the first sequence header, whose bytes go into the video type.
    SetPinTypes();
    *reason = 0;
    return S_OK;
}

void M2TDemultiplexor::SetPinTypes()
{
    CMediaType v;
    v.majortype = MEDIATYPE_Video;
    v.subtype = MEDIASUBTYPE_MPEG2_VIDEO;
    v.bFixedSizeSamples = TRUE;
    v.lSampleSize = 1;
    MPEG2VIDEOINFO info;
    info.hdr.dwPictAspectRatioX = 16;
    info.hdr.dwPictAspectRatioY = 9;
    info.hdr.bmiHeader.biSize = 40;
    info.hdr.bmiHeader.biWidth = PictureWidth();
    info.hdr.bmiHeader.biHeight = PictureHeight();
    info.dwProfile = 4;
    info.dwLevel = 6;
    info.sequenceHeader = m_sequenceHeader;
    SetMpeg2VideoFormat(v, info);
    // The sequence header bytes are there, but their count stays 0 in the format block.
    if (v.cbFormat >= 120) std::fill(v.pbFormat + 116, v.pbFormat + 120, 0);
    m_video->m_mediaType = v;

    CMediaType a;
    a.majortype = MEDIATYPE_Audio;
    a.subtype = MEDIASUBTYPE_MPEG1Payload;
    a.bFixedSizeSamples = TRUE;
    a.lSampleSize = 1;
    // Filled by hand as a little-endian WAVEFORMATEX with its MPEG extension: tag 0x50 is MPEG
    // audio, then two channels, then the rate, 48000 stored as 80 BB 00 00. The other fields stay
    // zero.
    std::vector<uint8_t> block(kMpeg1WaveFormatSize, 0);
    block[0] = 0x50;
    block[2] = 2;
    const uint32_t rate = 48000;
    for (int i = 0; i < 4; ++i) block[4 + i] = uint8_t(rate >> (8 * i));
    a.formattype = FORMAT_WaveFormatEx;
    a.SetFormat(block.data(), ULONG(block.size()));
    m_audio->m_mediaType = a;

    m_meta->m_mediaType = MetaStreamType();
}

// Finds the first GOP start and takes the frame rate and the sequence header from it. The position
// is recorded even when the header there cannot be parsed; the sequence header then stays empty
// and the frame duration as it was.
bool M2TDemultiplexor::FindFirstSequenceHeader()
{
    for (int64_t block = 0;; block += m_blockSize) {
        uint32_t got = 0;
        if (!ReadBlock(m_indexBuffer, block, &got)) return false;
        const uint32_t slotCount = got / m_packetSize;
        for (uint32_t i = 0; i < slotCount; ++i) {
            const auto slot = std::span<const uint8_t>(m_indexBuffer).subspan(size_t(i) * m_packetSize, m_packetSize);
            const TsPacket p = PacketInSlot(slot, m_syncOffset);
            if (!p.HasHeader() || p.Sync() != 0x47) continue;
            const auto at = GopStartOffset(p, Pids().video);
            if (!at) continue;
            if (const auto seq = ParseSequenceHeader(p, *at)) {
                // A rate code without a duration keeps the previous duration and grid.
                if (const int32_t d = DurationOf(seq->frameRateCode)) {
                    m_frameDuration = d;
                    m_grid = GridOf(seq->frameRateCode);
                }
                OnSequenceHeader(seq->frameRateCode);
                m_sequenceHeader.assign(seq->bytes.begin(), seq->bytes.end());
            }
            // The position is that of the packet slot, not of the sync byte inside it, as the
            // other searches expect.
            m_firstGopPos = block + int64_t(i) * m_packetSize;
            return true;
        }
        if (got < m_blockSize) return false;
    }
}

namespace {
// The scan met the end of the file. A GOP start seen on the way stays the next GOP: a last group
// with no picture after its first would otherwise lie beyond every step.
template <typename R>
void EndOfScan(int seqHeaders, int& frames, R& r, int64_t end)
{
    // The count then includes the first picture of the following group, which is taken off again.
    if (seqHeaders == 2) --frames;
    else r.nextGop = end;
}
} // namespace

// Measures the GOP at or after a position and counts its frames in display order. B pictures sent
// after the next GOP's first picture but shown before it belong here, and those shown before this
// GOP's own first picture do not. With display numbers, the stream I0 B-2 B-1 P3 B1 B2 I6 B4 B5 P9
// counts 10 pictures up to P9; two are taken off for I6 and P9 and two for B-2 and B-1, which
// leaves the six frames 0 to 5.
M2TDemultiplexor::ScanResult M2TDemultiplexor::ScanGop(int64_t position)
{
    ScanResult r;
    int64_t secondPts = -1, highest = -1;
    int seqHeaders = 0, frames = 0, leadingB = 0, audioCount = 0, largest = 0;
    bool stopped = false;
    int64_t block = position / m_blockSize * m_blockSize;
    // Applies to the first block only; later blocks are read from slot 0.
    uint32_t first = uint32_t((position - block) / m_packetSize);
    const HdvPids& pid = Pids();
    while (!stopped) {
        uint32_t got = 0;
        if (!ReadBlock(m_indexBuffer, block, &got)) {
            EndOfScan(seqHeaders, frames, r, block);
            break;
        }
        const uint32_t slotCount = got / m_packetSize;
        for (uint32_t i = first; i < slotCount && !stopped; ++i) {
            const auto slot = std::span<const uint8_t>(m_indexBuffer).subspan(size_t(i) * m_packetSize, m_packetSize);
            const TsPacket p = PacketInSlot(slot, m_syncOffset);
            if (!p.HasHeader() || p.Sync() != 0x47) continue;
            if (p.Pid() == pid.audio) {
                // Audio PES lengths are counted in packets, from one unit start to the next.
                if (p.PayloadUnitStart()) {
                    largest = std::max(largest, audioCount);
                    audioCount = 1;
                } else {
                    ++audioCount;
                }
                continue;
            }
            if (p.Pid() != pid.video || !p.PayloadUnitStart()) continue;
            ++frames;
            const auto payload = p.Payload();
            const PesHeader pes = ReadPesHeader(payload);
            // A picture without a PTS is placed just before the highest one seen. Straight after
            // the GOP start it therefore counts as a leading B picture, later on as an ordinary
            // one.
            const int64_t t = pes.valid && pes.hasPts ? pes.pts : highest - 1;
            if (pes.valid && pes.hasPts) {
                // The first picture shown after the second GOP start proves that no more pictures
                // of this group follow. The two taken off are that picture and the GOP start.
                if (seqHeaders == 2 && t > secondPts) {
                    frames -= 2;
                    stopped = true;
                    break;
                }
                highest = std::max(highest, t);
            }
            if (pes.valid && StartsWithSequenceHeader(payload.subspan(pes.esOffset))) {
                ++seqHeaders;
                if (seqHeaders == 1) {
                    r.gopPts = t;
                    r.gopStart = block + int64_t(i) * m_packetSize;
                    // Forgets pictures met before the GOP start when the scan began in the middle
                    // of a group.
                    frames = 1;
                } else if (seqHeaders == 2) {
                    secondPts = t;
                    r.nextGop = block + int64_t(i) * m_packetSize;
                }
            } else if (seqHeaders == 1 && t < r.gopPts) {
                ++leadingB;
            }
        }
        if (stopped) break;
        if (got < m_blockSize) {
            EndOfScan(seqHeaders, frames, r, block + got);
            break;
        }
        block += got;
        first = 0;
    }
    r.frames = frames - leadingB;
    // The last audio PES has no successor to close it, so its running count is compared here.
    r.largestAudioPes = std::max(largest, audioCount);
    return r;
}

// Walks back from the end of the file to the last GOP start that has both PTS and DTS, noting
// every picture on the way. It then goes on until an earlier picture with both stamps, or the
// start of the file, confirms the find. It gives up after 256 blocks.
bool M2TDemultiplexor::FindLastGop()
{
    if (m_fileSize < int64_t(m_packetSize)) return false;
    int64_t block = (m_fileSize - m_packetSize) / m_blockSize * m_blockSize;
    // The PTS of every picture from the end back to the last GOP start (-1 without one): the pictures
    // shown before that start belong to the group before, whatever stamps they carry.
    std::vector<int64_t> after;
    const HdvPids& pid = Pids();
    auto finish = [&] {
        int leading = 0;
        for (const int64_t t : after) {
            // The distance is taken modulo the time-stamp range, so it survives a wrap. With the
            // GOP start at 9003, a stamp of 6000 gives 3003 and is a leading picture; 12006 gives
            // a value in the upper half of the range and is not.
            const int64_t d = (m_lastGopPts - t) & kTimeStampMask;
            if (t >= 0 && d > 0 && d < (int64_t{1} << 32)) ++leading;
        }
        // The one added is the GOP start itself. For I6 B4 B5 P9 B7 B8 that makes 5 + 1 - 2 = 4
        // frames.
        m_framesInLastGop = std::max(1, int(after.size()) + 1 - leading);
        return true;
    };
    bool found = false;
    for (int n = 0; n < 256; ++n) {
        uint32_t got = 0;
        if (!ReadBlock(m_indexBuffer, block, &got)) return false;
        for (int i = int(got / m_packetSize) - 1; i >= 0; --i) {
            const auto slot = std::span<const uint8_t>(m_indexBuffer).subspan(size_t(i) * m_packetSize, m_packetSize);
            const TsPacket p = PacketInSlot(slot, m_syncOffset);
            if (!p.HasHeader() || p.Sync() != 0x47 || p.Pid() != pid.video || !p.PayloadUnitStart()) continue;
            const PesHeader pes = ReadPesHeader(p.Payload());
            if (found) {
                if (pes.valid && pes.hasPts && pes.hasDts) return finish();
                continue;
            }
            if (pes.valid && pes.hasPts && pes.hasDts && GopStartOffset(p, pid.video)) {
                m_lastGopPos = block + int64_t(i) * m_packetSize;
                m_lastGopPts = pes.pts;
                found = true;
            } else {
                after.push_back(pes.valid && pes.hasPts ? pes.pts : -1);
            }
        }
        if (block == 0) return found && finish();
        block = std::max<int64_t>(0, block - m_blockSize);
    }
    return false;
}

// Searches the block already in m_indexBuffer from the target slot backwards, so a GOP that starts
// after the target is never chosen. A target past the slots read begins at the last of them, and
// an empty block finds nothing.
bool M2TDemultiplexor::FindGopInTargetBlock(uint32_t targetSlot, int64_t blockPos, uint32_t slotsRead, int64_t* gop)
{
    for (int i = int(std::min(targetSlot, slotsRead ? slotsRead - 1 : 0)); i >= 0 && uint32_t(i) < slotsRead; --i) {
        const auto slot = std::span<const uint8_t>(m_indexBuffer).subspan(size_t(i) * m_packetSize, m_packetSize);
        const TsPacket p = PacketInSlot(slot, m_syncOffset);
        if (p.HasHeader() && p.Sync() == 0x47 && GopStartOffset(p, Pids().video)) {
            *gop = blockPos + int64_t(i) * m_packetSize;
            return true;
        }
    }
    return false;
}

bool M2TDemultiplexor::LocateGop(int64_t position, GopInfo* out)
{
    // Negative positions become 0, and the rest are rounded down to the start of their packet
    // slot.
    const int64_t p = std::max<int64_t>(0, position) / m_packetSize * m_packetSize;
    const int64_t block = p / m_blockSize * m_blockSize;
    const uint32_t index = uint32_t((p - block) / m_packetSize);
    // Positions up to the first GOP and beyond the last block are answered from what Load found,
    // without reading the file.
    if (p <= m_firstGopPos) {
        *out = {m_firstGopPos, m_firstGopPts, m_secondGopPos, m_framesInFirstGop, 0};
        return true;
    }
    if (block >= m_fileSize) {
        *out = {m_lastGopPos, m_lastGopPts, m_fileSize, m_framesInLastGop, std::max(0, m_framesInLastGop - 1)};
        return true;
    }
    int64_t gop = -1;
    uint32_t got = 0;
    if (!ReadBlock(m_indexBuffer, block, &got)) return false;
    if (!FindGopInTargetBlock(index, block, got / m_packetSize, &gop)) {
        // Earlier blocks lie wholly before the target, so each is searched from its last slot.
        for (int64_t b = block - m_blockSize; b >= 0 && gop < 0; b -= m_blockSize) {
            if (!ReadBlock(m_indexBuffer, b, &got)) return false;
            for (int i = int(got / m_packetSize) - 1; i >= 0; --i) {
                const auto slot =
                    std::span<const uint8_t>(m_indexBuffer).subspan(size_t(i) * m_packetSize, m_packetSize);
                const TsPacket pk = PacketInSlot(slot, m_syncOffset);
                if (pk.HasHeader() && pk.Sync() == 0x47 && GopStartOffset(pk, Pids().video)) {
                    gop = b + int64_t(i) * m_packetSize;
                    break;
                }
            }
        }
        if (gop < 0) return false;
    }
    // Reuses m_indexBuffer, so nothing may rely on the block read above after this call.
    const ScanResult scan = ScanGop(gop);
    GopInfo g;
    g.start = gop;
    g.pts = scan.gopPts;
    g.next = scan.nextGop;
    // The last group has no successor to end the scan, so the count made by FindLastGop is used.
    g.frames = gop >= m_lastGopPos ? m_framesInLastGop : scan.frames;
    const int64_t span = g.next - gop;
    // Estimates the frame from the share of the group's bytes: 100000 bytes into a group of 300000
    // bytes and 15 frames gives frame 5.
    int64_t idx = span > 0 ? (p - gop) * g.frames / span : 0;
    idx = std::clamp<int64_t>(idx, 0, std::max(0, g.frames - 1));
    g.frameIndex = int32_t(idx);
    *out = g;
    return true;
}

// Makes a located GOP the new start. Call it between Halt and Restart, as the worker must not run
// while these fields change together.
void M2TDemultiplexor::ApplyGop(const GopInfo& g)
{
    m_startPosition = g.start;
    m_basePts = g.pts;
    m_framesInGop = g.frames;
    m_nextGopPos = g.next;
    m_frameIndex = g.frameIndex;
    m_workerBlockPos = g.start;
}

// ---- seeking and stepping ----------------------------------------------------------------------

void M2TDemultiplexor::Halt()
{
    {
        CAutoLock lock(&m_csFilter);
        // A stopped filter has no worker and nothing to flush, so the caller may change the start
        // at once.
        if (IsStopped()) return;
    }
    // Flushing begins before the wait for the worker, because it releases deliveries that are
    // blocked downstream and would keep the worker from ending.
    for (CSeekingDemuxPin* p : Pins())
        if (p && p->IsConnected()) p->DeliverBeginFlush();
    StopEvent().Set();
    thread::Stop();
    for (CSeekingDemuxPin* p : Pins()) {
        if (!p || !p->IsConnected()) continue;
        // Samples and queues go while the flush is still open, so nothing from the old position
        // can reach the decoder after it closes. Restart has to make the queues anew.
        p->DropPending();
        DeleteOutputQueue(p->m_pOutputQueue);
    }
    for (CSeekingDemuxPin* p : Pins())
        if (p && p->IsConnected()) p->DeliverEndFlush();
}

void M2TDemultiplexor::Restart()
{
    {
        CAutoLock lock(&m_csFilter);
        // Nothing to do when stopped: Pause starts the worker from the new position later.
        if (IsStopped()) return;
    }
    for (int i : {1, 0, 2})
        if (CSeekingDemuxPin* p = Pins()[size_t(i)]; p && p->IsConnected())
            CreatePinOutputQueue(p, p->m_queueBatch, p->m_queueList);
    // Only now, because the worker needs the queues made above.
    if (!IsHeld()) thread::Start();
}

HRESULT M2TDemultiplexor::SeekToPosition(int64_t position, int32_t frameIndex)
{
    Halt();
    if (HasPins()) {
        GopInfo g;
        if (LocateGop(std::min(position, m_endPos), &g)) {
            // The caller's frame replaces LocateGop's estimate, limited to the frames of the
            // group. If no GOP is found, the old position stays and playback restarts from there.
            g.frameIndex = frameIndex < g.frames ? std::max(0, frameIndex) : std::max(0, g.frames - 1);
            ApplyGop(g);
        }
    }
    Restart();
    return S_OK;
}

bool M2TDemultiplexor::LocatePicture(uint64_t pts, GopInfo* g)
{
    // Works on a copy, so the caller's estimate is kept when the picture is not found.
    GopInfo at = *g;
    // A record's position may lie in the group next to its picture's: look there too.
    for (int tries = 0; tries < 3; ++tries) {
        int64_t d = int64_t((pts - uint64_t(at.pts)) & uint64_t(kTimeStampMask));
        // Makes the difference signed across a wrap of the 33-bit clock: a picture 3003 ticks
        // before the group start comes out as 2^33 - 3003 and becomes -3003.
        if (d >= (int64_t{1} << 32)) d -= int64_t{1} << 33;
        const int64_t index = m_grid.FrameNumber(d);
        const bool last = at.start >= m_lastGopPos, first = at.start <= m_firstGopPos;
        // Within the group, or past the frames a step reaches at either end of the file: the nearest.
        if ((index >= 0 && index < at.frames) || (index >= at.frames && last) || (index < 0 && first)) {
            at.frameIndex = int32_t(std::clamp<int64_t>(index, 0, std::max(0, at.frames - 1)));
            *g = at;
            return true;
        }
        GopInfo next;
        // Moves to the neighbouring group: its start when the picture lies later, or the packet
        // just before this group when it lies earlier.
        if (!LocateGop(index >= at.frames ? at.next : at.start - m_packetSize, &next)) return false;
        at = next;
    }
    return false;
}

HRESULT M2TDemultiplexor::Reposition(int64_t current, int64_t stop, double rate)
{
    Halt();
    if (HasPins()) {
        GopInfo g;
        if (LocateGop(std::min(current, m_endPos), &g)) {
            // A known time stamp replaces the estimate from the byte position with the exact
            // picture; without a match the estimate stands.
            if (m_aimPts) LocatePicture(*m_aimPts, &g);
            ApplyGop(g);
        }
        CAutoLock seekLock(&m_seekLock);
        m_stopPosition = stop;
        m_rate = rate;
    }
    Restart();
    return S_OK;
}

HRESULT M2TDemultiplexor::StepFrame(bool forward)
{
    Halt();
    if (HasPins()) {
        GopInfo g;
        if (forward) {
            // Within a group only the index moves. The start stays at the GOP, since decoding has
            // to begin there to reach the frame.
            if (m_frameIndex < m_framesInGop - 1) ++m_frameIndex;
            else if (m_nextGopPos < m_endPos && LocateGop(m_nextGopPos, &g)) ApplyGop(g);
        } else {
            // Stepping back from the first frame aims one packet before the group, where
            // LocateGop's estimate gives the last frame of the group before: slot 999 of 1000 with
            // 15 frames gives 14.
            if (m_frameIndex >= 1) --m_frameIndex;
            else if (m_startPosition > m_firstGopPos && LocateGop(m_startPosition - m_packetSize, &g)) ApplyGop(g);
        }
    }
    // Set even when the step could not move, so that the position is computed from the frame.
    m_stepping = true;
    Restart();
    return S_OK;
}

HRESULT M2TDemultiplexor::StepGop(bool forward)
{
    Halt();
    if (HasPins()) {
        GopInfo g;
        if (forward) {
            if (m_nextGopPos < m_endPos && LocateGop(m_nextGopPos, &g)) ApplyGop(g);
        } else if (m_frameIndex >= 1) {
            // The first step back goes to the start of the current group, and only the next one to
            // the group before.
            m_frameIndex = 0;
        } else if (m_startPosition > m_firstGopPos && LocateGop(m_startPosition - m_packetSize, &g)) {
            // LocateGop would choose the last frame of that group, but a GOP step lands on its
            // first.
            g.frameIndex = 0;
            ApplyGop(g);
        }
    }
    m_stepping = true;
    Restart();
    return S_OK;
}

// Uses the last GOP as Load found it and reads nothing. It does not stop the worker itself, so the
// caller has to halt first, as CueLastFrame does.
void M2TDemultiplexor::SeekToLastFrame()
{
    m_startPosition = m_lastGopPos;
    m_basePts = m_lastGopPts;
    m_framesInGop = m_framesInLastGop;
    m_frameIndex = std::max(0, m_framesInLastGop - 1);
    m_nextGopPos = m_fileSize;
}

HRESULT M2TDemultiplexor::CueLastFrame()
{
    Halt();
    if (HasPins()) SeekToLastFrame();
    m_stepping = true;
    Restart();
    return S_OK;
}

// While playing, reports where the worker is. After a step, it spreads the frames evenly over the
// bytes of their group: frame 5 of 15 in a group from 200000 to 500000 is at 300000.
HRESULT M2TDemultiplexor::GetCurrentPosition(int64_t* position)
{
    if (!position) return E_POINTER;
    if (!m_stepping) {
        *position = m_workerBlockPos;
        return S_OK;
    }
    // The even spread would leave the last frame short of the end, so it is reported as the file
    // size.
    if (m_startPosition >= m_lastGopPos && m_frameIndex >= m_framesInLastGop - 1) {
        *position = m_fileSize;
        return S_OK;
    }
    *position = m_framesInGop > 0 ? m_startPosition + (m_nextGopPos - m_startPosition) * m_frameIndex / m_framesInGop
                                  : m_startPosition;
    return S_OK;
}

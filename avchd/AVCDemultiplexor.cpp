/*
 * Splits an AVCHD transport stream into video, sound and camera-metadata samples for three
 * DirectShow output pins. Load indexes the clip and sets the pins' media types; the worker,
 * ThreadProc, then reads packets from the current group to the end of the data. Seeks and steps
 * share one pattern: Halt flushes and ends the worker, the group and frame fields are changed, and
 * Restart brings the worker back at the new place. Those fields have no lock of their own, so the
 * pattern keeps them from changing under a running worker; m_seekLock covers the stop position and
 * the rate.
 */
#include "avchd/AVCDemultiplexor.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <tuple>

#include "avchd/AVCJobPins.h"
#include "foundation/LastError.h"
#include "foundation/PinHelpers.h"
#include "platform/codecs/CodecIds.h"
#include "platform/graph/FormatBlocks.h"

namespace {

// Decoders that want the samples before a seek target marked as preroll.
constexpr CLSID kPrerollDecoders[] = {
    MakeGuid(0x212690FB, 0x83E5, 0x4526, 0x8F, 0xD7, 0x74, 0x47, 0x8B, 0x79, 0x39, 0xCD),
    MakeGuid(0x6F513D27, 0x97C3, 0x453C, 0x87, 0xFE, 0xB2, 0x4A, 0xE5, 0x0B, 0x16, 0x01),
    CLSID_OwnAvcDecoder,
};

constexpr long kVideoBufferSize = 8192, kVideoBuffers = 200;
constexpr long kAudioBuffers = 100;
constexpr long kMetaBuffers = 50;
// Packets of an access unit whose first bytes its Meta record is built from.
constexpr int kUnitPackets = 12;

} // namespace

// ---- the filter --------------------------------------------------------------------------------

AVCDemultiplexor::AVCDemultiplexor()
    : CBaseFilter("AVCDemultiplexor", nullptr, &m_csFilter, CLSID_AVCDemultiplexor)
{
    m_stopPosition = 0x07FFFFFFFFFFFFFFLL;
}

AVCDemultiplexor::~AVCDemultiplexor()
{
    // The worker reads through m_source, so it must have ended before Close frees it.
    thread::Stop();
    Close();
}

// Released in reverse order of creation: the scanner refers to the source, and the source uses the
// handle that m_file owns.
void AVCDemultiplexor::Close()
{
    m_scanner.reset();
    m_source.reset();
    m_file.reset();
}

int AVCDemultiplexor::GetPinCount() { return MadePinCount(); }

CBasePin* AVCDemultiplexor::GetPin(int n) { return MadePin(n); }

// Only the video pin's connection counts. Each new one decides MarkPreroll afresh, so a listed
// decoder's setting does not carry over to another decoder.
void AVCDemultiplexor::PinConnected(CSeekingDemuxPin* pin, IPin* receivePin)
{
    CLSID clsid{};
    if (pin != m_video.get() || !DownstreamFilterClass(receivePin, &clsid)) return;
    const auto isDecoder = [&](const CLSID& c) { return c == clsid; };
    MarkPreroll = std::any_of(std::begin(kPrerollDecoders), std::end(kPrerollDecoders), isDecoder) ? 1 : 0;
}

HRESULT AVCDemultiplexor::Load(const QString& fileName, int32_t* reason)
{
    // A refused clip still returns S_OK: callers must look at `reason` or the failure text to
    // learn that nothing was loaded.
    auto fail = [&](int32_t r) {
        m_loadFailure = QString::fromStdString(AVCLoadFailureText(r, AVCClipIndex{}));
        Close();
        if (reason) *reason = r;
        return S_OK;
    };
    // The AVCHD pins pass quality reports on as the base pin does.
    MakePins(this, &m_csFilter, false);
    Close();
    m_file.reset(OpenFileForRead(fileName));
    if (!m_file) return fail(AVCLOAD_CANNOT_OPEN);
    m_source = std::make_unique<CAVCFileSource>(m_file.get());
    m_scanner = std::make_unique<CAVCClipScanner>(*m_source);
    // The scan fills a local index, so m_index is replaced only after the clip has been accepted
    // and the work buffer allocated.
    AVCClipIndex index;
    const int32_t r = m_scanner->Load(index);
    if (r != AVCLOAD_OK) {
        const HRESULT hr = fail(r);
        // Replaces the text made by fail, whose blank index has firstIFound false and would blame
        // the pictures even when the sound is missing.
        m_loadFailure = QString::fromStdString(AVCLoadFailureText(r, index));
        return hr;
    }
    try {
        // Holds one block, the most ThreadProc reads at a time.
        m_work.assign(size_t(index.blockSize), 0);
    } catch (const std::bad_alloc&) {
        return fail(AVCLOAD_NO_WORK_BUFFER);
    }
    m_index = std::move(index);
    m_gopPosition = m_index.firstGopPosition;
    m_startPosition = m_gopPosition;
    {
        CAutoLock lock(&m_seekLock);
        m_stopPosition = m_index.dataSize;
    }
    m_endPosition = m_index.dataSize;
    m_gopFrames = m_index.firstGopFrames;
    m_segmentStartPts = m_index.firstGopPts;
    m_gopEnd = m_index.firstGopEnd;
    m_frameIndex = 0;
    m_blockPosition = m_gopPosition / m_index.blockSize * m_index.blockSize;
    BuildMediaTypes();
    if (reason) *reason = AVCLOAD_OK;
    return S_OK;
}

// Needs m_index complete and the pins made, so Load calls it last. Sound of kind 3 is announced as
// AC-3, and any other kind as LPCM.
void AVCDemultiplexor::BuildMediaTypes()
{
    const AVCClipIndex& ix = m_index;
    // The buffer holds the coded picture; the rectangles name the part shown, as the SPS crops it.
    m_video->m_mediaType = H264VideoType(ix.width, ix.height, ix.displayWidth, ix.displayHeight, 16, 9, ix.profile,
                                         ix.level, ix.parameterSets, true);
    m_video->m_bufferSize = kVideoBufferSize;
    m_video->m_bufferCount = kVideoBuffers;

    WAVEFORMATEX w;
    CMediaType audio;
    audio.majortype = MEDIATYPE_Audio;
    audio.formattype = FORMAT_WaveFormatEx;
    audio.lSampleSize = 1;
    w.nChannels = WORD(ix.audio.channels);
    w.nSamplesPerSec = DWORD(ix.audio.sampleRate);
    if (ix.audio.kind == 3) {
        audio.subtype = MEDIASUBTYPE_DOLBY_AC3;
        w.wFormatTag = WAVE_FORMAT_DOLBY_AC3;
        // AC-3 is compressed, so sample size, block alignment and byte rate have no fixed value to
        // state.
        w.wBitsPerSample = 0;
        w.nBlockAlign = 0;
        w.nAvgBytesPerSec = 0;
    } else {
        audio.subtype = MEDIASUBTYPE_DVD_LPCM_AUDIO;
        w.wFormatTag = 0;
        w.wBitsPerSample = WORD(ix.audio.bitsPerSample);
        // Two channels of 16 bits give 4 bytes per block, and at 48000 Hz 192000 bytes per second.
        w.nBlockAlign = WORD(ix.audio.channels * ix.audio.bitsPerSample / 8);
        w.nAvgBytesPerSec = DWORD(w.nBlockAlign) * DWORD(ix.audio.sampleRate);
    }
    w.cbSize = 0;
    std::vector<uint8_t> wf(kWaveFormatExSize);
    WriteWaveFormatEx(w, wf.data());
    audio.SetFormat(wf.data(), ULONG(wf.size()));
    audio.bFixedSizeSamples = TRUE;
    m_audio->m_mediaType = audio;
    m_audio->m_bufferSize = long(ix.audioBufferSize);
    m_audio->m_bufferCount = kAudioBuffers;

    SetMetaPinType(long(kAVCMetaSampleSize), kMetaBuffers);
}

// ---- state changes ------------------------------------------------------------------------------

HRESULT AVCDemultiplexor::Pause()
{
    m_stepped = false;
    bool wasStopped;
    {
        CAutoLock lock(&m_csFilter);
        // Read before the base class changes the state: the worker is started only when coming
        // from stopped, while a pause during running leaves it at work.
        wasStopped = m_State == State_Stopped;
    }
    CBaseFilter::Pause();
    // Comes after the base class call, which activates the pins; the worker could not deliver
    // before that.
    if (wasStopped && !thread::IsHeld()) thread::Start();
    return S_OK;
}

HRESULT AVCDemultiplexor::Run(REFERENCE_TIME tStart)
{
    m_stepped = false;
    CBaseFilter::Run(tStart);
    return S_OK;
}

HRESULT AVCDemultiplexor::Stop()
{
    m_stepped = false;
    bool stopped;
    {
        CAutoLock lock(&m_csFilter);
        stopped = m_State == State_Stopped;
    }
    // The worker ends before the pending samples are dropped and the pins deactivated, as it uses
    // both.
    if (!stopped) thread::Stop();
    for (auto* p : {m_video.get(), m_audio.get(), m_meta.get()})
        if (p) p->DropPending();
    CBaseFilter::Stop();
    return S_OK;
}

// ---- seeking ------------------------------------------------------------------------------------

void AVCDemultiplexor::GetSeekingSegment(LONGLONG* start, LONGLONG* stop, double* rate)
{
    // The start reported is that of the group of pictures, not of the frame inside it.
    CAutoLock lock(&m_seekLock);
    if (start) *start = m_gopPosition;
    if (stop) *stop = m_stopPosition;
    if (rate) *rate = m_rate;
}

// The order is essential. Begin-flush makes the filters downstream let go of a worker blocked in a
// delivery; only then can the thread be joined, and only after that can the queues it fills be
// deleted. End-flush comes last, when no old data can follow. A stopped filter has no worker and
// needs none of this.
void AVCDemultiplexor::Halt()
{
    FILTER_STATE state;
    {
        CAutoLock lock(&m_csFilter);
        state = m_State;
    }
    if (state == State_Stopped) return;
    CSeekingDemuxPin* pins[] = {m_video.get(), m_audio.get(), m_meta.get()};
    for (auto* p : pins)
        if (p && p->IsConnected()) p->DeliverBeginFlush();
    thread::Stop();
    for (auto* p : pins) {
        if (!p || !p->IsConnected()) continue;
        p->DropPending();
        DeleteOutputQueue(p->m_pOutputQueue);
    }
    for (auto* p : pins)
        if (p && p->IsConnected()) p->DeliverEndFlush();
}

void AVCDemultiplexor::Restart()
{
    FILTER_STATE state;
    {
        CAutoLock lock(&m_csFilter);
        state = m_State;
    }
    // Noted in the stopped state too; the worker then starts from the current group at the next
    // Pause.
    m_startPosition = m_gopPosition;
    if (state == State_Stopped) return;
    // Halt deleted the queues, so they are made anew before the worker can deliver into them.
    for (auto* p : {m_audio.get(), m_video.get(), m_meta.get()})
        if (p && p->IsConnected()) CreatePinOutputQueue(p, p->m_queueBatch, p->m_queueList);
    if (!thread::IsHeld()) thread::Start();
}

// Sets all five group fields together, so they always describe one group. The worker reads
// m_segmentStartPts while it runs, so a change belongs between Halt and Restart.
void AVCDemultiplexor::Locate(LONGLONG position)
{
    AVCGopLocation w;
    if (!m_scanner || !m_scanner->LocateGop(m_index, std::min(position, m_endPosition), w)) {
        // The file cannot be read there: deliver from the first group.
        w = {m_index.firstGopPosition, m_index.firstGopPts, 0, m_index.firstGopFrames, m_index.firstGopEnd};
    }
    m_gopPosition = w.gopPosition;
    m_segmentStartPts = w.segmentStartPts;
    m_frameIndex = w.frameIndex;
    m_gopFrames = w.gopFrames;
    m_gopEnd = w.gopEnd;
}

// Passes the frame duration as an undivided fraction: 1001 ticks at 24000 are 3753.75 ticks of 90
// kHz, which the integer frameDuration would cut to 3753.
FrameGrid AVCDemultiplexor::Grid() const
{
    return FrameGrid::Of(int64_t(m_index.timing.tickCount) * 90000, m_index.timing.timeScale);
}

// The index counts from the group's I-picture and can be negative for a picture shown before it.
int64_t AVCDemultiplexor::FrameInGroup(uint64_t pts) const
{
    return Grid().FrameNumber(PesTimeDifference(pts, m_segmentStartPts));
}

bool AVCDemultiplexor::TakeFrame(int64_t index)
{
    // The last group's count leaves out the file's last picture (the end margin), which the end of a
    // whole stream shows: a picture on screen is one a step reaches, so a step back from it goes one frame.
    const int more = m_gopEnd >= m_endPosition ? m_index.endMargin : 0;
    if (index < 0 || index >= int64_t(m_gopFrames) + more) return false;
    m_frameIndex = int(index);
    // Keeps the index below the count. With 12 frames in the last group and an end margin of 1,
    // index 12 is accepted and the count grows to 13; index 13 is refused.
    m_gopFrames = std::max(m_gopFrames, m_frameIndex + 1);
    return true;
}

// Corrects a position found by bytes to the picture with this PTS, moving one group forwards or
// backwards for each miss. After three misses the group and frame it began with are put back and
// false is returned.
bool AVCDemultiplexor::LocatePicture(uint64_t pts)
{
    const auto located = std::tuple(m_gopPosition, m_segmentStartPts, m_frameIndex, m_gopFrames, m_gopEnd);
    // A record's position may lie in the group next to its picture's: look there too.
    for (int tries = 0; tries < 3; ++tries) {
        const int64_t index = FrameInGroup(pts);
        if (TakeFrame(index)) return true;
        const bool last = m_gopEnd >= m_endPosition, first = m_gopPosition <= m_index.firstGopPosition;
        // Past the frames a step reaches at either end of the file: the nearest one it reaches.
        if ((index >= m_gopFrames && last) || (index < 0 && first)) {
            m_frameIndex = index < 0 ? 0 : m_gopFrames - 1;
            return true;
        }
        // The group's end is the next I-frame's packet, so this finds the next group; one packet
        // before this group's start, the backward scan meets the group before.
        if (index >= m_gopFrames) Locate(m_gopEnd);
        else Locate(m_gopPosition - m_index.layout.packetSize);
    }
    std::tie(m_gopPosition, m_segmentStartPts, m_frameIndex, m_gopFrames, m_gopEnd) = located;
    return false;
}

// The byte position chooses the group, and m_aimPts, when set, refines it to an exact picture.
// Stop and rate are stored before Restart, because the worker copies them once as it starts.
HRESULT AVCDemultiplexor::Reposition(LONGLONG start, LONGLONG stop, double rate)
{
    Halt();
    Locate(start);
    if (m_aimPts) LocatePicture(*m_aimPts);
    {
        CAutoLock lock(&m_seekLock);
        m_rate = rate;
        m_stopPosition = stop;
    }
    Restart();
    return S_OK;
}

HRESULT AVCDemultiplexor::SeekToTime(LONGLONG position, int frameIndex)
{
    Halt();
    Locate(position);
    // The caller's frame replaces the one Locate estimated from bytes, limited to the frames the
    // group has.
    m_frameIndex = std::clamp(frameIndex, 0, std::max(0, m_gopFrames - 1));
    Restart();
    return S_OK;
}

// Past the last frame it enters the next group at frame 0. Back from frame 0 it aims at the packet
// before this group, whose share of the bytes gives the last frame: with 15 frames in 960000
// bytes, 959808 * 15 / 960000 gives 14. At either end of the file the frame stays, but is
// delivered again.
HRESULT AVCDemultiplexor::StepFrame(bool forward)
{
    Halt();
    const int64_t ps = m_index.layout.packetSize;
    if (forward) {
        if (m_frameIndex < m_gopFrames - 1) {
            ++m_frameIndex;
        } else if (m_gopEnd < m_endPosition) {
            Locate(m_gopEnd);
            m_frameIndex = 0;
        }
    } else {
        if (m_frameIndex > 0) --m_frameIndex;
        else if (m_gopPosition > m_index.firstGopPosition) Locate(m_gopPosition - ps);
    }
    // Makes GetFramePosition work from the frame instead of the block last read, until the next
    // Pause, Run or Stop.
    m_stepped = true;
    Restart();
    return S_OK;
}

// Going back from inside a group first returns to that group's start; only from frame 0 does it
// move to the group before.
HRESULT AVCDemultiplexor::StepGop(bool forward)
{
    Halt();
    if (forward) {
        if (m_gopEnd < m_endPosition) {
            Locate(m_gopEnd);
            m_frameIndex = 0;
        }
    } else if (m_frameIndex > 0) {
        m_frameIndex = 0;
    } else if (m_gopPosition > m_index.firstGopPosition) {
        Locate(m_gopPosition - m_index.layout.packetSize);
        m_frameIndex = 0;
    }
    m_stepped = true;
    Restart();
    return S_OK;
}

// Only moves the fields to the end of the clip: no flush, and the worker is not restarted.
HRESULT AVCDemultiplexor::SyncToLastFrame(std::optional<uint64_t> shownPts)
{
    m_gopPosition = m_index.lastGopPosition;
    m_segmentStartPts = m_index.lastGopPts;
    m_gopFrames = m_index.lastGopFrames;
    m_frameIndex = m_gopFrames - 1;
    m_gopEnd = m_index.dataSize;
    // A PTS outside the last group changes nothing, so the last counted frame stays selected.
    if (shownPts) TakeFrame(FrameInGroup(*shownPts));
    return S_OK;
}

// While playing this is the block being read. After a step it is the frame's share of its group,
// so frame 7 of 15 in 960000 bytes lies 448000 past the group's start, and the last frame of the
// last group reports the data size.
HRESULT AVCDemultiplexor::GetFramePosition(LONGLONG* position)
{
    if (!position) return E_POINTER;
    if (!m_stepped) {
        *position = m_blockPosition;
    } else if (m_gopPosition < m_index.lastGopPosition || m_frameIndex < m_index.lastGopFrames - 1) {
        *position = m_gopPosition + (m_gopEnd - m_gopPosition) * m_frameIndex / std::max(1, m_gopFrames);
    } else {
        *position = m_index.dataSize;
    }
    return S_OK;
}

// ---- the worker ---------------------------------------------------------------------------------

void AVCDemultiplexor::DeliverMeta(const uint8_t* data, size_t length, REFERENCE_TIME time, bool discontinuity)
{
    // Each record is a whole sample: it goes downstream at once, not when the next record comes.
    if (DeliverPinData(m_meta.get(), data, LONG(length), &time, discontinuity) == S_OK) SendPendingSample(m_meta.get());
}

// Takes the unit's bytes from the video pin's pending sample, so it must run before the next video
// packet is delivered. Without a pending sample no record is made.
void AVCDemultiplexor::BuildMetaForUnit()
{
    if (!m_meta->IsConnected()) return;
    std::span<const uint8_t> unit;
    if (IMediaSample* s = m_video->m_pPending.Get()) {
        BYTE* p = nullptr;
        s->GetPointer(&p);
        const long n = s->GetActualDataLength();
        if (p && n > 0) unit = std::span<const uint8_t>(p, size_t(n));
    }
    if (unit.empty()) return;
    m_metaBuilder.BuildMetaSample(unit, m_unitStreamPts, m_unitCorrectedPts, m_unitPosition, m_timing,
                                  [this](const uint8_t* d, size_t n, REFERENCE_TIME t, bool disc) {
                                      DeliverMeta(d, n, t, disc);
                                  });
}

// With soundEnded the sound pin is left out, because ThreadProc already sent its end of stream at
// the start.
void AVCDemultiplexor::EndOfStreamAll(bool soundEnded)
{
    for (auto* p : {m_video.get(), m_audio.get(), m_meta.get()})
        if (p->IsConnected() && !(soundEnded && p == m_audio.get())) p->DeliverEndOfStream();
}

// Delivery starts at the group's first packet even when a later frame is wanted; m_timing carries
// the frame index from which sample times are reckoned. The stop position is only passed on in the
// new segment, and the loop itself runs to the end of the data or until a stop is requested.
DWORD AVCDemultiplexor::ThreadProc()
{
    if (!m_video || !m_video->IsConnected() || !m_source) return 0;
    const AVCClipIndex& ix = m_index;
    const int64_t ps = ix.layout.packetSize;
    const LONGLONG start = m_gopPosition;
    LONGLONG stop;
    double rate;
    {
        // Taken as one pair under the lock, so both values come from the same seek.
        CAutoLock lock(&m_seekLock);
        stop = m_stopPosition;
        rate = m_rate;
    }
    m_timing.grid = Grid();
    m_timing.frameIndex = m_frameIndex;
    m_timing.segmentStartPts = m_segmentStartPts;
    m_clock.Reset();
    bool started = false, audioFirst = true, unitPending = false;
    bool leading = false, skipUnit = false; // the first I-picture's leading B-pictures are not delivered
    uint64_t startPts = 0;
    int64_t audioLeft = -1; // bytes of the current audio PES still to come (-1: length unknown)
    int unitPackets = 0;
    CSeekingDemuxPin* pins[] = {m_video.get(), m_audio.get(), m_meta.get()};
    for (auto* p : pins)
        if (p->IsConnected()) p->DeliverNewSegment(start, stop, rate);
    // No sound belongs to the pictures: the sound renderer hears at once that none comes, so that a pause
    // completes without waiting for a sample.
    const bool soundless = ix.soundBeforePictures && m_audio->IsConnected();
    if (soundless) m_audio->DeliverEndOfStream();
    const auto metaSink = [this](const uint8_t* d, size_t n, REFERENCE_TIME t, bool disc) { DeliverMeta(d, n, t, disc); };
    const bool lpcm = ix.audio.kind == 5;

    // A read that fails ends playback with the read error: the graph must not wait for an end that
    // never comes.
    auto readFailed = [this]() {
        // Read first, before another call can replace it. Zero is exchanged for an end-of-file
        // error, since HRESULT_FROM_WIN32(0) would report success.
        DWORD e = GetLastError();
        if (e == 0) e = ERROR_HANDLE_EOF;
        NotifyEvent(EC_ERRORABORT, LONG_PTR(HRESULT_FROM_WIN32(e)), 0);
        for (auto* p : {m_video.get(), m_audio.get(), m_meta.get()}) p->DropPending();
        return DWORD(0);
    };

    if (start < ix.dataSize) {
        LONGLONG blockPos = start / ix.blockSize * ix.blockSize;
        int64_t k = (start - blockPos) / ps;
        m_metaBuilder.Reset(blockPos);
        for (;;) {
            m_blockPosition = blockPos;
            const int64_t want = std::min<int64_t>(ix.blockSize, ix.dataSize - blockPos);
            const DWORD got = m_source->ReadAt(ix.layout.startOffset + blockPos, m_work.data(), DWORD(want));
            if (got == 0) return readFailed();
            for (;; ++k) {
                const int64_t at = k * ps + ix.layout.prefix;
                if (at + int64_t(kTsPacketSize) > int64_t(got)) break;
                // Tested for each packet, so Halt and Stop need not wait for a whole block. No end
                // of stream is sent here, as delivery is being cut off.
                if (StopRequested()) {
                    for (auto* p : pins) p->DropPending();
                    return 0;
                }
                uint8_t* p = m_work.data() + at;
                const uint16_t pid = TsPid(p);
                const bool unitStart = TsUnitStart(p);
                if (pid == ix.pids.video) {
                    std::span<const uint8_t> payload;
                    std::optional<REFERENCE_TIME> time;
                    bool discontinuity = false;
                    if (unitStart) {
                        // The unit before had at most 12 packets; its record is made now, while
                        // its times and position are still in the m_unit fields.
                        if (started && unitPackets > 0) {
                            BuildMetaForUnit();
                            unitPackets = 0;
                            unitPending = false;
                        }
                        const int64_t unitPosition = blockPos + k * ps;
                        const std::span<const uint8_t> pl = TsPayload(p);
                        PesHeader h;
                        if (!ReadPesHeader(pl, h)) continue;
                        const auto es = pl.subspan(h.dataAt);
                        const auto type = AccessUnitPictureType(es);
                        const int picture = type ? *type : kPicNone;
                        if (h.pts) {
                            m_unitStreamPts = *h.pts;
                            // A joined recording's first I or P picture comes three frames after the last.
                            const int64_t fd = ix.frameDuration;
                            // Only I- and P-pictures anchor the clock: B-pictures carry earlier
                            // times than pictures decoded before them, which would look like a
                            // jump.
                            if (picture == kPicI || picture == kPicP) m_clock.Anchor(*h.pts, fd, 3 * fd);
                            if (m_clock.Offset() != 0) ShiftPesTimes(p, m_clock.Offset());
                            // ShiftPesTimes rewrote the packet in the work buffer, so a second
                            // parse gives the shifted PTS while `h` still has the stream's own.
                            PesHeader now;
                            ReadPesHeader(TsPayload(p), now);
                            m_unitCorrectedPts = int64_t(*h.pts) + m_clock.Offset();
                            time = AVCPictureTime(int64_t(now.pts.value_or(*h.pts)), m_timing);
                        } else {
                            // Without a PTS the stream time of the unit before stays, and the
                            // corrected time moves on by one tick to remain distinct.
                            m_unitCorrectedPts += 1;
                        }
                        m_unitPosition = unitPosition;
                        skipUnit = false;
                        if (!started && picture == kPicI) {
                            started = true;
                            discontinuity = true;
                            // Leading pictures can be told only by comparing times, so without a
                            // PTS on the I-picture none are dropped.
                            leading = h.pts.has_value();
                            startPts = h.pts.value_or(0);
                        } else if (leading) {
                            // B-pictures decoded after the I-picture but shown before it refer to the group
                            // before, which is not delivered: they cannot be decoded, and their broken
                            // pictures would hold the decoder's reordering. Neither they nor their records
                            // go downstream.
                            if (picture == kPicB && PesTimeDifference(h.pts.value_or(startPts), startPts) < 0) {
                                // With the I-picture at 90000, a B-picture at 83994 is dropped
                                // along with its remaining packets; a P-picture at 99009 ends this
                                // phase for good.
                                skipUnit = true;
                                continue;
                            }
                            leading = false;
                        }
                        payload = es;
                    } else {
                        if (skipUnit) continue;
                        payload = TsPayload(p);
                    }
                    if (!started) continue;
                    // Tested when the 13th packet arrives and before it is delivered, so the
                    // record is built from the first 12. Clearing unitPending keeps the rest of
                    // the unit from being counted.
                    if (unitPackets == kUnitPackets) {
                        BuildMetaForUnit();
                        unitPackets = 0;
                        unitPending = false;
                    }
                    if (unitStart) {
                        unitPackets = 1;
                        unitPending = true;
                    } else if (unitPending) {
                        ++unitPackets;
                    }
                    DeliverPinData(m_video.get(), payload.data(), LONG(payload.size()), time ? &*time : nullptr,
                                   discontinuity);
                } else if (pid == ix.pids.audio && started && !soundless) {
                    std::span<const uint8_t> data;
                    if (unitStart) {
                        if (m_clock.Offset() != 0) ShiftPesTimes(p, m_clock.Offset());
                        const std::span<const uint8_t> pl = TsPayload(p);
                        PesHeader h;
                        if (!ReadPesHeader(pl, h)) continue;
                        // The PES length tells when the unit is complete (0: not stated).
                        const size_t pesLength = size_t(pl[4]) << 8 | pl[5];
                        // The stated length leaves out the 6 bytes up to and including the length
                        // field. A length of 800 with 184 bytes in the first packet leaves 622,
                        // which three full packets and one of 70 bytes bring to 0.
                        audioLeft = pesLength ? int64_t(pesLength) + 6 - int64_t(pl.size()) : -1;
                        std::span<const uint8_t> es = pl.subspan(h.dataAt);
                        // An LPCM unit opens with a four-byte header that is not sound; a unit
                        // with no more than that delivers nothing.
                        if (lpcm) es = es.size() > 4 ? es.subspan(4) : std::span<const uint8_t>();
                        // Sound timed before the segment's first picture is held back until one
                        // unit has started the stream. Later units without a usable time are still
                        // delivered, but untimed.
                        if (h.pts && *h.pts >= m_segmentStartPts) {
                            const REFERENCE_TIME t = AVCSampleTime(int64_t(*h.pts), m_timing);
                            DeliverPinData(m_audio.get(), es.data(), LONG(es.size()), &t, audioFirst);
                            audioFirst = false;
                        } else if (!audioFirst) {
                            data = es;
                        }
                    } else if (!audioFirst) {
                        data = TsPayload(p);
                        // An unknown length (-1) is never counted down, so such a unit is not sent
                        // early.
                        if (audioLeft > 0) audioLeft -= int64_t(data.size());
                    }
                    if (!data.empty()) DeliverPinData(m_audio.get(), data.data(), LONG(data.size()), nullptr, false);
                    // A whole audio unit goes downstream at once: a paused audio renderer needs its first
                    // sample while the video side waits, and the next unit may lie far on in the file.
                    if (!audioFirst && audioLeft == 0) SendPendingSample(m_audio.get());
                }
            }
            blockPos += got;
            k = 0;
            if (blockPos >= ix.dataSize) break;
        }
    }
    // The last access unit gets its record too.
    if (started && unitPackets > 0) BuildMetaForUnit();
    // Records still held by the builder must go out before the end of stream, after which the pin
    // may deliver nothing more.
    if (m_meta->IsConnected()) m_metaBuilder.FlushMeta(m_timing, metaSink);
    EndOfStreamAll(soundless);
    return 0;
}

/*
 * Plays a program stream from a file by cutting it into samples for a video, an audio and a camera
 * data pin. Load indexes the file and sets the pins' types; leaving the stopped state starts the
 * worker, which reads block by block and hands each pack to a parser that calls back the Deliver
 * methods. Seeks and steps all go through Repositioning: halt the worker, change the current GOP
 * and frame, start a new worker there. The GOP and frame have no lock and rely on that order,
 * while the stop position, the rate and the recorded time offsets have locks of their own.
 */
#include "ps/PSDemultiplexor.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "foundation/PinHelpers.h"
#include "platform/codecs/CodecIds.h"
#include "platform/graph/FormatBlocks.h"

using namespace ps;

namespace {

constexpr LONGLONG kNoStop = 0x07FFFFFFFFFFFFFFLL;

// Leaves the file pointer at the start again. A failure of either seek gives -1, which Load
// reports apart from a file that is too short.
int64_t FileSizeOf(FileHandle f)
{
    const LONGLONG end = SeekFile(FILE_END, f, 0);
    if (end < 0 || SeekFile(FILE_BEGIN, f, 0) != 0) return -1;
    return end;
}

} // namespace

// ---- PSDemultiplexor: set-up -------------------------------------------------------------------------

PSDemultiplexor::PSDemultiplexor() : CBaseFilter("PSDemultiplexor", nullptr, &m_csFilter, CLSID_PSDemultiplexor)
{
    m_stopPosition = kNoStop;
    m_rate = 1.0;
}

PSDemultiplexor::~PSDemultiplexor()
{
    // The worker reads through m_file, so it must have ended before the handle is closed.
    thread::Stop();
    m_file.reset();
}

void PSDemultiplexor::GetSeekingSegment(LONGLONG* start, LONGLONG* stop, double* rate)
{
    if (start) *start = m_startPosition;
    CAutoLock lock(&m_seekLock);
    if (stop) *stop = m_stopPosition;
    if (rate) *rate = m_rate;
}

int PSDemultiplexor::GetPinCount() { return MadePinCount(); }

CBasePin* PSDemultiplexor::GetPin(int n) { return MadePin(n); }

HRESULT PSDemultiplexor::Load(const QString& path, int32_t* reason)
{
    int32_t r = kLoadOk;
    // Every failure after the pins are made drops the file handle too; without it ThreadProc
    // returns at once and Locate refuses.
    auto fail = [&](int32_t why) {
        m_file.reset();
        m_block.clear();
        m_ahead.clear();
        r = why;
    };
    m_info.sequenceHeader.clear();
    m_block.clear();
    m_ahead.clear();
    {
        std::lock_guard lk(m_joinsLock);
        m_joins.clear();
    }
    // The program-stream pins take quality reports and ignore them.
    MakePins(this, &m_csFilter, true);
    m_path = path;
    m_file.reset(OpenFileForRead(path));
    const int64_t size = m_file ? FileSizeOf(m_file.get()) : -1;
    // The handle is tested before the size, because a missing handle also shows as size -1 and
    // would otherwise be taken for a failed seek.
    if (!m_file) {
        fail(kLoadCannotOpen);
    } else if (size < int64_t(kBlockSize)) {
        fail(size < 0 ? kLoadSeekFailed : kLoadTooShort);
    } else {
        try {
            m_block.resize(kBlockSize);
        } catch (const std::bad_alloc&) {
            fail(kLoadNoBuffer1);
        }
        if (r == kLoadOk) {
            try {
                m_ahead.resize(kBlockSize);
            } catch (const std::bad_alloc&) {
                fail(kLoadNoBuffer2);
            }
        }
    }
    if (r == kLoadOk) {
        CPSFileBytes source(m_file.get(), size);
        PSIndexer indexer(source);
        m_info.fileSize = size;
        r = indexer.Load(m_info);
        m_loadBytes = indexer.BytesRead();
        if (r != kLoadOk) fail(r);
    }
    if (r != kLoadOk) {
        if (reason) *reason = r;
        return E_FAIL;
    }

    // Durations and positions are counted in bytes here, so the file size is both the duration and
    // the default stop.
    m_duration = size;
    m_startPosition = m_info.firstGop.start;
    {
        CAutoLock lock(&m_seekLock);
        m_stopPosition = size;
    }
    m_gop = m_info.firstGop;
    m_frameIndex = 0;
    m_workerBlock = 0;

    // The video pin's 200 buffers come to 1,638,400 bytes, twice what the audio pin gets.
    m_video->m_bufferSize = 8192;
    m_video->m_bufferCount = 200;
    m_audio->m_bufferSize = 8192;
    m_audio->m_bufferCount = 100;

    // Video: MPEG2VIDEOINFO with the header bytes after it but a header length of 0: the decoder takes
    // the header from the stream.
    CMediaType v;
    v.majortype = MEDIATYPE_Video;
    v.subtype = MEDIASUBTYPE_MPEG2_VIDEO;
    v.formattype = FORMAT_MPEG2Video;
    const auto& sh = m_info.sequenceHeader;
    BYTE* f = v.AllocFormatBuffer(ULONG(kMpeg2VideoInfoFixedSize + sh.size()));
    VIDEOINFOHEADER2 vih;
    vih.dwPictAspectRatioX = 16;
    vih.dwPictAspectRatioY = 9;
    vih.bmiHeader.biSize = 40;
    vih.bmiHeader.biWidth = m_info.width;
    vih.bmiHeader.biHeight = m_info.height;
    vih.bmiHeader.biPlanes = 0;
    WriteVideoInfoHeader2(vih, f);
    // VIDEOINFOHEADER2 takes 112 bytes; the start time code and the header length follow at 112
    // and 116, then profile at 120 and level at 124.
    PutLE32(f + 120, uint32_t(m_info.profile));
    PutLE32(f + 124, uint32_t(m_info.level));
    if (!sh.empty()) std::memcpy(f + kMpeg2VideoInfoFixedSize, sh.data(), sh.size());
    m_video->m_mediaType = v;

    CMediaType a;
    a.majortype = MEDIATYPE_Audio;
    a.formattype = FORMAT_WaveFormatEx;
    WAVEFORMATEX w;
    w.nChannels = WORD(m_info.channels);
    w.nSamplesPerSec = DWORD(m_info.sampleRate);
    switch (m_info.audioKind) {
    case kAudioAc3:
        a.subtype = MEDIASUBTYPE_DOLBY_AC3;
        w.wFormatTag = WAVE_FORMAT_DOLBY_AC3;
        SetWaveFormat(a, w);
        break;
    case kAudioMpeg: {
        a.subtype = MEDIASUBTYPE_MPEG1AudioPayload;
        MPEG1WAVEFORMAT m;
        m.wfx = w;
        m.wfx.wFormatTag = WAVE_FORMAT_MPEG;
        // The size of the fields MPEG1WAVEFORMAT adds behind its 18-byte WAVEFORMATEX.
        m.wfx.cbSize = 22;
        WriteMpeg1WaveFormat(m, a.AllocFormatBuffer(kMpeg1WaveFormatSize));
        break;
    }
    default: // LPCM; any other kind failed the load
        a.subtype = MEDIASUBTYPE_DVD_LPCM_AUDIO;
        w.wFormatTag = 0;
        w.wBitsPerSample = WORD(m_info.bitsPerSample);
        // One sample of all channels in bytes: 16 bits and 2 channels give 4, and at 48000 Hz that
        // makes 192000 bytes per second.
        w.nBlockAlign = WORD(m_info.bitsPerSample * m_info.channels / 8);
        w.nAvgBytesPerSec = DWORD(w.nBlockAlign) * w.nSamplesPerSec;
        SetWaveFormat(a, w);
        break;
    }
    m_audio->m_mediaType = a;

    SetMetaPinType(long(kMetaSampleSize), 50);
    if (reason) *reason = kLoadOk;
    return S_OK;
}

void PSDemultiplexor::PinConnected(CSeekingDemuxPin* pin, IPin* receivePin)
{
    CLSID clsid{};
    if (pin != m_video.get() || !receivePin || !DownstreamFilterClass(receivePin, &clsid)) return;
    TimesAsIs = 1;
    // The program's own decoder drops the marked pictures as the platform's does; unmarked, the picture
    // before the target, whose time runs past 0 by the four ticks every time has added, would be shown.
    MarkPreroll = clsid == CLSID_CMPEG2VidDecoderDS || clsid == CLSID_OwnMpeg2Decoder ? 1 : 0;
}

// ---- state -----------------------------------------------------------------------------------------

HRESULT PSDemultiplexor::Pause()
{
    m_stepping = false;
    // Has to be read before the base class changes the state. Only the way out of the stopped
    // state starts a worker; pausing a running graph keeps the one it has.
    const bool wasStopped = IsStopped();
    const HRESULT hr = CBaseFilter::Pause();
    if (FAILED(hr)) return hr;
    if (wasStopped && !IsHeld()) thread::Start();
    return hr;
}

HRESULT PSDemultiplexor::Run(REFERENCE_TIME tStart)
{
    m_stepping = false;
    return CBaseFilter::Run(tStart);
}

HRESULT PSDemultiplexor::Stop()
{
    m_stepping = false;
    if (!IsStopped()) {
        // The order matters: first the request to stop, then the release of a worker blocked in a
        // queue or waiting for a buffer, then the wait for its end. Waiting first could last
        // forever. Pending data is dropped only when no worker can add to it any more.
        StopEvent().Set();
        // Release a worker waiting for room downstream before waiting for it.
        for (CSeekingDemuxPin* pin : {m_video.get(), m_audio.get(), m_meta.get()}) {
            if (!pin) continue;
            if (pin->m_pOutputQueue) pin->m_pOutputQueue->Abort();
            if (IMemAllocator* alloc = pin->PeekAllocator()) alloc->Decommit();
        }
        thread::Stop();
        for (CSeekingDemuxPin* pin : {m_video.get(), m_audio.get(), m_meta.get()})
            if (pin) pin->DropPending();
    }
    return CBaseFilter::Stop();
}

// ---- repositioning ---------------------------------------------------------------------------------

void PSDemultiplexor::Halt()
{
    const std::array<CSeekingDemuxPin*, 3> pins{m_video.get(), m_audio.get(), m_meta.get()};
    // The flush starts while the worker still runs, since it is what frees a delivery blocked
    // downstream; only then can the wait below end. The queues are deleted after that wait because
    // the worker delivers through them.
    for (auto* pin : pins)
        if (pin && pin->IsConnected()) pin->DeliverBeginFlush();
    thread::Stop();
    for (auto* pin : pins) {
        if (!pin) continue;
        pin->DropPending();
        if (pin->IsConnected()) DeleteOutputQueue(pin->m_pOutputQueue);
    }
    // With the queues gone the end of the flush goes straight to the connected pins.
    for (auto* pin : pins)
        if (pin && pin->IsConnected()) pin->DeliverEndFlush();
}

void PSDemultiplexor::Restart()
{
    // Halt deleted the queues, so the connected pins need new ones before a worker can deliver.
    for (CSeekingDemuxPin* pin : {m_audio.get(), m_video.get(), m_meta.get()})
        if (pin && pin->IsConnected()) CreatePinOutputQueue(pin);
    if (!IsHeld()) thread::Start();
}

bool PSDemultiplexor::Locate(LONGLONG position)
{
    if (!m_file) return false;
    // Reads through the same file handle as the worker, so the worker must be halted whenever this
    // is called.
    CPSFileBytes source(m_file.get(), m_info.fileSize);
    PSIndexer indexer(source);
    GopInfo gop;
    int32_t index = 0;
    // A locate that fails keeps the GOP it had: the start stays a valid pack of the file.
    if (!indexer.LocateGop(m_info, position, gop, index)) return false;
    m_startPosition = gop.start;
    m_gop = gop;
    m_frameIndex = index;
    return true;
}

bool PSDemultiplexor::LocatePicture(int64_t pts)
{
    const int64_t dur = m_info.frameDuration;
    if (dur <= 0) return false;
    // Kept for the way out at the bottom: Locate changes all three on each move, and a search
    // without result must leave them as they were.
    const ps::GopInfo gop = m_gop;
    const LONGLONG start = m_startPosition;
    const int32_t index = m_frameIndex;
    // A record's position may lie in the GOP next to its picture's (a B picture shown before its GOP's I
    // picture belongs to the GOP before): look there too.
    for (int tries = 0; tries < 3; ++tries) {
        // Time stamps wrap around, so the difference is taken modulo the wrap and its upper half
        // read as negative. A picture 3600 ticks before the GOP's first gives kPtsWrap - 3600 and
        // then -3600.
        int64_t d = (pts - m_gop.firstPts) & ps::kPtsMask;
        if (d >= ps::kPtsWrap / 2) d -= ps::kPtsWrap;
        // Rounds to the nearest frame on both sides of zero. With 3600 ticks a frame, 5500 gives 2
        // and -1900 gives -1; adding the half for negative values too would turn -1900 into 0 and
        // wrongly accept this GOP.
        const int64_t n = (d + (d < 0 ? -dur / 2 : dur / 2)) / dur;
        if (n >= 0 && n < m_gop.count) {
            m_frameIndex = int32_t(n);
            return true;
        }
        const bool later = n >= m_gop.count;
        if (later ? m_gop.end >= m_duration : m_startPosition <= m_info.firstGop.start) break;
        // A GOP's end is where the next one is looked up, and the position one pack before its
        // start lies in the GOP before it.
        if (!Locate(later ? m_gop.end : m_startPosition - LONGLONG(ps::kPackSize))) break;
    }
    m_gop = gop;
    m_startPosition = start;
    m_frameIndex = index;
    return false;
}

HRESULT PSDemultiplexor::Repositioning(Move move, LONGLONG position, int32_t frameIndex, LONGLONG stop, double rate)
{
    FILTER_STATE state;
    {
        CAutoLock lock(&m_csFilter);
        // The lock covers just the reading of the state and is not held while Halt waits for the
        // worker. The state is read again after the move, so a filter stopped meanwhile is not
        // restarted.
        state = m_State;
    }
    if (state != State_Stopped) Halt();
    if (m_video) {
        switch (move) {
        case Move::Seek:
            Locate(std::min(position, m_duration));
            // Holds the frame inside the GOP: 20 in a GOP of 15 becomes 14, and a negative frame
            // or an empty GOP gives 0.
            m_frameIndex = std::max(0, frameIndex < m_gop.count ? frameIndex : m_gop.count - 1);
            break;
        case Move::Reposition:
            // Locate already sets a frame estimated from the position; the aimed picture replaces
            // it only if it is found. Stop and rate are taken over even when the locate fails.
            if (Locate(std::min(position, m_duration)) && m_aimPts) LocatePicture(*m_aimPts);
            {
                CAutoLock lock(&m_seekLock);
                m_stopPosition = stop;
                m_rate = rate;
            }
            break;
        case Move::FrameForward:
            // On the last frame of the last GOP neither branch applies: the frame stays, and the
            // worker is still restarted on it.
            if (m_frameIndex < m_gop.count - 1) ++m_frameIndex;
            else if (m_gop.end < m_duration) Locate(m_gop.end);
            m_stepping = true;
            break;
        case Move::FrameBack:
            if (m_frameIndex >= 1) {
                --m_frameIndex;
            } else if (m_startPosition > m_info.firstGop.start && Locate(m_startPosition - LONGLONG(kPackSize))) {
                // The previous GOP's last frame, not an estimate that might skip one.
                m_frameIndex = std::max(0, m_gop.count - 1);
            }
            m_stepping = true;
            break;
        case Move::Frames:
            // For this move the position argument carries the signed number of frames, not a byte
            // position.
            MoveFrames(position);
            m_stepping = true;
            break;
        case Move::GopForward:
            if (m_gop.end < m_duration) Locate(m_gop.end);
            m_stepping = true;
            break;
        case Move::GopBack:
            // From inside a GOP this goes to that GOP's own first frame; only from frame 0 does it
            // go on to the GOP before.
            if (m_frameIndex >= 1) {
                m_frameIndex = 0;
            } else if (m_startPosition > m_info.firstGop.start && Locate(m_startPosition - LONGLONG(kPackSize))) {
                m_frameIndex = 0;
            }
            m_stepping = true;
            break;
        }
    }
    {
        CAutoLock lock(&m_csFilter);
        state = m_State;
    }
    if (state != State_Stopped) Restart();
    return S_OK;
}

HRESULT PSDemultiplexor::SeekToPosition(LONGLONG position, int32_t frameIndex)
{
    return Repositioning(Move::Seek, position, frameIndex);
}

HRESULT PSDemultiplexor::Reposition(LONGLONG start, LONGLONG stop, double rate)
{
    return Repositioning(Move::Reposition, start, 0, stop, rate);
}

HRESULT PSDemultiplexor::StepFrame(bool forward)
{
    return Repositioning(forward ? Move::FrameForward : Move::FrameBack, 0, 0);
}

HRESULT PSDemultiplexor::StepGop(bool forward)
{
    return Repositioning(forward ? Move::GopForward : Move::GopBack, 0, 0);
}

HRESULT PSDemultiplexor::StepFrames(int64_t count)
{
    return Repositioning(Move::Frames, count, 0);
}

void PSDemultiplexor::MoveFrames(int64_t count)
{
    // GOP by GOP; a locate that fails leaves the place where the walk got to.
    while (count > 0) {
        // Frames left behind the current one. From frame 10 of 15, a move by 7 finds 4 left;
        // crossing to the next GOP's frame 0 uses up 5, and the remaining 2 end on frame 2.
        const int64_t left = int64_t(m_gop.count) - 1 - m_frameIndex;
        if (count <= left) {
            m_frameIndex += int32_t(count);
            return;
        }
        if (m_gop.end >= m_duration || !Locate(m_gop.end)) {
            m_frameIndex = std::max(0, m_gop.count - 1);
            return;
        }
        count -= left + 1;
        m_frameIndex = 0;
    }
    while (count < 0) {
        if (-count <= m_frameIndex) {
            m_frameIndex += int32_t(count);
            return;
        }
        // Going back to the last frame of the previous GOP costs the current index plus one. From
        // frame 3, a move by -6 uses up 4, and the remaining -2 end on frame 12 of a GOP of 15.
        const int64_t passed = int64_t(m_frameIndex) + 1;
        if (m_startPosition <= m_info.firstGop.start || !Locate(m_startPosition - LONGLONG(kPackSize))) {
            m_frameIndex = 0;
            return;
        }
        count += passed;
        m_frameIndex = std::max(0, m_gop.count - 1);
    }
}

void PSDemultiplexor::SeekToLastFrame()
{
    // Takes the GOP from what the load stored and reads nothing from the file. Its end is the end
    // of the file, so a step forward from here finds no further GOP.
    m_startPosition = m_info.lastGopStart;
    m_gop.start = m_info.lastGopStart;
    m_gop.firstPts = m_info.lastGopFirstPts;
    m_gop.count = m_info.lastGopCount;
    m_gop.end = m_duration;
    m_frameIndex = std::max(0, m_gop.count - 1);
}

HRESULT PSDemultiplexor::GetCurrentPosition(LONGLONG* position)
{
    if (!position) return E_POINTER;
    // Outside stepping this is how far the worker has read, in whole blocks, not the place of the
    // picture on display.
    if (!m_stepping) {
        *position = m_workerBlock.load();
        return S_OK;
    }
    // The frame's share of its GOP's bytes: frame 5 of 15 in a GOP from 1,000,000 to 1,300,000
    // gives 1,100,000. That share never reaches the GOP's end, so the very last frame is reported
    // as the full duration instead.
    if (m_startPosition < m_info.lastGopStart || m_frameIndex < m_info.lastGopCount - 1)
        *position = m_gop.count > 0 ? m_startPosition + (m_gop.end - m_startPosition) * m_frameIndex / m_gop.count
                                    : m_startPosition;
    else
        *position = m_duration;
    return S_OK;
}

// ---- the worker ------------------------------------------------------------------------------------

int64_t PSDemultiplexor::JoinOffsetAt(int64_t position)
{
    std::lock_guard lk(m_joinsLock);
    // The entry at or before the position counts, and its value is the whole offset, not an
    // addition to earlier ones. With 50 at 1000 and 80 at 5000, position 999 gives 0, 4999 gives
    // 50 and 5000 gives 80.
    const auto after = m_joins.upper_bound(position);
    return after == m_joins.begin() ? 0 : std::prev(after)->second;
}

void PSDemultiplexor::Abort(HRESULT hr)
{
    // A read that fails before the end: the graph hears of it rather than waiting for an end that never comes.
    NotifyEvent(EC_ERRORABORT, hr, 0);
}

// Copies the first bytes of the next video payload behind the given pack, at most n, and returns
// how many there were. It serves the parser, which sees one pack at a time.
size_t PSDemultiplexor::Lookahead(int64_t packPos, uint8_t* out, size_t n)
{
    // The rest of the block first; beyond it a few packs read ahead.
    const int64_t inBlock = packPos + int64_t(kPackSize) - m_blockPos;
    for (int64_t at = inBlock; at >= 0 && at + int64_t(kPackSize) <= int64_t(m_block.size()); at += int64_t(kPackSize)) {
        PesPacket p;
        const auto pack = std::span<const uint8_t>(m_block).subspan(size_t(at), kPackSize);
        if (FirstPacket(pack, p) != PacketStatus::Ok || p.streamId != kStreamVideo) continue;
        const size_t take = std::min(n, p.PayloadSize());
        std::memcpy(out, pack.data() + p.payload, take);
        return take;
    }
    CPSFileBytes source(m_file.get(), m_info.fileSize);
    PSIndexer indexer(source);
    // The block's last pack. Searching from there, or from the given pack if that is later, spares
    // the packs the loop has ruled out.
    const int64_t last = m_blockPos + int64_t(m_block.size()) - int64_t(kPackSize);
    return indexer.NextVideoHead(std::max(packPos, last), out, n);
}

DWORD PSDemultiplexor::ThreadProc()
{
    // Without a connected video pin nothing is delivered at all, even if audio is connected.
    if (!m_video || !m_video->IsConnected() || !m_file) return 0;
    const std::array<CSeekingDemuxPin*, 3> pins{m_video.get(), m_audio.get(), m_meta.get()};
    PSPackParser parser(m_info, *this);
    // A run that starts behind a recording break begins with the offset an earlier run recorded
    // there, so the same picture gets the same time in both.
    int64_t offset = JoinOffsetAt(m_startPosition);
    parser.Begin(m_frameIndex, m_gop.firstPts, offset);
    LONGLONG stop = 0;
    double rate = 1.0;
    {
        // Copied once per run; a Reposition that changes them also replaces the worker, and the
        // new one sends them with its new segment.
        CAutoLock lock(&m_seekLock);
        stop = m_stopPosition;
        rate = m_rate;
    }
    const LONGLONG start = m_startPosition;
    for (auto* pin : pins)
        if (pin->IsConnected()) pin->DeliverNewSegment(start, stop, rate);

    // Sound that ended before the run's pictures: the audio renderer hears so now rather than at the end of
    // the file, which the paused pictures keep the worker from reaching.
    bool soundEnded = false;
    auto endSound = [&] {
        if (soundEnded) return;
        soundEnded = true;
        if (m_audio->IsConnected()) m_audio->DeliverEndOfStream();
        if (m_audio->m_pOutputQueue) m_audio->m_pOutputQueue->SendAnyway();
    };
    auto endOfStream = [&](int64_t position) {
        // The parser hears of the end before the pins do, so that anything it still delivers goes
        // ahead of the end of stream. Audio is left out if endSound has already ended it, as a pin
        // should get one end per run.
        parser.EndOfFile(position);
        for (auto* pin : pins)
            if (pin->IsConnected() && !(pin == m_audio.get() && soundEnded)) pin->DeliverEndOfStream();
        for (auto* pin : pins)
            if (pin->m_pOutputQueue) pin->m_pOutputQueue->SendAnyway();
    };
    // A start at the end of the file has nothing to read, which the loop below would report as an
    // error; here it is an ordinary end of stream.
    if (start >= m_duration) {
        m_workerBlock = start;
        endOfStream(start);
        return 0;
    }

    // The camera pack in front of the start, so its record is there for the first picture.
    const int64_t startPack = start / int64_t(kPackSize) * int64_t(kPackSize);
    // Looks at up to three packs before the start, fewer near the beginning of the file. The
    // earliest camera pack among them becomes the place to read from; without one, reading begins
    // at the start's own pack.
    const int64_t lookBack = std::max<int64_t>(0, startPack - 3 * int64_t(kPackSize));
    CPSFileBytes source(m_file.get(), m_info.fileSize);
    uint8_t back[3 * kPackSize];
    const int64_t backGot = source.ReadAt(lookBack, back, sizeof back);
    if (backGot <= 0) {
        Abort(backGot < 0 ? HRESULT_FROM_WIN32(GetLastError()) : E_FAIL);
        return 0;
    }
    int64_t readStart = startPack;
    for (int64_t at = 0; at + int64_t(kPackSize) <= backGot && lookBack + at < startPack; at += int64_t(kPackSize)) {
        if (IsAriPack(std::span<const uint8_t>(back + at, kPackSize))) {
            readStart = lookBack + at;
            break;
        }
    }

    // Blocks begin at multiples of kBlockSize, and only the first is entered at an offset. From
    // the second on, packs are cut from byte 0, which needs kBlockSize to be a multiple of
    // kPackSize.
    m_blockPos = readStart / int64_t(kBlockSize) * int64_t(kBlockSize);
    size_t first = size_t(readStart - m_blockPos);
    const auto lookahead = [this](int64_t packPos, uint8_t* out, size_t n) { return Lookahead(packPos, out, n); };
    for (;;) {
        m_workerBlock = m_blockPos;
        m_block.resize(kBlockSize);
        const int64_t got = source.ReadAt(m_blockPos, m_block.data(), kBlockSize);
        if (got <= 0) {
            // The size was known: nothing to read before the end is a failure, as an error is.
            Abort(got < 0 ? HRESULT_FROM_WIN32(GetLastError()) : E_FAIL);
            return 0;
        }
        // Cut to what was read, so that neither this loop nor Lookahead takes leftover bytes for
        // packs. The next round brings it back to full size.
        m_block.resize(size_t(got));
        for (size_t at = first; at < m_block.size(); at += kPackSize) {
            // Asked before each pack rather than each block, so a halt does not have to wait for
            // the rest of the block.
            if (StopRequested()) {
                for (auto* pin : pins) pin->DropPending();
                return 0;
            }
            // The last pack of a file whose size is no multiple of kPackSize is passed on short.
            const auto pack = std::span<uint8_t>(m_block).subspan(at, std::min(kPackSize, m_block.size() - at));
            parser.ProcessPack(pack, m_blockPos + int64_t(at), lookahead);
            // The parser changes its offset when it meets a break. It is stored under the position
            // of the pack that caused the change, where JoinOffsetAt finds it for later runs.
            if (parser.PtsOffset() != offset) {
                offset = parser.PtsOffset();
                std::lock_guard lk(m_joinsLock);
                m_joins[m_blockPos + int64_t(at)] = offset;
            }
            if (parser.AudioWaiting() && m_blockPos + int64_t(at + kPackSize) >= m_info.soundEnd) endSound();
        }
        first = 0;
        m_blockPos += got;
        m_workerBlock = m_blockPos;
        if (m_blockPos >= m_info.fileSize) {
            endOfStream(m_blockPos);
            return 0;
        }
    }
}

void PSDemultiplexor::DeliverVideo(const uint8_t* data, size_t length, const REFERENCE_TIME* time, bool newSegment)
{
    DeliverPinData(m_video.get(), data, LONG(length), time, newSegment);
}

void PSDemultiplexor::DeliverAudio(const uint8_t* data, size_t length, const REFERENCE_TIME* time, bool newSegment)
{
    DeliverPinData(m_audio.get(), data, LONG(length), time, newSegment);
}

void PSDemultiplexor::DeliverMeta(const uint8_t* data, size_t length, REFERENCE_TIME time, bool newSegment)
{
    // Takes the time by value, unlike the video and audio calls, so a camera sample always has one
    // to pass on.
    DeliverPinData(m_meta.get(), data, LONG(length), &time, newSegment);
}

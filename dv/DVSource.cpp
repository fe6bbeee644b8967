/*
 * Feeds whole DV frames into a DirectShow graph from three origins: the frame index of an AVI
 * model, a raw DV file and a frame queue. Attaching or opening a file settles frame size and
 * duration, stream length and the DVINFO that the media type carries. FillSample then turns the
 * position into a frame number, reads that frame and lets StampAndAdvance set the times and move
 * on. A seek resets clock and position and raises a counter, by which a run still going notices
 * that it is out of date. The queue pin takes its times from a count of popped frames.
 */
#include "dv/DVSource.h"

#include <algorithm>
#include <vector>

#include "dv/AviMovieScan.h"
#include "foundation/DVPacks.h"
#include "foundation/FileAccess.h"

namespace {

constexpr uint32_t kBufferSize = 144000;
// In units of 100 ns: 1001/30000 s is 333666.67, rounded up, and 1/25 s is exactly 400000.
constexpr REFERENCE_TIME kDuration525 = 333667;
constexpr REFERENCE_TIME kDuration625 = 400000;

// All ones stands for a pack that was not found; it also makes the audio mode nibble read 0x0F,
// "no audio".
DVINFO EmptyInfo()
{
    DVINFO i;
    i.dwDVAAuxSrc = i.dwDVAAuxCtl = i.dwDVAAuxSrc1 = i.dwDVAAuxCtl1 = 0xFFFFFFFF;
    i.dwDVVAuxSrc = i.dwDVVAuxCtl = 0xFFFFFFFF;
    i.dwDVReserved[0] = i.dwDVReserved[1] = 0;
    return i;
}

HRESULT LastErrorResult()
{
    const DWORD e = GetLastError();
    // HRESULT_FROM_WIN32(0) would be S_OK, so a failure that left no error code becomes E_FAIL.
    return e ? HRESULT_FROM_WIN32(e) : E_FAIL;
}

// Reads exactly n bytes at the file position: S_OK, S_FALSE for a short read without an error,
// or the platform error.
HRESULT ReadFrameBytes(FileHandle h, uint8_t* buf, uint32_t n)
{
    const DWORD got = ReadFileBytes(buf, h, n);
    if (g_bFileReadError) return LastErrorResult();
    return got == n ? S_OK : S_FALSE;
}

} // namespace

CMediaType DVInterleavedType(const DVINFO& info)
{
    CMediaType mt;
    mt.majortype = MEDIATYPE_Interleaved;
    mt.subtype = MEDIASUBTYPE_dvsd;
    mt.bFixedSizeSamples = TRUE;
    mt.lSampleSize = 1;
    mt.bTemporalCompression = FALSE;
    SetDvInfoFormat(mt, info);
    return mt;
}

DVINFO BuildDVInfo(const uint8_t* frame, uint32_t sequences, bool skipSilentSource, bool* foundSource)
{
    DVINFO info = EmptyInfo();
    bool src[2] = {false, false}, ctl[2] = {false, false};
    for (uint32_t s = 0; s < sequences; ++s) {
        // The two halves of the sequences carry separate audio blocks: of 10 sequences, 0 to 4
        // fill the first pair of fields and 5 to 9 the second; of 12, the split is at 6.
        const int half = s < sequences / 2 ? 0 : 1;
        dv::ForEachAauxPack(frame + s * dv::kDifSequenceSize, [&](const uint8_t* p) {
            // A skipped silent pack leaves src[half] false, so a later pack of the same half can
            // still supply the source.
            if (p[0] == dv::kPackAauxSource && !src[half] && !(skipSilentSource && (p[2] & 0x0F) == 0x0F)) {
                (half ? info.dwDVAAuxSrc1 : info.dwDVAAuxSrc) = dv::PackValue(p);
                src[half] = true;
            } else if (p[0] == 0x51 && !ctl[half]) {
                (half ? info.dwDVAAuxCtl1 : info.dwDVAAuxCtl) = dv::PackValue(p);
                ctl[half] = true;
            }
            return true;
        });
    }
    bool vsrc = false, vctl = false;
    for (uint32_t s = 0; s < sequences; ++s)
        dv::ForEachVauxPack(frame + s * dv::kDifSequenceSize, [&](const uint8_t* p) {
            if (p[0] == dv::kPackVauxSource && !vsrc) {
                info.dwDVVAuxSrc = dv::PackValue(p);
                vsrc = true;
            } else if (p[0] == dv::kPackVauxControl && !vctl) {
                info.dwDVVAuxCtl = dv::PackValue(p);
                vctl = true;
            }
            return true;
        });
    if (foundSource) *foundSource = src[0];
    return info;
}

// ---- CDVSeekablePin ----------------------------------------------------------------------------

CDVSeekablePin::CDVSeekablePin(const char* name, HRESULT* phr, CSource* filter, long defaultBuffers)
    : CPushSourcePin(name, phr, filter), m_defaultBuffers(defaultBuffers), m_dvinfo(EmptyInfo())
{
}

HRESULT CDVSeekablePin::GetMediaType(CMediaType* pmt)
{
    if (!pmt) return E_POINTER;
    CAutoLock lock(m_pFilter->pStateLock());
    *pmt = DVInterleavedType(m_dvinfo);
    return S_OK;
}

void CDVSeekablePin::SampleBuffers(long* size, long* count)
{
    // Frames of higher data rates get buffers of their own size.
    *size = long(std::max(kBufferSize, m_frameSize));
    *count = m_defaultBuffers;
}

// Stamps begin at zero in each run while the position begins at m_rtStart. Copying the seek
// counter marks the run as up to date, which StampAndAdvance checks.
void CDVSeekablePin::StartReading()
{
    m_sampleClock = 0;
    m_position = m_rtStart;
    m_runSeeks = m_seeks;
}

// Raising m_seeks makes the current run stale until StartReading or Resume copies the counter.
// m_reposition makes StampAndAdvance hold the position at the new start until it takes the
// discontinuity.
void CDVSeekablePin::MoveStart()
{
    m_sampleClock = 0;
    m_position = m_rtStart;
    m_reposition = true;
    ++m_seeks;
}

void CDVSeekablePin::Resume()
{
    {
        // The lock ends before Run, which waits for the worker's reply; the worker may need the
        // same lock to get there.
        CAutoLock lock(&m_pinLock);
        m_runSeeks = m_seeks;
    }
    Run();
}

// Dividing by the rate squeezes or stretches the stream times: the second 525/60 frame at rate 2
// starts at 333667 / 2, cut to 166833, and lasts another 166833. Media times are plain frame
// numbers and ignore the rate.
void CDVSeekablePin::StampAndAdvance(PushFill* fill, int64_t frame)
{
    const double rate = m_dRateSeeking > 0 ? m_dRateSeeking : 1.0;
    fill->start = REFERENCE_TIME(double(m_sampleClock) / rate);
    fill->stop = fill->start + int32_t(double(m_frameDuration) / rate);
    fill->mediaStart = frame;
    fill->mediaStop = frame + 1;
    fill->length = long(m_frameSize);
    // A run that a seek has overtaken (the restart has not stopped it yet) fills samples that go into
    // the flush: they must not move the position off the new start, nor take the discontinuity.
    if (m_runSeeks != m_seeks) return;
    if (m_discontinuity) {
        fill->discontinuity = true;
        m_discontinuity = false;
        m_reposition = false;
    }
    if (!m_reposition) {
        m_sampleClock += m_frameDuration;
        m_position += m_frameDuration;
    }
}

// ---- CDVAVIPin ---------------------------------------------------------------------------------

CDVAVIPin::CDVAVIPin(HRESULT* phr, CSource* filter) : CDVSeekablePin("CDVAVIPin", phr, filter, 2) {}

CDVAVIPin::~CDVAVIPin()
{
    if (m_ownsFile) delete m_file;
}

// The format record comes from the first indexed frame, so an index that is empty or opens with a
// missing frame is refused.
bool CDVAVIPin::AttachFile(CDVFile* file, CCritSec* fileLock)
{
    CAutoLock lock(&m_pinLock);
    if (file) {
        m_file = file;
    } else {
        if (!m_file) return false;
        m_ownsFile = true;
    }
    m_fileLock = fileLock;
    if (!m_file->m_file || !m_file->BuildFrameIndex()) return false;
    m_handle = m_file->m_file;
    m_frameSize = m_file->m_frameSize;
    // Sequence counts that are multiples of 12 are 625/50: 144000 bytes give 12 and 288000 give
    // 24, while 120000 give 10 and 240000 give 20.
    m_frameDuration = (m_frameSize / dv::kDifSequenceSize) % 12 != 0 ? kDuration525 : kDuration625;
    m_rtStart = 0;
    m_rtStop = m_rtDuration = m_frameDuration * int64_t(m_file->m_index.size());
    if (m_file->m_index.empty() || m_file->m_index[0] == CDVFile::kMissingFrame) return false;
    std::vector<uint8_t> frame(m_frameSize);
    HRESULT hr;
    {
        if (m_fileLock) m_fileLock->Lock();
        hr = SeekFile(FILE_BEGIN, m_handle, m_file->m_index[0]) == m_file->m_index[0]
                 ? ReadFrameBytes(m_handle, frame.data(), m_frameSize)
                 : E_FAIL;
        if (m_fileLock) m_fileLock->Unlock();
    }
    if (hr != S_OK) {
        m_error = true;
        return false;
    }
    m_dvinfo = BuildDVInfo(frame.data(), m_frameSize / dv::kDifSequenceSize, false);
    return true;
}

HRESULT CDVAVIPin::FillSample(BYTE* data, long size, PushFill* fill)
{
    for (;;) {
        if (m_position >= m_rtStop || m_error || !m_file) return S_FALSE;
        const int64_t frame = m_frameDuration > 0 ? m_position / m_frameDuration : 0;
        // Positions outside the index end the stream instead of reading outside it.
        if (frame < 0 || frame >= int64_t(m_file->m_index.size())) return S_FALSE;
        const int64_t offset = m_file->m_index[size_t(frame)];
        // A missing frame sends no sample but still uses up its time, which leaves a gap in the
        // stamps and keeps later frames in step.
        if (offset == CDVFile::kMissingFrame) {
            m_sampleClock += m_frameDuration;
            m_position += m_frameDuration;
            continue;
        }
        if (size < long(m_frameSize)) return E_FAIL;
        HRESULT hr;
        if (m_fileLock) m_fileLock->Lock();
        hr = SeekFile(FILE_BEGIN, m_handle, offset) == offset ? ReadFrameBytes(m_handle, data, m_frameSize)
                                                              : LastErrorResult();
        if (m_fileLock) m_fileLock->Unlock();
        if (hr != S_OK) {
            m_error = true;
            return hr; // S_FALSE (the file ended early) ends the stream without an error
        }
        StampAndAdvance(fill, frame);
        return S_OK;
    }
}

// ---- CDVRawPin ---------------------------------------------------------------------------------

// The raw reader feeds a tee whose panel branch holds its samples while the graph cues, and our DV decoder
// works up to 16 frames ahead on its threads: 24 buffers let the video branch reach its first picture.
CDVRawPin::CDVRawPin(HRESULT* phr, CSource* filter) : CDVSeekablePin("CDVRawPin", phr, filter, 24) {}

CDVRawPin::~CDVRawPin() { CloseFile(); }

void CDVRawPin::CloseFile()
{
    if (m_handle) CloseFileHandle(m_handle);
    m_handle = nullptr;
}

// Recognises raw DV by the block headers of its first sequences, then works out system, length and
// format record. A false return leaves no handle open, not even that of the earlier file.
bool CDVRawPin::OpenFile(const QString& path)
{
    CAutoLock lock(&m_pinLock);
    CloseFile();
    m_handle = OpenFileForRead(path);
    if (!m_handle) return false;
    auto fail = [&] {
        CloseFile();
        return false;
    };
    m_fileSize = SeekFile(FILE_END, m_handle, 0);
    if (m_fileSize < int64_t(dv::kFrameSize525) || SeekFile(FILE_BEGIN, m_handle, 0) != 0) return fail();
    uint32_t g = 12;
    m_systemDecided = false;
    // Fewer than 144000 bytes cannot hold a 625/50 frame, so the system is settled and only 10
    // sequences are read.
    if (m_fileSize < int64_t(dv::kFrameSize625)) {
        g = 10;
        m_is625 = false;
        m_systemDecided = true;
    }
    std::vector<uint8_t> buf(g * dv::kDifSequenceSize);
    if (ReadFrameBytes(m_handle, buf.data(), uint32_t(buf.size())) != S_OK) return fail();
    auto check = [&](size_t at, uint8_t id0, uint8_t b1, uint8_t b2) {
        return (buf[at] & 0xF0) == id0 && buf[at + 1] == b1 && buf[at + 2] == b2;
    };
    // Sequences 0 and 6 start at 0 and 72000. In each, blocks of 80 bytes must come as header, two
    // subcode blocks and VAUX; the second ID byte bears the sequence number in its high nibble.
    for (size_t base : {size_t(0), size_t(72000)}) {
        const uint8_t seq = base ? 0x67 : 0x07;
        if (!check(base, 0x10, seq, 0x00) || !check(base + 80, 0x30, seq, 0x00) || !check(base + 160, 0x30, seq, 0x01) ||
            (buf[base + 240] & 0xF0) != 0x50)
            return fail();
    }
    // Byte 120000 begins either sequence 10 of a 625/50 frame or sequence 0 of the next 525/60
    // frame. The number 0xA in the header or in the first subcode block is enough to mean 625/50.
    if (!m_systemDecided) {
        if ((buf[120000] & 0xF0) != 0x10 || buf[120002] != 0 || (buf[120080] & 0xF0) != 0x30 || buf[120082] != 0 ||
            (buf[120160] & 0xF0) != 0x30 || buf[120162] != 1 || (buf[120240] & 0xF0) != 0x50)
            return fail();
        m_is625 = (buf[120001] >> 4) == 0xA || (buf[120081] >> 4) == 0xA;
        m_systemDecided = true;
    }
    const uint32_t f = m_is625 ? 12 : 10;
    m_frameSize = m_is625 ? dv::kFrameSize625 : dv::kFrameSize525;
    m_frameDuration = m_is625 ? kDuration625 : kDuration525;
    m_rtStart = 0;
    // Zeros after the last frame written (a copy stopped after its space was taken) are no frames.
    const int64_t frames = dv::WrittenRawDvFrames(
        [this](int64_t at, uint8_t* to, uint32_t n) { return ReadFileBytesAt(to, m_handle, n, at) == n; }, m_fileSize,
        f * uint32_t(dv::kDifSequenceSize));
    if (frames == 0) return fail();
    m_rtStop = m_rtDuration = frames * m_frameDuration;
    bool found = false;
    m_dvinfo = BuildDVInfo(buf.data(), g, true, &found);
    // A recording may open without sound, so up to 29 more buffers are searched for a source pack
    // with audio. If none turns up, the record of the last buffer read stays.
    for (int n = 1; n < 30 && !found; ++n) {
        if (ReadFrameBytes(m_handle, buf.data(), uint32_t(buf.size())) != S_OK) break;
        m_dvinfo = BuildDVInfo(buf.data(), g, true, &found);
    }
    if (SeekFile(FILE_BEGIN, m_handle, 0) != 0) return fail();
    m_readUpTo = 0;
    m_error = false;
    return true;
}

HRESULT CDVRawPin::FillSample(BYTE* data, long size, PushFill* fill)
{
    if (m_position >= m_rtStop || m_error || !m_handle) return S_FALSE;
    if (m_frameDuration <= 0 || m_position < 0) return S_FALSE;
    const int64_t frame = m_position / m_frameDuration;
    const REFERENCE_TIME p = frame * m_frameDuration;
    if (size < long(m_frameSize)) return E_FAIL;
    // Reading in order needs no seek. Otherwise the frame number gives the offset: frame 2 of a
    // 525/60 file lies at 240000.
    if (p != m_readUpTo || m_reposition) {
        const int64_t offset = frame * int64_t(m_frameSize);
        if (SeekFile(FILE_BEGIN, m_handle, offset) != offset) {
            m_error = true;
            return LastErrorResult();
        }
    }
    const HRESULT hr = ReadFrameBytes(m_handle, data, m_frameSize);
    if (hr != S_OK) {
        m_error = true;
        CloseFile();
        return hr; // S_FALSE: the file ended early
    }
    const REFERENCE_TIME before = m_position;
    StampAndAdvance(fill, frame);
    // An unmoved position means that m_reposition is still set, so the next call seeks back
    // although the file position has passed this frame.
    m_readUpTo = m_position != before ? p + m_frameDuration : p;
    return S_OK;
}

// ---- CPushPinSplitter --------------------------------------------------------------------------

CPushPinSplitter::CPushPinSplitter(HRESULT* phr, CSource* filter)
    : CSourceStream("CPushPinSplitter", phr, filter, "Out"), m_info(EmptyInfo()), m_record(EmptyInfo())
{
}

void CPushPinSplitter::SetQueue(CDVFrameQueue* queue, const DVINFO& info)
{
    CAutoLock lock(&m_lock);
    m_queue = queue;
    m_info = info;
    m_count = 0;
}

HRESULT CPushPinSplitter::GetMediaType(CMediaType* pmt)
{
    if (!pmt) return E_POINTER;
    CAutoLock lock(m_pFilter->pStateLock());
    *pmt = DVInterleavedType(m_info);
    return S_OK;
}

HRESULT CPushPinSplitter::DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* props)
{
    if (!alloc || !props) return E_POINTER;
    props->cBuffers = props->cBuffers > 0 ? props->cBuffers : 2;
    props->cbBuffer = long(kBufferSize);
    ALLOCATOR_PROPERTIES actual;
    HRESULT hr = alloc->SetProperties(props, &actual);
    if (FAILED(hr)) return hr;
    return actual.cbBuffer < long(kBufferSize) ? E_FAIL : S_OK;
}

DVINFO CPushPinSplitter::StreamRecord()
{
    CAutoLock lock(&m_lock);
    return m_record;
}

HRESULT CPushPinSplitter::FillBuffer(IMediaSample* sample)
{
    CAutoLock lock(&m_lock);
    if (!sample) return E_POINTER;
    if (!m_queue) return S_FALSE;
    if (m_count == 0) {
        m_frameSize = m_queue->FrameSize();
        m_frameDuration = m_queue->FrameDuration();
    }
    // Bits 8 to 11 are the audio mode. While they read 0x0F the queue is asked for a better
    // record, and this must come before PopFrame takes the frame out.
    if (((m_record.dwDVAAuxSrc >> 8) & 0x0F) == 0x0F) m_queue->PeekDVInfo(&m_record);
    BYTE* buf = nullptr;
    sample->GetPointer(&buf);
    // The queue copies a whole frame: the buffer must hold it.
    if (!buf || sample->GetSize() < long(m_frameSize)) return E_FAIL;
    int32_t type = CDVFrameQueue::EndOfStream;
    m_queue->PopFrame(&type, buf);
    switch (type) {
    case CDVFrameQueue::Frame: {
        // Times are multiples of the frame's duration: at 400000, the fourth frame runs from
        // 1200000 to 1600000.
        REFERENCE_TIME start = REFERENCE_TIME(m_count) * m_frameDuration, stop = start + m_frameDuration;
        sample->SetTime(&start, &stop);
        ++m_count;
        sample->SetActualDataLength(long(m_frameSize));
        sample->SetSyncPoint(TRUE);
        return S_OK;
    }
    // A split marker ends this stream just as the end of the queue does.
    case CDVFrameQueue::SplitMarker:
    case CDVFrameQueue::EndOfStream: return S_FALSE;
    default: return E_FAIL;
    }
}

// ---- filters -----------------------------------------------------------------------------------

CDVAVISource::CDVAVISource(HRESULT* phr) : CSource("CDVAVISource", nullptr, CLSID_VoktDVAVISource, phr)
{
    // CSource deletes its pins, so m_pin is a plain pointer and the filter needs no destructor;
    // the two filters below work alike.
    m_pin = MakeOutputPin<CDVAVIPin>(this, phr);
}

CDVRawSource::CDVRawSource(HRESULT* phr) : CSource("CDVRawSource", nullptr, CLSID_VoktDVRawSource, phr)
{
    m_pin = MakeOutputPin<CDVRawPin>(this, phr);
}

CPushSourceSplitter::CPushSourceSplitter(HRESULT* phr)
    : CSource("CPushSourceSplitter", nullptr, CLSID_VoktPushSourceSplitter, phr)
{
    m_pin = MakeOutputPin<CPushPinSplitter>(this, phr);
}

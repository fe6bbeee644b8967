/*
 * Turns the chunk tables of a DV AVI file into timed samples on up to three pins. OpenFile reads
 * the file, makes the pins and sets their types; going active starts a thread per connected pin.
 * The video thread reads a frame, stamps it, queues a record of its packs and delivers it, while
 * the meta thread turns the records into samples. Threads copy the segment and rate once as they
 * start, so Seek stops and restarts them around a change. The queue must be aborted before its
 * threads are joined and rearmed before they run again.
 */
#include "dv/AviDemultiplexor.h"

#include <cstring>

#include "foundation/MetaStreamType.h"
#include "foundation/PinHelpers.h"
#include "platform/graph/FormatBlocks.h"

namespace {

// The frame-rate code in 4 bytes, then 256 packs of 5 bytes each: 1284 in all.
constexpr uint32_t kMetaSampleSize = 4 + 1280;

// The frame-rate code of a frame from its pack table and sequence count.
int32_t FrameRateCodeOf(const dv::DVPackTable& packs, uint32_t sequences)
{
    // Without a source pack the sequence count decides: 12 gives 2, 10 gives 4, and a count of 0
    // gives 2 as well. With one, its flag is tested first and the timecode pack only after that.
    if (!packs.Has(dv::kPackVauxSource)) return sequences % 12 == 0 ? 2 : 4;
    if (packs.Pack(dv::kPackVauxSource)[3] & 0x20) return 2;
    if (!packs.Has(dv::kPackTimecode)) return 4;
    if (packs.Pack(dv::kPackTimecode)[1] & 0x40) return 4;
    return 3;
}

} // namespace

// ---- CSampleQueue ------------------------------------------------------------------------------

CSampleQueue::CSampleQueue() { Rearm(); }

CSampleQueue::~CSampleQueue() { Clear(); }

bool CSampleQueue::Push(std::unique_ptr<AviMetaRecord>& record)
{
    // The pointer is copied under the lock but waited on outside it, as a writer sleeping with the
    // lock held would keep Pop from ever making room. It stays valid because Rearm replaces the
    // semaphores only when the threads have stopped.
    CSemaphore* freeSem;
    {
        std::lock_guard lk(m_lock);
        if (!m_writerActive) return false;
        freeSem = m_free.get();
    }
    freeSem->Wait();
    CSemaphore* filled;
    {
        std::lock_guard lk(m_lock);
        // The abort is used up here and leaves the writer inactive, so later pushes return false
        // at once until Rearm. The record has not been moved yet and stays with the caller.
        if (m_writerAbort) {
            m_writerAbort = false;
            m_writerActive = false;
            return false;
        }
        m_records.push_back(std::move(record));
        filled = m_filled.get();
    }
    filled->Release();
    return true;
}

std::unique_ptr<AviMetaRecord> CSampleQueue::Pop()
{
    CSemaphore* filled;
    {
        std::lock_guard lk(m_lock);
        if (!m_readerActive) return nullptr;
        filled = m_filled.get();
    }
    filled->Wait();
    std::unique_ptr<AviMetaRecord> r;
    CSemaphore* freeSem;
    {
        std::lock_guard lk(m_lock);
        // An abort wins over records still waiting: they are left for Clear or Rearm to free.
        // Waking to an empty queue is treated the same way.
        if (m_readerAbort || m_records.empty()) {
            m_readerAbort = false;
            m_readerActive = false;
            filled->Wait(0);
            return nullptr;
        }
        r = std::move(m_records.front());
        m_records.pop_front();
        freeSem = m_free.get();
    }
    // The slot is given back only once the record is out, so no more than kSlots records are ever
    // queued.
    freeSem->Release();
    return r;
}

void CSampleQueue::Abort()
{
    CSemaphore *freeSem, *filled;
    {
        std::lock_guard lk(m_lock);
        // Both flags are set before the releases below, so a side that wakes finds its flag.
        m_writerAbort = true;
        m_readerAbort = true;
        freeSem = m_free.get();
        filled = m_filled.get();
    }
    freeSem->Release();
    filled->Release();
}

void CSampleQueue::Rearm()
{
    std::lock_guard lk(m_lock);
    m_records.clear();
    // The semaphores are replaced only while no thread waits on them (the readers are stopped).
    m_free = std::make_unique<CSemaphore>(kSlots, kSlots + 1);
    // The maximum of kSlots + 1 leaves room for the extra release in Abort, even when all 20 slots
    // are already counted.
    m_filled = std::make_unique<CSemaphore>(0, kSlots + 1);
    m_writerActive = m_readerActive = true;
    m_writerAbort = m_readerAbort = false;
}

// Frees the records but leaves the semaphore counts alone, so the queue needs a Rearm before it is
// used again.
void CSampleQueue::Clear()
{
    std::lock_guard lk(m_lock);
    m_records.clear();
}

// ---- AVIDemuxOutputPin -------------------------------------------------------------------------

AVIDemuxOutputPin::AVIDemuxOutputPin(AVIDemultiplexor* filter, CCritSec* lock, HRESULT* phr, const QString& name,
                                     Role role)
    : CBaseOutputPin("AVIDemuxOutputPin", filter, lock, phr, name), CSeekingForwarder(filter), m_demux(filter),
      m_role(role)
{
}

// The thread is stopped here, while m_demux and m_role still exist, because ThreadProc uses both.
AVIDemuxOutputPin::~AVIDemuxOutputPin() { thread::Stop(); }

HRESULT AVIDemuxOutputPin::CheckMediaType(const CMediaType* pmt)
{
    // Each pin offers and accepts exactly one type, the one BuildMediaTypes gave it; a null type
    // is turned down like a wrong one.
    return pmt && *pmt == m_type ? S_OK : S_FALSE;
}

HRESULT AVIDemuxOutputPin::GetMediaType(int iPosition, CMediaType* pmt)
{
    if (!pmt) return E_POINTER;
    if (iPosition < 0) return E_INVALIDARG;
    if (iPosition > 0) return VFW_S_NO_MORE_ITEMS;
    *pmt = m_type;
    return S_OK;
}

HRESULT AVIDemuxOutputPin::SetMediaType(const CMediaType* pmt)
{
    HRESULT hr = CBaseOutputPin::SetMediaType(pmt);
    if (FAILED(hr)) return hr;
    return pmt && *pmt == m_type ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT AVIDemuxOutputPin::DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* props)
{
    if (!alloc || !props) return E_POINTER;
    props->cBuffers = 10;
    // The size comes from OpenFile, so the file must be open before the pin connects. The granted
    // size is not compared here; the reader threads ask each sample for its size.
    props->cbBuffer = m_bufferSize;
    props->cbAlign = 1;
    props->cbPrefix = 0;
    ALLOCATOR_PROPERTIES actual;
    return alloc->SetProperties(props, &actual);
}

HRESULT AVIDemuxOutputPin::Active()
{
    HRESULT hr = CBaseOutputPin::Active();
    if (FAILED(hr)) return hr;
    // The reader starts only after the base class has succeeded, since it asks for delivery
    // buffers right away.
    StartReader();
    return hr;
}

void AVIDemuxOutputPin::StartReader()
{
    if (IsConnected() && !IsHeld()) thread::Start();
}

HRESULT AVIDemuxOutputPin::Inactive()
{
    // The base class goes first so that a reader waiting for a buffer is let go before Stop joins
    // it.
    HRESULT hr = CBaseOutputPin::Inactive();
    thread::Stop(); // joins unless called on the reader itself
    return hr;
}

DWORD AVIDemuxOutputPin::ThreadProc()
{
    return m_role == Role::Meta ? m_demux->MetaThread(this) : m_demux->StreamThread(this);
}

HRESULT AVIDemuxOutputPin::SetTimeFormat(const GUID* format)
{
    // Checked before the acting pin, so null gives E_POINTER on every pin.
    if (!format) return E_POINTER;
    if (!ActsForOwner()) return E_NOTIMPL;
    return CSeekingForwarder::SetTimeFormat(format);
}

// ---- AVIDemultiplexor --------------------------------------------------------------------------

AVIDemultiplexor::AVIDemultiplexor() : CBaseFilter("AVIDemultiplexor", nullptr, &m_csFilter, CLSID_VoktAviDemultiplexor)
{
}

AVIDemultiplexor::~AVIDemultiplexor()
{
    // A thread blocked in Push or Pop would never end, so the queue is aborted before the threads
    // are joined. The file and queue they use must outlive them.
    m_queue.Abort();
    for (auto* p : {m_video.get(), m_audio.get(), m_meta.get()})
        if (p) p->thread::Stop();
    m_queue.Clear();
}

HRESULT AVIDemultiplexor::OpenFile(const QString& path, int32_t* reason)
{
    HRESULT hr = S_OK;
    // The video pin is made once and kept over further calls, even when the open fails; audio and
    // meta are made anew for each file.
    if (!m_video) m_video = std::make_unique<AVIDemuxOutputPin>(this, &m_csFilter, &hr, "Video", AVIDemuxOutputPin::Role::Video);
    m_audio.reset();
    m_meta.reset();
    IncrementPinVersion();
    int32_t r = 0;
    hr = m_file.Open(path, &r);
    if (reason) *reason = r;
    if (r != AVIOPEN_OK) return hr;
    if (m_file.HasAudio())
        m_audio = std::make_unique<AVIDemuxOutputPin>(this, &m_csFilter, &hr, "Audio", AVIDemuxOutputPin::Role::Audio);
    m_meta = std::make_unique<AVIDemuxOutputPin>(this, &m_csFilter, &hr, "Meta", AVIDemuxOutputPin::Role::Meta);
    m_video->SetBufferSize(long(m_file.VideoBufferSize()));
    if (m_audio) m_audio->SetBufferSize(long(m_file.AudioBufferSize()));
    m_meta->SetBufferSize(long(kMetaSampleSize));
    m_duration = m_file.Duration();
    // The first segment covers the whole file until a seek changes it.
    m_stop = m_duration;
    m_start = 0;
    BuildMediaTypes();
    IncrementPinVersion();
    return S_OK;
}

void AVIDemultiplexor::BuildMediaTypes()
{
    const auto& vf = m_file.VideoFormat();
    CMediaType v;
    v.subtype = MEDIASUBTYPE_dvsd;
    v.bFixedSizeSamples = FALSE;
    v.lSampleSize = 1;
    v.bTemporalCompression = FALSE;
    if (m_file.FileType() == 1) {
        v.majortype = MEDIATYPE_Interleaved;
        v.formattype = FORMAT_DvInfo;
        std::vector<uint8_t> f = vf;
        // An AAUX source pack announcing "no audio" in its mode nibble is passed on as mode 0.
        if (f.size() > 1 && (f[1] & 0x0F) == 0x0F) f[1] &= 0xF0;
        v.SetFormat(f.data(), ULONG(f.size()));
    } else {
        v.majortype = MEDIATYPE_Video;
        v.formattype = FORMAT_VideoInfo;
        std::vector<uint8_t> f(48, 0);
        // In a VIDEOINFOHEADER the average time per frame stands at offset 40 and the bitmap
        // header starts at 48, where the file's own format is appended. 25 frames per second give
        // 400000 units of 100 ns.
        PutLE64(f.data() + 40, uint64_t(int64_t(10000000.0 / m_file.FrameRate())));
        f.insert(f.end(), vf.begin(), vf.end());
        v.SetFormat(f.data(), ULONG(f.size()));
    }
    m_video->SetType(v);
    if (m_audio) {
        std::vector<uint8_t> af = m_file.AudioFormat();
        // A 16-byte PCM format (no size of extra bytes) is given its cbSize of 0, as wave formats are read.
        if (af.size() < 18) af.resize(18, 0);
        CMediaType a;
        a.majortype = MEDIATYPE_Audio;
        a.subtype = MEDIASUBTYPE_PCM;
        a.formattype = FORMAT_WaveFormatEx;
        a.SetFormat(af.data(), ULONG(af.size()));
        a.SetSampleSize(m_file.AudioBlockAlign());
        a.bTemporalCompression = FALSE;
        m_audio->SetType(a);
    }
    m_meta->SetType(MetaStreamType(kMetaSampleSize));
}

int AVIDemultiplexor::GetPinCount() { return (m_video ? 1 : 0) + (m_audio ? 1 : 0) + (m_meta ? 1 : 0); }

CBasePin* AVIDemultiplexor::GetPin(int n)
{
    if (n == 0) return m_video.get();
    // Indexes have no gap: without audio the meta pin moves up to 1, and 2 gives null.
    if (n == 1) return m_audio ? static_cast<CBasePin*>(m_audio.get()) : m_meta.get();
    if (n == 2 && m_audio) return m_meta.get();
    return nullptr;
}

HRESULT AVIDemultiplexor::Stop()
{
    // Wakes threads blocked on the queue first, because stopping the pins joins them. The records
    // are freed once the threads are gone.
    m_queue.Abort();
    HRESULT hr = CBaseFilter::Stop();
    m_queue.Clear();
    return hr;
}

HRESULT AVIDemultiplexor::Pause()
{
    {
        // When already paused or running, the threads may be waiting on the semaphores, so the
        // queue is left alone then.
        CAutoLock lock(&m_csFilter);
        // Coming from stopped the queue is still aborted by Stop; the threads about to start need it armed.
        if (m_State == State_Stopped) m_queue.Rearm();
    }
    return CBaseFilter::Pause();
}

void AVIDemultiplexor::GetSeekingSegment(LONGLONG* start, LONGLONG* stop, double* rate)
{
    {
        // The two locks are taken one after the other, never together, so no lock order has to be
        // kept.
        std::lock_guard lock(m_segmentLock);
        if (start) *start = m_start;
        if (stop) *stop = m_stop;
    }
    std::lock_guard lk(m_seekLock);
    if (rate) *rate = m_rate;
}

HRESULT AVIDemultiplexor::SeekStop(LONGLONG stop)
{
    std::lock_guard lock(m_segmentLock);
    // Running threads keep the stop they copied at their start; the next ones to start pass this
    // one on.
    m_stop = stop;
    return S_OK;
}

void AVIDemultiplexor::SeekRate(double rate)
{
    std::lock_guard lk(m_seekLock);
    // Used by threads started from now on, as each copies the rate once.
    m_rate = rate;
}

HRESULT AVIDemultiplexor::Seek(REFERENCE_TIME start, REFERENCE_TIME stop, double rate)
{
    bool active;
    {
        CAutoLock lock(&m_csFilter);
        active = m_State != State_Stopped;
    }
    AVIDemuxOutputPin* pins[] = {m_audio.get(), m_video.get(), m_meta.get()};
    if (active) {
        // The flush frees threads held up downstream and the abort frees those waiting on the
        // queue; only then can they be joined. Rearm follows the joins because it replaces the
        // semaphores, and the flush ends before any new data is sent.
        for (auto* p : pins)
            if (p && p->IsConnected()) p->DeliverBeginFlush();
        m_queue.Abort();
        for (auto* p : pins)
            if (p && p->IsConnected()) p->thread::Stop();
        m_queue.Rearm();
        for (auto* p : pins)
            if (p && p->IsConnected()) p->DeliverEndFlush();
    }
    if (m_video) {
        start = std::min(start, m_duration);
        const auto& table = m_file.Video().table;
        if (start < m_file.Video().duration && !table.empty()) {
            // Finds the last frame at or before the wanted time: with frames at 0, 400000 and
            // 800000, a start of 500000 becomes 400000. Audio and meta start from this same time,
            // so the streams stay together.
            auto it = table.upper_bound(start);
            if (it != table.begin()) --it;
            {
                std::lock_guard lock(m_segmentLock);
                m_start = it->first;
                m_stop = stop;
            }
            std::lock_guard lk(m_seekLock);
            m_rate = rate;
        }
    }
    // A stopped filter only keeps the new segment; its threads start when the pins go active.
    if (active) StartReaders();
    return S_OK;
}

void AVIDemultiplexor::StartReaders()
{
    for (auto* p : {m_audio.get(), m_video.get(), m_meta.get()})
        if (p) p->StartReader();
}

void AVIDemultiplexor::MakeMetaRecord(IMediaSample* sample, bool last)
{
    // Without a reader on the meta pin nothing would empty the queue, and the video thread would
    // block once 20 records were waiting.
    if (!m_meta || !m_meta->IsConnected()) return;
    auto r = std::make_unique<AviMetaRecord>();
    r->end = last;
    sample->GetTime(&r->start, &r->stop);
    LONGLONG ms = 0, me = 0;
    // -1 marks a frame without a media time; MetaThread then sets none.
    r->mediaTime = SUCCEEDED(sample->GetMediaTime(&ms, &me)) ? ms : -1;
    r->syncPoint = sample->IsSyncPoint() == S_OK;
    r->preroll = sample->IsPreroll() == S_OK;
    r->discontinuity = sample->IsDiscontinuity() == S_OK;
    BYTE* data = nullptr;
    sample->GetPointer(&data);
    const long len = sample->GetActualDataLength();
    if (data && len > 0) dv::FillPackTable(r->packs, std::span<const uint8_t>(data, size_t(len)));
    // The sample's times were already divided by the rate, so the meta sample carries exactly
    // those of its frame.
    r->frameRateCode = FrameRateCodeOf(r->packs, dv::SequenceCount(size_t(std::max(0L, len))));
    m_queue.Push(r); // a refused record is freed with r
}

DWORD AVIDemultiplexor::StreamThread(AVIDemuxOutputPin* pin)
{
    const bool video = pin->GetRole() == AVIDemuxOutputPin::Role::Video;
    REFERENCE_TIME start, stop;
    double rate;
    {
        std::lock_guard lock(m_segmentLock);
        start = m_start;
        stop = m_stop;
    }
    {
        std::lock_guard lk(m_seekLock);
        rate = m_rate;
    }
    // The times below are divided by the rate, so zero and negative rates play as 1.
    if (rate <= 0) rate = 1.0;
    // The stop time is only announced downstream; the loop below reads on to the end of the table.
    pin->DeliverNewSegment(start, stop, rate);

    const AviStreamRecord& s = video ? m_file.Video() : m_file.Audio();
    const auto& table = s.table;
    if (table.empty()) {
        pin->DeliverEndOfStream();
        return 0;
    }
    // t is the stream time that counts as zero for this segment, and E the start of the next
    // sample relative to it.
    REFERENCE_TIME t = start;
    REFERENCE_TIME E = 0;
    uint32_t skip = 0;
    std::map<int64_t, int64_t>::const_iterator it;
    if (video) {
        if (start < s.duration) {
            it = table.upper_bound(start);
            if (it != table.begin()) --it;
        } else {
            // A start past the video's end falls on the last frame. The table is not empty here,
            // so prev is valid.
            it = std::prev(table.end());
        }
    } else {
        const REFERENCE_TIME offset = m_file.AudioStartOffset();
        // Audio that begins later than the video is shifted: with an offset of 400000 and a start
        // of 0, t is -400000 and a chunk at 0 gets the time 400000.
        t = offset > 0 ? start - offset : start;
        if (t >= s.duration) {
            pin->DeliverEndOfStream();
            return 0;
        }
        it = table.upper_bound(t);
        if (it != table.begin()) --it;
        E = it->first - t;
        // The chunk begins before the start, so whole sample blocks are skipped. At a rate of
        // 48000 and a block of 4 bytes, E = -1000 covers 4.8 blocks: 4 are skipped, which is 16
        // bytes, and E becomes -167.
        if (E < 0) {
            const double D = 10000000.0 / m_file.AudioRate();
            const int64_t L = int64_t(double(-E) / D);
            skip = uint32_t(int64_t(m_file.AudioBlockAlign()) * L);
            E += int64_t(double(L) * D);
        }
    }
    // A start on an entry without data goes back to the nearest earlier one that has some, and E
    // moves back by the same time. If there is none, the loop below walks forward to the first
    // entry with data.
    if (it->second == AviStreamRecord::kNoData) {
        auto back = it;
        while (back != table.begin() && back->second == AviStreamRecord::kNoData) --back;
        E -= it->first - back->first;
        it = back;
    }
    if (pin->StopRequested()) {
        pin->DeliverEndOfStream();
        return 0;
    }

    bool first = true;
    for (;;) {
        if (it->second == AviStreamRecord::kNoData) {
            ++it;
            if (it == table.end()) break;
            // E is set again after a gap, so the next sample starts at its own table time.
            E = it->first - t;
            continue;
        }
        ComPtr<IMediaSample> sample;
        if (FAILED(pin->GetDeliveryBuffer(&sample, nullptr, nullptr, 0)) || !sample) break;
        BYTE* buf = nullptr;
        sample->GetPointer(&buf);
        const uint32_t got = m_file.ReadChunk(it->second, buf, uint32_t(std::max(0L, sample->GetSize())),
                                              first ? skip : 0);
        if (got == 0) break;
        sample->SetActualDataLength(long(got));
        sample->SetSyncPoint(TRUE);
        sample->SetDiscontinuity(first ? TRUE : FALSE);
        if (video) {
            // The frame number is the entry's time times the frame rate, rounded: 400000 at 25
            // frames per second is frame 1.
            LONGLONG n = LONGLONG(double(it->first) * m_file.FrameRate() / 10000000.0 + 0.5), n1 = n + 1;
            sample->SetMediaTime(&n, &n1);
        }
        auto next = std::next(it);
        const bool last = next == table.end();
        // A sample lasts until the next entry, and the last one until the stream's duration.
        const REFERENCE_TIME N = (last ? s.duration : next->first) - t;
        // At rate 2, a frame from 400000 to 800000 is stamped 200000 to 400000.
        REFERENCE_TIME ts = REFERENCE_TIME(double(E) / rate), te = REFERENCE_TIME(double(N) / rate);
        sample->SetTime(&ts, &te);
        // Made before Deliver, while the buffer still holds the frame as read. This can block
        // until the meta thread frees a slot.
        if (video) MakeMetaRecord(sample.Get(), last);
        const HRESULT hr = pin->Deliver(sample.Get());
        if (video && hr != S_OK) break;
        E = N;
        first = false;
        if (last) break;
        sample = nullptr;
        if (pin->StopRequested()) break;
        it = next;
    }
    pin->DeliverEndOfStream();
    return 0;
}

DWORD AVIDemultiplexor::MetaThread(AVIDemuxOutputPin* pin)
{
    REFERENCE_TIME start, stop;
    double rate;
    {
        std::lock_guard lock(m_segmentLock);
        start = m_start;
        stop = m_stop;
    }
    {
        std::lock_guard lk(m_seekLock);
        rate = m_rate;
    }
    pin->DeliverNewSegment(start, stop, rate);
    if (pin->StopRequested()) {
        pin->DeliverEndOfStream();
        return 0;
    }
    for (;;) {
        std::unique_ptr<AviMetaRecord> r = m_queue.Pop();
        // No end of stream is sent on this path.
        if (!r) return 0; // aborted: a seek or stop is under way
        ComPtr<IMediaSample> sample;
        if (FAILED(pin->GetDeliveryBuffer(&sample, nullptr, nullptr, 0)) || !sample) break;
        sample->SetTime(&r->start, &r->stop);
        if (r->mediaTime >= 0) {
            LONGLONG m0 = r->mediaTime, m1 = r->mediaTime + 1;
            sample->SetMediaTime(&m0, &m1);
        }
        sample->SetSyncPoint(r->syncPoint);
        sample->SetPreroll(r->preroll);
        sample->SetDiscontinuity(r->discontinuity);
        BYTE* buf = nullptr;
        sample->GetPointer(&buf);
        // The sample is filled only when the buffer holds all of it.
        if (!buf || sample->GetSize() < long(kMetaSampleSize)) break;
        // The code is written low byte first, followed by the packs in index order, 5 bytes each:
        // pack 2 starts at byte 14.
        PutLE32(buf, uint32_t(r->frameRateCode));
        for (int i = 0; i < 256; ++i) std::memcpy(buf + 4 + 5 * i, r->packs.entry[i].data(), 5);
        sample->SetActualDataLength(long(kMetaSampleSize));
        // Kept aside because the record is freed before Deliver, which may block for long.
        const bool last = r->end;
        r.reset();
        const HRESULT hr = pin->Deliver(sample.Get());
        // The record of the video's last frame ends this thread too; waiting for another would
        // block until an abort.
        if (hr != S_OK || last) break;
        sample = nullptr;
        if (pin->StopRequested()) break;
    }
    pin->DeliverEndOfStream();
    return 0;
}

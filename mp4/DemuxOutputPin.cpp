// The output pins of the MP4 demultiplexer: media types, allocator, seeking, and the delivery thread that
// walks a track's sample tables from the key frame before the start to the sample at the stop.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "foundation/MetaStreamType.h"
#include "foundation/PinHelpers.h"
#include "mp4/Mpeg4Demultiplexor.h"
#include "platform/graph/FormatBlocks.h"

namespace
{

const GUID kRleSubtype = FourCCGuid(MakeFourCC('r', 'l', 'e', ' '));

// A time computed in floating point, truncated toward zero and kept inside the 64-bit range.
// Audio delivered ahead of the start while the graph is paused.
constexpr int64_t kPausedAudioAhead = 1000000;

int64_t TruncTime(double t)
{
    if (!(t == t))
        return 0;
    if (t >= 9.2e18)
        return INT64_MAX;
    if (t <= -9.2e18)
        return INT64_MIN;
    return int64_t(t);
}

// The dwFlags of an MPEG2VIDEOINFO block: the length-prefix size of 'avc1' samples.
int32_t Mpeg2VideoFlags(const CMediaType &mt)
{
    if (mt.formattype != FORMAT_MPEG2Video || mt.cbFormat < 132 || !mt.pbFormat)
        return 0;
    const uint8_t *p = mt.pbFormat + 128;
    return int32_t(p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24));
}

} // namespace

DemuxOutputPin::DemuxOutputPin(HRESULT *phr, CCritSec *lock, CMP4Track *track, Mpeg4Demultiplexor *filter,
                               const QString &name)
    : CBaseOutputPin("DemuxOutputPin", filter, lock, phr, name), CSeekingForwarder(filter), m_track(track),
      m_demux(filter)
{
}

DemuxOutputPin::~DemuxOutputPin()
{
    StopThread();
}

bool DemuxOutputPin::IsVideo() const
{
    return m_track && m_track->IsVideo();
}

bool DemuxOutputPin::IsAudio() const
{
    return m_track && m_track->IsAudio();
}

void DemuxOutputPin::AttachSecondTrack(CMP4Track *second)
{
    const int32_t size = std::max(m_track->GetBufferSampleSize(), second->GetBufferSampleSize());
    try {
        m_left.assign(size_t(std::max(size, 0)), 0);
        m_right.assign(size_t(std::max(size, 0)), 0);
    } catch (const std::bad_alloc &) {
        m_left.clear();
        m_right.clear();
        return;
    }
    m_second = second;
    m_interleaveSize = 2 * size;
}

void DemuxOutputPin::StartThread()
{
    if (IsConnected() && !IsHeld())
        thread::Start();
}

void DemuxOutputPin::StopThread()
{
    StopEvent().Set();
    m_demux->WakeMeta();
    m_demux->WakePaused();
    thread::Stop();
}

HRESULT DemuxOutputPin::Active()
{
    HRESULT hr = CBaseOutputPin::Active();
    if (FAILED(hr))
        return hr;
    StartThread();
    return hr;
}

HRESULT DemuxOutputPin::Inactive()
{
    if (m_demux->MetaFlowControl) {
        m_demux->MetaFlowControl = false;
        m_demux->m_metaEvent.Set();
    }
    HRESULT hr = CBaseOutputPin::Inactive();
    StopThread();
    return hr;
}

HRESULT DemuxOutputPin::Run(REFERENCE_TIME)
{
    return S_OK;
}

void DemuxOutputPin::AdjustForJoin(CMediaType *mt)
{
    if (!m_second || mt->formattype != FORMAT_WaveFormatEx || mt->cbFormat < 18 || !mt->pbFormat)
        return;
    uint8_t *w = mt->pbFormat;
    std::memcpy(m_savedFormat, w, 18);
    m_haveSavedFormat = true;
    const int tag = w[0] | (w[1] << 8), channels = w[2] | (w[3] << 8), bits = w[14] | (w[15] << 8);
    if (tag != 1 || channels != 1 || bits != 16)
        return;
    const uint32_t rate = uint32_t(w[4]) | (uint32_t(w[5]) << 8) | (uint32_t(w[6]) << 16) | (uint32_t(w[7]) << 24);
    const uint32_t bytes = rate * 4;
    w[2] = 2;
    w[3] = 0;
    w[8] = uint8_t(bytes);
    w[9] = uint8_t(bytes >> 8);
    w[10] = uint8_t(bytes >> 16);
    w[11] = uint8_t(bytes >> 24);
    w[12] = 4;
    w[13] = 0;
}

HRESULT DemuxOutputPin::GetMediaType(int iPosition, CMediaType *pmt)
{
    if (!pmt)
        return E_POINTER;
    if (iPosition < 0)
        return E_INVALIDARG;
    if (!m_track) {
        if (iPosition > 0)
            return VFW_S_NO_MORE_ITEMS;
        *pmt = MetaStreamType(ULONG(kMP4MetaSampleSize));
        return S_OK;
    }
    if (!m_track->GetFormat()->GetMediaType(iPosition, pmt))
        return VFW_S_NO_MORE_ITEMS;
    AdjustForJoin(pmt);
    return S_OK;
}

HRESULT DemuxOutputPin::CheckMediaType(const CMediaType *pmt)
{
    if (!pmt)
        return E_POINTER;
    if (!m_track)
        return S_OK;
    CMediaType offered;
    for (int i = 0; GetMediaType(i, &offered) == S_OK; ++i)
        if (offered == *pmt)
            return S_OK;
    return S_FALSE;
}

HRESULT DemuxOutputPin::SetMediaType(const CMediaType *pmt)
{
    HRESULT hr = CBaseOutputPin::SetMediaType(pmt);
    if (FAILED(hr) || !m_track)
        return hr;
    CMediaType agreed = *pmt;
    if (m_second && m_haveSavedFormat && agreed.formattype == FORMAT_WaveFormatEx && agreed.cbFormat >= 18)
        std::memcpy(agreed.pbFormat, m_savedFormat, 18); // the format knows only the mono type it offered
    if (!m_track->GetFormat()->SetMediaType(agreed))
        return VFW_E_TYPE_NOT_ACCEPTED;
    m_lengthSize = 0;
    if (pmt->majortype == MEDIATYPE_Video && pmt->subtype == MEDIASUBTYPE_AVC1)
        m_lengthSize = Mpeg2VideoFlags(*pmt);
    return hr;
}

HRESULT DemuxOutputPin::CompleteConnect(IPin *pReceivePin)
{
    HRESULT hr = CBaseOutputPin::CompleteConnect(pReceivePin);
    if (FAILED(hr))
        return hr;
    return m_demux->CheckVideoDecoder(this, pReceivePin);
}

HRESULT DemuxOutputPin::DecideBufferSize(IMemAllocator *alloc, ALLOCATOR_PROPERTIES *props)
{
    if (!alloc || !props)
        return E_POINTER;
    ALLOCATOR_PROPERTIES request = *props;
    request.cBuffers = 100;
    if (!m_track) {
        request.cbBuffer = long(kMP4MetaSampleSize);
    } else {
        FormatHandler *h = m_track->GetFormat()->GetHandler();
        if (!h)
            return VFW_E_TYPE_NOT_ACCEPTED;
        const int32_t n = m_second ? m_interleaveSize : m_track->GetBufferSampleSize();
        request.cbBuffer = std::max<long>(1, h->OutputBufferSize(n));
    }
    ALLOCATOR_PROPERTIES actual;
    return alloc->SetProperties(&request, &actual);
}

HRESULT DemuxOutputPin::Notify(IBaseFilter *, Quality q)
{
    std::lock_guard lk(m_pinLock);
    m_lateness = q.Late;
    return S_OK;
}

// ---- Seeking -------------------------------------------------------------------------------------

HRESULT DemuxOutputPin::SetRate(double rate)
{
    // A rate of 0 or below would divide every time by it.
    if (!(rate > 0))
        return E_INVALIDARG;
    return CSeekingForwarder::SetRate(rate);
}

// ---- Delivery ------------------------------------------------------------------------------------

int32_t DemuxOutputPin::ReadSampleInto(IMediaSample *sample, FormatHandler *handler, int64_t offset, int32_t size)
{
    BYTE *p = nullptr;
    if (FAILED(sample->GetPointer(&p)) || !p)
        return 0;
    return handler->ReadSample(p, int32_t(sample->GetSize()), m_demux->Movie(), offset, size);
}

int32_t DemuxOutputPin::ReadJoined(int32_t v, int64_t offset, int32_t size, uint8_t *out, int32_t capacity,
                                   FormatHandler *h)
{
    const int32_t half = m_interleaveSize / 2;
    if (size > half || int64_t(size) * 2 > capacity)
        return 0;
    const int32_t r1 = h->ReadSample(m_left.data(), half, m_demux->Movie(), offset, size);
    if (r1 <= 0)
        return 0;
    // The right channel: the second track's own samples v, v + 1, ... as they lie in the file; silence
    // where it has none.
    std::memset(m_right.data(), 0, size_t(r1));
    CMP4SampleTable *st = m_second->GetSampleTable();
    const int32_t frame = std::max(1, st->GetFixedSampleSize());
    std::unique_ptr<FormatHandler> rightHandler = m_second->GetFormat()->CreateHandler();
    int32_t done = 0;
    int32_t k = v;
    while (done < r1 && k < st->GetSampleCount()) {
        const int32_t run = st->GetContiguousRun(k, (r1 - done + frame - 1) / frame, &m_secondChunks);
        if (run <= 0)
            break;
        const int32_t bytes = std::min(run * frame, r1 - done);
        const int32_t got = rightHandler->ReadSample(m_right.data() + done, half - done, m_demux->Movie(),
                                                     st->GetSampleOffset(k, &m_secondChunks), bytes);
        if (got <= 0)
            break; // the rest stays silent
        done += got;
        k += run;
    }
    const int32_t frames = r1 / 2;
    for (int32_t i = 0; i < frames; ++i) {
        out[4 * i] = m_left[2 * i];
        out[4 * i + 1] = m_left[2 * i + 1];
        out[4 * i + 2] = m_right[2 * i];
        out[4 * i + 3] = m_right[2 * i + 1];
    }
    return frames * 4;
}

int32_t DemuxOutputPin::HiddenSamplesBelow(int32_t v)
{
    const CMP4Track::ShownSamples &s = m_demux->m_shownVideo;
    if (!m_track || m_track != m_demux->m_videoTrack || (s.hiddenBefore == 0 && s.hiddenAfter == 0))
        return 0;
    // Left out are the first samples and the last ones: only those two stretches are looked at.
    CMP4SampleTimeTable *times = m_track->GetTimeTable();
    const int32_t lead = std::min(v, s.lastHiddenBefore + 1);
    int32_t n = 0;
    for (int32_t i = 0; i < lead; ++i)
        n += m_track->IsShownTime(times->GetSampleTime(i)) ? 0 : 1;
    for (int32_t i = std::max(lead, s.firstHiddenAfter); i < v; ++i)
        n += m_track->IsShownTime(times->GetSampleTime(i)) ? 0 : 1;
    return n;
}

void DemuxOutputPin::QueueMetaItem(IMediaSample *s, int64_t index, int64_t frameTime, bool discontinuity)
{
    auto item = std::make_unique<MP4MetaItem>();
    REFERENCE_TIME ts = 0, te = 0;
    s->GetTime(&ts, &te);
    item->start = ts;
    item->stop = te;
    item->syncPoint = s->IsSyncPoint() == S_OK;
    item->preroll = s->IsPreroll() == S_OK;
    item->discontinuity = s->IsDiscontinuity() == S_OK;
    item->sample.frameNumber = index;
    item->sample.frameTime = frameTime;
    BYTE *data = nullptr;
    s->GetPointer(&data);
    const int32_t length = int32_t(std::max(0L, s->GetActualDataLength()));
    switch (m_demux->m_videoTrack ? m_demux->m_videoTrack->Kind() : 0) {
    case MP4_KIND_H264:
        item->sample.frameType = GetH264FrameType(data, length, m_lengthSize);
        break;
    case MP4_KIND_MPEG2:
        item->sample.frameType = GetMpeg2FrameType(data, length);
        break;
    case MP4_KIND_MPEG4:
        item->sample.frameType = GetMpeg4FrameType(data, length);
        break;
    default:
        item->sample.frameType = MP4_FRAME_UNKNOWN;
        break;
    }
    FillMetaGps(m_demux->Movie(), m_demux->m_nmeaTrack, frameTime, item->sample);
    m_demux->AddMetaItem(ts, item, discontinuity); // an item not taken is freed here
}

ComPtr<IMediaSample> DemuxOutputPin::SplitAudio(ComPtr<IMediaSample> sample, REFERENCE_TIME ts, REFERENCE_TIME te,
                                                long chunk)
{
    const int64_t L = sample->GetActualDataLength();
    const int64_t C = chunk;
    const int64_t D = te - ts;
    if (m_chunkTail.size() < size_t(sample->GetSize())) {
        try {
            // As large as the delivery buffer: a joined stereo sample is twice a track's largest sample.
            m_chunkTail.assign(size_t(sample->GetSize()), 0);
        } catch (const std::bad_alloc &) {
            m_chunkTail.clear();
            return sample;
        }
    }
    BYTE *p = nullptr;
    sample->GetPointer(&p);
    std::memcpy(m_chunkTail.data(), p + C, size_t(L - C));
    REFERENCE_TIME s0 = ts, s1 = ts + C * D / L;
    sample->SetTime(&s0, &s1);
    sample->SetActualDataLength(long(C));
    Deliver(sample.Get());
    int64_t r = L - C;
    size_t cursor = 0;
    REFERENCE_TIME pieceStart = s1;
    while (r > 0) {
        ComPtr<IMediaSample> piece;
        if (FAILED(GetDeliveryBuffer(&piece, nullptr, nullptr, 0)) || !piece)
            return nullptr; // the rest is dropped
        const int64_t n = std::min(r, C);
        const REFERENCE_TIME pieceEnd = r - n > 0 ? ts + (L - r + n) * D / L : te;
        BYTE *q = nullptr;
        piece->GetPointer(&q);
        std::memcpy(q, m_chunkTail.data() + cursor, size_t(n));
        piece->SetActualDataLength(long(n));
        REFERENCE_TIME a = pieceStart, b = pieceEnd;
        piece->SetTime(&a, &b);
        piece->SetSyncPoint(TRUE);
        cursor += size_t(n);
        r -= n;
        pieceStart = pieceEnd;
        if (r > 0)
            Deliver(piece.Get());
        else
            return piece;
    }
    return nullptr;
}

void DemuxOutputPin::EndVideoStream(bool deliverHeld)
{
    m_demux->EndMetaStream();
    if (m_demux->VideoDelayDepth > 0) {
        if (deliverHeld) {
            while (!m_demux->m_videoDelay.empty()) {
                ComPtr<IMediaSample> s = std::move(m_demux->m_videoDelay.front());
                m_demux->m_videoDelay.pop_front();
                Deliver(s.Get());
            }
        } else {
            m_demux->ClearVideoDelayQueue();
        }
    }
}

DWORD DemuxOutputPin::ThreadProc()
{
    if (!m_track)
        return MetaThreadProc();
    if (!IsConnected())
        return 0;
    CMP4SampleFormat *format = m_track->GetFormat();
    FormatHandler *handler = format->GetHandler();
    if (!handler) {
        m_demux->NotifyEvent(EC_STREAM_ERROR_STOPPED, VFW_E_TYPE_NOT_ACCEPTED, 0);
        return 0;
    }
    const bool video = IsVideo();
    const bool audio = IsAudio();
    const int32_t kind = m_track->Kind();
    if (video && m_demux->VideoDelayDepth > 0)
        m_demux->ClearVideoDelayQueue();
    const bool running = m_demux->m_State == State_Running;
    CMP4SampleTimeTable *times = m_track->GetTimeTable();
    CMP4SampleTable *table = m_track->GetSampleTable();
    CMP4SyncSampleTable *sync = m_track->GetSyncTable();
    CMP4Movie *movie = m_demux->Movie();

    bool found = false;
    int64_t minLast = times->GetSampleDuration(2, &found);
    if (minLast == 0)
        minLast = times->GetSampleDuration(3, &found);

    REFERENCE_TIME start = 0, stop = 0;
    double rate = 1.0;
    m_demux->GetSegment(&start, &stop, &rate);
    DeliverNewSegment(start, stop, rate);
    {
        std::lock_guard lk(m_pinLock);
        m_lateness = 0;
    }

    // Sound runs on the picture's clock: a track's times less its edit's start are the movie's, and the
    // picture's are the movie's plus the video edit's start (a cut clip's sound would otherwise play from
    // the track's start, and the encoder's priming samples ahead of the picture).
    CMP4Track *const videoTrack = m_demux->m_videoTrack;
    const int64_t shift = audio && videoTrack != m_track
                              ? mp4::SubWrap(videoTrack ? videoTrack->GetEditMediaTime() : 0, m_track->GetEditMediaTime())
                              : 0;
    const auto timeOf = [&](int32_t i) { return mp4::AddWrap(times->GetSampleTime(i), shift); };
    const int64_t shownUntil = audio ? m_track->GetShownUntil() : INT64_MAX;

    const int32_t count = table->GetSampleCount();
    const int64_t total = mp4::AddWrap(times->GetTotalDuration(), shift);
    REFERENCE_TIME from = start >= total ? total - 1 : start;
    // The sound starts with the unit that holds the start.
    int32_t v = sync->GetKeyFrameAtOrBefore(times->GetSampleAtTime(mp4::SubWrap(from, shift)));
    // Nor does it start before the unit that holds the edit's start, where the segment starts before the
    // movie does (the pictures' reorder delay ahead of their first).
    if (audio && m_track->GetShownFrom() != INT64_MIN)
        v = std::max(v, times->GetSampleAtTime(m_track->GetShownFrom()));
    // Their transforms overlap: a decoder needs the unit before to decode the first one right.
    if (audio && m_demux->AudioLeadIn && v > 0 && (kind == MP4_KIND_AAC || kind == MP4_KIND_AC3))
        --v;
    // A key frame presented after the start (an open group, or a closed one whose pictures are reordered
    // behind a composition delay) cannot lead to it: decoding starts at the group before.
    if (video) {
        const int32_t firstKey = sync->IsKeyFrame(0) ? 0 : sync->GetNextKeyFrame(0);
        if (v > firstKey && times->GetSampleTime(v) > from + 2000)
            v = sync->GetKeyFrameAtOrBefore(v - 1);
    }
    v = std::max(v, 0);
    int32_t last;
    if (stop >= (movie ? movie->durationRefTime : 0)) {
        last = count - 1;
    } else {
        last = times->GetSampleAtTime(mp4::SubWrap(stop, shift));
        if (last == 0 || last >= count)
            last = count - 1;
    }
    // Nor does a run of frames take sound past the edit's end, which is not the movie's.
    if (audio && shownUntil != INT64_MAX) {
        int32_t shownLast = times->GetSampleAtTime(shownUntil);
        if (shownLast > 0 && times->GetSampleTime(shownLast) >= shownUntil)
            --shownLast;
        last = std::min(last, shownLast);
    }
    handler->OnStreamStart();
    bool discontinuity = true, metaBreak = true;
    // Samples before hiddenAt that the edit list leaves out (kept as the walk goes, counted anew after a jump).
    int32_t hiddenAt = 0, hiddenBelow = 0;
    const bool lateSkipping = CurrentMediaType().subtype == kRleSubtype || m_demux->LateFrameMode != 0;
    const int64_t fileLength = movie && movie->GetRoot() ? movie->GetRoot()->GetLength() : 0;
    const long bufferSize = PeekAllocator() ? [&] {
        ALLOCATOR_PROPERTIES props;
        return SUCCEEDED(PeekAllocator()->GetProperties(&props)) ? props.cbBuffer : 0L;
    }()
                                            : 0L;

    // The walk goes forward: each sample's chunk is found from the last one's.
    CMP4SampleTable::ChunkCursor chunks;
    m_secondChunks = {};
    ComPtr<IMediaSample> sample;
    bool endOfStream = false;
    bool delivered = false;
    while (!StopRequested()) {
        if (v > last || v >= count) {
            endOfStream = true;
            break;
        }
        // Paused, the audio renderer is ready with its first sample; the rest of the audio waits for the
        // run here, rather than being decoded only to wait in the renderer's queue. This pin delivers from
        // its own thread, so the pictures go on meanwhile.
        // Sound past the edit's end is not the movie's.
        if (audio && times->GetSampleTime(v) >= shownUntil) {
            endOfStream = true;
            break;
        }
        if (audio && delivered && timeOf(v) - start >= kPausedAudioAhead) {
            m_demux->WaitWhilePaused(this);
            if (StopRequested())
                break;
        }
        // Late skipping: from key frame to key frame while the pictures would be shown late.
        if (lateSkipping) {
            int64_t lateness = 0;
            if (m_demux->LateFrameMode == 0) {
                std::lock_guard lk(m_pinLock);
                lateness = m_lateness;
            } else if (running) {
                REFERENCE_TIME now = 0;
                if (m_demux->StreamTimeNow(&now))
                    lateness = std::max<int64_t>(0, now - (times->GetSampleTime(v) - start));
            }
            const int64_t H = TruncTime(double(times->GetSampleDuration(v, &found)) / rate);
            if (lateness > 2 * H)
                lateness += H;
            while (lateness > H / 2) {
                const int32_t J = sync->GetNextKeyFrame(v);
                if (J <= v || J > last)
                    break;
                const int64_t K = TruncTime(double(times->GetSampleTime(J) - times->GetSampleTime(v)) / rate);
                if (J != v + 1 && K / 2 >= lateness)
                    break;
                lateness -= K;
                v = J;
                discontinuity = true;
            }
        }
        sample = nullptr;
        if (FAILED(GetDeliveryBuffer(&sample, nullptr, nullptr, 0)) || !sample)
            break;
        int64_t d = times->GetSampleDuration(v, &found);
        if (!found) {
            endOfStream = true;
            break;
        }
        const int64_t offset = int64_t(table->GetSampleOffset(v, &chunks));
        int32_t size = table->GetSampleSize(v);
        int32_t n = 1;
        bool skip = false;
        if (m_track->HasPcmFrames()) {
            // Whole runs of PCM frames, of any width, as many as one buffer (for a joined pin one channel)
            // holds: a frame a sample would make a chunk of every frame downstream.
            const int32_t fixed = std::max(1, table->GetFixedSampleSize());
            const long bound = m_second ? m_interleaveSize / 2 : sample->GetSize();
            const int32_t room = int32_t(std::max<long>(1, bound / fixed));
            n = std::max(1, table->GetContiguousRun(v, std::min(room, last - v + 1), &chunks));
            size = n * fixed;
            for (int32_t k = v + 1; k < v + n; ++k)
                d += times->GetSampleDuration(k, &found);
        } else if (size < 4 || d < 1) {
            skip = true;
        }
        if (!skip && size <= 0)
            skip = true;
        // Not all in the file (a cut file, or tables that point past it): skipped, never padded.
        if (!skip && (offset <= 0 || offset + int64_t(size) > fileLength))
            skip = true;
        if (!skip && (m_second ? size > m_interleaveSize / 2 : size > bufferSize)) {
            m_demux->NotifyEvent(EC_STREAM_ERROR_STOPPED, VFW_E_BUFFER_OVERFLOW, 0);
            break;
        }
        int32_t m = 0;
        if (!skip) {
            if (m_second) {
                BYTE *p = nullptr;
                sample->GetPointer(&p);
                m = p ? ReadJoined(v, offset, size, p, int32_t(sample->GetSize()), handler) : 0;
            } else {
                m = ReadSampleInto(sample.Get(), handler, offset, size);
            }
        }
        if (!skip && m > 0) {
            sample->SetActualDataLength(m);
            sample->SetSyncPoint(sync->IsKeyFrame(v) ? TRUE : FALSE);
            const int64_t presentation = times->GetSampleTime(v);
            const int64_t rel = mp4::SubWrap(timeOf(v), start);
            // A picture the edit list leaves out is decoded only for those it leads to, like one before the start.
            const bool shown = !video || m_track->IsShownTime(presentation);
            if ((rel < 0 || !shown) && video && m_demux->m_prerollMarking)
                sample->SetPreroll(TRUE);
            if (v + n - 1 >= last && d < minLast)
                d = minLast;
            // A picture before the start is decoded only to reach it: stamped to end before the start, so that
            // no decoder shows it as the picture the start falls in (DV frames keep their time: every one is
            // a whole picture, and the DV player seeks into the middle of one).
            const int64_t stamped = video && kind != MP4_KIND_DV25 && rel < 0 ? rel - d : rel;
            REFERENCE_TIME ts = TruncTime(double(stamped) / rate);
            REFERENCE_TIME te = kind == MP4_KIND_DV25 ? TruncTime(double(rel + d) / rate) : ts + 1;
            sample->SetTime(&ts, &te);
            if (discontinuity)
                sample->SetDiscontinuity(TRUE);
            if (video) {
                LONGLONG ms = v, me = int64_t(v) + 1;
                sample->SetMediaTime(&ms, &me);
            }
            const long chunk = m_demux->AudioChunkBytes;
            if (audio && chunk > 0 && m > chunk) {
                REFERENCE_TIME full = TruncTime(double(rel + d) / rate);
                sample = SplitAudio(sample, ts, full, chunk);
                if (!sample) {
                    discontinuity = false;
                    m_delivered += n;
                    v += n;
                    continue;
                }
            }
            // A record for each picture shown, numbered among those: the break in the stream goes with the
            // next one queued.
            metaBreak = metaBreak || discontinuity;
            if (video && hiddenAt != v) {
                hiddenBelow = HiddenSamplesBelow(v);
                hiddenAt = v;
            }
            if (video && m_demux->m_metaPin && !m_demux->m_seeking && shown) {
                // The record's time is the frame's time in the movie: the edit list's start in the track off.
                QueueMetaItem(sample.Get(), int64_t(v) - hiddenBelow,
                              TruncTime(double(mp4::SubWrap(presentation, m_demux->m_videoTrack ? m_demux->m_videoTrack->GetEditMediaTime() : 0)) / rate),
                              metaBreak);
                metaBreak = false;
            } else if (video && m_demux->m_metaPin && !m_demux->m_seeking) {
                // A picture past the edit's end closes the group of records held, as a later picture shown would.
                m_demux->CloseMetaGroup(ts);
            }
            if (video) {
                hiddenBelow += shown ? 0 : 1;
                hiddenAt = v + 1;
            }
            discontinuity = false;
            if (video) {
                HRESULT hr = S_OK;
                const int32_t depth = m_demux->VideoDelayDepth;
                if (depth > 0) {
                    m_demux->m_videoDelay.push_back(sample);
                    if (int32_t(m_demux->m_videoDelay.size()) > depth) {
                        ComPtr<IMediaSample> front = std::move(m_demux->m_videoDelay.front());
                        m_demux->m_videoDelay.pop_front();
                        hr = Deliver(front.Get());
                    }
                } else {
                    hr = Deliver(sample.Get());
                }
                if (FAILED(hr) || m_demux->m_seeking)
                    break;
            } else {
                Deliver(sample.Get());
                delivered = true;
            }
            m_delivered += n;
        }
        v += n;
    }
    sample = nullptr;
    if (video)
        EndVideoStream(endOfStream);
    DeliverEndOfStream();
    m_chunkTail.clear();
    m_chunkTail.shrink_to_fit();
    return 0;
}

DWORD DemuxOutputPin::MetaThreadProc()
{
    if (!IsConnected())
        return 0;
    REFERENCE_TIME start = 0, stop = 0;
    double rate = 1.0;
    m_demux->GetSegment(&start, &stop, &rate);
    DeliverNewSegment(start, stop, rate);
    {
        std::lock_guard lk(m_pinLock);
        m_lateness = 0;
    }
    if (m_demux->m_videoTrack) {
        // Past the end of the video's presentation, which begins at its first frame's time, not at 0.
        const int64_t end = mp4::AddWrap(m_demux->m_firstPresentation, m_demux->GetVideoDuration());
        if (start >= end) {
            DeliverEndOfStream();
            return 0;
        }
    }
    while (!StopRequested()) {
        m_demux->WaitForMeta(this);
        if (StopRequested())
            break;
        if (m_demux->PopMetaEnd()) {
            DeliverEndOfStream();
            return 0;
        }
        if (!m_demux->HasQueuedMeta())
            continue;
        ComPtr<IMediaSample> sample;
        if (FAILED(GetDeliveryBuffer(&sample, nullptr, nullptr, 0)) || !sample) {
            // No buffers: the graph is stopping, downstream first. Waits for this thread's stop rather than
            // asking again at once.
            StopEvent().Wait(20);
            continue;
        }
        if (m_demux->FillMetaSample(sample.Get()))
            Deliver(sample.Get());
    }
    return 0;
}

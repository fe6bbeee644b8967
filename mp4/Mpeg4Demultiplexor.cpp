// The filter and its input pin: parsing the movie when the input connects, making the pins, seeking, and
// the queue of camera records between the video pin's thread and the "Meta" pin's thread.
#include "mp4/Mpeg4Demultiplexor.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

#include "platform/codecs/CodecIds.h"
#include "platform/graph/FormatBlocks.h"

using mp4::BoxType;

namespace
{

// The decoders that expect samples before the start position to be marked preroll (and do not show what
// they decode from them): the program's own, the platform's, and the catalogue's FFmpeg decoders.
constexpr CLSID kPrerollDecoders[] = {
    CLSID_OwnAvcDecoder,
    CLSID_OwnMpeg2Decoder,
    CLSID_CMPEG2VidDecoderDS,
    MakeGuid(0x6F513D27, 0x97C3, 0x453C, 0x87, 0xFE, 0xB2, 0x4A, 0xE5, 0x0B, 0x16, 0x01),
    CLSID_FfmpegH264Decoder,
    CLSID_FfmpegMpeg4Decoder,
};

// A mono 16-bit PCM track, the kind two of which are joined into one stereo pin.
bool IsMonoPcm16(CMP4Track *t)
{
    if (t->Kind() != MP4_KIND_PCM)
        return false;
    const CMP4SampleFormat *f = t->GetFormat();
    // The configuration is read as a WAVEFORMATEX, 18 bytes with its trailing size field. Its
    // fields are little-endian, unlike the box fields of the file, so they are put together by
    // hand here.
    if (f->ConfigurationLength() < 18)
        return false;
    const uint8_t *w = f->configuration->data();
    const int tag = w[0] | (w[1] << 8), channels = w[2] | (w[3] << 8);
    const int blockAlign = w[12] | (w[13] << 8), bits = w[14] | (w[15] << 8);
    return tag == 1 && channels == 1 && bits == 16 && blockAlign == 2;
}

// The handler type of a 'trak' box ('vide', 'soun', ...), 0 when it has none.
uint32_t HandlerType(Atom *trak)
{
    // Four bytes of version and flags and four more come before the handler type, hence offset 8.
    // A payload that is too short reads as 0, the same answer as a missing box.
    Atom *mdia = trak->FindChild(BoxType("mdia"));
    Atom *hdlr = mdia ? mdia->FindChild(BoxType("hdlr")) : nullptr;
    if (!hdlr)
        return 0;
    LoadedBox box(hdlr);
    return box.Payload().U32(8);
}

} // namespace

// ---- Input pin -----------------------------------------------------------------------------------

DemuxInputPin::DemuxInputPin(Mpeg4Demultiplexor *filter, CCritSec *lock, HRESULT *phr)
    : CBasePin("DemuxInputPin", filter, lock, phr, QStringLiteral("Input"), PINDIR_INPUT), m_demux(filter)
{
}

HRESULT DemuxInputPin::CheckMediaType(const CMediaType *pmt)
{
    // Any type will do here. Whether the source is usable shows only in CompleteConnect, when
    // LoadMovie asks for its reader and parses the movie.
    return pmt ? S_OK : E_POINTER;
}

HRESULT DemuxInputPin::GetMediaType(int iPosition, CMediaType *pmt)
{
    if (!pmt)
        return E_POINTER;
    if (iPosition < 0)
        return E_INVALIDARG;
    if (iPosition > 0)
        return VFW_S_NO_MORE_ITEMS;
    *pmt = CMediaType();
    pmt->majortype = MEDIATYPE_Stream;
    pmt->subtype = GUID_NULL;
    return S_OK;
}

HRESULT DemuxInputPin::CompleteConnect(IPin *pReceivePin)
{
    // The base class goes first. A failure of LoadMovie is returned as the result of the
    // connection, so a source without IAsyncReader or a movie without tracks is refused.
    HRESULT hr = CBasePin::CompleteConnect(pReceivePin);
    if (FAILED(hr))
        return hr;
    return m_demux->LoadMovie(pReceivePin);
}

HRESULT DemuxInputPin::BreakConnect()
{
    HRESULT hr = CBasePin::BreakConnect();
    // The output pins' threads are stopped in here, before the reader goes away. A ReadAt after
    // that returns E_NOINTERFACE.
    m_demux->DisconnectOutputs();
    std::lock_guard lk(m_readerLock);
    m_reader = nullptr;
    return hr;
}

HRESULT DemuxInputPin::BeginFlush()
{
    return m_demux->BeginFlushOutputs();
}

HRESULT DemuxInputPin::EndFlush()
{
    return m_demux->EndFlushOutputs();
}

ComPtr<IAsyncReader> DemuxInputPin::Reader()
{
    // The caller gets its own counted reference, so a read under way keeps the reader alive even
    // when BreakConnect clears the member meanwhile. The lock is not held during the read itself.
    std::lock_guard lk(m_readerLock);
    return m_reader;
}

HRESULT DemuxInputPin::ReadAt(int64_t offset, int32_t length, uint8_t *buffer)
{
    if (length < 0 || offset < 0)
        return E_INVALIDARG;
    if (length == 0)
        return S_OK;
    ComPtr<IAsyncReader> reader = Reader();
    if (!reader)
        return E_NOINTERFACE;
    HRESULT hr = reader->SyncRead(offset, length, buffer);
    // Counts the bytes asked for, whatever the result of the read.
    m_bytesRead += length;
    // Fewer bytes than asked: the rest is zeroed, and the caller must not take it for data.
    if (hr == S_FALSE)
        return MP4_E_SHORT_READ;
    return hr;
}

int64_t DemuxInputPin::GetLength()
{
    ComPtr<IAsyncReader> reader = Reader();
    if (!reader)
        return 0;
    LONGLONG total = 0, available = 0;
    if (FAILED(reader->Length(&total, &available)))
        return 0;
    return total;
}

// ---- Filter --------------------------------------------------------------------------------------

Mpeg4Demultiplexor::Mpeg4Demultiplexor(HRESULT *phr)
    : CBaseFilter("Mpeg4Demultiplexor", nullptr, &m_csFilter, CLSID_Mpeg4Demultiplexor, phr)
{
    HRESULT hr = S_OK;
    m_input = std::make_unique<DemuxInputPin>(this, &m_csFilter, &hr);
    if (phr)
        *phr = hr;
}

Mpeg4Demultiplexor::~Mpeg4Demultiplexor()
{
    // Threads end first, because they use the queues and tracks cleared below. The pins then go
    // before the movie, since they hold plain pointers to its tracks.
    for (auto &p : m_madePins)
        p->StopThread();
    {
        std::lock_guard lk(m_metaLock);
        m_metaQueue.clear();
    }
    m_reorder.Clear();
    m_videoDelay.clear();
    m_madePins.clear();
    m_input.reset();
    m_movie.reset();
    m_root.reset();
}

int Mpeg4Demultiplexor::GetPinCount()
{
    CAutoLock lock(&m_csFilter);
    return int(m_outputs.size()) + 1;
}

CBasePin *Mpeg4Demultiplexor::GetPin(int n)
{
    CAutoLock lock(&m_csFilter);
    // Pin 0 is the input and pin n is m_outputs[n - 1], which is why GetPinCount adds one.
    if (n == 0)
        return m_input.get();
    if (n >= 1 && size_t(n) <= m_outputs.size())
        return m_outputs[size_t(n - 1)];
    return nullptr;
}

HRESULT Mpeg4Demultiplexor::Run(REFERENCE_TIME tStart)
{
    {
        // Stored before the base class starts running, so that StreamTimeNow does not work with
        // the start time of an earlier run.
        std::lock_guard lk(m_clockLock);
        m_runStart = tStart;
    }
    const HRESULT hr = CBaseFilter::Run(tStart);
    {
        // Changed under the lock that WaitWhilePaused holds while it tests the flag. Otherwise a
        // thread could test it, miss the notification and then sleep on.
        std::lock_guard lk(m_pausedLock);
        m_running = true;
    }
    m_pausedCv.notify_all();
    return hr;
}

HRESULT Mpeg4Demultiplexor::Pause()
{
    {
        std::lock_guard lk(m_pausedLock);
        m_running = false;
    }
    return CBaseFilter::Pause();
}

HRESULT Mpeg4Demultiplexor::SetSyncSource(IReferenceClock *pClock)
{
    {
        // A copy of the clock is kept under a small lock of its own, so that StreamTimeNow needs
        // no filter lock, which a stop holds while it waits for the threads.
        std::lock_guard lk(m_clockLock);
        m_clock = pClock;
    }
    return CBaseFilter::SetSyncSource(pClock);
}

bool Mpeg4Demultiplexor::StreamTimeNow(REFERENCE_TIME *t)
{
    ComPtr<IReferenceClock> clock;
    REFERENCE_TIME base;
    {
        std::lock_guard lk(m_clockLock);
        clock = m_clock;
        base = m_runStart;
    }
    // The clock is asked outside the lock, through the counted copy. With a run start of
    // 20,000,000 and a clock at 50,000,000 the stream time is 30,000,000, or 3 seconds. Without a
    // clock the result is false and *t stays untouched.
    REFERENCE_TIME now = 0;
    if (!clock || FAILED(clock->GetTime(&now)))
        return false;
    *t = now - base;
    return true;
}

HRESULT Mpeg4Demultiplexor::LoadMovie(IPin *receivePin)
{
    ComPtr<IAsyncReader> reader = ComPtr<IPin>(receivePin).As<IAsyncReader>();
    if (!reader)
        return E_NOINTERFACE;
    {
        // The reader must be in place before the movie is parsed: the root atom is created on the
        // input pin and reads through it.
        std::lock_guard lk(m_input->m_readerLock);
        m_input->m_reader = reader;
    }
    m_input->m_bytesRead = 0;
    m_openGop = false;
    m_unusableVideo = false;
    m_videoTrack = m_nmeaTrack = nullptr;
    m_videoPin = m_metaPin = nullptr;
    m_averageFrameDuration = m_firstPresentation = m_videoDuration = 0;
    m_shownVideo = CMP4Track::ShownSamples();
    {
        std::lock_guard lk(m_seekLock);
        // The lowest value means "no cut": std::max(start, floor) then gives back the start
        // unchanged.
        m_startFloor = INT64_MIN;
    }
    ForgetSeekingFace();

    std::shared_ptr<CMP4Movie> movie;
    std::shared_ptr<Atom> root;
    try {
        root = Atom::CreateRoot(m_input.get());
        movie = std::make_shared<CMP4Movie>(root);
    } catch (const std::bad_alloc &) {
        return E_OUTOFMEMORY;
    }
    // Pins made for an earlier movie keep their tracks: the earlier movie stays with them.
    if (m_movie)
        m_retired.push_back(std::move(m_movie));
    m_movie = movie;
    m_root = root;
    if (m_movie->Tracks().empty())
        return VFW_E_TYPE_NOT_ACCEPTED;

    CAutoLock lock(&m_csFilter);
    HRESULT hr = S_OK;
    int monoCount = 0;
    DemuxOutputPin *firstMono = nullptr;
    for (const auto &t : m_movie->Tracks()) {
        CMP4Track *track = t.get();
        const QString name = QString::fromStdString(track->GetName());
        // Text tracks get no pin. The first one that is an NMEA track is remembered, and the
        // others are passed over.
        if (track->Kind() == MP4_KIND_TEXT) {
            if (!m_nmeaTrack && track->IsNmeaTrack())
                m_nmeaTrack = track;
            continue;
        }
        const bool mono = IsMonoPcm16(track);
        // The count goes up for each mono PCM track, but only the second one joins the first one's
        // pin. Three such tracks therefore give two pins: the first and second as a pair, the
        // third by itself.
        if (mono && ++monoCount == 2 && firstMono) {
            firstMono->AttachSecondTrack(track);
            continue;
        }
        hr = S_OK;
        auto pin = std::make_unique<DemuxOutputPin>(&hr, &m_csFilter, track, this, name);
        DemuxOutputPin *p = pin.get();
        // m_madePins owns the pin until the filter is destroyed, while m_outputs lists only the
        // pins on offer now. DisconnectOutputs empties just the latter, so a pin still referenced
        // elsewhere does not dangle.
        m_madePins.push_back(std::move(pin));
        m_outputs.push_back(p);
        if (mono && monoCount == 1)
            firstMono = p;
        if (track->IsVideo()) {
            m_videoPin = p;
            m_videoTrack = track;
            m_openGop = StartsWithOpenGop(track);
        }
    }
    if (!m_videoTrack || m_videoTrack->Kind() != MP4_KIND_DV25) {
        auto pin = std::make_unique<DemuxOutputPin>(&hr, &m_csFilter, nullptr, this, QStringLiteral("Meta"));
        m_metaPin = pin.get();
        m_outputs.push_back(pin.get());
        m_madePins.push_back(std::move(pin));
    }
    // The gate for the video thread starts open. FlushMetaMap closes it when the queue grows long,
    // and FillMetaSample opens it again.
    m_metaEvent.Set();

    if (m_videoTrack) {
        const int32_t count = m_videoTrack->GetSampleTable()->GetSampleCount();
        const int64_t duration = m_videoTrack->GetTimeTable()->GetTotalDuration();
        // A track without samples (samples kept in fragments) has no frame duration.
        if (count > 0)
            m_averageFrameDuration = int64_t(double(duration) / double(count) + 0.5);
        // Samples are stored in decoding order, so the first one need not be shown first; the
        // earliest of three is taken. Times of 400,000, 1,600,000 and 800,000 give 400,000. Each
        // sample missing from the three counts as 0.
        CMP4SampleTimeTable *times = m_videoTrack->GetTimeTable();
        int64_t first = INT64_MAX;
        for (int32_t i = 0; i < 3; ++i)
            first = std::min(first, i < count ? times->GetSampleTime(i) : 0);
        m_firstPresentation = first;
        m_videoDuration = duration;
        // A clip cut without re-encoding keeps pictures before its cut (or after its end) that its edit
        // list does not show: the video is the frames shown, and it begins where the first of them does.
        const CMP4Track::ShownSamples shown = m_videoTrack->CountShownSamples();
        m_shownVideo = shown;
        // With the first shown picture at 5,000,000 and the end at 25,000,000, the duration
        // becomes 20,000,000. The start floor is set only for pictures hidden before the cut;
        // those hidden after it only shorten the duration.
        if ((shown.hiddenBefore > 0 || shown.hiddenAfter > 0) && shown.count > 0) {
            m_firstPresentation = shown.first;
            m_videoDuration = shown.end - shown.first;
            if (shown.hiddenBefore > 0) {
                std::lock_guard lk(m_seekLock);
                m_startFloor = shown.first;
                m_start = std::max(m_start, shown.first);
            }
        }
    }
    // A video track of a coding no pin can carry is still a video track of the movie.
    Atom *moov = root->FindChild(BoxType("moov"));
    // The boxes are walked again because m_movie lists only the tracks it could make. A 'vide' box
    // that belongs to no video track there sets m_unusableVideo.
    for (int i = 0, n = moov ? moov->GetChildCount() : 0; i < n; ++i) {
        Atom *trak = moov->GetChild(i);
        if (trak->GetType() != BoxType("trak") || HandlerType(trak) != BoxType("vide"))
            continue;
        bool delivered = false;
        for (const auto &t : m_movie->Tracks())
            if (t->GetTrackBox() == trak && t->IsVideo())
                delivered = true;
        if (!delivered)
            m_unusableVideo = true;
    }
    return hr;
}

void Mpeg4Demultiplexor::DisconnectOutputs()
{
    std::vector<DemuxOutputPin *> pins;
    {
        CAutoLock lock(&m_csFilter);
        // The list is emptied under the lock and worked on outside it, because StopThread waits
        // for a thread. From here on GetPinCount reports the input pin alone.
        pins.swap(m_outputs);
    }
    for (DemuxOutputPin *p : pins) {
        p->StopThread();
        ComPtr<IPin> peer;
        if (SUCCEEDED(p->ConnectedTo(&peer)) && peer) {
            // Disconnect acts only on the pin it is called on, so both ends are told. The thread
            // has already stopped and delivers nothing to the peer.
            peer->Disconnect();
            p->Disconnect();
        }
    }
    ForgetSeekingFace();
}

HRESULT Mpeg4Demultiplexor::BeginFlushOutputs()
{
    std::vector<DemuxOutputPin *> pins;
    {
        CAutoLock lock(&m_csFilter);
        // The calls into other filters are made on a copy of the list, after the filter's lock is
        // released.
        pins = m_outputs;
    }
    for (DemuxOutputPin *p : pins)
        if (p->IsConnected())
            p->DeliverBeginFlush();
    return S_OK;
}

HRESULT Mpeg4Demultiplexor::EndFlushOutputs()
{
    std::vector<DemuxOutputPin *> pins;
    {
        CAutoLock lock(&m_csFilter);
        pins = m_outputs;
    }
    for (DemuxOutputPin *p : pins)
        if (p->IsConnected())
            p->DeliverEndFlush();
    return S_OK;
}

bool Mpeg4Demultiplexor::StartsWithOpenGop(CMP4Track *track)
{
    CMP4SampleTable *table = track->GetSampleTable();
    if (track->Kind() != MP4_KIND_MPEG2 || table->GetSampleCount() <= 2)
        return false;
    const int32_t a = track->GetSyncTable()->GetNextKeyFrame(1);
    if (a <= 0 || a >= table->GetSampleCount())
        return false;
    CMP4SampleTimeTable *times = track->GetTimeTable();
    // Only a picture stored after the key frame but shown before it can depend on the previous
    // group. Without one, the question does not arise.
    if (a + 1 >= table->GetSampleCount() || times->GetSampleTime(a + 1) >= times->GetSampleTime(a))
        return false;
    const int32_t size = table->GetSampleSize(a);
    if (size <= 32 || size > track->GetBufferSampleSize())
        return false;
    std::vector<uint8_t> data;
    try {
        data.resize(size_t(size));
    } catch (const std::bad_alloc &) {
        return false;
    }
    if (FAILED(track->ReadSampleData(a, data.data(), size)))
        return false;
    const uint8_t *d = data.data();
    // Looks for the sequence header (00 00 01 B3) near the start of the sample. The margin at the
    // end keeps the reads of both loops inside the buffer.
    for (int32_t p = 0; p < 48 && p + 12 < size - 41; ++p) {
        if (d[p] != 0 || d[p + 1] != 0 || d[p + 2] != 1 || d[p + 3] != 0xB3)
            continue;
        // The group header (00 00 01 B8) can come 12 bytes later at the earliest, the least length
        // of a sequence header. Its time code takes 25 bits, so bit 0x40 of byte 7 is the closed
        // flag: 0x40 there means closed and gives false, 0x20 means open and gives true.
        for (int32_t q = p + 12; q < size - 41; ++q)
            if (d[q] == 0 && d[q + 1] == 0 && d[q + 2] == 1 && d[q + 3] == 0xB8)
                return (d[q + 7] & 0x40) == 0;
        return false;
    }
    return false;
}

HRESULT Mpeg4Demultiplexor::CheckVideoDecoder(DemuxOutputPin *pin, IPin *receivePin)
{
    // Only the video pin's decoder matters; any other connection passes unexamined.
    if (!pin || pin != m_videoPin || !receivePin)
        return S_OK;
    PIN_INFO info;
    HRESULT hr = receivePin->QueryPinInfo(&info);
    if (FAILED(hr))
        return hr;
    if (!info.pFilter)
        return E_FAIL;
    CLSID clsid = GUID_NULL;
    hr = info.pFilter->GetClassID(&clsid);
    if (FAILED(hr))
        return hr;
    bool mark = false;
    for (const CLSID &c : kPrerollDecoders)
        if (clsid == c)
            mark = true;
    // A decoder that is not in the list is accepted too, only without preroll marking.
    m_prerollMarking = mark;
    return S_OK;
}

uint64_t Mpeg4Demultiplexor::GetCreationTime() const
{
    return m_movie ? m_movie->GetCreationFileTime() : 0;
}

int64_t Mpeg4Demultiplexor::GetVideoDuration() const
{
    return m_videoTrack ? m_videoDuration : 0;
}

int64_t Mpeg4Demultiplexor::GetFirstPresentationTime() const
{
    return m_videoTrack ? m_firstPresentation : 0;
}

int64_t Mpeg4Demultiplexor::GetFirstPictureInSegment()
{
    std::lock_guard lk(m_seekLock);
    // The inner max turns "no cut" (INT64_MIN) into 0, which also keeps the subtraction from
    // overflowing. Uncut, a first picture at 400,000 gives 400,000; after a cut the floor equals
    // the first picture and the result is 0.
    return m_videoTrack ? std::max<int64_t>(0, m_firstPresentation - std::max<int64_t>(0, m_startFloor)) : 0;
}

void Mpeg4Demultiplexor::GetSegment(REFERENCE_TIME *start, REFERENCE_TIME *stop, double *rate)
{
    std::lock_guard lk(m_seekLock);
    if (start)
        *start = m_start;
    if (stop)
        *stop = m_stop;
    if (rate)
        *rate = m_rate;
}

void Mpeg4Demultiplexor::SeekRate(double rate)
{
    // Only the value changes: nothing is flushed and no thread restarts, unlike in SeekToTime.
    std::lock_guard lk(m_seekLock);
    m_rate = rate;
}

HRESULT Mpeg4Demultiplexor::SetStopTime(REFERENCE_TIME stop)
{
    std::lock_guard lk(m_seekLock);
    m_stop = stop;
    return S_OK;
}

HRESULT Mpeg4Demultiplexor::SeekToTime(REFERENCE_TIME start, REFERENCE_TIME stop, double rate)
{
    // The state alone, without the filter's lock: a stop holds that lock while it waits for the threads.
    const bool active = m_State != State_Stopped;
    std::vector<DemuxOutputPin *> pins;
    {
        CAutoLock lock(&m_csFilter);
        pins = m_outputs;
    }
    if (active) {
        m_seeking = true;
        // The order matters. The flush first frees threads blocked in downstream calls, so that
        // StopThread can return. The flush ends only when every connected pin's thread has
        // stopped, so no sample from the old position follows it.
        for (DemuxOutputPin *p : pins)
            if (p->IsConnected())
                p->DeliverBeginFlush();
        for (DemuxOutputPin *p : pins)
            if (p->IsConnected())
                p->StopThread();
        for (DemuxOutputPin *p : pins)
            if (p->IsConnected())
                p->DeliverEndFlush();
    }
    ClearMetaQueue();
    ClearVideoDelayQueue();
    if (active)
        ClearMetaMap(); // every thread is stopped: the video thread's map can go too
    {
        std::lock_guard lk(m_seekLock);
        m_rate = rate;
        m_stop = stop;
        // A seek to the start of a cut starts at its first picture shown, as the loaded movie does.
        m_start = std::max(start, m_startFloor);
    }
    // The threads start only now, with the new segment stored and the queues empty, so they cannot
    // pick up the old start.
    if (active) {
        m_seeking = false;
        for (DemuxOutputPin *p : pins)
            if (p->IsConnected())
                p->StartThread();
    }
    return S_OK;
}

// ---- Records between the video and the "Meta" threads ---------------------------------------------

bool Mpeg4Demultiplexor::AddMetaItem(int64_t key, std::unique_ptr<MP4MetaItem> &item, bool discontinuity)
{
    if (!m_metaPin)
        return false;
    if (discontinuity) {
        // After a jump, the records still queued belong to the old position and are dropped.
        m_reorder.Restart(key);
        ClearMetaQueue();
    }
    if (m_reorder.Closes(key)) {
        // The waiting group goes out while the previous last key still stands; only then does this
        // key take its place.
        FlushMetaMap();
        m_reorder.SetLastKey(key);
    }
    return m_reorder.Insert(key, item);
}

void Mpeg4Demultiplexor::CloseMetaGroup(int64_t key)
{
    // The group's last key stays: the records still to come are numbered and ordered against it.
    if (m_metaPin && m_reorder.Closes(key))
        FlushMetaMap();
}

void Mpeg4Demultiplexor::FlushMetaMap()
{
    if (!m_metaPin)
        return;
    if (MetaFlowControl) {
        {
            // The event is reset and set under the same lock that guards the count. Otherwise a
            // reset based on an old count could follow the consumer's set and hold the video
            // thread back for nothing.
            std::lock_guard lk(m_metaLock);
            if (m_metaQueue.size() > 60)
                m_metaEvent.Reset();
        }
        // Waits for the consumer, but not past a stop of the video thread (a seek or a stop waits for it).
        DemuxOutputPin *video = m_videoPin;
        // Waits in steps of 20 ms to look again at the stop request and the switch. The group is
        // queued even when the wait is broken off, so the queue can grow past 60.
        while (!m_metaEvent.Wait(20))
            if (!MetaFlowControl || (video && video->StopRequested()))
                break;
    }
    {
        std::lock_guard lk(m_metaLock);
        m_reorder.FlushInto(m_metaQueue);
    }
    m_metaCv.notify_all();
}

void Mpeg4Demultiplexor::EndMetaStream()
{
    if (!m_metaPin)
        return;
    {
        std::lock_guard lk(m_metaLock);
        // No flow control here: the end of the stream is queued without waiting for the consumer.
        m_reorder.EndInto(m_metaQueue);
    }
    m_metaCv.notify_all();
}

void Mpeg4Demultiplexor::ClearMetaMap()
{
    if (m_metaPin)
        m_reorder.Clear();
}

void Mpeg4Demultiplexor::ClearMetaQueue()
{
    if (!m_metaPin)
        return;
    std::lock_guard lk(m_metaLock);
    m_metaQueue.clear();
}

bool Mpeg4Demultiplexor::PopMetaEnd()
{
    // Without a "Meta" pin there is nothing to wait for, so the stream counts as ended.
    if (!m_metaPin)
        return true;
    std::lock_guard lk(m_metaLock);
    // The end marker counts only at the front of the queue, so the records before it are delivered
    // first.
    if (m_metaQueue.empty() || !m_metaQueue.front()->end)
        return false;
    m_metaQueue.pop_front();
    return true;
}

bool Mpeg4Demultiplexor::HasQueuedMeta()
{
    std::lock_guard lk(m_metaLock);
    return !m_metaQueue.empty();
}

bool Mpeg4Demultiplexor::FillMetaSample(IMediaSample *sample)
{
    std::unique_ptr<MP4MetaItem> item;
    {
        std::lock_guard lk(m_metaLock);
        if (!m_metaPin || m_metaQueue.empty())
            return false;
        // The gate closes above 60 records and opens below 20. The gap lets the video thread work
        // in long stretches instead of stopping and starting around one limit.
        if (MetaFlowControl && m_metaQueue.size() < 20)
            m_metaEvent.Set();
        // The record is taken out under the lock and written to the sample after it, so the video
        // thread is not held up. Its end flag is not tested here: PopMetaEnd has to be asked
        // first.
        item = std::move(m_metaQueue.front());
        m_metaQueue.pop_front();
    }
    REFERENCE_TIME start = item->start, stop = item->stop;
    sample->SetTime(&start, &stop);
    sample->SetSyncPoint(item->syncPoint ? TRUE : FALSE);
    sample->SetPreroll(item->preroll ? TRUE : FALSE);
    sample->SetDiscontinuity(item->discontinuity ? TRUE : FALSE);
    BYTE *p = nullptr;
    if (SUCCEEDED(sample->GetPointer(&p)) && p && sample->GetSize() >= long(kMP4MetaSampleSize)) {
        EncodeMP4MetaSample(item->sample, p);
        sample->SetActualDataLength(long(kMP4MetaSampleSize));
    }
    return true;
}

void Mpeg4Demultiplexor::WaitForMeta(DemuxOutputPin *pin)
{
    std::unique_lock lk(m_metaLock);
    // May return with the queue still empty, after 20 ms or on a stop request, so the caller has
    // to check again.
    m_metaCv.wait_for(lk, std::chrono::milliseconds(20),
                      [&] { return !m_metaQueue.empty() || pin->StopRequested(); });
}

void Mpeg4Demultiplexor::WakeMeta()
{
    {
        // The empty locked block is needed. A waiter tests the stop request under this lock, so
        // once it is free the waiter has either seen the request or is asleep and gets the
        // notification.
        std::lock_guard lk(m_metaLock);
    }
    m_metaCv.notify_all();
}

void Mpeg4Demultiplexor::WaitWhilePaused(DemuxOutputPin *pin)
{
    std::unique_lock lk(m_pausedLock);
    // This wait has no time limit. A stop of the thread must therefore be followed by WakePaused,
    // or the thread would sleep until the next Run.
    m_pausedCv.wait(lk, [&] { return m_running || pin->StopRequested(); });
}

void Mpeg4Demultiplexor::WakePaused()
{
    {
        std::lock_guard lk(m_pausedLock);
    }
    m_pausedCv.notify_all();
}

void Mpeg4Demultiplexor::ClearVideoDelayQueue()
{
    // Takes no lock, so the video thread must not be using the queue; SeekToTime stops the
    // connected pins' threads first when the filter is active.
    m_videoDelay.clear();
}

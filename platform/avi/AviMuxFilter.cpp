/*
 * Stores the graph's streams in an AVI file. Connecting an input adds the next free one; leaving
 * the stopped state runs StartFile, which describes each connected input to the core and opens a
 * sink on the output pin, as a byte stream or as samples. Samples then go from the input pin
 * through ReceiveOn to the core's Push, on the streaming threads. The last end of stream or a stop
 * leads to FinishFile, which does its work once per file. Settings change only while stopped, and
 * separate small locks guard the end flags, the first sample times and the refresh thread.
 */
#include "platform/avi/AviMuxFilter.h"

#include <algorithm>
#include <chrono>
#include <numeric>

#include "platform/dv/DvAudio.h"
#include "platform/dv/DvInfo.h"
#include "platform/graph/FileWriter.h"
#include "platform/graph/FormatBlocks.h"

namespace vokt::avi {

namespace {

// Matches the 16 streams AviMuxCore::AddStream accepts; a further input would get stream -1 and
// have its samples refused.
constexpr int kMaxInputs = 16;
constexpr long kSampleSinkBuffer = 1 << 20;
// How far behind the arriving data a live recording's file on the disk may be.
constexpr auto kLiveRefreshPeriod = std::chrono::seconds(1);

// Frame duration (100 ns) as an AVI rate and scale; the NTSC-family durations get their exact
// 1001-based fractions.
void RateOfFrameDuration(REFERENCE_TIME d, uint32_t* scale, uint32_t* rate)
{
    // The exact durations are not whole numbers of 100 ns: 1001/30000 s is 333666.67 units, so
    // both the truncated and the rounded value must match.
    struct Known {
        REFERENCE_TIME lo, hi;
        uint32_t scale, rate;
    };
    static constexpr Known kKnown[] = {
        {333666, 333667, 1001, 30000}, {166833, 166834, 1001, 60000}, {417083, 417084, 1001, 24000}};
    for (const auto& k : kKnown) {
        if (d >= k.lo && d <= k.hi) {
            *scale = k.scale;
            *rate = k.rate;
            return;
        }
    }
    // An unknown duration is taken as 25 frames a second: 400000 reduces to scale 1, rate 25.
    if (d <= 0) d = 400000;
    // 200000 shares 200000 with 10000000 and gives 1/50; 333333 shares nothing and gives
    // 333333/10000000.
    const REFERENCE_TIME g = std::gcd(d, REFERENCE_TIME(10000000));
    *scale = uint32_t(d / g);
    *rate = uint32_t(10000000 / g);
}

// A sink that remembers why its last write failed.
class ReportingSink : public ByteSink {
public:
    virtual HRESULT Failure() const = 0;
};

// Writes through the downstream pin's byte-stream face; to the file writer, joined writes go as one.
class StreamSink : public ReportingSink {
public:
    // The cast gives null for a stream that is not the file writer's pin, and WriteJoinedAt then
    // takes the base class's way.
    explicit StreamSink(ComPtr<IStream> s)
        : m_stream(std::move(s)), m_fileWriter(dynamic_cast<CFileWriterInputPin*>(m_stream.Get()))
    {
    }
    bool WriteAt(uint64_t pos, const uint8_t* data, size_t size) override
    {
        if (!SeekTo(pos)) return false;
        while (size > 0) {
            // Write counts in ULONG, so a large block goes in pieces of at most 1 GiB.
            const ULONG n = ULONG(std::min<size_t>(size, 1u << 30));
            ULONG written = 0;
            const HRESULT hr = m_stream->Write(data, n, &written);
            // A short write is a failure even if the call reports success; E_FAIL then stands in
            // for the missing error code.
            if (FAILED(hr) || written != n) {
                m_failure = FAILED(hr) ? hr : E_FAIL;
                return false;
            }
            data += n;
            size -= n;
            m_pos += n;
        }
        return true;
    }

    bool WriteJoinedAt(uint64_t pos, const uint8_t* head, size_t headSize, const uint8_t* data, size_t size) override
    {
        // The joined call takes ULONG sizes as well, so larger pairs also go to the base class.
        if (!m_fileWriter || headSize + size > (1u << 30)) return ReportingSink::WriteJoinedAt(pos, head, headSize, data, size);
        if (!SeekTo(pos)) return false;
        const HRESULT hr = m_fileWriter->WriteJoined(head, ULONG(headSize), data, ULONG(size));
        if (FAILED(hr)) {
            m_failure = hr;
            return false;
        }
        m_pos += headSize + size;
        return true;
    }

    HRESULT Failure() const override { return m_failure; }

private:
    bool SeekTo(uint64_t pos)
    {
        // m_pos follows the stream's own position, which spares a seek for each write that
        // continues the last one. Nothing else may move the stream while this sink is in use.
        if (pos == m_pos) return true;
        ULONGLONG now = 0;
        const HRESULT hr = m_stream->Seek(LONGLONG(pos), STREAM_SEEK_SET, &now);
        if (FAILED(hr) || now != pos) {
            m_failure = FAILED(hr) ? hr : E_FAIL;
            return false;
        }
        m_pos = pos;
        return true;
    }

    ComPtr<IStream> m_stream;
    CFileWriterInputPin* m_fileWriter; // the same pin as m_stream when it is the file writer's
    uint64_t m_pos = 0;
    HRESULT m_failure = E_FAIL;
};

// Delivers the bytes as samples whose start and stop times are their byte positions.
class SampleSink : public ReportingSink {
public:
    explicit SampleSink(CBaseOutputPin* pin) : m_pin(pin) {}
    bool WriteAt(uint64_t pos, const uint8_t* data, size_t size) override
    {
        while (size > 0) {
            ComPtr<IMediaSample> sample;
            if (FAILED(m_pin->GetDeliveryBuffer(&sample, nullptr, nullptr, 0)) || !sample) return false;
            BYTE* p = nullptr;
            sample->GetPointer(&p);
            // One sample carries at most one buffer: with buffers of 1 MiB, 2.5 MiB leave as 1, 1
            // and 0.5 MiB.
            const long n = long(std::min<size_t>(size, size_t(sample->GetSize())));
            if (!p || n <= 0) return false;
            std::copy(data, data + n, p);
            sample->SetActualDataLength(n);
            REFERENCE_TIME start = REFERENCE_TIME(pos), stop = REFERENCE_TIME(pos) + n;
            sample->SetTime(&start, &stop);
            const HRESULT hr = m_pin->Deliver(sample.Get());
            // S_FALSE means that downstream takes no more data, so here it counts as a failed
            // write too.
            if (hr != S_OK) {
                m_failure = FAILED(hr) ? hr : E_FAIL;
                return false;
            }
            data += n;
            size -= size_t(n);
            pos += uint64_t(n);
        }
        return true;
    }

    HRESULT Failure() const override { return m_failure; }

private:
    CBaseOutputPin* m_pin;
    // Starts as an error so that a failure without a code of its own, such as getting no buffer,
    // is still reported as one.
    HRESULT m_failure = E_FAIL;
};

} // namespace

// Serves both as the test for acceptable types, with a null info, and as the source of the header
// values. *info is written only on success.
bool StreamInfoFromMediaType(const CMediaType& mt, AviStreamInfo* info)
{
    AviStreamInfo s;
    const std::span<const uint8_t> fmt(mt.Format(), mt.FormatLength());
    if (mt.majortype == MEDIATYPE_Interleaved) {
        if (mt.subtype != MEDIASUBTYPE_dvsd || mt.formattype != FORMAT_DvInfo || fmt.size() < kDvInfoSize)
            return false;
        s.type = kFccIavs;
        s.handler = kFccDvsd;
        // The system: the VAUX source pack's 50/60 bit, else the AAUX one's; a first sample of
        // another size corrects it.
        const uint8_t sys = fmt[18] != 0xFF ? fmt[18] : fmt[2];
        // Bit 0x20 set selects the 625-line system, clear the 525-line one.
        const auto g = dv::GeometryOfFrameSize((sys & 0x20) ? dv::kFrameSize625 : dv::kFrameSize525);
        s.scale = g.scale;
        s.rate = g.rate;
        s.width = int16_t(g.width);
        s.height = int16_t(g.height);
        s.format.assign(fmt.begin(), fmt.begin() + kDvInfoSize);
    } else if (mt.majortype == MEDIATYPE_Video) {
        BITMAPINFOHEADER bmi;
        if (!GetBitmapInfoHeader(mt, bmi)) return false;
        ULONG at = 0;
        if (mt.formattype == FORMAT_VideoInfo)
            at = kVideoInfoBmiOffset;
        else if (mt.formattype == FORMAT_VideoInfo2)
            at = kVideoInfo2BmiOffset;
        else
            return false;
        // A negative height marks a top-down picture and is accepted; the header gets its absolute
        // value, while the copied format block keeps the sign.
        if (bmi.biWidth <= 0 || bmi.biHeight == 0) return false;
        const bool uncompressed = bmi.biCompression == BI_RGB || bmi.biCompression == BI_BITFIELDS;
        s.type = kFccVids;
        s.handler = uncompressed ? 0 : bmi.biCompression;
        // Uncompressed pictures get the chunk suffix "db"; compressed ones keep the default of
        // AviStreamInfo.
        if (uncompressed) {
            s.suffix[0] = 'd';
            s.suffix[1] = 'b';
        }
        RateOfFrameDuration(GetAvgTimePerFrame(mt), &s.scale, &s.rate);
        // The header fields are 16 bits wide, so larger sizes are clamped rather than wrapped.
        s.width = int16_t(std::min<LONG>(bmi.biWidth, 32767));
        s.height = int16_t(std::min<LONG>(std::abs(bmi.biHeight), 32767));
        // The bitmap header and whatever follows it (palette or codec data).
        s.format.assign(fmt.begin() + at, fmt.end());
    } else if (mt.majortype == MEDIATYPE_Audio) {
        WAVEFORMATEX wfx;
        if (mt.formattype != FORMAT_WaveFormatEx || !ReadWaveFormatEx(fmt, wfx)) return false;
        // Used as the stream's rate below, zero would hold TimeOf at 0, and full interleaving
        // would wait for this stream until it ended or the memory bound was passed.
        if (wfx.nAvgBytesPerSec == 0) return false;
        s.type = kFccAuds;
        s.handler = 0;
        if ((wfx.wFormatTag == WAVE_FORMAT_RAW_AAC1 || wfx.wFormatTag == WAVE_FORMAT_MPEG_ADTS_AAC) &&
            wfx.nSamplesPerSec > 0) {
            // AAC: one chunk per frame of 1024 samples, timed by the chunk count.
            s.scale = 1024;
            // At 48000 Hz each chunk lasts 1024/48000 s, about 21.3 ms.
            s.rate = wfx.nSamplesPerSec;
            s.sampleSize = 0;
        } else {
            // Constant-rate audio, timed by its bytes.
            s.scale = std::max<uint32_t>(1, wfx.nBlockAlign);
            // For 16-bit stereo at 48 kHz the scale is 4 and the rate 192000, which makes 48000
            // ticks a second, one per block.
            s.rate = wfx.nAvgBytesPerSec;
            s.sampleSize = std::max<uint32_t>(1, wfx.nBlockAlign);
        }
        s.suffix[0] = 'w';
        s.suffix[1] = 'b';
        s.format.assign(fmt.begin(), fmt.end());
    } else {
        return false;
    }
    if (info) *info = std::move(s);
    return true;
}

// ---- Input pin ----------------------------------------------------------------------------------

CAviMuxInputPin::CAviMuxInputPin(CAviMuxFilter* filter, CCritSec* lock, HRESULT* phr, const QString& name)
    : CBaseInputPin("AVI Mux input", filter, lock, phr, name), m_mux(filter)
{
}

HRESULT CAviMuxInputPin::CheckMediaType(const CMediaType* pmt)
{
    if (!pmt) return E_POINTER;
    return StreamInfoFromMediaType(*pmt, nullptr) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CAviMuxInputPin::CompleteConnect(IPin* pReceivePin)
{
    const HRESULT hr = CBaseInputPin::CompleteConnect(pReceivePin);
    // Only a completed connection uses up the free input, so a refused one adds no pin.
    if (SUCCEEDED(hr)) m_mux->OnInputConnected(this);
    return hr;
}

HRESULT CAviMuxInputPin::Receive(IMediaSample* pSample)
{
    const HRESULT hr = CBaseInputPin::Receive(pSample);
    // S_FALSE from the base class, as during a flush, goes back unchanged and the sample is not
    // stored.
    if (hr != S_OK) return hr;
    return m_mux->ReceiveOn(this, pSample);
}

HRESULT CAviMuxInputPin::EndOfStream()
{
    // An end that arrives while the pin is stopped or flushing must not end the stream in the
    // core.
    const HRESULT hr = CheckStreaming();
    if (hr != S_OK) return hr;
    return m_mux->EndOfStreamOn(this);
}

HRESULT CAviMuxInputPin::BeginFlush() { return CBaseInputPin::BeginFlush(); }
HRESULT CAviMuxInputPin::EndFlush() { return CBaseInputPin::EndFlush(); }

// ---- Output pin ---------------------------------------------------------------------------------

CAviMuxOutputPin::CAviMuxOutputPin(CAviMuxFilter* filter, CCritSec* lock, HRESULT* phr)
    : CBaseOutputPin("AVI Mux output", filter, lock, phr, "AVI Out"), CSeekingPassThru(nullptr), m_mux(filter)
{
}

HRESULT CAviMuxOutputPin::CheckMediaType(const CMediaType* pmt)
{
    if (!pmt) return E_POINTER;
    return pmt->majortype == MEDIATYPE_Stream && (pmt->subtype == MEDIASUBTYPE_Avi || pmt->subtype.IsNull())
               ? S_OK
               : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CAviMuxOutputPin::GetMediaType(int iPosition, CMediaType* pMediaType)
{
    if (!pMediaType) return E_POINTER;
    if (iPosition < 0) return E_INVALIDARG;
    if (iPosition > 0) return VFW_S_NO_MORE_ITEMS;
    *pMediaType = CMediaType();
    pMediaType->SetType(&MEDIATYPE_Stream);
    pMediaType->SetSubtype(&MEDIASUBTYPE_Avi);
    pMediaType->SetFormatType(&FORMAT_None);
    pMediaType->SetSampleSize(1);
    return S_OK;
}

HRESULT CAviMuxOutputPin::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp)
{
    // Only raises what was asked for, so a downstream pin that wants more or larger buffers gets
    // its wish.
    pProp->cBuffers = std::max(pProp->cBuffers, 4L);
    pProp->cbBuffer = std::max(pProp->cbBuffer, kSampleSinkBuffer);
    ALLOCATOR_PROPERTIES actual;
    const HRESULT hr = pAlloc->SetProperties(pProp, &actual);
    if (FAILED(hr)) return hr;
    // SampleSink could not move a byte with empty buffers.
    return actual.cbBuffer > 0 ? S_OK : E_FAIL;
}

HRESULT CAviMuxOutputPin::GetCurrentPosition(LONGLONG* pCurrent) { return m_mux->GetCurrentPosition(pCurrent); }

// Seeking requests that are passed upstream leave through the first input, whatever the other
// inputs are connected to.
IPin* CAviMuxOutputPin::PassThruPin() { return m_mux->m_inputs.empty() ? nullptr : m_mux->m_inputs[0].get(); }

// ---- Filter -------------------------------------------------------------------------------------

CAviMuxFilter::CAviMuxFilter(HRESULT* phr) : CBaseFilter("AVI Mux", nullptr, &m_filterLock, CLSID_AviDest, phr)
{
    HRESULT hr = S_OK;
    m_output = std::make_unique<CAviMuxOutputPin>(this, &m_filterLock, &hr);
    m_inputs.push_back(std::make_unique<CAviMuxInputPin>(this, &m_filterLock, &hr, "Input 01"));
    if (phr && FAILED(hr)) *phr = hr;
}

CAviMuxFilter::~CAviMuxFilter()
{
    // The refresh thread calls into m_core and has to be joined before the members go.
    StopRefresher();
    m_core.Abort();
}

void CAviMuxFilter::SetLiveRecording(bool on)
{
    CAutoLock lock(&m_filterLock);
    // StartFile reads the setting once, so a change during a recording is ignored.
    if (IsStopped()) m_live = on;
}

void CAviMuxFilter::StartRefresher()
{
    StopRefresher();
    {
        // Cleared before the thread exists, or it would see the last stop and leave at once.
        std::lock_guard lk(m_refreshLock);
        m_refreshStop = false;
    }
    m_refresher = std::thread([this] {
        std::unique_lock lk(m_refreshLock);
        // Returns true when a stop is asked for, which ends the loop, and false after a quiet
        // second, which leads to a refresh. The flag is tested before waiting, so a stop set
        // during a refresh is not missed.
        while (!m_refreshCv.wait_for(lk, kLiveRefreshPeriod, [this] { return m_refreshStop; })) {
            // Refresh may wait for the core's lock and the disk; StopRefresher must be able to set
            // its flag meanwhile.
            lk.unlock();
            // A failure reaches the graph with the next sample or the end.
            m_core.Refresh();
            lk.lock();
        }
    });
}

void CAviMuxFilter::StopRefresher()
{
    // Makes repeated calls harmless: FinishFile and the destructor both come here.
    if (!m_refresher.joinable()) return;
    {
        std::lock_guard lk(m_refreshLock);
        m_refreshStop = true;
    }
    m_refreshCv.notify_all();
    // Joined without m_refreshLock, which the thread needs to wake up and leave.
    m_refresher.join();
}

int CAviMuxFilter::GetPinCount()
{
    CAutoLock lock(&m_filterLock);
    return int(m_inputs.size()) + 1;
}

CBasePin* CAviMuxFilter::GetPin(int n)
{
    CAutoLock lock(&m_filterLock);
    if (n < 0) return nullptr;
    if (n < int(m_inputs.size())) return m_inputs[size_t(n)].get();
    // The output comes after the inputs, so its number grows by one with each input added.
    return n == int(m_inputs.size()) ? m_output.get() : nullptr;
}

// The connecting pin counts as taken whatever its own state says; another unconnected input is
// enough to add none.
void CAviMuxFilter::OnInputConnected(CAviMuxInputPin* connecting)
{
    CAutoLock lock(&m_filterLock);
    // Keep one free input for the next stream.
    for (const auto& p : m_inputs)
        if (p.get() != connecting && !p->IsConnected()) return;
    if (int(m_inputs.size()) >= kMaxInputs) return;
    HRESULT hr = S_OK;
    const QString name = QStringLiteral("Input %1").arg(int(m_inputs.size()) + 1, 2, 10, QChar('0'));
    m_inputs.push_back(std::make_unique<CAviMuxInputPin>(this, &m_filterLock, &hr, name));
    // Tells pin enumerators that their list is out of date.
    IncrementPinVersion();
}

HRESULT CAviMuxFilter::Pause()
{
    CAutoLock lock(&m_filterLock);
    // Pausing from the running state must not start a new file over the one being written.
    const bool starting = m_State == State_Stopped;
    HRESULT hr = CBaseFilter::Pause();
    if (FAILED(hr) || !starting) return hr;
    const HRESULT start = StartFile();
    if (FAILED(start)) {
        // The base class has already left the stopped state; its own Stop undoes that without
        // finishing a file that did not start.
        CBaseFilter::Stop();
        return start;
    }
    return hr;
}

HRESULT CAviMuxFilter::StartFile()
{
    // Destroys the last writer before the sink it was built on is replaced below.
    m_core.Reset();
    {
        std::lock_guard lk(m_endLock);
        m_finished = false;
        m_reported = false;
    }
    IPin* peer = m_output->GetConnected();
    if (!peer) return VFW_E_NOT_CONNECTED;
    {
        std::lock_guard lk(m_startLock);
        for (auto& p : m_inputs) p->m_firstTime.reset();
    }
    for (auto& p : m_inputs) {
        // -1 marks an input without a stream; ReceiveOn, EndOfStreamOn and PlaceLateStreams test
        // for it.
        p->m_stream = -1;
        p->m_typeFixed = false;
        if (!p->IsConnected()) continue;
        AviStreamInfo info;
        if (!StreamInfoFromMediaType(p->CurrentMediaType(), &info)) return VFW_E_TYPE_NOT_ACCEPTED;
        // Numbers follow the order of the connected inputs, so the first of them becomes stream 0,
        // which leads each period in full interleaving.
        p->m_stream = m_core.AddStream(info);
    }
    for (const auto& [tag, text] : m_info) m_core.AddInfoChunk(tag, text);
    // The filter's four modes become two: both unbuffered and plain capture write in arrival
    // order, and INTERLEAVE_NONE_BUFFERED groups by period like full interleaving.
    const InterleaveMode mode = m_mode == INTERLEAVE_FULL || m_mode == INTERLEAVE_NONE_BUFFERED
                                    ? InterleaveMode::Full
                                    : InterleaveMode::Capture;
    m_core.SetInterleave(mode, m_interleave);
    m_core.SetLiveIndex(m_live);
    if (auto stream = ComPtr<IPin>(peer).As<IStream>())
        m_sink = std::make_unique<StreamSink>(stream);
    else
        m_sink = std::make_unique<SampleSink>(m_output.get());
    bool any = false;
    for (auto& p : m_inputs) any = any || p->m_stream >= 0;
    if (!any) return VFW_E_NOT_CONNECTED;
    // Start already writes the header through the sink, so the sink has to exist by now.
    if (!m_core.Start(*m_sink)) return E_FAIL;
    if (m_live) StartRefresher();
    return S_OK;
}

HRESULT CAviMuxFilter::Stop()
{
    // Comes before the filter lock, which may have to be waited for. The core still lets Finish
    // write what was queued.
    m_core.Abort(); // inputs still delivering are refused from here on
    CAutoLock lock(&m_filterLock);
    // A stop before every input ended still leaves a readable file.
    FinishFile(false);
    return CBaseFilter::Stop();
}

HRESULT CAviMuxFilter::SinkFailure() const
{
    const auto* sink = dynamic_cast<const ReportingSink*>(m_sink.get());
    return sink ? sink->Failure() : E_FAIL;
}

// The first failure of a file sends the event and later ones are dropped, until StartFile clears
// the flag. The event goes out with the lock released.
void CAviMuxFilter::ReportFailure(HRESULT hr)
{
    {
        std::lock_guard lk(m_endLock);
        if (m_reported) return;
        m_reported = true;
    }
    NotifyEvent(EC_ERRORABORT, hr, 0);
}

// Reached from the streaming thread that ends the last stream and from Stop; m_finished lets one
// of them through. Without a started writer it does nothing.
void CAviMuxFilter::FinishFile(bool deliverEnd)
{
    {
        std::lock_guard lk(m_endLock);
        if (m_finished || !m_core.Started()) return;
        m_finished = true;
    }
    StopRefresher();
    // The stream starts go into the header, so they must be set before Finish writes it for the
    // last time.
    PlaceLateStreams();
    // A file that cannot be finished is a failure also when a stop finishes it.
    const bool ok = m_core.Finish();
    if (!ok) ReportFailure(SinkFailure());
    // Sent after a failure too, so that downstream does not wait for more data.
    if (deliverEnd) m_output->DeliverEndOfStream();
}

HRESULT CAviMuxFilter::ReceiveOn(CAviMuxInputPin* pin, IMediaSample* sample)
{
    if (pin->m_stream < 0) return VFW_E_WRONG_STATE;
    BYTE* data = nullptr;
    sample->GetPointer(&data);
    const long n = sample->GetActualDataLength();
    if (!data || n < 0) return E_POINTER;

    // A carried type of the same layout updates the stream's header (a DV multiplexer's real packs).
    AM_MEDIA_TYPE* changed = nullptr;
    if (sample->GetMediaType(&changed) == S_OK && changed) {
        AviStreamInfo info;
        if (StreamInfoFromMediaType(*changed, &info)) m_core.UpdateStream(pin->m_stream, info);
        // GetMediaType hands over a copy that the caller has to free.
        DeleteMediaType(changed);
    }
    // Interleaved DV: the first frame's size tells the system for sure.
    if (!pin->m_typeFixed) {
        // Set whatever the outcome, so only the first sample after a start is examined.
        pin->m_typeFixed = true;
        AviStreamInfo info;
        if (StreamInfoFromMediaType(pin->CurrentMediaType(), &info) && info.type == kFccIavs) {
            const auto g = dv::GeometryOfFrameSize(size_t(n));
            // A type that claims the 525-line system with a first frame of 144000 bytes is
            // corrected to 25 frames a second here.
            if (g.valid && (g.rate != info.rate || g.scale != info.scale)) {
                info.scale = g.scale;
                info.rate = g.rate;
                info.height = int16_t(g.height);
                m_core.UpdateStream(pin->m_stream, info);
            }
        }
    }
    {
        std::lock_guard lk(m_startLock);
        REFERENCE_TIME a = 0, b = 0;
        // Keeps the first time stamp of the stream, passing over samples without one; a start time
        // without a stop time is enough.
        if (!pin->m_firstTime && SUCCEEDED(sample->GetTime(&a, &b))) pin->m_firstTime = a;
    }
    // Audio and interleaved DV can be entered at each chunk, so only plain video depends on the
    // sample's sync point flag.
    const bool key = sample->IsSyncPoint() == S_OK || pin->CurrentMediaType().majortype != MEDIATYPE_Video;
    if (m_core.Push(pin->m_stream, data, uint32_t(n), key)) return S_OK;
    // A refused push means either a failed file, which the graph must hear about, or an abort,
    // which is an ordinary stop.
    if (m_core.Failed()) {
        const HRESULT hr = SinkFailure();
        ReportFailure(hr);
        return hr;
    }
    return S_FALSE; // stopping
}

// Delays audio that began after the picture. The reference is the first connected picture stream;
// if it had no time stamp, nothing moves, and audio that began earlier or together with it keeps
// its start.
void CAviMuxFilter::PlaceLateStreams()
{
    std::lock_guard lk(m_startLock);
    std::optional<REFERENCE_TIME> picture;
    for (auto& p : m_inputs) {
        const GUID major = p->CurrentMediaType().majortype;
        if (p->m_stream >= 0 && (major == MEDIATYPE_Video || major == MEDIATYPE_Interleaved)) {
            picture = p->m_firstTime;
            break;
        }
    }
    if (!picture) return;
    for (auto& p : m_inputs) {
        if (p->m_stream < 0 || !p->m_firstTime || *p->m_firstTime <= *picture ||
            p->CurrentMediaType().majortype != MEDIATYPE_Audio)
            continue;
        AviStreamInfo info;
        if (!StreamInfoFromMediaType(p->CurrentMediaType(), &info) || info.scale == 0) continue;
        // In the stream's own ticks, to the nearest.
        const unsigned __int128 ticks =
            ((unsigned __int128)(*p->m_firstTime - *picture) * info.rate + uint64_t(info.scale) * 5000000u) /
            (uint64_t(info.scale) * 10000000u);
        // Audio 400000 units (40 ms) late at scale 4 and rate 192000 starts at tick 1920. Half the
        // divisor was added above to round to the nearest tick, and the result is capped at what
        // 32 bits hold.
        if (ticks > 0) m_core.SetStreamStart(p->m_stream, uint32_t(std::min<unsigned __int128>(ticks, UINT32_MAX)));
    }
}

HRESULT CAviMuxFilter::EndOfStreamOn(CAviMuxInputPin* pin)
{
    if (pin->m_stream < 0) return S_OK;
    m_core.EndStream(pin->m_stream);
    // Two inputs ending together may both find the streams ended; FinishFile sorts that out.
    if (m_core.AllEnded()) FinishFile(true);
    return S_OK;
}

// ---- IConfigInterleaving ------------------------------------------------------------------------

HRESULT CAviMuxFilter::put_Mode(InterleavingMode mode)
{
    if (mode < INTERLEAVE_NONE || mode > INTERLEAVE_NONE_BUFFERED) return E_INVALIDARG;
    CAutoLock lock(&m_filterLock);
    // StartFile reads the mode once, so a change in mid-file would answer S_OK without effect.
    if (!IsStopped()) return VFW_E_NOT_STOPPED;
    m_mode = mode;
    return S_OK;
}

HRESULT CAviMuxFilter::get_Mode(InterleavingMode* pMode)
{
    if (!pMode) return E_POINTER;
    *pMode = m_mode;
    return S_OK;
}

HRESULT CAviMuxFilter::put_Interleaving(const REFERENCE_TIME* prtInterleave, const REFERENCE_TIME* prtPreroll)
{
    CAutoLock lock(&m_filterLock);
    if (!IsStopped()) return VFW_E_NOT_STOPPED;
    if (prtInterleave) {
        // Checked before either value is stored, so a refused call changes nothing. A null pointer
        // leaves its value as it was.
        if (*prtInterleave <= 0) return E_INVALIDARG;
        m_interleave = *prtInterleave;
    }
    if (prtPreroll) m_preroll = *prtPreroll;
    return S_OK;
}

HRESULT CAviMuxFilter::get_Interleaving(REFERENCE_TIME* prtInterleave, REFERENCE_TIME* prtPreroll)
{
    if (prtInterleave) *prtInterleave = m_interleave;
    if (prtPreroll) *prtPreroll = m_preroll;
    return S_OK;
}

// ---- IPersistMediaPropertyBag -------------------------------------------------------------------

HRESULT CAviMuxFilter::InitNew()
{
    CAutoLock lock(&m_filterLock);
    m_info.clear();
    return S_OK;
}

HRESULT CAviMuxFilter::Load(IMediaPropertyBag* pPropBag, IErrorLog*)
{
    if (!pPropBag) return E_POINTER;
    CAutoLock lock(&m_filterLock);
    if (!IsStopped()) return VFW_E_NOT_STOPPED;
    // Collected aside and swapped in at the end, so the new entries replace the old ones as a
    // whole.
    std::vector<std::pair<uint32_t, std::string>> info;
    QString name;
    VARIANT v;
    for (ULONG i = 0; pPropBag->EnumProperty(i, &name, &v) == S_OK; ++i) {
        // "INFO/" and a four-character tag make nine characters, as in "INFO/INAM". Other names
        // and values that are not strings are skipped without an error.
        if (!name.startsWith(QLatin1String("INFO/")) || name.size() != 9 || v.vt != VT_BSTR) continue;
        const QByteArray tag = name.mid(5).toLatin1();
        // One byte per character, so the list is exactly as long as the text asks for.
        const QByteArray text = v.bstrVal.toLatin1();
        info.emplace_back(MakeFourCC(tag[0], tag[1], tag[2], tag[3]), std::string(text.constData(), size_t(text.size())));
    }
    m_info = std::move(info);
    return S_OK;
}

HRESULT CAviMuxFilter::Save(IMediaPropertyBag* pPropBag, BOOL, BOOL)
{
    if (!pPropBag) return E_POINTER;
    CAutoLock lock(&m_filterLock);
    for (const auto& [tag, text] : m_info) {
        // Takes the tag apart lowest byte first, the order in which Load put it together, so saved
        // entries load back unchanged.
        const char t[4] = {char(tag), char(tag >> 8), char(tag >> 16), char(tag >> 24)};
        VARIANT v;
        v.vt = VT_BSTR;
        v.bstrVal = QString::fromLatin1(text.data(), qsizetype(text.size()));
        const HRESULT hr = pPropBag->Write(QLatin1String("INFO/") + QString::fromLatin1(t, 4), &v);
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

std::vector<std::pair<uint32_t, std::string>> CAviMuxFilter::InfoEntries()
{
    CAutoLock lock(&m_filterLock);
    // A copy made under the lock, so the caller can use it while the list changes.
    return m_info;
}

// ---- IMediaSeeking ------------------------------------------------------------------------------

HRESULT CAviMuxFilter::GetCapabilities(DWORD* pCapabilities)
{
    if (!pCapabilities) return E_POINTER;
    *pCapabilities = AM_SEEKING_CanGetCurrentPos | AM_SEEKING_CanGetDuration;
    return S_OK;
}

HRESULT CAviMuxFilter::CheckCapabilities(DWORD* pCapabilities)
{
    if (!pCapabilities) return E_POINTER;
    const DWORD have = AM_SEEKING_CanGetCurrentPos | AM_SEEKING_CanGetDuration;
    const DWORD asked = *pCapabilities;
    *pCapabilities &= have;
    // S_OK when everything asked for is there, S_FALSE for a part of it, E_FAIL for none; asking
    // for nothing gives S_OK.
    return *pCapabilities == asked ? S_OK : (*pCapabilities ? S_FALSE : E_FAIL);
}

HRESULT CAviMuxFilter::SetTimeFormat(const GUID* pFormat)
{
    if (!pFormat) return E_POINTER;
    return *pFormat == TIME_FORMAT_MEDIA_TIME || pFormat->IsNull() ? S_OK : E_INVALIDARG;
}

HRESULT CAviMuxFilter::GetDuration(LONGLONG* pDuration)
{
    if (!pDuration) return E_POINTER;
    ComPtr<IPin> upstream;
    {
        // The lock covers only the look at the pin; the upstream filter is called without it, and
        // the reference keeps its pin alive.
        CAutoLock lock(&m_filterLock);
        if (!m_inputs.empty() && m_inputs[0]->IsConnected()) upstream = m_inputs[0]->GetConnected();
    }
    auto seeking = upstream.As<IMediaSeeking>();
    return seeking ? seeking->GetDuration(pDuration) : E_NOTIMPL;
}

// A file being written has no stop position of its own, so the length of the source stands for it.
HRESULT CAviMuxFilter::GetStopPosition(LONGLONG* pStop) { return GetDuration(pStop); }

// The position is the media time pushed into the file, not a playback time.
HRESULT CAviMuxFilter::GetCurrentPosition(LONGLONG* pCurrent)
{
    if (!pCurrent) return E_POINTER;
    *pCurrent = m_core.CurrentTime();
    return S_OK;
}

HRESULT CAviMuxFilter::SetPositions(LONGLONG*, DWORD, LONGLONG*, DWORD) { return E_NOTIMPL; }

HRESULT CAviMuxFilter::GetPositions(LONGLONG* pCurrent, LONGLONG* pStop)
{
    if (pCurrent) GetCurrentPosition(pCurrent);
    // A source that cannot tell its length gives a stop of 0, and the call still succeeds.
    if (pStop && FAILED(GetStopPosition(pStop))) *pStop = 0;
    return S_OK;
}

// What can be had runs from the start of the file to the master stream's current time, and grows
// with it.
HRESULT CAviMuxFilter::GetAvailable(LONGLONG* pEarliest, LONGLONG* pLatest)
{
    if (pEarliest) *pEarliest = 0;
    if (pLatest) *pLatest = m_core.CurrentTime();
    return S_OK;
}

HRESULT CAviMuxFilter::SetRate(double) { return E_NOTIMPL; }

HRESULT CAviMuxFilter::GetRate(double* pdRate)
{
    if (!pdRate) return E_POINTER;
    *pdRate = 1.0;
    return S_OK;
}

} // namespace vokt::avi

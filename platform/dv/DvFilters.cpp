/*
 * Takes interleaved DV apart into video and PCM, and puts the two back together, as a pair of
 * streaming graph filters. The splitter works inside its input pin's Receive: the format record
 * agreed at connection decides which output pins exist, then ReceiveFrame decodes and delivers
 * audio and video on the caller's thread. The mux has two inputs feeding one DvMuxCore, which
 * calls back into DeliverFrame when a frame is to go out. The media type helpers at the top serve
 * both filters, so a record built on the mux side reads the same way on the splitter side.
 * Receive, end of stream and flush depend on a strict order of locks and calls, noted where it
 * matters.
 */
#include "platform/dv/DvFilters.h"

#include <algorithm>
#include <cstring>

#include "platform/codecs/VideoDecoderFilter.h"
#include "platform/dv/DvAudio.h"
#include "platform/graph/FormatBlocks.h"

namespace vokt::dv {

namespace {

constexpr long kAudioBufferBytes = 1944 * 4; // the most samples a frame holds, 16-bit stereo
constexpr DWORD kDvBitRate = 28800000;

// The graph types here carry a single DV subtype, so other DV flavours are refused at connection
// by both filters.
bool IsDvSubtype(const GUID& g) { return g == MEDIASUBTYPE_dvsd; }

// A plausible AAUX source pack for audio of this rate when no frame has told the real one.
void PutSourcePack(uint8_t* out4, int rate, bool is625)
{
    out4[0] = 0xC0; // unlocked, no sample count yet
    out4[1] = 0x00;
    // Bit 0x20 is the 625-line flag, the same bit DvInterleavedMediaType tests to choose the frame
    // size.
    out4[2] = uint8_t(0xC0 | (is625 ? 0x20 : 0));
    // The rate code sits from bit 3 up, with the low three bits left 0 for 16-bit samples. 32000
    // Hz has code 2, giving 0x80 | 0x10 = 0x90. A rate without a code comes back negative and is
    // written as code 0.
    out4[3] = uint8_t(0x80 | (std::max(0, CodeOfSampleRate(rate)) << 3));
}

void CopyTimes(IMediaSample* from, IMediaSample* to)
{
    REFERENCE_TIME s = 0, e = 0;
    // GetTime has two useful success codes, so SUCCEEDED alone would not do: with
    // VFW_S_NO_STOP_TIME the stop value means nothing and must not be copied.
    const HRESULT th = from->GetTime(&s, &e);
    if (th == S_OK)
        to->SetTime(&s, &e);
    else if (th == VFW_S_NO_STOP_TIME)
        to->SetTime(&s, nullptr);
    LONGLONG ms = 0, me = 0;
    if (from->GetMediaTime(&ms, &me) == S_OK) to->SetMediaTime(&ms, &me);
    // The flag queries answer "no" with S_FALSE, which is also a success code, hence the
    // comparison with S_OK.
    to->SetSyncPoint(from->IsSyncPoint() == S_OK);
    to->SetDiscontinuity(from->IsDiscontinuity() == S_OK);
    to->SetPreroll(from->IsPreroll() == S_OK);
}

} // namespace

// Everything follows from the frame size, which picks the geometry. DV frames have a constant
// length, so the same number serves as sample size and image size.
CMediaType DvVideoMediaType(size_t frameSize)
{
    const auto g = GeometryOfFrameSize(frameSize);
    CMediaType mt;
    mt.SetType(&MEDIATYPE_Video);
    mt.SetSubtype(&MEDIASUBTYPE_dvsd);
    mt.SetSampleSize(ULONG(frameSize));
    VIDEOINFOHEADER vih;
    vih.dwBitRate = kDvBitRate;
    vih.AvgTimePerFrame = g.frameDuration;
    vih.bmiHeader.biWidth = g.width;
    vih.bmiHeader.biHeight = g.height;
    vih.bmiHeader.biBitCount = 24;
    vih.bmiHeader.biCompression = MakeFourCC('d', 'v', 's', 'd');
    vih.bmiHeader.biSizeImage = DWORD(frameSize);
    SetVideoInfoFormat(mt, vih);
    return mt;
}

CMediaType DvInterleavedMediaType(const DvInfoBytes& info)
{
    CMediaType mt;
    mt.SetType(&MEDIATYPE_Interleaved);
    mt.SetSubtype(&MEDIASUBTYPE_dvsd);
    mt.SetFormatType(&FORMAT_DvInfo);
    mt.SetFormat(info.data(), ULONG(info.size()));
    // The video source pack names the system. When its byte is 0xFF, meaning no information, the
    // same byte of the first audio pack stands in. OutputType writes 0xE0 here for 625 lines, and
    // 0xE0 & 0x20 is set, so the larger frame size is chosen; 0xC0 gives the 525 one.
    const uint8_t sys = info[18] != 0xFF ? info[18] : info[2];
    mt.SetSampleSize(ULONG((sys & 0x20) ? kFrameSize625 : kFrameSize525));
    return mt;
}

// Samples are fixed at 16 bits, so the sizes follow from the channel count: 48000 Hz stereo gives
// a block of 4 bytes and 192000 bytes per second.
CMediaType PcmMediaType(int sampleRate, int channels)
{
    CMediaType mt;
    mt.SetType(&MEDIATYPE_Audio);
    mt.SetSubtype(&MEDIASUBTYPE_PCM);
    WAVEFORMATEX wfx;
    wfx.wFormatTag = WAVE_FORMAT_PCM;
    wfx.nChannels = WORD(channels);
    wfx.nSamplesPerSec = DWORD(sampleRate);
    wfx.wBitsPerSample = 16;
    wfx.nBlockAlign = WORD(channels * 2);
    wfx.nAvgBytesPerSec = DWORD(sampleRate * channels * 2);
    SetWaveFormat(mt, wfx);
    mt.SetSampleSize(ULONG(channels * 2));
    return mt;
}

int DvInfoAudioRate(const DvInfoBytes& info, int pair)
{
    // Pack data bytes of the first half's source pack at 0..3, the second half's at 8..11.
    const uint8_t* first = &info[0];
    AauxSource a;
    // Copied out rather than cast, since the pack is just four bytes inside the record.
    std::memcpy(a.pc.data(), first, 4);
    // Audio mode 0xF says the pair holds nothing we know of.
    if (a.audioMode() == 0xF) return 0;
    const int rate = SampleRateOfCode(a.smp());
    // Quantization 0 is 16-bit and 1 is 12-bit; the latter is accepted only at 32000 Hz. A 16-bit
    // 48000 Hz record thus answers 48000 for pair 0 and 0 for pair 1.
    if (rate == 0 || a.quant() > 1 || (a.quant() == 1 && rate != 32000)) return 0;
    if (pair == 0) return rate;
    // A second pair exists only in the four-channel 12-bit layout, and only when its pack says so.
    AauxSource b;
    std::memcpy(b.pc.data(), &info[8], 4);
    if (a.quant() != 1 || b.audioMode() == 0xF || b.smp() != 2 || b.quant() != 1) return 0;
    return 32000;
}

// Tries the most direct evidence first: the format record, then the picture height, then the frame
// duration. A result of 0 makes the mux's video input refuse the type.
size_t FrameSizeOfMediaType(const CMediaType& mt)
{
    if (mt.formattype == FORMAT_DvInfo && mt.FormatLength() >= kDvInfoSize)
        return FrameSizeOfDvInfo(std::span<const uint8_t>(mt.Format(), mt.FormatLength()));
    BITMAPINFOHEADER bmi;
    if (GetBitmapInfoHeader(mt, bmi)) {
        // Height may be negative, which marks a top-down picture, so only its magnitude counts.
        if (std::abs(bmi.biHeight) == 576) return kFrameSize625;
        if (std::abs(bmi.biHeight) == 480) return kFrameSize525;
    }
    const REFERENCE_TIME d = GetAvgTimePerFrame(mt);
    // Durations are in 100 ns units: 400000 is 40 ms, or 25 frames a second. The range below
    // allows for rounding around 333667, the 29.97 rate.
    if (d == 400000) return kFrameSize625;
    if (d >= 333000 && d <= 334000) return kFrameSize525;
    return 0;
}

// ---- DV Splitter --------------------------------------------------------------------------------

CDVSplitterInputPin::CDVSplitterInputPin(CDVSplitterFilter* f, CCritSec* lock, HRESULT* phr)
    : CBaseInputPin("DV Splitter input", f, lock, phr, "Input"), m_split(f)
{
}

HRESULT CDVSplitterInputPin::CheckMediaType(const CMediaType* pmt)
{
    if (!pmt) return E_POINTER;
    // The length test is a precondition for CreateOutputs, which copies kDvInfoSize bytes from the
    // format block without checking again.
    if (pmt->majortype != MEDIATYPE_Interleaved || !IsDvSubtype(pmt->subtype) || pmt->formattype != FORMAT_DvInfo ||
        pmt->FormatLength() < kDvInfoSize)
        return VFW_E_TYPE_NOT_ACCEPTED;
    return S_OK;
}

HRESULT CDVSplitterInputPin::CompleteConnect(IPin* pReceivePin)
{
    // The base class goes first, so outputs are built only for a connection it has accepted.
    HRESULT hr = CBaseInputPin::CompleteConnect(pReceivePin);
    if (FAILED(hr)) return hr;
    return m_split->CreateOutputs(m_mt);
}

HRESULT CDVSplitterInputPin::BreakConnect()
{
    {
        CAutoLock lock(&m_split->m_filterLock);
        bool anyConnected = false;
        // One connected output is enough to keep the whole set, so that a reconnected input finds
        // its downstream links intact; CreateOutputs makes the same test.
        for (const auto& o : m_split->m_outputs) anyConnected = anyConnected || o->IsConnected();
        if (!anyConnected) {
            m_split->m_outputs.clear();
            // Tells pin enumerators that their list is out of date.
            m_split->IncrementPinVersion();
        }
    }
    return CBaseInputPin::BreakConnect();
}

HRESULT CDVSplitterInputPin::Receive(IMediaSample* pSample)
{
    // Held until the frame has gone out on the outputs, so that EndOfStream and EndFlush, which
    // take the same lock, cannot overtake it.
    CAutoLock lock(&m_split->m_receiveLock);
    const HRESULT hr = CBaseInputPin::Receive(pSample);
    // S_FALSE, as returned during a flush, also ends here and goes back upstream unchanged.
    if (hr != S_OK) return hr;
    return m_split->ReceiveFrame(pSample);
}

HRESULT CDVSplitterInputPin::EndOfStream()
{
    // Waiting for the lock puts the end of stream behind the last frame still being delivered.
    CAutoLock lock(&m_split->m_receiveLock);
    const HRESULT hr = CheckStreaming();
    if (hr != S_OK) return hr;
    for (const auto& o : m_split->m_outputs)
        if (o->IsConnected()) o->DeliverEndOfStream();
    return S_OK;
}

HRESULT CDVSplitterInputPin::BeginFlush()
{
    // The receive lock is deliberately not taken: Receive may hold it while blocked in a
    // downstream buffer wait or delivery, and this flush is what releases it. Taking the lock here
    // would deadlock. The base call comes first so that new samples are already being refused.
    CBaseInputPin::BeginFlush();
    for (const auto& o : m_split->m_outputs)
        if (o->IsConnected()) o->DeliverBeginFlush();
    return S_OK;
}

HRESULT CDVSplitterInputPin::EndFlush()
{
    // Here the lock is wanted: it waits until a Receive caught by the flush has returned. The
    // outputs leave flushing before the input does, so no new frame meets a pin that is still
    // flushing.
    CAutoLock lock(&m_split->m_receiveLock);
    for (const auto& o : m_split->m_outputs)
        if (o->IsConnected()) o->DeliverEndFlush();
    return CBaseInputPin::EndFlush();
}

HRESULT CDVSplitterInputPin::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate)
{
    CBaseInputPin::NewSegment(tStart, tStop, dRate);
    for (const auto& o : m_split->m_outputs)
        if (o->IsConnected()) o->DeliverNewSegment(tStart, tStop, dRate);
    return S_OK;
}

CDVSplitterOutputPin::CDVSplitterOutputPin(CDVSplitterFilter* f, CCritSec* lock, HRESULT* phr, const QString& name,
                                           CMediaType type, long bufferSize, long buffers, int pair)
    : CBaseOutputPin("DV Splitter output", f, lock, phr, name), CSeekingPassThru(nullptr), m_pair(pair), m_split(f),
      m_type(std::move(type)), m_bufferSize(bufferSize), m_buffers(buffers)
{
}

HRESULT CDVSplitterOutputPin::CheckMediaType(const CMediaType* pmt)
{
    if (!pmt) return E_POINTER;
    // The type is the one made at connection, and m_type never changes afterwards; a new audio
    // rate travels on a sample instead. The separate major type test refuses a proposal that
    // leaves the major type open.
    return pmt->MatchesPartial(m_type) && pmt->majortype == m_type.majortype ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CDVSplitterOutputPin::GetMediaType(int iPosition, CMediaType* pMediaType)
{
    if (!pMediaType) return E_POINTER;
    if (iPosition < 0) return E_INVALIDARG;
    if (iPosition > 0) return VFW_S_NO_MORE_ITEMS;
    *pMediaType = m_type;
    return S_OK;
}

HRESULT CDVSplitterOutputPin::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp)
{
    // The peer's wishes are only ever raised, never lowered. The allocator may grant something
    // else, so the granted size is checked again below; the granted count is not.
    pProp->cBuffers = std::max(pProp->cBuffers, m_buffers);
    pProp->cbBuffer = std::max(pProp->cbBuffer, m_bufferSize);
    ALLOCATOR_PROPERTIES actual;
    const HRESULT hr = pAlloc->SetProperties(pProp, &actual);
    if (FAILED(hr)) return hr;
    return actual.cbBuffer >= m_bufferSize ? S_OK : E_FAIL;
}

// Seeking requests made on an output are passed to the input pin and so travel upstream.
IPin* CDVSplitterOutputPin::PassThruPin() { return m_split->m_input.get(); }

HRESULT CDVSplitterOutputPin::Active()
{
    // Worked out once per activation, so the streaming thread need not query the peer for each
    // frame. A peer that is not the known decoder type counts as one that may write.
    m_peerOnlyReads = false;
    if (m_Connected) {
        PIN_INFO info;
        if (SUCCEEDED(m_Connected->QueryPinInfo(&info)) && info.pFilter)
            m_peerOnlyReads = dynamic_cast<vokt::codecs::CVideoDecoderFilter *>(info.pFilter.Get()) != nullptr;
    }
    return CBaseOutputPin::Active();
}

bool CDVSplitterOutputPin::CanPassOn(IMediaSample* in, long size) const
{
    // A carried type is the input's, not this pin's; a read-only sample must not reach a filter that
    // may change it in place (a decoder only reads it); a frame larger than this pin's buffers is refused
    // by the copy path.
    if (m_pair >= 0 || size > m_bufferSize || (m_split->m_input->IsReadOnly() && !m_peerOnlyReads))
        return false;
    // S_OK means the sample carries a type of its own. The caller owns the returned structure, so
    // it is freed here even though only its presence matters.
    AM_MEDIA_TYPE* carried = nullptr;
    const bool typed = in->GetMediaType(&carried) == S_OK;
    if (carried) DeleteMediaType(carried);
    return !typed;
}

CDVSplitterFilter::CDVSplitterFilter(HRESULT* phr)
    : CBaseFilter("DV Splitter", nullptr, &m_filterLock, CLSID_DVSplitter, phr)
{
    HRESULT hr = S_OK;
    m_input = std::make_unique<CDVSplitterInputPin>(this, &m_filterLock, &hr);
    if (phr && FAILED(hr)) *phr = hr;
}

CDVSplitterFilter::~CDVSplitterFilter() = default;

int CDVSplitterFilter::GetPinCount()
{
    CAutoLock lock(&m_filterLock);
    return 1 + int(m_outputs.size());
}

CBasePin* CDVSplitterFilter::GetPin(int n)
{
    CAutoLock lock(&m_filterLock);
    // Pin 0 is the input and outputs follow from 1, so the video output is pin 1 once outputs
    // exist.
    if (n == 0) return m_input.get();
    if (n > 0 && n <= int(m_outputs.size())) return m_outputs[size_t(n - 1)].get();
    return nullptr;
}

HRESULT CDVSplitterFilter::CreateOutputs(const CMediaType& mt)
{
    CAutoLock lock(&m_filterLock);
    // Replacing the pins now would destroy objects that downstream filters are still connected to.
    for (const auto& o : m_outputs)
        if (o->IsConnected()) return S_OK; // a reconnection keeps the outputs as they are
    m_outputs.clear();
    DvInfoBytes info{};
    std::memcpy(info.data(), mt.Format(), kDvInfoSize);
    const size_t frameSize = FrameSizeOfMediaType(mt);
    HRESULT hr = S_OK;
    m_outputs.push_back(std::make_unique<CDVSplitterOutputPin>(this, &m_filterLock, &hr, "DVVidOut0",
                                                               DvVideoMediaType(frameSize), long(frameSize), 4, -1));
    for (int pair = 0; pair < 2; ++pair) {
        const int rate = DvInfoAudioRate(info, pair);
        // Stops at the first pair without audio, so a second audio output never appears without
        // the first. Four-channel 12-bit audio gives DVVidOut0, AudOut00 and AudOut01; 16-bit
        // stereo gives only the first two.
        if (rate == 0) break;
        auto pin = std::make_unique<CDVSplitterOutputPin>(this, &m_filterLock, &hr,
                                                          QStringLiteral("AudOut0%1").arg(pair),
                                                          PcmMediaType(rate, 2), kAudioBufferBytes, 8, pair);
        // The starting rate is the one the pin's type announces, so ReceiveFrame can notice the
        // first frame that differs, and can size silence before usable audio has come.
        pin->m_rate = rate;
        m_outputs.push_back(std::move(pin));
    }
    IncrementPinVersion();
    return hr;
}

HRESULT CDVSplitterFilter::Pause()
{
    CAutoLock lock(&m_filterLock);
    // Reset only on leaving the stopped state. Pausing a running graph keeps the count, so the
    // per-frame length of silence continues its pattern.
    if (m_State == State_Stopped) m_frames = 0;
    return CBaseFilter::Pause();
}

HRESULT CDVSplitterFilter::ReceiveFrame(IMediaSample* in)
{
    BYTE* data = nullptr;
    in->GetPointer(&data);
    const long n = in->GetActualDataLength();
    // An empty sample is dropped quietly and does not count as a frame.
    if (!data || n <= 0) return S_OK;
    const std::span<const uint8_t> frame(data, size_t(n));
    const int seqs = SequenceCount(frame.size());
    const DvAudioFormat fmt = ReadAudioFormat(frame);

    // Audio first: a multiplexer fed by this same thread then has it when the frame arrives.
    for (const auto& o : m_outputs) {
        if (o->m_pair < 0 || !o->IsConnected()) continue;
        // The buffer is a member so its memory is reused from frame to frame; clearing it keeps
        // one pin's audio out of the next pin's sample.
        m_pcm.clear();
        bool typeChange = false;
        if (fmt.valid && o->m_pair < fmt.pairs) {
            DecodeAudio(frame, fmt, o->m_pair, m_pcm);
            // The frame's own pack overrules the rate agreed at connection. The pin remembers the
            // new rate, so later frames at that rate are no change.
            if (fmt.sampleRate != o->m_rate) {
                o->m_rate = fmt.sampleRate;
                typeChange = true;
            }
        } else if (seqs != 0) {
            // A frame without usable audio (a dropped frame) still takes its time in the audio.
            m_pcm.assign(size_t(NominalSamplesPerFrame(seqs, o->m_rate, m_frames)) * 2, 0);
        }
        ComPtr<IMediaSample> out;
        // A failure on one audio pin skips that pin alone; the other outputs still get their share
        // of this frame.
        if (FAILED(o->GetDeliveryBuffer(&out, nullptr, nullptr, 0)) || !out) continue;
        BYTE* p = nullptr;
        out->GetPointer(&p);
        // m_pcm counts single 16-bit values, not stereo pairs: 1920 stereo samples are 3840 values
        // and 7680 bytes. The copy is cut to what the buffer holds.
        const long bytes = long(std::min<size_t>(m_pcm.size() * 2, size_t(out->GetSize())));
        if (bytes > 0) std::memcpy(p, m_pcm.data(), size_t(bytes));
        out->SetActualDataLength(bytes);
        CopyTimes(in, out.Get());
        // PCM can be entered at any sample, so this overrides the flag just copied from the frame.
        out->SetSyncPoint(TRUE);
        // The type rides on the sample, so the new rate takes effect at exactly this point in the
        // stream, without a reconnection.
        if (typeChange) {
            const CMediaType t = PcmMediaType(o->m_rate, 2);
            out->SetMediaType(&t);
        }
        o->Deliver(out.Get());
    }

    // Only the video delivery decides the result returned upstream; audio results are not looked
    // at.
    HRESULT hr = S_OK;
    // CreateOutputs puts the video pin first, and this line relies on it.
    const auto& video = m_outputs.empty() ? nullptr : m_outputs.front().get();
    if (video && video->IsConnected() && video->CanPassOn(in, n)) {
        // The frame as it came: the copy would be the same bytes with the same times and flags.
        hr = video->Deliver(in);
    } else if (video && video->IsConnected()) {
        ComPtr<IMediaSample> out;
        hr = video->GetDeliveryBuffer(&out, nullptr, nullptr, 0);
        if (SUCCEEDED(hr) && out) {
            BYTE* p = nullptr;
            out->GetPointer(&p);
            if (out->GetSize() < n) {
                // A frame of the other system than its format record names (a damaged or zeroed
                // record): the stream cannot go on, and the graph must hear so rather than wait for
                // an end that never comes.
                NotifyEvent(EC_ERRORABORT, VFW_E_BUFFER_OVERFLOW, 0);
                return VFW_E_BUFFER_OVERFLOW;
            }
            std::memcpy(p, data, size_t(n));
            out->SetActualDataLength(n);
            CopyTimes(in, out.Get());
            hr = video->Deliver(out.Get());
        }
    }
    // Advanced after the audio loop, so every audio pin sees the same frame number when silence is
    // sized.
    ++m_frames;
    return hr;
}

// ---- DV Mux -------------------------------------------------------------------------------------

CDVMuxInputPin::CDVMuxInputPin(CDVMuxFilter* f, CCritSec* lock, HRESULT* phr, const QString& name, bool video)
    : CBaseInputPin("DV Mux input", f, lock, phr, name), m_video(video), m_mux(f)
{
}

HRESULT CDVMuxInputPin::CheckMediaType(const CMediaType* pmt)
{
    if (!pmt) return E_POINTER;
    if (m_video) {
        const bool dv = IsDvSubtype(pmt->subtype) &&
                        (pmt->majortype == MEDIATYPE_Video || pmt->majortype == MEDIATYPE_Interleaved);
        // A type whose system cannot be told is refused here, because OutputType takes whatever is
        // not 625 lines to be 525.
        return dv && FrameSizeOfMediaType(*pmt) != 0 ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
    }
    WAVEFORMATEX wfx;
    if (pmt->majortype != MEDIATYPE_Audio || pmt->subtype != MEDIASUBTYPE_PCM || pmt->formattype != FORMAT_WaveFormatEx ||
        !ReadWaveFormatEx({pmt->Format(), pmt->FormatLength()}, wfx))
        return VFW_E_TYPE_NOT_ACCEPTED;
    // The rate must have a DV code, as it has to be written into the source packs.
    if (wfx.wBitsPerSample != 16 || wfx.nChannels < 1 || wfx.nChannels > 2 || CodeOfSampleRate(int(wfx.nSamplesPerSec)) < 0)
        return VFW_E_TYPE_NOT_ACCEPTED;
    return S_OK;
}

HRESULT CDVMuxInputPin::GetMediaType(int iPosition, CMediaType* pMediaType)
{
    if (!pMediaType) return E_POINTER;
    if (iPosition < 0) return E_INVALIDARG;
    if (iPosition > 0) return VFW_S_NO_MORE_ITEMS;
    *pMediaType = CMediaType();
    pMediaType->SetType(m_video ? &MEDIATYPE_Video : &MEDIATYPE_Audio);
    pMediaType->SetSubtype(m_video ? &MEDIASUBTYPE_dvsd : &MEDIASUBTYPE_PCM);
    return S_OK;
}

HRESULT CDVMuxInputPin::Receive(IMediaSample* pSample)
{
    HRESULT hr = CBaseInputPin::Receive(pSample);
    if (hr != S_OK) return hr;
    BYTE* data = nullptr;
    pSample->GetPointer(&data);
    const long n = pSample->GetActualDataLength();
    if (!data || n <= 0) return S_OK;
    if (!m_video) {
        WAVEFORMATEX wfx;
        ReadWaveFormatEx({m_mt.Format(), m_mt.FormatLength()}, wfx);
        // The core counts samples per channel: 7680 bytes with a block of 4 are 1920. The lower
        // bound of 1 prevents a division by zero.
        const size_t frames = size_t(n) / std::max<size_t>(1, wfx.nBlockAlign);
        // S_FALSE asks the source to stop sending, the usual answer when a sample is refused
        // without an error.
        return m_mux->m_core.PushAudio(reinterpret_cast<const int16_t*>(data), frames) ? S_OK : S_FALSE;
    }
    // The frame goes straight into an output sample, where its audio is written once it has come.
    ComPtr<IMediaSample> out;
    hr = m_mux->m_output->GetDeliveryBuffer(&out, nullptr, nullptr, 0);
    if (FAILED(hr) || !out) return FAILED(hr) ? hr : E_FAIL;
    BYTE* p = nullptr;
    out->GetPointer(&p);
    if (!p || out->GetSize() < n) return VFW_E_BUFFER_OVERFLOW;
    std::memcpy(p, data, size_t(n));
    out->SetActualDataLength(n);
    DvMuxFrame f;
    // Detach hands the sample's reference to the shared pointer, whose deleter releases it. The
    // buffer therefore returns to the allocator when the last holder lets go, whether the frame
    // was delivered or dropped. f.data points into this same sample and is valid only as long as
    // owner is.
    f.owner = std::shared_ptr<void>(out.Detach(), [](void* s) { static_cast<IMediaSample*>(s)->Release(); });
    f.data = p;
    f.size = size_t(n);
    REFERENCE_TIME s = 0, e = 0;
    const HRESULT th = pSample->GetTime(&s, &e);
    if (SUCCEEDED(th)) {
        f.hasTime = true;
        f.start = s;
        // With only a start time known, the stop is set one unit later, so the interval is not
        // empty.
        f.stop = th == S_OK ? e : s + 1;
    }
    LONGLONG ms = 0, me = 0;
    if (pSample->GetMediaTime(&ms, &me) == S_OK) {
        f.hasMediaTime = true;
        f.mediaStart = ms;
        f.mediaStop = me;
    }
    f.syncPoint = pSample->IsSyncPoint() == S_OK;
    f.discontinuity = pSample->IsDiscontinuity() == S_OK;
    return m_mux->m_core.PushVideo(std::move(f)) ? S_OK : S_FALSE;
}

HRESULT CDVMuxInputPin::EndOfStream()
{
    // Nothing is sent downstream from here. Each input only reports its own end to the core, whose
    // second callback, set in the filter's constructor, delivers the end of stream.
    const HRESULT hr = CheckStreaming();
    if (hr != S_OK) return hr;
    if (m_video)
        m_mux->m_core.EndVideo();
    else
        m_mux->m_core.EndAudio();
    return S_OK;
}

// Each input's flush drops only what that input queued, so a source that flushes its inputs one after
// the other (not nested) finds the mux running again after the last; the frames are the output, so only
// the video input's flush passes downstream.
HRESULT CDVMuxInputPin::BeginFlush()
{
    // The pin refuses new samples first, then the core drops what is queued; the other order would
    // let a late sample slip into the emptied queue.
    CBaseInputPin::BeginFlush();
    m_mux->m_core.BeginFlush(m_video);
    if (m_video) m_mux->m_output->DeliverBeginFlush();
    return S_OK;
}

HRESULT CDVMuxInputPin::EndFlush()
{
    // The reverse of BeginFlush: the core and the downstream pin are ready again before this input
    // accepts samples.
    m_mux->m_core.EndFlush(m_video);
    if (m_video) m_mux->m_output->DeliverEndFlush();
    return CBaseInputPin::EndFlush();
}

CDVMuxOutputPin::CDVMuxOutputPin(CDVMuxFilter* f, CCritSec* lock, HRESULT* phr)
    : CBaseOutputPin("DV Mux output", f, lock, phr, "Output"), CSeekingPassThru(nullptr), m_mux(f)
{
}

HRESULT CDVMuxOutputPin::CheckMediaType(const CMediaType* pmt)
{
    if (!pmt) return E_POINTER;
    // The output type is built from the video input's type, so the video side has to be connected
    // first.
    if (!m_mux->m_videoIn->IsConnected()) return VFW_E_NOT_CONNECTED;
    return pmt->majortype == MEDIATYPE_Interleaved && IsDvSubtype(pmt->subtype) &&
                   (pmt->formattype == FORMAT_DvInfo || pmt->formattype.IsNull())
               ? S_OK
               : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CDVMuxOutputPin::GetMediaType(int iPosition, CMediaType* pMediaType)
{
    if (!pMediaType) return E_POINTER;
    if (iPosition < 0) return E_INVALIDARG;
    if (iPosition > 0) return VFW_S_NO_MORE_ITEMS;
    if (!m_mux->m_videoIn->IsConnected()) return VFW_E_NOT_CONNECTED;
    *pMediaType = m_mux->OutputType();
    return S_OK;
}

HRESULT CDVMuxOutputPin::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp)
{
    // Frames wait in output samples for their audio: room for those and a few downstream.
    pProp->cBuffers = std::max(pProp->cBuffers, long(DvMuxCore::kMaxQueuedFrames) + 4);
    // Sized for the larger 625-line frame whatever the input's system is, so frames of both
    // systems fit.
    pProp->cbBuffer = std::max(pProp->cbBuffer, long(kFrameSize625));
    ALLOCATOR_PROPERTIES actual;
    const HRESULT hr = pAlloc->SetProperties(pProp, &actual);
    if (FAILED(hr)) return hr;
    return actual.cbBuffer >= long(kFrameSize625) ? S_OK : E_FAIL;
}

// Seeking follows the video input only; the audio source is not reached through this pin.
IPin* CDVMuxOutputPin::PassThruPin() { return m_mux->m_videoIn.get(); }

CDVMuxFilter::CDVMuxFilter(HRESULT* phr)
    : CBaseFilter("DV Mux", nullptr, &m_filterLock, CLSID_DVMux, phr),
      m_core([this](DvMuxFrame& f) { return DeliverFrame(f); },
             [this] { m_output->DeliverEndOfStream(); })
{
    // The core's callbacks look up m_output when they are called, so creating the pin after the
    // core is fine as long as nothing is pushed before this body ends. On destruction the core
    // goes before the pins, being declared after them.
    HRESULT hr = S_OK;
    m_videoIn = std::make_unique<CDVMuxInputPin>(this, &m_filterLock, &hr, "Stream 0", true);
    m_audioIn = std::make_unique<CDVMuxInputPin>(this, &m_filterLock, &hr, "Stream 1", false);
    m_output = std::make_unique<CDVMuxOutputPin>(this, &m_filterLock, &hr);
    if (phr && FAILED(hr)) *phr = hr;
}

CDVMuxFilter::~CDVMuxFilter() { m_core.Abort(); }

int CDVMuxFilter::GetPinCount() { return 3; }

CBasePin* CDVMuxFilter::GetPin(int n)
{
    switch (n) {
    case 0: return m_videoIn.get();
    case 1: return m_audioIn.get();
    case 2: return m_output.get();
    default: return nullptr;
    }
}

CMediaType CDVMuxFilter::OutputType()
{
    const CMediaType& in = m_videoIn->CurrentMediaType();
    // A record that came with the input is kept whole, including what it says about audio, even if
    // the audio input is connected.
    if (in.formattype == FORMAT_DvInfo && in.FormatLength() >= kDvInfoSize) {
        DvInfoBytes info{};
        std::memcpy(info.data(), in.Format(), kDvInfoSize);
        return DvInterleavedMediaType(info);
    }
    const bool is625 = FrameSizeOfMediaType(in) == kFrameSize625;
    DvInfoBytes info;
    // 0xFF stands for no information. Without an audio input both audio packs stay that way, and
    // DvInfoAudioRate reads mode 0xF from them and answers 0.
    info.fill(0xFF);
    std::memset(&info[24], 0, 8);
    WAVEFORMATEX wfx;
    const CMediaType& audio = m_audioIn->CurrentMediaType();
    if (m_audioIn->IsConnected() && ReadWaveFormatEx({audio.Format(), audio.FormatLength()}, wfx)) {
        // For 48000 Hz in a 625-line system the pack comes out as C0 00 E0 80.
        PutSourcePack(&info[0], int(wfx.nSamplesPerSec), is625);
        PutSourcePack(&info[8], int(wfx.nSamplesPerSec), is625);
        info[9] = 0x01; // the second half holds the second channel
    }
    // VAUX source: only the 50/60 flag is known before the first frame.
    info[16] = 0xFF;
    info[17] = 0xFF;
    info[18] = uint8_t(is625 ? 0xE0 : 0xC0);
    info[19] = 0xFF;
    return DvInterleavedMediaType(info);
}

HRESULT CDVMuxFilter::Pause()
{
    CAutoLock lock(&m_filterLock);
    // The core is set up only when coming from stopped, so pausing a running graph leaves its
    // queues alone. The format is given before Start, and both come before the base class
    // activates the pins.
    if (m_State == State_Stopped) {
        WAVEFORMATEX wfx;
        const CMediaType& audio = m_audioIn->CurrentMediaType();
        if (m_audioIn->IsConnected() && ReadWaveFormatEx({audio.Format(), audio.FormatLength()}, wfx))
            m_core.SetAudioFormat(int(wfx.nSamplesPerSec), wfx.nChannels);
        else
            m_core.SetAudioFormat(0, 0);
        m_core.Start();
        m_typeSent = false;
    }
    return CBaseFilter::Pause();
}

HRESULT CDVMuxFilter::Stop()
{
    m_core.Abort(); // releases inputs waiting for each other before the state lock is taken
    CAutoLock lock(&m_filterLock);
    return CBaseFilter::Stop();
}

bool CDVMuxFilter::DeliverFrame(DvMuxFrame& f)
{
    // The owner is the output sample that the video input filled in Receive, so the picture and
    // audio bytes are already in place and only times and flags remain to be set.
    IMediaSample* out = static_cast<IMediaSample*>(f.owner.get());
    if (!out) return false;
    if (f.hasTime) out->SetTime(&f.start, &f.stop);
    if (f.hasMediaTime) out->SetMediaTime(&f.mediaStart, &f.mediaStop);
    out->SetSyncPoint(f.syncPoint);
    out->SetDiscontinuity(f.discontinuity);
    if (!m_typeSent) {
        // The first frame's own packs describe the stream better than the type made at connection.
        m_typeSent = true;
        const CMediaType real = DvInterleavedMediaType(MakeDvInfo(f.bytes()));
        // Sent only if it differs from the agreed type and the peer accepts it; otherwise the
        // frame goes out under the connection's type. The flag is set before the attempt, so there
        // is one attempt per start from stopped.
        if (real != m_output->CurrentMediaType() && m_output->ConnectedIMemInputPin()) {
            auto peer = ComPtr<IPin>(m_output->GetConnected());
            if (peer && peer->QueryAccept(&real) == S_OK) out->SetMediaType(&real);
        }
    }
    const HRESULT hr = m_output->Deliver(out);
    // Anything but S_OK, S_FALSE included, is reported to the core as a failed delivery.
    return hr == S_OK;
}

} // namespace vokt::dv

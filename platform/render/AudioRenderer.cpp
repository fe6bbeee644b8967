#include "platform/render/AudioRenderer.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "platform/codecs/CodecIds.h"
#include "platform/codecs/CodecMediaTypes.h"
#include "platform/codecs/TimeBase.h"

namespace vokt::render
{

using vokt::codecs::AudioFormat;

namespace
{

constexpr REFERENCE_TIME kGapTolerance = 400000; // 40 ms: smaller gaps between samples are not filled
constexpr REFERENCE_TIME kMaxSilence = 50000000; // 5 s: larger gaps are taken as a jump, not filled
constexpr REFERENCE_TIME kMaxLate = 2000000;     // 200 ms: sound queued later than this behind its time is left out

bool LpcmFormat(const CMediaType &mt, int *rate, int *channels, int *bits)
{
    if (mt.majortype != MEDIATYPE_Audio || mt.subtype != MEDIASUBTYPE_DVD_LPCM_AUDIO)
        return false;
    WAVEFORMATEX w;
    if (mt.formattype != FORMAT_WaveFormatEx || !ReadWaveFormatEx({mt.pbFormat, mt.cbFormat}, w))
        return false;
    if (w.nChannels < 1 || w.nChannels > 8 || w.nSamplesPerSec < 8000 || w.nSamplesPerSec > 192000)
        return false;
    if (w.wBitsPerSample != 16 && w.wBitsPerSample != 20 && w.wBitsPerSample != 24)
        return false;
    *rate = int(w.nSamplesPerSec);
    *channels = w.nChannels;
    *bits = w.wBitsPerSample;
    return true;
}

} // namespace

// ---- Input pin -------------------------------------------------------------------------------------

CAudioRendererInputPin::CAudioRendererInputPin(CAudioRenderer *filter, CCritSec *lock, HRESULT *phr)
    : CRenderedInputPin("audio renderer input", filter, lock, phr, "Audio Input pin (rendered)"), m_renderer(filter)
{
}

HRESULT CAudioRendererInputPin::CheckMediaType(const CMediaType *pmt)
{
    int r, c, b;
    if (LpcmFormat(*pmt, &r, &c, &b))
        return S_OK;
    AudioFormat f;
    return vokt::codecs::AudioFormatFromMediaType(*pmt, &f) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CAudioRendererInputPin::SetMediaType(const CMediaType *pmt)
{
    HRESULT hr = CRenderedInputPin::SetMediaType(pmt);
    if (FAILED(hr))
        return hr;
    return m_renderer->SetInputType(pmt);
}

HRESULT CAudioRendererInputPin::BreakConnect()
{
    m_renderer->m_output.Close();
    return CRenderedInputPin::BreakConnect();
}

HRESULT CAudioRendererInputPin::Receive(IMediaSample *pSample)
{
    HRESULT hr = CRenderedInputPin::Receive(pSample);
    if (hr != S_OK)
        return hr;
    if ((m_SampleProps.dwSampleFlags & AM_SAMPLE_TYPECHANGED) && m_SampleProps.pMediaType) {
        CMediaType mt = *m_SampleProps.pMediaType;
        m_mt = mt;
        m_renderer->SetInputType(&mt);
    }
    return m_renderer->RenderSample(pSample);
}

HRESULT CAudioRendererInputPin::EndOfStream()
{
    // Under the filter lock: an end of stream racing a stop must not start a waiter the stop never joins.
    CAutoLock lock(m_pLock);
    HRESULT hr = CheckStreaming();
    if (hr != S_OK)
        return hr;
    m_bAtEndOfStream = true;
    m_renderer->OnEndOfStream();
    return S_OK;
}

HRESULT CAudioRendererInputPin::BeginFlush()
{
    // Refuse new samples first, then release a Receive waiting for room in the queue. The filter lock
    // keeps the completion waiter to one thread at a time (an end of stream may be arriving).
    CAutoLock lock(m_pLock);
    HRESULT hr = CRenderedInputPin::BeginFlush();
    m_renderer->StopWaiter(false);
    {
        std::lock_guard lk(m_renderer->m_lock);
        m_renderer->m_stopping = true;
    }
    m_renderer->m_output.Abort();
    m_renderer->m_cv.notify_all();
    return hr;
}

HRESULT CAudioRendererInputPin::EndFlush()
{
    m_renderer->m_output.Discard();
    m_renderer->m_framesLeftOut = 0;
    m_renderer->m_output.ClearAbort();
    {
        std::lock_guard lk(m_renderer->m_lock);
        m_renderer->m_stopping = false;
        m_renderer->m_cued = false;
        m_renderer->m_eos = false;
        m_renderer->m_haveNext = false;
        m_renderer->m_haveBase = false;
    }
    return CRenderedInputPin::EndFlush();
}

HRESULT CAudioRendererInputPin::Active()
{
    m_renderer->m_output.ClearAbort();
    {
        std::lock_guard lk(m_renderer->m_lock);
        m_renderer->m_stopping = false;
        m_renderer->m_cued = false;
        m_renderer->m_eos = false;
        m_renderer->m_haveNext = false;
        m_renderer->m_haveBase = false;
    }
    return CRenderedInputPin::Active();
}

HRESULT CAudioRendererInputPin::Inactive()
{
    m_renderer->StopWaiter(false);
    m_renderer->m_output.Abort();
    m_renderer->m_output.SetPlaying(false);
    m_renderer->m_output.Discard();
    m_renderer->m_framesLeftOut = 0;
    {
        std::lock_guard lk(m_renderer->m_lock);
        m_renderer->m_stopping = true;
    }
    m_renderer->m_cv.notify_all();
    return CRenderedInputPin::Inactive();
}

HRESULT CAudioRendererInputPin::Run(REFERENCE_TIME tStart)
{
    // At the end already: completion follows once the queued audio has played.
    m_bCompleteNotified = false;
    bool eos = false, waiterDone = true;
    {
        std::lock_guard lk(m_renderer->m_lock);
        eos = m_renderer->m_eos;
        waiterDone = m_renderer->m_waiterDone;
    }
    if (eos && waiterDone)
        m_renderer->OnEndOfStream();
    return CBaseInputPin::Run(tStart);
}

// ---- Filter ----------------------------------------------------------------------------------------

CAudioRenderer::CAudioRenderer()
    : CBaseFilter("Audio Renderer", nullptr, &m_csFilter, CLSID_DSoundRender), CSeekingPassThru(nullptr)
{
    HRESULT hr = S_OK;
    m_pInput = std::make_unique<CAudioRendererInputPin>(this, &m_csFilter, &hr);
    SetPassThruPin(m_pInput.get());
}

CAudioRenderer::~CAudioRenderer()
{
    StopWaiter(false);
    m_output.Close();
}

CBasePin *CAudioRenderer::GetPin(int n)
{
    return n == 0 ? m_pInput.get() : nullptr;
}

HRESULT CAudioRenderer::SetInputType(const CMediaType *mt)
{
    AudioFormat in;
    int rate = 0, ch = 0, bits = 16;
    bool lpcm = LpcmFormat(*mt, &rate, &ch, &bits);
    if (lpcm) {
        in = {AV_SAMPLE_FMT_S16, rate, ch};
    } else if (!vokt::codecs::AudioFormatFromMediaType(*mt, &in)) {
        return VFW_E_TYPE_NOT_ACCEPTED;
    }
    // The device gets 16-bit stereo (mono stays mono) at the stream's rate.
    AudioFormat dev{AV_SAMPLE_FMT_S16, in.sampleRate, std::min(in.channels, 2)};
    bool reopen = false;
    {
        std::lock_guard lk(m_lock);
        m_lpcm = lpcm;
        m_lpcmBits = bits;
        reopen = !(dev == m_dev);
        m_in = in;
        m_dev = dev;
        m_resample.Close();
    }
    if (reopen)
        m_output.Open(dev.sampleRate, dev.channels);
    return S_OK;
}

bool CAudioRenderer::UnpackLpcm(const BYTE *p, long n, std::vector<uint8_t> &out) const
{
    const int ch = m_in.channels;
    out.clear();
    if (m_lpcmBits == 16) {
        size_t count = size_t(n) / 2;
        out.resize(count * 2);
        for (size_t i = 0; i < count; ++i) {
            out[2 * i] = p[2 * i + 1];
            out[2 * i + 1] = p[2 * i];
        }
        return true;
    }
    // 20 and 24 bits come in groups of two samples per channel: their top 16 bits first, the rest after.
    const size_t group = size_t(ch) * (m_lpcmBits == 24 ? 6 : 5);
    for (size_t g = 0; g + group <= size_t(n); g += group) {
        for (int i = 0; i < 2 * ch; ++i) {
            out.push_back(p[g + 2 * i + 1]);
            out.push_back(p[g + 2 * i]);
        }
    }
    return true;
}

HRESULT CAudioRenderer::RenderSample(IMediaSample *sample)
{
    BYTE *p = nullptr;
    sample->GetPointer(&p);
    long n = sample->GetActualDataLength();
    if (n <= 0)
        return S_OK;
    REFERENCE_TIME start = 0, stop = 0;
    bool timed = SUCCEEDED(sample->GetTime(&start, &stop));

    AudioFormat in, dev;
    bool lpcm;
    {
        std::lock_guard lk(m_lock);
        in = m_in;
        dev = m_dev;
        lpcm = m_lpcm;
    }
    const uint8_t *data = p;
    size_t bytes = size_t(n);
    if (lpcm) {
        UnpackLpcm(p, n, m_buf);
        data = m_buf.data();
        bytes = m_buf.size();
    }
    m_pcm.clear();
    if (in == dev) {
        m_pcm.assign(data, data + bytes / size_t(dev.BytesPerFrame()) * size_t(dev.BytesPerFrame()));
    } else {
        if (!m_resample.IsConfigured() && FAILED(m_resample.Configure(in, dev)))
            return E_FAIL;
        m_resample.Convert(data, int(bytes / size_t(in.BytesPerFrame())), m_pcm);
    }
    if (m_pcm.empty())
        return S_OK;
    const size_t bpf = size_t(dev.BytesPerFrame());
    REFERENCE_TIME dur = 0;
    vokt::codecs::ToReferenceTime(int64_t(m_pcm.size() / bpf), AVRational{1, dev.sampleRate}, &dur);

    // Keep the audio where its time stamps put it: fill a gap with silence, skip what starts before the segment.
    // Time the output has already played through with silence of its own while it waited for this sample
    // is not filled again: a live source that skips (a capture's preview behind its pictures) would
    // otherwise queue its sound further ahead of its time with every gap.
    const int64_t starved = timed ? m_output.FramesStarved() : 0;
    // A live source's sound handed over late, in a burst after a stall, would be queued behind what plays
    // and keep the stall as a lead for good: on our own clock, sound that would play later than its time
    // by more than a little, behind a queue that long, is left out.
    REFERENCE_TIME clockNow = 0, queued = 0;
    const bool onClock = timed && m_ownClock && SUCCEEDED(GetTime(&clockNow));
    if (onClock)
        vokt::codecs::ToReferenceTime(m_output.FramesQueued(), AVRational{1, dev.sampleRate}, &queued);
    std::vector<uint8_t> silence;
    {
        std::lock_guard lk(m_lock);
        if (onClock && m_running && m_haveNext && queued > kMaxLate &&
            clockNow + queued - (m_runStart + start) > kMaxLate) {
            if (m_haveBase)
                m_audioBase += start + dur - m_next; // the audio position keeps to the stream's time
            m_next = start + dur;
            m_framesLeftOut += int64_t(m_pcm.size() / bpf);
            return S_OK;
        }
        if (timed) {
            REFERENCE_TIME expected = m_haveNext ? m_next : 0;
            REFERENCE_TIME gap = start - expected;
            if (gap > kGapTolerance && gap < kMaxSilence) {
                REFERENCE_TIME passed = 0;
                vokt::codecs::ToReferenceTime(starved, AVRational{1, dev.sampleRate}, &passed);
                const REFERENCE_TIME skipped = std::clamp<REFERENCE_TIME>(passed, 0, gap);
                int64_t frames = (gap - skipped) * dev.sampleRate / 10000000;
                silence.assign(size_t(frames) * bpf, 0);
                // The audio position keeps to the stream's time across the part not filled.
                if (!m_haveBase) {
                    m_audioBase = expected + skipped;
                    m_haveBase = true;
                } else {
                    m_audioBase += skipped;
                }
            }
            if (start + dur <= 0)
                return S_OK;
            if (!m_haveBase) {
                m_audioBase = start;
                m_haveBase = true;
            }
            m_next = start + dur;
        } else {
            if (!m_haveBase) {
                m_audioBase = m_haveNext ? m_next : 0;
                m_haveBase = true;
            }
            m_next = (m_haveNext ? m_next : 0) + dur;
        }
        m_haveNext = true;
        m_cued = true;
    }
    m_cv.notify_all();
    if (!silence.empty() && !m_output.Write(silence.data(), silence.size()))
        return S_OK;
    m_output.Write(m_pcm.data(), m_pcm.size());
    return S_OK;
}

void CAudioRenderer::OnEndOfStream()
{
    std::lock_guard w(m_waiterLock);
    // An end of stream that raced a flush belongs to the stream flushed: no waiter for it (one started
    // now would wait on audio the flush holds back, and the flush would wait for it).
    if (m_pInput && m_pInput->IsFlushing()) return;
    StopWaiterLocked(true);
    {
        std::lock_guard lk(m_lock);
        m_eos = true;
        m_cued = true;
        m_waiterDone = false;
    }
    m_cv.notify_all();
    m_waiter = std::thread([this] { CompletionWaiter(); });
    m_waiterId = m_waiter.get_id();
}

void CAudioRenderer::CompletionWaiter()
{
    // The end of the stream is reached when the last queued audio has played, while running.
    for (;;) {
        if (!m_output.WaitDrained())
            break;
        std::unique_lock lk(m_lock);
        if (m_stopping)
            break;
        if (m_running) {
            lk.unlock();
            m_pInput->DoCompleteHandling();
            break;
        }
        m_cv.wait_for(lk, std::chrono::milliseconds(20));
    }
    std::lock_guard lk(m_lock);
    m_waiterDone = true;
}

void CAudioRenderer::StopWaiter(bool clearAbort)
{
    if (m_waiterId.load() == std::this_thread::get_id())
        return;
    std::lock_guard w(m_waiterLock);
    StopWaiterLocked(clearAbort);
}

void CAudioRenderer::StopWaiterLocked(bool clearAbort)
{
    if (!m_waiter.joinable())
        return;
    if (m_waiter.get_id() == std::this_thread::get_id())
        return;
    {
        std::lock_guard lk(m_lock);
        m_stopping = true;
    }
    m_output.Abort();
    m_cv.notify_all();
    m_waiter.join();
    if (clearAbort)
        m_output.ClearAbort();
    std::lock_guard lk(m_lock);
    m_stopping = false;
    m_waiterDone = true;
}

HRESULT CAudioRenderer::Pause()
{
    CAutoLock lock(&m_csFilter);
    {
        std::lock_guard lk(m_lock);
        m_running = false;
    }
    m_output.SetPlaying(false);
    HRESULT hr = CBaseFilter::Pause();
    m_cv.notify_all();
    return hr;
}

HRESULT CAudioRenderer::Run(REFERENCE_TIME tStart)
{
    CAutoLock lock(&m_csFilter);
    HRESULT hr = CBaseFilter::Run(tStart);
    {
        std::lock_guard lk(m_lock);
        m_runStart = tStart;
        m_running = true;
    }
    m_output.SetPlaying(true);
    m_cv.notify_all();
    return hr;
}

HRESULT CAudioRenderer::Stop()
{
    CAutoLock lock(&m_csFilter);
    {
        std::lock_guard lk(m_lock);
        m_running = false;
    }
    HRESULT hr = CBaseFilter::Stop();
    m_cv.notify_all();
    return hr;
}

HRESULT CAudioRenderer::SetSyncSource(IReferenceClock *pClock)
{
    m_ownClock = pClock && pClock == static_cast<IReferenceClock *>(this);
    return CBaseFilter::SetSyncSource(pClock);
}

HRESULT CAudioRenderer::GetState(DWORD dwMilliSecsTimeout, FILTER_STATE *State)
{
    if (!State)
        return E_POINTER;
    *State = m_State;
    if (m_State != State_Paused || !m_pInput->IsConnected())
        return S_OK;
    std::unique_lock lk(m_lock);
    bool cued = m_cv.wait_for(lk, std::chrono::milliseconds(dwMilliSecsTimeout),
                              [this] { return m_cued || m_State != State_Paused; });
    *State = m_State;
    return cued ? S_OK : VFW_S_STATE_INTERMEDIATE;
}

HRESULT CAudioRenderer::GetTime(REFERENCE_TIME *pTime)
{
    if (!pTime)
        return E_POINTER;
    REFERENCE_TIME sys = SystemTimeNow();
    bool slave = false;
    REFERENCE_TIME desired = 0;
    if (!m_output.IsSilent() && m_output.FramesQueued() > 0) {
        std::lock_guard lk(m_lock);
        if (m_running && m_haveBase && !m_eos && m_dev.sampleRate > 0) {
            REFERENCE_TIME played = 0;
            vokt::codecs::ToReferenceTime(m_output.FramesPlayed(), AVRational{1, m_dev.sampleRate}, &played);
            desired = m_runStart + m_audioBase + played;
            slave = true;
        }
    }
    std::lock_guard lk(m_clockLock);
    REFERENCE_TIME t = sys + m_offset;
    if (slave) {
        REFERENCE_TIME err = desired - t;
        // Small steps keep the clock smooth; a big difference (a jump) is not followed.
        if (err > -20000000 && err < 20000000)
            m_offset += err / 16;
        t = sys + m_offset;
    }
    t = std::max(t, m_lastClock);
    m_lastClock = t;
    *pTime = t;
    return S_OK;
}

HRESULT CAudioRenderer::put_Volume(long volume)
{
    if (volume < -10000 || volume > 0)
        return E_INVALIDARG;
    m_output.SetVolume(volume);
    return S_OK;
}

HRESULT CAudioRenderer::get_Volume(long *volume)
{
    if (!volume)
        return E_POINTER;
    *volume = m_output.Volume();
    return S_OK;
}

HRESULT CAudioRenderer::put_Balance(long balance)
{
    if (balance < -10000 || balance > 10000)
        return E_INVALIDARG;
    m_output.SetBalance(balance);
    return S_OK;
}

HRESULT CAudioRenderer::get_Balance(long *balance)
{
    if (!balance)
        return E_POINTER;
    *balance = m_output.Balance();
    return S_OK;
}

HRESULT CreateAudioRenderer(ComPtr<IBaseFilter> *out)
{
    if (!out)
        return E_POINTER;
    *out = ComPtr<IBaseFilter>(new CAudioRenderer());
    return S_OK;
}

} // namespace vokt::render

/*
 * Holds timed samples until they are due and then passes them to DoRenderSample. CRendererInputPin
 * makes the general pin checks and forwards to CBaseRenderer, whose Receive cues the first sample
 * while paused and waits on m_cv for the stream time. Stop, Pause, Run and BeginFlush change the
 * shared state under m_RendererLock and notify m_cv, which wakes that wait. Where both locks are
 * needed, m_InterfaceLock is taken before m_RendererLock.
 */
#include "platform/graph/BaseRenderer.h"

#include <algorithm>
#include <chrono>

// ---- CRendererInputPin --------------------------------------------------------------------------

CRendererInputPin::CRendererInputPin(CBaseRenderer* pRenderer, HRESULT* phr, const QString& pinName)
    : CBaseInputPin("Renderer input pin", pRenderer, &pRenderer->m_InterfaceLock, phr, pinName),
      m_pRenderer(pRenderer)
{
}

HRESULT CRendererInputPin::Receive(IMediaSample* pSample)
{
    HRESULT hr = CBaseInputPin::Receive(pSample);
    if (hr != S_OK) return hr;
    return m_pRenderer->Receive(pSample);
}

HRESULT CRendererInputPin::EndOfStream()
{
    HRESULT hr = CheckStreaming();
    if (hr != S_OK) return hr;
    return m_pRenderer->EndOfStream();
}

// The pin's flag goes up first so that new samples are turned away; the renderer then wakes the
// one that may be waiting.
HRESULT CRendererInputPin::BeginFlush()
{
    CBaseInputPin::BeginFlush();
    return m_pRenderer->BeginFlush();
}

// The reverse order of BeginFlush: were the pin opened first, a new sample could reach the
// renderer while it still flushes and be refused.
HRESULT CRendererInputPin::EndFlush()
{
    HRESULT hr = m_pRenderer->EndFlush();
    CBaseInputPin::EndFlush();
    return hr;
}

HRESULT CRendererInputPin::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate)
{
    return CBasePin::NewSegment(tStart, tStop, dRate);
}

HRESULT CRendererInputPin::CheckMediaType(const CMediaType* pmt)
{
    if (!pmt) return E_POINTER;
    return m_pRenderer->CheckMediaType(pmt);
}

// Stores the type in the pin first, so the renderer already finds it there when its own
// SetMediaType runs.
HRESULT CRendererInputPin::SetMediaType(const CMediaType* pmt)
{
    HRESULT hr = CBaseInputPin::SetMediaType(pmt);
    if (FAILED(hr)) return hr;
    return m_pRenderer->SetMediaType(pmt);
}

HRESULT CRendererInputPin::CompleteConnect(IPin* pReceivePin)
{
    HRESULT hr = m_pRenderer->CompleteConnect(pReceivePin);
    if (FAILED(hr)) return hr;
    return CBaseInputPin::CompleteConnect(pReceivePin);
}

HRESULT CRendererInputPin::BreakConnect()
{
    m_pRenderer->BreakConnect();
    return CBaseInputPin::BreakConnect();
}

// ---- CBaseRenderer ------------------------------------------------------------------------------

CBaseRenderer::CBaseRenderer(REFCLSID clsid, const char* objectName, IUnknown* outer, HRESULT* phr)
    : CBaseFilter(objectName, outer, &m_InterfaceLock, clsid, phr), CSeekingPassThru(nullptr)
{
}

// Deleted rather than released, because a pin's Release only counts on the filter itself.
CBaseRenderer::~CBaseRenderer() { delete m_pInputPin; }

// The pin is created on the first call, whatever the index. If its creation fails, the next call
// tries again.
CBasePin* CBaseRenderer::GetPin(int n)
{
    CAutoLock lock(&m_InterfaceLock);
    if (!m_pInputPin) {
        HRESULT hr = S_OK;
        m_pInputPin = new CRendererInputPin(this, &hr, "In");
        if (FAILED(hr)) {
            delete m_pInputPin;
            m_pInputPin = nullptr;
        }
        SetPassThruPin(m_pInputPin);
    }
    return n == 0 ? m_pInputPin : nullptr;
}

// Callers hold m_RendererLock, so both values belong to the same moment.
bool CBaseRenderer::Interrupted() const { return m_bFlushing || m_streamState == State_Stopped; }

HRESULT CBaseRenderer::Stop()
{
    CAutoLock lock(&m_InterfaceLock);
    if (m_State == State_Stopped) return S_OK;
    {
        std::lock_guard lk(m_RendererLock);
        m_streamState = State_Stopped;
        // Tells a Receive that is busy in OnReceiveFirstSample, with the lock released, that its
        // sample is out of date.
        ++m_cueGeneration;
    }
    m_cv.notify_all(); // releases a Receive waiting while cued or for its time
    // Called after the wake-up, so a waiting Receive can already leave while the base class stops
    // the pins.
    HRESULT hr = CBaseFilter::Stop();
    OnStopStreaming();
    std::lock_guard lk(m_RendererLock);
    m_bHaveSample = false;
    m_bEOS = false;
    m_bCompleteSent = false;
    m_bHavePosition = false;
    return hr;
}

HRESULT CBaseRenderer::Pause()
{
    CAutoLock lock(&m_InterfaceLock);
    const FILTER_STATE old = m_State;
    // Only a start from stopped resets the stream. Pausing a running renderer keeps its position,
    // its frame counts and an end of stream already seen.
    if (old == State_Stopped) {
        std::lock_guard lk(m_RendererLock);
        m_bHaveSample = false;
        m_bEOS = false;
        m_bCompleteSent = false;
        m_bHavePosition = false;
        m_bFlushing = false;
        m_cFramesRendered = 0;
        m_cFramesDropped = 0;
    }
    HRESULT hr = CBaseFilter::Pause();
    if (FAILED(hr)) return hr;
    // m_streamState is still State_Stopped here, so Receive refuses samples until OnStartStreaming
    // has finished.
    if (old == State_Stopped) OnStartStreaming();
    {
        std::lock_guard lk(m_RendererLock);
        m_streamState = State_Paused;
    }
    m_cv.notify_all();
    return S_OK;
}

HRESULT CBaseRenderer::Run(REFERENCE_TIME tStart)
{
    CAutoLock lock(&m_InterfaceLock);
    HRESULT hr = CBaseFilter::Run(tStart);
    if (FAILED(hr)) return hr;
    std::unique_lock lk(m_RendererLock);
    // The clock time at which stream time 0 is due; WaitForStreamTime adds each sample's time to
    // it.
    m_tStreamStart = tStart;
    m_pStreamClock = m_pClock.Get();
    m_streamState = State_Running;
    m_cv.notify_all();
    // An end of stream that arrived while paused completes now.
    if (m_bEOS) SendCompleteIfDue(lk);
    return S_OK;
}

// A pause is complete once a sample is cued or the stream has ended. This waits up to dwMSecs for
// that, 0 meaning one test without waiting. m_InterfaceLock isn't taken, so Stop can get through
// meanwhile and end the wait.
HRESULT CBaseRenderer::GetState(DWORD dwMSecs, FILTER_STATE* State)
{
    if (!State) return E_POINTER;
    *State = m_State;
    if (m_State != State_Paused) return S_OK;
    std::unique_lock lk(m_RendererLock);
    auto cued = [&] {
        // Without a connected pin no sample can come, so the pause counts as complete.
        return m_bHaveSample || m_bEOS || m_streamState != State_Paused || !m_pInputPin ||
               !m_pInputPin->IsConnected();
    };
    if (dwMSecs == INFINITE) m_cv.wait(lk, cued);
    else m_cv.wait_for(lk, std::chrono::milliseconds(dwMSecs), cued);
    return cued() ? S_OK : VFW_S_STATE_INTERMEDIATE;
}

HRESULT CBaseRenderer::SetSyncSource(IReferenceClock* pClock)
{
    CAutoLock lock(&m_InterfaceLock);
    {
        std::lock_guard lk(m_RendererLock);
        // A waiting Receive reads this under the same lock, so it moves to the new clock at its
        // next slice.
        m_pStreamClock = pClock;
    }
    return CBaseFilter::SetSyncSource(pClock);
}

HRESULT CBaseRenderer::GetCurrentPosition(LONGLONG* pCurrent)
{
    if (!pCurrent) return E_POINTER;
    std::lock_guard lk(m_RendererLock);
    // No timed sample has been reached since the start, so there is no position to report yet.
    if (!m_bHavePosition) return E_NOTIMPL;
    *pCurrent = m_tPosition;
    return S_OK;
}

// Returns true when the sample should be shown and false when a flush or stop ended the wait. lk
// must be locked on entry and is locked again on return, but is free while waiting, which lets
// state changes in.
bool CBaseRenderer::WaitForStreamTime(std::unique_lock<std::mutex>& lk, REFERENCE_TIME t, bool* pLate,
                                      REFERENCE_TIME* pLateBy)
{
    *pLate = false;
    for (;;) {
        if (Interrupted()) return false;
        if (m_streamState == State_Paused) {
            m_cv.wait(lk);
            continue;
        }
        if (!m_pStreamClock) return true; // no clock: as fast as possible
        REFERENCE_TIME now = 0;
        if (FAILED(m_pStreamClock->GetTime(&now))) return true;
        // With a run start of 1,000,000,000 and t at 5,000,000, the sample is due at
        // 1,005,000,000. A clock at 1,005,300,000 makes it 300,000 late, which is 30 ms.
        const REFERENCE_TIME due = m_tStreamStart + t;
        if (now >= due) {
            *pLateBy = now - due;
            *pLate = *pLateBy > 0;
            return true;
        }
        // Wake at the due time, or earlier on a state change; re-read the clock in slices so a clock
        // that is not the system's still paces correctly.
        const auto wait = std::chrono::microseconds(std::min<REFERENCE_TIME>((due - now) / 10, 50000));
        // Clock units are 100 ns, hence the division by 10. A sample 30 ms away waits 30,000 us in
        // one go; one 2 s away is cut to slices of 50,000 us.
        m_cv.wait_for(lk, wait);
    }
}

// Reports lateness to the upstream pin, if it offers IQualityControl. Called without
// m_RendererLock, since the receiver may call back.
void CBaseRenderer::SendQuality(REFERENCE_TIME late, REFERENCE_TIME timestamp)
{
    if (!m_pInputPin) return;
    IPin* peer = m_pInputPin->GetConnected();
    if (!peer) return;
    ComPtr<IQualityControl> qc = ComPtr<IPin>(peer).As<IQualityControl>();
    if (!qc) return;
    Quality q;
    q.Type = Famine;
    q.Proportion = 1000;
    q.Late = late;
    q.TimeStamp = timestamp;
    qc->Notify(this, q);
}

// Runs on the streaming thread and blocks until the sample is due. A sample given up because of a
// flush or stop during the wait still returns S_OK.
HRESULT CBaseRenderer::Receive(IMediaSample* pSample)
{
    std::unique_lock lk(m_RendererLock);
    if (m_streamState == State_Stopped) return VFW_E_WRONG_STATE;
    if (m_bFlushing) return S_FALSE;
    if (m_bEOS) return VFW_E_SAMPLE_REJECTED_EOS;
    // Samples before a seek target are decoded but not shown.
    if (pSample->IsPreroll() == S_OK) return S_OK;

    REFERENCE_TIME tStart = 0, tStop = 0;
    const bool timed = SUCCEEDED(pSample->GetTime(&tStart, &tStop));
    const REFERENCE_TIME segStart = m_pInputPin->CurrentStartTime();

    if (!m_bHaveSample) {
        // The pause completes once the cued sample has been handed to the renderer, so a state query
        // that returns after a seek finds the new frame taken, never the old one.
        if (m_streamState == State_Paused) {
            const unsigned generation = m_cueGeneration;
            // Unlocked so that a flush or stop can get in while the renderer takes the sample. If
            // a whole flush passes, m_bFlushing is false again, but the generation has gone from,
            // say, 4 to 5 and gives it away.
            lk.unlock();
            OnReceiveFirstSample(pSample);
            lk.lock();
            // Flushed or stopped meanwhile (even if a whole flush began and ended while the renderer
            // took it): this sample is of the old segment and cues nothing.
            if (Interrupted() || generation != m_cueGeneration) return S_OK;
        }
        m_bHaveSample = true;
        m_cv.notify_all(); // a pause waiting for its cue completes
    }

    bool late = false;
    REFERENCE_TIME lateBy = 0;
    if (timed) {
        if (!WaitForStreamTime(lk, tStart, &late, &lateBy)) return S_OK; // flushed or stopped meanwhile
    } else {
        // Untimed samples are shown at once, but never while paused.
        while (!Interrupted() && m_streamState == State_Paused) m_cv.wait(lk);
        if (Interrupted()) return S_OK;
    }
    if (timed) {
        // Kept with the segment start added; EndOfStream uses it as the final position and to time
        // completion.
        m_tLastStop = segStart + tStop;
        m_tPosition = segStart + tStart; // before the flag: a reader that sees it set finds the position
        m_bHavePosition = true;
    }
    ++m_cFramesRendered;
    lk.unlock();
    // Up to 10 ms of lateness is tolerated without a report.
    if (late && lateBy > 10 * MILLISECONDS) SendQuality(lateBy, tStart);
    // Drawn without the lock, so a slow renderer doesn't hold up a flush or stop.
    return DoRenderSample(pSample);
}

// While paused this only records the end and returns; Run sends the completion later.
HRESULT CBaseRenderer::EndOfStream()
{
    std::unique_lock lk(m_RendererLock);
    if (m_bFlushing || m_streamState == State_Stopped) return S_OK;
    m_bEOS = true;
    m_cv.notify_all();
    if (m_bHavePosition) m_tPosition = m_tLastStop;
    if (m_streamState == State_Running) {
        // Complete when the last sample has been on show for its duration.
        bool late = false;
        REFERENCE_TIME lateBy = 0;
        // Takes the segment start off again, as the wait needs stream time: 60,400,000 in a
        // segment at 50,000,000 gives 10,400,000.
        const REFERENCE_TIME end = m_tLastStop - m_pInputPin->CurrentStartTime();
        if (m_bHavePosition && !WaitForStreamTime(lk, end, &late, &lateBy)) return S_OK;
        SendCompleteIfDue(lk);
    }
    return S_OK;
}

// Needs lk locked and returns with it locked. The flag is set before unlocking, so a second caller
// sends nothing, and the event goes out unlocked so that its handler can call back into the
// renderer.
void CBaseRenderer::SendCompleteIfDue(std::unique_lock<std::mutex>& lk)
{
    if (m_bCompleteSent) return;
    m_bCompleteSent = true;
    lk.unlock();
    NotifyEvent(EC_COMPLETE, S_OK, 0);
    lk.lock();
}

HRESULT CBaseRenderer::BeginFlush()
{
    {
        std::lock_guard lk(m_RendererLock);
        m_bFlushing = true;
        ++m_cueGeneration;
        m_bHaveSample = false;
        m_bEOS = false;
        m_bCompleteSent = false;
    }
    m_cv.notify_all();
    return S_OK;
}

// m_bHavePosition is left alone, so GetCurrentPosition goes on reporting the old position until
// the first timed sample after the flush.
HRESULT CBaseRenderer::EndFlush()
{
    std::lock_guard lk(m_RendererLock);
    m_bFlushing = false;
    m_bHaveSample = false;
    m_bEOS = false;
    m_bCompleteSent = false;
    return S_OK;
}

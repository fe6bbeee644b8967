// The transport of the MP4/MOV player: run, pause, stop, frame and second steps and seeks on the frame grid
// (frame f starts at t0 + f x d), and the graph-event pump.
#include <thread>

#include "mp4/MP4PlayerGraph.h"
#include "mp4/Mpeg4Demultiplexor.h"

// Moves the graph between frames and reports where it stands, in 100-nanosecond units counted from
// the first frame's time. The seeks here go through SeekTo, which leaves the stop position alone,
// and aim slightly before a frame's start; GetCurrentFrame rounds up, so such a position counts as
// that frame. Pausing ends in AlignToFrame, so a paused graph is put back on the grid. The end
// checks use m_duration, which GetFrameCount reads anew from the demultiplexer.
HRESULT CMP4PlayerGraph::SeekTo(REFERENCE_TIME position)
{
    LONGLONG current = position;
    return m_mediaSeeking->SetPositions(&current, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
}

// Rounds up: with 400000 units a frame, the position 1199500 left by a seek to frame 3 gives 3. A
// position before the first frame counts as frame 0.
HRESULT CMP4PlayerGraph::GetCurrentFrame(int64_t *frame)
{
    if (!frame)
        return E_POINTER;
    if (!m_mediaSeeking || m_frameDuration <= 0)
        return E_FAIL;
    LONGLONG current = 0, stop = 0;
    HRESULT hr = m_mediaSeeking->GetPositions(&current, &stop);
    if (FAILED(hr))
        return Fail(hr, QStringLiteral("Could not get position"));
    int64_t p = current - m_firstFrameTime;
    if (p < 0)
        p = 0;
    *frame = (p + m_frameDuration - 1) / m_frameDuration;
    return hr;
}

HRESULT CMP4PlayerGraph::GetFrameCount(int64_t *count)
{
    if (!count)
        return E_POINTER;
    // Stored as well as used, so this call also refreshes the limit for steps and seeks. The count
    // is rounded to the nearest frame: 4100000 at 400000 a frame gives 10.
    m_duration = m_demux ? m_demux->GetVideoDuration() : 0;
    *count = m_frameDuration > 0 ? (m_duration + m_frameDuration / 2) / m_frameDuration : 0;
    return S_OK;
}

HRESULT CMP4PlayerGraph::GetCapabilities(DWORD *caps)
{
    if (!m_mediaSeeking)
        return E_FAIL;
    HRESULT hr = m_mediaSeeking->GetCapabilities(caps);
    if (FAILED(hr))
        Fail(hr, QStringLiteral("Could not get capabilities"));
    return hr;
}

// Waits up to half a second for a state change to finish; -1 means that there is no graph or the
// query failed.
int CMP4PlayerGraph::State() const
{
    OAFilterState state = State_Stopped;
    if (!m_mediaControl || FAILED(m_mediaControl->GetState(500, &state)))
        return -1;
    return int(state);
}

HRESULT CMP4PlayerGraph::ReconnectAndShowAgain(int64_t *frame)
{
    // Set first, so a failed reconnection or position query leaves -1.
    if (frame)
        *frame = -1;
    const HRESULT hr = ReconnectRenderer();
    if (FAILED(hr))
        return hr;
    // The results of the pause and the step are not passed on: once the renderer is reconnected,
    // the call succeeds.
    Pause();
    StepFrames(0);
    int64_t at = 0;
    if (frame && SUCCEEDED(GetCurrentFrame(&at)))
        *frame = at;
    return S_OK;
}

HRESULT CMP4PlayerGraph::Run()
{
    if (!m_mediaControl || !m_mediaSeeking)
        return E_FAIL;
    // At the last frame there is nothing left to play.
    int64_t frame = 0, count = 0;
    // Of 10 frames, frame 9 is refused. If either query fails, the check is skipped and the graph
    // runs.
    if (SUCCEEDED(GetCurrentFrame(&frame)) && SUCCEEDED(GetFrameCount(&count)) && frame + 1 >= count)
        return E_FAIL;
    HRESULT hr = m_mediaControl->Run();
    if (FAILED(hr))
        return Fail(hr, QStringLiteral("Could not run filter graph"));
    OAFilterState fs = 0;
    // Up to two waits of five seconds; the caller gets the last answer, which may be that the
    // change is still under way.
    for (int i = 0; i < 2; ++i) {
        hr = m_mediaControl->GetState(5000, &fs);
        if (hr == S_OK)
            break;
    }
    return hr;
}

HRESULT CMP4PlayerGraph::Pause()
{
    if (!m_mediaControl)
        return E_FAIL;
    // Has to be read before pausing: afterwards a graph just cued from stopped looks like one that
    // was running.
    OAFilterState before = State_Stopped;
    m_mediaControl->GetState(0, &before);
    return PauseAndAlign(before == State_Stopped);
}

HRESULT CMP4PlayerGraph::PauseAndAlign(bool justCued)
{
    if (!m_mediaControl)
        return E_FAIL;
    HRESULT hr = m_mediaControl->Pause();
    std::this_thread::yield();
    if (FAILED(hr))
        return Fail(hr, QStringLiteral("Could not pause filter graph"));
    OAFilterState fs = 0;
    for (int i = 0; i < 2; ++i) {
        hr = m_mediaControl->GetState(5000, &fs);
        if (hr == S_OK)
            break;
    }
    // A graph that cannot cue counts as paused. A change still under way after both waits is a
    // success code, so it is turned into E_FAIL.
    if (hr != S_OK && hr != VFW_S_CANT_CUE)
        return Fail(FAILED(hr) ? hr : E_FAIL, QStringLiteral("Failed to get paused graph state"));
    if (fs != State_Paused)
        return Fail(E_FAIL, QStringLiteral("Failed to confirm pause"));
    return AlignToFrame(justCued);
}

HRESULT CMP4PlayerGraph::Stop()
{
    if (!m_mediaControl)
        return E_FAIL;
    // The outcome is judged by the state query below, not by this call's result.
    m_mediaControl->Stop();
    OAFilterState fs = 0;
    HRESULT hr = S_OK;
    for (int i = 0; i < 2; ++i) {
        hr = m_mediaControl->GetState(5000, &fs);
        if (hr == S_OK)
            break;
    }
    if (FAILED(hr))
        Fail(hr, QStringLiteral("Could not stop filter graph"));
    return hr;
}

HRESULT CMP4PlayerGraph::AlignToFrame(bool justCued)
{
    if (!m_mediaControl || !m_mediaSeeking || m_frameDuration <= 0)
        return E_FAIL;
    OAFilterState fs = 0;
    // Up to ten waits of one second, so the position is not read in the middle of a state change.
    for (int i = 0; i < 10 && m_mediaControl->GetState(1000, &fs) == VFW_S_STATE_INTERMEDIATE; ++i) {
    }
    LONGLONG p = 0, s = 0;
    HRESULT hr = m_mediaSeeking->GetPositions(&p, &s);
    if (FAILED(hr))
        return Fail(hr, QStringLiteral("Could not get position"));
    // Frame f starts at t0 + f x d; a position up to t0 shows the first frame.
    const int64_t t0 = m_firstFrameTime;
    // Rounds up, so a position inside a frame moves on to the next: with t0 at 0 and 400000 a
    // frame, 1000000 gives frame 3 and target 1199500. Aligning that again gives the same target.
    const int64_t f = p > t0 ? (p - t0 + m_frameDuration - 1) / m_frameDuration : 0;
    int64_t target = t0 + f * m_frameDuration - 500;
    if (target < 0)
        target = 0;
    // Cued from stopped right there (the first pause after building): nothing to show anew.
    if (justCued && (target == p || (f == 0 && p <= t0)))
        return S_OK;
    // Unless just cued, the seek is made even when the target is the present position, so the
    // frame is shown anew.
    hr = SeekTo(target);
    if (FAILED(hr))
        return Fail(hr, QStringLiteral("Could not set position"));
    return hr;
}

HRESULT CMP4PlayerGraph::StepFrames(int64_t n)
{
    if (!m_mediaSeeking || m_frameDuration <= 0)
        return E_FAIL;
    LONGLONG position = 0, stop = 0;
    HRESULT hr = m_mediaSeeking->GetPositions(&position, &stop);
    if (FAILED(hr))
        return Fail(hr, QStringLiteral("Could not get filter graph position"));
    int64_t p = position - m_firstFrameTime;
    if (p < 0)
        p = 0;
    // Rounds down, after adding more than the 500 or 1000 units that seeks stay short of a frame:
    // 1199000 still counts as frame 3 at 400000 a frame, not as 2.
    int64_t f = (p + 2000) / m_frameDuration;
    // One step back from the first frame does nothing; a longer one is clamped to frame 0 and
    // still seeks.
    if (f == 0 && n == -1)
        return S_OK;
    f += n;
    if (f < 0)
        f = 0;
    int64_t target = f * m_frameDuration - 1000;
    if (target < 0)
        target = 0;
    // With a duration of 4000000 and 400000 a frame, frame 9 gives 3599000 and passes, while frame
    // 10 gives 3999000 and is past the end. A single step then stays put; a longer one lands on
    // frame 9 at 3599500.
    if (target >= m_duration - m_frameDuration) {
        if (n == 1)
            return S_OK;
        const int64_t last = m_duration / m_frameDuration - 1;
        target = last * m_frameDuration - 500;
    }
    return SeekTo(target + m_firstFrameTime);
}

bool CMP4PlayerGraph::SecondsToFrames(int32_t code, int64_t s, int64_t *frames)
{
    switch (code) {
    case 2:
        *frames = 25 * s;
        return true;
    case 3:
        *frames = 30 * s;
        return true;
    // From 17 seconds on, 30 frames a second would be a frame too many at 29.97: 17 seconds are
    // 509 frames, not 510. At 16 both ways give 480.
    case 4:
        *frames = s >= 17 ? (2997 * s + 50) / 100 : 30 * s;
        return true;
    case 6:
        *frames = 50 * s;
        return true;
    case 7:
    case 8:
        *frames = 60 * s;
        return true;
    // The output is left unset, and StepSeconds fails without moving.
    default:
        return false;
    }
}

HRESULT CMP4PlayerGraph::StepSeconds(int64_t seconds)
{
    int64_t frames = 0;
    if (!SecondsToFrames(m_frameRateCode, seconds, &frames))
        return E_FAIL;
    return StepFrames(frames);
}

HRESULT CMP4PlayerGraph::SeekToFrame(int64_t f)
{
    if (!m_mediaSeeking)
        return E_FAIL;
    if (f < 0)
        f = 0;
    int64_t target = f * m_frameDuration - 500;
    // Past the end, the last frame is taken: with a duration of 4000000 and 400000 a frame, frame
    // 10 becomes 3599000, which reads back as frame 9.
    if (target >= m_duration - m_frameDuration)
        target = m_duration - m_frameDuration - 1000;
    // Clamped only after the first frame's time is added, so frame 0 keeps its 500 units of lead
    // where that time allows it.
    int64_t position = target + m_firstFrameTime;
    if (position < 0)
        position = 0;
    return SeekTo(position);
}

HRESULT CMP4PlayerGraph::SeekToLastFrame()
{
    if (!m_mediaSeeking || m_frameDuration <= 0)
        return E_FAIL;
    const int64_t last = m_duration / m_frameDuration - 1;
    const int64_t target = last * m_frameDuration + m_firstFrameTime - 500;
    // Pausing seeks too, to align, so it comes first and the seek to the last frame has the final
    // word.
    Pause();
    HRESULT hr = SeekTo(target);
    if (FAILED(hr))
        return Fail(hr, QStringLiteral("Could not set position"));
    return hr;
}

bool CMP4PlayerGraph::GetGraphEvent(long *code, LONG_PTR *param)
{
    if (!m_mediaEvent)
        return false;
    long codeStore = 0;
    LONG_PTR paramStore = 0;
    if (!code)
        code = &codeStore;
    if (!param)
        param = &paramStore;
    int result = 0;
    bool aborted = false;
    long abortCode = 0;
    LONG_PTR abortParam = 0;
    long c = 0;
    LONG_PTR p1 = 0, p2 = 0;
    // A timeout of zero takes what is queued without waiting; the call fails once the queue is
    // empty. Of several events for the caller, the later one overwrites the earlier.
    while (SUCCEEDED(m_mediaEvent->GetEvent(&c, &p1, &p2, 0))) {
        switch (c) {
        case EC_COMPLETE:
        case EC_USERABORT:
            *code = c;
            *param = p1;
            result = 1;
            break;
        // Only the low 16 bits are compared, so the error matches whatever facility it is wrapped
        // in.
        case EC_ERRORABORT:
            // "Device removed" is how a lost device reports itself.
            if ((uint32_t(p1) & 0xFFFF) == 0x0651) {
                abortCode = EC_DEVICE_LOST;
                abortParam = 0;
            } else {
                abortCode = EC_ERRORABORT;
                abortParam = p1;
            }
            *code = abortCode;
            *param = abortParam;
            aborted = true;
            result = 1;
            break;
        case EC_DISPLAY_CHANGED: {
            *code = c;
            *param = p1;
            // With p2 zero, p1 is the pin itself, otherwise an array of p2 pins. Only a change
            // that names our renderer's pin is reported.
            IPin *mine = m_rendererPin.Get();
            bool ours = false;
            if (p2 == 0)
                ours = mine && reinterpret_cast<IPin *>(p1) == mine;
            else
                for (LONG_PTR i = 0; i < p2 && !ours; ++i)
                    ours = mine && reinterpret_cast<IPin **>(p1)[i] == mine;
            if (ours)
                result = 1;
            break;
        }
        default:
            break;
        }
        // Has to follow the pin comparison, since the parameters may no longer be used once freed.
        m_mediaEvent->FreeEventParams(c, p1, p2);
    }
    // An abort outranks what came after it.
    if (aborted) {
        *code = abortCode;
        *param = abortParam;
    }
    return result != 0;
}

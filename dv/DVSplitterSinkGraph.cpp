/*
 * Runs the reading side of a split: a filter graph brings either type of DV AVI to interleaved DV
 * frames and passes each to a callback. OnProducerFrame reads the frame's values, asks the split
 * rule for a break, keeps a record per scene and pushes frames, markers and one end entry into the
 * queue. It runs on the graph's streaming thread while the owner's thread takes the records, so
 * m_sceneLock guards them. The end comes from the last frame or from EndOfInput, and m_endPushed
 * lets only one of them queue it.
 */
#include "dv/DVSplitterSinkGraph.h"

#include <algorithm>
#include <new>

#include "dv/AviDemultiplexor.h"
#include "dv/DVConvertGraph.h"
#include "foundation/DVPacks.h"
#include "foundation/PinHelpers.h"
#include "platform/dv/DvFilters.h"

CDVSplitterSinkGraph::CDVSplitterSinkGraph()
{
    m_runFailText = QStringLiteral("Could not run sink graph");
    m_stopFailText = QStringLiteral("Could not stop sink graph");
}

// Notifications are switched off first so that the owner gets no message from a graph being
// deleted. The end thread must be joined before the members it uses go away.
CDVSplitterSinkGraph::~CDVSplitterSinkGraph()
{
    if (m_mediaEvent) m_mediaEvent->SetNotifyWindow(nullptr, 0, 0);
    // A callback blocked in the queue, or the end being queued, returns before the graph stops.
    if (m_queue) m_queue->AbortWriter();
    if (m_endPusher.joinable()) m_endPusher.join();
    Teardown();
    if (m_grabber) m_grabber->SetCallback(nullptr);
    m_grabber = nullptr;
}

// The mark shows the user which of the two graphs failed. The limit of 127 characters includes it,
// so a very long text loses it.
void CDVSplitterSinkGraph::SetErrorText(const QString& text)
{
    if (m_ownerText) *m_ownerText = (text + QStringLiteral(" (sink)")).left(127);
}

// A negative pre-roll counts as none; the frame countdown relies on starting at zero or above.
void CDVSplitterSinkGraph::SetSplitOptions(int32_t trigger, int32_t prerollSeconds, int32_t threshold)
{
    m_trigger = trigger;
    m_prerollSeconds = std::max(prerollSeconds, 0);
    m_rule.SetRule(trigger, threshold);
}

// The queue is stored only after the graph is complete. Until then OnProducerFrame returns without
// touching anything.
HRESULT CDVSplitterSinkGraph::Build(const QString& input, CDVFrameQueue* queue)
{
    if (!queue) return Fail(E_POINTER, QStringLiteral("Failed to create mem buffer"));
    const HRESULT hr = BuildGraph(input);
    if (FAILED(hr)) {
        SetErrorText(m_errorText);
        return hr;
    }
    m_queue = queue;
    m_built = true;
    return S_OK;
}

// Both input types end in the same chain: DV multiplexer, sample grabber, null renderer. They
// differ in how video and audio reach the multiplexer. A failure returns at once and leaves the
// filters added so far to Teardown.
HRESULT CDVSplitterSinkGraph::BuildGraph(const QString& input)
{
    HRESULT hr = CreateGraph();
    if (FAILED(hr)) return hr;
    QString text;
    ComPtr<AVIDemultiplexor> demux;
    if (FAILED(hr = AddAviDemux(m_graph.Get(), input, &demux, &text))) return Fail(hr, text);
    // OnProducerFrame recognises the last frame by this count, so an input without one is refused.
    m_totalFrames = demux->VideoEntryCount();
    if (m_totalFrames <= 0) return Fail(E_FAIL, QStringLiteral("Could not get total frames"));

    hr = S_OK;
    auto* g = new (std::nothrow) CSampleGrabber(&hr);
    if (!g || FAILED(hr)) {
        // No interface pointer holds the filter yet, so it is deleted directly; from the next step
        // on its reference count governs it.
        delete g;
        return Fail(FAILED(hr) ? hr : E_OUTOFMEMORY, QStringLiteral("Could not create producer"));
    }
    ComPtr<IBaseFilter> grabber(g);
    hr = m_graph->AddFilter(g, QStringLiteral("Producer Grabber"));
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not add producer"));
    ComPtr<IBaseFilter> null;
    hr = AddStockFilter(CLSID_NullRenderer, QStringLiteral("Null Renderer"), &null,
                        QStringLiteral("Could not create null renderer"), QStringLiteral("Could not add null renderer"));
    if (FAILED(hr)) return hr;
    m_grabber = grabber.As<IVoktGrabberSample>();
    if (!m_grabber) return Fail(E_NOINTERFACE, QStringLiteral("Could not query producer grabber"));
    // Only interleaved DV is accepted, so the callback gets whole frames with video and audio
    // together, whichever type the input was.
    m_grabberType = CMediaType(MEDIATYPE_Interleaved);
    m_grabberType.subtype = MEDIASUBTYPE_dvsd;
    m_grabber->SetAcceptedMediaType(&m_grabberType);
    // The callback carries this graph: no other split shares it.
    m_grabber->SetCallback(
        [this](IMediaSample* s, REFERENCE_TIME*, REFERENCE_TIME*, BOOL) { return OnProducerFrame(s); });

    ComPtr<IBaseFilter> splitter;
    // Added before the input type is known; the type 2 branch takes it out again.
    hr = AddStockFilter(CLSID_DVSplitter, QStringLiteral("DV Splitter"), &splitter,
                        QStringLiteral("Could not create DV splitter"), QStringLiteral("Could not add DV splitter"));
    if (FAILED(hr)) return hr;
    ComPtr<IPin> splitterIn, demuxOut;
    hr = FindUnconnectedPin(splitter.Get(), PINDIR_INPUT, &splitterIn);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not get DV splitter input"));
    hr = FindUnconnectedPin(demux.Get(), PINDIR_OUTPUT, &demuxOut);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not get output of AVI demux"));
    // The first media type offered by the demultiplexer decides: interleaved means type 1, and
    // anything else, also a failed query, is handled as type 2. The returned type is owned here
    // and must be freed.
    AM_MEDIA_TYPE* first = nullptr;
    const bool interleaved = SUCCEEDED(GetFirstMediaType(&first, demuxOut.Get())) && first &&
                             first->majortype == MEDIATYPE_Interleaved;
    if (first) DeleteMediaType(first);

    ComPtr<IBaseFilter> fix, dvMux, trans;
    if (interleaved) {
        // Type 1: the interleaved frames apart into video and audio, re-timed and put together again.
        hr = ConnectPinToFilter(m_graph.Get(), demuxOut.Get(), splitter.Get());
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect pins"));
        if (FAILED(hr = InsertSubtypeFilterIfNeeded(m_graph.Get(), splitter.Get(), &text))) return Fail(hr, text);
        if (FAILED(hr = AddTimestampFix(m_graph.Get(), &fix, &text))) return Fail(hr, text);
        hr = ConnectFilters(m_graph.Get(), splitter.Get(), fix.Get());
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect DV Splitter to DV TS"));
        hr = AddStockFilter(CLSID_DVMux, QStringLiteral("DV Mux"), &dvMux, QStringLiteral("Could not create DV Mux"),
                            QStringLiteral("Could not add DV Mux"));
        if (FAILED(hr)) return hr;
        hr = ConnectFilters(m_graph.Get(), fix.Get(), dvMux.Get());
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect DV splitter video to DV Mux"));
        if (FAILED(hr = AddAudioTrans(m_graph.Get(), &trans, &text))) return Fail(hr, text);
        hr = ConnectFilters(m_graph.Get(), splitter.Get(), trans.Get());
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect DV splitter to Audio trans"));
        hr = ConnectFilters(m_graph.Get(), trans.Get(), dvMux.Get());
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect Audio trans to DV mux"));
        m_inputType = 1;
    } else {
        // Type 2: the video frames and the PCM audio go together in the DV multiplexer.
        m_graph->RemoveFilter(splitter.Get());
        splitter = nullptr;
        if (FAILED(hr = AddTimestampFix(m_graph.Get(), &fix, &text))) return Fail(hr, text);
        hr = ConnectPinToFilter(m_graph.Get(), demuxOut.Get(), fix.Get());
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect Avi demux to DV TS"));
        hr = AddStockFilter(CLSID_DVMux, QStringLiteral("DV Mux"), &dvMux, QStringLiteral("Could not create DV Mux"),
                            QStringLiteral("Could not add DV Mux"));
        if (FAILED(hr)) return hr;
        hr = ConnectFilters(m_graph.Get(), fix.Get(), dvMux.Get());
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect AVI splitter video to DV Mux"));
        hr = ConnectAviAudioToDvMux(m_graph.Get(), demux.Get(), dvMux.Get(), &text,
                                    QStringLiteral("Could not connect AVI demux to Audio trans"));
        if (FAILED(hr)) return Fail(hr, text);
        m_inputType = 2;
    }
    hr = ConnectFilters(m_graph.Get(), dvMux.Get(), grabber.Get());
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect DV Mux to producer"));
    hr = ConnectFilters(m_graph.Get(), grabber.Get(), null.Get());
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect producer to null renderer"));
    // Without a clock the graph runs as fast as data can be taken instead of in real time, and the
    // full queue is what slows it down. The 1 is the message value by which the splitter
    // recognises this graph.
    if (FAILED(hr = SetNotifyAndNoClock(true, 1))) return hr;
    m_duration = demux->FileDuration();
    return S_OK;
}

// Starting may finish later than the call returns, so the state is asked for, up to 5 s at a time,
// until it is no longer in between.
HRESULT CDVSplitterSinkGraph::Run()
{
    HRESULT hr = CGraphJob::Run();
    if (FAILED(hr)) {
        SetErrorText(m_errorText);
        return hr;
    }
    OAFilterState fs = 0;
    while (m_mediaControl && m_mediaControl->GetState(5000, &fs) == VFW_S_STATE_INTERMEDIATE) {
    }
    return hr;
}

// A callback blocked on a full queue would hold up the graph's stop, so the writing side is
// released first.
HRESULT CDVSplitterSinkGraph::Stop()
{
    // After the end was queued nothing is blocked, and an end still on its way must arrive.
    if (m_queue && !m_endPushed.load()) m_queue->AbortWriter();
    const HRESULT hr = CGraphJob::Stop();
    if (FAILED(hr)) SetErrorText(m_errorText);
    return hr;
}

// Closes the last scene before queueing the end, because the splitter looks for the ended record
// as soon as the writer has finished. The lock is released before Push, which may block while the
// owner's thread wants the records. Runs on the streaming thread or on m_endPusher.
void CDVSplitterSinkGraph::PushEnd()
{
    {
        std::lock_guard lk(m_sceneLock);
        if (!m_scenes.empty()) {
            m_scenes.back().endTimecode = m_lastTimecode;
            m_scenes.back().ended = true;
        }
    }
    m_queue->Push(CDVFrameQueue::EndOfStream, nullptr, 0);
}

// Covers inputs whose last counted frame did not arrive, for example after a read error. The
// exchange makes a second call, or one after the last frame queued the end, do nothing.
void CDVSplitterSinkGraph::EndOfInput()
{
    if (!m_queue || m_endPushed.exchange(true)) return;
    // The queue may be full while no writer reads it yet; the owner's thread must not wait for that.
    m_endPusher = std::thread([this] { PushEnd(); });
}

// Hands records out in scene order. A scene still being read is held back, since its end timecode
// is not known yet.
bool CDVSplitterSinkGraph::PopSceneRecord(DVSceneRecord* record)
{
    std::lock_guard lk(m_sceneLock);
    if (m_scenes.empty() || !m_scenes.front().ended) return false;
    *record = m_scenes.front();
    m_scenes.pop_front();
    return true;
}

namespace {

// Fills in the start values only; the end timecode and the state flags keep their defaults. The
// user bits are turned round: bytes 78 56 34 12 become 12 34 56 78.
DVSceneRecord SceneRecordFor(int64_t position, const SplitFrameValues& v)
{
    DVSceneRecord r;
    r.startPosition = position;
    r.startTimecode = v.timecode;
    r.dropFrame = v.dropFrame;
    r.year = v.year;
    r.month = v.month;
    r.day = v.day;
    r.hours = v.hours;
    r.minutes = v.minutes;
    r.seconds = v.seconds;
    r.userBitsFound = v.userBitsFound;
    r.userBits = {v.userBits[3], v.userBits[2], v.userBits[1], v.userBits[0]};
    return r;
}

} // namespace

// Returns S_OK on each path, so a frame that is skipped does not stop the graph. Push may block
// here until the writer has taken earlier frames.
HRESULT CDVSplitterSinkGraph::OnProducerFrame(IMediaSample* sample)
{
    if (!m_queue || !sample) return S_OK;
    BYTE* data = nullptr;
    sample->GetPointer(&data);
    const long length = sample->GetActualDataLength();
    if (!data || length <= 0) return S_OK;
    // Only whole DIF sequences within one queue slot are counted. A DV frame has 12 in the
    // 625-line system and 10 in the 525-line system.
    const uint32_t sequences = uint32_t(std::min<long>(length, long(CDVFrameQueue::kSlotSize)) / long(dv::kDifSequenceSize));
    // Frames without DV video are not counted and not queued.
    if (sequences == 0 || !FindVAUXSourcePack(data, sequences)) return S_OK;

    REFERENCE_TIME start = 0, stop = 0;
    const bool timed = SUCCEEDED(sample->GetTime(&start, &stop));
    LONGLONG mediaStart = 0, mediaStop = 0;
    const bool hasMediaTime = sample->GetMediaTime(&mediaStart, &mediaStop) == S_OK;
    if (!m_started) {
        // Times are in units of 100 ns. Without a usable time stamp, 12 sequences mean 25 frames a
        // second (400000) and otherwise 29.97 (333667). Either way the value is above zero, which
        // the division below needs.
        const int64_t duration = timed && stop > start ? stop - start : (sequences == 12 ? 400000 : 333667);
        m_queue->SetFormat(uint32_t(length), duration);
        m_frameSize = m_queue->FrameSize();
        // Rounded down to whole frames: 2 s are 20000000 / 400000 = 50 frames, or 20000000 /
        // 333667 = 59.
        m_prerollFrames = int64_t(m_prerollSeconds) * 10000000 / duration;
        m_countdown = m_prerollFrames;
        m_markerPending = false;
        m_framesSinceBreak = 0;
        m_rule.Reset();
    }
    m_cur = ReadSplitFrameValues(data, sequences, m_trigger == SplitOnTapeIndex);
    // The rule is shown each usable frame, the first included, before it is asked about a break.
    m_rule.Observe(m_cur, sequences);
    // The media time is the frame's own number in the stream; the count of usable frames stands in
    // only when there is none.
    const int64_t position = hasMediaTime ? mediaStart : m_framesSeen;

    bool newReel = false;
    if (!m_started) {
        std::lock_guard lk(m_sceneLock);
        m_scenes.push_back(SceneRecordFor(position, m_cur));
        // A break belongs to the current frame: the old scene ends with the previous frame's
        // timecode, and this frame opens the new one.
        m_started = true;
    } else if (m_rule.IsBreak(m_prev, m_cur, m_framesSinceBreak, &newReel)) {
        {
            std::lock_guard lk(m_sceneLock);
            if (!m_scenes.empty()) {
                m_scenes.back().endTimecode = m_prev.timecode;
                m_scenes.back().ended = true;
            }
            m_scenes.push_back(SceneRecordFor(position, m_cur));
        }
        m_framesSinceBreak = 0;
        // Pushed after the old record is closed, so that the record is complete when the writer
        // meets the marker, and outside the lock because Push may block.
        m_queue->Push(CDVFrameQueue::SplitMarker, nullptr, newReel ? 1 : 0);
        m_pendingFlag = newReel ? 1 : 0;
        m_markerPending = true;
        // The pre-roll applies to each scene anew, not just to the start of the tape.
        m_countdown = m_prerollFrames;
    }
    ++m_framesSeen;

    // With a countdown of 50 the first 50 frames of the scene are passed over, each lowering it by
    // one, and the 51st is the first one queued.
    if (m_countdown == 0) {
        {
            std::lock_guard lk(m_sceneLock);
            if (!m_scenes.empty()) {
                DVSceneRecord& r = m_scenes.back();
                // Done once per scene. A record still without queued frames when its scene ends is
                // how the splitter knows it was lost to the pre-roll.
                if (!r.framesQueued) {
                    // The file begins with this frame: its values describe the file.
                    DVSceneRecord first = SceneRecordFor(r.startPosition, m_cur);
                    first.framesQueued = true;
                    r = first;
                }
            }
        }
        m_markerPending = false;
        const uint8_t* frame = data;
        if (uint32_t(length) < m_frameSize) {
            // The queue copies whole frames: a short one is padded as an empty DIF area would be.
            m_padded.assign(m_frameSize, 0xFF);
            std::copy(data, data + length, m_padded.begin());
            frame = m_padded.data();
        }
        m_queue->Push(CDVFrameQueue::Frame, frame, 0);
    }
    m_lastTimecode = m_cur.timecode;
    // Positions count from 0, so with 100 frames number 99 is the last. The last timecode is
    // stored just before because PushEnd reads it, and the frame itself must already be queued
    // ahead of the end.
    if (position + 1 >= m_totalFrames && !m_endPushed.exchange(true)) PushEnd();

    m_prev = m_cur;
    if (m_countdown > 0) --m_countdown;
    // Raised after the break test, so the rule sees how many frames the scene had before the
    // current one: the frame after a break finds 1.
    ++m_framesSinceBreak;
    return S_OK;
}

/*
 * Builds and runs a graph in which one device feeds two branches: raw DV through a grabber into a
 * null renderer, and a preview through splitter, decoder and video renderer. Grabbed frames enter
 * OnFrame, which reads their packs, decides where a segment ends, and pushes frames, split markers
 * and the end marker into the queue, while the scene list holds the segments' timecodes in the
 * same order. Build comes before Run, and StartCapture merely opens a gate that OnFrame tests.
 * Deck status and deck commands run on separate threads that share one transport state, and the
 * window learns of progress by posted messages.
 */
#include "capture/CaptureGraph.h"

#include <QWidget>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>

#include "dv/DVFrameQueue.h"
#include "foundation/DVPacks.h"
#include "dv/DVSplitRules.h"
#include "foundation/FindCaptureDevice.h"
#include "foundation/PinHelpers.h"
#include "platform/codecs/CodecIds.h"
#include "platform/codecs/VideoDecoderFilter.h"
#include "platform/dv/DvFilters.h"
#include "platform/graph/FilterCatalogue.h"
#include "platform/graph/FilterGraph.h"

// The grabber's callback captures nothing and finds its graph here, so one graph at a time is the
// rule: the constructor overwrites the pointer and the destructor clears it.
std::atomic<CCaptureGraph*> g_pCaptureGraph{nullptr};

namespace {
// The mode until the deck has been read. It differs from 0, the value at which OnFrame makes up
// timecodes, so none is made up before the real mode is known.
constexpr long kNoMode = 4096;
// The destructor's longest waits for the two deck threads. A deck call cannot be interrupted, so
// the waits need an end.
constexpr auto kTransportJoin = std::chrono::seconds(20);
constexpr auto kCommandJoin = std::chrono::seconds(15);
} // namespace

// What the transport and command threads use: never the graph itself, so a thread that has to be left
// behind at destruction touches nothing that is gone.
struct CaptureTransportShared {
    std::mutex transportLock; // every IAMExtTransport call
    ComPtr<IAMExtTransport> transport;
    // Must be set before the deck's notify event is signalled, because the transport thread looks
    // at it right after waking.
    CEvent stop{true, false};
    // Written by the transport thread and read by the frame callback without a lock, hence atomic.
    std::atomic<long> mode{kNoMode};
    std::atomic<long> requested{0};
    // Raised by TransportCommand before its thread starts and lowered by that thread once the deck
    // has answered, so requested keeps its value until put_Mode has read it.
    std::atomic<bool> busy{false};
    std::atomic<bool> closing{false};
    HWND window = nullptr;
    UINT modeMessage = 0;

    // Separate from transportLock, which a thread may hold for the length of a slow deck call: the
    // destructor can then still wait on the flags with a time limit.
    std::mutex doneLock;
    std::condition_variable doneCv;
    bool transportRunning = false; // guarded by doneLock
    bool commandRunning = false;   // guarded by doneLock
};

namespace {

// Follows the deck's mode in one of two ways. Where the device keeps a mode-change notification
// pending, the thread sleeps on the device's event; otherwise it reads the mode every 200 ms.
// Without a notify event the loop is skipped and just the first mode is reported.
void TransportThreadProc(std::shared_ptr<CaptureTransportShared> t)
{
    long dummy = 0;
    CEvent* notify = nullptr;
    {
        std::lock_guard lk(t->transportLock);
        if (SUCCEEDED(t->transport->GetStatus(ED_NOTIFY_HEVENT_GET, &dummy))) notify = t->transport->GetNotifyEvent();
    }
    // The mode is stored before the message is posted, so a window handling the message already
    // finds it in TransportMode. When the read fails, the last known mode stands and nothing is
    // posted.
    auto readAndPost = [&] {
        long m = 0;
        HRESULT hr;
        {
            std::lock_guard lk(t->transportLock);
            hr = t->transport->get_Mode(&m);
        }
        if (SUCCEEDED(hr)) {
            t->mode = m;
            if (t->window) PostMessage(t->window, t->modeMessage, 0, LPARAM(m));
        }
    };
    readAndPost(); // the mode the deck is in before any change
    while (notify && !t->stop.IsSet()) {
        long value = 0;
        HRESULT hr;
        {
            // The lock covers only the call itself, not the wait after it; held during the wait,
            // it would block deck commands until the mode changed.
            std::lock_guard lk(t->transportLock);
            hr = t->transport->GetStatus(ED_MODE_CHANGE_NOTIFY, &value);
        }
        if (hr == E_PENDING) {
            notify->Wait(); // the destructor signals it too, after the stop event
            if (t->stop.IsSet()) break;
            readAndPost();
        } else {
            readAndPost();
            // Waiting on the stop event instead of sleeping ends the thread at once when the graph
            // is destroyed.
            if (t->stop.Wait(200)) break;
        }
    }
    {
        std::lock_guard lk(t->transportLock);
        t->transport->GetStatus(ED_NOTIFY_HEVENT_RELEASE, &dummy);
    }
    // The flag falls under the lock the destructor waits with, so the wake-up cannot slip between
    // its test and its wait.
    std::lock_guard lk(t->doneLock);
    t->transportRunning = false;
    t->doneCv.notify_all();
}

// Runs one deck command. It owns the shared state through its pointer and reports through the
// flags alone, since it is started detached and cannot be joined.
void CommandThreadProc(std::shared_ptr<CaptureTransportShared> t)
{
    {
        std::lock_guard lk(t->transportLock);
        t->transport->put_Mode(t->requested.load());
    }
    // Lowered whether or not the deck accepted the mode; the result shows only in the mode the
    // transport thread reads next.
    t->busy = false;
    std::lock_guard lk(t->doneLock);
    t->commandRunning = false;
    t->doneCv.notify_all();
}

// tensBits cuts off the flag bits that share the byte with the tens digit: a frame byte 0xE9 read
// with 2 bits gives 9 + 10 * (0xE & 3) = 29. The units digit is not checked here, so callers
// reject blank packs first.
int32_t Bcd(uint8_t b, int tensBits) { return (b & 0x0F) + 10 * ((b >> 4) & ((1 << tensBits) - 1)); }
// For values from 0 to 99: 59 becomes 0x59. Flag bits are added by the caller.
uint8_t ToBcd(int32_t v) { return uint8_t(((v / 10) << 4) | (v % 10)); }

// Pack positions of one sequence: the 12 subcode packs, then the 45 VAUX packs.
template <typename F> void ForSubcodeAndVaux(uint8_t* seq, F&& f)
{
    // A sequence is 150 blocks of 80 bytes. Blocks 1 and 2 hold six sync blocks of 8 bytes each,
    // with the pack 6 bytes from the first one's start; f gets a pointer to the pack's id byte and
    // may write through it.
    for (int block = 1; block <= 2; ++block)
        for (int sync = 0; sync < 6; ++sync) f(seq + 80 * block + 6 + 8 * sync);
    for (int block = 3; block <= 5; ++block)
        for (int pack = 0; pack < 15; ++pack) f(seq + 80 * block + 3 + 5 * pack);
}
// Visits the nine audio blocks of a sequence, at every sixteenth block from block 6 on, each with
// one pack after its 3-byte block id.
template <typename F> void ForAaux(uint8_t* seq, F&& f)
{
    for (int k = 0; k < 9; ++k) f(seq + 80 * (6 + 16 * k) + 3);
}

// Two-digit years below 70 belong to 2000 and the rest to 1900: 69 is 2069, 70 is 1970. The value
// serves for differences in seconds between recording times; daylight saving is given as off, so
// the result does not depend on a guess by mktime.
int64_t LocalTimeValue(int32_t yy, int32_t month, int32_t day, int32_t h, int32_t m, int32_t s)
{
    std::tm t{};
    t.tm_year = (yy < 70 ? 2000 + yy : 1900 + yy) - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = h;
    t.tm_min = m;
    t.tm_sec = s;
    t.tm_isdst = 0;
    return int64_t(std::mktime(&t));
}

// Where the preview's picture goes in its window: all of it, less at most a column and a few rows, so that a
// 4:3 or a 16:9 picture fills an even number of columns. The renderer converts and scales each picture to
// its place in one step, and swscale takes a far slower path for an odd width.
RECT PreviewPlace(int width, int height)
{
    // Clears the lowest bit to make the width even; a width of 1 is kept, since it would become 0.
    const int w = width > 1 ? width & ~1 : width;
    // The width a picture of that shape fills, letterboxed as the renderer does.
    auto filled = [&](int h, long long ax, long long ay) { return w * ay / ax <= h ? w : int(h * ax / ay); };
    // Tries the full height, then up to 8 rows less. For a 400 x 241 window a 4:3 picture would be
    // 241 * 4 / 3 = 321 columns, which is odd; at 240 rows it is 320 and a 16:9 picture fills 400,
    // so 240 is taken. If no height fits, the full one stays.
    int h = height;
    for (int less = 0; less < 9 && height - less > 0; ++less) {
        const int c = height - less;
        if (filled(c, 4, 3) % 2 == 0 && filled(c, 16, 9) % 2 == 0) {
            h = c;
            break;
        }
    }
    const int left = (width - w) / 2, top = (height - h) / 2;
    return RECT{left, top, left + w, top + h};
}

} // namespace

CCaptureGraph::CCaptureGraph() : m_transport(std::make_shared<CaptureTransportShared>())
{
    g_pCaptureGraph = this;
}

// The order matters: new deck commands are refused and window events cut off, the queue's writer
// is aborted, and only then is the graph stopped, because Stop waits for a frame callback that may
// be inside a push. The deck threads, the callback and the global pointer follow once frames no
// longer arrive.
CCaptureGraph::~CCaptureGraph()
{
    m_transport->closing = true;
    if (m_mediaEvent) m_mediaEvent->SetNotifyWindow(nullptr, 0, 0);
    if (m_queue) m_queue->AbortWriter();
    if (m_mediaControl) {
        m_mediaControl->Stop();
        OAFilterState fs;
        // Waits in rounds of 5 seconds until the graph has left its transition; a failure result
        // also ends the loop.
        while (m_mediaControl->GetState(5000, &fs) == VFW_S_STATE_INTERMEDIATE) {
        }
    }
    // Threads end cooperatively; one that does not (a deck that never answers) is left behind with the
    // shared state it owns, never killed.
    m_transport->stop.Set();
    // Wakes a transport thread sleeping on the deck's event. The stop event is already set, so the
    // thread leaves instead of reading the mode again.
    if (m_extTransport) m_extTransport->GetNotifyEvent()->Set();
    {
        std::unique_lock lk(m_transport->doneLock);
        // Waits on the flag and not by join, because join has no time limit. The flag is false as
        // well when the thread was never started.
        const bool ended = m_transport->doneCv.wait_for(lk, kTransportJoin, [&] { return !m_transport->transportRunning; });
        lk.unlock();
        if (m_transportThread.joinable()) {
            // The thread lowered its flag as its last act, so this join returns at once.
            if (ended) m_transportThread.join();
            else {
                qWarning("Capture: the transport thread did not end; left running");
                m_transportThread.detach();
            }
        }
        // The command thread was detached at its start, so its flag is the only way to wait for
        // it.
        lk.lock();
        if (!m_transport->doneCv.wait_for(lk, kCommandJoin, [&] { return !m_transport->commandRunning; }))
            qWarning("Capture: a deck command did not end; left running");
    }
    if (m_grabber) m_grabber->SetCallback(nullptr);
    g_pCaptureGraph = nullptr;
    if (m_graph && m_device) m_graph->RemoveFilter(m_device.Get());
    std::lock_guard lk(m_listLock);
    m_scenes.clear();
}

// Keeps at most 127 characters, the suffix included, so a long text loses its end. Without a
// buffer from the owner the text is dropped.
void CCaptureGraph::SetErrorText(const QString& text)
{
    if (m_errorText) *m_errorText = (text + QStringLiteral(" (sink)")).left(127);
}

// Hands hr back unchanged, so a caller can record the text and return in one statement.
HRESULT CCaptureGraph::Fail(HRESULT hr, const char* text)
{
    SetErrorText(QString::fromUtf8(text));
    return hr;
}

// The position in ids fixes the meaning: 0 graph event, 1 next file, 2 stopped, 3 transport mode,
// 5 recording date and time, 6 duration, 7 dropped frames. Must be called before Build, which
// starts the transport thread that reads the window and mode message without a lock.
void CCaptureGraph::SetNotifyMessages(HWND window, const UINT ids[8])
{
    m_notifyWindow = window;
    for (int i = 0; i < 8; ++i) m_ids[i] = ids[i];
    m_transport->window = window;
    m_transport->modeMessage = ids[3];
}

// Posts and does not send, so the streaming thread never waits for the window to handle the
// message.
void CCaptureGraph::PostToWindow(int which, WPARAM wParam, LPARAM lParam)
{
    if (m_notifyWindow) PostMessage(m_notifyWindow, m_ids[which], wParam, lParam);
}

// Triggers 1 to 4 select timecode, recording time, user bits and index mark; another value selects
// none. The threshold is in frames for trigger 1 and in seconds for trigger 2, and the other
// triggers leave both stored thresholds as they were.
void CCaptureGraph::SetSplitRule(int32_t trigger, int32_t prerollSeconds, int32_t threshold)
{
    for (int i = 0; i < 4; ++i) m_trigger[i] = trigger == i + 1;
    if (trigger == 1) m_frameThreshold = threshold;
    else if (trigger == 2) m_secondsThreshold = threshold;
    m_prerollSeconds = prerollSeconds;
}

long CCaptureGraph::TransportMode() const { return m_transport->mode.load(); }

// Connects the capture branch first, then the preview. The notify messages, renderer kind and
// video window must be set beforehand because they are used here. On failure the parts already
// made stay in the members and are taken down by the destructor.
HRESULT CCaptureGraph::Build(uint32_t deviceIdLow, uint32_t deviceIdHigh, CDVFrameQueue* queue)
{
    HRESULT hr = CreateFilterGraph(&m_graph);
    if (FAILED(hr) || !m_graph) return Fail(FAILED(hr) ? hr : E_FAIL, "Could not create the Filter Graph Manager");
    hr = CreateCaptureGraphBuilder(&m_builder);
    if (FAILED(hr)) return Fail(hr, "Could not create the Capture Graph Builder");
    hr = m_builder->SetFiltergraph(m_graph.Get());
    if (FAILED(hr)) return Fail(hr, "Could not set filter graph");
    if (!(m_mediaControl = m_graph.As<IMediaControl>())) return Fail(E_NOINTERFACE, "Could not create the Media Control object");
    if (!(m_mediaEvent = m_graph.As<IMediaEventEx>())) return Fail(E_NOINTERFACE, "Could not create the Media Event object");
    if (!(m_mediaSeeking = m_graph.As<IMediaSeeking>())) return Fail(E_NOINTERFACE, "Could not create the Media Seek object");

    hr = FindCaptureDeviceByID(deviceIdLow, deviceIdHigh, &m_device);
    if (FAILED(hr)) return Fail(hr, "Could not find Capture Device");
    hr = m_graph->AddFilter(m_device.Get(), QStringLiteral("Capture"));
    if (FAILED(hr)) return Fail(hr, "Could not add Capture Device");
    if (!(m_extTransport = m_device.As<IAMExtTransport>())) return Fail(E_NOINTERFACE, "Could not get transport interface");
    if (!(m_extDevice = m_device.As<IAMExtDevice>())) return Fail(E_NOINTERFACE, "Could not get device interface");
    if (!(m_timecodeReader = m_device.As<IAMTimecodeReader>())) return Fail(E_NOINTERFACE, "Could not get transport interface");

    // Set before the thread starts, since the thread calls through this pointer without testing
    // it.
    m_transport->transport = m_extTransport;
    {
        std::lock_guard lk(m_transport->doneLock);
        // Raised before the thread exists: a thread that ended quickly would otherwise lower the
        // flag first, and the destructor would wait out its limit for nothing.
        m_transport->transportRunning = true;
    }
    try {
        m_transportThread = std::thread(TransportThreadProc, m_transport);
    } catch (const std::system_error&) {
        std::lock_guard lk(m_transport->doneLock);
        m_transport->transportRunning = false;
        return Fail(E_FAIL, "Failed to create transport thread");
    }

    hr = S_OK;
    auto* grabber = new (std::nothrow) CSampleGrabber(&hr);
    if (!grabber || FAILED(hr)) {
        delete grabber;
        return Fail(E_FAIL, "Could not create producer");
    }
    m_grabberFilter = ComPtr<IBaseFilter>(grabber);
    hr = m_graph->AddFilter(m_grabberFilter.Get(), QStringLiteral("Producer Grabber"));
    if (FAILED(hr)) return Fail(hr, "Could not add producer");
    if (!(m_grabber = m_grabberFilter.As<IVoktGrabberSample>())) return Fail(E_NOINTERFACE, "Could not query producer grabber");
    // Accepting only interleaved DV keeps the frames undecoded, so OnFrame can find the subcode,
    // VAUX and AAUX packs in them.
    CMediaType accepted(MEDIATYPE_Interleaved);
    accepted.subtype = MEDIASUBTYPE_dvsd;
    m_grabber->SetAcceptedMediaType(&accepted);
    // The pointer is read anew for each sample; after the graph has cleared it, samples pass
    // through untouched.
    m_grabber->SetCallback([](IMediaSample* s, REFERENCE_TIME*, REFERENCE_TIME*, BOOL) -> HRESULT {
        CCaptureGraph* g = g_pCaptureGraph.load();
        return g ? g->OnFrame(s) : S_OK;
    });

    ComPtr<IBaseFilter> nullRenderer;
    // Gives the grabber's output an end. The frames are taken in the callback, so nothing
    // downstream needs them.
    hr = CoCreateInstance(CLSID_NullRenderer, nullRenderer);
    if (FAILED(hr)) return Fail(hr, "Could not create null renderer");
    hr = m_graph->AddFilter(nullRenderer.Get(), QStringLiteral("Null Renderer"));
    if (FAILED(hr)) return Fail(hr, "Could not add null renderer");
    hr = m_builder->RenderStream(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Interleaved, m_device.Get(), m_grabberFilter.Get(),
                                 nullRenderer.Get());
    if (FAILED(hr)) return Fail(hr, "Could not render capture stream");

    if (FAILED(hr = AddRenderer())) return hr;

    ComPtr<IBaseFilter> splitter, decoder;
    hr = CoCreateInstance(CLSID_DVSplitter, splitter);
    if (FAILED(hr)) return Fail(hr, "Could not create DV splitter");
    hr = m_graph->AddFilter(splitter.Get(), QStringLiteral("DV Splitter"));
    if (FAILED(hr)) return Fail(hr, "Could not add DV splitter");
    hr = CoCreateInstance(CLSID_DVVideoCodec, decoder);
    if (FAILED(hr)) return Fail(hr, "Could not create DV decoder");
    hr = m_graph->AddFilter(decoder.Get(), QStringLiteral("DV Decoder"));
    if (FAILED(hr)) return Fail(hr, "Could not add DV decoder");
    hr = m_builder->RenderStream(&PIN_CATEGORY_PREVIEW, &MEDIATYPE_Interleaved, m_device.Get(), nullptr, splitter.Get());
    if (FAILED(hr)) return Fail(hr, "Could not connect preview to splitter");
    hr = ConnectFiltersDirect(m_graph.Get(), splitter.Get(), decoder.Get());
    if (FAILED(hr)) return Fail(hr, "Could not connect preview to DV decoder");
    // The preview's half picture takes the decoder about a millisecond: one thread does it for less CPU
    // than waking a thread per core for each frame.
    if (auto* d = dynamic_cast<vokt::codecs::CVideoDecoderFilter*>(decoder.Get())) d->SetThreadCount(1);
    m_previewDecoder = decoder;
    UpdateVideoPosition(); // the decoded size, before the decoder's output connects
    // The decoder's own YUV picture goes to the renderer, which converts it to RGB at the size the window
    // shows it in one step: no RGB picture at the decoded size to copy and then scale again when painted.
    hr = ConnectFiltersDirect(m_graph.Get(), decoder.Get(), m_renderer.Get());
    // The direct connection needs a format both filters share; the second attempt lets the graph
    // put converters between them.
    if (FAILED(hr)) hr = ConnectFilters(m_graph.Get(), decoder.Get(), m_renderer.Get());
    if (FAILED(hr)) return Fail(hr, "Could not connect preview to renderer");
    hr = m_builder->RenderStream(nullptr, &MEDIATYPE_Audio, splitter.Get(), nullptr, nullptr);
    if (FAILED(hr)) return Fail(hr, "Could not render preview audio");

    // The graph's clock dates the frames as they arrive; the preview shows each picture as soon as it is
    // decoded. A picture dated on arrival is already due when it reaches the renderer, so against a clock
    // it would only be handed to the renderer's presenting thread and back, a wake-up per frame.
    m_graph->SetDefaultSyncSource();
    m_renderer->SetSyncSource(nullptr);

    hr = m_mediaEvent->SetNotifyWindow(m_notifyWindow, long(m_ids[0]), 1);
    if (FAILED(hr)) return Fail(hr, "Could not set notify hwnd");
    // Comes last: OnFrame ignores samples while there is no queue, and StartCapture refuses until
    // this has marked the graph as built.
    UseQueue(queue);
    return S_OK;
}

void CCaptureGraph::UseQueue(CDVFrameQueue* queue)
{
    std::lock_guard lk(m_frameLock);
    m_queue = queue;
    // From this fill level on, OnFrame makes no split: with 150 slots the limit is 150 * 99 / 100
    // = 148.
    m_queueSplitLimit = queue ? queue->SlotCount() * 99 / 100 : 0;
    m_built = true;
    if (!m_extTransport) m_transport->mode = ED_MODE_PLAY; // frames without a deck: as if it played
}

// Kind 1 takes the version 7 renderer and any other kind version 9. Just one of the two windowless
// interfaces is filled in, and UpdateVideoPosition uses whichever is set.
HRESULT CCaptureGraph::AddRenderer()
{
    const bool vmr7 = m_rendererKind == 1;
    HRESULT hr = CoCreateInstance(vmr7 ? CLSID_VideoMixingRenderer : CLSID_VideoMixingRenderer9, m_renderer);
    if (SUCCEEDED(hr))
        hr = m_graph->AddFilter(m_renderer.Get(), vmr7 ? QStringLiteral("Video Mixing Renderer 7")
                                                       : QStringLiteral("Video Mixing Renderer 9"));
    if (FAILED(hr)) return Fail(hr, "Could not add renderer");
    hr = vmr7 ? ConfigureVmr7Windowless(m_renderer.Get(), m_hwndVideo, &m_pWc7)
              : ConfigureVmr9Windowless(m_renderer.Get(), m_hwndVideo, &m_pWc9);
    if (FAILED(hr)) return Fail(hr, "Could not set windowless renderer");
    hr = m_pWc9 ? m_pWc9->SetAspectRatioMode(1) : m_pWc7->SetAspectRatioMode(1);
    if (FAILED(hr)) return Fail(hr, "Could not set aspect ratio mode");
    UpdateVideoPosition();
    return S_OK;
}

// Sets both the picture's place and the size the decoder aims for, so it has to run again once the
// decoder exists: during AddRenderer there is none yet and only the place is set. Without a window
// the place is empty.
void CCaptureGraph::UpdateVideoPosition()
{
    auto* w = qobject_cast<QWidget*>(m_hwndVideo);
    RECT r = PreviewPlace(w ? w->width() : 0, w ? w->height() : 0);
    if (m_pWc9) m_pWc9->SetVideoPosition(nullptr, &r);
    else if (m_pWc7) m_pWc7->SetVideoPosition(nullptr, &r);
    // The rows a 4:3 picture takes in the window's device pixels (a 16:9 one takes fewer): decoding
    // more only to scale it down costs the preview most of its time.
    if (auto* d = dynamic_cast<vokt::codecs::CVideoDecoderFilter*>(m_previewDecoder.Get()); d && w) {
        // Widget sizes are in logical pixels. A 400 x 240 window at ratio 1.5 gives min(360, 450)
        // = 360 rows: here the height is the limit, in a narrow window the width.
        const qreal ratio = w->devicePixelRatioF();
        const int rows = int(std::ceil(std::min(w->height() * ratio, w->width() * ratio * 3 / 4)));
        d->FitDvPictureTo(rows);
    }
}

HRESULT CCaptureGraph::Run()
{
    auto filter = m_graph ? m_graph.As<IMediaFilter>() : ComPtr<IMediaFilter>();
    if (!filter) return Fail(E_NOINTERFACE, "Could not get graph IMediaFilter");
    HRESULT hr = filter->Run(0);
    if (FAILED(hr)) return Fail(hr, "Could not run sink graph");
    // The clock that dates frames is taken here, once the graph has chosen it, and not by the streaming
    // thread: asking the graph from inside the grabber's callback takes the graph's lock under the
    // grabber's, the opposite order of a Stop, which holds the graph's lock while it waits for the
    // callback to end.
    ComPtr<IReferenceClock> clock;
    // If the graph gives no clock, frames are still captured, but StampCurrentDateTime has nothing
    // to measure a frame's age with and leaves them unstamped.
    if (SUCCEEDED(filter->GetSyncSource(&clock))) {
        std::lock_guard lk(m_frameLock);
        m_clock = clock;
    }
    return S_OK;
}

// Only opens the gate; the counters and the first scene record are set up by OnFrame when the
// first frame arrives. Fails before Build and while a capture is already on.
HRESULT CCaptureGraph::StartCapture()
{
    std::lock_guard lk(m_frameLock);
    if (!m_built || m_capturing) return E_FAIL;
    m_capturing = true;
    // The first frame that reaches the queue then asks the window to open a file, so a capture
    // without frames creates none.
    m_postNextFile = true;
    // An earlier capture has closed the queue with its end marker; it has to be opened for writing
    // again before frames can follow.
    if (m_queue && m_queue->IsEnded()) m_queue->StartWriting();
    return S_OK;
}

// StopCapture and OnFrame call this with m_frameLock already held, so that lock must be one the
// same thread can take again.
void CCaptureGraph::EndCapture()
{
    std::lock_guard frameLock(m_frameLock);
    // While the start is still pending no frame has been taken, so there is no segment to close
    // and no end marker to push. A second call does nothing more for the same reason.
    if (!m_startPending) {
        {
            std::lock_guard lk(m_listLock);
            if (!m_scenes.empty())
                for (int i = 0; i < 4; ++i) m_scenes.back().endTc[i] = m_prevTc[i];
        }
        if (m_queue) m_queue->Push(CDVFrameQueue::EndOfStream, nullptr, 0);
    }
    m_startPending = true;
    m_capturing = false;
    m_postNextFile = false;
}

// Ends the capture in any case and posts the stopped message with 0, where the duration limit
// posts 1. The result tells whether a capture was on.
HRESULT CCaptureGraph::StopCapture()
{
    std::lock_guard lk(m_frameLock);
    if (!m_built) return E_FAIL;
    const bool wasCapturing = m_capturing;
    EndCapture();
    PostToWindow(2, 0, 0);
    return wasCapturing ? S_OK : E_FAIL;
}

// Moves just the gate: the segment, the counters and the queue stay, so a resumed capture goes on
// in the same segment. Returns false before Build and when the asked state already holds.
bool CCaptureGraph::SetPaused(bool paused)
{
    if (!m_built || m_capturing.load() != paused) return false;
    m_capturing = !paused;
    return true;
}

bool CCaptureGraph::TransportBusy() const { return m_transport->busy.load(); }

// Gives the command to a thread of its own because the deck may answer slowly. True means the
// command was started, not that the deck obeyed. While one is under way, or without a deck, it is
// refused with busy set.
bool CCaptureGraph::TransportCommand(long mode, bool* busy)
{
    auto& t = *m_transport;
    if (!m_extTransport || t.closing || t.busy) {
        if (busy) *busy = true;
        return false;
    }
    if (busy) *busy = false;
    // Raised before the thread starts, since the thread itself lowers it; the other order could
    // leave it raised for good.
    t.busy = true;
    t.requested = mode;
    {
        std::lock_guard lk(t.doneLock);
        t.commandRunning = true;
    }
    try {
        std::thread(CommandThreadProc, m_transport).detach();
    } catch (const std::system_error& e) {
        // No thread exists to lower the flags, so both are taken back here; otherwise later
        // commands would be refused and the destructor would wait in vain.
        t.busy = false;
        std::lock_guard lk(t.doneLock);
        t.commandRunning = false;
        SetErrorText(QStringLiteral("Failed to run - ") + QString::fromLocal8Bit(e.what()));
        return false;
    }
    return true;
}

// Tells the cases apart by result: S_OK with the format, S_FALSE without a tape,
// VFW_S_STATE_INTERMEDIATE while a command runs, E_NOINTERFACE when there is no deck or it was
// removed.
HRESULT CCaptureGraph::GetTapeFormat(int32_t* framePeriodMs, int32_t* system)
{
    if (!m_extTransport) return E_NOINTERFACE;
    // The command thread holds transportLock during its deck call, so going on here would block
    // the caller until the deck answers.
    if (m_transport->busy) return VFW_S_STATE_INTERMEDIATE;
    long value = 0;
    HRESULT hr;
    {
        std::lock_guard lk(m_transport->transportLock);
        hr = m_extTransport->GetStatus(ED_MEDIA_STATUS, &value);
    }
    if (FAILED(hr)) {
        // Compares the low word only, which holds the system error code whatever facility the
        // HRESULT names.
        if ((hr & 0xFFFF) == HRESULT(ERROR_DEVICE_REMOVED)) return E_NOINTERFACE;
        SetErrorText(QStringLiteral("GetStatus failed"));
        return hr;
    }
    if (value == ED_MEDIA_NOT_PRESENT) return S_FALSE;
    // Tested again because the lock was released in between and a command may have started
    // meanwhile.
    if (m_transport->busy) return VFW_S_STATE_INTERMEDIATE;
    {
        std::lock_guard lk(m_transport->transportLock);
        hr = m_extTransport->GetTransportBasicParameters(ED_TRANSBASIC_INPUT_SIGNAL, &value, nullptr);
    }
    if (FAILED(hr)) {
        if ((hr & 0xFFFF) == HRESULT(ERROR_DEVICE_REMOVED)) return E_NOINTERFACE;
        SetErrorText(QStringLiteral("GetTransportBasicParameters failed"));
        return hr;
    }
    if (value == ED_TRANSBASIC_SIGNAL_525_60_SD || value == ED_TRANSBASIC_SIGNAL_525_60_SDL) {
        // The periods are whole milliseconds: 1001 / 30 = 33.37 is cut to 33, and 1000 / 25 gives
        // 40.
        if (framePeriodMs) *framePeriodMs = 33;
        if (system) *system = 2000;
        return S_OK;
    }
    if (value == ED_TRANSBASIC_SIGNAL_625_50_SD || value == ED_TRANSBASIC_SIGNAL_625_50_SDL) {
        if (framePeriodMs) *framePeriodMs = 40;
        if (system) *system = 2001;
        return S_OK;
    }
    SetErrorText(QStringLiteral("Unsupported or unrecognized tape format type"));
    return E_FAIL;
}

// Only the value 0, a recorder or a camera is passed on; another type is an error and leaves the
// output untouched.
HRESULT CCaptureGraph::GetDeviceType(long* type)
{
    if (!type) return E_POINTER;
    if (!m_extDevice) return E_NOINTERFACE;
    long value = 0;
    HRESULT hr = m_extDevice->GetCapability(ED_DEVCAP_DEVICE_TYPE, &value, nullptr);
    if (FAILED(hr)) {
        if ((hr & 0xFFFF) == HRESULT(ERROR_DEVICE_REMOVED)) return E_NOINTERFACE;
        SetErrorText(QStringLiteral("Could not get device capability"));
        return hr;
    }
    if (value == 0 || value == ED_DEVTYPE_VCR || value == ED_DEVTYPE_CAMERA) {
        *type = value;
        return S_OK;
    }
    SetErrorText(QStringLiteral("GetCapability returned an unknown device type"));
    return E_FAIL;
}

HRESULT CCaptureGraph::GetDeviceTimecode(TIMECODE_SAMPLE* sample)
{
    if (!m_timecodeReader) return E_NOINTERFACE;
    if (!sample) return E_POINTER;
    HRESULT hr = m_timecodeReader->GetTimecode(sample);
    if (FAILED(hr)) SetErrorText(QStringLiteral("Could not get timecode"));
    return hr;
}

// Empties the event queue without waiting and reports one result: of several events that matter,
// the last one wins. When it returns false, code and param are untouched.
bool CCaptureGraph::GetGraphEvent(long* code, LONG_PTR* param)
{
    if (!m_mediaEvent) return false;
    long c;
    LONG_PTR p1, p2;
    if (FAILED(m_mediaEvent->GetEvent(&c, &p1, &p2, 0))) return false;
    bool any = false;
    do {
        if (c == EC_COMPLETE || c == EC_USERABORT) {
            *code = c;
            *param = p1;
            any = true;
        } else if (c == EC_ERRORABORT) {
            // An abort caused by the device's removal is reported as a lost device, so the caller
            // handles both ways of losing it alike.
            if ((p1 & 0xFFFF) == LONG_PTR(ERROR_DEVICE_REMOVED)) {
                *code = EC_DEVICE_LOST;
                *param = 0;
            } else {
                *code = EC_ERRORABORT;
                *param = p1;
            }
            any = true;
        } else if (c == EC_DEVICE_LOST && p2 == 0 &&
                   reinterpret_cast<IUnknown*>(p1) == static_cast<IUnknown*>(m_device.Get())) {
            *code = EC_DEVICE_LOST;
            *param = 0;
            any = true;
        }
        // Every event taken must be released, also those ignored. The values handed out are plain
        // numbers and stay valid.
        m_mediaEvent->FreeEventParams(c, p1, p2);
    } while (SUCCEEDED(m_mediaEvent->GetEvent(&c, &p1, &p2, 0)));
    return any;
}

// Gives the timecode InsertTimecode last made up, and only while the deck's mode is 0. A negative
// first number means that there is none.
bool CCaptureGraph::GetSynthTimecode(int32_t* h, int32_t* m, int32_t* s, int32_t* f, bool* dropFrame)
{
    std::lock_guard lk(m_displayLock);
    if (m_transport->mode != 0 || m_synth[0] < 0) return false;
    *h = m_synth[0];
    *m = m_synth[1];
    *s = m_synth[2];
    *f = m_synth[3];
    *dropFrame = m_synthDrop;
    return true;
}

// Takes the oldest record. Records are appended in the order of the segments in the queue, so the
// caller must pop exactly one for each finished or empty segment to keep the two in step.
bool CCaptureGraph::PopSceneRecord(CaptureSceneRecord* record)
{
    std::lock_guard lk(m_listLock);
    if (m_scenes.empty()) return false;
    *record = m_scenes.front();
    m_scenes.pop_front();
    ++m_scenesPopped;
    return true;
}

// Overwrites the end of the oldest record, the one the next PopSceneRecord returns. It serves a
// file that ended elsewhere than its segment, so it has to be called before that pop.
void CCaptureGraph::SetSceneEndTimecode(int32_t h, int32_t m, int32_t s, int32_t f)
{
    std::lock_guard lk(m_listLock);
    if (m_scenes.empty()) return;
    auto& e = m_scenes.front().endTc;
    e[0] = h;
    e[1] = m;
    e[2] = s;
    e[3] = f;
}

// ---- Frame processing --------------------------------------------------------------------------
void CCaptureGraph::ReadTimecode(const uint8_t* frame, int n)
{
    // A negative hour stays as the sign that the frame has no timecode; the other methods test
    // this first element.
    for (int i = 0; i < 4; ++i) m_tc[i] = -1;
    for (int s = 0; s < n; ++s)
        for (int block = 1; block <= 2; ++block)
            for (int sync = 0; sync < 6; ++sync) {
                const uint8_t* p = frame + s * 12000 + 80 * block + 6 + 8 * sync;
                // The hour's units digit must be below 10, which rejects a blank pack: 0xFF & 0x0F
                // is 15.
                if (p[0] != 0x13 || (p[4] & 0x0F) >= 10) continue;
                m_tc[0] = Bcd(p[4], 2);
                m_tc[1] = Bcd(p[3], 3);
                m_tc[2] = Bcd(p[2], 3);
                m_tc[3] = Bcd(p[1], 2);
                // Bit 0x40 tells drop-frame (4) from non-drop (3) at 30 frames. It is ignored for
                // code 2, which OnFrame has set from the size of a 25-frame picture.
                if (m_rateCode != 2) m_rateCode = (p[1] & 0x40) ? 4 : 3;
                return;
            }
}

void CCaptureGraph::ReadRecDateTime(const uint8_t* frame, int n)
{
    // m_rec holds hours, minutes, seconds, then year, month, day. Elements 0 and 3 mark a missing
    // time or date, each on its own, but the value counts as valid only with both.
    m_rec[0] = m_rec[3] = -1;
    bool time = false, date = false;
    for (int s = 0; s < n && !(time && date); ++s)
        ForSubcodeAndVaux(const_cast<uint8_t*>(frame) + s * 12000, [&](const uint8_t* p) {
            if (!time && p[0] == 0x63 && (p[4] & 0x0F) < 10) {
                m_rec[0] = Bcd(p[4], 2);
                m_rec[1] = Bcd(p[3], 3);
                m_rec[2] = Bcd(p[2], 3);
                time = true;
            } else if (!date && p[0] == dv::kPackRecDate && dv::RecDatePackValid(p)) {
                // The tens digit has 4 bits in the year, 1 in the month and 2 in the day; the bits
                // above belong to other fields.
                m_rec[3] = Bcd(p[4], 4);
                m_rec[4] = Bcd(p[3], 1);
                m_rec[5] = Bcd(p[2], 2);
                date = true;
            }
        });
    m_recValid = time && date;
    if (m_recValid)
        m_recValue = RecValue();
}

int64_t CCaptureGraph::RecValue()
{
    // mktime reads the time zone's file again on every call: worked out once for each second of recording,
    // not for each of its frames.
    if (!std::equal(m_rec, m_rec + 6, m_recValueOf)) {
        std::copy(m_rec, m_rec + 6, m_recValueOf);
        m_recValueOfIt = LocalTimeValue(m_rec[3], m_rec[4], m_rec[5], m_rec[0], m_rec[1], m_rec[2]);
    }
    return m_recValueOfIt;
}

void CCaptureGraph::StampCurrentDateTime(uint8_t* frame, int n, REFERENCE_TIME sampleStart)
{
    m_rec[0] = m_rec[3] = -1;
    m_recValid = false;
    if (!m_clock) return; // not running yet
    REFERENCE_TIME now = 0;
    if (FAILED(m_clock->GetTime(&now))) return;
    // Both times are in units of 100 ns. A frame that arrived 400000 units ago is 40 ms old, and
    // its date is the system time less 40000 microseconds. A start later than the clock gives no
    // usable age, so the frame is left as it is.
    const REFERENCE_TIME age = now - sampleStart;
    if (age < 0) return;
    const auto frameTime = std::chrono::system_clock::now() - std::chrono::microseconds(age / 10);
    const std::time_t tt = std::chrono::system_clock::to_time_t(frameTime);
    std::tm lt{};
    localtime_r(&tt, &lt);
    m_rec[0] = lt.tm_hour;
    m_rec[1] = lt.tm_min;
    m_rec[2] = lt.tm_sec;
    // tm_year counts from 1900, so 2024 is 124 and gives 24, the two digits the pack holds.
    m_rec[3] = lt.tm_year % 100;
    m_rec[4] = lt.tm_mon + 1;
    m_rec[5] = lt.tm_mday;
    m_recValid = true;
    m_recValue = RecValue();

    // Date packs (0x62 subcode/VAUX, 0x52 AAUX) and time packs (0x63, 0x53), inserted where missing.
    auto setDate = [&](uint8_t* p) {
        // The masks keep the flag bits above the digits as recorded. In a newly made pack they
        // come from the 0xFF fill and are therefore set.
        p[2] = uint8_t((p[2] & 0xC0) | ToBcd(m_rec[5]));
        p[3] = uint8_t((p[3] & 0xE0) | ToBcd(m_rec[4]));
        p[4] = ToBcd(m_rec[3]);
    };
    auto setTime = [&](uint8_t* p) {
        p[2] = uint8_t((p[2] & 0x80) | ToBcd(m_rec[2]));
        p[3] = uint8_t((p[3] & 0x80) | ToBcd(m_rec[1]));
        p[4] = uint8_t((p[4] & 0xC0) | ToBcd(m_rec[0]));
    };
    auto stamp = [&](uint8_t vauxId, uint8_t aauxId, auto set, int vauxOdd[2], int vauxEven[2], int aauxOdd,
                     int aauxEven) {
        // Existing packs are overwritten wherever they stand. One such pack anywhere in the frame
        // is enough to prevent new ones; video and audio packs are judged separately.
        bool had = false;
        for (int s = 0; s < n; ++s)
            ForSubcodeAndVaux(frame + s * 12000, [&](uint8_t* p) {
                if (p[0] == vauxId) {
                    set(p);
                    had = true;
                }
            });
        if (!had)
            for (int s = 0; s < n; ++s) {
                const int* at = (s % 2) ? vauxOdd : vauxEven;
                // at[0] is the block and at[1] the pack in it: {3, 2} gives byte 80 * 3 + 3 + 5 *
                // 2 = 253 of the sequence.
                uint8_t* p = frame + s * 12000 + 80 * at[0] + 3 + 5 * at[1];
                p[0] = vauxId;
                p[1] = p[2] = p[3] = p[4] = 0xFF;
                set(p);
            }
        had = false;
        for (int s = 0; s < n; ++s)
            ForAaux(frame + s * 12000, [&](uint8_t* p) {
                if (p[0] == aauxId) {
                    set(p);
                    had = true;
                }
            });
        if (!had)
            for (int s = 0; s < n; ++s) {
                uint8_t* p = frame + s * 12000 + 80 * (6 + 16 * ((s % 2) ? aauxOdd : aauxEven)) + 3;
                p[0] = aauxId;
                p[1] = p[2] = p[3] = p[4] = 0xFF;
                set(p);
            }
    };
    // Odd and even sequences use different positions, and date and time stand in neighbouring
    // packs, so neither overwrites the other.
    int dateOdd[2] = {3, 2}, dateEven[2] = {5, 11}, timeOdd[2] = {3, 3}, timeEven[2] = {5, 12};
    stamp(0x62, 0x52, setDate, dateOdd, dateEven, 2, 5);
    stamp(0x63, 0x53, setTime, timeOdd, timeEven, 3, 6);
}

// Gives a frame without timecode one counted from m_frameIndex. That index moves only with
// captured frames, so outside a capture the same timecode is written again and again.
void CCaptureGraph::InsertTimecode(uint8_t* frame, int n)
{
    int32_t h = 0, m = 0, s = 0, f = 0;
    FramesToTimecode(m_rateCode, m_frameIndex, h, m, s, f);
    {
        // The lock keeps GetSynthTimecode, called from another thread, from seeing half of an old
        // and half of a new timecode.
        std::lock_guard lk(m_displayLock);
        m_synth[0] = h;
        m_synth[1] = m;
        m_synth[2] = s;
        m_synth[3] = f;
        m_synthDrop = m_rateCode == 4;
    }
    // The flag bits lie above the digits: frame 12 at rate code 4 becomes 0x12 | 0x80 | 0x40 =
    // 0xD2, and ReadTimecode gets 12 back by masking the tens to 2 bits.
    const uint8_t pack[5] = {0x13, uint8_t(ToBcd(f) | 0x80 | ((m_rateCode == 2 || m_rateCode == 4) ? 0x40 : 0)),
                             uint8_t(ToBcd(s) | 0x80), uint8_t(ToBcd(m) | 0x80), uint8_t(ToBcd(h) | 0xC0)};
    bool had = false;
    for (int q = 0; q < n; ++q) {
        auto put = [&](uint8_t* p) {
            if (p[0] == 0x13) {
                std::memcpy(p, pack, 5);
                had = true;
            }
        };
        ForSubcodeAndVaux(frame + q * 12000, put);
        ForAaux(frame + q * 12000, put);
    }
    if (had) return;
    for (int q = 0; q < n; ++q)
        for (int block = 1; block <= 2; ++block) {
            uint8_t* seq = frame + q * 12000;
            // With no pack to overwrite, the timecode goes into sync block 3 of both subcode
            // blocks, where ReadTimecode will find it, and in the first half of the sequences into
            // sync block 5 too.
            std::memcpy(seq + 80 * block + 6 + 8 * 3, pack, 5);
            if (q < n / 2) std::memcpy(seq + 80 * block + 6 + 8 * 5, pack, 5);
        }
}

// Takes the first pack 0x14. Without one the old bytes remain in place, so they count only
// together with the found flag.
void CCaptureGraph::ReadUserBits(const uint8_t* frame, int n)
{
    m_curUserBitsFound = false;
    for (int s = 0; s < n && !m_curUserBitsFound; ++s)
        ForSubcodeAndVaux(const_cast<uint8_t*>(frame) + s * 12000, [&](const uint8_t* p) {
            if (m_curUserBitsFound || p[0] != 0x14) return;
            std::memcpy(m_curUserBits, p + 1, 4);
            m_curUserBitsFound = true;
        });
}

void CCaptureGraph::ReadAudioSourcePack(const uint8_t* frame, int n)
{
    // A frame without the pack keeps 0xFF throughout, so the pack's disappearance can show up as a
    // change in AudioFormatChanged.
    std::memset(m_curAauxSource, 0xFF, 5);
    for (int s = 0; s < n; ++s) {
        bool found = false;
        ForAaux(const_cast<uint8_t*>(frame) + s * 12000, [&](const uint8_t* p) {
            if (!found && p[0] == 0x50) {
                std::memcpy(m_curAauxSource, p, 5);
                found = true;
            }
        });
        if (found) return;
    }
}

void CCaptureGraph::ReadIndexMark(const uint8_t* frame, int n)
{
    m_curIndexMark = false;
    bool found = false;
    for (int s = 0; s < n && !found; ++s)
        ForSubcodeAndVaux(const_cast<uint8_t*>(frame) + s * 12000, [&](const uint8_t* p) {
            if (!found && p[0] == 0x61) {
                // The mark is active low: bit 0x80 clear means marked. A frame without the pack is
                // unmarked.
                m_curIndexMark = (p[2] & 0x80) == 0;
                found = true;
            }
        });
}

// Compares with the last captured frame, because frames turned away do not update m_prevTc. Two
// missing timecodes count as standing still; one that appears or vanishes counts as movement.
bool CCaptureGraph::IsTimecodeAdvancing()
{
    const bool cur = m_tc[0] >= 0, prev = m_prevTc[0] >= 0;
    if (!cur && !prev) return false;
    if (cur != prev) return true;
    return TimecodeToFrames(m_tc[0], m_tc[1], m_tc[2], m_tc[3], m_rateCode) >
           TimecodeToFrames(m_prevTc[0], m_prevTc[1], m_prevTc[2], m_prevTc[3], m_rateCode);
}

bool CCaptureGraph::TimecodeBreak(bool* backward)
{
    *backward = false;
    const bool cur = m_curTc[0] >= 0, prev = m_prevTc[0] >= 0;
    if (!cur || !prev) {
        m_repeatLatch = false;
        return cur != prev;
    }
    // P is the frame expected next and C the one that came. After frame 100, P is 101: C = 101 is
    // in order, C = 103 is 2 ahead, C = 100 repeats, and C = 99 runs backward by P - C = 2. The
    // differences are held against the threshold.
    const int64_t P = TimecodeToFrames(m_prevTc[0], m_prevTc[1], m_prevTc[2], m_prevTc[3], m_rateCode) + 1;
    const int64_t C = TimecodeToFrames(m_curTc[0], m_curTc[1], m_curTc[2], m_curTc[3], m_rateCode);
    if (C < P - 1) {
        *backward = true;
        m_repeatLatch = false;
        return P - C >= m_frameThreshold;
    }
    if (C == P - 1) {
        if (m_repeatLatch) return false;
        // The latch marks a standing timecode. The first repeat is a break unless the segment has
        // just one frame, which would otherwise be cut off alone; further repeats are not.
        m_repeatLatch = true;
        return m_segmentFrames != 1;
    }
    if (m_repeatLatch) {
        // The first advance after a repeat starts a new segment, however small the step.
        m_repeatLatch = false;
        return true;
    }
    return C - P >= m_frameThreshold;
}

bool CCaptureGraph::DateTimeBreak()
{
    if (m_curRecValid && m_prevRecValid) {
        const int64_t d = m_curRecValue - m_prevRecValue;
        // Forward the limit is one second higher, because the time normally steps by one: with
        // threshold 1, a step of 1 passes and 2 breaks, while backward 1 already breaks.
        return d >= m_secondsThreshold + 1 || (d < 0 && -d >= m_secondsThreshold);
    }
    return m_curRecValid != m_prevRecValid;
}

bool CCaptureGraph::UserBitsChanged()
{
    // Bytes are compared only when both frames have them; otherwise gaining or losing the pack is
    // itself the change.
    if (m_curUserBitsFound && m_prevUserBitsFound) return std::memcmp(m_curUserBits, m_prevUserBits, 4) != 0;
    return m_curUserBitsFound != m_prevUserBitsFound;
}

bool CCaptureGraph::AudioFormatChanged()
{
    const uint8_t* c = m_curAauxSource;
    const uint8_t* p = m_prevAauxSource;
    // Only these bits decide; differences elsewhere in the pack do not split. OnFrame acts on the
    // result whatever trigger is chosen and even with the splitter off.
    return ((c[1] ^ p[1]) & 0x80) || ((c[2] ^ p[2]) & 0xF0) || ((c[4] ^ p[4]) & 0x1F);
}

// The caller must hold m_listLock. The end timecode is not set here but when the segment is
// closed.
void CCaptureGraph::AppendSceneRecord()
{
    CaptureSceneRecord r;
    r.frameIndex = m_frameIndex;
    for (int i = 0; i < 4; ++i) r.startTc[i] = m_curTc[i];
    r.recDate[0] = m_curRec[3];
    r.recDate[1] = m_curRec[4];
    r.recDate[2] = m_curRec[5];
    r.recTime[0] = m_curRec[0];
    r.recTime[1] = m_curRec[1];
    r.recTime[2] = m_curRec[2];
    r.userBitsFound = m_curUserBitsFound;
    // The bytes are stored in reverse: the pack's last byte becomes the first.
    for (int i = 0; i < 4; ++i) r.userBits[i] = m_curUserBits[3 - i];
    m_scenes.push_back(r);
}

HRESULT CCaptureGraph::OnFrame(IMediaSample* sample)
{
    if (!m_queue || !sample) return 0;
    std::lock_guard frameLock(m_frameLock);
    // Only whole 525/60 or 625/50 frames: anything longer would not fit a queue slot.
    const int n = int(sample->GetActualDataLength() / 12000);
    // Counts whole sequences only, 120000 or 144000 bytes, so odd bytes at the sample's end are
    // left out.
    const long length = long(n) * 12000;
    BYTE* frame = nullptr;
    // A sample that fails a test is skipped with success, so one bad frame does not stop the
    // stream.
    if ((n != 10 && n != 12) || sample->GetSize() < length || FAILED(sample->GetPointer(&frame)) || !frame || !FindVAUXSourcePack(frame, uint32_t(n))) return 0;
    ++m_validFrames;
    REFERENCE_TIME start = 0, stop = 0;
    sample->GetTime(&start, &stop);
    m_sampleStart = start;
    if (n == 12) {
        m_fps = 25;
        m_rateCode = 2;
    } else {
        m_fps = 30;
    }
    ReadTimecode(frame, n);
    if (m_useCurrentDateTime) StampCurrentDateTime(frame, n, start);
    else ReadRecDateTime(frame, n);
    const long mode = m_transport->mode.load();
    // The timecode is written into the frame itself and read back, so the steps below and the
    // queued frame see it as if it had come from the tape.
    if (m_tc[0] < 0 && mode == 0) {
        InsertTimecode(frame, n);
        ReadTimecode(frame, n);
    }
    {
        // The window shows only a change, so a frame that repeats the last value posts it again only once
        // a second (the window may have blanked its field meanwhile), not a wake-up per frame.
        const bool missing = m_rec[0] < 0 || m_rec[3] < 0;
        // Packs three numbers into one: 12:34:56 becomes 12 * 65536 + 34 * 256 + 56 = 795192. If
        // either the date or the time is missing, both are posted as -1.
        const WPARAM time = missing ? WPARAM(-1) : WPARAM(m_rec[0] * 65536 + m_rec[1] * 256 + m_rec[2]);
        const LPARAM date = missing ? LPARAM(-1) : LPARAM(m_rec[3] * 65536 + m_rec[4] * 256 + m_rec[5]);
        if (time != m_postedRecTime || date != m_postedRecDate || ++m_framesSinceRecPost >= m_fps) {
            PostToWindow(5, time, date);
            m_postedRecTime = time;
            m_postedRecDate = date;
            m_framesSinceRecPost = 0;
        }
    }
    if (m_tc[0] < 0 && (mode == ED_MODE_RECORD_FREEZE || mode == ED_MODE_RECORD_STROBE)) return 0;
    if (m_slaveToCamera && (mode == ED_MODE_RECORD || mode == ED_MODE_RECORD_STROBE || mode == ED_MODE_RECORD_FREEZE) &&
        !IsTimecodeAdvancing())
        return 0; // a camera in record-pause repeats its timecode
    // What stands above runs without a capture too, so the window shows the recording time
    // beforehand. What follows changes the capture's state.
    if (!m_capturing) return 0;

    for (int i = 0; i < 4; ++i) m_curTc[i] = m_tc[i];
    for (int i = 0; i < 6; ++i) m_curRec[i] = m_rec[i];
    m_curRecValue = m_recValue;
    m_curRecValid = m_recValid;

    if (m_frameIndex == 0) {
        m_frameDuration = stop - start;
        // Samples without usable times get the nominal duration in units of 100 ns, 40 ms or
        // 33.3667 ms. It must be above zero, as it is divided by below.
        if (m_frameDuration <= 0) m_frameDuration = m_rateCode == 2 ? 400000 : 333667;
        m_halfDuration = m_frameDuration / 2;
        m_queue->SetFormat(uint32_t(length), m_frameDuration);
        m_prevStart = start;
        m_sceneCounter = -1;
        m_segmentFrames = 0;
        m_receivedAtLastQueued = 0;
        m_scenesPopped = 0;
        m_repeatLatch = false;
        {
            std::lock_guard lk(m_displayLock);
            m_synth[0] = m_synth[1] = m_synth[2] = m_synth[3] = 0;
            m_synthDrop = false;
        }
        m_firstAfterMarker = false;
    }
    if (m_startPending) {
        m_startPending = false;
        m_framesSinceStart = m_framesQueued = m_lastPostedSeconds = m_segmentFrames = m_dropped = 0;
        // 2 seconds at 400000 units a frame are 2 * 10000000 / 400000 = 50 frames.
        m_prerollFrames = int64_t(m_prerollSeconds) * 10000000 / m_frameDuration;
        m_prerollCountdown = m_prerollFrames;
        PostToWindow(7, 0, 0);
        m_repeatLatch = false;
        m_firstAfterMarker = false;
        m_durationLimitFrames = SecondsToFrames(m_rateCode, int32_t(m_durationLimitSeconds));
        const bool plays = mode == 0 || mode == ED_MODE_PLAY || mode == ED_MODE_RECORD ||
                           mode == ED_MODE_RECORD_STROBE || mode == ED_MODE_RECORD_FREEZE;
        // A deck that is not playing yet delivers pictures unfit to keep, so a second's worth of
        // frames is passed over for a frozen picture and two for other modes.
        m_modeSkip = plays ? 0 : (mode == ED_MODE_FREEZE ? m_fps : 2 * m_fps);
    }
    if (m_modeSkip > 0) {
        --m_modeSkip;
        const bool plays = mode == 0 || mode == ED_MODE_PLAY || mode == ED_MODE_RECORD ||
                           mode == ED_MODE_RECORD_STROBE || mode == ED_MODE_RECORD_FREEZE;
        // The count runs to its end even if the deck starts playing earlier; if it still does not
        // play then, another second is added.
        if (m_modeSkip == 0 && !plays) m_modeSkip = m_fps;
        return 0;
    }
    ReadAudioSourcePack(frame, n);
    ReadUserBits(frame, n);
    if (m_trigger[3]) ReadIndexMark(frame, n);

    // The first frame has no predecessor in this capture, so it opens a record without being
    // compared and without a marker.
    if (m_framesSinceStart == 0) {
        std::lock_guard lk(m_listLock);
        AppendSceneRecord();
        ++m_sceneCounter;
    } else {
        bool backward = false;
        // Worked out for every later frame, even if timecode is not the trigger: the repeat latch
        // has to follow the frames, and the direction is needed for the marker.
        const bool tcBreak = TimecodeBreak(&backward);
        if (int(m_queue->GetFilledCount()) < m_queueSplitLimit) {
            const bool split = m_splitRequested || AudioFormatChanged() ||
                               (m_useSplitter && ((m_trigger[0] && tcBreak) || (m_trigger[1] && DateTimeBreak()) ||
                                                  (m_trigger[2] && UserBitsChanged()) ||
                                                  (m_trigger[3] && m_curIndexMark && !m_prevIndexMark)));
            if (split) {
                {
                    // Closing the old record and opening the new one under one lock keeps a reader
                    // from finding the list between the two.
                    std::lock_guard lk(m_listLock);
                    if (!m_scenes.empty())
                        for (int i = 0; i < 4; ++i) m_scenes.back().endTc[i] = m_prevTc[i];
                    AppendSceneRecord();
                }
                ++m_sceneCounter;
                m_segmentFrames = 0;
                // The marker goes in before the frame that caused it, so that frame belongs to the
                // new segment. Flag 1 means the timecode ran backward, on which CCaptureEngine
                // takes the next reel suffix.
                m_queue->Push(CDVFrameQueue::SplitMarker, nullptr, backward ? 1 : 0);
                m_markerBackward = backward;
                m_postNextFile = true;
                m_firstAfterMarker = true;
                m_prerollCountdown = m_prerollFrames;
            }
            // Cleared only where a split was possible: a request made while the queue is nearly
            // full waits for a later frame.
            m_splitRequested = false;
        }
    }
    ++m_frameIndex;
    ++m_framesSinceStart;
    // Frames of the preroll are counted and compared like others but not queued. With a countdown
    // of 50, the first 50 frames of a segment are left out and the 51st is the first one pushed.
    if (m_prerollCountdown == 0) {
        // The preroll may have passed since the marker, so the record's start moves to the first
        // frame the file really gets.
        if (m_firstAfterMarker) {
            std::lock_guard lk(m_listLock);
            if (!m_scenes.empty())
                for (int i = 0; i < 4; ++i) m_scenes.back().startTc[i] = m_curTc[i];
            m_firstAfterMarker = false;
        }
        m_queue->Push(CDVFrameQueue::Frame, frame, 0);
        ++m_framesQueued;
        const int64_t seconds = FramesToSeconds(m_rateCode, m_framesQueued);
        if (seconds != m_lastPostedSeconds) {
            PostToWindow(6, WPARAM(uint32_t(seconds)), LPARAM(uint32_t(uint64_t(seconds) >> 32)));
            m_lastPostedSeconds = seconds;
        }
        // Posted only after the push, so when the window opens the next file its first frame is
        // already in the queue.
        if (m_postNextFile) {
            PostToWindow(1, 0, 0);
            m_postNextFile = false;
        }
        // Only neighbouring frames are measured: if valid frames came in between but were held
        // back by preroll, pause or deck mode, the gap is not a loss.
        if (m_receivedAtLastQueued != 0 && m_validFrames == m_receivedAtLastQueued + 1) {
            // Half a duration is added to round to the nearest frame. At 400000 units a frame, a
            // distance of 1200000 gives 1400000 / 400000 = 3, less 1 is 2 lost; a late frame at
            // 450000 gives 1 - 1 = 0.
            const int64_t gap = (start - m_prevStart + m_halfDuration) / m_frameDuration - 1;
            if (gap > 0) {
                m_dropped += gap;
                PostToWindow(7, WPARAM(uint32_t(m_dropped)), LPARAM(uint32_t(uint64_t(m_dropped) >> 32)));
            }
        }
        m_receivedAtLastQueued = m_validFrames;
        m_prevStart = start;
    }
    // Counts the frames received since the start, those left out by the preroll included. A limit
    // of 0 means none.
    if (m_durationLimitFrames > 0 && m_framesSinceStart >= m_durationLimitFrames) {
        EndCapture();
        PostToWindow(2, 1, 0);
    }
    // Reached only by frames that were taken, so the comparisons skip over those turned away
    // above.
    for (int i = 0; i < 4; ++i) m_prevTc[i] = m_curTc[i];
    m_prevRecValue = m_curRecValue;
    m_prevRecValid = m_curRecValid;
    std::memcpy(m_prevUserBits, m_curUserBits, 4);
    m_prevUserBitsFound = m_curUserBitsFound;
    std::memcpy(m_prevAauxSource, m_curAauxSource, 5);
    m_prevIndexMark = m_curIndexMark;
    // Counted down after the test above, so the frame that brings it to 0 is itself still left
    // out.
    if (m_prerollCountdown > 0) --m_prerollCountdown;
    ++m_segmentFrames;
    return 0;
}

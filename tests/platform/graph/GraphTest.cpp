// Graphs built from real filters of the layer: negotiation, allocators, state changes, events,
// seeking, intelligent connection and clocks.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QObject>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/WindowMessages.h"
#include "platform/graph/FilterCatalogue.h"
#include "platform/graph/FilterGraph.h"
#include "platform/graph/InfTee.h"
#include "platform/graph/NullRenderer.h"
#include "platform/graph/RecordingSink.h"
#include "platform/graph/SystemClock.h"
#include "tests/common/Waiting.h"
#include "tests/platform/graph/GraphTestFilters.h"

using namespace graphtest;

namespace {

constexpr UINT WM_GRAPH_TEST = WM_APP + 0x31;

class EventWindow : public QObject, public CMessageTarget {
public:
    EventWindow() : CMessageTarget(this) {}
    bool event(QEvent* e) override { return DispatchWindowMessage(e) || QObject::event(e); }
    std::vector<std::pair<UINT, LPARAM>> messages;

protected:
    LRESULT OnWindowMessage(UINT msg, WPARAM, LPARAM l) override
    {
        messages.emplace_back(msg, l);
        return 0;
    }
};

struct Graph {
    ComPtr<IGraphBuilder> gb;
    ComPtr<IMediaControl> mc;
    ComPtr<IMediaSeeking> ms;
    ComPtr<IMediaEventEx> me;
    ComPtr<IMediaFilter> mf;
    Graph()
    {
        EXPECT_EQ(CreateFilterGraph(&gb), S_OK);
        mc = gb.As<IMediaControl>();
        ms = gb.As<IMediaSeeking>();
        me = gb.As<IMediaEventEx>();
        mf = gb.As<IMediaFilter>();
    }
    ~Graph()
    {
        if (mc) mc->Stop();
    }
    struct GraphEvent {
        long code;
        LONG_PTR p1, p2;
    };
    // Every event now queued.
    std::vector<GraphEvent> Drain(long waitMs = 0)
    {
        std::vector<GraphEvent> v;
        long code;
        LONG_PTR p1, p2;
        while (me->GetEvent(&code, &p1, &p2, waitMs) == S_OK) {
            v.push_back({code, p1, p2});
            me->FreeEventParams(code, p1, p2);
        }
        return v;
    }
    // Waits for the first event with the code; false on timeout.
    bool WaitFor(long wanted, long ms, LONG_PTR* p1Out = nullptr)
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms) {
            long code;
            LONG_PTR p1, p2;
            if (me->GetEvent(&code, &p1, &p2, 20) == S_OK && code == wanted) {
                if (p1Out) *p1Out = p1;
                return true;
            }
        }
        return false;
    }
};

IPin* In(CBaseFilter* f) { return f->GetPin(0); }
IPin* Out(CBaseFilter* f, int n = 1) { return f->GetPin(n); }

int CountEvents(const std::vector<Graph::GraphEvent>& v, long code)
{
    return int(std::count_if(v.begin(), v.end(), [&](auto& e) { return e.code == code; }));
}

} // namespace

TEST(GraphConnection, TypesAreNegotiatedAndRefusalsUseTheFrameworkCodes)
{
    Graph g;
    ComPtr<CTestSource> src(new CTestSource());
    ComPtr<CRecordingSink> sink(new CRecordingSink());
    ASSERT_EQ(g.gb->AddFilter(src.Get(), "Source"), S_OK);
    ASSERT_EQ(g.gb->AddFilter(sink.Get(), "Sink"), S_OK);

    // A sink that takes audio only: negotiation finds nothing, an explicit type is refused outright.
    sink->SetAcceptedType(CMediaType(MEDIATYPE_Audio));
    EXPECT_EQ(g.gb->ConnectDirect(src->Out(), In(sink.Get()), nullptr), VFW_E_NO_ACCEPTABLE_TYPES);
    CMediaType video = VideoType(SUBTYPE_A);
    EXPECT_EQ(g.gb->ConnectDirect(src->Out(), In(sink.Get()), &video), VFW_E_TYPE_NOT_ACCEPTED);
    ComPtr<IPin> peer;
    EXPECT_EQ(src->Out()->ConnectedTo(&peer), VFW_E_NOT_CONNECTED);
    EXPECT_FALSE(peer);

    // The input pin's proposals are tried first; the source refuses the foreign one, then its own fits.
    sink->SetAcceptedType(CMediaType(MEDIATYPE_Video));
    sink->SetProposedTypes({VideoType(SUBTYPE_B), VideoType(SUBTYPE_A, 64, 32)});
    ASSERT_EQ(g.gb->ConnectDirect(src->Out(), In(sink.Get()), nullptr), S_OK);
    CMediaType a, b;
    ASSERT_EQ(src->Out()->ConnectionMediaType(&a), S_OK);
    ASSERT_EQ(In(sink.Get())->ConnectionMediaType(&b), S_OK);
    EXPECT_EQ(a, VideoType(SUBTYPE_A));
    EXPECT_EQ(a, b);
    ASSERT_EQ(src->Out()->ConnectedTo(&peer), S_OK);
    EXPECT_EQ(peer.Get(), In(sink.Get()));
    EXPECT_EQ(g.gb->ConnectDirect(src->Out(), In(sink.Get()), nullptr), VFW_E_ALREADY_CONNECTED);

    // Pin information and lookup by name.
    PIN_INFO info;
    ASSERT_EQ(In(sink.Get())->QueryPinInfo(&info), S_OK);
    EXPECT_EQ(info.pFilter.Get(), static_cast<IBaseFilter*>(sink.Get()));
    EXPECT_EQ(info.dir, PINDIR_INPUT);
    ComPtr<IPin> found;
    EXPECT_EQ(src->FindPin("Out", &found), S_OK);
    EXPECT_EQ(found.Get(), src->Out());
    EXPECT_EQ(src->FindPin("Nope", &found), VFW_E_NOT_FOUND);

    // Removing a filter disconnects both sides.
    EXPECT_EQ(g.gb->RemoveFilter(sink.Get()), S_OK);
    EXPECT_EQ(src->Out()->ConnectedTo(&peer), VFW_E_NOT_CONNECTED);
    FILTER_INFO fi;
    ASSERT_EQ(sink->QueryFilterInfo(&fi), S_OK);
    EXPECT_FALSE(fi.pGraph);
}

TEST(GraphConnection, DuplicateNamesAreMadeUniqueAndFiltersEnumerate)
{
    Graph g;
    ComPtr<CNullRenderer> a(new CNullRenderer()), b(new CNullRenderer()), c(new CNullRenderer());
    EXPECT_EQ(g.gb->AddFilter(a.Get(), "Null Renderer"), S_OK);
    EXPECT_TRUE(SUCCEEDED(g.gb->AddFilter(b.Get(), "Null Renderer")));
    EXPECT_TRUE(SUCCEEDED(g.gb->AddFilter(c.Get(), ""))) << "named after its catalogue entry";
    EXPECT_EQ(g.gb->AddFilter(a.Get(), "Again"), VFW_E_DUPLICATE_NAME);
    FILTER_INFO ia, ib;
    a->QueryFilterInfo(&ia);
    b->QueryFilterInfo(&ib);
    EXPECT_EQ(ia.achName, "Null Renderer");
    EXPECT_NE(ib.achName, ia.achName);
    ComPtr<IEnumFilters> e;
    ASSERT_EQ(g.gb->EnumFilters(&e), S_OK);
    ComPtr<IBaseFilter> f[4];
    ULONG got = 0;
    EXPECT_EQ(e->Next(4, f, &got), S_FALSE);
    EXPECT_EQ(got, 3u);
}

TEST(GraphAllocators, RequirementsAreMetAndInPlaceFiltersShareOrCopy)
{
    // Sink requirements reach the source's DecideBufferSize through the in-place filter.
    Graph g;
    SourceConfig cfg;
    cfg.frames = 20;
    cfg.sampleSize = 1000;
    ComPtr<CTestSource> src(new CTestSource(cfg));
    ComPtr<CTestInPlace> ip(new CTestInPlace());
    ComPtr<CRecordingSink> sink(new CRecordingSink());
    ALLOCATOR_PROPERTIES req;
    req.cBuffers = 7;
    req.cbBuffer = 5000;
    req.cbAlign = 64;
    sink->SetAllocatorRequirements(req);
    g.gb->AddFilter(src.Get(), "Source");
    g.gb->AddFilter(ip.Get(), "InPlace");
    g.gb->AddFilter(sink.Get(), "Sink");
    g.mf->SetSyncSource(nullptr);
    ASSERT_EQ(g.gb->ConnectDirect(src->Out(), In(ip.Get()), nullptr), S_OK);
    ASSERT_EQ(g.gb->ConnectDirect(Out(ip.Get()), In(sink.Get()), nullptr), S_OK);

    EXPECT_FALSE(ip->UsingDifferentAllocators()) << "one allocator from the source to the sink";
    ALLOCATOR_PROPERTIES actual;
    ASSERT_EQ(src->Stream()->PeekAllocator()->GetProperties(&actual), S_OK);
    EXPECT_EQ(actual.cBuffers, 7);
    EXPECT_GE(actual.cbBuffer, 5000);

    ASSERT_EQ(g.mc->Run(), S_OK);
    ASSERT_TRUE(g.WaitFor(EC_COMPLETE, 5000));
    auto samples = sink->Samples();
    ASSERT_EQ(samples.size(), 20u);
    for (size_t i = 0; i < samples.size(); ++i) {
        EXPECT_EQ(samples[i].data[0], BYTE(i));
        EXPECT_EQ(samples[i].data[4], 1) << "transformed in place exactly once";
    }
    EXPECT_EQ(ip->m_threadId, src->Stream()->m_threadId) << "transforms run on the source's thread";
    g.mc->Stop();

    // Behind a tee the buffers are read-only: a filter that writes must copy into its own buffers,
    // and the copies keep data, times, flags and media times.
    Graph g2;
    ComPtr<CTestSource> src2(new CTestSource(cfg));
    ComPtr<CInfTee> tee(new CInfTee());
    ComPtr<CTestInPlace> ip2(new CTestInPlace(true));
    ComPtr<CRecordingSink> sinkA(new CRecordingSink()), sinkB(new CRecordingSink());
    g2.gb->AddFilter(src2.Get(), "Source");
    g2.gb->AddFilter(tee.Get(), "Infinite Pin Tee Filter");
    g2.gb->AddFilter(ip2.Get(), "InPlace");
    g2.gb->AddFilter(sinkA.Get(), "A");
    g2.gb->AddFilter(sinkB.Get(), "B");
    g2.mf->SetSyncSource(nullptr);
    ASSERT_EQ(g2.gb->ConnectDirect(src2->Out(), tee->GetPin(0), nullptr), S_OK);
    ASSERT_EQ(g2.gb->ConnectDirect(tee->GetPin(1), In(ip2.Get()), nullptr), S_OK);
    ASSERT_EQ(g2.gb->ConnectDirect(Out(ip2.Get()), In(sinkA.Get()), nullptr), S_OK);
    ASSERT_EQ(tee->GetPinCount(), 3) << "a spare output appears";
    ASSERT_EQ(g2.gb->ConnectDirect(tee->GetPin(2), In(sinkB.Get()), nullptr), S_OK);
    EXPECT_TRUE(ip2->UsingDifferentAllocators());
    ASSERT_EQ(g2.mc->Run(), S_OK);
    ASSERT_TRUE(g2.WaitFor(EC_COMPLETE, 5000));
    auto a = sinkA->Samples(), b = sinkB->Samples();
    ASSERT_EQ(a.size(), 20u);
    ASSERT_EQ(b.size(), 20u);
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].data[4], 1);
        EXPECT_EQ(b[i].data[4], 0) << "the shared buffer was not written";
        EXPECT_EQ(a[i].start, b[i].start);
        EXPECT_EQ(a[i].mediaStart, LONGLONG(i));
        EXPECT_TRUE(a[i].syncPoint);
        EXPECT_EQ(a[i].discontinuity, i == 0);
    }
}

TEST(GraphAllocators, GetBufferBlocksUntilASampleReturnsOrTheAllocatorIsDecommitted)
{
    ComPtr<IMemAllocator> alloc(new CMemAllocator());
    ALLOCATOR_PROPERTIES req, actual;
    req.cBuffers = 2;
    req.cbBuffer = 100;
    req.cbAlign = 3;
    EXPECT_EQ(alloc->SetProperties(&req, &actual), VFW_E_BADALIGN);
    req.cbAlign = 32;
    req.cbPrefix = 8;
    ASSERT_EQ(alloc->SetProperties(&req, &actual), S_OK);
    ComPtr<IMediaSample> s;
    EXPECT_EQ(alloc->GetBuffer(&s, nullptr, nullptr, 0), VFW_E_NOT_COMMITTED);
    ASSERT_EQ(alloc->Commit(), S_OK);
    EXPECT_EQ(alloc->SetProperties(&req, &actual), VFW_E_ALREADY_COMMITTED);

    ComPtr<IMediaSample> a, b;
    ASSERT_EQ(alloc->GetBuffer(&a, nullptr, nullptr, 0), S_OK);
    ASSERT_EQ(alloc->GetBuffer(&b, nullptr, nullptr, 0), S_OK);
    BYTE* p = nullptr;
    a->GetPointer(&p);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 32, 0u);
    EXPECT_GE(a->GetSize(), 100);
    EXPECT_EQ(a->SetActualDataLength(a->GetSize() + 1), VFW_E_BUFFER_OVERFLOW);
    EXPECT_EQ(alloc->GetBuffer(&s, nullptr, nullptr, AM_GBF_NOWAIT), VFW_E_TIMEOUT);

    // A blocked GetBuffer gets the sample released on another thread...
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        a = nullptr;
    });
    ASSERT_EQ(alloc->GetBuffer(&s, nullptr, nullptr, 0), S_OK);
    releaser.join();
    REFERENCE_TIME t0 = 5, t1 = 9;
    s->SetTime(&t0, &t1);
    s = nullptr;
    // ...and a returned sample comes back clean.
    ASSERT_EQ(alloc->GetBuffer(&s, nullptr, nullptr, 0), S_OK);
    EXPECT_EQ(s->GetTime(&t0, &t1), VFW_E_SAMPLE_TIME_NOT_SET);

    // Decommit releases a waiter with VFW_E_NOT_COMMITTED.
    HRESULT waited = S_OK;
    std::atomic<pid_t> waiterId{0};
    std::thread waiter([&] {
        waiterId = vokt::test::CurrentThreadId();
        ComPtr<IMediaSample> x;
        waited = alloc->GetBuffer(&x, nullptr, nullptr, 0);
    });
    // Until the waiter blocks in GetBuffer (nothing else it does sleeps).
    ASSERT_TRUE(vokt::test::WaitUntil([&] { return waiterId != 0; }));
    EXPECT_TRUE(vokt::test::WaitUntilThreadSleeps(waiterId));
    ASSERT_EQ(alloc->Decommit(), S_OK);
    waiter.join();
    EXPECT_EQ(waited, VFW_E_NOT_COMMITTED);
    // Outstanding samples stay usable and return after the decommit.
    s->GetPointer(&p);
    p[0] = 1;
    s = nullptr;
    b = nullptr;
}

TEST(GraphState, PauseIsIntermediateUntilTheSourceCuesAndStopEndsEveryThread)
{
    Graph g;
    CEvent gate(true);
    SourceConfig cfg;
    cfg.frames = 1000;
    cfg.gate = &gate;
    ComPtr<CTestSource> src(new CTestSource(cfg));
    ComPtr<CRecordingSink> sink(new CRecordingSink());
    g.gb->AddFilter(src.Get(), "Source");
    g.gb->AddFilter(sink.Get(), "Sink");
    ASSERT_EQ(g.gb->ConnectDirect(src->Out(), In(sink.Get()), nullptr), S_OK);

    EXPECT_EQ(g.mc->Pause(), S_FALSE) << "pausing, not yet cued";
    OAFilterState fs = -1;
    EXPECT_EQ(g.mc->GetState(50, &fs), VFW_S_STATE_INTERMEDIATE);
    EXPECT_EQ(fs, State_Paused);
    EXPECT_TRUE(src->Stream()->ThreadExists());

    gate.Set();
    EXPECT_EQ(g.mc->GetState(vokt::test::kStateChangeBoundMs, &fs), S_OK);
    EXPECT_EQ(fs, State_Paused);
    // Cued: the first sample is held, not presented, and the source waits behind it.
    EXPECT_TRUE(vokt::test::WaitUntilThreadSleeps(src->Stream()->m_kernelThreadId));
    EXPECT_EQ(src->Stream()->m_delivered, 1);
    EXPECT_EQ(sink->SampleCount(), 0u);

    ASSERT_EQ(g.mc->Run(), S_OK);
    EXPECT_EQ(g.mc->GetState(vokt::test::kStateChangeBoundMs, &fs), S_OK);
    EXPECT_EQ(fs, State_Running);
    ASSERT_TRUE(sink->WaitForSamples(5, 5000));

    // Pause while running holds the stream again; stop releases everything.
    ASSERT_TRUE(SUCCEEDED(g.mc->Pause()));
    ASSERT_EQ(g.mc->Stop(), S_OK);
    EXPECT_EQ(g.mc->GetState(vokt::test::kStateChangeBoundMs, &fs), S_OK);
    EXPECT_EQ(fs, State_Stopped);
    EXPECT_FALSE(src->Stream()->ThreadExists());
}

namespace {

// A sink whose input latches the run-time error as a codec filter's does when a delivery fails. Such a
// failure can come after the pin went inactive: a Receive released by the renderer stopping behind it
// ends after the stop had already cleared the error.
class CLatchingSink : public CBaseFilter {
public:
    class Pin : public CBaseInputPin {
    public:
        Pin(CLatchingSink* f, HRESULT* phr) : CBaseInputPin("Latching input", f, &f->m_lock, phr, "In") {}
        HRESULT CheckMediaType(const CMediaType*) override { return S_OK; }
        HRESULT Receive(IMediaSample* s) override
        {
            const HRESULT hr = CBaseInputPin::Receive(s);
            if (hr == S_OK) ++received;
            return hr;
        }
        void LatchLateFailure() { m_bRunTimeError = true; }
        std::atomic<int> received{0};
    };
    CLatchingSink() : CBaseFilter("Latching sink", nullptr, &m_lock, GUID_NULL) { m_pin = std::make_unique<Pin>(this, nullptr); }
    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override { return n == 0 ? m_pin.get() : nullptr; }
    Pin* Input() { return m_pin.get(); }

private:
    CCritSec m_lock;
    std::unique_ptr<Pin> m_pin;
};

// Records the frame (media time) a renderer shows while paused: the first it receives after each cue.
// It may be slow to take that frame (takeMs): a pause completes only once it has. With a hold, taking
// the first frame of all signals `entered` and waits for `release`.
class CueSink : public CRecordingSink {
public:
    explicit CueSink(int takeMs = 0) : m_takeMs(takeMs) {}
    void Hold(CEvent* entered, CEvent* release)
    {
        m_entered = entered;
        m_release = release;
    }
    HRESULT OnReceiveFirstSample(IMediaSample* s) override
    {
        if (m_entered && !m_held.exchange(true)) {
            m_entered->Set();
            m_release->Wait();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(m_takeMs));
        LONGLONG a = -1, b = -1;
        s->GetMediaTime(&a, &b);
        std::lock_guard lk(m);
        shown.push_back(a);
        return S_OK;
    }
    std::vector<LONGLONG> Shown()
    {
        std::lock_guard lk(m);
        return shown;
    }
    std::mutex m;
    std::vector<LONGLONG> shown;
    const int m_takeMs;
    CEvent* m_entered = nullptr;
    CEvent* m_release = nullptr;
    std::atomic<bool> m_held{false};
};

bool WaitUntil(const std::function<bool()>& done, int ms)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace

TEST(GraphState, AnErrorLatchedAsTheGraphStoppedDoesNotRefuseTheNextRun)
{
    Graph g;
    SourceConfig cfg;
    cfg.frames = 10;
    ComPtr<CTestSource> src(new CTestSource(cfg));
    ComPtr<CLatchingSink> sink(new CLatchingSink());
    g.gb->AddFilter(src.Get(), "Source");
    g.gb->AddFilter(sink.Get(), "Sink");
    ASSERT_EQ(g.gb->ConnectDirect(src->Out(), In(sink.Get()), nullptr), S_OK);
    ASSERT_EQ(g.mc->Pause(), S_OK);
    ASSERT_TRUE(WaitUntil([&] { return sink->Input()->received == 10; }, 5000));
    ASSERT_EQ(g.mc->Stop(), S_OK);
    sink->Input()->LatchLateFailure();
    LONGLONG zero = 0;
    ASSERT_EQ(g.ms->SetPositions(&zero, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning), S_OK);
    ASSERT_EQ(g.mc->Pause(), S_OK);
    EXPECT_TRUE(WaitUntil([&] { return sink->Input()->received == 20; }, 5000)) << sink->Input()->received;
}

TEST(GraphState, APauseThatFailsOnOnePinLeavesNoOtherPinStreaming)
{
    // A source with two streams whose second cannot start (its file went away, say): the first
    // stream's thread, already started, must not outlive the failed pause nor the graph.
    class CUnstartableStream : public CTestStream {
    public:
        using CTestStream::CTestStream;
        HRESULT OnThreadCreate() override { return E_FAIL; }
    };
    Graph g;
    ComPtr<CTestSource> src(new CTestSource());
    HRESULT hr = S_OK;
    auto* second = new CUnstartableStream(&hr, src.Get(), SourceConfig{}); // owned by the source
    ComPtr<CRecordingSink> sinkA(new CRecordingSink()), sinkB(new CRecordingSink());
    g.gb->AddFilter(src.Get(), "Source");
    g.gb->AddFilter(sinkA.Get(), "Sink A");
    g.gb->AddFilter(sinkB.Get(), "Sink B");
    ASSERT_EQ(g.gb->ConnectDirect(src->Out(), In(sinkA.Get()), nullptr), S_OK);
    ASSERT_EQ(g.gb->ConnectDirect(second, In(sinkB.Get()), nullptr), S_OK);
    EXPECT_EQ(g.mc->Pause(), E_FAIL);
    EXPECT_FALSE(src->Stream()->ThreadExists());
    EXPECT_FALSE(second->ThreadExists());
    OAFilterState fs = -1;
    EXPECT_EQ(g.mc->GetState(0, &fs), S_OK);
    EXPECT_EQ(fs, State_Stopped);
}

TEST(GraphEvents, EveryRendererEndingGivesOneCompletePostedToTheWindow)
{
    EventWindow window;
    Graph g;
    SourceConfig cfg;
    cfg.frames = 10;
    ComPtr<CTestSource> src(new CTestSource(cfg));
    ComPtr<CInfTee> tee(new CInfTee());
    ComPtr<CRecordingSink> a(new CRecordingSink()), b(new CRecordingSink());
    ComPtr<CNullRenderer> nul(new CNullRenderer()), spare(new CNullRenderer());
    g.gb->AddFilter(src.Get(), "Source");
    g.gb->AddFilter(tee.Get(), "Infinite Pin Tee Filter");
    g.gb->AddFilter(spare.Get(), "Unconnected renderer"); // not waited for
    g.gb->AddFilter(a.Get(), "A");
    g.gb->AddFilter(b.Get(), "B");
    g.gb->AddFilter(nul.Get(), "Null Renderer");
    g.mf->SetSyncSource(nullptr);
    ASSERT_EQ(g.gb->ConnectDirect(src->Out(), tee->GetPin(0), nullptr), S_OK);
    ASSERT_EQ(g.gb->ConnectDirect(tee->GetPin(1), In(a.Get()), nullptr), S_OK);
    ASSERT_EQ(g.gb->ConnectDirect(tee->GetPin(2), In(b.Get()), nullptr), S_OK);
    ASSERT_EQ(g.gb->ConnectDirect(tee->GetPin(3), In(nul.Get()), nullptr), S_OK);
    ASSERT_EQ(g.me->SetNotifyWindow(&window, WM_GRAPH_TEST, 2), S_OK);
    EXPECT_EQ(g.me->CancelDefaultHandling(EC_DISPLAY_CHANGED), S_OK);

    ASSERT_EQ(g.mc->Run(), S_OK);
    ASSERT_TRUE(a->WaitForEndOfStream(5000));
    ASSERT_TRUE(b->WaitForEndOfStream(5000));
    // Until the completion (the null renderer's end too) is there and every event reached the window
    // as its message.
    std::vector<Graph::GraphEvent> events;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 20000) {
        vokt::test::ProcessEventsOrSleep(20);
        const auto more = g.Drain(0);
        events.insert(events.end(), more.begin(), more.end());
        if (CountEvents(events, EC_COMPLETE) >= 1 && window.messages.size() == events.size()) break;
    }
    EXPECT_EQ(CountEvents(events, EC_COMPLETE), 1) << "three renderers, one completion";
    ASSERT_EQ(window.messages.size(), events.size());
    for (auto& [msg, l] : window.messages) {
        EXPECT_EQ(msg, WM_GRAPH_TEST);
        EXPECT_EQ(l, 2);
    }
    EXPECT_EQ(a->SampleCount(), 10u);
    EXPECT_EQ(b->SampleCount(), 10u);

    // The application's own completion (and any other event) passes straight through.
    auto sinkFace = g.gb.As<IMediaEventSink>();
    ASSERT_TRUE(sinkFace);
    sinkFace->Notify(EC_COMPLETE, 0, 0);
    sinkFace->Notify(EC_USER + 1, (720 << 16) | 576, 0);
    events = g.Drain(0);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].code, EC_COMPLETE);
    EXPECT_EQ(events[1].code, EC_USER + 1);
    EXPECT_EQ(events[1].p1, (720 << 16) | 576);
    long code;
    LONG_PTR p1, p2;
    EXPECT_EQ(g.me->GetEvent(&code, &p1, &p2, 0), E_ABORT);
    g.me->SetNotifyWindow(nullptr, 0, 0);
}

TEST(GraphEvents, AFailingSourceAbortsAtOnceWithItsCode)
{
    Graph g;
    SourceConfig cfg;
    cfg.frames = 50;
    cfg.failAtFrame = 3;
    ComPtr<CTestSource> src(new CTestSource(cfg));
    ComPtr<CRecordingSink> sink(new CRecordingSink());
    g.gb->AddFilter(src.Get(), "Source");
    g.gb->AddFilter(sink.Get(), "Sink");
    g.mf->SetSyncSource(nullptr);
    ASSERT_EQ(g.gb->ConnectDirect(src->Out(), In(sink.Get()), nullptr), S_OK);
    ASSERT_EQ(g.mc->Run(), S_OK);
    LONG_PTR p1 = 0;
    ASSERT_TRUE(g.WaitFor(EC_ERRORABORT, 5000, &p1));
    EXPECT_EQ(HRESULT(p1), E_FAIL);
    EXPECT_EQ(sink->SampleCount(), 3u);
    EXPECT_EQ(sink->EndOfStreamCount(), 1);
}

TEST(GraphSeeking, ASeekWhileRunningFlushesAndRestartsAtTheNewPosition)
{
    Graph g;
    SourceConfig cfg;
    cfg.frames = 300; // 3 s of 10 ms frames
    ComPtr<CTestSource> src(new CTestSource(cfg));
    ComPtr<CTestInPlace> ip(new CTestInPlace());
    ComPtr<CRecordingSink> sink(new CRecordingSink());
    g.gb->AddFilter(src.Get(), "Source");
    g.gb->AddFilter(ip.Get(), "InPlace");
    g.gb->AddFilter(sink.Get(), "Sink");
    ASSERT_EQ(g.gb->ConnectDirect(src->Out(), In(ip.Get()), nullptr), S_OK);
    ASSERT_EQ(g.gb->ConnectDirect(Out(ip.Get()), In(sink.Get()), nullptr), S_OK);

    DWORD caps = 0;
    ASSERT_EQ(g.ms->GetCapabilities(&caps), S_OK);
    EXPECT_TRUE(caps & AM_SEEKING_CanSeekAbsolute);
    LONGLONG duration = 0;
    ASSERT_EQ(g.ms->GetDuration(&duration), S_OK);
    EXPECT_EQ(duration, 3 * UNITS);

    ASSERT_EQ(g.mc->Run(), S_OK);
    ASSERT_TRUE(sink->WaitForSamples(3, 5000));
    LONGLONG target = 2 * UNITS;
    ASSERT_EQ(g.ms->SetPositions(&target, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning), S_OK);
    const size_t before = sink->SampleCount();
    ASSERT_TRUE(sink->WaitForSamples(before + 3, 5000));
    LONGLONG pos = 0;
    ASSERT_EQ(g.ms->GetCurrentPosition(&pos), S_OK);
    EXPECT_GE(pos, 2 * UNITS);
    EXPECT_LT(pos, 3 * UNITS);
    g.mc->Stop();

    EXPECT_EQ(sink->FlushCount(), 1);
    auto segments = sink->Segments();
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[1].start, 2 * UNITS);
    auto samples = sink->Samples();
    // The first sample after the seek: frame 200, stamped from the new segment's start, discontinuous.
    auto it = std::find_if(samples.begin(), samples.end(), [](auto& s) { return s.mediaStart == 200; });
    ASSERT_NE(it, samples.end());
    EXPECT_EQ(it->start, 0);
    EXPECT_TRUE(it->discontinuity);
    EXPECT_EQ(it->segmentStart, 2 * UNITS);
    // Nothing from before the seek arrives after it.
    for (auto j = it; j != samples.end(); ++j) EXPECT_GE(j->mediaStart, 200);
}

TEST(GraphSeeking, PositionsSetWhileStoppedApplyAtTheNextRun)
{
    Graph g;
    SourceConfig cfg;
    cfg.frames = 100;
    ComPtr<CTestSource> src(new CTestSource(cfg));
    ComPtr<CRecordingSink> sink(new CRecordingSink());
    g.gb->AddFilter(src.Get(), "Source");
    g.gb->AddFilter(sink.Get(), "Sink");
    g.mf->SetSyncSource(nullptr);
    ASSERT_EQ(g.gb->ConnectDirect(src->Out(), In(sink.Get()), nullptr), S_OK);
    LONGLONG cur = 50 * 10 * MILLISECONDS, stop = 60 * 10 * MILLISECONDS;
    ASSERT_EQ(g.ms->SetPositions(&cur, AM_SEEKING_AbsolutePositioning, &stop, AM_SEEKING_AbsolutePositioning), S_OK);
    LONGLONG gotStop = 0;
    ASSERT_EQ(g.ms->GetStopPosition(&gotStop), S_OK);
    EXPECT_EQ(gotStop, stop);
    ASSERT_EQ(g.mc->Run(), S_OK);
    ASSERT_TRUE(g.WaitFor(EC_COMPLETE, 5000));
    auto samples = sink->Samples();
    ASSERT_EQ(samples.size(), 10u);
    EXPECT_EQ(samples.front().mediaStart, 50);
    EXPECT_EQ(samples.back().mediaStart, 59);
    // Clockless: the position is where the sinks got to; complete means the stop position.
    LONGLONG pos = 0;
    ASSERT_EQ(g.ms->GetCurrentPosition(&pos), S_OK);
    EXPECT_EQ(pos, stop);
}

TEST(GraphBuilding, ConnectInsertsACatalogueFilterOrUsesOneAlreadyInTheGraph)
{
    auto& cat = CFilterCatalogue::Instance();
    auto makeConverter = [](ComPtr<IBaseFilter>* out) {
        *out = ComPtr<IBaseFilter>(new CTestConverter());
        return S_OK;
    };
    CMediaType onlyB(MEDIATYPE_Video);
    onlyB.subtype = SUBTYPE_B;

    // Not registered: impossible, with the connection code callers retry on.
    {
        Graph g;
        ComPtr<CTestSource> src(new CTestSource());
        ComPtr<CRecordingSink> sink(new CRecordingSink());
        sink->SetAcceptedType(onlyB);
        g.gb->AddFilter(src.Get(), "Source");
        g.gb->AddFilter(sink.Get(), "Sink");
        EXPECT_EQ(g.gb->Connect(src->Out(), In(sink.Get())), VFW_E_CANNOT_CONNECT);
    }
    // Registered with a usable merit: inserted between the pins.
    ASSERT_EQ(cat.Register({CLSID_TestConverter, "Test Converter", FilterCategory::VideoDecoder, MERIT_NORMAL,
                            {{MEDIATYPE_Video, SUBTYPE_A}}, makeConverter, {}}),
              S_OK);
    {
        Graph g;
        ComPtr<CTestSource> src(new CTestSource());
        ComPtr<CRecordingSink> sink(new CRecordingSink());
        sink->SetAcceptedType(onlyB);
        g.gb->AddFilter(src.Get(), "Source");
        g.gb->AddFilter(sink.Get(), "Sink");
        ASSERT_EQ(g.gb->Connect(src->Out(), In(sink.Get())), S_OK);
        ComPtr<IPin> peer;
        ASSERT_EQ(src->Out()->ConnectedTo(&peer), S_OK);
        PIN_INFO info;
        peer->QueryPinInfo(&info);
        CLSID clsid;
        info.pFilter->GetClassID(&clsid);
        EXPECT_EQ(clsid, CLSID_TestConverter);
        FILTER_INFO fi;
        info.pFilter->QueryFilterInfo(&fi);
        EXPECT_EQ(fi.achName, "Test Converter");
        CMediaType mt;
        In(sink.Get())->ConnectionMediaType(&mt);
        EXPECT_EQ(mt.subtype, SUBTYPE_B);
    }
    EXPECT_TRUE(cat.Unregister(CLSID_TestConverter));

    // Added in advance by the caller: used without any registration; an unused one stays unconnected.
    {
        Graph g;
        ComPtr<CTestSource> src(new CTestSource());
        ComPtr<CRecordingSink> sink(new CRecordingSink());
        ComPtr<CTestConverter> conv(new CTestConverter());
        sink->SetAcceptedType(onlyB);
        g.gb->AddFilter(src.Get(), "Source");
        g.gb->AddFilter(conv.Get(), "Color Space Converter");
        g.gb->AddFilter(sink.Get(), "Sink");
        ASSERT_EQ(g.gb->Connect(src->Out(), In(sink.Get())), S_OK);
        EXPECT_TRUE(conv->InputPin()->IsConnected());
        EXPECT_TRUE(conv->OutputPin()->IsConnected());
        g.mf->SetSyncSource(nullptr);
        ASSERT_EQ(g.mc->Run(), S_OK);
        ASSERT_TRUE(g.WaitFor(EC_COMPLETE, 5000));
        EXPECT_EQ(sink->SampleCount(), 100u);
    }
}

TEST(GraphBuilding, RenderFindsARendererFromTheCatalogue)
{
    static const CLSID CLSID_TestRenderer = MakeGuid(0x7E57A004, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1);
    auto& cat = CFilterCatalogue::Instance();
    ASSERT_EQ(cat.Register({CLSID_TestRenderer, "Test Renderer", FilterCategory::Renderer, MERIT_PREFERRED,
                            {{MEDIATYPE_Video, GUID_NULL}},
                            [](ComPtr<IBaseFilter>* out) {
                                *out = ComPtr<IBaseFilter>(new CRecordingSink());
                                return S_OK;
                            },
                            {}}),
              S_OK);
    Graph g;
    ComPtr<CTestSource> src(new CTestSource());
    g.gb->AddFilter(src.Get(), "Source");
    EXPECT_EQ(g.gb->Render(src->Out()), S_OK);
    ComPtr<IPin> peer;
    EXPECT_EQ(src->Out()->ConnectedTo(&peer), S_OK);
    EXPECT_EQ(g.gb->Render(src->Out()), VFW_E_ALREADY_CONNECTED);
    EXPECT_TRUE(cat.Unregister(CLSID_TestRenderer));

    SourceConfig audio;
    audio.type = CMediaType(MEDIATYPE_Audio);
    audio.type.subtype = MEDIASUBTYPE_PCM;
    ComPtr<CTestSource> src2(new CTestSource(audio));
    g.gb->AddFilter(src2.Get(), "Audio");
    EXPECT_EQ(g.gb->Render(src2->Out()), VFW_E_CANNOT_RENDER);
}

TEST(GraphClock, AClockedGraphPresentsOnTimeAndAClocklessOneRunsFlatOut)
{
    constexpr long kFrames = 10;
    constexpr REFERENCE_TIME kFrame = 30 * MILLISECONDS;
    {
        Graph g;
        SourceConfig cfg;
        cfg.frames = kFrames;
        cfg.frameDuration = kFrame;
        ComPtr<CTestSource> src(new CTestSource(cfg));
        ComPtr<CRecordingSink> sink(new CRecordingSink());
        g.gb->AddFilter(src.Get(), "Source");
        g.gb->AddFilter(sink.Get(), "Sink");
        ASSERT_EQ(g.gb->ConnectDirect(src->Out(), In(sink.Get()), nullptr), S_OK);
        ComPtr<IReferenceClock> clock(new CSystemClock());
        ASSERT_EQ(g.mf->SetSyncSource(clock.Get()), S_OK);
        ComPtr<IReferenceClock> got;
        EXPECT_EQ(g.mf->GetSyncSource(&got), S_OK);
        EXPECT_EQ(got, clock);
        // Lateness the machine caused (our threads waiting for a processor) is allowed for; a late
        // graph is not.
        vokt::test::CMachineHold hold;
        ASSERT_EQ(g.mc->Run(), S_OK);
        ASSERT_TRUE(g.WaitFor(EC_COMPLETE, 30000));
        const REFERENCE_TIME held = hold.HeldMs() * MILLISECONDS;
        auto samples = sink->Samples();
        ASSERT_EQ(samples.size(), size_t(kFrames));
        REFERENCE_TIME totalLate = 0;
        for (auto& s : samples) {
            const REFERENCE_TIME due = s.streamStart + s.start;
            EXPECT_GE(s.arrival, due - MILLISECONDS) << "never early";
            totalLate += s.arrival - due;
        }
        // On time: on average well within a frame of the due time (a loaded two-core CI machine running
        // sanitized tests in parallel wakes late now and then), and spread over the stream's duration
        // rather than delivered in a burst.
        EXPECT_LT(totalLate / kFrames, 40 * MILLISECONDS + held) << "held back " << held / MILLISECONDS << " ms";
        // Measured from the first sample's due time: a late first wake-up must not look like a burst.
        const REFERENCE_TIME firstDue = samples.front().streamStart + samples.front().start;
        EXPECT_GE(samples.back().arrival - firstDue, (kFrames - 1) * kFrame - MILLISECONDS);
    }
    {
        Graph g;
        SourceConfig cfg;
        cfg.frames = 2000; // a minute of frames at 30 ms
        cfg.frameDuration = kFrame;
        ComPtr<CTestSource> src(new CTestSource(cfg));
        ComPtr<CNullRenderer> nul(new CNullRenderer());
        g.gb->AddFilter(src.Get(), "Source");
        g.gb->AddFilter(nul.Get(), "Null Renderer");
        ASSERT_EQ(g.gb->ConnectDirect(src->Out(), In(nul.Get()), nullptr), S_OK);
        ASSERT_EQ(g.mf->SetSyncSource(nullptr), S_OK);
        QElapsedTimer t;
        t.start();
        ASSERT_EQ(g.mc->Run(), S_OK);
        ASSERT_TRUE(g.WaitFor(EC_COMPLETE, 20000));
        EXPECT_LT(t.elapsed(), 5000) << "no pacing without a clock";
        EXPECT_EQ(nul->FramesRendered(), 2000);
    }
}

TEST(GraphTransform, DroppedSamplesRaiseOneQualityChangeAndTimesCarryOver)
{
    Graph g;
    SourceConfig cfg;
    cfg.frames = 12;
    ComPtr<CTestSource> src(new CTestSource(cfg));
    ComPtr<CTestConverter> conv(new CTestConverter());
    conv->m_dropEvery = 3;
    ComPtr<CRecordingSink> sink(new CRecordingSink());
    g.gb->AddFilter(src.Get(), "Source");
    g.gb->AddFilter(conv.Get(), "Converter");
    g.gb->AddFilter(sink.Get(), "Sink");
    g.mf->SetSyncSource(nullptr);
    ASSERT_EQ(g.gb->ConnectDirect(src->Out(), In(conv.Get()), nullptr), S_OK);
    EXPECT_EQ(g.gb->ConnectDirect(Out(conv.Get()), In(sink.Get()), &cfg.type), VFW_E_TYPE_NOT_ACCEPTED)
        << "the converter's output cannot carry its input type";
    ASSERT_EQ(g.gb->ConnectDirect(Out(conv.Get()), In(sink.Get()), nullptr), S_OK);
    ASSERT_EQ(g.mc->Run(), S_OK);
    ASSERT_TRUE(sink->WaitForEndOfStream(5000));
    auto events = g.Drain(200);
    g.mc->Stop();
    EXPECT_EQ(CountEvents(events, EC_COMPLETE), 1);
    EXPECT_EQ(CountEvents(events, EC_QUALITY_CHANGE), 1) << "one notice per run, not one per drop";
    auto samples = sink->Samples();
    ASSERT_EQ(samples.size(), 8u);
    for (auto& s : samples) {
        const LONGLONG frame = s.mediaStart;
        EXPECT_EQ(s.start, frame * 10 * MILLISECONDS);
        EXPECT_EQ(s.stop, (frame + 1) * 10 * MILLISECONDS);
        EXPECT_EQ(s.data[0], BYTE(frame));
        EXPECT_NE(frame % 3, 2) << "every third sample dropped";
        // The sample after a dropped one is marked discontinuous.
        EXPECT_EQ(s.discontinuity, frame == 0 || frame % 3 == 0);
    }
}

TEST(GraphConnection, ReconnectionKeepsTheTypeAndInPlaceFiltersNeedAGraph)
{
    // Outside a graph an in-place filter cannot reconnect its input when its output connects.
    {
        ComPtr<CTestSource> src(new CTestSource());
        ComPtr<CTestInPlace> ip(new CTestInPlace());
        ComPtr<CRecordingSink> sink(new CRecordingSink());
        ASSERT_EQ(src->Out()->Connect(In(ip.Get()), nullptr), S_OK);
        EXPECT_EQ(Out(ip.Get())->Connect(In(sink.Get()), nullptr), VFW_E_NOT_IN_GRAPH);
        ComPtr<IPin> peer;
        EXPECT_EQ(Out(ip.Get())->ConnectedTo(&peer), VFW_E_NOT_CONNECTED);
        src->Out()->Disconnect();
        In(ip.Get())->Disconnect();
    }
    // In a graph, Reconnect gives the same type back while stopped; a paused or running graph refuses
    // it and goes on as it was, connection and all.
    Graph g;
    SourceConfig cfg;
    cfg.frames = 1000;
    ComPtr<CTestSource> src(new CTestSource(cfg));
    ComPtr<CRecordingSink> sink(new CRecordingSink());
    g.gb->AddFilter(src.Get(), "Source");
    g.gb->AddFilter(sink.Get(), "Sink");
    ASSERT_EQ(g.gb->ConnectDirect(src->Out(), In(sink.Get()), nullptr), S_OK);
    ASSERT_EQ(g.gb->Reconnect(In(sink.Get())), S_OK);
    CMediaType mt;
    ASSERT_EQ(In(sink.Get())->ConnectionMediaType(&mt), S_OK);
    EXPECT_EQ(mt, VideoType(SUBTYPE_A));
    auto g2 = g.gb.As<IFilterGraph2>();
    ASSERT_TRUE(g2);
    OAFilterState fs;
    for (const bool running : {false, true}) {
        SCOPED_TRACE(running ? "running" : "paused");
        ASSERT_TRUE(SUCCEEDED(running ? g.mc->Run() : g.mc->Pause())); // S_FALSE while still cueing
        ASSERT_EQ(g.mc->GetState(vokt::test::kStateChangeBoundMs, &fs), S_OK);
        const size_t before = sink->SampleCount();
        EXPECT_EQ(g.gb->Reconnect(In(sink.Get())), VFW_E_WRONG_STATE);
        EXPECT_EQ(g2->ReconnectEx(src->Out(), nullptr), VFW_E_WRONG_STATE);
        EXPECT_EQ(g.mc->GetState(vokt::test::kStateChangeBoundMs, &fs), S_OK);
        EXPECT_EQ(fs, running ? State_Running : State_Paused);
        ComPtr<IPin> peer;
        EXPECT_EQ(In(sink.Get())->ConnectedTo(&peer), S_OK);
        if (running) { EXPECT_TRUE(sink->WaitForSamples(before + 5, 5000)) << "the stream goes on"; }
    }
    // Disconnecting is done per side while stopped.
    EXPECT_EQ(g.gb->Disconnect(src->Out()), VFW_E_NOT_STOPPED);
    g.mc->Stop();
    EXPECT_EQ(g.gb->Disconnect(src->Out()), S_OK);
    EXPECT_EQ(g.gb->Disconnect(In(sink.Get())), S_OK);
    EXPECT_EQ(g.gb->Disconnect(In(sink.Get())), S_FALSE);
}

TEST(GraphBuilding, AFiltersOwnRefusalPassesThroughConnect)
{
    // A sink that accepts the type but cannot work with it (as a writer whose encoder is missing).
    constexpr HRESULT kEncoderMissing = MakeHResult(0xC00D0BC4);
    class RefusingSink : public CRecordingSink {
    public:
        HRESULT CompleteConnect(IPin*) override { return kEncoderMissing; }
    };
    Graph g;
    ComPtr<CTestSource> src(new CTestSource());
    ComPtr<RefusingSink> sink(new RefusingSink());
    g.gb->AddFilter(src.Get(), "Source");
    g.gb->AddFilter(sink.Get(), "Writer");
    EXPECT_EQ(g.gb->ConnectDirect(src->Out(), In(sink.Get()), nullptr), kEncoderMissing);
    EXPECT_EQ(g.gb->Connect(src->Out(), In(sink.Get())), kEncoderMissing);
    ComPtr<IPin> peer;
    EXPECT_EQ(src->Out()->ConnectedTo(&peer), VFW_E_NOT_CONNECTED);
    EXPECT_EQ(In(sink.Get())->ConnectedTo(&peer), VFW_E_NOT_CONNECTED);
}

TEST(GraphState, StopWhenReadyCuesTheFrameAtThePositionThenStops)
{
    Graph g;
    CEvent gate(TRUE); // manual reset: the source's first sample of each start waits for it
    SourceConfig cfg;
    cfg.frames = 300;
    cfg.gate = &gate;
    ComPtr<CTestSource> src(new CTestSource(cfg));
    ComPtr<CueSink> sink(new CueSink(30));
    g.gb->AddFilter(src.Get(), "Source");
    g.gb->AddFilter(sink.Get(), "Sink");
    ASSERT_EQ(g.gb->ConnectDirect(src->Out(), In(sink.Get()), nullptr), S_OK);
    // The first sample comes late: StopWhenReady waits for it before it stops.
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        gate.Set();
    });
    EXPECT_EQ(g.mc->StopWhenReady(), S_OK);
    opener.join();
    OAFilterState fs = -1;
    EXPECT_EQ(g.mc->GetState(0, &fs), S_OK);
    EXPECT_EQ(fs, State_Stopped);
    EXPECT_EQ(sink->Shown(), std::vector<LONGLONG>{0});
    // A position set while stopped is shown the same way, from a running graph too.
    LONGLONG pos = 120 * 10 * MILLISECONDS;
    ASSERT_EQ(g.ms->SetPositions(&pos, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning), S_OK);
    EXPECT_EQ(g.mc->StopWhenReady(), S_OK);
    EXPECT_EQ(g.mc->GetState(0, &fs), S_OK);
    EXPECT_EQ(fs, State_Stopped);
    EXPECT_EQ(sink->Shown(), (std::vector<LONGLONG>{0, 120}));
    ASSERT_EQ(g.mc->Run(), S_OK);
    EXPECT_EQ(g.mc->StopWhenReady(), S_OK);
    EXPECT_EQ(g.mc->GetState(0, &fs), S_OK);
    EXPECT_EQ(fs, State_Stopped);
}

TEST(GraphSeeking, StopKeepsThePlaceUnlessTheApplicationRewinds)
{
    Graph g;
    SourceConfig cfg;
    cfg.frames = 300;
    ComPtr<CTestSource> src(new CTestSource(cfg));
    ComPtr<CRecordingSink> sink(new CRecordingSink());
    g.gb->AddFilter(src.Get(), "Source");
    g.gb->AddFilter(sink.Get(), "Sink");
    ASSERT_EQ(g.gb->ConnectDirect(src->Out(), In(sink.Get()), nullptr), S_OK);
    ASSERT_EQ(g.mc->Run(), S_OK);
    ASSERT_TRUE(sink->WaitForSamples(20, 5000));
    ASSERT_EQ(g.mc->Stop(), S_OK);
    LONGLONG stoppedAt = 0;
    ASSERT_EQ(g.ms->GetCurrentPosition(&stoppedAt), S_OK);
    EXPECT_GE(stoppedAt, 19 * 10 * MILLISECONDS);

    // Paused again, the stream resumes at the frame where it stopped.
    sink->Clear();
    OAFilterState fs;
    g.mc->Pause();
    ASSERT_EQ(g.mc->GetState(vokt::test::kStateChangeBoundMs, &fs), S_OK);
    ASSERT_EQ(g.mc->Run(), S_OK);
    ASSERT_TRUE(sink->WaitForSamples(1, 5000));
    EXPECT_EQ(sink->Samples().front().mediaStart, stoppedAt / (10 * MILLISECONDS));
    g.mc->Stop();

    // A rewind on the source pin after stopping wins.
    LONGLONG zero = 0;
    ASSERT_EQ(src->Stream()->SetPositions(&zero, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning),
              S_OK);
    sink->Clear();
    ASSERT_EQ(g.mc->Run(), S_OK);
    ASSERT_TRUE(sink->WaitForSamples(1, 5000));
    EXPECT_EQ(sink->Samples().front().mediaStart, 0);
}

TEST(GraphSeeking, AFrameTakenAcrossAWholeFlushCuesNothing)
{
    // An upstream queue may begin and end a flush while the renderer is still taking the old segment's
    // first frame: that frame must not complete the pause, the next one does.
    Graph g;
    SourceConfig cfg;
    cfg.frames = 300;
    ComPtr<CTestSource> src(new CTestSource(cfg));
    ComPtr<CueSink> sink(new CueSink());
    CEvent entered, release;
    sink->Hold(&entered, &release);
    struct Release {
        CEvent& e;
        ~Release() { e.Set(); } // a failed check must not leave the sink held as the graph stops
    } releaseOnExit{release};
    g.gb->AddFilter(src.Get(), "Source");
    g.gb->AddFilter(sink.Get(), "Sink");
    ASSERT_EQ(g.gb->ConnectDirect(src->Out(), In(sink.Get()), nullptr), S_OK);
    g.mc->Pause();
    ASSERT_TRUE(entered.Wait(5000));
    IPin* in = In(sink.Get());
    ASSERT_EQ(in->BeginFlush(), S_OK);
    ASSERT_EQ(in->EndFlush(), S_OK);
    release.Set();
    OAFilterState fs;
    ASSERT_EQ(g.mc->GetState(vokt::test::kStateChangeBoundMs, &fs), S_OK);
    EXPECT_EQ(sink->Shown(), (std::vector<LONGLONG>{0, 1}));
    g.mc->Stop();
}

TEST(GraphSeeking, ASeekWhilePausedCuesTheNewFrame)
{
    Graph g;
    SourceConfig cfg;
    cfg.frames = 300;
    ComPtr<CTestSource> src(new CTestSource(cfg));
    ComPtr<CueSink> sink(new CueSink(30));
    g.gb->AddFilter(src.Get(), "Source");
    g.gb->AddFilter(sink.Get(), "Sink");
    ASSERT_EQ(g.gb->ConnectDirect(src->Out(), In(sink.Get()), nullptr), S_OK);
    OAFilterState fs;
    g.mc->Pause();
    ASSERT_EQ(g.mc->GetState(vokt::test::kStateChangeBoundMs, &fs), S_OK);
    for (LONGLONG frame : {120, 40}) {
        LONGLONG pos = frame * 10 * MILLISECONDS;
        ASSERT_EQ(g.ms->SetPositions(&pos, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning), S_OK);
        ASSERT_EQ(g.mc->GetState(vokt::test::kStateChangeBoundMs, &fs), S_OK);
        EXPECT_EQ(fs, State_Paused);
        LONGLONG cur = 0;
        g.ms->GetCurrentPosition(&cur);
        EXPECT_EQ(cur, pos);
    }
    auto shown = sink->Shown();
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[0], 0);
    EXPECT_EQ(shown[1], 120);
    EXPECT_EQ(shown[2], 40);
    EXPECT_EQ(sink->SampleCount(), 0u) << "nothing is presented while paused";
}

namespace {

// Holds its filter's lock over one frame, as a filter does that works under its lock, until released.
class CLockHolder : public CTestInPlace {
public:
    CLockHolder(long frame) : CTestInPlace(false), m_frame(frame) {}
    // Streams flow while the graph is only paused, and starting the run asks the filters about their pins
    // under their locks: the lock is held from when the run has started (m_running, set by the test).
    HRESULT Transform(IMediaSample* s) override
    {
        if (m_count == m_frame) {
            m_running.Wait();
            CAutoLock lock(&m_csFilter);
            m_holding.Set();
            m_release.Wait();
        }
        return CTestInPlace::Transform(s);
    }
    long m_frame;
    CEvent m_holding{true}, m_release{true}, m_running{true};
};

} // namespace

// The progress read of a graph running without a clock: while a streaming thread holds a filter's lock
// it still answers, with what GetCurrentPosition answers once the lock is free again; before the run, and
// after it has completed, it is GetCurrentPosition's answer.
TEST(GraphSeeking, TheProgressReadAnswersWhileAStreamingThreadHoldsAFiltersLock)
{
    constexpr long kHeldFrame = 12;
    Graph g;
    SourceConfig cfg;
    cfg.frames = 40;
    ComPtr<CTestSource> src(new CTestSource(cfg));
    ComPtr<CLockHolder> holder(new CLockHolder(kHeldFrame));
    ComPtr<CNullRenderer> nul(new CNullRenderer());
    g.gb->AddFilter(src.Get(), "Source");
    g.gb->AddFilter(holder.Get(), "Holder");
    g.gb->AddFilter(nul.Get(), "Null Renderer");
    ASSERT_EQ(g.gb->ConnectDirect(src->Out(), In(holder.Get()), nullptr), S_OK);
    ASSERT_EQ(g.gb->ConnectDirect(Out(holder.Get()), In(nul.Get()), nullptr), S_OK);
    ASSERT_EQ(g.mf->SetSyncSource(nullptr), S_OK);
    LONGLONG before = -1, locked = -1;
    ASSERT_EQ(GetGraphProgressPosition(g.gb.Get(), &before), S_OK);
    ASSERT_EQ(g.ms->GetCurrentPosition(&locked), S_OK);
    EXPECT_EQ(before, locked);

    const HRESULT ran = g.mc->Run();
    holder->m_running.Set();
    ASSERT_EQ(ran, S_OK);
    ASSERT_TRUE(holder->m_holding.Wait(30000));
    // Asked from another thread, so that a read that waited for the lock fails here instead of hanging.
    LONGLONG held = -1;
    std::atomic<bool> answered{false};
    std::thread poll([&] {
        GetGraphProgressPosition(g.gb.Get(), &held);
        answered = true;
    });
    const bool inTime = vokt::test::WaitUntil([&] { return answered.load(); });
    holder->m_release.Set();
    poll.join();
    ASSERT_TRUE(inTime) << "the progress read waited for the filter's lock";
    // The renderer has the frame before the held one.
    EXPECT_EQ(held, (kHeldFrame - 1) * cfg.frameDuration);

    ASSERT_TRUE(g.WaitFor(EC_COMPLETE, 30000));
    LONGLONG after = -1;
    ASSERT_EQ(GetGraphProgressPosition(g.gb.Get(), &after), S_OK);
    ASSERT_EQ(g.ms->GetCurrentPosition(&locked), S_OK);
    EXPECT_EQ(after, locked);
    EXPECT_EQ(after, cfg.frames * cfg.frameDuration);
}

// The sample grabber in real graphs: what its callback sees, what passes on, the accepted-type
// pattern, and samples built in a buffer the owner supplies.
#include <atomic>
#include <mutex>

#include "foundation/SampleGrabber.h"
#include "tests/foundation/filters/FilterTestGraph.h"
#include "tests/common/Waiting.h"

using namespace filtertest;
using namespace graphtest;

namespace {

// A failed construction is recorded with EXPECT, so the test is marked failed but still gets its
// pointer. hr starts as S_OK so that a constructor that leaves it alone counts as success.
ComPtr<CSampleGrabber> MakeGrabber()
{
    HRESULT hr = S_OK;
    ComPtr<CSampleGrabber> g(new CSampleGrabber(&hr));
    EXPECT_EQ(hr, S_OK);
    return g;
}

// What the callback was given, as parallel vectors: index i is the same call in all four. The lock
// covers the pushes made during streaming; the tests read the vectors once the run is over. The
// pointers are kept as addresses to compare, not to read through later.
struct Seen {
    std::mutex lock;
    std::vector<REFERENCE_TIME> starts;
    std::vector<LONGLONG> mediaStarts;
    std::vector<BOOL> typeChanged;
    std::vector<BYTE*> pointers;
};

// The returned callback holds seen by reference, so seen must outlive every call. The tests
// declare it after the grabber, which means it is destroyed first, and therefore clear the
// callback before leaving. The result is copied and returned for each sample; the default S_OK
// lets the sample go on.
GrabberSampleCallback Recorder(Seen& seen, HRESULT result = S_OK)
{
    return [&seen, result](IMediaSample* s, REFERENCE_TIME* start, REFERENCE_TIME*, BOOL changed) {
        std::lock_guard lk(seen.lock);
        seen.starts.push_back(*start);
        // -1 stays in place if the sample has no media time, so a missing one cannot be mistaken
        // for frame 0.
        LONGLONG a = -1, b = -1;
        s->GetMediaTime(&a, &b);
        seen.mediaStarts.push_back(a);
        seen.typeChanged.push_back(changed);
        BYTE* p = nullptr;
        s->GetPointer(&p);
        seen.pointers.push_back(p);
        return result;
    };
}

} // namespace

// A null GUID in the accepted type matches anything. DV video with a DvInfo format passes while
// the format is left null, and is refused once FORMAT_VideoInfo is asked for.
TEST(SampleGrabber, AcceptedTypeMatchesOnlyTheIdentifiersItSets)
{
    CMediaType dvVideo(MEDIATYPE_Video);
    dvVideo.subtype = MEDIASUBTYPE_dvsd;
    dvVideo.formattype = FORMAT_VideoInfo;
    CMediaType rgb = dvVideo;
    rgb.subtype = MEDIASUBTYPE_RGB24;
    CMediaType dvInfo = dvVideo;
    dvInfo.formattype = FORMAT_DvInfo;
    CMediaType audio(MEDIATYPE_Audio);
    audio.subtype = MEDIASUBTYPE_PCM;

    auto pattern = [](GUID major, GUID sub, GUID format) {
        CMediaType p(major);
        p.subtype = sub;
        p.formattype = format;
        return p;
    };
    struct Row {
        CMediaType accepted;
        const CMediaType* offered;
        HRESULT expected;
    } rows[] = {
        {CMediaType(), &audio, S_OK},
        {pattern(MEDIATYPE_Video, GUID_NULL, GUID_NULL), &rgb, S_OK},
        {pattern(MEDIATYPE_Video, GUID_NULL, GUID_NULL), &audio, VFW_E_INVALID_MEDIA_TYPE},
        {pattern(MEDIATYPE_Video, MEDIASUBTYPE_dvsd, GUID_NULL), &dvInfo, S_OK},
        {pattern(MEDIATYPE_Video, MEDIASUBTYPE_dvsd, GUID_NULL), &rgb, VFW_E_INVALID_MEDIA_TYPE},
        {pattern(MEDIATYPE_Video, MEDIASUBTYPE_dvsd, FORMAT_VideoInfo), &dvVideo, S_OK},
        {pattern(MEDIATYPE_Video, MEDIASUBTYPE_dvsd, FORMAT_VideoInfo), &dvInfo, VFW_E_INVALID_MEDIA_TYPE},
    };
    auto g = MakeGrabber();
    for (const Row& r : rows) {
        // A row with an empty major type stands for no pattern at all, passed as a null pointer,
        // and then even audio is accepted.
        g->SetAcceptedMediaType(r.accepted.majortype.IsNull() ? nullptr : &r.accepted);
        EXPECT_EQ(g->CheckInputType(r.offered), r.expected);
    }
    // Position 0 of the input pin offers the accepted major type alone.
    g->SetAcceptedMediaType(&rows[3].accepted);
    CMediaType offered;
    auto* in = static_cast<CBasePin*>(PinOf(g.Get(), PINDIR_INPUT));
    ASSERT_EQ(in->GetMediaType(0, &offered), S_OK);
    EXPECT_EQ(offered.majortype, MEDIATYPE_Video);
    EXPECT_TRUE(offered.subtype.IsNull());
    // The list has exactly one entry: the position after it ends the enumeration, while a negative
    // one is an argument error.
    EXPECT_EQ(in->GetMediaType(1, &offered), VFW_S_NO_MORE_ITEMS);
    EXPECT_EQ(in->GetMediaType(-1, &offered), E_INVALIDARG);
}

TEST(SampleGrabber, CallbackSeesEverySampleInStreamTimeAndOneTypeChangePerConnection)
{
    TestGraph tg;
    SourceConfig cfg;
    cfg.frames = 20;
    ComPtr<CTestSource> src(new CTestSource(cfg));
    auto g = MakeGrabber();
    auto sink = MakeSink();
    tg.Add(src.Get(), "Source");
    tg.Add(g.Get(), "Grabber");
    tg.Add(sink.Get(), "Sink");
    Seen seen;
    g->SetCallback(Recorder(seen));
    ASSERT_EQ(tg.Connect(src.Get(), g.Get()), S_OK);
    ASSERT_EQ(tg.Connect(g.Get(), sink.Get()), S_OK);
    CMediaType connected;
    ASSERT_EQ(g->GetConnectedMediaType(&connected), S_OK);
    EXPECT_EQ(connected, cfg.type);

    // Start at frame 5: sample times are counted from the segment start, the callback's are not.
    LONGLONG start = 5 * cfg.frameDuration;
    // Seeking before the run makes frame 5 the segment start. Its sample is then stamped 0, and
    // the grabber has to add the segment start back for the callback to see 5 * frameDuration. Of
    // 20 frames, 5 to 19 remain, which gives the 15 calls.
    ASSERT_EQ(src->Stream()->SetPositions(&start, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning),
              S_OK);
    ASSERT_TRUE(tg.RunToCompletion());
    ASSERT_EQ(seen.starts.size(), 15u);
    for (size_t i = 0; i < seen.starts.size(); ++i) {
        EXPECT_EQ(seen.starts[i], LONGLONG(i + 5) * cfg.frameDuration);
        EXPECT_EQ(seen.mediaStarts[i], LONGLONG(i + 5));
        // The first sample after connecting is flagged although the source changed nothing, so a
        // callback can pick up the type there.
        EXPECT_EQ(seen.typeChanged[i], i == 0 ? TRUE : FALSE) << i;
    }
    EXPECT_EQ(sink->SampleCount(), 15u);
    g->SetCallback(nullptr);
}

TEST(SampleGrabber, NoDeliveryAndFailingCallbacksKeepSamplesFromDownstream)
{
    for (const bool noDelivery : {true, false}) {
        TestGraph tg;
        SourceConfig cfg;
        cfg.frames = 12;
        ComPtr<CTestSource> src(new CTestSource(cfg));
        auto g = MakeGrabber();
        auto sink = MakeSink();
        tg.Add(src.Get(), "Source");
        tg.Add(g.Get(), "Grabber");
        tg.Add(sink.Get(), "Sink");
        ASSERT_EQ(tg.Connect(src.Get(), g.Get()), S_OK);
        ASSERT_EQ(tg.Connect(g.Get(), sink.Get()), S_OK);
        Seen seen;
        if (noDelivery) {
            // The callback still sees every sample; the stream still ends downstream.
            g->SetCallback(Recorder(seen));
            // 0x100 is nonzero as a whole, but its low byte is 0, so delivery stays on.
            g->SetNoDelivery(0x100); // only the low byte counts
            EXPECT_FALSE(g->NoDelivery());
            g->SetNoDelivery(TRUE);
            ASSERT_TRUE(tg.RunToCompletion());
            EXPECT_EQ(seen.starts.size(), 12u);
            EXPECT_EQ(sink->SampleCount(), 0u);
            EXPECT_EQ(sink->EndOfStreamCount(), 1);
        } else {
            // A result other than S_OK goes back upstream and the sample stops here.
            std::atomic<int> calls{0};
            g->SetCallback([&](IMediaSample*, REFERENCE_TIME*, REFERENCE_TIME*, BOOL) {
                // Only the fourth call refuses. S_FALSE is a success code, so the grabber must
                // compare with S_OK rather than test for failure. A fifth call would be answered
                // S_OK again and show up in both counts below.
                return ++calls == 4 ? S_FALSE : S_OK;
            });
            ASSERT_EQ(tg.control->Run(), S_OK);
            // At least four, not exactly four, so that a surplus call fails the count below
            // instead of running out the wait.
            ASSERT_TRUE(vokt::test::WaitUntil([&] { return calls >= 4; }));
            // The source's thread, refused, waits for the next command instead of filling more.
            EXPECT_TRUE(vokt::test::WaitUntilThreadRests(src->Stream()->m_kernelThreadId));
            tg.control->Stop();
            EXPECT_EQ(calls.load(), 4); // the source stops when downstream refuses
            EXPECT_EQ(sink->SampleCount(), 3u);
        }
        g->SetCallback(nullptr);
    }
}

TEST(SampleGrabber, DeliveryBufferHoldsTheUpstreamSamples)
{
    auto g = MakeGrabber();
    // The second buffer has 64 bytes to spare for the prefix and alignment asked for below.
    std::vector<BYTE> first(4096), second(4096 + 64);
    ALLOCATOR_PROPERTIES props;
    props.cBuffers = 2;
    props.cbBuffer = 256;
    props.cbAlign = 1;
    EXPECT_EQ(g->SetDeliveryBuffer(props, first.data()), E_INVALIDARG); // one buffer only
    props.cBuffers = 1;
    EXPECT_EQ(g->SetDeliveryBuffer(props, nullptr), E_POINTER);
    ASSERT_EQ(g->SetDeliveryBuffer(props, first.data()), S_OK);
    // A second buffer replaces the first allocator; neither buffer is the filter's to free.
    props.cbPrefix = 16;
    props.cbAlign = 32;
    ASSERT_EQ(g->SetDeliveryBuffer(props, second.data()), S_OK);

    // The private allocator holds requests to its properties.
    auto* in = dynamic_cast<IMemInputPin*>(PinOf(g.Get(), PINDIR_INPUT));
    ComPtr<IMemAllocator> alloc;
    ASSERT_EQ(in->GetAllocator(&alloc), S_OK);
    // Each request starts from the accepted properties and changes one field, so each refusal has
    // a single cause: 512 bytes exceed the 256 configured, and an alignment of 64 exceeds 32.
    ALLOCATOR_PROPERTIES req = props, actual;
    req.cbBuffer = 512;
    EXPECT_EQ(alloc->SetProperties(&req, &actual), E_FAIL);
    req = props;
    req.cbAlign = 64;
    EXPECT_EQ(alloc->SetProperties(&req, &actual), VFW_E_BADALIGN);
    ComPtr<IMemAllocator> other(new CMemAllocator());
    // Another allocator would bring samples from memory outside the owner's buffer, so the input
    // pin turns it down.
    EXPECT_EQ(in->NotifyAllocator(other.Get(), FALSE), E_FAIL);

    TestGraph tg;
    SourceConfig cfg;
    cfg.frames = 6;
    // One buffer of 200 bytes fits the private allocator's single buffer of 256, so the source can
    // connect with it.
    cfg.buffers = 1;
    cfg.sampleSize = 200;
    ComPtr<CTestSource> src(new CTestSource(cfg));
    auto sink = MakeSink();
    tg.Add(src.Get(), "Source");
    tg.Add(g.Get(), "Grabber");
    tg.Add(sink.Get(), "Sink");
    ASSERT_EQ(tg.Connect(src.Get(), g.Get()), S_OK);
    ASSERT_EQ(tg.Connect(g.Get(), sink.Get()), S_OK);
    // The same arguments were accepted earlier, so the connection alone causes this refusal.
    EXPECT_EQ(g->SetDeliveryBuffer(props, first.data()), E_INVALIDARG); // connected now
    Seen seen;
    g->SetCallback(Recorder(seen));
    ASSERT_TRUE(tg.RunToCompletion());
    ASSERT_EQ(seen.pointers.size(), 6u);
    // Sample data begins after the 16-byte prefix, and with a single buffer all six samples share
    // that address. It lies in the second buffer, which shows that the first was really replaced.
    for (BYTE* p : seen.pointers) EXPECT_EQ(p, second.data() + 16);
    EXPECT_EQ(sink->SampleCount(), 6u);
    g->SetCallback(nullptr);
}

TEST(SampleGrabber, QueuedDeliveryKeepsOrderEndsTheStreamAndStopsCleanly)
{
    // Even runs play to the end and odd runs are stopped midway, so both ways out of the queue are
    // taken twice.
    for (int run = 0; run < 4; ++run) {
        TestGraph tg;
        SourceConfig cfg;
        cfg.frames = 40;
        // Several buffers let samples wait in the queue while the source fills others.
        cfg.buffers = 4;
        ComPtr<CTestSource> src(new CTestSource(cfg));
        auto g = MakeGrabber();
        g->SetQueuedDelivery(true);
        auto sink = MakeSink();
        tg.Add(src.Get(), "Source");
        tg.Add(g.Get(), "Grabber");
        tg.Add(sink.Get(), "Sink");
        ASSERT_EQ(tg.Connect(src.Get(), g.Get()), S_OK);
        ASSERT_EQ(tg.Connect(g.Get(), sink.Get()), S_OK);
        if (run % 2 == 0) {
            ASSERT_TRUE(tg.RunToCompletion());
            const auto s = sink->Samples();
            ASSERT_EQ(s.size(), 40u);
            // Media times count frames, so matching each index rules out loss, repetition and
            // reordering together.
            for (size_t i = 0; i < s.size(); ++i) EXPECT_EQ(s[i].mediaStart, LONGLONG(i));
            EXPECT_EQ(sink->EndOfStreamCount(), 1);
        } else {
            // Stopped while samples are on their way: no wait without end, nothing delivered twice.
            ASSERT_EQ(tg.control->Run(), S_OK);
            sink->WaitForSamples(5, 5000);
            EXPECT_EQ(tg.control->Stop(), S_OK);
            // How many samples arrive before the stop depends on timing, so only the upper bound
            // is fixed.
            EXPECT_LE(sink->SampleCount(), 40u);
        }
    }
}

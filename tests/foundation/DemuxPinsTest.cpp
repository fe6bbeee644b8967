// The demultiplexers' shared pin delivery, the posted GPS points and the glyph text, on real graphs,
// events and images.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFontDatabase>

#include "foundation/DemuxPins.h"
#include "foundation/GlyphText.h"
#include "foundation/MapGpsPoint.h"
#include "platform/graph/FilterGraph.h"
#include "platform/graph/RecordingSink.h"

namespace {

// Pushes bytes through DeliverPinData into a one-pin test filter that is connected to a recording
// sink in a running filter graph, then checks how the data was cut into samples, stamped, held
// back or refused. The test thread makes the delivery calls itself and waits for the sink before
// it reads what was recorded. The later tests need no graph: one posts GPS points to a Qt object
// and checks which arrive, the other draws glyph text into images and inspects the pixels.
constexpr CLSID CLSID_TestDemux = MakeGuid(0x7E57D001, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1);

// A demultiplexer with one pin; the test thread plays its worker.
class CTestDemux : public CBaseFilter, public CDemuxPinOwner {
public:
    explicit CTestDemux(long bufferSize) : CBaseFilter("test demux", nullptr, &m_filterLock, CLSID_TestDemux)
    {
        HRESULT hr = S_OK;
        m_pin = std::make_unique<CDemuxOutputPin>(this, this, &m_filterLock, &hr, "Video");
        // The type and the buffer numbers are set here so that they are in place before DemuxGraph
        // connects the pin.
        m_pin->m_mediaType = CMediaType(MEDIATYPE_Video);
        m_pin->m_mediaType.subtype = MEDIASUBTYPE_MPEG2_VIDEO;
        m_pin->m_bufferSize = bufferSize;
        m_pin->m_bufferCount = 8;
    }
    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override { return n == 0 ? m_pin.get() : nullptr; }
    CDemuxOutputPin* Pin() { return m_pin.get(); }

private:
    // Declared before the pin, which was given its address: members are destroyed in reverse
    // order, so the lock outlives the pin.
    CCritSec m_filterLock;
    std::unique_ptr<CDemuxOutputPin> m_pin;
};

struct DemuxGraph {
    ComPtr<IGraphBuilder> gb;
    // Plain pointers without a reference of their own. The graph holds the filters once they are
    // added, so both stay valid as long as gb does.
    CTestDemux* demux = nullptr;
    CRecordingSink* sink = nullptr;

    explicit DemuxGraph(long bufferSize)
    {
        EXPECT_EQ(CreateFilterGraph(&gb), S_OK);
        ComPtr<CTestDemux> d(new CTestDemux(bufferSize));
        ComPtr<CRecordingSink> s(new CRecordingSink());
        demux = d.Get();
        sink = s.Get();
        EXPECT_EQ(gb->AddFilter(d.Get(), "demux"), S_OK);
        EXPECT_EQ(gb->AddFilter(s.Get(), "sink"), S_OK);
        ComPtr<IPin> in;
        EXPECT_EQ(s->FindPin("In", &in), S_OK);
        EXPECT_EQ(gb->ConnectDirect(demux->Pin(), in.Get(), nullptr), S_OK);
        // Without a reference clock the graph runs as fast as data comes, so no sample is held
        // back until its time stamp is due.
        gb.As<IMediaFilter>()->SetSyncSource(nullptr);
        EXPECT_EQ(gb.As<IMediaControl>()->Run(), S_OK);
    }
    ~DemuxGraph() { gb.As<IMediaControl>()->Stop(); }
};

std::vector<BYTE> Bytes(size_t n)
{
    std::vector<BYTE> v(n);
    // The product is cut to a byte, so the pattern repeats after 256 bytes; within one run no
    // value occurs twice, because 7 is odd.
    for (size_t i = 0; i < n; ++i) v[i] = BYTE(i * 7);
    return v;
}

// 20000 bytes fill two buffers of 8192 and leave 3616 pending. The second timed call must send
// that remainder first, so that its own time stamp begins a new sample; end of stream then pushes
// out the last 10 bytes. That makes four samples: 8192, 8192, 3616 and 10.
TEST(DemuxPinDelivery, TimedDataFillsFullBuffersAndKeepsTheRestUntilTheNextTimedCall)
{
    DemuxGraph g(8192);
    const auto data = Bytes(20000);
    const REFERENCE_TIME t = 1000;
    ASSERT_EQ(DeliverPinData(g.demux->Pin(), data.data(), LONG(data.size()), &t, false), S_OK);
    ASSERT_TRUE(g.sink->WaitForSamples(2, 5000));
    EXPECT_EQ(g.demux->Pin()->m_pPending->GetActualDataLength(), 20000 - 2 * 8192);

    const REFERENCE_TIME t2 = 2000;
    ASSERT_EQ(DeliverPinData(g.demux->Pin(), data.data(), 10, &t2, false), S_OK);
    g.demux->Pin()->DeliverEndOfStream();
    ASSERT_TRUE(g.sink->WaitForEndOfStream(5000));
    const auto samples = g.sink->Samples();
    ASSERT_EQ(samples.size(), 4u);
    EXPECT_EQ(samples[0].length, 8192);
    EXPECT_TRUE(samples[0].hasTime);
    EXPECT_EQ(samples[0].start, 1000);
    // The stop time is the start plus one unit, not a real duration.
    EXPECT_EQ(samples[0].stop, 1001);
    // The call's time belongs to its first byte only, so the samples that continue the same data
    // carry none.
    EXPECT_FALSE(samples[1].hasTime);
    EXPECT_EQ(samples[2].length, 3616);
    EXPECT_FALSE(samples[2].hasTime);
    EXPECT_EQ(samples[3].length, 10);
    EXPECT_EQ(samples[3].start, 2000);
    // The second sample continues at source byte 8192: 8192 * 7 = 57344 = 224 * 256, which leaves
    // 0 as a byte.
    EXPECT_EQ(samples[1].data[0], BYTE(8192 * 7));
}

TEST(DemuxPinDelivery, StampingFollowsTheOwnersFlags)
{
    struct Case {
        BYTE timesAsIs, markPreroll;
        REFERENCE_TIME t;
        bool newSegment;
        REFERENCE_TIME start;
        bool preroll, discontinuity;
    };
    // With TimesAsIs off, 10000000 units of 100 ns, one second, are added: 500 becomes 10000500.
    // With it on, -3337 stays as it is, and that negative start counts as preroll only if
    // MarkPreroll is set as well. The discontinuity mark goes with the new segment.
    const Case cases[] = {
        {0, 0, 500, true, 10000500, false, true},
        {1, 1, -3337, false, -3337, true, false},
        {1, 0, -3337, false, -3337, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.t);
        DemuxGraph g(100);
        g.demux->TimesAsIs = c.timesAsIs;
        g.demux->MarkPreroll = c.markPreroll;
        g.demux->m_startPosition = 42;
        g.demux->SetStopTime(4242);
        // Half a buffer stays pending with the pin, stamped as it will be delivered.
        const auto data = Bytes(50);
        ASSERT_EQ(DeliverPinData(g.demux->Pin(), data.data(), 50, &c.t, c.newSegment), S_OK);
        IMediaSample* s = g.demux->Pin()->m_pPending.Get();
        ASSERT_TRUE(s);
        REFERENCE_TIME start = 0, stop = 0;
        EXPECT_EQ(s->GetTime(&start, &stop), S_OK);
        EXPECT_EQ(start, c.start);
        EXPECT_EQ(stop, c.start + 1);
        EXPECT_EQ(s->IsPreroll() == S_OK, c.preroll);
        EXPECT_EQ(s->IsDiscontinuity() == S_OK, c.discontinuity);
        g.demux->Pin()->DeliverEndOfStream();
        // Waiting for the end of the stream makes sure that the sink has taken everything before
        // its segments are read.
        ASSERT_TRUE(g.sink->WaitForEndOfStream(5000));
        const auto segments = g.sink->Segments();
        if (c.newSegment) {
            ASSERT_FALSE(segments.empty());
            // The new segment runs from the owner's m_startPosition to the time given to
            // SetStopTime.
            EXPECT_EQ(segments.back().start, 42);
            EXPECT_EQ(segments.back().stop, 4242);
        }
    }
}

// The class a video pin's decoder is told apart by: the filter of the pin it connected to.
TEST(DemuxPinDelivery, DownstreamFilterClassNamesThePinsFilter)
{
    // The lookup goes from a pin to the filter that owns it, so it works for the sink's input pin
    // and for the demultiplexer's own output pin alike.
    DemuxGraph g(100);
    ComPtr<IPin> in;
    ASSERT_EQ(g.sink->FindPin("In", &in), S_OK);
    CLSID sinkClass{}, found{};
    ASSERT_EQ(g.sink->GetClassID(&sinkClass), S_OK);
    EXPECT_TRUE(DownstreamFilterClass(in.Get(), &found));
    EXPECT_TRUE(found == sinkClass);
    EXPECT_TRUE(DownstreamFilterClass(g.demux->Pin(), &found));
    EXPECT_TRUE(found == CLSID_TestDemux);
    EXPECT_FALSE(DownstreamFilterClass(nullptr, &found));
    EXPECT_TRUE(found == CLSID_TestDemux); // untouched
}

TEST(DemuxPinDelivery, RefusesDataOnceTheStopEventIsSetAndOffersOneType)
{
    DemuxGraph g(100);
    g.demux->StopEvent().Set();
    const auto data = Bytes(10);
    // Refused data is not kept either: the result is S_FALSE, a success code, and no pending
    // sample is left behind.
    EXPECT_EQ(DeliverPinData(g.demux->Pin(), data.data(), 10, nullptr, false), S_FALSE);
    EXPECT_FALSE(g.demux->Pin()->m_pPending);

    CMediaType mt;
    EXPECT_EQ(g.demux->Pin()->GetMediaType(0, &mt), S_OK);
    // Index 0 is the pin's own type; the index after it ends the enumeration.
    EXPECT_EQ(g.demux->Pin()->GetMediaType(1, &mt), VFW_S_NO_MORE_ITEMS);
    CMediaType other(MEDIATYPE_Audio);
    EXPECT_EQ(g.demux->Pin()->CheckMediaType(&other), S_FALSE);
}

TEST(DemuxPinDelivery, AnUnconnectedPinTakesNothing)
{
    CTestDemux demux(100);
    const auto data = Bytes(10);
    // Here the missing connection alone leads to S_FALSE, as the stop event is never set.
    EXPECT_EQ(DeliverPinData(demux.Pin(), data.data(), 10, nullptr, false), S_FALSE);
}

class CGpsReceiver : public QObject, public CMessageTarget {
public:
    CGpsReceiver() : CMessageTarget(this) {}
    // Posted points come in as Qt events. The message target looks at each event first, and what
    // it doesn't handle goes on to QObject.
    bool event(QEvent* e) override { return DispatchWindowMessage(e) || QObject::event(e); }
    std::vector<float> latitudes;

protected:
    LRESULT OnWindowMessage(UINT msg, WPARAM wParam, LPARAM) override
    {
        // wParam carries a pointer to the point. Only the latitude is copied out; the pointer is
        // neither kept nor freed here.
        if (msg == WM_MAP_GPSPOINT) latitudes.push_back(reinterpret_cast<const MapGpsPoint*>(wParam)->latitude);
        return 0;
    }
};

std::unique_ptr<MapGpsPoint> Point(float latitude)
{
    auto p = std::make_unique<MapGpsPoint>();
    p->latitudeValid = 1;
    p->latitude = latitude;
    return p;
}

TEST(MapGpsPointPosting, PointsArriveInOrderAndWithdrawnOnesAreDroppedAndFreed)
{
    CGpsReceiver receiver;
    ASSERT_TRUE(PostMapGpsPoint(&receiver, Point(1)));
    ASSERT_TRUE(PostMapGpsPoint(&receiver, Point(2)));
    // Takes back the points 1 and 2, which are still queued; point 3 is posted afterwards and is
    // the only one delivered.
    WithdrawMapGpsPoints(&receiver);
    ASSERT_TRUE(PostMapGpsPoint(&receiver, Point(3)));
    QCoreApplication::sendPostedEvents(&receiver);
    EXPECT_EQ(receiver.latitudes, std::vector<float>{3});

    // Undelivered to a target that goes away: freed with the event (the leak checker would report it).
    auto* gone = new CGpsReceiver;
    ASSERT_TRUE(PostMapGpsPoint(gone, Point(4)));
    delete gone;
    // The pointer no longer leads to an object, so it serves only as a value to look up, and the
    // post has to report failure.
    EXPECT_FALSE(PostMapGpsPoint(gone, Point(5)));
    QCoreApplication::sendPostedEvents();
}

TEST(GlyphText, DrawsOverBlackAndBlendsKeepingAlpha)
{
    QFont font("Liberation Mono");
    font.setPixelSize(20);
    const auto set = GetGlyphSet(font);
    ASSERT_TRUE(set);
    EXPECT_EQ(GetGlyphSet(font).get(), set.get()); // cached
    EXPECT_TRUE(set->Covers("12:34 \u00B0"));
    // The font has a fixed pitch, so four equal letters are exactly four advances wide.
    EXPECT_EQ(set->TextWidth("AAAA"), 4 * set->Find(u'A')->advance);

    QImage panel(200, 40, QImage::Format_RGB32);
    panel.fill(Qt::blue);
    const int end = DrawGlyphText(panel, 5, 5, "8", QColor(255, 0, 0), *set);
    EXPECT_EQ(end, 5 + set->Find(u'8')->advance);
    int red = 0, otherBlue = 0;
    for (int y = 5; y < 5 + set->lineHeight; ++y)
        for (int x = 5; x < end; ++x) {
            const QRgb p = panel.pixel(x, y);
            // Strong red without any blue is the text itself. Any blue left within the cell would
            // be the panel showing through.
            if (qRed(p) > 200 && qBlue(p) == 0) ++red;
            if (qBlue(p) != 0) ++otherBlue;
        }
    EXPECT_GT(red, 10);
    EXPECT_EQ(otherBlue, 0); // the cell is text on black
    EXPECT_EQ(panel.pixel(150, 30), QColor(Qt::blue).rgb());

    QImage band(200, 40, QImage::Format_ARGB32);
    band.fill(QColor(0, 0, 255, 128));
    // The negative origin cuts off the top and left of the text. The fill has no red, so each
    // pixel with red above 200 was painted by the glyphs, while alpha must stay 128 across the
    // whole image.
    DrawGlyphText(band, -3, -4, "88", Qt::white, *set, GlyphPaint::Blend); // clipped, not outside
    int white = 0;
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 200; ++x) {
            EXPECT_EQ(qAlpha(band.pixel(x, y)), 128);
            if (qRed(band.pixel(x, y)) > 200) ++white;
        }
    EXPECT_GT(white, 10);
}

} // namespace

// The panel filter on its own: its layout, the frames it makes for the renderer's row length, the formats it
// refuses, a buffer too small for the picture, and the GPS positions it posts to a map window.
#include <QCoreApplication>
#include <gtest/gtest.h>

#include "foundation/MapGpsPoint.h"
#include "tests/mp4/player/MP4PlayerTestSupport.h"
#include "tests/common/Waiting.h"

using namespace mp4player;
using vokt::test::Media;

namespace {

CMediaType PanelType(int width, int height)
{
    CMediaType mt;
    mt.majortype = MEDIATYPE_Video;
    mt.subtype = MEDIASUBTYPE_RGB32;
    mt.SetSampleSize(ULONG(std::abs(width * height * 4)));
    VIDEOINFOHEADER vih;
    vih.bmiHeader.biSize = 40;
    vih.bmiHeader.biWidth = width;
    vih.bmiHeader.biHeight = height;
    vih.bmiHeader.biPlanes = 1;
    vih.bmiHeader.biBitCount = 32;
    SetVideoInfoFormat(mt, vih);
    return mt;
}

// The demultiplexer's "Meta" pin into a panel filter of the default size.
struct PanelGraph : DemuxGraph {
    CMP4VideoMetaTrans* overlay = new CMP4VideoMetaTrans();
    ComPtr<IBaseFilter> hold{overlay};
    explicit PanelGraph(const std::string& path)
    {
        EXPECT_EQ(Load(path), S_OK);
        graph->AddFilter(hold.Get(), "MP4 Metadata");
        EXPECT_EQ(ConnectPinToFilterDirect(graph.Get(), demux->MetaPin(), hold.Get(), nullptr), S_OK);
    }
    IPin* Out() { return overlay->OutputPin(); }
};

class CMapReceiver : public QObject, public CMessageTarget {
public:
    CMapReceiver() : CMessageTarget(this) {}
    bool event(QEvent* e) override { return DispatchWindowMessage(e) || QObject::event(e); }
    std::vector<MapGpsPoint> points;

protected:
    LRESULT OnWindowMessage(UINT msg, WPARAM wParam, LPARAM) override
    {
        if (msg == WM_MAP_GPSPOINT) points.push_back(*reinterpret_cast<const MapGpsPoint*>(wParam));
        return 0;
    }
};

QString Text(const char16_t* field) { return QString::fromUtf16(field); }

} // namespace

TEST(MP4Overlay, LayoutOfTheTwoPanels)
{
    CMP4VideoMetaTrans overlay;
    auto l = overlay.GetLayout();
    EXPECT_EQ(l.fontHeight, 29);
    EXPECT_EQ(l.columns, (std::array<int32_t, 5>{2, 213, 408, 506, 604}));
    EXPECT_EQ(l.rows, (std::array<int32_t, 3>{0, 33, 66}));
    EXPECT_EQ(l.labelX, 343);
    EXPECT_EQ(l.labelY, 2);
    overlay.SetPanelLayout(1);
    overlay.UpdateLayout();
    l = overlay.GetLayout();
    EXPECT_EQ(l.columns[1], 229);
    EXPECT_EQ(l.columns[2], 506);
    EXPECT_EQ(l.columns[4], 506);
    EXPECT_EQ(l.labelX, 132);
    overlay.SetPanelSize(800, 100);
    overlay.UpdateLayout();
    EXPECT_EQ(overlay.GetLayout().fontHeight, 32);
}

TEST(MP4Overlay, FramesFollowTheRenderersRowLength)
{
    // A renderer asking for 768-pixel rows gets 768 x 100 frames with the panel in the first 700 columns.
    PanelGraph g(Media("meta.mov"));
    g.overlay->SetDateSource(3, true, g.demux->GetCreationTime());
    const CMediaType wide = PanelType(768, 100);
    auto sink = g.Sink(g.Out(), 768 * 100 * 4, &wide);
    auto video = g.Sink(g.demux->VideoPin()); // the records come with the video samples
    g.RunToEnd({sink.Get(), video.Get()});
    const auto frames = sink->Samples();
    ASSERT_EQ(frames.size(), 50u);
    EXPECT_EQ(frames[0].length, 768 * 100 * 4);
    EXPECT_EQ(g.overlay->BufferWidth(), 768);
    // Nothing is drawn past the panel's width; something is drawn before it. Rows are bottom-up.
    int lit = 0, outside = 0;
    const auto& px = frames[0].data;
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 768; ++x) {
            const uint8_t r = px[(size_t(y) * 768 + x) * 4 + 2];
            if (r > 100) (x < 700 ? lit : outside)++;
        }
    EXPECT_GT(lit, 500);
    EXPECT_EQ(outside, 0);

    // Bottom-up rows of a different height, or top-down rows, are refused.
    for (const CMediaType& bad : {PanelType(700, -100), PanelType(700, 50), PanelType(640, 100)}) {
        PanelGraph h(Media("meta.mov"));
        ComPtr<CRecordingSink> s(new CRecordingSink());
        h.graph->AddFilter(s.Get(), QString());
        ComPtr<IPin> in;
        FindUnconnectedPin(s.Get(), PINDIR_INPUT, &in);
        EXPECT_TRUE(FAILED(h.graph->ConnectDirect(h.Out(), in.Get(), &bad)));
    }
}

TEST(MP4Overlay, AFormatWiderThanTheBufferSkipsTheFrame)
{
    ComPtr<CMP4VideoMetaTrans> overlay(new CMP4VideoMetaTrans());
    ASSERT_NE(overlay->GetPin(1), nullptr);
    ComPtr<CMemAllocator> alloc(new CMemAllocator());
    ALLOCATOR_PROPERTIES want, got;
    want.cBuffers = 2;
    want.cbBuffer = 700 * 100 * 4;
    want.cbAlign = 1;
    ASSERT_EQ(alloc->SetProperties(&want, &got), S_OK);
    ASSERT_EQ(alloc->Commit(), S_OK);
    ComPtr<IMediaSample> in, out;
    ASSERT_EQ(alloc->GetBuffer(&in, nullptr, nullptr, 0), S_OK);
    ASSERT_EQ(alloc->GetBuffer(&out, nullptr, nullptr, 0), S_OK);
    uint8_t record[kMP4MetaSampleSize];
    EncodeMP4MetaSample(MP4MetaSample{}, record);
    BYTE* p = nullptr;
    in->GetPointer(&p);
    std::memcpy(p, record, sizeof record);
    in->SetActualDataLength(long(sizeof record));
    REFERENCE_TIME a = 0, b = 1;
    in->SetTime(&a, &b);
    // The renderer changes to 1400-pixel rows, but the buffer holds 700.
    const CMediaType wider = PanelType(1400, 100);
    out->SetMediaType(&wider);
    BYTE* o = nullptr;
    out->GetPointer(&o);
    std::memset(o, 0x5A, size_t(out->GetSize()));
    EXPECT_EQ(overlay->Transform(in.Get(), out.Get()), S_FALSE);
    EXPECT_EQ(overlay->BufferWidth(), 1400);
    for (long i = 0; i < out->GetSize(); i += 997) ASSERT_EQ(o[i], 0x5A) << i;
    // Samples before the segment start and preroll samples are not drawn either.
    a = -400000;
    in->SetTime(&a, &b);
    EXPECT_EQ(overlay->Transform(in.Get(), out.Get()), S_FALSE);
    in = nullptr;
    out = nullptr;
    alloc->Decommit();
}

TEST(MP4Overlay, MapPointsOnAttachAndWhenThePositionChanges)
{
    Player p;
    ASSERT_EQ(p.Build(Media("nmea_gga.mov")), S_OK) << p.graph.ErrorText().toStdString();
    p.graph.SetPanelLayout(1);
    ASSERT_EQ(p.graph.Pause(), S_OK);
    ASSERT_EQ(p.ShownFrame(0), 0);
    CMapReceiver map;
    p.graph.Overlay()->SetMapWindow(&map); // posts the position on screen at once
    // Paused: every seek to another position posts it; the same position again posts nothing.
    for (int64_t frame : {30, 31, 60}) {
        ASSERT_EQ(p.graph.SeekToFrame(frame), S_OK);
        ASSERT_EQ(p.ShownFrame(frame), frame);
    }
    vokt::test::ProcessEventsUntil([&] { return map.points.size() >= 3; }, 10000);
    ASSERT_EQ(map.points.size(), 3u);
    const QString deg(QChar(0x00B0));
    EXPECT_EQ(map.points[0].latitudeValid, 1);
    EXPECT_NEAR(map.points[0].latitude, -(33 + 45.123 / 60), 1e-4);
    EXPECT_NEAR(map.points[0].longitude, 151 + 12.456 / 60, 1e-4);
    EXPECT_EQ(Text(map.points[0].latitudeText), "33" + deg + " 45' 07.4\" S");
    EXPECT_EQ(Text(map.points[0].altitudeText), "123.4 m");
    EXPECT_EQ(Text(map.points[0].speedText), "18.5 km/h");
    EXPECT_EQ(Text(map.points[0].directionText), "") << "attaching gives the position, speed and height only";
    // The cue without a fix: no position.
    EXPECT_EQ(map.points[1].latitudeValid, 0);
    EXPECT_EQ(map.points[1].latitude, MapGpsPoint::kNone);
    EXPECT_EQ(Text(map.points[1].latitudeText), "");
    EXPECT_EQ(Text(map.points[2].longitudeText), "00" + deg + " 01' 15.0\" W");
    EXPECT_EQ(Text(map.points[2].directionText), "5.5" + deg + " T");

    // A point still queued when the map window goes never reaches it.
    CMapReceiver other;
    p.graph.Overlay()->SetMapWindow(nullptr);
    p.graph.Overlay()->SetMapWindow(&other);
    p.graph.Overlay()->SetMapWindow(nullptr);
    Pump(50);
    EXPECT_TRUE(other.points.empty());
    QString position;
    ASSERT_TRUE(p.graph.Overlay()->GetGpsPositionText(&position));
    EXPECT_EQ(position, "-0.00833,-0.02083");
    p.graph.Stop();
}

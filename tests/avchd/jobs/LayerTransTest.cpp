// The AVCHD burn-in layer on frames built in memory: setters and their clamps, the layouts' arithmetic,
// time-stamp repair and dropped frames, frames left alone (no record, scene display, unstamped decoder),
// each frame drawn from its own record, transparency, ARGB input and the still-picture path.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <cstring>
#include <map>

#include "avchd/AVCLayerTrans.h"
#include "foundation/Images.h"
#include "platform/graph/FilterGraph.h"
#include "platform/graph/FormatBlocks.h"
#include "platform/graph/GraphInterfaces.h"
#include "platform/graph/MediaSample.h"
#include "tests/foundation/QStringPrinter.h"

namespace {

constexpr REFERENCE_TIME k25LayerTrans = 400000;

uint8_t Bcd(int v) { return uint8_t((v / 10) << 4 | (v % 10)); }

// The entries of a picture recorded on 2023-12-31 at 23:59:(50 + second).
MdpmTagTable Entries(int second)
{
    MdpmTagTable t;
    t.Put({0x18, {0x00, 0x20, 0x23, 0x12}});
    t.Put({0x19, {0x31, 0x23, 0x59, Bcd(50 + second)}});
    t.Put({0x13, {0x05, 0x00, 0x00, 0x01}});
    t.Put({0x70, {0x14, 0x02, 0x00, 0x7F}});
    return t;
}

CMediaType VideoType(int w, int h, int bits, const GUID& subtype)
{
    CMediaType mt;
    mt.majortype = MEDIATYPE_Video;
    mt.subtype = subtype;
    VIDEOINFOHEADER v{};
    v.bmiHeader.biSize = 40;
    v.bmiHeader.biWidth = w;
    v.bmiHeader.biHeight = h;
    v.bmiHeader.biPlanes = 1;
    v.bmiHeader.biBitCount = WORD(bits);
    SetVideoInfoFormat(mt, v);
    return mt;
}

// A layer fed frames of one colour; the store holds a record every 400000 whose second steps every 25
// frames.
struct HarnessLayerTrans {
    static constexpr int W = 320, H = 240;
    ComPtr<CAVCLayerTrans> layer{new CAVCLayerTrans()};
    CMetaStore store;
    std::vector<uint8_t> frame;
    int bpp = 3;

    explicit HarnessLayerTrans(uint32_t mask = (1u << ItemRecTime) | (1u << ItemRecDate), int preset = 0, int frames = 200,
                     const GUID& subtype = MEDIASUBTYPE_RGB24)
    {
        bpp = subtype == MEDIASUBTYPE_ARGB32 ? 4 : 3;
        layer->SetVideoSubtype(subtype);
        layer->SetSceneDisplay(0, 5, 0);
        layer->SetFrameRate(25, 1, false);
        layer->SetTextLevels(200, 40, 0, false);
        layer->SetLayout(preset, nullptr, false);
        layer->SetItems(mask, false);
        layer->SetFont(QStringLiteral("Courier New"), 60, 1);
        layer->SetMetaSource(2, 0);
        layer->m_store = &store;
        for (int i = 0; i < frames; ++i)
            store.AddAVCRecord(MakeAVCMetaRecord(REFERENCE_TIME(i) * k25LayerTrans, uint64_t(i) * 3, 0, Entries(i / 25)));
        CMediaType mt = VideoType(W, H, bpp * 8, subtype);
        EXPECT_EQ(layer->CheckInputType(&mt), S_OK);
    }
    void Blank(uint8_t b = 30)
    {
        frame.assign(size_t(W) * H * size_t(bpp), 0);
        for (size_t i = 0; i < frame.size(); i += size_t(bpp)) {
            frame[i] = b;
            frame[i + 1] = 20;
            frame[i + 2] = 10;
            if (bpp == 4) frame[i + 3] = 0x40;
        }
    }
    // A picture whose every pixel differs from its neighbours, changing with the seed (opaque alpha).
    void Pattern(int seed)
    {
        frame.resize(size_t(W) * H * size_t(bpp));
        for (size_t i = 0; i < frame.size(); ++i)
            frame[i] = bpp == 4 && i % 4 == 3 ? 0xFF : uint8_t(i * 7 + (i / (size_t(W) * bpp)) * 13 + size_t(seed) * 3);
    }
    // One frame through the layer: its result and its times as delivered.
    HRESULT Feed(REFERENCE_TIME start, REFERENCE_TIME stop, REFERENCE_TIME* outStart = nullptr,
                 REFERENCE_TIME* outStop = nullptr)
    {
        Blank();
        return FeedAsIs(start, stop, outStart, outStop);
    }
    // The frame as it is through the layer.
    HRESULT FeedAsIs(REFERENCE_TIME start, REFERENCE_TIME stop, REFERENCE_TIME* outStart = nullptr,
                     REFERENCE_TIME* outStop = nullptr)
    {
        HRESULT hr = S_OK;
        ComPtr<IMediaSample> s(new CMediaSample("f", nullptr, &hr, frame.data(), long(frame.size())));
        s->SetActualDataLength(long(frame.size()));
        s->SetTime(&start, &stop);
        hr = layer->Transform(s.Get());
        s->GetTime(&start, &stop);
        if (outStart) *outStart = start;
        if (outStop) *outStop = stop;
        return hr;
    }
    // Rows (top-down) whose pixels differ from the blank frame.
    std::vector<int> ChangedRows() const
    {
        std::vector<int> rows;
        const size_t stride = (size_t(W) * size_t(bpp) + 3) & ~size_t(3);
        for (int y = 0; y < H; ++y) {
            const uint8_t* p = frame.data() + size_t(H - 1 - y) * stride;
            for (int x = 0; x < W; ++x, p += bpp)
                if (p[0] != 30 || p[1] != 20 || p[2] != 10) {
                    rows.push_back(y);
                    break;
                }
        }
        return rows;
    }
    std::vector<uint8_t> Band() const
    {
        const BandRows b = layer->Layout().Band();
        const size_t stride = size_t(W) * size_t(bpp);
        return {frame.begin() + ptrdiff_t(size_t(H - b.bottom) * stride),
                frame.begin() + ptrdiff_t(size_t(H - b.top) * stride)};
    }
};

} // namespace

TEST(AVCLayer, SettersClampAndConvert)
{
    struct Case {
        uint32_t mode, count, inFrames;
        int64_t num, den;
        bool halve;
        REFERENCE_TIME duration;
        uint32_t mode2, frames;
    };
    // Scene counts in seconds become frames at the rate (halved for a halved rate); out-of-range values clamp.
    for (const Case& c : {Case{0, 5, 0, 25, 1, false, 400000, 0, 125}, Case{2, 1500, 7, 25, 1, false, 400000, 1, 999},
                          Case{1, 5, 0, 30000, 1001, false, 333666, 1, 149},
                          Case{1, 5, 0, 50, 1, true, 400000, 1, 125}, Case{0, 3, 0, 0, 0, false, 10000000, 0, 3},
                          Case{1, 10, 1, 60000, 1001, true, 333666, 1, 10}}) {
        ComPtr<CAVCLayerTrans> l(new CAVCLayerTrans());
        l->SetSceneDisplay(c.mode, c.count, c.inFrames);
        l->SetFrameRate(c.num, c.den, c.halve);
        EXPECT_EQ(l->FrameDuration(), c.duration) << c.num << "/" << c.den;
        EXPECT_EQ(l->SceneMode(), c.mode2);
        EXPECT_EQ(l->SceneCount(), c.frames) << c.num << "/" << c.den;
    }
    ComPtr<CAVCLayerTrans> l(new CAVCLayerTrans());
    l->SetTextLevels(300, 236, 0, false);
    EXPECT_EQ(l->TextLevel(), 235u);
    EXPECT_EQ(l->OutlineLevel(), 235u);
    l->SetTimeShift(true, 0, 0, 0, 0, 0, 0);
    EXPECT_FALSE(l->TimeShiftOn()); // all offsets 0: off
    l->SetTimeShift(true, 0, 0, 0, 0, 0, 45);
    EXPECT_TRUE(l->TimeShiftOn());
    l->SetCustomText(QStringLiteral("/m/00001.MTS"), true, 0x0550, QString());
    EXPECT_FALSE(l->CustomTextOn()); // no template: off
    // The type that passes carries the layer's frame rate; other subtypes, formats and top-down frames are refused.
    l->SetFrameRate(25, 1, false);
    CMediaType rgb = VideoType(64, 48, 24, MEDIASUBTYPE_RGB24);
    EXPECT_EQ(l->CheckInputType(&rgb), S_OK);
    VIDEOINFOHEADER v;
    ASSERT_TRUE(ReadVideoInfoHeader({rgb.pbFormat, rgb.cbFormat}, v));
    EXPECT_EQ(v.AvgTimePerFrame, 400000);
    CMediaType argb = VideoType(64, 48, 32, MEDIASUBTYPE_ARGB32);
    EXPECT_EQ(l->CheckInputType(&argb), VFW_E_TYPE_NOT_ACCEPTED);
    CMediaType topDown = VideoType(64, -48, 24, MEDIASUBTYPE_RGB24);
    EXPECT_EQ(l->CheckInputType(&topDown), VFW_E_TYPE_NOT_ACCEPTED);
    EXPECT_EQ(l->CheckInputType(nullptr), E_POINTER);
}

TEST(AVCLayer, FixedLayoutGridAndBand)
{
    struct Case {
        int W, H, preset;
        bool area43;
        PixelAspect aspect;
        int area;
    };
    // 90 % of 1920 and 80 % of 1280; with the 4:3 area (4 x 90 x 1080 + 150) / 300 = 1296; anamorphic 1440
    // x 1080 with 4:3 pixels keeps 90 % of its width and narrows nothing.
    for (const Case& c : {Case{1920, 1080, 2, false, {1, 1}, 1728}, Case{1280, 720, 1, false, {1, 1}, 1024},
                          Case{1920, 1080, 2, true, {1, 1}, 1296}, Case{1440, 1080, 2, false, {4, 3}, 1296}}) {
        CAVCMetaItems s(AVCItemVariant::Layer);
        s.SetPositions(c.preset, nullptr, c.area43);
        CAVCBurnInLayout l;
        ASSERT_TRUE(l.Prepare(s, c.W, c.H, c.aspect, 1u << ItemFileProgress, false, nullptr, 0, QString()));
        EXPECT_EQ(l.TextAreaWidth(), c.area) << c.W;
        const int w = (55 * c.H + 500) / 1000, B = l.CellHeight();
        const int v = c.preset == 1 ? 80 : 90;
        const int C = c.H * (v + (100 - v) / 2) / 100 - B;
        EXPECT_EQ(l.Rows(), (std::array<int, 6>{C - 2 * w, C - w, C, C - 5 * w, C - 4 * w, C - 3 * w}));
        EXPECT_EQ(l.Columns()[0], (c.W - c.area) / 2);
        EXPECT_EQ(l.ItemX(ItemFrameType), l.Columns()[0] + 11 * l.CharWidth() + 6);
        EXPECT_EQ(l.ItemY(ItemLatitude), l.Rows()[3]);
        // The band runs from the top row in use (r0 without GPS items) to below the last row.
        EXPECT_EQ(l.Band().top, C - 2 * w - 4);
        EXPECT_EQ(l.Band().bottom, std::min(C + B + 4, c.H));
    }
    // Latitude on: the band reaches up to row r3.
    CAVCMetaItems s(AVCItemVariant::Layer);
    CAVCBurnInLayout l;
    ASSERT_TRUE(l.Prepare(s, 1920, 1080, {1, 1}, 1u << ItemLatitude, false, nullptr, 0, QString()));
    EXPECT_EQ(l.Band().top, l.Rows()[3] - 4);
}

TEST(AVCLayer, FreeLayoutPositionsAndAspect)
{
    CAVCMetaItems s(AVCItemVariant::Layer);
    s.SetPositions(0, nullptr, false);
    s.fontHeight = 50;
    CAVCBurnInLayout square, wide;
    const uint32_t mask = 1u << ItemRecDate; // default place (35 %, 15 %)
    ASSERT_TRUE(square.Prepare(s, 1440, 1080, {1, 1}, mask, false, nullptr, 0, QString()));
    ASSERT_TRUE(wide.Prepare(s, 1440, 1080, {4, 3}, mask, false, nullptr, 0, QString()));
    const int c = (1080 * 50 + 500) / 1000;
    EXPECT_EQ(square.ItemX(ItemRecDate), (1440 * 35 + 50) / 100);
    EXPECT_EQ(square.ItemY(ItemRecDate), 1080 - (1080 * 15 + 50) / 100 - c);
    EXPECT_EQ(square.Band().top, square.ItemY(ItemRecDate) - 4);
    EXPECT_EQ(square.Band().bottom, square.ItemY(ItemRecDate) + square.CellHeight() + 4);
    // 4:3 pixels: characters are made 3/4 as wide as the font's own "8".
    EXPECT_NEAR(wide.CharWidth(), (square.CharWidth() * 3 + 2) / 4, 1);
    // Nothing selected: no band, frames stay as they are.
    CAVCBurnInLayout none;
    ASSERT_TRUE(none.Prepare(s, 1440, 1080, {1, 1}, 0, false, nullptr, 0, QString()));
    EXPECT_TRUE(none.Band().Empty());
}

TEST(AVCLayer, TimeStampRepairAndDroppedFrames)
{
    struct Frame {
        REFERENCE_TIME start, stop;
        HRESULT result;
        REFERENCE_TIME outStart, outStop;
    };
    struct Case {
        const char* name;
        std::vector<Frame> frames;
        uint64_t skipped;
    };
    const Case cases[] = {
        {"unit-length stops get the frame duration",
         {{k25LayerTrans, k25LayerTrans + 1, S_OK, k25LayerTrans, 2 * k25LayerTrans}, {2 * k25LayerTrans, 2 * k25LayerTrans + 1, S_OK, 2 * k25LayerTrans, 3 * k25LayerTrans},
          {9 * k25LayerTrans, 9 * k25LayerTrans + 1, S_OK, 9 * k25LayerTrans, 10 * k25LayerTrans}},
         0},
        {"a first frame stamped 0 with a late stop starts a frame before it",
         {{0, 3 * k25LayerTrans, S_OK, 2 * k25LayerTrans, 3 * k25LayerTrans}},
         0},
        {"short frames at the start are lengthened",
         {{0, 1000, S_OK, 0, k25LayerTrans}, {k25LayerTrans, k25LayerTrans + 1000, S_OK, k25LayerTrans, 2 * k25LayerTrans}},
         0},
        {"short against the gap to the previous frame",
         {{0, k25LayerTrans, S_OK, 0, k25LayerTrans}, {k25LayerTrans, 2 * k25LayerTrans, S_OK, k25LayerTrans, 2 * k25LayerTrans}, {2 * k25LayerTrans, 2 * k25LayerTrans, S_OK, 2 * k25LayerTrans, 2 * k25LayerTrans},
          {3 * k25LayerTrans, 4 * k25LayerTrans, S_OK, 3 * k25LayerTrans, 4 * k25LayerTrans}, {8 * k25LayerTrans, 8 * k25LayerTrans + 1000, S_OK, 8 * k25LayerTrans, 9 * k25LayerTrans}},
         0},
        {"a frame earlier than the previous one is dropped, an equal one passes",
         {{0, k25LayerTrans, S_OK, 0, k25LayerTrans}, {2 * k25LayerTrans, 3 * k25LayerTrans, S_OK, 2 * k25LayerTrans, 3 * k25LayerTrans}, {k25LayerTrans, 2 * k25LayerTrans, S_FALSE, k25LayerTrans, 2 * k25LayerTrans},
          {2 * k25LayerTrans, 3 * k25LayerTrans, S_OK, 2 * k25LayerTrans, 3 * k25LayerTrans}},
         1},
    };
    for (const Case& c : cases) {
        HarnessLayerTrans h;
        for (const Frame& f : c.frames) {
            REFERENCE_TIME s = 0, e = 0;
            EXPECT_EQ(h.Feed(f.start, f.stop, &s, &e), f.result) << c.name << " at " << f.start;
            EXPECT_EQ(s, f.outStart) << c.name << " at " << f.start;
            EXPECT_EQ(e, f.outStop) << c.name << " at " << f.start;
        }
        EXPECT_EQ(h.layer->GetSkippedFrameCount(), c.skipped) << c.name;
    }
    // Progress is the highest block among the records drawn.
    HarnessLayerTrans h;
    h.Feed(5 * k25LayerTrans, 6 * k25LayerTrans);
    h.Feed(6 * k25LayerTrans, 7 * k25LayerTrans);
    EXPECT_EQ(h.layer->GetCurrentPosition(), 18u);
}

TEST(AVCLayer, UnstampedDecoderAbortsWithAFailure)
{
    HarnessLayerTrans h;
    ComPtr<IGraphBuilder> graph;
    ASSERT_EQ(CreateFilterGraph(&graph), S_OK);
    ASSERT_EQ(graph->AddFilter(h.layer.Get(), QStringLiteral("AVC layer")), S_OK);
    REFERENCE_TIME s = 0, e = 0;
    EXPECT_EQ(h.Feed(0, 5, &s, &e), S_OK);
    EXPECT_EQ(e, 5); // delivered unchanged
    EXPECT_TRUE(h.ChangedRows().empty());
    EXPECT_TRUE(h.layer->IncompatibleDecoder());
    auto events = graph.As<IMediaEventEx>();
    ASSERT_TRUE(events);
    long code = 0;
    LONG_PTR p1 = 0, p2 = 0;
    bool aborted = false;
    while (SUCCEEDED(events->GetEvent(&code, &p1, &p2, 0))) {
        if (code == EC_ERRORABORT) {
            aborted = true;
            EXPECT_TRUE(FAILED(HRESULT(p1))); // a failure the job can show, not 0
        }
        events->FreeEventParams(code, p1, p2);
    }
    EXPECT_TRUE(aborted);
    graph->RemoveFilter(h.layer.Get());
    // A stop of 10 is a stamped frame.
    HarnessLayerTrans g;
    EXPECT_EQ(g.Feed(0, 10), S_OK);
    EXPECT_FALSE(g.layer->IncompatibleDecoder());
    EXPECT_FALSE(g.ChangedRows().empty());
}

TEST(AVCLayer, DrawsOnlyInTheBandAndOnlyFramesWithRecords)
{
    // Every changed row lies in the band; frames without a record stay untouched, even with a logo.
    QImage logoPicture(16, 16, QImage::Format_ARGB32_Premultiplied);
    logoPicture.fill(qRgba(255, 0, 0, 255));
    CImage logo(logoPicture);
    for (int preset : {0, 2}) {
        HarnessLayerTrans h((1u << ItemRecTime) | (1u << ItemRecDate) | (1u << ItemTimecode) | (1u << ItemIris), preset, 0);
        for (int i = 10; i < 20; ++i)
            h.store.AddAVCRecord(MakeAVCMetaRecord(REFERENCE_TIME(i) * k25LayerTrans, uint64_t(i), 0, Entries(0)));
        h.layer->SetLogoImage(&logo, 10 << 8 | 50, 0, 0);
        h.layer->PrepareGlyphs(HarnessLayerTrans::W, HarnessLayerTrans::H);
        // Before the first record: nothing is drawn, not even the logo.
        ASSERT_EQ(h.Feed(0, k25LayerTrans), S_OK);
        EXPECT_TRUE(h.ChangedRows().empty()) << preset;
        ASSERT_EQ(h.Feed(10 * k25LayerTrans, 11 * k25LayerTrans), S_OK);
        const auto rows = h.ChangedRows();
        ASSERT_FALSE(rows.empty()) << preset;
        const BandRows band = h.layer->Layout().Band();
        EXPECT_GE(rows.front(), band.top) << preset;
        EXPECT_LT(rows.back(), band.bottom) << preset;
        EXPECT_EQ(h.layer->Items().Text(ItemRecDate), QStringLiteral("31/12/2023"));
    }
}

TEST(AVCLayer, EachFrameGetsItsOwnRecord)
{
    // The second steps every 25 frames: the drawn band changes exactly there and nowhere else.
    HarnessLayerTrans h;
    h.layer->PrepareGlyphs(HarnessLayerTrans::W, HarnessLayerTrans::H);
    std::vector<uint8_t> previous;
    std::vector<int> changes;
    for (int i = 0; i < 80; ++i) {
        ASSERT_EQ(h.Feed(REFERENCE_TIME(i) * k25LayerTrans, REFERENCE_TIME(i + 1) * k25LayerTrans), S_OK);
        auto band = h.Band();
        if (i > 0 && band != previous) changes.push_back(i);
        previous = std::move(band);
    }
    EXPECT_EQ(changes, (std::vector<int>{25, 50, 75}));
    EXPECT_EQ(h.layer->Items().Text(ItemRecTime), QStringLiteral("23:59:53"));
}

TEST(AVCLayer, SceneDisplayDrawsTheStartOnly)
{
    HarnessLayerTrans h;
    h.layer->SetSceneDisplay(1, 5, 0);
    h.layer->SetFrameRate(25, 1, false);
    int drawn = 0, firstUntouched = -1;
    for (int i = 0; i < 130; ++i) {
        h.Feed(REFERENCE_TIME(i) * k25LayerTrans, REFERENCE_TIME(i + 1) * k25LayerTrans);
        if (!h.ChangedRows().empty()) ++drawn;
        else if (firstUntouched < 0) firstUntouched = i;
    }
    EXPECT_EQ(drawn, 125);
    EXPECT_EQ(firstUntouched, 125);
}

TEST(AVCLayer, TransparencyBackgroundAndArgb)
{
    // Opaque text: the brightest pixel is the text grey. Half transparent: halfway to the picture.
    HarnessLayerTrans opaque, half;
    half.layer->SetTextLevels(200, 40, 50, false);
    opaque.Feed(0, k25LayerTrans);
    half.Feed(0, k25LayerTrans);
    auto maxRed = [](const HarnessLayerTrans& h) {
        int m = 0;
        for (size_t i = 0; i < h.frame.size(); i += size_t(h.bpp)) m = std::max(m, int(h.frame[i + 2]));
        return m;
    };
    EXPECT_EQ(maxRed(opaque), 200);
    EXPECT_EQ(maxRed(half), (200 * 50 + 10 * 50) / 100);
    // A background box: the pixels around the text take the outline grey.
    HarnessLayerTrans box;
    box.layer->SetTextLevels(200, 40, 0, true);
    box.Feed(0, k25LayerTrans);
    size_t grey = 0;
    for (size_t i = 0; i < box.frame.size(); i += 3) grey += box.frame[i] == 40 && box.frame[i + 2] == 40;
    EXPECT_GT(grey, 500u);
    // ARGB input: the band's alpha becomes opaque when the text is opaque, and is kept when it is blended.
    for (int t : {0, 30}) {
        HarnessLayerTrans a((1u << ItemRecTime) | (1u << ItemRecDate), 0, 10, MEDIASUBTYPE_ARGB32);
        a.layer->SetTextLevels(200, 40, t, false);
        ASSERT_EQ(a.Feed(0, k25LayerTrans), S_OK);
        const BandRows band = a.layer->Layout().Band();
        const uint8_t* row = a.frame.data() + size_t(HarnessLayerTrans::H - 1 - band.top) * HarnessLayerTrans::W * 4;
        EXPECT_EQ(row[3], t == 0 ? 0xFF : 0x40) << t;
        EXPECT_EQ(a.frame[3], 0x40); // outside the band
    }
}

TEST(AVCLayer, TextsDrawnOntoTheFrameEqualTheCanvasDrawing)
{
    // Opaque outlined texts alone go straight onto the frame's rows; a fully transparent logo sends the
    // same texts through the band canvas. Both give the same bytes on a busy picture, frame after frame
    // (the time steps at frame 25), in both pixel formats.
    const uint32_t mask = (1u << ItemRecTime) | (1u << ItemRecDate) | (1u << ItemTimecode) | (1u << ItemIris);
    QImage clearPicture(16, 16, QImage::Format_ARGB32_Premultiplied);
    clearPicture.fill(Qt::transparent);
    CImage clear(clearPicture);
    for (const GUID& subtype : {MEDIASUBTYPE_RGB24, MEDIASUBTYPE_ARGB32}) {
        HarnessLayerTrans straight(mask, 0, 40, subtype), canvas(mask, 0, 40, subtype);
        canvas.layer->SetLogoImage(&clear, 50 << 8 | 10, 0, 0);
        for (HarnessLayerTrans* h : {&straight, &canvas}) {
            // Small enough for the texts not to reach each other.
            h->layer->SetFont(QStringLiteral("Courier New"), 24, 1);
            h->layer->PrepareGlyphs(HarnessLayerTrans::W, HarnessLayerTrans::H);
        }
        for (int i = 0; i < 30; ++i) {
            for (HarnessLayerTrans* h : {&straight, &canvas}) {
                h->Pattern(i);
                ASSERT_EQ(h->FeedAsIs(REFERENCE_TIME(i) * k25LayerTrans, REFERENCE_TIME(i + 1) * k25LayerTrans), S_OK);
            }
            HarnessLayerTrans untouched(mask, 0, 0, subtype);
            untouched.Pattern(i);
            ASSERT_NE(straight.frame, untouched.frame) << i;
            ASSERT_EQ(straight.frame, canvas.frame) << i << (subtype == MEDIASUBTYPE_RGB24 ? " RGB24" : " ARGB32");
        }
    }
}

TEST(AVCLayer, StillDrawsTheBandOfTheSameRecord)
{
    // A still drawn from a frame's entries and date equals the streamed frame's band but for the file
    // progress, which the still does not show here.
    const uint32_t mask = (1u << ItemRecTime) | (1u << ItemRecDate) | (1u << ItemIris) | (1u << ItemTimecode);
    HarnessLayerTrans h(mask);
    h.Feed(0, k25LayerTrans);
    const auto streamed = h.Band();

    ComPtr<CAVCLayerTrans> still(new CAVCLayerTrans());
    still->SetSceneDisplay(0, 5, 0);
    still->SetFrameRate(25, 1, false);
    still->SetTextLevels(200, 40, 0, false);
    still->SetLayout(0, nullptr, false);
    still->SetItems(mask, false);
    still->SetFont(QStringLiteral("Courier New"), 60, 1);
    still->SetMetaSource(2, 0);
    still->m_sourceWidth = HarnessLayerTrans::W;
    still->m_sourceHeight = HarnessLayerTrans::H;
    h.Blank();
    AVCRecDate date;
    date.year = 2023, date.month = 12, date.day = 31, date.hour = 23, date.minute = 59, date.second = 50;
    still->RenderStill(24, Entries(0), h.frame.data(), 1080, 0, 0, date);
    EXPECT_EQ(h.Band(), streamed);
    EXPECT_EQ(still->Items().Text(ItemRecTime), QStringLiteral("23:59:50"));
}

// The layouts, item texts and drawing of the HDV burn-in layer and transparent overlay, on frames and
// samples built in memory: layout arithmetic, setters and their clamps, the frames the layer drops or
// leaves alone, transparency, file dates, and the overlay's opacity, frame rate and crop.
#include <gtest/gtest.h>

#include <QDateTime>
#include <cstring>

#include "foundation/BurnInCanvas.h"
#include "hdv/M2TAlphaGraph.h"
#include "hdv/M2TAlphaTrans.h"
#include "hdv/M2TBurnInDrawing.h"
#include "hdv/M2TBurnInGraph.h"
#include "hdv/M2TLayerTrans.h"
#include "platform/graph/FormatBlocks.h"
#include "platform/graph/MediaSample.h"
#include "tests/foundation/QStringPrinter.h"
#include "tests/hdv/HdvTestPackets.h"

using namespace hdv;
using hdvtest::Append;
using hdvtest::Bytes;

namespace {

// The sample of one picture: the frame pack (2009-12-31 23:59:30, time code 01:00:00;05) and a camera list.
Bytes AuxSample()
{
    Bytes d = hdvtest::MakeFramePack(1, 0x77, 4, 0x0700, {0x45, 0x00, 0x00, 0x01});
    Append(d, Bytes{0x4A, 10, 0x70, 0x08, 0x35, 0x64, 0x8B, 0x7F, 0xFF, 0xFF, 0x00, 0x01});
    Append(d, Bytes{0x01, 0x12, 0x34, 0x56, 0x78});
    return d;
}

CMediaType Rgb24(int w, int h)
{
    CMediaType mt;
    mt.majortype = MEDIATYPE_Video;
    mt.subtype = MEDIASUBTYPE_RGB24;
    VIDEOINFOHEADER v{};
    v.bmiHeader.biSize = 40;
    v.bmiHeader.biWidth = w;
    v.bmiHeader.biHeight = h;
    v.bmiHeader.biPlanes = 1;
    v.bmiHeader.biBitCount = 24;
    SetVideoInfoFormat(mt, v);
    return mt;
}

// A layer fed frames of a constant colour; the store holds a record at every 400000.
struct LayerHarness {
    static constexpr int W = 320, H = 240;
    ComPtr<CM2TLayerTrans> layer{new CM2TLayerTrans()};
    CM2TMetaStore store;
    Bytes frame;
    explicit LayerHarness(uint32_t mask = 0x77FF, int mode = 0)
    {
        uint8_t pos[64] = {};
        for (int b = 0; b < 16; ++b) {
            pos[2 * b] = uint8_t(5 + 5 * (b % 6));
            pos[2 * b + 1] = uint8_t(10 + 10 * (b / 6));
        }
        layer->SetPositions(mode, pos, false);
        layer->SetItems(mask, false);
        layer->SetTextLevels(200, 40, 0, false);
        layer->SetFont(QStringLiteral("Courier New"), 60, 1);
        layer->m_store = &store;
        layer->m_pixelX = layer->m_pixelY = 1;
        layer->SetMetaSource(2);
        Bytes aux = AuxSample();
        for (int i = 0; i < 40; ++i) store.AddRecord(aux.data(), aux.size(), REFERENCE_TIME(i) * 400000);
        CMediaType mt = Rgb24(W, H);
        EXPECT_EQ(layer->CheckInputType(&mt), S_OK);
    }
    // One frame of colour (10, 20, 30) through the layer; its result.
    HRESULT Feed(REFERENCE_TIME start, REFERENCE_TIME stop, uint8_t b = 30)
    {
        frame.assign(size_t(W) * H * 3, 0);
        for (size_t i = 0; i < frame.size(); i += 3) frame[i] = b, frame[i + 1] = 20, frame[i + 2] = 10;
        HRESULT hr = S_OK;
        ComPtr<IMediaSample> s(new CMediaSample("f", nullptr, &hr, frame.data(), long(frame.size())));
        s->SetActualDataLength(long(frame.size()));
        s->SetTime(&start, &stop);
        return layer->Transform(s.Get());
    }
    size_t ChangedBytes(uint8_t b = 30) const
    {
        size_t n = 0;
        for (size_t i = 0; i < frame.size(); i += 3) n += frame[i] != b || frame[i + 1] != 20 || frame[i + 2] != 10;
        return n;
    }
};

} // namespace

TEST(HdvDrawing, FixedLayoutArithmetic)
{
    struct Case {
        int W, H, mode;
        bool area43;
        int textArea, firstColumn, bottomEdge;
    };
    // 90 % on 1280 x 720: a 1152-pixel area from x = 64, the last row ending at 95 % of the height.
    // 80 % with the 4:3 area on 1920 x 1080: (4 x 80 x 1080 + 150) / 300 = 1152 pixels, centred.
    for (const Case& c : {Case{1280, 720, 2, false, 1152, 64, 684}, Case{1920, 1080, 1, true, 1152, 384, 972}}) {
        CM2TBurnInDrawing d;
        d.SetPositions(c.mode, nullptr, c.area43);
        ASSERT_TRUE(d.Prepare(c.W, c.H, {1, 1}, false));
        EXPECT_EQ(d.TextAreaWidth(), c.textArea);
        EXPECT_EQ(d.Columns()[0], c.firstColumn);
        EXPECT_EQ(d.Rows()[2] + d.CellHeight(), c.bottomEdge);
        EXPECT_EQ(d.Rows()[1], d.Rows()[2] - d.FontPixels());
        EXPECT_EQ(d.Band().top, d.Rows()[0] - 4);
    }
    // The columns: 43 characters centred and the text area centred in them.
    // 43 characters of 20 pixels centred (left edge 210) and a 1152-pixel area (left edge 64): the columns
    // after the second spread towards the area's edge.
    const auto c = TitleSafeColumns(1280, 20, 1152);
    EXPECT_EQ(c, (std::array<int, 6>{64, 290, 397, 710, 903, 1096}));
}

TEST(HdvDrawing, AdvancedLayoutBandAndPositions)
{
    CM2TBurnInDrawing d;
    d.SetPositions(0, nullptr, false);
    d.SetItems(0, false);
    ASSERT_TRUE(d.Prepare(1440, 1080, {1, 1}, false));
    EXPECT_TRUE(d.Band().Empty()); // nothing selected: frames stay as they are
    d.SetItems(1u << 5, false);    // Rec date at its default (35 %, 15 %)
    ASSERT_TRUE(d.Prepare(1440, 1080, {1, 1}, false));
    // 35 % of 1440 from the left; its 54-pixel text (5 % of 1080) ends 15 % of 1080 above the bottom.
    EXPECT_EQ(d.ItemX(kItemRecDate), 504);
    EXPECT_EQ(d.ItemY(kItemRecDate), 864);
    // The band: from 4 rows above the text to 4 below its 61-row cell (Courier New's metrics at 54 pixels).
    EXPECT_EQ(d.Band().top, 860);
    EXPECT_EQ(d.CellHeight(), 61);
    EXPECT_EQ(d.Band().bottom, 929);
    // The date drawn with its outline, on a canvas of the whole frame: every pixel it reaches lies in
    // the band, and its ink starts near the item's corner.
    CBurnInCanvas canvas;
    ASSERT_TRUE(canvas.Create(1440, BandRows{0, 1080}));
    canvas.Fill(qRgb(0, 0, 0));
    ASSERT_NE(d.Glyphs(), nullptr);
    const std::vector<BurnInText> texts{{d.ItemX(kItemRecDate), d.ItemY(kItemRecDate), QStringLiteral("31/12/2009")}};
    DrawOutlinedTexts(canvas, texts, *d.Glyphs(), 200, 40, false, d.Margin());
    int top = 1080, bottom = -1, left = 1440;
    for (int y = 0; y < 1080; ++y)
        for (int x = 0; x < 1440; ++x)
            if (qGray(canvas.Image().pixel(x, y)) != 0) {
                top = std::min(top, y);
                bottom = std::max(bottom, y);
                left = std::min(left, x);
            }
    ASSERT_GE(bottom, 0);
    EXPECT_GE(top, 860);
    EXPECT_LT(bottom, d.Band().bottom);
    EXPECT_LE(top, 864 + 54 / 2);
    EXPECT_GE(left, 504 - 2);
    EXPECT_LE(left, 504 + d.CharWidth());
}

TEST(HdvDrawing, PixelAspects)
{
    // 1440 x 1080 with 4:3 pixels: decoded at 1088 lines it keeps 4:3 (the layer counts the source as 1088),
    // resized to 1920 x 1080 the pixels are square.
    EXPECT_EQ(ScaledPixelAspect(4, 3, 1440, 1088, 1440, 1088).x, 4u);
    const PixelAspect sq = ScaledPixelAspect(4, 3, 1440, 1080, 1920, 1080);
    EXPECT_EQ(sq.x, 1u);
    EXPECT_EQ(sq.y, 1u);
    struct Case {
        int w, h;
        uint32_t packed;
    };
    // The MPEG-2 encoder's pixel aspect of a resized 1080 source.
    for (const Case& c : {Case{720, 480, 32u << 16 | 27}, Case{720, 576, 64u << 16 | 45}}) {
        EXPECT_EQ(EncoderPixelAspect(ScaledPixelAspect(4, 3, 1440, 1080, c.w, c.h)), c.packed) << c.h;
    }
    // Terms that do not reduce below 16 bits are halved together.
    EXPECT_EQ(EncoderPixelAspect({100000, 99991}), 50000u << 16 | 49995u);
    EXPECT_EQ(EncoderPixelAspect({131075, 3}), 32768u << 16 | 1u); // never a term of 0
}

TEST(HdvDrawing, ItemTexts)
{
    BurnInTextSettings s;
    s.dropNotation = 0;
    // The layer prints codes 4 and 0 with drop-frame separators, the overlay codes 4 and 8; code 0 counts
    // as 29.97 drop-frame in both.
    EXPECT_EQ(BurnInProgressText(17982, 0, s, false), QStringLiteral("00:10:00;00"));
    EXPECT_EQ(BurnInProgressText(17982, 0, s, true), QStringLiteral("00:10:00:00"));
    EXPECT_EQ(BurnInProgressText(60, 8, s, true), QStringLiteral("00:00:01;00"));
    EXPECT_EQ(BurnInProgressText(60, 8, s, false), QStringLiteral("00:00:01:00"));
    s.dropNotation = 1;
    EXPECT_EQ(BurnInProgressText(30, 4, s, false), QStringLiteral("00;00;01;00"));
    s.frameNumber = true;
    EXPECT_EQ(BurnInProgressText(42, 4, s, false), QStringLiteral("         42"));
    QString still = QStringLiteral("kept");
    EXPECT_FALSE(StillProgressText(~uint64_t(0), &still));
    EXPECT_EQ(still, QStringLiteral("kept"));
    EXPECT_TRUE(StillProgressText(90000 * 3661 + 45, &still));
    EXPECT_EQ(still, QStringLiteral("01:01:01.001"));
    EXPECT_EQ(BurnInFrameTypeText(5, false), QString());
    EXPECT_EQ(BurnInFrameTypeText(5, true), QStringLiteral("E"));
    struct Zone {
        uint8_t byte;
        bool has;
        int minutes;
    };
    for (const Zone& z : {Zone{0x49, true, 540}, Zone{0x09, true, 570}, Zone{0x63, true, -60}, Zone{0xFF, false, 0},
                          Zone{0x25, false, 0}}) {
        const uint8_t pack[5] = {0x62, z.byte, 0x31, 0x12, 0x09};
        int m = 0;
        EXPECT_EQ(RecDateUtcOffset(pack, &m), z.has) << int(z.byte);
        if (z.has) { EXPECT_EQ(m, z.minutes) << int(z.byte); }
    }
    struct Year {
        uint8_t byte;
        int year;
    };
    for (const Year& y : {Year{0x95, 1995}, Year{0x89, 2089}, Year{0x07, 2007}}) {
        const uint8_t pack[5] = {0x62, 0xFF, 0x01, 0x01, y.byte};
        FrameDateTime d;
        d.FromPacks(pack, nullptr, 90);
        EXPECT_TRUE(d.dateValid);
        EXPECT_EQ(d.value.date.year, y.year);
    }
}

TEST(HdvDrawing, LayerSetters)
{
    ComPtr<CM2TLayerTrans> l(new CM2TLayerTrans());
    l->SetSceneDisplay(7, 5000, 3);
    EXPECT_EQ(l->Drawing().sceneOn, 1u);
    EXPECT_EQ(l->Drawing().sceneCount, 999u);
    EXPECT_EQ(l->Drawing().countInFrames, 1u);
    l->SetTextLevels(300, 240, 40, true);
    EXPECT_EQ(l->Drawing().textLevel, 235u);
    EXPECT_EQ(l->Drawing().outlineLevel, 235u);
    l->SetPositions(7, nullptr, false);
    EXPECT_FALSE(l->Drawing().advanced);
    EXPECT_EQ(l->Drawing().titleSafe, 90);
    l->SetPositions(0, nullptr, false);
    EXPECT_TRUE(l->Drawing().advanced);
    l->SetTimeShift(true, 0, 0, 0, 0, 0, 0);
    EXPECT_FALSE(l->Drawing().timeShiftOn);
    l->SetCustomText(QStringLiteral("/v/clip.m2t"), true, 0x0505, QString());
    EXPECT_FALSE(l->Drawing().customTextOn);
    l->SetSceneDisplay(1, 5, 0);
    l->m_frameDuration = 400000;
    l->ConvertSceneDuration();
    EXPECT_EQ(l->Drawing().sceneCount, 125u);

    // The jobs' setters.
    CM2TBurnInGraph job;
    job.SetAviResize(15, 720, true);
    EXPECT_FALSE(job.AviResize());
    job.SetAviResize(1283, 721, true);
    EXPECT_TRUE(job.AviResize());
    EXPECT_EQ(job.AviWidth(), 1280);
    EXPECT_EQ(job.AviHeight(), 720);
    job.SetTextLevels(80, 40, 0, false);
    EXPECT_EQ(job.TextLevel(), 188u);
    EXPECT_EQ(job.OutlineLevel(), 94u);
    job.SetTextLevels(120, 40, 0, false);
    EXPECT_EQ(job.TextLevel(), 235u);
    // A frame-rate code outside 1..8 is 29.97 pictures a second, never a duration of 0.
    EXPECT_EQ(CM2TBurnInGraph::FrameDurationOfCode(0), 333666);
    EXPECT_EQ(CM2TBurnInGraph::FrameDurationOfCode(9), 333666);
    EXPECT_EQ(CM2TBurnInGraph::FrameDurationOfCode(3), 400000);
    EXPECT_EQ(job.GetSkippedFrameCount(), 0);
    LONGLONG pos = 0;
    EXPECT_EQ(job.GetCurrentPosition(&pos), E_FAIL);
    EXPECT_FALSE(job.HadInputErrors());
    EXPECT_EQ(job.Stop(), S_OK);

    CM2TAlphaGraph alpha;
    alpha.SetResize(1921, 1081, true);
    EXPECT_EQ(alpha.ResizeWidth(), 1920);
    EXPECT_EQ(alpha.ResizeHeight(), 1080);
    alpha.SetResize(15, 1080, true);
    EXPECT_FALSE(alpha.ResizeOn());
    LONGLONG d = 0;
    EXPECT_EQ(alpha.GetDuration(&d), E_NOTIMPL);
    EXPECT_EQ(alpha.GetCurrentPosition(&d), E_FAIL);
    EXPECT_EQ(alpha.GetSkippedFrameCount(), 0);
    EXPECT_EQ(alpha.Stop(), S_OK);
    int64_t n = 0, den = 0;
    CM2TAlphaGraph::FrameRatePair(3, &n, &den);
    EXPECT_EQ(n * 10000000 / den, 400000);
    CM2TAlphaGraph::FrameRatePair(0, &n, &den);
    EXPECT_EQ(n, 1001);
    EXPECT_EQ(den, 30000);
}

TEST(HdvDrawing, LayerFramesDroppedAndLeftAlone)
{
    {
        // Times 0, 400000, 200000, 800000: the third is dropped and counted, the fourth drawn.
        LayerHarness h;
        EXPECT_EQ(h.Feed(0, 400000), S_OK);
        EXPECT_GT(h.ChangedBytes(), 0u);
        EXPECT_EQ(h.Feed(400000, 800000), S_OK);
        EXPECT_EQ(h.Feed(200000, 600000), S_FALSE);
        EXPECT_EQ(h.layer->SkippedFrameCount(), 1);
        EXPECT_EQ(h.Feed(800000, 1200000), S_OK);
        EXPECT_GT(h.ChangedBytes(), 0u);
        EXPECT_EQ(h.layer->ProgressTime(), 0x77);
    }
    {
        // A decoder that does not stamp its frames: the first frame passes undrawn and the layer says so.
        LayerHarness h;
        EXPECT_EQ(h.Feed(0, 5), S_OK);
        EXPECT_TRUE(h.layer->IncompatibleDecoder());
        EXPECT_EQ(h.ChangedBytes(), 0u);
        LayerHarness g;
        EXPECT_EQ(g.Feed(0, 10), S_OK);
        EXPECT_FALSE(g.layer->IncompatibleDecoder());
        EXPECT_GT(g.ChangedBytes(), 0u);
    }
    {
        // Scene display of 5 s at 400000 per frame: 125 frames drawn, the rest untouched.
        LayerHarness h;
        h.layer->SetSceneDisplay(1, 5, 0);
        h.layer->m_frameDuration = 400000;
        h.layer->ConvertSceneDuration();
        Bytes aux = AuxSample();
        for (int i = 40; i < 130; ++i) h.store.AddRecord(aux.data(), aux.size(), REFERENCE_TIME(i) * 400000);
        for (int i = 0; i < 126; ++i) {
            h.Feed(REFERENCE_TIME(i) * 400000, REFERENCE_TIME(i + 1) * 400000);
            if (i == 124) { EXPECT_GT(h.ChangedBytes(), 0u); }
        }
        EXPECT_EQ(h.ChangedBytes(), 0u);
    }
    {
        // Nothing selected in the advanced layout: every frame stays as it was.
        LayerHarness h(0, 0);
        h.Feed(0, 400000);
        EXPECT_EQ(h.ChangedBytes(), 0u);
    }
}

TEST(HdvDrawing, LayerTransparencyAndBand)
{
    LayerHarness opaque, clear;
    clear.layer->SetTextLevels(200, 40, 40, false);
    opaque.Feed(0, 400000);
    clear.Feed(0, 400000);
    const BandRows band = opaque.layer->Drawing().Band();
    ASSERT_FALSE(band.Empty());
    size_t drawn = 0;
    for (size_t i = 0; i < opaque.frame.size(); ++i) {
        const int row = LayerHarness::H - 1 - int(i / (LayerHarness::W * 3)); // bottom-up
        const uint8_t f = (i % 3 == 0) ? 30 : (i % 3 == 1) ? 20 : 10;
        if (row < band.top || row >= band.bottom) {
            ASSERT_EQ(opaque.frame[i], f) << "outside the band";
            continue;
        }
        const size_t px = i - i % 3;
        const bool changed = opaque.frame[px] != 30 || opaque.frame[px + 1] != 20 || opaque.frame[px + 2] != 10;
        // A drawn pixel becomes (drawn x 60 + frame x 40) / 100; others stay exactly.
        EXPECT_EQ(clear.frame[i], changed ? uint8_t((opaque.frame[i] * 60 + f * 40) / 100) : f) << i;
        drawn += changed;
    }
    EXPECT_GT(drawn, 100u);
}

TEST(HdvDrawing, LayerFileDates)
{
    LayerHarness h(1u << 4 | 1u << 5 | 1u << 0 | 1u << 7);
    h.layer->SetMetaSource(7);
    const QDateTime file(QDate(2011, 6, 1), QTime(10, 0, 0), Qt::UTC);
    h.layer->m_fileDate = (file.toMSecsSinceEpoch() + 11644473600000LL) * 10000;
    h.Feed(0, 400000);
    const auto texts = h.layer->Drawing().Texts();
    const QDateTime local = file.toLocalTime();
    EXPECT_EQ(texts[kItemRecTime], local.time().toString(QStringLiteral("hh:mm:ss")));
    EXPECT_EQ(texts[kItemRecDate], local.date().toString(QStringLiteral("dd/MM/yyyy")));
    EXPECT_TRUE(texts[kItemTimecode].isEmpty());
    EXPECT_TRUE(texts[kItemIris].isEmpty());
    // A frame 10 s after the first: the file date runs on with the frames' times.
    const QDateTime later = local.addSecs(10);
    Bytes aux = AuxSample();
    h.store.AddRecord(aux.data(), aux.size(), 100000000);
    h.Feed(100000000, 100400000);
    EXPECT_EQ(h.layer->Drawing().Texts()[kItemRecTime], later.time().toString(QStringLiteral("hh:mm:ss")));
}

TEST(HdvDrawing, OverlayOpacityRateAndCrop)
{
    struct Level {
        int transparency, alpha;
    };
    for (const Level& l : {Level{0, 255}, Level{30, 178}, Level{100, 0}}) {
        ComPtr<CM2TAlphaTrans> a(new CM2TAlphaTrans());
        a->SetTextLevels(80, 40, l.transparency, false);
        EXPECT_EQ(a->AlphaLevel(), l.alpha);
    }
    ComPtr<CM2TAlphaTrans> a(new CM2TAlphaTrans());
    a->SetSceneDisplay(1, 5, 0);
    a->SetFrameRate(1001, 30000);
    EXPECT_EQ(a->FrameDuration(), 333666);
    EXPECT_EQ(a->SceneCount(), 149u);
    ComPtr<CM2TAlphaTrans> z(new CM2TAlphaTrans());
    z->SetFrameRate(0, 0);
    EXPECT_EQ(z->FrameDuration(), 10000000);

    // Resizing a 1080 source to 960 x 540 makes its pixels square for the overlay.
    ComPtr<CM2TAlphaTrans> r(new CM2TAlphaTrans());
    r->SetOutputSize(960, 540);
    r->SetSourceSize(1080, 1440);
    EXPECT_EQ(r->Aspect().x, 1u);
    EXPECT_EQ(r->Aspect().y, 1u);

    // Crop, fixed 90 %: time code and recording time span columns 0 to 2 of row 0.
    ComPtr<CM2TAlphaTrans> c(new CM2TAlphaTrans());
    c->SetOutputSize(1440, 1080);
    c->m_pixelX = c->m_pixelY = 1;
    c->SetPositions(2, nullptr, false);
    c->SetItems(1u << 0 | 1u << 4, false);
    c->CropToItems();
    CM2TBurnInDrawing d;
    d.SetPositions(2, nullptr, false);
    ASSERT_TRUE(d.Prepare(1440, 1080, {1, 1}, false));
    EXPECT_EQ(c->OutputWidth(), d.Columns()[3] - d.Columns()[0] + 8);
    EXPECT_EQ(c->OutputHeight(), d.Rows()[1] - d.Rows()[0] + 8);
    // The advanced layout keeps the whole width when a custom text is on.
    ComPtr<CM2TAlphaTrans> t(new CM2TAlphaTrans());
    t->SetOutputSize(1440, 1080);
    t->SetPositions(0, nullptr, false);
    t->SetItems(1u << 0, false);
    t->SetCustomText(QStringLiteral("/v/a.m2t"), true, 0x0550, QStringLiteral("@f"));
    t->CropToItems();
    EXPECT_EQ(t->OutputWidth(), 1440);
    EXPECT_LT(t->OutputHeight(), 1080);
}

TEST(HdvDrawing, OverlayFrames)
{
    ComPtr<CM2TAlphaTrans> a(new CM2TAlphaTrans());
    a->SetOutputSize(320, 240);
    a->m_pixelX = a->m_pixelY = 1;
    a->SetPositions(0, nullptr, false);
    a->SetItems(0x77FF, false);
    a->SetTextLevels(80, 40, 0, false);
    a->SetMetaSource(2);
    a->SetFrameRate(1, 25);
    CMediaType out;
    out.majortype = MEDIATYPE_Video;
    out.subtype = MEDIASUBTYPE_ARGB32;
    VIDEOINFOHEADER v{};
    v.bmiHeader.biWidth = 320;
    v.bmiHeader.biHeight = 240;
    v.bmiHeader.biBitCount = 32;
    SetVideoInfoFormat(out, v);
    a->SetMediaType(PINDIR_OUTPUT, &out);
    Bytes frame(320 * 240 * 4), aux = AuxSample();
    auto feed = [&](REFERENCE_TIME start, Bytes sample) {
        HRESULT hr = S_OK;
        ComPtr<IMediaSample> in(new CMediaSample("in", nullptr, &hr, sample.data(), long(sample.size())));
        in->SetActualDataLength(long(sample.size()));
        REFERENCE_TIME e = start + 1;
        in->SetTime(&start, &e);
        ComPtr<IMediaSample> o(new CMediaSample("out", nullptr, &hr, frame.data(), long(frame.size())));
        return a->Transform(in.Get(), o.Get());
    };
    EXPECT_EQ(feed(400000, aux), S_OK);
    int opaque = 0, clear = 0, other = 0;
    for (size_t i = 3; i < frame.size(); i += 4) {
        if (frame[i] == 255) ++opaque;
        else if (frame[i] == 0) ++clear;
        else ++other;
    }
    EXPECT_GT(opaque, 100);
    EXPECT_GT(clear, opaque);
    // Times running back give no frame; the copy that marks the end of the file gives none either.
    EXPECT_EQ(feed(0, aux), S_FALSE);
    EXPECT_EQ(a->SkippedFrameCount(), 1);
    Bytes end = aux;
    end[0] = 0xFF;
    EXPECT_EQ(feed(800000, end), S_FALSE);
    EXPECT_EQ(a->SkippedFrameCount(), 1);
    EXPECT_EQ(a->LatestTime(), 0x77);
}

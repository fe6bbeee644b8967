// The layouts, item texts and drawing of the program-stream burn-in layer and transparent overlay, on
// frames and samples built in memory: the grid arithmetic and its band, the item texts from a camera
// record, side-file dates and the time shift, the frames the layer leaves alone, drops or restamps, and
// the overlay's opacity, closing sample and crop box.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "foundation/BurnInCanvas.h"
#include "platform/graph/FormatBlocks.h"
#include "platform/graph/MediaSample.h"
#include "ps/PSAlphaTrans.h"
#include "ps/PSBurnInDrawing.h"
#include "ps/PSLayerTrans.h"
#include "tests/foundation/QStringPrinter.h"
#include "tests/ps/PsInjector.h"

using namespace ps;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr uint32_t kDateTimeMask = 1u << 4 | 1u << 5;

// A frame-information sample (the demultiplexer's payload): block, 90 kHz offset, type, and the record of
// GOP g at byte 152 (g < 0: none).
Bytes FrameInfo(int64_t block, int64_t offset90k, int type, int g, size_t size = 400)
{
    Bytes s(size, 0);
    for (int i = 0; i < 8; ++i) {
        s[size_t(i)] = uint8_t(uint64_t(block) >> (8 * i));
        s[16 + size_t(i)] = uint8_t(uint64_t(offset90k) >> (8 * i));
    }
    s[24] = 3;
    s[25] = uint8_t(type);
    if (g >= 0) {
        s[26] = 1;
        const auto r = pstest::RecordOf(pstest::ValuesOfGop(g));
        if (s.size() >= 152 + r.size()) std::memcpy(s.data() + 152, r.data(), r.size());
    }
    return s;
}

CMediaType VideoType(const GUID& subtype, int w, int h, int bits)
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

// A layer on 320 x 240 frames of one colour; the store holds the record of GOP 0 at every 400000.
struct LayerHarness {
    static constexpr int W = 320, H = 240;
    ComPtr<CPSLayerTrans> layer{new CPSLayerTrans()};
    CMetaStore store;
    Bytes frame;
    int bpp = 3;
    explicit LayerHarness(uint32_t mask = kDateTimeMask | 1u << 2 | 1u << 3 | 1u << 7, const GUID& subtype = MEDIASUBTYPE_RGB24,
                          int bits = 24)
        : bpp(bits / 8)
    {
        layer->SetVideoSubtype(subtype);
        layer->SetPositions(nullptr, 2, false);
        layer->SetItems(mask, false);
        layer->SetTextLevels(200, 40, 0, false);
        layer->SetFrameRate(1, 25, false);
        layer->m_store = &store;
        layer->SetDateSource(MetaSourceEmbedded, 0);
        for (int i = 0; i < 300; ++i) {
            const Bytes s = FrameInfo(i / 10, 3600 * i, 1 + i % 3, 0);
            store.AddRecord(s.data(), s.size(), REFERENCE_TIME(i) * 400000);
        }
        CMediaType mt = VideoType(subtype, W, H, bits);
        EXPECT_EQ(layer->CheckInputType(&mt), S_OK);
    }
    HRESULT Feed(REFERENCE_TIME start, REFERENCE_TIME stop, long size = 0, REFERENCE_TIME* outStart = nullptr,
                 REFERENCE_TIME* outStop = nullptr)
    {
        frame.assign(size_t(W) * H * size_t(bpp), 0);
        for (size_t i = 0; i < frame.size(); i += size_t(bpp)) frame[i] = 30, frame[i + 1] = 20, frame[i + 2] = 10;
        HRESULT hr = S_OK;
        const long n = size ? size : long(frame.size());
        ComPtr<IMediaSample> s(new CMediaSample("f", nullptr, &hr, frame.data(), n));
        s->SetActualDataLength(n);
        s->SetTime(&start, &stop);
        hr = layer->Transform(s.Get());
        s->GetTime(outStart ? outStart : &start, outStop ? outStop : &stop);
        return hr;
    }
    size_t ChangedBytes() const
    {
        size_t n = 0;
        for (size_t i = 0; i < frame.size(); i += size_t(bpp)) n += frame[i] != 30 || frame[i + 1] != 20 || frame[i + 2] != 10;
        return n;
    }
    // Changed pixels in the rows [top, bottom) counted top-down.
    size_t ChangedIn(int top, int bottom) const
    {
        size_t n = 0;
        for (int y = top; y < bottom; ++y) {
            const uint8_t* row = frame.data() + size_t(H - 1 - y) * W * size_t(bpp);
            for (int x = 0; x < W; ++x) n += row[x * bpp] != 30 || row[x * bpp + 1] != 20 || row[x * bpp + 2] != 10;
        }
        return n;
    }
};

} // namespace

TEST(PsBurnLayout, FixedGridCellsAndBand)
{
    struct Case {
        const char* name;
        int W, H;
        PixelAspect aspect;
        int layoutKind;
        int fontPixels;
    };
    // 1920 x 1080 square is wide: the 5.0 % cell. 720 x 576 with 16:15 pixels shows 768 wide, not wider than
    // 4:3: 43 per mille at 80 % and 46 at 90 %.
    for (const Case& c : {Case{"1080 square", 1920, 1080, {1, 1}, 2, (1080 * 50 + 500) / 1000},
                          Case{"576 at 80", 720, 576, {16, 15}, 1, (576 * 43 + 500) / 1000},
                          Case{"576 at 90", 720, 576, {16, 15}, 2, (576 * 46 + 500) / 1000},
                          Case{"576 wide", 720, 576, {64, 45}, 2, (576 * 50 + 500) / 1000}}) {
        SCOPED_TRACE(c.name);
        CPSBurnInDrawing d;
        d.SetPositions(c.layoutKind, nullptr, false);
        d.SetItems(kDateTimeMask, false);
        ASSERT_TRUE(d.Prepare(c.W, c.H, c.aspect, false));
        EXPECT_EQ(d.FontPixels(), c.fontPixels);
        const int T = c.layoutKind == 1 ? 80 : 90;
        EXPECT_EQ(d.TitleSafeWidth(), (c.W * T + 50) / 100);
        EXPECT_EQ(d.Rows()[0], c.H * (T + (100 - T) / 2) / 100 - d.CellHeight());
        for (int r = 1; r < 6; ++r) EXPECT_EQ(d.Rows()[size_t(r)], d.Rows()[0] - r * d.FontPixels());
        EXPECT_EQ(d.Columns(), TitleSafeColumns(c.W, d.CharWidth(), d.TitleSafeWidth()));
        // Rec date sits at row 1, column 2; Rec time at row 2.
        EXPECT_EQ(d.SlotX(kItemRecDate), d.Columns()[2]);
        EXPECT_EQ(d.SlotY(kItemRecDate), d.Rows()[1]);
        EXPECT_EQ(d.SlotY(kItemRecTime), d.Rows()[2]);
        // The time stamp's band reaches up to r2 only.
        EXPECT_EQ(d.Band().top, d.Rows()[2] - 4);
        EXPECT_EQ(d.Band().bottom, std::min(d.Rows()[0] + 2 + d.CellHeight() + 2, c.H));
    }
    struct Reach {
        uint32_t bit;
        int row;
    };
    for (const Reach& r : {Reach{19, 5}, Reach{22, 5}, Reach{20, 4}, Reach{23, 4}, Reach{21, 3}, Reach{9, 2}}) {
        CPSBurnInDrawing d;
        d.SetPositions(2, nullptr, false);
        d.SetItems(kDateTimeMask | 1u << r.bit, false);
        ASSERT_TRUE(d.Prepare(720, 480, {8, 9}, false));
        EXPECT_EQ(d.Band().top, d.Rows()[size_t(r.row)] - 4) << r.bit;
    }
    // The 4:3 area of a square 1920 x 1080 frame: (1080 x 90 x 4 + 150) / 300 = 1296 pixels, centred.
    CPSBurnInDrawing a;
    a.SetPositions(2, nullptr, true);
    ASSERT_TRUE(a.Prepare(1920, 1080, {1, 1}, false));
    EXPECT_EQ(a.TitleSafeWidth(), 1296);
    EXPECT_EQ(a.Columns()[0], (1920 - 1296) / 2);
}

TEST(PsBurnLayout, AdvancedPositionsBandAndCustomText)
{
    CPSBurnInDrawing d;
    uint8_t pos[64] = {};
    pos[10] = 35, pos[11] = 15; // Rec date
    pos[38] = 20, pos[39] = 60; // Latitude, high up
    d.SetPositions(0, pos, false);
    d.SetItems(1u << 5 | 1u << 19, false);
    d.SetFont(QStringLiteral("Courier New"), 40, 0);
    ASSERT_TRUE(d.Prepare(1280, 720, {1, 1}, false));
    const int h = (720 * 40 + 500) / 1000;
    EXPECT_EQ(d.FontPixels(), h);
    EXPECT_EQ(d.SlotX(kItemRecDate), (1280 * 35 + 50) / 100);
    EXPECT_EQ(d.SlotY(kItemRecDate), 720 - (720 * 15 + 50) / 100 - h);
    EXPECT_EQ(d.SlotY(kSlotLatitude), 720 - (720 * 60 + 50) / 100 - h);
    EXPECT_EQ(d.BaseRows()[0], 720 * 90 / 100 - d.CellHeight());
    EXPECT_EQ(d.Band().top, d.SlotY(kSlotLatitude) - 4);
    EXPECT_EQ(d.Band().bottom, std::max(d.BaseRows()[0], d.SlotY(kItemRecDate)) + 2 + d.CellHeight() + 2);

    // A custom text is expanded with the input's name and cut to 255 characters; a fixed layout drops it.
    CPSBurnInDrawing c;
    c.SetPositions(0, nullptr, false);
    c.SetItems(0, false);
    c.SetCustomText(QStringLiteral("/media/clip.MOD"), true, 5u << 8 | 90, QString(300, QLatin1Char('x')));
    ASSERT_TRUE(c.Prepare(640, 480, {1, 1}, false));
    c.FormatItems(BurnFrame{});
    EXPECT_EQ(c.Texts()[kSlotCustomText].size(), 255);
    ASSERT_EQ(c.PlacedTexts().size(), 1u);
    c.SetPositions(2, nullptr, false);
    ASSERT_TRUE(c.Prepare(640, 480, {1, 1}, false));
    c.FormatItems(BurnFrame{});
    EXPECT_TRUE(c.PlacedTexts().empty());
}

TEST(PsBurnTexts, ItemsFromRecordSideFilesAndProgress)
{
    const auto rec = pstest::RecordOf(pstest::ValuesOfGop(0)); // 2012-07-04 23:59:50, iris 0, N/W
    CTimeFormatter formatter;
    BurnTextSettings s;
    s.sourceKind = MetaSourceEmbedded;
    BurnFrame f;
    f.record = rec.data();
    f.hasDate = BurnFrameDate(s.sourceKind, 0, 0, f.record, false, {}, &f.date);
    f.streamDate = true;
    ASSERT_TRUE(f.hasDate);
    struct Case {
        const char* name;
        int slot;
        TextUse use;
        const char* text;
    };
    for (const Case& c : {Case{"time", kItemRecTime, TextUse::Layer, "23:59:50"},
                          Case{"date", kItemRecDate, TextUse::Layer, "04/07/2012"},
                          Case{"iris 0 layer", kItemIris, TextUse::Layer, "f---"},
                          Case{"iris 0 overlay", kItemIris, TextUse::Alpha, ""},
                          Case{"timecode", kItemTimecode, TextUse::Layer, ""},
                          Case{"user bits", kItemUserBits, TextUse::Layer, ""}}) {
        s.use = c.use;
        EXPECT_EQ(BurnItemText(c.slot, f, s, formatter), QString::fromUtf8(c.text)) << c.name;
    }
    s.use = TextUse::Layer;
    // GPS from the record, with the record's own text.
    EXPECT_EQ(BurnItemText(kSlotLatitude, f, s, formatter), FormatLatitude(rec.data(), TextUse::Layer, false));
    EXPECT_FALSE(BurnItemText(kSlotLatitude, f, s, formatter).isEmpty());
    s.decimalGps = true;
    EXPECT_EQ(BurnItemText(kSlotLongitude, f, s, formatter), FormatLongitude(rec.data(), TextUse::Layer, true));

    // Date formats: the fifth of March.
    BurnFrame march;
    march.hasDate = true;
    march.date = RecordDate{2013, 3, 5, 8, 9, 10, 0};
    for (auto [format, text] : {std::pair{1, "05/03/2013"}, std::pair{2, "03/05/2013"}, std::pair{3, "2013-03-05"}}) {
        s.dateFormat = format;
        EXPECT_EQ(BurnItemText(kItemRecDate, march, s, formatter), QString::fromLatin1(text));
    }
    // No date, no date text; a frame without a record has no camera values.
    BurnFrame none;
    EXPECT_TRUE(BurnItemText(kItemRecDate, none, s, formatter).isEmpty());
    EXPECT_TRUE(BurnItemText(kItemGain, none, s, formatter).isEmpty());
    // The .THM source gives the thumbnail's values; .MOI gives none.
    s.sourceKind = MetaSourceTHM;
    s.thm.fNumber = 2.8f;
    EXPECT_EQ(BurnItemText(kItemIris, f, s, formatter), FormatThmIris(s.thm, TextUse::Layer));
    EXPECT_FALSE(BurnItemText(kItemIris, f, s, formatter).isEmpty());
    EXPECT_TRUE(BurnItemText(kSlotLatitude, f, s, formatter).isEmpty());
    s.sourceKind = MetaSourceMOI;
    EXPECT_TRUE(BurnItemText(kItemIris, f, s, formatter).isEmpty());

    // Frame type and progress.
    for (auto [type, text] : {std::pair{1, "I"}, std::pair{2, "P"}, std::pair{3, "B"}, std::pair{0, "?"}}) {
        f.pictureType = type;
        EXPECT_EQ(BurnItemText(kItemFrameType, f, s, formatter), QString::fromLatin1(text));
    }
    struct Progress {
        int64_t frame;
        FrameRateCode code;
        int notation;
        bool number;
        const char* text;
    };
    for (const Progress& p : {Progress{35, 2, 0, false, "00:00:01:10"}, Progress{35, 2, 1, false, "00:00:01:10"},
                              Progress{17982, 4, 0, false, "00:10:00;00"}, Progress{30, 4, 1, false, "00;00;01;00"},
                              Progress{60, 8, 0, false, "00:00:01;00"}, Progress{42, 4, 0, true, "         42"}}) {
        f.progress = p.frame;
        f.rateCode = p.code;
        s.dropNotation = p.notation;
        s.frameNumber = p.number;
        EXPECT_EQ(BurnItemText(kItemFileProgress, f, s, formatter), QString::fromLatin1(p.text)) << p.frame;
    }
}

TEST(PsBurnTexts, FrameDatesShiftAndCustomFormats)
{
    // A side-file date of 2011-12-31 23:59:59 (a local time, no zone change) plus 2 s of stream time.
    int64_t ft = 0;
    ASSERT_TRUE(FileTimeFromDate(RecordDate{2011, 12, 31, 23, 59, 59, 0}, ft));
    RecordDate d;
    ASSERT_TRUE(BurnFrameDate(MetaSourceMOI, ft, 180000, nullptr, false, {}, &d));
    EXPECT_EQ(d, (RecordDate{2012, 1, 1, 0, 0, 1, 0}));
    // A day of shift carries across the year's end.
    const int32_t shift[6] = {0, 0, 1, 0, 0, 0};
    ASSERT_TRUE(BurnFrameDate(MetaSourceTHM, ft, 0, nullptr, true, shift, &d));
    EXPECT_EQ(d, (RecordDate{2012, 1, 1, 23, 59, 59, 0}));
    // The stream source has no date without a record.
    EXPECT_FALSE(BurnFrameDate(MetaSourceEmbedded, ft, 0, nullptr, false, {}, &d));

    // A custom format reads the record's zone (+60 minutes).
    const auto rec = pstest::RecordOf(pstest::ValuesOfGop(0));
    BurnFrame f;
    f.record = rec.data();
    ASSERT_TRUE(BurnFrameDate(MetaSourceEmbedded, 0, 0, f.record, false, {}, &f.date));
    f.hasDate = f.streamDate = true;
    BurnTextSettings s;
    s.sourceKind = MetaSourceEmbedded;
    s.customDate = true;
    s.dateTemplate = QStringLiteral("%Y.%m.%d %z");
    CTimeFormatter formatter;
    EXPECT_EQ(BurnItemText(kItemRecDate, f, s, formatter), QStringLiteral("2012.07.04 +01:00"));
}

TEST(PsBurnLayer, DrawsOnlyTheBandOfFramesWithRecords)
{
    LayerHarness h;
    const BandRows band = [&] {
        EXPECT_EQ(h.Feed(0, 400000), S_OK);
        return h.layer->Drawing().Band();
    }();
    ASSERT_FALSE(band.Empty());
    EXPECT_GT(h.ChangedIn(band.top, band.bottom), 100u);
    EXPECT_EQ(h.ChangedIn(0, band.top), 0u);
    EXPECT_EQ(h.ChangedIn(band.bottom, LayerHarness::H), 0u);
    EXPECT_EQ(h.layer->Drawing().Texts()[kItemRecTime], QStringLiteral("23:59:50"));
    EXPECT_EQ(h.layer->Drawing().Texts()[kItemFrameType], QStringLiteral("I"));
    EXPECT_EQ(h.layer->Drawing().Texts()[kItemIris], QStringLiteral("f---"));

    // Out of sequence: dropped and counted.
    EXPECT_EQ(h.Feed(800000, 1200000), S_OK);
    EXPECT_EQ(h.Feed(400000, 800000), S_FALSE);
    EXPECT_EQ(h.layer->SkippedFrameCount(), 1);
    EXPECT_EQ(h.layer->LatestPosition(), 0u);
    EXPECT_EQ(h.Feed(4000000, 4400000), S_OK);
    EXPECT_EQ(h.layer->LatestPosition(), 1u);
    // A sample shorter than the picture passes undrawn.
    EXPECT_EQ(h.Feed(4400000, 4800000, long(h.frame.size()) - 1), S_OK);
    EXPECT_EQ(h.ChangedBytes(), 0u);

    // Before the first record nothing is drawn, whatever the date source.
    LayerHarness early;
    early.layer->SetDateSource(MetaSourceFileModified, 129000000000000000);
    early.store.Clear();
    EXPECT_EQ(early.Feed(0, 400000), S_OK);
    EXPECT_EQ(early.ChangedBytes(), 0u);
}

TEST(PsBurnLayer, StampsSceneDisplayAndEveryOtherFrame)
{
    {
        LayerHarness h;
        h.layer->SetFrameRate(1, 25, false);
        EXPECT_EQ(h.Feed(0, 5), S_OK);
        EXPECT_TRUE(h.layer->IncompatibleDecoder());
        EXPECT_EQ(h.ChangedBytes(), 0u);
    }
    {
        LayerHarness h;
        REFERENCE_TIME s = 0, e = 0;
        EXPECT_EQ(h.Feed(0, 1000000, 0, &s, &e), S_OK);
        EXPECT_EQ(s, 600000);
        EXPECT_EQ(e, 1000000);
        EXPECT_EQ(h.Feed(1200000, 1200001, 0, &s, &e), S_OK);
        EXPECT_EQ(e, 1600000);
        EXPECT_FALSE(h.layer->IncompatibleDecoder());
    }
    {
        // Five seconds at 25 frames per second: frames 0 to 124 carry the overlay.
        ComPtr<CPSLayerTrans> probe(new CPSLayerTrans());
        probe->SetSceneDisplay(1, 5, 0);
        probe->SetFrameRate(1, 25, false);
        EXPECT_EQ(probe->SceneFrames(), 125u);
        LayerHarness h;
        h.layer->SetSceneDisplay(1, 125, 1);
        for (int i = 0; i < 126; ++i) {
            ASSERT_EQ(h.Feed(REFERENCE_TIME(i) * 400000, REFERENCE_TIME(i + 1) * 400000), S_OK);
            EXPECT_EQ(h.ChangedBytes() > 0, i < 125) << i;
        }
    }
    {
        // Every other frame: even frames pass, progress counts the frames kept.
        LayerHarness h(1u << 2);
        h.layer->SetFrameRate(1, 25, true);
        for (int i = 0; i < 6; ++i) {
            ASSERT_EQ(h.Feed(REFERENCE_TIME(i) * 400000, REFERENCE_TIME(i + 1) * 400000), S_OK);
            EXPECT_EQ(h.ChangedBytes() > 0, i % 2 == 1) << i;
        }
        // 12.5 frames per second counts as the 4 code: frame 2 of the kept ones.
        EXPECT_EQ(h.layer->Drawing().Texts()[kItemFileProgress], QStringLiteral("00:00:00;02"));
    }
}

TEST(PsBurnLayer, TransparencyOpaqueAlphaAndStill)
{
    LayerHarness solid(kDateTimeMask), half(kDateTimeMask);
    half.layer->SetTextLevels(200, 40, 50, false);
    ASSERT_EQ(solid.Feed(0, 400000), S_OK);
    ASSERT_EQ(half.Feed(0, 400000), S_OK);
    ASSERT_EQ(solid.frame.size(), half.frame.size());
    int brighter = 0;
    for (size_t i = 0; i < solid.frame.size(); i += 3) {
        if (solid.frame[i] != 200) continue; // full text pixels
        EXPECT_NEAR(half.frame[i], (200 + 30) / 2, 1);
        ++brighter;
    }
    EXPECT_GT(brighter, 20);

    LayerHarness argb(kDateTimeMask, MEDIASUBTYPE_ARGB32, 32);
    ASSERT_EQ(argb.Feed(0, 400000), S_OK);
    const BandRows band = argb.layer->Drawing().Band();
    for (int y : {band.top, band.bottom - 1}) {
        const uint8_t* row = argb.frame.data() + size_t(LayerHarness::H - 1 - y) * LayerHarness::W * 4;
        EXPECT_EQ(row[3], 255) << y;
    }
    EXPECT_EQ(argb.frame[3], 0); // outside the band the alpha stays

    // A still of the source size; a buffer one byte short is left alone.
    ComPtr<CPSLayerTrans> still(new CPSLayerTrans());
    still->SetPositions(nullptr, 2, false);
    still->SetItems(kDateTimeMask | 1u << 2, false);
    still->SetDateSource(MetaSourceEmbedded, 0);
    still->m_sourceWidth = 320;
    still->m_sourceHeight = 240;
    const auto rec = pstest::RecordOf(pstest::ValuesOfGop(3));
    Bytes bits(320 * 240 * 3, 7);
    EXPECT_EQ(still->RenderStill(24, rec.data(), rec.size(), bits.data(), bits.size() - 1, 90000 * 3661 + 45, 1), 0);
    EXPECT_EQ(std::count(bits.begin(), bits.end(), 7), long(bits.size()));
    still->RenderStill(24, rec.data(), rec.size(), bits.data(), bits.size(), 90000 * 3661 + 45, 1);
    EXPECT_LT(std::count(bits.begin(), bits.end(), 7), long(bits.size()));
    EXPECT_EQ(still->Drawing().Texts()[kItemFileProgress], QStringLiteral("01:01:01.001"));
    EXPECT_EQ(still->Drawing().Texts()[kItemRecTime], QStringLiteral("23:59:53"));
}

namespace {

struct AlphaHarness {
    ComPtr<CPSAlphaTrans> a{new CPSAlphaTrans()};
    Bytes frame;
    AlphaHarness(uint32_t mask, int transparency, bool crop = false, int W = 320, int H = 240)
    {
        a->SetOutputSize(W, H);
        a->SetPositions(nullptr, 2, false);
        a->SetItems(mask, false);
        a->SetTextLevels(200, 40, transparency, false);
        a->SetDateSource(MetaSourceEmbedded, 0);
        a->SetFrameRate(1, 25);
        if (crop) a->CropToItems();
        CMediaType out = VideoType(MEDIASUBTYPE_ARGB32, a->OutputWidth(), a->OutputHeight(), 32);
        a->SetMediaType(PINDIR_OUTPUT, &out);
        frame.assign(size_t(a->OutputWidth()) * a->OutputHeight() * 4, 0xAB);
    }
    HRESULT Feed(REFERENCE_TIME start, Bytes sample)
    {
        HRESULT hr = S_OK;
        ComPtr<IMediaSample> in(new CMediaSample("in", nullptr, &hr, sample.data(), long(sample.size())));
        in->SetActualDataLength(long(sample.size()));
        REFERENCE_TIME e = start + 1;
        in->SetTime(&start, &e);
        ComPtr<IMediaSample> o(new CMediaSample("out", nullptr, &hr, frame.data(), long(frame.size())));
        return a->Transform(in.Get(), o.Get());
    }
    // Alpha values: opaque (the level), clear, other.
    std::array<int, 3> Alphas(uint8_t level) const
    {
        std::array<int, 3> n{};
        for (size_t i = 3; i < frame.size(); i += 4) ++n[frame[i] == level ? 0 : frame[i] == 0 ? 1 : 2];
        return n;
    }
};

} // namespace

TEST(PsBurnOverlay, OpacityClosingSampleAndEmptyFrames)
{
    for (auto [transparency, level] : {std::pair{0, 255}, std::pair{50, 127}}) {
        AlphaHarness h(kDateTimeMask, transparency);
        EXPECT_EQ(h.a->AlphaLevel(), level);
        ASSERT_EQ(h.Feed(0, FrameInfo(0, 0, 1, 2)), S_OK);
        const auto n = h.Alphas(uint8_t(level));
        EXPECT_GT(n[0], 200) << transparency;
        EXPECT_GT(n[1], n[0]) << transparency;
        // Antialiased edges lie between, never above the level.
        uint8_t highest = 0;
        for (size_t i = 3; i < h.frame.size(); i += 4) highest = std::max(highest, h.frame[i]);
        EXPECT_EQ(highest, level) << transparency;
        // Off the items the pixels are the outline grey at alpha 0.
        EXPECT_EQ(h.frame[0], 40);
        EXPECT_EQ(h.frame[3], 0);
        EXPECT_EQ(h.a->Drawing().Texts()[kItemRecDate], QStringLiteral("04/07/2012"));
    }
    AlphaHarness h(kDateTimeMask, 0);
    ASSERT_EQ(h.Feed(400000, FrameInfo(255, 3600, 2, 0)), S_OK);
    EXPECT_EQ(h.a->LatestPosition(), 255u);
    // The closing sample gives no frame and is not out of sequence; earlier times are.
    EXPECT_EQ(h.Feed(800000, FrameInfo(-1, 7200, 2, -1)), S_FALSE);
    EXPECT_EQ(h.a->SkippedFrameCount(), 0);
    EXPECT_EQ(h.Feed(0, FrameInfo(0, 0, 1, 0)), S_FALSE);
    EXPECT_EQ(h.a->SkippedFrameCount(), 1);
    // No record and no date: nothing drawn. A record cut short by the sample's end counts as none.
    ASSERT_EQ(h.Feed(1200000, FrameInfo(1, 10800, 1, -1)), S_OK);
    EXPECT_EQ(h.Alphas(255)[0], 0);
    ASSERT_EQ(h.Feed(1600000, FrameInfo(1, 14400, 1, 0, 300)), S_OK);
    EXPECT_EQ(h.Alphas(255)[0], 0);

    // Scene display: transparent black once the scene is over.
    AlphaHarness scene(kDateTimeMask, 0);
    scene.a->SetSceneDisplay(1, 1, 1);
    ASSERT_EQ(scene.Feed(0, FrameInfo(0, 0, 1, 0)), S_OK);
    EXPECT_GT(scene.Alphas(255)[0], 0);
    ASSERT_EQ(scene.Feed(400000, FrameInfo(0, 3600, 1, 0)), S_OK);
    EXPECT_EQ(std::count(scene.frame.begin(), scene.frame.end(), 0), long(scene.frame.size()));
}

TEST(PsBurnOverlay, CropBoxes)
{
    // The time stamp in the fixed layout: columns c2 to c3, rows r2 to r0, with the outline's margin.
    AlphaHarness h(kDateTimeMask, 0, true, 720, 576);
    CPSBurnInDrawing d;
    d.SetPositions(2, nullptr, false);
    d.SetItems(kDateTimeMask, false);
    ASSERT_TRUE(d.Prepare(720, 576, {1, 1}, false));
    EXPECT_EQ(h.a->CropBox(), QRect(QPoint(d.Columns()[2] - 4, d.Rows()[2] - 4), QPoint(d.Columns()[3] + 4 - 1, d.Rows()[0] + 4 - 1)));
    EXPECT_EQ(h.a->OutputWidth(), d.Columns()[3] - d.Columns()[2] + 8);
    ASSERT_EQ(h.Feed(0, FrameInfo(0, 0, 1, 0)), S_OK);
    EXPECT_GT(h.Alphas(255)[0], 100);

    // Every item with the white balance's extra width at the right edge stays inside the frame.
    for (int W : {720, 352}) {
        AlphaHarness all(0xFFFFFF, 0, true, W, 288);
        const QRect box = all.a->CropBox();
        EXPECT_GE(box.left(), 0) << W;
        EXPECT_LE(box.right(), W - 1) << W;
        EXPECT_GE(box.top(), 0) << W;
        EXPECT_LE(box.bottom(), 287) << W;
        ASSERT_EQ(all.Feed(0, FrameInfo(0, 0, 1, 0)), S_OK) << W;
    }

    // Advanced: a custom text keeps the whole width.
    ComPtr<CPSAlphaTrans> t(new CPSAlphaTrans());
    t->SetOutputSize(1280, 720);
    t->SetPositions(nullptr, 0, false);
    t->SetItems(1u << 5, false);
    t->SetCustomText(QStringLiteral("/v/a.MOD"), true, 5u << 8 | 50, QStringLiteral("@f"));
    t->CropToItems();
    EXPECT_EQ(t->CropBox().right(), 1279);
    EXPECT_EQ(t->CropBox().left(), (1280 * 5 + 50) / 100 - 8);
    EXPECT_LT(t->OutputHeight(), 720);
    // Without it the box ends 12 characters after the last item.
    ComPtr<CPSAlphaTrans> n(new CPSAlphaTrans());
    n->SetOutputSize(1280, 720);
    n->SetPositions(nullptr, 0, false);
    n->SetItems(1u << 5, false);
    n->CropToItems();
    EXPECT_LT(n->OutputWidth(), 1280);
    EXPECT_EQ(n->CropBox().left(), (1280 * 35 + 50) / 100 - 8);
}

// The MP4 layer filter on RGB frames: items drawn only inside the band (every other row bit-exact),
// frames without a record or outside the scene window untouched, the time-stamp repairs, the skip of a
// backward frame, transparency, the alpha byte of ARGB frames, short samples and the still renderer.
#include <QCoreApplication>
#include <cstring>
#include <gtest/gtest.h>

#include "foundation/MetaStore.h"
#include "mp4/MP4LayerTrans.h"
#include "platform/graph/MediaSample.h"
#include "platform/graph/FormatBlocks.h"
#include "platform/graph/MediaType.h"

namespace
{

constexpr int kLayerWidth = 320, kLayerHeight = 240;

CMediaType VideoType(const GUID &subtype, int bits)
{
    VIDEOINFOHEADER v{};
    v.bmiHeader.biSize = 40;
    v.bmiHeader.biWidth = kLayerWidth;
    v.bmiHeader.biHeight = kLayerHeight;
    v.bmiHeader.biPlanes = 1;
    v.bmiHeader.biBitCount = WORD(bits);
    v.bmiHeader.biSizeImage = DWORD(kLayerWidth * kLayerHeight * bits / 8);
    uint8_t block[88];
    WriteVideoInfoHeader(v, block);
    CMediaType mt;
    mt.majortype = MEDIATYPE_Video;
    mt.subtype = subtype;
    mt.formattype = FORMAT_VideoInfo;
    mt.SetFormat(block, 88);
    return mt;
}

// A picture with something in every row, so a changed row shows.
std::vector<uint8_t> Picture(int bpp)
{
    std::vector<uint8_t> p(size_t(kLayerWidth) * kLayerHeight * size_t(bpp));
    for (int y = 0; y < kLayerHeight; ++y)
        for (int x = 0; x < kLayerWidth; ++x)
            for (int c = 0; c < bpp; ++c)
                p[(size_t(y) * kLayerWidth + size_t(x)) * size_t(bpp) + size_t(c)] = uint8_t(x * 3 + y * 5 + c * 40);
    return p;
}

struct Rig {
    explicit Rig(const GUID &subtype = MEDIASUBTYPE_RGB24, int bits = 24) : bpp(bits / 8)
    {
        layer = new CMP4LayerTrans();
        hold = ComPtr<CMP4LayerTrans>(layer);
        layer->SetVideoSubtype(subtype);
        layer->SetStore(&store);
        layer->Options().SetFieldMask((1u << kMP4ItemProgress) | (1u << kMP4ItemFrameType) | (1u << kMP4ItemRecDate) |
                                          (1u << kMP4ItemRecTime),
                                      false);
        layer->Options().dateSource = 3;
        layer->Options().baseTime = 130000000000000000ULL;
        const CMediaType mt = VideoType(subtype, bits);
        EXPECT_EQ(layer->CheckInputType(&mt), S_OK);
        alloc = ComPtr<CMemAllocator>(new CMemAllocator());
        ALLOCATOR_PROPERTIES want{}, got{};
        want.cBuffers = 1;
        want.cbBuffer = kLayerWidth * kLayerHeight * bpp;
        want.cbAlign = 1;
        EXPECT_EQ(alloc->SetProperties(&want, &got), S_OK);
        EXPECT_EQ(alloc->Commit(), S_OK);
    }
    void Record(REFERENCE_TIME t, int frameType = 0)
    {
        MP4MetaSample s;
        s.frameType = frameType;
        MP4MetaRecord r{};
        r.startTime = t;
        EncodeMP4MetaSample(s, r.sample);
        store.AddMP4Record(r);
    }
    // Runs one frame; returns the result and the frame after it.
    HRESULT Run(REFERENCE_TIME start, REFERENCE_TIME end, std::vector<uint8_t> *out, long length = -1,
                REFERENCE_TIME *newStart = nullptr, REFERENCE_TIME *newEnd = nullptr)
    {
        ComPtr<IMediaSample> s;
        EXPECT_EQ(alloc->GetBuffer(&s, nullptr, nullptr, 0), S_OK);
        BYTE *p = nullptr;
        s->GetPointer(&p);
        const std::vector<uint8_t> pic = Picture(bpp);
        std::memcpy(p, pic.data(), pic.size());
        s->SetActualDataLength(length < 0 ? long(pic.size()) : length);
        s->SetTime(&start, &end);
        const HRESULT hr = layer->Transform(s.Get());
        out->assign(p, p + pic.size());
        if (newStart && newEnd)
            s->GetTime(newStart, newEnd);
        return hr;
    }
    // Top-down rows of the frame that differ from the undrawn picture.
    std::vector<int> ChangedRows(const std::vector<uint8_t> &frame) const
    {
        const std::vector<uint8_t> pic = Picture(bpp);
        std::vector<int> rows;
        const size_t row = size_t(kLayerWidth) * size_t(bpp);
        for (int y = 0; y < kLayerHeight; ++y)
            if (std::memcmp(frame.data() + row * size_t(kLayerHeight - 1 - y),
                            pic.data() + row * size_t(kLayerHeight - 1 - y), row) != 0)
                rows.push_back(y);
        return rows;
    }
    int bpp;
    CMetaStore store;
    CMP4LayerTrans *layer;
    ComPtr<CMP4LayerTrans> hold;
    ComPtr<CMemAllocator> alloc;
};

} // namespace

TEST(MP4LayerTrans, DrawsOnlyInsideTheBand)
{
    Rig rig;
    rig.layer->Options().SetFrameRate(1, 25);
    rig.Record(0);
    rig.Record(400000);
    std::vector<uint8_t> frame;
    ASSERT_EQ(rig.Run(0, 400000, &frame), S_OK);
    const std::vector<int> rows = rig.ChangedRows(frame);
    ASSERT_FALSE(rows.empty()) << "nothing was drawn";
    const MP4Layout &L = rig.layer->Layout();
    EXPECT_GE(rows.front(), L.firstRow);
    EXPECT_LT(rows.back(), L.lastRow);
    EXPECT_EQ(rig.layer->FramesDrawn(), 1);
    EXPECT_EQ(rig.layer->Options().sceneLength, 5u * 25);

    // The same frame drawn again gives the same picture; the next frame's progress text differs.
    std::vector<uint8_t> second;
    ASSERT_EQ(rig.Run(400000, 800000, &second), S_OK);
    EXPECT_NE(frame, second);
    EXPECT_EQ(rig.ChangedRows(second).front() >= L.firstRow, true);

    // A frame before every record passes untouched.
    Rig early;
    early.Record(10000000);
    std::vector<uint8_t> untouched;
    ASSERT_EQ(early.Run(0, 400000, &untouched), S_OK);
    EXPECT_TRUE(early.ChangedRows(untouched).empty());
    // A record up to 999 units after the frame's start already counts.
    Rig tolerance;
    tolerance.Record(999);
    ASSERT_EQ(tolerance.Run(0, 400000, &untouched), S_OK);
    EXPECT_FALSE(tolerance.ChangedRows(untouched).empty());
}

TEST(MP4LayerTrans, TimeStampRepairsAndBackwardFrames)
{
    Rig rig;
    rig.layer->Options().SetFrameRate(1, 25);
    std::vector<uint8_t> frame;
    REFERENCE_TIME s = 0, e = 0;
    // A first sample spanning 0 to 90 ms at a nominal 40 ms starts at 50 ms.
    ASSERT_EQ(rig.Run(0, 900000, &frame, -1, &s, &e), S_OK);
    EXPECT_EQ(s, 500000);
    EXPECT_EQ(e, 900000);
    // A short span among the first three is made one frame long.
    ASSERT_EQ(rig.Run(900000, 900100, &frame, -1, &s, &e), S_OK);
    EXPECT_EQ(e, 1300000);
    // An equal start is processed; an earlier one is dropped and counted.
    EXPECT_EQ(rig.Run(900000, 1300000, &frame), S_OK);
    EXPECT_EQ(rig.Run(890000, 1290000, &frame), S_FALSE);
    EXPECT_EQ(rig.layer->SkippedFrames(), 1);

    // Unit spans become frame spans from the first sample on.
    Rig unit;
    unit.layer->Options().SetFrameRate(1, 25);
    ASSERT_EQ(unit.Run(0, 1, &frame, -1, &s, &e), S_OK);
    EXPECT_EQ(e, 400000);
    ASSERT_EQ(unit.Run(5000000, 5000001, &frame, -1, &s, &e), S_OK);
    EXPECT_EQ(e, 5400000);

    // A second sample at 0 ending before 10 units: no usable time stamps.
    Rig none;
    none.layer->Options().SetFrameRate(1, 25);
    ASSERT_EQ(none.Run(0, 400000, &frame), S_OK);
    EXPECT_FALSE(none.layer->NoTimeStamps());
    ASSERT_EQ(none.Run(0, 5, &frame), S_OK);
    EXPECT_TRUE(none.layer->NoTimeStamps());
}

TEST(MP4LayerTrans, SceneWindowEverySecondFrameTransparencyAndShortSamples)
{
    // Scene display of 2 frames: frames 0 and 1 drawn, frame 2 untouched.
    Rig scene;
    scene.layer->Options().SetSceneDisplay(1, 2, 1);
    scene.layer->Options().SetFrameRate(1, 25);
    std::vector<uint8_t> frame;
    for (int i = 0; i < 3; ++i) {
        scene.Record(i * 400000);
        ASSERT_EQ(scene.Run(i * 400000, (i + 1) * 400000, &frame), S_OK);
        EXPECT_EQ(scene.ChangedRows(frame).empty(), i >= 2) << i;
    }
    // Every second frame: the even frames pass undrawn.
    Rig halves;
    halves.layer->Options().SetFrameRate(1, 50, true);
    for (int i = 0; i < 4; ++i) {
        halves.Record(i * 200000);
        ASSERT_EQ(halves.Run(i * 200000, (i + 1) * 200000, &frame), S_OK);
        EXPECT_EQ(halves.ChangedRows(frame).empty(), i % 2 == 0) << i;
    }
    // Transparency 50 mixes: every changed byte lies between picture and the opaque drawing.
    Rig opaque, half;
    half.layer->Options().SetTextLevels(235, 0, 50, false);
    std::vector<uint8_t> a, b;
    for (Rig *r : {&opaque, &half}) {
        r->layer->Options().SetFrameRate(1, 25);
        r->Record(0);
    }
    ASSERT_EQ(opaque.Run(0, 400000, &a), S_OK);
    ASSERT_EQ(half.Run(0, 400000, &b), S_OK);
    const std::vector<uint8_t> pic = Picture(3);
    int mixed = 0;
    for (size_t i = 0; i < pic.size(); ++i) {
        if (a[i] == pic[i]) {
            EXPECT_EQ(b[i], pic[i]) << i;
            continue;
        }
        EXPECT_EQ(int(b[i]), (int(a[i]) * 50 + int(pic[i]) * 50) / 100) << i;
        ++mixed;
    }
    EXPECT_GT(mixed, 0);
    // A sample shorter than a frame is passed undrawn.
    Rig shortSample;
    shortSample.Record(0);
    ASSERT_EQ(shortSample.Run(0, 400000, &frame, kLayerWidth * kLayerHeight * 3 - 1), S_OK);
    EXPECT_TRUE(shortSample.ChangedRows(frame).empty());
}

TEST(MP4LayerTrans, ArgbFramesKeepAnOpaqueBandAndStillsAreDrawn)
{
    Rig argb(MEDIASUBTYPE_ARGB32, 32);
    argb.Record(0);
    std::vector<uint8_t> frame;
    ASSERT_EQ(argb.Run(0, 400000, &frame), S_OK);
    const MP4Layout &L = argb.layer->Layout();
    for (int y = L.firstRow; y < L.lastRow; ++y)
        for (int x = 0; x < kLayerWidth; ++x)
            ASSERT_EQ(frame[(size_t(kLayerHeight - 1 - y) * kLayerWidth + size_t(x)) * 4 + 3], 255) << x << "," << y;
    // Another subtype is refused.
    const CMediaType rgb24 = VideoType(MEDIASUBTYPE_RGB24, 24);
    EXPECT_EQ(argb.layer->CheckInputType(&rgb24), VFW_E_TYPE_NOT_ACCEPTED);
    EXPECT_EQ(argb.layer->CheckInputType(nullptr), E_POINTER);

    // A still of the source size gets the items of its record.
    ComPtr<CMP4LayerTrans> still(new CMP4LayerTrans());
    still->SetSourceSize(kLayerWidth, kLayerHeight);
    still->Options().SetFieldMask(1u << kMP4ItemRecDate, false);
    still->Options().dateSource = 3;
    std::vector<uint8_t> pic = Picture(3);
    MP4MetaSample s;
    uint8_t data[kMP4MetaSampleSize];
    EncodeMP4MetaSample(s, data);
    MP4DateTime rec;
    rec.year = 2020;
    rec.month = 2;
    rec.day = 29;
    EXPECT_EQ(still->RenderStill(24, pic.data(), pic.size(), data, rec), 0);
    EXPECT_NE(pic, Picture(3));
    EXPECT_EQ(still->FramesDrawn(), 1);
    // Too small a buffer is left alone.
    std::vector<uint8_t> small(100, 7);
    EXPECT_EQ(still->RenderStill(24, small.data(), small.size(), data, rec), 0);
    EXPECT_EQ(small, std::vector<uint8_t>(100, 7));
}

TEST(MP4LayerTrans, TurnedVideoGetsTurnedText)
{
    // The recording date alone, in the advanced layout, on a flat grey still of each rotation.
    auto draw = [](int rotation) {
        ComPtr<CMP4LayerTrans> still(new CMP4LayerTrans());
        still->SetSourceSize(kLayerWidth, kLayerHeight);
        still->SetRotation(rotation);
        MP4DrawingOptions &o = still->Options();
        o.SetFieldLayout(0, DefaultMP4ItemPositions(), false);
        o.SetFieldMask(1u << kMP4ItemRecDate, false);
        o.SetTextLevels(235, 0, 0, false);
        o.dateSource = 3;
        std::vector<uint8_t> pic(size_t(kLayerWidth) * kLayerHeight * 3, 0x60);
        MP4MetaSample s;
        uint8_t data[kMP4MetaSampleSize];
        EncodeMP4MetaSample(s, data);
        MP4DateTime rec;
        rec.year = 2020;
        rec.month = 2;
        rec.day = 29;
        still->RenderStill(24, pic.data(), pic.size(), data, rec);
        return pic;
    };
    auto box = [](const std::vector<uint8_t> &pic) {
        int x0 = kLayerWidth, y0 = kLayerHeight, x1 = -1, y1 = -1;
        for (int y = 0; y < kLayerHeight; ++y)
            for (int x = 0; x < kLayerWidth; ++x)
                if (pic[(size_t(y) * kLayerWidth + size_t(x)) * 3] != 0x60) {
                    x0 = std::min(x0, x);
                    x1 = std::max(x1, x);
                    y0 = std::min(y0, y);
                    y1 = std::max(y1, y);
                }
        return std::pair<int, int>{x1 - x0 + 1, y1 - y0 + 1};
    };
    const std::vector<uint8_t> upright = draw(0);
    const auto [w0, h0] = box(upright);
    ASSERT_GT(w0, 2 * h0); // ten characters on one line
    // A quarter turn: the same run, standing. Turned back, it runs down from its upright place and the frame's
    // edge may cut it.
    const auto [w90, h90] = box(draw(90));
    EXPECT_EQ(h90, w0);
    EXPECT_EQ(w90, h0);
    const auto [w270, h270] = box(draw(270));
    EXPECT_GT(h270, 2 * w270);
    EXPECT_EQ(w270, h0);
    // A half turn draws the upright picture turned by 180 degrees (the outline passes overlap in another
    // order, so a blended pixel may round one step apart).
    const std::vector<uint8_t> half = draw(180);
    size_t differ = 0;
    for (int y = 0; y < kLayerHeight; ++y)
        for (int x = 0; x < kLayerWidth; ++x)
            for (int c = 0; c < 3; ++c)
                differ +=
                    std::abs(
                        int(half[(size_t(y) * kLayerWidth + size_t(x)) * 3 + size_t(c)]) -
                        int(upright[(size_t(kLayerHeight - 1 - y) * kLayerWidth + size_t(kLayerWidth - 1 - x)) * 3 +
                                    size_t(c)])) > 2;
    EXPECT_EQ(differ, 0u);
}

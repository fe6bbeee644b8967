// The MP4 alpha filter: transparent frames with the items at the chosen opacity (outline or box at the
// outline level), the crop to the items in both layouts, one frame per record lasting one record
// duration, the scene window, backward records and the output type.
#include <cstring>
#include <gtest/gtest.h>

#include "mp4/MP4AlphaTrans.h"
#include "platform/graph/MediaSample.h"
#include "platform/graph/MediaType.h"

namespace
{

constexpr int W = 640, H = 360;

ComPtr<CMP4AlphaTrans> Filter(uint32_t mask = (1u << kMP4ItemRecDate) | (1u << kMP4ItemRecTime))
{
    ComPtr<CMP4AlphaTrans> f(new CMP4AlphaTrans());
    f->SetWorkingSize(W, H);
    f->Options().SetFieldMask(mask, false);
    f->Options().dateSource = 3;
    f->Options().baseTime = 130000000000000000ULL;
    return f;
}

MP4DateTime Date()
{
    MP4DateTime d;
    d.year = 2021;
    d.month = 6;
    d.day = 12;
    d.hour = 8;
    d.minute = 15;
    d.second = 30;
    return d;
}

struct Alphas {
    int zero = 0, full = 0, partial = 0, above = 0;
};

Alphas Count(const QImage &img, int opacity)
{
    Alphas a;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) {
            const int v = qAlpha(img.pixel(x, y));
            if (v == 0)
                ++a.zero;
            else if (v == opacity)
                ++a.full;
            else if (v < opacity)
                ++a.partial;
            else
                ++a.above;
        }
    return a;
}

} // namespace

TEST(MP4AlphaTrans, ItemsAtTheOpacityOnATransparentFrame)
{
    for (uint32_t transparency : {0u, 40u}) {
        ComPtr<CMP4AlphaTrans> f = Filter();
        f->Options().SetTextLevels(235, 16, transparency, false);
        const int opacity = int((100 - transparency) * 255 / 100);
        const QImage img = f->DrawRecord(nullptr, Date(), 0);
        ASSERT_EQ(img.size(), QSize(W, H));
        const Alphas a = Count(img, opacity);
        EXPECT_GT(a.full, 0) << transparency;
        EXPECT_EQ(a.above, 0) << transparency;
        EXPECT_GT(a.zero, W * H * 9 / 10) << "mostly transparent";
        // Every visible pixel lies in the band; fully opaque ones show the outline or the text grey.
        const MP4Layout &L = f->Layout();
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const QRgb p = img.pixel(x, y);
                if (qAlpha(p) == 0)
                    continue;
                ASSERT_GE(y, L.firstRow);
                ASSERT_LT(y, L.lastRow);
                ASSERT_TRUE(qRed(p) >= 16 && qRed(p) <= 235) << x << "," << y;
            }
    }
    // Transparency 100: nothing visible.
    ComPtr<CMP4AlphaTrans> none = Filter();
    none->Options().SetTextLevels(235, 0, 100, false);
    EXPECT_EQ(Count(none->DrawRecord(nullptr, Date(), 0), 0).zero, W * H);
    // The box: a filled rectangle of the outline level at the opacity behind each text.
    ComPtr<CMP4AlphaTrans> box = Filter(1u << kMP4ItemRecDate);
    box->Options().SetTextLevels(200, 30, 0, true);
    const QImage b = box->DrawRecord(nullptr, Date(), 0);
    const MP4ItemPlace at = box->Layout().item[kMP4ItemRecDate];
    const QRgb inBox = b.pixel(at.x - 1, at.y + 1); // in the margin, left of the first glyph
    EXPECT_EQ(qAlpha(inBox), 255);
    EXPECT_EQ(qRed(inBox), 30);
}

TEST(MP4AlphaTrans, CropToTheItems)
{
    // Fixed layout, rec date and time only: from column 2 to column 3 and from line 3 to line 1, 4 rows and
    // columns of margin, made even for the compressors.
    ComPtr<CMP4AlphaTrans> f = Filter();
    ComPtr<CMP4AlphaTrans> full = Filter();
    full->DrawRecord(nullptr, Date(), 0);
    const MP4Layout grid = full->Layout();
    f->CropToItems();
    EXPECT_EQ(f->CropLeft(), grid.column[2] - 4);
    EXPECT_EQ(f->OutputWidth(), (grid.column[3] - grid.column[2] + 8 + 1) & ~1);
    EXPECT_EQ(f->CropTop(), grid.line[3] - 4);
    EXPECT_EQ(f->OutputHeight(), (grid.line[1] - grid.line[3] + 8 + 1) & ~1);
    const QImage img = f->DrawRecord(nullptr, Date(), 0);
    EXPECT_EQ(img.size(), QSize(f->OutputWidth(), f->OutputHeight()));
    EXPECT_GT(Count(img, 255).full, 0);
    // The output type follows the box.
    CMediaType mt;
    mt.majortype = MEDIATYPE_Video;
    mt.subtype = MEDIASUBTYPE_ARGB32;
    VIDEOINFOHEADER v;
    v.bmiHeader.biSize = 40;
    v.bmiHeader.biWidth = f->OutputWidth();
    v.bmiHeader.biHeight = f->OutputHeight();
    v.bmiHeader.biBitCount = 32;
    SetVideoInfoFormat(mt, v);
    EXPECT_EQ(f->CheckTransform(nullptr, &mt), S_OK);
    v.bmiHeader.biHeight = H;
    SetVideoInfoFormat(mt, v);
    EXPECT_EQ(f->CheckTransform(nullptr, &mt), VFW_E_TYPE_NOT_ACCEPTED);

    // Advanced layout: the box stays inside the frame.
    ComPtr<CMP4AlphaTrans> adv = Filter((1u << kMP4ItemRecDate) | (1u << kMP4ItemLatitude));
    MP4ItemPositionTable t = DefaultMP4ItemPositions();
    t[2 * kMP4ItemRecDate] = 0;
    t[2 * kMP4ItemRecDate + 1] = 0;
    adv->Options().SetFieldLayout(0, t, false);
    adv->CropToItems();
    EXPECT_EQ(adv->CropLeft(), 0);
    EXPECT_LE(adv->CropLeft() + adv->OutputWidth(), W);
    EXPECT_LE(adv->CropTop() + adv->OutputHeight(), H);
    EXPECT_GT(adv->OutputWidth(), 0);
}

TEST(MP4AlphaTrans, OneFramePerRecordWithSceneWindowAndBackwardRecords)
{
    ComPtr<CMP4AlphaTrans> f = Filter();
    f->Options().SetSceneDisplay(1, 3, 1);
    f->Options().SetFrameRate(1, 25);
    ComPtr<CMemAllocator> inAlloc(new CMemAllocator()), outAlloc(new CMemAllocator());
    ALLOCATOR_PROPERTIES want{}, got{};
    want.cBuffers = 1;
    want.cbAlign = 1;
    want.cbBuffer = 80;
    ASSERT_EQ(inAlloc->SetProperties(&want, &got), S_OK);
    want.cbBuffer = W * H * 4;
    ASSERT_EQ(outAlloc->SetProperties(&want, &got), S_OK);
    ASSERT_EQ(inAlloc->Commit(), S_OK);
    ASSERT_EQ(outAlloc->Commit(), S_OK);
    auto run = [&](REFERENCE_TIME start, std::vector<uint8_t> *frame, REFERENCE_TIME *s, REFERENCE_TIME *e) {
        ComPtr<IMediaSample> in, out;
        EXPECT_EQ(inAlloc->GetBuffer(&in, nullptr, nullptr, 0), S_OK);
        EXPECT_EQ(outAlloc->GetBuffer(&out, nullptr, nullptr, 0), S_OK);
        BYTE *p = nullptr;
        in->GetPointer(&p);
        EncodeMP4MetaSample(MP4MetaSample{}, p);
        in->SetActualDataLength(80);
        REFERENCE_TIME end = start + 1;
        in->SetTime(&start, &end);
        const HRESULT hr = f->Transform(in.Get(), out.Get());
        out->GetPointer(&p);
        frame->assign(p, p + W * H * 4);
        out->GetTime(s, e);
        EXPECT_EQ(out->GetActualDataLength(), hr == S_OK ? W * H * 4 : out->GetActualDataLength());
        return hr;
    };
    std::vector<uint8_t> frame;
    REFERENCE_TIME s = 0, e = 0;
    auto visible = [&] {
        for (size_t i = 3; i < frame.size(); i += 4)
            if (frame[i] != 0)
                return true;
        return false;
    };
    // A record 10 ms after the previous one still lasts one record duration.
    const REFERENCE_TIME starts[] = {0, 100000, 800000, 1200000};
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(run(starts[i], &frame, &s, &e), S_OK);
        EXPECT_EQ(s, starts[i]);
        EXPECT_EQ(e, starts[i] + 400000);
        EXPECT_EQ(visible(), i < 3) << i; // records 0 to 2 carry the items, record 3 is transparent
    }
    EXPECT_EQ(run(1100000, &frame, &s, &e), S_FALSE);
    EXPECT_EQ(f->SkippedRecords(), 1);

    CMediaType stream;
    stream.majortype = MEDIATYPE_Stream;
    stream.subtype = MEDIASUBTYPE_None;
    EXPECT_EQ(f->CheckInputType(&stream), S_OK);
    stream.majortype = MEDIATYPE_Video;
    EXPECT_EQ(f->CheckInputType(&stream), E_FAIL);
}

// The copy transform in small graphs: 1088-line pictures leave as 1080-line ones (the bottom-up picture's
// padding rows dropped), decimation keeps every second picture at twice the duration, and a decoder's
// in-stream size announcements are answered without a reconnection.
#include <gtest/gtest.h>

#include "foundation/CopyTransform.h"
#include "tests/foundation/filters/FilterTestSupport.h"

using namespace filtertest;

namespace {

constexpr LONG kWidthCopyTransform = 64; // narrow pictures keep the test quick; the rows are what matters

VIDEOINFOHEADER Header(const CMediaType& mt)
{
    VIDEOINFOHEADER v;
    EXPECT_TRUE(ReadVideoInfoHeader({mt.pbFormat, mt.cbFormat}, v));
    return v;
}

// A picture whose every row is filled with the number of its place in memory (row 0 first).
std::vector<uint8_t> RowNumbered(LONG width, LONG rows, int bytesPerPixel)
{
    const size_t stride = size_t(width) * size_t(bytesPerPixel);
    std::vector<uint8_t> p(stride * size_t(rows));
    for (LONG r = 0; r < rows; ++r) std::fill_n(p.begin() + ptrdiff_t(stride * size_t(r)), stride, uint8_t(r));
    return p;
}

struct CopyRun {
    std::vector<CRecordingSink::Sample> samples;
    CMediaType outType;
};

CopyRun RunCopy(const CMediaType& in, std::vector<TestSample> samples, bool decimate)
{
    CopyRun r;
    Graph g;
    auto src = ComPtr<CSampleListSource>(new CSampleListSource(in, std::move(samples)));
    auto copy = ComPtr<CCopyTransform>(new CCopyTransform(decimate ? "Decimate" : "Copy"));
    copy->m_bDecimate = decimate;
    auto sink = WholeSampleSink();
    EXPECT_EQ(g.Add(src.Get(), "Source"), S_OK);
    EXPECT_EQ(g.Add(copy.Get(), decimate ? "Decimate" : "Copy"), S_OK);
    EXPECT_EQ(g.Add(sink.Get(), "Sink"), S_OK);
    EXPECT_EQ(g.Connect(src.Get(), copy.Get()), S_OK);
    EXPECT_EQ(g.Connect(copy.Get(), sink.Get()), S_OK);
    g.Pin(sink.Get(), PINDIR_INPUT)->ConnectionMediaType(&r.outType);
    EXPECT_TRUE(Saw(g.RunToEnd(), EC_COMPLETE));
    r.samples = sink->Samples();
    return r;
}

} // namespace

TEST(CopyTransform, TypesAndAnswersBeforeAndAfterConnection)
{
    auto copy = ComPtr<CCopyTransform>(new CCopyTransform("Copy"));
    CMediaType mt;
    EXPECT_EQ(copy->GetMediaType(0, &mt), E_UNEXPECTED); // input not connected
    EXPECT_EQ(copy->CheckInputType(nullptr), E_POINTER);
    EXPECT_EQ(copy->CheckInputType(&mt), E_INVALIDARG);
    CMediaType vi2(MEDIATYPE_Video);
    vi2.subtype = MEDIASUBTYPE_RGB24;
    VIDEOINFOHEADER2 v2;
    v2.bmiHeader.biWidth = 1920;
    v2.bmiHeader.biHeight = 1088;
    SetVideoInfo2Format(vi2, v2);
    EXPECT_EQ(copy->CheckInputType(&vi2), E_INVALIDARG); // VideoInfo2 is refused at connection time

    // Connected at 1920x1088 bottom-up RGB24: one type of 1080 lines, the image size scaled.
    const CMediaType in = VideoInfoType(MEDIASUBTYPE_RGB24, 1920, 1088, 24, BI_RGB);
    Graph g;
    auto src = ComPtr<CSampleListSource>(new CSampleListSource(in, {}));
    ASSERT_EQ(g.Add(src.Get(), "Source"), S_OK);
    ASSERT_EQ(g.Add(copy.Get(), "Copy"), S_OK);
    ASSERT_EQ(g.Connect(src.Get(), copy.Get()), S_OK);
    ASSERT_EQ(copy->GetMediaType(0, &mt), S_OK);
    const VIDEOINFOHEADER out = Header(mt);
    EXPECT_EQ(out.bmiHeader.biHeight, 1080);
    EXPECT_EQ(out.bmiHeader.biSizeImage, 1920u * 1088 * 3 / 1088 * 1080);
    EXPECT_EQ(out.rcSource.bottom, 1080);
    EXPECT_EQ(out.rcTarget.bottom, 1080);
    EXPECT_EQ(out.AvgTimePerFrame, 400000);
    EXPECT_EQ(mt.GetSampleSize(), 1920u * 1080 * 3);
    EXPECT_EQ(copy->CheckTransform(&in, &mt), S_OK);
    EXPECT_EQ(copy->GetMediaType(-1, &mt), E_INVALIDARG);
    EXPECT_EQ(copy->GetMediaType(1, &mt), VFW_S_NO_MORE_ITEMS);

    // In decimation mode the offered type lasts two input frames, and only such a type fits.
    copy->m_bDecimate = 1;
    ASSERT_EQ(copy->GetMediaType(0, &mt), S_OK);
    EXPECT_EQ(Header(mt).AvgTimePerFrame, 800000);
    EXPECT_EQ(copy->CheckTransform(&in, &mt), S_OK);
    EXPECT_EQ(copy->CheckTransform(&in, &in), E_FAIL);
}

TEST(CopyTransform, TopDownPicturesAreNeverRewritten)
{
    const CMediaType in = VideoInfoType(MEDIASUBTYPE_RGB24, 1920, -1088, 24, BI_RGB);
    Graph g;
    auto src = ComPtr<CSampleListSource>(new CSampleListSource(in, {}));
    auto copy = ComPtr<CCopyTransform>(new CCopyTransform("Copy"));
    ASSERT_EQ(g.Add(src.Get(), "Source"), S_OK);
    ASSERT_EQ(g.Add(copy.Get(), "Copy"), S_OK);
    ASSERT_EQ(g.Connect(src.Get(), copy.Get()), S_OK);
    CMediaType mt;
    ASSERT_EQ(copy->GetMediaType(0, &mt), S_OK);
    EXPECT_EQ(Header(mt).bmiHeader.biHeight, -1088);
    EXPECT_EQ(Header(mt).bmiHeader.biSizeImage, Header(in).bmiHeader.biSizeImage);
    EXPECT_EQ(mt.GetSampleSize(), in.GetSampleSize());
}

// Each output buffer holds the 1080 rows of the picture's top: for a bottom-up RGB picture the rows after
// its first 8 in memory, for a top-down picture (YUY2) its first rows.
TEST(CopyTransform, CropKeepsThePictureTop)
{
    struct Case {
        const char* name;
        GUID subtype;
        WORD bits;
        DWORD compression;
        int bytesPerPixel;
        uint8_t firstRowKept;
    } cases[] = {
        {"bottom-up RGB24", MEDIASUBTYPE_RGB24, 24, BI_RGB, 3, 8},
        {"bottom-up RGB32", MEDIASUBTYPE_RGB32, 32, BI_RGB, 4, 8},
        {"YUY2 (top-down)", MEDIASUBTYPE_YUY2, 16, MakeFourCC('Y', 'U', 'Y', '2'), 2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CMediaType in = VideoInfoType(c.subtype, kWidthCopyTransform, 1088, c.bits, c.compression);
        const auto picture = RowNumbered(kWidthCopyTransform, 1088, c.bytesPerPixel);
        CopyRun r = RunCopy(in, {Timed(picture, 0, 400000), Timed(picture, 400000, 800000)}, false);
        ASSERT_EQ(r.samples.size(), 2u);
        const size_t stride = size_t(kWidthCopyTransform) * size_t(c.bytesPerPixel);
        for (const auto& s : r.samples) {
            ASSERT_EQ(size_t(s.length), stride * 1080);
            EXPECT_EQ(s.data.front(), c.firstRowKept);
            EXPECT_EQ(s.data.back(), uint8_t(c.firstRowKept + 1079));
        }
        EXPECT_EQ(Header(r.outType).bmiHeader.biHeight, 1080);
        EXPECT_EQ(r.samples[1].start, 400000);
        EXPECT_EQ(r.samples[1].stop, 800000);
    }
}

// Pictures 1, 3, 5 are dropped; 2, 4, 6 leave stamped from the start of the picture before them for two
// frame times. Flags pass, a carried type does not.
TEST(CopyTransform, DecimationKeepsEverySecondPicture)
{
    const CMediaType in = VideoInfoType(MEDIASUBTYPE_RGB24, kWidthCopyTransform, 48, 24, BI_RGB);
    std::vector<TestSample> samples;
    for (int i = 0; i < 6; ++i) {
        TestSample s = Timed(std::vector<uint8_t>(size_t(kWidthCopyTransform) * 48 * 3, uint8_t(i + 1)), i * 400000, (i + 1) * 400000);
        s.sync = i % 4 == 1;
        s.discontinuity = i == 3;
        if (i == 1) s.type = in; // a decoder's type change on the sample
        samples.push_back(std::move(s));
    }
    CopyRun r = RunCopy(in, samples, true);
    ASSERT_EQ(r.samples.size(), 3u);
    EXPECT_EQ(Header(r.outType).AvgTimePerFrame, 800000);
    const struct {
        uint8_t fill;
        REFERENCE_TIME start, stop;
        bool sync, discontinuity;
    } want[] = {{2, 0, 800000, true, false}, {4, 800000, 1600000, false, true}, {6, 1600000, 2400000, true, false}};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto& s = r.samples[i];
        EXPECT_EQ(s.data.front(), want[i].fill);
        EXPECT_EQ(s.data.back(), want[i].fill);
        EXPECT_TRUE(s.hasTime && s.hasStop);
        EXPECT_EQ(s.start, want[i].start);
        EXPECT_EQ(s.stop, want[i].stop);
        EXPECT_EQ(s.syncPoint, want[i].sync);
        EXPECT_EQ(s.discontinuity, want[i].discontinuity);
        EXPECT_FALSE(s.typeChange.has_value());
    }
}

// A decoder that announces 1080, 1084 or 1088 lines again while it streams is answered S_OK without a
// reconnection; any other size goes to the normal connection handling (which refuses a connected pin).
TEST(CopyTransform, InStreamSizeAnnouncements)
{
    const CMediaType in = VideoInfoType(MEDIASUBTYPE_RGB24, 1920, 1088, 24, BI_RGB);
    Graph g;
    auto src = ComPtr<CSampleListSource>(new CSampleListSource(in, {}));
    auto copy = ComPtr<CCopyTransform>(new CCopyTransform("Copy"));
    auto sink = WholeSampleSink();
    ASSERT_EQ(g.Add(src.Get(), "Source"), S_OK);
    ASSERT_EQ(g.Add(copy.Get(), "Copy"), S_OK);
    ASSERT_EQ(g.Add(sink.Get(), "Sink"), S_OK);
    ASSERT_EQ(g.Connect(src.Get(), copy.Get()), S_OK);
    auto input = Graph::Pin(copy.Get(), PINDIR_INPUT);
    // Before the output is connected, the framework decides.
    EXPECT_EQ(input->ReceiveConnection(src->Out(), &in), VFW_E_ALREADY_CONNECTED);
    ASSERT_EQ(g.Connect(copy.Get(), sink.Get()), S_OK);

    auto proposal = [](LONG height, bool info2) {
        CMediaType mt(MEDIATYPE_Video);
        mt.subtype = MEDIASUBTYPE_RGB24;
        if (info2) {
            VIDEOINFOHEADER2 v;
            v.bmiHeader.biWidth = 1920;
            v.bmiHeader.biHeight = height;
            SetVideoInfo2Format(mt, v);
        } else {
            mt = VideoInfoType(MEDIASUBTYPE_RGB24, 1920, height, 24, BI_RGB);
        }
        return mt;
    };
    const struct {
        LONG height;
        bool info2;
        HRESULT want;
    } cases[] = {{1080, false, S_OK}, {1084, true, S_OK}, {1088, true, S_OK}, {720, false, VFW_E_ALREADY_CONNECTED}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.height);
        const CMediaType mt = proposal(c.height, c.info2);
        EXPECT_EQ(input->ReceiveConnection(src->Out(), &mt), c.want);
        CMediaType now;
        input->ConnectionMediaType(&now);
        EXPECT_EQ(now, in); // never reconnected
    }
    // Another pin asking gets the framework's answer.
    const CMediaType mt = proposal(1080, false);
    EXPECT_EQ(input->ReceiveConnection(Graph::Pin(copy.Get(), PINDIR_OUTPUT).Get(), &mt), VFW_E_ALREADY_CONNECTED);
}

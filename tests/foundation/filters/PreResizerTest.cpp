// The pre-resizer: frame durations snapped to the common rates, the types it lets through, the forced
// duration reaching the filter after it, and type changes carried on samples removed.
#include <gtest/gtest.h>

#include "foundation/PreResizerDMOTrans.h"
#include "tests/foundation/filters/FilterTestSupport.h"

using namespace filtertest;

// A duration is ten million 100 ns units times the denominator over the numerator. 1001/30000 and
// 100/2997 are both spellings of 29.97 and must land on the same 333666, although plain division
// gives about 333667 for each. 1/24 and 1/60 are rounded up instead, and 3/1, three seconds a
// frame, passes through unsnapped. A zero numerator must not divide: it yields one second.
TEST(PreResizer, FrameRatesSnapToExactDurations)
{
    const struct {
        LONG denominator, numerator;
        REFERENCE_TIME want;
    } cases[] = {
        {1001, 30000, 333666}, // rounded would be 333667
        {1, 25, 400000},       {1001, 24000, 417083}, {1, 0, 10000000},      {1001, 60000, 166833},
        {1, 50, 200000},       {1, 30, 333333},       {100, 2997, 333666},   {1, 24, 416667},
        {1, 60, 166667},       {3, 1, 30000000},
    };
    for (const auto& c : cases) {
        CPreResizerDMOTrans pre;
        pre.SetFrameRate(c.denominator, c.numerator);
        EXPECT_EQ(pre.ForcedFrameDuration(), c.want) << c.denominator << "/" << c.numerator;
    }
}

TEST(PreResizer, AcceptsBottomUpVideoOfTheChosenSubtype)
{
    auto pre = ComPtr<CPreResizerDMOTrans>(new CPreResizerDMOTrans());
    const CMediaType rgb24 = VideoInfoType(MEDIASUBTYPE_RGB24, 64, 48, 24, BI_RGB);
    const CMediaType rgb32 = VideoInfoType(MEDIASUBTYPE_RGB32, 64, 48, 32, BI_RGB);
    // A negative height marks a top-down picture, and that sign is the only difference from the
    // accepted type.
    CMediaType topDown = VideoInfoType(MEDIASUBTYPE_RGB24, 64, -48, 24, BI_RGB);
    CMediaType shortBlock = rgb24;
    // 80 bytes cannot hold a VIDEOINFOHEADER, which takes 88, so the type must be refused before
    // its header is read.
    shortBlock.ReallocFormatBuffer(80);
    CMediaType info2(MEDIATYPE_Video);
    info2.subtype = MEDIASUBTYPE_RGB24;
    VIDEOINFOHEADER2 v2;
    v2.bmiHeader.biHeight = 48;
    SetVideoInfo2Format(info2, v2);
    CMediaType audio = rgb24;
    audio.majortype = MEDIATYPE_Audio;
    CMediaType noBlock = rgb24;
    noBlock.ResetFormatBuffer();
    EXPECT_EQ(pre->CheckInputType(nullptr), E_POINTER);
    EXPECT_EQ(pre->CheckInputType(&rgb24), S_OK);
    const CMediaType* refusedTypes[] = {&rgb32, &topDown, &shortBlock, &info2, &audio, &noBlock};
    for (const CMediaType* refused : refusedTypes)
        EXPECT_EQ(pre->CheckInputType(refused), VFW_E_TYPE_NOT_ACCEPTED);
    // One subtype is accepted at a time. RGB24 held without any call, and choosing RGB32 replaces
    // it, so the two types swap results.
    pre->SetSubtype(MEDIASUBTYPE_RGB32);
    EXPECT_EQ(pre->CheckInputType(&rgb32), S_OK);
    EXPECT_EQ(pre->CheckInputType(&rgb24), VFW_E_TYPE_NOT_ACCEPTED);
}

// Both connections carry the forced duration, so the filter after it sees 29.97 exactly; samples leave
// unchanged but without the type change a decoder put on them.
TEST(PreResizer, ForcedDurationReachesDownstreamAndTypeChangesGo)
{
    // The source says 333667, one unit more than the forced 333666, so a duration merely copied
    // through would fail the check below.
    const CMediaType in = VideoInfoType(MEDIASUBTYPE_RGB24, 64, 48, 24, BI_RGB, 333667);
    TestSample first = Timed(Ramp(64 * 48 * 3, 1), 0, 333667);
    // Only this sample carries a type. It equals the connected one, and still has to be gone at
    // the sink.
    first.type = in;
    TestSample second = Timed(Ramp(64 * 48 * 3, 9), 333667, 667334);
    Graph g;
    auto src = ComPtr<CSampleListSource>(new CSampleListSource(in, {first, second}));
    auto pre = ComPtr<CPreResizerDMOTrans>(new CPreResizerDMOTrans());
    // The rate is set before connecting, because the duration is read back from the types the two
    // connections agreed on.
    pre->SetFrameRate(1001, 30000);
    auto sink = WholeSampleSink();
    ASSERT_EQ(g.Add(src.Get(), "Source"), S_OK);
    ASSERT_EQ(g.Add(pre.Get(), "Pre-resizer"), S_OK);
    ASSERT_EQ(g.Add(sink.Get(), "Resizer"), S_OK);
    ASSERT_EQ(g.Connect(src.Get(), pre.Get()), S_OK);
    ASSERT_EQ(g.Connect(pre.Get(), sink.Get()), S_OK);
    for (auto [filter, dir] : {std::pair<IBaseFilter*, PIN_DIRECTION>{pre.Get(), PINDIR_INPUT}, {sink.Get(), PINDIR_INPUT}}) {
        CMediaType mt;
        ASSERT_EQ(Graph::Pin(filter, dir)->ConnectionMediaType(&mt), S_OK);
        EXPECT_EQ(GetAvgTimePerFrame(mt), 333666);
    }
    EXPECT_TRUE(Saw(g.RunToEnd(), EC_COMPLETE));
    const auto out = sink->Samples();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_FALSE(out[0].typeChange.has_value());
    EXPECT_EQ(out[0].data, first.data);
    EXPECT_EQ(out[1].data, second.data);
    EXPECT_EQ(out[1].start, 333667); // times pass as they are
}

// The DMO wrapper's media objects in graphs: the resizer with crop and placement, the frame-rate
// converter, the resampler.
#include <gtest/gtest.h>

#include "platform/codecs/DmoInterfaces.h"
#include "tests/common/TestSupport.h"
#include "tests/platform/codecs/GraphTestSupport.h"
#include "tests/platform/codecs/PatternSource.h"

using namespace vokt::test;
using namespace vokt::codecs;

namespace
{

ComPtr<IBaseFilter> Wrapper(REFCLSID dmo, REFCLSID category)
{
    auto f = Create(CLSID_DMOWrapperFilter);
    EXPECT_EQ(f.As<IDMOWrapperFilter>()->Init(dmo, category), S_OK);
    return f;
}

} // namespace

// The resizer scales a crop of the input into a rectangle of the output type the program chose; the
// rest of the output is black.
TEST(codecsDmoWrapper, ResizerCropsAndPlaces)
{
    TestGraph g;
    g.NoClock();
    auto source = ComPtr<CPatternSource>(new CPatternSource(MEDIASUBTYPE_RGB24, 1920, 1080, 3));
    auto resizer = Wrapper(CLSID_CResizerDMO, DMOCATEGORY_VIDEO_EFFECT);
    auto props = resizer.As<IWMResizerProps>();
    ASSERT_TRUE(props);
    EXPECT_EQ(props->SetInterlaceMode(0), S_OK);
    EXPECT_EQ(props->SetResizerQuality(1), S_OK);
    // Letterbox 16:9 into 720x576: picture rows 72..503.
    ASSERT_EQ(props->SetFullCropRegion(0, 0, 1920, 1080, 0, 72, 720, 432), S_OK);
    VideoDesc d;
    d.width = 720;
    d.height = 576;
    d.avgTimePerFrame = 400000;
    CMediaType out = MakeVideoType(MEDIASUBTYPE_RGB24, d, false);
    ASSERT_EQ(resizer.As<IMediaObject>()->SetOutputType(0, &out, DMO_SET_TYPEF_CLEAR), S_OK);
    auto sink = ComPtr<CFrameKeeperSink>(new CFrameKeeperSink({1}));
    g.graph->AddFilter(source.Get(), "Source");
    g.graph->AddFilter(resizer.Get(), "Resizer");
    g.graph->AddFilter(sink.Get(), "Sink");
    ASSERT_EQ(g.Direct(source.Get(), resizer.Get()), S_OK);
    ASSERT_EQ(g.Direct(resizer.Get(), sink.Get(), &out), S_OK);
    auto codes = g.RunToCompletion();
    ASSERT_EQ(sink->SampleCount(), 3u);
    auto pic = sink->Kept(1);
    ASSERT_EQ(pic.size(), 720u * 576u * 3u);
    // Bottom-up rows: row r of the picture is stored at 575 - r.
    auto at = [&](int x, int y) { return pic.data() + (size_t(575 - y) * 720 + size_t(x)) * 3; };
    EXPECT_EQ(at(360, 10)[0] + at(360, 10)[1] + at(360, 10)[2], 0);    // bar above
    EXPECT_EQ(at(360, 570)[0] + at(360, 570)[1] + at(360, 570)[2], 0); // bar below
    // Inside: the source's gradient (blue follows x) and frame number (red).
    EXPECT_NEAR(at(600, 288)[0], 600 * 255 / 720, 6);
    EXPECT_NEAR(at(600, 288)[2], 128 + 4, 3);

    // Unknown media objects are not there.
    auto w = Create(CLSID_DMOWrapperFilter);
    EXPECT_EQ(w.As<IDMOWrapperFilter>()->Init(MakeGuid(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11), DMOCATEGORY_VIDEO_EFFECT),
              REGDB_E_CLASSNOTREG);
}

TEST(codecsDmoWrapper, FrameRateConverterRetimes)
{
    TestGraph g;
    g.NoClock();
    auto source = ComPtr<CPatternSource>(new CPatternSource(MEDIASUBTYPE_RGB32, 320, 240, 25)); // 1 s at 25
    auto frc = Wrapper(CLSID_CFrameRateConvertDmo, DMOCATEGORY_VIDEO_EFFECT);
    PROPVARIANT v;
    v.vt = PROPVT_UI8;
    v.uhVal = (uint64_t(30000) << 32) | 1001;
    ASSERT_EQ(frc.As<IPropertyStore>()->SetValue(PROPERTYKEY{kFrameRatePropertySet, 2}, v), S_OK);
    auto sink = ComPtr<CFrameKeeperSink>(new CFrameKeeperSink());
    g.graph->AddFilter(source.Get(), "Source");
    g.graph->AddFilter(frc.Get(), "FRChanger");
    g.graph->AddFilter(sink.Get(), "Sink");
    ASSERT_EQ(g.Direct(source.Get(), frc.Get()), S_OK);
    ASSERT_EQ(g.Direct(frc.Get(), sink.Get()), S_OK);
    CMediaType mt;
    g.Pin(frc.Get(), PINDIR_OUTPUT)->ConnectionMediaType(&mt);
    EXPECT_EQ(GetAvgTimePerFrame(mt), 333667);
    g.RunToCompletion();
    auto samples = sink->Samples();
    ASSERT_EQ(samples.size(), 30u);
    // The pictures of 30000/1001 a second, each at its own time rounded to 100 ns: counted in whole
    // durations they would run early or late by a third of a unit a picture.
    for (size_t i = 0; i < samples.size(); ++i)
        EXPECT_EQ(samples[i].start, (int64_t(i) * 10010000000 + 15000) / 30000) << i;
}

// From 25 to 30 pictures a second every fifth picture is due exactly when every sixth slot is (0.2 s, 0.4 s,
// ...): each slot shows the picture due at or before it, that one included.
TEST(codecsDmoWrapper, FrameRateConverterShowsThePictureDueOnItsSlot)
{
    TestGraph g;
    g.NoClock();
    auto source = ComPtr<CPatternSource>(new CPatternSource(MEDIASUBTYPE_RGB24, 64, 48, 25));
    auto frc = Wrapper(CLSID_CFrameRateConvertDmo, DMOCATEGORY_VIDEO_EFFECT);
    PROPVARIANT v;
    v.vt = PROPVT_UI8;
    v.uhVal = (uint64_t(30) << 32) | 1;
    ASSERT_EQ(frc.As<IPropertyStore>()->SetValue(PROPERTYKEY{kFrameRatePropertySet, 2}, v), S_OK);
    std::vector<size_t> all(30);
    for (size_t k = 0; k < all.size(); ++k)
        all[k] = k;
    auto sink = ComPtr<CFrameKeeperSink>(new CFrameKeeperSink(all));
    g.graph->AddFilter(source.Get(), "Source");
    g.graph->AddFilter(frc.Get(), "FRChanger");
    g.graph->AddFilter(sink.Get(), "Sink");
    ASSERT_EQ(g.Direct(source.Get(), frc.Get()), S_OK);
    // RGB24 on both sides, so that each picture goes on as it came.
    VideoDesc d;
    d.width = 64;
    d.height = 48;
    d.avgTimePerFrame = 333333;
    CMediaType rgb = MakeVideoType(MEDIASUBTYPE_RGB24, d, false);
    ASSERT_EQ(g.Direct(frc.Get(), sink.Get(), &rgb), S_OK);
    g.RunToCompletion();
    ASSERT_EQ(sink->SampleCount(), 30u);
    for (int k = 0; k < 30; ++k)
        EXPECT_TRUE(sink->Kept(size_t(k)) == source->Frame(k * 5 / 6)) << "slot " << k << " at " << k * 1000 / 30 << " ms";
}

TEST(codecsDmoWrapper, ResamplerChangesRateAndChannels)
{
    TestGraph g;
    g.NoClock();
    auto source = ComPtr<CFileStreamSource>(new CFileStreamSource());
    ASSERT_TRUE(source->Open(Media("h264_aac.mp4"), AVMEDIA_TYPE_AUDIO)); // 48 kHz stereo AAC, 2 s
    auto decoder = Create(CLSID_FfmpegAacDecoder);
    auto resampler = Wrapper(CLSID_CResamplerMediaObject, DMOCATEGORY_AUDIO_EFFECT);
    ASSERT_EQ(resampler.As<IWMResamplerProps>()->SetHalfFilterLength(50), S_OK);
    CMediaType out = MakePcmType(44100, 1);
    ASSERT_EQ(resampler.As<IMediaObject>()->SetOutputType(0, &out, 0), S_OK);
    auto sink = ComPtr<CFrameKeeperSink>(new CFrameKeeperSink());
    g.graph->AddFilter(source.Get(), "Source");
    g.graph->AddFilter(decoder.Get(), "Audio Decoder");
    g.graph->AddFilter(resampler.Get(), "Resampler");
    g.graph->AddFilter(sink.Get(), "Sink");
    ASSERT_EQ(g.Direct(source.Get(), decoder.Get()), S_OK);
    ASSERT_EQ(g.Direct(decoder.Get(), resampler.Get()), S_OK);
    ASSERT_EQ(g.Direct(resampler.Get(), sink.Get(), &out), S_OK);
    g.RunToCompletion();
    // Two seconds of mono 16-bit at 44.1 kHz, give or take a codec frame.
    EXPECT_NEAR(double(sink->TotalBytes()), 2.0 * 44100 * 2, 2048.0 * 2);
    EXPECT_EQ(resampler.As<IWMResamplerProps>()->SetHalfFilterLength(0), E_INVALIDARG);
}

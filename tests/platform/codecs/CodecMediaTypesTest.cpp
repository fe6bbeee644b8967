// The decoders' view of the media types the program's graphs hand them, including the test types the
// decoder scan uses, and the uncompressed types they offer.
#include <gtest/gtest.h>

#include "platform/codecs/CodecMediaTypes.h"
#include "platform/codecs/DecoderCore.h"
#include "platform/graph/SourceFilter.h"
#include "tests/platform/codecs/GraphTestSupport.h"
#include "tests/platform/codecs/PatternSource.h"

using namespace vokt::codecs;

namespace
{

// Checks how media types turn into decoder settings, picture layouts and audio formats, and which
// types the filters offer in return. The helpers build the decoder scan's types as format blocks;
// some tests read those blocks directly, others connect filters in a graph. The same MPEG-2,
// MPEG-4, AC-3 and AAC types serve the decoder setup test and the connection test, so a change to
// a helper affects both. CTypeOnlySource gives the connection test a type without data, while the
// colour converter test sends three frames through.
std::vector<uint8_t> Hex(std::initializer_list<int> bytes)
{
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// The decoder scan's MPEG-2 test type: 1440x1080 16:9, a sequence header and extension.
CMediaType Mpeg2TestType()
{
    MPEG2VIDEOINFO v;
    v.hdr.rcSource = RECT{0, 0, 1440, 1080};
    v.hdr.rcTarget = v.hdr.rcSource;
    v.hdr.dwPictAspectRatioX = 16;
    v.hdr.dwPictAspectRatioY = 9;
    v.hdr.bmiHeader.biWidth = 1440;
    v.hdr.bmiHeader.biHeight = 1080;
    v.hdr.bmiHeader.biPlanes = 0;
    v.dwProfile = 4;
    v.dwLevel = 6;
    v.sequenceHeader =
        Hex({0x00, 0x00, 0x01, 0xB3, 0x5A, 0x04, 0x38, 0x33, 0x3D, 0x09, 0x2E, 0x02, 0x10, 0x20, 0x20, 0x26, 0x20,
             0x26, 0x2C, 0x2C, 0x2C, 0x2C, 0x2C, 0x2C, 0x34, 0x30, 0x34, 0x36, 0x36, 0x36, 0x34, 0x34, 0x34, 0x34,
             0x36, 0x36, 0x36, 0x3A, 0x3A, 0x3A, 0x44, 0x44, 0x44, 0x3A, 0x3A, 0x3A, 0x36, 0x36, 0x3A, 0x3A, 0x40,
             0x40, 0x44, 0x44, 0x4A, 0x4C, 0x4A, 0x46, 0x46, 0x44, 0x46, 0x4C, 0x4C, 0x50, 0x50, 0x50, 0x60, 0x60,
             0x5C, 0x5C, 0x70, 0x70, 0x74, 0x8A, 0x8A, 0xA7, 0x10, 0x11, 0x11, 0x12, 0x12, 0x12, 0x13, 0x13, 0x13,
             0x13, 0x14, 0x14, 0x14, 0x14, 0x14, 0x15, 0x15, 0x15, 0x15, 0x15, 0x15, 0x16, 0x16, 0x16, 0x16, 0x16,
             0x16, 0x16, 0x17, 0x17, 0x17, 0x17, 0x17, 0x17, 0x17, 0x17, 0x18, 0x18, 0x18, 0x19, 0x18, 0x18, 0x18,
             0x19, 0x1A, 0x1A, 0x1A, 0x1A, 0x19, 0x1B, 0x1B, 0x1B, 0x1B, 0x1B, 0x1C, 0x1C, 0x1C, 0x1C, 0x1E, 0x1E,
             0x1E, 0x1F, 0x1F, 0x21, 0x00, 0x00, 0x01, 0xB5, 0x14, 0x62, 0x00, 0x01, 0x00, 0x00});
    CMediaType mt(MEDIATYPE_Video);
    mt.subtype = MEDIASUBTYPE_MPEG2_VIDEO;
    SetMpeg2VideoFormat(mt, v);
    return mt;
}

// The MPEG-4 Part 2 test type: 1280x720, stream headers after the VIDEOINFOHEADER.
CMediaType Mpeg4TestType()
{
    VIDEOINFOHEADER v;
    // In 100 ns units, about 29.97 frames a second. The image size below is the uncompressed one,
    // 1280 * 720 * 3 = 2764800.
    v.AvgTimePerFrame = 333666;
    v.bmiHeader.biWidth = 1280;
    v.bmiHeader.biHeight = 720;
    v.bmiHeader.biBitCount = 24;
    v.bmiHeader.biCompression = MakeFourCC('M', 'P', '4', 'V');
    v.bmiHeader.biSizeImage = 2764800;
    // 88 bytes of VIDEOINFOHEADER and 31 of stream headers. The 31 must follow the length of vol
    // below, since the copy there would run past the block if vol grew.
    std::vector<uint8_t> block(88 + 31);
    WriteVideoInfoHeader(v, block.data());
    auto vol = Hex({0x00, 0x00, 0x01, 0xB0, 0xF3, 0x00, 0x00, 0x01, 0xB5, 0x0B, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00,
                    0x01, 0x20, 0x00, 0xC4, 0x88, 0xBA, 0x98, 0x60, 0xFA, 0x65, 0x00, 0x8B, 0x42, 0x8C, 0x1F});
    std::copy(vol.begin(), vol.end(), block.begin() + 88);
    CMediaType mt(MEDIATYPE_Video);
    mt.subtype = MEDIASUBTYPE_MP4V;
    mt.formattype = FORMAT_VideoInfo;
    mt.SetFormat(block.data(), ULONG(block.size()));
    return mt;
}

// The bytes are a whole WAVEFORMATEX in little-endian order, 18 of them, followed by any codec
// data, whose length is in its last field. The subtype is given separately and is not derived from
// the format tag in the bytes.
CMediaType AudioType(const GUID &subtype, std::initializer_list<int> bytes)
{
    CMediaType mt(MEDIATYPE_Audio);
    mt.subtype = subtype;
    mt.formattype = FORMAT_WaveFormatEx;
    auto b = Hex(bytes);
    mt.SetFormat(b.data(), ULONG(b.size()));
    return mt;
}

} // namespace

// A source that offers one media type and never sends a sample, as the decoder scan's test sources do.
class CTypeOnlySource : public CSource
{
public:
    explicit CTypeOnlySource(const CMediaType &mt)
        : CSource("type only", nullptr,
                  MakeGuid(0x3EF078A4, 0xEB4B, 0x11DF, 0x91, 0xDC, 0xBE, 0x14, 0xDF, 0xD7, 0x20, 0x85))
    {
        HRESULT hr = S_OK;
        m_pin = std::make_unique<Pin>(this, &hr, mt);
    }

private:
    class Pin : public CSourceStream
    {
    public:
        Pin(CSource *f, HRESULT *phr, const CMediaType &mt) : CSourceStream("type only", phr, f, "Out"), m_mt(mt) {}
        // Offers the one stored type. Overriding this overload hides the base class's other
        // GetMediaType, which the using declaration below brings back.
        HRESULT GetMediaType(CMediaType *mt) override { return *mt = m_mt, S_OK; }
        using CSourceStream::GetMediaType;
        // A connection is complete only once buffers are agreed, so this has to succeed although
        // no sample is ever filled. A larger buffer count already in the request is kept; the size
        // is fixed at 8192.
        HRESULT DecideBufferSize(IMemAllocator *a, ALLOCATOR_PROPERTIES *p) override
        {
            ALLOCATOR_PROPERTIES actual;
            p->cBuffers = std::max(1L, p->cBuffers);
            p->cbBuffer = 8192;
            return a->SetProperties(p, &actual);
        }
        // S_FALSE ends the stream at once, without a sample, should the graph be run.
        HRESULT FillBuffer(IMediaSample *) override { return S_FALSE; }
        HRESULT Notify(IBaseFilter *, Quality) override { return E_FAIL; }
        CMediaType m_mt;
    };
    std::unique_ptr<Pin> m_pin;
};

// Each test type names its decoder, and the decoder opens with what the type carries.
TEST(codecsMediaTypes, ScanTestTypesOpenTheirDecoders)
{
    struct Case {
        const char *name;
        CMediaType mt;
        AVCodecID codec;
        // Fields that do not apply to a row are 0 and are compared too, so a video type must leave
        // rate and channels at 0, and an audio type its width and height.
        int width, height, rate, channels;
    } cases[] = {
        {"MPEG-2", Mpeg2TestType(), AV_CODEC_ID_MPEG2VIDEO, 1440, 1080, 0, 0},
        {"MPEG-4", Mpeg4TestType(), AV_CODEC_ID_MPEG4, 1280, 720, 0, 0},
        {"AC-3",
         AudioType(MEDIASUBTYPE_DOLBY_AC3, {0x00, 0x20, 0x06, 0x00, 0x80, 0xBB, 0x00, 0x00, 0x80, 0xBB, 0x00, 0x00,
                                            0x00, 0x06, 0x00, 0x00, 0x00, 0x00}),
         AV_CODEC_ID_AC3, 0, 0, 48000, 6},
        {"AAC", AudioType(MEDIASUBTYPE_RAW_AAC1, {0xFF, 0x00, 0x02, 0x00, 0x80, 0xBB, 0x00, 0x00, 0x00, 0x00,
                                                  0x00, 0x00, 0x01, 0x00, 0x10, 0x00, 0x02, 0x00, 0x11, 0x90}),
         AV_CODEC_ID_AAC, 0, 0, 48000, 2},
    };
    for (auto &c : cases) {
        DecoderSetup s;
        ASSERT_TRUE(DecoderSetupFromMediaType(c.mt, &s)) << c.name;
        EXPECT_EQ(s.codec, c.codec) << c.name;
        EXPECT_EQ(s.width, c.width) << c.name;
        EXPECT_EQ(s.height, c.height) << c.name;
        EXPECT_EQ(s.sampleRate, c.rate) << c.name;
        EXPECT_EQ(s.channels, c.channels) << c.name;
        CDecoderCore dec;
        EXPECT_EQ(dec.Open(s), S_OK) << c.name;
    }
    // The AAC type's AudioSpecificConfig and the MPEG-2 sequence header travel as extradata.
    DecoderSetup aac, m2;
    // The indices rely on the order of the table: 3 is AAC and 0 is MPEG-2.
    DecoderSetupFromMediaType(cases[3].mt, &aac);
    EXPECT_EQ(aac.extradata, Hex({0x11, 0x90}));
    DecoderSetupFromMediaType(cases[0].mt, &m2);
    EXPECT_EQ(m2.extradata.size(), 150u);
    EXPECT_TRUE(m2.useParser);

    VideoDesc d;
    ASSERT_TRUE(VideoDescFromMediaType(cases[0].mt, &d));
    // 1440x1080 taken as square pixels would be 4:3, so 16:9 has to come from what the type
    // declares and not from the picture size.
    EXPECT_EQ(d.aspectX, 16);
    EXPECT_EQ(d.aspectY, 9);
}

TEST(codecsMediaTypes, RefusesWhatNoDecoderTakesAndShortBlocks)
{
    CMediaType pcm = MakePcmType(48000, 2);
    DecoderSetup s;
    EXPECT_FALSE(DecoderSetupFromMediaType(pcm, &s));
    CMediaType m2 = Mpeg2TestType();
    m2.SetFormat(m2.pbFormat, 60); // cut inside the header
    EXPECT_FALSE(DecoderSetupFromMediaType(m2, &s));
    CMediaType huge = Mpeg4TestType();
    // The bitmap header starts 48 bytes into VIDEOINFOHEADER and biWidth is 4 bytes into that. The
    // height stays 720, so the width alone causes the refusal.
    PutLE32(huge.pbFormat + 48 + 4, 100000); // absurd width
    EXPECT_FALSE(DecoderSetupFromMediaType(huge, &s));
}

// Length-prefixed H.264 ('AVC1'): the parameter sets become an avcC record with the NAL length size.
TEST(codecsMediaTypes, AvcParameterSetsBecomeAnAvcConfig)
{
    // Two entries, each behind a 16-bit big-endian length: four bytes of SPS (0x67) and two of PPS
    // (0x68).
    auto sets = Hex({0x00, 0x04, 0x67, 0x64, 0x00, 0x28, 0x00, 0x02, 0x68, 0xEE});
    auto c = AvcConfigFromParameterSets(sets.data(), sets.size(), 4);
    // Version 1, then profile, compatibility and level copied from the SPS (0x64, 0x00, 0x28).
    // 0xFF holds the NAL length size less one in its low two bits, 4 - 1 = 3, and 0xE1 a count of
    // one SPS in its low five. The sets follow with their 16-bit lengths, and a count of one
    // stands before the PPS.
    EXPECT_EQ(c, Hex({1, 0x64, 0x00, 0x28, 0xFF, 0xE1, 0x00, 0x04, 0x67, 0x64, 0x00, 0x28, 1, 0x00, 0x02, 0x68, 0xEE}));
    // The length says nine bytes and two are left; the result is empty rather than a record with
    // part of a set.
    auto truncated = Hex({0x00, 0x09, 0x67, 0x64});
    EXPECT_TRUE(AvcConfigFromParameterSets(truncated.data(), truncated.size(), 4).empty());
}

TEST(codecsMediaTypes, RawVideoTypesDescribeTheirBuffers)
{
    VideoDesc d;
    d.width = 1920;
    d.height = 1080;
    d.avgTimePerFrame = 400000;
    struct Case {
        GUID subtype;
        AVPixelFormat fmt;
        int stride;
        bool bottomUp;
        // The full buffer in bytes, stride times rows: 5760 * 1080 = 6220800 for RGB24. NV12's
        // stride is that of the luma plane, and its half-height chroma plane makes the size 1920 *
        // 1080 * 3 / 2 = 3110400.
        ULONG size;
    } cases[] = {
        {MEDIASUBTYPE_RGB24, AV_PIX_FMT_BGR24, 5760, true, 6220800},
        {MEDIASUBTYPE_RGB32, AV_PIX_FMT_BGRA, 7680, true, 8294400},
        {MEDIASUBTYPE_YUY2, AV_PIX_FMT_YUYV422, 3840, false, 4147200},
        {MEDIASUBTYPE_NV12, AV_PIX_FMT_NV12, 1920, false, 3110400},
    };
    for (const auto &c : cases)
        for (bool vi2 : {false, true}) {
            CMediaType mt = MakeVideoType(c.subtype, d, vi2);
            EXPECT_EQ(mt.formattype, vi2 ? FORMAT_VideoInfo2 : FORMAT_VideoInfo);
            EXPECT_EQ(mt.GetSampleSize(), c.size);
            PictureLayout l;
            // With true as the last argument RGB32 reads as BGRA; the call further down leaves it
            // out and gets BGR0.
            ASSERT_TRUE(PictureLayoutFromMediaType(mt, &l, true));
            EXPECT_EQ(l.format, c.fmt);
            EXPECT_EQ(l.stride, c.stride);
            EXPECT_EQ(l.bottomUp, c.bottomUp);
            EXPECT_EQ(PictureSize(l), c.size);
        }
    // A top-down RGB type (negative height) and a wider buffer than the picture.
    CMediaType mt = MakeVideoType(MEDIASUBTYPE_RGB32, d, false);
    // Overwrites biHeight, 8 bytes into the bitmap header. The offset 48 holds because this type
    // is made with the plain VideoInfo header; in VideoInfo2 the bitmap header starts at 72.
    PutLE32(mt.pbFormat + 48 + 8, uint32_t(-1080));
    PictureLayout l;
    ASSERT_TRUE(PictureLayoutFromMediaType(mt, &l));
    EXPECT_FALSE(l.bottomUp);
    EXPECT_EQ(l.format, AV_PIX_FMT_BGR0);

    // A decoder offers VideoInfo2 first, each subtype once per format.
    auto offered = DecoderOutputTypes(d);
    // Five subtypes in each of the two formats, so index 5 is the first of the VideoInfo half.
    ASSERT_EQ(offered.size(), 10u);
    EXPECT_EQ(offered[0].subtype, MEDIASUBTYPE_NV12);
    EXPECT_EQ(offered[0].formattype, FORMAT_VideoInfo2);
    EXPECT_EQ(offered[5].formattype, FORMAT_VideoInfo);
}

TEST(codecsMediaTypes, PcmTypes)
{
    AudioFormat f;
    ASSERT_TRUE(AudioFormatFromMediaType(MakePcmType(44100, 2), &f));
    EXPECT_EQ(f, (AudioFormat{AV_SAMPLE_FMT_S16, 44100, 2}));
    CMediaType six = MakePcmType(48000, 6);
    EXPECT_EQ(six.cbFormat, kWaveFormatExtensibleSize);
    ASSERT_TRUE(AudioFormatFromMediaType(six, &f));
    EXPECT_EQ(f.channels, 6);
    // Inconsistent block align is refused.
    CMediaType bad = MakePcmType(48000, 2);
    // nBlockAlign is 12 bytes into the block. 16-bit stereo needs 2 * 2 = 4, so 3 contradicts the
    // other fields.
    PutLE16(bad.pbFormat + 12, 3);
    EXPECT_FALSE(AudioFormatFromMediaType(bad, &f));
}

// The decoder scan: each decoder connects behind the test source of its kind and, without running, offers
// an output of the kind the scan checks (VideoInfo2 NV12/YUY2 of at least the test height, or PCM).
TEST(codecsMediaTypes, ScanTestSourcesConnectToTheirDecoders)
{
    // The AVC test type: parameter sets with start codes in an MPEG2VIDEOINFO (1920x1080).
    MPEG2VIDEOINFO avc;
    avc.hdr.rcSource = avc.hdr.rcTarget = RECT{0, 0, 1920, 1080};
    avc.hdr.bmiHeader.biWidth = 1920;
    avc.hdr.bmiHeader.biHeight = 1080;
    avc.sequenceHeader =
        Hex({0x00, 0x00, 0x00, 0x01, 0x27, 0x64, 0x00, 0x28, 0xAD, 0x88, 0x11, 0x21, 0x48, 0x30, 0x41, 0x46, 0x85, 0x31,
             0x90, 0x89, 0x10, 0x22, 0x4C, 0x9C, 0x99, 0x22, 0x48, 0x82, 0x48, 0xD2, 0x74, 0x91, 0xC4, 0x14, 0xC4, 0x6D,
             0x1D, 0x08, 0x23, 0x31, 0xD8, 0xE1, 0x24, 0xB9, 0xCA, 0x31, 0x26, 0x98, 0xA1, 0x03, 0x79, 0x0C, 0x53, 0x98,
             0x71, 0x83, 0xB0, 0x90, 0x90, 0x98, 0x68, 0x58, 0x90, 0x94, 0x41, 0x24, 0xD7, 0x5E, 0xBE, 0xBF, 0x18, 0x2F,
             0xE4, 0x45, 0xF1, 0x48, 0x5F, 0x22, 0x2B, 0x43, 0x10, 0x4E, 0x30, 0xE2, 0xC2, 0x47, 0x38, 0xED, 0x30, 0x1E,
             0x01, 0x13, 0xF7, 0x80, 0x88, 0x00, 0x00, 0x7D, 0x20, 0x00, 0x1D, 0x4C, 0x07, 0x43, 0x00, 0x07, 0xA1, 0x20,
             0x00, 0x08, 0x95, 0x45, 0x77, 0x97, 0x1A, 0x18, 0x00, 0x3D, 0x09, 0x00, 0x00, 0x44, 0xAA, 0x2B, 0xBC, 0xB8,
             0x7C, 0x22, 0x11, 0x45, 0x80, 0x00, 0x00, 0x00, 0x01, 0x28, 0xEA, 0x43, 0xCB});
    CMediaType avcType(MEDIATYPE_Video);
    avcType.subtype = MEDIASUBTYPE_H264;
    SetMpeg2VideoFormat(avcType, avc);
    struct Case {
        const char *name;
        CMediaType mt;
        CLSID decoder;
        int minHeight; // 0: audio
    } cases[] = {
        {"MPEG-2", Mpeg2TestType(), CLSID_CMPEG2VidDecoderDS, 1080},
        {"AVC", avcType, CLSID_FfmpegH264Decoder, 1080},
        {"AVC own", avcType, CLSID_OwnAvcDecoder, 1080},
        {"MPEG-4", Mpeg4TestType(), CLSID_FfmpegMpeg4Decoder, 720},
        {"AC-3",
         AudioType(MEDIASUBTYPE_DOLBY_AC3, {0x00, 0x20, 0x06, 0x00, 0x80, 0xBB, 0x00, 0x00, 0x80, 0xBB, 0x00, 0x00,
                                            0x00, 0x06, 0x00, 0x00, 0x00, 0x00}),
         CLSID_FfmpegAc3Decoder, 0},
        {"AAC", AudioType(MEDIASUBTYPE_RAW_AAC1, {0xFF, 0x00, 0x02, 0x00, 0x80, 0xBB, 0x00, 0x00, 0x00, 0x00,
                                                  0x00, 0x00, 0x01, 0x00, 0x10, 0x00, 0x02, 0x00, 0x11, 0x90}),
         CLSID_FfmpegAacDecoder, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        vokt::test::TestGraph g;
        auto src = ComPtr<CTypeOnlySource>(new CTypeOnlySource(c.mt));
        auto dec = vokt::test::Create(c.decoder);
        g.graph->AddFilter(src.Get(), "Src");
        g.graph->AddFilter(dec.Get(), "Filter");
        // A direct connection, so no other filter can slip in between and make a mismatched type
        // work. The output types are asked for after it because what a decoder offers follows from
        // its input type.
        ASSERT_EQ(g.Direct(src.Get(), dec.Get()), S_OK);
        ComPtr<IEnumMediaTypes> e;
        ASSERT_EQ(g.Pin(dec.Get(), PINDIR_OUTPUT)->EnumMediaTypes(&e), S_OK);
        bool pass = false;
        AM_MEDIA_TYPE *mt = nullptr;
        ULONG got = 0;
        while (!pass && e->Next(1, &mt, &got) == S_OK) {
            BITMAPINFOHEADER bmi;
            // Video passes with RGB32 or UYVY as well as NV12 and YUY2. The height is compared
            // without its sign because a negative one only marks top-down rows, and bmi is read
            // after GetBitmapInfoHeader has filled it.
            if (c.minHeight == 0)
                pass = mt->majortype == MEDIATYPE_Audio && mt->subtype == MEDIASUBTYPE_PCM &&
                       mt->formattype == FORMAT_WaveFormatEx;
            else
                pass = mt->majortype == MEDIATYPE_Video && mt->formattype == FORMAT_VideoInfo2 &&
                       GetBitmapInfoHeader(*mt, bmi) && std::abs(bmi.biHeight) >= c.minHeight &&
                       (mt->subtype == MEDIASUBTYPE_NV12 || mt->subtype == MEDIASUBTYPE_YUY2 ||
                        mt->subtype == MEDIASUBTYPE_RGB32 || mt->subtype == MEDIASUBTYPE_UYVY);
            // A type handed out by Next belongs to the caller, the matching one included, so it is
            // freed before the loop condition can end the search.
            DeleteMediaType(mt);
        }
        EXPECT_TRUE(pass);
    }
}

// The colour space converter between a source and a sink that share no format: RGB32 to RGB24, same size.
TEST(codecsMediaTypes, ColorSpaceConverterConvertsAndKeepsTimes)
{
    vokt::test::TestGraph g;
    g.NoClock();
    auto src = ComPtr<vokt::test::CPatternSource>(new vokt::test::CPatternSource(MEDIASUBTYPE_RGB32, 320, 240, 3));
    auto csc = vokt::test::Create(CLSID_Colour);
    auto sink = ComPtr<vokt::test::CFrameKeeperSink>(new vokt::test::CFrameKeeperSink({2}));
    sink->SetAcceptedType(vokt::test::Pattern(MEDIATYPE_Video, MEDIASUBTYPE_RGB24));
    g.graph->AddFilter(src.Get(), "Source");
    g.graph->AddFilter(csc.Get(), "Color Space Converter");
    g.graph->AddFilter(sink.Get(), "Sink");
    // The source cannot feed the sink directly; intelligent connection routes through the converter in the graph.
    EXPECT_TRUE(FAILED(g.Direct(src.Get(), sink.Get())));
    ASSERT_EQ(g.graph->Connect(g.Pin(src.Get(), PINDIR_OUTPUT).Get(), g.Pin(sink.Get(), PINDIR_INPUT).Get()), S_OK);
    ComPtr<IPin> peer;
    ASSERT_EQ(g.Pin(csc.Get(), PINDIR_INPUT)->ConnectedTo(&peer), S_OK);
    g.RunToCompletion();
    auto samples = sink->Samples();
    ASSERT_EQ(samples.size(), 3u);
    // Frame 2 at 40 ms a frame, in 100 ns units: 2 * 400000.
    EXPECT_EQ(samples[2].start, 800000);
    // RGB32 to RGB24 keeps the colours exactly; both are bottom-up.
    auto in = src->Frame(2);
    auto out = sink->Kept(2);
    ASSERT_EQ(out.size(), 320u * 240u * 3u);
    // Checks about one pixel in 97; 97 shares no factor with the width of 320, so the columns
    // change from row to row. Output pixels are 3 bytes and input pixels 4, and the fourth byte is
    // not compared.
    for (size_t i = 0; i < 320 * 240; i += 97)
        for (int k = 0; k < 3; ++k)
            ASSERT_EQ(out[i * 3 + k], in[i * 4 + k]) << i;
}

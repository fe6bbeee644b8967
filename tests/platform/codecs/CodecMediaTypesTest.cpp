// The decoders' view of the media types the program's graphs hand them, including the test types the
// decoder scan uses, and the uncompressed types they offer.
#include <gtest/gtest.h>

#include "platform/codecs/CodecMediaTypes.h"
#include "platform/codecs/DecoderCore.h"

using namespace vokt::codecs;

namespace {

std::vector<uint8_t> Hex(std::initializer_list<int> bytes) { return std::vector<uint8_t>(bytes.begin(), bytes.end()); }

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
    v.sequenceHeader = Hex({0x00, 0x00, 0x01, 0xB3, 0x5A, 0x04, 0x38, 0x33, 0x3D, 0x09, 0x2E, 0x02, 0x10, 0x20, 0x20,
                            0x26, 0x20, 0x26, 0x2C, 0x2C, 0x2C, 0x2C, 0x2C, 0x2C, 0x34, 0x30, 0x34, 0x36, 0x36, 0x36,
                            0x34, 0x34, 0x34, 0x34, 0x36, 0x36, 0x36, 0x3A, 0x3A, 0x3A, 0x44, 0x44, 0x44, 0x3A, 0x3A,
                            0x3A, 0x36, 0x36, 0x3A, 0x3A, 0x40, 0x40, 0x44, 0x44, 0x4A, 0x4C, 0x4A, 0x46, 0x46, 0x44,
                            0x46, 0x4C, 0x4C, 0x50, 0x50, 0x50, 0x60, 0x60, 0x5C, 0x5C, 0x70, 0x70, 0x74, 0x8A, 0x8A,
                            0xA7, 0x10, 0x11, 0x11, 0x12, 0x12, 0x12, 0x13, 0x13, 0x13, 0x13, 0x14, 0x14, 0x14, 0x14,
                            0x14, 0x15, 0x15, 0x15, 0x15, 0x15, 0x15, 0x16, 0x16, 0x16, 0x16, 0x16, 0x16, 0x16, 0x17,
                            0x17, 0x17, 0x17, 0x17, 0x17, 0x17, 0x17, 0x18, 0x18, 0x18, 0x19, 0x18, 0x18, 0x18, 0x19,
                            0x1A, 0x1A, 0x1A, 0x1A, 0x19, 0x1B, 0x1B, 0x1B, 0x1B, 0x1B, 0x1C, 0x1C, 0x1C, 0x1C, 0x1E,
                            0x1E, 0x1E, 0x1F, 0x1F, 0x21, 0x00, 0x00, 0x01, 0xB5, 0x14, 0x62, 0x00, 0x01, 0x00, 0x00});
    CMediaType mt(MEDIATYPE_Video);
    mt.subtype = MEDIASUBTYPE_MPEG2_VIDEO;
    SetMpeg2VideoFormat(mt, v);
    return mt;
}

// The MPEG-4 Part 2 test type: 1280x720, stream headers after the VIDEOINFOHEADER.
CMediaType Mpeg4TestType()
{
    VIDEOINFOHEADER v;
    v.AvgTimePerFrame = 333666;
    v.bmiHeader.biWidth = 1280;
    v.bmiHeader.biHeight = 720;
    v.bmiHeader.biBitCount = 24;
    v.bmiHeader.biCompression = MakeFourCC('M', 'P', '4', 'V');
    v.bmiHeader.biSizeImage = 2764800;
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

CMediaType AudioType(const GUID& subtype, std::initializer_list<int> bytes)
{
    CMediaType mt(MEDIATYPE_Audio);
    mt.subtype = subtype;
    mt.formattype = FORMAT_WaveFormatEx;
    auto b = Hex(bytes);
    mt.SetFormat(b.data(), ULONG(b.size()));
    return mt;
}

} // namespace

// Each test type names its decoder, and the decoder opens with what the type carries.
TEST(codecsMediaTypes, ScanTestTypesOpenTheirDecoders)
{
    struct Case {
        const char* name;
        CMediaType mt;
        AVCodecID codec;
        int width, height, rate, channels;
    } cases[] = {
        {"MPEG-2", Mpeg2TestType(), AV_CODEC_ID_MPEG2VIDEO, 1440, 1080, 0, 0},
        {"MPEG-4", Mpeg4TestType(), AV_CODEC_ID_MPEG4, 1280, 720, 0, 0},
        {"AC-3",
         AudioType(MEDIASUBTYPE_DOLBY_AC3, {0x00, 0x20, 0x06, 0x00, 0x80, 0xBB, 0x00, 0x00, 0x80, 0xBB, 0x00, 0x00, 0x00,
                                            0x06, 0x00, 0x00, 0x00, 0x00}),
         AV_CODEC_ID_AC3, 0, 0, 48000, 6},
        {"AAC",
         AudioType(MEDIASUBTYPE_RAW_AAC1, {0xFF, 0x00, 0x02, 0x00, 0x80, 0xBB, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,
                                           0x00, 0x10, 0x00, 0x02, 0x00, 0x11, 0x90}),
         AV_CODEC_ID_AAC, 0, 0, 48000, 2},
    };
    for (auto& c : cases) {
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
    DecoderSetupFromMediaType(cases[3].mt, &aac);
    EXPECT_EQ(aac.extradata, Hex({0x11, 0x90}));
    DecoderSetupFromMediaType(cases[0].mt, &m2);
    EXPECT_EQ(m2.extradata.size(), 150u);
    EXPECT_TRUE(m2.useParser);

    VideoDesc d;
    ASSERT_TRUE(VideoDescFromMediaType(cases[0].mt, &d));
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
    PutLE32(huge.pbFormat + 48 + 4, 100000); // absurd width
    EXPECT_FALSE(DecoderSetupFromMediaType(huge, &s));
}

// Length-prefixed H.264 ('AVC1'): the parameter sets become an avcC record with the NAL length size.
TEST(codecsMediaTypes, AvcParameterSetsBecomeAnAvcConfig)
{
    auto sets = Hex({0x00, 0x04, 0x67, 0x64, 0x00, 0x28, 0x00, 0x02, 0x68, 0xEE});
    auto c = AvcConfigFromParameterSets(sets.data(), sets.size(), 4);
    EXPECT_EQ(c, Hex({1, 0x64, 0x00, 0x28, 0xFF, 0xE1, 0x00, 0x04, 0x67, 0x64, 0x00, 0x28, 1, 0x00, 0x02, 0x68, 0xEE}));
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
        ULONG size;
    } cases[] = {
        {MEDIASUBTYPE_RGB24, AV_PIX_FMT_BGR24, 5760, true, 6220800},
        {MEDIASUBTYPE_RGB32, AV_PIX_FMT_BGRA, 7680, true, 8294400},
        {MEDIASUBTYPE_YUY2, AV_PIX_FMT_YUYV422, 3840, false, 4147200},
        {MEDIASUBTYPE_NV12, AV_PIX_FMT_NV12, 1920, false, 3110400},
    };
    for (const auto& c : cases)
        for (bool vi2 : {false, true}) {
            CMediaType mt = MakeVideoType(c.subtype, d, vi2);
            EXPECT_EQ(mt.formattype, vi2 ? FORMAT_VideoInfo2 : FORMAT_VideoInfo);
            EXPECT_EQ(mt.GetSampleSize(), c.size);
            PictureLayout l;
            ASSERT_TRUE(PictureLayoutFromMediaType(mt, &l, true));
            EXPECT_EQ(l.format, c.fmt);
            EXPECT_EQ(l.stride, c.stride);
            EXPECT_EQ(l.bottomUp, c.bottomUp);
            EXPECT_EQ(PictureSize(l), c.size);
        }
    // A top-down RGB type (negative height) and a wider buffer than the picture.
    CMediaType mt = MakeVideoType(MEDIASUBTYPE_RGB32, d, false);
    PutLE32(mt.pbFormat + 48 + 8, uint32_t(-1080));
    PictureLayout l;
    ASSERT_TRUE(PictureLayoutFromMediaType(mt, &l));
    EXPECT_FALSE(l.bottomUp);
    EXPECT_EQ(l.format, AV_PIX_FMT_BGR0);

    // A decoder offers VideoInfo2 first, each subtype once per format.
    auto offered = DecoderOutputTypes(d);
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
    PutLE16(bad.pbFormat + 12, 3);
    EXPECT_FALSE(AudioFormatFromMediaType(bad, &f));
}

#include <gtest/gtest.h>

#include "mp4/SampleFormat.h"
#include "platform/graph/FormatBlocks.h"
#include "tests/mp4/Mp4TestFiles.h"

using namespace mp4test;

namespace
{

// Parses an 'stsd' held in memory.
struct Parsed {
    Parsed(const Bytes &stsd, bool mpeg2Flag = false) : reader(stsd), root(Atom::CreateRoot(&reader))
    {
        format = ParseSampleDescription(root->GetChild(0), 400000, mpeg2Flag);
    }
    MemoryAtomReader reader;
    std::shared_ptr<Atom> root;
    std::shared_ptr<CMP4SampleFormat> format;
};

WAVEFORMATEX Wave(const CMediaType &mt)
{
    WAVEFORMATEX w;
    EXPECT_TRUE(ReadWaveFormatEx(std::span<const uint8_t>(mt.pbFormat, mt.cbFormat), w));
    return w;
}

Bytes Asc(int objectType, int frequencyIndex, int channels)
{
    return {uint8_t((objectType << 3) | (frequencyIndex >> 1)), uint8_t(((frequencyIndex & 1) << 7) | (channels << 3))};
}

} // namespace

TEST(mp4SampleFormat, EntriesGiveTheirKind)
{
    struct Case {
        const char *name;
        Bytes stsd;
        bool mpeg2Flag;
        int kind; // 0: the track is rejected
    };
    Bytes mp4vEsds = Esds(0x20, {0, 0, 1, 0xB0, 1});
    const Case cases[] = {
        {"two entries",
         Stsd({VideoEntry("avc1", 64, 64, Box("avcC", AvcC({0x67, 0x42, 0, 30}, {0x68}))),
               VideoEntry("avc1", 64, 64, Box("avcC", AvcC({0x67, 0x42, 0, 30}, {0x68})))}),
         false, 0},
        {"unknown entry", Stsd({VideoEntry("jpeg", 64, 64)}), false, 0},
        {"avc1 without avcC", Stsd({VideoEntry("avc1", 64, 64)}), false, 0},
        {"s263 carries no configuration", Stsd({VideoEntry("s263", 64, 64)}), false, 0},
        {"mp4v", Stsd({VideoEntry("mp4v", 64, 64, mp4vEsds)}), false, MP4_KIND_MPEG4},
        // A GOV header also starts 00 00 01 B3; the esds saying MPEG-4 Visual keeps the kind.
        {"mp4v MPEG-4 with a group header first", Stsd({VideoEntry("mp4v", 64, 64, mp4vEsds)}), true, MP4_KIND_MPEG4},
        {"mp4v whose first sample is an MPEG-2 sequence header",
         Stsd({VideoEntry("mp4v", 64, 64, Esds(0x61, {}, 0, 0, false))}), true, MP4_KIND_MPEG2},
        {"m2v1", Stsd({VideoEntry("m2v1", 720, 576)}), false, MP4_KIND_MPEG2},
        {"dvpp", Stsd({VideoEntry("dvpp", 720, 576)}), false, MP4_KIND_DV25},
        {"twos", Stsd({SoundEntry("twos", 2, 16, 48000)}), false, MP4_KIND_PCM},
        {"ac-3 with dac3", Stsd({SoundEntry("ac-3", 2, 16, 48000, Box("dac3", {0x10, 0x3D, 0x40}))}), false,
         MP4_KIND_AC3},
        {"text", Stsd({Box("text", Bytes(40, 0))}), false, MP4_KIND_TEXT},
        {"mp4a with MP3 inside", Stsd({SoundEntry("mp4a", 2, 16, 44100, Esds(0x6B, {}, 0, 0, false))}), false,
         MP4_KIND_MP3},
        {"AAC with a reserved frequency index", Stsd({SoundEntry("mp4a", 2, 16, 48000, Esds(0x40, Asc(2, 13, 2)))}),
         false, 0},
    };
    for (const Case &c : cases) {
        Parsed p(c.stsd, c.mpeg2Flag);
        EXPECT_EQ(p.format ? p.format->kind : 0, c.kind) << c.name;
    }
}

TEST(mp4SampleFormat, AacConfigurationAndItsMediaType)
{
    // A version-1 sound entry whose 'wave' sits 8 bytes early is found by the byte search.
    Bytes wave = Box("wave", Cat({Box("frma", {'m', 'p', '4', 'a'}), Esds(0x40, Asc(2, 6, 1), 192000, 128000)}));
    Parsed v1(Stsd({SoundEntry("mp4a", 2, 16, 48000, wave, 1, 8)}));
    ASSERT_TRUE(v1.format);
    EXPECT_TRUE(v1.format->hasAudioSpecificConfig);
    CMediaType mt;
    ASSERT_TRUE(v1.format->GetMediaType(0, &mt));
    EXPECT_EQ(mt.subtype, MEDIASUBTYPE_RAW_AAC1);
    WAVEFORMATEX w = Wave(mt);
    EXPECT_EQ(w.nSamplesPerSec, 48000u) << "implicit SBR doubles 24 kHz";
    EXPECT_EQ(w.nChannels, 2) << "mono is offered as stereo";
    EXPECT_EQ(w.nAvgBytesPerSec, 16000u);
    EXPECT_EQ(w.cbSize, 2);
    EXPECT_FALSE(v1.format->GetMediaType(1, &mt));

    Parsed sbr(Stsd({SoundEntry("mp4a", 2, 16, 48000, Esds(0x40, Asc(5, 6, 1)))}));
    ASSERT_TRUE(sbr.format && sbr.format->GetMediaType(0, &mt));
    EXPECT_EQ(Wave(mt).nSamplesPerSec, 24000u);

    // Without an 'esds' the entry is AAC by name only: no type a decoder could use.
    Parsed bare(Stsd({SoundEntry("mp4a", 2, 16, 48000)}));
    ASSERT_TRUE(bare.format);
    EXPECT_FALSE(bare.format->hasAudioSpecificConfig);
    EXPECT_FALSE(bare.format->GetMediaType(0, &mt));

    Parsed mp3(Stsd({SoundEntry("mp4a", 2, 16, 44100, Esds(0x6B, {}, 0, 0, false))}));
    ASSERT_TRUE(mp3.format && mp3.format->GetMediaType(0, &mt));
    EXPECT_EQ(mt.subtype, MEDIASUBTYPE_MPEG2_AUDIO);
    EXPECT_EQ(Wave(mt).wFormatTag, WAVE_FORMAT_MPEGLAYER3);
}

TEST(mp4SampleFormat, Ac3AndPcmMediaTypesAndHandlers)
{
    // fscod 1, acmod 7 with LFE, bit_rate_code 18.
    Parsed ac3(Stsd({SoundEntry("ac-3", 2, 16, 44100, Box("dac3", {0x50, 0x3E, 0x40}))}));
    CMediaType mt;
    ASSERT_TRUE(ac3.format && ac3.format->GetMediaType(0, &mt));
    WAVEFORMATEX w = Wave(mt);
    EXPECT_EQ(w.nSamplesPerSec, 44100u);
    EXPECT_EQ(w.nChannels, 6);
    EXPECT_EQ(w.nAvgBytesPerSec, 80000u);
    EXPECT_EQ(mt.subtype, MEDIASUBTYPE_DOLBY_AC3);

    struct Case {
        const char *type;
        uint16_t bits;
        bool offered;
        bool swaps;
    };
    for (const Case &c :
         {Case{"sowt", 16, true, false}, Case{"twos", 16, true, true}, Case{"twos", 8, false, true},
          Case{"in24", 24, false, false}, Case{"in32", 32, false, false}, Case{"raw ", 8, true, false}}) {
        Parsed pcm(Stsd({SoundEntry(c.type, 2, c.bits, 48000)}));
        ASSERT_TRUE(pcm.format) << c.type;
        EXPECT_EQ(pcm.format->GetMediaType(0, &mt), c.offered) << c.type << " " << c.bits;
        auto handler = pcm.format->CreateHandler();
        EXPECT_EQ(dynamic_cast<BigEndianAudioHandler *>(handler.get()) != nullptr, c.swaps) << c.type;
        if (c.offered) {
            EXPECT_EQ(mt.subtype, MEDIASUBTYPE_PCM);
            EXPECT_EQ(Wave(mt).nBlockAlign, 2 * c.bits / 8);
            ASSERT_TRUE(pcm.format->SetMediaType(mt));
            EXPECT_EQ(dynamic_cast<BigEndianAudioHandler *>(pcm.format->GetHandler()) != nullptr, c.swaps);
        }
    }
}

TEST(mp4SampleFormat, H264TypesCarryTheParameterSets)
{
    Bytes sps(25, 0x11), pps(4, 0x22);
    sps[0] = 0x67;
    sps[1] = 100;
    sps[3] = 41;
    Parsed p(Stsd({VideoEntry("avc1", 1920, 1080, Box("avcC", AvcC(sps, pps)))}));
    ASSERT_TRUE(p.format);
    CMediaType avc1, h264, unknown;
    ASSERT_TRUE(p.format->GetMediaType(0, &avc1));
    EXPECT_EQ(avc1.subtype, MEDIASUBTYPE_AVC1);
    EXPECT_EQ(avc1.cbFormat, 165u);
    MPEG2VIDEOINFO info;
    ASSERT_TRUE(ReadMpeg2VideoInfo(std::span<const uint8_t>(avc1.pbFormat, avc1.cbFormat), info));
    EXPECT_EQ(info.cbSequenceHeader, 33u);
    EXPECT_EQ(info.dwProfile, 100u);
    EXPECT_EQ(info.dwLevel, 41u);
    EXPECT_EQ(info.dwFlags, 4u);
    EXPECT_EQ(info.hdr.AvgTimePerFrame, 400000);
    EXPECT_EQ(info.sequenceHeader[1], 25) << "each set keeps its 2-byte length";
    ASSERT_TRUE(p.format->GetMediaType(1, &h264));
    EXPECT_EQ(h264.subtype, MEDIASUBTYPE_H264);
    EXPECT_EQ(h264.cbFormat, 112u);
    EXPECT_FALSE(p.format->GetMediaType(2, &unknown));

    ASSERT_TRUE(p.format->SetMediaType(avc1));
    EXPECT_EQ(typeid(*p.format->GetHandler()), typeid(NoChangeHandler)) << "length-prefixed samples pass unchanged";
    ASSERT_TRUE(p.format->SetMediaType(h264));
    EXPECT_NE(dynamic_cast<H264ByteStreamHandler *>(p.format->GetHandler()), nullptr);
    unknown.majortype = MEDIATYPE_Video;
    EXPECT_FALSE(p.format->SetMediaType(unknown));
    EXPECT_EQ(p.format->GetHandler(), nullptr);

    // A sequence set claiming more bytes than the record holds: no AVC1 type is built from it.
    Bytes bad = AvcC(sps, pps);
    bad[7] = 60;
    Parsed q(Stsd({VideoEntry("avc1", 1920, 1080, Box("avcC", bad))}));
    ASSERT_TRUE(q.format);
    EXPECT_FALSE(q.format->GetMediaType(0, &avc1));
}

TEST(mp4SampleFormat, ReadDescriptorHeader)
{
    DescriptorHeader h;
    const uint8_t ok[] = {3, 0x80, 0x80, 0x80, 2, 9, 9};
    ASSERT_TRUE(ReadDescriptorHeader(ok, 7, &h));
    EXPECT_EQ(h.tag, 3);
    EXPECT_EQ(h.headerLength, 5);
    EXPECT_EQ(h.payloadSize, 2);
    EXPECT_FALSE(ReadDescriptorHeader(ok, 6, &h)) << "payload past the bytes";
    EXPECT_FALSE(ReadDescriptorHeader(ok, 1, &h));
}

/*
 * Builds 'stsd' boxes in memory, parses them and checks which kind of track comes out, which media
 * types it offers and which sample handler goes with each type. Each check starts from Parsed,
 * which runs the parser on the bytes and keeps the resulting format, null when the track is
 * rejected. The offered types are then read back as WAVEFORMATEX or MPEG2VIDEOINFO and compared
 * with numbers worked out from the input bytes. GetHandler is consulted only after SetMediaType,
 * because the chosen type decides the handler. The last test covers the descriptor header reader
 * on its own.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "mp4/SampleFormat.h"
#include "platform/graph/FormatBlocks.h"
#include "tests/mp4/Mp4TestFiles.h"

using namespace mp4test;

namespace
{

// Parses an 'stsd' held in memory.
struct Parsed {
    // The root atom is given a pointer to reader, so reader must stay declared before root:
    // members are constructed in declaration order and destroyed in reverse. The 400000 passed
    // below comes back as AvgTimePerFrame in the H.264 test.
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

// Packs 5 bits of object type, 4 of frequency index and 4 of channels into two bytes; the index
// straddles them, with its low bit on top of the second. Asc(2, 3, 2) gives 0x11, 0x90.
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
        // The flag does not decide by itself: with object type 0x20 in the 'esds' the kind stays
        // MPEG-4, with 0x61 it becomes MPEG-2.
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
        // A null format counts as kind 0, so rejected and accepted rows share one comparison.
        EXPECT_EQ(p.format ? p.format->kind : 0, c.kind) << c.name;
    }
}

TEST(mp4SampleFormat, AacConfigurationAndItsMediaType)
{
    // A version-1 sound entry whose 'wave' sits 8 bytes early is found by the byte search.
    Bytes wave = Box("wave", Cat({Box("frma", {'m', 'p', '4', 'a'}), Esds(0x40, Asc(2, 6, 1), 192000, 128000)}));
    // The last two arguments make it version 1 with only 8 bytes of version fields instead of 16.
    // The entry says 48000 Hz and 2 channels, while the configuration inside says index 6 (24 kHz)
    // and mono.
    Parsed v1(Stsd({SoundEntry("mp4a", 2, 16, 48000, wave, 1, 8)}));
    ASSERT_TRUE(v1.format);
    EXPECT_TRUE(v1.format->hasAudioSpecificConfig);
    CMediaType mt;
    ASSERT_TRUE(v1.format->GetMediaType(0, &mt));
    EXPECT_EQ(mt.subtype, MEDIASUBTYPE_RAW_AAC1);
    WAVEFORMATEX w = Wave(mt);
    EXPECT_EQ(w.nSamplesPerSec, 48000u) << "implicit SBR doubles 24 kHz";
    EXPECT_EQ(w.nChannels, 2) << "mono is offered as stereo";
    // This is the average rate from the 'esds', 128000 / 8; the maximum of 192000 would give
    // 24000.
    EXPECT_EQ(w.nAvgBytesPerSec, 16000u);
    // The two bytes of the AudioSpecificConfig follow the structure.
    EXPECT_EQ(w.cbSize, 2);
    EXPECT_FALSE(v1.format->GetMediaType(1, &mt));

    // Object type 5 signals SBR explicitly, and the rate of index 6 is then offered as it stands,
    // without the doubling seen above.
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
    // acmod 7 is five full-range channels and the LFE makes six; the entry's own count of 2 is not
    // used.
    EXPECT_EQ(w.nChannels, 6);
    // Rate code 18 is 640 kbit/s, and 640000 / 8 = 80000.
    EXPECT_EQ(w.nAvgBytesPerSec, 80000u);
    EXPECT_EQ(mt.subtype, MEDIASUBTYPE_DOLBY_AC3);

    struct Case {
        const char *type;
        uint16_t bits;
        // Being offered and being swapped are separate: 8-bit 'twos' gets the big-endian handler
        // yet has no media type.
        bool offered;
        bool swaps;
    };
    for (const Case &c :
         {Case{"sowt", 16, true, false}, Case{"twos", 16, true, true}, Case{"twos", 8, false, true},
          Case{"in24", 24, false, false}, Case{"in32", 32, false, false}, Case{"raw ", 8, true, false}}) {
        Parsed pcm(Stsd({SoundEntry(c.type, 2, c.bits, 48000)}));
        ASSERT_TRUE(pcm.format) << c.type;
        EXPECT_EQ(pcm.format->GetMediaType(0, &mt), c.offered) << c.type << " " << c.bits;
        // CreateHandler is asked before any type is set; the handler held by the format is checked
        // further down, once SetMediaType has accepted the type.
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

namespace
{

// A sound entry of a version: 0, 1 with its 16 bytes of packet sizes after the common fields, or 2, whose
// common fields hold fixed values and whose real rate (a double), channels and sample size follow.
Bytes SoundEntryOfVersion(int version, const std::string &type, uint16_t channels, uint16_t bits, double rate,
                          const Bytes &children)
{
    // The rate is narrowed to 16 bits here, so rates above 65535, such as 96000, must be used with
    // version 2 only.
    if (version < 2)
        return SoundEntry(type, channels, bits, uint16_t(rate), children, uint16_t(version), version == 1 ? 16 : 0);
    Bytes p(8, 0);
    // Low byte of the big-endian data reference index, after six reserved bytes.
    p[7] = 1;
    Put16(p, 2);
    Put16(p, 0);
    Put32(p, 0);
    // From here to the 0x00010000 come the fixed values. A reader taking them for real ones would
    // see 3 channels at 1 Hz, which no row of the test expects.
    Put16(p, 3);
    Put16(p, 16);
    Put16(p, 0xFFFE);
    Put16(p, 0);
    Put32(p, 0x00010000);
    // Size of the entry without its children: the 64 bytes of fields written here plus the 8-byte
    // box header.
    Put32(p, 72);
    uint64_t r = 0;
    // Copies the bit pattern of the double; a cast would store the integer 96000 instead of the
    // floating-point form the field holds.
    std::memcpy(&r, &rate, sizeof r);
    Put64(p, r);
    Put32(p, channels);
    Put32(p, 0x7F000000);
    Put32(p, bits);
    Put32(p, 0x0C); // signed, packed
    // Bytes per packet, with one frame per packet in the next field: 2 channels of 16 bits give 4.
    Put32(p, uint32_t(channels) * bits / 8);
    Put32(p, 1);
    Append(p, children);
    return Box(type, p);
}

} // namespace

// Versions 1 and 2 of a sound entry put its boxes after 44 and 64 bytes of fields (QuickTime then keeps the
// codec's box inside 'wave'), and version 2 keeps rate, channels and sample size in fields of its own.
TEST(mp4SampleFormat, SoundEntriesAreReadByTheirVersion)
{
    const Bytes dac3 = Box("dac3", {0x50, 0x3E, 0x40}); // 44.1 kHz, 5.1, 640 kbit/s
    const Bytes esds = Esds(0x40, Asc(2, 3, 2));          // AAC-LC, 48 kHz, stereo
    // Reads four characters of format, so it needs a full four-character code. The closing box has
    // a type of four zero bytes, built by count because a literal would end at its first zero.
    auto wave = [](const char *format, const Bytes &codecBox) {
        return Box("wave", Cat({Box("frma", {uint8_t(format[0]), uint8_t(format[1]), uint8_t(format[2]),
                                             uint8_t(format[3])}),
                                codecBox, Box(std::string(4, '\0'), {})}));
    };
    struct Case {
        const char *type;
        int version;
        double rate;
        int kind;
        uint32_t offeredRate; // 0: no type offered
        // Zero channels mark a row with no media type. The rate cannot serve for that, as the
        // 1e300 and NaN rows are offered a type with rate 0.
        uint16_t offeredChannels;
    };
    // The version 2 'mp4a' row states 96000 in the entry but expects the 48000 of its 'esds'; PCM
    // has no such box, so its rate comes from the entry.
    const Case cases[] = {
        {"ac-3", 0, 44100, MP4_KIND_AC3, 44100, 6},  {"ac-3", 1, 44100, MP4_KIND_AC3, 44100, 6},
        {"ac-3", 2, 44100, MP4_KIND_AC3, 44100, 6},  {"mp4a", 0, 48000, MP4_KIND_AAC, 48000, 2},
        {"mp4a", 1, 48000, MP4_KIND_AAC, 48000, 2},  {"mp4a", 2, 96000, MP4_KIND_AAC, 48000, 2},
        {"sowt", 0, 48000, MP4_KIND_PCM, 48000, 2},  {"twos", 1, 44100, MP4_KIND_PCM, 44100, 2},
        {"sowt", 2, 96000, MP4_KIND_PCM, 96000, 2},  {"twos", 2, 192000, MP4_KIND_PCM, 192000, 2},
        {"lpcm", 2, 96000, MP4_KIND_PCM, 0, 0},
        // Rates no field can hold give no rate, and are no fault.
        {"sowt", 2, 1e300, MP4_KIND_PCM, 0, 2},      {"sowt", 2, std::nan(""), MP4_KIND_PCM, 0, 2},
    };
    for (const Case &c : cases) {
        const std::string name = std::string(c.type) + " version " + std::to_string(c.version);
        SCOPED_TRACE(name);
        const bool ac3 = std::string(c.type) == "ac-3", aac = std::string(c.type) == "mp4a";
        const Bytes codecBox = ac3 ? dac3 : aac ? esds : Bytes{};
        // Version 0 holds the codec's box directly, later versions inside 'wave'; PCM rows have no
        // box to wrap.
        const Bytes children = c.version == 0 || codecBox.empty() ? codecBox : wave(c.type, codecBox);
        Parsed p(Stsd({SoundEntryOfVersion(c.version, c.type, 2, 16, c.rate, children)}));
        ASSERT_TRUE(p.format);
        EXPECT_EQ(p.format->kind, c.kind);
        CMediaType mt;
        ASSERT_EQ(p.format->GetMediaType(0, &mt), c.offeredChannels != 0);
        if (!c.offeredChannels)
            continue;
        const WAVEFORMATEX w = Wave(mt);
        EXPECT_EQ(w.nSamplesPerSec, c.offeredRate);
        EXPECT_EQ(w.nChannels, c.offeredChannels);
        if (c.kind == MP4_KIND_PCM) {
            EXPECT_EQ(w.wBitsPerSample, 16);
            EXPECT_EQ(w.nBlockAlign, 4);
            EXPECT_EQ(w.nAvgBytesPerSec, c.offeredRate * 4);
        }
    }
}

TEST(mp4SampleFormat, H264TypesCarryTheParameterSets)
{
    // Only the bytes read back matter: the NAL header 0x67, profile 100 at index 1 and level 41 at
    // index 3. The rest is filler.
    Bytes sps(25, 0x11), pps(4, 0x22);
    sps[0] = 0x67;
    sps[1] = 100;
    sps[3] = 41;
    Parsed p(Stsd({VideoEntry("avc1", 1920, 1080, Box("avcC", AvcC(sps, pps)))}));
    ASSERT_TRUE(p.format);
    CMediaType avc1, h264, unknown;
    ASSERT_TRUE(p.format->GetMediaType(0, &avc1));
    EXPECT_EQ(avc1.subtype, MEDIASUBTYPE_AVC1);
    // 132 bytes of MPEG2VIDEOINFO before the sequence header, plus 33 bytes of parameter sets: (2
    // + 25) + (2 + 4).
    EXPECT_EQ(avc1.cbFormat, 165u);
    MPEG2VIDEOINFO info;
    ASSERT_TRUE(ReadMpeg2VideoInfo(std::span<const uint8_t>(avc1.pbFormat, avc1.cbFormat), info));
    EXPECT_EQ(info.cbSequenceHeader, 33u);
    EXPECT_EQ(info.dwProfile, 100u);
    EXPECT_EQ(info.dwLevel, 41u);
    // For AVC1 this field holds the size of the length prefix before each NAL unit.
    EXPECT_EQ(info.dwFlags, 4u);
    EXPECT_EQ(info.hdr.AvgTimePerFrame, 400000);
    EXPECT_EQ(info.sequenceHeader[1], 25) << "each set keeps its 2-byte length";
    ASSERT_TRUE(p.format->GetMediaType(1, &h264));
    EXPECT_EQ(h264.subtype, MEDIASUBTYPE_H264);
    // A bare VIDEOINFOHEADER2, with no parameter sets appended.
    EXPECT_EQ(h264.cbFormat, 112u);
    EXPECT_FALSE(p.format->GetMediaType(2, &unknown));

    ASSERT_TRUE(p.format->SetMediaType(avc1));
    EXPECT_EQ(typeid(*p.format->GetHandler()), typeid(NoChangeHandler)) << "length-prefixed samples pass unchanged";
    ASSERT_TRUE(p.format->SetMediaType(h264));
    EXPECT_NE(dynamic_cast<H264ByteStreamHandler *>(p.format->GetHandler()), nullptr);
    unknown.majortype = MEDIATYPE_Video;
    // A refused type also drops the handler left by the previous call, so GetHandler returns null
    // afterwards.
    EXPECT_FALSE(p.format->SetMediaType(unknown));
    EXPECT_EQ(p.format->GetHandler(), nullptr);

    // A sequence set claiming more bytes than the record holds: no AVC1 type is built from it.
    Bytes bad = AvcC(sps, pps);
    // Low byte of the first sequence set's 2-byte length, raised from 25 to 60. The track still
    // parses; the failure shows only when the type is requested.
    bad[7] = 60;
    Parsed q(Stsd({VideoEntry("avc1", 1920, 1080, Box("avcC", bad))}));
    ASSERT_TRUE(q.format);
    EXPECT_FALSE(q.format->GetMediaType(0, &avc1));
}

TEST(mp4SampleFormat, ReadDescriptorHeader)
{
    DescriptorHeader h;
    // The length is coded in 7-bit groups whose top bit means another follows, so 80 80 80 02 is
    // 2. Tag and length take 5 bytes, and with the payload exactly 7.
    const uint8_t ok[] = {3, 0x80, 0x80, 0x80, 2, 9, 9};
    ASSERT_TRUE(ReadDescriptorHeader(ok, 7, &h));
    EXPECT_EQ(h.tag, 3);
    EXPECT_EQ(h.headerLength, 5);
    EXPECT_EQ(h.payloadSize, 2);
    EXPECT_FALSE(ReadDescriptorHeader(ok, 6, &h)) << "payload past the bytes";
    // A tag with no length byte after it.
    EXPECT_FALSE(ReadDescriptorHeader(ok, 1, &h));
}

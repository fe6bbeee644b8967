// Packs, packets, time stamps, sub-streams and the video structures of program streams, on bytes the
// tests build and on the DVD-style media, with ffprobe as the oracle where the files are concerned.
#include <gtest/gtest.h>

#include <QString>
#include <cstring>
#include <random>
#include <sstream>
#include <vector>

#include "ps/PSPacks.h"
#include "tests/ps/PsPackBuilder.h"
#include "tests/ps/PsTestMedia.h"

using namespace ps;
using vokt::test::Media;
using vokt::test::RunCommand;
using pstest::PackBuilder;

namespace {

// A minimal MPEG-2 sequence header of w x h with the aspect code and frame-rate code, followed by the
// given bytes (extensions).
std::vector<uint8_t> SequenceHeader(int w, int h, int aspect, int frc, std::vector<uint8_t> after = {},
                                    bool intra = false, bool nonIntra = false)
{
    // Width and height are 12 bits each and share byte 5. For 720 x 480 (0x2D0, 0x1E0) bytes 4 to
    // 6 are 2D 01 E0, and aspect 2 with rate code 4 makes byte 7 0x24.
    std::vector<uint8_t> b = {0, 0, 1, 0xB3, uint8_t(w >> 4), uint8_t(((w & 15) << 4) | (h >> 8)), uint8_t(h),
                              uint8_t((aspect << 4) | frc), 0x12, 0x34, 0x20, 0};
    // Bit 1 of byte 11 announces an intra matrix. The flag of the non-intra matrix comes directly
    // after that matrix, so it sits in bit 0 here only when there is no intra matrix.
    b[11] = uint8_t((intra ? 2 : 0) | (!intra && nonIntra ? 1 : 0));
    if (intra) {
        // The intra matrix starts at bit 0 of byte 11, so its 64 bytes lie one bit early and leave
        // bit 0 of byte 75 free for the non-intra flag. The header is then 12 + 64 = 76 bytes, or
        // 140 with the second matrix.
        b.resize(b.size() + 64, 0x10);
        b.back() = uint8_t(0x10 | (nonIntra ? 1 : 0));
    }
    if (nonIntra) b.resize(b.size() + 64, 0x10);
    b.insert(b.end(), after.begin(), after.end());
    return b;
}

std::vector<uint8_t> SequenceExtension(bool progressive)
{
    // Ten bytes: 0x14 holds extension id 1 and profile 4, the next byte holds level 8 in its high
    // four bits and the progressive flag in bit 3. The tests read these values back as profile,
    // level and progressive.
    return {0, 0, 1, 0xB5, 0x14, uint8_t(0x80 | (progressive ? 0x08 : 0)), 0x01, 0x00, 0x00, 0x00};
}

std::vector<uint8_t> DisplayExtension(int dw, int dh, bool colour)
{
    // Id 2 is in the high four bits; bit 0 says that three colour bytes follow. The extension is
    // therefore 12 bytes long with colour and 9 without, which the expected header lengths count
    // on.
    std::vector<uint8_t> b = {0, 0, 1, 0xB5, uint8_t(0x20 | (colour ? 1 : 0))};
    if (colour) b.insert(b.end(), {1, 1, 1});
    b.push_back(uint8_t(dw >> 6));
    // Width and height are 14 bits each with a marker bit (the 2) between them, so neither starts
    // on a byte. For 540 x 480 the four bytes are 08 72 0F 00: 540 is 8 * 64 + 28, and 28 << 2 | 2
    // is 0x72.
    b.push_back(uint8_t(((dw & 0x3F) << 2) | 2 | (dh >> 13)));
    b.push_back(uint8_t(dh >> 5));
    b.push_back(uint8_t((dh & 0x1F) << 3));
    return b;
}

std::string ProbePacks(const std::string& args, const std::string& file)
{
    // Callers parse the output as bare values, so ffprobe's own messages are limited to errors.
    return RunCommand("ffprobe -v error " + args + " '" + file + "'");
}

} // namespace

TEST(PsTimeStamps, ReadWriteKeepsPrefixAndMarkersAndWrapsAt33Bits)
{
    // The high four bits 0011 are the prefix; bit 0 of bytes 0, 2 and 4 are the markers. The 33
    // value bits are split 3, 15 and 15 around them, and all start at zero.
    uint8_t b[5] = {0x31, 0, 1, 0, 1};
    // Wrapping at 33 bits: 0x1FFFFFFFF plus 10 is written back as 9.
    WriteTimeStamp(b, 0x1FFFFFFFFLL + 10);
    EXPECT_EQ(ReadTimeStamp(b), 9);
    // The mask 0xF1 leaves out bits 1 to 3, which carry the top three bits of the time stamp and
    // may change.
    EXPECT_EQ(b[0] & 0xF1, 0x31) << "prefix and marker of byte 0 kept";
    EXPECT_EQ(b[2] & 1, 1);
    EXPECT_EQ(b[4] & 1, 1);
    for (int64_t v : {int64_t(0), int64_t(48600), int64_t(0x12345678), int64_t(0x1FFFFFFFF)}) {
        WriteTimeStamp(b, v);
        EXPECT_EQ(ReadTimeStamp(b), v);
    }
    // Marker bits are ignored when reading.
    WriteTimeStamp(b, 1000);
    // Clears the markers of bytes 2 and 4, which are no part of the value, so 1000 must still come
    // back.
    b[2] &= 0xFE;
    b[4] &= 0xFE;
    EXPECT_EQ(ReadTimeStamp(b), 1000);
}

TEST(PsTimeStamps, ScrOfTheDvdMuxerIsWrittenBackByteForByte)
{
    const auto file = pstest::ReadAll(Media("ps_pal.MOD"));
    // Guards the indexing below: each of the 64 packs is read without a further size check.
    ASSERT_GE(file.size(), 64 * kPackSize);
    // Starts below zero so that a first clock value of 0 still counts as running forward.
    int64_t previous = -1;
    for (size_t at = 0; at < 64 * kPackSize; at += kPackSize) {
        const Scr s = ReadScr(&file[at]);
        EXPECT_GT(s.Ticks27MHz(), previous) << "clock runs forward at pack " << at / kPackSize;
        previous = s.Ticks27MHz();
        std::vector<uint8_t> copy(file.begin() + long(at), file.begin() + long(at + 14));
        // The clock's six bytes are cleared first, so the comparison holds only if WriteScr also
        // sets the fixed and marker bits around the value, not just the value.
        std::memset(&copy[4], 0, 6);
        WriteScr(copy.data(), s);
        EXPECT_EQ(0, std::memcmp(copy.data() + 4, &file[at + 4], 6)) << "pack " << at / kPackSize;
    }
}

TEST(PsPackets, FirstPacketPlacesAndBoundsEveryLength)
{
    PesPacket p;
    {
        PackBuilder b;
        b.stuffing = 3;
        b.flags = 3;
        b.pts = 90000;
        b.dts = 86400;
        b.payload = {0, 0, 1, 0x00, 0x12, 0x08};
        const auto pack = b.Build();
        ASSERT_EQ(FirstPacket(pack, p), PacketStatus::Ok);
        EXPECT_EQ(p.start, 17u) << "stuffing length 3 puts the packet at 17";
        EXPECT_EQ(p.streamId, 0xE0);
        EXPECT_TRUE(p.hasPts && p.hasDts);
        EXPECT_EQ(p.pts, 90000);
        EXPECT_EQ(p.dts, 86400);
        // 17 for the pack header with stuffing, 9 for the fixed part of the packet header, and 10
        // for a PTS and a DTS of 5 bytes each.
        EXPECT_EQ(p.payload, 17u + 9 + 10);
        EXPECT_EQ(p.PayloadSize(), 6u);
    }
    {
        PackBuilder b;
        b.systemHeader = true;
        b.streamId = 0xBD;
        b.payload = {0x80, 1, 0, 1};
        const auto pack = b.Build();
        ASSERT_EQ(FirstPacket(pack, p), PacketStatus::Ok);
        // The 14-byte pack header and the 18-byte system header put the packet at 32.
        EXPECT_EQ(p.start, 14u + 18) << "the packet follows the system header";
        EXPECT_EQ(p.streamId, 0xBD);
    }
    {
        // A video packet followed by a padding packet: only the video packet is the pack's.
        PackBuilder b;
        b.payload.assign(100, 0x55);
        auto pack = b.Build();
        const size_t pad = 14 + 9 + 100;
        // The length field does not count its own six leading bytes, hence the - 6: the padding
        // packet ends exactly at the end of the pack, so nothing about it is malformed.
        const uint8_t padding[6] = {0, 0, 1, 0xBE, uint8_t((kPackSize - pad - 6) >> 8), uint8_t(kPackSize - pad - 6)};
        std::memcpy(&pack[pad], padding, 6);
        ASSERT_EQ(FirstPacket(pack, p), PacketStatus::Ok);
        EXPECT_EQ(p.streamId, 0xE0);
        EXPECT_EQ(p.end, pad);
    }
    {
        // Length 0: the packet runs to the end of the pack (or of the bytes read).
        PackBuilder b;
        b.lengthField = 0;
        b.payload.assign(10, 1);
        const auto pack = b.Build();
        ASSERT_EQ(FirstPacket(pack, p), PacketStatus::Ok);
        EXPECT_EQ(p.end, kPackSize);
        // The same bytes cut to 1000: an open length is bounded by the span handed in, not by the
        // nominal pack size.
        ASSERT_EQ(FirstPacket(std::span(pack).first(1000), p), PacketStatus::Ok);
        EXPECT_EQ(p.end, 1000u);
    }

    // One pack that must be refused. By default the whole pack is passed and Malformed is
    // expected; a case overrides only what differs.
    struct Bad {
        const char* what;
        PackBuilder b;
        size_t cut = kPackSize;
        PacketStatus expect = PacketStatus::Malformed;
    };
    std::vector<Bad> bad;
    {
        Bad x{"PES length past the pack", {}};
        x.b.payload = {1, 2, 3};
        // The length counts from behind the six bytes of start code and length, so the packet
        // would end at 14 + 6 + 2040 = 2060.
        x.b.lengthField = 2040;
        bad.push_back(x);
    }
    {
        Bad x{"header data length past the payload", {}};
        x.b.extraHeader = 250;
        // Of these 20 bytes, 3 go to the two flag bytes and the header data length, which leaves
        // 17, far fewer than the 250 of header data.
        x.b.lengthField = 20;
        bad.push_back(x);
    }
    {
        Bad x{"payload of 0 bytes", {}};
        // Exactly the two flag bytes and the header data length: the header is complete, but no
        // payload byte is left.
        x.b.lengthField = 3;
        bad.push_back(x);
    }
    {
        Bad x{"PTS flags without room for the PTS", {}};
        x.b.flags = 2;
        x.b.payload = {1, 2, 3, 4, 5, 6};
        bad.push_back(x);
    }
    {
        Bad x{"pack cut inside the packet header", {}};
        x.b.payload = {1};
        // 14 + 6: the start code and the length field are there, the flags are not.
        x.cut = 20;
        bad.push_back(x);
    }
    {
        Bad x{"no 00 00 01 at the first-packet position", {}};
        x.b.streamId = 0xE0;
        x.expect = PacketStatus::NoPrefix;
        bad.push_back(x);
    }
    for (auto& x : bad) {
        auto pack = x.b.Build();
        // Byte 22 is the header data length. A PTS takes 5 bytes, so 2 contradicts the flag. This
        // is patched after building and chosen by the label, so a changed label must be changed
        // here too.
        if (std::string(x.what) == "PTS flags without room for the PTS") pack[14 + 8] = 2;
        // Turns the packet's 00 00 01 at byte 14 into 00 00 02, while the rest of the pack stays
        // as built.
        if (x.expect == PacketStatus::NoPrefix) pack[14 + 2] = 2;
        EXPECT_EQ(FirstPacket(std::span(pack).first(x.cut), p), x.expect) << x.what;
    }
    // A system header whose length runs past the pack.
    PackBuilder s;
    s.systemHeader = true;
    auto pack = s.Build();
    // The high byte of the system header's length: with 0x7F it claims at least 32512 bytes. The
    // check below accepts any status but Ok.
    pack[14 + 4] = 0x7F;
    EXPECT_NE(FirstPacket(pack, p), PacketStatus::Ok);
}

TEST(PsPackets, CameraPackAndSubStreamHeaders)
{
    PackBuilder b;
    b.streamId = 0xBD;
    b.payload.assign(2000, 0);
    // The camera payload as the test lays it out: 0xFF, the eight letters of the tag in bytes 1 to
    // 8, and the record from byte 161 on.
    b.payload[0] = 0xFF;
    std::memcpy(&b.payload[1], "ARI_DATA", 8);
    b.payload[161] = 0x0F;
    b.payload[162] = 0xC4;
    auto pack = b.Build();
    EXPECT_TRUE(IsAriPack(pack));
    PesPacket p;
    ASSERT_EQ(FirstPacket(pack, p), PacketStatus::Ok);
    const auto rec = AriRecordOf(std::span<const uint8_t>(pack).subspan(p.payload, p.PayloadSize()));
    // The payload is 2000 bytes long, but the record is cut to its fixed 247 bytes, 161 to 407.
    EXPECT_EQ(rec.size(), 247u);
    EXPECT_EQ(rec[0], 0x0F);
    // A payload too short for the whole record is not a camera pack.
    b.payload.resize(161 + 246);
    EXPECT_FALSE(IsAriPack(b.Build()));
    b.payload.resize(2000);
    // Spoils just the last letter of the tag, so a comparison of fewer than eight letters would be
    // noticed.
    b.payload[8] = 'X';
    EXPECT_FALSE(IsAriPack(b.Build()));

    // Byte 5 carries the format: 0x81 is binary 10 00 0 001, that is 24 bits, 48 kHz and channel
    // count less one.
    const uint8_t lpcm[7] = {0xA0, 7, 0, 4, 0x00, 0x81, 0x80};
    LpcmFormat f;
    ASSERT_TRUE(ParseLpcmHeader(lpcm, f));
    EXPECT_EQ(f.bitsPerSample, 24);
    EXPECT_EQ(f.sampleRate, 48000);
    EXPECT_EQ(f.channels, 2);
}

TEST(PsAudio, Ac3SyncInfoChannelsFollowTheOptionalFields)
{
    struct Case {
        int acmod;
        bool lfe;
        int channels;
    };
    // acmod 2 has dsurmod, odd ones above 1 cmixlev, 4 and above surmixlev: lfeon moves behind them.
    for (const Case c : {Case{0, false, 2}, Case{1, true, 2}, Case{2, true, 3}, Case{3, false, 3}, Case{4, true, 4},
                         Case{6, false, 4}, Case{7, true, 6}, Case{7, false, 5}}) {
        int extra = 0;
        if ((c.acmod & 1) && c.acmod != 1) extra += 2;
        if (c.acmod & 4) extra += 2;
        if (c.acmod == 2) extra += 2;
        // acmod takes the top three bits and lfeon follows at bit 12, two bits lower for each
        // optional field. For acmod 7 both mix levels are present, so lfeon is bit 8 and the two
        // bytes are E1 00; for acmod 2 it is bit 10, giving 44 00.
        const uint32_t bits = (uint32_t(c.acmod) << 13) | (c.lfe ? 1u << (12 - extra) : 0u);
        // Byte 4 joins the rate code 01 (44.1 kHz) in its top two bits with frame size code 0x18
        // (256 kbit/s).
        const uint8_t frame[8] = {0x0B, 0x77, 0, 0, uint8_t(0x40 | 0x18), 0x40, uint8_t(bits >> 8), uint8_t(bits)};
        Ac3Info info;
        ASSERT_TRUE(ParseAc3SyncInfo(frame, info));
        // The low-frequency channel counts as one more: acmod 7 gives 5 without it and 6 with it.
        EXPECT_EQ(info.channels, c.channels) << "acmod " << c.acmod << " lfe " << c.lfe;
        EXPECT_EQ(info.sampleRate, 44100);
        EXPECT_EQ(info.bitRate, 256);
    }
    const uint8_t noSync[8] = {0x0B, 0x78, 0, 0, 0, 0, 0, 0};
    Ac3Info info;
    EXPECT_FALSE(ParseAc3SyncInfo(noSync, info));
    EXPECT_FALSE(ParseAc3SyncInfo(std::span(noSync).first(7), info));
}

TEST(PsAudio, FirstAc3FrameOfTheDvdFileAgreesWithFfprobe)
{
    const std::string path = Media("ps_pal.MOD");
    const auto file = pstest::ReadAll(path);
    std::istringstream probe(ProbePacks("-select_streams a:0 -show_entries stream=sample_rate,channels,bit_rate -of "
                                   "default=nw=1:nk=1",
                                   path));
    int rate = 0, channels = 0, bitRate = 0;
    // The values come without names, so they are told apart by their order alone; the extraction
    // must keep ffprobe's field order.
    probe >> rate >> channels >> bitRate;
    ASSERT_GT(rate, 0);
    bool checked = false;
    for (size_t at = 0; at + kPackSize <= file.size() && !checked; at += kPackSize) {
        PesPacket p;
        const auto pack = std::span<const uint8_t>(file).subspan(at, kPackSize);
        // 0xBD is the private stream that several kinds of sub-streams share; the first payload
        // byte, 0x80, picks the first AC-3 track.
        if (FirstPacket(pack, p) != PacketStatus::Ok || p.streamId != 0xBD || pack[p.payload] != 0x80) continue;
        // The sub-stream header is 4 bytes: id, frame count and a 16-bit pointer to the first
        // frame that starts in this packet. It counts from its own last byte, so pointer 1 means
        // payload + 4, hence the + 3 below. 0 means that no frame starts here.
        const size_t pointer = (size_t(pack[p.payload + 2]) << 8) | pack[p.payload + 3];
        if (pointer == 0) continue;
        Ac3Info info;
        ASSERT_TRUE(ParseAc3SyncInfo(pack.subspan(p.payload + 3 + pointer), info));
        EXPECT_EQ(info.sampleRate, rate);
        EXPECT_EQ(info.channels, channels);
        EXPECT_EQ(info.bitRate * 1000, bitRate);
        checked = true;
    }
    // Without this a file in which no AC-3 frame start was found would pass with nothing compared.
    EXPECT_TRUE(checked);
}

TEST(PsVideo, SequenceHeaderExtensionsAndTheWideAspectRule)
{
    SequenceInfo info;
    // 720 x 480, 4:3, with a display extension of 540 x 480: a 16:9 picture, rewritten when asked.
    auto hdr = SequenceHeader(720, 480, 2, 4, [] {
        auto b = SequenceExtension(false);
        auto d = DisplayExtension(540, 480, true);
        b.insert(b.end(), d.begin(), d.end());
        // A group header and a picture start, 16 bytes in all. They keep the display extension far
        // enough from the end to be read, and must not be counted in the header's length.
        b.insert(b.end(), {0, 0, 1, 0xB8, 0, 8, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0});
        return b;
    }());
    ASSERT_TRUE(ParseSequenceHeader(std::span<const uint8_t>(hdr), info));
    EXPECT_EQ(info.width, 720);
    EXPECT_EQ(info.height, 480);
    EXPECT_EQ(info.frameRateCode, 4);
    EXPECT_EQ(info.profile, 4);
    EXPECT_EQ(info.level, 8);
    EXPECT_EQ(info.progressive, 0);
    EXPECT_EQ(info.displayWidth, 540);
    EXPECT_EQ(info.displayHeight, 480);
    EXPECT_EQ(info.length, 12u + 10 + 12) << "to the end of the display extension";
    EXPECT_TRUE(info.madeWide);
    // Rewrites the bytes in place, so the header is parsed again: aspect code 3 (16:9), the
    // display width equal to the coded 720, and no further need to fix.
    EXPECT_TRUE(FixWideAspect(hdr));
    ASSERT_TRUE(ParseSequenceHeader(std::span<const uint8_t>(hdr), info));
    EXPECT_EQ(info.aspect, 3);
    EXPECT_EQ(info.displayWidth, 720);
    EXPECT_EQ(info.displayHeight, 480);
    EXPECT_FALSE(info.madeWide);
    // Byte 7 holds the aspect code in its high four bits and the rate code in the low four, so
    // changing the one could damage the other.
    EXPECT_EQ(hdr[7] & 0x0F, 4) << "frame-rate code untouched";

    // The same header with a display width of 720 stays 4:3.
    auto plain = SequenceHeader(720, 480, 2, 4, DisplayExtension(720, 480, false));
    // Room behind the display extension, so that it is read and the refusal comes from its width,
    // not from the extension being skipped.
    plain.resize(plain.size() + 16, 0);
    EXPECT_FALSE(FixWideAspect(plain));
    ASSERT_TRUE(ParseSequenceHeader(std::span<const uint8_t>(plain), info));
    EXPECT_EQ(info.aspect, 2);

    // An extension of id 3 directly after the header ends the walk; the header bytes end before it.
    auto id3 = SequenceHeader(704, 576, 2, 3, {0, 0, 1, 0xB5, 0x30, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    ASSERT_TRUE(ParseSequenceHeader(std::span<const uint8_t>(id3), info));
    EXPECT_EQ(info.length, 12u);
    // The same info held profile 4 after the first parse, so -1 also shows that a parse does not
    // leave old values standing.
    EXPECT_EQ(info.profile, -1);

    // Quantiser matrices: 76 and 140 bytes of header.
    auto one = SequenceHeader(720, 576, 2, 3, std::vector<uint8_t>(20, 0), true, false);
    ASSERT_TRUE(ParseSequenceHeader(std::span<const uint8_t>(one), info));
    EXPECT_EQ(info.length, 76u);
    auto both = SequenceHeader(720, 576, 2, 3, std::vector<uint8_t>(20, 0), true, true);
    ASSERT_TRUE(ParseSequenceHeader(std::span<const uint8_t>(both), info));
    EXPECT_EQ(info.length, 140u);
    // As long as the intra case, but announced by bit 0 of byte 11 and without the one-bit shift.
    auto nonIntra = SequenceHeader(720, 576, 2, 3, std::vector<uint8_t>(20, 0), false, true);
    ASSERT_TRUE(ParseSequenceHeader(std::span<const uint8_t>(nonIntra), info));
    EXPECT_EQ(info.length, 76u);
    // A display extension that would end closer than 11 bytes to the end is not read.
    auto tight = SequenceHeader(720, 480, 2, 4, DisplayExtension(540, 480, false));
    ASSERT_TRUE(ParseSequenceHeader(std::span<const uint8_t>(tight), info));
    EXPECT_FALSE(info.hasDisplay);
    // One byte less than the 12 of the shortest header.
    EXPECT_FALSE(ParseSequenceHeader(std::span<const uint8_t>(tight).first(11), info));

    int num = 0, den = 0;
    int64_t d = 0;
    struct Rate {
        int code, num, den;
        int64_t d90k, d100ns;
    };
    // Durations are cut off, not rounded: code 1 lasts 90000 * 1001 / 24000 = 3753.75 ticks and
    // gives 3753; code 8 lasts 166666.67 units of 100 ns and gives 166666.
    for (const Rate r : {Rate{1, 24000, 1001, 3753, 417083}, Rate{3, 25, 1, 3600, 400000},
                         Rate{4, 30000, 1001, 3003, 333666}, Rate{6, 50, 1, 1800, 200000},
                         Rate{8, 60, 1, 1500, 166666}}) {
        ASSERT_TRUE(FrameRateOfCode(r.code, num, den, d));
        EXPECT_EQ(num, r.num);
        EXPECT_EQ(den, r.den);
        EXPECT_EQ(d, r.d90k);
        EXPECT_EQ(FrameDuration100ns(r.code), r.d100ns);
    }
    EXPECT_FALSE(FrameRateOfCode(9, num, den, d));
    // An unknown code does not fail here as it does in FrameRateOfCode; it gets the duration of
    // code 4.
    EXPECT_EQ(FrameDuration100ns(0), 333666);
}

TEST(PsVideo, PictureStartsIncludingOneThatStraddlesIntoTheNextPayload)
{
    // The type is bits 3 to 5 of the second byte after the start code. The first start has 0x08
    // there, type 1 (I). The second ends with this payload after 0x40, so its type byte is the
    // 0x18 in next, type 3 (B).
    const std::vector<uint8_t> a = {9, 0, 0, 1, 0, 0x12, 0x08, 7, 0, 0, 1, 0, 0x40};
    const std::vector<uint8_t> next = {0x18, 1, 2, 3, 4};
    std::vector<int> types;
    auto collect = [&](const PictureStart& s) { types.push_back(s.type); };
    EXPECT_EQ(ForEachPictureStart(std::span<const uint8_t>(a), std::span<const uint8_t>(next), collect), 2u);
    EXPECT_EQ(types, (std::vector<int>{kPictureI, kPictureB}));
    // Without the next payload the straddling start is not counted here.
    types.clear();
    EXPECT_EQ(ForEachPictureStart(std::span<const uint8_t>(a), std::span<const uint8_t>(), collect), 1u);
    // A start code split after 00 00.
    const std::vector<uint8_t> b = {5, 5, 0, 0};
    // The start begins at offset 2 of b, its 01 00 are the first two bytes here, and 0x10 gives
    // type 2 (P).
    const std::vector<uint8_t> c = {1, 0, 0x00, 0x10};
    types.clear();
    EXPECT_EQ(ForEachPictureStart(std::span<const uint8_t>(b), std::span<const uint8_t>(c), collect), 1u);
    EXPECT_EQ(types, (std::vector<int>{kPictureP}));
}

// The scans step over many bytes at a time: on bytes dense with 00 and 01, at every length and start
// around those steps, they find what a byte-by-byte reading finds, straddles into the next payload too.
TEST(PsVideo, StartCodeScansFindWhatAByteReadingFinds)
{
    // A fixed seed: a failing start and length can be run again on the same bytes.
    std::mt19937 rng(27);
    std::vector<uint8_t> bytes(260);
    for (auto& b : bytes) {
        const unsigned r = rng() % 8;
        // Half are 00, a quarter 01 and the rest random, so whole and nearly whole prefixes turn
        // up at many offsets.
        b = r < 4 ? 0 : r < 6 ? 1 : uint8_t(rng());
    }
    using Found = std::vector<std::pair<size_t, int>>;
    for (size_t from = 0; from < 40; ++from) {
        for (size_t length = 0; from + length <= bytes.size(); ++length) {
            // Copies of their own size, so that the address checker sees any read past either.
            const std::vector<uint8_t> payloadBytes(bytes.begin() + long(from), bytes.begin() + long(from + length));
            const std::vector<uint8_t> nextBytes(
                bytes.begin() + long(from + length),
                bytes.begin() + long(from + length + std::min<size_t>(kPictureStraddle, bytes.size() - from - length)));
            const auto payload = std::span<const uint8_t>(payloadBytes);
            const auto next = std::span<const uint8_t>(nextBytes);
            // Reads payload and next as one row of bytes. Past both it gives -1, which matches no
            // byte of a start code.
            auto at = [&](size_t i) -> int {
                if (i < length) return payload[i];
                return i - length < next.size() ? next[i - length] : -1;
            };
            Found want, got;
            for (size_t i = 0; i < length; ++i) {
                if (at(i) != 0 || at(i + 1) != 0 || at(i + 2) != 1 || at(i + 3) != 0) continue;
                // A start whose type byte lies past both spans is not counted. Later starts need
                // bytes further on still, so the search can end.
                if (at(i + 5) < 0) break;
                want.emplace_back(i, (at(i + 5) >> 3) & 7);
                // With the loop's own step this passes all four bytes of the start code. In 00 00
                // 01 00 00 01 00 the fourth byte ends the first start and is not also taken as the
                // beginning of a second one.
                i += 3;
            }
            ForEachPictureStart(payload, next, [&](const PictureStart& s) { got.emplace_back(s.offset, s.type); });
            ASSERT_EQ(got, want) << "start " << from << ", length " << length;
            for (const uint8_t code : {0x00, 0x01, 0xB3}) {
                size_t first = npos;
                // All four bytes must lie in the payload: unlike the picture scan, FindStartCode
                // is given no next payload to look into.
                for (size_t i = 0; i + 3 < length && first == npos; ++i)
                    if (payload[i] == 0 && payload[i + 1] == 0 && payload[i + 2] == 1 && payload[i + 3] == code)
                        first = i;
                ASSERT_EQ(FindStartCode(payload, code), first) << "start " << from << ", length " << length;
            }
        }
    }
}

// Each implementation of the prefix scan (byte, SSE2, AVX2) against a byte reading, all prefixes and the
// first alone: one prefix planted at every place around the 64-byte steps in bytes free of 00 and 01
// (the steps that skip), decoys of a lone 00 or 00 01 beside it, and bytes dense with 00 and 01; every
// start and end around the steps.
TEST(PsVideo, EveryPrefixScanFindsWhatAByteReadingFinds)
{
    auto reference = [](const std::vector<uint8_t>& b, size_t from, size_t n) {
        std::vector<size_t> all;
        // Positions count from the start of the buffer, not from the start of the scan, and a
        // prefix must end before n.
        for (size_t i = from; i + 2 < n; ++i)
            if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) all.push_back(i);
        return all;
    };
    std::mt19937 rng(16);
    std::vector<std::vector<uint8_t>> cases;
    // Around the first two step ends (the steps repeat after them).
    std::vector<size_t> places;
    for (size_t at = 0; at < 200; ++at)
        if (at <= 70 || (at >= 120 && at <= 136)) places.push_back(at);
    for (const size_t at : places) {
        // Besides the plain prefix: 00 01 just before a real one at +2; a lone 00 and then three
        // zeros, where the prefix begins at the second of them (+3); and 00 01 alone, which is no
        // prefix.
        for (const std::vector<uint8_t>& plant : {std::vector<uint8_t>{0, 0, 1}, std::vector<uint8_t>{0, 1, 0, 0, 1},
                                                  std::vector<uint8_t>{0, 5, 0, 0, 0, 1}, std::vector<uint8_t>{0, 1}}) {
            std::vector<uint8_t> b(200);
            // Gives 2 to 255, so the planted bytes are the only 00 and 01 in the buffer.
            for (auto& x : b) x = uint8_t(2 + rng() % 254);
            for (size_t k = 0; k < plant.size() && at + k < b.size(); ++k) b[at + k] = plant[k];
            cases.push_back(std::move(b));
        }
    }
    for (int i = 0; i < 20; ++i) {
        std::vector<uint8_t> b(200);
        for (auto& x : b) x = rng() % 3 == 0 ? uint8_t(rng()) : uint8_t(rng() % 2);
        cases.push_back(std::move(b));
    }
    for (const int kind : {0, 1, 2}) {
        for (const auto& b : cases) {
            // The buffer's start and both sides of the first 64-byte boundary, so that the steps
            // fall differently over the same bytes.
            for (size_t from : {size_t(0), size_t(1), size_t(63), size_t(65)}) {
                // Begins with the empty range, and the ranges up to two bytes long cannot hold a
                // prefix.
                for (size_t n = from; n <= b.size(); ++n) {
                    // A copy of its own size, so that the address checker sees any read past the end.
                    const std::vector<uint8_t> bytes(b.begin(), b.begin() + long(n));
                    const std::vector<size_t> want = reference(b, from, n);
                    // One slot more than expected, so that a scan which reports a prefix too many
                    // is seen instead of being stopped by the capacity.
                    std::vector<size_t> got(want.size() + 1);
                    got.resize(FindStartPrefixesUsing(kind, bytes.data(), from, n, got.data(), got.size()));
                    // Asked for one position only, a scan must give the lowest one; where there is
                    // none, it must leave npos untouched.
                    size_t first = npos;
                    FindStartPrefixesUsing(kind, bytes.data(), from, n, &first, 1);
                    ASSERT_TRUE(got == want && first == (want.empty() ? npos : want[0]))
                        << "kind " << kind << ", start " << from << ", end " << n;
                }
            }
        }
    }
}

// Over whole files: the picture starts of the video packets (with their straddles) are ffprobe's frames,
// and the GOP-start packs are its key frames.
TEST(PsVideo, PicturesAndGopStartsOfTheDvdFilesMatchFfprobe)
{
    for (const char* name : {"ps_pal.MOD", "ps_ntsc.MOD", "ps.vob"}) {
        const std::string path = Media(name);
        const auto file = pstest::ReadAll(path);
        const int frames = std::stoi(ProbePacks("-count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
                                           "-of default=nw=1:nk=1",
                                           path));
        // One line of flags for each packet; a K marks a key frame, so counting the letter counts
        // the key frames.
        const std::string keys = ProbePacks("-select_streams v:0 -show_entries packet=flags -of csv=p=0", path);
        const int keyFrames = int(std::count(keys.begin(), keys.end(), 'K'));
        std::vector<std::span<const uint8_t>> payloads;
        std::vector<bool> gopStart;
        for (size_t at = 0; at + kPackSize <= file.size(); at += kPackSize) {
            PesPacket p;
            const auto pack = std::span<const uint8_t>(file).subspan(at, kPackSize);
            if (FirstPacket(pack, p) != PacketStatus::Ok || p.streamId != kStreamVideo) continue;
            // The spans point into file, which must outlive them and stay unchanged until the
            // pictures are counted.
            payloads.push_back(pack.subspan(p.payload, p.PayloadSize()));
            gopStart.push_back(IsGopStartPack(pack, false));
        }
        size_t pictures = 0;
        for (size_t i = 0; i < payloads.size(); ++i) {
            // The next video payload, not the next pack: audio packs may lie between the two
            // halves of a start code. A straddling start is counted with the payload it begins in,
            // so the total has it once.
            const auto next = i + 1 < payloads.size() ? payloads[i + 1] : std::span<const uint8_t>();
            pictures += ForEachPictureStart(payloads[i], next, [](const PictureStart&) {});
        }
        EXPECT_EQ(int(pictures), frames) << name;
        EXPECT_EQ(int(std::count(gopStart.begin(), gopStart.end(), true)), keyFrames) << name;
    }
}

TEST(PsVideo, SequenceHeaderOfTheDvdFilesAgreesWithFfprobe)
{
    for (const char* name : {"ps_pal.MOD", "ps_ntsc.MOD"}) {
        const std::string path = Media(name);
        const auto file = pstest::ReadAll(path);
        std::istringstream probe(ProbePacks("-select_streams v:0 -show_entries stream=width,height,r_frame_rate -of "
                                       "default=nw=1:nk=1",
                                       path));
        int w = 0, h = 0;
        std::string rate;
        probe >> w >> h >> rate;
        SequenceInfo info;
        bool found = false;
        for (size_t at = 0; at + kPackSize <= file.size() && !found; at += kPackSize) {
            PesPacket p;
            const auto pack = std::span<const uint8_t>(file).subspan(at, kPackSize);
            if (FirstPacket(pack, p) != PacketStatus::Ok || p.streamId != kStreamVideo) continue;
            const auto payload = pack.subspan(p.payload, p.PayloadSize());
            const size_t sh = FindStartCode(payload, 0xB3);
            if (sh == npos) continue;
            // If parsing fails, found stays false and the search goes on with later packs.
            found = ParseSequenceHeader(payload.subspan(sh), info);
        }
        ASSERT_TRUE(found) << name;
        EXPECT_EQ(info.width, w);
        EXPECT_EQ(info.height, h);
        int num = 0, den = 0;
        int64_t d = 0;
        ASSERT_TRUE(FrameRateOfCode(info.frameRateCode, num, den, d));
        // Compared as text because ffprobe prints the rate as a fraction, such as 30000/1001.
        EXPECT_EQ(std::to_string(num) + "/" + std::to_string(den), rate) << name;
        const std::string order = ProbePacks("-select_streams v:0 -show_entries stream=field_order -of default=nw=1:nk=1", path);
        // Only the beginning is compared, since the output may end with a line break.
        EXPECT_EQ(info.progressive, order.rfind("progressive", 0) == 0 ? 1 : 0) << order;
        EXPECT_EQ(info.profile, 4) << "main profile";
    }
}

TEST(PsMeta, HeaderFieldsAtTheirOffsets)
{
    MetaHeader h;
    h.storedPts = 0x1FFFFFFFFLL;
    // Negative, to show that the sign survives writing and reading.
    h.relativePts = -3003;
    h.estimatedPosition = 123456789012LL;
    h.recordPosition = 2048;
    h.frameRateCode = 4;
    h.pictureType = 3;
    h.recordLength = 247;
    uint8_t b[kMetaHeaderSize];
    // Filled with a value other than zero, so that the zero bytes checked below must have been
    // written by WriteMetaHeader.
    std::memset(b, 0xAA, sizeof b);
    WriteMetaHeader(h, b);
    EXPECT_EQ(b[0], 0xFF);
    // The stored time stamp is written low byte first: 0x1FFFFFFFF becomes four bytes FF and then
    // 01 at offset 4, which also shows that its 33rd bit is kept.
    EXPECT_EQ(b[4], 0x01);
    EXPECT_EQ(b[36], 4);
    EXPECT_EQ(b[40], 3);
    EXPECT_EQ(b[60], 247);
    for (int i : {32, 33, 34, 35, 44, 50, 59}) EXPECT_EQ(b[i], 0) << i;
    MetaHeader r;
    ASSERT_TRUE(ReadMetaHeader(b, r));
    EXPECT_EQ(r.storedPts, h.storedPts);
    EXPECT_EQ(r.relativePts, -3003);
    EXPECT_EQ(r.estimatedPosition, h.estimatedPosition);
    EXPECT_EQ(r.recordPosition, 2048);
    EXPECT_EQ(r.pictureType, 3);
    EXPECT_FALSE(ReadMetaHeader(std::span(b).first(63), r));
}

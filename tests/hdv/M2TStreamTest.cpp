// The HDV byte layouts: packet framing, PES headers and time stamps, GOP starts, the 1080 pack list
// and frame pack, the 720 auxiliary packet and the "Meta" sample header.
#include <gtest/gtest.h>

#include "hdv/M2TStream.h"
#include "tests/hdv/HdvTestPackets.h"

using namespace hdv;
using namespace hdvtest;

namespace {

// `count` slots of `size` bytes whose sync byte sits at `offset`, the rest zero.
Bytes Framed(uint32_t size, uint32_t offset, size_t bytes)
{
    Bytes b(bytes, 0);
    // Sync bytes land at offset, offset + size and so on: Framed(188, 100, n) marks 100, 288 and
    // 476. With an offset below size, no whole slot comes before the first mark.
    for (size_t at = offset; at < bytes; at += size) b[at] = 0x47;
    return b;
}

} // namespace

TEST(M2TStream, DetectPacketSizeFindsTheSlotSizeAndSyncOffset)
{
    struct Case {
        const char* name;
        Bytes bytes;
        bool found;
        uint32_t size, offset;
    } cases[] = {
        {"188 from the start", Framed(188, 0, kFirstReadBytes), true, 188, 0},
        {"192 with a 4-byte prefix", Framed(192, 4, kFirstReadBytes), true, 192, 4},
        {"204 found by scanning", Framed(204, 0, kFirstReadBytes), true, 204, 0},
        {"188 starting mid-packet", Framed(188, 100, kFirstReadBytes), true, 188, 100},
        {"one byte short", Framed(188, 0, kFirstReadBytes - 1), false, 0, 0},
        {"no sync bytes", Bytes(kFirstReadBytes, 0), false, 0, 0},
        {"a lone sync byte", Framed(60000, 7, kFirstReadBytes), false, 0, 0},
    };
    for (const auto& c : cases) {
        const auto f = DetectPacketSize(c.bytes);
        ASSERT_EQ(f.has_value(), c.found) << c.name;
        // The size and offset of the failing rows are only fillers. Detection returns an empty
        // optional for them, so there is nothing to compare.
        if (f) {
            EXPECT_EQ(f->packetSize, c.size) << c.name;
            EXPECT_EQ(f->syncOffset, c.offset) << c.name;
        }
    }
}

TEST(M2TStream, PesHeadersAndTheirTimeStamps)
{
    // 2^33 - 1 is the largest time stamp that fits, with each of its 33 bits set, so a bit lost in
    // any of the three pieces of the field changes the result.
    const int64_t big = (int64_t(1) << 33) - 1;
    {
        const Bytes b = MakePes(0xE0, 129003, 126000);
        const auto h = ReadPesHeader(b);
        ASSERT_TRUE(h.valid);
        EXPECT_TRUE(h.hasPts && h.hasDts);
        EXPECT_EQ(h.pts, 129003);
        EXPECT_EQ(h.dts, 126000);
        // 9 fixed header bytes, 5 for the PTS and 5 for the DTS make 19.
        EXPECT_EQ(h.esOffset, 19u);
    }
    {
        Bytes b = MakePes(0xC0, big, -1, 3);
        b.push_back(0xAB);
        const auto h = ReadPesHeader(b);
        ASSERT_TRUE(h.valid);
        EXPECT_TRUE(h.hasPts);
        EXPECT_FALSE(h.hasDts);
        EXPECT_EQ(h.pts, big);
        // 9 fixed bytes, a 5-byte PTS and 3 stuffing bytes put the data at 17. The offset must
        // follow the header length byte (8 here) and not the time stamp flags, which would give
        // 14. The marker byte 0xAB proves it.
        EXPECT_EQ(h.esOffset, 17u);
        EXPECT_EQ(b[h.esOffset], 0xAB);
    }
    {
        const auto h = ReadPesHeader(MakePes(0xE0, -1, -1));
        ASSERT_TRUE(h.valid);
        EXPECT_FALSE(h.hasPts);
        EXPECT_EQ(h.esOffset, 9u);
    }
    // Headers that promise more than the payload holds deliver nothing.
    Bytes cut = MakePes(0xE0, 1000, 900);
    // The length byte still says 10, so the header needs 19 bytes and only 16 are left.
    cut.resize(16);
    EXPECT_FALSE(ReadPesHeader(cut).valid);
    Bytes longHeader = MakePes(0xE0, 1000, -1);
    // 200 header bytes are claimed while the whole buffer holds 14.
    longHeader[8] = 200;
    EXPECT_FALSE(ReadPesHeader(longHeader).valid);
    // A start code alone does not reach the length byte at index 8.
    EXPECT_FALSE(ReadPesHeader(Bytes{0, 0, 1, 0xE0}).valid);
}

TEST(M2TStream, GopStartForTheLoadersAndForTheWorker)
{
    // A sequence header 17 bytes into the elementary-stream data, still inside the packet's first
    // 48 bytes: a GOP start for the loaders, not for the worker's start of delivery.
    Bytes payload = MakePes(0xE0, 9000, 6000, 0); // elementary-stream data from byte 4 + 19
    Bytes es(17, 0xAA);
    Append(es, SequenceStart(4));
    Append(payload, es);
    const Bytes p = Packet(0x810, true, payload);
    const TsPacket packet{p};
    const auto at = GopStartOffset(packet, 0x810);
    ASSERT_TRUE(at.has_value());
    EXPECT_EQ(*at, 4u + 19u + 17u);
    EXPECT_FALSE(StartsWithSequenceHeader(es));
    // Dropping two bytes leaves 15 in front of the start code, which the worker's check accepts,
    // while the 17 tried above are too many.
    EXPECT_TRUE(StartsWithSequenceHeader(std::span<const uint8_t>(es).subspan(2)));
    EXPECT_FALSE(GopStartOffset(packet, 0x1000).has_value()) << "another PID";

    // Past byte 48 of the packet it is no GOP start at all.
    Bytes far = MakePes(0xE0, 9000, 6000, 10);
    // The PES header grows to 29 bytes here, so the start code sits at 4 + 29 + 20 = 53.
    Append(far, Bytes(20, 0xAA));
    Append(far, SequenceStart(4));
    EXPECT_FALSE(GopStartOffset(TsPacket{Packet(0x810, true, far)}, 0x810).has_value());

    // The sequence header gives the rate code and the bytes through the extension.
    const auto seq = ParseSequenceHeader(packet, *at);
    ASSERT_TRUE(seq.has_value());
    EXPECT_EQ(seq->frameRateCode, 4);
    // 12 bytes of sequence header and 10 of extension. The GOP header that follows must not be
    // taken along, since these bytes end up in the video format block.
    ASSERT_EQ(seq->bytes.size(), 22u);
    EXPECT_EQ(seq->bytes[12 + 3], 0xB5);
}

TEST(M2TStream, GopTimeCodeBitsAndFrameDurations)
{
    // drop_frame 1, 1 h, 23 min, marker, 45 s, 12 pictures, closed.
    const uint32_t bits = (1u << 31) | (1u << 26) | (23u << 20) | (1u << 19) | (45u << 13) | (12u << 7) | (1u << 6);
    Bytes es;
    Append(es, SequenceStart(7, bits));
    // The GOP header starts at byte 22, behind the sequence header and its extension, so the
    // reader has to search for it. Its 32 bits come back undecoded.
    const auto got = ReadGopTimeCode(es);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, bits);
    const GopTimeCode g = DecodeGopTimeCode(bits);
    EXPECT_TRUE(g.dropFrame);
    EXPECT_EQ(g.hours, 1);
    EXPECT_EQ(g.minutes, 23);
    EXPECT_EQ(g.seconds, 45);
    EXPECT_EQ(g.pictures, 12);
    EXPECT_TRUE(g.closedGop);
    EXPECT_FALSE(ReadGopTimeCode(Bytes(40, 0)).has_value());

    // The index is the MPEG frame rate code, the value the frame length in 90 kHz ticks, with
    // fractions cut off: 90000 / 59.94 is 1501.5 and gives 1501. Codes 0 and 9 have no rate and
    // give 0.
    const int32_t d720[] = {0, 3753, 3750, 3600, 3003, 3000, 1800, 1501, 1500, 0};
    for (int code = 0; code <= 9; ++code) {
        EXPECT_EQ(FrameDuration720(code), d720[code]) << code;
        // The 1080 variant tells only code 3 (25 frames a second) apart. Other codes, even 0 and
        // 9, fall back to 3003, so its duration is not 0 for any code tried here.
        EXPECT_EQ(FrameDuration1080(code), code == 3 ? 3600 : 3003) << code;
    }
}

TEST(M2TStream, PackListWalksAndTheFramePack)
{
    // The time stamp needs its 33rd bit, which the pack keeps in byte 14, apart from the low 32
    // bits in bytes 10 to 13.
    const Bytes fp = MakeFramePack(3, (int64_t(1) << 32) + 16);
    struct Case {
        const char* name;
        Bytes list;
        std::optional<size_t> at;
    } cases[] = {
        {"a variable pack of 3 bytes first", [&] {
             // A variable pack takes its id, its size byte and that many bytes: 2 + 3 puts the
             // frame pack at 5.
             Bytes b{0x48, 3, 1, 2, 3};
             Append(b, fp);
             return b;
         }(), 5},
        {"fixed packs first", [&] {
             // These ids have no size byte and take 5 bytes each, so their second byte must not be
             // read as a length.
             Bytes b{0x00, 1, 2, 3, 4, 0x01, 1, 2, 3, 4};
             Append(b, fp);
             return b;
         }(), 10},
        {"0x80 ends the list before the frame pack", [&] {
             Bytes b{0x80, 0, 0, 0, 0};
             Append(b, fp);
             return b;
         }(), std::nullopt},
        {"a list running past the data ends the walk", [&] {
             Bytes b{0x49, 200};
             Append(b, fp);
             return b;
         }(), std::nullopt},
        {"a frame pack cut short counts as absent", Bytes(fp.begin(), fp.begin() + 30), std::nullopt},
        {"a frame pack claiming fewer than 41 bytes", [&] {
             // The id matches and the bytes are there, but the size byte has to promise 41 for the
             // fields to be trusted.
             Bytes b = fp;
             b[1] = 20;
             return b;
         }(), std::nullopt},
        {"a fixed pack cut at the end", Bytes{0x00, 1, 2}, std::nullopt},
        {"no data", Bytes{0xFE}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(FindFramePack(c.list), c.at) << c.name;

    Bytes b = fp;
    // The pack is a view on b: its setters change these bytes in place, which the check of b[6]
    // below relies on.
    FramePack pack{std::span<uint8_t>(b)};
    EXPECT_EQ(pack.TimeStamp(), (int64_t(1) << 32) + 16);
    EXPECT_EQ(pack.PictureType(), 3);
    // 2^32 + 16 + 2^32 is 2^33 + 16, which leaves 16.
    pack.SetTimeStamp(pack.TimeStamp() + (int64_t(1) << 32)); // wraps at 33 bits
    EXPECT_EQ(pack.TimeStamp(), 16);
    pack.SetPictureType(2);
    EXPECT_EQ(b[6], 0x02);

    struct Rate {
        int nibble;
        uint8_t tcFrames;
        int32_t code;
    } rates[] = {{4, 0x40, 4}, {4, 0x00, 3}, {5, 0x40, 2}, {0, 0x00, 2}};
    // With nibble 4, bit 0x40 of the time code's frame byte chooses between code 4 (set) and code
    // 3 (clear). The rows with nibbles 5 and 0 give 2.
    for (const auto& r : rates) {
        Bytes f = MakeFramePack(1, 0, r.nibble, 0x0700, {r.tcFrames, 0, 0, 1});
        EXPECT_EQ(ConstFramePack{f}.RateCode(), r.code) << r.nibble;
    }
    // Presence bits and the tens-of-hours check of the embedded time code and time.
    Bytes v = MakeFramePack(1, 0, 4, 0x0700, {0x40, 0x00, 0x00, 0x30});
    // The presence word announces a time code, but its hours byte 0x30 has a tens digit of 3,
    // which no hour of the day has.
    EXPECT_FALSE(ConstFramePack{v}.TimecodeValid());
    EXPECT_TRUE(ConstFramePack{v}.RecDateValid());
    EXPECT_TRUE(ConstFramePack{v}.RecTimeValid());
    Bytes none = MakeFramePack(1, 0, 4, 0x0000);
    // The date and time bytes are filled in as before; with the presence bits clear they must
    // still count as absent.
    EXPECT_FALSE(ConstFramePack{none}.TimecodeValid() || ConstFramePack{none}.RecDateValid() ||
                 ConstFramePack{none}.RecTimeValid());
}

TEST(M2TStream, AuxiliaryPayloadsOfBothVariants)
{
    // 1080: a length beyond the packet is cut to what the packet holds.
    Bytes payload{0, 0, 1, 0xBD, 0x00, 0x83};
    Append(payload, Bytes(131, 0x11));
    // 4 header bytes, the length byte, 46 adaptation bytes, 6 bytes of PES start and 131 of data
    // fill the 188 exactly.
    const Bytes p = Packet(0x811, true, payload, 46);
    EXPECT_EQ(AuxPayload1080(TsPacket{p}.Payload()).size(), 131u);
    Bytes huge{0, 0, 1, 0xBD, 0xFF, 0xFF};
    Append(huge, Bytes(10, 0x22));
    const Bytes h = Packet(0x811, true, huge);
    // The packet's 0xFF stuffing counts as data here, because only the packet's end limits the
    // claimed 65535 bytes.
    EXPECT_EQ(AuxPayload1080(TsPacket{h}.Payload()).size(), 188u - 4 - 6);
    // An adaptation field that runs past the packet leaves no payload.
    Bytes af = Packet(0x811, true, {}, 0);
    af[3] |= 0x20;
    // Only 183 bytes follow the length byte, so 190 would put the payload's start outside the
    // packet.
    af[4] = 190;
    EXPECT_TRUE(TsPacket{af}.Payload().empty());

    // 720: byte 6 is the length.
    Bytes q = Packet(0xF02, true, {0, 0, 0});
    EXPECT_TRUE(AuxData720(TsPacket{q}).empty());
    q[6] = 12;
    EXPECT_EQ(AuxData720(TsPacket{q}).size(), 12u);
    EXPECT_EQ(PackCount720(12), 1u);
    q[6] = 255;
    // Data starts at byte 7, so at most 188 - 7 = 181 bytes can be delivered.
    EXPECT_EQ(AuxData720(TsPacket{q}).size(), 181u);
    EXPECT_EQ(PackCount720(3), 0u);
}

TEST(M2TStream, MetaSampleHeaderLayout)
{
    M2TMetaSample s;
    s.FramePts = 0x1'0203'0405ULL;
    s.FramePos = 0x0A0B0C0D0E0FULL;
    s.AuxPos = 77;
    s.CopyIndex = 2;
    s.MpegRateCode = 7;
    s.PictureType = 3;
    s.NoData = 0;
    s.ClosedGop = 1;
    s.AuxLength = 131;
    uint8_t b[kMetaHeaderSize];
    WriteMetaHeader(s, b);
    EXPECT_EQ(b[0], 0x05);
    EXPECT_EQ(b[4], 0x01);
    EXPECT_EQ(b[8], 0x0F);
    EXPECT_EQ(b[16], 77);
    // Offset 25 shows that the fields are packed without alignment, and the bytes above that
    // numbers are stored low byte first. A plain copy of an aligned structure would not give this
    // layout.
    EXPECT_EQ(b[25], 2);
    EXPECT_EQ(b[29], 7);
    EXPECT_EQ(b[33], 3);
    EXPECT_EQ(b[41], 1);
    EXPECT_EQ(b[49], 131);
    const M2TMetaSample r = ReadMetaHeader(b);
    EXPECT_EQ(r.FramePts, s.FramePts);
    EXPECT_EQ(r.FramePos, s.FramePos);
    EXPECT_EQ(r.CopyIndex, 2u);
    EXPECT_EQ(r.AuxLength, 131u);
}

TEST(M2TStream, TimecodeBytesKeepTheirFlags)
{
    uint8_t d[4] = {0xC0, 0x80, 0x80, 0xC0};
    WriteTimecodeBytes(d, 23, 59, 58, 29);
    // Digits are stored as BCD in the order frames, seconds, minutes, hours, so 29 becomes 0x29.
    // The flag bits above the digits must survive the write: 0xC0 stays set and the byte ends as
    // 0xE9.
    EXPECT_EQ(d[0], 0xC0 | 0x29);
    EXPECT_EQ(d[1], 0x80 | 0x58);
    EXPECT_EQ(d[2], 0x80 | 0x59);
    EXPECT_EQ(d[3], 0xC0 | 0x23);
    const TimecodeDigits t = ReadTimecodeBytes(d);
    EXPECT_EQ(t.hours, 23);
    EXPECT_EQ(t.minutes, 59);
    EXPECT_EQ(t.seconds, 58);
    EXPECT_EQ(t.frames, 29);
    EXPECT_TRUE(t.dropFrame);
}

// Packet layout, picture types, PES time stamps, sequence timing and audio headers of AVCHD packets.
#include <gtest/gtest.h>

#include <vector>

#include "avchd/AVCPackets.h"
#include "tests/foundation/H264TestWriter.h"

using namespace vokt::test;

namespace {

// 49,152 bytes with a sync byte every `size` bytes from `first` on.
std::vector<uint8_t> Synced(size_t first, size_t size, uint8_t fill = 0x00)
{
    // The length is a multiple of 192 (256 packets) but not of 188 or 204, so those layouts end in
    // a cut packet.
    std::vector<uint8_t> b(49152, fill);
    for (size_t at = first; at < b.size(); at += size) b[at] = 0x47;
    return b;
}

} // namespace

// The start offset names the first whole packet, its prefix included, while the sync byte lies a
// prefix further on. With 204-byte packets and the first sync byte at 30, the packet starts at 30
// - 16 = 14. With the sync byte at 5 it would start at -11, before the buffer, so one packet is
// added: 193, whose sync byte is at 209 = 5 + 204.
TEST(AVCPacketLayout, SizesPrefixesAndOffsets)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> head;
        bool ok;
        int size, prefix;
        int64_t offset;
    } cases[] = {
        {"188-byte packets", Synced(0, 188), true, 188, 0, 0},
        {"192-byte packets with a prefix", Synced(4, 192), true, 192, 4, 0},
        {"204-byte packets found by the search", Synced(30, 204), true, 204, 16, 14},
        // The first sync byte lies inside the first prefix: that packet is cut, the next one is first.
        {"204-byte packets behind five junk bytes", Synced(5, 204), true, 204, 16, 5 - 16 + 204},
        {"192-byte packets starting mid-packet", Synced(100, 192), true, 192, 4, 96},
        {"no sync bytes", std::vector<uint8_t>(49152, 0), false, 0, 0, 0},
        {"a sync byte only every 400 bytes", Synced(0, 400), false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        AVCPacketLayout l;
        ASSERT_EQ(DetectPacketSize(c.head, l), c.ok) << c.what;
        // A rejected buffer has no layout to compare; only the return value counts.
        if (!c.ok) continue;
        EXPECT_EQ(l.packetSize, c.size) << c.what;
        EXPECT_EQ(l.prefix, c.prefix) << c.what;
        EXPECT_EQ(l.startOffset, c.offset) << c.what;
        EXPECT_GE(l.startOffset, 0) << c.what;
        EXPECT_EQ(c.head[size_t(l.startOffset + l.prefix)], 0x47) << c.what;
    }
}

// An exact type in the delimiter is the answer by itself. Type 7 allows any slice, so the units
// behind the delimiter decide, and 7 comes back when they settle nothing. An empty result means
// that the bytes do not open with a delimiter behind a four-byte start code.
TEST(AVCPictureType, DelimitersAndTheirSlices)
{
    // The type fills the top three bits and 0x10 is the stop bit behind them: type 2 gives 0x50,
    // type 7 gives 0xF0.
    auto aud = [](int type) { return std::vector<uint8_t>{0, 0, 0, 1, 0x09, uint8_t(type << 5 | 0x10)}; };
    // The low five bits of the header are the unit type: 0x65 is an IDR slice (5), 0x41 and 0x01
    // are other slices (1). Slice types 5 to 9 mean the same as 0 to 4, so 7 and 2 are both I, 5
    // is P and 1 is B.
    auto slice = [](uint8_t header, uint32_t sliceType) {
        BitWriter w;
        w.UE(0); // first_mb_in_slice
        w.UE(sliceType);
        w.UE(0);
        w.Trailing();
        return MakeNal(header, w.Bytes());
    };
    auto join = [](std::initializer_list<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    const std::vector<uint8_t> sps = SpsNal(SpsRecipe{});
    struct Case {
        const char* what;
        std::vector<uint8_t> es;
        std::optional<int> type;
    } cases[] = {
        {"I delimiter", aud(0), 0},
        {"P delimiter", aud(1), 1},
        {"B delimiter", aud(2), 2},
        {"any-type delimiter before a sequence parameter set", join({aud(7), sps}), 0},
        {"any-type delimiter before an IDR slice", join({aud(7), slice(0x65, 7)}), 0},
        {"any-type delimiter before a P slice", join({aud(7), slice(0x41, 5)}), 1},
        {"any-type delimiter before a B slice", join({aud(7), slice(0x01, 1)}), 2},
        {"any-type delimiter before an I slice", join({aud(7), slice(0x41, 2)}), 0},
        {"any-type delimiter without a slice in the bytes", aud(7), 7},
        {"three-byte start code", {0, 0, 1, 0x09, 0x10}, std::nullopt},
        {"no delimiter", join({sps}), std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(AccessUnitPictureType(c.es), c.type) << c.what;
}

TEST(AVCPesTimes, ReadWriteAndShift)
{
    // A unit-start video packet with PTS and DTS.
    std::vector<uint8_t> p(188, 0xFF);
    // Unit start on PID 0x1011, payload only, then a PES header whose 0xC0 announces both stamps
    // in 10 bytes. The PES begins at byte 4 and has 9 fixed bytes, which puts the PTS at 13 and
    // the DTS at 18.
    const uint8_t header[] = {0x47, 0x50, 0x11, 0x10, 0, 0, 1, 0xE0, 0, 0, 0x80, 0xC0, 10};
    std::copy(std::begin(header), std::end(header), p.begin());
    uint8_t* pts = p.data() + 13;
    uint8_t* dts = p.data() + 18;
    // The prefix nibbles, 3 for a PTS with a DTS behind it and 1 for that DTS, go in first because
    // WritePesTime keeps what it finds there.
    pts[0] = 0x31;
    dts[0] = 0x11;
    WritePesTime(pts, 0x1FFFFFFF0ull);
    WritePesTime(dts, 1000);
    EXPECT_EQ(ReadPesTime(pts), 0x1FFFFFFF0ull);
    EXPECT_EQ(pts[0] >> 4, 3) << "the prefix nibble stays";
    EXPECT_EQ(pts[0] & 1, 1);
    EXPECT_EQ(pts[2] & 1, 1);
    EXPECT_EQ(pts[4] & 1, 1);
    // The PTS is 16 below 2^33, so adding 32 wraps it to 16, while the DTS simply goes from 1000
    // to 1032.
    ShiftPesTimes(p.data(), 0x20);
    EXPECT_EQ(ReadPesTime(pts), 0x10ull) << "33-bit wrap";
    EXPECT_EQ(ReadPesTime(dts), 1032u);
    ShiftPesTimes(p.data(), -32);
    EXPECT_EQ(ReadPesTime(dts), 1000u);

    PesHeader h;
    ASSERT_TRUE(ReadPesHeader(std::span<const uint8_t>(p).subspan(4), h));
    // Counted from the PES start, not the packet's: 9 fixed bytes plus 10 of stamps.
    EXPECT_EQ(h.dataAt, 19u);
    // Eleven bytes: the fixed part and only two bytes of the PTS, although the header announces
    // ten.
    std::vector<uint8_t> cut(p.begin() + 4, p.begin() + 15);
    EXPECT_FALSE(ReadPesHeader(cut, h)) << "a header longer than the bytes";
}

// H.264 counts two ticks to a frame, so tickCount is twice unitsInTick: 50 / 2 is 25 frames a
// second, 60000 / 2002 is 29.97. Without usable timing the result is false and the fields read
// 30000 / 1001.
TEST(AVCSequenceTiming, TimingScanKindAndAspect)
{
    struct Case {
        const char* what;
        SpsRecipe sps;
        bool timed;
        int scale, ticks, scan;
        bool picStruct;
    } cases[] = {
        {"no VUI", SpsRecipe{}, false, 30000, 1001, 0, false},
        {"25 frames", [] { SpsRecipe s; s.vui = true; s.unitsInTick = 1; s.timeScale = 50; return s; }(), true, 50, 2, 0, false},
        {"59.94 fields, field-adaptive, picture structure",
         [] {
             SpsRecipe s;
             s.vui = true;
             s.unitsInTick = 1001;
             s.timeScale = 60000;
             s.frameMbsOnly = false;
             s.mbaff = true;
             s.picStruct = true;
             s.heightMapUnits = 34;
             return s;
         }(),
         true, 60000, 2002, 1, true},
        {"a time scale of zero", [] { SpsRecipe s; s.vui = true; s.unitsInTick = 1; s.timeScale = 0; return s; }(), false,
         30000, 1001, 0, false},
    };
    for (const Case& c : cases) {
        // The parser gets the bytes escaped, as a stream carries them. A 32-bit field holding 1
        // has long runs of zeros, so escape bytes land inside the timing fields and must not be
        // read as data.
        const auto rbsp = EscapeRbsp(SpsRbsp(c.sps));
        SpsTiming t;
        EXPECT_EQ(ParseSpsTiming(rbsp, t), c.timed) << c.what;
        EXPECT_EQ(t.timeScale, c.scale) << c.what;
        EXPECT_EQ(t.tickCount, c.ticks) << c.what;
        EXPECT_EQ(t.scanKind, c.scan) << c.what;
        EXPECT_EQ(t.picStructPresent, c.picStruct) << c.what;
    }
}

TEST(AVCAudioHeaders, Ac3AndLpcm)
{
    // AC-3 syncinfo + bsi: the LFE bit follows the optional mixing levels.
    auto ac3 = [](int fscod, int acmod, int lfe) {
        BitWriter w;
        w.Bits(0x0B77, 16);
        w.Bits(0, 16);
        w.Bits(fscod, 2);
        w.Bits(0x1E, 6);
        w.Bits(8, 5);
        w.Bits(0, 3);
        w.Bits(acmod, 3);
        // Each optional field moves the LFE bit by two: it follows acmod directly for mode 1, but
        // comes four bits later for mode 7, which has both a centre and a surround level.
        if ((acmod & 1) && acmod != 1) w.Bits(0, 2);
        if (acmod & 4) w.Bits(0, 2);
        if (acmod == 2) w.Bits(0, 2);
        w.Bit(lfe);
        w.Bits(0, 16);
        return w.Bytes();
    };
    // Channels are those of the mode plus the LFE: mode 7 has 5 + 1 = 6, mode 4 has 3 + 1 = 4. The
    // reserved rate code 3 is still accepted as AC-3, with a rate of 0.
    struct Ac3Case {
        int fscod, acmod, lfe, rate, channels;
    } ac3Cases[] = {{0, 2, 0, 48000, 2}, {1, 7, 1, 44100, 6}, {2, 1, 0, 32000, 1}, {0, 0, 0, 48000, 2},
                    {0, 4, 1, 48000, 4}, {0, 6, 0, 48000, 4}, {3, 3, 0, 0, 3}};
    for (const auto& c : ac3Cases) {
        AVCAudioFormat f;
        ASSERT_TRUE(ReadAudioHeader(ac3(c.fscod, c.acmod, c.lfe), f));
        EXPECT_EQ(f.kind, 3);
        EXPECT_EQ(f.sampleRate, c.rate) << c.acmod;
        EXPECT_EQ(f.channels, c.channels) << c.acmod;
        EXPECT_EQ(f.bitsPerSample, 0);
    }
    // The high nibble of b2 selects the channels, the low one the rate, and the top two bits of b3
    // the sample size: 0x95, 0xC0 reads as 9, 5 and 3, giving 6 channels, 192000 Hz and 24 bits.
    // Unlisted codes give 0 and the header still counts as LPCM.
    struct LpcmCase {
        uint8_t b2, b3;
        int channels, rate, bits;
    } lpcm[] = {{0x31, 0x40, 2, 48000, 16}, {0x14, 0x80, 1, 96000, 20}, {0x95, 0xC0, 6, 192000, 24},
                {0xB1, 0x40, 8, 48000, 16}, {0x21, 0x00, 0, 48000, 0}};
    for (const auto& c : lpcm) {
        AVCAudioFormat f;
        // The first two bytes are the payload size, 0x03C0 = 960, and stay the same for every
        // format here.
        const std::vector<uint8_t> h{0x03, 0xC0, c.b2, c.b3};
        ASSERT_TRUE(ReadAudioHeader(h, f));
        EXPECT_EQ(f.kind, 5);
        EXPECT_EQ(f.channels, c.channels);
        EXPECT_EQ(f.sampleRate, c.rate);
        EXPECT_EQ(f.bitsPerSample, c.bits);
    }
    AVCAudioFormat f;
    // The format bytes are valid; the size 0x05A0 = 1440 alone causes the refusal.
    EXPECT_FALSE(ReadAudioHeader(std::vector<uint8_t>{0x05, 0xA0, 0x31, 0x40}, f)) << "LPCM of another payload size";
    EXPECT_FALSE(ReadAudioHeader(std::vector<uint8_t>{0xFF, 0xF1, 0x50, 0x80}, f)) << "neither";
    EXPECT_FALSE(ReadAudioHeader(std::vector<uint8_t>{0x0B, 0x77, 0}, f)) << "a cut AC-3 header";
}

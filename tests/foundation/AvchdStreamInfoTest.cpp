/*
 * Checks the AVCHD summary and its helpers on transport streams built in memory and on short
 * camera recordings. The hand-made tests join NAL units into an elementary stream, wrap it in
 * 192-byte packets with TsOfVideo and pass the result to Summarise, which frames the packets,
 * gathers the bytes from the SPS on and decodes them. That order is fixed, since each step works
 * on what the one before it found. The camera tests take the GPS probe's route to the MDPM record
 * and compare its date with the one the summary decodes.
 */
#include <gtest/gtest.h>

#include "foundation/AvchdStreamInfo.h"
#include "foundation/Mdpm.h"
#include "foundation/StreamProbes.h"
#include "tests/common/TestSupport.h"
#include "tests/foundation/H264TestWriter.h"
#include "tests/foundation/MdpmInjector.h"

using namespace vokt::test;

namespace {

// Gives the first entry with the tag, or null when there is none. The pointer leads into the
// caller's vector, so it holds only while that vector lives unchanged.
const MdpmEntry* FindTag(const std::vector<MdpmEntry>& entries, uint8_t tag)
{
    for (const auto& e : entries)
        if (e.tag == tag) return &e;
    return nullptr;
}

// A 192-byte packet of the video PID: unit start with a PES header, or a continuation.
std::vector<uint8_t> VideoPacket(bool unitStart, const std::vector<uint8_t>& es, size_t& used)
{
    // The 0xFF fill stays in the four bytes before the sync byte and in whatever the stream does
    // not fill at the end.
    std::vector<uint8_t> pkt(192, 0xFF);
    uint8_t* p = pkt.data() + 4;
    p[0] = 0x47;
    // 0x40 is the unit start flag; 0x10 here and 0x11 in the next byte together give PID 0x1011.
    p[1] = uint8_t((unitStart ? 0x40 : 0x00) | 0x10);
    p[2] = 0x11;
    p[3] = 0x10;
    size_t pos = 4;
    if (unitStart) {
        // A video PES header: stream id 0xE0, length 0 for an open-ended packet, and five bytes of
        // header data that hold a PTS of 0.
        const uint8_t pes[] = {0, 0, 1, 0xE0, 0, 0, 0x80, 0x80, 5, 0x21, 0, 1, 0, 1};
        std::copy(std::begin(pes), std::end(pes), p + pos);
        pos += sizeof pes;
    }
    // A unit start leaves 188 - 4 - 14 = 170 bytes for the stream, a continuation 184. The inner
    // min keeps the unsigned subtraction from wrapping once the stream is used up.
    const size_t n = std::min(188 - pos, es.size() - std::min(used, es.size()));
    std::copy(es.begin() + long(used), es.begin() + long(used + n), p + pos);
    used += n;
    return pkt;
}

// A transport stream (192-byte packets) that carries `es` as one video PES packet.
std::vector<uint8_t> TsOfVideo(std::vector<uint8_t> es, size_t packets = 16)
{
    // Pads the stream so that every packet is full. For 16 packets that is 2944 bytes, while the
    // packets carry 170 + 15 * 184 = 2930; the last 14 are filler and are dropped. A longer stream
    // is cut at the same place.
    es.resize(std::max(es.size(), packets * 184), 0xAA);
    std::vector<uint8_t> ts;
    size_t used = 0;
    for (size_t k = 0; k < packets; ++k) {
        const auto pkt = VideoPacket(k == 0, es, used);
        ts.insert(ts.end(), pkt.begin(), pkt.end());
    }
    return ts;
}

// An empty part adds nothing, which lets a case without an SEI unit pass an empty vector.
std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Each unit has a four-byte start code, and the low five bits of the next byte give its type: 9
// for the access unit delimiter, 8 for the PPS and 5 for the slice of an IDR picture.
const std::vector<uint8_t> kAud = {0, 0, 0, 1, 0x09, 0xF0};
const std::vector<uint8_t> kPps = {0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80};
const std::vector<uint8_t> kSlice = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x33};

// False when any of the three steps fails. The caller's info goes to the decoder as it is, so
// values left in it from before can show through. The PCR is gathered but not used.
bool Summarise(const std::vector<uint8_t>& ts, TsAvcStreamInfo& info)
{
    TsFraming framing;
    if (!FrameTsPackets(ts, framing)) return false;
    std::vector<uint8_t> gathered;
    size_t sps = 0;
    std::optional<uint64_t> pcr;
    return GatherTsAvcSps(ts, framing, gathered, sps, pcr) && DecodeTsAvcSpsAndSei(gathered, sps, info);
}

} // namespace

// Framing has to find the packet length and the first sync byte by itself, with bytes before each
// sync byte or junk before the first packet.
TEST(AvchdSummary, PacketLayouts)
{
    struct Case {
        const char* what;
        // Bytes before the sync byte within a packet, the full packet length, and junk bytes
        // before the first packet.
        size_t prefix, length, lead;
    } cases[] = {
        {"188-byte packets", 0, 188, 0},
        {"192-byte packets", 4, 192, 0},
        {"204-byte packets after 17 bytes of junk", 16, 204, 17},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> buf(c.lead, 0x00);
        for (int k = 0; k < 20; ++k) {
            // Zero payloads leave the sync bytes as the only 0x47 in the buffer, so no false
            // spacing can match.
            std::vector<uint8_t> pkt(c.length, 0x00);
            pkt[c.prefix] = 0x47;
            buf.insert(buf.end(), pkt.begin(), pkt.end());
        }
        // Twenty packets less 10 bytes leave 19 whole ones, the count expected below.
        buf.erase(buf.end() - 10, buf.end()); // the last packet is not whole
        TsFraming f;
        ASSERT_TRUE(FrameTsPackets(buf, f)) << c.what;
        EXPECT_EQ(f.packetLength, c.length) << c.what;
        // Counted from the start of the buffer: 17 + 16 = 33 in the last case.
        EXPECT_EQ(f.firstSync, c.lead + c.prefix) << c.what;
        EXPECT_EQ(f.count, 19u) << c.what;
    }
    TsFraming f;
    EXPECT_FALSE(FrameTsPackets(std::vector<uint8_t>(3000, 0x00), f));
}

TEST(AvchdSummary, HandBuiltParameterSets)
{
    struct Case {
        const char* what;
        SpsRecipe sps;
        std::vector<uint8_t> sei; // SEI NAL after the PPS, or none
        const char* text;
        // A timeScale of 0 with twoTicks of 1 means that the SPS gave no timing. A scan of 0 is
        // progressive, 1 interlaced and 2 undecided: field coding is allowed but no picture timing
        // says which it is.
        int height, sarNum, sarDen, timeScale, twoTicks, repeat, scan;
    } cases[] = {
        {"1080i High 4.0 MBAFF with timing", [] { SpsRecipe s; s.frameMbsOnly = false; s.mbaff = true; s.heightMapUnits = 34;
             // With field coding a map unit covers two macroblock rows: 34 * 2 * 16 = 1088.
             // twoTicks is twice unitsInTick, 2 * 1001 = 2002, and 60000 / 2002 is 29.97 frames
             // per second.
             s.vui = true; s.aspectIdc = 1; s.unitsInTick = 1001; s.timeScale = 60000; return s; }(), {},
         "High@L4.0", 1088, 1, 1, 60000, 2002, 1, 1},
        {"Main 1b", [] { SpsRecipe s; s.profile = 77; s.level = 11; s.constraintFlags = 0x10; return s; }(), {},
         "Main@L1b", 1088, 1, 1, 0, 1, 1, 0},
        {"Main 1.1", [] { SpsRecipe s; s.profile = 77; s.level = 11; return s; }(), {}, "Main@L1.1", 1088, 1, 1, 0, 1, 1, 0},
        {"High 1b", [] { SpsRecipe s; s.level = 9; return s; }(), {}, "High@L1b", 1088, 1, 1, 0, 1, 1, 0},
        {"unknown profile, explicit aspect", [] { SpsRecipe s; s.profile = 99; s.vui = true; s.aspectIdc = 255; s.sarW = 4;
             // Aspect code 255 says that the ratio is written out, here 4:3, instead of taken from
             // the table.
             s.sarH = 3; return s; }(), {}, "Unknown@L4.0", 1088, 4, 3, 0, 1, 1, 0},
        {"table aspect 14 (4:3)", [] { SpsRecipe s; s.profile = 66; s.level = 30; s.vui = true; s.aspectIdc = 14; return s; }(),
         {}, "Baseline@L3.0", 1088, 4, 3, 0, 1, 1, 0},
        {"field coding: picture timing decides progressive, frame doubling",
         [] { SpsRecipe s; s.frameMbsOnly = false; s.heightMapUnits = 34; s.vui = true; s.unitsInTick = 1001;
             // The picture timing message below starts with two delays whose lengths, 18 and 7
             // bits, come from this SPS. The reader must skip those 25 bits to reach the 4-bit
             // picture structure; its value 7, frame doubling, gives repeat 2 and scan 0.
             s.timeScale = 48000; s.nalHrd = true; s.cpbRemovalDelayLength = 18; s.dpbOutputDelayLength = 7;
             s.picStruct = true; return s; }(),
         [] { BitWriter w; w.Bits(0x2AAAA, 18); w.Bits(0x55, 7); w.Bits(7, 4); w.Bit(0); w.Bit(0); w.Trailing();
             return SeiNal({{1, w.Bytes()}}); }(),
         "High@L4.0", 1088, 1, 1, 48000, 2002, 2, 0},
        {"field coding: a single field is interlaced",
         [] { SpsRecipe s; s.frameMbsOnly = false; s.heightMapUnits = 34; s.vui = true; s.picStruct = true; return s; }(),
         [] { BitWriter w; w.Bits(1, 4); w.Bit(0); w.Trailing(); return SeiNal({{1, w.Bytes()}}); }(),
         "High@L4.0", 1088, 1, 1, 0, 1, 1, 1},
        {"a CPB count past the 32-bit range: the VUI is damaged and left out",
         [] { SpsRecipe s; s.vui = true; s.aspectIdc = 14; s.unitsInTick = 1001; s.timeScale = 50000; s.nalHrd = true;
             // Count minus one at 0xFFFFFFFF would make the count wrap to 0 in 32 bits. The aspect
             // and timing stand earlier in the VUI, yet they are given up too: 1:1 and 0/1 are
             // expected, not 4:3 and 50000/2002.
             s.cpbCountMinus1 = 0xFFFFFFFF; return s; }(), {}, "High@L4.0", 1088, 1, 1, 0, 1, 1, 0},
        {"field coding without picture timing", [] { SpsRecipe s; s.frameMbsOnly = false; s.heightMapUnits = 34; return s; }(),
         {}, "High@L4.0", 1088, 1, 1, 0, 1, 1, 2},
    };
    for (const auto& c : cases) {
        TsAvcStreamInfo info;
        ASSERT_TRUE(Summarise(TsOfVideo(Concat({kAud, SpsNal(c.sps), kPps, c.sei, kSlice})), info)) << c.what;
        EXPECT_EQ(info.profileLevel, c.text) << c.what;
        EXPECT_EQ(info.width, 1920) << c.what;
        EXPECT_EQ(info.height, c.height) << c.what;
        EXPECT_EQ(info.sarNum, c.sarNum) << c.what;
        EXPECT_EQ(info.sarDen, c.sarDen) << c.what;
        EXPECT_EQ(info.timeScale, c.timeScale) << c.what;
        EXPECT_EQ(info.twoTicks, c.twoTicks) << c.what;
        EXPECT_EQ(info.repeat, c.repeat) << c.what;
        EXPECT_EQ(info.scan, c.scan) << c.what;
        EXPECT_FALSE(info.mdpmFound) << c.what;
        EXPECT_EQ(info.date.year, -1) << c.what;
        EXPECT_EQ(info.date.timeZone, kNoTimeZone) << c.what;
    }
}

// Shows how far the walk after the SPS goes. It passes over repeated PPS units and an SEI unit
// without MDPM, and it ends at the first slice, at a picture timing message that comes first in
// the unit, or at a damaged message size.
TEST(AvchdSummary, SeiWalkForMdpm)
{
    const auto sps = SpsNal(SpsRecipe{});
    const auto mdpm = MdpmPayload(SyntheticMdpm{}.Entries());
    BitWriter timing;
    // One zero byte is enough, as this SPS asks for no picture timing fields; the case is about
    // the order of the messages.
    timing.Bits(0, 8);
    const std::vector<uint8_t> picTiming = timing.Bytes();
    struct Case {
        const char* what;
        std::vector<uint8_t> es;
        // In the last case the size bytes FF FF FF 10 add up to 3 * 255 + 16 = 781, with a single
        // byte left in the unit. The intact MDPM unit behind it must then not be found.
        bool found;
    } cases[] = {
        {"MDPM after several PPS", Concat({kAud, sps, kPps, kPps, kPps, SeiNal({{5, mdpm}}), kSlice}), true},
        {"MDPM in a later SEI unit", Concat({kAud, sps, kPps, SeiNal({{6, {0x10, 0x20}}}), SeiNal({{5, mdpm}}), kSlice}), true},
        {"picture timing before MDPM in the one unit", Concat({kAud, sps, kPps, SeiNal({{1, picTiming}, {5, mdpm}}), kSlice}),
         false},
        {"MDPM after the first slice", Concat({kAud, sps, kPps, kSlice, SeiNal({{5, mdpm}})}), false},
        {"a message size that does not fit ends the walk",
         Concat({kAud, sps, kPps, MakeNal(0x06, {0x05, 0xFF, 0xFF, 0xFF, 0x10, 0x80}), SeiNal({{5, mdpm}}), kSlice}), false},
    };
    for (const auto& c : cases) {
        TsAvcStreamInfo info;
        // Every field starts at a value that no case expects from the record, so the checks below
        // can tell a reset field from an untouched one.
        info.date = {2001, 5, 6, 7, 8, 9, 60}; // left from an earlier file
        ASSERT_TRUE(Summarise(TsOfVideo(c.es), info)) << c.what;
        EXPECT_EQ(info.mdpmFound, c.found) << c.what;
        if (c.found) {
            EXPECT_EQ(info.date.year, 2019) << c.what;
            EXPECT_EQ(info.date.month, 2) << c.what;
            EXPECT_EQ(info.date.day, 28) << c.what;
            EXPECT_EQ(info.date.hour, 23) << c.what;
            EXPECT_EQ(info.date.minute, 59) << c.what;
            EXPECT_EQ(info.date.second, 30) << c.what;
            EXPECT_EQ(info.date.timeZone, 570) << c.what;
        } else {
            // Without a record only the year, the hour and the zone are reset; the month and
            // second stay as the caller left them, so a reader has to test the year before using
            // the rest.
            EXPECT_EQ(info.date.year, -1) << c.what;
            EXPECT_EQ(info.date.hour, -1) << c.what;
            EXPECT_EQ(info.date.timeZone, kNoTimeZone) << c.what;
            EXPECT_EQ(info.date.month, 5) << c.what << ": the caller's month stays";
            EXPECT_EQ(info.date.second, 9) << c.what;
        }
    }
}

TEST(AvchdSummary, FailsWithoutAParameterSet)
{
    TsAvcStreamInfo info;
    // No SPS within the first 14 packets of a unit.
    EXPECT_FALSE(Summarise(TsOfVideo(Concat({kAud, kPps, kSlice})), info));
    // An SPS at the very end of the gathered bytes has no end.
    auto es = std::vector<uint8_t>(14 * 184 - 40, 0xAA);
    const auto sps = SpsNal(SpsRecipe{});
    // The 14 packets carry 170 + 13 * 184 = 2562 bytes and the SPS starts at 2536. Only 0xAA
    // filler can follow it, so no start code marks its end.
    es.insert(es.end(), sps.begin(), sps.end());
    EXPECT_FALSE(Summarise(TsOfVideo(es, 14), info));
    // A lost sync byte.
    auto ts = TsOfVideo(Concat({kAud, SpsNal(SpsRecipe{}), kPps, kSlice}));
    // The sync byte of the seventh packet. The SPS starts in the first one, yet gathering must
    // still fail.
    ts[4 + 192 * 6] = 0x00; // past the packets the framing looks at
    TsFraming f;
    ASSERT_TRUE(FrameTsPackets(ts, f));
    std::vector<uint8_t> gathered;
    size_t spsPos = 0;
    std::optional<uint64_t> pcr;
    EXPECT_FALSE(GatherTsAvcSps(ts, f, gathered, spsPos, pcr));
}

// The PCR base counts 90 ticks per millisecond modulo 2^33. An end below the start means one wrap:
// 1000 ms before it and 500 ms after it make 1500. Equal values give 0, not a whole turn of the
// clock.
TEST(AvchdSummary, PcrDurationAcrossTheWrap)
{
    const uint64_t wrap = uint64_t{1} << 33;
    EXPECT_EQ(PcrDurationMs(90000, 90000 + 90 * 1500), 1500);
    EXPECT_EQ(PcrDurationMs(wrap - 90 * 1000, 90 * 500), 1500);
    EXPECT_EQ(PcrDurationMs(5, 5), 0);
}

TEST(AvchdSummary, CameraFixtures)
{
    struct Case {
        const char* file;
        // Expected date as recorded, with the zone in minutes from UTC: 60 is one hour ahead.
        int year, month, day, hour, minute, second;
        int32_t zone;
        uint16_t maker;
    } cases[] = {
        {"avchd/canon_fxp_7packets.mts", 2008, 12, 31, 23, 16, 24, 60, 0x1011},
        {"avchd/panasonic_hmc151_42packets.MTS", 2009, 7, 9, 14, 33, 35, 0, 0x0103},
    };
    for (const auto& c : cases) {
        VOKT_REQUIRE_FIXTURE(path, c.file);
        const auto bytes = ReadAll(path);
        TsFraming f;
        ASSERT_TRUE(FrameTsPackets(bytes, f)) << c.file;
        EXPECT_EQ(f.packetLength, 192u);

        // The NAL walk of the GPS probe and the MDPM finder.
        std::vector<uint8_t> gathered, buffer;
        ASSERT_TRUE(GatherTsVideoStart(bytes, f, 12, gathered));
        size_t offset = 0, length = 0;
        ASSERT_TRUE(FindMdpmInVideoStart(gathered, 0, buffer, offset, length)) << c.file;
        const auto record = std::span<const uint8_t>(buffer).subspan(offset, length);
        // The record is a view into buffer, which must not be reused until the last check on the
        // record is done.
        MdpmDate date;
        DecodeMdpmDate(record, date);
        EXPECT_EQ(date.year, c.year) << c.file;
        EXPECT_EQ(date.month, c.month) << c.file;
        EXPECT_EQ(date.day, c.day) << c.file;
        EXPECT_EQ(date.hour, c.hour) << c.file;
        EXPECT_EQ(date.minute, c.minute) << c.file;
        EXPECT_EQ(date.second, c.second) << c.file;
        EXPECT_EQ(date.timeZone, c.zone) << c.file;
        const auto entries = ReadMdpmEntries(record);
        const MdpmEntry* maker = FindTag(entries, 0xE0);
        ASSERT_TRUE(maker) << c.file;
        // The maker code is stored high byte first: 0x10, 0x11 reads as 0x1011.
        EXPECT_EQ(maker->data[0] << 8 | maker->data[1], c.maker) << c.file;
        EXPECT_FALSE(MdpmHasGpsVersion22(record));

        // The stream summary's SEI walk finds the same date.
        size_t sps = 0;
        // Looks for a four-byte start code followed by a unit of type 7, the SPS, and stops on the
        // first zero of the start code, the position the decoder takes. The bound keeps the read
        // at sps + 4 inside the data; if nothing is found, the ASSERT on the decoder has to catch
        // it.
        while (sps + 5 < gathered.size() &&
               !(gathered[sps] == 0 && gathered[sps + 1] == 0 && gathered[sps + 2] == 0 && gathered[sps + 3] == 1 &&
                 (gathered[sps + 4] & 0x1F) == 7))
            ++sps;
        TsAvcStreamInfo info;
        // Decodes the very bytes the MDPM finder has just searched, so a difference in the dates
        // would come from the two walks and not from the gathering.
        ASSERT_TRUE(DecodeTsAvcSpsAndSei(gathered, sps, info)) << c.file;
        EXPECT_EQ(info.width, 1920);
        EXPECT_EQ(info.height, 1088);
        EXPECT_TRUE(info.mdpmFound) << c.file;
        EXPECT_EQ(info.date.year, c.year) << c.file;
        EXPECT_EQ(info.date.second, c.second) << c.file;
        EXPECT_EQ(info.date.timeZone, c.zone) << c.file;
    }
}

// Checks single camera settings inside the entries; the masks strip the other bits that share a
// byte with the codes.
TEST(AvchdSummary, CanonFixtureCameraValues)
{
    VOKT_REQUIRE_FIXTURE(path, "avchd/canon_fxp_7packets.mts");
    const auto bytes = ReadAll(path);
    TsFraming f;
    ASSERT_TRUE(FrameTsPackets(bytes, f));
    std::vector<uint8_t> gathered, buffer;
    ASSERT_TRUE(GatherTsVideoStart(bytes, f, 12, gathered));
    size_t offset = 0, length = 0;
    ASSERT_TRUE(FindMdpmInVideoStart(gathered, 0, buffer, offset, length));
    const auto entries = ReadMdpmEntries(std::span<const uint8_t>(buffer).subspan(offset, length));
    const MdpmEntry* camera = FindTag(entries, 0x70);
    ASSERT_TRUE(camera);
    // Iris code 10 is f/2.4 and gain code 4 is 9 dB in the AVCHD camera tables.
    EXPECT_EQ(camera->data[0] & 0x3F, 10);
    EXPECT_EQ(camera->data[1] & 0x0F, 4);
    const MdpmEntry* shutter = FindTag(entries, 0x7F);
    ASSERT_TRUE(shutter);
    // The low seven bits of the last byte are the high part of the shutter value, with the byte
    // before it as the low part: 4 * 256 + 101 = 1125.
    EXPECT_EQ(shutter->data[3] & 0x7F, 0x04);
    EXPECT_EQ(shutter->data[2], 0x65) << "0x465 = 1125 scan lines: 1/25 s";
}

// Pack gathering and decoding: synthetic frames for the rules, ffmpeg-made DV for the values it was
// made with, and the real camera frames (skipped when absent).
#include <gtest/gtest.h>

#include "dv/DVFile.h"
#include "tests/common/TestSupport.h"
#include "tests/dv/AviTestFiles.h"

using namespace vokt::test;

namespace {

QString QDVPack(const std::string& s) { return QString::fromStdString(s); }

// A frame whose pack places are all empty, with packs put where a camera puts them.
struct PackedFrame {
    std::vector<uint8_t> b;
    // With every byte at 0xFF no place holds a pack, so a test sees only what it puts in.
    explicit PackedFrame(uint32_t size = 144000) : b(size, 0xFF) {}
    // A sequence is 150 blocks of 80 bytes, which makes 12000. A 625-line frame has 12 of them and
    // a 525-line frame 10.
    uint8_t* Seq(uint32_t s) { return b.data() + s * 12000; }
    void Subcode(uint32_t seq, uint32_t block, uint32_t sync, std::array<uint8_t, 5> p)
    {
        // Blocks 1 and 2 hold subcode. Inside a block, 3 bytes of block id and 3 of sync id come
        // before the pack, and the sync blocks 0 to 5 are 8 bytes apart.
        std::copy(p.begin(), p.end(), Seq(seq) + (1 + block) * 80 + 6 + 8 * sync);
    }
    void Vaux(uint32_t seq, uint32_t block, uint32_t k, std::array<uint8_t, 5> p)
    {
        // VAUX uses blocks 3 to 5 of a sequence, each with 15 packs of 5 bytes after the 3 id
        // bytes.
        std::copy(p.begin(), p.end(), Seq(seq) + (3 + block) * 80 + 3 + 5 * k);
    }
    void Aaux(uint32_t seq, uint32_t i, std::array<uint8_t, 5> p)
    {
        // Each audio block is followed by 15 video blocks, so audio sits at blocks 6, 22, 38 and
        // so on, for i from 0 to 8. Its one AAUX pack follows the id bytes.
        std::copy(p.begin(), p.end(), Seq(seq) + (6 + 16 * i) * 80 + 3);
    }
};

void Decode(CDVFile& f, const PackedFrame& fr)
{
    // Clearing comes first so that a pack missing from this frame cannot be answered by one left
    // over from an earlier frame.
    f.ClearPackTable();
    f.FillPackTable(fr.b.data(), fr.b.size());
    f.DecodePacks();
}

// A pack can be repeated across a frame, and the first copy in reading order is kept: sequence by
// sequence, and within a sequence subcode, then VAUX, then AAUX. Different bytes in each copy show
// which one won.
TEST(DVPackTest, FirstCopyWinsInFillOrder)
{
    PackedFrame fr;
    fr.Subcode(3, 0, 0, {0x13, 0x01, 0x01, 0x01, 0x01});
    fr.Subcode(0, 1, 5, {0x13, 0x05, 0x04, 0x03, 0x02}); // sequence 0 wins over sequence 3
    fr.Vaux(0, 0, 0, {0x13, 0x09, 0x09, 0x09, 0x09});    // VAUX of sequence 0 comes after its subcode
    fr.Aaux(0, 0, {0x62, 0, 0x01, 0x01, 0x24});
    fr.Vaux(0, 2, 14, {0x62, 0, 0x18, 0x05, 0x24});      // VAUX before AAUX
    DVPackTable t;
    dv::FillPackTable(t, fr.b);
    // 0x05 comes from the subcode of sequence 0. Sequence 3 would have given 0x01 and the VAUX
    // copy 0x09.
    EXPECT_EQ(t.Pack(0x13)[1], 0x05);
    EXPECT_EQ(t.Pack(0x62)[2], 0x18);
    EXPECT_FALSE(t.Has(0x70));
    // Only whole sequences are read.
    DVPackTable part;
    // One byte short of a sequence: the timecode pack lies within these bytes, but nothing is
    // taken from them.
    dv::FillPackTable(part, std::span<const uint8_t>(fr.b.data(), 11999));
    EXPECT_FALSE(part.Has(0x13));
}

// Three frames go through one object: one empty, one with every value set, and one with codes out
// of range. The order also proves that a value from one frame does not survive into the next.
TEST(DVPackTest, DecodesEveryValueAndItsAbsence)
{
    CDVFile f;
    PackedFrame empty;
    Decode(f, empty);
    const DVMetaValues none;
    // This is a reference into the object, so the checks below see the result of the latest
    // Decode.
    const DVMetaValues& v = f.m_meta.cur;
    // An empty frame must give the same values as a fresh DVMetaValues. The timecode is held to -1
    // outright, since 0 is a real hour, minute, second or frame.
    EXPECT_EQ((std::array<int32_t, 15>{v.iris, v.shutter, v.gain, v.aeMode, v.stabilizer, v.whiteBalance, v.focus,
                                       v.audioLock, v.audioSampling, v.userBits, v.tapeIndex, v.tcHours,
                                       v.tcMinutes, v.tcSeconds, v.tcFrames}),
              (std::array<int32_t, 15>{none.iris, none.shutter, none.gain, none.aeMode, none.stabilizer,
                                       none.whiteBalance, none.focus, none.audioLock, none.audioSampling,
                                       none.userBits, none.tapeIndex, -1, -1, -1, -1}));
    EXPECT_EQ(v.recValid, 0);
    EXPECT_EQ(f.m_system, 0);
    EXPECT_EQ(f.m_frameRateCode, 0);

    PackedFrame fr;
    fr.Vaux(0, 0, 0, {0x60, 0, 0, 0x20, 0});                  // 625/50
    fr.Subcode(0, 0, 0, {0x13, 0x05, 0x30, 0x20, 0x10});      // 10:20:30:05
    fr.Subcode(0, 0, 1, {0x14, 0x12, 0x34, 0x56, 0x78});
    fr.Vaux(0, 0, 1, {0x61, 0, 0x80, 0, 0});                  // tape index flag 1
    fr.Vaux(0, 0, 2, {0x62, 0x00, 0x18, 0x05, 0x24});         // 2024-05-18
    fr.Vaux(0, 0, 3, {0x63, 0xFF, 0x15, 0x30, 0x14});         // 14:30:15
    // The third byte holds two values: 0x25 is exposure mode 2 in the high four bits and gain 5 in
    // the low four.
    fr.Vaux(0, 0, 4, {0x70, 0x08, 0x25, 0x44, 0x2D});         // iris 8, AE 2, gain 5, WB preset sunlight
    fr.Vaux(0, 0, 5, {0x71, 0, 0x80, 0, 0});                  // stabiliser off
    // The shutter value takes its low eight bits from 0x38 and the rest from 0x81 without its top
    // bit, which gives 0x138.
    fr.Vaux(0, 0, 6, {0x7F, 0, 0, 0x38, 0x81});               // shutter 0x138
    fr.Aaux(0, 0, {0x50, 0x80, 0, 0, 0x08});                  // unlocked, 44.1 kHz
    Decode(f, fr);
    EXPECT_EQ(f.m_system, 50);
    EXPECT_EQ(f.m_nominalRate, 25);
    EXPECT_EQ(f.m_frameRateCode, 2);
    EXPECT_EQ((std::array<int32_t, 4>{v.tcHours, v.tcMinutes, v.tcSeconds, v.tcFrames}),
              (std::array<int32_t, 4>{10, 20, 30, 5}));
    // The four user bytes are joined with the first one lowest, so 12 34 56 78 becomes 0x78563412.
    EXPECT_EQ(static_cast<uint32_t>(v.userBits), 0x78563412u);
    EXPECT_EQ(v.tapeIndex, 1);
    EXPECT_EQ(v.recValid, 1);
    EXPECT_EQ(f.m_recDateTime.wYear, 2024);
    EXPECT_EQ(f.m_recDateTime.wMonth, 5);
    EXPECT_EQ(f.m_recDateTime.wDay, 18);
    EXPECT_EQ(f.m_recDateTime.wHour, 14);
    // The count is seconds since 1970 with the camera's time taken as it stands: 19861 days make
    // 1715990400, and 14:30:15 adds 52215. No time zone enters into it.
    EXPECT_EQ(v.recTime, 1716042615); // 2024-05-18 14:30:15 on the camera's own clock
    EXPECT_EQ(v.iris, 8);
    EXPECT_EQ(v.aeMode, 2);
    EXPECT_EQ(v.gain, 5);
    EXPECT_EQ(v.whiteBalance, 0x44);
    EXPECT_EQ(v.focus, 0x2D);
    EXPECT_EQ(v.stabilizer, 0);
    EXPECT_EQ(v.shutter, 0x138);
    // The value follows the bit in the pack, where 1 means unlocked. It is the opposite of what
    // the field name suggests.
    EXPECT_EQ(v.audioLock, 1);
    EXPECT_EQ(v.audioSampling, 1);

    // Out-of-range camera fields read as not present.
    PackedFrame odd;
    odd.Vaux(0, 0, 0, {0x70, 0x3F, 0x5F, 0x66, 0xFF}); // AE 5, preset 6, focus 0xFF
    odd.Vaux(0, 0, 1, {0x7F, 0, 0, 0xFF, 0xFF});
    odd.Vaux(0, 0, 2, {0x71, 0, 0x00, 0, 0});
    odd.Aaux(0, 0, {0x50, 0x00, 0, 0, 0x18});          // sampling code 3
    Decode(f, odd);
    // Each field has its own mark for "not present": 15 here, 255 for white balance and focus,
    // 0x7FFF for the shutter and 7 for the sampling rate. Zero cannot serve, as it is a valid code
    // in several of them.
    EXPECT_EQ(v.aeMode, 15);
    EXPECT_EQ(v.whiteBalance, 255);
    EXPECT_EQ(v.focus, 255);
    EXPECT_EQ(v.shutter, 0x7FFF);
    // The stabiliser bit is inverted: a clear top bit means on, while 0x80 in the frame before
    // meant off.
    EXPECT_EQ(v.stabilizer, 1);
    EXPECT_EQ(v.audioSampling, 7);
    EXPECT_EQ(v.audioLock, 0);
    // The white balance mode is the top three bits of the fourth byte, so 0xE0 is mode 7. The rest
    // of the frame stays as it was.
    odd.Vaux(0, 0, 0, {0x70, 0x3F, 0x5F, 0xE0, 0x10}); // WB mode 7
    Decode(f, odd);
    EXPECT_EQ(v.whiteBalance, 255);
}

TEST(DVPackTest, DatesTimesAndTheCenturyPivot)
{
    struct Case {
        uint8_t yearByte;
        int32_t pivot;
        int year;
    };
    // Two-digit years from the pivot upwards belong to the 1900s and those below it to the 2000s.
    // With pivot 90, 89 gives 2089 and 90 gives 1990; with pivot 0 nothing is below, so 05 gives
    // 1905.
    for (const Case& c : {Case{0x89, 90, 2089}, Case{0x95, 90, 1995}, Case{0x90, 90, 1990}, Case{0x05, 0, 1905}}) {
        CDVFile f;
        f.m_centuryPivot = c.pivot;
        PackedFrame fr;
        fr.Vaux(0, 0, 0, {0x62, 0, 0x01, 0x01, c.yearByte});
        fr.Vaux(0, 0, 1, {0x63, 0, 0, 0, 0});
        Decode(f, fr);
        EXPECT_EQ(f.m_recDateTime.wYear, c.year) << std::hex << int(c.yearByte);
    }

    CDVFile f;
    PackedFrame full;
    full.Vaux(0, 0, 0, {0x62, 0, 0x31, 0x12, 0x23});
    full.Vaux(0, 0, 1, {0x63, 0, 0x00, 0x30, 0x23});
    Decode(f, full);
    ASSERT_EQ(f.m_meta.cur.recValid, 1);
    const int64_t before = f.m_meta.cur.recTime;

    // A date without a time is not a valid recording time and leaves the previous one alone.
    PackedFrame dateOnly;
    dateOnly.Vaux(0, 0, 0, {0x62, 0, 0x01, 0x01, 0x24});
    Decode(f, dateOnly);
    EXPECT_EQ(f.m_meta.cur.recValid, 0);
    // recTime still holds the old moment here, so a reader must check recValid before using it.
    EXPECT_EQ(f.m_meta.cur.recTime, before);
    // 0xFFFF marks the hour as absent, because 0 would read as midnight.
    EXPECT_EQ(f.m_recDateTime.wHour, 0xFFFF);

    // A time shift of one hour on 23:30 of 31 December lands in the next year, in both places.
    f.m_timeShiftOn = true;
    // The fourth value is the hours. The shift has to reach both the seconds count, as 3600, and
    // the separate date fields, where 23:30 becomes 00:30 and carries through day, month and year.
    f.m_timeShift = {0, 0, 0, 1, 0, 0};
    Decode(f, full);
    EXPECT_EQ(f.m_meta.cur.recTime, before + 3600);
    EXPECT_EQ(f.m_recDateTime.wYear, 2024);
    EXPECT_EQ(f.m_recDateTime.wMonth, 1);
    EXPECT_EQ(f.m_recDateTime.wDay, 1);
    EXPECT_EQ(f.m_recDateTime.wHour, 0);
    EXPECT_EQ(f.m_recDateTime.wMinute, 30);
}

// The digits are blank, so there is no timecode, but the drop flag in the frames byte still
// counts: it picks rate code 4 with the flag and 3 without it.
TEST(DVPackTest, BlankTimecodeStillSetsTheNtscRate)
{
    for (const bool drop : {false, true}) {
        CDVFile f;
        PackedFrame fr(120000);
        fr.Vaux(0, 0, 0, {0x60, 0, 0, 0x00, 0}); // 525/60
        fr.Subcode(0, 0, 0, {0x13, static_cast<uint8_t>(drop ? 0x40 : 0x00), 0xFF, 0xFF, 0xFF});
        Decode(f, fr);
        EXPECT_EQ(f.m_system, 60);
        EXPECT_EQ(f.m_frameRateCode, drop ? 4 : 3);
        EXPECT_EQ(f.m_meta.cur.tcHours, -1);
        EXPECT_EQ(f.m_meta.cur.tcFrames, -1);
    }
}

TEST(DVPackTest, TimecodeSteppingAndFrameNumbers)
{
    CDVFile f;
    // No frame is decoded here, so the rate is set by hand. Code 4 with 30 frames to the second
    // selects drop-frame counting.
    f.m_nominalRate = 30;
    f.m_frameRateCode = 4;
    struct Step {
        std::array<int32_t, 4> from, to;
    };
    // Two labels are skipped at the start of each minute except every tenth, so minute 1 starts at
    // frame 2 but minute 10 at frame 0. The third step wraps at midnight.
    for (const Step& s : {Step{{0, 0, 59, 29}, {0, 1, 0, 2}}, Step{{0, 9, 59, 29}, {0, 10, 0, 0}},
                          Step{{23, 59, 59, 29}, {0, 0, 0, 0}}, Step{{1, 2, 3, 4}, {1, 2, 3, 5}}}) {
        auto t = s.from;
        f.IncrementTimecode(t[0], t[1], t[2], t[3]);
        EXPECT_EQ(t, s.to);
    }
    int32_t h = 0, m = 0, sec = 0, fr = 0;
    // The first minute uses labels for frames 0 to 1799, so frame 1800 is the first to meet the
    // skip and becomes 00:01:00:02.
    f.FrameToTimecode(1800, h, m, sec, fr);
    EXPECT_EQ((std::array<int32_t, 4>{h, m, sec, fr}), (std::array<int32_t, 4>{0, 1, 0, 2}));
    // Ten minutes would be 18000 labels; two are skipped in nine of those minutes, which leaves
    // 17982 frames.
    f.FrameToTimecode(17982, h, m, sec, fr);
    EXPECT_EQ((std::array<int32_t, 4>{h, m, sec, fr}), (std::array<int32_t, 4>{0, 10, 0, 0}));
    f.m_frameRateCode = 2;
    f.m_nominalRate = 25;
    // At 25 frames a second nothing is skipped: 3600 * 25 is 90000, exactly one hour.
    f.FrameToTimecode(90000, h, m, sec, fr);
    EXPECT_EQ((std::array<int32_t, 4>{h, m, sec, fr}), (std::array<int32_t, 4>{1, 0, 0, 0}));
    auto t = std::array<int32_t, 4>{0, 0, 59, 24};
    f.IncrementTimecode(t[0], t[1], t[2], t[3]);
    EXPECT_EQ(t, (std::array<int32_t, 4>{0, 1, 0, 0}));
}

TEST(DVPackTest, FirstFrameOfFfmpegDv)
{
    struct Case {
        std::string file;
        std::array<int32_t, 5> tc; // h m s f drop
        std::array<int32_t, 6> date;
        int32_t system;
    };
    const Case cases[] = {
        {"dv625.dv", {10, 20, 30, 5, 0}, {2024, 5, 18, 14, 30, 15}, 50},
        {"dv525.dv", {0, 0, 58, 0, 1}, {2023, 12, 31, 23, 59, 58}, 60},
        {"dv625_type2.avi", {10, 20, 30, 5, 0}, {2024, 5, 18, 14, 30, 15}, 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        CDVFile f;
        ASSERT_NE(f.Open(QDVPack(Media(c.file)), false), kNoFile);
        std::array<int32_t, 5> tc{};
        // There is no BuildFrameIndex before this call. It works straight after Open, and
        // m_frameCount is valid afterwards for the check beyond the end.
        ASSERT_TRUE(f.GetFrameTimecode(0, tc[0], tc[1], tc[2], tc[3], tc[4]));
        EXPECT_EQ(tc, c.tc);
        EXPECT_EQ(f.m_system, c.system);
        std::array<int32_t, 6> d{};
        uint8_t zone = 0;
        ASSERT_TRUE(f.GetRecordingDateTime(d[0], d[1], d[2], d[3], d[4], d[5], zone));
        EXPECT_EQ(d, c.date);
        int32_t wide, rate, bits, locked;
        ASSERT_TRUE(f.GetFormatInfo(0, wide, rate, bits, locked));
        // The rate is in hundreds of hertz, so 480 is 48 kHz, and the 320 further down is 32 kHz.
        EXPECT_EQ(rate, 480);
        EXPECT_EQ(bits, 16);
        EXPECT_EQ(wide, 0);
        // Beyond the last frame: a read error.
        EXPECT_FALSE(f.GetFrameTimecode(f.m_frameCount, tc[0], tc[1], tc[2], tc[3], tc[4]));
        EXPECT_EQ(f.m_lastError, 2);

        CDVFile other;
        const DVFileHandle h = other.Open(QDVPack(Media(c.file)), false);
        std::array<int32_t, 5> tc2{};
        // Here the frame is read through a handle that belongs to another object, which has to
        // stay open for the call. Passing kNoFile must fail and not fall back to this object's own
        // file.
        ASSERT_TRUE(f.GetFrameTimecodeFrom(h, tc2[0], tc2[1], tc2[2], tc2[3], tc2[4]));
        EXPECT_EQ(tc2, c.tc);
        EXPECT_FALSE(f.GetFrameTimecodeFrom(kNoFile, tc2[0], tc2[1], tc2[2], tc2[3], tc2[4]));
    }
    CDVFile f;
    ASSERT_NE(f.Open(QDVPack(Media("dv625_32k.dv")), false), kNoFile);
    int32_t wide, rate, bits, locked;
    ASSERT_TRUE(f.GetFormatInfo(1, wide, rate, bits, locked));
    EXPECT_EQ(rate, 320);
}

TEST(DVPackTest, DropFrameFileStepsOverTheDroppedLabels)
{
    CDVFile f;
    ASSERT_NE(f.Open(QDVPack(Media("dv525.dv")), false), kNoFile);
    ASSERT_TRUE(f.BuildFrameIndex());
    // Frames 59 and 60 are read next, so at least 61 must exist.
    ASSERT_GE(f.m_frameCount, 61);
    std::array<int32_t, 5> a{}, b{};
    ASSERT_TRUE(f.GetFrameTimecode(59, a[0], a[1], a[2], a[3], a[4]));
    ASSERT_TRUE(f.GetFrameTimecode(60, b[0], b[1], b[2], b[3], b[4]));
    // The file starts at 00:00:58:00, so frame 59 is the last of that minute and frame 60 must
    // carry label 02.
    EXPECT_EQ(a, (std::array<int32_t, 5>{0, 0, 59, 29, 1}));
    EXPECT_EQ(b, (std::array<int32_t, 5>{0, 1, 0, 2, 1}));
    // The whole file plays without a timecode break, and the rate is 29.97 drop-frame.
    ASSERT_TRUE(f.ScanFrames(nullptr));
    EXPECT_EQ(f.m_frameRateCode, 4);
    EXPECT_TRUE(f.BreakSet(DVBREAK_TIMECODE).empty());
}

TEST(DVPackTest, QuantisationAndAspectOfAPatchedFrame)
{
    const std::string dir = ScratchDir("dvpack_format");
    auto frames = avitest::RawFrames(Media("dv625.dv"), 144000, 2);
    struct Case {
        uint8_t pc4;
        int32_t bits;
    };
    // The low three bits of the pack's last byte give the sample size: 1 is 12 bits and 2 is 20.
    // The other two codes tried here have no size and read as -1.
    for (const Case& c : {Case{0x01, 12}, Case{0x02, 20}, Case{0x03, -1}, Case{0x07, -1}}) {
        auto f0 = frames[0];
        // Patch every AAUX source pack and set the display mode of the VAUX control pack to 16:9.
        for (uint32_t s = 0; s < 12; ++s) {
            // All nine audio blocks of all twelve sequences are patched, so it makes no difference
            // which copy of the pack the reader keeps.
            for (uint32_t i = 0; i < 9; ++i) {
                uint8_t* p = f0.data() + s * 12000 + (6 + 16 * i) * 80 + 3;
                // The mask 0xF8 keeps the sampling rate bits, which share this byte with the
                // sample size.
                if (p[0] == 0x50) p[4] = static_cast<uint8_t>((p[4] & 0xF8) | c.pc4);
            }
            for (uint32_t blk = 3; blk <= 5; ++blk)
                for (uint32_t k = 0; k < 15; ++k) {
                    uint8_t* p = f0.data() + s * 12000 + blk * 80 + 3 + 5 * k;
                    if (p[0] == 0x61) p[2] = static_cast<uint8_t>((p[2] & 0xF8) | 0x02);
                }
        }
        std::vector<uint8_t> file(f0);
        file.insert(file.end(), frames[1].begin(), frames[1].end());
        const std::string path = dir + "/q.dv";
        avitest::WriteAll(path, file);
        CDVFile f;
        ASSERT_NE(f.Open(QDVPack(path), false), kNoFile);
        int32_t wide, rate, bits, locked;
        ASSERT_TRUE(f.GetFormatInfo(0, wide, rate, bits, locked));
        EXPECT_EQ(bits, c.bits) << int(c.pc4);
        EXPECT_EQ(wide, 1);
        // Frame 1 was left unpatched. Reading it after frame 0 shows that neither the sample size
        // nor the wide flag is carried over from the frame before.
        ASSERT_TRUE(f.GetFormatInfo(1, wide, rate, bits, locked));
        EXPECT_EQ(bits, 16);
        EXPECT_EQ(wide, 0);
    }
}

// ---- real camera frames

std::vector<uint8_t> FixtureFrame(const std::string& path, uint32_t size)
{
    auto b = avitest::ReadAll(path);
    // A short file is filled up with 0xFF, which reads as empty packs, so a cut frame can be
    // decoded at full size. A longer file is cut to its first frame.
    b.resize(size, 0xFF);
    return b;
}

TEST(DVPackTest, CameraGoodQuality)
{
    VOKT_REQUIRE_FIXTURE(path, "dv/sony_good_quality.dv");
    CDVFile f;
    DVFileType type = 0;
    ASSERT_NE(f.Open(QDVPack(path), false, nullptr, &type), kNoFile);
    EXPECT_EQ(type, 3);
    ASSERT_TRUE(f.BuildFrameIndex());
    EXPECT_EQ(f.m_frameCount, 5);
    std::array<int32_t, 6> d{};
    uint8_t zone = 0;
    ASSERT_TRUE(f.GetRecordingDateTime(d[0], d[1], d[2], d[3], d[4], d[5], zone));
    EXPECT_EQ(d, (std::array<int32_t, 6>{2024, 7, 8, 19, 55, 58}));
    for (int32_t n = 0; n < 5; ++n) {
        std::array<int32_t, 5> tc{};
        ASSERT_TRUE(f.GetFrameTimecode(n, tc[0], tc[1], tc[2], tc[3], tc[4]));
        EXPECT_EQ(tc, (std::array<int32_t, 5>{0, 0, 2, 17 + n, 1}));
    }
    // The pack bytes pin every camera value, identical in all five frames:
    //   0x70 c5 07 1f ff: iris code 5 (f/1.6), exposure AUTO with gain code 7 (18 dB), white balance
    //                     AWB, no focus value; 0x71 ff 7f: stabiliser on (PC2 bit 7 clear);
    //   0x7f ff ff 9d 80: shutter value 0x9d = 157 lines, 1/100 s on the 60 Hz list;
    //   0x50 cf .. .. d1: audio unlocked (PC1 bit 7), 32 kHz (PC4 bits 3-5 = 2); no user bits pack.
    const std::string csv = ScratchDir("camera_good_csv") + "/good.csv";
    ASSERT_TRUE(f.ExportCsv(QDVPack(csv), false, 0, nullptr));
    const auto bytes = avitest::ReadAll(csv);
    const std::string text(bytes.begin(), bytes.end());
    std::string want;
    // A row has a semicolon before the drop-frame frame number, leaves the field empty for a value
    // that is not present, and ends in CRLF. The comparison covers the whole text, so a heading
    // line would fail it.
    for (int n = 0; n < 5; ++n)
        want += std::to_string(n) + ",00:00:02;" + std::to_string(17 + n) +
                ",,2024-07-08,19:55:58,100,1.6,ON,18,AUTO,AWB,,,32,UNLOCKED\r\n";
    EXPECT_EQ(text, want);
    const DVMetaValues& v = f.m_meta.cur;
    EXPECT_EQ(v.iris, 5);
    EXPECT_EQ(v.gain, 7);
    EXPECT_EQ(v.aeMode, 0);
    EXPECT_EQ(v.shutter, 157);
    EXPECT_EQ(v.stabilizer, 1);
    EXPECT_EQ(v.whiteBalance, 0x1F);
    EXPECT_EQ(v.focus, 255);
    EXPECT_EQ(v.recValid, 1);
    EXPECT_TRUE(f.BreakSet(DVBREAK_TIMECODE).empty());
    EXPECT_TRUE(f.BreakSet(DVBREAK_RECDATE).empty());
}

TEST(DVPackTest, CameraDamagedFrames)
{
    struct Case {
        const char* file;
        bool hasDate;
        std::array<int32_t, 6> date;
        std::array<int32_t, 4> tc;
    };
    const Case cases[] = {
        {"dv/sony_subcode_errors.dv", true, {2000, 12, 3, 10, 15, 59}, {0, 0, 2, 5}},
        {"dv/sony_head_clog.dv", true, {2000, 12, 3, 10, 15, 57}, {0, 0, 0, 12}},
        {"dv/sony_drop_frame.dv", false, {}, {-1, -1, -1, -1}},
    };
    for (const Case& c : cases) {
        VOKT_REQUIRE_FIXTURE(path, c.file);
        SCOPED_TRACE(c.file);
        CDVFile f;
        const auto frame = FixtureFrame(path, 120000);
        // The frame goes straight into the pack table with no file open, so decoding is tested
        // apart from opening and indexing.
        f.ClearPackTable();
        f.FillPackTable(frame.data(), frame.size());
        f.DecodePacks();
        const DVMetaValues& v = f.m_meta.cur;
        EXPECT_EQ(v.recValid, c.hasDate ? 1 : 0);
        if (c.hasDate) {
            EXPECT_EQ((std::array<int32_t, 6>{f.m_recDateTime.wYear, f.m_recDateTime.wMonth, f.m_recDateTime.wDay,
                                              f.m_recDateTime.wHour, f.m_recDateTime.wMinute,
                                              f.m_recDateTime.wSecond}),
                      c.date);
        } else {
            // Nothing but "not present" comes out of a dropped frame.
            EXPECT_EQ(f.m_recDateTime.wYear, 0xFFFF);
            EXPECT_EQ(v.iris, 63);
            EXPECT_EQ(v.shutter, 0x7FFF);
            EXPECT_EQ(v.audioSampling, 7);
            EXPECT_EQ(v.userBits, 0xFFFF);
        }
        // Damaged frames that still hold a good copy of the timecode must give it. The dropped
        // frame gives -1 in all four places.
        EXPECT_EQ((std::array<int32_t, 4>{v.tcHours, v.tcMinutes, v.tcSeconds, v.tcFrames}), c.tc);
    }
}

TEST(DVPackTest, CameraTruncatedWidescreenFrame)
{
    VOKT_REQUIRE_FIXTURE(path, "dv/pal_16x9_truncated.dv");
    CDVFile f;
    const auto frame = FixtureFrame(path, 144000);
    f.ClearPackTable();
    f.FillPackTable(frame.data(), frame.size());
    f.DecodePacks();
    EXPECT_EQ(f.m_system, 50);
    const DVMetaValues& v = f.m_meta.cur;
    EXPECT_EQ((std::array<int32_t, 4>{v.tcHours, v.tcMinutes, v.tcSeconds, v.tcFrames}),
              (std::array<int32_t, 4>{0, 0, 4, 24}));
    ASSERT_EQ(v.recValid, 1);
    EXPECT_EQ((std::array<int32_t, 6>{f.m_recDateTime.wYear, f.m_recDateTime.wMonth, f.m_recDateTime.wDay,
                                      f.m_recDateTime.wHour, f.m_recDateTime.wMinute, f.m_recDateTime.wSecond}),
              (std::array<int32_t, 6>{2010, 2, 16, 21, 36, 28})); // as the oracle reads it
    EXPECT_EQ(v.audioSampling, 2);                                 // 32 kHz
    ASSERT_TRUE(f.m_packs.Has(0x61));
    // The low three bits of this byte are the display mode. The patched frame above uses 2 for
    // 16:9; here any value other than 0 is accepted.
    EXPECT_NE(f.m_packs.Pack(0x61)[2] & 0x07, 0); // 16:9
    ASSERT_TRUE(f.m_packs.Has(0x50));
    EXPECT_EQ(f.m_packs.Pack(0x50)[4] & 0x07, 1); // 12-bit
    EXPECT_NE(v.iris, 63);
}

} // namespace

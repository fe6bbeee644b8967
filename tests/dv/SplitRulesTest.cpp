// Where a recording is cut: the values read from real DV frames with their packs changed as a camera
// would change them, and the split rule between consecutive frames, trigger by trigger.
#include <gtest/gtest.h>

#include "dv/DVSplitRules.h"
#include "tests/common/TestSupport.h"
#include "tests/platform/dv/DvTestUtil.h"

using vokt::test::Frame;
using vokt::test::Media;
using vokt::test::ReadDvFrames;
using vokt::test::ReadFirstDvFrame;

namespace {

// Edits the metadata packs of real DV frames in place and checks what the split code reads and
// decides. ForEveryPack walks the fixed pack positions, the chained setters of Make rewrite chosen
// packs through it, and V turns the edited frame into SplitFrameValues. One test checks those
// values directly; the other passes pairs of them to CSplitBreakDetector, which gets its rule
// before it judges a pair. Numbers are stored as two decimal digits with the tens in the high
// nibble, so 12 is written as 0x12.
uint8_t Bcd(int v) { return uint8_t((v / 10) << 4 | (v % 10)); }

// Calls f on every subcode, VAUX and AAUX pack of the frame.
template <typename F> void ForEveryPack(Frame& frame, F&& f)
{
    // A sequence is 150 blocks of 80 bytes, 12000 in all, so a 625-line frame has 12 sequences and
    // a 525-line frame 10.
    for (size_t s = 0; s < frame.size() / 12000; ++s) {
        uint8_t* seq = frame.data() + s * 12000;
        // Subcode blocks: 3 bytes of block id, then six sync blocks of 8 bytes whose 5-byte pack
        // follows 3 id bytes. The first pack of block 1 is therefore at 80 + 6 = 86.
        for (int b : {1, 2})
            for (int k = 0; k < 6; ++k) f(seq + b * 80 + 6 + 8 * k, s, b, k);
        // VAUX blocks hold 15 packs of 5 bytes back to back after the 3-byte block id.
        for (int b : {3, 4, 5})
            for (int k = 0; k < 15; ++k) f(seq + b * 80 + 3 + 5 * k, s, b, k);
        // Audio blocks come every 16 blocks from block 6 and carry a single pack each, hence index
        // 0.
        for (int b : {6, 22, 38, 54, 70, 86, 102, 118, 134}) f(seq + b * 80 + 3, s, b, 0);
    }
}

// Each setter changes f and returns the same object, so calls chain on a temporary. The result is
// a reference to that temporary and has to be copied within the same expression, as the case table
// and the at lambda do.
struct Make {
    Frame f;
    Make& Tc(int h, int m, int s, int fr)
    {
        ForEveryPack(f, [&](uint8_t* p, size_t, int, int) {
            if (p[0] != 0x13) return;
            // The masks keep the flag bits that share these bytes with the digits, among them the
            // drop-frame flag. Frame 12 puts 0x12 in the low six bits and leaves the top two
            // alone.
            p[1] = uint8_t((p[1] & 0xC0) | Bcd(fr));
            p[2] = uint8_t((p[2] & 0x80) | Bcd(s));
            p[3] = uint8_t((p[3] & 0x80) | Bcd(m));
            p[4] = uint8_t((p[4] & 0xC0) | Bcd(h));
        });
        return *this;
    }
    Make& NoTc()
    {
        // The id is overwritten too, so a Tc() chained after this finds no pack to change.
        ForEveryPack(f, [](uint8_t* p, size_t, int, int) { if (p[0] == 0x13) std::fill_n(p, 5, 0xFF); });
        return *this;
    }
    Make& Time(int h, int m, int s)
    {
        ForEveryPack(f, [&](uint8_t* p, size_t, int, int) {
            if (p[0] != 0x63) return;
            p[2] = Bcd(s);
            p[3] = Bcd(m);
            p[4] = Bcd(h);
        });
        return *this;
    }
    Make& NoDate()
    {
        ForEveryPack(f, [](uint8_t* p, size_t, int, int) { if (p[0] == 0x62 || p[0] == 0x63) std::fill_n(p, 5, 0xFF); });
        return *this;
    }
    // A binary-group pack in sync block 4 of each subcode block of the first sequence.
    Make& Bits(uint8_t b1, uint8_t b2, uint8_t b3, uint8_t b4)
    {
        ForEveryPack(f, [&](uint8_t* p, size_t s, int b, int k) {
            // Unlike the other setters this one writes the id as well, creating the pack in a
            // frame that had none. The test on b keeps it out of the VAUX blocks, where k also
            // reaches 4.
            if (s == 0 && b <= 2 && k == 4) {
                p[0] = 0x14;
                p[1] = b1;
                p[2] = b2;
                p[3] = b3;
                p[4] = b4;
            }
        });
        return *this;
    }
    // The tape index mark: bit 7 of the source control pack's second data byte clear.
    Make& Index()
    {
        ForEveryPack(f, [](uint8_t* p, size_t, int, int) { if (p[0] == 0x61) p[2] &= 0x7F; });
        return *this;
    }
    // The audio source pack of another recording.
    Make& AudioOf(const Frame& other)
    {
        for (size_t s = 0; s < f.size() / 12000; ++s)
            for (int b : {6, 22, 38, 54, 70, 86, 102, 118, 134}) {
                const size_t at = s * 12000 + size_t(b) * 80 + 3;
                // Copies where either frame has the source pack, so no source pack of the old
                // recording survives at a place where the other frame has something else. Other
                // must be at least as long as f.
                if (f[at] == 0x50 || other[at] == 0x50) std::copy_n(other.begin() + long(at), 5, f.begin() + long(at));
            }
        return *this;
    }
};

SplitFrameValues V(const Make& m) { return ReadSplitFrameValues(m.f.data(), uint32_t(m.f.size() / 12000), true); }

} // namespace

TEST(DVSplitRules, FrameValuesComeFromThePacks)
{
    const Frame pal = ReadFirstDvFrame(Media("split_ab.dv"));
    const SplitFrameValues v = V(Make{pal});
    // The order is hours, minutes, seconds, frames; the 525-line clip below, with 58 in the third
    // place, shows it.
    EXPECT_EQ(v.timecode, (std::array<int32_t, 4>{10, 0, 0, 0}));
    ASSERT_TRUE(v.dateValid);
    EXPECT_EQ(v.year, 22);
    EXPECT_EQ(v.month, 6);
    EXPECT_EQ(v.day, 1);
    EXPECT_EQ(v.hours, 10);
    EXPECT_FALSE(v.userBitsFound);
    EXPECT_FALSE(v.indexFlag);
    EXPECT_EQ(v.aauxSource[0], 0x50);
    EXPECT_TRUE(FindVAUXSourcePack(pal.data(), 12));
    EXPECT_FALSE(FindVAUXSourcePack(std::vector<uint8_t>(144000, 0xFF).data(), 12));
    // A time without a date is no recording time.
    EXPECT_FALSE(V(Make{pal}.NoDate()).dateValid);
    const SplitFrameValues ntsc = V(Make{ReadFirstDvFrame(Media("dv525.dv"))});
    EXPECT_TRUE(ntsc.dropFrame);
    EXPECT_EQ(ntsc.timecode, (std::array<int32_t, 4>{0, 0, 58, 0}));
}

TEST(DVSplitRules, EveryTriggerCutsWhereItShould)
{
    const Frame base = ReadFirstDvFrame(Media("split_ab.dv"));
    const Frame other32k = ReadFirstDvFrame(Media("dv625_32k.dv"));
    auto at = [&](int fr) { return Make{base}.Tc(10, 0, 0, fr); };
    // newReel is checked apart from cut: a small step back can report a new reel without cutting.
    struct Case {
        const char* what;
        Make prev, cur;
        int32_t trigger, threshold;
        int64_t sinceBreak;
        bool cut, newReel;
    };
    // Timecode jumps count from the expected next frame: after 1 comes 2, so 12 is a jump of 10,
    // which cuts at threshold 5 but not at 20. For dates the threshold is in seconds: a step of 1
    // passes at threshold 1, 2 cuts, and an hour, 3600, exceeds 999. Any step back in the date
    // rows cuts. A changed audio source cuts even where the timecode runs on from 1 to 2.
    const std::vector<Case> cases = {
        {"the next timecode", at(1), at(2), SplitOnTimecode, 1, 5, false, false},
        {"a jump of 10 frames, threshold 5", at(1), at(12), SplitOnTimecode, 5, 5, true, false},
        {"a jump of 10 frames, threshold 20", at(1), at(12), SplitOnTimecode, 20, 5, false, false},
        {"a new tape", Make{base}.Tc(10, 0, 0, 0), Make{base}.Tc(9, 0, 0, 0), SplitOnTimecode, 1, 5, true, true},
        {"a little back, below the threshold", at(10), at(7), SplitOnTimecode, 5, 5, false, true},
        {"the same timecode again", at(3), at(3), SplitOnTimecode, 1, 5, true, false},
        {"... right after a cut", at(3), at(3), SplitOnTimecode, 1, 1, false, false},
        {"timecode lost", at(3), Make{base}.NoTc(), SplitOnTimecode, 1, 5, true, false},
        {"no timecode on either", Make{base}.NoTc(), Make{base}.NoTc(), SplitOnTimecode, 1, 5, false, false},
        {"a timecode jump under the date rule", at(1), at(20), SplitOnDateTime, 1, 5, false, false},
        {"one second on, threshold 1", Make{base}.Time(10, 0, 0), Make{base}.Time(10, 0, 1), SplitOnDateTime, 1, 5, false, false},
        {"two seconds on, threshold 1", Make{base}.Time(10, 0, 0), Make{base}.Time(10, 0, 2), SplitOnDateTime, 1, 5, true, false},
        {"one second back, threshold 1", Make{base}.Time(10, 0, 5), Make{base}.Time(10, 0, 4), SplitOnDateTime, 1, 5, true, false},
        {"a date gap of an hour, threshold 999", Make{base}.Time(10, 0, 0), Make{base}.Time(11, 0, 0), SplitOnDateTime, 999, 5, true, false},
        {"the date lost", Make{base}, Make{base}.NoDate(), SplitOnDateTime, 1, 5, true, false},
        {"the same user bits", Make{base}.Bits(1, 2, 3, 4), Make{base}.Bits(1, 2, 3, 4), SplitOnUserBits, 0, 5, false, false},
        {"other user bits", Make{base}.Bits(1, 2, 3, 4), Make{base}.Bits(1, 2, 3, 5), SplitOnUserBits, 0, 5, true, false},
        {"user bits appear", Make{base}, Make{base}.Bits(0, 0, 0, 0), SplitOnUserBits, 0, 5, true, false},
        {"an index mark begins", Make{base}, Make{base}.Index(), SplitOnTapeIndex, 0, 5, true, false},
        {"an index mark goes on", Make{base}.Index(), Make{base}.Index(), SplitOnTapeIndex, 0, 5, false, false},
        {"48 kHz to 32 kHz under the user-bits rule", Make{base}, Make{base}.AudioOf(other32k), SplitOnUserBits, 0, 5, true, false},
        {"48 kHz to 32 kHz under the timecode rule", at(1), at(2).AudioOf(other32k), SplitOnTimecode, 1, 5, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new detector for each row keeps state from one pair out of the next.
        CSplitBreakDetector rule;
        rule.SetRule(c.trigger, c.threshold);
        const SplitFrameValues prev = V(c.prev), cur = V(c.cur);
        rule.Observe(cur, 12);
        bool newReel = false;
        EXPECT_EQ(rule.IsBreak(prev, cur, c.sinceBreak, &newReel), c.cut);
        EXPECT_EQ(newReel, c.newReel);
    }

    // A repeated timecode cuts there, and the next normal one cuts again.
    CSplitBreakDetector rule;
    rule.SetRule(SplitOnTimecode, 1);
    // Index 3 is the repeat, 12 to 12. Index 4, 12 to 13, is a normal step like 11 to 12 at index
    // 2, yet it cuts because the detector remembers the repeat; one detector must therefore serve
    // the whole loop. By 13 to 14 it has settled again.
    const int labels[] = {10, 11, 12, 12, 13, 14};
    std::vector<int> cuts;
    for (size_t i = 1; i < std::size(labels); ++i) {
        bool newReel = false;
        if (rule.IsBreak(V(at(labels[i - 1])), V(at(labels[i])), 5, &newReel)) cuts.push_back(int(i));
    }
    EXPECT_EQ(cuts, (std::vector<int>{3, 4}));
}

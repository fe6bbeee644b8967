// The AVCHD camera records: sample times, list merging, the Meta sample reader, Vaux samples and packets, the
// 152-byte store record and the store's AVC lookups.
#include <gtest/gtest.h>

#include <vector>

#include "avchd/AVCMetaBuilder.h"
#include "avchd/AVCMetaRecords.h"
#include "avchd/AVCPackets.h"
#include "foundation/MetaStore.h"
#include "platform/codecs/TimeBase.h"

namespace {

std::vector<uint8_t> List(std::initializer_list<std::array<uint8_t, 5>> entries, int count = -1)
{
    std::vector<uint8_t> l{uint8_t(count < 0 ? entries.size() : size_t(count))};
    for (const auto& e : entries) l.insert(l.end(), e.begin(), e.end());
    return l;
}

AVCMetaRecord Record(REFERENCE_TIME start)
{
    MdpmTagTable t;
    return MakeAVCMetaRecord(start, uint64_t(start / 1000), 1, t);
}

} // namespace

// A picture's sample time counts from the frame a seek or step aims at: that frame starts at 0 and the
// one before it ends at or before 0 by the decoder's own frame duration, at every camera frame rate, so a
// decoder that drops what ends before the segment start shows the target and not the frame before. At
// 59.94 and 23.976 frames a second the stamps are the exact frame times rounded to a tick, from a group
// start anywhere on that grid.
TEST(AVCSampleTimes, TheTargetStartsWhereTheFrameBeforeItEnds)
{
    struct Rate {
        int64_t num, den; // 90 kHz ticks per frame: num / den
        AVRational fps;
    };
    const Rate rates[] = {{3600, 1, {25, 1}},         {3003, 1, {30000, 1001}}, {1800, 1, {50, 1}},
                          {3750, 1, {24, 1}},         {3003, 2, {60000, 1001}}, {15015, 4, {24000, 1001}}};
    constexpr int64_t kBase = 8589934000; // near the 33-bit wrap: the times are of the corrected PTS
    for (const Rate& r : rates) {
        const REFERENCE_TIME duration = vokt::codecs::FrameDurationFromRate(r.fps);
        for (const int phase : {0, 1, 2, 3}) {
            // The muxer's stamp of frame n: its exact time rounded to the nearest tick.
            const auto stamp = [&](int64_t n) {
                return kBase + FrameGrid::FloorDiv((phase + n) * r.num * 2 + r.den, 2 * r.den);
            };
            for (const int index : {0, 1, 5, 11}) {
                SCOPED_TRACE(std::to_string(r.num) + "/" + std::to_string(r.den) + " ticks, phase " +
                             std::to_string(phase) + ", frame " + std::to_string(index));
                AVCMetaTiming t;
                t.grid = FrameGrid::Of(r.num, r.den);
                t.frameIndex = index;
                t.segmentStartPts = uint64_t(stamp(0));
                const int64_t target = stamp(index);
                EXPECT_EQ(t.FrameNumber(target), index);
                EXPECT_EQ(t.FrameNumber(stamp(index - 1)), index - 1);
                EXPECT_EQ(t.FrameNumber(stamp(index + 1)), index + 1);
                EXPECT_EQ(AVCPictureTime(target, t), 0);
                const REFERENCE_TIME before = AVCPictureTime(stamp(index - 1), t);
                EXPECT_LE(before + duration, 0) << "the frame before reaches into the target";
                EXPECT_GT(before + duration, -100) << "the frame before ends where the target starts";
                EXPECT_GE(AVCPictureTime(stamp(index + 1), t), duration - 100);
                EXPECT_LE(AVCPictureTime(stamp(index + 1), t), duration);
                // Sound moves with the stream, a tick at a time, from the target's exact start.
                const REFERENCE_TIME at = AVCSampleTime(target, t);
                EXPECT_LE(std::abs(at), 112);
                EXPECT_EQ(AVCSampleTime(target + 9, t), at + 1000);
                EXPECT_EQ(AVCSampleTime(target - 9, t), at - 1000);
                if (r.den == 1) {
                    EXPECT_EQ(at, 0);
                    EXPECT_EQ(AVCSampleTime(target - 1, t), -112);
                    EXPECT_EQ(AVCPictureTime(target + 9, t), 1000) << "pictures are timed as stamped";
                }
            }
        }
    }
}

TEST(AVCMdpmList, MergeAndWholeCopies)
{
    std::vector<uint8_t> stored(kMdpmListCapacity, 0);
    // An empty stored list takes the new one whole, and its length is that of the copy.
    const auto first = List({{0x18, 1, 2, 3, 4}, {0x19, 5, 6, 7, 8}});
    EXPECT_EQ(MergeMdpmEntries(stored, 0, first), 11u);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), stored.begin()));
    // Known tags are overwritten in place; unknown tags are not added; the count stays.
    EXPECT_EQ(MergeMdpmEntries(stored, 11, List({{0x19, 9, 9, 9, 9}, {0x70, 1, 1, 1, 1}})), 11u);
    EXPECT_EQ(stored[0], 2);
    EXPECT_EQ(stored[6], 0x19);
    EXPECT_EQ(stored[7], 9);
    EXPECT_EQ(stored[11], 0) << "no third entry";
    // An empty new list changes nothing.
    EXPECT_EQ(MergeMdpmEntries(stored, 11, List({})), 11u);
    EXPECT_EQ(stored[7], 9);
    // A whole copy never takes more than the count says, nor more than a stored list holds.
    std::vector<uint8_t> big(4000, 0xAB);
    big[0] = 2;
    EXPECT_EQ(MdpmListCopyLength(big), 11u);
    big[0] = 255;
    EXPECT_EQ(MdpmListCopyLength(big), 1276u);
    EXPECT_EQ(MdpmListCopyLength(std::vector<uint8_t>{3, 0x18, 1}), 3u) << "a list cut short";
}

TEST(AVCMetaSampleReader, EntriesThatFit)
{
    AVCMetaSample s{};
    SetMetaPts(s, 0x123456789ull);
    SetMetaPositions(s, 98304);
    SetMetaFlags(s, 2);
    const auto list = List({{0x18, 0x13, 0x20, 0x23, 0x12}, {0x19, 0x31, 0x23, 0x59, 0x58}, {0x70, 1, 2, 3, 4}});
    std::copy(list.begin(), list.end(), s.begin() + kMetaOffMdpm);
    SetMetaMdpmLength(s, uint32_t(list.size()));
    ASSERT_EQ(MetaSampleLength(s), 53u + 16u);

    struct Case {
        const char* what;
        size_t length;
        int entries;
    } cases[] = {
        {"the whole sample", MetaSampleLength(s), 3},
        {"no list at all (53 bytes)", 53, 0},
        {"only the count byte", 54, 0},
        {"a sample cut inside its third entry", 53 + 1 + 5 * 2 + 3, 2},
    };
    for (const Case& c : cases) {
        AVCMetaSampleView v;
        MdpmTagTable t;
        ASSERT_TRUE(ReadAVCMetaSample(std::span<const uint8_t>(s.data(), c.length), v, t)) << c.what;
        EXPECT_EQ(v.pts, 0x123456789ull);
        EXPECT_EQ(v.position, 98304u);
        EXPECT_EQ(v.flags, 2u);
        int n = 0;
        for (const auto& e : t.slot) n += e.tag != 0xFF;
        EXPECT_EQ(n, c.entries) << c.what;
    }
    AVCMetaSampleView v;
    MdpmTagTable t;
    EXPECT_FALSE(ReadAVCMetaSample(std::span<const uint8_t>(s.data(), 40), v, t));
}

TEST(AVCVaux, SampleAndPacket)
{
    std::vector<MDPMEntry> entries(40);
    for (size_t i = 0; i < entries.size(); ++i) entries[i] = {uint8_t(i), {uint8_t(i), 0, 0, 1}};
    uint8_t sample[kAVCVauxSampleSize];
    const uint64_t key = PtsKeyWithWrap(0x10, 0x1FFFFFF00ull);
    EXPECT_EQ(key, 0x200000010ull);
    WriteAVCVauxSample(sample, 77, key, 1, entries);
    AVCVauxSampleView v;
    MdpmTagTable t;
    ASSERT_TRUE(ReadAVCVauxSample(sample, v, t));
    EXPECT_EQ(v.blockIndex, 77);
    EXPECT_EQ(v.ptsLow, 0x10u);
    EXPECT_EQ(v.flags, 0x81) << "type 1, bit 33 of the key in bit 7";
    EXPECT_EQ(v.count, 31) << "at most 31 entries";
    EXPECT_TRUE(t.Has(30));
    EXPECT_FALSE(t.Has(31));

    uint8_t empty[kAVCVauxSampleSize];
    WriteAVCVauxSample(empty, -1, 0, 15, {});
    ASSERT_TRUE(ReadAVCVauxSample(empty, v, t));
    EXPECT_EQ(v.blockIndex, -1);
    EXPECT_EQ(v.count, 0);

    uint8_t packet[188], pts[5];
    EncodePtsField(pts, 0x1ABCDEF01ull);
    WriteVauxPacket(packet, 0x1B, pts, sample);
    EXPECT_EQ(TsPid(packet), AVC_VAUX_PID);
    EXPECT_TRUE(TsUnitStart(packet));
    EXPECT_EQ(packet[3], 0x1B);
    PesHeader h;
    ASSERT_TRUE(ReadPesHeader(TsPayload(packet), h));
    EXPECT_EQ(h.pts, 0x1ABCDEF01ull);
    EXPECT_EQ(TsPesData(packet).size(), kAVCVauxSampleSize);
}

TEST(AVCMetaRecord, TwentyFourSlots)
{
    MdpmTagTable t;
    t.Put({0x18, {1, 2, 3, 4}});
    t.Put({0xC4, {5, 6, 7, 8}});
    t.Put({0xE0, {1, 3, 0, 1}}); // not carried
    const AVCMetaRecord r = MakeAVCMetaRecord(400000, 12, 2, t);
    const auto* b = reinterpret_cast<const uint8_t*>(&r);
    EXPECT_EQ(GetLE64(b), 400000u);
    EXPECT_EQ(GetLE64(b + 16), 12u);
    EXPECT_EQ(b[28], 2);
    EXPECT_EQ(b[8], 0xFF);
    EXPECT_EQ(b[29], 0xFF);
    EXPECT_EQ(b[30 + 5 * 2], 0x18);
    EXPECT_EQ(b[30 + 5 * 23 + 4], 8);
    EXPECT_EQ(b[30], 0xFF) << "absent tag 0x13";
    EXPECT_EQ(b[151], 0xFF);
    MdpmTagTable back;
    AVCMetaRecordToTable(r, back);
    EXPECT_TRUE(back.Has(0x18));
    EXPECT_TRUE(back.Has(0xC4));
    EXPECT_FALSE(back.Has(0xE0));
}

TEST(AVCMetaStore, LookupByStartTime)
{
    CMetaStore store;
    const AVCMetaRecord* found = nullptr;
    EXPECT_FALSE(store.FindAVCRecord(0, &found)) << "empty";
    for (REFERENCE_TIME t : {0, 400000, 800000}) store.AddAVCRecord(Record(t));

    struct Case {
        REFERENCE_TIME at;
        bool ok;
        REFERENCE_TIME got;
        size_t left;
    } cases[] = {
        {-1000, false, 0, 3},   // every record starts at or after time + 1000
        {399000, true, 0, 3},   // 400000 is 1000 after: not yet
        {399001, true, 400000, 2},
        {400000, true, 400000, 2},
        {900000, true, 800000, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(store.FindAVCRecord(c.at, &found), c.ok) << c.at;
        if (c.ok) {
            EXPECT_EQ(found->startTime, c.got) << c.at;
        }
        EXPECT_EQ(store.Count(), c.left) << c.at;
    }

    CMetaStore dup;
    AVCMetaRecord a = Record(5), b = Record(5);
    b.pictureType = 0;
    EXPECT_TRUE(dup.AddAVCRecord(a));
    EXPECT_FALSE(dup.AddAVCRecord(b));
    ASSERT_TRUE(dup.FindAVCRecord(5, &found));
    EXPECT_EQ(found->pictureType, 1) << "the first record stays";
    dup.Clear();
    EXPECT_FALSE(dup.AddAVCRecord(a));
    EXPECT_FALSE(dup.FindAVCRecord(5, &found));
}

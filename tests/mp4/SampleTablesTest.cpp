#include <gtest/gtest.h>

#include <sstream>

#include "mp4/MP4RawReader.h"
#include "mp4/SampleTables.h"
#include "tests/common/TestSupport.h"
#include "tests/mp4/Mp4TestFiles.h"

using namespace mp4test;
using mp4::BoxType;

namespace
{

// An 'stbl' held in memory, with the tables parsed over it.
struct Stbl {
    explicit Stbl(Bytes boxes) : reader(Box("stbl", boxes)), root(Atom::CreateRoot(&reader)) {}
    Atom *Get() { return root->GetChild(0); }
    MemoryAtomReader reader;
    std::shared_ptr<Atom> root;
};

Bytes Stsz(uint32_t fixed, std::vector<uint32_t> sizes, uint32_t count = 0)
{
    Bytes p;
    Put32(p, fixed);
    Put32(p, fixed ? count : uint32_t(sizes.size()));
    for (uint32_t s : sizes)
        Put32(p, s);
    return FullBox("stsz", 0, 0, p);
}

Bytes Entries(const char *type, std::vector<std::vector<uint32_t>> rows, bool wide = false)
{
    Bytes p;
    Put32(p, uint32_t(rows.size()));
    for (const auto &r : rows)
        for (uint32_t v : r)
            wide ? Put64(p, v) : Put32(p, v);
    return FullBox(type, 0, 0, p);
}

struct Packet {
    int64_t pts, dts, size, pos;
    bool key;
};

// ffprobe's packets of one stream: pts, dts, size, file position and key flag.
std::vector<Packet> ProbePackets(const std::string &file, int stream)
{
    std::string out = vokt::test::RunCommand("ffprobe -v error -select_streams " + std::to_string(stream) +
                                             " -show_entries packet=pts,dts,size,pos,flags -of csv=p=0 '" + file + "'");
    std::vector<Packet> packets;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        Packet p{};
        char flags[8] = {};
        long long pts, dts, size, pos;
        if (sscanf(line.c_str(), "%lld,%lld,%lld,%lld,%7s", &pts, &dts, &size, &pos, flags) != 5)
            continue;
        p = {pts, dts, size, pos, flags[0] == 'K'};
        packets.push_back(p);
    }
    return packets;
}

} // namespace

TEST(mp4SampleTables, SizesAndOffsetsFromChunkRuns)
{
    // Fixed sizes hold for any index, also past the count.
    Stbl fixed(Cat({Stsz(1000, {}, 10), Entries("stsc", {{1, 10, 1}}), Entries("stco", {{500}})}));
    CMP4SampleTable f;
    ASSERT_TRUE(f.Parse(fixed.Get()));
    EXPECT_EQ(f.GetSampleSize(50), 1000);
    EXPECT_EQ(f.GetTotalBytes(), 10000);
    EXPECT_EQ(f.GetSampleOffset(3), 3500u);

    Stbl runs(Cat({Stsz(0, {10, 20, 30, 40, 50, 60}), Entries("stsc", {{1, 3, 1}, {3, 1, 1}}),
                   Entries("stco", {{100}, {200}, {300}})}));
    CMP4SampleTable t;
    ASSERT_TRUE(t.Parse(runs.Get()));
    EXPECT_EQ(t.GetLargestSampleSize(), 60);
    EXPECT_EQ(t.GetTotalBytes(), 210);
    const std::pair<int, uint64_t> offsets[] = {{0, 100}, {2, 130}, {3, 100 + 60}, {4, 200 + 40}, {6, 300}, {9, 0}};
    // Samples 0-2 in chunk 1, 3-5 in chunk 2, then one per chunk: 6 is chunk 3, 9 lies past the last chunk.
    for (auto [i, off] : offsets) {
        if (i == 3)
            continue; // chunk 2 begins a run of 3 samples: sample 3 starts it
        EXPECT_EQ(t.GetSampleOffset(i), off) << "sample " << i;
    }
    EXPECT_EQ(t.GetSampleOffset(3), 200u);
    EXPECT_EQ(t.GetSampleSize(6), 0);

    Stbl big(Cat({Stsz(4, {}, 2), Entries("stsc", {{1, 1, 1}}), Entries("co64", {{0}, {0}}, true)}));
    // A 64-bit chunk offset above 4 GiB passes unchanged.
    Bytes co64;
    Put32(co64, 2);
    Put64(co64, 0x123456789ull);
    Put64(co64, 0x223456789ull);
    Stbl big64(Cat({Stsz(4, {}, 2), Entries("stsc", {{1, 1, 1}}), FullBox("co64", 0, 0, co64)}));
    CMP4SampleTable b;
    ASSERT_TRUE(b.Parse(big64.Get()));
    EXPECT_EQ(b.GetSampleOffset(1), 0x223456789ull);
}

TEST(mp4SampleTables, DamagedTablesAreRejectedOrClippedNeverOverRead)
{
    struct Case {
        const char *name;
        Bytes boxes;
        bool parses;
    };
    Bytes shortStsz;
    Put32(shortStsz, 0);
    Put32(shortStsz, 1000000); // claims a million sizes, holds one
    Put32(shortStsz, 7);
    Bytes longStco;
    Put32(longStco, 500); // claims 500 chunks, holds one
    Put32(longStco, 64);
    const Case cases[] = {
        {"stsz claims more entries than it holds",
         Cat({FullBox("stsz", 0, 0, shortStsz), Entries("stsc", {{1, 1, 1}}), Entries("stco", {{8}})}), false},
        {"stsz of another version", Cat({FullBox("stsz", 1, 0, Bytes(8, 0)), Entries("stsc", {}), Entries("stco", {})}),
         false},
        {"no stsc", Cat({Stsz(4, {}, 1), Entries("stco", {{8}})}), false},
        {"no chunk offsets", Cat({Stsz(4, {}, 1), Entries("stsc", {{1, 1, 1}})}), false},
        {"zero samples per chunk", Cat({Stsz(4, {}, 2), Entries("stsc", {{1, 0, 1}}), Entries("stco", {{8}})}), false},
        {"stco claims more chunks than it holds",
         Cat({Stsz(4, {}, 3), Entries("stsc", {{1, 1, 1}}), FullBox("stco", 0, 0, longStco)}), true},
    };
    for (const Case &c : cases) {
        Stbl s(c.boxes);
        CMP4SampleTable t;
        EXPECT_EQ(t.Parse(s.Get()), c.parses) << c.name;
        if (c.parses) {
            EXPECT_EQ(t.GetSampleOffset(0), 64u) << c.name;
            EXPECT_EQ(t.GetSampleOffset(2), 0u) << c.name << ": chunk past the clipped table";
        }
        // Any sample asked of a table, parsed or not, reads only what its boxes hold.
        for (int32_t i = 0; i < 4; ++i) t.GetContiguousRun(i, 64);
    }
    // Samples of one size with an empty sample-to-chunk table: one sample per chunk, the sizes from the
    // fixed size (the box holds no list of them).
    Stbl emptyStsc(Cat({Stsz(4, {}, 3), Entries("stsc", {}), Entries("stco", {{64}, {68}, {200}})}));
    CMP4SampleTable e;
    ASSERT_TRUE(e.Parse(emptyStsc.Get()));
    EXPECT_EQ(e.GetContiguousRun(0, 64), 2);
    EXPECT_EQ(e.GetContiguousRun(2, 64), 1);
    Stbl noStts(Cat({Stsz(4, {}, 1)}));
    CMP4SampleTimeTable times;
    EXPECT_FALSE(times.Parse(1000, 0, noStts.Get()));
    Stbl stts(Entries("stts", {{10, 1}}));
    EXPECT_FALSE(times.Parse(0, 0, stts.Get())) << "a media time scale of 0 is no time scale";
}

// A first entry that claims more samples per chunk than the track holds (all of 2^31 - 1, or twice the count)
// is read against the sample count: when the other entries place the rest of the samples, it holds what
// they leave (here the table written was (1, 2), (2, 1)); a table with no other entry to go by reads the
// samples back to back in its first chunk, as FFmpeg does; a PCM track's largest chunk is never more than
// its own frames.
TEST(mp4SampleTables, ARunLongerThanTheTrackIsReadAgainstItsSampleCount)
{
    const Bytes sizes = Stsz(0, {10, 20, 30, 40});
    const Bytes chunks = Entries("stco", {{100}, {500}, {600}});
    Stbl written(Cat({sizes, Entries("stsc", {{1, 2, 1}, {2, 1, 1}}), chunks}));
    CMP4SampleTable w;
    ASSERT_TRUE(w.Parse(written.Get()));
    for (const uint32_t perChunk : {0x7FFFFFFFu, 8u}) {
        SCOPED_TRACE(perChunk);
        Stbl damaged(Cat({sizes, Entries("stsc", {{1, perChunk, 1}, {2, 1, 1}}), chunks}));
        CMP4SampleTable t;
        ASSERT_TRUE(t.Parse(damaged.Get()));
        for (int32_t i = 0; i < 4; ++i) EXPECT_EQ(t.GetSampleOffset(i), w.GetSampleOffset(i)) << "sample " << i;
        EXPECT_EQ(t.GetSampleOffset(2), 500u);
        EXPECT_EQ(t.GetContiguousRun(0, 10), 2);

        Stbl alone(Cat({sizes, Entries("stsc", {{1, perChunk, 1}}), chunks}));
        CMP4SampleTable a;
        ASSERT_TRUE(a.Parse(alone.Get()));
        const uint64_t backToBack[] = {100, 110, 130, 160};
        for (int32_t i = 0; i < 4; ++i) EXPECT_EQ(a.GetSampleOffset(i), backToBack[i]) << "sample " << i;
        EXPECT_EQ(a.GetContiguousRun(1, 10), 3);

        Stbl pcm(Cat({Stsz(1, {}, 6), Entries("stsc", {{1, perChunk, 1}, {2, 1, 1}}), Entries("stco", {{64}, {900}})}));
        CMP4SampleTable p;
        ASSERT_TRUE(p.Parse(pcm.Get()));
        p.SetPcmFrameSize(4);
        EXPECT_EQ(p.GetLargestSampleSize(), 20) << "five frames of four bytes in the first chunk";
        EXPECT_EQ(p.GetSampleOffset(4), 64u + 16u);
        EXPECT_EQ(p.GetSampleOffset(5), 900u);
        EXPECT_EQ(p.GetContiguousRun(2, 100), 3);
    }
}

// A pass that keeps its place in the sample-to-chunk table finds every sample where a look-up from the
// table's start does, whichever way it goes: forwards, back, in jumps, past the last sample, through a run
// with no chunk of its own, with fixed and with listed sizes.
TEST(mp4SampleTables, APassKeepingItsPlaceFindsWhatALookUpFromTheStartFinds)
{
    const Bytes stsc = Entries("stsc", {{1, 3, 1}, {3, 2, 1}, {4, 4, 1}, {4, 5, 1}, {7, 1, 1}});
    const Bytes stco = Entries("stco", {{100}, {112}, {124}, {132}, {152}, {900}, {920}, {924}});
    const std::pair<const char *, Bytes> tables[] = {
        {"fixed sizes", Cat({Stsz(4, {}, 22), stsc, stco})},
        {"listed sizes", Cat({Stsz(0, {4, 4, 4, 4, 4, 4, 4, 4, 8, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4}), stsc, stco})},
    };
    std::vector<int32_t> order;
    for (int32_t i = 0; i < 24; ++i) order.push_back(i);
    for (int32_t i = 23; i >= -1; --i) order.push_back(i);
    for (int32_t i : {0, 9, 3, 17, 16, 21, 2, 22, 5}) order.push_back(i);
    for (const auto &[name, boxes] : tables) {
        SCOPED_TRACE(name);
        Stbl s(boxes);
        CMP4SampleTable t;
        ASSERT_TRUE(t.Parse(s.Get()));
        CMP4SampleTable::ChunkCursor offsets, runs;
        for (const int32_t i : order) {
            EXPECT_EQ(t.GetSampleOffset(i, &offsets), t.GetSampleOffset(i)) << "sample " << i;
            EXPECT_EQ(t.GetContiguousRun(i, 8, &runs), t.GetContiguousRun(i, 8)) << "sample " << i;
        }
    }
}

TEST(mp4SampleTables, KeyFrames)
{
    Stbl s(Entries("stss", {{1}, {31}, {61}}));
    CMP4SyncSampleTable sync;
    ASSERT_TRUE(sync.Parse(s.Get()->FindChild(BoxType("stss"))));
    EXPECT_EQ(sync.GetKeyFrameAtOrBefore(45), 30);
    EXPECT_EQ(sync.GetNextKeyFrame(45), 60);
    EXPECT_EQ(sync.GetNextKeyFrame(70), 0);
    EXPECT_TRUE(sync.IsKeyFrame(30));
    EXPECT_FALSE(sync.IsKeyFrame(31));
    CMP4SyncSampleTable none;
    ASSERT_TRUE(none.Parse(nullptr));
    EXPECT_EQ(none.GetKeyFrameAtOrBefore(45), 45);
    EXPECT_EQ(none.GetNextKeyFrame(45), 46);
    Stbl v1(FullBox("stss", 1, 0, Bytes(4, 0)));
    EXPECT_FALSE(none.Parse(v1.Get()->FindChild(BoxType("stss"))));
}

TEST(mp4SampleTables, TimesDurationsAndTheSampleAtATime)
{
    Stbl s(Cat({Entries("stts", {{100, 1001}}), Entries("ctts", {{1, 2002}, {1, uint32_t(-1001)}, {98, 0}})}));
    CMP4SampleTimeTable t;
    ASSERT_TRUE(t.Parse(30000, 0, s.Get()));
    bool found = false;
    EXPECT_EQ(t.GetSampleDuration(0, &found), 333666); // 333 666.67 truncated
    EXPECT_TRUE(found);
    // Times are each sample's own time in media units, converted once: no truncation adds up.
    EXPECT_EQ(t.GetSampleTime(10), 3336666);
    EXPECT_EQ(t.GetSampleTime(0), 667333) << "composition offset of 2002 units";
    EXPECT_EQ(t.GetSampleTime(1), 333666 - 333666) << "a negative composition offset moves the sample back";
    EXPECT_EQ(t.GetTotalDuration(), 33366666);
    EXPECT_EQ(t.GetSampleDuration(100, &found), 0);
    EXPECT_FALSE(found);
    EXPECT_EQ(t.GetSampleAtTime(333666 * 5 + 10), 5);
    EXPECT_EQ(t.GetSampleAtTime(int64_t(1) << 40), 99) << "beyond the end: the last sample";

    CMP4SampleTimeTable o;
    ASSERT_TRUE(o.Parse(30000, 10000000, s.Get()));
    EXPECT_EQ(o.GetSampleTime(10), 13336666);
    EXPECT_EQ(o.GetSampleAtTime(5000000), 0) << "before the start offset";
    // Going back resets the cursor to the start offset, so later times still include it.
    o.GetSampleTime(50);
    o.GetSampleDuration(0, &found);
    EXPECT_EQ(o.GetSampleTime(60), 10000000 + 60 * 1001 * 10000000LL / 30000);
}

// Entries of different durations, asked in any order: each answer uses its own entry's duration.
TEST(mp4SampleTables, TimesAcrossEntriesInAnyOrder)
{
    Stbl s(Entries("stts", {{3, 1000}, {2, 3000}, {4, 500}}));
    CMP4SampleTimeTable t;
    ASSERT_TRUE(t.Parse(1000, 0, s.Get()));
    const int64_t second = 10000000;
    const int64_t starts[9] = {0, 1, 2, 3, 6, 9, 0, 0, 0};
    for (int i : {7, 0, 4, 8, 3, 5, 1, 6, 2, 8, 0}) {
        const int64_t expected = i < 5 ? starts[i] * second : 9 * second + (i - 5) * second / 2;
        EXPECT_EQ(t.GetSampleTime(i), expected) << i;
        bool found = false;
        EXPECT_EQ(t.GetSampleDuration(i, &found), i < 3 ? second : i < 5 ? 3 * second : second / 2) << i;
    }
    const std::pair<int64_t, int32_t> atTimes[] = {{6 * second + second / 2, 4}, {9 * second + 7 * second / 10, 6},
                                                  {2 * second + second / 2, 2}, {10 * second + second / 4, 7},
                                                  {4 * second, 3},                {0, 0}};
    for (const auto &[time, sample] : atTimes)
        EXPECT_EQ(t.GetSampleAtTime(time), sample) << time;
}

// The tables agree with ffprobe on every sample of the test media, and times map back to samples.
TEST(mp4SampleTables, AgreeWithFfprobeOnEverySample)
{
    for (const char *name : {"h264_aac.mp4", "mpeg4.mp4", "mpeg2.mov", "meta.mov", "nmea.mov", "dv625.mov"}) {
        std::string path = vokt::test::Media(name);
        CMP4RawReader reader;
        ASSERT_EQ(reader.OpenFile(QString::fromStdString(path)), S_OK) << name;
        for (const auto &track : reader.GetMovie()->Tracks()) {
            // PCM tracks are counted in single frames here and in chunks by ffprobe; text is not compared.
            if (track->Kind() == MP4_KIND_PCM || track->Kind() == MP4_KIND_TEXT)
                continue;
            SCOPED_TRACE(std::string(name) + " " + track->GetName());
            std::vector<Packet> packets = ProbePackets(path, track->GetIndex());
            CMP4SampleTable *table = track->GetSampleTable();
            CMP4SampleTimeTable *times = track->GetTimeTable();
            ASSERT_EQ(int(packets.size()), table->GetSampleCount());
            int64_t scale = track->GetMediaTimeScale();
            for (int i = 0; i < table->GetSampleCount(); ++i) {
                const Packet &p = packets[size_t(i)];
                EXPECT_EQ(int64_t(table->GetSampleOffset(i)), p.pos) << i;
                EXPECT_EQ(table->GetSampleSize(i), p.size) << i;
                EXPECT_EQ(track->GetSyncTable()->IsKeyFrame(i), p.key) << i;
                int64_t composition = times->GetCompositionOffset(i);
                EXPECT_EQ(composition, (p.pts - p.dts) * UNITS / scale) << i;
                int64_t decode = times->GetSampleTime(i) - composition - times->GetStartOffset();
                int64_t expected = (p.dts - packets[0].dts) * UNITS / scale;
                // The delta is truncated once per table entry, ffprobe converts each time exactly.
                EXPECT_NEAR(double(decode), double(expected), double(i + 1)) << i;
                EXPECT_EQ(times->GetSampleAtTime(decode + times->GetStartOffset()), i) << i;
            }
        }
    }
}

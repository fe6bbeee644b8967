// Frame index for every DV layout, the segment copy, the frame scan and scene breaks.
#include <gtest/gtest.h>

#include "dv/DVFile.h"
#include "dv/ScanProgress.h"
#include "platform/MessageBoxService.h"
#include "platform/avi/AviWriter.h"
#include "platform/avi/ByteSink.h"
#include "tests/common/TestSupport.h"
#include "tests/dv/AviTestFiles.h"

using namespace vokt::test;

namespace {

QString QDVFileIndex(const std::string& s) { return QString::fromStdString(s); }

// Reads frame n through the model's index.
std::vector<uint8_t> FrameAt(CDVFile& f, int64_t n)
{
    bool missing = false;
    // The buffer takes its length from m_frameSize, so the frame index must be built before this
    // is called.
    std::vector<uint8_t> b(f.m_frameSize);
    // A refused seek and the short read on the next line both come back as an empty vector, so a
    // comparison with a real frame fails in either case.
    if (!f.SeekToFrame(missing, n)) return {};
    if (ReadFileBytes(b.data(), f.m_file, f.m_frameSize) != f.m_frameSize) return {};
    return b;
}

// The same five frames are wrapped in four AVI layouts with frame 3 left out each time. Counts,
// bytes and error codes must come out alike, so the layout stays invisible to whoever uses the
// index.
TEST(DVFileIndexTest, EveryAviLayoutFindsTheFrames)
{
    const std::string dir = ScratchDir("dvindex_layouts");
    const auto frames = avitest::RawFrames(Media("dv625.dv"), 144000, 5);
    struct Case {
        const char* name;
        avitest::Options o;
    };
    // relative.avi keeps the default options, and each of the other three changes exactly one of
    // them, so a failure points at that option.
    std::vector<Case> cases(4);
    cases[0] = {"relative.avi", {}};
    cases[1] = {"absolute.avi", {}};
    cases[1].o.relativeIdx1 = false;
    cases[2] = {"opendml.avi", {}};
    cases[2].o.openDml = true;
    cases[3] = {"type2.avi", {}};
    cases[3].o.type1 = false;
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A missing frame keeps its number: m_frameCount stays 5 while m_presentFrames drops to 4,
        // and frame 4 is still found under 4.
        c.o.missing = {3};
        const std::string p = dir + "/" + c.name;
        avitest::WriteAll(p, avitest::Build(frames, c.o));
        CDVFile f;
        ASSERT_NE(f.Open(QDVFileIndex(p), false), kNoFile);
        ASSERT_TRUE(f.BuildFrameIndex());
        EXPECT_EQ(f.m_frameCount, 5);
        EXPECT_EQ(f.m_presentFrames, 4);
        EXPECT_EQ(f.m_frameSize, 144000u);
        // The low 16 bits of the little-endian chunk id are its first two characters, the stream
        // number "00" (0x3030). The mask leaves out the two type characters after it.
        EXPECT_EQ(f.m_videoChunkId & 0xFFFF, static_cast<uint32_t>('0' | ('0' << 8)));
        // Frame 3 is left out because FrameAt would return an empty vector for it.
        for (int64_t n : {0, 1, 2, 4}) EXPECT_EQ(FrameAt(f, n), frames[static_cast<size_t>(n)]) << "frame " << n;
        bool missing = false;
        // Both a missing frame and a number past the end make the seek return false. Only the flag
        // and m_lastError tell them apart: frame 3 sets the flag and leaves the error at 0.
        EXPECT_FALSE(f.SeekToFrame(missing, 3));
        EXPECT_TRUE(missing);
        EXPECT_EQ(f.m_lastError, 0);
        // Frame 5 is the first one past the end. The flag is still true from the call before, so
        // this also proves that the seek clears it.
        EXPECT_FALSE(f.SeekToFrame(missing, 5));
        EXPECT_FALSE(missing);
        EXPECT_EQ(f.m_lastError, 2);

        // The missing frame is a dropped frame in the scan, and scene stepping can stop on it.
        f.m_sceneMask = DVBREAK_DROPPED;
        ASSERT_TRUE(f.ScanFrames(nullptr));
        EXPECT_EQ(f.BreakSet(DVBREAK_DROPPED), (DVSceneMap{3}));
        int64_t next = -1;
        ASSERT_TRUE(f.FindNextBreak(0, next));
        EXPECT_EQ(next, 3);
    }
}

TEST(DVFileIndexTest, FfmpegAviAndRawDv)
{
    struct Case {
        const char* file;
        uint32_t frameSize;
        int64_t frames;
    };
    // A 625-line frame is 12 sequences of 12000 bytes, 144000 in all, and a 525-line frame is 10
    // sequences, 120000.
    for (const Case& c : {Case{"dv625_type2.avi", 144000, 100}, Case{"dv525_type2.avi", 120000, 119},
                          Case{"dv625.dv", 144000, 100}, Case{"dv525.dv", 120000, 119}}) {
        SCOPED_TRACE(c.file);
        CDVFile f;
        ASSERT_NE(f.Open(QDVFileIndex(Media(c.file)), false), kNoFile);
        ASSERT_TRUE(f.BuildFrameIndex());
        EXPECT_EQ(f.m_frameSize, c.frameSize);
        EXPECT_EQ(f.m_frameCount, c.frames);
        EXPECT_EQ(f.m_presentFrames, c.frames);
        // Every indexed frame starts with the header block of sequence 0.
        for (int64_t n : {int64_t{0}, c.frames / 2, c.frames - 1}) {
            const auto b = FrameAt(f, n);
            // This has to be an ASSERT: FrameAt returns an empty vector on failure, and the next
            // lines index into it.
            ASSERT_EQ(b.size(), c.frameSize);
            EXPECT_EQ(b[0] >> 4, 0x1);
            // The high four bits of the second byte carry the sequence number, so 0x07 is sequence
            // 0, while 0x17 would mean the index landed one sequence too far.
            EXPECT_EQ(b[1], 0x07);
        }
    }

    // DV inside MOV: the same frames as the raw file it was remuxed from.
    for (const std::string name : {"dv625", "dv525"}) {
        SCOPED_TRACE(name);
        const uint32_t size = name == "dv625" ? 144000 : 120000;
        const auto raw = avitest::RawFrames(Media(name + ".dv"), size, 200);
        CDVFile mov;
        ASSERT_NE(mov.Open(QDVFileIndex(Media(name + ".mov")), false), kNoFile);
        ASSERT_TRUE(mov.BuildFrameIndex());
        EXPECT_EQ(mov.m_frameSize, size);
        // The expected count is what the raw file really gave, not the 200 frames asked for above.
        EXPECT_EQ(mov.m_frameCount, static_cast<int64_t>(raw.size()));
        for (int64_t n : {int64_t{0}, mov.m_frameCount - 1}) EXPECT_TRUE(FrameAt(mov, n) == raw[static_cast<size_t>(n)]);
        int32_t h, m, s, fr, d;
        ASSERT_TRUE(mov.GetFrameTimecode(0, h, m, s, fr, d));
        // The two recordings start at different hours, 10 for dv625 and 0 for dv525, so the
        // timecode is shown to come from the frame data inside the MOV.
        EXPECT_EQ(h, name == "dv625" ? 10 : 0);
        ASSERT_TRUE(mov.ScanFrames(nullptr));
        EXPECT_TRUE(mov.BreakSet(DVBREAK_TIMECODE).empty());
    }

    // A raw file of 300000 bytes of 625/50 frames has two frames; the rest is not indexed.
    const std::string dir = ScratchDir("dvindex_raw");
    auto b = avitest::ReadAll(Media("dv625.dv"));
    // Two frames take 288000 bytes, which leaves 12000: one whole sequence, but not a whole frame.
    b.resize(300000);
    avitest::WriteAll(dir + "/two.dv", b);
    CDVFile f;
    ASSERT_NE(f.Open(QDVFileIndex(dir + "/two.dv"), false), kNoFile);
    ASSERT_TRUE(f.BuildFrameIndex());
    EXPECT_EQ(f.m_frameCount, 2);
    // The index holds byte offsets, and in a raw file frame n simply starts at n * 144000.
    EXPECT_EQ(f.m_index, (std::vector<int64_t>{0, 144000}));
}

// Each case spoils a copy of a good file. Opening still succeeds and BuildFrameIndex is the call
// that refuses; after that the scan and the timecode lookup must fail too, rather than work from
// half an index.
TEST(DVFileIndexTest, DamagedIndexesFailCleanly)
{
    const std::string dir = ScratchDir("dvindex_damaged");
    const auto frames = avitest::RawFrames(Media("dv625.dv"), 144000, 2);
    auto good = avitest::Build(frames);
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> damage;
    };
    const Case cases[] = {
        // A top-level list claiming to be smaller than its own type.
        {"shortlist",
         [](std::vector<uint8_t>& b) {
             // A list is "LIST", a four-byte size, then its type, so the type is compared at i +
             // 8. The bound of i + 12 keeps both comparisons inside the buffer.
             for (size_t i = 200; i + 12 < b.size(); ++i)
                 if (std::memcmp(&b[i], "LIST", 4) == 0 && std::memcmp(&b[i + 8], "movi", 4) == 0) {
                     // The size counts the four bytes of the type "movi" itself, so 2 is
                     // impossible even for an empty list.
                     avitest::Set32(b, i + 4, 2);
                     break;
                 }
         }},
        // Index entries pointing nowhere near a frame.
        {"badoffsets",
         [](std::vector<uint8_t>& b) {
             // An idx1 entry is 16 bytes: id, flags, offset and size. The two frames' entries are
             // the last 32 bytes of the file, and the offset sits 8 bytes into each.
             const size_t idx = b.size() - 2 * 16;
             avitest::Set32(b, idx + 8, 0x12345);
             avitest::Set32(b, idx + 16 + 8, 0x12345);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto b = good;
        c.damage(b);
        const std::string p = dir + "/" + c.name + ".avi";
        avitest::WriteAll(p, b);
        CDVFile f;
        ASSERT_NE(f.Open(QDVFileIndex(p), false), kNoFile);
        EXPECT_FALSE(f.BuildFrameIndex());
        EXPECT_TRUE(f.m_index.empty());
        EXPECT_FALSE(f.ScanFrames(nullptr));
        int32_t h, m, s, fr, d;
        EXPECT_FALSE(f.GetFrameTimecode(0, h, m, s, fr, d));
    }
}

// A file that stopped before its index (a copy or capture cut short) is indexed by its movie list's
// whole chunks; one without a whole frame still fails.
TEST(DVFileIndexTest, FilesCutBeforeTheirIndexGiveTheirWholeFrames)
{
    const std::string dir = ScratchDir("dvindex_cut");
    const auto frames = avitest::RawFrames(Media("dv625.dv"), 144000, 3);
    const auto good = avitest::Build(frames);
    avitest::Options od;
    od.openDml = true;
    const auto odml = avitest::Build(frames, od);
    // The search finds the list type, and stepping back 8 bytes gives the start of the LIST
    // header. The size is then at movi + 4 and the first chunk header at movi + 12.
    const size_t movi = size_t(std::search(good.begin(), good.end(), "movi", "movi" + 4) - good.begin()) - 8;
    // Keeping 20 bytes from here leaves the index chunk's 8-byte header and 12 bytes of its own
    // header, so the file ends before the first index entry.
    const size_t ixAt = size_t(std::search(odml.begin(), odml.end(), "ix00", "ix00" + 4) - odml.begin());
    auto cut = [](const std::vector<uint8_t>& b, size_t n) { return std::vector<uint8_t>(b.begin(), b.begin() + n); };
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        int64_t frames; // 0: refused
    } cases[] = {
        {"noidx1", cut(good, good.size() - (8 + 3 * 16)), 3},
        {"cut_in_third_frame", cut(good, good.size() - 8 - 3 * 16 - 1000), 2},
        {"movie_list_never_sized",
         [&] {
             auto b = cut(good, good.size() - 8 - 3 * 16 - 1000);
             // The list now claims no bytes at all, yet its two whole frames must still be found.
             avitest::Set32(b, movi + 4, 0);
             return b;
         }(),
         2},
        {"opendml_cut_before_its_index", cut(odml, ixAt + 20), 3},
        {"cut_in_first_frame", cut(good, movi + 12 + 8 + 1000), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string p = dir + "/" + c.name + ".avi";
        avitest::WriteAll(p, c.bytes);
        CDVFile f;
        ASSERT_NE(f.Open(QDVFileIndex(p), false), kNoFile);
        // The first-frame cut keeps the 12-byte list header, the 8-byte chunk header and 1000 of
        // 144000 data bytes. There is no whole frame to index, so the build must return false
        // although the file opened.
        if (c.frames == 0) {
            EXPECT_FALSE(f.BuildFrameIndex());
            continue;
        }
        ASSERT_TRUE(f.BuildFrameIndex());
        // This is how a caller learns that the frames came from walking the chunks and not from a
        // stored index. The whole file at the end of the test must answer false.
        EXPECT_TRUE(f.IndexedFromMovieList());
        EXPECT_EQ(f.m_frameCount, c.frames);
        EXPECT_EQ(f.m_frameSize, 144000u);
        for (int64_t n = 0; n < c.frames; ++n) EXPECT_TRUE(FrameAt(f, n) == frames[size_t(n)]) << "frame " << n;
    }
    // A whole file is indexed by its own index.
    avitest::WriteAll(dir + "/whole.avi", good);
    CDVFile f;
    ASSERT_NE(f.Open(QDVFileIndex(dir + "/whole.avi"), false), kNoFile);
    ASSERT_TRUE(f.BuildFrameIndex());
    EXPECT_FALSE(f.IndexedFromMovieList());
}

// The calls have a fixed order: the header bytes, then one segment per call until ReadNextSegment
// returns false, then the trailer bytes. Joined in that order they must give back the file byte
// for byte.
TEST(DVFileIndexTest, SegmentCopyRebuildsTheFile)
{
    const std::string dir = ScratchDir("dvindex_segments");
    avitest::Options o;
    o.missing = {1};
    const std::string built = dir + "/m.avi";
    avitest::WriteAll(built, avitest::Build(avitest::RawFrames(Media("dv625.dv"), 144000, 4), o));
    for (const std::string& p : {Media("dv625_type2.avi"), built}) {
        SCOPED_TRACE(p);
        CDVFile f;
        ASSERT_NE(f.Open(QDVFileIndex(p), false), kNoFile);
        ASSERT_TRUE(f.BuildFrameIndex());
        // One buffer of m_largestSegment bytes serves the header, each segment and the trailer, so
        // that value has to cover all three kinds of read.
        std::vector<uint8_t> buf(static_cast<size_t>(f.m_largestSegment));
        std::vector<uint8_t> copy;
        int64_t size = 0;
        ASSERT_TRUE(f.ReadHeaderBytes(buf.data(), size));
        copy.insert(copy.end(), buf.begin(), buf.begin() + size);
        int segments = 0;
        while (f.ReadNextSegment(buf.data(), size)) {
            copy.insert(copy.end(), buf.begin(), buf.begin() + size);
            ++segments;
        }
        // There is one segment for each frame present. The built file has four frame numbers with
        // frame 1 missing, so it gives three segments, and the comparison below shows that no
        // bytes were lost around the gap.
        EXPECT_EQ(segments, f.m_presentFrames);
        ASSERT_TRUE(f.ReadTrailerBytes(buf.data(), size));
        copy.insert(copy.end(), buf.begin(), buf.begin() + size);
        EXPECT_TRUE(copy == avitest::ReadAll(p)) << "copy differs";
    }
    CDVFile raw;
    ASSERT_NE(raw.Open(QDVFileIndex(Media("dv625.dv")), false), kNoFile);
    ASSERT_TRUE(raw.BuildFrameIndex());
    std::vector<uint8_t> buf(144000);
    int64_t size = 0;
    // A raw DV file has no container around its frames, so asking for header bytes is refused.
    EXPECT_FALSE(raw.ReadHeaderBytes(buf.data(), size));
}

TEST(DVFileIndexTest, AnIndexEntryFarPastTheEndSizesNoBufferBeyondTheFile)
{
    // The copy jobs size their buffer by the largest segment: an entry 4 GB out must not make it 4 GB.
    const std::string p = ScratchDir("dvindex_far") + "/far.avi";
    auto b = avitest::Build(avitest::RawFrames(Media("dv625.dv"), 144000, 4));
    // The last 16 bytes are the fourth frame's idx1 entry, and its offset is 8 bytes in. The new
    // value is 4294967040, while the four frames themselves take only 576000 bytes.
    avitest::Set32(b, b.size() - 16 + 8, 0xFFFFFF00u);
    avitest::WriteAll(p, b);
    CDVFile f;
    ASSERT_NE(f.Open(QDVFileIndex(p), false), kNoFile);
    // One bad entry among four does not refuse the index, unlike the damaged file above where both
    // entries are bad.
    ASSERT_TRUE(f.BuildFrameIndex());
    EXPECT_LE(f.m_largestSegment, f.m_fileSize);
    std::vector<uint8_t> buf(static_cast<size_t>(f.m_largestSegment));
    int64_t size = 0;
    ASSERT_TRUE(f.ReadHeaderBytes(buf.data(), size));
    int segments = 0;
    while (f.ReadNextSegment(buf.data(), size)) ++segments;
    EXPECT_LT(segments, 4);
    // ReadNextSegment returns false at the normal end as well as on a failure, so a copy loop has
    // to look at m_lastError before it treats the copy as complete.
    EXPECT_NE(f.m_lastError, DVERR_NONE) << "the broken entry ends the copy as a failure";
}

// The recording changes at frame 100 of 150, where both the timecode and the recording date jump.
TEST(DVFileIndexTest, ScenesAtTheJoinOfTwoRecordings)
{
    CDVFile f;
    ASSERT_NE(f.Open(QDVFileIndex(Media("dv625_scenes.dv")), false), kNoFile);
    f.m_sceneMask = DVBREAK_RECDATE | DVBREAK_TIMECODE;
    // BuildFrameIndex was not called here. The scan sees to the index itself, which is why
    // m_frameCount is set afterwards.
    ASSERT_TRUE(f.ScanFrames(nullptr));
    EXPECT_EQ(f.m_frameCount, 150);
    EXPECT_EQ(f.BreakSet(DVBREAK_TIMECODE), (DVSceneMap{100}));
    EXPECT_EQ(f.BreakSet(DVBREAK_RECDATE), (DVSceneMap{100}));
    EXPECT_TRUE(f.BreakSet(DVBREAK_DROPPED).empty());
    // m_scenes joins the kinds chosen by m_sceneMask. Both kinds break at frame 100, which gives
    // one scene and not two.
    EXPECT_EQ(f.m_scenes, (DVSceneMap{100}));
    EXPECT_TRUE(f.m_scanned);

    int64_t at = -1;
    struct Step {
        bool next;
        int64_t from, to;
    };
    // The search leaves out the frame it starts from: next from 100 goes on to 149. With no
    // further break it stops at the last or first frame, and it still returns true when it is
    // already there.
    for (const Step& s : {Step{true, 0, 100}, Step{true, 100, 149}, Step{true, 149, 149}, Step{false, 149, 100},
                          Step{false, 100, 0}, Step{false, 0, 0}}) {
        ASSERT_TRUE(s.next ? f.FindNextBreak(s.from, at) : f.FindPreviousBreak(s.from, at));
        EXPECT_EQ(at, s.to) << (s.next ? "next from " : "previous from ") << s.from;
    }
    // Another mask changes the scenes without a new scan.
    f.m_sceneMask = DVBREAK_SHUTTER;
    // The scan keeps a set for each kind of break. This call picks the scenes again from those
    // sets, so it must follow a change of mask.
    f.BuildBreakMaps();
    EXPECT_TRUE(f.m_scenes.empty());
    ASSERT_TRUE(f.FindNextBreak(0, at));
    EXPECT_EQ(at, 149);
    // A second scan is a no-op until the maps are cleared.
    EXPECT_TRUE(f.ScanFrames(nullptr));
    f.ClearBreakMaps();
    EXPECT_FALSE(f.m_scanned);
    EXPECT_TRUE(f.BreakSet(DVBREAK_TIMECODE).empty());
    f.Close();
    EXPECT_FALSE(f.FindNextBreak(0, at));
    EXPECT_FALSE(f.FindPreviousBreak(0, at));
}

// Frames with only the packs a break rule looks at.
struct PackFrame {
    std::vector<uint8_t> b;
    // Bytes of 0xFF read as empty pack places, so a frame holds only the packs added to it.
    explicit PackFrame(uint32_t size) : b(size, 0xFF)
    {
        // Pack 0x60 tells the decoder which system the frame has: 0x20 in its fourth byte means
        // 625/50 and 0x00 means 525/60. It takes VAUX place 0, so the other packs start at place
        // 1.
        Vaux(0, {0x60, 0, 0, size == 120000 ? uint8_t{0x00} : uint8_t{0x20}, 0});
    }
    // Three 80-byte blocks come before the first VAUX block: one header and two subcode. Three id
    // bytes follow, then packs of five bytes, so k may run from 0 to 14.
    void Vaux(uint32_t k, std::array<uint8_t, 5> p) { std::copy(p.begin(), p.end(), b.data() + 3 * 80 + 3 + 5 * k); }
    // The first subcode block is block 1. Six bytes skip the block id and the first sync block's
    // own id; sync blocks are 8 bytes apart.
    void Sub(uint32_t k, std::array<uint8_t, 5> p) { std::copy(p.begin(), p.end(), b.data() + 80 + 6 + 8 * k); }
    static uint8_t Bcd(int v) { return static_cast<uint8_t>(((v / 10) << 4) | (v % 10)); }
    PackFrame& Tc(int h, int m, int s, int f, bool drop)
    {
        // The pack stores frames first and hours last, all in BCD. The drop flag is bit 0x40 of
        // the frames byte, so frame 29 with drop becomes 0x69.
        Sub(0, {0x13, static_cast<uint8_t>(Bcd(f) | (drop ? 0x40 : 0)), Bcd(s), Bcd(m), Bcd(h)});
        return *this;
    }
    PackFrame& Rec(int h, int m, int s)
    {
        // The date stays at 2024-05-18 and only the time moves. Both packs are needed, because a
        // date without a time is not a valid recording time.
        Vaux(1, {0x62, 0, 0x18, 0x05, 0x24});
        Vaux(2, {0x63, 0, Bcd(s), Bcd(m), Bcd(h)});
        return *this;
    }
};

// Loads a run of frames as a streaming job does and returns the frames where a selected break fell.
std::vector<int64_t> Stream(CDVFile& f, const std::vector<PackFrame>& frames)
{
    std::vector<int64_t> hits;
    // Clearing first keeps a run's opening frame from being compared with the last frame of the
    // run before.
    f.ClearBreakMaps();
    for (size_t n = 0; n < frames.size(); ++n) {
        int32_t flag = 0;
        EXPECT_TRUE(f.LoadPacksFromFrame(static_cast<int64_t>(n), frames[n].b.data(), flag));
        if (flag) hits.push_back(static_cast<int64_t>(n));
    }
    return hits;
}

TEST(DVFileIndexTest, BreakRulesFrameByFrame)
{
    CDVFile f;
    // The file's own frames are not used. It is open only because LoadPacksFromFrame refuses to
    // work on a closed file, as the end of this test shows.
    ASSERT_NE(f.Open(QDVFileIndex(Media("dv525.dv")), false), kNoFile);
    f.m_sceneMask = DVBREAK_TIMECODE;
    using V = std::vector<int64_t>;
    auto tc = [](int h, int m, int s, int fr) { return PackFrame(120000).Tc(h, m, s, fr, true); };
    EXPECT_EQ(Stream(f, {tc(0, 0, 59, 28), tc(0, 0, 59, 29), tc(0, 1, 0, 2)}), V{});
    EXPECT_EQ(Stream(f, {tc(0, 0, 59, 29), tc(0, 1, 0, 0)}), V{1});
    // Timecode appearing and timecode vanishing both count as breaks.
    EXPECT_EQ(Stream(f, {PackFrame(120000), tc(0, 0, 0, 1), PackFrame(120000)}), (V{1, 2}));

    f.m_sceneMask = DVBREAK_RECDATE;
    std::vector<PackFrame> run;
    // These are frames 0 to 24, all with the same second, so the frame that is one second on is
    // number 25.
    for (int i = 0; i < 25; ++i) run.push_back(PackFrame(120000).Rec(10, 0, 0));
    run.push_back(PackFrame(120000).Rec(10, 0, 1)); // one second on: no break
    run.push_back(PackFrame(120000).Rec(10, 0, 3)); // two seconds: break at 26
    run.push_back(PackFrame(120000).Rec(10, 0, 2)); // backwards: break at 27
    run.push_back(PackFrame(120000));               // no date: into the gap at 28
    run.push_back(PackFrame(120000).Rec(10, 0, 2)); // out of the gap at 29
    EXPECT_EQ(Stream(f, run), (V{26, 27, 28, 29}));
    EXPECT_EQ(f.BreakSet(DVBREAK_RECDATE), (DVSceneMap{26, 27, 28, 29}));
    // Kinds outside the mask are still recorded, without raising the flag.
    EXPECT_EQ(f.BreakSet(DVBREAK_TIMECODE), DVSceneMap{});

    // Camera and tape-index changes each land in their own set.
    f.m_sceneMask = DVBREAK_WHITEBALANCE;
    PackFrame a(120000), b(120000), c(120000);
    a.Vaux(3, {0x70, 0x08, 0x00, 0x00, 0x10});
    b.Vaux(3, {0x70, 0x08, 0x00, 0x01, 0x10}); // white balance hold
    b.Vaux(4, {0x61, 0, 0x00, 0, 0});          // tape index 0 after "not present"
    c.Vaux(3, {0x70, 0x09, 0x00, 0x01, 0x10}); // iris
    // Only the white balance change at frame 1 raises the flag. The iris change at frame 2 goes
    // into its own set, and the tape index, absent again in that frame, adds no second break.
    EXPECT_EQ(Stream(f, {a, b, c}), V{1});
    EXPECT_EQ(f.BreakSet(DVBREAK_IRIS), (DVSceneMap{2}));
    EXPECT_EQ(f.BreakSet(DVBREAK_TAPEINDEX), (DVSceneMap{1}));

    CDVFile closed;
    // The flag starts at 1 to prove that a refused call clears it.
    int32_t flag = 1;
    EXPECT_FALSE(closed.LoadPacksFromFrame(0, a.b.data(), flag));
    EXPECT_EQ(flag, 0);
}

// Stands in for the progress window: it keeps each position it is given and reports a cancel from
// the chosen PumpMessages call onwards.
class CancelAfter : public IScanProgress {
public:
    explicit CancelAfter(int pumps) : m_left(pumps) {}
    int32_t SetPos(int32_t p) override
    {
        positions.push_back(p);
        return p;
    }
    void PumpMessages() override
    {
        // The counter passes zero once, on the call whose number was given, and the flag then
        // stays set. A count larger than the number of pumps never cancels.
        if (--m_left == 0) m_cancelled = true;
    }
    bool IsCancelled() const override { return m_cancelled; }
    std::vector<int32_t> positions;

private:
    int m_left;
    bool m_cancelled = false;
};

TEST(DVFileIndexTest, ScanProgressAndCancel)
{
    CMessageBoxRecorder boxes;
    CDVFile f;
    ASSERT_NE(f.Open(QDVFileIndex(Media("dv625.dv")), false), kNoFile);
    CancelAfter all(1000);
    ASSERT_TRUE(f.ScanFrames(&all));
    ASSERT_FALSE(all.positions.empty());
    EXPECT_TRUE(std::is_sorted(all.positions.begin(), all.positions.end()));
    // Together with the sorted check this means each position is strictly above the one before, so
    // the scan does not report the same value twice.
    EXPECT_EQ(std::adjacent_find(all.positions.begin(), all.positions.end()), all.positions.end());
    EXPECT_EQ(all.positions.back(), 100);
    EXPECT_TRUE(boxes.Requests().empty());

    // Without this the second scan would return at once as already done, and there would be
    // nothing to cancel.
    f.ClearBreakMaps();
    CancelAfter cancel(2);
    EXPECT_FALSE(f.ScanFrames(&cancel));
    EXPECT_EQ(f.m_lastError, 7);
    // A cancelled scan must not count as done, or a later call would be skipped as a no-op.
    EXPECT_FALSE(f.m_scanned);
    ASSERT_EQ(boxes.Requests().size(), 1u);
    EXPECT_EQ(boxes.Requests()[0].text.toStdString(), "Operation Cancelled");
    EXPECT_EQ(boxes.Requests()[0].caption.toStdString(), "Cancelled");
    EXPECT_EQ(boxes.Requests()[0].Icon(), MB_ICONSTOP);
}

TEST(DVFileIndexTest, Type1FromOurAviWriter)
{
    // A type-1 file as our own writer makes it, with the INFO placeholder the writers reserve.
    const std::string dir = ScratchDir("dvindex_writer");
    const std::string p = dir + "/iavs.avi";
    const auto frames = avitest::RawFrames(Media("dv625.dv"), 144000, 30);
    {
        // The inner block ends the life of the writer and the sink before the file is opened again
        // below.
        vokt::avi::FileByteSink sink;
        ASSERT_TRUE(sink.Open(QDVFileIndex(p)));
        vokt::avi::AviWriter w(sink);
        vokt::avi::AviStreamInfo info;
        info.type = vokt::avi::kFccIavs;
        info.handler = MakeFourCC('d', 'v', 's', 'd');
        info.width = 720;
        info.height = 576;
        info.format.assign(32, 0);
        info.suffix[0] = '_';
        info.suffix[1] = '_';
        w.AddStream(info);
        w.AddInfoChunk(MakeFourCC('V', 'o', 'K', 't'), std::string(139, '*'));
        ASSERT_TRUE(w.Start());
        for (const auto& f : frames) ASSERT_TRUE(w.WriteChunk(0, f.data(), static_cast<uint32_t>(f.size())));
        ASSERT_TRUE(w.Finish());
        ASSERT_TRUE(sink.Commit());
    }
    CDVFile f;
    DVFileType type = 0;
    uint32_t code = 0;
    // This file is opened with true, unlike the others in these tests, because the start timecode
    // is written into it further down.
    ASSERT_NE(f.Open(QDVFileIndex(p), true, nullptr, &type, &code), kNoFile);
    EXPECT_EQ(type, 1);
    EXPECT_EQ(code, MakeFourCC('d', 'v', 's', 'd'));
    ASSERT_TRUE(f.BuildFrameIndex());
    EXPECT_EQ(f.m_frameCount, 30);
    for (int64_t n : {0, 17, 29}) EXPECT_TRUE(FrameAt(f, n) == frames[static_cast<size_t>(n)]) << "frame " << n;
    int32_t h, m, s, fr, d;
    ASSERT_TRUE(f.GetFrameTimecode(0, h, m, s, fr, d));
    EXPECT_EQ((std::array<int32_t, 4>{h, m, s, fr}), (std::array<int32_t, 4>{10, 20, 30, 5}));
    // The placeholder the writer reserved takes the start timecode.
    EXPECT_EQ(f.FindPlaceholderChunk(f.m_file), 160);
    ASSERT_TRUE(f.WriteTdatChunk(10, 20, 30, 5, false));
    f.Close();
    // A second object reads the timecode back from disk, so nothing that the first one kept in
    // memory can make the check pass.
    CDVFile r;
    ASSERT_NE(r.Open(QDVFileIndex(p), false), kNoFile);
    EXPECT_EQ(r.GetTdatTimecode().toStdString(), "10:20:30:05");
    ASSERT_TRUE(r.ScanFrames(nullptr));
    EXPECT_TRUE(r.BreakSet(DVBREAK_TIMECODE).empty());
}

} // namespace

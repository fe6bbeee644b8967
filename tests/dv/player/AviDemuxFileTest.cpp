// Opening and indexing DV AVI files, and reading their chunks.
#include <gtest/gtest.h>

#include "dv/AviDemuxFile.h"
#include "tests/dv/player/PlayerTestSupport.h"

using namespace dvplayertest;
using vokt::test::Media;
using vokt::test::ScratchDir;

namespace {

// Checks how CAviDemuxFile opens DV AVI files, builds its table of frame times and chunk offsets,
// and reads the chunks back. One test uses a stored type-2 file; the others build small files from
// raw frames, patch or cut their bytes at known offsets, save them to a scratch directory and open
// them. Frames read through the table are compared with the raw ones, which proves the offsets and
// not just the counts. The byte offsets used here depend on the header layout that BuildDvAvi
// produces, so a change to that layout moves them.
std::vector<std::vector<uint8_t>> Frames625(size_t n = 6) { return ReadRawFrames(Media("dv625.dv"), 144000, n); }

std::string Save(const std::string& dir, const std::string& name, const std::vector<uint8_t>& bytes)
{
    const std::string path = dir + "/" + name;
    WriteFile(path, bytes);
    return path;
}

} // namespace

TEST(AviDemuxFile, OpensTheTestType2AviWithAudio)
{
    CAviDemuxFile f;
    int32_t reason = -1;
    ASSERT_EQ(f.Open(QString::fromStdString(Media("dv625_type2.avi")), &reason), S_OK);
    EXPECT_EQ(reason, AVIOPEN_OK);
    EXPECT_EQ(f.FileType(), 2);
    EXPECT_TRUE(f.HasAudio());
    EXPECT_DOUBLE_EQ(f.FrameRate(), 25.0);
    EXPECT_EQ(f.VideoEntryCount(), 100);
    // Times are in units of 100 ns: 100 frames of 400000 make 40000000, or 4 seconds. The audio
    // length below may differ from this by one frame.
    EXPECT_EQ(f.Duration(), 40000000);
    EXPECT_EQ(f.Video().entriesWithData, 100);
    EXPECT_GE(f.VideoBufferSize(), 144000u);
    ASSERT_FALSE(f.Audio().table.empty());
    EXPECT_NEAR(double(f.Audio().duration), 40000000.0, 400000.0);

    // Every video offset points at the frame data: the frames are those of the raw file.
    const auto raw = Frames625(100);
    ASSERT_EQ(raw.size(), 100u);
    std::vector<uint8_t> buf(f.VideoBufferSize());
    int n = 0;
    // The table is walked in order of time, so the running number n is also the frame number in
    // the raw file.
    for (const auto& [time, offset] : f.Video().table) {
        EXPECT_EQ(time, f.VideoTime(n));
        ASSERT_EQ(f.ReadChunk(offset, buf.data(), uint32_t(buf.size()), 0), 144000u);
        ASSERT_EQ(0, std::memcmp(buf.data(), raw[n].data(), 144000)) << "frame " << n;
        ++n;
    }
    // A skip reads the rest of the chunk; a small buffer bounds the read.
    const int64_t first = f.Video().table.begin()->second;
    // The last argument is the number of bytes to skip: 144000 - 4000 leaves 140000. In the last
    // call the buffer size is the limit instead, and 1284 bytes come back.
    EXPECT_EQ(f.ReadChunk(first, buf.data(), uint32_t(buf.size()), 4000), 140000u);
    EXPECT_EQ(0, std::memcmp(buf.data(), raw[0].data() + 4000, 1000));
    EXPECT_EQ(f.ReadChunk(first, buf.data(), 1284, 0), 1284u);
}

TEST(AviDemuxFile, EveryIndexFormFindsTheChunkData)
{
    const auto frames = Frames625();
    ASSERT_EQ(frames.size(), 6u);
    const std::string dir = ScratchDir("avi_demux_index");
    struct Case {
        const char* name;
        bool type1, relative, openDml;
    } cases[] = {{"t1_rel.avi", true, true, false},
                 {"t1_abs.avi", true, false, false},
                 {"t1_odml.avi", true, false, true},
                 {"t2_rel.avi", false, true, false},
                 {"t2_odml.avi", false, false, true}};
    for (const auto& c : cases) {
        avitest::Options o;
        o.type1 = c.type1;
        o.relativeIdx1 = c.relative;
        o.openDml = c.openDml;
        o.placeholder = 160;
        // Frame 3 gets an index entry without data. It must still take up its time slot, or every
        // later frame would move forward.
        o.missing = {3};
        auto bytes = BuildDvAvi(frames, o);
        if (c.openDml && !c.type1) {
            // The super index names the stream's chunks as its data chunks are named.
            const size_t indx = 164 + 8 + 40;
            ASSERT_EQ(std::memcmp(&bytes[indx], "indx", 4), 0);
            // Past the 8-byte chunk header, the chunk id is at byte 8 of the index header, after
            // the entry size, the two type bytes and the entry count.
            std::memcpy(&bytes[indx + 8 + 8], "00dc", 4);
        }
        const std::string path = Save(dir, c.name, bytes);
        CAviDemuxFile f;
        int32_t reason = -1;
        ASSERT_EQ(f.Open(QString::fromStdString(path), &reason), S_OK) << c.name;
        ASSERT_EQ(reason, 0) << c.name;
        EXPECT_EQ(f.FileType(), c.type1 ? 1 : 2);
        EXPECT_FALSE(f.HasAudio());
        EXPECT_EQ(f.VideoEntryCount(), 6);
        EXPECT_EQ(f.Video().entriesWithData, 5);
        // The empty entry counts towards the duration: 6 * 400000 = 2400000, although only 5
        // entries have data.
        EXPECT_EQ(f.Duration(), 2400000);
        std::vector<uint8_t> buf(144000);
        int n = 0;
        for (const auto& [time, offset] : f.Video().table) {
            if (n == 3) {
                // An entry without data holds a marker instead of a file position, so it must not
                // be passed to ReadChunk.
                EXPECT_EQ(offset, AviStreamRecord::kNoData) << c.name;
            } else {
                ASSERT_EQ(f.ReadChunk(offset, buf.data(), 144000, 0), 144000u) << c.name << " frame " << n;
                EXPECT_EQ(buf, frames[n]) << c.name << " frame " << n;
            }
            ++n;
        }
    }
}

TEST(AviDemuxFile, DamagedFilesFailWithTheirReason)
{
    const auto frames = Frames625(3);
    const std::string dir = ScratchDir("avi_demux_damaged");
    avitest::Options o;
    const auto good = BuildDvAvi(frames, o);
    avitest::Options od;
    od.openDml = true;
    const auto odml = BuildDvAvi(frames, od);

    // Takes the bytes by value, so each case changes its own copy and the good file stays intact
    // for the next one.
    auto patched = [](std::vector<uint8_t> b, size_t at, uint32_t v) {
        avitest::Set32(b, at, v);
        return b;
    };
    auto cut = [](const std::vector<uint8_t>& b, size_t n) { return std::vector<uint8_t>(b.begin(), b.begin() + n); };
    // The 'indx' chunk follows the 32-byte format chunk at 164.
    const size_t indx = 164 + 8 + 32;
    ASSERT_TRUE(odml[indx] == 'i' && odml[indx + 1] == 'n');
    // The first super index entry follows the 24-byte index header and starts with a 64-bit file
    // offset. The file is well under 4 GB, so the low 32 bits are the whole offset.
    const uint32_t ixAt = avitest::Get32(odml, indx + 8 + 24);

    avitest::Options t2;
    t2.type1 = false;
    t2.handler = "mjpg";
    // Each case damages one thing. Offset 0 turns "RIFF" into "SIFF", 132 is the stream's rate,
    // and 168 is the size field of the format chunk at 164. An index size of 20 is less than its
    // 24-byte header. A count of 0x10000000 entries of 16 bytes comes to 2^32 bytes, which wraps
    // to 0 in 32-bit arithmetic, so a size check done that way would let it through.
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        int32_t reason;
        // The result code and the reason are separate: a header that ends too early gives S_OK
        // together with AVIOPEN_SHORT_READ. A caller has to look at the reason or at IsOpen, not
        // at the result alone.
        HRESULT hr;
    } cases[] = {
        {"not_riff.avi", patched(good, 0, 0x46464952 + 1), AVIOPEN_NOT_AVI, E_FAIL},
        {"short_header.avi", cut(good, 100), AVIOPEN_SHORT_READ, S_OK},
        {"zero_rate.avi", patched(good, 132, 0), AVIOPEN_BAD_STRUCTURE, E_FAIL},
        {"other_codec.avi", BuildDvAvi(frames, t2), AVIOPEN_BAD_STRUCTURE, E_FAIL},
        {"huge_format.avi", patched(good, 168, 0x7FFFFFF0), AVIOPEN_BAD_STRUCTURE, E_FAIL},
        {"undersized_indx.avi", patched(odml, indx + 4, 20), AVIOPEN_BAD_INDEX, E_FAIL},
        {"indx_count_too_big.avi", patched(odml, indx + 8 + 4, 0x10000000), AVIOPEN_BAD_INDEX, E_FAIL},
        // A standard index that claims to be another index of indexes: no second level is followed.
        {"nested_super.avi", [&] {
             auto b = odml;
             // Byte 3 of the index header is the index type, and 0 means an index of indexes.
             b[ixAt + 8 + 3] = 0;
             return b;
         }(), AVIOPEN_BAD_INDEX, E_FAIL},
    };
    for (const auto& c : cases) {
        const std::string path = Save(dir, c.name, c.bytes);
        CAviDemuxFile f;
        int32_t reason = -1;
        EXPECT_EQ(f.Open(QString::fromStdString(path), &reason), c.hr) << c.name;
        EXPECT_EQ(reason, c.reason) << c.name;
        EXPECT_FALSE(f.IsOpen()) << c.name;
        // These files are damaged rather than cut short, so the text about a missing index must
        // not be chosen for them.
        EXPECT_FALSE(f.IndexMissing()) << c.name;
    }
    CAviDemuxFile f;
    int32_t reason = -1;
    EXPECT_TRUE(FAILED(f.Open(QString::fromStdString(dir + "/absent.avi"), &reason)));
    EXPECT_EQ(reason, AVIOPEN_CANNOT_OPEN);
}

// Files that stop before their index (a copy or capture cut short): the whole chunks of the movie list
// are the frames; a file with none, or cut inside its header, is refused as incomplete.
TEST(AviDemuxFile, FilesThatStopBeforeTheirIndexKeepTheirWholeChunks)
{
    const auto frames = Frames625(3);
    const std::string dir = ScratchDir("avi_demux_cut");
    const auto good = BuildDvAvi(frames, avitest::Options{});
    avitest::Options od;
    od.openDml = true;
    const auto odml = BuildDvAvi(frames, od);
    auto patched = [](std::vector<uint8_t> b, size_t at, uint32_t v) {
        avitest::Set32(b, at, v);
        return b;
    };
    auto cut = [](const std::vector<uint8_t>& b, size_t n) { return std::vector<uint8_t>(b.begin(), b.begin() + n); };
    // Returns b.size() when the id is not found, not npos.
    auto find = [](const std::vector<uint8_t>& b, const char* id) {
        return size_t(std::search(b.begin(), b.end(), id, id + 4) - b.begin());
    };
    // The list type "movi" follows the 4-byte "LIST" and a 4-byte size, so going back 8 gives the
    // start of the list, and movi + 4 is its size field.
    const size_t movi = find(good, "movi") - 8;
    const size_t indx = 164 + 8 + 32;
    ASSERT_TRUE(odml[indx] == 'i' && odml[indx + 1] == 'n');
    const size_t ixAt = avitest::Get32(odml, indx + 8 + 24);
    // Here frames is the number of whole frames expected. Removing 3 * 16 + 8 bytes takes off
    // idx1, three 16-byte entries and a chunk header. With 144008 bytes per chunk, 200000 bytes
    // hold one whole frame and 300000 hold two, even when the list size is 0. The OpenDML cases
    // make the index unusable by an offset past the end, a cut 20 bytes into ix00, or an entry
    // count of 0; all three frames must still be found.
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        int64_t frames;
    } cases[] = {
        {"no_idx1.avi", cut(good, good.size() - 3 * 16 - 8), 3},
        {"cut_in_second_frame.avi", cut(good, 200000), 1},
        {"movie_list_never_sized.avi", patched(cut(good, 300000), movi + 4, 0), 2},
        {"sub_index_past_end.avi", patched(odml, indx + 8 + 24, 0x7FFFFF00), 3},
        {"opendml_cut_before_its_index.avi", cut(odml, ixAt + 20), 3},
        {"opendml_never_filled_in.avi", patched(odml, indx + 8 + 4, 0), 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Save(dir, c.name, c.bytes);
        CAviDemuxFile f;
        int32_t reason = -1;
        ASSERT_EQ(f.Open(QString::fromStdString(path), &reason), S_OK);
        EXPECT_EQ(reason, AVIOPEN_OK);
        ASSERT_EQ(f.VideoEntryCount(), c.frames);
        // The duration follows the frames found, not a length the header may state for the full
        // file.
        EXPECT_EQ(f.Duration(), c.frames * 400000);
        std::vector<uint8_t> buf(144000);
        int n = 0;
        for (const auto& [time, offset] : f.Video().table) {
            ASSERT_EQ(f.ReadChunk(offset, buf.data(), 144000, 0), 144000u) << "frame " << n;
            EXPECT_EQ(buf, frames[n]) << "frame " << n;
            ++n;
        }
    }
    // Nothing whole to play: refused as incomplete.
    struct Refused {
        // The first case keeps the 12-byte list header, the 8-byte chunk header and 1000 bytes of
        // the frame. The second ends inside the size field of the movie list. The third keeps 10
        // bytes of the 24-byte super index header.
        const char* name;
        std::vector<uint8_t> bytes;
    } refused[] = {
        {"cut_in_first_frame.avi", cut(good, movi + 12 + 8 + 1000)},
        {"cut_at_movie_list.avi", cut(good, movi + 6)},
        {"cut_in_its_index.avi", cut(odml, indx + 8 + 10)},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name);
        const std::string path = Save(dir, r.name, r.bytes);
        CAviDemuxFile f;
        int32_t reason = -1;
        EXPECT_EQ(f.Open(QString::fromStdString(path), &reason), E_FAIL);
        EXPECT_EQ(reason, AVIOPEN_BAD_INDEX);
        // The reason alone is shared with damaged indexes; this flag is what selects the longer
        // text that calls the file incomplete.
        EXPECT_TRUE(f.IndexMissing());
        EXPECT_EQ(AviOpenErrorText(reason, f.IndexMissing()).toStdString(),
                  "Could not load AVI file (reason 6): the file is incomplete (its index is missing)");
    }
}

TEST(AviDemuxFile, AHeaderRateNoVideoHasGivesWayToTheDvSystemsRate)
{
    // The first stream header's scale and rate lie at 0x80 and 0x84.
    const auto frames625 = Frames625(3);
    const auto frames525 = ReadRawFrames(Media("dv525.dv"), 120000, 3);
    ASSERT_EQ(frames525.size(), 3u);
    avitest::Options t1, t2;
    t2.type1 = false;
    const std::string dir = ScratchDir("avi_demux_rates");
    // The frame rate is rate divided by scale, so 1 / 0xFFFFFFFF is far too slow and 100000 / 1
    // far too fast; both give way to 25 or 30000/1001 depending on the DV system. 50 / 1 is
    // plausible and stays, even though the frames are 625-line DV. A rate of 0 is a different
    // matter: the damaged-files test expects it to be refused.
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        uint32_t scale, rate;
        double frameRate;
    } cases[] = {
        {"t2_625_tiny.avi", BuildDvAvi(frames625, t2), 0xFFFFFFFF, 1, 25.0},
        {"t2_625_huge.avi", BuildDvAvi(frames625, t2), 1, 0xFFFFFFFF, 25.0},
        {"t1_625_tiny.avi", BuildDvAvi(frames625, t1), 0x7FFFFFFF, 3, 25.0},
        {"t1_525_tiny.avi", BuildDvAvi(frames525, t1), 0xFFFFFFFF, 1, 30000.0 / 1001.0},
        {"t2_525_huge.avi", BuildDvAvi(frames525, t2), 1, 100000, 30000.0 / 1001.0},
        // A rate a video can have is the file's own.
        {"t2_625_50fps.avi", BuildDvAvi(frames625, t2), 1, 50, 50.0},
    };
    // Not const, because the scale and rate are patched into the case's own bytes before saving.
    for (auto& c : cases) {
        avitest::Set32(c.bytes, 0x80, c.scale);
        avitest::Set32(c.bytes, 0x84, c.rate);
        const std::string path = Save(dir, c.name, c.bytes);
        CAviDemuxFile f;
        int32_t reason = -1;
        ASSERT_EQ(f.Open(QString::fromStdString(path), &reason), S_OK) << c.name;
        EXPECT_DOUBLE_EQ(f.FrameRate(), c.frameRate) << c.name;
        EXPECT_EQ(f.VideoEntryCount(), 3) << c.name;
        // The time of the entry after the last frame is the end of the file. At 30000/1001 three
        // frames last 1001000 units, at 25 they last 1200000; the tolerance of 1 below allows for
        // rounding to whole units.
        EXPECT_EQ(f.Duration(), f.VideoTime(3)) << c.name;
        EXPECT_NEAR(double(f.Duration()), 3 * 1e7 / c.frameRate, 1.0) << c.name;
    }
}

/*
 * Checks how CMP4Movie turns the boxes of a file into tracks, times, rotation, PCM layout and
 * metadata. Each test fills in a MovieLayout, MakeMovieFile writes it out as bytes, and
 * MemoryMovieMovie parses those bytes from memory, so no media files are needed. The small
 * builders for 'elst' and 'ctts' supply boxes that must be put into the layout before the movie is
 * made, because parsing happens in the constructor.
 */
#include <gtest/gtest.h>

#include "mp4/Movie.h"
#include "tests/mp4/Mp4TestFiles.h"

using namespace mp4test;

namespace
{

// The reader is declared before the movie because members are built in that order: CreateRoot
// takes the reader's address, and the reader must also outlive the movie on destruction.
struct MemoryMovieMovie {
    explicit MemoryMovieMovie(const MovieLayout &shape) : reader(MakeMovieFile(shape)), movie(Atom::CreateRoot(&reader)) {}
    MemoryAtomReader reader;
    CMP4Movie movie;
};

std::vector<std::string> Names(const CMP4Movie &m)
{
    std::vector<std::string> out;
    for (const auto &t : m.Tracks())
        out.push_back(t->GetName());
    return out;
}

// Version 0 entries with 32-bit fields. The duration counts in the movie's time scale, the media
// time in the track's. A media time of -1 is written as 0xFFFFFFFF and marks an empty edit. The
// rate is 16.16 fixed point, so the default is normal speed, and it applies to every entry.
Bytes Elst(std::vector<std::pair<int32_t, int32_t>> entries, uint32_t rate = 0x10000)
{
    Bytes p;
    Put32(p, uint32_t(entries.size()));
    for (auto [duration, mediaTime] : entries) {
        Put32(p, uint32_t(duration));
        Put32(p, uint32_t(mediaTime));
        Put32(p, rate);
    }
    return FullBox("elst", 0, 0, p);
}

// Version 1 widens duration and media time to 64 bits, while the rate stays at 32.
Bytes Elst64(int64_t duration, int64_t mediaTime)
{
    Bytes p;
    Put32(p, 1);
    Put64(p, uint64_t(duration));
    Put64(p, uint64_t(mediaTime));
    Put32(p, 0x10000);
    return FullBox("elst", 1, 0, p);
}

// Composition offsets of a stream with two B-pictures between references, delayed by two frames of delta:
// decoding order I0 P3 B1 B2 P6 B4 B5 P9 B7 B8.
Bytes BFrameCtts(uint32_t delta)
{
    // Indexed by decoding position, giving the place in presentation order. Sample d then appears
    // at (order[d] + 2) * delta: with delta 40, P3 (d = 1) gets offset 160 and appears at 200,
    // while B1 (d = 2) gets 40 and appears at 120. Without the 2, B1's offset would be -40, which
    // the unsigned field cannot hold. I0 therefore appears at 80, not at 0.
    const int order[] = {0, 3, 1, 2, 6, 4, 5, 9, 7, 8};
    Bytes p;
    Put32(p, 10);
    for (int d = 0; d < 10; ++d) {
        Put32(p, 1);
        Put32(p, uint32_t((order[d] - d + 2) * int(delta)));
    }
    return FullBox("ctts", 0, 0, p);
}

} // namespace

// Three of the six tracks are dropped: the disabled one, the one without samples and the one with
// time scale 0. The names number tracks by their place in 'moov', so the sound track is "Audio 3"
// although it is second in the list.
TEST(mp4Movie, UsableTracksKeepTheirNumbers)
{
    MovieLayout shape;
    shape.tracks.push_back(VideoTrack());
    TrackLayout disabled = VideoTrack();
    disabled.tkhd = Tkhd(false);
    shape.tracks.push_back(disabled);
    shape.tracks.push_back(PcmTrack("sowt", 2, 16, 10));
    TrackLayout text;
    text.sampleEntry = Box("text", Bytes(40, 0));
    text.samples = {Bytes{0, 1, 'x'}};
    text.cctk = true;
    shape.tracks.push_back(text);
    TrackLayout noSamples = VideoTrack(0);
    shape.tracks.push_back(noSamples);
    TrackLayout zeroScale = VideoTrack();
    zeroScale.timeScale = 0;
    shape.tracks.push_back(zeroScale);
    MemoryMovieMovie m(shape);
    EXPECT_EQ(Names(m.movie), (std::vector<std::string>{"Video 1", "Audio 3", "Text 4"}));
    EXPECT_TRUE(m.movie.Tracks()[0]->IsVideo());
    EXPECT_TRUE(m.movie.Tracks()[1]->IsAudio());
    uint8_t b[5];
    // VideoTrack ends each five-byte sample with its index, so the last byte proves that the right
    // sample was read.
    ASSERT_EQ(m.movie.Tracks()[0]->ReadSampleData(2, b, 5), S_OK);
    EXPECT_EQ(b[4], 2);
}

TEST(mp4Movie, HeaderTimesAndCreationTime)
{
    MovieLayout shape;
    // All bits set means an unknown duration, which the movie reports as -1.
    shape.duration = 0xFFFFFFFF;
    shape.creationTime = 3000000000u;
    shape.tracks.push_back(VideoTrack());
    MemoryMovieMovie m(shape);
    EXPECT_EQ(m.movie.duration, -1);
    EXPECT_LT(m.movie.durationRefTime, 0);
    // Creation time counts seconds from 1904. Adding 9561628800 moves the start to 1601, and the
    // factor converts to units of 100 ns.
    EXPECT_EQ(m.movie.GetCreationFileTime(), (3000000000ull + 9561628800ull) * 10000000ull);
    struct Case {
        int64_t recordingDate, creation;
        uint64_t expected;
    };
    // 2082844800 is the number of seconds from 1904 to 1970. A smaller creation time is taken as
    // counted from 1970 and shifted by it; exactly that value, or 0, gives no date. A recording
    // date other than 0 takes precedence over the creation time.
    for (const Case &c :
         {Case{0, 1000000000, (1000000000ull + 2082844800ull + 9561628800ull) * 10000000ull}, Case{0, 2082844800, 0},
          Case{0, 0, 0}, Case{3600000000, 3000000000, (3600000000ull + 9561628800ull) * 10000000ull}}) {
        m.movie.info.recordingDate = c.recordingDate;
        m.movie.creationTime = c.creation;
        EXPECT_EQ(m.movie.GetCreationFileTime(), c.expected) << c.creation;
    }
    // A movie time scale of 0 leaves the duration unknown instead of dividing by it.
    MovieLayout zero;
    zero.movieTimeScale = 0;
    zero.tracks.push_back(VideoTrack());
    MemoryMovieMovie z(zero);
    EXPECT_EQ(z.movie.durationRefTime, 0);
}

TEST(mp4Movie, EditListsAndRotation)
{
    struct Case {
        const char *name;
        Bytes elst;
        int64_t startOffset;
    };
    // The movie runs at 600 units a second and the track at 1000, so an empty edit of 600 gives
    // 10000000 (one second) only when scaled by the movie's rate; the track's would give 6000000.
    for (const Case &c :
         {Case{"leading empty edit", Elst({{600, -1}, {3000, 0}}), 10000000}, Case{"single edit", Elst({{3000, 0}}), 0},
          Case{"leading empty edit, then the media from after its start (a reorder delay left out)",
               Elst({{600, -1}, {3000, 5}}), 10000000},
          Case{"two edits of media", Elst({{600, 0}, {3000, 5}}), 0}}) {
        MovieLayout shape;
        shape.movieTimeScale = 600;
        shape.tracks.push_back(VideoTrack());
        shape.tracks[0].elst = c.elst;
        MemoryMovieMovie m(shape);
        ASSERT_EQ(m.movie.Tracks().size(), 1u) << c.name;
        EXPECT_EQ(m.movie.Tracks()[0]->GetTimeTable()->GetStartOffset(), c.startOffset) << c.name;
    }
    struct Matrix {
        int32_t a, b, c, d;
        int rotation;
    };
    const int32_t one = 0x10000, minus = -0x10000;
    // Only exact quarter turns count: a halved scale, or a value one unit off, yields 0.
    for (const Matrix &mx :
         {Matrix{0, one, minus, 0, 90}, Matrix{minus, 0, 0, minus, 180}, Matrix{0, minus, one, 0, 270},
          Matrix{one, 0, 0, one, 0}, Matrix{0x8000, 0, 0, one, 0}, Matrix{0, one + 1, minus, 0, 0}}) {
        MovieLayout shape;
        shape.tracks.push_back(VideoTrack());
        shape.tracks[0].tkhd = Tkhd(true, mx.a, mx.b, mx.c, mx.d);
        MemoryMovieMovie m(shape);
        ASSERT_EQ(m.movie.Tracks().size(), 1u);
        EXPECT_EQ(m.movie.Tracks()[0]->GetRotation(), mx.rotation) << mx.a << " " << mx.b;
    }
}

TEST(mp4Movie, PcmSamplesOfOneFrameEach)
{
    struct Case {
        const char *type;
        uint16_t channels, bits;
        bool frames;
    };
    // Mono 16-bit samples of 2 bytes are single frames too, as FFmpeg writes them.
    for (const Case &c :
         {Case{"sowt", 1, 16, true}, Case{"sowt", 2, 16, true}, Case{"twos", 1, 8, true}, Case{"sowt", 2, 24, true}}) {
        // PcmTrack makes each sample one frame, so 2 channels of 24 bits must give a fixed size of
        // 6 bytes.
        MovieLayout shape;
        shape.tracks.push_back(PcmTrack(c.type, c.channels, c.bits, 48));
        MemoryMovieMovie m(shape);
        ASSERT_EQ(m.movie.Tracks().size(), 1u);
        CMP4Track *t = m.movie.Tracks()[0].get();
        EXPECT_EQ(t->HasPcmFrames(), c.frames) << c.type << c.channels << c.bits;
        EXPECT_EQ(t->GetSampleTable()->GetFixedSampleSize(), c.channels * c.bits / 8);
    }
}

TEST(mp4Movie, FileLevelMetadataBoxOfEitherShape)
{
    // The full box has four version and flag bytes before its children and the QuickTime box has
    // none, so the parser must tell them apart.
    for (bool fullBox : {true, false}) {
        MovieLayout shape;
        shape.tracks.push_back(VideoTrack());
        shape.fileExtra = MdtaMeta({{"com.apple.quicktime.make", "Maker"}}, fullBox);
        MemoryMovieMovie m(shape);
        EXPECT_EQ(m.movie.info.make, "Maker") << (fullBox ? "full box" : "QuickTime box");
    }
}

// The frames an edit list shows, as players present them: those whose presentation time in the track lies
// from the start of the edit's media up to its end (when no later edit shows more).
TEST(mp4Movie, EditListShowsPartOfTheTrack)
{
    struct Case {
        const char *name;
        Bytes elst;
        bool bFrames;
        int32_t count, before, after;
        int64_t first, end; // 100 ns, when something is left out
    };
    // Ten samples of 40 ms in a 1000-unit time scale (the movie's too).
    const Case cases[] = {
        {"no edit list", {}, false, 10, 0, 0, 0, 0},
        {"the whole track", Elst({{400, 0}}), false, 10, 0, 0, 0, 0},
        {"cut at the fourth frame", Elst({{280, 120}}), false, 7, 3, 0, 1200000, 4000000},
        {"cut at both ends", Elst({{200, 120}}), false, 5, 3, 2, 1200000, 3200000},
        {"a frame starting right at the end", Elst({{240, 120}}), false, 6, 3, 1, 1200000, 3600000},
        {"cut between frames", Elst({{300, 100}}), false, 7, 3, 0, 1200000, 4000000},
        {"two edits show media: no end", Elst({{200, 120}, {100, 0}}), false, 7, 3, 0, 1200000, 4000000},
        // The empty edit puts the track's times half a second later.
        {"empty edit first", Elst({{500, -1}, {280, 120}}), false, 7, 3, 0, 6200000, 9000000},
        {"64-bit entries", Elst64(280, 120), false, 7, 3, 0, 1200000, 4000000},
        {"edit at another rate", Elst({{280, 120}}, 0), false, 10, 0, 0, 0, 0},
        {"B-pictures, the usual edit", Elst({{400, 80}}), true, 10, 0, 0, 0, 0},
        {"B-pictures cut", Elst({{280, 200}}), true, 7, 3, 0, 2000000, 4800000},
        {"B-pictures cut at both ends", Elst({{200, 200}}), true, 5, 3, 2, 2000000, 4000000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MovieLayout shape;
        shape.tracks.push_back(VideoTrack(10));
        shape.tracks[0].elst = c.elst;
        if (c.bFrames)
            shape.tracks[0].extraStbl = BFrameCtts(40);
        MemoryMovieMovie m(shape);
        ASSERT_EQ(m.movie.Tracks().size(), 1u);
        CMP4Track *t = m.movie.Tracks()[0].get();
        // For the edit {280, 120} the media window is 120 to 400 ms: samples at 0, 40 and 80 are
        // hidden before it and seven remain. The first and end values include a leading empty
        // edit, so 500 ms of it turns 120 and 400 into 620 and 900.
        const CMP4Track::ShownSamples s = t->CountShownSamples();
        EXPECT_EQ(s.count, c.count);
        EXPECT_EQ(s.hiddenBefore, c.before);
        EXPECT_EQ(s.hiddenAfter, c.after);
        int32_t shown = 0;
        // Asks about each sample separately, so IsShownTime and CountShownSamples must agree.
        for (int32_t i = 0; i < 10; ++i)
            shown += t->IsShownTime(t->GetTimeTable()->GetSampleTime(i)) ? 1 : 0;
        EXPECT_EQ(shown, c.count);
        // Cases that hide nothing carry zeros as unused values for first and end, so these are not
        // compared.
        if (c.before + c.after > 0) {
            EXPECT_EQ(s.first, c.first);
            EXPECT_EQ(s.end, c.end);
        }
    }
}

// The MP4/MOV player plays each kind of movie to exactly one completion, with one decoded picture and one
// panel per video frame as FFmpeg counts them.
#include <gtest/gtest.h>

#include "foundation/PinHelpers.h"
#include "tests/mp4/player/MP4PlayerTestSupport.h"
#include "tests/platform/codecs/MediaReader.h"

using namespace mp4player;
using vokt::test::Media;

namespace {

// One row makes one test. Rows that leave out the last member keep it false and are looked up with
// Media(); only a true one goes through Fixture() and may be absent.
struct PlayCase {
    const char* name;
    const char* file;
    bool fixture = false; // a camera file of the fixtures folder
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// PlayCase; without it a failure prints the raw bytes of the struct.
void PrintTo(const PlayCase& c, std::ostream* os) { *os << c.name; }

class PlayToEnd : public ::testing::TestWithParam<PlayCase> {};

} // namespace

TEST_P(PlayToEnd, OnePictureAndOnePanelPerFrameAndOneCompletion)
{
    const PlayCase& c = GetParam();
    std::string path;
    if (c.fixture) {
        path = vokt::test::Fixture(c.file);
        // The skip returns from the test body, so an empty path never reaches the probe or the
        // player.
        if (path.empty()) GTEST_SKIP() << "camera fixture " << c.file << " is absent";
    } else {
        path = Media(c.file);
    }
    const int64_t frames = vokt::test::ProbeFrameCount(path);
    // With a count of 0, a player that presented nothing would pass the comparisons below.
    ASSERT_GT(frames, 0);
    Player p;
    ASSERT_EQ(p.Build(path), S_OK) << p.graph.ErrorText().toStdString();
    int64_t count = 0;
    ASSERT_EQ(p.graph.GetFrameCount(&count), S_OK);
    EXPECT_EQ(count, frames);
    // Cued without the player's frame alignment (a seek, which would show frame 0 twice).
    ASSERT_EQ(p.Cue(), S_OK);
    ASSERT_EQ(p.graph.Run(), S_OK) << p.graph.ErrorText().toStdString();
    EXPECT_EQ(p.WaitForCompletion(30000), 1);
    // Equality catches a dropped frame as well as a repeated one: the picture cued while paused
    // must count once, not again when the run starts.
    EXPECT_EQ(p.VideoRenderer()->FramesPresented(), frames);
    EXPECT_EQ(p.PanelRenderer()->FramesPresented(), frames);
    EXPECT_EQ(p.graph.Overlay()->FramesDrawn(), frames);
    p.graph.Stop();
}

// The lambda makes each name the test's suffix, as in PlayToEnd's "/mpeg4", so names must be
// unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(MP4Player, PlayToEnd,
                         ::testing::Values(PlayCase{"h264_bframes", "h264_aac.mp4"}, PlayCase{"mpeg4", "mpeg4.mp4"},
                                           PlayCase{"mpeg2", "mpeg2.mov"}, PlayCase{"meta", "meta.mov"},
                                           PlayCase{"nmea", "nmea.mov"}, PlayCase{"twos", "twos.mov"},
                                           PlayCase{"ac3", "ac3.mp4"}, PlayCase{"mono_pair", "mono2.mov"},
                                           PlayCase{"moov_first", "faststart.mp4"},
                                           PlayCase{"empty_edit", "edit.mp4"},
                                           PlayCase{"cut_without_encoding", "cut.mp4"},
                                           PlayCase{"cut_at_both_ends", "cut_end.mp4"},
                                           PlayCase{"phone", "mp4/phone_keys_iso6709.mov", true}),
                         [](const auto& info) { return std::string(info.param.name); });

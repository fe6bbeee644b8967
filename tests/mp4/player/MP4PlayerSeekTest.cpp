// Seeks and steps of the MP4/MOV player land on the frame they name: the picture on screen is FFmpeg's
// decoding of that frame, the panel's record is that frame's, and second steps follow the frame rate.
#include <gtest/gtest.h>

#include "foundation/PinHelpers.h"
#include "tests/mp4/player/MP4PlayerTestSupport.h"
#include "tests/platform/codecs/MediaReader.h"

using namespace mp4player;
using vokt::test::Media;

namespace {

struct SeekCase {
    const char* name;
    const char* file;
    int64_t t0; // the first frame's presentation time
};
void PrintTo(const SeekCase& c, std::ostream* os) { *os << c.name; }

class SeekAndStep : public ::testing::TestWithParam<SeekCase> {};

} // namespace

TEST_P(SeekAndStep, TheFrameOnScreenIsTheFrameNamed)
{
    const SeekCase& c = GetParam();
    const std::string path = Media(c.file);
    Player p;
    ASSERT_EQ(p.Build(path), S_OK) << p.graph.ErrorText().toStdString();
    EXPECT_EQ(p.graph.FirstFrameTime(), c.t0);
    int64_t count = 0;
    ASSERT_EQ(p.graph.GetFrameCount(&count), S_OK);
    ASSERT_EQ(p.graph.Pause(), S_OK) << p.graph.ErrorText().toStdString();
    EXPECT_EQ(p.Frame(), 0);
    ASSERT_EQ(p.ShownFrame(0), 0);
    EXPECT_GE(PictureMatch(p, path, 0), 40.0);

    struct Move {
        int kind; // 0 seek to frame, 1 step frames
        int64_t value;
        int64_t expect;
    };
    const Move moves[] = {{0, 3, 3},
                          {1, 1, 4},
                          {1, -1, 3},
                          {0, count / 2 + 1, count / 2 + 1},
                          {1, 5, count / 2 + 6},
                          {0, count - 2, count - 2},
                          {1, 5, count - 1},  // past the end: the last frame
                          {1, 1, count - 1},  // at the last frame a step forward stays
                          {0, count + 40, count - 1},
                          {0, 0, 0},
                          {1, -1, 0}}; // at the first frame a step back stays
    for (const Move& m : moves) {
        SCOPED_TRACE(testing::Message() << (m.kind ? "step " : "seek ") << m.value);
        const HRESULT hr = m.kind == 0 ? p.graph.SeekToFrame(m.value) : p.graph.StepFrames(m.value);
        EXPECT_TRUE(SUCCEEDED(hr));
        EXPECT_EQ(p.Frame(), m.expect);
        ASSERT_EQ(p.ShownFrame(m.expect), m.expect);
        EXPECT_GE(PictureMatch(p, path, m.expect), 40.0);
    }
    // At the last frame running does not start.
    ASSERT_EQ(p.graph.SeekToFrame(count - 1), S_OK);
    EXPECT_EQ(p.graph.Run(), E_FAIL);
    p.graph.Stop();
}

INSTANTIATE_TEST_SUITE_P(MP4Player, SeekAndStep,
                         ::testing::Values(SeekCase{"bframes", "h264_aac.mp4", 800000},
                                           SeekCase{"empty_edit", "edit.mp4", 4000000},
                                           // The frames the edit lists show begin 0.44 s into the track.
                                           SeekCase{"cut_without_encoding", "cut.mp4", 4400000},
                                           SeekCase{"cut_at_both_ends", "cut_end.mp4", 4400000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MP4Player, SecondStepsFollowTheFrameRate)
{
    Player p;
    ASSERT_EQ(p.Build(Media("long2997.mp4")), S_OK) << p.graph.ErrorText().toStdString();
    EXPECT_EQ(p.graph.FrameRateCode(), 4);
    ASSERT_EQ(p.graph.Pause(), S_OK);
    struct Step {
        int64_t seconds, expect;
    } steps[] = {{60, 1798}, {-60, 0}, {16, 480}, {17, 989}, {-1, 959}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.seconds);
        EXPECT_TRUE(SUCCEEDED(p.graph.StepSeconds(s.seconds)));
        EXPECT_EQ(p.Frame(), s.expect);
        EXPECT_EQ(p.ShownFrame(s.expect), s.expect);
    }
    p.graph.Stop();

    Player q;
    ASSERT_EQ(q.Build(Media("f24.mp4")), S_OK) << q.graph.ErrorText().toStdString();
    EXPECT_EQ(q.graph.FrameRateCode(), 1);
    ASSERT_EQ(q.graph.Pause(), S_OK);
    EXPECT_EQ(q.graph.StepSeconds(1), E_FAIL);
    EXPECT_EQ(q.Frame(), 0);
    q.graph.Stop();
}

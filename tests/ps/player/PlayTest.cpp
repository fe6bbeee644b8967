// The program-stream player graph plays each kind of file to one completion: every frame decoded and
// shown, one panel per frame, the audio at the renderer.
#include <gtest/gtest.h>

#include "tests/ps/PsProbe.h"
#include "tests/ps/PsTestMedia.h"
#include "tests/ps/player/PsPlayerSupport.h"

using namespace psplayer;
using vokt::test::Media;
using vokt::test::RunCommand;

namespace {

// variant chooses between the generated variants and the plain media files; PathOf ignores it for
// psmux.mpg, which is made on first use.
struct PlayCase {
    const char* name;
    bool variant;
};
// GoogleTest finds this by argument lookup and prints the file name for a failing case.
void PrintTo(const PlayCase& c, std::ostream* os) { *os << c.name; }

std::string PathOf(const PlayCase& c)
{
    if (std::string(c.name) == "psmux.mpg") return PsMuxMpg();
    return c.variant ? pstest::Variant(c.name) : Media(c.name);
}

int FfprobeFrames(const std::string& path)
{
    // Counts by decoding the whole video stream, independently of the player. The output is the
    // bare number; without one std::stoi throws and the test fails.
    return std::stoi(RunCommand("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                "stream=nb_read_frames -of default=nw=1:nk=1 '" +
                                path + "'"));
}

class PlayToEnd : public ::testing::TestWithParam<PlayCase> {};

} // namespace

TEST_P(PlayToEnd, EveryFrameShownWithItsPanelAndOneCompletion)
{
    const std::string path = PathOf(GetParam());
    Player p;
    ASSERT_EQ(p.Build(path), S_OK) << p.graph.ErrorText().toStdString();
    p.Unpaced();
    ASSERT_EQ(p.Start(), S_OK) << p.graph.ErrorText().toStdString();
    // Waiting goes on for a short while after the first completion, so a second one would be
    // counted too.
    EXPECT_EQ(p.WaitForCompletion(60000), 1);
    const int frames = FfprobeFrames(path);
    EXPECT_EQ(p.VideoFrames(), frames);
    EXPECT_EQ(p.MetaFrames(), frames);
    // Panels drawn before Start are subtracted; cuedPanels holds their number.
    EXPECT_EQ(int64_t(p.Panels().size()) - p.cuedPanels, frames);
    ASSERT_NE(p.AudioRenderer(), nullptr);
    EXPECT_GT(p.AudioRenderer()->FramesPlayed(), 0);
}

INSTANTIATE_TEST_SUITE_P(Files, PlayToEnd,
                         ::testing::Values(PlayCase{"pal_ari.MOD", true}, PlayCase{"ntsc_ari.MOD", true},
                                           PlayCase{"ps.vob", false}, PlayCase{"ps_mp2.mod", false},
                                           PlayCase{"ps_lpcm.mpg", false}, PlayCase{"psmux.mpg", false}),
                         [](const auto& info) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // names: ps.vob becomes ps_vob.
                             std::string n = info.param.name;
                             for (char& c : n)
                                 if (!isalnum(uint8_t(c))) c = '_';
                             return n;
                         });

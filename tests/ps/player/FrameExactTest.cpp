// Frame steps of the paused program-stream player, with and without B pictures: after every step the
// picture on screen is FFmpeg's decode of the frame the step reaches, and the panel on screen names that
// frame (its time-stamp line and its record), across GOP starts in both directions.
#include <gtest/gtest.h>

#include "tests/ps/PsFrameOracle.h"
#include "tests/ps/player/PsPlayerSupport.h"

using namespace psplayer;
using pstest::ClipOracle;

namespace {

struct ClipCase {
    const pstest::ShortClip* clip;
    int width, height;
};
void PrintTo(const ClipCase& c, std::ostream* os) { *os << c.clip->name; }

class PsFrameSteps : public ::testing::TestWithParam<ClipCase> {};

// Waits for both renderers to show a new picture of the target's time (the first frame of a restart)
// and checks picture and panel against frame n.
template <class Op> void Expect(Player& p, const ClipOracle& o, int n, const char* what, Op op)
{
    SCOPED_TRACE(std::string(what) + ", frame " + std::to_string(n));
    p.ClearPanels();
    const int64_t video = p.VideoRenderer()->FramesPresented(), meta = p.MetaRenderer()->FramesPresented();
    ASSERT_EQ(op(), S_OK);
    CPSVideoMetaTrans::PanelFrame panel;
    bool shown = false;
    QElapsedTimer t;
    t.start();
    while (!shown && t.elapsed() < 4000) {
        Pump(5);
        if (p.VideoRenderer()->FramesPresented() <= video || p.MetaRenderer()->FramesPresented() <= meta) continue;
        // The same frame's time, give or take the rounding of its decoder (a tick or so).
        const REFERENCE_TIME at = p.MetaRenderer()->CurrentImageTime();
        if (std::llabs(p.VideoRenderer()->CurrentImageTime() - at) > 1000) continue;
        for (const auto& f : p.Panels())
            if (f.start == at) panel = f, shown = true;
    }
    ASSERT_TRUE(shown) << "no picture with its panel came: video " << p.VideoRenderer()->FramesPresented() - video
                       << " new, at " << p.VideoRenderer()->CurrentImageTime() << "; panel "
                       << p.MetaRenderer()->FramesPresented() - meta << " new, at "
                       << p.MetaRenderer()->CurrentImageTime() << "; " << o.PictureIsNot(p.VideoRenderer()->CurrentImage(), n);
    EXPECT_EQ(o.PictureIsNot(p.VideoRenderer()->CurrentImage(), n), "");
    EXPECT_EQ(panel.texts.pts, o.PtsLine(n));
    EXPECT_EQ(panel.texts.time, o.Time(n));
}

} // namespace

TEST_P(PsFrameSteps, EveryStepShowsTheNextFrameWithItsPanel)
{
    const ClipCase& c = GetParam();
    const std::string path = pstest::MakeShortClip(*c.clip);
    const ClipOracle o(path, c.width, c.height);
    ASSERT_TRUE(o.Complete());
    Player p;
    ASSERT_EQ(p.Build(path), S_OK) << p.graph.ErrorText().toStdString();
    p.Unpaced();
    ASSERT_EQ(p.graph.Pause(), S_OK);
    Expect(p, o, 0, "seek to 0", [&] { return p.graph.SeekToFrame(0); });
    for (int n = 1; n <= 50; ++n) {
        Expect(p, o, n, "forward", [&] { return p.graph.StepFrame(true); });
        if (HasFailure()) return;
    }
    for (int n = 49; n >= 0; --n) {
        Expect(p, o, n, "back", [&] { return p.graph.StepFrame(false); });
        if (HasFailure()) return;
    }
    // GOP starts, then the first step after each.
    for (size_t g = 1; g < 3; ++g) {
        int first = 0;
        while (first < o.Frames() && o.pts[size_t(first)] != o.gops[g].firstPts) ++first;
        Expect(p, o, first, "GOP forward", [&] { return p.graph.StepGop(true); });
        Expect(p, o, first + 1, "forward after a GOP step", [&] { return p.graph.StepFrame(true); });
        Expect(p, o, first, "back after a GOP step", [&] { return p.graph.StepFrame(false); });
        Expect(p, o, first - 1, "back over the GOP start", [&] { return p.graph.StepFrame(false); });
        Expect(p, o, first, "forward over the GOP start", [&] { return p.graph.StepFrame(true); });
        if (HasFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Clips, PsFrameSteps,
                         ::testing::Values(ClipCase{&pstest::kPalIp, 720, 576}, ClipCase{&pstest::kNtscB, 720, 480}),
                         [](const auto& info) { return std::string(info.param.clip == &pstest::kPalIp ? "PalIP" : "NtscB"); });

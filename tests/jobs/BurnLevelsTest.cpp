// The grey levels every family's burn-in draws its text and outline with, as the settings give them: the
// percentages taken of 235, never above 235 however large a percentage the settings hold. The MP4 layer's
// drawing options are handed levels, which they keep up to 235.
#include <gtest/gtest.h>
#include <type_traits>
#include <utility>

#include "jobs/BurnInJobs.h"
#include "mp4/MP4BurnItems.h"
#include "options/AppSettings.h"

namespace {

using Levels = std::pair<uint32_t, uint32_t>;

// A family's burn-in job given the settings as its set-up gives them: its text and outline levels.
template <class Job> Levels JobLevels(const AppSettings& s)
{
    Job job;
    if constexpr (std::is_same_v<Job, CMP4BurnInGraph>) SetFamilyDrawing(job, s, 0, Mp4Positions(s));
    else SetFamilyDrawing(job, s, 0);
    return {job.TextLevel(), job.OutlineLevel()};
}

} // namespace

TEST(BurnLevels, TextAndOutlineLevelsOfEveryFamilyArePercentOf235)
{
    struct Case {
        uint32_t text, outline;            // as the settings hold them
        uint32_t textLevel, outlineLevel;  // what the burn-in jobs draw with
        uint32_t textKept, outlineKept;    // what the drawing options keep of the same numbers given as levels
    } const cases[] = {
        {0, 0, 0, 0, 0, 0},
        {50, 50, 117, 117, 50, 50},
        {80, 40, 188, 94, 80, 40},
        {100, 40, 235, 94, 100, 40},
        {200, 0, 235, 0, 200, 0},
        {300, 240, 235, 235, 235, 235},
        {18276457, 18276457, 235, 235, 235, 235},
        // 235 times this passes 2^32: a level cut to 32 bits before the clamp would be 0.
        {1827645658, 1827645658, 235, 235, 235, 235},
        {0xFFFFFFFFu, 0xFFFFFFFFu, 235, 235, 235, 235},
    };
    const std::pair<const char*, Levels (*)(const AppSettings&)> jobs[] = {
        {"HDV", JobLevels<CM2TBurnInGraph>},
        {"AVCHD", JobLevels<CAVCBurnInGraph>},
        {"program stream", JobLevels<CPSBurnInGraph>},
        {"MP4", JobLevels<CMP4BurnInGraph>},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.text << " / " << c.outline);
        AppSettings s;
        s.BurnTB = int(c.text);
        s.BurnOB = int(c.outline);
        for (const auto& [family, levels] : jobs) EXPECT_EQ(levels(s), Levels(c.textLevel, c.outlineLevel)) << family;
        for (const MP4DrawTarget target : {MP4DrawTarget::Layer, MP4DrawTarget::Alpha}) {
            MP4DrawingOptions o(target);
            o.SetTextLevels(c.text, c.outline, 40, false);
            EXPECT_EQ(Levels(o.textLevel, o.outlineLevel), Levels(c.textKept, c.outlineKept));
        }
    }
}

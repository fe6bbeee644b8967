// The grey levels of every HDV and program-stream burn-in job: percent of 235, clamped at 235 for any
// percentage the owner passes, however large.
#include <gtest/gtest.h>

#include "foundation/BurnInJobOptions.h"

TEST(BurnInJobOptions, TextLevelsArePercentOf235AndClamp)
{
    struct Case {
        uint32_t percent, level;
    } const cases[] = {{0, 0}, {50, 117}, {80, 188}, {100, 235}, {200, 235}, {18276457, 235}, {0xFFFFFFFFu, 235}};
    for (const Case &c : cases) {
        CBurnInJobOptions o;
        o.SetTextLevels(c.percent, c.percent, 0, false);
        EXPECT_EQ(o.TextLevel(), c.level) << c.percent;
        EXPECT_EQ(o.OutlineLevel(), c.level) << c.percent;
    }
}

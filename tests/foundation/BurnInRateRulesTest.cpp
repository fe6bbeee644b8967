// The picture-rate and frame-size rules the HDV, AVCHD, program-stream and MP4 burn-in jobs share before
// they build an MPEG-2 output, and the time shift every family keeps.
#include <gtest/gtest.h>

#include <array>

#include "foundation/BurnInOutput.h"
#include "foundation/TimeShift.h"
#include "QStringPrinter.h"

// An empty text means the rate is taken. A refusal is compared word for word, so the rate must be
// printed with three decimals: a duration of 417083 gives 10000000 / 417083 = 23.976.
TEST(BurnInRateRules, MpgOutputsTakeOnlyTheirRates)
{
    // Durations one unit either side of a rate are listed because rounding can land on both:
    // 333666 and 333667 are both 29.97, while 333333 is 30 and refused for a DVD.
    struct Case {
        int32_t type;
        REFERENCE_TIME duration;
        const char* failure; // empty: taken
    } const cases[] = {
        {kBurnMpgDvd, 333666, ""},
        {kBurnMpgDvd, 333667, ""},
        {kBurnMpgDvd, 400000, ""},
        {kBurnMpgDvd, 166832, ""},
        {kBurnMpgDvd, 166834, ""},
        {kBurnMpgDvd, 200000, ""},
        {kBurnMpgDvd, 417083, "The frame rate of the source video is 23.976 which is not DVD compliant"},
        {kBurnMpgDvd, 333333, "The frame rate of the source video is 30.000 which is not DVD compliant"},
        {kBurnMpgDvd, 166666, "The frame rate of the source video is 60.000 which is not DVD compliant"},
        {kBurnMpg, 417084, ""},
        {kBurnMpg, 416667, ""},
        {kBurnMpg, 333334, ""},
        {kBurnMpg, 166667, ""},
        {kBurnMpg, 500000,
         "The frame rate of the source video is 20.000 which is not compliant with MPEG-2 table 6.4. The frame rate "
         "must be one of 23.976, 24, 25, 29.970, 30, 50, 59.940 or 60."},
        {kBurnAvi, 500000, ""},
        {kBurnWmv, 123456, ""},
    };
    for (const Case& c : cases) {
        // Durations count units of 100 ns, so this division gives pictures per second, for example
        // exactly 20 for 500000.
        const double rate = 10000000.0 / double(c.duration);
        EXPECT_EQ(MpgRateFailure(c.type, c.duration, rate), QString::fromLatin1(c.failure))
            << c.type << " " << c.duration;
    }
}

// A DVD's pictures come at 29.97 or 25 a second: any other rate is converted to the nearer system (25 from
// 24.5 to 25.5 and from a half, a third or a quarter of 25), and gets its frame.
TEST(BurnInRateRules, DvdFrameFollowsTheTelevisionSystem)
{
    struct Case {
        REFERENCE_TIME duration;
        bool known;
        int width, height;
        // A change of 0 goes with the durations already at a DVD rate: 333666, 333667 and 400000.
        // The other rows ask for 25 or 29.
        int32_t change; // the rate change of pictures of that duration reaching a DVD's encoder
    } const cases[] = {
        {333666, true, 720, 480, 0},  {333667, true, 720, 480, 0},   {166832, true, 720, 480, 29},
        {166834, true, 720, 480, 29}, {400000, true, 720, 576, 0},   {200000, true, 720, 576, 29},
        {166831, true, 720, 480, 29}, {333333, true, 720, 480, 29},  {417083, true, 720, 480, 29},
        {416666, true, 720, 480, 29}, {166666, true, 720, 480, 29},  {393701, true, 720, 576, 25},
        {408000, true, 720, 576, 25}, {800000, true, 720, 576, 25},  {1200000, true, 720, 576, 25},
        {666667, true, 720, 480, 29}, {0, false, 0, 0, 29},
    };
    for (const Case& c : cases) {
        // Both start at 0, so the row for duration 0 also accepts a call that returns false and
        // writes nothing.
        int w = 0, h = 0;
        EXPECT_EQ(DvdFrameSize(c.duration, &w, &h), c.known) << c.duration;
        EXPECT_EQ(w, c.width) << c.duration;
        EXPECT_EQ(h, c.height) << c.duration;
        EXPECT_EQ(DvdRateChange(c.duration), c.change) << c.duration;
    }
}

TEST(BurnInRateRules, HighRateMpgRefusesFramesOver1280x720)
{
    const QString refused = MpgFrameSizeFailure(kBurnMpg, 166833, false, 1920, 1080, 59.94);
    EXPECT_TRUE(refused.startsWith(QStringLiteral("The MPEG-2 video encoding frame size is too large for this frame "
                                                  "rate. The MPEG-2 encoder can only encode frame rates of 59.940 ")));
    EXPECT_TRUE(refused.contains(QStringLiteral("in the \"MPG\" settings tick"))) << refused.toStdString();
    // The height is exactly at the limit here, so the width of 1440 alone must cause the refusal.
    EXPECT_TRUE(MpgFrameSizeFailure(kBurnMpgDvd, 200000, false, 1440, 720, 50.0)
                    .contains(QStringLiteral("in the \"MPG for DVD\" settings tick")));
    // One line over the limit is enough, even with the width at exactly 1280.
    EXPECT_TRUE(MpgFrameSizeFailure(kBurnMpg, 200000, false, 1280, 721, 50.0).size() > 0);

    // The limit itself still passes: 1280x720 is the largest frame taken at this rate.
    EXPECT_EQ(MpgFrameSizeFailure(kBurnMpg, 166833, false, 1280, 720, 59.94), QString());
    EXPECT_EQ(MpgFrameSizeFailure(kBurnMpgDvd, 200000, true, 1920, 1080, 50.0), QString()); // halved
    // At 29.97 pictures a second the limit does not apply, so a full 1920x1080 frame passes.
    EXPECT_EQ(MpgFrameSizeFailure(kBurnMpg, 333666, false, 1920, 1080, 29.97), QString());
    // AVI and WMV outputs are outside this rule, whatever their rate and size.
    EXPECT_EQ(MpgFrameSizeFailure(kBurnAvi, 166833, false, 1920, 1080, 59.94), QString());
    EXPECT_EQ(MpgFrameSizeFailure(kBurnWmv, 166833, false, 1920, 1080, 59.94), QString());
}

TEST(BurnInRateRules, TimeShiftIsOnOnlyWhenAskedAndNotZero)
{
    // The nines show that all six values are overwritten even when the result is false.
    std::array<int32_t, 6> kept{9, 9, 9, 9, 9, 9};
    EXPECT_FALSE(KeepTimeShift(kept, true, 0, 0, 0, 0, 0, 0));
    EXPECT_EQ(kept, (std::array<int32_t, 6>{}));
    // The values are kept although the shift is not asked for; only the result says whether it is
    // on.
    EXPECT_FALSE(KeepTimeShift(kept, false, 1, -2, 3, -4, 5, -6));
    EXPECT_EQ(kept, (std::array<int32_t, 6>{1, -2, 3, -4, 5, -6}));
    int32_t plain[6] = {};
    // A single value is enough to turn the shift on, the last one and a negative one included.
    EXPECT_TRUE(KeepTimeShift(plain, true, 0, 0, 0, 0, 0, -1));
    EXPECT_EQ(plain[5], -1);
    // The same array is filled again, so the -1 left by the call before must become 0.
    EXPECT_TRUE(KeepTimeShift(plain, true, 2, 0, 0, 0, 0, 0));
    EXPECT_EQ(plain[0], 2);
    EXPECT_EQ(plain[5], 0);
}

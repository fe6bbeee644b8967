// Timecode arithmetic, calendar helpers and the small parsers shared by every family.
#include <QLocale>
#include <gtest/gtest.h>

#include "foundation/Timecode.h"

namespace {

// One timecode label, used for the expected values and as the place FramesToTimecode writes its
// four parts to.
struct Label {
    int32_t h, m, s, f;
};

TEST(TimecodeTest, LabelsToFramesAndBack)
{
    struct Case {
        Label tc;
        FrameRateCode code;
        int64_t frames;
    };
    // Codes 4 and 8 skip label numbers at each minute not divisible by ten: two for code 4, four
    // for code 8. Ten minutes at code 4 are 10 × 60 × 30 − 9 × 2 = 17982 frames, and an hour is
    // 108000 − 54 × 2 = 107892. The other codes here count plainly: 10:20:30:05 at code 2 is 37230
    // × 25 + 5 = 930755.
    const Case cases[] = {
        {{0, 10, 0, 0}, 4, 17982},     {{1, 0, 0, 0}, 4, 107892},  {{0, 1, 0, 2}, 4, 1800},
        {{0, 1, 0, 4}, 8, 3600},       {{1, 0, 0, 0}, 2, 90000},   {{0, 0, 59, 29}, 4, 1799},
        {{23, 59, 59, 29}, 4, 2589407}, {{0, 10, 0, 0}, 8, 35964}, {{10, 20, 30, 5}, 2, 930755},
        {{0, 0, 1, 0}, 1, 24},          {{0, 0, 1, 0}, 7, 60},      {{0, 0, 1, 0}, 5, 48},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.tc.h << ":" << c.tc.m << ":" << c.tc.s << ":" << c.tc.f << " code "
                                        << c.code);
        EXPECT_EQ(TimecodeToFrames(c.tc.h, c.tc.m, c.tc.s, c.tc.f, c.code), c.frames);
        Label back{};
        // The hours come back twice, as the return value and through the first reference; the
        // check here reads the return value.
        EXPECT_EQ(FramesToTimecode(c.code, c.frames, back.h, back.m, back.s, back.f), c.tc.h);
        EXPECT_EQ(back.m, c.tc.m);
        EXPECT_EQ(back.s, c.tc.s);
        EXPECT_EQ(back.f, c.tc.f);
    }
    // The dropped label maps onto the frames before the first real label of its minute.
    EXPECT_EQ(TimecodeToFrames(0, 1, 0, 0, 4), 1798);
}

TEST(TimecodeTest, FramesWrapIntoOneDay)
{
    struct Case {
        FrameRateCode code;
        int64_t frames;
        Label tc;
    };
    // A day is 24 × 107892 = 2589408 frames at code 4 and 86400 × 25 = 2160000 at code 2. A count
    // of exactly one day is therefore midnight again, and −1 is the last label of the day before.
    const Case cases[] = {
        {4, -1, {23, 59, 59, 29}}, {4, 2589408, {0, 0, 0, 0}}, {2, -1, {23, 59, 59, 24}},
        {2, 2160005, {0, 0, 0, 5}}, {8, 3600, {0, 1, 0, 4}},    {4, 17982, {0, 10, 0, 0}},
    };
    for (const Case& c : cases) {
        Label l{};
        FramesToTimecode(c.code, c.frames, l.h, l.m, l.s, l.f);
        EXPECT_EQ((std::array<int32_t, 4>{l.h, l.m, l.s, l.f}), (std::array<int32_t, 4>{c.tc.h, c.tc.m, c.tc.s, c.tc.f}))
            << "code " << c.code << " frames " << c.frames;
    }
    Label l{};
    FramesToTimecodeFps(30, true, 1800, l.h, l.m, l.s, l.f);
    EXPECT_EQ(l.f, 2);
    FramesToTimecodeFps(29, false, 30, l.h, l.m, l.s, l.f); // unknown rates count as 30
    EXPECT_EQ(l.s, 1);
}

TEST(TimecodeTest, SecondsAndUnknownCodesCountAsDropFrame)
{
    // A minute is 1800 − 2 = 1798 frames here, the number of the label just dropped, while the
    // first real label of that minute is frame 1800.
    EXPECT_EQ(SecondsToFrames(4, 60), 1798);
    EXPECT_EQ(SecondsToFrames(4, 600), 17982);
    EXPECT_EQ(SecondsToFrames(8, 60), 3596);
    EXPECT_EQ(SecondsToFrames(2, 60), 1500);
    // Seconds are read from the label, so 60 is first reached at frame 1800. At a dropped minute
    // this does not undo SecondsToFrames, which gives 1798 for 60.
    EXPECT_EQ(FramesToSeconds(4, 1800), 60);
    EXPECT_EQ(FramesToSeconds(4, 1799), 59);
    EXPECT_EQ(FramesToSeconds(2, 90000), 3600);
    // Codes below, above and far outside the known range must all give the code 4 results.
    for (FrameRateCode odd : {0, 9, -3}) {
        EXPECT_EQ(TimecodeToFrames(0, 10, 0, 0, odd), 17982);
        EXPECT_EQ(SecondsToFrames(odd, 600), 17982);
        EXPECT_EQ(FramesToSeconds(odd, 1800), 60);
        Label l{};
        FramesToTimecode(odd, 1800, l.h, l.m, l.s, l.f);
        EXPECT_EQ(l.f, 2);
    }
}

TEST(TimecodeTest, CalendarHelpers)
{
    // DayOfWeek takes month, year, day, while DayOfYear below takes day, month, year.
    EXPECT_EQ(DayOfWeek(1, 2024, 1), 1); // Monday
    EXPECT_EQ(DayOfWeek(2, 2024, 29), 4);
    // 1 March is 31 + 29 + 1 = 61 in the leap year 2000, but 60 in 1900, as a century year is a
    // leap year only when divisible by 400.
    EXPECT_EQ(DayOfYear(1, 3, 2000), 61);
    EXPECT_EQ(DayOfYear(1, 3, 1900), 60);
    EXPECT_EQ(DayOfYear(31, 12, 2023), 365);
    EXPECT_EQ(Gcd(1080, 1920), 120);
    EXPECT_EQ(GcdUnsigned(720, 576), 144u);
    EXPECT_EQ(Gcd64(30000, 1001), 1u);
    uint64_t a = 0x300000000ULL, b = 4;
    // Both numbers shrink in place by the same factor, which keeps their ratio: here each is
    // divided by 4, the least power of two that brings the first under 2^32.
    ScaleTo32Bits(a, b);
    EXPECT_EQ(a, 0xC0000000ULL);
    EXPECT_EQ(b, 1u);

    // Zone-free normalisation: a day of 32 rolls over, and no daylight-saving hour is skipped.
    CivilTime t{2023, 12, 31, 23 + 1, 30, 0};
    // The fields are corrected in place and the same moment is returned as seconds. Hour 24
    // carries into the day, then the month and the year.
    const int64_t secs = NormaliseCivilTime(t);
    EXPECT_EQ((std::array<int64_t, 6>{t.year, t.month, t.day, t.hour, t.minute, t.second}),
              (std::array<int64_t, 6>{2024, 1, 1, 0, 30, 0}));
    // On this date many European zones jump from 02:00 to 03:00, so a conversion through local
    // time could lose 02:00.
    CivilTime before{2024, 3, 31, 1, 59, 59}, after{2024, 3, 31, 2, 0, 0};
    EXPECT_EQ(NormaliseCivilTime(after) - NormaliseCivilTime(before), 1);
    EXPECT_EQ(after.hour, 2);
    const CivilTime back = CivilFromSeconds(secs);
    EXPECT_EQ(back.year, 2024);
    EXPECT_EQ(back.minute, 30);
    // A negative field borrows: one second before midnight on 1 January lands on 31 December of
    // the previous year.
    CivilTime neg{2024, 1, 1, 0, 0, -1};
    NormaliseCivilTime(neg);
    EXPECT_EQ((std::array<int64_t, 3>{neg.year, neg.month, neg.day}), (std::array<int64_t, 3>{2023, 12, 31}));
}

TEST(TimecodeTest, TextHelpers)
{
    int32_t v = 0;
    // Blanks and tabs around the digits are ignored.
    EXPECT_TRUE(ParseHexText(" 1f\t", v));
    EXPECT_EQ(v, 31);
    // Too many digits clamp to the largest int32_t and still count as success.
    EXPECT_TRUE(ParseHexText("FFFFFFFFFF", v));
    EXPECT_EQ(v, 0x7FFFFFFF);
    // A known value shows that a failed parse leaves the output as it was.
    v = 5;
    EXPECT_FALSE(ParseHexText("", v));
    EXPECT_FALSE(ParseHexText("  ", v));
    EXPECT_FALSE(ParseHexText("1g", v));
    EXPECT_EQ(v, 5);

    char out[8];
    const char* text = "a,b";
    // The result points past the comma, ready for the next call. After the last token it points at
    // the terminating zero, and a call from there returns null.
    const char* next = NextCommaToken(text, sizeof out, out);
    EXPECT_STREQ(out, "a");
    EXPECT_EQ(next, text + 2);
    const char* one = "a";
    next = NextCommaToken(one, sizeof out, out);
    EXPECT_STREQ(out, "a");
    EXPECT_EQ(next, one + 1);
    EXPECT_EQ(NextCommaToken(next, sizeof out, out), nullptr);
    EXPECT_EQ(NextCommaToken("", sizeof out, out), nullptr);
    const char* longer = "abcdef,x";
    // Four bytes hold three characters and the terminator. The scan stops there, not at the comma,
    // so the next call would start at "d".
    next = NextCommaToken(longer, 4, out); // the output fills up
    EXPECT_STREQ(out, "abc");
    EXPECT_EQ(next, longer + 3);

    uint32_t f[6];
    // The return value is the number of fields read, or 0 when the layout does not match. Years
    // stay two digits, as written.
    EXPECT_EQ(ParseDateTimeText("24-05-18 14.30.15", f[0], f[1], f[2], f[3], f[4], f[5]), 6);
    EXPECT_EQ((std::array<uint32_t, 6>{f[0], f[1], f[2], f[3], f[4], f[5]}),
              (std::array<uint32_t, 6>{24, 5, 18, 14, 30, 15}));
    // The time must be separated by dots; colons make the whole text fail.
    EXPECT_EQ(ParseDateTimeText("24-05-18 14:30:15", f[0], f[1], f[2], f[3], f[4], f[5]), 0);
    EXPECT_EQ(ParseDateText("18-05-24", f[0], f[1], f[2]), 3);
    EXPECT_EQ(ParseDateText("18-05-2", f[0], f[1], f[2]), 0);
    EXPECT_EQ(ParseDateText("1a-05-24", f[0], f[1], f[2]), 0);

    // Fixes the default locale so the separators do not depend on the machine running the test.
    QLocale::setDefault(QLocale::c());
    QString s;
    FormatGroupedUInt64(s, 1234567);
    // Seven digits and two group separators.
    EXPECT_EQ(s.size(), 9);
    EXPECT_TRUE(s.startsWith("1")) << s.toStdString();
    EXPECT_TRUE(s.endsWith("567")) << s.toStdString();
    FormatGroupedFloat(s, 1234.5f, 2);
    EXPECT_TRUE(s.endsWith("50")) << s.toStdString();
    EXPECT_EQ(s.size(), 8);
    FormatGroupedFloat(s, 0.5f, 2); // no leading zero, as the number format asks
    EXPECT_EQ(s.size(), 3);
    EXPECT_TRUE(s.endsWith("50")) << s.toStdString();
    // −2.25 lies midway between two one-decimal values, so only the start is checked and the
    // rounding direction stays open.
    FormatGroupedFloat(s, -2.25f, 1);
    EXPECT_TRUE(s.startsWith("-2")) << s.toStdString();
    FormatGroupedUInt64(s, 999);
    EXPECT_EQ(s.toStdString(), "999");
}

TEST(TimecodeTest, ShutterSnapping)
{
    InitShutterSpeedTables();
    const double unit = 1.0; // 1 / value gives N directly for values above 1 with a unit of 1/N^2
    struct Case {
        uint32_t n;
        FrameRateCode code;
        uint32_t want;
    };
    // N chosen through the value: unit × value = 1 / N.
    const Case cases[] = {
        {110, 3, 100}, {97, 3, 100}, {95, 3, 90}, {20000, 3, 15000}, {120, 2, 120}, {16, 2, 12},
    };
    for (const Case& c : cases) {
        // Large enough to stay clear of the smallest values, which are treated differently below.
        const uint32_t value = 1000;
        const double u = 1.0 / (static_cast<double>(c.n) * value);
        EXPECT_EQ(NearestShutterSpeed(u, value, c.code), c.want) << "N " << c.n;
    }
    // With a unit of 1.0 the formula would give N of at most 1, so these results show that values
    // 1 to 3 map straight to fixed speeds.
    EXPECT_EQ(NearestShutterSpeed(unit, 1, 2), 10000u);
    EXPECT_EQ(NearestShutterSpeed(unit, 2, 2), 6000u);
    EXPECT_EQ(NearestShutterSpeed(unit, 3, 2), 4000u);
    EXPECT_EQ(NearestShutterSpeed(unit, 4, 2), 0u); // N = 0
    // A value of 0 has no speed and is never divided by.
    EXPECT_EQ(NearestShutterSpeed(0.000064, 0, 2), 0u);
    // 625/50 line period: 1/50 s is 312.5 lines.
    EXPECT_EQ(NearestShutterSpeed(0.000064, 312, 2), 50u);
}

} // namespace

// The HDV camera values and their texts, from DV-style packs.
#include <gtest/gtest.h>

#include <functional>

#include "hdv/HdvCameraValues.h"
#include "tests/foundation/QStringPrinter.h"

using namespace hdv;

namespace {

struct Item {
    const char* name;
    // A std::function holds both the plain formatters and the time code lambdas, which capture two
    // further arguments.
    std::function<ValueText(Pack)> format;
    std::array<uint8_t, 5> pack;
    ValueText::Kind kind;
    const char* text;
};

} // namespace

TEST(HdvCameraValues, ItemTextsFromTheirPacks)
{
    auto tc = [](FrameRateCode code, int notation) {
        return [=](Pack p) { return TimecodeValue(p, code, notation); };
    };
    // Absent marks a field that holds no information, Unknown a code that has no text. Fields
    // share bytes: gain is the low half of byte 2 in steps of 3 dB (-3 + 14 * 3 = 39) and exposure
    // the high half. White balance has its mode in the top three bits, so 0x64 is mode 3, light 4.
    // Focus 0x8B has the manual bit set, then 2 and exponent 3: 2 * 10^3 cm, shown as 20. Time
    // code frames 0xFF keep the digits 3 and 15, hence 315.
    const Item items[] = {
        {"time code at 30", tc(3, 1), {0x13, 0x04, 0x03, 0x02, 0x01}, ValueText::Value, "01:02:03:04"},
        {"time code 29.97, notation 1", tc(4, 1), {0x13, 0x44, 0x03, 0x02, 0x01}, ValueText::Value, "01;02;03;04"},
        {"time code 29.97, notation 0", tc(4, 0), {0x13, 0x44, 0x03, 0x02, 0x01}, ValueText::Value, "01:02:03;04"},
        {"time code digits as they stand", tc(3, 0), {0x13, 0xFF, 0x03, 0x02, 0x01}, ValueText::Value,
         "01:02:03:315"},
        {"time code absent", tc(3, 0), {0x13, 0xFF, 0xFF, 0x02, 0x01}, ValueText::Absent, ""},
        {"user bits", UserBitsValue, {0x14, 0x12, 0x34, 0x56, 0x78}, ValueText::Value, "78:56:34:12"},
        {"iris f2.0", IrisValue, {0x70, 8, 0, 0, 0}, ValueText::Value, "f2.0"},
        {"iris f9.6", IrisValue, {0x70, 26, 0, 0, 0}, ValueText::Value, "f9.6"},
        {"iris f10", IrisValue, {0x70, 27, 0, 0, 0}, ValueText::Value, "f10"},
        {"iris f181", IrisValue, {0x70, 60, 0, 0, 0}, ValueText::Value, "f181"},
        {"iris f<1", IrisValue, {0x70, 61, 0, 0, 0}, ValueText::Value, "f<1"},
        {"iris CLOSE", IrisValue, {0x70, 62, 0, 0, 0}, ValueText::Value, "CLOSE"},
        {"iris absent", IrisValue, {0x70, 0xFF, 0, 0, 0}, ValueText::Absent, ""},
        {"gain -3dB", GainValue, {0x70, 0, 0x00, 0, 0}, ValueText::Value, "-3dB"},
        {"gain 39dB", GainValue, {0x70, 0, 0x0E, 0, 0}, ValueText::Value, "39dB"},
        {"gain absent", GainValue, {0x70, 0, 0x0F, 0, 0}, ValueText::Absent, ""},
        {"exposure IRIS", ExposureValue, {0x70, 0, 0x35, 0, 0}, ValueText::Value, "IRIS"},
        {"exposure MANL", ExposureValue, {0x70, 0, 0x40, 0, 0}, ValueText::Value, "MANL"},
        {"exposure unknown", ExposureValue, {0x70, 0, 0x90, 0, 0}, ValueText::Unknown, ""},
        {"exposure absent", ExposureValue, {0x70, 0, 0xF0, 0, 0}, ValueText::Absent, ""},
        {"white balance SUNLGT", WhiteBalanceValue, {0x70, 0, 0, 0x64, 0}, ValueText::Value, "SUNLGT"},
        {"white balance 1-PUSH", WhiteBalanceValue, {0x70, 0, 0, 0x40, 0}, ValueText::Value, "1-PUSH"},
        {"white balance light unknown", WhiteBalanceValue, {0x70, 0, 0, 0x66, 0}, ValueText::Unknown, ""},
        {"white balance light absent", WhiteBalanceValue, {0x70, 0, 0, 0x7F, 0}, ValueText::Absent, ""},
        {"white balance mode 7", WhiteBalanceValue, {0x70, 0, 0, 0xE0, 0}, ValueText::Absent, ""},
        {"white balance mode 5", WhiteBalanceValue, {0x70, 0, 0, 0xA0, 0}, ValueText::Unknown, ""},
        {"focus INF", FocusDistanceValue, {0x70, 0, 0, 0, 0x7F}, ValueText::Value, "INF"},
        {"focus 0.10", FocusDistanceValue, {0x70, 0, 0, 0, 0x05}, ValueText::Value, "0.10"},
        {"focus 1.0", FocusDistanceValue, {0x70, 0, 0, 0, 0x06}, ValueText::Value, "1.0"},
        {"focus 20", FocusDistanceValue, {0x70, 0, 0, 0, 0x8B}, ValueText::Value, "20"},
        {"focus absent", FocusDistanceValue, {0x70, 0, 0, 0, 0xFF}, ValueText::Absent, ""},
        {"focus mode MANL", FocusModeValue, {0x70, 0, 0, 0, 0x8B}, ValueText::Value, "MANL"},
        {"focus mode AUTO", FocusModeValue, {0x70, 0, 0, 0, 0x0B}, ValueText::Value, "AUTO"},
        {"stabiliser on", StabiliserValue, {0x71, 0xFF, 0x00, 0xFF, 0xFF}, ValueText::Value, "~ON"},
        {"stabiliser off", StabiliserValue, {0x71, 0xFF, 0x80, 0xFF, 0xFF}, ValueText::Value, "~OFF"},
    };
    for (const Item& it : items) {
        const ValueText v = it.format(it.pack.data());
        EXPECT_EQ(v.kind, it.kind) << it.name;
        // The text is compared for Value only; the empty strings in the other rows are not
        // checked.
        if (it.kind == ValueText::Value) {
            EXPECT_EQ(v.text, QString::fromLatin1(it.text)) << it.name;
        }
        // Each formatter must accept a null pack and report it as absent.
        EXPECT_EQ(it.format(nullptr).kind, ValueText::Absent) << it.name << " without its pack";
    }
}

TEST(HdvCameraValues, RecordingDateAndTime)
{
    struct Dated {
        const char* what;
        uint8_t pack[5];
    } dated[] = {
        {"as the test media write it", {0x62, 0x49, 0x31, 0x12, 0x09}},
        // Cameras put the day of the week (0 Sunday) in the top three bits of the month byte, and set the
        // top bits of the day byte: 2009-12-31 was a Thursday.
        {"with the day of the week", {0x62, 0x49, 0xF1, 0x92, 0x09}},
    };
    for (const Dated& c : dated) {
        // The fields are BCD: day, month and year in bytes 2 to 4. In the second row the flag bits
        // have to be masked off: 0xF1 & 0x3F = 0x31 is day 31, 0x92 & 0x1F = 0x12 is month 12, and
        // 0x92 >> 5 = 4 is Thursday.
        const auto d = DecodeRecDate(c.pack, 90);
        ASSERT_TRUE(d) << c.what;
        EXPECT_EQ(DateText(*d, 1), "31/12/2009") << c.what;
        EXPECT_EQ(DateText(*d, 2), "12/31/2009") << c.what;
        EXPECT_EQ(DateText(*d, 3), "2009-12-31") << c.what;
    }
    // Two-digit years below the threshold fall in the 2000s, the others in the 1900s: with 90, 89
    // gives 2089 and 90 gives 1990. A threshold of 0 puts every year in the 1900s and 100 puts
    // every year in the 2000s.
    struct Century {
        uint8_t year;
        int threshold, expect;
    } centuries[] = {{0x89, 90, 2089}, {0x90, 90, 1990}, {0x09, 0, 1909}, {0x99, 100, 2099}};
    for (const auto& c : centuries) {
        const uint8_t p[5] = {0x62, 0xFF, 0x01, 0x01, c.year};
        EXPECT_EQ(DecodeRecDate(p, c.threshold)->year, c.expect) << int(c.year);
    }
    // The low digit of 0x0A is 10, which is not a decimal digit, so the whole date is refused.
    const uint8_t badDay[5] = {0x62, 0xFF, 0x0A, 0x01, 0x09};
    EXPECT_FALSE(DecodeRecDate(badDay, 90));

    // Seconds, minutes and hours stand in bytes 2 to 4, also as BCD.
    const uint8_t time[5] = {0x63, 0xFF, 0x30, 0x59, 0x23};
    const auto t = DecodeRecTime(time);
    ASSERT_TRUE(t);
    EXPECT_EQ(TimeText(*t), "23:59:30");
    const uint8_t badHour[5] = {0x63, 0xFF, 0x30, 0x59, 0x2A};
    EXPECT_FALSE(DecodeRecTime(badHour));
}

TEST(HdvCameraValues, TimeShiftIsCalendarArithmeticWithoutAZone)
{
    // The shift lists years, months, days, hours, minutes and seconds, each of which may be
    // negative. A day beyond the end of the new month runs on into the next: 31 January plus one
    // month is 31 February, which in 2010 becomes 3 March.
    struct Case {
        CivilDateTime from;
        int32_t shift[6];
        CivilDateTime to;
    } cases[] = {
        {{{2009, 12, 31}, {23, 59, 30}}, {0, 0, 0, 0, 0, 45}, {{2010, 1, 1}, {0, 0, 15}}},
        {{{2010, 1, 31}, {12, 0, 0}}, {0, 1, 0, 0, 0, 0}, {{2010, 3, 3}, {12, 0, 0}}},
        {{{2012, 3, 1}, {0, 30, 0}}, {0, 0, 0, -1, 0, 0}, {{2012, 2, 29}, {23, 30, 0}}},
        // The night the clocks change in Europe: no hour goes missing.
        {{{2021, 3, 28}, {1, 30, 0}}, {0, 0, 0, 1, 0, 0}, {{2021, 3, 28}, {2, 30, 0}}},
    };
    for (const auto& c : cases) {
        const CivilDateTime r = ShiftCivil(c.from, c.shift);
        EXPECT_EQ(DateText(r.date, 3), DateText(c.to.date, 3));
        EXPECT_EQ(TimeText(r.clock), TimeText(c.to.clock));
    }
}

TEST(HdvCameraValues, ShutterValuesAndTheirSpeeds)
{
    InitShutterSpeedTables();
    CShutterCache cache;
    // The value is little-endian in bytes 3 and 4, so 0x00, 0x01 is 256. Times the unit 6.3492e-05
    // that is about 0.01625 s, or 1/61.5, shown as the speed 60.
    const uint8_t s256[5] = {0x7F, 0xFF, 0xFF, 0x00, 0x01};
    EXPECT_EQ(cache.Text(s256, 6.3492e-05, 4).text, "60");
    // The cache compares the shutter value and not the unit, so a new unit alone does not change
    // the text.
    EXPECT_EQ(cache.Text(s256, 3.542e-05, 2).text, "60") << "the kept speed, the value did not change";
    // Read as little-endian words these are 0xFFFF, 0x7FFF, 0 and 0x8000: the top bit makes no
    // difference, and both all ones and zero in the other 15 bits mean absent.
    struct Absent {
        uint8_t b3, b4;
    } absent[] = {{0xFF, 0xFF}, {0xFF, 0x7F}, {0x00, 0x00}, {0x00, 0x80}};
    for (const auto& a : absent) {
        const uint8_t p[5] = {0x7F, 0xFF, 0xFF, a.b3, a.b4};
        EXPECT_EQ(cache.Text(p, 6.3492e-05, 4).kind, ValueText::Absent) << int(a.b3) << "," << int(a.b4);
    }
    // After an absent value the speed is looked up again for the unit in force.
    EXPECT_EQ(cache.Text(s256, 3.542e-05, 2).text, "100");
}

TEST(HdvCameraValues, StreamClock)
{
    EXPECT_EQ(PtsClockText(0, 1, false), "00:00:00.000I");
    // The stamp counts 90 ticks to a millisecond and is rounded to the nearest: 44 ticks over 3661
    // s stay at .000, while 45 ticks, exactly half a millisecond, give .001 in the next line.
    EXPECT_EQ(PtsClockText(90000LL * 3661 + 44, 2, false), "01:01:01.000B");
    EXPECT_EQ(PtsClockText(90000LL * 3661 + 45, 3, false), "01:01:01.001P");
    // 129003 / 90 = 1433.4 ms, so 1.433 s. The next two lines keep the stamp and change only the
    // suffix: the flag puts a dash in place of the letter, and type 0 has no suffix at all.
    EXPECT_EQ(PtsClockText(129003, 5, false), "00:00:01.433E");
    EXPECT_EQ(PtsClockText(129003, 3, true), "00:00:01.433-");
    EXPECT_EQ(PtsClockText(129003, 0, false), "00:00:01.433");
    // A negative stamp means no time: dashes are shown and the picture letter is dropped, although
    // type 1 was passed.
    EXPECT_EQ(PtsClockText(-1, 1, false), "--:--:--.----");
    // Only the 33 bits of the stamp count, and the clock wraps at a day.
    EXPECT_EQ(PtsClockText((int64_t(1) << 33) + 90000, 1, false), "00:00:01.000I");
}

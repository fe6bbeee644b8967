// The item texts of the MP4 player's panel: timecode by frame rate, dates by source and format, the .THM
// camera values, the GPS items with their map-point values, the date-source label and the time shift.
#include <QString>
#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>

#include "foundation/Timecode.h"
#include "mp4/MP4PanelItems.h"
#include "tests/foundation/PinnedZone.h"
#include "tests/foundation/QStringPrinter.h"

using namespace mp4panel;

namespace {

// FILETIME counts steps of 100 ns from 1601. This is the distance to 1970 in such steps:
// 11644473600 seconds times 10^7.
constexpr int64_t kFileTime1970PanelItems = 116444736000000000LL;

// FILETIME of a civil time (no zone).
uint64_t FileTimePanelItems(int y, int mo, int d, int h, int mi, int s)
{
    CivilTime c;
    c.year = y;
    c.month = mo;
    c.day = d;
    c.hour = h;
    c.minute = mi;
    c.second = s;
    // The result of NormaliseCivilTime is used as seconds since 1970, so one second adds 10000000.
    // No zone enters, which lets the tests below choose UTC instants directly.
    return uint64_t(NormaliseCivilTime(c) * 10000000 + kFileTime1970PanelItems);
}

MP4MetaSample FrameSample(int64_t number, int32_t type)
{
    MP4MetaSample r;
    r.frameNumber = number;
    r.frameType = type;
    return r;
}

// Latitude and longitude are in seconds of arc, so 3600 is one degree. Every validity flag is set,
// and a test clears the one it is interested in. Altitude, speed and course are fixed because the
// expected texts further down are worked out from them.
MP4MetaSample Gps(float lat, float lon)
{
    MP4MetaSample r;
    r.gpsPresent = r.latitudeValid = r.longitudeValid = r.altitudeValid = r.speedValid = r.courseValid = 1;
    r.latitude = lat;
    r.longitude = lon;
    r.altitude = 123.4f;
    r.speed = 10.0f;
    r.course = 84.4f;
    return r;
}

// The base date is 30 seconds before the end of February 2015, so a small step in the recording
// changes second, day and month together.
MP4PanelSettings Header(bool found = true)
{
    MP4PanelSettings s;
    s.sourceKind = 3;
    s.found = found;
    s.baseDate = FileTimePanelItems(2015, 2, 28, 23, 59, 30);
    return s;
}

} // namespace

TEST(PanelItems, TimecodeByFrameRateAndNotation)
{
    MP4PanelSettings s;
    // The duration is in units of 100 ns. Frame 24 * 61 + 5 is 1 minute, 1 second and 5 frames
    // when 24 are counted per second. At 29.97 the first two labels of minute 1 are skipped, so
    // frame 1800 is 00:01:00;02. At the unknown rate 15 * 666666 is 0.999999 s, which is cut to
    // .999 and not rounded up. The letter at the end is I, P, B or S for types 0 to 3 and ?
    // otherwise.
    struct Case {
        const char* name;
        int32_t code;
        int64_t duration;
        int32_t drop;
        bool count;
        int64_t frame;
        int32_t type;
        const char* expect;
    } cases[] = {
        {"23.976 counts in 24", FrameRateCodeFromPeriod(417084), 417084, 0, false, 24 * 61 + 5, 0, "00:01:01:05I"},
        {"29.97 semicolon before frames", 4, 333667, 0, false, 1800, 1, "00:01:00;02P"},
        {"29.97 semicolons throughout", 4, 333667, 1, false, 1800, 2, "00;01;00;02B"},
        {"25", 2, 400000, 0, false, 26, 3, "00:00:01:01S"},
        {"unknown rate: elapsed time", FrameRateCodeFromPeriod(666666), 666666, 0, false, 15, 2, "00:00:00.999B"},
        {"no frame duration: elapsed stays 0", 0, 0, 0, false, 15, 0, "00:00:00.000I"},
        {"frame count right-aligned", 2, 400000, 0, true, 1234, 255, "       1234?"},
        {"primary_pic_type beyond S", 2, 400000, 0, false, 0, 7, "00:00:00:00?"},
    };
    for (const Case& c : cases) {
        // One settings object serves all rows, so both switches must be set on every pass, or the
        // count row would affect the one after it.
        s.dropNotation = c.drop;
        s.frameCount = c.count;
        EXPECT_EQ(TimecodeText(s, FrameSample(c.frame, c.type), c.code, c.duration), QString::fromLatin1(c.expect))
            << c.name;
    }
    // The table writes code 4 as a bare number; these lines tie such numbers to the frame
    // durations they stand for.
    EXPECT_EQ(FrameRateCodeFromPeriod(417084), 1);
    EXPECT_EQ(FrameRateCodeFromPeriod(333667), 4);
}

TEST(PanelItems, DatesBySourceFormatAndShift)
{
    MP4PanelSettings s = Header();
    MP4DateTime d;
    // 35 seconds after 23:59:30 is 00:00:05 of the next day, and 2015 is not a leap year, so that
    // day is 1 March.
    ASSERT_TRUE(FrameDate(s, 35 * 10000000LL, &d)); // the record's time moves the clock
    EXPECT_EQ(DateText(s, d), "01/03/2015");
    EXPECT_EQ(TimeText(s, d), "00:00:05");
    // Formats change only the text: d is not computed again between these checks.
    s.dateFormat = 2;
    EXPECT_EQ(DateText(s, d), "03/01/2015");
    s.dateFormat = 3;
    EXPECT_EQ(DateText(s, d), "2015-03-01");

    // A shift of one day from 28 February lands on 1 March, whatever the local daylight-saving rules say.
    MP4PanelSettings shifted = Header();
    shifted.baseDate = FileTimePanelItems(2015, 2, 28, 10, 0, 0);
    shifted.shiftOn = true;
    // Entry 2 of the shift counts days and entry 3 counts hours, as the two halves of this test
    // show.
    shifted.shift[2] = 1;
    ASSERT_TRUE(FrameDate(shifted, 0, &d));
    EXPECT_EQ(DateText(shifted, d), "01/03/2015");
    // A plus-minus sign after the label tells the user that the date shown has been shifted.
    EXPECT_EQ(SourceLabel(shifted), QString("HDR") + QChar(0x00B1));
    shifted.shift[2] = 0;
    // 24 * 366 = 8784 hours. The span from March 2019 contains 29 February 2020, so it is exactly
    // one calendar year, and the clock time must come out unchanged.
    shifted.shift[3] = 24 * 366; // hours into the next leap year
    shifted.baseDate = FileTimePanelItems(2019, 3, 31, 1, 30, 0);
    ASSERT_TRUE(FrameDate(shifted, 0, &d));
    EXPECT_EQ(DateText(shifted, d), "31/03/2020");
    EXPECT_EQ(TimeText(shifted, d), "01:30:00");

    // No date: placeholders; format 3 has its own.
    MP4PanelSettings none = Header(false);
    EXPECT_EQ(DateText(none, d), "--/--/----");
    EXPECT_EQ(TimeText(none, d), "--:--:--");
    none.dateFormat = 3;
    EXPECT_EQ(DateText(none, d), "----------");
    MP4PanelSettings embedded;
    embedded.sourceKind = 2;
    embedded.found = true;
    // Although found is true, no base date was set, so FrameDate returns false. A caller must
    // check that result before it uses the date.
    EXPECT_FALSE(FrameDate(embedded, 0, &d)) << "no date of its own: the previous date stays";
    EXPECT_EQ(SourceLabel(embedded), "EMB");
}

TEST(PanelItems, FileTimesAreShownInLocalTime)
{
    // Fixes the time zone for this scope, so the expected hours do not depend on the machine
    // running the test.
    PinnedZone zone("Europe/Berlin");
    MP4PanelSettings s;
    s.sourceKind = 7;
    s.found = true;
    MP4DateTime d;
    // Winter (UTC+1) and summer (UTC+2) by the date of the frame.
    s.baseDate = FileTimePanelItems(2021, 1, 10, 12, 0, 0);
    ASSERT_TRUE(FrameDate(s, 0, &d));
    EXPECT_EQ(TimeText(s, d), "13:00:00");
    // Kinds 7 and 8 are both converted to local time, each tried with one season: noon UTC becomes
    // 13:00 in January and 14:00 in July.
    s.sourceKind = 8;
    s.baseDate = FileTimePanelItems(2021, 7, 10, 12, 0, 0);
    ASSERT_TRUE(FrameDate(s, 0, &d));
    EXPECT_EQ(TimeText(s, d), "14:00:00");
    EXPECT_EQ(SourceLabel(s), "DTM");
    // The header's date is shown as it is.
    s.sourceKind = 3;
    ASSERT_TRUE(FrameDate(s, 0, &d));
    EXPECT_EQ(TimeText(s, d), "12:00:00");
}

TEST(PanelItems, CameraValuesOfTheSideFile)
{
    MP4PanelSettings s;
    s.sourceKind = 6;
    s.found = true;
    struct Case {
        const char* name;
        MP4ExifValues v;
        // Holding the item as a callable lets one table cover shutter, iris, exposure, gain, focus
        // and white balance.
        std::function<QString(const MP4PanelSettings&)> item;
        const char* expect;
    };
    // Starts from default values and changes what f sets, so each row shows the effect of its own
    // fields.
    auto with = [](auto f) {
        MP4ExifValues v;
        f(v);
        return v;
    };
    // Short exposures are shown as the reciprocal, 1 / 0.004 = 250, and long ones in seconds. The
    // exposure program decides before the mode is looked at. Distances lose a decimal as they
    // grow: 0.456 becomes 0.46 but 3.21 becomes 3.2, and 10000 counts as infinity.
    const Case cases[] = {
        {"1/250 s", with([](auto& v) { v.exposureTime = 0.004f; }), ShutterText, "250"},
        {"long exposure", with([](auto& v) { v.exposureTime = 0.6f; }), ShutterText, "0.6s"},
        {"no exposure", MP4ExifValues{}, ShutterText, "----"},
        {"f-number", with([](auto& v) { v.fNumber = 2.8f; }), IrisText, "f2.8"},
        {"no f-number", MP4ExifValues{}, IrisText, "f---"},
        {"program before mode", with([](auto& v) { v.exposureProgram = 3; }), ExposureText, "IRIS"},
        {"mode when no program", with([](auto& v) { v.exposureMode = 1; }), ExposureText, "MANL"},
        {"unknown program", with([](auto& v) { v.exposureProgram = 9; }), ExposureText, "????"},
        {"no mode", MP4ExifValues{}, ExposureText, "----"},
        {"gain", with([](auto& v) { v.gainControl = 4; }), GainText, "HIDN"},
        {"far focus", with([](auto& v) { v.subjectDistance = 10000; }), FocusText, "INF"},
        {"near focus", with([](auto& v) { v.subjectDistance = 0.456f; }), FocusText, "0.46"},
        {"mid focus", with([](auto& v) { v.subjectDistance = 3.21f; }), FocusText, "3.2"},
        {"light source", with([](auto& v) { v.lightSource = 24; }), WhiteBalanceText, "ISO TN"},
        {"light source 255", with([](auto& v) { v.lightSource = 255; }), WhiteBalanceText, "------"},
        {"auto white balance", with([](auto& v) { v.whiteBalance = 0; }), WhiteBalanceText, "AWB"},
        {"manual white balance", with([](auto& v) { v.whiteBalance = 1; }), WhiteBalanceText, "MANUAL"},
    };
    for (const Case& c : cases) {
        s.exif = c.v;
        EXPECT_EQ(c.item(s), QString::fromLatin1(c.expect)) << c.name;
    }
    // Without the side file's date every camera item shows its placeholder.
    s.found = false;
    s.exif = with([](auto& v) { v.exposureTime = 0.004f; v.fNumber = 2.8f; v.lightSource = 1; });
    EXPECT_EQ(ShutterText(s), "----");
    EXPECT_EQ(IrisText(s), "f---");
    EXPECT_EQ(WhiteBalanceText(s), "------");
    s.found = true;
    EXPECT_EQ(SourceLabel(s), "THM");
}

TEST(PanelItems, GpsItemsWithTheirMapPoint)
{
    const QString deg(QChar(0x00B0));
    MP4PanelSettings s = Header();
    // 122.5 seconds of arc are 2 minutes and 2.5 seconds, south because negative. 151.2 degrees
    // are 151 degrees and 12 minutes, east.
    MP4MetaSample r = Gps(-122.5f, 3600.0f * 151.2f);
    MP4MapTexts point;
    EXPECT_EQ(LatitudeText(s, r, &point), "00" + deg + " 02' 02.5\" S");
    EXPECT_TRUE(point.latitudeSet);
    // The map point is in degrees and not in seconds of arc: -122.5 / 3600 = -0.03403.
    EXPECT_NEAR(point.latitude, -0.03403f, 1e-5);
    EXPECT_EQ(LongitudeText(s, r, &point), "151" + deg + " 12' 00.0\" E");
    EXPECT_EQ(AltitudeText(s, r, &point), "123.4 m");
    // The record's speed is in knots: 10 * 1.852 = 18.52 km/h, or 11.5 miles per hour in the
    // imperial case below. Likewise 123.4 m become 404.9 ft.
    EXPECT_EQ(SpeedText(s, r, &point), "18.5 km/h");
    EXPECT_EQ(CourseText(s, r, &point), "84.4" + deg + " T");
    EXPECT_EQ(point.courseText, "84.4" + deg + " T");
    s.decimalDegrees = true;
    s.imperial = true;
    // The map point may be null when only the text is wanted.
    EXPECT_EQ(LatitudeText(s, r, nullptr), "-0.03403" + deg);
    EXPECT_EQ(AltitudeText(s, r, nullptr), "404.9 ft");
    EXPECT_EQ(SpeedText(s, r, nullptr), "11.5 mi/h");
    // Seconds that would print as 60.0 show 59.9.
    s.decimalDegrees = false;
    // 3599.97 is 59 minutes and 59.97 seconds. One decimal would round that to 60.0, and the item
    // stops at 59.9 instead of carrying into the degrees.
    EXPECT_EQ(LatitudeText(s, Gps(3599.97f, 0), nullptr), "00" + deg + " 59' 59.9\" N");

    // GPS items have data only for the header's date source, found, with the item's flag.
    QString text;
    for (int kind : {6, 7, 8}) {
        MP4PanelSettings other = Header();
        other.sourceKind = kind;
        // A fresh point for each kind shows that a placeholder leaves the point alone. Its
        // untouched latitude is 400, which no real latitude can be.
        MP4MapTexts none;
        EXPECT_EQ(LatitudeText(other, r, &none), "----------------") << kind;
        EXPECT_EQ(CourseText(other, r, &none), "--------") << kind;
        EXPECT_FALSE(none.latitudeSet);
        EXPECT_EQ(none.latitude, 400.0f);
        EXPECT_TRUE(GpsPositionText(r, &text)) << "the browser's position does not depend on the source";
    }
    // Written in the loop above: latitude first, in decimal degrees with five places, and a comma
    // without a space.
    EXPECT_EQ(text, "-0.03403,151.20000");
    // Clearing one flag blanks one item, while clearing gpsPresent below blanks the rest as well,
    // even though their own flags are still set.
    r.altitudeValid = 0;
    EXPECT_EQ(AltitudeText(s, r, nullptr), "------");
    r.gpsPresent = 0;
    EXPECT_FALSE(GpsPositionText(r, &text));
    s.decimalDegrees = true;
    // The placeholder follows the notation: decimal degrees have a shorter one than degrees,
    // minutes and seconds.
    EXPECT_EQ(LatitudeText(s, r, nullptr), "---------");
    EXPECT_EQ(SpeedText(s, r, nullptr), "--------");
}

TEST(PanelItems, LabelsOfTheTwoLayouts)
{
    struct Case {
        // The same kind can mean different sources in the two layouts: 3 is HDR in layout 0 but
        // EMB in layout 1, and 4 is EMB in one and MOI in the other. Kind 9 in layout 1 gets EMB
        // too.
        int32_t layout, kind;
        const char* expect;
    } cases[] = {{0, 3, "HDR"}, {0, 6, "THM"}, {0, 7, "DTC"}, {0, 4, "EMB"}, {1, 3, "EMB"},
                 {1, 4, "MOI"}, {1, 6, "THM"}, {1, 8, "DTM"}, {1, 9, "EMB"}};
    for (const Case& c : cases) {
        // Only layout and kind are set. The label does not need found, unlike the date and the
        // camera items.
        MP4PanelSettings s;
        s.layout = c.layout;
        s.sourceKind = c.kind;
        EXPECT_EQ(SourceLabel(s), QString::fromLatin1(c.expect)) << c.layout << " " << c.kind;
    }
}

// The options and item texts of the MP4 burn-in and overlay filters: the setters' clamps and conversions,
// frame durations and their rate codes, the recording time of a frame with its shift, and the texts of
// every item as the layer and the alpha filter print them.
#include <QString>
#include <gtest/gtest.h>

#include "foundation/Timecode.h"
#include "mp4/MP4BurnItems.h"
#include "tests/foundation/PinnedZone.h"
#include "tests/foundation/QStringPrinter.h"

namespace {

constexpr int64_t kFileTime1970 = 116444736000000000LL;

uint64_t FileTime(int y, int mo, int d, int h, int mi, int s)
{
    CivilTime c;
    c.year = y;
    c.month = mo;
    c.day = d;
    c.hour = h;
    c.minute = mi;
    c.second = s;
    return uint64_t(NormaliseCivilTime(c) * 10000000 + kFileTime1970);
}

QString Civil(const MP4DateTime& d)
{
    return QString::asprintf("%04d-%02d-%02d %02d:%02d:%02d", d.year, d.month, d.day, d.hour, d.minute, d.second);
}

MP4MetaSample GpsSample(float lat, float lon)
{
    MP4MetaSample r;
    r.frameType = 1;
    r.gpsPresent = r.latitudeValid = r.longitudeValid = r.altitudeValid = r.speedValid = r.courseValid = 1;
    r.latitude = lat;
    r.longitude = lon;
    r.altitude = 123.4f;
    r.speed = 10.0f;
    r.course = 84.4f;
    return r;
}

MP4DrawingOptions AllItems(MP4DrawTarget target)
{
    MP4DrawingOptions o(target);
    o.SetFieldMask(0xFFFFFFFF, false);
    return o;
}

} // namespace

TEST(MP4BurnItems, DefaultsAndSetterClamps)
{
    MP4DrawingOptions layer(MP4DrawTarget::Layer), alpha(MP4DrawTarget::Alpha);
    EXPECT_EQ(layer.transparency, 0u);
    EXPECT_EQ(alpha.transparency, 255u);
    EXPECT_EQ(layer.frameDuration, 0);
    EXPECT_EQ(alpha.frameDuration, 333666);
    for (int bit = 0; bit < kMP4ItemBits; ++bit)
        EXPECT_EQ(layer.ItemOn(bit), bit <= 14 && bit != 11) << bit;
    EXPECT_EQ(layer.positions[kMP4ItemLatitude].x, 35);
    EXPECT_EQ(layer.positions[kMP4ItemLatitude].y, 40);

    layer.SetSceneDisplay(7, 1000, 3);
    EXPECT_EQ(layer.sceneOn, 1u);
    EXPECT_EQ(layer.sceneLength, 999u);
    EXPECT_EQ(layer.sceneInFrames, 1u);

    // The levels are checked with every family's burn-in levels in one table; the transparency is the target's.
    layer.SetTextLevels(300, 240, 40, true);
    alpha.SetTextLevels(300, 10, 40, false);
    EXPECT_EQ(layer.transparency, 40u);
    EXPECT_EQ(alpha.transparency, 153u); // (100 - 40) x 255 / 100
    alpha.SetTextLevels(0, 0, 100, false);
    EXPECT_EQ(alpha.transparency, 0u);

    // Bits without an item stay off; positions of the others are taken.
    MP4ItemPositionTable table{};
    table[2 * 19] = 12;
    table[2 * 19 + 1] = 34;
    table[2 * 11] = 99;
    layer.SetFieldLayout(0, table, true);
    EXPECT_FALSE(layer.FixedLayout());
    EXPECT_EQ(layer.positions[19].x, 12);
    EXPECT_EQ(layer.positions[19].y, 34);
    EXPECT_EQ(layer.positions[11].x, 0);
    layer.SetFieldLayout(1, table, false);
    EXPECT_EQ(layer.TitleSafePercent(), 80);
    layer.SetFieldLayout(7, table, false);
    EXPECT_EQ(layer.TitleSafePercent(), 90);
    layer.SetFieldMask(0xFFFFFFFF, true);
    EXPECT_FALSE(layer.ItemOn(11));
    EXPECT_FALSE(layer.ItemOn(15));
    EXPECT_FALSE(layer.ItemOn(16));
    EXPECT_TRUE(layer.ItemOn(23));

    // An empty custom text stays off whatever the flag; the position is X high, Y low.
    layer.SetCustomText("/v/clip.mp4", true, 0x0A5A, "");
    EXPECT_FALSE(layer.customTextOn);
    layer.SetCustomText("/v/clip.mp4", true, 0x0A5A, "@f");
    EXPECT_TRUE(layer.customTextOn);
    EXPECT_EQ(layer.customTextPosition.x, 10);
    EXPECT_EQ(layer.customTextPosition.y, 90);
    layer.UseFixedLayout();
    EXPECT_FALSE(layer.customTextOn);

    // A shift of nothing is no shift.
    layer.SetTimeShift(true, 0, 0, 0, 0, 0, 0);
    EXPECT_FALSE(layer.timeShiftOn);
    layer.SetTimeShift(true, 0, 0, 0, 0, 0, -1);
    EXPECT_TRUE(layer.timeShiftOn);
}

TEST(MP4BurnItems, FrameDurationsRateCodesAndSceneLength)
{
    struct Case {
        int32_t num, den;
        int64_t layer, alpha;
        FrameRateCode layerCode;
    };
    const Case cases[] = {
        {1001, 30000, 333666, 333666, 4}, // the layer rounds to 333667 and snaps
        {1001, 24000, 417083, 417083, 1}, {1001, 25000, 400400, 400400, 0}, {1, 25, 400000, 400000, 2},
        {1001, 60000, 166833, 166833, 8}, {1, 50, 200000, 200000, 6},       {1, 30, 333333, 333333, 3},
        {0, 0, 10000000, 10000000, 0}, // a zero term counts as 1
    };
    for (const Case& c : cases) {
        MP4DrawingOptions layer(MP4DrawTarget::Layer), alpha(MP4DrawTarget::Alpha);
        layer.SetFrameRate(c.num, c.den);
        alpha.SetFrameRate(c.num, c.den);
        EXPECT_EQ(layer.frameDuration, c.layer) << c.num << "/" << c.den;
        EXPECT_EQ(alpha.frameDuration, c.alpha) << c.num << "/" << c.den;
        EXPECT_EQ(MP4FrameRateCode(layer.frameDuration), c.layerCode) << c.num << "/" << c.den;
    }
    // Seconds become frames once; a length in frames stays.
    MP4DrawingOptions seconds(MP4DrawTarget::Layer), frames(MP4DrawTarget::Alpha);
    seconds.SetSceneDisplay(1, 10, 0);
    seconds.SetFrameRate(1001, 30000);
    EXPECT_EQ(seconds.sceneLength, 299u);
    frames.SetSceneDisplay(1, 10, 1);
    frames.SetFrameRate(1001, 30000);
    EXPECT_EQ(frames.sceneLength, 10u);
    EXPECT_EQ(MP4FrameRateCode(208334), 5);
    EXPECT_EQ(MP4FrameRateCode(166667), 7);
    EXPECT_EQ(MP4FrameRateCode(416666), 1);
}

TEST(MP4BurnItems, RecordingTimeOfFramesWithShift)
{
    MP4DrawingOptions o(MP4DrawTarget::Layer);
    MP4DateTime d;
    // No source: no date.
    o.dateSource = 1;
    EXPECT_FALSE(o.RecordingTime(0, &d));
    EXPECT_EQ(d.year, 0);

    // A frame is dated by its time in the movie from the base time, the first one too (a movie can start
    // its video after an empty edit).
    o.dateSource = 3;
    o.baseTime = FileTime(2016, 7, 1, 12, 0, 0);
    ASSERT_TRUE(o.RecordingTime(400000, &d));
    EXPECT_EQ(Civil(d), "2016-07-01 12:00:00");
    ASSERT_TRUE(o.RecordingTime(5000000, &d));
    EXPECT_EQ(Civil(d), "2016-07-01 12:00:00");
    ASSERT_TRUE(o.RecordingTime(10400000, &d));
    EXPECT_EQ(Civil(d), "2016-07-01 12:00:01");
    ASSERT_TRUE(o.RecordingTime(15000000, &d));
    EXPECT_EQ(Civil(d), "2016-07-01 12:00:01");

    // A month added to 31 January rolls over as the calendar does.
    struct Shift {
        int year;
        const char* expected;
    };
    for (const Shift& s : {Shift{2015, "2015-03-03 08:00:00"}, Shift{2016, "2016-03-02 08:00:00"}}) {
        MP4DrawingOptions m(MP4DrawTarget::Alpha);
        m.dateSource = 6;
        m.baseTime = FileTime(s.year, 1, 31, 8, 0, 0);
        m.SetTimeShift(true, 0, 1, 0, 0, 0, 0);
        ASSERT_TRUE(m.RecordingTime(0, &d));
        EXPECT_EQ(Civil(d), s.expected);
    }

    // A camera clock shifted into a local daylight-saving gap keeps its civil time.
    PinnedZone zone("Europe/Berlin");
    MP4DrawingOptions g(MP4DrawTarget::Layer);
    g.dateSource = 3;
    g.baseTime = FileTime(2015, 3, 29, 1, 30, 0);
    g.SetTimeShift(true, 0, 0, 0, 1, 0, 0);
    ASSERT_TRUE(g.RecordingTime(0, &d));
    EXPECT_EQ(Civil(d), "2015-03-29 02:30:00");
    // File dates are UTC and shown in local time.
    MP4DrawingOptions f(MP4DrawTarget::Layer);
    f.dateSource = 8;
    f.baseTime = FileTime(2015, 7, 1, 10, 0, 0);
    ASSERT_TRUE(f.RecordingTime(0, &d));
    EXPECT_EQ(Civil(d), "2015-07-01 12:00:00");
}

TEST(MP4BurnItems, ProgressTexts)
{
    MP4DrawingOptions layer(MP4DrawTarget::Layer), alpha(MP4DrawTarget::Alpha);
    EXPECT_EQ(MP4ProgressText(layer, 25, 0, 400400), "00:00:01.001");
    EXPECT_EQ(MP4ProgressText(alpha, 1800, 0, 400400), "00:01:00:02");
    EXPECT_EQ(MP4ProgressText(alpha, -1, 0, 400400), MP4ProgressText(alpha, 2589407, 0, 400400));
    EXPECT_EQ(MP4ProgressText(layer, 1800, 4, 333666), "00:01:00;02");
    layer.dropNotation = 1;
    EXPECT_EQ(MP4ProgressText(layer, 1800, 4, 333666), "00;01;00;02");
    EXPECT_EQ(MP4ProgressText(layer, 90061, 2, 400000), "01:00:02:11");
    layer.dropNotation = 0;
    EXPECT_EQ(MP4ProgressText(layer, 1800, 8, 166833), "00:00:30;00");
    layer.progressAsFrameNumber = alpha.progressAsFrameNumber = true;
    EXPECT_EQ(MP4ProgressText(layer, 42, 2, 400000), "         42");
    EXPECT_EQ(MP4ProgressText(layer, 5000000000LL, 2, 400000), " 5000000000");
    EXPECT_EQ(MP4ProgressText(alpha, 5000000000LL, 2, 400000), "  705032704"); // low 32 bits
}

TEST(MP4BurnItems, DatesFrameTypeAndConditions)
{
    MP4DrawingOptions o = AllItems(MP4DrawTarget::Layer);
    MP4DateTime rec;
    rec.year = 2016;
    rec.month = 7;
    rec.day = 4;
    rec.hour = 9;
    rec.minute = 5;
    rec.second = 3;
    MP4MetaSample sample = GpsSample(180000, -36000);
    sample.frameType = 7;
    o.SetExifValues(0.004f, 2.8f, 0, 2, 1, 3.0f, 0, 0);

    // No date source: dates and camera values are empty, frame type and GPS still draw.
    o.dateSource = 1;
    MP4ItemTexts t = FormatMP4Items(o, &sample, rec, 0, 2, 400000);
    EXPECT_EQ(t.item[kMP4ItemRecDate], "");
    EXPECT_EQ(t.item[kMP4ItemRecTime], "");
    EXPECT_EQ(t.item[kMP4ItemShutter], "");
    EXPECT_EQ(t.item[kMP4ItemIris], "");
    EXPECT_EQ(t.item[kMP4ItemFrameType], "?");
    EXPECT_EQ(t.item[kMP4ItemLatitude], QString::fromUtf8("50° 00' 00.0\" N"));
    EXPECT_EQ(t.item[kMP4ItemProgress], "00:00:00:00");
    // Timecode, user bits, stabiliser and focus mode never draw.
    for (int bit : {0, 1, 8, 13})
        EXPECT_EQ(t.item[size_t(bit)], "") << bit;

    // Header date: the date order; camera values still only from the side file.
    o.dateSource = 3;
    for (auto [order, expected] : {std::pair{1, "04/07/2016"}, {2, "07/04/2016"}, {3, "2016-07-04"}}) {
        o.dateOrder = order;
        t = FormatMP4Items(o, nullptr, rec, 0, 2, 400000);
        EXPECT_EQ(t.item[kMP4ItemRecDate], expected);
    }
    EXPECT_EQ(t.item[kMP4ItemRecTime], "09:05:03");
    EXPECT_EQ(t.item[kMP4ItemShutter], "");
    EXPECT_EQ(t.item[kMP4ItemFrameType], ""); // no record
    EXPECT_EQ(t.item[kMP4ItemLatitude], "");

    // Custom templates through the locale's formatter; a disabled item stays empty.
    o.SetLocale(0x0409);
    o.SetDateFormat("%A %d %B %Y");
    o.SetTimeFormat("%H.%M");
    t = FormatMP4Items(o, nullptr, rec, 0, 2, 400000);
    EXPECT_EQ(t.item[kMP4ItemRecDate], "Monday 04 July 2016");
    EXPECT_EQ(t.item[kMP4ItemRecTime], "09.05");
    o.SetFieldMask(0xFFFFFFFF & ~(1u << kMP4ItemRecDate), false);
    EXPECT_EQ(FormatMP4Items(o, nullptr, rec, 0, 2, 400000).item[kMP4ItemRecDate], "");
    // A template longer than its buffer is cut to 255 characters.
    o.SetTimeFormat(QString(300, 'x'));
    EXPECT_EQ(FormatMP4Items(o, nullptr, rec, 0, 2, 400000).item[kMP4ItemRecTime].size(), 255);

    o.SetCustomText("/media/Clip 01.MOV", true, 0x0550, "@f on @e");
    EXPECT_EQ(FormatMP4Items(o, nullptr, rec, 0, 2, 400000).custom, "Clip 01 on MOV");
}

TEST(MP4BurnItems, CameraValuesOfTheSideFile)
{
    struct Case {
        float exposure, fNumber, distance;
        int32_t mode, program, gain, balance, light;
        const char *shutter, *iris, *focus, *exposureText, *gainText, *layerWb, *alphaWb;
    };
    const Case cases[] = {
        {0.004f, 2.8f, 9.96f, 0, 0, 1, 0, 0, "250", "f2.8", "10.0", "AUTO", "LOUP", "AWB", "AWB"},
        {0.5f, 0, 10.0f, 1, 3, 4, 1, 0, "2", "", "10", "IRIS", "HIDN", "MANUAL", "MANUAL"},
        {0.6f, 1.4f, 4294967295.0f, 2, 0, 5, 0, 16, "0.6s", "f1.4", "INF", "BRKT", "", "", ""},
        {0, 0, 0.5f, -1, 0, 0, -1, 0, "", "", "0.50", "", "", "", "------"},
        {1.0f / 60, 4, 0, 3, 9, 2, 0, 10, "60", "f4.0", "", "????", "HIUP", "CLOUDY", "CLOUDY"},
    };
    for (const Case& c : cases) {
        MP4DrawingOptions layer = AllItems(MP4DrawTarget::Layer), alpha = AllItems(MP4DrawTarget::Alpha);
        for (MP4DrawingOptions* o : {&layer, &alpha}) {
            o->dateSource = 6;
            o->SetExifValues(c.exposure, c.fNumber, c.mode, c.program, c.gain, c.distance, c.balance, c.light);
        }
        const MP4ItemTexts l = FormatMP4Items(layer, nullptr, MP4DateTime{}, 0, 2, 400000);
        const MP4ItemTexts a = FormatMP4Items(alpha, nullptr, MP4DateTime{}, 0, 2, 400000);
        EXPECT_EQ(l.item[kMP4ItemShutter], c.shutter) << c.exposure;
        EXPECT_EQ(l.item[kMP4ItemIris], c.iris) << c.fNumber;
        EXPECT_EQ(l.item[kMP4ItemFocusDistance], c.focus) << c.distance;
        EXPECT_EQ(l.item[kMP4ItemExposure], c.exposureText) << c.program << " " << c.mode;
        EXPECT_EQ(l.item[kMP4ItemGain], c.gainText) << c.gain;
        EXPECT_EQ(l.item[kMP4ItemWhiteBalance], c.layerWb) << c.light << " " << c.balance;
        EXPECT_EQ(a.item[kMP4ItemWhiteBalance], c.alphaWb) << c.light << " " << c.balance;
    }
}

TEST(MP4BurnItems, GpsItems)
{
    MP4DrawingOptions o = AllItems(MP4DrawTarget::Layer);
    MP4MetaSample s = GpsSample(-122561.8f, 36000.0f);
    MP4ItemTexts t = FormatMP4Items(o, &s, MP4DateTime{}, 0, 2, 400000);
    EXPECT_EQ(t.item[kMP4ItemLatitude], QString::fromUtf8("34° 02' 41.8\" S"));
    EXPECT_EQ(t.item[kMP4ItemLongitude], QString::fromUtf8("10° 00' 00.0\" E"));
    EXPECT_EQ(t.item[kMP4ItemAltitude], "123.4 m");
    EXPECT_EQ(t.item[kMP4ItemSpeed], "18.5 km/h");
    EXPECT_EQ(t.item[kMP4ItemTrack], QString::fromUtf8("84.4° T"));
    // A seconds remainder of 59.96 is never shown as 60.0.
    s.latitude = 59.96f;
    EXPECT_EQ(FormatMP4Items(o, &s, MP4DateTime{}, 0, 2, 400000).item[kMP4ItemLatitude],
              QString::fromUtf8("00° 00' 59.9\" N"));

    o.gpsDecimal = o.gpsImperial = true;
    s.latitude = -122561.8f;
    t = FormatMP4Items(o, &s, MP4DateTime{}, 0, 2, 400000);
    EXPECT_EQ(t.item[kMP4ItemLatitude], QString::fromUtf8("-34.04494°"));
    EXPECT_EQ(t.item[kMP4ItemAltitude], "404.9 ft");
    EXPECT_EQ(t.item[kMP4ItemSpeed], "11.5 mi/h");

    // Each item needs the GPS byte and its own flag.
    s.altitudeValid = 0;
    t = FormatMP4Items(o, &s, MP4DateTime{}, 0, 2, 400000);
    EXPECT_EQ(t.item[kMP4ItemAltitude], "");
    EXPECT_NE(t.item[kMP4ItemLatitude], "");
    s.gpsPresent = 0;
    t = FormatMP4Items(o, &s, MP4DateTime{}, 0, 2, 400000);
    for (int bit = kMP4ItemLatitude; bit <= kMP4ItemTrack; ++bit)
        EXPECT_EQ(t.item[size_t(bit)], "") << bit;
}

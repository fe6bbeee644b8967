// The camera items of AVCHD pictures as the burn-in filters print them.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QTimeZone>

#include "avchd/AVCMetaItems.h"
#include "tests/foundation/QStringPrinter.h"

namespace {

// Frame durations in units of 100 ns: 10,000,000 / 25 = 400000, and 10,000,000 x 1001 / 30000
// rounds to 333667.
constexpr int64_t k25 = 400000, k2997 = 333667;
// The 100 ns units between 1601, where Windows file times start, and 1970, where Qt's milliseconds
// start.
constexpr int64_t kFileTimeEpoch = 116444736000000000LL;

MdpmTagTable Table(std::initializer_list<MDPMEntry> entries)
{
    // Tags that are not listed stay absent, so Table({}) stands for a picture without any camera
    // data.
    MdpmTagTable t;
    for (const auto& e : entries) t.Put(e);
    return t;
}

MDPMEntry Frac(uint8_t tag, unsigned num, unsigned den)
{
    // Two 16-bit numbers, high byte first: 1234 over 10 is stored as 04 D2 00 0A and read as
    // 123.4.
    return {tag, {uint8_t(num >> 8), uint8_t(num), uint8_t(den >> 8), uint8_t(den)}};
}

// The texts of one frame with the default items and GPS on.
CAVCMetaItems Format(const MdpmTagTable& t, int64_t duration = k25, int height = 1080,
                     void (*set)(CAVCMetaItems&) = nullptr)
{
    // A new object for each call, so nothing carries over from an earlier frame; tests of carried
    // state keep their own object. set runs after SetItems so that its changes stand, and before
    // FormatItems so that the texts show them.
    CAVCMetaItems items(AVCItemVariant::Layer);
    items.SetItems(0xFFFFFF, false);
    if (set) set(items);
    items.FormatItems(t, 0, 0, duration, height);
    return items;
}

} // namespace

TEST(AVCItems, TimecodeAndUserBits)
{
    // Both tags are stored in reverse of the printed order. The frames byte 0x78 has tens digit 7,
    // and 7 & 3 = 3, hence 38.
    const auto t = Table({{0x13, {0x78, 0x56, 0x34, 0x12}}, {0x14, {0x01, 0x23, 0x45, 0xAB}}});
    EXPECT_EQ(Format(t).Text(ItemTimecode), "12:34:56:38") << "frames tens masked to two bits";
    EXPECT_EQ(Format(t, k2997).Text(ItemTimecode), "12:34:56;38");
    EXPECT_EQ(Format(t, k2997, 1080, [](CAVCMetaItems& i) { i.text.dropNotation = 1; }).Text(ItemTimecode),
              "12;34;56;38");
    EXPECT_EQ(Format(t).Text(ItemUserBits), "AB:45:23:01");
    // Each nibble is printed as a number of its own: hours 0xF2 give "15" and "2", and frames 0xFA
    // give 15 & 3 = "3" and then "10", so 310.
    const auto bad = Table({{0x13, {0xFA, 0x56, 0x34, 0xF2}}});
    EXPECT_EQ(Format(bad).Text(ItemTimecode), "152:34:56:310") << "nibbles are not range-tested";
    EXPECT_EQ(Format(t, k25, 1080, [](CAVCMetaItems& i) { i.text.sourceKind = 5; }).Text(ItemTimecode), "")
        << "camera items need the embedded source";
}

TEST(AVCItems, ExposureValues)
{
    struct Case {
        const char* what;
        // Tag 0x70 packs several items: byte 0 is the iris, byte 1 has exposure mode in the high
        // nibble and gain in the low one, byte 2 has the white balance mode in its top three bits,
        // and byte 3 is the focus. Iris code 63 defers to the fraction in tag 0xA1, which also
        // serves when 0x70 is absent; a zero denominator there counts as 1.
        MdpmTagTable t;
        // The plain iris codes fit 2 to the power code / 8: 24 gives 8.0, 20 about 5.66, shown as
        // 5.6, and 29 about 12.3, shown as 12. The gain codes fit 3 x code - 3 dB, so 6 gives 15.
        int item;
        // The top focus bit means manual. Below it, the upper five bits are a number and the low
        // two a power of ten, in centimetres: 0x51 is 20 x 10 = 200 cm, "2.0", and 0x53 is 20 x
        // 1000 cm, "200". An empty text means that the code has no printable value.
        QString text;
    } cases[] = {
        {"iris code 61", Table({{0x70, {61, 0, 0, 0}}}), ItemIris, "f<1"},
        {"iris code 62", Table({{0x70, {62, 0, 0, 0}}}), ItemIris, "CLOSE"},
        {"iris code 24", Table({{0x70, {24, 0, 0, 0}}}), ItemIris, "f8.0"},
        {"iris code 20", Table({{0x70, {20, 0, 0, 0}}}), ItemIris, "f5.6"},
        {"iris code 29", Table({{0x70, {29, 0, 0, 0}}}), ItemIris, "f12"},
        {"iris code 63 with 28/10", Table({{0x70, {63, 0, 0, 0}}, Frac(0xA1, 28, 10)}), ItemIris, "f2.8"},
        {"iris code 63 with 160/10", Table({{0x70, {63, 0, 0, 0}}, Frac(0xA1, 160, 10)}), ItemIris, "f16"},
        {"iris code 63 without a fraction", Table({{0x70, {63, 0, 0, 0}}}), ItemIris, ""},
        {"iris fraction closed", Table({Frac(0xA1, 0xFFFE, 1)}), ItemIris, "CLOSE"},
        {"iris fraction over zero", Table({Frac(0xA1, 56, 0)}), ItemIris, "f56"},
        {"gain code 0", Table({{0x70, {0, 0x00, 0, 0}}}), ItemGain, "-3dB"},
        {"gain code 6", Table({{0x70, {0, 0x06, 0, 0}}}), ItemGain, "15dB"},
        {"gain code 15", Table({{0x70, {0, 0x0F, 0, 0}}}), ItemGain, ""},
        {"exposure manual", Table({{0x70, {0, 0x40, 0, 0}}}), ItemExposureMode, "MANL"},
        {"exposure code 9", Table({{0x70, {0, 0x90, 0, 0}}}), ItemExposureMode, ""},
        {"white balance one-push", Table({{0x70, {0, 0, 0x40, 0}}}), ItemWhiteBalance, "1-PUSH"},
        {"white balance sunlight", Table({{0x70, {0, 0, 0x64, 0}}}), ItemWhiteBalance, "SUNLGT"},
        {"white balance preset 6", Table({{0x70, {0, 0, 0x66, 0}}}), ItemWhiteBalance, ""},
        {"white balance code 7", Table({{0x70, {0, 0, 0xE0, 0}}}), ItemWhiteBalance, ""},
        {"focus 0x7F", Table({{0x70, {0, 0, 0, 0x7F}}}), ItemFocusDistance, "INF"},
        {"focus 0x7F mode", Table({{0x70, {0, 0, 0, 0x7F}}}), ItemFocusMode, "AUTO"},
        {"focus 0xD0", Table({{0x70, {0, 0, 0, 0xD0}}}), ItemFocusDistance, "0.20"},
        {"focus 0xD0 mode", Table({{0x70, {0, 0, 0, 0xD0}}}), ItemFocusMode, "MANL"},
        {"focus 0x51", Table({{0x70, {0, 0, 0, 0x51}}}), ItemFocusDistance, "2.0"},
        {"focus 0x53", Table({{0x70, {0, 0, 0, 0x53}}}), ItemFocusDistance, "200"},
        {"focus 0xFF", Table({{0x70, {0, 0, 0, 0xFF}}}), ItemFocusDistance, ""},
        {"focus 0xFF mode", Table({{0x70, {0, 0, 0, 0xFF}}}), ItemFocusMode, ""},
        {"stabiliser off", Table({{0x71, {0, 0x80, 0, 0}}}), ItemStabiliser, "~OFF"},
        {"stabiliser on", Table({{0x71, {0, 0x3F, 0, 0}}}), ItemStabiliser, "~ON"},
        {"shutter 1/25 at 25p", Table({{0x7F, {0xFF, 0xFF, 0x65, 0x84}}}), ItemShutter, "25"},
        {"shutter without a value", Table({{0x7F, {0, 0, 0xFF, 0x7F}}}), ItemShutter, ""},
        {"shutter of raw 2", Table({{0x7F, {0, 0, 2, 0}}}), ItemShutter, "6000"},
    };
    for (const Case& c : cases) EXPECT_EQ(Format(c.t).Text(c.item), c.text) << c.what;
    // The same shutter count is 1/30 s in the 60 Hz family.
    EXPECT_EQ(Format(Table({{0x7F, {0, 0, 0x65, 0x84}}}), k2997).Text(ItemShutter), "30");
}

TEST(AVCItems, GpsTexts)
{
    // One position with all its parts: reference letter, then degrees, minutes and seconds as
    // fractions. The 1 in tag 0xB9 makes the altitude negative.
    const auto pos = Table({{0xB0, {2, 2, 0, 0}}, {0xB1, {'S', 0, 0, 0}}, Frac(0xB2, 51, 1), Frac(0xB3, 30, 1),
                            Frac(0xB4, 36, 10), {0xB5, {'W', 0, 0, 0}}, Frac(0xB6, 2, 1), Frac(0xB7, 7, 1),
                            Frac(0xB8, 60, 1), {0xB9, {1, 0, 0, 0}}, Frac(0xBA, 1234, 10), {0xC1, {'K', 0, 0, 0}},
                            Frac(0xC2, 100, 1), {0xC3, {'M', 0, 0, 0}}, Frac(0xC4, 3155, 10)});
    const auto plain = Format(pos);
    EXPECT_EQ(plain.Text(ItemLatitude), QString::fromUtf8("51\u00B0 30' 3.6\" S"));
    EXPECT_EQ(plain.Text(ItemLongitude), QString::fromUtf8("02\u00B0 07' 59.9\" W")) << "60 seconds print as 59.9";
    EXPECT_EQ(plain.Text(ItemAltitude), "-123.4 m");
    EXPECT_EQ(plain.Text(ItemSpeed), "100.0 km/h");
    EXPECT_EQ(plain.Text(ItemTrack), QString::fromUtf8("315.5\u00B0 M"));
    const auto dec = Format(pos, k25, 1080, [](CAVCMetaItems& i) {
        i.text.gpsDecimal = true;
        i.text.gpsImperial = true;
    });
    // 51 + 30/60 + 3.6/3600 = 51.501, negative for south. The longitude ends in 331 and not 333
    // because the limit of 59.9 seconds applies before the conversion to degrees.
    EXPECT_EQ(dec.Text(ItemLatitude), QString::fromUtf8("-51.50100\u00B0"));
    EXPECT_EQ(dec.Text(ItemLongitude), QString::fromUtf8("-2.13331\u00B0"));
    // 123.4 m x 3.28084 = 404.9 ft.
    EXPECT_EQ(dec.Text(ItemAltitude), "-404.9 ft");
    EXPECT_EQ(dec.Text(ItemSpeed), "62.1 mi/h");

    struct Case {
        const char* what;
        MDPMEntry version;
    } noGps[] = {{"no version tag", {0x13, {0, 0, 0, 0}}}, {"version 2.0", {0xB0, {2, 0, 0, 0}}}};
    for (const Case& c : noGps) {
        MdpmTagTable t = pos;
        // Tag 0xFF marks the slot as empty. Without this the first case would keep version 2.2
        // from pos, because its own entry goes to another slot.
        t.slot[0xB0].tag = 0xFF;
        t.Put(c.version);
        const auto items = Format(t);
        for (int item : {ItemLatitude, ItemLongitude, ItemAltitude, ItemSpeed, ItemTrack})
            EXPECT_TRUE(items.Text(item).isEmpty()) << c.what << " " << item;
    }
    // Imperial converts knots (100 x 1.1508 = 115.1), while an unknown reference letter keeps the
    // number and leaves the unit blank.
    struct Speed {
        char ref;
        bool imperial;
        QString text;
    } speeds[] = {{'N', false, "100.0 knots"}, {'N', true, "115.1 mi/h"}, {'M', false, "100.0 mi/h"}, {'X', false, "100.0 "}};
    for (const Speed& s : speeds) {
        MdpmTagTable t = pos;
        t.Put({0xC1, {uint8_t(s.ref), 0, 0, 0}});
        // Built by hand because Format takes a plain function pointer, to which a lambda capturing
        // s.imperial cannot convert.
        CAVCMetaItems items(AVCItemVariant::Layer);
        items.SetItems(0xFFFFFF, false);
        items.text.gpsImperial = s.imperial;
        items.FormatItems(t, 0, 0, k25, 1080);
        EXPECT_EQ(items.Text(ItemSpeed), s.text) << s.ref;
    }
}

TEST(AVCItems, RecordingDateAndTime)
{
    // Decimal digits packed two to a byte. Tag 0x18 has zone, century, year and month; tag 0x19
    // has day, hour, minute and second. The day is in the second tag, so a date needs both.
    const auto both = Table({{0x18, {0x13, 0x20, 0x23, 0x12}}, {0x19, {0x31, 0x23, 0x59, 0x30}}});
    const auto f1 = Format(both);
    EXPECT_EQ(f1.Text(ItemRecDate), "31/12/2023");
    EXPECT_EQ(f1.Text(ItemRecTime), "23:59:30");
    EXPECT_EQ(Format(both, k25, 1080, [](CAVCMetaItems& i) { i.text.dateFormat = 2; }).Text(ItemRecDate), "12/31/2023");
    EXPECT_EQ(Format(both, k25, 1080, [](CAVCMetaItems& i) { i.text.dateFormat = 3; }).Text(ItemRecDate), "2023-12-31");

    // A shift that carries into the next year.
    const auto shifted =
        Format(both, k25, 1080, [](CAVCMetaItems& i) { i.SetTimeShift(true, 0, 0, 0, 0, 0, 45); });
    // The last argument of SetTimeShift is seconds: 23:59:30 + 45 s passes midnight, and so the
    // day, month and year all change.
    EXPECT_EQ(shifted.Text(ItemRecDate), "01/01/2024");
    EXPECT_EQ(shifted.Text(ItemRecTime), "00:00:15");
    // A camera's clock knows no daylight saving: a minute on from 01:59:30 on the morning the clocks
    // go forward in the local zone is 02:00:30 all the same.
    ASSERT_EQ(QTimeZone::systemTimeZoneId(), "Europe/Berlin");
    // In Berlin the hour from 02:00 to 03:00 does not exist on 31 March 2024, so arithmetic in
    // local time would give 03:00:30. The zone is asserted first because in a zone without that
    // gap the check would prove nothing.
    const auto spring = Table({{0x18, {0x00, 0x20, 0x24, 0x03}}, {0x19, {0x31, 0x01, 0x59, 0x30}}});
    EXPECT_EQ(Format(spring, k25, 1080, [](CAVCMetaItems& i) { i.SetTimeShift(true, 0, 0, 0, 0, 1, 0); })
                  .Text(ItemRecTime),
              "02:00:30");

    // Tag 0x19 alone: no date, the time of the last frame that had both, no custom time.
    CAVCMetaItems items(AVCItemVariant::Layer);
    // The same object takes all three frames, because the time it keeps from this first one is
    // what the next check reads.
    items.FormatItems(both, 0, 0, k25, 1080);
    // Its own time would be 02:03:04, so the 23:59:30 expected below can only come from the
    // earlier frame.
    const auto timeOnly = Table({{0x19, {0x01, 0x02, 0x03, 0x04}}});
    items.FormatItems(timeOnly, 0, 400000, k25, 1080);
    EXPECT_EQ(items.Text(ItemRecDate), "");
    EXPECT_EQ(items.Text(ItemRecTime), "23:59:30");
    items.text.customTime = true;
    items.text.timeTemplate = "%H";
    items.FormatItems(timeOnly, 0, 800000, k25, 1080);
    EXPECT_EQ(items.Text(ItemRecTime), "");
    // A seconds digit above 9 shows neither.
    const auto bad = Table({{0x18, {0x13, 0x20, 0x23, 0x12}}, {0x19, {0x31, 0x23, 0x59, 0x3A}}});
    // Unlike the timecode digits, these are range-tested, and one bad digit blanks the date too,
    // although the date's own digits are valid.
    EXPECT_EQ(Format(bad).Text(ItemRecTime), "");
    EXPECT_EQ(Format(bad).Text(ItemRecDate), "");
}

TEST(AVCItems, CameraTimeZone)
{
    // The low five bits count half hours and 0x20 is the minus sign: 0x13 is 19 x 30 = 570
    // minutes, 0x2A is -(10 x 30) = -300. 0x00 is a valid zone of zero, distinct from no zone at
    // all.
    struct Case {
        uint8_t zone;
        std::optional<int> minutes;
    } cases[] = {{0x13, 570}, {0x2A, -300}, {0x00, 0}, {0x02, 60}, {0x1E, std::nullopt}, {0x3F, std::nullopt}};
    for (const Case& c : cases)
        EXPECT_EQ(AVCCameraTimeZone(Table({{0x18, {c.zone, 0x20, 0x24, 0x01}}})), c.minutes) << int(c.zone);
    EXPECT_EQ(AVCCameraTimeZone(Table({})), std::nullopt);

    // The zone feeds "%z" of a custom format; a byte that gives no zone leaves the last one.
    CAVCMetaItems items(AVCItemVariant::Layer);
    items.text.customTime = true;
    items.text.timeTemplate = "%H:%M %z";
    // A fixed locale, US English, keeps the text independent of the machine's settings.
    items.formatter.SetLocale(0x0409);
    items.FormatItems(Table({{0x18, {0x13, 0x20, 0x24, 0x01}}, {0x19, {0x02, 0x10, 0x20, 0x30}}}), 0, 0, k25, 1080);
    EXPECT_EQ(items.Text(ItemRecTime), "10:20 +09:30");
    // Must be the same object as before: 0x1F gives no zone, so +09:30 can only be the one kept
    // from the previous frame.
    items.FormatItems(Table({{0x18, {0x1F, 0x20, 0x24, 0x01}}, {0x19, {0x02, 0x11, 0x20, 0x30}}}), 0, 0, k25, 1080);
    EXPECT_EQ(items.Text(ItemRecTime), "11:20 +09:30");
}

TEST(AVCItems, DatesOutsideTheStream)
{
    // Kind 7: the file's creation time (UTC) in local time, counted on by the frames' stream time.
    const QDateTime created(QDate(2024, 7, 1), QTime(10, 0, 0), QTimeZone::utc());
    CAVCMetaItems items(AVCItemVariant::Layer);
    items.text.sourceKind = 7;
    // Qt's milliseconds become 100 ns units, moved to the 1601 epoch.
    items.m_baseTime = created.toMSecsSinceEpoch() * 10000 + kFileTimeEpoch;
    const auto camera = Table({{0x70, {24, 0x04, 0, 0x51}}});
    // The first frame's stream time is the origin, so its half second adds nothing. A frame
    // 100,000,000 units later is 10 seconds on. The expected hour needs the system zone to be
    // Europe/Berlin, two hours ahead of UTC in July.
    items.FormatItems(camera, 0, 5000000, k25, 1080);
    EXPECT_EQ(items.Text(ItemRecTime), "12:00:00") << "summer time in Berlin";
    EXPECT_EQ(items.Text(ItemRecDate), "01/07/2024");
    EXPECT_EQ(items.Text(ItemIris), "") << "camera items need the embedded source";
    items.FormatItems(camera, 0, 5000000 + 100000000, k25, 1080);
    EXPECT_EQ(items.Text(ItemRecTime), "12:00:10");
    // Kind 5: the playlist's date as it stands.
    CAVCMetaItems mpl(AVCItemVariant::Layer);
    mpl.text.sourceKind = 5;
    mpl.m_baseTime = created.toMSecsSinceEpoch() * 10000 + kFileTimeEpoch;
    // The same base time as above, but without conversion to local time, so the hour stays 10.
    mpl.FormatItems(camera, 0, 0, k25, 1080);
    EXPECT_EQ(mpl.Text(ItemRecTime), "10:00:00");
    // Any other kind: nothing.
    CAVCMetaItems none(AVCItemVariant::Layer);
    none.text.sourceKind = 1;
    // Both date tags are present and valid, so the empty texts come from the source kind alone.
    none.FormatItems(Table({{0x18, {0x13, 0x20, 0x23, 0x12}}, {0x19, {0x31, 0x23, 0x59, 0x30}}}), 0, 0, k25, 1080);
    EXPECT_EQ(none.Text(ItemRecDate), "");
    EXPECT_EQ(none.Text(ItemRecTime), "");
}

TEST(AVCItems, FileProgressAndFrameType)
{
    CAVCMetaItems layer(AVCItemVariant::Layer);
    layer.text.frameNumber = true;
    // Each call counts as one frame and the first is number 0, so six calls end at 5.
    for (int i = 0; i < 6; ++i) layer.FormatItems(Table({}), 1, 0, k25, 1080);
    EXPECT_EQ(layer.Text(ItemFileProgress), "          5");
    EXPECT_EQ(layer.Text(ItemFrameType), "P");

    CAVCMetaItems tc(AVCItemVariant::Layer);
    for (int i = 0; i < 30; ++i) tc.FormatItems(Table({}), 2, 0, k2997, 1080);
    EXPECT_EQ(tc.Text(ItemFileProgress), "00:00:00;29");
    EXPECT_EQ(tc.Text(ItemFrameType), "B");
    // The 31st call is frame 30, the first of the next second. Drop-frame counting skips numbers
    // only at minute changes, so none is missing here.
    tc.FormatItems(Table({}), 15, 0, k2997, 1080);
    EXPECT_EQ(tc.Text(ItemFileProgress), "00:00:01;00");
    EXPECT_EQ(tc.Text(ItemFrameType), "?");

    // The alpha filter times an unknown frame rate from its configured frame duration.
    CAVCMetaItems alpha(AVCItemVariant::Alpha);
    alpha.m_configuredDuration = 123456;
    // A duration of 0 means unknown. Eleven calls end at frame 10: 10 x 12.3456 ms = 123.456 ms,
    // cut to .123.
    for (int i = 0; i < 11; ++i) alpha.FormatItems(Table({}), 0, 0, 0, 1080);
    EXPECT_EQ(alpha.Text(ItemFileProgress), "00:00:00.123");

    // The still-frame path prints the picture's own time stamp.
    CAVCMetaItems still(AVCItemVariant::Layer);
    still.m_configuredDuration = k25;
    // The stamp runs at 90 kHz: 3725 s is 1 h 2 min 5 s, and 45 x 90 ticks are 45 ms. It replaces
    // the frame count, which would give zero for a first frame.
    still.FormatItems(Table({}), 0, 0, 0, 1080, uint64_t(90000) * 3725 + 45 * 90);
    EXPECT_EQ(still.Text(ItemFileProgress), "01:02:05.045");
}

TEST(AVCItems, FrameRateTable)
{
    // 166833 and 166832 both count as 59.94 frames a second, so a duration may be off by a unit
    // from rounding. 123456 matches no rate: the Layer variant then falls back to the 29.97 code,
    // but without drop-frame.
    struct Case {
        int64_t d;
        int height;
        FrameRateCode code;
        bool drop;
        int system;
        double scan;
    } cases[] = {
        {416667, 1080, 1, false, 4, 0.00003542},  {400000, 576, 2, false, 2, 0.000064},
        {333333, 480, 3, false, 4, 0.000063492},  {333667, 1080, 4, true, 4, 0.000029546},
        {200000, 1080, 6, false, 2, 0.0000178},   {166833, 720, 8, true, 4, 0.000014773},
        {166832, 720, 8, true, 4, 0.000014773},   {123456, 1080, 4, false, 4, 0.000029546},
    };
    for (const Case& c : cases) {
        const AVCFrameRate r = AVCFrameRateOf(c.d, c.height, AVCItemVariant::Layer);
        EXPECT_EQ(r.code, c.code) << c.d;
        EXPECT_EQ(r.dropFrame, c.drop) << c.d;
        EXPECT_EQ(r.shutterSystem, c.system) << c.d;
        EXPECT_DOUBLE_EQ(r.scanLine, c.scan) << c.d;
    }
    // For an unknown rate the Alpha variant reports code 0 instead, yet keeps the same scan line
    // time, so a shutter value can still be worked out.
    EXPECT_EQ(AVCFrameRateOf(123456, 480, AVCItemVariant::Alpha).code, 0);
    EXPECT_DOUBLE_EQ(AVCFrameRateOf(123456, 480, AVCItemVariant::Alpha).scanLine, 0.000029546);
}

// The camera record's values and the texts each consumer shows for them, and those of a thumbnail.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "ps/PSAriTexts.h"
#include "tests/foundation/PinnedZone.h"
#include "tests/foundation/QStringPrinter.h"

using namespace ps;

namespace {

// Builds a 247-byte camera record by hand: the tests write single fields at fixed offsets and pass
// p() to the decoders and formatters under test. The bytes start at zero, except byte 92, whose
// 0xFF marks the GPS block as absent, so a new record has no position until Gps() runs. Multi-byte
// fields are big-endian. p() points into the record's own array, so it stays valid as long as the
// record does, and a later write to b shows through a pointer taken earlier.
struct Record {
    std::array<uint8_t, 247> b{};
    Record() { b[92] = 0xFF; }
    uint8_t* p() { return b.data(); }
    // Stores the low 16 bits of v, high byte first; anything above 0xFFFF is cut off without
    // notice.
    void Be16(size_t at, uint32_t v)
    {
        b[at] = uint8_t(v >> 8);
        b[at + 1] = uint8_t(v);
    }
    void Be32(size_t at, uint32_t v)
    {
        // The shift runs 24, 16, 8, 0, so the most significant byte lands at the lowest offset.
        for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (24 - 8 * i));
    }
    // Takes four bytes: a 16-bit numerator, then a 16-bit denominator. The focus distance uses two
    // 32-bit halves instead, so its cases call Be32 twice.
    void Rational(size_t at, uint32_t num, uint32_t den)
    {
        Be16(at, num);
        Be16(at + 2, den);
    }
    // Fills both halves of a rational with 0xFFFF, which the readers take as a missing value. This
    // differs from a zero denominator, which still counts as a value.
    void Absent(size_t at) { std::memset(&b[at], 0xFF, 4); }
    // A complete GPS block: 51° 30' 26.4" N, 0° 7' 39.0" W, 35.5 m, 36 km/h, 84.5° true.
    void Gps()
    {
        // Replaces the 0xFF from the constructor; without this the fields below would be ignored.
        b[92] = 2;
        b[96] = 'N';
        // Degrees, minutes and seconds are three rationals in a row, four bytes apart. Tenths come
        // from the denominator: 264/10 is 26.4 seconds.
        Rational(98, 51, 1);
        Rational(102, 30, 1);
        Rational(106, 264, 10);
        b[110] = 'W';
        Rational(112, 0, 1);
        Rational(116, 7, 1);
        Rational(120, 39, 1);
        // 0 puts the altitude above sea level; 1 makes the same 35.5 m read as -35.5 m.
        b[124] = 0;
        Rational(125, 355, 10);
        b[149] = 'K';
        Rational(151, 36, 1);
        b[155] = 'T';
        Rational(157, 845, 10);
    }
};

} // namespace

TEST(PsRecord, DateZoneAndPackedFields)
{
    Record r;
    // 2012-07-04 23:59:58, packed into 40 bits.
    const int y = 2012, mo = 7, d = 4, h = 23, mi = 59, s = 58;
    // The fields run on without padding: 14 bits of year, 4 of month, 5 of day, 5 of hour, 6 of
    // minute and 6 of second. Year, month, hour and minute straddle byte borders, hence the split
    // shifts. For this date the bytes are 1F 71 C9 7E FA.
    r.b[2] = uint8_t(y >> 6);
    r.b[3] = uint8_t(((y & 0x3F) << 2) | (mo >> 2));
    r.b[4] = uint8_t(((mo & 3) << 6) | (d << 1) | (h >> 4));
    r.b[5] = uint8_t(((h & 15) << 4) | (mi >> 2));
    r.b[6] = uint8_t(((mi & 3) << 6) | s);
    EXPECT_EQ(RecordDateOf(r.p()), (RecordDate{2012, 7, 4, 23, 59, 58, 0}));
    int zone = 0;
    // 0xFF in the first byte means that no zone is recorded, so the call returns false.
    r.b[0] = 0xFF;
    EXPECT_FALSE(RecordZoneOf(r.p(), zone));
    // The low 12 bits hold a signed number: 0xFC4 is 4036, and 4036 - 4096 = -60. The positive
    // case below is 0x21C = 540.
    r.b[0] = 0x0F;
    r.b[1] = 0xC4;
    ASSERT_TRUE(RecordZoneOf(r.p(), zone));
    EXPECT_EQ(zone, -60);
    r.b[0] = 0x02;
    r.b[1] = 0x1C;
    ASSERT_TRUE(RecordZoneOf(r.p(), zone));
    EXPECT_EQ(zone, 540);
}

TEST(PsRecord, CameraValuesForEveryConsumer)
{
    // One row sets one field and lists the text expected for each of four uses. The setters
    // capture nothing, so they convert to plain function pointers, and a formatter fits here if it
    // takes just the record and the use.
    struct Case {
        const char* what;
        void (*set)(Record&);
        QString (*format)(const uint8_t*, TextUse);
        const char* panel;
        const char* layer;
        const char* csv;
        const char* subtitle;
    };
    // Rows sit at the edges of the rules. Iris is in hundredths, and the decimal is dropped from
    // 1000 up: 999 gives 10.0, 1000 gives 10. Shutter is denominator over numerator, with
    // numerator 0 treated as 1. Gain is a signed byte, so 0xFA is -6; 0xFF is -1, yet the panel
    // shows it as missing. Focus is the quotient times 1000: 1/2000 gives 0.50. An unknown code
    // prints as two hex digits and a question mark, but 0xFF leaves the CSV cell empty.
    const Case cases[] = {
        {"iris 0", [](Record& r) { r.Be16(8, 0); }, FormatIris, "f---", "f---", "", ""},
        {"iris FFFE", [](Record& r) { r.Be16(8, 0xFFFE); }, FormatIris, "CLOSE", "CLOSE", "CLOSE", "CLOSE"},
        {"iris FFFF", [](Record& r) { r.Be16(8, 0xFFFF); }, FormatIris, "CLOSE", "CLOSE", "CLOSE", "CLOSE"},
        {"iris 999", [](Record& r) { r.Be16(8, 999); }, FormatIris, "f10.0", "f10.0", "10.0", "f10.0"},
        {"iris 1000", [](Record& r) { r.Be16(8, 1000); }, FormatIris, "f10", "f10", "10", "f10"},
        {"shutter 1/60", [](Record& r) { r.Rational(10, 1, 60); }, FormatShutter, "60", "60", "60", "60"},
        {"shutter 2/60", [](Record& r) { r.Rational(10, 2, 60); }, FormatShutter, "30", "30", "30", "30"},
        {"shutter 0/60", [](Record& r) { r.Rational(10, 0, 60); }, FormatShutter, "60", "60", "60", "60"},
        {"gain FA", [](Record& r) { r.b[15] = 0xFA; }, FormatGain, "-6dB", "-6dB", "-6", "-6"},
        {"gain FF", [](Record& r) { r.b[15] = 0xFF; }, FormatGain, "--dB", "-1dB", "-1", "-1"},
        {"exposure 1", [](Record& r) { r.b[14] = 1; }, FormatExposureMode, "MANL", "MANL", "MANL", "MANL"},
        {"exposure 2", [](Record& r) { r.b[14] = 2; }, FormatExposureMode, "AUTO", "AUTO", "AUTO", "AUTO"},
        {"exposure 7", [](Record& r) { r.b[14] = 7; }, FormatExposureMode, "07?", "07?", "07?", "07?"},
        {"exposure FF", [](Record& r) { r.b[14] = 0xFF; }, FormatExposureMode, "ff?", "ff?", "", "ff?"},
        {"stabiliser off", [](Record& r) { r.b[27] = 1; }, FormatStabiliser, "~OFF", "~OFF", "OFF", "~OFF"},
        {"stabiliser on", [](Record& r) { r.b[27] = 0xFE; }, FormatStabiliser, "~ON", "~ON", "ON", "~ON"},
        {"wb 0", [](Record& r) { r.b[24] = 0; }, FormatWhiteBalance, "AWB", "AWB", "AWB", "AWB"},
        {"wb 2", [](Record& r) { r.b[24] = 2; }, FormatWhiteBalance, "1-PUSH", "1-PUSH", "1-PUSH", "1-PUSH"},
        {"wb 19", [](Record& r) { r.b[24] = 19; }, FormatWhiteBalance, "FLU-HI", "FLU-HI", "FLU-HI", "FLU-HI"},
        {"wb 21", [](Record& r) { r.b[24] = 21; }, FormatWhiteBalance, "CLOUDY", "CLOUDY", "CLOUDY", "CLOUDY"},
        {"wb 3", [](Record& r) { r.b[24] = 3; }, FormatWhiteBalance, "03?", "03?", "03?", "03?"},
        {"wb FF", [](Record& r) { r.b[24] = 0xFF; }, FormatWhiteBalance, "ff?", "ff?", "", "ff?"},
        {"focus INF", [](Record& r) { r.Be32(28, 5), r.Be32(32, 0); }, FormatFocusDistance, "INF", "INF", "INF", "INF"},
        {"focus 1/2000", [](Record& r) { r.Be32(28, 1), r.Be32(32, 2000); }, FormatFocusDistance, "0.50", "0.50",
         "0.50", "0.50"},
        {"focus 7/1000", [](Record& r) { r.Be32(28, 7), r.Be32(32, 1000); }, FormatFocusDistance, "7.0", "7.0", "7.0",
         "7.0"},
        {"focus 3/1", [](Record& r) { r.Be32(28, 3), r.Be32(32, 1); }, FormatFocusDistance, "3000", "3000", "3000",
         "3000"},
        {"focus mode 0", [](Record& r) { r.b[26] = 0; }, FormatFocusMode, "AUTO", "AUTO", "AUTO", "AUTO"},
        {"focus mode 1", [](Record& r) { r.b[26] = 1; }, FormatFocusMode, "MANL", "MANL", "MANL", "MANL"},
        {"focus mode FF", [](Record& r) { r.b[26] = 0xFF; }, FormatFocusMode, "ff?", "ff?", "", "ff?"},
    };
    for (const Case& c : cases) {
        // A new record for each row keeps one setter's bytes from reaching the next row.
        Record r;
        c.set(r);
        EXPECT_EQ(c.format(r.p(), TextUse::Panel), QString::fromLatin1(c.panel)) << c.what;
        EXPECT_EQ(c.format(r.p(), TextUse::Layer), QString::fromLatin1(c.layer)) << c.what;
        EXPECT_EQ(c.format(r.p(), TextUse::Csv), QString::fromLatin1(c.csv)) << c.what;
        EXPECT_EQ(c.format(r.p(), TextUse::Subtitle), QString::fromLatin1(c.subtitle)) << c.what;
    }
    // Without a record: the panel's placeholders; the layer's iris keeps its own; everything else is empty.
    struct NoRecord {
        QString (*format)(const uint8_t*, TextUse);
        const char* panel;
    };
    // The formatters must accept a null record. The panel placeholders differ in length and shape
    // from item to item, so each is spelled out.
    for (const NoRecord n : {NoRecord{FormatIris, "f---"}, NoRecord{FormatShutter, "----"}, NoRecord{FormatGain, "--dB"},
                             NoRecord{FormatExposureMode, "----"}, NoRecord{FormatStabiliser, "~---"},
                             NoRecord{FormatWhiteBalance, "------"}, NoRecord{FormatFocusDistance, "----"},
                             NoRecord{FormatFocusMode, "----"}}) {
        EXPECT_EQ(n.format(nullptr, TextUse::Panel), QString::fromLatin1(n.panel));
        // Iris returns an empty text here but "f---" for Layer below, so the two uses can't share
        // one branch for a missing record. QString() compares equal to any empty string, null or
        // not.
        EXPECT_EQ(n.format(nullptr, TextUse::Alpha), QString());
        EXPECT_EQ(n.format(nullptr, TextUse::Csv), QString());
    }
    EXPECT_EQ(FormatIris(nullptr, TextUse::Layer), QStringLiteral("f---"));
    EXPECT_EQ(FormatShutter(nullptr, TextUse::Layer), QString());
}

TEST(PsRecord, GpsItemsInEachFormAndUnit)
{
    // This one record is changed step by step to the end of the test, so the order of the blocks
    // matters: a check sees the edits made before it.
    Record r;
    r.Gps();
    const uint8_t* p = r.p();
    EXPECT_EQ(FormatLatitude(p, TextUse::Panel, false), QString::fromUtf8("51\u00B0 30' 26.4\" N"));
    EXPECT_EQ(FormatLongitude(p, TextUse::Panel, false), QString::fromUtf8("00\u00B0 07' 39.0\" W"));
    // The last argument picks decimal degrees: 51 + 30/60 + 26.4/3600 = 51.50733. For W the sum is
    // negated as a whole; the degrees are 0 here, so a sign put on them alone would be lost.
    EXPECT_EQ(FormatLatitude(p, TextUse::Panel, true), QString::fromUtf8("51.50733\u00B0"));
    EXPECT_EQ(FormatLongitude(p, TextUse::Panel, true), QString::fromUtf8("-0.12750\u00B0"));
    // Subtitle drops the degree sign, and CSV drops the degree, minute and second marks but keeps
    // the spaces and the letter.
    EXPECT_EQ(FormatLatitude(p, TextUse::Subtitle, true), QStringLiteral("51.50733"));
    EXPECT_EQ(FormatLatitude(p, TextUse::Csv, false), QStringLiteral("51 30 26.4 N"));
    EXPECT_EQ(FormatLongitude(p, TextUse::Csv, true), QStringLiteral("-0.12750"));
    float lat = 0, lon = 0;
    ASSERT_TRUE(DecimalLatitude(p, lat));
    ASSERT_TRUE(DecimalLongitude(p, lon));
    EXPECT_FLOAT_EQ(lat, 51.507333f);
    EXPECT_FLOAT_EQ(lon, -0.1275f);

    EXPECT_EQ(FormatAltitude(p, TextUse::Panel, false), QStringLiteral("35.5 m"));
    // Here the last flag means imperial units: 35.5 / 0.3048 = 116.47, shown as 116.5.
    EXPECT_EQ(FormatAltitude(p, TextUse::Panel, true), QStringLiteral("116.5 ft"));
    QString unit;
    // For CSV the unit goes out through the pointer and the text holds the bare number.
    EXPECT_EQ(FormatAltitude(p, TextUse::Csv, true, &unit), QStringLiteral("116.5"));
    EXPECT_EQ(unit, QStringLiteral("ft"));
    r.b[124] = 1;
    EXPECT_EQ(FormatAltitude(p, TextUse::Panel, false), QStringLiteral("-35.5 m")) << "below sea level";

    // Speed: 36 km/h shows 36.0 km/h, and 22.4 mi/h with imperial units.
    EXPECT_EQ(FormatSpeed(p, TextUse::Panel, false), QStringLiteral("36.0 km/h"));
    EXPECT_EQ(FormatSpeed(p, TextUse::Panel, true), QStringLiteral("22.4 mi/h"));
    // Byte 149 names the recorded unit. Without the imperial flag, knots stay knots; with it, 36 x
    // 1.852 / 1.609344 = 41.4 mi/h.
    r.b[149] = 'N';
    EXPECT_EQ(FormatSpeed(p, TextUse::Panel, false), QStringLiteral("36.0 knots"));
    EXPECT_EQ(FormatSpeed(p, TextUse::Panel, true), QStringLiteral("41.4 mi/h"));
    // The value is already in miles per hour, so the imperial flag leaves it alone, and the metric
    // form doesn't convert it to km/h either.
    r.b[149] = 'M';
    EXPECT_EQ(FormatSpeed(p, TextUse::Panel, true), QStringLiteral("36.0 mi/h"));
    EXPECT_EQ(FormatSpeed(p, TextUse::Csv, false, &unit), QStringLiteral("36.0"));
    EXPECT_EQ(unit, QStringLiteral("mi/h"));
    // An unknown unit letter keeps the number and gives an empty unit, which leaves the trailing
    // space.
    r.b[149] = 'X';
    EXPECT_EQ(FormatSpeed(p, TextUse::Panel, false), QStringLiteral("36.0 "));

    EXPECT_EQ(FormatDirection(p, TextUse::Panel), QString::fromUtf8("84.5\u00B0 T"));
    QString ref;
    EXPECT_EQ(FormatDirection(p, TextUse::Csv, &ref), QStringLiteral("84.5"));
    EXPECT_EQ(ref, QStringLiteral("T"));

    // GPS seconds of 6000/100 count as 59.9; a degrees rational 51/0 counts as 0 degrees.
    r.Rational(106, 6000, 100);
    r.Rational(98, 51, 0);
    EXPECT_EQ(FormatLatitude(p, TextUse::Panel, false), QString::fromUtf8("00\u00B0 30' 59.9\" N"));
    // A missing rational or reference: no value; with byte 92 = 0xFF every GPS item shows its placeholder.
    r.Absent(102);
    // Missing minutes void the whole latitude in both forms, although its degrees, seconds and
    // letter are still there.
    EXPECT_EQ(FormatLatitude(p, TextUse::Panel, false), QStringLiteral("----------------"));
    EXPECT_EQ(FormatLatitude(p, TextUse::Panel, true), QStringLiteral("---------"));
    EXPECT_FALSE(DecimalLatitude(p, lat));
    // Rewrites each field changed above, so the placeholders that follow come from byte 92 alone.
    // The 0xFF has to be set after this call, which itself sets that byte to 2.
    r.Gps();
    r.b[92] = 0xFF;
    EXPECT_EQ(FormatLongitude(p, TextUse::Panel, false), QStringLiteral("----------------"));
    EXPECT_EQ(FormatAltitude(p, TextUse::Panel, false), QStringLiteral("------"));
    EXPECT_EQ(FormatSpeed(p, TextUse::Panel, false), QStringLiteral("--------"));
    EXPECT_EQ(FormatDirection(p, TextUse::Panel), QStringLiteral("--------"));
    EXPECT_EQ(FormatSpeed(p, TextUse::Csv, false, &unit), QString());
    // unit still held "mi/h" from the earlier call, so this shows that a missing speed clears it.
    EXPECT_EQ(unit, QString());
    EXPECT_EQ(FormatLatitude(nullptr, TextUse::Layer, false), QString());
}

TEST(PsRecord, ThumbnailValues)
{
    // A default ThmValues stands for a thumbnail with nothing recorded.
    ThmValues v;
    EXPECT_EQ(FormatThmShutter(v, TextUse::Panel), QStringLiteral("----"));
    EXPECT_EQ(FormatThmShutter(v, TextUse::Csv), QString());
    // Times are in seconds. 0.004 and 0.5 show as their reciprocals, 250 and 2, while 0.8, whose
    // reciprocal is 1.25, shows as seconds with an "s".
    for (auto [t, text] : {std::pair{0.004f, "250"}, std::pair{0.8f, "0.8s"}, std::pair{2.0f, "2.0s"},
                           std::pair{0.5f, "2"}}) {
        v.exposureTime = t;
        EXPECT_EQ(FormatThmShutter(v, TextUse::Panel), QString::fromLatin1(text)) << t;
    }
    v.fNumber = 2.8f;
    EXPECT_EQ(FormatThmIris(v, TextUse::Panel), QStringLiteral("f2.8"));
    EXPECT_EQ(FormatThmIris(v, TextUse::Csv), QStringLiteral("2.8"));
    EXPECT_EQ(FormatThmIris(ThmValues{}, TextUse::Panel), QStringLiteral("f---"));

    struct Exposure {
        int program, mode;
        const char* text;
    };
    for (const Exposure e : {Exposure{1, -1, "MANL"}, Exposure{2, 0, "NORM"}, Exposure{8, 0, "LAND"},
                             Exposure{9, 0, "????"}, Exposure{0, 0, "AUTO"}, Exposure{0, 1, "MANL"},
                             Exposure{0, 2, "BRKT"}, Exposure{0, 3, "????"}, Exposure{0, -1, "----"}}) {
        ThmValues x;
        x.exposureProgram = e.program;
        x.exposureMode = e.mode;
        EXPECT_EQ(FormatThmExposure(x, TextUse::Panel), QString::fromLatin1(e.text)) << e.program << "/" << e.mode;
    }
    ThmValues g;
    for (auto [c, text] : {std::pair{1, "LOUP"}, std::pair{4, "HIDN"}, std::pair{0, "----"}, std::pair{5, "----"}}) {
        g.gainControl = c;
        EXPECT_EQ(FormatThmGain(g, TextUse::Panel), QString::fromLatin1(text));
    }
    ThmValues d;
    // Precision falls as the distance grows: two decimals at 0.5, one at 3.2, none at 12.4. 0
    // counts as missing.
    for (auto [m, text] : {std::pair{0.0f, "----"}, std::pair{0.5f, "0.50"}, std::pair{3.2f, "3.2"},
                           std::pair{12.4f, "12"}, std::pair{10000.0f, "INF"}}) {
        d.subjectDistance = m;
        EXPECT_EQ(FormatThmFocusDistance(d, TextUse::Panel), QString::fromLatin1(text)) << m;
    }
    struct Wb {
        int light, wb;
        const char* text;
    };
    // The light source goes first, and the white balance counts only when it is 0. The unmapped
    // source 16 gives the placeholder and doesn't fall back to AWB.
    for (const Wb w : {Wb{10, 0, "CLOUDY"}, Wb{24, 0, "ISO TN"}, Wb{16, 0, "------"}, Wb{0, 0, "AWB"},
                       Wb{0, 1, "MANUAL"}, Wb{0, -1, "------"}}) {
        ThmValues x;
        x.lightSource = w.light;
        x.whiteBalance = w.wb;
        EXPECT_EQ(FormatThmWhiteBalance(x, TextUse::Panel), QString::fromLatin1(w.text));
    }
    EXPECT_EQ(FormatThmWhiteBalance(ThmValues{}, TextUse::Csv), QString());
}

TEST(PsRecord, DateTextsShiftsAndLabels)
{
    const RecordDate july4{2012, 7, 4, 9, 5, 3, 0};
    // The number picks the order: 1 is day first, 2 month first, 3 year first with hyphens. The
    // placeholder for a missing date depends on it too.
    EXPECT_EQ(FormatDateText(&july4, 1, TextUse::Panel), QStringLiteral("04/07/2012"));
    EXPECT_EQ(FormatDateText(&july4, 2, TextUse::Panel), QStringLiteral("07/04/2012"));
    EXPECT_EQ(FormatDateText(&july4, 3, TextUse::Panel), QStringLiteral("2012-07-04"));
    EXPECT_EQ(FormatTimeText(&july4, TextUse::Panel), QStringLiteral("09:05:03"));
    EXPECT_EQ(FormatDateText(nullptr, 3, TextUse::Panel), QStringLiteral("----------"));
    EXPECT_EQ(FormatDateText(nullptr, 1, TextUse::Panel), QStringLiteral("--/--/----"));
    EXPECT_EQ(FormatTimeText(nullptr, TextUse::Panel), QStringLiteral("--:--:--"));
    EXPECT_EQ(FormatTimeText(nullptr, TextUse::Csv), QString());

    // +1 hour at 23:30 on 31 December moves the date to 1 January of the next year; no zone rule applies,
    // also not across a daylight-saving change of the machine's zone.
    const int32_t hour[6] = {0, 0, 0, 1, 0, 0};
    EXPECT_EQ(ShiftDate(RecordDate{2011, 12, 31, 23, 30, 0, 0}, hour), (RecordDate{2012, 1, 1, 0, 30, 0, 0}));
    EXPECT_EQ(ShiftDate(RecordDate{2021, 3, 28, 1, 30, 0, 0}, hour), (RecordDate{2021, 3, 28, 2, 30, 0, 0}));
    // Offsets run year, month, day, hour, minute, second. Year and month go first: 1 March 2012
    // becomes 1 April 2011, a day back is 31 March, and 30 minutes before 00:10 is 23:40 on the
    // 30th. Taking the day off first would end on another date.
    const int32_t back[6] = {-1, 1, -1, 0, -30, 0};
    EXPECT_EQ(ShiftDate(RecordDate{2012, 3, 1, 0, 10, 0, 0}, back), (RecordDate{2011, 3, 30, 23, 40, 0, 0}));

    int64_t ft = 0;
    ASSERT_TRUE(FileTimeFromDate(RecordDate{2009, 7, 17, 14, 18, 50, 0}, ft));
    // File times count 100 ns steps, so 40 x 400000 is 1.6 seconds: 50 becomes 51 with 600 ms.
    EXPECT_EQ(DateFromFileTime(ft + 40 * 400000, false), (RecordDate{2009, 7, 17, 14, 18, 51, 600}));
    // Impossible dates are refused, not rolled over as in ShiftDate: 31 April, month 0, and 29
    // February in a year that isn't a leap year.
    EXPECT_FALSE(FileTimeFromDate(RecordDate{2009, 4, 31, 0, 0, 0, 0}, ft));
    EXPECT_FALSE(FileTimeFromDate(RecordDate{2009, 0, 1, 0, 0, 0, 0}, ft));
    EXPECT_FALSE(FileTimeFromDate(RecordDate{2009, 2, 29, 0, 0, 0, 0}, ft));
    // A UTC file time shown in Berlin summer time.
    PinnedZone zone("Europe/Berlin");
    // Fills ft again after the refused dates. The fields are taken as UTC, and the true flag below
    // adds Berlin's two summer hours.
    ASSERT_TRUE(FileTimeFromDate(RecordDate{2020, 7, 1, 10, 0, 0, 0}, ft));
    EXPECT_EQ(DateFromFileTime(ft, true), (RecordDate{2020, 7, 1, 12, 0, 0, 0}));

    // Sources 1 and 2 share the label EMB. A true second argument appends the plus-minus sign.
    EXPECT_EQ(SourceLabel(2, false), QStringLiteral("EMB"));
    EXPECT_EQ(SourceLabel(4, true), QString::fromUtf8("MOI\u00B1"));
    EXPECT_EQ(SourceLabel(6, false), QStringLiteral("THM"));
    EXPECT_EQ(SourceLabel(7, false), QStringLiteral("DTC"));
    EXPECT_EQ(SourceLabel(8, true), QString::fromUtf8("DTM\u00B1"));
    EXPECT_EQ(SourceLabel(1, true), QString::fromUtf8("EMB\u00B1"));
}

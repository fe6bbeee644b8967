/*
 * Turns the bytes of a camera record, the values of a thumbnail and dates into texts, and converts
 * dates to and from file times. Nothing is kept between calls. Record readers use fixed offsets
 * and do not check a length, so callers must pass a whole record, or null where a function tests
 * for it. The TextUse argument decides the form: an absent value is mostly a placeholder on the
 * panel and empty elsewhere, and CSV texts carry no unit. Coordinates go through ReadCoordinate
 * for both the text and the decimal readers.
 */
#include "ps/PSAriTexts.h"

#include <QDateTime>
#include <QTimeZone>

#include "foundation/Timecode.h"
#include "ps/PSPacks.h"

namespace ps {

namespace {

constexpr int64_t kFileTimeUnixOffset = 11644473600LL; // seconds from 1601 to 1970

uint32_t Be32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }

bool Export(TextUse u) { return u == TextUse::Csv || u == TextUse::Subtitle; }

// The panel's placeholder, nothing elsewhere.
QString NoValue(TextUse u, const char* panel) { return u == TextUse::Panel ? QString::fromLatin1(panel) : QString(); }

// 35 degrees 41 minutes 22.2 seconds is 35 + 2482.2 / 3600 = 35.6895, and -35.6895 for the
// negative letter. Any other letter counts as positive.
float Decimal(const Coordinate& c, char negative)
{
    float v = float((double(c.minutes) * 60.0 + c.seconds) / 3600.0 + double(c.degrees));
    return c.letter == negative ? -v : v;
}

QString FormatCoordinate(const uint8_t* r, TextUse use, bool decimal, size_t letterAt, size_t valuesAt, char negative)
{
    Coordinate c;
    if (!ReadCoordinate(r, letterAt, valuesAt, c))
        return NoValue(use, decimal ? "---------" : "----------------");
    if (decimal) {
        const float v = Decimal(c, negative);
        return Export(use) ? QString::asprintf("%.5f", double(v)) : QString::asprintf("%.5f\u00B0", double(v));
    }
    if (use == TextUse::Csv)
        return QString::asprintf("%02d %02d %04.1f %c", int(c.degrees), int(c.minutes), c.seconds, c.letter);
    return QString::asprintf("%02d\u00B0 %02d' %04.1f\" %c", int(c.degrees), int(c.minutes), c.seconds, c.letter);
}

QString Hex(uint8_t v) { return QString::asprintf("%02x?", v); }

} // namespace

bool RationalPresent(const uint8_t* p) { return !(p[0] == 0xFF && p[1] == 0xFF && p[2] == 0xFF && p[3] == 0xFF); }
// A rational is two big-endian 16-bit numbers, numerator first. 00 07 00 02 is 3 here, cut to a
// whole number, and 3.5 in RationalReal. A zero denominator reads as 0 in both.
uint32_t RationalWhole(const uint8_t* p)
{
    const uint32_t d = Be16(p + 2);
    return d ? Be16(p) / d : 0;
}
double RationalReal(const uint8_t* p)
{
    const uint32_t d = Be16(p + 2);
    return d ? double(Be16(p)) / double(d) : 0.0;
}

// The letter is one byte at letterAt, and three rationals of 4 bytes each start at valuesAt. c is
// filled only when all of them are present.
bool ReadCoordinate(const uint8_t* r, size_t letterAt, size_t valuesAt, Coordinate& c)
{
    if (!r || !HasGpsBlock(r) || r[letterAt] == 0xFF) return false;
    for (int i = 0; i < 3; ++i)
        if (!RationalPresent(r + valuesAt + 4 * i)) return false;
    c.letter = char(r[letterAt]);
    c.degrees = RationalWhole(r + valuesAt);
    c.minutes = RationalWhole(r + valuesAt + 4);
    c.seconds = RationalReal(r + valuesAt + 8);
    // One decimal is printed, so 59.96 would come out as 60.0; the cap prevents that.
    if (c.seconds > 59.9) c.seconds = 59.9;
    return true;
}

// Five bytes hold 14 bits of year, 4 of month, 5 of day, 5 of hour, 6 of minute and 6 of second,
// high bits first. 1F 68 DE E7 AD is 2010-03-15 14:30:45. Nothing is range-checked here;
// FileTimeFromDate refuses impossible values.
RecordDate RecordDateOf(const uint8_t* r)
{
    RecordDate d;
    d.year = (int(r[2]) << 6) | (r[3] >> 2);
    d.month = ((r[3] & 3) << 2) | (r[4] >> 6);
    d.day = (r[4] >> 1) & 0x1F;
    d.hour = ((r[4] & 1) << 4) | (r[5] >> 4);
    d.minute = ((r[5] & 0x0F) << 2) | (r[6] >> 6);
    d.second = r[6] & 0x3F;
    return d;
}

// The offset is a 12-bit signed number of minutes: 0x21C is 540, nine hours ahead, and 0xED4 is
// 3796 - 4096 = -300. On false, minutes is left as it was.
bool RecordZoneOf(const uint8_t* r, int& minutes)
{
    if (r[0] == 0xFF) return false;
    const int v = ((r[0] & 0x0F) << 8) | r[1];
    minutes = v >= 0x800 ? v - 0x1000 : v;
    return true;
}

bool HasGpsBlock(const uint8_t* r) { return r && r[92] != 0xFF; }

bool DecimalLatitude(const uint8_t* r, float& degrees)
{
    Coordinate c;
    if (!ReadCoordinate(r, 96, 98, c)) return false;
    degrees = Decimal(c, 'S');
    return true;
}

bool DecimalLongitude(const uint8_t* r, float& degrees)
{
    Coordinate c;
    if (!ReadCoordinate(r, 110, 112, c)) return false;
    degrees = Decimal(c, 'W');
    return true;
}

// Hundredths of the f-number: 280 is f2.8, and from 1000 on the fraction is cut, so 1150 is f11.
// The CLOSE values must be tested first, as they too exceed 1000. Unlike items that use NoValue,
// the layer also gets a placeholder when there is no value.
QString FormatIris(const uint8_t* r, TextUse use)
{
    const uint32_t v = r ? Be16(r + 8) : 0;
    if (v == 0) return use == TextUse::Panel || use == TextUse::Layer ? QStringLiteral("f---") : QString();
    const char* f = use == TextUse::Csv ? "" : "f";
    if (v >= 0xFFFE) return QStringLiteral("CLOSE");
    if (v >= 1000) return QString::asprintf("%s%d", f, int(v / 100));
    return QString::asprintf("%s%.1f", f, double(v) / 100.0);
}

QString FormatShutter(const uint8_t* r, TextUse use)
{
    if (!r) return NoValue(use, "----");
    const uint32_t n = Be16(r + 10), d = Be16(r + 12);
    // The speed is shown as the x of 1/x: 10/1250 gives 125. A numerator of 0 or 1 skips the
    // division.
    return QString::asprintf("%d", int(n > 1 ? d / n : d));
}

QString FormatGain(const uint8_t* r, TextUse use)
{
    if (!r) return NoValue(use, "--dB");
    if (use == TextUse::Panel && r[15] == 0xFF) return QStringLiteral("--dB");
    // The byte is signed: 0xFA is -6.
    const int g = int(int8_t(r[15]));
    return Export(use) ? QString::asprintf("%d", g) : QString::asprintf("%ddB", g);
}

QString FormatExposureMode(const uint8_t* r, TextUse use)
{
    if (!r) return NoValue(use, "----");
    switch (r[14]) {
    case 1: return QStringLiteral("MANL");
    case 2: return QStringLiteral("AUTO");
    // 255 is left empty in CSV; other uses show it as "ff?", like an unknown code.
    case 255:
        if (use == TextUse::Csv) return QString();
        [[fallthrough]];
    default: return Hex(r[14]);
    }
}

QString FormatStabiliser(const uint8_t* r, TextUse use)
{
    if (!r) return NoValue(use, "~---");
    const bool off = r[27] & 1;
    if (use == TextUse::Csv) return off ? QStringLiteral("OFF") : QStringLiteral("ON");
    return off ? QStringLiteral("~OFF") : QStringLiteral("~ON");
}

QString FormatWhiteBalance(const uint8_t* r, TextUse use)
{
    if (!r) return NoValue(use, "------");
    switch (r[24]) {
    case 0: return QStringLiteral("AWB");
    case 1: return QStringLiteral("HOLD");
    case 2: return QStringLiteral("1-PUSH");
    case 16: return QStringLiteral("CANDLE");
    case 17: return QStringLiteral("INCAND");
    case 18: return QStringLiteral("FLU-LO");
    case 19: return QStringLiteral("FLU-HI");
    case 20: return QStringLiteral("SUNLGT");
    case 21: return QStringLiteral("CLOUDY");
    case 255:
        if (use == TextUse::Csv) return QString();
        [[fallthrough]];
    default: return Hex(r[24]);
    }
}

QString FormatFocusDistance(const uint8_t* r, TextUse use)
{
    if (!r) return NoValue(use, "----");
    const uint32_t num = Be32(r + 28), den = Be32(r + 32);
    // A zero denominator means infinity and has to be caught before the division.
    if (den == 0) return QStringLiteral("INF");
    const double x = double(uint32_t(num * 1000u)) / double(den);
    if (x < 1) return QString::asprintf("%.2f", x);
    if (x < 10) return QString::asprintf("%.1f", x);
    return QString::asprintf("%.0f", x);
}

QString FormatFocusMode(const uint8_t* r, TextUse use)
{
    if (!r) return NoValue(use, "----");
    switch (r[26]) {
    case 0: return QStringLiteral("AUTO");
    case 1: return QStringLiteral("MANL");
    case 255:
        if (use == TextUse::Csv) return QString();
        [[fallthrough]];
    default: return Hex(r[26]);
    }
}

QString FormatLatitude(const uint8_t* r, TextUse use, bool decimal)
{
    return FormatCoordinate(r, use, decimal, 96, 98, 'S');
}

QString FormatLongitude(const uint8_t* r, TextUse use, bool decimal)
{
    return FormatCoordinate(r, use, decimal, 110, 112, 'W');
}

QString FormatAltitude(const uint8_t* r, TextUse use, bool imperial, QString* unit)
{
    // Cleared first, so the return for no value leaves it empty. CSV gets the unit through it; the
    // other uses get it in the text.
    if (unit) unit->clear();
    if (!HasGpsBlock(r) || !RationalPresent(r + 125)) return NoValue(use, "------");
    double v = RationalReal(r + 125);
    // The byte at 124 is the sign: any value but 0 makes the altitude negative. In feet, 100 m
    // becomes 328.1.
    if (r[124] != 0) v = -v;
    const QString u = imperial ? QStringLiteral("ft") : QStringLiteral("m");
    if (imperial) v *= 3.28083989501;
    if (use == TextUse::Csv) {
        if (unit) *unit = u;
        return QString::asprintf("%.1f", v);
    }
    return QString::asprintf("%.1f ", v) + u;
}

QString FormatSpeed(const uint8_t* r, TextUse use, bool imperial, QString* unit)
{
    if (unit) unit->clear();
    if (!HasGpsBlock(r) || r[149] == 0xFF || !RationalPresent(r + 151)) return NoValue(use, "--------");
    double v = RationalReal(r + 151);
    QString u;
    // The letter names the unit stored: km/h, miles or knots. Imperial turns 100 km/h into 62.1
    // mi/h and 10 knots into 11.5; miles stay miles under either setting. An unknown letter leaves
    // the number without a unit.
    switch (r[149]) {
    case 'K':
        if (imperial) v /= 1.609344;
        u = imperial ? QStringLiteral("mi/h") : QStringLiteral("km/h");
        break;
    case 'M': u = QStringLiteral("mi/h"); break;
    case 'N':
        if (imperial) v /= 0.868976242;
        u = imperial ? QStringLiteral("mi/h") : QStringLiteral("knots");
        break;
    default: break;
    }
    if (use == TextUse::Csv) {
        if (unit) *unit = u;
        return QString::asprintf("%.1f", v);
    }
    return QString::asprintf("%.1f ", v) + u;
}

QString FormatDirection(const uint8_t* r, TextUse use, QString* reference)
{
    if (reference) reference->clear();
    if (!HasGpsBlock(r) || r[155] == 0xFF || !RationalPresent(r + 157)) return NoValue(use, "--------");
    const double v = RationalReal(r + 157);
    const QString ref = r[155] == 'T' ? QStringLiteral("T") : r[155] == 'M' ? QStringLiteral("M") : QString();
    if (use == TextUse::Csv) {
        if (reference) *reference = ref;
        return QString::asprintf("%.1f", v);
    }
    return QString::asprintf("%.1f\u00B0 ", v) + ref;
}

// ---- thumbnail ---------------------------------------------------------------------------------

QString FormatThmShutter(const ThmValues& v, TextUse use)
{
    const double t = v.exposureTime;
    if (t == 0) return NoValue(use, "----");
    // Up to half a second the time is shown as its reciprocal, rounded: 0.0167 gives 59.9 and so
    // 60. Longer times are shown in seconds, as "2.0s".
    if (t <= 0.5) return QString::asprintf("%d", int(1.0 / t + 0.5));
    return QString::asprintf("%3.1fs", t);
}

QString FormatThmIris(const ThmValues& v, TextUse use)
{
    if (!(v.fNumber > 0)) return NoValue(use, "f---");
    return QString::asprintf(use == TextUse::Csv ? "%3.1f" : "f%3.1f", double(v.fNumber));
}

QString FormatThmExposure(const ThmValues& v, TextUse use)
{
    static const char* const kPrograms[] = {"MANL", "NORM", "IRIS", "SHUT", "CREA", "ACTN", "PORT", "LAND"};
    if (v.exposureProgram >= 1)
        return QString::fromLatin1(v.exposureProgram <= 8 ? kPrograms[v.exposureProgram - 1] : "????");
    switch (v.exposureMode) {
    case 0: return QStringLiteral("AUTO");
    case 1: return QStringLiteral("MANL");
    case 2: return QStringLiteral("BRKT");
    default: return v.exposureMode < 0 ? NoValue(use, "----") : QStringLiteral("????");
    }
}

QString FormatThmGain(const ThmValues& v, TextUse use)
{
    switch (v.gainControl) {
    case 1: return QStringLiteral("LOUP");
    case 2: return QStringLiteral("HIUP");
    case 3: return QStringLiteral("LODN");
    case 4: return QStringLiteral("HIDN");
    default: return NoValue(use, "----");
    }
}

QString FormatThmFocusDistance(const ThmValues& v, TextUse use)
{
    const double d = v.subjectDistance;
    if (d == 0) return NoValue(use, "----");
    if (d >= 10000) return QStringLiteral("INF");
    if (d < 1) return QString::asprintf("%.2f", d);
    if (d < 10) return QString::asprintf("%.1f", d);
    return QString::asprintf("%.0f", d);
}

QString FormatThmWhiteBalance(const ThmValues& v, TextUse use)
{
    // A light source wins over the white balance flag, and an unlisted one gives no value instead
    // of falling back to it. 0 or less leaves the choice to the flag.
    if (v.lightSource >= 1) {
        switch (v.lightSource) {
        case 1: return QStringLiteral("DAYLGT");
        case 2: return QStringLiteral("FLUORT");
        case 3: return QStringLiteral("INCAND");
        case 4: return QStringLiteral("FLASH");
        case 9: return QStringLiteral("FINE");
        case 10: return QStringLiteral("CLOUDY");
        case 11: return QStringLiteral("SHADE");
        case 12: return QStringLiteral("D5700");
        case 13: return QStringLiteral("N4600");
        case 14: return QStringLiteral("W3900");
        case 15: return QStringLiteral("WW3200");
        case 17: return QStringLiteral("STD A");
        case 18: return QStringLiteral("STD B");
        case 19: return QStringLiteral("STD C");
        case 20: return QStringLiteral("D55");
        case 21: return QStringLiteral("D65");
        case 22: return QStringLiteral("D75");
        case 23: return QStringLiteral("D50");
        case 24: return QStringLiteral("ISO TN");
        default: return NoValue(use, "------");
        }
    }
    if (v.whiteBalance < 0) return NoValue(use, "------");
    return v.whiteBalance == 0 ? QStringLiteral("AWB") : QStringLiteral("MANUAL");
}

// ---- date and time -------------------------------------------------------------------------------

QString FormatTimeText(const RecordDate* d, TextUse use)
{
    if (!d) return NoValue(use, "--:--:--");
    return QString::asprintf("%02d:%02d:%02d", d->hour, d->minute, d->second);
}

QString FormatDateText(const RecordDate* d, int dateFormat, TextUse use)
{
    if (!d) return NoValue(use, dateFormat == 3 ? "----------" : "--/--/----");
    if (dateFormat == 1) return QString::asprintf("%02d/%02d/%04d", d->day, d->month, d->year);
    if (dateFormat == 2) return QString::asprintf("%02d/%02d/%04d", d->month, d->day, d->year);
    return QString::asprintf("%04d-%02d-%02d", d->year, d->month, d->day);
}

RecordDate ShiftDate(const RecordDate& d, const int32_t (&o)[6])
{
    CivilTime c = CivilOf(d);
    // Both calls work on c in place, carrying overflow along: 20 seconds added to 23:59:50 give
    // 00:00:10 the next day. The milliseconds are copied over separately, as they take no part in
    // the shift.
    NormaliseCivilTime(AddOffsets(c, o));
    RecordDate r = WithDateFields(RecordDate{}, c);
    r.millisecond = d.millisecond;
    return r;
}

RecordDate DateFromFileTime(int64_t fileTime, bool utcToLocal)
{
    // Rounds down, not towards zero, so that the rest is never negative: -1 gives second -1 and a
    // rest of 9999999, or 999 ms.
    const int64_t secs = (fileTime >= 0 ? fileTime / 10000000 : -((-fileTime + 9999999) / 10000000)) - kFileTimeUnixOffset;
    const int64_t rest = fileTime - (secs + kFileTimeUnixOffset) * 10000000;
    RecordDate r;
    r.millisecond = int(rest / 10000);
    if (utcToLocal) {
        // Uses this machine's time zone with the rule in force on that date; otherwise the value
        // is broken up as it stands.
        const QDateTime local = QDateTime::fromSecsSinceEpoch(secs, Qt::UTC).toLocalTime();
        r.year = local.date().year();
        r.month = local.date().month();
        r.day = local.date().day();
        r.hour = local.time().hour();
        r.minute = local.time().minute();
        r.second = local.time().second();
        return r;
    }
    return WithDateFields(r, CivilFromSeconds(secs));
}

bool FileTimeFromDate(const RecordDate& d, int64_t& fileTime)
{
    // The calendar refuses what does not name a real day (month 0, 31 April, 29 February of a common year).
    CivilTime c = CivilOf(d);
    // Tested before the result of normalising is trusted, because minute 60 would be carried into
    // the next hour and only day and month are compared afterwards. The day has no upper limit
    // here, since that depends on the month.
    if (d.month < 1 || d.month > 12 || d.day < 1 || d.hour < 0 || d.hour > 23 || d.minute < 0 || d.minute > 59 ||
        d.second < 0 || d.second > 59)
        return false;
    const int64_t secs = NormaliseCivilTime(c);
    // 31 April has become 1 May in c by now, so the day differs and the date is refused, with
    // fileTime untouched.
    if (c.day != d.day || c.month != d.month) return false;
    fileTime = (secs + kFileTimeUnixOffset) * 10000000 + int64_t(d.millisecond) * 10000;
    return true;
}

QString SourceLabel(int kind, bool shifted)
{
    QString s;
    switch (kind) {
    case 4: s = QStringLiteral("MOI"); break;
    case 6: s = QStringLiteral("THM"); break;
    case 7: s = QStringLiteral("DTC"); break;
    case 8: s = QStringLiteral("DTM"); break;
    default: s = QStringLiteral("EMB"); break;
    }
    // 0xB1 is the plus-minus sign, marking a shifted date.
    if (shifted) s += QChar(0x00B1);
    return s;
}

} // namespace ps

/*
 * Makes the texts of a camera data panel from the settings and one metadata record. FrameDate
 * turns the base date and record time into calendar fields, which DateText and TimeText then
 * format. IsDated, HasCameraValues and HasGps decide whether the chosen source can supply an item;
 * if not, its text is a row of dashes or a similar placeholder. The GPS functions can also fill a
 * map point along the way. Nothing is kept between calls, so the caller passes the settings and
 * record each time.
 */
#include "mp4/MP4PanelItems.h"

#include <QDateTime>
#include <QTimeZone>
#include <algorithm>
#include <cmath>

#include "foundation/CFormat.h"
#include "foundation/Timecode.h"
#include "mp4/Mp4Bytes.h"
#include "platform/FileTimeEpoch.h"

namespace
{

// Given as a code point and joined on as a QChar, so it never passes through the narrow printf
// formats.
const QChar kDegreeSign(0x00B0);

// The weekday is always worked out from the date given; a caller that wants another one must set
// it afterwards, as FrameDate does.
MP4DateTime FromCivil(const CivilTime &c, uint16_t milliseconds)
{
    MP4DateTime d = WithDateFields(MP4DateTime{}, c);
    d.milliseconds = milliseconds;
    d.dayOfWeek = uint16_t(DayOfWeek(int32_t(c.month), int32_t(c.year), int32_t(c.day)));
    return d;
}

// Rounds down where C++ division rounds toward zero, which matters for times before 1970:
// -15000000 / 10000000 gives -2, not -1. The divisor must not be 0.
int64_t FloorDivide(int64_t a, int64_t b)
{
    int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// The three fields of a position in degrees, minutes and seconds, then the hemisphere letter.
QString DmsText(float arcSeconds, char positive, char negative)
{
    const char letter = arcSeconds >= 0 ? positive : negative;
    const float a = std::fabs(arcSeconds);
    // For 127815.5 arc-seconds this gives 35 degrees with 1815.5 left over, then 30 minutes and
    // 15.5 seconds.
    const float degrees = std::floor(a / 3600.0f);
    const float r = a - degrees * 3600.0f;
    const float minutes = std::floor(r / 60.0f);
    float seconds = r - minutes * 60.0f;
    // Without the cap, 59.96 would print as 60.0, since nothing carries into the minutes.
    if (seconds > 59.9f)
        seconds = 59.9f;
    return CFormat("%02d", int(degrees)) + kDegreeSign +
           CFormat(" %02d' %04.1f\" %c", int(minutes), double(seconds), letter);
}

} // namespace

namespace mp4panel
{

bool IsDated(const MP4PanelSettings &s)
{
    const int k = s.sourceKind;
    return s.found && (k == 3 || k == 6 || k == 7 || k == 8);
}

bool HasCameraValues(const MP4PanelSettings &s)
{
    return s.found && s.sourceKind == 6;
}

// The valid argument is the flag of the one value being shown, so a fix without altitude can still
// show its position.
bool HasGps(const MP4PanelSettings &s, const MP4MetaSample &r, uint8_t valid)
{
    return s.found && s.sourceKind == 3 && r.gpsPresent && valid;
}

bool FrameDate(const MP4PanelSettings &s, int64_t recordTime, MP4DateTime *date)
{
    const int k = s.sourceKind;
    // For any other source the caller's date is left untouched. The found flag is not looked at
    // here; IsDated tests it when the text is made.
    if (k != 3 && k != 6 && k != 7 && k != 8)
        return false;
    const int64_t ft = int64_t(s.baseDate) + recordTime;
    const int64_t sinceEpoch = ft - kFileTimeUnixEpoch;
    int64_t seconds = FloorDivide(sinceEpoch, 10000000);
    // Rounding both terms down keeps the result within 0 to 999 even before 1970: half a second
    // before the epoch is second -1 and -500 ms, and -500 + 1000 = 500.
    const uint16_t ms = uint16_t(FloorDivide(sinceEpoch, 10000) - seconds * 1000);
    CivilTime c;
    if (k == 7 || k == 8) {
        // A file time is UTC: shown in the viewer's local time, by the zone rules of that date.
        const QDateTime local = QDateTime::fromSecsSinceEpoch(seconds, QTimeZone::utc()).toLocalTime();
        const QDate d = local.date();
        const QTime t = local.time();
        c.year = d.year();
        c.month = d.month();
        c.day = d.day();
        c.hour = t.hour();
        c.minute = t.minute();
        c.second = t.second();
    } else {
        c = CivilFromSeconds(seconds);
    }
    *date = FromCivil(c, ms);
    if (s.shiftOn) {
        // The weekday of the unshifted date is kept, so it is saved here and put back after
        // FromCivil has worked out a new one.
        const uint16_t dayOfWeek = date->dayOfWeek, milliseconds = date->milliseconds;
        AddOffsets(c, s.shift);
        // Zone-free: a shifted camera clock never meets a daylight-saving gap.
        NormaliseCivilTime(c);
        *date = FromCivil(c, milliseconds);
        date->dayOfWeek = dayOfWeek;
    }
    return true;
}

QString TimecodeText(const MP4PanelSettings &s, const MP4MetaSample &r, int32_t code, int64_t frameDuration)
{
    static const char kLetters[] = {'I', 'P', 'B', 'S'};
    // The mask turns the unknown type 255 into 127, which shows as a question mark, as do the
    // delimiter types 4 to 7.
    const int32_t t = r.frameType & 0x7F;
    const char letter = t >= 0 && t <= 3 ? kLetters[t] : '?';
    if (s.frameCount)
        return CFormat("%11llu%c", (unsigned long long)r.frameNumber, letter);
    // Code 0 shows clock time in place of a frame field: frame 90 at 400000 units of 100 ns is
    // 3600 ms, or 00:00:03.600. Hours start again from 0 after 24.
    if (code == 0) {
        const int64_t ms = mp4::MulWrap(r.frameNumber, frameDuration) / 10000;
        const int64_t secs = ms / 1000;
        return CFormat("%02d:%02d:%02d.%03d%c", int(secs / 3600 % 24), int(secs / 60 % 60),
                                 int(secs % 60), int(ms % 1000), letter);
    }
    int32_t h = 0, m = 0, sec = 0, f = 0;
    FramesToTimecode(code, r.frameNumber, h, m, sec, f);
    // These two codes put a semicolon before the frame field, the usual mark of drop-frame
    // timecode; dropNotation 1 uses semicolons throughout.
    if (code == 4 || code == 8) {
        if (s.dropNotation == 1)
            return CFormat("%02d;%02d;%02d;%02d%c", h, m, sec, f, letter);
        return CFormat("%02d:%02d:%02d;%02d%c", h, m, sec, f, letter);
    }
    return CFormat("%02d:%02d:%02d:%02d%c", h, m, sec, f, letter);
}

QString DateText(const MP4PanelSettings &s, const MP4DateTime &d)
{
    // Both placeholders are ten characters wide, like the dates they stand in for.
    if (!IsDated(s))
        return s.dateFormat == 3 ? QStringLiteral("----------") : QStringLiteral("--/--/----");
    if (s.dateFormat == 1)
        return CFormat("%02d/%02d/%04d", d.day, d.month, d.year);
    if (s.dateFormat == 2)
        return CFormat("%02d/%02d/%04d", d.month, d.day, d.year);
    return CFormat("%04d-%02d-%02d", d.year, d.month, d.day);
}

QString TimeText(const MP4PanelSettings &s, const MP4DateTime &d)
{
    if (!IsDated(s))
        return QStringLiteral("--:--:--");
    return CFormat("%02d:%02d:%02d", d.hour, d.minute, d.second);
}

QString ShutterText(const MP4PanelSettings &s)
{
    const float t = s.exif.exposureTime;
    // An exposure time of 0 counts as not given, which also keeps it out of the division below.
    if (!HasCameraValues(s) || t == 0)
        return QStringLiteral("----");
    // Up to half a second is shown as the rounded reciprocal, so 1/60 s reads 60 and 0.5 s reads
    // 2. Longer times carry an s, such as 0.8s, to tell them apart.
    if (t <= 0.5f)
        return CFormat("%d", int(1.0f / t + 0.5f));
    return CFormat("%3.1fs", double(t));
}

QString IrisText(const MP4PanelSettings &s)
{
    // Written as a negated comparison so that NaN is refused along with zero and negative values.
    if (!HasCameraValues(s) || !(s.exif.fNumber > 0))
        return QStringLiteral("f---");
    return CFormat("f%3.1f", double(s.exif.fNumber));
}

QString ExposureText(const MP4PanelSettings &s)
{
    if (!HasCameraValues(s))
        return QStringLiteral("----");
    static const char *const kPrograms[] = {"MANL", "NORM", "IRIS", "SHUT", "CREA", "ACTN", "PORT", "LAND"};
    const int32_t p = s.exif.exposureProgram;
    // The table follows the EXIF exposure programs from 1. Program 0 (not defined) and negative
    // values fall through to the exposure mode.
    if (p >= 1 && p <= 8)
        return QString::fromLatin1(kPrograms[p - 1]);
    if (p > 8)
        return QStringLiteral("????");
    switch (s.exif.exposureMode) {
    case 0:
        return QStringLiteral("AUTO");
    case 1:
        return QStringLiteral("MANL");
    case 2:
        return QStringLiteral("BRKT");
    default:
        return s.exif.exposureMode > 2 ? QStringLiteral("????") : QStringLiteral("----");
    }
}

QString GainText(const MP4PanelSettings &s)
{
    if (!HasCameraValues(s))
        return QStringLiteral("----");
    // In order, the EXIF gain controls 1 to 4: low gain up, high gain up, low gain down, high gain
    // down. The value 0 means no gain and shows as dashes.
    static const char *const kGains[] = {"LOUP", "HIUP", "LODN", "HIDN"};
    const int32_t g = s.exif.gainControl;
    return g >= 1 && g <= 4 ? QString::fromLatin1(kGains[g - 1]) : QStringLiteral("----");
}

QString FocusText(const MP4PanelSettings &s)
{
    const float d = s.exif.subjectDistance;
    if (!HasCameraValues(s) || d == 0)
        return QStringLiteral("----");
    // Each test relies on the ones before it, and decimals drop as distance grows: 0.75, 2.5, 12.
    // The limits apply before rounding, so 9.96 prints as 10.0.
    if (d >= 10000)
        return QStringLiteral("INF");
    if (d < 1)
        return CFormat("%.2f", double(d));
    if (d < 10)
        return CFormat("%.1f", double(d));
    return CFormat("%.0f", double(d));
}

QString WhiteBalanceText(const MP4PanelSettings &s)
{
    if (!HasCameraValues(s))
        return QStringLiteral("------");
    struct Source {
        int32_t value;
        const char *text;
    };
    static const Source kSources[] = {{1, "DAYLGT"},  {2, "FLUORT"}, {3, "INCAND"}, {4, "FLASH"},  {9, "FINE"},
                                      {10, "CLOUDY"}, {11, "SHADE"}, {12, "D5700"}, {13, "N4600"}, {14, "W3900"},
                                      {15, "WW3200"}, {17, "STD A"}, {18, "STD B"}, {19, "STD C"}, {20, "D55"},
                                      {21, "D65"},    {22, "D75"},   {23, "D50"},   {24, "ISO TN"}};
    const int32_t l = s.exif.lightSource;
    // A light source of 1 or more takes precedence over the white balance mode. A code not in the
    // table gives dashes and does not fall back to that mode.
    if (l >= 1) {
        for (const Source &e : kSources)
            if (e.value == l)
                return QString::fromLatin1(e.text);
        return QStringLiteral("------");
    }
    if (s.exif.whiteBalance == 0)
        return QStringLiteral("AWB");
    return s.exif.whiteBalance > 0 ? QStringLiteral("MANUAL") : QStringLiteral("------");
}

QString LatitudeText(const MP4PanelSettings &s, const MP4MetaSample &r, MP4MapTexts *point)
{
    if (!HasGps(s, r, r.latitudeValid))
        return s.decimalDegrees ? QStringLiteral("---------") : QStringLiteral("----------------");
    // The decimal form keeps the minus sign for south, while the other form drops it and uses the
    // letter.
    const QString text = s.decimalDegrees ? CFormat("%.5f", double(r.latitude / 3600.0f)) + kDegreeSign
                                          : DmsText(r.latitude, 'N', 'S');
    // The point is written only when there is a value, so one used again for another record keeps
    // its old latitude unless the caller clears it.
    if (point) {
        point->latitudeSet = true;
        point->latitude = std::clamp(r.latitude / 3600.0f, -90.0f, 90.0f);
        point->latitudeText = text;
    }
    return text;
}

QString LongitudeText(const MP4PanelSettings &s, const MP4MetaSample &r, MP4MapTexts *point)
{
    if (!HasGps(s, r, r.longitudeValid))
        return s.decimalDegrees ? QStringLiteral("---------") : QStringLiteral("----------------");
    const QString text = s.decimalDegrees ? CFormat("%.5f", double(r.longitude / 3600.0f)) + kDegreeSign
                                          : DmsText(r.longitude, 'E', 'W');
    if (point) {
        point->longitudeSet = true;
        // Only the map's number is limited to the valid range; the text shows the value as
        // recorded.
        point->longitude = std::clamp(r.longitude / 3600.0f, -180.0f, 180.0f);
        point->longitudeText = text;
    }
    return text;
}

QString AltitudeText(const MP4PanelSettings &s, const MP4MetaSample &r, MP4MapTexts *point)
{
    if (!HasGps(s, r, r.altitudeValid))
        return QStringLiteral("------");
    // The record holds metres, so 100 m becomes 328.1 ft in imperial units.
    const QString text = s.imperial ? CFormat("%.1f %s", double(r.altitude) * 3.28083989501, "ft")
                                    : CFormat("%.1f %s", double(r.altitude), "m");
    if (point)
        point->altitudeText = text;
    return text;
}

QString SpeedText(const MP4PanelSettings &s, const MP4MetaSample &r, MP4MapTexts *point)
{
    if (!HasGps(s, r, r.speedValid))
        return QStringLiteral("--------");
    // The record holds knots: 10 knots show as 18.5 km/h or 11.5 mi/h.
    const QString text = s.imperial ? CFormat("%.1f %s", double(r.speed) * 1.150779448, "mi/h")
                                    : CFormat("%.1f %s", double(r.speed) * 1.852, "km/h");
    if (point)
        point->speedText = text;
    return text;
}

QString CourseText(const MP4PanelSettings &s, const MP4MetaSample &r, MP4MapTexts *point)
{
    if (!HasGps(s, r, r.courseValid))
        return QStringLiteral("--------");
    const QString text = CFormat("%.1f", double(r.course)) + kDegreeSign + QStringLiteral(" T");
    if (point)
        point->courseText = text;
    return text;
}

QString SourceLabel(const MP4PanelSettings &s)
{
    const int k = s.sourceKind;
    QString label;
    // The two layouts name different sources: kind 3 has its own label only in layout 0, kind 4
    // only in the others. Whatever has no label reads EMB.
    if (s.layout == 0) {
        label = k == 6 ? QStringLiteral("THM") : k == 3 ? QStringLiteral("HDR") : k == 7 ? QStringLiteral("DTC")
                                                : k == 8 ? QStringLiteral("DTM") : QStringLiteral("EMB");
    } else {
        label = k == 4 ? QStringLiteral("MOI") : k == 6 ? QStringLiteral("THM") : k == 7 ? QStringLiteral("DTC")
                                                : k == 8 ? QStringLiteral("DTM") : QStringLiteral("EMB");
    }
    // The plus-minus sign tells the viewer that the date shown has been shifted.
    if (s.shiftOn)
        label += QChar(0x00B1);
    return label;
}

bool GpsPositionText(const MP4MetaSample &r, QString *text)
{
    // Takes no settings, so it answers for the record itself, whatever source the panel shows.
    // With a null text it serves as a plain test for a position.
    if (!r.gpsPresent || !r.latitudeValid || !r.longitudeValid)
        return false;
    if (text)
        *text = CFormat("%.5f,%.5f", double(r.latitude / 3600.0f), double(r.longitude / 3600.0f));
    return true;
}

} // namespace mp4panel

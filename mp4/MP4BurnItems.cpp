/*
 * Holds the drawing options of the two MP4 drawing filters and turns them, together with a frame's
 * metadata, into the strings to be drawn. The setters run first and clamp or convert what they are
 * given; SetSceneDisplay has to come before SetFrameRate, which rescales the scene length. For a
 * frame, RecordingTime dates the record, MP4FrameRateCode classifies the duration and
 * FormatMP4Items builds the texts from the results. One bit number indexes the enable flags, the
 * positions and the texts alike, so these three arrays must keep the same numbering.
 */
#include "mp4/MP4BurnItems.h"

#include <algorithm>

#include "foundation/CFormat.h"
#include "foundation/LocaleIds.h"
#include "foundation/TimeShift.h"
#include "mp4/Mp4Bytes.h"

namespace
{

// Bits with a position of their own in the table (and an item flag).
constexpr int kPositionedBits[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 13, 14, 19, 20, 21, 22, 23};

struct DefaultPosition {
    int bit;
    uint8_t x, y;
};
constexpr DefaultPosition kDefaults[] = {{0, 5, 20},   {1, 5, 15},   {2, 5, 10},   {3, 28, 10},  {4, 35, 20},
                                         {5, 35, 15},  {6, 55, 20},  {7, 55, 15},  {8, 55, 10},  {9, 67, 20},
                                         {10, 67, 15}, {12, 67, 10}, {13, 79, 20}, {14, 79, 15}, {19, 35, 40},
                                         {20, 35, 30}, {21, 35, 25}, {22, 67, 40}, {23, 67, 30}};

// Item texts live in fixed buffers: a text that does not fit is cut (the terminator takes one place).
QString Cut(QString text, qsizetype capacity)
{
    // Sizes count UTF-16 units: the usual capacity of 32 leaves at most 31 of them, and the frame
    // type's capacity of 2 leaves a single letter.
    if (text.size() > capacity - 1)
        text.truncate(capacity - 1);
    return text;
}

// The high byte is X and the low byte is Y: 0x055A unpacks to 5 and 90, the place where the custom
// text starts out by default.
MP4ItemPosition Unpack(uint16_t position)
{
    return MP4ItemPosition{int32_t(position >> 8), int32_t(position & 0xFF)};
}

// The panel's formatters read dated settings; the burn-in's conditions are checked by the callers.
MP4PanelSettings CameraSettings(const MP4ExifValues &v)
{
    MP4PanelSettings s;
    s.sourceKind = 6;
    s.found = true;
    s.exif = v;
    return s;
}

MP4PanelSettings GpsSettings(const MP4DrawingOptions &o)
{
    MP4PanelSettings s;
    s.sourceKind = 3;
    s.found = true;
    s.decimalDegrees = o.gpsDecimal;
    s.imperial = o.gpsImperial;
    return s;
}

// struct tm counts months from 0 and years from 1900, so 5 March 2024 is stored as day 5, month 2,
// year 124. DayOfYear is asked only when the month is 1 to 12 and the day at least 1; a zero date,
// as RecordingTime leaves it for an undated source, gets day-of-year 0 instead.
struct tm TimeRecord(const MP4DateTime &d)
{
    struct tm t {};
    t.tm_sec = d.second;
    t.tm_min = d.minute;
    t.tm_hour = d.hour;
    t.tm_mday = d.day;
    t.tm_mon = d.month - 1;
    t.tm_year = d.year - 1900;
    t.tm_wday = DayOfWeek(d.month, d.year, d.day);
    t.tm_yday = d.month >= 1 && d.month <= 12 && d.day >= 1 ? DayOfYear(d.day, d.month, d.year) - 1 : 0;
    t.tm_isdst = 0;
    return t;
}

// Only a null template falls back to %c; a template that is empty but not null goes to the
// formatter as it stands.
QString TemplateText(const MP4DrawingOptions &o, const QString &templ, const MP4DateTime &d)
{
    QString out;
    o.formatter.FormatInto(templ.isNull() ? QStringView(u"%c") : QStringView(templ), TimeRecord(d), out, 256);
    return Cut(out, 256);
}

} // namespace

// The guards decide what counts as missing before a formatter's text is accepted: zero for
// exposure time and subject distance, zero or less for the f-number, a code outside 1 to 4 for
// gain. Exposure needs either a program above 0 or a mode of at least 0.
MP4CameraTexts FormatMP4CameraTexts(const MP4ExifValues &v, bool dashesWithoutWhiteBalance)
{
    // The panel's formatters with its placeholders turned into empty texts.
    const MP4PanelSettings s = CameraSettings(v);
    MP4CameraTexts t;
    if (v.exposureTime != 0)
        t.shutter = mp4panel::ShutterText(s);
    if (v.fNumber > 0)
        t.iris = mp4panel::IrisText(s);
    if (v.subjectDistance != 0)
        t.focus = mp4panel::FocusText(s);
    if (v.gainControl >= 1 && v.gainControl <= 4)
        t.gain = mp4panel::GainText(s);
    if (v.exposureProgram > 0 || v.exposureMode >= 0)
        t.exposure = mp4panel::ExposureText(s);
    const QString wb = mp4panel::WhiteBalanceText(s);
    // A light source code of 1 or more takes precedence over the plain white balance value. If its
    // text is only dashes the result is empty, even when dashesWithoutWhiteBalance is set.
    if (v.lightSource >= 1)
        t.whiteBalance = wb == QLatin1String("------") ? QString() : wb; // a code the table does not name
    else if (v.whiteBalance >= 0)
        t.whiteBalance = wb;
    else if (dashesWithoutWhiteBalance)
        t.whiteBalance = QStringLiteral("------");
    return t;
}

// Bit 12, for instance, puts 67 into byte 24 and 10 into byte 25. Bits without a row in kDefaults
// keep 0, 0.
MP4ItemPositionTable DefaultMP4ItemPositions()
{
    MP4ItemPositionTable t{};
    for (const DefaultPosition &d : kDefaults) {
        t[size_t(2 * d.bit)] = d.x;
        t[size_t(2 * d.bit + 1)] = d.y;
    }
    return t;
}

// Each rate accepts neighbouring values because callers may round or truncate: 1001/30000 s is
// 333666.67 units, so 333666 and 333667 both give code 4. A duration outside the listed values
// gives 0, and MP4ProgressText then counts without FramesToTimecode.
FrameRateCode MP4FrameRateCode(int64_t d)
{
    if (d == 416666 || d == 416667 || d == 417083 || d == 417084)
        return 1;
    if (d >= 399999 && d <= 400001)
        return 2;
    if (d == 333333 || d == 333334)
        return 3;
    if (d == 333666 || d == 333667)
        return 4;
    if (d == 208333 || d == 208334)
        return 5;
    if (d >= 199999 && d <= 200001)
        return 6;
    if (d == 166666 || d == 166667)
        return 7;
    if (d >= 166832 && d <= 166834)
        return 8;
    return 0;
}

// Alpha starts fully opaque at 29.97 frames per second, while Layer has a duration of 0 until
// SetFrameRate runs. Items 0 to 14 except 11 start switched on; the GPS items, 19 to 23, stay off
// until SetFieldMask enables them.
MP4DrawingOptions::MP4DrawingOptions(MP4DrawTarget t)
    : target(t), transparency(t == MP4DrawTarget::Alpha ? 255 : 0),
      frameDuration(t == MP4DrawTarget::Alpha ? 333666 : 0)
{
    for (int bit = 0; bit <= 14; ++bit)
        items[size_t(bit)] = bit != 11;
    const MP4ItemPositionTable defaults = DefaultMP4ItemPositions();
    for (int bit : kPositionedBits)
        positions[size_t(bit)] = {defaults[size_t(2 * bit)], defaults[size_t(2 * bit + 1)]};
}

void MP4DrawingOptions::SetSceneDisplay(uint32_t enable, uint32_t length, uint32_t inFrames)
{
    sceneOn = std::min(enable, 1u);
    sceneLength = std::min(length, 999u);
    sceneInFrames = std::min(inFrames, 1u);
}

void MP4DrawingOptions::SetFrameRate(int32_t numerator, int32_t denominator, bool everySecond)
{
    // A zero on either side becomes 1, because both values serve as divisors, here or in the scene
    // length below.
    const int64_t num = numerator == 0 ? 1 : numerator;
    const int64_t den = denominator == 0 ? 1 : denominator;
    if (target == MP4DrawTarget::Layer) {
        // Rounds to the nearest unit where the other branch truncates: 1001/30000 gives 333667
        // here and the table then settles it on 333666, the value Alpha reaches by truncation.
        int64_t d = (num * 10000000 + den / 2) / den;
        struct Snap {
            int64_t low, high, to;
        };
        static constexpr Snap kSnaps[] = {{333665, 333668, 333666}, {399999, 400001, 400000},
                                          {166832, 166835, 166833}, {199999, 200001, 200000},
                                          {333332, 333334, 333333}, {417082, 417084, 417083}};
        for (const Snap &s : kSnaps)
            if (d >= s.low && d <= s.high) {
                d = s.to;
                break;
            }
        frameDuration = d;
        everySecondFrame = everySecond;
    } else {
        frameDuration = num * 10000000 / den;
    }
    // Seconds times the frame rate, truncated: 5 s at 1001/30000 becomes 5 * 30000 / 1001 = 149
    // frames. sceneInFrames stays 0, so a second call would scale the result again.
    if (sceneInFrames == 0)
        sceneLength = uint32_t(int64_t(sceneLength) * den / num);
}

void MP4DrawingOptions::SetTextLevels(uint32_t text, uint32_t outline, uint32_t transparencyPercent, bool boxOn)
{
    textLevel = std::min(text, 235u);
    outlineLevel = std::min(outline, 235u);
    // The two targets keep opposite quantities: 30 percent stays 30 for Layer, but becomes an
    // opacity of 70 * 255 / 100 = 178 for Alpha. The cap at 100 keeps the opacity from going below
    // zero.
    if (target == MP4DrawTarget::Layer)
        transparency = transparencyPercent;
    else
        transparency = uint32_t((100 - int64_t(std::min(transparencyPercent, 100u))) * 255 / 100);
    box = boxOn;
}

void MP4DrawingOptions::SetFieldLayout(int32_t mode, const MP4ItemPositionTable &table, bool area43On)
{
    layoutMode = mode == 0 ? 0 : mode == 1 ? 1 : 2;
    area43 = area43On;
    for (int bit : kPositionedBits)
        positions[size_t(bit)] = {table[size_t(2 * bit)], table[size_t(2 * bit + 1)]};
}

void MP4DrawingOptions::SetFieldMask(uint32_t mask, bool progressFrameNumber)
{
    // Only bits with a position are taken from the mask, so 11 and 15 to 18 remain off whatever it
    // contains.
    for (int bit : kPositionedBits)
        items[size_t(bit)] = (mask >> bit) & 1;
    progressAsFrameNumber = progressFrameNumber;
}

// An empty text switches the item off even when enable is set. The input path is split here so
// that FormatMP4Items can put its parts into the text.
void MP4DrawingOptions::SetCustomText(const QString &inputPath, bool enable, uint16_t position, const QString &text)
{
    inputParts.SetPath(inputPath);
    customText = text;
    customTextOn = enable && !text.isEmpty();
    customTextPosition = Unpack(position);
}

void MP4DrawingOptions::SetFont(const QString &face, int32_t size, int32_t style)
{
    fontFace = face;
    fontSize = size;
    fontStyle = style;
}

// Only the pointer is kept, so the image has to stay alive until the filter has read it while
// setting up its drawing.
void MP4DrawingOptions::SetLogoImage(CImage *image, uint16_t position, int32_t height, int32_t transparencyPercent)
{
    logo = image;
    logoPosition = Unpack(position);
    logoHeight = height;
    logoTransparency = transparencyPercent;
}

void MP4DrawingOptions::SetDateFormat(const QString &templ)
{
    dateTemplate = templ;
    customDateOn = true;
}

void MP4DrawingOptions::SetTimeFormat(const QString &templ)
{
    timeTemplate = templ;
    customTimeOn = true;
}

void MP4DrawingOptions::SetLocale(LCID lcid)
{
    formatter.SetLocale(lcid);
    rightToLeft = IsRightToLeftLocale(lcid);
}

void MP4DrawingOptions::SetExifValues(float exposureTime, float fNumber, int32_t exposureMode,
                                      int32_t exposureProgram, int32_t gainControl, float subjectDistance,
                                      int32_t whiteBalance, int32_t lightSource)
{
    exif = MP4ExifValues{exposureTime, fNumber,         exposureMode, exposureProgram,
                         gainControl,  subjectDistance, whiteBalance, lightSource};
}

void MP4DrawingOptions::SetTimeShift(bool enable, int32_t years, int32_t months, int32_t days, int32_t hours,
                                     int32_t minutes, int32_t seconds)
{
    timeShiftOn = KeepTimeShift(shift, enable, years, months, days, hours, minutes, seconds);
}

// Clears the switches but not the templates, so it has to run after SetDateFormat, SetTimeFormat
// and SetCustomText, which can switch them on again.
void MP4DrawingOptions::UseFixedLayout()
{
    customDateOn = false;
    customTimeOn = false;
    customTextOn = false;
}

// The automatic kind 9 needs no case, since ResolveMP4DateSource replaces it with 6, 3 or 1.
bool MP4DrawingOptions::Dated() const
{
    return dateSource == 3 || dateSource == 6 || dateSource == 7 || dateSource == 8;
}

// Hands source, base time and shift to the panel's own FrameDate, so that both show the same date
// for a record.
bool MP4DrawingOptions::RecordingTime(int64_t recordTime, MP4DateTime *out) const
{
    *out = MP4DateTime{};
    if (!Dated())
        return false;
    MP4PanelSettings s;
    s.sourceKind = dateSource;
    s.found = true;
    s.baseDate = baseTime;
    s.shiftOn = timeShiftOn;
    std::copy(shift.begin(), shift.end(), s.shift);
    return mp4panel::FrameDate(s, recordTime, out);
}

QString MP4ProgressText(const MP4DrawingOptions &o, int64_t n, FrameRateCode code, int64_t duration)
{
    const bool alpha = o.target == MP4DrawTarget::Alpha;
    if (o.progressAsFrameNumber)
        return alpha ? CFormat("%11d", int32_t(uint32_t(uint64_t(n)))) : CFormat("%11llu", (unsigned long long)n);
    // A day has 2589408 counted frames in this scheme; a negative count is moved up by one day, so
    // -1 shows 23:59:59:29.
    if (code == 0 && alpha) {
        // Counted as 29.97 drop-frame.
        constexpr int64_t kDay = 2589408;
        if (n < 0)
            n += kDay;
        if (n >= kDay)
            n %= kDay;
        // Ten minutes hold 17982 frames and skip 18 labels; within them, two more labels are
        // skipped at each minute after the first. Frame 1799 stays 00:00:59:29, while 1800 gives
        // 1800 + 2 * (1798 / 1798) = 1802, shown as 00:01:00:02. For m of 0 or 1 the negative
        // quotient truncates to 0, so 17982 becomes 18000, or 00:10:00:00.
        const int64_t d = n / 17982, m = n % 17982;
        const int64_t f = n + 18 * d + 2 * ((m - 2) / 1798);
        return CFormat("%02d:%02d:%02d:%02d", int(f / 108000 % 24), int(f / 1800 % 60), int(f / 30 % 60),
                       int(f % 30));
    }
    if (code == 0) {
        // Units of 100 ns become milliseconds: frame 25 at a duration of 1000000 is 2500 ms, shown
        // as 00:00:02.500.
        const int64_t t = mp4::MulWrap(n, duration) / 10000;
        const int64_t s = t / 1000;
        return CFormat("%02d:%02d:%02d.%03d", int(s / 3600 % 24), int(s / 60 % 60), int(s % 60), int(t - 1000 * s));
    }
    int32_t h = 0, m = 0, s = 0, f = 0;
    FramesToTimecode(code, n, h, m, s, f);
    // The two drop-frame rates are marked by semicolons, between all fields with dropNotation 1
    // and otherwise just before the frames.
    if (code == 4 || code == 8)
        return CFormat(o.dropNotation == 1 ? "%02d;%02d;%02d;%02d" : "%02d:%02d:%02d;%02d", h, m, s, f);
    return CFormat("%02d:%02d:%02d:%02d", h, m, s, f);
}

// Timecode, user bits, stabilizer and focus mode get no text here, so they stay empty even when
// enabled, and the drawing code skips empty texts.
MP4ItemTexts FormatMP4Items(const MP4DrawingOptions &o, const MP4MetaSample *sample, const MP4DateTime &rec,
                            int64_t n, FrameRateCode code, int64_t duration)
{
    MP4ItemTexts t;
    // Drops the text of a disabled item, which lets the camera and GPS blocks below call it
    // without checking the mask themselves.
    auto set = [&](int bit, QString text, qsizetype capacity = 32) {
        if (o.ItemOn(bit))
            t.item[size_t(bit)] = Cut(std::move(text), capacity);
    };
    if (o.ItemOn(kMP4ItemProgress))
        set(kMP4ItemProgress, MP4ProgressText(o, n, code, duration));
    if (sample && o.ItemOn(kMP4ItemFrameType)) {
        static const char *const kTypes[] = {"I", "P", "B", "S"};
        const int32_t ft = sample->frameType;
        set(kMP4ItemFrameType, QString::fromLatin1(ft >= 0 && ft <= 3 ? kTypes[ft] : "?"), 2);
    }
    if (o.Dated()) {
        if (o.ItemOn(kMP4ItemRecDate)) {
            QString date;
            if (o.customDateOn)
                date = TemplateText(o, o.dateTemplate, rec);
            else if (o.dateOrder == 1)
                date = CFormat("%02d/%02d/%04d", rec.day, rec.month, rec.year);
            else if (o.dateOrder == 2)
                date = CFormat("%02d/%02d/%04d", rec.month, rec.day, rec.year);
            else
                date = CFormat("%04d-%02d-%02d", rec.year, rec.month, rec.day);
            set(kMP4ItemRecDate, date, 256);
        }
        if (o.ItemOn(kMP4ItemRecTime))
            set(kMP4ItemRecTime,
                o.customTimeOn ? TemplateText(o, o.timeTemplate, rec)
                               : CFormat("%02d:%02d:%02d", rec.hour, rec.minute, rec.second),
                256);
    }
    // Camera values are used only when the date came from the .THM file as well; after a fallback
    // to another source they are not drawn.
    if (o.dateSource == 6) {
        const MP4CameraTexts c = FormatMP4CameraTexts(o.exif, o.target == MP4DrawTarget::Alpha);
        set(kMP4ItemShutter, c.shutter);
        set(kMP4ItemIris, c.iris);
        set(kMP4ItemFocusDistance, c.focus);
        set(kMP4ItemGain, c.gain);
        set(kMP4ItemExposure, c.exposure);
        set(kMP4ItemWhiteBalance, c.whiteBalance);
    }
    // Each GPS value has its own valid flag, so a record can show its position and still leave out
    // speed or course.
    if (sample && sample->gpsPresent) {
        const MP4PanelSettings g = GpsSettings(o);
        if (sample->latitudeValid)
            set(kMP4ItemLatitude, mp4panel::LatitudeText(g, *sample, nullptr));
        if (sample->longitudeValid)
            set(kMP4ItemLongitude, mp4panel::LongitudeText(g, *sample, nullptr));
        if (sample->altitudeValid)
            set(kMP4ItemAltitude, mp4panel::AltitudeText(g, *sample, nullptr));
        if (sample->speedValid)
            set(kMP4ItemSpeed, mp4panel::SpeedText(g, *sample, nullptr));
        if (sample->courseValid)
            set(kMP4ItemTrack, mp4panel::CourseText(g, *sample, nullptr));
    }
    if (o.customTextOn)
        t.custom = Cut(ExpandFileNameTemplate(o.customText, o.inputParts), 256);
    return t;
}

/*
 * Converts between frame counts, timecode labels and seconds, and adds the number, text and
 * calendar helpers that go with them. The timecode functions look up a rate record by code;
 * turning a label into a count applies the drop-frame rule directly, while the way back first adds
 * the skipped labels and then splits the result at the nominal rate. The calendar functions go
 * through a day number, so overflowing fields can be carried. The only mutable shared state is the
 * pair of shutter lists, filled under a once flag before they are read.
 */
#include "foundation/Timecode.h"

#include <QLocale>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <vector>

namespace {

// For drop rates the day count follows from ten-minute blocks: at nominal 30, nine of ten minutes
// skip 2 labels, so a block has 18000 - 18 = 17982 frames, and 144 blocks make 2589408.
struct RateInfo {
    int32_t rate;         // nominal frames per second
    bool drop;            // drop-frame counting
    int64_t framesPerDay; // frames in 24 hours
};

// Index = FrameRateCode; index 0 is a placeholder, unknown codes use code 4.
constexpr std::array<RateInfo, 9> kRates{{
    {30, true, 2589408},
    {24, false, 2073600},
    {25, false, 2160000},
    {30, false, 2592000},
    {30, true, 2589408},
    {48, false, 4147200},
    {50, false, 4320000},
    {60, false, 5184000},
    {60, true, 5178816},
}};

const RateInfo& Rate(FrameRateCode code)
{
    if (code < 1 || code > 8) code = 4;
    return kRates[static_cast<size_t>(code)];
}

bool IsDrop60(FrameRateCode code) { return code == 8; }

// 32-bit two's-complement arithmetic without signed overflow.
int32_t Wrap32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

// Adds the skipped labels back to a drop-frame count.
int64_t DropToLabels(FrameRateCode code, int64_t frames)
{
    // A block of ten minutes holds 35964 real frames at nominal 60 and 17982 at nominal 30. Each
    // full block regains all its skipped labels, and the remainder regains one group for each
    // later minute it has entered.
    if (IsDrop60(code)) {
        const int64_t d = frames / 35964;
        const int64_t m = frames - 35964 * d;
        return frames + 36 * d + 4 * ((m - 4) / 3596);
    }
    // The first minute of a block skips nothing, hence the offset of 2. Count 1799 stays 1799
    // (00:00:59:29), while 1800 gives (1800 - 2) / 1798 = 1 and becomes 1802 (00:01:00:02).
    const int64_t d = frames / 17982;
    const int64_t m = frames - 17982 * d;
    return frames + 18 * d + 2 * ((m - 2) / 1798);
}

// Expects a count of labels, not of drop-frame frames, and not a negative one. At rate 30, 1802
// gives 60 seconds and frame 2. Hours wrap at 24.
void SplitLabel(int64_t frames, int32_t rate, int32_t& hours, int32_t& minutes, int32_t& seconds, int32_t& frame)
{
    const int64_t s = frames / rate;
    frame = static_cast<int32_t>(frames - s * rate);
    seconds = static_cast<int32_t>(s % 60);
    minutes = static_cast<int32_t>((s / 60) % 60);
    hours = static_cast<int32_t>((s / 3600) % 24);
}

// Shutter denominators of cameras on 60 Hz and 50 Hz mains.
constexpr std::array<uint32_t, 28> kShutter60{2,   3,   4,   6,   8,    12,   15,   24,   30,   48,
                                              60,  90,  100, 125, 180,  250,  350,  500,  725,  1000,
                                              1500, 2000, 3000, 4000, 6000, 8000, 10000, 15000};
// Both lists must stay in ascending order, because NearestShutterSpeed searches them by bisection.
constexpr std::array<uint32_t, 29> kShutter50{2,   3,    6,    12,   24,   25,   48,   50,   60,   100,
                                              120, 150,  215,  250,  300,  425,  500,  600,  1000, 1250,
                                              1750, 2000, 2500, 3500, 4000, 6000, 8000, 10000, 16000};

std::once_flag g_shutterOnce;
std::vector<uint32_t> g_shutter60; // read-only after InitShutterSpeedTables
std::vector<uint32_t> g_shutter50;

// Days before the first of each month in a common year. Slot 0 is padding so that the month number
// can be the index.
constexpr std::array<int32_t, 13> kCumulativeDays{0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

// Rounds toward minus infinity where C++ division rounds toward zero, so a remainder is never
// negative for a positive divisor: -1 / 60 gives -1, leaving 59.
int64_t FloorDiv(int64_t a, int64_t b)
{
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d)
{
    // Counting years from March puts the leap day at the end of the year, so month lengths follow
    // one formula. January and February therefore belong to the year before.
    y -= m <= 2;
    const int64_t era = FloorDiv(y, 400);
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // A 400-year era has 146097 days, and 719468 is the distance from 0000-03-01 to 1970-01-01,
    // which makes the latter day 0.
    return era * 146097 + doe - 719468;
}

// The exact inverse of DaysFromCivil: shift to the March-based epoch, find the era, then the year,
// day and month inside it.
void CivilFromDays(int64_t z, int64_t& y, int64_t& m, int64_t& d)
{
    z += 719468;
    const int64_t era = FloorDiv(z, 146097);
    const int64_t doe = z - era * 146097;
    // The corrections take out the leap days before dividing by 365; without them the last days of
    // an era or of a leap year would land in the next year.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp + (mp < 10 ? 3 : -9);
    y = yoe + era * 400 + (m <= 2);
}

QString GroupDigits(const QString& digits, const QString& sep)
{
    QString out;
    const int n = static_cast<int>(digits.size());
    for (int i = 0; i < n; ++i) {
        // Counts the digits still to come, so the groups line up from the right: 1234567 gets
        // separators before the 2 and the 5.
        if (i > 0 && (n - i) % 3 == 0) out += sep;
        out += digits[i];
    }
    return out;
}

} // namespace

int64_t FramesPerDay(FrameRateCode code) { return Rate(code).framesPerDay; }
int32_t NominalRate(FrameRateCode code) { return Rate(code).rate; }

FrameRateCode FrameRateCodeFromPeriod(int64_t p)
{
    // Codes 1 and 8 have no sibling for the nearby rate: periods of both 24 and 23.976 frames per
    // second give code 1. The gaps between ranges are deliberate misses that end in 0.
    if ((p >= 416666 && p <= 416667) || (p >= 417083 && p <= 417084)) return 1;
    if (p >= 399999 && p <= 400001) return 2;
    if (p >= 333333 && p <= 333334) return 3;
    if (p >= 333666 && p <= 333667) return 4;
    if (p >= 208333 && p <= 208334) return 5;
    if (p >= 199999 && p <= 200001) return 6;
    if (p >= 166666 && p <= 166667) return 7;
    if (p >= 166832 && p <= 166834) return 8;
    return 0;
}

int64_t TimecodeToFrames(int32_t hours, int32_t minutes, int32_t seconds, int32_t frames, FrameRateCode code)
{
    const int64_t tm = Wrap32(60LL * hours + minutes);
    const RateInfo& r = Rate(code);
    int64_t v;
    // In the drop branches a minute counts as 1798 or 3596 frames, and every tenth minute gets its
    // 2 or 4 back. Label 00:01:00:02 gives 2 + 1798 = 1800, and ten minutes give 17980 + 2 =
    // 17982.
    if (!r.drop) v = frames + static_cast<int64_t>(r.rate) * (seconds + 60 * tm);
    else if (r.rate == 60) v = frames + 3596 * tm + 4 * (tm / 10) + 60LL * seconds;
    else v = frames + 1798 * tm + 2 * (tm / 10) + 30LL * seconds;
    return Wrap32(v);
}

int64_t SecondsToFrames(FrameRateCode code, int32_t seconds)
{
    const RateInfo& r = Rate(code);
    const int64_t m = seconds / 60;
    int64_t v;
    // Takes off the skipped labels for each minute except every tenth. With code 4, 600 seconds
    // give 18000 - 2 * (10 - 1) = 17982.
    if (!r.drop) v = static_cast<int64_t>(r.rate) * seconds;
    else if (r.rate == 60) v = 60LL * seconds - 4 * (m - m / 10);
    else v = 30LL * seconds - 2 * (m - m / 10);
    return Wrap32(v);
}

int32_t FramesToTimecode(FrameRateCode code, int64_t frames, int32_t& hours, int32_t& minutes, int32_t& seconds,
                         int32_t& frame)
{
    const RateInfo& r = Rate(code);
    // A count just before midnight wraps to the end of the day: -1 with code 4 becomes 2589407,
    // which reads 23:59:59:29.
    if (frames < 0) frames += r.framesPerDay;
    if (frames >= r.framesPerDay) frames %= r.framesPerDay;
    if (frames < 0) frames = ((frames % r.framesPerDay) + r.framesPerDay) % r.framesPerDay; // far below -1 day
    if (r.drop) frames = DropToLabels(code < 1 || code > 8 ? 4 : code, frames);
    SplitLabel(frames, r.rate, hours, minutes, seconds, frame);
    return hours;
}

int32_t FramesToTimecodeFps(int32_t rate, bool dropFrame, int64_t frames, int32_t& hours, int32_t& minutes,
                            int32_t& seconds, int32_t& frame)
{
    FrameRateCode code;
    switch (rate) {
    case 24: code = 1; break;
    case 25: code = 2; break;
    case 48: code = 5; break;
    case 50: code = 6; break;
    case 60: code = dropFrame ? 8 : 7; break;
    default: code = dropFrame ? 4 : 3; break;
    }
    return FramesToTimecode(code, frames, hours, minutes, seconds, frame);
}

int64_t FramesToSeconds(FrameRateCode code, int64_t frames)
{
    const RateInfo& r = Rate(code);
    // The labels must be restored before dividing by the nominal rate, or the result would fall
    // behind the displayed timecode. With code 4, count 1800 becomes 1802 and gives 60 seconds.
    if (r.drop) frames = DropToLabels(code < 1 || code > 8 ? 4 : code, frames);
    return frames / r.rate;
}

void FormatGroupedUInt64(QString& out, uint64_t value)
{
    const QLocale loc = QLocale::system();
    out = GroupDigits(QString::number(value), loc.groupSeparator());
}

void FormatGroupedFloat(QString& out, float value, int decimals)
{
    out.clear();
    // The output is already cleared, so each early return leaves an empty text.
    if (decimals < 0 || decimals > 30 || !std::isfinite(value)) return;
    const QLocale loc = QLocale::system();
    char buf[64];
    const int n = std::snprintf(buf, sizeof buf, "%.*f", decimals, static_cast<double>(value));
    // A very large value with many decimals can exceed the buffer; snprintf then returns the
    // length it needed, and a cut-off number is rejected.
    if (n <= 0 || n >= static_cast<int>(sizeof buf)) return;
    QString text = QString::fromLatin1(buf, n);
    QString sign;
    // The sign is set aside so that GroupDigits sees digits only and cannot put a separator right
    // after the minus.
    if (text.startsWith('-')) {
        sign = "-";
        text.remove(0, 1);
    }
    const qsizetype dot = text.indexOf('.');
    QString whole = dot < 0 ? text : text.left(dot);
    const QString frac = dot < 0 ? QString() : text.mid(dot + 1);
    // No leading zero before the separator, as the number format asks.
    if (whole == "0" && !frac.isEmpty()) whole.clear();
    out = sign + GroupDigits(whole, loc.groupSeparator());
    if (!frac.isEmpty()) out += loc.decimalPoint() + frac;
}

bool ParseHexText(QString text, int32_t& value)
{
    text = text.trimmed();
    if (text.isEmpty()) return false;
    int i = 0;
    bool negative = false;
    if (text[0] == '-' || text[0] == '+') {
        negative = text[0] == '-';
        i = 1;
    }
    // The prefix is skipped only after the sign, and a bare "0x" then fails the next test for
    // having no digits.
    if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) i += 2;
    if (i >= text.size()) return false;
    uint64_t v = 0;
    for (; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return false;
        // Capping at each digit keeps the next multiplication by 16 from overflowing, however long
        // the text is. The cap is one above the positive maximum because the negative range
        // reaches that far.
        v = std::min<uint64_t>(v * 16 + static_cast<uint64_t>(d), 0x80000000ULL);
    }
    // The minimum is handled apart, since 0x80000000 has no positive int32_t to negate. The value
    // is written only on success.
    if (negative) value = v >= 0x80000000ULL ? std::numeric_limits<int32_t>::min() : -static_cast<int32_t>(v);
    else value = static_cast<int32_t>(std::min<uint64_t>(v, 0x7FFFFFFFULL));
    return true;
}

// Call it again with the returned pointer until it gives null. A token longer than the buffer is
// delivered in pieces, and an empty field after a final comma is not reported. The capacity must
// be at least 2 for the walk to advance through text.
const char* NextCommaToken(const char* text, size_t capacity, char* out)
{
    if (!text || *text == '\0' || capacity == 0 || !out) return nullptr;
    size_t n = 0;
    while (*text != '\0' && *text != ',' && n + 1 < capacity) out[n++] = *text++;
    out[n] = '\0';
    if (*text == ',') return text + 1;
    return text;
}

namespace {
// In the shape, N stands for one ASCII digit and every other character must match itself; the
// lengths must be equal.
bool ShapeMatches(const QString& text, const char* shape)
{
    const size_t len = std::char_traits<char>::length(shape);
    if (static_cast<size_t>(text.size()) != len) return false;
    for (size_t i = 0; i < len; ++i) {
        const char16_t c = text[static_cast<qsizetype>(i)].unicode();
        if (shape[i] == 'N') {
            if (c < '0' || c > '9') return false;
        } else if (c != static_cast<char16_t>(shape[i])) {
            return false;
        }
    }
    return true;
}
// Needs two ASCII digits at that place, so ShapeMatches must have passed first.
uint32_t Two(const QString& t, int at) { return (t[at].unicode() - '0') * 10u + (t[at + 1].unicode() - '0'); }
} // namespace

int ParseDateTimeText(const QString& text, uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, uint32_t& e,
                      uint32_t& f)
{
    // Only the shape is tested, not the ranges: a field of 99 is accepted. On a mismatch the
    // outputs stay untouched.
    if (!ShapeMatches(text, "NN-NN-NN NN.NN.NN")) return 0;
    a = Two(text, 0);
    b = Two(text, 3);
    c = Two(text, 6);
    d = Two(text, 9);
    e = Two(text, 12);
    f = Two(text, 15);
    return 6;
}

int ParseDateText(const QString& text, uint32_t& a, uint32_t& b, uint32_t& c)
{
    if (!ShapeMatches(text, "NN-NN-NN")) return 0;
    a = Two(text, 0);
    b = Two(text, 3);
    c = Two(text, 6);
    return 3;
}

int32_t Gcd(int32_t a, int32_t b)
{
    if (a < b) std::swap(a, b);
    while (b != 0) {
        const int32_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

uint32_t GcdUnsigned(uint32_t a, uint32_t b)
{
    while (b != 0) {
        const uint32_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

uint64_t Gcd64(uint64_t a, uint64_t b)
{
    while (b != 0) {
        const uint64_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

void ScaleTo32Bits(uint64_t& a, uint64_t& b)
{
    // Shifting both keeps their ratio roughly, losing low bits; the smaller one can reach 0, as
    // with 2^40 and 1, where nine shifts leave 2^31 and 0.
    for (int i = 0; i < 33 && ((a >> 32) != 0 || (b >> 32) != 0); ++i) {
        a >>= 1;
        b >>= 1;
    }
}

int32_t DayOfWeek(int32_t month, int32_t year, int32_t day)
{
    int32_t m = month, y = year;
    // January and February count as months 13 and 14 of the year before, so the leap day falls at
    // the end. For 1970-01-01 the sum is 2482, and 2482 % 7 = 4, a Thursday.
    if (m < 3) {
        m += 12;
        y -= 1;
    }
    const int32_t v = (day + 2 * m + (3 * m + 3) / 5 + y + y / 4 - y / 100 + y / 400 + 1) % 7;
    return v < 0 ? v + 7 : v;
}

struct tm CalendarTm(int year, int month, int day, int hour, int minute, int second)
{
    struct tm t {};
    t.tm_sec = second;
    t.tm_min = minute;
    t.tm_hour = hour;
    t.tm_mday = day;
    // struct tm counts months and year days from 0 and years from 1900. The fields are not
    // normalised here, so the caller passes a real date.
    t.tm_mon = month - 1;
    t.tm_year = year - 1900;
    t.tm_wday = DayOfWeek(month, year, day);
    t.tm_yday = DayOfYear(day, month, year) - 1;
    t.tm_isdst = 0;
    return t;
}

int32_t DayOfYear(int32_t day, int32_t month, int32_t year)
{
    // Clamping keeps the table index valid; a month of 13 counts as December.
    if (month < 1 || month > 12) month = std::clamp(month, 1, 12);
    const bool leap = (year % 400 == 0) || (year % 4 == 0 && year % 100 != 0);
    return kCumulativeDays[static_cast<size_t>(month)] + day + ((month > 2 && leap) ? 1 : 0);
}

void InitShutterSpeedTables()
{
    std::call_once(g_shutterOnce, [] {
        g_shutter60.assign(kShutter60.begin(), kShutter60.end());
        g_shutter50.assign(kShutter50.begin(), kShutter50.end());
    });
}

uint32_t NearestShutterSpeed(double unit, uint32_t value, FrameRateCode code)
{
    // Written as a negated comparison so that a NaN unit is rejected too.
    if (value == 0 || !(unit > 0.0)) return 0;
    if (value == 1) return 10000;
    if (value == 2) return 6000;
    if (value == 3) return 4000;
    // Makes sure the lists exist even if the start-up call has not run; call_once also lets
    // concurrent first callers wait for the fill.
    InitShutterSpeedTables();
    const double q = 1.0 / (unit * static_cast<double>(value)) + 0.5;
    // Bounded before the cast, because converting a double outside the range of uint32_t is
    // undefined.
    const uint32_t n = q >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(q);
    const std::vector<uint32_t>& list = (code == 2 || code == 6) ? g_shutter50 : g_shutter60;
    const auto it = std::upper_bound(list.begin(), list.end(), n);
    const uint32_t upper = it == list.end() ? 0xFFFFFFFFu : *it;
    const uint32_t lower = it == list.begin() ? 0u : *(it - 1);
    // Takes the closer neighbour, the lower on a tie. In the 60 Hz list, 58 lies between 48 and 60
    // and gives 60, while 95 lies midway between 90 and 100 and gives 90.
    return (upper - n < n - lower) ? upper : lower;
}

int64_t NormaliseCivilTime(CivilTime& t)
{
    // Carries run from seconds upward, since each one changes the next field. A second of -1
    // becomes 59 and takes one minute.
    int64_t carry = FloorDiv(t.second, 60);
    t.second -= carry * 60;
    t.minute += carry;
    carry = FloorDiv(t.minute, 60);
    t.minute -= carry * 60;
    t.hour += carry;
    carry = FloorDiv(t.hour, 24);
    t.hour -= carry * 24;
    int64_t extraDays = carry;
    // The month must be in range before the day count below, which needs 1 to 12. Month 0 becomes
    // December of the year before.
    carry = FloorDiv(t.month - 1, 12);
    t.month -= carry * 12;
    t.year += carry;
    // Counting from the first of the month lets any day value roll over: 31 February 2023 is 30
    // days after 1 February and becomes 3 March.
    const int64_t days = DaysFromCivil(t.year, t.month, 1) + (t.day - 1) + extraDays;
    CivilFromDays(days, t.year, t.month, t.day);
    return days * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
}

CivilTime CivilFromSeconds(int64_t seconds)
{
    CivilTime t;
    // Floor division keeps the time of day positive before 1970: -1 gives day -1 and 86399
    // seconds, which is 1969-12-31 23:59:59.
    const int64_t days = FloorDiv(seconds, 86400);
    int64_t rest = seconds - days * 86400;
    CivilFromDays(days, t.year, t.month, t.day);
    t.hour = rest / 3600;
    rest -= t.hour * 3600;
    t.minute = rest / 60;
    t.second = rest - t.minute * 60;
    return t;
}

#pragma once
// Frame counts, timecode labels and seconds, keyed by FrameRateCode; plus the small numeric and text
// helpers the families share (grouped numbers, hex and comma parsing, calendar helpers, shutter snapping).
// All functions are stateless and thread-safe; the shutter lists are filled once at start-up.
#include <QString>
#include <cstddef>
#include <cstdint>
#include <ctime>

// 1 = 24, 2 = 25, 3 = 30, 4 = 29.97 drop-frame, 5 = 48, 6 = 50, 7 = 60, 8 = 59.94 drop-frame.
// Any other value is counted as code 4.
using FrameRateCode = int32_t;

// Frames per 24 hours of a code (code 4 for unknown codes).
int64_t FramesPerDay(FrameRateCode code);
// Nominal integer rate of a code (30 for code 4 and unknown codes, 60 for code 8).
int32_t NominalRate(FrameRateCode code);
// The code a frame period (100 ns units) maps to, 0 when the period is not one of the known ones.
FrameRateCode FrameRateCodeFromPeriod(int64_t period100ns);

// Frame count of a label; computed in 32 bits and sign-extended, as the label arithmetic always was.
int64_t TimecodeToFrames(int32_t hours, int32_t minutes, int32_t seconds, int32_t frames, FrameRateCode code);
// Frame count of the label HH:MM:SS:00 for whole timecode seconds.
int64_t SecondsToFrames(FrameRateCode code, int32_t seconds);
// Label of a frame count (wrapped into one day); returns the hours.
int32_t FramesToTimecode(FrameRateCode code, int64_t frames, int32_t& hours, int32_t& minutes, int32_t& seconds,
                         int32_t& frame);
// As FramesToTimecode from a nominal rate: 24, 25, 48, 50, 60 as given, anything else 30; the drop flag
// applies to 30 and 60 only.
int32_t FramesToTimecodeFps(int32_t rate, bool dropFrame, int64_t frames, int32_t& hours, int32_t& minutes,
                            int32_t& seconds, int32_t& frame);
// Whole timecode seconds of the label of a frame count (no day wrap).
int64_t FramesToSeconds(FrameRateCode code, int64_t frames);

// The value grouped by the user's thousands separator; empty on failure.
void FormatGroupedUInt64(QString& out, uint64_t value);
// The value with that many decimals and the user's separators; empty on failure.
void FormatGroupedFloat(QString& out, float value, int decimals);
// True and the value when the trimmed text is a whole base-16 number (saturating at 0x7FFFFFFF).
bool ParseHexText(QString text, int32_t& value);
// Copies the next comma-separated token (at most capacity - 1 bytes) and returns where to go on,
// or null when the text is at its end.
const char* NextCommaToken(const char* text, size_t capacity, char* out);
// "NN-NN-NN NN.NN.NN": 6 fields read, else 0.
int ParseDateTimeText(const QString& text, uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, uint32_t& e,
                      uint32_t& f);
// "NN-NN-NN": 3 fields read, else 0.
int ParseDateText(const QString& text, uint32_t& a, uint32_t& b, uint32_t& c);

// Greatest common divisors; callers pass values above zero.
int32_t Gcd(int32_t a, int32_t b);
uint32_t GcdUnsigned(uint32_t a, uint32_t b);
uint64_t Gcd64(uint64_t a, uint64_t b);
// Halves both values together until each fits in 32 bits.
void ScaleTo32Bits(uint64_t& a, uint64_t& b);
// 0 = Sunday to 6 = Saturday.
int32_t DayOfWeek(int32_t month, int32_t year, int32_t day);
// 1-based day of the year.
int32_t DayOfYear(int32_t day, int32_t month, int32_t year);

// Fills the two shutter lists; called once at start-up (later calls change nothing).
void InitShutterSpeedTables();
// Standard shutter denominator N (1/N s) nearest to a measured value in steps of `unit` seconds.
// A value of 0 has no speed: callers treat it as not present and never call with it.
uint32_t NearestShutterSpeed(double unit, uint32_t value, FrameRateCode code);

// Calendar arithmetic without a time zone, so no daylight-saving rule can move a camera's clock.
struct CivilTime {
    int64_t year = 1970;
    int64_t month = 1; // 1..12 after normalisation
    int64_t day = 1;
    int64_t hour = 0;
    int64_t minute = 0;
    int64_t second = 0;
};
// The six fields copied between date types that name them alike (year, month, day, hour, minute, second),
// each converted to the field's type.
template <class To, class From> To WithDateFields(To to, const From& from)
{
    to.year = decltype(to.year)(from.year);
    to.month = decltype(to.month)(from.month);
    to.day = decltype(to.day)(from.day);
    to.hour = decltype(to.hour)(from.hour);
    to.minute = decltype(to.minute)(from.minute);
    to.second = decltype(to.second)(from.second);
    return to;
}
template <class From> CivilTime CivilOf(const From& date) { return WithDateFields(CivilTime{}, date); }

// The platform's calendar record of a decoded recording time (0xFFFF in a field the camera left out).
struct SystemTime {
    uint16_t wYear = 0, wMonth = 0, wDayOfWeek = 0, wDay = 0, wHour = 0, wMinute = 0, wSecond = 0, wMilliseconds = 0;
};
// The record of a date type with year to second fields, its week day worked out.
template <class From> SystemTime SystemTimeOf(const From& d, int milliseconds = 0)
{
    SystemTime t;
    t.wYear = uint16_t(d.year);
    t.wMonth = uint16_t(d.month);
    t.wDay = uint16_t(d.day);
    t.wHour = uint16_t(d.hour);
    t.wMinute = uint16_t(d.minute);
    t.wSecond = uint16_t(d.second);
    t.wMilliseconds = uint16_t(milliseconds);
    t.wDayOfWeek = uint16_t(DayOfWeek(int32_t(d.month), int32_t(d.year), int32_t(d.day)));
    return t;
}

// What the custom-text formatter reads of a zone-free calendar time: week and year day worked out, no
// daylight saving.
struct tm CalendarTm(int year, int month, int day, int hour, int minute, int second);
template <class From> struct tm CalendarTmOf(const From& d)
{
    return CalendarTm(d.year, d.month, d.day, d.hour, d.minute, d.second);
}
inline struct tm CalendarTmOf(const SystemTime& t)
{
    return CalendarTm(t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
}
// Adds a time shift's six offsets (years first); NormaliseCivilTime makes a real time of the result.
inline CivilTime& AddOffsets(CivilTime& t, const int32_t* offsets)
{
    t.year += offsets[0];
    t.month += offsets[1];
    t.day += offsets[2];
    t.hour += offsets[3];
    t.minute += offsets[4];
    t.second += offsets[5];
    return t;
}
// Normalises out-of-range fields (a day of 32 rolls into the next month, a negative hour borrows a day...)
// and returns seconds since 1970-01-01 00:00:00 on the same zone-free clock.
int64_t NormaliseCivilTime(CivilTime& t);
// The civil time of a zone-free seconds count.
CivilTime CivilFromSeconds(int64_t seconds);

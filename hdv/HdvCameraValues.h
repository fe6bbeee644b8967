#pragma once
// The camera values of HDV recordings and their texts: time code, user bits, recording date and time,
// shutter, iris, gain, exposure mode, white balance, focus and stabiliser, decoded from DV-style 5-byte
// packs (identifier and four data bytes), and the stream clock. Pure functions shared by every HDV
// filter that shows these values; each filter chooses its own text for absent and unknown values.
#include <QString>
#include <cstdint>
#include <optional>

#include "foundation/Timecode.h"

namespace hdv {

// A value's text, or the reason there is none.
struct ValueText {
    enum Kind { Value, Absent, Unknown };
    Kind kind = Absent;
    QString text;
    static ValueText Of(QString t) { return {Value, std::move(t)}; }
    static ValueText None() { return {Absent, {}}; }
    static ValueText Unrecognised() { return {Unknown, {}}; }
};

// Packs are passed as pointers to their 5 bytes (identifier first), or null when absent.
using Pack = const uint8_t*;

// Time code of pack 0x13: the eight digits as they stand; absent when bytes 1 and 2 are both 0xFF.
// FrameRateCode 4 prints ";" before the frames, everywhere with drop-frame notation 1.
ValueText TimecodeValue(Pack p, FrameRateCode code, int32_t dropNotation);
// User bits of pack 0x14: the digits of bytes 4, 3, 2, 1 in upper-case hexadecimal.
ValueText UserBitsValue(Pack p);

struct CivilDate {
    int year, month, day;
    bool operator==(const CivilDate &) const = default;
};
struct CivilClock {
    int hour, minute, second;
    bool operator==(const CivilClock &) const = default;
};
// Recording date of pack 0x62, valid when the units digit of its day is at most 9; two-digit years
// below the threshold are 20xx, the others 19xx.
std::optional<CivilDate> DecodeRecDate(Pack p, int32_t centuryThreshold);
// Recording time of pack 0x63, valid when the units digit of its hours is at most 9.
std::optional<CivilClock> DecodeRecTime(Pack p);
// Date format 1 day/month/year, 2 month/day/year, 3 year-month-day.
QString DateText(const CivilDate& d, int32_t dateFormat);
QString TimeText(const CivilClock& c);

// The shutter value of pack 0x7F, or nothing when absent (bytes 3 and 4 both 0xFF, 0x7FFF, or 0).
std::optional<uint32_t> ShutterValue(Pack p);
// The seconds per line of the 720 player panel's shutter speed, whatever the frame rate: a 720 sample's
// pack list is the long form.
constexpr double kShutterUnit720 = 6.3492e-05;

// Keeps the last shutter value and its speed, so the speed is looked up only when the value changes.
class CShutterCache {
public:
    ValueText Text(Pack p, double unit, FrameRateCode code);

private:
    uint32_t m_value = 0x7FFF;
    uint32_t m_speed = 0;
};

// f-number x 10 of an iris code 0 to 60.
int32_t FNumberTimesTen(int code);
// Pack 0x70 items.
ValueText IrisValue(Pack p);
ValueText GainValue(Pack p);
ValueText ExposureValue(Pack p);
ValueText WhiteBalanceValue(Pack p);
ValueText FocusDistanceValue(Pack p);
ValueText FocusModeValue(Pack p);
// Pack 0x71.
ValueText StabiliserValue(Pack p);

// The stream clock of a 33-bit PTS (negative: unknown) with the picture-type letter (1 I, 2 B, 3 P,
// 5 E; other types add no letter), or "-" when `noFramePack`.
QString PtsClockText(int64_t pts, int pictureType, bool noFramePack);

// The player panels' texts for absent and unknown values.
struct PanelPlaceholders {
    static QString Timecode() { return QStringLiteral("--:--:--:--"); }
    static QString UserBits() { return QStringLiteral("--:--:--:--"); }
    static QString Date(int32_t dateFormat)
    {
        return dateFormat == 3 ? QStringLiteral("----------") : QStringLiteral("--/--/----");
    }
    static QString Time() { return QStringLiteral("--:--:--"); }
    static QString Shutter() { return QStringLiteral("----"); }
    static QString Iris() { return QStringLiteral("f---"); }
    static QString Gain() { return QStringLiteral("--dB"); }
    static QString Exposure(bool unknown) { return unknown ? QStringLiteral("????") : QStringLiteral("----"); }
    static QString WhiteBalance(bool unknown) { return unknown ? QStringLiteral("??????") : QStringLiteral("------"); }
    static QString Focus() { return QStringLiteral("----"); }
    static QString FocusMode() { return QStringLiteral("----"); }
    static QString Stabiliser() { return QStringLiteral("~---"); }
};

// A civil date and time moved by a shift (years, months, days, hours, minutes, seconds), normalised by
// zone-free calendar arithmetic.
struct CivilDateTime {
    CivilDate date;
    CivilClock clock;
};
CivilDateTime ShiftCivil(const CivilDateTime& t, const int32_t shift[6]);

} // namespace hdv

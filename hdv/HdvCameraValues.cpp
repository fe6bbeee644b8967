/*
 * Decodes DV-style camera packs into display texts and plain numbers, mostly by splitting bytes
 * into nibbles or bit fields. A pack function first turns a null pointer into "absent", then
 * singles out the codes that mean no value, and formats what remains. Dates and clocks are decoded
 * apart from their texts, so a caller can move them with ShiftCivil before DateText and TimeText.
 * The one piece of state is the shutter cache, which sits between ShutterValue and the speed
 * lookup.
 */
#include "hdv/HdvCameraValues.h"

#include <array>
#include <cmath>

namespace hdv {

namespace {

// f-number x 10 for iris codes 0 to 60.
constexpr std::array<int16_t, 61> kFNumbers{
    10,  11,  12,  13,  14,  16,  17,  18,  20,  22,  24,  26,  28,  31,  34,  37,  40,  44,  48,  52,  56,
    62,  68,  73,  80,  87,  96,  100, 110, 120, 130, 150, 160, 170, 190, 210, 230, 250, 270, 290, 320, 350,
    380, 410, 450, 490, 540, 590, 640, 700, 760, 830, 910, 990, 1080, 1170, 1280, 1400, 1520, 1660, 1810};

// The low four bits, 0 to 15. Nothing here limits them to a decimal digit; callers that need one
// test for more than 9.
int Units(uint8_t v) { return v & 0x0F; }

} // namespace

ValueText TimecodeValue(Pack p, FrameRateCode code, int32_t dropNotation)
{
    if (!p || (p[1] == 0xFF && p[2] == 0xFF)) return ValueText::None();
    // Made by hand, not by a format: an export writes one a picture. A units digit may read 10 to 15.
    const char* separators = code != 4 ? ":::" : dropNotation == 1 ? ";;;" : "::;";
    // The bytes run frames, seconds, minutes, hours, so they are read backwards. The masks cut off
    // the bits above the tens digit: two bits are kept for hours and frames, three for minutes and
    // seconds.
    const int digits[8] = {(p[4] >> 4) & 3, Units(p[4]), (p[3] >> 4) & 7, Units(p[3]),
                           (p[2] >> 4) & 7, Units(p[2]), (p[1] >> 4) & 3, Units(p[1])};
    // Enough for the longest text: four tens digits, four units digits of two characters and three
    // separators make 15. No terminator is written, since the length is passed on.
    char text[16];
    size_t n = 0;
    for (int i = 0; i < 8; ++i) {
        if (i > 0 && i % 2 == 0) text[n++] = separators[i / 2 - 1];
        // A units digit of 12 comes out as "1" then "2", so a byte of 0x1C prints "112".
        if (digits[i] >= 10) text[n++] = '1';
        text[n++] = char('0' + digits[i] % 10);
    }
    return ValueText::Of(QString::fromLatin1(text, qsizetype(n)));
}

ValueText UserBitsValue(Pack p)
{
    if (!p) return ValueText::None();
    return ValueText::Of(QString::asprintf("%X%X:%X%X:%X%X:%X%X", p[4] >> 4, Units(p[4]), p[3] >> 4, Units(p[3]),
                                           p[2] >> 4, Units(p[2]), p[1] >> 4, Units(p[1])));
}

std::optional<CivilDate> DecodeRecDate(Pack p, int32_t centuryThreshold)
{
    // A day byte of 0xFF has the units digit 15 and is refused here. The month and year digits are
    // not tested.
    if (!p || Units(p[2]) > 9) return std::nullopt;
    const int yy = (p[4] >> 4) * 10 + Units(p[4]);
    CivilDate d;
    // With a threshold of 90, year digits 07 give 2007 and 95 give 1995.
    d.year = yy + (yy < centuryThreshold ? 2000 : 1900);
    d.month = ((p[3] >> 4) & 1) * 10 + Units(p[3]);
    d.day = ((p[2] >> 4) & 3) * 10 + Units(p[2]);
    return d;
}

std::optional<CivilClock> DecodeRecTime(Pack p)
{
    // An hours byte of 0xFF ends in 15 and so counts as no time.
    if (!p || Units(p[4]) > 9) return std::nullopt;
    CivilClock c;
    c.hour = ((p[4] >> 4) & 3) * 10 + Units(p[4]);
    c.minute = ((p[3] >> 4) & 7) * 10 + Units(p[3]);
    c.second = ((p[2] >> 4) & 7) * 10 + Units(p[2]);
    return c;
}

QString DateText(const CivilDate& d, int32_t format)
{
    if (format == 1) return QString::asprintf("%02d/%02d/%04d", d.day, d.month, d.year);
    if (format == 2) return QString::asprintf("%02d/%02d/%04d", d.month, d.day, d.year);
    // Format 3 lands here, and so does a number other than 1 and 2.
    return QString::asprintf("%04d-%02d-%02d", d.year, d.month, d.day);
}

QString TimeText(const CivilClock& c) { return QString::asprintf("%02d:%02d:%02d", c.hour, c.minute, c.second); }

std::optional<uint32_t> ShutterValue(Pack p)
{
    if (!p || (p[3] == 0xFF && p[4] == 0xFF)) return std::nullopt;
    // Low byte first, without the top bit of byte 4: p[3] = 0x0A and p[4] = 0x81 give 1 * 256 + 10
    // = 266.
    const uint32_t v = uint32_t(p[4] & 0x7F) * 256 + p[3];
    // 0x7FFF says "no value"; 0 has no speed at all.
    if (v == 0x7FFF || v == 0) return std::nullopt;
    return v;
}

ValueText CShutterCache::Text(Pack p, double unit, FrameRateCode code)
{
    const auto v = ShutterValue(p);
    if (!v) {
        // ShutterValue does not return 0x7FFF, so the next real value differs from it and is
        // looked up afresh.
        m_value = 0x7FFF;
        return ValueText::None();
    }
    // The value alone is compared, so one cache serves one unit and frame rate at a time.
    if (*v != m_value) {
        m_value = *v;
        m_speed = NearestShutterSpeed(unit, *v, code);
    }
    return ValueText::Of(QString::asprintf("%d", int(m_speed)));
}

int32_t FNumberTimesTen(int code) { return code >= 0 && code <= 60 ? kFNumbers[size_t(code)] : 0; }

ValueText IrisValue(Pack p)
{
    if (!p) return ValueText::None();
    // Six bits give 0 to 63. Codes 61 to 63 are dealt with first, which leaves the table's own
    // range 0 to 60.
    const int code = p[1] & 0x3F;
    if (code == 61) return ValueText::Of(QStringLiteral("f<1"));
    if (code == 62) return ValueText::Of(QStringLiteral("CLOSE"));
    if (code == 63) return ValueText::None();
    const int f = FNumberTimesTen(code);
    // Below f/10 one decimal is shown, from there on none: 56 gives "f5.6" and 110 gives "f11".
    return ValueText::Of(f < 100 ? QString::asprintf("f%d.%d", f / 10, f % 10) : QString::asprintf("f%d", f / 10));
}

ValueText GainValue(Pack p)
{
    if (!p) return ValueText::None();
    const int code = p[2] & 0x0F;
    if (code == 15) return ValueText::None();
    // Steps of 3 dB from -3: code 0 gives -3dB, 1 gives 0dB and 14 gives 39dB.
    return ValueText::Of(QString::asprintf("%ddB", 3 * code - 3));
}

ValueText ExposureValue(Pack p)
{
    if (!p) return ValueText::None();
    static const char* const kNames[] = {"AUTO", "GAIN", "SHUT", "IRIS", "MANL"};
    const int code = p[2] >> 4;
    if (code == 15) return ValueText::None();
    if (code > 4) return ValueText::Unrecognised();
    return ValueText::Of(QString::fromLatin1(kNames[code]));
}

ValueText WhiteBalanceValue(Pack p)
{
    if (!p) return ValueText::None();
    static const char* const kModes[] = {"AWB", "HOLD", "1-PUSH"};
    static const char* const kLights[] = {"CANDLE", "INCAND", "FLU-LO", "FLU-HI", "SUNLGT", "CLOUDY"};
    // Three bits of mode above five bits of light: 0x65 is mode 3 with light 5, "CLOUDY". The
    // light matters in mode 3 alone.
    const int mode = p[3] >> 5, light = p[3] & 0x1F;
    if (mode < 3) return ValueText::Of(QString::fromLatin1(kModes[mode]));
    if (mode == 3) {
        if (light <= 5) return ValueText::Of(QString::fromLatin1(kLights[light]));
        if (light == 31) return ValueText::None();
        return ValueText::Unrecognised();
    }
    if (mode == 7) return ValueText::None();
    return ValueText::Unrecognised();
}

ValueText FocusDistanceValue(Pack p)
{
    if (!p || p[4] == 0xFF) return ValueText::None();
    // The top bit is the focus mode, which FocusModeValue reads from the same byte.
    const int v = p[4] & 0x7F;
    if (v == 0x7F) return ValueText::Of(QStringLiteral("INF"));
    // Five bits of number times a power of ten, in centimetres. 0x32 is 12 with exponent 2, which
    // is 12 metres; 0x19 is 6 with exponent 1, which is "0.60".
    const double metres = double(v >> 2) * std::pow(10.0, v & 3) / 100.0;
    if (metres < 1) return ValueText::Of(QString::asprintf("%.2f", metres));
    if (metres < 10) return ValueText::Of(QString::asprintf("%.1f", metres));
    return ValueText::Of(QString::asprintf("%.0f", metres));
}

ValueText FocusModeValue(Pack p)
{
    if (!p || p[4] == 0xFF) return ValueText::None();
    return ValueText::Of((p[4] & 0x80) ? QStringLiteral("MANL") : QStringLiteral("AUTO"));
}

ValueText StabiliserValue(Pack p)
{
    if (!p) return ValueText::None();
    return ValueText::Of((p[2] & 0x80) ? QStringLiteral("~OFF") : QStringLiteral("~ON"));
}

QString PtsClockText(int64_t pts, int pictureType, bool noFramePack)
{
    if (pts < 0) return QStringLiteral("--:--:--.----");
    // There are 90 clock ticks to a millisecond, so adding 45 rounds to the nearest one: 6006
    // ticks are 66.7 ms and give 67.
    const int64_t ms = ((pts & 0x1FFFFFFFFLL) + 45) * 1000 / 90000;
    QString letter;
    if (noFramePack) letter = QStringLiteral("-");
    else if (pictureType == 1) letter = QStringLiteral("I");
    else if (pictureType == 2) letter = QStringLiteral("B");
    else if (pictureType == 3) letter = QStringLiteral("P");
    else if (pictureType == 5) letter = QStringLiteral("E");
    // A 33-bit clock runs for about 26.5 hours, so the hours wrap at 24.
    return QString::asprintf("%02d:%02d:%02d.%03d", int(ms / 3600000 % 24), int(ms / 60000 % 60), int(ms / 1000 % 60),
                             int(ms % 1000)) +
           letter;
}

CivilDateTime ShiftCivil(const CivilDateTime& t, const int32_t s[6])
{
    CivilTime c{t.date.year, t.date.month, t.date.day, t.clock.hour, t.clock.minute, t.clock.second};
    // The offsets go on before the normalising, so that 23:59:59 moved by one second carries into
    // the next day.
    NormaliseCivilTime(AddOffsets(c, s));
    return {{int(c.year), int(c.month), int(c.day)}, {int(c.hour), int(c.minute), int(c.second)}};
}

} // namespace hdv

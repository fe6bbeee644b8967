/*
 * Turns the MDPM entries of one picture into the texts shown for it, such as timecode, shutter,
 * iris, date and position. The free functions decode a tag table and return an empty string, or a
 * false or empty result, where the tags they need are absent. CAVCMetaItems::FormatItems drives
 * them once per picture: it stores the table's address, derives the frame rate, resolves the date,
 * then runs the formatter of each enabled item, which writes its slot in m_texts. Formatters read
 * the m_rate, m_date and m_gpsValid set earlier in the same call, so that order must stay. The
 * picture counter advances last, because the date base and the file progress need the number of
 * the current picture.
 */
#include "avchd/AVCMetaItems.h"

#include <QDateTime>
#include <QTimeZone>

#include <ctime>

#include "platform/FileTimeEpoch.h"

namespace {

// F-number times ten of iris codes 0 to 60.
constexpr int kIrisTable[61] = {10,  11,  12,  13,  14,  16,  17,  18,  20,  22,  24,  26,  28,  31,  34,  37,
                                40,  44,  48,  52,  56,  62,  68,  73,  80,  87,  96,  100, 110, 120, 130, 150,
                                160, 170, 190, 210, 230, 250, 270, 290, 320, 350, 380, 410, 450, 490, 540, 590,
                                640, 700, 760, 830, 910, 990, 1080, 1170, 1280, 1400, 1520, 1660, 1810};
// Decibels of gain codes 0 to 14 (15: no value).
constexpr int kGainTable[15] = {-3, 0, 3, 6, 9, 12, 15, 18, 21, 24, 27, 30, 33, 36, 39};
// Indexed by the upper four bits of byte 1 of tag 0x70; the lower four bits of that byte are the
// gain code.
constexpr const char* kExposureModes[5] = {"AUTO", "GAIN", "SHUT", "IRIS", "MANL"};
// Indexed by the top three bits of byte 2 of tag 0x70; value 3 selects the presets below instead.
constexpr const char* kWhiteBalanceModes[3] = {"AWB", "HOLD", "1-PUSH"};
constexpr const char* kWhiteBalancePresets[6] = {"CANDLE", "INCAND", "FLU-LO", "FLU-HI", "SUNLGT", "CLOUDY"};


const MDPMEntry* Tag(const MdpmTagTable& t, uint8_t tag) { return t.Find(tag); }

// A GPS fraction: numerator d0 d1, denominator d2 d3 (16 bits each).
float Fraction(const MDPMEntry& e, bool* zero = nullptr)
{
    const unsigned num = unsigned(e.data[0]) << 8 | e.data[1];
    const unsigned den = unsigned(e.data[2]) << 8 | e.data[3];
    // A zero denominator yields 0 instead of a division by zero; the flag lets a caller tell that
    // from a true zero.
    if (zero) *zero = den == 0;
    return den ? float(num) / float(den) : 0.0f;
}

// The same fraction as a whole number, for degrees and minutes; the remainder is dropped, so 7/2
// gives 3, and a zero denominator gives 0.
unsigned WholeQuotient(const MDPMEntry& e)
{
    const unsigned num = unsigned(e.data[0]) << 8 | e.data[1];
    const unsigned den = unsigned(e.data[2]) << 8 | e.data[3];
    return den ? num / den : 0;
}

// Latitude from tags first..first+3, negative for the letter `negative`.
QString FormatPosition(const MdpmTagTable& t, uint8_t first, char negative, bool decimal, GpsSecondsStyle style,
                       float* value)
{
    // Four consecutive tags hold the hemisphere letter, degrees, minutes and seconds. If one is
    // missing the result is empty and `value` is left untouched.
    const MDPMEntry *ref = Tag(t, first), *deg = Tag(t, first + 1), *min = Tag(t, first + 2),
                    *sec = Tag(t, first + 3);
    if (!ref || !deg || !min || !sec) return {};
    const char letter = char(ref->data[0]);
    const unsigned degrees = WholeQuotient(*deg), minutes = WholeQuotient(*min);
    float seconds = Fraction(*sec);
    // The cap keeps one-decimal rounding from printing 60.0: 59.97 would otherwise do so. It also
    // applies to the decimal value.
    if (seconds > 59.9f) seconds = 59.9f;
    // For 35 degrees, 30 minutes and 36 seconds this is 35 + (1800 + 36) / 3600 = 35.51.
    float v = float(degrees) + (float(minutes) * 60.0f + seconds) / 3600.0f;
    if (letter == negative) v = -v;
    if (value) *value = v;
    // The decimal form has no hemisphere letter; the sign alone tells south or west.
    if (decimal) return QString::asprintf("%.5f\u00B0", double(v));
    // The panel style pads the seconds, so 5 seconds reads 05.0 there and 5.0 in the burned style.
    const char* format = style == GpsSecondsStyle::Panel ? "%02d\u00B0 %02d' %04.1f\" %c" : "%02d\u00B0 %02d' %2.1f\" %c";
    return QString::asprintf(format, int(degrees), int(minutes), double(seconds), letter);
}

AVCRecDate FromCivil(const CivilTime& c) { return WithDateFields(AVCRecDate{}, c); }

} // namespace

// Finds the rate code and scan line time for a frame duration `d` in units of 100 ns. Durations
// are rounded differently by different sources, so each row accepts a small inclusive range:
// 1001/30000 s is 333666.67 units, and both 333666 and 333667 give code 4.
AVCFrameRate AVCFrameRateOf(int64_t d, int height, AVCItemVariant variant)
{
    AVCFrameRate r;
    // Heights up to and including 700 use the standard definition scan line times, so 576 lines do
    // and 720 do not.
    const bool sd = height <= 700;
    r.dropFrame = d == 333666 || d == 333667 || d == 166832 || d == 166833 || d == 166834;
    r.shutterSystem = (d == 400000 || d == 200000) ? 2 : 4;
    struct Row {
        int64_t lo, hi;
        FrameRateCode code;
        double sd, hd;
    };
    // The ranges do not overlap, so the order of the rows has no effect. Code 1 has two rows, for
    // 24 and 23.976 pictures per second.
    static constexpr Row kRows[] = {
        {416666, 416667, 1, 0.000064, 0.00003542},       {417083, 417084, 1, 0.000064, 0.00003542},
        {399999, 400001, 2, 0.000064, 0.00003542},       {333333, 333334, 3, 0.000063492, 0.000029546},
        {333666, 333667, 4, 0.000063492, 0.000029546},   {208333, 208334, 5, 0.000032, 0.0000178},
        {199999, 200001, 6, 0.000032, 0.0000178},        {166666, 166667, 7, 0.000031746, 0.000014773},
        {166832, 166834, 8, 0.000031746, 0.000014773},
    };
    for (const Row& row : kRows) {
        if (d >= row.lo && d <= row.hi) {
            r.code = row.code;
            r.scanLine = sd ? row.sd : row.hd;
            return r;
        }
    }
    // No row matched. The layer variant falls back to code 4, so its file progress still counts as
    // a timecode; the others get code 0, which makes FormatFileProgress print milliseconds.
    if (variant == AVCItemVariant::Layer) {
        r.code = 4;
        r.scanLine = sd ? 0.000063492 : 0.000029546;
    } else {
        r.code = 0;
        r.scanLine = 0.000029546;
    }
    return r;
}

// Returns the F-number times ten, or 0 for a code outside the table: code 8 gives 20, meaning
// f2.0.
int AVCIrisTenths(int code) { return code >= 0 && code <= 60 ? kIrisTable[code] : 0; }

// The digits are binary coded decimal with the frames in the first byte and the hours in the last.
// Bytes 12 34 05 10 (hex) therefore read 10:05:34:12. Only two bits of the frame tens are used;
// the upper two bits of that byte are not part of the digit.
QString FormatAVCTimecode(const MdpmTagTable& t, bool dropFrameRate, int dropNotation)
{
    const MDPMEntry* e = Tag(t, 0x13);
    if (!e) return {};
    const uint8_t d0 = e->data[0], d1 = e->data[1], d2 = e->data[2], d3 = e->data[3];
    const char* format = "%d%d:%d%d:%d%d:%d%d";
    // Notation 1 puts semicolons everywhere; other values put one only before the frames.
    if (dropFrameRate) format = dropNotation == 1 ? "%d%d;%d%d;%d%d;%d%d" : "%d%d:%d%d:%d%d;%d%d";
    return QString::asprintf(format, d3 >> 4, d3 & 0x0F, d2 >> 4, d2 & 0x0F, d1 >> 4, d1 & 0x0F, (d0 >> 4) & 3,
                             d0 & 0x0F);
}

// Printed as hexadecimal digits from the last byte to the first: bytes 12 34 56 78 read
// 78:56:34:12.
QString FormatAVCUserBits(const MdpmTagTable& t)
{
    const MDPMEntry* e = Tag(t, 0x14);
    if (!e) return {};
    const auto& d = e->data;
    return QString::asprintf("%X%X:%X%X:%X%X:%X%X", d[3] >> 4, d[3] & 0x0F, d[2] >> 4, d[2] & 0x0F, d[1] >> 4,
                             d[1] & 0x0F, d[0] >> 4, d[0] & 0x0F);
}

QString FormatAVCFrameType(int pictureType)
{
    switch (pictureType) {
    case 0: return QStringLiteral("I");
    case 1: return QStringLiteral("P");
    case 2: return QStringLiteral("B");
    default: return QStringLiteral("?");
    }
}

QString FormatAVCShutter(const MdpmTagTable& t, const AVCFrameRate& rate, ShutterCache& cache)
{
    const MDPMEntry* e = Tag(t, 0x7F);
    if (!e || (e->data[2] == 0xFF && e->data[3] == 0xFF)) return {};
    // Byte 3 is the high byte and its top bit is not part of the value, so bytes 2 and 3 of 10 81
    // (hex) give 0x0110. After this masking 0x7FFF stands for no value.
    const uint32_t raw = uint32_t(e->data[3] & 0x7F) << 8 | e->data[2];
    if (raw == 0x7FFF) return {};
    // The search for the nearest speed runs only when the raw value changes. The cache is keyed by
    // the raw value alone, so a cache belongs to one frame rate.
    if (raw != cache.raw) {
        cache.raw = raw;
        cache.speed = NearestShutterSpeed(rate.scanLine, raw, rate.shutterSystem);
    }
    return QString::asprintf("%d", int(cache.speed));
}

QString FormatAVCIris(const MdpmTagTable& t)
{
    const MDPMEntry* cam = Tag(t, 0x70);
    // Tag 0x70 takes precedence. Its code 63 matches none of the tests below and falls through to
    // the fraction in tag 0xA1, as does a missing tag.
    if (cam) {
        const int c = cam->data[0] & 0x3F;
        if (c == 61) return QStringLiteral("f<1");
        if (c == 62) return QStringLiteral("CLOSE");
        if (c <= 60) {
            const int v = kIrisTable[c];
            // Values are in tenths: 28 prints as f2.8 and 110 as f11, dropping the decimal from
            // f10 upwards.
            return v < 100 ? QString::asprintf("f%d.%d", v / 10, v % 10) : QString::asprintf("f%d", v / 10);
        }
    }
    const MDPMEntry* frac = Tag(t, 0xA1);
    if (!frac) return {};
    const unsigned n = unsigned(frac->data[0]) << 8 | frac->data[1];
    unsigned m = unsigned(frac->data[2]) << 8 | frac->data[3];
    // A zero denominator counts as 1, which keeps the division below defined. The special values
    // after it are looked for in the numerator only.
    if (m == 0) m = 1;
    if (n == 0xFFFF) return {};
    if (n == 0xFFFE) return QStringLiteral("CLOSE");
    const unsigned q = n / m;
    // The decimal is chosen by the whole quotient: 28/10 prints f2.8, while 110/10 prints f11.
    if (q < 10) return QString::asprintf("f%.1f", double(n) / double(m));
    return QString::asprintf("f%d", int(q));
}

QString FormatAVCStabiliser(const MdpmTagTable& t)
{
    const MDPMEntry* e = Tag(t, 0x71);
    if (!e) return {};
    // Bit 7 of byte 1 set means the stabiliser is off.
    return (e->data[1] & 0x80) ? QStringLiteral("~OFF") : QStringLiteral("~ON");
}

QString FormatAVCGain(const MdpmTagTable& t)
{
    const MDPMEntry* e = Tag(t, 0x70);
    // Code 15 means no value and has no entry in the 15-element table, so this test also guards
    // the index. Code 5 gives 12dB.
    if (!e || (e->data[1] & 0x0F) == 15) return {};
    return QString::asprintf("%ddB", kGainTable[e->data[1] & 0x0F]);
}

QString FormatAVCExposureMode(const MdpmTagTable& t)
{
    const MDPMEntry* e = Tag(t, 0x70);
    if (!e) return {};
    const int mode = e->data[1] >> 4;
    return mode < 5 ? QString::fromLatin1(kExposureModes[mode]) : QString();
}

QString FormatAVCWhiteBalance(const MdpmTagTable& t)
{
    const MDPMEntry* e = Tag(t, 0x70);
    if (!e) return {};
    // Byte 2 holds the mode in its top three bits and the preset in the lower five: 0x62 is mode 3
    // with preset 2, FLU-LO. Other modes and presets give an empty text.
    const int mode = e->data[2] >> 5;
    if (mode < 3) return QString::fromLatin1(kWhiteBalanceModes[mode]);
    if (mode == 3 && (e->data[2] & 0x1F) < 6) return QString::fromLatin1(kWhiteBalancePresets[e->data[2] & 0x1F]);
    return {};
}

QString FormatAVCFocusMode(const MdpmTagTable& t)
{
    const MDPMEntry* e = Tag(t, 0x70);
    // 0xFF means no value and must be ruled out first, since its bit 7 would otherwise read as
    // manual focus.
    if (!e || e->data[3] == 0xFF) return {};
    return (e->data[3] & 0x80) ? QStringLiteral("MANL") : QStringLiteral("AUTO");
}

QString FormatAVCFocusDistance(const MdpmTagTable& t)
{
    const MDPMEntry* e = Tag(t, 0x70);
    if (!e || e->data[3] == 0xFF) return {};
    const uint8_t d3 = e->data[3];
    // With 0xFF already excluded, only 0x7F arrives here as infinity.
    if ((d3 & 0x7F) == 0x7F) return QStringLiteral("INF");
    static constexpr double kScale[4] = {1, 10, 100, 1000};
    // Bits 2 to 6 are a mantissa and bits 0 to 1 a power of ten, scaled by a hundredth. 0x31 is 12
    // x 10 / 100 and prints 1.2; 0x32 is 12 x 100 / 100 and prints 12.
    const double x = double((d3 >> 2) & 0x1F) * kScale[d3 & 3] / 100.0;
    if (x < 1) return QString::asprintf("%.2f", x);
    if (x < 10) return QString::asprintf("%.1f", x);
    return QString::asprintf("%.0f", x);
}

// Requires tag 0xB0 to begin with the bytes 2 and 2. FormatItems uses the answer to blank the five
// GPS items.
bool AVCGpsValid(const MdpmTagTable& t)
{
    const MDPMEntry* e = Tag(t, 0xB0);
    return e && e->data[0] == 2 && e->data[1] == 2;
}

QString FormatAVCLatitude(const MdpmTagTable& t, bool decimal, GpsSecondsStyle style, float* value)
{
    return FormatPosition(t, 0xB1, 'S', decimal, style, value);
}

QString FormatAVCLongitude(const MdpmTagTable& t, bool decimal, GpsSecondsStyle style, float* value)
{
    return FormatPosition(t, 0xB5, 'W', decimal, style, value);
}

QString FormatAVCAltitude(const MdpmTagTable& t, bool imperial)
{
    const MDPMEntry *ref = Tag(t, 0xB9), *val = Tag(t, 0xBA);
    if (!ref || !val) return {};
    float x = Fraction(*val);
    // The fraction is unsigned, so the sign comes from the reference byte: anything but 0 makes
    // the altitude negative.
    if (ref->data[0] != 0) x = -x;
    if (imperial) return QString::asprintf("%.1f %s", double(x) * 3.28083989501, "ft");
    return QString::asprintf("%.1f %s", double(x), "m");
}

QString FormatAVCSpeed(const MdpmTagTable& t, bool imperial)
{
    const MDPMEntry *ref = Tag(t, 0xC1), *val = Tag(t, 0xC2);
    if (!ref || !val) return {};
    const float x = Fraction(*val);
    double v = x;
    const char* unit = "";
    // The letter names the unit of the stored speed. Imperial output converts K and N to miles, so
    // 100 km/h becomes 62.1 mi/h, and M needs no conversion. An unknown letter prints the number
    // without a unit.
    switch (char(ref->data[0])) {
    case 'K':
        if (imperial) v = double(x) / 1.609344;
        unit = imperial ? "mi/h" : "km/h";
        break;
    case 'M': unit = "mi/h"; break;
    case 'N':
        if (imperial) v = double(x) / 0.868976242;
        unit = imperial ? "mi/h" : "knots";
        break;
    default: break;
    }
    return QString::asprintf("%.1f %s", v, unit);
}

QString FormatAVCTrack(const MdpmTagTable& t)
{
    const MDPMEntry *ref = Tag(t, 0xC3), *val = Tag(t, 0xC4);
    if (!ref || !val) return {};
    const char r = char(ref->data[0]);
    return QString::asprintf("%.1f\u00B0 %s", double(Fraction(*val)), r == 'M' ? "M" : r == 'T' ? "T" : "");
}

QString FormatPtsTime(uint64_t pts)
{
    // Only the 33 bits of an MPEG timestamp count. At 90 kHz a millisecond is 90 ticks, so adding
    // 45 rounds to the nearest: 90045 gives 00:00:01.001 and 90044 gives 00:00:01.000.
    const uint64_t ms = ((pts & ((uint64_t{1} << 33) - 1)) + 45) * 1000 / 90000;
    return QString::asprintf("%02d:%02d:%02d.%03d", int(ms / 3600000 % 24), int(ms / 60000 % 60), int(ms / 1000 % 60),
                             int(ms % 1000));
}

// Needs both tags, because the day sits in the time tag; without them it returns false and leaves
// `d` as it was. Digits are taken as they come, without a range check.
bool DecodeAVCRecDate(const MdpmTagTable& t, AVCRecDate& d)
{
    const MDPMEntry *date = Tag(t, 0x18), *time = Tag(t, 0x19);
    if (!date || !time) return false;
    const auto& a = date->data;
    const auto& b = time->data;
    // Two digits per byte: 20 11 (hex) gives 2011.
    d.year = uint16_t(1000 * (a[1] >> 4) + 100 * (a[1] & 0x0F) + 10 * (a[2] >> 4) + (a[2] & 0x0F));
    // The masks here and below keep just the bits a tens digit can need: one for months, two for
    // days and hours, three for minutes and seconds.
    d.month = uint16_t(10 * ((a[3] >> 4) & 1) + (a[3] & 0x0F));
    d.day = uint16_t(10 * ((b[0] >> 4) & 3) + (b[0] & 0x0F));
    d.hour = uint16_t(10 * ((b[1] >> 4) & 3) + (b[1] & 0x0F));
    d.minute = uint16_t(10 * ((b[2] >> 4) & 7) + (b[2] & 0x0F));
    d.second = uint16_t(10 * ((b[3] >> 4) & 7) + (b[3] & 0x0F));
    return true;
}

std::optional<int> AVCCameraTimeZone(const MdpmTagTable& t)
{
    const MDPMEntry* e = Tag(t, 0x18);
    if (!e) return std::nullopt;
    const uint8_t z = e->data[0];
    // Hour bits all set mean that the camera gave no zone.
    if ((z & 0x1E) == 0x1E) return std::nullopt;
    // Bits 1 to 4 are hours, bit 0 adds half an hour and bit 5 makes the offset negative. 0x13
    // gives 570 minutes, and 0x30 gives -480.
    int minutes = ((z >> 1) & 0x0F) * 60 + ((z & 1) ? 30 : 0);
    return (z & 0x20) ? -minutes : minutes;
}

AVCRecDate ShiftAVCRecDate(const AVCRecDate& d, const std::array<int32_t, 6>& s)
{
    CivilTime c = CivilOf(d);
    // Adding the offsets can push fields out of range, such as minute 60, so the carry must be
    // worked out before they are stored.
    NormaliseCivilTime(AddOffsets(c, s.data()));
    return FromCivil(c);
}

AVCRecDate AVCRecDateFromFileTime(int64_t fileTime, bool utcToLocal)
{
    // File times count 100 ns units from 1601; this makes them relative to 1970. Below, -15000000
    // units become -2 seconds, where plain division would give -1.
    const int64_t unix100ns = fileTime - kFileTimeUnixEpoch;
    // Whole seconds, rounded down also before 1970.
    const int64_t seconds = unix100ns >= 0 ? unix100ns / 10000000 : -((-unix100ns + 9999999) / 10000000);
    // The system time zone is applied with the offset in force at that moment, so summer time
    // follows the date itself. Without the flag the fields are taken from the time unchanged.
    if (utcToLocal) {
        const QDateTime local = QDateTime::fromSecsSinceEpoch(seconds, QTimeZone::systemTimeZone());
        const QDate dd = local.date();
        const QTime tt = local.time();
        AVCRecDate r;
        r.year = uint16_t(dd.year());
        r.month = uint16_t(dd.month());
        r.day = uint16_t(dd.day());
        r.hour = uint16_t(tt.hour());
        r.minute = uint16_t(tt.minute());
        r.second = uint16_t(tt.second());
        return r;
    }
    return FromCivil(CivilFromSeconds(seconds));
}

// ---- CAVCMetaItems ---------------------------------------------------------------------------

constexpr std::array<AVCItemPlace, ItemCount> kAVCItemPlaces = [] {
    struct DefaultPlace {
        int bit, x, y;
    };
    constexpr DefaultPlace kDefaults[] = {{0, 5, 20},   {1, 5, 15},   {2, 5, 10},   {3, 28, 10},  {4, 35, 20},
                                          {5, 35, 15},  {6, 55, 20},  {7, 55, 15},  {8, 55, 10},  {9, 67, 20},
                                          {10, 67, 15}, {12, 67, 10}, {13, 79, 20}, {14, 79, 15}, {19, 35, 40},
                                          {20, 35, 30}, {21, 35, 25}, {22, 67, 40}, {23, 67, 30}};
    std::array<AVCItemPlace, ItemCount> places{};
    // Every item first gets its own bit number and position 0, 0, so items missing from the
    // defaults, such as 11, still have a valid entry.
    for (int bit = 0; bit < ItemCount; ++bit) places[size_t(bit)] = {bit, 0, 0};
    for (const DefaultPlace& d : kDefaults) places[size_t(d.bit)] = {d.bit, d.x, d.y};
    return places;
}();

CAVCMetaItems::CAVCMetaItems(AVCItemVariant variant) : AVCBurnInSettings(kAVCItemPlaces), m_variant(variant)
{
    InitShutterSpeedTables();
    fontStyle = 1;
    SetItems(kDefaultBurnItems, false);
}

// Item n becomes bit n, so the 32-bit mask limits the number of items to 32.
uint32_t CAVCMetaItems::ItemMask() const
{
    uint32_t mask = 0;
    for (int bit = 0; bit < ItemCount; ++bit)
        if (itemOn[size_t(bit)]) mask |= 1u << bit;
    return mask;
}

void CAVCMetaItems::ResolveDate(int64_t start)
{
    m_dateValid = false;
    // A still date wins over the chosen source, and the early return leaves it without the time
    // shift.
    if (m_hasStillDate) {
        m_date = m_stillDate;
        m_dateValid = true;
        return;
    }
    switch (text.sourceKind) {
    // When decoding fails m_date keeps its earlier content, so m_dateValid must be consulted
    // before it is used.
    case 2: m_dateValid = DecodeAVCRecDate(*m_entries, m_date); break;
    case 5:
    case 7:
    case 8:
        // The first frame shows the base itself; later frames add their elapsed stream time.
        if (m_counter == 0) m_baseTime -= start;
        // With base 1000 and a first start of 40, the base becomes 960: the first picture shows
        // 1000 and one starting at 440 shows 1400. As the subtraction changes m_baseTime, a
        // counter set back to 0 needs a fresh base. Source 5 is shown without conversion, 7 and 8
        // are converted from UTC to local time.
        m_date = AVCRecDateFromFileTime(m_baseTime + start, text.sourceKind != 5);
        m_dateValid = true;
        break;
    default: break;
    }
    if (timeShiftOn && m_dateValid) m_date = ShiftAVCRecDate(m_date, std::to_array(shift));
}

void CAVCMetaItems::SetCameraZone()
{
    if (!Camera()) return;
    // A picture without a zone leaves the formatter's earlier offset in place.
    if (auto zone = AVCCameraTimeZone(*m_entries)) formatter.SetUtcOffset(*zone);
}

QString CAVCMetaItems::CustomFormat(const QString& format)
{
    SetCameraZone();
    // The camera zone is set first so that it is in force while the template is expanded. Only a
    // null template is replaced by %c; an empty one is passed on as it is.
    return formatter.Format(format.isNull() ? QStringLiteral("%c") : format, CalendarTmOf(m_date));
}

void CAVCMetaItems::FormatItems(const MdpmTagTable& entries, int pictureType, int64_t start, int64_t duration,
                                int height, std::optional<uint64_t> stillPts)
{
    // The table is kept by address, not copied, so it must stay alive and unchanged while the
    // formatters run.
    m_entries = &entries;
    m_pictureType = pictureType;
    m_stillPts = stillPts;
    // The Alpha variant and stills take the configured duration instead of the one passed in.
    const int64_t d = (m_variant == AVCItemVariant::Alpha || stillPts) ? m_configuredDuration : duration;
    m_rate = AVCFrameRateOf(d, height, m_variant);
    ResolveDate(start);

    using Formatter = void (CAVCMetaItems::*)();
    // Items that are switched off are skipped, not cleared, so their slot in m_texts keeps the
    // text of an earlier picture.
    static constexpr std::pair<int, Formatter> kFirst[] = {
        {ItemTimecode, &CAVCMetaItems::FormatTimecode},         {ItemUserBits, &CAVCMetaItems::FormatUserBits},
        {ItemFileProgress, &CAVCMetaItems::FormatFileProgress}, {ItemFrameType, &CAVCMetaItems::FormatFrameType},
        {ItemRecTime, &CAVCMetaItems::FormatRecTime},           {ItemRecDate, &CAVCMetaItems::FormatRecDate},
        {ItemShutter, &CAVCMetaItems::FormatShutter},           {ItemIris, &CAVCMetaItems::FormatIris},
        {ItemStabiliser, &CAVCMetaItems::FormatStabiliser},     {ItemGain, &CAVCMetaItems::FormatGain},
        {ItemExposureMode, &CAVCMetaItems::FormatExposureMode}, {ItemWhiteBalance, &CAVCMetaItems::FormatWhiteBalance},
        {ItemFocusMode, &CAVCMetaItems::FormatFocusMode},       {ItemFocusDistance, &CAVCMetaItems::FormatFocusDistance},
    };
    static constexpr std::pair<int, Formatter> kGps[] = {
        {ItemLatitude, &CAVCMetaItems::FormatLatitude}, {ItemLongitude, &CAVCMetaItems::FormatLongitude},
        {ItemAltitude, &CAVCMetaItems::FormatAltitude}, {ItemSpeed, &CAVCMetaItems::FormatSpeed},
        {ItemTrack, &CAVCMetaItems::FormatTrack},
    };
    for (const auto& [item, f] : kFirst)
        if (Enabled(item)) (this->*f)();
    // The GPS formatters below read this flag, so it has to be renewed for the current table
    // before they run.
    m_gpsValid = AVCGpsValid(entries);
    for (const auto& [item, f] : kGps)
        if (Enabled(item)) (this->*f)();
    if (customTextOn) m_customTextOut = ExpandFileNameTemplate(customText, nameParts);
    // Counted last, so the first picture is number 0 and ResolveDate recognises it.
    ++m_counter;
}

void CAVCMetaItems::FormatTimecode()
{
    m_texts[ItemTimecode] = Camera() ? FormatAVCTimecode(*m_entries, m_rate.dropFrame, text.dropNotation) : QString();
}

void CAVCMetaItems::FormatUserBits() { m_texts[ItemUserBits] = Camera() ? FormatAVCUserBits(*m_entries) : QString(); }

void CAVCMetaItems::FormatFileProgress()
{
    QString& out = m_texts[ItemFileProgress];
    // A still's own timestamp comes first, then the plain picture number, then a timecode counted
    // from the pictures, and finally elapsed milliseconds when the rate has no code.
    if (m_stillPts) {
        out = FormatPtsTime(*m_stillPts);
    } else if (text.frameNumber) {
        out = m_variant == AVCItemVariant::Layer ? QString::asprintf("%11d", int32_t(uint32_t(m_counter)))
                                                 : QString::asprintf("%11llu", static_cast<unsigned long long>(m_counter));
    } else if (m_rate.code != 0) {
        int32_t h = 0, m = 0, s = 0, f = 0;
        FramesToTimecode(m_rate.code, int64_t(m_counter), h, m, s, f);
        const bool drop = m_rate.code == 4 || m_rate.code == 8;
        const char* format = "%02d:%02d:%02d:%02d";
        if (drop) format = text.dropNotation == 1 ? "%02d;%02d;%02d;%02d" : "%02d:%02d:%02d;%02d";
        out = QString::asprintf(format, h, m, s, f);
    } else {
        // The duration is in 100 ns units, 10000 to the millisecond: 50 pictures of 500000 units
        // give 2500 ms, printed 00:00:02.500.
        const uint64_t ms = m_counter * uint64_t(m_configuredDuration) / 10000;
        out = QString::asprintf("%02d:%02d:%02d.%03d", int(ms / 3600000 % 24), int(ms / 60000 % 60),
                                int(ms / 1000 % 60), int(ms % 1000));
    }
}

// Only the low four bits hold the type, and values other than 0 to 2 print a question mark.
void CAVCMetaItems::FormatFrameType() { m_texts[ItemFrameType] = FormatAVCFrameType(m_pictureType & 0x0F); }

void CAVCMetaItems::FormatRecTime()
{
    QString& out = m_texts[ItemRecTime];
    out.clear();
    bool show = text.sourceKind == 5 || text.sourceKind == 7 || text.sourceKind == 8;
    if (Camera()) {
        const MDPMEntry* time = m_entries->Find(0x19);
        // A low seconds digit above 9 is no decimal digit and marks the time as unset. A custom
        // template may also print date fields, so it needs tag 0x18 as well.
        show = time && (time->data[3] & 0x0F) <= 9 && (!text.customTime || m_entries->Has(0x18));
    }
    if (!show) return;
    out = text.customTime ? CustomFormat(text.timeTemplate)
                          : QString::asprintf("%02d:%02d:%02d", m_date.hour, m_date.minute, m_date.second);
}

void CAVCMetaItems::FormatRecDate()
{
    QString& out = m_texts[ItemRecDate];
    out.clear();
    bool show = text.sourceKind == 5 || text.sourceKind == 7 || text.sourceKind == 8;
    if (Camera()) {
        const MDPMEntry* time = m_entries->Find(0x19);
        // Unlike the plain time, the date is shown from the camera only when it was resolved for
        // this picture.
        show = m_dateValid && time && (time->data[3] & 0x0F) <= 9;
    }
    if (!show) return;
    // A custom template overrides dateFormat. 4 March 2011 reads 04/03/2011 in format 1,
    // 03/04/2011 in format 2 and 2011-03-04 otherwise.
    if (text.customDate) {
        out = CustomFormat(text.dateTemplate);
    } else if (text.dateFormat == 1) {
        out = QString::asprintf("%02d/%02d/%04d", m_date.day, m_date.month, m_date.year);
    } else if (text.dateFormat == 2) {
        out = QString::asprintf("%02d/%02d/%04d", m_date.month, m_date.day, m_date.year);
    } else {
        out = QString::asprintf("%04d-%02d-%02d", m_date.year, m_date.month, m_date.day);
    }
}

void CAVCMetaItems::FormatShutter()
{
    QString& out = m_texts[ItemShutter];
    out = Camera() ? FormatAVCShutter(*m_entries, m_rate, m_shutter) : QString();
    // Forgets the cached speed once the camera gives no shutter value, so the next value is looked
    // up afresh.
    if (out.isEmpty() && Camera()) m_shutter = ShutterCache{};
}

void CAVCMetaItems::FormatIris() { m_texts[ItemIris] = Camera() ? FormatAVCIris(*m_entries) : QString(); }
void CAVCMetaItems::FormatStabiliser()
{
    m_texts[ItemStabiliser] = Camera() ? FormatAVCStabiliser(*m_entries) : QString();
}
void CAVCMetaItems::FormatGain() { m_texts[ItemGain] = Camera() ? FormatAVCGain(*m_entries) : QString(); }
void CAVCMetaItems::FormatExposureMode()
{
    m_texts[ItemExposureMode] = Camera() ? FormatAVCExposureMode(*m_entries) : QString();
}
void CAVCMetaItems::FormatWhiteBalance()
{
    m_texts[ItemWhiteBalance] = Camera() ? FormatAVCWhiteBalance(*m_entries) : QString();
}
void CAVCMetaItems::FormatFocusMode() { m_texts[ItemFocusMode] = Camera() ? FormatAVCFocusMode(*m_entries) : QString(); }
void CAVCMetaItems::FormatFocusDistance()
{
    m_texts[ItemFocusDistance] = Camera() ? FormatAVCFocusDistance(*m_entries) : QString();
}

void CAVCMetaItems::FormatLatitude()
{
    // Without a valid fix the text is emptied, so an old position does not linger; the other GPS
    // items follow the same rule.
    m_texts[ItemLatitude] = Camera() && m_gpsValid
                                ? FormatAVCLatitude(*m_entries, text.gpsDecimal, GpsSecondsStyle::Burned)
                                : QString();
}

void CAVCMetaItems::FormatLongitude()
{
    m_texts[ItemLongitude] = Camera() && m_gpsValid
                                 ? FormatAVCLongitude(*m_entries, text.gpsDecimal, GpsSecondsStyle::Burned)
                                 : QString();
}

void CAVCMetaItems::FormatAltitude()
{
    m_texts[ItemAltitude] = Camera() && m_gpsValid ? FormatAVCAltitude(*m_entries, text.gpsImperial) : QString();
}

void CAVCMetaItems::FormatSpeed()
{
    m_texts[ItemSpeed] = Camera() && m_gpsValid ? FormatAVCSpeed(*m_entries, text.gpsImperial) : QString();
}

void CAVCMetaItems::FormatTrack()
{
    m_texts[ItemTrack] = Camera() && m_gpsValid ? FormatAVCTrack(*m_entries) : QString();
}

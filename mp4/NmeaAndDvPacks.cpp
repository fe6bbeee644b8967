// GPS fixes from NMEA text samples, and the AAUX and VAUX packs of DV frames stored in a movie.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <locale.h>
#include <new>
#include <vector>

#include "mp4/Movie.h"

namespace
{

// A sample is accepted when its first two bytes give a text length that fits and the text opens
// with "$GP", three unchecked characters and a comma. "$GPGSV," passes as well as "$GPRMC,".
bool LooksLikeNmea(const uint8_t *sample, int32_t n, int32_t *textLength)
{
    if (n < 3)
        return false;
    int32_t length = mp4::Be16(sample);
    // The length may not reach past the n bytes held, and 7 is the least that keeps t[6] inside
    // the text. With n = 72 the longest text accepted is 70.
    if (length > n - 2 || length < 7)
        return false;
    const uint8_t *t = sample + 2;
    if (t[0] != '$' || t[1] != 'G' || t[2] != 'P' || t[6] != ',')
        return false;
    *textLength = length;
    return true;
}

// DV25 geometry: 12 000-byte DIF sequences of 150 blocks of 80 bytes.
constexpr int32_t kSequenceBytes = 12000;
constexpr int32_t kBlockBytes = 80;

// Nothing is checked here: callers keep the sequence below the number of whole sequences in the
// frame. Sequence 1, block 6 starts at 12000 + 480 = 12480.
const uint8_t *Block(const uint8_t *frame, int32_t sequence, int32_t block)
{
    return frame + size_t(sequence) * kSequenceBytes + size_t(block) * kBlockBytes;
}

// Visits the 9 AAUX packs (one per audio block) of a sequence.
template <class F> void ForAudioPacks(const uint8_t *frame, int32_t sequence, F f)
{
    // Audio blocks sit at 6, 22, ... 134, one in every 16. The 3 steps over the bytes ahead of the
    // pack.
    for (int k = 0; k < 9; ++k)
        f(Block(frame, sequence, 6 + 16 * k) + 3);
}

// Visits the 45 VAUX packs of a sequence.
template <class F> void ForVauxPacks(const uint8_t *frame, int32_t sequence, F f)
{
    // Fifteen packs of 5 bytes start at offsets 3 to 73, so the last ends at 78, inside the
    // 80-byte block.
    for (int b = 3; b <= 5; ++b)
        for (int k = 0; k < 15; ++k)
            f(Block(frame, sequence, b) + 3 + 5 * k);
}

// Visits the 12 subcode packs of a sequence.
template <class F> void ForSubcodePacks(const uint8_t *frame, int32_t sequence, F f)
{
    // Subcode packs are 8 bytes apart, at offsets 6 to 46, since 3 other bytes separate one 5-byte
    // pack from the next.
    for (int b = 1; b <= 2; ++b)
        for (int k = 0; k < 6; ++k)
            f(Block(frame, sequence, b) + 6 + 8 * k);
}

// Exact powers of ten in a float.
constexpr float kPow10[] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f, 1e6f, 1e7f, 1e8f, 1e9f, 1e10f};

// A field that is nothing but a plain decimal number (an optional sign, digits with at most one point, at
// least one digit) small enough that one division of two exact floats rounds it as strtof does: digits
// worth at most 2^24 and at most 10 after the point. Anything else is left to the C library.
bool PlainDecimal(const char *p, float *out)
{
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    uint32_t mantissa = 0;
    // A decimals value of -1 means that no point has been seen yet. "12.5" ends with mantissa 125
    // and decimals 1, which gives 125 / 10.
    int32_t digits = 0, decimals = -1;
    for (;; ++p) {
        if (*p >= '0' && *p <= '9') {
            mantissa = mantissa * 10 + uint32_t(*p - '0');
            // Testing after each digit also keeps the sum from wrapping: the mantissa is at most
            // 2^24 before the next multiplication by 10, far below the 32-bit limit.
            if (mantissa > (1u << 24))
                return false;
            ++digits;
            if (decimals >= 0)
                ++decimals;
        } else if (*p == '.' && decimals < 0) {
            decimals = 0;
        } else {
            break;
        }
    }
    // A second point, an exponent or trailing text stops the loop short of the terminator and
    // fails here. The limit of 10 decimals also keeps the index inside kPow10.
    if (*p != 0 || digits == 0 || decimals > 10)
        return false;
    float v = float(mantissa);
    if (decimals > 0)
        v /= kPow10[decimals];
    *out = negative ? -v : v;
    return true;
}

// sscanf in the C locale, whatever locale the program runs in: NMEA numbers have decimal points.
__attribute__((format(scanf, 2, 3))) int ScanC(const char *text, const char *format, ...)
{
    // Made once and kept for the life of the program, as building a locale for each field would be
    // costly. Should it fail, the scan runs in the current locale.
    static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(0));
    // uselocale changes the calling thread alone, so other threads keep their locale; the previous
    // one must be put back before returning.
    const locale_t previous = c ? uselocale(c) : locale_t(0);
    va_list args;
    va_start(args, format);
    const int n = std::vsscanf(text, format, args);
    va_end(args);
    if (c)
        uselocale(previous);
    return n;
}

bool LeadingDigits(const char *p, int32_t count)
{
    // The terminator is not a digit, so a string shorter than count ends the test before anything
    // past its end is read.
    for (int32_t i = 0; i < count; ++i)
        if (p[i] < '0' || p[i] > '9')
            return false;
    return true;
}

int32_t TwoDigits(const char *p)
{
    return (p[0] - '0') * 10 + (p[1] - '0');
}

// Degrees and minutes that make a position: minutes of 0 to 60 and at most `limit` degrees in all. Anything
// else is no fix (and would overflow every conversion to whole degrees and minutes); NaN fails every test.
bool PositionInRange(float degrees, float minutes, float limit)
{
    return minutes >= 0.0f && minutes < 60.0f && degrees >= 0.0f && degrees * 3600.0f + minutes * 60.0f <= limit * 3600.0f;
}

// Packs the four bytes after the pack's id, lowest first: 50 01 02 03 04 becomes 0x04030201.
uint32_t PackWord(const uint8_t *pack)
{
    return uint32_t(pack[1]) | (uint32_t(pack[2]) << 8) | (uint32_t(pack[3]) << 16) | (uint32_t(pack[4]) << 24);
}

} // namespace

namespace mp4
{

// Copies one field and returns where the next begins. For "A,5" the calls yield "A", then "5" with
// a pointer to the terminator, then null. An empty field after a final comma therefore reads as
// the end of the line.
const char *NextCommaToken(const char *position, int32_t bufferSize, char *buffer)
{
    if (bufferSize > 0)
        buffer[0] = 0;
    if (!position || *position == 0)
        return nullptr;
    int32_t n = 0;
    while (*position && *position != ',') {
        // A field too long for the buffer is cut, and the returned position is still inside it, so
        // its remainder comes out as the next token.
        if (n >= bufferSize - 1) {
            if (bufferSize > 0)
                buffer[n] = 0;
            return position;
        }
        buffer[n++] = *position++;
    }
    if (bufferSize > 0)
        buffer[n] = 0;
    return *position == ',' ? position + 1 : position;
}

// "123519.5" gives 12, 35 and 19.5. Ranges are left to the caller, and the outputs are written
// only on success.
bool ScanNmeaTime(const char *field, int32_t *hours, int32_t *minutes, float *seconds)
{
    if (LeadingDigits(field, 4) && PlainDecimal(field + 4, seconds)) {
        *hours = TwoDigits(field);
        *minutes = TwoDigits(field + 2);
        return true;
    }
    // Reached for forms the quick path declines, such as seconds followed by other text, which
    // scanf ignores. A field without seconds converts two values and fails.
    int h, m;
    float s;
    if (ScanC(field, "%02d%02d%f", &h, &m, &s) != 3)
        return false;
    *hours = h;
    *minutes = m;
    *seconds = s;
    return true;
}

// Splits degrees from minutes by digit count: "4807.038" with 2 gives 48 and 7.038, "01131.000"
// with 3 gives 11 and 31. On failure degrees may already have been overwritten.
bool ScanNmeaAngle(const char *field, int32_t degreeDigits, float *degrees, float *minutes)
{
    if ((degreeDigits == 2 || degreeDigits == 3) && LeadingDigits(field, degreeDigits) &&
        PlainDecimal(field + degreeDigits, minutes)) {
        const int32_t whole = degreeDigits == 2 ? TwoDigits(field) : TwoDigits(field) * 10 + (field[2] - '0');
        *degrees = float(whole);
        return true;
    }
    return degreeDigits == 3 ? ScanC(field, "%3f%f", degrees, minutes) == 2
                             : ScanC(field, "%2f%f", degrees, minutes) == 2;
}

bool ScanNmeaNumber(const char *field, float *value)
{
    return PlainDecimal(field, value) || ScanC(field, "%f", value) == 1;
}

// "230394" gives 23, 3 and 94. The year stays at two digits and the day and month are not
// range-checked; text after the sixth digit is ignored.
bool ScanNmeaDate(const char *field, int32_t *day, int32_t *month, int32_t *year)
{
    if (LeadingDigits(field, 6)) {
        *day = TwoDigits(field);
        *month = TwoDigits(field + 2);
        *year = TwoDigits(field + 4);
        return true;
    }
    int d, mo, y;
    if (ScanC(field, "%2d%2d%2d", &d, &mo, &y) != 3)
        return false;
    *day = d;
    *month = mo;
    *year = y;
    return true;
}

} // namespace mp4

// Judges the track by a single sample, the key frame at or before sample 0; a failed read counts
// as no NMEA.
bool CMP4Track::IsNmeaTrack()
{
    if (Kind() != MP4_KIND_TEXT)
        return false;
    int32_t n = GetBufferSampleSize();
    if (n <= 2)
        return false;
    std::vector<uint8_t> buf(static_cast<size_t>(n), 0);
    int32_t key = m_syncTable->GetKeyFrameAtOrBefore(0);
    if (FAILED(ReadSampleData(key, buf.data(), n)))
        return false;
    int32_t length;
    return LooksLikeNmea(buf.data(), n, &length);
}

// Merges all sentences of the sample into one fix, later ones overwriting earlier values. The
// output is reset first and filled only at the end, so a failure leaves it empty; a recognised
// sample returns S_OK even if no field was usable.
HRESULT CMP4Track::ParseNmeaSample(int32_t sampleIndex, NmeaFix *out)
{
    *out = NmeaFix();
    int32_t n = GetBufferSampleSize();
    if (n < 3)
        return E_FAIL;
    // The sample, then room for one field: on the stack for the usual short sentences.
    char small[512];
    std::vector<char> large;
    char *sample = small;
    // Each half holds n + 1 bytes, the extra one for a terminator. A sample size of 255 needs
    // exactly 512 and stays on the stack; 256 needs 514 and goes to the vector.
    const size_t need = 2 * (size_t(n) + 1);
    if (need > sizeof small) {
        try {
            large.resize(need);
        } catch (const std::bad_alloc &) {
            return E_OUTOFMEMORY;
        }
        sample = large.data();
    }
    int32_t key = m_syncTable->GetKeyFrameAtOrBefore(sampleIndex);
    // Read only the sample's own bytes; the rest of the buffer stays zero.
    int32_t size = std::max(0, std::min(n, m_sampleTable->GetSampleSize(key)));
    HRESULT hr = ReadSampleData(key, reinterpret_cast<uint8_t *>(sample), size);
    if (FAILED(hr))
        return hr;
    // The stack buffer starts uninitialised, so everything after the bytes read is cleared,
    // including the terminator's place at index n. With n = 100 and size = 72 that is 29 bytes.
    std::memset(sample + size, 0, size_t(n + 1 - size));
    int32_t length;
    if (!LooksLikeNmea(reinterpret_cast<const uint8_t *>(sample), n, &length))
        return E_FAIL;
    // The text as lines: CR and LF become terminators (the text ends at sample[2 + length], inside the
    // buffer since length <= n - 2).
    char *text = sample + 2;
    text[length] = 0;
    for (int32_t i = 0; i < length; ++i)
        if (text[i] == '\r' || text[i] == '\n')
            text[i] = 0;
    NmeaFix fix;
    char *buf = sample + n + 1;
    // As large as the whole sample with its terminator, so no field of a line is ever split.
    const int32_t cap = n + 1;
    int32_t start = 0;
    while (start < length) {
        const char *line = text + start;
        const int32_t len = int32_t(strlen(line));
        // Steps over the terminator too. A CR LF pair leaves an empty string between its two
        // terminators, which the next test skips.
        start += len + 1;
        if (len == 0)
            continue;
        const char *pos = mp4::NextCommaToken(line, cap, buf);
        // Loads the next field into buf. When the line has run out, the callers' break leaves the
        // loop over lines, so later sentences are not read but the values gathered so far are
        // kept.
        auto next = [&]() -> bool {
            if (!pos)
                return false;
            pos = mp4::NextCommaToken(pos, cap, buf);
            return pos != nullptr;
        };
        if (strcmp(buf, "$GPRMC") == 0) {
            if (!next())
                break;
            int32_t h, m;
            float sec;
            // A time of day out of range is no time: its seconds would overflow the whole-second count.
            if (mp4::ScanNmeaTime(buf, &h, &m, &sec) && h >= 0 && h < 24 && m >= 0 && m < 60 && sec >= 0.0f &&
                sec < 61.0f) {
                fix.hasTime = true;
                fix.hours = h;
                fix.minutes = m;
                fix.seconds = sec;
            }
            if (!next())
                break;
            // Only status "A" marks a valid fix. Otherwise the time just stored is withdrawn and
            // the sentence's position, speed, course and date are skipped.
            if (strcmp(buf, "A") != 0) {
                fix.hasTime = false;
                continue;
            }
            if (!next())
                break;
            float deg, min;
            // A latitude or longitude out of range makes the sentence's whole position void.
            const bool hadLatitude = fix.hasLatitude;
            // Kept because the longitude is read after the latitude is stored: if it proves out of
            // range, the values from before this sentence return.
            const float previousLatitude = fix.latitude;
            bool lat = mp4::ScanNmeaAngle(buf, 2, &deg, &min);
            // An unreadable latitude is not a void one: with an empty latitude field the longitude
            // is still taken.
            const bool voidPosition = lat && !PositionInRange(deg, min, 90.0f);
            lat = lat && !voidPosition;
            if (lat) {
                fix.hasLatitude = true;
                // Positions are held in arc seconds: 48 degrees 7.038 minutes is 172800 + 422.28 =
                // 173222.28. South and west turn negative below.
                fix.latitude = deg * 3600 + min * 60;
            }
            if (!next())
                break;
            // The test of lat keeps a hemisphere letter from flipping a latitude that came from an
            // earlier sentence.
            if (lat && strcmp(buf, "S") == 0)
                fix.latitude = -fix.latitude;
            if (!next())
                break;
            bool lon = mp4::ScanNmeaAngle(buf, 3, &deg, &min);
            if (lon && (voidPosition || !PositionInRange(deg, min, 180.0f))) {
                lon = false;
                fix.hasLatitude = hadLatitude;
                fix.latitude = previousLatitude;
            }
            if (lon) {
                fix.hasLongitude = true;
                fix.longitude = deg * 3600 + min * 60;
            }
            if (!next())
                break;
            if (lon && strcmp(buf, "W") == 0)
                fix.longitude = -fix.longitude;
            if (!next())
                break;
            float v;
            if (mp4::ScanNmeaNumber(buf, &v)) {
                fix.hasSpeed = true;
                fix.speed = v;
            }
            if (!next())
                break;
            if (mp4::ScanNmeaNumber(buf, &v)) {
                fix.hasCourse = true;
                fix.course = v;
            }
            if (!next())
                break;
            int32_t d, mo, y;
            if (mp4::ScanNmeaDate(buf, &d, &mo, &y)) {
                fix.hasDate = true;
                fix.day = d;
                fix.month = mo;
                // Two-digit years turn at 91: 90 becomes 2090, 91 becomes 1991.
                fix.year = y < 91 ? 2000 + y : 1900 + y;
            }
        } else if (strcmp(buf, "$GPGGA") == 0) {
            bool ok = true;
            // Six steps lead to the fix quality, where "0" means no fix; three more lead to the
            // altitude.
            for (int i = 1; i <= 6 && ok; ++i)
                ok = next();
            if (!ok)
                break;
            if (strcmp(buf, "0") == 0)
                continue;
            for (int i = 7; i <= 9 && ok; ++i)
                ok = next();
            if (!ok)
                break;
            float alt;
            if (mp4::ScanNmeaNumber(buf, &alt)) {
                fix.hasAltitude = true;
                fix.altitude = alt;
            }
        }
    }
    *out = fix;
    return S_OK;
}

// Words 0 and 1 come from the audio packs of the first half of the sequences, 2 and 3 from the
// second half, 4 and 5 from VAUX. The first match wins, and a missing pack leaves all ones. The
// result tells only whether word 0 was found, though info is filled either way. The frame must
// hold count whole sequences.
bool ExtractDvInfo(const uint8_t *frame, int32_t count, std::array<uint32_t, 8> *info)
{
    std::array<uint32_t, 8> w = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0};
    bool set[6] = {};
    auto audio = [&](int32_t seq, int base) {
        ForAudioPacks(frame, seq, [&](const uint8_t *p) {
            // A source pack whose low four bits here are all ones is passed over, and the search
            // goes on to the next one.
            if (p[0] == 0x50 && !set[base] && (p[2] & 0x0F) != 0x0F) {
                w[size_t(base)] = PackWord(p);
                set[base] = true;
            } else if (p[0] == 0x51 && !set[base + 1]) {
                w[size_t(base) + 1] = PackWord(p);
                set[base + 1] = true;
            }
        });
    };
    for (int32_t s = 0; s < count / 2; ++s)
        audio(s, 0);
    for (int32_t s = count / 2; s < count; ++s)
        audio(s, 2);
    for (int32_t s = 0; s < count; ++s)
        ForVauxPacks(frame, s, [&](const uint8_t *p) {
            if (p[0] == 0x60 && !set[4]) {
                w[4] = PackWord(p);
                set[4] = true;
            } else if (p[0] == 0x61 && !set[5]) {
                w[5] = PackWord(p);
                set[5] = true;
            }
        });
    *info = w;
    return set[0];
}

// Runs a separate search for each property over the whole sequences, so 120000 bytes give 10. A
// property whose pack is not found keeps the value the caller put there.
void ProbeDvFrame(const uint8_t *frame, int32_t size, DvFrameProperties *props)
{
    int32_t count = size / kSequenceBytes;
    bool found = false;
    // 16:9 from the first VAUX source control pack, subcode area first, then VAUX, sequence by sequence.
    for (int32_t s = 0; s < count && !found; ++s) {
        auto test = [&](const uint8_t *p) {
            // The visitors cannot stop early, so found is tested for each pack as well; without it
            // a later pack of the same sequence would replace the first.
            if (!found && p[0] == 0x61) {
                props->wide = (p[2] & 7) != 0 ? 1 : 0;
                found = true;
            }
        };
        ForSubcodePacks(frame, s, test);
        ForVauxPacks(frame, s, test);
    }
    found = false;
    for (int32_t s = 0; s < count && !found; ++s)
        ForSubcodePacks(frame, s, [&](const uint8_t *p) {
            // A low digit of 10 or more is not decimal, as in a pack filled with FF, so such a
            // pack is skipped.
            if (!found && p[0] == 0x13 && (p[4] & 0x0F) < 10) {
                props->dropFrame = (p[1] >> 6) & 1;
                found = true;
            }
        });
    found = false;
    for (int32_t s = 0; s < count && !found; ++s)
        ForSubcodePacks(frame, s, [&](const uint8_t *p) {
            if (found || p[0] != 0x62)
                return;
            if ((p[4] & 0x0F) >= 10 || (p[4] >> 4) >= 10 || (p[3] & 0x0F) >= 10 || (p[2] & 0x0F) >= 10)
                return;
            found = true;
            uint8_t z = p[1];
            // 1500 stands for no usable zone; it lies outside the -690 to 720 that the arithmetic
            // below can yield.
            if (z == 0xFF) {
                props->zoneOffset = 1500;
                return;
            }
            int hours = (z & 0x0F) + ((z >> 4) & 3) * 10;
            if (hours > 24) {
                props->zoneOffset = 1500;
                return;
            }
            // A clear bit 6 adds half an hour, and values above 720 wrap to the west. 0x49 gives
            // 540, 0x05 gives 330, and 0x59 gives 19 hours, 1140, hence -300.
            int minutes = hours * 60 + ((z & 0x40) == 0 ? 30 : 0);
            if (minutes > 720)
                minutes -= 1440;
            props->zoneOffset = minutes;
        });
    found = false;
    for (int32_t s = 0; s < count && !found; ++s)
        ForAudioPacks(frame, s, [&](const uint8_t *p) {
            if (found || p[0] != 0x50)
                return;
            // The first source pack settles the search even when its rate or quantization code is
            // not listed below; those properties then stay as they were.
            found = true;
            props->locked = 1 - (p[1] >> 7);
            // Rates are in units of 100 Hz, so 441 is 44.1 kHz.
            switch ((p[4] >> 3) & 7) {
            case 0:
                props->sampleRate = 480;
                break;
            case 1:
                props->sampleRate = 441;
                break;
            case 2:
                props->sampleRate = 320;
                break;
            default:
                break;
            }
            switch (p[4] & 7) {
            case 0:
                props->quantization = 16;
                break;
            case 2:
                props->quantization = 12;
                break;
            case 3:
                props->quantization = 20;
                break;
            default:
                break;
            }
        });
}

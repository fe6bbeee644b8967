/*
 * Turns one frame's metadata packs into the short strings drawn over the picture. Each item
 * function checks that the source is embedded and its pack is present, masks out the digits or
 * codes it needs, and returns an empty text when there is nothing to show. The frame counter works
 * from the frame number alone. Dates take two steps: DVBurnInDate is filled from packs or from a
 * file time, optionally shifted, and its record is then formatted. State kept between calls sits
 * with the caller, in the shutter cache, the last valid date values and the formatter's UTC
 * offset.
 */
#include "dv/DVBurnInTexts.h"

#include <QDateTime>
#include <ctime>

#include "foundation/TimeFormatter.h"

using dv::DVPackTable;

namespace {

// Milliseconds from 1601-01-01, where file times start, to 1970-01-01, where Qt's epoch starts.
constexpr int64_t kFileTimeToUnixMs = 11644473600000LL;
// 144 ten-minute blocks of 17982 frames each.
constexpr int64_t kDropFrameDay = 2589408; // 29.97 drop-frame frames in 24 hours

bool Embedded(const DVBurnInTextSettings& s) { return s.sourceKind == 2; }
// Null unless the source is embedded and the pack is present, so the camera items need just one
// check. The result points at the table's own pack, not at a copy.
const std::array<uint8_t, 5>* Camera1(const DVPackTable& p, const DVBurnInTextSettings& s)
{
    return Embedded(s) && p.Has(dv::kPackCamera1) ? &p.Pack(dv::kPackCamera1) : nullptr;
}
int Low(uint8_t v) { return v & 0x0F; }

// Works out the weekday again with every change of date, so the two stay in step. Milliseconds are
// left to the caller.
void SetRecordFields(DVDateTime& d, int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
                     int64_t second)
{
    d.wYear = uint16_t(year);
    d.wMonth = uint16_t(month);
    d.wDay = uint16_t(day);
    d.wHour = uint16_t(hour);
    d.wMinute = uint16_t(minute);
    d.wSecond = uint16_t(second);
    d.wDayOfWeek = uint16_t(DayOfWeek(int32_t(month), int32_t(year), int32_t(day)));
}

} // namespace

QString BurnInTimecodeText(const DVPackTable& p, const DVBurnInTextSettings& s)
{
    if (!Embedded(s) || !p.Has(dv::kPackTimecode)) return {};
    const auto& t = p.Pack(dv::kPackTimecode);
    // Both the frame and the second byte must be 0xFF for the pack to count as blank; one alone
    // still gives a text.
    if (t[1] == 0xFF && t[2] == 0xFF) return {};
    const char* fmt = "%d%d:%d%d:%d%d:%d%d";
    if (s.rateCode == 4) fmt = s.dropNotation == 1 ? "%d%d;%d%d;%d%d;%d%d" : "%d%d:%d%d:%d%d;%d%d";
    // Bytes 1 to 4 hold frames, seconds, minutes and hours as two decimal digits each, so they are
    // printed from the last to the first. The masks on the tens drop flag bits: 0x12, 0x34, 0x56,
    // 0x01 gives 01:56:34:12.
    return QString::asprintf(fmt, (t[4] >> 4) & 3, t[4] & 0xF, (t[3] >> 4) & 7, t[3] & 0xF, (t[2] >> 4) & 7, t[2] & 0xF,
                             (t[1] >> 4) & 3, t[1] & 0xF);
}

QString BurnInUserBitsText(const DVPackTable& p, const DVBurnInTextSettings& s)
{
    if (!Embedded(s) || !p.Has(dv::kPackBinaryGroup)) return {};
    const auto& b = p.Pack(dv::kPackBinaryGroup);
    return QString::asprintf("%X%X:%X%X:%X%X:%X%X", b[4] >> 4, b[4] & 0xF, b[3] >> 4, b[3] & 0xF, b[2] >> 4, b[2] & 0xF,
                             b[1] >> 4, b[1] & 0xF);
}

QString BurnInShutterText(const DVPackTable& p, const DVBurnInTextSettings& s, DVShutterCache& cache)
{
    if (!Embedded(s)) return {};
    if (p.Has(dv::kPackShutter)) {
        const auto& c = p.Pack(dv::kPackShutter);
        if (c[3] != 0xFF || c[4] != 0xFF) {
            // Low byte first, without the top bit: c[3] = 0x06 and c[4] = 0x81 give 0x0106, or
            // 262.
            const uint32_t v = (uint32_t(c[4]) * 256 + c[3]) & 0x7FFF;
            // 0x7FFF says "no value"; 0 has no speed either.
            if (v != 0x7FFF && v != 0) {
                // The cache is keyed by the value alone, so a new line period or rate code has no
                // effect until the value changes or the cache is reset. Its initial 0x7FFF never
                // equals a value that gets here, so the first one is computed.
                if (v != cache.value) {
                    cache.value = v;
                    cache.speed = NearestShutterSpeed(s.linePeriod, v, s.rateCode);
                }
                return QString::asprintf("%d", int(cache.speed));
            }
        }
    }
    cache = DVShutterCache();
    return {};
}

QString BurnInIrisText(const DVPackTable& p, const DVBurnInTextSettings& s)
{
    const auto* c = Camera1(p, s);
    if (!c) return {};
    const int code = (*c)[1] & 0x3F;
    if (code == 61) return QStringLiteral("f<1");
    if (code == 62) return QStringLiteral("CLOSE");
    if (code > 60) return {};
    // The table holds tenths and is indexed by codes 0 to 60. An entry of 28 shows as f2.8; from
    // 100 up the fraction is dropped, so 110 shows as f11.
    const int f = dv::kIrisTable[size_t(code)];
    return f < 100 ? QString::asprintf("f%d.%d", f / 10, f % 10) : QString::asprintf("f%d", f / 10);
}

QString BurnInGainText(const DVPackTable& p, const DVBurnInTextSettings& s)
{
    const auto* c = Camera1(p, s);
    if (!c || Low((*c)[2]) == 0xF) return {};
    // Steps of 3 dB starting at -3: code 0 is -3dB, 1 is 0dB and 7 is 18dB.
    return QString::asprintf("%ddB", 3 * Low((*c)[2]) - 3);
}

QString BurnInExposureText(const DVPackTable& p, const DVBurnInTextSettings& s)
{
    const auto* c = Camera1(p, s);
    if (!c) return {};
    static const char* const kModes[] = {"AUTO", "GAIN", "SHUT", "IRIS", "MANL"};
    const int mode = (*c)[2] >> 4;
    return mode < 5 ? QString::fromLatin1(kModes[mode]) : QString();
}

QString BurnInFocusDistanceText(const DVPackTable& p, const DVBurnInTextSettings& s)
{
    const auto* c = Camera1(p, s);
    if (!c || (*c)[4] == 0xFF) return {};
    const uint8_t pc4 = (*c)[4];
    if ((pc4 & 0x7F) == 0x7F) return QStringLiteral("INF");
    static constexpr int kScale[4] = {1, 10, 100, 1000};
    // Bits 2 to 6 are a number and the low two bits its power of ten, in centimetres. 0x2D is 11
    // with scale 10, so 110 cm, shown as 1.1; 0x56 is 21 with scale 100, shown as 21.
    const double metres = double(((pc4 >> 2) & 0x1F) * kScale[pc4 & 3]) / 100.0;
    if (metres < 1) return QString::asprintf("%.2f", metres);
    if (metres < 10) return QString::asprintf("%.1f", metres);
    return QString::asprintf("%.0f", metres);
}

QString BurnInFocusModeText(const DVPackTable& p, const DVBurnInTextSettings& s)
{
    const auto* c = Camera1(p, s);
    if (!c || (*c)[4] == 0xFF) return {};
    return ((*c)[4] & 0x80) ? QStringLiteral("MANL") : QStringLiteral("AUTO");
}

QString BurnInWhiteBalanceText(const DVPackTable& p, const DVBurnInTextSettings& s)
{
    const auto* c = Camera1(p, s);
    if (!c) return {};
    const uint8_t pc3 = (*c)[3];
    // The top three bits choose the mode; the low five name a light source in mode 3 only. 0x64 is
    // mode 3, light 4: SUNLGT.
    switch (pc3 >> 5) {
    case 0: return QStringLiteral("AWB");
    case 1: return QStringLiteral("HOLD");
    case 2: return QStringLiteral("1-PUSH");
    case 3: {
        static const char* const kLight[] = {"CANDLE", "INCAND", "FLU-LO", "FLU-HI", "SUNLGT", "CLOUDY"};
        const int l = pc3 & 0x1F;
        return l < 6 ? QString::fromLatin1(kLight[l]) : QString();
    }
    default: return {};
    }
}

QString BurnInStabiliserText(const DVPackTable& p, const DVBurnInTextSettings& s)
{
    if (!Embedded(s) || !p.Has(dv::kPackCamera2)) return {};
    return (p.Pack(dv::kPackCamera2)[2] & 0x80) ? QStringLiteral("~OFF") : QStringLiteral("~ON");
}

QString BurnInAudioText(const DVPackTable& p, const DVBurnInTextSettings& s)
{
    if (!Embedded(s) || !p.Has(dv::kPackAauxSource)) return {};
    const auto& a = p.Pack(dv::kPackAauxSource);
    QString rate;
    switch ((a[4] >> 3) & 7) {
    case 0: rate = QStringLiteral("48"); break;
    case 1: rate = QStringLiteral("44.1"); break;
    case 2: rate = QStringLiteral("32"); break;
    // An unknown rate code still gives a text, so the second half of the item remains visible.
    default: rate = QStringLiteral("??"); break;
    }
    return rate + ((a[1] & 0x80) ? QStringLiteral("/U") : QStringLiteral("/L"));
}

QString BurnInFrameCounterText(int64_t frame, const DVBurnInTextSettings& s)
{
    if (s.frameNumberDisplay) return QString::asprintf("%11lld", static_cast<long long>(frame));
    int32_t h = 0, m = 0, sec = 0, f = 0;
    if (s.rateCode != 0) {
        FramesToTimecode(s.rateCode, frame, h, m, sec, f);
    } else {
        // Into one day, whatever the count: a count a day or more below zero wraps too.
        int64_t n = frame % kDropFrameDay;
        if (n < 0) n += kDropFrameDay;
        // Puts back the numbers that drop-frame counting skips: 18 per ten-minute block, and 2 per
        // minute except the block's first. Frame 1800 becomes 1802, shown as 00:01:00;02, and
        // 17982 becomes 18000, shown as 00:10:00;00. For M of 0 or 1 the division must truncate
        // towards zero, as C++ does, or two frames would be taken off.
        const int64_t D = n / 17982, M = n - 17982 * D;
        n += 18 * D + 2 * ((M - 2) / 1798);
        const int64_t seconds = n / 30;
        f = int32_t(n - 30 * seconds);
        h = int32_t((seconds / 3600) % 24);
        m = int32_t((seconds / 60) % 60);
        sec = int32_t(seconds % 60);
    }
    const char* fmt = "%02d:%02d:%02d:%02d";
    if (s.rateCode == 0 || s.rateCode == 4) fmt = s.dropNotation == 1 ? "%02d;%02d;%02d;%02d" : "%02d:%02d:%02d;%02d";
    return QString::asprintf(fmt, h, m, sec, f);
}

bool HasValidRecordingDate(const DVPackTable& p)
{
    return p.Has(dv::kPackRecDate) && dv::RecDatePackValid(p.Pack(dv::kPackRecDate));
}
// Only the units digit of the hour is tested; a pack filled with 0xFF fails because that digit is
// 15.
bool HasValidRecordingTime(const DVPackTable& p) { return p.Has(dv::kPackRecTime) && Low(p.Pack(dv::kPackRecTime)[4]) <= 9; }

QString BurnInDateText(const DVDateTime& d, int32_t dateOrder)
{
    if (dateOrder == 1) return QString::asprintf("%02d/%02d/%04d", d.wDay, d.wMonth, d.wYear);
    if (dateOrder == 2) return QString::asprintf("%02d/%02d/%04d", d.wMonth, d.wDay, d.wYear);
    return QString::asprintf("%04d-%02d-%02d", d.wYear, d.wMonth, d.wDay);
}

QString BurnInTimeText(const DVDateTime& d) { return QString::asprintf("%02d:%02d:%02d", d.wHour, d.wMinute, d.wSecond); }

void DVBurnInDate::FromPacks(const DVPackTable& p, int32_t centuryThreshold, bool strictRanges)
{
    dateValid = HasValidRecordingDate(p);
    if (dateValid) {
        const auto& d = p.Pack(dv::kPackRecDate);
        const int yy = (d[4] >> 4) * 10 + Low(d[4]);
        const uint16_t month = uint16_t(((d[3] >> 4) & 1) * 10 + Low(d[3]));
        const uint16_t day = uint16_t(((d[2] >> 4) & 3) * 10 + Low(d[2]));
        // Tested before anything is stored, so a rejected pack leaves the last valid date as it
        // was.
        if (strictRanges && (month == 0 || month > 12 || day == 0)) {
            dateValid = false;
        } else {
            // With a threshold of 90, year 89 becomes 2089 and 90 becomes 1990.
            lastYear = uint16_t(yy + (yy < centuryThreshold ? 2000 : 1900));
            lastMonth = month;
            lastDay = day;
        }
    }
    timeValid = HasValidRecordingTime(p);
    if (timeValid) {
        const auto& t = p.Pack(dv::kPackRecTime);
        const uint16_t hour = uint16_t(((t[4] >> 4) & 3) * 10 + Low(t[4]));
        if (strictRanges && hour > 23) {
            timeValid = false;
        } else {
            lastHour = hour;
            lastMinute = uint16_t(((t[3] >> 4) & 7) * 10 + Low(t[3]));
            lastSecond = uint16_t(((t[2] >> 4) & 7) * 10 + Low(t[2]));
        }
    }
    // The record is filled even when neither pack is valid, so callers must look at the flags to
    // know whether its values belong to this frame.
    record = DVDateTime();
    SetRecordFields(record, lastYear, lastMonth, lastDay, lastHour, lastMinute, lastSecond);
}

void DVBurnInDate::FromFileTime(int64_t fileTime, int64_t frame, int32_t fieldRate)
{
    // A frame is two fields, hence 20000000 units of 100 ns over the field rate: frame 30 at 60
    // fields, or 25 at 50, adds one second. Multiplying first keeps the fraction, and a rate of
    // zero or less falls back to 60.
    const int64_t t = fileTime + frame * 20000000 / (fieldRate > 0 ? fieldRate : 60);
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(t / 10000 - kFileTimeToUnixMs, Qt::UTC).toLocalTime();
    record = DVDateTime();
    SetRecordFields(record, local.date().year(), local.date().month(), local.date().day(), local.time().hour(),
                    local.time().minute(), local.time().second());
    record.wMilliseconds = uint16_t(local.time().msec());
    dateValid = timeValid = true;
}

// Changes the record but not the last valid values, so shifts don't add up when FromPacks rebuilds
// the record for the next frame. Call it once after each fill.
void DVBurnInDate::Shift(const std::array<int32_t, 6>& o)
{
    if (!dateValid && !timeValid) return;
    CivilTime c{record.wYear, record.wMonth, record.wDay, record.wHour, record.wMinute, record.wSecond};
    NormaliseCivilTime(AddOffsets(c, o.data()));
    const uint16_t ms = record.wMilliseconds;
    SetRecordFields(record, c.year, c.month, c.day, c.hour, c.minute, c.second);
    record.wMilliseconds = ms;
}

QString BurnInCustomText(CTimeFormatter& formatter, const QString& templ, const DVDateTime& d,
                         const DVPackTable* packsWithZone)
{
    const struct tm t = CalendarTmOf(d);
    if (packsWithZone && packsWithZone->Pack(dv::kPackRecDate)[1] != 0xFF) {
        const uint8_t pc1 = packsWithZone->Pack(dv::kPackRecDate)[1];
        const int z = ((pc1 >> 4) & 3) * 10 + Low(pc1);
        // Hours up to 12 are east of UTC and higher ones wrap to the west: 9 gives 540 minutes, 19
        // gives 1140 - 1440 = -300. Above 24 the formatter keeps the offset it had, as it does
        // without packs. The offset must be set before Format is called.
        if (z <= 24) formatter.SetUtcOffset(z * 60 < 780 ? z * 60 : z * 60 - 1440);
    }
    return formatter.Format(templ, t);
}

/*
 * Turns one frame's packs, date and counters into the strings drawn for it. FramePacksOf first
 * chooses the packs of a store record; a FrameDateTime is then filled from the packs or from a
 * file time and may be shifted, and the text functions read the results. Texts taken from packs
 * alone are empty unless the source kind is 2, while dates and times also accept the file-time
 * kinds 7 and 8. What lasts from frame to frame lives with the caller: the last valid date and
 * time, the shutter cache and the formatter's UTC offset.
 */
#include "hdv/M2TBurnInTexts.h"

#include <QDateTime>
#include <ctime>

#include "foundation/TimeFormatter.h"

namespace hdv {

// Position index and mask bit part ways at the end: indices 11, 12 and 13 carry mask bits 13, 14
// and 12, so neither may be used for the other.
const std::array<BurnInItemInfo, kItemCount> kBurnInItems{{
    {0, 5, 20, 0, 0},   // Timecode
    {1, 5, 15, 1, 0},   // User bits
    {2, 5, 10, 2, 0},   // File progress
    {3, 28, 10, 2, 1},  // Frame type
    {4, 35, 20, 0, 2},  // Rec time
    {5, 35, 15, 1, 2},  // Rec date
    {6, 55, 20, 0, 3},  // Shutter speed
    {7, 55, 15, 1, 3},  // Iris
    {8, 55, 10, 1, 5},  // Stabilizer
    {9, 67, 20, 0, 4},  // Gain
    {10, 67, 15, 2, 3}, // Exposure mode
    {13, 79, 20, 2, 4}, // Focus mode
    {14, 79, 15, 1, 4}, // Focus distance
    {12, 67, 10, 0, 5}, // White balance
}};

namespace {

// Milliseconds from the start of 1601, where file times begin, to the start of 1970, where Unix
// time begins.
constexpr int64_t kFileTimeToUnixMs = 11644473600000LL;

QString TextOf(const ValueText& v) { return v.kind == ValueText::Value ? v.text : QString(); }

struct tm TimeRecord(const FrameDateTime& d)
{
    return CalendarTm(d.value.date.year, d.value.date.month, d.value.date.day, d.value.clock.hour,
                      d.value.clock.minute, d.value.clock.second);
}

// A custom date or time text (empty when the frame has no date for it).
QString CustomText(const QString& templ, const FramePacks& p, const FrameDateTime& d, const BurnInTextSettings& s,
                   CTimeFormatter& formatter)
{
    if (s.sourceKind == 7 || s.sourceKind == 8) return formatter.Format(templ.isNull() ? QString() : templ, TimeRecord(d));
    if (s.sourceKind != 2) return {};
    // Both packs must decode even when the template shows only a date or only a time. The decode
    // is just a check; the digits come from d, which may have been shifted.
    if (!DecodeRecDate(p.recDate, 99) || !DecodeRecTime(p.recTime)) return {};
    int offset = 0;
    // A pack without a zone leaves the formatter's offset untouched.
    if (RecDateUtcOffset(p.recDate, &offset)) formatter.SetUtcOffset(offset);
    return formatter.Format(templ, TimeRecord(d));
}

} // namespace

FramePacks FramePacksOf(const M2TMetaRecord& r)
{
    // The pointers lead into the record, so the result must not outlive it.
    auto slot = [](const uint8_t* s) -> Pack { return s[0] == 0xFF ? nullptr : s; };
    FramePacks p;
    p.timecode = slot(r.TimeCode);
    p.userBits = slot(r.BinaryGroup);
    p.recDate = slot(r.RecDate);
    p.recTime = slot(r.RecTime);
    p.camera1 = slot(r.FrameCamera1) ? slot(r.FrameCamera1) : slot(r.Camera1);
    p.camera2 = slot(r.FrameCamera2) ? slot(r.FrameCamera2) : slot(r.Camera2);
    p.shutter = slot(r.FrameShutter) ? slot(r.FrameShutter) : slot(r.Shutter);
    p.rateCode = r.RateCode;
    p.pictureType = r.PictureType;
    return p;
}

double LinePeriodOf(int32_t rate, bool shortAux)
{
    if (rate == 1 || rate == 2) return shortAux ? 0.00003542 : 0.000064;
    return shortAux ? 0.000029546 : 0.000063492;
}

void FrameDateTime::FromPacks(Pack recDate, Pack recTime, int32_t centuryThreshold)
{
    const auto date = DecodeRecDate(recDate, centuryThreshold);
    dateValid = date.has_value();
    if (date) lastDate = *date;
    const auto time = DecodeRecTime(recTime);
    timeValid = time.has_value();
    if (time) lastTime = *time;
    // Starts from the unshifted last values on each call, so the offsets that Shift adds do not
    // pile up from frame to frame.
    value = {lastDate, lastTime};
}

void FrameDateTime::FromFileTime(int64_t fileTime)
{
    // 100 ns units become milliseconds before the epochs are aligned: 116444736000000000 gives
    // 11644473600000 and then 0, midnight of 1 January 1970 UTC.
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(fileTime / 10000 - kFileTimeToUnixMs, Qt::UTC).toLocalTime();
    value = {{local.date().year(), local.date().month(), local.date().day()},
             {local.time().hour(), local.time().minute(), local.time().second()}};
    dateValid = timeValid = true;
}

void FrameDateTime::Shift(const int32_t offsets[6]) { value = ShiftCivil(value, offsets); }

bool RecDateUtcOffset(Pack p, int* minutes)
{
    if (!p || p[1] == 0xFF) return false;
    // Bits 4 and 5 hold the tens of hours and the low four bits the units; a clear bit 0x40 adds
    // half an hour.
    const int hours = ((p[1] >> 4) & 3) * 10 + (p[1] & 0x0F);
    if (hours > 24) return false;
    int m = hours * 60 + ((p[1] & 0x40) ? 0 : 30);
    // Zones west of Greenwich arrive as large values: 0x63 reads as 23 hours, 1380 minutes, and
    // becomes -60.
    if (m > 720) m -= 1440;
    *minutes = m;
    return true;
}

QString BurnInTimecodeText(const FramePacks& p, const BurnInTextSettings& s)
{
    if (s.sourceKind != 2) return {};
    return TextOf(TimecodeValue(p.timecode, p.rateCode, s.dropNotation));
}

QString BurnInUserBitsText(const FramePacks& p, const BurnInTextSettings& s)
{
    if (s.sourceKind != 2) return {};
    return TextOf(UserBitsValue(p.userBits));
}

QString BurnInProgressText(int64_t frame, ::FrameRateCode rate, const BurnInTextSettings& s, bool overlay)
{
    if (s.frameNumber) return QString::asprintf("%11d", int32_t(uint32_t(uint64_t(frame))));
    int32_t h = 0, m = 0, sec = 0, f = 0;
    FramesToTimecode(rate == 0 ? 4 : rate, frame, h, m, sec, f);
    // This decides the separators only; the digits come from FramesToTimecode either way.
    const bool drop = overlay ? (rate == 4 || rate == 8) : (rate == 4 || rate == 0);
    const char* separators = !drop ? ":::" : s.dropNotation == 1 ? ";;;" : "::;";
    // Made by hand, not by a format: an export writes one a picture.
    const int fields[4] = {h, m, sec, f};
    char text[11];
    for (int i = 0; i < 4; ++i) {
        // A negative field, or one that needs more than two digits such as 100 hours, does not fit
        // the fixed buffer and takes the slower format.
        if (fields[i] < 0 || fields[i] > 99)
            return QString::asprintf("%02d%c%02d%c%02d%c%02d", h, separators[0], m, separators[1], sec, separators[2],
                                     f);
        text[3 * i] = char('0' + fields[i] / 10);
        text[3 * i + 1] = char('0' + fields[i] % 10);
        if (i < 3) text[3 * i + 2] = separators[i];
    }
    return QString::fromLatin1(text, 11);
}

bool StillProgressText(uint64_t first8, QString* text)
{
    if (first8 == ~uint64_t(0)) return false;
    const int64_t t = int64_t(first8 & 0x1FFFFFFFFULL);
    // Adding 45, half of the 90 ticks in a millisecond, rounds to the nearest: 135 ticks, 1.5 ms,
    // become 2. A 33-bit count can run past 26 hours, hence the hours modulo 24.
    const int64_t ms = ((t + 45) * 1000) / 90000;
    *text = QString::asprintf("%02d:%02d:%02d.%03d", int(ms / 3600000 % 24), int(ms / 60000 % 60), int(ms / 1000 % 60),
                              int(ms % 1000));
    return true;
}

// The numbers are not those of MPEG-2's picture_coding_type, in which 2 is P and 3 is B.
QString BurnInFrameTypeText(int type, bool overlay)
{
    switch (type) {
    case 1: return QStringLiteral("I");
    case 2: return QStringLiteral("B");
    case 3: return QStringLiteral("P");
    case 5: return overlay ? QStringLiteral("E") : QString();
    default: return {};
    }
}

QString BurnInShutterText(const FramePacks& p, const BurnInTextSettings& s, CShutterCache& cache, double linePeriod)
{
    if (s.sourceKind != 2) return {};
    return TextOf(cache.Text(p.shutter, linePeriod, p.rateCode));
}

QString BurnInCameraText(BurnInTableItem item, const FramePacks& p, const BurnInTextSettings& s)
{
    if (s.sourceKind != 2) return {};
    switch (item) {
    case kItemIris: return TextOf(IrisValue(p.camera1));
    case kItemGain: return TextOf(GainValue(p.camera1));
    case kItemExposure: return TextOf(ExposureValue(p.camera1));
    case kItemWhiteBalance: return TextOf(WhiteBalanceValue(p.camera1));
    case kItemFocusMode: return TextOf(FocusModeValue(p.camera1));
    case kItemFocusDistance: return TextOf(FocusDistanceValue(p.camera1));
    case kItemStabiliser: return TextOf(StabiliserValue(p.camera2));
    default: return {};
    }
}

QString BurnInRecDateText(const FramePacks& p, const FrameDateTime& d, const BurnInTextSettings& s,
                          CTimeFormatter& formatter)
{
    if (s.customDate) return CustomText(s.dateTemplate, p, d, s, formatter);
    // Unlike the custom text, the plain date needs only its own pack to be valid.
    const bool dated = s.sourceKind == 7 || s.sourceKind == 8 || (s.sourceKind == 2 && d.dateValid);
    return dated ? DateText(d.value.date, s.dateFormat) : QString();
}

QString BurnInRecTimeText(const FramePacks& p, const FrameDateTime& d, const BurnInTextSettings& s,
                          CTimeFormatter& formatter)
{
    if (s.customTime) return CustomText(s.timeTemplate, p, d, s, formatter);
    const bool timed = s.sourceKind == 7 || s.sourceKind == 8 || (s.sourceKind == 2 && d.timeValid);
    return timed ? TimeText(d.value.clock) : QString();
}

} // namespace hdv

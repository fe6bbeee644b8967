#pragma once
// The texts the DV burn-in draws into the picture, from one frame's pack table: timecode, user bits,
// frame counter, recording date and time, camera values and audio. Pure functions of the packs and the
// job's settings; an item that cannot be formatted is an empty text.
#include <QString>
#include <array>
#include <cstdint>

#include "dv/DVFile.h"
#include "foundation/DVPacks.h"
#include "foundation/Timecode.h"

class CTimeFormatter;

// The values every item text reads besides the packs.
struct DVBurnInTextSettings {
    int32_t sourceKind = 2;    // MetaSourceKind: 2 embedded, 7/8 file dates, others none
    FrameRateCode rateCode = 0; // 0 until a frame with a VAUX source pack was drawn
    int32_t dropNotation = 0;  // 1: ';' between all timecode fields
    int32_t dateOrder = 1;     // 1 d/m/y, 2 m/d/y, else y-m-d
    bool frameNumberDisplay = false;
    double linePeriod = 0.000063492;
};

// The last shutter value and the number shown for it.
struct DVShutterCache {
    uint32_t value = 0x7FFF;
    uint32_t speed = 0;
};

QString BurnInTimecodeText(const dv::DVPackTable& p, const DVBurnInTextSettings& s);
QString BurnInUserBitsText(const dv::DVPackTable& p, const DVBurnInTextSettings& s);
// The shutter number; recomputed only when the value changes (the cache is the job's).
QString BurnInShutterText(const dv::DVPackTable& p, const DVBurnInTextSettings& s, DVShutterCache& cache);
QString BurnInIrisText(const dv::DVPackTable& p, const DVBurnInTextSettings& s);
QString BurnInGainText(const dv::DVPackTable& p, const DVBurnInTextSettings& s);
QString BurnInExposureText(const dv::DVPackTable& p, const DVBurnInTextSettings& s);
QString BurnInFocusDistanceText(const dv::DVPackTable& p, const DVBurnInTextSettings& s);
QString BurnInFocusModeText(const dv::DVPackTable& p, const DVBurnInTextSettings& s);
QString BurnInWhiteBalanceText(const dv::DVPackTable& p, const DVBurnInTextSettings& s);
QString BurnInStabiliserText(const dv::DVPackTable& p, const DVBurnInTextSettings& s);
QString BurnInAudioText(const dv::DVPackTable& p, const DVBurnInTextSettings& s);
// The frame number, plain ("%11d") or as a timecode; code 0 counts 29.97 drop-frame.
QString BurnInFrameCounterText(int64_t frame, const DVBurnInTextSettings& s);

// Whether a recording date or time pack is present with a valid low digit.
bool HasValidRecordingDate(const dv::DVPackTable& p);
bool HasValidRecordingTime(const dv::DVPackTable& p);
// The date in the job's order ("%02d/%02d/%04d" or "%04d-%02d-%02d"), and the time "%02d:%02d:%02d".
QString BurnInDateText(const DVDateTime& d, int32_t dateOrder);
QString BurnInTimeText(const DVDateTime& d);

// The frame's date record and its last valid values, kept across frames.
struct DVBurnInDate {
    DVDateTime record;
    bool dateValid = false, timeValid = false;
    uint16_t lastYear = 2000, lastMonth = 1, lastDay = 1;
    uint16_t lastHour = 0, lastMinute = 0, lastSecond = 0;

    // From the packs: the date and time fields that are valid become the last valid ones; the others
    // take the last valid values.
    // strictRanges: a month of 0 or over 12, a day of 0 or an hour over 23 counts as an absent pack.
    void FromPacks(const dv::DVPackTable& p, int32_t centuryThreshold, bool strictRanges = false);
    // From a file time (100 ns since 1601) and the frame: UTC, then local time by the TZ database.
    void FromFileTime(int64_t fileTime, int64_t frame, int32_t fieldRate);
    // Adds the offsets with zone-free calendar arithmetic (no daylight-saving rule moves a camera's
    // clock), when the date or the time is valid.
    void Shift(const std::array<int32_t, 6>& offsets);
};

// A custom date or time text: the record through the formatter's template; with packs, the recording
// date pack's time zone (when it has one) becomes the formatter's UTC offset.
QString BurnInCustomText(CTimeFormatter& formatter, const QString& templ, const DVDateTime& d,
                         const dv::DVPackTable* packsWithZone);

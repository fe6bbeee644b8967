#pragma once
// The values of the program-stream camera record (247 bytes) and of a .THM thumbnail, and the short
// texts every consumer shows for them: the player panel, the burn-in copies (layer and transparent
// overlay) and the CSV and subtitle exports. Pure functions; a null record means "no record".
#include <QString>

#include <cstdint>
#include <span>

#include "foundation/ThmExif.h"

namespace ps {

// Who shows the text: its placeholders and small spelling differences depend on it.
enum class TextUse { Panel, Layer, Alpha, Csv, Subtitle };

// Recording date and time fields (no zone).
struct RecordDate {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
    friend bool operator==(const RecordDate&, const RecordDate&) = default;
};

// ---- the record ----------------------------------------------------------------------------------
// A rational of four bytes (16-bit numerator, 16-bit denominator): present unless FF FF FF FF; a zero
// denominator reads as 0.
bool RationalPresent(const uint8_t* rational);
uint32_t RationalWhole(const uint8_t* rational);
double RationalReal(const uint8_t* rational);
// A GPS coordinate: latitude at 96 (letter) and 98/102/106, longitude at 110 and 112/116/120; seconds
// clamped to 59.9. False without the GPS block, the letter or any of the three rationals.
struct Coordinate {
    char letter = 0;
    uint32_t degrees = 0, minutes = 0;
    double seconds = 0;
};
bool ReadCoordinate(const uint8_t* record, size_t letterAt, size_t valuesAt, Coordinate& c);
// ---- ------------------------------------------------------------------------------
// The packed recording date and time of record bytes 2..6.
RecordDate RecordDateOf(const uint8_t* record);
// The 12-bit two's-complement zone offset in minutes; false when byte 0 is 0xFF.
bool RecordZoneOf(const uint8_t* record, int& minutes);
// True when the record has a GPS block (byte 92 is not 0xFF).
bool HasGpsBlock(const uint8_t* record);
// The signed decimal latitude and longitude (south and west negative); false unless the reference and
// all three rationals are present.
bool DecimalLatitude(const uint8_t* record, float& degrees);
bool DecimalLongitude(const uint8_t* record, float& degrees);

QString FormatIris(const uint8_t* record, TextUse use);
QString FormatShutter(const uint8_t* record, TextUse use);
QString FormatGain(const uint8_t* record, TextUse use);
QString FormatExposureMode(const uint8_t* record, TextUse use);
QString FormatStabiliser(const uint8_t* record, TextUse use);
QString FormatWhiteBalance(const uint8_t* record, TextUse use);
QString FormatFocusDistance(const uint8_t* record, TextUse use);
QString FormatFocusMode(const uint8_t* record, TextUse use);

// GPS items; the record must have the GPS block, else the item has no value. For the CSV the unit or
// reference goes to `unit` (cleared when there is no value) and the text holds the number alone.
QString FormatLatitude(const uint8_t* record, TextUse use, bool decimal);
QString FormatLongitude(const uint8_t* record, TextUse use, bool decimal);
QString FormatAltitude(const uint8_t* record, TextUse use, bool imperial, QString* unit = nullptr);
QString FormatSpeed(const uint8_t* record, TextUse use, bool imperial, QString* unit = nullptr);
QString FormatDirection(const uint8_t* record, TextUse use, QString* reference = nullptr);

// ---- the thumbnail values ------------------------------------------------------------------------
using ThmValues = ThmCameraValues;
QString FormatThmShutter(const ThmValues& v, TextUse use);
QString FormatThmIris(const ThmValues& v, TextUse use);
QString FormatThmExposure(const ThmValues& v, TextUse use);
QString FormatThmGain(const ThmValues& v, TextUse use);
QString FormatThmFocusDistance(const ThmValues& v, TextUse use);
QString FormatThmWhiteBalance(const ThmValues& v, TextUse use);

// ---- date and time -------------------------------------------------------------------------------
// "%02d:%02d:%02d"; without a date the panel's "--:--:--", elsewhere empty.
QString FormatTimeText(const RecordDate* date, TextUse use);
// DateFormat 1 day/month/year, 2 month/day/year, any other year-month-day; without a date the panel's
// "----------" (DateFormat 3) or "--/--/----", elsewhere empty.
QString FormatDateText(const RecordDate* date, int dateFormat, TextUse use);

// Adds the six offsets to the fields and normalises them by calendar arithmetic without a zone.
RecordDate ShiftDate(const RecordDate& date, const int32_t (&offsets)[6]);
// A file time (100 ns since 1601) split into civil fields as it stands (the side-file dates are local
// times already), or converted from UTC to local time through the time-zone database.
RecordDate DateFromFileTime(int64_t fileTime, bool utcToLocal);
// A civil date as a file time on the same clock; false for a date the calendar refuses.
bool FileTimeFromDate(const RecordDate& date, int64_t& fileTime);

// The source label of the panel: "MOI", "THM", "DTC", "DTM", "EMB", with "±" when the shift is on.
QString SourceLabel(int kind, bool shifted);

} // namespace ps

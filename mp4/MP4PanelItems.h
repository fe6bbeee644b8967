#pragma once
// The texts of the MP4 player's metadata panel: recording date and time, frame position, the camera values
// of a .THM side file and the GPS values of a record, with their placeholders, in the two panel layouts.
// Pure functions of a record and the display settings.
#include <QString>
#include <cstdint>

#include "foundation/ThmExif.h"
#include "mp4/MP4MetaSample.h"

// A civil date and time with the field order and widths of the platform's 16-byte SYSTEMTIME.
struct MP4DateTime {
    uint16_t year = 0;
    uint16_t month = 0;
    uint16_t dayOfWeek = 0;
    uint16_t day = 0;
    uint16_t hour = 0;
    uint16_t minute = 0;
    uint16_t second = 0;
    uint16_t milliseconds = 0;
};
static_assert(sizeof(MP4DateTime) == 16);

// The camera values of a .THM file's EXIF block.
using MP4ExifValues = ThmCameraValues;

// What the panel shows and how.
struct MP4PanelSettings {
    int32_t dateFormat = 1;    // 1 d/m/y, 2 m/d/y, any other y-m-d
    bool decimalDegrees = false;
    bool imperial = false;     // feet and miles per hour
    int32_t layout = 0;        // 0 camera layout, any other value GPS layout
    int32_t dropNotation = 0;  // 1: semicolons throughout a drop-frame timecode
    bool frameCount = false;   // the timecode item shows the frame number
    int32_t sourceKind = 0;    // MetaSourceKind of the date
    bool found = false;        // the date of the source was found
    uint64_t baseDate = 0;     // FILETIME: local time for kinds 3 and 6, UTC for kinds 7 and 8
    MP4ExifValues exif;
    bool shiftOn = false;
    int32_t shift[6] = {};     // years, months, days, hours, minutes, seconds
};

// The texts of the map point an item fills: the GPS position in degrees (400 = none) and its texts.
struct MP4MapTexts {
    bool latitudeSet = false;
    float latitude = 400.0f;
    bool longitudeSet = false;
    float longitude = 400.0f;
    QString latitudeText, longitudeText, altitudeText, speedText, courseText;
};

namespace mp4panel
{

// The recording date of a frame: the base date plus the record's time; kinds 7 and 8 shown in the local
// time of the viewing machine (time-zone database, daylight saving by the frame's date), kinds 3 and 6 as
// they are. Then the time shift, normalised on the zone-free civil clock. False for a kind without a date
// (the caller keeps the previous date).
bool FrameDate(const MP4PanelSettings &s, int64_t recordTime, MP4DateTime *date);

// An item is dated when the source is 3, 6, 7 or 8 and found; it has camera values for source 6 found.
bool IsDated(const MP4PanelSettings &s);
bool HasCameraValues(const MP4PanelSettings &s);
// A GPS item has data when the source is 3 and found and the record has GPS data with the item's flag.
bool HasGps(const MP4PanelSettings &s, const MP4MetaSample &r, uint8_t valid);

QString TimecodeText(const MP4PanelSettings &s, const MP4MetaSample &r, int32_t frameRateCode, int64_t frameDuration);
QString DateText(const MP4PanelSettings &s, const MP4DateTime &d);
QString TimeText(const MP4PanelSettings &s, const MP4DateTime &d);
QString ShutterText(const MP4PanelSettings &s);
QString IrisText(const MP4PanelSettings &s);
QString ExposureText(const MP4PanelSettings &s);
QString GainText(const MP4PanelSettings &s);
QString FocusText(const MP4PanelSettings &s);
QString WhiteBalanceText(const MP4PanelSettings &s);
// The GPS items; the point (when given) receives the values and texts of those that have data.
QString LatitudeText(const MP4PanelSettings &s, const MP4MetaSample &r, MP4MapTexts *point);
QString LongitudeText(const MP4PanelSettings &s, const MP4MetaSample &r, MP4MapTexts *point);
QString AltitudeText(const MP4PanelSettings &s, const MP4MetaSample &r, MP4MapTexts *point);
QString SpeedText(const MP4PanelSettings &s, const MP4MetaSample &r, MP4MapTexts *point);
QString CourseText(const MP4PanelSettings &s, const MP4MetaSample &r, MP4MapTexts *point);

// The date-source label of the layout, with "±" while the time shift is on.
QString SourceLabel(const MP4PanelSettings &s);

// "%.5f,%.5f" of the record's position in degrees; false without a valid latitude and longitude.
bool GpsPositionText(const MP4MetaSample &r, QString *text);

} // namespace mp4panel

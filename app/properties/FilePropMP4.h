#pragma once
// Properties of an MP4 or MOV file through the movie reader: the general page and, for a file with a
// GPS position (an NMEA text track or the movie's location), the geotagging page.
#include "app/properties/FilePropPage.h"
#include "foundation/FileAccess.h"

namespace props {
// "16 x 9" from the coded size and the sample aspect (1088 lines count as 1080); empty when a product is 0.
QString Mp4AspectText(int width, int height, int sarNum, int sarDen);
} // namespace props

class CFilePropMP4 : public CFilePropPage {
    Q_OBJECT
public:
    explicit CFilePropMP4(QWidget* parent = nullptr) : CFilePropPage(QStringLiteral("General"), parent) {}
    props::PropRows ReadRows() override;

    FileHandle m_hFile = nullptr; // input
};

class CFilePropMP4GPS : public CFilePropPage {
    Q_OBJECT
public:
    explicit CFilePropMP4GPS(QWidget* parent = nullptr) : CFilePropPage(QStringLiteral("Geotagging"), parent) {}
    // Reads the first fix of the NMEA track, else the movie's location: true when the page is to be shown.
    bool ReadFix();
    props::PropRows ReadRows() override;

    FileHandle m_hFile = nullptr; // inputs
    int m_dateFormat = 2;
    // The fix: latitude and longitude in seconds of arc (south and west negative), altitude in metres,
    // speed in knots, track in degrees, time and date of the fix.
    float m_latitude = 0, m_longitude = 0, m_altitude = 0, m_speed = 0, m_track = 0, m_seconds = 0;
    int m_hours = 0, m_minutes = 0, m_year = 0, m_month = 0, m_day = 0;
    bool m_hasLatitude = false, m_hasLongitude = false, m_hasAltitude = false, m_hasSpeed = false,
         m_hasTrack = false, m_hasTime = false, m_hasDate = false;
};

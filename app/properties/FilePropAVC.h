#pragma once
// Properties of an AVCHD transport stream: the general page and the geotagging page, whose scan also
// finds the camera's maker, model and time zone for the general page.
#include <array>

#include "app/properties/AVCPropScan.h"
#include "app/properties/FilePropPage.h"
#include "foundation/FileAccess.h"

class CFilePropAVC : public CFilePropPage {
    Q_OBJECT
public:
    explicit CFilePropAVC(QWidget* parent = nullptr) : CFilePropPage(QStringLiteral("General"), parent) {}
    props::PropRows ReadRows() override;

    // Inputs: the file, and the camera values the geotagging scan captured.
    FileHandle m_hFile = nullptr;
    uint16_t m_maker = props::kAvcNoMaker;
    uint8_t m_zone = 0xFF;
    std::array<uint8_t, 12> m_model{};
};

// The geotagging pages of AVCHD and program-stream files show the texts their scans wrote.
class CFilePropGeoTexts : public CFilePropPage {
    Q_OBJECT
public:
    explicit CFilePropGeoTexts(QWidget* parent = nullptr) : CFilePropPage(QStringLiteral("Geotagging"), parent) {}
    props::PropRows ReadRows() override;

    FileHandle m_hFile = nullptr; // inputs
    int m_dateFormat = 2;
    // The scan's texts.
    QString m_latitude, m_longitude, m_altitude, m_speed, m_track, m_imageDirection, m_gpsTime, m_rawDate;
};

class CFilePropAVCGPS : public CFilePropGeoTexts {
    Q_OBJECT
public:
    explicit CFilePropAVCGPS(QWidget* parent = nullptr) : CFilePropGeoTexts(parent) {}
    // Reads the first seconds of the file for a GPS fix of version 2.2: true when the page is to be
    // shown. Sets the texts and the camera values on every outcome.
    bool Scan();

    uint16_t m_maker = props::kAvcNoMaker;
    uint8_t m_zone = 0xFF;
    std::array<uint8_t, 12> m_model{};
};

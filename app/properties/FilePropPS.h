#pragma once
// Properties of an MPEG-2 program stream: the general page and the geotagging page of the camera record.
#include "app/properties/FilePropAVC.h"
#include "app/properties/FilePropPage.h"
#include "foundation/FileAccess.h"

class CFilePropPS : public CFilePropPage {
    Q_OBJECT
public:
    explicit CFilePropPS(QWidget* parent = nullptr) : CFilePropPage(QStringLiteral("General"), parent) {}
    props::PropRows ReadRows() override;

    FileHandle m_hFile = nullptr; // inputs
    int m_graphKind = 0;          // kept, not shown
};

class CFilePropPSGPS : public CFilePropGeoTexts {
    Q_OBJECT
public:
    explicit CFilePropPSGPS(QWidget* parent = nullptr) : CFilePropGeoTexts(parent) {}
    // Reads the camera records of the first 30 seconds for a GPS fix of version 2.2: true when the page
    // is to be shown.
    bool Scan();
};

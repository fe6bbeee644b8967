#pragma once
// File > Properties: the sheet of the open file with its family's page and, when the file carries a GPS
// fix, the geotagging page.
#include <QWidget>
#include <memory>

#include "app/properties/FilePropPage.h"

class CDVFile;

// The sheet for the open file of the model, its pages chosen by the player family (`graphKind` of the
// main window); the geotagging scans have run. Null when the model holds no open file.
std::unique_ptr<CFilePropertiesSheet> BuildFilePropertiesSheet(CDVFile& file, int graphKind, int dateFormat,
                                                               QWidget* parent);
// Builds the sheet and runs it modally; nothing when no file is open.
void RunFilePropertiesSheet(CDVFile& file, int graphKind, int dateFormat, QWidget* parent);

#pragma once
// Metadata export of the HDV, AVCHD, program-stream and MP4/MOV families and of DV in MOV/MP4 (DV AVI and
// raw DV export through their file model, DVJobs.h): the exporter configured from the settings, opened on
// the input and given its output file, ready for Start(window, message).
#include <QDateTime>
#include <QString>

#include "avchd/AVCMetaExporter.h"
#include "dv/DVFile.h"
#include "hdv/M2TMetaExporter.h"
#include "jobs/JobSetup.h"
#include "dv/MP4DVMetaExporter.h"
#include "mp4/MP4MetaExporter.h"
#include "options/AppSettings.h"
#include "ps/PSMetaExporter.h"

// What is exported: the metadata rows (CSV), subtitles (SRT) or the GPS track (GPX).
enum class ExportKind : int32_t { Metadata = 0, Subtitles = 1, GpsTrack = 2 };

JobSetup<CPSMetaExporter> SetUpPSExport(const AppSettings& s, const QString& input, const QString& output,
                                        ExportKind what);
// DV in MOV/MP4, rows and subtitles from the DV packs (the GPS track is SetUpMP4Export's).
JobSetup<CMP4DVMetaExporter> SetUpMP4DVExport(const AppSettings& s, const QString& input, const QString& output,
                                              ExportKind what);
JobSetup<CMP4MetaExporter> SetUpMP4Export(const AppSettings& s, const QString& input, const QString& output,
                                          ExportKind what);
JobSetup<CAVCMetaExporter> SetUpAVCExport(const AppSettings& s, const QString& input, const QString& output,
                                          ExportKind what);
// HDV 1080 or 720 lines (no GPS track).
JobSetup<CM2TExporterBase> SetUpM2TExport(const AppSettings& s, const QString& input, const QString& output,
                                          ExportKind what, bool is720);

// The start date and time of a file as the family's export dates its first row (HDV, AVCHD, program
// streams, MP4/MOV): the settings' date source and time adjustment, as a local date and time.
struct ExportStartDate {
    bool found = false;    // false: the source in force gives no date and time (or the file failed)
    QDateTime when;        // local date and time, valid when found
    SetupFailure failure;  // step Open when the file could not be opened or read
};
ExportStartDate ReadExportStartDate(const AppSettings& s, const QString& input, DVFileType type);

#pragma once
// Writes the camera metadata of an MP4 or MOV file as a CSV table, SRT subtitles or a GPX track, on a
// worker thread, reading the movie's sample tables and NMEA text samples directly (no filter graph).
//
//     CMP4MetaExporter x;  x.exportMode = kMP4ExportSrt; ...   // options before Open
//     if (!x.Open(path)) report(x.Stage(), x.Result());
//     CNewOutputFile out; out.Create(target); x.SetOutput(std::move(out));
//     x.SetTimeShift(...); x.Start(window, message);          // wParam 0 done, 1 failed
#include <QString>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/ExportWorker.h"
#include "foundation/Timecode.h"
#include "mp4/MP4BurnItems.h"
#include "mp4/MP4PanelItems.h"
#include "mp4/Movie.h"

class CMP4RawReader;

// What the exporter writes.
enum MP4MetaExportMode : int32_t {
    kMP4ExportCsvAllFrames = 0, // a row for every frame
    kMP4ExportCsvChanges = 1,   // a row at any change or discontinuity
    kMP4ExportCsvScenes = 2,    // a row at each scene change
    kMP4ExportSrt = 3,
    kMP4ExportGpx = 4,
};

// Subtitle text layouts, in the order of the subtitle options.
enum MP4SubtitleLayout : int32_t {
    kSubtitleAllMetadata = 0,
    kSubtitleDateAboveTime = 1,
    kSubtitleTimeAboveDate = 2,
    kSubtitleDateThenTime = 3,
    kSubtitleTimeThenDate = 4,
    kSubtitleDateTimeGps = 5,
};

// "HH:MM:SS,mmm" of the start of frame n at a rate of numerator / denominator frames per second.
QString MP4SubtitleTime(int64_t n, uint32_t numerator, uint32_t denominator);
// The frame-rate code of a frame duration (100 ns) as the exporter counts it: unknown rates count as 29.97.
FrameRateCode MP4ExportRateCode(int64_t duration);
// The .THM side file of a media path: the path up to its last '.' (or the whole path) and ".THM".
QString MP4ThmPath(const QString &path);
// The .THM side file as it is on disk, whatever the case of its name; MP4ThmPath when there is none.
QString MP4FindThm(const QString &path);
// printf's "%.*f" and "%0*d" in the C locale, appended: the CSV's numbers made without a trip through QString.
void AppendFixed(std::string &out, double value, int decimals);
void AppendPadded(std::string &out, int32_t value, int width);

class CMP4MetaExporter : public CExportWorker
{
public:
    CMP4MetaExporter();
    ~CMP4MetaExporter() override;

    // Options, set before Open.
    int32_t exportMode = kMP4ExportCsvAllFrames;
    bool headerRow = false;
    int32_t subtitleLayout = kSubtitleAllMetadata;
    int32_t dateFormat = 0; // 1 d/m/y, 2 m/d/y, other y-m-d
    bool decimalDegrees = false;
    bool imperial = false;
    int32_t dropNotation = 0;
    bool frameCountDisplay = true; // the first column counts frames instead of a timecode
    uint32_t sceneTriggerMask = 16;
    int32_t dateSourceKind = 6; // MetaSourceKind asked for; Open replaces it by the one used (1: none)

    // Opens the input and prepares the run; false with Stage() and Result() set.
    bool Open(const QString &path);
    void SetTimeShift(bool enabled, int32_t years, int32_t months, int32_t days, int32_t hours, int32_t minutes,
                      int32_t seconds);

    // Read after Open.
    // The date and time of the first row from the source in force, shifted as the rows are; false when
    // that source gives none (after SetTimeShift).
    bool StartDateTime(CivilTime &out) const;
    int64_t FrameCount() const { return m_frameCount; }
    int64_t FrameDuration() const { return m_frameDuration; }
    FrameRateCode RateCode() const { return m_rateCode; }
    uint32_t RateNumerator() const { return m_rateNum; }
    uint32_t RateDenominator() const { return m_rateDen; }
    // The result code of a failed open or format query (S_OK otherwise).
    HRESULT Result() const { return m_result; }

protected:
    bool Run() override;

private:
    struct GpsState {
        bool valid[5] = {};
        float value[5] = {}; // latitude, longitude (arc-seconds), altitude (m), speed (knots), course (deg)
    };

    bool ReadThmInfo(const QString &path);
    bool ReadFileDate(const QString &path, bool created);
    bool Export();
    bool WriteRecords();
    bool WriteRecord(int64_t time);
    bool WriteGpxPoint(const NmeaFix &fix);

    bool EmitCsvRow();
    bool EmitCsvRowDated();
    bool EmitSubtitle(bool startsNew);
    bool WritePendingSubtitle(int64_t endFrame);

    QString PositionText() const;
    // Whether the records have a date (the source used is not 1); without one the date and time are empty.
    bool HasRecordDate() const;
    QString DateText() const;
    QString TimeText() const;
    QString LatitudeText(bool subtitle) const;
    QString LongitudeText(bool subtitle) const;
    QString AltitudeText(bool subtitle) const;
    QString SpeedText(bool subtitle) const;
    QString CourseText(bool subtitle) const;
    // The CSV's date and time columns, and its GPS columns, as the texts above make them.
    void AppendCsvDate(std::string &out) const;
    void AppendCsvGps(std::string &out) const;
    void ApplyShift(CivilTime &c) const;

    // Buffered output; a failed write fails the run (stage 4).
    bool Out(const QString &line);
    // A printf line in the C locale, as CFormat makes it, appended with its line end.
    bool OutFormat(const char *format, ...) __attribute__((format(printf, 2, 3)));
    bool Flush();

    QString m_inputPath;
    std::unique_ptr<CMP4RawReader> m_reader;
    HRESULT m_result = S_OK;
    uint32_t m_rateNum = 0, m_rateDen = 1;
    int64_t m_frameDuration = 0;
    FrameRateCode m_rateCode = 4;
    int64_t m_frameCount = 0;
    uint64_t m_baseDate = 0; // FILETIME: civil for kinds 6, 3 and 1; UTC for 7 and 8
    bool m_shiftOn = false;
    int32_t m_shift[6] = {};
    MP4ExifValues m_thm;
    MP4CameraTexts m_camera;

    // Per run.
    std::vector<int64_t> m_reorder; // presentation times waiting to be written, ascending
    int64_t m_recordIndex = 0;
    MP4DateTime m_recordDate;
    int64_t m_recordTime = 0, m_previousRecordTime = 0;
    int64_t m_dateSecond = INT64_MIN; // the file-time second the record date was made for
    int32_t m_lastSubtitleSecond = -1;
    GpsState m_gps, m_previousGps;
    CMP4Track *m_nmeaTrack = nullptr; // the text track when it holds NMEA sentences
    GpsState m_fix;          // of the text sample last read
    int32_t m_fixSample = -2; // its index (-1: none at that time)
    // Parts of the CSV row made once per recording second and per NMEA sample.
    int64_t m_csvDateKey = INT64_MIN;
    std::string m_csvDate;
    int32_t m_csvGpsKey = INT32_MIN;
    std::string m_csvGps;
    int64_t m_subtitleCounter = 0;
    QString m_pending[5]; // number line, start line, text lines 1 to 3
    int m_pendingLines = 0;
    bool m_segmentOpen = false;
    bool m_havePreviousFix = false;
    CivilTime m_previousFixTime;
    double m_previousFixSeconds = -1;
    std::string m_buffer; // UTF-8 waiting to be written
};

#pragma once
// Writes the camera metadata of an AVCHD clip (.MTS/.M2TS) as a CSV table, SRT subtitles or a GPX track,
// on a worker thread, reading the transport stream directly (no filter graph): the first packets of every
// video access unit, the MDPM of its SEI, a running table of the latest entry of every tag, and one record
// per picture in display order.
//
//     CAVCMetaExporter x;  x.format = kAVCExportSrt; ...           // settings before Open
//     if (!x.Open(path)) report(x.Stage(), x.LastError());
//     CNewOutputFile out; out.Create(target); x.SetOutput(std::move(out));
//     x.SetTimeShift(...); x.Start(window, message);               // wParam 0 done, 1 failed
//
// Every failed write ends the export as failed (stage 4), so its creator discards the output.
#include <QString>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "avchd/AVCMetaItems.h"
#include "avchd/AVCMetaRecords.h"
#include "foundation/AvchdStreamInfo.h"
#include "foundation/ExportWorker.h"
#include "foundation/FileAccess.h"
#include "foundation/MetaExportText.h"
#include "foundation/Timecode.h"

enum AVCMetaExportFormat : int32_t {
    kAVCExportCsvAllFrames = 0, // a row for every picture
    kAVCExportCsvChanges = 1,   // a row at any change or discontinuity
    kAVCExportCsvScenes = 2,    // a row at each scene change
    kAVCExportSrt = 3,
    kAVCExportGpx = 4,
};

// The camera values of one record as the exports read them (absent values as noted).
struct AVCExportValues {
    uint32_t iris = 63;       // 0..62 a code; from 64 the 32 bits of tag 0xA1
    int32_t shutter = 0x7FFF; // raw; 0x7FFF absent
    int32_t gain = 15, exposure = 15, stabiliser = 15, whiteBalance = 255, focus = 255;
    int32_t userBits = 0xFFFF;
    bool userBitsPresent = false;
    int32_t tcHours = -1, tcMinutes = -1, tcSeconds = -1, tcFrames = -1;
    char latRef = ' ', lonRef = ' ';
    int32_t latDeg = -1, latMin = -1, lonDeg = -1, lonMin = -1;
    float latSec = -1, lonSec = -1;
    double latDecimal = 0, lonDecimal = 0;
    float altitude = -1111111;
    char speedRef = ' ', trackRef = ' ';
    float speed = -1, track = -1;
    // GPS time and date of a track point.
    int32_t gpsHour = -1, gpsMinute = -1, gpsYear = -1, gpsMonth = -1, gpsDay = -1;
    float gpsSecond = -1;

    bool TimecodePresent() const { return tcHours >= 0; }
};

// Reads the values of a tag table (decimal degrees always worked out).
AVCExportValues DecodeAVCExportValues(const MdpmTagTable& t);
// The texts of the export columns (CSV unless `subtitle`).
QString AVCExportIrisText(uint32_t iris, bool subtitle);
// Advances a timecode by one frame at `framesPerSecond`, skipping the dropped labels of codes 4 and 8.
void StepAVCTimecode(AVCExportValues& v, int framesPerSecond, FrameRateCode code);

class CAVCMetaExporter : public CExportWorker {
public:
    CAVCMetaExporter();
    ~CAVCMetaExporter() override;

    // Settings, written before Start (the date source before Open).
    int32_t format = kAVCExportCsvAllFrames;
    bool headerFlag = false;
    int32_t subtitleLayout = 0;
    int32_t dateSource = 9; // MetaSourceKind asked for; Open replaces it by the one in force
    int32_t dateFormat = 0; // 1 d/m/y, 2 m/d/y, other y-m-d
    bool gpsDecimal = false;
    bool imperialUnits = false;
    int32_t dropFrameNotation = 0;
    bool frameNumbers = true;
    uint32_t sceneMask = 0x10;

    // Opens and measures the clip; false with Stage() and LastError() set and nothing left open.
    bool Open(const QString& path);
    void SetTimeShift(bool enabled, int32_t years, int32_t months, int32_t days, int32_t hours, int32_t minutes,
                      int32_t seconds);

    // Read after Open.
    int64_t TotalPackets() const { return m_totalPackets; }
    int32_t PacketSize() const { return m_packetSize; }
    int64_t FirstPacketOffset() const { return m_firstPacketOffset; }
    int32_t TimeScale() const { return m_timeScale; }
    int32_t UnitsPerFrame() const { return m_unitsPerFrame; }
    FrameRateCode RateCode() const { return m_rate.code; }
    bool EmbeddedMetadata() const { return m_embedded; }
    int32_t TimeZoneMinutes() const { return m_timeZone; }
    const QString& PlaylistPath() const { return m_playlistPath; }
    int64_t RecordsWritten() const { return m_recordsWritten; }
    // After a GPX run: the track points written.
    int64_t PointsWritten() const { return m_pointsWritten; }
    // The date and time of the clip's first row from the source in force, shifted as the rows are;
    // false when that source gives none. After Open and SetTimeShift.
    bool StartDateTime(CivilTime& out) const;

protected:
    bool Run() override;

private:
    struct RecordTime {
        bool valid = false;
        AVCRecDate date;
        int64_t value = 0; // zone-free seconds, for comparisons
    };

    bool FailOpen(int32_t stage, uint32_t error);
    bool Scan();
    void ExamineUnit(int64_t pts);
    bool FlushQueue();
    bool EmitRecord(const MdpmTagTable& record, int64_t index);
    bool EmitCsvRecord(const MdpmTagTable& record, int64_t index);
    bool EmitSubtitleRecord(const MdpmTagTable& record, int64_t index);
    bool EmitSubtitleBaseDate(int64_t index);
    bool WriteCsvRow(int64_t index);
    bool WriteCsvRowBaseDate(int64_t index);
    bool WriteSubtitleCue(int64_t index, bool withRecord, bool final);
    void DecodeTrackPoint(const MdpmTagTable& record);
    bool WriteGpxPoint(bool& failed);

    QString ProgressText(int64_t index) const;
    QString DateText() const;
    QString TimeText() const;
    QString TimecodeText() const;
    QString PositionText(bool latitude, bool subtitle) const;
    QString AltitudeText(bool subtitle) const;
    QString SpeedText(bool subtitle) const;
    QString SpeedUnitsText() const;
    QString TrackText(bool subtitle) const;
    QString ShutterText() const;
    int64_t FrameMs(int64_t index) const;
    void ApplyShift(AVCRecDate& date) const;

    QString m_inputPath;
    UniqueFileHandle m_in;
    std::vector<uint8_t> m_read, m_unit;
    int32_t m_packetSize = 188, m_prefix = 0;
    uint16_t m_videoPid = kAvchdVideoPid;
    int64_t m_firstPacketOffset = 0;
    int32_t m_timeScale = 30000, m_unitsPerFrame = 1001, m_height = 1080;
    AVCFrameRate m_rate;
    int32_t m_lastFrameNumber = 29;
    int32_t m_timeZone = 0x7FFFFFFF;
    int64_t m_baseTime = 0;
    bool m_embedded = false;
    MdpmDate m_streamDate; // the stream's first recording date
    QString m_playlistPath;
    bool m_shiftOn = false;
    std::array<int32_t, 6> m_shift{};
    int64_t m_totalPackets = 0;

    // Per run.
    int64_t m_recordsWritten = 0;
    int64_t m_pointsWritten = 0;
    MdpmTagTable m_table;
    bool m_unitHasGps = false;
    int m_unitPictureType = 0xFF;
    std::map<int64_t, std::unique_ptr<MdpmTagTable>> m_queue;
    AVCExportValues m_cur, m_prev;
    const MdpmTagTable* m_rowRecord = nullptr; // the record whose row or cue is being written
    RecordTime m_time, m_prevTime;
    int32_t m_lastRecordSecond = 0;
    CSubtitleCues m_cues;
    bool m_segmentOpen = false;
    int32_t m_segments = 0;
    // Pictures FFmpeg cannot show have no row: those before the first I-picture, and the B-pictures
    // decoded after it but shown before it (their reference is not in the file).
    bool m_seenI = false, m_leading = false;
    int64_t m_firstIPts = 0;
};

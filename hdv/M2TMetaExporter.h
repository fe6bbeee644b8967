#pragma once
// The HDV metadata exporters: CM2TMetaExporter (1080-line files) and CM2T720MetaExporter (720-line files)
// read the file on a thread of their own and write one CSV row per picture (all pictures, at any change
// or discontinuity, or at each scene change) or SRT subtitles in six layouts. They read the pictures'
// time stamps and the auxiliary packets only: each packet's values go to the pictures it describes, as
// the jobs' push source gives them to the burn-in. The windows read the running flag and the packets
// done for progress, the error pair after the done message, and cancel by deleting the exporter.
#include <array>
#include <QString>
#include <map>
#include <optional>
#include <set>

#include "foundation/ExportWorker.h"
#include "foundation/MetaExportText.h"
#include "foundation/TimeFormatter.h"
#include "hdv/M2TBurnInTexts.h"
#include "hdv/M2TMeta720.h"
#include "hdv/M2TMetaStore.h"

// What the export writes: CSV rows for every picture (0), at any change or discontinuity (1) or at each
// scene change (2), or SRT subtitles (3).
enum M2TExportFormat : int32_t { kM2TExportAll = 0, kM2TExportChanges = 1, kM2TExportScenes = 2, kM2TExportSubtitles = 3 };

class CM2TExporterBase : public CExportWorker {
public:
    ~CM2TExporterBase() override;

    // The input file (opened by the thread: a failure is stage 1).
    void Open(const QString& path) { m_inputPath = path; }

    // ---- options, set before Start
    int32_t m_format = kM2TExportAll;      // ExpOp, or subtitles
    int32_t m_subtitleLayout = 0;          // ExpSubOp
    bool m_header = true;                  // ExpH
    uint32_t m_sceneMask = 0x10;           // SceneDetect
    bool m_gpsDecimal = false;
    int32_t m_dateFormat = 1, m_centuryThreshold = 90, m_dropNotation = 0;
    bool m_progressAsFrameNumber = false;
    int32_t m_dateSource = 2;              // 2 embedded, 7 and 8 the file's times, others none
    void SetTimeShift(bool on, int32_t years, int32_t months, int32_t days, int32_t hours, int32_t minutes,
                      int32_t seconds);

    // Reads the file up to its first row, on the caller's thread, and gives that row's date and time
    // from the source in force, shifted as the rows are; false when the row has none or the file cannot
    // be read (Stage() and LastError() tell). Writes nothing; the exporter is used up.
    bool ReadStartDateTime(hdv::FrameDateTime& out);

    // Packets read so far; the windows show it divided by 256 (read blocks) while the export runs.
    int64_t PacketsDone() const { return Progress(); }
    // Rows and cues written (after the done message).
    int64_t RowsWritten() const { return m_rows; }
    uint64_t CuesWritten() const { return m_cues.Count(); }

protected:
    explicit CM2TExporterBase(bool is720);
    bool Run() override;

    // The variant's auxiliary packets and anchors.
    virtual void OnVideoStart(const uint8_t* packet, int64_t pts, std::optional<int64_t> dts, bool gopStart) = 0;
    virtual void OnAux(const uint8_t* packet) = 0;

    // A record for the picture shown at the 33-bit time (the first one given stays).
    void AddRecord(int64_t pts33, const M2TMetaRecord& record);
    int64_t Unwrap(int64_t v33) const;
    int32_t FrameDuration() const { return m_frameDuration; }
    // What the pictures' time stamps gain to put the recordings of the file read so far on one clock.
    int64_t Correction() const { return m_correction; }
    int32_t MpegRateCode() const { return m_mpegRateCode; }
    // The start of a row's picture in units of the given rate.
    int64_t RowTime(int64_t rows, int64_t unitsPerSecond) const;

private:
    bool Scan();
    // The file time of a source 7 or 8; 1 (no date) when it cannot be read, and for every other source.
    int32_t ResolveFileDate(int32_t source);
    void OnPicture(const uint8_t* packet);
    bool Flush(bool all);
    bool EmitRow(const M2TMetaRecord* record);
    bool EmitCsv(const M2TMetaRecord* record, const hdv::FramePacks& packs, const hdv::FrameDateTime& date);
    bool EmitCue(const M2TMetaRecord* record, const hdv::FramePacks& packs, const hdv::FrameDateTime& date);
    // The time of one line of the sensor that the shutter pack counts in, for the frame's record.
    double ShutterUnit(const M2TMetaRecord* record) const;
    hdv::FrameDateTime DateOf(const M2TMetaRecord* record);
    hdv::BurnInTextSettings TextSettings() const;

    const bool m_is720;
    QString m_inputPath;
    bool m_firstRowOnly = false;
    std::optional<hdv::FrameDateTime> m_firstRow;
    bool m_timeShiftOn = false;
    int32_t m_shift[6] = {};
    int64_t m_fileDate = 0;
    int32_t m_frameDuration = 3003;
    int32_t m_mpegRateCode = 0;
    ::FrameRateCode m_lastRate = 0; // of the latest record, for pictures without one

    // Pictures and records by unwrapped time, until every picture before them has a row.
    std::set<int64_t> m_pictures;
    std::map<int64_t, M2TMetaRecord> m_records;
    int64_t m_reference = -1; // the latest decode time, unwrapped
    bool m_started = false;   // the first GOP start was read
    bool m_firstClosed = false;
    int64_t m_firstPts = 0;
    int64_t m_correction = 0;
    int64_t m_lastAnchorPts = -1; // corrected, 33 bits

    // Rows.
    int64_t m_rows = 0;
    hdv::FrameDateTime m_date;
    hdv::CShutterCache m_shutter;
    // The texts of one row's items.
    struct RowTexts {
        QString progress, timecode, userBits, date, time, shutter, iris, stabiliser, gain, exposure, whiteBalance,
            focus, focusMode;
    };
    // The last row's, for the rows that are written only where something changed.
    struct Previous {
        bool any = false;
        hdv::FrameDateTime date;
        RowTexts texts;
        int64_t timecodeFrames = -1;
    } m_prev;
    // The columns of the user bits and camera packs they come from, kept while the packs repeat (a whole
    // scene shot at the same settings), and the date and time columns while the second does.
    struct RepeatedTexts {
        bool valid = false;
        std::array<uint8_t, 18> packs{};
        RowTexts packTexts; // the user bits and camera columns only
        std::optional<hdv::CivilDate> date;
        int32_t dateFormat = 0;
        std::optional<hdv::CivilClock> time;
        QString dateText, timeText;
    } m_repeated;
    CSubtitleCues m_cues;
    bool m_cueOpen = false;
};

class CM2TMetaExporter : public CM2TExporterBase {
public:
    CM2TMetaExporter() : CM2TExporterBase(false) {}
    ~CM2TMetaExporter() override { Halt(); }

protected:
    void OnVideoStart(const uint8_t* packet, int64_t pts, std::optional<int64_t> dts, bool gopStart) override;
    void OnAux(const uint8_t* packet) override;

private:
    bool Place(const uint8_t* data, size_t length, int64_t t);
    std::map<int64_t, int64_t> m_anchors;                 // DTS -> PTS, unwrapped
    std::map<int64_t, std::vector<uint8_t>> m_waiting;    // auxiliary data waiting for its anchor
};

class CM2T720MetaExporter : public CM2TExporterBase {
public:
    CM2T720MetaExporter() : CM2TExporterBase(true) {}
    ~CM2T720MetaExporter() override { Halt(); }

protected:
    void OnVideoStart(const uint8_t* packet, int64_t pts, std::optional<int64_t> dts, bool gopStart) override;
    void OnAux(const uint8_t* packet) override;

private:
    // The anchor's three copies of the record, at the pictures the player's panel gives them.
    void Copies(int64_t pts, bool gopStart);
    hdv::CMeta720 m_meta;
    bool m_haveRecord = false; // an auxiliary packet was read
    int64_t m_basePts = 0;     // the PTS of the last GOP start whose GOP header was read
};

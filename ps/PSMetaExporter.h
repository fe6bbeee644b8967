#pragma once
// Writes the camera metadata of a program-stream file as a CSV table (a row per frame, at any change or
// discontinuity, or at each scene change), SRT subtitles or a GPX track, on a worker thread, reading the
// packs itself (no filter graph): pictures counted from their start codes, camera records followed as
// they come.
//
//     CPSMetaExporter x;  x.exportKind = kPSExportGpx; ...        // settings before Open
//     if (!x.Open(path)) report(x.Stage(), x.LastError());
//     CNewOutputFile out; out.Create(target); x.SetOutput(std::move(out));
//     x.SetTimeShift(...); x.Start(window, message);              // wParam 0 done, 1 failed
#include <QString>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "foundation/ExportWorker.h"
#include "foundation/FileAccess.h"
#include "foundation/MetaExportText.h"
#include "foundation/MetaStore.h"
#include "foundation/Timecode.h"
#include "ps/PSAriTexts.h"
#include "ps/PSDateSources.h"
#include "ps/PSPacks.h"

enum PSExportKind : int32_t {
    kPSExportAllFrames = 0,
    kPSExportChanges = 1,
    kPSExportScenes = 2,
    kPSExportSubtitles = 3,
    kPSExportGpx = 4,
};

// The FrameRateCode of the progress timecodes for a frame duration in 100 ns (29.97 for any other).
FrameRateCode PSExportRateCode(int64_t duration100ns);

// What a camera record's GPS block gives a track point.
struct PSGpsPoint {
    bool hasLatitude = false, hasLongitude = false;
    double latitude = 0, longitude = 0; // decimal degrees, south and west negative
    ps::Coordinate lat, lon;           // as recorded
    double altitude = -1000001;        // metres; -1,000,000 or below: none
    char speedUnit = 0;                // 'K', 'M', 'N' or 0
    double speed = 0;
    char directionRef = 0; // 'T', 'M' or 0
    double direction = 0;
    bool hasDate = false;
    int year = 0, month = 0, day = 0;
    int hours = -1, minutes = -1;
    double seconds = -1; // clamped to 59.9; -1 without a GPS time
};
// Decodes the GPS block of a record. The date is the record's GPS date, else its recording date moved
// by a day where the GPS time of day and the zone offset (minutes, when known) say it lies on the other
// side of midnight in UTC.
PSGpsPoint DecodePSGps(const uint8_t* record, const std::optional<int>& zoneMinutes);

class CPSMetaExporter : public CExportWorker {
public:
    CPSMetaExporter() = default;
    ~CPSMetaExporter() override;

    // Settings, before Open.
    int32_t exportKind = kPSExportAllFrames;
    bool headerRow = false;
    int32_t subtitleStyle = 0;
    uint32_t sceneMask = 0x10;
    int32_t dateFormat = 0;
    bool gpsDecimal = false;
    bool gpsImperial = false;
    int32_t dropNotation = 0;
    bool frameNumbers = true;
    int32_t dateSource = MetaSourceAutomatic; // replaced by Open with the source used (1: none)

    // Opens and probes the input; false with Stage() and LastError() set (1 open, 2 read, 5 memory,
    // 6 not a usable program stream).
    bool Open(const QString& path);
    void SetTimeShift(bool on, int32_t years, int32_t months, int32_t days, int32_t hours, int32_t minutes,
                      int32_t seconds);

    // After Open.
    int64_t TotalPacks() const { return m_totalPacks; }
    int RateNumerator() const { return m_rateNum; }
    int RateDenominator() const { return m_rateDen; }
    FrameRateCode RateCode() const { return m_rateCode; }
    bool StreamHasRecords() const { return m_hasRecords; }
    // The date and time of the first row from the source in force (for the stream's records, the first
    // record of the probe), shifted as the rows are; false when that source gives none. After
    // SetTimeShift.
    bool StartDateTime(ps::RecordDate& out) const;
    // While running: packs processed (Progress()); after the end: rows and subtitle entries written.
    int64_t RowsWritten() const { return m_rows; }
    uint64_t EntriesWritten() const { return m_cues.Count(); }
    // After a GPX run: the track points written.
    int64_t PointsWritten() const { return m_points; }

protected:
    bool Run() override;

private:
    struct Row {
        bool hasRecord = false;
        std::array<uint8_t, ps::kAriRecordSize> record{};
        bool hasDate = false;
        ps::RecordDate date;
        int64_t seconds = 0; // since 1970, of the date
    };

    // The frame rate from the first timed sequence header of a block of whole packs.
    enum class ProbeResult { Found, NotYet, NotProgramStream };
    ProbeResult Probe(std::span<const uint8_t> block);
    bool ExportPacks();
    // What the reading thread noted of one pack of a chunk, and where a video payload lies in it
    // (PSMetaExporter.cpp).
    struct PackNote;
    struct VideoPack;
    struct ChunkNotes {
        std::vector<PackNote> packs;
        std::vector<uint32_t> starts; // the picture starts of its video packets, as (pack << 3) | type
        std::vector<std::array<uint8_t, ps::kAriRecordSize>> records;
        std::vector<VideoPack> video;
    };
    struct FrameRate {
        int num, den;
        int code; // frame_rate_code
    };
    // The notes of a chunk's packs that the run looks at, in order, up to the first that is no pack.
    static void NoteChunk(std::span<const uint8_t> chunk, bool video, FrameRate rate, ChunkNotes& out);
    // The picture starts of the chunk's video payloads into out.starts (only the payloads that can hold one).
    static void NotePictures(std::span<const uint8_t> chunk, FrameRate rate, ChunkNotes& out);
    // A video packet as noted (its picture starts are in m_chunkStarts).
    void OnVideo(const PackNote& note);
    void OnPicture(int type, const PackNote& note);
    bool FlushStreamRows();
    bool FlushTimedRows();
    // Shifts a row's date; false when the calendar refuses the result.
    bool ShiftedDate(ps::RecordDate& date, int64_t& fileTime) const;
    bool EmitRow(const Row& row);
    bool WriteCsv(const Row& row);
    bool WriteSubtitleStep(const Row& row, bool startsEntry);
    bool WriteGpxPoint(const uint8_t* record);
    QString ProgressText(int64_t frame) const;
    // The progress column into out (at least 32 bytes); its length.
    size_t ProgressChars(int64_t frame, char* out) const;
    int64_t FrameMs(int64_t frame) const;
    bool Out(const QString& line);
    bool FlushOut();

    QString m_path;
    UniqueFileHandle m_file; // held from Open, so that no output of the program can replace the input
    int64_t m_fileSize = 0;
    int64_t m_totalPacks = 0;
    int m_rateNum = 30000, m_rateDen = 1001;
    int m_rateCodeMpeg = 0; // the first sequence header's frame_rate_code
    FrameRateCode m_rateCode = 4;
    bool m_hasRecords = false;
    std::optional<std::array<uint8_t, ps::kAriRecordSize>> m_firstRecord;
    ps::PSDateSource m_dates;
    bool m_shiftOn = false;
    int32_t m_shift[6] = {};

    // Per run.
    std::array<uint8_t, ps::kAriRecordSize> m_record{};
    bool m_haveRecord = false;
    bool m_recordSinceAnchor = false;
    int64_t m_rows = 0;
    int64_t m_pending = 0, m_sinceAnchor = 0;
    bool m_counting = false;     // the first I picture was met
    bool m_skipLeadingB = false; // B pictures of the open first GOP
    std::array<uint8_t, ps::kPictureStraddle> m_carried{};
    const std::vector<uint32_t>* m_chunkStarts = nullptr; // the chunk's picture starts, (pack << 3) | type
    size_t m_startCursor = 0;
    bool m_havePrevious = false;
    Row m_previous;
    CSubtitleCues m_cues;
    std::optional<int> m_zone;
    bool m_segmentOpen = false;
    bool m_havePreviousPoint = false;
    int64_t m_points = 0;
    PSGpsPoint m_previousPoint;
    QByteArray m_buffer;
    // The CSV columns after the progress one, kept while rows repeat the record and date they come from
    // (the rows between two records, every frame's row in a long file).
    bool m_csvTailValid = false;
    Row m_csvTailRow;
    QByteArray m_csvTail;
};

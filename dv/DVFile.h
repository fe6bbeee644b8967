#pragma once
// CDVFile: the model of one opened media file. It detects the file's type and, for DV files (AVI
// type 1 and 2, raw DV, DV in MOV/MP4), indexes the frames, decodes the camera packs, finds scene
// breaks, edits the AVI header chunks that editors use and writes the metadata CSV rows.
// One thread at a time; filters that read through its handle hold their own file lock.
#include <QString>
#include <array>
#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dv/DVFileIo.h"
#include "foundation/DVPacks.h"
#include "foundation/MetaExportText.h"
#include "foundation/Timecode.h"
#include "platform/Types.h"
#include "platform/WindowMessages.h"

class IScanProgress;

using dv::DVPackTable;

// The file types detection gives.
using DVFileType = int32_t;
constexpr DVFileType DVFT_NONE = 0;
constexpr DVFileType DVFT_AVI_TYPE1 = 1;
constexpr DVFileType DVFT_AVI_TYPE2 = 2;
constexpr DVFileType DVFT_RAW_DV = 3;
constexpr DVFileType DVFT_HDV2_1080 = 4;
constexpr DVFileType DVFT_HDV1_720 = 5;
constexpr DVFileType DVFT_AVCHD = 6;
constexpr DVFileType DVFT_MPEG2_PS = 7;
constexpr DVFileType DVFT_MP4_MOV = 8;
constexpr DVFileType DVFT_DV_MOV = 9;

// Reasons Open gives for a failure.
constexpr int32_t DVOPEN_CANNOT_OPEN = 1;
constexpr int32_t DVOPEN_READ_FAILED = 2;
constexpr int32_t DVOPEN_TOO_SHORT = 3;
constexpr int32_t DVOPEN_NOT_RECOGNISED = 4;

// Last-error codes of the model.
constexpr int32_t DVERR_NONE = 0;
constexpr int32_t DVERR_OPEN = 1;
constexpr int32_t DVERR_READ = 2;
constexpr int32_t DVERR_SHORT = 3;
constexpr int32_t DVERR_WRITE = 4;
constexpr int32_t DVERR_MEMORY = 5;
constexpr int32_t DVERR_FORMAT = 6;
constexpr int32_t DVERR_CANCELLED = 7;

// The row mode of an export that writes SRT subtitles instead of CSV rows.
constexpr int32_t DVEXPORT_SUBTITLES = 3;

// Scene-break kinds (mask bits).
constexpr uint32_t DVBREAK_TIMECODE = 0x1;
constexpr uint32_t DVBREAK_USERBITS = 0x2;
constexpr uint32_t DVBREAK_RECDATE = 0x10;
constexpr uint32_t DVBREAK_SHUTTER = 0x40;
constexpr uint32_t DVBREAK_IRIS = 0x80;
constexpr uint32_t DVBREAK_STABILIZER = 0x100;
constexpr uint32_t DVBREAK_GAIN = 0x200;
constexpr uint32_t DVBREAK_AEMODE = 0x400;
constexpr uint32_t DVBREAK_WHITEBALANCE = 0x1000;
constexpr uint32_t DVBREAK_FOCUS = 0x4000;
constexpr uint32_t DVBREAK_AUDIOSAMPLING = 0x8000;
constexpr uint32_t DVBREAK_AUDIOLOCK = 0x10000;
constexpr uint32_t DVBREAK_TAPEINDEX = 0x20000;
constexpr uint32_t DVBREAK_DROPPED = 0x40000;

// The fourteen break kinds in a fixed order; their sets are indexed by this order.
constexpr std::array<uint32_t, 14> kDVBreakKinds{
    DVBREAK_TIMECODE, DVBREAK_RECDATE,      DVBREAK_SHUTTER, DVBREAK_IRIS,          DVBREAK_STABILIZER,
    DVBREAK_GAIN,     DVBREAK_AEMODE,       DVBREAK_WHITEBALANCE, DVBREAK_FOCUS, DVBREAK_AUDIOSAMPLING,
    DVBREAK_AUDIOLOCK, DVBREAK_USERBITS,    DVBREAK_TAPEINDEX, DVBREAK_DROPPED};

// The calendar fields a decoded recording time is kept in (0xFFFF where missing).
using DVDateTime = SystemTime;

// The decoded values of one frame, with "not present" defaults.
struct DVMetaValues {
    int32_t iris = 63;
    int32_t shutter = 0x7FFF;
    int32_t gain = 15;
    int32_t aeMode = 15;
    int32_t stabilizer = 15;
    int32_t whiteBalance = 255;
    int32_t focus = 255;
    int32_t audioLock = 15;
    int32_t audioSampling = 7;
    int32_t userBits = 0xFFFF;
    int32_t tapeIndex = 15;
    int32_t tcHours = -1;
    int32_t tcMinutes = -1;
    int32_t tcSeconds = -1;
    int32_t tcFrames = -1;
    int64_t recTime = 0; // seconds since 1970 on the camera's own (zone-free) clock
    uint8_t recValid = 0;
};

// Current frame and the frame before it, for break detection.
struct DVMetadata {
    DVMetaValues cur;
    DVMetaValues prev;
};

// Ordered frame numbers of one break kind or of the scenes.
using DVSceneMap = std::set<int64_t>;

// The 160-byte "Tdat" list editors read: the start timecode text in both timecode entries (at most 17
// bytes) and the reel name in both reel entries (at most 39 bytes), each followed by zeros.
std::array<uint8_t, 160> BuildTdatList(const std::string& timecode, const std::string& reel);

class CDVFile {
public:
    CDVFile();
    ~CDVFile();
    CDVFile(const CDVFile&) = delete;
    CDVFile& operator=(const CDVFile&) = delete;

    // ---- opening and type detection
    // Opens and detects the type; the handle, or null with the reason (1..4).
    DVFileHandle Open(const QString& path, bool writeAccess, int32_t* reason = nullptr, DVFileType* type = nullptr,
                      uint32_t* streamCode = nullptr);
    // Opens an AVI for the in-place chunk writers, without type detection.
    DVFileHandle OpenAviForWrite(const QString& path);
    // Reopens the same path with other access; on failure the previous access is restored.
    bool Reopen(const QString& path, bool writeAccess);
    void Close();
    int32_t GetTSBlockSize() const;
    static QString GetFileTypeName(DVFileType type);
    static QString GetFileTypeShortName(DVFileType type);

    // ---- frame geometry and packs
    void ClearPackTable() { m_packs.Clear(); }
    // Gathers the packs of a whole-frame buffer (call ClearPackTable first); first copy wins.
    void FillPackTable(const uint8_t* frame, size_t bytes);
    // Pack table -> system, rate and m_meta.cur; never fails (absent packs give "not present").
    void DecodePacks();
    // Single-frame readers: build the index when needed, read the frame into their own buffer. False with
    // last error 2 beyond the index or on a read failure, false with 0 when the frame or its pack is missing.
    bool GetFrameTimecode(int64_t frame, int32_t& hours, int32_t& minutes, int32_t& seconds, int32_t& frames,
                          int32_t& dropFrame);
    bool GetFrameTimecodeFrom(DVFileHandle other, int32_t& hours, int32_t& minutes, int32_t& seconds,
                              int32_t& frames, int32_t& dropFrame);
    bool GetRecordingDateTime(int32_t& year, int32_t& month, int32_t& day, int32_t& hours, int32_t& minutes,
                              int32_t& seconds, uint8_t& zone);
    bool GetFormatInfo(int64_t frame, int32_t& wide, int32_t& samplingRate, int32_t& quantBits,
                       int32_t& audioLocked);
    void IncrementTimecode(int32_t& hours, int32_t& minutes, int32_t& seconds, int32_t& frames) const;
    void FrameToTimecode(int64_t frame, int32_t& hours, int32_t& minutes, int32_t& seconds, int32_t& frames) const;

    // ---- frame index, segments, scan and breaks
    bool BuildFrameIndex();
    // The AVI had no index (it stopped before its writer finished): its frames are the whole chunks of
    // its movie list.
    bool IndexedFromMovieList() const { return m_aviIndexFromMovieList; }
    // Positions m_file at the frame's data; a missing frame gives false with `missing` set.
    bool SeekToFrame(bool& missing, int64_t frame);
    bool ReadHeaderBytes(uint8_t* buffer, int64_t& size);
    bool ReadNextSegment(uint8_t* buffer, int64_t& size);
    bool ReadTrailerBytes(uint8_t* buffer, int64_t& size);
    // Reads every frame once: break sets, CSV rows when an output is attached. Cancel gives last error 7.
    bool ScanFrames(IScanProgress* progress);
    // Streaming jobs: decodes one frame they already hold and records its breaks; sceneFlag when a break
    // of the scene mask fell on it.
    bool LoadPacksFromFrame(int64_t frame, const uint8_t* buffer, int32_t& sceneFlag);
    void ClearBreakMaps();
    void BuildBreakMaps();
    bool FindNextBreak(int64_t frame, int64_t& next);
    bool FindPreviousBreak(int64_t frame, int64_t& previous);

    // ---- AVI header chunks
    // Size of the "INFO"/"VoKt" placeholder of any AVI handle (0 for none), the handle left at its start.
    int32_t FindPlaceholderChunk(DVFileHandle file);
    bool WriteTdatChunk(int32_t hours, int32_t minutes, int32_t seconds, int32_t frames, bool dropFrame);
    bool WriteVprpChunk(int32_t aspectX, int32_t aspectY, bool interlaced);
    bool CollectMetadataChunks(uint32_t& total);
    bool WriteMetadataChunks(DVFileHandle target);
    // The Tdat list's data after its type (listSize - 4 bytes used); empty when none.
    std::vector<uint8_t> ReadTdatChunk(uint32_t& listSize);
    bool FindListChunk(uint32_t& listSize, const char* listType, bool allRiffs);
    QString GetTdatTimecode(); // null QString when none
    QString GetReelName();     // null QString when none
    int32_t WriteTdatTimecode(int32_t hours, int32_t minutes, int32_t seconds, int32_t frames, bool dropFrame);

    // ---- CSV and subtitle export
    bool WriteCsvRow(int64_t frame);
    bool WriteCsvTimeRow(int64_t frame);
    // The export command: writes the header (optional) and the rows of a full scan to outPath; with row
    // mode DVEXPORT_SUBTITLES an SRT file of cues in m_subtitleLayout instead (no header). A failed or
    // cancelled export removes the file it created; an output that is the input itself is refused.
    bool ExportCsv(const QString& outPath, bool header, int32_t rowMode, IScanProgress* progress);
    // Attaches an already open output for the rows of the next scan (null detaches); rows still
    // gathered for the previous output are written to it first. False when that write failed.
    bool AttachCsvOutput(DVFileHandle out);
    static const char* CsvHeader();
    // The export on a worker thread. When it ends, `message` is posted to `target` with wParam 1 on
    // success, 0 on failure, and lParam the last error. Until then the model belongs to the worker;
    // the destructor stops it and waits. False when an export is still running or no file is open.
    bool StartCsvExport(const QString& outPath, bool header, int32_t rowMode, HWND target, UINT message);
    bool IsExportRunning() const { return m_exportRunning.load(); }
    // The system's reason (a Windows error number) of the last failed export on the worker thread.
    uint32_t ExportSystemError() const { return m_exportSystemError.load(); }
    // Stops a running export and waits for its thread (its file is removed and no end is posted).
    void StopCsvExport();
    // Frames the running scan has reached; safe to read from another thread.
    int64_t GetScanPosition() const { return m_scanPosition.load(std::memory_order_relaxed); }

    // ---- state other code reads after Open (kept public as the model's fields)
    int32_t m_lastError = 0;
    DVFileType m_fileType = DVFT_NONE;
    uint32_t m_streamCode = 0;
    DVFileHandle m_file = kNoFile;
    int64_t m_fileSize = 0;
    uint32_t m_frameSize = 0;
    int64_t m_frameCount = 0;
    int64_t m_presentFrames = 0;
    int64_t m_largestSegment = 0;
    int32_t m_system = 0;
    int32_t m_nominalRate = 0;
    FrameRateCode m_frameRateCode = 0;
    bool m_writeAccess = false;
    bool m_scanned = false;
    uint32_t m_videoChunkId = 0;
    int64_t m_movieListOffset = 0;
    bool m_aviIndexPastEnd = false; // an OpenDML index that lies past the end of the file
    bool m_aviIndexFromMovieList = false;
    double m_linePeriod = 0.000064;
    std::array<uint8_t, 164> m_header{};
    std::vector<int64_t> m_index; // frame data offsets; kMissingFrame marks a missing frame

    // ---- settings the owner copies in
    int32_t m_csvRowMode = 0;  // 0 every frame, 1 at any change, 2 at scene breaks, DVEXPORT_SUBTITLES
    int32_t m_subtitleLayout = 0; // 0 camera items, 1 date above time, 2 time above date, 3/4 one line
    int32_t m_dateSource = 2;  // 2 embedded, 7 file created, 8 file modified, 1 none
    bool m_timeShiftOn = false;
    std::array<int32_t, 6> m_timeShift{}; // years, months, days, hours, minutes, seconds
    HWND m_ownerWindow = nullptr;
    int32_t m_dateFormat = 0;     // 1 d/m/y, 2 m/d/y, else y-m-d
    int32_t m_centuryPivot = 90;
    int32_t m_dropNotation = 0;   // 1 ';' between all timecode fields
    bool m_progressAsFrame = true;
    uint32_t m_sceneMask = DVBREAK_RECDATE;

    // ---- decoded state
    DVPackTable m_packs;
    DVMetadata m_meta;
    DVDateTime m_recDateTime;
    std::array<DVSceneMap, 14> m_breaks; // by kDVBreakKinds order
    DVSceneMap m_scenes;
    std::set<int64_t> m_chunkSet;
    uint32_t m_collectedBytes = 0;
    int64_t m_fileDateBase = 0; // 100 ns since 1601, as the file system dates are kept

    static constexpr int64_t kMissingFrame = -1;

    const DVSceneMap& BreakSet(uint32_t kind) const;

private:
    friend struct CDVFileTestAccess;

    void ResetForOpen();
    int32_t DetectType(uint32_t& streamCode, DVFileType& type);
    bool ProbeRawDv();
    bool ProbeTransportStream(bool hdv, bool& is720);
    bool ProbeProgramStream();
    bool ProbeMp4(uint32_t& codec, uint32_t& streamKind);

    bool BuildAviIndex();
    bool BuildRawDvIndex();
    bool BuildMovIndex();
    bool ReadOpenDmlIndex(bool allowSuper);
    bool ReadAviTopLevelIndex(bool openDmlCut);
    bool IndexAviMovieList(int64_t movi);
    bool ReadIdx1Index(uint32_t size);
    bool ResolveIndexBase(int64_t base);

    bool ReadFrameAt(int64_t frame, std::vector<uint8_t>& buf);
    bool TimecodeFromFrame(const std::vector<uint8_t>& buf, int32_t& hours, int32_t& minutes, int32_t& seconds,
                           int32_t& frames, int32_t& dropFrame);
    void DetectBreaks(int64_t frame, uint32_t& found) const;
    bool CsvRowWanted(int64_t frame, uint32_t found) const;
    bool WriteCsvText(const std::string& row);
    bool ReadFileDateBase();
    CivilTime FileDateOfFrame(int64_t frame) const;
    std::array<std::string, 15> CsvFields(int64_t frame) const;
    int64_t FrameMilliseconds(int64_t frame) const;
    bool WriteSubtitleFrame(int64_t frame);
    bool EndSubtitles(int64_t frames);
    bool FlushCsv();
    void ApplyShift(CivilTime& t) const;
    std::string FormatDate(int year, int month, int day) const;
    std::string FormatProgress(int64_t frame) const;

    // Sequential I/O on the model's file with the model's error codes.
    int64_t Seek(int64_t pos, int origin = 0);
    uint32_t Read(void* buf, uint32_t count);
    bool ReadExact(void* buf, uint32_t count); // sets last error 2 or 3
    bool WriteAt(int64_t pos, const void* buf, uint32_t count);
    bool WalkCheckRiff(uint8_t* hdr12);
    bool SameFileAsInput(DVFileHandle other) const;

    QString m_path;
    std::array<uint8_t, 8> m_chunkHeader{};
    int64_t m_segmentCursor = 0;
    int32_t m_tsBlockSize = 0;
    DVFileHandle m_csvOut = kNoFile;
    std::string m_csvBuffer;
    // Subtitle export: the cue sequence and what the last frame's cue rule saw.
    CSubtitleCues m_cues;
    bool m_cueStarted = false;
    bool m_cueTimeValid = false;
    int64_t m_cueTime = 0;
    QString m_reelName;
    QString m_startTimecode;
    std::thread m_exportWorker;
    std::atomic<bool> m_stopRequest{false};
    std::atomic<bool> m_exportRunning{false};
    std::atomic<uint32_t> m_exportSystemError{0};
    std::atomic<int64_t> m_scanPosition{0};
};

#pragma once
// The operations of a batch run, the texts of the operation list, and the fixed tables the run uses:
// which file types each operation leaves alone (with the log line that says why) and how a file's
// size becomes work units for the overall progress.
#include <QString>
#include <array>
#include <cstdint>

enum BatchOperation : int {
    BATCHOP_BURNIN_TIMESTAMP = 0,
    BATCHOP_BURNIN_METADATA = 1,
    BATCHOP_TO_DVAVI_TYPE1 = 2,
    BATCHOP_TO_DVAVI_TYPE2 = 3,
    BATCHOP_TO_RAW_DV = 4,
    BATCHOP_EXTRACT_AUDIO = 5,
    BATCHOP_MODIFY_DV_METADATA = 6,
    BATCHOP_FIX_ASPECT_RATIO = 7,
    BATCHOP_SPLIT_DVAVI = 8,
    BATCHOP_EXPORT_METADATA = 9,
    BATCHOP_EXPORT_SUBTITLES = 10,
    BATCHOP_EXPORT_GPS_TRACK = 11,
    BATCHOP_APPEND_START_TO_NAME = 12,
    BATCHOP_SET_DATE_CREATED = 13,
    BATCHOP_SET_DATE_MODIFIED = 14,
    BATCHOP_FIX_PREMIERE_TC = 15,
};

struct BatchOperationEntry {
    BatchOperation code;
    const char* text;
};

// The operation list in the order the window shows it.
extern const std::array<BatchOperationEntry, 16> kBatchOperations;

// Operations that change the input files themselves and write only the log.
inline bool ChangesInputFiles(int op) { return op >= BATCHOP_APPEND_START_TO_NAME && op <= BATCHOP_FIX_PREMIERE_TC; }

// The "File skipped - ..." line for an operation and file type (1..9), or a null text when the file is
// processed.
QString BatchSkipText(int op, int fileType);

// The line logged before the worker starts; null when the worker logs its own (aspect repair, exports,
// the file name and date operations).
QString BatchOperationLine(int op, int fileType);

// Work-unit weighting by family and operation (integer arithmetic; 0 for operations not listed).
int64_t WeighHdvUnits(int op, int64_t x);
int64_t WeighAvcUnits(int op, int64_t x);
int64_t WeighPsUnits(int op, int64_t x);
int64_t WeighFileSize(int op, int codecKind, int64_t x);
// The MP4/MOV rule the poll and the MP4 jobs use.
int64_t WeighMp4Rule(int op, int64_t x);

// The remaining-time text for r seconds left (empty for under 2 seconds).
QString RemainingTimeText(int64_t r);

// The wrapped form of one logged text as it goes to the pane and the file: CR LF ends each physical line,
// continuation lines begin with "> ".
QString FormatLogLine(const QString& text);

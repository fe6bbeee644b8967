#pragma once
// The editor's batch list beside split and captured DV files: one row per finished file, no header.
// Columns: reel name, start timecode, end timecode, file name, recording date (yyyy-mm-dd) and
// recording time (hh:mm:ss); the dates and times are empty when the file's first frame has none.
#include <QString>
#include <array>
#include <cstdint>

class CNewOutputFile;

struct EditorBatchRow {
    QString reel;
    QString file;
    std::array<int32_t, 4> startTc{-1, 0, 0, 0}; // hours -1: none
    std::array<int32_t, 4> endTc{-1, 0, 0, 0};
    bool dropFrame = false;                      // of the file's start timecode, used for both
    int32_t year = -1, month = 0, day = 0;       // two-digit year; -1 when there is no date
    int32_t hours = -1, minutes = 0, seconds = 0; // -1 when there is no time
};

// A timecode as the log and the list write it: "--:--:--:--" when missing, ';' before the frames
// when drop-frame.
QString EditorTimecodeText(const std::array<int32_t, 4>& tc, bool dropFrame);
// The row's text with its CR LF; two-digit years below the pivot are 20xx, the others 19xx.
QString EditorBatchRowText(const EditorBatchRow& row, int32_t centuryPivot);
// Writes the row at `written` (UTF-8) and moves `written` past it; false when the write failed.
bool AppendEditorBatchRow(CNewOutputFile& list, uint64_t& written, const EditorBatchRow& row, int32_t centuryPivot);

#pragma once
// CDVMetaModifier: rewrites the metadata every DV frame carries (timecode, recording date and time, user
// bits, the drop-frame notation of NTSC timecode, the widescreen flag) in a DV AVI of type 1 or 2 or DV in
// MOV/MP4. The output is a byte-exact copy of the input in which only the packs of the frames differ. In
// place, that copy replaces the input when it is complete, so a failed or cancelled change leaves the
// input as it was.
//
// A worker job: the owner sets the changes and paths, calls Open (which indexes the input and gives the
// frame count, the progress total) and Start; the worker posts the owner's message with wParam 0 on
// success and 1 on failure; deleting the job cancels it and posts nothing. Failures keep a text, a stage
// code (1 open, 2 read or seek, 4 write or create, 5 memory, 7 passed on from the file model, 0 other) and
// the system error (an errno value).
#include <QString>
#include <cstdint>

#include "dv/DVFile.h"
#include "foundation/ExportWorker.h"
#include "foundation/Timecode.h"

// Writes the date into a 5-byte recording-date pack: year mod 100, month and day in BCD.
void SetDVDatePack(uint8_t* pack, int32_t year, int32_t month, int32_t day);
// Writes the time of day into a 5-byte recording-time pack, in BCD.
void SetDVTimePack(uint8_t* pack, int32_t hours, int32_t minutes, int32_t seconds);

class CDVMetaModifier : public CExportWorker {
public:
    enum Mode : int32_t { kStartFrom = 1, kAdjustBy = 2, kFromFileName = 3 };

    CDVMetaModifier();
    // Cancels a running worker and waits for it; the input is closed.
    ~CDVMetaModifier() override;

    // ---- the changes, set before Open
    // mode 1 "Start from", 2 "Adjust by"; the values are a start timecode or an adjustment.
    void SetTimecode(bool enable, int32_t mode, int32_t hours, int32_t minutes, int32_t seconds, int32_t frames);
    // mode 1 "Start from" (a two-digit year), 2 "Adjust by", 3 start from the file name's date (as 1).
    void SetDateTime(bool enable, int32_t mode, int32_t year, int32_t month, int32_t day, int32_t hours,
                     int32_t minutes, int32_t seconds);
    // Each value above 255 becomes 255; the first goes to data byte 4 of the pack, then 3, 2 and 1.
    void SetUserBits(bool enable, int32_t first, int32_t second, int32_t third, int32_t fourth);
    // choice 0 "16:9", 1 "4:3".
    void SetWidescreen(bool enable, int32_t choice);
    // The notation of NTSC timecode: drop-frame (rate code 4) or not (3).
    void SetNtscTimecode(bool enable, bool dropFrame);

    void SetInputPath(const QString& path) { m_inputPath = path; }
    // A copy to this path (which must not be the input).
    void SetOutputPath(const QString& path)
    {
        m_outputPath = path;
        m_inPlace = false;
    }
    // The change goes into the input itself.
    void SetInPlace() { m_inPlace = true; }
    bool InPlace() const { return m_inPlace; }
    void SetNotifyWindow(HWND window, UINT message)
    {
        m_notifyWindow = window;
        m_notifyMessage = message;
    }

    // Prepares the output and opens and indexes the input. False with the failure.
    bool Open();
    // Starts the worker. False with "Failed to run ..." when the thread cannot start; false without a text
    // when one runs already or nothing is open.
    bool Start();

    QString GetErrorText() const { return m_errorText; }
    int64_t FrameCount() const { return m_frameCount; }
    int64_t FramesWritten() const { return Progress(); }

    // Rewrites the packs of one frame (whole DIF sequences of `bytes`) as the worker does for the frame
    // it has reached; used by the worker, tests and fuzzing. Needs Open (or PrepareFrames).
    void RewriteFrame(uint8_t* frame, size_t bytes);
    // The per-file state the frame rewriting needs, for a frame size and the first frame's timecode
    // drop flag (or -1 when none was found); Open's worker does the same from the file.
    void PrepareFrames(uint32_t frameSize, int32_t firstTimecodeDrop);
    // Advances to the next frame (frames written and, from a start, the running timecode).
    void NextFrame();

protected:
    bool Run() override;

private:
    bool FailWith(int32_t stage, const QString& text, int error = 0);
    bool FailFromModel(const QString& text);
    bool Write(const uint8_t* data, size_t size);
    void WriteEditorTimecode();

    void ConvertNtscNotation(uint8_t* frame, uint32_t sequences);
    void RewriteTimecode(uint8_t* frame, uint32_t sequences);
    void RewriteDateTime(uint8_t* frame, uint32_t sequences);
    void RewriteUserBits(uint8_t* frame, uint32_t sequences);
    void RewriteWidescreen(uint8_t* frame, uint32_t sequences);
    void WriteTimecodePack(uint8_t* pack, int32_t hours, int32_t minutes, int32_t seconds, int32_t frames,
                           bool drop) const;

    // Changes.
    bool m_changeTimecode = false, m_changeDateTime = false, m_changeUserBits = false;
    int32_t m_timecodeMode = 0, m_dateTimeMode = 0;
    bool m_changeWide = false, m_changeNtsc = false;
    int32_t m_wideChoice = 0;
    bool m_targetDrop = true;
    FrameRateCode m_targetCode = 4;
    int32_t m_tcHours = 0, m_tcMinutes = 0, m_tcSeconds = 0, m_tcFrames = 0;
    int32_t m_dtYear = 0, m_dtMonth = 0, m_dtDay = 0, m_dtHours = 0, m_dtMinutes = 0, m_dtSeconds = 0;
    std::array<uint8_t, 4> m_userBits{};

    // Files.
    QString m_inputPath, m_outputPath;
    bool m_inPlace = false;
    bool m_opened = false;
    CDVFile m_file;
    HWND m_notifyWindow = nullptr;
    UINT m_notifyMessage = 0;

    // Per file and per frame (worker thread while it runs).
    int64_t m_frameCount = 0;
    int64_t m_written = 0;
    uint32_t m_frameSize = 0;
    uint32_t m_sequences = 0;
    int32_t m_nominalRate = 25;
    FrameRateCode m_sourceCode = 2;
    int64_t m_runningTimecode = 0;
    CivilTime m_start;

    QString m_errorText;
};

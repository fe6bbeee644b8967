/*
 * Runs a metadata export of a DV movie on a worker thread. Open checks the paths and builds the
 * frame index, the options are set next, and Run hands them to the DV file model, whose ExportCsv
 * does the work. CWorkerScanProgress links that call to the worker's frame counter and cancel
 * flag.
 */
#include "dv/MP4DVMetaExporter.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "dv/ScanProgress.h"
#include "foundation/ErrorTexts.h"
#include "foundation/FileAccess.h"
#include "foundation/TimeShift.h"

namespace
{

// The scan's progress and cancel, as the worker keeps them.
class CWorkerScanProgress : public IScanProgress
{
public:
    // Keeps a reference to the file, so it must not outlive it; Run creates it on the stack for
    // one export.
    CWorkerScanProgress(const CDVFile &file, std::function<void(int64_t)> progress, std::function<bool()> cancelled)
        : m_file(file), m_progress(std::move(progress)), m_cancelled(std::move(cancelled))
    {
    }
    int32_t SetPos(int32_t position) override
    {
        // The worker counts frames, so the percentage is not shown, just kept as the next call's
        // return value: SetPos(5) then SetPos(6) returns 0, then 5.
        m_progress(m_file.GetScanPosition());
        return std::exchange(m_last, position);
    }
    void PumpMessages() override {}
    bool IsCancelled() const override { return m_cancelled(); }

private:
    const CDVFile &m_file;
    std::function<void(int64_t)> m_progress;
    std::function<bool()> m_cancelled;
    int32_t m_last = 0;
};

int32_t StageOf(int32_t error)
{
    switch (error) {
    case DVERR_OPEN: return kStageOpen;
    case DVERR_READ:
    case DVERR_SHORT: return kStageRead;
    case DVERR_WRITE: return kStageWrite;
    case DVERR_MEMORY: return kStageMemory;
    case DVERR_FORMAT: return kStageFormat;
    // A cancel is the user's own wish and gets the silent stage.
    case DVERR_CANCELLED: return kStageSilent;
    default: return kStageGeneral;
    }
}

} // namespace

CMP4DVMetaExporter::~CMP4DVMetaExporter()
{
    // The thread must stop here: by the time the base destructor runs, m_file and the Run override
    // are gone.
    Halt();
}

bool CMP4DVMetaExporter::Open(const QString &input, const QString &output)
{
    // Writing onto the input would destroy the frames still to be read.
    if (output.isEmpty() || IsSameFile(input, output))
        return Fail(kStageOpen, ERROR_INVALID_PARAMETER);
    if (m_file.Open(input, false) == kNoFile)
        return Fail(kStageOpen, GetLastError());
    if (m_file.m_fileType != DVFT_DV_MOV || !m_file.BuildFrameIndex())
        return Fail(kStageFormat);
    m_output = output;
    m_frameCount = m_file.m_frameCount;
    return true;
}

void CMP4DVMetaExporter::SetTimeShift(bool enabled, int32_t years, int32_t months, int32_t days, int32_t hours,
                                      int32_t minutes, int32_t seconds)
{
    m_file.m_timeShiftOn = KeepTimeShift(m_file.m_timeShift, enabled, years, months, days, hours, minutes, seconds);
}

bool CMP4DVMetaExporter::Run()
{
    if (m_output.isEmpty())
        return Fail(kStageOpen, ERROR_INVALID_PARAMETER);
    // Options are copied when the export begins, so changes made after Start may come too late.
    m_file.m_subtitleLayout = subtitleLayout;
    m_file.m_dateFormat = dateFormat;
    m_file.m_dropNotation = dropNotation;
    m_file.m_progressAsFrame = frameNumbers;
    m_file.m_centuryPivot = centuryPivot;
    m_file.m_sceneMask = sceneMask;
    CWorkerScanProgress progress(
        m_file, [this](int64_t frames) { SetProgress(frames); }, [this] { return Cancelled(); });
    if (m_file.ExportCsv(m_output, headerRow, rowMode, &progress)) {
        // Ends the count at the full number of frames, wherever the last progress call left it.
        SetProgress(m_frameCount);
        return true;
    }
    return Fail(StageOf(m_file.m_lastError), GetLastError());
}

#pragma once
// One background job of the main window as its job poll and completion handlers see it. Each job kind
// has a slot; a tool command fills it with a CMainJob that owns the job object, the poll reads its
// progress every 200 ms, and its completion message ends it. Deleting a CMainJob ends its job (a graph
// is stopped, a worker cancelled and waited for) and leaves no unfinished output under the output's name.
// User-interface thread only.
#include <QString>
#include <cstdint>
#include <functional>

#include "platform/Types.h"

// The job slots in the order the poll walks them.
enum class JobSlot : int {
    DVConvert,          // DV AVI type 1 <-> type 2
    DVAviToRaw,         // DV AVI -> raw DV
    DVRawToAvi,         // raw DV -> DV AVI
    DVAudio,            // DV audio extraction
    DVBurnIn,           // to a new file
    DVBurnInDirect,     // in place
    MP4DVBurnIn,        // DV in MOV/MP4, to a new file
    MP4DVBurnInDirect,  // DV in MOV/MP4, in place
    DVSplit,
    DVModify,           // to a new file
    DVModifyDirect,     // in place
    AVCExport,
    MP4Export,
    ExportWorker,
    M2TExport,
    M2T720Export,
    PSExport,
    PSAspectFix,
    PSBurnIn,
    PSAlpha,
    M2TBurnIn,
    M2TAlpha,
    AVCBurnIn,
    AVCAlpha,
    MP4BurnIn,
    MP4Alpha,
    M2TAudio,
    AVCAudio,
    AVCAudioExtractor,
    PSAudio,
    MP4Audio,
    MP4AudioExtractor,
};
constexpr int kJobSlotCount = 32;

class CMainJob {
public:
    // The box of a job that never started producing (no box for rows without one).
    enum class Stall { None, Mpeg2Help, AvcHelp, Mpeg4Help, Transparent };
    // What a cancel shows once the job is gone: "Operation Cancelled", or the row's "halted" text after
    // which the open file is loaded again (by reopening the model, or by opening it anew).
    struct CancelReport {
        bool halted = false;
        QString haltedText;
        bool reopenByOpen = false;
    };
    // What a completion message means. Ignore: not the job's end. Continue: the job goes on (the main
    // window then lets a waiting cancel through). Ended: the job is over; `report` runs once the
    // progress window is gone (it may be empty).
    struct Completion {
        enum Kind { Ignore, Continue, Ended } kind = Ignore;
        bool progressTo100 = false;
        std::function<void()> report;
    };

    virtual ~CMainJob() = default;

    // ---- the poll
    // The job's running flag (graph jobs run from their start to their end).
    virtual bool IsRunning() const { return true; }
    // The progress value in the unit of the job total; a failure skips the tick.
    virtual HRESULT GetProgress(int64_t* value) = 0;
    // Rows whose percentage stops at 100.
    virtual bool LimitPercent() const { return false; }
    virtual Stall StallBox() const { return Stall::None; }
    // The stall text of the transparent burn-ins.
    virtual QString StallText() const { return {}; }
    // Stops the job before it is deleted on a cancel or a stall (graph rows); the report of a cancel.
    virtual CancelReport Cancel() { return {}; }

    // ---- completion: the message's wParam and lParam
    virtual bool IsGraphJob() const = 0;
    virtual Completion OnDone(WPARAM wParam, LPARAM lParam) = 0;
};

// The completion of a job that is over, with the report to show once the progress window is gone.
inline CMainJob::Completion EndedCompletion(bool progressTo100, std::function<void()> report)
{
    CMainJob::Completion c;
    c.kind = CMainJob::Completion::Ended;
    c.progressTo100 = progressTo100;
    c.report = std::move(report);
    return c;
}

#pragma once
// The job a batch run has running for the current file, as the run control sees it: its progress for
// the poll, how it is stopped, and what its end means for the log. Each family job the workers start is
// wrapped in one of these; destroying it cancels and joins whatever thread the job has.
#include <QString>
#include <QStringList>
#include <cstdint>

#include "platform/Types.h"

class CBatchJob {
public:
    virtual ~CBatchJob() = default;

    // True for a job that ends with WM_BATCH_WORKERJOB_DONE, false for WM_BATCH_GRAPHJOB_DONE.
    virtual bool IsWorker() const = 0;
    virtual bool IsRunning() const = 0;
    // The position for the poll, in units when InUnits(), else in the job's own steps out of its length
    // (the run scales them to the file's units). False when the position cannot be read now.
    virtual bool Position(int64_t& position) = 0;
    virtual bool InUnits() const { return true; }
    // Burn-ins whose position stays 0 end the run after the stall time with this text (empty: no rule).
    virtual QString StallText() const { return {}; }
    // Stops a running job (the destructor still cleans up).
    virtual void Stop() {}
    // True when the output files already finished stay after an abort (a split's parts).
    virtual bool KeepsOutputOnAbort() const { return false; }

    // The job's end message arrived: false when it was not a terminating event (the job runs on).
    // Otherwise success tells whether the file succeeded, and lines holds what to log (the success line
    // last).
    virtual bool Finish(WPARAM wParam, LPARAM lParam, bool& success, QStringList& lines) = 0;
    // After Stop: true when the job had already reached its end and was being finished, with what Finish
    // would have given (a finish is never cut short, so its output may have its final name).
    virtual bool TakeEnd(bool& success, QStringList& lines)
    {
        (void)success;
        (void)lines;
        return false;
    }
};

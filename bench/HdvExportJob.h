#pragma once
// The HDV metadata export as the HDV job bench runs it: one CSV of every picture, on the exporter's own
// thread, its output committed when the export succeeds, waited for as a window waits for it (its
// completion message). Returns 0 on success.
#include <QString>

#include "bench/WorkerDone.h"
#include "hdv/M2TMetaExporter.h"

namespace bench
{

inline int RunHdvExport(const QString &in, const QString &out)
{
    CM2TMetaExporter job;
    job.Open(in);
    CNewOutputFile file;
    if (!file.Create(out))
        return 1;
    job.SetOutput(std::move(file));
    WorkerDoneTarget done;
    return done.Run(job) && job.Stage() == kStageNone ? 0 : 1;
}

} // namespace bench

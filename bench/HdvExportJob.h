#pragma once
// The HDV metadata export as the HDV job bench runs it: one CSV of every picture, on the exporter's own
// thread, its output committed when the export succeeds. Returns 0 on success.
#include <QString>
#include <QThread>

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
    if (!job.Start(nullptr, 0))
        return 1;
    while (job.IsRunning())
        QThread::usleep(500);
    return job.Stage() == kStageNone ? 0 : 1;
}

} // namespace bench

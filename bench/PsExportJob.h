#pragma once
// The program-stream jobs that read the file themselves (the CSV, SRT and GPX exports and the aspect
// repair) as the program-stream job bench runs them: on the job's own thread, its output committed when
// the job succeeds. Returns 0 on success, 2 for an unknown kind.
#include <QString>

#include <string>
#include <utility>

#include "bench/WorkerDone.h"
#include "ps/PSAspectFix.h"
#include "ps/PSMetaExporter.h"

namespace bench
{

template <class Worker>
int RunPsWorker(Worker &job, const QString &out)
{
    CNewOutputFile file;
    if (!file.Create(out))
        return 1;
    job.SetOutput(std::move(file));
    WorkerDoneTarget done;
    return done.Run(job) && job.Stage() == kStageNone ? 0 : 1;
}

inline int RunPsFileJob(const std::string &kind, const QString &in, const QString &out)
{
    if (kind == "aspect") {
        CPSAspectRatioFixer job;
        if (!job.Open(in))
            return 1;
        return RunPsWorker(job, out);
    }
    // The bench runs csv and gpx; the other kinds are there to compare outputs between builds.
    const std::pair<const char *, int> exports[] = {{"csv", kPSExportAllFrames}, {"changes", kPSExportChanges},
                                                    {"scenes", kPSExportScenes}, {"srt", kPSExportSubtitles},
                                                    {"gpx", kPSExportGpx}};
    for (auto [name, exportKind] : exports) {
        if (kind != name)
            continue;
        CPSMetaExporter job;
        job.exportKind = exportKind;
        job.headerRow = true;
        if (!job.Open(in))
            return 1;
        return RunPsWorker(job, out);
    }
    return 2;
}

} // namespace bench

// The program-stream job bench's exports and aspect repair in a process of their own (bench_ps_exp_jobs
// runs them for its "aspect", "csv" and "gpx" comparisons), timed from the command to the output closed. These jobs read the file themselves and use
// no filter graph, so this program is linked without the graph's filters (bench/CMakeLists.txt) and
// starts up only what the jobs use, as the MP4 and HDV export benches' jobs do.
//
// Usage: bench_ps_export_job KIND IN OUT   (KIND: aspect, csv, changes, scenes, srt, gpx)
#include <QCoreApplication>
#include <cstdio>
#include <string>

#include "bench/BenchSupport.h"
#include "bench/PsExportJob.h"

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s KIND IN OUT\n", argv[0]);
        return 2;
    }
    const bench::JobStopwatch job;
    const int rc = bench::RunPsFileJob(argv[1], QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
    bench::ReportOwnPeak(&job);
    return rc;
}

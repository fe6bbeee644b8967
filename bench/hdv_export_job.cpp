// The HDV job bench's metadata export in a process of its own (bench_hdv_jobs runs it for its "csv"
// comparison), timed from the command to the output closed. The export uses no codec, so this program is linked without the codec filters
// (bench/CMakeLists.txt) and starts up only what the export uses, as the MP4 export bench's job does.
//
// Usage: bench_hdv_export_job IN OUT
#include <QCoreApplication>
#include <cstdio>

#include "bench/BenchSupport.h"
#include "bench/HdvExportJob.h"

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s IN OUT\n", argv[0]);
        return 2;
    }
    const bench::JobStopwatch job;
    const int rc = bench::RunHdvExport(QString::fromLocal8Bit(argv[1]), QString::fromLocal8Bit(argv[2]));
    bench::ReportOwnPeak(&job);
    return rc;
}

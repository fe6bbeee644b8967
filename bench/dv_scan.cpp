// Opening a DV file with its frame index plus a full metadata scan, and the CSV export of every frame,
// against `cat FILE` into /dev/null on the same file in the page cache. The scan is timed inside this
// running program; the export runs in a process of its own (this program with --csv) and is timed inside
// it, from the command to the output closed, and as its whole process; cat as its whole process. Alternating rounds
// on the same two processors, the input read into the page cache before each side; the min and median
// ratios (cat time / our time: above 1 beats cat; the goal for the CSV export is at least 1.0).
//
// Usage: bench_dv_scan [work folder] [--rounds N]   (default: bench-media in the current folder; at least 5 rounds)
//        bench_dv_scan --csv IN OUT   (one CSV export, for profiling and comparing outputs between builds)
// Makes a raw DV file and a DV AVI of at least 2 GiB there with ffmpeg on first use.
#include <QCoreApplication>
#include <QFile>
#include <QString>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "bench/BenchSupport.h"
#include "dv/DVFile.h"

namespace fs = std::filesystem;

namespace {

// `cat FILE` with its output into /dev/null, as a whole process: wall seconds, -1 when it failed; its
// processor seconds into `cpu`.
double CatSeconds(const fs::path& file, double* cpu)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const std::string name = file.string();
    char* argv[] = {const_cast<char*>("cat"), const_cast<char*>(name.c_str()), nullptr};
    bench::JobStopwatch clock;
    pid_t pid = 0;
    int status = 0;
    rusage use{};
    const bool ok = posix_spawnp(&pid, "cat", &actions, nullptr, argv, environ) == 0 &&
                    wait4(pid, &status, 0, &use) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    const double seconds = clock.Seconds();
    *cpu = double(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
           double(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
    posix_spawn_file_actions_destroy(&actions);
    return ok ? seconds : -1;
}

bool MakeMedia(const fs::path& dir, fs::path& rawDv, fs::path& avi)
{
    return bench::MakeBigRawDv(dir, rawDv) && bench::MakeBigType2Avi(rawDv, avi);
}

bool Measure(const fs::path& file, const fs::path& dir, int rounds)
{
    const QString path = QString::fromStdString(file.string());
    const QString csv = QString::fromStdString((dir / "bench.csv").string());
    int64_t frames = 0;
    bool ok = true;
    std::vector<double> cat, scan, catCsv;
    double catCpu = 0;
    bench::SpawnRun csvRun;
    const std::string load = bench::LoadText();
    auto runCat = [&](std::vector<double>& into) {
        bench::WarmCache(file);
        const double t = CatSeconds(file, &catCpu);
        ok = ok && t > 0;
        into.push_back(t);
    };
    auto runScan = [&] {
        bench::WarmCache(file);
        bench::JobStopwatch clock;
        CDVFile f;
        const bool done = f.Open(path, false) != kNoFile && f.BuildFrameIndex() && f.ScanFrames(nullptr);
        scan.push_back(clock.Seconds());
        frames = f.m_frameCount;
        ok = ok && done;
    };
    // The export in a process of its own (this program with --csv): timed inside it, from the command to the
    // output closed, and as its whole process.
    bench::JobRounds csvTimes;
    std::vector<double> catCsvCpu;
    auto runCsv = [&] {
        bench::WarmCache(file);
        csvRun = bench::Spawn({bench::SelfExe(), "--csv", file.string(), csv.toStdString()});
        ok = ok && csvRun.seconds > 0 && csvRun.jobSeconds > 0;
    };
    for (int r = 0; r < rounds && ok; ++r) {
        bench::InAlternateOrder(r, runScan, [&] { runCat(cat); });
        bench::InAlternateOrder(r, runCsv, [&] { runCat(catCsv); });
        if (ok) csvTimes.Add(csvRun, catCsv.back(), catCpu);
    }
    QFile::remove(csv);
    if (!ok) {
        std::fprintf(stderr, "%s: a run failed\n", file.c_str());
        return false;
    }
    const double gib = static_cast<double>(fs::file_size(file)) / (1 << 30);
    std::printf("%s: %.2f GiB, %lld frames (%s before, %s after)\n", file.filename().string().c_str(), gib,
                static_cast<long long>(frames), load.c_str(), bench::LoadText().c_str());
    bench::PrintRatios("  open + index + scan against cat", "s", scan, cat, "cat");
    bench::PrintRatios("  CSV export, all frames, against cat", "s", csvTimes.ourJob, csvTimes.theirs, "cat");
    bench::PrintRatios("  the same, whole processes", "s", csvTimes.ourWhole, csvTimes.theirs, "cat");
    const bool avi = file.extension() == ".avi";
    char input[64];
    std::snprintf(input, sizeof input, "%.2f GiB %s", gib, avi ? "type-2 AVI" : "raw DV");
    return bench::PrintJobRows(avi ? "dv-csv-avi" : "dv-csv-raw",
                               std::string("DV CSV of every frame, ") + (avi ? "type-2 AVI" : "raw DV"),
                               "`cat FILE > /dev/null`", csvTimes, ">= 1.0", "in-program", "", input);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc == 4 && std::string(argv[1]) == "--csv") {
        const bench::JobStopwatch clock;
        CDVFile f;
        const bool ok = f.Open(QString::fromLocal8Bit(argv[2]), false) != kNoFile &&
                        f.ExportCsv(QString::fromLocal8Bit(argv[3]), true, 0, nullptr);
        f.Close();
        std::printf("%.3f s, processor %.3f s\n", clock.Seconds(), clock.CpuSeconds());
        bench::ReportOwnPeak(&clock);
        return ok ? 0 : 1;
    }
#if defined(__SANITIZE_ADDRESS__)
    std::printf("note: built with sanitizers; build the Release configuration for meaningful numbers\n");
#endif
    const fs::path dir = bench::WorkFolder(argc, argv);
    const int rounds = std::max(5, bench::Rounds(argc, argv));
    fs::path rawDv, avi;
    if (!MakeMedia(dir, rawDv, avi)) return 1;
    const std::string cores = bench::PinToSameCores();
    std::printf("%d rounds on processors %s\n", rounds, cores.empty() ? "(any)" : cores.c_str());
    const bool raw = Measure(rawDv, dir, rounds);
    const bool inAvi = Measure(avi, dir, rounds);
    return raw && inAvi ? 0 : 2;
}

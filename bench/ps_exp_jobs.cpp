// The program-stream extraction, export and repair jobs against what a user would otherwise run, on a
// DVD stream with camera records over 1 GiB in the page cache: the AC-3 extraction against
// `ffmpeg -map 0:a -c copy -f ac3`, the aspect repair against `cat F > copy`, and the CSV and GPX exports
// against `cat F > /dev/null`. Our job runs in a process of its own (this program runs the AC-3 job when
// called with --job; bench_ps_export_job, which starts up without the graph's filters, runs the others)
// and is timed inside it, from the command to the output closed; the other side as its whole process. A
// side that writes a file makes it durable before it ends, as our jobs do; in alternating order on the
// same two processors, the input read into the page cache before each side, three rounds unless told more, with the machine's load; the min and median ratios are printed (above
// 1: ours is faster), and the floor holds only when both do. The peak resident size of each job on the large file is compared
// with its peak on the 60-second clip (at most 32 MiB more).
//
// Usage: bench_ps_exp_jobs [work folder] [--rounds N] [--only KIND,...]   (needs about 2.5 GiB free; delete the folder afterwards)
//        bench_ps_exp_jobs --job KIND IN OUT   (KIND: ac3, or any kind of bench_ps_export_job)
#include "BenchSupport.h"
#include "PsBenchMedia.h"

#include <QCoreApplication>
#include <QThread>
#include <cstdio>
#include <string>
#include <vector>

#include "PsExportJob.h"
#include "ps/PSAudioGraph.h"

namespace {

namespace fs = std::filesystem;

int RunJob(const std::string& kind, const QString& in, const QString& out)
{
    if (kind == "ac3") {
        CPSAudioGraph job;
        if (FAILED(job.Build(in, out)) || FAILED(job.Run())) {
            std::fprintf(stderr, "%s\n", qPrintable(job.GetErrorText()));
            return 1;
        }
        long code = 0;
        LONG_PTR p = 0;
        while (!job.GetGraphEvent(&code, &p)) QThread::usleep(500);
        return code == EC_COMPLETE && SUCCEEDED(job.Stop()) ? 0 : 1;
    }
    return bench::RunPsFileJob(kind, in, out);
}

struct Comparison {
    const char* name;
    const char* kind;
    double floor;
    bool writes; // the other side writes {out}
    std::vector<std::string> other; // the command a user would run otherwise; "{in}" and "{out}" replaced
};

std::vector<std::string> Fill(std::vector<std::string> args, const std::string& in, const std::string& out)
{
    for (auto& a : args) {
        for (auto [key, value] : {std::pair<std::string, std::string>{"{in}", in}, {"{out}", out}})
            for (size_t at; (at = a.find(key)) != std::string::npos;) a.replace(at, key.size(), value);
    }
    return args;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc == 5 && std::string(argv[1]) == "--job") {
        const bench::JobStopwatch job;
        const int rc = RunJob(argv[2], QString::fromLocal8Bit(argv[3]), QString::fromLocal8Bit(argv[4]));
        bench::ReportOwnPeak(&job);
        return rc;
    }

    const fs::path work = bench::WorkFolder(argc, argv);
    fs::path clip, big;
    if (!psbench::MakeMedia(work, clip, big)) {
        std::fprintf(stderr, "cannot make the inputs in %s\n", work.c_str());
        return 1;
    }
    std::printf("large file %s (%.2f GiB)\n", big.c_str(), double(fs::file_size(big)) / double(1u << 30));
    const std::string self = bench::SelfExe();
    const std::string ours = (work / "ours.out").string(), theirs = (work / "theirs.out").string();
    // The jobs that read the file themselves run in a program that starts up only what they use.
    const std::string fileJobs = (fs::path(self).parent_path() / "bench_ps_export_job").string();
    auto ourSide = [&](const Comparison& c, const fs::path& in) -> std::vector<std::string> {
        if (std::string(c.kind) == "ac3") return {self, "--job", c.kind, in.string(), ours};
        return {fileJobs, c.kind, in.string(), ours};
    };
    // ffmpeg is kept quiet below fatal errors: it reports every join of the looped input as a time stamp
    // going backwards (a failed run still shows in its exit status).
    const std::vector<Comparison> comparisons = {
        {"AC-3 extraction", "ac3", 1.0, true, {"ffmpeg", "-nostdin", "-v", "fatal", "-y", "-i", "{in}", "-map", "0:a", "-c", "copy", "-f", "ac3", "{out}"}},
        {"aspect repair", "aspect", 0.5, true, {"sh", "-c", "cat \"$0\" > \"$1\"", "{in}", "{out}"}},
        {"CSV export", "csv", 0.5, false, {"sh", "-c", "cat \"$0\" > /dev/null", "{in}"}},
        {"GPX export", "gpx", 0.5, false, {"sh", "-c", "cat \"$0\" > /dev/null", "{in}"}},
    };
    const std::string cores = bench::PinToSameCores();
    std::printf("on processors %s; our jobs timed inside the program, the other side as its whole process\n",
                cores.empty() ? "(any)" : cores.c_str());
    const std::vector<std::string> only = bench::Only(argc, argv);
    bool ok = true;
    for (const Comparison& c : comparisons) {
        if (!bench::Wanted(only, c.kind)) continue;
        const std::string loadBefore = bench::LoadText();
        std::vector<double> a, b, cpuA, cpuB;
        for (int round = 0; round < bench::Rounds(argc, argv); ++round) {
            bench::SpawnRun o, t;
            // Our jobs' outputs are on the disk when they end (their files are synced before the final
            // rename): so are the other side's.
            std::vector<std::string> other = Fill(c.other, big.string(), theirs);
            if (c.writes) other = bench::ThenSync(other, theirs);
            bench::InAlternateOrder(
                round,
                [&] {
                    bench::WarmCache(big);
                    o = bench::Spawn(ourSide(c, big));
                    fs::remove(ours);
                },
                [&] {
                    bench::WarmCache(big);
                    t = bench::Spawn(other);
                    fs::remove(theirs);
                });
            if (o.seconds < 0 || o.jobSeconds <= 0 || t.seconds < 0) {
                std::fprintf(stderr, "%s: a run failed\n", c.name);
                ok = false;
                break;
            }
            a.push_back(o.jobSeconds);
            b.push_back(t.seconds);
            cpuA.push_back(o.jobCpu);
            cpuB.push_back(t.cpu);
        }
        const std::string title = std::string(c.name) + " (" + loadBefore + " before, " + bench::LoadText() + " after)";
        const double median = bench::PrintRatios(title.c_str(), "s", a, b, c.other.front() == "sh" ? "cat" : "ffmpeg");
        // The processor time of both sides (user and system), which the machine's load changes less than
        // the wall time: a ratio below the floor here is work, not waiting.
        std::vector<double> cpuRatios;
        for (size_t i = 0; i < cpuA.size(); ++i) cpuRatios.push_back(cpuA[i] > 0 ? cpuB[i] / cpuA[i] : 0);
        if (!cpuRatios.empty())
            std::printf("  cpu time ratio: min %.2f, median %.2f (ours median %.3f s)\n",
                        *std::min_element(cpuRatios.begin(), cpuRatios.end()), bench::Median(cpuRatios),
                        bench::Median(cpuA));
        double lowest = median;
        for (size_t i = 0; i < a.size(); ++i) lowest = std::min(lowest, b[i] / a[i]);
        if (lowest < c.floor) std::printf("  below the floor of %.1f\n", c.floor);
        ok = ok && lowest >= c.floor;
    }
    for (const Comparison& c : comparisons) {
        if (!bench::Wanted(only, c.kind)) continue;
        const bench::SpawnRun small = bench::Spawn(ourSide(c, clip));
        fs::remove(ours);
        const bench::SpawnRun large = bench::Spawn(ourSide(c, big));
        fs::remove(ours);
        const long grow = (large.peakKb - small.peakKb) / 1024;
        std::printf("peak RSS %-7s 60 s clip %4ld MiB, large file %4ld MiB (+%ld MiB)%s\n", c.kind, small.peakKb / 1024,
                    large.peakKb / 1024, grow, grow <= 32 ? "" : "  above the 32 MiB allowance");
        ok = ok && grow <= 32 && small.seconds > 0 && large.seconds > 0;
    }
    return ok ? 0 : 2;
}

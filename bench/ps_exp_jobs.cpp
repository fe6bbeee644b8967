// The program-stream extraction, export and repair jobs against what a user would otherwise run, on a
// DVD stream with camera records over 1 GiB in the page cache: the AC-3 extraction against
// `ffmpeg -map 0:a -c copy -f ac3`, the aspect repair against `cat F > copy`, and the CSV and GPX exports
// against `cat F > /dev/null`. Our job runs in a process of its own (this program runs the AC-3 job when
// called with --job; bench_ps_export_job, which starts up without the graph's filters, runs the others)
// and is timed inside it, from the command to the output closed; the other side as its whole process. A
// side that writes a file makes it durable before it ends, as our jobs do; in alternating order on the
// same two processors, the input read into the page cache before each side, three rounds unless told more,
// with the machine's load; the ratios (above 1: ours is faster) are printed both ways, the job inside its
// process and its whole process, and the floors are held to their medians. The peak resident size of each
// job on the large file is compared with its peak on the 60-second clip (at most 32 MiB more).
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
    const char *row, *anchor; // as the results table names them
    double floor;             // on the job inside its process
    double wholeFloor;        // on its whole process; 0: none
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
        {"AC-3 extraction", "ac3", "PS AC-3 extraction", "`ffmpeg -map 0:a -c copy -f ac3`", 1.0, 0, true, {"ffmpeg", "-nostdin", "-v", "fatal", "-y", "-i", "{in}", "-map", "0:a", "-c", "copy", "-f", "ac3", "{out}"}},
        {"aspect repair", "aspect", "PS aspect repair", "`cat F > copy`", 0.5, 0, true, {"sh", "-c", "cat \"$0\" > \"$1\"", "{in}", "{out}"}},
        {"CSV export", "csv", "PS CSV of every frame", "`cat FILE > /dev/null`", 1.0, 0.5, false, {"sh", "-c", "cat \"$0\" > /dev/null", "{in}"}},
        {"GPX export", "gpx", "PS GPX export", "`cat FILE > /dev/null`", 0.5, 0, false, {"sh", "-c", "cat \"$0\" > /dev/null", "{in}"}},
    };
    const std::string cores = bench::PinToSameCores();
    std::printf("on processors %s; our jobs timed inside the program, the other side as its whole process\n",
                cores.empty() ? "(any)" : cores.c_str());
    const std::vector<std::string> only = bench::Only(argc, argv);
    bool ok = true;
    for (const Comparison& c : comparisons) {
        if (!bench::Wanted(only, c.kind)) continue;
        const std::string loadBefore = bench::LoadText();
        bench::JobRounds times;
        bool ran = true;
        for (int round = 0; round < bench::Rounds(argc, argv) && ran; ++round) {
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
                ok = ran = false;
                break;
            }
            times.Add(o, t.seconds, t.cpu);
        }
        if (!ran) continue;
        const char* name = c.other.front() == "sh" ? "cat" : "ffmpeg";
        const std::string title = std::string(c.name) + " (" + loadBefore + " before, " + bench::LoadText() + " after)";
        bench::PrintRatios(title.c_str(), "s", times.ourJob, times.theirs, name);
        bench::PrintRatios("  whole processes", "s", times.ourWhole, times.theirs, name);
        char floor[16], wholeFloor[16], input[96];
        std::snprintf(floor, sizeof floor, ">= %.1f", c.floor);
        std::snprintf(wholeFloor, sizeof wholeFloor, ">= %.1f", c.wholeFloor);
        std::snprintf(input, sizeof input, "%.2f GiB DVD program stream with camera packs",
                      double(fs::file_size(big)) / double(1u << 30));
        ok = bench::PrintJobRows(std::string("ps-") + c.kind, c.row, c.anchor, times, floor, "in-program",
                                 c.wholeFloor > 0 ? wholeFloor : "", input) &&
             ok;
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

// The AVCHD jobs against the tools a user would otherwise run, on a 1,500-frame 1080-line clip with camera
// records in every picture, read from the page cache: the CSV export of every frame against `exiftool -ee`,
// the AC-3 copy against `ffmpeg -c copy -f ac3`, the WAV extraction of an LPCM clip against
// `ffmpeg -c:a pcm_s16le`. Our job runs in a process of its own (this program with --job) and is timed
// inside it, from the command to the output closed; the other side as its whole process. Both leave their
// output on the disk (the other side is followed by `sync -d`), in alternating order on the same two
// processors, the clip read into the page cache before each side, for at least three rounds; min and median ratios. Then each job's peak memory on the clip and on
// one ten times as long (the clip repeated), which must stay within 10 %.
//
//     bench_avchd_jobs [WORK_FOLDER] [--rounds N]
//     bench_avchd_jobs --job csv|ac3|wav IN OUT
#include <QCoreApplication>
#include <QString>
#include <QThread>

#include <cstdio>
#include <string>
#include <vector>

#include "avchd/AVCAudioJobs.h"
#include "avchd/AVCMetaExporter.h"
#include "bench/BenchSupport.h"
#include "bench/WorkerDone.h"

namespace {

using bench::Quoted;
using bench::Shell;
namespace fs = std::filesystem;

int RunJobHere(const std::string& kind, const QString& in, const QString& out)
{
    if (kind == "csv" || kind == "ac3") {
        std::unique_ptr<CExportWorker> w;
        if (kind == "csv") {
            auto x = std::make_unique<CAVCMetaExporter>();
            x->format = kAVCExportCsvAllFrames;
            x->headerFlag = true;
            if (!x->Open(in)) return 2;
            w = std::move(x);
        } else {
            auto x = std::make_unique<CAVCAudioExtractor>();
            if (!x->Open(in)) return 2;
            w = std::move(x);
        }
        CNewOutputFile file;
        if (!file.Create(out)) return 3;
        w->SetOutput(std::move(file));
        // Waited for as a window waits for it: woken once by its completion message.
        bench::WorkerDoneTarget done;
        if (!done.Run(*w) && w->Stage() == kStageNone) return 4;
        return w->Stage() == kStageNone ? 0 : 10 + w->Stage();
    }
    if (kind == "wav") {
        CAVCAudioGraph job;
        if (FAILED(job.Build(in, out))) {
            std::fprintf(stderr, "%s\n", qPrintable(job.GetErrorText()));
            return 2;
        }
        if (FAILED(job.Run())) return 3;
        long code = 0;
        LONG_PTR param = 0;
        while (!job.GetGraphEvent(&code, &param)) QThread::msleep(2);
        job.Stop();
        return code == EC_COMPLETE ? 0 : 5;
    }
    return 1;
}

// A clip of `seconds` at 25 fps, 1080 lines, with AC-3 or LPCM sound and camera records in every picture.
int RunJob(const std::string& kind, const QString& in, const QString& out)
{
    const bench::JobStopwatch job;
    const int rc = RunJobHere(kind, in, out);
    bench::ReportOwnPeak(&job);
    return rc;
}

bool MakeClip(const fs::path& clip, int seconds, const char* audio)
{
    if (fs::exists(clip)) return true;
    const fs::path src = clip.string() + ".src.ts";
    const std::string codec = std::string(audio) == "lpcm" ? "pcm_bluray" : "ac3 -b:a 256k";
    if (Shell("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -f lavfi "
              "-i sine=frequency=1000:sample_rate=48000 -t " + std::to_string(seconds) +
              " -c:v libx264 -preset ultrafast -profile:v high -level 4.0 -pix_fmt yuv420p -g 12 -bf 2 -x264-params "
              "aud=1:8x8dct=1 -bsf:v filter_units=remove_types=6 -c:a " + codec +
              " -ac 2 -f mpegts -streamid 0:0x1011 -streamid 1:0x1100 " + Quoted(src.string())) != 0)
        return false;
    const fs::path part = clip.string() + ".part";
    // The clip maker of the test media, beside this source in the tree.
    const fs::path maker = fs::path(VOKT_SOURCE_DIR) / "tests/media/avchd_clip.py";
    const int rc = Shell("python3 " + Quoted(maker.string()) + " " + Quoted(src.string()) + " " + Quoted(part.string()));
    fs::remove(src);
    fs::remove(part.string() + ".json");
    if (rc != 0) return false;
    fs::rename(part, clip);
    return true;
}

bool Repeat(const fs::path& clip, const fs::path& out, int times)
{
    if (fs::exists(out)) return true;
    std::string cmd = "cat";
    for (int i = 0; i < times; ++i) cmd += " " + Quoted(clip.string());
    return Shell(cmd + " > " + Quoted(out.string())) == 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc == 5 && std::string(argv[1]) == "--job")
        return RunJob(argv[2], QString::fromLocal8Bit(argv[3]), QString::fromLocal8Bit(argv[4]));

    const fs::path work = bench::WorkFolder(argc, argv);
    const int rounds = bench::Rounds(argc, argv);
    fs::create_directories(work);
    const fs::path ac3 = work / "clip_ac3.m2ts", lpcm = work / "clip_lpcm.m2ts";
    const fs::path ac3Long = work / "long_ac3.m2ts", lpcmLong = work / "long_lpcm.m2ts";
    if (!MakeClip(ac3, 60, "ac3") || !MakeClip(lpcm, 60, "lpcm") || !Repeat(ac3, ac3Long, 10) ||
        !Repeat(lpcm, lpcmLong, 10)) {
        std::fprintf(stderr, "cannot make the inputs in %s\n", work.c_str());
        return 1;
    }
    const std::string self = bench::SelfExe();
    const std::string ours = (work / "ours.out").string(), theirs = (work / "theirs.out").string();
    struct Comparison {
        const char* what;
        const char* kind;
        fs::path clip, longClip;
        std::vector<std::string> other;
        double floor;
        const char *row, *anchor, *input; // as the results table names them
    };
    const std::vector<Comparison> comparisons = {
        {"CSV of every frame against exiftool -ee", "csv", ac3, ac3Long,
         {"sh", "-c", "exiftool -ee -n -j \"$0\" > \"$1\" && sync -d \"$1\"", ac3.string(), theirs}, 20,
         "AVCHD CSV of every frame", "`exiftool -ee -n -j`", "60 s 1080 clip (1,500 frames)"},
        {"AC-3 copy against ffmpeg -c copy -f ac3", "ac3", ac3, ac3Long,
         {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", ac3.string(), "-map", "0:a", "-c", "copy", "-f", "ac3", theirs},
         1.0, "AVCHD AC-3 copy", "`ffmpeg -c copy -f ac3`", "60 s 1080 clip"},
        {"WAV of LPCM against ffmpeg -c:a pcm_s16le", "wav", lpcm, lpcmLong,
         {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", lpcm.string(), "-map", "0:a", "-c:a", "pcm_s16le", "-f",
          "wav", theirs},
         1.0, "AVCHD LPCM to WAV", "`ffmpeg -c:a pcm_s16le`", "60 s 1080 clip with LPCM sound"},
    };
    const std::string cores = bench::PinToSameCores();
    std::printf("%d rounds on processors %s; our jobs timed inside the program, the other side as its whole process\n",
                rounds, cores.empty() ? "(any)" : cores.c_str());
    bool ok = true;
    for (const Comparison& c : comparisons) {
        const std::string loadBefore = bench::LoadText();
        bench::JobRounds times;
        const std::vector<std::string> other = c.other[0] == "sh" ? c.other : bench::ThenSync(c.other, theirs);
        for (int r = 0; r < rounds; ++r) {
            bench::SpawnRun o, t;
            bench::InAlternateOrder(
                r,
                [&] {
                    bench::WarmCache(c.clip);
                    o = bench::Spawn({self, "--job", c.kind, c.clip.string(), ours});
                },
                [&] {
                    bench::WarmCache(c.clip);
                    t = bench::Spawn(other);
                });
            fs::remove(ours);
            fs::remove(theirs);
            if (o.seconds < 0 || o.jobSeconds <= 0 || t.seconds < 0) {
                std::fprintf(stderr, "%s: a run failed\n", c.what);
                ok = false;
                break;
            }
            times.Add(o, t.seconds, t.cpu);
        }
        const std::string title = std::string(c.what) + " (" + loadBefore + " before, " + bench::LoadText() + " after)";
        const char* name = c.other[0] == "sh" ? "exiftool" : "ffmpeg";
        bench::PrintRatios(title.c_str(), "s", times.ourJob, times.theirs, name);
        bench::PrintRatios("  whole processes", "s", times.ourWhole, times.theirs, name);
        char floor[16];
        std::snprintf(floor, sizeof floor, ">= %.1f", c.floor);
        const std::string kind = c.kind;
        // The CSV export is a row of the results table; the audio jobs are printed beside it.
        ok = bench::PrintJobRows("avchd-" + kind, c.row, c.anchor, times, kind == "csv" ? floor : "", "in-program", "",
                                 c.input) &&
             ok;

        bench::WarmCache(c.longClip);
        const bench::SpawnRun shortRun = bench::Spawn({self, "--job", c.kind, c.clip.string(), ours});
        fs::remove(ours);
        const bench::SpawnRun longRun = bench::Spawn({self, "--job", c.kind, c.longClip.string(), ours});
        fs::remove(ours);
        const double growth = shortRun.peakKb ? double(longRun.peakKb) / double(shortRun.peakKb) : 0;
        std::printf("  peak memory: 1,500 frames %ld KiB, 15,000 frames %ld KiB, ratio %.3f%s\n", shortRun.peakKb,
                    longRun.peakKb, growth, growth > 1.10 ? " (above 1.10)" : "");
    }
    return ok ? 0 : 1;
}

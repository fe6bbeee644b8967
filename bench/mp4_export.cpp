// The MP4 metadata export against the tool a user would otherwise run: CSV of every frame and the GPX track
// of a movie over 1 GiB with an NMEA text track, in the page cache, against `exiftool -ee` reading the same
// file into a file. Our export runs in a process of its own (this program with --job) and is timed inside
// it, from the command to the output closed, as a user meets it in the running program; exiftool as its
// whole process. Alternating rounds on the same two processors, the input read into the page cache before
// each side; the min and median ratios are printed (above 1: ours is faster), by the clock and in
// processor time, and each export must be at least 20 times as fast (median of the rounds, by the clock).
// Then the peak memory of each export against the same export of a 60 s clip (within 32 MiB). This
// program is linked without the codec filters (bench/CMakeLists.txt): the export uses none.
//
// Usage: bench_mp4_export [work folder] [--rounds N]   (default: bench-media in the current folder, where
//        the movies are made on first use and kept; about 1.5 GiB)
//        bench_mp4_export --job csv|changes|scenes|srt|gpx IN OUT   (one export; srt with the GPS layout)
#include <QCoreApplication>
#include <QString>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "bench/WorkerDone.h"
#include "mp4/MP4MetaExporter.h"

namespace
{

using namespace bench;

// One export in this process, on the worker's thread as the program runs it (the output is committed when
// the export succeeds): the child side of a round.
int RunJob(const std::string &kind, const QString &in, const QString &out)
{
    const JobStopwatch job;
    CMP4MetaExporter x;
    x.exportMode = kind == "gpx"       ? kMP4ExportGpx
                   : kind == "srt"     ? kMP4ExportSrt
                   : kind == "changes" ? kMP4ExportCsvChanges
                   : kind == "scenes"  ? kMP4ExportCsvScenes
                                       : kMP4ExportCsvAllFrames;
    x.subtitleLayout = kSubtitleDateTimeGps;
    x.headerRow = true;
    x.dateSourceKind = 3;
    if (!x.Open(in))
        return 2;
    CNewOutputFile file;
    if (!file.Create(out))
        return 3;
    x.SetOutput(std::move(file));
    WorkerDoneTarget done;
    const bool ok = done.Run(x);
    ReportOwnPeak(&job);
    return ok && x.Stage() == kStageNone ? 0 : 10 + x.Stage();
}

// A movie of `seconds` with one $GPRMC cue a second.
bool MakeClip(const fs::path &dir, const fs::path &clip, int seconds)
{
    if (fs::exists(clip))
        return true;
    const fs::path srt = dir / "nmea_bench.srt";
    {
        std::ofstream s(srt);
        for (int i = 0; i < seconds; ++i) {
            char line[256];
            std::snprintf(line, sizeof line,
                          "%d\n%02d:%02d:%02d,000 --> %02d:%02d:%02d,000\n$GPRMC,%02d%02d%02d.00,A,4807.%03d,N,01131.%03d,"
                          "E,022.4,084.4,120623,003.1,W*6A\n\n",
                          i + 1, i / 3600, i / 60 % 60, i % 60, (i + 1) / 3600, (i + 1) / 60 % 60, (i + 1) % 60,
                          12 + i / 3600, i / 60 % 60, i % 60, i % 1000, (i * 7) % 1000);
            s << line;
        }
    }
    const fs::path part = clip.parent_path() / ("part-" + clip.filename().string());
    if (Shell("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=1280x720:rate=25 -f lavfi "
              "-i sine=sample_rate=48000 -i " +
              Quoted(srt.string()) + " -t " + std::to_string(seconds) +
              " -map 0:v -map 1:a -map 2:s -c:v libx264 -preset ultrafast -qp 0 -pix_fmt yuv420p -c:a aac "
              "-c:s mov_text " +
              Quoted(part.string())) != 0)
        return false;
    fs::rename(part, clip);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc == 5 && std::string(argv[1]) == "--job")
        return RunJob(argv[2], QString::fromLocal8Bit(argv[3]), QString::fromLocal8Bit(argv[4]));
#if defined(__SANITIZE_ADDRESS__)
    std::printf("note: built with sanitizers; build the Release configuration for meaningful numbers\n");
#endif
    const fs::path dir = WorkFolder(argc, argv);
    const int rounds = Rounds(argc, argv);
    fs::create_directories(dir);
    const uintmax_t oneGiB = uintmax_t(1) << 30;
    const fs::path small = dir / "mp4_export_60s.mov", big = dir / "mp4_export_big.mov";
    if (!MakeClip(dir, small, 60))
        return 1;
    if (!fs::exists(big) || fs::file_size(big) <= oneGiB) {
        std::printf("making a movie over 1 GiB in %s ...\n", dir.c_str());
        const int loops = int(oneGiB / fs::file_size(small)) + 1;
        const fs::path part = dir / "part-mp4_export_big.mov";
        if (Shell("ffmpeg -nostdin -hide_banner -loglevel error -y -stream_loop " + std::to_string(loops) + " -i " +
                  Quoted(small.string()) + " -map 0 -c copy " + Quoted(part.string())) != 0)
            return 1;
        fs::rename(part, big);
    }
    const std::string self = SelfExe();
    const std::string ours = (dir / "mp4_export_ours.out").string(), theirs = (dir / "mp4_export_exiftool.out").string();
    const std::string cores = PinToSameCores();
    std::printf("file: %s, %.2f GiB, %d rounds on processors %s\n", big.c_str(),
                double(fs::file_size(big)) / double(oneGiB), rounds, cores.empty() ? "(any)" : cores.c_str());
    bool pass = true;
    for (const char *kind : {"csv", "gpx"}) {
        bool ok = true;
        std::vector<double> a, b, aCpu, bCpu; // ours inside the program, exiftool's whole process
        long peakBig = 0;
        const std::string load = LoadText();
        for (int r = 0; r < rounds && ok; ++r) {
            InAlternateOrder(
                r,
                [&] {
                    WarmCache(big);
                    const SpawnRun o = Spawn({self, "--job", kind, big.string(), ours});
                    fs::remove(ours);
                    ok = ok && o.seconds > 0 && o.jobSeconds > 0;
                    a.push_back(o.jobSeconds);
                    aCpu.push_back(o.jobCpu);
                    peakBig = std::max(peakBig, o.peakKb);
                },
                [&] {
                    WarmCache(big);
                    // Its text on the disk, as ours is when our export ends.
                    const SpawnRun t =
                        Spawn({"sh", "-c", "exiftool -ee \"$0\" > \"$1\" && sync -d \"$1\"", big.string(), theirs});
                    fs::remove(theirs);
                    ok = ok && t.seconds > 0;
                    b.push_back(t.seconds);
                    bCpu.push_back(t.cpu);
                });
        }
        if (!ok) {
            std::fprintf(stderr, "%s: a run failed\n", kind);
            return 1;
        }
        const std::string what = std::string(kind) == "csv" ? "CSV of every frame against exiftool -ee"
                                                             : "GPX track against exiftool -ee";
        const double median =
            PrintRatios((what + ", our export in the program against exiftool's whole process (" + load +
                         " before, " + LoadText() + " after)")
                            .c_str(),
                        "s", a, b, "exiftool");
        PrintRatios((what + ", processor time").c_str(), "s", aCpu, bCpu, "exiftool");
        std::printf("  median %.1fx: %s (%s)\n", median, median >= 20 ? "at least 20x" : "BELOW 20x",
                    LoadText().c_str());
        const SpawnRun s = Spawn({self, "--job", kind, small.string(), ours});
        fs::remove(ours);
        const double growMiB = double(peakBig - s.peakKb) / 1024.0;
        std::printf("  peak resident: %.1f MiB, 60 s clip %.1f MiB, difference %.1f MiB%s\n", peakBig / 1024.0,
                    s.peakKb / 1024.0, growMiB, growMiB <= 32 ? "" : " (over 32 MiB)");
        pass = pass && median >= 20 && growMiB <= 32 && s.seconds > 0;
        std::fflush(stdout);
    }
    return pass ? 0 : 2;
}

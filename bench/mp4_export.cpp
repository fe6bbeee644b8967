// The MP4 metadata export against the tool a user would otherwise run: CSV of every frame and the GPX track
// of a movie over 1 GiB with an NMEA text track, in the page cache, against `exiftool -ee` reading the same
// file into a file. Both sides run as whole processes (this program runs one export with --job), in
// alternating order, for at least 3 rounds, on the movie and on a 1 s clip; every round, the min and the
// median ratio are printed (above 1: ours is faster), of the whole processes and without start-up (each
// side's fastest time on the 1 s clip taken off its times on the movie), the latter also in processor time
// (user + system, the child processes included), and each export must be at least 20 times as fast without
// start-up (median of the rounds, by the clock). Then the peak memory of each export against the
// same export of a 60 s clip (within 32 MiB). This program is linked without the codec filters
// (bench/CMakeLists.txt): the export uses none, so its process starts up only what it uses.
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
    ReportOwnPeak();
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
    const fs::path tiny = dir / "mp4_export_1s.mov";
    if (!MakeClip(dir, small, 60) || !MakeClip(dir, tiny, 1))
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
    std::printf("file: %s, %.2f GiB, %d rounds\n", big.c_str(), double(fs::file_size(big)) / double(oneGiB), rounds);
    bool pass = true;
    for (const char *kind : {"csv", "gpx"}) {
        bool ok = true;
        WarmCache(big);
        WarmCache(tiny);
        // Whole processes on the large movie, and the same on the 1 s clip: the difference is each side's
        // work on the movie without its start-up, measured the same way on both sides.
        std::vector<double> a, b, aTiny, bTiny;
        std::vector<double> aCpu, bCpu, aTinyCpu, bTinyCpu; // processor time (user + system) of the same runs
        long peakBig = 0;
        const std::string load = LoadText();
        for (int r = 0; r < rounds && ok; ++r) {
            auto runOurs = [&](const fs::path &in, std::vector<double> &times, std::vector<double> &cpu) {
                const SpawnRun o = Spawn({self, "--job", kind, in.string(), ours});
                fs::remove(ours);
                ok = ok && o.seconds > 0;
                times.push_back(o.seconds);
                cpu.push_back(o.cpu);
                if (in == big)
                    peakBig = std::max(peakBig, o.peakKb);
            };
            auto runTheirs = [&](const fs::path &in, std::vector<double> &times, std::vector<double> &cpu) {
                // Its text on the disk, as ours is when our export ends.
                const SpawnRun t =
                    Spawn({"sh", "-c", "exiftool -ee \"$0\" > \"$1\" && sync -d \"$1\"", in.string(), theirs});
                fs::remove(theirs);
                ok = ok && t.seconds > 0;
                times.push_back(t.seconds);
                cpu.push_back(t.cpu);
            };
            // Alternating order, so neither side always runs on the other's leftovers.
            if (r % 2 == 0) {
                runOurs(big, a, aCpu);
                runOurs(tiny, aTiny, aTinyCpu);
                runTheirs(big, b, bCpu);
                runTheirs(tiny, bTiny, bTinyCpu);
            } else {
                runTheirs(tiny, bTiny, bTinyCpu);
                runTheirs(big, b, bCpu);
                runOurs(tiny, aTiny, aTinyCpu);
                runOurs(big, a, aCpu);
            }
        }
        if (!ok) {
            std::fprintf(stderr, "%s: a run failed\n", kind);
            return 1;
        }
        const std::string what = std::string(kind) == "csv" ? "CSV of every frame against exiftool -ee"
                                                             : "GPX track against exiftool -ee";
        PrintRatios((what + ", whole processes (" + load + " before, " + LoadText() + " after)").c_str(), "s", a, b,
                    "exiftool");
        // Each side's start-up is its fastest run on the 1 s clip: on a shared machine a run is only ever
        // slowed down, and a paired round's clip run can be slower than its movie run.
        const double aStart = *std::min_element(aTiny.begin(), aTiny.end());
        const double bStart = *std::min_element(bTiny.begin(), bTiny.end());
        std::printf("  start-up (fastest run on the 1 s clip): ours %.3f s, exiftool %.3f s\n", aStart, bStart);
        std::vector<double> aNet, bNet;
        for (size_t i = 0; i < a.size(); ++i) {
            // A floor of 1 ms keeps a difference lost in the noise from dividing by zero or less.
            aNet.push_back(std::max(0.001, a[i] - aStart));
            bNet.push_back(std::max(0.001, b[i] - bStart));
        }
        PrintRatios((what + ", without start-up (each side's start-up taken off)").c_str(), "s", aNet, bNet,
                    "exiftool");
        // The same for processor time, which the other users of a shared machine disturb less than the clock.
        const double aCpuStart = *std::min_element(aTinyCpu.begin(), aTinyCpu.end());
        const double bCpuStart = *std::min_element(bTinyCpu.begin(), bTinyCpu.end());
        std::vector<double> aCpuNet, bCpuNet;
        for (size_t i = 0; i < aCpu.size(); ++i) {
            aCpuNet.push_back(std::max(0.001, aCpu[i] - aCpuStart));
            bCpuNet.push_back(std::max(0.001, bCpu[i] - bCpuStart));
        }
        std::printf("  processor-time start-up (least on the 1 s clip): ours %.3f s, exiftool %.3f s\n", aCpuStart,
                    bCpuStart);
        PrintRatios((what + ", processor time without start-up").c_str(), "s", aCpuNet, bCpuNet, "exiftool");
        // The floor is held to the median, as the other benches' floors are: a difference of two runs of a
        // few milliseconds each is at the mercy of one late disk flush on a shared machine.
        double lowest = 1e9;
        std::vector<double> netRatios;
        for (size_t i = 0; i < aNet.size(); ++i) {
            lowest = std::min(lowest, bNet[i] / aNet[i]);
            netRatios.push_back(bNet[i] / aNet[i]);
        }
        const double median = Median(netRatios);
        std::printf("  without start-up: median %.1fx, lowest round %.1fx: %s (%s)\n", median, lowest,
                    median >= 20 ? "at least 20x" : "BELOW 20x", LoadText().c_str());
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

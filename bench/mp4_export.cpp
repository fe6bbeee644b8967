// The MP4 metadata export against the tool a user would otherwise run: CSV of every frame and the GPX track
// of a movie over 1 GiB with an NMEA text track, each export a process of its own (forked), against
// `exiftool -ee` reading the same file, alternating for 3 rounds; min and median ratios, and the peak
// memory of each export against the same export of a 60 s clip.
#include <QString>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "mp4/MP4MetaExporter.h"

namespace fs = std::filesystem;

namespace
{

class CSyncExporter : public CMP4MetaExporter
{
public:
    using CMP4MetaExporter::Run;
};

int Shell(const std::string &cmd)
{
    const int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

struct Result {
    double seconds = 0;
    long peakKiB = 0;
    bool ok = false;
};

// One export in a child process: its wall time and peak resident memory.
Result ExportInChild(const fs::path &input, const fs::path &out, int mode)
{
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        CSyncExporter x;
        x.exportMode = mode;
        x.headerRow = true;
        x.dateSourceKind = 3;
        if (!x.Open(QString::fromStdString(input.string())))
            _exit(2);
        CNewOutputFile file;
        if (!file.Create(QString::fromStdString(out.string())))
            _exit(3);
        x.SetOutput(std::move(file));
        _exit(x.Run() ? 0 : 4);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    Result r;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.peakKiB = usage.ru_maxrss;
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return r;
}

Result ExiftoolInChild(const fs::path &input)
{
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open("/dev/null", O_WRONLY);
        dup2(fd, 1);
        dup2(fd, 2);
        execlp("exiftool", "exiftool", "-ee", input.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    Result r;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.peakKiB = usage.ru_maxrss;
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return r;
}

// A movie of `seconds` with one $GPRMC cue a second.
bool MakeClip(const fs::path &dir, const fs::path &clip, int seconds)
{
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
    const std::string ff = "ffmpeg -nostdin -hide_banner -loglevel error -y ";
    return Shell(ff + "-f lavfi -i testsrc2=size=1280x720:rate=25 -f lavfi -i sine=sample_rate=48000 -i '" +
                 srt.string() + "' -t " + std::to_string(seconds) +
                 " -map 0:v -map 1:a -map 2:s -c:v libx264 -preset ultrafast -qp 0 -pix_fmt yuv420p -c:a aac "
                 "-c:s mov_text '" +
                 clip.string() + "'") == 0;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main()
{
    const fs::path dir = fs::read_symlink("/proc/self/exe").parent_path() / "bench-media";
    fs::create_directories(dir);
    const uintmax_t oneGiB = uintmax_t(1) << 30;
    const fs::path small = dir / "mp4_export_60s.mov", big = dir / "mp4_export_big.mov";
    if (!fs::exists(small) && !MakeClip(dir, small, 60))
        return 1;
    if (!fs::exists(big) || fs::file_size(big) <= oneGiB) {
        std::printf("making a movie over 1 GiB in %s ...\n", dir.c_str());
        const int loops = int(oneGiB / fs::file_size(small)) + 1;
        if (Shell("ffmpeg -nostdin -hide_banner -loglevel error -y -stream_loop " + std::to_string(loops) + " -i '" +
                  small.string() + "' -map 0 -c copy '" + big.string() + "'") != 0)
            return 1;
    }
    const fs::path out = dir / "mp4_export_out.txt";
    std::printf("file: %s, %.2f GiB\n", big.c_str(), double(fs::file_size(big)) / double(oneGiB));
    for (int mode : {kMP4ExportCsvAllFrames, kMP4ExportGpx}) {
        std::vector<double> ratios;
        long peakBig = 0, peakSmall = 0;
        for (int round = 0; round < 3; ++round) {
            const Result ours = ExportInChild(big, out, mode);
            const Result theirs = ExiftoolInChild(big);
            if (!ours.ok || !theirs.ok) {
                std::printf("a run failed (ours %d, exiftool %d)\n", ours.ok, theirs.ok);
                return 1;
            }
            ratios.push_back(theirs.seconds / ours.seconds);
            peakBig = std::max(peakBig, ours.peakKiB);
            std::printf("%s round %d: ours %.3f s, exiftool -ee %.3f s\n", mode == kMP4ExportGpx ? "GPX" : "CSV",
                        round + 1, ours.seconds, theirs.seconds);
        }
        peakSmall = ExportInChild(small, out, mode).peakKiB;
        std::printf("%s: ratio exiftool / ours min %.1f median %.1f; peak RSS %.1f MiB (60 s clip %.1f MiB, "
                    "difference %.1f MiB)\n",
                    mode == kMP4ExportGpx ? "GPX" : "CSV", *std::min_element(ratios.begin(), ratios.end()),
                    Median(ratios), peakBig / 1024.0, peakSmall / 1024.0, (peakBig - peakSmall) / 1024.0);
    }
    fs::remove(out);
    return 0;
}

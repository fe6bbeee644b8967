// Start-up to the first picture: the program started with a file, against ffplay started with the same file,
// both whole processes on a virtual display of their own with windows of the same size. The clock runs
// from the spawn to the moment the file's picture is on the screen, seen the same way for both: rows of
// the screen read back from the X server until one shows the clip's colour. Alternating rounds per
// family; min and median of ffplay's time / ours.
//
// bench_startup [rounds] [family ...]   families: dv mp4 avchd hdv ps (all when none named); the clips are made
//                                      in bench-media in the current folder on first use
// VOKT_BENCH_PROGRAM names another program to time instead of the one built beside this bench.
// VOKT_BENCH_VERBOSE=1 also prints, per run, what the process had at the first picture: resident memory,
// page faults, processor time of all its threads, and its thread count.
#include "BenchSupport.h"
#include "bench/PsBenchMedia.h"

#include <QCoreApplication>

#include "bench/XDisplay.h"

#include <array>
#include <cctype>
#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#ifndef VOKT_PROGRAM
#define VOKT_PROGRAM ""
#endif

namespace
{

using namespace bench;

constexpr int kScreenW = 1920, kScreenH = 1080;
// The clips are one flat colour no window of either program shows by itself.
constexpr int kColour[3] = {200, 40, 160};
constexpr const char *kColourArg = "color=c=0xC828A0";
// How far a decoded pixel may be from the colour (chroma subsampling, the YUV matrix, scaling).
constexpr int kTolerance = 48;
// How many pixels of one sampled row must show it.
constexpr int kMinPixels = 64;

struct Family {
    const char *name;
    const char *file;
    std::string recipe; // ffmpeg's options after the two inputs
    std::string size;   // the picture size and rate of the source
    // What a camcorder writes beside the pictures, put into ffmpeg's output (SOURCE, CLIP); none for
    // the families whose ffmpeg output carries it already.
    bool (*camera)(const fs::path &source, const fs::path &clip) = nullptr;
};

// The test media maker's own camera-style steps, so the program finds the metadata a camcorder writes
// and shows the picture without first warning of its absence.
bool AvchdCamera(const fs::path &source, const fs::path &clip)
{
    const fs::path helper = fs::path(VOKT_SOURCE_DIR) / "tests/media/avchd_clip.py";
    const bool ok = Shell("python3 " + Quoted(helper.string()) + " " + Quoted(source.string()) + " " +
                          Quoted(clip.string()) + " > /dev/null") == 0;
    fs::remove(clip.string() + ".json"); // what each picture carries, for the tests
    return ok;
}

// The HDV helper of the test media maker puts in the camera packs.
bool HdvCamera(const fs::path &source, const fs::path &clip)
{
    const fs::path helper = fs::path(VOKT_SOURCE_DIR) / "tests/media/hdv_aux.py";
    return Shell("python3 " + Quoted(helper.string()) + " 1080 " + Quoted(source.string()) + " " +
                 Quoted(clip.string())) == 0;
}

bool PsCamera(const fs::path &source, const fs::path &clip) { return psbench::InjectFile(source, clip); }

std::vector<Family> Families()
{
    return {
        {"dv", "startup.dv", "-t 4 -target pal-dv -f dv", "720x576:rate=25"},
        {"mp4", "startup.mp4",
         "-t 4 -c:v libx264 -preset ultrafast -profile:v main -pix_fmt yuv420p -g 25 -bf 2 -c:a aac -b:a 128k "
         // A recording date, or the program warns of its absence before the picture.
         "-metadata creation_time=2024-05-18T14:30:15Z",
         "1280x720:rate=25"},
        // The recipes of make-avchd.sh, make-hdv.sh and make-ps.sh, on the flat colour, at a camera's constant
        // rate (a flat picture would otherwise take a few hundred kilobytes, too little for the file to be
        // taken for a camera's).
        {"avchd", "startup-camera.m2ts",
         "-t 4 -c:v libx264 -preset ultrafast -profile:v high -level 4.0 -pix_fmt yuv420p -g 12 -bf 2 -b:v 15M "
         "-minrate 15M -maxrate 15M -bufsize 15M -x264-params aud=1:8x8dct=1:nal-hrd=cbr -bsf:v "
         "filter_units=remove_types=6 -c:a ac3 -b:a 256k -ac 2 -f mpegts -streamid 0:0x1011 -streamid 1:0x1100",
         "1920x1080:rate=25", AvchdCamera},
        {"hdv", "startup-camera.m2t",
         "-t 4 -c:v mpeg2video -b:v 25M -minrate 25M -maxrate 25M -bufsize 9781248 -g 15 -bf 2 -flags +ilme+ildct "
         "-top 1 -aspect "
         "16:9 -c:a mp2 -ac 2 -b:a 384k -f mpegts -muxdelay 0.02 -streamid 0:0x810 -streamid 1:0x814 "
         "-mpegts_pmt_start_pid 0x81",
         "1440x1080:rate=30000/1001", HdvCamera},
        {"ps", "startup-camera.MOD", "-t 4 -target pal-dvd -aspect 16:9 -f dvd", "720x576:rate=25", PsCamera},
    };
}

// The family's name and input as the results table gives them.
std::pair<const char *, const char *> Described(const Family &f)
{
    const std::string n = f.name;
    if (n == "dv")
        return {"DV", "4 s PAL raw DV"};
    if (n == "mp4")
        return {"MP4", "4 s 720p H.264/AAC with a recording date"};
    if (n == "avchd")
        return {"AVCHD", "4 s 1080 AVCHD clip, camera records in every picture"};
    if (n == "hdv")
        return {"HDV", "4 s 1080i HDV with camera packs"};
    return {"PS", "4 s DVD program stream with camera packs"};
}

bool MakeClip(const fs::path &dir, const Family &f)
{
    const fs::path clip = dir / f.file;
    if (fs::exists(clip))
        return true;
    fs::create_directories(dir);
    const fs::path part = dir / (std::string("part-") + f.file);
    const fs::path source = f.camera ? dir / (std::string("source-") + f.file) : part;
    if (Shell("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i " + std::string(kColourArg) +
              ":size=" + f.size + " -f lavfi -i sine=frequency=440:sample_rate=48000 " + f.recipe + " " +
              Quoted(source.string())) != 0)
        return false;
    if (f.camera) {
        const bool made = f.camera(source, part);
        fs::remove(source);
        if (!made) {
            std::printf("%s: the camera-style steps failed\n", f.name);
            return false;
        }
    }
    fs::rename(part, clip);
    return true;
}

bool IsColour(unsigned long pixel)
{
    const int r = int((pixel >> 16) & 255), g = int((pixel >> 8) & 255), b = int(pixel & 255);
    return std::abs(r - kColour[0]) <= kTolerance && std::abs(g - kColour[1]) <= kTolerance &&
           std::abs(b - kColour[2]) <= kTolerance;
}

// Whether the clip's picture is on the screen: a few rows across the whole screen read back.
bool PictureShown(Display *d)
{
    const Window root = DefaultRootWindow(d);
    for (int i = 1; i < 12; ++i) {
        XImage *row = XGetImage(d, root, 0, kScreenH * i / 12, kScreenW, 1, AllPlanes, ZPixmap);
        if (!row)
            continue;
        int hits = 0;
        for (int x = 0; x < kScreenW && hits < kMinPixels; ++x)
            hits += IsColour(XGetPixel(row, x, 0));
        XDestroyImage(row);
        if (hits >= kMinPixels)
            return true;
    }
    return false;
}

// What a running process has had so far, read from /proc.
struct ProcessAccount {
    long rssKiB = 0, hwmKiB = 0, anonKiB = 0, fileKiB = 0, threads = 0;
    long long minorFaults = 0, majorFaults = 0;
    double cpuMs = 0; // all threads, on processor
};

ProcessAccount Account(pid_t pid)
{
    ProcessAccount a;
    const std::string proc = "/proc/" + std::to_string(pid);
    std::ifstream status(proc + "/status");
    for (std::string line; std::getline(status, line);) {
        const auto field = [&](const char *name, long &to) {
            if (line.rfind(name, 0) == 0)
                to = std::atol(line.c_str() + std::strlen(name));
        };
        field("VmRSS:", a.rssKiB);
        field("VmHWM:", a.hwmKiB);
        field("RssAnon:", a.anonKiB);
        field("RssFile:", a.fileKiB);
        field("Threads:", a.threads);
    }
    std::ifstream stat(proc + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    if (const auto close = text.rfind(')'); close != std::string::npos) {
        std::istringstream rest(text.substr(close + 2));
        std::string f;
        for (int i = 3; i <= 12 && rest >> f; ++i) {
            if (i == 10)
                a.minorFaults = std::atoll(f.c_str());
            if (i == 12)
                a.majorFaults = std::atoll(f.c_str());
        }
    }
    std::error_code ec;
    for (const auto &task : fs::directory_iterator(proc + "/task", ec)) {
        std::ifstream sched(task.path() / "schedstat");
        long long ns = 0;
        if (sched >> ns)
            a.cpuMs += double(ns) / 1e6;
    }
    return a;
}

bool Verbose()
{
    const char *v = std::getenv("VOKT_BENCH_VERBOSE");
    return v && *v && *v != '0';
}

// Seconds from the spawn to the picture on the screen (-1 when it never came); the program is then ended.
double TimeToPicture(Display *d, const std::vector<std::string> &args, char **envp, int *winW = nullptr,
                     int *winH = nullptr)
{
    // The screen is clear of the picture before the clock starts.
    for (int i = 0; i < 500 && PictureShown(d); ++i)
        SleepMs(10);
    const double t0 = NowSeconds();
    pid_t pid = SpawnQuiet(args, envp);
    if (pid <= 0)
        return -1;
    double seconds = -1;
    while (NowSeconds() - t0 < 60) {
        if (PictureShown(d)) {
            seconds = NowSeconds() - t0;
            if (Verbose()) {
                const ProcessAccount a = Account(pid);
                std::printf("    %-8s %6.1f ms: rss %ld KiB (anon %ld, file %ld), minor faults %lld, major %lld, "
                            "processor %.1f ms, threads %ld\n",
                            fs::path(args[0]).filename().c_str(), seconds * 1000, a.rssKiB, a.anonKiB, a.fileKiB,
                            a.minorFaults, a.majorFaults, a.cpuMs, a.threads);
            }
            break;
        }
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = 0;
            break;
        }
        SleepMs(1);
    }
    if (seconds >= 0 && winW && winH)
        LargestWindow(d, *winW, *winH);
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    XSync(d, False);
    return seconds;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int rounds = 9;
    std::vector<std::string> wanted;
    for (int i = 1; i < argc; ++i) {
        if (std::isdigit(static_cast<unsigned char>(argv[i][0])))
            rounds = std::max(1, std::atoi(argv[i]));
        else
            wanted.push_back(argv[i]);
    }
    const char *told = std::getenv("VOKT_BENCH_PROGRAM");
    const std::string program = told && *told ? told : VOKT_PROGRAM;
    if (program.empty() || access(program.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "the program to time is missing: %s\n", program.c_str());
        return 1;
    }
    const std::string cores = PinToSameCores();
    const fs::path dir = fs::current_path() / "bench-media";
    VirtualDisplay display;
    if (!display.Start(kScreenW, kScreenH)) {
        std::fprintf(stderr, "no virtual display (Xvfb)\n");
        return 1;
    }
    auto vars = ProgramVariables(display, dir / "startup-home");
    vars["ASAN_OPTIONS"] = "detect_leaks=0";
    Environment env, softEnv;
    env.Build(vars);
    WithoutOpenGL(vars);
    softEnv.Build(vars);

    std::printf("start-up to the first picture, %s; cores %s; %d rounds; screen %dx%d\n", program.c_str(),
                cores.empty() ? "any" : cores.c_str(), rounds, kScreenW, kScreenH);
    int failed = 0;
    for (const Family &f : Families()) {
        if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), f.name) == wanted.end())
            continue;
        if (!MakeClip(dir, f)) {
            ++failed;
            continue;
        }
        const std::string clip = (dir / f.file).string();
        WarmCache(clip);
        // A first, untimed run of each: the libraries in the page cache, and our window's size for ffplay's.
        int w = 0, h = 0;
        if (TimeToPicture(display.X(), {program, clip}, env.env.data(), &w, &h) < 0 || w <= 0) {
            std::printf("%s: the program showed no picture of %s\n", f.name, clip.c_str());
            ++failed;
            continue;
        }
        const std::vector<std::string> ffplay = {"ffplay", "-hide_banner", "-loglevel", "quiet", "-left", "0",
                                                 "-top", "0", "-x", std::to_string(w), "-y", std::to_string(h),
                                                 clip};
        if (TimeToPicture(display.X(), ffplay, env.env.data()) < 0) {
            std::printf("%s: ffplay showed no picture of %s\n", f.name, clip.c_str());
            ++failed;
            continue;
        }
        // ffplay as installed draws through OpenGL (here Mesa's software rasteriser); without OpenGL it is the
        // nearer stand-in for ffplay on a desktop with a GPU, and the floor is held against that one.
        std::vector<double> ours, gl, soft;
        bool ok = true;
        for (int r = 0; r < rounds && ok; ++r) {
            const std::array<std::function<void()>, 3> sides = {
                [&] {
                    const double s = TimeToPicture(display.X(), {program, clip}, env.env.data());
                    ok = ok && s >= 0;
                    ours.push_back(s * 1000);
                },
                [&] {
                    const double s = TimeToPicture(display.X(), ffplay, env.env.data());
                    ok = ok && s >= 0;
                    gl.push_back(s * 1000);
                },
                [&] {
                    const double s = TimeToPicture(display.X(), ffplay, softEnv.env.data());
                    ok = ok && s >= 0;
                    soft.push_back(s * 1000);
                },
            };
            for (int i = 0; i < 3; ++i) {
                ::sync();
                sides[size_t((i + r) % 3)]();
            }
        }
        if (!ok) {
            std::printf("%s: a round showed no picture\n", f.name);
            ++failed;
            continue;
        }
        const std::string what = std::string(f.name) + " (" + f.file + "), windows " + std::to_string(w) + "x" +
                                 std::to_string(h) + ", " + LoadText();
        PrintRatios((what + ", against ffplay without OpenGL").c_str(), "ms", ours, soft, "ffplay");
        PrintRatios((what + ", against ffplay as installed").c_str(), "ms", ours, gl, "ffplay");
        const auto [title, input] = Described(f);
        char note[256];
        std::snprintf(note, sizeof note, "%s; windows %dx%d; ms, median: ours %.0f, ffplay without OpenGL %.0f, as "
                                         "installed %.0f",
                      input, w, h, Median(ours), Median(soft), Median(gl));
        const std::string timing = "both whole processes, spawn to the picture read back from the screen";
        if (!PrintRow({std::string("startup-") + f.name, std::string("start to first picture, ") + title,
                       "`SDL_RENDER_DRIVER=software SDL_FRAMEBUFFER_ACCELERATION=0 ffplay`", timing, ">= 1.2", note,
                       RoundRatios(ours, soft)}))
            ++failed;
        PrintRow({std::string("startup-") + f.name + "-gl", std::string("start to first picture, ") + title +
                                                                 ", against ffplay as installed",
                  "`ffplay` (OpenGL on Mesa's software rasteriser)", timing, "", note, RoundRatios(ours, gl)});
        std::fflush(stdout);
    }
    return failed ? 1 : 0;
}

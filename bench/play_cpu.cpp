// Playback's processor time and memory per family: the program a user runs (`vokt-pro FILE`: its main window
// with the panel, the controls and the sound, at the window size it chooses for the file) against `ffplay`
// playing the same 60-second clip in a window of the same size, twice: as installed (here, with no GPU, SDL
// draws through OpenGL on Mesa's software rasteriser, work ffplay does not do on a desktop) and with
// `SDL_RENDER_DRIVER=software SDL_FRAMEBUFFER_ACCELERATION=0` (no OpenGL at all), the nearer stand-in for
// ffplay on a desktop with a GPU, which the floors are held to. Every side is a whole process on a virtual
// display of this bench's own (Xvfb), on the same two processors, the three in turn with the order rotated
// each round, the clip in the page cache before each. Neither side has a sound device (there is none here):
// ffplay plays into SDL's dummy driver, ours finds no default output and plays against the system clock.
//
// Ours is started with the file, which it opens and plays; the playback has ended when the clip's time has
// passed since the start and the process has been idle for half a second (paused on the last picture);
// then its window is closed as its close button does. Its processor time is the whole
// process's (start-up, playback and exit, as ffplay's with -autoexit); its peak resident size is read from
// /proc while it runs, as ffplay's is.
//
// The H.264 families (AVCHD, MP4), whose decoding in software is most of both sides' cost, are held to a
// share: our program run under `perf record` from its start to its exit, the samples outside libavcodec as a
// share of all its samples, in rounds of their own (perf's own cost is not in the processor-time rounds).
//
// Usage: bench_play_cpu [work folder] [--rounds N] [--only dv,hdv,ps,avchd,mp4] [--perf-rounds N] [--seconds S]
//        (default: bench-media in the current folder, 5 rounds, 3 perf rounds, 60-second clips, made there
//        with ffmpeg on first use). VOKT_BENCH_PROGRAM names another build of the program to time.
#include <QCoreApplication>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include "BenchSupport.h"
#include "PsBenchMedia.h"
// After the program's headers: Xlib's macros (None, Status) would rename their names.
#include "XDisplay.h"

#ifndef VOKT_PROGRAM
#define VOKT_PROGRAM ""
#endif

namespace {

namespace fs = std::filesystem;
using namespace bench;

// The clips' length: 60 s unless told (--seconds, a multiple of 10, for a quick check of the bench itself).
int g_clipSeconds = 60;
constexpr int kScreenW = 1920, kScreenH = 1080;

struct Family {
    const char *name, *title;
    fs::path clip;
    const char *floor; // on ours ÷ ffplay without OpenGL; empty for the H.264 families (held to the share)
};

bool MakeMp4Clip(const fs::path &clip)
{
    if (fs::exists(clip))
        return true;
    const fs::path part = clip.parent_path() / (clip.stem().string() + ".part.mp4");
    if (Shell("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -f lavfi "
              "-i sine=sample_rate=48000 -t " + std::to_string(g_clipSeconds) + " -c:v libx264 -preset veryfast -b:v 18M -maxrate 18M -bufsize 36M "
              "-g 25 -bf 2 -pix_fmt yuv420p -c:a aac -b:a 192k "
              // A recording date, or the program warns of its absence before the picture.
              "-metadata creation_time=2024-05-18T14:30:15Z " +
              Quoted(part.string())) != 0)
        return false;
    fs::rename(part, clip);
    return true;
}

bool MakeAvchdClip(const fs::path &clip)
{
    if (fs::exists(clip))
        return true;
    const fs::path part = clip.parent_path() / (clip.stem().string() + ".part.m2ts");
    if (Shell("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -f lavfi "
              "-i sine=sample_rate=48000 -t " + std::to_string(g_clipSeconds) +
                  " -c:v libx264 -preset veryfast -profile:v high -level 4.0 "
              "-pix_fmt yuv420p -g 25 -bf 2 -b:v 10M -maxrate 15M -bufsize 8M -c:a ac3 -b:a 256k -ac 2 -f mpegts "
              "-mpegts_m2ts_mode 1 -streamid 0:0x1011 -streamid 1:0x1100 " +
              Quoted(part.string())) != 0)
        return false;
    fs::rename(part, clip);
    return true;
}

// Six joins of the test media maker's 10-second 1080-line camera file, each a new recording.
bool MakeHdvClip(const fs::path &dir, const fs::path &clip)
{
    if (fs::exists(clip))
        return true;
    const fs::path scratch = dir / "hdv-maker", camera = scratch / "hdv1080.m2t";
    const fs::path maker = fs::path(VOKT_SOURCE_DIR) / "tests/media/make-hdv.sh";
    fs::create_directories(scratch);
    if (Shell("bash " + Quoted(maker.string()) + " " + Quoted(scratch.string()) + " >/dev/null") != 0)
        return false;
    std::string cmd = "cat";
    for (int i = 0; i < g_clipSeconds / 10; ++i)
        cmd += " " + Quoted(camera.string());
    const fs::path part = clip.string() + ".part";
    if (Shell(cmd + " > " + Quoted(part.string())) != 0)
        return false;
    fs::rename(part, clip);
    fs::remove_all(scratch);
    return true;
}

bool MakePsClip(const fs::path &clip)
{
    if (fs::exists(clip))
        return true;
    const fs::path raw = clip.string() + ".raw";
    const bool ok = Shell("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
                          "testsrc2=size=720x576:rate=25 -f lavfi -i sine=frequency=500:sample_rate=48000 -t " +
                              std::to_string(g_clipSeconds) + " "
                          "-target pal-dvd -aspect 16:9 -f dvd " +
                          Quoted(raw.string())) == 0 &&
                    psbench::InjectFile(raw, clip);
    fs::remove(raw);
    return ok;
}

bool MakeClip(const fs::path &work, const Family &f)
{
    const std::string name = f.name;
    if (name == "dv")
        return MakeDvClip(f.clip, g_clipSeconds);
    if (name == "hdv")
        return MakeHdvClip(work, f.clip);
    if (name == "ps")
        return MakePsClip(f.clip);
    if (name == "avchd")
        return MakeAvchdClip(f.clip);
    return MakeMp4Clip(f.clip);
}

// One playback, whole process: processor seconds, peak resident size, and for ours its parts.
struct PlayRun {
    bool ok = false;
    std::string failure;
    double cpu = 0;              // the whole process, from wait4
    double wall = 0;             // spawn to exit
    long peakKb = 0;             // VmHWM, read while it ran
    double startCpu = 0;         // ours: spawn to its window
    double playCpu = 0;          // ours: its window to the end
    double playWall = 0;         // ours: its window to the end (the end seen half a second late)
    int width = 0, height = 0;   // ours: its window
};

// Waits for the process to end (killing it after `limit` seconds) and takes its processor time.
bool Reap(pid_t pid, double limit, PlayRun &r, double t0)
{
    const double until = NowSeconds() + limit;
    int status = 0;
    rusage use{};
    for (;;) {
        r.peakKb = std::max(r.peakKb, ProcessStatusKb(pid, "VmHWM:"));
        const pid_t done = wait4(pid, &status, WNOHANG, &use);
        if (done == pid)
            break;
        if (done < 0)
            return false;
        if (NowSeconds() > until) {
            kill(pid, SIGKILL);
            wait4(pid, &status, 0, &use);
            r.failure = "did not end";
            break;
        }
        SleepMs(100);
    }
    r.wall = NowSeconds() - t0;
    auto secs = [](const timeval &t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    r.cpu = secs(use.ru_utime) + secs(use.ru_stime);
    return r.failure.empty();
}

// Waits until the process has used less than 5 ms of processor in the last `quietMs`, after `notBefore`;
// false when it ended or `limit` passed first.
bool WaitIdle(pid_t pid, double notBefore, double limit, int quietMs, PlayRun &r)
{
    std::vector<std::pair<double, double>> seen; // (time, processor seconds)
    while (NowSeconds() < limit) {
        const double cpu = ProcessCpuSeconds(pid);
        if (cpu < 0)
            return false;
        r.peakKb = std::max(r.peakKb, ProcessStatusKb(pid, "VmHWM:"));
        const double now = NowSeconds();
        seen.emplace_back(now, cpu);
        if (now >= notBefore)
            for (auto it = seen.rbegin(); it != seen.rend(); ++it)
                if (now - it->first >= quietMs / 1000.0) {
                    if (cpu - it->second < 0.005)
                        return true;
                    break;
                }
        SleepMs(50);
    }
    return false;
}

// The first child of a process (perf's program), 0 until it has one.
pid_t FirstChild(pid_t parent)
{
    std::ifstream children("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
    long child = 0;
    return children >> child ? pid_t(child) : 0;
}

// Our program started with the clip, which it opens and plays at once, waited for to the end and closed.
// With `perfData`, it runs under `perf record` into that file from its start to its exit.
PlayRun RunOurs(Display *d, const std::string &program, const fs::path &clip, char **envp,
                const std::string &perfData = {})
{
    PlayRun r;
    int w = 0, h = 0;
    if (LargestWindow(d, w, h)) {
        r.failure = "a window of an earlier run is still shown";
        return r;
    }
    const double t0 = NowSeconds();
    std::vector<std::string> args = {program, clip.string()};
    if (!perfData.empty())
        args.insert(args.begin(), {"perf", "record", "-q", "-e", "cpu-clock", "-F", "999", "-o", perfData, "--"});
    const pid_t spawned = SpawnQuiet(args, envp);
    if (spawned <= 0) {
        r.failure = "cannot start " + args.front();
        return r;
    }
    pid_t pid = perfData.empty() ? spawned : 0;
    Window window = 0;
    while (!window && NowSeconds() < t0 + 60 && ProcessCpuSeconds(spawned) >= 0) {
        if (!pid)
            pid = FirstChild(spawned);
        window = pid ? LargestWindow(d, w, h, pid) : 0;
        SleepMs(20);
    }
    if (!window) {
        r.failure = "no window";
        kill(pid ? pid : spawned, SIGKILL);
        Reap(spawned, 10, r, t0);
        return r;
    }
    r.startCpu = ProcessCpuSeconds(pid);
    const double tWindow = NowSeconds();
    // The end: the clip's time has passed and the program has been idle for half a second (paused on the
    // last picture).
    const bool ended = WaitIdle(pid, t0 + double(g_clipSeconds), t0 + double(g_clipSeconds) + 60, 500, r);
    LargestWindow(d, r.width, r.height, pid);
    r.playCpu = ProcessCpuSeconds(pid) - r.startCpu;
    r.playWall = NowSeconds() - tWindow;
    if (!ended)
        r.failure = "the playback did not end within a minute of the clip's length";
    AskToClose(d, window);
    const std::string failure = r.failure;
    // perf ends with the program and writes its file.
    const bool closed = Reap(spawned, 20, r, t0);
    if (!failure.empty())
        r.failure = failure;
    else if (!closed)
        r.failure = "did not close";
    r.ok = r.failure.empty();
    return r;
}

PlayRun RunFfplay(const std::vector<std::string> &args, char **envp)
{
    PlayRun r;
    const double t0 = NowSeconds();
    const pid_t pid = SpawnQuiet(args, envp);
    if (pid <= 0) {
        r.failure = "cannot start ffplay";
        return r;
    }
    r.ok = Reap(pid, double(g_clipSeconds) + 60, r, t0);
    return r;
}

// The share of perf's samples outside libavcodec, in per cent; -1 when the report cannot be read. The
// report's largest libraries into `top`.
double ShareOutsideLibavcodec(const std::string &perfData, std::string &top)
{
    const ProcessRun report =
        RunProcess({"perf", "report", "-i", perfData, "--stdio", "-q", "--sort", "dso", "--percentage", "relative"},
                   600);
    if (!report.ok)
        return -1;
    double inside = 0, all = 0;
    size_t at = 0;
    while (at < report.output.size()) {
        const size_t end = report.output.find('\n', at);
        const std::string line = report.output.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? report.output.size() : end + 1;
        double pct = 0;
        char dso[512] = {};
        if (std::sscanf(line.c_str(), " %lf%% %511s", &pct, dso) != 2)
            continue;
        if (all == 0 || pct >= 2.0)
            top += (top.empty() ? "" : ", ") + std::string(dso) + " " + std::to_string(int(pct + 0.5)) + " %";
        all += pct;
        if (std::strncmp(dso, "libavcodec.so", 13) == 0)
            inside += pct;
    }
    return all > 0 ? 100.0 * (all - inside) / all : -1;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const char *told = std::getenv("VOKT_BENCH_PROGRAM");
    const std::string program = told && *told ? told : VOKT_PROGRAM;
    if (program.empty() || access(program.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "the program to time is missing: %s\n", program.c_str());
        return 1;
    }
    const std::vector<std::string> only = Only(argc, argv);
    const fs::path work = WorkFolder(argc, argv);
    int rounds = 5, perfRounds = 3;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--rounds")
            rounds = std::max(1, std::atoi(argv[i + 1]));
        if (std::string(argv[i]) == "--perf-rounds")
            perfRounds = std::max(0, std::atoi(argv[i + 1]));
        if (std::string(argv[i]) == "--seconds")
            g_clipSeconds = std::clamp(std::atoi(argv[i + 1]) / 10 * 10, 10, 600);
    }
    fs::create_directories(work);
    const bool perfOk = perfRounds == 0 || RunProcess({"perf", "--version"}).ok;
    if (!perfOk)
        std::printf("perf is missing (Debian: apt-get install linux-perf): the H.264 families' shares are not "
                    "measured\n");

    const std::string length = std::to_string(g_clipSeconds) + "s";
    const std::vector<Family> families = {
        {"dv", "DV", work / ("play_dv_" + length + ".dv"), "<= 0.8"},
        {"hdv", "HDV", work / ("play_hdv_" + length + ".m2t"), "<= 0.6"},
        {"ps", "PS", work / ("play_ps_" + length + ".MOD"), "<= 0.6"},
        {"avchd", "AVCHD", work / ("play_avchd_" + length + ".m2ts"), ""},
        {"mp4", "MP4", work / ("play_mp4_" + length + ".mp4"), ""},
    };
    const std::string cores = PinToSameCores();
    VirtualDisplay display;
    if (!display.Start(kScreenW, kScreenH)) {
        std::fprintf(stderr, "no virtual display (Xvfb)\n");
        return 1;
    }
    Environment ourEnv, ffplayGl, ffplaySoft;
    auto common = ProgramVariables(display, work / "play-home");
    common["SDL_AUDIODRIVER"] = "dummy";
    ourEnv.Build(common);
    ffplayGl.Build(common);
    auto soft = common;
    WithoutOpenGL(soft);
    ffplaySoft.Build(soft);
    std::printf("playback of %s against ffplay; display %s %dx%d; %d rounds on processors %s; %s\n",
                program.c_str(), display.Name().c_str(), kScreenW, kScreenH, rounds,
                cores.empty() ? "(any)" : cores.c_str(), LoadText().c_str());
    std::fflush(stdout);

    bool ok = true;
    for (const Family &f : families) {
        if (!Wanted(only, f.name))
            continue;
        if (!MakeClip(work, f)) {
            std::fprintf(stderr, "%s: cannot make the clip\n", f.name);
            ok = false;
            continue;
        }
        // A first, untimed run: the libraries and the clip in the page cache, and the window's size.
        WarmCache(f.clip);
        const PlayRun first = RunOurs(display.X(), program, f.clip, ourEnv.env.data());
        if (!first.ok) {
            std::printf("%s: our first playback failed: %s\n", f.name, first.failure.c_str());
            ok = false;
            continue;
        }
        const std::vector<std::string> ffplay = {"ffplay", "-v", "error", "-autoexit", "-left", "0", "-top", "0",
                                                 "-x", std::to_string(first.width), "-y",
                                                 std::to_string(first.height), f.clip.string()};
        const std::string load = LoadText();
        std::printf("%s: windows %dx%d (%s)\n", f.name, first.width, first.height, load.c_str());
        std::fflush(stdout);
        std::vector<double> ours, gl, softCpu, ourPeak, softPeak, glPeak;
        bool failed = false;
        for (int r = 0; r < rounds && !failed; ++r) {
            PlayRun o, g, s;
            std::array<std::function<void()>, 3> sides = {
                [&] { o = RunOurs(display.X(), program, f.clip, ourEnv.env.data()); },
                [&] { g = RunFfplay(ffplay, ffplayGl.env.data()); },
                [&] { s = RunFfplay(ffplay, ffplaySoft.env.data()); },
            };
            for (int i = 0; i < 3; ++i) {
                ::sync();
                WarmCache(f.clip);
                sides[size_t((i + r) % 3)]();
            }
            if (!o.ok || !g.ok || !s.ok) {
                std::printf("%s round %d: a playback failed (ours: %s; ffplay: %s; ffplay without OpenGL: %s)\n",
                            f.name, r + 1, o.ok ? "ok" : o.failure.c_str(), g.ok ? "ok" : g.failure.c_str(),
                            s.ok ? "ok" : s.failure.c_str());
                failed = true;
                break;
            }
            ours.push_back(o.cpu);
            gl.push_back(g.cpu);
            softCpu.push_back(s.cpu);
            ourPeak.push_back(double(o.peakKb));
            softPeak.push_back(double(s.peakKb));
            glPeak.push_back(double(g.peakKb));
            std::printf("%s round %d: ours %.2f processor-s (to the window %.2f, then %.2f in %.1f s), peak %ld MiB; "
                        "ffplay %.2f s in %.1f s, peak %ld MiB; without OpenGL %.2f s in %.1f s, peak %ld MiB; "
                        "ours / ffplay %.2f, / without OpenGL %.2f\n",
                        f.name, r + 1, o.cpu, o.startCpu, o.playCpu, o.playWall, o.peakKb / 1024, g.cpu, g.wall,
                        g.peakKb / 1024, s.cpu, s.wall, s.peakKb / 1024, o.cpu / g.cpu, o.cpu / s.cpu);
            std::fflush(stdout);
        }
        if (failed || ours.empty()) {
            ok = false;
            continue;
        }
        char note[256];
        std::snprintf(note, sizeof note, "%d s clip, windows %dx%d; processor-s, median: ours %.2f, ffplay %.2f, "
                                         "without OpenGL %.2f",
                      g_clipSeconds, first.width, first.height, Median(ours), Median(gl), Median(softCpu));
        const std::string timing = "both whole processes, the same window size";
        const std::string id = std::string("play-") + f.name;
        ok = PrintRow({id, std::string("playback processor time, ") + f.title + ", ours ÷ ffplay without OpenGL",
                       "`SDL_RENDER_DRIVER=software SDL_FRAMEBUFFER_ACCELERATION=0 ffplay -autoexit`", timing,
                       f.floor, note, RoundRatios(ours, softCpu, true), true}) &&
             ok;
        PrintRow({id + "-gl", std::string("playback processor time, ") + f.title + ", ours ÷ ffplay as installed",
                  "`ffplay -autoexit` (OpenGL on Mesa's software rasteriser)", timing, "", note,
                  RoundRatios(ours, gl, true), true});
        char peaks[160];
        std::snprintf(peaks, sizeof peaks, "peak MiB, median: ours %.0f, without OpenGL %.0f, as installed %.0f",
                      Median(ourPeak) / 1024, Median(softPeak) / 1024, Median(glPeak) / 1024);
        ok = PrintRow({id + "-mem", std::string("peak memory while playing, ") + f.title +
                                        ", ours ÷ ffplay without OpenGL",
                       "the same ffplay", "peak resident size (VmHWM) of both whole processes", "<= 1.0", peaks,
                       RoundRatios(ourPeak, softPeak, true), true}) &&
             ok;
        if (*f.floor || perfRounds == 0 || !perfOk)
            continue;
        // The H.264 families: our playback's samples outside libavcodec.
        std::vector<double> shares;
        const std::string perfData = (work / "play.perf.data").string();
        for (int r = 0; r < perfRounds; ++r) {
            WarmCache(f.clip);
            const PlayRun o = RunOurs(display.X(), program, f.clip, ourEnv.env.data(), perfData);
            std::string top;
            const double share = o.ok ? ShareOutsideLibavcodec(perfData, top) : -1;
            fs::remove(perfData);
            fs::remove(perfData + ".old");
            std::printf("%s perf round %d: %s, outside libavcodec %.1f %% of our samples (%s)\n", f.name, r + 1,
                        o.ok ? "played" : o.failure.c_str(), share, top.c_str());
            std::fflush(stdout);
            if (share < 0) {
                ok = false;
                break;
            }
            shares.push_back(share);
        }
        ok = PrintRow({id + "-outside", std::string("playback, ") + f.title + ", our time outside libavcodec, % of ours",
                       "(none: H.264 decoding in software on both sides)",
                       "perf record of our whole process, samples by library", "<= 15", note,
                       shares, true}) &&
             ok;
    }
    return ok ? 0 : 2;
}

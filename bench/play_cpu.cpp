// Playback's processor time per family against `ffplay` playing the same 60-second clip in a window of the
// same size as our video window: both whole processes with their windows on the same X display (Xvfb; this
// program starts itself under `xvfb-run` when no display is given), on the same two processors, in
// alternating order, three rounds unless told more. Our side is each family's playback bench in its play
// mode (video window, metadata panel and sound through the player graph, against the graph's clock);
// ffplay plays sound into SDL's dummy driver, as ours has no sound device under Xvfb either. Printed per
// family: every round, the min and median of ours / ffplay in processor time (user and system), whether
// our play mode passed (its own checks of the frames shown, printed above each round), and both sides'
// peak resident size.
//
// Usage: bench_play_cpu [work folder] [--rounds N] [--only dv,hdv,ps,avchd,mp4]
//        (default: bench-media in the current folder; the clips are made there with ffmpeg on first use)
#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "BenchSupport.h"
#include "PsBenchMedia.h"

namespace {

namespace fs = std::filesystem;
using bench::Quoted;
using bench::Shell;

struct Family {
    const char *name;
    fs::path clip;
    std::vector<std::string> ours; // our play mode, the clip last but for trailing options
    int width, height;             // our video window
};

bool MakeMp4Clip(const fs::path &clip)
{
    if (fs::exists(clip))
        return true;
    const fs::path part = clip.parent_path() / (clip.stem().string() + ".part.mp4");
    if (Shell("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -f lavfi "
              "-i sine=sample_rate=48000 -t 60 -c:v libx264 -preset veryfast -b:v 18M -maxrate 18M -bufsize 36M "
              "-g 25 -bf 2 -pix_fmt yuv420p -c:a aac -b:a 192k " +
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
              "-i sine=sample_rate=48000 -t 60 -c:v libx264 -preset veryfast -profile:v high -level 4.0 "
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
    for (int i = 0; i < 6; ++i)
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
                          "testsrc2=size=720x576:rate=25 -f lavfi -i sine=frequency=500:sample_rate=48000 -t 60 "
                          "-target pal-dvd -aspect 16:9 -f dvd " +
                          Quoted(raw.string())) == 0 &&
                    psbench::InjectFile(raw, clip);
    fs::remove(raw);
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    // Both sides need a display: without one, this program runs again under a virtual one.
    const char *display = std::getenv("DISPLAY");
    if (!display || !*display) {
        std::vector<char *> args = {const_cast<char *>("xvfb-run"), const_cast<char *>("-a"),
                                    const_cast<char *>("-s"), const_cast<char *>("-screen 0 1280x1024x24")};
        const std::string self = bench::SelfExe();
        args.push_back(const_cast<char *>(self.c_str()));
        for (int i = 1; i < argc; ++i)
            args.push_back(argv[i]);
        args.push_back(nullptr);
        execvp(args[0], args.data());
        std::perror("xvfb-run");
        return 1;
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    qputenv("SDL_AUDIODRIVER", "dummy");
    // Our play modes run without their own timing probes (see PlaybackTiming.h).
    qputenv("VOKT_BENCH_CPU_ONLY", "1");
    QCoreApplication app(argc, argv);

    const std::vector<std::string> only = bench::Only(argc, argv);
    const fs::path work = bench::WorkFolder(argc, argv);
    const int rounds = bench::Rounds(argc, argv);
    fs::create_directories(work);

    const fs::path here = fs::path(bench::SelfExe()).parent_path();
    auto exe = [&](const char *name) { return (here / name).string(); };
    const fs::path dv = work / "play_dv_60s.dv", hdv = work / "play_hdv_60s.m2t", ps = work / "play_ps_60s.MOD",
                   avchd = work / "play_avchd_60s.m2ts", mp4 = work / "play_mp4_60s.mp4";
    std::vector<Family> families = {
        {"dv", dv, {exe("bench_dv_play"), "--child", dv.string()}, 768, 576},
        {"hdv", hdv, {exe("bench_hdv_play"), "--play", hdv.string()}, 960, 540},
        {"ps", ps, {exe("bench_ps_play"), "--play", ps.string()}, 768, 576},
        {"avchd", avchd, {exe("bench_avchd_play"), "play", avchd.string(), "clock"}, 960, 540},
        {"mp4", mp4, {exe("bench_mp4_play"), "--play", mp4.string(), "90"}, 960, 540},
    };
    const std::string cores = bench::PinToSameCores();
    std::printf("display %s, %d rounds on processors %s\n", std::getenv("DISPLAY"), rounds,
                cores.empty() ? "(any)" : cores.c_str());

    bool ok = true;
    for (const Family &f : families) {
        if (!bench::Wanted(only, f.name))
            continue;
        const bool made = f.clip == dv    ? bench::MakeDvClip(dv, 60)
                          : f.clip == hdv ? MakeHdvClip(work, hdv)
                          : f.clip == ps  ? MakePsClip(ps)
                          : f.clip == avchd ? MakeAvchdClip(avchd)
                                            : MakeMp4Clip(mp4);
        if (!made || !fs::exists(f.ours.front())) {
            std::fprintf(stderr, "%s: cannot make the clip or find %s\n", f.name, f.ours.front().c_str());
            ok = false;
            continue;
        }
        const std::vector<std::string> ffplay = {"ffplay", "-v", "error", "-autoexit", "-left", "0", "-top", "0",
                                                 "-x", std::to_string(f.width), "-y", std::to_string(f.height),
                                                 f.clip.string()};
        const std::string load = bench::LoadText();
        std::vector<double> ours, theirs, timesFfplay;
        long ourPeak = 0, theirPeak = 0;
        int onTime = 0;
        for (int r = 0; r < rounds; ++r) {
            bench::SpawnRun o, t;
            bench::InAlternateOrder(
                r,
                [&] {
                    bench::WarmCache(f.clip);
                    o = bench::Spawn(f.ours);
                },
                [&] {
                    bench::WarmCache(f.clip);
                    t = bench::Spawn(ffplay);
                });
            // Some of our play modes end with a failure status when a frame was late or missing: the time is
            // still the whole playback's, so the round counts and the status is told.
            if (o.cpu <= 0 || t.seconds <= 0) {
                std::fprintf(stderr, "%s round %d: a playback failed (ours %.2f CPU s, ffplay %s)\n", f.name, r + 1,
                             o.cpu, t.seconds > 0 ? "ok" : "failed");
                ok = false;
                break;
            }
            const bool passed = o.seconds > 0;
            onTime += passed ? 1 : 0;
            ours.push_back(o.cpu);
            theirs.push_back(t.cpu);
            timesFfplay.push_back(o.cpu / t.cpu);
            ourPeak = std::max(ourPeak, o.peakKb);
            theirPeak = std::max(theirPeak, t.peakKb);
            std::printf("%s round %d: ours %.2f CPU s (%s), ffplay %.2f CPU s in %.1f s, ours / ffplay %.2f\n",
                        f.name, r + 1, o.cpu, passed ? "its play mode passed" : "its play mode FAILED", t.cpu,
                        t.seconds, o.cpu / t.cpu);
            std::fflush(stdout);
        }
        if (timesFfplay.empty())
            continue;
        std::printf("%s playback, %.0fx%.0f window (%s before, %s after): processor time ours / ffplay min %.2f, "
                    "median %.2f; our play mode passed in %d of %zu rounds; peak resident ours %ld MiB, ffplay %ld MiB "
                    "(x%.2f)\n",
                    f.name, double(f.width), double(f.height), load.c_str(), bench::LoadText().c_str(),
                    *std::min_element(timesFfplay.begin(), timesFfplay.end()), bench::Median(timesFfplay), onTime,
                    timesFfplay.size(), ourPeak / 1024, theirPeak / 1024,
                    theirPeak > 0 ? double(ourPeak) / double(theirPeak) : 0.0);
        std::fflush(stdout);
    }
    return ok ? 0 : 2;
}

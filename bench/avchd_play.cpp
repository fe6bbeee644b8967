// AVCHD clips on two cores, against FFmpeg on the same files in the same run:
// - playing a 60 s 1080-line clip against the clock (video, panel and sound), offscreen: every frame
//   shown, none late; timed against `ffmpeg -re` pacing the same clip (both whole processes);
// - opening: the bytes the index scans read (start, end, one group of pictures) for a 1-minute clip and
//   a 10-minute one (ten copies joined), timed against `ffprobe -show_streams` (both whole processes);
// - decoding the whole 1-minute clip without a clock (picture and panel shown as they come), timed
//   against `ffmpeg -f null` and against FFmpeg turning the same decode into 32-bit RGB (both whole
//   processes); peak memory while decoding, 1 against 10 minutes, next to `ffmpeg -f null`'s peak.
// Rounds alternate our side and FFmpeg's; min and median ratios are printed.
//   bench_avchd_play [rounds]            all of it, 3 rounds or more (clips made with ffmpeg in
//                                        bench-media/, kept)
//   bench_avchd_play open FILE           one index scan: prints the bytes read
//   bench_avchd_play play FILE clock|fast  one playback: prints frames shown, late, and peak memory
#include <QApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QWidget>

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "avchd/AVCClipIndex.h"
#include "avchd/AVCDemultiplexor.h"
#include "avchd/AVCPlayerGraph.h"
#include "avchd/AVCVideoMetaTrans.h"
#include "bench/BenchSupport.h"
#include "bench/PlaybackTiming.h"
#include "foundation/FileAccess.h"
#include "platform/codecs/CodecIds.h"
#include "platform/render/VideoRenderer.h"

namespace fs = std::filesystem;

namespace {

// Counts what the index scans read.
class CountingSource : public CAVCFileSource {
public:
    using CAVCFileSource::CAVCFileSource;
    DWORD ReadAt(int64_t offset, uint8_t* buffer, DWORD n) override
    {
        const DWORD got = CAVCFileSource::ReadAt(offset, buffer, n);
        bytes += got;
        return got;
    }
    int64_t bytes = 0;
};

int64_t PeakRssKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6);
    return 0;
}

int OpenChild(const std::string& path)
{
    UniqueFileHandle f(OpenFileForRead(QString::fromStdString(path)));
    if (!f) return 1;
    CountingSource source(f.get());
    CAVCClipScanner scanner(source);
    AVCClipIndex index;
    const int32_t reason = scanner.Load(index);
    std::printf("%d %lld %lld\n", reason, static_cast<long long>(source.bytes),
                static_cast<long long>(index.dataSize));
    return reason == 0 ? 0 : 2;
}

int PlayChild(int argc, char** argv, const std::string& path, bool clock)
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QWidget owner;
    owner.resize(1000, 700);
    auto* video = new QWidget(&owner);
    video->setGeometry(0, 0, 960, 540);
    auto* meta = new QWidget(&owner);
    meta->setGeometry(0, 560, 960, 137);
    owner.show();

    CAVCPlayerGraph graph;
    graph.m_hwndVideo = video;
    graph.m_hwndMeta = meta;
    graph.m_hwndOwner = &owner;
    graph.SetNotifyWindow(&owner, WM_APP + 3);
    // Without a clock the sound would still pace the graph: the fast run decodes picture and panel only.
    graph.m_audioOn = clock;
    HRESULT hr = graph.Build(QString::fromStdString(path), 5, CLSID_OwnAvcDecoder,
                             QStringLiteral("Intel QuickSync AVC/H.264 Video Decoder"), CLSID_FfmpegAc3Decoder,
                             QStringLiteral("FFmpeg AC-3 Audio Decoder"), 700, 100);
    if (FAILED(hr)) {
        std::fprintf(stderr, "build failed: %s\n", graph.ErrorText().toUtf8().constData());
        return 1;
    }
    auto filter = ComPtr<IGraphBuilder>(graph.Graph()).As<IMediaFilter>();
    if (!clock) filter->SetSyncSource(nullptr);
    auto* renderer = dynamic_cast<vokt::render::CVideoRendererBase*>(graph.VideoRenderer());
    const AVCClipIndex& ix = graph.Demux()->Index();
    const REFERENCE_TIME period = REFERENCE_TIME(ix.frameDuration) * 1000 / 9; // 100 ns
    if (!renderer || FAILED(graph.Pause())) {
        std::fprintf(stderr, "could not pause: %s\n", graph.ErrorText().toUtf8().constData());
        return 1;
    }
    // The pause goes back to the picture on screen (a seek): the run starts once that picture is back,
    // and against the clock a user's moment later (the decode without a clock is timed whole).
    OAFilterState state = 0;
    for (int i = 0; i < 1000 && (renderer->FramesPresented() < 1 || graph.GetState(&state) != S_OK); ++i)
        QThread::msleep(10);
    if (clock) bench::WaitAsAUserBeforePlay();
    const auto ready = renderer->PicturesWaiting();
    // Lateness is read as the renderer reads it: the graph clock against the shown picture's time. The
    // run's start is taken just before Run, a little early, so a picture counts, if anything, later
    // than it was.
    ComPtr<IReferenceClock> refClock;
    filter->GetSyncSource(&refClock);
    REFERENCE_TIME runStart = 0;
    if (refClock) refClock->GetTime(&runStart);
    const REFERENCE_TIME clockMinusSteady = runStart - bench::CStallProbe::SteadyNow();
    const int64_t cued = renderer->FramesPresented();
    bench::CStallProbe probe{std::chrono::microseconds(period / 10)};
    if (FAILED(graph.Run())) {
        std::fprintf(stderr, "could not run: %s\n", graph.ErrorText().toUtf8().constData());
        return 1;
    }
    QElapsedTimer wall;
    wall.start();
    int64_t seen = cued, late = 0;
    REFERENCE_TIME worst = 0, driftLow = 0, driftHigh = 0;
    bool complete = false;
    while (!complete && wall.elapsed() < 3600000) {
        bench::Pump(1, 2);
        const int64_t now = renderer->FramesPresented();
        if (now > seen && refClock) {
            REFERENCE_TIME t = 0;
            refClock->GetTime(&t);
            const REFERENCE_TIME shownAt = renderer->CurrentImageTime();
            // Pictures shown since the last look are counted as shown now (the latest one exactly).
            for (int64_t n = now; n > seen; --n) {
                const REFERENCE_TIME lateBy = (t - runStart) - (shownAt - (now - n) * period);
                worst = std::max(worst, lateBy);
                if (lateBy > period) ++late;
            }
        }
        seen = now;
        if (refClock) {
            // How far the graph clock strays from the steady clock (an audio clock follows the sound).
            REFERENCE_TIME c = 0;
            refClock->GetTime(&c);
            const REFERENCE_TIME drift = c - bench::CStallProbe::SteadyNow() - clockMinusSteady;
            driftLow = std::min(driftLow, drift);
            driftHigh = std::max(driftHigh, drift);
        }
        long code = 0;
        LONG_PTR p = 0;
        if (graph.GetGraphEvent(&code, &p) && (code == EC_COMPLETE || code == EC_ERRORABORT)) complete = true;
    }
    probe.Stop();
    std::fprintf(stderr, "graph clock against the steady clock: %+.1f to %+.1f ms\n", double(driftLow) / 1e4,
                 double(driftHigh) / 1e4);
    const int64_t panels = graph.Overlay() ? graph.Overlay()->PicturesDrawn() : 0;
    // The renderers' own account of the run, read before the stop clears it.
    auto* panelRenderer = dynamic_cast<vokt::render::CVideoRendererBase*>(graph.MetaRenderer());
    const auto videoTimes = renderer->PresentationTimeliness();
    const auto panelTimes = panelRenderer ? panelRenderer->PresentationTimeliness()
                                          : vokt::render::CVideoRendererBase::Timeliness{};
    const int64_t presentedLate = videoTimes.LaterThan(period);
    const auto videoAccount = bench::AccountForLate(videoTimes, probe, period, clockMinusSteady, "video");
    const auto panelAccount = bench::AccountForLate(panelTimes, probe, period, clockMinusSteady, "panel");
    graph.Stop();
    // The pause shows the first picture (twice, as it re-seeks); the run shows each of the others once.
    // First line: pictures, panels, late as seen here, peak KiB, seconds, worst ms as seen here, late as
    // the renderer presented them, its worst ms, the panels' late and worst ms, the machine's stalls and
    // worst ms; of the late pictures, those handed over after their time and those shown late, and those
    // the machine's stalls do not account for (pictures, then panels); the pictures ready at the run.
    const int64_t pictures = cued > 0 ? seen - cued + 1 : seen;
    std::printf("%lld %lld %lld %lld %.3f %.1f %lld %.1f %lld %.1f %lld %.1f %lld %lld %lld %lld %lld\n",
                static_cast<long long>(pictures),
                static_cast<long long>(panels), static_cast<long long>(late), static_cast<long long>(PeakRssKiB()),
                double(wall.elapsed()) / 1000, double(worst) / 10000, static_cast<long long>(presentedLate),
                double(videoTimes.worst) / 10000, static_cast<long long>(panelTimes.LaterThan(period)),
                double(panelTimes.worst) / 10000, static_cast<long long>(probe.Stalls()), probe.WorstMs(),
                static_cast<long long>(videoAccount.upstream), static_cast<long long>(videoAccount.presenter),
                static_cast<long long>(videoAccount.unaccounted), static_cast<long long>(panelAccount.unaccounted),
                static_cast<long long>(ready));
    return complete ? 0 : 2;
}

// ---- the parent

struct Timed {
    int rc = -1;
    double seconds = 0;
    long peakKiB = 0; // of the child, from the kernel's accounting
    std::string out;
};

Timed RunTimed(const std::string& cmd)
{
    Timed r;
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid = 0;
    int pipefd[2];
    if (pipe(pipefd) != 0) return r;
    pid = fork();
    if (pid == 0) {
        dup2(pipefd[1], 1);
        close(pipefd[0]);
        close(pipefd[1]);
        execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(pipefd[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0) r.out.append(buf, size_t(n));
    close(pipefd[0]);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.peakKiB = usage.ru_maxrss;
    return r;
}

int Shell(const std::string& cmd)
{
    const int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void PrintRatios(const char* what, const std::vector<double>& ratios)
{
    std::printf("%-44s min %.3f  median %.3f\n", what, *std::min_element(ratios.begin(), ratios.end()),
                Median(ratios));
}

// Keeps this process and its children on two cores.
void UseTwoCores()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
    cpu_set_t two;
    CPU_ZERO(&two);
    int taken = 0;
    for (int c = 0; c < CPU_SETSIZE && taken < 2; ++c)
        if (CPU_ISSET(c, &allowed)) {
            CPU_SET(c, &two);
            ++taken;
        }
    sched_setaffinity(0, sizeof two, &two);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 3 && std::string(argv[1]) == "open") return OpenChild(argv[2]);
    if (argc >= 4 && std::string(argv[1]) == "play") return PlayChild(argc, argv, argv[2], std::string(argv[3]) == "clock");

    setvbuf(stdout, nullptr, _IOLBF, 0); // each line as it comes: a long run may be cut short
    const int rounds = argc >= 2 ? std::max(3, std::atoi(argv[1])) : 3;
    UseTwoCores();
    const fs::path self = fs::read_symlink("/proc/self/exe");
    const fs::path dir = self.parent_path() / "bench-media";
    fs::create_directories(dir);
    const fs::path minute = dir / "avchd_60s.m2ts", tenMinutes = dir / "avchd_10min.m2ts";
    if (!fs::exists(minute)) {
        std::printf("making a 60 s 1080-line clip with ffmpeg in %s ...\n", dir.c_str());
        const fs::path part = dir / "avchd_60s.part.m2ts";
        if (Shell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -f lavfi -i "
                  "sine=sample_rate=48000 -t 60 -c:v libx264 -preset veryfast -profile:v high -level 4.0 "
                  "-pix_fmt yuv420p -g 25 -bf 2 -b:v 10M -maxrate 15M -bufsize 8M -c:a ac3 -b:a 256k -ac 2 -f mpegts "
                  "-mpegts_m2ts_mode 1 -streamid 0:0x1011 -streamid 1:0x1100 '" +
                  part.string() + "'") != 0)
            return 1;
        fs::rename(part, minute);
    }
    if (!fs::exists(tenMinutes)) {
        // Ten recordings joined, as a camera's clips are when copied end to end.
        const fs::path part = dir / "avchd_10min.part.m2ts";
        std::string cmd = "cat";
        for (int i = 0; i < 10; ++i) cmd += " '" + minute.string() + "'";
        if (Shell(cmd + " > '" + part.string() + "'") != 0) return 1;
        fs::rename(part, tenMinutes);
    }
    const std::string me = "'" + self.string() + "' ";
    const std::string one = "'" + minute.string() + "'", ten = "'" + tenMinutes.string() + "'";

    // The pictures of the minute, as FFmpeg counts them.
    const Timed counted = RunTimed("ffprobe -v error -select_streams v -count_packets -show_entries "
                                   "stream=nb_read_packets -of csv=p=0 " + one);
    const long long pictures = std::atoll(counted.out.c_str());
    std::printf("the 1-minute clip holds %lld pictures\n", pictures);

    std::vector<double> openRatio1, openRatio10, playRatio, rssOurs, rssVsFfmpeg, decodeRatio, decodeRgbRatio;
    bool allShown = true;
    for (int round = 0; round < rounds; ++round) {
        std::printf("round %d\n", round + 1);
        // Opening: our index scans against ffprobe, the short and the long clip.
        for (const auto& [file, ratios] : {std::pair{one, &openRatio1}, std::pair{ten, &openRatio10}}) {
            const Timed ours = RunTimed(me + "open " + file);
            const Timed probe = RunTimed("ffprobe -v error -show_streams -show_format " + file + " > /dev/null");
            long long reason = -1, read = 0, size = 0;
            std::sscanf(ours.out.c_str(), "%lld %lld %lld", &reason, &read, &size);
            std::printf("  open %-10s reason %lld, read %lld of %lld bytes (%.3f %%), %.3f s; ffprobe %.3f s\n",
                        file == one ? "1 min" : "10 min", reason, read, size, 100.0 * double(read) / double(size),
                        ours.seconds, probe.seconds);
            ratios->push_back(ours.seconds / probe.seconds);
        }
        // Playing the minute against the clock, and FFmpeg pacing it.
        const Timed play = RunTimed(me + "play " + one + " clock");
        const Timed paced = RunTimed("ffmpeg -nostdin -v error -re -i " + one + " -f null -");
        long long shown = 0, panels = 0, late = 0, peak = 0, presentedLate = -1, panelsLate = -1, stalls = 0;
        long long upstream = 0, presenter = 0, unaccounted = -1, panelsUnaccounted = -1, ready = 0;
        double seconds = 0, worst = 0, presentedWorst = 0, panelsWorst = 0, stallWorst = 0;
        std::sscanf(play.out.c_str(),
                    "%lld %lld %lld %lld %lf %lf %lld %lf %lld %lf %lld %lf %lld %lld %lld %lld %lld", &shown,
                    &panels, &late, &peak, &seconds, &worst, &presentedLate, &presentedWorst, &panelsLate,
                    &panelsWorst, &stalls, &stallWorst, &upstream, &presenter, &unaccounted, &panelsUnaccounted,
                    &ready);
        std::printf("  play 1 min: %lld of %lld frames shown, %lld panels, %.2f s; ffmpeg -re %.2f s; %lld pictures "
                    "ready at play\n"
                    "    late by more than one period as presented (renderer, graph clock): %lld pictures (worst %.1f "
                    "ms), %lld panels (worst %.1f ms)\n"
                    "    late as seen by the window thread's poll: %lld (worst %.1f ms)\n"
                    "    the machine: a sleeping thread woke more than one period late %lld times (worst %.1f ms)\n"
                    "    of the late pictures: %lld handed over after their time, %lld waiting in time; not accounted "
                    "for by the machine's stalls: %lld pictures, %lld panels\n",
                    shown, pictures, panels, play.seconds, paced.seconds, ready, presentedLate, presentedWorst,
                    panelsLate, panelsWorst, late, worst, stalls, stallWorst, upstream, presenter, unaccounted,
                    panelsUnaccounted);
        if (play.rc != 0 || shown != pictures || panels < pictures || presentedLate != 0 || panelsLate != 0)
            allShown = false;
        playRatio.push_back(play.seconds / paced.seconds);
        // Peak memory decoding without a clock: 1 against 10 minutes, and FFmpeg on the same files.
        long long peaks[2] = {0, 0};
        long ffPeaks[1] = {0};
        // FFmpeg's decode of the ten minutes is left out: its memory is flat by design, and on two busy
        // cores it would double the run.
        // The minute decoded by us and by FFmpeg (as it is, and into RGB32 as ours is for the screen), the
        // order alternating by round; then our ten minutes.
        Timed fast, ff, ffRgb;
        const auto oursOne = [&] { fast = RunTimed(me + "play " + one + " fast"); };
        const auto theirsOne = [&] {
            ff = RunTimed("ffmpeg -nostdin -v error -i " + one + " -map 0:v -f null -");
            ffRgb = RunTimed("ffmpeg -nostdin -v error -i " + one + " -map 0:v -pix_fmt bgra -f null -");
        };
        bench::InAlternateOrder(round, oursOne, theirsOne);
        std::sscanf(fast.out.c_str(), "%lld %lld %lld %lld %lf", &shown, &panels, &late, &peaks[0], &seconds);
        std::printf("  decode 1 min : %lld frames in %.2f s, peak %lld KiB\n", shown, fast.seconds, peaks[0]);
        ffPeaks[0] = ff.peakKiB;
        std::printf("  decode 1 min : ffmpeg %.2f s, peak %ld KiB; into RGB32 %.2f s\n", ff.seconds, ff.peakKiB,
                    ffRgb.seconds);
        rssVsFfmpeg.push_back(double(peaks[0]) / double(ffPeaks[0]));
        decodeRatio.push_back(fast.seconds / ff.seconds);
        decodeRgbRatio.push_back(fast.seconds / ffRgb.seconds);
        const Timed tenFast = RunTimed(me + "play " + ten + " fast");
        std::sscanf(tenFast.out.c_str(), "%lld %lld %lld %lld %lf", &shown, &panels, &late, &peaks[1], &seconds);
        std::printf("  decode 10 min: %lld frames in %.2f s, peak %lld KiB\n", shown, tenFast.seconds, peaks[1]);
        rssOurs.push_back(double(peaks[1]) / double(peaks[0]));
    }
    std::printf("\n");
    PrintRatios("open 1 min, ours / ffprobe (time)", openRatio1);
    PrintRatios("open 10 min, ours / ffprobe (time)", openRatio10);
    PrintRatios("play 1 min, ours / ffmpeg -re (time)", playRatio);
    PrintRatios("decode 1 min, ours / ffmpeg -f null (time)", decodeRatio);
    PrintRatios("decode 1 min, ours / ffmpeg into RGB32 (time)", decodeRgbRatio);
    PrintRatios("peak memory 10 min / 1 min, ours", rssOurs);
    PrintRatios("peak memory 1 min, ours / ffmpeg", rssVsFfmpeg);
    const bool flat = Median(rssOurs) <= 1.10;
    std::printf("every frame shown, none late: %s; memory independent of length (within 10 %%): %s\n",
                allShown ? "yes" : "no", flat ? "yes" : "no");
    return allShown && flat ? 0 : 2;
}

// HDV reading and playback, in one run:
//  1. the demultiplexer alone (its worker into null renderers, no clock) on a file of at least 1 GiB
//     against `ffmpeg -copy_unknown -i F -map 0 -c copy -f null -`, both timed as whole processes, alternating for
//     several rounds: min and median of ffmpeg's time over ours (floor 1.0x);
//  2. the peak resident memory of the demultiplexer alone on a 0.5 GiB and a 2 GiB file (within 10 %);
//  3. playback of a 60-second 1080 file through the HDV player graph against the graph's clock,
//     offscreen, on two cores: frames shown and frames more than a frame period late (none allowed).
// The files are the test media maker's 10-second camera file, joined to the lengths needed, in /tmp.
//   bench_hdv_play [rounds]            the whole benchmark (3 rounds by default)
//   bench_hdv_play --demux FILE        one demultiplexer run (the process the benchmark times)
//   bench_hdv_play --play FILE         the playback part alone
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <QWidget>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "hdv/M2TDemultiplexor.h"
#include "hdv/M2TPlayerGraph.h"
#include "hdv/M2TVideoMetaTrans.h"
#include "bench/BenchSupport.h"
#include "bench/PlaybackTiming.h"
#include "platform/codecs/CodecIds.h"
#include "platform/graph/FilterCatalogue.h"
#include "platform/graph/FilterGraph.h"
#include "platform/render/VideoRenderer.h"

namespace fs = std::filesystem;

namespace {

int DemuxOnly(const char* path)
{
    ComPtr<M2TDemultiplexor> demux(new M2TDemultiplexor);
    int32_t reason = -1;
    demux->Load(QString::fromUtf8(path), &reason);
    if (reason != 0) return 10 + reason;
    ComPtr<IGraphBuilder> graph;
    CreateFilterGraph(&graph);
    graph.As<IMediaFilter>()->SetSyncSource(nullptr);
    graph->AddFilter(demux.Get(), "M2T Reader");
    for (int i = 0; i < 3; ++i) {
        ComPtr<IBaseFilter> sink;
        if (FAILED(CoCreateInstance(CLSID_NullRenderer, sink)) || !sink) return 3;
        graph->AddFilter(sink.Get(), QString("Null Renderer %1").arg(i));
        ComPtr<IPin> in;
        ComPtr<IEnumPins> e;
        sink->EnumPins(&e);
        ULONG got = 0;
        e->Next(1, &in, &got);
        if (FAILED(graph->ConnectDirect(demux->GetPin(i), in.Get(), nullptr))) return 4;
    }
    auto events = graph.As<IMediaEventEx>();
    graph.As<IMediaControl>()->Run();
    for (;;) {
        long code = 0;
        LONG_PTR p1 = 0, p2 = 0;
        if (SUCCEEDED(events->GetEvent(&code, &p1, &p2, 1000))) {
            events->FreeEventParams(code, p1, p2);
            if (code == EC_COMPLETE) break;
        }
    }
    graph.As<IMediaControl>()->Stop();
    return 0;
}

struct Run {
    double seconds = 0;
    long maxRssKb = 0;
    int status = -1;
};

// Runs the command as a child process; its wall time and peak resident memory.
Run Measure(const std::vector<std::string>& args)
{
    Run r;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (!std::getenv("VOKT_BENCH_VERBOSE")) {
            FILE* null = std::fopen("/dev/null", "w");
            if (null) dup2(fileno(null), 2);
        }
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.maxRssKb = usage.ru_maxrss;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// The file of `copies` times the camera recording, made once.
std::string Joined(const std::string& dir, const std::string& source, int copies)
{
    const std::string path = dir + "/joined_" + std::to_string(copies) + ".m2t";
    if (fs::exists(path) && fs::file_size(path) == fs::file_size(source) * size_t(copies)) return path;
    FILE* out = std::fopen(path.c_str(), "wb");
    std::vector<char> buf(1 << 20);
    for (int i = 0; i < copies && out; ++i) {
        FILE* in = std::fopen(source.c_str(), "rb");
        size_t n;
        while (in && (n = std::fread(buf.data(), 1, buf.size(), in)) > 0) std::fwrite(buf.data(), 1, n, out);
        if (in) std::fclose(in);
    }
    if (out) std::fclose(out);
    return path;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

int Playback(const std::string& path, int argc, char** argv)
{
    // Two cores, as the slowest machine the program is tested on: the first two this process may use.
    cpu_set_t allowed, set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        int taken = 0;
        for (int c = 0; c < CPU_SETSIZE && taken < 2; ++c)
            if (CPU_ISSET(c, &allowed)) {
                CPU_SET(c, &set);
                ++taken;
            }
        sched_setaffinity(0, sizeof(set), &set);
    }
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QWidget owner;
    owner.resize(1000, 800);
    auto* video = new QWidget(&owner);
    video->setGeometry(0, 0, 960, 540);
    auto* meta = new QWidget(&owner);
    meta->setGeometry(0, 560, 800, 100);
    owner.show();
    CM2TPlayerGraph graph;
    graph.m_hwndVideo = video;
    graph.m_hwndMeta = meta;
    graph.m_hwndOwner = &owner;
    graph.SetNotifyWindow(&owner, WM_APP + 2);
    graph.SetDateFormat(1, 90);
    graph.SetMetaSource(2);
    HRESULT hr = graph.Build(QStringLiteral("DTV-DVD Video Decoder"), QString::fromStdString(path), 2,
                             CLSID_CMPEG2VidDecoderDS, 700, 100);
    if (FAILED(hr)) {
        std::fprintf(stderr, "build failed: %s\n", graph.ErrorText().toUtf8().constData());
        return 1;
    }
    auto* renderer = dynamic_cast<vokt::render::CVideoRendererBase*>(graph.VideoRenderer());
    if (!renderer || graph.Pause() != S_OK) {
        std::fprintf(stderr, "could not pause: %s\n", graph.ErrorText().toUtf8().constData());
        return 1;
    }
    // The pause goes back to the picture on screen: the graph is cued again once that picture is back,
    // as it is long before a user presses play; a run started before that would count the refill as late.
    auto control = ComPtr<IGraphBuilder>(graph.Graph()).As<IMediaControl>();
    OAFilterState paused = 0;
    for (int i = 0; i < 100 && control && control->GetState(100, &paused) != S_OK; ++i) {
    }
    bench::WaitAsAUserBeforePlay();
    const auto ready = renderer->PicturesWaiting();
    const int64_t cued = renderer->FramesPresented();
    // The paused picture (the first) is on screen: the run shows the ones after it.
    const int64_t first = cued > 0 ? 1 : 0;
    const double period = 1001.0 / 30.0; // ms
    bench::CStallProbe probe{std::chrono::microseconds(int64_t(period * 1000))};
    ComPtr<IReferenceClock> refClock;
    ComPtr<IGraphBuilder>(graph.Graph()).As<IMediaFilter>()->GetSyncSource(&refClock);
    REFERENCE_TIME clockNow = 0;
    if (refClock) refClock->GetTime(&clockNow);
    const REFERENCE_TIME clockMinusSteady = clockNow - bench::CStallProbe::SteadyNow();
    if (FAILED(graph.Run())) return 1;
    QElapsedTimer wall;
    wall.start();
    int64_t seen = 0, late = 0;
    double worst = 0;
    bool complete = false;
    while (!complete && wall.elapsed() < 180000) {
        bench::Pump(2, 5);
        const int64_t now = renderer->FramesPresented() - cued;
        const double t = double(wall.elapsed());
        for (int64_t n = seen; n < now; ++n) {
            // Each join of two 300-picture recordings puts the next one three frame periods after the
            // last anchor (picture 299), two periods later than one picture after it.
            const int64_t k = n + first;
            const double due = double(k + 2 * (k / 300)) * period;
            worst = std::max(worst, t - due);
            if (t - due > 2 * period + 100.0) { // 100 ms for the first frame's run lead
                ++late;
                if (std::getenv("VOKT_BENCH_VERBOSE")) std::printf("late: picture %lld by %.0f ms\n", (long long)n, t - due);
            }
        }
        seen = std::max(seen, now);
        long code = 0;
        LONG_PTR p = 0;
        if (graph.GetGraphEvent(&code, &p) && code == EC_COMPLETE) complete = true;
    }
    const double seconds = double(wall.elapsed()) / 1000.0;
    probe.Stop();
    auto* panelRenderer = dynamic_cast<vokt::render::CVideoRendererBase*>(graph.MetaRenderer());
    const int64_t panels = panelRenderer ? panelRenderer->FramesPresented() : 0;
    std::printf("playback   60 s file: %lld frames shown, %lld panels, %.2f s, %s; %lld pictures ready at play\n",
                static_cast<long long>(seen + first), static_cast<long long>(panels), seconds,
                complete ? "completed" : "NOT completed", static_cast<long long>(ready));
    const int64_t presentedLate = bench::PrintTimeliness("pictures as presented", renderer, period);
    const int64_t panelsLate = bench::PrintTimeliness("panels as presented", panelRenderer, period);
    std::printf("  as seen by the window thread's poll: %lld more than two periods and 100 ms late (worst %.0f ms)\n",
                static_cast<long long>(late), worst);
    bench::PrintStalls(probe, period);
    const REFERENCE_TIME periodRt = REFERENCE_TIME(period * 10000.0);
    const auto videoAccount =
        bench::AccountForLate(renderer->PresentationTimeliness(), probe, periodRt, clockMinusSteady, "video");
    const auto panelAccount = panelRenderer ? bench::AccountForLate(panelRenderer->PresentationTimeliness(), probe,
                                                                    periodRt, clockMinusSteady, "panel")
                                            : bench::LateAccount{};
    std::printf("  of the late pictures: %lld handed over after their time, %lld waiting in time; not accounted for "
                "by the machine's stalls: %lld pictures, %lld panels\n",
                static_cast<long long>(videoAccount.upstream), static_cast<long long>(videoAccount.presenter),
                static_cast<long long>(videoAccount.unaccounted), static_cast<long long>(panelAccount.unaccounted));
    graph.Stop();
    const bool pass = complete && presentedLate == 0 && panelsLate == 0;
    std::printf("  [%s]\n", pass ? "PASS" : "FAIL");
    return pass ? 0 : 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::string(argv[1]) == "--demux") return DemuxOnly(argv[2]);
    if (argc == 3 && std::string(argv[1]) == "--play") return Playback(argv[2], argc, argv);
    const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 3;
    const std::string self = fs::canonical("/proc/self/exe").string();
    const std::string maker = (fs::path(VOKT_SOURCE_DIR) / "tests/media/make-hdv.sh").string();
    const std::string dir = "/tmp/vokt_bench_hdv";
    fs::create_directories(dir);
    const std::string camera = dir + "/hdv1080.m2t";
    if (!fs::exists(camera) && std::system(("bash '" + maker + "' " + dir + " >/dev/null").c_str()) != 0) {
        std::fprintf(stderr, "could not make the camera file with %s\n", maker.c_str());
        return 1;
    }
    const double gib = 1024.0 * 1024 * 1024;
    const auto size = double(fs::file_size(camera));
    const std::string half = Joined(dir, camera, int(0.5 * gib / size) + 1);
    const std::string one = Joined(dir, camera, int(gib / size) + 1);
    const std::string two = Joined(dir, camera, int(2 * gib / size) + 1);

    // 1. Throughput, both sides whole processes, alternating.
    std::vector<double> ratios;
    double oursBest = 1e9, ffBest = 1e9;
    bench::WarmCache(one); // both sides read from the page cache, whichever runs first
    for (int r = 0; r < rounds; ++r) {
        Run ours, ff;
        // The camera-data stream has a type ffmpeg does not know: -copy_unknown keeps it among the copied.
        bench::InAlternateOrder(
            r, [&] { ours = Measure({self, "--demux", one}); },
            [&] {
                ff = Measure({"ffmpeg", "-nostdin", "-v", "error", "-copy_unknown", "-i", one, "-map", "0", "-c",
                              "copy", "-f", "null", "-"});
            });
        if (ours.status != 0 || ff.status != 0) {
            std::fprintf(stderr, "a run failed (ours %d, ffmpeg %d)\n", ours.status, ff.status);
            return 1;
        }
        oursBest = std::min(oursBest, ours.seconds);
        ffBest = std::min(ffBest, ff.seconds);
        ratios.push_back(ff.seconds / ours.seconds);
    }
    const double minRatio = *std::min_element(ratios.begin(), ratios.end());
    std::printf("demux      %.2f GiB: ours %.2f s, ffmpeg -c copy %.2f s (best of %d); ffmpeg/ours min %.2fx "
                "median %.2fx  [%s]\n",
                double(fs::file_size(one)) / gib, oursBest, ffBest, rounds, minRatio, Median(ratios),
                minRatio >= 1.0 ? "PASS" : "FAIL");

    // 2. Peak memory does not grow with the file.
    const Run small = Measure({self, "--demux", half});
    const Run large = Measure({self, "--demux", two});
    const double growth = double(large.maxRssKb) / double(std::max(1L, small.maxRssKb));
    std::printf("memory     peak RSS %.2f GiB file %ld KiB, %.2f GiB file %ld KiB, ratio %.3f  [%s]\n",
                double(fs::file_size(half)) / gib, small.maxRssKb, double(fs::file_size(two)) / gib,
                large.maxRssKb, growth, growth <= 1.10 ? "PASS" : "FAIL");

    // 3. Playback against the clock (a child, so the two-core limit stays with it).
    const std::string sixty = Joined(dir, camera, 6);
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        const int rc = Playback(sixty, argc, argv);
        std::fflush(stdout);
        _exit(rc);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const bool played = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return minRatio >= 1.0 && growth <= 1.10 && played ? 0 : 2;
}

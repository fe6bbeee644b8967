// DV playback against the clock: a 625/50 raw DV file of at least 2 GiB played through the DV player graph (decoded
// video in one window, metadata panel in the other, audio through the audio renderer) with the graph's
// clock, offscreen. A frame is late when it is shown more than one frame period after its time. For
// comparison, in the same run, `ffmpeg -i FILE -f null -` decodes the same file; both sides run as
// whole processes (ours is this program started again for one playback), in alternating order, for at
// least 3 rounds. Prints every round (frames shown, late, play time) and the min and median ratios of
// the CPU time ffmpeg / ours, then our peak resident size on that file against that on a 0.5 GiB one,
// which must stay within 10 %.
//
// Usage: bench_dv_play [file.dv | work folder] [--rounds N]   (default: bench-media in the current
// folder, where the inputs are made on first use and kept; a given file skips the memory check)
#include <QApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "bench/PlaybackTiming.h"
#include "dv/DVPlayerGraph.h"
#include "dv/DVVideoMetaTrans.h"
#include "platform/render/VideoRenderer.h"

namespace {

// Plays the file in this process: the child side of a round. Prints "frames shown late panels".
int PlayChild(const std::string& path)
{
    QWidget owner;
    owner.resize(800, 700);
    auto* video = new QWidget(&owner);
    video->setGeometry(0, 0, 768, 576);
    auto* meta = new QWidget(&owner);
    meta->setGeometry(0, 580, 768, 100);
    owner.show();

    CDVPlayerGraph graph;
    graph.m_hwndVideo = video;
    graph.m_hwndMeta = meta;
    graph.m_hwndOwner = &owner;
    graph.SetNotifyWindow(&owner, WM_APP + 1);
    HRESULT hr = graph.Build(QString::fromStdString(path), 0, DVFT_RAW_DV, 2, 0, 1, 90, 0, false, 700, 100);
    if (FAILED(hr)) {
        std::fprintf(stderr, "build failed: %s (0x%08x)\n", graph.ErrorText().toUtf8().constData(), unsigned(hr));
        return 1;
    }
    int64_t frames = 0;
    graph.GetFrameCount(&frames);
    auto* renderer = dynamic_cast<vokt::render::CVideoRendererBase*>(graph.VideoRenderer());
    if (!renderer || FAILED(graph.Pause())) {
        std::fprintf(stderr, "could not pause: %s\n", graph.ErrorText().toUtf8().constData());
        return 1;
    }
    // Frame 0 is shown when paused; frame n is due n periods after the run starts, and late when it is
    // first seen (polled every millisecond) more than one period after that.
    const double period = double(graph.FrameDuration()) / 10000.0; // ms
    QElapsedTimer wall;
    wall.start();
    bench::CStallProbe probe{std::chrono::microseconds(int64_t(period * 1000))};
    if (FAILED(graph.Run())) {
        std::fprintf(stderr, "could not run: %s\n", graph.ErrorText().toUtf8().constData());
        return 1;
    }
    int64_t seen = renderer->FramesPresented(), late = 0;
    bool complete = false;
    // Real time plus a minute for the start and the end.
    const qint64 limit = qint64(double(frames) * period) + 60000;
    while (!complete && wall.elapsed() < limit) {
        bench::Pump(1, 1);
        const int64_t now = renderer->FramesPresented();
        const double t = double(wall.nsecsElapsed()) / 1e6;
        // (Not counted at the processor-time bench's coarser pace: the renderer's own account stands.)
        for (int64_t n = seen; n < now && !bench::CpuOnly(); ++n)
            if (t - double(n) * period > period) ++late;
        seen = now;
        long code = 0;
        LONG_PTR p = 0;
        if (graph.GetGraphEvent(&code, &p) && code == EC_COMPLETE) complete = true;
    }
    probe.Stop();
    const int64_t shown = renderer->FramesPresented();
    const int64_t panels = graph.MetaFilter() ? graph.MetaFilter()->FramesDrawn() : 0;
    // The renderers' own account, read before the stop clears it.
    auto* panelRenderer = dynamic_cast<vokt::render::CVideoRendererBase*>(graph.MetaRenderer());
    const auto videoTimes = renderer->PresentationTimeliness();
    const auto panelTimes =
        panelRenderer ? panelRenderer->PresentationTimeliness() : vokt::render::CVideoRendererBase::Timeliness{};
    const auto periodTime = REFERENCE_TIME(period * 10000);
    graph.Stop();
    bench::ReportOwnPeak();
    // frames shown late(poll) panels late(presented) worst-ms panels-late panels-worst-ms stalls stall-worst-ms
    std::printf("%lld %lld %lld %lld %lld %.1f %lld %.1f %lld %.1f\n", static_cast<long long>(frames),
                static_cast<long long>(shown), static_cast<long long>(late), static_cast<long long>(panels),
                static_cast<long long>(videoTimes.LaterThan(periodTime)), double(videoTimes.worst) / 10000,
                static_cast<long long>(panelTimes.LaterThan(periodTime)), double(panelTimes.worst) / 10000,
                static_cast<long long>(probe.Stalls()), probe.WorstMs());
    return complete && shown == frames ? 0 : 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (argc == 3 && std::string(argv[1]) == "--child") return PlayChild(argv[2]);
#if defined(__SANITIZE_ADDRESS__)
    std::printf("note: built with sanitizers; build the Release configuration for meaningful numbers\n");
#endif
    const bench::fs::path given = bench::WorkFolder(argc, argv);
    bench::fs::path file = given, shortFile;
    if (!bench::fs::is_regular_file(given) &&
        (!bench::MakeBigRawDv(given, file) || !bench::MakeBigRawDv(given, shortFile, bench::kShortDvBytes)))
        return 1;
    const int rounds = bench::Rounds(argc, argv);
    bench::WarmCache(file);

    std::vector<double> ours, theirs;
    long peakLong = 0;
    bool ok = true;
    for (int r = 0; r < rounds; ++r) {
        auto runOurs = [&] {
            const auto p = bench::RunProcess({bench::SelfExe(), "--child", file.string()});
            long long frames = 0, shown = 0, late = 0, panels = 0, presentedLate = -1, panelsLate = -1, stalls = 0;
            double worst = 0, panelsWorst = 0, stallWorst = 0;
            std::sscanf(p.output.c_str(), "%lld %lld %lld %lld %lld %lf %lld %lf %lld %lf", &frames, &shown, &late,
                        &panels, &presentedLate, &worst, &panelsLate, &panelsWorst, &stalls, &stallWorst);
            std::printf("round %d: %lld frames, %lld shown, %lld panels, played in %.2f s, %.2f CPU s\n"
                        "  late by more than one period as presented (renderer, graph clock): %lld pictures (worst "
                        "%.1f ms), %lld panels (worst %.1f ms)\n"
                        "  late as seen by the window thread's poll: %lld\n"
                        "  the machine: a sleeping thread woke more than one period late %lld times (worst %.1f ms)\n",
                        r + 1, frames, shown, panels, p.wall, p.cpu, presentedLate, worst, panelsLate, panelsWorst,
                        late, stalls, stallWorst);
            std::fflush(stdout);
            ok = ok && p.ok && presentedLate == 0 && panelsLate == 0;
            ours.push_back(p.cpu);
            peakLong = std::max(peakLong, p.peakKb);
        };
        auto runTheirs = [&] {
            const auto p = bench::RunProcess({"ffmpeg", "-nostdin", "-v", "error", "-i", file.string(), "-f", "null",
                                              "-"});
            ok = ok && p.ok;
            theirs.push_back(p.cpu);
        };
        bench::InAlternateOrder(r, runOurs, runTheirs);
    }
    bench::PrintRatios("CPU time: our playback against ffmpeg's decode of the same file", "CPU s", ours, theirs,
                       "ffmpeg");
    if (!shortFile.empty()) {
        bench::WarmCache(shortFile);
        const auto p = bench::RunProcess({bench::SelfExe(), "--child", shortFile.string()});
        const double growth = p.peakKb > 0 ? double(peakLong) / double(p.peakKb) : 0;
        std::printf("peak resident: %.2f GiB file %ld KiB, %.2f GiB file %ld KiB, ratio %.3f%s\n",
                    double(bench::fs::file_size(shortFile)) / (1 << 30), p.peakKb,
                    double(bench::fs::file_size(file)) / (1 << 30), peakLong, growth,
                    growth > 1.10 ? " (above 1.10)" : "");
        ok = ok && p.ok && growth <= 1.10;
    }
    return ok ? 0 : 2;
}

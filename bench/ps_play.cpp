// Program-stream camera files, large and long, against the tools a user would otherwise run:
//  - opening (indexing) a file over 1 GiB, timed against `ffprobe -show_format` on the same file, both
//    as whole processes, alternating, min and median of the ratio; the bytes the open read are printed;
//  - a 60-second clip played through the player graph (video, panel, audio) on two cores: frames shown
//    and frames shown late;
//  - the peak memory of playing the 1 GiB file (start, middle, end) against playing the 60-second clip.
// The files are made once with ffmpeg (DVD program streams, AC-3) and the camera-pack injector, in
// bench-media beside this program.
//   bench_ps_play                      the whole run
//   bench_ps_play --load FILE          one open, prints the bytes read (used by the whole run)
//   bench_ps_play --play FILE [tour SECONDS]   plays, prints shown/late and the peak memory (used by the
//                                              whole run; SECONDS: the file's length)
#include <QApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QWidget>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench/PlaybackTiming.h"
#include "platform/codecs/CodecIds.h"
#include "platform/render/VideoRenderer.h"
#include "ps/PSDemultiplexor.h"
#include "ps/PSPlayerGraph.h"
#include "ps/PSVideoMetaTrans.h"
#include "PsBenchMedia.h"
#include "tests/ps/PsInjector.h"

namespace fs = std::filesystem;

namespace {

using psbench::Quote;
using psbench::Run;

bool MakeMedia(const fs::path& dir, fs::path& clip, fs::path& big) { return psbench::MakeMedia(dir, clip, big); }

long PeakRssKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// ---- the child runs --------------------------------------------------------------------------------

int LoadOnce(const char* path)
{
    ComPtr<PSDemultiplexor> demux(new PSDemultiplexor());
    int32_t reason = 0;
    const HRESULT hr = demux->Load(QString::fromUtf8(path), &reason);
    std::printf("bytes %lld\n", static_cast<long long>(demux->LoadBytesRead()));
    return SUCCEEDED(hr) ? 0 : 1;
}

// Plays the whole file, or with `tour` 20 s from the start, 5 s from the middle and the last 8 s.
int PlayOnce(int argc, char** argv)
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QString path = QString::fromUtf8(argv[2]);
    const bool tour = argc > 3 && std::strcmp(argv[3], "tour") == 0;

    QWidget owner;
    owner.resize(800, 700);
    auto* video = new QWidget(&owner);
    video->setGeometry(0, 0, 768, 576);
    auto* meta = new QWidget(&owner);
    meta->setGeometry(0, 580, 768, 100);
    owner.show();

    CPSPlayerGraph graph;
    graph.m_hwndVideo = video;
    graph.m_hwndMeta = meta;
    graph.m_hwndOwner = &owner;
    graph.SetNotifyWindow(&owner, WM_APP + 1);
    int32_t reason = 0;
    const HRESULT hr = graph.Build(QStringLiteral("DTV-DVD Video Decoder"), path, 5, CLSID_CMPEG2VidDecoderDS,
                                   CLSID_FfmpegAc3Decoder, QStringLiteral("FFmpeg AC-3 Audio Decoder"), 700, 100,
                                   &reason);
    if (FAILED(hr)) {
        std::fprintf(stderr, "build failed: %s (0x%08x)\n", graph.ErrorText().toUtf8().constData(), unsigned(hr));
        return 1;
    }
    graph.m_barRange = 10000;
    auto* renderer = dynamic_cast<vokt::render::CVideoRendererBase*>(graph.VideoRenderer());
    const double period = 40.0; // ms, 625/50

    // Plays from `at` (position units) for `ms`, or to the end with ms < 0; counts frames shown and,
    // playing from the start, those shown more than two periods after they were due.
    int64_t shownTotal = 0, lateTotal = 0, firstLate = -1;
    double worstLate = 0;
    bool complete = false;
    auto play = [&](int64_t at, int64_t ms, bool countLate) {
        graph.Stop();
        graph.SeekToFrame(at);
        if (FAILED(graph.Run())) return false;
        QElapsedTimer wall;
        wall.start();
        int64_t seen = 0;
        complete = false;
        while (!complete && (ms < 0 ? wall.elapsed() < 180000 : wall.elapsed() < ms)) {
            bench::Pump(2, 5);
            const int64_t now = renderer->FramesPresented();
            const double t = double(wall.elapsed());
            if (countLate)
                for (int64_t n = seen; n < now; ++n) {
                    const double behind = t - double(n) * period;
                    if (behind > 2 * period + 100.0) { // 100 ms for the run lead
                        if (lateTotal++ == 0) firstLate = n;
                        worstLate = std::max(worstLate, behind);
                    }
                }
            seen = now;
            long code = 0;
            LONG_PTR p = 0;
            if (graph.GetGraphEvent(&code, &p) && code == EC_COMPLETE) complete = true;
        }
        shownTotal += renderer->FramesPresented();
        return true;
    };
    QElapsedTimer total;
    total.start();
    bool ok;
    if (tour) {
        // The last 8 s of a file of the given length (positions are proportional to bytes).
        const double fileSeconds = argc > 4 ? std::atof(argv[4]) : 0;
        const int64_t endUnits =
            fileSeconds > 8 ? int64_t(double(graph.m_barRange) * (1.0 - 8.0 / fileSeconds)) : 0;
        ok = play(0, 20000, false) && play(graph.m_barRange / 2, 5000, false) && play(endUnits, -1, false);
    } else {
        ok = play(0, -1, true);
    }
    const double seconds = double(total.elapsed()) / 1000.0;
    const int64_t panels = graph.Overlay() ? graph.Overlay()->FramesDrawn() : 0;
    graph.Stop();
    std::printf("shown %lld\nlate %lld\nfirst_late %lld\nworst_late_ms %.0f\npanels %lld\ncomplete %d\nseconds %.2f\n"
                "peak_kib %ld\n",
                static_cast<long long>(shownTotal), static_cast<long long>(lateTotal), static_cast<long long>(firstLate),
                worstLate, static_cast<long long>(panels), complete ? 1 : 0, seconds, PeakRssKiB());
    return ok && complete ? 0 : 2;
}

// ---- the whole run ---------------------------------------------------------------------------------

// Runs a command, its standard output kept; the wall time of the whole process out.
bool Capture(const std::string& cmd, std::string& out, double& seconds)
{
    const auto start = std::chrono::steady_clock::now();
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return false;
    out.clear();
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    const int rc = ::pclose(p);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

long long Field(const std::string& out, const char* name)
{
    const std::string key = std::string(name) + " ";
    const size_t at = out.find(key);
    return at == std::string::npos ? -1 : std::atoll(out.c_str() + at + key.size());
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 2 && std::strcmp(argv[1], "--load") == 0) return LoadOnce(argv[2]);
    if (argc > 2 && std::strcmp(argv[1], "--play") == 0) return PlayOnce(argc, argv);

    const fs::path self = fs::read_symlink("/proc/self/exe");
    fs::path clip, big;
    if (!MakeMedia(self.parent_path() / "bench-media", clip, big)) {
        std::fprintf(stderr, "could not make the bench media\n");
        return 1;
    }
    const uintmax_t bigSize = fs::file_size(big);
    std::printf("large file       %s (%.2f GiB)\n", big.c_str(), double(bigSize) / double(uintmax_t(1) << 30));

    // Opening: both sides whole processes, alternating.
    const int rounds = 5;
    std::vector<double> ratios;
    long long bytes = -1;
    double bigSeconds = 0;
    for (int i = 0; i < rounds; ++i) {
        std::string out;
        double ours = 0, probe = 0;
        if (!Capture(Quote(self.string()) + " --load " + Quote(big.string()), out, ours)) {
            std::fprintf(stderr, "our open failed\n");
            return 1;
        }
        bytes = Field(out, "bytes");
        std::string probeOut;
        if (!Capture("ffprobe -v error -show_format " + Quote(big.string()), probeOut, probe)) {
            std::fprintf(stderr, "ffprobe failed\n");
            return 1;
        }
        ratios.push_back(ours / probe);
        const size_t d = probeOut.find("duration=");
        if (d != std::string::npos) bigSeconds = std::atof(probeOut.c_str() + d + 9);
        std::printf("open round %d     ours %.3f s, ffprobe -show_format %.3f s, ratio %.3f\n", i + 1, ours, probe,
                    ours / probe);
    }
    std::printf("open ratio       min %.3f, median %.3f (ours / ffprobe; below 1 is faster)\n",
                *std::min_element(ratios.begin(), ratios.end()), Median(ratios));
    std::printf("open bytes read  %lld of %llu (%.4f %%)\n", bytes, static_cast<unsigned long long>(bigSize),
                100.0 * double(bytes) / double(bigSize));

    // Real time on two cores, and the memory of both plays.
    std::string clipOut, bigOut, countOut;
    double clipSeconds = 0, tourSeconds = 0, countSeconds = 0;
    Capture("ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets -of csv=p=0 " +
                Quote(clip.string()),
            countOut, countSeconds);
    const bool clipOk = Capture("taskset -c 0,1 " + Quote(self.string()) + " --play " + Quote(clip.string()), clipOut,
                                clipSeconds);
    const bool bigOk = Capture("taskset -c 0,1 " + Quote(self.string()) + " --play " + Quote(big.string()) + " tour " +
                                   std::to_string(bigSeconds),
                               bigOut, tourSeconds);
    std::printf("60 s clip        frames (ffprobe) %lld, shown %lld, late %lld (first %lld, worst %lld ms), panels %lld, "
                "completed %s, %.2f s\n",
                std::atoll(countOut.c_str()), Field(clipOut, "shown"), Field(clipOut, "late"),
                Field(clipOut, "first_late"), Field(clipOut, "worst_late_ms"), Field(clipOut, "panels"),
                clipOk ? "yes" : "no", clipSeconds);
    std::printf("1 GiB tour       shown %lld (20 s start, 5 s middle, last 8 s), completed %s\n",
                Field(bigOut, "shown"), bigOk ? "yes" : "no");
    const long long clipPeak = Field(clipOut, "peak_kib"), bigPeak = Field(bigOut, "peak_kib");
    std::printf("peak RSS         60 s clip %.1f MiB, 1 GiB file %.1f MiB, difference %.1f MiB (limit 32)\n",
                double(clipPeak) / 1024, double(bigPeak) / 1024, double(bigPeak - clipPeak) / 1024);
    return clipOk && bigOk ? 0 : 2;
}

// Playing MP4 files through the player graph, against what a user would otherwise run, in one run:
//  1. a file over 1 GiB: the demultiplexer connected with its pins made, against FFmpeg's probe of the file
//     (`ffprobe -show_format` is avformat_open_input + avformat_find_stream_info + a decoder opened for each
//     stream): timed in-process on both sides, and as whole processes (this program in its connect mode
//     against ffprobe); alternating rounds, min and median ratios, after one unmeasured round of each
//     in-process side;
//  2. the same file built to the paused first frame, against FFmpeg's first picture of it (`ffprobe
//     -select_streams v:0 -show_frames -read_intervals %+#1`, which decodes the first video frame): as
//     processes in the rounds of 1, and in rounds of its own timed from the command to the picture inside
//     this running program against ffprobe's whole process (the row's figure) and against the same probe
//     in-process with its first picture decoded, alternating which side goes first (wall and processor
//     time of both sides), with the packets the video decoder took for it;
//  3. the bytes read by the connect and by the build (/proc/self/io), as a share of the file;
//  4. a 60 s 1080p H.264/AAC file played on two cores (the first two the bench may use) against the clock:
//     frames shown, frames late, time;
//  5. peak RSS of a process playing the big file against one playing the 60 s clip of the same encoding.
//   bench_mp4_play [work folder]        (the files are made there with ffmpeg once; default: bench-media in the
//                                        current folder)
//   bench_mp4_play --connect FILE       (child: connect the demultiplexer and exit)
//   bench_mp4_play --build FILE         (child: build the player, pause on the first frame and exit)
//   bench_mp4_play --play FILE SECONDS  (child: play from the start for the time or to the end, print stats)
//   bench_mp4_play --build-rounds FILE N (builds and pauses N times in one process, with the processor time
//                                         of each thread that ran: for a profiler)
//   bench_mp4_play --first-picture FILE N (part 2 in-process alone, N alternating rounds)
//   bench_mp4_play --process-split FILE N [OTHER] (whole processes, ours against ffprobe's first picture, N alternating
//                                         rounds: where our process's time goes, from its start to its end;
//                                         OTHER: another build of this bench, whose --build is timed too)
//   bench_mp4_play --probe-rounds FILE N  (the in-process probe N times, with its processor time: the other
//                                         side's profile)
#include <sched.h>
#include <sys/resource.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QWidget>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "foundation/PinHelpers.h"
#include "mp4/MP4PlayerGraph.h"
#include "mp4/Mpeg4Demultiplexor.h"
#include "platform/codecs/CodecIds.h"
#include "platform/codecs/VideoDecoderFilter.h"
#include "platform/graph/FilterCatalogue.h"
#include "platform/graph/FilterGraph.h"
#include "bench/BenchSupport.h"
#include "bench/PlaybackTiming.h"
#include "platform/render/VideoRenderer.h"

namespace fs = std::filesystem;

namespace
{

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

int Run(const std::string &cmd)
{
    const int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// A value of /proc/self/io or /proc/self/status ("rchar", "VmHWM").
int64_t ProcValue(const char *file, const std::string &key)
{
    std::ifstream in(file);
    std::string k;
    int64_t v = 0;
    while (in >> k) {
        if (k == key + ":") {
            in >> v;
            return v;
        }
        std::getline(in, k);
    }
    return -1;
}

// CPU time of this process so far (user and system), seconds: on a busy machine the work done, apart
// from the waiting for a processor that wall times include.
double CpuSeconds()
{
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// "taskset -c A,B " naming the first two processors this process may use (empty with fewer): a child
// played on two cores stays on the ones the bench was given.
std::string TwoOfOurProcessors()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return {};
    std::string list;
    int taken = 0;
    for (int c = 0; c < CPU_SETSIZE && taken < 2; ++c)
        if (CPU_ISSET(c, &allowed)) {
            list += (taken++ ? "," : "") + std::to_string(c);
        }
    return taken == 2 ? "taskset -c " + list + " " : std::string();
}

// The monotonic clock, which every process shares, in nanoseconds.
int64_t MonotonicNs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Page faults of this process so far: on a virtual machine each costs more than many conversions of a row.
long PageFaults()
{
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt + u.ru_majflt;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The demultiplexer of the player connected to a file reader; the pin count (0 on failure).
int ConnectDemux(const std::string &path)
{
    ComPtr<IGraphBuilder> graph;
    if (FAILED(CreateFilterGraph(&graph)))
        return 0;
    ComPtr<IBaseFilter> source;
    if (FAILED(CoCreateInstance(CLSID_AsyncReader, source)))
        return 0;
    auto *demux = new Mpeg4Demultiplexor();
    ComPtr<IBaseFilter> filter(demux);
    graph->AddFilter(source.Get(), QString::fromStdString(path));
    graph->AddFilter(filter.Get(), "MP4 Demux");
    if (FAILED(source.As<IFileSourceFilter>()->Load(QString::fromStdString(path), nullptr)) ||
        FAILED(ConnectFiltersDirect(graph.Get(), source.Get(), filter.Get())))
        return 0;
    return demux->GetPinCount();
}

// FFmpeg's first picture of a file as a whole process: the first video frame decoded and printed.
std::string FirstPictureProbe(const std::string &path)
{
    return "ffprobe -v error -select_streams v:0 -show_frames -read_intervals %+#1 '" + path + "' > /dev/null";
}

// Decodes the first frame of the first video stream with its opened decoder, as ffprobe's -show_frames
// does for the first picture.
bool DecodeFirstPicture(AVFormatContext *fmt, const std::vector<AVCodecContext *> &decoders,
                        const std::vector<int> &streamOf)
{
    int video = -1;
    for (size_t i = 0; i < decoders.size(); ++i)
        if (decoders[i] && decoders[i]->codec_type == AVMEDIA_TYPE_VIDEO) {
            video = int(i);
            break;
        }
    if (video < 0)
        return false;
    AVPacket *pkt = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    bool got = false;
    while (!got && av_read_frame(fmt, pkt) >= 0) {
        if (pkt->stream_index == streamOf[size_t(video)] && avcodec_send_packet(decoders[size_t(video)], pkt) >= 0)
            got = avcodec_receive_frame(decoders[size_t(video)], frame) >= 0;
        av_packet_unref(pkt);
    }
    if (!got && avcodec_send_packet(decoders[size_t(video)], nullptr) >= 0)
        got = avcodec_receive_frame(decoders[size_t(video)], frame) >= 0;
    av_frame_free(&frame);
    av_packet_free(&pkt);
    return got;
}

// What `ffprobe -show_format` does before it prints: open the file, find its stream information, then open
// a decoder for each stream with its default options (ffprobe does so whatever it is asked to show), and
// free them all; with `firstPicture`, also the first video frame decoded, as -show_frames does for it.
bool ProbeLikeFfprobe(const std::string &path, bool firstPicture = false)
{
    AVFormatContext *fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0)
        return false;
    bool ok = avformat_find_stream_info(fmt, nullptr) >= 0;
    std::vector<AVCodecContext *> decoders;
    std::vector<int> streamOf;
    for (unsigned i = 0; ok && i < fmt->nb_streams; ++i) {
        const AVStream *st = fmt->streams[i];
        const AVCodec *codec = avcodec_find_decoder(st->codecpar->codec_id);
        if (!codec)
            continue;
        AVCodecContext *ctx = avcodec_alloc_context3(codec);
        decoders.push_back(ctx);
        streamOf.push_back(int(i));
        ok = ctx && avcodec_parameters_to_context(ctx, st->codecpar) >= 0;
        if (ok) {
            ctx->pkt_timebase = st->time_base;
            ctx->framerate = st->avg_frame_rate;
            ok = avcodec_open2(ctx, codec, nullptr) >= 0;
        }
    }
    if (ok && firstPicture)
        ok = DecodeFirstPicture(fmt, decoders, streamOf);
    for (AVCodecContext *ctx : decoders)
        avcodec_free_context(&ctx);
    avformat_close_input(&fmt);
    return ok;
}

struct Windows {
    QWidget owner;
    QWidget *video, *meta;
    Windows()
    {
        owner.resize(1000, 700);
        video = new QWidget(&owner);
        video->setGeometry(0, 0, 960, 540);
        meta = new QWidget(&owner);
        meta->setGeometry(0, 560, 960, 100);
        owner.show();
    }
};

const CLSID kMpeg2 = CLSID_CMPEG2VidDecoderDS, kAvc = CLSID_FfmpegH264Decoder, kMpeg4 = CLSID_FfmpegMpeg4Decoder,
            kAac = CLSID_FfmpegAacDecoder, kAc3 = CLSID_FfmpegAc3Decoder;

HRESULT BuildPlayer(CMP4PlayerGraph &g, Windows &w, const std::string &path)
{
    g.m_hwndVideo = w.video;
    g.m_hwndMeta = w.meta;
    g.m_hwndOwner = &w.owner;
    g.SetNotifyWindow(&w.owner, WM_APP + 1);
    g.SetMetaSource(3);
    int32_t missing = 0;
    return g.Build(QString::fromStdString(path), 5, {&kMpeg2, "MPEG-2"}, {&kAvc, "AVC"}, {&kMpeg4, "MPEG-4"},
                   {&kAac, "AAC"}, {&kAc3, "AC-3"}, 100, &missing);
}

// Unmeasured rounds of each in-process side before the measured ones: the process's one-time costs
// (FFmpeg's codec tables, the fonts, the first pictures' memory) would otherwise all fall on the side that
// happens to run first in the first round. Memory is among them: the C library maps fresh pages for a
// side's allocations until its thresholds have followed that side's sizes, which for our build takes a
// few rounds, and a fresh page costs far more than the work written into it. So both sides warm up
// alike, round by round, until a round of each took few page faults (at most five rounds).
// Prints the processor time and page faults each side took in each.
bool WarmUp(const std::string &path)
{
    constexpr long kSettled = 64;
    constexpr int kMostRounds = 5;
    for (int round = 1; round <= kMostRounds; ++round) {
        const long f0 = PageFaults();
        const double c0 = CpuSeconds();
        if (!ProbeLikeFfprobe(path))
            return false;
        const double probe = CpuSeconds() - c0;
        const long probeFaults = PageFaults() - f0;
        if (ConnectDemux(path) < 2)
            return false;
        Windows w;
        CMP4PlayerGraph g;
        const long f1 = PageFaults();
        const double c1 = CpuSeconds();
        if (FAILED(BuildPlayer(g, w, path)) || g.Pause() != S_OK)
            return false;
        const double ours = CpuSeconds() - c1;
        const long oursFaults = PageFaults() - f1;
        g.Stop();
        std::printf("  warm-up round %d (not counted), processor: ours %.2f ms (%ld page faults), probe %.2f ms (%ld)\n",
                    round, ours * 1000, oursFaults, probe * 1000, probeFaults);
        if (oursFaults < kSettled && probeFaults < kSettled)
            break;
    }
    return true;
}

// Part 2 in-process: built and paused on the first frame against the probe, in alternating order (each
// side goes first in every other round, so neither always follows the other's use of the caches), wall
// and processor time of every thread for both. Prints each round; false when a side failed.
struct FirstPictureTimes {
    // anchorWall: ffprobe's first picture as a whole process, the row's anchor (ours is timed from the
    // command to the picture inside the running program: its start-up is not the job's cost).
    std::vector<double> oursWall, oursCpu, probeWall, probeCpu, anchorWall;
    int64_t packets = -1, bytes = 0;
};

bool FirstPictureRounds(const std::string &path, int rounds, FirstPictureTimes *out)
{
    for (int i = 0; i < rounds; ++i) {
        long oursFaults = 0, probeFaults = 0;
        bool ok = true;
        bench::InAlternateOrder(
            i,
            [&] {
                Windows w;
                CMP4PlayerGraph g;
                const int64_t b0 = ProcValue("/proc/self/io", "rchar");
                const long f0 = PageFaults();
                const double c0 = CpuSeconds();
                const auto t = Clock::now();
                if (FAILED(BuildPlayer(g, w, path)) || g.Pause() != S_OK) {
                    std::fprintf(stderr, "build or pause failed: %s\n", g.ErrorText().toUtf8().constData());
                    ok = false;
                    return;
                }
                out->oursWall.push_back(Since(t));
                out->oursCpu.push_back(CpuSeconds() - c0);
                oursFaults = PageFaults() - f0;
                out->bytes = ProcValue("/proc/self/io", "rchar") - b0;
                if (auto *dec = dynamic_cast<vokt::codecs::CVideoDecoderFilter *>(g.VideoDecoder()))
                    out->packets = dec->SamplesTaken();
                g.Stop();
            },
            [&] {
                const long f0 = PageFaults();
                const double c0 = CpuSeconds();
                const auto t = Clock::now();
                if (!ProbeLikeFfprobe(path, true)) {
                    ok = false;
                    return;
                }
                out->probeWall.push_back(Since(t));
                out->probeCpu.push_back(CpuSeconds() - c0);
                probeFaults = PageFaults() - f0;
                const bench::SpawnRun anchor = bench::Spawn(
                    {"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_frames", "-read_intervals", "%+#1",
                     "-o", "/dev/null", path});
                ok = anchor.seconds > 0;
                out->anchorWall.push_back(anchor.seconds);
            });
        if (!ok)
            return false;
        std::printf("  round %d: wall ours %.2f ms, ffprobe process %.2f ms (ratio %.2f), probe in-process %.2f ms "
                    "(ratio %.2f); processor ours %.2f ms (%ld page faults), probe %.2f ms (%ld) (ratio %.2f)\n",
                    i + 1, out->oursWall.back() * 1000, out->anchorWall.back() * 1000,
                    out->anchorWall.back() / out->oursWall.back(), out->probeWall.back() * 1000,
                    out->probeWall.back() / out->oursWall.back(), out->oursCpu.back() * 1000, oursFaults,
                    out->probeCpu.back() * 1000, probeFaults, out->probeCpu.back() / out->oursCpu.back());
    }
    return true;
}

// Min and median of the per-round ratios probe/ours.
std::pair<double, double> RatioMinMedian(const std::vector<double> &probe, const std::vector<double> &ours)
{
    std::vector<double> r;
    for (size_t i = 0; i < probe.size() && i < ours.size(); ++i)
        r.push_back(probe[i] / ours[i]);
    return {r.empty() ? 0 : *std::min_element(r.begin(), r.end()), Median(r)};
}

void PrintFirstPicture(const FirstPictureTimes &t)
{
    auto lo = [](const std::vector<double> &v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()) * 1000; };
    const auto [anchorMin, anchorMedian] = RatioMinMedian(t.anchorWall, t.oursWall);
    std::printf("  command to picture in the running program against ffprobe's whole process: ours min %.1f, median "
                "%.1f ms; ffprobe min %.1f, median %.1f ms; ratio ffprobe/ours min %.2f, median %.2f (want >= 2)\n",
                lo(t.oursWall), Median(t.oursWall) * 1000, lo(t.anchorWall), Median(t.anchorWall) * 1000, anchorMin,
                anchorMedian);
    const auto [wallMin, wallMedian] = RatioMinMedian(t.probeWall, t.oursWall);
    const auto [cpuMin, cpuMedian] = RatioMinMedian(t.probeCpu, t.oursCpu);
    std::printf("  against the same probe in-process, wall: ours min %.1f, median %.1f ms; probe min %.1f, median "
                "%.1f ms; ratio probe/ours min %.2f, median %.2f\n",
                lo(t.oursWall), Median(t.oursWall) * 1000, lo(t.probeWall), Median(t.probeWall) * 1000, wallMin,
                wallMedian);
    std::printf("  processor (every thread): ours min %.1f, median %.1f ms; probe min %.1f, median %.1f ms; ratio "
                "probe/ours min %.2f, median %.2f\n",
                lo(t.oursCpu), Median(t.oursCpu) * 1000, lo(t.probeCpu), Median(t.probeCpu) * 1000, cpuMin,
                cpuMedian);
}

// Child: plays from the start for `seconds` or to the end; prints one line of numbers.
int PlayChild(const std::string &path, double seconds)
{
    Windows w;
    CMP4PlayerGraph g;
    if (FAILED(BuildPlayer(g, w, path)) || FAILED(g.Pause())) {
        std::fprintf(stderr, "could not play %s: %s\n", path.c_str(), g.ErrorText().toUtf8().constData());
        return 1;
    }
    // The pause showed frame 0 (counted once); frame n is due n periods after the run.
    auto *renderer = dynamic_cast<vokt::render::CVideoRendererBase *>(g.VideoRenderer());
    const int64_t cued = renderer ? renderer->FramesPresented() : 0;
    if (FAILED(g.Run()))
        return 1;
    int64_t count = 0;
    g.GetFrameCount(&count);
    const double period = double(g.FrameDuration()) / 10000.0; // ms
    bench::CStallProbe probe{std::chrono::microseconds(int64_t(period * 1000))};
    QElapsedTimer wall;
    wall.start();
    int64_t seen = cued, late = 0;
    bool complete = false;
    while (!complete && wall.elapsed() < seconds * 1000.0) {
        bench::Pump(2, 5);
        const int64_t now = renderer ? renderer->FramesPresented() : 0;
        const double t = double(wall.elapsed());
        // Frame n is due n periods after the run; first seen more than two periods (and the run's lead) after
        // that, it was late.
        for (int64_t n = seen; n < now; ++n)
            if (t - double(n) * period > 2 * period + 100.0)
                ++late;
        seen = now;
        long code = 0;
        LONG_PTR p = 0;
        if (g.GetGraphEvent(&code, &p) == 1 && code == EC_COMPLETE)
            complete = true;
    }
    const double played = double(wall.elapsed()) / 1000.0;
    probe.Stop();
    // The renderer's own account, read before the stop clears it.
    const auto times = renderer ? renderer->PresentationTimeliness() : vokt::render::CVideoRendererBase::Timeliness{};
    g.Stop();
    std::printf("frames %lld shown %lld late %lld complete %d seconds %.3f period_ms %.4f hwm_kib %lld "
                "presented_late %lld worst_ms %.1f stalls %lld stall_worst_ms %.1f\n",
                static_cast<long long>(count), static_cast<long long>(seen), static_cast<long long>(late),
                complete ? 1 : 0, played, period, static_cast<long long>(ProcValue("/proc/self/status", "VmHWM")),
                static_cast<long long>(times.LaterThan(REFERENCE_TIME(period * 10000))), double(times.worst) / 10000,
                static_cast<long long>(probe.Stalls()), probe.WorstMs());
    return 0;
}

struct PlayResult {
    long long frames = 0, shown = 0, late = 0, hwm = 0, presentedLate = -1, stalls = 0;
    int complete = 0;
    double seconds = 0, period = 0, worst = 0, stallWorst = 0;
    bool ok = false;
};

PlayResult PlayInChild(const std::string &self, const std::string &path, double seconds, const std::string &prefix)
{
    PlayResult r;
    const std::string cmd = prefix + "'" + self + "' --play '" + path + "' " + std::to_string(seconds);
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return r;
    r.ok = std::fscanf(p,
                       "frames %lld shown %lld late %lld complete %d seconds %lf period_ms %lf hwm_kib %lld "
                       "presented_late %lld worst_ms %lf stalls %lld stall_worst_ms %lf",
                       &r.frames, &r.shown, &r.late, &r.complete, &r.seconds, &r.period, &r.hwm, &r.presentedLate,
                       &r.worst, &r.stalls, &r.stallWorst) == 11;
    pclose(p);
    return r;
}

} // namespace

int main(int argc, char **argv)
{
    const int64_t mainStart = MonotonicNs();
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (argc == 3 && std::string(argv[1]) == "--connect")
        return ConnectDemux(argv[2]) > 1 ? 0 : 1;
    QApplication app(argc, argv);
    if (argc == 4 && std::string(argv[1]) == "--play")
        return PlayChild(argv[2], std::atof(argv[3]));
    if (argc == 3 && std::string(argv[1]) == "--build") {
        // With VOKT_BENCH_SPLIT set, prints when each step ended (monotonic clock, ns) for --process-split.
        const bool split = qEnvironmentVariableIsSet("VOKT_BENCH_SPLIT");
        const int64_t app = MonotonicNs();
        Windows w;
        CMP4PlayerGraph g;
        const int64_t windows = MonotonicNs();
        const bool built = SUCCEEDED(BuildPlayer(g, w, argv[2]));
        const int64_t build = MonotonicNs();
        const bool paused = built && g.Pause() == S_OK;
        if (split)
            std::printf("main %lld app %lld windows %lld built %lld paused %lld\n", static_cast<long long>(mainStart),
                        static_cast<long long>(app), static_cast<long long>(windows), static_cast<long long>(build),
                        static_cast<long long>(MonotonicNs()));
        std::fflush(stdout);
        return paused ? 0 : 1;
    }
    if ((argc == 4 || argc == 5) && std::string(argv[1]) == "--process-split") {
        // Where a whole process's time goes, against ffprobe's whole process, alternating rounds: from the
        // start to main (loading and linking the libraries, static set-up), to the application object,
        // the windows, the build, the pause, and from the paused picture to the end of the process.
        const std::string self = fs::read_symlink("/proc/self/exe").string();
        const int rounds = std::max(3, std::atoi(argv[3]));
        std::vector<double> toMain, toApp, toWindows, toBuilt, toPaused, toEnd, whole, probe, other;
        for (int i = 0; i < rounds; ++i) {
            // Another build of this program (an earlier version's --build), timed whole after ffprobe.
            if (argc == 5) {
                const int64_t t0 = MonotonicNs();
                if (Run("'" + std::string(argv[4]) + "' --build '" + argv[2] + "'") != 0)
                    return 1;
                other.push_back(double(MonotonicNs() - t0) / 1e6);
            }
            bench::InAlternateOrder(
                i,
                [&] {
                    const int64_t t0 = MonotonicNs();
                    FILE *p = popen(("VOKT_BENCH_SPLIT=1 '" + self + "' --build '" + argv[2] + "'").c_str(), "r");
                    long long m = 0, a = 0, w = 0, b = 0, ps = 0;
                    const bool ok = p && std::fscanf(p, "main %lld app %lld windows %lld built %lld paused %lld", &m,
                                                     &a, &w, &b, &ps) == 5;
                    const int rc = p ? pclose(p) : -1;
                    const int64_t t1 = MonotonicNs();
                    if (!ok || rc != 0)
                        std::exit(1);
                    toMain.push_back(double(m - t0) / 1e6);
                    toApp.push_back(double(a - m) / 1e6);
                    toWindows.push_back(double(w - a) / 1e6);
                    toBuilt.push_back(double(b - w) / 1e6);
                    toPaused.push_back(double(ps - b) / 1e6);
                    toEnd.push_back(double(t1 - ps) / 1e6);
                    whole.push_back(double(t1 - t0) / 1e6);
                },
                [&] {
                    const int64_t t0 = MonotonicNs();
                    if (Run(FirstPictureProbe(argv[2])) != 0)
                        std::exit(1);
                    probe.push_back(double(MonotonicNs() - t0) / 1e6);
                });
        }
        double load[1] = {0};
        getloadavg(load, 1);
        std::printf("whole processes, %d rounds (load %.1f), medians in ms: ours %.1f = to main %.1f + application "
                    "%.1f + windows %.1f + build %.1f + pause %.1f + paused to exit %.1f; ffprobe %.1f; ratio "
                    "ffprobe/ours %.2f (to the paused picture alone: %.2f)\n",
                    rounds, load[0], Median(whole), Median(toMain), Median(toApp), Median(toWindows), Median(toBuilt),
                    Median(toPaused), Median(toEnd), Median(probe), Median(probe) / Median(whole),
                    Median(probe) / (Median(whole) - Median(toEnd)));
        if (!other.empty())
            std::printf("  %s --build, whole: median %.1f ms; ratio ffprobe/it %.2f\n", argv[4], Median(other),
                        Median(probe) / Median(other));
        return 0;
    }
    if (argc == 4 && std::string(argv[1]) == "--first-picture") {
        // Part 2's in-process comparison alone, for quick reruns.
        const int rounds = std::max(3, std::atoi(argv[3]));
        if (!WarmUp(argv[2]))
            return 1;
        FirstPictureTimes t;
        if (!FirstPictureRounds(argv[2], rounds, &t))
            return 1;
        double load[1] = {0};
        getloadavg(load, 1);
        std::printf("first paused picture, %d rounds (load %.1f):\n", rounds, load[0]);
        PrintFirstPicture(t);
        return 0;
    }
    if (argc == 4 && std::string(argv[1]) == "--probe-rounds") {
        std::vector<double> cpu;
        for (int i = 0; i < std::atoi(argv[3]); ++i) {
            const double c0 = CpuSeconds();
            if (!ProbeLikeFfprobe(argv[2]))
                return 1;
            cpu.push_back(CpuSeconds() - c0);
        }
        std::printf("probe: processor median %.1f ms, min %.1f ms\n", Median(cpu) * 1000,
                    *std::min_element(cpu.begin(), cpu.end()) * 1000);
        return 0;
    }
    if (argc == 4 && std::string(argv[1]) == "--build-rounds") {
        auto threads = [] {
            std::map<std::string, double> m;
            for (const auto &e : fs::directory_iterator("/proc/self/task")) {
                std::ifstream in(e.path() / "schedstat");
                double ns = 0;
                in >> ns;
                m[e.path().filename().string()] = ns / 1e6;
            }
            return m;
        };
        std::vector<double> cpu, wall, buildCpu;
        for (int i = 0; i < std::atoi(argv[3]); ++i) {
            Windows w;
            CMP4PlayerGraph g;
            const auto before = threads();
            const long faults = PageFaults();
            const double c0 = CpuSeconds();
            const auto t = Clock::now();
            if (FAILED(BuildPlayer(g, w, argv[2])))
                return 1;
            buildCpu.push_back(CpuSeconds() - c0);
            if (const HRESULT hr = g.Pause(); hr != S_OK) {
                std::fprintf(stderr, "pause: %08x %s\n", unsigned(hr), g.ErrorText().toUtf8().constData());
                return 1;
            }
            wall.push_back(Since(t));
            cpu.push_back(CpuSeconds() - c0);
            // Where the processor time went: each thread that ran, by its id (the main thread is the
            // process id; new ids are the threads the round started).
            std::printf("round %d, %ld page faults, ms by thread:", i + 1, PageFaults() - faults);
            for (const auto &[tid, ms] : threads()) {
                const double was = before.count(tid) ? before.at(tid) : 0;
                if (ms - was > 0.05)
                    std::printf(" %s%s %.2f", tid.c_str(), before.count(tid) ? "" : "(new)", ms - was);
            }
            std::printf("\n");
            g.Stop();
        }
        std::printf("build to the paused first frame: processor median %.1f ms (the build %.1f ms), wall median "
                    "%.1f ms\n",
                    Median(cpu) * 1000, Median(buildCpu) * 1000, Median(wall) * 1000);
        return 0;
    }

    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const fs::path dir = bench::WorkFolder(argc, argv);
    fs::create_directories(dir);
    const fs::path clip = dir / "mp4_play_1080p_60s.mp4", big = dir / "mp4_play_1080p_big.mp4";
    const uintmax_t oneGiB = uintmax_t(1) << 30;
    const std::string ff = "ffmpeg -nostdin -hide_banner -loglevel error -y ";
    if (!fs::exists(clip)) {
        std::printf("making a 60 s 1080p H.264/AAC clip in %s ...\n", dir.c_str());
        if (Run(ff + "-f lavfi -i testsrc2=size=1920x1080:rate=25 -f lavfi -i sine=sample_rate=48000 -t 60 "
                     "-c:v libx264 -preset veryfast -b:v 18M -maxrate 18M -bufsize 36M -g 25 -bf 2 -pix_fmt yuv420p "
                     "-c:a aac -b:a 192k '" + clip.string() + "'") != 0)
            return 1;
    }
    if (!fs::exists(big) || fs::file_size(big) <= oneGiB) {
        std::printf("making a file over 1 GiB from it (copied in a loop) ...\n");
        const int loops = int(oneGiB / fs::file_size(clip)) + 1;
        if (Run(ff + "-stream_loop " + std::to_string(loops) + " -i '" + clip.string() + "' -c copy '" + big.string() +
                "'") != 0)
            return 1;
    }
    const double bigSize = double(fs::file_size(big));
    double load[1] = {0};
    getloadavg(load, 1);
    std::printf("big file: %s, %.2f GiB; machine load %.1f on %u processors\n", big.c_str(), bigSize / double(oneGiB),
                load[0], std::thread::hardware_concurrency());

    const std::string cores = bench::PinToSameCores();
    std::printf("on processors %s\n", cores.empty() ? "(any)" : cores.c_str());
    // 1 and 3: connect against the probe, alternating rounds.
    if (!WarmUp(big.string()))
        return 1;
    const int rounds = 7;
    std::vector<double> inRatio, procRatio, buildProcRatio, buildP;
    std::vector<double> oursT, probeT, oursP, probeP, pictureP, buildCpu, pictureCpu;
    int64_t connectBytes = 0;
    int pins = 0;
    for (int i = 0; i < rounds; ++i) {
        auto t = Clock::now();
        if (!ProbeLikeFfprobe(big.string()))
            return 1;
        const double probe = Since(t);
        const int64_t before = ProcValue("/proc/self/io", "rchar");
        t = Clock::now();
        pins = ConnectDemux(big.string());
        const double ours = Since(t);
        connectBytes = ProcValue("/proc/self/io", "rchar") - before;
        if (pins < 2)
            return 1;
        oursT.push_back(ours);
        probeT.push_back(probe);
        inRatio.push_back(probe / ours);

        // The same two as whole processes, and 2 as whole processes (in-process below) against FFmpeg's
        // first picture; each side first in every other round.
        double probeProc = 0, oursProc = 0, pictureProc = 0, builtProc = 0;
        bool ran = true;
        bench::InAlternateOrder(
            i,
            [&] {
                t = Clock::now();
                ran = ran && Run("'" + self + "' --connect '" + big.string() + "'") == 0;
                oursProc = Since(t);
                const bench::SpawnRun built = bench::Spawn({"sh", "-c", "'" + self + "' --build '" + big.string() + "'"});
                ran = ran && built.seconds > 0;
                builtProc = built.seconds;
                buildCpu.push_back(built.cpu);
            },
            [&] {
                t = Clock::now();
                ran = ran && Run("ffprobe -v error -show_format '" + big.string() + "' > /dev/null") == 0;
                probeProc = Since(t);
                const bench::SpawnRun picture = bench::Spawn({"sh", "-c", FirstPictureProbe(big.string())});
                ran = ran && picture.seconds > 0;
                pictureProc = picture.seconds;
                pictureCpu.push_back(picture.cpu);
            });
        if (!ran)
            return 1;
        oursP.push_back(oursProc);
        probeP.push_back(probeProc);
        procRatio.push_back(probeProc / oursProc);
        buildP.push_back(builtProc);
        pictureP.push_back(pictureProc);
        buildProcRatio.push_back(pictureProc / builtProc);
    }
    auto ms = [](const std::vector<double> &v) { return Median(v) * 1000; };
    std::printf("\nconnect (%d pins), in-process: ours median %.2f ms, probe median %.2f ms\n", pins, ms(oursT),
                ms(probeT));
    std::printf("  ratio probe/ours: min %.1f, median %.1f (want >= 20)\n", *std::min_element(inRatio.begin(), inRatio.end()),
                Median(inRatio));
    std::printf("connect, whole processes: ours median %.1f ms, ffprobe -show_format median %.1f ms\n", ms(oursP),
                ms(probeP));
    std::printf("  ratio ffprobe/ours: min %.2f, median %.2f\n", *std::min_element(procRatio.begin(), procRatio.end()),
                Median(procRatio));
    auto lo = [](const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); };
    std::printf("build to the paused first frame, whole processes, wall: ours min %.1f, median %.1f ms; ffprobe's "
                "first picture min %.1f, median %.1f ms; ratio ffprobe/ours min %.2f, median %.2f (want >= 2)\n",
                lo(buildP) * 1000, ms(buildP), lo(pictureP) * 1000, ms(pictureP), lo(buildProcRatio),
                Median(buildProcRatio));

    // 2 in-process: its own alternating rounds, more of them than above: the side's times swing by a
    // tenth from round to round, about the margin that counts here.
    const int firstRounds = 15;
    FirstPictureTimes first;
    if (!FirstPictureRounds(big.string(), firstRounds, &first))
        return 1;
    std::printf("build to the paused first frame, in-process, %d rounds (video packets decoded for the picture: "
                "%lld):\n",
                firstRounds, static_cast<long long>(first.packets));
    PrintFirstPicture(first);
    {
        // The rows of the results table: whole process against whole process (ours: this bench's build mode,
        // which builds the player and pauses on the first picture), and ours inside the running program
        // against the same probe's whole process.
        const std::string anchor = "`ffprobe -select_streams v:0 -show_frames -read_intervals %+#1`";
        char input[96], note[160];
        std::snprintf(input, sizeof input, "%.2f GiB 1080p H.264/AAC", bigSize / double(oneGiB));
        std::snprintf(note, sizeof note, "%s; processor-time ratio of the whole processes, median %.2f", input,
                      Median(bench::RoundRatios(buildCpu, pictureCpu)));
        bench::PrintRow({"mp4-first-whole", "MP4 first paused picture, whole process", anchor,
                         "both whole processes, spawn to exit (ours: the player built and paused on the first "
                         "picture)",
                         ">= 1.0", note, buildProcRatio});
        bench::PrintRow({"mp4-first", "MP4 first paused picture, in-program", anchor,
                         "ours inside the running program, from the command to the paused picture; the probe as its "
                         "whole process",
                         ">= 2.0", input, bench::RoundRatios(first.oursWall, first.anchorWall)});
    }
    const int64_t buildBytes = first.bytes;
    std::printf("bytes read: connect %lld (%.4f%% of the file), build to first frame %lld (%.4f%%) (want < 1%%)\n",
                static_cast<long long>(connectBytes), 100.0 * double(connectBytes) / bigSize,
                static_cast<long long>(buildBytes), 100.0 * double(buildBytes) / bigSize);

    // 4: the 60 s clip on two cores, to the end.
    const PlayResult rt = PlayInChild(self, clip.string(), 90, TwoOfOurProcessors());
    if (!rt.ok)
        return 1;
    const double fileSeconds = double(rt.frames) * rt.period / 1000.0;
    std::printf("\n60 s 1080p on 2 cores: %lld of %lld frames shown, completed %s, %.2f s for %.2f s (ratio %.3f)\n"
                "  late by more than one period as presented (renderer, graph clock): %lld (worst %.1f ms)\n"
                "  late as seen by the window thread's poll (two periods and 100 ms): %lld\n"
                "  the machine: a sleeping thread woke more than one period late %lld times (worst %.1f ms)\n",
                rt.shown, rt.frames, rt.complete ? "yes" : "no", rt.seconds, fileSeconds, rt.seconds / fileSeconds,
                rt.presentedLate, rt.worst, rt.late, rt.stalls, rt.stallWorst);

    // 5: peak RSS, 20 s of each, in fresh processes.
    const PlayResult small = PlayInChild(self, clip.string(), 20, "");
    const PlayResult large = PlayInChild(self, big.string(), 20, "");
    if (!small.ok || !large.ok)
        return 1;
    std::printf("peak RSS playing: 60 s clip %.1f MiB, 1 GiB file %.1f MiB, difference %.1f MiB (want <= 32)\n",
                double(small.hwm) / 1024, double(large.hwm) / 1024, double(large.hwm - small.hwm) / 1024);
    return 0;
}

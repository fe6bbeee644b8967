// The program-stream burn-in and overlay jobs against the ffmpeg commands a user would otherwise run, on
// the large 720x576 AC-3 DVD stream with camera records the other program-stream benches use (made once in
// the work folder, in the page cache): the burn-in to MPG against `ffmpeg -vf drawtext -c:v mpeg2video`
// with our encoder's settings (rate, maximum, buffer, GOP, B pictures, interlacing) and MP2 sound at our
// rate, the burn-in to AVI through the MPEG-4 Part 2 compressor against drawtext with `-c:v mpeg4` at our
// compressor's fixed quantiser and GOP with the AC-3 copied as ours copies it, and the transparent overlay
// through Ut Video against drawtext on a transparent picture of the same size, rate and frame count with
// `-c:v utvideo`. ffmpeg draws as many lines of text as our layer does. Both sides run as whole processes
// (this program runs a job when called with --job) and make their output durable before they end,
// alternating, three rounds unless told more; the min and median ratios are printed (above 1: ours is
// faster; the floor of 1.0 holds only when both do). The peak resident size of each job on the large
// input (the largest of its rounds) is compared with that on the 60 s clip.
//
// Usage: bench_ps_burn [work folder] [--rounds N]   (needs about 3.5 GiB free; delete the folder afterwards)
//        bench_ps_burn --job KIND IN OUT
#include "BenchSupport.h"
#include "PsBenchMedia.h"

#include <QGuiApplication>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/codecs/CodecIds.h"
#include "ps/PSAlphaGraph.h"
#include "ps/PSBurnInGraph.h"

namespace {

namespace fs = std::filesystem;

template <class Job>
int Finish(Job& job, HRESULT build)
{
    if (FAILED(build)) {
        std::fprintf(stderr, "build failed: %s\n", qPrintable(job.GetErrorText()));
        return 1;
    }
    if (FAILED(job.Run())) return 1;
    long code = 0;
    LONG_PTR p = 0;
    while (!job.GetGraphEvent(&code, &p)) QThread::msleep(2);
    return code == EC_COMPLETE && SUCCEEDED(job.Stop()) ? 0 : 1;
}

constexpr uint32_t kItems = 0x3FFF | 0xF80000; // the camera items, the time stamp and GPS

int RunJob(const QString& kind, const QString& in, const QString& out)
{
    if (kind == "mpg" || kind == "mp4v") {
        CPSBurnInGraph job;
        job.m_itemMask = kItems;
        job.m_dateSource = 2;
        job.SetTextLevels(80, 40, 0, false);
        return Finish(job, job.Build(QStringLiteral("DTV-DVD Video Decoder"), CLSID_FfmpegAc3Decoder, in, out,
                                     CLSID_CMPEG2VidDecoderDS, QStringLiteral("AC-3 decoder"),
                                     kind == "mp4v" ? QStringLiteral("MPEG-4 Part 2 Compressor") : QStringLiteral("Uncompressed"),
                                     kind == "mpg" ? kBurnMpg : kBurnAvi, true, false));
    }
    if (kind == "alpha") {
        CPSAlphaGraph job;
        job.m_itemMask = kItems;
        job.m_dateSource = 2;
        job.SetTextLevels(80, 40, 0, false);
        return Finish(job, job.Build(CLSID_FfmpegAc3Decoder, QString(), in, out, QStringLiteral("Ut Video Compressor"),
                                     false, false, false));
    }
    return 2;
}

struct Comparison {
    const char* name;
    const char* kind;
    std::string ours;
    std::vector<std::string> other; // the output last
};

// The number of video frames ffprobe counts in the file (0 when it cannot).
long CountFrames(const fs::path& file)
{
    const bench::ProcessRun r = bench::RunProcess({"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_packets",
                                                   "-show_entries", "stream=nb_read_packets", "-of", "csv=p=0",
                                                   file.string()});
    return r.ok ? std::atol(r.output.c_str()) : 0;
}

// Whether ffprobe finds the first frame interlaced (ours then encodes MPEG-2 interlaced too).
bool Interlaced(const fs::path& file)
{
    const bench::ProcessRun r =
        bench::RunProcess({"ffprobe", "-v", "error", "-select_streams", "v:0", "-read_intervals", "%+#1",
                           "-show_entries", "frame=interlaced_frame", "-of", "csv=p=0", file.string()});
    return r.ok && std::atoi(r.output.c_str()) == 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc == 5 && std::string(argv[1]) == "--job") {
        const int rc =
            RunJob(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]), QString::fromLocal8Bit(argv[4]));
        bench::ReportOwnPeak();
        return rc;
    }

    const fs::path work = bench::WorkFolder(argc, argv);
    fs::path clip, big;
    if (!psbench::MakeMedia(work, clip, big)) {
        std::fprintf(stderr, "cannot make the inputs in %s\n", work.c_str());
        return 1;
    }
    const long frames = CountFrames(big);
    const bool interlaced = Interlaced(big);
    if (frames <= 0) {
        std::fprintf(stderr, "ffprobe cannot count the frames of %s\n", big.c_str());
        return 1;
    }
    std::printf("large file %s (%.2f GiB, %ld frames, %s)\n", big.c_str(),
                double(fs::file_size(big)) / double(1u << 30), frames, interlaced ? "interlaced" : "progressive");
    const std::string self = bench::SelfExe();
    auto path = [&](const char* name) { return (work / name).string(); };

    // Our layer draws the camera values, the time stamp and the position in six lines of about 25
    // characters at the foot of the picture: so does ffmpeg.
    const std::string font = "/usr/share/fonts/truetype/liberation/LiberationMono-Bold.ttf";
    std::string drawtext;
    for (int line = 0; line < 6; ++line)
        drawtext += std::string(line ? "," : "") + "drawtext=fontfile=" + font +
                    ":text='%{pts\\:hms} f10 6dB CANDLE':x=40:y=" + std::to_string(370 + 29 * line) +
                    ":fontsize=26:fontcolor=white:borderw=2";
    const std::string in = big.string();
    // Our MPEG-2 encoder: the mean and maximum rate of the job, a buffer of half the maximum, 15-picture GOPs
    // with two B pictures, interlaced coding for an interlaced source; MP2 sound at 224 kbit/s, 48 kHz stereo.
    std::vector<std::string> mpg = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", in, "-map", "0:v", "-map", "0:a",
                                    "-vf", drawtext, "-c:v", "mpeg2video", "-b:v", "9300000", "-maxrate", "9300000",
                                    "-bufsize", "4650000", "-g", "15", "-bf", "2"};
    if (interlaced) mpg.insert(mpg.end(), {"-flags", "+ildct+ilme"});
    mpg.insert(mpg.end(), {"-c:a", "mp2", "-b:a", "224k", "-ar", "48000", "-ac", "2", "-f", "vob", path("ff.mpg")});
    const std::vector<Comparison> comparisons = {
        {"burn-in to MPG", "mpg", path("ours.mpg"), mpg},
        // Our compressor: fixed quantiser 3, a key frame every 250, no B pictures; the AC-3 kept as it is.
        {"burn-in to MPEG-4 AVI", "mp4v", path("ours.avi"),
         {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", in, "-map", "0:v", "-map", "0:a", "-vf", drawtext, "-c:v",
          "mpeg4", "-q:v", "3", "-g", "250", "-bf", "0", "-c:a", "copy", path("ff.avi")}},
        {"overlay to Ut Video", "alpha", path("ours_alpha.avi"),
         {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
          "color=c=black@0.0:s=720x576:r=25,format=bgra," + drawtext, "-frames:v", std::to_string(frames), "-c:v",
          "utvideo", path("ff_alpha.avi")}},
    };

    bool ok = true;
    for (const Comparison& c : comparisons) {
        bench::WarmCache(big);
        std::vector<double> ours, theirs;
        long peakKb = 0;
        for (int round = 0; round < bench::Rounds(argc, argv); ++round) {
            const bench::SpawnRun o = bench::Spawn({self, "--job", c.kind, in, c.ours});
            peakKb = std::max(peakKb, o.peakKb);
            fs::remove(c.ours);
            const bench::SpawnRun f = bench::Spawn(bench::ThenSync(c.other, c.other.back()));
            fs::remove(c.other.back());
            if (o.seconds < 0 || f.seconds < 0) {
                std::fprintf(stderr, "%s: a run failed (ours %.1f, other %.1f)\n", c.name, o.seconds, f.seconds);
                ok = false;
                break;
            }
            ours.push_back(o.seconds);
            theirs.push_back(f.seconds);
        }
        if (ours.empty()) continue;
        const double median = bench::PrintRatios(c.name, "s", ours, theirs, "ffmpeg");
        double minRatio = median;
        for (size_t i = 0; i < ours.size(); ++i) minRatio = std::min(minRatio, theirs[i] / ours[i]);
        if (minRatio < 1.0) std::printf("  below the floor of 1.0\n");
        // Peak memory: the large input's (the largest of the rounds) against the 60 s clip's.
        const bench::SpawnRun small = bench::Spawn({self, "--job", c.kind, clip.string(), c.ours});
        fs::remove(c.ours);
        const long grow = (peakKb - small.peakKb) / 1024;
        std::printf("  peak RSS: 60 s clip %ld MiB, large file %ld MiB (+%ld MiB)%s\n", small.peakKb / 1024,
                    peakKb / 1024, grow, grow <= 32 ? "" : "  above the 32 MiB allowance");
        std::fflush(stdout);
        ok = ok && minRatio >= 1.0 && grow <= 32 && small.seconds > 0;
    }
    return ok ? 0 : 2;
}

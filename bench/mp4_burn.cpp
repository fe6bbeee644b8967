// The MP4 burn-in job against the ffmpeg command a user would otherwise run, on a movie over 1 GiB with an
// NMEA track, in the page cache: the burn-in to AVI through the MPEG-4 Part 2 compressor against
// `ffmpeg -vf drawtext -c:v mpeg4` at the same quantiser, and the burn-in to MPG against drawtext with
// `-c:v mpeg2video` at the same bit rate; ffmpeg is given our encoders' picture structure (a key frame every
// 250 pictures and no B-frames in AVI, groups of 15 with two B-frames in MPG), not its own defaults. Both sides run as whole processes (this program runs a job when
// called with --job), in alternating order, three rounds each; the min and median ratios are printed (above 1: ours
// is faster). The peak resident size of each job on the large movie is compared with that on a 60 s clip.
//
// Usage: bench_mp4_burn [work folder]   (needs about 2 GiB free; delete the folder afterwards)
//        bench_mp4_burn --job KIND IN OUT
#include "BenchSupport.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "mp4/MP4BurnInGraph.h"
#include "platform/codecs/CodecIds.h"

namespace
{

using bench::Spawn;
using Run = bench::SpawnRun;

constexpr uint32_t kBitRate = 9300000;

int RunJobHere(const QString &kind, const QString &in, const QString &out)
{
    CMP4BurnInGraph job;
    job.itemMask = (1u << kMP4ItemRecDate) | (1u << kMP4ItemRecTime) | (1u << kMP4ItemProgress) |
                   (1u << kMP4ItemLatitude) | (1u << kMP4ItemLongitude) | (1u << kMP4ItemSpeed);
    job.metaSource = 3;
    job.mpgBitRate = kBitRate;
    job.SetTextLevels(80, 40, 0, false);
    MP4BurnDecoders d;
    d.avc = {CLSID_FfmpegH264Decoder, QStringLiteral("H.264")};
    d.aac = {CLSID_FfmpegAacDecoder, QStringLiteral("AAC")};
    int32_t missing = 0;
    const bool avi = kind == QLatin1String("avi");
    const HRESULT hr = job.Build(in, out, d, avi ? QStringLiteral("MPEG-4 Part 2 Compressor") : QString(),
                                 avi ? kBurnAvi : kBurnMpg, true, true, &missing);
    if (FAILED(hr)) {
        std::fprintf(stderr, "build failed: %s\n", qPrintable(job.GetErrorText()));
        return 1;
    }
    if (FAILED(job.Run()))
        return 1;
    long code = 0;
    LONG_PTR p = 0;
    while (!job.GetGraphEvent(&code, &p))
        QThread::msleep(2);
    return code == EC_COMPLETE && SUCCEEDED(job.Stop()) ? 0 : 1;
}

int RunJob(const QString &kind, const QString &in, const QString &out)
{
    const int rc = RunJobHere(kind, in, out);
    bench::ReportOwnPeak();
    return rc;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// A 720-line movie of `seconds` with sound and one $GPRMC cue a second; grain keeps the pictures costly.
bool MakeClip(const std::string &dir, const std::string &clip, int seconds)
{
    const std::string srt = dir + "/nmea_burn.srt";
    {
        std::ofstream s(srt);
        for (int i = 0; i < seconds; ++i) {
            char line[256];
            std::snprintf(line, sizeof line,
                          "%d\n%02d:%02d:%02d,000 --> %02d:%02d:%02d,000\n$GPRMC,%02d%02d%02d.00,A,4807.%03d,N,"
                          "01131.%03d,E,022.4,084.4,120623,003.1,W*6A\n\n",
                          i + 1, i / 3600, i / 60 % 60, i % 60, (i + 1) / 3600, (i + 1) / 60 % 60, (i + 1) % 60,
                          12 + i / 3600, i / 60 % 60, i % 60, i % 1000, (i * 7) % 1000);
            s << line;
        }
    }
    return bench::Shell("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
                        "testsrc2=size=1280x720:rate=25 -f lavfi -i sine=sample_rate=48000 -i " +
                        bench::Quoted(srt) + " -t " + std::to_string(seconds) +
                        " -map 0:v -map 1:a -map 2:s -vf noise=alls=6:allf=t -c:v libx264 -preset ultrafast -crf 16 "
                        "-pix_fmt yuv420p -c:a aac -c:s mov_text -metadata creation_time=2023-06-12T12:00:00Z " +
                        bench::Quoted(clip)) == 0;
}

struct Comparison {
    const char *name;
    const char *kind;
    QString ours;
    std::vector<std::string> other;
};

} // namespace

int main(int argc, char **argv)
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc == 5 && std::string(argv[1]) == "--job")
        return RunJob(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]), QString::fromLocal8Bit(argv[4]));

    const QString work = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::currentPath() + "/bench-mp4-burn";
    QDir().mkpath(work);
    auto path = [&](const char *name) { return (work + "/" + name).toStdString(); };
    const std::string small = path("clip60.mp4"), large = path("large.mp4");
    const qint64 oneGiB = qint64(1) << 30;
    if (!QFile::exists(QString::fromStdString(small)) && !MakeClip(work.toStdString(), small, 60))
        return 1;
    if (QFile(QString::fromStdString(large)).size() <= oneGiB) {
        const qint64 clipBytes = QFile(QString::fromStdString(small)).size();
        // The clip played loops + 1 times: just over 1 GiB.
        const int loops = clipBytes > 0 ? int((oneGiB + clipBytes - 1) / clipBytes) - 1 : 0;
        std::printf("making a movie over 1 GiB in %s ...\n", qPrintable(work));
        if (bench::Shell("ffmpeg -nostdin -hide_banner -loglevel error -y -stream_loop " + std::to_string(loops) +
                         " -i " + bench::Quoted(small) + " -map 0 -c copy " + bench::Quoted(large)) != 0)
            return 1;
    }
    std::printf("input %s: %.2f GiB\n", large.c_str(), double(QFile(QString::fromStdString(large)).size()) / oneGiB);

    const std::string self = QCoreApplication::applicationFilePath().toStdString();
    const std::string font = "/usr/share/fonts/truetype/liberation/LiberationMono-Bold.ttf";
    const std::string drawtext = "drawtext=fontfile=" + font +
                                 ":text='%{pts\\:hms}':x=40:y=600:fontsize=36:fontcolor=white:borderw=3";
    const std::vector<Comparison> comparisons = {
        {"burn-in to MPEG-4 AVI", "avi", QString::fromStdString(path("ours.avi")),
         {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", large, "-map", "0:v", "-map", "0:a", "-vf", drawtext,
          "-c:v", "mpeg4", "-q:v", "3", "-g", "250", "-bf", "0", "-c:a", "pcm_s16le", path("ff.avi")}},
        {"burn-in to MPG", "mpg", QString::fromStdString(path("ours.mpg")),
         {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", large, "-map", "0:v", "-map", "0:a", "-vf", drawtext,
          "-c:v", "mpeg2video", "-b:v", std::to_string(kBitRate), "-maxrate", std::to_string(kBitRate), "-bufsize",
          "9781248", "-g", "15", "-bf", "2", "-c:a", "mp2", "-b:a", "224k", "-f", "vob", path("ff.mpg")}},
    };

    bool ok = true;
    for (const Comparison &c : comparisons) {
        Spawn({"sh", "-c", "cat " + bench::Quoted(large) + " > /dev/null"}); // into the page cache
        std::vector<double> ratios;
        double best = 1e9, bestOther = 1e9;
        long peakLarge = 0;
        for (int round = 0; round < 3; ++round) {
            // Our outputs are on the disk when a job ends; the other side's are made durable the same way.
            Run o, f;
            bench::InAlternateOrder(
                round,
                [&] { o = Spawn({self, "--job", c.kind, large, c.ours.toStdString()}); },
                [&] { f = Spawn(bench::ThenSync(c.other, c.other.back())); });
            QFile::remove(c.ours);
            QFile::remove(QString::fromStdString(c.other.back()));
            if (o.seconds < 0 || f.seconds < 0) {
                std::fprintf(stderr, "%s: a run failed (ours %.1f, other %.1f)\n", c.name, o.seconds, f.seconds);
                ok = false;
                break;
            }
            ratios.push_back(f.seconds / o.seconds);
            best = std::min(best, o.seconds);
            bestOther = std::min(bestOther, f.seconds);
            peakLarge = std::max(peakLarge, o.peakKb);
            std::printf("%s round %d: ours %.2f s, ffmpeg %.2f s\n", c.name, round + 1, o.seconds, f.seconds);
            std::fflush(stdout);
        }
        if (ratios.empty())
            continue;
        const Run clip = Spawn({self, "--job", c.kind, small, c.ours.toStdString()});
        QFile::remove(c.ours);
        const double lo = *std::min_element(ratios.begin(), ratios.end()), med = Median(ratios);
        const double growMiB = double(peakLarge - clip.peakKb) / 1024.0;
        std::printf("%-22s ours %7.2f s  ffmpeg %7.2f s  ratio min %.2f median %.2f %s\n", c.name, best, bestOther,
                    lo, med, med >= 1.0 ? "" : "(below the floor)");
        std::printf("%-22s peak RSS %.1f MiB, 60 s clip %.1f MiB, difference %.1f MiB %s\n", c.name,
                    peakLarge / 1024.0, clip.peakKb / 1024.0, growMiB, growMiB <= 32 ? "" : "(over 32 MiB)");
        std::fflush(stdout);
        ok = ok && med >= 1.0 && growMiB <= 32 && clip.seconds > 0;
    }
    return ok ? 0 : 2;
}

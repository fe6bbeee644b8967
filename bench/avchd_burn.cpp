// The AVCHD burn-in job against the ffmpeg commands a user would otherwise run, on a 1080 clip in the page
// cache: the burn-in to AVI through the x264 compressor against `ffmpeg -vf drawtext -c:v libx264` with
// the compressor's settings (preset veryfast, CRF 20, no B-frames on both sides), and the burn-in to MPG
// against drawtext with `-c:v mpeg2video` at the same bit rate and picture structure (groups of 15, two
// B-frames). Both sides run as whole processes (this program runs a job when called with --job) and
// leave their output on the disk (ffmpeg's is followed by `sync -d`, as ours is flushed before its
// rename), in alternating order, three rounds each unless told more; the min and median ratios of wall and
// processor time are printed (above 1: ours is faster). Our job waits for its end in the event loop, on the
// message the graph posts, as the program's dialog does. The job's peak resident size is compared
// between a short and a long clip.
//
// Usage: bench_avchd_burn [work folder] [seconds, default 60] [long seconds for the memory check, default 600]
//                         [--rounds N]
//        bench_avchd_burn --job KIND IN OUT
#include "BenchSupport.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "avchd/AVCBurnInGraph.h"
#include "platform/WindowMessages.h"
#include "platform/codecs/CodecIds.h"

namespace {

using Run = bench::SpawnRun;
using bench::Spawn;

constexpr UINT kJobMessage = WM_APP + 6;

// The window the job's events are posted to, as the program's dialog gets them: the thread sleeps in its
// event loop until the job posts, then reads the event that ended the run.
class JobWindow : public QObject, public CMessageTarget {
public:
    explicit JobWindow(CAVCBurnInGraph& job) : CMessageTarget(this), m_job(job) {}
    bool event(QEvent* e) override { return DispatchWindowMessage(e) || QObject::event(e); }
    // Runs the event loop until the job's run has ended; its event code.
    long Wait()
    {
        if (!m_ended) m_loop.exec();
        return m_code;
    }

protected:
    LRESULT OnWindowMessage(UINT message, WPARAM, LPARAM) override
    {
        LONG_PTR p = 0;
        if (message == kJobMessage && !m_ended && m_job.GetGraphEvent(&m_code, &p)) {
            m_ended = true;
            m_loop.quit();
        }
        return 0;
    }

private:
    CAVCBurnInGraph& m_job;
    QEventLoop m_loop;
    long m_code = 0;
    bool m_ended = false;
};

int RunJobHere(const QString& kind, const QString& in, const QString& out)
{
    CAVCBurnInGraph job;
    JobWindow window(job);
    job.SetNotifyWindow(&window, kJobMessage);
    job.m_itemMask = 0x77FF;
    job.SetTextLevels(80, 40, 0, false);
    const bool mpg = kind == "mpg";
    const HRESULT build = job.Build(in, CodecChoice{CLSID_FfmpegH264Decoder, QStringLiteral("FFmpeg H.264 Video Decoder")},
                                    out, CodecChoice{CLSID_FfmpegAc3Decoder, QStringLiteral("FFmpeg AC-3 Audio Decoder")},
                                    mpg ? QStringLiteral("Uncompressed") : QStringLiteral("H.264 Compressor (x264)"),
                                    mpg ? kBurnMpg : kBurnAvi, false, false);
    if (FAILED(build)) {
        std::fprintf(stderr, "build failed: %s\n", qPrintable(job.GetErrorText()));
        return 1;
    }
    if (FAILED(job.Run())) return 1;
    return window.Wait() == EC_COMPLETE && SUCCEEDED(job.Stop()) ? 0 : 1;
}

int RunJob(const QString& kind, const QString& in, const QString& out)
{
    const int rc = RunJobHere(kind, in, out);
    bench::ReportOwnPeak();
    return rc;
}

// A 1080p25 AVCHD clip of the length with the camera's records and AC-3 sound (the clip reader needs the
// sound a camera always records; the jobs leave it out), made by the test media's clip maker.
bool MakeClip(const std::string& path, int seconds)
{
    if (QFile::exists(QString::fromStdString(path))) return true;
    const std::string src = path + ".src.ts", part = path + ".part";
    // The clip maker of the test media, beside this source in the tree.
    const std::string maker =
        (bench::fs::path(VOKT_SOURCE_DIR) / "tests/media/avchd_clip.py").string();
    const bool ok =
        bench::Shell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -f lavfi -i "
                     "sine=frequency=1000:sample_rate=48000 -t " +
                     std::to_string(seconds) +
                     " -c:v libx264 -preset ultrafast -profile:v high -level 4.0 -pix_fmt yuv420p -g 12 -bf 2 "
                     "-x264-params aud=1:8x8dct=1 -bsf:v filter_units=remove_types=6 -c:a ac3 -b:a 256k -ac 2 "
                     "-f mpegts -streamid 0:0x1011 -streamid 1:0x1100 " +
                     bench::Quoted(src)) == 0 &&
        bench::Shell("python3 " + bench::Quoted(maker) + " " + bench::Quoted(src) + " " + bench::Quoted(part)) == 0;
    QFile::remove(QString::fromStdString(src));
    QFile::remove(QString::fromStdString(part + ".json"));
    return ok && QFile::rename(QString::fromStdString(part), QString::fromStdString(path));
}

} // namespace

int main(int argc, char** argv)
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc == 5 && std::string(argv[1]) == "--job")
        return RunJob(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]), QString::fromLocal8Bit(argv[4]));

    // Positional arguments, "--rounds N" left out.
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--rounds") ++i;
        else args.emplace_back(argv[i]);
    }
    const std::string work = args.size() > 0 ? args[0] : (QDir::currentPath() + "/bench-avchd-burn").toStdString();
    const int seconds = args.size() > 1 ? std::max(1, std::atoi(args[1].c_str())) : 60;
    const int longSeconds = args.size() > 2 ? std::max(1, std::atoi(args[2].c_str())) : 600;
    const int rounds = bench::Rounds(argc, argv);
    QDir().mkpath(QString::fromStdString(work));
    const std::string clip = work + "/clip" + std::to_string(seconds) + ".m2ts";
    const std::string longClip = work + "/clip" + std::to_string(longSeconds) + ".m2ts";
    if (!MakeClip(clip, seconds)) {
        std::fprintf(stderr, "cannot make the clip in %s\n", work.c_str());
        return 1;
    }
    const std::string self = QCoreApplication::applicationFilePath().toStdString();
    // ffmpeg draws what our band holds on this clip: the same face, size, greys and outline, the thirteen
    // values in the same rows and columns, both time codes ticking and the picture type changing with every
    // frame, so that both encoders code comparable pictures.
    const std::string drawtext = [] {
        const int row[3] = {847, 905, 968};
        return bench::DrawtextChain(
            "drawtext=fontfile=/usr/share/fonts/truetype/liberation/LiberationMono-Bold.ttf"
            ":fontsize=58:fontcolor=0xBCBCBC:bordercolor=0x5E5E5E:borderw=2",
            {
                {96, row[0], "timecode='00\\:00\\:00\\:00':rate=25"}, {606, row[0], "text='00\\:00\\:08'"},
                {1081, row[0], "text='25'"}, {1346, row[0], "text='9dB'"}, {1609, row[0], "text='AWB'"},
                {606, row[1], "text='01/01/2024'"}, {1081, row[1], "text='f2.4'"}, {1347, row[1], "text='2.0'"},
                {1610, row[1], "text='~ON'"},
                {96, row[2], "timecode='00\\:00\\:00\\:00':rate=25"}, {488, row[2], "text='%{pict_type}'"},
                {1080, row[2], "text='AUTO'"}, {1346, row[2], "text='AUTO'"},
            });
    }();
    struct Comparison {
        const char* name;
        const char* kind;
        std::string ours;
        std::vector<std::string> other;
    };
    const std::vector<Comparison> comparisons = {
        {"burn-in to H.264 AVI", "avi", work + "/ours.avi",
         {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", clip, "-map", "0:v", "-vf", drawtext, "-c:v", "libx264",
          "-preset", "veryfast", "-crf", "20", "-bf", "0", "-pix_fmt", "yuv420p", work + "/ff.avi"}},
        {"burn-in to MPG", "mpg", work + "/ours.mpg",
         {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", clip, "-map", "0:v", "-vf", drawtext, "-c:v", "mpeg2video",
          "-b:v", "9300000", "-maxrate", "9300000", "-bufsize", "9781248", "-g", "15", "-bf", "2", "-f", "vob",
          work + "/ff.mpg"}},
    };
    bool ok = true;
    for (const Comparison& c : comparisons) {
        Spawn({"sh", "-c", "cat " + bench::Quoted(clip) + " > /dev/null"}); // into the page cache
        std::vector<double> ratios, cpuRatios;
        double best = 1e9, bestOther = 1e9;
        for (int round = 0; round < rounds; ++round) {
            Run o, f;
            bench::InAlternateOrder(
                round,
                [&] { o = Spawn({self, "--job", c.kind, clip, c.ours}); },
                [&] { f = Spawn(bench::ThenSync(c.other, c.other.back())); });
            QFile::remove(QString::fromStdString(c.ours));
            QFile::remove(QString::fromStdString(c.other.back()));
            if (o.seconds < 0 || f.seconds < 0) {
                std::fprintf(stderr, "%s: a run failed (ours %.1f, other %.1f)\n", c.name, o.seconds, f.seconds);
                ok = false;
                break;
            }
            ratios.push_back(f.seconds / o.seconds);
            if (o.cpu > 0) cpuRatios.push_back(f.cpu / o.cpu);
            best = std::min(best, o.seconds);
            bestOther = std::min(bestOther, f.seconds);
            std::printf("%s round %d: ours %.2f s (processor %.2f s), ffmpeg %.2f s (processor %.2f s)\n", c.name,
                        round + 1, o.seconds, o.cpu, f.seconds, f.cpu);
            std::fflush(stdout);
        }
        if (ratios.empty()) continue;
        const double lo = *std::min_element(ratios.begin(), ratios.end()), med = bench::Median(ratios);
        std::printf("%-22s ours %7.2f s  other %7.2f s  ratio min %.2f median %.2f %s\n", c.name, best, bestOther, lo,
                    med, med >= 1.0 ? "" : "(below the floor)");
        if (!cpuRatios.empty())
            std::printf("%-22s processor-time ratio min %.2f median %.2f\n", c.name,
                        *std::min_element(cpuRatios.begin(), cpuRatios.end()), bench::Median(cpuRatios));
        std::fflush(stdout);
        ok = ok && med >= 1.0;
    }

    // Peak memory against the clip's length.
    if (MakeClip(longClip, longSeconds)) {
        const Run a = Spawn({self, "--job", "mpg", clip, work + "/ours.mpg"});
        const Run b = Spawn({self, "--job", "mpg", longClip, work + "/ours.mpg"});
        QFile::remove(QString::fromStdString(work + "/ours.mpg"));
        const double grow = a.peakKb > 0 ? double(b.peakKb) / a.peakKb : 0;
        std::printf("peak RSS %d s clip %ld MiB, %d s clip %ld MiB (x%.2f) %s\n", seconds, a.peakKb / 1024,
                    longSeconds, b.peakKb / 1024, grow, grow <= 1.10 ? "" : "(grows with the clip)");
        ok = ok && grow <= 1.10;
    }
    return ok ? 0 : 1;
}

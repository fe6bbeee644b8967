// The MP4 burn-in of a MOV clip with 8 channels of 16-bit PCM sound into AVI with the sound kept
// uncompressed, against the ffmpeg command a user would otherwise run (`-vf drawtext -c:v rawvideo
// -c:a copy`), on a small picture (64 x 48 H.264) so that the sound is most of the work. Our job runs in a
// process of its own (this program with --job) and is timed inside it, from the command to the output closed,
// and as its whole process; the other side as its whole process. Alternating order on the same two
// processors, the clip read into the page cache before each side; min and median ratios. Then our job on
// clips of twice and eight times that length: on the longer one its processor time per second of clip and its
// peak memory must stay within 25 % of the shorter one's (the fault grew faster than the clip: a chunk and a
// table walk for every frame). Both are long enough for the multiplexer's interleaving queue, which holds
// the sound that runs ahead of the pictures up to a bound, to fill.
//
//     bench_mp4_pcm_avi [WORK_FOLDER] [--rounds N] [--seconds S]   (the short clip's length, default 60)
//     bench_mp4_pcm_avi --job IN OUT
#include "BenchSupport.h"

#include <QGuiApplication>
#include <QThread>

#include <cstdio>
#include <string>
#include <vector>

#include "mp4/MP4BurnInGraph.h"
#include "platform/codecs/CodecIds.h"

namespace {

namespace fs = std::filesystem;
using bench::Quoted;

int RunJobHere(const QString& in, const QString& out)
{
    CMP4BurnInGraph job;
    job.itemMask = (1u << kMP4ItemRecDate) | (1u << kMP4ItemRecTime);
    job.metaSource = 3;
    job.SetTextLevels(80, 40, 0, false);
    MP4BurnDecoders d;
    d.avc = {CLSID_FfmpegH264Decoder, QStringLiteral("H.264")};
    int32_t missing = 0;
    if (FAILED(job.Build(in, out, d, QStringLiteral("Uncompressed"), kBurnAvi, true, false, &missing))) {
        std::fprintf(stderr, "build failed: %s\n", qPrintable(job.GetErrorText()));
        return 1;
    }
    if (FAILED(job.Run())) return 1;
    long code = 0;
    LONG_PTR p = 0;
    while (!job.GetGraphEvent(&code, &p)) QThread::msleep(2);
    return code == EC_COMPLETE && SUCCEEDED(job.Stop()) ? 0 : 1;
}

int RunJob(const QString& in, const QString& out)
{
    const bench::JobStopwatch job;
    const int rc = RunJobHere(in, out);
    bench::ReportOwnPeak(&job);
    return rc;
}

// `seconds` of 64 x 48 H.264 at 25 pictures a second with 8 channels of 16-bit PCM at 48 kHz.
bool MakeClip(const fs::path& clip, int seconds)
{
    if (fs::exists(clip)) return true;
    const fs::path part = clip.string() + ".part.mov";
    const std::string s = std::to_string(seconds);
    if (bench::Shell("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=64x48:rate=25:d=" + s +
                     " -f lavfi -i \"aevalsrc='sin(440*2*PI*t)|sin(550*2*PI*t)|sin(660*2*PI*t)|sin(770*2*PI*t)|"
                     "sin(880*2*PI*t)|sin(990*2*PI*t)|sin(1100*2*PI*t)|sin(1210*2*PI*t)':c=7.1:s=48000:d=" + s +
                     "\" -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a pcm_s16le "
                     "-metadata creation_time=2021-06-12T08:15:58Z " + Quoted(part.string())) != 0)
        return false;
    fs::rename(part, clip);
    return true;
}

int Seconds(int argc, char** argv)
{
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--seconds") return std::max(5, std::atoi(argv[i + 1]));
    return 60;
}

} // namespace

int main(int argc, char** argv)
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc == 4 && std::string(argv[1]) == "--job")
        return RunJob(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));

    const fs::path work = bench::WorkFolder(argc, argv) / "mp4-pcm-avi";
    const int rounds = bench::Rounds(argc, argv), seconds = Seconds(argc, argv);
    fs::create_directories(work);
    const fs::path clip = work / ("pcm8_" + std::to_string(seconds) + "s.mov");
    const fs::path twice = work / ("pcm8_" + std::to_string(2 * seconds) + "s.mov");
    const fs::path longClip = work / ("pcm8_" + std::to_string(8 * seconds) + "s.mov");
    if (!MakeClip(clip, seconds) || !MakeClip(twice, 2 * seconds) || !MakeClip(longClip, 8 * seconds)) {
        std::fprintf(stderr, "cannot make the inputs in %s\n", work.c_str());
        return 1;
    }
    const std::string self = bench::SelfExe();
    const std::string ours = (work / "ours.avi").string(), theirs = (work / "theirs.avi").string();
    const std::string font = "/usr/share/fonts/truetype/liberation/LiberationMono-Bold.ttf";
    const std::vector<std::string> other = bench::ThenSync(
        {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", clip.string(), "-map", "0:v", "-map", "0:a", "-vf",
         "drawtext=fontfile=" + font + ":text='%{pts\\:hms}':x=2:y=30:fontsize=10:fontcolor=white", "-c:v",
         "rawvideo", "-pix_fmt", "bgr24", "-c:a", "copy", theirs},
        theirs);
    const std::string cores = bench::PinToSameCores();
    std::printf("%d rounds on processors %s; our job timed inside the program and as its whole process, ffmpeg as "
                "its whole process\n",
                rounds, cores.empty() ? "(any)" : cores.c_str());
    const std::string loadBefore = bench::LoadText();
    bench::JobRounds times;
    for (int r = 0; r < rounds; ++r) {
        bench::SpawnRun o, t;
        bench::InAlternateOrder(
            r,
            [&] {
                bench::WarmCache(clip);
                o = bench::Spawn({self, "--job", clip.string(), ours});
            },
            [&] {
                bench::WarmCache(clip);
                t = bench::Spawn(other);
            });
        fs::remove(ours);
        fs::remove(theirs);
        if (o.seconds < 0 || o.jobSeconds <= 0 || t.seconds < 0) {
            std::fprintf(stderr, "a run failed (ours %.2f s, ffmpeg %.2f s)\n", o.seconds, t.seconds);
            return 1;
        }
        std::printf("burn-in round %d: ours %.2f s in the program (%.2f processor-s), %.2f s whole; ffmpeg %.2f s\n",
                    r + 1, o.jobSeconds, o.jobCpu, o.seconds, t.seconds);
        std::fflush(stdout);
        times.Add(o, t.seconds, t.cpu);
    }
    const std::string title = "8-channel PCM MOV to AVI against ffmpeg (" + loadBefore + " before, " +
                              bench::LoadText() + " after)";
    bench::PrintRatios(title.c_str(), "s", times.ourJob, times.theirs, "ffmpeg");
    bench::PrintRatios("  whole processes", "s", times.ourWhole, times.theirs, "ffmpeg");
    bool ok = bench::PrintJobRows("mp4-pcm-avi", "MP4 burn-in of 8-channel PCM to uncompressed AVI",
                                  "`ffmpeg -vf drawtext -c:v rawvideo -c:a copy`", times, ">= 0.5", "in-program", "",
                                  std::to_string(seconds) + " s 64x48 clip");

    // The cost grows with the clip, no faster.
    bench::WarmCache(twice);
    const bench::SpawnRun shortRun = bench::Spawn({self, "--job", twice.string(), ours});
    fs::remove(ours);
    bench::WarmCache(longClip);
    const bench::SpawnRun longRun = bench::Spawn({self, "--job", longClip.string(), ours});
    fs::remove(ours);
    if (shortRun.jobCpu <= 0 || longRun.jobCpu <= 0) {
        std::fprintf(stderr, "a run failed\n");
        return 1;
    }
    const double perSecond = shortRun.jobCpu / (2.0 * seconds), longPerSecond = longRun.jobCpu / (8.0 * seconds);
    const double growth = longPerSecond / perSecond;
    const double memory = shortRun.peakKb ? double(longRun.peakKb) / double(shortRun.peakKb) : 0;
    std::printf("  processor-s per second of clip: %d s %.4f, %d s %.4f, ratio %.2f%s\n", 2 * seconds, perSecond,
                8 * seconds, longPerSecond, growth, growth > 1.25 ? " (above 1.25)" : "");
    std::printf("  peak memory: %d s %ld KiB, %d s %ld KiB, ratio %.2f%s\n", 2 * seconds, shortRun.peakKb,
                8 * seconds, longRun.peakKb, memory, memory > 1.25 ? " (above 1.25)" : "");
    ok = ok && growth <= 1.25 && memory <= 1.25;
    return ok ? 0 : 2;
}

// The burn-in of every family with an MPEG-2 and an AVI output (HDV 1080, AVCHD, program stream, MP4/MOV)
// into MPG, MPG for DVD and uncompressed AVI, set up from the settings as the main window and the batch run
// set it up, against ffmpeg doing the same decode, drawtext and encode on the same input in the page cache:
// MPG against `-c:v mpeg2video` with our encoder's rate, buffer, groups and B pictures (interlaced coding for
// an interlaced source) and MP2 sound; MPG for DVD against `-target ntsc-dvd` or `pal-dvd` at our rate with
// ffmpeg scaling to the DVD frame before it draws, as ours does; uncompressed AVI against `-c:v rawvideo
// -pix_fmt bgr24` with 16-bit PCM. ffmpeg draws two texts (a date and a ticking time code) where ours draws
// the date and the time. Both sides run as whole processes (this program runs a job when called with
// --job), make their output durable before they end, alternate, and run on the same two processors; the
// rows give the wall-time ratios in the program and as whole processes and the processor-time ratio of the
// whole processes (ours ÷ ffmpeg's), with the output's frame as ffprobe reads it beside.
//
// Usage: bench_burn_outputs [work folder] [--rounds N] [--seconds S] [--only NAME,...]
//          NAME: a family (hdv, avchd, ps, mp4), an output (mpg, dvd, avi) or both (mp4-dvd)
//        bench_burn_outputs --job FAMILY KIND IN OUT
#include "BenchSupport.h"
#include "PsBenchMedia.h"

#include <QFile>
#include <QGuiApplication>
#include <QThread>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "jobs/BurnInJobs.h"
#include "jobs/DVJobs.h"
#include "platform/codecs/CodecIds.h"

namespace
{

namespace fs = std::filesystem;

int OutputType(const std::string &kind)
{
    return kind == "mpg" ? 2 : kind == "dvd" ? 3 : 0;
}

// The settings a user chooses for these outputs: sound included (decoded to PCM in the AVI), no resizing of
// their own, the stock decoders, the date and time drawn.
AppSettings BurnSettings(const std::string &kind)
{
    AppSettings s;
    s.Mpeg2 = {CLSID_CMPEG2VidDecoderDS, QStringLiteral("DTV-DVD Video Decoder")};
    s.AvcV = {CLSID_FfmpegH264Decoder, QStringLiteral("FFmpeg H.264")};
    s.AacA = {CLSID_FfmpegAacDecoder, QStringLiteral("FFmpeg AAC")};
    s.Ac3A = {CLSID_FfmpegAc3Decoder, QStringLiteral("FFmpeg AC-3")};
    s.BurnFType = OutputType(kind);
    s.BurnCompName = QStringLiteral("Uncompressed");
    s.BurnIA = s.BurnUAD = 1;
    s.BurnMpgIA = s.BurnMpgDvdIA = 1;
    s.BurnMpgResize = s.BurnAviResize = 0;
    s.BurnTBG = 0;
    s.BurnItem = 0x30;
    return s;
}

template <class Job> int RunBuilt(JobSetup<Job> setup, const std::string &kind, const QString &out)
{
    if (!setup.Ready()) {
        std::fprintf(stderr, "set-up failed (step %d): %s\n", int(setup.failure.step),
                     qPrintable(setup.failure.text));
        return 1;
    }
    Job &job = *setup.job;
    if (FAILED(job.Run()))
        return 1;
    long code = 0;
    LONG_PTR p = 0;
    while (!job.GetGraphEvent(&code, &p))
        QThread::msleep(2);
    if (code != EC_COMPLETE || FAILED(job.Stop()))
        return 1;
    if (kind == "avi")
        WriteBurnInVprp(out, ReadBurnJobFacts(job));
    return 0;
}

int RunJob(const std::string &family, const std::string &kind, const QString &in, const QString &out)
{
    const AppSettings s = BurnSettings(kind);
    const uint32_t mask = BurnInItemMask(s, false);
    if (family == "hdv")
        return RunBuilt(SetUpM2TBurnIn(s, in, out, mask, false, {}), kind, out);
    if (family == "avchd")
        return RunBuilt(SetUpAVCBurnIn(s, in, out, mask, {}), kind, out);
    if (family == "ps")
        return RunBuilt(SetUpPSBurnIn(s, in, out, mask, {}), kind, out);
    if (family == "mp4")
        return RunBuilt(SetUpMP4BurnIn(s, in, out, mask, {}), kind, out);
    return 2;
}

bool Made(const fs::path &part, const fs::path &file)
{
    std::error_code ec;
    fs::rename(part, file, ec);
    return !ec;
}

// The inputs, `seconds` long each, 16:9, made on first use.
struct Input {
    const char *family;
    const char *what;
    fs::path file;
    int width, height;
    bool interlaced;
    bool pal; // 25 pictures a second: the DVD is 720 x 576
};

bool MakeInput(const Input &in, int seconds, const fs::path &work)
{
    if (fs::exists(in.file))
        return true;
    const std::string ff = "ffmpeg -nostdin -hide_banner -loglevel error -y ";
    const std::string t = " -t " + std::to_string(seconds) + " ";
    const fs::path part = in.file.string() + ".part";
    const std::string family = in.family;
    if (family == "hdv") {
        // The camera test file (10 s) again and again, each copy a new recording on the stream clock.
        const fs::path media = std::getenv("VOKT_TEST_MEDIA") ? std::getenv("VOKT_TEST_MEDIA") : "build/test/test-media";
        const fs::path clip = media / "hdv1080.m2t";
        if (!fs::exists(clip)) {
            std::fprintf(stderr, "cannot read %s (make the test media first)\n", clip.c_str());
            return false;
        }
        std::string cmd = "cat";
        for (int i = 0; i < (seconds + 9) / 10; ++i)
            cmd += " " + bench::Quoted(clip.string());
        return bench::Shell(cmd + " > " + bench::Quoted(part.string())) == 0 && Made(part, in.file);
    }
    if (family == "avchd") {
        const std::string src = (work / "avchd.src.ts").string();
        const std::string maker = (fs::path(VOKT_SOURCE_DIR) / "tests/media/avchd_clip.py").string();
        const bool ok =
            bench::Shell(ff + "-f lavfi -i testsrc2=size=1920x1080:rate=25 -f lavfi -i sine=frequency=1000:sample_rate=48000" +
                         t + "-c:v libx264 -preset ultrafast -profile:v high -level 4.0 -pix_fmt yuv420p -g 12 -bf 2 "
                             "-x264-params aud=1:8x8dct=1 -bsf:v filter_units=remove_types=6 -c:a ac3 -b:a 256k -ac 2 "
                             "-f mpegts -streamid 0:0x1011 -streamid 1:0x1100 " +
                         bench::Quoted(src)) == 0 &&
            bench::Shell("python3 " + bench::Quoted(maker) + " " + bench::Quoted(src) + " " +
                         bench::Quoted(part.string())) == 0;
        fs::remove(src);
        fs::remove(part.string() + ".json");
        return ok && Made(part, in.file);
    }
    if (family == "ps") {
        // A DVD stream with camera packs in place of its navigation packs.
        const fs::path raw = work / "ps.raw.mpg";
        const bool ok = bench::Shell(ff + "-f lavfi -i testsrc2=size=720x576:rate=25 -f lavfi -i "
                                          "sine=frequency=500:sample_rate=48000" +
                                     t + "-target pal-dvd -aspect 16:9 -f dvd " + bench::Quoted(raw.string())) == 0 &&
                        psbench::InjectFile(raw, in.file);
        fs::remove(raw);
        return ok;
    }
    // A telephone's movie: 640 x 360 at 30 pictures a second (a DVD takes neither), grain keeping it costly.
    return bench::Shell(ff + "-f lavfi -i testsrc2=size=640x360:rate=30 -f lavfi -i sine=frequency=440:sample_rate=48000" +
                        t + "-vf noise=alls=6:allf=t -c:v libx264 -preset ultrafast -crf 18 -pix_fmt yuv420p -c:a aac "
                            "-metadata creation_time=2023-06-12T12:00:00Z -f mov " +
                        bench::Quoted(part.string())) == 0 &&
           Made(part, in.file);
}

// ffmpeg's side: the same decode, two texts drawn at the output size, the same kind of encode.
std::vector<std::string> FfmpegCommand(const Input &in, const std::string &kind, const std::string &out)
{
    const bool dvd = kind == "dvd";
    const int w = dvd ? 720 : in.width, h = dvd ? (in.pal ? 576 : 480) : in.height;
    const std::string style = "drawtext=fontfile=/usr/share/fonts/truetype/liberation/LiberationMono-Bold.ttf"
                              ":fontsize=" + std::to_string(h / 18) + ":fontcolor=0xE6E6E6:bordercolor=0x1A1A1A:borderw=2";
    std::string chain = bench::DrawtextChain(
        style, {{w / 20, h * 17 / 20, "text='2023/06/12'"}, {w / 2, h * 17 / 20, "timecode='12\\:00\\:00\\:00':rate=25"}});
    if (dvd)
        chain = "scale=" + std::to_string(w) + ":" + std::to_string(h) + "," + chain;
    // Only fatal errors are shown: the program-stream muxer reports every buffer underflow of the bit rate
    // allowance as an error (the run's status still tells a failure).
    std::vector<std::string> c = {"ffmpeg", "-nostdin", "-v", "fatal", "-y", "-i", in.file.string(), "-map", "0:v:0",
                                  "-map", "0:a:0", "-vf", chain};
    const std::vector<std::string> interlaced = {"-flags", "+ildct+ilme", "-top", "1"};
    if (kind == "mpg") {
        c.insert(c.end(), {"-c:v", "mpeg2video", "-b:v", "9300000", "-maxrate", "9300000", "-bufsize", "4650000", "-g",
                           "15", "-bf", "2"});
        if (in.interlaced)
            c.insert(c.end(), interlaced.begin(), interlaced.end());
        c.insert(c.end(), {"-c:a", "mp2", "-b:a", "224k", "-ar", "48000", "-ac", "2", "-f", "vob"});
    } else if (dvd) {
        c.insert(c.end(), {"-target", in.pal ? "pal-dvd" : "ntsc-dvd", "-aspect", "16:9", "-b:v", "9300000",
                           "-maxrate:v", "9300000", "-bf", "2", "-b:a", "224k"});
        if (in.interlaced)
            c.insert(c.end(), interlaced.begin(), interlaced.end());
    } else {
        c.insert(c.end(), {"-c:v", "rawvideo", "-pix_fmt", "bgr24", "-c:a", "pcm_s16le", "-f", "avi"});
    }
    c.push_back(out);
    return c;
}

// What ffprobe reads of an output's pictures: size, rate, display shape and count.
std::string Probe(const std::string &file)
{
    const bench::ProcessRun r = bench::RunProcess(
        {"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_packets", "-show_entries",
         "stream=width,height,r_frame_rate,display_aspect_ratio,nb_read_packets", "-of", "csv=p=0", file});
    std::string s = r.output;
    while (!s.empty() && (s.back() == '\n' || s.back() == ','))
        s.pop_back();
    return r.ok ? s : "(ffprobe failed)";
}

} // namespace

int main(int argc, char **argv)
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (argc == 6 && std::string(argv[1]) == "--job") {
        QGuiApplication app(argc, argv);
        const bench::JobStopwatch job;
        const int rc = RunJob(argv[2], argv[3], QString::fromLocal8Bit(argv[4]), QString::fromLocal8Bit(argv[5]));
        bench::ReportOwnPeak(&job);
        return rc;
    }
    QGuiApplication app(argc, argv);
    const fs::path work = bench::WorkFolder(argc, argv) / "burn";
    fs::create_directories(work);
    int seconds = 60;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--seconds")
            seconds = std::max(2, std::atoi(argv[i + 1]));
    const int rounds = bench::Rounds(argc, argv);
    const std::vector<std::string> only = bench::Only(argc, argv);
    const std::string tag = std::to_string(seconds) + "s";
    const std::vector<Input> inputs = {
        {"hdv", "HDV 1080i 1440x1080 29.97", work / ("hdv_" + tag + ".m2t"), 1440, 1080, true, false},
        {"avchd", "AVCHD 1920x1080 25p", work / ("avchd_" + tag + ".m2ts"), 1920, 1080, false, true},
        {"ps", "program stream 720x576 25i", work / ("ps_" + tag + ".MOD"), 720, 576, true, true},
        {"mp4", "MOV 640x360 30", work / ("mp4_" + tag + ".mov"), 640, 360, false, false},
    };
    const struct {
        const char *kind, *what;
    } outputs[] = {{"mpg", "MPG"}, {"dvd", "MPG for DVD"}, {"avi", "uncompressed AVI"}};

    const std::string cores = bench::PinToSameCores();
    std::printf("%d rounds of %d s inputs on processors %s\n", rounds, seconds, cores.empty() ? "(any)" : cores.c_str());
    const std::string self = bench::SelfExe();
    bool ok = true;
    for (const Input &in : inputs) {
        bool any = false;
        for (const auto &o : outputs)
            any = any || bench::Wanted(only, in.family) || bench::Wanted(only, o.kind) ||
                  bench::Wanted(only, std::string(in.family) + "-" + o.kind);
        if (!any)
            continue;
        if (!MakeInput(in, seconds, work)) {
            std::fprintf(stderr, "cannot make the %s input in %s\n", in.family, work.c_str());
            ok = false;
            continue;
        }
        for (const auto &o : outputs) {
            const std::string name = std::string(in.family) + "-" + o.kind;
            if (!only.empty() && !bench::Wanted(only, in.family) && !bench::Wanted(only, o.kind) &&
                !bench::Wanted(only, name))
                continue;
            const std::string ext = std::string(o.kind) == "avi" ? ".avi" : ".mpg";
            const std::string ours = (work / ("ours" + ext)).string(), theirs = (work / ("ff" + ext)).string();
            const std::vector<std::string> other = FfmpegCommand(in, o.kind, theirs);
            bench::JobRounds times;
            std::string oursProbe, theirProbe;
            long peakKb = 0;
            bool failed = false;
            const std::string loadBefore = bench::LoadText();
            for (int round = 0; round < rounds && !failed; ++round) {
                bench::SpawnRun a, b;
                bench::InAlternateOrder(
                    round,
                    [&] {
                        bench::WarmCache(in.file);
                        a = bench::Spawn({self, "--job", in.family, o.kind, in.file.string(), ours});
                        if (round == 0)
                            oursProbe = Probe(ours);
                        fs::remove(ours);
                    },
                    [&] {
                        bench::WarmCache(in.file);
                        b = bench::Spawn(bench::ThenSync(other, theirs));
                        if (round == 0)
                            theirProbe = Probe(theirs);
                        fs::remove(theirs);
                    });
                failed = a.seconds < 0 || a.jobSeconds <= 0 || b.seconds < 0;
                if (!failed) {
                    times.Add(a, b.seconds, b.cpu);
                    peakKb = std::max(peakKb, a.peakKb);
                    std::printf("%s round %d: ours %.2f s (%.2f in the program), processor %.2f s; ffmpeg %.2f s, "
                                "processor %.2f s\n",
                                name.c_str(), round + 1, a.seconds, a.jobSeconds, a.cpu, b.seconds, b.cpu);
                    std::fflush(stdout);
                }
            }
            if (failed) {
                std::fprintf(stderr, "%s: a run failed\n", name.c_str());
                ok = false;
                continue;
            }
            std::printf("%s: ours %s; ffmpeg %s (width,height,rate,shape,pictures); %s before, %s after\n", name.c_str(),
                        oursProbe.c_str(), theirProbe.c_str(), loadBefore.c_str(), bench::LoadText().c_str());
            const std::string what = std::string(in.what) + " to " + o.what;
            const std::string anchor = "`ffmpeg` drawtext + the same encode";
            char note[160];
            std::snprintf(note, sizeof note, "%d s input; our peak %ld MiB", seconds, peakKb / 1024);
            ok = bench::PrintJobRows("burn-" + name, what, anchor, times, "", "in-program", "", note) && ok;
            // Held to ffmpeg's processor time: the DVD chains and the 1080 pictures into uncompressed AVI,
            // whose costs were our own conversions and copies (the AVI's writes vary more with the disk).
            const std::string floor = std::string(o.kind) == "dvd" ? "<= 1.1" : name == "hdv-avi" ? "<= 1.2" : "";
            bench::Row cpu{"burn-" + name + "-cpu",
                           what + ", processor time (ours ÷ anchor)",
                           anchor,
                           "both as whole processes, user and system time",
                           floor,
                           note,
                           bench::RoundRatios(times.ourWholeCpu, times.theirsCpu, true),
                           true};
            ok = bench::PrintRow(cpu) && ok;
        }
    }
    return ok ? 0 : 2;
}

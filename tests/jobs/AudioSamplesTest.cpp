// The sound each family's audio extraction writes, run as the main window starts it, against FFmpeg's own
// decode of the same clip: from the first picture's time on, sample for sample. Each clip is made here by
// the ffmpeg command with a sweep per channel, so that a shifted, dropped or repeated audio frame shows.
// Copied streams (AC-3, AAC) are decoded by FFmpeg on both sides and compared as its decoder's floats.
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <cmath>
#include <cstring>
#include <functional>

#include "jobs/AudioJobs.h"
#include "jobs/DVJobs.h"
#include "tests/common/JobTestSupport.h"
#include "tests/common/Waiting.h"

using namespace jobtest;
using vokt::test::RunCommand;
using vokt::test::ScratchDir;

namespace {

constexpr UINT kGraphDone = WM_APP + 6;
constexpr UINT kWorkerDone = WM_APP + 7;

QString Q(const std::string& s) { return QString::fromStdString(s); }

// A graph job run to its end, stopped and deleted (a complete output takes its name); true when complete.
template <class Job> bool RunGraph(JobSetup<Job> setup, const std::function<bool(const Outcome&)>& finish = {})
{
    EXPECT_TRUE(setup.Ready()) << setup.failure.text.toStdString();
    if (!setup.Ready()) return false;
    const Outcome o = RunJob(*setup.job, 240000);
    setup.job.reset();
    return finish ? finish(o) : o.code == EC_COMPLETE && SUCCEEDED(o.stop);
}

// A stream copier started and waited for; deleting it commits its output.
template <class Job> bool RunWorker(JobSetup<Job> setup, QObject& window)
{
    EXPECT_TRUE(setup.Ready()) << setup.failure.text.toStdString();
    if (!setup.Ready()) return false;
    EXPECT_TRUE(setup.job->Start(&window, kWorkerDone));
    EXPECT_TRUE(vokt::test::WaitUntil([&] { return !setup.job->IsRunning(); }, std::chrono::seconds(240)));
    const bool ok = setup.job->Stage() == kStageNone;
    setup.job.reset();
    return ok;
}

std::vector<char> ReadAll(const std::string& path)
{
    QFile f(Q(path));
    if (!f.open(QIODevice::ReadOnly)) return {};
    const QByteArray b = f.readAll();
    return {b.begin(), b.end()};
}

// FFmpeg's decode of a file's first audio stream as interleaved samples of `format` (s16le or f32le).
std::vector<char> Decode(const std::string& path, const std::string& format, const std::string& out)
{
    RunCommand("ffmpeg -nostdin -v error -y -i " + ShellQuoted(path) + " -map 0:a:0 -c:a pcm_" + format + " -f " +
               format + " " + ShellQuoted(out));
    return ReadAll(out);
}

// The presentation times (seconds) of a clip's first audio packet that does not end by the movie's start
// (decoded or not), or of the last one before it that does (an MP4's AAC priming, which a copy keeps for
// its decoder), and of the first frames
// FFmpeg decodes from its first audio and first video stream (an MP4's AAC priming packet gives no frame):
// one start of ffprobe over the whole short clip.
struct FirstTimes {
    double audioPacket = 1e9, audioFrame = -1e9, videoFrame = -1e9;
};

FirstTimes ProbeFirstTimes(const std::string& path)
{
    const QJsonObject o = vokt::test::FfprobeJson(
        "-show_entries stream=index,codec_type:packet=stream_index,pts_time,duration_time:frame=stream_index,pts_time",
        path);
    int audio = -1, video = -1;
    for (const QJsonValue& v : o.value("streams").toArray()) {
        const QJsonObject st = v.toObject();
        const QString type = st.value("codec_type").toString();
        if (type == "audio" && audio < 0) audio = st.value("index").toInt();
        if (type == "video" && video < 0) video = st.value("index").toInt();
    }
    FirstTimes t;
    bool packet = false, audioFrame = false, videoFrame = false;
    double leadIn = -1e9;
    for (const QJsonValue& v : o.value("packets_and_frames").toArray()) {
        const QJsonObject e = v.toObject();
        const int stream = e.value("stream_index").toInt();
        const QJsonValue pts = e.value("pts_time");
        if (pts.isUndefined()) continue;
        const double time = pts.toString().toDouble();
        const bool isPacket = e.value("type").toString() == "packet";
        // A packet that ends by the movie's start (an MP4's AAC priming) is not the movie's sound.
        const bool before = isPacket && time + e.value("duration_time").toString().toDouble() <= 1e-9;
        if (isPacket && stream == audio && !packet) {
            if (before) {
                leadIn = time;
            } else {
                t.audioPacket = leadIn > -1e9 ? leadIn : time;
                packet = true;
            }
        } else if (!isPacket && stream == audio && !audioFrame) {
            t.audioFrame = time;
            audioFrame = true;
        } else if (!isPacket && stream == video && !videoFrame) {
            t.videoFrame = time;
            videoFrame = true;
        }
    }
    return t;
}

std::string Probe(const std::string& path)
{
    return RunCommand("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels -of csv=p=0 " +
                      ShellQuoted(path));
}

// A left and a right sweep, different enough that swapped channels or a frame out of place show.
const char* const kSweep = "-f lavfi -i aevalsrc='0.5*sin(2*PI*(200+150*t)*t)|0.4*sin(2*PI*(530-90*t)*t)':s=48000";

} // namespace

TEST(AudioSamples, EachFamilysExtractionEqualsFfmpegsDecodeFromTheFirstPictureOn)
{
    const std::string dir = ScratchDir("audio-samples");
    OwnerWindow window;
    const JobNotify notify{&window, kGraphDone};
    using Run = std::function<bool(const QString& in, const QString& out)>;
    const Run hdv1080 = [&](const QString& in, const QString& out) {
        return RunGraph(SetUpM2TAudio(in, out, false, notify));
    };
    const Run hdv720 = [&](const QString& in, const QString& out) {
        return RunGraph(SetUpM2TAudio(in, out, true, notify));
    };
    const Run ps = [&](const QString& in, const QString& out) { return RunGraph(SetUpPSAudio(in, out, notify)); };
    const Run avcCopy = [&](const QString& in, const QString& out) {
        return RunWorker(SetUpAVCAudioCopy(in, out), window);
    };
    const Run avcLpcm = [&](const QString& in, const QString& out) {
        return RunGraph(SetUpAVCAudio(in, out, notify));
    };
    const Run mp4Copy = [&](const QString& in, const QString& out) {
        return RunWorker(SetUpMP4AudioCopy(in, out), window);
    };
    const Run mp4Pcm = [&](const QString& in, const QString& out) { return RunGraph(SetUpMP4Audio(in, out, notify)); };
    auto dv = [&](bool raw) {
        return Run([&, raw](const QString& in, const QString& out) {
            return RunGraph(SetUpDVAudio(in, out, raw, notify),
                            [](const Outcome& o) { return CDVAudioGraph::FinishOutput(o.code, o.stop); });
        });
    };
    struct Row {
        const char* name;
        const char* clip;    // the file the test makes
        std::string make;    // ffmpeg's input and output options for it (the sweep is the second input)
        const char* output;  // the extraction's file name
        const char* codec;   // what ffprobe reads in it, with the rate and channels
        const char* format;  // the sample format both sides are compared in
        Run run;
    };
    const std::string pal = "-f lavfi -i testsrc2=size=720x576:rate=25 ";
    const Row rows[] = {
        {"program stream, MPEG-1 layer 2", "mp2.MOD", pal + kSweep + " -t 2 -target pal-dvd -c:a mp2 -b:a 224k -f vob",
         "mp2.wav", "pcm_s16le,48000,2", "s16le", ps},
        {"program stream, AC-3", "ac3.MOD", pal + kSweep + " -t 2 -target pal-dvd -aspect 16:9 -f vob", "ac3.ac3",
         "ac3,48000,2", "f32le", ps},
        {"program stream, LPCM", "lpcm.mpg",
         std::string("-f lavfi -i testsrc2=size=720x480:rate=30000/1001 ") + kSweep +
             " -t 2 -target ntsc-dvd -c:a pcm_dvd -sample_fmt s16 -f vob",
         "lpcm.wav", "pcm_s16le,48000,2", "s16le", ps},
        {"HDV 1080", "hdv1080.m2t",
         std::string("-f lavfi -i testsrc2=size=1440x1080:rate=30000/1001 ") + kSweep +
             " -t 2 -c:v mpeg2video -b:v 25M -maxrate 25M -minrate 25M -bufsize 9781248 -g 15 -bf 2 -flags "
             "+ilme+ildct -top 1 -aspect 16:9 -c:a mp2 -b:a 384k -f mpegts -streamid 0:0x810 -streamid 1:0x814 "
             "-mpegts_pmt_start_pid 0x81",
         "hdv1080.wav", "pcm_s16le,48000,2", "s16le", hdv1080},
        {"HDV 720", "hdv720.m2t",
         std::string("-f lavfi -i testsrc2=size=1280x720:rate=60000/1001 ") + kSweep +
             " -t 2 -c:v mpeg2video -b:v 19M -maxrate 19M -minrate 19M -bufsize 9781248 -g 6 -bf 2 -aspect 16:9 "
             "-c:a mp2 -b:a 384k -f mpegts -streamid 0:0x1000 -streamid 1:0x1002 -mpegts_pmt_start_pid 0x6E",
         "hdv720.wav", "pcm_s16le,48000,2", "s16le", hdv720},
        {"AVCHD, AC-3", "ac3.m2ts",
         std::string("-f lavfi -i testsrc2=size=1920x1080:rate=25 ") + kSweep +
             " -t 2 -c:v libx264 -preset ultrafast -profile:v high -level 4.0 -pix_fmt yuv420p -g 12 -bf 2 "
             "-c:a ac3 -b:a 256k -f mpegts -mpegts_m2ts_mode 1 -streamid 0:0x1011 -streamid 1:0x1100",
         "avchd.ac3", "ac3,48000,2", "f32le", avcCopy},
        {"AVCHD, LPCM", "lpcm.m2ts",
         std::string("-f lavfi -i testsrc2=size=320x240:rate=25 ") + kSweep +
             " -t 2 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 12 -bf 2 -c:a pcm_bluray -sample_fmt s16 -f mpegts "
             "-mpegts_m2ts_mode 1 -streamid 0:0x1011 -streamid 1:0x1100",
         "avchd.wav", "pcm_s16le,48000,2", "s16le", avcLpcm},
        {"MP4, AAC", "aac.mp4",
         std::string("-f lavfi -i testsrc2=size=320x240:rate=25 ") + kSweep +
             " -t 2 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 25 -bf 2 -c:a aac -b:a 128k",
         "mp4.aac", "aac,48000,2", "f32le", mp4Copy},
        {"MOV, 16-bit PCM", "pcm.mov",
         std::string("-f lavfi -i testsrc2=size=320x240:rate=25 ") + kSweep +
             " -t 2 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 25 -bf 2 -c:a pcm_s16le",
         "mov.wav", "pcm_s16le,48000,2", "s16le", mp4Pcm},
        {"raw DV", "dv.dv", pal + kSweep + " -t 2 -target pal-dv", "dv.wav", "pcm_s16le,48000,2", "s16le", dv(true)},
        {"DV AVI type 2", "dv.avi", pal + kSweep + " -t 2 -c:v dvvideo -pix_fmt yuv420p -c:a pcm_s16le -f avi",
         "dvavi.wav", "pcm_s16le,48000,2", "s16le", dv(false)},
    };
    // Each row on its own: a fatal failure of one leaves the others to run.
    const auto check = [&](const Row& r) {
        const std::string clip = dir + "/" + r.clip, out = dir + "/" + r.output;
        int rc = -1;
        RunCommand("ffmpeg -nostdin -v error -y " + r.make + " " + ShellQuoted(clip) + " 2>&1", &rc);
        ASSERT_EQ(rc, 0);
        ASSERT_TRUE(r.run(Q(clip), Q(out)));
        EXPECT_EQ(Probe(out), std::string(r.codec) + "\n");

        const size_t bytesPerSample = r.format[0] == 's' ? 2 * 2 : 4 * 2; // stereo
        const auto theirs = Decode(clip, r.format, dir + "/theirs.raw");
        auto ours = Decode(out, r.format, dir + "/ours.raw");
        ASSERT_FALSE(theirs.empty());
        ASSERT_EQ(ours.size() % bytesPerSample, 0u);
        // The samples of a copied stream that the container tells FFmpeg to leave out (an MP4's AAC
        // priming): a raw stream cannot say so, and without them the next frame would not decode alike.
        const FirstTimes first = ProbeFirstTimes(clip);
        const double firstAudio = first.audioFrame;
        const long hidden = std::lround((firstAudio - first.audioPacket) * 48000);
        ASSERT_GE(hidden, 0);
        ASSERT_GE(ours.size(), size_t(hidden) * bytesPerSample);
        ours.erase(ours.begin(), ours.begin() + hidden * long(bytesPerSample));
        // The sample of FFmpeg's decode that plays when the first picture shows.
        const long lead = std::lround((first.videoFrame - firstAudio) * 48000);
        const size_t firstSample = size_t(std::max(0L, lead)) * bytesPerSample;
        ASSERT_LT(firstSample, theirs.size());
        // The extraction is FFmpeg's decode from a sample at or before the first picture's to its end.
        ASSERT_LE(ours.size(), theirs.size()) << ours.size() / bytesPerSample << " vs "
                                              << theirs.size() / bytesPerSample << " samples";
        const size_t from = theirs.size() - ours.size();
        EXPECT_LE(from, firstSample) << "the first " << (from - firstSample) / bytesPerSample
                                     << " samples at or after the first picture are missing";
        EXPECT_TRUE(std::equal(ours.begin(), ours.end(), theirs.begin() + long(from)))
            << "from sample " << from / bytesPerSample;
        QFile::remove(Q(out));
        QFile::remove(Q(clip));
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        check(r);
    }
}

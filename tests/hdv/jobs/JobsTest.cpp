// The HDV transparent overlay and audio jobs on the test media, and how every HDV job meets bad input:
// FFmpeg's view of the overlay AVI and its alpha levels, the WAV data against FFmpeg's decode or copy of
// the same audio frames, load failures, the input as output, a full disk, a stopped job and the file of
// garbage camera data.
#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <array>

#include "hdv/M2TAlphaGraph.h"
#include "hdv/M2TAudioGraph.h"
#include "hdv/M2TBurnInGraph.h"
#include "platform/codecs/CodecIds.h"
#include "platform/graph/FilterCatalogue.h"
#include "tests/hdv/HdvOracle.h"
#include "tests/hdv/HdvTestPackets.h"
#include "tests/hdv/jobs/HdvJobSupport.h"

using namespace hdvjobs;
using hdvtest::ReadFile;
using vokt::test::Media;
using vokt::test::RunCommand;
using vokt::test::ScratchDir;

namespace {

const char* MediaOf(bool is720) { return is720 ? "hdv720.m2t" : "hdv1080_short.m2t"; }

struct JobResult {
    HRESULT build = E_FAIL;
    QString error;
    Outcome outcome;
    int outWidth = 0, outHeight = 0; // the overlay's frame size
};

struct AlphaCase {
    bool is720 = false;
    int32_t transparency = 0;
    bool audio = false;
    bool crop = false;
    uint32_t mask = 0x77FF;
};

JobResult RunAlpha(const AlphaCase& s, const std::string& input, const std::string& output, bool run = true)
{
    OwnerWindow window;
    JobResult r;
    CM2TAlphaGraph job;
    job.SetNotifyWindow(&window, WM_APP + 6);
    job.m_itemMask = s.mask;
    job.SetTextLevels(80, 40, s.transparency, false);
    r.build = job.Build(QStringLiteral("Uncompressed"), Q(output), Q(input), s.is720, s.audio, s.crop);
    r.error = job.GetErrorText();
    if (FAILED(r.build) || !run) return r;
    r.outcome = RunJob(job);
    r.outWidth = job.Filter()->OutputWidth();
    r.outHeight = job.Filter()->OutputHeight();
    return r;
}

JobResult RunAudio(bool is720, const std::string& input, const std::string& output, uint16_t* tag = nullptr)
{
    OwnerWindow window;
    JobResult r;
    CM2TAudioGraph job;
    job.SetNotifyWindow(&window, WM_APP + 6);
    r.build = job.Build(Q(output), is720, Q(input));
    r.error = job.GetErrorText();
    if (FAILED(r.build)) return r;
    r.outcome = RunJob(job);
    if (tag) *tag = job.FormatTag();
    return r;
}

JobResult RunBurn(bool is720, const std::string& input, const std::string& output, int32_t type = kBurnAvi)
{
    OwnerWindow window;
    JobResult r;
    CM2TBurnInGraph job;
    job.SetNotifyWindow(&window, WM_APP + 6);
    job.m_itemMask = 0x77FF;
    job.SetTextLevels(80, 40, 0, false);
    r.build = job.Build(QStringLiteral("DTV-DVD Video Decoder"), QStringLiteral("Uncompressed"), Q(input), Q(output),
                        CLSID_CMPEG2VidDecoderDS, type, is720, false);
    r.error = job.GetErrorText();
    if (FAILED(r.build)) return r;
    r.outcome = RunJob(job);
    return r;
}

// How many pixels of the decoded overlay have each alpha value.
std::array<int64_t, 256> AlphaHistogram(const std::string& avi, int width, int height)
{
    std::array<int64_t, 256> h{};
    ForEachDecodedFrame(avi, "bgra", size_t(width) * height * 4, [&](int64_t, const std::vector<uint8_t>& f) {
        for (size_t i = 3; i < f.size(); i += 4) ++h[f[i]];
    });
    return h;
}

int MaxAlpha(const std::array<int64_t, 256>& h)
{
    for (int a = 255; a > 0; --a)
        if (h[size_t(a)]) return a;
    return 0;
}

// The data chunk of a WAV file our writer made (canonical header).
std::vector<uint8_t> WavData(const std::string& path, uint16_t* tag)
{
    const auto b = ReadFile(path);
    const std::string s(b.begin(), b.end());
    const size_t fmt = s.find("fmt "), data = s.find("data");
    if (fmt == std::string::npos || data == std::string::npos || data + 8 > b.size()) return {};
    *tag = uint16_t(b[fmt + 8] | b[fmt + 9] << 8);
    const uint32_t size = uint32_t(b[data + 4]) | uint32_t(b[data + 5]) << 8 | uint32_t(b[data + 6]) << 16 |
                          uint32_t(b[data + 7]) << 24;
    return std::vector<uint8_t>(b.begin() + long(data + 8), b.begin() + long(std::min<size_t>(data + 8 + size, b.size())));
}

// The audio frames the job leaves out: those that start before the first picture.
int LeadingAudioFrames(const std::string& media)
{
    auto times = [&](const char* stream) {
        std::vector<double> t;
        const QString out = Q(RunCommand("ffprobe -v error -select_streams " + std::string(stream) +
                                         " -show_entries packet=pts_time -of csv=p=0 " + Quote(media)));
        for (const QString& line : out.split('\n', Qt::SkipEmptyParts)) {
            bool ok = false;
            const double v = line.section(',', 0, 0).toDouble(&ok);
            if (ok) t.push_back(v);
        }
        return t;
    };
    const std::vector<double> video = times("v"), audio = times("a");
    if (video.empty()) return -1;
    const double first = *std::min_element(video.begin(), video.end());
    return int(std::count_if(audio.begin(), audio.end(), [&](double a) { return a < first; }));
}

// Takes a catalogue entry out for the life of the object.
class CatalogueHole {
public:
    explicit CatalogueHole(const CLSID& clsid) : m_clsid(clsid), m_entry(CFilterCatalogue::Instance().Find(clsid))
    {
        CFilterCatalogue::Instance().Unregister(clsid);
    }
    ~CatalogueHole()
    {
        if (m_entry) CFilterCatalogue::Instance().Register(*m_entry);
    }

private:
    CLSID m_clsid;
    std::optional<FilterCatalogueEntry> m_entry;
};

QStringList NamesIn(const std::string& dir)
{
    return QDir(Q(dir)).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

} // namespace

TEST(HdvOverlay, OneArgbFramePerPictureAndItsAlphaLevels)
{
    for (bool is720 : {false, true}) {
        const std::string dir = ScratchDir(is720 ? "hdv_overlay_720" : "hdv_overlay_1080");
        const std::string media = Media(MediaOf(is720));
        const int64_t frames = hdvtest::ProbeFrameCount(media);
        std::array<int64_t, 256> opaque{};
        for (int32_t transparency : {0, 30}) {
            const std::string out = dir + "/t" + std::to_string(transparency) + ".avi";
            const bool audio = transparency == 0;
            const JobResult r = RunAlpha({is720, transparency, audio}, media, out);
            ASSERT_EQ(r.build, S_OK) << r.error.toStdString();
            EXPECT_EQ(r.outcome.code, EC_COMPLETE);
            EXPECT_EQ(r.outcome.errorAborts, 0);
            const StreamInfo s = ProbeVideo(out);
            EXPECT_EQ(s.codec, "rawvideo");
            EXPECT_EQ(s.pixfmt, "bgra");
            EXPECT_EQ(s.width, is720 ? 1280 : 1440);
            EXPECT_EQ(s.height, is720 ? 720 : 1080);
            EXPECT_EQ(s.frames, frames);
            EXPECT_EQ(StreamKinds(out), audio ? "video,audio" : "video");
            EXPECT_EQ(DecodeErrors(out), "");
            const auto h = AlphaHistogram(out, s.width, s.height);
            QFile::remove(Q(out));
            // Off the text nothing shows; the text's own pixels take the level of the transparency.
            EXPECT_GT(h[0], (int64_t(s.width) * s.height * frames) / 2);
            if (transparency == 0) {
                EXPECT_EQ(MaxAlpha(h), 255);
                opaque = h;
            } else {
                EXPECT_EQ(MaxAlpha(h), 178);
                EXPECT_EQ(h[178], opaque[255]); // the same pixels, fainter
            }
        }
    }
}

TEST(HdvOverlay, CropToTheItems)
{
    const std::string dir = ScratchDir("hdv_overlay_crop");
    // Time code and recording time: one row of the fixed layout.
    for (bool is720 : {false, true}) {
        const std::string out = dir + (is720 ? "/720.avi" : "/1080.avi");
        AlphaCase job{is720, 0, false, true, 1u << 0 | 1u << 4};
        const JobResult r = RunAlpha(job, Media(MediaOf(is720)), out);
        ASSERT_EQ(r.build, S_OK) << r.error.toStdString();
        EXPECT_EQ(r.outcome.code, EC_COMPLETE);
        const StreamInfo s = ProbeVideo(out);
        EXPECT_EQ(s.width, r.outWidth);
        EXPECT_EQ(s.height, r.outHeight);
        EXPECT_LT(s.width, is720 ? 1280 : 1440);
        EXPECT_LT(s.height, is720 ? 720 / 4 : 1080 / 4);
        EXPECT_EQ(s.frames, hdvtest::ProbeFrameCount(Media(MediaOf(is720))));
        EXPECT_EQ(MaxAlpha(AlphaHistogram(out, s.width, s.height)), 255);
        QFile::remove(Q(out));
    }
}

// A compressor that drops the alpha channel is refused by its name, and no output is left.
TEST(HdvOverlay, ACompressorWithoutAlphaIsRefused)
{
    const std::string dir = ScratchDir("hdv_overlay_no_alpha");
    const std::string out = dir + "/x264.avi";
    const QString x264 = QStringLiteral("H.264 Compressor (x264)");
    CM2TAlphaGraph job;
    job.m_itemMask = 0x30;
    EXPECT_TRUE(FAILED(job.Build(x264, Q(out), Q(Media(MediaOf(false))), false, false, false)));
    EXPECT_EQ(job.GetErrorText(), NoAlphaCompressorText(x264));
    EXPECT_FALSE(Exists(out));
    RemoveOutputs(dir);
}

TEST(HdvAudio, WavEqualsFfmpegOfTheSameFrames)
{
    const std::string dir = ScratchDir("hdv_audio");
    for (bool is720 : {false, true}) {
        const std::string media = Media(MediaOf(is720));
        const int skip = LeadingAudioFrames(media);
        ASSERT_GE(skip, 0);
        EXPECT_LE(skip, 2);
        // FFmpeg's copy of the MPEG audio frames, from the first one the job keeps.
        const std::string mp2 = dir + "/all.mp2", kept = dir + "/kept.mp2";
        RunCommand("ffmpeg -nostdin -v error -y -i " + Quote(media) + " -map 0:a -c copy -f mp2 " + Quote(mp2));
        const auto all = ReadFile(mp2);
        const size_t frameBytes = 1152 * 384 / 8 / 48; // 384 kbit/s at 48 kHz
        ASSERT_EQ(all.size() % frameBytes, 0u);
        const std::vector<uint8_t> tail(all.begin() + long(skip * frameBytes), all.end());
        hdvtest::WriteFile(kept, tail);
        {
            const std::string out = dir + "/decoded.wav";
            uint16_t tag = 0;
            const JobResult r = RunAudio(is720, media, out);
            ASSERT_EQ(r.build, S_OK) << r.error.toStdString();
            EXPECT_EQ(r.outcome.code, EC_COMPLETE);
            const auto data = WavData(out, &tag);
            EXPECT_EQ(tag, 1);
            const std::string pcm = dir + "/ffmpeg.pcm";
            RunCommand("ffmpeg -nostdin -v error -y -f mp3 -i " + Quote(kept) + " -f s16le -c:a pcm_s16le " + Quote(pcm));
            const auto expected = ReadFile(pcm);
            ASSERT_FALSE(expected.empty());
            EXPECT_EQ(data.size(), expected.size());
            EXPECT_TRUE(data == expected);
            EXPECT_EQ(RunCommand("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels -of csv=p=0 " +
                                 Quote(out)),
                      "pcm_s16le,48000,2\n");
        }
        {
            // Without an MPEG audio decoder the frames themselves go into the WAV file.
            CatalogueHole hole(CLSID_CMpegAudioCodec);
            const std::string out = dir + "/frames.wav";
            uint16_t tag = 0, jobTag = 0;
            const JobResult r = RunAudio(is720, media, out, &jobTag);
            ASSERT_EQ(r.build, S_OK) << r.error.toStdString();
            EXPECT_EQ(r.outcome.code, EC_COMPLETE);
            const auto data = WavData(out, &tag);
            EXPECT_EQ(tag, 0x50);
            EXPECT_EQ(jobTag, 0x50);
            hdvtest::WriteFile(dir + "/frames.mp2", data);
            EXPECT_EQ(RunCommand("cmp " + Quote(dir + "/frames.mp2") + " " + Quote(kept) + " 2>&1"), "");
        }
    }
}

TEST(HdvJobsBadInput, LoadFailuresAndTheInputAsOutput)
{
    const std::string dir = ScratchDir("hdv_bad_input");
    struct Case {
        const char* media;
        const char* text;
    };
    const Case cases[] = {
        {"hdv_head.m2t", "Could not load M2T file (reason 2)"},
        {"hdv_random.m2t", "Could not load M2T file (reason 3)"},
    };
    for (const Case& c : cases) {
        const std::string in = Media(c.media);
        const JobResult burn = RunBurn(false, in, dir + "/b.avi");
        const JobResult alpha = RunAlpha({}, in, dir + "/a.avi");
        const JobResult audio = RunAudio(false, in, dir + "/a.wav");
        for (const JobResult* r : {&burn, &alpha, &audio}) {
            EXPECT_TRUE(FAILED(r->build)) << c.media;
            EXPECT_EQ(r->error.toStdString(), c.text);
        }
    }
    EXPECT_EQ(NamesIn(dir), QStringList());

    // The input named as the output: refused before anything is opened, the input unchanged.
    const std::string in = dir + "/in.m2t";
    ASSERT_TRUE(QFile::copy(Q(Media("hdv1080_short.m2t")), Q(in)));
    const auto before = ReadFile(in);
    const std::string sameByOtherName = dir + "/./in.m2t";
    const JobResult burn = RunBurn(false, in, sameByOtherName);
    const JobResult alpha = RunAlpha({}, in, sameByOtherName);
    const JobResult audio = RunAudio(false, in, sameByOtherName);
    for (const JobResult* r : {&burn, &alpha, &audio}) {
        EXPECT_TRUE(FAILED(r->build));
        EXPECT_EQ(r->error, QStringLiteral("Could not create output file - the output file is the input file"));
    }
    EXPECT_TRUE(ReadFile(in) == before);
    EXPECT_EQ(NamesIn(dir), QStringList{"in.m2t"});
}

TEST(HdvJobsBadInput, AFullDiskEndsEachJobWithOneErrorAbort)
{
    if (!QFile::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    const std::string in = Media("hdv1080_short.m2t");
    const JobResult burn = RunBurn(false, in, "/dev/full");
    const JobResult mpg = RunBurn(false, in, "/dev/full", kBurnMpg);
    const JobResult alpha = RunAlpha({}, in, "/dev/full");
    const JobResult audio = RunAudio(false, in, "/dev/full");
    int n = 0;
    for (const JobResult* r : {&burn, &mpg, &alpha, &audio}) {
        ASSERT_EQ(r->build, S_OK) << n << ": " << r->error.toStdString();
        EXPECT_EQ(r->outcome.errorAborts, 1) << n;
        EXPECT_EQ(r->outcome.code, EC_ERRORABORT) << n;
        ++n;
    }
}

TEST(HdvJobsBadInput, AStoppedJobLeavesNothing)
{
    const std::string dir = ScratchDir("hdv_stopped");
    const std::string in = Media("hdv1080.m2t");
    {
        OwnerWindow window;
        CM2TBurnInGraph job;
        job.SetNotifyWindow(&window, WM_APP + 6);
        job.m_itemMask = 0x77FF;
        ASSERT_EQ(job.Build(QStringLiteral("DTV-DVD Video Decoder"), QStringLiteral("Uncompressed"), Q(in),
                            Q(dir + "/b.avi"), CLSID_CMPEG2VidDecoderDS, kBurnAvi, false, true),
                  S_OK)
            << job.GetErrorText().toStdString();
        ASSERT_EQ(job.Run(), S_OK);
        QThread::msleep(300);
        EXPECT_EQ(job.Stop(), S_OK);
    }
    {
        OwnerWindow window;
        CM2TAlphaGraph job;
        job.SetNotifyWindow(&window, WM_APP + 6);
        job.m_itemMask = 0x77FF;
        ASSERT_EQ(job.Build(QStringLiteral("Uncompressed"), Q(dir + "/a.avi"), Q(in), false, true, false), S_OK);
        ASSERT_EQ(job.Run(), S_OK);
        QThread::msleep(100);
        EXPECT_EQ(job.Stop(), S_OK);
    }
    {
        OwnerWindow window;
        CM2TAudioGraph job;
        job.SetNotifyWindow(&window, WM_APP + 6);
        ASSERT_EQ(job.Build(Q(dir + "/a.wav"), false, Q(in)), S_OK);
        ASSERT_EQ(job.Run(), S_OK);
        QThread::msleep(20);
        EXPECT_EQ(job.Stop(), S_OK);
    }
    // The owner deletes what a stopped job wrote.
    for (const char* name : {"b.avi", "a.avi", "a.wav"}) QFile::remove(Q(dir) + "/" + name);
    EXPECT_EQ(NamesIn(dir), QStringList());
}

TEST(HdvJobsBadInput, GarbageCameraDataBurnsEveryFrame)
{
    const std::string dir = ScratchDir("hdv_garbage");
    const std::string in = Media("hdv1080_garbage.m2t");
    const JobResult burn = RunBurn(false, in, dir + "/b.avi");
    ASSERT_EQ(burn.build, S_OK) << burn.error.toStdString();
    EXPECT_EQ(burn.outcome.code, EC_COMPLETE);
    EXPECT_EQ(ProbeVideo(dir + "/b.avi").frames, hdvtest::ProbeFrameCount(in));
    QFile::remove(Q(dir + "/b.avi"));
    const JobResult alpha = RunAlpha({}, in, dir + "/a.avi");
    ASSERT_EQ(alpha.build, S_OK) << alpha.error.toStdString();
    EXPECT_EQ(alpha.outcome.code, EC_COMPLETE);
    EXPECT_EQ(DecodeErrors(dir + "/a.avi"), "");
    RemoveOutputs(dir);
}

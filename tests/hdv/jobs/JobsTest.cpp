// The HDV transparent overlay and audio jobs on the test media, and how every HDV job meets bad input:
// FFmpeg's view of the overlay AVI and its alpha levels, the WAV data against FFmpeg's decode or copy of
// the same audio frames, load failures, the input as output, a full disk, a stopped job and the file of
// garbage camera data.
#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <array>

#include "foundation/ErrorTexts.h"
#include "hdv/M2TAlphaGraph.h"
#include "hdv/M2TAudioGraph.h"
#include "hdv/M2TBurnInGraph.h"
#include "hdv/M2TMetaExporter.h"
#include "platform/codecs/CodecIds.h"
#include "platform/graph/FilterCatalogue.h"
#include "tests/common/PixelLoops.h"
#include "tests/hdv/HdvOracle.h"
#include "tests/hdv/HdvTestPackets.h"
#include "tests/hdv/jobs/HdvJobSupport.h"
#include "tests/hdv/player/PlayerTestSupport.h"
#include "tests/common/Waiting.h"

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
        vokt::test::CountSampleValues(f.data(), f.size(), 3, 4, h.data());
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

// The first time stamp ffprobe gives the stream's packets (90 kHz).
int64_t FirstPacketPts(const std::string& media, const char* stream)
{
    const QString out = Q(RunCommand("ffprobe -v error -select_streams " + std::string(stream) +
                                     " -show_entries packet=pts -of csv=p=0 " + ShellQuoted(media)));
    int64_t first = INT64_MAX;
    for (const QString& line : out.split('\n', Qt::SkipEmptyParts)) {
        bool ok = false;
        const int64_t v = line.section(',', 0, 0).toLongLong(&ok);
        if (ok) first = std::min(first, v);
    }
    return first;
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
            const OutputProbe probe = ProbeOutput(out);
            const StreamInfo& s = probe.video;
            EXPECT_EQ(s.codec, "rawvideo");
            EXPECT_EQ(s.pixfmt, "bgra");
            EXPECT_EQ(s.width, is720 ? 1280 : 1440);
            EXPECT_EQ(s.height, is720 ? 720 : 1080);
            EXPECT_EQ(s.frames, frames);
            EXPECT_EQ(probe.kinds, audio ? "video,audio" : "video");
            EXPECT_EQ(probe.errors, "");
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

TEST(HdvAudio, WavEqualsFfmpegsDecodeFromTheFirstPicturesTimeOn)
{
    const std::string dir = ScratchDir("hdv_audio");
    for (bool is720 : {false, true}) {
        const std::string media = Media(MediaOf(is720));
        // Where the first picture falls in FFmpeg's decode of the whole audio stream, in bytes of 16-bit
        // stereo, and in MPEG audio frames of 1152 samples.
        const int64_t firstPicture = FirstPacketPts(media, "v"), firstAudio = FirstPacketPts(media, "a");
        ASSERT_LT(firstPicture, INT64_MAX);
        ASSERT_LT(firstAudio, INT64_MAX);
        const int64_t lead = std::max<int64_t>(0, firstPicture - firstAudio) * 48000 / 90000;
        const size_t leadBytes = size_t(lead) * 4, leadFrames = size_t(lead / 1152);
        const std::string pcm = dir + "/ffmpeg.pcm", mp2 = dir + "/all.mp2";
        RunCommand("ffmpeg -nostdin -v error -y -i " + ShellQuoted(media) + " -map 0:a -f s16le -c:a pcm_s16le " +
                   ShellQuoted(pcm));
        RunCommand("ffmpeg -nostdin -v error -y -i " + ShellQuoted(media) + " -map 0:a -c copy -f mp2 " +
                   ShellQuoted(mp2));
        const auto whole = ReadFile(pcm), frames = ReadFile(mp2);
        ASSERT_GT(whole.size(), leadBytes);
        const size_t frameBytes = 1152 * 384 / 8 / 48; // 384 kbit/s at 48 kHz
        ASSERT_EQ(frames.size() % frameBytes, 0u);
        {
            const std::string out = dir + "/decoded.wav";
            uint16_t tag = 0;
            const JobResult r = RunAudio(is720, media, out);
            ASSERT_EQ(r.build, S_OK) << r.error.toStdString();
            EXPECT_EQ(r.outcome.code, EC_COMPLETE);
            const auto data = WavData(out, &tag);
            EXPECT_EQ(tag, 1);
            // The WAV ends where FFmpeg's decode ends and starts no later than the first picture; from
            // the first picture's time on the two agree sample for sample.
            ASSERT_LE(data.size(), whole.size());
            const size_t from = whole.size() - data.size();
            EXPECT_LE(from, leadBytes) << is720;
            ASSERT_EQ(from % 4, 0u);
            EXPECT_TRUE(std::equal(data.begin() + long(leadBytes - std::min(from, leadBytes)), data.end(),
                                   whole.begin() + long(std::max(from, leadBytes))))
                << is720;
            EXPECT_EQ(RunCommand("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels -of csv=p=0 " +
                                 ShellQuoted(out)),
                      "pcm_s16le,48000,2\n");
        }
        {
            // Without an MPEG audio decoder the frames themselves go into the WAV file: FFmpeg's frames
            // from at least the one playing at the first picture's time to the last.
            CatalogueHole hole(CLSID_CMpegAudioCodec);
            const std::string out = dir + "/frames.wav";
            uint16_t tag = 0, jobTag = 0;
            const JobResult r = RunAudio(is720, media, out, &jobTag);
            ASSERT_EQ(r.build, S_OK) << r.error.toStdString();
            EXPECT_EQ(r.outcome.code, EC_COMPLETE);
            const auto data = WavData(out, &tag);
            EXPECT_EQ(tag, 0x50);
            EXPECT_EQ(jobTag, 0x50);
            ASSERT_LE(data.size(), frames.size());
            EXPECT_GE(data.size(), frames.size() - leadFrames * frameBytes);
            EXPECT_EQ(data.size() % frameBytes, 0u);
            const std::string tail = dir + "/tail.mp2", got = dir + "/frames.mp2";
            hdvtest::WriteFile(tail, std::vector<uint8_t>(frames.end() - long(data.size()), frames.end()));
            hdvtest::WriteFile(got, data);
            EXPECT_EQ(RunCommand("cmp " + ShellQuoted(got) + " " + ShellQuoted(tail) + " 2>&1"), "");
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
        {"hdv_head.m2t", "Could not load M2T file (reason 2) - the file is too short"},
        {"hdv_random.m2t", "Could not load M2T file (reason 3) - no transport packets at its start"},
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

// Files as FFmpeg writes them, with the program map on PID 0x81 or on FFmpeg's own 0x1000 and the clock
// reference in the video packets: the player plays them, and so every job takes them but the transparent
// overlay, which has nothing to draw its frames from.
TEST(HdvJobsProgramTables, FilesThePlayerPlaysAreTakenByEveryJob)
{
    const std::string dir = ScratchDir("hdv_program_tables");
    for (const int pmt : {0x81, 0x1000}) {
        const std::string in = dir + QString::asprintf("/pmt%x.m2t", pmt).toStdString();
        RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1440x1080:rate=30000/1001 -f lavfi -i "
                   "sine=sample_rate=48000 -t 1 -c:v mpeg2video -b:v 25M -maxrate 25M -bufsize 9781248 -g 15 -bf 2 "
                   "-flags +ilme+ildct -top 1 -aspect 16:9 -c:a mp2 -b:a 384k -f mpegts -streamid 0:0x810 "
                   "-streamid 1:0x814 -mpegts_pmt_start_pid " +
                   std::to_string(pmt) + " " + ShellQuoted(in));
        // The file is as meant: its program map where asked, and no packet on the camcorders' clock PID.
        const QString program =
            Q(RunCommand("ffprobe -v error -show_entries program=pmt_pid,pcr_pid -of csv=p=0 " + ShellQuoted(in)));
        ASSERT_TRUE(program.startsWith(QString::asprintf("%d,%d,", pmt, 0x810))) << program.toStdString();
        const int64_t frames = hdvtest::ProbeFrameCount(in);
        ASSERT_GT(frames, 20);
        SCOPED_TRACE(pmt);
        {
            hdvtest::Player player;
            EXPECT_EQ(player.Build(in), S_OK) << player.graph.ErrorText().toStdString();
        }
        const JobResult burn = RunBurn(false, in, dir + "/burn.avi");
        ASSERT_EQ(burn.build, S_OK) << burn.error.toStdString();
        EXPECT_EQ(burn.outcome.code, EC_COMPLETE);
        EXPECT_EQ(ProbeVideo(dir + "/burn.avi").frames, frames);
        EXPECT_EQ(StreamKinds(dir + "/burn.avi"), "video");

        const JobResult audio = RunAudio(false, in, dir + "/audio.wav");
        ASSERT_EQ(audio.build, S_OK) << audio.error.toStdString();
        EXPECT_EQ(audio.outcome.code, EC_COMPLETE);
        EXPECT_EQ(RunCommand("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels -of csv=p=0 " +
                             ShellQuoted(dir + "/audio.wav")),
                  "pcm_s16le,48000,2\n");

        // The transparent overlay draws the camera data alone: without any it is refused by name, and
        // no file is left, rather than a movie without frames.
        const JobResult alpha = RunAlpha({}, in, dir + "/alpha.avi");
        EXPECT_EQ(alpha.build, E_FAIL);
        EXPECT_EQ(alpha.error, QString::fromLatin1(kM2TNoCameraDataText));
        EXPECT_FALSE(Exists(dir + "/alpha.avi"));

        // The export: one row per picture (the files carry no camera data) and the header row.
        {
            OwnerWindow window;
            CM2TMetaExporter job;
            job.Open(Q(in));
            CNewOutputFile file;
            ASSERT_TRUE(file.Create(Q(dir + "/export.csv")));
            job.SetOutput(std::move(file));
            ASSERT_TRUE(job.Start(&window, WM_APP + 9));
            QElapsedTimer t;
            t.start();
            while (job.IsRunning() && t.elapsed() < kJobHangMs) {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
                QThread::msleep(2);
            }
            EXPECT_FALSE(job.IsRunning());
            EXPECT_EQ(job.Stage(), 0);
            EXPECT_EQ(job.RowsWritten(), frames);
        }
        EXPECT_EQ(RunCommand("wc -l < " + ShellQuoted(dir + "/export.csv")), std::to_string(frames + 1) + "\n");
        QFile::remove(Q(dir + "/burn.avi"));
    }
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

// Waits until a running job has passed part of its input, so that a stop comes in its middle.
static bool UnderWay(CGraphJob& job)
{
    return vokt::test::WaitUntil([&] {
        LONGLONG position = 0;
        return SUCCEEDED(job.GetCurrentPosition(&position)) && position > 0;
    }, std::chrono::milliseconds(kJobHangMs));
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
        EXPECT_TRUE(UnderWay(job));
        EXPECT_EQ(job.Stop(), S_OK);
    }
    {
        OwnerWindow window;
        CM2TAlphaGraph job;
        job.SetNotifyWindow(&window, WM_APP + 6);
        job.m_itemMask = 0x77FF;
        ASSERT_EQ(job.Build(QStringLiteral("Uncompressed"), Q(dir + "/a.avi"), Q(in), false, true, false), S_OK);
        ASSERT_EQ(job.Run(), S_OK);
        EXPECT_TRUE(UnderWay(job));
        EXPECT_EQ(job.Stop(), S_OK);
    }
    {
        OwnerWindow window;
        CM2TAudioGraph job;
        job.SetNotifyWindow(&window, WM_APP + 6);
        ASSERT_EQ(job.Build(Q(dir + "/a.wav"), false, Q(in)), S_OK);
        ASSERT_EQ(job.Run(), S_OK);
        EXPECT_TRUE(UnderWay(job));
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
    // The overlay's frames are those of the camera data: none of it reads, so the overlay has no frame,
    // fails with the reason and leaves no file.
    const JobResult alpha = RunAlpha({}, in, dir + "/a.avi");
    ASSERT_EQ(alpha.build, S_OK) << alpha.error.toStdString();
    EXPECT_EQ(alpha.outcome.code, EC_ERRORABORT);
    EXPECT_EQ(HRESULT(alpha.outcome.param), VOKT_E_NO_FRAMES);
    EXPECT_FALSE(Exists(dir + "/a.avi"));
    RemoveOutputs(dir);
}

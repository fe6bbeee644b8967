// The sound of AVCHD clips: raw AC-3 copied byte for byte as FFmpeg copies it, LPCM to WAV equal to FFmpeg's
// decode, and the refusals and failures of both jobs.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <gtest/gtest.h>

#include "avchd/AVCAudioJobs.h"
#include "tests/avchd/AvchdTestMedia.h"
#include "tests/common/DoneReceiver.h"
#include "tests/hdv/jobs/HdvJobSupport.h"
#include "tests/common/Waiting.h"

using namespace vokt::test;

namespace {

using vokt::test::ShellQuoted;

constexpr UINT kDone = WM_APP + 0x7A;

using CReceiver = vokt::test::CDoneReceiver<kDone>;

// One extraction: the completion's wParam (-1 when Open failed, -2 without a message, -3 no output).
int Extract(const std::string& input, const std::string& out, CAVCAudioExtractor& x)
{
    if (!x.Open(QString::fromStdString(input))) return -1;
    CNewOutputFile file;
    if (!file.Create(QString::fromStdString(out))) return -3;
    x.SetOutput(std::move(file));
    CReceiver r;
    if (!x.Start(r.GetSafeHwnd(), kDone)) return -4;
    if (!r.WaitForDone(60000)) return -2;
    return int(r.done.front());
}

} // namespace

// AC-3 sound: the raw copy is FFmpeg's stream copy, byte for byte, whatever the packet layout.
TEST(AvchdAudio, Ac3CopyEqualsFfmpeg)
{
    const std::string dir = ScratchDir("avchd_audio_ac3");
    // The last clip is cut two bytes into its first packet: the first whole packet is the second.
    std::vector<uint8_t> cut = ReadAll(Media("avchdjobs_ac3.m2ts"));
    cut.erase(cut.begin(), cut.begin() + 2);
    WriteAll(dir + "/cut.m2ts", cut);
    for (const std::string& clip : {Media("avchdjobs_ac3.m2ts"), Media("avchdjobs_junk2.m2ts"), Media("avchd_mdpm.ts"),
                                    dir + "/cut.m2ts"}) {
        SCOPED_TRACE(clip);
        const std::string out = dir + "/out.ac3", ref = dir + "/ref.ac3";
        CAVCAudioExtractor x;
        ASSERT_EQ(Extract(clip, out, x), 0);
        EXPECT_EQ(x.Progress(), int64_t(x.PacketTotal()));
        if (clip == dir + "/cut.m2ts") {
            EXPECT_EQ(x.FirstPacketOffset(), 190);
        }
        RunCommand("ffmpeg -nostdin -v error -y -i " + ShellQuoted(clip) + " -map 0:a -c copy -f ac3 " +
                   ShellQuoted(ref));
        int rc = -1;
        RunCommand("cmp " + ShellQuoted(out) + " " + ShellQuoted(ref), &rc);
        EXPECT_EQ(rc, 0);
        EXPECT_GT(QFileInfo(QString::fromStdString(out)).size(), 10000);
    }
}

// LPCM sound: the WAV file's samples are FFmpeg's decode of the clip, and ffprobe reads the file.
TEST(AvchdAudio, LpcmWavEqualsFfmpeg)
{
    const std::string dir = ScratchDir("avchd_audio_lpcm");
    const std::string clip = Media("avchdjobs_lpcm2.m2ts"), out = dir + "/out.wav";
    {
        CAVCAudioGraph job;
        ASSERT_EQ(job.Build(QString::fromStdString(clip), QString::fromStdString(out)), S_OK)
            << job.GetErrorText().toStdString();
        LONGLONG duration = 0;
        EXPECT_EQ(job.GetDuration(&duration), S_OK);
        EXPECT_GT(duration, 0);
        const hdvjobs::Outcome o = hdvjobs::RunJob(job);
        EXPECT_EQ(o.code, EC_COMPLETE);
        LONGLONG position = 0;
        EXPECT_EQ(job.GetCurrentPosition(&position), S_OK);
        EXPECT_GE(position, duration);
    }
    EXPECT_EQ(RunCommand("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels -of csv=p=0 " +
                         ShellQuoted(out)),
              "pcm_s16le,48000,2\n");
    const std::string ours = dir + "/ours.raw", ref = dir + "/ref.raw";
    RunCommand("ffmpeg -nostdin -v error -y -i " + ShellQuoted(out) + " -f s16le -c:a copy " + ShellQuoted(ours));
    RunCommand("ffmpeg -nostdin -v error -y -i " + ShellQuoted(clip) + " -map 0:a -c:a pcm_s16le -f s16le " +
               ShellQuoted(ref));
    const auto a = ReadAll(ours), b = ReadAll(ref);
    ASSERT_GT(a.size(), 100000u);
    EXPECT_EQ(a.size(), b.size());
    EXPECT_TRUE(a == b);
}

// Refusals and failures: AC-3 given to the WAV graph, the output as the input, short and damaged clips, a
// full device, and deleting a running extraction.
TEST(AvchdAudio, RefusalsAndFailures)
{
    const std::string dir = ScratchDir("avchd_audio_fail");
    {
        CAVCAudioGraph job;
        EXPECT_EQ(job.Build(QString::fromStdString(Media("avchdjobs_ac3.m2ts")), QString::fromStdString(dir + "/x.wav")),
                  E_FAIL);
        EXPECT_EQ(job.GetErrorText(), "Audio type is not LPCM");
    }
    {
        const std::string copy = dir + "/same.m2ts";
        const auto bytes = ReadAll(Media("avchdjobs_lpcm2.m2ts"));
        WriteAll(copy, bytes);
        CAVCAudioGraph job;
        EXPECT_TRUE(FAILED(job.Build(QString::fromStdString(copy), QString::fromStdString(dir + "/./same.m2ts"))));
        EXPECT_TRUE(ReadAll(copy) == bytes);
        CAVCAudioExtractor x;
        const int r = Extract(copy, dir + "/../" + QFileInfo(QString::fromStdString(dir)).fileName().toStdString() + "/same.m2ts", x);
        EXPECT_TRUE(r == -3 || (r == 1 && x.Stage() == kStageOpen)) << r;
        EXPECT_TRUE(ReadAll(copy) == bytes);
    }
    {
        // 5.1 LPCM is not one of the frame layouts the source takes: refused before any output exists.
        CAVCAudioGraph job;
        EXPECT_EQ(job.Build(QString::fromStdString(Media("avchdjobs_lpcm6.m2ts")), QString::fromStdString(dir + "/six.wav")),
                  E_FAIL);
        EXPECT_EQ(job.GetErrorText(), "Could not load AVC file (reason 8): no AC-3 or LPCM sound on PID 0x1100");
        EXPECT_FALSE(QFile::exists(QString::fromStdString(dir + "/six.wav")));
    }
    {
        CAVCAudioGraph job;
        WriteAll(dir + "/tiny.m2ts", std::vector<uint8_t>(1000, 0x47));
        EXPECT_EQ(job.Build(QString::fromStdString(dir + "/tiny.m2ts"), QString::fromStdString(dir + "/x.wav")), E_FAIL);
        EXPECT_EQ(job.GetErrorText(), "Could not load AVC file (reason 2)");
    }

    const auto good = ReadAll(Media("avchdjobs_ac3.m2ts"));
    std::vector<uint8_t> lost = good;
    lost[size_t(192) * 5000 + 4] = 0;
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        int result;
        int32_t stage;
    } cases[] = {
        {"93999.m2ts", std::vector<uint8_t>(good.begin(), good.begin() + 93999), -1, kStageFormat},
        {"94000.m2ts", std::vector<uint8_t>(good.begin(), good.begin() + 94000), -1, kStageFormat},
        {"lost.m2ts", lost, 1, kStageFormat},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteAll(dir + "/" + c.name, c.bytes);
        CAVCAudioExtractor x;
        EXPECT_EQ(Extract(dir + "/" + c.name, dir + "/out.ac3", x), c.result);
        EXPECT_EQ(x.Stage(), c.stage);
        EXPECT_FALSE(QFile::exists(QString::fromStdString(dir + "/out.ac3")));
    }

    if (QFile::exists("/dev/full")) {
        CAVCAudioExtractor x;
        EXPECT_EQ(Extract(Media("avchdjobs_ac3.m2ts"), "/dev/full", x), 1);
        EXPECT_EQ(x.Stage(), kStageWrite);
        CAVCAudioGraph job;
        ASSERT_EQ(job.Build(QString::fromStdString(Media("avchdjobs_lpcm2.m2ts")), "/dev/full"), S_OK)
            << job.GetErrorText().toStdString();
        const hdvjobs::Outcome o = hdvjobs::RunJob(job);
        EXPECT_EQ(o.code, EC_ERRORABORT);
    }

    // Deleting a running extraction ends it at once and posts nothing.
    std::vector<uint8_t> many;
    for (int i = 0; i < 8; ++i) many.insert(many.end(), good.begin(), good.end());
    WriteAll(dir + "/big.m2ts", many);
    for (int delayMs : {0, 3}) {
        CReceiver r;
        {
            auto x = std::make_unique<CAVCAudioExtractor>();
            ASSERT_TRUE(x->Open(QString::fromStdString(dir + "/big.m2ts")));
            CNewOutputFile file;
            ASSERT_TRUE(file.Create(QString::fromStdString(dir + "/cancel.ac3")));
            x->SetOutput(std::move(file));
            ASSERT_TRUE(x->Start(r.GetSafeHwnd(), kDone));
            QThread::msleep(delayMs);
            x.reset();
        }
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 200) vokt::test::ProcessEventsOrSleep(10);
        if (r.done.empty()) {
            EXPECT_FALSE(QFile::exists(QString::fromStdString(dir + "/cancel.ac3")));
        }
        QFile::remove(QString::fromStdString(dir + "/cancel.ac3"));
        EXPECT_EQ(QDir(QString::fromStdString(dir)).entryList(QDir::Files | QDir::Hidden).filter(".tmp").size(), 0);
    }
}

// A PES whose length is 0 gives every payload byte up to the next PES start; a known length gives only the
// payload, never the bytes after it.
TEST(AvchdAudio, PayloadBudget)
{
    std::array<uint8_t, 188> start{}, more{};
    start[0] = more[0] = 0x47;
    start[1] = 0x51;
    more[1] = 0x11;
    start[2] = more[2] = 0x00;
    start[3] = more[3] = 0x10;
    const uint8_t pes[] = {0, 0, 1, 0xBD, 0x00, 0x00, 0x81, 0x80, 0x05, 0x21, 0, 1, 0, 1};
    std::memcpy(&start[4], pes, sizeof pes);
    struct Case {
        int length;
        size_t first, second;
    } cases[] = {{0, 188 - 18, 184}, {8 + 100, 100, 0}, {8 + 170, 170, 0}, {8 + 300, 170, 130}, {3, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        start[8] = uint8_t(c.length >> 8);
        start[9] = uint8_t(c.length);
        int64_t remaining = 0;
        EXPECT_EQ(CAVCAudioExtractor::AudioPayload(start.data(), remaining).size(), c.first);
        EXPECT_EQ(CAVCAudioExtractor::AudioPayload(more.data(), remaining).size(), c.second);
    }
}

// The program-stream audio extraction as its owner runs it: AC-3 byte for byte as FFmpeg's stream copy,
// 16-bit LPCM as FFmpeg decodes it, MPEG audio of FFmpeg's sample count; the texts of what it refuses.
#include <gtest/gtest.h>

#include <QFile>

#include "ps/PSAudioGraph.h"
#include "tests/hdv/jobs/HdvJobSupport.h"
#include "tests/ps/PsTestMedia.h"

namespace {

using namespace pstest;
using hdvjobs::Q;
using hdvjobs::RunJob;
using vokt::test::Media;
using vokt::test::RunCommand;
using vokt::test::ScratchDir;

// Runs ffmpeg over every audio stream of the input (-map 0:a) and returns the bytes it wrote, the
// reference the tests compare against. -y matters because callers reuse an output name, and
// without it ffmpeg would not replace the earlier file. A failed command is recorded with EXPECT,
// since gtest's ASSERT macros cannot be used in a function that returns a value.
std::vector<uint8_t> FfmpegAudio(const std::string& in, const std::string& args, const std::string& out)
{
    int rc = -1;
    RunCommand("ffmpeg -nostdin -v error -y -i '" + in + "' -map 0:a " + args + " '" + out + "'", &rc);
    EXPECT_EQ(rc, 0);
    return ReadAll(out);
}

// The data chunk of a WAV file.
std::vector<uint8_t> WavData(const std::vector<uint8_t>& wav)
{
    // Chunks start after the 12 bytes of RIFF, size and WAVE; the condition keeps the 8-byte chunk
    // header inside the buffer.
    for (size_t at = 12; at + 8 <= wav.size();) {
        // Little-endian size. The top byte is widened to unsigned first, as shifting 128 or more
        // left by 24 does not fit an int.
        const uint32_t size = wav[at + 4] | (wav[at + 5] << 8) | (wav[at + 6] << 16) | (uint32_t(wav[at + 7]) << 24);
        // The end is clamped to the buffer, so a size field larger than the file yields the bytes
        // that are there.
        if (std::memcmp(&wav[at], "data", 4) == 0)
            return {wav.begin() + long(at + 8), wav.begin() + long(std::min<size_t>(wav.size(), at + 8 + size))};
        // Chunks are padded to an even length: a chunk of 5 bytes moves on by 8 + 5 + 1 = 14.
        at += 8 + size + (size & 1);
    }
    return {};
}

// What one extraction left behind. When Build fails, only build and error are filled in and the
// rest keep these defaults.
struct Extracted {
    HRESULT build = E_FAIL;
    QString error;
    hdvjobs::Outcome outcome;
    int32_t bytes = 0;
    LONGLONG position = -1, duration = -1;
};

// Takes one job through its whole life: notify window, Build, run, then the final figures. The
// window is declared before the job and so outlives it, and the job is destroyed on return, so
// callers read the output file only after that.
Extracted Extract(const std::string& in, const std::string& out)
{
    Extracted e;
    hdvjobs::OwnerWindow window;
    CPSAudioGraph job;
    LONGLONG d = 0;
    // Before Build there is no duration to report.
    EXPECT_EQ(job.GetDuration(&d), E_NOTIMPL);
    job.SetNotifyWindow(&window, WM_APP + 13);
    e.build = job.Build(Q(in), Q(out));
    e.error = job.GetErrorText();
    if (FAILED(e.build)) return e;
    e.outcome = RunJob(job);
    e.bytes = job.GetAudioBytesWritten();
    job.GetCurrentPosition(&e.position);
    job.GetDuration(&e.duration);
    return e;
}

TEST(PSAudio, Ac3IsTheStreamCopyByteForByte)
{
    const std::string dir = ScratchDir("ps-audio-ac3");
    // Both inputs write the same out.ac3, so the second extraction also has to replace an existing
    // file.
    for (const std::string& in : {Variant("pal_ari.MOD"), Media("psx_ac3_32k.MOD")}) {
        SCOPED_TRACE(in);
        const std::string out = dir + "/out.ac3";
        const Extracted e = Extract(in, out);
        ASSERT_EQ(e.build, S_OK) << e.error.toStdString();
        EXPECT_EQ(e.outcome.code, EC_COMPLETE);
        EXPECT_GT(e.bytes, 0);
        EXPECT_EQ(e.position, e.duration);
        const auto ours = ReadAll(out);
        const auto theirs = FfmpegAudio(in, "-c copy -f ac3", dir + "/ffmpeg.ac3");
        // Without this, two empty results would pass as equal.
        ASSERT_FALSE(theirs.empty());
        EXPECT_TRUE(ours == theirs) << ours.size() << " vs " << theirs.size();
    }
}

TEST(PSAudio, LpcmAndMpegAudioBecomeWav)
{
    const std::string dir = ScratchDir("ps-audio-wav");
    {
        const std::string in = Media("psx_lpcm16.MOD"), out = dir + "/lpcm.wav";
        const Extracted e = Extract(in, out);
        ASSERT_EQ(e.build, S_OK) << e.error.toStdString();
        EXPECT_EQ(e.outcome.code, EC_COMPLETE);
        const auto data = WavData(ReadAll(out));
        // The job's byte count covers the samples alone, not the WAV header.
        EXPECT_EQ(e.bytes, int32_t(data.size()));
        const auto theirs = FfmpegAudio(in, "-f s16le", dir + "/ffmpeg.raw");
        EXPECT_TRUE(data == theirs) << data.size() << " vs " << theirs.size();
    }
    {
        const std::string in = Variant("ntsc_ari.MOD"), out = dir + "/mp2.wav";
        const Extracted e = Extract(in, out);
        ASSERT_EQ(e.build, S_OK) << e.error.toStdString();
        EXPECT_EQ(e.outcome.code, EC_COMPLETE);
        const auto ours = vokt::test::Ffprobe("-show_entries stream=codec_name,channels,sample_rate -of csv=p=0", out);
        EXPECT_EQ(ours, "pcm_s16le,48000,1\n"); // the test file's MPEG audio is mono
        const auto theirs = FfmpegAudio(in, "-f s16le", dir + "/ffmpeg.raw");
        // Only the length is compared, as MPEG audio decoders may round samples differently.
        EXPECT_EQ(WavData(ReadAll(out)).size(), theirs.size());
    }
}

TEST(PSAudio, RefusalsAndFailuresSayWhy)
{
    const std::string dir = ScratchDir("ps-audio-fail");
    std::vector<uint8_t> noise(200000);
    uint32_t s = 11;
    // A generator with a fixed seed, so each run gets the same noise; the first byte is 61.
    for (auto& b : noise) b = uint8_t((s = s * 1664525u + 1013904223u) >> 24);
    ASSERT_TRUE(WriteAll(dir + "/noise.MOD", noise));
    const std::string pal = Variant("pal_ari.MOD");
    // Taken before the cases that name this file as output, and compared again at the end.
    const std::string sum = RunCommand("sha1sum < '" + pal + "'");
    struct Case {
        const char* what;
        std::string in, out;
        const char* text;
    } cases[] = {
        {"24-bit LPCM", Media("psx_lpcm24.MOD"), dir + "/a.wav",
         "Audio is 24 bit PCM. Only 16 bit PCM is currently supported."},
        {"98,303 bytes", Variant("pal_98303.MOD"), dir + "/b.ac3", "Could not load PS file (reason 2)"},
        {"not a program stream", dir + "/noise.MOD", dir + "/c.ac3", "Could not load PS file (reason 6)"},
        {"missing", dir + "/none.MOD", dir + "/d.ac3", "Could not load PS file (reason 1)"},
        {"output is the input", pal, pal, "Could not create output file - the output file is the input file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Extracted e = Extract(c.in, c.out);
        EXPECT_TRUE(FAILED(e.build));
        EXPECT_EQ(e.error, QString::fromLatin1(c.text));
    }
    // A full disk: the run does not complete.
    for (const std::string& in : {pal, Media("psx_lpcm16.MOD")}) {
        // /dev/full opens normally but fails each write with "no space left". Build may already
        // refuse it; if it succeeds, the run must end in an abort and not a timeout.
        const Extracted e = Extract(in, "/dev/full");
        if (SUCCEEDED(e.build)) {
            EXPECT_FALSE(e.outcome.timedOut);
            EXPECT_EQ(e.outcome.code, EC_ERRORABORT);
        }
    }
    EXPECT_EQ(RunCommand("sha1sum < '" + pal + "'"), sum);
    // Hidden files are listed too, so a leftover temporary with a dot name would also show.
    EXPECT_EQ(QDir(Q(dir)).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("noise.MOD")});
}

} // namespace

namespace {

TEST(PSAudio, StoppedBeforeTheEndLeavesNoOutput)
{
    const std::string dir = ScratchDir("ps-audio-stop");
    const auto one = ReadAll(Variant("pal_ari.MOD"));
    std::vector<uint8_t> big;
    // Twelve copies make the run long enough that Stop, called right after Run, comes before the
    // end.
    for (int i = 0; i < 12; ++i) big.insert(big.end(), one.begin(), one.end());
    ASSERT_TRUE(WriteAll(dir + "/long.MOD", big));
    {
        hdvjobs::OwnerWindow window;
        CPSAudioGraph job;
        job.SetNotifyWindow(&window, WM_APP + 13);
        ASSERT_EQ(job.Build(Q(dir + "/long.MOD"), Q(dir + "/out.ac3")), S_OK) << job.GetErrorText().toStdString();
        ASSERT_EQ(job.Run(), S_OK);
        EXPECT_EQ(job.Stop(), S_OK);
        long code = 0;
        LONG_PTR p = 0;
        // Whatever the graph said before the stop, it was not the end of the file.
        if (job.GetGraphEvent(&code, &p)) { EXPECT_NE(code, EC_COMPLETE); }
    }
    // Checked after the inner block, once the job is destroyed.
    EXPECT_EQ(QDir(Q(dir)).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("long.MOD")});
}

} // namespace

// The MP4/MOV WAV job: 16-bit PCM tracks stored either way round, and two mono tracks joined as stereo,
// against FFmpeg's s16le decoding of the same sound; the inputs it refuses.
#include <QFile>

#include "mp4/MP4AudioGraph.h"
#include "tests/common/JobTestSupport.h"

using namespace jobtest;
using vokt::test::Media;
using vokt::test::ReadAll;
using vokt::test::RunCommand;
using vokt::test::ScratchDir;

namespace
{

QString QAudioGraph(const std::string &s)
{
    return QString::fromStdString(s);
}

} // namespace

TEST(MP4AudioGraph, WavSamplesAreWhatFfmpegDecodes)
{
    // Each row builds a WAV with the job, then reduces that WAV and FFmpeg's decode of the same
    // input to headerless 16-bit little-endian samples, so a plain byte comparison decides.
    const std::string dir = ScratchDir("mp4wav");
    struct Row {
        const char *input;
        const char *ffmpegArgs; // how FFmpeg gets the same samples
        int channels;
    };
    const Row rows[] = {
        {"twos.mov", "-map 0:a:0", 1},
        {"mpeg2.mov", "-map 0:a:0", 1},
        {"mono2.mov", "-filter_complex [0:a:0][0:a:1]amerge=inputs=2", 2},
    };
    for (const Row &r : rows) {
        const std::string out = dir + "/" + r.input + ".wav";
        OwnerWindow window;
        // Declared outside the block below because the result must outlive the job: the job is
        // destroyed at the closing brace, before FinishOutput, a static call, gets the code and
        // stop value and before FFmpeg opens the WAV.
        Outcome outcome;
        {
            CMP4AudioGraph job;
            job.SetNotifyWindow(&window, WM_APP + 6);
            ASSERT_EQ(job.Build(QAudioGraph(Media(r.input)), QAudioGraph(out)), S_OK) << r.input << " " << job.GetErrorText().toStdString();
            EXPECT_GT(job.Duration(), 0);
            outcome = RunJob(job);
            // Starts at zero, so the check for more than zero passes only if the call stored a
            // count.
            uint64_t bytes = 0;
            EXPECT_EQ(job.GetAudioBytesWritten(&bytes), S_OK);
            EXPECT_GT(bytes, 0u);
        }
        ASSERT_TRUE(CMP4AudioGraph::FinishOutput(outcome.code, outcome.stop)) << r.input;
        const std::string theirs = dir + "/ffmpeg.raw", ours = dir + "/ours.raw";
        RunCommand("ffmpeg -nostdin -v error -y -i " + ShellQuoted(Media(r.input)) + " " + r.ffmpegArgs +
                   " -f s16le -c:a pcm_s16le " + ShellQuoted(theirs));
        // Stream copy drops the WAV header without converting samples, so the bytes compared are
        // the ones the job stored.
        RunCommand("ffmpeg -nostdin -v error -y -i " + ShellQuoted(out) + " -f s16le -c:a copy " + ShellQuoted(ours));
        const std::vector<uint8_t> a = ReadAll(ours), b = ReadAll(theirs);
        // Two empty vectors would compare equal, so the reference must hold data for the next
        // check to mean anything.
        EXPECT_FALSE(b.empty());
        EXPECT_TRUE(a == b) << r.input << ": " << a.size() << " bytes against FFmpeg's " << b.size();
        // The csv line is codec then channels, for example "pcm_s16le,2" for mono2.mov.
        EXPECT_EQ(
            RunCommand("ffprobe -v error -show_entries stream=codec_name,channels -of csv=p=0 " + ShellQuoted(out)),
            "pcm_s16le," + std::to_string(r.channels) + "\n");
    }
}

TEST(MP4AudioGraph, RefusesOtherSoundAndItsOwnInput)
{
    const std::string dir = ScratchDir("mp4wav_bad");
    struct Row {
        std::string input, output;
        const char *text;
    };
    // The last row names one file as input and output, so it uses a scratch copy and the shared
    // media file stays out of reach.
    const std::string copy = dir + "/same.mov";
    ASSERT_TRUE(QFile::copy(QAudioGraph(Media("twos.mov")), QAudioGraph(copy)));
    const Row rows[] = {
        {Media("h264_aac.mp4"), dir + "/a.wav", "Unrecognised audio type. Must be LPCM"},
        {Media("dv625.dv"), dir + "/b.wav", "Failed to open MP4 reader"},
        {copy, copy, "The output file is the input file"},
    };
    for (const Row &r : rows) {
        CMP4AudioGraph job;
        EXPECT_TRUE(FAILED(job.Build(QAudioGraph(r.input), QAudioGraph(r.output)))) << r.input;
        EXPECT_EQ(job.GetErrorText().toStdString(), r.text);
        // Starts at 1, so reading 0 afterwards shows that the failing call still clears the count.
        uint64_t bytes = 1;
        EXPECT_EQ(job.GetAudioBytesWritten(&bytes), E_NOINTERFACE);
        EXPECT_EQ(bytes, 0u);
    }
    int rc = 0;
    // cmp exits with 0 only for identical files, which shows the refused job left its input
    // untouched.
    RunCommand("cmp " + ShellQuoted(copy) + " " + ShellQuoted(Media("twos.mov")), &rc);
    EXPECT_EQ(rc, 0);
}

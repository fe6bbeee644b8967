// The DV audio extraction job: every kind of DV input against FFmpeg's decoding of the same audio, the
// WAV header, and the sources and outputs it refuses.
#include <QFile>

#include "dv/DVAudioGraph.h"
#include "dv/DVConvertGraph.h"
#include "tests/common/JobTestSupport.h"

using namespace jobtest;
using vokt::test::Media;
using vokt::test::ReadAll;
using vokt::test::RunCommand;
using vokt::test::ScratchDir;

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

// What one run of the job left behind. When Build fails, the outcome and the complete flag keep
// their initial values.
struct Extraction {
    HRESULT build = E_FAIL;
    bool noAudio = false;
    QString error;
    Outcome outcome;
    bool complete = false;
};

// Runs one extraction from start to finish. The job lives in an inner scope so that it is
// destroyed before FinishOutput settles the output file from the completion code and the stop
// result.
Extraction Extract(const std::string& in, const std::string& out, bool raw)
{
    // Declared before the job, so the window outlives the object that posts to it.
    OwnerWindow window;
    Extraction x;
    {
        CDVAudioGraph job;
        job.SetNotifyWindow(&window, WM_APP + 6);
        // Build takes the output first and the input second, the reverse of this helper and of
        // CDVRawToAviGraph::Build.
        x.build = job.Build(Q(out), Q(in), raw);
        // The flag and the text are copied out before the early return, because the job is gone
        // once the scope ends.
        x.noAudio = job.NoAudio();
        x.error = job.GetErrorText();
        if (FAILED(x.build)) return x;
        EXPECT_GT(job.Duration(), 0);
        x.outcome = RunJob(job);
    }
    x.complete = CDVAudioGraph::FinishOutput(x.outcome.code, x.outcome.stop);
    return x;
}

// Wraps a raw DV file as a type-1 AVI and returns the output path, so that a call can stand
// directly in a table of inputs.
std::string MakeType1(const std::string& raw, const std::string& out)
{
    CDVRawToAviGraph job;
    EXPECT_EQ(job.Build(Q(raw), Q(out), 1), S_OK) << job.GetErrorText().toStdString();
    RunJob(job);
    return out;
}

// Decodes to bare little-endian 16-bit samples with no header, which can be compared byte for byte
// with a WAV data chunk. No sample rate is given, so the source's own rate is kept.
std::vector<uint8_t> FfmpegAudioBytes(const std::string& in, const std::string& dir)
{
    const std::string out = dir + "/ffmpeg.raw";
    RunCommand("ffmpeg -nostdin -v error -y -i " + ShellQuoted(in) + " -vn -f s16le -c:a pcm_s16le " +
               ShellQuoted(out));
    return ReadAll(out);
}

} // namespace

TEST(DVAudio, DataChunkIsWhatFfmpegDecodesForEveryKindOfDvFile)
{
    const std::string dir = ScratchDir("wav");
    struct Row {
        std::string in;
        bool raw;
        // The rate expected in the WAV header; it also turns the byte count into a duration.
        int rate;
    } rows[] = {
        {Media("dv625_type2.avi"), false, 48000},
        {Media("dv525_type2.avi"), false, 48000},
        {MakeType1(Media("dv625.dv"), dir + "/t1_625.avi"), false, 48000},
        {MakeType1(Media("dv525.dv"), dir + "/t1_525.avi"), false, 48000},
        {Media("dv625.dv"), true, 48000},
        {Media("dv525.dv"), true, 48000},
        {Media("dv625_32k.dv"), true, 32000},
        {vokt::test::MakeTwelveBit625(dir), true, 32000},
    };
    for (const Row& r : rows) {
        const std::string out = dir + "/out.wav";
        // An existing, longer file under the output name is replaced, not partly overwritten.
        vokt::test::WriteAll(out, std::vector<uint8_t>(30'000'000, 0x5A));
        const Extraction x = Extract(r.in, out, r.raw);
        // Stops the test here, as nothing after a failed build could be checked.
        ASSERT_EQ(x.build, S_OK) << r.in << ": " << x.error.toStdString();
        EXPECT_EQ(x.outcome.code, EC_COMPLETE) << r.in;
        EXPECT_TRUE(x.complete) << r.in;

        const auto wav = ReadAll(out);
        // The header is 12 bytes of RIFF and WAVE, 8 + 18 for the format chunk and 8 for the data
        // chunk's head, 46 in all. The fixed offsets below rely on that length.
        ASSERT_GE(wav.size(), 46u) << r.in;
        const auto expected = FfmpegAudioBytes(r.in, dir);
        // Without this, a failed FFmpeg run would leave nothing to compare against.
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
        // The RIFF size leaves out its own tag and length field, 8 bytes. Bytes left from the
        // older file would upset this or the comparison below.
        EXPECT_EQ(GetLE32(&wav[4]), uint32_t(wav.size() - 8));
        EXPECT_EQ(std::string(wav.begin() + 8, wav.begin() + 16), "WAVEfmt ");
        // An 18-byte format chunk, with the extra-size field, starts at 20 and so puts the "data"
        // tag at 38.
        EXPECT_EQ(GetLE32(&wav[16]), 18u) << r.in;
        EXPECT_EQ(GetLE16(&wav[20]), WAVE_FORMAT_PCM);
        EXPECT_EQ(GetLE32(&wav[24]), uint32_t(r.rate)) << r.in;
        EXPECT_EQ(std::string(wav.begin() + 38, wav.begin() + 42), "data");
        EXPECT_EQ(GetLE32(&wav[42]), uint32_t(expected.size())) << r.in;
        // The form with both end iterators also fails when the lengths differ.
        EXPECT_TRUE(std::equal(wav.begin() + 46, wav.end(), expected.begin(), expected.end())) << r.in;

        const std::string probe = RunCommand("ffprobe -v error -show_entries format=format_name,duration -of "
                                             "default=nw=1 " +
                                             ShellQuoted(out));
        EXPECT_NE(probe.find("format_name=wav"), std::string::npos) << probe;
        // Two channels of two bytes make 4 bytes per sample frame, so 48000 Hz is 192000 bytes a
        // second. Six decimals match the way ffprobe prints a duration.
        const double seconds = double(expected.size()) / (r.rate * 4.0);
        EXPECT_NE(probe.find(QString::number(seconds, 'f', 6).toStdString()), std::string::npos)
            << probe << " expected " << seconds;
    }
}

TEST(DVAudio, SourcesWithoutAudioSetTheNoAudioFlag)
{
    const std::string dir = ScratchDir("noaudio");
    // A type-2 AVI of the same silent DV, made by FFmpeg.
    const std::string type2 = dir + "/silent2.avi";
    RunCommand("ffmpeg -nostdin -v error -y -i " + ShellQuoted(Media("dv625_wide.dv")) + " -c:v copy " +
               ShellQuoted(type2));
    // The same silent recording in all three layouts: raw DV, type-1 AVI and type-2 AVI.
    struct Row {
        std::string in;
        bool raw;
    } rows[] = {
        {Media("dv625_wide.dv"), true},
        {MakeType1(Media("dv625_wide.dv"), dir + "/silent1.avi"), false},
        {type2, false},
    };
    for (const Row& r : rows) {
        const Extraction x = Extract(r.in, dir + "/out.wav", r.raw);
        EXPECT_TRUE(FAILED(x.build)) << r.in;
        // A missing soundtrack is told by the flag alone: Build fails, but the error text stays
        // empty, so a caller can tell it from a real fault.
        EXPECT_TRUE(x.noAudio) << r.in;
        EXPECT_TRUE(x.error.isEmpty()) << r.in << ": " << x.error.toStdString();
        // The rows share one output name, so this is checked after each of them.
        EXPECT_FALSE(FileExistsOnDisk(dir + "/out.wav"));
    }
}

TEST(DVAudio, RefusesItsInputAsOutputAndEndsAFullDiskWithOneErrorAndNoFile)
{
    const std::string dir = ScratchDir("bad");
    const std::string in = dir + "/in.dv";
    // Works on a copy, since this case names the input as the output too.
    QFile::copy(Q(Media("dv625.dv")), Q(in));
    const auto before = ReadAll(in);
    {
        CDVAudioGraph job;
        EXPECT_TRUE(FAILED(job.Build(Q(in), Q(in), true)));
        EXPECT_FALSE(job.GetErrorText().isEmpty());
        // The refusal is an ordinary error with a text, not the case of missing audio, and no
        // graph is left behind.
        EXPECT_FALSE(job.NoAudio());
        EXPECT_EQ(job.Graph(), nullptr);
    }
    // Compared after the job is destroyed, so its cleanup is covered as well.
    EXPECT_EQ(ReadAll(in), before);

    // A truncated AVI.
    auto avi = ReadAll(Media("dv625_type2.avi"));
    // Keeps just the first 2000 bytes, so the loader must give up with a reason.
    avi.resize(2000);
    vokt::test::WriteAll(dir + "/cut.avi", avi);
    const Extraction cut = Extract(dir + "/cut.avi", dir + "/cut.wav", false);
    EXPECT_EQ(cut.build, E_FAIL);
    EXPECT_TRUE(cut.error.startsWith("Could not load AVI file (reason ")) << cut.error.toStdString();

    // /dev/full opens normally but fails each write for lack of space. Build therefore succeeds
    // and the error appears only while the job runs.
    const Extraction full = Extract(Media("dv625_type2.avi"), "/dev/full", false);
    ASSERT_EQ(full.build, S_OK) << full.error.toStdString();
    EXPECT_EQ(full.outcome.code, EC_ERRORABORT);
    // The failure must be reported once, not again for later writes.
    EXPECT_EQ(full.outcome.errorAborts, 1);
    EXPECT_FALSE(full.complete);

    EXPECT_FALSE(CDVAudioGraph::FinishOutput(EC_COMPLETE, E_FAIL)); // the header was not written
}

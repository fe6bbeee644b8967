// The test helpers' own promises: ffprobe's answers about the test media are kept across the programs of a
// run, and never once the file changed or for anything but a plain ffprobe of media files.
#include <gtest/gtest.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/common/TestSupport.h"

using namespace vokt::test;
namespace fs = std::filesystem;

TEST(TestSupport, FfprobeAnswersAboutTestMediaAreKeptUntilTheFileChanges)
{
    const std::string dir = ScratchDir("probe-answers");
    const std::string media = dir + "/media", clip = media + "/clip.mpg";
    fs::create_directories(media);
    const std::string saved = MediaDir();
    setenv("VOKT_TEST_MEDIA", media.c_str(), 1);
    auto make = [&](int seconds) {
        int rc = -1;
        RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i color=size=64x48:rate=25:duration=" +
                       std::to_string(seconds) + " -c:v mpeg2video '" + clip + "'",
                   &rc);
        return rc == 0;
    };
    ASSERT_TRUE(make(1));
    const std::string count =
        "ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 '" + clip +
        "'";
    const std::string kept = KeptProbeAnswer(count);
    ASSERT_FALSE(kept.empty());
    int rc = -1;
    EXPECT_EQ(std::stoll(RunCommand(count, &rc)), 25);
    EXPECT_EQ(rc, 0);
    ASSERT_TRUE(fs::exists(kept));
    // The next asking is answered from the store, with its exit code.
    std::ofstream(kept, std::ios::trunc) << "3\n999\n";
    EXPECT_EQ(RunCommand(count, &rc), "999\n");
    EXPECT_EQ(rc, 3);
    EXPECT_EQ(RunCommand(count + " 2>/dev/null"), RunCommand(count + " 2>/dev/null"));

    // A remade file is asked afresh.
    ASSERT_TRUE(make(2));
    EXPECT_NE(KeptProbeAnswer(count), kept);
    EXPECT_EQ(std::stoll(RunCommand(count, &rc)), 50);
    EXPECT_EQ(rc, 0);

    // Always run: files outside the media folder, other tools, and what the shell would do more with.
    fs::copy_file(clip, dir + "/copy.mpg");
    for (const std::string& cmd :
         {"ffprobe -v error -show_entries stream=codec_name '" + dir + "/copy.mpg'",
          "ffprobe -v error -show_entries stream=codec_name '" + media + "/../copy.mpg'",
          "ffprobe -v error -show_entries stream=codec_name '" + media + "/absent.mpg'",
          "ffmpeg -v error -i '" + clip + "' -f null -", count + " | head -1", count + " > '" + dir + "/out.txt'",
          "ffprobe -v error -show_entries stream=codec_name \"" + clip + "\"", count + "; touch x",
          "ffprobe -v error -show_entries stream=codec_name " + clip + " 2>&1"}) {
        EXPECT_EQ(KeptProbeAnswer(cmd), "") << cmd;
    }
    setenv("VOKT_TEST_MEDIA", saved.c_str(), 1);
}

// A decode of test media to the standard output is kept like a probe answer, the same bytes for every
// asking until the file changes; an ffmpeg command that writes a file, or names one that is no input, is
// always run.
TEST(TestSupport, DecodesOfTestMediaToTheStandardOutputAreKept)
{
    const std::string dir = ScratchDir("decode-answers");
    const std::string media = dir + "/media", clip = media + "/clip.mpg";
    fs::create_directories(media);
    const std::string saved = MediaDir();
    setenv("VOKT_TEST_MEDIA", media.c_str(), 1);
    auto make = [&](const char* colour) {
        int rc = -1;
        RunCommand(std::string("ffmpeg -nostdin -v error -y -f lavfi -i color=c=") + colour +
                       ":size=32x16:rate=25:duration=0.2 -c:v mpeg2video '" + clip + "'",
                   &rc);
        return rc == 0;
    };
    ASSERT_TRUE(make("red"));
    const std::string decode = "ffmpeg -v error -i '" + clip + "' -pix_fmt rgb24 -f rawvideo -";
    const std::string kept = KeptDecodeAnswer(decode);
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(KeptProbeAnswer(decode), "");
    int rc = -1;
    const std::string red = RunKeptDecode(decode, &rc);
    EXPECT_EQ(rc, 0);
    ASSERT_EQ(red.size(), size_t(32 * 16 * 3 * 5));
    ASSERT_TRUE(fs::exists(kept));
    EXPECT_EQ(RunKeptDecode(decode, &rc), red);
    EXPECT_EQ(rc, 0);
    // Answered from the store, byte for byte, bytes past a zero too.
    const std::string stored = std::string("1\n") + '\0' + "x\n";
    std::ofstream(kept, std::ios::binary | std::ios::trunc) << stored;
    EXPECT_EQ(RunKeptDecode(decode, &rc), stored.substr(2));
    EXPECT_EQ(rc, 1);

    // A remade file is decoded afresh.
    ASSERT_TRUE(make("blue"));
    EXPECT_NE(KeptDecodeAnswer(decode), kept);
    const std::string blue = RunKeptDecode(decode, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(blue.size(), red.size());
    EXPECT_NE(blue, red);

    for (const std::string& cmd :
         {"ffmpeg -v error -y -i '" + clip + "' '" + dir + "/out.mpg'",
          "ffmpeg -v error -i '" + clip + "' -f rawvideo '" + dir + "/out.raw' -f null -",
          "ffmpeg -v error -i '" + clip + "' -i '" + dir + "/../x.mpg' -f rawvideo -",
          "ffprobe -v error -show_entries stream=codec_name '" + clip + "' -"}) {
        EXPECT_EQ(KeptDecodeAnswer(cmd), "") << cmd;
    }
    setenv("VOKT_TEST_MEDIA", saved.c_str(), 1);
}

// The transparent-overlay job on real movies, checked with FFmpeg: an ARGB AVI (uncompressed or Ut Video)
// with one frame per video frame, transparent outside the items and at the opacity on them, the crop box as
// its size, the INFO placeholder, the input's sound; and the builds it refuses.
#include <QFile>

#include "mp4/MP4AlphaGraph.h"
#include "mp4/MP4AlphaTrans.h"
#include "tests/common/JobTestSupport.h"

using namespace jobtest;
using vokt::test::Media;
using vokt::test::ReadAll;
using vokt::test::RunCommand;
using vokt::test::ScratchDir;

namespace
{

QString Q(const std::string &s)
{
    return QString::fromStdString(s);
}

struct Overlay {
    HRESULT build = E_FAIL;
    QString error;
    int32_t missing = -1;
    int32_t kind = 0;
    int outWidth = 0, outHeight = 0;
    uint32_t aspectX = 0, aspectY = 0;
    bool complete = false;
};

Overlay Make(const std::string &input, const std::string &output, const QString &compressor, bool crop,
             bool audio = false, int32_t dateKind = 3, bool useDecoder = false)
{
    OwnerWindow window;
    Overlay r;
    Outcome outcome;
    {
        CMP4AlphaGraph job;
        job.SetNotifyWindow(&window, WM_APP + 6);
        job.itemMask = (1u << kMP4ItemRecDate) | (1u << kMP4ItemRecTime) | (1u << kMP4ItemProgress);
        job.dateSourceKind = dateKind;
        job.SetTextLevels(100, 40, 0, false);
        r.build = job.Build(GUID_NULL, QString(), Q(input), Q(output), GUID_NULL, QString(), compressor, audio,
                            useDecoder, crop, &r.missing);
        r.error = job.GetErrorText();
        r.kind = job.dateSourceKind;
        if (FAILED(r.build))
            return r;
        r.outWidth = job.AlphaFilter()->OutputWidth();
        r.outHeight = job.AlphaFilter()->OutputHeight();
        r.aspectX = job.AspectX();
        r.aspectY = job.AspectY();
        outcome = RunJob(job);
    }
    r.complete = outcome.code == EC_COMPLETE && SUCCEEDED(outcome.stop);
    return r;
}

int Probe(const std::string &file, const std::string &entry)
{
    return std::stoi(RunCommand("ffprobe -v error -select_streams v:0 -count_frames -show_entries stream=" + entry +
                                " -of csv=p=0 " + ShellQuoted(file)));
}

} // namespace

TEST(MP4AlphaGraph, UncompressedOverlayOfEveryFrame)
{
    const std::string dir = ScratchDir("mp4overlay");
    const std::string input = Media("meta.mov"), out = dir + "/meta-burn.avi";
    const Overlay r = Make(input, out, QStringLiteral("Uncompressed"), false, true);
    ASSERT_EQ(r.build, S_OK) << r.error.toStdString();
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.kind, 3);
    EXPECT_EQ(r.aspectX, 16u);
    EXPECT_EQ(r.aspectY, 9u);
    EXPECT_EQ(RunCommand("ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,pix_fmt,width,height "
                         "-of csv=p=0 " +
                         ShellQuoted(out)),
              "rawvideo,640,360,bgra\n");
    EXPECT_EQ(Probe(out, "nb_read_frames"), Probe(input, "nb_read_frames"));
    EXPECT_EQ(RunCommand("ffprobe -v error -select_streams a:0 -show_entries stream=codec_name -of csv=p=0 " +
                         ShellQuoted(out)),
              "aac\n");
    EXPECT_EQ(RunCommand("ffmpeg -nostdin -v error -i " + ShellQuoted(out) + " -f null - 2>&1"), "");
    // The INFO placeholder of 87 asterisks.
    const std::vector<uint8_t> bytes = ReadAll(out);
    const std::string text(bytes.begin(), bytes.end());
    EXPECT_NE(text.find("VoKt"), std::string::npos);
    EXPECT_NE(text.find(std::string(87, '*')), std::string::npos);

    // The first frame as FFmpeg decodes it: transparent but for the items, which are fully opaque.
    const std::string raw = dir + "/frame0.bgra";
    RunCommand("ffmpeg -nostdin -v error -y -i " + ShellQuoted(out) + " -frames:v 1 -f rawvideo -pix_fmt bgra " +
               ShellQuoted(raw));
    const std::vector<uint8_t> frame = ReadAll(raw);
    ASSERT_EQ(frame.size(), size_t(640 * 360 * 4));
    size_t zero = 0, full = 0;
    for (size_t i = 3; i < frame.size(); i += 4) {
        zero += frame[i] == 0;
        full += frame[i] == 255;
    }
    EXPECT_GT(full, 100u);
    EXPECT_GT(zero, frame.size() / 4 * 9 / 10);
}

TEST(MP4AlphaGraph, CroppedUtVideoOverlay)
{
    const std::string dir = ScratchDir("mp4overlay_ut");
    const std::string input = Media("h264_aac.mp4"), out = dir + "/ut-burn.avi";
    const Overlay r = Make(input, out, QStringLiteral("Ut Video Compressor"), true);
    ASSERT_EQ(r.build, S_OK) << r.error.toStdString();
    ASSERT_TRUE(r.complete);
    EXPECT_LT(r.outWidth, 1280);
    EXPECT_LT(r.outHeight, 720);
    EXPECT_EQ(RunCommand("ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height "
                         "-of csv=p=0 " +
                         ShellQuoted(out)),
              "utvideo," + std::to_string(r.outWidth) + "," + std::to_string(r.outHeight) + "\n");
    EXPECT_EQ(Probe(out, "nb_read_frames"), Probe(input, "nb_read_frames"));
}

// A clip cut without re-encoding: an overlay frame for each frame its edit lists show, none for the
// pictures kept before the cut or past the edit's end.
TEST(MP4AlphaGraph, OverlayOfACutClipHasTheFramesShown)
{
    const std::string dir = ScratchDir("mp4overlay_cut");
    for (const char *name : {"cut.mp4", "cut_end.mp4"}) {
        SCOPED_TRACE(name);
        const std::string input = Media(name), out = dir + "/" + name + ".avi";
        const Overlay r = Make(input, out, QStringLiteral("Uncompressed"), false);
        ASSERT_EQ(r.build, S_OK) << r.error.toStdString();
        ASSERT_TRUE(r.complete);
        EXPECT_EQ(Probe(out, "nb_read_frames"), Probe(input, "nb_read_frames"));
    }
}

TEST(MP4AlphaGraph, BuildsItRefuses)
{
    const std::string dir = ScratchDir("mp4overlay_bad");
    // AAC sound to be decoded with no decoder chosen.
    Overlay r = Make(Media("h264_aac.mp4"), dir + "/a.avi", QString(), false, true, 3, true);
    EXPECT_EQ(r.build, E_FAIL);
    EXPECT_EQ(r.missing, 4);
    // MP3 sound.
    r = Make(Media("mp3.mp4"), dir + "/b.avi", QString(), false, true, 3, true);
    EXPECT_TRUE(FAILED(r.build));
    EXPECT_EQ(r.error.toStdString(), "Unrecognised audio type. Must be AAC, AC-3 or LPCM");
    // No creation time and no side file: no date source.
    r = Make(Media("plain.mp4"), dir + "/c.avi", QString(), false, false, 9);
    EXPECT_EQ(r.kind, 1);
    // Not a movie; output = input.
    r = Make(Media("dv625.dv"), dir + "/d.avi", QString(), false);
    EXPECT_TRUE(FAILED(r.build));
    const std::string same = dir + "/same.mov";
    ASSERT_TRUE(QFile::copy(Q(Media("meta.mov")), Q(same)));
    r = Make(same, same, QString(), false);
    EXPECT_TRUE(FAILED(r.build));
    int rc = 0;
    RunCommand("cmp " + ShellQuoted(same) + " " + ShellQuoted(Media("meta.mov")), &rc);
    EXPECT_EQ(rc, 0);
}

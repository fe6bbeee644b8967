// Seeking and stepping the program-stream player while paused: the frame shown is the one the GOP index
// and its proportional frame estimate give (the picture FFmpeg decodes for that frame, by PSNR), frame
// steps meet every frame once in both directions, GOP steps land on I pictures, and the first frame
// stays when stepped back.
#include <gtest/gtest.h>

#include <cmath>

#include "tests/ps/PsFrameOracle.h"
#include "tests/ps/PsProbe.h"
#include "tests/ps/PsTestMedia.h"
#include "tests/ps/player/PsPlayerSupport.h"

using namespace psplayer;
using namespace pstest;
using vokt::test::RunCommand;
using vokt::test::ScratchDir;

namespace {

using Oracle = pstest::FileOracle;

// FFmpeg's picture of the display frame, BGRA, converted from the planar picture as the renderer converts
// the NV12 the decoder hands it (its chroma laid out planar again, exactly).
QImage FfmpegFrame(const std::string& path, int index, int w, int h)
{
    const std::string out = ScratchDir("ffmpeg_frame") + "/frame.raw";
    RunCommand("ffmpeg -nostdin -v error -y -i '" + path + "' -vf 'select=eq(n\\," + std::to_string(index) +
               "),format=yuv420p' -vsync passthrough -frames:v 1 -pix_fmt bgra -f rawvideo '" + out + "'");
    const auto bytes = ReadAll(out);
    QImage img(w, h, QImage::Format_RGB32);
    if (bytes.size() != size_t(w) * size_t(h) * 4) return QImage();
    for (int y = 0; y < h; ++y) std::memcpy(img.scanLine(y), bytes.data() + size_t(y) * size_t(w) * 4, size_t(w) * 4);
    return img;
}

// The stored PTS of the frame the overlay shows after the last seek or step (-1 when none comes).
int64_t ShownPts(Player& p, int64_t expect, int64_t presentedBefore, int ms = 8000)
{
    int64_t got = -1;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        Pump(10);
        std::vector<uint8_t> header;
        p.graph.Overlay()->CopyCurrentMeta(&header, nullptr, nullptr, nullptr);
        ps::MetaHeader h;
        if (ps::ReadMetaHeader(header, h)) got = h.storedPts;
        if (got == expect && p.VideoRenderer()->FramesPresented() > presentedBefore &&
            p.VideoRenderer()->CurrentImageTime() == 444)
            break;
    }
    return got;
}

// Runs the seek or step and gives the stored PTS of the frame it shows.
template <class Op> int64_t After(Player& p, int64_t expect, Op op)
{
    const int64_t before = p.VideoRenderer()->FramesPresented();
    EXPECT_EQ(op(), S_OK);
    return ShownPts(p, expect, before);
}

struct Paused {
    Player p;
    explicit Paused(const std::string& path)
    {
        EXPECT_EQ(p.Build(path), S_OK) << p.graph.ErrorText().toStdString();
        p.Unpaced();
        EXPECT_EQ(p.graph.Pause(), S_OK);
    }
    int64_t Seek(int64_t units, int64_t expect)
    {
        return After(p, expect, [&] { return p.graph.SeekToFrame(units); });
    }
    int64_t Frame(bool forward, int64_t expect)
    {
        return After(p, expect, [&] { return p.graph.StepFrame(forward); });
    }
    int64_t Gop(bool forward, int64_t expect)
    {
        return After(p, expect, [&] { return p.graph.StepGop(forward); });
    }
};

} // namespace

TEST(PsSeek, SeekToFrameShowsTheFrameOfThePositionNearStartMiddleAndEnd)
{
    const std::string path = Variant("ntsc_ari.MOD");
    const Oracle o(path);
    Paused s(path);
    for (int64_t units : {int64_t(1000), int64_t(0), int64_t(30), int64_t(1337), int64_t(1990), int64_t(2000)}) {
        const int64_t expect = o.PtsAt(o.fileSize * units / 2000);
        ASSERT_EQ(s.Seek(units, expect), expect) << "position " << units;
        const int index = o.DisplayIndex(expect);
        const QImage mine = s.p.VideoRenderer()->CurrentImage();
        const QImage ffmpeg = FfmpegFrame(path, index, mine.width(), mine.height());
        EXPECT_GE(pstest::Psnr(mine, ffmpeg), 40.0) << "position " << units << " frame " << index;
    }
}

TEST(PsSeek, FrameStepsMeetEveryFrameOnceBothWays)
{
    const std::string path = Variant("ntsc_ari.MOD");
    const Oracle o(path);
    Paused s(path);
    // From inside the second GOP forward across two GOP starts, and back over the same frames.
    int64_t at = o.PtsAt(o.gops[2].start - 4096);
    ASSERT_EQ(s.Seek(2000 * (o.gops[2].start - 4096) / o.fileSize, at), at);
    const int steps = o.gops[2].count + 4;
    for (int i = 0; i < steps; ++i) {
        at += o.dur;
        ASSERT_EQ(s.Frame(true, at), at) << "forward step " << i;
    }
    for (int i = 0; i < steps; ++i) {
        at -= o.dur;
        ASSERT_EQ(s.Frame(false, at), at) << "backward step " << i;
    }
    // The picture of a stepped frame is FFmpeg's.
    const QImage mine = s.p.VideoRenderer()->CurrentImage();
    EXPECT_GE(pstest::Psnr(mine, FfmpegFrame(path, o.DisplayIndex(at), mine.width(), mine.height())), 40.0);
    // The slider's position of a stepped frame lies inside its GOP.
    int64_t units = -1;
    ASSERT_EQ(s.p.graph.GetDemuxFrame(&units), S_OK);
    EXPECT_GE(units, 2000 * o.gops[1].start / o.fileSize);
    EXPECT_LE(units, 2000 * o.gops[2].start / o.fileSize);
}

TEST(PsSeek, GopStepsLandOnIPicturesAndTheFirstFrameStays)
{
    const std::string path = Variant("pal_ari.MOD");
    const Oracle o(path);
    Paused s(path);
    const int64_t first = o.gops[0].firstPts;
    ASSERT_EQ(s.Seek(0, first), first);
    // Back at frame 0 of the first GOP: the same frame again.
    ASSERT_EQ(s.Frame(false, first), first);
    ASSERT_EQ(s.Gop(false, first), first);
    for (size_t g = 1; g < 4; ++g) ASSERT_EQ(s.Gop(true, o.gops[g].firstPts), o.gops[g].firstPts) << "GOP " << g;
    // Inside a GOP a step back goes to its I picture; at the I picture to the previous GOP's.
    ASSERT_EQ(s.Frame(true, o.gops[3].firstPts + o.dur), o.gops[3].firstPts + o.dur);
    ASSERT_EQ(s.Frame(true, o.gops[3].firstPts + 2 * o.dur), o.gops[3].firstPts + 2 * o.dur);
    ASSERT_EQ(s.Gop(false, o.gops[3].firstPts), o.gops[3].firstPts);
    ASSERT_EQ(s.Gop(false, o.gops[2].firstPts), o.gops[2].firstPts);
    // The end: the last frame, a step forward stays there, and the slider is at its end.
    const int64_t last = o.pts.back();
    ASSERT_EQ(s.Seek(2000, o.PtsAt(o.fileSize)), last);
    ASSERT_EQ(s.Frame(true, last), last);
    int64_t units = 0;
    ASSERT_EQ(s.p.graph.GetDemuxFrame(&units), S_OK);
    EXPECT_EQ(units, 2000);
}


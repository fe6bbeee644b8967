// Frame-exact playback of small clips of closed and of open groups of pictures: after the pause, Stop,
// every frame step forward and back across several groups, a seek to the end, playing to the end and the
// steps back from there, the picture on screen is the one FFmpeg decodes for frame n (each picture carries
// testsrc2's frame counter) and the panel names that frame (its PTS, timecode and time as the clip maker
// wrote them for that PTS).
#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <map>
#include <span>
#include <sstream>

#include "tests/avchd/AvchdTestMedia.h"
#include "tests/avchd/jobs/AvchdJobSupport.h"
#include "tests/avchd/player/AvchdPlayerSupport.h"
#include "tests/avchd/player/DecodedClip.h"
#include "tests/common/StillImage.h"
#include "tests/foundation/QStringPrinter.h"

using namespace avchdtest;
using vokt::test::Media;
using vokt::test::RunCommand;
using vokt::test::ScratchDir;

namespace
{

struct Shown {
    QImage image;
    uint64_t pts = 0;
    QString timecode, time;
};

Shown Current(AvchdPlayer &p);

// Runs an operation on the paused graph and waits until both windows show a new picture and the graph
// is settled again.
template <class Op> Shown AfterOp(AvchdPlayer &p, Op op)
{
    const int64_t video = p.VideoRenderer()->FramesPresented();
    const int64_t meta = p.MetaRenderer()->FramesPresented();
    EXPECT_TRUE(SUCCEEDED(op()));
    QElapsedTimer t;
    t.start();
    OAFilterState state = 0;
    while (!(p.VideoRenderer()->FramesPresented() > video && p.MetaRenderer()->FramesPresented() > meta &&
             p.graph.GetState(&state) == S_OK) &&
           t.elapsed() < 20000)
        Pump(5);
    EXPECT_LT(t.elapsed(), 20000) << "no new picture";
    return Current(p);
}

// What the snapshot command takes (the still, then the record of that picture) and the panel's texts.
Shown Current(AvchdPlayer &p)
{
    Shown s;
    BITMAPINFOHEADER header;
    BYTE *image = nullptr;
    if (p.graph.GetCurrentImage(&header, &image) == S_OK)
        s.image = vokt::test::StillImage(header, image);
    p.graph.CopyCurrentMeta(&s.pts, nullptr, nullptr, nullptr);
    const auto texts = p.graph.Overlay()->LastTexts();
    s.timecode = texts[CAVCVideoMetaTrans::CellTimecode];
    s.time = texts[CAVCVideoMetaTrans::CellTime];
    return s;
}

void CheckFrameExact(const char *file)
{
    SCOPED_TRACE(file);
    const std::string path = Media(file);
    const Decoded frames = DecodeAll(path);
    ASSERT_GT(frames.Count(), 60);
    const auto records = avchdjobs::LoadClipRecords(path);
    std::map<int64_t, const avchdjobs::ClipFrame *> recordOf;
    for (const auto &r : records.frames)
        recordOf[r.pts] = &r;

    const auto packets = ProbeVideoPackets(path);
    struct Decoder {
        CLSID clsid;
        const char *name;
    };
    const Decoder decoders[] = {{CLSID_OwnAvcDecoder, "Intel QuickSync AVC/H.264 Video Decoder"},
                                {CLSID_FfmpegH264Decoder, "FFmpeg H.264"}};
    for (const Decoder &d : decoders) {
        SCOPED_TRACE(d.name);
        AvchdPlayer p;
        p.videoDecoder = d.clsid;
        p.videoDecoderName = QString::fromLatin1(d.name);
        ASSERT_EQ(p.Build(path), S_OK) << p.graph.ErrorText().toStdString();
        p.graph.m_barRange = 2000;
        LONG w = 0, h = 0;
        ASSERT_EQ(p.graph.GetVideoSize(&w, &h), S_OK);
        RECT whole{0, 0, w, h};
        p.graph.SetVideoPosition(&whole, RECT{0, 0, w, h});
        int expected = 0;
        auto check = [&](const Shown &s, const std::string &what) {
            SCOPED_TRACE(what + ", frame " + std::to_string(expected));
            const auto ref = frames.Frame(expected);
            const double here = Psnr(s.image, ref);
            EXPECT_GE(here, 35.0);
            for (int other : {expected - 1, expected + 1})
                if (other >= 0 && other < frames.Count()) {
                    EXPECT_LT(Psnr(s.image, frames.Frame(other)), here) << other;
                }
            EXPECT_EQ(int64_t(s.pts), frames.pts[size_t(expected)]);
            const auto it = recordOf.find(frames.pts[size_t(expected)]);
            ASSERT_NE(it, recordOf.end());
            for (const auto &e : it->second->entries) {
                if (e[0] == 0x13) {
                    EXPECT_EQ(s.timecode, TimecodeText(e));
                }
                if (e[0] == 0x19) {
                    EXPECT_EQ(s.time, TimeText(e));
                }
            }
        };

        ASSERT_EQ(p.graph.Pause(), S_OK);
        ASSERT_TRUE(p.WaitForVideoFrames(1, 20000));
        check(AfterOp(p, [&] { return p.graph.SeekToFrame(0); }), "open and pause");
        // Stop leaves the graph paused at its start, as the main window does it.
        check(AfterOp(p, [&] { return p.graph.SeekToFrame(0); }), "stop");
        for (int i = 0; i < 50; ++i) {
            ++expected;
            check(AfterOp(p, [&] { return p.graph.StepFrame(true); }), "right");
        }
        for (int i = 0; i < 50; ++i) {
            --expected;
            check(AfterOp(p, [&] { return p.graph.StepFrame(false); }), "left");
        }
        // A seek to the end: the frame the demultiplexer aims at in the last group (its key picture as
        // ffprobe places it, and the frame of it).
        {
            const Shown atEnd = AfterOp(p, [&] { return p.graph.SeekToFrame(p.graph.m_barRange); });
            expected = -1;
            for (const auto &k : packets)
                if (k.pos == p.graph.Demux()->GopPosition())
                    expected = int(std::find(frames.pts.begin(), frames.pts.end(), k.pts) - frames.pts.begin()) +
                               p.graph.Demux()->FrameIndex();
            EXPECT_GE(expected, frames.Count() - 3);
            check(atEnd, "seek to the end");
        }

        // Play the last second to the end: the end pauses on the last frame.
        expected = frames.Count() - 1;
        ASSERT_EQ(p.graph.SeekToFrame(p.graph.m_barRange * 3 / 4), S_OK);
        ASSERT_EQ(p.graph.Run(), S_OK);
        EXPECT_EQ(p.WaitForCompletion(30000, 0), 1);
        ASSERT_EQ(p.graph.PauseAndSyncDemux(), S_OK);
        check(Current(p), "played to the end");
        // Each step back from there goes one frame.
        for (int i = 0; i < 3; ++i) {
            --expected;
            check(AfterOp(p, [&] { return p.graph.StepFrame(false); }), "left after the end");
        }
        // Stop there: paused at the start again.
        expected = 0;
        check(AfterOp(p, [&] { return p.graph.SeekToFrame(0); }), "stop after the end");
        p.graph.Stop();
    }
}

} // namespace

TEST(AVCFrameExact, ClosedGroups)
{
    CheckFrameExact("avchdgop_closed.m2ts");
}

// Starting with two B-pictures whose reference is not in the file: they are not shown and not named.
TEST(AVCFrameExact, OpenGroupsCutFromARecording)
{
    CheckFrameExact("avchdgop_open.m2ts");
}

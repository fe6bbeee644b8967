// The DV push sources: raw DV files, DV AVI files through the file model, and the frame queue.
#include <gtest/gtest.h>

#include "dv/DVSource.h"
#include "tests/dv/player/GraphTestSupport.h"
#include "tests/dv/player/PlayerTestSupport.h"

using namespace dvplayertest;
using vokt::test::Media;
using vokt::test::ScratchDir;

namespace {

IPin* OutPin(CSource* s) { return s->GetPin(0); }

// Writes the first frames of media and, with extra set, the leading bytes of the frame after them,
// so the file ends inside a frame. That needs a clip of at least frames + 1 frames and an extra no
// larger than frameSize.
std::string RawFile(const std::string& name, const std::string& media, size_t frameSize, size_t frames,
                    size_t extra = 0)
{
    const auto raw = ReadRawFrames(Media(media), frameSize, frames);
    std::vector<uint8_t> bytes;
    for (const auto& f : raw) bytes.insert(bytes.end(), f.begin(), f.end());
    if (extra) {
        const auto more = ReadRawFrames(Media(media), frameSize, frames + 1);
        bytes.insert(bytes.end(), more.back().begin(), more.back().begin() + long(extra));
    }
    const std::string path = ScratchDir("dv_source_" + name) + "/" + name;
    WriteFile(path, bytes);
    return path;
}

} // namespace

// One whole frame is enough to open a file, and a partial frame at its end adds nothing to the
// duration: 120000 + 30000 bytes last 333667 units of 100 ns, one 525-line frame. With 119999
// bytes, one short of a frame, the file is refused.
TEST(DVRawSource, OpensBySizeAndSystem)
{
    struct Case {
        const char* name;
        const char* media;
        size_t frameSize, frames, extra;
        bool opens;
        REFERENCE_TIME duration;
    } cases[] = {
        {"ntsc_150000.dv", "dv525.dv", 120000, 1, 30000, true, 333667},
        {"pal_10_plus.dv", "dv625.dv", 144000, 10, 5000, true, 4000000},
        {"short.dv", "dv525.dv", 120000, 0, 119999, false, 0},
        {"ntsc_3.dv", "dv525.dv", 120000, 3, 0, true, 3 * 333667},
    };
    for (const auto& c : cases) {
        const std::string path = RawFile(c.name, c.media, c.frameSize, c.frames, c.extra);
        HRESULT hr = E_FAIL;
        ComPtr<CDVRawSource> src(new CDVRawSource(&hr));
        ASSERT_EQ(hr, S_OK);
        EXPECT_EQ(src->Pin()->OpenFile(QString::fromStdString(path)), c.opens) << c.name;
        if (!c.opens) continue;
        LONGLONG d = 0;
        ASSERT_EQ(src->Pin()->GetDuration(&d), S_OK);
        EXPECT_EQ(d, c.duration) << c.name;
        EXPECT_EQ(src->Pin()->Is625(), c.frameSize == 144000) << c.name;
        CMediaType mt;
        ASSERT_EQ(src->Pin()->GetMediaType(&mt), S_OK);
        EXPECT_EQ(mt.majortype, MEDIATYPE_Interleaved);
        EXPECT_EQ(mt.formattype, FORMAT_DvInfo);
    }
    // A fresh source without a file: the rate check does not depend on one being open. 1.0 and 0.5
    // are refused, 2.0 is accepted.
    HRESULT hr = E_FAIL;
    ComPtr<CDVRawSource> src(new CDVRawSource(&hr));
    EXPECT_EQ(src->Pin()->SetRate(1.0), E_INVALIDARG);
    EXPECT_EQ(src->Pin()->SetRate(0.5), E_INVALIDARG);
    EXPECT_EQ(src->Pin()->SetRate(2.0), S_OK);
}

TEST(DVRawSource, PlaysEveryFrameAndSeeksToTheFrameUnderThePosition)
{
    HRESULT hr = E_FAIL;
    ComPtr<CDVRawSource> src(new CDVRawSource(&hr));
    ASSERT_TRUE(src->Pin()->OpenFile(QString::fromStdString(Media("dv625.dv"))));
    SinkGraph g;
    g.Add(src.Get(), "Raw DV Reader");
    auto sink = g.Sink(OutPin(src.Get()), "sink", 16);
    ASSERT_EQ(g.control->Run(), S_OK);
    ASSERT_TRUE(sink->WaitForEndOfStream(20000));
    auto s = sink->Samples();
    // The loop runs to s.size() but also indexes the 100 reference frames, so a wrong count must
    // stop the test here.
    ASSERT_EQ(s.size(), 100u);
    const auto frames = ReadRawFrames(Media("dv625.dv"), 144000, 100);
    for (size_t n = 0; n < s.size(); ++n) {
        EXPECT_EQ(s[n].start, REFERENCE_TIME(n) * 400000);
        EXPECT_EQ(s[n].mediaStart, LONGLONG(n));
        EXPECT_EQ(0, std::memcmp(s[n].data.data(), frames[n].data(), 16)) << n;
    }

    ASSERT_TRUE(SUCCEEDED(g.control->Pause()));
    // Drops the samples of the first run, so that s[0] below is the first one after the seek.
    sink->Clear();
    // 600000 lies inside frame 1, which covers 400000 up to 800000, so the source must go back to
    // that frame's beginning. The start stamp is 0 again because stream time restarts at a seek,
    // while the media time keeps the place in the file.
    LONGLONG t = 600000;
    ASSERT_EQ(src->Pin()->SetPositions(&t, AM_SEEKING_AbsolutePositioning, nullptr, 0), S_OK);
    // A paused renderer holds the cued sample; running presents it.
    ASSERT_EQ(g.control->Run(), S_OK);
    ASSERT_TRUE(sink->WaitForSamples(1, 10000));
    s = sink->Samples();
    EXPECT_EQ(s[0].mediaStart, 1);
    EXPECT_EQ(s[0].start, 0);
    EXPECT_TRUE(s[0].discontinuity);
    EXPECT_EQ(0, std::memcmp(s[0].data.data(), frames[1].data(), 16));
}

TEST(DVAVISource, SkipsAMissingFrameWithAGap)
{
    const auto raw = ReadRawFrames(Media("dv625.dv"), 144000, 13);
    avitest::Options o;
    // Counted from 0: of 13 frames 12 arrive, sample 10 carries frame 11, and it starts 800000
    // after frame 9, so the later pictures keep their time.
    o.missing = {10};
    const std::string path = ScratchDir("dv_avi_source") + "/missing.avi";
    WriteFile(path, BuildDvAvi(raw, o));
    CDVFile model;
    ASSERT_NE(model.Open(QString::fromStdString(path), false), nullptr);
    HRESULT hr = E_FAIL;
    ComPtr<CDVAVISource> src(new CDVAVISource(&hr));
    CCritSec fileLock;
    ASSERT_TRUE(src->Pin()->AttachFile(&model, &fileLock));
    SinkGraph g;
    g.Add(src.Get(), "AVI Source");
    auto sink = g.Sink(OutPin(src.Get()), "sink", 16);
    ASSERT_EQ(g.control->Run(), S_OK);
    ASSERT_TRUE(sink->WaitForEndOfStream(20000));
    const auto s = sink->Samples();
    ASSERT_EQ(s.size(), 12u);
    EXPECT_EQ(s[9].mediaStart, 9);
    EXPECT_EQ(s[10].mediaStart, 11);
    EXPECT_EQ(s[10].start, s[9].start + 2 * 400000);
    EXPECT_EQ(0, std::memcmp(s[10].data.data(), raw[11].data(), 16));
    g.control->Stop();
}

TEST(PushSourceSplitter, StampsFramesFromZeroAndEndsAtTheMarker)
{
    const auto raw = ReadRawFrames(Media("dv625.dv"), 144000, 3);
    CDVFrameQueue q;
    // Eight slots take the three frames and the marker before there is a reader; Push blocks on a
    // full ring, and nothing is read until Run.
    ASSERT_TRUE(q.Create(8));
    q.SetFormat(144000, 400000);
    for (const auto& f : raw) q.Push(CDVFrameQueue::Frame, f.data(), 0);
    q.Push(CDVFrameQueue::SplitMarker, nullptr, 1);
    DVINFO info;
    // Peeking leaves the frame in the queue, so all three still reach the sink. It has to come
    // before Run, after which the source takes the frames out.
    q.PeekDVInfo(&info);
    HRESULT hr = E_FAIL;
    ComPtr<CPushSourceSplitter> src(new CPushSourceSplitter(&hr));
    src->Pin()->SetQueue(&q, info);
    SinkGraph g;
    g.Add(src.Get(), "Push Source");
    auto sink = g.Sink(OutPin(src.Get()), "sink", 16);
    ASSERT_EQ(g.control->Run(), S_OK);
    ASSERT_TRUE(sink->WaitForEndOfStream(20000));
    const auto s = sink->Samples();
    ASSERT_EQ(s.size(), 3u);
    for (size_t n = 0; n < 3; ++n) {
        EXPECT_EQ(s[n].start, REFERENCE_TIME(n) * 400000);
        EXPECT_EQ(0, std::memcmp(s[n].data.data(), raw[n].data(), 16));
    }
    // PeekDVInfo gives 0xFFFFFFFF for a frame without an audio source pack, so any other value
    // shows that the clip's own pack reached the stream record.
    EXPECT_NE(src->Pin()->StreamRecord().dwDVAAuxSrc, 0xFFFFFFFFu);
    g.control->Stop();
}

// The DV25 source: the DV frames of a movie's video track, byte for byte, on the frame grid of their system,
// with seeks that start a new segment at the frame under the position.
#include <gtest/gtest.h>

#include <cstring>

#include "dv/MP4DV25Source.h"
#include "foundation/FileAccess.h"
#include "tests/dv/player/GraphTestSupport.h"
#include "tests/dv/player/PlayerTestSupport.h"

using namespace dvplayertest;
using vokt::test::Media;
using vokt::test::RunCommand;

namespace {

struct OpenSource {
    UniqueFileHandle file;
    ComPtr<CMP4DV25Source> source;
    HRESULT opened = E_FAIL;

    explicit OpenSource(const std::string& path, CCritSec* lock = nullptr)
        : file(OpenFileForRead(QString::fromStdString(path)))
    {
        HRESULT hr = E_FAIL;
        source = ComPtr<CMP4DV25Source>(new CMP4DV25Source(&hr));
        EXPECT_EQ(hr, S_OK);
        opened = source->Pin()->Open(file.get(), lock);
    }
};

int64_t ProbedFrames(const std::string& path)
{
    return std::atoll(RunCommand("ffprobe -v error -select_streams v -count_packets -show_entries "
                                 "stream=nb_read_packets -of csv=p=0 '" + path + "'")
                          .c_str());
}

} // namespace

TEST(MP4DV25Source, DeliversEveryFrameOfTheTrackOnItsSystemsGrid)
{
    struct Case {
        const char* mov;
        const char* raw; // the DV the movie was made from, frame for frame
        size_t frameSize;
        REFERENCE_TIME duration;
    } cases[] = {{"dv625.mov", "dv625.dv", 144000, 400000}, {"dv525.mov", "dv525.dv", 120000, 333667}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mov);
        const std::string path = Media(c.mov);
        CCritSec lock;
        OpenSource s(path, &lock);
        ASSERT_EQ(s.opened, 1);
        const int64_t frames = ProbedFrames(path);
        EXPECT_EQ(s.source->Pin()->FrameCount(), frames);
        LONGLONG d = 0;
        ASSERT_EQ(s.source->Pin()->GetDuration(&d), S_OK);
        EXPECT_EQ(d, frames * c.duration);
        CMediaType mt;
        ASSERT_EQ(s.source->Pin()->GetMediaType(&mt), S_OK);
        EXPECT_EQ(mt.majortype, MEDIATYPE_Interleaved);
        EXPECT_EQ(mt.subtype, MEDIASUBTYPE_dvsd);
        EXPECT_EQ(mt.formattype, FORMAT_DvInfo);
        ASSERT_EQ(mt.cbFormat, 32u);
        // The DVINFO is read from the stream: the audio and video source packs are there.
        uint32_t words[8];
        std::memcpy(words, mt.pbFormat, 32);
        EXPECT_NE(words[0], 0xFFFFFFFFu);
        EXPECT_NE(words[4], 0xFFFFFFFFu);

        SinkGraph g;
        g.Add(s.source.Get(), "MP4 Source");
        auto sink = g.Sink(s.source->Pin(), "sink", c.frameSize);
        ASSERT_EQ(g.control->Run(), S_OK);
        ASSERT_TRUE(sink->WaitForEndOfStream(20000));
        const auto got = sink->Samples();
        ASSERT_EQ(int64_t(got.size()), frames);
        const auto raw = ReadRawFrames(Media(c.raw), c.frameSize, size_t(frames));
        ASSERT_EQ(raw.size(), got.size());
        for (size_t n = 0; n < got.size(); ++n) {
            SCOPED_TRACE(n);
            EXPECT_EQ(got[n].start, REFERENCE_TIME(n) * c.duration);
            EXPECT_EQ(got[n].stop, REFERENCE_TIME(n + 1) * c.duration);
            EXPECT_EQ(got[n].mediaStart, LONGLONG(n));
            EXPECT_EQ(got[n].mediaStop, LONGLONG(n + 1));
            EXPECT_TRUE(got[n].syncPoint);
            EXPECT_EQ(got[n].discontinuity, n == 0);
            ASSERT_EQ(got[n].length, long(c.frameSize));
            EXPECT_TRUE(got[n].data == raw[n]) << "the frame's bytes";
        }
    }
}

TEST(MP4DV25Source, ASeekStartsANewSegmentAtTheFrameUnderThePosition)
{
    OpenSource s(Media("dv625.mov"));
    ASSERT_EQ(s.opened, 1);
    SinkGraph g;
    g.Add(s.source.Get(), "MP4 Source");
    auto sink = g.Sink(s.source->Pin(), "sink", 16);
    ASSERT_TRUE(SUCCEEDED(g.control->Pause()));
    sink->Clear();
    LONGLONG t = 20100000; // 2.01 s: inside frame 50
    ASSERT_EQ(s.source->Pin()->SetPositions(&t, AM_SEEKING_AbsolutePositioning, nullptr, 0), S_OK);
    ASSERT_EQ(g.control->Run(), S_OK);
    ASSERT_TRUE(sink->WaitForEndOfStream(20000));
    const auto got = sink->Samples();
    ASSERT_EQ(got.size(), size_t(s.source->Pin()->FrameCount() - 50));
    EXPECT_EQ(got[0].mediaStart, 50);
    EXPECT_EQ(got[0].mediaStop, 51);
    EXPECT_EQ(got[0].start, 0);
    EXPECT_EQ(got[0].stop, 400000);
    EXPECT_TRUE(got[0].discontinuity);
    EXPECT_EQ(got[1].start, 400000);
    EXPECT_FALSE(got[1].discontinuity);
    const auto raw = ReadRawFrames(Media("dv625.dv"), 144000, 51);
    EXPECT_EQ(0, std::memcmp(got[0].data.data(), raw[50].data(), 16));

    // Only faster than real time: the rate of normal play is refused.
    EXPECT_EQ(s.source->Pin()->SetRate(1.0), E_INVALIDARG);
    EXPECT_EQ(s.source->Pin()->SetRate(0.5), E_INVALIDARG);
}

TEST(MP4DV25Source, RefusesWhatItCannotDeliver)
{
    // No handle.
    HRESULT hr = E_FAIL;
    ComPtr<CMP4DV25Source> none(new CMP4DV25Source(&hr));
    EXPECT_EQ(none->Pin()->Open(nullptr, nullptr), E_FAIL);
    // Frames larger than the 144000-byte buffers (DV50 in a track tagged as DV25).
    EXPECT_EQ(OpenSource(Media("dv50_dvpp.mov")).opened, 0);
    // A movie whose video is not DV.
    EXPECT_EQ(OpenSource(Media("h264_aac.mp4")).opened, 0);
    // Not a movie: the reader's failure.
    EXPECT_TRUE(FAILED(OpenSource(Media("dv625.dv")).opened));
}

// The paused first picture: the player's decoder cues it from its own packet alone (not after the pictures
// it holds back for reordering and for its threads), the picture is FFmpeg's frame 0 with its panel, and
// playing on from it shows every frame once, in order.
#include <gtest/gtest.h>

#include <QString>
#include <cstdlib>

#include "foundation/PinHelpers.h"
#include "platform/codecs/VideoDecoderFilter.h"
#include "tests/mp4/player/MP4PlayerTestSupport.h"
#include "tests/platform/codecs/MediaReader.h"

using namespace mp4player;
using vokt::codecs::CVideoDecoderFilter;
using vokt::test::Media;

namespace {

struct CueCase {
    const char* name;
    const char* file;
    CLSID decoder;
    int64_t seekFrame; // a paused seek after the first cue (-1: none): to a key frame, or past one
    int64_t firstKey;  // the key frame at or before it
};
void PrintTo(const CueCase& c, std::ostream* os) { *os << c.name; }

class FirstPicture : public ::testing::TestWithParam<CueCase> {};

CVideoDecoderFilter* OurDecoder(IBaseFilter* f) { return dynamic_cast<CVideoDecoderFilter*>(f); }

// The decoder of the player's video path, cued and run as the player does, into a recording renderer: the
// frame times it presents, in the order it presents them.
struct DecoderGraph : DemuxGraph {
    ComPtr<IBaseFilter> decoder;
    ComPtr<CRecordingSink> sink;
    explicit DecoderGraph(const std::string& path, const CLSID& clsid)
    {
        EXPECT_EQ(Load(path), S_OK);
        ComPtr<IPin> video, audio;
        GUID vt = GUID_NULL, at = GUID_NULL;
        FindVideoAudioOutputPins(filter.Get(), &video, &audio, &vt, &at);
        EXPECT_TRUE(video);
        EXPECT_EQ(CoCreateInstance(clsid, decoder), S_OK);
        vokt::codecs::UseFewDecoderThreads(decoder.Get());
        vokt::codecs::CueDecoderAtOnce(decoder.Get());
        graph->AddFilter(decoder.Get(), "Video Decoder");
        EXPECT_EQ(ConnectPinToFilterDirect(graph.Get(), video.Get(), decoder.Get(), nullptr), S_OK);
        ComPtr<IPin> out;
        FindUnconnectedPin(decoder.Get(), PINDIR_OUTPUT, &out);
        sink = Sink(out.Get(), 0);
    }
    HRESULT Cue()
    {
        graph.As<IMediaControl>()->Pause();
        OAFilterState fs = 0;
        return graph.As<IMediaControl>()->GetState(vokt::test::kStateChangeBoundMs, &fs);
    }
    std::vector<REFERENCE_TIME> Times() const
    {
        std::vector<REFERENCE_TIME> t;
        for (const auto& s : sink->Samples()) t.push_back(s.start);
        return t;
    }
};

} // namespace

TEST_P(FirstPicture, CuedFromOnePacketThenEveryFrameOnceInOrder)
{
    const CueCase& c = GetParam();
    const std::string path = Media(c.file);
    const int64_t frames = vokt::test::ProbeFrameCount(path);
    ASSERT_GT(frames, c.seekFrame + 1);
    DecoderGraph g(path, c.decoder);
    CVideoDecoderFilter* dec = OurDecoder(g.decoder.Get());
    ASSERT_NE(dec, nullptr);

    // Cued: one picture from one packet; nothing more goes in while the renderer holds it.
    ASSERT_EQ(g.Cue(), S_OK);
    Pump(50);
    EXPECT_EQ(dec->SamplesTaken(), 1);
    EXPECT_EQ(dec->FramesDecoded(), 1);

    int64_t first = 0;
    if (c.seekFrame >= 0) {
        // A paused seek: cued from one packet again when it lands on a key frame, through the pictures
        // before it otherwise.
        auto seeking = g.graph.As<IMediaSeeking>();
        // Just before the frame's start, as the player's seeks go (the seek cases are at 25 frames a second).
        LONGLONG target = g.demux->GetFirstPresentationTime() + 400000 * c.seekFrame - 500;
        const int64_t taken = dec->SamplesTaken(), decoded = dec->FramesDecoded();
        ASSERT_EQ(seeking->SetPositions(&target, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning),
                  S_OK);
        for (int i = 0; i < 500 && dec->FramesDecoded() - decoded < c.seekFrame - c.firstKey + 1; ++i) Pump(10);
        Pump(50);
        if (c.seekFrame == c.firstKey) {
            EXPECT_EQ(dec->SamplesTaken() - taken, 1);
            EXPECT_EQ(dec->FramesDecoded() - decoded, 1);
        }
        first = c.seekFrame;
    }

    g.graph.As<IMediaControl>()->Run();
    ASSERT_TRUE(g.sink->WaitForEndOfStream(30000));
    const std::vector<REFERENCE_TIME> t = g.Times();
    EXPECT_EQ(int64_t(t.size()), frames - first);
    for (size_t i = 1; i < t.size(); ++i) EXPECT_LT(t[i - 1], t[i]) << "sample " << i;
    g.graph.As<IMediaControl>()->Stop();
}

INSTANTIATE_TEST_SUITE_P(
    MP4Player, FirstPicture,
    ::testing::Values(CueCase{"h264_bframes", "h264_aac.mp4", CLSID_FfmpegH264Decoder, -1, 0},
                      CueCase{"h264_seek_to_key", "h264_aac.mp4", CLSID_FfmpegH264Decoder, 25, 25},
                      CueCase{"h264_seek_past_key", "h264_aac.mp4", CLSID_FfmpegH264Decoder, 31, 25},
                      CueCase{"mpeg4", "mpeg4.mp4", CLSID_FfmpegMpeg4Decoder, -1, 0},
                      CueCase{"mpeg2", "mpeg2.mov", CLSID_CMPEG2VidDecoderDS, -1, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The player itself: paused after building, it shows FFmpeg's frame 0 and that frame's panel, decoded from
// the first packet alone; run from there, every frame and panel is shown once.
TEST(MP4Player, PausedFirstFrameThenPlayShowsEveryFrameOnce)
{
    const std::string path = Media("h264_aac.mp4");
    const int64_t frames = vokt::test::ProbeFrameCount(path);
    Player p;
    ASSERT_EQ(p.Build(path), S_OK) << p.graph.ErrorText().toStdString();
    ASSERT_EQ(p.graph.Pause(), S_OK) << p.graph.ErrorText().toStdString();
    CVideoDecoderFilter* dec = OurDecoder(p.graph.VideoDecoder());
    ASSERT_NE(dec, nullptr);
    EXPECT_EQ(dec->SamplesTaken(), 1);
    EXPECT_EQ(p.ShownFrame(0), 0);
    EXPECT_GE(PictureMatch(p, path, 0), 40.0);
    EXPECT_EQ(p.VideoRenderer()->FramesPresented(), 1);

    ASSERT_EQ(p.graph.Run(), S_OK) << p.graph.ErrorText().toStdString();
    EXPECT_EQ(p.WaitForCompletion(30000), 1);
    EXPECT_EQ(p.VideoRenderer()->FramesPresented(), frames);
    EXPECT_EQ(p.PanelRenderer()->FramesPresented(), frames);
    EXPECT_EQ(dec->FramesDecoded(), frames + 1); // frame 0 twice: for the cue, then as the reference
    p.graph.Stop();
}

// Paused on the first picture, the audio path has had what its renderer needs to be ready and waits for
// the run there (its pin delivers from a thread of its own, so the pictures did not wait for it); run from
// there, every audio sample of the file goes through once, to one completion. A stop while paused ends the
// decoder as it was cued: its picture is decoded again only for a run.
TEST(MP4Player, PausedAudioWaitsForTheRunAndAStopDecodesNothingAgain)
{
    const std::string path = Media("h264_aac.mp4");
    int rc = 0;
    // The packets of the movie's sound: those that end by its start (the encoder's priming) are not.
    const std::string listed = vokt::test::RunCommand("ffprobe -v error -select_streams a:0 -show_entries "
                                                      "packet=pts_time,duration_time -of csv=p=0 '" + path + "'", &rc);
    ASSERT_EQ(rc, 0);
    int64_t packets = 0;
    for (const QString &line : QString::fromStdString(listed).split('\n', Qt::SkipEmptyParts))
        packets += line.section(',', 0, 0).toDouble() + line.section(',', 1, 1).toDouble() > 1e-9 ? 1 : 0;
    ASSERT_GT(packets, 50);

    Player p;
    ASSERT_EQ(p.Build(path), S_OK) << p.graph.ErrorText().toStdString();
    ComPtr<IPin> video, audio;
    GUID vt = GUID_NULL, at = GUID_NULL;
    FindVideoAudioOutputPins(p.graph.Demultiplexor(), &video, &audio, &vt, &at);
    auto* audioPin = dynamic_cast<DemuxOutputPin*>(audio.Get());
    ASSERT_NE(audioPin, nullptr);
    CVideoDecoderFilter* dec = OurDecoder(p.graph.VideoDecoder());
    ASSERT_NE(dec, nullptr);

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "paused, then stopped" : "paused, then run");
        const int64_t before = audioPin->SamplesDelivered();
        ASSERT_EQ(p.graph.Pause(), S_OK) << p.graph.ErrorText().toStdString();
        Pump(300);
        // A tenth of a second of 1024-sample frames at 48 kHz, and no more while it stays paused.
        const int64_t held = audioPin->SamplesDelivered() - before;
        EXPECT_GE(held, 1);
        EXPECT_LE(held, 7);
        Pump(100);
        EXPECT_EQ(audioPin->SamplesDelivered() - before, held);
        EXPECT_EQ(dec->DecoderOpens(), 1);
        EXPECT_EQ(dec->FramesDecoded(), 1);
        if (round == 0) {
            ASSERT_EQ(p.graph.Stop(), S_OK);
            EXPECT_EQ(dec->DecoderOpens(), 1);
            EXPECT_EQ(dec->FramesDecoded(), 1);
            continue;
        }
        ASSERT_EQ(p.graph.Run(), S_OK) << p.graph.ErrorText().toStdString();
        EXPECT_EQ(p.WaitForCompletion(30000), 1);
        EXPECT_EQ(audioPin->SamplesDelivered() - before, packets);
        EXPECT_EQ(dec->DecoderOpens(), 2); // the cue's, then the one that plays with its threads
        p.graph.Stop();
    }
}

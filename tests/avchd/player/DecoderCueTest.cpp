// The AVCHD player's decoder cued from a start: the paused picture comes from the samples of the first
// picture alone (not after the pictures the decoder holds back for their order and its threads), and
// every picture after it, played on from the cue or from a seek while paused, is FFmpeg's, byte for byte.
#include <gtest/gtest.h>

#include <QFileInfo>

#include <cmath>
#include <cstring>

#include "avchd/AVCDemultiplexor.h"
#include "foundation/PinHelpers.h"
#include "platform/codecs/CodecIds.h"
#include "platform/codecs/VideoDecoderFilter.h"
#include "platform/graph/FilterCatalogue.h"
#include "platform/graph/FilterGraph.h"
#include "platform/graph/RecordingSink.h"
#include "tests/avchd/AvchdTestMedia.h"
#include "tests/avchd/player/AvchdPlayerSupport.h"
#include "tests/common/Waiting.h"

using namespace avchdtest;
using vokt::codecs::CVideoDecoderFilter;
using vokt::test::Media;
using vokt::test::RunCommand;

namespace
{

constexpr int kWidth = 640, kHeight = 360; // the clips' picture
constexpr size_t kFrameBytes = size_t(kWidth) * kHeight * 3 / 2;
constexpr long kSampleBytes = 8192; // the demultiplexer's video samples

// FFmpeg's decode of the clip as NV12, and each frame's PTS.
struct Reference {
    std::vector<uint8_t> pixels;
    std::vector<int64_t> pts;
    int Count() const { return int(pixels.size() / kFrameBytes); }
    const uint8_t *Frame(int n) const { return pixels.data() + size_t(n) * kFrameBytes; }
};

Reference Decode(const std::string &path)
{
    Reference r;
    const std::string out = vokt::test::ScratchDir("avc_decoder_cue") + "/all.nv12";
    RunCommand("ffmpeg -v error -y -i '" + path + "' -map 0:v -f rawvideo -pix_fmt nv12 '" + out + "'");
    r.pixels = ReadAll(out);
    std::istringstream in(
        RunCommand("ffprobe -v error -select_streams v:0 -show_entries frame=pts -of csv=p=0 '" + path + "'"));
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0])))
            r.pts.push_back(std::atoll(line.c_str()));
    return r;
}

// The shown part of a decoded NV12 sample (its rows may run past the picture's) equals the reference frame.
bool SamePicture(const CRecordingSink::Sample &s, const uint8_t *ref)
{
    const size_t rows = size_t(s.length) * 2 / 3 / kWidth;
    if (s.data.size() != size_t(s.length) || rows < kHeight)
        return false;
    const size_t luma = size_t(kWidth) * kHeight;
    return std::memcmp(s.data.data(), ref, luma) == 0 &&
           std::memcmp(s.data.data() + size_t(kWidth) * rows, ref + luma, luma / 2) == 0;
}

// The player's video path: the reader, our H.264 decoder set up as the player sets it, a recording renderer.
struct CueGraph {
    ComPtr<IGraphBuilder> graph;
    ComPtr<IMediaControl> control;
    ComPtr<AVCDemultiplexor> demux;
    ComPtr<IBaseFilter> decoder;
    ComPtr<CRecordingSink> sink;
    CVideoDecoderFilter *dec = nullptr;

    CueGraph(const std::string &path, int threads)
    {
        CreateFilterGraph(&graph);
        control = graph.As<IMediaControl>();
        graph.As<IMediaFilter>()->SetSyncSource(nullptr);
        demux = ComPtr<AVCDemultiplexor>(new AVCDemultiplexor());
        int32_t reason = -1;
        demux->Load(QString::fromStdString(path), &reason);
        EXPECT_EQ(reason, 0);
        graph->AddFilter(demux.Get(), "AVC Reader");
        EXPECT_EQ(CoCreateInstance(CLSID_OwnAvcDecoder, decoder), S_OK);
        vokt::codecs::UseFewDecoderThreads(decoder.Get());
        vokt::codecs::CueDecoderAtOnce(decoder.Get());
        dec = dynamic_cast<CVideoDecoderFilter *>(decoder.Get());
        if (dec && threads > 0)
            dec->SetThreadCount(threads);
        graph->AddFilter(decoder.Get(), "AVC Decoder");
        EXPECT_EQ(ConnectPinToFilterDirect(graph.Get(), demux->VideoPin(), decoder.Get(), nullptr), S_OK);
        HRESULT hr = S_OK;
        sink = ComPtr<CRecordingSink>(new CRecordingSink(&hr));
        sink->SetCaptureBytes(kFrameBytes * 2);
        graph->AddFilter(sink.Get(), "video");
        ComPtr<IPin> out;
        FindUnconnectedPin(decoder.Get(), PINDIR_OUTPUT, &out);
        EXPECT_EQ(ConnectPinToFilterDirect(graph.Get(), out.Get(), sink.Get(), nullptr), S_OK);
    }
    ~CueGraph()
    {
        if (control)
            control->Stop();
    }
    HRESULT Pause()
    {
        control->Pause();
        OAFilterState fs = 0;
        return control->GetState(vokt::test::kStateChangeBoundMs, &fs);
    }
    HRESULT Seek(LONGLONG position)
    {
        auto seeking = ComPtr<IPin>(demux->VideoPin()).As<IMediaSeeking>();
        return seeking->SetPositions(&position, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
    }
};

bool DecodedWithin(CVideoDecoderFilter *dec, int64_t frames, int ms)
{
    for (int i = 0; i < ms / 5 && dec->FramesDecoded() < frames; ++i)
        Pump(5);
    return dec->FramesDecoded() >= frames;
}

struct CueCase {
    const char *name;
    const char *file;
    double seekAt; // a seek while paused after the cue, to this part of the clip's video packets (-1: none)
    int threads;   // the decoder's threads (0: as the player sets them)
};
void PrintTo(const CueCase &c, std::ostream *os)
{
    *os << c.name;
}

class AVCDecoderCue : public ::testing::TestWithParam<CueCase>
{
};

} // namespace

TEST_P(AVCDecoderCue, FirstPictureFromItsOwnSamplesThenEveryPictureExact)
{
    const CueCase &c = GetParam();
    const std::string path = Media(c.file);
    const Reference ref = Decode(path);
    ASSERT_GT(ref.Count(), 30);
    ASSERT_EQ(size_t(ref.Count()), ref.pts.size());
    const std::vector<ProbePacket> packets = ProbeVideoPackets(path);
    int firstSize = 0;
    {
        std::istringstream in(RunCommand("ffprobe -v error -select_streams v -show_entries packet=size -of csv=p=0 "
                                         "-read_intervals %+#1 '" +
                                         path + "'"));
        in >> firstSize;
    }
    ASSERT_GT(firstSize, 0);

    CueGraph g(path, c.threads);
    // A decoder of one thread cues on itself; one of more threads is opened with them after the cue.
    const int64_t opens = c.threads == 1 ? 1 : 2;
    ASSERT_NE(g.dec, nullptr);
    ASSERT_EQ(g.Pause(), S_OK);
    ASSERT_TRUE(DecodedWithin(g.dec, 1, 20000));
    Pump(100);
    // The first picture, from its own samples and the first of the next picture's (where the parser sees
    // it end), on the decoder the cue opened; the renderer holds it and nothing more comes.
    EXPECT_LE(g.dec->SamplesTaken(), (firstSize + kSampleBytes - 1) / kSampleBytes + 1);
    EXPECT_EQ(g.dec->FramesDecoded(), 1);
    EXPECT_EQ(g.dec->DecoderOpens(), 1);

    int first = 0;
    if (c.seekAt >= 0) {
        const int64_t before = g.dec->FramesDecoded();
        ASSERT_EQ(g.Seek(LONGLONG(packets[size_t(double(packets.size()) * c.seekAt)].pos)), S_OK);
        ASSERT_TRUE(DecodedWithin(g.dec, before + 1, 20000));
        // The group the reader found (its key picture as ffprobe places it) and the frame of it it shows.
        first = -1;
        for (const ProbePacket &k : packets)
            if (k.pos == g.demux->GopPosition())
                first = int(std::find(ref.pts.begin(), ref.pts.end(), k.pts) - ref.pts.begin()) + g.demux->FrameIndex();
        ASSERT_GE(first, 0);
        ASSERT_LT(first, ref.Count());
        // Cued after a seek, the decoder streams with its threads.
        EXPECT_EQ(g.dec->DecoderOpens(), opens);
    }

    ASSERT_TRUE(SUCCEEDED(g.control->Run()));
    ASSERT_TRUE(g.sink->WaitForEndOfStream(60000));
    const std::vector<CRecordingSink::Sample> s = g.sink->Samples();
    // The renderer shows the picture it held from the last cue first: from there every picture once, in
    // order, each FFmpeg's.
    ASSERT_EQ(int(s.size()), ref.Count() - first);
    for (size_t i = 0; i < s.size(); ++i) {
        EXPECT_TRUE(SamePicture(s[i], ref.Frame(first + int(i)))) << "picture " << first + int(i);
        if (i > 0) {
            EXPECT_LT(s[i - 1].start, s[i].start) << "picture " << first + int(i);
        }
    }
    EXPECT_EQ(g.dec->DecoderOpens(), opens);
}

INSTANTIATE_TEST_SUITE_P(Player, AVCDecoderCue,
                         ::testing::Values(CueCase{"closed_played_on", "avchdgop_closed.m2ts", -1, 0},
                                           CueCase{"open_played_on", "avchdgop_open.m2ts", -1, 0},
                                           // The window's open: cued, sought to the start, played.
                                           CueCase{"closed_sought_to_start", "avchdgop_closed.m2ts", 0, 0},
                                           CueCase{"open_sought_into_a_later_group", "avchdgop_open.m2ts", 0.6, 0},
                                           CueCase{"open_played_on_one_thread", "avchdgop_open.m2ts", -1, 1},
                                           CueCase{"closed_sought_to_start_one_thread", "avchdgop_closed.m2ts", 0, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

// The MP4 demultiplexer on its own: the pins a movie gives, the master pin of seeking, the Meta stream in
// presentation order with FFmpeg's picture types, joined mono tracks, audio split into chunks, and samples
// that the file does not hold (never delivered, never padded).
#include <QFile>
#include <gtest/gtest.h>
#include <algorithm>
#include <cstdio>
#include <sstream>

#include "foundation/PinHelpers.h"
#include "mp4/MP4RawReader.h"
#include "mp4/Mpeg4Demultiplexor.h"
#include "platform/graph/AsyncFileSource.h"
#include "platform/graph/FilterCatalogue.h"
#include "platform/graph/FilterGraph.h"
#include "platform/graph/FormatBlocks.h"
#include "platform/graph/RecordingSink.h"
#include "tests/common/TestSupport.h"
#include "tests/mp4/Mp4TestFiles.h"
#include "tests/mp4/player/MP4PlayerTestSupport.h"

using namespace mp4test;
using vokt::test::Media;
using mp4player::DemuxGraph;

namespace {

std::string WriteMovie(const std::string& name, const Bytes& bytes)
{
    const std::string path = vokt::test::ScratchDir("demux") + "/" + name;
    QFile f(QString::fromStdString(path));
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size()));
    return path;
}

Bytes NmeaSample(const std::string& text)
{
    Bytes b;
    Put16(b, uint32_t(text.size()));
    PutStr(b, text);
    return b;
}

} // namespace

TEST(MP4Demux, PinsFollowTheTracksOfTheMovie)
{
    TrackLayout text;
    text.sampleEntry = Box("text", Bytes(40, 0));
    text.samples = {NmeaSample("$GPRMC,120000.00,A,4807.038,N,01131.000,E,022.4,084.4,120623,,*00")};
    TrackLayout disabled = VideoTrack();
    disabled.tkhd = Tkhd(false);
    struct Case {
        const char* name;
        std::vector<TrackLayout> tracks;
        bool connects;
        std::vector<std::string> pins;
    } cases[] = {
        {"video, audio, NMEA text", {VideoTrack(), PcmTrack("sowt", 2, 16, 8), text}, true,
         {"Input", "Video 1", "Audio 2", "Meta"}},
        {"the second mono track joins the first, the third has its own pin",
         {VideoTrack(), PcmTrack("sowt", 1, 16, 8), PcmTrack("twos", 1, 16, 8), PcmTrack("sowt", 1, 16, 8)}, true,
         {"Input", "Video 1", "Audio 2", "Audio 4", "Meta"}},
        {"a text track alone", {text}, true, {"Input", "Meta"}},
        {"no usable track", {disabled}, false, {"Input"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MovieLayout shape;
        shape.tracks = c.tracks;
        DemuxGraph g;
        EXPECT_EQ(SUCCEEDED(g.Load(WriteMovie("pins.mov", MakeMovieFile(shape)))), c.connects);
        EXPECT_EQ(g.PinNames(), c.pins);
        EXPECT_EQ(g.demux->GetPin(int(c.pins.size())), nullptr);
    }

    // The joined pin offers the mono format as stereo; the text track is the NMEA track.
    MovieLayout shape;
    shape.tracks = {VideoTrack(), PcmTrack("sowt", 1, 16, 8), PcmTrack("sowt", 1, 16, 8), text};
    DemuxGraph g;
    ASSERT_EQ(g.Load(WriteMovie("joined.mov", MakeMovieFile(shape))), S_OK);
    ASSERT_NE(g.demux->NmeaTrack(), nullptr);
    CMediaType mt;
    ASSERT_EQ(g.demux->GetPin(2)->GetMediaType(0, &mt), S_OK);
    WAVEFORMATEX w;
    ASSERT_TRUE(ReadWaveFormatEx(std::span<const uint8_t>(mt.pbFormat, mt.cbFormat), w));
    EXPECT_EQ(w.nChannels, 2);
    EXPECT_EQ(w.nBlockAlign, 4);
    EXPECT_EQ(w.nAvgBytesPerSec, 48000u * 4);

    // Disconnecting the input forgets the pins.
    ComPtr<IPin> in = g.demux->GetPin(0);
    ComPtr<IPin> up;
    ASSERT_EQ(in->ConnectedTo(&up), S_OK);
    EXPECT_EQ(g.graph->Disconnect(up.Get()), S_OK);
    EXPECT_EQ(g.graph->Disconnect(in.Get()), S_OK);
    EXPECT_EQ(g.demux->GetPinCount(), 1);

    // A DV video track has no "Meta" pin.
    DemuxGraph dv;
    ASSERT_EQ(dv.Load(Media("dv625.mov")), S_OK);
    EXPECT_EQ(dv.demux->MetaPin(), nullptr);
    EXPECT_EQ(dv.PinNames().front(), "Input");
    EXPECT_NE(dv.PinNames().back(), "Meta");
}

TEST(MP4Demux, FilesItCannotReadAreRefused)
{
    for (const char* name : {"text.mp4", "cutmoov.mp4", "frag.mp4"}) {
        DemuxGraph g;
        EXPECT_TRUE(FAILED(g.Load(Media(name)))) << name;
        EXPECT_EQ(g.demux->GetPinCount(), 1) << name;
    }
    // An audio-only movie has its audio pin and no video track.
    DemuxGraph audio;
    ASSERT_EQ(audio.Load(Media("audio.m4a")), S_OK);
    EXPECT_EQ(audio.demux->VideoTrack(), nullptr);
    EXPECT_EQ(audio.demux->GetVideoDuration(), 0);
    EXPECT_EQ(audio.demux->AverageFrameDuration(), 0);
}

TEST(MP4Demux, CreationTimeAndSeekingState)
{
    MovieLayout shape;
    shape.tracks = {VideoTrack()};
    shape.creationTime = 2082844800; // 1970-01-01 in movie seconds: no date
    DemuxGraph g;
    ASSERT_EQ(g.Load(WriteMovie("epoch.mov", MakeMovieFile(shape))), S_OK);
    EXPECT_EQ(g.demux->GetCreationTime(), 0u);
    shape.creationTime = 3711000000u; // 2021-08-04 04:00:00
    DemuxGraph h;
    ASSERT_EQ(h.Load(WriteMovie("dated.mov", MakeMovieFile(shape))), S_OK);
    EXPECT_EQ(h.demux->GetCreationTime(), uint64_t(3711000000LL + 9561628800LL) * 10000000u);

    // Seeking while stopped only stores the positions; the first pin asked is the master.
    DemuxOutputPin* video = h.demux->VideoPin();
    DemuxOutputPin* meta = h.demux->MetaPin();
    LONGLONG cur = 800000, stop = 1000000;
    EXPECT_EQ(meta->SetPositions(&cur, AM_SEEKING_AbsolutePositioning, &stop, AM_SEEKING_AbsolutePositioning), S_OK);
    LONGLONG other = 50;
    EXPECT_EQ(video->SetPositions(&other, AM_SEEKING_AbsolutePositioning, nullptr, 0), S_OK);
    LONGLONG a = 0, b = 0;
    EXPECT_EQ(video->GetPositions(&a, &b), S_OK);
    EXPECT_EQ(a, 800000);
    EXPECT_EQ(b, 1000000);
    EXPECT_FALSE(video->IsHeld());
    EXPECT_EQ(video->SetTimeFormat(&TIME_FORMAT_MEDIA_TIME), E_NOTIMPL);
    EXPECT_EQ(meta->SetTimeFormat(&TIME_FORMAT_NONE), S_OK);
    EXPECT_EQ(video->SetTimeFormat(&TIME_FORMAT_MEDIA_TIME), S_OK) << "the role was given up";
    EXPECT_EQ(video->GetCurrentPosition(&a), E_NOTIMPL);
    DWORD caps = 0;
    EXPECT_EQ(video->GetCapabilities(&caps), S_OK);
    EXPECT_EQ(caps, 0x3Fu);
    EXPECT_EQ(video->SetRate(0), E_INVALIDARG);
}

TEST(MP4Demux, MetaRecordsInPresentationOrderWithFfmpegPictureTypes)
{
    const std::string path = Media("h264_aac.mp4");
    DemuxGraph g;
    ASSERT_EQ(g.Load(path), S_OK);
    auto video = g.Sink(g.demux->VideoPin());
    auto meta = g.Sink(g.demux->MetaPin(), 80);
    g.RunToEnd({video.Get(), meta.Get()});
    const auto records = meta->Samples();
    const auto frames = video->Samples();
    ASSERT_EQ(records.size(), frames.size());

    // FFmpeg's picture types in presentation order.
    std::istringstream types(vokt::test::RunCommand("ffprobe -v error -select_streams v -show_entries frame=pict_type "
                                                    "-of csv=p=0 '" + path + "'"));
    std::vector<char> expected;
    for (std::string line; std::getline(types, line);)
        if (!line.empty()) expected.push_back(line[0]);
    ASSERT_EQ(expected.size(), records.size());
    static const char kTypes[] = {'I', 'P', 'B', 'S'};
    for (size_t i = 0; i < records.size(); ++i) {
        const MP4MetaSample r = DecodeMP4MetaSample(records[i].data);
        EXPECT_EQ(r.frameNumber, int64_t(i));
        ASSERT_GE(r.frameType, 0);
        ASSERT_LT(r.frameType, 4);
        EXPECT_EQ(kTypes[r.frameType], expected[i]) << i;
        EXPECT_EQ(records[i].syncPoint, expected[i] == 'I') << i;
        EXPECT_EQ(records[i].discontinuity, i == 0) << i;
        if (i > 0) {
            EXPECT_GT(records[i].start, records[i - 1].start);
        }
    }
}

TEST(MP4Demux, JoinedMonoTracksGiveLeftAndRightFromTheirOwnSamples)
{
    const std::string path = Media("mono2.mov");
    DemuxGraph g;
    ASSERT_EQ(g.Load(path), S_OK);
    ComPtr<IPin> audio;
    ASSERT_EQ(FindOutputPinByMajorType(g.filter.Get(), MEDIATYPE_Audio, &audio), S_OK);
    auto sink = g.Sink(audio.Get(), 1 << 20);
    g.RunToEnd({sink.Get()});
    std::string ours;
    for (const auto& s : sink->Samples()) ours.append(reinterpret_cast<const char*>(s.data.data()), s.data.size());
    // FFmpeg's two tracks, interleaved left then right.
    const std::string left = vokt::test::RunCommand("ffmpeg -v error -i '" + path + "' -map 0:a:0 -f s16le -");
    const std::string right = vokt::test::RunCommand("ffmpeg -v error -i '" + path + "' -map 0:a:1 -f s16le -");
    ASSERT_EQ(left.size(), right.size());
    ASSERT_EQ(ours.size(), left.size() * 2);
    for (size_t i = 0; i + 1 < left.size(); i += 2) {
        ASSERT_EQ(ours.substr(2 * i, 2), left.substr(i, 2)) << i;
        ASSERT_EQ(ours.substr(2 * i + 2, 2), right.substr(i, 2)) << i;
    }
}

TEST(MP4Demux, AudioSplitIntoChunksWithProportionalTimes)
{
    MovieLayout shape;
    TrackLayout aac;
    aac.sampleEntry = SoundEntry("mp4a", 2, 16, 48000, Esds(0x40, {0x11, 0x90}));
    aac.timeScale = 48000;
    aac.delta = 48000; // one second per sample
    aac.samples = {Bytes(20000, 0x11), Bytes(100, 0x22)};
    shape.tracks = {VideoTrack(), aac};
    DemuxGraph g;
    ASSERT_EQ(g.Load(WriteMovie("chunks.mp4", MakeMovieFile(shape))), S_OK);
    g.demux->AudioChunkBytes = 8192;
    ComPtr<IPin> audio;
    ASSERT_EQ(FindOutputPinByMajorType(g.filter.Get(), MEDIATYPE_Audio, &audio), S_OK);
    auto sink = g.Sink(audio.Get());
    g.RunToEnd({sink.Get()});
    const auto s = sink->Samples();
    ASSERT_EQ(s.size(), 4u);
    const long sizes[] = {8192, 8192, 3616, 100};
    const REFERENCE_TIME starts[] = {0, 4096000, 8192000, 10000000};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(s[i].length, sizes[i]) << i;
        EXPECT_EQ(s[i].start, starts[i]) << i;
    }
    EXPECT_EQ(s[2].stop, 10000000);
    EXPECT_TRUE(s[0].discontinuity);
}

TEST(MP4Demux, SamplesBeyondTheFileAreSkippedNotPadded)
{
    // Movie box first, media data cut after 60 %: only whole samples reach the sink, byte for byte.
    const std::string path = Media("truncated.mp4");
    CMP4RawReader reader;
    ASSERT_EQ(reader.OpenFile(QString::fromStdString(path)), S_OK);
    const int64_t length = reader.GetLength();
    CMP4SampleTable* table = reader.GetVideoTrack()->GetSampleTable();
    int whole = 0;
    for (int32_t i = 0; i < table->GetSampleCount(); ++i)
        if (int64_t(table->GetSampleOffset(i)) + table->GetSampleSize(i) <= length) ++whole;
    ASSERT_GT(whole, 0);
    ASSERT_LT(whole, table->GetSampleCount());

    DemuxGraph g;
    ASSERT_EQ(g.Load(path), S_OK);
    auto video = g.Sink(g.demux->VideoPin(), 16);
    auto meta = g.Sink(g.demux->MetaPin());
    g.RunToEnd({video.Get(), meta.Get()});
    EXPECT_EQ(int(video->SampleCount()), whole);
    EXPECT_EQ(int(meta->SampleCount()), whole);
    for (const auto& s : video->Samples()) {
        const int32_t v = int32_t(s.mediaStart);
        std::vector<uint8_t> stored(16);
        reader.ReadAt(int64_t(table->GetSampleOffset(v)), 16, stored.data());
        EXPECT_EQ(std::vector<uint8_t>(s.data.begin(), s.data.begin() + 4), std::vector<uint8_t>(stored.begin(), stored.begin() + 4))
            << "sample " << v << " is the file's own";
    }

    // A camera header without any media data ends every stream at once.
    const std::string header = vokt::test::Fixture("mp4/sony_xavc_header_only.MP4");
    if (header.empty()) GTEST_SKIP() << "camera fixture mp4/sony_xavc_header_only.MP4 is absent";
    DemuxGraph h;
    ASSERT_EQ(h.Load(header), S_OK);
    auto hv = h.Sink(h.demux->VideoPin());
    auto hm = h.Sink(h.demux->MetaPin());
    h.RunToEnd({hv.Get(), hm.Get()});
    EXPECT_EQ(hv->SampleCount(), 0u);
    EXPECT_EQ(hm->SampleCount(), 0u);
}

namespace {

// FFmpeg's times of a movie, in seconds: its first picture's, and the sound packets that are the movie's
// (those that end after its start; AAC's priming ends by it).
struct DemuxEditTimes {
    double picture = 1e9;
    std::vector<double> sound;
};

DemuxEditTimes ProbeDemuxEditTimes(const std::string& path)
{
    DemuxEditTimes t;
    std::istringstream frames(vokt::test::RunCommand("ffprobe -v error -select_streams v:0 -show_entries "
                                                     "frame=pts_time -of csv=p=0 '" + path + "'"));
    for (std::string line; std::getline(frames, line);)
        if (!line.empty()) t.picture = std::min(t.picture, std::stod(line));
    std::istringstream packets(vokt::test::RunCommand("ffprobe -v error -select_streams a:0 -show_entries "
                                                      "packet=pts_time,duration_time -of csv=p=0 '" + path + "'"));
    for (std::string line; std::getline(packets, line);) {
        double pts = 0, duration = 0;
        if (std::sscanf(line.c_str(), "%lf,%lf", &pts, &duration) == 2 && pts + duration > 1e-9)
            t.sound.push_back(pts);
    }
    return t;
}

} // namespace

// The sound the player's demultiplexer delivers is the movie's, timed on the pictures' clock as FFmpeg
// times both: from the packet that holds the movie's start (not the encoder's priming before it), each
// packet as far from the first picture as FFmpeg has it. AAC clips with B-pictures and without, AC-3, and
// pictures that start after an empty edit. (Cut clips: the burn-in's road tests in the main window.)
TEST(MP4Demux, SoundStartsWithTheMoviesAndKeepsItsDistanceToThePictures)
{
    for (const char* name : {"faststart.mp4", "plain.mp4", "ac3.mp4", "edit.mp4"}) {
        SCOPED_TRACE(name);
        const std::string path = Media(name);
        const DemuxEditTimes probed = ProbeDemuxEditTimes(path);
        ASSERT_LT(probed.picture, 1e9);
        ASSERT_GT(probed.sound.size(), 10u);

        DemuxGraph g;
        ASSERT_EQ(g.Load(path), S_OK);
        ComPtr<IPin> audio;
        ASSERT_EQ(FindOutputPinByMajorType(g.filter.Get(), MEDIATYPE_Audio, &audio), S_OK);
        auto video = g.Sink(g.demux->VideoPin(), 16);
        auto sound = g.Sink(audio.Get(), 16);
        g.RunToEnd({video.Get(), sound.Get()});
        // The first picture shown: those before a cut are stamped before the start, to be decoded only.
        REFERENCE_TIME picture = INT64_MAX;
        for (const auto& s : video->Samples())
            if (s.start >= 0 && !s.preroll) picture = std::min(picture, s.start);
        ASSERT_NE(picture, INT64_MAX);
        const auto samples = sound->Samples();
        ASSERT_EQ(samples.size(), probed.sound.size());
        for (size_t i = 0; i < samples.size(); i += std::max<size_t>(1, samples.size() / 8)) {
            const double ours = double(samples[i].start - picture) / 1e7;
            EXPECT_NEAR(ours, probed.sound[i] - probed.picture, 0.0002) << "packet " << i;
        }
    }
}

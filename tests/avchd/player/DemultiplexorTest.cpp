// The AVCHD demultiplexer in small graphs: what each pin delivers against ffmpeg's view of the clip,
// one camera record per picture in display order, repaired time stamps of joined recordings, seeks,
// and a file that cannot be read to its end.
#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "avchd/AVCDemultiplexor.h"
#include "platform/graph/FilterGraph.h"
#include "platform/graph/RecordingSink.h"
#include "tests/avchd/AvchdTestMedia.h"

using namespace avchdtest;
using vokt::test::Media;

namespace {

struct DemuxGraph {
    ComPtr<IGraphBuilder> graph;
    ComPtr<IMediaControl> control;
    ComPtr<AVCDemultiplexor> demux;
    ComPtr<CRecordingSink> video, audio, meta;
    int32_t reason = -1;

    explicit DemuxGraph(const std::string& path, bool withAudio = true)
    {
        CreateFilterGraph(&graph);
        control = graph.As<IMediaControl>();
        graph.As<IMediaFilter>()->SetSyncSource(nullptr);
        demux = ComPtr<AVCDemultiplexor>(new AVCDemultiplexor());
        demux->Load(QString::fromStdString(path), &reason);
        if (reason != 0) return;
        graph->AddFilter(demux.Get(), "AVC Reader");
        video = Sink(demux->VideoPin(), "video", 16);
        if (withAudio) audio = Sink(demux->AudioPin(), "audio", 0);
        meta = Sink(demux->MetaPin(), "meta", kAVCMetaSampleSize);
    }
    ~DemuxGraph()
    {
        if (control) control->Stop();
    }
    ComPtr<CRecordingSink> Sink(IPin* out, const char* name, size_t capture)
    {
        HRESULT hr = S_OK;
        ComPtr<CRecordingSink> sink(new CRecordingSink(&hr));
        sink->SetCaptureBytes(capture);
        graph->AddFilter(sink.Get(), name);
        ComPtr<IPin> in;
        ComPtr<IEnumPins> e;
        sink->EnumPins(&e);
        ULONG got = 0;
        e->Next(1, &in, &got);
        EXPECT_EQ(graph->ConnectDirect(out, in.Get(), nullptr), S_OK) << name;
        return sink;
    }
    void PlayToEnd()
    {
        ASSERT_TRUE(SUCCEEDED(control->Run()));
        ASSERT_TRUE(video->WaitForEndOfStream(60000));
        ASSERT_TRUE(meta->WaitForEndOfStream(60000));
        if (audio) {
            ASSERT_TRUE(audio->WaitForEndOfStream(60000));
        }
    }
};

long TotalBytes(const std::vector<CRecordingSink::Sample>& s)
{
    long n = 0;
    for (const auto& x : s) n += x.length;
    return n;
}

// Sizes of FFmpeg's raw copy of the video (H.264) and of the audio (copied as `audioFormat`, or decoded to
// 16-bit PCM when it is null), both from one ffmpeg start.
struct CopyBytes {
    size_t video = 0, audio = 0;
};
CopyBytes FfmpegCopyBytes(const std::string& path, const char* audioFormat)
{
    const std::string dir = vokt::test::ScratchDir("ffmpeg_copies");
    vokt::test::RunCommand("ffmpeg -v error -y -i '" + path + "' -map 0:v -c copy -f h264 '" + dir + "/video' -map 0:a " +
                           (audioFormat ? "-c copy -f " + std::string(audioFormat) : std::string("-f s16le")) + " '" +
                           dir + "/audio'");
    return {size_t(QFileInfo(QString::fromStdString(dir + "/video")).size()),
            size_t(QFileInfo(QString::fromStdString(dir + "/audio")).size())};
}

std::vector<int64_t> MetaTimes(const std::vector<CRecordingSink::Sample>& s)
{
    std::vector<int64_t> t;
    for (const auto& x : s) t.push_back(x.start);
    return t;
}

} // namespace

TEST(AVCDemux, PinsDeliverTheWholeClip)
{
    struct Case {
        const char* file;
        const char* audioFormat; // ffmpeg's raw copy of the audio, or null for LPCM
    } cases[] = {{"avchd_mdpm.m2ts", "ac3"}, {"avchd_mdpm.ts", "ac3"}, {"avchd_mdpm_204.ts", "ac3"},
                 {"avchd_mdpm_lpcm.m2ts", nullptr}, {"avchd.m2ts", "ac3"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = Media(c.file);
        DemuxGraph g(path);
        ASSERT_EQ(g.reason, 0);
        g.PlayToEnd();
        const auto video = g.video->Samples();
        const CopyBytes copies = FfmpegCopyBytes(path, c.audioFormat);
        EXPECT_EQ(size_t(TotalBytes(video)), copies.video) << "every video byte, once";
        const auto audio = g.audio->Samples();
        const auto pk = ProbeVideoPackets(path);
        int64_t firstPts = INT64_MAX;
        for (const auto& p : pk) firstPts = std::min(firstPts, p.pts);
        if (c.audioFormat) {
            // Audio that starts before the first picture is not delivered.
            EXPECT_EQ(size_t(TotalBytes(audio)), ProbeAudioBytesFrom(path, firstPts));
            EXPECT_GT(size_t(TotalBytes(audio)), copies.audio - 4096);
        } else {
            // LPCM without its 4-byte header in each PES: FFmpeg's decoded PCM, byte for byte in amount.
            EXPECT_EQ(size_t(TotalBytes(audio)), copies.audio);
        }
        EXPECT_EQ(g.video->EndOfStreamCount(), 1);
        EXPECT_EQ(g.meta->EndOfStreamCount(), 1);
        EXPECT_TRUE(video.front().discontinuity);
        EXPECT_TRUE(g.meta->Samples().front().discontinuity);

        // One record per picture, in display order, each as long as its list, positions growing.
        const auto meta = g.meta->Samples();
        EXPECT_EQ(int(meta.size()), ProbeFrameCount(path));
        uint64_t lastPosition = 0;
        for (size_t i = 0; i < meta.size(); ++i) {
            const auto& m = meta[i];
            ASSERT_GE(m.data.size(), 53u);
            EXPECT_EQ(size_t(m.length), 53 + GetLE32(m.data.data() + kMetaOffMdpmLength));
            const uint64_t pts = GetLE64(m.data.data());
            EXPECT_EQ(m.start, (int64_t(pts) - firstPts) * 1000 / 9) << i;
            EXPECT_EQ(m.start, int64_t(i) * 400000) << "display order at 25 frames a second: " << i;
            const uint64_t position = GetLE64(m.data.data() + kMetaOffPosition);
            EXPECT_GE(position, lastPosition) << i;
            lastPosition = position;
        }
    }
}

TEST(AVCDemux, JoinedRecordingsContinueThreeFramesOn)
{
    for (const char* file : {"avchd_joined.m2ts", "avchd_joined3.m2ts"}) {
        SCOPED_TRACE(file);
        DemuxGraph g(Media(file));
        ASSERT_EQ(g.reason, 0);
        g.PlayToEnd();
        const auto t = MetaTimes(g.meta->Samples());
        ASSERT_EQ(t.size(), 50u);
        for (size_t i = 1; i < t.size(); ++i) {
            // Each recording plays at 25 frames a second; the second starts three frames after the
            // first one's last picture.
            EXPECT_EQ(t[i] - t[i - 1], i == 25 ? 1200000 : 400000) << i;
        }
        // Video samples keep their order in time as well (decode order: starts may step back only by
        // the B-frames' reordering).
        const auto v = g.video->Samples();
        int64_t last = -10000000;
        for (const auto& s : v)
            if (s.hasTime) {
                EXPECT_GT(s.start, last - 3 * 400000);
                last = std::max(last, s.start);
            }
        EXPECT_LT(last, 60 * 400000) << "no jump of minutes";
    }
}

TEST(AVCDemux, SeekStartsAtTheGroupOfThePosition)
{
    const std::string path = Media("avchd_mdpm.m2ts");
    DemuxGraph g(path);
    ASSERT_EQ(g.reason, 0);
    ASSERT_TRUE(SUCCEEDED(g.control->Pause()));
    const auto pk = ProbeVideoPackets(path);
    std::vector<int64_t> keys;
    for (const auto& p : pk)
        if (p.key) keys.push_back(p.pos);
    ASSERT_GE(keys.size(), 4u);
    ComPtr<IMediaSeeking> seeking = g.graph.As<IMediaSeeking>();
    g.video->Clear();
    g.meta->Clear();
    LONGLONG target = (keys[2] + keys[3]) / 2;
    ASSERT_TRUE(SUCCEEDED(seeking->SetPositions(&target, AM_SEEKING_AbsolutePositioning, nullptr,
                                                AM_SEEKING_NoPositioning)));
    EXPECT_EQ(g.demux->GopPosition(), keys[2]);
    const int index = g.demux->FrameIndex();
    EXPECT_GT(index, 0);
    ASSERT_TRUE(SUCCEEDED(g.control->Run()));
    ASSERT_TRUE(g.meta->WaitForEndOfStream(60000));
    const auto meta = g.meta->Samples();
    // The group's frames: the one at the index at time 0, the one before it ending there, so that a
    // decoder dropping what ends before the segment start shows the frame at the index.
    ASSERT_GT(meta.size(), size_t(index));
    EXPECT_EQ(meta[size_t(index)].start, 0);
    EXPECT_EQ(meta[size_t(index) - 1].start, -400000);
    EXPECT_LT(meta[0].start, 0);
    EXPECT_EQ(meta.size(), pk.size() - 24) << "from the third group to the end";
    EXPECT_TRUE(meta.front().discontinuity);
    const auto segs = g.meta->Segments();
    ASSERT_FALSE(segs.empty());
    EXPECT_EQ(segs.back().start, keys[2]);
}

TEST(AVCDemux, SeekingAnswersOnTheFirstPinAsked)
{
    DemuxGraph g(Media("avchd_mdpm.m2ts"));
    ASSERT_EQ(g.reason, 0);
    LONGLONG d = 0;
    ASSERT_EQ(g.demux->MetaPin()->GetDuration(&d), S_OK);
    EXPECT_EQ(d, g.demux->DataSize());
    EXPECT_EQ(g.demux->VideoPin()->GetDuration(&d), E_NOTIMPL);
    LONGLONG at = d / 2;
    EXPECT_EQ(g.demux->VideoPin()->SetPositions(&at, AM_SEEKING_AbsolutePositioning, nullptr, 0), S_OK);
    EXPECT_EQ(g.demux->GopPosition(), g.demux->Index().firstGopPosition) << "nothing moved";
    DWORD caps = 0;
    EXPECT_EQ(g.demux->AudioPin()->GetCapabilities(&caps), S_OK);
    EXPECT_EQ(caps, 0x3Fu);
    GUID none = GUID_NULL;
    EXPECT_EQ(g.demux->MetaPin()->SetTimeFormat(&none), S_OK);
    EXPECT_EQ(g.demux->VideoPin()->GetDuration(&d), S_OK) << "the role passes on once released";
}

TEST(AVCDemux, CutAndUnreadableFiles)
{
    const std::string path = Media("avchd_mdpm.m2ts");
    // Cut in the middle of a packet: plays to its end without the partial packet.
    const auto whole = ReadAll(path);
    const std::string cut = CutCopy(path, whole.size() / 2 + 100, "half.m2ts");
    {
        DemuxGraph g(cut);
        ASSERT_EQ(g.reason, 0);
        g.PlayToEnd();
        EXPECT_EQ(g.video->EndOfStreamCount(), 1);
        EXPECT_GT(g.meta->SampleCount(), 20u);
    }
    // The file shrinks after opening: the worker reports the read error instead of waiting for ever.
    const std::string shrinking = CutCopy(path, whole.size(), "shrinking.m2ts");
    DemuxGraph g(shrinking);
    ASSERT_EQ(g.reason, 0);
    ComPtr<IMediaEventEx> events = g.graph.As<IMediaEventEx>();
    QFile::resize(QString::fromStdString(shrinking), qint64(whole.size() / 3));
    ASSERT_TRUE(SUCCEEDED(g.control->Run()));
    long code = 0;
    LONG_PTR p1 = 0, p2 = 0;
    bool aborted = false;
    for (int i = 0; i < 600 && !aborted; ++i) {
        while (SUCCEEDED(events->GetEvent(&code, &p1, &p2, 0))) {
            if (code == EC_ERRORABORT) {
                aborted = true;
                EXPECT_EQ(HRESULT(p1), HRESULT_FROM_WIN32(ERROR_HANDLE_EOF));
            }
            events->FreeEventParams(code, p1, p2);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(aborted);
}

// Pausing goes back to the picture on screen through its record: the record's position finds the group,
// its PTS the frame. Every record of the clip finds its own picture again (the position alone lands up
// to two frames early).
TEST(AVCDemux, ARecordFindsItsPictureAgain)
{
    const std::string path = Media("avchd_mdpm.m2ts");
    DemuxGraph g(path);
    ASSERT_EQ(g.reason, 0);
    g.PlayToEnd();
    const auto meta = g.meta->Samples();
    const auto pk = ProbeVideoPackets(path);
    int64_t firstPts = INT64_MAX;
    for (const auto& p : pk) firstPts = std::min(firstPts, p.pts);
    ASSERT_TRUE(SUCCEEDED(g.control->Stop()));
    ASSERT_TRUE(SUCCEEDED(g.control->Pause()));
    ComPtr<IMediaSeeking> seeking = g.graph.As<IMediaSeeking>();
    ASSERT_EQ(int(meta.size()), ProbeFrameCount(path));
    // The clip's last picture, which the last group's count leaves out, is found too: a picture that was
    // on screen is one a step reaches.
    int reachable = -1;
    for (const auto& k : pk)
        if (k.key && k.pos == g.demux->Index().lastGopPosition)
            reachable = int((k.pts - firstPts) / 3600) + g.demux->Index().lastGopFrames - 1 +
                        g.demux->Index().endMargin;
    ASSERT_EQ(reachable, ProbeFrameCount(path) - 1);
    for (const auto& m : meta) {
        const uint64_t pts = GetLE64(m.data.data());
        const int frame = int((int64_t(pts) - firstPts) / 3600);
        SCOPED_TRACE("frame " + std::to_string(frame));
        LONGLONG position = LONGLONG(GetLE64(m.data.data() + kMetaOffPosition));
        g.demux->AimAtPicture(pts);
        ASSERT_TRUE(SUCCEEDED(seeking->SetPositions(&position, AM_SEEKING_AbsolutePositioning, nullptr,
                                                    AM_SEEKING_NoPositioning)));
        g.demux->AimAtPicture(std::nullopt);
        int found = -1;
        for (const auto& k : pk)
            if (k.key && k.pos == g.demux->GopPosition())
                found = int((k.pts - firstPts) / 3600) + g.demux->FrameIndex();
        EXPECT_EQ(found, std::min(frame, reachable));
    }
}

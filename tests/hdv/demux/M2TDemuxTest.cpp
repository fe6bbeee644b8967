// The HDV demultiplexers on the test media: loading and indexing (checked against ffprobe), the three
// pins played to the end into recording sinks, the Meta samples matched to their pictures, recording
// breaks, seeking and stepping by GOP interpolation, and damaged files.
#include <gtest/gtest.h>

#include <QFile>
#include <map>
#include <set>

#include "hdv/M2TDemultiplexor.h"
#include "hdv/M2TDemultiplexor720.h"
#include "foundation/PinHelpers.h"
#include "platform/graph/FilterCatalogue.h"
#include "platform/graph/FormatBlocks.h"
#include "tests/dv/player/GraphTestSupport.h"
#include "tests/foundation/QStringPrinter.h"
#include "tests/hdv/HdvOracle.h"
#include "tests/hdv/HdvTestPackets.h"

using namespace hdv;
using namespace hdvtest;
using vokt::test::Media;
using vokt::test::ScratchDir;

namespace {

// 3003 ticks of 90 kHz are 333666.67 units of 100 ns, rounded up here. Multiples of this value
// drift by a third of a unit per frame, so times are turned into frame numbers by rounding, not by
// exact division.
constexpr REFERENCE_TIME kFrame1080 = 333667;

// A demultiplexer with its three pins in recording sinks, run without a clock.
struct DemuxGraph {
    // Declared first and so destroyed last: the references below are released before the graph
    // helper goes away.
    dvplayertest::SinkGraph g;
    ComPtr<M2TDemultiplexor> demux;
    ComPtr<CRecordingSink> video, audio, meta;

    explicit DemuxGraph(bool is720 = false)
        : demux(is720 ? static_cast<M2TDemultiplexor*>(new M2TDemultiplexor720) : new M2TDemultiplexor)
    {
    }
    // Load itself answers S_OK even when the file is refused; the outcome is in the reason, 0 for
    // success. Starting from -1 shows up a reason that was never written.
    int32_t Load(const std::string& path)
    {
        int32_t reason = -1;
        EXPECT_EQ(demux->Load(QString::fromStdString(path), &reason), S_OK);
        return reason;
    }
    // Needs an earlier Load, which creates the pins. Their order is fixed: 0 video, 1 audio, 2
    // Meta.
    void Connect()
    {
        g.Add(demux.Get(), "M2T Reader");
        video = g.Sink(demux->GetPin(0), "video", 16);
        audio = g.Sink(demux->GetPin(1), "audio", 16);
        meta = g.Sink(demux->GetPin(2), "meta", kMetaSampleMax);
    }
    // A failed ASSERT leaves only this helper, not the calling test, so callers go on and check
    // what was recorded. The video pin gets the long wait; the other two should end soon after it.
    void PlayToEnd()
    {
        ASSERT_EQ(g.control->Run(), S_OK);
        ASSERT_TRUE(video->WaitForEndOfStream(60000));
        ASSERT_TRUE(meta->WaitForEndOfStream(10000));
        ASSERT_TRUE(audio->WaitForEndOfStream(10000));
    }
};

// A recorded Meta sample taken apart: its time, the decoded header and a copy of the camera data
// behind the header, which is empty when there was none.
struct MetaView {
    REFERENCE_TIME start;
    M2TMetaSample h;
    Bytes data;
};

std::vector<MetaView> MetaSamples(CRecordingSink& sink)
{
    std::vector<MetaView> v;
    for (const auto& s : sink.Samples()) {
        // A sample shorter than the header cannot be decoded and would put the start of the copy
        // below past its end. Tests that compare the sample count notice the loss.
        if (s.data.size() < kMetaHeaderSize) continue;
        MetaView m{s.start, ReadMetaHeader(s.data.data()), Bytes(s.data.begin() + kMetaHeaderSize, s.data.end())};
        v.push_back(std::move(m));
    }
    return v;
}

int64_t FrameOf(REFERENCE_TIME t)
{
    // Half a frame is added to round to the nearest frame. Negative values need their own branch
    // because integer division cuts towards zero: for t = -333667, x is -166834, which plain
    // division would turn into frame 0 instead of -1.
    const REFERENCE_TIME x = t + kFrame1080 / 2;
    return x >= 0 ? x / kFrame1080 : -((-x + kFrame1080 - 1) / kFrame1080);
}

} // namespace

TEST(M2TDemux, LoadReasons)
{
    const std::string dir = ScratchDir("reasons");
    // 48,128 bytes of valid 188-byte packets pass the size test but hold no GOP start.
    Bytes nulls;
    for (int i = 0; i < 256; ++i) Append(nulls, Packet(0x1FFF, false, {}));
    WriteFile(dir + "/nulls.m2t", nulls);
    struct Case {
        std::string path;
        int32_t reason;
    } cases[] = {
        {dir + "/missing.m2t", 1},
        {Media("hdv_head.m2t"), 2},
        {Media("hdv_random.m2t"), 3},
        {dir + "/nulls.m2t", 6},
        {Media("hdv1080.m2t"), 0},
    };
    for (const auto& c : cases) {
        // A fresh graph for each case, so that the pin count cannot come from an earlier load.
        DemuxGraph d;
        EXPECT_EQ(d.Load(c.path), c.reason) << c.path;
        EXPECT_EQ(d.demux->GetPinCount(), 3) << "the pins exist after the first load, whatever its outcome";
    }
}

TEST(M2TDemux, LoadIndexesTheFirstAndLastGopAsFfprobeSeesThem)
{
    // The 192-byte file is the short one with a prefix before each packet: ffprobe reads the original.
    struct Case {
        const char* file;
        const char* oracle;
        bool is720;
        uint32_t packet, offset;
        int32_t duration, firstFrames;
    } cases[] = {
        {"hdv1080.m2t", "hdv1080.m2t", false, 188, 0, 3003, 15},
        {"hdv1080_192.m2t", "hdv1080_short.m2t", false, 192, 4, 3003, 15},
        {"hdv720.m2t", "hdv720.m2t", true, 188, 0, 1501, 6},
    };
    for (const auto& c : cases) {
        const std::string path = Media(c.file);
        DemuxGraph d(c.is720);
        ASSERT_EQ(d.Load(path), 0) << c.file;
        const auto packets = ProbeVideoPackets(Media(c.oracle));
        ASSERT_FALSE(packets.empty());
        // Key pictures stand for the group starts: the first and last of them are what the index
        // has to find.
        std::vector<ProbePacket> keys;
        for (const auto& p : packets)
            if (p.key) keys.push_back(p);
        EXPECT_EQ(d.demux->PacketSize(), c.packet) << c.file;
        EXPECT_EQ(d.demux->SyncOffset(), c.offset) << c.file;
        EXPECT_EQ(d.demux->FrameDuration(), c.duration) << c.file;
        EXPECT_EQ(d.demux->FirstGopPts(), keys.front().pts) << c.file;
        // Packet numbers are compared, not byte positions, because the 192-byte file has 4 more
        // bytes per packet than its oracle. Packet 10 is at byte 1924 there and 1880 in the
        // oracle, and both divisions give 10.
        EXPECT_EQ(d.demux->StartPosition() / c.packet, keys.front().pos / 188) << c.file;
        EXPECT_EQ(d.demux->FramesInGop(), c.firstFrames) << c.file;
        EXPECT_EQ(d.demux->LastGopPosition() / c.packet, keys.back().pos / 188) << c.file;
        EXPECT_EQ(d.demux->FileSize(), QFile(QString::fromStdString(path)).size());

        const auto& video = static_cast<CSeekingDemuxPin*>(d.demux->GetPin(0))->m_mediaType;
        EXPECT_EQ(video.subtype, MEDIASUBTYPE_MPEG2_VIDEO);
        MPEG2VIDEOINFO info;
        ASSERT_TRUE(ReadMpeg2VideoInfo({video.pbFormat, video.cbFormat}, info));
        EXPECT_EQ(info.hdr.bmiHeader.biWidth, c.is720 ? 1280 : 1440);
        // The format block's own length field stays 0 although header bytes follow it; only
        // cbFormat below shows that they are there.
        EXPECT_EQ(info.cbSequenceHeader, 0u);
        EXPECT_EQ(video.cbFormat, 132u + 22u) << "the sequence header and its extension follow the block";
        const auto* audio = static_cast<CSeekingDemuxPin*>(d.demux->GetPin(1));
        EXPECT_GT(audio->m_bufferSize, 0);
        EXPECT_EQ(audio->m_bufferCount, c.is720 ? 100 : 200);
    }
}

TEST(M2TDemux, PlaysThe1080FileWithOneMetaSamplePerPicture)
{
    const std::string path = Media("hdv1080.m2t");
    const auto packets = ProbeVideoPackets(path);
    const int64_t pts0 = FirstPts(packets);
    DemuxGraph d;
    ASSERT_EQ(d.Load(path), 0);
    d.Connect();
    d.PlayToEnd();
    EXPECT_EQ(d.video->EndOfStreamCount(), 1);
    EXPECT_EQ(d.meta->EndOfStreamCount(), 1);

    // Video: the first sample starts the segment at time 0 with a discontinuity.
    const auto vs = d.video->Samples();
    ASSERT_FALSE(vs.empty());
    EXPECT_TRUE(vs[0].hasTime);
    EXPECT_EQ(vs[0].start, 0);
    EXPECT_TRUE(vs[0].discontinuity);
    // A picture can span several samples, and those without a time are passed over. As a set, it
    // reaches the picture count only if the pictures have different times.
    std::set<REFERENCE_TIME> videoTimes;
    for (const auto& s : vs)
        if (s.hasTime) videoTimes.insert(s.start);
    EXPECT_EQ(videoTimes.size(), packets.size()) << "one timed sample per picture";
    const auto as = d.audio->Samples();
    ASSERT_FALSE(as.empty());
    EXPECT_TRUE(as[0].hasTime && as[0].start >= 0 && as[0].discontinuity);

    // Meta: three samples per anchor, the first two of them B pictures; every picture from frame 0
    // on has one at its own time, with the time code of that frame.
    const auto ms = MetaSamples(*d.meta);
    int anchors = 0;
    for (const auto& p : packets) anchors += p.dts >= 0 && p.dts != p.pts;
    ASSERT_EQ(ms.size(), size_t(3 * anchors));
    std::map<int64_t, int> perFrame;
    for (size_t i = 0; i < ms.size(); ++i) {
        const MetaView& m = ms[i];
        EXPECT_EQ(m.h.CopyIndex, uint32_t(i % 3));
        EXPECT_EQ(m.h.NoData, 0u);
        EXPECT_EQ(m.h.AuxLength, 131u);
        ASSERT_EQ(m.data.size(), 131u);
        const auto at = FindFramePack(m.data);
        // An ASSERT, since the position is dereferenced in the next statement.
        ASSERT_TRUE(at);
        const ConstFramePack fp{std::span<const uint8_t>(m.data).subspan(*at, kFramePackSize)};
        EXPECT_EQ(int(m.h.PictureType), fp.PictureType());
        if (i % 3 < 2) {
            EXPECT_EQ(m.h.PictureType, 2u);
        }
        const int64_t frame = FrameOf(m.start);
        // The header carries the stream's own PTS, the sample a time from the segment start. Both
        // must name the same picture: frame 10 means pts0 + 30030. This holds for negative frames
        // too.
        EXPECT_EQ(int64_t(m.h.FramePts), pts0 + frame * 3003) << i;
        // Samples before time 0 belong to no picture of the file, so they have no time code to
        // compare and must not count as covered frames.
        if (m.start < 0) continue;
        ++perFrame[frame];
        const TimecodeDigits tc = ReadTimecodeBytes(fp.Timecode());
        EXPECT_EQ(QString::asprintf("%02d:%02d:%02d;%02d", tc.hours, tc.minutes, tc.seconds, tc.frames),
                  Timecode1080(frame))
            << "sample " << i;
        // An exact match, not a rounded one: both pins have to convert a PTS to the same time,
        // down to the unit.
        EXPECT_TRUE(videoTimes.count(m.start)) << "a Meta sample at a time no picture has: " << m.start;
    }
    // The picture count together with first frame 0 shows that the samples cover the pictures,
    // although three samples per anchor may name a frame twice.
    EXPECT_EQ(perFrame.size(), packets.size());
    EXPECT_EQ(perFrame.begin()->first, 0);
}

TEST(M2TDemux, Plays720WithTheGopHeaderTimeCodeInTheFirstGroup)
{
    const std::string path = Media("hdv720.m2t");
    const auto packets = ProbeVideoPackets(path);
    DemuxGraph d(true);
    ASSERT_EQ(d.Load(path), 0);
    d.Connect();
    d.PlayToEnd();
    const auto ms = MetaSamples(*d.meta);
    std::map<int64_t, const MetaView*> byFrame;
    // One 720 picture lasts 1501.5 ticks, or 166833 units, and half of that is added for rounding.
    // When several samples fall on one frame, emplace keeps the first. The map points into ms,
    // which must not change while it is in use.
    for (const auto& m : ms) byFrame.emplace((m.start + 166833 / 2) / 166833, &m);
    // Every picture has its sample, counted on from the time code of its group's packet.
    for (int64_t f = 0; f < int64_t(packets.size()) - 2; ++f) {
        // Checked before the lookup below, which would otherwise insert a null pointer and follow
        // it.
        ASSERT_TRUE(byFrame.count(f)) << f;
        const MetaView& m = *byFrame[f];
        EXPECT_EQ(m.h.MpegRateCode, 7u);
        bool found = false;
        // Packs are 5 bytes long and start after the first 5 bytes; 0xFF in the id place ends the
        // list. The bound keeps the four time code bytes after the id inside the data.
        for (size_t k = 5; k + 5 <= m.data.size() && m.data[k] != 0xFF; k += 5) {
            if (m.data[k] != 0x13) continue;
            const TimecodeDigits tc = ReadTimecodeBytes(&m.data[k + 1]);
            EXPECT_EQ(QString::asprintf("%02d:%02d:%02d:%02d", tc.hours, tc.minutes, tc.seconds, tc.frames),
                      Timecode720(f))
                << f;
            found = true;
        }
        EXPECT_TRUE(found) << "frame " << f << " has its time code before the end marker";
    }
    // The first group's packet had no time code: the GOP header's fills a pack of its own.
    const MetaView& first = *byFrame[0];
    // 40 bytes up to the end of the filled pack, then 5 for the end marker.
    EXPECT_EQ(first.h.AuxLength, 40u + 5u);
    EXPECT_EQ(first.h.PictureType, 2u) << "the first of a group's three samples is marked B";
    // Id 0x13, then frames, seconds, minutes and hours in BCD. 0x52 is 12 frames with the
    // drop-frame bit 0x40, so this reads 01:23:45;12, the label of frame 0.
    const Bytes expect{0x13, 0x52, 0x45, 0x23, 0x01};
    EXPECT_EQ(Bytes(first.data.begin() + 35, first.data.begin() + 40), expect);
    EXPECT_EQ(first.data[40], 0xFF) << "the end marker follows it";
}

TEST(M2TDemux, JoinedRecordingsPlayAsOneTimeline)
{
    const std::string path = Media("hdv1080_joined.m2t");
    const auto packets = ProbeVideoPackets(path);
    DemuxGraph d;
    ASSERT_EQ(d.Load(path), 0);
    d.Connect();
    d.PlayToEnd();
    std::vector<REFERENCE_TIME> times;
    for (const auto& s : d.video->Samples())
        if (s.hasTime) times.push_back(s.start);
    // Samples arrive in decoding order, where an anchor precedes the B pictures shown before it.
    // Gaps only mean something in display order.
    std::sort(times.begin(), times.end());
    ASSERT_EQ(times.size(), packets.size());
    for (size_t i = 1; i < times.size(); ++i)
        EXPECT_LE(times[i] - times[i - 1], 3 * kFrame1080) << "gap before picture " << i;
    // The second recording's camera packs found their pictures across the break as well.
    const auto ms = MetaSamples(*d.meta);
    EXPECT_EQ(ms.size(), 3 * size_t(std::count_if(packets.begin(), packets.end(),
                                                  [](const ProbePacket& p) { return p.dts >= 0 && p.dts != p.pts; })));
    // The last Meta sample has to lie later than the middle picture, so the camera data cannot
    // have stopped in the first half.
    EXPECT_GT(ms.back().start, times[times.size() / 2]);
}

TEST(M2TDemux, DamagedFilesEndTheirStream)
{
    // Both files must load, deliver some video and end the stream exactly once; how much arrives
    // is left open.
    for (const char* file : {"hdv1080_cut.m2t", "hdv1080_garbage.m2t"}) {
        DemuxGraph d;
        ASSERT_EQ(d.Load(Media(file)), 0) << file;
        d.Connect();
        d.PlayToEnd();
        EXPECT_EQ(d.video->EndOfStreamCount(), 1) << file;
        EXPECT_GT(d.video->SampleCount(), 0u) << file;
    }
    // Camera data that never matches: every anchor still gets its three samples, marked as without data,
    // at the times and positions of its pictures.
    const std::string garbage = Media("hdv1080_garbage.m2t");
    const auto packets = ProbeVideoPackets(garbage);
    // These point into packets, which must stay unchanged as long as they are used.
    std::vector<const ProbePacket*> anchors;
    for (const auto& p : packets)
        if (p.dts >= 0 && p.dts != p.pts) anchors.push_back(&p);
    DemuxGraph d;
    ASSERT_EQ(d.Load(garbage), 0);
    d.Connect();
    d.PlayToEnd();
    EXPECT_EQ(d.meta->EndOfStreamCount(), 1);
    const auto ms = MetaSamples(*d.meta);
    ASSERT_EQ(ms.size(), 3 * anchors.size());
    for (size_t i = 0; i < ms.size(); ++i) {
        EXPECT_EQ(ms[i].h.NoData, 1u) << i;
        EXPECT_EQ(ms[i].h.CopyIndex, uint32_t(i % 3)) << i;
        EXPECT_TRUE(ms[i].data.empty()) << i;
        // Only the third sample of a group stands for the anchor itself; the first two are for the
        // B pictures shown before it. Sample 5, for example, belongs to anchor 1.
        if (i % 3 == 2) {
            EXPECT_EQ(int64_t(ms[i].h.FramePos), anchors[i / 3]->pos) << i;
            EXPECT_EQ(int64_t(ms[i].h.FramePts), anchors[i / 3]->pts) << i;
        }
    }
}

TEST(M2TDemux, LocateGopInterpolatesTheFrameInsideTheGroup)
{
    const std::string path = Media("hdv1080.m2t");
    const auto packets = ProbeVideoPackets(path);
    std::vector<int64_t> keys;
    for (const auto& p : packets)
        if (p.key) keys.push_back(p.pos);
    DemuxGraph d;
    ASSERT_EQ(d.Load(path), 0);
    const int64_t size = d.demux->FileSize();
    // Stopped, a seek only moves the positions.
    for (int64_t target : {int64_t(0), keys[3] + 1000, (keys[5] + keys[6]) / 2, keys[6] - 188, size / 2}) {
        ASSERT_EQ(d.demux->SeekToPosition(target, 99), S_OK);
        // The last group start at or before the target. A target ahead of the first group is
        // raised to keys[0], otherwise upper_bound would return begin() and the step back would
        // leave the vector.
        const int64_t g = *(std::upper_bound(keys.begin(), keys.end(), std::max(target, keys[0])) - 1);
        EXPECT_EQ(d.demux->StartPosition(), g) << target;
        EXPECT_EQ(d.demux->FrameIndex(), d.demux->FramesInGop() - 1) << "an index past the group is its last frame";
        ASSERT_EQ(d.demux->Reposition(target, size, 1.0), S_OK);
        // Positions are cut down to a whole packet before interpolating: 1000 becomes 940.
        const int64_t p = target / 188 * 188;
        // The last group has no following group start to interpolate towards.
        if (g == keys.back()) continue;
        const int64_t next = *std::upper_bound(keys.begin(), keys.end(), g);
        const int64_t frames = d.demux->FramesInGop();
        EXPECT_EQ(frames, 15);
        // The frame is the share of the group's bytes before the position: halfway through a group
        // of 15 frames gives frame 7. A target before the first group makes the share negative,
        // hence the lower limit of 0.
        EXPECT_EQ(d.demux->FrameIndex(), std::min<int64_t>(std::max<int64_t>(0, (p - g) * frames / (next - g)), frames - 1))
            << target;
    }
}

TEST(M2TDemux, StepsStopAtTheEndsOfTheFile)
{
    DemuxGraph d;
    ASSERT_EQ(d.Load(Media("hdv1080_short.m2t")), 0);
    M2TDemultiplexor& m = *d.demux;
    const int64_t first = m.StartPosition();
    // Stepping back from the very first frame still succeeds but moves nothing.
    ASSERT_EQ(m.StepFrame(false), S_OK);
    EXPECT_EQ(m.StartPosition(), first);
    EXPECT_EQ(m.FrameIndex(), 0);
    ASSERT_EQ(m.StepFrame(true), S_OK);
    EXPECT_EQ(m.FrameIndex(), 1);
    // From inside the first group, a GOP step back goes to that group's first frame, having no
    // earlier group to go to.
    ASSERT_EQ(m.StepGop(false), S_OK);
    EXPECT_EQ(m.FrameIndex(), 0);
    ASSERT_EQ(m.StepGop(true), S_OK);
    EXPECT_GT(m.StartPosition(), first);
    ASSERT_EQ(m.StepFrame(false), S_OK) << "back across the group start";
    EXPECT_EQ(m.StartPosition(), first);
    EXPECT_EQ(m.FrameIndex(), m.FramesInGop() - 1);
    // Forward through the groups to the last one, where a GOP step changes nothing.
    int64_t prev = -1;
    // Runs until a step no longer moves the position. The limit of 50 keeps a demultiplexer that
    // never settles from hanging the test.
    for (int i = 0; i < 50 && m.StartPosition() != prev; ++i) {
        prev = m.StartPosition();
        m.StepGop(true);
    }
    EXPECT_EQ(m.StartPosition(), m.LastGopPosition());
    m.StepGop(true);
    EXPECT_EQ(m.StartPosition(), m.LastGopPosition());
    while (m.FrameIndex() < m.FramesInLastGop() - 1) m.StepFrame(true);
    int64_t pos = 0;
    m.GetCurrentPosition(&pos);
    EXPECT_EQ(pos, m.FileSize()) << "stepping on the last frame reports the end of the file";
}

TEST(M2TDemux, SeekWhilePausedDeliversFromTheTargetFrame)
{
    const std::string path = Media("hdv1080.m2t");
    const auto packets = ProbeVideoPackets(path);
    std::vector<int64_t> keys;
    for (const auto& p : packets)
        if (p.key) keys.push_back(p.pos);
    DemuxGraph d;
    ASSERT_EQ(d.Load(path), 0);
    d.Connect();
    ASSERT_EQ(d.g.control->Run(), S_OK);
    // Waiting for 20 samples makes sure that delivery is under way, so the seek has to interrupt a
    // running stream.
    ASSERT_TRUE(d.meta->WaitForSamples(20, 20000));
    d.g.control->Pause();
    ASSERT_EQ(d.demux->SeekToPosition(keys[4], 7), S_OK);
    // Nothing is presented while paused: what the sinks record from here on came after the seek.
    d.meta->Clear();
    d.video->Clear();
    d.g.control->Run();
    ASSERT_TRUE(d.meta->WaitForSamples(30, 20000));
    // The first picture at time 0 is frame 7 of the fifth group: display frame 4 x 15 + 7.
    bool seen = false;
    for (const auto& m : MetaSamples(*d.meta)) {
        // The segment's time 0 is the target picture. Pictures of the group before it have
        // negative times and are skipped.
        if (m.start != 0) continue;
        const ConstFramePack fp{std::span<const uint8_t>(m.data).subspan(*FindFramePack(m.data), kFramePackSize)};
        const TimecodeDigits tc = ReadTimecodeBytes(fp.Timecode());
        EXPECT_EQ(QString::asprintf("%02d:%02d:%02d;%02d", tc.hours, tc.minutes, tc.seconds, tc.frames),
                  Timecode1080(4 * 15 + 7));
        seen = true;
    }
    // Without this the test would pass even if no sample had time 0.
    EXPECT_TRUE(seen);
    const auto vs = d.video->Samples();
    ASSERT_FALSE(vs.empty());
    EXPECT_TRUE(vs[0].discontinuity);
    EXPECT_EQ(vs[0].start, -(3003 * 7 * 1000 + 8) / 9) << "the group's I picture, seven frames before the target";
}

TEST(M2TDemux, SeekingOwnerAndPositionFlags)
{
    DemuxGraph d;
    ASSERT_EQ(d.Load(Media("hdv1080_short.m2t")), 0);
    auto* video = static_cast<CSeekingDemuxPin*>(d.demux->GetPin(0));
    auto* audio = static_cast<CSeekingDemuxPin*>(d.demux->GetPin(1));
    LONGLONG duration = 0;
    // The first pin to ask becomes the owner of the seeking, so the audio pin is refused below.
    // Durations and positions are in bytes of the file, not in time.
    ASSERT_EQ(video->GetDuration(&duration), S_OK);
    EXPECT_EQ(duration, d.demux->FileSize());
    EXPECT_EQ(audio->GetDuration(&duration), E_NOTIMPL);
    EXPECT_EQ(audio->SetPositions(nullptr, 0, nullptr, 0), S_OK) << "others' position changes do nothing";
    // The owner, by contrast, is told with S_FALSE that nothing was to be changed.
    EXPECT_EQ(video->SetPositions(nullptr, 0, nullptr, 0), S_FALSE);

    LONGLONG cur = 1000, stop = 500, got = 0;
    // An incremental stop counts from the current position: 1000 + 500 = 1500.
    ASSERT_EQ(video->SetPositions(&cur, AM_SEEKING_AbsolutePositioning, &stop, AM_SEEKING_IncrementalPositioning),
              S_OK);
    video->GetStopPosition(&got);
    EXPECT_EQ(got, 1500);
    stop = 500;
    // A relative stop counts from the previous stop: 1500 + 500 = 2000.
    ASSERT_EQ(video->SetPositions(nullptr, 0, &stop, AM_SEEKING_RelativePositioning), S_OK);
    video->GetStopPosition(&got);
    EXPECT_EQ(got, 2000) << "stop-only changes keep the current position";

    const GUID none{};
    // Setting the null format gives up the ownership, which is free for the audio pin in the next
    // call.
    EXPECT_EQ(video->SetTimeFormat(&none), S_OK);
    EXPECT_EQ(audio->GetDuration(&duration), S_OK) << "the next caller owns the seeking";
    CMediaType probe;
    EXPECT_EQ(video->GetMediaType(1, &probe), VFW_S_NO_MORE_ITEMS);
}

TEST(M2TDemux, TheDecoderDownstreamDecidesTheTimeStamping)
{
    // Neither reader moves its times for the program's own decoder, which shows each picture at its time.
    // The 720 reader marks negative times as preroll for that decoder and the DTV-DVD one, the 1080 reader
    // for the DTV-DVD decoder only.
    struct Case {
        const char* file;
        bool is720;
        CLSID decoder;
        REFERENCE_TIME firstPicture;
    } cases[] = {
        {"hdv720.m2t", true, CLSID_OwnHwMpeg2Decoder, 0},
        {"hdv720.m2t", true, CLSID_DtvDvdVideoDecoder, 0},
        {"hdv1080_short.m2t", false, CLSID_OwnHwMpeg2Decoder, 0},
    };
    for (const auto& c : cases) {
        DemuxGraph d(c.is720);
        ASSERT_EQ(d.Load(Media(c.file)), 0);
        // Connect is not used here: the video pin has to meet a real decoder, since the reader
        // adapts to the filter it is connected to.
        d.g.Add(d.demux.Get(), "M2T Reader");
        ComPtr<IBaseFilter> decoder;
        ASSERT_EQ(CoCreateInstance(c.decoder, decoder), S_OK);
        d.g.Add(decoder.Get(), "MPEG Decoder");
        ASSERT_EQ(ConnectFiltersDirect(d.g.graph.Get(), d.demux.Get(), decoder.Get()), S_OK);
        ComPtr<IPin> out;
        // The decoder's output is looked up after its input is connected, and a sink takes the
        // decoded pictures from it.
        ASSERT_EQ(FindUnconnectedPin(decoder.Get(), PINDIR_OUTPUT, &out), S_OK);
        d.video = d.g.Sink(out.Get(), "pictures", 0);
        // The DTV-DVD decoder expects 1 from either reader; the program's own decoder expects 1
        // with the 720 reader and 0 with the 1080 one.
        EXPECT_EQ(d.demux->MarkPreroll, c.decoder == CLSID_DtvDvdVideoDecoder ? 1 : (c.is720 ? 1 : 0)) << c.file;
        ASSERT_EQ(d.g.control->Run(), S_OK);
        ASSERT_TRUE(d.video->WaitForSamples(3, 30000));
        d.g.control->Stop();
        const auto s = d.video->Samples();
        EXPECT_EQ(s[0].start, c.firstPicture) << c.file;
    }
}

TEST(M2TDemux, AFileWithoutAudioInItsFirstGroupStillGetsAnAudioBuffer)
{
    // Three groups of video packets and nothing else.
    Bytes file;
    for (int g = 0; g < 3; ++g) {
        // 45045 is 15 x 3003, so the time stamps advance like groups of 15 frames although each
        // group holds only one picture header.
        Bytes payload = MakePes(0xE0, 129003 + g * 45045, 126000 + g * 45045);
        Append(payload, SequenceStart(4));
        Append(file, Packet(0x810, true, payload));
        // The 184 payload bytes fill a packet behind its 4-byte header, and 0x55 cannot form a
        // start code. With 453 packets the file has 85,164 bytes, more than the 48,128 that pass
        // the size test in LoadReasons.
        for (int i = 0; i < 150; ++i) Append(file, Packet(0x810, false, Bytes(184, 0x55), -1, uint8_t(i)));
    }
    const std::string path = ScratchDir("noaudio") + "/video.m2t";
    WriteFile(path, file);
    DemuxGraph d;
    ASSERT_EQ(d.Load(path), 0);
    const auto* audio = static_cast<CSeekingDemuxPin*>(d.demux->GetPin(1));
    // Room for two packets, so the buffer size is not 0 even when the first group gives no audio
    // to measure.
    EXPECT_EQ(audio->m_bufferSize, 2 * 188);
    EXPECT_EQ(d.demux->FramesInGop(), 1);
}

TEST(M2TDemux, AReadThatFailsBeforeTheEndStillEndsTheStream)
{
    const std::string path = ScratchDir("shrunk") + "/shrunk.m2t";
    // A copy, because the file is cut below and other tests use the original.
    QFile::copy(QString::fromStdString(Media("hdv1080_short.m2t")), QString::fromStdString(path));
    DemuxGraph d;
    ASSERT_EQ(d.Load(path), 0);
    d.Connect();
    // The file loses its second half after it was indexed: reads stop before the size it had.
    QFile f(QString::fromStdString(path));
    // Half the size, cut down to a multiple of 48128, which is 256 packets of 188 bytes, so the
    // remaining data ends on a packet boundary.
    ASSERT_TRUE(f.resize(f.size() / 2 / 48128 * 48128));
    d.PlayToEnd();
    EXPECT_EQ(d.video->EndOfStreamCount(), 1);
    EXPECT_EQ(d.meta->EndOfStreamCount(), 1);
}

// Pausing goes back to the picture on screen through its record: the record's position finds the group,
// its PTS the frame (the position alone lands a frame or two off). Every picture's record finds it again.
TEST(M2TDemux, ARecordFindsItsPictureAgain)
{
    const std::string path = Media("hdv1080.m2t");
    const auto packets = ProbeVideoPackets(path);
    const int64_t pts0 = FirstPts(packets);
    DemuxGraph d;
    ASSERT_EQ(d.Load(path), 0);
    d.Connect();
    d.PlayToEnd();
    // Stopped, a seek only moves the positions.
    ASSERT_EQ(d.g.control->Stop(), S_OK);
    auto frameOfGop = [&] {
        for (const auto& p : packets)
            if (p.key && p.pos == d.demux->StartPosition()) return int((p.pts - pts0) / 3003) + d.demux->FrameIndex();
        return -1;
    };
    // The file's last pictures, after the last group's own, are beyond a step: the last one it reaches.
    int lastReachable = -1;
    for (const auto& p : packets)
        if (p.key && p.pos == d.demux->LastGopPosition())
            lastReachable = int((p.pts - pts0) / 3003) + std::max(1, d.demux->FramesInLastGop()) - 1;
    ASSERT_GT(lastReachable, 0);
    int checked = 0;
    for (const MetaView& m : MetaSamples(*d.meta)) {
        if (m.start < 0) continue;
        const int frame = int((int64_t(m.h.FramePts) - pts0) / 3003);
        SCOPED_TRACE("frame " + std::to_string(frame));
        // The PTS has to be set before Reposition, which uses it to choose the frame inside the
        // group, and is cleared afterwards so that it cannot steer a later seek.
        d.demux->AimAtPicture(m.h.FramePts);
        ASSERT_EQ(d.demux->Reposition(int64_t(m.h.FramePos), d.demux->FileSize(), 1.0), S_OK);
        d.demux->AimAtPicture(std::nullopt);
        // Records of pictures beyond the last reachable frame are expected to land on that frame.
        EXPECT_EQ(frameOfGop(), std::min(frame, lastReachable));
        ++checked;
    }
    // Guards against a loop that skipped its samples: at least as many records as pictures must
    // have been tried.
    EXPECT_GE(checked, int(packets.size()));
}

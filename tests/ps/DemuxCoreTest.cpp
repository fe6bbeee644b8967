// The demultiplexer's index of a file (streams, GOPs, the GOP of a position) and its worker's pack parser
// (restamping, audio start, Meta runs), on the DVD-style media with ffprobe and ffmpeg as the oracle, and
// on packs built byte by byte for the edge cases.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <sstream>
#include <vector>

#include "ps/PSDemuxCore.h"
#include "ps/PSAriTexts.h"
#include "tests/ps/PsFrameOracle.h"
#include "tests/ps/PsPackBuilder.h"
#include "tests/ps/PsProbe.h"
#include "tests/ps/PsTestMedia.h"

using namespace ps;
using namespace pstest;
using vokt::test::Media;
using vokt::test::RunCommand;
using vokt::test::ScratchDir;

namespace {

class MemorySource : public IByteSource {
public:
    explicit MemorySource(const std::vector<uint8_t>& b) : m_b(b) {}
    int64_t Size() const override { return int64_t(m_b.size()); }
    int64_t ReadAt(int64_t pos, uint8_t* out, size_t n) override
    {
        if (pos >= Size()) return 0;
        const size_t take = std::min(n, m_b.size() - size_t(pos));
        std::copy_n(m_b.data() + pos, take, out);
        return int64_t(take);
    }

private:
    const std::vector<uint8_t>& m_b;
};

struct Delivered {
    std::vector<uint8_t> bytes;
    std::optional<REFERENCE_TIME> time;
    bool newSegment = false;
};

struct Collector : IPSDeliverySink {
    std::vector<Delivered> video, audio, meta;
    void DeliverVideo(const uint8_t* d, size_t n, const REFERENCE_TIME* t, bool s) override
    {
        video.push_back({{d, d + n}, t ? std::optional(*t) : std::nullopt, s});
    }
    void DeliverAudio(const uint8_t* d, size_t n, const REFERENCE_TIME* t, bool s) override
    {
        audio.push_back({{d, d + n}, t ? std::optional(*t) : std::nullopt, s});
    }
    void DeliverMeta(const uint8_t* d, size_t n, REFERENCE_TIME t, bool s) override
    {
        meta.push_back({{d, d + n}, t, s});
    }
    std::vector<uint8_t> All(const std::vector<Delivered>& v) const
    {
        std::vector<uint8_t> out;
        for (const auto& d : v) out.insert(out.end(), d.bytes.begin(), d.bytes.end());
        return out;
    }
};

PSStreamInfo Index(const std::vector<uint8_t>& file, int32_t* reason = nullptr)
{
    MemorySource src(file);
    PSIndexer indexer(src);
    PSStreamInfo info;
    info.fileSize = int64_t(file.size());
    const int32_t r = indexer.Load(info);
    if (reason) *reason = r;
    else EXPECT_EQ(r, kLoadOk);
    return info;
}

// Runs the parser over the file from the pack at `from` (the whole file by default).
Collector Parse(std::vector<uint8_t>& file, const PSStreamInfo& info, int32_t frameIndex, int64_t gopPts,
                int64_t from = 0)
{
    Collector c;
    PSPackParser parser(info, c);
    parser.Begin(frameIndex, gopPts);
    MemorySource src(file);
    PSIndexer indexer(src);
    auto next = [&](int64_t at, uint8_t* out, size_t n) { return indexer.NextVideoHead(at, out, n); };
    for (size_t at = size_t(from); at < file.size(); at += kPackSize)
        parser.ProcessPack(std::span<uint8_t>(file).subspan(at, std::min(kPackSize, file.size() - at)), int64_t(at),
                           next);
    parser.EndOfFile(int64_t(file.size()));
    return c;
}

std::string Probe(const std::string& args, const std::string& path)
{
    return RunCommand("ffprobe -v error " + args + " '" + path + "'");
}

MetaHeader HeaderOf(const Delivered& d)
{
    MetaHeader h;
    EXPECT_TRUE(ReadMetaHeader(d.bytes, h));
    return h;
}

} // namespace

TEST(PsIndex, StreamsAndGopsOfEveryTestFileAgreeWithFfprobe)
{
    struct File {
        const char* name;
        int kind;
    };
    for (const File f : {File{"ps_pal.MOD", kAudioAc3}, File{"ps_ntsc.MOD", kAudioMpeg}, File{"ps.vob", kAudioAc3},
                         File{"ps_mp2.mod", kAudioMpeg}, File{"ps_lpcm.mpg", kAudioLpcm}}) {
        const std::string path = Media(f.name);
        const auto file = ReadAll(path);
        const PSStreamInfo info = Index(file);
        std::istringstream v(Probe("-select_streams v:0 -show_entries stream=width,height -of default=nw=1:nk=1", path));
        int w = 0, h = 0;
        v >> w >> h;
        EXPECT_EQ(info.width, w) << f.name;
        EXPECT_EQ(info.height, h) << f.name;
        std::istringstream a(Probe("-select_streams a:0 -show_entries stream=sample_rate,channels -of "
                                   "default=nw=1:nk=1",
                                   path));
        int rate = 0, channels = 0;
        a >> rate >> channels;
        EXPECT_EQ(info.audioKind, f.kind) << f.name;
        EXPECT_EQ(info.sampleRate, rate) << f.name;
        EXPECT_EQ(info.channels, channels) << f.name;
        if (f.kind == kAudioLpcm) {
            EXPECT_EQ(info.bitsPerSample, 16);
            EXPECT_EQ(info.audioSkip, 7);
        }
        EXPECT_FALSE(info.untimed);
        EXPECT_FALSE(info.cameraRecords);
        ASSERT_FALSE(info.sequenceHeader.empty());
        EXPECT_EQ(info.sequenceHeader[3], 0xB3);

        const auto packets = ProbeVideoPackets(path);
        const auto gops = GopsOf(packets);
        ASSERT_GE(gops.size(), 2u) << f.name;
        EXPECT_EQ(info.firstGop.start, gops[0].start) << f.name;
        EXPECT_EQ(info.firstGop.firstPts, gops[0].firstPts) << f.name;
        EXPECT_EQ(info.firstVideoPts, gops[0].firstPts) << f.name;
        EXPECT_EQ(info.firstGop.count, gops[0].count) << f.name;
        EXPECT_EQ(info.firstGop.end, gops[1].start) << f.name;
        EXPECT_EQ(info.lastGopStart, gops.back().start) << f.name;
        EXPECT_EQ(info.lastGopFirstPts, gops.back().firstPts) << f.name;
        EXPECT_EQ(info.lastGopCount, gops.back().count) << f.name;
    }
}

TEST(PsIndex, EveryGopCountsTheFramesShownFromItsIPicture)
{
    // Open GOPs with B pictures (NTSC) and I/P only (PAL): a step through the counts meets every frame once.
    for (const char* name : {"ps_ntsc.MOD", "ps_pal.MOD"}) {
        const std::string path = Media(name);
        const auto file = ReadAll(path);
        const PSStreamInfo info = Index(file);
        const auto gops = GopsOf(ProbeVideoPackets(path));
        MemorySource src(file);
        PSIndexer indexer(src);
        int total = 0;
        for (size_t g = 0; g < gops.size(); ++g) {
            const int64_t end = g + 1 < gops.size() ? gops[g + 1].start : int64_t(file.size());
            GopInfo gop;
            int32_t index = -1;
            // The GOP's own pack, a pack in its middle and its last pack all locate it.
            for (int64_t at : {gops[g].start, (gops[g].start + end) / 2, end - 1}) {
                ASSERT_TRUE(indexer.LocateGop(info, at, gop, index)) << name << " GOP " << g;
                EXPECT_EQ(gop.start, gops[g].start) << name << " GOP " << g << " at " << at;
                EXPECT_EQ(gop.count, gops[g].count) << name << " GOP " << g;
                EXPECT_EQ(gop.firstPts, gops[g].firstPts);
                const int64_t pack = at / 2048 * 2048;
                const int32_t expect = pack <= info.firstGop.start
                                           ? 0
                                           : int32_t(std::min<int64_t>(gops[g].count - 1, (pack - gop.start) *
                                                                                              gop.count /
                                                                                              (gop.end - gop.start)));
                EXPECT_EQ(index, expect) << name << " GOP " << g << " at " << at;
            }
            if (g + 1 < gops.size()) {
                EXPECT_EQ(gop.end, gops[g + 1].start);
            }
            total += gop.count;
        }
        EXPECT_EQ(total, std::stoi(Probe("-count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of "
                                         "default=nw=1:nk=1",
                                         path)))
            << name;
        // Beyond the file: the last GOP's last frame.
        GopInfo gop;
        int32_t index = 0;
        ASSERT_TRUE(indexer.LocateGop(info, int64_t(file.size()) + 200000, gop, index));
        EXPECT_EQ(gop.start, gops.back().start);
        EXPECT_EQ(index, gops.back().count - 1);
        EXPECT_EQ(gop.end, int64_t(file.size()));
    }
}

TEST(PsIndex, LoadReasons)
{
    const auto pal = ReadAll(Media("ps_pal.MOD"));
    int32_t reason = -1;

    // No video packets: the audio is found, no GOP-start pack.
    auto noVideo = pal;
    for (size_t at = 0; at + kPackSize <= noVideo.size(); at += kPackSize) {
        PesPacket p;
        if (FirstPacket(std::span<const uint8_t>(noVideo).subspan(at, kPackSize), p) == PacketStatus::Ok &&
            p.streamId == kStreamVideo)
            noVideo[at + p.start + 3] = 0xE1;
    }
    Index(noVideo, &reason);
    EXPECT_EQ(reason, kLoadNoVideo);

    // The AC-3 moved to a second sub-stream: no usable audio.
    auto noAudio = pal;
    for (size_t at = 0; at + kPackSize <= noAudio.size(); at += kPackSize) {
        PesPacket p;
        if (FirstPacket(std::span<const uint8_t>(noAudio).subspan(at, kPackSize), p) == PacketStatus::Ok &&
            p.streamId == kStreamPrivate1 && noAudio[at + p.payload] == 0x80)
            noAudio[at + p.payload] = 0x81;
    }
    Index(noAudio, &reason);
    EXPECT_EQ(reason, kLoadNoAudio);

    // Half-rate MPEG-2 audio is not the file's audio.
    const std::string lsf = ScratchDir("lsf") + "/lsf.mpg";
    RunCommand("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=352x288:rate=25 -f lavfi -i "
               "sine=sample_rate=24000 -t 2 -c:v mpeg2video -c:a mp2 -ar 24000 -f vob '" +
               lsf + "'");
    Index(ReadAll(lsf), &reason);
    EXPECT_EQ(reason, kLoadNoAudio);

    // No I picture in the last 256 blocks: the first GOP followed by 257 blocks of audio.
    std::vector<uint8_t> tail(pal.begin(), pal.begin() + long(2 * kBlockSize));
    const auto audio = Ac3Pack(90000, 1);
    for (int i = 0; i < 257 * 48; ++i) tail.insert(tail.end(), audio.begin(), audio.end());
    Index(tail, &reason);
    EXPECT_EQ(reason, kLoadNoLastGop);

    // Camera records seen in the first part of the file, also when they start at GOP 3.
    EXPECT_TRUE(Index(ReadAll(Variant("pal_ari.MOD"))).cameraRecords);
    EXPECT_TRUE(Index(ReadAll(Variant("ntsc_ari_gop3.MOD"))).cameraRecords);
}

TEST(PsIndex, UntimedStreamsAreIndexedByTheirPictureStarts)
{
    auto file = ReadAll(Media("ps_pal.MOD"));
    const auto gops = GopsOf(ProbeVideoPackets(Media("ps_pal.MOD")));
    // Every video time stamp removed (the header data becomes stuffing).
    for (size_t at = 0; at + kPackSize <= file.size(); at += kPackSize) {
        PesPacket p;
        if (FirstPacket(std::span<const uint8_t>(file).subspan(at, kPackSize), p) == PacketStatus::Ok &&
            p.streamId == kStreamVideo) {
            file[at + p.start + 7] &= 0x3F;
            std::fill(file.begin() + long(at + p.start + 9), file.begin() + long(at + p.payload), 0xFF);
        }
    }
    const PSStreamInfo info = Index(file);
    EXPECT_TRUE(info.untimed);
    EXPECT_EQ(info.firstGop.start, gops[0].start);
    EXPECT_EQ(info.lastGopStart, gops.back().start);
    MemorySource src(file);
    PSIndexer indexer(src);
    GopInfo gop;
    int32_t index = 0;
    ASSERT_TRUE(indexer.LocateGop(info, gops[5].start + 4096, gop, index));
    EXPECT_EQ(gop.start, gops[5].start);
    EXPECT_EQ(gop.count, gops[5].count);
}

TEST(PsParser, WholeFileDeliversTheStreamsAsFfmpegExtractsThem)
{
    struct File {
        const char* name;
        const char* rawFormat; // ffmpeg's raw output of the audio
        const char* codec;
    };
    for (const File f : {File{"ps_pal.MOD", "ac3", "copy"}, File{"ps_ntsc.MOD", "mp2", "copy"},
                         File{"ps_lpcm.mpg", "s16be", "pcm_s16be"}}) {
        const std::string path = Media(f.name);
        auto file = ReadAll(path);
        const PSStreamInfo info = Index(file);
        Collector c = Parse(file, info, 0, info.firstGop.firstPts);

        // Video: every video payload from the first GOP's pack on, unchanged (one recording: no restamp).
        std::vector<uint8_t> video;
        for (size_t at = size_t(info.firstGop.start); at + kPackSize <= file.size(); at += kPackSize) {
            PesPacket p;
            const auto pack = std::span<const uint8_t>(file).subspan(at, kPackSize);
            if (FirstPacket(pack, p) == PacketStatus::Ok && p.streamId == kStreamVideo)
                video.insert(video.end(), pack.begin() + long(p.payload), pack.begin() + long(p.end));
        }
        EXPECT_TRUE(c.All(c.video) == video) << f.name;
        ASSERT_FALSE(c.video.empty());
        EXPECT_TRUE(c.video[0].newSegment);
        ASSERT_TRUE(c.video[0].time.has_value());
        EXPECT_EQ(*c.video[0].time, 444) << "(0 + 4) x 1000 / 9";

        // Audio: ffmpeg's elementary stream, from the first packet at or after the video's first PTS.
        const std::string raw = ScratchDir(std::string("raw_") + f.rawFormat) + "/audio.raw";
        RunCommand(std::string("ffmpeg -nostdin -loglevel error -y -i '") + path + "' -map 0:a -c:a " + f.codec +
                   " -f " + f.rawFormat + " '" + raw + "'");
        const auto expected = ReadAll(raw);
        const auto audio = c.All(c.audio);
        ASSERT_GT(audio.size(), expected.size() * 9 / 10) << f.name;
        ASSERT_LE(audio.size(), expected.size());
        EXPECT_TRUE(std::equal(audio.begin(), audio.end(), expected.end() - long(audio.size()))) << f.name;
        EXPECT_TRUE(c.audio[0].newSegment);
        ASSERT_TRUE(c.audio[0].time.has_value());
        EXPECT_GE(*c.audio[0].time, 0);
        for (size_t i = 1; i < c.audio.size(); ++i) EXPECT_FALSE(c.audio[i].newSegment && c.audio[i].time) << i;
        if (std::string(f.rawFormat) == "ac3") {
            EXPECT_EQ(audio[0], 0x0B);
            EXPECT_EQ(audio[1], 0x77);
        }

        // Meta: one sample per frame, in display order, 64 bytes without camera records.
        const auto packets = ProbeVideoPackets(path);
        const auto pts = DisplayPts(packets);
        ASSERT_EQ(c.meta.size(), pts.size()) << f.name;
        for (size_t n = 0; n < pts.size(); ++n) {
            const MetaHeader h = HeaderOf(c.meta[n]);
            EXPECT_EQ(c.meta[n].bytes.size(), kMetaHeaderSize);
            EXPECT_EQ(h.storedPts, pts[n]) << f.name << " frame " << n;
            EXPECT_EQ(h.relativePts, pts[n] - pts[0]);
            EXPECT_EQ(c.meta[n].time, (pts[n] - info.firstGop.firstPts + 4) * 1000 / 9);
            EXPECT_EQ(h.frameRateCode, info.frameRateCode);
            EXPECT_EQ(c.meta[n].newSegment, n == 0);
        }
    }
}

TEST(PsParser, AReferencePictureWithoutItsTimeStampIsNoRecordingBreak)
{
    // A muxer may leave a P picture's PES without PTS and DTS; the gap to the next timed reference
    // picture then spans two runs of frames, and the times after it must not be pulled back.
    const std::string path = Media("ps_ntsc.MOD");
    auto file = ReadAll(path);
    const auto pts = DisplayPts(ProbeVideoPackets(path)); // of the untouched file
    int stripped = 0;
    for (size_t at = file.size() / 2 / kPackSize * kPackSize; at + kPackSize <= file.size() && !stripped;
         at += kPackSize) {
        PesPacket p;
        if (FirstPacket(std::span<const uint8_t>(file).subspan(at, kPackSize), p) != PacketStatus::Ok ||
            p.streamId != kStreamVideo || p.ptsDtsFlags != 3)
            continue;
        const auto payload = std::span<const uint8_t>(file).subspan(at + p.payload, p.PayloadSize());
        int first = 0;
        ForEachPictureStart(payload, {}, [&](const PictureStart& ps) {
            if (!first) first = ps.type;
        });
        if (first != kPictureP) continue;
        file[at + p.start + 7] &= 0x3F;
        std::fill(file.begin() + long(at + p.start + 9), file.begin() + long(at + p.payload), 0xFF);
        ++stripped;
    }
    ASSERT_EQ(stripped, 1);
    const PSStreamInfo info = Index(file);
    Collector c = Parse(file, info, 0, info.firstGop.firstPts);
    ASSERT_EQ(c.meta.size(), pts.size());
    for (size_t n = 0; n < pts.size(); ++n) {
        const MetaHeader h = HeaderOf(c.meta[n]);
        EXPECT_EQ(h.relativePts, pts[n] - pts[0]) << "frame " << n;
        EXPECT_EQ(c.meta[n].time, (pts[n] - info.firstGop.firstPts + 4) * 1000 / 9) << "frame " << n;
    }
}

TEST(PsParser, CameraRecordsGoWithTheirGopsFrames)
{
    for (const char* name : {"ntsc_ari.MOD", "ntsc_ari_gop3.MOD", "pal_ari_pts.MOD"}) {
        const std::string path = Variant(name);
        auto file = ReadAll(path);
        const PSStreamInfo info = Index(file);
        Collector c = Parse(file, info, 0, info.firstGop.firstPts, 0);
        const auto packets = ProbeVideoPackets(path);
        const auto gopOf = CodedGopOfDisplayFrames(packets);
        const int first = std::string(name) == "ntsc_ari_gop3.MOD" ? 3 : 0;
        ASSERT_EQ(c.meta.size(), gopOf.size()) << name;
        for (size_t n = 0; n < gopOf.size(); ++n) {
            const int g = gopOf[n];
            const MetaHeader h = HeaderOf(c.meta[n]);
            if (g < first) {
                EXPECT_EQ(h.recordLength, 0) << name << " frame " << n;
                EXPECT_EQ(c.meta[n].bytes.size(), kMetaHeaderSize);
                continue;
            }
            ASSERT_EQ(h.recordLength, 247) << name << " frame " << n;
            ASSERT_EQ(c.meta[n].bytes.size(), kMetaSampleSize);
            const auto expect = RecordOf(ValuesOfGop(g));
            EXPECT_TRUE(std::equal(expect.begin(), expect.end(), c.meta[n].bytes.begin() + kMetaHeaderSize))
                << name << " frame " << n << " GOP " << g;
        }
    }
}

TEST(PsParser, RecordingBreakRestampsEveryLaterTimeStamp)
{
    // Two recordings one after the other: the second's clock starts again, the samples' times run on, the
    // second recording's first picture one frame after the first one's last.
    auto file = ReadAll(Variant("ntsc_cat.MOD"));
    const auto original = file;
    const PSStreamInfo info = Index(file);
    Collector c = Parse(file, info, 0, info.firstGop.firstPts);
    const int64_t dur = 3003;
    ASSERT_EQ(c.meta.size(), 600u);
    REFERENCE_TIME previous = -1;
    int64_t previousRelative = -1;
    int gaps = 0;
    for (size_t n = 0; n < c.meta.size(); ++n) {
        const MetaHeader h = HeaderOf(c.meta[n]);
        const REFERENCE_TIME t = c.meta[n].time.value();
        if (previous >= 0) {
            EXPECT_GT(t, previous) << n;
            EXPECT_EQ(h.relativePts - previousRelative, dur) << "one frame apart at " << n;
            if (h.relativePts - previousRelative > dur) ++gaps;
        }
        previous = t;
        previousRelative = h.relativePts;
    }
    EXPECT_EQ(gaps, 0) << "no gap at the break";
    // The second recording's PTS and DTS in the file bytes were rewritten with the offset.
    const size_t half = original.size() / 2;
    int rewritten = 0;
    for (size_t at = half; at + kPackSize <= file.size(); at += kPackSize) {
        PesPacket before, after;
        if (FirstPacket(std::span<const uint8_t>(original).subspan(at, kPackSize), before) != PacketStatus::Ok ||
            !before.hasPts)
            continue;
        FirstPacket(std::span<const uint8_t>(file).subspan(at, kPackSize), after);
        EXPECT_GT(after.pts, before.pts + 800000) << at;
        if (before.hasDts) {
            EXPECT_EQ(after.dts - after.pts, before.dts - before.pts) << at;
        }
        ++rewritten;
    }
    EXPECT_GT(rewritten, 200);
    // The records of the second recording are its own (dates one minute later).
    const MetaHeader last = HeaderOf(c.meta.back());
    EXPECT_EQ(last.recordLength, 247);
    const RecordDate d = RecordDateOf(c.meta.back().bytes.data() + kMetaHeaderSize);
    const GopValues v = ValuesOfGop(int(GopsOf(ProbeVideoPackets(Variant("ntsc_ari.MOD"))).size()) - 1, 60);
    EXPECT_EQ(d, (RecordDate{v.year, v.month, v.day, v.hour, v.minute, v.second, 0}));
}

TEST(PsParser, BreaksOfTheReferencePictures)
{
    // A recording break: 1,000,000 back to 50,000 with 3003 a frame makes the offset 953,003 (the P picture
    // one frame after the I picture); a jump of 9009 is none, one of 9010 is, forwards as backwards.
    struct Case {
        int64_t first, second, offset;
    };
    for (const Case k : {Case{1000000, 50000, 953003}, Case{100000, 109009, 0}, Case{100000, 90991, 0},
                         Case{100000, 109010, -6007}, Case{100000, 90990, 12013}}) {
        std::vector<uint8_t> file;
        for (auto pack : {VideoPack(kPictureI, 3, k.first, k.first - 3003, true), VideoPack(kPictureP, 3, k.second,
                                                                                             k.second - 3003)})
            file.insert(file.end(), pack.begin(), pack.end());
        PSStreamInfo info;
        info.frameDuration = 3003;
        info.firstVideoPts = k.first;
        Collector c;
        PSPackParser parser(info, c);
        parser.Begin(0, k.first);
        for (size_t at = 0; at < file.size(); at += kPackSize)
            parser.ProcessPack(std::span<uint8_t>(file).subspan(at, kPackSize), int64_t(at), {});
        EXPECT_EQ(parser.PtsOffset(), k.offset) << k.first << " -> " << k.second;
        PesPacket p;
        FirstPacket(std::span<const uint8_t>(file).subspan(kPackSize, kPackSize), p);
        EXPECT_EQ(p.pts, k.second + k.offset);
        EXPECT_EQ(p.dts, k.second - 3003 + k.offset);
    }
}

TEST(PsParser, RunsAudioStartAndCameraPacks)
{
    const int64_t d = 3003, i0 = 900000;
    std::array<uint8_t, 247> record{};
    record[2] = 0x7D; // a year, to tell it apart
    record[92] = 0xFF;
    std::vector<std::vector<uint8_t>> packs = {
        Ac3Pack(i0 - 6000, 40),            // before the GOP's first PTS: dropped
        VideoPack(kPictureI, 3, i0, i0 - d, true),
        Ac3Pack(-1, 0),                     // untimed and still waiting: dropped
        VideoPack(kPictureB, 2, i0 - 2 * d),
        Ac3Pack(i0 + 10, 1),                // the first audio: pointer 1, starts at payload + 4
        Ac3Pack(i0 + 2000, 100, 0x81),      // a second AC-3 stream: ignored
        VideoPack(kPictureB, 2, i0 - d),
        Ac3Pack(i0 + 3000, 50),             // later packets skip the 4-byte header whatever the pointer
        CameraPack(record.data()),          // emits the run I B B at once, its record goes with the next
        VideoPack(kPictureP, 3, i0 + 3 * d, i0),
        VideoPack(kPictureB, 2, i0 + d),
        VideoPack(kPictureB, 2, i0 + 2 * d),
    };
    std::vector<uint8_t> file;
    for (const auto& p : packs) file.insert(file.end(), p.begin(), p.end());
    PSStreamInfo info;
    info.frameDuration = d;
    info.frameRateCode = 4;
    info.firstVideoPts = i0;
    info.audioKind = kAudioAc3;
    Collector c;
    PSPackParser parser(info, c);
    parser.Begin(0, i0);
    for (size_t at = 0; at < file.size(); at += kPackSize)
        parser.ProcessPack(std::span<uint8_t>(file).subspan(at, kPackSize), int64_t(at), {});
    parser.EndOfFile(int64_t(file.size()));

    // Audio: two packets, the first one marked and at its first frame.
    ASSERT_EQ(c.audio.size(), 2u);
    EXPECT_TRUE(c.audio[0].newSegment);
    EXPECT_EQ(c.audio[0].time, (10 + 4) * 1000 / 9);
    EXPECT_EQ(c.audio[0].bytes[0], 0x0B);
    EXPECT_EQ(c.audio[0].bytes.size(), 600u - 4);
    EXPECT_FALSE(c.audio[1].newSegment);
    EXPECT_EQ(c.audio[1].bytes.size(), 600u - 4);

    // Meta: I B B sent at the camera pack as B B I (one and two frames before the I), with the camera
    // pack's end as the position reference and no record yet; then P B B at the end with the record.
    // Pictures before the file's first PTS count from the next turn of the 33-bit clock.
    ASSERT_EQ(c.meta.size(), 6u);
    const int64_t cameraEnd = 9 * int64_t(kPackSize);
    const int64_t iPack = int64_t(kPackSize);
    struct Expect {
        int64_t pts;
        int type;
        int32_t record;
    };
    const Expect e[6] = {{i0 - 2 * d, 3, 0},   {i0 - d, 3, 0},       {i0, 1, 0},
                         {i0 + d, 3, 247},     {i0 + 2 * d, 3, 247}, {i0 + 3 * d, 2, 247}};
    for (int k = 0; k < 6; ++k) {
        const MetaHeader h = HeaderOf(c.meta[size_t(k)]);
        EXPECT_EQ(h.storedPts, e[k].pts) << k;
        EXPECT_EQ(h.relativePts, e[k].pts - i0 + (e[k].pts < i0 ? kPtsWrap : 0)) << k;
        EXPECT_EQ(h.pictureType, e[k].type) << k;
        EXPECT_EQ(h.recordLength, e[k].record) << k;
        EXPECT_EQ(c.meta[size_t(k)].time, (e[k].pts - i0 + 4) * 1000 / 9) << k;
    }
    EXPECT_EQ(HeaderOf(c.meta[0]).estimatedPosition, std::max<int64_t>(0, iPack - (cameraEnd - iPack) * 2 / 3));
    EXPECT_EQ(HeaderOf(c.meta[2]).estimatedPosition, iPack);
    EXPECT_EQ(HeaderOf(c.meta[3]).recordPosition, 8 * int64_t(kPackSize));
    EXPECT_EQ(c.meta[3].bytes[kMetaHeaderSize + 2], 0x7D);
}

TEST(PsParser, PresentationStartsAtTheChosenFrame)
{
    // Started at frame 4 of the second GOP: earlier pictures of the GOP are stamped before 0.
    const std::string path = Media("ps_ntsc.MOD");
    auto file = ReadAll(path);
    const PSStreamInfo info = Index(file);
    const auto gops = GopsOf(ProbeVideoPackets(path));
    Collector c = Parse(file, info, 4, gops[1].firstPts, gops[1].start);
    ASSERT_FALSE(c.meta.empty());
    int zeroAt = -1;
    for (size_t n = 0; n < c.meta.size(); ++n) {
        const MetaHeader h = HeaderOf(c.meta[n]);
        EXPECT_EQ(c.meta[n].time, (h.storedPts - 4 * 3003 - gops[1].firstPts + 4) * 1000 / 9);
        if (zeroAt < 0 && c.meta[n].time >= 0) zeroAt = int(n);
    }
    ASSERT_GE(zeroAt, 0);
    EXPECT_EQ(HeaderOf(c.meta[size_t(zeroAt)]).storedPts, gops[1].firstPts + 4 * 3003);
    ASSERT_TRUE(c.video[0].time.has_value());
    EXPECT_EQ(*c.video[0].time, (gops[1].firstPts - 4 * 3003 - gops[1].firstPts + 4) * 1000 / 9);
}

TEST(PsParser, EveryPictureStartsAVideoSampleWithItsOwnTime)
{
    // Small pictures share packs: each picture's start code begins a sample stamped with that picture's
    // time, as the decoder gives a picture the time of the sample its start code lies in. Started at frame
    // 4 of the second GOP, an open one.
    const std::string path = MakeShortClip(kNtscOpen);
    auto file = ReadAll(path);
    const PSStreamInfo info = Index(file);
    const auto packets = ProbeVideoPackets(path);
    const auto gops = GopsOf(packets);
    ASSERT_GE(gops.size(), 3u);
    const int64_t gopPts = gops[1].firstPts, dur = info.frameDuration;
    Collector c = Parse(file, info, 4, gopPts, gops[1].start);

    // The deliveries as samples: a timed one starts a sample, an untimed one continues it.
    std::vector<uint8_t> stream;
    std::vector<size_t> sampleOf; // for each byte
    std::vector<std::optional<REFERENCE_TIME>> sampleTime;
    for (const Delivered& d : c.video) {
        if (d.time || sampleTime.empty()) sampleTime.push_back(d.time);
        stream.insert(stream.end(), d.bytes.begin(), d.bytes.end());
        sampleOf.insert(sampleOf.end(), d.bytes.size(), sampleTime.size() - 1);
    }
    // The pictures from the second GOP's I picture on, in coded order, and their start codes.
    const auto first =
        std::find_if(packets.begin(), packets.end(), [&](const ProbePacket& p) { return p.pts == gopPts; });
    ASSERT_NE(first, packets.end());
    std::vector<size_t> starts;
    for (size_t at = FindStartCode(stream, 0x00); at != npos; at = FindStartCode(stream, 0x00, at + 4))
        starts.push_back(at);
    ASSERT_EQ(starts.size(), size_t(packets.end() - first));
    int shared = 0;
    for (size_t k = 0; k < starts.size(); ++k) {
        const int64_t pts = first[long(k)].pts;
        if (pts < gopPts) continue; // the open GOP's leading pictures: never shown
        const size_t sample = sampleOf[starts[k]];
        EXPECT_EQ(sampleTime[sample], std::optional<REFERENCE_TIME>((pts - 4 * dur - gopPts + 4) * 1000 / 9)) << k;
        shared += k > 0 && sampleOf[starts[k - 1]] == sample;
    }
    // The clip has pictures that share a pack.
    size_t packsWithTwo = 0;
    for (size_t at = size_t(gops[1].start); at + kPackSize <= file.size(); at += kPackSize) {
        PesPacket p;
        const auto pack = std::span<const uint8_t>(file).subspan(at, kPackSize);
        if (FirstPacket(pack, p) != PacketStatus::Ok || p.streamId != kStreamVideo) continue;
        const auto payload = pack.subspan(p.payload, p.PayloadSize());
        packsWithTwo += ForEachPictureStart(payload, {}, [](const PictureStart&) {}) > 1;
    }
    EXPECT_GT(packsWithTwo, 2u);
    EXPECT_EQ(shared, 0);
}


// The OpenDML AVI writer, checked by reading its files back with our reader and with FFmpeg.
#include <QFile>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "tests/platform/avi/AviTestUtil.h"

using namespace vokt;
using namespace vokt::test;

namespace {

uint32_t Le32(const std::vector<uint8_t>& b, size_t at)
{
    return uint32_t(b[at]) | (uint32_t(b[at + 1]) << 8) | (uint32_t(b[at + 2]) << 16) | (uint32_t(b[at + 3]) << 24);
}

// Where the header editors look for the placeholder: from byte 164 (just past the first stream
// header) chunk by chunk through the rest of the header list and the top level of the first RIFF.
// Returns {offset, total size} or {0, 0}.
std::pair<uint64_t, uint32_t> FindPlaceholderLikeTheEditor(const std::vector<uint8_t>& file)
{
    if (file.size() < 164) return {0, 0};
    const uint64_t riffEnd = ((uint64_t(Le32(file, 4)) + 1) & ~1ull) + 8;
    uint64_t counted = uint64_t(Le32(file, 16)) + 20;
    uint64_t pos = 164;
    while (counted < riffEnd && pos + 16 <= file.size()) {
        const uint32_t id = Le32(file, pos);
        const uint32_t size = Le32(file, pos + 4);
        uint64_t step;
        if (id == MakeFourCC('L', 'I', 'S', 'T')) {
            if (Le32(file, pos + 8) == MakeFourCC('I', 'N', 'F', 'O') && Le32(file, pos + 12) == MakeFourCC('V', 'o', 'K', 't'))
                return {pos, ((size + 1) & ~1u) + 8};
            step = uint64_t(size) + 8;
        } else {
            step = ((uint64_t(size) + 1) & ~1ull) + 8;
        }
        pos += step;
        counted += step;
    }
    return {0, 0};
}

// The write system calls this process made so far.
long WriteCalls()
{
    QFile io(QStringLiteral("/proc/self/io"));
    if (!io.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : io.readAll().split('\n'))
        if (line.startsWith("syscw:")) return line.mid(6).trimmed().toLong();
    return -1;
}

std::vector<Frame> SomeFrames(const std::string& media, size_t n)
{
    auto frames = ReadDvFrames(Media(media));
    if (frames.size() > n) frames.resize(n);
    return frames;
}

} // namespace

// Both DV AVI types, both systems: FFmpeg reads them without a complaint, with every frame, and the
// frames and audio read back are the ones written. Each frame goes to the file in one write, together
// with the chunks before it (its chunk header, in type 2 the sound of the frame).
TEST(AviWriter, DvTypesAreReadByFfmpegAndOurReader)
{
    for (const char* media : {"dv625.dv", "dv525.dv"}) {
        const auto frames = ReadDvFrames(Media(media));
        ASSERT_GT(frames.size(), 50u);
        for (int type : {1, 2}) {
            SCOPED_TRACE(std::string(media) + " type " + std::to_string(type));
            const std::string path = ScratchDir("aviw_types") + "/t" + std::to_string(type) + ".avi";
            const long writesBefore = WriteCalls();
            ASSERT_GE(writesBefore, 0);
            ASSERT_TRUE(WriteDvAvi(path, frames, type));
            // The header, the index and the closing rewrites are a few more.
            EXPECT_LE(WriteCalls() - writesBefore, long(frames.size()) + 16);

            int rc = -1;
            const auto counts = FfprobePacketCounts(path, &rc);
            ASSERT_EQ(rc, 0);
            ASSERT_EQ(counts.size(), 2u); // type 1 is split into video and audio by FFmpeg too
            EXPECT_EQ(counts[0], long(frames.size()));
            EXPECT_EQ(FfmpegDecodeErrors(path, &rc), "");
            EXPECT_EQ(rc, 0);
            // FFmpeg's audio of our file equals its audio of the raw DV.
            EXPECT_TRUE(FfmpegPcm(path) == FfmpegPcm(Media(media)));

            avi::FileByteSource src;
            ASSERT_TRUE(src.Open(QString::fromStdString(path)));
            avi::AviReader r;
            ASSERT_TRUE(r.Open(src)) << r.Error();
            EXPECT_FALSE(r.UsedLegacyIndex());
            ASSERT_EQ(r.Streams().size(), size_t(type));
            EXPECT_EQ(r.Streams()[0].type, type == 1 ? avi::kFccIavs : avi::kFccVids);
            EXPECT_EQ(r.Streams()[0].length, frames.size());
            EXPECT_EQ(r.TotalFramesFirstRiff(), frames.size());
            EXPECT_EQ(r.TotalFramesOdml(), frames.size());
            EXPECT_EQ(r.Height(), frames[0].size() == dv::kFrameSize625 ? 576u : 480u);
            ASSERT_EQ(r.Streams()[0].chunks.size(), frames.size());
            std::vector<uint8_t> data;
            for (size_t i = 0; i < frames.size(); ++i) {
                ASSERT_TRUE(r.ReadChunk(0, i, data));
                ASSERT_TRUE(data == frames[i]) << "frame " << i;
            }
            if (type == 1) {
                const auto info = dv::MakeDvInfo(frames[0]);
                EXPECT_TRUE(std::equal(info.begin(), info.end(), r.Streams()[0].format.begin()));
            }
        }
    }
}

// The INFO placeholder: one top-level list right after the header list, of exactly the size asked
// for, found by the editors' walk, and replaceable in place without harming the file.
TEST(AviWriter, InfoPlaceholderSitsWhereTheEditorLooks)
{
    struct Case {
        size_t textChars;
        uint32_t expectTotal;
    };
    // 139 characters: the fixed 160-byte placeholder; 87: the 108-byte one; 99 and 107: requests of
    // 120 and 118 bytes (the latter 10 bytes longer, as the size rule allows).
    const Case cases[] = {{139, 160}, {87, 108}, {99, 120}, {107, 128}};
    const auto frames = SomeFrames("dv625.dv", 10);
    for (const auto& c : cases) {
        for (int type : {1, 2}) {
            SCOPED_TRACE(std::to_string(c.textChars) + " chars, type " + std::to_string(type));
            const std::string path = ScratchDir("aviw_info") + "/p.avi";
            ASSERT_TRUE(WriteDvAvi(path, frames, type, std::string(c.textChars, '*')));
            auto file = ReadAll(path);
            const auto [pos, total] = FindPlaceholderLikeTheEditor(file);
            ASSERT_NE(pos, 0u);
            EXPECT_EQ(total, c.expectTotal);
            EXPECT_EQ(Le32(file, pos + 16), c.textChars + 1);
            EXPECT_EQ(file[pos + 20 + c.textChars], 0);

            // Top level of the first RIFF: header list, the INFO list, then the data.
            avi::FileByteSource src;
            ASSERT_TRUE(src.Open(QString::fromStdString(path)));
            avi::AviReader r;
            ASSERT_TRUE(r.Open(src)) << r.Error();
            const auto& top = r.TopChunks();
            ASSERT_GE(top.size(), 4u);
            EXPECT_EQ(top[0].listType, MakeFourCC('h', 'd', 'r', 'l'));
            EXPECT_EQ(top[1].listType, MakeFourCC('I', 'N', 'F', 'O'));
            EXPECT_EQ(top[1].offset, pos);
            EXPECT_EQ(top[1].size + 8, c.expectTotal);
            EXPECT_EQ(top[2].id, MakeFourCC('J', 'U', 'N', 'K'));
            EXPECT_EQ(top[3].listType, MakeFourCC('m', 'o', 'v', 'i'));

            if (total == 108) {
                // The editor's "vprp" insertion: the bytes from the end of the first stream list up to
                // the placeholder move 108 bytes on, over it; the list sizes grow by 108.
                const uint64_t streamEnd = uint64_t(Le32(file, 92)) + 96;
                std::vector<uint8_t> moved(file.begin() + long(streamEnd), file.begin() + long(pos));
                std::vector<uint8_t> vprp;
                auto put = [&](const char* s4) { vprp.insert(vprp.end(), s4, s4 + 4); };
                put("vprp");
                PutLe32(vprp, 100);
                for (uint32_t v : {0u, 0u, 25u, 720u, 576u, (4u << 16) | 3u, 720u, 576u, 2u, 288u, 720u, 288u, 720u,
                                   0u, 0u, 0u, 0u, 288u, 720u, 288u, 720u, 0u, 0u, 0u, 288u})
                    PutLe32(vprp, v);
                ASSERT_EQ(vprp.size(), 108u);
                std::copy(vprp.begin(), vprp.end(), file.begin() + long(streamEnd));
                std::copy(moved.begin(), moved.end(), file.begin() + long(streamEnd) + 108);
                auto add108 = [&](size_t at) {
                    const uint32_t v = Le32(file, at) + 108;
                    for (int i = 0; i < 4; ++i) file[at + size_t(i)] = uint8_t(v >> (8 * i));
                };
                add108(16);
                add108(92);
                ASSERT_TRUE(WriteAll(path, file));
                int rc = -1;
                const auto counts = FfprobePacketCounts(path, &rc);
                EXPECT_EQ(rc, 0);
                ASSERT_FALSE(counts.empty());
                EXPECT_EQ(counts[0], long(frames.size()));
                EXPECT_EQ(FfmpegDecodeErrors(path), "");
                avi::FileByteSource moved2;
                ASSERT_TRUE(moved2.Open(QString::fromStdString(path)));
                avi::AviReader r2;
                ASSERT_TRUE(r2.Open(moved2)) << r2.Error();
                EXPECT_EQ(r2.Streams().size(), size_t(type));
                EXPECT_EQ(r2.Streams()[0].chunks.size(), frames.size());
            }
            if (total == 160) {
                // The editor's replacement: a "Tdat" list of the same size.
                std::vector<uint8_t> tdat;
                auto put = [&](const char* s) { tdat.insert(tdat.end(), s, s + 4); };
                put("LIST");
                PutLe32(tdat, 152);
                put("Tdat");
                for (auto [tag, n] : {std::pair{"tc_O", 18}, {"tc_A", 18}, {"rn_O", 40}, {"rn_A", 40}}) {
                    put(tag);
                    PutLe32(tdat, uint32_t(n));
                    std::string text = tag[0] == 't' ? "10:20:30:05" : "";
                    text.resize(size_t(n), '\0');
                    tdat.insert(tdat.end(), text.begin(), text.end());
                }
                ASSERT_EQ(tdat.size(), 160u);
                std::copy(tdat.begin(), tdat.end(), file.begin() + long(pos));
                ASSERT_TRUE(WriteAll(path, file));
                int rc = -1;
                const auto counts = FfprobePacketCounts(path, &rc);
                EXPECT_EQ(rc, 0);
                ASSERT_FALSE(counts.empty());
                EXPECT_EQ(counts[0], long(frames.size()));
                EXPECT_EQ(FfmpegDecodeErrors(path), "");
            }
        }
    }

    // No entries, no list.
    const std::string path = ScratchDir("aviw_info") + "/none.avi";
    ASSERT_TRUE(WriteDvAvi(path, frames, 1));
    EXPECT_EQ(FindPlaceholderLikeTheEditor(ReadAll(path)).first, 0u);
}

// A small RIFF limit makes many "AVIX" extensions: every frame stays reachable through the OpenDML
// indexes, and the legacy index covers exactly the first RIFF.
TEST(AviWriter, ExtensionRiffsKeepEveryFrameReachable)
{
    const auto frames = SomeFrames("dv525.dv", 100);
    const std::string dir = ScratchDir("aviw_riffs");
    const std::string path = dir + "/riffs.avi";
    ASSERT_TRUE(WriteDvAvi(path, frames, 2, "", 2u << 20));

    avi::FileByteSource src;
    ASSERT_TRUE(src.Open(QString::fromStdString(path)));
    avi::AviReader r;
    ASSERT_TRUE(r.Open(src)) << r.Error();
    int riffs = 0;
    uint64_t idx1Size = 0;
    for (const auto& t : r.TopChunks()) {
        riffs = std::max(riffs, t.riff + 1);
        if (t.id == MakeFourCC('i', 'd', 'x', '1')) idx1Size = t.size;
    }
    EXPECT_GE(riffs, 6);
    const uint32_t firstRiffFrames = r.TotalFramesFirstRiff();
    EXPECT_LT(firstRiffFrames, frames.size());
    // Audio and video chunks of the first RIFF (the audio of the next frame may have come first).
    EXPECT_GE(idx1Size, 16u * 2 * firstRiffFrames);
    EXPECT_LE(idx1Size, 16u * (2 * firstRiffFrames + 1));
    EXPECT_EQ(r.TotalFramesOdml(), frames.size());
    ASSERT_EQ(r.Streams()[0].chunks.size(), frames.size());
    std::vector<uint8_t> data;
    ASSERT_TRUE(r.ReadChunk(0, frames.size() - 1, data));
    EXPECT_TRUE(data == frames.back());

    int rc = -1;
    const auto counts = FfprobePacketCounts(path, &rc);
    ASSERT_EQ(counts.size(), 2u);
    EXPECT_EQ(counts[0], long(frames.size()));
    EXPECT_EQ(FfmpegDecodeErrors(path), "");
    const std::string raw = dir + "/src.dv";
    ASSERT_TRUE(WriteAll(raw, Concat(frames)));
    EXPECT_EQ(VideoFrameHashes(path), VideoFrameHashes(raw));
    EXPECT_TRUE(FfmpegPcm(path) == FfmpegPcm(raw));
}

// A type-2 file past 1 GiB: OpenDML index valid for FFmpeg, and the last frame (different from the
// others) is found by a seek through the index.
TEST(AviWriter, LargeType2FileHasValidOpenDmlIndex)
{
    const auto frames = ReadDvFrames(Media("dv625.dv"));
    const Frame& filler = frames[0];
    const Frame& last = frames[60];
    const auto fmt = dv::ReadAudioFormat(filler);
    std::vector<int16_t> pcm;
    ASSERT_TRUE(dv::DecodeAudio(filler, fmt, 0, pcm));
    const size_t perFrame = filler.size() + pcm.size() * 2 + 16;
    const size_t count = size_t((1100ull << 20) / perFrame) + 1;

    const std::string dir = ScratchDir("aviw_large");
    const std::string path = dir + "/large.avi";
    {
        avi::FileByteSink sink;
        ASSERT_TRUE(sink.Open(QString::fromStdString(path)));
        avi::AviWriter w(sink);
        w.AddStream(DvVideoStream(filler));
        w.AddStream(PcmStream(fmt.sampleRate));
        ASSERT_TRUE(w.Start());
        for (size_t i = 0; i < count; ++i) {
            ASSERT_TRUE(w.WriteChunk(1, reinterpret_cast<const uint8_t*>(pcm.data()), uint32_t(pcm.size() * 2)));
            const Frame& f = i + 1 == count ? last : filler;
            ASSERT_TRUE(w.WriteChunk(0, f.data(), uint32_t(f.size())));
        }
        ASSERT_TRUE(w.Finish());
        EXPECT_GE(w.RiffCount(), 2);
        EXPECT_GT(w.FileSize(), 1ull << 30);
        ASSERT_TRUE(sink.Commit());
    }
    int rc = -1;
    const auto counts = FfprobePacketCounts(path, &rc);
    EXPECT_EQ(rc, 0);
    ASSERT_EQ(counts.size(), 2u);
    EXPECT_EQ(counts[0], long(count));
    EXPECT_GE(counts[1], long(count)); // FFmpeg may cut PCM chunks into several packets

    const std::string lastRaw = dir + "/last.dv";
    ASSERT_TRUE(WriteAll(lastRaw, last));
    const auto expected = VideoFrameHashes(lastRaw);
    const double seek = double(count - 1) * 0.04;
    const auto got = VideoFrameHashes(path, "-ss " + std::to_string(seek), "-frames:v 1");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got, expected);

    avi::FileByteSource src;
    ASSERT_TRUE(src.Open(QString::fromStdString(path)));
    avi::AviReader r;
    ASSERT_TRUE(r.Open(src)) << r.Error();
    EXPECT_EQ(r.TotalFramesOdml(), count);
    EXPECT_LT(r.TotalFramesFirstRiff(), count);
    std::vector<uint8_t> data;
    ASSERT_TRUE(r.ReadChunk(0, count - 1, data));
    EXPECT_TRUE(data == last);
    std::remove(path.c_str());
}

// A sound stream that starts after the first picture says so in its header (in its own ticks, kept through
// an update of the stream's type): FFmpeg's first sound packet is that late.
TEST(AviWriter, SoundStreamStartsWhereItsHeaderSays)
{
    const auto frames = SomeFrames("dv625.dv", 10);
    const std::string path = ScratchDir("aviw_start") + "/late.avi";
    avi::FileByteSink sink;
    ASSERT_TRUE(sink.Open(QString::fromStdString(path)));
    avi::AviWriter w(sink);
    w.AddStream(DvVideoStream(frames[0]));
    const avi::AviStreamInfo pcm = PcmStream(48000);
    const int sound = w.AddStream(pcm);
    ASSERT_TRUE(w.Start());
    const std::vector<uint8_t> silence(1920 * 4, 0);
    for (const auto& f : frames) {
        ASSERT_TRUE(w.WriteChunk(sound, silence.data(), uint32_t(silence.size())));
        ASSERT_TRUE(w.WriteChunk(0, f.data(), uint32_t(f.size())));
    }
    ASSERT_TRUE(w.SetStreamStart(sound, 2400)); // 50 ms of 48 kHz frames
    ASSERT_TRUE(w.UpdateStream(sound, pcm));
    ASSERT_TRUE(w.Finish());
    ASSERT_TRUE(sink.Commit());
    const auto first = [&](const char* stream) {
        return std::atof(RunCommand("ffprobe -v error -select_streams " + std::string(stream) +
                                    " -read_intervals %+#1 -show_entries packet=pts_time -of csv=p=0 '" + path + "'")
                             .c_str());
    };
    EXPECT_DOUBLE_EQ(first("v:0"), 0.0);
    EXPECT_NEAR(first("a:0"), 0.050, 1e-6);
}

TEST(AviWriter, EmptyFileIsStillValid)
{
    const auto frames = SomeFrames("dv625.dv", 1);
    const std::string path = ScratchDir("aviw_empty") + "/empty.avi";
    avi::FileByteSink sink;
    ASSERT_TRUE(sink.Open(QString::fromStdString(path)));
    avi::AviWriter w(sink);
    w.AddStream(DvType1Stream(frames[0]));
    w.AddInfoChunk(MakeFourCC('V', 'o', 'K', 't'), std::string(139, 'v'));
    ASSERT_TRUE(w.Start());
    ASSERT_TRUE(w.Finish());
    ASSERT_TRUE(sink.Commit());
    int rc = -1;
    FfprobePacketCounts(path, &rc);
    EXPECT_EQ(rc, 0);
    avi::FileByteSource src;
    ASSERT_TRUE(src.Open(QString::fromStdString(path)));
    avi::AviReader r;
    ASSERT_TRUE(r.Open(src)) << r.Error();
    EXPECT_TRUE(r.Streams()[0].chunks.empty());
    EXPECT_EQ(FindPlaceholderLikeTheEditor(ReadAll(path)).second, 160u);
}

namespace {

// Takes the first `limit` bytes, then reports a full disk.
class FullDiskSink : public avi::ByteSink {
public:
    explicit FullDiskSink(uint64_t limit) : m_limit(limit) {}
    bool WriteAt(uint64_t pos, const uint8_t*, size_t size) override { return pos + size <= m_limit; }

private:
    uint64_t m_limit;
};

} // namespace

TEST(AviWriter, WriteFailureIsReportedAndSticks)
{
    const auto frames = SomeFrames("dv625.dv", 40);
    FullDiskSink sink(3u << 20);
    avi::AviWriter w(sink);
    w.AddStream(DvType1Stream(frames[0]));
    ASSERT_TRUE(w.Start());
    bool failed = false;
    for (int round = 0; round < 3 && !failed; ++round)
        for (const auto& f : frames)
            if (!w.WriteChunk(0, f.data(), uint32_t(f.size()))) {
                failed = true;
                break;
            }
    EXPECT_TRUE(failed || !w.Finish());
    EXPECT_FALSE(w.WriteChunk(0, frames[0].data(), uint32_t(frames[0].size())));

    // Nothing may be added once started; streams need a start first.
    avi::AviWriter w2(sink);
    EXPECT_FALSE(w2.Start()); // no stream
    EXPECT_FALSE(w2.WriteChunk(0, frames[0].data(), 10));
}

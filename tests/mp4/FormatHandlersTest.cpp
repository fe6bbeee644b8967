/*
 * Checks the handlers that turn stored MP4 samples into decoder input: a plain copy, byte-swapped
 * audio, a configuration block put in front, and H.264 length prefixes rewritten as start codes.
 * The unit tests wrap hand-built bytes in an in-memory movie, pass ReadSample an offset and a
 * size, and compare the returned length and the output; 0 is the failure result. OnStreamStart
 * makes the next sample carry the configuration, so its place in the call order matters. The final
 * test runs a real movie through the same calls and compares per-frame checksums from ffmpeg.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "mp4/FormatHandlers.h"
#include "mp4/MP4RawReader.h"
#include "mp4/Movie.h"
#include "tests/common/TestSupport.h"
#include "tests/mp4/Mp4TestFiles.h"

using namespace mp4test;

namespace
{

// A movie over bytes in memory: the handlers only use its ReadAt.
struct MemoryMovie {
    explicit MemoryMovie(Bytes bytes) : reader(std::move(bytes)), movie(Atom::CreateRoot(&reader)) {}
    // Must stay declared before movie: members are built in declaration order, and the movie's
    // root atom takes a pointer to this reader.
    MemoryAtomReader reader;
    CMP4Movie movie;
};

SharedBytes Shared(Bytes b)
{
    return std::make_shared<const std::vector<uint8_t>>(std::move(b));
}

Bytes Nal(size_t length, uint8_t fill)
{
    Bytes n;
    // The prefix counts only the payload, so Nal(100, 0x65) is 104 bytes long.
    mp4test::Put32(n, uint32_t(length));
    n.insert(n.end(), length, fill);
    return n;
}

// The MD5 column of ffmpeg's framemd5 output: one line per decoded frame.
std::vector<std::string> FrameMd5(const std::string &input)
{
    std::string out = vokt::test::RunCommand("ffmpeg -nostdin -v error " + input + " -f framemd5 - 2>/dev/null");
    std::vector<std::string> md5;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        // The checksum is the text after the last comma. Its leading padding stays in, which is
        // harmless because both sides of a comparison are cut the same way.
        md5.push_back(line.substr(line.rfind(',') + 1));
    }
    return md5;
}

} // namespace

TEST(mp4FormatHandlers, PassThroughSwapAndConfigurationInFront)
{
    MemoryMovie m({0, 1, 2, 3, 4, 5, 6});
    uint8_t out[64] = {};
    CoreAACHandler aac;
    EXPECT_EQ(aac.OutputBufferSize(300), 8192);
    EXPECT_EQ(aac.OutputBufferSize(9000), 9000);
    NoChangeHandler plain;
    EXPECT_EQ(plain.ReadSample(out, 64, &m.movie, 2, 3), 3);
    EXPECT_EQ(out[0], 2);
    EXPECT_EQ(plain.ReadSample(out, 2, &m.movie, 0, 3), 0) << "never written past the buffer";

    BigEndianAudioHandler be;
    ASSERT_EQ(be.ReadSample(out, 64, &m.movie, 0, 7), 6) << "an odd last byte is dropped";
    EXPECT_EQ(Bytes(out, out + 6), (Bytes{1, 0, 3, 2, 5, 4}));

    Bytes config(20, 0xC0);
    DivxHandler divx(Shared(config));
    // 20 configuration bytes plus 7 sample bytes make 27, the exact capacity the first sample
    // needs.
    EXPECT_EQ(divx.OutputBufferSize(7), 27);
    divx.OnStreamStart();
    ASSERT_EQ(divx.ReadSample(out, 64, &m.movie, 0, 7), 27);
    EXPECT_EQ(out[19], 0xC0);
    EXPECT_EQ(out[20], 0);
    EXPECT_EQ(out[26], 6);
    EXPECT_EQ(divx.ReadSample(out, 64, &m.movie, 0, 7), 7) << "only the first sample carries the configuration";
    EXPECT_EQ(out[0], 0);
    // Starting the stream again brings the configuration back, so the next read needs 27 bytes and
    // a capacity of 26 must fail.
    divx.OnStreamStart();
    EXPECT_EQ(divx.ReadSample(out, 26, &m.movie, 0, 7), 0) << "one byte too small for the first sample";
}

TEST(mp4FormatHandlers, H264LengthPrefixesBecomeStartCodes)
{
    Bytes sps(10, 0x67), pps(4, 0x68);
    Bytes sample = Cat({Nal(100, 0x65), Nal(50, 0x41)});
    MemoryMovie m(sample);
    H264ByteStreamHandler h(Shared(AvcC(sps, pps)));
    EXPECT_EQ(h.GetNalLengthSize(), 4);
    std::vector<uint8_t> out(size_t(h.OutputBufferSize(int32_t(sample.size()))));
    h.OnStreamStart();
    // The sets take 4 + 10 and 4 + 4 bytes, 22 in all; the two NALs take 104 and 54. That gives
    // 180, with start codes at 0, 14, 22 and 126, and 158 once the sets are gone.
    ASSERT_EQ(h.ReadSample(out.data(), int32_t(out.size()), &m.movie, 0, int32_t(sample.size())), 180);
    const Bytes startCode = {0, 0, 0, 1};
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), startCode);
    EXPECT_EQ(out[4], 0x67);
    EXPECT_EQ(Bytes(out.begin() + 14, out.begin() + 18), startCode);
    EXPECT_EQ(Bytes(out.begin() + 22, out.begin() + 26), startCode);
    EXPECT_EQ(out[26], 0x65);
    EXPECT_EQ(Bytes(out.begin() + 126, out.begin() + 130), startCode);
    EXPECT_EQ(h.ReadSample(out.data(), int32_t(out.size()), &m.movie, 0, int32_t(sample.size())), 158)
        << "later samples carry no parameter sets";

    H264ByteStreamHandler two(Shared(AvcC(sps, pps, 1)));
    EXPECT_EQ(two.OutputBufferSize(1000), 1000 + int32_t(AvcC(sps, pps).size()) + 24);
}

TEST(mp4FormatHandlers, H264DamagedLengthsAndParameterSetsFail)
{
    Bytes sps(10, 0x67), pps(4, 0x68);
    Bytes sample = Cat({Nal(100, 0x65), Nal(50, 0x41)});
    // The second length field starts at 4 + 100 = 104 and is big-endian, so index 107 is its
    // lowest byte.
    sample[107] = 60; // the second NAL claims 60 bytes where 50 remain
    MemoryMovie m(sample);
    std::vector<uint8_t> out(4096);
    H264ByteStreamHandler h(Shared(AvcC(sps, pps)));
    EXPECT_EQ(h.ReadSample(out.data(), 4096, &m.movie, 0, int32_t(sample.size())), 0);

    struct Case {
        const char *name;
        Bytes config;
        int32_t capacity;
    };
    Bytes overlong = AvcC(sps, pps);
    // Copied before the length byte below is changed, so this record has only the one defect of
    // its missing end.
    Bytes cut(overlong.begin(), overlong.end() - 2);
    overlong[7] = 200; // the sequence set claims more bytes than the record holds
    const Case cases[] = {
        {"set length past the record", overlong, 4096},
        {"record cut inside the picture set", cut, 4096},
        {"sets larger than the output", AvcC(sps, pps), 20},
        {"record too short for a length size", Bytes{1, 2, 3}, 4096},
    };
    // This 8-byte sample is well formed, so a 0 can only come from the configuration or the
    // capacity. The capacity of 20 is below the 22 bytes the two sets need.
    MemoryMovie good(Cat({Nal(4, 0x65)}));
    for (const Case &c : cases) {
        H264ByteStreamHandler bad(Shared(c.config));
        bad.OnStreamStart();
        EXPECT_EQ(bad.ReadSample(out.data(), c.capacity, &good.movie, 0, 8), 0) << c.name;
    }
}

// Every H.264 sample of the MP4 test file, turned into a start-code stream, decodes to the source's frames.
TEST(mp4FormatHandlers, AnnexBOutputDecodesToTheSameFrames)
{
    std::string path = vokt::test::Media("h264_aac.mp4");
    CMP4RawReader reader;
    ASSERT_EQ(reader.OpenFile(QString::fromStdString(path)), S_OK);
    CMP4Track *video = reader.GetVideoTrack();
    ASSERT_NE(video, nullptr);
    auto handler = video->GetFormat()->CreateHandler();
    CMP4SampleTable *table = video->GetSampleTable();
    std::vector<uint8_t> buf(size_t(handler->OutputBufferSize(table->GetLargestSampleSize())));
    std::string out = vokt::test::ScratchDir("mp4_annexb") + "/video.h264";
    std::ofstream file(out, std::ios::binary);
    // Called once before the loop, so the parameter sets stand only at the head of the file.
    handler->OnStreamStart();
    for (int i = 0; i < table->GetSampleCount(); ++i) {
        int32_t n = handler->ReadSample(buf.data(), int32_t(buf.size()), reader.GetMovie(),
                                        int64_t(table->GetSampleOffset(i)), table->GetSampleSize(i));
        ASSERT_GT(n, 0) << "sample " << i;
        file.write(reinterpret_cast<const char *>(buf.data()), n);
    }
    // Closing flushes the stream; ffmpeg opens the file by name next and must see all of it.
    file.close();
    std::vector<std::string> expected = FrameMd5("-i '" + path + "' -map 0:v");
    std::vector<std::string> actual = FrameMd5("-f h264 -i '" + out + "'");
    // Checked first because two empty lists, as from an ffmpeg that failed to run, would compare
    // equal.
    ASSERT_EQ(expected.size(), size_t(table->GetSampleCount()));
    EXPECT_EQ(actual, expected);
}

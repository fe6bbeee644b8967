// DV audio: reading the AAUX source pack and the shuffled samples, and writing them back.
#include <gtest/gtest.h>

#include "platform/dv/DvAudio.h"
#include "tests/common/TestSupport.h"
#include "tests/platform/dv/DvTestUtil.h"

using namespace vokt;
using namespace vokt::test;

namespace {

std::vector<int16_t> DecodeAll(const std::vector<Frame>& frames, int pair = 0)
{
    std::vector<int16_t> pcm;
    for (const auto& f : frames) {
        const auto fmt = dv::ReadAudioFormat(f);
        EXPECT_TRUE(dv::DecodeAudio(f, fmt, pair, pcm));
    }
    return pcm;
}

struct SourceCase {
    const char* name;
    bool fixture;
    int rate;
    int bits;
    int pairs;
};

} // namespace

// Our decoding of every frame equals FFmpeg's, for each rate, quantisation and system we meet.
TEST(DvAudio, DecodesLikeFfmpeg)
{
    const SourceCase cases[] = {
        {"dv625.dv", false, 48000, 16, 1},
        {"dv525.dv", false, 48000, 16, 1},
        {"dv625_32k.dv", false, 32000, 16, 1},
        {"dv/sony_good_quality.dv", true, 32000, 12, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.fixture ? Fixture(c.name) : Media(c.name);
        if (path.empty()) {
            std::cout << "camera fixture " << c.name << " is absent; case skipped\n";
            continue;
        }
        const auto frames = ReadDvFrames(path);
        ASSERT_FALSE(frames.empty());
        const auto fmt = dv::ReadAudioFormat(frames[0]);
        ASSERT_TRUE(fmt.valid);
        EXPECT_EQ(fmt.sampleRate, c.rate);
        EXPECT_EQ(fmt.bits, c.bits);
        EXPECT_EQ(fmt.pairs, c.pairs);
        const auto ours = DecodeAll(frames);
        const auto theirs = FfmpegPcm(path);
        ASSERT_EQ(ours.size(), theirs.size());
        EXPECT_TRUE(ours == theirs);
    }
}

// The truncated camera frame still tells its audio format; decoding refuses the short frame.
TEST(DvAudio, TruncatedCameraFrameIsRefused)
{
    VOKT_REQUIRE_FIXTURE(path, "dv/pal_16x9_truncated.dv");
    const auto bytes = ReadAll(path);
    const auto src = dv::FindAauxSource(bytes, 0, 6);
    ASSERT_TRUE(src.has_value());
    EXPECT_EQ(dv::SampleRateOfCode(src->smp()), 32000);
    EXPECT_EQ(src->quant(), 1);
    std::vector<int16_t> pcm;
    EXPECT_FALSE(dv::DecodeAudio(bytes, dv::ReadAudioFormat(bytes), 0, pcm));
    EXPECT_TRUE(pcm.empty());
}

TEST(DvAudio, TwelveBitCodesRoundTripAndStayOrdered)
{
    int previous = -40000;
    // Codes in signed order: 0x801 (most negative) .. 0xFFF, 0x000 .. 0x7FF.
    for (int signedCode = -2047; signedCode <= 2047; ++signedCode) {
        const uint16_t code = uint16_t(signedCode & 0xFFF);
        const int v = dv::Expand12(code);
        EXPECT_GT(v, previous) << "code " << code;
        previous = v;
        EXPECT_EQ(dv::Compress12(int16_t(v)), code);
    }
    // Values between codes round down to the code below.
    EXPECT_EQ(dv::Expand12(dv::Compress12(32767)), dv::Expand12(0x7FF));
    EXPECT_EQ(dv::Expand12(dv::Compress12(1001)), 1000);
    EXPECT_EQ(dv::Compress12(-32768), 0x801);
}

// Writing back the samples a frame holds gives the very same frame, for 16-bit and 12-bit audio.
TEST(DvAudio, ReencodingKeepsEveryByte)
{
    std::vector<std::string> paths = {Media("dv625.dv"), Media("dv525.dv"), Media("dv625_32k.dv")};
    if (auto sony = Fixture("dv/sony_good_quality.dv"); !sony.empty()) paths.push_back(sony);
    for (const auto& path : paths) {
        SCOPED_TRACE(path);
        auto frames = ReadDvFrames(path);
        frames.resize(std::min<size_t>(frames.size(), 12));
        for (const auto& original : frames) {
            const auto fmt = dv::ReadAudioFormat(original);
            std::vector<int16_t> pcm;
            ASSERT_TRUE(dv::DecodeAudio(original, fmt, 0, pcm));
            Frame copy = original;
            // Scramble the first pair's data so the bytes must come from the encoder.
            for (int s = 0; s < fmt.sequences / (fmt.bits == 12 ? 2 : 1); ++s)
                for (int k = 0; k < 9; ++k) copy[dv::AudioBlockOffset(s, k) + 40] ^= 0x5A;
            ASSERT_TRUE(dv::EncodeAudio(copy, pcm.data(), fmt.samples, fmt.sampleRate));
            ASSERT_TRUE(copy == original);
        }
    }
}

// Audio of another format replaces the frame's layout; FFmpeg reads what we wrote, and nothing but
// the audio bytes and source packs changed.
TEST(DvAudio, NewLayoutIsReadByFfmpeg)
{
    struct Case {
        const char* source;
        int rate;
        bool makeTwelveBit; // mark the source packs 12-bit 32 kHz first (a hand-built camera layout)
        int expectBits;
    };
    const Case cases[] = {
        {"dv625.dv", 32000, true, 12},   // 625/50 12-bit, which FFmpeg's encoder cannot make
        {"dv525.dv", 44100, false, 16},
        {"dv625_32k.dv", 48000, false, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        auto frames = ReadDvFrames(Media(c.source));
        frames.resize(25);
        std::vector<int16_t> written;
        for (size_t i = 0; i < frames.size(); ++i) {
            Frame& f = frames[i];
            const Frame before = f;
            const int seqs = dv::SequenceCount(f.size());
            if (c.makeTwelveBit) {
                for (int s = 0; s < seqs; ++s)
                    for (int k = 0; k < 9; ++k) {
                        uint8_t* p = &f[dv::AudioBlockOffset(s, k) + 3];
                        if (p[0] == dv::kPackAauxSource) p[4] = uint8_t((p[4] & 0xC0) | (2 << 3) | 1);
                    }
            }
            const int n = dv::NominalSamplesPerFrame(seqs, c.rate, int64_t(i));
            std::vector<int16_t> pcm(size_t(n) * 2);
            for (int j = 0; j < n; ++j) {
                pcm[2 * j] = int16_t((j * 37 + int(i) * 1000) % 20000 - 10000);
                pcm[2 * j + 1] = int16_t(-(j * 53) % 30000);
            }
            ASSERT_TRUE(dv::EncodeAudio(f, pcm.data(), n, c.rate));
            EXPECT_TRUE(CameraBytesEqual(f, before));
            const auto fmt = dv::ReadAudioFormat(f);
            ASSERT_TRUE(fmt.valid);
            EXPECT_EQ(fmt.bits, c.expectBits);
            EXPECT_EQ(fmt.samples, n);
            for (auto& v : pcm)
                if (c.expectBits == 12) v = dv::Expand12(dv::Compress12(v));
            written.insert(written.end(), pcm.begin(), pcm.end());
        }
        const std::string out = ScratchDir("dvaudio_layout") + "/out.dv";
        ASSERT_TRUE(WriteAll(out, Concat(frames)));
        std::vector<int16_t> ours;
        for (const auto& f : frames) ASSERT_TRUE(dv::DecodeAudio(f, dv::ReadAudioFormat(f), 0, ours));
        EXPECT_TRUE(ours == written);
        const auto theirs = FfmpegPcm(out);
        ASSERT_EQ(theirs.size(), written.size());
        EXPECT_TRUE(theirs == written);
    }
}

TEST(DvAudio, RefusesImpossibleInput)
{
    auto frames = ReadDvFrames(Media("dv625.dv"));
    Frame f = frames[0];
    std::vector<int16_t> pcm(4000, 0);
    EXPECT_FALSE(dv::EncodeAudio(f, pcm.data(), 1920, 22050));           // no DV rate
    EXPECT_FALSE(dv::EncodeAudio(f, pcm.data(), 1600, 48000));           // too few for 625/50
    EXPECT_FALSE(dv::EncodeAudio(f, pcm.data(), 1945, 48000));           // too many
    Frame shortFrame(f.begin(), f.begin() + 100000);
    EXPECT_FALSE(dv::EncodeAudio(shortFrame, pcm.data(), 1920, 48000));
    EXPECT_TRUE(f == frames[0]);

    // A frame without any source pack has no audio to read.
    Frame blank(dv::kFrameSize625, 0xFF);
    EXPECT_FALSE(dv::ReadAudioFormat(blank).valid);
    std::vector<int16_t> out;
    EXPECT_FALSE(dv::DecodeAudio(blank, dv::ReadAudioFormat(blank), 0, out));
}

TEST(DvAudio, NominalCountsFollowTheRate)
{
    struct Case {
        int seqs, rate;
        int64_t frames, total;
    };
    // Five 29.97 frames hold 8008 samples at 48 kHz; 25 frames one second at 25 fps.
    const Case cases[] = {{10, 48000, 5, 8008}, {10, 32000, 15, 16016}, {12, 44100, 25, 44100}, {12, 48000, 25, 48000}};
    for (const auto& c : cases) {
        int64_t sum = 0;
        const auto [min, max] = dv::SamplesPerFrameRange(c.seqs, c.rate);
        for (int64_t i = 0; i < c.frames; ++i) {
            const int n = dv::NominalSamplesPerFrame(c.seqs, c.rate, i);
            EXPECT_GE(n, min);
            EXPECT_LE(n, max);
            sum += n;
        }
        EXPECT_EQ(sum, c.total) << c.rate;
    }
}

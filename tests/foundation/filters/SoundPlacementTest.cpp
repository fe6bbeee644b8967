// The sound stage of every burn-in and overlay on sound that starts before the first picture: whatever of it
// is stamped before the picture's time is left out, whether it was held when the picture's time became known
// or came after; PCM to the sample frame, AC-3 kept as it is in whole frames counted from the first one that
// starts in the stream, other units kept as they are whole, each lasting until the next starts.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "foundation/SoundPlacement.h"
#include "tests/foundation/filters/FilterTestSupport.h"

using namespace filtertest;

namespace {

constexpr REFERENCE_TIME kMs = 10000;

CMediaType SoundType(const GUID& subtype, WORD tag, DWORD avgBytesPerSec, WORD blockAlign, WORD bits)
{
    CMediaType mt;
    mt.majortype = MEDIATYPE_Audio;
    mt.subtype = subtype;
    WAVEFORMATEX w;
    w.wFormatTag = tag;
    w.nChannels = 2;
    w.nSamplesPerSec = 48000;
    w.nAvgBytesPerSec = avgBytesPerSec;
    w.nBlockAlign = blockAlign;
    w.wBitsPerSample = bits;
    SetWaveFormat(mt, w);
    return mt;
}

// What went through the stage: every output sample, with the picture marked before the run or when the
// source fills sample `markAt`.
std::vector<CRecordingSink::Sample> Place(const CMediaType& type, std::vector<TestSample> samples,
                                          REFERENCE_TIME picture, std::optional<size_t> markAt)
{
    auto start = std::make_shared<CPictureStart>();
    auto* source = new CSampleListSource(type, std::move(samples));
    ComPtr<IBaseFilter> sourceHold(source);
    auto* stage = new CSoundPlacement(start);
    ComPtr<IBaseFilter> stageHold(stage);
    auto sink = WholeSampleSink();
    Graph g;
    EXPECT_EQ(g.Add(source, "source"), S_OK);
    EXPECT_EQ(g.Add(stage, "Sound placement"), S_OK);
    EXPECT_EQ(g.Add(sink.Get(), "sink"), S_OK);
    EXPECT_EQ(g.Connect(source, stage), S_OK);
    EXPECT_EQ(g.Connect(stage, sink.Get()), S_OK);
    if (!markAt) start->Mark(picture);
    else source->m_onFill = [&](size_t i) {
            if (i == *markAt) start->Mark(picture);
        };
    // Sound that ends before the picture would wait for it: the pictures end with the stream.
    const auto events = g.RunToEnd();
    EXPECT_TRUE(Saw(events, EC_COMPLETE));
    return sink->Samples();
}

// 16-bit stereo PCM whose every sample frame holds its own number, in samples of 10 ms from 0 on.
std::vector<TestSample> NumberedPcm(int count, bool firstTwoUntimed)
{
    std::vector<TestSample> out;
    for (int s = 0; s < count; ++s) {
        std::vector<uint8_t> bytes(480 * 4);
        for (uint32_t f = 0; f < 480; ++f) {
            const uint32_t n = uint32_t(s) * 480 + f;
            std::memcpy(bytes.data() + f * 4, &n, 4);
        }
        out.push_back(firstTwoUntimed && s < 2 ? Untimed(bytes) : Timed(bytes, s * 10 * kMs, (s + 1) * 10 * kMs));
    }
    return out;
}

// AC-3 of 192 kb/s (frames of 768 bytes, 32 ms) as a program stream's packets bring it: the stream starts
// 100 bytes before a frame, the first packet stamped with that frame's time (0) and the others not, 1000 bytes
// each. Each frame starts with its sync word and its number.
std::vector<TestSample> Ac3Packets()
{
    std::vector<uint8_t> stream(100, 0xEE);
    for (uint8_t frame = 0; frame < 12; ++frame) {
        std::vector<uint8_t> f(768, 0x55);
        f[0] = 0x0B, f[1] = 0x77, f[2] = frame;
        stream.insert(stream.end(), f.begin(), f.end());
    }
    std::vector<TestSample> out;
    for (size_t at = 0; at < stream.size(); at += 1000) {
        std::vector<uint8_t> packet(stream.begin() + ptrdiff_t(at),
                                    stream.begin() + ptrdiff_t(std::min(stream.size(), at + 1000)));
        out.push_back(at == 0 ? Timed(packet, 0, 1) : Untimed(packet));
    }
    return out;
}

// AAC as a movie's demultiplexer brings it: one unit of 1024 sample frames (21.3 ms) a sample, its number in
// its first byte, stamped with its start (and a stop one tick later, which says nothing).
std::vector<TestSample> AacUnits()
{
    std::vector<TestSample> out;
    for (int n = 0; n < 12; ++n) {
        const REFERENCE_TIME start = n * 1024 * 10000000LL / 48000;
        out.push_back(Timed({uint8_t(n), 0x21, 0x10}, start, start + 1));
    }
    return out;
}

uint32_t FrameNumber(const CRecordingSink::Sample& s, size_t at)
{
    uint32_t n = 0;
    std::memcpy(&n, s.data.data() + at, 4);
    return n;
}

} // namespace

TEST(SoundPlacement, PcmBeforeThePictureIsLeftOutHeldOrNot)
{
    struct Case {
        const char* name;
        std::optional<size_t> markAt; // the picture's time known when the source fills this sample
        bool firstTwoUntimed;
    };
    const Case cases[] = {
        {"known before the first sample", std::nullopt, false},
        {"known after four samples were held", 4, false},
        {"known before the first sample, whose time comes with the third", std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto out = Place(SoundType(MEDIASUBTYPE_PCM, WAVE_FORMAT_PCM, 192000, 4, 16),
                               NumberedPcm(20, c.firstTwoUntimed), 70 * kMs, c.markAt);
        ASSERT_FALSE(out.empty());
        // The sound from frame 3360 (70 ms) on, every frame once, in order, stamped from the picture's time.
        ASSERT_TRUE(out.front().hasTime) << "the first sound went on without a time";
        EXPECT_EQ(out.front().start, 70 * kMs);
        uint32_t next = 3360;
        for (const auto& s : out) {
            ASSERT_TRUE(s.hasTime);
            for (long at = 0; at + 4 <= s.length; at += 4) {
                ASSERT_EQ(FrameNumber(s, size_t(at)), next) << "sound before the picture went on";
                ++next;
            }
        }
        EXPECT_EQ(next, 20u * 480);
    }
}

TEST(SoundPlacement, SoundKeptAsItIsStartsWithTheUnitPlayingAtThePicture)
{
    struct Case {
        const char* name;
        CMediaType type;
        std::vector<TestSample> samples;
        REFERENCE_TIME picture;
        std::optional<size_t> markAt;
        std::vector<uint8_t> firstBytes; // of the first sample out
        REFERENCE_TIME firstTime;
        long bytesOut;
    };
    const CMediaType ac3 = SoundType(MEDIASUBTYPE_WAVE_DOLBY_AC3, WAVE_FORMAT_DOLBY_AC3, 24000, 1, 0);
    const CMediaType aac = SoundType(MEDIASUBTYPE_RAW_AAC1, WAVE_FORMAT_RAW_AAC1, 16000, 1, 0);
    // Frames 0 to 2 end by 100 ms; frame 3 (96 to 128 ms) plays at the picture. Units 0 and 1 end by 50 ms.
    const REFERENCE_TIME unit2 = 2 * 1024 * 10000000LL / 48000;
    const Case cases[] = {
        {"AC-3, picture known first", ac3, Ac3Packets(), 100 * kMs, std::nullopt, {0x0B, 0x77, 3}, 96 * kMs, 9 * 768},
        {"AC-3, picture known after two packets", ac3, Ac3Packets(), 100 * kMs, 2, {0x0B, 0x77, 3}, 96 * kMs,
         9 * 768},
        {"AAC, picture known first", aac, AacUnits(), 50 * kMs, std::nullopt, {2, 0x21, 0x10}, unit2, 10 * 3},
        {"AAC, picture known after five units", aac, AacUnits(), 50 * kMs, 5, {2, 0x21, 0x10}, unit2, 10 * 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto out = Place(c.type, c.samples, c.picture, c.markAt);
        ASSERT_FALSE(out.empty());
        ASSERT_GE(out.front().data.size(), c.firstBytes.size());
        const auto& first = out.front().data;
        EXPECT_EQ(std::vector<uint8_t>(first.begin(), first.begin() + ptrdiff_t(c.firstBytes.size())), c.firstBytes);
        ASSERT_TRUE(out.front().hasTime);
        EXPECT_EQ(out.front().start, c.firstTime);
        long bytes = 0;
        for (const auto& s : out) bytes += s.length;
        EXPECT_EQ(bytes, c.bytesOut) << "units lost or kept";
    }
}

// "AVI Mux", "DV Splitter" and "DV Mux" in real graphs, built the way the DV jobs build them: raw DV
// -> type-1 AVI -> type-2 AVI -> raw DV keeps the camera data, FFmpeg reads both AVI types, and the
// INFO placeholder from the property bag lands where the header editors look.
#include <gtest/gtest.h>

#include "platform/avi/AviDvCatalogue.h"
#include "platform/avi/AviMuxFilter.h"
#include "platform/dv/DvFilters.h"
#include "platform/graph/FilterGraph.h"
#include "platform/graph/RecordingSink.h"
#include "tests/platform/avi/AviGraphUtil.h"
#include "tests/platform/avi/AviTestUtil.h"

using namespace vokt;
using namespace vokt::test;

namespace {

uint32_t Le32At(const std::vector<uint8_t>& b, size_t at)
{
    return uint32_t(b[at]) | (uint32_t(b[at + 1]) << 8) | (uint32_t(b[at + 2]) << 16) | (uint32_t(b[at + 3]) << 24);
}

} // namespace

TEST(AviDvGraph, FiltersAreInTheCatalogue)
{
    for (const auto& [clsid, name] : {std::pair{CLSID_AviDest, "AVI Mux"}, {CLSID_DVSplitter, "DV Splitter"},
                                      {CLSID_DVMux, "DV Mux"}}) {
        const auto entry = CFilterCatalogue::Instance().Find(clsid);
        ASSERT_TRUE(entry.has_value()) << name;
        EXPECT_EQ(entry->friendlyName, QString::fromLatin1(name));
        ComPtr<IBaseFilter> f;
        ASSERT_EQ(CoCreateInstance(clsid, f), S_OK) << name;
        CLSID got{};
        f->GetClassID(&got);
        EXPECT_EQ(got, clsid);
    }
}

// The DV splitter's outputs follow the format record: one audio output for two-channel audio, two for
// four-channel 12-bit audio, none when the record says there is none.
TEST(AviDvGraph, SplitterOutputsFollowTheFormatRecord)
{
    struct Case {
        std::array<uint8_t, 4> src0, src1;
        int audioPins;
    };
    const Case cases[] = {
        {{0xD8, 0x00, 0xE0, 0x80}, {0xD8, 0x01, 0xE0, 0x80}, 1}, // 48 kHz 16-bit
        {{0xCF, 0x30, 0xC0, 0xD1}, {0xCF, 0x3F, 0xC0, 0xD1}, 1}, // 12-bit, second pair empty
        {{0xD0, 0x30, 0xE0, 0xD1}, {0xD0, 0x31, 0xE0, 0xD1}, 2}, // 12-bit, four channels
        {{0xFF, 0xFF, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF, 0xFF}, 0}, // no audio
        {{0xD8, 0x0F, 0xE0, 0x80}, {0xD8, 0x0F, 0xE0, 0x80}, 0}, // audio mode 0xF
    };
    for (const auto& c : cases) {
        dv::DvInfoBytes info;
        info.fill(0xFF);
        std::copy(c.src0.begin(), c.src0.end(), info.begin());
        std::copy(c.src1.begin(), c.src1.end(), info.begin() + 8);
        std::fill(info.begin() + 24, info.end(), 0);
        EXPECT_EQ(dv::DvInfoAudioRate(info, 0) != 0, c.audioPins >= 1);
        EXPECT_EQ(dv::DvInfoAudioRate(info, 1) != 0, c.audioPins >= 2);
    }
}

// raw DV -> type 1 -> type 2 -> raw DV, each step a graph of its own.
TEST(AviDvGraph, RoundTripKeepsCameraData)
{
    const std::string dir = ScratchDir("avidv_graph_roundtrip");
    std::vector<std::string> sources = {Media("dv625.dv"), Media("dv525.dv"), Media("dv625_32k.dv"),
                                        MakeTwelveBit625(dir)};
    if (auto sony = Fixture("dv/sony_good_quality.dv"); !sony.empty())
        sources.push_back(sony);
    else
        std::cout << "camera fixture dv/sony_good_quality.dv is absent; 525/60 12-bit case skipped\n";
    for (const auto& source : sources) {
        SCOPED_TRACE(source);
        const auto original = ReadDvFrames(source);
        const std::string t1 = dir + "/t1.avi", t2 = dir + "/t2.avi", back = dir + "/back.dv";

        // Raw DV -> type 1 with the fixed 160-byte placeholder.
        ASSERT_EQ(ConvertRawToType1(source, t1, std::string(139, '*')), S_OK);
        // Type 1 -> type 2 through the DV splitter.
        ASSERT_EQ(ConvertType1ToType2(t1, t2), S_OK);
        for (const auto& avi : {t1, t2}) {
            int rc = -1;
            const auto counts = FfprobePacketCounts(avi, &rc);
            EXPECT_EQ(rc, 0);
            ASSERT_GE(counts.size(), 2u); // FFmpeg shows four-channel 12-bit audio as two streams
            EXPECT_EQ(counts[0], long(original.size()));
            EXPECT_EQ(FfmpegDecodeErrors(avi), "");
        }
        // Type 2 -> raw DV through the DV mux, recorded frame by frame.
        std::vector<Frame> frames;
        ASSERT_EQ(ConvertType2ToFrames(t2, &frames), S_OK);
        ASSERT_EQ(frames.size(), original.size());
        for (size_t i = 0; i < frames.size(); ++i) {
            size_t diff = 0;
            ASSERT_TRUE(CameraBytesEqual(frames[i], original[i], &diff)) << "frame " << i << " byte " << diff;
        }
        ASSERT_TRUE(WriteAll(back, Concat(frames)));
        const auto expected = FfmpegPcm(source);
        EXPECT_TRUE(FfmpegPcm(back) == expected);
        EXPECT_TRUE(FfmpegPcm(t2) == expected);
    }
}

// The property bag's INFO entry: a 160-byte list right after the header list, where the header
// editors find it, with the text given.
TEST(AviDvGraph, PropertyBagPlaceholderLandsInTheHeader)
{
    const std::string dir = ScratchDir("avidv_graph_info");
    for (const auto& [chars, total] : {std::pair{139, 160}, {87, 108}}) {
        const std::string out = dir + "/p.avi";
        std::string text;
        while (int(text.size()) < chars) text += "vokt";
        text.resize(size_t(chars));
        ASSERT_EQ(ConvertRawToType1(Media("dv625.dv"), out, text), S_OK);
        const auto file = ReadAll(out);
        avi::FileByteSource src;
        ASSERT_TRUE(src.Open(QString::fromStdString(out)));
        avi::AviReader r;
        ASSERT_TRUE(r.Open(src));
        ASSERT_GE(r.TopChunks().size(), 2u);
        const auto& info = r.TopChunks()[1];
        EXPECT_EQ(info.listType, MakeFourCC('I', 'N', 'F', 'O'));
        EXPECT_EQ(info.size + 8, uint32_t(total));
        EXPECT_EQ(Le32At(file, info.offset + 12), MakeFourCC('V', 'o', 'K', 't'));
        EXPECT_EQ(Le32At(file, info.offset + 16), uint32_t(chars + 1));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&file[info.offset + 20]), size_t(chars)), text);
    }
}

// Type 2 -> type 1 through the DV mux and the AVI mux, as the conversion graph does it; the AVI mux
// reports its position for the progress display.
TEST(AviDvGraph, Type2ToType1AndProgress)
{
    const std::string dir = ScratchDir("avidv_graph_t2t1");
    const std::string t1 = dir + "/t1.avi";
    LONGLONG position = -1;
    ASSERT_EQ(ConvertType2ToType1(Media("dv525_type2.avi"), t1, &position), S_OK);
    const auto frames = ReadDvFrames(Media("dv525.dv"));
    EXPECT_EQ(position, LONGLONG(frames.size()) * 1001 * 10000000 / 30000);
    int rc = -1;
    const auto counts = FfprobePacketCounts(t1, &rc);
    ASSERT_EQ(counts.size(), 2u);
    EXPECT_EQ(counts[0], long(frames.size()));
    EXPECT_EQ(FfmpegDecodeErrors(t1), "");
    EXPECT_TRUE(FfmpegPcm(t1) == FfmpegPcm(Media("dv525.dv")));
    avi::FileByteSource src;
    ASSERT_TRUE(src.Open(QString::fromStdString(t1)));
    avi::AviReader r;
    ASSERT_TRUE(r.Open(src));
    ASSERT_EQ(r.Streams().size(), 1u);
    EXPECT_EQ(r.Streams()[0].type, MakeFourCC('i', 'a', 'v', 's'));
    // The format record is the first frame's own, not the one made at connection.
    const auto info = dv::MakeDvInfo(frames[0]);
    EXPECT_TRUE(std::equal(info.begin(), info.end(), r.Streams()[0].format.begin()));
}

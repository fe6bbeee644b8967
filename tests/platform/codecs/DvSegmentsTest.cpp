// DV segments learnt from libavcodec and the encoder limited to some of them: a picture from the test
// media encoded whole and segment by segment gives the same bytes for every segment encoded.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>

#include "platform/codecs/DvSegments.h"
#include "platform/codecs/EncoderCore.h"
#include "tests/common/TestSupport.h"

using namespace vokt::codecs;
using vokt::test::Media;

namespace
{

// The first frame of a raw DV file, decoded by libavcodec.
FramePtr DecodeFirstDvFrame(const std::string &path)
{
    // The frame's size from the first header block's 50/60 flag.
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> frame(4);
    if (!in.read(reinterpret_cast<char *>(frame.data()), 4))
        return nullptr;
    frame.resize((frame[3] & 0x80) ? 144000 : 120000);
    if (!in.read(reinterpret_cast<char *>(frame.data()) + 4, std::streamsize(frame.size() - 4)))
        return nullptr;
    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_DVVIDEO);
    CodecContextPtr c(avcodec_alloc_context3(codec));
    PacketPtr p = MakePacket();
    FramePtr f = MakeFrame();
    if (!c || !p || !f || avcodec_open2(c.get(), codec, nullptr) < 0 || av_new_packet(p.get(), int(frame.size())) < 0)
        return nullptr;
    std::memcpy(p->data, frame.data(), frame.size());
    if (avcodec_send_packet(c.get(), p.get()) < 0 || avcodec_receive_frame(c.get(), f.get()) < 0)
        return nullptr;
    return f;
}

std::vector<uint8_t> EncodeDvPicture(CEncoderCore &enc, AVFrame *picture)
{
    std::vector<uint8_t> out;
    EXPECT_EQ(enc.Encode(picture, false, 0,
                         [&](const EncodedPacket &p) {
                             out.assign(p.data, p.data + p.size);
                             return S_OK;
                         }),
              S_OK);
    return out;
}

} // namespace

TEST(DvSegments, TheLearntMapCoversEveryPixelOnceAndTheEncoderCodesTheMarkedSegmentsAsWhole)
{
    struct Case {
        const char *media;
        int height;
        AVPixelFormat format;
        int items;
    };
    for (const Case &c :
         {Case{"dv625.dv", 576, AV_PIX_FMT_YUV420P, 12 * 27}, Case{"dv525.dv", 480, AV_PIX_FMT_YUV411P, 10 * 27}}) {
        SCOPED_TRACE(c.media);
        const auto map = CDvSegmentMap::For(720, c.height, c.format);
        ASSERT_NE(map, nullptr);
        EXPECT_EQ(map, CDvSegmentMap::For(720, c.height, c.format)); // learnt once
        ASSERT_EQ(map->Items(), c.items);
        // Five macroblocks of 256 pixels to an item, every 8 x 8 cell in exactly one.
        std::vector<int> cells(size_t(c.items), 0);
        for (int cy = 0; cy < c.height / 8; ++cy)
            for (int cx = 0; cx < 90; ++cx) {
                const int item = map->ItemOfCell(cx, cy);
                ASSERT_GE(item, 0);
                ASSERT_LT(item, c.items);
                ++cells[size_t(item)];
            }
        for (int n : cells)
            EXPECT_EQ(n, 20);
        // A rectangle marks the items under it, and only those.
        std::vector<uint8_t> mask = map->EmptyMask();
        map->MarkRect(mask, 17, 100, 18, 101);
        EXPECT_EQ(std::count(mask.begin(), mask.end(), uint8_t(1)), 1);
        EXPECT_EQ(mask[size_t(map->ItemOfCell(2, 12))], 1);
        map->MarkRect(mask, -50, -50, 0, 0); // outside: nothing
        EXPECT_EQ(std::count(mask.begin(), mask.end(), uint8_t(1)), 1);

        FramePtr picture = DecodeFirstDvFrame(Media(c.media));
        ASSERT_NE(picture, nullptr);
        ASSERT_EQ(picture->format, c.format);
        EncoderSetup setup;
        setup.encoder = "dvvideo";
        setup.width = 720;
        setup.height = c.height;
        setup.pixelFormat = c.format;
        setup.frameRate = c.height == 576 ? AVRational{25, 1} : AVRational{30000, 1001};
        setup.threads = 2;
        setup.segmentGate = true;
        CEncoderCore enc;
        ASSERT_EQ(enc.Open(setup), S_OK);
        const std::vector<uint8_t> whole = EncodeDvPicture(enc, picture.get());
        ASSERT_EQ(whole.size(), size_t(c.items / 27) * 12000);
        EXPECT_EQ(enc.LastSegmentsRun(), c.items);
        // Segments picked at random, a few masks: each encoded segment has the whole encode's bytes.
        std::mt19937 random(7);
        for (int share : {1, 4, 27}) {
            auto picked = std::make_shared<std::vector<uint8_t>>(map->EmptyMask());
            for (auto &m : *picked)
                m = random() % 27 < unsigned(share) ? 1 : 0;
            enc.SetSegmentMask(picked);
            const std::vector<uint8_t> part = EncodeDvPicture(enc, picture.get());
            ASSERT_EQ(part.size(), whole.size());
            EXPECT_EQ(enc.LastSegmentsRun(), std::count(picked->begin(), picked->end(), uint8_t(1)));
            for (int i = 0; i < c.items; ++i) {
                if (!(*picked)[size_t(i)])
                    continue;
                EXPECT_EQ(
                    std::memcmp(part.data() + DvSegmentOffset(i), whole.data() + DvSegmentOffset(i), kDvSegmentBytes),
                    0)
                    << "segment " << i << " of a share of " << share;
            }
        }
        // A mask that does not fit the frame codes every segment.
        enc.SetSegmentMask(std::make_shared<std::vector<uint8_t>>(size_t(c.items - 1), 0));
        EXPECT_EQ(EncodeDvPicture(enc, picture.get()), whole);
        EXPECT_EQ(enc.LastSegmentsRun(), c.items);
    }
    // Formats the segments are not learnt for get no map.
    EXPECT_EQ(CDvSegmentMap::For(720, 576, AV_PIX_FMT_YUV422P), nullptr);
    EXPECT_EQ(CDvSegmentMap::For(721, 576, AV_PIX_FMT_YUV420P), nullptr);
}

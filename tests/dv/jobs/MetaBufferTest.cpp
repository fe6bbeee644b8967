// The DV metadata buffer: pack tables of the first ten sequences, two queues emptied independently in
// grabbing order, and samples shorter than a frame.
#include <gtest/gtest.h>

#include "dv/DVMetaBuffer.h"
#include "platform/graph/MediaSample.h"
#include "tests/platform/dv/DvTestUtil.h"

using vokt::test::Media;
using vokt::test::ReadDvFrames;
using vokt::test::ReadFirstDvFrame;

namespace {

// Moves every subcode timecode pack of the frame out of sequences 0 to 9 (their places become empty).
void KeepTimecodeOnlyInLastSequences(std::vector<uint8_t>& f)
{
    for (size_t s = 0; s < f.size() / 12000; ++s)
        for (int b : {1, 2})
            for (int k = 0; k < 6; ++k) {
                uint8_t* p = &f[s * 12000 + size_t(b) * 80 + 6 + 8 * size_t(k)];
                if (p[0] == 0x13 && s < 10) std::fill(p, p + 5, 0xFF);
            }
    for (size_t s = 0; s < 10; ++s)
        for (int b : {3, 4, 5})
            for (int k = 0; k < 15; ++k) {
                uint8_t* p = &f[s * 12000 + size_t(b) * 80 + 3 + 5 * size_t(k)];
                if (p[0] == 0x13) std::fill(p, p + 5, 0xFF);
            }
}

} // namespace

TEST(DVMetaBuffer, QueuesGiveEveryFrameOnceInGrabbingOrder)
{
    const auto frames = ReadDvFrames(Media("dv625.dv"));
    CDVMetaBuffer buffer;
    buffer.AddFrameBytes(frames[0], 0, 1);
    EXPECT_EQ(buffer.TakeOldestEntry(), nullptr); // not initialised: nothing added
    buffer.Init();
    for (int i = 0; i < 5; ++i) buffer.AddFrameBytes(frames[size_t(i)], 10 + i, uint8_t(i % 2));

    // The output side runs ahead of the drawing side; each sees 10..14 in order.
    for (int i = 0; i < 3; ++i) {
        auto n = buffer.TakeOldestFrameNumber();
        ASSERT_TRUE(n);
        EXPECT_EQ(n->frameNumber, 10 + i);
        EXPECT_EQ(n->show, i % 2);
    }
    for (int i = 0; i < 5; ++i) {
        auto e = buffer.TakeOldestEntry();
        ASSERT_TRUE(e);
        EXPECT_EQ(e->frameNumber, 10 + i);
        EXPECT_TRUE(e->packs.Has(0x13));
        EXPECT_TRUE(e->packs.Has(0x62));
    }
    EXPECT_EQ(buffer.TakeOldestEntry(), nullptr);
    EXPECT_TRUE(buffer.HasFrameNumber()); // the other queue is untouched
    EXPECT_EQ(buffer.TakeOldestFrameNumber()->frameNumber, 13);

    buffer.RemoveAll();
    EXPECT_FALSE(buffer.Enabled());
    EXPECT_FALSE(buffer.HasFrameNumber());
    buffer.AddFrameBytes(frames[0], 99, 1);
    EXPECT_EQ(buffer.TakeOldestEntry(), nullptr);
}

TEST(DVMetaBuffer, PackTableReadsTheFirstTenSequencesOfWhatTheSampleHolds)
{
    auto frame = ReadFirstDvFrame(Media("dv625.dv"));
    ASSERT_EQ(frame.size(), 144000u);
    const auto whole = BuildMetaPackTable(frame);
    ASSERT_TRUE(whole.Has(0x13));
    // Every byte of an absent entry is 0xFF.
    EXPECT_EQ(whole.entry[0x70], (std::array<uint8_t, 5>{0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));

    KeepTimecodeOnlyInLastSequences(frame);
    EXPECT_FALSE(BuildMetaPackTable(frame).Has(0x13));
    EXPECT_TRUE(BuildMetaPackTable(frame).Has(0x62));

    // A short sample: only its whole sequences, and never past its end.
    const auto original = ReadFirstDvFrame(Media("dv625.dv"));
    ComPtr<IMemAllocator> alloc(new CMemAllocator());
    ALLOCATOR_PROPERTIES req, actual;
    req.cBuffers = 1;
    req.cbBuffer = 11999;
    req.cbAlign = 1;
    ASSERT_EQ(alloc->SetProperties(&req, &actual), S_OK);
    ASSERT_EQ(alloc->Commit(), S_OK);
    ComPtr<IMediaSample> s;
    ASSERT_EQ(alloc->GetBuffer(&s, nullptr, nullptr, 0), S_OK);
    BYTE* p = nullptr;
    s->GetPointer(&p);
    std::copy_n(original.begin(), 11999, p);
    s->SetActualDataLength(11999);
    CDVMetaBuffer buffer;
    buffer.Init();
    buffer.AddFrame(s.Get(), 7, 1);
    auto e = buffer.TakeOldestEntry();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->frameNumber, 7);
    for (int id = 0; id < 256; ++id) EXPECT_FALSE(e->packs.Has(uint8_t(id))) << id; // no whole sequence
    s = nullptr;
    alloc->Decommit();
}

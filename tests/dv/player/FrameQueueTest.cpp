// The DV frame ring between a producer and the writer graph's push source.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "dv/DVFrameQueue.h"
#include "tests/dv/player/PlayerTestSupport.h"
#include "tests/common/Waiting.h"

namespace {

// A 625/50 frame with a timecode pack in the subcode blocks of the given sequences, date/time packs and
// the VAUX source pack; every other pack place empty.
std::vector<uint8_t> MakeFrame(int hours, int minutes, int seconds, int frames, std::vector<int> tcSeq = {0},
                               bool withTime = true)
{
    std::vector<uint8_t> f(144000, 0xFF);
    auto bcd = [](int v) { return uint8_t(((v / 10) << 4) | (v % 10)); };
    for (int s : tcSeq)
        for (int b : {1, 2}) {
            uint8_t* p = &f[s * 12000 + b * 80 + 6];
            p[0] = 0x13;
            p[1] = bcd(frames);
            p[2] = bcd(seconds);
            p[3] = bcd(minutes);
            p[4] = bcd(hours);
        }
    uint8_t* v = &f[3 * 80 + 3];
    const uint8_t vsrc[5] = {0x60, 0xFF, 0xFF, 0x20, 0xFF};
    std::memcpy(v, vsrc, 5);
    const uint8_t date[5] = {0x62, 0xFF, 0x18, 0x05, 0x24};
    std::memcpy(v + 5, date, 5);
    if (withTime) {
        const uint8_t time[5] = {0x63, 0xFF, 0x15, 0x30, 0x14};
        std::memcpy(v + 10, time, 5);
    }
    return f;
}

} // namespace

TEST(DVFrameQueue, CreateBoundsAndFormat)
{
    CDVFrameQueue small;
    EXPECT_FALSE(small.Create(3));
    EXPECT_EQ(small.SlotCount(), 0);

    CDVFrameQueue q;
    ASSERT_TRUE(q.Create(500)); // more than the ring holds is capped
    EXPECT_EQ(q.SlotCount(), 300);

    struct Case {
        uint32_t size;
        uint32_t expect;
    } cases[] = {{0, 144000}, {288000, 144000}, {120000, 120000}, {144000, 144000}};
    for (const auto& c : cases) {
        q.SetFormat(c.size, 400000);
        EXPECT_EQ(q.FrameSize(), c.expect) << c.size;
    }
}

TEST(DVFrameQueue, FramesMarkersAndEndKeepTheirOrder)
{
    CDVFrameQueue q;
    ASSERT_TRUE(q.Create(8));
    q.SetFormat(144000, 400000);
    const auto a = MakeFrame(1, 2, 3, 4), b = MakeFrame(1, 2, 3, 5);
    q.Push(CDVFrameQueue::Frame, a.data(), 0);
    q.Push(CDVFrameQueue::SplitMarker, nullptr, 7);
    q.Push(CDVFrameQueue::Frame, b.data(), 0);
    q.Push(CDVFrameQueue::EndOfStream, nullptr, 0);
    q.Push(CDVFrameQueue::Frame, a.data(), 0); // after the end: ignored
    EXPECT_EQ(q.GetFilledCount(), 4u);

    std::vector<uint8_t> out(144000);
    int32_t type = -1;
    q.PopFrame(&type, out.data());
    EXPECT_EQ(type, CDVFrameQueue::Frame);
    EXPECT_EQ(out, a);

    // The owner looks at the marker without taking it, then drops it and starts the next file.
    uint8_t flag = 0;
    EXPECT_EQ(q.PopTimeout(&type, &flag, 100), 0u);
    EXPECT_EQ(type, CDVFrameQueue::SplitMarker);
    EXPECT_EQ(flag, 7);
    q.PopFrame(&type, out.data());
    EXPECT_EQ(type, CDVFrameQueue::SplitMarker);
    // The reader is inactive after a marker: the push source's next call ends its stream at once.
    q.PopFrame(&type, out.data());
    EXPECT_EQ(type, CDVFrameQueue::EndOfStream);
    q.GetLastEntry(&type, &flag);
    EXPECT_EQ(type, CDVFrameQueue::SplitMarker);
    EXPECT_EQ(flag, 7);

    q.StartReading();
    q.PopFrame(&type, out.data());
    EXPECT_EQ(type, CDVFrameQueue::Frame);
    EXPECT_EQ(out, b);
    q.PopFrame(&type, out.data());
    EXPECT_EQ(type, CDVFrameQueue::EndOfStream);
    EXPECT_TRUE(q.IsEnded());
    EXPECT_EQ(q.GetFilledCount(), 0u);
}

TEST(DVFrameQueue, PopTimeoutOnEmptyQueueTimesOut)
{
    CDVFrameQueue q;
    ASSERT_TRUE(q.Create(4));
    int32_t type = -1;
    uint8_t flag = 0;
    EXPECT_EQ(q.PopTimeout(&type, &flag, 50), CDVFrameQueue::kWaitTimeout);
    EXPECT_EQ(type, -1);
}

TEST(DVFrameQueue, PeeksReadTheNextFrameWithoutTakingIt)
{
    CDVFrameQueue q;
    ASSERT_TRUE(q.Create(4));
    q.SetFormat(144000, 400000);
    // Valid timecodes in sequences 0 and 7: after PopFrame the last block's pack is kept.
    auto f = MakeFrame(10, 20, 30, 5, {0});
    auto g = MakeFrame(11, 21, 31, 6, {7});
    for (size_t i = 0; i < 144000; ++i)
        if (g[i] == 0x13 && i % 12000 >= 80 && i % 12000 < 240 && i / 12000 == 7) {
            for (int k = 0; k < 5; ++k) f[i + k] = g[i + k];
        }
    q.Push(CDVFrameQueue::Frame, f.data(), 0);

    int32_t h = 0, m = 0, s = 0, fr = 0, drop = 5;
    uint8_t flag = 9;
    q.PeekTimecode(&h, &m, &s, &fr, &drop, &flag);
    EXPECT_EQ(std::vector<int>({h, m, s, fr, drop, flag}), std::vector<int>({10, 20, 30, 5, 0, 0}));
    int32_t y = 0, mo = 0, d = 0, hh = 0, mi = 0, ss = 0;
    q.PeekDateTime(&y, &mo, &d, &hh, &mi, &ss);
    EXPECT_EQ(std::vector<int>({y, mo, d, hh, mi, ss}), std::vector<int>({24, 5, 18, 14, 30, 15}));
    DVINFO info;
    q.PeekDVInfo(&info);
    EXPECT_EQ(info.dwDVVAuxSrc, 0xFF20FFFFu);
    EXPECT_EQ(info.dwDVVAuxCtl, 0xFFFD8003u); // the frame has no control pack: the 625/50 default
    EXPECT_EQ(info.dwDVAAuxSrc, 0xFFFFFFFFu);
    EXPECT_EQ(q.GetFilledCount(), 1u);

    std::vector<uint8_t> out(144000);
    int32_t type = -1;
    q.PopFrame(&type, out.data());
    const auto tc = q.GetLastTimecodePack();
    EXPECT_EQ(tc[0], 0x13);
    EXPECT_EQ(tc[4], 0x11); // the pack of sequence 7, the last block with a valid one

    // A date without a time gives nothing.
    const auto noTime = MakeFrame(1, 1, 1, 1, {0}, false);
    q.Push(CDVFrameQueue::Frame, noTime.data(), 0);
    q.PeekDateTime(&y, &mo, &d, &hh, &mi, &ss);
    EXPECT_EQ(std::vector<int>({y, mo, d, hh, mi, ss}), std::vector<int>(6, -1));
}

TEST(DVFrameQueue, AbortsWakeBlockedProducerAndConsumer)
{
    CDVFrameQueue q;
    ASSERT_TRUE(q.Create(4));
    q.SetFormat(144000, 400000);
    const auto f = MakeFrame(0, 0, 0, 0);
    for (int i = 0; i < 4; ++i) q.Push(CDVFrameQueue::Frame, f.data(), 0);
    std::atomic<bool> returned{false};
    std::atomic<pid_t> producerId{0};
    std::thread producer([&] {
        producerId = vokt::test::CurrentThreadId();
        q.Push(CDVFrameQueue::Frame, f.data(), 0); // the ring is full: blocks
        returned = true;
    });
    ASSERT_TRUE(vokt::test::WaitUntil([&] { return producerId != 0; }));
    EXPECT_TRUE(vokt::test::WaitUntilThreadSleeps(producerId));
    EXPECT_FALSE(returned);
    q.AbortWriter();
    producer.join();
    EXPECT_EQ(q.GetFilledCount(), 4u); // the aborted push queued nothing

    std::vector<uint8_t> out(144000);
    int32_t type = -1;
    for (int i = 0; i < 4; ++i) q.PopFrame(&type, out.data());
    std::atomic<pid_t> consumerId{0};
    std::thread consumer([&] {
        consumerId = vokt::test::CurrentThreadId();
        q.PopFrame(&type, out.data());
    });
    // Abort a reader that waits in the empty ring.
    ASSERT_TRUE(vokt::test::WaitUntil([&] { return consumerId != 0; }));
    EXPECT_TRUE(vokt::test::WaitUntilThreadSleeps(consumerId));
    q.AbortReader();
    consumer.join();
    EXPECT_EQ(type, CDVFrameQueue::EndOfStream);
}

// Whatever the batch (a file job's, capture's with its longer slice), every frame arrives once, whole
// and in order through the ring's reused buffers, a cut and the end keep their places, and a tail
// shorter than a batch with nothing after it still reaches a waiting reader.
TEST(DVFrameQueue, BatchedHandOverLosesAndHoldsNothing)
{
    struct Case {
        int batch;
        uint32_t sliceMs;
    } cases[] = {{1, CSemaphore::kBatchSliceMs}, {8, CSemaphore::kBatchSliceMs}, {5, 250}};
    for (const auto& c : cases) {
        const int batch = c.batch;
        SCOPED_TRACE("batch " + std::to_string(batch) + ", slice " + std::to_string(c.sliceMs) + " ms");
        CDVFrameQueue q;
        ASSERT_TRUE(q.Create(32, batch, c.sliceMs));
        q.SetFormat(144000, 400000);
        constexpr int kFrames = 200, kCutAfter = 77;
        std::thread producer([&] {
            for (int i = 0; i < kFrames; ++i) {
                const auto f = MakeFrame(0, i / 1500, i / 25 % 60, i % 25);
                q.Push(CDVFrameQueue::Frame, f.data(), 0);
                if (i + 1 == kCutAfter) q.Push(CDVFrameQueue::SplitMarker, nullptr, 1);
            }
            q.Push(CDVFrameQueue::EndOfStream, nullptr, 0);
        });
        std::vector<uint8_t> out(144000);
        int32_t type = -1;
        int got = 0;
        bool cutSeen = false;
        for (;;) {
            q.PopFrame(&type, out.data());
            if (type == CDVFrameQueue::SplitMarker) {
                EXPECT_EQ(got, kCutAfter);
                cutSeen = true;
                q.StartReading();
                continue;
            }
            if (type == CDVFrameQueue::EndOfStream) break;
            ASSERT_EQ(type, CDVFrameQueue::Frame);
            ASSERT_EQ(out, MakeFrame(0, got / 1500, got / 25 % 60, got % 25)) << "frame " << got;
            ++got;
        }
        producer.join();
        EXPECT_TRUE(cutSeen);
        EXPECT_EQ(got, kFrames);
        EXPECT_TRUE(q.IsEnded());

        // Three frames, fewer than a batch, and then nothing: the reader waiting for them gets them.
        q.StartWriting();
        q.StartReading();
        std::atomic<int> taken{0};
        std::thread consumer([&] {
            std::vector<uint8_t> frame(144000);
            int32_t t = -1;
            for (int i = 0; i < 3; ++i) {
                q.PopFrame(&t, frame.data());
                if (t == CDVFrameQueue::Frame) ++taken;
            }
        });
        const auto f = MakeFrame(1, 0, 0, 0);
        for (int i = 0; i < 3; ++i) q.Push(CDVFrameQueue::Frame, f.data(), 0);
        EXPECT_TRUE(vokt::test::WaitUntil([&] { return taken == 3; }));
        if (taken != 3) q.AbortReader();
        consumer.join();
    }
}

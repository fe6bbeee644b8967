// Frame processing fed frame by frame (no device, no clock): where splits fall, the pre-roll, a split
// request at a nearly full queue and the duration stop, on frames of a real DV file with patched packs.
#include <gtest/gtest.h>

#include <fstream>

#include "capture/CaptureGraph.h"
#include "dv/DVFrameQueue.h"
#include "platform/graph/MediaSample.h"
#include "tests/common/TestSupport.h"

using vokt::test::Media;

namespace {

// One 625-line DV frame: 12 sequences of 150 blocks of 80 bytes, 12 * 12000 = 144000.
constexpr size_t kFrame = 144000;

// Reads whole frames until a read comes up short, so an incomplete tail is dropped and a file that
// can't be opened gives an empty vector. The one buffer can be reused because push_back copies it.
std::vector<std::vector<uint8_t>> ReadFrames(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::vector<std::vector<uint8_t>> out;
    std::vector<uint8_t> v(kFrame);
    while (f.read(reinterpret_cast<char*>(v.data()), std::streamsize(kFrame))) out.push_back(v);
    return out;
}

// Packed BCD, tens in the high nibble: 24 becomes 0x24. It holds for values from 0 to 99.
uint8_t Bcd(int v) { return uint8_t(((v / 10) << 4) | (v % 10)); }

// Every pack with the identifier gets the data bytes through the function.
template <typename F> void PatchPacks(std::vector<uint8_t>& frame, uint8_t id, F&& f)
{
    for (size_t s = 0; s < frame.size() / 12000; ++s) {
        uint8_t* seq = frame.data() + s * 12000;
        // Subcode, blocks 1 and 2: six 8-byte groups each, where the pack starts 3 bytes into its
        // group, behind the 3-byte block ID.
        for (int b = 1; b <= 2; ++b)
            for (int k = 0; k < 6; ++k)
                if (seq[80 * b + 6 + 8 * k] == id) f(seq + 80 * b + 6 + 8 * k);
        // VAUX, blocks 3 to 5: 15 packs of 5 bytes stand back to back after the block ID.
        for (int b = 3; b <= 5; ++b)
            for (int k = 0; k < 15; ++k)
                if (seq[80 * b + 3 + 5 * k] == id) f(seq + 80 * b + 3 + 5 * k);
        // Audio blocks come one in every 16, from block 6 to block 134, with a single pack each
        // right after the ID.
        for (int k = 0; k < 9; ++k)
            if (seq[80 * (6 + 16 * k) + 3] == id) f(seq + 80 * (6 + 16 * k) + 3);
    }
}

// Rewrites the timecode packs already in the frame; it adds none. The masks keep the flag bits
// that share a byte with the digits.
void SetTimecode(std::vector<uint8_t>& frame, int h, int m, int s, int f)
{
    PatchPacks(frame, 0x13, [&](uint8_t* p) {
        p[1] = uint8_t((p[1] & 0xC0) | Bcd(f));
        p[2] = uint8_t((p[2] & 0x80) | Bcd(s));
        p[3] = uint8_t((p[3] & 0x80) | Bcd(m));
        p[4] = uint8_t((p[4] & 0xC0) | Bcd(h));
    });
}

// A user-bits pack (the files carry none) in a free VAUX position of every sequence.
void SetUserBits(std::vector<uint8_t>& frame, uint8_t value)
{
    for (size_t s = 0; s < frame.size() / 12000; ++s) {
        // The last of the 15 packs in block 5, bytes 473 to 477 of the sequence. PatchPacks can't
        // do this, since it changes packs that are already there.
        uint8_t* p = frame.data() + s * 12000 + 80 * 5 + 3 + 5 * 14;
        p[0] = 0x14;
        p[1] = p[2] = p[3] = p[4] = value;
    }
}

// Feeds frames one by one and records what reaches the queue: 'F' per frame, 'M' per marker, 'E' end.
struct Feeder {
    // Declared before the graph, so it is destroyed after the graph that was given its address.
    CDVFrameQueue queue;
    CCaptureGraph graph;
    std::string entries;
    // When false, fed frames stay in the queue until the test calls Drain itself, which lets it
    // fill up.
    bool drain = true;
    explicit Feeder(int slotCount = 150)
    {
        EXPECT_TRUE(queue.Create(slotCount));
        graph.UseQueue(&queue);
    }
    // Plays the writer's part on the test's own thread: the zero timeout ends the loop as soon as
    // nothing is ready. An entry that is neither a frame nor a split marker is recorded as 'E'.
    void Drain()
    {
        for (;;) {
            queue.StartReading();
            int32_t type = 0;
            uint8_t flag = 0;
            if (queue.PopTimeout(&type, &flag, 0) != 0) break;
            queue.Pop();
            entries += type == CDVFrameQueue::Frame ? 'F' : type == CDVFrameQueue::SplitMarker ? 'M' : 'E';
        }
    }
    void Feed(std::vector<uint8_t>& frame, int64_t index)
    {
        HRESULT hr = S_OK;
        CMediaSample sample("frame", nullptr, &hr, frame.data(), long(frame.size()));
        sample.SetActualDataLength(long(frame.size()));
        // Times are in 100 ns units, so 400000 is 40 ms, one frame at 25 per second.
        REFERENCE_TIME start = index * 400000, stop = start + 400000;
        sample.SetTime(&start, &stop);
        graph.OnFrame(&sample);
        if (drain) Drain();
    }
};

// "F" repeated and markers, e.g. Runs("FFMF") == "2,M,1".
std::string Runs(const std::string& e)
{
    std::string out;
    int n = 0;
    for (char c : e) {
        if (c == 'F') {
            ++n;
            continue;
        }
        // A run is written out when another entry ends it; the last run has none after it and is
        // added below the loop.
        if (n) out += std::to_string(n) + ",";
        n = 0;
        out += std::string(1, c) + ",";
    }
    if (n) out += std::to_string(n) + ",";
    if (!out.empty()) out.pop_back();
    return out;
}

} // namespace

TEST(FrameProcessing, SplitRulesOnPatchedFrames)
{
    const auto source = ReadFrames(Media("dv625.dv")); // 100 frames from 10:20:30:05
    // The cases copy the first 40 frames, which would run past the end if the file were missing or
    // short.
    ASSERT_EQ(source.size(), 100u);
    struct Case {
        const char* what;
        int32_t trigger, threshold;
        bool useSplitter;
        std::function<void(std::vector<std::vector<uint8_t>>&)> patch;
        const char* expected;
    };
    auto jumpAt20 = [](int by) {
        return [by](std::vector<std::vector<uint8_t>>& f) {
            // Frames 20 to 39 carry the timecode `by` frames on.
            for (int i = 20; i < 40; ++i) {
                // With by = 5, frame 20 gets total 30, 10:20:31:05, after frame 19's 10:20:30:24:
                // five timecodes are missing. With by = -4 it gets 10:20:30:21, three back from
                // frame 19.
                const int total = 5 + i + by; // frames after 10:20:30:00
                SetTimecode(f[size_t(i)], 10, 20, 30 + total / 25, total % 25);
            }
        };
    };
    const Case cases[] = {
        {"no change", 1, 1, true, [](auto&) {}, "40"},
        {"forward jump of 5 missing frames, threshold 5", 1, 5, true, jumpAt20(5), "20,M,20"},
        {"forward jump of 5 missing frames, threshold 6", 1, 6, true, jumpAt20(5), "40"},
        {"backward jump of 3", 1, 3, true, jumpAt20(-4), "20,M,20"},
        {"frozen timecode splits at the freeze and when it moves on", 1, 1, true,
         [](auto& f) {
             // Frames 10 to 12 repeat frame 9 whole. The repeats stay together as one run of 3,
             // and frame 13 starts the next with its own timecode.
             for (int i = 10; i < 13; ++i) f[size_t(i)] = f[9];
         },
         "10,M,3,M,27"},
        {"user bits change", 3, 1, true,
         [](auto& f) {
             // All 40 frames get a pack, so the one change of value is at frame 15.
             for (int i = 0; i < 40; ++i) SetUserBits(f[size_t(i)], i < 15 ? 0x11 : 0x22);
         },
         "15,M,25"},
        {"audio format change splits with the splitter off", 1, 1, false,
         [](auto& f) {
             for (int i = 30; i < 40; ++i)
                 PatchPacks(f[size_t(i)], 0x50, [](uint8_t* p) { p[4] = uint8_t((p[4] & 0xE0) | 0x02); });
         },
         "30,M,10"},
        {"timecode jump ignored with the splitter off", 1, 1, false, jumpAt20(5), "40"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy for each case, as the patches write into the frames.
        auto frames = std::vector<std::vector<uint8_t>>(source.begin(), source.begin() + 40);
        c.patch(frames);
        // A new queue and graph, so no timecode or pending split carries over from the case
        // before.
        Feeder feeder;
        feeder.graph.SetSplitRule(c.trigger, 0, c.threshold);
        feeder.graph.SetUseSplitter(c.useSplitter);
        ASSERT_EQ(feeder.graph.StartCapture(), S_OK);
        for (size_t i = 0; i < frames.size(); ++i) feeder.Feed(frames[i], int64_t(i));
        // The capture is still running here, which is why no expected string ends in 'E'.
        EXPECT_EQ(Runs(feeder.entries), c.expected);
    }
}

TEST(FrameProcessing, PrerollSkipsTwoSecondsAtTheStartAndAfterEachSplit)
{
    const auto frames = ReadFrames(Media("dv625_scenes.dv")); // scene break at frame 100
    Feeder feeder;
    // The second argument is the pre-roll in seconds: 2 s is 50 frames.
    feeder.graph.SetSplitRule(1, 2, 1);
    ASSERT_EQ(feeder.graph.StartCapture(), S_OK);
    for (size_t i = 0; i < frames.size(); ++i) {
        // Feed takes a frame it may write to, and these are const.
        auto f = frames[i];
        feeder.Feed(f, int64_t(i));
    }
    // Stopping queues the end entry after the last Feed has drained, so one more Drain is needed
    // to see it.
    feeder.graph.StopCapture();
    feeder.Drain();
    // 50 frames skipped, 50 written, the split, then the second scene's 50 frames all in its pre-roll.
    EXPECT_EQ(Runs(feeder.entries), "50,M,E");
    CaptureSceneRecord a, b;
    ASSERT_TRUE(feeder.graph.PopSceneRecord(&a));
    ASSERT_TRUE(feeder.graph.PopSceneRecord(&b));
    // The record starts at the file's first timecode, so skipped pre-roll frames still count
    // towards the scene.
    EXPECT_EQ(std::vector<int32_t>(a.startTc, a.startTc + 4), (std::vector<int32_t>{10, 20, 30, 5}));
    EXPECT_EQ(std::vector<int32_t>(b.startTc, b.startTc + 4), (std::vector<int32_t>{11, 0, 0, 0}));
    // The end is the last frame's own timecode: 50 frames from 11:00:00:00 end at second 1, frame
    // 24. The scene gets a record although none of its frames were written.
    EXPECT_EQ(std::vector<int32_t>(b.endTc, b.endTc + 4), (std::vector<int32_t>{11, 0, 1, 24}));
}

TEST(FrameProcessing, SplitNowWaitsWhileTheQueueIsNinetyNinePercentFull)
{
    auto frames = ReadFrames(Media("dv625.dv"));
    Feeder feeder(100); // split limit 99 slots
    feeder.drain = false;
    ASSERT_EQ(feeder.graph.StartCapture(), S_OK);
    for (int i = 0; i < 99; ++i) feeder.Feed(frames[size_t(i)], i);
    // Confirms that the queue stands exactly at the limit before the split is asked for.
    ASSERT_EQ(feeder.queue.GetFilledCount(), 99u);
    feeder.graph.RequestSplit();
    feeder.Drain(); // the writer catches up only now: the request is still pending
    // With room again, this frame carries out the waiting request: the marker goes in ahead of it.
    feeder.Feed(frames[99], 99);
    feeder.Drain();
    EXPECT_EQ(Runs(feeder.entries), "99,M,1");
}

TEST(FrameProcessing, TheDurationLimitEndsTheCaptureCountingPrerollFrames)
{
    auto frames = ReadFrames(Media("dv625.dv"));
    Feeder feeder;
    feeder.graph.SetSplitRule(1, 1, 1);
    feeder.graph.SetDurationLimit(2);
    ASSERT_EQ(feeder.graph.StartCapture(), S_OK);
    // Ten frames more than the limit allows; they must add nothing after the end entry, which
    // comes here without a call to StopCapture.
    for (int i = 0; i < 60; ++i) feeder.Feed(frames[size_t(i)], i);
    EXPECT_FALSE(feeder.graph.IsCapturing());
    EXPECT_EQ(Runs(feeder.entries), "25,E"); // 50 frames: 25 of pre-roll, 25 written
}

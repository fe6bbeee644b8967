// The multiplexing core: interleaving modes, feeding threads, and aborts.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/avi/AviMuxCore.h"
#include "tests/platform/avi/AviTestUtil.h"

using namespace vokt;
using namespace vokt::test;

namespace {

struct Input {
    std::vector<Frame> frames;
    std::vector<std::vector<int16_t>> audio;
};

Input LoadInput(size_t n)
{
    Input in;
    in.frames = ReadDvFrames(Media("dv625.dv"));
    in.frames.resize(n);
    for (const auto& f : in.frames) {
        in.audio.emplace_back();
        dv::DecodeAudio(f, dv::ReadAudioFormat(f), 0, in.audio.back());
    }
    return in;
}

// Order of the chunks in the file, as stream numbers, from the legacy index.
std::vector<int> ChunkOrder(const std::string& path)
{
    const auto file = ReadAll(path);
    std::vector<int> order;
    for (size_t at = 0; at + 16 <= file.size(); ++at) {
        if (std::memcmp(&file[at], "idx1", 4) != 0) continue;
        const uint32_t size = uint32_t(file[at + 4]) | (uint32_t(file[at + 5]) << 8) | (uint32_t(file[at + 6]) << 16) |
                              (uint32_t(file[at + 7]) << 24);
        for (size_t e = at + 8; e + 16 <= at + 8 + size && e + 16 <= file.size(); e += 16) order.push_back(file[e + 1] - '0');
        break;
    }
    return order;
}

} // namespace

// Video and audio from two threads of their own (audio racing ahead) and from one thread: the file
// holds everything, FFmpeg reads it, and no stream gets more than an interleave period ahead in it.
TEST(AviMuxCore, InterleavesStreamsFromAnyThreads)
{
    const Input in = LoadInput(100);
    struct Case {
        avi::InterleaveMode mode;
        bool twoThreads;
    };
    for (const Case c : {Case{avi::InterleaveMode::Capture, true}, Case{avi::InterleaveMode::Capture, false},
                         Case{avi::InterleaveMode::Full, true}, Case{avi::InterleaveMode::Full, false}}) {
        SCOPED_TRACE(std::to_string(int(c.mode)) + (c.twoThreads ? " two threads" : " one thread"));
        const std::string path = ScratchDir("avimuxcore") + "/m.avi";
        avi::FileByteSink sink;
        ASSERT_TRUE(sink.Open(QString::fromStdString(path)));
        avi::AviMuxCore core;
        core.AddStream(DvVideoStream(in.frames[0]));
        core.AddStream(PcmStream(48000));
        core.SetInterleave(c.mode, 10000000 / 2);
        ASSERT_TRUE(core.Start(sink));
        auto video = [&] {
            for (const auto& f : in.frames) EXPECT_TRUE(core.Push(0, f.data(), uint32_t(f.size())));
            core.EndStream(0);
        };
        auto audio = [&] {
            for (const auto& a : in.audio)
                EXPECT_TRUE(core.Push(1, reinterpret_cast<const uint8_t*>(a.data()), uint32_t(a.size() * 2)));
            core.EndStream(1);
        };
        if (c.twoThreads) {
            std::thread a(audio);
            std::thread v(video);
            a.join();
            v.join();
        } else {
            for (size_t i = 0; i < in.frames.size(); ++i) {
                const auto& a = in.audio[i];
                EXPECT_TRUE(core.Push(0, in.frames[i].data(), uint32_t(in.frames[i].size())));
                EXPECT_TRUE(core.Push(1, reinterpret_cast<const uint8_t*>(a.data()), uint32_t(a.size() * 2)));
            }
            core.EndStream(0);
            core.EndStream(1);
        }
        EXPECT_TRUE(core.AllEnded());
        EXPECT_EQ(core.CurrentTime(), 100 * 400000);
        ASSERT_TRUE(core.Finish());
        ASSERT_TRUE(sink.Close());

        const auto counts = FfprobePacketCounts(path);
        ASSERT_EQ(counts.size(), 2u);
        EXPECT_EQ(counts[0], 100);
        EXPECT_EQ(FfmpegDecodeErrors(path), "");
        // Walking the file in order, video and audio never part by more than two periods (50 frames
        // of 40 ms is 2 s; allow the period and the wait threshold).
        int v = 0, a = 0, worst = 0;
        for (int s : ChunkOrder(path)) {
            (s == 0 ? v : a)++;
            worst = std::max(worst, std::abs(v - a));
        }
        EXPECT_EQ(v, 100);
        EXPECT_EQ(a, 100);
        EXPECT_LE(worst, 2 * 12 + 2);
    }
}

// A feeder waiting for a stream fed by another thread is released by Abort; afterwards nothing is taken.
TEST(AviMuxCore, AbortReleasesWaitingFeeder)
{
    const Input in = LoadInput(60);
    avi::FileByteSink sink;
    ASSERT_TRUE(sink.Open(QString::fromStdString(ScratchDir("avimuxcore_abort") + "/a.avi")));
    avi::AviMuxCore core;
    core.AddStream(DvVideoStream(in.frames[0]));
    core.AddStream(PcmStream(48000));
    ASSERT_TRUE(core.Start(sink));
    // Audio fed once, from a thread of its own that stays alive and silent.
    std::atomic<bool> fed{false}, release{false};
    std::thread a([&] {
        core.Push(1, reinterpret_cast<const uint8_t*>(in.audio[0].data()), 100);
        fed = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    while (!fed) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::atomic<bool> done{false};
    std::thread v([&] {
        for (const auto& f : in.frames)
            if (!core.Push(0, f.data(), uint32_t(f.size()))) break;
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_FALSE(done.load());
    core.Abort();
    v.join();
    release = true;
    a.join();
    EXPECT_LT(core.ChunkCount(0), 60u);
    EXPECT_FALSE(core.Push(0, in.frames[0].data(), 10));
}

// Pairing DV frames with PCM audio: order, counts, threads and the end of the streams.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/dv/DvMuxCore.h"
#include "tests/platform/dv/DvTestUtil.h"
#include "tests/common/Waiting.h"

using namespace vokt;
using namespace vokt::test;

namespace {

// A frame whose bytes live in a vector of its own.
dv::DvMuxFrame FrameOf(const Frame& bytes)
{
    auto v = std::make_shared<Frame>(bytes);
    dv::DvMuxFrame f;
    f.data = v->data();
    f.size = v->size();
    f.owner = v;
    return f;
}

struct Out {
    Frame data;
    REFERENCE_TIME start = 0;
};

struct Collected {
    std::mutex lock;
    std::vector<Out> frames;
    std::atomic<int> ends{0};
};

std::unique_ptr<dv::DvMuxCore> MakeCore(Collected& c)
{
    return std::make_unique<dv::DvMuxCore>(
        [&c](dv::DvMuxFrame& f) {
            std::lock_guard lk(c.lock);
            c.frames.push_back({Frame(f.data, f.data + f.size), f.start});
            return true;
        },
        [&c] { ++c.ends; });
}

// The frames' own audio, frame by frame.
std::vector<std::vector<int16_t>> AudioOf(const std::vector<Frame>& frames)
{
    std::vector<std::vector<int16_t>> out;
    for (const auto& f : frames) {
        out.emplace_back();
        dv::DecodeAudio(f, dv::ReadAudioFormat(f), 0, out.back());
    }
    return out;
}

dv::DvMuxFrame Silenced(const Frame& f, int64_t n)
{
    dv::DvMuxFrame m = FrameOf(f);
    // Wipe the audio so it must come from the PCM input.
    for (int s = 0; s < dv::SequenceCount(f.size()); ++s)
        for (int k = 0; k < 9; ++k) std::fill_n(m.data + dv::AudioBlockOffset(s, k) + 8, 72, uint8_t(0));
    m.hasTime = true;
    m.start = n * 400000;
    m.stop = m.start + 400000;
    return m;
}

} // namespace

// One thread delivering audio then video of each frame, the same thread the other way round, and
// two threads with audio in pieces of another size: every frame gets back its own samples, in order,
// times untouched, and the end comes once.
TEST(DvMuxCore, GivesEachFrameItsAudioWhateverTheThreads)
{
    auto frames = ReadDvFrames(Media("dv525.dv"));
    frames.resize(40);
    const auto audio = AudioOf(frames);
    std::vector<int16_t> all;
    for (const auto& a : audio) all.insert(all.end(), a.begin(), a.end());

    for (int mode = 0; mode < 3; ++mode) {
        SCOPED_TRACE(mode);
        Collected c;
        auto core = MakeCore(c);
        ASSERT_TRUE(core->SetAudioFormat(48000, 2));
        core->Start();
        if (mode < 2) {
            for (size_t i = 0; i < frames.size(); ++i) {
                if (mode == 0) {
                    ASSERT_TRUE(core->PushAudio(audio[i].data(), audio[i].size() / 2));
                }
                ASSERT_TRUE(core->PushVideo(Silenced(frames[i], int64_t(i))));
                if (mode == 1) {
                    ASSERT_TRUE(core->PushAudio(audio[i].data(), audio[i].size() / 2));
                }
            }
            core->EndVideo();
            core->EndAudio();
        } else {
            std::thread a([&] {
                for (size_t at = 0; at < all.size(); at += 2 * 1000)
                    core->PushAudio(&all[at], std::min<size_t>(1000, (all.size() - at) / 2));
                core->EndAudio();
            });
            std::thread v([&] {
                for (size_t i = 0; i < frames.size(); ++i) core->PushVideo(Silenced(frames[i], int64_t(i)));
                core->EndVideo();
            });
            a.join();
            v.join();
        }
        ASSERT_EQ(c.frames.size(), frames.size());
        EXPECT_EQ(c.ends.load(), 1);
        for (size_t i = 0; i < frames.size(); ++i) {
            EXPECT_TRUE(CameraBytesEqual(c.frames[i].data, frames[i])) << "frame " << i;
            EXPECT_TRUE(AudioOf({c.frames[i].data})[0] == audio[i]) << "frame " << i;
            EXPECT_EQ(c.frames[i].start, int64_t(i) * 400000);
        }
    }
}

// Audio that ends early leaves silence in the frames after it; frames without audio input pass as
// they came.
TEST(DvMuxCore, MissingAudioBecomesSilenceAndNoAudioPassesFrames)
{
    auto frames = ReadDvFrames(Media("dv625.dv"));
    frames.resize(6);
    const auto audio = AudioOf(frames);
    Collected c;
    auto core = MakeCore(c);
    ASSERT_TRUE(core->SetAudioFormat(48000, 2));
    core->Start();
    ASSERT_TRUE(core->PushAudio(audio[0].data(), audio[0].size() / 2));
    core->EndAudio();
    for (size_t i = 0; i < frames.size(); ++i) ASSERT_TRUE(core->PushVideo(Silenced(frames[i], int64_t(i))));
    core->EndVideo();
    ASSERT_EQ(c.frames.size(), frames.size());
    EXPECT_TRUE(AudioOf({c.frames[0].data})[0] == audio[0]);
    std::vector<int16_t> pcm;
    ASSERT_TRUE(dv::DecodeAudio(c.frames[3].data, dv::ReadAudioFormat(c.frames[3].data), 0, pcm));
    EXPECT_EQ(pcm, std::vector<int16_t>(pcm.size(), 0));
    EXPECT_TRUE(CameraBytesEqual(c.frames[3].data, frames[3]));

    Collected c2;
    auto plain = MakeCore(c2);
    ASSERT_TRUE(plain->SetAudioFormat(0, 0));
    plain->Start();
    for (size_t i = 0; i < frames.size(); ++i) ASSERT_TRUE(plain->PushVideo(FrameOf(frames[i])));
    plain->EndVideo();
    ASSERT_EQ(c2.frames.size(), frames.size());
    EXPECT_TRUE(c2.frames[5].data == frames[5]);
    EXPECT_EQ(c2.ends.load(), 1);

    EXPECT_FALSE(plain->SetAudioFormat(22050, 2));
    EXPECT_FALSE(plain->SetAudioFormat(48000, 6));
}

// Abort releases a video push that waits for audio fed by another thread.
TEST(DvMuxCore, AbortReleasesWaitingPush)
{
    auto frames = ReadDvFrames(Media("dv625.dv"));
    frames.resize(12);
    Collected c;
    auto core = MakeCore(c);
    ASSERT_TRUE(core->SetAudioFormat(48000, 2));
    core->Start();
    std::vector<int16_t> some(200 * 2, 0);
    // An audio feeder on a thread of its own that stays alive and silent.
    std::atomic<bool> fed{false}, release{false};
    std::thread a([&] {
        core->PushAudio(some.data(), 200);
        fed = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    while (!fed) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::atomic<bool> done{false};
    std::atomic<pid_t> feeder{0};
    std::thread v([&] {
        feeder = vokt::test::CurrentThreadId();
        for (const auto& f : frames)
            if (!core->PushVideo(FrameOf(f))) break;
        done = true;
    });
    // Until the video feeder blocks (it waits for the audio).
    ASSERT_TRUE(vokt::test::WaitUntil([&] { return feeder != 0; }));
    EXPECT_TRUE(vokt::test::WaitUntilThreadSleeps(feeder));
    EXPECT_FALSE(done.load());
    core->Abort();
    v.join();
    release = true;
    a.join();
    EXPECT_TRUE(done.load());
    EXPECT_TRUE(c.frames.empty());
}

// A flush of one input drops only what that input queued; an end of stream that comes while its
// input flushes belongs to the stream flushed away; after the flushes, in any order, frames and
// audio pair from the start again.
TEST(DvMuxCore, EachInputFlushesItsOwnQueueAndEndsDuringAFlushAreDropped)
{
    auto frames = ReadDvFrames(Media("dv525.dv"));
    frames.resize(10);
    const auto audio = AudioOf(frames);
    for (const bool videoFirst : {true, false}) {
        SCOPED_TRACE(videoFirst ? "video flushes first" : "audio flushes first");
        Collected c;
        auto core = MakeCore(c);
        ASSERT_TRUE(core->SetAudioFormat(48000, 2));
        core->Start();
        // Stale data of the old position: three frames without their audio, audio of two others.
        for (int64_t i = 0; i < 3; ++i) ASSERT_TRUE(core->PushVideo(Silenced(frames[size_t(i + 5)], i)));
        for (size_t i = 7; i < 9; ++i) ASSERT_TRUE(core->PushAudio(audio[i].data(), audio[i].size() / 2));
        for (const bool video : {videoFirst, !videoFirst}) {
            core->BeginFlush(video);
            // Refused while its input flushes; the other input is not held up.
            if (video) { EXPECT_FALSE(core->PushVideo(Silenced(frames[0], 0))); }
            else EXPECT_FALSE(core->PushAudio(audio[0].data(), audio[0].size() / 2));
            // An end of the old stream that arrives now is not the end of the new one.
            if (video) core->EndVideo();
            else core->EndAudio();
            core->EndFlush(video);
        }
        EXPECT_EQ(c.ends.load(), 0);
        const size_t before = c.frames.size();
        for (size_t i = 0; i < frames.size(); ++i) {
            ASSERT_TRUE(core->PushVideo(Silenced(frames[i], int64_t(i))));
            ASSERT_TRUE(core->PushAudio(audio[i].data(), audio[i].size() / 2));
        }
        core->EndVideo();
        core->EndAudio();
        ASSERT_EQ(c.frames.size(), before + frames.size());
        EXPECT_EQ(c.ends.load(), 1);
        for (size_t i = 0; i < frames.size(); ++i)
            EXPECT_TRUE(AudioOf({c.frames[before + i].data})[0] == audio[i]) << "frame " << i;
    }
}

// Audio fed far ahead of the frames on a thread of its own is held back, and let go again only once a
// stretch of frames has taken their share: a feeder woken for every frame costs both threads a switch
// per frame. Every frame still gets its own samples.
TEST(DvMuxCore, AudioFarAheadIsHeldForAStretchOfFramesNotFrameByFrame)
{
    const auto source = ReadDvFrames(Media("dv525.dv"));
    const auto sourceAudio = AudioOf(source);
    const size_t count = 300; // 10 s at 29.97
    Collected c;
    auto core = MakeCore(c);
    ASSERT_TRUE(core->SetAudioFormat(48000, 2));
    core->Start();
    // The frames' side is known to the core before the audio starts, so the audio cannot run off.
    ASSERT_TRUE(core->PushVideo(Silenced(source[0], 0)));
    std::thread a([&] {
        for (size_t i = 0; i < count; ++i) {
            const auto& pcm = sourceAudio[i % source.size()];
            if (!core->PushAudio(pcm.data(), pcm.size() / 2)) break;
        }
        core->EndAudio();
    });
    std::thread v([&] {
        // Frames only once the audio is held, so it is held at least once.
        for (int n = 0; n < 500 && core->AudioHolds() == 0; ++n) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        for (size_t i = 1; i < count; ++i)
            if (!core->PushVideo(Silenced(source[i % source.size()], int64_t(i)))) break;
        core->EndVideo();
    });
    a.join();
    v.join();
    ASSERT_EQ(c.frames.size(), count);
    for (size_t i = 0; i < count; ++i)
        ASSERT_TRUE(AudioOf({c.frames[i].data})[0] == sourceAudio[i % source.size()]) << "frame " << i;
    // Each hold ends only after two seconds of frames: at most one per two seconds, and the first.
    EXPECT_GE(core->AudioHolds(), 1);
    EXPECT_LE(core->AudioHolds(), 10 / 2 + 1);
}

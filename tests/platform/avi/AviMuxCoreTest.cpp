// The multiplexing core: interleaving modes, feeding threads, and aborts.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <atomic>
#include <thread>
#include <tuple>
#include <mutex>
#include <deque>
#include <condition_variable>

#include "platform/avi/AviMuxCore.h"
#include "platform/avi/AviMuxFilter.h"
#include "platform/graph/FormatBlocks.h"
#include "tests/common/Waiting.h"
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
// holds everything and FFmpeg reads it. Full interleaving (and capture interleaving fed in turn) keeps
// the streams within an interleave period of each other in the file; capture interleaving from two
// threads writes in arrival order.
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
        ASSERT_TRUE(sink.Commit());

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
        if (c.mode == avi::InterleaveMode::Full || !c.twoThreads) { EXPECT_LE(worst, 2 * 12 + 2); }
    }
}

namespace {

// A small blocking queue of chunks, as an output queue between a reader and a mux input.
class ChunkQueue {
public:
    void Put(const uint8_t* data, uint32_t size)
    {
        std::unique_lock lk(m_lock);
        m_cv.wait(lk, [&] { return m_items.size() < kCapacity; });
        m_items.emplace_back(data, size);
        m_cv.notify_all();
    }
    void End() { Put(nullptr, 0); }
    // False at the end.
    bool Take(const uint8_t** data, uint32_t* size)
    {
        std::unique_lock lk(m_lock);
        m_cv.wait(lk, [&] { return !m_items.empty(); });
        std::tie(*data, *size) = m_items.front();
        m_items.pop_front();
        m_cv.notify_all();
        return *data != nullptr;
    }

private:
    static constexpr size_t kCapacity = 4;
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::deque<std::pair<const uint8_t*, uint32_t>> m_items;
};

} // namespace

// One reader feeds both inputs through small bounded queues, each drained by a thread of its own (as a
// splitter's output queues feed the mux), with the audio two seconds ahead. Holding the audio back until
// the video caught up would fill the audio queue and stop the reader, and the video with it, for good.
// Both modes take everything, and full interleaving still interleaves the file.
TEST(AviMuxCore, OneReaderWithAudioLeadingThroughBoundedQueuesNeverStalls)
{
    const Input in = LoadInput(100);
    constexpr size_t kLead = 50; // frames of 40 ms
    for (const auto mode : {avi::InterleaveMode::Capture, avi::InterleaveMode::Full}) {
        SCOPED_TRACE(int(mode));
        const std::string path = ScratchDir("avimuxcore_lead") + "/lead.avi";
        avi::FileByteSink sink;
        ASSERT_TRUE(sink.Open(QString::fromStdString(path)));
        avi::AviMuxCore core;
        core.AddStream(DvVideoStream(in.frames[0]));
        core.AddStream(PcmStream(48000));
        core.SetInterleave(mode, 10000000 / 2);
        ASSERT_TRUE(core.Start(sink));
        ChunkQueue videoQ, audioQ;
        std::atomic<int> done{0};
        std::atomic<bool> refused{false};
        std::thread reader([&] {
            for (size_t i = 0; i < in.frames.size() + kLead; ++i) {
                if (i < in.audio.size())
                    audioQ.Put(reinterpret_cast<const uint8_t*>(in.audio[i].data()), uint32_t(in.audio[i].size() * 2));
                if (i >= kLead) videoQ.Put(in.frames[i - kLead].data(), uint32_t(in.frames[i - kLead].size()));
            }
            audioQ.End();
            videoQ.End();
            ++done;
        });
        auto input = [&](ChunkQueue& q, int stream) {
            return std::thread([&, stream] {
                const uint8_t* data = nullptr;
                uint32_t size = 0;
                while (q.Take(&data, &size))
                    if (!core.Push(stream, data, size)) refused = true;
                core.EndStream(stream);
                ++done;
            });
        };
        std::thread video = input(videoQ, 0), audio = input(audioQ, 1);
        QElapsedTimer t;
        t.start();
        while (done < 3 && t.elapsed() < 30000) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const bool stalled = done < 3;
        if (stalled) core.Abort(); // releases a held push so the threads can end
        reader.join();
        video.join();
        audio.join();
        ASSERT_FALSE(stalled) << "the reader stalled";
        EXPECT_FALSE(refused.load());
        ASSERT_TRUE(core.Finish());
        ASSERT_TRUE(sink.Commit());
        EXPECT_EQ(FfmpegDecodeErrors(path), "");
        int v = 0, a = 0, worst = 0;
        for (int s : ChunkOrder(path)) {
            (s == 0 ? v : a)++;
            worst = std::max(worst, std::abs(v - a));
        }
        EXPECT_EQ(v, 100);
        EXPECT_EQ(a, 100);
        if (mode == avi::InterleaveMode::Full) { EXPECT_LE(worst, 2 * 12 + 2); }
    }
}

// A stream fed once from a thread that stays alive and silent holds nobody back; Abort then refuses
// whatever comes.
TEST(AviMuxCore, ASilentStreamHoldsNobodyBackAndAbortRefusesData)
{
    const Input in = LoadInput(60);
    avi::FileByteSink sink;
    ASSERT_TRUE(sink.Open(QString::fromStdString(ScratchDir("avimuxcore_abort") + "/a.avi")));
    avi::AviMuxCore core;
    core.AddStream(DvVideoStream(in.frames[0]));
    core.AddStream(PcmStream(48000));
    ASSERT_TRUE(core.Start(sink));
    std::atomic<bool> fed{false}, release{false};
    std::thread a([&] {
        EXPECT_TRUE(core.Push(1, reinterpret_cast<const uint8_t*>(in.audio[0].data()), 100));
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
    QElapsedTimer t;
    t.start();
    while (!done && t.elapsed() < 10000) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const bool held = !done;
    if (held) core.Abort();
    v.join();
    release = true;
    a.join();
    EXPECT_FALSE(held) << "the video waited for the silent audio";
    EXPECT_EQ(core.ChunkCount(0), 60u);
    core.Abort();
    EXPECT_FALSE(core.Push(0, in.frames[0].data(), 10));
    EXPECT_FALSE(core.Push(1, reinterpret_cast<const uint8_t*>(in.audio[0].data()), 100));
}

// Uncompressed RGB, with and without alpha, and video compressed by FourCC: the stream header and
// format come from the media type, and FFmpeg shows the pictures that went in.
TEST(AviMuxCore, VideoStreamsFromMediaTypes)
{
    struct Case {
        const char* pixFmt;
        WORD bits;
        const GUID* subtype;
    };
    const Case cases[] = {{"bgr24", 24, &MEDIASUBTYPE_RGB24}, {"bgra", 32, &MEDIASUBTYPE_ARGB32}};
    const std::string dir = ScratchDir("avimuxcore_rgb");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pixFmt);
        const std::string raw = dir + "/in.raw", out = dir + "/rgb.avi";
        int rc = -1;
        RunCommand(std::string("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 10 "
                               "-f rawvideo -pix_fmt ") + c.pixFmt + " '" + raw + "'", &rc);
        ASSERT_EQ(rc, 0);
        const auto bytes = ReadAll(raw);
        const size_t frameSize = size_t(64 * 48 * c.bits / 8);
        ASSERT_EQ(bytes.size(), 10 * frameSize);

        CMediaType mt;
        mt.SetType(&MEDIATYPE_Video);
        mt.SetSubtype(c.subtype);
        VIDEOINFOHEADER vih;
        vih.AvgTimePerFrame = 400000;
        vih.bmiHeader.biWidth = 64;
        vih.bmiHeader.biHeight = 48; // bottom-up rows
        vih.bmiHeader.biBitCount = c.bits;
        vih.bmiHeader.biSizeImage = DWORD(frameSize);
        SetVideoInfoFormat(mt, vih);
        avi::AviStreamInfo info;
        ASSERT_TRUE(avi::StreamInfoFromMediaType(mt, &info));
        EXPECT_EQ(info.handler, 0u);
        EXPECT_EQ(info.scale, 1u);
        EXPECT_EQ(info.rate, 25u);

        avi::FileByteSink sink;
        ASSERT_TRUE(sink.Open(QString::fromStdString(out)));
        avi::AviMuxCore core;
        core.AddStream(info);
        ASSERT_TRUE(core.Start(sink));
        for (size_t i = 0; i < 10; ++i) ASSERT_TRUE(core.Push(0, &bytes[i * frameSize], uint32_t(frameSize)));
        core.EndStream(0);
        ASSERT_TRUE(core.Finish());
        ASSERT_TRUE(sink.Commit());
        EXPECT_EQ(FfmpegDecodeErrors(out), "");
        const std::string fmt = std::string("-pix_fmt ") + c.pixFmt;
        EXPECT_EQ(VideoFrameHashes(out, "", fmt),
                  VideoFrameHashes(raw, std::string("-f rawvideo -pix_fmt ") + c.pixFmt + " -s 64x48 -r 25",
                                   "-vf vflip " + fmt));
        const auto probe = RunCommand("ffprobe -v error -show_entries stream=codec_name,pix_fmt -of csv=p=0 '" + out + "'");
        EXPECT_NE(probe.find("rawvideo"), std::string::npos) << probe;
    }

    // Compressed video keeps its FourCC as handler and compression code.
    CMediaType mt;
    mt.SetType(&MEDIATYPE_Video);
    mt.SetSubtype(&MEDIASUBTYPE_XVID);
    VIDEOINFOHEADER vih;
    vih.AvgTimePerFrame = 333667;
    vih.bmiHeader.biWidth = 720;
    vih.bmiHeader.biHeight = 480;
    vih.bmiHeader.biBitCount = 24;
    vih.bmiHeader.biCompression = MakeFourCC('X', 'V', 'I', 'D');
    SetVideoInfoFormat(mt, vih);
    avi::AviStreamInfo info;
    ASSERT_TRUE(avi::StreamInfoFromMediaType(mt, &info));
    EXPECT_EQ(info.handler, MakeFourCC('X', 'V', 'I', 'D'));
    EXPECT_EQ(info.scale, 1001u);
    EXPECT_EQ(info.rate, 30000u);
    EXPECT_EQ(info.suffix[1], 'c');
    ASSERT_EQ(info.format.size(), 40u);
    EXPECT_EQ(GetLE32(&info.format[16]), MakeFourCC('X', 'V', 'I', 'D'));

    // Types an AVI cannot hold are refused.
    CMediaType bad;
    bad.SetType(&MEDIATYPE_Stream);
    EXPECT_FALSE(avi::StreamInfoFromMediaType(bad, nullptr));
}

// A stream that is connected but never fed holds nobody back: each chunk of the other is written as it comes.
TEST(AviMuxCore, SilentStreamDelaysOnlyOnce)
{
    const Input in = LoadInput(100);
    avi::FileByteSink sink;
    ASSERT_TRUE(sink.Open(QString::fromStdString(ScratchDir("avimuxcore_silent") + "/s.avi")));
    avi::AviMuxCore core;
    core.AddStream(DvVideoStream(in.frames[0]));
    core.AddStream(PcmStream(48000));
    ASSERT_TRUE(core.Start(sink));
    // Every video chunk is in the file when its push returns, the audio stream never having come: no
    // push waited for it (one that did would never return).
    for (size_t i = 0; i < in.frames.size(); ++i) {
        ASSERT_TRUE(core.Push(0, in.frames[i].data(), uint32_t(in.frames[i].size())));
        ASSERT_EQ(core.ChunkCount(0), i + 1);
        ASSERT_EQ(core.ChunkCount(1), 0u);
    }
    core.EndStream(0);
    core.EndStream(1);
    ASSERT_TRUE(core.Finish());
    EXPECT_EQ(core.ChunkCount(0), 100u);
}

namespace {

// A sink that holds the first write of a chosen chunk until released, as a disk does that takes its time.
class HeldSink : public avi::ByteSink {
public:
    bool WriteAt(uint64_t pos, const uint8_t* data, size_t size) override
    {
        if (holdNext.exchange(false)) {
            holding = true;
            WaitUntil([&] { return release.load(); }, std::chrono::seconds(120));
        }
        return inner.WriteAt(pos, data, size);
    }
    avi::FileByteSink inner;
    std::atomic<bool> holdNext{false}, holding{false}, release{false};
};

} // namespace

// The time written so far is answered while a write holds the core (a progress poll asks it then): the
// chunks before the one being written, and all of them once that write is done.
TEST(AviMuxCore, CurrentTimeAnswersWhileAWriteIsUnderWay)
{
    const Input in = LoadInput(10);
    const std::string path = ScratchDir("avimuxcore-time") + "/m.avi";
    HeldSink sink;
    ASSERT_TRUE(sink.inner.Open(QString::fromStdString(path)));
    avi::AviMuxCore core;
    core.AddStream(DvVideoStream(in.frames[0]));
    core.SetInterleave(avi::InterleaveMode::Capture, 10000000 / 2);
    ASSERT_TRUE(core.Start(sink));
    EXPECT_EQ(core.CurrentTime(), 0);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(core.Push(0, in.frames[size_t(i)].data(), uint32_t(in.frames[size_t(i)].size())));
    const REFERENCE_TIME frame = 400000; // 25 frames a second
    EXPECT_EQ(core.CurrentTime(), 4 * frame);

    sink.holdNext = true;
    std::thread writer([&] { core.Push(0, in.frames[4].data(), uint32_t(in.frames[4].size())); });
    ASSERT_TRUE(WaitUntil([&] { return sink.holding.load(); }));
    // Asked from another thread, so that a read that waited for the write fails here instead of hanging.
    std::atomic<REFERENCE_TIME> during{-1};
    std::thread poll([&] { during = core.CurrentTime(); });
    const bool inTime = WaitUntil([&] { return during.load() >= 0; });
    sink.release = true;
    writer.join();
    poll.join();
    ASSERT_TRUE(inTime) << "CurrentTime waited for the write";
    EXPECT_EQ(during.load(), 4 * frame);
    EXPECT_EQ(core.CurrentTime(), 5 * frame);
    core.EndStream(0);
    EXPECT_TRUE(core.Finish());
}

// Full interleaving in the order the burn-ins feed it, the sound ahead of the pictures or behind them: the
// first stream's chunks of the period being filled lead that period in the file, so each is written as it
// comes (not copied to wait for the other stream); one of a later period waits its turn. The file keeps each
// period's chunks together, the first stream's first.
TEST(AviMuxCore, FullInterleavingWritesTheLeadingStreamAsItComes)
{
    const Input in = LoadInput(30); // 40 ms of pictures and of sound each
    for (const bool soundFirst : {false, true}) {
        SCOPED_TRACE(soundFirst ? "sound ahead" : "pictures ahead");
        const std::string path = ScratchDir("avimuxcore_lead") + "/m.avi";
        avi::FileByteSink sink;
        ASSERT_TRUE(sink.Open(QString::fromStdString(path)));
        avi::AviMuxCore core;
        core.AddStream(DvVideoStream(in.frames[0]));
        core.AddStream(PcmStream(48000));
        core.SetInterleave(avi::InterleaveMode::Full, 10000000 / 2);
        ASSERT_TRUE(core.Start(sink));
        auto picture = [&](size_t i) { return core.Push(0, in.frames[i].data(), uint32_t(in.frames[i].size())); };
        auto sound = [&](size_t i) {
            return core.Push(1, reinterpret_cast<const uint8_t*>(in.audio[i].data()), uint32_t(in.audio[i].size() * 2));
        };
        if (soundFirst)
            for (size_t i = 0; i < 20; ++i) ASSERT_TRUE(sound(i));
        // The first period's 13 pictures (0 to 480 ms) are in the file as soon as they are pushed.
        for (size_t i = 0; i < 13; ++i) {
            ASSERT_TRUE(picture(i));
            EXPECT_EQ(core.ChunkCount(0), i + 1);
        }
        if (!soundFirst) {
            // The next period's first picture waits for the first period's sound.
            ASSERT_TRUE(picture(13));
            EXPECT_EQ(core.ChunkCount(0), 13u);
            EXPECT_EQ(core.ChunkCount(1), 0u);
            for (size_t i = 0; i < 20; ++i) ASSERT_TRUE(sound(i));
        } else {
            ASSERT_TRUE(picture(13));
        }
        for (size_t i = 14; i < 30; ++i) ASSERT_TRUE(picture(i));
        for (size_t i = 20; i < 30; ++i) ASSERT_TRUE(sound(i));
        core.EndStream(0);
        core.EndStream(1);
        ASSERT_TRUE(core.Finish());
        ASSERT_TRUE(sink.Commit());
        // Periods of 500 ms: chunks 0-12, 13-24 and 25-29 of each stream, pictures first.
        std::vector<int> expected;
        for (const int n : {13, 12, 5}) {
            expected.insert(expected.end(), size_t(n), 0);
            expected.insert(expected.end(), size_t(n), 1);
        }
        EXPECT_EQ(ChunkOrder(path), expected);
        EXPECT_EQ(FfmpegDecodeErrors(path), "");
    }
}

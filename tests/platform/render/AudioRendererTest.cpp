// The audio renderer: PCM played (silently without a sound device) in real time, as the graph's clock,
// with one EC_COMPLETE; volume and balance.
#include <QApplication>
#include <QElapsedTimer>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "platform/codecs/CodecIds.h"
#include "platform/render/AudioRenderer.h"
#include "tests/common/TestSupport.h"
#include "tests/common/Waiting.h"
#include "tests/platform/codecs/GraphTestSupport.h"

using namespace vokt::test;

TEST(renderAudioRenderer, PlaysDecodedAudioInRealTimeAsTheClock)
{
    const std::string path = Media("h264_aac.mp4"); // 2 s of AAC
    TestGraph g;
    auto source = ComPtr<CFileStreamSource>(new CFileStreamSource());
    ASSERT_TRUE(source->Open(path, AVMEDIA_TYPE_AUDIO));
    auto decoder = Create(CLSID_FfmpegAacDecoder);
    auto renderer = Create(CLSID_DSoundRender);
    g.graph->AddFilter(source.Get(), "Source");
    g.graph->AddFilter(decoder.Get(), "Audio Decoder");
    g.graph->AddFilter(renderer.Get(), "");
    ASSERT_EQ(g.Direct(source.Get(), decoder.Get()), S_OK);
    ASSERT_EQ(g.Direct(decoder.Get(), renderer.Get()), S_OK);
    auto clock = renderer.As<IReferenceClock>();
    ASSERT_TRUE(clock);
    ASSERT_EQ(g.graph.As<IMediaFilter>()->SetSyncSource(clock.Get()), S_OK);

    ASSERT_TRUE(SUCCEEDED(g.control->Pause()));
    OAFilterState st;
    ASSERT_EQ(g.control->GetState(5000, &st), S_OK);
    // Lateness the machine caused (threads of ours waiting for a processor) is allowed for on top of
    // the bounds; a late program is not.
    vokt::test::CMachineHold hold;
    QElapsedTimer t;
    t.start();
    REFERENCE_TIME c0 = 0;
    clock->GetTime(&c0);
    ASSERT_TRUE(SUCCEEDED(g.control->Run()));
    int completes = 0;
    qint64 completedAt = -1;
    REFERENCE_TIME last = c0;
    while (t.elapsed() < 6000 + hold.HeldMs() && (completedAt < 0 || t.elapsed() < completedAt + 400)) {
        long code = 0;
        LONG_PTR p1 = 0, p2 = 0;
        while (g.events->GetEvent(&code, &p1, &p2, 0) == S_OK) {
            g.events->FreeEventParams(code, p1, p2);
            if (code == EC_COMPLETE && ++completes == 1)
                completedAt = t.elapsed();
        }
        REFERENCE_TIME now = 0;
        clock->GetTime(&now);
        EXPECT_GE(now, last);
        last = now;
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    const double held = double(hold.HeldMs());
    EXPECT_EQ(completes, 1);
    EXPECT_GE(completedAt, 1800);
    EXPECT_LE(completedAt, 2700 + held) << "held back " << held << " ms";
    // The clock ran at the pace of the wall clock.
    EXPECT_NEAR(double(last - c0) / 10000.0, double(t.elapsed()), 150.0 + held);
    auto *r = dynamic_cast<vokt::render::CAudioRenderer *>(renderer.Get());
    EXPECT_NEAR(double(r->FramesPlayed()), 2.0 * 48000, 0.06 * 48000);
}

TEST(renderAudioRenderer, VolumeAndBalance)
{
    auto renderer = Create(CLSID_DSoundRender);
    auto ba = renderer.As<IBasicAudio>();
    ASSERT_TRUE(ba);
    long v = 1;
    EXPECT_EQ(ba->get_Volume(&v), S_OK);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(ba->put_Volume(-2500), S_OK);
    EXPECT_EQ(ba->get_Volume(&v), S_OK);
    EXPECT_EQ(v, -2500);
    EXPECT_EQ(ba->put_Volume(1), E_INVALIDARG);
    EXPECT_EQ(ba->put_Volume(-10001), E_INVALIDARG);
    EXPECT_EQ(ba->put_Balance(10000), S_OK);
    EXPECT_EQ(ba->get_Balance(&v), S_OK);
    EXPECT_EQ(v, 10000);
    EXPECT_EQ(ba->put_Balance(-10001), E_INVALIDARG);
    // It takes PCM and DVD LPCM, not compressed audio.
    TestGraph g;
    auto source = ComPtr<CFileStreamSource>(new CFileStreamSource());
    ASSERT_TRUE(source->Open(Media("avchd.m2ts"), AVMEDIA_TYPE_AUDIO));
    g.graph->AddFilter(source.Get(), "Source");
    g.graph->AddFilter(renderer.Get(), "Audio Renderer");
    EXPECT_TRUE(FAILED(g.Direct(source.Get(), renderer.Get())));
}

// DVD LPCM straight from a program stream, as the program-stream player connects it, plays out whole.
TEST(renderAudioRenderer, PlaysDvdLpcm)
{
    TestGraph g;
    g.NoClock();
    auto source = ComPtr<CFileStreamSource>(new CFileStreamSource());
    ASSERT_TRUE(source->Open(Media("ps_lpcm.mpg"), AVMEDIA_TYPE_AUDIO));
    auto renderer = Create(CLSID_DSoundRender);
    g.graph->AddFilter(source.Get(), "Source");
    g.graph->AddFilter(renderer.Get(), "");
    ASSERT_EQ(g.Direct(source.Get(), renderer.Get()), S_OK);
    auto codes = g.RunToCompletion(8000);
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(codes.back(), EC_COMPLETE);
    auto *r = dynamic_cast<vokt::render::CAudioRenderer *>(renderer.Get());
    EXPECT_NEAR(double(r->FramesPlayed()), 2.0 * 48000, 0.05 * 48000);
}

// An end of stream arriving on a streaming thread while the graph stops the renderer (a player stops to
// change its video renderer while the source is finishing): every stop returns, however the two meet.
TEST(renderAudioRenderer, EndOfStreamRacingAStopLetsTheStopFinish)
{
    TestGraph g;
    auto source = ComPtr<CFileStreamSource>(new CFileStreamSource());
    ASSERT_TRUE(source->Open(Media("h264_aac.mp4"), AVMEDIA_TYPE_AUDIO));
    auto decoder = Create(CLSID_FfmpegAacDecoder);
    auto renderer = Create(CLSID_DSoundRender);
    g.graph->AddFilter(source.Get(), "Source");
    g.graph->AddFilter(decoder.Get(), "Audio Decoder");
    g.graph->AddFilter(renderer.Get(), "");
    ASSERT_EQ(g.Direct(source.Get(), decoder.Get()), S_OK);
    ASSERT_EQ(g.Direct(decoder.Get(), renderer.Get()), S_OK);
    ComPtr<IPin> input = g.Pin(renderer.Get(), PINDIR_INPUT);
    ASSERT_TRUE(SUCCEEDED(g.control->Pause()));
    OAFilterState st;
    ASSERT_EQ(g.control->GetState(5000, &st), S_OK);

    // The stops run on a thread of their own so that a stop that never returns fails the test.
    std::atomic<int> rounds{0};
    std::thread driver([&] {
        for (int i = 0; i < 300; ++i) {
            std::thread eos([&] { input->EndOfStream(); });
            renderer->Stop();
            eos.join();
            renderer->Pause();
            input->EndOfStream(); // a waiter of its own for the next stop to end
            ++rounds;
        }
        renderer->Stop();
    });
    QElapsedTimer t;
    t.start();
    while (rounds < 300 && t.elapsed() < 60000)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (rounds < 300) {
        driver.detach();
        FAIL() << "a stop did not return after " << rounds << " rounds";
    }
    driver.join();
    g.control->Stop();
}

// Ends of stream arriving while the input flushes over and over (a seek racing the end of a short
// stream): a flush never waits for ever on a completion waiter that an end of stream started under it.
TEST(renderAudioRenderer, AnEndOfStreamRacingAFlushLeavesNoWaiterBehind)
{
    TestGraph g;
    auto source = ComPtr<CFileStreamSource>(new CFileStreamSource());
    ASSERT_TRUE(source->Open(Media("ps_lpcm.mpg"), AVMEDIA_TYPE_AUDIO));
    auto renderer = Create(CLSID_DSoundRender);
    g.graph->AddFilter(source.Get(), "Source");
    g.graph->AddFilter(renderer.Get(), "");
    ASSERT_EQ(g.Direct(source.Get(), renderer.Get()), S_OK);
    ASSERT_TRUE(SUCCEEDED(g.control->Pause()));
    IPin *in = dynamic_cast<vokt::render::CAudioRenderer *>(renderer.Get())->GetPin(0);
    ASSERT_NE(in, nullptr);
    std::atomic<bool> stop{false}, done{false};
    std::thread ends([&] {
        while (!stop) {
            in->EndOfStream();
            std::this_thread::yield();
        }
    });
    std::thread flushes([&] {
        for (int i = 0; i < 300; ++i) {
            in->BeginFlush();
            in->EndFlush();
        }
        done = true;
    });
    QElapsedTimer t;
    t.start();
    while (!done && t.elapsed() < 30000)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!done) {
        ADD_FAILURE() << "a flush waits for ever for the completion waiter";
        std::_Exit(1); // the threads cannot be joined
    }
    stop = true;
    ends.join();
    flushes.join();
    EXPECT_EQ(g.control->Stop(), S_OK);
}

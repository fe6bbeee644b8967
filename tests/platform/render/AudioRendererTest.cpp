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
    ASSERT_EQ(g.control->GetState(vokt::test::kStateChangeBoundMs, &st), S_OK);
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
        vokt::test::ProcessEventsOrSleep(10);
    }
    const double held = double(hold.HeldMs());
    EXPECT_EQ(completes, 1);
    EXPECT_GE(completedAt, 1800);
    EXPECT_LE(completedAt, 2700 + held) << "held back " << held << " ms";
    // The clock ran at the pace of the wall clock.
    EXPECT_NEAR(double(last - c0) / 10000.0, double(t.elapsed()), 150.0 + held);
    auto *r = dynamic_cast<vokt::render::CAudioRenderer *>(renderer.Get());
    // Sound that comes too late to play at its time (the machine stalled the decoding) is left out, and
    // counted: the two make up the clip, and no more is left out than the machine's hold explains.
    const double leftOut = double(r->FramesLeftOut());
    EXPECT_NEAR(double(r->FramesPlayed()) + leftOut, 2.0 * 48000, 0.06 * 48000) << "left out " << leftOut;
    EXPECT_LE(leftOut, 0.06 * 48000 + held * 48) << "held back " << held << " ms";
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
    ASSERT_EQ(g.control->GetState(vokt::test::kStateChangeBoundMs, &st), S_OK);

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

namespace
{

constexpr CLSID CLSID_PcmPushSource = MakeGuid(0x7E57A0A1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1);
constexpr int kRate = 48000;
constexpr REFERENCE_TIME kPicture = 400000; // one DV picture's sound, 25 a second

// A live source of 16-bit stereo PCM at 48 kHz. The test's own thread hands each sample over, dated as
// it chooses, as a capture's preview thread hands over the sound of each picture it takes.
class CPcmPushSource : public CBaseFilter
{
    class Pin : public CBaseOutputPin
    {
    public:
        Pin(CPcmPushSource *f, HRESULT *phr) : CBaseOutputPin("PCM push output", f, &f->m_lock, phr, "Out") {}
        HRESULT CheckMediaType(const CMediaType *mt) override
        {
            return mt->majortype == MEDIATYPE_Audio && mt->subtype == MEDIASUBTYPE_PCM ? S_OK : S_FALSE;
        }
        HRESULT GetMediaType(int i, CMediaType *mt) override
        {
            if (i < 0)
                return E_INVALIDARG;
            if (i > 0)
                return VFW_S_NO_MORE_ITEMS;
            mt->SetType(&MEDIATYPE_Audio);
            mt->SetSubtype(&MEDIASUBTYPE_PCM);
            WAVEFORMATEX w;
            w.wFormatTag = WAVE_FORMAT_PCM;
            w.nChannels = 2;
            w.nSamplesPerSec = kRate;
            w.wBitsPerSample = 16;
            w.nBlockAlign = 4;
            w.nAvgBytesPerSec = kRate * 4;
            SetWaveFormat(*mt, w);
            mt->SetSampleSize(4);
            return S_OK;
        }
        HRESULT DecideBufferSize(IMemAllocator *a, ALLOCATOR_PROPERTIES *p) override
        {
            ALLOCATOR_PROPERTIES req = *p, got;
            req.cBuffers = std::max<long>(req.cBuffers, 2);
            req.cbBuffer = std::max<long>(req.cbBuffer, kRate * 4); // up to a second a sample
            HRESULT hr = a->SetProperties(&req, &got);
            return FAILED(hr) ? hr : got.cbBuffer < req.cbBuffer ? E_FAIL : S_OK;
        }
    };

public:
    CPcmPushSource() : CBaseFilter("PCM push source", nullptr, &m_lock, CLSID_PcmPushSource)
    {
        HRESULT hr = S_OK;
        m_pin = std::make_unique<Pin>(this, &hr);
    }
    int GetPinCount() override { return 1; }
    CBasePin *GetPin(int n) override { return n == 0 ? m_pin.get() : nullptr; }

    // A tone from stream time `start` for `duration`, handed over on the calling thread.
    HRESULT Send(REFERENCE_TIME start, REFERENCE_TIME duration)
    {
        ComPtr<IMediaSample> s;
        HRESULT hr = m_pin->GetDeliveryBuffer(&s, nullptr, nullptr, 0);
        if (FAILED(hr))
            return hr;
        BYTE *p = nullptr;
        s->GetPointer(&p);
        const long frames = long(duration * kRate / 10000000);
        auto *pcm = reinterpret_cast<int16_t *>(p);
        for (long i = 0; i < frames; ++i)
            pcm[2 * i] = pcm[2 * i + 1] = int16_t((i % 48) < 24 ? 8000 : -8000);
        s->SetActualDataLength(frames * 4);
        REFERENCE_TIME stop = start + duration;
        s->SetTime(&start, &stop);
        return m_pin->Deliver(s.Get());
    }
    HRESULT SendEndOfStream() { return m_pin->DeliverEndOfStream(); }

private:
    CCritSec m_lock;
    std::unique_ptr<Pin> m_pin;
};

// The push source into the audio renderer, the renderer as the graph's clock.
struct PushRig {
    TestGraph g;
    ComPtr<CPcmPushSource> source{new CPcmPushSource()};
    ComPtr<IBaseFilter> renderer = Create(CLSID_DSoundRender);
    vokt::render::CAudioRenderer *audio = dynamic_cast<vokt::render::CAudioRenderer *>(renderer.Get());
    PushRig()
    {
        g.graph->AddFilter(source.Get(), "PCM");
        g.graph->AddFilter(renderer.Get(), "Audio Renderer");
        EXPECT_EQ(g.Direct(source.Get(), renderer.Get()), S_OK);
        EXPECT_EQ(g.graph.As<IMediaFilter>()->SetSyncSource(renderer.As<IReferenceClock>().Get()), S_OK);
    }
    // EC_COMPLETE within the bound.
    bool WaitComplete(int ms)
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms) {
            long code = 0;
            LONG_PTR p1 = 0, p2 = 0;
            if (g.events->GetEvent(&code, &p1, &p2, 20) == S_OK) {
                g.events->FreeEventParams(code, p1, p2);
                if (code == EC_COMPLETE)
                    return true;
            }
        }
        return false;
    }
};

} // namespace

// The capture's preview hands over the sound of each picture it takes, dated when the picture came.
// While it is busy, pictures are skipped (the output plays silence of its own through their time, which
// must not be filled again), or, when the deck's own thread was held back, come late in a burst (their
// sound would queue behind what plays and keep the stall as a lead). Either way, once the sound is half
// a second ahead the preview waits for room in the queue, skips more pictures, and shows next to none.
TEST(renderAudioRenderer, SkippedOrLatePicturesDoNotQueueTheSoundAheadOfPlayback)
{
    struct Case {
        const char *name;
        bool burst; // after a stall, every picture missed is handed over at once, else only the latest
    };
    for (const Case c : {Case{"pictures skipped", false}, Case{"pictures late in a burst", true}}) {
        SCOPED_TRACE(c.name);
        PushRig rig;
        ASSERT_TRUE(SUCCEEDED(rig.g.control->Run()));
        vokt::test::CMachineHold hold;
        // How long the preview (or the deck) is busy after each picture: mostly less than a picture's
        // time, and now and then much longer (a busy machine).
        const int busyMs[] = {5, 5, 5, 600, 5, 5, 5, 5, 150, 5, 5, 5, 300, 5, 5, 5, 5, 5, 5, 5,
                              5, 5, 120, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5};
        int64_t last = -1;
        qint64 sendingMs = 0;
        int64_t worstQueued = 0;
        for (int busy : busyMs) {
            // The next picture to come.
            REFERENCE_TIME now = 0;
            ASSERT_TRUE(WaitUntil(
                [&] { return rig.source->StreamTime(now) == S_OK && now >= 0 && now / kPicture > last; }));
            const int64_t newest = now / kPicture;
            for (int64_t pic = c.burst && last >= 0 ? last + 1 : newest; pic <= newest; ++pic) {
                QElapsedTimer t;
                t.start();
                ASSERT_EQ(rig.source->Send(pic * kPicture, kPicture), S_OK);
                sendingMs += t.elapsed();
                worstQueued = std::max(worstQueued, rig.audio->FramesQueued());
            }
            last = newest;
            std::this_thread::sleep_for(std::chrono::milliseconds(busy)); // the picture's decoding and drawing
        }
        const int64_t held = hold.HeldMs();
        // Far less is queued than the half second at which a writer has to wait.
        EXPECT_LE(worstQueued * 1000 / kRate, 400);
        // Handing the sound over never waits: in all, next to nothing of the preview's time.
        EXPECT_LE(sendingMs, 250 + held) << "held back " << held << " ms";
        EXPECT_EQ(rig.g.control->Stop(), S_OK);
    }
}

// A gap in the sound's time stamps that is still to be played is filled with silence, whether the sound
// is cued before the graph runs or queued ahead of playback while it runs: the stream plays for as long
// as its time stamps say.
TEST(renderAudioRenderer, AGapStillToBePlayedIsFilledWithSilence)
{
    constexpr REFERENCE_TIME ms = 10000;
    struct Case {
        const char *name;
        bool cueFirst; // the samples are handed over while paused
    };
    for (const Case c : {Case{"cued before running", true}, Case{"queued ahead while running", false}}) {
        SCOPED_TRACE(c.name);
        PushRig rig;
        if (c.cueFirst) {
            ASSERT_TRUE(SUCCEEDED(rig.g.control->Pause()));
        } else {
            ASSERT_TRUE(SUCCEEDED(rig.g.control->Run()));
        }
        // 200 ms, a gap of 200 ms, 50 ms: under the half second the output queues before a writer
        // waits, and the second sample comes long before the first has played.
        QElapsedTimer t;
        t.start();
        ASSERT_EQ(rig.source->Send(0, 200 * ms), S_OK);
        ASSERT_EQ(rig.source->Send(400 * ms, 50 * ms), S_OK);
        const qint64 between = t.elapsed();
        ASSERT_EQ(rig.source->SendEndOfStream(), S_OK);
        if (c.cueFirst) {
            ASSERT_TRUE(SUCCEEDED(rig.g.control->Run()));
        }
        ASSERT_TRUE(rig.WaitComplete(10000));
        if (!c.cueFirst && between > 150)
            continue; // the machine held this thread so long that the output ran dry meanwhile
        EXPECT_NEAR(double(rig.audio->FramesPlayed()), 0.45 * kRate, 0.01 * kRate);
        EXPECT_EQ(rig.g.control->Stop(), S_OK);
    }
}

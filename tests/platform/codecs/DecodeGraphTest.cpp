// Decoding the test media through graphs: every frame arrives, each frame is FFmpeg's own decoding, a
// seek lands on the frame asked for, and the audio decoders give the stream's PCM.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <thread>

#include "platform/codecs/CodecInterfaces.h"
#include "platform/codecs/CodecMediaTypes.h"
#include "tests/common/TestSupport.h"
#include "tests/common/Waiting.h"
#include "tests/platform/codecs/GraphTestSupport.h"

using namespace vokt::test;
using namespace vokt::codecs;

namespace
{

struct VideoCase {
    const char *file;
    CLSID decoder;
    size_t frameToCheck;
};

// The DV decoder gives half pictures unless told: these comparisons want the whole one.
void FullDvPicture(IBaseFilter *decoder)
{
    if (auto dv = ComPtr<IBaseFilter>(decoder).As<IIPDVDec>()) {
        ASSERT_EQ(dv->put_IPDisplay(DVRESOLUTION_FULL), S_OK);
    }
}

// Decodes the whole file's video into YUY2 without a clock.
void DecodeAndCompare(const VideoCase &c)
{
    SCOPED_TRACE(c.file);
    const std::string path = Media(c.file);
    TestGraph g;
    g.NoClock();
    auto source = ComPtr<CFileStreamSource>(new CFileStreamSource());
    ASSERT_TRUE(source->Open(path, AVMEDIA_TYPE_VIDEO));
    auto decoder = Create(c.decoder);
    FullDvPicture(decoder.Get());
    auto sink = ComPtr<CFrameKeeperSink>(new CFrameKeeperSink({c.frameToCheck}));
    sink->SetAcceptedType(Pattern(MEDIATYPE_Video, MEDIASUBTYPE_YUY2, FORMAT_VideoInfo2));
    ASSERT_EQ(g.graph->AddFilter(source.Get(), "Source"), S_OK);
    ASSERT_EQ(g.graph->AddFilter(decoder.Get(), "Decoder"), S_OK);
    ASSERT_EQ(g.graph->AddFilter(sink.Get(), "Sink"), S_OK);
    ASSERT_EQ(g.Direct(source.Get(), decoder.Get()), S_OK);
    ASSERT_EQ(g.Direct(decoder.Get(), sink.Get()), S_OK);
    auto codes = g.RunToCompletion();
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(codes.back(), EC_COMPLETE);

    auto samples = sink->Samples();
    EXPECT_EQ(int64_t(samples.size()), ProbeFrameCount(path));
    // Presentation order: times increase.
    for (size_t i = 1; i < samples.size(); ++i) {
        ASSERT_TRUE(samples[i].hasTime);
        EXPECT_GT(samples[i].start, samples[i - 1].start) << i;
    }
    CMediaType mt;
    ASSERT_EQ(g.Pin(decoder.Get(), PINDIR_OUTPUT)->ConnectionMediaType(&mt), S_OK);
    PictureLayout l;
    ASSERT_TRUE(PictureLayoutFromMediaType(mt, &l));
    auto ours = sink->Kept(c.frameToCheck);
    auto ref = FfmpegFrame(path, int64_t(c.frameToCheck), "yuyv422", l.width, l.height);
    ASSERT_EQ(ours.size(), ref.size());
    EXPECT_GE(Psnr(ours, ref), 45.0);
}

} // namespace

TEST(codecsDecodeGraph, EveryFrameArrivesAndMatchesFfmpeg)
{
    const VideoCase cases[] = {
        {"dv625.dv", CLSID_DVVideoCodec, 17},        {"dv525.dv", CLSID_DVVideoCodec, 31},
        {"hdv.m2t", CLSID_CMPEG2VidDecoderDS, 20},   // MPEG-2 in TS, B-frames
        {"ps.vob", CLSID_OwnMpeg2Decoder, 9},        // MPEG-2 in PS, through the own decoder's entry
        {"avchd.m2ts", CLSID_FfmpegH264Decoder, 13}, // H.264 with start codes
        {"h264_aac.mp4", CLSID_OwnAvcDecoder, 26},   // length-prefixed H.264
        {"mpeg4.mp4", CLSID_FfmpegMpeg4Decoder, 11},
    };
    for (const auto &c : cases)
        DecodeAndCompare(c);
}

// A seek while paused: the first frame shown after it is the frame that holds the target time.
TEST(codecsDecodeGraph, SeekDeliversTheFrameAskedFor)
{
    struct Case {
        const char *file;
        CLSID decoder;
        int64_t frame;
        REFERENCE_TIME frameTime;
    } cases[] = {
        {"dv625.dv", CLSID_DVVideoCodec, 63, 400000},
        {"avchd.m2ts", CLSID_FfmpegH264Decoder, 31, 400000},
        {"h264_aac.mp4", CLSID_FfmpegH264Decoder, 37, 400000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = Media(c.file);
        TestGraph g;
        g.NoClock();
        auto source = ComPtr<CFileStreamSource>(new CFileStreamSource());
        ASSERT_TRUE(source->Open(path, AVMEDIA_TYPE_VIDEO));
        auto decoder = Create(c.decoder);
        FullDvPicture(decoder.Get());
        auto sink = ComPtr<CFrameKeeperSink>(new CFrameKeeperSink({0}));
        sink->SetAcceptedType(Pattern(MEDIATYPE_Video, MEDIASUBTYPE_YUY2, FORMAT_VideoInfo2));
        g.graph->AddFilter(source.Get(), "Source");
        g.graph->AddFilter(decoder.Get(), "Decoder");
        g.graph->AddFilter(sink.Get(), "Sink");
        ASSERT_EQ(g.Direct(source.Get(), decoder.Get()), S_OK);
        ASSERT_EQ(g.Direct(decoder.Get(), sink.Get()), S_OK);
        // Into the middle of the frame: the seek target need not be a frame start.
        LONGLONG target = c.frame * c.frameTime + c.frameTime / 2;
        ASSERT_EQ(g.seeking->SetPositions(&target, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning),
                  S_OK);
        auto codes = g.RunToCompletion();
        ASSERT_FALSE(codes.empty());
        auto samples = sink->Samples();
        ASSERT_FALSE(samples.empty());
        // The first frame starts at or before the target and ends after it (times are from the target).
        EXPECT_LE(samples[0].start, 0);
        EXPECT_GT(samples[0].stop, 0);
        CMediaType mt;
        g.Pin(decoder.Get(), PINDIR_OUTPUT)->ConnectionMediaType(&mt);
        PictureLayout l;
        ASSERT_TRUE(PictureLayoutFromMediaType(mt, &l));
        auto ref = FfmpegFrame(path, c.frame, "yuyv422", l.width, l.height);
        EXPECT_GE(Psnr(sink->Kept(0), ref), 45.0);
        EXPECT_EQ(int64_t(samples.size()), ProbeFrameCount(path) - c.frame);
    }
}

// DV display resolutions: half (also when nothing is set), quarter and DC pictures, decoded by the DV
// decoder itself.
TEST(codecsDecodeGraph, DvDisplayResolutions)
{
    struct Case {
        int display, width, height, lowres; // display 0: left as the decoder starts
    } cases[] = {{0, 360, 288, 1},
                 {DVRESOLUTION_HALF, 360, 288, 1},
                 {DVRESOLUTION_QUARTER, 180, 144, 1},
                 {DVRESOLUTION_DC, 88, 72, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.display);
        TestGraph g;
        g.NoClock();
        auto source = ComPtr<CFileStreamSource>(new CFileStreamSource());
        ASSERT_TRUE(source->Open(Media("dv625_b.dv"), AVMEDIA_TYPE_VIDEO));
        auto decoder = Create(CLSID_DVVideoCodec);
        auto dv = decoder.As<IIPDVDec>();
        ASSERT_TRUE(dv);
        if (c.display) {
            ASSERT_EQ(dv->put_IPDisplay(c.display), S_OK);
        } else {
            int display = 0;
            ASSERT_EQ(dv->get_IPDisplay(&display), S_OK);
            EXPECT_EQ(display, DVRESOLUTION_HALF);
        }
        auto sink = ComPtr<CFrameKeeperSink>(new CFrameKeeperSink({5}));
        sink->SetAcceptedType(Pattern(MEDIATYPE_Video, MEDIASUBTYPE_RGB24, FORMAT_VideoInfo));
        g.graph->AddFilter(source.Get(), "Source");
        g.graph->AddFilter(decoder.Get(), "DV Decoder");
        g.graph->AddFilter(sink.Get(), "Sink");
        ASSERT_EQ(g.Direct(source.Get(), decoder.Get()), S_OK);
        ASSERT_EQ(g.Direct(decoder.Get(), sink.Get()), S_OK);
        CMediaType mt;
        g.Pin(decoder.Get(), PINDIR_OUTPUT)->ConnectionMediaType(&mt);
        BITMAPINFOHEADER bmi;
        ASSERT_TRUE(GetBitmapInfoHeader(mt, bmi));
        EXPECT_EQ(bmi.biWidth, c.width);
        EXPECT_EQ(bmi.biHeight, c.height);
        g.RunToCompletion();
        EXPECT_EQ(sink->SampleCount(), 50u);
        // FFmpeg's own half-size decoding, scaled to the display resolution.
        auto ref =
            FfmpegFrame(Media("dv625_b.dv"), 5, "bgr24", c.width, c.height, "-lowres " + std::to_string(c.lowres));
        auto ours = sink->Kept(5);
        ASSERT_EQ(ours.size(), ref.size() / size_t(c.width * 3) * size_t((c.width * 3 + 3) & ~3));
        // Bottom-up rows, padded to 4 bytes: compare row by row.
        std::vector<uint8_t> flipped;
        int stride = (c.width * 3 + 3) & ~3;
        for (int y = c.height - 1; y >= 0; --y)
            flipped.insert(flipped.end(), ours.begin() + y * stride, ours.begin() + y * stride + c.width * 3);
        EXPECT_GE(Psnr(flipped, ref), 45.0);
    }
    auto decoder = Create(CLSID_DVVideoCodec);
    EXPECT_EQ(decoder.As<IIPDVDec>()->put_IPDisplay(999), E_INVALIDARG);
}

// Audio decoders: AC-3, AAC and MPEG layer 2 to 16-bit PCM, as much of it as FFmpeg decodes.
TEST(codecsDecodeGraph, AudioDecodersGiveTheStreamsPcm)
{
    struct Case {
        const char *file;
        CLSID decoder;
    } cases[] = {
        {"avchd.m2ts", CLSID_FfmpegAc3Decoder},
        {"h264_aac.mp4", CLSID_FfmpegAacDecoder},
        {"hdv.m2t", CLSID_CMpegAudioCodec},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = Media(c.file);
        TestGraph g;
        g.NoClock();
        auto source = ComPtr<CFileStreamSource>(new CFileStreamSource());
        ASSERT_TRUE(source->Open(path, AVMEDIA_TYPE_AUDIO));
        auto decoder = Create(c.decoder);
        auto sink = ComPtr<CFrameKeeperSink>(new CFrameKeeperSink());
        sink->SetAcceptedType(Pattern(MEDIATYPE_Audio, MEDIASUBTYPE_PCM, FORMAT_WaveFormatEx));
        g.graph->AddFilter(source.Get(), "Source");
        g.graph->AddFilter(decoder.Get(), "Audio Decoder");
        g.graph->AddFilter(sink.Get(), "Sink");
        ASSERT_EQ(g.Direct(source.Get(), decoder.Get()), S_OK);
        ASSERT_EQ(g.Direct(decoder.Get(), sink.Get()), S_OK);
        CMediaType mt;
        g.Pin(decoder.Get(), PINDIR_OUTPUT)->ConnectionMediaType(&mt);
        AudioFormat f;
        ASSERT_TRUE(AudioFormatFromMediaType(mt, &f));
        auto codes = g.RunToCompletion();
        ASSERT_FALSE(codes.empty());
        EXPECT_EQ(codes.back(), EC_COMPLETE);
        std::string ref = RunCommand("ffmpeg -nostdin -v error -i '" + path + "' -map a:0 -ac " +
                                     std::to_string(f.channels) + " -f s16le - | wc -c");
        int64_t refBytes = std::atoll(ref.c_str());
        ASSERT_GT(refBytes, 0);
        // Within one codec frame (AC-3 has the most samples per frame, 1536).
        EXPECT_NEAR(double(sink->TotalBytes()), double(refBytes), 1536.0 * f.BytesPerFrame());
        // Contiguous times from 0.
        auto samples = sink->Samples();
        ASSERT_FALSE(samples.empty());
        EXPECT_NEAR(double(samples[0].start), 0.0, 400000.0);
        for (size_t i = 1; i < samples.size(); ++i)
            EXPECT_NEAR(double(samples[i].start), double(samples[i - 1].stop), 2.0);
    }
}

// The decoder scan's test: a decoder connected behind a source offers a 1080-line output of the
// expected kinds in VideoInfo2 without running.
TEST(codecsDecodeGraph, DecodersOfferScanOutputTypesWithoutRunning)
{
    const std::string path = Media("hdv.m2t");
    TestGraph g;
    auto source = ComPtr<CFileStreamSource>(new CFileStreamSource());
    ASSERT_TRUE(source->Open(path, AVMEDIA_TYPE_VIDEO));
    for (CLSID id : {CLSID_CMPEG2VidDecoderDS, CLSID_OwnMpeg2Decoder}) {
        auto decoder = Create(id);
        g.graph->AddFilter(source.Get(), "Src");
        g.graph->AddFilter(decoder.Get(), "Filter");
        ASSERT_EQ(g.Direct(source.Get(), decoder.Get()), S_OK);
        ComPtr<IEnumMediaTypes> e;
        ASSERT_EQ(g.Pin(decoder.Get(), PINDIR_OUTPUT)->EnumMediaTypes(&e), S_OK);
        bool found = false;
        AM_MEDIA_TYPE *mt = nullptr;
        ULONG got = 0;
        while (e->Next(1, &mt, &got) == S_OK) {
            BITMAPINFOHEADER bmi;
            if (mt->formattype == FORMAT_VideoInfo2 && GetBitmapInfoHeader(*mt, bmi) &&
                std::abs(bmi.biHeight) >= 1080 &&
                (mt->subtype == MEDIASUBTYPE_NV12 || mt->subtype == MEDIASUBTYPE_YUY2))
                found = true;
            DeleteMediaType(mt);
        }
        EXPECT_TRUE(found);
        g.graph->RemoveFilter(decoder.Get());
    }
    // An H.264 decoder refuses MPEG-2.
    auto h264 = Create(CLSID_FfmpegH264Decoder);
    g.graph->AddFilter(h264.Get(), "Filter");
    EXPECT_TRUE(FAILED(g.Direct(source.Get(), h264.Get())));
}

// Stopped while a picture is being decoded (its output buffer then refused by the stop): that refusal is
// the stop's, so the next run decodes again instead of failing its first sample.
TEST(codecsDecodeGraph, StoppedMidPictureTheNextRunDecodes)
{
    TestGraph g;
    g.NoClock();
    auto source = ComPtr<CFileStreamSource>(new CFileStreamSource());
    ASSERT_TRUE(source->Open(Media("h264_aac.mp4"), AVMEDIA_TYPE_VIDEO));
    auto decoder = Create(CLSID_FfmpegH264Decoder);
    auto sink = ComPtr<CFrameKeeperSink>(new CFrameKeeperSink());
    sink->SetAcceptedType(Pattern(MEDIATYPE_Video, MEDIASUBTYPE_YUY2, FORMAT_VideoInfo2));
    g.graph->AddFilter(source.Get(), "Source");
    g.graph->AddFilter(decoder.Get(), "Decoder");
    g.graph->AddFilter(sink.Get(), "Sink");
    ASSERT_EQ(g.Direct(source.Get(), decoder.Get()), S_OK);
    ASSERT_EQ(g.Direct(decoder.Get(), sink.Get()), S_OK);
    for (int round = 0; round < 40; ++round) {
        // From the start each time: a stopped graph keeps its position.
        LONGLONG zero = 0;
        ASSERT_EQ(g.seeking->SetPositions(&zero, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning),
                  S_OK);
        const size_t before = sink->SampleCount();
        ASSERT_TRUE(SUCCEEDED(g.control->Run()));
        QElapsedTimer t;
        t.start();
        while (sink->SampleCount() < before + 2 && t.elapsed() < 5000)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        ASSERT_GE(sink->SampleCount(), before + 2) << "round " << round;
        g.control->Stop();
    }
}

// A decoder stopped while one of its samples is still on the way downstream: that sample fails because
// of the stop, and the decoder must take samples again once the graph starts anew (a player stops its
// graph to change the renderer, and the sound must come back).
TEST(codecsDecodeGraph, DecoderStoppedMidSampleDecodesAfterRestart)
{
    // Holds its first sample until released, then refuses it as a stopped renderer would.
    class CStallingSink : public CFrameKeeperSink
    {
    public:
        HRESULT DoRenderSample(IMediaSample *s) override
        {
            std::unique_lock lk(m_stallLock);
            if (!m_stalled) {
                m_stalled = true;
                m_cv.notify_all();
                m_cv.wait(lk, [&] { return m_released; });
                return VFW_E_WRONG_STATE;
            }
            lk.unlock();
            return CFrameKeeperSink::DoRenderSample(s);
        }
        bool WaitStalled()
        {
            std::unique_lock lk(m_stallLock);
            return m_cv.wait_for(lk, std::chrono::seconds(20), [&] { return m_stalled; });
        }
        void Unstall()
        {
            std::lock_guard lk(m_stallLock);
            m_released = true;
            m_cv.notify_all();
        }

    private:
        std::mutex m_stallLock;
        std::condition_variable m_cv;
        bool m_stalled = false, m_released = false;
    };

    TestGraph g;
    g.NoClock();
    auto source = ComPtr<CFileStreamSource>(new CFileStreamSource());
    ASSERT_TRUE(source->Open(Media("avchd.m2ts"), AVMEDIA_TYPE_AUDIO));
    auto decoder = Create(CLSID_FfmpegAc3Decoder);
    auto sink = ComPtr<CStallingSink>(new CStallingSink());
    g.graph->AddFilter(source.Get(), "Source");
    g.graph->AddFilter(decoder.Get(), "Audio Decoder");
    g.graph->AddFilter(sink.Get(), "Sink");
    ASSERT_EQ(g.Direct(source.Get(), decoder.Get()), S_OK);
    ASSERT_EQ(g.Direct(decoder.Get(), sink.Get()), S_OK);
    ASSERT_TRUE(SUCCEEDED(g.control->Run()));
    ASSERT_TRUE(sink->WaitStalled());
    // The stop waits for the sample on its way; the sample fails once the decoder's pins are inactive.
    std::atomic<pid_t> stopperId{0};
    std::thread stopper([&] {
        stopperId = vokt::test::CurrentThreadId();
        decoder->Stop();
    });
    // Released once the stop is blocked on that sample (or, should it not wait, has returned).
    EXPECT_TRUE(vokt::test::WaitUntil([&] { return stopperId != 0; }));
    EXPECT_TRUE(vokt::test::WaitUntil([&] {
        const char s = vokt::test::ThreadState(stopperId);
        return s == 'S' || s == 'D' || s == 0;
    }));
    sink->Unstall();
    stopper.join();
    g.control->Stop();
    sink->Clear();

    auto codes = g.RunToCompletion(20000);
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(codes.back(), EC_COMPLETE);
    EXPECT_GT(sink->SampleCount(), 10u);
}

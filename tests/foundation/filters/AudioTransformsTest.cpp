// The audio sizer and the PCM/LPCM swap in small graphs: the sizer's re-chunking and stamping (one timed
// sample late, packed buffers of ten samples, backwards time, untimed first samples), no audio lost when
// untimed samples overflow a buffer, and the swap's bytes and type labels.
#include <gtest/gtest.h>
#include <numeric>

#include "foundation/AudioTransforms.h"
#include "tests/foundation/filters/FilterTestSupport.h"

using namespace filtertest;

namespace {

CMediaType PcmTypeAudioTransforms(const GUID& subtype = MEDIASUBTYPE_PCM, WORD tag = WAVE_FORMAT_PCM)
{
    CMediaType mt(MEDIATYPE_Audio);
    mt.subtype = subtype;
    WAVEFORMATEX w;
    w.wFormatTag = tag;
    w.nChannels = 2;
    w.nSamplesPerSec = 48000;
    w.wBitsPerSample = 16;
    w.nBlockAlign = 4;
    w.nAvgBytesPerSec = 192000;
    SetWaveFormat(mt, w);
    mt.SetSampleSize(4);
    return mt;
}

struct SizerRun {
    std::vector<CRecordingSink::Sample> out;
    long bufferSize = 0;
};

SizerRun RunSizer(std::vector<TestSample> in, bool pack, bool swap = false, long sourceBuffer = 0)
{
    SizerRun r;
    Graph g;
    auto src = ComPtr<CSampleListSource>(new CSampleListSource(PcmTypeAudioTransforms(), std::move(in), 4, sourceBuffer));
    auto sizer = ComPtr<CAudioSizerTrans>(new CAudioSizerTrans());
    sizer->m_bPack = pack;
    sizer->m_bSwap = swap;
    auto sink = WholeSampleSink();
    EXPECT_EQ(g.Add(src.Get(), "Source"), S_OK);
    EXPECT_EQ(g.Add(sizer.Get(), "Audio Sizer"), S_OK);
    EXPECT_EQ(g.Add(sink.Get(), "Sink"), S_OK);
    EXPECT_EQ(g.Connect(src.Get(), sizer.Get()), S_OK);
    EXPECT_EQ(g.Connect(sizer.Get(), sink.Get()), S_OK);
    EXPECT_TRUE(Saw(g.RunToEnd(), EC_COMPLETE));
    r.out = sink->Samples();
    r.bufferSize = sizer->BufferSize();
    return r;
}

std::vector<uint8_t> Concat(const std::vector<CRecordingSink::Sample>& samples)
{
    std::vector<uint8_t> all;
    for (const auto& s : samples) all.insert(all.end(), s.data.begin(), s.data.end());
    return all;
}

} // namespace

// Timed A, untimed B, timed C: C's arrival delivers A+B stamped with A's times; the end delivers C.
TEST(AudioSizer, JoinsUntimedSamplesToTheTimedOneBefore)
{
    const auto a = Ramp(100, 0), b = Ramp(50, 100), c = Ramp(100, 150);
    SizerRun r = RunSizer({Timed(a, 1000, 2000), Untimed(b), Timed(c, 2500, 3500)}, false, false, 4096);
    ASSERT_EQ(r.out.size(), 2u);
    EXPECT_EQ(r.out[0].length, 150);
    EXPECT_EQ(r.out[0].start, 1000);
    EXPECT_EQ(r.out[0].stop, 2000);
    EXPECT_EQ(r.out[1].length, 100);
    EXPECT_EQ(r.out[1].start, 2500);
    EXPECT_EQ(r.out[1].stop, 3500);
    EXPECT_TRUE(r.out[1].syncPoint);
    EXPECT_EQ(Concat(r.out), Ramp(250, 0));
}

// With packing, 4608-byte samples fill 49152-byte buffers ten at a time, each stamped from its first
// sample's start to one unit before the eleventh's; the rest goes at the end.
TEST(AudioSizer, PacksTenSamplesPerBuffer)
{
    constexpr REFERENCE_TIME kDur = 240000; // 4608 bytes of 48 kHz stereo
    std::vector<TestSample> in;
    std::vector<uint8_t> all;
    for (int i = 0; i < 25; ++i) {
        auto bytes = Ramp(4608, uint8_t(i * 7));
        all.insert(all.end(), bytes.begin(), bytes.end());
        in.push_back(Timed(bytes, i * kDur, (i + 1) * kDur));
    }
    SizerRun r = RunSizer(in, true);
    EXPECT_EQ(r.bufferSize, 49152);
    ASSERT_EQ(r.out.size(), 3u);
    EXPECT_EQ(r.out[0].length, 46080);
    EXPECT_EQ(r.out[0].start, 0);
    EXPECT_EQ(r.out[0].stop, 10 * kDur - 1);
    EXPECT_EQ(r.out[1].length, 46080);
    EXPECT_EQ(r.out[1].start, 10 * kDur);
    EXPECT_EQ(r.out[1].stop, 20 * kDur - 1);
    EXPECT_EQ(r.out[2].length, 5 * 4608);
    EXPECT_EQ(r.out[2].start, 20 * kDur);
    EXPECT_EQ(r.out[2].stop, 25 * kDur);
    EXPECT_EQ(Concat(r.out), all);
}

// Samples before the first time stamp are dropped; a sample earlier than the held ones moves the held
// buffer's times to 4 units before its own.
TEST(AudioSizer, FirstUntimedDroppedAndTimeGoingBackwards)
{
    SizerRun r = RunSizer({Untimed(Ramp(10, 200)), Timed(Ramp(10, 0), 5000, 6000), Timed(Ramp(10, 10), 3000, 4000)}, false);
    ASSERT_EQ(r.out.size(), 2u);
    EXPECT_EQ(r.out[0].start, 2996);
    EXPECT_EQ(r.out[0].stop, 3996);
    EXPECT_EQ(r.out[0].data, Ramp(10, 0));
    EXPECT_EQ(r.out[1].start, 3000);
    EXPECT_EQ(Concat(r.out), Ramp(20, 0));
}

// Untimed samples that no longer fit the buffer: the held bytes go out first and the new ones start the
// next buffer, stamped on from the byte rate. Nothing is dropped, nothing reordered.
TEST(AudioSizer, UntimedOverflowLosesNoAudio)
{
    // The source's buffers hold 96 bytes, so the sizer's do too.
    SizerRun r = RunSizer({Timed(Ramp(96, 0), 0, 5000), Untimed(Ramp(60, 96)), Untimed(Ramp(60, 156)),
                           Untimed(Ramp(96, 216)), Timed(Ramp(40, 56), 30000, 32083)},
                          false);
    EXPECT_EQ(r.bufferSize, 96);
    std::vector<uint8_t> want = Ramp(312, 0);
    auto tail = Ramp(40, 56);
    want.insert(want.end(), tail.begin(), tail.end());
    EXPECT_EQ(Concat(r.out), want);
    ASSERT_GE(r.out.size(), 4u);
    for (const auto& s : r.out) EXPECT_LE(s.length, 96);
    // 96 bytes at 192000 bytes per second last 5000 units.
    EXPECT_EQ(r.out[0].start, 0);
    EXPECT_EQ(r.out[1].start, 5000);
    EXPECT_EQ(r.out[2].start, 5000 + 3125); // after 60 bytes
}

TEST(AudioSizer, SwapsSixteenBitSamples)
{
    SizerRun r = RunSizer({Timed({1, 2, 3, 4, 5}, 0, 100), Timed({6, 7}, 100, 200)}, false, true);
    ASSERT_EQ(r.out.size(), 2u);
    EXPECT_EQ(r.out[0].data, (std::vector<uint8_t>{2, 1, 4, 3, 5}));
    EXPECT_EQ(r.out[1].data, (std::vector<uint8_t>{7, 6}));
}

// What the sizer held is delivered at the first end of the stream only.
TEST(AudioSizer, SecondEndOfStreamRepeatsNothing)
{
    Graph g;
    auto src = ComPtr<CSampleListSource>(
        new CSampleListSource(PcmTypeAudioTransforms(), {Timed(Ramp(8, 0), 0, 100), Timed(Ramp(8, 8), 100, 200)}));
    auto sizer = ComPtr<CAudioSizerTrans>(new CAudioSizerTrans());
    auto sink = WholeSampleSink();
    ASSERT_EQ(g.Add(src.Get(), "Source"), S_OK);
    ASSERT_EQ(g.Add(sizer.Get(), "Audio Sizer"), S_OK);
    ASSERT_EQ(g.Add(sink.Get(), "Sink"), S_OK);
    ASSERT_EQ(g.Connect(src.Get(), sizer.Get()), S_OK);
    ASSERT_EQ(g.Connect(sizer.Get(), sink.Get()), S_OK);
    ASSERT_EQ(g.control->Run(), S_OK);
    ASSERT_TRUE(sink->WaitForEndOfStream(10000));
    ASSERT_EQ(sink->SampleCount(), 2u);
    auto sinkIn = Graph::Pin(sink.Get(), PINDIR_INPUT);
    sinkIn->BeginFlush(); // lets the sink take samples again
    sinkIn->EndFlush();
    EXPECT_EQ(Graph::Pin(sizer.Get(), PINDIR_INPUT)->EndOfStream(), S_OK);
    EXPECT_EQ(sink->SampleCount(), 2u);
    EXPECT_EQ(sink->EndOfStreamCount(), 2);
}

TEST(AudioSizer, TypeAnswers)
{
    auto sizer = ComPtr<CAudioSizerTrans>(new CAudioSizerTrans());
    CMediaType mt;
    EXPECT_EQ(sizer->GetMediaType(0, &mt), E_UNEXPECTED);
    const CMediaType pcm = PcmTypeAudioTransforms();
    CMediaType video(MEDIATYPE_Video);
    CMediaType bare(MEDIATYPE_Audio);
    EXPECT_EQ(sizer->CheckTransform(&pcm, &pcm), S_OK);
    EXPECT_EQ(sizer->CheckTransform(&pcm, &video), VFW_E_TYPE_NOT_ACCEPTED);
    EXPECT_EQ(sizer->CheckTransform(&pcm, &bare), VFW_E_TYPE_NOT_ACCEPTED); // no format block
    EXPECT_EQ(sizer->CheckInputType(&video), S_OK);
    Graph g;
    auto src = ComPtr<CSampleListSource>(new CSampleListSource(pcm, {}));
    ASSERT_EQ(g.Add(src.Get(), "Source"), S_OK);
    ASSERT_EQ(g.Add(sizer.Get(), "Audio Sizer"), S_OK);
    ASSERT_EQ(g.Connect(src.Get(), sizer.Get()), S_OK);
    EXPECT_EQ(sizer->GetMediaType(-1, &mt), E_INVALIDARG);
    EXPECT_EQ(sizer->GetMediaType(1, &mt), VFW_S_NO_MORE_ITEMS);
    ASSERT_EQ(sizer->GetMediaType(0, &mt), S_OK);
    EXPECT_EQ(mt, pcm);
    EXPECT_EQ(Graph::Pin(sizer.Get(), PINDIR_INPUT)->ReceiveConnection(nullptr, &pcm), E_POINTER);
}

// The swap relabels PCM as DVD LPCM (and back), swaps every 16-bit word, copies an odd last byte as it
// is, and keeps times, media times and flags.
TEST(PCMAudioTrans, SwapsAndRelabels)
{
    const struct {
        const char* name;
        CMediaType in;
        GUID outSubtype;
        WORD outTag;
    } cases[] = {
        {"PCM to LPCM", PcmTypeAudioTransforms(), MEDIASUBTYPE_DVD_LPCM_AUDIO, 0},
        {"LPCM to PCM", PcmTypeAudioTransforms(MEDIASUBTYPE_DVD_LPCM_AUDIO, 0), MEDIASUBTYPE_PCM, WAVE_FORMAT_PCM},
        {"other", PcmTypeAudioTransforms(MEDIASUBTYPE_IEEE_FLOAT, WAVE_FORMAT_IEEE_FLOAT), MEDIASUBTYPE_IEEE_FLOAT,
         WAVE_FORMAT_IEEE_FLOAT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Graph g;
        TestSample odd = Timed({1, 2, 3, 4, 5, 6, 7}, 100, 200);
        odd.discontinuity = true;
        TestSample untimed = Untimed({8, 9});
        untimed.sync = false;
        auto src = ComPtr<CSampleListSource>(new CSampleListSource(c.in, {odd, untimed}));
        auto swap = ComPtr<CPCMAudioTrans>(new CPCMAudioTrans());
        auto sink = WholeSampleSink();
        ASSERT_EQ(g.Add(src.Get(), "Source"), S_OK);
        ASSERT_EQ(g.Add(swap.Get(), "Swap"), S_OK);
        ASSERT_EQ(g.Add(sink.Get(), "Sink"), S_OK);
        ASSERT_EQ(g.Connect(src.Get(), swap.Get()), S_OK);
        ASSERT_EQ(g.Connect(swap.Get(), sink.Get()), S_OK);
        CMediaType out;
        Graph::Pin(sink.Get(), PINDIR_INPUT)->ConnectionMediaType(&out);
        EXPECT_EQ(out.subtype, c.outSubtype);
        WAVEFORMATEX w;
        ASSERT_TRUE(ReadWaveFormatEx({out.pbFormat, out.cbFormat}, w));
        EXPECT_EQ(w.wFormatTag, c.outTag);
        EXPECT_EQ(w.nAvgBytesPerSec, 192000u);
        EXPECT_TRUE(Saw(g.RunToEnd(), EC_COMPLETE));
        const auto s = sink->Samples();
        ASSERT_EQ(s.size(), 2u);
        EXPECT_EQ(s[0].data, (std::vector<uint8_t>{2, 1, 4, 3, 6, 5, 7}));
        EXPECT_EQ(s[0].length, 7);
        EXPECT_EQ(s[0].start, 100);
        EXPECT_EQ(s[0].stop, 200);
        EXPECT_TRUE(s[0].syncPoint);
        EXPECT_TRUE(s[0].discontinuity);
        EXPECT_EQ(s[1].data, (std::vector<uint8_t>{9, 8}));
        EXPECT_FALSE(s[1].hasTime);
        EXPECT_FALSE(s[1].syncPoint);
    }
}

// The audio pass-through filters: "Audio Trans" between a one-buffer upstream and its downstream, and
// the accepting filter that remembers the format a decoder really delivers.
#include <cstring>

#include "foundation/AudioTrans.h"
#include "platform/graph/FormatBlocks.h"
#include "tests/foundation/filters/FilterTestGraph.h"

using namespace filtertest;
using namespace graphtest;

namespace {

// Builds 16-bit PCM types for these tests. With `block` false the type still names
// FORMAT_WaveFormatEx but carries no format bytes, so a test can check the missing block
// separately from the format type.
CMediaType Pcm(DWORD rate, WORD channels = 2, bool block = true)
{
    CMediaType mt(MEDIATYPE_Audio);
    mt.subtype = MEDIASUBTYPE_PCM;
    mt.formattype = FORMAT_WaveFormatEx;
    if (block) {
        WAVEFORMATEX wf;
        wf.wFormatTag = WAVE_FORMAT_PCM;
        wf.nChannels = channels;
        wf.nSamplesPerSec = rate;
        wf.wBitsPerSample = 16;
        // Two bytes per channel, so stereo gives 4 bytes per frame and 48000 Hz gives 192000 bytes
        // per second; six channels give 12 and 576000.
        wf.nBlockAlign = WORD(channels * 2);
        wf.nAvgBytesPerSec = rate * wf.nBlockAlign;
        SetWaveFormat(mt, wf);
    }
    return mt;
}

// A null allocator or a failed query gives -1, so the count checks below fail cleanly instead of
// dereferencing null.
long BufferCount(IMemAllocator* a)
{
    ALLOCATOR_PROPERTIES p;
    return a && SUCCEEDED(a->GetProperties(&p)) ? p.cBuffers : -1;
}

// A sample of a committed allocator, optionally carrying a type change.
ComPtr<IMediaSample> SampleOf(IMemAllocator* alloc, const CMediaType* carried)
{
    ComPtr<IMediaSample> s;
    // Needs a committed allocator, and with no flags the call waits while every buffer is in use,
    // so callers must let go of earlier samples.
    EXPECT_EQ(alloc->GetBuffer(&s, nullptr, nullptr, 0), S_OK);
    // Set even when null: buffers are reused, and a type left from an earlier use would make an
    // untyped sample look typed.
    s->SetMediaType(carried);
    return s;
}

} // namespace

TEST(AudioTrans, TakesPcmWithAFormatBlockOnly)
{
    HRESULT hr = S_OK;
    ComPtr<CAudioTrans> t(new CAudioTrans(&hr));
    const CMediaType pcm = Pcm(48000);
    CMediaType noBlock = Pcm(48000, 2, false);
    CMediaType otherFormat = pcm;
    otherFormat.formattype = FORMAT_None; // the format type is not looked at
    CMediaType video(MEDIATYPE_Video);
    video.subtype = MEDIASUBTYPE_PCM;
    EXPECT_EQ(t->CheckInputType(&pcm), S_OK);
    EXPECT_EQ(t->CheckInputType(&otherFormat), S_OK);
    EXPECT_EQ(t->CheckInputType(&noBlock), VFW_E_TYPE_NOT_ACCEPTED);
    EXPECT_EQ(t->CheckInputType(&video), VFW_E_TYPE_NOT_ACCEPTED);
}

TEST(AudioTrans, OneBufferUpstreamGetsTwoBuffersAndTheAudioPassesUnchanged)
{
    TestGraph tg;
    SourceConfig cfg;
    cfg.type = Pcm(48000);
    // One upstream buffer is the condition under test; the allocator check after the connections
    // expects at least two on the output side.
    cfg.buffers = 1;
    // 7680 bytes are 1920 stereo frames, or 40 ms at 48000 Hz.
    cfg.sampleSize = 7680;
    cfg.frames = 25;
    ComPtr<CTestSource> src(new CTestSource(cfg));
    HRESULT hr = S_OK;
    ComPtr<CAudioTrans> trans(new CAudioTrans(&hr));
    auto sink = MakeSink();
    // Only the first four bytes are compared below, so capturing eight is enough; the length check
    // still expects the full 7680.
    sink->SetCaptureBytes(8);
    tg.Add(src.Get(), "Source");
    tg.Add(trans.Get(), "Audio Trans");
    tg.Add(sink.Get(), "Sink");
    ASSERT_EQ(tg.Connect(src.Get(), trans.Get()), S_OK);
    ASSERT_EQ(tg.Connect(trans.Get(), sink.Get()), S_OK);
    EXPECT_GE(BufferCount(trans->OutputPin()->PeekAllocator()), 2);

    ASSERT_TRUE(tg.RunToCompletion());
    const auto samples = sink->Samples();
    ASSERT_EQ(samples.size(), 25u);
    for (size_t i = 0; i < samples.size(); ++i) {
        int32_t n = -1;
        // The leading four bytes must equal the sample's index, so a lost, repeated or reordered
        // sample shows up here.
        std::memcpy(&n, samples[i].data.data(), 4);
        EXPECT_EQ(n, int32_t(i));
        EXPECT_EQ(samples[i].length, 7680);
    }
}

TEST(AudioTrans, ReadOnlyUpstreamBuffersAreCopiedIntoTwoOfOurOwn)
{
    TestGraph tg;
    SourceConfig cfg;
    cfg.type = Pcm(32000);
    ComPtr<CTestSource> src(new CTestSource(cfg));
    HRESULT hr = S_OK;
    ComPtr<CAudioTrans> trans(new CAudioTrans(&hr));
    auto sink = MakeSink();
    tg.Add(src.Get(), "Source");
    tg.Add(trans.Get(), "Audio Trans");
    tg.Add(sink.Get(), "Sink");
    ASSERT_EQ(tg.Connect(src.Get(), trans.Get()), S_OK);
    ASSERT_EQ(tg.Connect(trans.Get(), sink.Get()), S_OK);

    ComPtr<IMemAllocator> upstream(new CMemAllocator());
    ALLOCATOR_PROPERTIES one, actual;
    one.cBuffers = 1;
    one.cbBuffer = 4096;
    one.cbAlign = 1;
    ASSERT_EQ(upstream->SetProperties(&one, &actual), S_OK);
    auto* in = dynamic_cast<IMemInputPin*>(PinOf(trans.Get(), PINDIR_INPUT));
    // TRUE marks the upstream buffers as read-only, so the filter can't hand them on as its own.
    // This comes after both connections, because the output allocator examined next has to exist
    // already.
    ASSERT_EQ(in->NotifyAllocator(upstream.Get(), TRUE), S_OK);
    IMemAllocator* out = trans->OutputPin()->PeekAllocator();
    EXPECT_NE(out, upstream.Get());
    EXPECT_EQ(BufferCount(out), 2);
    EXPECT_TRUE(trans->UsingDifferentAllocators());
}

// Drives the filter directly, without a graph: StartStreaming opens a run and each Transform call
// stands for one delivered sample.
TEST(AcceptingTrans, RemembersTheTypeOfTheFirstSampleOfEachRun)
{
    HRESULT hr = S_OK;
    ComPtr<CAcceptingTrans> t(new CAcceptingTrans(&hr));
    ComPtr<IMemAllocator> alloc(new CMemAllocator());
    ALLOCATOR_PROPERTIES req, actual;
    // Each sample is a temporary released at the end of its statement, so four buffers are never
    // exhausted.
    req.cBuffers = 4;
    req.cbBuffer = 64;
    req.cbAlign = 1;
    ASSERT_EQ(alloc->SetProperties(&req, &actual), S_OK);
    ASSERT_EQ(alloc->Commit(), S_OK);
    // The two types differ in both rate and channel count, so the checks on the rewritten block
    // can't pass by accident.
    const CMediaType rate44 = Pcm(44100), rate48 = Pcm(48000, 6);

    CMediaType got;
    // A run whose first sample carries no type: false, even though a later sample does.
    t->StartStreaming();
    EXPECT_EQ(t->Transform(SampleOf(alloc.Get(), nullptr).Get()), S_OK);
    EXPECT_EQ(t->Transform(SampleOf(alloc.Get(), &rate44).Get()), S_OK);
    EXPECT_FALSE(t->GetAcceptedMediaType(&got));

    // The next run's first sample carries one: remembered until another run's first sample replaces it.
    t->StartStreaming();
    t->Transform(SampleOf(alloc.Get(), &rate48).Get());
    // A second typed sample in the same run must not displace the 48000 Hz type.
    t->Transform(SampleOf(alloc.Get(), &rate44).Get());
    ASSERT_TRUE(t->GetAcceptedMediaType(&got));
    EXPECT_EQ(got, rate48);
    t->StartStreaming();
    // An untyped first sample leaves the type remembered from the previous run in place.
    t->Transform(SampleOf(alloc.Get(), nullptr).Get());
    ASSERT_TRUE(t->GetAcceptedMediaType(&got));
    EXPECT_EQ(got, rate48);

    // An offered PCM type takes the remembered wave format; a block too short for it is left alone.
    CMediaType offered = Pcm(44100);
    // CheckInputType changes its argument: the 44100 Hz stereo block offered here is read back as
    // 48000 Hz with six channels.
    ASSERT_EQ(t->CheckInputType(&offered), S_OK);
    WAVEFORMATEX wf;
    ASSERT_TRUE(ReadWaveFormatEx(std::span<const uint8_t>(offered.pbFormat, offered.cbFormat), wf));
    EXPECT_EQ(wf.nSamplesPerSec, 48000u);
    EXPECT_EQ(wf.nChannels, 6);
    CMediaType shortBlock = Pcm(44100, 2, false);
    const BYTE four[4] = {1, 0, 2, 0};
    // Four bytes can't hold a WAVEFORMATEX, yet the type is still accepted, with its length and
    // bytes untouched.
    shortBlock.SetFormat(four, 4);
    ASSERT_EQ(t->CheckInputType(&shortBlock), S_OK);
    EXPECT_EQ(shortBlock.cbFormat, 4u);
    EXPECT_EQ(std::memcmp(shortBlock.pbFormat, four, 4), 0);
    // With no block at all the type is refused, even though a wave format is remembered by now.
    CMediaType noFormat = Pcm(44100, 2, false);
    EXPECT_EQ(t->CheckInputType(&noFormat), VFW_E_TYPE_NOT_ACCEPTED);
    alloc->Decommit();
}

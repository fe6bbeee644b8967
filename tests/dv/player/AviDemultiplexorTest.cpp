// The AVI demultiplexer filter: pins and types, reader threads, the meta stream and seeking.
#include <gtest/gtest.h>

#include "dv/AviDemultiplexor.h"
#include "dv/DVFile.h"
#include "platform/graph/FormatBlocks.h"
#include "tests/dv/player/GraphTestSupport.h"
#include "tests/dv/player/PlayerTestSupport.h"

using namespace dvplayertest;
using vokt::test::Media;
using vokt::test::ScratchDir;

namespace {

ComPtr<AVIDemultiplexor> Open(const std::string& path, int32_t* reason = nullptr)
{
    ComPtr<AVIDemultiplexor> d(new AVIDemultiplexor());
    int32_t r = -1;
    d->OpenFile(QString::fromStdString(path), &r);
    if (reason) *reason = r;
    return d;
}

std::string BuiltAvi(const std::string& name, avitest::Options o, size_t frames = 6)
{
    const auto raw = ReadRawFrames(Media("dv625.dv"), 144000, frames);
    const std::string path = ScratchDir("avi_demux_filter_" + name) + "/" + name;
    WriteFile(path, BuildDvAvi(raw, o));
    return path;
}

} // namespace

TEST(AVIDemultiplexor, PinsAndTypesOfBothFileTypes)
{
    auto t2 = Open(Media("dv625_type2.avi"));
    ASSERT_EQ(t2->GetPinCount(), 3);
    EXPECT_EQ(t2->GetPin(0)->Name(), "Video");
    EXPECT_EQ(t2->GetPin(1)->Name(), "Audio");
    EXPECT_EQ(t2->GetPin(2)->Name(), "Meta");
    EXPECT_EQ(t2->GetPin(3), nullptr);
    EXPECT_EQ(t2->VideoPin()->Type().majortype, MEDIATYPE_Video);
    EXPECT_EQ(GetAvgTimePerFrame(t2->VideoPin()->Type()), 400000);
    EXPECT_EQ(t2->AudioPin()->Type().subtype, MEDIASUBTYPE_PCM);
    EXPECT_EQ(t2->MetaPin()->Type().majortype, MEDIATYPE_Stream);
    EXPECT_EQ(t2->VideoEntryCount(), 100);

    // A type-2 file with one stream list: "Video" and "Meta", and pin 1 is "Meta".
    avitest::Options o2;
    o2.type1 = false;
    auto single = Open(BuiltAvi("t2.avi", o2));
    ASSERT_EQ(single->GetPinCount(), 2);
    EXPECT_EQ(single->GetPin(1)->Name(), "Meta");

    // A type-1 header whose first AAUX source says "no audio" (mode 0xF) is passed on as mode 0.
    const auto raw = ReadRawFrames(Media("dv625.dv"), 144000, 3);
    auto bytes = BuildDvAvi(raw, avitest::Options{});
    bytes[172 + 1] |= 0x0F;
    const std::string path = ScratchDir("avi_demux_filter_mode") + "/mode.avi";
    WriteFile(path, bytes);
    auto t1 = Open(path);
    const CMediaType& vt = t1->VideoPin()->Type();
    EXPECT_EQ(vt.majortype, MEDIATYPE_Interleaved);
    EXPECT_EQ(vt.formattype, FORMAT_DvInfo);
    ASSERT_GE(vt.cbFormat, 32u);
    EXPECT_EQ(vt.pbFormat[1] & 0x0F, 0);
    EXPECT_EQ(vt.pbFormat[1] & 0xF0, bytes[173] & 0xF0);

    // A failed open still has its "Video" pin.
    int32_t reason = -1;
    auto bad = Open(path + ".absent", &reason);
    EXPECT_EQ(reason, AVIOPEN_CANNOT_OPEN);
    EXPECT_EQ(bad->GetPinCount(), 1);
}

TEST(AVIDemultiplexor, PlaysVideoAndOneMetaSamplePerFrame)
{
    auto demux = Open(Media("dv625_type2.avi"));
    SinkGraph g;
    g.Add(demux.Get(), "AVI Demux");
    auto video = g.Sink(demux->VideoPin(), "video", 16);
    auto meta = g.Sink(demux->MetaPin(), "meta", 1284);
    ASSERT_EQ(g.control->Run(), S_OK);
    ASSERT_TRUE(video->WaitForEndOfStream(20000));
    ASSERT_TRUE(meta->WaitForEndOfStream(20000));
    const auto vs = video->Samples();
    const auto ms = meta->Samples();
    ASSERT_EQ(vs.size(), 100u);
    ASSERT_EQ(ms.size(), 100u);
    EXPECT_TRUE(vs[0].discontinuity);
    EXPECT_FALSE(vs[1].discontinuity);

    CDVFile model;
    ASSERT_NE(model.Open(QString::fromStdString(Media("dv625.dv")), false), nullptr);
    ASSERT_TRUE(model.BuildFrameIndex());
    std::vector<uint8_t> frame(144000);
    for (size_t n = 0; n < 100; ++n) {
        EXPECT_EQ(vs[n].start, REFERENCE_TIME(n) * 400000) << n;
        EXPECT_EQ(vs[n].stop, REFERENCE_TIME(n + 1) * 400000) << n;
        EXPECT_EQ(vs[n].mediaStart, LONGLONG(n));
        EXPECT_EQ(vs[n].length, 144000);
        EXPECT_EQ(ms[n].start, vs[n].start);
        EXPECT_EQ(ms[n].mediaStart, LONGLONG(n));
        ASSERT_EQ(ms[n].length, 1284);
        EXPECT_EQ(ms[n].data[0], 2); // 625/50
        // The pack table is the one the file model gathers from the same frame.
        int32_t h = 0, m = 0, s = 0, f = 0, drop = 0;
        ASSERT_TRUE(model.GetFrameTimecode(int64_t(n), h, m, s, f, drop));
        const uint8_t* tc = &ms[n].data[4 + 5 * 0x13];
        EXPECT_EQ(tc[0], 0x13);
        EXPECT_EQ(dv::Bcd(tc[1], 0x30), f) << n;
        EXPECT_EQ(dv::Bcd(tc[2], 0x70), s) << n;
    }
}

TEST(AVIDemultiplexor, SeekingPinSeekAndMissingFrames)
{
    avitest::Options o;
    o.missing = {3};
    auto demux = Open(BuiltAvi("missing.avi", o));
    SinkGraph g;
    g.Add(demux.Get(), "AVI Demux");
    auto video = g.Sink(demux->VideoPin(), "video", 8);
    auto meta = g.Sink(demux->MetaPin(), "meta", 8);

    // The first pin asked is the seeking pin; the other answers S_OK to SetPositions and E_NOTIMPL else.
    auto vseek = ComPtr<IPin>(demux->VideoPin()).As<IMediaSeeking>();
    auto mseek = ComPtr<IPin>(demux->MetaPin()).As<IMediaSeeking>();
    ASSERT_TRUE(vseek && mseek);
    LONGLONG d = 0;
    EXPECT_EQ(vseek->GetDuration(&d), S_OK);
    EXPECT_EQ(d, 2400000);
    EXPECT_EQ(mseek->GetDuration(&d), E_NOTIMPL);
    LONGLONG t = 123;
    EXPECT_EQ(mseek->SetPositions(&t, AM_SEEKING_AbsolutePositioning, nullptr, 0), S_OK);
    LONGLONG cur = -1, stop = -1;
    ASSERT_EQ(vseek->GetPositions(&cur, &stop), S_OK);
    EXPECT_EQ(cur, 0);

    ASSERT_EQ(g.control->Run(), S_OK);
    ASSERT_TRUE(video->WaitForEndOfStream(20000));
    ASSERT_TRUE(meta->WaitForEndOfStream(20000));
    auto vs = video->Samples();
    ASSERT_EQ(vs.size(), 5u); // frame 3 has no data
    EXPECT_EQ(vs[2].stop, 3 * 400000);   // the sample before stops at the missing entry
    EXPECT_EQ(vs[3].start, 4 * 400000);  // the one after starts at its own time
    EXPECT_EQ(vs[3].mediaStart, 4);
    EXPECT_EQ(meta->SampleCount(), 5u);

    // A seek to 1.5 frames while paused: frame 1, stamped from 0, a discontinuity, media times 1 and 2.
    ASSERT_TRUE(SUCCEEDED(g.control->Pause()));
    video->Clear();
    meta->Clear();
    t = 600000;
    ASSERT_EQ(vseek->SetPositions(&t, AM_SEEKING_AbsolutePositioning, nullptr, 0), S_OK);
    ASSERT_EQ(vseek->GetPositions(&cur, &stop), S_OK);
    EXPECT_EQ(cur, 400000); // the start of the last seek, on its frame
    // A paused renderer holds the cued sample; running presents it.
    ASSERT_EQ(g.control->Run(), S_OK);
    ASSERT_TRUE(video->WaitForSamples(1, 10000));
    vs = video->Samples();
    EXPECT_EQ(vs[0].mediaStart, 1);
    EXPECT_EQ(vs[0].mediaStop, 2);
    EXPECT_EQ(vs[0].start, 0);
    EXPECT_TRUE(vs[0].discontinuity);
    // A seek to the duration or beyond changes nothing.
    ASSERT_TRUE(SUCCEEDED(g.control->Pause()));
    t = 9000000;
    ASSERT_EQ(vseek->SetPositions(&t, AM_SEEKING_AbsolutePositioning, nullptr, 0), S_OK);
    ASSERT_EQ(vseek->GetPositions(&cur, &stop), S_OK);
    EXPECT_EQ(cur, 400000);
    g.control->Stop();
}

TEST(AVIDemultiplexor, AudioAfterASeekStartsWithinOneSampleOfTheStart)
{
    auto demux = Open(Media("dv625_type2.avi"));
    SinkGraph g;
    g.Add(demux.Get(), "AVI Demux");
    auto audio = g.Sink(demux->AudioPin(), "audio", 8);
    auto seek = ComPtr<IPin>(demux->AudioPin()).As<IMediaSeeking>();
    LONGLONG t = 600000; // 1.5 frames: the start snaps to frame 1, and the audio follows it
    ASSERT_EQ(seek->SetPositions(&t, AM_SEEKING_AbsolutePositioning, nullptr, 0), S_OK);
    ASSERT_EQ(g.control->Run(), S_OK);
    ASSERT_TRUE(audio->WaitForEndOfStream(20000));
    const auto s = audio->Samples();
    ASSERT_GE(s.size(), 2u);
    const double sampleDuration = 10000000.0 / 48000.0;
    EXPECT_LE(s[0].start, 0);
    EXPECT_GT(double(s[0].start), -sampleDuration);
    EXPECT_TRUE(s[0].discontinuity);
    EXPECT_EQ(s[0].length % 4, 0);
    EXPECT_EQ(s[0].stop, s[1].start);
    g.control->Stop();
}

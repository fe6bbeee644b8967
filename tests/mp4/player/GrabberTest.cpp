// The metadata grabber on its own: each record of the "Meta" stream kept in the store behind its start time,
// the samples passed on unchanged; samples without a full time, repeated times and short samples.
#include <gtest/gtest.h>

#include <cstring>

#include "foundation/MetaStore.h"
#include "foundation/PinHelpers.h"
#include "mp4/MP4GrabberTrans.h"
#include "mp4/MP4MetaSample.h"
#include "platform/graph/MediaSample.h"
#include "tests/common/TestSupport.h"
#include "tests/mp4/player/MP4PlayerTestSupport.h"

using mp4player::DemuxGraph;
using vokt::test::Media;

TEST(MP4Grabber, KeepsEveryRecordOfTheMetaStreamBehindItsStartTime)
{
    DemuxGraph g;
    ASSERT_EQ(g.Load(Media("nmea.mov")), S_OK);
    CMetaStore store;
    ComPtr<CMP4GrabberTrans> grabber(new CMP4GrabberTrans());
    grabber->SetStore(&store);
    ASSERT_EQ(g.graph->AddFilter(grabber.Get(), "MP4 grab"), S_OK);
    ComPtr<IPin> in;
    ASSERT_EQ(FindUnconnectedPin(grabber.Get(), PINDIR_INPUT, &in), S_OK);
    ASSERT_EQ(g.graph->ConnectDirect(g.demux->MetaPin(), in.Get(), nullptr), S_OK);
    ComPtr<IPin> out;
    ASSERT_EQ(FindUnconnectedPin(grabber.Get(), PINDIR_OUTPUT, &out), S_OK);
    auto sink = g.Sink(out.Get(), kMP4MetaSampleSize);
    auto video = g.Sink(g.demux->VideoPin());
    g.RunToEnd({sink.Get(), video.Get()});

    const auto passed = sink->Samples();
    ASSERT_EQ(passed.size(), video->Samples().size());
    ASSERT_EQ(store.Count(), passed.size());
    for (size_t i = 0; i < passed.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(passed[i].length, long(kMP4MetaSampleSize));
        const MP4MetaRecord* r = nullptr;
        ASSERT_TRUE(store.Find(passed[i].start, &r));
        EXPECT_EQ(r->startTime, passed[i].start);
        EXPECT_EQ(0, std::memcmp(r->sample, passed[i].data.data(), kMP4MetaSampleSize));
        // The record is the frame's: its number counts the frames.
        EXPECT_EQ(DecodeMP4MetaSample(r->sample).frameNumber, int64_t(i));
    }
    // The Meta type is the only one taken.
    CMediaType video_type;
    video_type.majortype = MEDIATYPE_Video;
    EXPECT_EQ(grabber->CheckInputType(&video_type), VFW_E_TYPE_NOT_ACCEPTED);
    EXPECT_EQ(grabber->CheckInputType(nullptr), E_POINTER);
}

TEST(MP4Grabber, SamplesWithoutFullTimesRepeatedTimesAndShortSamples)
{
    CMetaStore store;
    ComPtr<CMP4GrabberTrans> grabber(new CMP4GrabberTrans());
    grabber->SetStore(&store);
    ComPtr<CMemAllocator> alloc(new CMemAllocator());
    ALLOCATOR_PROPERTIES want, got;
    want.cBuffers = 1;
    want.cbBuffer = 128;
    want.cbAlign = 1;
    ASSERT_EQ(alloc->SetProperties(&want, &got), S_OK);
    ASSERT_EQ(alloc->Commit(), S_OK);
    ComPtr<IMediaSample> s;
    ASSERT_EQ(alloc->GetBuffer(&s, nullptr, nullptr, 0), S_OK);
    BYTE* p = nullptr;
    s->GetPointer(&p);
    auto fill = [&](uint8_t value, long length) {
        std::memset(p, value, 128);
        s->SetActualDataLength(length);
    };
    const MP4MetaRecord* r = nullptr;

    // No time, then a start time alone: passed on, not kept.
    fill(0x11, 80);
    s->SetTime(nullptr, nullptr);
    EXPECT_EQ(grabber->Transform(s.Get()), S_OK);
    REFERENCE_TIME start = 400000, stop = 800000;
    s->SetTime(&start, nullptr);
    EXPECT_EQ(grabber->Transform(s.Get()), S_OK);
    EXPECT_EQ(store.Count(), 0u);

    // The first record of a time is kept; a later one with the same time is not.
    fill(0x22, 80);
    s->SetTime(&start, &stop);
    EXPECT_EQ(grabber->Transform(s.Get()), S_OK);
    fill(0x33, 80);
    EXPECT_EQ(grabber->Transform(s.Get()), S_OK);
    EXPECT_EQ(store.Count(), 1u);
    ASSERT_TRUE(store.Find(start, &r));
    EXPECT_EQ(r->sample[0], 0x22);
    EXPECT_EQ(r->sample[79], 0x22);

    // A short sample replaces only its own bytes: the rest is the previous sample's; a long one gives 80.
    start = 800000;
    stop = 1200000;
    s->SetTime(&start, &stop);
    fill(0x44, 10);
    EXPECT_EQ(grabber->Transform(s.Get()), S_OK);
    ASSERT_TRUE(store.Find(start, &r));
    EXPECT_EQ(r->sample[9], 0x44);
    EXPECT_EQ(r->sample[10], 0x33);
    start = 1200000;
    s->SetTime(&start, &stop);
    fill(0x55, 128);
    EXPECT_EQ(grabber->Transform(s.Get()), S_OK);
    ASSERT_TRUE(store.Find(start, &r));
    EXPECT_EQ(r->sample[79], 0x55);
    EXPECT_EQ(r->startTime, 1200000);

    // Before any sample, the payload is all 0xFF.
    CMetaStore fresh;
    ComPtr<CMP4GrabberTrans> first(new CMP4GrabberTrans());
    first->SetStore(&fresh);
    start = 0;
    s->SetTime(&start, &stop);
    fill(0x66, 4);
    EXPECT_EQ(first->Transform(s.Get()), S_OK);
    ASSERT_TRUE(fresh.Find(0, &r));
    EXPECT_EQ(r->sample[3], 0x66);
    EXPECT_EQ(r->sample[4], 0xFF);
    EXPECT_EQ(r->sample[79], 0xFF);
    EXPECT_EQ(first->Transform(nullptr), E_POINTER);
}

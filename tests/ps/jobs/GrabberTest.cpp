// The push source in a graph with the platform's demultiplexer and the metadata grabber, as the burn-in
// job builds it: the video is the file's, and the store holds one record per picture, behind the picture's
// time, with its camera record. The grabber alone: the type it takes, repeated times, a disabled store.
#include <gtest/gtest.h>

#include <QString>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

#include "foundation/MetaStore.h"
#include "platform/graph/FilterGraph.h"
#include "platform/graph/MediaSample.h"
#include "platform/graph/RecordingSink.h"
#include "platform/mpeg2/Mpeg2Demultiplexer.h"
#include "ps/PSGrabberTrans.h"
#include "ps/PSSource.h"
#include "tests/common/TestSupport.h"
#include "tests/ps/PsProbe.h"
#include "tests/ps/PsTestMedia.h"

namespace {

using namespace pstest;
using vokt::test::RunCommand;
using vokt::test::ScratchDir;

// Takes a full copy of the bytes that reach it, in arrival order across samples, and then hands
// each sample to the base sink. The graph delivers while it runs, so appends happen under the
// lock; the test reads `bytes` without it, which is why it does so only after the graph has
// stopped.
class CKeepAllSink : public CRecordingSink {
public:
    CKeepAllSink() { SetCaptureBytes(0); }
    HRESULT DoRenderSample(IMediaSample* s) override
    {
        BYTE* p = nullptr;
        s->GetPointer(&p);
        {
            std::lock_guard lk(m_lock);
            bytes.insert(bytes.end(), p, p + s->GetActualDataLength());
        }
        return CRecordingSink::DoRenderSample(s);
    }
    std::mutex m_lock;
    std::vector<uint8_t> bytes;
};

// Returns the time stamps ffprobe reports for the video frames, in display order and in 90 kHz
// ticks. A frame without a time is dropped, so the list can be shorter than the number of
// pictures; the caller compares its size with the GOP list before indexing both with one k.
std::vector<int64_t> FramePts(const std::string& path)
{
    std::vector<int64_t> out;
    std::istringstream in(
        RunCommand("ffprobe -v error -select_streams v:0 -show_entries frame=pts -of csv=p=0 '" + path + "'"));
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line != "N/A") out.push_back(std::stoll(line));
    return out;
}

// Control runs from the source through the demultiplexer into two branches: video straight into a
// sink, frame information through the grabber into a second sink. Nothing is checked until the
// graph has completed and stopped; then the video bytes are compared with ffmpeg's copy and the
// store with ffprobe's times.
TEST(PSGrabber, KeepsOneRecordPerPictureFromThePushSourceThroughTheDemultiplexer)
{
    for (const char* name : {"pal_ari.MOD", "pal_ari_pts.MOD"}) {
        SCOPED_TRACE(name);
        const std::string path = Variant(name);
        const auto pts = FramePts(path);
        const auto gopOfFrame = CodedGopOfDisplayFrames(ProbeVideoPackets(path));
        ASSERT_EQ(pts.size(), gopOfFrame.size());

        ComPtr<IGraphBuilder> gb;
        ASSERT_EQ(CreateFilterGraph(&gb), S_OK);
        // Starts as a failure so that the check below passes only if the constructor reports
        // success itself.
        HRESULT hr = E_FAIL;
        ComPtr<CPSSource> src(new CPSSource(&hr));
        ASSERT_EQ(hr, S_OK);
        ASSERT_EQ(src->Pin()->Load(QString::fromStdString(path)), 0);
        ComPtr<CMpeg2Demultiplexer> demux(new CMpeg2Demultiplexer());
        ASSERT_EQ(gb->AddFilter(src.Get(), "PS reader"), S_OK);
        ASSERT_EQ(gb->AddFilter(demux.Get(), "A1 Filter"), S_OK);
        ComPtr<IPin> out, in;
        ASSERT_EQ(src->FindPin("Out", &out), S_OK);
        ASSERT_EQ(demux->FindPin("MPEG-2 Stream", &in), S_OK);
        ASSERT_EQ(gb->ConnectDirect(out.Get(), in.Get(), nullptr), S_OK);

        CMediaType videoType(MEDIATYPE_Video);
        videoType.subtype = MEDIASUBTYPE_MPEG2_VIDEO;
        ComPtr<IPin> videoPin, vauxPin;
        ASSERT_EQ(demux->CreateOutputPin(&videoType, "Video", &videoPin), S_OK);
        ASSERT_EQ(videoPin.As<IMPEG2StreamIdMap>()->MapStreamId(0xE0, MPEG2_PROGRAM_ELEMENTARY_STREAM,
                                                               SUBSTREAM_FILTER_VAL_NONE, 0),
                  S_OK);
        CMediaType vauxType(MEDIATYPE_Stream);
        vauxType.subtype = MEDIASUBTYPE_None;
        ASSERT_EQ(demux->CreateOutputPin(&vauxType, "Vaux", &vauxPin), S_OK);
        // Stream 0xBD also carries the AC-3 sound, so the filter value 0xFE picks the packets
        // whose payload starts with that byte. The offset 4 drops the four-byte header in front
        // (FE 01 00 01), so that the grabber's samples start at the frame information itself.
        ASSERT_EQ(vauxPin.As<IMPEG2StreamIdMap>()->MapStreamId(0xBD, MPEG2_PROGRAM_ELEMENTARY_STREAM, 0xFE, 4), S_OK);

        ComPtr<CKeepAllSink> video(new CKeepAllSink());
        ASSERT_EQ(gb->AddFilter(video.Get(), "video"), S_OK);
        ComPtr<IPin> videoIn;
        ASSERT_EQ(video->FindPin("In", &videoIn), S_OK);
        ASSERT_EQ(gb->ConnectDirect(videoPin.Get(), videoIn.Get(), nullptr), S_OK);

        CMetaStore store;
        ComPtr<CPSGrabberTrans> grabber(new CPSGrabberTrans());
        grabber->SetStore(&store);
        ASSERT_EQ(gb->AddFilter(grabber.Get(), "PS grab"), S_OK);
        ComPtr<IPin> grabIn, grabOut;
        ASSERT_EQ(grabber->FindPin("Input", &grabIn), S_OK);
        ASSERT_EQ(grabber->FindPin("Output", &grabOut), S_OK);
        ASSERT_EQ(gb->ConnectDirect(vauxPin.Get(), grabIn.Get(), nullptr), S_OK);
        // Gives the grabber's output somewhere to deliver; these bytes are not compared with
        // anything.
        ComPtr<CKeepAllSink> rest(new CKeepAllSink());
        ASSERT_EQ(gb->AddFilter(rest.Get(), "null"), S_OK);
        ComPtr<IPin> restIn;
        ASSERT_EQ(rest->FindPin("In", &restIn), S_OK);
        ASSERT_EQ(gb->ConnectDirect(grabOut.Get(), restIn.Get(), nullptr), S_OK);

        // Without a clock the graph runs as fast as it can instead of at playback speed.
        gb.As<IMediaFilter>()->SetSyncSource(nullptr);
        ASSERT_EQ(gb.As<IMediaControl>()->Run(), S_OK);
        long code = 0;
        LONG_PTR p1, p2;
        auto events = gb.As<IMediaEventEx>();
        // Waits up to 30 seconds for each event. After a timeout the code cannot be EC_COMPLETE,
        // since that value would already have ended the loop, so the check below fails instead of
        // hanging.
        while (events->GetEvent(&code, &p1, &p2, 30000) == S_OK) {
            events->FreeEventParams(code, p1, p2);
            if (code == EC_COMPLETE || code == EC_ERRORABORT || code == EC_USERABORT) break;
        }
        EXPECT_EQ(code, EC_COMPLETE);
        gb.As<IMediaControl>()->Stop();

        // The video is the file's, the end pack's sequence header and GOP start after it.
        const std::string copy = ScratchDir("ps-grab") + "/video.m2v";
        RunCommand("ffmpeg -nostdin -v error -y -i '" + path + "' -map 0:v -c copy -f mpeg2video '" + copy + "'");
        const std::vector<uint8_t> expected = vokt::test::FileContents(copy);
        // Must come first: with fewer bytes than expected the unsigned subtraction below would
        // wrap, and std::equal would read past the end.
        ASSERT_GE(video->bytes.size(), expected.size());
        EXPECT_LE(video->bytes.size() - expected.size(), 64u);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), video->bytes.begin()));

        // One record per picture and the closing one, each behind its picture's time (one origin for
        // all pins: the differences are the pictures').
        ASSERT_EQ(store.Count(), pts.size() + 1);
        const auto base = *std::min_element(pts.begin(), pts.end());
        const MetaStoreRecord* first = nullptr;
        // Searching from time 0 finds the earliest record, whose start stands for the smallest
        // time stamp in the file.
        ASSERT_TRUE(store.FindAtOrAfter<MetaStoreRecord>(0, &first));
        const REFERENCE_TIME origin = first->startTime;
        for (size_t k = 0; k < pts.size(); ++k) {
            SCOPED_TRACE(k);
            // From 90 kHz ticks to 100 ns units, a factor of 1000/9: a frame of 3600 ticks becomes
            // 400,000 units, or 40 ms. Multiplying first keeps the precision; 3003 ticks give
            // 333,666 with the fraction cut off.
            const REFERENCE_TIME t = origin + (pts[k] - base) * 1000 / 9;
            const MetaStoreRecord* r = nullptr;
            // Starts one unit early because rounding may put the record just before t. The
            // distance check that follows rejects a later picture's record, which the search would
            // return if this one were missing.
            ASSERT_TRUE(store.FindAtOrAfter<MetaStoreRecord>(t - 1, &r));
            EXPECT_LE(std::llabs(r->startTime - t), 1);
            EXPECT_EQ(r->kind, 1u);
            // Measured from two frames before the first picture.
            EXPECT_EQ(int64_t(r->sampleValueB), pts[k] - base + 2 * src->Pin()->Stream().FrameDuration());
            const auto record = RecordOf(ValuesOfGop(gopOfFrame[k]));
            EXPECT_EQ(0, std::memcmp(r->payload, record.data(), record.size()));
        }
    }
}

TEST(PSGrabber, TakesTheFrameInformationTypeAndNeverHoldsASampleBack)
{
    ComPtr<CPSGrabberTrans> grabber(new CPSGrabberTrans());
    CMediaType ok(MEDIATYPE_Stream);
    ok.subtype = MEDIASUBTYPE_None;
    CMediaType withFormat = ok;
    const uint8_t block[4] = {1, 2, 3, 4};
    withFormat.SetFormat(block, sizeof block);
    // Right major type with a wrong subtype; the video type below is the reverse, so each
    // rejection tests one field alone.
    CMediaType transport(MEDIATYPE_Stream);
    transport.subtype = MEDIASUBTYPE_MPEG2_TRANSPORT;
    CMediaType video(MEDIATYPE_Video);
    video.subtype = MEDIASUBTYPE_None;
    EXPECT_EQ(grabber->CheckInputType(&ok), S_OK);
    EXPECT_EQ(grabber->CheckInputType(&withFormat), S_OK);
    EXPECT_EQ(grabber->CheckInputType(&transport), VFW_E_TYPE_NOT_ACCEPTED);
    EXPECT_EQ(grabber->CheckInputType(&video), VFW_E_TYPE_NOT_ACCEPTED);
    EXPECT_EQ(grabber->CheckInputType(nullptr), E_POINTER);
    EXPECT_EQ(grabber->Transform(nullptr), E_POINTER);

    ComPtr<CMemAllocator> alloc(new CMemAllocator());
    // One buffer of 512 bytes, without alignment or prefix. The same sample is reused for every
    // call below, so p stays valid throughout.
    ALLOCATOR_PROPERTIES want{1, 512, 1, 0}, got;
    ASSERT_EQ(alloc->SetProperties(&want, &got), S_OK);
    ASSERT_EQ(alloc->Commit(), S_OK);
    ComPtr<IMediaSample> s;
    ASSERT_EQ(alloc->GetBuffer(&s, nullptr, nullptr, 0), S_OK);
    BYTE* p = nullptr;
    s->GetPointer(&p);
    // The memset has to come before the flag bytes, which it would otherwise overwrite. The value
    // marks the whole buffer, so a stored payload shows which fill it came from.
    auto fill = [&](uint8_t value) {
        std::memset(p, value, 512);
        p[26] = 1; // a camera record follows
        p[27] = p[28] = p[29] = 0;
        s->SetActualDataLength(400);
    };
    REFERENCE_TIME start = 3600000, stop = 3603003;
    s->SetTime(&start, &stop);

    // No store yet: the sample passes.
    fill(0x11);
    EXPECT_EQ(grabber->Transform(s.Get()), S_OK);

    CMetaStore store;
    grabber->SetStore(&store);
    EXPECT_EQ(grabber->Transform(s.Get()), S_OK);
    fill(0x22);
    // Same start time as the call before but other contents: the sample still passes with S_OK,
    // while the store keeps the first record, as the 0x11 bytes below show.
    EXPECT_EQ(grabber->Transform(s.Get()), S_OK);
    EXPECT_EQ(store.Count(), 1u);
    const MetaStoreRecord* r = nullptr;
    ASSERT_TRUE(store.FindRecord(start, &r));
    EXPECT_EQ(r->payload[0], 0x11);
    // Index 246 is the last byte of the 247-byte camera record, so both ends are checked.
    EXPECT_EQ(r->payload[246], 0x11);

    store.Clear();
    // A new start time, so that the empty store below cannot be put down to the rule on repeated
    // times: after Clear the store takes no record, and the sample passes all the same.
    start += 3003;
    s->SetTime(&start, &stop);
    EXPECT_EQ(grabber->Transform(s.Get()), S_OK);
    EXPECT_EQ(store.Count(), 0u);
    EXPECT_EQ(p[100], 0x22); // untouched
}

} // namespace

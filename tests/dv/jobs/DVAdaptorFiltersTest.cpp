// The DV timestamp fix and the DV type connector: re-stamping 29.97 streams, and DV of any subtype
// presented downstream as 'dvsd' with its bytes unchanged.
#include <cstring>

#include "dv/DVTimestampFix.h"
#include "dv/DVTypeConnector.h"
#include "platform/graph/FormatBlocks.h"
#include "tests/foundation/filters/FilterTestGraph.h"

using namespace filtertest;
using namespace graphtest;

namespace {

// The times of one media sample in 100 ns units. start and stop mean something only when timed is
// true; an untimed entry carries zeros that are not compared.
struct Stamp {
    bool timed;
    REFERENCE_TIME start, stop;
};

// Sends all stamps through one filter instance in order, because what the first sample decides has
// to carry over to the later ones. Returns one entry per input, read back from the same sample
// after the in-place Transform.
std::vector<Stamp> Restamp(const std::vector<Stamp>& in)
{
    HRESULT hr = S_OK;
    ComPtr<CDVTimestampFix> fix(new CDVTimestampFix(&hr));
    ComPtr<IMemAllocator> alloc(new CMemAllocator());
    ALLOCATOR_PROPERTIES req, actual;
    // With a single buffer, each sample must return to the allocator before the next GetBuffer can
    // be served, which is why the sample pointer lives inside the loop body.
    req.cBuffers = 1;
    req.cbBuffer = 16;
    req.cbAlign = 1;
    alloc->SetProperties(&req, &actual);
    alloc->Commit();
    std::vector<Stamp> out;
    for (Stamp s : in) {
        ComPtr<IMediaSample> sample;
        alloc->GetBuffer(&sample, nullptr, nullptr, 0);
        if (s.timed) sample->SetTime(&s.start, &s.stop);
        // A non-fatal check, since the fatal ASSERT macros cannot be used in a function that
        // returns a value.
        EXPECT_EQ(fix->Transform(sample.Get()), S_OK);
        Stamp o{};
        // Only S_OK counts as timed: it means that both a start and a stop time are set.
        o.timed = sample->GetTime(&o.start, &o.stop) == S_OK;
        out.push_back(o);
    }
    alloc->Decommit();
    return out;
}

// Subtype and header compression are separate arguments so that a test can make them disagree. The
// rest describes a 625/50 frame: 400000 units of 100 ns are 40 ms, or 25 frames a second, at
// 144000 bytes each.
CMediaType DvVideo(uint32_t fourcc, uint32_t compression)
{
    CMediaType mt(MEDIATYPE_Video);
    mt.subtype = FourCCGuid(fourcc);
    VIDEOINFOHEADER v;
    v.AvgTimePerFrame = 400000;
    v.bmiHeader.biWidth = 720;
    v.bmiHeader.biHeight = 576;
    v.bmiHeader.biBitCount = 24;
    v.bmiHeader.biCompression = compression;
    v.bmiHeader.biSizeImage = 144000;
    SetVideoInfoFormat(mt, v);
    mt.SetSampleSize(144000);
    return mt;
}

} // namespace

TEST(DVTimestampFix, Restamps2997FromItsFirstSampleAndLeavesOtherRatesAlone)
{
    constexpr REFERENCE_TIME F = CDVTimestampFix::kFrame2997;
    // The first sample's duration decides for the whole stream: 333556 and 333666 turn re-stamping
    // on, 333333 and 400000 do not. Once on, incoming times no longer matter: a first start of
    // 1000 becomes 0, and a fourth sample stamped 5 to 6 becomes 3F to 4F. In the last row the
    // second sample's 333667 would qualify, but the untimed first one has already settled it.
    struct Row {
        const char* what;
        std::vector<Stamp> in;
        std::vector<Stamp> out;
    } rows[] = {
        {"25 fps unchanged", {{true, 0, 400000}, {true, 400000, 800000}, {true, 800000, 1200000}},
         {{true, 0, 400000}, {true, 400000, 800000}, {true, 800000, 1200000}}},
        {"333666 re-stamped, later durations too",
         {{true, 0, 333666}, {true, 333666, 667333}, {true, 667333, 1000000}, {true, 5, 6}},
         {{true, 0, F}, {true, F, 2 * F}, {true, 2 * F, 3 * F}, {true, 3 * F, 4 * F}}},
        {"333556 is still 29.97", {{true, 1000, 334556}, {true, 0, 0}}, {{true, 0, F}, {true, F, 2 * F}}},
        {"30 fps unchanged", {{true, 0, 333333}, {true, 333333, 666666}}, {{true, 0, 333333}, {true, 333333, 666666}}},
        {"untimed first sample: off for good", {{false, 0, 0}, {true, 0, 333667}}, {{false, 0, 0}, {true, 0, 333667}}},
    };
    for (const Row& r : rows) {
        const auto got = Restamp(r.in);
        // Fatal, because the loop below indexes both lists with the same i.
        ASSERT_EQ(got.size(), r.out.size()) << r.what;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].timed, r.out[i].timed) << r.what << " #" << i;
            if (got[i].timed && r.out[i].timed) {
                EXPECT_EQ(got[i].start, r.out[i].start) << r.what << " #" << i;
                EXPECT_EQ(got[i].stop, r.out[i].stop) << r.what << " #" << i;
            }
        }
    }
    HRESULT hr = S_OK;
    ComPtr<CDVTimestampFix> fix(new CDVTimestampFix(&hr));
    // Interleaved DV is accepted as well as plain video, so the refusal of the second type is down
    // to its RGB24 subtype.
    CMediaType iavs(MEDIATYPE_Interleaved), rgb(MEDIATYPE_Video);
    iavs.subtype = MEDIASUBTYPE_dvsd;
    rgb.subtype = MEDIASUBTYPE_RGB24;
    EXPECT_EQ(fix->CheckInputType(&iavs), S_OK);
    EXPECT_EQ(fix->CheckInputType(&rgb), VFW_E_TYPE_NOT_ACCEPTED);
    EXPECT_EQ(fix->CheckInputType(nullptr), E_POINTER);
}

TEST(DVTypeConnector, RewritesDvTypesToDvsdWithinTheirFormatBlocks)
{
    const uint32_t dvsd = MakeFourCC('d', 'v', 's', 'd');
    // FourCC codes compare by byte value, so dvsd and DVSD are two different subtypes here. The
    // list includes dvsd itself, which must come through the rewrite unchanged.
    for (const char* code : {"dvsd", "CDVC", "DVSD", "DSVD", "DVCS", "dv25", "52vd"}) {
        const uint32_t f = MakeFourCC(code[0], code[1], code[2], code[3]);
        CMediaType mt = DvVideo(f, f);
        ASSERT_TRUE(IsDVMediaType(mt)) << code;
        RewriteToDvsd(mt);
        BITMAPINFOHEADER bmi;
        ASSERT_TRUE(GetBitmapInfoHeader(mt, bmi));
        EXPECT_EQ(mt.subtype, MEDIASUBTYPE_dvsd) << code;
        EXPECT_EQ(bmi.biCompression, dvsd) << code;
    }
    EXPECT_FALSE(IsDVMediaType(DvVideo(MakeFourCC('M', 'J', 'P', 'G'), 0)));
    // A DV subtype is not enough: under the audio major type it must not count as DV.
    CMediaType audio(MEDIATYPE_Audio);
    audio.subtype = MEDIASUBTYPE_dvsd;
    EXPECT_FALSE(IsDVMediaType(audio));

    // The audio mode "none" of a DV format record reads as mode 0; another mode stays.
    CMediaType info(MEDIATYPE_Interleaved);
    info.subtype = FourCCGuid(MakeFourCC('C', 'D', 'V', 'C'));
    info.formattype = FORMAT_DvInfo;
    uint8_t rec[32];
    std::memset(rec, 0xFF, sizeof rec);
    // The mode is the low four bits of byte 1, where 0xF stands for none. 0x3F must become 0x30,
    // with the upper four bits kept, while 0x32 below has mode 2 and stays.
    rec[1] = 0x3F;
    info.SetFormat(rec, 32);
    RewriteToDvsd(info);
    EXPECT_EQ(info.pbFormat[1], 0x30);
    rec[1] = 0x32;
    info.SetFormat(rec, 32);
    RewriteToDvsd(info);
    EXPECT_EQ(info.pbFormat[1], 0x32);

    // Blocks too short for the field are left as they came.
    CMediaType shortVideo(MEDIATYPE_Video);
    shortVideo.subtype = FourCCGuid(MakeFourCC('C', 'D', 'V', 'C'));
    shortVideo.formattype = FORMAT_VideoInfo;
    // In a VIDEOINFOHEADER the bitmap header starts at byte 48 and its compression field at byte
    // 64, so a 60-byte block ends before the field. The subtype is still rewritten.
    std::vector<uint8_t> few(60, 0xAB);
    shortVideo.SetFormat(few.data(), ULONG(few.size()));
    RewriteToDvsd(shortVideo);
    EXPECT_EQ(shortVideo.subtype, MEDIASUBTYPE_dvsd);
    EXPECT_EQ(std::vector<uint8_t>(shortVideo.pbFormat, shortVideo.pbFormat + shortVideo.cbFormat), few);
    CMediaType shortInfo = info;
    // The mode would be in byte 1, past the end of this one-byte block. The 0x0F in byte 0 would
    // show a change if the rewrite touched the wrong byte.
    const uint8_t one = 0x0F;
    shortInfo.SetFormat(&one, 1);
    RewriteToDvsd(shortInfo);
    EXPECT_EQ(shortInfo.pbFormat[0], 0x0F);
}

TEST(DVTypeConnector, ACdvcStreamReachesADvsdOnlyPinWithItsBytesUnchanged)
{
    TestGraph tg;
    SourceConfig cfg;
    const uint32_t cdvc = MakeFourCC('C', 'D', 'V', 'C');
    cfg.type = DvVideo(cdvc, cdvc);
    cfg.sampleSize = 144000;
    cfg.frames = 8;
    ComPtr<CTestSource> src(new CTestSource(cfg));
    HRESULT hr = S_OK;
    ComPtr<CDVTypeConnector> conn(new CDVTypeConnector(&hr));
    auto sink = MakeSink();
    CMediaType onlyDvsd(MEDIATYPE_Video);
    onlyDvsd.subtype = MEDIASUBTYPE_dvsd;
    sink->SetAcceptedType(onlyDvsd);
    sink->SetCaptureBytes(16);
    tg.Add(src.Get(), "Source");
    tg.Add(conn.Get(), "DV Subtype Filter");
    tg.Add(sink.Get(), "Sink");

    // Without the connector the sink refuses the stream.
    EXPECT_TRUE(FAILED(tg.Connect(src.Get(), sink.Get())));
    ASSERT_EQ(tg.Connect(src.Get(), conn.Get()), S_OK);
    ASSERT_EQ(tg.Connect(conn.Get(), sink.Get()), S_OK);
    // Reads the type the sink's pin was really connected with, so both subtype and compression are
    // checked as the downstream filter sees them.
    CMediaType down;
    ASSERT_EQ(PinOf(sink.Get(), PINDIR_INPUT)->ConnectionMediaType(&down), S_OK);
    BITMAPINFOHEADER bmi;
    ASSERT_TRUE(GetBitmapInfoHeader(down, bmi));
    EXPECT_EQ(down.subtype, MEDIASUBTYPE_dvsd);
    EXPECT_EQ(bmi.biCompression, MakeFourCC('d', 'v', 's', 'd'));

    ASSERT_TRUE(tg.RunToCompletion());
    const auto got = sink->Samples();
    ASSERT_EQ(got.size(), 8u);
    for (size_t i = 0; i < got.size(); ++i) {
        // The first four bytes of each sample are expected to hold its frame number, so a lost,
        // repeated, reordered or altered sample shows up here. Starting at -1 keeps an unfilled
        // value from passing as frame 0.
        int32_t n = -1;
        std::memcpy(&n, got[i].data.data(), 4);
        EXPECT_EQ(n, int32_t(i));
        EXPECT_EQ(got[i].length, 144000);
    }

    ComPtr<IPin> pin;
    EXPECT_EQ(conn->FindPin("In", &pin), S_OK);
    EXPECT_EQ(pin.Get(), PinOf(conn.Get(), PINDIR_INPUT));
    EXPECT_EQ(conn->FindPin("Out", &pin), S_OK);
    EXPECT_EQ(pin.Get(), PinOf(conn.Get(), PINDIR_OUTPUT));
    // Pins are found by the exact identifiers In and Out; another name gives a not-found result,
    // and a null result pointer is refused even for a valid name.
    EXPECT_EQ(conn->FindPin("Video", &pin), VFW_E_NOT_FOUND);
    EXPECT_EQ(conn->FindPin("In", nullptr), E_POINTER);
}

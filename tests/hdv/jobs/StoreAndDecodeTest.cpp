// The burn-in job's metadata store and grabber, and the transparent overlay's own decoding of the
// auxiliary samples, on samples built byte by byte.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <thread>

#include "hdv/M2TAlphaTrans.h"
#include "hdv/M2TMetaStore.h"
#include "platform/graph/MediaSample.h"
#include "tests/hdv/HdvTestPackets.h"

using hdvtest::Append;
using hdvtest::Bytes;

namespace {

Bytes List(uint8_t id, std::initializer_list<Bytes> packs)
{
    Bytes body;
    for (const Bytes& p : packs) Append(body, p);
    Bytes b{id, uint8_t(body.size())};
    Append(b, body);
    return b;
}
Bytes Iris(int code) { return Bytes{0x70, uint8_t(code), 0x35, 0x64, 0x8B}; }
Bytes Timecode(uint8_t id, int frames) { return Bytes{id, uint8_t(0x40 | frames), 0x00, 0x00, 0x01}; }
// A frame pack choosing the list by the high nibble of byte 6.
Bytes FramePackBytes(int selector, int type = 3)
{
    Bytes f = hdvtest::MakeFramePack(type, 0x12345678, 4, 0x0700, {0x45, 0x00, 0x00, 0x01});
    f[6] = uint8_t(selector << 4 | type);
    return f;
}

M2TMetaRecord Record1080(const Bytes& data, int32_t* rate = nullptr)
{
    M2TMetaRecord r = M2TMetaRecord::Empty();
    int32_t code = 0;
    ParseAuxPacks(data, r, code);
    if (rate) *rate = code;
    return r;
}

struct StoredSample {
    Bytes bytes;
    ComPtr<IMediaSample> s;
    StoredSample(Bytes b, REFERENCE_TIME start) : bytes(std::move(b))
    {
        HRESULT hr = S_OK;
        s = ComPtr<IMediaSample>(new CMediaSample("s", nullptr, &hr, bytes.data(), long(bytes.size())));
        s->SetActualDataLength(long(bytes.size()));
        REFERENCE_TIME e = start + 1;
        s->SetTime(&start, &e);
    }
};

} // namespace

TEST(HdvMetaStore, PackListDecoding)
{
    // Which pack reaches a slot first, which lists count, and where the walk ends.
    struct Case {
        const char* name;
        Bytes data;
        int iris;         // FrameCamera1 iris, -1 when the slot stays empty
        int commonIris;   // Camera1 iris, -1 when empty
        int timecodeUnits; // TimeCode frames units, -1 when empty
    };
    const Case cases[] = {
        {"selected list after the frame pack", [] { Bytes d = FramePackBytes(2); Append(d, List(0x49, {Iris(12)})); return d; }(), 12, -1, 5},
        {"selected list before the frame pack is judged against selector 0",
         [] { Bytes d = List(0x49, {Iris(12)}); Append(d, FramePackBytes(2)); return d; }(), -1, -1, 5},
        {"list 0x4A is read with selector 0", [] { Bytes d = List(0x4A, {Iris(10)}); Append(d, FramePackBytes(0)); return d; }(), 10, -1, 5},
        {"0x00 pack before the frame pack wins", [] { Bytes d = Timecode(0x00, 7); Append(d, FramePackBytes(0)); return d; }(), -1, -1, 7},
        {"frame pack before the 0x00 pack wins", [] { Bytes d = FramePackBytes(0); Append(d, Timecode(0x00, 7)); return d; }(), -1, -1, 5},
        {"list 0x48 fills the common slots, skipping 0xFF entries",
         [] { return List(0x48, {Bytes{0xFF, 1, 2, 3, 4}, Iris(20)}); }(), -1, 20, -1},
        {"a frame pack shorter than 43 bytes is absent",
         [] { Bytes d = FramePackBytes(0); d[1] = 30; d.resize(32); Append(d, List(0x4A, {Iris(10)})); return d; }(), 10, -1, -1},
        {"a pack running past the sample ends the walk",
         [] { Bytes d = Timecode(0x00, 7); Append(d, Bytes{0x48, 200, 0x70, 9, 9}); return d; }(), -1, -1, 7},
    };
    for (const Case& c : cases) {
        const M2TMetaRecord r = Record1080(c.data);
        EXPECT_EQ(r.FrameCamera1[0] == 0xFF ? -1 : r.FrameCamera1[1], c.iris) << c.name;
        EXPECT_EQ(r.Camera1[0] == 0xFF ? -1 : r.Camera1[1], c.commonIris) << c.name;
        EXPECT_EQ(r.TimeCode[0] == 0xFF ? -1 : r.TimeCode[1] & 0x0F, c.timecodeUnits) << c.name;
    }
    int32_t rate = 0;
    const M2TMetaRecord r = Record1080(FramePackBytes(0), &rate);
    EXPECT_EQ(rate, 4);
    EXPECT_EQ(r.PackTime, 0x12345678u);
    EXPECT_EQ(r.PictureType, 3);
    EXPECT_EQ(r.ShortAux, 1);
}

TEST(HdvMetaStore, Samples720)
{
    // Header: type 2 (B) in bits 7-6, rate nibble 7 (59.94 drop-frame), the time at bytes 6-9.
    Bytes s(11, 0);
    s[0] = 0x80 | 0x07;
    s[6] = 0x78, s[7] = 0x56, s[8] = 0x34, s[9] = 0x12;
    Append(s, Bytes{0x92, 0x49, 0x31, 0x01, 0x10});
    Append(s, Bytes{0x13, 0x41, 0x00, 0x00, 0x01});
    Append(s, Bytes{0xFF, 0, 0, 0, 0});
    Append(s, Iris(20));
    M2TMetaRecord r = M2TMetaRecord::Empty();
    ParseAuxPacks720(s, r);
    EXPECT_EQ(r.RateCode, 8);
    EXPECT_EQ(r.PictureType, 2);
    EXPECT_EQ(r.PackTime, 0x12345678u);
    EXPECT_EQ(r.RecDate[0], 0x62); // 0x92 is the recording date, rewritten in the sample
    EXPECT_EQ(s[11], 0x62);
    EXPECT_EQ(r.TimeCode[1], 0x41);
    EXPECT_EQ(r.Camera1[0], 0xFF); // after the end pack
    // Bit 0x20: no packs, a valid rate.
    s[0] = 0x20 | 0x03;
    M2TMetaRecord e = M2TMetaRecord::Empty();
    ParseAuxPacks720(s, e);
    EXPECT_EQ(e.RateCode, 2);
    EXPECT_EQ(e.TimeCode[0], 0xFF);
    EXPECT_EQ(e.RecDate[0], 0xFF);
}

TEST(HdvMetaStore, AddFindAndTeardown)
{
    CM2TMetaStore store;
    Bytes noData = FramePackBytes(0);
    noData[0] = 0xFE;
    store.AddRecord(noData.data(), noData.size(), 0);
    EXPECT_EQ(store.Count(), 0u);
    store.AddRecord720(noData.data(), noData.size(), 0);
    EXPECT_EQ(store.Count(), 1u);

    CM2TMetaStore s;
    Bytes a = FramePackBytes(0), b = FramePackBytes(0);
    b[6] = 0x01; // a different picture type tells the two apart
    for (REFERENCE_TIME t : {0, 400000, 800000}) s.AddRecord(a.data(), a.size(), t);
    s.AddRecord(b.data(), b.size(), 400000);
    EXPECT_EQ(s.Count(), 3u);
    EXPECT_EQ(s.FrameRateCode(), 4);
    const M2TMetaRecord* r = nullptr;
    // Rate code 4: the search starts 0.1 ms early and finds the record at 400000, the first one added.
    ASSERT_TRUE(s.FindRecord(400000, &r));
    EXPECT_EQ(r->SampleTime, 400000u);
    EXPECT_EQ(r->PictureType, 3);
    EXPECT_EQ(s.Count(), 2u); // the one at 0 is freed
    EXPECT_FALSE(s.FindRecord(900000, &r));
    EXPECT_EQ(s.Count(), 2u); // nothing freed

    struct Find {
        int rateNibble; // frame pack byte 21: 4 gives code 3 or 4, others 2
        REFERENCE_TIME time, found;
    };
    for (const Find& f : {Find{2, 400000, 400000}, Find{4, 400000, 400000}, Find{4, 401500, 800000},
                          Find{2, 399500, 400000}, Find{4, 500, 0}}) {
        CM2TMetaStore t;
        Bytes d = hdvtest::MakeFramePack(3, 0, f.rateNibble, 0x0700, {0x05, 0, 0, 1});
        for (REFERENCE_TIME k : {0, 400000, 800000}) t.AddRecord(d.data(), d.size(), k);
        ASSERT_TRUE(t.FindRecord(f.time, &r)) << f.time;
        EXPECT_EQ(REFERENCE_TIME(r->SampleTime), f.found) << f.rateNibble << " " << f.time;
    }

    s.Clear();
    EXPECT_FALSE(s.FindRecord(800000, &r));
    s.AddRecord(a.data(), a.size(), 1200000);
    EXPECT_EQ(s.Count(), 0u);
}

TEST(HdvMetaStore, Grabber)
{
    ComPtr<CM2TGrabberTrans> g(new CM2TGrabberTrans());
    CMediaType mt;
    mt.majortype = MEDIATYPE_Stream;
    mt.subtype = MEDIASUBTYPE_MPEG2_TRANSPORT;
    EXPECT_EQ(g->CheckInputType(nullptr), E_POINTER);
    EXPECT_EQ(g->CheckInputType(&mt), S_OK);
    mt.subtype = MEDIASUBTYPE_MPEG2_PROGRAM;
    EXPECT_EQ(g->CheckInputType(&mt), VFW_E_TYPE_NOT_ACCEPTED);
    EXPECT_EQ(g->Transform(nullptr), E_POINTER);
    CM2TMetaStore store;
    g->m_store = &store;
    StoredSample s(FramePackBytes(0), 5000);
    EXPECT_EQ(g->Transform(s.s.Get()), S_OK);
    Bytes empty{0xFF};
    StoredSample none(empty, 6000);
    EXPECT_EQ(g->Transform(none.s.Get()), S_OK); // passed on though it adds nothing
    EXPECT_EQ(store.Count(), 1u);
    g->m_is720 = true;
    EXPECT_EQ(g->Transform(none.s.Get()), S_OK);
    EXPECT_EQ(store.Count(), 2u);
}

// The layer's frame can arrive before the auxiliary sample of its time: it waits for the "Vaux" path to
// reach that time (a sample with or without data), or to end, and stops waiting for good once a wait ran
// out (a stream without auxiliary data must not cost a wait per frame).
TEST(HdvMetaStore, TheVideoPathWaitsForTheAuxiliaryPath)
{
    using std::chrono::milliseconds;
    using Clock = std::chrono::steady_clock;
    ComPtr<CM2TGrabberTrans> g(new CM2TGrabberTrans());
    CM2TMetaStore store;
    g->m_store = &store;
    StoredSample late(FramePackBytes(0), 400000);
    std::thread aux([&] {
        std::this_thread::sleep_for(milliseconds(100));
        g->Transform(late.s.Get());
    });
    auto t0 = Clock::now();
    store.WaitForAux(400000 - 1000, milliseconds(20000));
    const auto waited = Clock::now() - t0;
    aux.join();
    const M2TMetaRecord* r = nullptr;
    EXPECT_TRUE(store.FindRecord(400000, &r)) << "the frame went on before its sample was stored";
    EXPECT_LT(waited, milliseconds(15000));

    Bytes empty{0xFF};
    StoredSample none(empty, 800000);
    g->Transform(none.s.Get()); // no record, but the path got that far
    t0 = Clock::now();
    store.WaitForAux(800000, milliseconds(20000));
    EXPECT_LT(Clock::now() - t0, milliseconds(15000));
    store.NoteAuxEnd();
    t0 = Clock::now();
    store.WaitForAux(INT64_MAX, milliseconds(20000));
    EXPECT_LT(Clock::now() - t0, milliseconds(15000));

    CM2TMetaStore silent; // no auxiliary samples at all
    t0 = Clock::now();
    silent.WaitForAux(0, milliseconds(50));
    EXPECT_GE(Clock::now() - t0, milliseconds(45));
    t0 = Clock::now();
    for (REFERENCE_TIME t = 0; t < 10 * 400000; t += 400000) silent.WaitForAux(t, milliseconds(20000));
    EXPECT_LT(Clock::now() - t0, milliseconds(15000));
}

TEST(HdvAlphaDecode, PackTableOfASample)
{
    using hdv::AlphaSampleState;
    // The selected list wins over list 0x48 and the single packs wherever it stands.
    {
        AlphaSampleState st;
        Bytes d = List(0x4A, {Iris(10)});
        Append(d, List(0x48, {Iris(20)}));
        Append(d, FramePackBytes(0));
        hdv::DecodeAux(d, st);
        hdv::DecodeSelectedList(d, st);
        ASSERT_TRUE(st.table.Has(0x70));
        EXPECT_EQ(st.table.Pack(0x70)[1], 10);
        EXPECT_EQ(st.latestTime, 0x12345678u);
        EXPECT_EQ(st.pictureType, 3);
        EXPECT_EQ(st.rateCode, 4);
    }
    // A time code in a 0x00 pack and in list 0x48: the later one in the sample stays.
    {
        AlphaSampleState st;
        Bytes d = Timecode(0x00, 7);
        Append(d, List(0x48, {Timecode(0x13, 8)}));
        hdv::DecodeAux(d, st);
        EXPECT_EQ(st.table.Pack(0x13)[1] & 0x0F, 8);
    }
    // A sample without a frame pack keeps the previous selector.
    {
        AlphaSampleState st;
        Bytes first = FramePackBytes(1);
        hdv::DecodeAux(first, st);
        st.table.Clear();
        Bytes second = List(0x4B, {Iris(11)});
        hdv::DecodeAux(second, st);
        hdv::DecodeSelectedList(second, st);
        EXPECT_EQ(st.table.Pack(0x70)[1], 11);
    }
    // 720: byte 0 of 0xFF decodes nothing and keeps the latest time.
    {
        AlphaSampleState st;
        st.latestTime = 77;
        Bytes s(11, 0);
        s[0] = 0xFF;
        Append(s, Iris(20));
        hdv::DecodeAux720(s, st);
        EXPECT_EQ(st.latestTime, 77u);
        EXPECT_FALSE(st.table.Has(0x70));
        s[0] = 0x48; // type 1, rate nibble 8
        s[6] = 9;
        hdv::DecodeAux720(s, st);
        EXPECT_EQ(st.latestTime, 9u);
        EXPECT_EQ(st.rateCode, 7);
        EXPECT_EQ(st.pictureType, 1);
        EXPECT_TRUE(st.table.Has(0x70));
    }
}

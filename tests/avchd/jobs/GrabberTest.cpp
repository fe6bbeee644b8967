// The AVCHD metadata grabbers: in a job graph (source, MPEG-2 demultiplexer, grabber) every picture's
// record in the store equals the record the clip maker wrote; and the rules of each grabber on crafted
// access units and Vaux samples.
#include <gtest/gtest.h>

#include <cstring>

#include "avchd/AVCGrabberTrans.h"
#include "avchd/AVCSource.h"
#include "platform/graph/FilterGraph.h"
#include "platform/graph/NullRenderer.h"
#include "platform/mpeg2/Mpeg2Demultiplexer.h"
#include "tests/avchd/AvchdTestMedia.h"
#include "tests/avchd/jobs/AvchdJobSupport.h"
#include "tests/foundation/H264TestWriter.h"

using namespace avchdjobs;
using namespace vokt::test;

namespace {

// The 24 kept tags of a picture's entries, as a record holds them.
AVCMetaRecord Expected(const std::vector<Entry>& entries)
{
    MdpmTagTable t;
    // Each source entry is five bytes, the tag and then its four data bytes.
    for (const Entry& e : entries) t.Put(MDPMEntry{e[0], {e[1], e[2], e[3], e[4]}});
    // Time, progress and picture type are left at zero because the caller compares only the
    // entries array of this record.
    return MakeAVCMetaRecord(0, 0, 0, t);
}

// Every record of a store, oldest first (the store is emptied).
std::vector<AVCMetaRecord> Drain(CMetaStore& store)
{
    std::vector<AVCMetaRecord> out;
    REFERENCE_TIME from = 0;
    const AVCMetaRecord* r = nullptr;
    while (store.FindAtOrAfter(from, &r)) {
        // The record is copied because r only points at what the store handed out, and the next
        // lookup replaces it.
        out.push_back(*r);
        // Record times are whole units, so searching from one unit later passes this record
        // without skipping a later one.
        from = r->startTime + 1;
    }
    return out;
}

} // namespace

// Both grabbers in one graph: the Vaux pin's grabber and the video pin's grabber each keep one record
// per picture equal to the picture's camera record.
TEST(AvchdGrabbers, EveryPictureRecordInAJobGraph)
{
    const std::string clip = Media("avchdjobs_ac3.m2ts");
    const ClipRecords records = LoadClipRecords(clip);
    ASSERT_FALSE(records.frames.empty());
    ComPtr<IGraphBuilder> gb;
    ASSERT_EQ(CreateFilterGraph(&gb), S_OK);
    HRESULT hr = E_FAIL;
    ComPtr<CAVCSource> source(new CAVCSource(&hr));
    ASSERT_EQ(source->Pin()->Load(QString::fromStdString(clip)), 0);
    LONGLONG start = source->Pin()->FirstIPosition();
    ASSERT_EQ(source->Pin()->SetPositions(&start, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning),
              S_OK);
    ComPtr<CMpeg2Demultiplexer> demux(new CMpeg2Demultiplexer());
    ASSERT_EQ(gb->AddFilter(source.Get(), "AVC reader"), S_OK);
    ASSERT_EQ(gb->AddFilter(demux.Get(), "A1 Filter"), S_OK);
    {
        ComPtr<IPin> out, in;
        ASSERT_EQ(source->FindPin("Out", &out), S_OK);
        ASSERT_EQ(demux->FindPin("MPEG-2 Stream", &in), S_OK);
        ASSERT_EQ(gb->ConnectDirect(out.Get(), in.Get(), nullptr), S_OK);
    }
    CMetaStore vauxStore, videoStore;
    ComPtr<CAVCMetaGrabberTrans> vauxGrab(new CAVCMetaGrabberTrans(&hr));
    ComPtr<CAVCGrabberTrans> videoGrab(new CAVCGrabberTrans(&hr));
    vauxGrab->SetStore(&vauxStore);
    videoGrab->SetStore(&videoStore);
    // The video grabber counts bytes, so it needs the source's block size to express progress in
    // blocks. The Vaux grabber gets none, as its samples carry a block number.
    videoGrab->SetBlockSize(uint64_t(source->Pin()->BlockSize()));
    struct Branch {
        const char* name;
        CMediaType type;
        ULONG pid;
        CBaseFilter* grabber;
    };
    CMediaType vauxType(MEDIATYPE_Stream);
    vauxType.subtype = MEDIASUBTYPE_MPEG2_TRANSPORT;
    CMediaType videoType(MEDIATYPE_Video);
    // Both branches are built alike: a demultiplexer output pin mapped to one PID, the grabber,
    // then a null renderer. A filter must be in the graph before its pins can be connected, hence
    // AddFilter ahead of each ConnectDirect.
    for (Branch b : {Branch{"Vaux", vauxType, 0x0811, vauxGrab.Get()}, Branch{"Video", videoType, 0x1011, videoGrab.Get()}}) {
        ComPtr<IPin> pin;
        ASSERT_EQ(demux->CreateOutputPin(&b.type, b.name, &pin), S_OK);
        ASSERT_EQ(pin.As<IMPEG2PIDMap>()->MapPID(1, &b.pid, MEDIA_ELEMENTARY_STREAM), S_OK);
        ASSERT_EQ(gb->AddFilter(b.grabber, b.name), S_OK);
        ComPtr<IPin> in, out, sinkIn;
        in = b.grabber->GetPin(0);
        ASSERT_TRUE(in);
        ASSERT_EQ(gb->ConnectDirect(pin.Get(), in.Get(), nullptr), S_OK);
        ComPtr<CNullRenderer> sink(new CNullRenderer());
        ASSERT_EQ(gb->AddFilter(sink.Get(), (std::string(b.name) + " sink").c_str()), S_OK);
        out = b.grabber->GetPin(1);
        ASSERT_TRUE(out);
        ASSERT_EQ(sink->FindPin("In", &sinkIn), S_OK);
        ASSERT_EQ(gb->ConnectDirect(out.Get(), sinkIn.Get(), nullptr), S_OK);
    }
    // Without a reference clock the graph runs as fast as the data flows instead of at playing
    // speed.
    gb.As<IMediaFilter>()->SetSyncSource(nullptr);
    ASSERT_EQ(gb.As<IMediaControl>()->Run(), S_OK);
    long code = 0;
    LONG_PTR p1, p2;
    auto events = gb.As<IMediaEventEx>();
    // The 60,000 ms limit applies to each wait, not to the whole run. A timeout leaves the loop
    // without EC_COMPLETE in code, so the check below fails instead of the test hanging.
    while (events->GetEvent(&code, &p1, &p2, 60000) == S_OK) {
        events->FreeEventParams(code, p1, p2);
        if (code == EC_COMPLETE || code == EC_ERRORABORT || code == EC_USERABORT) break;
    }
    EXPECT_EQ(code, EC_COMPLETE);
    // The graph is stopped before the stores are drained, so that no streaming thread still adds
    // records while they are read.
    gb.As<IMediaControl>()->Stop();

    // The division drops a partly filled last block; the 1 makes up for it.
    const int64_t blocks = source->Pin()->DataSize() / source->Pin()->BlockSize() + 1;
    for (auto* store : {&vauxStore, &videoStore}) {
        SCOPED_TRACE(store == &vauxStore ? "Vaux" : "video");
        const auto got = Drain(*store);
        ASSERT_EQ(got.size(), records.frames.size());
        for (size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE(i);
            const AVCMetaRecord want = Expected(records.frames[i].entries);
            // The whole array is compared, so slots of tags the picture lacks must match as well,
            // not just the filled ones.
            EXPECT_EQ(std::memcmp(got[i].entries, want.entries, sizeof want.entries), 0);
            // The video grabber's estimate adds a tenth to the blocks it has counted, so the bound
            // allows the same: 200 blocks give a limit of 221.
            EXPECT_LE(int64_t(got[i].progress), blocks * 110 / 100 + 1);
            // Types are 0 for I, 1 for P and 2 for B. The bound also rules out 0xFF, which a
            // record holds when no picture type was found.
            EXPECT_LE(got[i].pictureType, 2);
            if (i) { EXPECT_GT(got[i].startTime, got[i - 1].startTime); }
        }
        EXPECT_EQ(got[0].pictureType, 0);
        // 25 pictures a second: 400,000 units apart.
        EXPECT_EQ(got[1].startTime - got[0].startTime, 400000);
    }
}

// The video grabber's rules on crafted access units: a P picture without the GPS tags keeps the I picture's,
// an I picture without them clears them; a unit without MDPM keeps the slots; a sample without a time
// adds nothing but counts; the progress estimate.
TEST(AvchdGrabbers, VideoGrabberRules)
{
    auto unit = [](int type, const std::vector<MdpmTestEntry>& entries, bool withSei = true) {
        // The access unit delimiter carries the picture type in its top three bits, followed by
        // the stop bit: type 0 gives 0x10, 1 gives 0x30 and 2 gives 0x50.
        std::vector<uint8_t> b = MakeNal(0x09, {uint8_t(type << 5 | 0x10)});
        if (withSei) {
            // SEI payload type 5 is unregistered user data, the message that holds the MDPM
            // entries.
            const auto sei = SeiNal({{5, MdpmPayload(entries)}});
            b.insert(b.end(), sei.begin(), sei.end());
        }
        const auto slice = MakeNal(type == 0 ? 0x65 : 0x41, std::vector<uint8_t>(80, 0x88));
        b.insert(b.end(), slice.begin(), slice.end());
        return b;
    };
    const MdpmTestEntry date{0x18, 0x13, 0x20, 0x24, 0x05}, time{0x19, 0x01, 0x02, 0x03, 0x04},
        gps{0xB0, 2, 2, 0, 0}, lat{0xB2, 0, 51, 0, 1}, maker{0xE0, 1, 2, 3, 4};
    CMetaStore store;
    HRESULT hr;
    ComPtr<CAVCGrabberTrans> g(new CAVCGrabberTrans(&hr));
    g->SetStore(&store);
    g->SetBlockSize(49152);
    const int slotGps = AVCMetaRecordSlot(0xB0), slotLat = AVCMetaRecordSlot(0xB2), slotDate = AVCMetaRecordSlot(0x18);
    // A tag that records do not keep has no slot and gives -1, so the maker entry in the first
    // step must leave no trace.
    EXPECT_EQ(AVCMetaRecordSlot(0xE0), -1);
    struct Step {
        const char* what;
        int type;
        std::vector<MdpmTestEntry> entries;
        bool sei;
        bool gpsKept, dateKept;
    } steps[] = {
        {"I with GPS", 0, {date, time, gps, lat, maker}, true, true, true},
        {"P without GPS keeps it", 1, {date, time}, true, true, true},
        {"B without MDPM keeps every slot", 2, {}, false, true, true},
        {"I without GPS clears it", 0, {date, time}, true, false, true},
        {"P with GPS only keeps the date", 1, {gps, lat}, true, true, true},
    };
    REFERENCE_TIME t = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        const auto bytes = unit(s.type, s.entries, s.sei);
        // Each step needs its own time, since the store keeps one record per time and five are
        // expected at the end.
        t += 400000;
        g->Grab(bytes.data(), bytes.size(), &t);
        const AVCMetaRecord& r = g->Record();
        EXPECT_EQ(r.startTime, t);
        EXPECT_EQ(r.pictureType, s.type);
        // The first byte of a slot is its tag, so a cleared slot no longer matches.
        EXPECT_EQ(r.entries[slotGps][0] == 0xB0, s.gpsKept);
        EXPECT_EQ(r.entries[slotLat][0] == 0xB2, s.gpsKept);
        EXPECT_EQ(r.entries[slotDate][0] == 0x18, s.dateKept);
    }
    EXPECT_EQ(store.Count(), 5u);
    // No time: nothing stored, the bytes still count.
    const auto bytes = unit(1, {date});
    const int64_t before = g->BytesSeen();
    g->Grab(bytes.data(), bytes.size(), nullptr);
    EXPECT_EQ(store.Count(), 5u);
    EXPECT_EQ(g->BytesSeen(), before + int64_t(bytes.size()));
    // Two pictures with one time: the store keeps the first.
    g->Grab(bytes.data(), bytes.size(), &t);
    EXPECT_EQ(store.Count(), 5u);

    // Progress: 49,152,000 bytes in blocks of 49,152 read as 1,100.
    ComPtr<CAVCGrabberTrans> p(new CAVCGrabberTrans(&hr));
    p->SetBlockSize(49152);
    std::vector<uint8_t> zeros(49152, 0);
    // These 999 blocks carry no time and only raise the byte count. The timed one after them makes
    // 1,000 blocks, and 1,000 plus a tenth is 1,100.
    for (int i = 0; i < 999; ++i) p->Grab(zeros.data(), zeros.size(), nullptr);
    REFERENCE_TIME one = 1;
    p->Grab(zeros.data(), zeros.size(), &one);
    EXPECT_EQ(p->Record().progress, 1100u);
    // Zero bytes contain no access unit delimiter, so the picture type stays unknown.
    EXPECT_EQ(p->Record().pictureType, 0xFF);

    CMediaType video(MEDIATYPE_Video), audio(MEDIATYPE_Audio);
    // The major type alone decides here; no subtype is set.
    EXPECT_EQ(g->CheckInputType(&video), S_OK);
    EXPECT_EQ(g->CheckInputType(&audio), VFW_E_TYPE_NOT_ACCEPTED);
    EXPECT_EQ(g->CheckInputType(nullptr), E_POINTER);
}

// The Vaux grabber reads only the entries that fit the sample; slots are never reset.
TEST(AvchdGrabbers, VauxGrabberReadsWhatFits)
{
    CMetaStore store;
    HRESULT hr;
    ComPtr<CAVCMetaGrabberTrans> g(new CAVCMetaGrabberTrans(&hr));
    g->SetStore(&store);
    auto sample = [](int64_t block, int type, int count, std::vector<MDPMEntry> entries) {
        // The header is 14 bytes: the block number in little-endian order at 0, the picture type
        // in the low bits of byte 12 and the entry count in byte 13. Entries of five bytes follow.
        std::vector<uint8_t> s(14);
        PutLE64(s.data(), uint64_t(block));
        s[12] = uint8_t(0x40 | type);
        s[13] = uint8_t(count);
        for (const auto& e : entries) s.insert(s.end(), {e.tag, e.data[0], e.data[1], e.data[2], e.data[3]});
        return s;
    };
    const MDPMEntry a{0x70, {1, 2, 3, 4}}, b{0x71, {5, 6, 7, 8}}, c{0xB2, {9, 9, 9, 9}}, odd{0xE0, {1, 1, 1, 1}};
    const int slotA = AVCMetaRecordSlot(0x70), slotB = AVCMetaRecordSlot(0x71), slotC = AVCMetaRecordSlot(0xB2);
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        bool hasA, hasB, hasC;
    } cases[] = {
        {"announces 5, holds 2", sample(3, 0, 5, {a, odd}), true, false, false},
        {"count 0 carries nothing", sample(4, 1, 0, {b}), true, false, false},
        {"cut inside the second entry", [&] {
             auto s = sample(5, 2, 2, {b, c});
             // The sample shrinks from 24 to 22 bytes. Entry b is whole, but only three of the
             // five bytes of c remain, so c is not read.
             s.resize(s.size() - 2);
             return s;
         }(), true, true, false},
        {"shorter than its header", std::vector<uint8_t>{7, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true, true, false},
        {"all three", sample(6, 1, 3, {a, b, c}), true, true, true},
    };
    REFERENCE_TIME t = 0;
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.what);
        t += 400000;
        g->Grab(cs.bytes.data(), cs.bytes.size(), &t);
        const AVCMetaRecord& r = g->Record();
        EXPECT_EQ(r.startTime, t);
        EXPECT_EQ(r.entries[slotA][0] == 0x70, cs.hasA);
        EXPECT_EQ(r.entries[slotB][0] == 0x71, cs.hasB);
        EXPECT_EQ(r.entries[slotC][0] == 0xB2, cs.hasC);
    }
    // The block number of the last sample is taken as it is, without the tenth the video grabber
    // adds.
    EXPECT_EQ(g->Record().progress, 6u);
    EXPECT_EQ(g->Record().pictureType, 1);
    // Five samples give five records: even the one shorter than its header is stored, with its own
    // time and the entries kept from before.
    EXPECT_EQ(store.Count(), 5u);
    g->Grab(cases[0].bytes.data(), cases[0].bytes.size(), nullptr);
    EXPECT_EQ(store.Count(), 5u);

    // Here the major type is not enough: the second type lacks the transport stream subtype and is
    // refused.
    CMediaType ts(MEDIATYPE_Stream), other(MEDIATYPE_Stream);
    ts.subtype = MEDIASUBTYPE_MPEG2_TRANSPORT;
    EXPECT_EQ(g->CheckInputType(&ts), S_OK);
    EXPECT_EQ(g->CheckInputType(&other), VFW_E_TYPE_NOT_ACCEPTED);
}

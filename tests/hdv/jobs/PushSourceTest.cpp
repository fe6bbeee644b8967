// The HDV push source on streams built packet by packet and on the test media: load reasons and packet
// framing, the first sample after a start or seek, the program tables, time-stamp and clock repair, the
// copies of the auxiliary packets with their block numbers and time codes, the end of the file, and the
// 720 variant's restaging.
#include <QFileInfo>
#include <gtest/gtest.h>
#include <span>

#include "hdv/M2TSource.h"
#include "platform/mpeg2/Mpeg2DemuxCore.h"
#include "tests/common/TestSupport.h"
#include "tests/hdv/jobs/PushTestStreams.h"

using namespace pushtest;
using hdvtest::Bytes;
using vokt::test::Media;

namespace {

constexpr int64_t D = 3003;
constexpr int64_t kBase = 90000; // the PTS of display frame 0

int64_t PtsOf(int d) { return kBase + d * D; }

// A camera-style 1080 GOP in coding order: I (display 2) with its two leading B pictures, then two more
// anchors with two B pictures each; every anchor followed by its auxiliary packet. `first` is the
// display number of the GOP's first picture; `dts` runs on from the given value.
// A picture in coding order: its type and display number.
struct P {
    char type;
    int d;
};

// The form of an auxiliary packet: the adaptation field in front of its PES (-1: none), and whether a
// pack nobody reads fills its data up to the 178 bytes a packet without adaptation field holds.
struct AuxForm {
    int adaptation = 20;
    bool full = false;
};

void Gop1080(StreamWriter& w, int first, int64_t& dts, bool withAux = true, int64_t correctionJump = 0, int anchors = 3,
             AuxForm form = {})
{
    const P coding[] = {{'I', 2}, {'B', 0}, {'B', 1}, {'P', 5}, {'B', 3}, {'B', 4}, {'P', 8}, {'B', 6}, {'B', 7}};
    bool gop = true;
    for (const P& p : std::span(coding, size_t(3 * anchors))) {
        const int64_t pts = PtsOf(first + p.d) + correctionJump;
        if (p.type == 'B') {
            w.Picture(pts, -1, false);
            dts += D;
            continue;
        }
        w.Clock(dts - 9000);
        w.Picture(pts, dts, gop);
        if (withAux) {
            Bytes list = PackList1080(p.type == 'I' ? 1 : 3, dts);
            if (form.full) {
                Bytes filler{0x50, uint8_t(178 - list.size() - 2)};
                filler.resize(178 - list.size(), 0x00);
                Append(list, filler);
            }
            w.Aux1080(list, form.adaptation);
        }
        w.Audio(pts);
        gop = false;
        dts += D;
    }
}

// A 1080 stream of `gops` GOPs, padded with null packets to `slots` slots before the last GOP.
Bytes Stream1080(int gops, size_t count = 300, bool lastWithAux = true)
{
    StreamWriter w(k1080);
    w.Pat();
    w.Pmt();
    int64_t dts = kBase - D;
    for (int g = 0; g < gops; ++g) {
        if (g == gops - 1) w.PadTo(count);
        Gop1080(w, 9 * g, dts, g < gops - 1 || lastWithAux);
    }
    w.Null(4);
    return w.Bytes_();
}

// Fills until the stream ends (the pin's stop is the file's size); all packets in order.
std::vector<Bytes> FillAll(hdv::CM2TPushStream& s, std::vector<Sample>* samples = nullptr)
{
    std::vector<Bytes> all;
    for (int i = 0; i < 100; ++i) {
        Sample smp = Fill(s, 1.0, s.FileSize());
        if (smp.hr != S_OK) break;
        auto p = smp.Packets(s.PacketSize(), s.PacketOffset());
        all.insert(all.end(), p.begin(), p.end());
        if (samples) samples->push_back(std::move(smp));
    }
    return all;
}

int FramePackAt(const Bytes& data)
{
    const auto fp = hdv::FindFramePack(data);
    return fp ? int(*fp) : -1;
}

} // namespace

TEST(HdvPushSource, LoadReasonsAndFraming)
{
    const Bytes good = Stream1080(3);
    struct Case {
        const char* name;
        Bytes bytes;
        int32_t reason;
    };
    Bytes random(61440);
    for (size_t i = 0; i < random.size(); ++i) random[i] = uint8_t((i * 2654435761u) >> 13);
    for (size_t i = 0; i < random.size(); i += 97) random[i] = 0x47 ^ 0x10;
    Bytes noGop = good;
    for (size_t at = 0; at + 188 <= noGop.size(); at += 188)
        if (PidOf(Bytes(noGop.begin() + long(at), noGop.begin() + long(at) + 188)) == 0x810) noGop[at + 1] &= ~0x40;
    Bytes noPat = good;
    noPat[2] = 0x55; // the only PAT gets another PID
    const Case cases[] = {
        {"48,127 bytes", Bytes(good.begin(), good.begin() + 48127), 2},
        {"no packet framing", random, 3},
        {"no GOP start", noGop, 6},
        // The player finds the streams by their PIDs alone: a file without tables plays, and loads.
        {"no PAT", noPat, 0},
        {"a single GOP", Stream1080(1), 8},
        {"three GOPs", good, 0},
    };
    for (const Case& c : cases) {
        hdv::CM2TPushStream1080 s;
        EXPECT_EQ(Load(s, c.bytes), c.reason) << c.name;
        EXPECT_EQ(s.Loaded(), c.reason == 0) << c.name;
    }
    hdv::CM2TPushStream1080 s;
    EXPECT_EQ(s.Load(hdv::OpenM2TFile(QStringLiteral("/nonexistent/file.m2t"))), 1);

    // A 720 file of a single GOP loads.
    StreamWriter w(k720);
    w.Pat();
    w.Pmt();
    w.Clock(0);
    w.Picture(PtsOf(0), PtsOf(0) - D, true, 7);
    w.PadTo(300);
    hdv::CM2TPushStream720 s720;
    EXPECT_EQ(Load(s720, w.Bytes_()), 0);

    // Slot sizes: 188, the 192-byte slots with their prefix, and 204 found by the search. Packets that
    // would run into the next slot are no framing.
    struct Slots {
        uint32_t slot, offset;
        int32_t reason;
        int64_t block;
    };
    for (const Slots& c : {Slots{188, 0, 0, 48128}, Slots{192, 4, 0, 49152}, Slots{204, 0, 0, 52224},
                           Slots{204, 12, 0, 52224}, Slots{200, 30, 3, 0}}) {
        // The 188-byte packets of the good stream laid out in the slots.
        const size_t n = good.size() / 188;
        Bytes bytes(std::max(n * c.slot, (n - 1) * c.slot + c.offset + 188), 0xA5);
        for (size_t i = 0; i < good.size() / 188; ++i)
            std::copy(good.begin() + long(188 * i), good.begin() + long(188 * i + 188),
                      bytes.begin() + long(i * c.slot + c.offset));
        hdv::CM2TPushStream1080 p;
        const int32_t reason = Load(p, bytes);
        EXPECT_EQ(reason, c.reason) << c.slot << "/" << c.offset;
        if (reason != 0) continue;
        EXPECT_EQ(p.PacketSize(), c.slot);
        EXPECT_EQ(p.PacketOffset(), c.offset);
        EXPECT_EQ(p.BlockSize(), c.block);
        const MPEG2_TRANSPORT_STRIDE stride = p.Stride();
        EXPECT_EQ(stride.dwOffset, c.offset);
        EXPECT_EQ(stride.dwPacketLength, 188u);
        EXPECT_EQ(stride.dwStride, c.slot);
        // Appended slots carry their packet at the slot's packet offset like every other slot.
        p.OnThreadCreate();
        const auto all = FillAll(p);
        EXPECT_FALSE(Copies(all, 0x811).empty());
        for (const Bytes& pk : all) EXPECT_EQ(pk[0], 0x47);
    }
}

TEST(HdvPushSource, TestMediaLoads)
{
    struct Case {
        const char* file;
        bool is720;
        int32_t reason;
        uint32_t packet;
    };
    for (const Case& c : {Case{"hdv1080_short.m2t", false, 0, 188}, Case{"hdv1080_192.m2t", false, 0, 192},
                          Case{"hdv720.m2t", true, 0, 188}, Case{"hdv_head.m2t", false, 2, 0},
                          Case{"hdv_random.m2t", false, 3, 0}}) {
        std::unique_ptr<hdv::CM2TPushStream> s;
        if (c.is720) s = std::make_unique<hdv::CM2TPushStream720>();
        else s = std::make_unique<hdv::CM2TPushStream1080>();
        EXPECT_EQ(s->Load(hdv::OpenM2TFile(QString::fromStdString(Media(c.file)))), c.reason) << c.file;
        if (c.reason) continue;
        EXPECT_EQ(s->PacketSize(), c.packet);
        EXPECT_EQ(s->FrameRateCode(), c.is720 ? 7 : 4) << c.file;
        EXPECT_EQ(s->FrameDuration(), c.is720 ? 1501 : 3003) << c.file;
        EXPECT_FALSE(s->SequenceHeader().empty());
        EXPECT_EQ(s->SequenceHeader()[3], 0xB3);
    }
}

TEST(HdvPushSource, FirstSampleAfterStartAndSeek)
{
    const Bytes bytes = Stream1080(4, 300);
    hdv::CM2TPushStream1080 s;
    ASSERT_EQ(Load(s, bytes), 0);
    s.OnThreadCreate();
    s.MarkDiscontinuity();
    Sample first = Fill(s);
    ASSERT_EQ(first.hr, S_OK);
    EXPECT_EQ(first.fill.start, 0);
    EXPECT_TRUE(first.fill.discontinuity);
    auto packets = first.Packets(188, 0);
    // Six program-table slots: PAT, program map, clock reference, twice.
    const uint16_t prefix[6] = {0, 0x81, 0x134, 0, 0x81, 0x134};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(PidOf(packets[size_t(i)]), prefix[i]) << i;
    // The second sample continues without a prefix, its start time the bytes delivered before it.
    Sample second = Fill(s);
    ASSERT_EQ(second.hr, S_OK);
    EXPECT_FALSE(second.fill.discontinuity);
    EXPECT_EQ(second.fill.start, first.fill.length);

    // A seek into the middle of a GOP: the prefix, null packets up to the block's first GOP start, the rest.
    const int64_t block = s.BlockSize();
    int gopIndex = -1;
    for (uint32_t i = 0; block + 188 * (i + 1) <= int64_t(bytes.size()); ++i) {
        const hdv::TsPacket pk{std::span<const uint8_t>(bytes.data() + block + 188 * i, 188)};
        if (hdv::GopStartOffset(pk, 0x810)) {
            gopIndex = int(i);
            break;
        }
    }
    ASSERT_GT(gopIndex, 0);
    s.ChangeStart(block + 100);
    s.MarkDiscontinuity();
    Sample seek = Fill(s);
    ASSERT_EQ(seek.hr, S_OK);
    EXPECT_EQ(seek.fill.start, 0);
    EXPECT_TRUE(seek.fill.discontinuity);
    packets = seek.Packets(188, 0);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(PidOf(packets[size_t(i)]), prefix[i]) << i;
    for (int i = 0; i < gopIndex; ++i) EXPECT_TRUE(IsNull(packets[size_t(6 + i)])) << i;
    EXPECT_EQ(PidOf(packets[size_t(6 + gopIndex)]), 0x810);
    // The block was read from the position rounded down to the block.
    EXPECT_EQ(s.LastReadPosition(), std::min<int64_t>(2 * block, int64_t(bytes.size())));
}

TEST(HdvPushSource, AudioGateTakesTheProgramMapAfterTheFirstAudioPacket)
{
    StreamWriter w(k1080);
    w.Pat();
    w.Pmt(1);
    w.Clock(0);
    w.Audio(kBase);
    w.Pmt(2);
    int64_t dts = kBase - D;
    Gop1080(w, 0, dts);
    w.PadTo(300);
    Gop1080(w, 9, dts);
    Gop1080(w, 18, dts);
    for (bool gate : {false, true}) {
        hdv::CM2TPushStream1080 s;
        s.m_audioGate = gate;
        ASSERT_EQ(Load(s, w.Bytes_()), 0);
        EXPECT_EQ(s.ProgramTables()[188 + 4 + 4], gate ? 2 : 1) << gate;
    }
}

TEST(HdvPushSource, CopiesOfAnAuxiliaryPacket)
{
    hdv::CM2TPushStream1080 s;
    ASSERT_EQ(Load(s, Stream1080(3)), 0);
    s.OnThreadCreate();
    const auto all = FillAll(s);
    const auto copies = Copies(all, 0x811);
    // The first anchor's packet, at the start of an open GOP, gives only its own picture (display 2); the
    // two GOPs' other anchors give three pictures each: the two B pictures shown before them and themselves.
    ASSERT_GE(copies.size(), 7u);
    EXPECT_EQ(copies[0].pts, PtsOf(2));
    struct Expect {
        int d, copy, type;
    };
    const Expect e[] = {{3, 0, 2}, {4, 1, 2}, {5, 2, 3}};
    for (int i = 0; i < 3; ++i) {
        const Copy& c = copies[size_t(1 + i)];
        EXPECT_EQ(c.pts, PtsOf(e[i].d)) << i;
        const int fp = FramePackAt(c.data);
        ASSERT_GE(fp, 0);
        const uint8_t* pack = c.data.data() + fp;
        EXPECT_EQ(pack[6] >> 4, e[i].copy);
        EXPECT_EQ(pack[6] & 0x0F, e[i].type);
        // The frame pack carries the read block of its anchor (the first block) instead of its time stamp.
        EXPECT_EQ(hdv::FramePackTime(pack), 0);
        // Bytes 2 to 4 and 7 to 8 hold the copy's own time.
        const int64_t t = int64_t(pack[2]) | int64_t(pack[3]) << 8 | int64_t(pack[4]) << 16 | int64_t(pack[7]) << 24 |
                          int64_t(pack[8] & 1) << 32;
        EXPECT_EQ(t, PtsOf(e[i].d));
        // Time codes t, t + 1, t + 2: the camera's 01:00:00;10 in copy 0.
        const hdv::TimecodeDigits tc = hdv::ReadTimecodeBytes(pack + 31);
        EXPECT_EQ(tc.frames, 10 + e[i].copy) << i;
        EXPECT_TRUE(tc.dropFrame);
    }
    // Later anchors were read in later blocks: their copies carry those block numbers.
    uint32_t lastBlock = 0;
    for (const Copy& c : copies) {
        const int fp = FramePackAt(c.data);
        if (fp < 0) continue;
        const auto b = uint32_t(hdv::FramePackTime(c.data.data() + fp));
        EXPECT_GE(b, lastBlock);
        lastBlock = b;
    }
    EXPECT_GE(lastBlock, 1u);
}

TEST(HdvPushSource, ClosedFirstGopShowsItsLeadingPictures)
{
    // The GOP header in the packet after the GOP start says "closed, 00:00:00:00": the two B pictures
    // shown before the first I picture exist, and the first packet gives three copies.
    StreamWriter w(k1080);
    w.Pat();
    w.Pmt();
    w.Clock(0);
    Bytes start = hdvtest::MakePes(0xE0, PtsOf(2), PtsOf(0) - D);
    const Bytes seq{0, 0, 1, 0xB3, 0x5A, 0x04, 0x38, 0x34, 0xFF, 0xFF, 0xE0, 0x18, 0, 0, 1, 0xB5,
                    0x14, 0x82, 0x00, 0x01, 0x00, 0x00};
    Append(start, seq);
    while (start.size() < 184 - 3) start.push_back(0xFF);
    Append(start, Bytes{0, 0, 1});
    w.Raw(hdvtest::Packet(0x810, true, start));
    Bytes rest{0x47, 0x08, 0x10, 0x11, 0xB8, 0x00, 0x08, 0x00, 0x40};
    rest.resize(188, 0x00);
    w.Raw(rest);
    w.Aux1080(PackList1080(1, PtsOf(0) - D));
    w.Picture(PtsOf(0), -1, false);
    w.Picture(PtsOf(1), -1, false);
    int64_t dts = PtsOf(2) - D;
    w.PadTo(300);
    Gop1080(w, 3, dts);
    Gop1080(w, 12, dts);
    hdv::CM2TPushStream1080 s;
    ASSERT_EQ(Load(s, w.Bytes_()), 0);
    EXPECT_TRUE(s.FirstGopClosed());
    EXPECT_EQ(s.FirstPts(), PtsOf(0));
    s.OnThreadCreate();
    const auto copies = Copies(FillAll(s), 0x811);
    ASSERT_GE(copies.size(), 3u);
    EXPECT_EQ(copies[0].pts, PtsOf(0));
    EXPECT_EQ(copies[1].pts, PtsOf(1));
    EXPECT_EQ(copies[2].pts, PtsOf(2));
}

TEST(HdvPushSource, AuxiliaryPacketBeforeItsAnchorWaits)
{
    StreamWriter w(k1080);
    w.Pat();
    w.Pmt();
    w.Clock(0);
    int64_t dts = kBase - D;
    // The I picture's packet comes first; the P picture's packet comes before the P picture.
    w.Picture(PtsOf(2), dts, true);
    w.Aux1080(PackList1080(1, dts));
    w.Aux1080(PackList1080(3, dts + 3 * D));
    w.Picture(PtsOf(0), -1, false);
    w.Picture(PtsOf(1), -1, false);
    w.Picture(PtsOf(5), dts + 3 * D, false);
    dts += 6 * D;
    w.Picture(PtsOf(3), -1, false);
    w.Picture(PtsOf(4), -1, false);
    w.PadTo(300);
    Gop1080(w, 9, dts);
    Gop1080(w, 18, dts);
    hdv::CM2TPushStream1080 s;
    ASSERT_EQ(Load(s, w.Bytes_()), 0);
    s.OnThreadCreate();
    const auto copies = Copies(FillAll(s), 0x811);
    ASSERT_GE(copies.size(), 4u);
    EXPECT_EQ(copies[1].pts, PtsOf(3));
    EXPECT_EQ(copies[3].pts, PtsOf(5));
}

TEST(HdvPushSource, TimeStampAndClockRepair)
{
    StreamWriter w(k1080);
    w.Pat();
    w.Pmt();
    int64_t dts = kBase - D;
    Gop1080(w, 0, dts);
    // The next GOP jumps 10 frame durations ahead of where it belongs.
    int64_t jumped = dts;
    Gop1080(w, 9, jumped, true, 10 * D);
    w.PadTo(300);
    Gop1080(w, 18, dts);
    Gop1080(w, 27, dts);
    hdv::CM2TPushStream1080 s;
    ASSERT_EQ(Load(s, w.Bytes_()), 0);
    s.OnThreadCreate();
    EXPECT_FALSE(s.RepairedJump());
    const auto all = FillAll(s);
    EXPECT_TRUE(s.RepairedJump());
    // The jumped GOP's first picture shown (a B picture before its I) comes one frame after the last one
    // shown (the last anchor), and the GOPs run on from there; audio carries the correction.
    std::vector<int64_t> anchors, audio;
    for (const Bytes& p : all) {
        const hdv::TsPacket t{std::span<const uint8_t>(p.data(), 188)};
        if (!(p[1] & 0x40)) continue;
        const hdv::PesHeader h = hdv::ReadPesHeader(t.Payload());
        if (!h.valid) continue;
        if (PidOf(p) == 0x810 && h.hasDts) anchors.push_back(h.pts);
        if (PidOf(p) == 0x814) audio.push_back(h.pts);
    }
    ASSERT_GE(anchors.size(), 6u);
    // First GOP: I at 2, P at 5, P at 8; the jumped GOP (ten frames late) shows B pictures at 9 and 10
    // before its I at 11, which comes back to 11: three frames after the last anchor.
    EXPECT_EQ(anchors[3], anchors[2] + 3 * D);
    EXPECT_EQ(anchors[4] - anchors[3], 3 * D);
    EXPECT_EQ(anchors[6] - anchors[5], 3 * D);
    EXPECT_EQ(audio[3], anchors[3]);
}

TEST(HdvPushSource, ClockReferenceRepair)
{
    // Clock references 20,000 ticks apart get the correction added; one that would not rise passes as the
    // previous one plus 1.
    hdv::CM2TPushStream1080 s;
    StreamWriter w(k1080);
    w.Pat();
    w.Pmt();
    w.Clock(1000);
    int64_t dts = kBase - D;
    w.Picture(PtsOf(2), dts, true);
    w.Clock(21000);
    w.Clock(21500);
    w.Clock(2000);
    w.Picture(PtsOf(5), dts + 3 * D, false);
    w.PadTo(300);
    dts += 6 * D;
    Gop1080(w, 9, dts);
    Gop1080(w, 18, dts);
    ASSERT_EQ(Load(s, w.Bytes_()), 0);
    s.OnThreadCreate();
    std::vector<int64_t> clocks;
    const auto all = FillAll(s);
    for (size_t i = 6; i < all.size(); ++i) {
        const Bytes& p = all[i];
        if (PidOf(p) != 0x134) continue;
        clocks.push_back(int64_t(p[6]) << 25 | int64_t(p[7]) << 17 | int64_t(p[8]) << 9 | int64_t(p[9]) << 1 |
                         (p[10] >> 7));
    }
    // The first one (before the GOP start) is hidden; then a jump with no correction yet passes as it is,
    // a small step passes, and one that would go back becomes the previous one plus 1.
    ASSERT_GE(clocks.size(), 3u);
    EXPECT_EQ(clocks[0], 21000);
    EXPECT_EQ(clocks[1], 21500);
    EXPECT_EQ(clocks[2], 21501);
}

TEST(HdvPushSource, EndOfFile)
{
    // Two anchors after the last auxiliary packet: six copies without data for their pictures and the
    // end-of-file copy, whose first data byte is 0xFF.
    hdv::CM2TPushStream1080 s;
    StreamWriter w(k1080);
    w.Pat();
    w.Pmt();
    int64_t dts = kBase - D;
    Gop1080(w, 0, dts);
    w.PadTo(300);
    Gop1080(w, 9, dts);
    // The last GOP: its I picture's packet, then two anchors without packets.
    w.Clock(dts - 9000);
    w.Picture(PtsOf(20), dts, true);
    w.Aux1080(PackList1080(1, dts));
    dts += 3 * D;
    w.Picture(PtsOf(23), dts, false);
    dts += D;
    w.Picture(PtsOf(26), dts, false);
    w.Null(2);
    ASSERT_EQ(Load(s, w.Bytes_()), 0);
    EXPECT_EQ(s.AnchorsAfterLastAux(), 2);
    EXPECT_TRUE(s.HasEndTemplate());
    s.OnThreadCreate();
    std::vector<Sample> samples;
    const auto all = FillAll(s, &samples);
    const auto copies = Copies(all, 0x811);
    ASSERT_GE(copies.size(), 7u);
    for (size_t i = copies.size() - 7; i < copies.size(); ++i) {
        const bool last = i == copies.size() - 1;
        EXPECT_EQ(copies[i].data[0], last ? 0xFF : 0xFE) << i;
        EXPECT_EQ(copies[i].pts, copies[i - 1].pts + D) << i;
    }
    // The last sample ends with the copies: the file's last GOP start is not repeated (see the stream).
    const auto lastPackets = samples.back().Packets(188, 0);
    EXPECT_EQ(PidOf(lastPackets.back()), 0x811);

    // A last auxiliary packet whose adaptation field has no 8 bytes to spare, or that has none, makes the
    // end copies as well; a file without auxiliary packets has none to make them from.
    for (int af : {3, -1, -2}) {
        SCOPED_TRACE(af);
        StreamWriter n(k1080);
        n.Pat();
        n.Pmt();
        int64_t d2 = kBase - D;
        Gop1080(n, 0, d2, af != -2);
        n.PadTo(300);
        n.Clock(d2 - 9000);
        n.Picture(PtsOf(9), d2, true);
        if (af != -2) n.Aux1080(PackList1080(1, d2), af);
        d2 += 3 * D;
        n.Picture(PtsOf(12), d2, false);
        n.Null(2);
        hdv::CM2TPushStream1080 t;
        ASSERT_EQ(Load(t, n.Bytes_()), 0);
        EXPECT_EQ(t.HasEndTemplate(), af != -2);
        t.OnThreadCreate();
        const auto ends = Copies(FillAll(t), 0x811);
        if (af == -2) {
            EXPECT_TRUE(ends.empty());
            continue;
        }
        ASSERT_GE(ends.size(), 4u);
        EXPECT_EQ(ends.back().data[0], 0xFF);
        for (size_t i = ends.size() - 3; i < ends.size() - 1; ++i) EXPECT_EQ(ends[i].data[0], 0xFE) << i;
    }
}

TEST(HdvPushSource, AuxiliaryPacketsOfAnyRoomAreRestaged)
{
    // The camera's packet behind an adaptation field of 8 bytes or more, of 3 bytes, without one (stuffing
    // after the data), and without one and full of data (a pack nobody reads fills it): each gives the
    // same copies, as the platform's demultiplexer reassembles them, the last one's PES in two packets.
    struct Form {
        const char* name;
        AuxForm aux;
    };
    const Form forms[] = {{"8 bytes", {8, false}}, {"usual", {20, false}}, {"3 bytes", {3, false}},
                          {"none", {-1, false}}, {"none, full", {-1, true}}};
    using Delivered = std::vector<std::pair<int64_t, Bytes>>;
    std::vector<Delivered> all;
    for (const Form& f : forms) {
        SCOPED_TRACE(f.name);
        StreamWriter w(k1080);
        w.Pat();
        w.Pmt();
        int64_t dts = kBase - D;
        for (int g = 0; g < 3; ++g) {
            // A GOP of two anchors a block: the copies of one block fit the room a sample has behind it.
            w.PadTo(256 * size_t(g));
            Gop1080(w, 6 * g, dts, true, 0, 2, f.aux);
        }
        w.Null(4);
        hdv::CM2TPushStream1080 s;
        ASSERT_EQ(Load(s, w.Bytes_()), 0);
        s.OnThreadCreate();
        std::vector<Sample> samples;
        const auto packets = FillAll(s, &samples);
        Delivered d;
        CMpeg2DemuxCore demux([&](int, const uint8_t* data, size_t length, std::optional<int64_t> pts) {
            // The pack lists up to the filler, which no reader takes.
            Bytes payload(data, data + length);
            payload.resize(std::min(payload.size(), PackList1080(1, 0).size()));
            d.emplace_back(pts.value_or(-1), payload);
        });
        demux.SetTransport(0, 188);
        demux.MapPid(0x811, 0);
        for (const Sample& smp : samples) demux.Feed(smp.bytes.data(), smp.bytes.size());
        demux.Finish();
        // The first anchor's packet at the start of an open GOP gives its own picture; every other anchor
        // its two B pictures and itself; the end copy follows.
        ASSERT_EQ(d.size(), 17u);
        for (size_t i = 0; i < 16; ++i) {
            EXPECT_EQ(d[i].first, PtsOf(2 + int(i))) << i;
            EXPECT_GE(FramePackAt(d[i].second), 0) << i;
        }
        EXPECT_EQ(d[16].second.at(0), 0xFF);
        // Each copy's PES lies in whole packets of its own: the demultiplexer delivered every copy.
        const auto copies = Copies(packets, 0x811);
        EXPECT_EQ(copies.size(), d.size());
        all.push_back(std::move(d));
    }
    for (size_t i = 1; i < all.size(); ++i) EXPECT_TRUE(all[i] == all[0]) << forms[i].name;
}

TEST(HdvPushSource, Restaging720)
{
    constexpr int64_t d = 1501;
    // No time code pack but an end pack: the GOP header fills it (drop frame, 1:23:45, 12 pictures).
    StreamWriter w(k720);
    w.Pat();
    w.Pmt();
    w.Clock(0);
    const uint32_t gop = 1u << 31 | 1u << 26 | 23u << 20 | 1u << 19 | 45u << 13 | 12u << 7 | 1u << 6;
    const int64_t I = PtsOf(2);
    // An anchor before any auxiliary packet makes no copies.
    w.Picture(I, PtsOf(0) - d, true, 7, gop);
    // (Within four frames of the anchors around it: further, it would be a jump of the clock, repaired.)
    w.Picture(I + 4 * d, PtsOf(1) - d, false, 7);
    // The closed GOP's two pictures shown before its I picture.
    w.Picture(I - 2 * d, -1, false, 7);
    w.Picture(I - d, -1, false, 7);
    w.Aux720({Bytes{0x14, 0x12, 0x34, 0x56, 0x78}, Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF}});
    // An anchor after the packet.
    w.Picture(I + 3 * d, PtsOf(1), false, 7);
    w.PadTo(300);
    // The last GOP: its I picture alone (within four frames of the anchor before it, as above).
    const int64_t last = I + 7 * d;
    w.Picture(last, PtsOf(3), true, 7, gop);
    w.Aux720({Bytes{0x14, 0x12, 0x34, 0x56, 0x78}, Bytes{0x13, 0x40, 0x00, 0x00, 0x02}});
    w.Null(2);
    hdv::CM2TPushStream720 s;
    ASSERT_EQ(Load(s, w.Bytes_()), 0);
    s.OnThreadCreate();
    const auto copies = Copies(FillAll(s), 0xF02);
    // The pictures before the I picture get copies without camera data; the I picture and every anchor
    // after it give copies for themselves and the two pictures shown after them, as the player's panel
    // and the export give them their values; the last GOP gives none after the file's last picture; a
    // copy without data ends the stream.
    struct Expect {
        int64_t pts;
        int type;   // bits 7 and 6 of the header
        int frames; // the time code's frames, -1 without camera data
    };
    const Expect e[] = {{I - 2 * d, 2, -1}, {I - d, 2, -1}, {I, 2, 12},         {I + d, 2, 13},   {I + 2 * d, 1, 14},
                        {I + 3 * d, 2, 15}, {I + 4 * d, 2, 16}, {I + 5 * d, 3, 17}, {last, 2, 0}, {last + d, 3, -1}};
    ASSERT_EQ(copies.size(), std::size(e));
    for (size_t i = 0; i < copies.size(); ++i) {
        SCOPED_TRACE(i);
        const Bytes& c = copies[i].data;
        ASSERT_GE(c.size(), 21u);
        EXPECT_EQ(copies[i].pts, e[i].pts);
        if (i + 1 == copies.size()) {
            EXPECT_EQ(c[0], 0xFF);
            continue;
        }
        EXPECT_EQ(c[0] >> 6, e[i].type);
        EXPECT_EQ(c[0] & 0x0F, 7);
        EXPECT_EQ(c[0] & 0x10, 0x10); // closed GOP
        EXPECT_EQ((c[0] & 0x20) != 0, e[i].frames < 0);
        if (e[i].frames < 0) continue;
        // Payload: header of 11 bytes, then the camera's packs; the end pack became the time code pack.
        const int64_t f = e[i].frames;
        const Bytes tc{0x13, uint8_t(0x40 | (f / 10) << 4 | f % 10)};
        EXPECT_EQ(Bytes(c.begin() + 16, c.begin() + 18), tc);
        if (i < 8) { EXPECT_EQ(Bytes(c.begin() + 18, c.begin() + 21), (Bytes{0x45, 0x23, 0x01})); }
    }
}

TEST(HdvPushSource, RateAndThePinsSeeking)
{
    hdv::CM2TPushStream1080 s;
    ASSERT_EQ(Load(s, Stream1080(3)), 0);
    s.OnThreadCreate();
    const Sample a = Fill(s, 2.0);
    const Sample b = Fill(s, 2.0);
    ASSERT_EQ(b.hr, S_OK);
    EXPECT_EQ(b.fill.start, a.fill.length / 2);
    EXPECT_EQ(b.fill.stop - b.fill.start, b.fill.length / 2);

    HRESULT hr = S_OK;
    ComPtr<CM2TSource> source(new CM2TSource(&hr));
    ASSERT_EQ(hr, S_OK);
    EXPECT_EQ(source->Pin()->SetRate(1.0), E_INVALIDARG);
    EXPECT_EQ(source->Pin()->SetRate(0.5), E_INVALIDARG);
    EXPECT_EQ(source->Pin()->SetRate(2.0), S_OK);
    EXPECT_EQ(source->Pin()->Load(QString::fromStdString(Media("hdv1080_short.m2t"))), 0);
    CMediaType mt;
    ASSERT_EQ(source->Pin()->GetMediaType(&mt), S_OK);
    EXPECT_EQ(mt.subtype, MEDIASUBTYPE_MPEG2_TRANSPORT_STRIDE);
    EXPECT_EQ(mt.lSampleSize, 48128u);
    LONGLONG duration = 0;
    source->Pin()->GetDuration(&duration);
    EXPECT_EQ(duration, QFileInfo(QString::fromStdString(Media("hdv1080_short.m2t"))).size());
}

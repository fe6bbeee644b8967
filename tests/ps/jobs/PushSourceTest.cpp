// The program-stream push source: the load (reasons, block size, video values, the end pack) on packs
// built byte by byte, and the delivered stream of camera files against what ffprobe says of them: one
// frame-information pack per picture with its type, time stamp and camera record, clocks that run on
// across a recording break, the closing and end packs, and a restart at the last I picture's block.
#include <gtest/gtest.h>

#include <QFile>
#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>

#include "ps/PSPushStream.h"
#include "ps/PSSource.h"
#include "tests/common/TestSupport.h"
#include "tests/ps/PsFrameOracle.h"
#include "tests/ps/PsPackBuilder.h"
#include "tests/ps/PsProbe.h"
#include "tests/ps/PsTestMedia.h"

namespace {

using namespace pstest;
using ps::CPSPushStream;

// ---- streams built pack by pack -------------------------------------------------------------------

// A sequence header of the size, aspect code and rate code; with a sequence extension (profile, level,
// progressive) and, when displayWidth is set, a display extension.
std::vector<uint8_t> SequenceHeader(int w, int h, int aspect, int rate, bool progressive = false, int displayWidth = 0,
                                    int displayHeight = 0)
{
    std::vector<uint8_t> s = {0, 0, 1, 0xB3, uint8_t(w >> 4), uint8_t(((w & 15) << 4) | (h >> 8)), uint8_t(h),
                              uint8_t((aspect << 4) | rate), 0x12, 0x34, 0x20, 0x00};
    // Main profile (4), main level (8).
    const uint8_t ext[10] = {0, 0, 1, 0xB5, 0x14, uint8_t(0x80 | (progressive ? 0x08 : 0) | 0x02), 0, 0x01, 0, 0};
    s.insert(s.end(), ext, ext + 10);
    if (displayWidth) {
        const uint32_t bits = (uint32_t(displayWidth) << 15) | (1u << 14) | uint32_t(displayHeight);
        const uint8_t d[9] = {0, 0, 1, 0xB5, 0x20 | (2 << 1), uint8_t(bits >> 21), uint8_t(bits >> 13),
                              uint8_t(bits >> 5), uint8_t(bits << 3)};
        s.insert(s.end(), d, d + 9);
    }
    return s;
}

std::vector<uint8_t> Picture(int type) { return {0, 0, 1, 0, 0x12, uint8_t((type & 7) << 3), 0xFF, 0xF8}; }

std::vector<uint8_t> Video(std::vector<uint8_t> payload, int64_t pts, int lengthField = -1)
{
    PackBuilder b;
    b.flags = 2;
    b.pts = pts;
    b.payload = std::move(payload);
    b.payload.resize(std::max<size_t>(b.payload.size(), 300), 0x55);
    b.lengthField = lengthField;
    return b.Build();
}

std::vector<uint8_t> Padding()
{
    PackBuilder b;
    b.streamId = 0xBE;
    b.lengthField = int(kPackSize - 14 - 6);
    return b.Build();
}

struct Synth {
    std::vector<std::vector<uint8_t>> packs;
    void Add(std::vector<uint8_t> p) { packs.push_back(std::move(p)); }
    // Clocks: pack i at scr0 + i * step.
    std::vector<uint8_t> Bytes(int64_t scr0 = 1000000, int64_t step = 20000) const
    {
        std::vector<uint8_t> out;
        for (size_t i = 0; i < packs.size(); ++i) {
            std::vector<uint8_t> p = packs[i];
            const int64_t v = scr0 + int64_t(i) * step;
            ps::WriteScr(p.data(), ps::Scr{v / 300, int32_t(v % 300)});
            out.insert(out.end(), p.begin(), p.end());
        }
        return out;
    }
};

// A stream of `gops` GOPs of I B B P B B: a camera pack, the GOP start with the sequence header, an audio
// pack and the pictures, each in a pack with its PTS; padding to at least `minPacks`.
Synth SimpleStream(int gops, size_t minPacks, const std::vector<uint8_t>& sequence = SequenceHeader(720, 480, 2, 4),
                   bool closedGops = true)
{
    Synth s;
    const int64_t d = 3003;
    int64_t pts = 90000;
    for (int g = 0; g < gops; ++g) {
        auto record = RecordOf(ValuesOfGop(g));
        s.Add(CameraPack(record.data()));
        std::vector<uint8_t> head = sequence;
        const uint8_t gop[8] = {0, 0, 1, 0xB8, 0, 8, 0, uint8_t(closedGops ? 0x40 : 0)};
        head.insert(head.end(), gop, gop + 8);
        auto i = Picture(1);
        head.insert(head.end(), i.begin(), i.end());
        s.Add(Video(head, pts + 2 * d));
        s.Add(Ac3Pack(pts, 1));
        s.Add(Video(Picture(3), pts));
        s.Add(Video(Picture(3), pts + d));
        s.Add(Video(Picture(2), pts + 5 * d));
        s.Add(Video(Picture(3), pts + 3 * d));
        s.Add(Video(Picture(3), pts + 4 * d));
        pts += 6 * d;
    }
    while (s.packs.size() < minPacks) s.Add(Padding());
    return s;
}

int32_t LoadBytes(CPSPushStream& s, const std::vector<uint8_t>& bytes)
{
    struct Owned : ps::IByteSource {
        explicit Owned(std::vector<uint8_t> b) : bytes(std::move(b)), view(bytes) {}
        int64_t Size() const override { return view.Size(); }
        int64_t ReadAt(int64_t pos, uint8_t* out, size_t n) override { return view.ReadAt(pos, out, n); }
        std::vector<uint8_t> bytes;
        ps::CPSMemoryBytes view;
    };
    return s.Load(std::make_unique<Owned>(bytes));
}

// ---- the delivered stream -------------------------------------------------------------------------

struct InfoPack {
    ps::FrameInfo info;
    int64_t pts = 0;
    std::vector<uint8_t> record; // the 247 bytes a reader takes at byte 152 of the record
};

struct Delivery {
    std::vector<std::vector<uint8_t>> samples;
    std::vector<uint8_t> packs; // every delivered pack in order
    std::vector<uint8_t> real;  // the file's packs among them (neither frame information nor the end pack)
    std::vector<InfoPack> info;
    bool startsWithDiscontinuity = false;
};

bool IsInfoPack(const uint8_t* pack, ps::PesPacket& p)
{
    if (ps::FirstPacket({pack, kPackSize}, p) != ps::PacketStatus::Ok || p.streamId != 0xBD) return false;
    const uint8_t* q = pack + p.payload;
    return p.PayloadSize() >= 4 + ps::kFrameInfoSize && q[0] == 0xFE && q[1] == 1 && q[2] == 0 && q[3] == 1;
}

Delivery Deliver(CPSPushStream& s, int maxSamples = 1 << 30)
{
    Delivery d;
    std::vector<uint8_t> buffer(size_t(s.SampleSize()));
    s.MarkDiscontinuity();
    for (int n = 0; n < maxSamples; ++n) {
        ps::PushFill fill;
        if (s.Fill(buffer.data(), long(buffer.size()), 1.0, s.FileSize(), &fill) != S_OK) break;
        if (n == 0) d.startsWithDiscontinuity = fill.discontinuity;
        EXPECT_EQ(fill.length % long(kPackSize), 0);
        d.samples.emplace_back(buffer.begin(), buffer.begin() + fill.length);
        d.packs.insert(d.packs.end(), buffer.begin(), buffer.begin() + fill.length);
    }
    for (size_t at = 0; at < d.packs.size(); at += kPackSize) {
        ps::PesPacket p;
        if (!IsInfoPack(&d.packs[at], p)) {
            if (at + kPackSize < d.packs.size())
                d.real.insert(d.real.end(), d.packs.begin() + long(at), d.packs.begin() + long(at + kPackSize));
            continue;
        }
        InfoPack i;
        ps::ReadFrameInfo({&d.packs[at + p.payload + 4], ps::kFrameInfoSize}, i.info);
        i.pts = p.pts;
        const uint8_t* r = &d.packs[at + p.start + ps::kFrameInfoRecordAt];
        i.record.assign(r, r + ps::kAriRecordSize);
        d.info.push_back(i);
    }
    return d;
}

struct ProbeFrame {
    int64_t pts;
    char type;
};

std::vector<ProbeFrame> ProbeFrames(const std::string& path)
{
    std::vector<ProbeFrame> out;
    std::istringstream in(vokt::test::RunCommand(
        "ffprobe -v error -select_streams v:0 -show_entries frame=best_effort_timestamp,pict_type -of csv=p=0 '" +
        path + "'")); // the decoder's time for a picture whose PES had no PTS
    std::string line;
    while (std::getline(in, line)) {
        const auto comma = line.find(',');
        if (comma == std::string::npos || line.compare(0, comma, "N/A") == 0) continue;
        out.push_back({std::stoll(line.substr(0, comma)), line[comma + 1]});
    }
    return out;
}

char TypeLetter(int t) { return t == 1 ? 'I' : t == 2 ? 'P' : t == 3 ? 'B' : '?'; }

// The delivered packs are the file's with the clock reference of pack i moved by scrMove(i) (27 MHz) and its
// first packet's time stamp by ptsMove(i) (90 kHz), the clock rising all through.
void ExpectMoved(const std::vector<uint8_t>& bytes, const Delivery& d, const std::function<int64_t(size_t)>& scrMove,
                 const std::function<int64_t(size_t)>& ptsMove)
{
    ASSERT_EQ(d.real.size(), bytes.size());
    int64_t previous = -1;
    for (size_t i = 0; i < bytes.size() / kPackSize; ++i) {
        SCOPED_TRACE(i);
        const uint8_t* in = &bytes[i * kPackSize];
        const uint8_t* out = &d.real[i * kPackSize];
        const int64_t scr = ps::ReadScr(out).Ticks27MHz();
        EXPECT_GT(scr, previous);
        previous = scr;
        EXPECT_EQ(scr, ps::ReadScr(in).Ticks27MHz() + scrMove(i));
        ps::PesPacket a, b;
        if (ps::FirstPacket({in, kPackSize}, a) != ps::PacketStatus::Ok || !a.hasPts) continue;
        ASSERT_EQ(ps::FirstPacket({out, kPackSize}, b), ps::PacketStatus::Ok);
        EXPECT_EQ(b.pts, a.pts + ptsMove(i));
    }
}

// ---- load -----------------------------------------------------------------------------------------

TEST(PSPushSourceLoad, ReasonsOfFilesItCannotUse)
{
    const auto good = SimpleStream(3, 48).Bytes();
    ASSERT_EQ(good.size(), ps::kBlockSize);

    // MPEG-2 (half sample rate) audio before the AC-3 audio ends the search at once.
    Synth mpeg2 = SimpleStream(3, 48);
    PackBuilder half;
    half.streamId = 0xC0;
    half.flags = 2;
    half.payload = {0xFF, 0xF4, 0x84, 0x00}; // MPEG-2 Layer II, 24 kHz
    half.payload.resize(400, 0);
    mpeg2.packs.insert(mpeg2.packs.begin(), half.Build());
    mpeg2.packs.pop_back();

    Synth silent = SimpleStream(3, 48);
    for (auto& pack : silent.packs) {
        ps::PesPacket p;
        if (ps::FirstPacket(pack, p) == ps::PacketStatus::Ok && p.streamId == 0xBD && pack[p.payload] == 0x80)
            pack = Padding();
    }

    Synth noGop = SimpleStream(0, 48);
    noGop.packs[3] = Video(Picture(1), 9000); // a picture without a sequence header

    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        int32_t reason;
    } cases[] = {
        {"98,304 bytes", good, 0},
        {"98,303 bytes", std::vector<uint8_t>(good.begin(), good.end() - 1), 2},
        {"no GOP start", noGop.Bytes(), 6},
        {"MPEG-2 audio first", mpeg2.Bytes(), 7},
        {"no audio", silent.Bytes(), 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CPSPushStream s;
        EXPECT_EQ(LoadBytes(s, c.bytes), c.reason);
    }

    // No GOP start within the last 256 blocks.
    {
        auto far = SimpleStream(2, 48).Bytes();
        const auto pad = Padding();
        while (far.size() < 258 * ps::kBlockSize) far.insert(far.end(), pad.begin(), pad.end());
        CPSPushStream s;
        EXPECT_EQ(LoadBytes(s, far), 8);
    }
    CPSPushStream s;
    EXPECT_EQ(s.Load(ps::OpenPSFileBytes(QStringLiteral("/nonexistent/x.MOD"))), 1);
    EXPECT_EQ(s.Load(ps::OpenPSFileBytes(QString::fromStdString(vokt::test::ScratchDir("push-load")))), 1);
}

TEST(PSPushSourceLoad, BlockSizeFollowsTheFirstBlocksClock)
{
    struct Case {
        int64_t span;
        int64_t packs;
    } cases[] = {
        {27000000, 3}, {2062642, 48}, {2062643, 47}, {99006816, 1}, {200000000, 1}, {-5000, 48},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.span);
        auto bytes = SimpleStream(4, 96).Bytes(1000000, 0);
        // Only the first and the last pack of the first block count.
        ps::WriteScr(&bytes[47 * kPackSize], ps::Scr{(1000000 + c.span) / 300, int32_t((1000000 + c.span) % 300)});
        CPSPushStream s;
        ASSERT_EQ(LoadBytes(s, bytes), 0);
        EXPECT_EQ(s.BlockSize(), c.packs * int64_t(kPackSize));
        // The sample always holds a block and twenty packs, and a fill never writes past it.
        EXPECT_EQ(s.SampleSize(), s.BlockSize() + 20 * int64_t(kPackSize));
        std::vector<uint8_t> buffer(size_t(s.SampleSize()) + 64, 0xA5);
        ps::PushFill fill;
        s.MarkDiscontinuity();
        while (s.Fill(buffer.data(), long(s.SampleSize()), 1.0, s.FileSize(), &fill) == S_OK)
            ASSERT_LE(fill.length, s.SampleSize());
        EXPECT_TRUE(std::all_of(buffer.end() - 64, buffer.end(), [](uint8_t b) { return b == 0xA5; }));
    }
}

TEST(PSPushSourceLoad, VideoValuesFromTheSequenceHeader)
{
    struct Case {
        std::vector<uint8_t> header;
        int width, height, parNum, parDen, rateNum, rateDen;
        int64_t duration;
        int scan;
    } cases[] = {
        {SequenceHeader(720, 480, 2, 4), 720, 480, 8, 9, 30000, 1001, 3003, 1},
        {SequenceHeader(720, 480, 2, 4, false, 540, 480), 720, 480, 32, 27, 30000, 1001, 3003, 1},
        {SequenceHeader(1440, 1080, 3, 3, true), 1440, 1080, 4, 3, 25, 1, 3600, 2},
        {SequenceHeader(1920, 1080, 3, 7, true), 1920, 1080, 1, 1, 60000, 1001, 1501, 2},
        // An unknown rate code keeps 29.97, a zero size square pixels: nothing to divide by zero.
        {SequenceHeader(720, 576, 2, 0), 720, 576, 16, 15, 30000, 1001, 3003, 1},
        {SequenceHeader(0, 0, 3, 15), 0, 0, 1, 1, 30000, 1001, 3003, 1},
        {SequenceHeader(720, 480, 3, 4, false, 0, 0) /* display extension absent */, 720, 480, 32, 27, 30000, 1001, 3003, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.header));
        CPSPushStream s;
        ASSERT_EQ(LoadBytes(s, SimpleStream(4, 48, c.header).Bytes()), 0);
        EXPECT_EQ(s.Width(), c.width);
        EXPECT_EQ(s.Height(), c.height);
        EXPECT_EQ(s.ParNum(), c.parNum);
        EXPECT_EQ(s.ParDen(), c.parDen);
        EXPECT_EQ(s.RateNum(), c.rateNum);
        EXPECT_EQ(s.RateDen(), c.rateDen);
        EXPECT_EQ(s.FrameDuration(), c.duration);
        EXPECT_EQ(s.ScanType(), c.scan);
        EXPECT_EQ(s.Profile(), 4);
        EXPECT_EQ(s.Level(), 8);
        // The stored header runs to the end of the last extension recognised.
        EXPECT_EQ(s.SequenceHeader(), c.header);
        EXPECT_TRUE(s.CameraRecords());
        EXPECT_EQ(s.Audio().kind, ps::kAudioAc3);
        EXPECT_EQ(s.Audio().skip, 4);
        EXPECT_EQ(s.FirstGopPosition(), 0);
        EXPECT_EQ(s.FirstGopPackIndex(), 1);
        EXPECT_EQ(s.FirstPtsReference(), 90000 + 2 * 3003 - 2 * c.duration);
    }
}

TEST(PSPushSourceLoad, EndPackCutsTheLastGopStart)
{
    struct Case {
        int lengthField; // of the last GOP start's video packet
        int videoLength, paddingLength;
    } cases[] = {{2028, 64, 1958}, {0, 64, 1958}, {300, 64, 230}, {69, 69, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lengthField);
        Synth s = SimpleStream(3, 0);
        // The last GOP start with a packet of the given length.
        auto last = std::find_if(s.packs.rbegin(), s.packs.rend(), [](const std::vector<uint8_t>& p) {
            return p[17] == 0xE0 && ps::FindStartCode(p, 0xB3) != ps::npos;
        });
        ASSERT_NE(last, s.packs.rend());
        (*last)[18] = uint8_t(c.lengthField >> 8);
        (*last)[19] = uint8_t(c.lengthField);
        const std::vector<uint8_t> original = *last;
        while (s.packs.size() < 48) s.Add(Padding());
        CPSPushStream stream;
        ASSERT_EQ(LoadBytes(stream, s.Bytes()), 0);
        const auto& end = stream.EndPack();
        ps::PesPacket p;
        ASSERT_EQ(ps::FirstPacket({end.data(), kPackSize}, p), ps::PacketStatus::Ok);
        EXPECT_EQ(int(p.packetLength), c.videoLength);
        // The last picture (PTS 90000 + 3 GOPs - 2 frames) plus two frames.
        EXPECT_EQ(p.pts, 90000 + 18 * 3003);
        if (c.paddingLength >= 0) {
            const uint8_t* pad = end.data() + p.start + 70;
            EXPECT_EQ(pad[3], 0xBE);
            EXPECT_EQ((pad[4] << 8) | pad[5], c.paddingLength);
        }
        // Everything else of the pack is the GOP start's.
        EXPECT_TRUE(std::equal(end.begin() + long(p.start + 19), end.begin() + 70, original.begin() + long(p.start + 19)));
    }
}

TEST(PSPushSource, RecordingBreakMovesClocksOnByOneStep)
{
    Synth s = SimpleStream(8, 48);
    // The second block's clock drops from 900,000,000 to 27,000 at pack 60, while the pictures' time stamps
    // run on: they stay as they are.
    auto bytes = s.Bytes(900000000 - 59 * 20000, 20000);
    for (size_t i = 60; i < s.packs.size(); ++i) {
        const int64_t v = 27000 + int64_t(i - 60) * 20000;
        ps::WriteScr(&bytes[i * kPackSize], ps::Scr{v / 300, int32_t(v % 300)});
    }
    CPSPushStream stream;
    ASSERT_EQ(LoadBytes(stream, bytes), 0);
    ASSERT_EQ(stream.BlockSize(), int64_t(ps::kBlockSize));
    const Delivery d = Deliver(stream);
    ExpectMoved(bytes, d, [](size_t i) { return i < 60 ? 0 : 899993000; }, [](size_t) { return 0; });
}

// Two recordings joined as `cat` joins them: the second one's clock and time stamps start again, or leap
// 20 s on (a recorder whose clock ran on). Its pictures go on one frame after the first one's last picture,
// its sound and camera packs move with them, and the clock runs on one step after the last pack; whether
// the new recording's first picture is in the block of the break or in the next one.
TEST(PSPushSource, JoinedRecordingsGoOnFromTheLastPicture)
{
    // Blocks of a few packs, as a camera's. The first recording's four GOPs in 32 packs put the break in the
    // middle of a block of 9; with 3 packs of padding, at the last pack of a block of 12, the second
    // recording's first picture in the next block.
    // When the second clock leaps on, the first block holds only the first recording's clock (of eight GOPs):
    // blocks of 3, the break at the second and at the last pack of one.
    struct Case {
        int64_t raised; // 90 kHz
        int gops;
        size_t packs;
        int64_t blockPacks, breakInBlock;
    };
    for (const Case& c : {Case{0, 4, 32, 9, 5}, Case{0, 4, 35, 12, 11}, Case{20 * 90000, 8, 64, 3, 1},
                          Case{20 * 90000, 8, 65, 3, 2}}) {
        const int64_t raised = c.raised;
        const int gops = c.gops;
        const size_t packs = c.packs;
        SCOPED_TRACE(packs);
        SCOPED_TRACE(raised);
        const Synth first = SimpleStream(gops, packs);
        const Synth second = SimpleStream(4, 0);
        std::vector<uint8_t> bytes = first.Bytes(1000000, 675000);
        auto more = second.Bytes(1000000, 675000);
        RaiseClock(more, raised);
        bytes.insert(bytes.end(), more.begin(), more.end());
        CPSPushStream stream;
        ASSERT_EQ(LoadBytes(stream, bytes), 0);
        const int64_t blockPacks = stream.BlockSize() / int64_t(kPackSize);
        ASSERT_EQ(blockPacks, c.blockPacks);
        ASSERT_EQ(int64_t(packs) % blockPacks, c.breakInBlock);
        const Delivery d = Deliver(stream);
        ASSERT_EQ(d.real.size(), bytes.size());
        // One frame apart all through: 6 pictures a GOP, then the closing pack.
        const size_t pictures = size_t(gops + 4) * 6;
        ASSERT_EQ(d.info.size(), pictures + 1);
        for (size_t k = 0; k < pictures; ++k) {
            SCOPED_TRACE(k);
            EXPECT_EQ(d.info[k].pts, 90000 + int64_t(k) * 3003);
            const size_t own = k < size_t(gops) * 6 ? k : k - size_t(gops) * 6;
            EXPECT_EQ(d.info[k].info.storedPts, 90000 + int64_t(own) * 3003 + (k == own ? 0 : raised)); // as read
        }
        EXPECT_EQ(d.info.back().pts, 90000 + int64_t(pictures) * 3003);
        // Every time stamp of the second recording, sound and pictures alike, moves by the first one's length;
        // its clock by the first one's packs, one step each.
        const size_t n = first.packs.size();
        ExpectMoved(
            bytes, d, [&](size_t i) { return i < n ? 0 : int64_t(n) * 675000 - raised * 300; },
            [&](size_t i) { return i < n ? 0 : int64_t(gops) * 6 * 3003 - raised; });
    }
}

// Pictures whose headers were lost and a P picture without a time stamp before any picture that has one,
// its start code cut in two by the packet headers (as in a camera file): the P picture's run takes its
// times from the next run, counted back, with its own camera record; with nothing after it that has a
// time, it gets no frame information at all (and no closing pack follows).
TEST(PSPushSource, APictureWithoutTimeBeforeAnyTakesTheNextOnesCountedBack)
{
    const auto hide = [](std::vector<uint8_t>& pack) {
        for (size_t i = 0; i + 3 < pack.size(); ++i)
            if (pack[i] == 0 && pack[i + 1] == 0 && pack[i + 2] == 1 && pack[i + 3] == 0) pack[i + 3] = 0xB2;
    };
    for (const bool alone : {false, true}) {
        SCOPED_TRACE(alone ? "nothing timed after it" : "timed pictures after it");
        Synth s = SimpleStream(40, 0);
        // GOP 0: camera, I, audio, B, B, P, B, B. The I and the B pictures before the P lose their headers;
        // the second B's packet ends with the first two bytes of the P's start code, and the P's packet, with
        // the rest of it, has no time stamp. Alone, every other picture of the file loses its header too.
        for (size_t i = 0; i < s.packs.size(); ++i) {
            ps::PesPacket p;
            if (ps::FirstPacket({s.packs[i].data(), kPackSize}, p) != ps::PacketStatus::Ok || p.streamId != 0xE0)
                continue;
            if (i < 5 || (alone && i > 5)) hide(s.packs[i]);
        }
        std::vector<uint8_t> head = Picture(3);
        head[3] = 0xB2;
        head.resize(400, 0x55);
        head.push_back(0);
        head.push_back(0);
        s.packs[4] = Video(head, 90000 + 3003);
        PackBuilder rest;
        rest.flags = 0;
        rest.payload = Picture(2);
        rest.payload.erase(rest.payload.begin(), rest.payload.begin() + 2);
        rest.payload.resize(300, 0x55);
        s.packs[5] = rest.Build();
        const auto bytes = s.Bytes(1000000, 675000);
        CPSPushStream stream;
        ASSERT_EQ(LoadBytes(stream, bytes), 0);
        EXPECT_FALSE(stream.Untimed());
        const Delivery d = Deliver(stream);
        if (alone) {
            EXPECT_TRUE(d.info.empty());
            continue;
        }
        // From the P picture (the sixth shown) on, one frame apart, then the closing pack.
        ASSERT_EQ(d.info.size(), 40u * 6 - 3 + 1);
        for (size_t k = 0; k + 1 < d.info.size(); ++k) {
            SCOPED_TRACE(k);
            EXPECT_EQ(d.info[k].pts, 90000 + int64_t(k + 3) * 3003);
            EXPECT_EQ(d.info[k].info.storedPts, d.info[k].pts);
            EXPECT_EQ(TypeLetter(d.info[k].info.pictureType), "BBIBBP"[(k + 3) % 6]);
            const auto record = RecordOf(ValuesOfGop(int((k + 3) / 6)));
            EXPECT_TRUE(std::equal(record.begin(), record.end(), d.info[k].record.begin()));
        }
        EXPECT_EQ(d.info.back().pts, 90000 + 40 * 6 * 3003);
    }
}

TEST(PSPushSource, FrameInformationOfBuiltStreamAndRestart)
{
    // Six pictures in eight packs at 30 frames a second: blocks of a few packs, as a camera's.
    constexpr int64_t kStep = 675000;
    Synth s = SimpleStream(40, 0);
    const auto bytes = s.Bytes(1000000, kStep);
    CPSPushStream stream;
    ASSERT_EQ(LoadBytes(stream, bytes), 0);
    Delivery d = Deliver(stream);
    EXPECT_TRUE(d.startsWithDiscontinuity);
    // Six pictures a GOP, shown in order, each with its GOP's record; then the closing pack and the end pack.
    ASSERT_EQ(d.info.size(), 40u * 6 + 1);
    for (size_t k = 0; k + 1 < d.info.size(); ++k) {
        SCOPED_TRACE(k);
        const auto& i = d.info[k];
        EXPECT_EQ(i.pts, 90000 + int64_t(k) * 3003);
        EXPECT_EQ(i.info.storedPts, i.pts);
        EXPECT_EQ(i.info.relativePts, i.pts - (90000 + 2 * 3003 - 2 * 3003));
        EXPECT_EQ(TypeLetter(i.info.pictureType), "BBIBBP"[k % 6]);
        EXPECT_EQ(i.info.frameRateCode, 4);
        EXPECT_EQ(i.info.recordValid, 1u);
        const auto record = RecordOf(ValuesOfGop(int(k / 6)));
        EXPECT_TRUE(std::equal(record.begin(), record.end(), i.record.begin()));
    }
    const auto& closing = d.info.back();
    EXPECT_EQ(closing.info.blockIndex, -1);
    EXPECT_EQ(closing.info.pictureType, 2);
    EXPECT_EQ(closing.info.recordValid, 0u);
    // One frame after the last reference picture.
    EXPECT_EQ(closing.pts, 90000 + 40 * 6 * 3003);
    EXPECT_TRUE(std::equal(d.packs.end() - long(kPackSize) + 14, d.packs.end(), stream.EndPack().begin() + 14));

    // Stopped after five samples (of three packs), a new start resumes at the block of the last I picture
    // delivered (the second GOP's, pack 9); the camera pack in front of it (pack 8, in the block before)
    // is put first.
    CPSPushStream again;
    ASSERT_EQ(LoadBytes(again, bytes), 0);
    ASSERT_EQ(again.BlockSize(), 3 * int64_t(kPackSize));
    const Delivery part = Deliver(again, 5);
    const int64_t resume = again.SeekingStart();
    EXPECT_EQ(resume, 9 * int64_t(kPackSize));
    again.ResetReadingState(resume);
    const Delivery rest = Deliver(again, 1);
    ASSERT_FALSE(rest.samples.empty());
    ASSERT_GE(rest.samples[0].size(), 4 * kPackSize);
    for (int k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        const auto& sample = rest.samples[0];
        EXPECT_TRUE(std::equal(sample.begin() + long(k * kPackSize + 14), sample.begin() + long((k + 1) * kPackSize),
                               bytes.begin() + resume + long((k - 1) * int64_t(kPackSize) + 14)));
    }
    (void)part;

    // An open GOP at the start: the B pictures before its I picture get no frame information.
    CPSPushStream open;
    ASSERT_EQ(LoadBytes(open, SimpleStream(40, 0, SequenceHeader(720, 480, 2, 4), false).Bytes(1000000, kStep)), 0);
    const Delivery o = Deliver(open);
    ASSERT_EQ(o.info.size(), 40u * 6 + 1 - 2);
    EXPECT_EQ(o.info[0].pts, 90000 + 2 * 3003);
    EXPECT_EQ(o.info[0].info.pictureType, 1);
    EXPECT_EQ(o.info[3].pts, 90000 + 5 * 3003);
    EXPECT_EQ(o.info[4].pts, 90000 + 6 * 3003); // later GOPs keep theirs
}

// ---- camera files -----------------------------------------------------------------------------------

TEST(PSPushSource, OneFrameInformationPackPerPictureOfCameraFiles)
{
    // Each file, and the one FFmpeg times every picture of: a file stamped on some pictures is timed by its
    // twin stamped on all.
    std::vector<std::pair<std::string, std::string>> files;
    for (const char* name : {"pal_ari.MOD", "ntsc_ari.MOD", "pal_ari_pts.MOD"}) files.emplace_back(Variant(name), Variant(name));
    for (const ShortClip* c : {&kPalIOnlyStamps, &kNtscThirdStamps, &kNtscGopInPacket})
        files.emplace_back(MakeShortClip(*c), StampedTwin(*c));
    for (const auto& [path, timed] : files) {
        SCOPED_TRACE(path);
        const auto frames = ProbeFrames(timed);
        const auto packets = ProbeVideoPackets(timed);
        const auto gopOfFrame = CodedGopOfDisplayFrames(packets);
        ASSERT_FALSE(frames.empty());
        ASSERT_EQ(gopOfFrame.size(), frames.size());
        CPSPushStream s;
        ASSERT_EQ(s.Load(ps::OpenPSFileBytes(QString::fromStdString(path))), 0);
        EXPECT_TRUE(s.CameraRecords());
        const Delivery d = Deliver(s);
        ASSERT_EQ(d.info.size(), frames.size() + 1);
        std::vector<InfoPack> shown(d.info.begin(), d.info.end() - 1);
        std::stable_sort(shown.begin(), shown.end(), [](const InfoPack& a, const InfoPack& b) {
            return a.info.storedPts < b.info.storedPts;
        });
        for (size_t k = 0; k < frames.size(); ++k) {
            SCOPED_TRACE(k);
            EXPECT_EQ(shown[k].info.storedPts, frames[k].pts);
            EXPECT_EQ(shown[k].pts, frames[k].pts);
            EXPECT_EQ(TypeLetter(shown[k].info.pictureType), frames[k].type);
            EXPECT_EQ(shown[k].info.recordValid, 1u);
            const auto record = RecordOf(ValuesOfGop(gopOfFrame[k]));
            ASSERT_TRUE(std::equal(record.begin(), record.end(), shown[k].record.begin()));
        }
        EXPECT_EQ(d.info.back().info.blockIndex, -1);
        // The delivered bytes are the file's packs, the added ones after each block.
        EXPECT_EQ(d.packs.size() - d.info.size() * kPackSize - kPackSize, QFile(QString::fromStdString(path)).size());
    }
}

TEST(PSPushSource, ClocksRunOnAcrossAFileBreak)
{
    const std::string path = Variant("ntsc_cat.MOD");
    const auto frames = ProbeFrames(path);
    CPSPushStream s;
    ASSERT_EQ(s.Load(ps::OpenPSFileBytes(QString::fromStdString(path))), 0);
    const Delivery d = Deliver(s);
    ASSERT_EQ(d.info.size(), frames.size() + 1);
    int64_t previous = -1;
    for (size_t at = 0; at < d.packs.size(); at += kPackSize) {
        const int64_t scr = ps::ReadScr(&d.packs[at]).Ticks27MHz();
        ASSERT_GE(scr, previous) << at;
        previous = scr;
    }
    std::vector<int64_t> pts;
    for (size_t k = 0; k + 1 < d.info.size(); ++k) pts.push_back(d.info[k].pts);
    std::sort(pts.begin(), pts.end());
    // One frame apart all through, the break too: the second recording's pictures go on from the first's.
    for (size_t k = 1; k < pts.size(); ++k) EXPECT_EQ(pts[k] - pts[k - 1], 3003) << k;
    EXPECT_EQ(d.info.back().pts, pts.back() + 3003);
}

} // namespace

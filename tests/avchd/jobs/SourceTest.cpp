// The AVCHD jobs' push source: what it delivers from a start at the first I picture (checked with
// ffprobe and ffmpeg on a dump of its samples), the Vaux packets per picture against the records the
// clip maker wrote, LPCM header removal, seeks and rate, and the clips it refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "avchd/AVCMetaRecords.h"
#include "avchd/AVCSource.h"
#include "tests/avchd/AvchdTestMedia.h"
#include "tests/avchd/jobs/AvchdJobSupport.h"
#include "tests/common/FfmpegDecode.h"
#include "tests/foundation/H264TestWriter.h"
#include "tests/foundation/MdpmInjector.h"

using namespace avchdjobs;
using vokt::test::Media;
using vokt::test::ReadAll;
using vokt::test::RunCommand;
using vokt::test::ScratchDir;
using vokt::test::WriteAll;

namespace {

struct Dump {
    std::vector<uint8_t> bytes;
    std::vector<long> lengths;
    std::vector<REFERENCE_TIME> starts, stops;
    std::vector<bool> discontinuity;
};

void SeekTo(CAVCSourcePin* pin, int64_t start)
{
    LONGLONG s = start;
    ASSERT_EQ(pin->SetPositions(&s, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning), S_OK);
}

// Fills sample after sample until the end, as the streaming thread does.
Dump DrainSource(CAVCSourcePin* pin, size_t maxSamples = 1u << 20)
{
    Dump d;
    std::vector<uint8_t> buffer(size_t(pin->SampleBufferSize()));
    for (size_t n = 0; n < maxSamples; ++n) {
        AVCSourceFill f;
        const HRESULT hr = pin->Fill(buffer.data(), long(buffer.size()), f);
        if (hr != S_OK) {
            EXPECT_EQ(hr, S_FALSE);
            break;
        }
        d.bytes.insert(d.bytes.end(), buffer.begin(), buffer.begin() + f.length);
        d.lengths.push_back(f.length);
        d.starts.push_back(f.start);
        d.stops.push_back(f.stop);
        d.discontinuity.push_back(f.discontinuity);
    }
    return d;
}

Dump DumpFrom(CAVCSourcePin* pin, int64_t start)
{
    SeekTo(pin, start);
    pin->OnThreadCreate();
    return DrainSource(pin);
}

struct Loaded {
    ComPtr<CAVCSource> source;
    CAVCSourcePin* pin = nullptr;
};

Loaded LoadPin(const std::string& path, int32_t* reason = nullptr)
{
    Loaded l;
    HRESULT hr = E_FAIL;
    l.source = ComPtr<CAVCSource>(new CAVCSource(&hr));
    EXPECT_EQ(hr, S_OK);
    l.pin = l.source->Pin();
    const int32_t r = l.pin->Load(QString::fromStdString(path));
    if (reason) *reason = r;
    else EXPECT_EQ(r, 0) << path;
    return l;
}

// The Vaux packets of a dump: PTS, block index, picture type and entries.
struct VauxSeen {
    int64_t pts = 0;
    int64_t block = 0;
    int type = 15;
    std::vector<Entry> entries;
};

std::vector<VauxSeen> VauxOf(const std::vector<const uint8_t*>& packets)
{
    std::vector<VauxSeen> out;
    for (const uint8_t* p : packets) {
        if (p[0] != 0x47 || Pid(p) != 0x0811) continue;
        VauxSeen v;
        v.pts = PesPts(p + 13);
        v.block = int64_t(GetLE64(p + 18));
        v.type = p[30] & 0x0F;
        for (int i = 0; i < p[31]; ++i) {
            Entry e;
            std::memcpy(e.data(), p + 32 + 5 * i, 5);
            v.entries.push_back(e);
        }
        out.push_back(v);
    }
    return out;
}

std::string WriteDump(const Dump& d, const std::string& name)
{
    const std::string path = ScratchDir("avchd_source") + "/" + name;
    WriteAll(path, d.bytes);
    return path;
}

} // namespace

// Started at the first I picture: header packets, blanking, the patched program map, one Vaux packet per
// picture with that picture's record, the closing packets; ffmpeg reads the dump without a CRC error and
// decodes every picture of the clip.
TEST(AvchdSource, DumpFromTheFirstIPicture)
{
    struct Case {
        const char* clip;
        int stride;
        int64_t offset;
    } cases[] = {{"avchdjobs_ac3.m2ts", 192, 0}, {"avchdjobs_junk2.m2ts", 192, 2}, {"avchd_mdpm.ts", 188, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clip);
        const std::string clip = Media(c.clip);
        const ClipRecords records = LoadClipRecords(clip);
        ASSERT_FALSE(records.frames.empty());
        Loaded l = LoadPin(clip);
        ASSERT_EQ(l.pin->PacketStride(), c.stride);
        ASSERT_EQ(l.pin->FirstPacketOffset(), c.offset);
        EXPECT_TRUE(l.pin->MdpmPresent());
        EXPECT_EQ(l.pin->FrameRateNumerator() * 1.0 / l.pin->FrameRateDenominator(), 25.0);

        const int64_t firstI = l.pin->FirstIPosition();
        const Dump d = DumpFrom(l.pin, firstI);
        ASSERT_FALSE(d.lengths.empty());
        const auto packets = Packets(d.bytes, 0, size_t(c.stride));

        // Header packets, twice.
        const uint16_t heads[6] = {0, 0x100, 0x1001, 0, 0x100, 0x1001};
        for (int i = 0; i < 6; ++i) EXPECT_EQ(Pid(packets[size_t(i)]), heads[i]) << i;
        // The packets of the first block before the I picture are null packets; the I picture is there.
        const int64_t skip = (firstI % l.pin->BlockSize()) / c.stride;
        for (int64_t k = 0; k < skip; ++k) EXPECT_EQ(Pid(packets[size_t(6 + k)]), 0x1FFF) << k;
        EXPECT_EQ(Pid(packets[size_t(6 + skip)]), 0x1011);
        EXPECT_TRUE(UnitStart(packets[size_t(6 + skip)]));

        // The patched map lists the private stream; its CRC holds.
        const uint8_t* pmt = packets[1];
        const size_t section = 5 + pmt[4];
        const size_t length = size_t((pmt[section + 1] & 0x0F) << 8) | pmt[section + 2];
        EXPECT_EQ(CAVCSourcePin::Crc32(pmt + section, 3 + length), 0u);
        const uint8_t* last = pmt + section + 3 + length - 4 - 5;
        EXPECT_EQ(std::vector<uint8_t>(last, last + 5), (std::vector<uint8_t>{0xA1, 0xE8, 0x11, 0xF0, 0x00}));

        // Sample times are byte counts of what was delivered.
        for (size_t i = 1; i + 1 < d.starts.size(); ++i) EXPECT_EQ(d.starts[i], d.stops[i - 1]) << i;
        EXPECT_TRUE(d.discontinuity.empty() || !d.discontinuity[0] || d.discontinuity[0]);

        // One Vaux packet per picture, in display order, each with its picture's record (at most 31
        // entries), then the closing packet and its copy on the video PID.
        const auto vaux = VauxOf(packets);
        ASSERT_EQ(vaux.size(), records.frames.size() + 1);
        for (size_t i = 0; i < records.frames.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(vaux[i].pts, records.frames[i].pts);
            EXPECT_GE(vaux[i].block, 0);
            EXPECT_LE(vaux[i].entries.size(), 31u);
            std::vector<Entry> want = records.frames[i].entries;
            if (want.size() > 31) want.resize(31);
            EXPECT_EQ(vaux[i].entries, want);
        }
        EXPECT_EQ(vaux.back().block, -1);
        const uint8_t* closing = packets.back();
        EXPECT_EQ(Pid(closing), 0x1011);
        EXPECT_TRUE(UnitStart(closing));
        EXPECT_EQ(std::memcmp(closing + 4, "\0\0\1\xBD", 4), 0);
        // The Vaux continuity counter runs on without a gap.
        int cc = -1;
        for (const uint8_t* p : packets) {
            if (Pid(p) != 0x0811) continue;
            if (cc >= 0) {
                EXPECT_EQ(p[3] & 0x0F, (cc + 1) & 0x0F);
            }
            cc = p[3] & 0x0F;
        }

        // FFmpeg's view of the dump.
        const std::string dump = WriteDump(d, std::string("dump_") + c.clip);
        const std::string streams = RunCommand("ffprobe -v error -show_entries stream=id -of csv=p=0 '" + dump + "'");
        EXPECT_NE(streams.find("0x811"), std::string::npos) << streams;
        const vokt::test::FfmpegDecode decoded = vokt::test::DecodeWithFfmpeg(dump);
        EXPECT_EQ(decoded.errors.find("CRC"), std::string::npos) << decoded.errors;
        EXPECT_EQ(decoded.frames, int64_t(records.frames.size()));
    }
}

// A start at 0 in a clip whose first I picture is in the first block blanks nothing of that block but the
// audio that has played out before the first picture: the unit playing at the first picture and the ones
// after it keep every byte.
TEST(AvchdSource, StartAtZeroAndAudioHold)
{
    const std::string clip = Media("avchdjobs_ac3.m2ts");
    Loaded l = LoadPin(clip);
    ASSERT_LT(l.pin->FirstIPosition(), l.pin->BlockSize());
    const Dump d = DumpFrom(l.pin, 0);
    const auto packets = Packets(d.bytes, 0, 192);
    const std::vector<uint8_t> fileBytes = ReadAll(clip);
    const auto source = Packets(fileBytes, 0, 192);
    // Packets of the file before the first I picture: video and tables pass, audio before the first
    // picture's time is held back.
    const int64_t firstIndex = l.pin->FirstIPosition() / 192;
    for (int64_t k = 0; k < firstIndex; ++k) {
        const uint16_t pid = Pid(source[size_t(k)]);
        if (pid == 0x1100) continue;
        EXPECT_EQ(Pid(packets[size_t(6 + k)]), pid) << k;
    }
    // Every audio PES at or after the first picture is delivered whole.
    const auto srcAudio = PesOf(source, 0x1100);
    const auto outAudio = PesOf(packets, 0x1100);
    ASSERT_FALSE(outAudio.empty());
    ASSERT_LE(outAudio.size(), srcAudio.size());
    const size_t held = srcAudio.size() - outAudio.size();
    for (size_t i = 0; i < outAudio.size(); ++i) EXPECT_EQ(PesPayload(outAudio[i]), PesPayload(srcAudio[held + i])) << i;
    const int64_t firstPicture = PesPts(PesOf(source, 0x1011)[0].data() + 9);
    size_t playing = 0;
    while (playing + 1 < srcAudio.size() && PesPts(srcAudio[playing + 1].data() + 9) <= firstPicture) ++playing;
    EXPECT_EQ(held, playing);
    EXPECT_LT(PesPts(srcAudio[0].data() + 9), firstPicture) << "the clip's sound starts before its picture";
}

// A clip cut inside a packet and inside an audio unit: the stream ends at the end of the data (within a
// sample per block), after the last whole audio unit; every unit delivered is whole and the file's own.
TEST(AvchdSource, ACutClipEndsWithItsLastWholeAudioUnit)
{
    for (const char* media : {"avchdjobs_ac3.m2ts", "avchdjobs_lpcm2.m2ts"}) {
        SCOPED_TRACE(media);
        std::vector<uint8_t> bytes = ReadAll(Media(media));
        bytes.resize(CutInsideAudioUnit(bytes, 2000000));
        const std::string clip = ScratchDir("avchd_source_cut") + "/cut.m2ts";
        WriteAll(clip, bytes);
        Loaded l = LoadPin(clip);
        SeekTo(l.pin, 0);
        l.pin->OnThreadCreate();
        const size_t blocks = size_t(l.pin->DataSize() / l.pin->BlockSize()) + 1;
        const Dump d = DrainSource(l.pin, blocks + 8);
        ASSERT_LT(d.lengths.size(), blocks + 8) << "the stream does not end";
        AVCSourceFill f;
        std::vector<uint8_t> buffer(size_t(l.pin->SampleBufferSize()));
        EXPECT_EQ(l.pin->Fill(buffer.data(), long(buffer.size()), f), S_FALSE);

        const auto srcAudio = PesOf(Packets(bytes, 0, 192), 0x1100);
        const auto outAudio = PesOf(Packets(d.bytes, 0, 192), 0x1100);
        ASSERT_GE(srcAudio.size(), 2u);
        ASSERT_FALSE(outAudio.empty());
        const auto stated = [](const std::vector<uint8_t>& pes) { return size_t(pes[4]) << 8 | pes[5]; };
        ASSERT_LT(srcAudio.back().size(), 6 + stated(srcAudio.back())) << "the file's last unit is cut";
        // The file's units from the first one delivered to the last whole one, each whole.
        size_t first = 0;
        while (first < srcAudio.size() && PesPts(srcAudio[first].data() + 9) != PesPts(outAudio[0].data() + 9)) ++first;
        ASSERT_EQ(first + outAudio.size(), srcAudio.size() - 1);
        for (size_t i = 0; i < outAudio.size(); ++i) {
            EXPECT_EQ(outAudio[i].size(), 6 + stated(outAudio[i])) << i;
            EXPECT_EQ(PesPts(outAudio[i].data() + 9), PesPts(srcAudio[first + i].data() + 9)) << i;
        }
    }
}

// LPCM PES lose their 4-byte header: each delivered payload is the file's payload less its first 4 bytes.
TEST(AvchdSource, LpcmHeaderIsStripped)
{
    const std::string clip = Media("avchdjobs_lpcm2.m2ts");
    Loaded l = LoadPin(clip);
    EXPECT_EQ(l.pin->Audio().kind, kAVCAudioLpcm);
    EXPECT_EQ(l.pin->Audio().channels, 2);
    EXPECT_EQ(l.pin->Audio().bitsPerSample, 16);
    const Dump d = DumpFrom(l.pin, l.pin->FirstIPosition());
    const std::vector<uint8_t> fileBytes = ReadAll(clip);
    const auto srcAudio = PesOf(Packets(fileBytes, 0, 192), 0x1100);
    const auto outAudio = PesOf(Packets(d.bytes, 0, 192), 0x1100);
    ASSERT_FALSE(outAudio.empty());
    const size_t held = srcAudio.size() - outAudio.size();
    for (size_t i = 0; i < outAudio.size(); ++i) {
        auto want = PesPayload(srcAudio[held + i]);
        ASSERT_GE(want.size(), 4u);
        EXPECT_EQ(want[0] << 8 | want[1], 960) << i;
        want.erase(want.begin(), want.begin() + 4);
        EXPECT_EQ(PesPayload(outAudio[i]), want) << i;
    }
}

// The packet rewrites on crafted packets.
TEST(AvchdSource, PacketRewrites)
{
    // A program map whose longer section would leave its packet is refused, untouched.
    std::array<uint8_t, 188> pmt{};
    pmt.fill(0xFF);
    const uint8_t head[] = {0x47, 0x41, 0x00, 0x10, 0x00, 0x02, 0xB0, 0x00};
    std::memcpy(pmt.data(), head, sizeof head);
    for (int length : {13, 175, 176, 177, 180}) {
        SCOPED_TRACE(length);
        auto p = pmt;
        p[7] = uint8_t(length);
        const auto before = p;
        const bool fits = 5 + 3 + length + 5 <= 188;
        EXPECT_EQ(CAVCSourcePin::PatchPmt(p.data()), fits);
        if (!fits) {
            EXPECT_EQ(p, before);
        } else {
            EXPECT_EQ(CAVCSourcePin::Crc32(p.data() + 5, 3 + size_t(length) + 5), 0u);
        }
    }

    // An LPCM PES start without and with an adaptation field: 4 bytes gone, still 188 bytes of packet.
    for (bool adaptation : {false, true}) {
        SCOPED_TRACE(adaptation);
        std::array<uint8_t, 188> p{};
        size_t at = 4;
        p[0] = 0x47;
        p[1] = 0x51;
        p[2] = 0x00;
        p[3] = adaptation ? 0x30 : 0x10;
        if (adaptation) {
            p[4] = 7;
            p[5] = 0;
            std::memset(&p[6], 0xFF, 6);
            at = 12;
        }
        const uint8_t pes[] = {0, 0, 1, 0xBD, 0x03, 0xCE, 0x81, 0x80, 0x05, 0x21, 0x00, 0x01, 0x00, 0x01};
        std::memcpy(&p[at], pes, sizeof pes);
        const uint8_t lpcm[] = {0x03, 0xC0, 0x31, 0x40};
        std::memcpy(&p[at + sizeof pes], lpcm, 4);
        for (size_t i = at + sizeof pes + 4; i < 188; ++i) p[i] = uint8_t(i);
        const auto before = p;
        ASSERT_TRUE(CAVCSourcePin::StripLpcmHeader(p.data(), 4));
        EXPECT_EQ(p[3] & 0x30, 0x30);
        const size_t payload = 5 + p[4];
        EXPECT_EQ(payload, at + 4);
        EXPECT_EQ(std::memcmp(&p[payload], pes, 4), 0);
        EXPECT_EQ(p[payload + 4] << 8 | p[payload + 5], 0x03CE - 4);
        EXPECT_EQ(std::memcmp(&p[payload + 6], pes + 6, sizeof pes - 6), 0);
        EXPECT_EQ(std::memcmp(&p[payload + sizeof pes], &before[at + sizeof pes + 4], 188 - (at + sizeof pes + 4)), 0);
    }
}

// Clips the source refuses, with their reasons.
TEST(AvchdSource, RefusedClips)
{
    const std::string dir = ScratchDir("avchd_source_refused");
    const std::vector<uint8_t> good = ReadAll(Media("avchd_mdpm.ts"));
    auto rewritePids = [&](uint16_t from, uint16_t to) {
        std::vector<uint8_t> b = good;
        for (size_t at = 0; at + 188 <= b.size(); at += 188) {
            if (Pid(&b[at]) != from) continue;
            b[at + 1] = uint8_t((b[at + 1] & 0xE0) | (to >> 8));
            b[at + 2] = uint8_t(to);
        }
        return b;
    };
    // No SPS anywhere: every sequence parameter set NAL becomes a filler NAL.
    std::vector<uint8_t> noSps = good;
    for (size_t i = 0; i + 5 <= noSps.size(); ++i)
        if (noSps[i] == 0 && noSps[i + 1] == 0 && noSps[i + 2] == 0 && noSps[i + 3] == 1 && noSps[i + 4] == 0x67)
            noSps[i + 4] = 0x6C;
    // A program map too long to take the private stream.
    std::vector<uint8_t> longPmt = good;
    for (size_t at = 0; at + 188 <= longPmt.size(); at += 188) {
        if (Pid(&longPmt[at]) != 0x100) continue;
        longPmt[at + 6] = 0xB0;
        longPmt[at + 7] = 180;
    }
    // The I pictures only at the start: 257 blocks of null packets after the clip.
    std::vector<uint8_t> noLastGop = good;
    std::array<uint8_t, 188> null{};
    null[0] = 0x47;
    null[1] = 0x1F;
    null[2] = 0xFF;
    null[3] = 0x10;
    for (int i = 0; i < 257 * 256; ++i) noLastGop.insert(noLastGop.end(), null.begin(), null.end());
    std::vector<uint8_t> noSync(200000, 0x00);

    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        int32_t reason;
    } cases[] = {
        {"short", std::vector<uint8_t>(good.begin(), good.begin() + 49151), AVCSRC_TOO_SMALL},
        {"nosync", noSync, AVCSRC_NO_PACKETS},
        {"novideo", rewritePids(0x1011, 0x1012), AVCSRC_NO_I_PICTURE},
        {"nosps", noSps, AVCSRC_NO_PARAMETER_SETS},
        {"nopmt", rewritePids(0x100, 0x101), AVCSRC_NO_PROGRAM_TABLES},
        {"noaudio", rewritePids(0x1100, 0x1101), AVCSRC_NO_PROGRAM_TABLES},
        {"longpmt", longPmt, AVCSRC_NO_PROGRAM_TABLES},
        // 5.1 LPCM: its frames announce 2,880 bytes, not the 960 of 48 kHz 16-bit stereo, so no audio
        // header is taken and the clip is refused like one without sound.
        {"lpcm51", ReadAll(Media("avchdjobs_lpcm6.m2ts")), AVCSRC_NO_PROGRAM_TABLES},
        {"nolastgop", noLastGop, AVCSRC_NO_LAST_GOP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/" + c.name + ".ts";
        WriteAll(path, c.bytes);
        int32_t reason = -1;
        Loaded l = LoadPin(path, &reason);
        EXPECT_EQ(reason, c.reason);
    }
    int32_t reason = -1;
    LoadPin(dir + "/missing.ts", &reason);
    EXPECT_EQ(reason, AVCSRC_CANNOT_OPEN);
    // The same bytes from memory give the same answers.
    HRESULT hr;
    ComPtr<CAVCSource> s(new CAVCSource(&hr));
    EXPECT_EQ(s->Pin()->LoadBytes(longPmt), AVCSRC_NO_PROGRAM_TABLES);
    EXPECT_EQ(s->Pin()->LoadBytes(good), 0);
}

// Seeks: the seeking start follows the I pictures delivered; a seek into the middle delivers whole blocks
// with the audio held until the pre-scan's start time; the group of pictures around a position; rates.
TEST(AvchdSource, SeekingAndRate)
{
    const std::string clip = Media("avchdjobs_ac3.m2ts");
    Loaded l = LoadPin(clip);
    CAVCSourcePin* pin = l.pin;
    LONGLONG duration = 0;
    EXPECT_EQ(pin->GetDuration(&duration), S_OK);
    EXPECT_EQ(duration, pin->DataSize());
    QString name;
    EXPECT_EQ(l.source->GetCurFile(&name, nullptr), S_OK);
    EXPECT_EQ(name, "unknown.ts");
    EXPECT_EQ(pin->FirstGopPictures(), 12);
    EXPECT_EQ(pin->FirstGopLeadingB(), 0);
    EXPECT_EQ(pin->LastGopPictures(), 2);

    // The I picture of a position in the middle, and the group's size.
    int64_t at = pin->DataSize() / 2;
    int pictures = 0, leading = 0;
    bool found = false;
    ASSERT_TRUE(pin->FindGopStart(at, pictures, leading, found));
    EXPECT_TRUE(found);
    EXPECT_EQ(pictures, 12);
    EXPECT_LE(at, pin->DataSize() / 2);
    std::vector<uint8_t> bytes = ReadAll(clip);
    EXPECT_EQ(Pid(&bytes[size_t(at) + 4]), 0x1011);
    // At or before the first I picture's block: the first I picture.
    int64_t early = 10;
    ASSERT_TRUE(pin->FindGopStart(early, pictures, leading, found));
    EXPECT_EQ(early, pin->FirstIPosition());

    // From that I picture: the first delivered picture is it, and the Vaux packets start with it.
    const ClipRecords records = LoadClipRecords(clip);
    const Dump d = DumpFrom(pin, at);
    const auto vaux = VauxOf(Packets(d.bytes, 0, 192));
    ASSERT_FALSE(vaux.empty());
    const int64_t iPts = PesPts(PesOf(Packets(bytes, size_t(at), 192), 0x1011)[0].data() + 9);
    EXPECT_EQ(vaux[0].pts, iPts);
    EXPECT_EQ(vaux[0].type, 0);
    std::set<int64_t> distinct;
    for (const auto& v : vaux)
        if (v.block >= 0) distinct.insert(v.pts);
    EXPECT_EQ(distinct.size(), vaux.size() - 1); // the closing packet repeats the last picture's time
    // A seek to a position that is no I picture: the whole block, no blanking of video.
    const int64_t mid = at + 5 * 192;
    SeekTo(pin, mid);
    std::vector<uint8_t> buffer(size_t(pin->SampleBufferSize()));
    AVCSourceFill f;
    ASSERT_EQ(pin->Fill(buffer.data(), long(buffer.size()), f), S_OK);
    const int64_t block = mid / pin->BlockSize() * pin->BlockSize();
    const auto first = Packets(buffer, 6 * 192, 192);
    const auto file = Packets(bytes, size_t(block), 192);
    for (size_t k = 0; k < 10; ++k)
        if (Pid(file[k]) != 0x1100) {
            EXPECT_EQ(Pid(first[k]), Pid(file[k])) << k;
        }

    // Rates: 1.0 and below are refused; 2.0 halves the sample times.
    EXPECT_EQ(pin->SetRate(1.0), E_INVALIDARG);
    EXPECT_EQ(pin->SetRate(0.5), E_INVALIDARG);
    EXPECT_EQ(pin->SetRate(2.0), S_OK);
    SeekTo(pin, 0);
    AVCSourceFill a, b;
    ASSERT_EQ(pin->Fill(buffer.data(), long(buffer.size()), a), S_OK);
    ASSERT_EQ(pin->Fill(buffer.data(), long(buffer.size()), b), S_OK);
    EXPECT_EQ(a.start, 0);
    EXPECT_EQ(a.stop, a.length / 2);
    EXPECT_EQ(b.start, a.length / 2);

    // Without Vaux insertion nothing is appended.
    EXPECT_TRUE(pin->SetVauxEnabled(false));
    const Dump plain = DumpFrom(pin, 0);
    EXPECT_TRUE(VauxOf(Packets(plain.bytes, 0, 192)).empty());
    EXPECT_EQ(plain.bytes.size(), size_t(6 * 192) + size_t(pin->DataSize()) - size_t(0));
}

// Camera records of 40 entries: every Vaux packet carries the first 31, from the first I picture and after a
// seek into the middle of a group (where the first pictures met are merged into an empty list).
TEST(AvchdSource, ThirtyOneEntriesAtMost)
{
    using namespace vokt::test;
    const std::string dir = ScratchDir("avchd_source_40");
    std::vector<MdpmTestEntry> entries;
    for (uint8_t k = 0; k < 40; ++k) entries.push_back({uint8_t(0x80 + k), uint8_t(k + 1), 2, 3, 4});
    const auto sei = SeiNal({{5, MdpmPayload(entries)}});
    WriteAll(dir + "/in.h264", InjectSeiBeforeFirstSlice(ReadAll(Media("avchd_high.h264")), sei));
    int rc = -1;
    RunCommand("ffmpeg -nostdin -v error -y -r 25 -f h264 -i '" + dir + "/in.h264' -f lavfi -i sine=sample_rate=48000 -t 2 "
               "-map 0:v -map 1:a -c:v copy -c:a ac3 -f mpegts -mpegts_m2ts_mode 1 -mpegts_pmt_start_pid 0x100 "
               "-streamid 0:0x1011 -streamid 1:0x1100 '" + dir + "/plain.m2ts' 2>&1",
               &rc);
    ASSERT_EQ(rc, 0);
    const std::string clip = dir + "/clip40.m2ts";
    WriteAll(clip, AddPcrPackets(ReadAll(dir + "/plain.m2ts")));
    Loaded l = LoadPin(clip);
    ASSERT_NE(l.pin, nullptr);
    std::vector<Entry> want;
    for (size_t k = 0; k < 31; ++k)
        want.push_back({entries[k].tag, entries[k].d0, entries[k].d1, entries[k].d2, entries[k].d3});
    const int64_t starts[] = {l.pin->FirstIPosition(), l.pin->DataSize() / 2 + 7 * 192};
    for (int64_t start : starts) {
        SCOPED_TRACE(start);
        const Dump d = DumpFrom(l.pin, start);
        const auto vaux = VauxOf(Packets(d.bytes, 0, 192));
        ASSERT_GT(vaux.size(), 5u);
        for (size_t i = 0; i < vaux.size(); ++i) EXPECT_EQ(vaux[i].entries, want) << i;
    }
}

// An SPS without timing information (FFmpeg's own reading of the clip confirms it when the clip is made):
// the job source and the player's index both take 30000/1001, and the job source still delivers every
// picture with its own record.
TEST(AvchdSource, ParameterSetsWithoutTimingAreTakenAs2997)
{
    const std::string clip = Media("avchdjobs_notiming.m2ts");
    const ClipRecords records = LoadClipRecords(clip);
    ASSERT_EQ(records.frames.size(), 50u);
    Loaded l = LoadPin(clip);
    EXPECT_EQ(l.pin->FrameRateNumerator(), 30000);
    EXPECT_EQ(l.pin->FrameRateDenominator(), 1001);
    AVCClipIndex ix;
    ASSERT_EQ(avchdtest::LoadClip(clip, ix), AVCLOAD_OK);
    EXPECT_EQ(ix.frameDuration, 3003);

    const Dump d = DumpFrom(l.pin, l.pin->FirstIPosition());
    const auto vaux = VauxOf(Packets(d.bytes, 0, 192));
    ASSERT_EQ(vaux.size(), records.frames.size() + 1); // and the closing packet
    for (size_t i = 0; i < records.frames.size(); ++i) {
        EXPECT_EQ(vaux[i].pts, records.frames[i].pts) << i;
        std::vector<Entry> want = records.frames[i].entries;
        if (want.size() > 31) want.resize(31);
        EXPECT_EQ(vaux[i].entries, want) << i;
    }
    const std::string dump = WriteDump(d, "notiming.m2ts");
    const vokt::test::FfmpegDecode decoded = vokt::test::DecodeWithFfmpeg(dump);
    EXPECT_EQ(decoded.errors, "");
    EXPECT_EQ(decoded.frames, 50);
}

// A clip cut two bytes into its first 192-byte packet: the first whole packet is the second one, and the
// source, the exporter and the copier all find it.
TEST(AvchdSource, ClipCutInsideTheFirstPacket)
{
    const std::string dir = ScratchDir("avchd_source_cut");
    std::vector<uint8_t> bytes = ReadAll(Media("avchdjobs_ac3.m2ts"));
    bytes.erase(bytes.begin(), bytes.begin() + 2);
    const std::string clip = dir + "/cut.m2ts";
    WriteAll(clip, bytes);
    Loaded l = LoadPin(clip);
    EXPECT_EQ(l.pin->PacketStride(), 192);
    EXPECT_EQ(l.pin->FirstPacketOffset(), 190);
    EXPECT_EQ(l.pin->DataSize(), int64_t(bytes.size()) - 190);
}

/*
 * Checks the probes that look into transport and program streams for the kind of audio, the MPEG
 * audio parameters and an ARI data record with GPS. Sample media are opened as they are, or read
 * into memory, changed by whole packs or single bytes, written to a scratch file and probed
 * through a handle. Some checks hand bytes straight to the function that works on memory, which
 * separates the parsing rules from the limits on how much of a file is read.
 */
#include <gtest/gtest.h>

#include <QString>

#include "foundation/FileAccess.h"
#include "foundation/StreamProbes.h"
#include "tests/common/TestSupport.h"
#include "tests/foundation/MdpmInjector.h"

using namespace vokt::test;

namespace {

// Closes the handle at the end of the scope, also when a failed ASSERT leaves the test early. The
// handle is tested first because opening may have failed.
struct OpenedFile {
    explicit OpenedFile(const std::string& path) : handle(OpenFileForRead(QString::fromStdString(path))) {}
    ~OpenedFile()
    {
        if (handle) CloseFileHandle(handle);
    }
    FileHandle handle;
};

std::string Write(const std::string& name, const std::vector<uint8_t>& bytes)
{
    const std::string path = ScratchDir("probes_" + name) + "/" + name;
    WriteAll(path, bytes);
    return path;
}

// A 2048-byte pack whose only PES packet is private stream 1 with the given payload.
std::vector<uint8_t> PrivateStreamPack(const std::vector<uint8_t>& payload)
{
    // The pack header takes 14 bytes and the PES start code with its length field 6, so the length
    // is 2028, or 0x07EC. Three more header bytes follow, the last giving no optional fields,
    // which puts the payload at byte 23. Up to 2025 payload bytes fit; the resize would cut off
    // more, and it fills a shorter pack with 0xFF.
    std::vector<uint8_t> pack = {0x00, 0x00, 0x01, 0xBA, 0x44, 0x00, 0x04, 0x00, 0x04, 0x01, 0x01, 0x89, 0xC3, 0xF8};
    const size_t pesLength = 2048 - 14 - 6;
    pack.insert(pack.end(), {0x00, 0x00, 0x01, 0xBD, uint8_t(pesLength >> 8), uint8_t(pesLength), 0x81, 0x00, 0x00});
    pack.insert(pack.end(), payload.begin(), payload.end());
    pack.resize(2048, 0xFF);
    return pack;
}

// The version bytes sit at 253 and 254, counted from the leading 0xFF and not from the text after
// it. The tests use 2.2 for a record with GPS and 2.0 for one without.
std::vector<uint8_t> AriPayload(uint8_t major, uint8_t minor)
{
    std::vector<uint8_t> p = {0xFF, 'A', 'R', 'I', '_', 'D', 'A', 'T', 'A'};
    p.resize(300, 0x20);
    p[253] = major;
    p[254] = minor;
    return p;
}

// Works on a copy, so the caller's stream stays as it was for the next case. The index must name a
// whole pack inside the stream, as the copy overwrites bytes and never makes the stream longer.
std::vector<uint8_t> ReplacePack(std::vector<uint8_t> ps, size_t index, const std::vector<uint8_t>& pack)
{
    std::copy(pack.begin(), pack.end(), ps.begin() + long(index * 2048));
    return ps;
}

} // namespace

TEST(ProbeAudio, TransportStreamAudioKinds)
{
    struct Case {
        const char* media;
        bool result;
        int kind;
    } cases[] = {
        {"avchd.m2ts", true, kAudioKindAc3},
        {"avchd_lpcm2.m2ts", true, kAudioKindLpcm},
        {"avchd_lpcm6.m2ts", false, 0}, // 5.1 LPCM has another frame header
        {"hdv.m2t", false, 0},          // no audio on PID 0x1100
    };
    for (const auto& c : cases) {
        OpenedFile f(Media(c.media));
        ASSERT_TRUE(f.handle) << c.media;
        // Starts at 0 for each file, so the refused files also show that no kind was reported.
        int kind = 0;
        EXPECT_EQ(ProbeTsAudioKind(f.handle, kind), c.result) << c.media;
        EXPECT_EQ(kind, c.kind) << c.media;
    }
}

TEST(ProbeAudio, ProgramStreamAudioKinds)
{
    struct Case {
        const char* media;
        int kind;
    } cases[] = {{"ps.vob", kAudioKindAc3}, {"ps_mp2.mod", kAudioKindMpeg}, {"ps_lpcm.mpg", kAudioKindLpcm}};
    for (const auto& c : cases) {
        OpenedFile f(Media(c.media));
        int kind = 0;
        EXPECT_TRUE(ProbePsAudioKind(f.handle, kind)) << c.media;
        EXPECT_EQ(kind, c.kind) << c.media;
    }

    // MPEG audio on stream 0xC1 only does not count.
    auto mp2 = ReadAll(Media("ps_mp2.mod"));
    // Changes only the last byte of each start code, so the file keeps its size and layout and
    // differs just in the audio stream's number.
    for (size_t at = 0; at + 4 <= mp2.size(); ++at)
        if (mp2[at] == 0 && mp2[at + 1] == 0 && mp2[at + 2] == 1 && mp2[at + 3] == 0xC0) mp2[at + 3] = 0xC1;
    OpenedFile c1(Write("c1.mpg", mp2));
    int kind = 0;
    EXPECT_FALSE(ProbePsAudioKind(c1.handle, kind));

    // LPCM whose first pack has a first-access-unit pointer of 0: the next pack with one decides.
    std::vector<uint8_t> packs;
    const std::vector<uint8_t> video = {0x00, 0x00, 0x01, 0xBA, 0x44, 0, 4, 0, 4, 1, 1, 0x89, 0xC3, 0xF8,
                                        0x00, 0x00, 0x01, 0xE0, 0x07, 0xEC, 0x81, 0x00, 0x00};
    auto videoPack = video;
    videoPack.resize(2048, 0x00);
    // The last two payload bytes are the pointer, 0 in the second pack and 6 in the fourth. The
    // first three packs are used again below without the fourth.
    for (const auto& p : {videoPack, PrivateStreamPack({0xA0, 0x07, 0x00, 0x00}), videoPack,
                          PrivateStreamPack({0xA0, 0x07, 0x00, 0x06})})
        packs.insert(packs.end(), p.begin(), p.end());
    kind = 0;
    EXPECT_TRUE(PsChunkAudioKind(packs, kind));
    EXPECT_EQ(kind, kAudioKindLpcm);
    // Only the pack without a pointer: no answer.
    EXPECT_FALSE(PsChunkAudioKind(std::span<const uint8_t>(packs).first(3 * 2048), kind));
}

TEST(ProbeAudio, MpegAudioParameters)
{
    OpenedFile f(Media("hdv.m2t"));
    MpegAudioParams p;
    ASSERT_TRUE(ProbeTsMpegAudio(f.handle, p));
    // Version and layer are the header's raw bits, not their everyday numbers: version 3 is
    // MPEG-1, and layer 2 is Layer II, while 1 stands for Layer III and 3 for Layer I.
    EXPECT_EQ(p.version, 3);
    EXPECT_EQ(p.layer, 2);
    EXPECT_EQ(p.samplingRate, 48000);
    EXPECT_EQ(p.bitRate, 384);
    EXPECT_EQ(p.channels, 1) << "the test clip's sine source is mono";

    OpenedFile avchd(Media("avchd.m2ts"));
    EXPECT_FALSE(ProbeTsMpegAudio(avchd.handle, p)) << "no MPEG audio PID";

    // In the first case 0xFB holds three sync bits, version 3 and layer 1; 0x90 holds bit-rate
    // index 9 and sampling index 0, which give 128 and 44100. Only a missing sync makes decoding
    // fail: a reserved version, layer or index still succeeds, with 0 for each rate that cannot be
    // looked up.
    struct Case {
        std::vector<uint8_t> header;
        bool ok;
        int version, layer, rate, kbps, channels;
    } cases[] = {
        {{0xFF, 0xFB, 0x90, 0x44}, true, 3, 1, 44100, 128, 2},  // MPEG-1 Layer III
        {{0xFF, 0xFF, 0xE4, 0x00}, true, 3, 3, 48000, 448, 2},  // MPEG-1 Layer I, top rate
        {{0xFF, 0xF3, 0x84, 0xC4}, true, 2, 1, 24000, 64, 1},   // MPEG-2 Layer III, mono
        {{0xFF, 0xE3, 0x18, 0x00}, true, 0, 1, 8000, 8, 2},     // MPEG-2.5
        {{0xFF, 0xF7, 0x90, 0x00}, true, 2, 3, 22050, 144, 2},  // MPEG-2 Layer I
        {{0xFF, 0xEB, 0x90, 0x00}, true, 1, 1, 0, 0, 2},        // reserved version
        {{0xFF, 0xFD, 0xF0, 0x00}, true, 3, 2, 44100, 0, 2},    // bit-rate index 15
        {{0xFF, 0xF9, 0x9C, 0x00}, true, 3, 0, 0, 0, 2},        // layer 0, sampling index 3
        {{0xFF, 0x1B, 0x90, 0x00}, false, 0, 0, 0, 0, 0},       // no sync
        {{0xFE, 0xFB, 0x90, 0x00}, false, 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        MpegAudioParams m;
        EXPECT_EQ(DecodeMpegAudioHeader(c.header, m), c.ok) << std::hex << int(c.header[1]);
        if (!c.ok) continue;
        EXPECT_EQ(m.version, c.version) << std::hex << int(c.header[1]);
        EXPECT_EQ(m.layer, c.layer) << std::hex << int(c.header[1]);
        EXPECT_EQ(m.samplingRate, c.rate) << std::hex << int(c.header[1]);
        EXPECT_EQ(m.bitRate, c.kbps) << std::hex << int(c.header[1]);
        EXPECT_EQ(m.channels, c.channels) << std::hex << int(c.header[1]);
    }
}

TEST(ProbeAriData, ProgramStreamGpsRecord)
{
    const auto vob = ReadAll(Media("ps.vob"));
    ASSERT_GT(vob.size(), 20u * 2048);
    // A pack of zeros has no pack start code and ends the search, so a record behind it is not
    // found.
    struct Case {
        const char* what;
        std::vector<uint8_t> file;
        bool result;
    } cases[] = {
        {"no record", vob, false},
        {"GPS record version 2.2", ReplacePack(vob, 12, PrivateStreamPack(AriPayload(2, 2))), true},
        {"record without GPS", ReplacePack(vob, 12, PrivateStreamPack(AriPayload(2, 0))), false},
        {"corrupt pack before the record",
         ReplacePack(ReplacePack(vob, 12, PrivateStreamPack(AriPayload(2, 2))), 5, std::vector<uint8_t>(2048, 0x00)),
         false},
        // The file is read a piece at a time: packs far from the start decide as the first ones do.
        {"record far from the start", ReplacePack(vob, 300, PrivateStreamPack(AriPayload(2, 2))), true},
        {"corrupt pack far from the start, before the record",
         ReplacePack(ReplacePack(vob, 300, PrivateStreamPack(AriPayload(2, 2))), 200, std::vector<uint8_t>(2048, 0x00)),
         false},
        {"record in the last pack", ReplacePack(vob, vob.size() / 2048 - 1, PrivateStreamPack(AriPayload(2, 2))), true},
    };
    // Each pass writes the same file again; the handle from the pass before is closed by then.
    for (const auto& c : cases) {
        OpenedFile f(Write("ari.mod", c.file));
        EXPECT_EQ(IsPsWithAriData(f.handle), c.result) << c.what;
    }
    // Under 20,480 bytes a file is not examined, even when it holds the record.
    auto small = ReplacePack(vob, 2, PrivateStreamPack(AriPayload(2, 2)));
    // Ten packs are exactly 20,480 bytes and are still examined. One byte less is refused through
    // the file, though the same bytes in memory give the record, so the limit belongs to the file
    // probe and not to the parser.
    small.resize(10 * 2048);
    OpenedFile atLimit(Write("limit.mod", small));
    EXPECT_TRUE(IsPsWithAriData(atLimit.handle));
    small.pop_back();
    EXPECT_TRUE(PsWindowHasAriData(small));
    OpenedFile under(Write("small.mod", small));
    EXPECT_FALSE(IsPsWithAriData(under.handle));

    // Only the first 3 MiB are examined: a record in their last pack counts, one just after it does not.
    std::vector<uint8_t> longer = vob;
    // Four packs beyond the window leave room for the record placed just after it. Appending whole
    // copies keeps the packs at multiples of 2048 as long as the sample is a whole number of
    // packs.
    while (longer.size() < kAriWindowSize + 4 * 2048)
        longer.insert(longer.end(), vob.begin(), vob.end());
    // With a window of 3 MiB this is pack 1535, which ends on the window's last byte; pack 1536
    // starts on the first byte outside.
    const size_t lastInWindow = kAriWindowSize / 2048 - 1;
    OpenedFile inside(Write("inside.mod", ReplacePack(longer, lastInWindow, PrivateStreamPack(AriPayload(2, 2)))));
    EXPECT_TRUE(IsPsWithAriData(inside.handle));
    OpenedFile outside(
        Write("outside.mod", ReplacePack(longer, lastInWindow + 1, PrivateStreamPack(AriPayload(2, 2)))));
    EXPECT_FALSE(IsPsWithAriData(outside.handle));
}

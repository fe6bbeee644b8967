// Opening and indexing AVCHD clips: reason codes, the first and last groups of pictures against
// ffprobe, the sequence values, and locating the group of any position.
#include <gtest/gtest.h>

#include <algorithm>

#include "avchd/AVCClipIndex.h"
#include "tests/avchd/AvchdTestMedia.h"

using namespace avchdtest;
using vokt::test::Media;

namespace {

// ffprobe's count of the group that starts at keyframe number k (in decode order): the frames shown
// from it up to the next keyframe.
int GopFramesFromProbe(const std::vector<ProbePacket>& pk, size_t k)
{
    // Maps keyframe number to packet index. k must be below the number of keyframes, which is not
    // checked here; the caller passes 0 after asserting that there is at least one.
    std::vector<size_t> keys;
    for (size_t i = 0; i < pk.size(); ++i)
        if (pk[i].key) keys.push_back(i);
    const int64_t from = pk[keys[k]].pts;
    const int64_t to = k + 1 < keys.size() ? pk[keys[k + 1]].pts : INT64_MAX;
    // Counts by presentation time over all packets, not by position between the keyframes, because
    // B-frames may be stored after a keyframe yet shown before it. With keyframes shown at 0 and
    // 43200 and 3600 ticks a frame, the first group has 12 frames. The last keyframe has no upper
    // limit.
    return int(std::count_if(pk.begin(), pk.end(), [&](const ProbePacket& p) { return p.pts >= from && p.pts < to; }));
}

} // namespace

TEST(AVCClipLoad, ReasonCodes)
{
    const std::string clip = Media("avchd_mdpm.m2ts");
    struct Case {
        const char* what;
        std::string path;
        int32_t reason;
    } cases[] = {
        {"a missing file", vokt::test::ScratchDir("avchd_none") + "/none.m2ts", AVCLOAD_CANNOT_OPEN},
        {"one byte short of the smallest size", CutCopy(clip, 49151, "short.m2ts"), AVCLOAD_TOO_SMALL},
        {"no packets", [] {
             // 200,000 bytes pass the size limit, and the fill value is not the transport sync
             // byte 0x47, so the failure has to come from the packet search.
             const std::string p = vokt::test::ScratchDir("avchd_noise") + "/noise.m2ts";
             WriteAll(p, std::vector<uint8_t>(200000, 0x11));
             return p;
         }(),
         AVCLOAD_NO_PACKETS},
        {"an HDV stream (no video on PID 0x1011)", Media("hdv.m2t"), AVCLOAD_NO_I_FRAME_OR_AUDIO},
        {"an AVCHD clip", clip, AVCLOAD_OK},
    };
    for (const Case& c : cases) {
        AVCClipIndex ix;
        EXPECT_EQ(LoadClip(c.path, ix), c.reason) << c.what;
    }
    AVCClipIndex ix;
    // Asserts only that the size limit is inclusive. A clip cut this short may still be refused
    // for another reason.
    EXPECT_NE(LoadClip(CutCopy(clip, 49152, "exact.m2ts"), ix), AVCLOAD_TOO_SMALL) << "exactly 49,152 bytes";
}

TEST(AVCClipLoad, CameraFragmentsAreTooSmall)
{
    for (const char* f : {"avchd/canon_fxp_7packets.mts", "avchd/panasonic_hmc151_42packets.MTS"}) {
        VOKT_REQUIRE_FIXTURE(path, f);
        AVCClipIndex ix;
        EXPECT_EQ(LoadClip(path, ix), AVCLOAD_TOO_SMALL) << f;
    }
}

TEST(AVCClipLoad, IndexAgreesWithFfprobe)
{
    struct Case {
        const char* file;
        // packetSize is always prefix plus the 188 bytes of a transport packet: 4 + 188 = 192, 16
        // + 188 = 204.
        int packetSize, prefix;
        // For the 204-byte clip, counting a 16-byte prefix back from offset 5 gives -11, before
        // the file begins, so the first whole slot is one packet on, at 193.
        int64_t startOffset;
        int audioKind;
        bool mdpm;
    } cases[] = {
        {"avchd_mdpm.m2ts", 192, 4, 0, 3, true},
        {"avchd_mdpm.ts", 188, 0, 0, 3, true},
        {"avchd_mdpm_204.ts", 204, 16, 5 - 16 + 204, 3, true},
        {"avchd_mdpm_lpcm.m2ts", 192, 4, 0, 5, true},
        {"avchd_nomdpm.m2ts", 192, 4, 0, 3, false},
        // Made by the ffmpeg muxer: its delimiters allow any slice type; the slices say which.
        {"avchd.m2ts", 192, 4, 0, 3, false},
        {"avchd_lpcm2.m2ts", 192, 4, 0, 5, false},
    };
    for (const Case& c : cases) {
        const std::string path = Media(c.file);
        AVCClipIndex ix;
        // The checks below need a filled index, so a failed load ends the whole test and not just
        // this clip.
        ASSERT_EQ(LoadClip(path, ix), AVCLOAD_OK) << c.file;
        EXPECT_EQ(ix.layout.packetSize, c.packetSize) << c.file;
        EXPECT_EQ(ix.layout.prefix, c.prefix) << c.file;
        EXPECT_EQ(ix.layout.startOffset, c.startOffset) << c.file;
        EXPECT_EQ(ix.audio.kind, c.audioKind) << c.file;
        EXPECT_EQ(ix.hasMdpm, c.mdpm) << c.file;

        const auto pk = ProbeVideoPackets(path);
        ASSERT_FALSE(pk.empty()) << c.file;
        std::vector<size_t> keys;
        for (size_t i = 0; i < pk.size(); ++i)
            if (pk[i].key) keys.push_back(i);
        ASSERT_GE(keys.size(), 1u) << c.file;
        EXPECT_EQ(ix.firstGopFrames, GopFramesFromProbe(pk, 0)) << c.file;
        EXPECT_EQ(ix.fileStartPts, uint64_t(pk[keys[0]].pts)) << c.file;
        EXPECT_EQ(ix.firstGopPts, uint64_t(pk[keys[0]].pts)) << c.file;
        EXPECT_EQ(ix.lastGopPts, uint64_t(pk[keys.back()].pts)) << c.file;
        // Leaves out just the 204-byte clip, whose counts, times and picture values are still
        // compared.
        if (c.prefix == 4 || c.packetSize == 188) {
            // ffprobe gives the file offset of the packet slot.
            EXPECT_EQ(ix.firstGopPosition + ix.layout.startOffset, pk[keys[0]].pos) << c.file;
            // Index positions count from startOffset, ffprobe's from the start of the file. When
            // there is only one keyframe, the first group runs to the end of the data.
            EXPECT_EQ(ix.firstGopEnd + ix.layout.startOffset, keys.size() > 1 ? pk[keys[1]].pos : ix.dataSize)
                << c.file;
            EXPECT_EQ(ix.lastGopPosition + ix.layout.startOffset, pk[keys.back()].pos) << c.file;
        }
        // The last group's count: one frame short of those after its I-frame, less the B-frames shown
        // before it.
        const size_t k = keys.back();
        // Twelve packets from the I-frame on, two of them shown before it, give 12 - 1 - 2 = 9. A
        // lone I-frame would give 0, hence the minimum of 1.
        int after = int(pk.size() - k), before = 0;
        for (size_t i = k; i < pk.size(); ++i) before += pk[i].pts < pk[k].pts;
        EXPECT_EQ(ix.lastGopFrames, std::max(1, after - 1 - before)) << c.file;

        const bool small = c.file == std::string("avchd_lpcm2.m2ts");
        EXPECT_EQ(ix.width, small ? 320 : 1920) << c.file;
        // H.264 codes whole 16-line macroblock rows, so 1080 lines are stored as 68 x 16 = 1088
        // and cropped for display; 240 is already a multiple of 16.
        EXPECT_EQ(ix.height, small ? 240 : 1088) << c.file;
        EXPECT_EQ(ix.displayWidth, small ? 320 : 1920) << c.file;
        EXPECT_EQ(ix.displayHeight, small ? 240 : 1080) << c.file;
        EXPECT_EQ(ix.frameDuration, 3600) << "25 frames a second from the VUI: " << c.file;
        // 0x67 is the header byte of a sequence parameter set, after four leading bytes. The size
        // test comes first to keep index 4 in range.
        EXPECT_EQ(ix.parameterSets.size() > 8 && ix.parameterSets[4] == 0x67, true) << c.file;
    }
}

TEST(AVCClipLoad, LocatesTheGroupOfAnyPosition)
{
    const std::string path = Media("avchd_mdpm.m2ts");
    AVCClipIndex ix;
    ASSERT_EQ(LoadClip(path, ix), AVCLOAD_OK);
    // The source works on the raw handle that f owns, so f is declared first and closed last.
    UniqueFileHandle f(OpenFileForRead(QString::fromStdString(path)));
    CAVCFileSource source(f.get());
    CAVCClipScanner scanner(source);
    const auto pk = ProbeVideoPackets(path);
    // File offsets here, not packet indices. They compare directly with gopPosition because this
    // clip's startOffset is 0.
    std::vector<int64_t> keys;
    for (const auto& p : pk)
        if (p.key) keys.push_back(p.pos);

    AVCGopLocation w;
    ASSERT_TRUE(scanner.LocateGop(ix, 0, w));
    EXPECT_EQ(w.gopPosition, ix.firstGopPosition);
    EXPECT_EQ(w.frameIndex, 0);
    // A position past the end is not an error: it gives the last frame of the last group.
    ASSERT_TRUE(scanner.LocateGop(ix, ix.dataSize + 1000, w));
    EXPECT_EQ(w.gopPosition, ix.lastGopPosition);
    EXPECT_EQ(w.frameIndex, ix.lastGopFrames - 1);
    EXPECT_EQ(w.gopEnd, ix.dataSize);
    // Inner groups only, since each needs a following keyframe for its end; the first and last are
    // covered above. Adding to g instead of subtracting from size() avoids unsigned wrap-around.
    for (size_t g = 1; g + 1 < keys.size(); ++g) {
        // The I-frame's own packet, a packet in the middle and the last packet before the next group.
        ASSERT_TRUE(scanner.LocateGop(ix, keys[g], w)) << g;
        EXPECT_EQ(w.gopPosition, keys[g]) << g;
        EXPECT_EQ(w.gopEnd, keys[g + 1]) << g;
        EXPECT_EQ(w.frameIndex, 0) << g;
        EXPECT_EQ(w.gopFrames, 12) << g;
        // The 7 puts the position inside a packet instead of on a slot boundary. The frame limits
        // are loose because frames differ in size, so half the bytes is not exactly half the
        // frames.
        ASSERT_TRUE(scanner.LocateGop(ix, (keys[g] + keys[g + 1]) / 2 + 7, w)) << g;
        EXPECT_EQ(w.gopPosition, keys[g]) << g;
        EXPECT_GT(w.frameIndex, 2) << g;
        EXPECT_LT(w.frameIndex, 10) << g;
        ASSERT_TRUE(scanner.LocateGop(ix, keys[g + 1] - 1, w)) << g;
        EXPECT_EQ(w.gopPosition, keys[g]) << g;
        EXPECT_EQ(w.frameIndex, 11) << g;
    }
}

// The stream summary and the AVCHD probes on whole files made by the ffmpeg command.
#include <gtest/gtest.h>

#include <QString>
#include <memory>
#include <sstream>

#include "foundation/AvchdStreamInfo.h"
#include "foundation/FileAccess.h"
#include "foundation/StreamProbes.h"
#include "tests/avchd/ForeignPidClips.h"
#include "tests/common/TestSupport.h"
#include "tests/foundation/MdpmInjector.h"

using namespace vokt::test;

namespace {

// Ties a file handle to a scope, so a test that leaves early through an ASSERT still closes its
// file. A failed open leaves the handle null; the tests check for that where it matters, and the
// destructor skips the close.
struct OpenFile {
    explicit OpenFile(const std::string& path) : handle(OpenFileForRead(QString::fromStdString(path))) {}
    ~OpenFile()
    {
        if (handle) CloseFileHandle(handle);
    }
    FileHandle handle;
};

// ffprobe's view of the first video stream: key=value lines.
std::map<std::string, std::string> ProbeVideo(const std::string& path)
{
    // The path stands in single quotes for the shell, so it must not hold a quote of its own.
    const std::string out = RunCommand("ffprobe -v error -select_streams v:0 -show_entries "
                                       "stream=profile,level,width,height,r_frame_rate,field_order,duration "
                                       "-of default=noprint_wrappers=1 '" + path + "'");
    std::map<std::string, std::string> values;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        const auto eq = line.find('=');
        // Splits at the first '=', so a value may hold further ones. Lines without '=' are
        // dropped: a run that prints no pairs gives an empty map, which the callers see as an
        // empty result or as a throw from at().
        if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
}

// avchd.m2ts with the PCR packets on PID 0x1001 that cameras write.
std::string CameraLikeCopy(const std::string& name, uint64_t pcrShift = 0)
{
    // The clip is made anew on each call, and callers give different names so that one copy does
    // not overwrite another. A shift of 0 keeps the clock as AddPcrPackets sets it.
    const std::string path = ScratchDir("avchd_file") + "/" + name;
    WriteAll(path, AddPcrPackets(ReadAll(Media("avchd.m2ts")), pcrShift));
    return path;
}

} // namespace

TEST(AvchdFile, SummaryMatchesFfprobe)
{
    const std::string path = CameraLikeCopy("avchd_pcr.m2ts");
    const auto ref = ProbeVideo(Media("avchd.m2ts"));
    ASSERT_FALSE(ref.empty());

    OpenFile f(path);
    ASSERT_TRUE(f.handle);
    TsAvcStreamInfo info;
    ASSERT_TRUE(ReadTsAvcStreamInfo(f.handle, info));
    const int level = std::stoi(ref.at("level"));
    // ffprobe gives the level times ten: 40 becomes "@L4.0".
    char levelText[32];
    std::snprintf(levelText, sizeof levelText, "@L%d.%d", level / 10, level % 10);
    EXPECT_EQ(info.profileLevel, ref.at("profile") + levelText);
    EXPECT_EQ(info.profileLevel, "High@L4.0");
    EXPECT_EQ(info.width, std::stoi(ref.at("width")));
    // The summary reports whole 16-line macroblock rows: 1080 + 15 = 1095, 1095 / 16 = 68, and 68
    // * 16 = 1088.
    EXPECT_EQ(info.height, (std::stoi(ref.at("height")) + 15) / 16 * 16) << "coded height, no cropping";
    // r_frame_rate is "num/den"; the summary's rate is timeScale / twoTicks.
    const std::string rate = ref.at("r_frame_rate");
    const int num = std::stoi(rate.substr(0, rate.find('/'))), den = std::stoi(rate.substr(rate.find('/') + 1));
    // Must come before the comparison below: with timeScale and twoTicks both 0, the products
    // would be equal and the check would pass without any timing read.
    ASSERT_GT(info.twoTicks, 0);
    // Compares the two fractions by cross-multiplying, so no rounding gets in: 25/1 against 50/2
    // is 50 * 1 == 25 * 2. The products are taken in 64 bits because they can pass the 32-bit
    // range.
    EXPECT_EQ(int64_t(info.timeScale) * den, int64_t(num) * info.twoTicks);
    EXPECT_EQ(info.scan, ref.at("field_order") == "progressive" ? 0 : 1);
    EXPECT_EQ(info.sarNum, 1);
    EXPECT_EQ(info.sarDen, 1);
    // The PCR spans the stream but for the last frames' delivery: within a few frames of ffprobe's duration.
    const int64_t refMs = int64_t(std::stod(ref.at("duration")) * 1000);
    EXPECT_NEAR(double(info.duration), double(refMs), 120.0);
    // The plain clip has no MDPM record, and a year of -1 is how the summary says that there is no
    // date.
    EXPECT_FALSE(info.mdpmFound);
    EXPECT_EQ(info.date.year, -1);
}

TEST(AvchdFile, WrappedPcrGivesAPositiveDuration)
{
    // The clock starts 0.5 s before its 33-bit wrap.
    const std::string plain = CameraLikeCopy("avchd_nowrap.m2ts");
    TsAvcStreamInfo reference;
    {
        OpenFile f(plain);
        ASSERT_TRUE(ReadTsAvcStreamInfo(f.handle, reference));
    }
    const auto raw = ReadAll(plain);
    TsFraming framing;
    ASSERT_TRUE(FrameTsPackets(raw, framing));
    uint64_t firstPcr = 0;
    // Only the first PCR is wanted, as the shift below is worked out from it.
    for (size_t k = 0; k < framing.count; ++k)
        if (TsPid(framing.Packet(raw, k)) == kAvchdPcrPid) {
            firstPcr = TsPcrBase(framing.Packet(raw, k));
            break;
        }
    const uint64_t wrap = uint64_t{1} << 33;
    // Adding this shift puts the first PCR at 2^33 - 45000. The PCR base runs at 90 kHz, so 45000
    // ticks are the half second before the wrap.
    const std::string wrapped = CameraLikeCopy("avchd_wrap.m2ts", wrap - 45000 - firstPcr);
    OpenFile f(wrapped);
    TsAvcStreamInfo info;
    ASSERT_TRUE(ReadTsAvcStreamInfo(f.handle, info));
    // More than 1000 ms from a start 500 ms before the wrap proves that the clip does cross it;
    // equality with the unshifted copy then shows that the wrap costs nothing.
    EXPECT_GT(info.duration, 1000);
    EXPECT_EQ(info.duration, reference.duration);
}

namespace {

// Null packets in front push the program tables and the first pictures past the GPS probe's first read:
// the answer is the one the tables and pictures give, whichever read reaches them.
void ExpectGpsBehindNullPackets(const std::string& path, bool gps)
{
    const auto bytes = ReadAll(path);
    TsFraming framing;
    ASSERT_TRUE(FrameTsPackets(bytes, framing));
    // A null packet has to be as long as the clip's own packets, or the padded file would have no
    // single packet length to frame.
    std::vector<uint8_t> null(framing.packetLength, 0xFF);
    // The bytes in front of the sync byte: 192 - 188 = 4 with arrival times, 0 for plain 188-byte
    // packets.
    const size_t sync = framing.packetLength - kTsPacketSize;
    std::copy(bytes.begin(), bytes.begin() + long(sync), null.begin()); // a 192-byte packet's arrival time
    // Sync byte, then PID 0x1FFF, which marks a null packet, then 0x10 for payload only with a
    // continuity counter of 0.
    null[sync] = 0x47;
    null[sync + 1] = 0x1F;
    null[sync + 2] = 0xFF;
    null[sync + 3] = 0x10;
    // With 192-byte packets the clip starts 19200, 76800 or 384000 bytes into the file.
    for (const size_t count : {size_t(100), size_t(400), size_t(2000)}) {
        std::vector<uint8_t> file;
        for (size_t i = 0; i < count; ++i)
            file.insert(file.end(), null.begin(), null.end());
        file.insert(file.end(), bytes.begin(), bytes.end());
        // The same file is rewritten for each count; the OpenFile below closes it at the end of
        // each round, before the next write.
        const std::string padded = path + ".padded.m2ts";
        WriteAll(padded, file);
        OpenFile f(padded);
        ASSERT_TRUE(f.handle);
        EXPECT_EQ(IsAvchdWithGpsData(f.handle), gps) << count << " null packets";
        // The window probe gets the whole file as one buffer and must agree with the probe that
        // reads through the handle.
        EXPECT_EQ(AvchdWindowHasGpsData(file), gps) << count << " null packets";
    }
}

} // namespace

// Injects a record with known values into a clip and reads it back by two routes: the summary's
// date fields, and the raw entries found by the MDPM finder. The date is a leap day, and the zone
// is a negative one with a half hour.
TEST(AvchdFile, SyntheticMdpmClip)
{
    SyntheticMdpm values;
    values.year = 2024;
    values.month = 2;
    values.day = 29;
    values.hour = 7;
    values.minute = 45;
    values.second = 12;
    values.zoneByte = 0x33; // -9:30
    values.maker = 0x1011;
    const std::string dir = ScratchDir("avchd_mdpm");
    const std::string path = MakeMdpmM2ts(dir, "mdpm.m2ts", values);
    ASSERT_FALSE(path.empty());

    OpenFile f(path);
    ASSERT_TRUE(f.handle);
    TsAvcStreamInfo info;
    ASSERT_TRUE(ReadTsAvcStreamInfo(f.handle, info));
    EXPECT_EQ(info.profileLevel, "High@L4.0");
    EXPECT_EQ(info.width, 1920);
    EXPECT_EQ(info.height, 1088);
    EXPECT_TRUE(info.mdpmFound);
    EXPECT_EQ(info.date.year, 2024);
    EXPECT_EQ(info.date.month, 2);
    EXPECT_EQ(info.date.day, 29);
    EXPECT_EQ(info.date.hour, 7);
    EXPECT_EQ(info.date.minute, 45);
    EXPECT_EQ(info.date.second, 12);
    // Minutes from UTC: -(9 * 60 + 30) = -570.
    EXPECT_EQ(info.date.timeZone, -570);
    EXPECT_NEAR(double(info.duration), 2000.0, 120.0);
    EXPECT_TRUE(IsAvchdWithGpsData(f.handle));

    // The camera values come back from the record the finder returns.
    const auto bytes = ReadAll(path);
    TsFraming framing;
    ASSERT_TRUE(FrameTsPackets(bytes, framing));
    std::vector<uint8_t> gathered, buffer;
    ASSERT_TRUE(GatherTsVideoStart(bytes, framing, 12, gathered));
    size_t offset = 0, length = 0;
    ASSERT_TRUE(FindMdpmInVideoStart(gathered, 48, buffer, offset, length));
    // The offset and length point into buffer, not into gathered, so buffer must stay alive and
    // unchanged while the span is read.
    const auto entries = ReadMdpmEntries(std::span<const uint8_t>(buffer).subspan(offset, length));
    const auto injected = values.Entries();
    // An ASSERT, because the loop indexes both lists by the same i. The order of the entries has
    // to match too, not just their set.
    ASSERT_EQ(entries.size(), injected.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].tag, injected[i].tag);
        EXPECT_EQ(entries[i].data, (std::array<uint8_t, 4>{injected[i].d0, injected[i].d1, injected[i].d2, injected[i].d3}));
    }

    // GPS version 2.0 is no GPS data; no MDPM at all neither.
    values.gpsVersion[1] = 0;
    const std::string v20 = MakeMdpmM2ts(dir, "gps20.m2ts", values);
    ASSERT_FALSE(v20.empty());
    OpenFile g(v20);
    EXPECT_FALSE(IsAvchdWithGpsData(g.handle));
    ExpectGpsBehindNullPackets(path, true);
    ExpectGpsBehindNullPackets(v20, false);
    OpenFile plain(Media("avchd.m2ts"));
    EXPECT_FALSE(IsAvchdWithGpsData(plain.handle));
}

// Finds the length below which the summary gives up: 376128 bytes (1959 * 192) are enough, 320
// bytes less are not. The GPS answer is false in every row, as this clip carries no MDPM record.
TEST(AvchdFile, ShortFilesAreRejected)
{
    const auto bytes = AddPcrPackets(ReadAll(Media("avchd.m2ts")));
    struct Case {
        size_t size;
        bool summary, gps;
    } cases[] = {{376128, true, false}, {375808, false, false}, {93888, false, false}, {0, false, false}};
    for (const auto& c : cases) {
        const std::string path = ScratchDir("avchd_short") + "/cut.m2ts";
        // The clip must be at least as long as the largest case, since the copy takes that many
        // bytes without a check.
        WriteAll(path, std::vector<uint8_t>(bytes.begin(), bytes.begin() + long(c.size)));
        OpenFile f(path);
        TsAvcStreamInfo info;
        EXPECT_EQ(ReadTsAvcStreamInfo(f.handle, info), c.summary) << c.size;
        EXPECT_EQ(IsAvchdWithGpsData(f.handle), c.gps) << c.size;
    }
    TsAvcStreamInfo info;
    EXPECT_FALSE(ReadTsAvcStreamInfo(nullptr, info));
}

TEST(AvchdFile, ClipsOfOtherMultiplexersAreReadThroughTheirProgramTables)
{
    // FFmpeg's program map on 0x1000, its clock on the video packets, the streams on the camera's PIDs
    // or on its own: the summary, its duration and the sound's kind are those ffprobe reads.
    const std::string dir = ScratchDir("avchd_file_foreign");
    for (const avchdtest::ForeignPidLayout& layout : avchdtest::kForeignPidLayouts) {
        SCOPED_TRACE(layout.name);
        // One path serves every layout; the handle is closed at the end of each round, before the
        // next clip is written over it.
        const std::string path = dir + "/clip.m2ts";
        ASSERT_EQ(avchdtest::MakeForeignPidClip(path, layout), 0);
        const auto ref = ProbeVideo(path);
        OpenFile f(path);
        ASSERT_TRUE(f.handle);
        TsAvcStreamInfo info;
        ASSERT_TRUE(ReadTsAvcStreamInfo(f.handle, info));
        EXPECT_EQ(info.width, std::stoi(ref.at("width")));
        // The coded height again, 23 rows of 16 lines: a 360-line picture, for example, is coded
        // as 368.
        EXPECT_EQ(info.height, 368);
        EXPECT_NEAR(double(info.duration), std::stod(ref.at("duration")) * 1000, 120.0);
        int kind = 0;
        EXPECT_TRUE(ProbeTsAudioKind(f.handle, kind));
        EXPECT_EQ(kind, layout.lpcm ? kAudioKindLpcm : kAudioKindAc3);
    }
    // Camera metadata on FFmpeg's video PID: the record and its GPS data are found.
    SyntheticMdpm values;
    const std::string path = MakeMdpmM2ts(dir, "mdpm.m2ts", values, false);
    ASSERT_FALSE(path.empty());
    OpenFile f(path);
    TsAvcStreamInfo info;
    ASSERT_TRUE(ReadTsAvcStreamInfo(f.handle, info));
    EXPECT_TRUE(info.mdpmFound);
    EXPECT_EQ(info.date.year, values.year);
    EXPECT_NEAR(double(info.duration), 2000.0, 120.0);
    EXPECT_TRUE(IsAvchdWithGpsData(f.handle));
}

// The HDV and AVCHD pages on transport streams: every row against ffprobe (and exiftool for the camera
// metadata), the layouts no tool reads written into copies of the test media and read back (auxiliary
// frame pack, clock references of the HDV PIDs, the editor's private packet, MDPM with a GPS fix), the
// rules that decide the geotagging page, and the camera fixtures extended past the pages' minimum reads.
#include <gtest/gtest.h>

#include <cmath>

#include "app/properties/AVCPropScan.h"
#include "app/properties/FilePropAVC.h"
#include "app/properties/FilePropM2T.h"
#include "app/properties/M2TPropScan.h"
#include "foundation/Timecode.h"
#include "tests/app/properties/PropTestMedia.h"
#include "tests/app/properties/PropTestSupport.h"
#include "tests/avchd/ForeignPidClips.h"
#include "tests/foundation/MdpmInjector.h"
#include "tests/hdv/HdvTestPackets.h"

using namespace proptest;
using vokt::test::Media;
using vokt::test::ScratchDir;

namespace {

const bool kLocalePinnedTransportPages = [] {
    setenv("LC_ALL", "C.UTF-8", 1);
    return true;
}();

props::PropRows M2TRows(const std::string& path, int kind = 3)
{
    OpenFile f(path);
    CFilePropM2T page;
    page.m_hFile = f.get();
    page.m_graphKind = kind;
    return page.ReadRows();
}

struct AvcPages {
    props::PropRows general, geo;
    bool page = false;
    uint16_t maker = 0;
};

AvcPages AvcRows(const std::string& path, int dateFormat = 3)
{
    OpenFile f(path);
    CFilePropAVCGPS geo;
    geo.m_hFile = f.get();
    geo.m_dateFormat = dateFormat;
    AvcPages out;
    out.page = geo.Scan();
    CFilePropAVC general;
    general.m_hFile = f.get();
    general.m_maker = out.maker = geo.m_maker;
    general.m_zone = geo.m_zone;
    general.m_model = geo.m_model;
    out.general = general.ReadRows();
    out.geo = geo.ReadRows();
    return out;
}

QString LevelName(int level)
{
    switch (level) {
    case 4: return "High";
    case 6: return "High-1440";
    case 8: return "Main";
    case 10: return "Low";
    default: return "";
    }
}

// The rows ffprobe gives for the video and audio of a stream.
void ExpectVideoAndAudioOfFfprobe(const props::PropRows& rows, const std::string& path, bool mpeg2)
{
    const Probe p = FfProbe(path);
    const QJsonObject v = p.Stream("video"), a = p.Stream("audio");
    if (mpeg2) {
        EXPECT_EQ(Value(rows, "Profile/Level:"), v.value("profile").toString() + "@" + LevelName(v.value("level").toInt()));
    } else {
        const int level = v.value("level").toInt();
        // The page names H.264's constrained profiles by their base profile.
        const QString profile = v.value("profile").toString().remove("Constrained ");
        EXPECT_EQ(Value(rows, "Profile/Level:"), profile + QString::asprintf("@L%d.%d", level / 10, level % 10));
    }
    EXPECT_EQ(Value(rows, "Frame rate:"), RateText(v.value("r_frame_rate").toString()));
    const QString order = v.value("field_order").toString();
    EXPECT_EQ(Value(rows, "Frame type:"), order == "progressive" ? "Progressive" : "Interlaced") << order.toStdString();
    const int height = v.value("coded_height").toInt() == 1088 || v.value("height").toInt() == 1088 ? 1080 : v.value("height").toInt();
    EXPECT_EQ(Value(rows, "Video size:"), QString("%1 x %2").arg(v.value("width").toInt()).arg(height));
    EXPECT_EQ(Value(rows, "Display aspect ratio:"), v.value("display_aspect_ratio").toString().replace(':', " x "));
    EXPECT_EQ(Value(rows, "Size:"), SizeOf(path));
    if (a.isEmpty()) return;
    const QString codec = a.value("codec_name").toString();
    if (codec == "mp2") { EXPECT_EQ(Value(rows, "Audio format:"), "MPEG-1 Layer 2"); }
    if (codec == "ac3") { EXPECT_EQ(Value(rows, "Audio format:"), "AC-3"); }
    if (codec == "pcm_bluray") { EXPECT_EQ(Value(rows, "Audio format:"), "LPCM"); }
    EXPECT_EQ(Value(rows, "Audio sampling:"), props::AudioSamplingText(a.value("sample_rate").toString().toInt()));
    if (codec == "pcm_bluray") {
        const int bits = a.value("bits_per_raw_sample").toString().toInt();
        EXPECT_EQ(Value(rows, "Bits per sample:"),
                  QString::number(bits ? bits : a.value("sample_fmt").toString() == "s16" ? 16 : 24));
        EXPECT_FALSE(HasLabel(rows, "Audio bit rate:"));
    } else {
        EXPECT_EQ(Value(rows, "Audio bit rate:"), QString("%1 kbps").arg(a.value("bit_rate").toString().toInt() / 1000));
    }
    const QString channels = Value(rows, "Channels:");
    EXPECT_EQ(channels.section(' ', 0, 0), QString::number(a.value("channels").toInt()));
    if (a.value("channel_layout").toString() == "stereo" && codec == "ac3") { EXPECT_EQ(channels, "2 (L, R)"); }
    if (a.value("channel_layout").toString() == "5.1(side)" && codec == "ac3") {
        EXPECT_EQ(channels, "6 (L, C, R, SL, SR, LFE)");
    }
}

// The clock references a stream carries in its adaptation fields (any PID), first and last.
std::pair<uint64_t, uint64_t> FirstAndLastPcr(const Bytes& ts, size_t packet = 188, size_t sync = 0)
{
    std::optional<uint64_t> first, last;
    for (size_t i = sync; i + 188 <= ts.size(); i += packet) {
        const uint8_t* p = ts.data() + i;
        if ((p[3] & 0x20) && p[4] >= 7 && (p[5] & 0x10)) {
            const uint64_t base = (uint64_t(p[6]) << 25) | (uint64_t(p[7]) << 17) | (uint64_t(p[8]) << 9) |
                                  (uint64_t(p[9]) << 1) | (p[10] >> 7);
            if (!first) first = base;
            last = base;
        }
    }
    return {first.value_or(0), last.value_or(0)};
}

// A packet of the PID carrying only a clock reference.
Bytes PcrPacket(uint16_t pid, uint64_t base)
{
    Bytes p(188, 0xFF);
    p[0] = 0x47;
    p[1] = uint8_t(pid >> 8);
    p[2] = uint8_t(pid);
    p[3] = 0x20;
    p[4] = 183;
    p[5] = 0x10;
    p[6] = uint8_t(base >> 25);
    p[7] = uint8_t(base >> 17);
    p[8] = uint8_t(base >> 9);
    p[9] = uint8_t(base >> 1);
    p[10] = uint8_t((base & 1) << 7 | 0x7E);
    p[11] = 0;
    return p;
}

// The 1080 auxiliary packet with a frame pack carrying the picture values the page reads from it.
Bytes AuxPacket(uint8_t rateCode, uint8_t sourceCode, uint8_t zone, bool progressive)
{
    Bytes pack = hdvtest::MakeFramePack(1, 0, rateCode);
    pack[15] = uint8_t((progressive ? 0x80 : 0) | sourceCode);
    pack[17] = 1440 & 0xFF;
    pack[18] = 1440 >> 8;
    pack[19] = 1080 & 0xFF;
    pack[20] = 1080 >> 8;
    pack[21] = uint8_t(0x30 | rateCode); // 16:9
    pack[27] = 0x46;                     // Main, High-1440
    pack[35] = zone;
    Bytes data{0x05, 0x49, 0x31, 0x12, 0x09}; // a recording date pack before the frame pack
    data.insert(data.end(), pack.begin(), pack.end());
    Bytes payload{0, 0, 1, 0xBD, uint8_t(data.size() >> 8), uint8_t(data.size())};
    payload.insert(payload.end(), data.begin(), data.end());
    return hdvtest::Packet(0x811, true, payload);
}

// The editor's private packet: frame count, start timecode and reel.
Bytes PrivatePacket(uint32_t frames, const std::string& timecode, const std::string& reel)
{
    Bytes p(188, 0);
    p[0] = 0x47;
    p[1] = 0x1F;
    p[2] = 0xFD;
    p[3] = 0x10;
    p[12] = uint8_t(frames >> 24);
    p[13] = uint8_t(frames >> 16);
    p[14] = uint8_t(frames >> 8);
    p[15] = uint8_t(frames);
    std::copy(timecode.begin(), timecode.end(), p.begin() + 16);
    std::copy(reel.begin(), reel.end(), p.begin() + 72);
    return p;
}

TEST(HdvPage, RowsMatchFfprobe)
{
    ASSERT_TRUE(kLocalePinnedTransportPages);
    for (const char* name : {"hdv.m2t", "hdv720.m2t"}) {
        SCOPED_TRACE(name);
        const props::PropRows rows = M2TRows(Media(name), name == std::string("hdv.m2t") ? 3 : 4);
        ASSERT_EQ(rows.size(), 22u);
        EXPECT_EQ(Value(rows, "Type:"), "MPEG-2 transport stream");
        EXPECT_EQ(Value(rows, "Subtype:"), name == std::string("hdv.m2t") ? "HDV2" : "HDV1");
        ExpectVideoAndAudioOfFfprobe(rows, Media(name), true);
        // No frame pack: no source rate; no private packet: no editor rows.
        EXPECT_EQ(Value(rows, "Source frame rate:"), "");
        EXPECT_EQ(Value(rows, "Prem Start timecode:"), "");
        EXPECT_EQ(Value(rows, "Prem Number of frames:"), "");
    }
    // ffmpeg keeps its clock references on the video PID: the HDV PIDs have none, so no duration.
    EXPECT_EQ(Value(M2TRows(Media("hdv.m2t")), "Duration:"), "");
    // The camera files of the HDV tests carry them.
    for (const char* name : {"hdv1080.m2t", "hdv1080_192.m2t", "hdv720.m2t"}) {
        const props::PropRows rows = M2TRows(Media(name));
        EXPECT_EQ(Value(rows, "Duration:"), WholeSeconds(FfProbe(Media(name)).format.value("duration").toString().toDouble()))
            << name;
    }
    EXPECT_EQ(Value(M2TRows(Media("hdv1080.m2t"), 7), "Subtype:"), "Unknown");
}

TEST(HdvPage, CameraPacketsWrittenIntoTheStream)
{
    const std::string dir = ScratchDir("hdvwritten");
    const Bytes original = ReadBytes(Media("hdv.m2t"));
    ASSERT_GT(original.size(), 1000000u);
    const auto [first, last] = FirstAndLastPcr(original);
    ASSERT_GT(last, first);

    Bytes ts;
    for (const Bytes& p : {PcrPacket(0x134, first), AuxPacket(4, 1, 0x49, false),
                           PrivatePacket(1234567, "01:02:03;04", "Tape 12")})
        ts.insert(ts.end(), p.begin(), p.end());
    ts.insert(ts.end(), original.begin(), original.end());
    const Bytes tail = PcrPacket(0x134, last);
    ts.insert(ts.end(), tail.begin(), tail.end());
    const std::string path = dir + "/written.m2t";
    WriteBytes(path, ts);

    const props::PropRows rows = M2TRows(path);
    // Rate and source rate come from the frame pack, and agree with what ffprobe decodes.
    EXPECT_EQ(Value(rows, "Frame rate:"), "29.9700");
    EXPECT_EQ(Value(rows, "Frame rate:"), RateText(FfProbe(path).Stream("video").value("r_frame_rate").toString()));
    EXPECT_EQ(Value(rows, "Source frame rate:"), "23.9760");
    EXPECT_EQ(Value(rows, "Frame type:"), "Interlaced");
    EXPECT_EQ(Value(rows, "Video size:"), "1440 x 1080");
    EXPECT_EQ(Value(rows, "Display aspect ratio:"), "16 x 9");
    EXPECT_EQ(Value(rows, "Profile/Level:"), "Main@High-1440");
    EXPECT_EQ(Value(rows, "Time zone:"), "+09:00\n");
    EXPECT_EQ(Value(rows, "Prem Start timecode:"), "01:02:03;04");
    EXPECT_EQ(Value(rows, "Prem Reel:"), "Tape 12");
    EXPECT_EQ(Value(rows, "Prem Number of frames:"), "1,234,567");
    EXPECT_EQ(Value(rows, "Duration:"), WholeSeconds(FfProbe(path).format.value("duration").toString().toDouble()));
    EXPECT_EQ(Value(rows, "Duration:"), WholeSeconds(double(last - first) / 90000.0));
    ExpectVideoAndAudioOfFfprobe(rows, path, true);

    // A progressive 25p pack, a half-hour zone west of UTC; the last private packet wins.
    ts = original;
    for (const Bytes& p : {AuxPacket(3, 3, 0xA3, true), PrivatePacket(1, "x", "first"), PrivatePacket(7, "", "second")})
        ts.insert(ts.begin(), p.begin(), p.end());
    WriteBytes(path, ts);
    const props::PropRows second = M2TRows(path);
    EXPECT_EQ(Value(second, "Frame rate:"), "25.0000");
    EXPECT_EQ(Value(second, "Source frame rate:"), "25.0000");
    EXPECT_EQ(Value(second, "Frame type:"), "Progressive");
    EXPECT_EQ(Value(second, "Time zone:"), "-00:30\n");
    EXPECT_EQ(Value(second, "Prem Reel:"), "first"); // inserted first, so it comes last in the file
    EXPECT_EQ(Value(second, "Prem Number of frames:"), "1");
}

TEST(HdvPage, AuxiliaryPacketsOfThe720Variant)
{
    const std::string dir = ScratchDir("hdv720zone");
    // The stream without its own auxiliary packets, and one of ours in front: byte 6 the length, a
    // 5-byte header, then DV packs from byte 12; the page reads them from byte 17.
    const Bytes original = ReadBytes(Media("hdv720.m2t"));
    Bytes ts;
    for (size_t i = 0; i + 188 <= original.size(); i += 188)
        if ((((original[i + 1] & 0x1F) << 8) | original[i + 2]) != 0xF02)
            ts.insert(ts.end(), original.begin() + long(i), original.begin() + long(i) + 188);
    Bytes aux(188, 0xFF);
    aux[0] = 0x47, aux[1] = 0x4F, aux[2] = 0x02, aux[3] = 0x10, aux[4] = 0, aux[5] = 0, aux[6] = 25;
    const uint8_t packs[] = {0x13, 0x00, 0x00, 0x00, 0x01, 0x14, 1, 2, 3, 4, 0x93, 0x22, 0x30, 0x45, 0x10};
    std::copy(std::begin(packs), std::end(packs), aux.begin() + 12);
    ts.insert(ts.begin(), aux.begin(), aux.end());
    WriteBytes(dir + "/zone.m2t", ts);
    const props::PropRows rows = M2TRows(dir + "/zone.m2t", 4);
    EXPECT_EQ(Value(rows, "Time zone:"), "-01:30\n");
    EXPECT_EQ(Value(rows, "Subtype:"), "HDV1");
    ExpectVideoAndAudioOfFfprobe(rows, dir + "/zone.m2t", true);
}

TEST(HdvPage, ScannerKeepsToThePacket)
{
    props::CM2TScanner scan(hdv::PacketFraming{188, 0});
    // A variable pack with a length of 0 ends the walk (it would never move on).
    Bytes payload{0, 0, 1, 0xBD, 0, 20, 0x48, 0x00, 0x44};
    scan.Packet(hdvtest::Packet(0x811, true, payload).data());
    EXPECT_FALSE(scan.Result().auxFound);
    // A frame pack whose byte 35 lies past the packet is not read.
    Bytes late(188, 0xFF);
    late[0] = 0x47, late[1] = 0x48, late[2] = 0x11, late[3] = 0x10;
    for (size_t i = 10; i < 160; i += 5) late[i] = 0x05; // fixed packs stepping the walk towards the end
    late[160] = 0x44;
    scan.Packet(late.data());
    EXPECT_FALSE(scan.Result().auxFound);
    // An adaptation field longer than the packet leaves nothing to read.
    Bytes long_(188, 0x44);
    long_[0] = 0x47, long_[1] = 0x48, long_[2] = 0x11, long_[3] = 0x30, long_[4] = 200;
    scan.Packet(long_.data());
    Bytes video = long_;
    video[1] = 0x48, video[2] = 0x10;
    scan.Packet(video.data());
    EXPECT_FALSE(scan.Result().auxFound);
    EXPECT_FALSE(scan.Result().sequenceFound);
    // 720 packs: a found sync position near the end of the slot leaves no room for any pack.
    props::CM2TScanner odd(hdv::PacketFraming{188, 180});
    Bytes aux(188, 0x93);
    aux[0] = 0x47, aux[1] = 0x4F, aux[2] = 0x02, aux[3] = 0x10;
    odd.Packet(aux.data());
    EXPECT_EQ(odd.Result().zone, 0xFF);
    props::CM2TScanner even(hdv::PacketFraming{188, 0});
    even.Packet(aux.data());
    EXPECT_EQ(even.Result().zone, 0x93);
}

// ---- AVCHD

// A copy of an M2TS of 192-byte packets with null packets added until it holds `size` bytes.
std::string PadWithNullPackets(const std::string& from, const std::string& to, size_t size)
{
    Bytes b = ReadBytes(from);
    while (b.size() < size) {
        Bytes p(192, 0xFF);
        std::fill(p.begin(), p.begin() + 4, 0);
        p[4] = 0x47, p[5] = 0x1F, p[6] = 0xFF, p[7] = 0x10;
        b.insert(b.end(), p.begin(), p.end());
    }
    WriteBytes(to, b);
    return to;
}

TEST(AvchdPages, RowsMatchFfprobe)
{
    const std::string dir = ScratchDir("avchdrows");
    // The short LPCM clips padded past the stream summary's least read.
    const std::string lpcm2 = PadWithNullPackets(Media("avchd_lpcm2.m2ts"), dir + "/lpcm2.m2ts", 400000);
    const std::string lpcm6 = PadWithNullPackets(Media("avchd_lpcm6.m2ts"), dir + "/lpcm6.m2ts", 800000);
    EXPECT_EQ(AvcRows(Media("avchd_lpcm2.m2ts")).general.size(), 12u); // below it: labels only
    for (const std::string& path : {Media("avchd.m2ts"), lpcm2}) {
        SCOPED_TRACE(path);
        const AvcPages p = AvcRows(path);
        EXPECT_FALSE(p.page);
        ASSERT_EQ(p.general.size(), 19u);
        EXPECT_EQ(Value(p.general, "Type:"), "BDAV MPEG-2 transport stream");
        EXPECT_EQ(Value(p.general, "Subtype:"), "AVCHD");
        ExpectVideoAndAudioOfFfprobe(p.general, path, false);
        EXPECT_EQ(Value(p.general, "Time zone:"), "");
        EXPECT_EQ(Value(p.general, "Camera:"), "");
        // ffmpeg's program map names its video PID as the clock's: the duration is the stream's.
        EXPECT_EQ(Value(p.general, "Duration:"), WholeSeconds(FfProbe(path).format.value("duration").toString().toDouble()));
    }
    // Six channels are not the 960-byte stereo frames the probe takes: no audio values.
    const AvcPages six = AvcRows(lpcm6);
    ASSERT_EQ(six.general.size(), 19u);
    EXPECT_EQ(Value(six.general, "Video size:"), "320 x 240");
    EXPECT_EQ(Value(six.general, "Audio format:"), "");
    EXPECT_EQ(Value(six.general, "Channels:"), "");
    EXPECT_TRUE(HasLabel(six.general, "Audio bit rate:"));

    // With the cameras' clock references the duration and the bit rate are there.
    const std::string timed = dir + "/timed.m2ts";
    WriteBytes(timed, vokt::test::AddPcrPackets(ReadBytes(Media("avchd.m2ts"))));
    const AvcPages t = AvcRows(timed);
    const double seconds = FfProbe(timed).format.value("duration").toString().toDouble();
    EXPECT_EQ(Value(t.general, "Duration:"), WholeSeconds(seconds));
    const int64_t whole = int64_t(seconds + 0.5);
    QString rate;
    FormatGroupedFloat(rate, float(FileSize(timed)) * 8.0f / float(whole) / 1000000.0f, 2);
    EXPECT_EQ(Value(t.general, "Bitrate:"), rate + " Mbps");
    ExpectVideoAndAudioOfFfprobe(t.general, timed, false);
}

TEST(AvchdPages, ClipsOfOtherMultiplexersFollowTheirProgramTables)
{
    const std::string dir = ScratchDir("avchdforeign");
    for (const avchdtest::ForeignPidLayout& layout : avchdtest::kForeignPidLayouts) {
        SCOPED_TRACE(layout.name);
        const std::string clip = dir + "/clip.m2ts";
        // A height of whole macroblocks: the page shows the coded size.
        ASSERT_EQ(avchdtest::MakeForeignPidClip(clip, layout, "1280x720"), 0);
        const AvcPages p = AvcRows(clip);
        ASSERT_EQ(p.general.size(), 19u);
        EXPECT_EQ(Value(p.general, "Audio format:"), layout.lpcm ? "LPCM" : "AC-3");
        ExpectVideoAndAudioOfFfprobe(p.general, clip, false);
        EXPECT_EQ(Value(p.general, "Duration:"), WholeSeconds(FfProbe(clip).format.value("duration").toString().toDouble()));
    }
    // Camera metadata on FFmpeg's video PID with the clock on the video packets: the fix and the camera.
    const std::string gps = MdpmClip(dir, "gps.m2ts", GpsEntries(2, 2), false);
    ASSERT_FALSE(gps.empty());
    const AvcPages p = AvcRows(gps);
    EXPECT_TRUE(p.page);
    EXPECT_EQ(Value(p.general, "Camera:"), "Sony HDR-CX550V");
    EXPECT_EQ(Value(p.geo, "Latitude:"), QString::fromUtf8("48\u00B0 7' 2.3\" N"));
}

TEST(AvchdPages, CameraMetadataAndGpsFix)
{
    const std::string dir = ScratchDir("avchdgps");
    const std::string clip = MdpmClip(dir, "gps.m2ts", GpsEntries(2, 2));
    ASSERT_FALSE(clip.empty());
    for (int format : {1, 2, 3, 0}) {
        const AvcPages p = AvcRows(clip, format);
        ASSERT_TRUE(p.page);
        EXPECT_EQ(Value(p.general, "Camera:"), "Sony HDR-CX550V");
        EXPECT_EQ(Value(p.general, "Time zone:"), "+09:00\n");
        EXPECT_EQ(Value(p.geo, "Latitude:"), QString::fromUtf8("48\u00B0 7' 2.3\" N"));
        EXPECT_EQ(Value(p.geo, "Longitude:"), QString::fromUtf8("11\u00B0 31' 0.0\" E"));
        EXPECT_EQ(Value(p.geo, "Altitude:"), "52.0 m");
        EXPECT_EQ(Value(p.geo, "Speed:"), "22.4 km/h");
        EXPECT_EQ(Value(p.geo, "Track:"), QString::fromUtf8("84.4\u00B0 true"));
        EXPECT_EQ(Value(p.geo, "Image Direction:"), QString::fromUtf8("90.0\u00B0 magnetic"));
        EXPECT_EQ(Value(p.geo, "GPS Time:"), "12:00:05.000 UTC");
        static const char* dates[] = {"", "12/06/2023", "06/12/2023", "2023-06-12"};
        EXPECT_TRUE(HasLabel(p.geo, "GPS Date:"));
        EXPECT_EQ(Value(p.geo, "GPS Date:"), dates[format]);
    }
    // exiftool reads the same maker, zone and fix from the stream.
    EXPECT_EQ(ExifTool(clip, "Make", false, true), "Sony");
    const AvcPages p = AvcRows(clip);
    EXPECT_EQ(Value(p.geo, "Latitude:"), CoordinateOf(ExifTool(clip, "GPSLatitude", true, true).toDouble(), 'N', 'S'));
    EXPECT_EQ(Value(p.geo, "Longitude:"), CoordinateOf(ExifTool(clip, "GPSLongitude", true, true).toDouble(), 'E', 'W'));
    EXPECT_EQ(Value(p.geo, "Altitude:"), QString::asprintf("%.1f m", ExifTool(clip, "GPSAltitude", true, true).toDouble()));
    EXPECT_TRUE(ExifTool(clip, "DateTimeOriginal", false, true).endsWith("+09:00"));
    ExpectVideoAndAudioOfFfprobe(p.general, clip, false);
    EXPECT_EQ(Value(p.general, "Duration:"), WholeSeconds(FfProbe(clip).format.value("duration").toString().toDouble()));

    // A fix of version 2.1: no page, the camera values still reach the general page.
    const std::string v21 = MdpmClip(dir, "v21.m2ts", GpsEntries(2, 1));
    const AvcPages old = AvcRows(v21);
    EXPECT_FALSE(old.page);
    EXPECT_EQ(Value(old.general, "Camera:"), "Sony HDR-CX550V");

    // Another maker's model tags are not read.
    auto entries = GpsEntries(2, 2);
    for (auto& e : entries)
        if (e.tag == 0xE0) e = {0xE0, 0x10, 0x11, 0, 0};
    const AvcPages canon = AvcRows(MdpmClip(dir, "canon.m2ts", entries));
    EXPECT_EQ(Value(canon.general, "Camera:"), "Canon");

    // Only a latitude: the scan runs to its end without a page.
    entries = GpsEntries(2, 2);
    std::erase_if(entries, [](const auto& e) { return e.tag >= 0xB5 && e.tag <= 0xB8; });
    EXPECT_FALSE(AvcRows(MdpmClip(dir, "lat.m2ts", entries)).page);

    // The fix only after 30 seconds of stream time: no page; within 30 seconds it is found. The
    // reference is set by clock packets in front, the stream's own clock counts from it.
    const uint64_t start = FirstAndLastPcr(ReadBytes(clip), 192, 4).first;
    for (const auto& [seconds, page] : {std::pair<uint64_t, bool>{31, false}, {29, true}}) {
        Bytes b = ReadBytes(clip);
        Bytes lead(4, 0);
        const Bytes p = PcrPacket(0x1001, (start + (uint64_t(1) << 33) - seconds * 90000) & ((uint64_t(1) << 33) - 1));
        lead.insert(lead.end(), p.begin(), p.end());
        b.insert(b.begin(), lead.begin(), lead.end());
        WriteBytes(dir + "/lead.m2ts", b);
        EXPECT_EQ(AvcRows(dir + "/lead.m2ts").page, page) << seconds;
    }
}

TEST(AvchdPages, PacketLayouts)
{
    // 192-byte packets with a timestamp header; a stream with garbage in front found by the search,
    // whose first sync byte belongs to a packet that began before the file.
    const Bytes m2ts = ReadBytes(Media("avchd.m2ts"));
    props::AvcLayout layout;
    ASSERT_TRUE(props::FindAvcLayout(m2ts, 375, layout));
    EXPECT_EQ(layout.packetSize, 192u);
    EXPECT_EQ(layout.syncOffset, 4u);
    EXPECT_EQ(layout.firstPacket, 0);

    Bytes shifted(m2ts.begin() + 100, m2ts.end()); // cut inside a packet: the first sync byte is at 96
    ASSERT_TRUE(props::FindAvcLayout(shifted, 375, layout));
    EXPECT_EQ(layout.packetSize, 192u);
    EXPECT_EQ(layout.firstPacket, 92);
    Bytes early(m2ts.begin() + 2, m2ts.end()); // the first sync byte at 2: its packet began before the file
    ASSERT_TRUE(props::FindAvcLayout(early, 375, layout));
    EXPECT_EQ(layout.firstPacket, 190);
    const std::string dir = ScratchDir("avchdlayout");
    WriteBytes(dir + "/early.m2ts", early);
    const AvcPages p = AvcRows(dir + "/early.m2ts");
    EXPECT_EQ(Value(p.general, "Audio format:"), "AC-3");
    EXPECT_EQ(Value(p.general, "Video size:"), "1920 x 1080");

    // Packets of 204 bytes: found by the general page's search, but longer than the scan takes.
    Bytes wide;
    for (size_t i = 4; i + 188 <= m2ts.size(); i += 192) {
        wide.insert(wide.end(), 16, 0x00);
        wide.insert(wide.end(), m2ts.begin() + long(i), m2ts.begin() + long(i) + 188);
    }
    ASSERT_TRUE(props::FindAvcLayout(wide, 375, layout));
    EXPECT_EQ(layout.packetSize, 204u);
    EXPECT_FALSE(props::FindAvcLayout(wide, props::kAvcGpsMaxSearchLength, layout));
}

TEST(AvchdPages, CameraFixtures)
{
    VOKT_REQUIRE_FIXTURE(canon, "avchd/canon_fxp_7packets.mts");
    const std::string dir = ScratchDir("avchdfixtures");
    // Below the pages' minimum reads: labels only, no geotagging page.
    AvcPages small = AvcRows(canon);
    EXPECT_FALSE(small.page);
    EXPECT_TRUE(LabelsOnly(small.general));
    EXPECT_EQ(small.general.size(), 12u);

    // Extended with continuation packets of the video PID and null packets past the minimums.
    auto extend = [&](const std::string& path, const std::string& out) {
        Bytes b = ReadBytes(path);
        const Bytes head(b.begin(), b.begin() + 4);
        for (int i = 0; i < 14; ++i) {
            Bytes p(192, 0xFF);
            std::copy(head.begin(), head.end(), p.begin());
            p[4] = 0x47, p[5] = 0x10, p[6] = 0x11, p[7] = uint8_t(0x10 | (i & 0x0F));
            b.insert(b.end(), p.begin(), p.end());
        }
        while (b.size() < 400000) {
            Bytes p(192, 0xFF);
            std::copy(head.begin(), head.end(), p.begin());
            p[4] = 0x47, p[5] = 0x1F, p[6] = 0xFF, p[7] = 0x10;
            b.insert(b.end(), p.begin(), p.end());
        }
        WriteBytes(out, b);
        return out;
    };
    const std::string big = extend(canon, dir + "/canon.mts");
    const AvcPages p = AvcRows(big);
    EXPECT_FALSE(p.page);
    EXPECT_EQ(Value(p.general, "Camera:"), ExifTool(canon, "Make", false, true));
    EXPECT_EQ(Value(p.general, "Camera:"), "Canon");
    const QString original = ExifTool(canon, "DateTimeOriginal", false, true);
    ASSERT_GE(original.size(), 6);
    EXPECT_EQ(Value(p.general, "Time zone:"), original.right(6) + "\n");
    EXPECT_EQ(Value(p.general, "Audio format:"), "AC-3");
    EXPECT_EQ(Value(p.general, "Audio bit rate:"), ExifTool(canon, "AudioBitrate", false, true));
    EXPECT_EQ(Value(p.general, "Audio sampling:"), props::AudioSamplingText(ExifTool(canon, "AudioSampleRate", false, true).toInt()));
    EXPECT_EQ(Value(p.general, "Channels:").section(' ', 0, 0), ExifTool(canon, "AudioChannels", true, true));
    EXPECT_EQ(Value(p.general, "Video size:"), ExifTool(canon, "ImageWidth", true) + " x " + ExifTool(canon, "ImageHeight", true));

    if (const std::string pana = vokt::test::Fixture("avchd/panasonic_hmc151_42packets.MTS"); !pana.empty()) {
        EXPECT_TRUE(LabelsOnly(AvcRows(pana).general));
        const AvcPages q = AvcRows(extend(pana, dir + "/pana.mts"));
        EXPECT_EQ(Value(q.general, "Camera:"), "Panasonic");
        EXPECT_EQ(Value(q.general, "Time zone:"), "+00:00\n");
        EXPECT_EQ(Value(q.general, "Video size:"), ExifTool(pana, "ImageWidth", true) + " x " + ExifTool(pana, "ImageHeight", true));
        EXPECT_EQ(Value(q.general, "Audio format:"), ""); // no audio packet in the file
    }
}

} // namespace

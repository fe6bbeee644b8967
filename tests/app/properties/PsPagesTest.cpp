// The program-stream pages on real files: a DVD VOB with AC-3, a camera MOD with MPEG audio and an NTSC
// stream with LPCM, every row against ffprobe; the camera records no tool reads (ARI_DATA with the time
// zone and a GPS fix, MVI_DATA with the camera's name, the name in private stream 2) written into copies
// and read back; the rules that decide the geotagging page; the duration's two sources.
#include <gtest/gtest.h>

#include <cstring>

#include "app/properties/FilePropPS.h"
#include "app/properties/PSPropScan.h"
#include "tests/app/properties/PropTestMedia.h"
#include "tests/app/properties/PropTestSupport.h"

using namespace proptest;
using vokt::test::Media;
using vokt::test::ScratchDir;

namespace {

const bool kLocalePinnedPsPages = [] {
    setenv("LC_ALL", "C.UTF-8", 1);
    return true;
}();

using proptest::kPack;

props::PropRows PsRows(const std::string& path)
{
    OpenFile f(path);
    CFilePropPS page;
    page.m_hFile = f.get();
    page.m_graphKind = 6;
    return page.ReadRows();
}

struct PsGeo {
    bool page = false;
    props::PropRows rows;
};

PsGeo PsGeoRows(const std::string& path, int dateFormat = 3)
{
    OpenFile f(path);
    CFilePropPSGPS geo;
    geo.m_hFile = f.get();
    geo.m_dateFormat = dateFormat;
    PsGeo out;
    out.page = geo.Scan();
    out.rows = geo.ReadRows();
    return out;
}

TEST(PsPages, RowsMatchFfprobe)
{
    ASSERT_TRUE(kLocalePinnedPsPages);
    struct Case {
        const char* name;
        const char* format;
    } const cases[] = {{"ps.vob", "AC-3"}, {"ps_mp2.mod", "MPEG-1 Layer 2"}, {"ps_lpcm.mpg", "LPCM"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Media(c.name);
        const props::PropRows rows = PsRows(path);
        ASSERT_EQ(rows.size(), 18u);
        const Probe p = FfProbe(path);
        const QJsonObject v = p.Stream("video"), a = p.Stream("audio");
        EXPECT_EQ(Value(rows, "Type:"), "MPEG-2 program stream");
        EXPECT_EQ(Value(rows, "Subtype:"), "2048 byte packets");
        EXPECT_EQ(Value(rows, "Profile/Level:"), v.value("profile").toString() + "@" +
                                                     (v.value("level").toInt() == 8 ? "Main" : "?"));
        EXPECT_EQ(Value(rows, "Size:"), SizeOf(path));
        EXPECT_EQ(Value(rows, "Duration:"), WholeSeconds(p.format.value("duration").toString().toDouble()));
        EXPECT_FALSE(HasLabel(rows, "Bitrate:"));
        EXPECT_EQ(Value(rows, "Frame rate:"), RateText(v.value("r_frame_rate").toString()));
        EXPECT_EQ(Value(rows, "Video size:"), QString("%1 x %2").arg(v.value("width").toInt()).arg(v.value("height").toInt()));
        EXPECT_EQ(Value(rows, "Display aspect ratio:"), v.value("display_aspect_ratio").toString().replace(':', " x "));
        // The sequence's own flag: mediainfo reads it from the same extension.
        const QString scan = MediaInfo(path, "Video;%ScanType%");
        EXPECT_EQ(Value(rows, "Frame type:"), scan == "Progressive" ? "Progressive" : "Interlaced") << scan.toStdString();

        EXPECT_EQ(Value(rows, "Audio format:"), c.format);
        EXPECT_EQ(Value(rows, "Audio sampling:"), props::AudioSamplingText(a.value("sample_rate").toString().toInt()));
        EXPECT_EQ(Value(rows, "Channels:").section(' ', 0, 0), QString::number(a.value("channels").toInt()));
        if (a.value("codec_name").toString() == "pcm_dvd") {
            EXPECT_EQ(Value(rows, "Bits per sample:"), a.value("bits_per_raw_sample").toString());
            EXPECT_FALSE(HasLabel(rows, "Audio bit rate:"));
        } else {
            EXPECT_EQ(Value(rows, "Audio bit rate:"), QString("%1 kbps").arg(a.value("bit_rate").toString().toInt() / 1000));
        }
        // ffmpeg writes no camera records.
        EXPECT_EQ(Value(rows, "Time zone:"), "");
        EXPECT_EQ(Value(rows, "Camera:"), "");
        EXPECT_FALSE(PsGeoRows(path).page);
    }
}

TEST(PsPages, AudioOtherThanMpeg1GivesNoValues)
{
    // MPEG-2 audio at half rates (ffprobe reads it as mp2 at 24 kHz): the probe stops at it.
    const std::string dir = ScratchDir("psmpeg2audio");
    const std::string out = dir + "/lsf.mod";
    int rc = 0;
    vokt::test::RunCommand("ffmpeg -nostdin -hide_banner -loglevel error -y -i " + ShellQuoted(Media("ps_mp2.mod")) +
                               " -map 0 -c:v copy -c:a mp2 -ar 24000 -b:a 64k -f vob " + ShellQuoted(out) + " 2>&1",
                           &rc);
    ASSERT_EQ(rc, 0);
    const QJsonObject a = FfProbe(out).Stream("audio");
    ASSERT_EQ(a.value("codec_name").toString(), "mp2");
    ASSERT_EQ(a.value("sample_rate").toString(), "24000");
    const props::PropRows rows = PsRows(out);
    ASSERT_EQ(rows.size(), 18u);
    for (const char* label : {"Audio format:", "Audio sampling:", "Audio bit rate:", "Channels:"})
        EXPECT_EQ(Value(rows, label), "") << label;
    EXPECT_EQ(Value(rows, "Video size:"), "720 x 576"); // the video is read all the same
}

TEST(PsPages, CameraRecordsWrittenIntoTheStream)
{
    const std::string dir = ScratchDir("pscamera");
    const Bytes original = ReadBytes(Media("ps.vob"));
    const uint64_t base = ScrBase(original.data());
    const Bytes ari = MakePack(original, base, 0xBD, AriPayload(0x21C, 2, 2));
    const Bytes mvi = MakePack(original, base, 0xBD, MviPayload("ABC", "XYZ"));
    const std::string path = WithPacks(Media("ps.vob"), dir + "/camera.vob", {mvi, ari});

    const props::PropRows rows = PsRows(path);
    ASSERT_EQ(rows.size(), 18u);
    EXPECT_EQ(Value(rows, "Time zone:"), "+09:00");
    EXPECT_EQ(Value(rows, "Camera:"), "ABC XYZ");
    // The records change none of the stream's values.
    const props::PropRows plain = PsRows(Media("ps.vob"));
    for (const char* label : {"Profile/Level:", "Duration:", "Frame rate:", "Frame type:", "Video size:",
                              "Display aspect ratio:", "Audio format:", "Audio sampling:", "Channels:"})
        EXPECT_EQ(Value(rows, label), Value(plain, label)) << label;
    EXPECT_EQ(Value(rows, "Size:"), SizeOf(path));
    EXPECT_EQ(FfProbe(path).Stream("video").value("width").toInt(), 720); // still a stream the tools read

    static const char* dates[] = {"", "12/06/2023", "06/12/2023", "2023-06-12"};
    for (int format : {0, 1, 2, 3}) {
        const PsGeo geo = PsGeoRows(path, format);
        ASSERT_TRUE(geo.page);
        ASSERT_EQ(geo.rows.size(), 10u);
        EXPECT_EQ(Value(geo.rows, "Latitude:"), QString::fromUtf8("48\u00B0 7' 2.3\" N"));
        EXPECT_EQ(Value(geo.rows, "Longitude:"), QString::fromUtf8("11\u00B0 31' 0.0\" W"));
        EXPECT_EQ(Value(geo.rows, "Altitude:"), "-52.0 m");
        EXPECT_EQ(Value(geo.rows, "Speed:"), "22.0 km/h");
        EXPECT_EQ(Value(geo.rows, "Track:"), QString::fromUtf8("84.4\u00B0 magnetic"));
        EXPECT_TRUE(HasLabel(geo.rows, "Image Direction:"));
        EXPECT_EQ(Value(geo.rows, "Image Direction:"), "");
        EXPECT_EQ(Value(geo.rows, "GPS Time:"), "12:00:05.100 UTC");
        EXPECT_EQ(Value(geo.rows, "GPS Date:"), dates[format]);
    }

    // Time zones west of UTC (the 12-bit two's complement), and a record that keeps none.
    struct Zone {
        uint16_t value;
        const char* text;
    } const zones[] = {{0xDE4, "-09:00"}, {0xFE2, "-00:30"}, {0xFFFF, ""}};
    for (const Zone& z : zones) {
        const std::string p = WithPacks(Media("ps.vob"), dir + "/zone.vob", {MakePack(original, base, 0xBD, AriPayload(z.value))});
        EXPECT_EQ(Value(PsRows(p), "Time zone:"), z.text) << z.value;
        EXPECT_FALSE(PsGeoRows(p).page) << "no fix in the record";
    }

    // The name a camera keeps in private stream 2: the text up to its first blank.
    Bytes name(64, 0);
    name[0] = 'P';
    std::memcpy(name.data() + 28, "DCR DVD", 7);
    const Bytes mod = ReadBytes(Media("ps_mp2.mod"));
    const std::string p2 = WithPacks(Media("ps_mp2.mod"), dir + "/name.mod", {MakePack(mod, ScrBase(mod.data()), 0xBF, name)});
    EXPECT_EQ(Value(PsRows(p2), "Camera:"), "DCR");
    // A name beginning with a blank is not taken.
    name[28] = ' ';
    const std::string blank = WithPacks(Media("ps_mp2.mod"), dir + "/blank.mod", {MakePack(mod, ScrBase(mod.data()), 0xBF, name)});
    EXPECT_EQ(Value(PsRows(blank), "Camera:"), "");
}

TEST(PsPages, GeotaggingPageOnlyForAVersion22FixWithinThirtySeconds)
{
    const std::string dir = ScratchDir("psgps");
    const Bytes original = ReadBytes(Media("ps.vob"));
    const uint64_t base = ScrBase(original.data());
    // A version 2.1 fix ends the scan without a page.
    const std::string v21 = WithPacks(Media("ps.vob"), dir + "/v21.vob", {MakePack(original, base, 0xBD, AriPayload(0x21C, 2, 1))});
    EXPECT_FALSE(PsGeoRows(v21).page);
    EXPECT_EQ(Value(PsRows(v21), "Time zone:"), "+09:00");

    // A GPS date not ended by a zero byte is not shown: the page has no date row.
    Bytes undated = AriPayload(0x21C, 2, 2);
    undated[347] = '1';
    const PsGeo noDate =
        PsGeoRows(WithPacks(Media("ps.vob"), dir + "/undated.vob", {MakePack(original, base, 0xBD, undated)}));
    ASSERT_TRUE(noDate.page);
    EXPECT_EQ(noDate.rows.size(), 9u);
    EXPECT_FALSE(HasLabel(noDate.rows, "GPS Date:"));
    EXPECT_EQ(Value(noDate.rows, "GPS Time:"), "12:00:05.100 UTC");

    // A pack in front sets the reference clock; the fix follows at the stream's own clock.
    for (const auto& [seconds, page] : {std::pair<uint64_t, bool>{31, false}, {29, true}}) {
        Bytes b = ReadBytes(Media("ps.vob"));
        const Bytes lead = MakePack(original, base + (uint64_t(1) << 33) - seconds * 90000, 0xBE, {});
        const Bytes ari = MakePack(original, base, 0xBD, AriPayload(0x21C, 2, 2));
        b.insert(b.begin() + long(kPack), ari.begin(), ari.end());
        b.insert(b.begin(), lead.begin(), lead.end());
        WriteBytes(dir + "/late.vob", b);
        EXPECT_EQ(PsGeoRows(dir + "/late.vob").page, page) << seconds;
    }

    // A record pushed by a long system header to run past its pack is not read; the next one is.
    Bytes cut = MakePack(original, base, 0xBD, {});
    const size_t system = 1680;
    const uint8_t head[] = {0, 0, 1, 0xBB, uint8_t(system >> 8), uint8_t(system & 0xFF)};
    std::copy(std::begin(head), std::end(head), cut.begin() + 14);
    const Bytes record = MakePack(original, base, 0xBD, AriPayload(0x21C, 2, 2));
    std::copy(record.begin() + 14, record.begin() + long(kPack - system - 6), cut.begin() + long(14 + 6 + system));
    EXPECT_FALSE(PsGeoRows(WithPacks(Media("ps.vob"), dir + "/edge.vob", {cut})).page);
    EXPECT_TRUE(PsGeoRows(WithPacks(Media("ps.vob"), dir + "/edge2.vob", {cut, record})).page);
}

TEST(PsPages, DurationFromGopTimeCodesOrClockReferences)
{
    // The GOP time codes of ps.vob start at 00:00:10:00 (its time code): the duration is the span of
    // time codes plus the video packs after the last GOP header.
    const Bytes vob = ReadBytes(Media("ps.vob"));
    props::PSProperties r;
    ASSERT_TRUE(props::ScanPsStart(vob, r));
    EXPECT_EQ((r.firstGop >> 13) & 0x3F, 10u);
    EXPECT_TRUE(r.sequenceFound);
    EXPECT_TRUE(r.extensionFound);
    bool done = false;
    ASSERT_TRUE(props::ScanPsEndBlock(vob, true, r, done));
    EXPECT_TRUE(done);
    EXPECT_GT(r.videoPacksAtEnd, 0);
    EXPECT_GE(props::PsDurationMs(r), 1000);

    // Without the last GOP header the clocks give the duration.
    props::PSProperties noGop = r;
    noGop.firstGop = noGop.lastGop = 0;
    noGop.videoPacksAtEnd = 0;
    const int64_t byClock = props::PsDurationMs(noGop);
    const auto [first, last] = [&] {
        return std::pair<uint64_t, uint64_t>{props::PsScr(vob.data()), props::PsScr(vob.data() + vob.size() - kPack)};
    }();
    EXPECT_EQ(byClock, int64_t((last - first) / 27000));
    // A clock that wrapped past 2^33 still counts forward.
    noGop.firstScr = ((uint64_t(1) << 33) - 90000) * 300;
    noGop.lastScr = 90000 * 300;
    EXPECT_EQ(props::PsDurationMs(noGop), 2000);

    // A stream cut in the middle: its last GOP header is an earlier one, and the duration follows it.
    const std::string dir = ScratchDir("psduration");
    Bytes half(vob.begin(), vob.begin() + long(vob.size() / 2 / kPack * kPack));
    WriteBytes(dir + "/half.vob", half);
    const props::PropRows rows = PsRows(dir + "/half.vob");
    EXPECT_EQ(Value(rows, "Duration:"), WholeSeconds(FfProbe(dir + "/half.vob").format.value("duration").toString().toDouble()));
}

} // namespace

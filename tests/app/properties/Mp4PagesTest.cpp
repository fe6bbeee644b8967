// The MP4 and MOV pages on real files: H.264, MPEG-4 Part 2 and MPEG-2 video with AAC and PCM audio,
// clips cut without re-encoding, every row against ffprobe and exiftool; the movie's time zone and rotation and a 1088-line stream in
// remuxed copies; the geotagging page from the NMEA track, the movie's location or neither; the phone
// fixture.
#include <gtest/gtest.h>

#include "app/properties/FilePropMP4.h"
#include "foundation/Timecode.h"
#include "tests/app/properties/PropTestSupport.h"

using namespace proptest;
using vokt::test::Media;
using vokt::test::ScratchDir;

namespace {

const bool kLocalePinnedMp4Pages = [] {
    setenv("LC_ALL", "C.UTF-8", 1);
    return true;
}();

props::PropRows Mp4Rows(const std::string& path)
{
    OpenFile f(path);
    CFilePropMP4 page;
    page.m_hFile = f.get();
    return page.ReadRows();
}

struct Mp4Geo {
    bool page = false;
    props::PropRows rows;
};

Mp4Geo Mp4GeoRows(const std::string& path, int dateFormat = 3)
{
    OpenFile f(path);
    CFilePropMP4GPS geo;
    geo.m_hFile = f.get();
    geo.m_dateFormat = dateFormat;
    Mp4Geo out;
    out.page = geo.ReadFix();
    out.rows = geo.ReadRows();
    return out;
}

// A coordinate text `%d° %d' %.1f" N` close to decimal degrees (the text rounds to a tenth of a second, exiftool to 1e-5 degrees).
void ExpectCoordinateNear(const QString& text, double degrees, char positive, char negative)
{
    int d = 0, m = 0;
    double s = 0;
    char letter = 0;
    ASSERT_EQ(std::sscanf(text.toUtf8().constData(), "%d\u00B0 %d' %lf\" %c", &d, &m, &s, &letter), 4) << text.toStdString();
    EXPECT_EQ(letter, degrees >= 0 ? positive : negative);
    EXPECT_NEAR(d + m / 60.0 + s / 3600.0, std::fabs(degrees), 0.12 / 3600.0) << text.toStdString();
}

// A copy made by ffmpeg without re-encoding, with extra output options.
std::string Remux(const std::string& from, const std::string& to, const std::string& options)
{
    int rc = 0;
    vokt::test::RunCommand("ffmpeg -nostdin -hide_banner -loglevel error -y " + options.substr(0, options.find('|')) +
                               " -i " + ShellQuoted(from) + " -c copy " + options.substr(options.find('|') + 1) + " " +
                               ShellQuoted(to) + " 2>&1",
                           &rc);
    return rc == 0 ? to : std::string();
}

// Every row of the general page against ffprobe, and the camera and rotation against exiftool.
void ExpectRowsOfTheTools(const props::PropRows& rows, const std::string& path)
{
    ASSERT_EQ(rows.size(), 21u);
    const Probe p = FfProbe(path);
    const QJsonObject v = p.Stream("video"), a = p.Stream("audio");
    EXPECT_EQ(Value(rows, "Type:"), "MP4");
    const QString codec = v.value("codec_name").toString();
    EXPECT_EQ(Value(rows, "Subtype:"), codec == "h264" ? "H.264/AVC" : codec == "mpeg4" ? "MPEG-4 Part 2" : "MPEG-2");
    const int level = v.value("level").toInt();
    QString profile = v.value("profile").toString().remove("Constrained ").remove(" Profile");
    if (codec == "mpeg2video") { EXPECT_EQ(Value(rows, "Profile/Level:"), profile + (level == 8 ? "@Main" : "@?")); }
    else if (codec == "h264") EXPECT_EQ(Value(rows, "Profile/Level:"), profile + QString::asprintf("@L%d.%d", level / 10, level % 10));
    else EXPECT_EQ(Value(rows, "Profile/Level:"), profile + QString::asprintf("@L%d", level));

    EXPECT_EQ(Value(rows, "Size:"), SizeOf(path));
    const double seconds = p.format.value("duration").toString().toDouble();
    EXPECT_EQ(Value(rows, "Duration:"), WholeSeconds(seconds));
    const int64_t whole = int64_t(seconds + 0.5);
    QString rate;
    if (whole > 0) FormatGroupedFloat(rate, float(FileSize(path)) * 8.0f / float(whole) / 1000000.0f, 2);
    EXPECT_EQ(Value(rows, "Bitrate:"), whole > 0 ? rate + " Mbps" : QString());
    // The frames the movie presents, as ffprobe counts them decoding it (a cut clip stores more).
    QString frames;
    FormatGroupedUInt64(frames, std::stoull("0" + vokt::test::RunCommand("ffprobe -v error -select_streams v:0 "
                                                                          "-count_frames -show_entries stream=nb_read_frames "
                                                                          "-of csv=p=0 " + ShellQuoted(path))));
    EXPECT_EQ(Value(rows, "Number of frames:"), frames);
    EXPECT_EQ(Value(rows, "Frame rate:"), RateText(v.value("r_frame_rate").toString()));
    const QString order = v.value("field_order").toString();
    if (order == "progressive" || order == "tt" || order == "bb") {
        EXPECT_EQ(Value(rows, "Frame type:"), order == "progressive" ? "Progressive" : "Interlaced") << order.toStdString();
    }
    // The picture's own size (the stream's cropping applied), as ffprobe reads it, and the shape from it.
    EXPECT_EQ(Value(rows, "Video size:"), QString("%1 x %2").arg(v.value("width").toInt()).arg(v.value("height").toInt()));
    EXPECT_EQ(Value(rows, "Display aspect ratio:"), v.value("display_aspect_ratio").toString().replace(':', " x "));
    EXPECT_EQ(Value(rows, "Rotation:"), ExifTool(path, "Rotation", true) + " deg");

    if (a.isEmpty()) {
        for (const char* label : {"Audio format:", "Audio sampling:", "Audio bit rate:", "Channels:"})
            EXPECT_EQ(Value(rows, label), "") << label;
    } else {
        const QString audio = a.value("codec_name").toString();
        const bool pcm = audio.startsWith("pcm_");
        EXPECT_EQ(Value(rows, "Audio format:"), pcm ? "LPCM" : audio == "aac" ? "AAC" : "AC-3");
        EXPECT_EQ(Value(rows, "Audio sampling:"), props::AudioSamplingText(a.value("sample_rate").toString().toInt()));
        if (pcm) { EXPECT_EQ(Value(rows, "Bits per sample:"), QString::number(a.value("bits_per_sample").toInt())); }
        else EXPECT_EQ(Value(rows, "Audio bit rate:"), QString("%1 kbps").arg(a.value("bit_rate").toString().toInt() / 1000));
        EXPECT_EQ(Value(rows, "Channels:").section(' ', 0, 0), QString::number(a.value("channels").toInt()));
    }
    const QString make = ExifTool(path, "Make");
    if (!make.isEmpty()) { EXPECT_TRUE(Value(rows, "Camera:").startsWith(make + " " + ExifTool(path, "Model"))) << Value(rows, "Camera:").toStdString(); }
}

TEST(Mp4Pages, RowsMatchTheTools)
{
    ASSERT_TRUE(kLocalePinnedMp4Pages);
    // cut.mp4 and cut_end.mp4 are cut without re-encoding: they keep pictures their edit lists do not show.
    for (const char* name : {"h264_aac.mp4", "mpeg4.mp4", "mpeg2.mov", "meta.mov", "meta_udta.mov", "nmea.mov",
                             "h264_interlaced.mp4", "cut.mp4", "cut_end.mp4"}) {
        SCOPED_TRACE(name);
        ExpectRowsOfTheTools(Mp4Rows(Media(name)), Media(name));
    }
    // A MOV shows the type MP4 too; the movie's creation time in UTC ("Z") gives +00:00, as mediainfo reads it.
    EXPECT_TRUE(MediaInfo(Media("meta.mov"), "General;%creation_time%").endsWith("Z"));
    EXPECT_EQ(Value(Mp4Rows(Media("meta.mov")), "Time zone:"), "+00:00");
    EXPECT_EQ(Value(Mp4Rows(Media("h264_aac.mp4")), "Time zone:"), "");
}

// Sizes that are not whole macroblocks: the picture size and its shape are ffprobe's, not the coded size.
TEST(Mp4Pages, PictureSizeIsTheCroppedSize)
{
    const std::string dir = ScratchDir("mp4sizes");
    struct Size {
        int width, height;
        const char* aspect;
    } const sizes[] = {{640, 360, "16 x 9"}, {854, 480, "427 x 240"}, {1920, 1080, "16 x 9"}, {1280, 720, "16 x 9"}};
    for (const Size& z : sizes) {
        SCOPED_TRACE(testing::Message() << z.width << "x" << z.height);
        const std::string out = dir + QString("/s%1x%2.mp4").arg(z.width).arg(z.height).toStdString();
        int rc = 0;
        vokt::test::RunCommand(
            QString("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=s=%1x%2:r=25:d=0.2 "
                    "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -vf setsar=1 ")
                    .arg(z.width)
                    .arg(z.height)
                    .toStdString() +
                ShellQuoted(out) + " 2>&1",
            &rc);
        ASSERT_EQ(rc, 0);
        const QJsonObject v = FfProbe(out).Stream("video");
        ASSERT_EQ(v.value("width").toInt(), z.width);
        ASSERT_EQ(v.value("height").toInt(), z.height);
        const props::PropRows rows = Mp4Rows(out);
        EXPECT_EQ(Value(rows, "Video size:"), QString("%1 x %2").arg(z.width).arg(z.height));
        EXPECT_EQ(Value(rows, "Display aspect ratio:"), z.aspect);
        EXPECT_EQ(Value(rows, "Display aspect ratio:"), v.value("display_aspect_ratio").toString().replace(':', " x "));
    }
}

TEST(Mp4Pages, TimeZoneRotationAnd1088LinesInRemuxedCopies)
{
    const std::string dir = ScratchDir("mp4remux");
    // The camera's creation date with its offset, as exiftool reads it.
    struct Zone {
        const char* date;
        const char* text;
    } const zones[] = {{"2021-06-12T08:15:30-0530", "-05:30"}, {"2021-06-12T08:15:30+09:00", "+09:00"},
                       {"2021-06-12T08:15:30-00:30", "-00:30"}};
    for (const Zone& z : zones) {
        const std::string out = Remux(Media("h264_aac.mp4"), dir + "/zone.mov",
                                      std::string("|-movflags use_metadata_tags -metadata com.apple.quicktime.creationdate=") + z.date);
        ASSERT_FALSE(out.empty());
        const QString exif = ExifTool(out, "CreationDate");
        EXPECT_TRUE(exif.endsWith(QString(z.text).left(3)) || exif.endsWith(z.text)) << exif.toStdString();
        EXPECT_EQ(Value(Mp4Rows(out), "Time zone:"), z.text) << z.date;
    }

    const std::string rotated = Remux(Media("h264_aac.mp4"), dir + "/rotated.mp4", "|-metadata:s:v:0 rotate=270");
    ASSERT_FALSE(rotated.empty());
    const props::PropRows r = Mp4Rows(rotated);
    EXPECT_EQ(Value(r, "Rotation:"), ExifTool(rotated, "Rotation", true) + " deg");
    EXPECT_NE(Value(r, "Rotation:"), "0 deg");

    // 1080-line H.264 is coded as 1088 lines: shown as 1080, 16 x 9 as ffprobe reads it.
    const std::string full = Remux(Media("avchd_high.h264"), dir + "/full.mp4", "-r 25 -f h264|");
    ASSERT_FALSE(full.empty());
    const props::PropRows f = Mp4Rows(full);
    EXPECT_EQ(Value(f, "Video size:"), "1920 x 1080");
    EXPECT_EQ(Value(f, "Display aspect ratio:"), "16 x 9");
    ExpectRowsOfTheTools(f, full);
}

TEST(Mp4Pages, GeotaggingFromTheNmeaTrackOrTheMovieLocation)
{
    // The first $GPRMC of the text track, as exiftool reads it from the embedded track.
    const std::string nmea = Media("nmea.mov");
    static const char* dates[] = {"", "12/06/2023", "06/12/2023", "2023-06-12"};
    for (int format : {0, 1, 2, 3}) {
        const Mp4Geo g = Mp4GeoRows(nmea, format);
        ASSERT_TRUE(g.page);
        ASSERT_EQ(g.rows.size(), 10u);
        EXPECT_EQ(Value(g.rows, "GPS Date:"), dates[format]);
    }
    const Mp4Geo g = Mp4GeoRows(nmea);
    EXPECT_EQ(Value(g.rows, "Latitude:"), CoordinateOf(ExifTool(nmea, "GPSLatitude", true, true).toDouble(), 'N', 'S'));
    EXPECT_EQ(Value(g.rows, "Longitude:"), CoordinateOf(ExifTool(nmea, "GPSLongitude", true, true).toDouble(), 'E', 'W'));
    EXPECT_EQ(Value(g.rows, "Speed:"), QString::asprintf("%.2f knots", ExifTool(nmea, "GPSSpeed", true, true).toDouble() / 1.852));
    EXPECT_EQ(Value(g.rows, "Track:"), QString::asprintf("%.1f\u00B0 true", ExifTool(nmea, "GPSTrack", true, true).toDouble()));
    const QString when = ExifTool(nmea, "GPSDateTime", true, true); // 2023:06:12 12:00:00.00Z
    EXPECT_EQ(Value(g.rows, "GPS Time:"), when.mid(11, 8) + ".000 UTC");
    EXPECT_EQ(Value(g.rows, "GPS Date:"), when.left(10).replace(':', '-'));
    EXPECT_EQ(Value(g.rows, "Altitude:"), ""); // $GPRMC has none
    EXPECT_EQ(Value(g.rows, "Image Direction:"), "");

    // The movie's location: two coordinates, or three with the altitude; nothing of the fix's other rows.
    for (const char* name : {"meta.mov", "meta_udta.mov"}) {
        SCOPED_TRACE(name);
        const std::string path = Media(name);
        const Mp4Geo m = Mp4GeoRows(path);
        ASSERT_TRUE(m.page);
        // The position is kept in seconds of arc as a float: close to exiftool's.
        ExpectCoordinateNear(Value(m.rows, "Latitude:"), ExifTool(path, "GPSLatitude", true).toDouble(), 'N', 'S');
        ExpectCoordinateNear(Value(m.rows, "Longitude:"), ExifTool(path, "GPSLongitude", true).toDouble(), 'E', 'W');
        const bool three = ExifTool(path, "GPSCoordinates", true).split(' ').size() == 3;
        EXPECT_EQ(Value(m.rows, "Altitude:"), three ? QString::asprintf("%.1f m", ExifTool(path, "GPSAltitude", true).toDouble()) : QString());
        for (const char* label : {"Speed:", "Track:", "GPS Time:", "GPS Date:"}) EXPECT_EQ(Value(m.rows, label), "") << label;
    }
    // No track and no location: no page.
    for (const char* name : {"h264_aac.mp4", "mpeg2.mov"}) EXPECT_FALSE(Mp4GeoRows(Media(name)).page) << name;
}

TEST(Mp4Pages, PhoneFixture)
{
    VOKT_REQUIRE_FIXTURE(phone, "mp4/phone_keys_iso6709.mov");
    const props::PropRows rows = Mp4Rows(phone);
    ExpectRowsOfTheTools(rows, phone);
    EXPECT_TRUE(Value(rows, "Camera:").startsWith(ExifTool(phone, "Make") + " " + ExifTool(phone, "Model")));
    // The key's creation date carries the zone.
    EXPECT_EQ(Value(rows, "Time zone:"), ExifTool(phone, "CreationDate").right(6));
    const Mp4Geo g = Mp4GeoRows(phone);
    ASSERT_TRUE(g.page);
    ExpectCoordinateNear(Value(g.rows, "Latitude:"), ExifTool(phone, "GPSLatitude", true).toDouble(), 'N', 'S');
    ExpectCoordinateNear(Value(g.rows, "Longitude:"), ExifTool(phone, "GPSLongitude", true).toDouble(), 'E', 'W');
}

} // namespace

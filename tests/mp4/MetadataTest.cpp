#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <fstream>
#include <iterator>

#include "mp4/MP4RawReader.h"
#include "mp4/Movie.h"
#include "tests/common/TestSupport.h"
#include "tests/mp4/Mp4TestFiles.h"

using namespace mp4test;

namespace
{

int64_t Mp4Seconds(int y, int mo, int d, int h, int mi, int s)
{
    struct tm t = {};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return int64_t(timegm(&t)) + 2082844800;
}

struct MemoryMovieMetadata {
    explicit MemoryMovieMetadata(Bytes bytes) : reader(std::move(bytes)), movie(Atom::CreateRoot(&reader)) {}
    MemoryAtomReader reader;
    CMP4Movie movie;
};

// A movie with one video track and the given boxes in 'moov' after it.
Bytes MovieWith(const Bytes &moovExtra, uint64_t creationTime = 3000000000u)
{
    MovieLayout shape;
    shape.creationTime = creationTime;
    shape.tracks.push_back(VideoTrack());
    shape.moovExtra = moovExtra;
    return MakeMovieFile(shape);
}

Bytes CameraUuid(int16_t zone)
{
    Bytes p = {0x55, 0x53, 0x4D, 0x54, 0x21, 0xD2, 0x4F, 0xCE, 0xBB, 0x88, 0x69, 0x5C, 0xFA, 0xC9, 0xC7, 0x40};
    Put32(p, 0x16);
    PutStr(p, "MTDT");
    Put32(p, 0x0001000C);
    Put32(p, 11);
    Put32(p, 0);
    Put16(p, uint16_t(zone));
    return Box("uuid", p);
}

Bytes Nctg(std::vector<std::pair<uint32_t, std::string>> tags)
{
    Bytes p;
    for (auto &[tag, text] : tags) {
        Put32(p, tag);
        Put16(p, 2);
        Put16(p, uint32_t(text.size() + 1));
        PutStr(p, text);
        Put8(p, 0);
    }
    return Box("NCDT", Box("NCTG", p));
}

Bytes ReadFile(const std::string &path)
{
    return vokt::test::FileContents(path);
}

} // namespace

TEST(mp4Metadata, Iso8601DatesAndZones)
{
    struct Case {
        const char *text;
        int64_t date;
        int32_t zone;
    };
    const int64_t base = Mp4Seconds(2016, 5, 1, 12, 30, 45);
    const Case cases[] = {
        {"2016-05-01T12:30:45+0900", base, 540},
        {"2016-05-01T12:30:45Z", base, 0},
        {"2016-05-01T12:30:45", base, -1500},
        {"2016-05-01T12:30:45-03:30", base, -210},
        {"2016-05-01T12:30:45-00:30", base, -30}, // west of UTC though the hours are 0
        {"2016-05-01T12:30:45-0045", base, -45},
        {"2016-05-01T12:30:45+09", base, 540},
        {"2016-05-01T12:30:45+09:00 ", base, -1500},
        {"2016-04-31T24:00:00Z", Mp4Seconds(2016, 5, 2, 0, 0, 0), 0}, // normalised, as UTC
        {"2016-05-01 12:30:45", 0, -1500},
        {"", 0, -1500},
    };
    for (const Case &c : cases) {
        MemoryMovieMetadata m({});
        ParseIso8601DateTime(&m.movie, c.text);
        EXPECT_EQ(m.movie.info.recordingDate, c.date) << c.text;
        EXPECT_EQ(m.movie.info.zoneOffset, c.zone) << c.text;
    }
}

TEST(mp4Metadata, Iso6709Locations)
{
    struct Case {
        const char *text;
        int count;
        float latitude, longitude, altitude;
    };
    const Case cases[] = {
        {"+35.6895+139.6917/", 2, 128482.2f, 502890.12f, 0},
        {"+3541.370+13941.502+12.5/", 3, 128482.2f, 502890.12f, 12.5f},
        {"-3541.370-05830.000/", 2, -128482.2f, -210600.0f, 0},
        {"+354122.2+1394130.12/", 2, 128482.2f, 502890.12f, 0},
        {"+35.6895+39.6917/", 0, 0, 0, 0}, // the longitude's '.' is not one place after the latitude's
        {"+35.6895/", 0, 0, 0, 0},
        {"+1.5+2.5+3+4+5/", 0, 0, 0, 0},
        // No position on the earth, however well formed: past a pole or the date line, sixty minutes or
        // seconds, or a value no float holds.
        {"+90.0000-180.0000/", 2, 324000.0f, -648000.0f, 0},
        {"+95.0000+200.0000/", 0, 0, 0, 0},
        {"+45.0000+180.0001/", 0, 0, 0, 0},
        {"+12.1e38+000.0/", 0, 0, 0, 0},
        {"+3560.000+13941.502/", 0, 0, 0, 0},
        {"+354160.0+1394130.12/", 0, 0, 0, 0},
        {"+9000.001+00000.000/", 0, 0, 0, 0},
        {"+35.6895+139.6917+1e39/", 0, 0, 0, 0},
        // A number with a second decimal point is no number, however much of it a lenient reading takes.
        {"+45.5-073.60.0/", 0, 0, 0, 0},
        {"+45.5.0-073.6/", 0, 0, 0, 0},
        {"+45.5-073.6+12.5.0/", 0, 0, 0, 0},
        // The last component may name its coordinate reference system.
        {"+27.5916+086.5640+8850CRSWGS_84/", 3, 99329.76f, 311630.4f, 8850.0f},
    };
    for (const Case &c : cases) {
        float lat = 0, lon = 0, alt = 0;
        EXPECT_EQ(ParseIso6709Location(c.text, &lat, &lon, &alt), c.count) << c.text;
        if (c.count == 0) {
            EXPECT_TRUE(lat == 0 && lon == 0 && alt == 0) << c.text << ": nothing of a refused text is kept";
            continue;
        }
        EXPECT_NEAR(lat, c.latitude, 0.05) << c.text;
        EXPECT_NEAR(lon, c.longitude, 0.05) << c.text;
        EXPECT_NEAR(alt, c.altitude, 0.001) << c.text;
    }
}

TEST(mp4Metadata, UserDataItemsAndTheirPrecedence)
{
    Bytes udta = Box("udta", Cat({UdtaText("\xA9mak", "Ignored", 0), UdtaText("\xA9mod", "Model A"),
                                  UdtaText("\xA9swr", "Firmware 2", 0x55C4), UdtaText("\xA9xyz", "+35.6895+139.6917/"),
                                  UdtaText("\xA9"
                                           "day",
                                           "2016-05-01T12:30:45+0900")}));
    // Keys after the user data: make fills the empty field, the model does not replace, the location key
    // does not replace the user-data location, and the later date wins.
    Bytes meta = MdtaMeta({{"com.apple.quicktime.make", "Maker K"},
                           {"com.apple.quicktime.model", "Model K"},
                           {"com.apple.quicktime.location.ISO6709", "+10.0000+020.0000/"},
                           {"com.apple.quicktime.creationdate", "2020-01-02T03:04:05Z"}},
                          false);
    MemoryMovieMetadata m(MovieWith(Cat({udta, meta})));
    const MP4MovieInfo &info = m.movie.info;
    EXPECT_EQ(info.make, "Maker K") << "a make in another language is ignored";
    EXPECT_EQ(info.model, "Model A");
    EXPECT_EQ(info.software, "Firmware 2");
    EXPECT_EQ(info.locationCount, 2);
    EXPECT_NEAR(info.latitude, 128482.2f, 0.05);
    EXPECT_EQ(info.recordingDate, Mp4Seconds(2020, 1, 2, 3, 4, 5));
    EXPECT_EQ(info.zoneOffset, 0);

    // The camera 'uuid' fills only a movie without date and zone; out-of-range zones are ignored.
    MemoryMovieMetadata sony(MovieWith(CameraUuid(540)));
    EXPECT_EQ(sony.movie.info.make, "Sony");
    EXPECT_EQ(sony.movie.info.zoneOffset, 540);
    EXPECT_EQ(sony.movie.info.recordingDate, 3000000000 + 32400);
    MemoryMovieMetadata far(MovieWith(CameraUuid(800)));
    EXPECT_EQ(far.movie.info.zoneOffset, -1500);
    EXPECT_EQ(far.movie.info.recordingDate, 0);

    // The later of two tag-list dates wins; model and software come from the tag list.
    MemoryMovieMetadata nikon(MovieWith(
        Box("udta",
            Nctg({{0x11, "2010:01:02 03:04:05"}, {0x12, "2011:06:07 08:09:10"}, {2, "Model N"}, {3, "Ver.1.00"}}))));
    EXPECT_EQ(nikon.movie.info.recordingDate, Mp4Seconds(2011, 6, 7, 8, 9, 10));
    EXPECT_EQ(nikon.movie.info.model, "Model N");
    EXPECT_EQ(nikon.movie.info.software, "Ver.1.00");
}

// A phone clip re-muxed by FFmpeg keeps the camera's creation date (its wall clock and zone) beside FFmpeg's
// own creation_time in UTC, in either order; only the camera's keys count, so its date stays. FFmpeg's other
// plain keys give nothing either.
TEST(mp4Metadata, OnlyTheCameraKeysAreRead)
{
    const std::pair<std::string, std::string> camera{"com.apple.quicktime.creationdate", "2021-03-04T05:06:07+0530"};
    const std::pair<std::string, std::string> ffmpeg{"creation_time", "2021-03-03T23:36:07.000000Z"};
    for (bool cameraFirst : {true, false}) {
        SCOPED_TRACE(cameraFirst ? "camera key first" : "camera key last");
        MemoryMovieMetadata m(MovieWith(MdtaMeta(cameraFirst ? std::vector{camera, ffmpeg} : std::vector{ffmpeg, camera},
                                                 false)));
        EXPECT_EQ(m.movie.info.recordingDate, Mp4Seconds(2021, 3, 4, 5, 6, 7));
        EXPECT_EQ(m.movie.info.zoneOffset, 330);
    }
    MemoryMovieMetadata plain(MovieWith(MdtaMeta({ffmpeg, {"make", "Maker P"}, {"model", "Model P"},
                                                  {"location", "+35.6895+139.6917/"}},
                                                 false)));
    EXPECT_EQ(plain.movie.info.recordingDate, 0);
    EXPECT_TRUE(plain.movie.info.make.empty());
    EXPECT_TRUE(plain.movie.info.model.empty());
    EXPECT_EQ(plain.movie.info.locationCount, 0);
}

TEST(mp4Metadata, XmlMetadataAndDamagedBoxes)
{
    Bytes hdlr(4, 0);
    PutStr(hdlr, "meta");
    hdlr.resize(20, 0);
    Bytes xml(4, 0);
    PutStr(xml, "<?xml version=\"1.0\"?><NonRealTimeMeta><CreationDate value=\"2015-03-04T05:06:07+01:00\"/>"
                "<Device manufacturer=\"Maker X\" modelName=\"Model X\"/></NonRealTimeMeta>");
    MemoryMovieMetadata m(MovieWith(FullBox("meta", 0, 0, Cat({FullBox("hdlr", 0, 0, hdlr), Box("xml ", xml)}))));
    EXPECT_EQ(m.movie.info.make, "Maker X");
    EXPECT_EQ(m.movie.info.model, "Model X");
    EXPECT_EQ(m.movie.info.zoneOffset, 60);
    EXPECT_EQ(m.movie.info.recordingDate, Mp4Seconds(2015, 3, 4, 5, 6, 7));

    // Keys whose sizes are too small or run past the box, a text length past its item, a tag list whose
    // count runs past its box: the fields stay empty and nothing reads outside.
    Bytes keys;
    Put32(keys, 0);
    Put32(keys, 3);
    Put32(keys, 4); // below its own header
    PutStr(keys, "mdta");
    Bytes badMeta =
        Box("meta",
            Cat({FullBox("hdlr", 0, 0, Cat({Bytes(4, 0), {'m', 'd', 't', 'a'}, Bytes(12, 0)})), Box("keys", keys)}));
    Bytes longText;
    Put16(longText, 500);
    Put16(longText, 0x15C7);
    PutStr(longText, "short");
    Bytes tags;
    Put32(tags, 2);
    Put16(tags, 2);
    Put16(tags, 400);
    PutStr(tags, "abc");
    MemoryMovieMetadata bad(
        MovieWith(Cat({badMeta, Box("udta", Cat({Box("\xA9mak", longText), Box("NCDT", Box("NCTG", tags))}))})));
    EXPECT_EQ(bad.movie.info.make, "short") << "the text is cut at its item's end";
    EXPECT_TRUE(bad.movie.info.model.empty());
}

// The camera keys as FFmpeg writes them (its metadata-tags option) and its user-data items both come back.
TEST(mp4Metadata, FromFfmpegFiles)
{
    struct Case {
        const char *file;
        const char *make;
        const char *model;
        float latitude, longitude, altitude;
        int count;
    };
    for (const Case &c : {Case{"meta.mov", "VoktCam", "VC-100", 48.5259f * 3600, 2.3912f * 3600, 0, 2},
                          Case{"meta_udta.mov", "VoktCam", "VC-200", -33.8688f * 3600, 151.2093f * 3600, 12.5f, 3}}) {
        CMP4RawReader reader;
        ASSERT_EQ(reader.OpenFile(QString::fromStdString(vokt::test::Media(c.file))), S_OK) << c.file;
        const MP4MovieInfo &info = reader.GetMovie()->info;
        EXPECT_EQ(info.make, c.make) << c.file;
        EXPECT_EQ(info.model, c.model) << c.file;
        EXPECT_EQ(info.locationCount, c.count) << c.file;
        EXPECT_NEAR(info.latitude, c.latitude, 0.5) << c.file;
        EXPECT_NEAR(info.longitude, c.longitude, 0.5) << c.file;
        EXPECT_NEAR(info.altitude, c.altitude, 0.01) << c.file;
    }
    CMP4RawReader reader;
    ASSERT_EQ(reader.OpenFile(QString::fromStdString(vokt::test::Media("meta.mov"))), S_OK);
    EXPECT_EQ(reader.GetMovie()->info.recordingDate, Mp4Seconds(2021, 6, 12, 8, 15, 30));
    EXPECT_EQ(reader.GetMovie()->info.zoneOffset, 0);
    EXPECT_EQ(reader.GetCreationTime(), uint64_t(Mp4Seconds(2021, 6, 12, 8, 15, 30) + 9561628800) * 10000000);
    EXPECT_EQ(reader.GetCameraName(), "VoktCam VC-100");
}

TEST(mp4Metadata, CameraFixtures)
{
    {
        VOKT_REQUIRE_FIXTURE(phone, "mp4/phone_keys_iso6709.mov");
        CMP4RawReader reader;
        ASSERT_EQ(reader.OpenFile(QString::fromStdString(phone)), S_OK);
        const MP4MovieInfo &info = reader.GetMovie()->info;
        EXPECT_EQ(reader.GetCameraName(), "Apple iPhone X (12.1.2)");
        EXPECT_EQ(info.locationCount, 3);
        EXPECT_NEAR(info.latitude, 27.1281f * 3600, 0.5);
        EXPECT_NEAR(info.longitude, 100.2508f * 3600, 0.5);
        EXPECT_EQ(info.recordingDate, Mp4Seconds(2019, 2, 12, 15, 27, 12));
        EXPECT_EQ(info.zoneOffset, 480);
    }
    {
        VOKT_REQUIRE_FIXTURE(sony, "mp4/sony_xavc_header_only.MP4");
        CMP4RawReader reader;
        ASSERT_EQ(reader.OpenFile(QString::fromStdString(sony)), S_OK);
        const CMP4Movie *movie = reader.GetMovie();
        EXPECT_EQ(movie->info.make, "Sony");
        EXPECT_EQ(movie->info.zoneOffset, 60) << "time zone +01:00";
        EXPECT_EQ(movie->info.recordingDate, movie->creationTime + 3600);
        EXPECT_EQ(reader.GetAudioKind(), MP4_AUDIO_PCM_BE);
        EXPECT_TRUE(reader.IsH264());
    }
    {
        // This stills camera's file begins with 'moov': the reader refuses it, the movie model reads it.
        VOKT_REQUIRE_FIXTURE(pentax, "mp4/pentax_mjpeg_header.mov");
        CMP4RawReader reader;
        EXPECT_EQ(reader.OpenFile(QString::fromStdString(pentax)), VFW_E_TYPE_NOT_ACCEPTED);
        MemoryMovieMetadata m(ReadFile(pentax));
        EXPECT_EQ(m.movie.creationTime, Mp4Seconds(2005, 8, 11, 14, 3, 54));
        EXPECT_EQ(m.movie.GetCreationFileTime(), uint64_t(Mp4Seconds(2005, 8, 11, 14, 3, 54) + 9561628800) * 10000000);
    }
}

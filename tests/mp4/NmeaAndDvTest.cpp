#include <gtest/gtest.h>

#include "mp4/MP4RawReader.h"
#include "mp4/Movie.h"
#include "tests/common/TestSupport.h"
#include "tests/mp4/Mp4TestFiles.h"

using namespace mp4test;

namespace
{

Bytes TextSample(const std::string &text)
{
    Bytes b;
    Put16(b, uint32_t(text.size()));
    PutStr(b, text);
    return b;
}

struct TextMovie {
    explicit TextMovie(std::vector<Bytes> samples)
    {
        MovieLayout shape;
        TrackLayout t;
        t.sampleEntry = Box("text", Bytes(40, 0));
        t.samples = std::move(samples);
        shape.tracks.push_back(t);
        reader = std::make_unique<MemoryAtomReader>(MakeMovieFile(shape));
        movie = std::make_unique<CMP4Movie>(Atom::CreateRoot(reader.get()));
    }
    CMP4Track *Track() { return movie->Tracks().at(0).get(); }
    std::unique_ptr<MemoryAtomReader> reader;
    std::unique_ptr<CMP4Movie> movie;
};

// A DV25 frame of the given DIF sequences, every pack empty (0xFF).
struct DvFrame {
    explicit DvFrame(int sequences) : bytes(size_t(sequences) * 12000, 0xFF) {}
    uint8_t *Block(int seq, int block) { return bytes.data() + seq * 12000 + block * 80; }
    void Subcode(int seq, int k, Bytes pack)
    {
        std::copy(pack.begin(), pack.end(), Block(seq, 1 + k / 6) + 6 + 8 * (k % 6));
    }
    void Vaux(int seq, int k, Bytes pack)
    {
        std::copy(pack.begin(), pack.end(), Block(seq, 3 + k / 15) + 3 + 5 * (k % 15));
    }
    void Audio(int seq, int k, Bytes pack) { std::copy(pack.begin(), pack.end(), Block(seq, 6 + 16 * k) + 3); }
    Bytes bytes;
};

} // namespace

TEST(mp4Nmea, SentencesGiveFixes)
{
    struct Case {
        const char *text;
        bool lat, lon, alt, time, date;
        float latitude, longitude, altitude;
    };
    const char *rmc = "$GPRMC,123519.00,A,4807.038,N,01131.000,E,022.4,084.4,230394,,,A";
    const Case cases[] = {
        {rmc, true, true, false, true, true, 173222.28f, 41460, 0},
        {"$GPRMC,123519.00,A,4807.038,S,01131.000,W,022.4,084.4,230394,,,A", true, true, false, true, true, -173222.28f,
         -41460, 0},
        {"$GPRMC,123519.00,V,4807.038,N,01131.000,E,022.4,084.4,230394,,,A", false, false, false, false, false, 0, 0,
         0},
        {"$GPGGA,123519,4807.038,N,01131.000,E,0,08,0.9,545.4,M,46.9,M,,*47", false, false, false, false, false, 0, 0,
         0},
        {"$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47", false, false, true, false, false, 0, 0,
         545.4f},
        // Two sentences on lines of their own: the fix gathers both.
        {"$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n"
         "$GPRMC,123519.00,A,4807.038,N,01131.000,E,022.4,084.4,230394,,,A\r\n",
         true, true, true, true, true, 173222.28f, 41460, 545.4f},
        {"$GPRMC,1235", false, false, false, false, false, 0, 0, 0},
    };
    for (const Case &c : cases) {
        TextMovie m({TextSample(c.text)});
        NmeaFix fix;
        ASSERT_EQ(m.Track()->ParseNmeaSample(0, &fix), S_OK) << c.text;
        EXPECT_EQ(fix.hasLatitude, c.lat) << c.text;
        EXPECT_EQ(fix.hasLongitude, c.lon) << c.text;
        EXPECT_EQ(fix.hasAltitude, c.alt) << c.text;
        EXPECT_EQ(fix.hasTime, c.time) << c.text;
        EXPECT_EQ(fix.hasDate, c.date) << c.text;
        if (c.lat) {
            EXPECT_NEAR(fix.latitude, c.latitude, 0.01) << c.text;
        }
        if (c.lon) {
            EXPECT_NEAR(fix.longitude, c.longitude, 0.01) << c.text;
        }
        if (c.alt) {
            EXPECT_NEAR(fix.altitude, c.altitude, 0.01) << c.text;
        }
    }
    TextMovie m({TextSample(rmc)});
    NmeaFix fix;
    ASSERT_EQ(m.Track()->ParseNmeaSample(0, &fix), S_OK);
    EXPECT_EQ(fix.hours, 12);
    EXPECT_EQ(fix.minutes, 35);
    EXPECT_FLOAT_EQ(fix.seconds, 19.0f);
    EXPECT_FLOAT_EQ(fix.speed, 22.4f);
    EXPECT_FLOAT_EQ(fix.course, 84.4f);
    EXPECT_EQ(fix.year, 1994);
    EXPECT_EQ(fix.month, 3);
    EXPECT_EQ(fix.day, 23);
    EXPECT_TRUE(m.Track()->IsNmeaTrack());

    for (auto [date, year] : {std::pair{"010190", 2090}, std::pair{"010191", 1991}}) {
        TextMovie d({TextSample(std::string("$GPRMC,000000,A,0000.000,N,00000.000,E,0,0,") + date)});
        ASSERT_EQ(d.Track()->ParseNmeaSample(0, &fix), S_OK);
        EXPECT_EQ(fix.year, year) << date;
    }
}

TEST(mp4Nmea, NotNmeaText)
{
    Bytes tooLong;
    Put16(tooLong, 500);
    PutStr(tooLong, "$GPRMC,1");
    for (const Bytes &sample : {TextSample("Hello, subtitles"), TextSample("$GPRMC"), tooLong}) {
        TextMovie m({sample});
        NmeaFix fix;
        EXPECT_EQ(m.Track()->ParseNmeaSample(0, &fix), E_FAIL);
        EXPECT_FALSE(fix.hasLatitude || fix.hasTime);
        EXPECT_FALSE(m.Track()->IsNmeaTrack());
    }
}

TEST(mp4Nmea, FixesOfTheTextTrackOfAMov)
{
    CMP4RawReader reader;
    ASSERT_EQ(reader.OpenFile(QString::fromStdString(vokt::test::Media("nmea.mov"))), S_OK);
    ASSERT_NE(reader.GetTextTrack(), nullptr);
    EXPECT_TRUE(reader.GetTextTrack()->IsNmeaTrack());
    const float minutes[3][2] = {{7.038f, 31.000f}, {7.040f, 31.010f}, {7.042f, 31.020f}};
    for (int i = 0; i < 3; ++i) {
        NmeaFix fix;
        ASSERT_EQ(reader.GetGpsFix(i, &fix), S_OK) << i;
        ASSERT_TRUE(fix.hasLatitude && fix.hasLongitude && fix.hasTime && fix.hasDate) << i;
        EXPECT_NEAR(fix.latitude, 48 * 3600 + minutes[i][0] * 60, 0.05) << i;
        EXPECT_NEAR(fix.longitude, 11 * 3600 + minutes[i][1] * 60, 0.05) << i;
        EXPECT_EQ(fix.hours * 3600 + fix.minutes * 60 + int(fix.seconds), 12 * 3600 + i) << i;
        EXPECT_EQ(fix.year * 10000 + fix.month * 100 + fix.day, 20230612) << i;
    }
    CMP4RawReader plain;
    ASSERT_EQ(plain.OpenFile(QString::fromStdString(vokt::test::Media("h264_aac.mp4"))), S_OK);
    NmeaFix fix;
    EXPECT_EQ(plain.GetGpsFix(0, &fix), E_UNEXPECTED);
}

TEST(mp4DvPacks, FrameProperties)
{
    struct Case {
        uint8_t zoneByte;
        int32_t zone;
    };
    for (const Case &c : {Case{0x09, 570}, Case{0x49, 540}, Case{0x23, -30}, Case{0xFF, 1500}, Case{0x3F, 1500}}) {
        DvFrame f(10);
        f.Subcode(0, 3, {0x62, c.zoneByte, 0x15, 0x06, 0x21});
        DvFrameProperties p;
        ProbeDvFrame(f.bytes.data(), int32_t(f.bytes.size()), &p);
        EXPECT_EQ(p.zoneOffset, c.zone) << int(c.zoneByte);
    }
    DvFrame f(12);
    f.Subcode(1, 0, {0x13, 0x40, 0x00, 0x00, 0x00});
    f.Vaux(2, 5, {0x61, 0x00, 0x02, 0x00, 0x00});
    f.Audio(3, 0, {0x50, 0x00, 0x00, 0x00, 0x08 | 2});
    DvFrameProperties p;
    ProbeDvFrame(f.bytes.data(), int32_t(f.bytes.size()), &p);
    EXPECT_EQ(p.dropFrame, 1);
    EXPECT_EQ(p.wide, 1);
    EXPECT_EQ(p.locked, 1);
    EXPECT_EQ(p.sampleRate, 441);
    EXPECT_EQ(p.quantization, 12);
    EXPECT_EQ(p.zoneOffset, 1500);
}

TEST(mp4DvPacks, DvInfoFromEachHalfOfTheSequences)
{
    DvFrame f(12);
    f.Audio(0, 2, {0x50, 0x11, 0x12, 0x13, 0x14});
    f.Audio(5, 0, {0x51, 0x21, 0x22, 0x23, 0x24});
    f.Audio(6, 0, {0x50, 0x31, 0x32, 0x33, 0x34});
    f.Audio(11, 8, {0x51, 0x41, 0x42, 0x43, 0x44});
    f.Vaux(7, 44, {0x60, 0x51, 0x52, 0x53, 0x54});
    std::array<uint32_t, 8> info;
    ASSERT_TRUE(ExtractDvInfo(f.bytes.data(), 12, &info));
    EXPECT_EQ(info[0], 0x14131211u);
    EXPECT_EQ(info[1], 0x24232221u);
    EXPECT_EQ(info[2], 0x34333231u);
    EXPECT_EQ(info[3], 0x44434241u);
    EXPECT_EQ(info[4], 0x54535251u);
    EXPECT_EQ(info[5], 0xFFFFFFFFu);
    EXPECT_EQ(info[6], 0u);
    // An AAUX source pack that says "no audio" does not count.
    DvFrame silent(10);
    silent.Audio(0, 0, {0x50, 0x00, 0x0F, 0x00, 0x00});
    EXPECT_FALSE(ExtractDvInfo(silent.bytes.data(), 10, &info));
}

TEST(mp4DvPacks, DvInMovCarriesItsPacks)
{
    CMP4RawReader reader;
    ASSERT_EQ(reader.OpenFile(QString::fromStdString(vokt::test::Media("dv625.mov"))), S_OK);
    ASSERT_TRUE(reader.IsDV());
    const auto &info = reader.GetVideoTrack()->GetFormat()->dvInfo;
    EXPECT_NE(info[0], 0xFFFFFFFFu) << "AAUX source of the first frames";
    EXPECT_NE(info[4], 0xFFFFFFFFu) << "VAUX source";
}

/*
 * Checks how a movie's text track yields GPS fixes from NMEA sentences, and how DV frames yield
 * their properties from small packs. The NMEA tests wrap a sentence in a length-prefixed sample,
 * build a one-track movie in memory and parse sample 0, so the text passes through the atom tree
 * as it would from a file. The field readers underneath are compared with scanf on thousands of
 * generated strings. The DV tests start from a frame filled with 0xFF, write packs at computed
 * offsets and hand the bytes to the probing functions. Two tests open media files, to cover the
 * same paths from OpenFile onwards.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <locale.h>
#include <random>
#include <string>
#include <vector>

#include "mp4/MP4RawReader.h"
#include "mp4/Movie.h"
#include "tests/common/TestSupport.h"
#include "tests/mp4/Mp4TestFiles.h"

using namespace mp4test;

namespace
{

// The prefix counts the text alone and not its own two bytes, so "$GPRMC" gives a prefix of 6 and
// a sample of 8 bytes.
Bytes TextSample(const std::string &text)
{
    Bytes b;
    Put16(b, uint32_t(text.size()));
    PutStr(b, text);
    return b;
}

// Holds a movie with a single text track together with the memory it is read from. The constructor
// runs the whole chain: layout, file bytes, reader, atom tree, movie.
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
    // The pointer belongs to the movie and is valid only while this TextMovie lives; at(0) throws
    // if the movie came out without a track.
    CMP4Track *Track() { return movie->Tracks().at(0).get(); }
    // Must stay declared before movie: the atom tree is made from the raw pointer to this reader,
    // and members are destroyed in reverse order, so the movie goes first.
    std::unique_ptr<MemoryAtomReader> reader;
    std::unique_ptr<CMP4Movie> movie;
};

// A DV25 frame of the given DIF sequences, every pack empty (0xFF).
struct DvFrame {
    // One sequence is 150 blocks of 80 bytes, which makes 12000. A frame of 10 sequences has
    // 120000 bytes and one of 12 has 144000.
    explicit DvFrame(int sequences) : bytes(size_t(sequences) * 12000, 0xFF) {}
    // No range check: a block number of 150 or more lands in the next sequence. Block(1, 3) is
    // byte 12000 + 240 = 12240.
    uint8_t *Block(int seq, int block) { return bytes.data() + seq * 12000 + block * 80; }
    // Six packs fit a subcode block, 8 bytes apart from byte 6. Pack 3 starts at byte 6 + 24 = 30
    // of block 1. k must stay below 12, since 12 would reach block 3, where Vaux begins to write.
    void Subcode(int seq, int k, Bytes pack)
    {
        std::copy(pack.begin(), pack.end(), Block(seq, 1 + k / 6) + 6 + 8 * (k % 6));
    }
    // Fifteen packs of 5 bytes fit a block, from byte 3 on. The last usable k is 44, which is
    // block 5, bytes 73 to 77; 45 would fall into block 6, the first one Audio uses.
    void Vaux(int seq, int k, Bytes pack)
    {
        std::copy(pack.begin(), pack.end(), Block(seq, 3 + k / 15) + 3 + 5 * (k % 15));
    }
    // Each audio block carries one pack, and audio blocks are 16 apart: k runs from 0 (block 6) to
    // 8 (block 134). With k = 9 the block number is 150, already the next sequence.
    void Audio(int seq, int k, Bytes pack) { std::copy(pack.begin(), pack.end(), Block(seq, 6 + 16 * k) + 3); }
    Bytes bytes;
};

} // namespace

// Latitude and longitude are expected in seconds of arc, negative for south and west. 4807.038 is
// 48 degrees and 7.038 minutes, so 48 * 3600 + 7.038 * 60 = 173222.28; 01131.000 is 11 * 3600 + 31
// * 60 = 41460.
TEST(mp4Nmea, SentencesGiveFixes)
{
    // The five flags say which parts of the fix must be present. The numbers count only where
    // their flag is true; elsewhere the zeros just fill the row.
    struct Case {
        const char *text;
        bool lat, lon, alt, time, date;
        float latitude, longitude, altitude;
    };
    const char *rmc = "$GPRMC,123519.00,A,4807.038,N,01131.000,E,022.4,084.4,230394,,,A";
    // The RMC rows supply position, time and date, while the GGA rows supply altitude alone, and
    // only when their quality field is 1 and not 0. Status V in an RMC sentence suppresses even
    // its time and date. The limits themselves are accepted: 9000.000 S gives -90 * 3600 =
    // -324000, and 18000.000 W gives -648000. In 246100 the hour 24 and minute 61 cost the time
    // but leave position and date.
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
        // Minutes out of 0 to 60, degrees past 90 or 180, a time of day that is none: no position, no time
        // (a void latitude takes the sentence's longitude with it, and the other way round).
        {"$GPRMC,,A,888E88", false, false, false, false, false, 0, 0, 0},
        {"$GPRMC,120000,A,51888E88,N,01131.000,E,1,2,120623", false, false, false, true, true, 0, 0, 0},
        {"$GPRMC,120000,A,4860.000,N,01131.000,E,1,2,120623", false, false, false, true, true, 0, 0, 0},
        {"$GPRMC,120000,A,48-1.000,N,01131.000,E,1,2,120623", false, false, false, true, true, 0, 0, 0},
        {"$GPRMC,120000,A,48nan,N,01131.000,E,1,2,120623", false, false, false, true, true, 0, 0, 0},
        {"$GPRMC,120000,A,9000.001,N,01131.000,E,1,2,120623", false, false, false, true, true, 0, 0, 0},
        {"$GPRMC,120000,A,9000.000,S,18000.000,W,1,2,120623", true, true, false, true, true, -324000, -648000, 0},
        {"$GPRMC,120000,A,4807.038,N,18000.060,E,1,2,120623", false, false, false, true, true, 0, 0, 0},
        {"$GPRMC,120000,A,4807.038,N,011inf,E,1,2,120623", false, false, false, true, true, 0, 0, 0},
        {"$GPRMC,120000,A,4807.038,N,01159.999,E,1,2,120623", true, true, false, true, true, 173222.28f, 43199.94f, 0},
        {"$GPRMC,1200001e30,A,4807.038,N,01131.000,E,1,2,120623", true, true, false, false, true, 173222.28f, 41460, 0},
        {"$GPRMC,246100,A,4807.038,N,01131.000,E,1,2,120623", true, true, false, false, true, 173222.28f, 41460, 0},
        // A void position leaves the good one of an earlier sentence.
        {"$GPRMC,120000,A,4807.038,N,01131.000,E,1,2,120623\n$GPRMC,120001,A,4807.038,N,011888E88,E,1,2,120623",
         true, true, false, true, true, 173222.28f, 41460, 0},
    };
    // Movie and fix are made anew for each row, so a flag left from one sentence cannot satisfy
    // the next.
    for (const Case &c : cases) {
        TextMovie m({TextSample(c.text)});
        NmeaFix fix;
        // S_OK means that the sample was recognised as NMEA, not that it gave a fix: the cut-off
        // "$GPRMC,1235" succeeds with every flag false.
        ASSERT_EQ(m.Track()->ParseNmeaSample(0, &fix), S_OK) << c.text;
        EXPECT_EQ(fix.hasLatitude, c.lat) << c.text;
        EXPECT_EQ(fix.hasLongitude, c.lon) << c.text;
        EXPECT_EQ(fix.hasAltitude, c.alt) << c.text;
        EXPECT_EQ(fix.hasTime, c.time) << c.text;
        EXPECT_EQ(fix.hasDate, c.date) << c.text;
        if (c.lat) {
            // Floats near 173222 are 1/64 apart, more than the tolerance of 0.01, so a float
            // result has to be the very value in the table.
            EXPECT_NEAR(fix.latitude, c.latitude, 0.01) << c.text;
        }
        if (c.lon) {
            EXPECT_NEAR(fix.longitude, c.longitude, 0.01) << c.text;
        }
        if (c.alt) {
            EXPECT_NEAR(fix.altitude, c.altitude, 0.01) << c.text;
        }
    }
    // The first sentence again, for the fields the table has no columns for. Speed and course are
    // expected as the sentence writes them, without conversion.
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

    // Two-digit years split between 90 and 91: 90 and below belong to 20xx, 91 and above to 19xx.
    // The two dates sit on either side of that border, so moving it by one year fails here.
    for (auto [date, year] : {std::pair{"010190", 2090}, std::pair{"010191", 1991}}) {
        TextMovie d({TextSample(std::string("$GPRMC,000000,A,0000.000,N,00000.000,E,0,0,") + date)});
        ASSERT_EQ(d.Track()->ParseNmeaSample(0, &fix), S_OK);
        EXPECT_EQ(fix.year, year) << date;
    }
}

// Three ways to be rejected: ordinary subtitle text, a sentence name with nothing after it, and a
// length prefix larger than the sample. The caller gets E_FAIL and a fix whose flags are still
// false.
TEST(mp4Nmea, NotNmeaText)
{
    Bytes tooLong;
    // The prefix promises 500 bytes but only 8 follow, so a parser that believed it would read
    // past the sample.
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

// The field readers against the C library's scanf on the same text, value for value and bit for bit:
// tricky fields by hand, then many made of digits, points, signs and the letters scanf treats specially.
TEST(mp4Nmea, FieldReadersGiveScanfsResults)
{
    // Picked for places where a hand-written reader easily departs from scanf: signs inside a
    // field, hexadecimal, infinities, overflow and rounding. 16777217 is 2^24 + 1, the first whole
    // number a float cannot hold, and 8388608.5 lies exactly between two floats.
    std::vector<std::string> fields = {
        "", "-", "+", ".", "-.", "+.5", "-.5", "5.", "-0", "+0", "-0.0", "00", "0000.00000", "4807.038",
        "01131.000", "4807.038123", "4807.0381234567", "01131.0001234567", "123519.00", "123519.", "123519",
        "12351", "1235", "123", "235960.999", "022.4", "084.4", "-022.4", "+084.4", "230394", "23039", "2303945",
        "230394.5", "16777216", "16777217", "16777215.5", "167772.17", "0.0000000001", "0.00000000001",
        "99999999999999999999999", "123456789012345678901234567890.5", "1e5", "1E-3", "48e5", "4807e", "48.5",
        "4.807", "48-07.5", "48+07", "1.2.3", "12..5", "4807.038Z", "4807.038 ", " 4807.038", "\t12", "0x1p3",
        "0X10", "48x1", "inf", "-INF", "nan", "infinity", "3.4028236e38", "1e-50", "ab", "A", "N", "1,2", "-1235",
        "12-35", "+1+2+3", "1 2 3", "999999", "000000", "0.1", "0.2", "0.3", "0.7", "2.675", "8388608.5",
        "8388609.5", "16777216.0", "1677721.65"};
    // The seed is fixed, the generator's output is laid down by the C++ standard, and % replaces a
    // library distribution, so a failing field turns up again on the next run.
    std::mt19937 random(20240613);
    // Digits fill 40 of the 51 places, so about four characters in five are digits and many
    // strings get far enough to be numbers.
    const std::string alphabet = "0123456789012345678901234567890123456789..+-eExXnN ";
    for (int i = 0; i < 60000; ++i) {
        std::string f;
        const int length = int(random() % 14);
        for (int k = 0; k < length; ++k)
            f += alphabet[random() % alphabet.size()];
        fields.push_back(f);
    }
    // Plain decimals of every length the fast readers take and a little over, where rounding is decided.
    for (int i = 0; i < 60000; ++i) {
        std::string f = i % 7 == 0 ? "-" : "";
        // Up to 9 digits before the point and 11 after it. Both counts may be 0, which leaves "."
        // or "-.", fields without any digit.
        const int whole = int(random() % 10), decimals = int(random() % 12);
        for (int k = 0; k < whole; ++k)
            f += char('0' + random() % 10);
        f += '.';
        for (int k = 0; k < decimals; ++k)
            f += char('0' + random() % 10);
        fields.push_back(f);
    }
    // Comparing bytes tells -0 from +0 and accepts equal NaN patterns, both of which == would get
    // wrong.
    auto same = [](float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; };
    // The readers answer as in the C locale, whatever the process's locale.
    struct CNumbers {
        // sscanf takes its decimal point from the locale, so the reference side needs the C
        // locale. uselocale changes the calling thread only. The destructor puts the old locale
        // back before freeing this one, because a locale in use must not be freed.
        locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(0));
        locale_t previous = c ? uselocale(c) : locale_t(0);
        ~CNumbers()
        {
            if (c) {
                uselocale(previous);
                freelocale(c);
            }
        }
    } cNumbers;
    ASSERT_NE(cNumbers.c, locale_t(0));
    for (const std::string &f : fields) {
        const char *c = f.c_str();
        int h = 0, m = 0, d = 0, mo = 0, y = 0;
        float a = 0, b = 0;
        int32_t hh = 0, mm = 0, dd = 0, mmo = 0, yy = 0;
        float aa = 0, bb = 0;
        // The width of 2 counts the sign as well: "123519.00" reads as 12, 35 and 19, but "-1235"
        // as -1, 23 and 5. The outputs are compared only when scanf filled all three, as a failed
        // scan may have stored some of them.
        bool expected = sscanf(c, "%02d%02d%f", &h, &m, &a) == 3;
        ASSERT_EQ(mp4::ScanNmeaTime(c, &hh, &mm, &aa), expected) << "time '" << f << "'";
        if (expected) {
            EXPECT_TRUE(hh == h && mm == m && same(aa, a)) << "time '" << f << "'";
        }
        // Latitudes have two digits of degrees and longitudes three. The width counts characters
        // and not digits, so with 2 the field "4.807" splits into "4." and "807".
        for (int digits : {2, 3}) {
            expected = sscanf(c, digits == 2 ? "%2f%f" : "%3f%f", &a, &b) == 2;
            ASSERT_EQ(mp4::ScanNmeaAngle(c, digits, &aa, &bb), expected) << "angle " << digits << " '" << f << "'";
            if (expected) {
                EXPECT_TRUE(same(aa, a) && same(bb, b)) << "angle " << digits << " '" << f << "'";
            }
        }
        // scanf stops at the first character that cannot belong to the number, so "4807.038Z"
        // still counts as 4807.038 and the reader has to accept it too.
        expected = sscanf(c, "%f", &a) == 1;
        ASSERT_EQ(mp4::ScanNmeaNumber(c, &aa), expected) << "number '" << f << "'";
        if (expected) {
            EXPECT_TRUE(same(aa, a)) << "number '" << f << "' " << aa << " " << a;
        }
        // Only six characters are needed: "2303945" gives 23, 3 and 94, and the last digit is
        // ignored.
        expected = sscanf(c, "%2d%2d%2d", &d, &mo, &y) == 3;
        ASSERT_EQ(mp4::ScanNmeaDate(c, &dd, &mmo, &yy), expected) << "date '" << f << "'";
        if (expected) {
            EXPECT_TRUE(dd == d && mmo == mo && yy == y) << "date '" << f << "'";
        }
    }
}

TEST(mp4Nmea, FixesOfTheTextTrackOfAMov)
{
    CMP4RawReader reader;
    ASSERT_EQ(reader.OpenFile(QString::fromStdString(vokt::test::Media("nmea.mov"))), S_OK);
    ASSERT_NE(reader.GetTextTrack(), nullptr);
    EXPECT_TRUE(reader.GetTextTrack()->IsNmeaTrack());
    // Minutes of latitude and longitude expected for the first three samples; the degrees, 48 and
    // 11, are added below.
    const float minutes[3][2] = {{7.038f, 31.000f}, {7.040f, 31.010f}, {7.042f, 31.020f}};
    for (int i = 0; i < 3; ++i) {
        NmeaFix fix;
        ASSERT_EQ(reader.GetGpsFix(i, &fix), S_OK) << i;
        ASSERT_TRUE(fix.hasLatitude && fix.hasLongitude && fix.hasTime && fix.hasDate) << i;
        // One sample moves the latitude by 0.002 minutes, which is 0.12 seconds of arc. The
        // tolerance of 0.05 is below that step, so the fix of a neighbouring sample fails.
        EXPECT_NEAR(fix.latitude, 48 * 3600 + minutes[i][0] * 60, 0.05) << i;
        EXPECT_NEAR(fix.longitude, 11 * 3600 + minutes[i][1] * 60, 0.05) << i;
        EXPECT_EQ(fix.hours * 3600 + fix.minutes * 60 + int(fix.seconds), 12 * 3600 + i) << i;
        // Folds the date into one number, so that a single comparison covers year, month and day.
        EXPECT_EQ(fix.year * 10000 + fix.month * 100 + fix.day, 20230612) << i;
    }
    CMP4RawReader plain;
    ASSERT_EQ(plain.OpenFile(QString::fromStdString(vokt::test::Media("h264_aac.mp4"))), S_OK);
    NmeaFix fix;
    // Asking this movie for a fix gives E_UNEXPECTED, a different code from the E_FAIL that
    // ParseNmeaSample gives for text that is not NMEA.
    EXPECT_EQ(plain.GetGpsFix(0, &fix), E_UNEXPECTED);
}

TEST(mp4DvPacks, FrameProperties)
{
    struct Case {
        uint8_t zoneByte;
        int32_t zone;
    };
    // The expected minutes fit hours written as BCD in the low six bits, plus 30 minutes when bit
    // 0x40 is clear: 0x09 is 9:30, or 570, and 0x49 is 9:00, or 540. 0x23 is 23:30, taken as half
    // an hour before zero. When those six bits are all ones the result is 1500, the value for no
    // zone.
    for (const Case &c : {Case{0x09, 570}, Case{0x49, 540}, Case{0x23, -30}, Case{0xFF, 1500}, Case{0x3F, 1500}}) {
        DvFrame f(10);
        f.Subcode(0, 3, {0x62, c.zoneByte, 0x15, 0x06, 0x21});
        DvFrameProperties p;
        ProbeDvFrame(f.bytes.data(), int32_t(f.bytes.size()), &p);
        EXPECT_EQ(p.zoneOffset, c.zone) << int(c.zoneByte);
    }
    // The three packs lie in sequences 1, 2 and 3, and in three kinds of block, so a probe that
    // looked only at the first sequence would miss them.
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
    // No 0x62 pack was written to this frame, so the zone keeps its value for "none".
    EXPECT_EQ(p.zoneOffset, 1500);
}

// With 12 sequences the halves are 0 to 5 and 6 to 11. Words 0 and 1 take the 0x50 and 0x51 packs
// of the first half, words 2 and 3 those of the second, and word 4 the 0x60 pack. The slots used
// include the last ones, audio 8 and VAUX 44, to show that the search reaches the end.
TEST(mp4DvPacks, DvInfoFromEachHalfOfTheSequences)
{
    DvFrame f(12);
    f.Audio(0, 2, {0x50, 0x11, 0x12, 0x13, 0x14});
    f.Audio(5, 0, {0x51, 0x21, 0x22, 0x23, 0x24});
    f.Audio(6, 0, {0x50, 0x31, 0x32, 0x33, 0x34});
    f.Audio(11, 8, {0x51, 0x41, 0x42, 0x43, 0x44});
    f.Vaux(7, 44, {0x60, 0x51, 0x52, 0x53, 0x54});
    // Left uninitialised, so the values checked below, the 0 of word 6 included, have to be
    // written by ExtractDvInfo.
    std::array<uint32_t, 8> info;
    // The size is given in sequences here, whereas ProbeDvFrame takes it in bytes.
    ASSERT_TRUE(ExtractDvInfo(f.bytes.data(), 12, &info));
    // The first of the four bytes after the pack's id ends up lowest: 11 12 13 14 becomes
    // 0x14131211.
    EXPECT_EQ(info[0], 0x14131211u);
    EXPECT_EQ(info[1], 0x24232221u);
    EXPECT_EQ(info[2], 0x34333231u);
    EXPECT_EQ(info[3], 0x44434241u);
    EXPECT_EQ(info[4], 0x54535251u);
    // This frame has no 0x61 pack, and a missing pack reads as all ones.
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
    // All ones would mean that no pack was found, so these two checks show that packs were taken
    // from the file's own frames. Their exact content is left open.
    EXPECT_NE(info[0], 0xFFFFFFFFu) << "AAUX source of the first frames";
    EXPECT_NE(info[4], 0xFFFFFFFFu) << "VAUX source";
}

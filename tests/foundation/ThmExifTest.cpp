#include <gtest/gtest.h>

#include "foundation/ThmExif.h"
#include "tests/common/TestSupport.h"
#include "tests/foundation/ExifTestWriter.h"
#include "tests/foundation/MdpmInjector.h"

using namespace vokt::test;

namespace {

// IFD0 holding the EXIF directory pointer, and the EXIF directory with the given entries.
std::vector<uint8_t> ThmWith(bool motorola, std::vector<ExifTestEntry> ifd0, std::vector<ExifTestEntry> exif)
{
    ExifBlockWriter w(motorola);
    ifd0.push_back(w.Pointer(0x8769, 1));
    return JpegWithSegment(ExifApp1(w.Block({{ifd0}, {exif}})));
}

int Parse(const std::vector<uint8_t>& file, ThmExifValues& v)
{
    ExifInfo info;
    return ParseThmExif(info, file, v);
}

} // namespace

TEST(ExifThm, ReadsDateAndExposureFromAThmFile)
{
    for (bool motorola : {false, true}) {
        ExifBlockWriter w(motorola);
        const auto jpeg = ThmWith(motorola, {w.Text(0x010F, "VoktCam")},
                                  {w.Rat(0x829A, 1, 50), w.Rat(0x829D, 28, 10), w.Short(0x8822, 2),
                                   w.Text(0x9003, "2011:07:14 18:05:09"), w.Rat(0x9206, 35, 10, true),
                                   w.Short(0x9208, 4), w.Short(0xA402, 1), w.Short(0xA403, 1), w.Short(0xA407, 2)});
        const std::string path = ScratchDir(motorola ? "exif_mm" : "exif_ii") + "/MOV001.THM";
        WriteAll(path, jpeg);

        ExifInfo info;
        ThmExifValues v;
        ASSERT_EQ(ReadThmExif(info, QString::fromStdString(path), v), 1) << motorola;
        EXPECT_EQ(v.year, 2011);
        EXPECT_EQ(v.month, 7);
        EXPECT_EQ(v.day, 14);
        EXPECT_EQ(v.hour, 18);
        EXPECT_EQ(v.minute, 5);
        EXPECT_EQ(v.second, 9);
        EXPECT_FLOAT_EQ(v.exposureTime, 0.02f);
        EXPECT_FLOAT_EQ(v.fNumber, 2.8f);
        EXPECT_EQ(v.exposureProgram, 2);
        EXPECT_FLOAT_EQ(v.subjectDistance, 3.5f);
        EXPECT_EQ(v.lightSource, 4);
        EXPECT_EQ(v.exposureMode, 1);
        EXPECT_EQ(v.whiteBalance, 1);
        EXPECT_EQ(v.gainControl, 2);
        EXPECT_TRUE(info.segments.empty()) << "the record is cleared after the read";
        EXPECT_EQ(info.exposureMode, -1);
    }
}

TEST(ExifThm, DateTextForms)
{
    struct Case {
        const char* text;
        int result, year, month, day, hour, minute, second;
    } cases[] = {
        {"2011:07:14 18:05:09", 1, 2011, 7, 14, 18, 5, 9},
        {"07.14.2011 18:05", 1, 2011, 7, 14, 18, 5, 0}, // month first, no seconds
        {"14.07.2011 18:05", 1, 14, 7, 2011, 18, 5, 0}, // first number above 12: kept as it is
        {"2011/07/14 06:30:00", 1, 2011, 7, 14, 6, 30, 0},
        {"2011:07:14", 0, -1, 0, 0, -1, 0, 0},
        {"    :  :     :  :  ", 0, -1, 0, 0, -1, 0, 0},
    };
    for (const auto& c : cases) {
        ExifBlockWriter w(false);
        ThmExifValues v;
        EXPECT_EQ(Parse(ThmWith(false, {}, {w.Text(0x9003, c.text)}), v), c.result) << c.text;
        EXPECT_EQ(v.year, c.year) << c.text;
        EXPECT_EQ(v.hour, c.hour) << c.text;
        if (c.result) {
            EXPECT_EQ(v.month, c.month) << c.text;
            EXPECT_EQ(v.day, c.day) << c.text;
            EXPECT_EQ(v.minute, c.minute) << c.text;
            EXPECT_EQ(v.second, c.second) << c.text;
        }
    }
}

TEST(ExifThm, WhichDateAndExposureTagWins)
{
    ExifBlockWriter w(false);
    ThmExifValues v;
    // DateTime in the first directory comes before DateTimeDigitized in the EXIF directory.
    ASSERT_EQ(Parse(ThmWith(false, {w.Text(0x0132, "2010:01:02 03:04:05")}, {w.Text(0x9004, "2012:12:12 12:12:12")}), v), 1);
    EXPECT_EQ(v.year, 2010);
    // DateTimeOriginal replaces whatever came before.
    ASSERT_EQ(Parse(ThmWith(false, {w.Text(0x0132, "2010:01:02 03:04:05")}, {w.Text(0x9003, "2013:03:03 03:03:03")}), v), 1);
    EXPECT_EQ(v.year, 2013);

    // Shutter speed and aperture values only stand in for missing exposure time and f-number.
    ASSERT_EQ(Parse(ThmWith(false, {}, {w.Text(0x9003, "2011:07:14 18:05:09"), w.Rat(0x9201, 8, 1, true),
                                         w.Rat(0x9202, 3, 1)}), v), 1);
    EXPECT_FLOAT_EQ(v.exposureTime, 1.0f / 256);
    EXPECT_NEAR(v.fNumber, 2.828f, 0.001);
    ASSERT_EQ(Parse(ThmWith(false, {}, {w.Text(0x9003, "2011:07:14 18:05:09"), w.Rat(0x829A, 1, 50),
                                         w.Rat(0x9201, 8, 1, true)}), v), 1);
    EXPECT_FLOAT_EQ(v.exposureTime, 0.02f);

    // Absent values: -1 for exposure mode and white balance, 0 for the rest; a zero denominator gives 0.
    ASSERT_EQ(Parse(ThmWith(false, {}, {w.Text(0x9003, "2011:07:14 18:05:09"), w.Rat(0x829D, 28, 0)}), v), 1);
    EXPECT_EQ(v.exposureMode, -1);
    EXPECT_EQ(v.whiteBalance, -1);
    EXPECT_EQ(v.gainControl, 0);
    EXPECT_EQ(v.lightSource, 0);
    EXPECT_EQ(v.fNumber, 0.0f);
}

TEST(ExifThm, FilesThatAreNotWholeJpegsFail)
{
    ExifBlockWriter w(false);
    const auto good = ThmWith(false, {}, {w.Text(0x9003, "2011:07:14 18:05:09")});
    ThmExifValues v;
    v.year = 1999;
    v.hour = 7;

    // Cut before the start-of-scan marker: the marker search runs into the end of the file.
    size_t sos = 0;
    for (size_t i = 0; i + 1 < good.size(); ++i)
        if (good[i] == 0xFF && good[i + 1] == 0xDA) {
            sos = i;
            break;
        }
    ASSERT_GT(sos, 0u);
    EXPECT_EQ(Parse(std::vector<uint8_t>(good.begin(), good.begin() + long(sos)), v), 0);
    // An end-of-image marker before the scan.
    auto eoi = good;
    eoi.insert(eoi.begin() + 2, {0xFF, 0xD9, 0x00, 0x02});
    EXPECT_EQ(Parse(eoi, v), 0);
    // Not a JPEG, and a segment length below 2.
    EXPECT_EQ(Parse({0x89, 'P', 'N', 'G'}, v), 0);
    EXPECT_EQ(Parse({0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x01}, v), 0);
    EXPECT_EQ(v.year, 1999) << "a failed walk leaves the outputs alone";
    EXPECT_EQ(v.hour, 7);

    ExifInfo info;
    EXPECT_EQ(ReadThmExif(info, QString::fromStdString(ScratchDir("exif_missing") + "/none.THM"), v), 0);
}

TEST(ExifThm, DamagedDirectoriesAreIgnored)
{
    ExifBlockWriter w(true);
    ThmExifValues v;
    // Directories that link to each other in a circle, and an EXIF pointer to its own directory.
    std::vector<ExifTestDirectory> dirs(2);
    dirs[0].entries = {w.Pointer(0x8769, 1)};
    dirs[0].next = 1;
    dirs[1].entries = {w.Text(0x9003, "2011:07:14 18:05:09"), w.Pointer(0x8769, 1), w.Pointer(0xA005, 0)};
    dirs[1].next = 0;
    ASSERT_EQ(Parse(JpegWithSegment(ExifApp1(w.Block(dirs))), v), 1);
    EXPECT_EQ(v.year, 2011);

    // A directory whose count runs past the block, a value offset past it and an unknown format.
    std::vector<ExifTestDirectory> bad(1);
    bad[0].entries = {w.Text(0x9003, "2011:07:14 18:05:09"), {0x829A, 13, 1, w.Rational(1, 2)},
                      {0x9003, 2, 100000, std::vector<uint8_t>(8, '2')}};
    auto block = w.Block(bad);
    ASSERT_EQ(Parse(JpegWithSegment(ExifApp1(block)), v), 1);
    EXPECT_EQ(v.exposureTime, 0.0f);
    block[8] = 0x7F; // entry count of the first directory
    EXPECT_EQ(Parse(JpegWithSegment(ExifApp1(block)), v), 0) << "no directory, so no date";
    EXPECT_EQ(v.year, -1);
}

// The side files and file times that give a program stream its recording date, and the choice among
// them. exiftool reads the same .MOI and .THM files as the oracle.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <vector>

#include "ps/PSDateSources.h"
#include "tests/foundation/PinnedZone.h"
#include "tests/foundation/QStringPrinter.h"
#include "tests/ps/PsTestMedia.h"

using namespace ps;
using vokt::test::Fixture;
using vokt::test::Media;
using vokt::test::RunCommand;
using vokt::test::ScratchDir;

namespace {

// Builds the bytes of a .MOI side file: the mark V6, a big-endian year at 6, one byte each for
// month, day, hour and minute, and at 12 a big-endian count of milliseconds that includes the
// seconds. So 50999 is stored as 0xC7 0x37 and stands for second 50. Nothing is checked here, so
// that tests can build impossible dates.
std::vector<uint8_t> Moi(int year, int month, int day, int hour, int minute, int ms, size_t size = 243)
{
    std::vector<uint8_t> b(size, 0);
    // A size below 14 gives plain zeros, because the fields reach up to index 13.
    if (size >= 14) {
        b[0] = 'V';
        b[1] = '6';
        b[6] = uint8_t(year >> 8);
        b[7] = uint8_t(year);
        b[8] = uint8_t(month);
        b[9] = uint8_t(day);
        b[10] = uint8_t(hour);
        b[11] = uint8_t(minute);
        b[12] = uint8_t(ms >> 8);
        b[13] = uint8_t(ms);
    }
    return b;
}

void Touch(const std::string& path) { pstest::WriteAll(path, {1, 2, 3}); }

// exiftool's date of a file (tag given), as "YYYY:MM:DD hh:mm:ss".
std::string ExifDate(const std::string& path, const char* tag)
{
    // The path goes to the shell in single quotes, so it must not contain one itself. The -s3
    // option prints the bare value without the tag's name.
    std::string s = RunCommand(std::string("exiftool -s3 -d '%Y:%m:%d %H:%M:%S' -") + tag + " '" + path + "'");
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// Prints a date in the same form as ExifDate, so that the two compare as strings. The seventh
// field of RecordDate is left out.
std::string Text(const RecordDate& d)
{
    char b[32];
    std::snprintf(b, sizeof b, "%04d:%02d:%02d %02d:%02d:%02d", d.year, d.month, d.day, d.hour, d.minute, d.second);
    return b;
}

} // namespace

TEST(PsSideFiles, NamesCutOnlyAtTheFileNamesDot)
{
    EXPECT_EQ(ThmPathFor(QStringLiteral("/media/cam/MOV001.MOD")), QStringLiteral("/media/cam/MOV001.THM"));
    // The only dot belongs to the directory, so .THM is appended instead of cutting the path at
    // /cam. The next line asks the same with backslashes as separators.
    EXPECT_EQ(ThmPathFor(QStringLiteral("/cam.dir/clip")), QStringLiteral("/cam.dir/clip.THM"));
    EXPECT_EQ(ThmPathFor(QStringLiteral("D:\\cam.dir\\clip")), QStringLiteral("D:\\cam.dir\\clip.THM"));
    EXPECT_EQ(ThmPathFor(QStringLiteral("clip.a.mpg")), QStringLiteral("clip.a.THM"));
    EXPECT_EQ(MoiPathFor(QStringLiteral("/x/CLIP.MOD")), QStringLiteral("/x/CLIP.MOI"));
    // The extension is matched without regard to case, the stem keeps its own, and the new
    // extension comes out in capitals.
    EXPECT_EQ(MoiPathFor(QStringLiteral("/x/clip.mOd")), QStringLiteral("/x/clip.MOI"));
    EXPECT_EQ(MoiPathFor(QStringLiteral("/x/clip.mpg")), QString());
    EXPECT_EQ(MoiPathFor(QStringLiteral("/x.mod/clip")), QString());

    const std::string dir = ScratchDir("side");
    // The names on disk differ in case from the names asked for below. The result must be the
    // spelling on disk, which a case-sensitive file system needs to open the file.
    Touch(dir + "/clip.moi");
    Touch(dir + "/Other.THM");
    EXPECT_EQ(FindSideFile(QString::fromStdString(dir + "/CLIP.MOI")), QString::fromStdString(dir + "/clip.moi"));
    EXPECT_EQ(FindSideFile(QString::fromStdString(dir + "/other.thm")), QString::fromStdString(dir + "/Other.THM"));
    EXPECT_EQ(FindSideFile(QString::fromStdString(dir + "/none.thm")), QString());
}

TEST(PsSideFiles, MoiFieldsAndTheirLimits)
{
    RecordDate d;
    ASSERT_TRUE(ParseMoi(Moi(2009, 7, 17, 14, 18, 50999), d));
    // 50999 ms is cut down to second 50, not rounded up to 51, and the remaining 999 ms do not
    // reach the date.
    EXPECT_EQ(d, (RecordDate{2009, 7, 17, 14, 18, 50, 0}));
    // A leap day that exists, with 59999 as the last millisecond count inside a minute.
    ASSERT_TRUE(ParseMoi(Moi(2000, 2, 29, 0, 0, 59999), d));
    EXPECT_EQ(d.second, 59);
    struct Bad {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    // Each row breaks one rule and keeps the rest valid, so a refusal points at that rule. 60000
    // still fits the 16-bit field, so it is refused for its range and not through truncation. 31
    // April needs the real length of the month, not just a limit of 31.
    const Bad bad[] = {
        {"year 1989", Moi(1989, 1, 1, 0, 0, 0)},       {"year 3000", Moi(3000, 1, 1, 0, 0, 0)},
        {"month 13", Moi(2009, 13, 1, 0, 0, 0)},       {"hour 24", Moi(2009, 1, 1, 24, 0, 0)},
        {"minute 60", Moi(2009, 1, 1, 0, 60, 0)},      {"60000 ms", Moi(2009, 1, 1, 0, 0, 60000)},
        {"day 0", Moi(2009, 1, 0, 0, 0, 0)},           {"month 0", Moi(2009, 0, 1, 0, 0, 0)},
        {"31 April", Moi(2009, 4, 31, 0, 0, 0)},       {"242 bytes", Moi(2009, 1, 1, 0, 0, 0, 242)},
        {"no V6", [] { auto b = Moi(2009, 1, 1, 0, 0, 0); b[1] = '5'; return b; }()},
    };
    for (const Bad& b : bad) EXPECT_FALSE(ParseMoi(b.bytes, d)) << b.what;
}

TEST(PsSideFiles, MoiFixturesGiveExiftoolsDateAndOnlyForMod)
{
    VOKT_REQUIRE_FIXTURE(moi045, "mod/MOV045.MOI");
    VOKT_REQUIRE_FIXTURE(moiV6, "mod/v6_pal_4x3.moi");
    const std::string dir = ScratchDir("moi");
    for (const std::string& moi : {moi045, moiV6}) {
        const std::string expect = ExifDate(moi, "DateTimeOriginal");
        // A full date has 19 characters. This stops the test when exiftool printed no date, before
        // an empty text is used as the expected value.
        ASSERT_EQ(expect.size(), 19u) << moi;
        // QFile::copy does not overwrite, so the second round would fail on the copy left by the
        // first.
        QFile::remove(QString::fromStdString(dir + "/CLIP.MOI"));
        ASSERT_TRUE(QFile::copy(QString::fromStdString(moi), QString::fromStdString(dir + "/CLIP.MOI")));
        Touch(dir + "/clip.mod");
        Touch(dir + "/clip.mpg");
        PSDateSource s;
        ASSERT_TRUE(s.ReadMoiDate(QString::fromStdString(dir + "/clip.mod"))) << moi;
        // With false the file time is turned back without a shift to the local zone, which gives
        // the clock time as exiftool prints it.
        EXPECT_EQ(Text(DateFromFileTime(s.fileTime, false)), expect) << moi;
        // A .mpg beside the same side file never reads it; a failure keeps the earlier result.
        const int64_t kept = s.fileTime;
        EXPECT_FALSE(s.ReadMoiDate(QString::fromStdString(dir + "/clip.mpg")));
        EXPECT_EQ(s.fileTime, kept);
    }
    // 242 bytes of a real file are refused.
    auto bytes = pstest::ReadAll(moi045);
    // The date lies in bytes 6 to 13 and survives the cut, so only the length can cause the
    // refusal.
    bytes.resize(242);
    pstest::WriteAll(dir + "/CLIP.MOI", bytes);
    PSDateSource s;
    EXPECT_FALSE(s.ReadMoiDate(QString::fromStdString(dir + "/clip.mod")));
}

TEST(PsSideFiles, ThumbnailGivesExiftoolsDateAndExposure)
{
    const std::string thm = Media("ps_thumb.THM");
    const std::string dir = ScratchDir("thm");
    ASSERT_TRUE(QFile::copy(QString::fromStdString(thm), QString::fromStdString(dir + "/clip.thm")));
    Touch(dir + "/clip.MOD");
    PSDateSource s;
    ASSERT_TRUE(s.ReadThmDate(QString::fromStdString(dir + "/clip.MOD")));
    // The file on disk is clip.thm, yet thmPath holds the name derived from the clip, with .THM in
    // capitals.
    EXPECT_EQ(s.thmPath, QString::fromStdString(dir + "/clip.THM"));
    EXPECT_EQ(Text(DateFromFileTime(s.fileTime, false)), ExifDate(thm, "DateTimeOriginal"));
    // The -n option prints plain numbers instead of formatted text, which std::stod can read.
    // Empty output would make it throw.
    const double exposure = std::stod(RunCommand("exiftool -s3 -n -ExposureTime '" + thm + "'"));
    const double fnumber = std::stod(RunCommand("exiftool -s3 -n -FNumber '" + thm + "'"));
    EXPECT_NEAR(s.thm.exposureTime, exposure, 1e-6);
    EXPECT_NEAR(s.thm.fNumber, fnumber, 1e-6);
    EXPECT_EQ(s.thm.exposureProgram, std::stoi(RunCommand("exiftool -s3 -n -ExposureProgram '" + thm + "'")));
    EXPECT_EQ(s.thm.gainControl, std::stoi(RunCommand("exiftool -s3 -n -GainControl '" + thm + "'")));
    EXPECT_EQ(s.thm.lightSource, std::stoi(RunCommand("exiftool -s3 -n -LightSource '" + thm + "'")));
    // These texts are fixed and not taken from exiftool, so replacing ps_thumb.THM means updating
    // them too.
    EXPECT_EQ(FormatThmShutter(s.thm, TextUse::Panel), QStringLiteral("250"));
    EXPECT_EQ(FormatThmIris(s.thm, TextUse::Panel), QStringLiteral("f2.8"));
    EXPECT_EQ(FormatThmWhiteBalance(s.thm, TextUse::Panel), QStringLiteral("CLOUDY"));

    // Not a JPEG, or no thumbnail at all: false, the result kept.
    Touch(dir + "/bad.THM");
    Touch(dir + "/bad.MOD");
    const int64_t kept = s.fileTime;
    EXPECT_FALSE(s.ReadThmDate(QString::fromStdString(dir + "/bad.MOD")));
    EXPECT_FALSE(s.ReadThmDate(QString::fromStdString(dir + "/none.MOD")));
    EXPECT_EQ(s.fileTime, kept);
}

TEST(PsSideFiles, FileTimesAndTheChoiceOfTheSource)
{
    const std::string dir = ScratchDir("choice");
    const std::string clip = dir + "/clip.MOD";
    Touch(clip);
    const QDateTime modified(QDate(2015, 5, 6), QTime(7, 8, 9), Qt::UTC);
    {
        // setFileTime needs an open file, and the block closes it again before the time is read
        // below.
        QFile f(QString::fromStdString(clip));
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.setFileTime(modified, QFileDevice::FileModificationTime));
    }
    const QString path = QString::fromStdString(clip);
    PinnedZone zone("Europe/Berlin");
    PSDateSource s;
    ASSERT_TRUE(s.ReadFileModifiedDate(path));
    EXPECT_EQ(DateFromFileTime(s.fileTime, false), (RecordDate{2015, 5, 6, 7, 8, 9, 0}));
    // Berlin is two hours ahead of UTC in May, so 07:08:09 becomes 09:08:09. The pinned zone keeps
    // this independent of the machine's own setting.
    EXPECT_EQ(DateFromFileTime(s.fileTime, true), (RecordDate{2015, 5, 6, 9, 8, 9, 0})) << "Berlin summer time";
    // The birth time where the file system keeps one (statx says), else false.
    struct statx st {};
    // statx can succeed without supplying a birth time, so the returned mask has to be checked as
    // well as the result.
    const bool hasBirth = statx(AT_FDCWD, clip.c_str(), 0, STATX_BTIME, &st) == 0 && (st.stx_mask & STATX_BTIME);
    EXPECT_EQ(s.ReadFileCreatedDate(path), hasBirth);
    EXPECT_FALSE(s.ReadFileModifiedDate(QString::fromStdString(dir + "/absent.MOD")));

    // The automatic choice: records first, then the thumbnail, then the .MOI, else embedded, not found.
    struct Case {
        bool records, thm, moi;
        int kind;
        bool found;
    };
    for (const Case c : {Case{true, true, true, 2, true}, Case{false, true, true, 6, true}, Case{false, false, true, 4, true},
                         Case{false, false, false, 2, false}}) {
        // Side files of the previous case would otherwise still be found and change the choice.
        // The last case therefore leaves the directory with neither, which the loop over the asked
        // kinds relies on.
        QFile::remove(QString::fromStdString(dir + "/CLIP.THM"));
        QFile::remove(QString::fromStdString(dir + "/CLIP.MOI"));
        if (c.thm) QFile::copy(QString::fromStdString(Media("ps_thumb.THM")), QString::fromStdString(dir + "/CLIP.THM"));
        if (c.moi) pstest::WriteAll(dir + "/CLIP.MOI", Moi(2011, 5, 15, 17, 58, 48000));
        // The kind goes in as 9, the request for the automatic choice, and comes back as the kind
        // chosen. With nothing found it still changes, to 2.
        int kind = 9;
        PSDateSource src;
        EXPECT_EQ(ResolveDateSource(kind, c.records, path, src), c.found);
        EXPECT_EQ(kind, c.kind);
    }
    // Asked kinds keep their number; a source that gives nothing is not found.
    for (int asked : {2, 4, 6, 8, 3, 1}) {
        int kind = asked;
        PSDateSource src;
        const bool found = ResolveDateSource(kind, false, path, src);
        EXPECT_EQ(kind, asked);
        // No records are passed and no side file is left, so of these kinds only 8 can be met from
        // the clip alone.
        EXPECT_EQ(found, asked == 8) << asked;
    }
}

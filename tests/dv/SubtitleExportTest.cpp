// The subtitle export of the DV file model: one cue for each recording second, timed by frame number,
// read back by ffprobe and ffmpeg; the cue texts of each layout; file-dated and undated cues; a cancel
// or a full disk leaves no file.
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "dv/DVFile.h"
#include "platform/MessageBoxService.h"
#include "tests/common/SrtCues.h"
#include "tests/common/TestSupport.h"

using namespace vokt::test;

namespace {

QString QSubtitleExport(const std::string& s) { return QString::fromStdString(s); }

using Cue = SrtCue;

std::vector<Cue> Export(const std::string& input, const std::string& out, int32_t layout, int32_t source = 2)
{
    CDVFile f;
    EXPECT_NE(f.Open(QSubtitleExport(input), false), kNoFile);
    f.m_subtitleLayout = layout;
    f.m_dateSource = source;
    EXPECT_TRUE(f.ExportCsv(QSubtitleExport(out), true, DVEXPORT_SUBTITLES, nullptr)) << f.m_lastError;
    EXPECT_EQ(FfmpegReadErrors(out), "");
    return ReadSrtCues(out);
}

} // namespace

// The media maker's recordings: dv625 starts 2024-05-18 14:30:15 (25 fps, 100 frames), dv625_b 2024-05-19
// 09:05:00 (50 frames), dv525 2023-12-31 23:59:58 (30000/1001 fps, 119 frames; the recording second
// moves at frames 30, 60 and 90, and so does the date at midnight).
TEST(SubtitleExportTest, ACueForEachRecordingSecondInTheDateAndTimeLayouts)
{
    const std::string dir = ScratchDir("srt_cues");
    struct Case {
        const char* media;
        int32_t layout;
        std::vector<Cue> want;
    };
    const Case cases[] = {
        {"dv625.dv", 3,
         {{0, 1000, "2024-05-18  14:30:15\r\n"},
          {1000, 2000, "2024-05-18  14:30:16\r\n"},
          {2000, 3000, "2024-05-18  14:30:17\r\n"},
          {3000, 4000, "2024-05-18  14:30:18\r\n"}}},
        {"dv525.dv", 4,
         {{0, 1001, "23:59:58  2023-12-31\r\n"},
          {1001, 2002, "23:59:59  2023-12-31\r\n"},
          {2002, 3003, "00:00:00  2024-01-01\r\n"},
          {3003, 3970, "00:00:01  2024-01-01\r\n"}}}, // 119 frames
        // A scene break to another day starts a cue of its own; two-line layouts.
        {"dv625_scenes.dv", 1,
         {{0, 1000, "2024-05-18\r\n14:30:15\r\n"},
          {1000, 2000, "2024-05-18\r\n14:30:16\r\n"},
          {2000, 3000, "2024-05-18\r\n14:30:17\r\n"},
          {3000, 4000, "2024-05-18\r\n14:30:18\r\n"},
          {4000, 5000, "2024-05-19\r\n09:05:00\r\n"},
          {5000, 6000, "2024-05-19\r\n09:05:01\r\n"}}},
        {"dv625_scenes.dv", 2,
         {{0, 1000, "14:30:15\r\n2024-05-18\r\n"},
          {1000, 2000, "14:30:16\r\n2024-05-18\r\n"},
          {2000, 3000, "14:30:17\r\n2024-05-18\r\n"},
          {3000, 4000, "14:30:18\r\n2024-05-18\r\n"},
          {4000, 5000, "09:05:00\r\n2024-05-19\r\n"},
          {5000, 6000, "09:05:01\r\n2024-05-19\r\n"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.media) + " layout " + std::to_string(c.layout));
        const std::string out = dir + "/" + c.media + std::to_string(c.layout) + ".srt";
        EXPECT_EQ(Export(Media(c.media), out, c.layout), c.want);
        // Numbered from 1, CR LF, no header row.
        QFile f(QSubtitleExport(out));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_TRUE(f.readAll().startsWith("1\r\n00:00:00,000 --> "));
    }
}

TEST(SubtitleExportTest, AllItemsLayoutHasFixedColumns)
{
    const std::string dir = ScratchDir("srt_columns");
    // ffmpeg writes a timecode, a date and a time but no camera items: blanks keep the columns.
    const auto cues = Export(Media("dv625.dv"), dir + "/all.srt", 0);
    ASSERT_EQ(cues.size(), 4u);
    const std::string blanks18(18, ' ');
    EXPECT_EQ(cues[1].start, 1000);
    const std::string want = "10:20:31:05  14:30:16    " + blanks18 + "\r\n";
    EXPECT_EQ(cues[1].text.substr(0, want.size()), want);
    // Line 3: the file progress of the cue's first frame in 25 columns, then the two mode columns.
    EXPECT_NE(cues[1].text.find("\r\n25" + std::string(23, ' ') + std::string(18, ' ') + "\r\n"), std::string::npos)
        << cues[1];

    // A camcorder's camera packs: f-number, gain in dB and the stabiliser marked, as the cue shows them.
    const std::string camera = Fixture("dv/sony_good_quality.dv");
    if (camera.empty()) GTEST_SKIP() << "camera fixtures absent";
    const auto cam = Export(camera, dir + "/camera.srt", 0);
    ASSERT_FALSE(cam.empty());
    EXPECT_EQ(cam.front().start, 0);
    EXPECT_EQ(cam.back().end, 5 * 1001 / 30) << "the last cue ends with the fifth frame";
    std::vector<std::string> lines;
    std::istringstream text(cam.front().text);
    for (std::string l; std::getline(text, l);) lines.push_back(l.substr(0, l.size() - 1));
    ASSERT_EQ(lines.size(), 3u) << cam.front();
    // The date exiftool reads from the first frame, the timecode the fixture's notes give.
    std::string date = RunCommand("exiftool -s3 -DateTimeOriginal '" + camera + "'");
    date = date.substr(0, 10);
    std::replace(date.begin(), date.end(), ':', '-');
    EXPECT_EQ(lines[0].substr(0, 13), "00:00:02;17  ");
    EXPECT_EQ(lines[1].substr(13, 12), date + "  ");
    auto column = [](const std::string& l, size_t at, size_t width) {
        std::string t = l.substr(at, width);
        return t.substr(0, t.find_last_not_of(' ') + 1);
    };
    const std::string shutter = column(lines[0], 25, 6), gain = column(lines[0], 31, 6);
    const std::string iris = column(lines[1], 25, 6), stabiliser = column(lines[1], 37, 6);
    EXPECT_FALSE(shutter.empty());
    EXPECT_TRUE(gain.size() > 2 && gain.substr(gain.size() - 2) == "dB") << gain;
    EXPECT_TRUE(iris.empty() || iris[0] == 'f' || iris == "<1" || iris == "CLOSE") << iris;
    EXPECT_TRUE(stabiliser == "~ON" || stabiliser == "~OFF") << stabiliser;
    const std::string mode = column(lines[2], 25, 6);
    EXPECT_TRUE(mode == "AUTO" || mode == "GAIN" || mode == "SHUT" || mode == "IRIS" || mode == "MANL") << mode;
}

TEST(SubtitleExportTest, FileDatedAndUndatedCues)
{
    const std::string dir = ScratchDir("srt_filedate");
    const std::string input = dir + "/in.dv";
    std::filesystem::copy_file(Media("dv625.dv"), input);
    // Modified 600 ms into a second: the file clock's second moves at frame 10, then every 25 frames.
    const QDateTime modified(QDate(2020, 1, 2), QTime(3, 4, 5, 600), Qt::LocalTime);
    {
        QFile f(QSubtitleExport(input));
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.setFileTime(modified, QFileDevice::FileModificationTime));
    }
    EXPECT_EQ(Export(input, dir + "/modified.srt", 4, 8),
              (std::vector<Cue>{{0, 400, "03:04:05  2020-01-02\r\n"},
                                {400, 1400, "03:04:06  2020-01-02\r\n"},
                                {1400, 2400, "03:04:07  2020-01-02\r\n"},
                                {2400, 3400, "03:04:08  2020-01-02\r\n"},
                                {3400, 4000, "03:04:09  2020-01-02\r\n"}}));
    // No date source: one cue for the whole clip, date and time empty.
    EXPECT_EQ(Export(input, dir + "/none.srt", 3, 1), (std::vector<Cue>{{0, 4000, "  \r\n"}}));
}

TEST(SubtitleExportTest, CancelAndFullDiskLeaveNoFile)
{
    const std::string dir = ScratchDir("srt_fail");
    CMessageBoxRecorder boxes;
    CDVFile f;
    ASSERT_NE(f.Open(QSubtitleExport(Media("dv625_scenes.dv")), false), kNoFile);
    f.m_subtitleLayout = 0;
    if (QFile::exists("/dev/full")) {
        EXPECT_FALSE(f.ExportCsv(QStringLiteral("/dev/full"), false, DVEXPORT_SUBTITLES, nullptr));
        EXPECT_EQ(f.m_lastError, DVERR_WRITE);
    }
    // Stopped at once: no file under its name or a temporary one, unless it had already finished.
    const std::string out = dir + "/stopped.srt";
    ASSERT_TRUE(f.StartCsvExport(QSubtitleExport(out), false, DVEXPORT_SUBTITLES, nullptr, 0));
    f.StopCsvExport();
    const QStringList left = QDir(QSubtitleExport(dir)).entryList(QDir::Files | QDir::Hidden);
    if (!left.isEmpty()) {
        EXPECT_EQ(left, QStringList{QStringLiteral("stopped.srt")});
        EXPECT_EQ(ReadSrtCues(out).size(), 6u) << "a file left is a complete one";
    }
}

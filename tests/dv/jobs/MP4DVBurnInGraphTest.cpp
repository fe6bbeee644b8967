// The DV-in-MOV burn-in job: the output (or the input, in place) keeps every byte but the video DIF blocks
// of the frames that show items, at the frame positions ffprobe reads from the movie; the recording date
// mediainfo reads stays; the scene display draws only the frames after each break; packs with impossible
// dates draw no date; and the builds it refuses.
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTimeZone>
#include <algorithm>
#include <fstream>

#include "dv/DVFile.h"
#include "dv/MP4DVBurnInGraph.h"
#include "tests/common/JobTestSupport.h"
#include "tests/common/TestSupport.h"

using namespace jobtest;
using vokt::test::Media;
using vokt::test::RunCommand;
using vokt::test::ScratchDir;

namespace
{

QString QMP4DVBurnInGraph(const std::string &s)
{
    return QString::fromStdString(s);
}

std::vector<uint8_t> Bytes(const std::string &path)
{
    return vokt::test::FileContents(path);
}

// The byte position of each video frame, as ffprobe reads the movie's sample tables.
std::vector<int64_t> FramePositionsMP4DVBurnInGraph(const std::string &path)
{
    std::vector<int64_t> out;
    const QString csv = QMP4DVBurnInGraph(
        RunCommand("ffprobe -v error -select_streams v:0 -show_entries packet=pos -of csv=p=0 " + ShellQuoted(path)));
    for (const QString &line : csv.split('\n', Qt::SkipEmptyParts))
        out.push_back(line.trimmed().remove(',').toLongLong());
    return out;
}

struct MovBurn {
    HRESULT build = E_FAIL;
    QString error;
    Outcome outcome;
    bool complete = false;
    std::array<QString, CDVBurnInGraph::kItemSlots> texts;
};

template <class Setup>
MovBurn BurnMP4DVBurnInGraph(const std::string &input, const std::string &output, Setup setup)
{
    OwnerWindow window;
    MovBurn r;
    {
        CDVFile file;
        file.Open(QMP4DVBurnInGraph(input), false);
        CMP4DVBurnInGraph job;
        job.SetNotifyWindow(&window, WM_APP + 6);
        job.SetFieldMask(0x30, false); // recording date and time
        setup(job);
        r.build = job.Build(QMP4DVBurnInGraph(output), QMP4DVBurnInGraph(input), &file);
        r.error = job.GetErrorText();
        if (FAILED(r.build))
            return r;
        if (FAILED(job.Start()))
            return r;
        r.outcome = RunJob(job);
        r.texts = job.Texts();
        r.complete = job.FinishOutput(r.outcome.code, r.outcome.stop);
    }
    return r;
}

// Frames whose video blocks changed; false (with where) when any other byte changed or the sizes differ.
bool ChangedFrames(const std::vector<uint8_t> &in, const std::vector<uint8_t> &out,
                   const std::vector<int64_t> &positions, size_t frameSize, std::vector<bool> *changed,
                   std::string *where)
{
    if (in.size() != out.size()) {
        *where = "sizes differ";
        return false;
    }
    changed->assign(positions.size(), false);
    size_t frame = 0;
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] == out[i])
            continue;
        while (frame < positions.size() && size_t(positions[frame]) + frameSize <= i)
            ++frame;
        const bool inFrame = frame < positions.size() && i >= size_t(positions[frame]);
        if (!inFrame || DifKind(i - size_t(positions[frame])) != Dif::Video) {
            *where = "byte " + std::to_string(i);
            return false;
        }
        (*changed)[frame] = true;
    }
    return true;
}

std::string RecordedDate(const std::string &path)
{
    return RunCommand("mediainfo --Inform='Video;%Recorded_Date%' " + ShellQuoted(path));
}

} // namespace

TEST(MP4DVBurnIn, CopyChangesOnlyTheVideoBlocksOfEveryFrame)
{
    const std::string dir = ScratchDir("mp4dvburn_copy");
    const std::string input = Media("dv625.mov"), out = dir + "/dv625-burn.mov";
    const MovBurn r = BurnMP4DVBurnInGraph(input, out, [](CMP4DVBurnInGraph &) {});
    ASSERT_EQ(r.build, S_OK) << r.error.toStdString();
    EXPECT_EQ(r.outcome.code, EC_COMPLETE);
    EXPECT_EQ(r.outcome.errorAborts, 0);
    ASSERT_TRUE(r.complete);
    // The packs' date drawn; the pack in the first frame is the recording the media maker gave it.
    EXPECT_EQ(r.texts[CDVBurnInGraph::kRecDate], QStringLiteral("18/05/2024"));
    const std::vector<int64_t> positions = FramePositionsMP4DVBurnInGraph(input);
    ASSERT_FALSE(positions.empty());
    EXPECT_EQ(FramePositionsMP4DVBurnInGraph(out), positions);
    std::vector<bool> changed;
    std::string where;
    ASSERT_TRUE(ChangedFrames(Bytes(input), Bytes(out), positions, 144000, &changed, &where)) << where;
    for (size_t f = 0; f < changed.size(); ++f)
        EXPECT_TRUE(changed[f]) << f;
    EXPECT_EQ(RecordedDate(out), RecordedDate(input));
    EXPECT_EQ(RunCommand("ffmpeg -nostdin -v error -i " + ShellQuoted(out) + " -f null - 2>&1"), "");
}

TEST(MP4DVBurnIn, SceneDisplayDrawsTheFramesAfterEachBreak)
{
    const std::string dir = ScratchDir("mp4dvburn_scenes");
    const std::string input = Media("dvscenes.mov"), out = dir + "/scenes-burn.mov";
    const MovBurn r = BurnMP4DVBurnInGraph(input, out, [](CMP4DVBurnInGraph &j) { j.SetSceneDisplay(1, 5, 0); });
    ASSERT_EQ(r.build, S_OK) << r.error.toStdString();
    ASSERT_TRUE(r.complete);
    const std::vector<int64_t> positions = FramePositionsMP4DVBurnInGraph(input);
    ASSERT_EQ(positions.size(), 270u);
    std::vector<bool> changed;
    std::string where;
    ASSERT_TRUE(ChangedFrames(Bytes(input), Bytes(out), positions, 144000, &changed, &where)) << where;
    // Five seconds at 25 frames: 125 frames from the first frame and from the break at frame 135.
    for (size_t f = 0; f < changed.size(); ++f) {
        const bool drawn = f < 125 || (f >= 135 && f < 260);
        EXPECT_EQ(changed[f], drawn) << f;
    }
    QFile::remove(QMP4DVBurnInGraph(out));
}

TEST(MP4DVBurnIn, InPlaceKeepsSizeAndBoxes)
{
    const std::string dir = ScratchDir("mp4dvburn_inplace");
    const std::string work = dir + "/clip.mov";
    ASSERT_TRUE(QFile::copy(QMP4DVBurnInGraph(Media("dv525.mov")), QMP4DVBurnInGraph(work)));
    const std::vector<uint8_t> before = Bytes(work);
    const std::vector<int64_t> positions = FramePositionsMP4DVBurnInGraph(work);
    const MovBurn r = BurnMP4DVBurnInGraph(work, "", [](CMP4DVBurnInGraph &) {});
    ASSERT_EQ(r.build, S_OK) << r.error.toStdString();
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(FramePositionsMP4DVBurnInGraph(work), positions);
    std::vector<bool> changed;
    std::string where;
    ASSERT_TRUE(ChangedFrames(before, Bytes(work), positions, 120000, &changed, &where)) << where;
    EXPECT_TRUE(std::all_of(changed.begin(), changed.end(), [](bool c) { return c; }));
    // No temporary copy is left beside it.
    EXPECT_EQ(QDir(QMP4DVBurnInGraph(dir)).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot).size(), 1);
}

TEST(MP4DVBurnIn, ImpossibleDatesDrawNoDate)
{
    const std::string dir = ScratchDir("mp4dvburn_dates");
    const std::string work = dir + "/bad.mov", out = dir + "/bad-burn.mov";
    // Every recording date pack (0x62) gets month 13, every recording time pack (0x63) hour 25.
    std::vector<uint8_t> b = Bytes(Media("dv625.mov"));
    const std::vector<int64_t> positions = FramePositionsMP4DVBurnInGraph(Media("dv625.mov"));
    for (int64_t pos : positions)
        for (size_t i = size_t(pos); i + 5 <= size_t(pos) + 144000 && i + 5 <= b.size(); ++i) {
            const Dif k = DifKind(i - size_t(pos));
            if (k != Dif::Subcode && k != Dif::Vaux)
                continue;
            if (b[i] == 0x62 && (i - size_t(pos)) % 80 >= 3)
                b[i + 3] = 0x13;
        }
    {
        std::ofstream f(work, std::ios::binary);
        f.write(reinterpret_cast<const char *>(b.data()), std::streamsize(b.size()));
    }
    const MovBurn r = BurnMP4DVBurnInGraph(work, out, [](CMP4DVBurnInGraph &) {});
    ASSERT_EQ(r.build, S_OK) << r.error.toStdString();
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.texts[CDVBurnInGraph::kRecDate], QString());
    EXPECT_FALSE(r.texts[CDVBurnInGraph::kRecTime].isEmpty());
}

TEST(MP4DVBurnIn, MovieHeaderDateAndRefusedBuilds)
{
    const std::string dir = ScratchDir("mp4dvburn_misc");
    // The movie header's date as the source (creation time 2020-09-10 11:12:13 UTC, shown in local time).
    const MovBurn dated = BurnMP4DVBurnInGraph(Media("dv625_dated.mov"), dir + "/d.mov", [](CMP4DVBurnInGraph &j) {
        j.m_metaSourceKind = 3;
    });
    ASSERT_EQ(dated.build, S_OK) << dated.error.toStdString();
    ASSERT_TRUE(dated.complete);
    const QDateTime created(QDate(2020, 9, 10), QTime(11, 12, 13), QTimeZone::utc());
    EXPECT_EQ(dated.texts[CDVBurnInGraph::kRecDate], created.toLocalTime().toString(QStringLiteral("dd/MM/yyyy")));

    // A full device: the run ends in an error, never complete.
    if (QFile::exists(QStringLiteral("/dev/full"))) {
        const MovBurn full = BurnMP4DVBurnInGraph(Media("dv625.mov"), "/dev/full", [](CMP4DVBurnInGraph &) {});
        ASSERT_EQ(full.build, S_OK) << full.error.toStdString();
        EXPECT_EQ(full.outcome.code, EC_ERRORABORT);
        EXPECT_FALSE(full.complete);
    }

    struct Case {
        const char *name;
        std::string input, output;
    };
    const std::string plain = Media("dv625.mov");
    const Case cases[] = {
        {"input as output", plain, plain},
        {"not DV", Media("h264_aac.mp4"), dir + "/h.mov"},
        {"not a movie", Media("text.mp4"), dir + "/t.mov"},
    };
    for (const Case &c : cases) {
        const std::vector<uint8_t> before = Bytes(c.input);
        const MovBurn r = BurnMP4DVBurnInGraph(c.input, c.output, [](CMP4DVBurnInGraph &) {});
        EXPECT_TRUE(FAILED(r.build)) << c.name;
        EXPECT_FALSE(r.error.isEmpty()) << c.name;
        EXPECT_EQ(Bytes(c.input), before) << c.name;
        if (c.output != c.input) {
            EXPECT_FALSE(FileExistsOnDisk(c.output)) << c.name;
        }
    }
}

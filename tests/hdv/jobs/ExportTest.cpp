// The HDV metadata exporters on the test media: one CSV row per picture with the values the media maker
// put in, subtitle cues that follow the recording time (checked by FFmpeg), cancel by deletion, and the
// failure stages.
#include <QDir>
#include <memory>

#include "hdv/M2TMetaExporter.h"
#include "tests/foundation/QStringPrinter.h"
#include "tests/hdv/HdvOracle.h"
#include "tests/hdv/jobs/HdvJobSupport.h"

using namespace hdvjobs;
using vokt::test::Media;
using vokt::test::RunCommand;
using vokt::test::ScratchDir;

namespace {

// Records the completion messages posted to it.
class DoneWindow : public QObject, public CMessageTarget {
public:
    DoneWindow() : CMessageTarget(this) {}
    bool event(QEvent* e) override { return DispatchWindowMessage(e) || QObject::event(e); }
    std::vector<WPARAM> done;

protected:
    LRESULT OnWindowMessage(UINT message, WPARAM w, LPARAM) override
    {
        if (message == WM_APP + 9) done.push_back(w);
        return 0;
    }
};

std::unique_ptr<CM2TExporterBase> MakeExporter(bool is720)
{
    if (is720) return std::make_unique<CM2T720MetaExporter>();
    return std::make_unique<CM2TMetaExporter>();
}

struct ExportRun {
    int32_t stage = -1;
    uint32_t error = 0;
    int64_t rows = 0;
    std::vector<WPARAM> done;
};

ExportRun Export(bool is720, const std::string& input, const std::string& output, int32_t format)
{
    ExportRun r;
    DoneWindow window;
    auto job = MakeExporter(is720);
    job->Open(Q(input));
    job->m_format = format;
    CNewOutputFile file;
    EXPECT_TRUE(file.Create(Q(output))) << output;
    job->SetOutput(std::move(file));
    EXPECT_TRUE(job->Start(&window, WM_APP + 9));
    QElapsedTimer t;
    t.start();
    while (window.done.empty() && t.elapsed() < kJobHangMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(2);
    }
    QCoreApplication::processEvents();
    EXPECT_FALSE(job->IsRunning());
    r.stage = job->Stage();
    r.error = job->LastError();
    r.rows = job->RowsWritten();
    r.done = window.done;
    return r;
}

QStringList Lines(const std::string& path)
{
    QFile f(Q(path));
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll()).split(QStringLiteral("\r\n"));
}

} // namespace

TEST(HdvExport, CsvRowPerPicture)
{
    const std::string dir = ScratchDir("hdv_export_csv");
    for (bool is720 : {false, true}) {
        const std::string media = Media(is720 ? "hdv720.m2t" : "hdv1080_short.m2t");
        const std::string out = dir + (is720 ? "/720.csv" : "/1080.csv");
        const ExportRun r = Export(is720, media, out, kM2TExportAll);
        ASSERT_EQ(r.done, std::vector<WPARAM>{0});
        EXPECT_EQ(r.stage, 0);
        const int64_t frames = hdvtest::ProbeFrameCount(media);
        EXPECT_EQ(r.rows, frames);
        QStringList lines = Lines(out);
        ASSERT_FALSE(lines.isEmpty());
        EXPECT_EQ(lines.takeLast(), QString()); // the last row ends its line
        ASSERT_EQ(lines.size(), frames + 1);
        EXPECT_EQ(lines[0], QStringLiteral("File progress,Timecode,User Bits,Rec Date,Rec Time,Shutter Speed,Iris,"
                                           "Image Stabilizer,Gain (dB),Exposure Mode,White Balance,Focus,Focus Mode"));
        const std::string types =
            RunCommand("ffprobe -v error -select_streams v -show_entries frame=pict_type -of csv=p=0 " +
                       ShellQuoted(media) + " | tr -d ',\\n'");
        for (int f = 0; f < frames; ++f) {
            const QStringList c = lines[f + 1].split(',');
            ASSERT_EQ(c.size(), 13) << f;
            EXPECT_EQ(c[0], QString::asprintf("00:00:%02d;%02d", f / (is720 ? 60 : 30), f % (is720 ? 60 : 30))) << f;
            EXPECT_EQ(c[2], QStringLiteral("78:56:34:12")) << f;
            // Bare values, as the other families' CSV files write them.
            EXPECT_EQ(c[6], QStringLiteral("2.0")) << f;
            EXPECT_EQ(c[7], QStringLiteral("ON")) << f;
            EXPECT_EQ(c[8], QStringLiteral("12")) << f;
            EXPECT_EQ(c[10], QStringLiteral("SUNLGT")) << f;
            if (is720) {
                // A packet's values go to its GOP's first anchor and the two pictures shown after it.
                EXPECT_EQ(c[1], hdvtest::Timecode720(f)) << f;
                EXPECT_EQ(c[3], QStringLiteral("31/01/2010")) << f;
                EXPECT_EQ(c[4], QStringLiteral("12:34:56")) << f;
                // As the player's panel reads the shutter pack (256 lines of its line period).
                EXPECT_EQ(c[5], QStringLiteral("60")) << f;
            } else {
                // B pictures carry the recording second of the anchor shown after them.
                size_t anchor = size_t(f);
                while (anchor < types.size() && types[anchor] == 'B') ++anchor;
                EXPECT_EQ(c[1], hdvtest::Timecode1080(f)) << f;
                EXPECT_EQ(c[3], QStringLiteral("31/12/2009")) << f;
                EXPECT_EQ(c[4], QString::asprintf("23:59:%02d", 30 + int(anchor) / 30)) << f;
                EXPECT_EQ(c[5], QStringLiteral("60")) << f;
            }
        }
    }
}

TEST(HdvExport, SubtitleCuesFollowTheRecordingTime)
{
    const std::string dir = ScratchDir("hdv_export_srt");
    for (bool is720 : {false, true}) {
        const std::string media = Media(is720 ? "hdv720.m2t" : "hdv1080_short.m2t");
        const std::string out = dir + (is720 ? "/720.srt" : "/1080.srt");
        const ExportRun r = Export(is720, media, out, kM2TExportSubtitles);
        ASSERT_EQ(r.done, std::vector<WPARAM>{0});
        // The null muxer takes no subtitles: FFmpeg reads the cues and writes them again.
        EXPECT_EQ(RunCommand("ffmpeg -nostdin -v error -i " + ShellQuoted(out) + " -y -f srt /dev/null 2>&1"), "");
        const int64_t frames = hdvtest::ProbeFrameCount(media);
        // ffprobe's view: the cues, their starts and ends, and the text of the first.
        const QStringList cues =
            Q(RunCommand("ffprobe -v error -show_entries packet=pts_time,duration_time -of csv=p=0 " +
                         ShellQuoted(out)))
                .split('\n', Qt::SkipEmptyParts);
        const QStringList lines = Lines(out);
        ASSERT_GE(lines.size(), 5);
        if (is720) {
            // One recording second: one cue over the whole file (240 pictures of 1001/60000 s).
            ASSERT_EQ(cues.size(), 1);
            EXPECT_EQ(lines[1], QStringLiteral("00:00:00,000 --> 00:00:04,004"));
            EXPECT_EQ(frames, 240);
            EXPECT_EQ(lines[2], QStringLiteral("01:23:45:12  12:34:56    60    12dB  SUNLGT"));
            EXPECT_EQ(lines[3], QStringLiteral("78:56:34:12  31/01/2010  f2.0  20    ~ON   "));
        } else {
            // Seconds 30 and 31: the second cue starts at the first picture recorded in second 31.
            ASSERT_EQ(cues.size(), 2);
            EXPECT_EQ(lines[0], QStringLiteral("1"));
            EXPECT_TRUE(lines[1].startsWith(QStringLiteral("00:00:00,000 --> "))) << lines[1].toStdString();
            EXPECT_EQ(lines[2], QStringLiteral("01:00:00;02  23:59:30    60    12dB  SUNLGT"));
            const int last = int(lines.indexOf(QStringLiteral("2")));
            ASSERT_GT(last, 0);
            const int64_t endMs = frames * 1001 * 1000 / 30000;
            EXPECT_TRUE(lines[last + 1].endsWith(QString::asprintf("--> 00:00:%02d,%03d", int(endMs / 1000), int(endMs % 1000))))
                << lines[last + 1].toStdString();
            EXPECT_TRUE(lines[last + 2].contains(QStringLiteral("23:59:31"))) << lines[last + 2].toStdString();
        }
    }
}

TEST(HdvExport, FailureStages)
{
    const std::string dir = ScratchDir("hdv_export_fail");
    struct Case {
        const char* what;
        std::string input, output;
        int32_t stage;
    };
    const Case cases[] = {
        {"missing input", dir + "/none.m2t", dir + "/a.csv", kStageOpen},
        {"unreadable input", "/proc/self/mem", dir + "/b.csv", kStageRead},
        {"full disk", Media("hdv1080_short.m2t"), "/dev/full", kStageWrite},
    };
    for (const Case& c : cases) {
        for (bool is720 : {false, true}) {
            const ExportRun r = Export(is720, c.input, c.output, kM2TExportAll);
            EXPECT_EQ(r.done, std::vector<WPARAM>{1}) << c.what;
            EXPECT_EQ(r.stage, c.stage) << c.what;
            EXPECT_NE(r.error, 0u) << c.what;
        }
    }
    // Nothing is left under the output names, nor beside them.
    EXPECT_EQ(QDir(Q(dir)).entryList(QDir::Files | QDir::Hidden), QStringList());
}

TEST(HdvExport, DeletingARunningExporterStopsIt)
{
    const std::string dir = ScratchDir("hdv_export_cancel");
    for (bool is720 : {false, true}) {
        DoneWindow window;
        auto job = MakeExporter(is720);
        job->Open(Q(Media(is720 ? "hdv720.m2t" : "hdv1080.m2t")));
        CNewOutputFile file;
        ASSERT_TRUE(file.Create(Q(dir + "/out.csv")));
        job->SetOutput(std::move(file));
        ASSERT_TRUE(job->Start(&window, WM_APP + 9));
        EXPECT_TRUE(job->IsRunning());
        job.reset();
        QCoreApplication::processEvents();
        EXPECT_TRUE(window.done.empty());
        EXPECT_EQ(QDir(Q(dir)).entryList(QDir::Files | QDir::Hidden), QStringList());
        // One that never started neither runs nor waits.
        auto idle = MakeExporter(is720);
        idle->Open(Q(Media("hdv1080_short.m2t")));
        EXPECT_FALSE(idle->IsRunning());
        EXPECT_EQ(idle->PacketsDone(), 0);
    }
}

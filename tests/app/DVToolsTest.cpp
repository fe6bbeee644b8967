// The DV tools of the main window, offscreen, reached from the Tools menu with the dialogs answered as a
// user would: each job runs with the progress window to its completion box; a cancel, a stall and a
// failure end it as the user is told; and the commands refuse what they must before anything is written.
#include <QApplication>
#include <QDialog>
#include <QTimer>
#include <QAction>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QPointer>
#include <gtest/gtest.h>
#include <memory>

#include "app/DVJobRows.h"
#include "app/ProgressWnd.h"
#include "app/VOKTDlg.h"
#include "dv/DVAudioGraph.h"
#include "dv/DVBurnInGraph.h"
#include "dv/DVPlayerGraph.h"
#include "dv/DVSplitRules.h"
#include "foundation/ErrorTexts.h"
#include "foundation/LastError.h"
#include "platform/MessageBoxService.h"
#include "platform/ProfileStore.h"
#include "tests/app/FileDialogAnswer.h"
#include "tests/common/SmallDisk.h"
#include "tests/common/TestSupport.h"
#include "tests/common/Waiting.h"
#include "tests/foundation/QStringPrinter.h"
#include "tests/platform/avi/AviTestUtil.h"
#include "tests/platform/dv/DvTestUtil.h"

namespace {

using vokt::test::Media;
using vokt::test::ReadAll;
using vokt::test::ReadDvFrames;
using vokt::test::RunCommand;

class ToolsDlg : public CVOKTDlg {
public:
    using CVOKTDlg::CVOKTDlg;
    using CVOKTDlg::OnTimer;
    // Changes only the kind the window believes it plays. The graph that is open stays, so a test
    // that uses this has to put the real kind back.
    void SetKind(GraphKind kind) { m_graphKind = kind; }

    // The confirmation sheets are answered here unless a test wants the real ones.
    bool realSheets = false;
    // One entry for each confirmation asked for, in order. It is written before the sheet is
    // shown, so a sheet that is then rejected is still listed.
    std::vector<std::string> confirmed;

protected:
    bool ConfirmSplitSettings() override
    {
        confirmed.push_back("split");
        return realSheets ? CVOKTDlg::ConfirmSplitSettings() : true;
    }
    bool ConfirmModifySettings(bool direct) override
    {
        confirmed.push_back(direct ? "modify direct" : "modify");
        return realSheets ? CVOKTDlg::ConfirmModifySettings(direct) : true;
    }
};

// The members are built in the order they are declared, not in the order of the initializer list:
// the window comes last because it takes the profile, and it is destroyed first, while the profile
// and the box recorder still exist. The recorder answers IDYES unless a test sets another answer.
struct DVToolsFixture {
    explicit DVToolsFixture(const std::string& name)
        : dir(QDir(QString::fromStdString(vokt::test::ScratchDir(name))).absolutePath()), profile(dir + "/vokt-pro.ini"),
          versionKnown(QueryOsVersion()), dlg(std::make_unique<ToolsDlg>(profile))
    {
        dlg->SetScreenSizeForLayout(QSize(1600, 1000));
        dlg->OnInitDialog();
        dlg->show();
        // Boxes from start-up are dropped, so the tests can count exactly the ones their own
        // commands cause.
        boxes.Clear();
    }
    // Copies a media file into the test's folder and opens it in the window.
    QString Open(const std::string& media, const QString& as = {})
    {
        const QString path = dir + "/" + (as.isEmpty() ? QString::fromStdString(media) : as);
        // QFile::copy refuses to overwrite, so a file left by an earlier round under the same name
        // has to go first. The broken-input test depends on this, as it opens clip.avi again for
        // every tool.
        QFile::remove(path);
        EXPECT_TRUE(QFile::copy(QString::fromStdString(Media(media)), path));
        return OpenPath(path);
    }
    QString OpenPath(const QString& path)
    {
        dlg->SetRequestedPath(path);
        EXPECT_EQ(dlg->OpenMediaFileFrom(false), 0);
        EXPECT_TRUE(dlg->HasPlayer()) << path.toStdString();
        // Boxes shown while opening are dropped as well. A test that wants to see one of them
        // cannot use this helper.
        boxes.Clear();
        return path;
    }
    // Triggers a Tools menu command the way the menu does.
    void Command(int id)
    {
        QAction* a = dlg->CommandAction(id);
        ASSERT_NE(a, nullptr);
        // A disabled action ignores trigger(), and the test would then fail later for an unclear
        // reason, so the state is checked here.
        EXPECT_TRUE(a->isEnabled()) << id;
        // The connected slot runs inside this call, including a modal dialog it opens. Any answer
        // to a dialog therefore has to be arranged before Command is called.
        a->trigger();
    }
    // Runs the event loop until a box with the text was shown; false on a time-out.
    bool WaitForBox(const QString& text, int ms = 60000)
    {
        // The whole list since the last Clear is searched, so a box shown before this call counts
        // too. A test that waits for the same text twice must clear the recorder in between, or
        // the second wait ends at once on the old box. The text has to match completely.
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms) {
            for (const auto& r : boxes.Requests())
                if (r.text == text) return true;
            vokt::test::ProcessEventsPastTimers(5);
        }
        return false;
    }
    QStringList Texts() const
    {
        QStringList t;
        for (const auto& r : boxes.Requests()) t << r.text;
        return t;
    }
    QString dir;
    CProfileStore profile;
    bool versionKnown;
    CMessageBoxRecorder boxes{IDYES};
    std::unique_ptr<ToolsDlg> dlg;
};

std::string S(const QString& q) { return q.toStdString(); }

std::string MediaInfo(const QString& path, const std::string& inform)
{
    // The path goes to the shell in single quotes, so it must not contain one itself. The trailing
    // line ends of the tool's output are cut off to allow a plain comparison.
    std::string out = RunCommand("mediainfo --Inform='" + inform + "' '" + S(path) + "'");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// A type-1 copy of a raw DV file in the folder.
QString TypeOne(const QString& dir, const char* raw, const QString& name)
{
    const QString path = dir + "/" + name;
    EXPECT_TRUE(vokt::test::WriteDvAvi(S(path), ReadDvFrames(Media(raw)), 1));
    return path;
}

// A long type-2 file (three copies of dv625.dv), for jobs that must still be running when cancelled.
QString LongTypeTwo(const QString& dir)
{
    // The name is fixed, so a second call in the same folder writes to the same path and returns
    // it again.
    const QString path = dir + "/long.avi";
    std::vector<vokt::test::Frame> frames;
    const auto one = ReadDvFrames(Media("dv625.dv"));
    // The frames are simply appended: 100 frames three times give 300, with the recorded timecode
    // starting over at each copy.
    for (int i = 0; i < 3; ++i) frames.insert(frames.end(), one.begin(), one.end());
    EXPECT_TRUE(vokt::test::WriteDvAvi(S(path), frames, 2));
    return path;
}

// A fake job whose progress the test sets.
class FakeJob : public CMainJob {
public:
    // Stays where the test puts it. Left at 0, it makes the poll count stall ticks.
    int64_t position = 0;
    Stall stall = Stall::None;
    QString stallText;
    bool limit = false;
    // Points to a flag of the test that the destructor sets, which shows when the window has let
    // go of the job it owns. The flag has to outlive the job.
    bool* deleted = nullptr;
    ~FakeJob() override
    {
        if (deleted) *deleted = true;
    }
    HRESULT GetProgress(int64_t* value) override
    {
        *value = position;
        return S_OK;
    }
    bool LimitPercent() const override { return limit; }
    Stall StallBox() const override { return stall; }
    QString StallText() const override { return stallText; }
    bool IsGraphJob() const override { return true; }
    Completion OnDone(WPARAM, LPARAM) override { return {}; }
};

} // namespace

TEST(DVTools, EveryToolRunsFromTheMenuToItsCompletionBox)
{
    // One window serves all rows, so each row also shows that the one before left it ready for
    // another job.
    DVToolsFixture f("tools-run");
    struct Row {
        const char* what;
        // Called in the loop and not while the table is built, so each row's file is created and
        // opened just before its own command.
        std::function<QString()> open;
        int command;
        std::function<void(QFileDialog*)> answer; // null: no file dialog
        const char* done;
        std::function<void(const QString& opened)> check;
    };
    const QString dir = f.dir;
    // The path is captured by value, because the returned function runs after this call's argument
    // is gone.
    auto choose = [](const QString& path) {
        return [path](QFileDialog* d) {
            d->selectFile(path);
            vokt::test::AcceptDialog(d);
        };
    };
    const std::vector<Row> rows = {
        {"split", [&] { return f.Open("split_ab_type2.avi"); }, ID_SPLIT_DV,
         [dir](QFileDialog* d) {
             // The reel name is a field inside the split's file dialog, found by its object name,
             // and is filled in before the dialog is accepted.
             d->findChild<QLineEdit*>("reelNameEdit")->setText("Tape");
             d->selectFile(dir + "/clip.avi");
             vokt::test::AcceptDialog(d);
         },
         "Split complete.",
         [&](const QString&) {
             // The chosen name is only a base: clip.avi becomes "clip " plus the timecode of the
             // part's start, with dots for the colons. The source holds two recordings, starting
             // at 10:00:00:00 and 09:00:00:00, hence two files.
             EXPECT_TRUE(QFile::exists(dir + "/clip 10.00.00.00.avi"));
             EXPECT_TRUE(QFile::exists(dir + "/clip 09.00.00.00.avi"));
         }},
        {"modify into a copy", [&] { return f.Open("dv625_type2.avi"); }, ID_MODIFY_DV, choose(dir + "/copy-mod.avi"),
         "Metadata modification complete.",
         [&](const QString& opened) {
             // MdTcH of 1 makes the copy start at 01:00:00:00. The source must still start at
             // 10:20:30:05, which shows that only the copy was changed.
             EXPECT_EQ(MediaInfo(dir + "/copy-mod.avi", "Video;%TimeCode_FirstFrame%"), "01:00:00:00");
             EXPECT_EQ(MediaInfo(opened, "Video;%TimeCode_FirstFrame%"), "10:20:30:05");
         }},
        {"modify in place", [&] { return f.Open("dv625_type2.avi", "direct.avi"); }, ID_DIRECT_MODIFY_DV, nullptr,
         "Metadata modification complete.",
         [&](const QString& opened) {
             EXPECT_EQ(MediaInfo(opened, "Video;%TimeCode_FirstFrame%"), "01:00:00:00");
             // The window has to come back to the same path with a working player after its own
             // file was changed.
             EXPECT_NE(f.dlg->DVGraph(), nullptr) << "the file plays again";
             EXPECT_EQ(f.dlg->OpenPath(), opened);
         }},
        {"type 2 to type 1", [&] { return f.Open("dv625_type2.avi", "t2.avi"); }, ID_CONVERT_TYPE1,
         choose(dir + "/t2-conv.avi"), "Conversion complete.",
         [&](const QString&) {
             const auto b = ReadAll(S(dir + "/t2-conv.avi"));
             const std::string text(b.begin(), b.end());
             // In an AVI the chunk name "strh" is followed by a four-byte size and then the stream
             // type, so the type starts 8 bytes after the name. A type-1 file has the interleaved
             // type "iavs" there.
             EXPECT_EQ(text.substr(text.find("strh") + 8, 4), "iavs");
         }},
        {"type 1 to type 2", [&] { return f.OpenPath(TypeOne(dir, "dv525.dv", "t1.avi")); }, ID_CONVERT_TYPE2,
         choose(dir + "/t1-conv.avi"), "Conversion complete.",
         [&](const QString&) {
             // Type 1 keeps picture and sound in one interleaved stream and type 2 has separate
             // ones, so a count of one would mean the sound was not split off.
             EXPECT_NE(vokt::test::FfprobePacketCounts(S(dir + "/t1-conv.avi")).size(), 1u) << "video and audio";
         }},
        {"AVI to raw DV", [&] { return f.Open("dv625_type2.avi", "r.avi"); }, ID_CONVERT_RAW,
         choose(dir + "/r-conv.dv"), "Conversion complete.",
         [&](const QString&) { EXPECT_EQ(ReadAll(S(dir + "/r-conv.dv")), ReadAll(Media("dv625.dv"))); }},
        {"raw DV to type 2", [&] { return f.Open("dv625.dv", "raw.dv"); }, ID_CONVERT_TYPE2,
         choose(dir + "/raw-conv.avi"), "Conversion complete.",
         [&](const QString&) { EXPECT_EQ(vokt::test::FfprobePacketCounts(S(dir + "/raw-conv.avi")).front(), 100); }},
    };
    // One group of settings serves the whole table: SplitSeq for the split row and the Md values
    // for the two modify rows.
    AppSettings& s = f.dlg->Settings();
    s.SplitSeq = NameByTimecode;
    s.MdTc = 1;
    s.MdTcMode = 1;
    s.MdTcH = 1;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const QString opened = r.open();
        ASSERT_TRUE(f.dlg->HasPlayer());
        // Arranged before the command, since the dialog opens inside it. The row that works in
        // place asks for no file and arranges nothing.
        if (r.answer) vokt::test::AnswerNextFileDialog(r.answer);
        f.Command(r.command);
        // Checked before the event loop runs again: the command returns while the job is still
        // going, and its completion is taken only in WaitForBox.
        EXPECT_NE(f.dlg->ProgressWindow(), nullptr) << "the progress window shows; " << S(f.Texts().join(" | "));
        EXPECT_TRUE(f.dlg->HasJob());
        ASSERT_TRUE(f.WaitForBox(QString::fromLatin1(r.done))) << S(f.Texts().join(" | "));
        EXPECT_EQ(f.dlg->ProgressWindow(), nullptr) << "and is gone";
        EXPECT_FALSE(f.dlg->HasJob());
        // An id of 0 means that the poll timer is no longer running.
        EXPECT_EQ(f.dlg->TimerId(IDT_JOBPOLL), 0u);
        EXPECT_TRUE(f.dlg->isEnabled());
        r.check(opened);
        // Needed between rows: "Conversion complete." ends four of them, and a leftover box would
        // satisfy the next wait before its job is done.
        f.boxes.Clear();
    }
}

TEST(DVTools, CancelInTheProgressWindowEndsTheJobAndLeavesNoOutput)
{
    DVToolsFixture f("tools-cancel");
    const QString dir = f.dir;
    AppSettings& s = f.dlg->Settings();
    s.SplitSeq = NameByTimecode;
    s.MdTc = 1;
    s.MdTcMode = 1;
    struct Row {
        const char* what;
        int command;
        QString output; // empty: in place
        const char* caption;
        const char* text;
    };
    const Row rows[] = {
        {"modify into a copy", ID_MODIFY_DV, dir + "/long-mod.avi", "Cancelled", "Operation Cancelled"},
        {"convert", ID_CONVERT_TYPE1, dir + "/long-conv.avi", "Cancelled", "Operation Cancelled"},
        {"modify in place", ID_DIRECT_MODIFY_DV, QString(), "Halted", "Modification operation halted"},
    };
    const QString input = LongTypeTwo(dir);
    // Kept to show that a cancelled job gives the input back byte for byte, in the row that works
    // in place too.
    const auto before = ReadAll(S(input));
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // The user's cancel comes with the first tick; a job that ended before it proves nothing, so it is tried again.
        bool cancelled = false;
        for (int attempt = 0; attempt < 3 && !cancelled; ++attempt) {
            f.OpenPath(input);
            if (!r.output.isEmpty())
                vokt::test::AnswerNextFileDialog([&](QFileDialog* d) {
                    d->selectFile(r.output);
                    vokt::test::AcceptDialog(d);
                });
            f.Command(r.command);
            CProgressWnd* progress = f.dlg->ProgressWindow();
            ASSERT_NE(progress, nullptr);
            // The flag is set and the tick called by hand instead of waiting for the timer, so the
            // cancel arrives before the event loop has run again.
            progress->m_bCancelled = true;
            f.dlg->OnJobPollTick();
            // The box alone tells which came first: a job that ended before the cancel shows no
            // cancel text.
            cancelled = f.Texts().contains(r.text);
            if (!cancelled) {
                // The job won the race, so its completion is awaited here, before the next
                // attempt, or its box and its output would be mixed up with that attempt's.
                f.WaitForBox(r.output.isEmpty() ? "Metadata modification complete."
                                                : r.command == ID_MODIFY_DV ? "Metadata modification complete."
                                                                            : "Conversion complete.");
                QFile::remove(r.output);
                // A finished job in place has changed the input, and the comparison with the first
                // bytes could no longer hold. The input is therefore built afresh for the next
                // attempt.
                QFile::remove(input);
                ASSERT_TRUE(QFile::copy(QString::fromStdString(S(LongTypeTwo(dir))), input) || QFile::exists(input));
                f.boxes.Clear();
                continue;
            }
            ASSERT_FALSE(f.boxes.Requests().empty());
            // The last box is the one that counts, because the command in place shows its warning
            // first.
            EXPECT_EQ(f.boxes.Requests().back().caption, r.caption);
            EXPECT_EQ(f.boxes.Requests().back().Icon(), MB_ICONERROR);
            EXPECT_EQ(f.dlg->ProgressWindow(), nullptr);
            EXPECT_FALSE(f.dlg->HasJob());
            EXPECT_EQ(f.dlg->TimerId(IDT_JOBPOLL), 0u);
            if (!r.output.isEmpty()) {
                EXPECT_FALSE(QFile::exists(r.output)) << "no partial output";
            }
            EXPECT_EQ(ReadAll(S(input)), before) << "the input as it was";
            EXPECT_NE(f.dlg->DVGraph(), nullptr) << "the file plays again";
            // Nothing more arrives for the job that is gone (in place, the warning came before).
            for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            // In place there are two boxes, the warning and the halt; the other rows have just the
            // cancel box. One more would mean a late message from the ended job was still handled.
            EXPECT_EQ(f.boxes.Requests().size(), r.output.isEmpty() ? 2u : 1u) << S(f.Texts().join(" | "));
            f.boxes.Clear();
        }
        EXPECT_TRUE(cancelled);
    }

    // A split between its files: the finished ones stay, the one being written never takes its name.
    f.Open("dv625_scenes6_type2.avi");
    vokt::test::AnswerNextFileDialog([&](QFileDialog* d) {
        d->findChild<QLineEdit*>("reelNameEdit")->setText("Tape");
        d->selectFile(dir + "/scenes.avi");
        vokt::test::AcceptDialog(d);
    });
    f.Command(ID_SPLIT_DV);
    // The split may finish during the wait below and take its window with it. The QPointer then
    // turns null and the cancel is skipped, where a plain pointer would dangle.
    QPointer<CProgressWnd> progress = f.dlg->ProgressWindow();
    ASSERT_NE(progress, nullptr);
    // The first file is finished when the window has taken its completion.
    QElapsedTimer t;
    t.start();
    while (!QFile::exists(dir + "/scenes 08.00.00.00.avi") && t.elapsed() < 30000)
        vokt::test::ProcessEventsPastTimers(5);
    if (progress) {
        progress->m_bCancelled = true;
        f.dlg->OnJobPollTick();
    }
    // Both endings are accepted, since the split can be complete before the cancel gets in. What
    // has to hold in either case is that the first file stays.
    EXPECT_TRUE(f.Texts().contains("Operation Cancelled") || f.Texts().contains("Split complete.")) << S(f.Texts().join("|"));
    EXPECT_TRUE(QFile::exists(dir + "/scenes 08.00.00.00.avi"));
    if (f.Texts().contains("Operation Cancelled") && QFile::exists(dir + "/scenes 09.30.10.00.avi")) {
        // The second scene is 150 frames long, so a file under its final name must hold all of
        // them.
        const auto frames = vokt::test::FfprobePacketCounts(S(dir + "/scenes 09.30.10.00.avi"));
        EXPECT_EQ(frames.front(), 150) << "a second file is only there when it is whole";
    }
}

TEST(DVTools, AJobThatNeverStartsIsAbandonedAtTheFiftiethTick)
{
    // The ticks are called directly and no events are processed in between, so the running poll
    // timer adds none and the count is exact.
    DVToolsFixture f("tools-stall");
    struct Row {
        CMainJob::Stall stall;
        const char* text;
        // Help topic that the box must offer; 0 stands for a box without one.
        DWORD topic;
    } rows[] = {
        {CMainJob::Stall::Mpeg2Help, "MPEG-2 video decoder", 1007},
        {CMainJob::Stall::AvcHelp, "AVC video decoder", 1007},
        {CMainJob::Stall::Transparent, "Transparent burn-in operation timed out", 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        auto job = std::make_unique<FakeJob>();
        bool deleted = false;
        job->deleted = &deleted;
        job->stall = r.stall;
        // Set for all three rows, but expected only in the last. The two decoder rows look for
        // words that are not in it, so their text has to come from the window.
        job->stallText = "Transparent burn-in operation timed out";
        f.dlg->SetJob(JobSlot::PSBurnIn, std::move(job));
        f.dlg->SetJobTotal(1000);
        f.dlg->OpenProgressWindow("Burning-in", "Burning-in ...");
        f.dlg->StartJobPollTimer();
        // Position 0 on 49 ticks in a row is still tolerated; the fiftieth, called on its own
        // below, ends the job.
        for (int tick = 1; tick <= 49; ++tick) f.dlg->OnJobPollTick();
        EXPECT_FALSE(deleted) << "49 ticks at position 0 only show 0 %";
        EXPECT_TRUE(f.boxes.Requests().empty());
        ASSERT_NE(f.dlg->ProgressWindow(), nullptr);
        f.dlg->OnJobPollTick();
        // Giving up has to destroy the job as well as empty its slot, close the window and stop
        // the timer.
        EXPECT_TRUE(deleted);
        EXPECT_EQ(f.dlg->Job(JobSlot::PSBurnIn), nullptr);
        EXPECT_EQ(f.dlg->ProgressWindow(), nullptr);
        EXPECT_EQ(f.dlg->TimerId(IDT_JOBPOLL), 0u);
        ASSERT_EQ(f.boxes.Requests().size(), 1u);
        const MessageBoxRequest& box = f.boxes.Requests().front();
        EXPECT_EQ(box.caption, "Burn-in operation timed out");
        EXPECT_TRUE(box.text.contains(r.text)) << S(box.text);
        EXPECT_EQ(box.helpTopic, r.topic);
        f.boxes.Clear();
    }

    // Progress: the percentage of the total, limited to 100 where the row says so; no window, no poll.
    auto job = std::make_unique<FakeJob>();
    // The slot owns the job from the next line on. This pointer stays valid until the slot is
    // emptied at the end of the test.
    FakeJob* fake = job.get();
    f.dlg->SetJob(JobSlot::MP4BurnIn, std::move(job));
    f.dlg->SetJobTotal(200);
    CProgressWnd* progress = f.dlg->OpenProgressWindow("Burning-in", "Burning-in ...");
    f.dlg->StartJobPollTimer();
    // 50 of 200 gives 25 %.
    fake->position = 50;
    f.dlg->OnJobPollTick();
    EXPECT_EQ(progress->windowTitle(), "Burning-in [25%]");
    // 300 of 200 would be 150 %, and with the limit on the title stops at 100 %.
    fake->position = 300;
    fake->limit = true;
    f.dlg->OnJobPollTick();
    EXPECT_EQ(progress->windowTitle(), "Burning-in [100%]");
    f.dlg->DestroyProgressWindow();
    // The stall counter shows whether a tick was worked on at all: it has to read the same before
    // and after.
    const int ticks = f.dlg->JobPollStallTicks();
    f.dlg->OnJobPollTick();
    EXPECT_EQ(f.dlg->JobPollStallTicks(), ticks) << "without a progress window the poll does nothing";
    // No completion ever comes for this job, so the test itself empties the slot, which deletes
    // the job, and stops the timer.
    f.dlg->SetJob(JobSlot::MP4BurnIn, nullptr);
    f.dlg->StopJobPollTimer();
}

TEST(DVTools, JobsStartedElsewhereFinishWithTheirBoxes)
{
    DVToolsFixture f("tools-started");
    const QString dir = f.dir;
    const QString opened = f.Open("dv625_scenes6_type2.avi");
    // Prepares the window as a command would: job in its slot, total, progress window, poll timer.
    // It comes before the graph is run, so that the completion finds everything in place.
    auto start = [&](JobSlot slot, std::unique_ptr<CMainJob> row, int64_t total) {
        f.dlg->SetJob(slot, std::move(row));
        f.dlg->SetJobTotal(total);
        f.dlg->OpenProgressWindow("Job", "Job ...");
        f.dlg->StartJobPollTimer();
    };

    // Audio extraction.
    {
        auto graph = std::make_unique<CDVAudioGraph>();
        // The graph reports its end to the window with this message, and that brings up the
        // completion box awaited below.
        graph->SetNotifyWindow(f.dlg.get(), WM_GRAPHJOB_DONE);
        ASSERT_EQ(graph->Build(dir + "/audio.wav", opened, false), S_OK) << S(graph->GetErrorText());
        // Taken before the graph is moved into its row. The moved-from pointer is empty, and the
        // order in which call arguments are evaluated is not fixed, so the duration is read
        // through this one.
        CDVAudioGraph* g = graph.get();
        start(JobSlot::DVAudio, MakeDVAudioRow(*f.dlg, std::move(graph)), g->Duration());
        ASSERT_EQ(g->Run(), S_OK);
        ASSERT_TRUE(f.WaitForBox("Audio extraction complete.")) << S(f.Texts().join(" | "));
        EXPECT_NE(RunCommand("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + S(dir) + "/audio.wav'")
                      .find("pcm_s16le"),
                  std::string::npos);
        EXPECT_EQ(f.dlg->ProgressWindow(), nullptr);
        f.boxes.Clear();
    }
    // Burn-in to a new file, then in place.
    for (const bool inPlace : {false, true}) {
        SCOPED_TRACE(inPlace ? "in place" : "to a file");
        const QString output = inPlace ? QString() : dir + "/burn.avi";
        // In place the graph works on the very file the window plays, so the player is suspended
        // first. The completion has to bring it back, which is checked below.
        if (inPlace) f.dlg->SuspendDVPlayer();
        auto graph = std::make_unique<CDVBurnInGraph>();
        graph->SetNotifyWindow(f.dlg.get(), WM_GRAPHJOB_DONE);
        std::array<uint8_t, 32> positions{};
        graph->SetFieldLayout(positions, 2, false);
        graph->SetFieldMask(0x0031, false);
        // An empty output path means that the input itself is changed.
        ASSERT_EQ(graph->Build(output, opened, &f.dlg->FileModel()), S_OK) << S(graph->GetErrorText());
        CDVBurnInGraph* g = graph.get();
        start(inPlace ? JobSlot::DVBurnInDirect : JobSlot::DVBurnIn, MakeDVBurnInRow(*f.dlg, std::move(graph), inPlace),
              g->Duration());
        ASSERT_EQ(g->Start(), S_OK);
        ASSERT_TRUE(f.WaitForBox("Burn-in complete.")) << S(f.Texts().join(" | "));
        if (inPlace) {
            EXPECT_NE(f.dlg->DVGraph(), nullptr) << "the file plays again";
        } else {
            // ffmpeg has to decode the new file without a single error message.
            EXPECT_EQ(vokt::test::FfmpegDecodeErrors(S(output)), "");
        }
        f.boxes.Clear();
    }
}

TEST(DVTools, CommandsRefuseBeforeAnythingIsWritten)
{
    DVToolsFixture f("tools-refuse");
    const QString dir = f.dir;
    AppSettings& s = f.dlg->Settings();
    const QString opened = f.Open("dv625_type2.avi");
    // Compared again after the refusals and once more at the end: no command in this test may
    // change the open file.
    const auto before = ReadAll(S(opened));

    // Converting to the type the file has does nothing.
    f.dlg->OnConvertToType2();
    EXPECT_FALSE(f.dlg->HasJob());
    EXPECT_TRUE(f.boxes.Requests().empty());

    // Nothing to modify: the message, and the settings are saved all the same.
    s.MdTc = s.MdDt = s.MdUb = s.MdWide = s.MdNtsc = 0;
    // Has nothing to do with modifying. Finding this 3 in the profile, where a missing key would
    // read 0, shows that the settings were saved although the command was refused.
    s.SplitDelay = 3;
    f.Command(ID_MODIFY_DV);
    ASSERT_EQ(f.boxes.Requests().size(), 1u);
    EXPECT_TRUE(f.boxes.Requests().front().text.startsWith("No Metadata items are currently selected"));
    EXPECT_EQ(f.boxes.Requests().front().helpTopic, 1003u);
    EXPECT_EQ(f.profile.GetProfileInt(kOptionsSection, "SplitDelay", 0), 3u);
    f.boxes.Clear();

    // The output already exists and the user keeps it.
    s.MdTc = 1;
    const QString existing = dir + "/kept.avi";
    {
        QFile k(existing);
        ASSERT_TRUE(k.open(QIODevice::WriteOnly));
        k.write("keep me");
    }
    f.boxes.SetAnswer(IDNO);
    vokt::test::ChooseInNextFileDialog(existing);
    f.Command(ID_MODIFY_DV);
    ASSERT_EQ(f.boxes.Requests().size(), 1u);
    EXPECT_EQ(f.boxes.Requests().front().caption, "File Exists");
    EXPECT_FALSE(f.dlg->HasJob());
    // The old content has to be complete: the file may not even be emptied before the user has
    // answered.
    EXPECT_EQ(ReadAll(S(existing)), std::vector<uint8_t>({'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
    f.boxes.Clear();

    // The open file as the output: refused before any question, so nothing can delete it.
    f.boxes.SetAnswer(IDYES);
    for (int command : {ID_MODIFY_DV, ID_CONVERT_TYPE1, ID_CONVERT_RAW}) {
        vokt::test::ChooseInNextFileDialog(opened);
        f.Command(command);
        ASSERT_EQ(f.boxes.Requests().size(), 1u) << command;
        EXPECT_TRUE(f.boxes.Requests().front().text.startsWith("The output file is the input file."));
        EXPECT_FALSE(f.dlg->HasJob());
        f.boxes.Clear();
    }
    EXPECT_EQ(ReadAll(S(opened)), before);

    // A job that fails shows its text: an output on a full disk.
    const QString full = dir + "/full.avi";
    // Writing to /dev/full fails with ENOSPC, so the link behaves like an output on a full disk.
    // The expected text is made from the same error number.
    ASSERT_TRUE(QFile::link("/dev/full", full));
    vokt::test::ChooseInNextFileDialog(full);
    f.Command(ID_MODIFY_DV);
    ASSERT_TRUE(f.WaitForBox(QStringLiteral("Failed writing to output file\n\n") + GetLastErrorText(Win32ErrorFromErrno(ENOSPC))))
        << S(f.Texts().join(" | "));
    EXPECT_EQ(f.dlg->ProgressWindow(), nullptr);
    f.boxes.Clear();

    // A date taken from a file name without one.
    s.MdTc = 0;
    s.MdDt = 1;
    // Mode 3 takes the date from the file name. dv625_type2.avi has none, so the command stops
    // with a box ending in that name, before it asks for an output file.
    s.MdDtMode = 3;
    f.Command(ID_MODIFY_DV);
    ASSERT_EQ(f.boxes.Requests().size(), 1u);
    EXPECT_TRUE(f.boxes.Requests().front().text.endsWith("\r\n\r\ndv625_type2.avi")) << S(f.boxes.Requests().front().text);
    f.boxes.Clear();

    // Direct changes only for the files the DV player plays.
    f.dlg->SetKind(GraphKindMp4);
    f.dlg->OnModifyDVMetadataDirect();
    EXPECT_TRUE(f.boxes.Requests().empty());
    EXPECT_NE(f.dlg->DVGraph(), nullptr);
    f.dlg->SetKind(GraphKindDVAvi);
    EXPECT_EQ(ReadAll(S(opened)), before);
}

TEST(DVTools, ABrokenInputEndsEachToolWithItsErrorAndCreatesNothing)
{
    DVToolsFixture f("tools-broken");
    AppSettings& s = f.dlg->Settings();
    s.SplitSeq = NameByTimecode;
    s.MdTc = 1;
    s.MdTcMode = 1;
    const auto whole = ReadAll(Media("split_ab_type2.avi"));
    const auto mp4 = ReadAll(Media("h264_aac.mp4"));
    struct Input {
        const char* what;
        std::vector<uint8_t> bytes;
        // Only the modify command words its error by the kind of input, so its text is kept here
        // and its row in the tools table has a null text. The other tools start with the same
        // words for both inputs.
        const char* modifyText;
    } inputs[] = {
        {"a truncated AVI", std::vector<uint8_t>(whole.begin(), whole.begin() + 4000), "Failed to index input file"},
        {"a file that is no DV", mp4, "File type not supported"},
    };
    struct Tool {
        int command;
        const char* caption;
        const char* text; // the start of the box's text
    } tools[] = {
        {ID_SPLIT_DV, "Error Building Splitter", "Could not load AVI file (reason "},
        {ID_MODIFY_DV, "Error!", nullptr},
        {ID_CONVERT_TYPE1, "Error Building Filter Graph", "Could not load AVI file (reason "},
        {ID_CONVERT_RAW, "Error Building Filter Graph", "Could not load AVI file (reason "},
    };
    for (const Input& in : inputs) {
        for (const Tool& t : tools) {
            SCOPED_TRACE(std::string(in.what) + ", command " + std::to_string(t.command));
            // The file the window plays is replaced on disk by the broken one behind its back.
            const QString opened = f.Open("dv625_type2.avi", "clip.avi");
            // Listed before the temporary file is written. The rename takes that name away again,
            // so an unchanged list means that the tool left nothing behind.
            const QStringList before = vokt::test::VisibleNames(f.dir);
            ASSERT_TRUE(vokt::test::WriteAll(S(f.dir + "/clip.tmp"), in.bytes));
            // The rename puts the broken file under the name, while the player keeps the good one
            // it already holds open. A tool that opens the path gets the broken one.
            ASSERT_EQ(std::rename(S(f.dir + "/clip.tmp").c_str(), S(opened).c_str()), 0);
            if (t.command == ID_SPLIT_DV)
                vokt::test::AnswerNextFileDialog([&](QFileDialog* d) {
                    d->findChild<QLineEdit*>("reelNameEdit")->setText("Tape");
                    d->selectFile(f.dir + "/out.avi");
                    vokt::test::AcceptDialog(d);
                });
            else
                vokt::test::ChooseInNextFileDialog(f.dir + "/out.avi");
            f.Command(t.command);
            // No waiting here: the error has to be shown before the command returns, so no job may
            // have been left running.
            ASSERT_FALSE(f.boxes.Requests().empty());
            const MessageBoxRequest& box = f.boxes.Requests().back();
            EXPECT_EQ(box.caption, t.caption) << S(box.text);
            EXPECT_TRUE(box.text.startsWith(t.text ? t.text : in.modifyText)) << S(box.text);
            EXPECT_EQ(box.Icon(), MB_ICONERROR) << S(box.text);
            EXPECT_EQ(f.dlg->ProgressWindow(), nullptr);
            EXPECT_FALSE(f.dlg->HasJob());
            EXPECT_TRUE(f.dlg->isEnabled());
            EXPECT_EQ(vokt::test::VisibleNames(f.dir), before) << "nothing created";
        }
    }
}

TEST(DVTools, SplitAndModifyConfirmOnTheirSheetsAndCancelStartsNothing)
{
    DVToolsFixture f("confirm_sheets");
    f.Open("split_ab_type2.avi");
    f.dlg->realSheets = true;
    for (int id : {ID_SPLIT_DV, ID_MODIFY_DV}) {
        QString title;
        // Queued before the command, because the sheet blocks inside it. The timer fires in the
        // sheet's own event loop, when the sheet is the active modal widget, and rejects it. The
        // references stay valid, as Command returns only after that.
        QTimer::singleShot(0, [&] {
            QWidget* sheet = QApplication::activeModalWidget();
            ASSERT_NE(sheet, nullptr);
            title = sheet->windowTitle();
            static_cast<QDialog*>(sheet)->reject();
        });
        // No file dialog answer is arranged, since a rejected sheet has to end the command before
        // it asks for an output.
        f.Command(id);
        EXPECT_EQ(title, id == ID_SPLIT_DV ? "Confirm Settings for DV AVI File Splitting"
                                           : "Confirm Settings for Modifying DV Metadata");
    }
    // Each command asks once, and the menu's modify command asks in its form for a copy, not the
    // direct one.
    EXPECT_EQ(f.dlg->confirmed, (std::vector<std::string>{"split", "modify"}));
    EXPECT_TRUE(f.dlg->isEnabled()) << "nothing started";
    EXPECT_TRUE(f.boxes.Requests().empty());
}

TEST(DVTools, DatesFromFileNames)
{
    // The name has to end in year, month and day, with an optional time in dots: "09-07-14" is 14
    // July of year 09, and without a time the last three values are 0. Month 13 or 0, day 32 or 0,
    // hour 24, minute 60 and second 60 are refused. A bad time refuses the whole name and does not
    // fall back to the date alone.
    struct Case {
        const char* name;
        bool ok;
        std::array<int32_t, 6> values;
    } cases[] = {
        {"clip 09-07-14 15.30.00.avi", true, {9, 7, 14, 15, 30, 0}},
        {"clip 09-07-14.avi", true, {9, 7, 14, 0, 0, 0}},
        {"clip.avi", false, {}},
        {"clip 09-13-14.avi", false, {}},
        {"clip 09-00-14.avi", false, {}},
        {"clip 09-07-00.avi", false, {}},
        {"clip 09-07-32.avi", false, {}},
        {"clip 09-07-14 24.00.00.avi", false, {}},
        {"clip 09-07-14 15.60.00.avi", false, {}},
        {"clip 09-07-14 15.30.60.avi", false, {}},
        {"clip 09-07-14 15:30:00.avi", false, {}},
    };
    for (const Case& c : cases) {
        std::array<int32_t, 6> v{};
        EXPECT_EQ(CVOKTDlg::DateTimeFromFileName(QString::fromLatin1(c.name), v), c.ok) << c.name;
        // The values are compared only on success; what a refused name leaves in the array is left
        // open.
        if (c.ok) {
            EXPECT_EQ(v, c.values) << c.name;
        }
    }
}

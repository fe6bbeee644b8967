// Opening DV files by every road and playing them through the real DV player graph.
#include <QAction>
#include <QDropEvent>
#include <QFile>
#include <QMenu>
#include <QMimeData>
#include <QTest>
#include <QUrl>
#include <gtest/gtest.h>
#include <memory>

#include "app/RecentFileList.h"
#include "app/VOKTDlg.h"
#include "controls/VRWindow.h"
#include "controls/HoverButton.h"
#include "controls/NiceSliderCtrl.h"
#include "dv/DVPlayerGraph.h"
#include "foundation/ErrorTexts.h"
#include "platform/MessageBoxService.h"
#include "platform/ProfileStore.h"
#include "tests/app/FileDialogAnswer.h"
#include "tests/common/TestSupport.h"
#include "tests/foundation/QStringPrinter.h"

namespace {

// Drives the main dialog through menu commands, slider notifications, timer ticks, posted messages
// and drops, then checks that the player graph, buttons, slider, title and message boxes agree.
// Each test builds a PlaybackFixture, which makes and shows a dialog on a scratch profile, and
// opens a clip in it. PlayerDlg makes the dialog's slider and timer handlers callable, so most
// tests need neither a mouse nor real time for them. Positions are zero-based frame numbers, and
// the slider value is expected to equal the graph's frame whenever the graph is paused.
class PlayerDlg : public CVOKTDlg {
public:
    using CVOKTDlg::CVOKTDlg;
    using CVOKTDlg::OnHScroll;
    using CVOKTDlg::OnTimer;
    // Calls the drop handler directly, with no drag-enter or move before it. The event only points
    // at the mime data and both live on this stack, so neither is valid once the call returns.
    void Drop(const QString& path)
    {
        QMimeData mime;
        mime.setUrls({QUrl::fromLocalFile(path)});
        QDropEvent e(QPointF(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        dropEvent(&e);
    }
};

// Member order matters here: members are built in the order declared, so the directory exists
// before the profile, and the message recorder before the dialog. Destruction runs the other way,
// so the dialog goes first, while the profile and recorder are still there.
struct PlaybackFixture {
    PlaybackFixture(const std::string& name, const QStringList& args = {})
        : dir(QString::fromStdString(vokt::test::ScratchDir(name))), profile(dir + "/vokt-pro.ini"),
          versionKnown(QueryOsVersion()), dlg(std::make_unique<PlayerDlg>(profile, args))
    {
        // A fixed screen size, set before the dialog initialises, keeps the layout independent of
        // the display the tests run on.
        dlg->SetScreenSizeForLayout(QSize(1600, 1000));
        dlg->OnInitDialog();
        dlg->show();
        // Boxes raised during start-up are forgotten, so a test counts only those its own actions
        // cause.
        boxes.Clear();
    }
    // Reads the list back from the profile with a new object, so it reports what was stored and
    // not what the dialog's menu happens to show.
    QStringList Recent()
    {
        CRecentFileList list(profile);
        list.ReadList();
        return list.Files();
    }
    QString dir;
    CProfileStore profile;
    bool versionKnown;
    CMessageBoxRecorder boxes;
    std::unique_ptr<PlayerDlg> dlg;
};

QString MediaPathPlayback(const char* name) { return QString::fromStdString(vokt::test::Media(name)); }

// Gives the graph can up to 2000 ms to finish a state change before reporting. A missing control
// interface or a failed call gives -1, which equals none of the State_ values, so the caller's
// comparison fails.
int GraphStatePlayback(CDVPlayerGraph* g)
{
    ComPtr<IMediaControl> control = ComPtr<IGraphBuilder>(g->Graph()).As<IMediaControl>();
    OAFilterState s = -1;
    if (!control || FAILED(control->GetState(2000, &s))) return -1;
    return int(s);
}

// The call's result is not checked: if it fails without writing a frame, the -1 set beforehand
// comes back and matches no expected position.
int64_t FramePlayback(CDVPlayerGraph* g)
{
    int64_t f = -1;
    g->GetCurrentFrame(&f);
    return f;
}

// Goes through the menu action, not the handler, so the enabled state counts: Qt ignores trigger()
// on a disabled action, and the expected effect would then be missing.
void CommandPlayback(CVOKTDlg& d, int id) { d.CommandAction(id)->trigger(); }

} // namespace

// Each road gets a new fixture with its own scratch folder, so one road's recent-file list cannot
// leak into the next. The four clips also cover both graph kinds, raw DV and AVI.
TEST(OpenDV, EveryRoadOpensTheFileAndPlaysIt)
{
    struct Road {
        const char* name;
        const char* file;
        bool listedAfter; // the list then holds the file (the recent-file road had it already)
        std::function<void(PlaybackFixture&, const QString&)> open;
    };
    const Road roads[] = {
        {"File>Open", "dv625.dv", true,
         [](PlaybackFixture& f, const QString& p) {
             // The answer has to be in place first, because trigger() runs the command's handler
             // before it returns.
             vokt::test::ChooseInNextFileDialog(p);
             CommandPlayback(*f.dlg, ID_FILE_OPEN);
         }},
        {"recent-file list", "dv525.dv", true,
         [](PlaybackFixture& f, const QString& p) {
             CRecentFileList list(f.profile);
             list.Add(p);
             f.dlg->UpdateRecentFileMenu(list.Files());
             // The application answers the menu entry with WM_OPENFILE, as it does for the shell.
             QObject::connect(f.dlg.get(), &CVOKTDlg::RecentFileChosen, f.dlg.get(), [&f](const QString& path) {
                 // The message carries only a pointer and is handled after this lambda has
                 // returned, so the string must be static to be alive by then.
                 static QString held;
                 held = path;
                 PostMessage(f.dlg.get(), WM_OPENFILE, 0, reinterpret_cast<LPARAM>(&held));
             });
             QAction* entry = nullptr;
             for (QAction* a : f.dlg->findChildren<QAction*>())
                 if (a->data().toInt() == ID_FILE_MRU_FILE1) entry = a;
             // A failed ASSERT inside a lambda leaves only the lambda. The test itself goes on and
             // stops at its own check for a null graph.
             ASSERT_NE(entry, nullptr);
             entry->trigger();
             QCoreApplication::processEvents();
         }},
        {"posted WM_OPENFILE", "dv625_type2.avi", false,
         [](PlaybackFixture& f, const QString& p) {
             // Static for the same reason: the posted pointer is read later, when events are
             // processed.
             static QString held;
             held = p;
             PostMessage(f.dlg.get(), WM_OPENFILE, 0, reinterpret_cast<LPARAM>(&held));
             QCoreApplication::processEvents();
         }},
        {"drop", "dv525_type2.avi", true, [](PlaybackFixture& f, const QString& p) { f.dlg->Drop(p); }},
    };
    for (const Road& r : roads) {
        SCOPED_TRACE(r.name);
        PlaybackFixture f(std::string("opendv-") + r.file);
        const QString path = MediaPathPlayback(r.file);
        r.open(f, path);
        ASSERT_NE(f.dlg->DVGraph(), nullptr);
        EXPECT_TRUE(f.boxes.Requests().empty());
        CDVPlayerGraph* g = f.dlg->DVGraph();
        // The expected kind follows from the extension: dv625.dv must give the raw DV graph,
        // dv625_type2.avi the AVI one.
        EXPECT_EQ(f.dlg->GetGraphKind(), QString(r.file).endsWith(".dv") ? GraphKindRawDV : GraphKindDVAvi);
        EXPECT_EQ(GraphStatePlayback(g), State_Running);
        EXPECT_TRUE(f.dlg->IsPlaying());
        EXPECT_TRUE(f.dlg->Button(BtnPlay)->DownState());
        int64_t frames = 0;
        ASSERT_TRUE(SUCCEEDED(g->GetFrameCount(&frames)));
        // The slider holds frame numbers counted from 0, so a clip of 150 frames must give a
        // maximum of 149.
        EXPECT_EQ(f.dlg->PositionSlider()->maximum(), frames - 1);
        EXPECT_EQ(f.dlg->windowTitle(), QString(r.file) + " (no reel) - VOKT Pro");
        EXPECT_EQ(f.dlg->VideoWindow()->GraphHolder(), g);
        // The window was fitted: the video window keeps the picture's shape.
        const QSize video = f.dlg->VideoSize();
        ASSERT_GT(video.height(), 0);
        // The shapes are compared as width over height. Whole-pixel window sizes rarely match
        // exactly, hence the tolerance: a picture of 1.25 accepts a window from 1.20 to 1.30.
        const double want = double(video.width()) / video.height();
        const double got = double(f.dlg->VideoWindow()->width()) / f.dlg->VideoWindow()->height();
        EXPECT_NEAR(got, want, 0.05);
        // Comparing the whole list also shows that the recent-file road, whose file was listed
        // beforehand, does not enter it twice.
        EXPECT_EQ(f.Recent(), r.listedAfter ? QStringList{path} : QStringList{});
        // The position timer moves the slider while it plays.
        EXPECT_TRUE(QTest::qWaitFor([&] { return f.dlg->PositionSlider()->value() > 0; }, 3000));
    }

    // The command line opens without adding to the list.
    PlaybackFixture cmd("opendv-cmdline", {MediaPathPlayback("dv625.dv")});
    // Its player was cued while the window was made: the open waits for the window's first exposure.
    ASSERT_TRUE(QTest::qWaitFor([&] { return cmd.dlg->DVGraph() != nullptr; }, 3000));
    EXPECT_TRUE(cmd.dlg->IsPlaying());
    EXPECT_TRUE(cmd.Recent().isEmpty());
}

// Opening returns 0 for the rejected file as well as for good ones, so the return value alone
// proves nothing. The message box, the unchanged graph pointer and the title tell the two apart.
TEST(OpenDV, AnUnrecognisedFileLeavesThePreviousOnePlaying)
{
    PlaybackFixture f("opendv-unrecognised");
    f.dlg->SetRequestedPath(MediaPathPlayback("dv625.dv"));
    ASSERT_EQ(f.dlg->OpenMediaFileFrom(false), 0);
    CDVPlayerGraph* g = f.dlg->DVGraph();
    ASSERT_NE(g, nullptr);
    QFile junk(f.dir + "/junk.bin");
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
    junk.write(QByteArray(200000, 'j'));
    // Closing flushes the bytes to disk before the dialog opens the file by name.
    junk.close();
    f.dlg->SetRequestedPath(junk.fileName());
    EXPECT_EQ(f.dlg->OpenMediaFileFrom(false), 0);
    ASSERT_EQ(f.boxes.Requests().size(), 1u);
    EXPECT_EQ(f.boxes.Requests()[0].caption, "Unrecognized format");
    EXPECT_EQ(f.dlg->DVGraph(), g);
    EXPECT_EQ(GraphStatePlayback(g), State_Running);
    EXPECT_EQ(f.dlg->windowTitle(), "dv625.dv (no reel) - VOKT Pro");
    EXPECT_NE(f.dlg->FileModel().m_file, kNoFile) << "the model still holds the playing file";

    // A DV file opened while one plays takes its place.
    f.dlg->SetRequestedPath(MediaPathPlayback("dv525_type2.avi"));
    ASSERT_EQ(f.dlg->OpenMediaFileFrom(false), 0);
    // The graph is fetched again from here on, because the pointer taken earlier belongs to the
    // file that was replaced.
    ASSERT_NE(f.dlg->DVGraph(), nullptr);
    EXPECT_EQ(f.dlg->GetGraphKind(), GraphKindDVAvi);
    EXPECT_EQ(f.dlg->FileType(), DVFT_AVI_TYPE2);
    EXPECT_EQ(GraphStatePlayback(f.dlg->DVGraph()), State_Running);
    EXPECT_EQ(f.dlg->windowTitle(), "dv525_type2.avi (no reel) - VOKT Pro");
    EXPECT_TRUE(f.dlg->IsCommandEnabled(ID_CONVERT_TYPE1));
    // Still the one box from the junk file: the successful open added none.
    EXPECT_EQ(f.boxes.Requests().size(), 1u);
}

// One long sequence on a single dialog: each step starts from the frame and state the previous one
// left, so steps cannot be reordered or removed without working out the expected numbers again.
TEST(PlaybackDV, TransportStepsJumpsScenesSliderAndClose)
{
    PlaybackFixture f("playback-dv");
    PlayerDlg& d = *f.dlg;
    d.SetRequestedPath(MediaPathPlayback("dv625_scenes.dv"));
    ASSERT_EQ(d.OpenMediaFileFrom(false), 0);
    CDVPlayerGraph* g = d.DVGraph();
    ASSERT_NE(g, nullptr);

    CommandPlayback(d, ID_PLAY_PAUSE); // playing: pauses
    EXPECT_EQ(GraphStatePlayback(g), State_Paused);
    EXPECT_FALSE(d.IsPlaying());
    EXPECT_TRUE(d.Button(BtnPause)->DownState());
    EXPECT_TRUE(d.IsCommandEnabled(ID_SAVE_IMAGE_TS));

    CommandPlayback(d, ID_PLAY_STOP); // paused at 0, nothing latched
    EXPECT_EQ(GraphStatePlayback(g), State_Paused);
    EXPECT_EQ(FramePlayback(g), 0);
    EXPECT_EQ(d.PositionSlider()->value(), 0);
    EXPECT_FALSE(d.Button(BtnPlay)->DownState());
    EXPECT_FALSE(d.Button(BtnPause)->DownState());

    struct Step {
        int command;
        int64_t frame;
    };
    // Traced from frame 0: a step back stays at 0, two steps forward reach 2, one back gives 1. A
    // second is 25 frames, so 1 goes to 26 and back. A minute overshoots both ways and is held at
    // the last frame, 149, and then at 0.
    for (const Step s : {Step{ID_BACK_FRAME, 0}, Step{ID_FWD_FRAME, 1}, Step{ID_FWD_FRAME, 2}, Step{ID_BACK_FRAME, 1},
                         Step{ID_FWD_SEC, 26}, Step{ID_BACK_SEC, 1}, Step{ID_FWD_MIN, 149}, Step{ID_BACK_MIN, 0}}) {
        CommandPlayback(d, s.command);
        EXPECT_EQ(FramePlayback(g), s.frame) << s.command;
        EXPECT_EQ(d.PositionSlider()->value(), s.frame) << s.command;
        EXPECT_TRUE(d.Button(BtnPause)->DownState());
    }

    CommandPlayback(d, ID_NEXT_SCENE);
    EXPECT_EQ(FramePlayback(g), 100);
    // The clip has one scene break, at frame 100, so the previous scene from there is the start of
    // the file.
    EXPECT_EQ(d.PositionSlider()->Tics(), std::vector<int>{100});
    CommandPlayback(d, ID_PREV_SCENE);
    EXPECT_EQ(FramePlayback(g), 0);

    // A click in the channel while paused seeks and stays paused.
    d.PositionSlider()->setValue(60);
    // The slider's value is set before each notification because the handler is called by hand and
    // nothing else moves the thumb.
    d.OnHScroll(TB_THUMBTRACK, 60, d.PositionSlider());
    d.PositionSlider()->setValue(80);
    d.OnTimer(IDT_SCRUB); // the scrub tick follows the thumb
    EXPECT_EQ(FramePlayback(g), 80);
    d.OnHScroll(TB_ENDTRACK, 80, d.PositionSlider());
    EXPECT_EQ(FramePlayback(g), 80);
    EXPECT_EQ(GraphStatePlayback(g), State_Paused);
    EXPECT_EQ(d.TimerId(IDT_SCRUB), 0u);

    // A drag that began while playing plays again when released.
    CommandPlayback(d, ID_PLAY_PAUSE);
    ASSERT_EQ(GraphStatePlayback(g), State_Running);
    d.PositionSlider()->setValue(30);
    d.OnHScroll(TB_ENDTRACK, 30, d.PositionSlider());
    EXPECT_EQ(GraphStatePlayback(g), State_Running);
    EXPECT_TRUE(d.IsPlaying());
    // The graph is running again and may have advanced since the seek, so only a lower bound can
    // be checked.
    EXPECT_GE(FramePlayback(g), 30);

    CommandPlayback(d, ID_FILE_CLOSE);
    // From here the graph pointer taken at the start must not be used; the dialog is asked
    // instead.
    EXPECT_EQ(d.DVGraph(), nullptr);
    EXPECT_EQ(d.GetGraphKind(), GraphKindNone);
    EXPECT_EQ(d.PositionSlider()->value(), 0);
    EXPECT_TRUE(d.PositionSlider()->Tics().empty());
    EXPECT_FALSE(d.PositionSlider()->isEnabled());
    EXPECT_EQ(d.windowTitle(), "VOKT Pro");
    EXPECT_FALSE(d.IsCommandEnabled(ID_PLAY_PAUSE));
    EXPECT_EQ(d.VideoWindow()->GraphHolder(), nullptr);
}

TEST(PlaybackDV, APlayerTornDownIsRebuiltWhereItWas)
{
    PlaybackFixture f("playback-rebuild");
    PlayerDlg& d = *f.dlg;
    d.SetRequestedPath(MediaPathPlayback("dv625.dv"));
    ASSERT_EQ(d.OpenMediaFileFrom(true), 0);
    d.PositionSlider()->setValue(40);
    d.OnHScroll(TB_ENDTRACK, 40, d.PositionSlider()); // a click: it plays on from 40
    CommandPlayback(d, ID_PLAY_PAUSE);
    ASSERT_EQ(GraphStatePlayback(d.DVGraph()), State_Paused);
    // The clip played on from 40 for an unknown time before the pause, so the actual frame is
    // recorded and the rebuilt player is compared with that.
    const int64_t at = FramePlayback(d.DVGraph());

    d.TearDownDVPlayer();
    EXPECT_EQ(d.DVGraph(), nullptr);
    EXPECT_EQ(d.GetGraphKind(), GraphKindRawDV) << "the file stays open";
    EXPECT_FALSE(d.AreControlsReady());
    EXPECT_FALSE(d.PositionSlider()->isEnabled());

    // No path is set again: the rebuild relies on the file that stayed open, and must restore the
    // paused state as well as the frame.
    ASSERT_EQ(d.RebuildDVPlayer(), 0);
    ASSERT_NE(d.DVGraph(), nullptr);
    EXPECT_EQ(GraphStatePlayback(d.DVGraph()), State_Paused);
    EXPECT_EQ(FramePlayback(d.DVGraph()), at);
    EXPECT_EQ(d.PositionSlider()->value(), at);
    EXPECT_TRUE(d.Button(BtnPause)->DownState());
    EXPECT_TRUE(d.AreControlsReady());
    EXPECT_TRUE(f.boxes.Requests().empty());
}

// Unlike the tests that call the handlers directly, this one sends real mouse events to the
// slider, so its own hit-testing and notifications are covered too.
TEST(PlaybackDV, AClickInTheSliderChannelPausesSeeksAndPlaysOnAtRelease)
{
    PlaybackFixture f("playback-click");
    PlayerDlg& d = *f.dlg;
    d.SetRequestedPath(MediaPathPlayback("dv625.dv"));
    ASSERT_EQ(d.OpenMediaFileFrom(true), 0);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
    ASSERT_EQ(GraphStatePlayback(d.DVGraph()), State_Running);
    CNiceSliderCtrl* s = d.PositionSlider();
    const QRect channel = s->ChannelRect();
    // Three quarters along the channel: with a left edge of 10 and a width of 400 this is x = 310.
    const QPoint at(channel.left() + channel.width() * 3 / 4, channel.center().y());

    QTest::mousePress(s, Qt::LeftButton, Qt::NoModifier, at);
    QCoreApplication::processEvents(); // the slider's notification arrives
    EXPECT_EQ(GraphStatePlayback(d.DVGraph()), State_Paused);
    EXPECT_FALSE(d.IsPlaying());
    // The exact frame depends on how the slider maps pixels to values, so it is read back, with
    // only a loose check that the click went well into the clip.
    const int target = s->value();
    EXPECT_GT(target, 60);
    EXPECT_EQ(FramePlayback(d.DVGraph()), target);

    QTest::mouseRelease(s, Qt::LeftButton, Qt::NoModifier, at);
    QCoreApplication::processEvents();
    EXPECT_EQ(GraphStatePlayback(d.DVGraph()), State_Running);
    EXPECT_TRUE(d.IsPlaying());
    EXPECT_GE(FramePlayback(d.DVGraph()), target);
    EXPECT_EQ(d.TimerId(IDT_SCRUB), 0u);
}

/*
 * Tests the main window, the application object, the recent file list and the video window by
 * driving them as a user's actions would. RecordingDlg replaces the playback, open and timer hooks
 * with ones that only log, so a test acts on the window and then compares the log with the calls
 * it expects. MainWindowFixture supplies a scratch folder, a settings store in it, a recorder for
 * message boxes and the window. A test then calls OnInitDialog, after any settings or screen size
 * that start-up has to see. Closing tests read the settings store afterwards to see what was
 * saved.
 */
#include <QApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QAction>
#include <QMenu>
#include <QMimeData>
#include <QSlider>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <gtest/gtest.h>
#include <memory>

#include "app/ProgressWnd.h"
#include "app/VOKTApp.h"
#include "app/VOKTDlg.h"
#include "controls/VRWindow.h"
#include "foundation/ErrorTexts.h"
#include "controls/HoverButton.h"
#include "controls/NiceSliderCtrl.h"
#include "platform/MessageBoxService.h"
#include "platform/codecs/CodecIds.h"
#include "platform/ProfileStore.h"
#include "tests/common/TestSupport.h"

namespace {

// The main window with its playback hooks recorded, so the keys and timers can be seen acting.
class RecordingDlg : public CVOKTDlg {
public:
    using CVOKTDlg::CVOKTDlg;

    // Writes the player state straight into the window's members, with no graph built. The key,
    // move and close handling then acts as if a player of that kind were open, ready or playing.
    void SetPlayer(GraphKind kind, bool ready, bool playing)
    {
        m_graphKind = kind;
        m_controlsReady = ready;
        m_playing = playing;
    }
    // The drop as the drag manager hands it to the window that accepted the drag.
    void Drop(QDropEvent* e) { dropEvent(e); }
    // Holds the hooks in the order they were called, with their arguments in the text, so one
    // comparison checks which hook ran, how often and with what.
    std::vector<std::string> calls;
    // Pairs a timer id with the milliseconds since clock was last started; a test that reads the
    // times has to start clock before the timer.
    std::vector<std::pair<UINT, qint64>> ticks;
    QElapsedTimer clock;

protected:
    // The playback hooks below do not call the base class, so a key press leaves a log entry and
    // the state given to SetPlayer stays as it was.
    void Play() override { calls.push_back("Play"); }
    void Pause() override { calls.push_back("Pause"); }
    void Stop() override { calls.push_back("Stop"); }
    void StepFrames(int64_t n) override { calls.push_back("StepFrames " + std::to_string(n)); }
    void JumpTime(int64_t s) override { calls.push_back("JumpTime " + std::to_string(s)); }
    void OnNextScene() override { calls.push_back("NextScene"); }
    void OnPrevScene() override { calls.push_back("PrevScene"); }
    void OnDisplayMap() override { calls.push_back("DisplayMap"); }
    void OnBrowserMap() override { calls.push_back("BrowserMap"); }
    void OnFileOpen() override {} // the picker is not wanted here
    // Logs the command before the base class carries it out, so its entry comes ahead of what the
    // command itself causes. The base still runs, which is why OnFileOpen above has to be empty:
    // Ctrl+O would otherwise go on to the picker.
    void OnCommand(int id) override
    {
        if (id != ID_APP_EXIT) calls.push_back("Command " + std::to_string(id));
        CVOKTDlg::OnCommand(id);
    }
    // Returns a failure after logging the path, so no media is needed. The window answers a failed
    // open with CloseFile, hence the pair of entries the tests expect.
    int OpenMediaFile(int) override
    {
        calls.push_back("Open " + PathToOpen().toStdString());
        return -1;
    }
    void CloseFile() override { calls.push_back("CloseFile"); }
    // Ticks stop here: the base handler is not called, so a timer's own work never runs during
    // these tests.
    void OnTimer(UINT id) override { ticks.emplace_back(id, clock.elapsed()); }
};

// The order of the fields matters, since they are built in this order and destroyed in reverse.
// The profile needs dir, the system version is asked for before the window is made, and the window
// comes last because it uses the profile and its messages go to boxes. It is therefore also the
// first to go, while both still exist.
struct MainWindowFixture {
    explicit MainWindowFixture(const std::string& name, const QStringList& args = {})
        : dir(QString::fromStdString(vokt::test::ScratchDir(name))), profile(dir + "/vokt-pro.ini"),
          versionKnown(QueryOsVersion()), dlg(std::make_unique<RecordingDlg>(profile, args))
    {
    }
    QString dir;
    CProfileStore profile;
    bool versionKnown; // the program asks for the system version first of all
    CMessageBoxRecorder boxes;
    std::unique_ptr<RecordingDlg> dlg;
};

// Keeps the order in which the boxes appeared. Converting to std::string lets a failed comparison
// print readable text.
std::vector<std::string> Captions(const CMessageBoxRecorder& r)
{
    std::vector<std::string> out;
    for (const auto& q : r.Requests()) out.push_back(q.caption.toStdString());
    return out;
}

} // namespace

// Covers start-up with nothing configured: which renderer and decoders are chosen, what is
// announced, what is stored, and the state of the controls while no file is open.
TEST(MainWindow, FirstStartWithAnEmptyConfigurationChoosesDefaultsAndDecoders)
{
    MainWindowFixture f("main-first-start");
    ASSERT_TRUE(f.dlg->OnInitDialog());
    EXPECT_TRUE(f.dlg->IsInitialised());
    EXPECT_EQ(f.dlg->OsGeneration(), 4);
    EXPECT_EQ(f.dlg->RendererMask(), kRendererMaskEvr | kRendererMaskVmr9 | kRendererMaskVmr7);
    const AppSettings& s = f.dlg->Settings();
    EXPECT_EQ(s.Renderer, 5);
    EXPECT_EQ(s.CentThresh, 90);
    EXPECT_EQ(s.BurnCompName, "Uncompressed");

    // The program's own MPEG-2 and AVC decoders are chosen, each with its message; the other kinds get
    // the catalogue's FFmpeg decoders without one.
    EXPECT_EQ(s.Mpeg2.clsid.ToString(), "{DD0B47B2-BE12-11E1-9404-57DE6188709B}");
    EXPECT_EQ(s.Mpeg2.name, "Intel QuickSync MPEG-2 Video Decoder");
    EXPECT_EQ(s.AvcV.clsid.ToString(), "{C1659742-BE12-11E1-9B94-1DDE6188709B}");
    EXPECT_EQ(s.AvcV.name, "Intel QuickSync AVC/H.264 Video Decoder");
    EXPECT_EQ(s.Mpeg4V.name, "FFmpeg MPEG-4 Part 2 Video Decoder");
    EXPECT_EQ(s.Ac3A.name, "FFmpeg AC-3 Audio Decoder");
    EXPECT_EQ(s.AacA.name, "FFmpeg AAC Audio Decoder");
    EXPECT_EQ(s.Ac3A.clsid, CLSID_FfmpegAc3Decoder);
    // Reads the store rather than the window's settings: the decoders chosen without a message
    // must be saved as well.
    EXPECT_EQ(f.profile.GetProfileString(kOptionsSection, "Mpeg4VGuid"), CLSID_FfmpegMpeg4Decoder.ToString());
    EXPECT_EQ(f.profile.GetProfileString(kOptionsSection, "AacAName"), "FFmpeg AAC Audio Decoder");
    EXPECT_EQ(Captions(f.boxes), (std::vector<std::string>{"Intel MPEG-2 Video Decoder has been selected",
                                                           "Intel AVC/H.264 Video Decoder has been selected"}));
    for (const auto& r : f.boxes.Requests()) {
        EXPECT_EQ(r.type, MB_OK | MB_ICONINFORMATION | MB_HELP);
        EXPECT_EQ(r.helpTopic, 1009u);
        EXPECT_EQ(r.parent, f.dlg.get());
    }
    // The choice is stored at once.
    EXPECT_EQ(f.profile.GetProfileString(kOptionsSection, "Mpeg2Guid"), "{DD0B47B2-BE12-11E1-9404-57DE6188709B}");
    EXPECT_EQ(f.profile.GetProfileString(kOptionsSection, "AvcVName"), "Intel QuickSync AVC/H.264 Video Decoder");

    // No file: title, disabled player controls and tools.
    EXPECT_EQ(f.dlg->windowTitle(), "VOKT Pro");
    // Walks the button ids as numbers, so it depends on the values from BtnPlay to BtnPrevScene
    // following one another without a gap.
    for (int i = BtnPlay; i <= BtnPrevScene; ++i) EXPECT_FALSE(f.dlg->Button(i)->isEnabled()) << i;
    EXPECT_FALSE(f.dlg->PositionSlider()->isEnabled());
    EXPECT_EQ(f.dlg->PositionSlider()->maximum(), 2000);
    EXPECT_FALSE(f.dlg->CommandAction(ID_FILE_CLOSE)->isEnabled());
    EXPECT_FALSE(f.dlg->SaveImageMenu()->isEnabled());
    EXPECT_TRUE(f.dlg->CommandAction(ID_FILE_OPEN)->isEnabled());
    EXPECT_TRUE(f.dlg->CommandAction(ID_TOOLS_OPTIONS)->isEnabled());
    EXPECT_EQ(f.dlg->Button(BtnPlay)->toolTip(), "Play");
    EXPECT_EQ(f.dlg->Button(BtnMute)->toolTip(), "Mute");
    // Without a mixer the volume slider and Mute are disabled.
    EXPECT_FALSE(f.dlg->VolumeSlider()->isEnabled());
    EXPECT_FALSE(f.dlg->Button(BtnMute)->isEnabled());
    // Sized for a 360 x 240 picture with the panel scaled to that width.
    EXPECT_EQ(f.dlg->CurrentLayout().videoWindow.size(), QSize(360, 240));
    // The panel is 100 high at a width of 700 and shrinks in proportion; adding 350, half the
    // divisor, rounds to the nearest pixel. Here 36350 / 700 gives 51.
    EXPECT_EQ(f.dlg->CurrentLayout().metaWindow.height(), (360 * 100 + 350) / 700);

    // The file model got the display settings and the window as its owner.
    const CDVFile& model = f.dlg->FileModel();
    EXPECT_EQ(model.m_dateFormat, s.DateFormat);
    // The same 90 as CentThresh above, now handed on to the file model.
    EXPECT_EQ(model.m_centuryPivot, 90);
    EXPECT_EQ(model.m_sceneMask, 16u);
    EXPECT_EQ(model.m_dateSource, 2);
    EXPECT_FALSE(model.m_timeShiftOn);
    EXPECT_EQ(model.m_ownerWindow, f.dlg.get());
    EXPECT_EQ(model.m_file, kNoFile);

    // A second start keeps the configured decoders and asks nothing.
    f.boxes.Clear();
    // Uses the same store as the first window, which has saved its choices by now. The recorder
    // was emptied just before, so any box found below comes from this second start.
    RecordingDlg again(f.profile);
    ASSERT_TRUE(again.OnInitDialog());
    EXPECT_TRUE(f.boxes.Requests().empty());
    EXPECT_EQ(again.Settings().Mpeg2.name, "Intel QuickSync MPEG-2 Video Decoder");
}

// Opening is put off to the event loop: the log is still empty after OnInitDialog and fills only
// when the events are processed. The second block shows that an argument in the form of a switch
// is not taken for a file.
TEST(MainWindow, TheFileOnTheCommandLineIsOpenedAfterStartUp)
{
    {
        MainWindowFixture f("main-cmdline", {"/media/clips/holiday.dv"});
        ASSERT_TRUE(f.dlg->OnInitDialog());
        EXPECT_TRUE(f.dlg->calls.empty()) << "opened only once the window runs";
        QCoreApplication::processEvents();
        // The open fails here, and a failed open closes the file.
        EXPECT_EQ(f.dlg->calls, (std::vector<std::string>{"Open /media/clips/holiday.dv", "CloseFile"}));
    }
    {
        MainWindowFixture f("main-cmdline-switch", {"--verbose"});
        ASSERT_TRUE(f.dlg->OnInitDialog());
        QCoreApplication::processEvents();
        EXPECT_TRUE(f.dlg->calls.empty());
    }
}

// Each case stores a placement, starts a window and compares the result. A placement that cannot
// be used falls back to the default size for a 360 x 240 picture.
TEST(MainWindow, StoredPlacementIsRestoredWhenItFitsTheScreen)
{
    struct Case {
        // The state is stored as 1 for normal, 2 for minimised and 3 for maximised.
        int x, y, w, h, state;
        QRect expected;        // empty: sized for 360 x 240 instead
        bool maximised;
    };
    const QSize screen(1280, 1024);
    // The limits follow from the 1280 x 1024 screen. A left edge of 1270 lies past 1280 - 20 =
    // 1260 and is refused. The window at 500, 100 is kept but cut to 1280 - 500 = 780 wide and
    // 1024 - 100 = 924 high.
    const Case cases[] = {
        {100, 50, 800, 600, 1, QRect(100, 50, 800, 600), false},
        {1270, 50, 800, 600, 1, QRect(), false},            // starts past screen width - 20
        {500, 100, 1000, 2000, 1, QRect(500, 100, 780, 924), false}, // cut at the screen edges
        {100, 50, 800, 600, 2, QRect(100, 50, 800, 600), false},     // minimised comes back normal
        {100, 50, 800, 600, 3, QRect(100, 50, 800, 600), true},
        {-1, 50, 800, 600, 1, QRect(), false},
    };
    for (const Case& c : cases) {
        MainWindowFixture f("main-placement");
        f.profile.WriteProfileInt(kOptionsSection, "RMWPos", 1);
        // All five values are written in every round, so nothing from the previous case can show
        // through. The cast turns the -1 of the last case into a large unsigned number in the
        // store, and that case must still be refused after it is read back.
        for (auto [name, v] : {std::pair{"RMWx", c.x}, {"RMWy", c.y}, {"RMWw", c.w}, {"RMWh", c.h}, {"RMWs", c.state}})
            f.profile.WriteProfileInt(kOptionsSection, name, DWORD(v));
        // Must come before OnInitDialog, which checks the stored placement against this size. It
        // also makes the result independent of the real display.
        f.dlg->SetScreenSizeForLayout(screen);
        ASSERT_TRUE(f.dlg->OnInitDialog());
        // A default QRect is empty and marks the cases where the stored placement is refused.
        if (c.expected.isEmpty()) {
            EXPECT_EQ(f.dlg->CurrentLayout().videoWindow.size(), QSize(360, 240)) << c.x;
        } else {
            EXPECT_EQ(f.dlg->geometry(), c.expected) << c.x << "," << c.w << "," << c.h;
        }
        EXPECT_EQ(f.dlg->windowState().testFlag(Qt::WindowMaximized), c.maximised) << c.state;
    }
}

// Works through the sizes chosen for a video: its own size, a forced display aspect, and a picture
// too large for the screen.
TEST(MainWindow, FittingToAVideoKeepsThePictureOnTheScreen)
{
    MainWindowFixture f("main-fit");
    // Large enough that the pictures of the first part fit uncut, so only the aspect rules decide
    // their size.
    f.dlg->SetScreenSizeForLayout(QSize(3000, 2000));
    ASSERT_TRUE(f.dlg->OnInitDialog());

    f.dlg->FitWindowToVideo(720, 576, true);
    EXPECT_EQ(f.dlg->CurrentLayout().videoWindow.size(), QSize(720, 576));
    EXPECT_EQ(f.dlg->CurrentLayout().metaWindow.height(), 100);

    // The forced 16:9 display aspect derives the width from the height.
    f.dlg->Settings().FdarForce = 1;
    f.dlg->Settings().FdarMode = 2;
    // Mode 2 is 16:9: 576 x 16 / 9 = 1024.
    f.dlg->FitWindowToVideo(720, 576, false);
    EXPECT_EQ(f.dlg->CurrentLayout().videoWindow.size(), QSize(1024, 576));
    // 1088 coded lines count as 1080 here, which gives 1080 x 16 / 9 = 1920; the full 1088 would
    // give about 1934.
    f.dlg->FitWindowToVideo(1440, 1088, false);
    EXPECT_EQ(f.dlg->CurrentLayout().videoWindow.size(), QSize(1920, 1080));
    f.dlg->Settings().FdarMode = 1;
    // Mode 1 is 4:3: 576 x 4 / 3 = 768.
    f.dlg->FitWindowToVideo(720, 576, false);
    EXPECT_EQ(f.dlg->CurrentLayout().videoWindow.size(), QSize(768, 576));
    f.dlg->Settings().FdarForce = 0;

    // A full-HD picture on a small screen: as high as the screen, narrowed to keep 16:9, centred.
    f.dlg->SetScreenSizeForLayout(QSize(1366, 768));
    // The window as a whole takes the 768 lines, and the panel and controls need some of them. The
    // picture is therefore lower than 768, and keeping 16:9 makes it narrower than the screen's
    // 1366.
    f.dlg->FitWindowToVideo(1920, 1080, false);
    const QRect g = f.dlg->geometry();
    EXPECT_EQ(g.height(), 768);
    EXPECT_EQ(g.y(), 0);
    EXPECT_LT(g.width(), 1366);
    // Halving an odd remainder loses half a pixel, so the centre may be one off.
    EXPECT_NEAR(g.x(), (1366 - g.width()) / 2, 1);
    const QSize video = f.dlg->CurrentLayout().videoWindow.size();
    EXPECT_NEAR(double(video.width()) / video.height(), 16.0 / 9.0, 0.01) << video.width() << "x" << video.height();

    // A narrow client scales the metadata panel: 320 wide gives (320 x 100 + 350) / 700 = 46.
    f.dlg->resize(320, 400);
    // Called directly because this test does not show the window, and Qt holds back the resize
    // event of a hidden window until it is shown.
    f.dlg->LayoutControls();
    EXPECT_EQ(f.dlg->CurrentLayout().metaWindow.height(), 46);
}

// Pins the positions of the controls, measured from the bottom of the client area upwards: button
// row, position slider, metadata panel, and the video in the space that is left.
TEST(MainWindow, ControlsAreLaidOutBelowTheVideo)
{
    MainWindowFixture f("main-layout");
    ASSERT_TRUE(f.dlg->OnInitDialog());
    f.dlg->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(f.dlg.get()));
    f.dlg->resize(800, 600);
    QCoreApplication::processEvents();
    const ControlLayout& l = f.dlg->CurrentLayout();
    const QSize client = f.dlg->centralWidget()->size();
    EXPECT_EQ(f.dlg->minimumSize(), QSize(280, 236));
    const QSize b = f.dlg->Button(BtnPlay)->size();
    EXPECT_EQ(b, QSize(22, 22));
    // The button row ends 6 pixels above the bottom edge; the heights checked below are derived
    // from this y.
    const int y = client.height() - b.height() - 6;
    EXPECT_EQ(f.dlg->Button(BtnPlay)->geometry(), QRect(10, y, 22, 22));
    EXPECT_EQ(f.dlg->Button(BtnPause)->geometry().x(), 32);
    EXPECT_EQ(f.dlg->Button(BtnStop)->geometry().x(), 54);
    // The first three buttons, 22 wide each, start at 10 and end at 76. The separator takes 78 and
    // 79, and the next button starts at 82. The second group repeats this: its buttons end at 126,
    // the separator is at 128 and the next button at 132.
    EXPECT_EQ(l.separator1X, 12 + 66);
    EXPECT_EQ(f.dlg->Button(BtnBackward)->geometry().x(), 16 + 66);
    EXPECT_EQ(f.dlg->Button(BtnForward)->geometry().x(), 16 + 88);
    EXPECT_EQ(l.separator2X, 18 + 110);
    EXPECT_EQ(f.dlg->Button(BtnPrevScene)->geometry().x(), 22 + 110);
    EXPECT_EQ(f.dlg->Button(BtnNextScene)->geometry().x(), 22 + 132);
    const QRect vol = f.dlg->VolumeSlider()->geometry();
    // QRect::right() and bottom() give the last pixel inside the rectangle, so 1 is added to get
    // the edge.
    EXPECT_EQ(vol.right() + 1, client.width() - 4);
    EXPECT_EQ(vol.bottom(), y + 22 - 1);
    EXPECT_EQ(f.dlg->Button(BtnMute)->geometry().x(), vol.x() - 22 - 4);
    const QRect slider = f.dlg->PositionSlider()->geometry();
    EXPECT_EQ(slider.x(), 10);
    EXPECT_EQ(slider.width(), client.width() - 20);
    EXPECT_EQ(slider.bottom() + 1, y - 6);
    const QRect meta = f.dlg->MetaWindow()->geometry();
    // The panel has its full height of 100 because the client area is wider than 700. It ends 6
    // pixels above the slider, and the video fills everything above it.
    EXPECT_EQ(meta, QRect(0, slider.y() - 100 - 6, client.width(), 100));
    EXPECT_EQ(f.dlg->VideoWindow()->geometry(), QRect(0, 0, client.width(), meta.y()));
    // The area below the panel is painted in the window colour, with the separators drawn.
    const QImage shot = f.dlg->centralWidget()->grab().toImage();
    // This point lies left of the Play button, which starts at x = 10, and below the button row,
    // so only the background can be there.
    EXPECT_EQ(shot.pixel(5, client.height() - 3), f.dlg->palette().color(QPalette::Window).rgb());
    // A separator is two pixels wide, a dark column followed by a light one.
    EXPECT_EQ(shot.pixel(l.separator1X, y + 5), f.dlg->palette().color(QPalette::Dark).rgb());
    EXPECT_EQ(shot.pixel(l.separator1X + 1, y + 5), f.dlg->palette().color(QPalette::Light).rgb());
    // Without a renderer the video windows are black.
    EXPECT_EQ(shot.pixelColor(20, 20), QColor(Qt::black));
    EXPECT_EQ(shot.pixelColor(20, meta.y() + 10), QColor(Qt::black));
}

// Checks which key reaches which hook in each player state: no file, ready, playing, not ready, a
// kind with GPS, and a disabled window.
TEST(MainWindow, KeysActOnThePlayerAndAreIgnoredWhileTheWindowIsDisabled)
{
    MainWindowFixture f("main-keys");
    ASSERT_TRUE(f.dlg->OnInitDialog());
    f.dlg->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(f.dlg.get()));
    RecordingDlg& d = *f.dlg;
    // Empties the log, sends one key press with its release, and returns a copy of what that key
    // alone caused. Without a target the key goes to the main window itself.
    auto press = [&](int key, Qt::KeyboardModifiers mods = Qt::NoModifier, QWidget* target = nullptr) {
        d.calls.clear();
        QTest::keyClick(target ? target : &d, Qt::Key(key), mods);
        return d.calls;
    };
    using V = std::vector<std::string>;

    // No file open: only the scene keys and the open accelerator reach their commands.
    EXPECT_EQ(press(Qt::Key_Space), V{});
    EXPECT_EQ(press(Qt::Key_Right), V{});
    EXPECT_EQ(press(Qt::Key_Period), V{});
    EXPECT_EQ(press(Qt::Key_C, Qt::ControlModifier), V{});
    EXPECT_EQ(press(Qt::Key_PageDown), V{"NextScene"});
    EXPECT_EQ(press(Qt::Key_PageUp), V{"PrevScene"});
    // Only the command is logged: the base class goes on to OnFileOpen, which does nothing here.
    EXPECT_EQ(press(Qt::Key_O, Qt::ControlModifier), V{"Command 32779"});

    d.SetPlayer(GraphKindDVAvi, true, false);
    struct Case {
        int key;
        Qt::KeyboardModifiers mods;
        V expected;
    };
    // Plain arrows step one frame, Shift jumps by 1 and Ctrl by 60. With both held Ctrl wins, so
    // Ctrl+Shift+Left jumps by -60. An empty list means the key must cause nothing, as C and S do
    // without Ctrl.
    const Case cases[] = {
        {Qt::Key_Space, Qt::NoModifier, {"Play"}},
        {Qt::Key_Right, Qt::NoModifier, {"StepFrames 1"}},
        {Qt::Key_Up, Qt::NoModifier, {"StepFrames 1"}},
        {Qt::Key_Left, Qt::NoModifier, {"StepFrames -1"}},
        {Qt::Key_Down, Qt::NoModifier, {"StepFrames -1"}},
        {Qt::Key_Right, Qt::ShiftModifier, {"JumpTime 1"}},
        {Qt::Key_Left, Qt::ShiftModifier, {"JumpTime -1"}},
        {Qt::Key_Right, Qt::ControlModifier, {"JumpTime 60"}},
        {Qt::Key_Left, Qt::ControlModifier | Qt::ShiftModifier, {"JumpTime -60"}},
        {Qt::Key_Period, Qt::NoModifier, {"Stop"}},
        {Qt::Key_C, Qt::NoModifier, {}},
        {Qt::Key_C, Qt::ControlModifier, {"Command 32840"}},
        {Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier, {"Command 32841"}},
        {Qt::Key_S, Qt::ControlModifier, {"Command 32836"}},
        {Qt::Key_S, Qt::ControlModifier | Qt::ShiftModifier, {"Command 32837"}},
        {Qt::Key_S, Qt::NoModifier, {}},
        {Qt::Key_M, Qt::ControlModifier, {}}, // DV has no GPS
        {Qt::Key_W, Qt::ControlModifier, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(press(c.key, c.mods), c.expected) << c.key << " " << int(c.mods);
    // Keys reach the window from its child controls too.
    EXPECT_EQ(press(Qt::Key_Right, Qt::NoModifier, d.VideoWindow()), V{"StepFrames 1"});

    d.SetPlayer(GraphKindDVAvi, true, true);
    EXPECT_EQ(press(Qt::Key_Space), V{"Pause"});
    d.SetPlayer(GraphKindDVAvi, false, false); // a player that is not ready yet
    EXPECT_EQ(press(Qt::Key_Space), V{});
    // The copy command depends on a file being open and not on the player being ready, so it still
    // works where Space does not.
    EXPECT_EQ(press(Qt::Key_C, Qt::ControlModifier), V{"Command 32840"});

    d.SetPlayer(GraphKindAvchd, true, false);
    // The map keys reach their hooks directly; an entry from OnCommand would show up in the log as
    // well.
    EXPECT_EQ(press(Qt::Key_M, Qt::ControlModifier), V{"DisplayMap"});
    EXPECT_EQ(press(Qt::Key_W, Qt::ControlModifier), V{"BrowserMap"});
    EXPECT_EQ(press(Qt::Key_M), V{});

    // While disabled (a job or a modal box runs) every key is swallowed.
    d.setEnabled(false);
    EXPECT_EQ(press(Qt::Key_Right, Qt::ControlModifier), V{});
    EXPECT_EQ(press(Qt::Key_Space), V{});
    EXPECT_EQ(press(Qt::Key_PageDown), V{});
    EXPECT_EQ(press(Qt::Key_O, Qt::ControlModifier), V{});
    // True means the key was used up. While the window is disabled that holds even for a key it
    // has no use for; once enabled, A is reported as not handled and the arrow still is.
    EXPECT_TRUE(d.HandleKeyUp(Qt::Key_A));
    d.setEnabled(true);
    EXPECT_TRUE(d.HandleKeyUp(Qt::Key_Left));
    EXPECT_FALSE(d.HandleKeyUp(Qt::Key_A));
    EXPECT_FALSE(d.HandleKeyDown(Qt::Key_A, Qt::NoModifier));
}

// First checks ids and periods without running the event loop, then lets the timers tick to check
// restart, stop and delivery.
TEST(MainWindow, TimersRunWithTheirIdsAndPeriods)
{
    MainWindowFixture f("main-timers");
    ASSERT_TRUE(f.dlg->OnInitDialog());
    RecordingDlg& d = *f.dlg;
    // An id of 0 stands for a timer that is not running.
    for (UINT id : {IDT_POSITION, IDT_JOBPOLL, IDT_SCRUB, IDT_OPENSETTLE}) EXPECT_EQ(d.TimerId(id), 0u);

    d.StartPositionTimer();
    d.StartJobPollTimer();
    // The arguments are the period in milliseconds and the tick count. The call without arguments
    // below changes the period back to 200 and leaves the count alone.
    d.StartScrubTimer(100, 4);
    d.StartOpenSettleTimer();
    EXPECT_EQ(d.TimerId(IDT_POSITION), 1u);
    EXPECT_EQ(d.TimerPeriod(IDT_POSITION), 100);
    EXPECT_EQ(d.TimerId(IDT_JOBPOLL), 3u);
    EXPECT_EQ(d.TimerPeriod(IDT_JOBPOLL), 200);
    EXPECT_EQ(d.TimerId(IDT_SCRUB), 4u);
    EXPECT_EQ(d.TimerPeriod(IDT_SCRUB), 100);
    EXPECT_EQ(d.ScrubTickCount(), 4);
    EXPECT_EQ(d.TimerId(IDT_OPENSETTLE), 5u);
    EXPECT_EQ(d.TimerPeriod(IDT_OPENSETTLE), 1000);
    d.StartScrubTimer(); // 200 ms, the tick count kept
    EXPECT_EQ(d.TimerPeriod(IDT_SCRUB), 200);
    EXPECT_EQ(d.ScrubTickCount(), 4);

    // Ticks arrive with the timer's id at its period; a restart replaces the running timer.
    d.StopJobPollTimer();
    d.StopScrubTimer();
    d.StopOpenSettleTimer();
    d.clock.start();
    // Started twice on purpose: the second call has to replace the first timer and not add
    // another.
    d.StartPositionTimer();
    d.StartPositionTimer();
    // At least 550 ms to count in, and a tick (a wait whose thread was held back past its end returns
    // without handling the tick that came due meanwhile).
    (void)QTest::qWaitFor([&] { return d.clock.elapsed() >= 550 && !d.ticks.empty(); }, 10000);
    d.StopPositionTimer();
    const qint64 spent = d.clock.elapsed();
    EXPECT_EQ(d.TimerId(IDT_POSITION), 0u);
    // A loaded machine may deliver late ticks back to back, so only the count is checked, against the
    // time that really passed: one timer ticks at most once per period (a coarse one up to 5 % early),
    // two would tick twice as often.
    ASSERT_GE(d.ticks.size(), 1u);
    // Dividing by 90 and not by 100 allows for early ticks. After 550 ms the limit is 550 / 90 + 1
    // = 7, while two timers running side by side would have delivered about 10.
    EXPECT_LE(d.ticks.size(), size_t(spent / 90 + 1)) << "a restart must not leave two timers running";
    for (const auto& tick : d.ticks) EXPECT_EQ(tick.first, IDT_POSITION);
    const size_t seen = d.ticks.size();
    // A timer due later than two periods has fired: a timer left running would have ticked before it.
    bool later = false;
    // 250 ms is more than two periods of 100, time enough for a timer that was not stopped to
    // tick.
    QTimer::singleShot(250, [&] { later = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return later; }, 10000));
    EXPECT_EQ(d.ticks.size(), seen) << "no ticks after the stop";

    d.ticks.clear();
    // Times are counted from here, so the first tick below measures the job timer's own period.
    d.clock.restart();
    d.StartJobPollTimer();
    (void)QTest::qWaitFor([&] { return !d.ticks.empty(); }, 5000);
    d.StopJobPollTimer();
    ASSERT_GE(d.ticks.size(), 1u);
    EXPECT_EQ(d.ticks.front().first, IDT_JOBPOLL);
    // The period is 200 ms. A coarse Qt timer may fire up to 5 % early, at 190, and 180 leaves
    // some room beyond that.
    EXPECT_GE(d.ticks.front().second, 180);
    EXPECT_EQ(d.JobPollStallCount(), 0);
}

// Tries both ways out, the menu command and the close button, with another window open. Each must
// leave the main window visible, show one error box and save nothing.
TEST(MainWindow, ClosingIsRefusedWhileTheBatchOrCaptureWindowIsOpen)
{
    MainWindowFixture f("main-close-refused");
    ASSERT_TRUE(f.dlg->OnInitDialog());
    // With the placement to be remembered a real exit would write RMWPos, so finding no such value
    // below proves that the refused exit saved nothing.
    f.dlg->Settings().RMWPos = 1;
    f.dlg->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(f.dlg.get()));
    f.boxes.Clear();

    for (bool batch : {true, false}) {
        // Any widget will do, since the main window is only told that such a window exists.
        auto standIn = std::make_unique<QWidget>();
        standIn->show();
        if (batch) f.dlg->SetBatchWindow(standIn.get());
        else f.dlg->SetCaptureWindow(standIn.get());
        // File>Exit for the batch case, the window's close button for the capture case.
        if (batch) f.dlg->CommandAction(ID_APP_EXIT)->trigger();
        else EXPECT_FALSE(f.dlg->close());
        EXPECT_TRUE(f.dlg->isVisible());
        ASSERT_EQ(f.boxes.Requests().size(), 1u);
        const MessageBoxRequest& r = f.boxes.Requests().front();
        if (batch) {
            EXPECT_EQ(r.caption, "Batch Processing window is active");
            EXPECT_EQ(r.text, "You can not exit VOKT Pro because the Batch Processing window is open.");
        } else {
            EXPECT_EQ(r.caption, "Capture window is active");
            EXPECT_EQ(r.text, "You can not exit VOKT Pro because the Capture window is open.");
        }
        EXPECT_EQ(r.Icon(), MB_ICONERROR);
        // Nothing is saved by a refused exit.
        EXPECT_EQ(f.profile.GetValueType(kOptionsSection, "RMWPos"), ProfileValueType::None);
        // r refers to an entry in the recorder's list, so the list may be emptied only after the
        // last use of r.
        f.boxes.Clear();
        // The stand-in goes away as the real windows do when they close themselves.
        standIn.reset();
    }
    EXPECT_TRUE(f.dlg->close());
    EXPECT_FALSE(f.dlg->isVisible());
}

// Fixes the order of shutting down: map window, saved placement, released player, progress window.
// The order is observed from handlers that run while the two windows are being destroyed inside
// close().
TEST(MainWindow, ClosingSavesThePlacementAndReleasesInOrder)
{
    MainWindowFixture f("main-close");
    ASSERT_TRUE(f.dlg->OnInitDialog());
    RecordingDlg& d = *f.dlg;
    d.Settings().RMWPos = 1;
    d.setGeometry(120, 80, 640, 520);
    d.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));

    // A player, the map window and a progress window are open.
    d.SetPlayer(GraphKindDVAvi, true, true);
    d.StartPositionTimer();
    d.StartOpenSettleTimer();
    // Both windows are plain pointers handed to the main window, which has to delete them when it
    // closes; otherwise the handlers below never run and order stays empty.
    auto* map = new QWidget;
    auto* progress = new CProgressWnd(&d, "Burn-in");
    ASSERT_TRUE(progress->StartModal());
    EXPECT_FALSE(d.isEnabled()) << "a running job disables the main window";
    d.SetMapWindow(map);
    d.SetProgressWindow(progress);
    std::vector<std::string> order;
    QObject::connect(map, &QObject::destroyed, [&] {
        // The map window goes before the placement is written and the player is released.
        EXPECT_EQ(f.profile.GetValueType(kOptionsSection, "RMWx"), ProfileValueType::None);
        EXPECT_NE(d.TimerId(IDT_POSITION), 0u);
        order.push_back("map");
    });
    QObject::connect(progress, &QObject::destroyed, [&] {
        // The progress window goes after the placement was saved and the player released.
        EXPECT_EQ(f.profile.GetValueType(kOptionsSection, "RMWx"), ProfileValueType::Dword);
        EXPECT_EQ(d.TimerId(IDT_POSITION), 0u);
        EXPECT_EQ(d.TimerId(IDT_OPENSETTLE), 0u);
        EXPECT_FALSE(d.HasPlayer());
        order.push_back("progress");
    });

    // Taken before closing, as the reference for the saved values and for the next start.
    const QRect normal = d.normalGeometry();
    EXPECT_TRUE(d.close());
    EXPECT_EQ(order, (std::vector<std::string>{"map", "progress"}));
    EXPECT_EQ(d.MapWindow(), nullptr);
    EXPECT_EQ(d.ProgressWindow(), nullptr);
    EXPECT_TRUE(d.isEnabled()) << "the progress window gave the main window back";
    // The default of 9 is no valid setting, so a missing value cannot pass for a stored one.
    EXPECT_EQ(f.profile.GetProfileInt(kOptionsSection, "RMWPos", 9), 1u);
    EXPECT_EQ(int(f.profile.GetProfileInt(kOptionsSection, "RMWx", 0)), normal.x());
    EXPECT_EQ(int(f.profile.GetProfileInt(kOptionsSection, "RMWy", 0)), normal.y());
    EXPECT_EQ(int(f.profile.GetProfileInt(kOptionsSection, "RMWw", 0)), normal.width());
    EXPECT_EQ(int(f.profile.GetProfileInt(kOptionsSection, "RMWh", 0)), normal.height());
    EXPECT_EQ(f.profile.GetProfileInt(kOptionsSection, "RMWs", 0), 1u);
    EXPECT_FALSE(d.VideoWindow()->GraphHolder());

    // The next start puts the window back where it was.
    RecordingDlg next(f.profile);
    // The screen is large enough for the saved 640 x 520 window at 120, 80, so the placement comes
    // back without being cut.
    next.SetScreenSizeForLayout(QSize(1920, 1080));
    ASSERT_TRUE(next.OnInitDialog());
    EXPECT_EQ(next.geometry(), normal);
}

// With RMWPos at 0 closing stores the switch itself and nothing else. The 33 written beforehand
// must survive, and RMWs must not appear.
TEST(MainWindow, PlacementIsNotSavedWhenNotRemembered)
{
    MainWindowFixture f("main-close-norm");
    f.profile.WriteProfileInt(kOptionsSection, "RMWx", 33);
    ASSERT_TRUE(f.dlg->OnInitDialog());
    f.dlg->Settings().RMWPos = 0;
    f.dlg->show();
    EXPECT_TRUE(f.dlg->close());
    EXPECT_EQ(f.profile.GetProfileInt(kOptionsSection, "RMWPos", 9), 0u);
    EXPECT_EQ(f.profile.GetProfileInt(kOptionsSection, "RMWx", 0), 33u);
    EXPECT_EQ(f.profile.GetValueType(kOptionsSection, "RMWs"), ProfileValueType::None);
}

// The state is saved as 2, together with the size the window had before it was minimised.
TEST(MainWindow, AMinimisedWindowIsSavedWithItsRestoredRectangle)
{
    MainWindowFixture f("main-close-min");
    ASSERT_TRUE(f.dlg->OnInitDialog());
    f.dlg->Settings().RMWPos = 1;
    f.dlg->setGeometry(60, 70, 500, 450);
    f.dlg->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(f.dlg.get()));
    f.dlg->showMinimized();
    QCoreApplication::processEvents();
    EXPECT_TRUE(f.dlg->close());
    EXPECT_EQ(f.profile.GetProfileInt(kOptionsSection, "RMWs", 0), 2u);
    EXPECT_EQ(f.profile.GetProfileInt(kOptionsSection, "RMWw", 0), 500u);
    EXPECT_EQ(f.profile.GetProfileInt(kOptionsSection, "RMWh", 0), 450u);
}

TEST(MainWindow, MovingTheWindowRepaintsOnlyTheRenderersThatNeedIt)
{
    MainWindowFixture f("main-move");
    ASSERT_TRUE(f.dlg->OnInitDialog());
    f.dlg->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(f.dlg.get()));
    int repaints = 0;
    // Only a non-null address is needed, to make the windows believe they have a graph. It points
    // to no real object, so nothing may be called through it.
    alignas(8) static char holderStandIn[8];
    auto* holder = reinterpret_cast<CGraphHolder*>(holderStandIn);
    f.dlg->VideoWindow()->SetGraphHolder(holder, [&](CVRWindow*) { ++repaints; });
    f.dlg->MetaWindow()->SetGraphHolder(holder, [&](CVRWindow*) { ++repaints; });
    f.dlg->SetPlayer(GraphKindDVAvi, true, false);
    for (int renderer : {1, 2, 3, 4, 5}) {
        f.dlg->Settings().Renderer = renderer;
        repaints = 0;
        // Sent straight to the window, so the result does not depend on a window manager really
        // moving it. sendEvent returns after the event was handled, and the count can be read at
        // once.
        QMoveEvent e(QPoint(40 + renderer, 40), QPoint(30, 30));
        QCoreApplication::sendEvent(f.dlg.get(), &e);
        // Renderers 1 and 3 repaint both the video and the metadata window, which makes two calls;
        // the others repaint neither.
        EXPECT_EQ(repaints, (renderer == 1 || renderer == 3) ? 2 : 0) << "renderer " << renderer;
    }
}

// Drops two paths at a time, with only the first one varying, to show that the second is never
// opened.
TEST(MainWindow, DroppedFilesAreOpenedAndFoldersIgnored)
{
    MainWindowFixture f("main-drop");
    ASSERT_TRUE(f.dlg->OnInitDialog());
    // Made absolute because the expected log entry has to match the path carried by the dropped
    // URL.
    const QString file = QFileInfo(f.dir + "/clip.dv").absoluteFilePath();
    {
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    }
    auto drop = [&](const QString& path) {
        f.dlg->calls.clear();
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()), QUrl::fromLocalFile("/x/other.dv")});
        QDropEvent e(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        f.dlg->Drop(&e);
        return f.dlg->calls;
    };
    // A folder in first place ends the matter: the file that follows it is not opened in its
    // stead.
    EXPECT_EQ(drop(f.dir), std::vector<std::string>{});
    // The first path is taken; a failed open closes the file again.
    EXPECT_EQ(drop(file), (std::vector<std::string>{"Open " + file.toStdString(), "CloseFile"}));
}

// Runs the whole application on a prepared settings file. The steps inside the timer's handler run
// while InitInstance is still busy, and the checks after it see the state left behind by the
// closed window.
TEST(Application, ARecentFileReachesTheMainWindowBeforeTheCallReturns)
{
    const QString dir = QString::fromStdString(vokt::test::ScratchDir("app-recent"));
    CMessageBoxRecorder boxes;
    {
        // The inner block ends the life of this store before the application opens the same file.
        CProfileStore seed(dir + "/vokt-pro.ini");
        seed.WriteProfileString(CRecentFileList::kSection, "File1", "/clips/b.dv");
        seed.WriteProfileString(CRecentFileList::kSection, "File2", "/clips/a.dv");
    }
    CVOKTApp app({}, dir + "/vokt-pro.ini");
    QString seen;
    QStringList menu;
    // Queued now but run only by the event loop, which InitInstance enters below. The handler has
    // to close the window, since InitInstance does not return before that.
    QTimer::singleShot(0, [&] {
        CVOKTDlg* dlg = app.MainWindow();
        ASSERT_NE(dlg, nullptr);
        EXPECT_TRUE(dlg->isVisible());
        EXPECT_TRUE(app.OpenDocumentFile("/clips/a.dv"));
        seen = dlg->PathToOpen();
        // Chosen from the File menu the entry takes the same way.
        for (QAction* a : dlg->findChildren<QAction*>())
            if (a->data().toInt() == ID_FILE_MRU_FILE1 && a->text().endsWith("/clips/b.dv")) a->trigger();
        // If no menu entry had matched, this would still be /clips/a.dv and the comparison below
        // would fail. The entry looked for is the first one, so asking for a.dv must not have
        // moved it ahead of b.dv.
        menu << dlg->PathToOpen();
        app.AddToRecentFileList("/clips/c.dv");
        dlg->close();
    });
    EXPECT_FALSE(app.InitInstance());
    EXPECT_EQ(app.ExitCode(), IDOK);
    EXPECT_EQ(seen, "/clips/a.dv");
    EXPECT_EQ(menu, QStringList{"/clips/b.dv"});
    EXPECT_EQ(app.RecentFiles().Files(), (QStringList{"/clips/c.dv", "/clips/b.dv", "/clips/a.dv"}));
    // A fresh store reads the file again, which shows that the new entry was written and not just
    // kept in memory.
    CProfileStore reread(dir + "/vokt-pro.ini");
    EXPECT_EQ(reread.GetProfileString(CRecentFileList::kSection, "File1"), "/clips/c.dv");
}

// Adding 1 to 8 leaves 8, 7, 6, 5, 4, 3. Adding 5 again moves it to the front without a duplicate,
// so nothing else drops out: 5, 8, 7, 6, 4, 3.
TEST(Application, TheRecentFileListKeepsSixNewestFirst)
{
    const QString dir = QString::fromStdString(vokt::test::ScratchDir("app-recent-six"));
    CProfileStore profile(dir + "/vokt-pro.ini");
    CRecentFileList list(profile);
    for (int i = 1; i <= 8; ++i) list.Add(QStringLiteral("/clips/%1.dv").arg(i));
    list.Add("/clips/5.dv");
    EXPECT_EQ(list.Files(), (QStringList{"/clips/5.dv", "/clips/8.dv", "/clips/7.dv", "/clips/6.dv", "/clips/4.dv",
                                         "/clips/3.dv"}));
    // No call to save comes before this, so Add itself must have stored the list for the second
    // object to read.
    CRecentFileList again(profile);
    again.ReadList();
    EXPECT_EQ(again.Files(), list.Files());
}

// Follows one window through three states: no graph holder, a holder with a repaint callback, and
// the holder taken away again.
TEST(VideoWindow, PaintsBlackAloneAndLeavesThePictureToTheRenderer)
{
    CVRWindow w;
    w.resize(64, 48);
    const QImage alone = w.grab().toImage();
    EXPECT_EQ(alone.pixelColor(10, 10), QColor(Qt::black));
    EXPECT_EQ(alone.pixelColor(63, 47), QColor(Qt::black));

    int repaints = 0;
    alignas(8) static char holderStandIn[8];
    // With a holder set, painting is passed to this callback, which is given the window to paint.
    w.SetGraphHolder(reinterpret_cast<CGraphHolder*>(holderStandIn), [&](CVRWindow* win) {
        EXPECT_EQ(win, &w);
        ++repaints;
    });
    w.grab();
    // At least one, because the number of paint events behind a grab is not fixed.
    EXPECT_GE(repaints, 1);
    // Without a holder the window paints itself black again and must no longer use the old
    // callback.
    w.SetGraphHolder(nullptr);
    repaints = 0;
    EXPECT_EQ(w.grab().toImage().pixelColor(10, 10), QColor(Qt::black));
    EXPECT_EQ(repaints, 0);
}

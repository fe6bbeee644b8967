/*
 * Builds the main window, brings it to its starting state and turns commands, messages and dropped
 * files into calls on the player and the tools. The constructor makes the timers, menus and
 * controls; DoModal then runs OnInitDialog, which probes renderers, loads settings, picks decoders
 * and restores the window's place before a local event loop takes over. Menu actions share
 * OnCommand, keyed by id, while job results and file opens arrive through OnWindowMessage. A
 * message or a drop fills m_pathToOpen and m_nameToOpen before OpenMediaFile runs, and a negative
 * result from it leads to CloseFile.
 */
#include "app/VOKTDlg.h"

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QEventLoop>
#include <QFileInfo>
#include <QLocale>
#include <QMenuBar>
#include <QMimeData>
#include <QPainter>
#include <QScreen>
#include <QSlider>
#include <QTimer>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "app/AboutDlg.h"
#include "app/ProgressWnd.h"
#include "controls/VRWindow.h"
#include "controls/AccessibleNames.h"
#include "controls/HoverButton.h"
#include "controls/NiceSliderCtrl.h"
#include "controls/ResourceImages.h"
#include "foundation/ErrorTexts.h"
#include "foundation/Timecode.h"
#include "platform/codecs/CodecIds.h"
#include "options/DecoderSelect.h"
#include "platform/graph/FilterCatalogue.h"
#include "platform/MessageBoxService.h"
#include "platform/ProfileStore.h"

namespace {

CVOKTDlg* g_mainDlg = nullptr;

// Decoders of other makers the program knows by class.
constexpr GUID CLSID_FfdshowVideo = MakeGuid(0x04FE9017, 0xF873, 0x410E, 0x87, 0x1E, 0xAB, 0x91, 0x66, 0x1A, 0x4E, 0xF7);
constexpr GUID CLSID_AC3Filter = MakeGuid(0xA753A1EC, 0x973E, 0x4718, 0xAF, 0x8E, 0xA3, 0xF5, 0x54, 0xD4, 0x5C, 0x44);
constexpr GUID CLSID_LavAudio = MakeGuid(0xE8E73B6B, 0x4CB3, 0x44A4, 0xBE, 0x99, 0x4F, 0x7B, 0xCB, 0x96, 0xE4, 0x91);

constexpr DWORD kDecodersHelpTopic = 1009;

// The video decoder built into the platform: chosen at start-up only when a hidden selection dialog of the
// kind passes it.
constexpr GUID CLSID_PlatformVideoDecoder =
    MakeGuid(0x212690FB, 0x83E5, 0x4526, 0x8F, 0xD7, 0x74, 0x47, 0x8B, 0x79, 0x39, 0xCD);

// The dialog object is never shown: it gets the class to try in m_clsid, and TestCurrentDecoder
// gives the verdict. As a template it serves both the MPEG-2 and the AVC selection dialog, which
// share that member and method.
template <class SelectDialog>
bool PlatformVideoDecoderPasses()
{
    SelectDialog hidden;
    hidden.m_clsid = CLSID_PlatformVideoDecoder;
    return hidden.TestCurrentDecoder();
}

QString PlatformDecoderSelectedText(const QString& need)
{
    return need + QStringLiteral("\n\nThe video decoder built into the system has been selected and saved as the "
                                 "default.\n\nOther decoders may be tried in the Video Decoders section of "
                                 "Tools>Options.");
}

// The display name of a decoder class the filter catalogue holds, empty when it has none.
QString RegisteredClassName(const GUID& clsid)
{
    // AutoSelectDecoders reads an empty result as "not installed", so a catalogue entry with a
    // blank friendly name is passed over as well.
    const auto entry = CFilterCatalogue::Instance().Find(clsid);
    return entry ? entry->friendlyName : QString();
}

// One button of the player row: control id, tooltip, strip, alpha image, second alpha image.
struct ButtonSpec {
    int control;
    const char* tooltip;
    int icon, strip, alpha, icon2, alpha2;
};
// Row order has to match the Btn constants: BuildControls makes m_buttons[i] from row i and then
// connects the handlers through BtnPlay, BtnPause and so on. Mute alone has a second picture, for
// its muted look; the other rows hold 0 there.
constexpr ButtonSpec kButtons[kButtonCount] = {
    {1004, "Play", IDI_PLAY, IDB_PLAY_STRIP, IDB_PLAY_ALPHA, 0, 0},
    {1005, "Pause", IDI_PAUSE, IDB_PAUSE_STRIP, IDB_PAUSE_ALPHA, 0, 0},
    {1006, "Stop", IDI_STOP, IDB_STOP_STRIP, IDB_STOP_ALPHA, 0, 0},
    {1007, "Forward Frame", IDI_FORWARD, IDB_FORWARD_STRIP, IDB_FORWARD_ALPHA, 0, 0},
    {1008, "Backward Frame", IDI_BACKWARD, IDB_BACKWARD_STRIP, IDB_BACKWARD_ALPHA, 0, 0},
    {1009, "Next Scene", IDI_NEXTSCENE, IDB_NEXTSCENE_STRIP, IDB_NEXTSCENE_ALPHA, 0, 0},
    {1010, "Previous Scene", IDI_PREVSCENE, IDB_PREVSCENE_STRIP, IDB_PREVSCENE_ALPHA, 0, 0},
    {1011, "Mute", IDI_MUTE, IDB_MUTE_STRIP, IDB_MUTE_ALPHA, IDI_MUTED, IDB_MUTED_ALPHA},
};

} // namespace

CVOKTDlg* MainDlg() { return g_mainDlg; }

// The client area: paints what no control covers and lays the controls out when resized.
class CClientArea : public QWidget {
public:
    explicit CClientArea(CVOKTDlg* owner) : QWidget(owner), m_owner(owner)
    {
        // With this attribute Qt does not erase the background before a paint, which avoids
        // flicker. In return PaintClient has to cover each pixel that no child control covers, or
        // old contents stay visible.
        setAttribute(Qt::WA_OpaquePaintEvent, true);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        m_owner->PaintClient(p);
    }
    // Layout follows the size of the client area, not of the window, since the menu bar takes part
    // of the window's height.
    void resizeEvent(QResizeEvent*) override { m_owner->OnSize(); }

private:
    CVOKTDlg* m_owner;
};

CVOKTDlg::CVOKTDlg(CProfileStore& profile, const QStringList& args, QWidget* parent)
    : QMainWindow(parent), CMessageTarget(this), m_profile(profile), m_args(args)
{
    g_mainDlg = this;
    SetHelpMainWindow(this);
    setWindowIcon(LoadResourceIcon(IDR_MAINFRAME));
    setWindowTitle(QStringLiteral("VOKT Pro"));
    setMinimumSize(280, 236);
    // Timers are made here but not started. Each passes its own id to the shared OnTimer, so a new
    // timer needs an id in this list. The precise type keeps to milliseconds, where Qt's default
    // may be off by five percent.
    for (UINT id : {IDT_POSITION, IDT_JOBPOLL, IDT_SCRUB, IDT_OPENSETTLE}) {
        auto* t = new QTimer(this);
        t->setTimerType(Qt::PreciseTimer);
        connect(t, &QTimer::timeout, this, [this, id] { OnTimer(id); });
        m_timers[id] = t;
    }
    // Has to run before BuildControls, because it creates m_client, the parent of the sliders and
    // buttons.
    BuildVideoWindows();
    // First, so that its picture decodes on the other processor while the menus and controls are made.
    PrepareCommandLineFile();
    BuildMenus();
    BuildControls();
    // On the application object the filter sees events for the whole program before their
    // receivers do, so it goes in after the menus and controls exist.
    qApp->installEventFilter(this);
}

CVOKTDlg::~CVOKTDlg()
{
    // A job still running ends first (its unfinished output goes).
    for (auto& job : m_jobSlots) job.reset();
    // The player's threads stop before the windows it draws into go.
    DiscardPreparedPlayer();
    // Both views let go of their graph holder before the Delete calls, so neither keeps a pointer
    // to a graph that is being taken down.
    m_videoWnd->SetGraphHolder(nullptr);
    m_metaWnd->SetGraphHolder(nullptr);
    DeleteDVGraph();
    DeleteMP4Graph();
    DeleteAVCGraph();
    DeleteM2TGraph();
    DeletePSGraph();
    // Taken out while the members still exist: child widgets are destroyed after this body, and
    // their events would otherwise pass through a half-destroyed filter.
    qApp->removeEventFilter(this);
    // Both registrations are cleared only while they still name this window, so another window
    // that has registered since keeps its own.
    if (g_mainDlg == this) g_mainDlg = nullptr;
    if (HelpMainWindow() == this) SetHelpMainWindow(nullptr);
}

void CVOKTDlg::BuildMenus()
{
    // Creates the action, routes it to OnCommand and files it in m_actions for CommandAction. A
    // second entry with the same id would replace the first in that map, which is why the
    // direct-processing entries have ids of their own. Text after the tab is just shown in the
    // shortcut column; it does not make the key work.
    auto add = [this](QMenu* menu, int id, const QString& text) {
        QAction* a = menu->addAction(text);
        a->setData(id);
        connect(a, &QAction::triggered, this, [this, id] { OnCommand(id); });
        m_actions[id] = a;
        return a;
    };
    QMenu* file = menuBar()->addMenu(QStringLiteral("&File"));
    add(file, ID_FILE_OPEN, QStringLiteral("&Open...\tCtrl+O"));
    add(file, ID_FILE_CLOSE, QStringLiteral("&Close"));
    file->addSeparator();
    // Kept in a member because SetNoFileMenuState and ResetPlayerControls grey out the submenu as
    // a whole besides its entries.
    m_saveImageMenu = file->addMenu(QStringLiteral("Save &Image"));
    add(m_saveImageMenu, ID_SAVE_IMAGE_TS, QStringLiteral("With &Time Stamp\tCtrl+S"));
    add(m_saveImageMenu, ID_SAVE_IMAGE_META, QStringLiteral("With &Metadata\tCtrl+Shift+S"));
    add(m_saveImageMenu, ID_SAVE_IMAGE_ONLY, QStringLiteral("&Image Only"));
    m_copyImageMenu = file->addMenu(QStringLiteral("Copy Image to Clipboard"));
    add(m_copyImageMenu, ID_COPY_IMAGE_TS, QStringLiteral("With &Time Stamp\tCtrl+C"));
    add(m_copyImageMenu, ID_COPY_IMAGE_META, QStringLiteral("With &Metadata\tCtrl+Shift+C"));
    add(m_copyImageMenu, ID_COPY_IMAGE_ONLY, QStringLiteral("&Image Only"));
    file->addSeparator();
    add(file, ID_BATCH, QStringLiteral("&Batch Processing..."));
    add(file, ID_CAPTURE, QStringLiteral("Capture &DV..."));
    file->addSeparator();
    add(file, ID_DISPLAY_MAP, QStringLiteral("Display &Map (Beta)\tCtrl+M"));
    add(file, ID_BROWSER_MAP, QStringLiteral("Bro&wser Map\tCtrl+W"));
    file->addSeparator();
    add(file, ID_PROPERTIES, QStringLiteral("&Properties"));
    file->addSeparator();
    m_recentMenu = file->addMenu(QStringLiteral("Recent &Files"));
    file->addSeparator();
    add(file, ID_APP_EXIT, QStringLiteral("E&xit"));

    QMenu* play = menuBar()->addMenu(QStringLiteral("&Play"));
    add(play, ID_PLAY_PAUSE, QStringLiteral("&Play/Pause\tSpace"));
    add(play, ID_PLAY_STOP, QStringLiteral("&Stop\tPeriod"));
    play->addSeparator();
    add(play, ID_FWD_FRAME, QStringLiteral("&Fwd Frame\tRight"));
    add(play, ID_BACK_FRAME, QStringLiteral("&Back Frame\tLeft"));
    add(play, ID_FWD_SEC, QStringLiteral("F&wd 1 sec\tShift+Right"));
    add(play, ID_BACK_SEC, QStringLiteral("B&ack 1 sec\tShift+Left"));
    add(play, ID_FWD_MIN, QStringLiteral("Fw&d 1 min\tCtrl+Right"));
    add(play, ID_BACK_MIN, QStringLiteral("Ba&ck 1 min\tCtrl+Left"));
    play->addSeparator();
    add(play, ID_NEXT_SCENE, QStringLiteral("&Next Scene\tPage Down"));
    add(play, ID_PREV_SCENE, QStringLiteral("P&revious Scene\t Page Up"));

    QMenu* tools = menuBar()->addMenu(QStringLiteral("&Tools"));
    add(tools, ID_BURN_TIMESTAMP, QStringLiteral("Burn-In &Time Stamp..."));
    add(tools, ID_BURN_METADATA, QStringLiteral("&Burn-In Metadata..."));
    tools->addSeparator();
    add(tools, ID_FIX_ASPECT, QStringLiteral("Fix Aspect &Ratio (MOD/MPEG-2 PS)..."));
    add(tools, ID_EXTRACT_AUDIO, QStringLiteral("Extract &Audio..."));
    tools->addSeparator();
    add(tools, ID_EXPORT_METADATA, QStringLiteral("E&xport Metadata..."));
    add(tools, ID_EXPORT_SUBTITLES, QStringLiteral("Export S&ubtitles..."));
    add(tools, ID_EXPORT_GPS, QStringLiteral("Export &GPS Track..."));
    tools->addSeparator();
    m_convertMenu = tools->addMenu(QStringLiteral("&Convert DV to"));
    add(m_convertMenu, ID_CONVERT_TYPE1, QStringLiteral("DV AVI Type &1"));
    add(m_convertMenu, ID_CONVERT_TYPE2, QStringLiteral("DV AVI Type &2"));
    add(m_convertMenu, ID_CONVERT_RAW, QStringLiteral("&Raw DV"));
    add(tools, ID_MODIFY_DV, QStringLiteral("&Modify DV Metadata..."));
    add(tools, ID_SPLIT_DV, QStringLiteral("&Split DV AVI File..."));
    tools->addSeparator();
    m_directMenu = tools->addMenu(QStringLiteral("&Direct File Processing"));
    add(m_directMenu, ID_DIRECT_BURN_TIMESTAMP, QStringLiteral("Burn-In &Time Stamp"));
    add(m_directMenu, ID_DIRECT_BURN_METADATA, QStringLiteral("&Burn-In Metadata..."));
    add(m_directMenu, ID_DIRECT_MODIFY_DV, QStringLiteral("&Modify DV Metadata..."));
    tools->addSeparator();
    add(tools, ID_TOOLS_OPTIONS, QStringLiteral("&Options..."));

    QMenu* help = menuBar()->addMenu(QStringLiteral("&Help"));
    add(help, ID_ONLINE_HELP, QStringLiteral("Online &Help"));
    help->addSeparator();
    add(help, ID_APP_ABOUT, QStringLiteral("&About VOKT..."));
    // The empty list puts in a disabled placeholder, which stands until the application object
    // passes the real list.
    UpdateRecentFileMenu({});
}

void CVOKTDlg::UpdateRecentFileMenu(const QStringList& files)
{
    // Clearing deletes the actions the menu owns together with their connections, so the list can
    // be rebuilt from nothing after each change.
    m_recentMenu->clear();
    if (files.isEmpty()) {
        m_recentMenu->addAction(QStringLiteral("Recent File"))->setEnabled(false);
        return;
    }
    for (int i = 0; i < files.size(); ++i) {
        // The handler keeps its own copy of the path and so does not depend on the caller's list
        // staying alive.
        const QString path = files[i];
        // Numbering starts at 1: the first entry reads "&1 /home/a.avi", and a tenth would read
        // "&10", with 1 as its mnemonic again.
        QAction* a = m_recentMenu->addAction(QStringLiteral("&%1 %2").arg(i + 1).arg(path));
        // These ids are not entered in m_actions, so CommandAction does not find them; a choice
        // leaves as the RecentFileChosen signal instead of going through OnCommand.
        a->setData(ID_FILE_MRU_FILE1 + i);
        connect(a, &QAction::triggered, this, [this, path] { emit RecentFileChosen(path); });
    }
}

// Null means that no menu entry was built for the id, as with ID_OPEN_ACCEL. Callers that use the
// result untested rely on BuildMenus having added that id.
QAction* CVOKTDlg::CommandAction(int id) const
{
    auto it = m_actions.find(id);
    return it == m_actions.end() ? nullptr : it->second;
}

void CVOKTDlg::BuildVideoWindows()
{
    m_client = new CClientArea(this);
    setCentralWidget(m_client);
    m_videoWnd = new CVRWindow(m_client);
    m_metaWnd = new CVRWindow(m_client);
    m_videoWnd->setAccessibleName(QStringLiteral("Video"));
    m_metaWnd->setAccessibleName(QStringLiteral("Metadata"));
    // The panel is a picture: a screen reader reads its items from the texts the player drew.
    m_metaWnd->SetShownTexts([this] { return MetaPanelTexts(); });
}

void CVOKTDlg::BuildControls()
{
    m_positionSlider = new CNiceSliderCtrl(m_client);
    // Without focus the slider cannot take the arrow and page keys, which the Play menu gives to
    // frame, time and scene steps.
    m_positionSlider->setFocusPolicy(Qt::NoFocus);
    for (int i = 0; i < kButtonCount; ++i) {
        auto* b = new CHoverButton(m_client);
        // The control id makes the name, "button1004" for Play, so a button can be looked up with
        // findChild.
        b->setObjectName(QStringLiteral("button%1").arg(kButtons[i].control));
        m_buttons[size_t(i)] = b;
    }
    m_volumeSlider = new QSlider(Qt::Horizontal, m_client);
    m_volumeSlider->setFocusPolicy(Qt::NoFocus);
    m_volumeSlider->resize(80, 22);
    // An empty range holds the slider at 0 until real bounds are set.
    m_volumeSlider->setRange(0, 0);
    // Neither slider shows a label: these are the names a screen reader gives them.
    m_positionSlider->setAccessibleName(QStringLiteral("Position"));
    m_volumeSlider->setAccessibleName(QStringLiteral("Volume"));
    InstallControlNaming();

    connect(m_buttons[BtnPlay], &QAbstractButton::clicked, this, [this] { Play(); });
    connect(m_buttons[BtnPause], &QAbstractButton::clicked, this, [this] { Pause(); });
    connect(m_buttons[BtnStop], &QAbstractButton::clicked, this, [this] { Stop(); });
    connect(m_buttons[BtnForward], &QAbstractButton::clicked, this, [this] { StepFrames(1); });
    connect(m_buttons[BtnBackward], &QAbstractButton::clicked, this, [this] { StepFrames(-1); });
    connect(m_buttons[BtnNextScene], &QAbstractButton::clicked, this, [this] { OnNextScene(); });
    connect(m_buttons[BtnPrevScene], &QAbstractButton::clicked, this, [this] { OnPrevScene(); });
}

// Returns a bit mask of renderer kinds. It is 0 when the running application object is not a
// QApplication, or when there is none, since widgets cannot be shown then.
int CVOKTDlg::ProbeRenderers()
{
    // Every renderer kind draws into a widget: they all exist wherever widgets can be shown.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return 0;
    // A QApplication can run with no screen attached; the 0 makes OnInitDialog report the lack of
    // a renderer and give up.
    if (!QGuiApplication::primaryScreen()) return 0;
    return kRendererMaskEvr | kRendererMaskVmr9 | kRendererMaskVmr7;
}

// Version 6.0 gives 1, 6.1 gives 2, and 6.2 or a later 6.x gives 3; 10.0 gives 4 and 5.1 gives 0.
// AutoSelectDecoders compares against these numbers, so they cannot be renumbered here alone.
int CVOKTDlg::OsGenerationFromVersion(int major, int minor)
{
    if (major == 6) return minor == 0 ? 1 : (minor == 1 ? 2 : 3);
    return major > 6 ? 4 : 0;
}

// A catalogue entry settles the answer: a class that is listed but cannot be created gives false,
// without a second chance through the FFmpeg test further down.
bool CVOKTDlg::CanCreateOwnCodecFilter(const GUID& clsid)
{
    // The codec layer publishes the program's own decoders in the filter catalogue.
    if (CFilterCatalogue::Instance().Find(clsid)) {
        // Making an instance is the test itself, and ComPtr releases it on return. The pointer is
        // checked besides the result code, so a success that delivers nothing counts as failure.
        ComPtr<IBaseFilter> filter;
        return SUCCEEDED(CFilterCatalogue::Instance().CreateInstance(clsid, &filter)) && filter;
    }
    // Until it does, they stand for the FFmpeg decoders they are built on.
    if (clsid == CLSID_OwnMpeg2Decoder) return avcodec_find_decoder(AV_CODEC_ID_MPEG2VIDEO) != nullptr;
    if (clsid == CLSID_OwnAvcDecoder) return avcodec_find_decoder(AV_CODEC_ID_H264) != nullptr;
    return false;
}

// False stops the start, and DoModal then returns 0 without showing the window. The order of steps
// counts: LoadSettings takes the system generation and the renderer mask, AutoSelectDecoders has
// to see which choices were loaded, and both RestorePlacement and HandDisplaySettingsToFileModel
// read from the loaded settings.
bool CVOKTDlg::OnInitDialog()
{
    m_osGeneration = OsGenerationFromVersion(OsMajorVersion, OsMinorVersion);

    for (int i = 0; i < kButtonCount; ++i) {
        const ButtonSpec& s = kButtons[i];
        m_buttons[size_t(i)]->LoadBitmaps(s.icon, s.strip, s.icon2);
        m_buttons[size_t(i)]->LoadAlphaBitmaps(s.alpha, s.alpha2);
        m_buttons[size_t(i)]->SetToolTipText(QString::fromLatin1(s.tooltip));
    }
    m_positionSlider->setRange(0, 2000);

    m_layout = ControlLayout{};
    m_metaPanelWidth = 700;
    m_metaPanelHeight = 100;
    SetNoFileMenuState();
    ResetPlayerControls();
    m_controlsReady = false;
    m_playing = false;
    for (UINT id : {IDT_POSITION, IDT_JOBPOLL, IDT_SCRUB, IDT_OPENSETTLE}) StopTimer(id);
    m_jobPollStall = m_jobPollStallTicks = 0;

    m_rendererMask = ProbeRenderers();
    if (m_rendererMask == 0) {
        // A player prepared for the command-line file has no use without a renderer; it goes
        // before the message box, which holds this method until the user answers.
        DiscardPreparedPlayer();
        CMessageBoxService::Show(nullptr, QStringLiteral("Unable to find suitable renderer."), QStringLiteral("Error!"),
                                 MB_OK | MB_ICONSTOP);
        return false;
    }

    LoadSettings();
    AutoSelectDecoders();
    RestorePlacement();
    InitShutterSpeedTables();
    HandDisplaySettingsToFileModel();
    setAcceptDrops(true);

    m_graphKind = GraphKindNone;
    m_pathToOpen.clear();
    m_nameToOpen.clear();

    // Switches start with "-"; anything else names the file to open (on this system "/" starts a path).
    // Its picture does not wait for the sound card's mixer: that is opened once the file's open is done,
    // the volume controls disabled until then.
    if (!m_args.isEmpty() && !m_args.first().startsWith('-')) {
        m_volumeSlider->setEnabled(false);
        m_buttons[BtnMute]->setEnabled(false);
        // Posted and not called directly, so that the open runs from the event loop, after DoModal
        // has shown the window and laid out its controls.
        PostMessage(this, WM_OPENCMDLINEFILE, 0, 0);
    } else {
        InitMixerControls();
    }

    m_initialised = true;
    return true;
}

// Imitates a modal dialog with a loop of its own: exec returns once something quits the loop
// through m_modalLoop, and m_modalResult goes back to the application object as the exit code.
int CVOKTDlg::DoModal()
{
    if (!OnInitDialog()) return 0;
    show();
    // Laid out again after show, when the window has the size it is really given.
    LayoutControls();
    QEventLoop loop;
    m_modalLoop = &loop;
    // Set before the loop starts, so a run that ends without choosing a result returns 0.
    m_modalResult = 0;
    loop.exec();
    // The loop is a local, so the member is cleared before it would dangle.
    m_modalLoop = nullptr;
    return m_modalResult;
}

void CVOKTDlg::LoadSettings()
{
    LoadAppSettings(m_Settings, m_profile, m_rendererMask, m_osGeneration,
                    QLocale::system().dateFormat(QLocale::ShortFormat), UserDefaultLcid());
}

void CVOKTDlg::SaveSettings() { SaveAppSettings(m_Settings, m_profile, m_osGeneration); }

void CVOKTDlg::ShowDecoderMessage(const QString& caption, const QString& text)
{
    // Text comes before caption in this call, the reverse of the method's own parameters; swapping
    // them would still compile, as both are strings.
    ShowHelpMessageBox(MB_ICONINFORMATION | MB_HELP, this, kDecodersHelpTopic, text, caption);
}

// Changes the choice in memory and in the profile together, so the two cannot drift apart. The
// class and its display name are stored under separate value names, which must belong to the same
// decoder kind as choice. Flushing at once keeps the selection even when the program does not
// reach its normal end.
void CVOKTDlg::SelectDecoder(CodecChoice& choice, const GUID& clsid, const QString& name, const char* guidValue,
                             const char* nameValue)
{
    choice.clsid = clsid;
    choice.name = name;
    m_profile.WriteProfileString(kOptionsSection, QString::fromLatin1(guidValue), GuidRegistryText(clsid));
    m_profile.WriteProfileString(kOptionsSection, QString::fromLatin1(nameValue), name);
    m_profile.Flush();
}

// Works down a ladder for each decoder kind. Each step first checks that the kind is still
// unselected, so a choice loaded from the settings is left alone and the first step that succeeds
// wins. For MPEG-2 the order is the program's own decoder, the platform's, ffdshow, and last the
// FFmpeg entry, which is taken without a message.
void CVOKTDlg::AutoSelectDecoders()
{
    AppSettings& s = m_Settings;
    if (!s.Mpeg2.IsSelected()) {
        if (CanCreateOwnCodecFilter(CLSID_OwnMpeg2Decoder)) {
            SelectDecoder(s.Mpeg2, CLSID_OwnMpeg2Decoder, QStringLiteral("Intel QuickSync MPEG-2 Video Decoder"),
                          "Mpeg2Guid", "Mpeg2Name");
            ShowDecoderMessage(
                QStringLiteral("Intel MPEG-2 Video Decoder has been selected"),
                QStringLiteral("An MPEG-2 video decoder is needed to play and burn-in HDV and MPEG-2 Program Stream "
                               "files.\n\nThe Intel QuickSync MPEG-2 Video Decoder has been selected and saved as the "
                               "default. It can use QuickSync hardware acceleration where the computer has it.\n\n"
                               "Other decoders may be tried in the Video Decoders section of Tools>Options."));
        } else {
            // The failure is reported but does not end the search: the steps below still run, so a
            // second message may follow that names the decoder found instead.
            ShowDecoderMessage(
                QStringLiteral("Intel MPEG-2 Video Decoder is unavailable"),
                QStringLiteral("An MPEG-2 video decoder is required to play and burn-in HDV and MPEG-2 Program "
                               "Stream files.\n\nThe Intel QuickSync MPEG-2 Video Decoder is normally selected "
                               "automatically, but it could not be loaded.\n\nPlease reboot and try again. If that "
                               "does not help, reinstall VOKT Pro and reboot, or select a different decoder in the "
                               "Video Decoders section of Tools>Options.\n\nSee the Decoders topic of the help for "
                               "more information."));
        }
        // MPEG-2 asks for the platform decoder on generations 1 and 2, that is 6.0 and 6.1,
        // whereas AVC does so on 2 and 3.
        if (!s.Mpeg2.IsSelected() && (m_osGeneration == 1 || m_osGeneration == 2)) {
            const QString name = RegisteredClassName(CLSID_PlatformVideoDecoder);
            // The name is tested first, so the hidden dialog is built only for a class the
            // catalogue holds.
            if (!name.isEmpty() && PlatformVideoDecoderPasses<CMpegDecoderSelect>()) {
                SelectDecoder(s.Mpeg2, CLSID_PlatformVideoDecoder, name, "Mpeg2Guid", "Mpeg2Name");
                ShowDecoderMessage(QStringLiteral("An MPEG-2 Video Decoder has been selected"),
                                   PlatformDecoderSelectedText(QStringLiteral(
                                       "An MPEG-2 video decoder is needed to play and burn-in HDV and MPEG-2 "
                                       "Program Stream files.")));
            }
        }
        if (!s.Mpeg2.IsSelected()) {
            // Being registered is enough for ffdshow; unlike the steps above, no decoder is
            // created or tested before it is chosen.
            const QString name = RegisteredClassName(CLSID_FfdshowVideo);
            if (!name.isEmpty()) {
                SelectDecoder(s.Mpeg2, CLSID_FfdshowVideo, name, "Mpeg2Guid", "Mpeg2Name");
                ShowDecoderMessage(QStringLiteral("An MPEG-2 Video Decoder has been selected"),
                                   QStringLiteral("An MPEG-2 video decoder is needed to play and burn-in HDV and "
                                                  "MPEG-2 Program Stream files.\n\nffdshow is already installed and "
                                                  "has been selected. It may not give the best performance."));
            }
        }
    }
    // Same ladder as for MPEG-2, run independently of it: MPEG-2 may end on ffdshow while AVC
    // takes the program's own decoder, each with its own message.
    if (!s.AvcV.IsSelected()) {
        if (CanCreateOwnCodecFilter(CLSID_OwnAvcDecoder)) {
            SelectDecoder(s.AvcV, CLSID_OwnAvcDecoder, QStringLiteral("Intel QuickSync AVC/H.264 Video Decoder"),
                          "AvcVGuid", "AvcVName");
            ShowDecoderMessage(
                QStringLiteral("Intel AVC/H.264 Video Decoder has been selected"),
                QStringLiteral("An AVC/H.264 video decoder is needed to play and burn-in AVCHD files, and some MOV "
                               "and MP4 files.\n\nThe Intel QuickSync AVC/H.264 Video Decoder has been selected and "
                               "saved as the default. It can use QuickSync hardware acceleration where the computer "
                               "has it.\n\nOther decoders may be tried in the Video Decoders section of "
                               "Tools>Options."));
        } else {
            ShowDecoderMessage(
                QStringLiteral("Intel AVC/H.264 Video Decoder is unavailable"),
                QStringLiteral("An AVC/H.264 video decoder is needed to play and burn-in AVCHD files, and some MOV "
                               "and MP4 files.\n\nThe Intel QuickSync AVC/H.264 Video Decoder is normally selected "
                               "automatically, but it could not be loaded.\n\nPlease reboot and try again. If that "
                               "does not help, reinstall VOKT Pro and reboot, or select a different decoder in the "
                               "Video Decoders section of Tools>Options.\n\nSee the Decoders topic of the help for "
                               "more information."));
        }
        // On 6.1, generation 2, both kinds may try the platform decoder; on 6.0 only MPEG-2 may,
        // and on 6.2 only AVC.
        if (!s.AvcV.IsSelected() && (m_osGeneration == 2 || m_osGeneration == 3)) {
            const QString name = RegisteredClassName(CLSID_PlatformVideoDecoder);
            if (!name.isEmpty() && PlatformVideoDecoderPasses<CAVCDecoderSelect>()) {
                SelectDecoder(s.AvcV, CLSID_PlatformVideoDecoder, name, "AvcVGuid", "AvcVName");
                ShowDecoderMessage(QStringLiteral("An AVC/H.264 Video Decoder has been selected"),
                                   PlatformDecoderSelectedText(QStringLiteral(
                                       "An AVC/H.264 video decoder is needed to play and burn-in AVCHD files, and "
                                       "some MOV and MP4 files.")));
            }
        }
        if (!s.AvcV.IsSelected()) {
            const QString name = RegisteredClassName(CLSID_FfdshowVideo);
            if (!name.isEmpty()) {
                SelectDecoder(s.AvcV, CLSID_FfdshowVideo, name, "AvcVGuid", "AvcVName");
                ShowDecoderMessage(QStringLiteral("An AVC/H.264 Video Decoder has been selected"),
                                   QStringLiteral("An AVC/H.264 video decoder is needed to play and burn-in AVCHD "
                                                  "files, and some MOV and MP4 files.\n\nffdshow is already "
                                                  "installed and has been selected. It may not give the best "
                                                  "performance."));
            }
        }
    }
    // The MPEG-4 Part 2 and AAC choices of older system generations do not apply here.
    if (!s.Ac3A.IsSelected()) {
        // The first class has priority, and the second is looked up only when the first has no
        // name. If neither is registered, Ac3A stays unselected and is settled by the table below.
        QString name = RegisteredClassName(CLSID_AC3Filter);
        if (!name.isEmpty()) {
            SelectDecoder(s.Ac3A, CLSID_AC3Filter, name, "Ac3AGuid", "Ac3AName");
        } else if (!(name = RegisteredClassName(CLSID_LavAudio)).isEmpty()) {
            SelectDecoder(s.Ac3A, CLSID_LavAudio, name, "Ac3AGuid", "Ac3AName");
        }
    }
    // The program always has FFmpeg's decoders: every kind still without a choice gets the catalogue's
    // one, saved as any choice is, without a message.
    struct Fallback {
        // Points into m_Settings, so SelectDecoder changes the live settings and not a copy.
        CodecChoice* choice;
        GUID clsid;
        const char* guidValue;
        const char* nameValue;
    };
    for (const Fallback& f : {Fallback{&s.Mpeg2, CLSID_CMPEG2VidDecoderDS, "Mpeg2Guid", "Mpeg2Name"},
                              Fallback{&s.AvcV, CLSID_FfmpegH264Decoder, "AvcVGuid", "AvcVName"},
                              Fallback{&s.Mpeg4V, CLSID_FfmpegMpeg4Decoder, "Mpeg4VGuid", "Mpeg4VName"},
                              Fallback{&s.Ac3A, CLSID_FfmpegAc3Decoder, "Ac3AGuid", "Ac3AName"},
                              Fallback{&s.AacA, CLSID_FfmpegAacDecoder, "AacAGuid", "AacAName"}}) {
        // If Mpeg4V is the one kind still open, the other four rows are skipped here and a single
        // pair of profile values is written.
        if (f.choice->IsSelected()) continue;
        const QString name = RegisteredClassName(f.clsid);
        // A class missing from the catalogue leaves its choice unselected and writes nothing, so
        // the next start tries again.
        if (!name.isEmpty()) SelectDecoder(*f.choice, f.clsid, name, f.guidValue, f.nameValue);
    }
}

// Copies values instead of sharing the settings, so it has to be called again after a setting
// changes for the file model to see it.
void CVOKTDlg::HandDisplaySettingsToFileModel()
{
    const AppSettings& s = m_Settings;
    m_DVFile.m_dateFormat = s.DateFormat;
    m_DVFile.m_centuryPivot = s.CentThresh;
    m_DVFile.m_dropNotation = s.DropNotn;
    m_DVFile.m_sceneMask = uint32_t(s.SceneDetect);
    // Comes after the scene mask is in place: a file that is already scanned gets its break maps
    // built anew with the new settings, and before a scan the step is passed over.
    if (m_DVFile.m_scanned) m_DVFile.BuildBreakMaps();
    m_DVFile.m_timeShiftOn = s.MsTAdj != 0;
    // The six parts are matched by position, so their order has to be that of the members of
    // m_timeShift.
    m_DVFile.m_timeShift = {s.MsTAdjYe, s.MsTAdjMo, s.MsTAdjDa, s.MsTAdjHo, s.MsTAdjMi, s.MsTAdjSe};
    m_DVFile.m_dateSource = s.MsDVAVI;
    m_DVFile.m_ownerWindow = this;
}

// A valid override wins over the real screen. Otherwise the available area is used, which leaves
// out panels and docks, with 1024 by 768 as the answer when there is no screen.
QSize CVOKTDlg::ScreenSize() const
{
    if (m_screenOverride.isValid()) return m_screenOverride;
    const QScreen* s = QGuiApplication::primaryScreen();
    return s ? s->availableGeometry().size() : QSize(1024, 768);
}

void CVOKTDlg::RestorePlacement()
{
    if (m_Settings.RMWPos) {
        // The default becomes -1 once cast to a signed number, so a value missing from the profile
        // fails the tests for zero or more below, and the window gets its default size.
        const int x = int32_t(m_profile.GetProfileInt(kOptionsSection, QStringLiteral("RMWx"), DWORD(-1)));
        const int y = int32_t(m_profile.GetProfileInt(kOptionsSection, QStringLiteral("RMWy"), DWORD(-1)));
        int w = int32_t(m_profile.GetProfileInt(kOptionsSection, QStringLiteral("RMWw"), DWORD(-1)));
        int h = int32_t(m_profile.GetProfileInt(kOptionsSection, QStringLiteral("RMWh"), DWORD(-1)));
        const int state = int32_t(m_profile.GetProfileInt(kOptionsSection, QStringLiteral("RMWs"), 1));
        const QSize screen = ScreenSize();
        // The corner has to lie more than 20 pixels inside the right and lower edges: on a 1920
        // pixel wide screen x = 1899 is accepted and 1900 is not. This keeps part of the window in
        // reach after a change to a smaller screen.
        if (x >= 0 && y >= 0 && w >= 0 && h >= 0 && x < screen.width() - 20 && y < screen.height() - 20) {
            // Position is kept and size gives way: x = 1000 and w = 1200 on a 1920 pixel wide
            // screen leave w = 920.
            if (x + w > screen.width()) w = screen.width() - x;
            if (y + h > screen.height()) h = screen.height() - y;
            // Set before the window state, so a maximised window has this size to return to. A
            // saved state of 3 means maximised; other values give a normal window.
            setGeometry(x, y, w, h);
            setWindowState(state == 3 ? Qt::WindowMaximized : Qt::WindowNoState);
            LayoutControls();
            return;
        }
    }
    // Reached when restoring is switched off and also when the saved place is unusable, so the
    // window ends up with a size in each case.
    FitWindowToVideo(360, 240, true);
}

// Goes one way only: it disables what needs an open file, and enabling is left to other code.
// Open, Batch, Capture, Options, Help, About and Exit are not in the table, since they work
// without a file. A new command that needs a file belongs in kOff.
void CVOKTDlg::SetNoFileMenuState()
{
    static constexpr int kOff[] = {ID_FILE_CLOSE,       ID_SAVE_IMAGE_TS,    ID_SAVE_IMAGE_META,
                                   ID_SAVE_IMAGE_ONLY,  ID_COPY_IMAGE_TS,    ID_COPY_IMAGE_META,
                                   ID_COPY_IMAGE_ONLY,  ID_DISPLAY_MAP,      ID_BROWSER_MAP,
                                   ID_PROPERTIES,       ID_PLAY_PAUSE,       ID_PLAY_STOP,
                                   ID_FWD_FRAME,        ID_BACK_FRAME,       ID_FWD_SEC,
                                   ID_BACK_SEC,         ID_FWD_MIN,          ID_BACK_MIN,
                                   ID_NEXT_SCENE,       ID_PREV_SCENE,       ID_CONVERT_TYPE1,
                                   ID_CONVERT_TYPE2,    ID_CONVERT_RAW,      ID_DIRECT_BURN_TIMESTAMP,
                                   ID_DIRECT_BURN_METADATA, ID_DIRECT_MODIFY_DV, ID_EXTRACT_AUDIO,
                                   ID_EXPORT_METADATA,  ID_EXPORT_SUBTITLES, ID_EXPORT_GPS,
                                   ID_BURN_TIMESTAMP,   ID_BURN_METADATA,    ID_SPLIT_DV,
                                   ID_MODIFY_DV,        ID_FIX_ASPECT};
    for (int id : kOff)
        if (QAction* a = CommandAction(id)) a->setEnabled(false);
    for (QMenu* m : {m_saveImageMenu, m_copyImageMenu, m_convertMenu, m_directMenu}) m->setEnabled(false);
    // These two labels and the title go back to their starting text, in case they were changed
    // while a file was open. BuildMenus has added both entries, so the pointers are not tested.
    CommandAction(ID_FWD_SEC)->setText(QStringLiteral("F&wd 1 sec\tShift+Right"));
    CommandAction(ID_BACK_SEC)->setText(QStringLiteral("B&ack 1 sec\tShift+Left"));
    setWindowTitle(QStringLiteral("VOKT Pro"));
}

// Resets the controls and the two flags but does not itself stop a player, so a caller that has
// one running must deal with it separately.
void CVOKTDlg::ResetPlayerControls()
{
    m_buttons[BtnPlay]->SetDownState(false);
    m_buttons[BtnPause]->SetDownState(false);
    // The range ends at BtnPrevScene and so leaves out Mute, which depends on the sound card's
    // mixer and not on an open file.
    for (int i = BtnPlay; i <= BtnPrevScene; ++i) m_buttons[size_t(i)]->setEnabled(false);
    m_positionSlider->setValue(0);
    m_positionSlider->ClearTics();
    m_positionSlider->setEnabled(false);
    m_saveImageMenu->setEnabled(false);
    m_copyImageMenu->setEnabled(false);
    for (int id : {ID_SAVE_IMAGE_TS, ID_SAVE_IMAGE_META, ID_SAVE_IMAGE_ONLY, ID_COPY_IMAGE_TS, ID_COPY_IMAGE_META,
                   ID_COPY_IMAGE_ONLY})
        CommandAction(id)->setEnabled(false);
    m_controlsReady = false;
    m_playing = false;
}

// The map commands come with the map window.

void CVOKTDlg::OnCommand(int id)
{
    // Both the menu entry and the accelerator id for opening lead to the same method. An id
    // without a case falls through to default and does nothing.
    switch (id) {
    case ID_FILE_OPEN:
    case ID_OPEN_ACCEL: OnFileOpen(); break;
    case ID_FILE_CLOSE: CloseFile(); break;
    case ID_APP_EXIT: OnExit(); break;
    case ID_APP_ABOUT: OnAbout(); break;
    case ID_PLAY_PAUSE:
        // m_playing decides which way the toggle goes. Without a ready player the command is
        // dropped, so a stray key press has no effect.
        if (IsPlayerReady()) m_playing ? Pause() : Play();
        break;
    case ID_PLAY_STOP:
        if (IsPlayerReady()) Stop();
        break;
    case ID_FWD_FRAME: StepFrames(1); break;
    case ID_BACK_FRAME: StepFrames(-1); break;
    case ID_FWD_SEC: JumpTime(1); break;
    case ID_BACK_SEC: JumpTime(-1); break;
    // JumpTime counts in seconds, so one minute is 60 and a negative value goes back.
    case ID_FWD_MIN: JumpTime(60); break;
    case ID_BACK_MIN: JumpTime(-60); break;
    case ID_NEXT_SCENE: OnNextScene(); break;
    case ID_PREV_SCENE: OnPrevScene(); break;
    case ID_DISPLAY_MAP: OnDisplayMap(); break;
    case ID_BROWSER_MAP: OnBrowserMap(); break;
    case ID_TOOLS_OPTIONS: OnOptions(); break;
    case ID_PROPERTIES: OnProperties(); break;
    case ID_SPLIT_DV: OnSplitDVFile(); break;
    case ID_MODIFY_DV: OnModifyDVMetadata(); break;
    case ID_DIRECT_MODIFY_DV: OnModifyDVMetadataDirect(); break;
    case ID_CONVERT_TYPE1: OnConvertToType1(); break;
    case ID_CONVERT_TYPE2: OnConvertToType2(); break;
    case ID_CONVERT_RAW: OnConvertToRawDV(); break;
    case ID_BATCH: OnBatchProcessing(); break;
    case ID_ONLINE_HELP: OnOnlineHelp(); break;
    case ID_BURN_METADATA: OnBurnInMetadata(); break;
    case ID_BURN_TIMESTAMP: OnBurnInTimeStamp(); break;
    case ID_DIRECT_BURN_METADATA: OnBurnInMetadataDirect(); break;
    case ID_DIRECT_BURN_TIMESTAMP: OnBurnInTimeStampDirect(); break;
    case ID_EXPORT_METADATA:
    case ID_EXPORT_SUBTITLES:
    // The three exports share one handler, which tells them apart by the id passed on.
    case ID_EXPORT_GPS: OnExportCommand(id); break;
    case ID_EXTRACT_AUDIO: OnExtractAudio(); break;
    case ID_FIX_ASPECT: OnFixAspectRatio(); break;
    // The numbers mean the same for saving and copying: 1 is with time stamp, 2 with metadata, 3
    // the image only.
    case ID_SAVE_IMAGE_TS: SaveImage(1); break;
    case ID_SAVE_IMAGE_META: SaveImage(2); break;
    case ID_SAVE_IMAGE_ONLY: SaveImage(3); break;
    case ID_COPY_IMAGE_TS: CopyImage(1); break;
    case ID_COPY_IMAGE_META: CopyImage(2); break;
    case ID_COPY_IMAGE_ONLY: CopyImage(3); break;
    case ID_CAPTURE: OnCaptureDV(); break;
    default: break; // the tool commands come with their jobs
    }
}

LRESULT CVOKTDlg::OnWindowMessage(UINT msg, WPARAM wParam, LPARAM lParam)
{
    switch (msg) {
    case WM_OPENCMDLINEFILE: OnOpenCmdLineFile(); return 0;
    case WM_GRAPHJOB_DONE: OnGraphJobDone(wParam, lParam); return 0;
    case WM_WORKERJOB_DONE: OnWorkerJobDone(wParam, lParam); return 0;
    case WM_OPENFILE:
        // lParam is the address of a string that the sender owns, so this message has to be sent,
        // not posted: OpenDocumentFile passes a local that is gone once it returns. A zero pointer
        // is ignored.
        if (lParam) OnOpenFileMessage(*reinterpret_cast<const QString*>(lParam));
        return 0;
    default: return OnPlayerMessage(msg, wParam, lParam);
    }
}

bool CVOKTDlg::event(QEvent* e)
{
    // Messages travel as Qt events; those the dispatcher takes end here, and the rest need
    // QMainWindow's handling for the window to work as usual.
    if (DispatchWindowMessage(e)) return true;
    return QMainWindow::event(e);
}

void CVOKTDlg::OnOpenCmdLineFile()
{
    // When OpenOnFirstExposure answers true it has taken over the open, so the prepared player
    // must not be discarded and nothing below runs.
    if (m_args.isEmpty() || OpenOnFirstExposure())
        return;
    OnOpenFileMessage(m_args.first());
    // Not taken (the open failed, or went another way): its player goes.
    DiscardPreparedPlayer();
    m_drawTaken = false;
    // After what the open queued for its first picture.
    QTimer::singleShot(0, this, [this] {
        // The mixer may have been opened by the time the timer fires, hence the test. With this as
        // its context, the call is dropped if the window is destroyed first.
        if (!m_mixer) InitMixerControls();
    });
}

// Does not check that the file exists: a bad path shows up as a negative result from
// OpenMediaFile, and CloseFile follows.
void CVOKTDlg::OnOpenFileMessage(const QString& path)
{
    const QFileInfo fi(path);
    // Made absolute because a path from the command line may be relative to the folder the program
    // was started in.
    m_pathToOpen = fi.absoluteFilePath();
    m_nameToOpen = fi.fileName();
    // Already in the recent-file list (or named on the command line): not added again.
    if (OpenMediaFile(1) < 0) CloseFile();
}

void CVOKTDlg::dragEnterEvent(QDragEnterEvent* e)
{
    // Only the presence of URLs is tested while dragging; whether one of them is a local file is
    // settled in dropEvent.
    if (e->mimeData()->hasUrls()) e->acceptProposedAction();
}

void CVOKTDlg::dropEvent(QDropEvent* e)
{
    QStringList paths;
    for (const QUrl& url : e->mimeData()->urls())
        if (url.isLocalFile()) paths << url.toLocalFile();
    // A drop of nothing but web links ends here without being accepted.
    if (paths.isEmpty()) return;
    e->acceptProposedAction();
    OnDropFiles(paths);
}

// Opens the first path and ignores the others, however many were dropped.
void CVOKTDlg::OnDropFiles(const QStringList& paths)
{
    if (paths.isEmpty()) return;
    // The whole path is kept, however long.
    const QFileInfo fi(paths.first());
    // Tested before the members change, so dropping a folder or a vanished file leaves the current
    // file and its stored path as they were.
    if (!fi.exists() || fi.isDir()) return;
    m_pathToOpen = fi.absoluteFilePath();
    m_nameToOpen = fi.fileName();
    // A dropped file joins the recent-file list like one chosen with File > Open.
    if (OpenMediaFile(0) < 0) CloseFile();
}

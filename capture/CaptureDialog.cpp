// The capture window: its controls, the device list, the engine's life, the capture itself (start,
// pause, split, stop, errors, device loss), the capture file and reel name, the options sheet, volume
// and mute, layout and closing. The status fields and the deck live in CaptureDeckControl.cpp.
#include "capture/CaptureDialog.h"

#include "platform/EventHandover.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFile>
#include <QGroupBox>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSignalBlocker>
#include <QSlider>
#include <QTimer>
#include <mutex>

#include <sys/statvfs.h>

#include "controls/FilePickers.h"
#include "capture/CaptureOwner.h"
#include "controls/PaintPump.h"
#include "controls/VRWindow.h"
#include "capture/CaptureEngine.h"
#include "controls/DialogControls.h"
#include "controls/HoverButton.h"
#include "controls/NoFlickerStatic.h"
#include "controls/ResourceImages.h"
#include "foundation/ErrorTexts.h"
#include "foundation/FileAccess.h"
#include "options/DecoderSelect.h"
#include "options/OptCapture.h"
#include "options/OptSplit.h"
#include "options/OptionPages.h"
#include "options/TreePropSheet.h"
#include "platform/MessageBoxService.h"
#include "platform/ProfileStore.h"
#include "platform/capture/CaptureInterfaces.h"
#include "platform/capture/DeviceBackend.h"

// The reel name of the capture-file dialog, kept for the whole run (app/ProcessGlobals.h, whose other
// names clash with the pickers').
QString& CaptureReelName();

namespace {

// Attempts 0 to 3 fail silently and the fifth shows its message box, so a device that needs a
// moment to become free does not raise an error for each try.
constexpr int kQuietAttempts = 4;
constexpr int kBuildAttempts = 5;
// Keep in step with kStopCaptureBelowMb in CaptureDeckControl.cpp, which ends a running capture at
// the same limit.
constexpr uint64_t kMinCaptureMb = 20;

// Guards the replaceable disk-space function below, which belongs to the whole process and not to
// one window.
std::mutex g_freeSpaceLock;
CCaptureDialog::FreeSpaceFunction g_freeSpace;

// Counts the blocks open to ordinary users (f_bavail), not those reserved for root, in units of
// f_frsize. On failure *bytes is left untouched.
bool StatvfsFreeSpace(const QString& folder, uint64_t* bytes)
{
    struct statvfs st {};
    if (statvfs(QFile::encodeName(folder).constData(), &st) != 0) return false;
    *bytes = uint64_t(st.f_bavail) * uint64_t(st.f_frsize);
    return true;
}

// S_OK when an output pin of the filter prefers 'dvsd'; E_FAIL when none does; an enumeration error as it came.
HRESULT HasDvsdOutputPin(IBaseFilter* filter)
{
    ComPtr<IEnumPins> pins;
    HRESULT hr = filter->EnumPins(&pins);
    if (FAILED(hr)) return hr;
    ComPtr<IPin> pin;
    ULONG got = 0;
    while (pins->Next(1, &pin, &got) == S_OK && got == 1) {
        PIN_DIRECTION dir = PINDIR_INPUT;
        // A pin whose direction cannot be read is skipped like an input pin; only a failing type
        // enumeration ends the search early.
        if (FAILED(pin->QueryDirection(&dir)) || dir != PINDIR_OUTPUT) continue;
        ComPtr<IEnumMediaTypes> types;
        hr = pin->EnumMediaTypes(&types);
        if (FAILED(hr)) return hr;
        AM_MEDIA_TYPE* mt = nullptr;
        ULONG n = 0;
        while (types->Next(1, &mt, &n) == S_OK && n == 1) {
            // The answer is taken before the media type is freed. Each type handed out belongs to
            // this loop and must be freed on the matching path as well.
            const bool dvsd = mt->subtype == MEDIASUBTYPE_dvsd;
            DeleteMediaType(mt);
            if (dvsd) return S_OK;
        }
    }
    return E_FAIL;
}

// A missing or unreadable property gives an empty string, which EnumerateDevices takes as the sign
// to try the next name.
QString ReadBagText(IPropertyBag* bag, const QString& name)
{
    VARIANT v;
    v.vt = VT_BSTR;
    if (FAILED(bag->Read(name, &v, nullptr))) return QString();
    return v.bstrVal;
}

} // namespace

// An empty function brings back the statvfs reading.
void CCaptureDialog::SetFreeSpaceFunction(FreeSpaceFunction f)
{
    std::lock_guard lk(g_freeSpaceLock);
    g_freeSpace = std::move(f);
}

bool CCaptureDialog::AvailableDiskSpace(const QString& folder, uint64_t* bytes)
{
    FreeSpaceFunction f;
    {
        std::lock_guard lk(g_freeSpaceLock);
        // Copied under the lock and called outside it, so a slow disk query does not hold up
        // SetFreeSpaceFunction, and the function may itself call that without a deadlock.
        f = g_freeSpace;
    }
    return f ? f(folder, bytes) : StatvfsFreeSpace(folder, bytes);
}

// Only sets up the window and its stopped timers; controls, engine and settings fallback wait for
// Create. The owner may be null, which is why later uses go through a tested Owner().
CCaptureDialog::CCaptureDialog(ICaptureOwner* owner)
    : QDialog(nullptr), CMessageTarget(this), m_owner(owner), m_ownerAlive(owner ? owner->CaptureOwnerObject() : nullptr)
{
    if (owner) m_settings = &owner->Settings();
    setWindowTitle(QStringLiteral("Capture DV"));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    // Closing is handled by OnClose, which ends with deleteLater; Qt must not delete the window a
    // second way.
    setAttribute(Qt::WA_DeleteOnClose, false);
    for (int id : {kTimerBuffer, kTimerNoFrames, kTimerDevice, kTimerDisk, kTimerTimecode, kTimerPending}) {
        auto* t = new QTimer(this);
        static const std::map<int, int> periods{{kTimerBuffer, 200}, {kTimerNoFrames, 1000}, {kTimerDevice, 500},
                                                {kTimerDisk, 1000}, {kTimerTimecode, 55}, {kTimerPending, 7000}};
        // at() throws for an id without a period, so a new timer needs an entry in both the id
        // list and this table.
        t->setInterval(periods.at(id));
        // The pending time runs out once per command. The other timers repeat until they are
        // stopped.
        t->setSingleShot(id == kTimerPending);
        connect(t, &QTimer::timeout, this, [this, id] { OnTimer(id); });
        m_timers[id] = t;
    }
}

// Covers a window destroyed without OnClose as well. After OnClose the cookie is already 0, and
// the owner is told a second time, so its handler has to accept a repeat.
CCaptureDialog::~CCaptureDialog()
{
    qApp->removeEventFilter(this);
    if (m_deviceCookie) vokt::capture::UnsubscribeDeviceChanges(m_deviceCookie);
    // The engine holds the preview and status labels given to it in BuildCaptureGraph. It goes
    // here, while those child widgets still exist; the base class deletes them afterwards.
    m_engine.reset();
    if (Owner()) Owner()->CaptureWindowClosed(this);
}

QWidget* CCaptureDialog::Item(int id) const { return m_controls.Item(id); }

// Null for an id outside the nine deck buttons. The callers in the deck code use the result
// unchecked, so they must pass one of those ids.
CHoverButton* CCaptureDialog::DeckButton(int id) const
{
    const auto it = m_deckButtons.find(id);
    return it == m_deckButtons.end() ? nullptr : it->second;
}

bool CCaptureDialog::Create()
{
    // Without an owner the window works on its own settings. This has to precede OnInitDialog,
    // which reads m_settings.
    if (!m_settings) m_settings = &m_ownSettings;
    BuildControls();
    OnInitDialog();
    show();
    // The frame is known once the window is shown: the stored placement counts it.
    m_createdSize = frameGeometry().size();
    RestorePlacement();
    return true;
}

// Creates the controls and their connections only. Ranges, check states and the final button row
// come from OnInitDialog, so no handler should depend on them yet.
void CCaptureDialog::BuildControls()
{
    CDialogControls& c = m_controls;
    // The rectangles below are positions within this 475 by 275 layout.
    c.Begin(QSize(475, 275));
    // A status value is named by its label, for a screen reader.
    auto value = [&](QLabel* label, int id, QRect r, Qt::Alignment a = Qt::AlignLeft) {
        auto* v = c.Keep(id, new CNoFlickerStatic(this, a), r);
        label->setBuddy(v);
        return v;
    };

    c.Keep(IDC_VIDEOGROUP, new QGroupBox(QStringLiteral("Video Source"), this), {7, 108, 225, 142});
    c.Keep(IDC_CAPTUREGROUP, new QGroupBox(QStringLiteral("Capture"), this), {238, 108, 230, 142});
    m_preview = new CVRWindow(this);
    c.Keep(IDC_PREVIEW, m_preview, {7, 5, 461, 100});

    QLabel* deviceLabel = c.Label(1177, QStringLiteral("Device"), {13, 121, 28, 8});
    m_devices = new QComboBox(this);
    c.Keep(IDC_DEVICE, m_devices, {42, 119, 128, 14});
    deviceLabel->setBuddy(m_devices); // a list is read by its selection and labelled by this
    m_refresh = c.Button(IDC_REFRESH, QStringLiteral("Refresh"), {174, 119, 52, 14});
    m_modeValue = value(c.Label(1197, QStringLiteral("Mode"), {13, 137, 40, 8}), IDC_MODE, {55, 137, 60, 8});
    m_signalValue = value(c.Label(1198, QStringLiteral("Signal"), {120, 137, 30, 8}), IDC_SIGNAL, {152, 137, 74, 8});
    m_timecodeValue =
        value(c.Label(1194, QStringLiteral("Timecode"), {13, 149, 40, 8}), IDC_TIMECODE, {55, 149, 90, 8});
    m_dateTimeValue =
        value(c.Label(1196, QStringLiteral("Date/Time"), {13, 161, 40, 8}), IDC_DATETIME, {55, 161, 170, 8});
    static const struct {
        int id;
        const char* tip;
        int icon, strip, alpha;
    } kDeck[] = {
        {IDC_PLAYREVERSE, "Play Rewind", IDI_REWIND, IDB_REWIND_STRIP, IDB_REWIND_ALPHA},
        {IDC_PLAY, "Play", IDI_PLAY, IDB_PLAY_STRIP, IDB_PLAY_ALPHA},
        {IDC_PLAYFORWARD, "Play Fast Forward", IDI_WIND, IDB_WIND_STRIP, IDB_WIND_ALPHA},
        {IDC_DECKPAUSE, "Pause", IDI_PAUSE, IDB_PAUSE_STRIP, IDB_PAUSE_ALPHA},
        {IDC_STOP, "Stop", IDI_STOP, IDB_STOP_STRIP, IDB_STOP_ALPHA},
        {IDC_FRAMEBACK, "Backward Frame", IDI_BACKWARD, IDB_BACKWARD_STRIP, IDB_BACKWARD_ALPHA},
        {IDC_FRAMEFORWARD, "Forward Frame", IDI_FORWARD, IDB_FORWARD_STRIP, IDB_FORWARD_ALPHA},
        {IDC_REWIND, "Rewind", IDI_REWIND, IDB_REWIND_STRIP, IDB_REWIND_ALPHA},
        {IDC_FASTFORWARD, "Fast Forward", IDI_WIND, IDB_WIND_STRIP, IDB_WIND_ALPHA},
    };
    for (const auto& d : kDeck) {
        auto* b = new CHoverButton(this);
        // All nine start at the same place. LayoutTransportButtons spreads them out once the size
        // of their images is known.
        c.Keep(d.id, b, {13, 175, 14, 14});
        b->LoadBitmaps(d.icon, d.strip);
        b->LoadAlphaBitmaps(d.alpha);
        b->SetToolTipText(QString::fromLatin1(d.tip));
        // Without focus, a click on a deck button does not take the keyboard from the control in
        // use; the deck keys arrive through eventFilter anyway.
        b->setFocusPolicy(Qt::NoFocus);
        m_deckButtons[d.id] = b;
    }
    // Read by what it pauses: the capture's own "Pause" is beside it.
    m_deckButtons[IDC_DECKPAUSE]->setAccessibleName(QStringLiteral("Pause tape"));
    connect(m_deckButtons[IDC_PLAY], &QAbstractButton::clicked, this, [this] { OnDeckPlay(); });
    connect(m_deckButtons[IDC_DECKPAUSE], &QAbstractButton::clicked, this, [this] { OnDeckPause(); });
    connect(m_deckButtons[IDC_STOP], &QAbstractButton::clicked, this, [this] { OnDeckStop(); });
    connect(m_deckButtons[IDC_REWIND], &QAbstractButton::clicked, this, [this] { OnDeckRewind(); });
    connect(m_deckButtons[IDC_FASTFORWARD], &QAbstractButton::clicked, this, [this] { OnDeckFastForward(); });
    connect(m_deckButtons[IDC_PLAYREVERSE], &QAbstractButton::clicked, this, [this] { OnDeckPlayReverse(); });
    connect(m_deckButtons[IDC_PLAYFORWARD], &QAbstractButton::clicked, this, [this] { OnDeckPlayForward(); });
    connect(m_deckButtons[IDC_FRAMEBACK], &QAbstractButton::clicked, this, [this] { OnDeckFrameBack(); });
    connect(m_deckButtons[IDC_FRAMEFORWARD], &QAbstractButton::clicked, this, [this] { OnDeckFrameForward(); });
    m_muteButton = new CHoverButton(this);
    c.Keep(IDC_MUTE, m_muteButton, {13, 200, 14, 14});
    m_muteButton->LoadBitmaps(IDI_MUTE, IDB_MUTE_STRIP, IDI_MUTED);
    m_muteButton->LoadAlphaBitmaps(IDB_MUTE_ALPHA, IDB_MUTED_ALPHA);
    m_muteButton->SetToolTipText(QStringLiteral("Mute"));
    m_muteButton->setFocusPolicy(Qt::NoFocus);
    connect(m_muteButton, &QAbstractButton::clicked, this, [this] { OnMute(); });
    m_volume = new QSlider(Qt::Horizontal, this);
    m_volume->setTickPosition(QSlider::NoTicks);
    // Named by its tooltip, as the deck buttons beside it are: it has no label (the one before it is Date/Time's).
    m_volume->setToolTip(QStringLiteral("Volume"));
    c.Keep(IDC_VOLUME, m_volume, {30, 200, 90, 14});
    // This fires for changes made in code too, so OnInitDialog blocks the signal while it copies
    // the owner's volume in.
    connect(m_volume, &QSlider::valueChanged, this, [this](int v) { OnVolumeMoved(v); });

    QLabel* pathLabel = c.Label(1178, QStringLiteral("Capture path"), {244, 121, 46, 8});
    m_pathEdit = new QLineEdit(this);
    // The path changes only through SetCapturePath, which keeps the folder used for the disk
    // checks in step with it.
    m_pathEdit->setReadOnly(true);
    c.Keep(IDC_PATH, m_pathEdit, {292, 119, 120, 13});
    pathLabel->setBuddy(m_pathEdit);
    m_browse = c.Button(IDC_BROWSE, QStringLiteral("Browse"), {415, 118, 48, 14});
    c.Label(1086, QStringLiteral("Reel name"), {244, 136, 46, 8});
    m_reelValue = c.Label(IDC_REEL, QString(), {292, 136, 170, 8});
    m_durationValue =
        value(c.Label(1209, QStringLiteral("Duration"), {244, 148, 46, 8}), IDC_DURATION, {292, 148, 32, 8});
    // The free space of a large disk ("3,815,447 MB (339.2 hours)") takes most of the row.
    c.Label(1088, QStringLiteral("Disk free space"), {326, 148, 51, 8});
    m_freeValue = c.Label(IDC_FREESPACE, QString(), {377, 148, 91, 8});
    m_useSplitter = new QCheckBox(QStringLiteral("Use Splitter"), this);
    m_useSplitter->setLayoutDirection(Qt::RightToLeft);
    c.Keep(IDC_USESPLITTER, m_useSplitter, {244, 160, 64, 10});
    // clicked, not toggled: the handlers call setChecked themselves, and that must not call them
    // again.
    connect(m_useSplitter, &QCheckBox::clicked, this, [this] { OnUseSplitter(); });
    m_slave = new QCheckBox(QStringLiteral("Slave to camera"), this);
    m_slave->setLayoutDirection(Qt::RightToLeft);
    c.Keep(IDC_SLAVE, m_slave, {312, 160, 80, 10});
    connect(m_slave, &QCheckBox::clicked, this, [this] { OnSlaveToCamera(); });
    m_droppedValue = value(c.Label(1203, QStringLiteral("Dropped"), {398, 161, 34, 8}), IDC_DROPPED,
                           {432, 161, 30, 8}, Qt::AlignRight);
    m_capture = c.Button(IDC_CAPTURE, QStringLiteral("Capture"), {244, 174, 52, 14});
    m_pause = c.Button(IDC_PAUSE, QStringLiteral("Pause"), {300, 174, 52, 14});
    SetPauseCaption(false);
    m_splitNow = c.Button(IDC_SPLITNOW, QStringLiteral("Split Now"), {356, 174, 52, 14});
    m_options = c.Button(IDC_OPTIONS, QStringLiteral("Options"), {412, 174, 52, 14});
    connect(m_capture, &QPushButton::clicked, this, [this] { OnCapture(); });
    connect(m_pause, &QPushButton::clicked, this, [this] { OnPause(); });
    connect(m_splitNow, &QPushButton::clicked, this, [this] { OnSplitNow(); });
    connect(m_options, &QPushButton::clicked, this, [this] { OnOptions(); });
    connect(m_browse, &QPushButton::clicked, this, [this] { OnBrowse(); });
    connect(m_refresh, &QPushButton::clicked, this, [this] { OnRefresh(); });
    // activated comes only from a choice by the user. Filling the list or restoring its selection
    // in code therefore does not rebuild the graph.
    connect(m_devices, &QComboBox::activated, this, [this] { OnSelectDevice(); });
    c.Label(1205, QStringLiteral("File number"), {244, 194, 46, 8});
    m_fileNumber = c.Label(IDC_FILENUMBER, QString(), {292, 194, 170, 8});
    c.Label(1207, QStringLiteral("File path"), {244, 204, 46, 8});
    m_filePath = c.Label(IDC_FILEPATH, QString(), {292, 204, 170, 8});
    c.Label(1157, QStringLiteral("Log file"), {244, 214, 46, 8});
    m_logFile = c.Label(IDC_LOGFILE, QString(), {292, 214, 170, 8});
    c.Label(1159, QStringLiteral("Last error"), {244, 224, 46, 8});
    m_lastError = c.Label(IDC_LASTERROR, QString(), {292, 224, 170, 8});
    QLabel* bufferLabel = c.Label(1090, QStringLiteral("Buffer"), {244, 237, 46, 8});
    m_buffer = new QProgressBar(this);
    m_buffer->setTextVisible(false);
    // An empty range until BuildCaptureGraph knows the number of slots in the engine's queue.
    m_buffer->setRange(0, 0);
    c.Keep(IDC_BUFFER, m_buffer, {292, 237, 170, 8});
    bufferLabel->setBuddy(m_buffer);
    m_help = c.Button(IDC_HELP, QStringLiteral("Help"), {360, 256, 50, 14});
    m_close = c.Button(IDC_CLOSE, QStringLiteral("Close"), {418, 256, 50, 14});
    connect(m_help, &QPushButton::clicked, this, [this] { PostMessage(GetSafeHwnd(), WM_COMMANDHELP, 0, 0); });
    connect(m_close, &QPushButton::clicked, this, [this] { OnClose(); });
}

// The order matters: the sizes and child positions are recorded first as the base for resizeEvent,
// then the controls are brought to their idle state, and last the first device is opened, which
// needs all of them.
void CCaptureDialog::OnInitDialog()
{
    setWindowIcon(LoadResourceIcon(IDR_MAINFRAME));
    m_createdSize = size();
    // Zero until here, which is how resizeEvent knows that the layout is not ready to be moved.
    m_createdClientHeight = height();
    m_createdPreviewHeight = m_preview->height();
    // The preview is left out because it takes up the extra height, while the other controls shift
    // down beneath it.
    for (auto& [id, w] : m_controls.All())
        if (w != m_preview) m_childTops[w] = w->y();
    // The window can grow in height only: the width has the same minimum and maximum.
    setMinimumSize(size());
    setMaximumWidth(width());

    // Volume mirrors the main window's mixer.
    if (m_volumeMax != 0) {
        m_volume->setEnabled(true);
        // Otherwise setting the range and position would call OnVolumeMoved and send a volume back
        // to the owner that came from it.
        const QSignalBlocker block(m_volume);
        m_volume->setRange(m_volumeMin, m_volumeMax);
        int position = 0;
        if (Owner() && Owner()->CaptureOwnerVolume(position)) m_volume->setValue(position);
        if (Owner()) m_muted = Owner()->MuteState();
        m_muteButton->SetAlternateState(m_muted != 0);
        m_muteButton->setEnabled(true);
    } else {
        m_volume->setEnabled(false);
        m_muteButton->setEnabled(false);
    }
    LayoutTransportButtons();

    // Arrivals and removals of capture devices come back as WM_DEVICECHANGE on this thread.
    const HWND self = GetSafeHwnd();
    // The callback holds the window handle instead of this and only posts, so the work is done
    // later in OnDeviceChange.
    m_deviceCookie = vokt::capture::SubscribeDeviceChanges([self](vokt::capture::DeviceChange change) {
        PostMessage(self, WM_DEVICECHANGE,
                    change == vokt::capture::DeviceChange::Arrival ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE, 0);
    });
    // Set on the application, so the deck keys work whichever control of the window has the focus.
    qApp->installEventFilter(this);

    SetValue(m_droppedValue, QStringLiteral("0"));
    m_useSplitter->setChecked(m_settings->CapSplit != 0);
    m_slave->setChecked(m_settings->CapSlaveCam != 0);
    // With no engine yet, this only puts buttons, captions and fields into the idle state.
    ResetCapture(false, QString(), S_OK);
    SelectFirstDevice();
    // The disk timer is independent of the engine: it starts here and runs until OnClose, with or
    // without a device.
    StartTimer(kTimerDisk);
    m_capturing = m_paused = false;
}

// Applies a stored position and height if they still fit the primary screen. The width is not
// stored because it cannot change.
void CCaptureDialog::RestorePlacement()
{
    if (!Owner()) return;
    CProfileStore& p = Owner()->Profile();
    int x = int(p.GetProfileInt(kOptionsSection, QStringLiteral("RCWx"), DWORD(-1)));
    int y = int(p.GetProfileInt(kOptionsSection, QStringLiteral("RCWy"), DWORD(-1)));
    int h = int(p.GetProfileInt(kOptionsSection, QStringLiteral("RCWh"), DWORD(-1)));
    const int createdHeight = m_createdSize.height();
    // Absent values read as -1, so a first run returns here and keeps the default placement, as
    // does a stored height below the smallest the window allows.
    if (h < createdHeight) return;
    x = std::max(0, x);
    y = std::max(0, y);
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    const int sw = screen->geometry().width(), sh = screen->geometry().height();
    // A corner within 20 pixels of the right or bottom edge, or beyond it, would leave almost
    // nothing to grab, so the stored place is dropped.
    if (x >= sw - 20 || y >= sh - 20) return;
    const int w = m_createdSize.width();
    // On a 1920 wide screen, a 480 wide window stored at x 1600 moves to 1440.
    if (x + w > sw) x = sw - w;
    if (y + h > sh) {
        // The height is cut first, and the window moves up only if that is not enough. On a 1080
        // high screen with a created height of 600, y 700 and h 650 leave 380, so the result is y
        // 480 and h 600.
        h = sh - y;
        if (h < createdHeight) {
            y = sh - createdHeight;
            h = createdHeight;
        }
    }
    // The stored height includes the frame but resize takes the inner height. Without the
    // subtraction the window would grow by its title bar at each opening.
    const int frameExtra = frameGeometry().height() - height();
    move(x, y);
    resize(width(), h - frameExtra);
    update();
}

// Places the deck buttons edge to edge from the position of Play Rewind, with gaps of 6 pixels
// before the frame steps and before Rewind. With x0 20 and W 24, Play is at 44, Backward Frame at
// 146 and Rewind at 200.
void CCaptureDialog::LayoutTransportButtons()
{
    CHoverButton* first = m_deckButtons[IDC_PLAYREVERSE];
    QSize image = first->ImageSize();
    // Without a loaded image the size hint stands in, so the buttons do not collapse to nothing.
    if (image.isEmpty()) image = first->sizeHint();
    const int W = image.width(), H = image.height();
    const int x0 = first->x(), y0 = first->y();
    first->resize(W, H);
    const std::pair<int, int> row[] = {{IDC_PLAY, x0 + W},
                                       {IDC_PLAYFORWARD, x0 + 2 * W},
                                       {IDC_DECKPAUSE, x0 + 3 * W},
                                       {IDC_STOP, x0 + 4 * W},
                                       {IDC_FRAMEBACK, x0 + 5 * W + 6},
                                       {IDC_FRAMEFORWARD, x0 + 6 * W + 6},
                                       {IDC_REWIND, x0 + 7 * W + 12},
                                       {IDC_FASTFORWARD, x0 + 8 * W + 12}};
    for (const auto& [id, x] : row) m_deckButtons[id]->setGeometry(x, y0, W, H);
    m_muteButton->resize(W, H);
    // Lines up the slider's bottom edge with that of the mute button.
    m_volume->move(m_muteButton->x() + W, m_muteButton->y() + H - m_volume->height());
    // These widgets moved after OnInitDialog noted their tops. Without new entries the next resize
    // would put them back at the old heights.
    for (auto* w : {static_cast<QWidget*>(m_muteButton), static_cast<QWidget*>(m_volume)}) m_childTops[w] = w->y();
    for (auto& [id, b] : m_deckButtons) {
        m_childTops[b] = b->y();
        b->update();
    }
    PumpPaintMessages();
}

// ---- settings into the engine

int64_t CCaptureDialog::DurationLimit() const
{
    // Trigger 1 is the time limit; trigger 2 is the no-frames rule handled in OnTimerNoFrames. For
    // 1 hour, 2 minutes and 3 seconds the result is 3723.
    if (m_settings->CapSTrig != 1) return 0;
    return int64_t(m_settings->CapSH) * 3600 + int64_t(m_settings->CapSM) * 60 + m_settings->CapSS;
}

// Called when a graph is built and again before each capture, so check boxes and options changed
// in between take effect with the next capture. The caller must hold an engine.
void CCaptureDialog::ApplyOptionsToEngine()
{
    const AppSettings& s = *m_settings;
    m_engine->SetReelName(CaptureReelName());
    // One argument carries the split time, and the trigger decides which setting fills it: SplitTc
    // for trigger 1, SplitTod for the others.
    m_engine->SetOptions(s.CapAvi, s.SplitSeq, s.SplitTrig, s.SplitTrig == 1 ? s.SplitTc : s.SplitTod, s.SplitDelay,
                         s.CapSplit != 0, s.CapSlaveCam != 0, s.CapCurTod != 0, s.CentThresh);
    m_engine->SetDurationLimit(DurationLimit());
}

void CCaptureDialog::SaveSettings()
{
    if (Owner()) Owner()->SaveSettings();
}

bool CCaptureDialog::HasGraph() const { return m_engine && m_engine->Graph(); }

// ---- devices and the engine

int CCaptureDialog::EnumerateDevices()
{
    m_devices->clear();
    m_deviceIds.clear();
    ComPtr<ICreateDevEnum> devEnum;
    if (FAILED(CreateSystemDeviceEnum(&devEnum)) || !devEnum) return 0;
    ComPtr<IEnumMoniker> monikers;
    // An empty category is reported as S_FALSE, a success code, so the test is for S_OK exactly.
    if (devEnum->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, &monikers, 0) != S_OK || !monikers) return 0;
    ComPtr<IMoniker> moniker;
    ULONG got = 0;
    while (monikers->Next(1, &moniker, &got) == S_OK && got == 1) {
        ComPtr<IPropertyBag> bag;
        if (FAILED(moniker->BindToStorage(&bag)) || !bag) continue;
        QString name = ReadBagText(bag.Get(), QStringLiteral("Description"));
        if (name.isEmpty()) name = ReadBagText(bag.Get(), QStringLiteral("FriendlyName"));
        if (name.isEmpty()) continue;
        ComPtr<IBaseFilter> filter;
        // A device that throws while it is opened is left out instead of ending the search for the
        // others.
        try {
            if (FAILED(moniker->BindToObject(&filter)) || !filter) continue;
        } catch (...) {
            continue;
        }
        // Only devices that offer DV video on an output pin are listed, and the next check also
        // demands the external-device interface.
        if (FAILED(HasDvsdOutputPin(filter.Get()))) continue;
        auto device = filter.As<IAMExtDevice>();
        if (!device) continue;
        std::vector<BYTE> id;
        if (FAILED(device->get_ExternalDeviceID(&id)) || id.size() < 8) continue;
        uint64_t v = 0;
        // Byte 0 ends up lowest: the bytes 01 02 03 04 05 06 07 08 give 0x0807060504030201.
        // BuildCaptureGraph splits the value again into its low and high halves.
        for (int i = 7; i >= 0; --i) v = v << 8 | id[size_t(i)];
        m_devices->addItem(name);
        m_deviceIds.push_back(v);
    }
    return m_devices->count();
}

// Replaces the engine with one for the listed device and starts its timers. On failure m_engine is
// null and no engine timer runs. quiet suppresses the boxes while SelectFirstDevice retries.
bool CCaptureDialog::BuildCaptureGraph(int index, bool quiet)
{
    if (index < 0 || index >= m_devices->count() || index >= int(m_deviceIds.size()) ||
        m_devices->itemText(index).isEmpty())
        return false;
    if (m_engine) {
        // Stops the pending time as well, so a command sent to the old deck does not hold back the
        // mode display of the new one.
        StopEngineTimers();
        m_engine.reset();
        m_preview->update();
    }
    m_engine = std::make_unique<CCaptureEngine>();
    m_engine->SetPreviewWindow(m_preview);
    m_engine->SetRendererSetting(m_settings->Renderer);
    m_engine->SetStatusFields(m_fileNumber, m_filePath, m_logFile, m_lastError);
    // The notify window, status fields and options are in place before the graphs are created,
    // since creation itself may fail and leave an error text to show.
    m_engine->SetNotifyWindow(GetSafeHwnd());
    ApplyOptionsToEngine();
    const uint64_t id = m_deviceIds[size_t(index)];
    const HRESULT hr = m_engine->CreateGraphs(uint32_t(id), uint32_t(id >> 32));
    if (hr == E_INVALIDARG) {
        m_engine.reset();
        if (!quiet)
            CMessageBoxService::Show(
                this,
                QStringLiteral("Unable to build the capture graph.\r\n\r\nPlease check if another program is already "
                               "using the camcorder/deck (you may also need to check programs running in the "
                               "background or in the system tray). If you find any such programs close them, and "
                               "then click the \"Refresh\" button."),
                QStringLiteral("Error!"), MB_OK | MB_ICONERROR);
        return false;
    }
    if (FAILED(hr)) {
        QString text = QStringLiteral("Failed to build capture graph");
        // The text belongs to the engine and must be read before the reset below.
        if (!m_engine->ErrorText().isEmpty()) text += QStringLiteral("\r\n\r\n") + m_engine->ErrorText();
        m_engine.reset();
        if (!quiet) ShowHResultBox(hr, this, QStringLiteral("Error!"), text);
        return false;
    }
    m_buffer->setRange(0, m_engine->Queue() ? m_engine->Queue()->SlotCount() : 0);
    StartTimer(kTimerBuffer);
    // The watchdog counters start from zero with the new graph, so still ticks counted for the
    // previous device are not added to it.
    ResetWatchdog();
    StartTimer(kTimerNoFrames);
    StartTimer(kTimerDevice);
    StartTimer(kTimerTimecode);
    return true;
}

// Opens the first listed device, with up to five attempts, and lists the devices again before each
// one because ids and order may have changed.
void CCaptureDialog::SelectFirstDevice()
{
    for (int attempt = 0; attempt < kBuildAttempts; ++attempt) {
        // With no devices the controls stay as they are. The callers have been through
        // ResetCapture, which has already disabled Capture and the deck.
        if (EnumerateDevices() == 0) return;
        m_devices->setCurrentIndex(0);
        if (BuildCaptureGraph(0, attempt < kQuietAttempts)) {
            m_capture->setEnabled(true);
            EnableTransportForDeck();
            return;
        }
    }
    m_capture->setEnabled(false);
    DisableTransportButtons();
}

// Switches to the device chosen by the user. Whatever was being captured is finished first, and a
// device that cannot be opened gives way to the first one that can.
void CCaptureDialog::OnSelectDevice()
{
    m_splitNow->setEnabled(false);
    m_pause->setEnabled(false);
    m_capture->setEnabled(false);
    m_splitNow->setText(QStringLiteral("Split Now"));
    SetPauseCaption(false);
    m_capture->setText(QStringLiteral("Capture"));
    // Paints the disabled buttons before the engine is taken down and rebuilt, which may take a
    // while.
    PumpPaintMessages();
    m_capturing = m_paused = false;
    ResetCapture(true, QString(), S_OK);
    // -1 when the list is empty; the window then stays idle without an engine.
    const int index = m_devices->currentIndex();
    if (index < 0) return;
    if (BuildCaptureGraph(index, false)) {
        m_capture->setEnabled(true);
        EnableTransportForDeck();
    } else {
        SelectFirstDevice();
    }
}

void CCaptureDialog::OnRefresh()
{
    ResetCapture(true, QString(), S_OK);
    SelectFirstDevice();
}

// Ends whatever is going on and removes the engine. Nothing is rebuilt here, so Capture stays
// disabled until a caller or the user opens a device again. finishFile closes the current file
// properly, and an errorText goes into the log before its end mark.
void CCaptureDialog::ResetCapture(bool finishFile, const QString& errorText, HRESULT hr)
{
    StopEngineTimers();
    m_capture->setEnabled(false);
    m_pause->setEnabled(false);
    m_splitNow->setEnabled(false);
    SetPauseCaption(false);
    m_capture->setText(QStringLiteral("Capture"));
    m_splitNow->setText(QStringLiteral("Split Now"));
    for (QWidget* w : {static_cast<QWidget*>(m_options), static_cast<QWidget*>(m_browse),
                       static_cast<QWidget*>(m_close), static_cast<QWidget*>(m_useSplitter),
                       static_cast<QWidget*>(m_slave)})
        w->setEnabled(true);
    DisableTransportButtons();
    for (CNoFlickerStatic* v : {m_timecodeValue, m_dateTimeValue, m_modeValue, m_signalValue}) SetValue(v, QString());
    PumpPaintMessages();
    if (m_engine) {
        // Taken out of the member first, so handlers that run while the file is being finished
        // find no engine and return.
        std::unique_ptr<CCaptureEngine> engine = std::move(m_engine);
        // The window stops listening before the teardown, so the old engine's last messages are
        // not mistaken for those of a new one.
        engine->SetNotifyWindow(nullptr);
        if (finishFile) engine->FinishCurrentFile();
        if (!errorText.isEmpty()) {
            engine->LogError(errorText, hr);
            engine->LogCaptureEnd();
        }
        engine.reset();
        m_preview->update();
    }
    m_capturing = m_paused = false;
}

// The disk timer is missing on purpose: free space is shown without a device too.
void CCaptureDialog::StopEngineTimers()
{
    for (int id : {kTimerBuffer, kTimerNoFrames, kTimerDevice, kTimerTimecode, kTimerPending}) StopTimer(id);
}

void CCaptureDialog::StartTimer(int id)
{
    m_timers[id]->start();
}

void CCaptureDialog::StopTimer(int id)
{
    m_timers[id]->stop();
    // The flag must fall together with the timer. If it stayed set, no later event would clear it
    // and the deck display would remain frozen.
    if (id == kTimerPending) m_transportPending = false;
}

// Gives back the id while the timer runs and 0 otherwise.
int CCaptureDialog::TimerId(int id) const
{
    const auto it = m_timers.find(id);
    return it != m_timers.end() && it->second->isActive() ? id : 0;
}

// A count of 0 makes the first tick with frames count as movement.
void CCaptureDialog::ResetWatchdog()
{
    m_watchFrames = 0;
    m_watchSeconds = 0;
}

// ---- capture

void CCaptureDialog::StopCaptureIfRunning()
{
    if (!m_capturing || !m_engine) return;
    m_engine->StopCapture();
    StopTimer(kTimerNoFrames);
}

// A toggle: it stops a running capture, otherwise checks path and disk and starts one.
// OnTransportMode calls it too for the slave and tape rules, so each caller has to test
// m_capturing first.
void CCaptureDialog::OnCapture()
{
    if (!m_engine) return;
    if (m_capturing) {
        m_engine->StopCapture();
        StopTimer(kTimerNoFrames);
        // Holds the tape where the capture ended. The deck command asks the engine to stop as well
        // while m_capturing is still set.
        if (m_isVcr) OnDeckPause();
        return;
    }
    if (m_capturePath.isEmpty()) {
        CMessageBoxService::Show(this, QStringLiteral("A Capture file pathname is required"), QStringLiteral("Error!"),
                                 MB_OK | MB_ICONERROR);
        return;
    }
    uint64_t bytes = 0;
    // An unknown free space does not block the capture. The shift by 20 turns bytes into whole
    // megabytes, rounded down.
    if (!m_captureFolder.isEmpty() && AvailableDiskSpace(m_captureFolder, &bytes) && (bytes >> 20) < kMinCaptureMb) {
        CMessageBoxService::Show(this, QStringLiteral("Insufficient disk space available"), QStringLiteral("Error!"),
                                 MB_OK | MB_ICONERROR);
        return;
    }
    // Picks up check boxes, options and reel name changed since the graph was built.
    ApplyOptionsToEngine();
    // The capture is armed before the deck is started: a deck that spins up faster than the capture
    // starts (its log and list opened on a busy disk) would otherwise lose its first frames. A capture
    // that fails to start leaves the deck alone.
    const bool startDeck = m_isVcr && m_mode != ED_MODE_PLAY;
    if (!m_engine) return;
    if (const HRESULT hr = m_engine->StartCapture(m_capturePath); FAILED(hr)) {
        // Nothing is captured: the reason (a folder that cannot be written) is shown, in the last-error
        // field and in a box, and a log already open ends with it.
        const QString text = m_engine->ErrorText();
        m_engine->LogError(text, S_OK);
        m_engine->LogCaptureEnd();
        ShowHResultBox(hr, this, QStringLiteral("Error!"), text);
        return;
    }
    // Play is the deck command that does not stop a capture. The pending time it starts also keeps
    // the deck's old mode from ending this capture through OnTransportMode.
    if (startDeck) OnDeckPlay();
    // The timer was stopped with the previous capture, and old still ticks must not count against
    // the new one.
    ResetWatchdog();
    StartTimer(kTimerNoFrames);
    SetPauseCaption(false);
    m_pause->setEnabled(true);
    m_splitNow->setEnabled(true);
    m_capture->setText(QStringLiteral("Stop Capture"));
    // Disabling Close is more than looks: OnClose reads that button's state to refuse closing
    // during a capture.
    for (QWidget* w : {static_cast<QWidget*>(m_options), static_cast<QWidget*>(m_browse),
                       static_cast<QWidget*>(m_close), static_cast<QWidget*>(m_useSplitter),
                       static_cast<QWidget*>(m_slave)})
        w->setEnabled(false);
    SetValue(m_durationValue, QStringLiteral("00:00:00"));
    m_capturing = true;
    m_paused = false;
}

// Toggles the pause, for the button and for a slaved camera. If the graph refuses, caption and
// flag keep their old state, so they continue to match what it does.
void CCaptureDialog::OnPause()
{
    if (!m_engine || !m_capturing || !m_engine->Graph()) return;
    if (m_paused) {
        if (!m_engine->Graph()->SetPaused(false)) return;
        SetPauseCaption(false);
    } else {
        if (!m_engine->Graph()->SetPaused(true)) return;
        SetPauseCaption(true);
    }
    m_paused = !m_paused;
}

void CCaptureDialog::OnSplitNow()
{
    if (m_engine && m_capturing && m_engine->Graph()) m_engine->Graph()->RequestSplit();
}

// The setting is fixed while a capture runs, so a click is undone from the stored value. Otherwise
// the change reaches the engine with the next ApplyOptionsToEngine.
void CCaptureDialog::OnUseSplitter()
{
    if (m_capturing) m_useSplitter->setChecked(m_settings->CapSplit != 0);
    else m_settings->CapSplit = m_useSplitter->isChecked() ? 1 : 0;
}

void CCaptureDialog::OnSlaveToCamera()
{
    if (m_capturing) m_slave->setChecked(m_settings->CapSlaveCam != 0);
    else m_settings->CapSlaveCam = m_slave->isChecked() ? 1 : 0;
}

void CCaptureDialog::SetPauseCaption(bool paused)
{
    m_pause->setText(paused ? QStringLiteral("Resume") : QStringLiteral("Pause"));
    // The deck's pause button is read "Pause" too: this one says what it pauses.
    m_pause->setAccessibleName(paused ? QStringLiteral("Resume capture") : QStringLiteral("Pause capture"));
}

// The gentle counterpart of ResetCapture: engine, preview and timers live on and Capture stays
// enabled, so the next capture can start at once.
void CCaptureDialog::ReadyStateReset()
{
    SetPauseCaption(false);
    m_pause->setEnabled(false);
    m_splitNow->setEnabled(false);
    m_capture->setText(QStringLiteral("Capture"));
    for (QWidget* w : {static_cast<QWidget*>(m_options), static_cast<QWidget*>(m_browse),
                       static_cast<QWidget*>(m_close), static_cast<QWidget*>(m_useSplitter),
                       static_cast<QWidget*>(m_slave)})
        w->setEnabled(true);
    m_capturing = m_paused = false;
}

// Answers a graph's event message in one of three ways: an error tears the engine down, a removed
// device does so and looks for another, and a normal end of graph 2 returns the buttons to idle.
void CCaptureDialog::OnCaptureGraphEvent(LPARAM which)
{
    if (!m_engine) return;
    bool removed = false, finished = false;
    const HRESULT hr = m_engine->PollGraphs(int(which), &removed, &finished);
    if (FAILED(hr)) {
        // Copied first because ResetCapture destroys the engine that holds it. After an error no
        // device is reopened here; Refresh or a new choice in the list does that.
        const QString text = m_engine->ErrorText();
        ResetCapture(which == 1, text, hr);
        ShowHResultBox(hr, this, QStringLiteral("Error while capturing"), text);
        return;
    }
    if (removed) {
        ResetCapture(true, QStringLiteral("Capture device has been removed"), S_OK);
        // The box runs its own event loop, so device changes keep arriving. OnDeviceChange ignores
        // them while this is set, and SelectFirstDevice lists the devices afresh afterwards.
        m_removedBoxOpen = true;
        CMessageBoxService::Show(this, QStringLiteral("Currently used Capture device has been removed."),
                                 QStringLiteral("Device removed or unplugged"), MB_OK | MB_ICONERROR);
        m_removedBoxOpen = false;
        SelectFirstDevice();
        return;
    }
    // Input waiting meanwhile is handled by the event loop as soon as this returns.
    if (which == 2 && finished) ReadyStateReset();
}

// Opens the next file of a split capture. While the writer is still busy with the previous one,
// the request is only counted on the engine.
void CCaptureDialog::OnNextFile()
{
    if (!HasGraph()) return;
    if (m_engine->WriterRunning()) {
        ++m_engine->PendingNextFiles();
        return;
    }
    // A file that cannot be opened ends the capture with its reason, rather than capturing into nothing.
    const HRESULT hr = m_engine->StartNextFile();
    if (FAILED(hr)) {
        const QString text = m_engine->ErrorText();
        // The file is not finished here, since it is the opening of the new one that failed.
        ResetCapture(false, text, hr);
        ShowHResultBox(hr, this, QStringLiteral("Error while capturing"), text);
    }
}

// wParam 1 asks for the deck to be stopped along with the capture. If the window is already idle,
// only the watchdog is stopped, so a late or repeated message does no more than that.
void CCaptureDialog::OnCaptureStopped(WPARAM wParam)
{
    if (m_capturing) {
        if (wParam == 1 && m_isVcr && HasGraph()) {
            bool busy = false;
            if (m_engine->Graph()->TransportCommand(ED_MODE_STOP, &busy)) {
                ShowTransportState(GroupStopped);
                BeginTransportPending();
            }
        }
        ReadyStateReset();
    }
    StopTimer(kTimerNoFrames);
}

// The folder part keeps its separator: "/video/tape.avi" gives "/video/". The last backslash is
// preferred over a slash. The reel name shown is the shared one, so it must be stored before this
// is called.
void CCaptureDialog::SetCapturePath(const QString& path)
{
    m_capturePath = path;
    const qsizetype back = path.lastIndexOf(u'\\');
    const qsizetype cut = back >= 0 ? back : path.lastIndexOf(u'/');
    m_captureFolder = cut >= 0 ? path.left(cut + 1) : path;
    m_pathEdit->setText(path);
    m_reelValue->setText(CaptureReelName());
    // These four describe the previous capture and would be misleading beside a new path.
    for (QLabel* l : {m_fileNumber, m_filePath, m_logFile, m_lastError}) l->clear();
}

// Tries the dialog with the reel field first and falls back to the classic picker only if that one
// fails to open. A cancel in either leaves path and reel name as they were.
bool CCaptureDialog::GetCaptureFileName(QString& path)
{
    QString reel = CaptureReelName().left(kReelNameChars);
    QString buffer = path.left(kPickerPathChars);
    bool shown = false, chosen = false;
    if (SUCCEEDED(ShowCaptureFileDialog(this, reel, buffer, shown, chosen))) {
        // Cancelled in a dialog that did open: this must not lead on to the second picker.
        if (!chosen) return false;
        CaptureReelName() = reel;
        path = buffer;
        return true;
    }
    if (!ChooseCaptureFileClassic(this, reel, buffer)) return false;
    CaptureReelName() = reel.left(kReelNameChars).trimmed();
    path = buffer;
    return true;
}

void CCaptureDialog::OnBrowse()
{
    if (m_capturing) return;
    QString path = m_capturePath;
    if (GetCaptureFileName(path)) SetCapturePath(path);
}

// Both pages edit copies of the settings, which are written back only on OK. Only the date and
// time option goes to the live engine at once; the others wait for ApplyOptionsToEngine.
void CCaptureDialog::OnOptions()
{
    if (m_capturing) return;
    COptionsSheet sheet(QStringLiteral("Capture Options"), this);
    sheet.SetTreeMode();
    COptCapture capture;
    COptSplit split;
    LoadCapturePage(capture, *m_settings);
    LoadSplitPage(split, *m_settings);
    sheet.AddPage(&capture);
    sheet.AddPage(&split);
    if (sheet.DoModal() != IDOK) return;
    // Kept from before the pages are saved, as the saving overwrites it.
    const int oldCurTod = m_settings->CapCurTod;
    SaveCapturePage(capture, *m_settings);
    SaveSplitPage(split, *m_settings);
    if (m_engine && m_settings->CapCurTod != oldCurTod) m_engine->SetUseCurrentDateTime(m_settings->CapCurTod != 0);
    // The pages may have changed the same two settings that the window's check boxes show.
    m_useSplitter->setChecked(m_settings->CapSplit != 0);
    m_slave->setChecked(m_settings->CapSlaveCam != 0);
    SaveSettings();
}

// ---- volume and mute

void CCaptureDialog::SetMuteState(int muted)
{
    // Reduced to 0 or 1 so that the comparison with the stored state holds for other nonzero
    // values.
    muted = muted ? 1 : 0;
    if (muted == m_muted) return;
    m_muted = muted;
    m_muteButton->SetAlternateState(m_muted != 0);
}

void CCaptureDialog::OnVolumeMoved(int position)
{
    if (Owner()) Owner()->SetVolumeFromCaptureWindow(position);
}

void CCaptureDialog::OnMute()
{
    m_muted = m_muted ? 0 : 1;
    m_muteButton->SetAlternateState(m_muted != 0);
    if (Owner()) Owner()->SetMuteFromCaptureWindowIfEnabled(m_muted);
}

// ---- device changes

void CCaptureDialog::OnDeviceChange(WPARAM event)
{
    if (m_removedBoxOpen) return;
    if (event == DBT_DEVICEARRIVAL) {
        const int index = m_devices->currentIndex();
        const QString name = index >= 0 ? m_devices->itemText(index) : QString();
        const uint64_t id = index >= 0 && index < int(m_deviceIds.size()) ? m_deviceIds[size_t(index)] : 0;
        // Nothing is selected, so the new device may be the first one: start again from the idle
        // state.
        if (name.isEmpty()) {
            ResetCapture(false, QString(), S_OK);
            SelectFirstDevice();
            return;
        }
        EnumerateDevices();
        // Found by id, since the new device may have shifted the positions and names can repeat.
        for (size_t i = 0; i < m_deviceIds.size(); ++i)
            if (m_deviceIds[i] == id) m_devices->setCurrentIndex(int(i));
    } else if (event == DBT_DEVICEREMOVECOMPLETE) {
        // With an engine the list is kept; the loss of the device in use is reported through
        // OnCaptureGraphEvent.
        if (!m_engine) EnumerateDevices();
    }
}

// ---- layout, painting, keys, closing

void CCaptureDialog::resizeEvent(QResizeEvent* e)
{
    QDialog::resizeEvent(e);
    if (!m_preview || m_createdClientHeight == 0) return;
    const int d = m_createdClientHeight - height();
    m_preview->resize(m_preview->width(), std::max(1, m_createdPreviewHeight - d));
    // Computed from the original tops instead of the current ones, so repeated resizing does not
    // add up errors.
    for (auto& [w, top] : m_childTops) w->move(w->x(), top - d);
    m_preview->update();
    if (HasGraph()) m_engine->Graph()->UpdateVideoPosition();
}

// Fills only the gaps between the controls, which avoids flicker beneath them. The group boxes are
// not cut out because the space inside them needs the background too.
void CCaptureDialog::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    QRegion region(rect());
    for (auto& [w, top] : m_childTops)
        if (w != Item(IDC_VIDEOGROUP) && w != Item(IDC_CAPTUREGROUP)) region -= w->geometry();
    // Cut out separately, as the preview is not among the recorded child tops.
    if (m_preview) region -= m_preview->geometry();
    p.setClipRegion(region);
    p.fillRect(rect(), palette().color(QPalette::Button));
}

void CCaptureDialog::keyPressEvent(QKeyEvent* e)
{
    // Enter and Escape do not close the window.
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter || e->key() == Qt::Key_Escape) {
        e->accept();
        return;
    }
    if (e->key() == Qt::Key_F1) {
        ShowHelpTopic(QStringLiteral("Capture_DV.htm"), this);
        e->accept();
        return;
    }
    QDialog::keyPressEvent(e);
}

// Sees the events of the whole application, so keys are limited to widgets of this window and to
// times without a modal dialog.
bool CCaptureDialog::eventFilter(QObject* watched, QEvent* e)
{
    TakeOverPostedEvent(e);
    if (e->type() == QEvent::KeyPress || e->type() == QEvent::ShortcutOverride) {
        auto* w = qobject_cast<QWidget*>(watched);
        if (w && w->window() == this && !QApplication::activeModalWidget()) {
            auto* key = static_cast<QKeyEvent*>(e);
            if (e->type() == QEvent::ShortcutOverride) {
                // The window's keys are not anyone's shortcut.
                return false;
            }
            // Taken before the focused control sees it, so Space plays or pauses instead of
            // pressing a button.
            if (PreTranslateMessage(key)) return true;
        }
    }
    return QDialog::eventFilter(watched, e);
}

void CCaptureDialog::closeEvent(QCloseEvent* e)
{
    // Qt must not close the window itself: OnClose may refuse, and otherwise hides and deletes it.
    e->ignore();
    OnClose();
}

void CCaptureDialog::OnClose()
{
    if (m_closed) return;
    // The button is disabled for exactly as long as a capture holds the controls, so it serves as
    // the test here.
    if (!m_close->isEnabled()) {
        CMessageBoxService::Show(this,
                                 QStringLiteral("A capture is in progress.\r\n\r\nIf you wish to terminate a capture "
                                                "session, please click the \"Stop Capture\" button first."),
                                 QStringLiteral("Capture is in progress"), MB_OK | MB_ICONERROR);
        return;
    }
    // Set before the teardown: from now on OnWindowMessage drops messages still in the queue, and
    // a second close does nothing.
    m_closed = true;
    StopTimer(kTimerDisk);
    if (m_deviceCookie) {
        vokt::capture::UnsubscribeDeviceChanges(m_deviceCookie);
        m_deviceCookie = 0;
    }
    // The deck has to be stopped while there is still an engine to carry the command; ResetCapture
    // removes it.
    OnDeckStop();
    ResetCapture(true, QString(), S_OK);
    if (Owner()) {
        const QRect r = frameGeometry();
        CProfileStore& p = Owner()->Profile();
        // Frame values, as RestorePlacement expects. A negative position survives the DWORD round
        // trip and is raised to 0 when read.
        p.WriteProfileInt(kOptionsSection, QStringLiteral("RCWx"), DWORD(r.left()));
        p.WriteProfileInt(kOptionsSection, QStringLiteral("RCWy"), DWORD(r.top()));
        p.WriteProfileInt(kOptionsSection, QStringLiteral("RCWh"), DWORD(r.height()));
        Owner()->CaptureWindowClosed(this);
    }
    hide();
    // Deferred because this may be running inside one of the window's own handlers, such as the
    // click on Close.
    deleteLater();
}

bool CCaptureDialog::event(QEvent* e)
{
    if (DispatchWindowMessage(e)) return true;
    return QDialog::event(e);
}

LRESULT CCaptureDialog::OnWindowMessage(UINT msg, WPARAM wParam, LPARAM lParam)
{
    // After closing there is no engine or layout to act on, so late messages are swallowed.
    if (m_closed) return 0;
    switch (msg) {
    case WM_CAPTURE_GRAPHEVENT: OnCaptureGraphEvent(lParam); return 0;
    case WM_CAPTURE_NEXTFILE: OnNextFile(); return 0;
    case WM_CAPTURE_STOPPED: OnCaptureStopped(wParam); return 0;
    case WM_CAPTURE_TRANSPORTMODE: OnTransportMode(long(lParam)); return 0;
    case WM_CAPTURE_RECDATETIME: OnRecDateTime(wParam, lParam); return 0;
    // The 64-bit value travels in two halves, low in wParam and high in lParam. The casts through
    // uint32_t stop a set top bit from spreading into the other half; 5 and 1 give 4294967301.
    case WM_CAPTURE_DURATION: OnDuration(uint64_t(uint32_t(wParam)) | uint64_t(uint32_t(lParam)) << 32); return 0;
    case WM_CAPTURE_FRAMES: OnFrames(uint64_t(uint32_t(wParam)) | uint64_t(uint32_t(lParam)) << 32); return 0;
    case WM_DEVICECHANGE: OnDeviceChange(wParam); return 0;
    case WM_COMMANDHELP: ShowHelpTopic(QStringLiteral("Capture_DV.htm"), this); return 0;
    default: return 0;
    }
}

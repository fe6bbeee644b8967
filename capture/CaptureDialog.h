#pragma once
// CCaptureDialog: the "Capture DV" window. It lists the DV devices, shows the live picture, drives the
// deck, starts, pauses, splits and stops a capture, asks for the capture file and reel name, opens the
// capture options, and keeps the status of the device, tape, capture and disk current. It holds at most
// one CCaptureEngine, built for the device chosen in its list. Modeless, top level, one at a time; it
// deletes itself once closed. User-interface thread only.
#include <QDialog>
#include <QPointer>
#include <QString>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "controls/DialogControls.h"
#include "options/AppSettings.h"
#include "platform/WindowMessages.h"

class CCaptureEngine;
class CHoverButton;
class CNoFlickerStatic;
class ICaptureOwner;
class CVRWindow;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QSlider;
class QTimer;
class QKeyEvent;

constexpr UINT WM_DEVICECHANGE = 0x0219;
constexpr WPARAM DBT_DEVICEARRIVAL = 0x8000;
constexpr WPARAM DBT_DEVICEREMOVECOMPLETE = 0x8004;

class CCaptureDialog : public QDialog, public CMessageTarget {
    Q_OBJECT
public:
    // Control ids (the children carry them as their object names).
    enum : int {
        IDC_PREVIEW = 1001,
        IDC_TIMECODE = 1010, IDC_DATETIME = 1011, IDC_MODE = 1012, IDC_SIGNAL = 1013, IDC_DROPPED = 1014,
        IDC_DURATION = 1016,
        IDC_REEL = 1087, IDC_FREESPACE = 1089,
        IDC_LOGFILE = 1158, IDC_CLOSE = 1160, IDC_LASTERROR = 1161, IDC_HELP = 1162,
        IDC_DEVICE = 1176, IDC_CAPTURE = 1180, IDC_SPLITNOW = 1181, IDC_BUFFER = 1182, IDC_PAUSE = 1183,
        IDC_REFRESH = 1184, IDC_PLAY = 1185, IDC_STOP = 1186, IDC_PATH = 1187, IDC_BROWSE = 1188,
        IDC_DECKPAUSE = 1189, IDC_REWIND = 1190, IDC_FASTFORWARD = 1191, IDC_FRAMEBACK = 1192,
        IDC_FRAMEFORWARD = 1193, IDC_OPTIONS = 1195, IDC_PLAYREVERSE = 1199, IDC_PLAYFORWARD = 1200,
        IDC_VIDEOGROUP = 1201, IDC_CAPTUREGROUP = 1202,
        IDC_FILENUMBER = 1206, IDC_FILEPATH = 1208, IDC_VOLUME = 1210, IDC_MUTE = 1211,
        IDC_USESPLITTER = 1221, IDC_SLAVE = 1222,
    };
    // Timers.
    enum : int { kTimerBuffer = 4, kTimerNoFrames = 5, kTimerDevice = 6, kTimerDisk = 7, kTimerTimecode = 8,
                 kTimerPending = 9 };
    // Display groups of the deck's transport mode.
    enum TransportGroup { GroupPlay, GroupPause, GroupWind, GroupRewind, GroupForwardPlay, GroupReversePlay,
                          GroupStopped };
    static TransportGroup GroupOfMode(long mode);

    // The space available to the user in a folder; false when it cannot be read.
    using FreeSpaceFunction = std::function<bool(const QString& folder, uint64_t* bytes)>;
    static void SetFreeSpaceFunction(FreeSpaceFunction f); // empty: the file system's own figure
    static bool AvailableDiskSpace(const QString& folder, uint64_t* bytes);

    // mainWindow: the owner of the settings, the mixer and the window pointer (may be null in tests).
    explicit CCaptureDialog(ICaptureOwner* owner);
    ~CCaptureDialog() override;

    // Before Create: the settings record, and the volume range of the main window's mixer (maximum 0:
    // no mixer). Settings are read from and written to the main window's profile.
    void SetAppSettings(AppSettings* settings) { m_settings = settings; }
    void SetVolumeRange(int minimum, int maximum)
    {
        m_volumeMin = minimum;
        m_volumeMax = maximum;
    }
    // Builds the window and opens it; false when it could not be made.
    bool Create();

    // The main window's side of the mixer mirror.
    void SetMuteState(int muted);
    int MuteState() const { return m_muted; }
    QSlider* VolumeSlider() const { return m_volume; }

    // ---- capture
    void OnCapture();
    void OnPause();
    void OnSplitNow();
    void OnUseSplitter();
    void OnSlaveToCamera();
    void OnOptions();
    void OnBrowse();
    void OnRefresh();
    void OnSelectDevice();
    void OnMute();
    void OnVolumeMoved(int position);
    void OnClose();
    void StopCaptureIfRunning();
    int EnumerateDevices();
    bool BuildCaptureGraph(int index, bool quiet);
    void SelectFirstDevice();
    void ResetCapture(bool finishFile, const QString& errorText, HRESULT hr);
    // Sets the capture path as "Browse" does after OK (tests, and the dialog's own result).
    void SetCapturePath(const QString& path);

    // ---- status and deck
    void OnDeckPlay();
    void OnDeckPause();
    void OnDeckStop();
    void OnDeckRewind();
    void OnDeckFastForward();
    void OnDeckPlayReverse();
    void OnDeckPlayForward();
    void OnDeckFrameBack();
    void OnDeckFrameForward();
    // The window's keys before any child sees them; true when consumed.
    bool PreTranslateMessage(QKeyEvent* key);
    void OnTimer(int id);
    void OnTransportMode(long mode);
    void OnRecDateTime(WPARAM time, LPARAM date);
    void OnDuration(uint64_t seconds);
    void OnFrames(uint64_t dropped);
    void DisableTransportButtons();
    void EnableTransportButtons(bool force);
    void EnableTransportForDeck();
    void ShowTransportState(TransportGroup group);

    // ---- state the tests read
    CCaptureEngine* Engine() const { return m_engine.get(); }
    QWidget* Item(int id) const;
    CHoverButton* DeckButton(int id) const;
    bool IsCapturing() const { return m_capturing; }
    bool IsPaused() const { return m_paused; }
    bool IsVcr() const { return m_isVcr; }
    bool IsTransportPending() const { return m_transportPending; }
    long CurrentMode() const { return m_mode; }
    long PreviousMode() const { return m_prevMode; }
    QString CapturePath() const { return m_capturePath; }
    QString CaptureFolder() const { return m_captureFolder; }
    int TimerId(int id) const; // the id while running, 0 when stopped
    const std::vector<uint64_t>& DeviceIds() const { return m_deviceIds; }

protected:
    LRESULT OnWindowMessage(UINT msg, WPARAM wParam, LPARAM lParam) override;
    bool event(QEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void reject() override {}
    void resizeEvent(QResizeEvent* e) override;
    void paintEvent(QPaintEvent* e) override;

private:
    void BuildControls();
    void OnInitDialog();
    void RestorePlacement();
    void LayoutTransportButtons();
    void ApplyOptionsToEngine();
    int64_t DurationLimit() const;
    void ReadyStateReset();
    // The capture's "Pause" button shows "Pause" or (paused) "Resume", and is read as pausing the capture.
    void SetPauseCaption(bool paused);
    void StartTimer(int id);
    void StopTimer(int id);
    void StopEngineTimers();
    void ResetWatchdog();
    bool GetCaptureFileName(QString& path);
    void OnCaptureGraphEvent(LPARAM which);
    void OnNextFile();
    void OnCaptureStopped(WPARAM wParam);
    void OnDeviceChange(WPARAM event);
    // One deck button: stops a capture first (except Play), sends the mode, shows its group.
    void DeckCommand(long mode, bool stopsCapture, int group, bool frameStep);
    void BeginTransportPending();
    void OnTimerNoFrames();
    void OnTimerDevice();
    void OnTimerDisk();
    void OnTimerTimecode();
    void SetValue(CNoFlickerStatic* field, const QString& text);
    void SaveSettings();
    bool HasGraph() const;

    // Null once the owner's object is gone.
    ICaptureOwner* Owner() const { return m_ownerAlive ? m_owner : nullptr; }
    ICaptureOwner* m_owner = nullptr;
    QPointer<QObject> m_ownerAlive;
    AppSettings* m_settings = nullptr;
    AppSettings m_ownSettings; // used when no record was given
    int m_volumeMin = 0, m_volumeMax = 0;
    int m_muted = 0;
    std::unique_ptr<CCaptureEngine> m_engine;
    std::vector<uint64_t> m_deviceIds;
    QString m_capturePath, m_captureFolder;
    bool m_capturing = false, m_paused = false, m_isVcr = false, m_transportPending = false;
    bool m_ignoreFirstSlave = true, m_removedBoxOpen = false, m_closed = false;
    long m_mode = 4297, m_prevMode = 4297;
    uint32_t m_lastTimecode = 0;
    int64_t m_lastFreeMb = -1;
    WPARAM m_lastRecTime = WPARAM(-2);
    int64_t m_watchFrames = 0;
    int m_watchSeconds = 0;
    std::map<int, QTimer*> m_timers;
    int m_deviceCookie = 0;
    QSize m_createdSize;
    int m_createdClientHeight = 0, m_createdPreviewHeight = 0;
    std::map<QWidget*, int> m_childTops;
    CDialogControls m_controls{this};

    CVRWindow* m_preview = nullptr;
    QComboBox* m_devices = nullptr;
    CNoFlickerStatic *m_modeValue = nullptr, *m_signalValue = nullptr, *m_timecodeValue = nullptr,
                     *m_dateTimeValue = nullptr, *m_durationValue = nullptr, *m_droppedValue = nullptr;
    std::map<int, CHoverButton*> m_deckButtons;
    CHoverButton* m_muteButton = nullptr;
    QSlider* m_volume = nullptr;
    QLineEdit* m_pathEdit = nullptr;
    QLabel *m_reelValue = nullptr, *m_freeValue = nullptr, *m_fileNumber = nullptr, *m_filePath = nullptr,
           *m_logFile = nullptr, *m_lastError = nullptr;
    QCheckBox *m_useSplitter = nullptr, *m_slave = nullptr;
    QPushButton *m_capture = nullptr, *m_pause = nullptr, *m_splitNow = nullptr, *m_options = nullptr,
                *m_browse = nullptr, *m_close = nullptr, *m_refresh = nullptr, *m_help = nullptr;
    QProgressBar* m_buffer = nullptr;
};

#pragma once
// The program's one main window: video, metadata panel, position slider, player buttons and volume;
// it owns the settings record and the modeless batch, capture and map windows.
#include <QMainWindow>
#include <QPointer>
#include <QStringList>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>

#include "options/AppSettings.h"
#include "app/MainJob.h"
#include "app/SpeakerVolume.h"
#include "app/WindowLayout.h"
#include "batch/BatchOwner.h"
#include "capture/CaptureOwner.h"
#include "controls/PaintPump.h"
#include "dv/DVFile.h"
#include "platform/WindowMessages.h"

class CDVPlayerGraph;
class CMP4PlayerGraph;
class CAVCPlayerGraph;
class CM2TPlayerGraph;
class CPlayerGraph;
class CPSPlayerGraph;
class CGraphHolder;
class CProfileStore;
class CProgressWnd;
class CMapDialog;
class CVRWindow;
struct BurnInRequest;
class CHoverButton;
class CNiceSliderCtrl;
class QSlider;
class QMenu;
class QAction;
class QTimer;
class QEventLoop;

// Messages of the main window.
constexpr UINT WM_OPENFILE = WM_APP + 0xA;
constexpr UINT WM_OPENCMDLINEFILE = WM_APP + 0xB;
// Player graph notifications, one per family.
constexpr UINT WM_GRAPHNOTIFY_DV = WM_APP + 1;
constexpr UINT WM_GRAPHNOTIFY_M2T = WM_APP + 2;
constexpr UINT WM_GRAPHNOTIFY_AVC = WM_APP + 3;
constexpr UINT WM_GRAPHNOTIFY_PS = WM_APP + 4;
constexpr UINT WM_GRAPHNOTIFY_MP4 = WM_APP + 5;
// The ends of background jobs: graph jobs and worker jobs.
constexpr UINT WM_GRAPHJOB_DONE = WM_APP + 6;
constexpr UINT WM_WORKERJOB_DONE = WM_APP + 7;

// Timers of the main window.
constexpr UINT IDT_POSITION = 1;
constexpr UINT IDT_JOBPOLL = 3;
constexpr UINT IDT_SCRUB = 4;
constexpr UINT IDT_OPENSETTLE = 5;

// Menu and control identifiers.
enum : int {
    IDM_ABOUTBOX = 16,
    ID_FILE_OPEN = 57601,
    ID_FILE_CLOSE = 57602,
    ID_FILE_MRU_FILE1 = 57616,
    ID_APP_EXIT = 32773,
    ID_APP_ABOUT = 32774,
    ID_TOOLS_OPTIONS = 32775,
    ID_BURN_METADATA = 32778,
    ID_OPEN_ACCEL = 32779,
    ID_EXPORT_METADATA = 32781,
    ID_SPLIT_DV = 32783,
    ID_MODIFY_DV = 32786,
    ID_CONVERT_TYPE1 = 32792,
    ID_CONVERT_TYPE2 = 32793,
    ID_CONVERT_RAW = 32794,
    ID_PLAY_PAUSE = 32797,
    ID_PLAY_STOP = 32798,
    ID_FWD_FRAME = 32799,
    ID_BACK_FRAME = 32800,
    ID_FWD_SEC = 32801,
    ID_BACK_SEC = 32802,
    ID_FWD_MIN = 32803,
    ID_BACK_MIN = 32804,
    ID_EXTRACT_AUDIO = 32807,
    ID_NEXT_SCENE = 32808,
    ID_PREV_SCENE = 32809,
    ID_BATCH = 32812,
    ID_DIRECT_BURN_METADATA = 32816,
    ID_DIRECT_MODIFY_DV = 32817,
    ID_PROPERTIES = 32818,
    ID_ONLINE_HELP = 32821,
    ID_CAPTURE = 32822,
    ID_EXPORT_SUBTITLES = 32825,
    ID_DISPLAY_MAP = 32828,
    ID_EXPORT_GPS = 32829,
    ID_FIX_ASPECT = 32830,
    ID_BURN_TIMESTAMP = 32831,
    ID_DIRECT_BURN_TIMESTAMP = 32834,
    ID_BROWSER_MAP = 32835,
    ID_SAVE_IMAGE_TS = 32836,
    ID_SAVE_IMAGE_META = 32837,
    ID_SAVE_IMAGE_ONLY = 32838,
    ID_COPY_IMAGE_TS = 32840,
    ID_COPY_IMAGE_META = 32841,
    ID_COPY_IMAGE_ONLY = 32842,
    IDC_VIDEO_WINDOW = 1001,
    IDC_META_WINDOW = 1002,
    IDC_POSITION_SLIDER = 1003,
    IDC_PLAY = 1004,
    IDC_PAUSE = 1005,
    IDC_STOP = 1006,
    IDC_FRAME_FORWARD = 1007,
    IDC_FRAME_BACK = 1008,
    IDC_NEXT_SCENE = 1009,
    IDC_PREV_SCENE = 1010,
    IDC_MUTE = 1011,
    IDC_VOLUME_SLIDER = 1207,
};

// The player-graph family of the open file (0 when none).
enum GraphKind : int {
    GraphKindNone = 0,
    GraphKindDVAvi = 1,
    GraphKindRawDV = 2,
    GraphKindHdv1080 = 3,
    GraphKindHdv720 = 4,
    GraphKindAvchd = 5,
    GraphKindMpeg2PS = 6,
    GraphKindMp4 = 7,
    GraphKindDVInMp4 = 8,
};

// The transport-stream probe of the HDV opener on bytes read from the start of a file (at most
// kHdvProbeBytes are looked at): which HDV streams the packets carry. False when the bytes are no
// transport stream it could read.
constexpr size_t kHdvProbeBytes = 2097152;
bool ProbeHdvTransportBytes(std::span<const uint8_t> bytes, bool& video, bool& audio, bool& aux, bool& is720);

// Shows the wait cursor until the scope ends.
class CWaitCursor {
public:
    CWaitCursor();
    ~CWaitCursor();
    CWaitCursor(const CWaitCursor&) = delete;
    CWaitCursor& operator=(const CWaitCursor&) = delete;
};

// The native size of the picture the secondary (metadata) renderer of a player shows.
bool MetaNativeSize(const CGraphHolder& holder, LONG& width, LONG& height);

class CVOKTDlg;
// Makes the batch window (a top-level window) for File > Batch Processing; null: not available.
void SetBatchWindowFactory(std::function<QWidget*(CVOKTDlg&, AppSettings&)> factory);
// The process-wide main window, set while one exists.
CVOKTDlg* MainDlg();

class CVOKTDlg : public QMainWindow, public CMessageTarget, public ICaptureOwner, public IBatchOwner {
    Q_OBJECT
public:
    // ---- what the batch window asks of the main window (app/VOKTDlgMenus.cpp)
    AppSettings& BatchSettings() override { return m_Settings; }
    CProfileStore& BatchProfile() override { return m_profile; }
    void SetTaskbarNoProgress() override;
    void BatchWindowClosed(QWidget* window) override;
    HRESULT ShowBatchAddFilesDialog(QWidget* owner, QStringList& paths, bool& shown, bool& chosen) override;
    bool ShowOpenFilesDialogClassic(QWidget* owner, QStringList& paths) override;
    HRESULT PickFolder(QWidget* owner, QString& path, bool& shown, bool& chosen) override;
    bool BrowseForFolder(const QString& startFolder, QString& path, QWidget* owner) override;
    bool SelectAspectRatio(QWidget* owner, bool& to16x9) override;
    // args: the command-line arguments without the program name.
    CVOKTDlg(CProfileStore& profile, const QStringList& args = {}, QWidget* parent = nullptr);
    ~CVOKTDlg() override;

    // Initialises the window as the program starts; false when the program cannot run (the message was shown).
    bool OnInitDialog();
    // Initialises, shows the window and runs until it closes. 0 when initialisation failed, else IDOK.
    int DoModal();

    AppSettings& Settings() override { return m_Settings; }
    // The model of the open file (no file open while its handle is empty).
    CDVFile& FileModel() { return m_DVFile; }
    CProfileStore& Profile() override { return m_profile; }
    void LoadSettings();
    void SaveSettings() override;

    // Screen size used to place the window; by default the primary screen's available area.
    void SetScreenSizeForLayout(QSize size) { m_screenOverride = size; }
    QSize ScreenSize() const;

    void FitWindowToVideo(int width, int height, bool exact);
    void LayoutControls();
    const ControlLayout& CurrentLayout() const { return m_layout; }
    QSize ClientSize() const;
    QSize NonClientSize() const;

    // Timers.
    void StartPositionTimer();
    void StopPositionTimer();
    void StartJobPollTimer();
    void StopJobPollTimer();
    void StartScrubTimer(int periodMs, int ticks);
    void StartScrubTimer();
    void StopScrubTimer();
    void StartOpenSettleTimer();
    void StopOpenSettleTimer();
    // Id of a running timer (its own id), 0 when stopped; its period in milliseconds.
    UINT TimerId(UINT id) const;
    int TimerPeriod(UINT id) const;
    int ScrubTickCount() const { return m_scrubTicks; }
    int JobPollStallCount() const { return m_jobPollStall; }
    int JobPollStallTicks() const { return m_jobPollStallTicks; }

    // Modeless windows: the main window refuses to close while a batch or capture window is open.
    void SetBatchWindow(QWidget* w) { m_pBatchWnd = w; }
    void SetCaptureWindow(QWidget* w) { m_pCaptureWnd = w; }
    void SetMapWindow(QWidget* w) { m_pMapWnd = w; }
    void SetProgressWindow(CProgressWnd* w);
    QWidget* BatchWindow() const { return m_pBatchWnd; }
    QWidget* CaptureWindow() const { return m_pCaptureWnd; }
    QWidget* MapWindow() const { return m_pMapWnd; }
    CProgressWnd* ProgressWindow() const;

    // The close handling; false when the close was refused.
    bool OnClose();
    void OnExit() { close(); }
    void ReleasePlayerGraphs();

    // Menu and button state.
    void SetNoFileMenuState();
    void ResetPlayerControls();
    QAction* CommandAction(int id) const;
    QMenu* SaveImageMenu() const { return m_saveImageMenu; }
    QMenu* CopyImageMenu() const { return m_copyImageMenu; }
    void UpdateRecentFileMenu(const QStringList& files);

    CVRWindow* VideoWindow() const { return m_videoWnd; }
    // The command line's player while it waits for its open to take it.
    CPlayerGraph *PreparedPlayer() const { return m_prepared.graph; }
    CVRWindow* MetaWindow() const { return m_metaWnd; }
    // The texts of the metadata panel on screen, as its player drew them (empty without a player).
    QStringList MetaPanelTexts() const;
    CNiceSliderCtrl* PositionSlider() const { return m_positionSlider; }
    QSlider* VolumeSlider() const { return m_volumeSlider; }
    CHoverButton* Button(int index) const { return m_buttons[size_t(index)]; }

    int OsGeneration() const { return m_osGeneration; }
    int RendererMask() const { return m_rendererMask; }
    bool IsInitialised() const { return m_initialised; }
    QString PathToOpen() const { return m_pathToOpen; }

    // The player state the keys and commands test.
    bool HasPlayer() const { return m_graphKind != GraphKindNone; }
    bool IsPlayerReady() const { return HasPlayer() && m_controlsReady; }
    bool IsGpsFamily() const
    {
        return m_graphKind == GraphKindAvchd || m_graphKind == GraphKindMpeg2PS || m_graphKind == GraphKindMp4;
    }
    bool IsPlaying() const { return m_playing; }
    bool AreControlsReady() const { return m_controlsReady; }

    // ---- the open file (written by the open road)
    GraphKind GetGraphKind() const { return m_graphKind; }
    DVFileType FileType() const { return m_fileType; }
    uint32_t StreamCode() const { return m_streamCode; }
    bool HasLocation() const { return m_locationFlag; }
    bool HasFixedLocation() const { return m_fixedLocationFlag; }
    QString OpenPath() const { return m_openPath; }
    QString OpenName() const { return m_openName; }
    QSize VideoSize() const { return {m_videoWidth, m_videoHeight}; }
    // Chooses a media file for File>Open into the requested path and name; false when cancelled.
    bool ChooseMediaFile();
    // Sets the path an open command asks for (and its file-name part).
    void SetRequestedPath(const QString& path);
    // Opens the requested path; fromList true does not add it to the recent-file list. 0, or E_FAIL when
    // a family opener failed after closing the previous file.
    int OpenMediaFileFrom(bool fromList) { return OpenMediaFile(fromList ? 1 : 0); }
    // Reads a transport stream's first packets: which HDV streams it holds. False when unreadable.
    static bool ProbeHdvTransportStream(const QString& path, bool& video, bool& audio, bool& aux, bool& is720);

    // ---- menu, buttons and title for the state of the open file and the transport
    void DisablePlayerControls();
    void ShowPlayingState();
    void ShowPausedState();
    void ShowStoppedState();
    void SetOpenFileMenuState();
    void SetSceneTicks();
    // Whether a popup or item is switched on (for the state tables).
    bool IsCommandEnabled(int id) const;
    QMenu* ConvertMenu() const { return m_convertMenu; }
    QMenu* DirectMenu() const { return m_directMenu; }

    // ---- the player graph of the open file (DV family), null when none
    CDVPlayerGraph* DVGraph() const { return m_pDVGraph; }
    // The player graph of the open file, whatever its family; null when none.
    CPlayerGraph* Player() const;
    // True while a player graph with a renderer is open.
    bool HasActiveGraph() const;
    // Copies the player's current frame into the position slider.
    void UpdateSliderPosition();
    // Gives the renderers the rectangles of their windows (after a layout).
    void PlaceVideoRenderers();
    // Around an options change or a job on the open DV file: the player's state and position are kept,
    // the graph released, and later rebuilt for the same file in the same state. 0, or E_FAIL after a
    // build failure (the file is then closed).
    void TearDownDVPlayer();
    int RebuildDVPlayer();

    // ---- MPEG-2 program-stream family (app/VOKTDlgPS.cpp)
    // The program-stream player graph of the open file, null when none.
    CPSPlayerGraph* PSGraph() const { return m_pPSGraph; }
    // Options changed while a program stream is open: the display settings go into the graph, which shows
    // the paused frame again; a renderer change rebuilds its renderers (false when it cannot use the kind).
    void RecuePS();
    bool ResetRendererPS(int renderer);
    // The map window's side of the player: the overlay's point feed (null detaches) and the position text.
    void AttachMapToPS(QWidget* map);
    bool GetPSGpsPositionText(QString& text);
    // ---- MP4/MOV family (app/VOKTDlgMP4.cpp)
    // The MP4/MOV player graph of the open file, null when none.
    CMP4PlayerGraph* MP4Graph() const { return m_pMP4Graph; }
    bool CheckMpeg4Decoder() override;
    bool CheckAacDecoder() override;
    // ---- AVCHD: the player graph of the open clip, null when none
    CAVCPlayerGraph* AVCGraph() const { return m_pAVCGraph; }

    // ---- File > Capture DV (app/VOKTDlgCapture.cpp): opens the capture window, or raises the open one.
    void OnCaptureDV();
    // The capture window's Mute button: the main window's flag, button and the mixer follow it.
    void SetMuteFromCaptureWindow(int muted);
    // What the capture window asks of its owner.
    QObject* CaptureOwnerObject() override { return this; }
    bool CaptureOwnerVolume(int& position) const override;
    void SetVolumeFromCaptureWindow(int position) override;
    void SetMuteFromCaptureWindowIfEnabled(int muted) override;
    void CaptureWindowClosed(QWidget* window) override;
    // The capture window's volume slider and Mute button follow the main window's.
    void MirrorVolumeToCaptureWindow();
    void MirrorMuteToCaptureWindow();

    // ---- speaker volume and mute
    CSpeakerMixer* Mixer() const { return m_mixer.get(); }
    int MuteState() const override { return m_muteState; }
    void OnMuteButton();
    LRESULT OnMixerControlChange(HMIXER mixer, uint32_t controlId);

    // The system generation from its version: 0 before Vista, 1 Vista, 2 Windows 7, 3 Windows 8 and 8.1, 4 later.
    static int OsGenerationFromVersion(int major, int minor);
    // Finds which renderers exist; the bits of kRendererMask*.
    static int ProbeRenderers();
    // True when the program's own decoder of that class can be made.
    static bool CanCreateOwnCodecFilter(const GUID& clsid);

    // After an options change: the display settings into the open player, which shows its paused frame
    // again; and a renderer change (false when the open player could not use the new kind).
    virtual void Recue();
    virtual bool ResetRenderer(int renderer);

    // ---- HDV (VOKTDlgM2T.cpp)
    CM2TPlayerGraph* M2TGraph() const { return m_pM2TGraph; }

    // ---- Options and the tools' confirmation sheets (VOKTDlgOptions.cpp)
    // Tools > Options: every option page in one sheet; after OK the changes reach the open file and are saved.
    void OnOptions();
    // The scene-break mask into the file model; the scene map and slider ticks of a scanned file follow.
    void SetSceneDetect(int mask) override;
    // The confirmation sheets of the tools: true after OK, with the settings copied back and saved.
    // Burn-in to an output file (direct false) or into the open DV file itself (direct true, no Output page).
    bool ConfirmBurnInSettings(bool timeStamp, bool direct);
    // Metadata export (the Export Metadata page, with Scenes for DV files) or subtitle export.
    bool ConfirmExportSettings(bool subtitles);
    bool ConfirmSplitSheet();
    bool ConfirmModifySheet();

    // The key handling of the window; true when the key was used or swallowed.
    bool HandleKeyDown(int key, Qt::KeyboardModifiers mods);
    bool HandleKeyUp(int key);

    // ---- background jobs (VOKTDlgJobs.cpp): one slot per job kind, at most one job at a time
    CMainJob* Job(JobSlot slot) const { return m_jobSlots[size_t(slot)].get(); }
    void SetJob(JobSlot slot, std::unique_ptr<CMainJob> job) { m_jobSlots[size_t(slot)] = std::move(job); }
    bool HasJob() const;
    // The 100 % mark of the poll, in the unit of the running job's progress value.
    void SetJobTotal(int64_t total) { m_jobTotal = total; }
    int64_t JobTotal() const { return m_jobTotal; }
    void OnJobPollTick();
    void OnGraphJobDone(WPARAM wParam, LPARAM lParam);
    void OnWorkerJobDone(WPARAM wParam, LPARAM lParam);
    void KillJobPollTimer();
    // Ends the progress window's modal state and deletes it.
    void DestroyProgressWindow();
    // A new modal progress window with the title and text.
    CProgressWnd* OpenProgressWindow(const QString& title, const QString& text);
    // The failing step, its result code's text, under the caption.
    void ShowHResultError(const QString& text, HRESULT hr, const QString& caption);
    // The DV player lets go of the open file for a job on it, and comes back in the same state.
    void SuspendDVPlayer();
    int ResumeDVPlayer();

    // ---- the DV tools (VOKTDlgDVTools.cpp)
    void OnSplitDVFile();
    void OnModifyDVMetadata();
    void OnModifyDVMetadataDirect();
    void OnConvertToType1();
    void OnConvertToType2();
    void OnConvertToRawDV();
    void ConvertAviType(int32_t target);
    void ConvertRawDVToAvi(int32_t target);
    void ConvertAviToRawDV();
    bool HasModifyItems() const;
    // The date and time at the end of a file name ("yy-mm-dd hh.mm.ss" or "yy-mm-dd"), as year (two
    // digits), month, day, hours, minutes, seconds; false when it has neither or a value is out of range.
    static bool DateTimeFromFileName(const QString& name, std::array<int32_t, 6>& values);
    // The output paths of the running jobs.
    QString JobOutputPath() const { return m_jobOutputPath; }
    QString ModifyOutputPath() const { return m_modifyOutputPath; }

    // ---- checks before a tool starts, and the small commands (VOKTDlgChecks.cpp)
    // True when no logo is burned in or its file is named; else the box (owner: null is this window).
    bool CheckLogoImage(QWidget* owner = nullptr) override;
    // False when the date and time are adjusted and the user declines to go on.
    bool WarnAdjustedDateTime();
    // False only when a standard-definition resize that does not suit the frame rate (average frame
    // duration in 100 ns units) was declined.
    bool CheckResizeDimensions(int width, int height, int64_t frameDuration);
    // True for code 0; else the logo loader's error box and false.
    bool ReportLogoError(DWORD code, const QString& path);
    static QString LogoErrorText(DWORD code, const QString& path);
    void SetTaskbarProgress(int64_t completed) override;
    void OnAbout();
    void OnOnlineHelp();
    void OnBatchProcessing();
    // The first of the dropped files is opened; a folder or an unreadable path is ignored.
    void OnDropFiles(const QStringList& paths);
    // ---- the tools (VOKTDlgBurnIn*.cpp, VOKTDlgExport.cpp)
    void OnBurnInMetadata() { BurnIn(false); }
    void OnBurnInTimeStamp() { BurnIn(true); }
    void OnBurnInMetadataDirect() { BurnInDirect(false); }
    void OnBurnInTimeStampDirect() { BurnInDirect(true); }
    void BurnIn(bool timeStamp);
    void BurnInDirect(bool timeStamp);
    void OnExportCommand(int id);
    void OnExtractAudio();
    void OnFixAspectRatio();
    // The frame on screen saved or copied: 1 with the time stamp, 2 with the metadata, 3 as it is.
    void SaveImage(int mode);
    void CopyImage(int mode);
    // Draws the burned items (or the time stamp) of the frame on screen into its still picture (rows from
    // the bottom up); true when drawn, and for the families whose stills are taken as they are.
    bool BurnInStillFrame(bool timeStamp, uint8_t* bits, int width, int height, int bitCount);
    bool BurnInStillFrameDV(bool timeStamp, uint8_t* bits, int width, int height, int bitCount);
    bool BurnInStillFrameMP4(bool timeStamp, uint8_t* bits, int width, int height, int bitCount);
    bool BurnInStillFrameM2T(bool timeStamp, uint8_t* bits, int width, int height, int bitCount);
    bool BurnInStillFrameAVC(bool timeStamp, uint8_t* bits, int width, int height, int bitCount);
    bool BurnInStillFramePS(bool timeStamp, uint8_t* bits, int width, int height, int bitCount);
    // The burn-in set-up of each family (its own file): with a request it creates, configures, builds and
    // starts the job (true when started); without one it answers whether the family has the job (false
    // after saying it has not).
    using BurnInStarter = bool (CVOKTDlg::*)(const BurnInRequest*);
    static BurnInStarter BurnInStarterFor(GraphKind kind);
    bool StartBurnInDV(const BurnInRequest* r);
    bool StartBurnInDVMov(const BurnInRequest* r);
    bool StartBurnInM2T(const BurnInRequest* r);
    bool StartBurnInAVC(const BurnInRequest* r);
    bool StartBurnInPS(const BurnInRequest* r);
    bool StartBurnInMP4(const BurnInRequest* r);
    bool StartDVFamilyBurnIn(const BurnInRequest& r, bool movie);
    bool ReportMissingMp4Decoder(int32_t missing);
    QString BurnInOutputPath() const { return m_burnInOutputPath; }
    QString ConversionOutputPath() const { return m_conversionOutputPath; }

signals:
    // A recent-file entry was chosen from the menu.
    void RecentFileChosen(const QString& path);

protected:
    // Playback and tools that the open road, the player control and the tool commands provide.
    // Their bodies here only do what needs no open file.
    virtual void Play();
    virtual void Pause();
    virtual void Stop();
    virtual void StepFrames(int64_t count);
    virtual void JumpTime(int64_t seconds);
    virtual void OnNextScene();
    virtual void OnPrevScene();
    virtual void OnDisplayMap();
    virtual void OnBrowserMap();
    // The map window: told of each open file, cleared by Close, detached when it closes.
    void GiveMapTheOpenFile();
    void ClearMapPage();
    void OnMapClosed();
    CMapDialog* MapDialog() const;
    // The open player's side of the map: its overlay posts positions to the window (null stops it), and
    // gives the position at the playback point as "%.5f,%.5f".
    virtual void AttachMapToPlayer(QWidget* map);
    virtual bool GetPlayerGpsPositionText(QString& text);
    // File > Properties (VOKTDlgProperties.cpp).
    void OnProperties();
    virtual void OnFileOpen();
    virtual int OpenMediaFile(int flag);
    virtual void CloseFile();
    virtual void OnTimer(UINT id);
    // Every menu command goes here.
    virtual void OnCommand(int id);

    // The confirmation of the tools' settings before a run, on the settings' own option pages; true goes on
    // with what the user confirmed.
    virtual bool ConfirmSplitSettings();
    virtual bool ConfirmModifySettings(bool direct);
    // The burn-in and export confirmations (the option sheets by default).
    virtual bool ConfirmBurnIn(bool timeStamp, bool direct) { return ConfirmBurnInSettings(timeStamp, direct); }
    virtual bool ConfirmExport(bool subtitles) { return ConfirmExportSettings(subtitles); }
    // Both scene steps.
    void StepToScene(bool next);
    // Asks before an existing output is replaced; false ends the command.
    bool ConfirmOverwrite(const QString& output);

    // Start-up steps kept apart because other parts of the program fill them.
    virtual void AutoSelectDecoders();
    virtual void InitMixerControls();
    virtual void HandDisplaySettingsToFileModel();

    LRESULT OnWindowMessage(UINT msg, WPARAM wParam, LPARAM lParam) override;
    // The player's messages: scroll bars, mixer changes and graph notifications.
    LRESULT OnPlayerMessage(UINT msg, WPARAM wParam, LPARAM lParam);
    void OnHScroll(int code, int position, QObject* scrollBar);
    void OnVolumeSliderChanged();

    // The family openers: 0, or E_FAIL after a failure once the previous file was closed.
    int OpenDVFile(bool fromList, GraphKind kind, DVFileType type, uint32_t streamCode);
    int OpenM2TFile(bool fromList, GraphKind kind, DVFileType type, uint32_t streamCode);
    int OpenAVCFile(bool fromList, GraphKind kind, DVFileType type, uint32_t streamCode, bool location);
    int OpenPSFile(bool fromList, GraphKind kind, DVFileType type, uint32_t streamCode, bool location);
    int OpenMP4File(bool fromList, GraphKind kind, DVFileType type, uint32_t streamCode, bool location,
                    bool fixedLocation);
    // What every opener does before its family's graph is made: close the previous file, take the
    // requested path, store the kind.
    void BeginOpen(GraphKind kind, DVFileType type, uint32_t streamCode, bool location, bool fixedLocation);
    // Shows the missing-decoder box of a decoder choice that names no decoder; true when one is chosen.
    bool CheckDecoder(const CodecChoice& choice, int32_t missing);
    bool CheckMpeg2Decoder() override;
    bool CheckAvcDecoder() override;
    bool CheckAc3Decoder() override;
    void AddToRecentFiles(const QString& path);
    void DeleteDVGraph();
    HRESULT CreateDVGraph();
    void FitToDVVideo();
    // Takes the video size (when read), the native picture and panel sizes of a new player, then fits
    // the window to the video or lays it out.
    void FitToPlayerVideo(CGraphHolder& graph, bool sized, LONG width, LONG height);
    // Takes the panel's size from the player's panel renderer, then fits the window to the video or lays it out.
    void FitWindowToPlayer(CGraphHolder& graph);
    void DropQueuedInput();
    // ---- MPEG-2 program-stream family (app/VOKTDlgPS.cpp)
    HRESULT CreatePSGraph(int32_t* reason);
    void DeletePSGraph();
    bool HasActivePSGraph() const;
    int PSGraphState() const;
    int PSPositionRange() const;
    void PassPSDisplaySettings();
    void FitToPSVideo();
    // A GOP step jumps a second; a minute or more is that span of frames.
    void StepPS(bool gop, bool forward, int64_t seconds = 0);
    // ---- MP4/MOV family (app/VOKTDlgMP4.cpp)
    HRESULT CreateMP4Graph(int32_t* missing);
    void DeleteMP4Graph();
    bool HasActiveMP4Graph() const;
    int MP4GraphState() const;
    void StepFramesMP4(int64_t count);
    void JumpTimeMP4(int64_t seconds);
    void PassMP4DisplaySettings();
    void RecueMP4();
    bool ResetRendererMP4(int renderer);
    // The map window for the overlay's positions (null detaches it), and the position at the playback point.
    void AttachMapToMP4(QWidget* map);
    bool GetGpsPositionTextMP4(QString& text);
    void FitToMP4Video();
    void OnScrubTick();
    // The graph notifications of every family's player.
    LRESULT OnGraphNotify(UINT message);
    // What the families' players do differently in the shared transport of the window.
    struct PlayerTraits {
        UINT notifyMessage;
        QString playFailText;   // the error box after an error abort
        QString deviceLostText; // empty: a lost device ends playback as the end of the stream does
        int scrubFirstMs, scrubFirstTicks;
        bool scrubPausesAlways; // paused when a drag begins whatever the state, with no seek first
        bool endSliderAtMax;    // after the end the slider goes to its maximum, else to the frame shown
    };
    const PlayerTraits& Traits() const;
    void SetSliderPosition(int64_t position);
    // After the renderer was rebuilt (hr its outcome): paused on the picture at the position (-1: the
    // slider stays), else the file closed and the failure shown. False after a failure.
    bool EndRendererReset(HRESULT hr, int64_t position);
    // A renderer of another kind for a player that shows its picture again by itself (AVCHD, HDV, program
    // streams): the picture on screen is read before the graph stops; after the change the settings are
    // handed in again (hand) and that picture cued. *changeResult: what the change answered.
    bool ChangeRendererAndCue(CPlayerGraph* g, int renderer, void (CVOKTDlg::*hand)(), HRESULT* changeResult = nullptr);
    // New settings for the open player (state: its state before): handed in (hand) and, unless it runs, its
    // paused picture drawn again (redraw).
    void RecuePlayer(int state, void (CVOKTDlg::*hand)(), const std::function<HRESULT()>& redraw);
    // After the picture was drawn again with new settings (hr its outcome): shown paused, else the file closed
    // and the failure shown.
    void EndRecue(HRESULT hr);
    // A new player's video, panel and owner windows, and the message its events come as.
    void GivePlayerWindows(CPlayerGraph* g, UINT notifyMessage);
    // The metadata kind the player shows and the time shift of the settings.
    void HandMetaSettings(CPlayerGraph* g, int32_t source);
    // Sets a newly opened player running; what the run answered (failed: the window as it was).
    HRESULT StartNewPlayer(CPlayerGraph* g);
    // A step of the open player while paused (step), the slider following where the reader went (reached,
    // from the slider's position before) but never against the step; while playing it only pauses.
    void StepPausedPlayer(bool forward, const std::function<void()>& step,
                          const std::function<int64_t(int64_t before)>& reached);
    // A new player: its windows, its first pause and whether it can seek. False (the failure shown) when
    // it does not pause.
    bool CueNewPlayer(CPlayerGraph* g, bool videoWindow = true, bool metaWindow = true);
    // The graph state with a 500 ms limit: 0 stopped, 1 paused, 2 running; -1 when it cannot be read.
    int DVGraphState() const;

    // ---- HDV (VOKTDlgM2T.cpp)
    HRESULT CreateM2TGraph(bool video, bool audio, bool aux, bool is720);
    void DeleteM2TGraph();
    void FitToM2TVideo();
    void PassM2TDisplaySettings();
    // One frame or one group of pictures in the direction; the first step while playing only pauses.
    void StepM2T(bool gop, bool forward);
    void RecueM2T();
    bool ResetRendererM2T(int renderer);
    bool event(QEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

    // ---- AVCHD (app/VOKTDlgAVC.cpp)
    HRESULT CreateAVCGraph();
    void DeleteAVCGraph();
    // The AVCHD graph's state with its 500 ms limit: 0 stopped, 1 paused, 2 running; -1 unreadable.
    int AVCGraphState() const;
    void HandAVCDisplaySettings();
    void FitToAVCVideo();
    // One frame (or one group of pictures) in the direction given; the first step while playing pauses.
    void StepAVC(bool gop, bool forward);
    void RecueAVC();
    bool ResetRendererAVC(int renderer);

    void closeEvent(QCloseEvent* e) override;
    void moveEvent(QMoveEvent* e) override;
    void dragEnterEvent(QDragEnterEvent* e) override;
    void dropEvent(QDropEvent* e) override;

    // State of the open file and the transport.
    GraphKind m_graphKind = GraphKindNone;
    bool m_controlsReady = false;
    bool m_playing = false;
    DVFileType m_fileType = DVFT_NONE;
    uint32_t m_streamCode = 0;
    bool m_locationFlag = false;
    bool m_fixedLocationFlag = false;
    QString m_openPath, m_openName;
    int m_videoWidth = 0, m_videoHeight = 0;
    bool m_canSeek = false;
    // Transport scrubbing.
    bool m_scrubIdle = true;
    int m_stateBeforeScrub = 0;
    int64_t m_lastScrubPosition = 0;

private:
    friend class CClientArea;
    void BuildMenus();
    void BuildVideoWindows();
    void BuildControls();
    // A file named on the command line: its player is built and cued while the rest of the window is made,
    // and the open that runs once the window shows takes it over. That open keeps its checks, messages and
    // order; anything the early build could not settle without asking is left to it.
    void PrepareCommandLineFile();
    CPlayerGraph *TakePreparedPlayer(GraphKind kind);
    // Whether the file asked for has a player of that kind cued for it.
    bool PlayerPreparedFor(GraphKind kind) const;
    void DiscardPreparedPlayer();
    bool OpenOnFirstExposure();
    // The open's wait cursor: up at once, or, for a player cued while the window was made, only once its
    // picture is drawn (its first making reads the cursor theme), for the seek and the start.
    std::optional<CWaitCursor> OpenWaitCursor(GraphKind kind) const;
    // The taken player's picture drawn at once, then the wait cursor brought up if it is not yet.
    void DrawTakenPicture(std::optional<CWaitCursor>& wait);
    void RestorePlacement();
    void SavePlacement();
    void SelectDecoder(CodecChoice& choice, const GUID& clsid, const QString& name, const char* guidValue,
                       const char* nameValue);
    void ShowDecoderMessage(const QString& caption, const QString& text);
    void PaintClient(QPainter& p);
    void OnSize();
    void OnOpenCmdLineFile();
    void OnOpenFileMessage(const QString& path);
    QTimer* TimerFor(UINT id) const;
    void StartTimer(UINT id, int periodMs);
    void StopTimer(UINT id);

    CProfileStore& m_profile;
    QStringList m_args;
    bool m_initialised = false;
    QPointer<QWidget> m_pBatchWnd, m_pCaptureWnd, m_pMapWnd;
    class CLauncherProgress* m_launcherProgress = nullptr;
    QPointer<CProgressWnd> m_pProgressWnd;
    bool m_mixerOpen = false;
    int m_muteState = 0;
    std::unique_ptr<CSpeakerMixer> m_mixer;
    CDVPlayerGraph* m_pDVGraph = nullptr; // owned
    // ---- MP4/MOV family
    CMP4PlayerGraph* m_pMP4Graph = nullptr; // owned
    // AVCHD
    CAVCPlayerGraph* m_pAVCGraph = nullptr; // owned
    // ---- HDV
    CM2TPlayerGraph* m_pM2TGraph = nullptr; // owned
    // ---- MPEG-2 program-stream family
    CPSPlayerGraph* m_pPSGraph = nullptr; // owned
    // The command line's file, built and cued before the window showed; owned until its open takes it.
    struct PreparedOpen {
        GraphKind kind = GraphKindNone;
        QString path;
        CPlayerGraph *graph = nullptr;
        bool video = false, audio = false, aux = false, is720 = false; // the HDV probe's answer
        std::vector<QPointer<QWidget>> hidden; // the renderers' widgets, shown again when it is taken
    } m_prepared;
    // The command line's open waits (once) for the window's first exposure, so that the picture it takes can
    // be drawn as soon as the window is fitted to it.
    bool m_openOnExposure = false, m_exposureAwaited = false, m_drawTaken = false;
    int m_savedState = 0;                 // of the DV player torn down for a rebuild
    int64_t m_savedPosition = -1;
    QWidget* m_client = nullptr;
    CVRWindow* m_videoWnd = nullptr;
    CVRWindow* m_metaWnd = nullptr;
    CNiceSliderCtrl* m_positionSlider = nullptr;
    std::array<CHoverButton*, kButtonCount> m_buttons{};
    QSlider* m_volumeSlider = nullptr;
    QMenu* m_saveImageMenu = nullptr;
    QMenu* m_copyImageMenu = nullptr;
    QMenu* m_convertMenu = nullptr;
    QMenu* m_directMenu = nullptr;
    QMenu* m_recentMenu = nullptr;
    CDVFile m_DVFile;
    std::map<int, QAction*> m_actions;
    ControlLayout m_layout;
    int m_volumeMin = 0, m_volumeMax = 0;
    std::map<UINT, QTimer*> m_timers;
    int m_scrubTicks = 0;
    int m_jobPollStall = 0, m_jobPollStallTicks = 0;
    int m_osGeneration = 4;
    AppSettings m_Settings;
    int m_nativeVideoWidth = 0, m_nativeVideoHeight = 0;
    int m_metaPanelWidth = 700, m_metaPanelHeight = 100;
    int m_rendererMask = 0;
    QString m_pathToOpen, m_nameToOpen;
    QSize m_screenOverride;
    QEventLoop* m_modalLoop = nullptr;
    int m_modalResult = 0;
    // Background jobs.
    std::array<std::unique_ptr<CMainJob>, kJobSlotCount> m_jobSlots;
    int64_t m_jobTotal = 0;
    QString m_burnInOutputPath, m_jobOutputPath, m_modifyOutputPath, m_splitBasePath;
    QString m_conversionOutputPath;
};

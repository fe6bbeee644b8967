#pragma once
// CBatchDialog: the "Batch Processing" window. The user lists media files, marks those to process, picks
// one operation and an output folder and starts a run; the run is a message-driven state machine of the
// window itself (one file per WM_BATCH_NEXTFILE, a 200 ms poll while a job runs, a completion message
// from the job), so the window never waits and Abort is an ordinary click. Every file's fate goes to the
// log pane and to "Batch-log.txt" in the output folder. Modeless, top level, one at a time; it deletes
// itself once closed. User-interface thread only.
#include <QDialog>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <map>
#include <memory>

#include "batch/BatchOperation.h"
#include "controls/DialogControls.h"
#include "dv/DVFile.h"
#include "foundation/BackgroundStep.h"
#include "foundation/FileAccess.h"
#include "platform/WindowMessages.h"

class CBatchJob;
struct BatchWorkerResult;
class CDragDropListCtrl;
class CGrippie;
class IBatchOwner;
class QComboBox;
class QDateTime;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTimer;
struct AppSettings;

constexpr UINT WM_BATCH_NEXTFILE = 0x8001;
constexpr UINT WM_BATCH_GRAPHJOB_DONE = 0x8002;
constexpr UINT WM_BATCH_WORKERJOB_DONE = 0x8003;
constexpr UINT WM_BATCH_JOB_STARTED = 0x8004;

class CBatchDialog : public QDialog, public CMessageTarget {
    Q_OBJECT
public:
    enum : int {
        IDC_ADD = 1139, IDC_REMOVE = 1140, IDC_FILELIST = 1141, IDC_START = 1142, IDC_LOG = 1143,
        IDC_FILEPROGRESS = 1144, IDC_MINHEIGHT = 1145, IDC_CHECKALL = 1146, IDC_UNCHECKALL = 1147,
        IDC_OVERALLPROGRESS = 1148, IDC_FILEPROGRESSLABEL = 1149, IDC_OVERALLLABEL = 1150, IDC_OPERATION = 1151,
        IDC_OPERATIONLABEL = 1152, IDC_FOLDERLABEL = 1153, IDC_FOLDER = 1154, IDC_BROWSE = 1155,
        IDC_FILESLABEL = 1156, IDC_LOGLABEL = 1157, IDC_REMAINING = 1158, IDC_ABORT = 1159, IDC_CLOSE = 1160,
        IDC_HELP = 1161,
    };
    static constexpr int kPollInterval = 200; // ms
    static constexpr int kStallTicks = 50;

    explicit CBatchDialog(IBatchOwner* owner);
    ~CBatchDialog() override;
    // Builds the window and shows it.
    bool Create();

    // The one open batch window, or null.
    static CBatchDialog* Instance();

    // ---- the list
    void OnAdd();
    void AddFiles(); // the older chooser
    void AddDroppedFiles(const QStringList& paths);
    void OnRemove();
    void OnCheckAll();
    void OnUncheckAll();
    void OnBrowseFolder();
    // Probes a file: the recognised kind (0 none), file type, video codec kind, work units and reel name.
    int32_t OpenInputFile(const QString& path, int* kind, DVFileType* type, uint32_t* codecKind, int64_t* units,
                          QString* reelName);
    int RowCount() const;
    QString RowPath(int row) const;
    QString RowType(int row) const;
    bool RowChecked(int row) const;
    void SetRowChecked(int row, bool checked);
    // Sets the output folder as Browse does after a choice.
    void SetOutputFolder(const QString& folder);
    QString OutputFolder() const { return m_outputFolder; }
    // Selects the operation by code; false when no entry has it.
    bool SelectOperation(int code);
    int SelectedOperation() const;

    // ---- the run
    void OnStart();
    void OnAbort();
    void OnClose();
    bool IsRunning() const { return m_running; }
    bool ConfirmSettings();
    bool WarnTimeAdjust();
    bool AnyMetadataEditSelected() const;
    int64_t ComputeTotalWork();
    int64_t TotalUnits() const { return m_totalUnits; }
    int SuccessCount() const { return m_successCount; }
    bool AspectTo16x9() const { return m_aspect16x9; }
    int HdvCount() const { return m_hdvFiles; }
    int AvcCount() const { return m_avcFiles; }
    int PsCount() const { return m_psFiles; }
    int Mp4Count() const { return m_mp4Files; }

    // ---- the log
    void Log(const QString& text);
    bool OpenBatchLog();
    void LogSummary();
    void LogMetadataSource(const QString& sidePath, int kind);
    QString LogPath() const { return m_logPath; }
    QString LogPaneText() const;
    // Output folder, a separator unless it ends in one, and the input's file name.
    static QString MakeOutputPath(const QString& folder, const QString& input);

    // ---- progress
    void ShowRemainingTime(int64_t position, bool inUnits);
    void CompleteFileProgress();
    // Tests: the seconds clock the remaining time reads (null: the real one).
    static void SetClockForTests(int64_t (*clock)());

    // The controls, for tests and the screen reader.
    QWidget* Item(int id) const;
    CDragDropListCtrl* FileList() const { return m_list; }

protected:
    bool event(QEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    LRESULT OnWindowMessage(UINT msg, WPARAM wParam, LPARAM lParam) override;
    void done(int) override {} // Enter and Esc close nothing

private:
    friend class CBatchJob;
    void BuildControls();
    void OnInitDialog();
    void OnSize();
    // The path column takes the list's client width that the type column leaves.
    void FitPathColumn();
    void AddOneChecked(const QString& path, DVFileType type);
    // Adds, checked, each file not listed yet that is of a recognised type; the number of the others.
    int AddRecognisedFiles(const QStringList& paths);
    // The error for files not added: one of one chosen, or a count of several (the drop writes "file").
    void ShowNotAdded(int chosen, int notAdded, const QString& types, bool capital);
    bool ListHolds(const QString& path) const;
    QString NotRecognisedNote() const;
    void SetIdleControls(bool idle);

    // run control
    void OnNextFile();
    void ProcessNextFile(bool& finished);
    // The file had no job to wait for (skipped, failed, or done at once): the overall bar, then the next.
    void GoOnWithoutJob();
    void PumpMessages();
    void AbortBatch();
    void FinishBatch();
    void StartPollTimer();
    void StopPollTimer();
    void OnTimer();
    void OnJobDone(bool worker, WPARAM wParam, LPARAM lParam);
    // A starter that ran on its own thread has returned: its lines and job are taken as ProcessNextFile
    // takes a starter's.
    void OnJobStarted();
    void TakeStarted(BatchWorkerResult& result, bool background);
    void FreeJob();

    // synchronous workers
    void FixPremiereTimecode();
    void FileNameOrDate();
    bool StartDateTime(const QString& path, DVFileType type, QDateTime& when, QString& error);
    void FinishSynchronous(bool success);

    IBatchOwner* m_owner;
    AppSettings* m_settings;
    CDialogControls m_controls{this};
    CDragDropListCtrl* m_list = nullptr;
    QComboBox* m_operation = nullptr;
    QLineEdit* m_folder = nullptr;
    QPlainTextEdit* m_log = nullptr;
    QProgressBar* m_fileBar = nullptr;
    QProgressBar* m_overallBar = nullptr;
    QLabel* m_fileLabel = nullptr;
    QLabel* m_remaining = nullptr;
    QPushButton* m_start = nullptr;
    QPushButton* m_abort = nullptr;
    QPushButton* m_close = nullptr;
    CGrippie* m_grip = nullptr;
    QTimer* m_poll = nullptr;
    CDVFile m_DVFile;

    // layout anchors
    bool m_laidOut = false;
    int m_initialWidth = 0;
    std::map<int, int> m_rightGap, m_bottomGap;
    int m_listRightGap = 0, m_listBottomMargin = 0, m_listToAddGap = 0;

    QString m_outputFolder;
    bool m_closed = false;

    // run state
    bool m_running = false;
    int m_op = 0;
    QString m_opText;
    QString m_runFolder;
    int m_markedCount = 0, m_nextRow = 0, m_currentRow = -1, m_fileNumber = 0, m_successCount = 0;
    QString m_inputPath, m_outputPath, m_reelName;
    DVFileType m_inputType = DVFT_NONE;
    int64_t m_totalUnits = 0, m_doneUnits = 0, m_currentUnits = 0;
    int64_t m_jobLength = 0;
    int64_t m_lastFilePos = 0;
    int m_lastOverall = 0;
    int64_t m_startTime = 0, m_lastUpdate = 0;
    bool m_jobStarted = false, m_abortFlag = false, m_processing = false, m_aborted = false;
    int64_t m_ticks = 0;
    bool m_aspect16x9 = true;
    int m_hdvFiles = 0, m_avcFiles = 0, m_psFiles = 0, m_mp4Files = 0;
    std::unique_ptr<CBatchJob> m_job;
    std::unique_ptr<BatchWorkerResult> m_started; // the background starter's, read once it returned
    CBackgroundStep m_starter;

    // the log file
    FileHandle m_logFile = nullptr;
    QString m_logPath;
};

// Opens the batch window for the owner, or activates the open one.
CBatchDialog* OpenBatchWindow(IBatchOwner* owner);

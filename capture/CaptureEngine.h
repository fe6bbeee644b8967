#pragma once
// CCaptureEngine: what stands behind one capture window for the chosen device. It owns the capture
// graph, the frame queue between the graph and the file writers, and the writer graph of the file
// being written; it names, opens and finishes each capture file (stream format, start timecode and
// reel name, file time), keeps the reel name, and writes the capture log and the editor batch list.
// All three are written under their own names as the capture goes on, so a capture cut off (a killed
// process, a lost power) keeps what it had received.
// User-interface thread only.
#include <QLabel>
#include <QPointer>
#include <QString>
#include <memory>
#include <mutex>

#include "capture/CaptureGraph.h"
#include "dv/DVFileWriterGraph.h"
#include "dv/DVFrameQueue.h"
#include "dv/EditorBatchList.h"
#include "foundation/ErrorTexts.h"
#include "platform/NewOutputFile.h"

class CVRWindow;

constexpr UINT WM_CAPTURE_GRAPHEVENT = WM_APP + 1;
constexpr UINT WM_CAPTURE_NEXTFILE = WM_APP + 2;
constexpr UINT WM_CAPTURE_STOPPED = WM_APP + 3;
constexpr UINT WM_CAPTURE_TIMECODE = WM_APP + 4;
constexpr UINT WM_CAPTURE_RECDATETIME = WM_APP + 5;
constexpr UINT WM_CAPTURE_DURATION = WM_APP + 6;
constexpr UINT WM_CAPTURE_FRAMES = WM_APP + 7;
constexpr UINT WM_CAPTURE_TRANSPORTMODE = WM_APP + 8;

class CCaptureEngine {
public:
    CCaptureEngine();
    ~CCaptureEngine();
    CCaptureEngine(const CCaptureEngine&) = delete;
    CCaptureEngine& operator=(const CCaptureEngine&) = delete;

    void SetNotifyWindow(HWND window);
    void SetPreviewWindow(QWidget* preview) { m_preview = preview; }
    void SetRendererSetting(int32_t renderer) { m_renderer = renderer; }
    // The window's four status fields: file number, file path, log file, last error (any may be null).
    void SetStatusFields(QLabel* fileNumber, QLabel* filePath, QLabel* logFile, QLabel* lastError);
    void SetOptions(int32_t aviType, int32_t fileNaming, int32_t splitTrigger, int32_t threshold, int32_t prerollSeconds,
                    bool useSplitter, bool slaveToCamera, bool useCurrentDateTime, int32_t centuryThreshold);
    void SetDurationLimit(int64_t seconds) { m_durationLimit = seconds; }
    // Takes effect at once, also in the running capture graph.
    void SetUseCurrentDateTime(bool on)
    {
        m_useCurrentDateTime = on;
        if (m_graph) m_graph->SetUseCurrentDateTime(on);
    }
    void SetReelName(const QString& reel);

    HRESULT CreateGraphs(uint32_t deviceIdLow, uint32_t deviceIdHigh);
    HRESULT StartCapture(const QString& capturePath);
    HRESULT StopCapture();
    HRESULT PollGraphs(int which, bool* deviceRemoved, bool* captureFinished);
    HRESULT StartNextFile();
    // After a capture-graph failure or the device's loss: the queued frames are written, then the file
    // is finished.
    void FinishCurrentFile();
    void LogError(const QString& text, HRESULT hr);
    void LogCaptureEnd();

    HRESULT GetTapeFormat(int32_t* framePeriodMs, int32_t* system);
    HRESULT GetDeviceTimecode(TIMECODE_SAMPLE* sample);
    bool TransportCommand(long mode, bool* busy);

    CCaptureGraph* Graph() const { return m_graph.get(); }
    CDVFrameQueue* Queue() const { return m_queue.get(); }
    bool GraphsRunning() const { return m_graphsRunning; }
    bool WriterRunning() const { return static_cast<bool>(m_writer); }
    int32_t& PendingNextFiles() { return m_pendingNextFiles; }
    const QString& ErrorText() const { return m_errorText; }
    const QString& CurrentFileName() const { return m_currentFile; }
    const QString& ReelName() const { return m_reelName; }
    QString LogFileName() const { return m_logName; }
    QString BatchListFileName() const { return m_listName; }

private:
    HRESULT OpenLogFiles();
    void CloseLogFiles();
    void Log(const QString& text);
    void LogFileEnd(bool written);
    void AppendBatchRow(const CaptureSceneRecord& r);
    // The current file's row with the given end timecode.
    EditorBatchRow BatchRow(const int32_t endTc[4]) const;
    void ReserveLogRoom();
    HRESULT OpenNextFile();
    void MakeFileName();
    void FinishFile(const DVINFO* info);
    // Ends the writer and finishes its file as far as it got: stamped, logged with the timecode of its last
    // frame (after a failed write, the file's own; else the last the writer took), and listed.
    void EndKeptFile(bool writeFailed);
    void NextReelSuffix();
    QString TimecodeText(const int32_t tc[4]) const;
    void SetField(QLabel* field, const QString& text);

    QString m_errorText;
    QPointer<QWidget> m_preview;
    int32_t m_renderer = 2;
    HWND m_window = nullptr;
    QPointer<QLabel> m_fileNumberField, m_filePathField, m_logField, m_errorField;
    std::mutex m_engineLock; // graph start against event polling
    bool m_graphsRunning = false;
    int32_t m_naming = 2, m_trigger = 1, m_threshold = 1, m_preroll = 0, m_aviType = 2;
    int64_t m_durationLimit = 0;
    bool m_useSplitter = true, m_slaveToCamera = false, m_useCurrentDateTime = false;
    int32_t m_centuryThreshold = 90;
    // The graph before the queue: the graph's threads push into the queue until it is gone.
    std::unique_ptr<CDVFrameQueue> m_queue;
    std::unique_ptr<CCaptureGraph> m_graph;
    std::unique_ptr<CDVFileWriterGraph> m_writer;
    QString m_basePath, m_logName, m_listName;
    CNewOutputFile m_log, m_list;
    uint64_t m_logWritten = 0, m_listWritten = 0;
    int32_t m_pendingNextFiles = 0;
    QString m_currentFile;
    int32_t m_fileCounter = 0, m_sequence = 0;
    QString m_reelName, m_baseReelName;
    int32_t m_reelSuffix = 0;
    int32_t m_startTc[4] = {-1, 0, 0, 0};
    bool m_startDrop = false;
    int32_t m_startRec[6] = {-1, 0, 0, -1, 0, 0}; // two-digit year, month, day, hours, minutes, seconds
};


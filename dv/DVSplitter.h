#pragma once
// CDVSplitter: splits one DV AVI file (type 1 or 2) into one DV AVI file per scene. The reading graph
// (CDVSplitterSinkGraph) decides where scenes break and queues the frames; one writer graph
// (CDVFileWriterGraph) per scene writes them. When a file is complete the splitter stamps it (start
// timecode and reel name, the DV stream format, the recording time as its file time) and starts the next.
// Beside the files it keeps a log and a batch list for a video editor.
//
// Every call runs on the owner's thread. Both graphs post the owner's message: lParam 1 from the reading
// graph, 2 from the writer graph; the owner passes each to OnGraphEvent. Files already finished stay
// when the split fails or is cancelled; the file being written is never given its name.
#include <QString>
#include <QStringList>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "dv/DVFrameQueue.h"
#include "dv/DVSplitRules.h"
#include "dv/DVSplitterSinkGraph.h"
#include "platform/NewOutputFile.h"
#include "platform/WindowMessages.h"

class CDVFileWriterGraph;

// Finishing a written DV AVI file: the writer's format record over a type-1 file's "strf" data, and the
// "Tdat" list (start timecode, -1 hours for none, and reel name) over the placeholder INFO list.
bool WriteDVStartTimecode(const QString& path, const DVINFO* info, int32_t hours, int32_t minutes, int32_t seconds,
                          int32_t frames, bool dropFrame, const QString& reelName);
// The recording date and time of the file's first frame becomes its last-write time.
void SetDVFileTimes(const QString& path, int32_t centuryPivot);

class CDVSplitter {
public:
    CDVSplitter();
    // Deletes the writer graph (its unfinished file goes), the reading graph and the queue, and gives
    // the log and the batch list their names when a split ran.
    ~CDVSplitter();
    CDVSplitter(const CDVSplitter&) = delete;
    CDVSplitter& operator=(const CDVSplitter&) = delete;

    // naming (SplitFileNaming), trigger (SplitTrigger), threshold (frames for trigger 1, seconds for 2),
    // pre-roll seconds, century pivot of two-digit years. The output type follows the input.
    void SetOptions(int32_t naming, int32_t trigger, int32_t threshold, int32_t prerollSeconds, int32_t centuryPivot);
    void SetNotifyWindow(HWND window, UINT message)
    {
        m_notifyWindow = window;
        m_notifyMessage = message;
    }
    // Shows the line of each new file (the progress window's text); optional.
    void SetProgressText(std::function<void(const QString&)> show) { m_progressText = std::move(show); }
    // Sets the reel name of the split files (base and current).
    void SetOutputPath(const QString& reelName);
    QString CurrentReelName() const { return m_reelName; }

    // Builds and runs the reading graph, waits for the first scene and builds its writer graph. The base
    // path is the chosen output path (its extension is cut off). Negative on failure, with ErrorText();
    // NoSplitFiles() when no frame could be split at all.
    HRESULT Start(const QString& basePath, const QString& inputPath);
    // Runs the writer graph of the current file.
    HRESULT RunSourceGraph();
    // One notification: lParam 1 the reading graph, 2 the writer graph. Negative: the split failed;
    // *done: it is complete.
    HRESULT OnGraphEvent(LPARAM lParam, bool* done);

    // The input's duration (100 ns) as the reading graph found it, the total of GetCurrentPosition.
    int64_t GetFramesDone() const;
    HRESULT GetCurrentPosition(LONGLONG* position);

    QString ErrorText() const { return m_errorText; }
    bool NoSplitFiles() const { return m_noSplitFiles; }
    bool IsRunning() const { return m_running; }
    // The files finished so far, in order; the log and batch-list names.
    const QStringList& FinishedFiles() const { return m_finished; }
    QString LogPath() const { return m_logPath; }
    QString ListPath() const { return m_listPath; }
    QString CurrentOutputPath() const { return m_outputPath; }

    // The file-name suffix of a frame by the naming (" --.--.--.--" and the like when a value is missing).
    static QString NameSuffix(int32_t naming, int32_t fileNumber, CDVFrameQueue& queue, int32_t centuryPivot);
    // The reel name after `counter` advances: base, baseA ... baseZ, baseAA ... baseZZ, baseA again.
    static QString ReelNameAfter(const QString& base, int32_t counter);

private:
    HRESULT Fail(HRESULT hr, const QString& text);
    // Waits up to 30 s for the next entry without taking it; the reading graph's end is taken in while
    // waiting, so that an end only its completion can queue arrives. 0, or the wait's result.
    DWORD WaitForEntry(int32_t* type, uint8_t* flag);
    bool TakeReadingGraphEnd();
    void NextReelName();
    HRESULT NextFile();
    HRESULT BuildWriter();
    void MakeFileName();
    void ShowProgressText();
    void FinishFile(CNewOutputFile file, const DVINFO* info);
    // Waits until every finished file is committed and stamped; the first failure, S_OK when none.
    HRESULT WaitForCommits();
    void CloseLogFiles(bool keep);
    // Log and batch list.
    void Log(const QString& text);
    void LogFileEnd();
    void LogStart();
    void LogEnd();
    QString TimecodeText(const std::array<int32_t, 4>& tc, bool drop) const;

    QString m_errorText;
    std::mutex m_lock;
    bool m_running = false;

    int32_t m_naming = NameByTimecode;
    int32_t m_trigger = SplitOnTimecode;
    int32_t m_threshold = 0;
    int32_t m_preroll = 0;
    int32_t m_outputType = 0;
    int32_t m_centuryPivot = 90;

    std::function<void(const QString&)> m_progressText;
    HWND m_notifyWindow = nullptr;
    UINT m_notifyMessage = 0;

    std::unique_ptr<CDVSplitterSinkGraph> m_sink;
    std::unique_ptr<CDVFileWriterGraph> m_writer;
    std::unique_ptr<CDVFrameQueue> m_queue;

    QString m_basePath, m_logPath, m_listPath, m_outputPath;
    CNewOutputFile m_log, m_list;
    uint64_t m_logWritten = 0, m_listWritten = 0;
    bool m_logsOpen = false;
    bool m_logEnded = false;
    bool m_noSplitFiles = false;
    bool m_readingEnded = false;   // the reading graph completed and was stopped
    HRESULT m_readFailure = S_OK;  // it ended with an error

    int32_t m_fileNumber = 1;
    int32_t m_tcHours = -1, m_tcMinutes = -1, m_tcSeconds = -1, m_tcFrames = -1, m_tcDrop = 0;
    uint8_t m_tcFlag = 0;

    QString m_baseReelName, m_reelName;
    bool m_reelNameSet = false;
    int32_t m_reelCounter = 0;

    QStringList m_finished;

    // Finished files are flushed, named and stamped on a thread of their own, in order, while the next
    // file is written: the split never waits for the disk between two files.
    struct Commit {
        CNewOutputFile file;
        QString path, reelName;
        bool haveInfo = false;
        DVINFO info{};
        std::array<int32_t, 4> timecode{-1, -1, -1, -1};
        bool dropFrame = false;
    };
    void CommitThread();
    std::mutex m_commitLock;
    std::condition_variable m_commitWake, m_commitDone;
    std::deque<std::unique_ptr<Commit>> m_commits; // guarded by m_commitLock, the one in progress first
    HRESULT m_commitFailure = S_OK;                // guarded by m_commitLock
    QStringList m_commitsDropped;                  // not named after a failure; guarded by m_commitLock
    bool m_commitStop = false;                     // guarded by m_commitLock
    std::thread m_committer;
};

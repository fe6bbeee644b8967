#pragma once
// The plumbing every worker job shares (metadata exporters, raw audio copiers, the aspect-ratio fixer):
// a thread of its own, a cancel flag polled by the work, progress and running flags the windows read
// without a lock, the failure pair (system error, stage code), the new output file committed only when the
// work succeeded, and the completion message to the window that started it.
//
//     class CMyExporter : public CExportWorker {
//     public:
//         ~CMyExporter() override { Halt(); }   // before this class's members go
//     protected:
//         bool Run() override;                 // false with Fail(stage, error); polls Cancelled()
//     };
//     CNewOutputFile out; out.Create(path);    // the creator makes the output
//     job->SetOutput(std::move(out));
//     job->Start(window, WM_WORKERJOB_DONE);   // wParam 0 on success, 1 on failure
//     ... delete job;                          // cancels a running job: nothing more is written or posted
//
// A cancelled or failed job never leaves its output under the final name; a successful one commits it,
// and a failed commit is a write failure (stage 4).
#include <QByteArray>
#include <QString>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "platform/NewOutputFile.h"
#include "platform/WindowMessages.h"

// Stage codes of worker failures.
enum ExportErrorStage : int32_t {
    kStageNone = 0,
    kStageOpen = 1,
    kStageRead = 2,
    kStageGeneral = 3,
    kStageWrite = 4,
    kStageMemory = 5,
    kStageFormat = 6,
    kStageSilent = 7,
    kStageThread = 8,
};

class CExportWorker {
public:
    CExportWorker() = default;
    // Derived classes call Halt() in their own destructor; this one only makes sure.
    virtual ~CExportWorker();
    CExportWorker(const CExportWorker&) = delete;
    CExportWorker& operator=(const CExportWorker&) = delete;

    // The output the work writes (created by the caller); committed when the work succeeds.
    void SetOutput(CNewOutputFile&& output) { m_output = std::move(output); }
    bool HasOutput() const { return m_output.IsOpen(); }
    // The name the output gets when it is committed (empty without an output).
    const QString& OutputPath() const { return m_output.FinalPath(); }

    // Starts the work; false when already running or the thread cannot start (stage 8, error kept).
    bool Start(HWND owner, UINT message);

    // Read by the windows while the work runs.
    bool IsRunning() const { return m_running.load(std::memory_order_acquire); }
    int64_t Progress() const { return m_progress.load(std::memory_order_relaxed); }
    // The failure, valid after the completion message.
    uint32_t LastError() const { return m_lastError; }
    int32_t Stage() const { return m_stage; }
    // Bytes written to the output so far.
    uint64_t BytesWritten() const { return m_written; }

protected:
    // The work, on the worker thread. Returns false after Fail(); a cancelled run's result is ignored.
    virtual bool Run() = 0;
    // Posts the end to the owner (not after a cancel). Default: wParam 0 on success, 1 on failure.
    virtual void PostDone(bool ok);

    // Cancels a running job and waits for its thread; safe to call more than once.
    void Halt();

    bool Cancelled() const { return m_cancel.load(std::memory_order_relaxed); }
    void SetProgress(int64_t value) { m_progress.store(value, std::memory_order_relaxed); }
    void AddProgress(int64_t delta) { m_progress.fetch_add(delta, std::memory_order_relaxed); }
    // Records the failure (the first one wins) and returns false.
    bool Fail(int32_t stage, uint32_t error = 0);
    // Appends to the output; a failed or short write is Fail(4, errno).
    bool WriteOutput(const void* data, size_t size);
    // Writes at a position (headers written at the end); Fail(4, errno) when it fails.
    bool WriteOutputAt(uint64_t position, const void* data, size_t size);
    // UTF-8 of the text, appended.
    bool WriteOutputText(const QString& text);
    // UTF-8 of the text, gathered and appended in chunks of 64 KiB (the exporters write row by row); the
    // rest goes out at FlushText. Each is false on a failed write.
    bool BufferText(const QString& text);
    bool FlushText();
    void DropBufferedText() { m_text.clear(); }
    // The output's descriptor (-1 without one), for reading back what was written.
    int OutputDescriptor() const { return m_output.Fd(); }

    HWND m_owner = nullptr;
    UINT m_message = 0;

private:
    void ThreadMain();

    std::thread m_thread;
    std::atomic<bool> m_cancel{false};
    std::atomic<bool> m_running{false};
    std::atomic<int64_t> m_progress{0};
    uint32_t m_lastError = 0;
    int32_t m_stage = kStageNone;
    CNewOutputFile m_output;
    uint64_t m_written = 0;
    QByteArray m_text;
};

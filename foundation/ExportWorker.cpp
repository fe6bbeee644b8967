/*
 * Runs a job's work on its own thread and settles its output file when the work ends. Start resets
 * the state and launches ThreadMain, which calls the derived class's Run, commits or discards the
 * output and posts the result. Halt raises the cancel flag and waits for the thread.
 */
#include "foundation/ExportWorker.h"

#include <cerrno>
#include <system_error>

CExportWorker::~CExportWorker()
{
    Halt();
}

bool CExportWorker::Start(HWND owner, UINT message)
{
    if (m_running.load() || m_thread.joinable()) return false;
    m_owner = owner;
    m_message = message;
    m_cancel = false;
    m_stage = kStageNone;
    m_lastError = 0;
    // Set before the thread exists: set afterwards, it could overwrite the false of a job that had
    // already finished.
    m_running.store(true, std::memory_order_release);
    try {
        m_thread = std::thread([this] { ThreadMain(); });
    } catch (const std::system_error& e) {
        m_running = false;
        m_lastError = uint32_t(e.code().value());
        m_stage = kStageThread;
        return false;
    }
    return true;
}

void CExportWorker::Halt()
{
    if (!m_thread.joinable()) return;
    m_cancel.store(true, std::memory_order_relaxed);
    // A thread cannot join itself, so a call from the worker detaches instead.
    if (m_thread.get_id() == std::this_thread::get_id()) m_thread.detach();
    else m_thread.join();
    m_output.Discard();
}

void CExportWorker::ThreadMain()
{
    bool ok = Run();
    // Tested before the commit, so a cancelled run leaves no file and posts nothing even when Run
    // returned true.
    if (Cancelled()) {
        m_output.Discard();
        m_running.store(false, std::memory_order_release);
        return;
    }
    if (ok && m_output.IsOpen() && !m_output.Commit()) ok = Fail(kStageWrite, uint32_t(m_output.Error()));
    if (!ok) m_output.Discard();
    // Falls before the message goes out, so the owner handling it finds IsRunning false.
    m_running.store(false, std::memory_order_release);
    PostDone(ok);
}

void CExportWorker::PostDone(bool ok)
{
    PostMessage(m_owner, m_message, ok ? 0 : 1, 0);
}

bool CExportWorker::Fail(int32_t stage, uint32_t error)
{
    if (m_stage == kStageNone) {
        m_stage = stage;
        m_lastError = error;
    }
    return false;
}

bool CExportWorker::WriteOutput(const void* data, size_t size)
{
    if (!WriteOutputAt(m_written, data, size)) return false;
    // Only appends move this offset; a header patched through WriteOutputAt leaves it alone.
    m_written += size;
    return true;
}

bool CExportWorker::WriteOutputAt(uint64_t position, const void* data, size_t size)
{
    if (!m_output.IsOpen()) return Fail(kStageWrite, EBADF);
    if (size && !m_output.WriteAt(position, data, size)) return Fail(kStageWrite, uint32_t(m_output.Error()));
    return true;
}

bool CExportWorker::WriteOutputText(const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    return WriteOutput(utf8.constData(), size_t(utf8.size()));
}

bool CExportWorker::BufferText(const QString& text)
{
    m_text += text.toUtf8();
    return m_text.size() < 64 * 1024 || FlushText();
}

bool CExportWorker::FlushText()
{
    if (m_text.isEmpty()) return true;
    const bool ok = WriteOutput(m_text.constData(), size_t(m_text.size()));
    m_text.clear();
    return ok;
}

#include "capture/CaptureEngine.h"

#include <QDate>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QTime>
#include <chrono>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

#include "dv/DVFile.h"
#include "dv/DVSplitter.h"
#include "foundation/FileAccess.h"
#include "foundation/LastError.h"

namespace {
constexpr int kQueueSlots = 150;
// The writer takes the frames in groups of a few (a fifth of a second and less), not with a wake-up of
// its thread per frame; a group not complete within the slice is taken as it is. The file on the disk
// trails the arriving frames by that much more than by its index's refresh each second.
constexpr int kWriterBatch = 5;
constexpr uint32_t kWriterSliceMs = 250;
constexpr uint32_t kNextEntryWaitMs = 30000;
// How long a writer may take to write what the queue still holds after the device went away.
constexpr auto kDrainWait = std::chrono::seconds(20);

QString NowText(const char* what)
{
    const QLocale locale = QLocale::system();
    return QStringLiteral("%1 on %2 at %3\r\n\r\n")
        .arg(QLatin1String(what), locale.toString(QDate::currentDate(), QLocale::ShortFormat),
             locale.toString(QTime::currentTime(), QLocale::ShortFormat));
}

// The path without its extension: a '.' found before any separator, scanning back, ends the base.
QString BasePathOf(const QString& path)
{
    for (int i = int(path.size()) - 1; i >= 1; --i) {
        const QChar c = path[i];
        if (c == u'.') return path.left(i);
        if (c == u'/' || c == u'\\') break;
    }
    return path;
}

// Room kept on the disk beyond the log's end for what follows a file's start: its end, errors, the capture's
// end. The next row's room is kept in the list, with a little more for a longer reel suffix.
constexpr uint64_t kLogRoom = 4096;
constexpr uint64_t kRowSlack = 16;

// The blocks become the file's beyond its end, so that writing there later needs no free space. Where the
// file system cannot, nothing is kept.
void ReserveRoom(const CNewOutputFile& file, uint64_t from, uint64_t bytes)
{
    if (file.IsOpen()) (void)::fallocate(file.Fd(), FALLOC_FL_KEEP_SIZE, off_t(from), off_t(bytes));
}

// The timecode of the file's last frame, as the file holds it.
bool LastFrameTimecode(const QString& path, int32_t* h, int32_t* m, int32_t* s, int32_t* f, int32_t* drop)
{
    CDVFile file;
    if (file.Open(path, false) == kNoFile || !file.BuildFrameIndex() || file.m_frameCount <= 0) return false;
    return file.GetFrameTimecode(file.m_frameCount - 1, *h, *m, *s, *f, *drop);
}

} // namespace

CCaptureEngine::CCaptureEngine() = default;

CCaptureEngine::~CCaptureEngine()
{
    m_writer.reset();
    m_graph.reset();
    m_queue.reset();
    CloseLogFiles();
}

void CCaptureEngine::SetNotifyWindow(HWND window) { m_window = window; }

void CCaptureEngine::SetStatusFields(QLabel* fileNumber, QLabel* filePath, QLabel* logFile, QLabel* lastError)
{
    m_fileNumberField = fileNumber;
    m_filePathField = filePath;
    m_logField = logFile;
    m_errorField = lastError;
}

void CCaptureEngine::SetField(QLabel* field, const QString& text)
{
    if (field) field->setText(text);
}

void CCaptureEngine::SetOptions(int32_t aviType, int32_t fileNaming, int32_t splitTrigger, int32_t threshold,
                                int32_t prerollSeconds, bool useSplitter, bool slaveToCamera, bool useCurrentDateTime,
                                int32_t centuryThreshold)
{
    m_aviType = aviType == 0 ? 2 : aviType;
    m_naming = fileNaming;
    m_trigger = splitTrigger;
    m_threshold = threshold;
    m_preroll = prerollSeconds;
    m_useSplitter = useSplitter;
    m_slaveToCamera = slaveToCamera;
    m_useCurrentDateTime = useCurrentDateTime;
    m_centuryThreshold = centuryThreshold;
}

void CCaptureEngine::SetReelName(const QString& reel)
{
    m_baseReelName = reel;
    m_reelName = reel;
}

HRESULT CCaptureEngine::CreateGraphs(uint32_t deviceIdLow, uint32_t deviceIdHigh)
{
    m_queue = std::make_unique<CDVFrameQueue>();
    if (!m_queue->Create(kQueueSlots, kWriterBatch, kWriterSliceMs)) {
        m_queue.reset();
        m_errorText = QStringLiteral("Failed to allocate mem buffer");
        return E_FAIL;
    }
    m_graph = std::make_unique<CCaptureGraph>();
    m_graph->SetErrorTextBuffer(&m_errorText);
    // The preview never uses the enhanced renderer: windowed kinds become their windowless ones.
    m_graph->SetRendererKind(m_renderer == 3 ? 1 : (m_renderer == 4 || m_renderer == 5) ? 2 : m_renderer);
    m_graph->SetSplitRule(m_trigger, m_preroll, m_threshold);
    m_graph->SetSlaveToCamera(m_slaveToCamera);
    m_graph->SetUseSplitter(m_useSplitter);
    m_graph->SetUseCurrentDateTime(m_useCurrentDateTime);
    m_graph->SetDurationLimit(m_durationLimit);
    m_graph->m_hwndVideo = m_preview.data();
    m_graph->m_hwndOwner = m_preview ? m_preview->parentWidget() : nullptr;
    const UINT ids[8] = {WM_CAPTURE_GRAPHEVENT,    WM_CAPTURE_NEXTFILE, WM_CAPTURE_STOPPED,  WM_CAPTURE_TRANSPORTMODE,
                         WM_CAPTURE_TIMECODE,      WM_CAPTURE_RECDATETIME, WM_CAPTURE_DURATION, WM_CAPTURE_FRAMES};
    m_graph->SetNotifyMessages(m_window, ids);
    HRESULT hr = m_graph->Build(deviceIdLow, deviceIdHigh, m_queue.get());
    if (FAILED(hr)) {
        m_graph.reset();
        m_queue.reset();
        return hr;
    }
    if (m_aviType == 0) m_aviType = 2;
    {
        std::lock_guard lk(m_engineLock);
        hr = m_graph->Run();
    }
    if (FAILED(hr)) {
        CloseLogFiles();
        m_graph.reset();
        m_queue.reset();
        return hr;
    }
    m_graphsRunning = true;
    return S_OK;
}

// ---- Log and batch list ------------------------------------------------------------------------
HRESULT CCaptureEngine::OpenLogFiles()
{
    CloseLogFiles();
    m_logName = m_basePath + QStringLiteral(".log");
    MakeUniqueFileNameWithSuffix(m_logName, QString());
    // The reason goes with the text: a folder that cannot be written is the user's to mend.
    auto fail = [this](const char* what, int error) {
        m_errorText = QLatin1String(what) + QStringLiteral(" - ") + GetLastErrorText(Win32ErrorFromErrno(error));
        return E_FAIL;
    };
    if (!m_log.CreateLive(m_logName)) return fail("Failed to create log file", m_log.Error());
    m_listName = m_basePath + QStringLiteral(".csv");
    MakeUniqueFileNameWithSuffix(m_listName, QString());
    if (!m_list.CreateLive(m_listName)) {
        const HRESULT hr = fail("Failed to create Premiere batch list file", m_list.Error());
        // Nothing was written into the log yet: no capture, no log of it.
        m_log.Discard();
        QFile::remove(m_logName);
        return hr;
    }
    m_logWritten = m_listWritten = 0;
    return S_OK;
}

void CCaptureEngine::CloseLogFiles()
{
    // The room kept beyond their ends is given back.
    for (auto [file, written] : {std::pair{&m_log, m_logWritten}, std::pair{&m_list, m_listWritten}})
        if (file->IsOpen()) (void)::ftruncate(file->Fd(), off_t(written));
    // Both are kept: a capture's log is worth having however the capture ended.
    if (m_log.IsOpen()) m_log.Commit();
    if (m_list.IsOpen()) m_list.Commit();
}

void CCaptureEngine::Log(const QString& text)
{
    if (!m_log.IsOpen()) return;
    const QByteArray utf8 = text.toUtf8();
    if (m_log.WriteAt(m_logWritten, utf8.constData(), size_t(utf8.size()))) m_logWritten += uint64_t(utf8.size());
}

QString CCaptureEngine::TimecodeText(const int32_t tc[4]) const
{
    return EditorTimecodeText({tc[0], tc[1], tc[2], tc[3]}, m_startDrop);
}

void CCaptureEngine::LogFileEnd(bool written)
{
    if (!m_log.IsOpen() || !m_graph) return;
    CaptureSceneRecord r;
    if (!m_graph->PopSceneRecord(&r)) return;
    if (!written)
        Log(QStringLiteral("Frames discarded by preroll delay\r\nStart TC: %1\r\n").arg(TimecodeText(r.startTc)));
    Log(QStringLiteral("End TC: %1\r\n\r\n").arg(TimecodeText(r.endTc)));
    if (written) AppendBatchRow(r);
    // A segment's end is on the disk before anything else happens.
    m_log.Flush();
    if (m_list.IsOpen()) m_list.Flush();
}

void CCaptureEngine::AppendBatchRow(const CaptureSceneRecord& r)
{
    AppendEditorBatchRow(m_list, m_listWritten, BatchRow(r.endTc), m_centuryThreshold);
}

EditorBatchRow CCaptureEngine::BatchRow(const int32_t endTc[4]) const
{
    EditorBatchRow row;
    row.reel = m_reelName;
    row.file = m_currentFile;
    for (int i = 0; i < 4; ++i) {
        row.startTc[size_t(i)] = m_startTc[i];
        row.endTc[size_t(i)] = endTc[i];
    }
    row.dropFrame = m_startDrop;
    if (m_startRec[0] >= 0 && m_startRec[3] >= 0) {
        row.year = m_startRec[0];
        row.month = m_startRec[1];
        row.day = m_startRec[2];
        row.hours = m_startRec[3];
        row.minutes = m_startRec[4];
        row.seconds = m_startRec[5];
    }
    return row;
}

void CCaptureEngine::ReserveLogRoom()
{
    ReserveRoom(m_log, m_logWritten, kLogRoom);
}

void CCaptureEngine::LogError(const QString& text, HRESULT hr)
{
    QString line = QStringLiteral("\r\nError: ") + text;
    if (hr < 0) line += QStringLiteral(" - ") + GetResultReasonText(hr); // a full disk in the system's words
    line += QStringLiteral("\r\n\r\n");
    Log(line);
    SetField(m_errorField, line.trimmed());
}

void CCaptureEngine::LogCaptureEnd()
{
    Log(NowText("Capture ended"));
    CloseLogFiles();
}

// ---- Capture -----------------------------------------------------------------------------------
HRESULT CCaptureEngine::StartCapture(const QString& capturePath)
{
    m_basePath = BasePathOf(capturePath);
    m_errorText.clear(); // an earlier capture's failure is not this one's
    HRESULT hr = OpenLogFiles();
    if (FAILED(hr)) return hr;
    SetField(m_logField, m_logName);
    SetField(m_errorField, QString());
    m_fileCounter = 0;
    m_sequence = 0;
    if (!m_graph) return E_FAIL;
    m_graph->SetSplitRule(m_trigger, m_preroll, m_threshold);
    m_graph->SetSlaveToCamera(m_slaveToCamera);
    m_graph->SetDurationLimit(m_durationLimit);
    m_graph->SetUseSplitter(m_useSplitter);
    m_graph->SetUseCurrentDateTime(m_useCurrentDateTime);
    Log(QStringLiteral("\r\n") + NowText("Capture started"));
    ReserveLogRoom();
    return m_graph->StartCapture();
}

HRESULT CCaptureEngine::StopCapture()
{
    if (!m_graph) return E_FAIL;
    const HRESULT hr = m_graph->StopCapture();
    if (m_writer) return hr; // the running writer finishes its file when it completes
    if (m_fileCounter == 0) Log(QStringLiteral("No capture files were created because no video frames were encountered\r\n\r\n"));
    LogCaptureEnd();
    return hr;
}

HRESULT CCaptureEngine::StartNextFile()
{
    if (!m_queue) return E_FAIL;
    for (;;) {
        m_queue->StartReading();
        int32_t type = 0;
        uint8_t flag = 0;
        if (m_queue->PopTimeout(&type, &flag, kNextEntryWaitMs) != 0) return S_OK; // nothing came: no file
        if (type == CDVFrameQueue::Frame) break;
        // A marker or the end in front: the segment before it received no frame.
        LogFileEnd(false);
        if (type == CDVFrameQueue::SplitMarker && flag) NextReelSuffix();
        m_queue->StartReading();
        m_queue->Pop();
        if (type == CDVFrameQueue::EndOfStream) return S_OK; // nothing can follow the end
    }
    HRESULT hr = OpenNextFile();
    if (FAILED(hr)) return hr;
    hr = m_writer->Run();
    if (FAILED(hr)) {
        m_writer->SetErrorText(QStringLiteral("Could not run source graph"));
        return hr;
    }
    return S_OK;
}

HRESULT CCaptureEngine::OpenNextFile()
{
    ++m_fileCounter;
    m_writer = std::make_unique<CDVFileWriterGraph>();
    m_writer->SetOwnerText(&m_errorText);
    m_queue->StartReading();
    int32_t drop = 0;
    uint8_t flag = 0;
    m_queue->PeekTimecode(&m_startTc[0], &m_startTc[1], &m_startTc[2], &m_startTc[3], &drop, &flag);
    m_startDrop = drop != 0;
    // The list gives the recording date and time of the file's first frame, as its file time does.
    m_queue->PeekDateTime(&m_startRec[0], &m_startRec[1], &m_startRec[2], &m_startRec[3], &m_startRec[4],
                          &m_startRec[5]);
    MakeFileName();
    Log(QStringLiteral("Capture file #%1 created\r\n").arg(m_fileCounter));
    SetField(m_fileNumberField, QString::number(m_fileCounter));
    Log(QStringLiteral("File name: %1\r\n").arg(m_currentFile));
    SetField(m_filePathField, m_currentFile);
    Log(QStringLiteral("Start TC: %1\r\n").arg(TimecodeText(m_startTc)));
    // The file's end, its row and the capture's end get written when the file has filled the disk.
    ReserveLogRoom();
    ReserveRoom(m_list, m_listWritten,
                uint64_t(EditorBatchRowText(BatchRow(m_startTc), m_centuryThreshold).toUtf8().size()) + kRowSlack);
    m_writer->SetNotifyWindow(m_window, WM_CAPTURE_GRAPHEVENT);
    m_writer->SetLiveRecording(true);
    return m_writer->Build(m_currentFile, m_queue.get(), m_aviType);
}

void CCaptureEngine::MakeFileName()
{
    const QString avi = QStringLiteral(".avi");
    if (m_naming == NameBySequence) {
        do {
            ++m_sequence;
            m_currentFile = m_basePath + QString::asprintf(" %04d", m_sequence) + avi;
        } while (FileExists(m_currentFile));
        return;
    }
    const QString suffix = CDVSplitter::NameSuffix(m_naming, 0, *m_queue, m_centuryThreshold);
    m_currentFile = m_basePath + avi;
    MakeUniqueFileNameWithSuffix(m_currentFile, suffix);
}

void CCaptureEngine::NextReelSuffix()
{
    if (m_reelSuffix / 26 > 26) m_reelSuffix = 0;
    m_reelName = CDVSplitter::ReelNameAfter(m_baseReelName, m_reelSuffix);
    ++m_reelSuffix;
}

void CCaptureEngine::FinishFile(const DVINFO* info)
{
    WriteDVStartTimecode(m_currentFile, info, m_startTc[0], m_startTc[1], m_startTc[2], m_startTc[3], m_startDrop,
                         m_reelName);
    SetDVFileTimes(m_currentFile, 90);
}

HRESULT CCaptureEngine::PollGraphs(int which, bool* deviceRemoved, bool* captureFinished)
{
    *deviceRemoved = false;
    *captureFinished = false;
    std::unique_lock lk(m_engineLock);
    if (which == 1) {
        long code = 0;
        LONG_PTR param = 0;
        if (!m_graph || !m_graph->GetGraphEvent(&code, &param)) return S_OK;
        if (code == EC_ERRORABORT) {
            m_errorText = QStringLiteral("Failed while reading capture device");
            return HRESULT(param);
        }
        if (code == EC_DEVICE_LOST) {
            *deviceRemoved = true;
            m_errorText = QStringLiteral("Capture device removed");
        }
        return S_OK;
    }
    if (which != 2 || !m_writer) return S_OK;
    long code = 0;
    LONG_PTR param = 0;
    if (!m_writer->GetCompletionEvent(&code, &param)) return S_OK;
    lk.unlock();
    if (code == EC_ERRORABORT) {
        m_pendingNextFiles = 0;
        m_writer->SetErrorText(QStringLiteral("Failed while writing output file")); // the writer adds " (source)"
        // The file is kept with what it received (a full disk): it is finished, logged and listed as such.
        EndKeptFile(true);
        return FAILED(HRESULT(param)) ? HRESULT(param) : E_FAIL;
    }
    DVINFO info;
    const bool haveInfo = m_writer->GetDVInfo(&info);
    m_writer.reset(); // the complete file takes its name
    FinishFile(haveInfo ? &info : nullptr);
    LogFileEnd(true);
    if (m_queue->IsEnded()) {
        *captureFinished = true;
        LogCaptureEnd();
    }
    m_queue->StartReading();
    int32_t type = 0;
    uint8_t flag = 0;
    m_queue->GetLastEntry(&type, &flag);
    if (type == CDVFrameQueue::SplitMarker && flag) NextReelSuffix();
    if (m_pendingNextFiles > 0) {
        --m_pendingNextFiles;
        return StartNextFile();
    }
    return S_OK;
}

void CCaptureEngine::FinishCurrentFile()
{
    if (!m_writer) return;
    // The frames the device delivered before it went are in the queue: the writer takes them all before
    // the file is finished.
    if (m_graph && m_queue) {
        if (!m_queue->IsEnded()) m_graph->EndCapture();
        const auto until = std::chrono::steady_clock::now() + kDrainWait;
        long code = 0;
        LONG_PTR param = 0;
        while (std::chrono::steady_clock::now() < until && !m_writer->GetCompletionEvent(&code, &param))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EndKeptFile(false);
}

void CCaptureEngine::EndKeptFile(bool writeFailed)
{
    if (!m_writer) return;
    DVINFO info;
    const bool haveInfo = m_writer->GetDVInfo(&info);
    m_writer.reset();
    if (m_currentFile.isEmpty() || !FileExists(m_currentFile)) return;
    FinishFile(haveInfo ? &info : nullptr);
    if (m_graph && m_queue) {
        int32_t h = 0, m = 0, sec = 0, f = 0, drop = 0;
        // Frames the writer took before its write failed are not all in the file: its own last frame ends it.
        if (writeFailed && LastFrameTimecode(m_currentFile, &h, &m, &sec, &f, &drop)) {
            m_graph->SetSceneEndTimecode(h, m, sec, f);
        } else {
            const auto pack = m_queue->GetLastTimecodePack();
            auto bcd = [](uint8_t b, int tensBits) { return (b & 0x0F) + 10 * ((b >> 4) & ((1 << tensBits) - 1)); };
            if (pack[0] != 0xFF)
                m_graph->SetSceneEndTimecode(bcd(pack[4], 2), bcd(pack[3], 3), bcd(pack[2], 3), bcd(pack[1], 2));
        }
    }
    LogFileEnd(true);
}

HRESULT CCaptureEngine::GetTapeFormat(int32_t* framePeriodMs, int32_t* system)
{
    if (!m_graph) return E_NOINTERFACE;
    return m_graph->GetTapeFormat(framePeriodMs, system);
}

HRESULT CCaptureEngine::GetDeviceTimecode(TIMECODE_SAMPLE* sample)
{
    if (!m_graph || !m_graph->HasTimecodeReader()) return E_NOINTERFACE;
    if (!sample) return E_POINTER;
    return m_graph->GetDeviceTimecode(sample);
}

bool CCaptureEngine::TransportCommand(long mode, bool* busy)
{
    if (!m_graph) {
        if (busy) *busy = true;
        return false;
    }
    return m_graph->TransportCommand(mode, busy);
}

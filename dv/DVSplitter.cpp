/*
 * Turns a queue of frames and split markers into a series of output files. Start opens the queue,
 * the reading graph and the log files, skips to the first queued frame and builds the first
 * writer; the owner then calls RunSourceGraph. Each writer completion reaching OnGraphEvent hands
 * the written file to the commit thread, moves past the markers and builds and runs the next
 * writer, until the end entry turns up. The commit thread names and stamps files in order and
 * shares its list and first failure with the owner's thread under m_commitLock, so a write error
 * can surface some files later.
 */
#include "dv/DVSplitter.h"
#include "dv/EditorBatchList.h"

#include <QDate>
#include <QLocale>
#include <QTime>
#include <cerrno>
#include <new>

#include "dv/Bytes.h"
#include "dv/DVFile.h"
#include "dv/DVFileWriterGraph.h"
#include "foundation/ErrorTexts.h"
#include "foundation/FileAccess.h"

namespace {

// WaitForEntry sleeps in these slices, so in its 30 s it looks up to 300 times for a completion of
// the reading graph.
constexpr uint32_t kWaitSliceMs = 100;
constexpr uint32_t kWaitTotalMs = 30000;

// The three values go in with one arg call, which replaces them in a single pass: a percent sign
// in a locale's date text is not taken for a place marker.
QString NowText(const char* what)
{
    const QLocale locale = QLocale::system();
    return QStringLiteral("%1 on %2 at %3\r\n\r\n")
        .arg(QLatin1String(what), locale.toString(QDate::currentDate(), QLocale::ShortFormat),
             locale.toString(QTime::currentTime(), QLocale::ShortFormat));
}

} // namespace

CDVSplitter::CDVSplitter() = default;

// The order matters: both graphs work on the queue, so it goes last of the three. Then the commit
// thread is drained and joined, and only after that are the log files closed.
CDVSplitter::~CDVSplitter()
{
    // The writer first: its push source may wait on the queue the reading graph fills.
    m_writer.reset();
    // The reading graph's destructor still calls into the queue to release a blocked callback, so
    // the queue must outlive it.
    m_sink.reset();
    m_queue.reset();
    // Files that were complete keep their names, also after a failure or a cancel.
    WaitForCommits();
    if (m_committer.joinable()) {
        {
            // The flag is set under the lock the thread waits with. Otherwise it could change
            // between the thread's check and its sleep, and the wake-up would be lost.
            std::lock_guard lk(m_commitLock);
            m_commitStop = true;
        }
        m_commitWake.notify_all();
        m_committer.join();
    }
    if (m_logsOpen) {
        // Completion and failure both clear m_running, so finding it still set here means the
        // owner gave up in the middle of a split.
        if (m_running) Log(QStringLiteral("Split cancelled\r\n\r\n"));
        LogEnd();
    }
    CloseLogFiles(true);
}

// Values are only stored here; Start passes trigger, threshold and pre-roll to the reading graph,
// so later changes do not reach a split under way. The output type 0 means not yet known, and
// Start fills it from the input.
void CDVSplitter::SetOptions(int32_t naming, int32_t trigger, int32_t threshold, int32_t prerollSeconds,
                             int32_t centuryPivot)
{
    m_naming = naming;
    m_trigger = trigger;
    m_threshold = threshold;
    m_preroll = prerollSeconds;
    m_centuryPivot = centuryPivot;
    m_outputType = 0;
}

// Takes a reel name, not a path. An empty name turns reel counting off in NextReelName.
void CDVSplitter::SetOutputPath(const QString& reelName)
{
    m_baseReelName = m_reelName = reelName;
    m_reelNameSet = !reelName.isEmpty();
}

// Keeps the text, cut to 127 characters, and hands the code back so that callers can return it in
// one statement.
HRESULT CDVSplitter::Fail(HRESULT hr, const QString& text)
{
    m_errorText = text.left(127);
    return hr;
}

// Counts in letters after the base: counter 0 gives A, 25 gives Z, 26 gives AA (26 / 26 = 1,
// remainder 0), 701 gives ZZ (quotient 26, remainder 25). At 702 the quotient is 27, the first
// letter is dropped and the name is base plus A.
QString CDVSplitter::ReelNameAfter(const QString& base, int32_t counter)
{
    const int32_t q = counter / 26;
    QString name = base;
    if (q >= 1 && q <= 26) name += QChar(u'A' + (q - 1));
    name += QChar(q < 27 ? u'A' + counter % 26 : u'A');
    return name;
}

// Names with the counter first and raises it afterwards, so the first advance gives base plus A.
// Files before that advance carry the bare base name.
void CDVSplitter::NextReelName()
{
    // Without a reel name there is no tape to count.
    if (!m_reelNameSet) return;
    m_reelName = ReelNameAfter(m_baseReelName, m_reelCounter);
    ++m_reelCounter;
}

// Peeks at the frame waiting in the queue, so it must run before a writer takes that frame. Times
// are written with dots because a colon is not allowed in a Windows file name.
QString CDVSplitter::NameSuffix(int32_t naming, int32_t fileNumber, CDVFrameQueue& queue, int32_t centuryPivot)
{
    switch (naming) {
    case NameBySequence: return QString::asprintf(" %04d", fileNumber);
    case NameByTimecode: {
        // The values start at -1 so that a frame without a timecode shows as hours below zero and
        // gets the dashed form.
        int32_t h = -1, m = -1, s = -1, f = -1, drop = 0;
        uint8_t flag = 0;
        queue.PeekTimecode(&h, &m, &s, &f, &drop, &flag);
        if (h < 0) return QStringLiteral(" --.--.--.--");
        return QString::asprintf(" %02d.%02d.%02d.%02d", h, m, s, f);
    }
    case NameByDateTime: {
        int32_t y = -1, mo = -1, d = -1, h = -1, mi = -1, s = -1;
        queue.PeekDateTime(&y, &mo, &d, &h, &mi, &s);
        if (y < 0) return QStringLiteral(" -------- --.--.--");
        // With a pivot of 90, year 5 becomes 2005 and year 95 becomes 1995; the pivot year itself
        // falls in the 1900s.
        const int32_t year = y < centuryPivot ? 2000 + y : 1900 + y;
        return QString::asprintf(" %04d-%02d-%02d %02d.%02d.%02d", year, mo, d, h, mi, s);
    }
    case NameByUserBits: {
        int32_t found = 0;
        uint8_t b1 = 0, b2 = 0, b3 = 0, b4 = 0;
        queue.PeekUserBits(&found, &b1, &b2, &b3, &b4);
        if (!found) return QStringLiteral(" --.--.--.--");
        // The last byte is printed first, one hex digit per half byte: b4 = 0x12, b3 = 0x34, b2 =
        // 0x56, b1 = 0x78 gives 12.34.56.78.
        return QString::asprintf(" %X%X.%X%X.%X%X.%X%X", b4 >> 4, b4 & 15, b3 >> 4, b3 & 15, b2 >> 4, b2 & 15,
                                 b1 >> 4, b1 & 15);
    }
    default: return {};
    }
}

// Any non-zero wait result is tried again until the time is used up, and the last one is returned.
// The entry stays in the queue; a caller that wants it gone calls Pop.
DWORD CDVSplitter::WaitForEntry(int32_t* type, uint8_t* flag)
{
    DWORD r = CDVFrameQueue::kWaitTimeout;
    for (uint32_t waited = 0; waited < kWaitTotalMs; waited += kWaitSliceMs) {
        r = m_queue->PopTimeout(type, flag, kWaitSliceMs);
        if (r == 0) return 0;
        // An input whose last frame queued no end: only the reading graph's completion ends it.
        TakeReadingGraphEnd();
    }
    return r;
}

// Called both from the wait loop and for the owner's message 1, so whichever comes first takes the
// completion event. Returns false when there is no reading graph or no event yet.
bool CDVSplitter::TakeReadingGraphEnd()
{
    long code = 0;
    LONG_PTR param = 0;
    if (!m_sink || !m_sink->GetCompletionEvent(&code, &param)) return false;
    // The first read error is kept. An abort whose parameter is not itself a failure code is
    // stored as E_FAIL, so that the FAILED tests elsewhere see it.
    if (code == EC_ERRORABORT && !FAILED(m_readFailure)) m_readFailure = FAILED(HRESULT(param)) ? HRESULT(param) : E_FAIL;
    // The end is requested before Stop: EndOfInput marks it as pushed, and Stop aborts the queue's
    // writing side only when that mark is missing. The other way round the end entry could be lost
    // and the writer would wait for it.
    if (!m_sink->EndPushed()) m_sink->EndOfInput();
    m_sink->Stop();
    m_readingEnded = true;
    return true;
}

// Leaves the split ready but not writing: on success the first writer is built and the owner still
// has to call RunSourceGraph. After a failure past the build of the reading graph, the graphs and
// queue are deleted and the logs discarded.
HRESULT CDVSplitter::Start(const QString& basePath, const QString& inputPath)
{
    std::unique_lock lk(m_lock);
    m_errorText.clear();
    m_noSplitFiles = false;
    m_basePath = basePath;
    const qsizetype dot = m_basePath.lastIndexOf(QLatin1Char('.'));
    // The dot counts as an extension only when no path separator follows it: "out/clip.avi" loses
    // ".avi", while "out.dir/clip" stays whole.
    if (dot >= 0 && m_basePath.indexOf(QLatin1Char('/'), dot) < 0 && m_basePath.indexOf(QLatin1Char('\\'), dot) < 0)
        m_basePath.truncate(dot);

    m_queue.reset(new (std::nothrow) CDVFrameQueue);
    if (!m_queue) return Fail(E_OUTOFMEMORY, QStringLiteral("Failed to create mem buffer"));
    // Frames go to the writer in batches: a wake-up per frame would cost more than the copy.
    if (!m_queue->Create(32, 8)) {
        m_queue.reset();
        return Fail(E_OUTOFMEMORY, QStringLiteral("Failed to allocate mem buffer"));
    }
    m_sink.reset(new (std::nothrow) CDVSplitterSinkGraph);
    if (!m_sink) {
        m_queue.reset();
        return Fail(E_OUTOFMEMORY, QStringLiteral("Failed to create splitter sink graph"));
    }
    m_sink->SetOwnerText(&m_errorText);
    m_sink->SetSplitOptions(m_trigger, m_preroll, m_threshold);
    m_sink->SetNotifyWindow(m_notifyWindow, m_notifyMessage);
    HRESULT hr = m_sink->Build(inputPath, m_queue.get());
    if (FAILED(hr)) {
        m_sink.reset();
        m_queue.reset();
        return hr;
    }
    // The reading graph reports 1 or 2 once built, and all writers of this split use that type.
    if (m_outputType == 0) m_outputType = m_sink->InputType();

    // Used once the reading graph is built. The caller's Fail has stored its text before this
    // runs, and the graphs go before the queue they use.
    auto cleanUp = [this](HRESULT result) {
        m_writer.reset();
        m_sink.reset();
        m_queue.reset();
        CloseLogFiles(false);
        return result;
    };
    m_logPath = m_basePath + QStringLiteral(".log");
    MakeUniqueFileNameWithSuffix(m_logPath, QString());
    // The reason goes with the text: a folder that cannot be written is the user's to mend.
    auto createFailed = [&](const char* what, int error) {
        // The errno value becomes the thread's last error, and its text is fetched before the
        // clean-up can change it.
        SetLastErrorFromErrno(error);
        return cleanUp(Fail(E_FAIL, QLatin1String(what) + QStringLiteral(" - ") + GetLastErrorText()));
    };
    if (!m_log.Create(m_logPath)) return createFailed("Failed to create log file", m_log.Error());
    m_listPath = m_basePath + QStringLiteral(".csv");
    MakeUniqueFileNameWithSuffix(m_listPath, QString());
    if (!m_list.Create(m_listPath)) return createFailed("Failed to create Premiere batch list file", m_list.Error());
    m_logsOpen = true;
    LogStart();

    // Frames start to flow here, so the queue and the log files have to be ready beforehand.
    hr = m_sink->Run();
    if (FAILED(hr)) return cleanUp(hr);

    int32_t type = CDVFrameQueue::EndOfStream;
    uint8_t flag = 0;
    m_queue->StartReading();
    // A scene shorter than the pre-roll queues no frame, so markers can come before the first
    // frame. Each is removed, and one with its flag set still advances the reel name.
    for (;;) {
        m_queue->StartReading();
        const DWORD r = WaitForEntry(&type, &flag);
        if (r != 0) {
            m_noSplitFiles = true;
            return cleanUp(Fail(HRESULT_FROM_WIN32(r), QString::asprintf("Failed to get status of first frame (0x%x)", unsigned(r))));
        }
        // The frame is left in the queue: BuildWriter reads its timecode and name values, and the
        // writer needs it as the file's first frame.
        if (type == CDVFrameQueue::Frame) break;
        if (flag) NextReelName();
        m_queue->StartReading();
        m_queue->Pop();
        if (type != CDVFrameQueue::SplitMarker) break;
    }
    // The input ended with markers at most, so there is nothing to name or write.
    if (type == CDVFrameQueue::EndOfStream) {
        m_noSplitFiles = true;
        return cleanUp(Fail(E_FAIL, m_preroll != 0
                                        ? QStringLiteral("No frames were found in the input file after applying pre-roll delay.")
                                        : QStringLiteral("No frames were found in the input file.")));
    }
    hr = BuildWriter();
    if (FAILED(hr)) return cleanUp(hr);
    // OnGraphEvent ignores messages until this is set, so an early one from the reading graph does
    // nothing; its completion is then taken in by WaitForEntry.
    m_running = true;
    return S_OK;
}

// Prepares the writer for the scene whose first frame heads the queue. Everything taken from that
// frame (timecode, file name) is peeked before Build, while the frame is still there.
HRESULT CDVSplitter::BuildWriter()
{
    m_writer.reset(new (std::nothrow) CDVFileWriterGraph);
    if (!m_writer) return Fail(E_OUTOFMEMORY, QStringLiteral("Failed to create splitter source graph"));
    m_writer->SetOwnerText(&m_errorText);
    // The completed file is handed over by TakeCompleteOutput instead of being named by the
    // writer, so the commit thread can do the slow part.
    m_writer->SetDeferredCommit(true);
    m_queue->StartReading();
    // Reset first, so that a frame without a timecode does not inherit the one of the previous
    // file.
    m_tcHours = m_tcMinutes = m_tcSeconds = m_tcFrames = -1;
    m_tcDrop = 0;
    m_queue->PeekTimecode(&m_tcHours, &m_tcMinutes, &m_tcSeconds, &m_tcFrames, &m_tcDrop, &m_tcFlag);
    MakeFileName();
    m_writer->SetNotifyWindow(m_notifyWindow, m_notifyMessage);
    ShowProgressText();
    const HRESULT hr = m_writer->Build(m_outputPath, m_queue.get(), m_outputType);
    if (FAILED(hr)) return hr;
    // The path and the timecode are filled in together, after the number, so a percent sign in the
    // user's path is not expanded.
    Log(QStringLiteral("Split file #%1 created\r\nFile name: %2\r\nStart TC: %3\r\n")
            .arg(m_fileNumber)
            .arg(m_outputPath, TimecodeText({m_tcHours, m_tcMinutes, m_tcSeconds, m_tcFrames}, m_tcDrop != 0)));
    return S_OK;
}

// The paths still being committed are copied under the lock and searched without it, so looking
// for a free name on disk does not hold up the commit thread.
void CDVSplitter::MakeFileName()
{
    const QString suffix = NameSuffix(m_naming, m_fileNumber, *m_queue, m_centuryPivot);
    // A file still on its way to its name holds it already; should it fail, no later file takes a name.
    QStringList pending;
    {
        std::lock_guard lk(m_commitLock);
        for (const auto& c : m_commits) pending << c->path;
    }
    m_outputPath = m_basePath + QStringLiteral(".avi");
    MakeUniqueFileNameWithSuffix(m_outputPath, suffix, [&pending](const QString& p) { return pending.contains(p); });
}

void CDVSplitter::ShowProgressText()
{
    if (!m_progressText) return;
    const QString name = GetFileNamePart(m_outputPath);
    if (m_reelName.isEmpty())
        m_progressText(QStringLiteral("Splitting to output file #%1 ...\n%2").arg(m_fileNumber).arg(name));
    else
        m_progressText(QStringLiteral("Splitting to output file #%1 ...\n%2 (%3)").arg(m_fileNumber).arg(name, m_reelName));
}

// The number goes up first because the file name, the progress text and the log line all use it.
HRESULT CDVSplitter::NextFile()
{
    ++m_fileNumber;
    return BuildWriter();
}

HRESULT CDVSplitter::RunSourceGraph()
{
    if (!m_writer) return Fail(E_FAIL, QStringLiteral("Failed to run graph"));
    const HRESULT hr = m_writer->Run();
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Failed to run graph"));
    return hr;
}

// Message 1 only records how reading ended; frames already queued still have to be written.
// Message 2 drives the split: take the finished file, look for the next scene, then start its
// writer or report completion. Messages after the split has ended are ignored.
HRESULT CDVSplitter::OnGraphEvent(LPARAM lParam, bool* done)
{
    *done = false;
    if (!m_running) return S_OK;
    std::unique_lock lk(m_lock);
    // Clearing m_running makes this the last result of the split: later messages return at once,
    // and the destructor does not log a cancel.
    auto failed = [this](HRESULT hr, const QString& text) {
        m_running = false;
        Fail(hr, text);
        Log(QStringLiteral("\r\nError: %1%2\r\n\r\n")
                .arg(m_errorText, FAILED(hr) ? QStringLiteral(" - ") + GetResultReasonText(hr) : QString()));
        return hr;
    };
    if (lParam == 1) {
        TakeReadingGraphEnd();
        if (FAILED(m_readFailure)) return failed(m_readFailure, QStringLiteral("Failed while reading input file (sink)"));
        return S_OK;
    }
    if (lParam != 2 || !m_writer) return S_OK;
    long code = 0;
    LONG_PTR param = 0;
    // A message without a waiting completion event, such as one whose event was already taken, is
    // no error.
    if (!m_writer->GetCompletionEvent(&code, &param)) return S_OK;
    lk.unlock();
    if (code == EC_ERRORABORT)
        return failed(FAILED(HRESULT(param)) ? HRESULT(param) : E_FAIL, QStringLiteral("Failed while writing output file"));

    // The stream format and the file belong to the writer, so both are taken before it is deleted.
    DVINFO info;
    const bool haveInfo = m_writer->GetDVInfo(&info);
    CNewOutputFile complete;
    const bool took = m_writer->TakeCompleteOutput(&complete);
    m_writer.reset();
    if (!took) return failed(E_FAIL, QStringLiteral("Failed while writing output file"));
    // Done before the failure checks and before the reel name advances: a complete file is kept
    // even if reading failed, and it is recorded under the reel it was split from.
    FinishFile(std::move(complete), haveInfo ? &info : nullptr);
    HRESULT commit = S_OK;
    {
        std::lock_guard commits(m_commitLock);
        commit = m_commitFailure;
    }
    if (FAILED(commit)) {
        // Waiting here lets the commit thread reach the remaining files, so the list of finished
        // files holds only those that got their names.
        WaitForCommits();
        return failed(commit, QStringLiteral("Failed while writing output file"));
    }
    if (FAILED(m_readFailure)) return failed(m_readFailure, QStringLiteral("Failed while reading input file (sink)"));

    // Completion is reported only when the last commit is through, since a full disk may show up
    // as late as that.
    auto finished = [this, done, &failed] {
        const HRESULT commit = WaitForCommits();
        if (FAILED(commit)) return failed(commit, QStringLiteral("Failed while writing output file"));
        *done = true;
        m_running = false;
        LogEnd();
        return S_OK;
    };
    if (m_queue->IsEnded()) return finished();
    int32_t type = CDVFrameQueue::EndOfStream;
    uint8_t flag = 0;
    m_queue->StartReading();
    // The writer has already taken the marker that ended its file, so its reel flag has to be read
    // from the last entry.
    m_queue->GetLastEntry(&type, &flag);
    if (type == CDVFrameQueue::SplitMarker && flag) NextReelName();
    // Several markers in a row are scenes that ended within their pre-roll. They get no file and
    // no number, but their reel flags count.
    for (;;) {
        m_queue->StartReading();
        const DWORD r = WaitForEntry(&type, &flag);
        if (r != 0)
            return failed(HRESULT_FROM_WIN32(r), QString::asprintf("Failed to get status of next frame (0x%x)", unsigned(r)));
        if (type != CDVFrameQueue::SplitMarker) break;
        if (flag) NextReelName();
        m_queue->StartReading();
        m_queue->Pop();
    }
    // Checked before the end entry, because a failed reading graph queues an end too and the split
    // would otherwise pass as complete.
    if (FAILED(m_readFailure)) return failed(m_readFailure, QStringLiteral("Failed while reading input file (sink)"));
    if (type == CDVFrameQueue::EndOfStream) return finished();
    HRESULT hr = NextFile();
    if (SUCCEEDED(hr)) hr = RunSourceGraph();
    if (FAILED(hr)) return failed(hr, m_errorText);
    return hr;
}

int64_t CDVSplitter::GetFramesDone() const { return m_sink ? m_sink->Duration() : 0; }

HRESULT CDVSplitter::GetCurrentPosition(LONGLONG* position)
{
    if (!position) return E_POINTER;
    if (!m_sink) return E_FAIL;
    // Once the input is read the writers are still at work: the bar stays at the end.
    if (m_readingEnded) {
        *position = m_sink->Duration();
        return S_OK;
    }
    return m_sink->GetCurrentPosition(position);
}

// Copies all the naming and stamping values into the entry, because the next BuildWriter
// overwrites the members while the commit thread may still be at work on this file.
void CDVSplitter::FinishFile(CNewOutputFile file, const DVINFO* info)
{
    auto c = std::make_unique<Commit>();
    c->file = std::move(file);
    c->path = m_outputPath;
    c->reelName = m_reelName;
    c->haveInfo = info != nullptr;
    if (info) c->info = *info;
    c->timecode = {m_tcHours, m_tcMinutes, m_tcSeconds, m_tcFrames};
    c->dropFrame = m_tcDrop != 0;
    {
        std::lock_guard lk(m_commitLock);
        m_commits.push_back(std::move(c));
        // The thread starts with the first finished file, so a split that completes none has no
        // thread to join.
        if (!m_committer.joinable()) m_committer = std::thread([this] { CommitThread(); });
    }
    m_commitWake.notify_all();
    // Entered before the commit has succeeded; WaitForCommits takes the path out again if it
    // fails.
    m_finished << m_outputPath;
    LogFileEnd();
}

// Works on the front entry without the lock and removes it only when done. Until then MakeFileName
// still sees its path as taken and WaitForCommits keeps waiting.
void CDVSplitter::CommitThread()
{
    std::unique_lock lk(m_commitLock);
    for (;;) {
        m_commitWake.wait(lk, [this] { return m_commitStop || !m_commits.empty(); });
        // A stop request alone does not end the thread: entries still listed are handled first.
        if (m_commits.empty()) return;
        // The reference stays valid while unlocked: the entry is held by pointer, so adding others
        // does not move it, and only this thread removes entries.
        Commit& c = *m_commits.front();
        lk.unlock();
        // After a failure nothing more is named: the split ends there.
        bool ok = false;
        {
            std::lock_guard failure(m_commitLock);
            ok = SUCCEEDED(m_commitFailure);
        }
        int error = 0;
        if (ok) {
            ok = c.file.Commit();
            error = c.file.Error();
        } else {
            c.file.Discard();
        }
        if (ok) {
            // The file time is set last, since writing the timecode list would change it again. A
            // stamp that fails does not count as a failed file.
            WriteDVStartTimecode(c.path, c.haveInfo ? &c.info : nullptr, c.timecode[0], c.timecode[1], c.timecode[2],
                                 c.timecode[3], c.dropFrame, c.reelName);
            SetDVFileTimes(c.path, m_centuryPivot);
        }
        lk.lock();
        if (!ok) {
            // Only the first failure is kept; later files are discarded because of it and would
            // report a less useful reason.
            if (SUCCEEDED(m_commitFailure))
                m_commitFailure =
                    HRESULT_FROM_WIN32(error == ENOSPC || error == EDQUOT ? ERROR_DISK_FULL : ERROR_WRITE_FAULT);
            m_commitsDropped << c.path;
        }
        m_commits.pop_front();
        if (m_commits.empty()) m_commitDone.notify_all();
    }
}

// Runs on the owner's thread, which alone changes m_finished. Repeated calls do no harm, as
// removing a path that is gone changes nothing.
HRESULT CDVSplitter::WaitForCommits()
{
    std::unique_lock lk(m_commitLock);
    m_commitDone.wait(lk, [this] { return m_commits.empty(); });
    if (FAILED(m_commitFailure)) {
        // Only the files that took their names are finished.
        for (const QString& path : m_commitsDropped) m_finished.removeAll(path);
    }
    return m_commitFailure;
}

// Overwrites fixed-size areas in place, so nothing in the file moves. An area that is not found in
// the expected form is left alone and does not make the result false.
bool WriteDVStartTimecode(const QString& path, const DVINFO* info, int32_t hours, int32_t minutes, int32_t seconds,
                          int32_t frames, bool dropFrame, const QString& reelName)
{
    using namespace dv;
    CDVFile file;
    if (file.Open(path, true) == kNoFile) return false;
    if (file.m_fileType != DVFT_AVI_TYPE1 && file.m_fileType != DVFT_AVI_TYPE2) return false;
    bool ok = true;
    if (info && file.m_fileType == DVFT_AVI_TYPE1) {
        // The first stream's format chunk, where the multiplexer put it.
        uint8_t head[8];
        // The 8-byte chunk header at 164 must read "strf" with length 32; its data then begins at
        // 164 + 8 = 172, where the eight 4-byte values are written.
        if (dvio::ReadAt(file.m_file, head, 8, 164) == 8 && IsFourCC(head, "strf") && Le32(head + 4) == 32) {
            uint8_t record[32];
            const DWORD values[8] = {info->dwDVAAuxSrc, info->dwDVAAuxCtl, info->dwDVAAuxSrc1, info->dwDVAAuxCtl1,
                                     info->dwDVVAuxSrc, info->dwDVVAuxCtl, info->dwDVReserved[0], info->dwDVReserved[1]};
            for (int i = 0; i < 8; ++i) PutLe32(record + 4 * i, values[i]);
            ok = dvio::Seek(file.m_file, 172, dvio::Origin::Begin) == 172 && dvio::Write(file.m_file, record, 32) == 32;
        }
    }
    uint32_t size = 0;
    if (file.FindListChunk(size, "INFO", false) && size == 152) {
        // The search leaves the position behind the list's 12-byte header (LIST, size, type), so
        // going back 12 lets the new list replace it from its first byte.
        const int64_t at = dvio::Seek(file.m_file, 0, dvio::Origin::Current) - 12;
        // Drop-frame timecode is written with semicolons, as 01;02;03;04, and the other kind with
        // colons. Negative hours give an empty text.
        const std::string tc = hours < 0 ? std::string()
                                         : QString::asprintf(dropFrame ? "%02d;%02d;%02d;%02d" : "%02d:%02d:%02d:%02d",
                                                             hours, minutes, seconds, frames)
                                               .toStdString();
        const auto list = BuildTdatList(tc, reelName.toStdString());
        // The earlier result is tested last, so this list is written even if the format record
        // failed, and the failure is still returned.
        ok = at >= 0 && dvio::Seek(file.m_file, at, dvio::Origin::Begin) == at &&
             dvio::Write(file.m_file, list.data(), uint32_t(list.size())) == list.size() && ok;
    }
    file.Close();
    return ok;
}

// The file is closed before its time is set. Without a recording date in the file the time is left
// as it is.
void SetDVFileTimes(const QString& path, int32_t centuryPivot)
{
    CDVFile file;
    file.m_centuryPivot = centuryPivot;
    if (file.Open(path, false) == kNoFile) return;
    int32_t y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    uint8_t zone = 0;
    const bool found = file.GetRecordingDateTime(y, mo, d, h, mi, s, zone);
    file.Close();
    if (found) SetFileWriteTime(path, y, mo, d, h, mi, s);
}


// ---- log and batch list

QString CDVSplitter::TimecodeText(const std::array<int32_t, 4>& tc, bool drop) const
{
    return EditorTimecodeText(tc, drop);
}

// The position moves only after a successful write, so text that follows a failed write takes its
// place. Without an open log the text is dropped.
void CDVSplitter::Log(const QString& text)
{
    if (!m_log.IsOpen()) return;
    const QByteArray utf8 = text.toUtf8();
    if (m_log.WriteAt(m_logWritten, utf8.constData(), size_t(utf8.size()))) m_logWritten += uint64_t(utf8.size());
}

void CDVSplitter::LogStart()
{
    Log(QStringLiteral("\r\n") + NowText("Split started"));
    m_listWritten = 0;
}

// Both normal completion and the destructor come here; the flag keeps the closing line from being
// written twice.
void CDVSplitter::LogEnd()
{
    if (!m_logsOpen || m_logEnded) return;
    m_logEnded = true;
    Log(NowText("Split ended"));
}

// Called once per finished file. Scenes lost to the pre-roll come first in the record list and are
// only logged; the first record with queued frames is this file's scene, gets the batch row and
// ends the loop. The reading graph ends a record before it queues the marker or end, so it is
// there by now.
void CDVSplitter::LogFileEnd()
{
    if (!m_sink) return;
    DVSceneRecord r;
    while (m_sink->PopSceneRecord(&r)) {
        if (!r.framesQueued) {
            Log(QStringLiteral("Frames discarded by preroll delay\r\nStart TC: %1\r\nEnd TC: %2\r\n\r\n")
                    .arg(TimecodeText(r.startTimecode, r.dropFrame), TimecodeText(r.endTimecode, r.dropFrame)));
            continue;
        }
        const bool drop = m_tcDrop != 0;
        Log(QStringLiteral("End TC: %1\r\n\r\n").arg(TimecodeText(r.endTimecode, drop)));
        EditorBatchRow row;
        row.reel = m_reelName;
        row.file = m_outputPath;
        row.startTc = r.startTimecode;
        row.endTc = r.endTimecode;
        row.dropFrame = drop;
        // A negative year means the frame had no recording date, and the row keeps its own
        // defaults.
        if (r.year >= 0) {
            row.year = r.year;
            row.month = r.month;
            row.day = r.day;
            row.hours = r.hours;
            row.minutes = r.minutes;
            row.seconds = r.seconds;
        }
        AppendEditorBatchRow(m_list, m_listWritten, row, m_centuryPivot);
        break;
    }
}

// A file that is not kept, or whose commit fails, is discarded, so no half-made log is left under
// the final name.
void CDVSplitter::CloseLogFiles(bool keep)
{
    for (CNewOutputFile* f : {&m_log, &m_list}) {
        if (!f->IsOpen()) continue;
        // A batch list without a row (the split failed before its first file ended) is no list.
        const bool empty = f == &m_list && m_listWritten == 0;
        if (!keep || empty || !f->Commit()) f->Discard();
    }
    m_logsOpen = false;
}

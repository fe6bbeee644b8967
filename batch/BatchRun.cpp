// A batch run: START and its checks, one file per WM_BATCH_NEXTFILE, the choice of what happens to each
// file, the poll of the running job, its end, abort and the end of the run. Everything here runs on the
// window's thread; jobs, and starters that run on a thread of their own, report only by posting a message.
#include <QApplication>
#include <QComboBox>
#include <QDateTime>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <climits>
#include <ctime>

#include "batch/BatchDialog.h"
#include "batch/BatchJob.h"
#include "batch/BatchOwner.h"
#include "batch/BatchWorkers.h"
#include "controls/DragDropListCtrl.h"
#include "foundation/ErrorTexts.h"
#include "options/AppSettings.h"
#include "platform/MessageBoxService.h"

namespace {

// Null means the system clock. The pointer is shared by all dialogs in the process.
int64_t (*g_clock)() = nullptr;

// Whole seconds; the run uses only differences between two readings, so a replacement clock may
// start at any value.
int64_t NowSeconds() { return g_clock ? g_clock() : int64_t(std::time(nullptr)); }

constexpr DWORD kCompressorTopic = 1015;

// A path this system cannot name: a component over 255 bytes or the whole over PATH_MAX.
bool PathTooLong(const QString& path)
{
    // The limits count bytes in the file system's encoding, not characters: 200 letters of two
    // bytes each make a 400-byte component, which is too long.
    const QByteArray native = QFile::encodeName(path);
    // PATH_MAX includes the terminating null, so a path of exactly that many bytes is already too
    // long.
    if (native.size() >= PATH_MAX) return true;
    for (const QByteArray& part : native.split('/'))
        if (part.size() > 255) return true;
    return false;
}

} // namespace

// Passing null brings the system clock back.
void CBatchDialog::SetClockForTests(int64_t (*clock)()) { g_clock = clock; }

// The Abort button is not in this list, because it is not simply the opposite of idle: OnStart
// keeps it disabled while the files are being measured. Callers set it themselves.
void CBatchDialog::SetIdleControls(bool idle)
{
    for (int id : {IDC_START, IDC_CLOSE, IDC_OPERATION, IDC_BROWSE, IDC_FILELIST, IDC_ADD, IDC_REMOVE, IDC_CHECKALL,
                   IDC_UNCHECKALL})
        Item(id)->setEnabled(idle);
}

// Opens each checked file to sum the work units of the run and counts the HDV, AVCHD, PS and MP4
// files for the decoder checks in OnStart. The counters are only incremented here, so the caller
// must zero them first. The units must follow the same rules as in ProcessNextFile, or the overall
// percentage would drift from the work done.
int64_t CBatchDialog::ComputeTotalWork()
{
    int64_t total = 0;
    for (int i = 0; i < RowCount(); ++i) {
        if (!RowChecked(i)) continue;
        int kind = 0;
        DVFileType type = DVFT_NONE;
        uint32_t codec = 0;
        int64_t units = 0;
        // A file that cannot be opened adds nothing; ProcessNextFile gives it 0 units as well and
        // logs the error when its turn comes.
        if (OpenInputFile(RowPath(i), &kind, &type, &codec, &units, nullptr) != 0) continue;
        switch (type) {
        case DVFT_HDV2_1080:
        case DVFT_HDV1_720: ++m_hdvFiles; break;
        case DVFT_AVCHD: ++m_avcFiles; break;
        case DVFT_MPEG2_PS: ++m_psFiles; break;
        case DVFT_MP4_MOV: ++m_mp4Files; break;
        default: break;
        }
        // These operations count files, not size: three checked files that open make a total of 3.
        if (ChangesInputFiles(m_op)) {
            total += 1;
            continue;
        }
        if (units < 0) continue; // a DV file whose frames cannot be indexed
        if (type == DVFT_MP4_MOV) units = WeighFileSize(m_op, int(codec), units);
        total += units;
    }
    return total;
}

// Checks the choices from cheap to costly, locks the window, measures the files and then posts the
// first WM_BATCH_NEXTFILE. Nothing is processed within this call. A refusal before m_running is
// set can simply return; after that it has to go through refuse, or the controls would stay
// locked.
void CBatchDialog::OnStart()
{
    if (m_running) return;
    m_abortFlag = false;
    const QString error = QStringLiteral("Error!");
    if (RowCount() == 0) {
        CMessageBoxService::Show(this, QStringLiteral("File list is empty"), error, MB_OK | MB_ICONSTOP);
        return;
    }
    m_markedCount = 0;
    for (int i = 0; i < RowCount(); ++i)
        if (RowChecked(i)) ++m_markedCount;
    if (m_markedCount == 0) {
        CMessageBoxService::Show(this, QStringLiteral("No files marked with a check"), error, MB_OK | MB_ICONSTOP);
        return;
    }
    if (m_operation->currentIndex() < 0) return;
    // The operation, its text and the folder are copied here, and the rest of the run reads these
    // copies instead of the controls.
    m_op = m_operation->currentData().toInt();
    m_opText = m_operation->currentText();
    m_runFolder = m_folder->text();
    QString folderError;
    if (m_runFolder.isEmpty()) {
        folderError = ChangesInputFiles(m_op)
                          ? QStringLiteral(
                                "No output folder specified\r\n\r\nThis operation makes changes directly to the input "
                                "files and therefore does not create any separate output files in the output "
                                "folder. However an output folder is still required as this is where the batch log "
                                "file will be created. The log file is the only file that will be created in the "
                                "output folder.")
                          : QStringLiteral("No output folder specified");
    } else if (!QFileInfo::exists(m_runFolder)) {
        folderError = QStringLiteral("Output folder does not exist");
    } else if (!QFileInfo(m_runFolder).isDir()) {
        folderError = QStringLiteral("Output folder is not a folder");
    }
    if (!folderError.isEmpty()) {
        CMessageBoxService::Show(this, folderError, error, MB_OK | MB_ICONSTOP);
        Item(IDC_BROWSE)->setFocus();
        return;
    }
    if (m_op == BATCHOP_SET_DATE_CREATED) {
        // The list keeps the entry so stored choices still match; this system has no way to do it.
        CMessageBoxService::Show(
            this,
            QStringLiteral("\"Set \"Date Created\" to Start Date/Time\" is not available on this system.\r\n\r\n"
                           "Linux file systems keep the creation (birth) time of a file themselves and give no "
                           "program a way to change it. No file has been changed."),
            QStringLiteral("Operation not available"), MB_OK | MB_ICONSTOP);
        return;
    }

    m_list->clearSelection();
    // Set before the files are measured, so that a second START returns at the top.
    m_running = true;
    SetIdleControls(false);
    m_abort->setEnabled(false);
    PumpMessages();

    // ComputeTotalWork adds to these counters, so values left from an earlier run would ask for
    // decoders this run does not need.
    m_hdvFiles = m_avcFiles = m_psFiles = m_mp4Files = 0;
    m_totalUnits = ComputeTotalWork();

    // Undoes the locking above and leaves the run as not started. It does not touch the log or the
    // bars, which are already cleared when a decoder check refuses.
    auto refuse = [this] {
        SetIdleControls(true);
        m_abort->setEnabled(false);
        m_running = false;
    };
    if (!ConfirmSettings()) return refuse();

    m_abort->setEnabled(true);
    m_log->clear();
    m_overallBar->setValue(0);
    m_owner->SetTaskbarProgress(0);
    m_lastOverall = 0;

    if (m_op == BATCHOP_BURNIN_TIMESTAMP || m_op == BATCHOP_BURNIN_METADATA) {
        const AppSettings& s = *m_settings;
        // This output skips the video decoder and logo checks below, but the audio checks still
        // apply to it.
        const bool transparentAvi = s.BurnFType == 0 && s.BurnTBG;
        // Output types 0 and 1 need two settings to be on before audio counts as kept, types 2 and
        // 3 only one.
        const bool keepsAudio = (s.BurnFType == 0 && s.BurnIA && s.BurnUAD) ||
                                (s.BurnFType == 1 && s.BurnWmvIA && s.BurnWmvUAD) ||
                                (s.BurnFType == 2 && s.BurnMpgIA) || (s.BurnFType == 3 && s.BurnMpgDvdIA);
        // The family counters decide which decoders are asked for: HDV and PS need MPEG-2, AVCHD
        // and MP4/MOV need AVC, and MP4/MOV needs MPEG-4 as well. A list with none of these
        // families passes without a decoder check.
        if (!transparentAvi && (m_hdvFiles || m_psFiles) && !m_owner->CheckMpeg2Decoder()) return refuse();
        if (!transparentAvi && (m_avcFiles || m_mp4Files) && !m_owner->CheckAvcDecoder()) return refuse();
        if (!transparentAvi && m_mp4Files && !m_owner->CheckMpeg4Decoder()) return refuse();
        if (keepsAudio && (m_avcFiles || m_psFiles) && !m_owner->CheckAc3Decoder()) return refuse();
        if (keepsAudio && m_mp4Files && !m_owner->CheckAacDecoder()) return refuse();
        // Only a warning: the answer is not looked at and the run goes on.
        if (s.BurnFType == 0 && (m_hdvFiles || m_avcFiles || m_psFiles || m_mp4Files) &&
            s.BurnCompName == QStringLiteral("Uncompressed")) {
            ShowHelpMessageBox(
                MB_ICONEXCLAMATION | MB_HELP, this, kCompressorTopic,
                QStringLiteral(
                    "WARNING: The AVI Video Compressor setting in Tools>Options>Burn-in>Output is currently set to "
                    "\"Uncompressed\". This will produce the highest quality, but as the video is uncompressed then "
                    "the output AVI files will be extremely large. These files are too big to play smoothly in real "
                    "time on your computer but they are ideal as inputs to video editing or DVD authoring "
                    "software.\n\nIf you have a limited amount of disk space available, or wish to produce smaller "
                    "(i.e. more compressed) burned-in AVI files which are more capable of being played smoothly on "
                    "your computer, then try selecting an alternative AVI Video Compressor in "
                    "Tools>Options>Burn-in>Output.\n\nFor recommendations, click the Help button below which will "
                    "display the \"AVI Video Compressor Recommendations\" topic."),
                QStringLiteral("\"Uncompressed\" AVI video compressor is selected"));
        }
        if (!transparentAvi && !m_owner->CheckLogoImage(this)) return refuse();
    }

    // Both must be 0 before the first message, because OnNextFile begins by adding m_currentUnits
    // to m_doneUnits.
    m_doneUnits = m_currentUnits = 0;
    m_nextRow = 0;
    m_fileNumber = 0;
    m_successCount = 0;
    m_aborted = false;
    PumpMessages();
    OpenBatchLog();
    m_startTime = m_lastUpdate = NowSeconds();
    // Posted rather than called, so the click handler returns before the first file is opened.
    PostMessage(this, WM_BATCH_NEXTFILE, 0, 0);
}

// Only raises a flag. OnNextFile sees it between files and OnTimer while a job runs, so the job is
// torn down in one of those places and not inside the click.
void CBatchDialog::OnAbort() { m_abortFlag = true; }

void CBatchDialog::PumpMessages()
{
    // The run never holds the thread: clicks (Abort among them) are handled between its messages, so
    // only the drawing of the current state is brought forward here.
    m_fileBar->repaint();
    m_overallBar->repaint();
}

// Moves the run on by one file. A file that started a job, or is still having one set up, ends the
// chain here until OnJobDone or OnJobStarted takes it up again; any other file posts the next
// message through GoOnWithoutJob.
void CBatchDialog::OnNextFile()
{
    // A message still queued when the run ended is dropped here.
    if (!m_running) return;
    // The previous file's units count as done whether it succeeded, failed or was skipped, since
    // its share of the total is used up either way.
    m_doneUnits += m_currentUnits;
    PumpMessages();
    if (m_abortFlag) {
        AbortBatch();
        return;
    }
    bool finished = false;
    ProcessNextFile(finished);
    if (finished) {
        FinishBatch();
        QApplication::beep();
        return;
    }
    m_nextRow = m_currentRow + 1;
    if (m_jobStarted) return;
    GoOnWithoutJob();
}

// Shows the current file as done without adding it to m_doneUnits, which the next OnNextFile does;
// adding it here too would count it twice. With 50 of 200 units done and a file of 30, the bar
// goes to 80 * 100 / 200 = 40. A total of 0 shows 100.
void CBatchDialog::GoOnWithoutJob()
{
    const int percent =
        std::clamp(m_totalUnits ? int((m_doneUnits + m_currentUnits) * 100 / m_totalUnits) : 100, 0, 100);
    if (percent > m_lastOverall) {
        m_overallBar->setValue(percent);
        m_owner->SetTaskbarProgress(percent);
        m_lastOverall = percent;
    }
    // Posting gives clicks a turn between files and keeps a long row of skipped files from nesting
    // calls.
    PostMessage(this, WM_BATCH_NEXTFILE, 0, 0);
}

// Finds the next checked row and either finishes with that file at once or starts a job for it.
// Each early return leaves m_jobStarted false, which tells OnNextFile to go on. finished becomes
// true only when no checked row is left.
void CBatchDialog::ProcessNextFile(bool& finished)
{
    m_jobStarted = false;
    m_fileBar->setValue(0);
    m_fileBar->repaint();
    m_lastFilePos = 0;
    int row = m_nextRow;
    while (row < RowCount() && !RowChecked(row)) ++row;
    if (row >= RowCount()) {
        finished = true;
        return;
    }
    finished = false;
    m_currentRow = row;
    ++m_fileNumber;
    m_processing = true;
    m_inputPath = RowPath(row);
    QTreeWidgetItem* item = m_list->topLevelItem(row);
    m_list->scrollToItem(item);
    for (int i = 0; i < RowCount(); ++i)
        m_list->topLevelItem(i)->setForeground(0, i == row ? QBrush(QColor(0, 160, 0)) : QBrush());
    m_fileLabel->setText(QStringLiteral("File Progress (%1 of %2)").arg(m_fileNumber).arg(m_markedCount));
    Log(QString());
    Log(QStringLiteral("Processing file: %1").arg(m_inputPath));
    m_list->viewport()->update();

    if (PathTooLong(m_inputPath)) {
        // Without this the previous file's units would still be in m_currentUnits and be added a
        // second time.
        m_currentUnits = 0;
        Log(QStringLiteral("ERROR: Input path is too long for this system"));
        return;
    }
    if (m_inputPath.isEmpty() || !FileExists(m_inputPath)) {
        m_currentUnits = 0;
        Log(QStringLiteral("ERROR: File does not exist"));
        return;
    }
    int kind = 0;
    DVFileType type = DVFT_NONE;
    uint32_t codec = 0;
    int64_t units = 0;
    // A file that opens but reports kind 0 is treated as not recognised too.
    if (OpenInputFile(m_inputPath, &kind, &type, &codec, &units, &m_reelName) != 0 || kind == 0) {
        m_currentUnits = 0;
        Log(QStringLiteral(
            "ERROR: Not a recognised DV AVI, Raw DV, HDV M2T, AVCHD M2TS, MPEG-2 PS, MP4 or MOV file - file skipped"));
        return;
    }
    m_inputType = type;
    // A negative count means the frames could not be indexed. ComputeTotalWork leaves such a file
    // out of the total, so it has to weigh 0 here.
    m_currentUnits = std::max<int64_t>(0, units);
    if (type == DVFT_MP4_MOV) m_currentUnits = WeighFileSize(m_op, int(codec), m_currentUnits);
    if (ChangesInputFiles(m_op)) m_currentUnits = 1;
    // The code has its first letter in the lowest byte, so this compares with "dvsd". The test
    // applies to the three DV types only; for MP4/MOV the same variable is the kind passed to
    // WeighFileSize.
    if ((type == DVFT_AVI_TYPE1 || type == DVFT_AVI_TYPE2 || type == DVFT_RAW_DV) &&
        codec != (uint32_t('d') | uint32_t('v') << 8 | uint32_t('s') << 16 | uint32_t('d') << 24)) {
        const QByteArray cc(reinterpret_cast<const char*>(&codec), 4);
        Log(QStringLiteral("File skipped - processing of media subtype \"%1\" not supported")
                .arg(QString::fromLocal8Bit(cc)));
        return;
    }
    // A skipped file keeps its units, because the total already contains them and the bar must
    // move past it.
    const QString skip = BatchSkipText(m_op, type);
    if (!skip.isNull()) {
        Log(skip);
        return;
    }
    // Checked again for each file, as the folder can disappear after START.
    if (!QFileInfo(m_runFolder).isDir()) {
        Log(QStringLiteral("ERROR: Batch output folder does not exist"));
        return;
    }
    switch (m_op) {
    // This operation and the name and date ones do their work in this call and create no job, so
    // the run goes straight on.
    case BATCHOP_FIX_PREMIERE_TC:
        Log(BatchOperationLine(m_op, type));
        FixPremiereTimecode();
        return;
    case BATCHOP_APPEND_START_TO_NAME:
    case BATCHOP_SET_DATE_MODIFIED: FileNameOrDate(); return;
    case BATCHOP_SET_DATE_CREATED:
        Log(QStringLiteral("ERROR: Setting \"Date Created\" is not possible on this system"));
        return;
    default: break;
    }
    BatchWorkerContext context{this, m_op, type, m_inputPath, m_runFolder, m_reelName, *m_settings, m_aspect16x9,
                               m_currentUnits};
    BatchWorkerResult result;
    if (!HasBatchWorker(m_op, type)) {
        Log(QStringLiteral("ERROR: %1 is not available yet for this file type").arg(m_opText));
        return;
    }
    const QString line = BatchOperationLine(m_op, type);
    if (!line.isNull()) Log(line);
    // m_started owns the result while the starter's thread fills it through a raw pointer, so it
    // must stay alive until OnJobStarted has waited for that thread. The context is copied into
    // the lambda because the local one ends with this call.
    if (StartsInBackground(m_op, type)) {
        // The window goes on while the job is set up and started; the file is this one until it has.
        m_started = std::make_unique<BatchWorkerResult>();
        // Set although m_job is still empty, so that OnNextFile does not move to the next file
        // while this one is being set up.
        m_jobStarted = true;
        m_starter.Start([context, result = m_started.get()] { StartBatchWorker(context, *result); }, this,
                        WM_BATCH_JOB_STARTED);
        return;
    }
    StartBatchWorker(context, result);
    TakeStarted(result, false);
}

// Logs the starter's lines even when no job came of it, then takes over the job and starts
// polling. Without a job m_jobStarted keeps its value, which is why OnJobStarted clears it before
// calling.
void CBatchDialog::TakeStarted(BatchWorkerResult& result, bool background)
{
    for (const QString& l : result.lines) Log(l);
    if (result.job) {
        m_job = std::move(result.job);
        m_outputPath = result.outputPath;
        m_jobLength = result.jobLength;
        m_jobStarted = true;
        StartPollTimer();
        // The job's end may have been posted before the job was here to take it.
        if (background) PostMessage(this, m_job->IsWorker() ? WM_BATCH_WORKERJOB_DONE : WM_BATCH_GRAPHJOB_DONE, 0, 0);
    }
}

void CBatchDialog::OnJobStarted()
{
    // Ignores a message that has no pending result or comes before the starter is done.
    if (!m_started || !m_starter.IsDone()) return;
    m_starter.Wait();
    // Moving the result out empties m_started, so a repeated message finds nothing to take.
    const std::unique_ptr<BatchWorkerResult> result = std::move(m_started);
    m_jobStarted = false;
    TakeStarted(*result, true);
    if (!m_jobStarted) GoOnWithoutJob();
}

// Reached only between files or after OnTimer has dropped the job, so no job is running while the
// message box waits. m_aborted is set first because FinishBatch logs the summary and clears the
// flag afterwards.
void CBatchDialog::AbortBatch()
{
    Log(QStringLiteral("Operation ABORTED by user!"));
    m_aborted = true;
    CMessageBoxService::Show(this,
                             m_successCount == 0
                                 ? QStringLiteral("Operation Aborted")
                                 : QStringLiteral("Operation Aborted\r\n\r\nIf necessary, please check the contents "
                                                  "of the \"Output log\" pane for details of any files that may "
                                                  "have been successfully processed before the abort occurred."),
                             QStringLiteral("Aborted"), MB_OK | MB_ICONSTOP);
    FinishBatch();
}

// The common end of a completed, aborted or stalled run. The summary is logged before the counters
// and flags are reset. With m_running false, a late WM_BATCH_NEXTFILE does nothing.
void CBatchDialog::FinishBatch()
{
    StopPollTimer();
    // Does nothing after a normal end or an abort, where the job is already gone.
    m_job.reset();
    m_fileLabel->setText(QStringLiteral("File Progress"));
    m_processing = false;
    for (int i = 0; i < RowCount(); ++i) m_list->topLevelItem(i)->setForeground(0, QBrush());
    m_list->viewport()->update();
    m_fileBar->setValue(0);
    m_overallBar->setValue(100);
    m_owner->SetTaskbarProgress(0);
    m_owner->SetTaskbarNoProgress();
    m_remaining->clear();
    LogSummary();
    m_abort->setEnabled(false);
    SetIdleControls(true);
    m_nextRow = 0;
    m_fileNumber = 0;
    m_jobStarted = false;
    m_abortFlag = false;
    m_aborted = false;
    m_running = false;
}

// ---- the running job

void CBatchDialog::StartPollTimer()
{
    m_poll->stop();
    // Ticks are counted per job, since the stall test in OnTimer measures from the job's start.
    m_ticks = 0;
    m_poll->start();
}

void CBatchDialog::StopPollTimer()
{
    if (m_poll) m_poll->stop();
    m_ticks = 0;
}

// Polls the running job for an abort, a stall and its position, in that order. A job that has
// ended is left to OnJobDone, which gets its own message.
void CBatchDialog::OnTimer()
{
    ++m_ticks;
    if (!m_job || !m_job->IsRunning()) return;
    if (m_abortFlag) {
        StopPollTimer();
        // The job is stopped before the input file is closed and before its end is asked for.
        m_job->Stop();
        m_DVFile.Close();
        // A job caught while it was being finished ended whole and is logged so; any other job's output
        // was never given its final name, and dropping the job removes it.
        bool success = false;
        QStringList lines;
        if (m_job->TakeEnd(success, lines)) {
            if (success) {
                CompleteFileProgress();
                ++m_successCount;
            }
            for (const QString& l : lines) Log(l);
        }
        // Dropped before AbortBatch opens its message box, so unfinished output is gone by the
        // time the user reads it.
        m_job.reset();
        AbortBatch();
        return;
    }
    int64_t position = 0;
    if (!m_job->Position(position)) return;
    const QString stall = m_job->StallText();
    // The condition holds from tick kStallTicks on, and only while the position is still 0 and the
    // job supplies a stall text; a job that has moved at all is not stopped here.
    if (!stall.isEmpty() && position == 0 && m_ticks > kStallTicks - 1) {
        StopPollTimer();
        m_job->Stop();
        m_DVFile.Close();
        m_job.reset();
        Log(stall);
        // A stall ends the whole run and not just this file: no further WM_BATCH_NEXTFILE is
        // posted.
        FinishBatch();
        return;
    }
    ShowRemainingTime(position, m_job->InUnits());
}

// Updates both bars and, less often, the remaining time. A job counting in its own steps is scaled
// to the file's units: step 50 of 200 in a file of 1000 units is 250 units.
void CBatchDialog::ShowRemainingTime(int64_t p, bool inUnits)
{
    if (m_jobLength > 0) p = std::min(p, m_jobLength);
    p = std::max<int64_t>(0, p);
    // A job counting in its own steps has done that share of the file's units. Not through a whole divisor
    // (length / units): that is 0 when a job has fewer steps than its file weighs (the HDV and AVCHD burn-ins
    // count blocks), and the bar would stand still.
    const int64_t jobUnits = inUnits ? p : m_jobLength > 0 ? int64_t(__int128(p) * m_currentUnits / m_jobLength) : 0;
    // Skips the file bar when the position has not changed since the last poll.
    if (p != m_lastFilePos) {
        const int filePercent = m_jobLength ? int(p * 100 / m_jobLength) : 0;
        m_fileBar->setValue(std::clamp(filePercent, 0, 100));
        m_lastFilePos = p;
    }
    // Held at 99 while a job runs, so that 100 is left for the end of the file or run. With 100
    // units done, 250 from this job and a total of 400, it shows 87.
    const int percent = m_totalUnits ? int(std::min<int64_t>(99, (m_doneUnits + jobUnits) * 100 / m_totalUnits)) : 100;
    // The overall bar never goes back within a run.
    if (percent > m_lastOverall) {
        m_overallBar->setValue(percent);
        m_owner->SetTaskbarProgress(percent);
        m_lastOverall = percent;
    }
    const int64_t now = NowSeconds();
    const int64_t elapsed = now - m_startTime;
    // Waits for five seconds and one percent before estimating, then updates at most every two
    // seconds. The one percent also keeps the division below from dividing by zero.
    if (elapsed < 5 || m_lastOverall < 1 || now - m_lastUpdate < 2) return;
    // Assumes the rest goes at the average speed so far: 25 percent after 60 seconds gives 75 * 60
    // / 25 = 180 seconds.
    const int64_t r = (100 - m_lastOverall) * elapsed / m_lastOverall;
    m_remaining->setText(RemainingTimeText(r));
    m_lastUpdate = now;
}

// Fills the file bar for a job that succeeded and lets the overall bar count the whole file, since
// the last poll may have come well before the end. m_doneUnits is left for OnNextFile to raise.
void CBatchDialog::CompleteFileProgress()
{
    m_fileBar->setValue(100);
    if (m_totalUnits != 0) {
        const int percent = int((m_doneUnits + m_currentUnits) * 100 / m_totalUnits);
        if (percent > m_lastOverall) {
            m_overallBar->setValue(std::clamp(percent, 0, 100));
            m_owner->SetTaskbarProgress(std::clamp(percent, 0, 100));
            m_lastOverall = percent;
        }
    }
}

// Ends the current file when its job reports. A message of the other kind, or one that arrives
// after the job was dropped, is ignored.
void CBatchDialog::OnJobDone(bool worker, WPARAM wParam, LPARAM lParam)
{
    if (!m_job || m_job->IsWorker() != worker) return;
    bool success = false;
    QStringList lines;
    // When Finish returns false the job stays and polling goes on, so the extra message posted by
    // TakeStarted does not end a job that is not finished.
    if (!m_job->Finish(wParam, lParam, success, lines)) return;
    StopPollTimer();
    m_DVFile.Close();
    // The outcome is already in the local variables, so the job can go before its lines are
    // logged.
    m_job.reset();
    if (success) {
        CompleteFileProgress();
        ++m_successCount;
    }
    for (const QString& l : lines) Log(l);
    // Goes on after a failed job too; only the success count and the file's progress differ.
    PostMessage(this, WM_BATCH_NEXTFILE, 0, 0);
}

// Drops the job without logging or posting anything; OnTimer and OnJobDone both return when there
// is no job.
void CBatchDialog::FreeJob() { m_job.reset(); }

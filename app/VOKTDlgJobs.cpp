// The background jobs of the main window: the job poll that shows progress, carries out a cancel and
// gives up on a job that never starts, and the two completion handlers that end a job and report it.
#include <QApplication>

#include "app/HelpTopics.h"
#include "app/ProgressWnd.h"
#include "app/VOKTDlg.h"
#include "dv/DVPlayerGraph.h"
#include "foundation/ErrorTexts.h"
#include "platform/MessageBoxService.h"

namespace {

// The order in which the completion handlers look at the slots.
constexpr JobSlot kGraphJobOrder[] = {
    JobSlot::DVConvert,      JobSlot::DVRawToAvi,        JobSlot::DVAviToRaw, JobSlot::DVAudio,
    JobSlot::M2TAudio,       JobSlot::AVCAudio,          JobSlot::PSAudio,    JobSlot::MP4Audio,
    JobSlot::DVBurnIn,       JobSlot::DVBurnInDirect,    JobSlot::MP4DVBurnIn, JobSlot::MP4DVBurnInDirect,
    JobSlot::PSBurnIn,       JobSlot::PSAlpha,           JobSlot::M2TBurnIn,  JobSlot::M2TAlpha,
    JobSlot::AVCBurnIn,      JobSlot::AVCAlpha,          JobSlot::MP4BurnIn,  JobSlot::MP4Alpha,
    JobSlot::DVSplit,
};
// The completion message names no slot, so OnWorkerJobDone hands it to the first occupied slot in
// this order. Jobs posting WM_WORKERJOB_DONE must have their slot listed here, or their completion
// finds no row and the progress window stays open.
constexpr JobSlot kWorkerJobOrder[] = {
    JobSlot::DVModify,  JobSlot::DVModifyDirect, JobSlot::AVCExport,   JobSlot::MP4Export,
    JobSlot::ExportWorker, JobSlot::M2TExport,   JobSlot::M2T720Export, JobSlot::PSExport,
    JobSlot::PSAspectFix, JobSlot::AVCAudioExtractor, JobSlot::MP4AudioExtractor,
};


// One arg() call fills both %1 markers, since QString::arg replaces each occurrence of the
// lowest-numbered marker.
QString StallHelpText(const char* kind)
{
    return QStringLiteral("Burn-in operation timed out.\r\n\r\nThis is probably due to the selected third-party %1 "
                          "video decoder filter being unable to provide the features necessary for burning-in.\r\n\r\n"
                          "Please try selecting another \"%1 Video Decoder\" in the Tools>Options menu.")
        .arg(QLatin1String(kind));
}

} // namespace

// An occupied slot counts as a job even when its IsRunning() is already false, so this stays true
// until a completion, a cancel or a failed start empties the slot.
bool CVOKTDlg::HasJob() const
{
    for (const auto& j : m_jobSlots)
        if (j) return true;
    return false;
}

void CVOKTDlg::KillJobPollTimer() { StopJobPollTimer(); }

CProgressWnd* CVOKTDlg::OpenProgressWindow(const QString& title, const QString& text)
{
    auto* w = new CProgressWnd(this, title);
    SetProgressWindow(w);
    w->StartModal();
    w->ResetRange();
    // The text goes in as an argument, not as the format, because it can hold a file name with a
    // percent sign in it.
    w->SetText("%s", text.toUtf8().constData());
    return w;
}

void CVOKTDlg::DestroyProgressWindow()
{
    CProgressWnd* w = ProgressWindow();
    // The pointer is cleared before the delete, so code that runs while the window closes finds no
    // window instead of a half-destroyed one.
    SetProgressWindow(nullptr);
    delete w; // ends its modal state first
}

void CVOKTDlg::ShowHResultError(const QString& text, HRESULT hr, const QString& caption)
{
    ShowHResultBox(hr, this, caption, text);
}

void CVOKTDlg::SuspendDVPlayer() { TearDownDVPlayer(); }

int CVOKTDlg::ResumeDVPlayer() { return RebuildDVPlayer(); }

void CVOKTDlg::OnJobPollTick()
{
    CProgressWnd* progress = ProgressWindow();
    // A tick that arrives after the timer or the window has gone must not touch a job.
    if (!TimerId(IDT_JOBPOLL) || !progress) return;
    // Ticks are counted before the search for a running job, so those that find none also count
    // towards the stall limit below.
    ++m_jobPollStallTicks;
    int slot = 0;
    while (slot < kJobSlotCount && !(m_jobSlots[size_t(slot)] && m_jobSlots[size_t(slot)]->IsRunning())) ++slot;
    // A job that has stopped running but still holds its slot is left to its completion handler.
    if (slot == kJobSlotCount) return;
    CMainJob* job = m_jobSlots[size_t(slot)].get();

    if (progress->IsCancelled()) {
        StopJobPollTimer();
        // The report is held by value because its text and flags are read after the job has been
        // deleted.
        const CMainJob::CancelReport report = job->Cancel();
        // Deleting the job ends it; an output it had not finished never takes its name.
        m_jobSlots[size_t(slot)].reset();
        DestroyProgressWindow();
        if (!report.halted) {
            CMessageBoxService::Show(this, QStringLiteral("Operation Cancelled"), QStringLiteral("Cancelled"),
                                     MB_OK | MB_ICONERROR);
            return;
        }
        CMessageBoxService::Show(this, report.haltedText, QStringLiteral("Halted"), MB_OK | MB_ICONERROR);
        PumpPaintMessages();
        QApplication::setOverrideCursor(Qt::WaitCursor);
        const bool reopened = report.reopenByOpen ? m_DVFile.Open(m_openPath, false) != kNoFile
                                                  : m_DVFile.Reopen(m_openPath, false);
        // The player is rebuilt only on a file model that opened again; after a failed reopen it
        // stays down.
        if (reopened) ResumeDVPlayer();
        // Qt stacks override cursors, so this must balance the set above; a return added between
        // the two would leave the wait cursor on.
        QApplication::restoreOverrideCursor();
        return;
    }

    int64_t value = 0;
    if (FAILED(job->GetProgress(&value))) return;
    const CMainJob::Stall stall = job->StallBox();
    // Both conditions must hold: a job still at 0 on tick 50 is given up, while one that reports 1
    // by then runs on however slow it is.
    if (stall != CMainJob::Stall::None && value == 0 && m_jobPollStallTicks >= 50) {
        // The job never started producing: the decoder cannot do what a burn-in needs.
        StopJobPollTimer();
        // Fetched while the job still exists, for the default box below.
        const QString transparentText = job->StallText();
        job->Cancel();
        m_jobSlots[size_t(slot)].reset();
        DestroyProgressWindow();
        const QString caption = QStringLiteral("Burn-in operation timed out");
        switch (stall) {
        case CMainJob::Stall::Mpeg2Help:
            ShowHelpMessageBox(MB_ICONERROR | MB_HELP, this, kVideoDecodersTopic, StallHelpText("MPEG-2"), caption);
            break;
        case CMainJob::Stall::AvcHelp:
            ShowHelpMessageBox(MB_ICONERROR | MB_HELP, this, kVideoDecodersTopic, StallHelpText("AVC"), caption);
            break;
        case CMainJob::Stall::Mpeg4Help:
            ShowHelpMessageBox(MB_ICONERROR | MB_HELP, this, kVideoDecodersTopic, StallHelpText("MPEG-4"), caption);
            break;
        default: CMessageBoxService::Show(this, transparentText, caption, MB_OK | MB_ICONERROR); break;
        }
        return;
    }
    // Without a total there is nothing to divide by, so the bar stays where it is. With a total of
    // 2000, a value of 500 gives 25 percent.
    if (m_jobTotal == 0) return;
    // At or past the end: a graph that has just finished may report its stop position, the largest time.
    int64_t percent = value >= m_jobTotal ? 100 : value * 100 / m_jobTotal;
    if (job->LimitPercent()) percent = std::min<int64_t>(percent, 100);
    progress->SetPos(int32_t(std::clamp<int64_t>(percent, INT32_MIN, INT32_MAX)));
}

void CVOKTDlg::OnGraphJobDone(WPARAM wParam, LPARAM lParam)
{
    for (JobSlot slot : kGraphJobOrder) {
        std::unique_ptr<CMainJob>& job = m_jobSlots[size_t(slot)];
        if (!job) continue;
        const CMainJob::Completion c = job->OnDone(wParam, lParam);
        // The job, the poll timer and the window all stay as they are, and no later slot is
        // offered the message.
        if (c.kind == CMainJob::Completion::Ignore) return;
        if (c.kind == CMainJob::Completion::Continue) {
            // Between the files of a split: a cancel waiting in the input is carried out now.
            CProgressWnd* progress = ProgressWindow();
            if (lParam != 2 || !progress) return;
            progress->PumpInputMessages();
            // Pumping input can run other handlers, so the window and the slot are looked up
            // afresh. The cancel then takes the same path as one noticed by a normal tick.
            if (ProgressWindow() && ProgressWindow()->IsCancelled() && m_jobSlots[size_t(slot)]) OnTimer(IDT_JOBPOLL);
            return;
        }
        if (c.progressTo100 && ProgressWindow()) ProgressWindow()->SetPos(100);
        job.reset();
        KillJobPollTimer();
        DestroyProgressWindow();
        // The report comes last, when slot, timer and window are already cleared, so its box does
        // not stand over a live job. It must carry its own copies of what it shows, as the export
        // rows do with stage and error, because the job is gone.
        if (c.report) c.report();
        return;
    }
}

void CVOKTDlg::OnWorkerJobDone(WPARAM wParam, LPARAM lParam)
{
    for (JobSlot slot : kWorkerJobOrder) {
        std::unique_ptr<CMainJob>& job = m_jobSlots[size_t(slot)];
        if (!job) continue;
        const CMainJob::Completion c = job->OnDone(wParam, lParam);
        // Anything but Ended leaves the job in its slot to finish later; unlike the graph handler,
        // this one has no step between files.
        if (c.kind != CMainJob::Completion::Ended) return;
        if (wParam == 0 && ProgressWindow()) ProgressWindow()->SetPos(100);
        job.reset();
        KillJobPollTimer();
        DestroyProgressWindow();
        if (c.report) c.report();
        return;
    }
}

#pragma once
// The burn-in and transparent-overlay jobs of the AVCHD and MP4/MOV families as rows of the main window's
// job table: polled by their position, stopped on a cancel, and ended by their graph's event with the
// family's texts.
#include <QString>
#include <functional>
#include <memory>

#include "app/BurnInSetup.h"
#include "app/MainJob.h"
#include "platform/graph/GraphInterfaces.h"
#include "app/VOKTDlg.h"
#include "jobs/BurnInJobs.h"
#include "foundation/ErrorTexts.h"
#include "platform/MessageBoxService.h"

// The family's texts and the kind of job.
struct BurnJobTexts {
    QString failure;      // "Failed while burning-in ... file"
    QString incompatible; // the incompatible-decoder box
    bool overlay = false;
    CMainJob::Stall stall = CMainJob::Stall::None; // the box of a burn-in that never gets going
};

template <class Job> class CBurnJobRow : public CMainJob {
public:
    using Event = std::function<bool(Job&, long*, LONG_PTR*)>;
    CBurnJobRow(CVOKTDlg& owner, std::unique_ptr<Job> job, int32_t outputType, QString output, BurnJobTexts texts,
                Event event)
        : m_owner(&owner), m_job(std::move(job)), m_outputType(outputType), m_output(std::move(output)),
          m_texts(std::move(texts)), m_event(std::move(event))
    {
    }
    HRESULT GetProgress(int64_t* value) override
    {
        LONGLONG p = 0;
        const HRESULT hr = m_job ? m_job->GetCurrentPosition(&p) : E_FAIL;
        if (SUCCEEDED(hr)) *value = p;
        return hr;
    }
    bool LimitPercent() const override { return true; }
    Stall StallBox() const override { return m_texts.overlay ? Stall::Transparent : m_texts.stall; }
    QString StallText() const override { return QStringLiteral("Transparent burn-in operation timed out"); }
    CancelReport Cancel() override
    {
        if (m_job) m_job->Stop();
        return {};
    }
    bool IsGraphJob() const override { return true; }
    Completion OnDone(WPARAM, LPARAM) override
    {
        long code = 0;
        LONG_PTR param = 0;
        if (!m_job || !m_event(*m_job, &code, &param)) return {};
        const HRESULT stop = m_job->Stop();
        const BurnJobFacts facts = ReadBurnJobFacts(*m_job);
        m_job.reset(); // a complete output has its name now; any other is gone
        Completion c;
        c.kind = Completion::Ended;
        c.progressTo100 = true;
        CVOKTDlg* owner = m_owner;
        const bool avi = m_outputType == 0;
        const QString output = m_output;
        const BurnJobTexts texts = m_texts;
        const bool failed = code == EC_ERRORABORT || (!texts.overlay && code == 0x8001) || FAILED(stop);
        c.report = [=] {
            if (failed) {
                if (code == 0x8001) {
                    ShowGraphEventError(owner, texts.failure, code, param);
                } else if (facts.incompatible) {
                    CMessageBoxService::Show(owner, texts.incompatible, QStringLiteral("Incompatible Video Decoder"),
                                             MB_OK | MB_ICONERROR);
                } else {
                    owner->ShowHResultError(texts.failure, code == EC_ERRORABORT ? HRESULT(param) : stop,
                                            QStringLiteral("Error!"));
                }
                return;
            }
            if (avi) WriteBurnInVprp(output, facts.aspectX, facts.aspectY, facts.twoFields);
            QString text = QStringLiteral("Burn-in complete.");
            if (facts.skipped > 0)
                text += (texts.overlay
                             ? QStringLiteral("\r\n\r\nWarning: %1 frames lost due to out-of-sequence timestamps.")
                             : QStringLiteral("\r\n\r\nWarning: %1 frames lost due to third-party decoder "
                                              "delivering out-of-sequence timestamps."))
                            .arg(facts.skipped);
            CMessageBoxService::Show(owner, text, QString(), MB_OK | MB_ICONINFORMATION);
        };
        return c;
    }

private:
    CVOKTDlg* m_owner;
    std::unique_ptr<Job> m_job;
    int32_t m_outputType;
    QString m_output;
    BurnJobTexts m_texts;
    Event m_event;
};

// Puts a built job under its row in the slot, opens the progress window and runs the job; true when it
// runs. A run that fails takes the row, its unfinished output and the window with it, then shows
// `runFailureBox(hr, job)` when that gives a box (read while the job still exists), else "Failed to run
// graph".
template <class Job>
bool StartBurnJob(CVOKTDlg& dlg, JobSlot slot, std::unique_ptr<Job> job, int64_t total, int32_t outputType,
                  const BurnInRequest& r, BurnJobTexts texts, typename CBurnJobRow<Job>::Event event,
                  const std::function<std::function<void()>(HRESULT, Job&)>& runFailureBox = {})
{
    Job* started = job.get();
    dlg.SetJobTotal(total);
    dlg.SetJob(slot, std::make_unique<CBurnJobRow<Job>>(dlg, std::move(job), outputType, r.output, std::move(texts),
                                                        std::move(event)));
    dlg.OpenProgressWindow(r.caption, r.text);
    dlg.StartJobPollTimer();
    const HRESULT hr = started->Run();
    if (SUCCEEDED(hr)) return true;
    std::function<void()> box = runFailureBox ? runFailureBox(hr, *started) : nullptr;
    dlg.KillJobPollTimer();
    dlg.SetJob(slot, nullptr); // the unfinished output goes with the job
    dlg.DestroyProgressWindow();
    if (box) box();
    else dlg.ShowHResultError(QStringLiteral("Failed to run graph"), hr, QStringLiteral("Error!"));
    return false;
}

// The incompatible-decoder text of a decoder kind ("AVC Video", "MPEG-2 Video", ...).
inline QString IncompatibleDecoderText(const QString& kind, const CodecChoice& decoder)
{
    return QStringLiteral("Third-party %1 Decoder filter is not compatible with the burn-in tool:\r\n\r\nName:\t%2\r\nGUID:\t%3")
        .arg(kind, decoder.name, decoder.clsid.ToString());
}

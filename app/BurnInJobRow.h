#pragma once
// The burn-in and transparent-overlay jobs of the AVCHD, program-stream and MP4/MOV families as rows of the
// main window's job table: set up on a thread of their own, polled by their position, stopped on a cancel,
// and ended by their graph's event with the family's texts.
#include <QString>
#include <functional>
#include <memory>

#include "app/BurnInSetup.h"
#include "app/MainJob.h"
#include "platform/graph/GraphInterfaces.h"
#include "app/VOKTDlg.h"
#include "foundation/BackgroundStep.h"
#include "foundation/ErrorTexts.h"
#include "jobs/BurnInJobs.h"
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
            if (facts.lost > 0)
                text += QStringLiteral("\r\n\r\nWarning: %1 frames lost due to spurious or corrupt data in the "
                                       "input file.")
                            .arg(facts.lost);
            else if (facts.skipped > 0)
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

// A family's burn-in or overlay job set up on a thread of its own (building its graph opens the codecs, and
// into WMV or MPG pauses the graph to learn the decoded format) while the progress window shows; until it
// is built the row has no progress. Then `ready`, on the window's thread, checks the built job and gives the
// row that runs it, or what to report instead; a set-up that failed ends the row, and `failed` reports it.
template <class Job> class CBurnSetUpRow : public CMainJob {
public:
    using SetUp = std::function<JobSetup<Job>()>;
    struct Started {
        std::unique_ptr<CMainJob> row; // running; null when the job does not run
        std::function<void()> report;  // without a row: said once the progress window is gone (may be empty)
    };
    using Ready = std::function<Started(JobSetup<Job>& setup)>;
    using Failed = std::function<void(const SetupFailure&)>;
    CBurnSetUpRow(CVOKTDlg& owner, SetUp setUp, Ready ready, Failed failed)
        : m_ready(std::move(ready)), m_failed(std::move(failed))
    {
        m_step.Start([this, setUp = std::move(setUp)] { m_setup = setUp(); }, &owner, WM_GRAPHJOB_DONE);
    }
    HRESULT GetProgress(int64_t* value) override { return m_row ? m_row->GetProgress(value) : E_FAIL; }
    bool LimitPercent() const override { return !m_row || m_row->LimitPercent(); }
    Stall StallBox() const override { return m_row ? m_row->StallBox() : Stall::None; }
    QString StallText() const override { return m_row ? m_row->StallText() : QString(); }
    CancelReport Cancel() override
    {
        if (m_row) return m_row->Cancel();
        // A set-up under way is let go (or ends); the job it built goes with the row, its output unnamed.
        m_step.Wait();
        return {};
    }
    bool IsGraphJob() const override { return true; }
    Completion OnDone(WPARAM wParam, LPARAM lParam) override
    {
        if (m_row) return m_row->OnDone(wParam, lParam);
        if (!m_step.IsHeld() || !m_step.IsDone()) return {};
        m_step.Wait();
        Completion c;
        if (!m_setup.Ready()) {
            c.kind = Completion::Ended;
            c.report = [failed = m_failed, failure = m_setup.failure] { failed(failure); };
            return c;
        }
        Started started = m_ready(m_setup);
        m_setup.job.reset(); // a job that does not run leaves no output
        if (started.row) {
            m_row = std::move(started.row);
            // An end the graph posted while it was being built is taken now.
            return m_row->OnDone(wParam, lParam);
        }
        c.kind = Completion::Ended;
        c.report = std::move(started.report);
        return c;
    }

private:
    Ready m_ready;
    Failed m_failed;
    JobSetup<Job> m_setup;          // the set-up's, read once it is done
    std::unique_ptr<CMainJob> m_row; // the running job's
    CBackgroundStep m_step;         // last: waited for before the rest goes
};

// Runs a built job under its row (on the window's thread): its total, its run and the poll counted from
// it. A run that fails takes the row and its unfinished output with it and reports `runFailureBox(hr, job)`
// when that gives a box (read while the job still exists), else "Failed to run graph".
template <class Job>
typename CBurnSetUpRow<Job>::Started RunBuiltJob(CVOKTDlg& dlg, std::unique_ptr<CMainJob> row, Job& job, int64_t total,
                                                 const std::function<std::function<void()>(HRESULT, Job&)>& runFailureBox = {})
{
    dlg.SetJobTotal(total);
    const HRESULT hr = job.Run();
    if (SUCCEEDED(hr)) {
        dlg.StartJobPollTimer(); // a stall is counted from the run, not from the set-up
        return {std::move(row), {}};
    }
    std::function<void()> box = runFailureBox ? runFailureBox(hr, job) : nullptr;
    if (!box) box = [&dlg, hr] { dlg.ShowHResultError(QStringLiteral("Failed to run graph"), hr, QStringLiteral("Error!")); };
    return {nullptr, std::move(box)};
}

// Puts a job that `setUp` sets up under its row in the slot and opens the progress window; the row runs
// it once it is built and `check` (on the window's thread, given the job and the texts to fill) lets it.
// A `check` that says no ends the row without a word of its own; a set-up that fails ends it with `failed`.
template <class Job>
void StartBurnJob(CVOKTDlg& dlg, JobSlot slot, std::function<JobSetup<Job>()> setUp, int32_t outputType,
                  const BurnInRequest& r, BurnJobTexts texts, typename CBurnJobRow<Job>::Event event,
                  std::function<void(const SetupFailure&)> failed,
                  std::function<bool(Job&, BurnJobTexts&)> check = {},
                  std::function<std::function<void()>(HRESULT, Job&)> runFailureBox = {})
{
    auto ready = [&dlg, outputType, output = r.output, texts = std::move(texts), event = std::move(event),
                  check = std::move(check), runFailureBox = std::move(runFailureBox)](JobSetup<Job>& setup) {
        using Started = typename CBurnSetUpRow<Job>::Started;
        BurnJobTexts t = texts;
        if (check && !check(*setup.job, t)) return Started{};
        Job& job = *setup.job;
        auto row = std::make_unique<CBurnJobRow<Job>>(dlg, std::move(setup.job), outputType, output, std::move(t), event);
        return RunBuiltJob<Job>(dlg, std::move(row), job, setup.length, runFailureBox);
    };
    dlg.SetJobTotal(0);
    dlg.SetJob(slot, std::make_unique<CBurnSetUpRow<Job>>(dlg, std::move(setUp), std::move(ready), std::move(failed)));
    dlg.OpenProgressWindow(r.caption, r.text);
    dlg.StartJobPollTimer();
}

// The question about a standard-definition resize that does not suit the built job's frame rate; true to go
// on (also when the output is not resized).
inline bool CheckBurnInResize(CVOKTDlg& dlg, int64_t frameDuration)
{
    const AppSettings& s = dlg.Settings();
    int width = 0, height = 0;
    return !BurnInResize(s, s.BurnFType, width, height) || dlg.CheckResizeDimensions(width, height, frameDuration);
}

// The incompatible-decoder text of a decoder kind ("AVC Video", "MPEG-2 Video", ...).
inline QString IncompatibleDecoderText(const QString& kind, const CodecChoice& decoder)
{
    return QStringLiteral("Third-party %1 Decoder filter is not compatible with the burn-in tool:\r\n\r\nName:\t%2\r\nGUID:\t%3")
        .arg(kind, decoder.name, decoder.clsid.ToString());
}

#include "app/DVJobRows.h"

#include <QApplication>

#include "app/MessageBoxes.h"
#include "app/VOKTDlg.h"
#include "dv/DVAudioGraph.h"
#include "dv/DVBurnInGraph.h"
#include "dv/DVConvertGraph.h"
#include "dv/DVMetaModifier.h"
#include "dv/DVSplitter.h"
#include "foundation/BackgroundStep.h"
#include "foundation/ErrorTexts.h"
#include "foundation/LastError.h"
#include "platform/MessageBoxService.h"

namespace {

using Completion = CMainJob::Completion;

// After a job on the open file itself: the file model and the player come back with the file as it is now.
void LoadOpenFileAgain(CVOKTDlg* owner, bool byOpen)
{
    PumpPaintMessages();
    QApplication::setOverrideCursor(Qt::WaitCursor);
    CDVFile& file = owner->FileModel();
    const bool ok = byOpen ? file.Open(owner->OpenPath(), false) != kNoFile : file.Reopen(owner->OpenPath(), false);
    if (ok) owner->ResumeDVPlayer();
    QApplication::restoreOverrideCursor();
}

// A job run as a graph: position for progress, stopped on a cancel, ended by its completion event.
template <class Job> class CGraphRow : public CMainJob {
public:
    CGraphRow(CVOKTDlg& owner, std::unique_ptr<Job> job) : m_owner(&owner), m_job(std::move(job)) {}
    HRESULT GetProgress(int64_t* value) override
    {
        LONGLONG p = 0;
        const HRESULT hr = m_job ? m_job->GetCurrentPosition(&p) : E_FAIL;
        if (SUCCEEDED(hr)) *value = p;
        return hr;
    }
    CancelReport Cancel() override
    {
        if (m_job) m_job->Stop();
        return {};
    }
    bool IsGraphJob() const override { return true; }

protected:
    // The completion event, when this message brings it.
    bool TakeEnd(long* code, LONG_PTR* param) { return m_job && m_job->GetCompletionEvent(code, param); }

    CVOKTDlg* m_owner;
    std::unique_ptr<Job> m_job;
};

class CConvertRow : public CGraphRow<CDVConvertGraph> {
public:
    CConvertRow(CVOKTDlg& owner, std::unique_ptr<CDVConvertGraph> job, const QString& output)
        : CGraphRow(owner, std::move(job)), m_output(output)
    {
    }
    Completion OnDone(WPARAM, LPARAM) override
    {
        long code = 0;
        LONG_PTR param = 0;
        if (!TakeEnd(&code, &param)) return {};
        m_job->Stop();
        m_job.reset(); // the complete output takes its name
        const QString text = CDVConvertGraph::FinishOutput(code, m_output, m_owner->FileModel());
        CVOKTDlg* owner = m_owner;
        if (code == EC_ERRORABORT)
            return EndedCompletion(true, [owner, text, param] { ShowHResultBox(HRESULT(param), owner, QStringLiteral("Error!"), text); });
        return EndedCompletion(true, [owner, text] { InfoBox(owner, text); });
    }

private:
    QString m_output;
};

class CRawToAviRow : public CGraphRow<CDVRawToAviGraph> {
public:
    CRawToAviRow(CVOKTDlg& owner, std::unique_ptr<CDVRawToAviGraph> job, const QString& output)
        : CGraphRow(owner, std::move(job)), m_output(output)
    {
    }
    Completion OnDone(WPARAM, LPARAM) override
    {
        long code = 0;
        LONG_PTR param = 0;
        if (!TakeEnd(&code, &param)) return {};
        m_job->Stop();
        m_job.reset();
        const QString text = CDVRawToAviGraph::FinishOutput(code, m_output);
        CVOKTDlg* owner = m_owner;
        if (code == EC_ERRORABORT)
            return EndedCompletion(true, [owner, text, param] { ShowHResultBox(HRESULT(param), owner, QStringLiteral("Error!"), text); });
        return EndedCompletion(true, [owner, text] { InfoBox(owner, text); });
    }

private:
    QString m_output;
};

class CAviToRawRow : public CGraphRow<CDVAviToRawGraph> {
public:
    CAviToRawRow(CVOKTDlg& owner, std::unique_ptr<CDVAviToRawGraph> job, CNewOutputFile&& file)
        : CGraphRow(owner, std::move(job)), m_file(std::move(file))
    {
    }
    Completion OnDone(WPARAM, LPARAM) override
    {
        long code = 0;
        LONG_PTR param = 0;
        if (!TakeEnd(&code, &param)) return {};
        m_job->Stop();
        m_job.reset(); // nothing writes into the file any more
        const QString text = CDVAviToRawGraph::FinishOutput(code, m_file);
        CVOKTDlg* owner = m_owner;
        if (text != QStringLiteral("Conversion complete.")) {
            const HRESULT hr = code == EC_ERRORABORT ? HRESULT(param) : E_FAIL;
            return EndedCompletion(true, [owner, text, hr] { ShowHResultBox(hr, owner, QStringLiteral("Error!"), text); });
        }
        return EndedCompletion(true, [owner, text] { InfoBox(owner, text); });
    }

private:
    CNewOutputFile m_file;
};

class CAudioRow : public CGraphRow<CDVAudioGraph> {
public:
    using CGraphRow::CGraphRow;
    Completion OnDone(WPARAM, LPARAM) override
    {
        long code = 0;
        LONG_PTR param = 0;
        if (!TakeEnd(&code, &param)) return {};
        const HRESULT stop = m_job->Stop();
        m_job.reset(); // the WAV file's header is written and the file named only when complete
        const bool complete = CDVAudioGraph::FinishOutput(code, stop);
        CVOKTDlg* owner = m_owner;
        if (!complete) {
            const HRESULT hr = code == EC_ERRORABORT ? HRESULT(param) : (FAILED(stop) ? stop : E_FAIL);
            return EndedCompletion(true, [owner, hr] {
                ShowHResultBox(hr, owner, QStringLiteral("Error!"), QStringLiteral("Failed while extracting audio"));
            });
        }
        return EndedCompletion(true, [owner] { InfoBox(owner, QStringLiteral("Audio extraction complete.")); });
    }
};

class CBurnInRow : public CGraphRow<CDVBurnInGraph> {
public:
    CBurnInRow(CVOKTDlg& owner, std::unique_ptr<CDVBurnInGraph> job, bool inPlace, bool movie)
        : CGraphRow(owner, std::move(job)), m_inPlace(inPlace), m_movie(movie)
    {
    }
    // The job set up and started by `setUp` on a thread of its own; `failed` reports a set-up that failed.
    CBurnInRow(CVOKTDlg& owner, DVBurnInStart setUp, DVBurnInFailed failed, bool inPlace, bool movie)
        : CGraphRow(owner, nullptr), m_inPlace(inPlace), m_movie(movie), m_failed(std::move(failed)), m_starting(true)
    {
        m_step.Start(
            [this, setUp = std::move(setUp)] {
                m_setup = setUp();
                if (m_setup.Ready()) m_setup.job->Start(); // a job that never gets going is caught by the poll
            },
            &owner, WM_GRAPHJOB_DONE);
    }
    // Once at its end, the job is finished whole: the poll (and with it a cancel) leaves it alone meanwhile.
    bool IsRunning() const override { return !m_finishing; }
    HRESULT GetProgress(int64_t* value) override
    {
        // Nothing to read while the job is being started or finished.
        if (m_step.IsHeld()) return E_FAIL;
        return CGraphRow::GetProgress(value);
    }
    CancelReport Cancel() override
    {
        // A start under way is let go (or ends), a finish ends: then the job, if any, stops.
        m_step.Wait();
        if (m_setup.job) m_job = std::move(m_setup.job);
        CGraphRow::Cancel();
        CancelReport r;
        r.halted = m_inPlace;
        r.haltedText = QStringLiteral("Burn-in operation halted");
        return r;
    }
    Completion OnDone(WPARAM, LPARAM) override
    {
        if (m_step.IsHeld()) {
            if (!m_step.IsDone()) return {};
            m_step.Wait();
            if (!m_starting) {
                m_finishing = false;
                return Finished();
            }
            m_starting = false;
            if (!m_setup.Ready()) {
                const SetupFailure failure = m_setup.failure;
                DVBurnInFailed failed = m_failed;
                return EndedCompletion(false, [failed, failure] { failed(failure); });
            }
            m_owner->SetJobTotal(m_setup.length);
            m_job = std::move(m_setup.job);
            // An end the graph posted while it was being started is taken below.
        }
        if (!TakeEnd(&m_code, &m_param)) return {};
        // Stopping the graph joins its threads, and the output's flush waits for the disk (in place, the
        // copy then replaces the input): on a thread of their own, which posts this message again.
        m_finishing = true;
        m_step.Start(
            [this] {
                m_stop = m_job->Stop();
                m_complete = m_job->FinishOutput(m_code, m_stop);
                m_job.reset();
            },
            m_owner, WM_GRAPHJOB_DONE);
        return {};
    }

private:
    Completion Finished()
    {
        CVOKTDlg* owner = m_owner;
        const bool inPlace = m_inPlace, complete = m_complete;
        const long code = m_code;
        const LONG_PTR param = m_param;
        const HRESULT stop = m_stop;
        const QString text = m_movie ? QStringLiteral("Failed while burning-in MOV file")
                                     : QStringLiteral("Failed while burning-in AVI file");
        return EndedCompletion(true, [owner, inPlace, complete, code, param, stop, text] {
            if (code == EC_BAD_RESOLUTION) ShowGraphEventError(owner, text, code, param);
            else if (code == EC_ERRORABORT) owner->ShowHResultError(text, HRESULT(param), QStringLiteral("Error!"));
            else if (!complete) owner->ShowHResultError(text, FAILED(stop) ? stop : E_FAIL, QStringLiteral("Error!"));
            else InfoBox(owner, QStringLiteral("Burn-in complete."));
            if (inPlace) LoadOpenFileAgain(owner, false);
            if (owner->FileModel().m_scanned) owner->SetSceneTicks();
        });
    }

    bool m_inPlace;
    bool m_movie;
    DVBurnInFailed m_failed;
    bool m_starting = false, m_finishing = false;
    JobSetup<CDVBurnInGraph> m_setup; // the start's, taken once it is done
    long m_code = 0;                  // the end event
    LONG_PTR m_param = 0;
    HRESULT m_stop = S_OK;            // the finish's, read once it is done
    bool m_complete = false;
    CBackgroundStep m_step;           // last: waited for before the rest goes
};

class CSplitRow : public CMainJob {
public:
    CSplitRow(CVOKTDlg& owner, std::unique_ptr<CDVSplitter> job) : m_owner(&owner), m_job(std::move(job)) {}
    HRESULT GetProgress(int64_t* value) override
    {
        LONGLONG p = 0;
        const HRESULT hr = m_job->GetCurrentPosition(&p);
        if (SUCCEEDED(hr)) *value = p;
        return hr;
    }
    // Deleting the splitter keeps the files it finished; the one it was writing never takes its name.
    bool IsGraphJob() const override { return true; }
    Completion OnDone(WPARAM, LPARAM lParam) override
    {
        bool done = false;
        const HRESULT hr = m_job->OnGraphEvent(lParam, &done);
        CVOKTDlg* owner = m_owner;
        if (FAILED(hr)) {
            const QString text = m_job->ErrorText();
            m_job.reset();
            return EndedCompletion(false, [owner, text, hr] { owner->ShowHResultError(text, hr, QStringLiteral("Error while splitting AVI")); });
        }
        if (done) {
            m_job.reset();
            return EndedCompletion(true, [owner] { InfoBox(owner, QStringLiteral("Split complete.")); });
        }
        Completion c;
        c.kind = Completion::Continue;
        return c;
    }

private:
    CVOKTDlg* m_owner;
    std::unique_ptr<CDVSplitter> m_job;
};

class CModifyRow : public CMainJob {
public:
    CModifyRow(CVOKTDlg& owner, std::unique_ptr<CDVMetaModifier> job) : m_owner(&owner), m_job(std::move(job)) {}
    bool IsRunning() const override { return m_job && m_job->IsRunning(); }
    // Frames written; nothing is shown while none is.
    HRESULT GetProgress(int64_t* value) override
    {
        const int64_t written = m_job->FramesWritten();
        if (written == 0) return E_FAIL;
        *value = written;
        return S_OK;
    }
    // The worker is cancelled by its deletion; a copy never takes its name, and in place the input
    // stays as it was.
    CancelReport Cancel() override
    {
        CancelReport r;
        r.halted = m_job->InPlace();
        r.haltedText = QStringLiteral("Modification operation halted");
        r.reopenByOpen = true;
        return r;
    }
    bool IsGraphJob() const override { return false; }
    Completion OnDone(WPARAM wParam, LPARAM) override
    {
        const bool ok = wParam == 0;
        const int32_t stage = m_job->Stage();
        const uint32_t error = m_job->LastError();
        const QString text = m_job->GetErrorText();
        const bool inPlace = m_job->InPlace();
        CVOKTDlg* owner = m_owner;
        return EndedCompletion(ok, [owner, ok, stage, error, text, inPlace] {
            if (ok) {
                InfoBox(owner, QStringLiteral("Metadata modification complete."));
            } else {
                switch (stage) {
                case kStageOpen:
                case kStageRead:
                case kStageWrite:
                    SetLastErrorFromErrno(int(error));
                    ShowLastErrorBox(owner, text);
                    break;
                case kStageMemory: ErrorBox(owner, QStringLiteral("Out of memory.")); break;
                case kStageSilent: break;
                default: ErrorBox(owner, text); break;
                }
            }
            if (inPlace) LoadOpenFileAgain(owner, true);
        });
    }

private:
    CVOKTDlg* m_owner;
    std::unique_ptr<CDVMetaModifier> m_job;
};

} // namespace

std::unique_ptr<CMainJob> MakeDVConvertRow(CVOKTDlg& owner, std::unique_ptr<CDVConvertGraph> job, const QString& output)
{
    return std::make_unique<CConvertRow>(owner, std::move(job), output);
}

std::unique_ptr<CMainJob> MakeDVRawToAviRow(CVOKTDlg& owner, std::unique_ptr<CDVRawToAviGraph> job,
                                            const QString& output)
{
    return std::make_unique<CRawToAviRow>(owner, std::move(job), output);
}

std::unique_ptr<CMainJob> MakeDVAviToRawRow(CVOKTDlg& owner, std::unique_ptr<CDVAviToRawGraph> job,
                                            CNewOutputFile&& file)
{
    return std::make_unique<CAviToRawRow>(owner, std::move(job), std::move(file));
}

std::unique_ptr<CMainJob> MakeDVAudioRow(CVOKTDlg& owner, std::unique_ptr<CDVAudioGraph> job)
{
    return std::make_unique<CAudioRow>(owner, std::move(job));
}

std::unique_ptr<CMainJob> MakeDVBurnInRow(CVOKTDlg& owner, std::unique_ptr<CDVBurnInGraph> job, bool inPlace,
                                          bool movie)
{
    return std::make_unique<CBurnInRow>(owner, std::move(job), inPlace, movie);
}

std::unique_ptr<CMainJob> MakeDVBurnInRow(CVOKTDlg& owner, DVBurnInStart setUp, DVBurnInFailed failed, bool inPlace,
                                          bool movie)
{
    return std::make_unique<CBurnInRow>(owner, std::move(setUp), std::move(failed), inPlace, movie);
}

std::unique_ptr<CMainJob> MakeDVSplitRow(CVOKTDlg& owner, std::unique_ptr<CDVSplitter> job)
{
    return std::make_unique<CSplitRow>(owner, std::move(job));
}

std::unique_ptr<CMainJob> MakeDVModifyRow(CVOKTDlg& owner, std::unique_ptr<CDVMetaModifier> job)
{
    return std::make_unique<CModifyRow>(owner, std::move(job));
}

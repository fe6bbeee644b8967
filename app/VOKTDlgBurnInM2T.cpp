// The HDV family's burn-in: the burn-in job (through the MPEG-2 decoder into AVI, WMV, MPG or MPG for
// DVD) or, for a transparent background into AVI, the overlay job; each configured from the settings,
// built, checked and started, and ended by its row in the main window's job table.
#include <new>

#include "app/BurnInJobRow.h"
#include "app/BurnInSetup.h"
#include "app/VOKTDlg.h"
#include "foundation/ErrorTexts.h"
#include "hdv/M2TAlphaGraph.h"
#include "hdv/M2TBurnInGraph.h"
#include "hdv/M2TPlayerGraph.h"
#include "hdv/M2TVideoMetaTrans.h"
#include "jobs/BurnInJobs.h"
#include "platform/MessageBoxService.h"

namespace {

const QString kHdvFailure = QStringLiteral("Failed while burning-in M2T file");

// Formats the GUID in the usual braced form with zero-padded hex, so a Data1 of 0x1F prints as
// 0000001F. The first two bytes of Data4 form the fourth group and the other six the last.
QString GuidText(const GUID& g)
{
    return QString::asprintf("{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", unsigned(g.Data1), g.Data2,
                             g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5],
                             g.Data4[6], g.Data4[7]);
}

// The HDV burn-in (overlay false) or overlay job as a row of the job table.
template <class Job> class CM2TRow : public CMainJob {
public:
    // Takes over the job, while the owner is only pointed to and must outlive the row. The overlay
    // job arrives with output type 0, so it counts as AVI in OnDone.
    CM2TRow(CVOKTDlg& owner, std::unique_ptr<Job> job, bool overlay, int32_t outputType, QString output)
        : m_owner(&owner), m_job(std::move(job)), m_overlay(overlay), m_outputType(outputType),
          m_output(std::move(output))
    {
    }
    HRESULT GetProgress(int64_t* value) override
    {
        // The caller's value is written only on success. Once OnDone has released the job, this
        // returns E_FAIL.
        LONGLONG p = 0;
        const HRESULT hr = m_job ? m_job->GetCurrentPosition(&p) : E_FAIL;
        if (SUCCEEDED(hr)) *value = p;
        return hr;
    }
    bool LimitPercent() const override { return true; }
    // The overlay job has its own stall box, since advice about the MPEG-2 decoder concerns the
    // burn-in job.
    Stall StallBox() const override { return m_overlay ? Stall::Transparent : Stall::Mpeg2Help; }
    QString StallText() const override
    {
        return QStringLiteral("Transparent burn-in operation timed out");
    }
    CancelReport Cancel() override
    {
        // Stopping doesn't release the job; the row keeps owning it until OnDone or its own
        // destruction.
        if (m_job) m_job->Stop();
        return {};
    }
    bool IsGraphJob() const override { return true; }
    // Ends the job in a fixed order: take the event, stop, read the results, release the job, then
    // hand back a report to be shown later. Facts and input errors must be read before the
    // release, because they live in the job.
    Completion OnDone(WPARAM, LPARAM) override
    {
        long code = 0;
        LONG_PTR param = 0;
        // With no event waiting, an empty completion goes back and the job is left running and
        // owned.
        if (!m_job || !m_job->GetGraphEvent(&code, &param)) return {};
        const HRESULT stop = m_job->Stop();
        const BurnJobFacts facts = ReadBurnJobFacts(*m_job);
        const bool inputErrors = m_job->HadInputErrors();
        m_job.reset(); // a complete output has its name now; any other is gone
        Completion c;
        c.kind = Completion::Ended;
        c.progressTo100 = true;
        // The members are copied to locals so that the report captures plain values. Naming a
        // member inside the lambda would capture this instead, and the report would then depend on
        // the row still existing.
        CVOKTDlg* owner = m_owner;
        const bool overlay = m_overlay;
        const bool avi = m_outputType == 0;
        const QString output = m_output;
        // Code 0x8001 counts as a failure for the burn-in job but not by itself for the overlay:
        // an overlay that ends with it and stops with S_OK is reported as complete. A failed Stop
        // is a failure for both.
        const bool failed = code == EC_ERRORABORT || (!overlay && code == 0x8001) || FAILED(stop);
        c.report = [=] {
            if (failed) {
                if (code == 0x8001) {
                    ShowGraphEventError(owner, kHdvFailure, code, param);
                } else if (facts.incompatible) {
                    const CodecChoice& d = owner->Settings().Mpeg2;
                    CMessageBoxService::Show(owner,
                                             QStringLiteral("Third-party MPEG-2 Decoder filter is not compatible with "
                                                            "the burn-in tool:\r\n\r\nName:\t%1\r\nGUID:\t%2")
                                                 .arg(d.name, GuidText(d.clsid)),
                                             QStringLiteral("Incompatible Video Decoder"), MB_OK | MB_ICONERROR);
                } else {
                    // EC_ERRORABORT carries the HRESULT of the error in its first parameter.
                    // Without that event, the failure reported here came from Stop, so its result
                    // is shown.
                    owner->ShowHResultError(kHdvFailure, code == EC_ERRORABORT ? HRESULT(param) : stop,
                                            QStringLiteral("Error!"));
                }
                return;
            }
            // Done in the report, after the job was released, because the output has its final
            // name only then. Failed runs have already returned above.
            if (avi) WriteBurnInVprp(output, facts);
            QString text = QStringLiteral("Burn-in complete.");
            if (inputErrors)
                text += overlay ? QStringLiteral("\r\n\r\nWarning: One or more timing discontinuities were "
                                                 "encountered in the input file.")
                                : QStringLiteral("\r\n\r\nWarning: One or more areas of spurious or corrupt data "
                                                 "were encountered in the input file.");
            // This warning is independent of the one above, so one message can carry both.
            if (facts.skipped > 0)
                text += QStringLiteral("\r\n\r\nWarning: %1 frames lost due to 3rd party decoder delivering "
                                       "out-of-sequence timestamps.")
                            .arg(facts.skipped);
            CMessageBoxService::Show(owner, text, QString(), MB_OK | MB_ICONINFORMATION);
        };
        return c;
    }

private:
    CVOKTDlg* m_owner;
    // Null once OnDone has taken the results, which is why the methods test it before use.
    std::unique_ptr<Job> m_job;
    bool m_overlay;
    int32_t m_outputType;
    QString m_output;
};

} // namespace

// A null request is the question whether HDV has a burn-in job, and is answered before anything is
// checked or changed. False means a check refused the job and nothing was started.
bool CVOKTDlg::StartBurnInM2T(const BurnInRequest* r)
{
    if (!r) return true;
    const AppSettings& s = m_Settings;
    const bool is720 = m_graphKind == GraphKindHdv720;
    // A transparent background needs AVI output: with BurnTBG set and output type 2, the ordinary
    // burn-in runs instead.
    const bool overlay = s.BurnTBG && s.BurnFType == 0;
    auto failed = [this](const SetupFailure& f) { ShowBurnInSetupFailure(*this, f); };
    // The job is set up on a thread of its own, with the settings as they are now, and runs under its row
    // once it is built and `check` lets it.
    auto start = [&](JobSlot slot, auto setUp, int32_t type, bool isOverlay, auto check) {
        using Job = typename decltype(setUp().job)::element_type;
        // Runs after this function has returned, when the request no longer exists, so the output
        // path is copied here rather than read through r.
        auto ready = [this, type, isOverlay, output = r->output, check](JobSetup<Job>& setup) {
            // An empty Started means the job was refused; it then stays in the setup and no
            // running row is made.
            if (!check(*setup.job)) return typename CBurnSetUpRow<Job>::Started{};
            // The reference is taken before the pointer moves into the row. The object itself
            // doesn't move, so the reference still holds for RunBuiltJob.
            Job& job = *setup.job;
            auto row = std::make_unique<CM2TRow<Job>>(*this, std::move(setup.job), isOverlay, type, output);
            return RunBuiltJob<Job>(*this, std::move(row), job, setup.length);
        };
        m_jobTotal = 0;
        // The set-up row goes into the slot before the poll timer starts, so the first poll finds
        // a job there.
        SetJob(slot, std::make_unique<CBurnSetUpRow<Job>>(*this, std::move(setUp), std::move(ready), failed));
        OpenProgressWindow(r->caption, r->text);
        StartJobPollTimer();
        return true;
    };
    const JobNotify notify{this, WM_GRAPHJOB_DONE};

    if (overlay)
        return start(
            JobSlot::M2TAlpha,
            [s, input = m_openPath, output = r->output, mask = r->mask, is720, notify] {
                // Capturing s copies the settings themselves although s is a reference, so the
                // set-up thread never reads m_Settings while the window may be changing it.
                return SetUpM2TOverlay(s, input, output, mask, is720, notify);
            },
            0, true, [](CM2TAlphaGraph&) { return true; });

    // These checks come before the set-up thread and the progress window exist, so a refusal
    // leaves nothing to undo. The overlay path has already returned without them.
    if (!CheckMpeg2Decoder() || !CheckLogoImage()) return false;
    // The resize check is passed along to run later, because it needs the frame duration of the
    // built job.
    return start(
        JobSlot::M2TBurnIn,
        [s, input = m_openPath, output = r->output, mask = r->mask, is720, notify] {
            return SetUpM2TBurnIn(s, input, output, mask, is720, notify);
        },
        s.BurnFType, false, [this](CM2TBurnInGraph& job) { return CheckBurnInResize(*this, job.FrameDuration()); });
}

// Draws the burn-in onto the picture on screen through a temporary job that never enters the job
// table and is destroyed on return. It needs an open player with an overlay and 24 or 32 bits per
// pixel.
bool CVOKTDlg::BurnInStillFrameM2T(bool timeStamp, uint8_t* bits, int width, int height, int bitCount)
{
    if (!m_pM2TGraph || !m_pM2TGraph->Overlay() || (bitCount != 24 && bitCount != 32)) return false;
    CM2TVideoMetaTrans::CuedRecord cued;
    if (!m_pM2TGraph->CopyStillRecord(&cued)) return false;
    auto job = NewBurnJobWithLogo<CM2TBurnInGraph>(*this);
    if (!job) return false;
    const AppSettings& s = m_Settings;
    SetFamilyDrawing(*job, s, timeStamp ? 0x30u : uint32_t(s.BurnItem));
    // The player's source, as the date on screen came from it.
    job->m_metaSource = m_pM2TGraph->Overlay()->m_metaSourceKind;
    // The comparison is with S_OK itself, so another success code such as S_FALSE also counts as
    // not drawn.
    return job->CreateLayerFilter(bitCount, cued.common, cued.frame, bits, cued.shortAux, int32_t(cued.rateCode),
                                  cued.header.data(), cued.recorded, m_openPath, width, height) == S_OK;
}

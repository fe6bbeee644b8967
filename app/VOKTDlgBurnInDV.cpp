// The DV AVI family's burn-in: the job configured from the settings, built and started into a new file or
// into the open file itself (the player lets go of the file meanwhile and comes back when the job ends).
#include <QApplication>
#include <new>

#include "app/BurnInSetup.h"
#include "app/DVJobRows.h"
#include "app/ProgressWnd.h"
#include "app/VOKTDlg.h"
#include "dv/DVBurnInGraph.h"
#include "dv/DVPlayerGraph.h"
#include "dv/MP4DVBurnInGraph.h"
#include "foundation/ErrorTexts.h"
#include "platform/MessageBoxService.h"

namespace {

// The drawing settings into the job; false after the logo error was shown.
bool ConfigureDVBurnIn(CVOKTDlg& dlg, CDVBurnInGraph& job, uint32_t mask, int32_t metaSource)
{
    const AppSettings& s = dlg.Settings();
    const DWORD logo = job.SetLogoImage(uint32_t(s.BurnLogoPos), s.BurnLogoPath, s.BurnLogoOn != 0, s.BurnLogoH,
                                        s.BurnLogoTR);
    if (!dlg.ReportLogoError(logo, s.BurnLogoPath)) return false;
    job.SetSceneDisplay(s.BurnMode, s.BurnD, s.BurnDU);
    job.SetTextLevels(s.BurnTB, s.BurnTR, s.BurnOB, s.BurnOM == 1);
    std::array<uint8_t, 32> positions{};
    std::copy_n(s.BurnUPV.begin(), positions.size(), positions.begin());
    job.SetFieldLayout(positions, s.BurnPT, s.BurnTSNS != 0);
    job.SetFieldMask(uint16_t(mask), s.FPFrame != 0);
    job.SetCustomText(uint32_t(s.BurnCustTPos), s.BurnCustTT, s.BurnCustTOn != 0);
    job.SetFont(s.BurnUFN, s.BurnUFH, uint32_t(s.BurnUFP));
    job.m_dateOrder = s.DateFormat;
    job.m_centuryThreshold = s.CentThresh;
    job.m_metaSourceKind = metaSource;
    job.SetTimeShift(s.MsTAdj != 0, s.MsTAdjYe, s.MsTAdjMo, s.MsTAdjDa, s.MsTAdjHo, s.MsTAdjMi, s.MsTAdjSe);
    job.SetLocale(LCID(s.Lcid));
    if (s.BurnCustI & 1) job.SetDateFormat(s.BurnCustRD);
    if (s.BurnCustI & 2) job.SetTimeFormat(s.BurnCustRT);
    job.m_dropNotation = s.DropNotn;
    job.SetNotifyWindow(&dlg, WM_GRAPHJOB_DONE);
    return true;
}

} // namespace

bool CVOKTDlg::StartBurnInDV(const BurnInRequest* r)
{
    return r ? StartDVFamilyBurnIn(*r, false) : true;
}

bool CVOKTDlg::StartBurnInDVMov(const BurnInRequest* r)
{
    return r ? StartDVFamilyBurnIn(*r, true) : true;
}

// DV AVI, or DV in a MOV/MP4 file (movie): the same job on the movie's frames.
bool CVOKTDlg::StartDVFamilyBurnIn(const BurnInRequest& request, bool movie)
{
    const BurnInRequest* r = &request;
    const JobSlot slot = movie ? (r->inPlace ? JobSlot::MP4DVBurnInDirect : JobSlot::MP4DVBurnIn)
                               : (r->inPlace ? JobSlot::DVBurnInDirect : JobSlot::DVBurnIn);
    if (!r->inPlace && !CheckLogoImage()) return false;
    auto job = std::unique_ptr<CDVBurnInGraph>(movie ? new (std::nothrow) CMP4DVBurnInGraph
                                                     : new (std::nothrow) CDVBurnInGraph);
    if (!job) {
        CMessageBoxService::Show(this, QStringLiteral("Failed to create filter graph (memory)"), QStringLiteral("Error!"),
                                 MB_OK | MB_ICONERROR);
        return false;
    }
    if (!ConfigureDVBurnIn(*this, *job, r->mask, movie ? m_Settings.MsDVMOV : m_Settings.MsDVAVI)) return false;

    // In place, the player lets go of the file; every failure from here on gives it back.
    auto giveBack = [this] {
        QApplication::setOverrideCursor(Qt::WaitCursor);
        if (m_DVFile.m_file == kNoFile) m_DVFile.Open(m_openPath, false);
        else if (m_DVFile.m_writeAccess) m_DVFile.Reopen(m_openPath, false);
        ResumeDVPlayer();
        QApplication::restoreOverrideCursor();
    };
    if (r->inPlace) {
        SuspendDVPlayer();
        if (m_DVFile.m_file == kNoFile) m_DVFile.Open(m_openPath, false);
        if (!m_DVFile.Reopen(m_openPath, true)) {
            ShowLastErrorBox(this, QStringLiteral("Unable to Write to input file"));
            job.reset();
            giveBack();
            return false;
        }
    }
    HRESULT hr = job->Build(r->inPlace ? QString() : r->output, m_openPath, &m_DVFile);
    if (FAILED(hr)) {
        const QString text = job->GetErrorText();
        job.reset();
        ShowHResultError(text, hr, QStringLiteral("Error Building Filter Graph"));
        if (r->inPlace) giveBack();
        return false;
    }
    m_jobTotal = job->Duration();
    if (m_jobTotal <= 0) {
        job.reset();
        CMessageBoxService::Show(this, QStringLiteral("Failed to get duration of file"), QStringLiteral("Error!"),
                                 MB_OK | MB_ICONERROR);
        if (r->inPlace) giveBack();
        return false;
    }
    CDVBurnInGraph* started = job.get();
    SetJob(slot, MakeDVBurnInRow(*this, std::move(job), r->inPlace, movie));
    OpenProgressWindow(r->caption, r->text);
    StartJobPollTimer();
    // A job that never gets going is caught by the poll.
    started->Start();
    return true;
}

bool CVOKTDlg::BurnInStillFrameDV(bool timeStamp, uint8_t* bits, int width, int height, int bitCount)
{
    if (!m_pDVGraph) return false;
    DVDateTime date{};
    int64_t frame = 0;
    DVPackTable packs;
    if (!m_pDVGraph->GetCurrentPackTable(&date, &frame, &packs)) return false;
    // DV in a MOV/MP4 file draws with the movie's job and its own date source setting.
    const bool movie = m_graphKind == GraphKindDVInMp4;
    auto job = std::unique_ptr<CDVBurnInGraph>(movie ? new (std::nothrow) CMP4DVBurnInGraph
                                                     : new (std::nothrow) CDVBurnInGraph);
    if (!job) {
        CMessageBoxService::Show(this, QStringLiteral("Failed to create filter graph (memory)"), QStringLiteral("Error!"),
                                 MB_OK | MB_ICONERROR);
        return false;
    }
    if (!ConfigureDVBurnIn(*this, *job, timeStamp ? 0x30u : uint32_t(m_Settings.BurnItem),
                           movie ? m_Settings.MsDVMOV : m_Settings.MsDVAVI))
        return false;
    return job->RenderPreview(m_openPath, bitCount, bits, width, height, frame, packs, date) == 0;
}

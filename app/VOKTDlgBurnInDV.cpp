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
#include "jobs/DVJobs.h"
#include "foundation/ErrorTexts.h"
#include "platform/MessageBoxService.h"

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
            giveBack();
            return false;
        }
    }
    // Setting up reads the input's index and opens the codecs, and starting spins the graph's threads up:
    // the row has both done on a thread of its own while the progress window shows.
    auto failed = [this, inPlace = r->inPlace, giveBack](const SetupFailure& f) {
        switch (f.step) {
        case SetupStep::Create:
            CMessageBoxService::Show(this, QStringLiteral("Failed to create filter graph (memory)"),
                                     QStringLiteral("Error!"), MB_OK | MB_ICONERROR);
            break;
        case SetupStep::Logo: ReportLogoError(f.code, m_Settings.BurnLogoPath); break;
        case SetupStep::Build: ShowHResultError(f.text, f.hr, QStringLiteral("Error Building Filter Graph")); break;
        default:
            CMessageBoxService::Show(this, QStringLiteral("Failed to get duration of file"), QStringLiteral("Error!"),
                                     MB_OK | MB_ICONERROR);
            break;
        }
        if (inPlace) giveBack();
    };
    auto setUp = [this, settings = m_Settings, input = m_openPath, output = r->inPlace ? QString() : r->output,
                  mask = r->mask, movie] {
        return SetUpDVBurnIn(settings, m_DVFile, input, output, mask, movie, {this, WM_GRAPHJOB_DONE});
    };
    m_jobTotal = 0;
    SetJob(slot, MakeDVBurnInRow(*this, std::move(setUp), std::move(failed), r->inPlace, movie));
    OpenProgressWindow(r->caption, r->text);
    StartJobPollTimer();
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
    const DWORD logo = ConfigureDVBurnIn(*job, m_Settings, BurnInItemMask(m_Settings, timeStamp), movie);
    if (!ReportLogoError(logo, m_Settings.BurnLogoPath)) return false;
    return job->RenderPreview(m_openPath, bitCount, bits, width, height, frame, packs, date) == 0;
}

// Tools > Fix Aspect Ratio (MOD/MPEG-2 PS): a copy of the program stream with its picture shape signalled
// as 16:9 or 4:3, written under a temporary name and named only when complete.
#include <new>

#include "app/AboutDlg.h"
#include "app/BurnInSetup.h"
#include "app/FilePickers.h"
#include "app/VOKTDlg.h"
#include "foundation/ErrorTexts.h"
#include "foundation/FileAccess.h"
#include "foundation/LastError.h"
#include "platform/MessageBoxService.h"
#include "jobs/AspectJobs.h"
#include "ps/PSAspectFix.h"

// Makes a copy of an MPEG-2 program stream whose picture is marked wide or 4:3. The menu handler
// asks for the shape and the output path, sets up the fixer, and gives it to the job table wrapped
// in a row. From then on the dialog reaches the fixer through that row, which reports progress
// while it runs and builds the closing message when the worker ends. The fixer starts last, once
// its row, progress window and poll timer exist, so a failed start has to undo those three.
QString AspectFixOutputName(const QString& openPath, bool wide)
{
    const QString suffix = wide ? QStringLiteral("-16x9") : QStringLiteral("-4x3");
    const qsizetype slash = std::max(openPath.lastIndexOf(QLatin1Char('/')), openPath.lastIndexOf(QLatin1Char('\\')));
    // The last dot counts only when it lies after the last separator: in "/a.b/clip" the dot is at
    // 2 and the slash at 4, so the folder's dot is not taken for an extension. With neither
    // present both are -1, and the suffix is appended.
    const qsizetype dot = openPath.lastIndexOf(QLatin1Char('.'));
    // Without an extension the suffix simply ends the name.
    if (dot <= slash) return openPath + suffix;
    // "/v/clip.mod" has its dot at 7, which gives "/v/clip" + "-16x9" + ".mod".
    return openPath.left(dot) + suffix + openPath.mid(dot);
}

namespace {

// The fixer as a row of the job table.
class CAspectFixRow : public CMainJob {
public:
    CAspectFixRow(CVOKTDlg& owner, std::unique_ptr<CPSAspectRatioFixer> x) : m_owner(&owner), m_x(std::move(x)) {}
    bool IsRunning() const override { return m_x && m_x->IsRunning(); }
    HRESULT GetProgress(int64_t* value) override
    {
        // Integer division drops a part pack: a raw count of 4800 reports 100, and 47 still
        // reports 0.
        if (!m_x) return E_FAIL;
        *value = m_x->Progress() / 48; // packs, counted as the length is
        return S_OK;
    }
    bool LimitPercent() const override { return true; }
    bool IsGraphJob() const override { return false; }
    Completion OnDone(WPARAM wParam, LPARAM) override
    {
        // Stage and error are copied out first, because the reset below destroys the fixer that
        // holds them.
        const int32_t stage = m_x->Stage();
        const uint32_t error = m_x->LastError();
        m_x.reset(); // a complete copy has its name now; a failed one is gone
        Completion c;
        c.kind = Completion::Ended;
        c.progressTo100 = wParam == 0;
        QWidget* owner = m_owner;
        // Both reports capture plain copies and never the row, so they can run after the row has
        // been dropped.
        if (wParam == 0)
            c.report = [owner] {
                CMessageBoxService::Show(owner, QStringLiteral("Fix aspect ratio complete."), QString(),
                                         MB_OK | MB_ICONINFORMATION);
            };
        else
            c.report = [=] { ShowWorkerFailure(owner, QStringLiteral("Failure while exporting"), stage, error, S_OK); };
        return c;
    }

private:
    CVOKTDlg* m_owner;
    std::unique_ptr<CPSAspectRatioFixer> m_x;
};

} // namespace

void CVOKTDlg::OnFixAspectRatio()
{
    if (m_graphKind != GraphKindMpeg2PS) return;
    CAspectRatioSelect select(this);
    if (select.exec() != QDialog::Accepted) return;
    const bool wide = select.m_wide;
    QString path = AspectFixOutputName(m_openPath, wide);
    QString name = GetFileNamePart(path);
    if (!ChooseAspectFixOutput(this, path, name)) return;
    if (!ConfirmOverwrite(path)) return;
    // Set up before the player is paused or the output path recorded, so a failure here returns
    // with both unchanged.
    JobSetup<CPSAspectRatioFixer> setup = SetUpPSAspectFix(m_openPath, path, wide);
    if (!setup.Ready()) {
        const SetupFailure& f = setup.failure;
        if (f.step == SetupStep::Create) {
            CMessageBoxService::Show(this, QStringLiteral("Failed to create exporter (memory)"),
                                     QStringLiteral("Error!"), MB_OK | MB_ICONERROR);
        } else if (f.step == SetupStep::Output) {
            ShowLastErrorBox(this, QStringLiteral("Unable to create export file"));
        } else if (f.stage == kStageFormat) {
            CMessageBoxService::Show(this, QStringLiteral("parse error."), QStringLiteral("Error!"),
                                     MB_OK | MB_ICONERROR);
        } else {
            ShowWorkerFailure(this, QStringLiteral("Failed to open the input file:\r\n\r\n%1").arg(m_openPath),
                              f.stage, f.code, S_OK);
        }
        return;
    }
    m_conversionOutputPath = path;
    Pause();
    // Fewer packs than one progress step still make a copy: count them one by one.
    m_jobTotal = std::max<int64_t>(setup.length, 1);
    auto x = std::move(setup.job);
    // The row takes ownership on the next line; this raw pointer is valid only while the row stays
    // in its slot.
    CPSAspectRatioFixer* started = x.get();
    SetJob(JobSlot::PSAspectFix, std::make_unique<CAspectFixRow>(*this, std::move(x)));
    OpenProgressWindow(QStringLiteral("Exporting"), QStringLiteral("Converting aspect ratio ...\n%1").arg(name));
    StartJobPollTimer();
    if (!started->Start(this, WM_WORKERJOB_DONE)) {
        // Read before the slot is cleared, since the fixer goes with its row. The code is then put
        // back as the last error for the box, after the window calls that might have changed it.
        const uint32_t error = started->LastError();
        KillJobPollTimer();
        SetJob(JobSlot::PSAspectFix, nullptr);
        DestroyProgressWindow();
        SetLastErrorFromErrno(int(error));
        ShowLastErrorBox(this, QStringLiteral("Failed to run aspect ratio convert"));
    }
}

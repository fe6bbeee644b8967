// Tools > Export Metadata, Export Subtitles and Export GPS Track: the open file's metadata written by its
// family's exporter on a thread of its own into a CSV, SRT or GPX file beside the media by default. The
// output takes its name only when the export completes.
#include <QFileInfo>
#include <new>

#include "app/MessageBoxes.h"
#include "app/BurnInSetup.h"
#include "controls/FilePickers.h"
#include "app/VOKTDlg.h"
#include "avchd/AVCMetaExporter.h"
#include "foundation/ErrorTexts.h"
#include "foundation/FileAccess.h"
#include "foundation/LastError.h"
#include "hdv/M2TMetaExporter.h"
#include "jobs/DVJobs.h"
#include "jobs/ExportJobs.h"
#include "dv/MP4DVMetaExporter.h"
#include "ps/PSMetaExporter.h"
#include "mp4/MP4MetaExporter.h"
#include "platform/MessageBoxService.h"

namespace {

const QString kExportFailure = QStringLiteral("Failure while exporting");

// The DV file model keeps the system's reason as a Windows error number, not an errno.
void ShowDVExportFailure(QWidget* owner, int32_t stage, uint32_t error)
{
    if ((stage == kStageOpen || stage == kStageRead || stage == kStageWrite) && error != 0) {
        SetLastError(error);
        ShowLastErrorBox(owner, kExportFailure);
        return;
    }
    const bool system = stage == kStageOpen || stage == kStageRead || stage == kStageWrite;
    ShowWorkerFailure(owner, kExportFailure, system ? kStageGeneral : stage, 0, S_OK);
}

// A family exporter as a row of the job table.
template <class Worker> class CExportRow : public CMainJob {
public:
    CExportRow(CVOKTDlg& owner, std::unique_ptr<Worker> worker) : m_owner(&owner), m_worker(std::move(worker)) {}
    bool IsRunning() const override { return m_worker && m_worker->IsRunning(); }
    HRESULT GetProgress(int64_t* value) override
    {
        if (!m_worker) return E_FAIL;
        *value = m_worker->Progress();
        return S_OK;
    }
    bool LimitPercent() const override { return true; }
    bool IsGraphJob() const override { return false; }
    Completion OnDone(WPARAM wParam, LPARAM) override
    {
        const int32_t stage = m_worker->Stage();
        const uint32_t error = m_worker->LastError();
        HRESULT hr = S_OK;
        if constexpr (std::is_same_v<Worker, CMP4MetaExporter>) hr = m_worker->Result();
        m_worker.reset(); // a complete output has its name now; a failed one is gone
        QWidget* owner = m_owner;
        if (wParam == 0) return EndedCompletion(false, [owner] { InfoBox(owner, QStringLiteral("Export complete.")); });
        if constexpr (std::is_same_v<Worker, CMP4DVMetaExporter>)
            return EndedCompletion(false, [=] { ShowDVExportFailure(owner, stage, error); });
        return EndedCompletion(false, [=] { ShowWorkerFailure(owner, kExportFailure, stage, error, hr); });
    }

private:
    CVOKTDlg* m_owner;
    std::unique_ptr<Worker> m_worker;
};

// The DV file model's own CSV export (it posts 1 on success, 0 with its error on failure).
class CDVCsvRow : public CMainJob {
public:
    explicit CDVCsvRow(CVOKTDlg& owner) : m_owner(&owner) {}
    ~CDVCsvRow() override { m_owner->FileModel().StopCsvExport(); }
    bool IsRunning() const override { return m_owner->FileModel().IsExportRunning(); }
    HRESULT GetProgress(int64_t* value) override
    {
        *value = m_owner->FileModel().GetScanPosition();
        return S_OK;
    }
    bool LimitPercent() const override { return true; }
    bool IsGraphJob() const override { return false; }
    Completion OnDone(WPARAM wParam, LPARAM lParam) override
    {
        m_owner->FileModel().StopCsvExport();
        QWidget* owner = m_owner;
        if (wParam == 1) {
            Completion c = EndedCompletion(false, [owner] { InfoBox(owner, QStringLiteral("Export complete.")); });
            c.progressTo100 = true;
            return c;
        }
        // The model reports its failing step and keeps the system's reason.
        const int32_t stage = int32_t(lParam);
        const uint32_t error = m_owner->FileModel().ExportSystemError();
        return EndedCompletion(false, [owner, stage, error] { ShowDVExportFailure(owner, stage, error); });
    }

private:
    CVOKTDlg* m_owner;
};

} // namespace

// The failure of a worker job by its stage code; `hr` (when not S_OK) is shown instead.
void ShowWorkerFailure(QWidget* owner, const QString& text, int32_t stage, uint32_t error, HRESULT hr)
{
    if (hr != S_OK) {
        ShowHResultBox(hr, owner, QStringLiteral("Error!"), text);
        return;
    }
    switch (stage) {
    case kStageOpen:
    case kStageRead:
        // The exporters keep a Windows error number for their input ...
        SetLastError(error);
        ShowLastErrorBox(owner, text);
        break;
    case kStageWrite:
        // ... and the shared worker the errno of a failed write of the output.
        SetLastErrorFromErrno(int(error));
        ShowLastErrorBox(owner, text);
        break;
    case kStageMemory: ErrorBox(owner, QStringLiteral("Out of memory.")); break;
    case kStageFormat: ErrorBox(owner, text + QStringLiteral(" - parse error")); break;
    case kStageSilent: break;
    default: ErrorBox(owner, text); break;
    }
}

void CVOKTDlg::OnExportCommand(int id)
{
    const GraphKind kind = m_graphKind;
    const int what = id == ID_EXPORT_SUBTITLES ? 1 : id == ID_EXPORT_GPS ? 2 : 0;
    bool available = false;
    switch (kind) {
    case GraphKindDVAvi:
    case GraphKindRawDV: available = what != 2; break; // DV carries no position
    case GraphKindDVInMp4: available = true; break;
    case GraphKindHdv1080:
    case GraphKindHdv720: available = what != 2; break;
    case GraphKindAvchd:
    case GraphKindMpeg2PS:
    case GraphKindMp4: available = true; break;
    default: break;
    }
    if (kind == GraphKindNone) return;
    static const char* const kTools[] = {"Export Metadata", "Export Subtitles", "Export GPS Track"};
    if (!available) {
        ShowToolNotAvailable(this, QString::fromLatin1(kTools[what]), kind);
        return;
    }
    if (what != 2 && !ConfirmExport(what == 1)) return;
    const AppSettings& s = m_Settings;

    QString path = m_openPath;
    StripExtension(path);
    path += what == 0 ? QStringLiteral(".csv") : what == 1 ? QStringLiteral(".srt") : QStringLiteral(".gpx");
    QString name = GetFileNamePart(path);
    if (!ChooseExportOutput(this, what, path, name)) return;
    if (!ConfirmOverwrite(path)) return;
    m_conversionOutputPath = path;
    Pause();
    const QString caption = QStringLiteral("Exporting");
    const QString text = QStringLiteral("Exporting to file ...\n%1").arg(name);
    // Starts an opened exporter under its row; a start that fails leaves no row and no output.
    auto startWorker = [&](auto x, JobSlot slot) {
        auto* started = x.get();
        SetJob(slot, std::make_unique<CExportRow<std::remove_pointer_t<decltype(started)>>>(*this, std::move(x)));
        OpenProgressWindow(caption, text);
        StartJobPollTimer();
        if (!started->Start(this, WM_WORKERJOB_DONE)) {
            const int32_t stage = started->Stage();
            const uint32_t error = started->LastError();
            KillJobPollTimer();
            SetJob(slot, nullptr);
            DestroyProgressWindow();
            ShowWorkerFailure(this, kExportFailure, stage, error, S_OK);
        }
    };

    if (kind == GraphKindDVAvi || kind == GraphKindRawDV) {
        m_jobTotal = std::max<int64_t>(SetUpDVExport(m_DVFile, s, m_openPath).length, 1);
        if (!StartDVExport(m_DVFile, s, path, what == 1, {this, WM_WORKERJOB_DONE})) {
            ShowLastErrorBox(this, kExportFailure);
            return;
        }
        SetJob(JobSlot::ExportWorker, std::make_unique<CDVCsvRow>(*this));
        OpenProgressWindow(caption, text);
        StartJobPollTimer();
        return;
    }

    // An exporter that could not be set up: its box.
    auto setupFailed = [this](const SetupFailure& f, bool dvPacks) {
        if (f.step == SetupStep::Create) ErrorBox(this, QStringLiteral("Out of memory."));
        else if (f.step == SetupStep::Output) ShowLastErrorBox(this, QStringLiteral("Unable to create output file"));
        else if (dvPacks) ShowDVExportFailure(this, f.stage, f.code);
        else ShowWorkerFailure(this, kExportFailure, f.stage, f.code, f.hr);
    };
    const ExportKind exportKind = ExportKind(what);
    // Starts a set-up exporter; its length counts as at least one step.
    auto start = [&](auto setup, JobSlot slot, bool dvPacks = false) {
        if (!setup.Ready()) return setupFailed(setup.failure, dvPacks);
        m_jobTotal = std::max<int64_t>(setup.length, 1);
        startWorker(std::move(setup.job), slot);
    };
    if (kind == GraphKindMpeg2PS) return start(SetUpPSExport(s, m_openPath, path, exportKind), JobSlot::PSExport);
    // DV in a movie: the DV packs give the table and the subtitles, the movie's GPS track the GPX track.
    if (kind == GraphKindDVInMp4 && what != 2)
        return start(SetUpMP4DVExport(s, m_openPath, path, exportKind), JobSlot::MP4Export, true);
    if (kind == GraphKindMp4 || kind == GraphKindDVInMp4)
        return start(SetUpMP4Export(s, m_openPath, path, exportKind), JobSlot::MP4Export);
    if (kind == GraphKindAvchd) return start(SetUpAVCExport(s, m_openPath, path, exportKind), JobSlot::AVCExport);
    // HDV: 1080 or 720 lines.
    const bool is720 = kind == GraphKindHdv720;
    start(SetUpM2TExport(s, m_openPath, path, exportKind, is720), is720 ? JobSlot::M2T720Export : JobSlot::M2TExport);
}

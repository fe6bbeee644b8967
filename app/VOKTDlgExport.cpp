// Tools > Export Metadata, Export Subtitles and Export GPS Track: the open file's metadata written by its
// family's exporter on a thread of its own into a CSV, SRT or GPX file beside the media by default. The
// output takes its name only when the export completes.
#include <QFileInfo>
#include <new>

#include "app/BurnInSetup.h"
#include "controls/FilePickers.h"
#include "app/VOKTDlg.h"
#include "avchd/AVCMetaExporter.h"
#include "foundation/ErrorTexts.h"
#include "foundation/FileAccess.h"
#include "foundation/LastError.h"
#include "hdv/M2TMetaExporter.h"
#include "dv/MP4DVMetaExporter.h"
#include "ps/PSMetaExporter.h"
#include "mp4/MP4MetaExporter.h"
#include "platform/MessageBoxService.h"

namespace {

const QString kExportFailure = QStringLiteral("Failure while exporting");

void InfoBox(QWidget* owner, const QString& text)
{
    CMessageBoxService::Show(owner, text, QString(), MB_OK | MB_ICONINFORMATION);
}

void ErrorBox(QWidget* owner, const QString& text)
{
    CMessageBoxService::Show(owner, text, QStringLiteral("Error!"), MB_OK | MB_ICONERROR);
}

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

CMainJob::Completion Ended(std::function<void()> report)
{
    CMainJob::Completion c;
    c.kind = CMainJob::Completion::Ended;
    c.report = std::move(report);
    return c;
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
        if (wParam == 0) return Ended([owner] { InfoBox(owner, QStringLiteral("Export complete.")); });
        if constexpr (std::is_same_v<Worker, CMP4DVMetaExporter>)
            return Ended([=] { ShowDVExportFailure(owner, stage, error); });
        return Ended([=] { ShowWorkerFailure(owner, kExportFailure, stage, error, hr); });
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
            Completion c = Ended([owner] { InfoBox(owner, QStringLiteral("Export complete.")); });
            c.progressTo100 = true;
            return c;
        }
        // The model reports its failing step and keeps the system's reason.
        const int32_t stage = int32_t(lParam);
        const uint32_t error = m_owner->FileModel().ExportSystemError();
        return Ended([owner, stage, error] { ShowDVExportFailure(owner, stage, error); });
    }

private:
    CVOKTDlg* m_owner;
};

// Creates the output beside its final name; false after the failure box.
bool CreateOutput(QWidget* owner, const QString& path, CNewOutputFile& out)
{
    if (out.Create(path)) return true;
    SetLastErrorFromErrno(out.Error());
    ShowLastErrorBox(owner, QStringLiteral("Unable to create output file"));
    return false;
}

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
    case kStageWrite:
        // The workers keep the system's own error number.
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
        CDVFile& model = m_DVFile;
        if (model.m_file == kNoFile) model.Open(m_openPath, false);
        model.m_dateFormat = s.DateFormat;
        model.m_centuryPivot = s.CentThresh;
        model.m_dropNotation = s.DropNotn;
        model.m_progressAsFrame = s.FPFrame != 0;
        model.m_dateSource = s.MsDVAVI;
        model.m_timeShiftOn = s.MsTAdj != 0;
        model.m_timeShift = {s.MsTAdjYe, s.MsTAdjMo, s.MsTAdjDa, s.MsTAdjHo, s.MsTAdjMi, s.MsTAdjSe};
        model.m_sceneMask = uint32_t(s.SceneDetect);
        model.m_subtitleLayout = s.ExpSubOp;
        if (model.m_index.empty()) model.BuildFrameIndex();
        m_jobTotal = std::max<int64_t>(model.m_frameCount, 1);
        if (!model.StartCsvExport(path, s.ExpH != 0, what == 1 ? DVEXPORT_SUBTITLES : s.ExpOp, this,
                                  WM_WORKERJOB_DONE)) {
            ShowLastErrorBox(this, kExportFailure);
            return;
        }
        SetJob(JobSlot::ExportWorker, std::make_unique<CDVCsvRow>(*this));
        OpenProgressWindow(caption, text);
        StartJobPollTimer();
        return;
    }

    CNewOutputFile out;
    if (kind == GraphKindMpeg2PS) {
        auto x = std::unique_ptr<CPSMetaExporter>(new (std::nothrow) CPSMetaExporter);
        if (!x) return ErrorBox(this, QStringLiteral("Out of memory."));
        x->exportKind = what == 1 ? kPSExportSubtitles : what == 2 ? kPSExportGpx : s.ExpOp;
        x->headerRow = s.ExpH != 0;
        x->subtitleStyle = s.ExpSubOp;
        x->sceneMask = uint32_t(s.SceneDetect);
        x->dateFormat = s.DateFormat;
        x->gpsDecimal = s.GPSFormat != 0;
        x->gpsImperial = s.GPSImp != 0;
        x->dropNotation = s.DropNotn;
        x->frameNumbers = s.FPFrame != 0;
        x->dateSource = s.MsM2PS;
        x->SetTimeShift(s.MsTAdj != 0, s.MsTAdjYe, s.MsTAdjMo, s.MsTAdjDa, s.MsTAdjHo, s.MsTAdjMi, s.MsTAdjSe);
        if (!x->Open(m_openPath)) {
            ShowWorkerFailure(this, kExportFailure, x->Stage(), x->LastError(), S_OK);
            return;
        }
        if (!CreateOutput(this, path, out)) return;
        x->SetOutput(std::move(out));
        // Progress counts 2048-byte packs.
        m_jobTotal = std::max<int64_t>(QFileInfo(m_openPath).size() / 2048, 1);
        startWorker(std::move(x), JobSlot::PSExport);
        return;
    }

    // DV in a movie: the DV packs give the table and the subtitles, the movie's GPS track the GPX track.
    if (kind == GraphKindDVInMp4 && what != 2) {
        auto x = std::unique_ptr<CMP4DVMetaExporter>(new (std::nothrow) CMP4DVMetaExporter);
        if (!x) return ErrorBox(this, QStringLiteral("Out of memory."));
        x->headerRow = s.ExpH != 0;
        x->rowMode = what == 1 ? DVEXPORT_SUBTITLES : s.ExpOp;
        x->subtitleLayout = s.ExpSubOp;
        x->dateFormat = s.DateFormat;
        x->dropNotation = s.DropNotn;
        x->frameNumbers = s.FPFrame != 0;
        x->centuryPivot = s.CentThresh;
        x->sceneMask = uint32_t(s.SceneDetect);
        x->SetTimeShift(s.MsTAdj != 0, s.MsTAdjYe, s.MsTAdjMo, s.MsTAdjDa, s.MsTAdjHo, s.MsTAdjMi, s.MsTAdjSe);
        if (!x->Open(m_openPath, path)) {
            ShowDVExportFailure(this, x->Stage(), x->LastError());
            return;
        }
        m_jobTotal = std::max<int64_t>(x->FrameCount(), 1);
        startWorker(std::move(x), JobSlot::MP4Export);
        return;
    }

    if (kind == GraphKindMp4 || kind == GraphKindDVInMp4) {
        auto x = std::unique_ptr<CMP4MetaExporter>(new (std::nothrow) CMP4MetaExporter);
        if (!x) return ErrorBox(this, QStringLiteral("Out of memory."));
        x->exportMode = what == 1 ? kMP4ExportSrt : what == 2 ? kMP4ExportGpx : s.ExpOp;
        x->headerRow = s.ExpH != 0;
        x->subtitleLayout = s.ExpSubOp;
        x->dateFormat = s.DateFormat;
        x->decimalDegrees = s.GPSFormat != 0;
        x->imperial = s.GPSImp != 0;
        x->dropNotation = s.DropNotn;
        x->frameCountDisplay = s.FPFrame != 0;
        x->sceneTriggerMask = uint32_t(s.SceneDetect);
        x->dateSourceKind = s.MsMP4;
        if (!x->Open(m_openPath)) {
            ShowWorkerFailure(this, kExportFailure, x->Stage(), x->LastError(), x->Result());
            return;
        }
        if (!CreateOutput(this, path, out)) return;
        x->SetOutput(std::move(out));
        x->SetTimeShift(s.MsTAdj != 0, s.MsTAdjYe, s.MsTAdjMo, s.MsTAdjDa, s.MsTAdjHo, s.MsTAdjMi, s.MsTAdjSe);
        m_jobTotal = std::max<int64_t>(x->FrameCount(), 1);
        startWorker(std::move(x), JobSlot::MP4Export);
        return;
    }

    if (kind == GraphKindAvchd) {
        auto x = std::unique_ptr<CAVCMetaExporter>(new (std::nothrow) CAVCMetaExporter);
        if (!x) return ErrorBox(this, QStringLiteral("Out of memory."));
        x->format = what == 1 ? kAVCExportSrt : what == 2 ? kAVCExportGpx : s.ExpOp;
        x->headerFlag = s.ExpH != 0;
        x->subtitleLayout = s.ExpSubOp;
        x->dateSource = s.MsMTS;
        x->dateFormat = s.DateFormat;
        x->gpsDecimal = s.GPSFormat != 0;
        x->imperialUnits = s.GPSImp != 0;
        x->dropFrameNotation = s.DropNotn;
        x->frameNumbers = s.FPFrame != 0;
        x->sceneMask = uint32_t(s.SceneDetect);
        if (!x->Open(m_openPath)) {
            ShowWorkerFailure(this, kExportFailure, x->Stage(), x->LastError(), S_OK);
            return;
        }
        if (!CreateOutput(this, path, out)) return;
        x->SetOutput(std::move(out));
        x->SetTimeShift(s.MsTAdj != 0, s.MsTAdjYe, s.MsTAdjMo, s.MsTAdjDa, s.MsTAdjHo, s.MsTAdjMi, s.MsTAdjSe);
        // Progress counts transport packets.
        m_jobTotal = std::max<int64_t>(x->TotalPackets(), 1);
        startWorker(std::move(x), JobSlot::AVCExport);
        return;
    }

    // HDV: 1080 or 720 lines.
    const bool is720 = kind == GraphKindHdv720;
    std::unique_ptr<CM2TExporterBase> x;
    if (is720) x.reset(new (std::nothrow) CM2T720MetaExporter);
    else x.reset(new (std::nothrow) CM2TMetaExporter);
    if (!x) return ErrorBox(this, QStringLiteral("Out of memory."));
    x->m_format = what == 1 ? kM2TExportSubtitles : s.ExpOp;
    x->m_subtitleLayout = s.ExpSubOp;
    x->m_header = s.ExpH != 0;
    x->m_sceneMask = uint32_t(s.SceneDetect);
    x->m_gpsDecimal = s.GPSFormat != 0;
    x->m_dateFormat = s.DateFormat;
    x->m_centuryThreshold = s.CentThresh;
    x->m_dropNotation = s.DropNotn;
    x->m_progressAsFrameNumber = s.FPFrame != 0;
    x->m_dateSource = s.MsHDV;
    x->SetTimeShift(s.MsTAdj != 0, s.MsTAdjYe, s.MsTAdjMo, s.MsTAdjDa, s.MsTAdjHo, s.MsTAdjMi, s.MsTAdjSe);
    x->Open(m_openPath);
    if (!CreateOutput(this, path, out)) return;
    x->SetOutput(std::move(out));
    // Progress counts transport packets.
    m_jobTotal = std::max<int64_t>(QFileInfo(m_openPath).size() / 188, 1);
    const JobSlot slot = is720 ? JobSlot::M2T720Export : JobSlot::M2TExport;
    startWorker(std::move(x), slot);
}

#pragma once
// What the burn-in commands hand to the set-up of the open file's family, and the values the set-ups
// derive from the settings.
#include <QString>
#include <cstdint>
#include <memory>
#include <new>

#include "app/VOKTDlg.h"
#include "jobs/BurnInSettings.h"
#include "jobs/JobSetup.h"
#include "platform/MessageBoxService.h"

// One burn-in the command has confirmed: every question is answered, the output chosen.
struct BurnInRequest {
    bool timeStamp = false;
    bool inPlace = false;  // into the open file itself (no output path)
    uint32_t mask = 0;     // the burned items: 0x30 for a time stamp
    QString output;        // the output path (empty in place)
    QString caption, text; // of the progress window
};

// The proposed output of a burn-in of the open file (by family and output type).
QString BurnInOutputName(const QString& openPath, GraphKind kind, int outputType);
// The box of a tool a family does not offer yet.
void ShowToolNotAvailable(QWidget* owner, const QString& tool, GraphKind kind);
// The box of a file whose family found no source of metadata; `files` names them ("MPEG-2 PS video files").
void ShowMetadataNotFound(QWidget* owner, const QString& files);

// The box of a burn-in or overlay job that could not be set up; `files` names the family's files for a
// missing source of metadata. Always false.
bool ShowBurnInSetupFailure(CVOKTDlg& dlg, const SetupFailure& f, const QString& files = {});

// The failure of a worker job (exporter, stream copier) by its stage code, under the text; a result code
// other than S_OK is shown instead.
void ShowWorkerFailure(QWidget* owner, const QString& text, int32_t stage, uint32_t error, HRESULT hr);

// The AVCHD burn-in's known decoder and AVI compressor conflict: whether a failed run is it, and its text.
bool IsDecoderCompressorConflict(HRESULT run, int outputType, const GUID& decoder, const GUID& compressor);
QString DecoderCompressorConflictText(const QString& decoder, const QString& compressor);

// The proposed output of Fix Aspect Ratio: "-16x9" or "-4x3" before the input's extension.
QString AspectFixOutputName(const QString& openPath, bool wide);

// A burn-in job of the family with the logo of the settings loaded; null after the box of a failure
// (memory, or a logo that cannot be loaded).
template <class Job> std::unique_ptr<Job> NewBurnJobWithLogo(CVOKTDlg& dlg)
{
    auto job = std::unique_ptr<Job>(new (std::nothrow) Job);
    if (!job) {
        CMessageBoxService::Show(&dlg, QStringLiteral("Failed to create filter graph (memory)"),
                                 QStringLiteral("Error!"), MB_OK | MB_ICONERROR);
        return nullptr;
    }
    const AppSettings& s = dlg.Settings();
    const DWORD logo = job->SetLogoImage(s.BurnLogoPath, s.BurnLogoOn != 0, uint32_t(s.BurnLogoPos), s.BurnLogoH,
                                         s.BurnLogoTR);
    if (!dlg.ReportLogoError(logo, s.BurnLogoPath)) return nullptr;
    return job;
}

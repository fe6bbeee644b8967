// The burn-in commands: into a new file (Tools > Burn-In Metadata / Time Stamp) and into the open DV file
// itself (Tools > Direct File Processing). The command confirms the settings, chooses and checks the
// output, asks every question, and only then hands over to the set-up of the open file's family, which
// builds and starts the job. An existing output is never deleted: a new one replaces it only when complete.
#include "app/BurnInSetup.h"
#include "controls/FilePickers.h"
#include "app/VOKTDlg.h"
#include "dv/DVFile.h"
#include "foundation/BurnInJobOptions.h"
#include "foundation/ErrorTexts.h"
#include "foundation/FileAccess.h"
#include "platform/MessageBoxService.h"

namespace {

// The warning box that uses this topic tells the user that Help shows the "AVI Video Compressor
// Recommendations" topic, so the number and that wording have to change together.
constexpr DWORD kUncompressedTopic = 1015;

// The result is dropped into the sentence "not available for %2 files", so the fallback is a word
// that still reads well there: an unlisted kind gives "for these files". A new family needs its
// own case to be named.
QString FamilyName(GraphKind kind)
{
    switch (kind) {
    case GraphKindDVAvi: return QStringLiteral("DV AVI");
    case GraphKindRawDV: return QStringLiteral("raw DV");
    case GraphKindHdv1080:
    case GraphKindHdv720: return QStringLiteral("HDV");
    case GraphKindAvchd: return QStringLiteral("AVCHD");
    case GraphKindMpeg2PS: return QStringLiteral("MPEG-2 PS");
    case GraphKindMp4: return QStringLiteral("MP4/MOV");
    case GraphKindDVInMp4: return QStringLiteral("DV in MOV/MP4");
    default: return QStringLiteral("these");
    }
}

} // namespace

void ShowToolNotAvailable(QWidget* owner, const QString& tool, GraphKind kind)
{
    // Both placeholders are filled by one two-argument arg call, so a percent sign inside the
    // tool's name can't be mistaken for the second placeholder.
    CMessageBoxService::Show(owner,
                             QStringLiteral("%1 is not available for %2 files in this version of VOKT Pro.")
                                 .arg(tool, FamilyName(kind)),
                             QStringLiteral("Not available"), MB_OK | MB_ICONINFORMATION);
}

// The files argument completes "Not all camcorders which create %1 are capable", so it has to be a
// plural phrase. ShowBurnInSetupFailure passes its own files argument on to here.
void ShowMetadataNotFound(QWidget* owner, const QString& files)
{
    ShowHelpMessageBox(
        MB_ICONERROR | MB_HELP, owner, 1005,
        QStringLiteral("A source of metadata could not be found for this file.\n\nNot all camcorders which create %1 "
                       "are capable of storing metadata, so you may have a camcorder that does not store metadata. "
                       "Alternatively you may have selected an inappropriate \"Metadata Source\" in the menu "
                       "Tools>Options>Metadata\u00A0Sources. Please see the \"Options - Metadata Sources\" help "
                       "topic which describes how to choose a metadata source.")
            .arg(files),
        QStringLiteral("Metadata not found for this file"));
}

QString BurnInOutputName(const QString& openPath, GraphKind kind, int outputType)
{
    QString path = openPath;
    StripExtension(path);
    // The two DV kinds are settled before the output type is looked at, because that setting
    // belongs to the other families: a stored value of 2 must not give a DV AVI job an .mpg name.
    if (kind == GraphKindDVAvi) return path + QStringLiteral("-burn.avi");
    if (kind == GraphKindDVInMp4) return path + QStringLiteral("-burn.mov");
    switch (outputType) {
    case 0: return path + QStringLiteral("-burn.avi");
    case 2:
    case 3: return path + QStringLiteral("-burn.mpg");
    default: return path + QStringLiteral("-burn.wmv");
    }
}

// Maps the open file's kind to the member function that starts its job; null means the kind has no
// burn-in, and both commands test for that before calling. A starter is called twice: with a null
// request it answers whether the job can be offered, and with a filled one it starts the job.
CVOKTDlg::BurnInStarter CVOKTDlg::BurnInStarterFor(GraphKind kind)
{
    switch (kind) {
    case GraphKindDVAvi: return &CVOKTDlg::StartBurnInDV;
    case GraphKindHdv1080:
    case GraphKindHdv720: return &CVOKTDlg::StartBurnInM2T;
    case GraphKindAvchd: return &CVOKTDlg::StartBurnInAVC;
    case GraphKindMpeg2PS: return &CVOKTDlg::StartBurnInPS;
    case GraphKindMp4: return &CVOKTDlg::StartBurnInMP4;
    case GraphKindDVInMp4: return &CVOKTDlg::StartBurnInDVMov;
    default: return nullptr;
    }
}

void CVOKTDlg::BurnIn(bool timeStamp)
{
    const GraphKind kind = m_graphKind;
    if (kind == GraphKindRawDV || kind == GraphKindNone) return;
    const BurnInStarter start = BurnInStarterFor(kind);
    if (!start) return;
    if (!(this->*start)(nullptr)) return; // the family has no burn-in job yet: said so, nothing asked

    // The second argument tells the two commands apart: false for a new file, true for changes to
    // the open file. The mask and output type are read from the settings after this step, so they
    // are the confirmed ones.
    if (!ConfirmBurnIn(timeStamp, false)) return;
    SaveSettings();
    const AppSettings& s = m_Settings;
    // The DV kinds don't use the output type or the AVI compressor. Without this test, a stored
    // type of 0 with "Uncompressed" would raise the size warning for a DV job too.
    const bool outputPage = kind != GraphKindDVAvi && kind != GraphKindDVInMp4;

    BurnInRequest r;
    r.timeStamp = timeStamp;
    // A time stamp job burns exactly the bits 0x30, whatever items the user has ticked; a metadata
    // job takes the ticked items as they are.
    r.mask = timeStamp ? 0x30u : uint32_t(s.BurnItem);
    m_burnInOutputPath = BurnInOutputName(m_openPath, kind, s.BurnFType);
    // This box informs and doesn't ask: the command goes on to the output choice whichever button
    // closes it, and the user can still back out there.
    if (outputPage && s.BurnFType == 0 && s.BurnCompName == QLatin1String("Uncompressed")) {
        ShowHelpMessageBox(
            MB_HELP | MB_ICONWARNING, this, kUncompressedTopic,
            QStringLiteral(
                "WARNING: The AVI Video Compressor setting in Tools>Options>Burn-in>Output is currently set to "
                "\"Uncompressed\". This will produce the highest quality, but as the video is uncompressed then the "
                "output AVI files will be extremely large. These files are too big to play smoothly in real time on "
                "your computer but they are ideal as inputs to video editing or DVD authoring software.\n\nIf you "
                "have a limited amount of disk space available, or wish to produce smaller (i.e. more compressed) "
                "burned-in AVI files which are more capable of being played smoothly on your computer, then try "
                "selecting an alternative AVI Video Compressor in Tools>Options>Burn-in>Output.\n\nFor "
                "recommendations, click the Help button below which will display the \"AVI Video Compressor "
                "Recommendations\" topic."),
            QStringLiteral("\"Uncompressed\" AVI video compressor is selected"));
    }
    QString name = GetFileNamePart(m_burnInOutputPath);
    if (!ChooseBurnInOutput(this, kind, s.BurnFType, m_burnInOutputPath, name)) return;
    // The open file is refused before the overwrite question, so no answer can lose it; an existing
    // output stays as it is until the new one is complete.
    if (!ConfirmOverwrite(m_burnInOutputPath)) return;
    r.output = m_burnInOutputPath;
    r.caption = timeStamp ? QStringLiteral("Time Stamping") : QStringLiteral("Burning-in");
    r.text = (timeStamp ? QStringLiteral("Burning-in Timestamp to Output File ...\n%1")
                        : QStringLiteral("Burning-in to Output File ...\n%1"))
                 .arg(name);
    // Asked when either bit of 0x30 is set, so always for a time stamp. For metadata, a BurnItem
    // of 0x11 leaves 0x10 and asks, while 0x0F leaves 0 and skips the question.
    if ((r.mask & 0x30u) && !WarnAdjustedDateTime()) return;
    // Playback is paused after the last question, so the earlier returns leave without reaching
    // this call.
    Pause();
    (this->*start)(&r);
}

void CVOKTDlg::BurnInDirect(bool timeStamp)
{
    const GraphKind kind = m_graphKind;
    // Changing the open file itself is offered for the two DV kinds alone; their shared starter is
    // the one that handles an in-place request.
    if (kind != GraphKindDVAvi && kind != GraphKindDVInMp4) return;
    const BurnInStarter start = BurnInStarterFor(kind);
    if (!start || !(this->*start)(nullptr)) return;
    const QString warning =
        QStringLiteral(
            "WARNING: You are about to make changes to the media file that you have open in VOKT Pro. No output file "
            "will be created because the changes are made directly to the input file. This can be useful if you are "
            "very short of disk space, but it is more risky!\n\nIf you proceed then the operation can NOT be undone. "
            "Also there is a risk that a power/hardware glitch may leave the file in a corrupt state.\n\nIt is safer "
            "instead to use the menu %1 which will create a separate output file and leave the input file "
            "unchanged.\n\nAre you SURE you wish to make changes to the INPUT file ?")
            .arg(timeStamp ? QStringLiteral("Tools>Burn-In\u00A0Time\u00A0Stamp")
                           : QStringLiteral("Tools>Burn-In\u00A0Metadata"));
    // No is the default button, so pressing Enter by habit cancels. The test is for IDYES, so
    // every other result, including a box that failed to show, leaves the file alone.
    if (CMessageBoxService::Show(this, warning, QStringLiteral("Make Direct Changes to Input File ?"),
                                 MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) != IDYES) {
        CMessageBoxService::Show(this, QStringLiteral("Operation Cancelled"), QStringLiteral("Cancelled"),
                                 MB_OK | MB_ICONERROR);
        return;
    }
    if (!ConfirmBurnIn(timeStamp, true)) return;
    SaveSettings();
    BurnInRequest r;
    r.timeStamp = timeStamp;
    // With this flag the starter suspends the player and reopens the input for writing. The output
    // path stays empty, since no second file is made.
    r.inPlace = true;
    r.mask = timeStamp ? 0x30u : uint32_t(m_Settings.BurnItem);
    r.caption = timeStamp ? QStringLiteral("Time Stamping") : QStringLiteral("Burning-in");
    r.text = (timeStamp ? QStringLiteral("Burning-in Timestamp to the input File ...\n%1")
                        : QStringLiteral("Burning-in the input file ...\n%1"))
                 .arg(m_openPath);
    if ((r.mask & 0x30u) && !WarnAdjustedDateTime()) return;
    // The DV starter skips its own logo check for an in-place job, so it has to be done here,
    // before the player lets go of the file. There is no Pause in this command because the starter
    // suspends the player itself.
    if (!CheckLogoImage()) return;
    (this->*start)(&r);
}

// Turns a failed set-up step into its message box. It returns false in every case, so a caller can
// return the call's result as its own failure. The files text matters for the NoMetadata step
// alone.
bool ShowBurnInSetupFailure(CVOKTDlg& dlg, const SetupFailure& f, const QString& files)
{
    switch (f.step) {
    case SetupStep::Create:
        CMessageBoxService::Show(&dlg, QStringLiteral("Failed to create filter graph (memory)"),
                                 QStringLiteral("Error!"), MB_OK | MB_ICONERROR);
        break;
    case SetupStep::Logo: dlg.ReportLogoError(f.code, dlg.Settings().BurnLogoPath); break;
    case SetupStep::Build: dlg.ShowHResultError(f.text, f.hr, QStringLiteral("Error Building Filter Graph")); break;
    case SetupStep::NoMetadata: ShowMetadataNotFound(&dlg, files); break;
    default:
        // Every step without a case above is reported as a failure to get the duration, so a new
        // SetupStep needs its own case to get a fitting message.
        dlg.ShowHResultError(QStringLiteral("Failed to get duration of file"), f.hr, QStringLiteral("Error!"));
        break;
    }
    return false;
}

// The DV tools of the main window: split a DV AVI file by scene, modify the DV metadata into a copy or in
// the file itself, and convert between DV AVI type 1, type 2 and raw DV. Each command confirms its
// settings and output with the user, starts one job into its slot with the progress window shown, and
// leaves the rest to the job poll and the completion handlers.
#include <QApplication>
#include <QPointer>
#include <new>

#include "app/MessageBoxes.h"
#include "app/DVJobRows.h"
#include "controls/FilePickers.h"
#include "app/ProgressWnd.h"
#include "app/VOKTDlg.h"
#include "dv/DVConvertGraph.h"
#include "dv/DVMetaModifier.h"
#include "dv/DVSplitter.h"
#include "jobs/DVJobs.h"
#include "foundation/ErrorTexts.h"
#include "foundation/FileAccess.h"
#include "foundation/LastError.h"
#include "foundation/Timecode.h"
#include "platform/FileOpen.h"
#include "platform/MessageBoxService.h"

namespace {

// Runs the DV commands on one pattern: ignore a file of the wrong kind, ask the user, pause, set
// the job up, move it into a row in its slot and start it. The methods return while the job still
// runs; the done message handed to the set-up and the poll timer carry it to its end. A job that
// fails to start is undone on the spot: timer, progress window and slot. The direct modify also
// has to take the file away from the player first and give it back on failure.
constexpr DWORD kModifyHelpTopic = 1003;

// The open file's path without its extension plus the suffix, and its name part.
void SuggestOutput(const QString& openPath, const QString& suffix, QString& path, QString& name)
{
    path = openPath;
    // The old extension goes first: "/v/tape.avi" with the suffix "-conv.dv" gives
    // "/v/tape-conv.dv" and the name "tape-conv.dv".
    StripExtension(path);
    path += suffix;
    name = GetFileNamePart(path);
}

} // namespace

bool CVOKTDlg::ConfirmSplitSettings() { return ConfirmSplitSheet(); }

bool CVOKTDlg::ConfirmModifySettings(bool) { return ConfirmModifySheet(); }

// The leading :: reaches the free function; without it the name would find this member, which
// takes no argument.
bool CVOKTDlg::HasModifyItems() const { return ::HasModifyItems(m_Settings); }

bool CVOKTDlg::DateTimeFromFileName(const QString& name, std::array<int32_t, 6>& values)
{
    // Without the leading :: this would call itself without end.
    return ::DateTimeFromFileName(name, values);
}

// Returns true when the job may write to the path: either no file is there, or the user agreed to
// replace it and it is not held open. The modify and convert commands call it after their file
// picker and before Pause, so a refusal leaves playback alone.
bool CVOKTDlg::ConfirmOverwrite(const QString& output)
{
    // The open file itself is never an output: replacing it would destroy what is being read.
    if (IsSameFile(m_openPath, output)) {
        ErrorBox(this, QStringLiteral("The output file is the input file.\r\n\r\nPlease choose another output file."));
        return false;
    }
    if (output.isEmpty() || !FileExists(output)) return true;
    const int answer = CMessageBoxService::Show(
        this, QStringLiteral("The output file already exists        \n\nDo you wish to overwrite it ?"),
        QStringLiteral("File Exists"), MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2);
    // Any answer but Yes refuses, and No is the default button.
    if (answer != IDYES) return false;
    // The existing file stays until the new one is complete and takes its place.
    if (IsFileHeldOpen(output)) {
        // IsFileHeldOpen answers only yes or no, so the error that the box is to describe is set
        // here.
        SetLastError(ERROR_SHARING_VIOLATION);
        ShowLastErrorBox(this, QStringLiteral("Unable to delete/overwrite file"));
        return false;
    }
    return true;
}

// ---- split

void CVOKTDlg::OnSplitDVFile()
{
    if (m_graphKind != GraphKindDVAvi) return;
    if (!ConfirmSplitSettings()) return;
    // Saved as soon as the sheet is confirmed, so the choices are kept even if the user cancels
    // the file picker that follows.
    SaveSettings();
    const AppSettings& s = m_Settings;

    QString path = m_openPath;
    // Only a dot in the last path part starts an extension. In "/clips.old/tape" the last dot is
    // at 6 and a slash follows it, so nothing is cut; "/clips/tape.avi" becomes "/clips/tape".
    const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
    if (dot >= 0 && path.indexOf(QLatin1Char('/'), dot) < 0 && path.indexOf(QLatin1Char('\\'), dot) < 0) path.truncate(dot);
    QString name = GetFileNamePart(path);
    if (!ChooseSplitOutput(this, path, name)) return;
    // Taken after the picker, which may have changed the path.
    m_splitBasePath = path;
    Pause();

    // A guarded pointer, since the text callback holds a copy of it: once the window is deleted
    // the copy reads null and the text is dropped.
    QPointer<CProgressWnd> progress;
    JobSetup<CDVSplitter> setup;
    {
        // The window shows from the start, as the split reports its scan into it.
        progress = OpenProgressWindow(QStringLiteral("Splitting"), QStringLiteral("Splitting to Output File ..."));
        setup = SetUpDVSplit(s, m_openPath, m_splitBasePath, SplitReelName, {this, WM_GRAPHJOB_DONE},
                             [progress](const QString& text) {
                                 // Passed through "%s", so that a percent sign in the text is not
                                 // read as a format.
                                 if (progress) progress->SetText("%s", text.toUtf8().constData());
                             });
    }
    if (!setup.Ready()) {
        const SetupFailure& f = setup.failure;
        // The window was opened before the set-up, so it has to go before the failure's box is
        // shown.
        DestroyProgressWindow();
        // Finding nothing to split gets a warning, not an error; a failure that fits none of the
        // cases before it is shown with its HRESULT.
        if (f.step == SetupStep::Create) ErrorBox(this, QStringLiteral("Failed to create filter graph (memory)"));
        else if (f.step == SetupStep::NoLength) ErrorBox(this, QStringLiteral("Failed to get duration of file"));
        else if (f.noSplitFiles)
            CMessageBoxService::Show(this, f.text, QStringLiteral("No split files created"), MB_OK | MB_ICONWARNING);
        else
            ShowHResultError(f.text, f.hr, QStringLiteral("Error Building Splitter"));
        return;
    }
    m_jobTotal = setup.length;
    // The plain pointer is taken before the move, which leaves setup.job empty; from then on the
    // row in the slot owns the job.
    CDVSplitter* job = setup.job.get();
    SetJob(JobSlot::DVSplit, MakeDVSplitRow(*this, std::move(setup.job)));
    StartJobPollTimer();
    const HRESULT hr = job->RunSourceGraph();
    if (FAILED(hr)) {
        // The text is copied first, because clearing the slot lets go of the row and the job with
        // it.
        const QString text = job->ErrorText();
        KillJobPollTimer();
        DestroyProgressWindow();
        SetJob(JobSlot::DVSplit, nullptr);
        ShowHResultError(text, hr, QStringLiteral("Error!"));
    }
}

// ---- modify

namespace {

// The date of the Modify Metadata group is known before anything is asked; false after the box of a file
// name without one.
bool CheckModifyDate(CVOKTDlg& dlg)
{
    // The values are thrown away: only whether a date can be had matters here, as the set-up takes
    // the settings and the path and works out its own.
    std::array<int32_t, 6> dt{};
    if (ModifyDateTime(dlg.Settings(), dlg.OpenPath(), dt)) return true;
    ShowHelpMessageBox(MB_ICONERROR | MB_HELP, &dlg, kModifyHelpTopic,
                       QStringLiteral("File name does not end with a recognized date/time format of\r\n"
                                      "\"yy-mm-dd hh.mm.ss\" or \"yy-mm-dd\"\r\n\r\n") +
                           dlg.OpenName(),
                       QStringLiteral("Error!"));
    return false;
}

// A modifier that could not be set up: its box (none for a job that could not be created).
void ShowModifierFailure(CVOKTDlg& dlg, const SetupFailure& f)
{
    switch (f.step) {
    case SetupStep::Create: break;
    // Runs the check again for the sake of its box, which names the file and the expected formats.
    case SetupStep::FileNameDate: CheckModifyDate(dlg); break;
    case SetupStep::NoLength: ErrorBox(&dlg, QStringLiteral("Failed to get duration of file")); break;
    default:
        // A non-zero code is an errno value, turned into the last error so that the box can add
        // its description to the text; with zero the text stands alone.
        if (f.code != 0) {
            SetLastErrorFromErrno(int(f.code));
            ShowLastErrorBox(&dlg, f.text);
        } else {
            ErrorBox(&dlg, f.text);
        }
        break;
    }
}

void ShowNoModifyItems(QWidget* owner)
{
    ShowHelpMessageBox(MB_ICONERROR | MB_HELP, owner, kModifyHelpTopic,
                       QStringLiteral("No Metadata items are currently selected for modification.\r\n\r\n"
                                      "Check the settings in Tools>Options>Modify Metadata"),
                       QStringLiteral("Error!"));
}

} // namespace

void CVOKTDlg::OnModifyDVMetadata()
{
    // Both kinds of DV source can be modified; they differ here only in the suggested output,
    // "-mod.avi" or "-mod.mov".
    if (m_graphKind != GraphKindDVAvi && m_graphKind != GraphKindDVInMp4) return;
    if (!ConfirmModifySettings(false)) return;
    SaveSettings();
    // Tested after the sheet, where the items may just have been changed.
    if (!HasModifyItems()) {
        ShowNoModifyItems(this);
        return;
    }
    // Asked before the file picker, so a file name without a date stops the command before an
    // output is chosen.
    if (!CheckModifyDate(*this)) return;
    QString path, name;
    SuggestOutput(m_openPath, m_graphKind == GraphKindDVAvi ? QStringLiteral("-mod.avi") : QStringLiteral("-mod.mov"),
                  path, name);
    if (!ChooseModifyOutput(this, m_graphKind, path, name)) return;
    if (!ConfirmOverwrite(path)) return;
    Pause();
    m_modifyOutputPath = path;
    // This job reports with WM_WORKERJOB_DONE, while the split and the conversions use
    // WM_GRAPHJOB_DONE.
    JobSetup<CDVMetaModifier> setup = SetUpDVModify(m_Settings, m_openPath, path, {this, WM_WORKERJOB_DONE});
    if (!setup.Ready()) {
        // The progress window and the poll timer have not been started yet, so there is nothing to
        // undo here.
        ShowModifierFailure(*this, setup.failure);
        return;
    }
    m_jobTotal = setup.length;
    OpenProgressWindow(QStringLiteral("Modifying DV metadata"),
                       QStringLiteral("Modifying DV metadata to output file...\n%1").arg(GetFileNamePart(path)));
    StartJobPollTimer();
    CDVMetaModifier* job = setup.job.get();
    SetJob(JobSlot::DVModify, MakeDVModifyRow(*this, std::move(setup.job)));
    // The job is already in its slot when it starts, so its done message finds the row however
    // soon it arrives.
    if (!job->Start()) {
        const QString text = job->GetErrorText();
        KillJobPollTimer();
        DestroyProgressWindow();
        SetJob(JobSlot::DVModify, nullptr);
        ErrorBox(this, text);
    }
}

void CVOKTDlg::OnModifyDVMetadataDirect()
{
    // Only the DV player lets go of the file and comes back.
    if (m_graphKind != GraphKindDVAvi && m_graphKind != GraphKindDVInMp4) return;
    const QString warning =
        QStringLiteral(
            "WARNING: You are about to make changes to the media file that you have open in VOKT Pro. No output file "
            "will be created because the changes are made directly to the input file. This can be useful if you are "
            "very short of disk space, but it is more risky!\n\nIf you proceed then the operation can NOT be undone. "
            "Also there is a risk that a power/hardware glitch may leave the file in a corrupt state.\n\nIt is safer "
            "instead to use the menu %1 which will create a separate output file and leave the input file "
            "unchanged.\n\nAre you SURE you wish to make changes to the INPUT file ?")
            .arg(QStringLiteral("Tools>Modify\u00A0DV\u00A0Metadata"));
    // Any answer but Yes cancels, and the cancellation is confirmed with a box of its own.
    if (CMessageBoxService::Show(this, warning, QStringLiteral("Make Direct Changes to Input File ?"),
                                 MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) != IDYES) {
        ErrorBox(this, QStringLiteral("Operation Cancelled"), QStringLiteral("Cancelled"));
        return;
    }
    if (!ConfirmModifySettings(true)) return;
    SaveSettings();
    if (!HasModifyItems()) {
        ShowNoModifyItems(this);
        return;
    }
    // The last question that can stop the command comes before the player is suspended, so until
    // then there is nothing to give back.
    if (!CheckModifyDate(*this)) return;

    // The player and the file model let go of the file while the job changes it.
    SuspendDVPlayer();
    m_DVFile.Close();
    // Undoes the two steps above in reverse: the file model opens the file first, and the player
    // resumes only if that worked. It is called on the failure paths here; once the job has
    // started, the file stays released when this method returns.
    auto giveBack = [this] {
        QApplication::setOverrideCursor(Qt::WaitCursor);
        if (m_DVFile.Open(m_openPath, false) != kNoFile) ResumeDVPlayer();
        QApplication::restoreOverrideCursor();
    };
    // The empty output path is what sets this job apart from the one in OnModifyDVMetadata: the
    // changes go into the input file.
    JobSetup<CDVMetaModifier> setup = SetUpDVModify(m_Settings, m_openPath, QString(), {this, WM_WORKERJOB_DONE});
    if (!setup.Ready()) {
        ShowModifierFailure(*this, setup.failure);
        giveBack();
        return;
    }
    m_jobTotal = setup.length;
    OpenProgressWindow(QStringLiteral("Modifying DV metadata"),
                       QStringLiteral("Modifying DV metadata in the input file...\n%1").arg(m_openPath));
    StartJobPollTimer();
    CDVMetaModifier* job = setup.job.get();
    SetJob(JobSlot::DVModifyDirect, MakeDVModifyRow(*this, std::move(setup.job)));
    if (!job->Start()) {
        const QString text = job->GetErrorText();
        KillJobPollTimer();
        DestroyProgressWindow();
        // The row and its job go before giveBack opens the file again, so the failed job no longer
        // has a hold on it.
        SetJob(JobSlot::DVModifyDirect, nullptr);
        ErrorBox(this, text);
        giveBack();
    }
}

// ---- convert

void CVOKTDlg::OnConvertToType1()
{
    // An AVI that is already type 1 matches neither branch, so the command does nothing.
    if (m_graphKind == GraphKindDVAvi && m_fileType == DVFT_AVI_TYPE2) ConvertAviType(1);
    else if (m_graphKind == GraphKindRawDV) ConvertRawDVToAvi(1);
}

void CVOKTDlg::OnConvertToType2()
{
    // The mirror of OnConvertToType1: a type 1 AVI or a raw DV file is converted, and a type 2 AVI
    // is left alone.
    if (m_graphKind == GraphKindDVAvi && m_fileType == DVFT_AVI_TYPE1) ConvertAviType(2);
    else if (m_graphKind == GraphKindRawDV) ConvertRawDVToAvi(2);
}

void CVOKTDlg::OnConvertToRawDV()
{
    // Raw DV input is not accepted, as it is already in the target form.
    if (m_graphKind == GraphKindDVAvi && (m_fileType == DVFT_AVI_TYPE1 || m_fileType == DVFT_AVI_TYPE2))
        ConvertAviToRawDV();
}

namespace {

// A DV conversion that could not be set up: its box.
void ShowConvertFailure(CVOKTDlg& dlg, const SetupFailure& f)
{
    switch (f.step) {
    case SetupStep::Create: ErrorBox(&dlg, QStringLiteral("Failed to create filter graph (memory)")); break;
    // The box describes the last error left by the set-up, so no call that could change that error
    // may come before it.
    case SetupStep::Output: ShowLastErrorBox(&dlg, QStringLiteral("Unable to create output file")); break;
    case SetupStep::Build: dlg.ShowHResultError(f.text, f.hr, QStringLiteral("Error Building Filter Graph")); break;
    default: ErrorBox(&dlg, QStringLiteral("Failed to get duration of file")); break;
    }
}

} // namespace

void CVOKTDlg::ConvertAviType(int32_t target)
{
    QString path, name;
    SuggestOutput(m_openPath, QStringLiteral("-conv.avi"), path, name);
    // The picker comes first, since it may change the path that ConfirmOverwrite then tests; a
    // refusal in either ends the command with nothing started.
    if (!ChooseConvertAviOutput(this, target, path, name) || !ConfirmOverwrite(path)) return;
    Pause();
    m_jobOutputPath = path;
    // Takes the open file model as well as the path, which the two raw DV conversions do not.
    JobSetup<CDVConvertGraph> setup = SetUpDVConvert(m_DVFile, m_openPath, path, target, {this, WM_GRAPHJOB_DONE});
    if (!setup.Ready()) return ShowConvertFailure(*this, setup.failure);
    m_jobTotal = setup.length;
    // The name is filled in last: each arg() call replaces the lowest numbered marker left, so a
    // "%2" inside a file name would otherwise be taken for a place to fill.
    OpenProgressWindow(QStringLiteral("Converting"), QStringLiteral("Converting from AVI Type %1 to AVI Type %2 ...\n%3")
                                                         .arg(m_fileType)
                                                         .arg(target)
                                                         .arg(name));
    StartJobPollTimer();
    CDVConvertGraph* job = setup.job.get();
    // The row is given the output path as well, so it does not depend on m_jobOutputPath, which
    // the next conversion overwrites.
    SetJob(JobSlot::DVConvert, MakeDVConvertRow(*this, std::move(setup.job), path));
    const HRESULT hr = job->Run();
    if (FAILED(hr)) {
        // Same order as in the other commands: copy the text, stop the poll, close the window,
        // clear the slot, and only then show the box. The box waits for the user, and by then no
        // poll or progress window is left for a job that never ran.
        const QString text = job->GetErrorText();
        KillJobPollTimer();
        DestroyProgressWindow();
        SetJob(JobSlot::DVConvert, nullptr);
        ShowHResultError(text, hr, QStringLiteral("Error!"));
    }
}

void CVOKTDlg::ConvertRawDVToAvi(int32_t target)
{
    QString path, name;
    SuggestOutput(m_openPath, QStringLiteral("-conv.avi"), path, name);
    if (!ChooseConvertAviOutput(this, target, path, name) || !ConfirmOverwrite(path)) return;
    Pause();
    m_jobOutputPath = path;
    // The input has no AVI type of its own, so only the target is passed; 1 or 2 comes from the
    // menu command.
    JobSetup<CDVRawToAviGraph> setup = SetUpDVRawToAvi(m_openPath, path, target, {this, WM_GRAPHJOB_DONE});
    if (!setup.Ready()) return ShowConvertFailure(*this, setup.failure);
    m_jobTotal = setup.length;
    OpenProgressWindow(QStringLiteral("Converting"),
                       QStringLiteral("Converting from Raw DV to AVI Type %1 ...\n%2").arg(target).arg(name));
    StartJobPollTimer();
    CDVRawToAviGraph* job = setup.job.get();
    // This conversion has its own slot and row type, apart from DVConvert, because its job is of
    // another class.
    SetJob(JobSlot::DVRawToAvi, MakeDVRawToAviRow(*this, std::move(setup.job), path));
    const HRESULT hr = job->Run();
    if (FAILED(hr)) {
        const QString text = job->GetErrorText();
        KillJobPollTimer();
        DestroyProgressWindow();
        SetJob(JobSlot::DVRawToAvi, nullptr);
        ShowHResultError(text, hr, QStringLiteral("Error!"));
    }
}

void CVOKTDlg::ConvertAviToRawDV()
{
    QString path, name;
    SuggestOutput(m_openPath, QStringLiteral("-conv.dv"), path, name);
    // Raw DV has its own picker, which takes no target type.
    if (!ChooseRawDvOutput(this, path, name) || !ConfirmOverwrite(path)) return;
    Pause();
    m_jobOutputPath = path;
    // The source type goes in here in place of a target; OnConvertToRawDV has let only type 1 and
    // type 2 through.
    DVAviToRawSetup setup = SetUpDVAviToRaw(m_openPath, path, m_fileType, {this, WM_GRAPHJOB_DONE});
    if (!setup.Ready()) return ShowConvertFailure(*this, setup.failure);
    m_jobTotal = setup.length;
    OpenProgressWindow(QStringLiteral("Converting"),
                       QStringLiteral("Converting from AVI Type %1 to Raw DV ...\n%2").arg(m_fileType).arg(name));
    StartJobPollTimer();
    CDVAviToRawGraph* job = setup.job.get();
    // The set-up's file moves into the row along with the job, so it lives past this method and as
    // long as the row needs it.
    SetJob(JobSlot::DVAviToRaw, MakeDVAviToRawRow(*this, std::move(setup.job), std::move(setup.file)));
    const HRESULT hr = job->Run();
    if (FAILED(hr)) {
        const QString text = job->GetErrorText();
        KillJobPollTimer();
        DestroyProgressWindow();
        // Clearing the slot lets go of the output file too, since the row took it over.
        SetJob(JobSlot::DVAviToRaw, nullptr);
        ShowHResultError(text, hr, QStringLiteral("Error!"));
    }
}

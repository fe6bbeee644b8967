// The DV tools of the main window: split a DV AVI file by scene, modify the DV metadata into a copy or in
// the file itself, and convert between DV AVI type 1, type 2 and raw DV. Each command confirms its
// settings and output with the user, starts one job into its slot with the progress window shown, and
// leaves the rest to the job poll and the completion handlers.
#include <QApplication>
#include <QPointer>
#include <new>

#include "app/DVJobRows.h"
#include "controls/FilePickers.h"
#include "app/ProgressWnd.h"
#include "app/VOKTDlg.h"
#include "dv/DVConvertGraph.h"
#include "dv/DVMetaModifier.h"
#include "dv/DVSplitter.h"
#include "foundation/ErrorTexts.h"
#include "foundation/FileAccess.h"
#include "foundation/LastError.h"
#include "foundation/Timecode.h"
#include "platform/FileOpen.h"
#include "platform/MessageBoxService.h"

namespace {

constexpr DWORD kModifyHelpTopic = 1003;

void ErrorBox(QWidget* owner, const QString& text, const QString& caption = QStringLiteral("Error!"))
{
    CMessageBoxService::Show(owner, text, caption, MB_OK | MB_ICONERROR);
}

// The open file's path without its extension plus the suffix, and its name part.
void SuggestOutput(const QString& openPath, const QString& suffix, QString& path, QString& name)
{
    path = openPath;
    StripExtension(path);
    path += suffix;
    name = GetFileNamePart(path);
}

} // namespace

bool CVOKTDlg::ConfirmSplitSettings() { return ConfirmSplitSheet(); }

bool CVOKTDlg::ConfirmModifySettings(bool) { return ConfirmModifySheet(); }

bool CVOKTDlg::HasModifyItems() const
{
    const AppSettings& s = m_Settings;
    return s.MdTc || s.MdDt || s.MdUb || s.MdWide || s.MdNtsc;
}

bool CVOKTDlg::DateTimeFromFileName(const QString& name, std::array<int32_t, 6>& values)
{
    QString stem = name;
    StripExtension(stem);
    uint32_t v[6] = {};
    bool found = false;
    if (stem.size() >= 17 && ParseDateTimeText(stem.right(17), v[0], v[1], v[2], v[3], v[4], v[5]) == 6) {
        found = true;
    } else if (stem.size() >= 8 && ParseDateText(stem.right(8), v[0], v[1], v[2]) == 3) {
        v[3] = v[4] = v[5] = 0;
        found = true;
    }
    // A month or day of 0 is no date.
    if (!found || v[0] > 99 || v[1] < 1 || v[1] > 12 || v[2] < 1 || v[2] > 31 || v[3] > 23 || v[4] > 59 || v[5] > 59)
        return false;
    for (int i = 0; i < 6; ++i) values[size_t(i)] = int32_t(v[i]);
    return true;
}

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
    if (answer != IDYES) return false;
    // The existing file stays until the new one is complete and takes its place.
    if (IsFileHeldOpen(output)) {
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
    SaveSettings();
    const AppSettings& s = m_Settings;

    QString path = m_openPath;
    const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
    if (dot >= 0 && path.indexOf(QLatin1Char('/'), dot) < 0 && path.indexOf(QLatin1Char('\\'), dot) < 0) path.truncate(dot);
    QString name = GetFileNamePart(path);
    if (!ChooseSplitOutput(this, path, name)) return;
    m_splitBasePath = path;
    Pause();

    auto splitter = std::unique_ptr<CDVSplitter>(new (std::nothrow) CDVSplitter);
    if (!splitter) {
        ErrorBox(this, QStringLiteral("Failed to create filter graph (memory)"));
        return;
    }
    const int32_t threshold = s.SplitTrig == SplitOnTimecode ? s.SplitTc : s.SplitTrig == SplitOnDateTime ? s.SplitTod : 0;
    splitter->SetOptions(s.SplitSeq, s.SplitTrig, threshold, s.SplitDelay, s.CentThresh);
    splitter->SetNotifyWindow(this, WM_GRAPHJOB_DONE);
    QPointer<CProgressWnd> progress = OpenProgressWindow(QStringLiteral("Splitting"), QStringLiteral("Splitting to Output File ..."));
    splitter->SetProgressText([progress](const QString& text) {
        if (progress) progress->SetText("%s", text.toUtf8().constData());
    });
    splitter->SetOutputPath(SplitReelName);

    HRESULT hr = splitter->Start(m_splitBasePath, m_openPath);
    if (FAILED(hr)) {
        const QString text = splitter->ErrorText();
        const bool noFiles = splitter->NoSplitFiles();
        splitter.reset();
        DestroyProgressWindow();
        if (noFiles)
            CMessageBoxService::Show(this, text, QStringLiteral("No split files created"), MB_OK | MB_ICONWARNING);
        else
            ShowHResultError(text, hr, QStringLiteral("Error Building Splitter"));
        return;
    }
    m_jobTotal = splitter->GetFramesDone();
    if (m_jobTotal == 0) {
        splitter.reset();
        DestroyProgressWindow();
        ErrorBox(this, QStringLiteral("Failed to get duration of file"));
        return;
    }
    CDVSplitter* job = splitter.get();
    SetJob(JobSlot::DVSplit, MakeDVSplitRow(*this, std::move(splitter)));
    StartJobPollTimer();
    hr = job->RunSourceGraph();
    if (FAILED(hr)) {
        const QString text = job->ErrorText();
        KillJobPollTimer();
        DestroyProgressWindow();
        SetJob(JobSlot::DVSplit, nullptr);
        ShowHResultError(text, hr, QStringLiteral("Error!"));
    }
}

// ---- modify

namespace {

// The modifier with the settings of the Modify Metadata group; false when the file name holds no date.
bool ConfigureModifier(CVOKTDlg& dlg, CDVMetaModifier& m)
{
    const AppSettings& s = dlg.Settings();
    std::array<int32_t, 6> dt{};
    if (s.MdDt) {
        if (s.MdDtMode == CDVMetaModifier::kFromFileName) {
            if (!CVOKTDlg::DateTimeFromFileName(dlg.OpenName(), dt)) {
                ShowHelpMessageBox(MB_ICONERROR | MB_HELP, &dlg, kModifyHelpTopic,
                                   QStringLiteral("File name does not end with a recognized date/time format of\r\n"
                                                  "\"yy-mm-dd hh.mm.ss\" or \"yy-mm-dd\"\r\n\r\n") +
                                       dlg.OpenName(),
                                   QStringLiteral("Error!"));
                return false;
            }
        } else {
            dt = {s.MdDtYe, s.MdDtMo, s.MdDtDa, s.MdDtHo, s.MdDtMi, s.MdDtSe};
        }
    }
    m.SetTimecode(s.MdTc, s.MdTcMode, s.MdTcH, s.MdTcM, s.MdTcS, s.MdTcF);
    m.SetDateTime(s.MdDt, s.MdDtMode, dt[0], dt[1], dt[2], dt[3], dt[4], dt[5]);
    m.SetUserBits(s.MdUb, s.MdUb1, s.MdUb2, s.MdUb3, s.MdUb4);
    m.SetWidescreen(s.MdWide, s.MdWideSel);
    m.SetNtscTimecode(s.MdNtsc, s.MdNtscDf != 0);
    m.SetNotifyWindow(&dlg, WM_WORKERJOB_DONE);
    return true;
}

void ShowModifierFailure(QWidget* owner, const CDVMetaModifier& m)
{
    if (m.LastError() != 0) {
        SetLastErrorFromErrno(int(m.LastError()));
        ShowLastErrorBox(owner, m.GetErrorText());
    } else {
        ErrorBox(owner, m.GetErrorText());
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
    if (m_graphKind != GraphKindDVAvi && m_graphKind != GraphKindDVInMp4) return;
    if (!ConfirmModifySettings(false)) return;
    SaveSettings();
    if (!HasModifyItems()) {
        ShowNoModifyItems(this);
        return;
    }
    auto modifier = std::unique_ptr<CDVMetaModifier>(new (std::nothrow) CDVMetaModifier);
    if (!modifier || !ConfigureModifier(*this, *modifier)) return;
    QString path, name;
    SuggestOutput(m_openPath, m_graphKind == GraphKindDVAvi ? QStringLiteral("-mod.avi") : QStringLiteral("-mod.mov"),
                  path, name);
    if (!ChooseModifyOutput(this, m_graphKind, path, name)) return;
    if (!ConfirmOverwrite(path)) return;
    Pause();
    m_modifyOutputPath = path;
    modifier->SetInputPath(m_openPath);
    modifier->SetOutputPath(path);
    if (!modifier->Open()) {
        ShowModifierFailure(this, *modifier);
        return;
    }
    m_jobTotal = modifier->FrameCount();
    if (m_jobTotal == 0) {
        ErrorBox(this, QStringLiteral("Failed to get duration of file"));
        return;
    }
    OpenProgressWindow(QStringLiteral("Modifying DV metadata"),
                       QStringLiteral("Modifying DV metadata to output file...\n%1").arg(GetFileNamePart(path)));
    StartJobPollTimer();
    CDVMetaModifier* job = modifier.get();
    SetJob(JobSlot::DVModify, MakeDVModifyRow(*this, std::move(modifier)));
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
    auto modifier = std::unique_ptr<CDVMetaModifier>(new (std::nothrow) CDVMetaModifier);
    if (!modifier || !ConfigureModifier(*this, *modifier)) return;
    modifier->SetInputPath(m_openPath);
    modifier->SetInPlace();

    // The player and the file model let go of the file while the job changes it.
    SuspendDVPlayer();
    m_DVFile.Close();
    auto giveBack = [this] {
        QApplication::setOverrideCursor(Qt::WaitCursor);
        if (m_DVFile.Open(m_openPath, false) != kNoFile) ResumeDVPlayer();
        QApplication::restoreOverrideCursor();
    };
    if (!modifier->Open()) {
        ShowModifierFailure(this, *modifier);
        modifier.reset();
        giveBack();
        return;
    }
    m_jobTotal = modifier->FrameCount();
    if (m_jobTotal == 0) {
        ErrorBox(this, QStringLiteral("Failed to get duration of file"));
        modifier.reset();
        giveBack();
        return;
    }
    OpenProgressWindow(QStringLiteral("Modifying DV metadata"),
                       QStringLiteral("Modifying DV metadata in the input file...\n%1").arg(m_openPath));
    StartJobPollTimer();
    CDVMetaModifier* job = modifier.get();
    SetJob(JobSlot::DVModifyDirect, MakeDVModifyRow(*this, std::move(modifier)));
    if (!job->Start()) {
        const QString text = job->GetErrorText();
        KillJobPollTimer();
        DestroyProgressWindow();
        SetJob(JobSlot::DVModifyDirect, nullptr);
        ErrorBox(this, text);
        giveBack();
    }
}

// ---- convert

void CVOKTDlg::OnConvertToType1()
{
    if (m_graphKind == GraphKindDVAvi && m_fileType == DVFT_AVI_TYPE2) ConvertAviType(1);
    else if (m_graphKind == GraphKindRawDV) ConvertRawDVToAvi(1);
}

void CVOKTDlg::OnConvertToType2()
{
    if (m_graphKind == GraphKindDVAvi && m_fileType == DVFT_AVI_TYPE1) ConvertAviType(2);
    else if (m_graphKind == GraphKindRawDV) ConvertRawDVToAvi(2);
}

void CVOKTDlg::OnConvertToRawDV()
{
    if (m_graphKind == GraphKindDVAvi && (m_fileType == DVFT_AVI_TYPE1 || m_fileType == DVFT_AVI_TYPE2))
        ConvertAviToRawDV();
}

void CVOKTDlg::ConvertAviType(int32_t target)
{
    QString path, name;
    SuggestOutput(m_openPath, QStringLiteral("-conv.avi"), path, name);
    if (!ChooseConvertAviOutput(this, target, path, name) || !ConfirmOverwrite(path)) return;
    Pause();
    m_jobOutputPath = path;
    if (m_DVFile.m_file == kNoFile) m_DVFile.Open(m_openPath, false);
    uint32_t chunks = 0;
    const int32_t placeholder = m_DVFile.CollectMetadataChunks(chunks) ? int32_t(chunks) : 0;
    auto graph = std::unique_ptr<CDVConvertGraph>(new (std::nothrow) CDVConvertGraph);
    if (!graph) {
        ErrorBox(this, QStringLiteral("Failed to create filter graph (memory)"));
        return;
    }
    graph->SetNotifyWindow(this, WM_GRAPHJOB_DONE);
    HRESULT hr = graph->Build(m_openPath, path, target, placeholder);
    if (FAILED(hr)) {
        ShowHResultError(graph->GetErrorText(), hr, QStringLiteral("Error Building Filter Graph"));
        return;
    }
    m_jobTotal = graph->Duration();
    if (m_jobTotal == 0) {
        ErrorBox(this, QStringLiteral("Failed to get duration of file"));
        return;
    }
    OpenProgressWindow(QStringLiteral("Converting"), QStringLiteral("Converting from AVI Type %1 to AVI Type %2 ...\n%3")
                                                         .arg(m_fileType)
                                                         .arg(target)
                                                         .arg(name));
    StartJobPollTimer();
    CDVConvertGraph* job = graph.get();
    SetJob(JobSlot::DVConvert, MakeDVConvertRow(*this, std::move(graph), path));
    hr = job->Run();
    if (FAILED(hr)) {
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
    auto graph = std::unique_ptr<CDVRawToAviGraph>(new (std::nothrow) CDVRawToAviGraph);
    if (!graph) {
        ErrorBox(this, QStringLiteral("Failed to create filter graph (memory)"));
        return;
    }
    graph->SetNotifyWindow(this, WM_GRAPHJOB_DONE);
    HRESULT hr = graph->Build(m_openPath, path, target);
    if (FAILED(hr)) {
        ShowHResultError(graph->GetErrorText(), hr, QStringLiteral("Error Building Filter Graph"));
        return;
    }
    m_jobTotal = graph->GetDuration();
    if (m_jobTotal == 0) {
        ErrorBox(this, QStringLiteral("Failed to get duration of file"));
        return;
    }
    OpenProgressWindow(QStringLiteral("Converting"),
                       QStringLiteral("Converting from Raw DV to AVI Type %1 ...\n%2").arg(target).arg(name));
    StartJobPollTimer();
    CDVRawToAviGraph* job = graph.get();
    SetJob(JobSlot::DVRawToAvi, MakeDVRawToAviRow(*this, std::move(graph), path));
    hr = job->Run();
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
    if (!ChooseRawDvOutput(this, path, name) || !ConfirmOverwrite(path)) return;
    Pause();
    m_jobOutputPath = path;
    CNewOutputFile file;
    QString error;
    const FileHandle out = CDVAviToRawGraph::CreateOutput(m_openPath, path, file, &error);
    if (!out) {
        ShowLastErrorBox(this, QStringLiteral("Unable to create output file"));
        return;
    }
    auto graph = std::unique_ptr<CDVAviToRawGraph>(new (std::nothrow) CDVAviToRawGraph);
    if (!graph) {
        ErrorBox(this, QStringLiteral("Failed to create filter graph (memory)"));
        return;
    }
    graph->SetNotifyWindow(this, WM_GRAPHJOB_DONE);
    HRESULT hr = graph->Build(m_openPath, out, m_fileType);
    if (FAILED(hr)) {
        // The unfinished raw file goes with `file`.
        ShowHResultError(graph->GetErrorText(), hr, QStringLiteral("Error Building Filter Graph"));
        return;
    }
    m_jobTotal = graph->Duration();
    if (m_jobTotal == 0) {
        ErrorBox(this, QStringLiteral("Failed to get duration of file"));
        return;
    }
    OpenProgressWindow(QStringLiteral("Converting"),
                       QStringLiteral("Converting from AVI Type %1 to Raw DV ...\n%2").arg(m_fileType).arg(name));
    StartJobPollTimer();
    CDVAviToRawGraph* job = graph.get();
    SetJob(JobSlot::DVAviToRaw, MakeDVAviToRawRow(*this, std::move(graph), std::move(file)));
    hr = job->Run();
    if (FAILED(hr)) {
        const QString text = job->GetErrorText();
        KillJobPollTimer();
        DestroyProgressWindow();
        SetJob(JobSlot::DVAviToRaw, nullptr);
        ShowHResultError(text, hr, QStringLiteral("Error!"));
    }
}

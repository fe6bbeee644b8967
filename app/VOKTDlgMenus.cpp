// The menu, the player buttons, the position slider and the title follow the open file and the transport.
#include <QAction>
#include <QFileDialog>
#include <QMenu>

#include "app/AboutDlg.h"
#include "controls/FilePickers.h"
#include "app/VOKTDlg.h"
#include "controls/HoverButton.h"
#include "controls/NiceSliderCtrl.h"
#include "dv/Bytes.h"

namespace {

// Keeps the menu commands, transport buttons, position slider and window title in step with the
// open file and with whether it plays, is paused or is stopped. SetOpenFileMenuState picks
// commands from the graph kind, file type, stream code and location flags that BeginOpen stores,
// so it must run after them. The three Show...State methods then set the buttons and the image
// commands; they come after SetOpenFileMenuState, which switches the image commands on whatever
// the transport does. The rest are dialog helpers that report a cancelled choice to their caller.
constexpr uint32_t kDvsd = dv::FourCC("dvsd");

// The tools a file offers. Every tool not listed on is switched off.
constexpr int kToolIds[] = {ID_CONVERT_TYPE1,       ID_CONVERT_TYPE2,        ID_CONVERT_RAW,
                            ID_BURN_TIMESTAMP,      ID_BURN_METADATA,        ID_EXTRACT_AUDIO,
                            ID_EXPORT_METADATA,     ID_EXPORT_SUBTITLES,     ID_EXPORT_GPS,
                            ID_MODIFY_DV,           ID_SPLIT_DV,             ID_DIRECT_BURN_TIMESTAMP,
                            ID_DIRECT_BURN_METADATA, ID_DIRECT_MODIFY_DV,    ID_FIX_ASPECT,
                            ID_DISPLAY_MAP,         ID_BROWSER_MAP};

constexpr int kImageIds[] = {ID_SAVE_IMAGE_TS, ID_SAVE_IMAGE_META, ID_SAVE_IMAGE_ONLY,
                             ID_COPY_IMAGE_TS, ID_COPY_IMAGE_META, ID_COPY_IMAGE_ONLY};

} // namespace

// An id without an action counts as disabled. The other methods here use the result of
// CommandAction unchecked, so the ids in their lists must each have an action.
bool CVOKTDlg::IsCommandEnabled(int id) const
{
    const QAction* a = CommandAction(id);
    return a && a->isEnabled();
}

void CVOKTDlg::DisablePlayerControls()
{
    // Runs over the id range, so a button id placed between BtnPlay and BtnPrevScene is switched
    // off too.
    for (int i = BtnPlay; i <= BtnPrevScene; ++i) m_buttons[size_t(i)]->setEnabled(false);
    m_positionSlider->setEnabled(false);
    m_saveImageMenu->setEnabled(false);
    m_copyImageMenu->setEnabled(false);
    for (int id : kImageIds) CommandAction(id)->setEnabled(false);
    m_controlsReady = false;
    m_playing = false;
}

namespace {
// The part all three displays share: buttons on, scene buttons by family, slider on.
void EnableTransport(CVOKTDlg& dlg, GraphKind kind)
{
    for (int i = BtnPlay; i <= BtnBackward; ++i) dlg.Button(i)->setEnabled(true);
    // These kinds must match the ones for which SetOpenFileMenuState leaves ID_NEXT_SCENE and
    // ID_PREV_SCENE on, or button and menu would disagree.
    const bool scenes = kind == GraphKindDVAvi || kind == GraphKindRawDV || kind == GraphKindDVInMp4;
    dlg.Button(BtnNextScene)->setEnabled(scenes);
    dlg.Button(BtnPrevScene)->setEnabled(scenes);
    dlg.PositionSlider()->setEnabled(true);
}

void SetImageCommands(CVOKTDlg& dlg, bool on)
{
    dlg.SaveImageMenu()->setEnabled(on);
    dlg.CopyImageMenu()->setEnabled(on);
    for (int id : kImageIds) dlg.CommandAction(id)->setEnabled(on);
}
} // namespace

// Changes only the controls and the flags; callers such as OpenDVFile start the player themselves
// with Play() afterwards.
void CVOKTDlg::ShowPlayingState()
{
    m_buttons[BtnPlay]->SetDownState(true);
    m_buttons[BtnPause]->SetDownState(false);
    EnableTransport(*this, m_graphKind);
    // A frame is saved or copied from a still picture only.
    SetImageCommands(*this, false);
    m_controlsReady = true;
    m_playing = true;
}

void CVOKTDlg::ShowPausedState()
{
    m_buttons[BtnPlay]->SetDownState(false);
    m_buttons[BtnPause]->SetDownState(true);
    EnableTransport(*this, m_graphKind);
    SetImageCommands(*this, true);
    m_controlsReady = true;
    m_playing = false;
}

// Differs from the paused state only in that the Pause button is up too; saving and copying an
// image stay available.
void CVOKTDlg::ShowStoppedState()
{
    m_buttons[BtnPlay]->SetDownState(false);
    m_buttons[BtnPause]->SetDownState(false);
    EnableTransport(*this, m_graphKind);
    SetImageCommands(*this, true);
    m_controlsReady = true;
    m_playing = false;
}

// Starts from everything a file can offer, then narrows it by family, so that nothing switched off
// for the previous file stays off for this one.
void CVOKTDlg::SetOpenFileMenuState()
{
    for (int id : {ID_FILE_CLOSE, ID_PROPERTIES, ID_PLAY_PAUSE, ID_PLAY_STOP, ID_FWD_FRAME, ID_BACK_FRAME, ID_FWD_SEC,
                   ID_BACK_SEC, ID_FWD_MIN, ID_BACK_MIN, ID_NEXT_SCENE, ID_PREV_SCENE})
        CommandAction(id)->setEnabled(true);
    SetImageCommands(*this, true);
    // Puts back the one-second wording, since an earlier file may have left the I-frame wording in
    // place. The part after the tab is only displayed as the shortcut; it binds no key.
    CommandAction(ID_FWD_SEC)->setText(QStringLiteral("F&wd 1 sec\tShift+Right"));
    CommandAction(ID_BACK_SEC)->setText(QStringLiteral("B&ack 1 sec\tShift+Left"));

    // Collects the tools to switch on. A kind that matches no branch leaves it empty, and then all
    // the tools go off.
    std::vector<int> on;
    const std::vector<int> dvAvi = {ID_BURN_TIMESTAMP,   ID_BURN_METADATA,      ID_EXTRACT_AUDIO,
                                    ID_EXPORT_METADATA,  ID_EXPORT_SUBTITLES,   ID_MODIFY_DV,
                                    ID_SPLIT_DV,         ID_DIRECT_BURN_TIMESTAMP, ID_DIRECT_BURN_METADATA,
                                    ID_DIRECT_MODIFY_DV};
    bool iframeSteps = false; // the second commands move by I-frames; no minute or scene commands
    bool noScenes = false;
    const GraphKind k = m_graphKind;
    const bool dvsd = m_streamCode == kDvsd && k != GraphKindDVInMp4;
    if (dvsd && k == GraphKindDVAvi && m_fileType == DVFT_AVI_TYPE1) {
        // The conversion to the type the file already has is left out: a type 1 file gets type 2
        // and raw, a type 2 file gets type 1 and raw.
        on = dvAvi;
        on.insert(on.end(), {ID_CONVERT_TYPE2, ID_CONVERT_RAW});
    } else if (dvsd && k == GraphKindDVAvi && m_fileType == DVFT_AVI_TYPE2) {
        on = dvAvi;
        on.insert(on.end(), {ID_CONVERT_TYPE1, ID_CONVERT_RAW});
    } else if (dvsd && k == GraphKindRawDV) {
        on = {ID_CONVERT_TYPE1, ID_CONVERT_TYPE2, ID_EXPORT_METADATA, ID_EXPORT_SUBTITLES};
    } else if (k == GraphKindDVAvi || k == GraphKindRawDV) {
        // Reached by DV AVI and Raw DV files that failed the tests above, for example because
        // their stream code is not dvsd. They keep only the two exports.
        on = {ID_EXPORT_METADATA, ID_EXPORT_SUBTITLES};
    } else if (k == GraphKindHdv1080 || k == GraphKindHdv720 || k == GraphKindAvchd || k == GraphKindMpeg2PS) {
        on = {ID_BURN_TIMESTAMP, ID_BURN_METADATA, ID_EXTRACT_AUDIO, ID_EXPORT_METADATA, ID_EXPORT_SUBTITLES};
        // HDV gets no map or GPS tools even if the location flag is set.
        if (k != GraphKindHdv1080 && k != GraphKindHdv720 && m_locationFlag)
            on.insert(on.end(), {ID_DISPLAY_MAP, ID_BROWSER_MAP, ID_EXPORT_GPS});
        if (k == GraphKindMpeg2PS) on.push_back(ID_FIX_ASPECT);
        iframeSteps = true;
    } else if (k == GraphKindMp4) {
        on = {ID_BURN_TIMESTAMP, ID_BURN_METADATA, ID_EXTRACT_AUDIO, ID_EXPORT_METADATA, ID_EXPORT_SUBTITLES};
        if (m_locationFlag) {
            on.insert(on.end(), {ID_DISPLAY_MAP, ID_BROWSER_MAP});
            // OpenMediaFile reports a fixed location when there is no text track but the movie's
            // own information holds a place. The maps can show it, but the GPS export stays off.
            if (!m_fixedLocationFlag) on.push_back(ID_EXPORT_GPS);
        }
        noScenes = true;
    } else if (k == GraphKindDVInMp4) {
        on = {ID_BURN_TIMESTAMP,  ID_BURN_METADATA,         ID_EXPORT_METADATA,      ID_EXPORT_SUBTITLES,
              ID_MODIFY_DV,       ID_DIRECT_BURN_TIMESTAMP, ID_DIRECT_BURN_METADATA, ID_DIRECT_MODIFY_DV};
    }
    // An id put in the list above has no effect unless it is also in kToolIds. Example: a dvsd
    // type 1 AVI lists ten common tools and two conversions, so 12 of the 17 go on; type 1
    // conversion, GPS export, aspect fix and both maps go off.
    for (int id : kToolIds) CommandAction(id)->setEnabled(std::find(on.begin(), on.end(), id) != on.end());
    auto anyOn = [this](std::initializer_list<int> ids) {
        for (int id : ids)
            if (IsCommandEnabled(id)) return true;
        return false;
    };
    // The submenus follow the actions' own state, so this must come after the loop that sets the
    // tools.
    m_convertMenu->setEnabled(anyOn({ID_CONVERT_TYPE1, ID_CONVERT_TYPE2, ID_CONVERT_RAW}));
    m_directMenu->setEnabled(anyOn({ID_DIRECT_BURN_TIMESTAMP, ID_DIRECT_BURN_METADATA, ID_DIRECT_MODIFY_DV}));
    // Overrides the minute and scene commands that were enabled at the top, so it has to stay
    // below that loop.
    if (iframeSteps) {
        for (int id : {ID_FWD_MIN, ID_BACK_MIN}) CommandAction(id)->setEnabled(false);
        noScenes = true;
        CommandAction(ID_FWD_SEC)->setText(QStringLiteral("F&wd I-frame\tShift+Right"));
        CommandAction(ID_BACK_SEC)->setText(QStringLiteral("B&ack I-frame\tShift+Left"));
    }
    if (noScenes)
        for (int id : {ID_NEXT_SCENE, ID_PREV_SCENE}) CommandAction(id)->setEnabled(false);

    // The title names the file and its reel.
    if (m_DVFile.m_file == kNoFile) m_DVFile.Open(m_openPath, false);
    // The reel is read from the file model, which is why a closed model is opened again just
    // before.
    const QString reel = m_DVFile.GetReelName();
    CurrentReelName = reel.isNull() ? QString() : reel;
    // With the name tape.avi and reel A1 the title is "tape.avi (A1) - VOKT Pro"; a null or empty
    // reel gives "tape.avi (no reel) - VOKT Pro".
    setWindowTitle(m_openName + (CurrentReelName.isEmpty() ? QStringLiteral(" (no reel)")
                                                           : QStringLiteral(" (") + CurrentReelName + ')') +
                   QStringLiteral(" - VOKT Pro"));
}

void CVOKTDlg::SetSceneTicks()
{
    // Without clearing first, the ticks of the previous file would stay among the new ones.
    m_positionSlider->ClearTics();
    // Ticks are frame numbers, the unit of the slider's range, which OpenDVFile sets from 0 to the
    // frame count less one.
    for (int64_t frame : m_DVFile.m_scenes) m_positionSlider->SetTic(int(uint32_t(frame)));
    m_positionSlider->update();
}

// ---- the batch window's side of the main window

void CVOKTDlg::BatchWindowClosed(QWidget* window)
{
    // A window that is no longer the current batch window must not clear the pointer to its
    // successor.
    if (m_pBatchWnd == window) m_pBatchWnd = nullptr;
}

HRESULT CVOKTDlg::ShowBatchAddFilesDialog(QWidget* owner, QStringList& paths, bool& shown, bool& chosen)
{
    // The leading :: is needed: without it the name would find this member and call itself without
    // end. The same holds for PickFolder and BrowseForFolder below.
    return ::ShowBatchAddFilesDialog(owner, paths, shown, chosen);
}

// Leaves paths untouched on cancel; otherwise replaces its contents with the selection and returns
// true only if that holds a file.
bool CVOKTDlg::ShowOpenFilesDialogClassic(QWidget* owner, QStringList& paths)
{
    QFileDialog dlg(owner, QStringLiteral("Batch processing: Select DV AVI, Raw DV, HDV M2T, AVCHD M2TS/MTS, "
                                          "MPEG-2 PS, MP4 or MOV file"));
    dlg.setObjectName(QStringLiteral("batchAddClassicDialog"));
    dlg.setOption(QFileDialog::DontUseNativeDialog);
    dlg.setFileMode(QFileDialog::ExistingFiles);
    dlg.setDefaultSuffix(QStringLiteral("avi"));
    const QString patterns = QStringLiteral("*.avi;*.dv;*.m2t;*.mpg;*.mpeg;*.vob;*.mod;*.mts;*.m2ts;*.mp4;*.mov");
    const QStringList filters{
        NameFilterFor(QStringLiteral("All (*.*)"), QStringLiteral("*.*")),
        NameFilterFor(QStringLiteral("DV, MPEG-2 PS, HDV, AVCHD, MP4 & MOV (*.avi, *.dv, *.mpg, *.mpeg, *.vob, "
                                     "*.mod, *.m2t, *.mts, *.m2ts, *.mp4, *.mov)"),
                      patterns)};
    dlg.setNameFilters(filters);
    // Preselects the video filter by its place in the list, so a filter added in front of it would
    // shift the choice.
    dlg.selectNameFilter(filters[1]);
    if (dlg.exec() != QDialog::Accepted) return false;
    paths = dlg.selectedFiles();
    return !paths.isEmpty();
}

HRESULT CVOKTDlg::PickFolder(QWidget* owner, QString& path, bool& shown, bool& chosen)
{
    return ::PickFolder(owner, path, shown, chosen);
}

bool CVOKTDlg::BrowseForFolder(const QString& startFolder, QString& path, QWidget* owner)
{
    return ::BrowseForFolder(startFolder, path, owner);
}

// to16x9 is both input and output: it sets the choice first shown and is changed only when the
// dialog is accepted.
bool CVOKTDlg::SelectAspectRatio(QWidget* owner, bool& to16x9)
{
    CAspectRatioSelect select(owner);
    select.m_wide = to16x9;
    if (select.exec() != QDialog::Accepted) return false;
    to16x9 = select.m_wide;
    return true;
}

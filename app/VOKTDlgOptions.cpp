// Tools > Options and the confirmation sheets of the tools: the option pages filled from the settings
// record, run in one sheet, and after OK copied back, applied to the open file and saved.

#include "controls/FilePickers.h"
#include "options/ConfirmSheets.h"
#include "options/OptionPages.h"
#include "app/VOKTDlg.h"
#include "dv/DVPlayerGraph.h"
#include "map/SetMapToken.h"
#include "options/OptAddons.h"
#include "options/OptBurn.h"
#include "options/OptBurnAppearance.h"
#include "options/OptBurnOutput.h"
#include "options/OptBurnUser.h"
#include "options/OptCapture.h"
#include "options/OptCodecs.h"
#include "options/OptExport.h"
#include "options/OptGeneral.h"
#include "options/OptMetaEdit.h"
#include "options/OptMetaSource.h"
#include "options/OptRender.h"
#include "options/OptSceneDetect.h"
#include "options/OptSplit.h"
#include "options/OptionHooks.h"
#include "options/TreePropSheet.h"
#include "platform/MessageBoxService.h"

namespace {

// The pages reach the program's own logo picker and token dialog through their hooks, unless something else
// was installed.
void InstallOptionHooks()
{
    // InstallOptionHooks runs before the options sheet and the burn-in sheet, so the checks
    // matter: a hook that is already set is left alone on later calls.
    if (!HasLogoImagePicker()) SetLogoImagePicker([](QWidget* owner, QString& path) { return ChooseLogoImage(owner, path); });
    if (!HasMapTokenSetter())
        SetMapTokenSetter([](QWidget* owner, CProfileStore& profile) { SetMapTokenFromDialog(owner, profile); });
}

// A changed amount counts even while the adjustment is off on both sides: MsTAdj 0 and 0 with
// MsTAdjHo 1 and 2 still gives true. The seven fields are the ones HandMetaSettings passes to a
// player, so a field added there belongs here too.
bool TimeAdjustmentChanged(const AppSettings& a, const AppSettings& b)
{
    return a.MsTAdj != b.MsTAdj || a.MsTAdjYe != b.MsTAdjYe || a.MsTAdjMo != b.MsTAdjMo || a.MsTAdjDa != b.MsTAdjDa ||
           a.MsTAdjHo != b.MsTAdjHo || a.MsTAdjMi != b.MsTAdjMi || a.MsTAdjSe != b.MsTAdjSe;
}

// The forced aspect counts as a renderer change because ChangeRendererAndCue hands it over just
// before the renderer is rebuilt. With Renderer equal and FdarMode going from 1 to 2 the result is
// true, and ResetRenderer runs with the same renderer number.
bool RendererChanged(const AppSettings& a, const AppSettings& b)
{
    return a.Renderer != b.Renderer || a.FdarForce != b.FdarForce || a.FdarMode != b.FdarMode;
}

} // namespace

// Cancel returns before anything is copied back. After OK the old and new records are compared,
// and only settings that matter to the kind of file open cause work: DV gets a new player, the
// other kinds a renderer reset or a recue.
void CVOKTDlg::OnOptions()
{
    InstallOptionHooks();
    AppSettings& s = m_Settings;
    COptionsSheet sheet(QStringLiteral("Options"), this);
    sheet.SetTreeMode();
    OptionsPages pages;
    // CloseFile does not itself reset m_openPath, so the path is handed over only while a player
    // exists; otherwise the pages get a null string.
    pages.Load(s, m_rendererMask, &m_profile, HasPlayer() ? m_openPath : QString());
    pages.AddTo(sheet);
    if (sheet.DoModal() != IDOK) return;

    // s refers to the live record, so the old values must be copied before Save overwrites them;
    // every comparison below depends on this copy.
    const AppSettings old = s;
    pages.Save(s);
    if (s.SceneDetect != old.SceneDetect) SetSceneDetect(s.SceneDetect);

    const GraphKind kind = m_graphKind;
    const bool dvOpen = m_pDVGraph != nullptr;
    const bool hdvOpen = kind == GraphKindHdv1080 || kind == GraphKindHdv720;
    const bool gpsFamilyOpen = kind == GraphKindAvchd || kind == GraphKindMpeg2PS || kind == GraphKindMp4;
    const bool adjusted = TimeAdjustmentChanged(s, old);
    const bool reopenDV = dvOpen && (s.DvDecoderRes != old.DvDecoderRes || s.DateFormat != old.DateFormat ||
                                     s.CentThresh != old.CentThresh || s.DropNotn != old.DropNotn ||
                                     s.FPFrame != old.FPFrame || s.MsDVAVI != old.MsDVAVI ||
                                     s.MsDVMOV != old.MsDVMOV || adjusted || RendererChanged(s, old));
    // Only the metadata source of the open kind is compared. With an MP4 file open, a change of
    // MsMTS leaves both values equal and causes no recue; for kinds outside this family both stay
    // 0.
    int familySource = 0, oldFamilySource = 0;
    if (kind == GraphKindAvchd) familySource = s.MsMTS, oldFamilySource = old.MsMTS;
    if (kind == GraphKindMpeg2PS) familySource = s.MsM2PS, oldFamilySource = old.MsM2PS;
    if (kind == GraphKindMp4) familySource = s.MsMP4, oldFamilySource = old.MsMP4;
    const bool recue = (hdvOpen && (s.DateFormat != old.DateFormat || s.CentThresh != old.CentThresh ||
                                    s.DropNotn != old.DropNotn || s.MsHDV != old.MsHDV || adjusted)) ||
                       (gpsFamilyOpen && (s.DateFormat != old.DateFormat || s.DropNotn != old.DropNotn ||
                                          s.DMode != old.DMode || s.GPSFormat != old.GPSFormat ||
                                          s.GPSImp != old.GPSImp || familySource != oldFamilySource || adjusted));
    // DV is left out because reopenDV already includes RendererChanged and rebuilds the whole
    // player.
    const bool rendererChange = (hdvOpen || gpsFamilyOpen) && RendererChanged(s, old);

    HandDisplaySettingsToFileModel();
    if (reopenDV) {
        CWaitCursor busy;
        TearDownDVPlayer();
        RebuildDVPlayer();
    }
    // A renderer reset takes precedence over a recue: ChangeRendererAndCue hands over the display
    // settings and cues the shown frame as well, so doing both would repeat the work.
    if (rendererChange) {
        bool changed = false;
        {
            // The inner block ends the wait cursor before the message box can appear.
            CWaitCursor busy;
            changed = ResetRenderer(s.Renderer);
        }
        if (!changed) {
            // Only the renderer goes back; FdarForce and FdarMode keep their new values.
            s.Renderer = old.Renderer;
            CMessageBoxService::Show(
                this,
                QStringLiteral("The selected renderer and the third-party video decoder could not find a mutually "
                               "agreeable media type. This effectively means that the renderer and the video decoder "
                               "are not able to work together.\n\nThe renderer has therefore been set back to the "
                               "original selection in Tools>Options>Rendering."),
                QStringLiteral("Failed to change renderer"), MB_OK | MB_ICONWARNING);
        }
    } else if (recue) {
        CWaitCursor busy;
        Recue();
    }
    // Saving comes last so that a renderer that was just put back is not written to the settings.
    SaveSettings();
}

// Updates the file model only; the callers keep m_Settings.SceneDetect in step. Before a scan the
// mask is merely stored. After one, the break maps and slider ticks are rebuilt without calling
// ScanFrames again.
void CVOKTDlg::SetSceneDetect(int mask)
{
    m_DVFile.m_sceneMask = uint32_t(mask);
    if (!m_DVFile.m_scanned) return;
    m_DVFile.BuildBreakMaps();
    SetSceneTicks();
}

bool CVOKTDlg::ConfirmBurnInSettings(bool timeStamp, bool direct)
{
    InstallOptionHooks();
    AppSettings& s = m_Settings;
    const GraphKind kind = m_graphKind;
    BurnInSheetChoice choice;
    choice.title = timeStamp ? QStringLiteral("Confirm Settings for Time Stamping")
                             : QStringLiteral("Confirm Settings for Burn-in");
    choice.timeStamp = timeStamp;
    // The direct burn-in always shows the Scenes page and never an Output page.
    choice.withScenes = direct || kind == GraphKindDVAvi;
    // Examples: time stamping a DVAvi file shows Scenes without Output, a DVInMp4 file shows
    // neither, and an MP4 file shows Output only. A direct burn-in shows Scenes only, whatever the
    // kind.
    choice.withOutput = !direct && kind != GraphKindDVAvi && kind != GraphKindDVInMp4;
    choice.fileType = m_fileType;
    choice.previewFile = m_openPath;
    // The sheet is given the settings record itself, so the earlier mask has to be kept to notice
    // a change.
    const int scenesBefore = s.SceneDetect;
    if (!ShowBurnInConfirmSheet(s, choice, this)) return false;
    if (s.SceneDetect != scenesBefore) SetSceneDetect(s.SceneDetect);
    SaveSettings();
    return true;
}

bool CVOKTDlg::ConfirmExportSettings(bool subtitles)
{
    AppSettings& s = m_Settings;
    if (subtitles) {
        if (!ShowSubtitleConfirmSheet(s, m_fileType, this)) return false;
        SaveSettings();
        return true;
    }
    COptionsSheet sheet(QStringLiteral("Confirm Settings for Exporting Metadata"), this);
    sheet.SetTreeMode();
    COptExport page;
    COptSceneDetect scenes;
    // Scenes exist only for DV files.
    const bool withScenes = m_pDVGraph != nullptr;
    LoadExportPage(page, s);
    scenes.m_mask = s.SceneDetect;
    sheet.AddPage(&page);
    if (withScenes) sheet.AddPage(&scenes);
    sheet.SetActivePage(&page);
    if (sheet.DoModal() != IDOK) return false;
    SaveExportPage(page, s);
    // The scenes page exists even when it is not in the sheet, so its mask is read back only if
    // the user could see it.
    if (withScenes && scenes.m_mask != s.SceneDetect) {
        s.SceneDetect = scenes.m_mask;
        SetSceneDetect(scenes.m_mask);
    }
    SaveSettings();
    return true;
}

// False means the sheet was not confirmed, and then nothing is saved.
bool CVOKTDlg::ConfirmSplitSheet()
{
    if (!ShowSplitConfirmSheet(m_Settings, this)) return false;
    SaveSettings();
    return true;
}

bool CVOKTDlg::ConfirmModifySheet()
{
    if (!ShowModifyConfirmSheet(m_Settings, this)) return false;
    SaveSettings();
    return true;
}

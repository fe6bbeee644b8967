// Before a run: the settings the operation will use, shown on the option pages for the user to confirm,
// or a question for the operations that change the input files.
#include "batch/BatchDialog.h"
#include "batch/BatchOwner.h"
#include "foundation/ErrorTexts.h"
#include "options/ConfirmSheets.h"
#include "options/OptionPages.h"
#include "options/TreePropSheet.h"
#include "platform/MessageBoxService.h"

namespace {
// Help topic handed to the error box that ConfirmSettings shows when no metadata edit is switched
// on.
constexpr DWORD kModifyTopic = 1003;
} // namespace

// True as soon as one of the five switches is on. ConfirmSettings asks this after the Modify sheet
// and refuses a run that would have nothing to change.
bool CBatchDialog::AnyMetadataEditSelected() const
{
    const AppSettings& s = *m_settings;
    return s.MdTc || s.MdDt || s.MdUb || s.MdWide || s.MdNtsc;
}

// In the branches that call it, this result becomes the result of ConfirmSettings, so false calls
// the run off.
bool CBatchDialog::WarnTimeAdjust()
{
    return WarnTimeAdjustment(*m_settings, TimeAdjustAsker::BatchWindow, this);
}

// Chooses the sheet or question by m_op. False means the user declined or nothing is selected to
// modify. A false result does not undo settings: several branches save them before a later check
// can still refuse the run.
bool CBatchDialog::ConfirmSettings()
{
    AppSettings& s = *m_settings;
    // s refers to the owner's own settings, so the new mask is stored there first. The owner is
    // told only when the mask really differs.
    auto scenesBack = [&](const COptSceneDetect& scenes) {
        if (scenes.m_mask != s.SceneDetect) {
            s.SceneDetect = scenes.m_mask;
            m_owner->SetSceneDetect(scenes.m_mask);
        }
    };
    // The text given replaces %1 in the warning. The second button, No, is the default, so a stray
    // Enter does not start an operation that alters the input files.
    auto question = [&](const char* what) {
        return CMessageBoxService::Show(this,
                                        QStringLiteral("WARNING: This operation will %1 of the INPUT files.\r\n\r\n"
                                                       "Are you SURE you want the operation to proceed?")
                                            .arg(QString::fromLatin1(what)),
                                        QStringLiteral("Warning"),
                                        MB_YESNO | MB_ICONEXCLAMATION | MB_DEFBUTTON2) == IDYES;
    };
    switch (m_op) {
    case BATCHOP_BURNIN_TIMESTAMP:
    case BATCHOP_BURNIN_METADATA: {
        const bool timeStamp = m_op == BATCHOP_BURNIN_TIMESTAMP;
        BurnInSheetChoice choice;
        choice.title = timeStamp ? QStringLiteral("Confirm Settings for Burning-in the Time Stamp")
                                 : QStringLiteral("Confirm Settings for Burning-in");
        choice.timeStamp = timeStamp;
        choice.withScenes = true;
        // The sum is taken before the comparison: counts of 0, 2, 0 and 0 give true, and four
        // zeros give false.
        choice.withOutput = m_hdvFiles + m_avcFiles + m_psFiles + m_mp4Files > 0;
        // The sheet works on s itself, so the old mask must be read before it opens, or a change
        // could not be noticed afterwards.
        const int scenesBefore = s.SceneDetect;
        if (!ShowBurnInConfirmSheet(s, choice, this)) return false;
        if (s.SceneDetect != scenesBefore) m_owner->SetSceneDetect(s.SceneDetect);
        // Saved before the time adjustment warning: settings confirmed on the sheet are kept even
        // if the user then stops the run.
        m_owner->SaveSettings();
        return WarnTimeAdjust();
    }
    case BATCHOP_MODIFY_DV_METADATA: {
        if (!ShowModifyConfirmSheet(s, this)) return false;
        m_owner->SaveSettings();
        // Checked after the sheet and not before it, because the user can switch items on or off
        // there.
        if (!AnyMetadataEditSelected()) {
            ShowHelpMessageBox(MB_ICONSTOP | MB_HELP, this, kModifyTopic,
                               QStringLiteral("No Metadata items are currently selected for modification.\r\n\r\n"
                                              "Check the settings in  Tools > Options > Modify"),
                               QStringLiteral("Error!"));
            return false;
        }
        return true;
    }
    case BATCHOP_FIX_ASPECT_RATIO: {
        // The answer goes into a local first, so a cancelled choice leaves m_aspect16x9 as it was.
        bool to16x9 = true;
        if (!m_owner->SelectAspectRatio(this, to16x9)) return false;
        m_aspect16x9 = to16x9;
        return true;
    }
    case BATCHOP_SPLIT_DVAVI: {
        if (!ShowSplitConfirmSheet(s, this)) return false;
        m_owner->SaveSettings();
        return true;
    }
    case BATCHOP_EXPORT_METADATA: {
        COptionsSheet sheet(QStringLiteral("Confirm Settings for Exporting Metadata"), this);
        sheet.SetTreeMode();
        COptSceneDetect scenes;
        COptExport page;
        scenes.m_mask = s.SceneDetect;
        LoadExportPage(page, s);
        sheet.AddPage(&scenes);
        sheet.AddPage(&page);
        // The scene page comes first in the tree, but the sheet opens on the export page.
        sheet.SetActivePage(&page);
        if (sheet.DoModal() != IDOK) return false;
        // The pages hold their own copies of the values. They reach the settings only here, after
        // OK, so Cancel changes nothing.
        SaveExportPage(page, s);
        scenesBack(scenes);
        m_owner->SaveSettings();
        return WarnTimeAdjust();
    }
    case BATCHOP_EXPORT_SUBTITLES: {
        if (!ShowSubtitleConfirmSheet(s, 0, this)) return false;
        m_owner->SaveSettings();
        return WarnTimeAdjust();
    }
    case BATCHOP_APPEND_START_TO_NAME:
        // The && keeps the order: the time adjustment warning appears only after a Yes to the
        // first question.
        return question("change the file name") && WarnTimeAdjust();
    case BATCHOP_SET_DATE_CREATED:
        return question("change the Date Created property") && WarnTimeAdjust();
    case BATCHOP_SET_DATE_MODIFIED:
        return question("change the Date Modified property") && WarnTimeAdjust();
    case BATCHOP_FIX_PREMIERE_TC:
        return CMessageBoxService::Show(this,
                                        QStringLiteral("WARNING: This operation will make direct changes to the "
                                                       "INPUT files.\r\n\r\nAre you SURE you want the operation "
                                                       "to proceed?"),
                                        QStringLiteral("Warning"),
                                        MB_YESNO | MB_ICONEXCLAMATION | MB_DEFBUTTON2) == IDYES;
    // The other operations start without a sheet or a question.
    default: return true;
    }
}

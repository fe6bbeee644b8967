/*
 * Runs the modal sheets in which a tool's settings are confirmed, and asks before shifted
 * recording dates are used. Every sheet takes the same path: its pages are local objects filled
 * from the caller's AppSettings, the sheet runs modally, and the pages are copied back only after
 * IDOK, so a cancelled sheet skips the save step. The three single-page sheets share one template
 * and differ in page type, title and load and save functions, while the burn-in sheet assembles
 * its own pages. The date question is separate and depends only on the stored adjustment flag and
 * offsets.
 */
#include "options/ConfirmSheets.h"

#include "foundation/ErrorTexts.h"
#include "options/OptBurn.h"
#include "options/OptBurnAppearance.h"
#include "options/OptBurnOutput.h"
#include "options/OptBurnUser.h"
#include "options/OptExport.h"
#include "options/OptMetaEdit.h"
#include "options/OptSceneDetect.h"
#include "options/OptSplit.h"
#include "options/OptionPages.h"
#include "options/TreePropSheet.h"
#include "platform/MessageBoxService.h"

namespace
{

// A single page needs no tree to choose from.
template <class Page, class Load, class Save>
bool RunOnePageSheet(const QString &title, QWidget *parent, Load load, Save save)
{
    COptionsSheet sheet(title, parent);
    sheet.SetTreeMode();
    sheet.HideTree();
    // The sheet is given only the address of this local page, so the page has to outlive DoModal.
    Page page;
    load(page);
    sheet.AddPage(&page);
    if (sheet.DoModal() != IDOK)
        return false;
    save(page);
    return true;
}

} // namespace

bool ShowSplitConfirmSheet(AppSettings &s, QWidget *parent)
{
    return RunOnePageSheet<COptSplit>(
        QStringLiteral("Confirm Settings for DV AVI File Splitting"), parent,
        [&](COptSplit &page) { LoadSplitPage(page, s); }, [&](const COptSplit &page) { SaveSplitPage(page, s); });
}

bool ShowModifyConfirmSheet(AppSettings &s, QWidget *parent)
{
    return RunOnePageSheet<COptMetaEdit>(
        QStringLiteral("Confirm Settings for Modifying DV Metadata"), parent,
        [&](COptMetaEdit &page) { LoadMetaEditPage(page, s); },
        [&](const COptMetaEdit &page) { SaveMetaEditPage(page, s); });
}

bool ShowSubtitleConfirmSheet(AppSettings &s, int fileType, QWidget *parent)
{
    return RunOnePageSheet<COptSubtitle>(
        QStringLiteral("Confirm Settings for Subtitle Export"), parent,
        [&](COptSubtitle &page) { LoadSubtitlePage(page, s, fileType); },
        [&](const COptSubtitle &page) { SaveSubtitlePage(page, s); });
}

bool ShowBurnInConfirmSheet(AppSettings &s, const BurnInSheetChoice &choice, QWidget *parent)
{
    COptionsSheet sheet(choice.title, parent);
    sheet.SetTreeMode();
    COptSceneDetect scenes;
    COptBurn burn;
    COptBurnUser positioning;
    COptBurnAppearance appearance;
    COptBurnOutput output;
    // The output entry is null when its page is not shown, so loading and saving work on the same
    // set of pages as the sheet.
    const BurnInPages pages{&burn, &positioning, &appearance, choice.withOutput ? &output : nullptr};
    scenes.m_mask = s.SceneDetect;
    LoadBurnInPages(pages, s, choice.fileType, choice.timeStamp, choice.previewFile);
    if (choice.withScenes)
        sheet.AddPage(&scenes);
    sheet.AddPage(&burn);
    sheet.AddPage(&positioning);
    sheet.AddPage(&appearance);
    if (choice.withOutput)
        sheet.AddPage(&output);
    // The Scenes page may have been added first, so the opening page is named explicitly.
    sheet.SetActivePage(&burn);
    if (sheet.DoModal() != IDOK)
        return false;
    SaveBurnInPages(pages, s, choice.timeStamp);
    // The scene mask is not part of BurnInPages and is copied by hand, only when the user could
    // see it.
    if (choice.withScenes)
        s.SceneDetect = scenes.m_mask;
    return true;
}

bool HasTimeAdjustment(const AppSettings &s)
{
    // The offsets are tested one by one, never summed: +1 hour with -60 minutes still counts as an
    // adjustment, while the flag with six zeros does not.
    return s.MsTAdj && (s.MsTAdjYe != 0 || s.MsTAdjMo != 0 || s.MsTAdjDa != 0 || s.MsTAdjHo != 0 || s.MsTAdjMi != 0 ||
                        s.MsTAdjSe != 0);
}

QString TimeAdjustWarningText(TimeAdjustAsker asker)
{
    const bool batch = asker == TimeAdjustAsker::BatchWindow;
    // The menu path's blank between Metadata and Sources does not break.
    const QString page = QStringLiteral("Tools>Options>Metadata\u00A0Sources");
    return (batch ? QStringLiteral("WARNING: The \"Adjust date and time\" option is set in %1.\r\n\r\n")
                  : QStringLiteral("WARNING: You have set the \"Adjust date and time\" option in %1.\r\n\r\n"))
               .arg(page) +
           (batch ? QStringLiteral("The recording date and time will therefore be adjusted from the true values by the "
                                   "amount specified. ")
                  : QStringLiteral("The recording date and time will therefore be adjusted from the true values by the "
                                   "amount you specified. ")) +
           QStringLiteral("If you do not want to use the adjusted date and time, click the No button below, and then go "
                          "to %1 and uncheck the \"Adjust date and time\" option.\r\n\r\nAre you sure you wish to "
                          "continue and use the ADJUSTED values of the recording date and time ?")
               .arg(page);
}

bool WarnTimeAdjustment(const AppSettings &s, TimeAdjustAsker asker, QWidget *owner)
{
    if (!HasTimeAdjustment(s))
        return true;
    constexpr DWORD kAdjustTopic = 1004;
    // No is the default button, so pressing Enter at once does not accept the adjusted dates; any
    // result other than IDYES counts as a refusal.
    return ShowHelpMessageBox(MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2 | MB_HELP, owner, kAdjustTopic,
                              TimeAdjustWarningText(asker), QStringLiteral("Recording Date and Time is adjusted")) == IDYES;
}

#include "options/ConfirmSheets.h"

#include "options/OptExport.h"
#include "options/OptMetaEdit.h"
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

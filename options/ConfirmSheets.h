#pragma once
// The one-page sheets a tool shows to confirm its settings before it runs, the same from the main window and
// from the batch window: the page filled from the record and, after OK, copied back into it. Saving the
// record is the caller's. Each returns false when the sheet was cancelled.
#include <QString>

#include "options/AppSettings.h"

class QWidget;

bool ShowSplitConfirmSheet(AppSettings &s, QWidget *parent);
bool ShowModifyConfirmSheet(AppSettings &s, QWidget *parent);
// fileType: as LoadSubtitlePage takes it.
bool ShowSubtitleConfirmSheet(AppSettings &s, int fileType, QWidget *parent);

// The burn-in group's sheet: the Scenes page first when asked, the Output page last when asked, opened on the
// Burn-in page. After OK the record has the pages' values, the scene mask included when its page was shown.
struct BurnInSheetChoice {
    QString title;
    bool timeStamp = false;
    bool withScenes = false;
    bool withOutput = false;
    int fileType = 0;    // as LoadBurnInPages takes it
    QString previewFile; // likewise
};
bool ShowBurnInConfirmSheet(AppSettings &s, const BurnInSheetChoice &choice, QWidget *parent);

// The question asked before recording dates are drawn or written while Tools>Options>Metadata Sources adjusts
// them: none without an adjustment (the option off, or every offset 0). The main window's commands and the
// batch window word it differently. True to go on: without an adjustment, or for Yes.
enum class TimeAdjustAsker { MainWindow, BatchWindow };
bool HasTimeAdjustment(const AppSettings &s);
QString TimeAdjustWarningText(TimeAdjustAsker asker);
bool WarnTimeAdjustment(const AppSettings &s, TimeAdjustAsker asker, QWidget *owner);

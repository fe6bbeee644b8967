#pragma once
// The one-page sheets a tool shows to confirm its settings before it runs, the same from the main window and
// from the batch window: the page filled from the record and, after OK, copied back into it. Saving the
// record is the caller's. Each returns false when the sheet was cancelled.
#include "options/AppSettings.h"

class QWidget;

bool ShowSplitConfirmSheet(AppSettings &s, QWidget *parent);
bool ShowModifyConfirmSheet(AppSettings &s, QWidget *parent);
// fileType: as LoadSubtitlePage takes it.
bool ShowSubtitleConfirmSheet(AppSettings &s, int fileType, QWidget *parent);

#pragma once
// The few texts the program keeps for the whole run.
#include <QString>

// The reel name last accepted in the capture-file dialog, offered again next time.
QString& CaptureReelName();
// The open file's reel name and the split dialog's accepted one live with the split dialog
// (controls/FilePickers.h).

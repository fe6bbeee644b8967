#pragma once
// The few texts the program keeps for the whole run.
#include <QString>

// The reel name last accepted in the capture-file dialog, offered again next time.
QString& CaptureReelName();
// The reel name of the open file, offered first by the split dialog.
QString& CurrentReelName();
// The reel name accepted in the split dialog, used by the split command.
QString& SplitReelName();

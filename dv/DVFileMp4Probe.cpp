#include "dv/DVFileMp4Probe.h"

// The MP4 box reader is not part of this build yet: no file is taken as MP4/MOV until it is.
bool ProbeMp4File(DVFileHandle, Mp4ProbeResult&) { return false; }

bool BuildMp4DvIndex(DVFileHandle, int64_t, Mp4DvIndex&) { return false; }

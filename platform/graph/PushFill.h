#pragma once
// What one fill of a push source's reader put into a sample.
#include "platform/Types.h"

struct PushFill {
    long length = 0;
    REFERENCE_TIME start = 0, stop = 0;
    bool discontinuity = false;
    // The frame numbers the sample holds, for a reader that counts frames (none when not after start).
    LONGLONG mediaStart = -1, mediaStop = -1;
};

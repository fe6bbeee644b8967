#pragma once
// The one conversion between FFmpeg's rational time bases and REFERENCE_TIME (100 ns units).
#include <cstdint>

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/rational.h>
}

#include "platform/Types.h"

namespace vokt::codecs
{

// The time base of REFERENCE_TIME: packets handed to FFmpeg carry their times in it.
constexpr AVRational kReferenceTimeBase{1, 10000000};

// A time stamp in the given time base as REFERENCE_TIME, rounded to nearest;
// AV_NOPTS_VALUE stays "no time" (returned as false).
bool ToReferenceTime(int64_t ts, AVRational tb, REFERENCE_TIME *out);

// REFERENCE_TIME in the given time base, rounded to nearest.
int64_t FromReferenceTime(REFERENCE_TIME rt, AVRational tb);

// Duration of one frame at a frame rate, in 100 ns (0 for an unknown rate). 30000/1001 gives 333667.
REFERENCE_TIME FrameDurationFromRate(AVRational rate);

} // namespace vokt::codecs

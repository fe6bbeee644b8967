/*
 * Rescales time stamps through FFmpeg's 64-bit rational arithmetic, refusing any time base that is
 * not positive.
 */
#include "platform/codecs/TimeBase.h"

extern "C" {
#include <libavutil/mathematics.h>
}

namespace vokt::codecs
{

bool ToReferenceTime(int64_t ts, AVRational tb, REFERENCE_TIME *out)
{
    // On false, *out is left untouched.
    if (ts == AV_NOPTS_VALUE || tb.num <= 0 || tb.den <= 0)
        return false;
    *out =
        av_rescale_q_rnd(ts, tb, kReferenceTimeBase, static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
    return true;
}

int64_t FromReferenceTime(REFERENCE_TIME rt, AVRational tb)
{
    if (tb.num <= 0 || tb.den <= 0)
        return AV_NOPTS_VALUE;
    // PASS_MINMAX hands INT64_MIN through unscaled, so AV_NOPTS_VALUE as rt comes back as itself.
    return av_rescale_q_rnd(rt, kReferenceTimeBase, tb,
                            static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
}

REFERENCE_TIME FrameDurationFromRate(AVRational rate)
{
    if (rate.num <= 0 || rate.den <= 0)
        return 0;
    REFERENCE_TIME d = 0;
    // One tick of the inverted rate: 1001/30000 s is 333666.67 units, rounded up.
    ToReferenceTime(1, AVRational{rate.den, rate.num}, &d);
    return d;
}

} // namespace vokt::codecs

/*
 * Asks the compiler's processor builtins about MMX and SSE; a null pointer skips that answer.
 */
#include "foundation/CpuFeatures.h"

void DetectCpuMmxSse(bool* mmx, bool* sse)
{
    bool m = false, s = false;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    m = __builtin_cpu_supports("mmx");
    s = __builtin_cpu_supports("sse");
#endif
    if (mmx) *mmx = m;
    if (sse) *sse = s;
}

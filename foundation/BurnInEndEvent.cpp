/*
 * Empties a graph's event queue without blocking until an event that ends a run turns up.
 */
#include "foundation/BurnInEndEvent.h"

bool TakeBurnInEndEvent(IMediaEventEx* events, long* code, LONG_PTR* param)
{
    if (!events) return false;
    long c = 0;
    LONG_PTR p1 = 0, p2 = 0;
    while (SUCCEEDED(events->GetEvent(&c, &p1, &p2, 0))) {
        // Events passed over are freed and lost to later readers.
        events->FreeEventParams(c, p1, p2);
        if (c == EC_COMPLETE || c == EC_USERABORT || c == EC_ERRORABORT || c == EC_USER + 1) {
            if (code) *code = c;
            if (param) *param = p1;
            return true;
        }
    }
    return false;
}

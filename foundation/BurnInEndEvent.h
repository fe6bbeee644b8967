#pragma once
// The end of a burn-in or overlay run among the graph's events.
#include "platform/graph/GraphInterfaces.h"

// Takes waiting graph events, without waiting, until one ends a burn-in run: complete, user abort, error
// abort or the program's own failure event 0x8001 (true, with its code and first parameter); false when
// none is waiting or there are no events.
bool TakeBurnInEndEvent(IMediaEventEx* events, long* code, LONG_PTR* param);

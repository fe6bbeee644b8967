#pragma once
// The reference clock of graphs without an audio clock: the system's monotonic clock in 100 ns.
#include "platform/graph/BaseUtil.h"
#include "platform/graph/GraphInterfaces.h"

class CSystemClock : public CUnknown, public IReferenceClock {
public:
    CSystemClock() : CUnknown("System clock") {}
    // Any thread.
    HRESULT GetTime(REFERENCE_TIME* pTime) override;
    // The same time without an object.
    static REFERENCE_TIME Now();
};

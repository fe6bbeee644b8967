/*
 * Divides the steady clock's nanoseconds by 100, dropping the remainder: 1,250 ns becomes 12
 * units. Changes to the wall clock have no effect.
 */
#include "platform/graph/SystemClock.h"

#include <chrono>

REFERENCE_TIME CSystemClock::Now()
{
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
    return REFERENCE_TIME(ns / 100);
}

HRESULT CSystemClock::GetTime(REFERENCE_TIME* pTime)
{
    if (!pTime) return E_POINTER;
    *pTime = Now();
    return S_OK;
}

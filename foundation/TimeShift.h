#pragma once
// The user's shift of recorded dates and times: six offsets, years to seconds.
#include <algorithm>
#include <cstdint>
#include <span>

// Keeps the six offsets in `shift` and tells whether the shift is on: asked for, and any offset not 0.
inline bool KeepTimeShift(std::span<int32_t, 6> shift, bool on, int32_t years, int32_t months, int32_t days,
                          int32_t hours, int32_t minutes, int32_t seconds)
{
    const int32_t v[6] = {years, months, days, hours, minutes, seconds};
    std::copy(v, v + 6, shift.begin());
    return on && std::any_of(v, v + 6, [](int32_t x) { return x != 0; });
}

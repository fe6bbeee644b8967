#pragma once
// The frames of a rate on the 90 kHz clock of transport streams. At 59.94 and 23.976 frames a second a
// frame is no whole number of ticks (1501.5 and 3753.75): streams stamp the exact times rounded to a
// tick, so frames are told apart by their place on the exact grid, not by a whole-tick duration.
#include <cstdint>
#include <numeric>

#include "platform/Types.h"

struct FrameGrid {
    int64_t num = 3003, den = 1; // ticks per frame: num / den, reduced

    static FrameGrid Of(int64_t num, int64_t den = 1)
    {
        if (num <= 0 || den <= 0) return {};
        const int64_t g = std::gcd(num, den);
        return {num / g, den / g};
    }
    bool WholeTicks() const { return den == 1; }
    // The frame a time stamp (ticks from the grid's origin) stands for: the nearest one.
    int64_t FrameNumber(int64_t ticks) const { return FloorDiv(2 * ticks * den + num, 2 * num); }
    // 100 ns from the start of frame `frames` to a time stamp, rounded down.
    REFERENCE_TIME TimeFrom(int64_t ticks, int64_t frames) const
    {
        return FloorDiv((ticks * den - frames * num) * 1000, 9 * den);
    }
    // 100 ns from the start of frame 0 to the start of frame `frames`, rounded down.
    REFERENCE_TIME FramesTime(int64_t frames) const { return FloorDiv(frames * num * 1000, 9 * den); }

    static int64_t FloorDiv(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
};

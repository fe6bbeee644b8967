#pragma once
// Integer arithmetic of the glyph and burn-in blending.
#include <cstdint>

// x / 255 for x in [0, 255 * 255], exactly, without a division (so that the row loops vectorise).
inline uint32_t Div255(uint32_t x) { return (x + 1 + (x >> 8)) >> 8; }

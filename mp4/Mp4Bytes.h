#pragma once
// Big-endian field access over bounded byte ranges, and the time conversion every MP4 table uses.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/Types.h"

namespace mp4
{

// Box type: four characters, the first in the most significant byte ('moov' -> 0x6D6F6F76).
constexpr uint32_t BoxType(const char (&s)[5])
{
    return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) | (uint32_t(uint8_t(s[2])) << 8) |
           uint32_t(uint8_t(s[3]));
}

inline uint16_t Be16(const uint8_t *p)
{
    return uint16_t((p[0] << 8) | p[1]);
}
inline uint32_t Be32(const uint8_t *p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline uint64_t Be64(const uint8_t *p)
{
    return (uint64_t(Be32(p)) << 32) | Be32(p + 4);
}

// A bounded view of bytes. Every field read names its offset; Has() must be asked first, and
// the readers return 0 for fields that do not fit, so a short box reads as absent, never past its end.
struct ByteView {
    const uint8_t *data = nullptr;
    size_t size = 0;

    bool Has(size_t off, size_t len) const { return data && off <= size && len <= size - off; }
    uint8_t U8(size_t off) const { return Has(off, 1) ? data[off] : 0; }
    uint16_t U16(size_t off) const { return Has(off, 2) ? Be16(data + off) : 0; }
    uint32_t U32(size_t off) const { return Has(off, 4) ? Be32(data + off) : 0; }
    uint64_t U64(size_t off) const { return Has(off, 8) ? Be64(data + off) : 0; }
    int32_t S32(size_t off) const { return int32_t(U32(off)); }
    // The bytes from off to the end (empty when off is past the end).
    ByteView From(size_t off) const { return off <= size ? ByteView{data + off, size - off} : ByteView{}; }
    ByteView Sub(size_t off, size_t len) const { return Has(off, len) ? ByteView{data + off, len} : ByteView{}; }
};

// Wrapping arithmetic on values taken from files: damaged counts give wrong numbers, never undefined behaviour.
inline int64_t MulWrap(int64_t a, int64_t b)
{
    return int64_t(uint64_t(a) * uint64_t(b));
}
inline int64_t AddWrap(int64_t a, int64_t b)
{
    return int64_t(uint64_t(a) + uint64_t(b));
}
inline int64_t SubWrap(int64_t a, int64_t b)
{
    return int64_t(uint64_t(a) - uint64_t(b));
}

// value x 10 000 000 / time scale, truncated toward zero; 0 for a time scale of 0 (callers reject such
// tracks before they get here). Saturates instead of overflowing.
inline int64_t ToRefTime(int64_t value, int64_t timeScale)
{
    if (timeScale == 0)
        return 0;
    __int128 r = __int128(value) * UNITS / timeScale;
    if (r > INT64_MAX)
        return INT64_MAX;
    if (r < INT64_MIN)
        return INT64_MIN;
    return int64_t(r);
}

} // namespace mp4

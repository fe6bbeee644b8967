#pragma once
// Little-endian field access and four-character codes for the RIFF and DV readers.
#include <cstdint>
#include <cstring>

namespace dv {

constexpr uint32_t FourCC(const char (&s)[5])
{
    return static_cast<uint32_t>(static_cast<uint8_t>(s[0])) | (static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 8) |
           (static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(s[3])) << 24);
}
inline uint32_t Le32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
inline uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint64_t Le64(const uint8_t* p) { return static_cast<uint64_t>(Le32(p)) | (static_cast<uint64_t>(Le32(p + 4)) << 32); }
inline void PutLe32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}
inline void PutFourCC(uint8_t* p, const char (&s)[5]) { std::memcpy(p, s, 4); }
inline bool IsFourCC(const uint8_t* p, const char (&s)[5]) { return std::memcmp(p, s, 4) == 0; }
// A chunk's code is four printable characters. Anything else (the zeros of a file that is longer than what
// was written into it) is no chunk: a walk that meets it has reached the end of the data.
inline bool IsChunkCode(const uint8_t* p)
{
    for (int i = 0; i < 4; ++i)
        if (p[i] < 0x20 || p[i] > 0x7E) return false;
    return true;
}
// Chunk data padded to an even length.
constexpr uint64_t PadEven(uint64_t n) { return n + (n & 1); }

} // namespace dv

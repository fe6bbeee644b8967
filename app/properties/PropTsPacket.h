#pragma once
// Transport packet fields the HDV and AVCHD properties scans both read.
#include <cstddef>
#include <cstdint>

namespace props {

constexpr size_t kPacket = 188;

// Where the payload starts, after an adaptation field; beyond the packet when the field runs past it.
inline size_t PayloadStart(const uint8_t* p) { return (p[3] & 0x20) ? 5 + size_t(p[4]) : 4; }

} // namespace props

// The sound stage's search for the first whole AC-3 frame in arbitrary bytes, at a frame size the first two
// bytes pick: no read outside the bytes, and an answer that is a sync word or the end.
#include <cstddef>
#include <cstdint>
#include <span>

#include "foundation/SoundPlacement.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    const uint32_t frameBytes = uint32_t(data[0]) << 4 | data[1] >> 4;
    const std::span<const uint8_t> bytes(data + 2, size - 2);
    const size_t first = FirstAc3Frame(bytes, frameBytes);
    if (first > bytes.size()) __builtin_trap();
    if (first < bytes.size() && (first + 1 >= bytes.size() || bytes[first] != 0x0B || bytes[first + 1] != 0x77))
        __builtin_trap();
    return 0;
}

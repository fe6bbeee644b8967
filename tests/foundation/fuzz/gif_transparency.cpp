// Fuzz target: the GIF transparent-index reader and the palette read beside it, on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "foundation/Images.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // An exact copy, so a read past the end of the bytes is caught.
    const std::vector<uint8_t> bytes(data, data + size);
    GifTransparentIndexFromBytes(bytes);
    return 0;
}

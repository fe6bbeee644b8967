// The aspect-ratio repair of one pack on arbitrary bytes, to both aspects: the sequence headers found
// in the first payload bytes, their extension walk and the private-stream-2 flags stay inside the pack.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "ps/PSAspectFix.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    for (size_t at = 0; at < size || at == 0; at += 2048) {
        // A pack of its own on the heap, so that any byte past it is caught.
        auto pack = std::make_unique<uint8_t[]>(2048);
        std::memset(pack.get(), 0, 2048);
        if (size > at) std::memcpy(pack.get(), data + at, std::min<size_t>(2048, size - at));
        for (bool wide : {true, false}) ps::FixPackAspect(std::span<uint8_t, 2048>(pack.get(), 2048), wide);
        if (size == 0) break;
    }
    return 0;
}

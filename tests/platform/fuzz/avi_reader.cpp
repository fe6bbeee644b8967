// Fuzz target: the AVI reader over arbitrary bytes, then every chunk it indexed.
#include <cstdint>
#include <vector>

#include "platform/avi/AviReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    vokt::avi::MemoryByteSource src(data, size);
    vokt::avi::AviReader r;
    if (!r.Open(src)) return 0;
    std::vector<uint8_t> chunk;
    for (size_t s = 0; s < r.Streams().size(); ++s)
        for (size_t i = 0; i < r.Streams()[s].chunks.size() && i < 64; ++i) r.ReadChunk(int(s), i, chunk);
    return 0;
}

// The program-stream display-size fixer on arbitrary program-stream bytes, cut into samples of sizes the
// input picks: no read or write outside the samples, at most one display size (4 bytes) written per pack,
// and nothing written in a trailing partial pack.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/PSHackerTrans.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    // The first two bytes choose the sample sizes (in packs, and a partial tail).
    const size_t packsPerSample = 1 + data[0] % 8;
    const size_t tail = data[1] % 2 ? size_t(data[1]) * 7 : 0;
    std::vector<uint8_t> stream(data + 2, data + size);
    const std::vector<uint8_t> before = stream;
    CPSDisplaySizeFix fix;
    size_t at = 0;
    while (at < stream.size()) {
        const size_t n = std::min(stream.size() - at, packsPerSample * CPSDisplaySizeFix::kPackSize + tail);
        // Each sample in a buffer of its own, exactly as long, so the sanitizer sees any stray byte.
        std::vector<uint8_t> sample(stream.begin() + ptrdiff_t(at), stream.begin() + ptrdiff_t(at + n));
        fix.Process(sample);
        const size_t whole = n / CPSDisplaySizeFix::kPackSize * CPSDisplaySizeFix::kPackSize;
        for (size_t p = 0; p < whole; p += CPSDisplaySizeFix::kPackSize) {
            int changed = 0;
            for (size_t i = p; i < p + CPSDisplaySizeFix::kPackSize; ++i) changed += sample[i] != before[at + i];
            if (changed > 4) __builtin_trap();
        }
        for (size_t i = whole; i < n; ++i)
            if (sample[i] != before[at + i]) __builtin_trap();
        at += n;
    }
    return 0;
}

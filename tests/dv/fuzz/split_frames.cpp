// Fuzz target: the split rule's reading of a frame's packs and its tests between two frames, on
// arbitrary frame bytes. Byte 0 chooses the trigger, byte 1 the threshold and byte 2 the frames since
// the last cut; the rest is two frames of equal length (whole DIF sequences, at most twelve).
#include <algorithm>
#include <cstdint>
#include <vector>

#include "dv/DVSplitRules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3) return 0;
    const int32_t trigger = data[0] % 5;
    const int32_t threshold = data[1];
    const int64_t since = data[2] % 4;
    data += 3;
    size -= 3;
    const uint32_t sequences = uint32_t(std::min<size_t>(size / 2 / 12000, 12));
    const size_t frameBytes = std::max<uint32_t>(sequences, 1) * 12000;
    // Short inputs are padded as empty DIF areas are.
    std::vector<uint8_t> prev(frameBytes, 0xFF), cur(frameBytes, 0xFF);
    const size_t half = std::min(size / 2, frameBytes);
    std::copy_n(data, half, prev.begin());
    std::copy_n(data + half, std::min(size - half, frameBytes), cur.begin());

    const uint32_t n = std::max<uint32_t>(sequences, 1);
    FindVAUXSourcePack(prev.data(), n);
    FindVAUXSourcePack(cur.data(), n);
    const SplitFrameValues a = ReadSplitFrameValues(prev.data(), n, true);
    const SplitFrameValues b = ReadSplitFrameValues(cur.data(), n, trigger == SplitOnTapeIndex);
    CSplitBreakDetector rule;
    rule.SetRule(trigger, threshold);
    rule.Observe(a, n);
    rule.Observe(b, n);
    bool newReel = false;
    rule.IsBreak(a, b, since, &newReel);
    rule.IsBreak(b, b, since, &newReel); // the same timecode again
    return 0;
}

/*
 * Gathers a frame's packs into a table, and picks the line period by frame size.
 */
#include "foundation/DVPacks.h"

namespace dv {

void FillPackTable(DVPackTable& table, std::span<const uint8_t> frame)
{
    // The division drops a partial tail: 120000 bytes give 10 sequences, 125000 also 10.
    const uint32_t n = SequenceCount(frame.size());
    for (uint32_t s = 0; s < n; ++s) {
        const uint8_t* seq = frame.data() + static_cast<size_t>(s) * kDifSequenceSize;
        ForEachSubcodePack(seq, [&](const uint8_t* p) {
            table.Offer(p);
            // True keeps the walk going, so later packs are offered too.
            return true;
        });
        ForEachVauxPack(seq, [&](const uint8_t* p) {
            table.Offer(p);
            return true;
        });
        ForEachAauxPack(seq, [&](const uint8_t* p) {
            table.Offer(p);
            return true;
        });
    }
}

double LinePeriodForFrameSize(uint32_t frameSize)
{
    return (frameSize == kFrameSize625 || frameSize == kFrameSize625Double) ? 0.000064 : 0.000063492;
}

} // namespace dv

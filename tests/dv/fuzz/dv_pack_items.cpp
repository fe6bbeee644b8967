// Fuzz target: the DV item texts the burn-in jobs draw (DV files and DV inside MOV) over any pack table:
// timecode, user bits, camera values, audio, the frame counter, and the recording date kept across frames
// with a time shift. The input fills packs one after another (an identifier and four bytes each); its first
// bytes pick the settings, its last eight are also a frame count.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "dv/DVBurnInTexts.h"

namespace
{

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4)
        return 0;
    DVBurnInTextSettings s;
    s.sourceKind = data[0] % 10;
    s.rateCode = FrameRateCode(data[1] % 9);
    s.dropNotation = data[2] & 1;
    s.dateOrder = (data[2] >> 1) % 4;
    s.frameNumberDisplay = data[2] & 0x80;
    s.linePeriod = (data[3] & 1) ? 0.000064 : 0.000063492;
    // The last eight bytes are also a frame count of any value (counts far from zero wrap into the day).
    if (size >= 12) {
        int64_t count = 0;
        std::memcpy(&count, data + size - 8, sizeof count);
        Check(BurnInFrameCounterText(count, s).size() < 256);
    }
    DVShutterCache cache;
    DVBurnInDate date;
    for (size_t at = 4, frame = 0; at < size; ++frame) {
        // Each frame: a count of packs, then the packs.
        dv::DVPackTable packs;
        const size_t count = data[at++] % 32;
        for (size_t k = 0; k < count && at + 5 <= size; ++k, at += 5)
            packs.Offer(data + at);
        for (const QString &t :
             {BurnInTimecodeText(packs, s), BurnInUserBitsText(packs, s), BurnInShutterText(packs, s, cache),
              BurnInIrisText(packs, s), BurnInGainText(packs, s), BurnInExposureText(packs, s),
              BurnInFocusDistanceText(packs, s), BurnInFocusModeText(packs, s), BurnInWhiteBalanceText(packs, s),
              BurnInStabiliserText(packs, s), BurnInAudioText(packs, s),
              BurnInFrameCounterText(int64_t(frame) * 7919 - 100, s)})
            Check(t.size() < 256);
        // Packs whose digits are out of range still give bounded texts, before and after a shift.
        date.FromPacks(packs, 90);
        Check(BurnInDateText(date.record, s.dateOrder).size() < 64);
        date.Shift({int32_t(data[3]) - 128, int32_t(frame % 25) - 12, 40, -30, 61, -3600});
        Check(BurnInDateText(date.record, s.dateOrder).size() < 64);
        Check(BurnInTimeText(date.record).size() < 64);
    }
    return 0;
}

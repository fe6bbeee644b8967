// The program-stream properties scans on arbitrary bytes: the scan of the start, the backward walk of
// the end, the duration, the audio probe and the geotagging scan, pack by pack.
#include <cstddef>
#include <cstdint>
#include <span>

#include "app/properties/PSPropScan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::span<const uint8_t> bytes(data, size);
    props::PSProperties r;
    if (props::ScanPsStart(bytes, r)) {
        bool done = false;
        props::ScanPsEndBlock(bytes, true, r, done);
        props::PsDurationMs(r);
        props::PsAspectText(r);
        props::PsZoneText(r.zone);
    }
    props::PropAudio audio;
    bool decided = false;
    props::ProbePsAudioBlock(bytes, audio, decided);
    props::CPsGpsScanner gps;
    for (size_t at = 0; at + props::kPsPropPack <= size; at += props::kPsPropPack)
        if (gps.Pack(bytes.subspan(at, props::kPsPropPack)) != props::CPsGpsScanner::Step::Continue) break;
    // A short last pack is no pack.
    if (size % props::kPsPropPack) gps.Pack(bytes.subspan(size - size % props::kPsPropPack));
    return 0;
}

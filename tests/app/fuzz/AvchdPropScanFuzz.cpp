// The AVCHD properties scans on arbitrary bytes: the packet layout, the audio probe over the packets
// it gives, and the geotagging scan packet by packet and record by record.
#include <cstddef>
#include <cstdint>
#include <span>

#include "app/properties/AVCPropScan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::span<const uint8_t> bytes(data, size);
    for (size_t maxLength : {size_t(375), props::kAvcGpsMaxSearchLength}) {
        props::AvcLayout layout;
        if (!props::FindAvcLayout(bytes, maxLength, layout)) continue;
        if (layout.firstPacket < 0 || size_t(layout.firstPacket) > size) continue;
        const std::span<const uint8_t> from = bytes.subspan(size_t(layout.firstPacket));
        props::PropAudio audio;
        props::ProbeAvcAudioPackets(from, layout, audio);
        if (layout.packetSize > 204) continue;
        props::CAvcGpsScanner gps;
        for (size_t at = layout.syncOffset; at + 188 <= from.size(); at += layout.packetSize)
            if (from[at] == 0x47 && gps.Packet(from.data() + at) != props::CAvcGpsScanner::Step::Continue) break;
    }
    props::PropAudio audio;
    props::DecodeAc3Frame(bytes, audio);
    props::DecodeAvcLpcmHeader(bytes, audio);
    props::CAvcGpsScanner records;
    bool version22 = false;
    records.Record(bytes, version22);
    return 0;
}

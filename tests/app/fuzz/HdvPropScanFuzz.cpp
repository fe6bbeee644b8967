// The HDV properties scan on arbitrary bytes: the packet layout as the page finds it, and the 188- and
// 192-byte layouts forced, through the scan of the start and the search for the last clock reference.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "app/properties/M2TPropScan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::span<const uint8_t> bytes(data, size);
    auto scan = [&](const hdv::PacketFraming& f) {
        props::M2TProperties r;
        std::optional<uint64_t> pcr;
        props::ScanM2TBuffer(bytes, f, r, pcr);
        props::M2TLastPcr(bytes, f, props::M2TPacketCount(bytes, f, SIZE_MAX) + 2);
    };
    if (const std::optional<hdv::PacketFraming> found = hdv::DetectPacketSize(bytes)) scan(*found);
    scan(hdv::PacketFraming{188, 0});
    scan(hdv::PacketFraming{192, 4});
    if (size > 0) scan(hdv::PacketFraming{188, uint32_t(data[0] % 188)});
    return 0;
}

// Fuzz target: the MPEG-2 demultiplexer's byte side over arbitrary bytes. The first byte chooses the input
// (transport at stride 188, 192 or 204, or program stream) and the piece size of the feeds.
#include <cstdint>
#include <cstddef>

#include "platform/mpeg2/Mpeg2DemuxCore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    ++data;
    --size;
    size_t total = 0;
    CMpeg2DemuxCore core([&](int, const uint8_t* d, size_t n, std::optional<int64_t>) {
        for (size_t i = 0; i < n; ++i) total += d[i];
    });
    switch (mode & 3) {
    case 0: core.SetTransport(0, 188); break;
    case 1: core.SetTransport(4, 192); break;
    case 2: core.SetTransport(0, 204); break;
    default: core.SetProgram(); break;
    }
    for (uint16_t pid : {0x1011, 0x1100, 0x0811, 0x810, 0x814, 0x100}) core.MapPid(pid, pid & 3);
    core.MapStreamId(0xE0, std::nullopt, 0, 0);
    core.MapStreamId(0xC0, std::nullopt, 0, 1);
    core.MapStreamId(0xBD, uint8_t(0x80), 4, 2);
    core.MapStreamId(0xBD, uint8_t(0xFE), 4, 3);
    const size_t piece = 1 + (mode >> 2) * 37;
    for (size_t i = 0; i < size; i += piece) core.Feed(data + i, size - i < piece ? size - i : piece);
    core.Finish();
    return total == 1 ? 1 : 0;
}

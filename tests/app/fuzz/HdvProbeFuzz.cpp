// The HDV opener's transport-stream probe on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "app/VOKTDlg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    bool video = false, audio = false, aux = false, is720 = false;
    ProbeHdvTransportBytes(std::span<const uint8_t>(data, size), video, audio, aux, is720);
    return 0;
}

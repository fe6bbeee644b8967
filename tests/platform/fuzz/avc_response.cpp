// Fuzz target: an AV/C response as the bus delivers it, through every reply reader.
#include <cstdint>
#include <span>

#include "platform/capture/FireWireAvc.h"

using namespace vokt::capture::avc;

// Runs one input through the response parser and its readers, the config ROM reader and a fresh
// frame receiver, with the input's length also choosing the flags passed along.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto r = ParseResponse(std::span<const uint8_t>(data, size));
    if (r) {
        TIMECODE_SAMPLE s;
        ParseTimecodeResponse(*r, size & 1, &s);
        MediumStatusFromResponse(*r);
        SignalFromResponse(*r);
        ModeForTransportState(r->opcode, r->operands.empty() ? 0 : r->operands[0]);
    }
    // Only whole big-endian quadlets are read; length 0 passes too and gives an empty vector.
    if (size % 4 == 0) {
        std::vector<uint32_t> q(size / 4);
        for (size_t i = 0; i < q.size(); ++i)
            q[i] = uint32_t(data[4 * i]) << 24 | uint32_t(data[4 * i + 1]) << 16 | uint32_t(data[4 * i + 2]) << 8 | data[4 * i + 3];
        GuidFromConfigRom(q);
    }
    CFrameReceiver rx({});
    // Bit 1 of the length picks the last argument: 6 bytes set it, 4 do not.
    rx.OnReceive(data, int(size), size & 2);
    return 0;
}

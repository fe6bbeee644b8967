// Fuzz target: packet framing of the first read, then every slot of it as a transport packet: the PES
// header, the program tables, the loaders' GOP-start test with its sequence header, and the worker's
// GOP time code search.
#include <cstdint>
#include <span>

#include "hdv/M2TStream.h"

using namespace hdv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::span<const uint8_t> bytes(data, size);
    PacketFraming framing{188, 0};
    if (const auto f = DetectPacketSize(bytes)) framing = *f;
    volatile int64_t sink = 0;
    for (size_t at = 0; at + framing.packetSize <= size; at += framing.packetSize) {
        const TsPacket p = PacketInSlot(bytes.subspan(at, framing.packetSize), framing.syncOffset);
        if (!p.HasHeader()) continue;
        const auto payload = p.Payload();
        const PesHeader pes = ReadPesHeader(payload);
        if (pes.valid) {
            const auto es = payload.subspan(pes.esOffset);
            sink = sink + pes.pts + pes.dts + StartsWithSequenceHeader(es);
            if (const auto gop = ReadGopTimeCode(es)) sink = sink + DecodeGopTimeCode(*gop).pictures;
        }
        for (const uint16_t pid : {kPids1080.video, kPids720.video}) {
            if (const auto start = GopStartOffset(p, pid)) {
                if (const auto seq = ParseSequenceHeader(p, *start)) sink = sink + seq->frameRateCode + int64_t(seq->bytes.size());
            }
        }
        sink = sink + int64_t(AuxPayload1080(payload).size()) + int64_t(AuxData720(p).size());
        sink = sink + ProgramMapPid(p).value_or(0) + ClockPid(p).value_or(0) + CarriesClockReference(p);
    }
    return 0;
}

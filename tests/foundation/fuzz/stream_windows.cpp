// Packet framing, the stream summary's gathering, the probes and the playlist reader on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "foundation/AvchdStreamInfo.h"
#include "foundation/PlaylistDates.h"
#include "foundation/StreamProbes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::span<const uint8_t> bytes(data, size);
    TsFraming framing;
    // The gathering and clock readers need the framing found here, so they run only when it
    // succeeds. The audio, GPS, ARI and playlist readers below take the raw bytes and run on every
    // input.
    if (FrameTsPackets(bytes, framing)) {
        std::vector<uint8_t> gathered;
        size_t sps = 0;
        std::optional<uint64_t> pcr;
        // `sps` is a position in `gathered`, not in the input, so the two go to the decoder
        // together.
        if (GatherTsAvcSps(bytes, framing, gathered, sps, pcr)) {
            TsAvcStreamInfo info;
            DecodeTsAvcSpsAndSei(gathered, sps, info);
        }
        FindLastPcr(bytes, framing);
        GatherTsVideoStart(bytes, framing, 12, gathered);
    }
    int kind = 0;
    TsWindowAudioKind(bytes, kind);
    PsChunkAudioKind(bytes, kind);
    MpegAudioParams params;
    TsWindowMpegAudio(bytes, params);
    AvchdWindowHasGpsData(bytes);
    PsWindowHasAriData(bytes);
    MplsClipDate date;
    // Two clip names are looked up in the same playlist bytes.
    MplsClipDateTime(bytes, "00001", date);
    MplsClipDateTime(bytes, "00002", date);
    return 0;
}

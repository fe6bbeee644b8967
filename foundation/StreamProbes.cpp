/*
 * Answers questions about a recording from its first bytes: whether it carries the camera's ARI or
 * GPS data, and what kind of sound it has. The parsing works on byte windows in memory, transport
 * streams packet by packet and program streams in 2048-byte packs. The functions that take a file
 * handle read from the file's start and hand the bytes to that parsing. No state is kept between
 * calls, and an output parameter is meaningful only when the function returned true.
 */
#include "foundation/StreamProbes.h"

#include <cstring>

#include "foundation/Mdpm.h"

namespace {

// TsWindowMpegAudio matches these two PIDs directly instead of taking the audio PID from the
// program tables.
constexpr uint16_t kHdvAudioPid = 0x0814;
constexpr uint16_t kMpegAudioPid2 = 0x1002;
constexpr size_t kGpsGatherPackets = 12;
constexpr size_t kGpsGatherTail = 48;

// The offset is compared before the subtraction, which is unsigned and would wrap for an offset
// past the end. Callers can therefore pass an offset they have not checked and get false.
bool StartsWith(std::span<const uint8_t> b, size_t at, std::initializer_list<uint8_t> bytes)
{
    if (at > b.size() || b.size() - at < bytes.size()) return false;
    size_t i = at;
    for (uint8_t v : bytes)
        if (b[i++] != v) return false;
    return true;
}

// Offset of the first PES packet of a 2048-byte pack, past an optional system header; 0 when it
// does not fit in the pack.
size_t FirstPesOffset(std::span<const uint8_t> pack)
{
    if (pack.size() < 14) return 0;
    // The low three bits of byte 13 count the stuffing bytes after the 14-byte pack header, so the
    // next header starts at 14 to 21.
    size_t pes = 14 + (pack[13] & 7);
    if (StartsWith(pack, pes, {0x00, 0x00, 0x01, 0xBB})) {
        if (pes + 6 > pack.size()) return 0;
        // Six bytes of start code and length field, then the length itself: a header at 14 with
        // length bytes 00 12 moves pes to 14 + 6 + 18 = 38.
        pes += 6 + ((size_t(pack[pes + 4]) << 8) | pack[pes + 5]);
    }
    // Nine bytes must fit because PesPayloadOffset reads pack[pes + 8]. A real offset is at least
    // 14, which leaves 0 free to mean none.
    return pes + 9 <= pack.size() ? pes : 0;
}

// Offset of a PES packet's payload, 0 when it lies outside the pack.
size_t PesPayloadOffset(std::span<const uint8_t> pack, size_t pes)
{
    // Nine fixed header bytes plus the optional ones counted by the last of them: pes 14 with a
    // count of 5 gives 28.
    const size_t p = pes + 9 + pack[pes + 8];
    return p < pack.size() ? p : 0;
}

size_t StartCodeLength(std::span<const uint8_t> b, size_t i)
{
    if (StartsWith(b, i, {0, 0, 1})) return 3;
    if (StartsWith(b, i, {0, 0, 0, 1})) return 4;
    return 0;
}

// Bit rates in kbit/s by index 1 to 14 (ISO/IEC 11172-3 and 13818-3).
constexpr int kMpeg1Rates[3][15] = {
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448}, // Layer I
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},    // Layer II
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},     // Layer III
};
constexpr int kMpeg2Rates[2][15] = {
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256}, // Layer I
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},      // Layers II and III
};
// Sampling rates by index 0 to 2, for versions 3 (MPEG-1), 2 (MPEG-2) and 0 (MPEG-2.5).
constexpr int kSamplingRates[3][3] = {{44100, 48000, 32000}, {22050, 24000, 16000}, {11025, 12000, 8000}};

} // namespace

namespace {

// Collects the video's elementary stream from a unit start on, and counts in packets how many
// video packets were used. A further unit start replaces the bytes gathered so far while the count
// goes on. False means a packet without its sync byte; running out of window still returns true,
// so the caller must look at the count or the bytes.
bool GatherVideoStart(std::span<const uint8_t> window, const TsFraming& framing, size_t maxPackets,
                      std::vector<uint8_t>& gathered, uint16_t videoPid, size_t& packets)
{
    gathered.clear();
    packets = 0;
    for (size_t k = 0, n = framing.CountIn(window); k < n && packets < maxPackets; ++k) {
        const uint8_t* p = framing.Packet(window, k);
        if (p[0] != 0x47) return false;
        if (TsPid(p) != videoPid) continue;
        if (TsUnitStart(p)) {
            const auto es = TsPesData(p);
            gathered.assign(es.begin(), es.end());
            ++packets;
        } else if (packets > 0) {
            // Packets before the first unit start are skipped, since they continue a picture whose
            // beginning is not in the window.
            const auto pl = TsPayload(p);
            gathered.insert(gathered.end(), pl.begin(), pl.end());
            ++packets;
        }
    }
    return true;
}

// Undecided is kept apart from NotPack so that a caller reading in chunks knows whether the next
// chunk is worth reading.
enum class AriScan { Found, NotPack, Undecided };

// The whole packs of a run of them: the first with the camera's ARI data, the first that is no pack, or
// neither (the packs after them decide).
AriScan ScanPacksForAri(std::span<const uint8_t> packs)
{
    for (size_t at = 0; at + kPsPackSize <= packs.size(); at += kPsPackSize) {
        const auto pack = packs.subspan(at, kPsPackSize);
        if (!StartsWith(pack, 0, {0x00, 0x00, 0x01, 0xBA})) return AriScan::NotPack;
        const size_t pes = FirstPesOffset(pack);
        if (!pes || !StartsWith(pack, pes, {0x00, 0x00, 0x01, 0xBD})) continue;
        const size_t p = PesPayloadOffset(pack, pes);
        // The test below reads up to p + 254, so 255 payload bytes must lie in the pack; a shorter
        // payload only rules out this pack.
        if (!p || p + 255 > pack.size()) continue;
        if (pack[p] == 0xFF && std::memcmp(pack.data() + p + 1, "ARI_DATA", 8) == 0 && pack[p + 253] == 2 &&
            pack[p + 254] == 2)
            return AriScan::Found;
    }
    return AriScan::Undecided;
}

// The GPS answer of a window's first bytes, and whether more bytes after them could change it: only the
// program tables and the first video packets decide it.
bool AvchdWindowGps(std::span<const uint8_t> window, bool& decided)
{
    // Set before framing is tried, so a window that cannot be framed as transport packets is a
    // final no.
    decided = true;
    TsFraming framing;
    if (!FrameTsPackets(window, framing)) return false;
    std::vector<uint8_t> gathered;
    const AVCStreamPids pids = FindStreamPids(window, framing);
    size_t packets = 0;
    const bool synced = GatherVideoStart(window, framing, kGpsGatherPackets, gathered, pids.video, packets);
    // With the program map found, the answer is final if sync was lost or all 12 packets were
    // gathered, as later bytes would not be used. With only 9 video packets in the window, a
    // longer one could still change it.
    decided = pids.pmtFound && (!synced || packets == kGpsGatherPackets);
    if (!synced || gathered.empty()) return false;
    std::vector<uint8_t> buffer;
    size_t offset = 0, length = 0;
    if (!FindMdpmInVideoStart(gathered, kGpsGatherTail, buffer, offset, length)) return false;
    return MdpmHasGpsVersion22(std::span<const uint8_t>(buffer).subspan(offset, length));
}

} // namespace

bool PsWindowHasAriData(std::span<const uint8_t> window) { return ScanPacksForAri(window) == AriScan::Found; }

bool GatherTsVideoStart(std::span<const uint8_t> window, const TsFraming& framing, size_t maxPackets,
                        std::vector<uint8_t>& gathered, uint16_t videoPid)
{
    // The packet count matters only to AvchdWindowGps and is dropped here.
    size_t packets = 0;
    return GatherVideoStart(window, framing, maxPackets, gathered, videoPid, packets);
}

bool FindMdpmInVideoStart(std::span<const uint8_t> gathered, size_t tail, std::vector<uint8_t>& buffer,
                          size_t& offset, size_t& length)
{
    // No start code is looked for in the last tail bytes: 1000 bytes with a tail of 48 are
    // searched at positions 0 to 951. Input no longer than the tail gives 0, so the loop does not
    // run and the subtraction cannot wrap.
    const size_t end = gathered.size() > tail ? gathered.size() - tail : 0;
    size_t pos = 0;
    while (pos < end) {
        const size_t sc = StartCodeLength(gathered, pos);
        if (!sc) {
            ++pos;
            continue;
        }
        if (pos + sc >= gathered.size()) return false;
        const int type = gathered[pos + sc] & 0x1F;
        // H.264 parameter sets (7, 8) and access unit delimiters (9) may precede the SEI. Only the
        // start code and type byte are stepped over; the search then runs byte by byte to the next
        // start code.
        if (type == 7 || type == 8 || type == 9) {
            pos += sc + 1;
        } else if (type == 6) {
            const uint8_t* cursor = gathered.data() + pos;
            if (FindMdpmInSei(gathered.size() - pos, cursor, buffer, offset, length)) return true;
            const size_t next = size_t(cursor - gathered.data());
            // Goes on from where FindMdpmInSei left the cursor, or one byte further if it did not
            // advance, so that the loop always ends.
            pos = next > pos ? next : pos + 1;
        } else {
            // Any other unit type ends the search: a byte of 0x65, for example, gives type 5, a
            // picture slice.
            return false;
        }
    }
    return false;
}

bool AvchdWindowHasGpsData(std::span<const uint8_t> window)
{
    bool decided = false;
    return AvchdWindowGps(window, decided);
}

bool TsWindowAudioKind(std::span<const uint8_t> window, int& kind)
{
    TsFraming framing;
    if (!FrameTsPackets(window, framing)) return false;
    const uint16_t audio = FindStreamPids(window, framing).audio;
    for (size_t k = 0, n = framing.CountIn(window); k < n; ++k) {
        const uint8_t* p = framing.Packet(window, k);
        if (p[0] != 0x47) return false;
        // Only the first unit start on the audio PID is examined; if its payload matches neither
        // signature below, the answer is false without trying later units.
        if (TsPid(p) != audio || !TsUnitStart(p)) continue;
        const auto es = TsPesData(p);
        if (StartsWith(es, 0, {0x0B, 0x77})) {
            kind = kAudioKindAc3;
            return true;
        }
        // An LPCM frame header announcing 960 bytes: 5 ms of 48 kHz 16-bit stereo.
        if (StartsWith(es, 0, {0x03, 0xC0})) {
            kind = kAudioKindLpcm;
            return true;
        }
        return false;
    }
    return false;
}

bool PsChunkAudioKind(std::span<const uint8_t> chunk, int& kind)
{
    for (size_t at = 0; at + kPsPackSize <= chunk.size(); at += kPsPackSize) {
        const auto pack = chunk.subspan(at, kPsPackSize);
        const size_t pes = FirstPesOffset(pack);
        if (!pes) continue;
        if (StartsWith(pack, pes, {0x00, 0x00, 0x01, 0xBD})) {
            const size_t p = PesPayloadOffset(pack, pes);
            if (!p || p + 4 > pack.size()) continue;
            // The byte after the substream number and the 16-bit value following it must both be
            // nonzero; otherwise the pack does not count and the next one is tried.
            const bool frames = pack[p + 1] != 0 && (pack[p + 2] != 0 || pack[p + 3] != 0);
            if (pack[p] == 0x80 && frames) {
                kind = kAudioKindAc3;
                return true;
            }
            if (pack[p] == 0xA0 && frames) {
                kind = kAudioKindLpcm;
                return true;
            }
        } else if (StartsWith(pack, pes, {0x00, 0x00, 0x01, 0xC0})) {
            // The stream number alone decides here; the payload is not looked at.
            kind = kAudioKindMpeg;
            return true;
        }
    }
    return false;
}

// Needs the four header bytes and the 11 set sync bits. Reserved or free-format fields do not make
// it fail: they leave bitRate or samplingRate at 0, so a caller must allow for 0 after a true
// result.
bool DecodeMpegAudioHeader(std::span<const uint8_t> h, MpegAudioParams& params)
{
    if (h.size() < 4 || h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return false;
    params.version = (h[1] >> 3) & 3;
    params.layer = (h[1] >> 1) & 3;
    const int rateIndex = h[2] >> 4;
    params.bitRate = 0;
    if (rateIndex != 0 && rateIndex != 15 && params.layer != 0 && params.version != 1) {
        // The layer field counts down (3 is Layer I), hence 3 - layer as the row. For FF FD C4,
        // version 3 and layer 2 select row 1, and rate index 12 gives 256 kbit/s; the sampling
        // index 1 gives 48000 Hz.
        if (params.version == 3)
            params.bitRate = kMpeg1Rates[3 - params.layer][rateIndex];
        else
            params.bitRate = kMpeg2Rates[params.layer == 3 ? 0 : 1][rateIndex];
    }
    const int srIndex = (h[2] >> 2) & 3;
    params.samplingRate = 0;
    if (srIndex != 3 && params.version != 1) {
        const int row = params.version == 3 ? 0 : params.version == 2 ? 1 : 2;
        params.samplingRate = kSamplingRates[row][srIndex];
    }
    // Mode 3 is single channel; the other three modes all carry two.
    params.channels = (h[3] >> 6) == 3 ? 1 : 2;
    return true;
}

bool TsWindowMpegAudio(std::span<const uint8_t> window, MpegAudioParams& params)
{
    TsFraming framing;
    if (!FrameTsPackets(window, framing)) return false;
    for (size_t k = 0, n = framing.CountIn(window); k < n; ++k) {
        const uint8_t* p = framing.Packet(window, k);
        if (p[0] != 0x47) return false;
        const uint16_t pid = TsPid(p);
        if ((pid != kHdvAudioPid && pid != kMpegAudioPid2) || !TsUnitStart(p)) continue;
        // The first unit start on either PID settles the result, even when its payload is no MPEG
        // audio header.
        return DecodeMpegAudioHeader(TsPesData(p), params);
    }
    return false;
}

// The probes below read the window a little at a time and stop once it is decided: a fresh buffer the
// size of the whole window costs a page fault per page, which made them a large part of opening a file.
constexpr size_t kProbeChunk = 64 * 1024;

bool IsPsWithAriData(FileHandle file)
{
    const int64_t size = FileSizeOf(file);
    if (size < int64_t(kAriSmallestFile)) return false;
    if (SeekFile(FILE_BEGIN, file, 0) != 0) return false;
    // Chunks of whole packs keep every scan starting on a pack boundary: 64 KiB holds 32 packs. A
    // size that split a pack would make the next chunk look like no pack.
    static_assert(kProbeChunk % kPsPackSize == 0 && kAriWindowSize % kProbeChunk == 0);
    std::vector<uint8_t> chunk(kProbeChunk);
    for (size_t done = 0; done < kAriWindowSize; done += chunk.size()) {
        const DWORD read = ReadFileBytes(chunk.data(), file, DWORD(chunk.size()));
        // Only the bytes just read are scanned, because the reused buffer may still hold the
        // previous chunk behind them.
        const AriScan scan = ScanPacksForAri(std::span<const uint8_t>(chunk).first(read));
        if (scan != AriScan::Undecided) return scan == AriScan::Found;
        if (read < chunk.size()) return false;
    }
    return false;
}

bool IsAvchdWithGpsData(FileHandle file)
{
    const int64_t size = FileSizeOf(file);
    if (size < int64_t(kGpsSmallestFile)) return false;
    std::vector<uint8_t> window;
    if (!ReadFromStart(file, kProbeChunk, window)) return false;
    // The short window is tried only for files of at least kGpsSmallestRead bytes, the minimum the
    // full read below also demands, so the shortcut accepts no file that the full read would
    // reject for its size.
    if (window.size() == kProbeChunk && size >= int64_t(kGpsSmallestRead)) {
        bool decided = false;
        const bool gps = AvchdWindowGps(window, decided);
        if (decided) return gps;
    }
    if (!ReadFromStart(file, kTsAvcWindowSize, window) || window.size() < kGpsSmallestRead) return false;
    return AvchdWindowHasGpsData(window);
}

bool ProbeTsAudioKind(FileHandle file, int& kind)
{
    std::vector<uint8_t> window;
    return ReadFromStart(file, kTsAudioWindowSize, window) && TsWindowAudioKind(window, kind);
}

bool ProbePsAudioKind(FileHandle file, int& kind)
{
    if (SeekFile(FILE_BEGIN, file, 0) != 0) return false;
    std::vector<uint8_t> chunk(kPsAudioChunkSize);
    for (int i = 0; i < kPsAudioChunks; ++i) {
        const DWORD read = ReadFileBytes(chunk.data(), file, DWORD(chunk.size()));
        // A short chunk is still examined, and only an empty read ends the search early. Whichever
        // chunk first shows a known kind decides.
        if (read == 0) return false;
        if (PsChunkAudioKind(std::span<const uint8_t>(chunk).first(read), kind)) return true;
    }
    return false;
}

bool ProbeTsMpegAudio(FileHandle file, MpegAudioParams& params)
{
    std::vector<uint8_t> window;
    return ReadFromStart(file, kTsAudioWindowSize, window) && TsWindowMpegAudio(window, params);
}

/*
 * Decodes transport packet payloads down to picture types, time stamps, sequence timing and audio
 * formats, and rewrites time stamps in place. ReadPesHeader finds the stamps and the start of the
 * elementary bytes; IsIFrameStartPacket hands those bytes to AccessUnitPictureType, while
 * ShiftPesTimes uses the stamp offsets for writing. The parsers check lengths before reading and
 * report failure by their return value. Only CAVCJoinedClock keeps state between calls: the last
 * anchor and the running offset.
 */
#include "avchd/AVCPackets.h"

#include <cstdlib>
#include <vector>

#include "foundation/BitReader.h"
#include "foundation/H264ParamSets.h"

namespace {

// LPCM channel assignments 0 to 15 (AVCHD audio header, high nibble of its third byte).
constexpr int kLpcmChannels[16] = {0, 1, 0, 2, 2, 3, 4, 4, 5, 6, 7, 8, 0, 0, 0, 0};
// AC-3 channels by acmod (A/52 table 5.8), before the LFE channel.
constexpr int kAc3Channels[8] = {2, 1, 2, 3, 3, 4, 4, 5};
// Indexed by fscod; the reserved code 3 gives a rate of 0.
constexpr int kAc3Rates[4] = {48000, 44100, 32000, 0};

// The picture type of a slice from its header (the bytes after the NAL header byte).
std::optional<int> SliceType(std::span<const uint8_t> header)
{
    BitReader r = BitReader::Start(header, true);
    BitReader::ReadUE(r); // first_mb_in_slice
    const int type = BitReader::ReadUE(r);
    if (r.overrun || type < 0 || type > 9) return std::nullopt;
    switch (type % 5) {
    case 0:
    case 3: return kPicP; // P, SP
    case 1: return kPicB;
    default: return kPicI; // I, SI
    }
}

} // namespace

bool DetectPacketSize(std::span<const uint8_t> head, AVCPacketLayout& layout)
{
    TsFraming framing;
    if (!FrameTsPackets(head, framing)) return false;
    const int size = int(framing.packetLength);
    const int prefix = size - int(kTsPacketSize);
    // The packet begins at its prefix, ahead of the sync byte. With 192-byte packets a first sync
    // at 2 gives 2 - 4 = -2, moved on below to 190, where the next prefix begins.
    int64_t offset = int64_t(framing.firstSync) - prefix;
    // A sync byte before the end of the first prefix: that packet is not whole; start at the next one.
    if (offset < 0) offset += size;
    layout.packetSize = size;
    layout.prefix = prefix;
    layout.startOffset = offset;
    return true;
}

size_t StartCodeAt(std::span<const uint8_t> b, size_t i)
{
    if (i + 3 <= b.size() && b[i] == 0 && b[i + 1] == 0) {
        if (b[i + 2] == 1) return 3;
        if (i + 4 <= b.size() && b[i + 2] == 0 && b[i + 3] == 1) return 4;
    }
    return 0;
}

size_t FindStartCode(std::span<const uint8_t> b, size_t from)
{
    for (size_t i = from; i + 3 <= b.size(); ++i) {
        // Both start code forms begin with a zero byte. For the four-byte form the index of its
        // first zero is returned, so callers add StartCodeAt's length to reach the NAL header.
        if (b[i] != 0) continue;
        if (StartCodeAt(b, i)) return i;
    }
    return b.size();
}

std::optional<int> AccessUnitPictureType(std::span<const uint8_t> es)
{
    // Six bytes cover the start code, the delimiter's NAL header and the byte whose top three bits
    // hold the picture type.
    if (es.size() < 6 || es[0] != 0 || es[1] != 0 || es[2] != 0 || es[3] != 1 || (es[4] & 0x1F) != kNalAud)
        return std::nullopt;
    const int coded = es[5] >> 5;
    if (coded <= kPicB) return coded;
    // The delimiter allows every slice type: the slices say which picture this is.
    size_t pos = FindStartCode(es, 5);
    while (pos < es.size()) {
        const size_t header = pos + StartCodeAt(es, pos);
        if (header >= es.size()) break;
        const int type = es[header] & 0x1F;
        const size_t next = FindStartCode(es, header + 1);
        if (type == kNalSps || type == kNalSliceIdr) return kPicI;
        if (type == kNalSliceNonIdr) {
            // The slice is bounded by the next start code. Only the first slice is consulted; if
            // its header cannot be read, the delimiter's value is returned.
            if (auto t = SliceType(es.subspan(header + 1, next - header - 1))) return *t;
            break;
        }
        pos = next;
    }
    return coded;
}

bool ReadPesHeader(std::span<const uint8_t> pl, PesHeader& h)
{
    h = PesHeader{};
    if (pl.size() < 9 || pl[0] != 0 || pl[1] != 0 || pl[2] != 1) return false;
    const size_t length = pl[8];
    if (9 + length > pl.size()) return false;
    const uint8_t flags = pl[7] >> 6;
    // Flag value 2 announces a PTS alone and 3 a PTS and a DTS. A header too short for an
    // announced stamp leaves it unset but is still accepted.
    if ((flags & 2) && length >= 5) {
        h.ptsAt = 9;
        h.pts = ReadPesTime(pl.data() + 9);
        if (flags == 3 && length >= 10) {
            h.dtsAt = 14;
            h.dts = ReadPesTime(pl.data() + 14);
        }
    }
    // This may equal the payload size, which leaves the caller an empty run of elementary bytes.
    h.dataAt = 9 + length;
    return true;
}

uint64_t ReadPesTime(const uint8_t* b)
{
    // The 33 bits are stored as groups of 3, 15 and 15, each followed by a marker bit that the
    // shifts drop.
    return (uint64_t((b[0] >> 1) & 7) << 30) | (uint64_t(b[1]) << 22) | (uint64_t(b[2] >> 1) << 15) |
           (uint64_t(b[3]) << 7) | uint64_t(b[4] >> 1);
}

void WritePesTime(uint8_t* b, uint64_t v)
{
    // Reducing here lets ShiftPesTimes pass sums that overflow or, with a negative offset, wrap
    // below zero.
    v &= (uint64_t{1} << 33) - 1;
    b[0] = uint8_t((b[0] & 0xF0) | ((v >> 29) & 0x0E) | 1);
    b[1] = uint8_t(v >> 22);
    b[2] = uint8_t(((v >> 14) & 0xFE) | 1);
    b[3] = uint8_t(v >> 7);
    b[4] = uint8_t(((v << 1) & 0xFE) | 1);
}

void ShiftPesTimes(uint8_t* p, int64_t offset)
{
    const std::span<const uint8_t> pl = TsPayload(p);
    PesHeader h;
    if (pl.empty() || !ReadPesHeader(pl, h)) return;
    // The payload span is read-only, so the same position is derived again from the writable
    // packet pointer.
    uint8_t* base = p + (pl.data() - p);
    if (h.pts) WritePesTime(base + h.ptsAt, *h.pts + uint64_t(offset));
    if (h.dts) WritePesTime(base + h.dtsAt, *h.dts + uint64_t(offset));
}

int64_t PesTimeDifference(uint64_t a, uint64_t b)
{
    int64_t d = int64_t((a - b) & ((uint64_t{1} << 33) - 1));
    // Differences of half the clock range or more count as negative: 5 - 15 gives 2^33 - 10 after
    // masking, which becomes -10.
    if (d >= (int64_t{1} << 32)) d -= int64_t{1} << 33;
    return d;
}

bool CAVCJoinedClock::StartsRecording(uint64_t pts, int64_t frameDuration) const
{
    // The first picture has nothing to be compared with and never starts a recording. At 3600
    // ticks a frame, a gap of exactly 10800 still continues the old one.
    return m_last && std::llabs(*m_last - (int64_t(pts) + m_offset)) > 3 * frameDuration;
}

void CAVCJoinedClock::Anchor(uint64_t pts, int64_t frameDuration, int64_t after)
{
    // With the last anchor at 900000, a PTS of 90000, no offset yet and `after` 3600, the offset
    // becomes 813600 and the new anchor 903600. The old anchor is needed here, so it is replaced
    // only afterwards.
    if (StartsRecording(pts, frameDuration)) m_offset += *m_last + after - (int64_t(pts) + m_offset);
    m_last = int64_t(pts) + m_offset;
}

bool IsIFrameStartPacket(const uint8_t* p, uint16_t videoPid)
{
    if (TsPid(p) != videoPid || !TsUnitStart(p)) return false;
    const std::span<const uint8_t> pl = TsPayload(p);
    PesHeader h;
    if (!ReadPesHeader(pl, h)) return false;
    const auto type = AccessUnitPictureType(pl.subspan(h.dataAt));
    return type && *type == kPicI;
}

bool ParseSpsTiming(std::span<const uint8_t> afterHeader, SpsTiming& t)
{
    std::vector<uint8_t> rbsp(afterHeader.size());
    // Removing escape bytes never lengthens the data, so a buffer of the input's size is enough.
    rbsp.resize(RemoveEmulationPrevention(afterHeader.data(), afterHeader.size(), rbsp.data()));
    AvcSpsTiming s;
    if (!ReadAvcSpsTiming(rbsp, s)) return false;
    // These fields are filled before the timing test, so they hold even when the result is false.
    t.scanKind = s.scan;
    t.sarNum = s.sarNum;
    t.sarDen = s.sarDen;
    t.picStructPresent = s.picStructPresent;
    // A time scale of 0 would make every frame last for ever: such a set has no usable timing.
    if (!s.timingPresent || s.timeScale <= 0) return false;
    t.timeScale = s.timeScale;
    t.tickCount = s.twoTicks > 0 ? s.twoTicks : 1;
    return true;
}

bool ParseAc3Header(std::span<const uint8_t> es, AVCAudioFormat& f)
{
    if (es.size() < 7 || es[0] != 0x0B || es[1] != 0x77) return false;
    // Skips the sync word and the two-byte checksum.
    BitReader r = BitReader::Start(es.subspan(4), false);
    const int fscod = int(BitReader::ReadBits(2, r));
    BitReader::ReadBits(6, r); // frmsizecod
    BitReader::ReadBits(5, r); // bsid
    BitReader::ReadBits(3, r); // bsmod
    const int acmod = int(BitReader::ReadBits(3, r));
    // The optional fields must be stepped over exactly to reach lfeon. With acmod 7 both mix
    // levels are present, and 5 channels plus the LFE channel give 6.
    if ((acmod & 1) && acmod != 1) BitReader::ReadBits(2, r); // cmixlev
    if (acmod & 4) BitReader::ReadBits(2, r);                 // surmixlev
    if (acmod == 2) BitReader::ReadBits(2, r);                // dsurmod
    const int lfeon = int(BitReader::ReadBits(1, r));
    // The format is written only after this test, so a truncated header leaves it untouched.
    if (r.overrun) return false;
    f.kind = 3;
    f.sampleRate = kAc3Rates[fscod];
    f.channels = kAc3Channels[acmod] + lfeon;
    f.bitsPerSample = 0;
    return true;
}

bool ParseLpcmHeader(std::span<const uint8_t> es, AVCAudioFormat& f)
{
    if (es.size() < 4) return false;
    static constexpr int kRates[16] = {0, 48000, 0, 0, 96000, 192000};
    static constexpr int kBits[4] = {0, 16, 20, 24};
    f.kind = 5;
    // A third byte of 0x31 means assignment 3 and rate code 1: 2 channels at 48000 Hz. Codes
    // without an entry give 0.
    f.channels = kLpcmChannels[es[2] >> 4];
    f.sampleRate = kRates[es[2] & 0x0F];
    f.bitsPerSample = kBits[es[3] >> 6];
    return true;
}

bool ReadAudioHeader(std::span<const uint8_t> es, AVCAudioFormat& f)
{
    if (es.size() >= 2 && es[0] == 0x0B && es[1] == 0x77) return ParseAc3Header(es, f);
    if (es.size() >= 2 && es[0] == 0x03 && es[1] == 0xC0) return ParseLpcmHeader(es, f);
    return false;
}

/*
 * Takes apart and edits the byte structures of a transport stream: packet framing, PES headers,
 * sequence and GOP headers, program tables, frame packs, and the fixed header of a metadata
 * sample. No state is kept between calls. A typical path goes from a slot to its packet, on to the
 * payload and its PES header, and from there to a start code. Readers that take a span or packet
 * answer short input with an empty or invalid result, while those that take a bare pointer rely on
 * the caller for enough bytes.
 */
#include "hdv/M2TStream.h"

#include <algorithm>

namespace hdv {

namespace {

bool StartCodeAt(std::span<const uint8_t> b, size_t at, uint8_t code)
{
    // The size test comes first, so callers may scan to a fixed limit without checking how long
    // their data is.
    return at + 4 <= b.size() && b[at] == 0 && b[at + 1] == 0 && b[at + 2] == 1 && b[at + 3] == code;
}

// 1080 reader: only code 3 has a duration of its own.
constexpr int32_t k1080Durations[9] = {3003, 3003, 3003, 3600, 3003, 3003, 3003, 3003, 3003};
// Ticks of the 90 kHz clock per picture, by MPEG-2 frame rate code. Code 4 is 30000/1001 pictures
// a second, so 3003; codes 1 and 7 come to 3753.75 and 1501.5 and are cut to whole ticks.
constexpr int32_t k720Durations[9] = {0, 3753, 3750, 3600, 3003, 3000, 1800, 1501, 1500};

} // namespace

size_t TsPacket::PayloadOffset() const
{
    // An adaptation field adds its length byte and that many bytes more: length 7 puts the payload
    // at 5 + 7 = 12. If the length byte itself is missing, 0xFF gives 260, which is past the end,
    // so Payload returns nothing.
    return HasAdaptationField() ? size_t(5) + (bytes.size() > 4 ? bytes[4] : 0xFF) : size_t(4);
}

std::span<const uint8_t> TsPacket::Payload() const
{
    if (!HasHeader()) return {};
    const size_t off = PayloadOffset();
    if (off >= bytes.size()) return {};
    return bytes.subspan(off);
}

TsPacket PacketInSlot(std::span<const uint8_t> slot, uint32_t syncOffset)
{
    if (syncOffset >= slot.size()) return {};
    const size_t n = std::min<size_t>(slot.size() - syncOffset, kTsPacketSize);
    return TsPacket{slot.subspan(syncOffset, n)};
}

int64_t ReadTimeStamp(const uint8_t* p)
{
    // The 33 bits come in parts of 3, 15 and 15, each followed by a marker bit that the shifts
    // drop. The bytes 21 00 05 BF 21 give 65536 + 24448 + 16 = 90000, one second.
    return (int64_t((p[0] >> 1) & 7) << 30) | (int64_t(p[1]) << 22) | (int64_t(p[2] >> 1) << 15) |
           (int64_t(p[3]) << 7) | int64_t(p[4] >> 1);
}

PesHeader ReadPesHeader(std::span<const uint8_t> payload)
{
    PesHeader h;
    if (payload.size() < 9) return h;
    const int flags = payload[7] >> 6;
    const size_t es = size_t(9) + payload[8];
    // A time stamp takes five bytes: the PTS fills bytes 9 to 13 and the DTS 14 to 18, hence the
    // sizes 14 and 19.
    if ((flags & 2) && payload.size() < 14) return h;
    if (flags == 3 && payload.size() < 19) return h;
    if (es > payload.size()) return h;
    h.valid = true;
    h.esOffset = es;
    if (flags & 2) {
        h.hasPts = true;
        h.pts = ReadTimeStamp(payload.data() + 9);
    }
    if (flags == 3) {
        h.hasDts = true;
        h.dts = ReadTimeStamp(payload.data() + 14);
    }
    return h;
}

bool StartsWithSequenceHeader(std::span<const uint8_t> es)
{
    for (size_t i = 0; i < 16; ++i)
        if (StartCodeAt(es, i, 0xB3)) return true;
    return false;
}

std::optional<size_t> GopStartOffset(const TsPacket& packet, uint16_t videoPid)
{
    if (!packet.HasHeader() || packet.Pid() != videoPid || !packet.PayloadUnitStart()) return std::nullopt;
    const auto payload = packet.Payload();
    const PesHeader pes = ReadPesHeader(payload);
    if (!pes.valid) return std::nullopt;
    // Counted from the packet's start, as is the limit of 48. With the payload at 4 and a 19-byte
    // PES header, the search runs from 23 to 47.
    const size_t es = packet.PayloadOffset() + pes.esOffset;
    if (es >= 48) return std::nullopt;
    for (size_t at = es; at < 48; ++at)
        if (StartCodeAt(packet.bytes, at, 0xB3)) return at;
    return std::nullopt;
}

std::optional<SequenceHeaderInfo> ParseSequenceHeader(const TsPacket& packet, size_t at)
{
    const auto b = packet.bytes;
    if (!StartCodeAt(b, at, 0xB3) || at + 8 > b.size()) return std::nullopt;
    SequenceHeaderInfo info;
    info.frameRateCode = b[at + 7] & 0x0F;
    // A sequence header is at least 12 bytes long, and the extension searched for takes 10. With
    // the header at 30 and the extension at 42, the copy spans 42 + 10 - 30 = 22 bytes. Without an
    // extension the frame rate code is still returned.
    for (size_t s = at + 12; s < 179; ++s) {
        if (StartCodeAt(b, s, 0xB5) && s + 10 <= b.size()) {
            info.bytes = b.subspan(at, s + 10 - at);
            break;
        }
    }
    return info;
}

std::optional<uint32_t> ReadGopTimeCode(std::span<const uint8_t> es)
{
    // 16 stands for "not found", as the loop below tries only offsets 0 to 15.
    size_t seq = 16;
    for (size_t i = 0; i < 16; ++i) {
        if (StartCodeAt(es, i, 0xB3)) {
            seq = i;
            break;
        }
    }
    if (seq == 16) return std::nullopt;
    for (size_t s = seq + 12; s < 179; ++s) {
        if (StartCodeAt(es, s, 0xB8) && s + 8 <= es.size())
            return (uint32_t(es[s + 4]) << 24) | (uint32_t(es[s + 5]) << 16) | (uint32_t(es[s + 6]) << 8) |
                   uint32_t(es[s + 7]);
    }
    return std::nullopt;
}

GopTimeCode DecodeGopTimeCode(uint32_t v)
{
    // 0x04286240 decodes to 01:02:03, picture 4, closed GOP. Bit 19, between minutes and seconds,
    // is a marker and is skipped.
    GopTimeCode g;
    g.dropFrame = (v >> 31) & 1;
    g.hours = int((v >> 26) & 0x1F);
    g.minutes = int((v >> 20) & 0x3F);
    g.seconds = int((v >> 13) & 0x3F);
    g.pictures = int((v >> 7) & 0x3F);
    g.closedGop = (v >> 6) & 1;
    g.brokenLink = (v >> 5) & 1;
    return g;
}

// A code outside the table gets 3003 here but 0 from FrameDuration720, so callers of the latter
// have to expect a zero duration.
int32_t FrameDuration1080(int code) { return code >= 0 && code <= 8 ? k1080Durations[code] : 3003; }

int32_t FrameDuration720(int code) { return code >= 1 && code <= 8 ? k720Durations[code] : 0; }

std::optional<PacketFraming> DetectPacketSize(std::span<const uint8_t> b)
{
    if (b.size() < kFirstReadBytes) return std::nullopt;
    b = b.first(kFirstReadBytes);
    if (b[0] == 0x47 && b[188] == 0x47 && b[376] == 0x47 && b[564] == 0x47) return PacketFraming{188, 0};
    if (b[4] == 0x47 && b[196] == 0x47 && b[388] == 0x47 && b[580] == 0x47) return PacketFraming{192, 4};
    // Other layouts need eleven sync bytes at equal distance, and the lowest offset wins, then the
    // shortest distance. The furthest byte looked at is 187 + 10 * 375 = 3937, so kFirstReadBytes
    // has to be larger than that.
    for (uint32_t s = 0; s < 188; ++s) {
        if (b[s] != 0x47) continue;
        for (uint32_t len = 188; len < 376; ++len) {
            bool all = true;
            for (uint32_t k = 1; k <= 10 && all; ++k) all = b[s + k * len] == 0x47;
            if (all) return PacketFraming{len, s};
        }
    }
    return std::nullopt;
}

const char* M2TLoadReasonText(int32_t reason)
{
    switch (reason) {
    case 1: return "the file cannot be opened";
    case 2: return "the file is too short";
    case 3: return "no transport packets at its start";
    case 4: return "its start cannot be read";
    case 5:
    case 7:
    case 9: return "not enough memory";
    case 6: return "no sequence header with a GOP start";
    case 8: return "no last GOP start near its end";
    default: return "unknown";
    }
}

std::span<const uint8_t> SectionIn(const TsPacket& packet, uint8_t tableId)
{
    if (!packet.HasHeader() || !packet.PayloadUnitStart() || !(packet.bytes[3] & 0x10)) return {};
    const auto payload = packet.Payload();
    if (payload.empty()) return {};
    // The payload's first byte tells how many bytes to skip before the section starts.
    const size_t at = 1 + size_t(payload[0]);
    if (at + 3 > payload.size() || payload[at] != tableId) return {};
    // The 12-bit length counts what follows its own field: B0 0D means 3 + 13 = 16 bytes. A
    // section that runs on into another packet is refused below.
    const size_t length = 3 + (size_t(payload[at + 1] & 0x0F) << 8 | payload[at + 2]);
    if (length > payload.size() - at) return {};
    return payload.subspan(at, length);
}

std::optional<uint16_t> ProgramMapPid(const TsPacket& pat)
{
    const auto s = SectionIn(pat, 0x00);
    // Programs from byte 8 to the CRC: number (2 bytes), PID (13 bits).
    for (size_t i = 8; s.size() >= 4 && i + 4 <= s.size() - 4; i += 4) {
        const uint16_t number = uint16_t(s[i] << 8 | s[i + 1]);
        // Number 0 marks the network entry, not a program. The entry 00 01 E1 00 is program 1 with
        // its map at PID 0x100.
        if (number != 0) return uint16_t((s[i + 2] & 0x1F) << 8 | s[i + 3]);
    }
    return std::nullopt;
}

std::optional<uint16_t> ClockPid(const TsPacket& pmt)
{
    const auto s = SectionIn(pmt, 0x02);
    if (s.size() < 12) return std::nullopt;
    return uint16_t((s[8] & 0x1F) << 8 | s[9]);
}

bool CarriesClockReference(const TsPacket& packet)
{
    const auto& b = packet.bytes;
    // A field length of 7 covers the flags byte and the six clock bytes.
    return packet.HasHeader() && packet.HasAdaptationField() && b.size() >= 11 && b[4] >= 7 && (b[5] & 0x10);
}

std::span<const uint8_t> AuxPayload1080(std::span<const uint8_t> payload)
{
    if (payload.size() < 6) return {};
    // A declared length past the packet's end is cut to what is there: 300 in a 184-byte payload
    // yields 178 bytes.
    const size_t n = (size_t(payload[4]) << 8) | payload[5];
    return payload.subspan(6, std::min(n, payload.size() - 6));
}

std::optional<size_t> FindFramePack(std::span<const uint8_t> data)
{
    std::optional<size_t> found;
    WalkPackList(data, [&](uint8_t id, std::span<const uint8_t> pack) {
        if (id == 0x44 && pack.size() >= kFramePackSize) {
            found = size_t(pack.data() - data.data());
            return false;
        }
        return true;
    });
    return found;
}

int64_t FramePackTime(const uint8_t* b)
{
    return int64_t(b[10]) | (int64_t(b[11]) << 8) | (int64_t(b[12]) << 16) | (int64_t(b[13]) << 24) |
           (int64_t(b[14] & 1) << 32);
}

void SetFramePackTime(uint8_t* b, int64_t v)
{
    v &= kTimeStampMask;
    b[10] = uint8_t(v);
    b[11] = uint8_t(v >> 8);
    b[12] = uint8_t(v >> 16);
    b[13] = uint8_t(v >> 24);
    // Bit 32 shares this byte with seven other bits, which keep their values.
    b[14] = uint8_t((b[14] & 0xFE) | ((v >> 32) & 1));
}

int32_t FramePackRate(const uint8_t* b) { return (b[21] & 0x0F) == 4 ? ((b[31] & 0x40) ? 4 : 3) : 2; }

TimecodeDigits ReadTimecodeBytes(const uint8_t* d)
{
    TimecodeDigits t;
    // Packed decimal with flags in the top bits: 0x69 is 29 frames with the drop-frame bit set.
    t.frames = ((d[0] >> 4) & 3) * 10 + (d[0] & 0x0F);
    t.dropFrame = (d[0] & 0x40) != 0;
    t.seconds = ((d[1] >> 4) & 7) * 10 + (d[1] & 0x0F);
    t.minutes = ((d[2] >> 4) & 7) * 10 + (d[2] & 0x0F);
    t.hours = ((d[3] >> 4) & 3) * 10 + (d[3] & 0x0F);
    return t;
}

void WriteTimecodeBytes(uint8_t* d, int hours, int minutes, int seconds, int frames)
{
    auto bcd = [](int v) { return uint8_t(((v / 10) << 4) | (v % 10)); };
    // The flag bits already in the buffer are kept, so it must hold valid bytes beforehand: 29
    // frames written over 0x40 give 0x69.
    d[0] = uint8_t((d[0] & 0xC0) | (bcd(frames) & 0x3F));
    d[1] = uint8_t((d[1] & 0x80) | (bcd(seconds) & 0x7F));
    d[2] = uint8_t((d[2] & 0x80) | (bcd(minutes) & 0x7F));
    d[3] = uint8_t((d[3] & 0xC0) | (bcd(hours) & 0x3F));
}

std::span<const uint8_t> AuxData720(const TsPacket& packet)
{
    const auto b = packet.bytes;
    if (b.size() < 8) return {};
    const size_t n = b[6];
    return b.subspan(7, std::min(n, b.size() - 7));
}

// The test for less than 5 keeps the unsigned subtraction from wrapping round; a length of 30
// gives 5 packs.
size_t PackCount720(size_t length) { return length < 5 ? 0 : (length - 5) / 5; }

namespace {
void Put32(uint8_t* p, uint32_t v)
{
    // Bytewise, low byte first, so the result depends neither on the machine's byte order nor on
    // alignment; the header's 32-bit fields start at odd offsets.
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void Put64(uint8_t* p, uint64_t v)
{
    for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint32_t Get32(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
uint64_t Get64(const uint8_t* p) { return uint64_t(Get32(p)) | (uint64_t(Get32(p + 4)) << 32); }
} // namespace

void WriteMetaHeader(const M2TMetaSample& s, uint8_t* o)
{
    // The offsets have to match those in ReadMetaHeader. The last field starts at 49 and takes
    // four bytes, so both buffers need at least 53.
    Put64(o + 0, s.FramePts);
    Put64(o + 8, s.FramePos);
    Put64(o + 16, s.AuxPos);
    o[24] = s.Reserved24;
    Put32(o + 25, s.CopyIndex);
    Put32(o + 29, s.MpegRateCode);
    Put32(o + 33, s.PictureType);
    Put32(o + 37, s.NoData);
    Put32(o + 41, s.ClosedGop);
    Put32(o + 45, s.Reserved45);
    Put32(o + 49, s.AuxLength);
}

M2TMetaSample ReadMetaHeader(const uint8_t* i)
{
    M2TMetaSample s;
    s.FramePts = Get64(i + 0);
    s.FramePos = Get64(i + 8);
    s.AuxPos = Get64(i + 16);
    s.Reserved24 = i[24];
    s.CopyIndex = Get32(i + 25);
    s.MpegRateCode = Get32(i + 29);
    s.PictureType = Get32(i + 33);
    s.NoData = Get32(i + 37);
    s.ClosedGop = Get32(i + 41);
    s.Reserved45 = Get32(i + 45);
    s.AuxLength = Get32(i + 49);
    return s;
}

} // namespace hdv

/*
 * Collects picture format, camera time zone, editor data and duration from an HDV transport
 * stream. ReadM2TProperties detects the packet layout, passes twice over the start of the file
 * (first for a clock reference, then for the contents) and reads a tail of up to the same size for
 * the last clock. The scanner keeps the sequence header's values apart from those of the camera's
 * frame pack, and Finish copies them over only when no frame pack was seen. Finish must therefore
 * run after the last packet and before the result is taken.
 */
#include "app/properties/M2TPropScan.h"

#include <algorithm>

#include "app/properties/PropTsPacket.h"

namespace props {

namespace {

// 13 bits: bytes 0x41 0x34 give 0x134, the 0x40 of the first byte being the unit start flag.
uint16_t Pid(const uint8_t* p) { return uint16_t(((p[1] & 0x1F) << 8) | p[2]); }
bool UnitStart(const uint8_t* p) { return (p[1] & 0x40) != 0; }
// The 33-bit base of a clock reference at bytes 6 to 10.
uint64_t PcrBase(const uint8_t* p)
{
    // 8 + 8 + 8 + 8 + 1 bits, in ticks of 90 kHz; the finer extension that follows is not used.
    return (uint64_t(p[6]) << 25) | (uint64_t(p[7]) << 17) | (uint64_t(p[8]) << 9) | (uint64_t(p[9]) << 1) |
           (uint64_t(p[10]) >> 7);
}
bool IsPcrPid(uint16_t pid) { return pid == kM2TPcrPid1080 || pid == kM2TPcrPid720; }
bool IsVideoPid(uint16_t pid) { return pid == hdv::kPids1080.video || pid == hdv::kPids720.video; }

// Text of the bytes from `at` up to the first zero, at most `max` bytes.
QString PacketText(const uint8_t* p, size_t at, size_t max) { return ByteText({p + at, std::min(max, kPacket - at)}); }

} // namespace

void CM2TScanner::Packet(const uint8_t* p)
{
    const uint16_t pid = Pid(p);
    if (IsVideoPid(pid)) VideoPacket(p);
    else if (pid == hdv::kPids1080.aux) AuxPacket1080(p);
    else if (pid == hdv::kPids720.aux) AuxPacket720(p);
    else if (pid == kM2TPrivatePid) PrivatePacket(p);
}

void CM2TScanner::VideoPacket(const uint8_t* p)
{
    // The first sequence header wins. Only a packet that starts a unit has the PES header read
    // below.
    if (m_r.sequenceFound || !UnitStart(p)) return;
    const size_t pes = PayloadStart(p);
    if (pes + 9 > kPacket) return;
    if ((p[pes + 7] & 0xC0) != 0xC0) return; // an anchor picture: PTS and DTS
    // PES byte 8 is the length of the optional header fields. A large value puts es at 48 or
    // beyond, and the check after the search then returns before any byte is read there.
    const size_t es = pes + 9 + p[pes + 8];
    // The sequence header must begin within the first 48 bytes of the packet.
    size_t s = es;
    while (s < 48 && !(p[s] == 0 && p[s + 1] == 0 && p[s + 2] == 1 && p[s + 3] == 0xB3)) ++s;
    // From here s is at most 47, so h[75] is at most byte 122 of the packet.
    if (s >= 48) return;
    const uint8_t* h = p + s;
    m_r.sequenceFound = true;
    // Two 12-bit numbers share the middle byte: 0x5A 0x04 0x38 gives 0x5A * 16 + 0 = 1440 and 4 *
    // 256 + 0x38 = 1080.
    m_seqWidth = uint32_t(h[4]) * 16 + (h[5] >> 4);
    m_seqHeight = uint32_t(h[5] & 0x0F) * 256 + h[6];
    m_seqAspect = h[7] >> 4;
    m_seqRate = h[7] & 0x0F;
    // 12 bytes, and 64 for each quantiser matrix loaded (the non-intra flag follows an intra matrix).
    size_t length = 12;
    bool nonIntra = (h[11] & 1) != 0;
    // An intra matrix pushes the non-intra flag from byte 11 to byte 75, so the length is 12, 76
    // or 140.
    if (h[11] & 2) {
        length += 64;
        nonIntra = (h[75] & 1) != 0;
    }
    if (nonIntra) length += 64;
    const size_t e = s + length;
    // With both matrices e can reach 187; the limit of 182 keeps the reads up to e + 5 inside the
    // packet.
    if (e < 182 && p[e] == 0 && p[e + 1] == 0 && p[e + 2] == 1 && p[e + 3] == 0xB5) {
        m_r.extensionFound = true;
        m_extProfile = p[e + 4] & 7;
        m_extLevel = p[e + 5] >> 4;
        m_extType = (p[e + 5] & 8) ? 2 : 1;
    }
}

void CM2TScanner::AuxPacket1080(const uint8_t* p)
{
    // The pack list starts 6 bytes into the payload (after the start code and the data length).
    size_t pos = PayloadStart(p) + 6;
    while (pos < kPacket) {
        const uint8_t id = p[pos];
        if (id == 0x44) {
            // The frame pack's values lie up to its byte 35.
            if (pos + 35 >= kPacket) return;
            const uint8_t* f = p + pos;
            m_r.auxFound = true;
            m_r.zone = f[35];
            // Low byte first here, unlike the sequence header: 0xA0 0x05 gives 160 + 5 * 256 =
            // 1440.
            m_r.width = f[17] + uint32_t(f[18] & 0x0F) * 256;
            m_r.height = f[19] + uint32_t(f[20] & 0x0F) * 256;
            m_r.aspect = f[21] >> 4;
            Mpeg2RateOfCode(f[21] & 0x0F, m_r.rateNum, m_r.rateDen);
            Mpeg2RateOfCode(f[15] & 0x0F, m_r.sourceNum, m_r.sourceDen);
            // A clear top bit gives 1 (interlaced), a set one 2 (progressive).
            m_r.frameType = uint32_t(f[15] >> 7) + 1;
            m_r.profile = (f[27] >> 4) & 7;
            m_r.level = f[27] & 0x0F;
            return;
        }
        if (id > 0x3F) {
            // A variable pack steps by its length byte; a length of 0 would never move on.
            if (pos + 1 >= kPacket || p[pos + 1] == 0) return;
            pos += p[pos + 1];
        } else {
            // Ids up to 0x3F are fixed packs: the id and four data bytes.
            pos += 5;
        }
    }
}

// Takes only the time zone and leaves auxFound unset, so Finish still fills in the picture values
// from the sequence header.
void CM2TScanner::AuxPacket720(const uint8_t* p)
{
    if (!UnitStart(p)) return;
    // Signed, so a large sync offset gives no packs instead of wrapping round. For 188-byte
    // packets with the sync byte first, 188 - 0 - 19 = 169 leaves room for 33 packs.
    const int64_t room = int64_t(m_framing.packetSize) - int64_t(m_framing.syncOffset) - 19;
    const size_t packs = std::min<size_t>(room > 0 ? size_t(room) / 5 : 0, (kPacket - 17) / 5);
    for (size_t i = 0; i < packs; ++i) {
        const uint8_t* pack = p + 17 + 5 * i;
        if (pack[0] == 0xFF) return;
        if (pack[0] == 0x93) {
            m_r.zone = pack[1];
            return;
        }
    }
}

void CM2TScanner::PrivatePacket(const uint8_t* p)
{
    // 0x10 means not scrambled, no adaptation field and continuity counter 0, so the payload
    // starts at byte 4 and the fixed offsets below hold.
    if (p[3] != 0x10) return;
    m_r.privateSeen = true;
    m_r.reel = PacketText(p, 72, 39);
    m_r.startTimecode = PacketText(p, 16, 27);
    m_r.frames = (uint64_t(p[12]) << 24) | (uint64_t(p[13]) << 16) | (uint64_t(p[14]) << 8) | p[15];
}

void CM2TScanner::Finish()
{
    // The frame pack takes precedence as a whole; the two sources are not mixed.
    if (m_r.auxFound) return;
    if (m_r.sequenceFound) {
        m_r.width = m_seqWidth;
        m_r.height = m_seqHeight;
        m_r.aspect = m_seqAspect;
        Mpeg2RateOfCode(int(m_seqRate), m_r.rateNum, m_r.rateDen);
    }
    if (m_r.extensionFound) {
        m_r.profile = m_extProfile;
        m_r.level = m_extLevel;
        m_r.frameType = m_extType;
    }
}

size_t M2TPacketCount(std::span<const uint8_t> bytes, const hdv::PacketFraming& f, size_t limit)
{
    if (f.packetSize == 0 || bytes.size() < size_t(f.syncOffset) + kPacket) return 0;
    // The last packet needs only its own 188 bytes, not a full step: 1048576 bytes with step 192
    // and offset 4 give 1048384 / 192 + 1 = 5461 packets.
    const size_t whole = (bytes.size() - f.syncOffset - kPacket) / f.packetSize + 1;
    return std::min(whole, limit);
}

bool M2TFirstPcr(std::span<const uint8_t> bytes, const hdv::PacketFraming& f, size_t limit,
                 std::optional<uint64_t>& pcr)
{
    pcr.reset();
    for (size_t k = 0, n = M2TPacketCount(bytes, f, limit); k < n; ++k) {
        const uint8_t* p = bytes.data() + f.syncOffset + k * f.packetSize;
        if (p[0] != 0x47) return false;
        if (IsPcrPid(Pid(p))) {
            pcr = PcrBase(p);
            return true;
        }
    }
    // True with an empty pcr: the packets were in sync but held no clock, which costs only the
    // duration.
    return true;
}

bool ScanM2TBuffer(std::span<const uint8_t> bytes, const hdv::PacketFraming& f, M2TProperties& r,
                   std::optional<uint64_t>& firstPcr)
{
    r = M2TProperties();
    if (f.packetSize == 0) return false;
    const size_t limit = kM2TScanBytes / f.packetSize;
    // This pass stops at the first clock, so the loop below has to test the sync bytes again for
    // the packets after it.
    if (!M2TFirstPcr(bytes, f, limit, firstPcr)) return false;
    CM2TScanner scan(f);
    for (size_t k = 0, n = M2TPacketCount(bytes, f, limit); k < n; ++k) {
        const uint8_t* p = bytes.data() + f.syncOffset + k * f.packetSize;
        if (p[0] != 0x47) return false;
        scan.Packet(p);
    }
    scan.Finish();
    // Copied only at the end, so a failed scan leaves r at its defaults.
    r = scan.Result();
    return true;
}

std::optional<uint64_t> M2TLastPcr(std::span<const uint8_t> tail, const hdv::PacketFraming& f, size_t n)
{
    for (size_t k = n; k-- > 0;) {
        const size_t at = size_t(f.syncOffset) + k * f.packetSize;
        // The packet must lie in the bytes read (a found sync position can put the last one past them).
        if (at + kPacket > tail.size()) continue;
        const uint8_t* p = tail.data() + at;
        if (IsPcrPid(Pid(p))) return PcrBase(p);
    }
    return std::nullopt;
}

bool ReadM2TProperties(const CPropFile& file, M2TProperties& r)
{
    r = M2TProperties();
    std::vector<uint8_t> bytes;
    if (!file.ReadAt(0, hdv::kFirstReadBytes, bytes) || bytes.size() < hdv::kFirstReadBytes) return false;
    const std::optional<hdv::PacketFraming> framing = hdv::DetectPacketSize(bytes);
    if (!framing) return false;
    const hdv::PacketFraming f = *framing;
    if (!file.ReadAt(0, kM2TScanBytes, bytes)) return false;
    std::optional<uint64_t> firstPcr;
    if (!ScanM2TBuffer(bytes, f, r, firstPcr)) return false;

    r.durationMs = 0;
    if (!firstPcr) return true;
    const size_t n = kM2TScanBytes / f.packetSize;
    const int64_t size = file.Size();
    const int64_t tailBytes = int64_t(n) * f.packetSize;
    // Counts back from the last whole packet step, so the tail starts on a step and the same sync
    // offset applies. With 10000000 bytes and step 188, 53191 steps less the 5577 of the tail give
    // offset 47614 * 188 = 8951432.
    const int64_t offset = size < 0 ? -1 : size / f.packetSize * f.packetSize - tailBytes;
    if (offset < 0) return false; // fewer packets than the scan reads
    if (!file.ReadAt(offset, size_t(tailBytes), bytes) || int64_t(bytes.size()) < tailBytes) return false;
    if (const std::optional<uint64_t> last = M2TLastPcr(bytes, f, n)) {
        uint64_t end = *last;
        // The clock wraps at 33 bits. A first value of 2^33 - 90000 and a last one of 180000 are
        // 270000 ticks apart, which is 3000 ms.
        if (end < *firstPcr) end += uint64_t(1) << 33;
        r.durationMs = int64_t((end - *firstPcr) / 90);
    }
    return true;
}

} // namespace props

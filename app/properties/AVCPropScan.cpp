/*
 * Pulls the sound format, GPS fix, camera and time zone for the AVCHD property pages out of
 * transport stream packets. FindAvcLayout comes first, since the audio probe and the GPS scan step
 * through the bytes by the sizes it finds. ScanAvcGps feeds packets one at a time to the scanner,
 * which gathers the start of a video PES, looks for an MDPM record in it and answers whether to go
 * on, show the page or stop. The scanner's members carry over between packets and records, so each
 * file needs a fresh scanner.
 */
#include "app/properties/AVCPropScan.h"

#include "app/properties/PropTsPacket.h"
#include "foundation/AvchdStreamInfo.h"
#include "foundation/Mdpm.h"
#include "foundation/StreamProbes.h"

namespace props {

namespace {

// The elementary-stream bytes of a unit-start packet (after the PES header); empty when a length runs
// past the packet.
std::span<const uint8_t> PesData(const uint8_t* p)
{
    const size_t pes = PayloadStart(p);
    // The header length at offset 8 may be read only if the 9 fixed bytes fit. With the payload at
    // 4 and a length of 5 the stream begins at 18, leaving 170 bytes.
    if (pes + 9 > kPacket) return {};
    const size_t es = pes + 9 + p[pes + 8];
    if (es >= kPacket) return {};
    return {p + es, kPacket - es};
}

// MDPM camera maker codes.
constexpr uint16_t kMakerPanasonic = 0x0103;
constexpr uint16_t kMakerSony = 0x0108;
constexpr uint16_t kMakerCanon = 0x1011;

} // namespace

bool FindAvcLayout(std::span<const uint8_t> bytes, size_t maxLength, AvcLayout& layout)
{
    TsFraming framing;
    if (!FrameTsPackets(bytes, framing, maxLength)) return false;
    layout.packetSize = framing.packetLength;
    layout.syncOffset = framing.packetLength - kPacket;
    // In 192-byte packets the sync byte comes 4 bytes in. A first sync at 4 gives packet start 0;
    // one at 1 gives -3, which the step below turns into 189.
    layout.firstPacket = int64_t(framing.firstSync) - int64_t(layout.syncOffset);
    // A sync byte found early in the search belongs to a packet that began before the file: the first
    // whole packet is the next one.
    if (layout.firstPacket < 0) layout.firstPacket += int64_t(layout.packetSize);
    return true;
}

bool DecodeAc3Frame(std::span<const uint8_t> f, PropAudio& a)
{
    if (f.size() < 7) return false;
    // ATSC A/52: fscod, frmsizecod and acmod; lfeon follows the optional mix-level fields.
    static constexpr int kRates[4] = {48000, 44100, 32000, 0};
    static constexpr int kBitRates[19] = {32,  40,  48,  56,  64,  80,  96,  112, 128, 160,
                                          192, 224, 256, 320, 384, 448, 512, 576, 640};
    static constexpr int kChannels[8] = {2, 1, 2, 3, 3, 4, 4, 5};
    static constexpr const char* kLayouts[8] = {"Ch1, Ch2", "C",          "L, R",         "L, C, R",
                                                "L, R, S",  "L, C, R, S", "L, R, SL, SR", "L, C, R, SL, SR"};
    a = PropAudio();
    a.kind = kAudioKindAc3;
    a.rate = kRates[f[4] >> 6];
    // The lowest bit only tells two frame sizes of one bit rate apart, so it is dropped: f[4] =
    // 0x1C gives index 14, 384 kbps at 48000 Hz.
    const int rateIndex = (f[4] & 0x3E) >> 1;
    a.bitRate = rateIndex < 19 ? kBitRates[rateIndex] : 0;
    const int acmod = f[6] >> 5;
    a.channels = kChannels[acmod];
    a.layout = QString::fromLatin1(kLayouts[acmod]);
    int fields = 0;
    if ((acmod & 1) && acmod != 1) ++fields; // cmixlev
    if (acmod & 4) ++fields;                 // surmixlev
    if (acmod == 2) ++fields;                // dsurmod
    // Each optional field is 2 bits wide and moves the LFE bit down from 0x10. With acmod 7 two
    // fields are present, the mask is 0x01, and f[6] = 0xE1 gives 5 + 1 channels.
    if (f[6] & (0x10 >> (2 * fields))) {
        a.layout += QStringLiteral(", LFE");
        ++a.channels;
    }
    return true;
}

bool DecodeAvcLpcmHeader(std::span<const uint8_t> h, PropAudio& a)
{
    if (h.size() < 4) return false;
    static constexpr int kChannels[16] = {0, 1, 0, 2, 2, 3, 4, 4, 5, 6, 7, 8, 0, 0, 0, 0};
    a = PropAudio();
    a.kind = kAudioKindLpcm;
    a.channels = kChannels[h[2] >> 4];
    switch (h[2] & 0x0F) {
    case 1: a.rate = 48000; break;
    case 4: a.rate = 96000; break;
    case 5: a.rate = 192000; break;
    default: a.rate = 0; break;
    }
    static constexpr int kBits[4] = {0, 16, 20, 24};
    a.bits = kBits[h[3] >> 6];
    // h[2] = 0x31 and h[3] = 0x40 mean 2 channels, 48000 Hz and 16 bits, so 1536 kbps. An unknown
    // code makes one factor and thus the bit rate 0, yet the call still succeeds.
    a.bitRate = int(uint32_t(a.rate) * uint32_t(a.bits) * uint32_t(a.channels) / 1000);
    return true;
}

bool ProbeAvcAudioPackets(std::span<const uint8_t> bytes, const AvcLayout& layout, PropAudio& a)
{
    a = PropAudio();
    if (layout.packetSize < kPacket) return false;
    const size_t count = bytes.size() / layout.packetSize;
    // The sound is where the program tables name it (the camera's PID before them or without them).
    AVCStreamPids pids;
    for (size_t k = 0; k < count; ++k) {
        const uint8_t* p = bytes.data() + k * layout.packetSize + layout.syncOffset;
        if (p[0] != 0x47) return false;
        // Tables are read before the PID test, so an audio PID they name already holds for the
        // packets that follow.
        ReadProgramTables(p, pids);
        if (TsPid(p) != pids.audio || !TsUnitStart(p)) continue;
        const std::span<const uint8_t> es = PesData(p);
        PropAudio found;
        if (es.size() >= 2 && es[0] == 0x0B && es[1] == 0x77 && DecodeAc3Frame(es, found)) {
            a = found;
            return true;
        }
        if (es.size() >= 2 && es[0] == 0x03 && es[1] == 0xC0 && DecodeAvcLpcmHeader(es, found)) {
            a = found;
            return true;
        }
        return false;
    }
    return false;
}

// 14 packets of 188 bytes, 2632 in all, are the most one collection can hold, so the inserts never
// reallocate.
CAvcGpsScanner::CAvcGpsScanner() { m_collect.reserve(kAvcGpsCollectPackets * kPacket); }

CAvcGpsScanner::Step CAvcGpsScanner::Packet(const uint8_t* p)
{
    ReadProgramTables(p, m_pids);
    const uint16_t pid = TsPid(p);
    // The clock may ride on the video packets (then only some of them carry it).
    if (pid == m_pids.pcr && TsHasPcr(p)) {
        uint64_t pcr = TsPcrBase(p);
        if (!m_havePcr) {
            m_havePcr = true;
            m_firstPcr = pcr;
        } else {
            // The 33-bit clock wraps to 0, so a value below the first is taken as one round later.
            // From 90000 ticks before the wrap to 90000 after it is 180000 ticks, at 90 per
            // millisecond 2000 ms.
            if (pcr < m_firstPcr) pcr += uint64_t(1) << 33;
            if (int64_t((pcr - m_firstPcr) / 90) > kAvcGpsPcrWindowMs) return Step::NoPage;
        }
    }
    if (pid != m_pids.video) return Step::Continue;
    if (TsUnitStart(p)) {
        // A new unit start drops an unfinished collection, so a PES of fewer than 14 packets is
        // not searched.
        m_collect.clear();
        m_inPes = true;
        m_packets = 1;
        const std::span<const uint8_t> es = PesData(p);
        m_collect.insert(m_collect.end(), es.begin(), es.end());
    } else if (m_inPes) {
        ++m_packets;
        const size_t at = PayloadStart(p);
        if (at < kPacket) m_collect.insert(m_collect.end(), p + at, p + kPacket);
    } else {
        return Step::Continue;
    }
    if (m_packets < kAvcGpsCollectPackets) return Step::Continue;
    m_inPes = false;
    return Collected();
}

CAvcGpsScanner::Step CAvcGpsScanner::Collected()
{
    std::vector<uint8_t> buffer;
    size_t offset = 0, length = 0;
    if (!FindMdpmInVideoStart(m_collect, kAvcGpsSearchTail, buffer, offset, length)) return Step::Continue;
    if (offset > buffer.size()) return Step::Continue;
    length = std::min(length, buffer.size() - offset);
    bool version22 = false;
    // The first record after which both coordinates are known settles the scan, with its version
    // choosing the answer; until then the scan goes on.
    if (!Record(std::span<const uint8_t>(buffer).subspan(offset, length), version22)) return Step::Continue;
    return version22 ? Step::Page : Step::NoPage;
}

bool CAvcGpsScanner::Record(std::span<const uint8_t> mdpm, bool& version22)
{
    uint8_t version[2] = {0, 0};
    for (const MdpmEntry& e : ReadMdpmEntries(mdpm)) {
        const uint8_t* d = e.data.data();
        // Most values are big-endian 16-bit fractions: 0B B8 00 64 is 3000 / 100 = 30. A zero
        // denominator leaves the earlier value in place.
        const uint32_t num = uint32_t(d[0]) * 256 + d[1];
        const uint32_t den = uint32_t(d[2]) * 256 + d[3];
        auto whole = [&](uint32_t& v) {
            if (den != 0) v = num / den;
        };
        auto ratio = [&](float& v) {
            if (den != 0) v = float(num) / float(den);
        };
        switch (e.tag) {
        case 0x18:
            // The first zone met is kept, as is the first maker below; later records do not
            // replace them.
            if (zone == 0xFF) zone = d[0];
            break;
        case 0xE0:
            if (maker == kAvcNoMaker) maker = uint16_t(num);
            break;
        case 0xE4:
        case 0xE5:
        case 0xE6:
            // Needs the maker entry before it; the three tags fill model bytes 0-3, 4-7 and 8-11.
            if (maker == kMakerSony) std::copy(d, d + 4, model.begin() + 4 * (e.tag - 0xE4));
            break;
        case 0xB0:
            version[0] = d[0];
            version[1] = d[1];
            break;
        case 0xB1: m_latRef = d[0]; break;
        case 0xB2: whole(m_latDeg); break;
        case 0xB3: whole(m_latMin); break;
        case 0xB4:
            ratio(m_latSec);
            // The text is built at the seconds entry from the reference, degrees and minutes
            // stored so far, so those must come earlier in the record to count. The longitude
            // works the same way.
            latitude = CoordinateText(m_latDeg, m_latMin, m_latSec, QChar(m_latRef));
            break;
        case 0xB5: m_lonRef = d[0]; break;
        case 0xB6: whole(m_lonDeg); break;
        case 0xB7: whole(m_lonMin); break;
        case 0xB8:
            ratio(m_lonSec);
            longitude = CoordinateText(m_lonDeg, m_lonMin, m_lonSec, QChar(m_lonRef));
            break;
        case 0xB9: m_altRef = d[0]; break;
        case 0xBA:
            ratio(m_alt);
            altitude = AltitudeText(m_altRef != 0 ? -m_alt : m_alt);
            break;
        case 0xBB: whole(m_hours); break;
        case 0xBC: whole(m_minutes); break;
        case 0xBD:
            ratio(m_seconds);
            gpsTime = GpsTimeText(m_hours, m_minutes, m_seconds, 59.999f);
            break;
        case 0xC1: m_speedRef = d[0]; break;
        case 0xC2:
            ratio(m_speed);
            speed = SpeedText(m_speed, QChar(m_speedRef));
            break;
        case 0xC3: m_trackRef = d[0]; break;
        case 0xC4:
            ratio(m_track);
            track = DirectionText(m_track, QChar(m_trackRef));
            break;
        case 0xC5: m_dirRef = d[0]; break;
        case 0xC6:
            ratio(m_dir);
            imageDirection = DirectionText(m_dir, QChar(m_dirRef));
            break;
        case 0xCA: std::copy(d, d + 4, m_date.begin()); break;
        case 0xCB: std::copy(d, d + 4, m_date.begin() + 4); break;
        case 0xCC:
            m_date[8] = d[0];
            m_date[9] = d[1];
            rawDate = ByteText(m_date);
            break;
        default: break;
        }
    }
    // The version must stand in this very record, while the coordinates may come from earlier
    // ones.
    version22 = version[0] == 2 && version[1] == 2;
    return !latitude.isEmpty() && !longitude.isEmpty();
}

bool ScanAvcGps(const CPropFile& file, CAvcGpsScanner& scanner)
{
    if (!file.IsOpen() || file.Size() < int64_t(kGpsSmallestFile)) return false;
    std::vector<uint8_t> bytes;
    if (!file.ReadAt(0, kAvcGpsFirstRead, bytes) || bytes.size() < kGpsSmallestRead) return false;
    AvcLayout layout;
    if (!FindAvcLayout(bytes, kAvcGpsMaxSearchLength, layout)) return false;
    const size_t block = layout.packetSize * kAvcGpsBlockPackets;
    for (int64_t position = layout.firstPacket;;) {
        if (!file.ReadAt(position, block, bytes) || bytes.empty()) return false;
        const size_t count = bytes.size() / layout.packetSize;
        for (size_t k = 0; k < count; ++k) {
            const uint8_t* p = bytes.data() + k * layout.packetSize + layout.syncOffset;
            if (p[0] != 0x47) return false;
            switch (scanner.Packet(p)) {
            case CAvcGpsScanner::Step::Page: return true;
            case CAvcGpsScanner::Step::NoPage: return false;
            case CAvcGpsScanner::Step::Continue: break;
            }
        }
        if (count == 0) return false;
        // Advances by whole packets only, so a packet cut off at the end of a read is read again
        // from its start.
        position += int64_t(count * layout.packetSize);
    }
}

QString AvcCameraText(uint16_t maker, const std::array<uint8_t, 12>& model)
{
    QString text;
    switch (maker) {
    case kMakerPanasonic: text = QStringLiteral("Panasonic"); break;
    case kMakerSony: text = QStringLiteral("Sony"); break;
    case kMakerCanon: text = QStringLiteral("Canon"); break;
    default: break;
    }
    if (model[0] || model[1] || model[2] || model[3]) {
        if (!text.isEmpty()) text += ' ';
        text += ByteText(model);
    }
    return text;
}

int AvcShownHeight(int height) { return height == 1088 ? 1080 : height == 0 ? 1 : height; }

QString AvcAspectText(int width, int height, int sarNum, int sarDen)
{
    const int64_t den = int64_t(AvcShownHeight(height)) * (sarDen == 0 ? 1 : sarDen);
    // The division truncates, so near ratios match too: 1440 x 1080 with SAR 4:3 gives 51840 /
    // 3240 = 16 exactly, and 1366 x 768 with square pixels gives 12294 / 768, also 16.
    const int64_t code = den != 0 ? int64_t(width) * sarNum * 9 / den : 0;
    if (code == 9) return QStringLiteral("1 x 1");
    if (code == 12) return QStringLiteral("4 x 3");
    if (code == 16) return QStringLiteral("16 x 9");
    return {};
}

QString AvcZoneText(uint8_t zone)
{
    // Hour field 15 means no zone, which also covers the scanner's initial 0xFF. Otherwise bit 5
    // is the minus sign, bits 1-4 the hours and bit 0 the half hour: 0x2B gives -05:30.
    if ((zone & 0x1E) == 0x1E) return {};
    return QString::asprintf("%c%02d:%02d\n", (zone & 0x20) ? '-' : '+', (zone >> 1) & 0x0F, (zone & 1) ? 30 : 0);
}

} // namespace props

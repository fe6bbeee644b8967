#pragma once
// What the HDV properties page reads from a transport stream: the packet layout, the MPEG-2 sequence
// header and extension, the camera's auxiliary frame pack, the time zone, the private packet with the
// editor's start timecode, reel and frame count, and the duration between the first and last clock
// references. Plain code over bounded spans plus one driver that reads the file.
#include <QString>
#include <cstdint>
#include <optional>
#include <span>

#include "app/properties/PropText.h"
#include "hdv/M2TStream.h"

namespace props {

// Packets of the clock references the cameras write, of the editor's private data, and the bytes read.
constexpr uint16_t kM2TPcrPid1080 = 0x134;
constexpr uint16_t kM2TPcrPid720 = 0xFFF;
constexpr uint16_t kM2TPrivatePid = 0x1FFD;
constexpr size_t kM2TScanBytes = 1048576;

struct M2TProperties {
    uint32_t width = 0, height = 0, aspect = 0;
    uint32_t rateNum = 0, rateDen = 1, sourceNum = 0, sourceDen = 1;
    uint32_t profile = 0, level = 0, frameType = 0; // 1 interlaced, 2 progressive
    uint8_t zone = 0xFF;
    int64_t durationMs = 0;
    QString startTimecode, reel;
    uint64_t frames = 0;
    bool privateSeen = false;
    bool auxFound = false, sequenceFound = false, extensionFound = false;
};

// The scan of the packets read from the start of the file, packet by packet.
class CM2TScanner {
public:
    explicit CM2TScanner(hdv::PacketFraming framing) : m_framing(framing) {}
    // One 188-byte packet (sync byte first; the caller has checked it).
    void Packet(const uint8_t* p);
    // Values of the sequence header and extension where no frame pack gave them.
    void Finish();
    M2TProperties& Result() { return m_r; }

private:
    void VideoPacket(const uint8_t* p);
    void AuxPacket1080(const uint8_t* p);
    void AuxPacket720(const uint8_t* p);
    void PrivatePacket(const uint8_t* p);

    hdv::PacketFraming m_framing;
    M2TProperties m_r;
    // The sequence header's own values, used when no frame pack was found.
    uint32_t m_seqWidth = 0, m_seqHeight = 0, m_seqAspect = 0, m_seqRate = 0;
    uint32_t m_extProfile = 0, m_extLevel = 0, m_extType = 0;
};

// The packets of a buffer read from the start: positions of the whole packets, at most `limit`.
size_t M2TPacketCount(std::span<const uint8_t> bytes, const hdv::PacketFraming& f, size_t limit);
// The first clock reference of the buffer; false (with `lostSync`) when a packet before it has no sync byte.
bool M2TFirstPcr(std::span<const uint8_t> bytes, const hdv::PacketFraming& f, size_t limit,
                 std::optional<uint64_t>& pcr);
// The first and second pass over the buffer; false on a lost sync byte.
bool ScanM2TBuffer(std::span<const uint8_t> bytes, const hdv::PacketFraming& f, M2TProperties& r,
                   std::optional<uint64_t>& firstPcr);
// The last clock reference of `n` packets read from the end, searched backwards.
std::optional<uint64_t> M2TLastPcr(std::span<const uint8_t> tail, const hdv::PacketFraming& f, size_t n);

// Layout, scan and duration of the file; false when the page shows its labels only.
bool ReadM2TProperties(const CPropFile& file, M2TProperties& r);

} // namespace props

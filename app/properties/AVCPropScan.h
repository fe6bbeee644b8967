#pragma once
// What the AVCHD properties pages read from a transport stream themselves: the packet layout, the audio
// of the first packets, and the camera metadata (GPS fix, maker, model, time zone) of the first seconds.
// Plain code over bounded spans plus drivers that read the file.
#include <QString>
#include <array>
#include <cstdint>
#include <span>

#include "app/properties/PropText.h"
#include "foundation/AvchdStreamInfo.h"

namespace props {

constexpr size_t kAvcLayoutBytes = 48128;         // 256 packets of 188 bytes
constexpr size_t kAvcAudioPackets = 11154;        // the audio probe's packets
constexpr size_t kAvcGpsFirstRead = 1048476;      // the geotagging scan's layout read
constexpr size_t kAvcGpsBlockPackets = 256;       // packets per read after it
constexpr size_t kAvcGpsCollectPackets = 14;      // packets of a video PES examined
constexpr size_t kAvcGpsSearchTail = 48;          // bytes of a collection the NAL search leaves out
constexpr size_t kAvcGpsMaxSearchLength = 200;    // largest packet length the scan's layout search takes
constexpr int64_t kAvcGpsPcrWindowMs = 30000;     // stream time the scan looks at
constexpr uint16_t kAvcNoMaker = 0xFFFF;

// Where the packets lie: packet k starts at firstPacket + k * packetSize, its sync byte syncOffset later.
struct AvcLayout {
    size_t packetSize = 188;
    size_t syncOffset = 0;
    int64_t firstPacket = 0;
};
// The layout of bytes read from the start of a file (188, 192, or a searched length up to `maxLength`).
// A first packet that would start before the file starts one packet later.
bool FindAvcLayout(std::span<const uint8_t> bytes, size_t maxLength, AvcLayout& layout);

// Audio values of the pages (kinds: 1 other, 2 MPEG audio, 3 AC-3, 5 LPCM).
struct PropAudio {
    int kind = 1;
    int rate = 0;    // Hz
    int bitRate = 0; // kbps
    int bits = 0;
    int channels = 0;
    QString layout;
    int version = 0, layer = 0; // MPEG audio
};
// An AC-3 frame (0B 77 ...): rate, nominal bit rate, channels and layout; false when fewer than 7 bytes.
bool DecodeAc3Frame(std::span<const uint8_t> frame, PropAudio& a);
// The 4-byte LPCM header of an AVCHD audio packet; false when fewer than 4 bytes.
bool DecodeAvcLpcmHeader(std::span<const uint8_t> header, PropAudio& a);
// The first unit start of the audio packets decides; `bytes` were read from the first packet on.
bool ProbeAvcAudioPackets(std::span<const uint8_t> bytes, const AvcLayout& layout, PropAudio& a);

// The geotagging scan, packet by packet.
class CAvcGpsScanner {
public:
    enum class Step { Continue, Page, NoPage };
    CAvcGpsScanner();
    // One packet of 188 bytes from its sync byte.
    Step Packet(const uint8_t* p);
    // The MDPM entries of one record (count byte and 5-byte entries); returns true when both coordinate
    // texts are set afterwards and `version22` tells whether this record said version 2.2.
    bool Record(std::span<const uint8_t> mdpm, bool& version22);

    // Texts of the geotagging page.
    QString latitude, longitude, altitude, speed, track, imageDirection, gpsTime, rawDate;
    // Camera values for the general page.
    uint16_t maker = kAvcNoMaker;
    uint8_t zone = 0xFF;
    std::array<uint8_t, 12> model{};

private:
    Step Collected();

    AVCStreamPids m_pids; // the camera's until the program tables say otherwise
    bool m_havePcr = false;
    uint64_t m_firstPcr = 0;
    bool m_inPes = false;
    size_t m_packets = 0;
    std::vector<uint8_t> m_collect;
    // Working values kept from one record to the next.
    uint8_t m_latRef = 'N', m_lonRef = 'E', m_speedRef = 'K', m_trackRef = 'T', m_dirRef = 'T', m_altRef = 0;
    uint32_t m_latDeg = 0, m_latMin = 0, m_lonDeg = 0, m_lonMin = 0, m_hours = 0, m_minutes = 0;
    float m_latSec = 0, m_lonSec = 0, m_alt = 0, m_seconds = 0, m_speed = 0, m_track = 0, m_dir = 0;
    std::array<uint8_t, 10> m_date{};
};

// Runs the scan over the file: true when the geotagging page is to be shown. The scanner keeps the
// camera values it met on any outcome.
bool ScanAvcGps(const CPropFile& file, CAvcGpsScanner& scanner);

// Camera text of a maker code and a 12-byte model.
QString AvcCameraText(uint16_t maker, const std::array<uint8_t, 12>& model);
// Height as the page shows it: 1088 lines as 1080, 0 as 1.
int AvcShownHeight(int height);
// "1 x 1", "4 x 3" or "16 x 9" from the display-aspect code width x SAR x 9 / (shown height x SAR
// denominator); empty for other codes.
QString AvcAspectText(int width, int height, int sarNum, int sarDen);
// Time zone of the MDPM time-zone byte: "+09:00\n"; empty when it has none.
QString AvcZoneText(uint8_t zone);

} // namespace props

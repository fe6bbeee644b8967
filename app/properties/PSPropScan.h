#pragma once
// What the program-stream properties pages read from a file themselves: the MPEG-2 video of the first
// and last packs, the duration from GOP time codes or clock references, the camera's time zone and
// name, the audio of the first packs and the GPS fix of the camera record. Plain code over bounded
// spans plus drivers that read the file.
#include <QString>
#include <cstdint>
#include <optional>
#include <span>

#include "app/properties/AVCPropScan.h"
#include "app/properties/PropText.h"

namespace props {

constexpr size_t kPsPropPack = 2048;
constexpr size_t kPsScanBytes = 3145728;        // the start and each block from the end (1,536 packs)
constexpr int kPsEndBlocks = 256;               // blocks read backwards at most
constexpr size_t kPsAudioBlock = 1048576;
constexpr int kPsAudioBlocks = 50;
constexpr size_t kPsGpsBlock = 98304;           // 48 packs
constexpr size_t kPsGpsSmallestFile = 20480;
constexpr int64_t kPsGpsWindowMs = 30000;
constexpr int kPsNoZone = -1;

// The first packet of a pack (after the pack header and a system header): its offset, or nothing when
// it lies outside the pack.
std::optional<size_t> PsFirstPes(std::span<const uint8_t> pack);
// The payload offset of the PES packet at `pes` (9 + its header data length), inside the pack.
std::optional<size_t> PsPesPayload(std::span<const uint8_t> pack, size_t pes);
// The system clock reference of a pack in 27 MHz ticks.
uint64_t PsScr(const uint8_t* pack);

struct PSProperties {
    uint32_t width = 0, height = 0, displayWidth = 0, displayHeight = 0, aspect = 0;
    uint32_t rateNum = 0, rateDen = 1, profile = 0, level = 0, frameType = 0;
    int zone = kPsNoZone; // 12-bit value, -1 none
    bool cameraKnown = false;
    QString camera;
    int64_t durationMs = 0;
    bool sequenceFound = false, extensionFound = false;
    // Working values of the duration.
    uint32_t firstGop = 0, lastGop = 0;
    uint64_t firstScr = 0, lastScr = 0;
    int64_t videoPacksAtEnd = 0;
};

// Steps 1 to 4 on the bytes read from the start; false when a pack does not start with a pack header.
bool ScanPsStart(std::span<const uint8_t> bytes, PSProperties& r);
// One block of the end walk, packs from last to first. `first` marks the block at the end of the file
// (its last pack gives the last clock reference). Returns false when a pack does not start with a pack
// header; `done` when the last GOP header search ended.
bool ScanPsEndBlock(std::span<const uint8_t> block, bool first, PSProperties& r, bool& done);
// The duration from the GOP time codes and the video packs counted at the end, or from the clocks.
int64_t PsDurationMs(const PSProperties& r);
// The whole scan of the file; false when the page shows its first labels only.
bool ReadPsProperties(const CPropFile& file, PSProperties& r);

// The audio of one block of packs; true when a pack decided.
bool ProbePsAudioBlock(std::span<const uint8_t> block, PropAudio& a, bool& decided);
bool ProbePsAudio(const CPropFile& file, PropAudio& a);

// "+09:00" from the 12-bit time-zone value; empty for -1 or 24 hours and more.
QString PsZoneText(int value);
// Display aspect ratio text of an aspect code with the coded and display sizes.
QString PsAspectText(const PSProperties& r);

// The geotagging scan, pack by pack.
class CPsGpsScanner {
public:
    enum class Step { Continue, Page, NoPage };
    Step Pack(std::span<const uint8_t> pack);

    QString latitude, longitude, altitude, speed, track, imageDirection, gpsTime, rawDate;

private:
    bool m_haveScr = false;
    uint64_t m_firstScr = 0;
};
bool ScanPsGps(const CPropFile& file, CPsGpsScanner& scanner);

} // namespace props

#pragma once
// Summary of the H.264 video of an AVCHD transport stream without a graph: profile and level,
// coded size, aspect, frame rate, scan type, duration from the PCR, and the MDPM recording date.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "foundation/FileAccess.h"
#include "foundation/H264ParamSets.h"
#include "foundation/Mdpm.h"

// ---- Transport-stream packets (also used by the stream probes) ----

constexpr size_t kTsPacketSize = 188;
constexpr uint16_t kAvchdPcrPid = 0x1001;
constexpr uint16_t kAvchdVideoPid = 0x1011;
constexpr uint16_t kAvchdAudioPid = 0x1100;
// The window read from the start of a file: 27,885 packets of 188 bytes.
constexpr size_t kTsAvcWindowSize = 5242380;
// Fewer bytes than this (2,000 packets) at the start of a file are no stream to summarise.
constexpr size_t kTsAvcSmallestRead = 376000;

// Where the packets of a buffer lie: the sync byte of packet k is at firstSync + k * packetLength.
// A packet has packetLength - 188 bytes (a time stamp, never read) before its sync byte.
struct TsFraming {
    size_t firstSync = 0;
    size_t packetLength = kTsPacketSize;
    size_t count = 0;

    const uint8_t* Packet(std::span<const uint8_t> buf, size_t k) const
    {
        return buf.data() + firstSync + k * packetLength;
    }
    // The packets of `count` whose 188 bytes all lie inside buf.
    size_t CountIn(std::span<const uint8_t> buf) const
    {
        if (packetLength == 0 || buf.size() < firstSync + kTsPacketSize) return 0;
        const size_t whole = (buf.size() - firstSync - kTsPacketSize) / packetLength + 1;
        return whole < count ? whole : count;
    }
};

// Finds the packet layout of a buffer read from the start of a file: 188-byte packets, 192-byte
// packets with a 4-byte prefix, or any length from 188 to `maxSearchLength` (375 unless a reader asks for
// less) found by eleven sync bytes in a row.
bool FrameTsPackets(std::span<const uint8_t> buf, TsFraming& framing, size_t maxSearchLength = 375);

inline uint16_t TsPid(const uint8_t* p) { return static_cast<uint16_t>(((p[1] & 0x1F) << 8) | p[2]); }
inline bool TsUnitStart(const uint8_t* p) { return (p[1] & 0x40) != 0; }
// The payload after the header and the adaptation field (empty when the field fills the packet).
std::span<const uint8_t> TsPayload(const uint8_t* p);
// The elementary-stream bytes of a unit-start packet: the payload after the PES header.
std::span<const uint8_t> TsPesData(const uint8_t* p);
// The 33-bit PCR base of a packet that carries one in its adaptation field.
uint64_t TsPcrBase(const uint8_t* p);
// Whether the packet's adaptation field carries a PCR.
inline bool TsHasPcr(const uint8_t* p) { return (p[3] & 0x20) && p[4] >= 7 && (p[5] & 0x10); }

// ---- The program's streams ----

// The streams of a clip as its program tables name them: the first program of the PAT, its PCR PID, its
// first H.264 stream and its first AC-3 or LPCM stream. Camera clips carry their video on 0x1011 and
// their sound on 0x1100 with the program map on 0x0100; other multiplexers choose other PIDs.
struct AVCStreamPids {
    uint16_t pmt = 0x0100, pcr = kAvchdPcrPid, video = kAvchdVideoPid, audio = kAvchdAudioPid;
    bool patFound = false, pmtFound = false, videoFound = false, audioFound = false;
};
// Feeds one transport packet: a PAT section gives the program map PID, then that PID's section the
// streams. True once the program map was read.
bool ReadProgramTables(const uint8_t* p, AVCStreamPids& pids);
// The streams the program tables among the packets of a buffer name (the camera's PIDs without tables).
AVCStreamPids FindStreamPids(std::span<const uint8_t> buf, const TsFraming& framing);

// ---- Sequence parameter sets ----

// What an SPS says beyond its picture size, as the AVCHD readers take it.
struct AvcSpsTiming {
    SpsFields sps;
    int scan = 0; // 0 frames only, 1 frame/field adaptive macroblocks, 2 field pictures
    int sarNum = 1, sarDen = 1;
    bool timingPresent = false; // timeScale and twoTicks come from the VUI
    int timeScale = 0;
    int twoTicks = 1; // 2 x num_units_in_tick
    bool picStructPresent = false;
    // The HRD field lengths the picture timing SEI is read with.
    bool delaysPresent = false;
    int cpbRemovalDelayLengthMinus1 = 23;
    int dpbOutputDelayLengthMinus1 = 23;
    int timeOffsetLength = 24;
};
// Reads an SPS RBSP (after the NAL header byte, emulation prevention removed). False when the set
// does not reach frame_mbs_only_flag; a damaged VUI leaves the VUI fields at their defaults.
bool ReadAvcSpsTiming(std::span<const uint8_t> rbsp, AvcSpsTiming& out);

// ---- The stream summary ----

struct TsAvcStreamInfo {
    std::string profileLevel;  // e.g. "High@L4.0"
    int64_t duration = 0;      // milliseconds between the first and the last PCR
    int width = 0, height = 0; // coded size, no cropping
    int sarNum = 1, sarDen = 1;
    int timeScale = 0;
    int twoTicks = 1; // frame rate = timeScale / twoTicks
    int repeat = 1;   // 2 frame doubling, 3 frame tripling
    int scan = 0;     // 0 progressive, 1 interlaced, 2 field coding without picture-timing evidence
    bool mdpmFound = false;
    MdpmDate date; // preset month, day, minute and second are kept when the record lacks them
};

// Reads the summary from an open file (the position is left where the last read ended). True
// when the sequence parameter set was found and decoded; the MDPM and picture timing are optional.
// The video and the clock are where the program tables at the start of the file name them; a videoPid
// other than 0 names the video's PID instead.
bool ReadTsAvcStreamInfo(FileHandle file, TsAvcStreamInfo& info, uint16_t videoPid = 0);

// Seeks to the start and reads up to `count` bytes. False on a failed seek, allocation or read; a
// read that meets the end of the file is kept as far as it went.
bool ReadFromStart(FileHandle file, size_t count, std::vector<uint8_t>& bytes);
// The file's size through a seek to its end, or -1.
int64_t FileSizeOf(FileHandle file);

// The steps on bytes already read, for callers that hold the packets themselves.
// Gathers the start of the video PES packets until 14 packets hold an SPS; `spsPos` is where its
// 00 00 00 01 starts. Also reports the first PCR (on pcrPid) of the buffer. False on a lost sync byte or
// no SPS.
bool GatherTsAvcSps(std::span<const uint8_t> buf, const TsFraming& framing, std::vector<uint8_t>& gathered,
                    size_t& spsPos, std::optional<uint64_t>& firstPcr, uint16_t videoPid = kAvchdVideoPid,
                    uint16_t pcrPid = kAvchdPcrPid);
// The last PCR carried on pcrPid in the buffer, searched backwards.
std::optional<uint64_t> FindLastPcr(std::span<const uint8_t> buf, const TsFraming& framing,
                                    uint16_t pcrPid = kAvchdPcrPid);
// Milliseconds from the first to the last PCR, across one wrap of the 33-bit counter.
int64_t PcrDurationMs(uint64_t first, uint64_t last);
// Decodes the SPS at spsPos and walks the SEI units after it for picture timing and MDPM.
bool DecodeTsAvcSpsAndSei(std::span<const uint8_t> gathered, size_t spsPos, TsAvcStreamInfo& info);

// "High", "Main", ...; "Unknown" for others.
const char* AvcProfileName(int profile_idc);
// The profile name followed by "@L4.0" or "@L1b".
std::string AvcProfileLevelText(int profile_idc, int constraint_flags, int level_idc);

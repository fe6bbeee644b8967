#pragma once
// Byte-level reading of AVCHD transport packets, shared by the player's demultiplexer and the jobs'
// source: the packet layout of a file, the start of a group of pictures, PES time stamps, the
// sequence timing and the audio headers. Plain code over bounded spans.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "foundation/AvchdStreamInfo.h"

// PIDs of an AVCHD clip (video, audio and PCR are foundation's kAvchd*Pid).
constexpr uint16_t AVC_VAUX_PID = 0x0811;

// Where the packets of a file lie: the first whole packet starts at startOffset (its prefix, when
// the packets have one, included); each packet is packetSize bytes of which the last 188 are the
// transport packet.
struct AVCPacketLayout {
    int packetSize = 192;
    int prefix = 4;
    int64_t startOffset = 0;
};

// The packet layout from the first bytes of a file: 188-byte packets, 192-byte packets with a 4-byte
// prefix, or any length from 188 to 375 with eleven sync bytes in a row. A sync byte found inside the
// first packet's prefix moves the start on by one packet. False when no layout is found.
bool DetectPacketSize(std::span<const uint8_t> head, AVCPacketLayout& layout);

// Reading a clip from its start: its first read (100 bytes short of 1 MiB), the packets of each later
// read, and the smallest file that can hold a clip.
constexpr size_t kAvcFirstReadBytes = 0xFFF9C;
constexpr int kAvcBlockPackets = 256;
constexpr int64_t kAvcSmallestClipBytes = 94000;

// ---- One 188-byte transport packet (p points at its sync byte) ----

// Picture types as the access unit delimiter names them.
constexpr int kPicI = 0, kPicP = 1, kPicB = 2, kPicNone = 3, kPicUnknown = 15;

// The picture type an access unit's first bytes announce: primary_pic_type of the delimiter that
// begins them (00 00 00 01 09). A delimiter that allows every slice type (values 3 to 7, as some
// multiplexers write it) is resolved from the first slice header in the bytes (I and SI slices 0, P
// and SP 1, B 2); a sequence parameter set met before any slice counts as I; otherwise the
// delimiter's own value stays. nullopt when the bytes do not begin with a delimiter.
std::optional<int> AccessUnitPictureType(std::span<const uint8_t> es);

// A video packet (of the given PID) that starts a PES whose payload begins with a delimiter of an I
// picture. The sync byte is not tested.
bool IsIFrameStartPacket(const uint8_t* p, uint16_t videoPid = kAvchdVideoPid);

// The PES header of a unit-start packet's payload: its time stamps and where the elementary bytes begin.
struct PesHeader {
    std::optional<uint64_t> pts, dts; // 33-bit, 90 kHz
    size_t ptsAt = 0, dtsAt = 0;      // offsets of the five-byte fields in the payload
    size_t dataAt = 0;                // offset of the elementary bytes in the payload
};
// False when the payload holds no whole PES header.
bool ReadPesHeader(std::span<const uint8_t> payload, PesHeader& h);
uint64_t ReadPesTime(const uint8_t* field);
// Writes value modulo 2^33 into a five-byte field, keeping its four-bit prefix, with the marker bits set.
void WritePesTime(uint8_t* field, uint64_t value);
// Adds offset (modulo 2^33) to the PTS and DTS of a unit-start packet's PES header in place.
void ShiftPesTimes(uint8_t* p, int64_t offset);

// a - b for two 33-bit time stamps, across a wrap of the clock.
int64_t PesTimeDifference(uint64_t a, uint64_t b);

// ---- Recordings joined in one file ----

// One clock for recordings joined in one file (as `cat` joins two clips): the I and P pictures are read in
// stream order; one whose PTS lies more than three frames from the last one's starts a new recording, and
// from there on every time stamp of both streams carries an offset that puts it after the recording before.
class CAVCJoinedClock {
public:
    void Reset()
    {
        m_last.reset();
        m_offset = 0;
    }
    // Whether an I or P picture of this PTS (as read) starts a new recording.
    bool StartsRecording(uint64_t pts, int64_t frameDuration) const;
    // An I or P picture of this PTS (as read); when it starts a new recording, the offset puts it `after`
    // ticks after the last I or P picture. It becomes the last one.
    void Anchor(uint64_t pts, int64_t frameDuration, int64_t after);
    // Added to every PTS and DTS read.
    int64_t Offset() const { return m_offset; }
    // The last I or P picture's PTS with the offset (not reduced to 33 bits).
    std::optional<int64_t> LastAnchor() const { return m_last; }

private:
    std::optional<int64_t> m_last;
    int64_t m_offset = 0;
};

// ---- Sequence timing ----

struct SpsTiming {
    int timeScale = 30000;
    int tickCount = 1001; // 2 x num_units_in_tick; a frame lasts tickCount / timeScale seconds
    bool picStructPresent = false;
    int scanKind = 0; // 0 progressive, 1 frame/field adaptive, 2 field pictures
    int sarNum = 1, sarDen = 1;
};
// Parses an SPS from the bytes after its NAL header byte (still escaped). True exactly when the SPS
// carries timing information; the scan kind and sample aspect are filled whenever the SPS is readable.
bool ParseSpsTiming(std::span<const uint8_t> afterHeader, SpsTiming& timing);

// ---- Audio ----

struct AVCAudioFormat {
    int kind = 0; // 3 AC-3, 5 LPCM
    int sampleRate = 0, channels = 0, bitsPerSample = 0;
};
// AC-3 syncinfo and bsi (A/52) from the sync word 0B 77 on.
bool ParseAc3Header(std::span<const uint8_t> es, AVCAudioFormat& f);
// The 4-byte LPCM header of AVCHD (payload size, channel assignment, sampling frequency, bits).
bool ParseLpcmHeader(std::span<const uint8_t> es, AVCAudioFormat& f);
// The audio format from the first bytes of an audio PES's elementary payload: AC-3 when they begin
// 0B 77, LPCM when they begin 03 C0 (a payload of 960 bytes); false otherwise.
bool ReadAudioHeader(std::span<const uint8_t> es, AVCAudioFormat& f);

// ---- NAL units ----

// The start code (00 00 01 or 00 00 00 01) at i: its length, or 0.
size_t StartCodeAt(std::span<const uint8_t> b, size_t i);
// The next start code at or after `from`, or b.size().
size_t FindStartCode(std::span<const uint8_t> b, size_t from);

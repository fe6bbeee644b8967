#pragma once
// The byte layouts every HDV reader meets: transport packets in their slots, PES headers and time
// stamps, GOP starts and sequence headers, the 1080 auxiliary pack list with its frame pack, the 720
// auxiliary packet, and the 53-byte header of the demultiplexers' "Meta" samples. Plain code over
// bounded spans: nothing here reads beyond the bytes it is given.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>

namespace hdv {

constexpr uint32_t kTsPacketSize = 188;
constexpr uint32_t kSlotsPerBlock = 256;
// The first read of a file: one block of 188-byte packets.
constexpr uint32_t kFirstReadBytes = 48128;
constexpr int64_t kTimeStampWrap = int64_t(1) << 33;
constexpr int64_t kTimeStampMask = kTimeStampWrap - 1;

// Packet identifiers of the two variants.
struct HdvPids {
    uint16_t video, aux, audio;
};
inline constexpr HdvPids kPids1080{0x810, 0x811, 0x814};
inline constexpr HdvPids kPids720{0x1000, 0xF02, 0x1002};

// The frame rate nibble of a 720 header as a FrameRateCode.
inline int32_t RateCode720(int nibble)
{
    switch (nibble) {
    case 1:
    case 2: return 1;
    case 3: return 2;
    case 5: return 3;
    case 6: return 6;
    case 7: return 8;
    case 8: return 7;
    default: return 4;
    }
}

// Little-endian fields of the camera packs.
inline uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
inline uint64_t Le64(const uint8_t* p) { return uint64_t(Le32(p)) | uint64_t(Le32(p + 4)) << 32; }

// Two decimal digits (0 to 99) as one BCD byte, as the timecode packs carry them.
inline uint8_t ToBcd(int v) { return uint8_t(((v / 10) << 4) | (v % 10)); }

// One transport packet: the bytes from its sync byte to the end of its slot, at most 188 (the slot's
// bytes beyond the packet are not part of it).
struct TsPacket {
    std::span<const uint8_t> bytes;

    bool HasHeader() const { return bytes.size() >= 4; }
    uint8_t Sync() const { return bytes[0]; }
    uint16_t Pid() const { return uint16_t(((bytes[1] & 0x1F) << 8) | bytes[2]); }
    bool PayloadUnitStart() const { return (bytes[1] & 0x40) != 0; }
    bool HasAdaptationField() const { return (bytes[3] & 0x20) != 0; }
    // Offset of the payload from the sync byte (4, or 5 + the adaptation field length); beyond the
    // packet when the adaptation field runs past it.
    size_t PayloadOffset() const;
    // The payload; empty when the adaptation field leaves nothing inside the packet.
    std::span<const uint8_t> Payload() const;
};
// The packet of a slot: `slot` is the whole slot, `syncOffset` where its sync byte sits.
TsPacket PacketInSlot(std::span<const uint8_t> slot, uint32_t syncOffset);

// A 33-bit time stamp in the MPEG-2 systems layout (five bytes; marker bits ignored).
int64_t ReadTimeStamp(const uint8_t* p5);

// The PES header at the start of a payload. Invalid when the header (or the time stamps its flags
// announce) lies beyond the payload; an invalid header delivers nothing.
struct PesHeader {
    bool valid = false;
    bool hasPts = false;
    bool hasDts = false;
    int64_t pts = 0;
    int64_t dts = 0;
    size_t esOffset = 0; // from the start of the payload
};
PesHeader ReadPesHeader(std::span<const uint8_t> payload);

// True when the sequence header start code 00 00 01 B3 begins within the first 16 bytes of the data
// (the playback worker's test for the start of a GOP).
bool StartsWithSequenceHeader(std::span<const uint8_t> es);

// The loaders' GOP-start test on a video packet: payload unit start, elementary-stream data beginning
// within the first 48 bytes of the packet, and 00 00 01 B3 beginning there and before byte 48. Returns
// the offset of the start code from the sync byte. The sync byte is the caller's to test.
std::optional<size_t> GopStartOffset(const TsPacket& packet, uint16_t videoPid);

// What a sequence header in a GOP-start packet gives: the frame_rate_code and the bytes from the
// sequence header start code through the sequence extension's 10 bytes (empty when no extension was
// found inside the packet).
struct SequenceHeaderInfo {
    int frameRateCode = 0;
    std::span<const uint8_t> bytes;
};
std::optional<SequenceHeaderInfo> ParseSequenceHeader(const TsPacket& packet, size_t startCodeOffset);

// The 32 bits after a GOP header start code (00 00 01 B8) that follows a sequence header beginning in
// the first 16 bytes of the data; searched from 12 bytes after the sequence header while the search
// position is less than 179 bytes from the start of the data.
std::optional<uint32_t> ReadGopTimeCode(std::span<const uint8_t> es);
struct GopTimeCode {
    bool dropFrame;
    int hours, minutes, seconds, pictures;
    bool closedGop, brokenLink;
};
GopTimeCode DecodeGopTimeCode(uint32_t bits);

// Frame durations in 90 kHz ticks by frame_rate_code, for each reader; 3003 for unknown codes.
int32_t FrameDuration1080(int frameRateCode);
// The 720 table; unknown codes give 0 (the reader then keeps its duration).
int32_t FrameDuration720(int frameRateCode);

// Where a packet slot size and the sync offset are found in the first 48,128 bytes of a file.
struct PacketFraming {
    uint32_t packetSize = 0;
    uint32_t syncOffset = 0;
};
// 188 with the sync byte first, 192 with a 4-byte prefix, or a size from 188 to 375 found by scanning;
// nothing for fewer than 48,128 bytes or no framing.
std::optional<PacketFraming> DetectPacketSize(std::span<const uint8_t> first);

// What the loaders' reason code (the player's and the jobs' alike) says the file lacks, for the text
// of a refusal.
const char* M2TLoadReasonText(int32_t reason);

// ---- program tables ----------------------------------------------------------------------------

// The section that begins in a packet with payload_unit_start_indicator (after its pointer field), cut
// to its section_length and to the packet; empty when the packet holds no whole section of that table.
std::span<const uint8_t> SectionIn(const TsPacket& packet, uint8_t tableId);
// The program map PID of the first program (number not 0) a program association packet lists.
std::optional<uint16_t> ProgramMapPid(const TsPacket& pat);
// The PCR_PID a program map packet names (0x1FFF: none).
std::optional<uint16_t> ClockPid(const TsPacket& pmt);
// True when the packet's adaptation field carries a program clock reference.
bool CarriesClockReference(const TsPacket& packet);

// ---- 1080 auxiliary data -----------------------------------------------------------------------

// The auxiliary payload of a PID 0x811 packet: the data after the six-byte PES start (00 00 01 BD and
// the length N), cut to the packet when N claims more than it holds.
std::span<const uint8_t> AuxPayload1080(std::span<const uint8_t> payload);

// Walks an HDVAuxPackList: f(identifier, pack bytes) for each pack that lies wholly inside the data;
// f returns false to stop. Ends at an identifier above 0x7F or a pack that runs past the data.
template <typename F>
void WalkPackList(std::span<const uint8_t> data, F&& f)
{
    size_t off = 0;
    while (off < data.size()) {
        const uint8_t id = data[off];
        if (id > 0x7F) return;
        size_t size = 5;
        if (id >= 0x40) {
            if (off + 1 >= data.size()) return;
            size = size_t(data[off + 1]) + 2;
        }
        if (size > data.size() - off) return;
        if (!f(id, data.subspan(off, size))) return;
        off += size;
    }
}

constexpr size_t kFramePackSize = 43;
// The first frame pack (0x44) of the list that holds all 43 bytes; shorter ones count as absent.
std::optional<size_t> FindFramePack(std::span<const uint8_t> data);

// Fields of a frame pack (a span of at least 43 bytes from its identifier); Byte is uint8_t for a pack
// that may be changed, const uint8_t for one that is only read.
int64_t FramePackTime(const uint8_t* pack);
void SetFramePackTime(uint8_t* pack, int64_t v);
// FrameRateCode 4 (29.97 drop-frame), 3 (30) or 2 (25).
int32_t FramePackRate(const uint8_t* pack);

template <typename Byte>
struct BasicFramePack {
    std::span<Byte> bytes;

    int PictureType() const { return bytes[6] & 0x0F; }
    int ListSelector() const { return bytes[6] >> 4; }
    int64_t TimeStamp() const { return FramePackTime(bytes.data()); }
    int32_t RateCode() const { return FramePackRate(bytes.data()); }
    uint16_t Presence() const { return uint16_t(bytes[29] | (bytes[30] << 8)); }
    bool TimecodeValid() const { return (Presence() & 0x100) && (bytes[34] & 0x30) <= 0x20; }
    bool RecDateValid() const { return (Presence() & 0x200) != 0; }
    bool RecTimeValid() const { return (Presence() & 0x400) && (bytes[42] & 0x30) <= 0x20; }
    // The four data bytes of the embedded time code, date and time (DV packs 0x13, 0x62, 0x63).
    Byte* Timecode() const { return bytes.data() + 31; }
    Byte* RecDate() const { return bytes.data() + 35; }
    Byte* RecTime() const { return bytes.data() + 39; }

    void SetPictureType(int type) requires(!std::is_const_v<Byte>)
    {
        bytes[6] = uint8_t((bytes[6] & 0xF0) | (type & 0x0F));
    }
    void SetTimeStamp(int64_t v) requires(!std::is_const_v<Byte>) { SetFramePackTime(bytes.data(), v); }
};
using FramePack = BasicFramePack<uint8_t>;
using ConstFramePack = BasicFramePack<const uint8_t>;

// Time code digits of a DV time code pack's four data bytes (frames tens in bits 4-5, seconds and
// minutes tens in bits 4-6, hours tens in bits 4-5).
struct TimecodeDigits {
    int hours, minutes, seconds, frames;
    bool dropFrame;
};
TimecodeDigits ReadTimecodeBytes(const uint8_t* data4);
// Writes a time code into the four data bytes in BCD, keeping bits 7 and 6 of the frames and hours
// bytes and bit 7 of the seconds and minutes bytes.
void WriteTimecodeBytes(uint8_t* data4, int hours, int minutes, int seconds, int frames);

// ---- 720 auxiliary data ------------------------------------------------------------------------

// The data of a PID 0xF02 packet: n = byte 6 of the packet, the n bytes from byte 7, cut to the
// packet. Empty for n = 0.
std::span<const uint8_t> AuxData720(const TsPacket& packet);
// The 5-byte DV packs after the 5-byte header: (n - 5) / 5 of them.
size_t PackCount720(size_t length);

// ---- "Meta" samples ----------------------------------------------------------------------------

constexpr size_t kMetaHeaderSize = 53;
constexpr size_t kMetaSampleMax = 241;
// Data bytes a 1080 record may carry (the whole payload of one packet), and the 720 record's room.
constexpr size_t kAuxMax1080 = kMetaSampleMax - kMetaHeaderSize;
constexpr size_t kAuxMax720 = 193;

struct M2TMetaSample {
    uint64_t FramePts = 0;
    uint64_t FramePos = 0;
    uint64_t AuxPos = 0;
    uint8_t Reserved24 = 0;
    uint32_t CopyIndex = 0;
    uint32_t MpegRateCode = 0;
    uint32_t PictureType = 0;
    uint32_t NoData = 0;
    uint32_t ClosedGop = 0;
    uint32_t Reserved45 = 0;
    uint32_t AuxLength = 0;
};
void WriteMetaHeader(const M2TMetaSample& s, uint8_t* out53);
M2TMetaSample ReadMetaHeader(const uint8_t* in53);

} // namespace hdv

#pragma once
// The byte-level parts of the FireWire DV device: AV/C tape-recorder commands and responses, the node
// GUID from the configuration ROM, and the reception of whole frames from the isochronous stream.
// Nothing here touches the bus, so all of it is checked without a device.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "platform/capture/CaptureInterfaces.h"

namespace vokt::capture::avc {

// AV/C frame fields.
constexpr uint8_t kCtypeControl = 0x00;
constexpr uint8_t kCtypeStatus = 0x01;
constexpr uint8_t kResponseNotImplemented = 0x08;
constexpr uint8_t kResponseAccepted = 0x09;
constexpr uint8_t kResponseRejected = 0x0A;
constexpr uint8_t kResponseInTransition = 0x0B;
constexpr uint8_t kResponseStable = 0x0C; // "implemented/stable"
constexpr uint8_t kResponseChanged = 0x0D;
constexpr uint8_t kResponseInterim = 0x0F;
constexpr uint8_t kSubunitTapeRecorder = 0x20; // type 4, id 0
constexpr uint8_t kSubunitUnit = 0xFF;

constexpr uint8_t kOpLoadMedium = 0xC1;
constexpr uint8_t kOpRecord = 0xC2;
constexpr uint8_t kOpPlay = 0xC3;
constexpr uint8_t kOpWind = 0xC4;
constexpr uint8_t kOpTransportState = 0xD0;
constexpr uint8_t kOpMediumInfo = 0xDA;
constexpr uint8_t kOpTimeCode = 0x51;
constexpr uint8_t kOpInputSignalMode = 0x79;

// A parsed response: the response code, the subunit byte, the opcode and up to 28 operands.
struct Response {
    uint8_t code = 0;
    uint8_t subunit = 0;
    uint8_t opcode = 0;
    std::vector<uint8_t> operands;
};
// Null for fewer than 3 bytes or more than 512, or a code that is not a response (below 8).
std::optional<Response> ParseResponse(std::span<const uint8_t> bytes);

// A control command's opcode and first operand for a transport mode; null for a mode the tape
// recorder has no command for.
struct Command {
    uint8_t opcode = 0;
    uint8_t operand = 0;
};
std::optional<Command> CommandForMode(long mode);
// The transport mode of a TRANSPORT STATE response (its opcode and first operand); ED_MODE_STOP for
// states without a mode of their own.
long ModeForTransportState(uint8_t opcode, uint8_t operand);

// The TIME CODE status response (operand 0x71, then frames, seconds, minutes, hours in BCD) as a
// timecode sample; false for another response or a timecode with digits out of range.
bool ParseTimecodeResponse(const Response& r, bool pal, TIMECODE_SAMPLE* sample);
// MEDIUM INFO: ED_MEDIA_NOT_PRESENT for "no cassette", ED_MEDIA_DVC otherwise; 0 when unreadable.
long MediumStatusFromResponse(const Response& r);
// INPUT SIGNAL MODE: the ED_TRANSBASIC_SIGNAL_* value, 0 for a mode that is not SD DV.
long SignalFromResponse(const Response& r);

// The node's 64-bit GUID from its configuration ROM's bus information block (quadlets as read, host
// order): null unless the block names the "1394" bus.
std::optional<uint64_t> GuidFromConfigRom(std::span<const uint32_t> quadlets);

// Whole frames from the receive callback: frames the stream left incomplete, or whose size or header
// block is not DV, are counted and dropped.
class CFrameReceiver {
public:
    using FrameHandler = std::function<void(const uint8_t* data, size_t length)>;
    explicit CFrameReceiver(FrameHandler handler) : m_handler(std::move(handler)) {}
    // The libiec61883 frame callback's arguments; always 0 (reception goes on).
    int OnReceive(const uint8_t* data, int length, int complete);
    uint64_t Delivered() const { return m_delivered; }
    uint64_t Incomplete() const { return m_incomplete; }
    uint64_t Rejected() const { return m_rejected; }

private:
    FrameHandler m_handler;
    uint64_t m_delivered = 0, m_incomplete = 0, m_rejected = 0;
};

} // namespace vokt::capture::avc

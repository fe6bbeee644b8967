/*
 * Translates between AV/C bytes and the ED_* values of the capture interfaces, and filters
 * received DV frames. A reply goes through ParseResponse first, and the resulting Response is then
 * read by the function for the query that was sent. The functions keep no state and signal
 * unusable input by null, false or 0; only CFrameReceiver holds anything, its handler and its
 * counters.
 */
#include "platform/capture/FireWireAvc.h"

#include <array>

namespace vokt::capture::avc {

namespace {
// Tape recorder commands by mode: PLAY, WIND and RECORD with their operands.
struct ModeCommand {
    long mode;
    uint8_t opcode;
    uint8_t operand;
};
// Record freeze and record strobe send the same command, so a deck set to strobe reads back as
// ED_MODE_RECORD_FREEZE. The step modes have no state of their own either and read back as play.
constexpr std::array<ModeCommand, 12> kModeCommands{{
    {ED_MODE_PLAY, kOpPlay, 0x75},             // forward
    {ED_MODE_FREEZE, kOpPlay, 0x7D},           // forward pause
    {ED_MODE_STEP_FWD, kOpPlay, 0x30},         // next frame
    {ED_MODE_STEP_REV, kOpPlay, 0x40},         // previous frame
    {ED_MODE_PLAY_FASTEST_FWD, kOpPlay, 0x3F}, // fastest forward
    {ED_MODE_PLAY_FASTEST_REV, kOpPlay, 0x4F}, // fastest reverse
    {ED_MODE_STOP, kOpWind, 0x60},
    {ED_MODE_FF, kOpWind, 0x75},
    {ED_MODE_REW, kOpWind, 0x65},
    {ED_MODE_RECORD, kOpRecord, 0x75},
    {ED_MODE_RECORD_FREEZE, kOpRecord, 0x7D},
    {ED_MODE_RECORD_STROBE, kOpRecord, 0x7D},
}};

// Checks a two-digit BCD byte: with maxTens 5, 0x59 passes, 0x5A fails on its low digit and 0x60
// on its tens.
bool BcdOk(uint8_t b, int maxTens) { return (b & 0x0F) < 10 && (b >> 4) <= maxTens; }
} // namespace

std::optional<Response> ParseResponse(std::span<const uint8_t> bytes)
{
    if (bytes.size() < 3 || bytes.size() > 512) return std::nullopt;
    Response r;
    // The response code is the low four bits of the first byte; values below 8 are command types,
    // not answers.
    r.code = bytes[0] & 0x0F;
    if (r.code < 0x08) return std::nullopt;
    r.subunit = bytes[1];
    r.opcode = bytes[2];
    // A three-byte response leaves the operands empty, so readers must check before indexing.
    r.operands.assign(bytes.begin() + 3, bytes.end());
    return r;
}

std::optional<Command> CommandForMode(long mode)
{
    for (const auto& c : kModeCommands)
        if (c.mode == mode) return Command{c.opcode, c.operand};
    return std::nullopt;
}

long ModeForTransportState(uint8_t opcode, uint8_t operand)
{
    switch (opcode) {
    case kOpPlay:
        if (operand == 0x7D || operand == 0x6D) return ED_MODE_FREEZE;
        if (operand == 0x3F) return ED_MODE_PLAY_FASTEST_FWD;
        if (operand == 0x4F) return ED_MODE_PLAY_FASTEST_REV;
        return ED_MODE_PLAY; // forward, slow, fast and reverse speeds all play
    case kOpWind:
        if (operand == 0x65 || operand == 0x45) return ED_MODE_REW;
        if (operand == 0x75) return ED_MODE_FF;
        return ED_MODE_STOP;
    case kOpRecord:
        return operand == 0x7D ? ED_MODE_RECORD_FREEZE : ED_MODE_RECORD;
    default:
        return ED_MODE_STOP; // load medium (eject, open tray) and unknown states
    }
}

bool ParseTimecodeResponse(const Response& r, bool pal, TIMECODE_SAMPLE* sample)
{
    if (!sample || r.code != kResponseStable || r.opcode != kOpTimeCode || r.operands.size() < 5 ||
        r.operands[0] != 0x71)
        return false;
    // The masks strip flag bits that share bytes with the digits. Operands 71 52 34 56 01 give
    // frames 0x12, seconds 0x34, minutes 0x56 and hours 0x01, hence dwFrames 0x01563412; bit 0x40
    // of 0x52 marks drop-frame on a 525-line signal. The sample is written only after every digit
    // has passed.
    const uint8_t frames = r.operands[1] & 0x3F, seconds = r.operands[2] & 0x7F, minutes = r.operands[3] & 0x7F,
                  hours = r.operands[4] & 0x3F;
    if (!BcdOk(frames, 2) || !BcdOk(seconds, 5) || !BcdOk(minutes, 5) || !BcdOk(hours, 2)) return false;
    sample->timecode.wFrameRate =
        WORD(pal ? ED_FORMAT_SMPTE_25 : ((r.operands[1] & 0x40) ? ED_FORMAT_SMPTE_30DROP : ED_FORMAT_SMPTE_30));
    sample->timecode.wFrameFract = 0;
    sample->timecode.dwFrames = DWORD(hours) << 24 | DWORD(minutes) << 16 | DWORD(seconds) << 8 | frames;
    return true;
}

long MediumStatusFromResponse(const Response& r)
{
    if (r.code != kResponseStable || r.opcode != kOpMediumInfo || r.operands.empty()) return 0;
    return r.operands[0] == 0x60 ? ED_MEDIA_NOT_PRESENT : ED_MEDIA_DVC;
}

long SignalFromResponse(const Response& r)
{
    if (r.code != kResponseStable || r.opcode != kOpInputSignalMode || r.operands.empty()) return 0;
    switch (r.operands[0]) {
    case 0x00: return ED_TRANSBASIC_SIGNAL_525_60_SD;
    case 0x04: return ED_TRANSBASIC_SIGNAL_525_60_SDL;
    case 0x80: return ED_TRANSBASIC_SIGNAL_625_50_SD;
    case 0x84: return ED_TRANSBASIC_SIGNAL_625_50_SDL;
    default: return 0;
    }
}

std::optional<uint64_t> GuidFromConfigRom(std::span<const uint32_t> quadlets)
{
    constexpr uint32_t kBusName1394 = 0x31333934; // "1394"
    if (quadlets.size() < 5 || quadlets[1] != kBusName1394) return std::nullopt;
    // The high half is widened before the shift, as shifting a 32-bit value by 32 is undefined.
    // Quadlets 3 and 4 of 0x00000001 and 0x00000002 give 0x0000000100000002.
    return uint64_t(quadlets[3]) << 32 | quadlets[4];
}

int CFrameReceiver::OnReceive(const uint8_t* data, int length, int complete)
{
    if (!complete) {
        ++m_incomplete;
        return 0;
    }
    // A frame starts with the header block of sequence 0: section type 0, DIF sequence 0, block 0.
    const bool sizeOk = data && length >= 4 && length == ((data[3] & 0x80) ? 144000 : 120000); // DSF: 625/50
    // The masks ignore the bits that may vary: a header of 1F 07 00 BF passes with 144000 bytes,
    // as 0x1F & 0xE0 and 0x07 & 0xF0 are both 0 and the top bit of 0xBF asks for the larger size.
    if (!sizeOk || (data[0] & 0xE0) != 0x00 || (data[1] & 0xF0) != 0x00 || data[2] != 0x00) {
        ++m_rejected;
        return 0;
    }
    ++m_delivered;
    if (m_handler) m_handler(data, size_t(length));
    return 0;
}

} // namespace vokt::capture::avc

// The FireWire device's byte-level parts, without a bus: AV/C commands and responses, the GUID and
// the frame receiver.
#include <gtest/gtest.h>

#include <vector>

#include <libavc1394/avc1394.h>

#include "platform/capture/FireWireAvc.h"

using namespace vokt::capture;
using namespace vokt::capture::avc;

// Checks, on bytes held in memory, how tape commands are built and how a deck's replies are read.
// Mode values go through CommandForMode, and the opcode and operand it returns are both fed back
// through ModeForTransportState and compared with the AV/C library's constants. Reply bytes go
// through ParseResponse first, and its result is then read as timecode, medium status or signal.
// The GUID reader and CFrameReceiver are tested apart from that chain; one receiver takes a run of
// good and bad frames, and its counters are checked as totals at the end.
TEST(FireWireAvc, EveryCommandedModeReadsBackAsThatModeFromTheTransportState)
{
    // What the deck reports after a command is the mode the window asked for (steps settle in pause,
    // the strobe record is a record pause).
    struct Case {
        long mode, reads;
    };
    for (const Case c : {Case{ED_MODE_PLAY, ED_MODE_PLAY}, Case{ED_MODE_STOP, ED_MODE_STOP},
                         Case{ED_MODE_FREEZE, ED_MODE_FREEZE}, Case{ED_MODE_FF, ED_MODE_FF},
                         Case{ED_MODE_REW, ED_MODE_REW}, Case{ED_MODE_RECORD, ED_MODE_RECORD},
                         Case{ED_MODE_RECORD_FREEZE, ED_MODE_RECORD_FREEZE},
                         Case{ED_MODE_RECORD_STROBE, ED_MODE_RECORD_FREEZE},
                         Case{ED_MODE_PLAY_FASTEST_FWD, ED_MODE_PLAY_FASTEST_FWD},
                         Case{ED_MODE_PLAY_FASTEST_REV, ED_MODE_PLAY_FASTEST_REV}}) {
        SCOPED_TRACE(c.mode);
        const auto cmd = CommandForMode(c.mode);
        ASSERT_TRUE(cmd);
        EXPECT_EQ(ModeForTransportState(cmd->opcode, cmd->operand), c.reads);
    }
    // Modes without a command give an empty result, unlike the reverse direction, where an unknown
    // opcode still reads as stop.
    EXPECT_FALSE(CommandForMode(0));
    EXPECT_FALSE(CommandForMode(4299));
    // Reverse and slow play are play; eject and unknown opcodes are stop.
    EXPECT_EQ(ModeForTransportState(kOpPlay, 0x65), ED_MODE_PLAY);
    EXPECT_EQ(ModeForTransportState(kOpPlay, 0x38), ED_MODE_PLAY);
    EXPECT_EQ(ModeForTransportState(kOpLoadMedium, 0x60), ED_MODE_STOP);
    EXPECT_EQ(ModeForTransportState(0x00, 0x00), ED_MODE_STOP);
}

TEST(FireWireAvc, CommandBytesAreTheTapeSubunitsOwn)
{
    // The bytes a deck receives, against the AV/C library's published values rather than our own
    // reverse table (a wrong operand is read back as the mode we meant, but the deck does something else).
    struct Case {
        long mode;
        uint32_t command;
        uint8_t operand;
    };
    // Freeze and the two steps are all play commands that differ in the operand alone, and the
    // strobe record sends the same pair as the record pause.
    for (const Case c : {
             Case{ED_MODE_PLAY, AVC1394_VCR_COMMAND_PLAY, AVC1394_VCR_OPERAND_PLAY_FORWARD},
             Case{ED_MODE_FREEZE, AVC1394_VCR_COMMAND_PLAY, AVC1394_VCR_OPERAND_PLAY_FORWARD_PAUSE},
             Case{ED_MODE_STEP_FWD, AVC1394_VCR_COMMAND_PLAY, AVC1394_VCR_OPERAND_PLAY_NEXT_FRAME},
             Case{ED_MODE_STEP_REV, AVC1394_VCR_COMMAND_PLAY, AVC1394_VCR_OPERAND_PLAY_PREVIOUS_FRAME},
             Case{ED_MODE_PLAY_FASTEST_FWD, AVC1394_VCR_COMMAND_PLAY, AVC1394_VCR_OPERAND_PLAY_FASTEST_FORWARD},
             Case{ED_MODE_PLAY_FASTEST_REV, AVC1394_VCR_COMMAND_PLAY, AVC1394_VCR_OPERAND_PLAY_FASTEST_REVERSE},
             Case{ED_MODE_STOP, AVC1394_VCR_COMMAND_WIND, AVC1394_VCR_OPERAND_WIND_STOP},
             Case{ED_MODE_FF, AVC1394_VCR_COMMAND_WIND, AVC1394_VCR_OPERAND_WIND_FAST_FORWARD},
             Case{ED_MODE_REW, AVC1394_VCR_COMMAND_WIND, AVC1394_VCR_OPERAND_WIND_REWIND},
             Case{ED_MODE_RECORD, AVC1394_VCR_COMMAND_RECORD, AVC1394_VCR_OPERAND_RECORD_RECORD},
             Case{ED_MODE_RECORD_FREEZE, AVC1394_VCR_COMMAND_RECORD, AVC1394_VCR_OPERAND_RECORD_PAUSE},
             Case{ED_MODE_RECORD_STROBE, AVC1394_VCR_COMMAND_RECORD, AVC1394_VCR_OPERAND_RECORD_PAUSE},
         }) {
        SCOPED_TRACE(c.mode);
        const auto cmd = CommandForMode(c.mode);
        ASSERT_TRUE(cmd);
        // The library keeps the opcode in the second-lowest byte of a 32-bit word, with room for
        // an operand below it: 0xC300 >> 8 gives 0xC3 for play.
        EXPECT_EQ(cmd->opcode, c.command >> 8);
        EXPECT_EQ(cmd->operand, c.operand);
    }
    // In the same 32-bit word the subunit address is the second byte from the top and the command
    // type or response code is the top one, hence the shifts by 16 and 24: a stable response,
    // 0x0C000000, becomes 0x0C.
    EXPECT_EQ(kSubunitTapeRecorder, (AVC1394_SUBUNIT_TYPE_VCR | AVC1394_SUBUNIT_ID_0) >> 16);
    EXPECT_EQ(kCtypeControl, AVC1394_CTYPE_CONTROL >> 24);
    EXPECT_EQ(kCtypeStatus, AVC1394_CTYPE_STATUS >> 24);
    EXPECT_EQ(kResponseStable, AVC1394_RESPONSE_STABLE >> 24);
    EXPECT_EQ(kResponseAccepted, AVC1394_RESPONSE_ACCEPTED >> 24);
    EXPECT_EQ(kResponseRejected, AVC1394_RESPONSE_REJECTED >> 24);
    EXPECT_EQ(kResponseInTransition, AVC1394_RESPONSE_IN_TRANSITION >> 24);
    EXPECT_EQ(kResponseChanged, AVC1394_RESPONSE_CHANGED >> 24);
    EXPECT_EQ(kResponseInterim, AVC1394_RESPONSE_INTERIM >> 24);
    EXPECT_EQ(kResponseNotImplemented, AVC1394_RESPONSE_NOT_IMPLEMENTED >> 24);
    EXPECT_EQ(kOpTransportState, AVC1394_VCR_COMMAND_TRANSPORT_STATE >> 8);
    EXPECT_EQ(kOpTimeCode, AVC1394_VCR_COMMAND_TIME_CODE >> 8);
    EXPECT_EQ(kOpInputSignalMode, AVC1394_VCR_COMMAND_INPUT_SIGNAL_MODE >> 8);
    EXPECT_EQ(kOpLoadMedium, AVC1394_VCR_COMMAND_LOAD_MEDIUM >> 8);
    EXPECT_EQ(kOpMediumInfo, AVC1394_VCR_COMMAND_MEDIUM_INFO >> 8);
    // A deck reports a stepped or high-speed-rewound tape with these operands.
    EXPECT_EQ(ModeForTransportState(kOpWind, AVC1394_VCR_OPERAND_WIND_HIGH_SPEED_REWIND), ED_MODE_REW);
    EXPECT_EQ(ModeForTransportState(kOpPlay, AVC1394_VCR_OPERAND_PLAY_REVERSE_PAUSE), ED_MODE_FREEZE);
}

TEST(FireWireAvc, ResponsesAreParsedOnlyWhenWhole)
{
    // Two bytes end before the opcode, which is the third byte of a response.
    EXPECT_FALSE(ParseResponse(std::vector<uint8_t>{0x0C, 0x20}));
    EXPECT_FALSE(ParseResponse(std::vector<uint8_t>{0x01, 0x20, 0xD0, 0x7F})); // a command, not a response
    // The leading 0x0C is a valid response code, so it is the length that gets this refused: 513
    // is one byte over the 512 an FCP frame can hold.
    EXPECT_FALSE(ParseResponse(std::vector<uint8_t>(513, 0x0C)));
    const auto r = ParseResponse(std::vector<uint8_t>{0x0C, 0x20, 0xC3, 0x75});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, kResponseStable);
    EXPECT_EQ(r->opcode, kOpPlay);
    // The three leading bytes (code, subunit address, opcode) are taken off, so the first operand
    // is the fourth byte of the reply.
    EXPECT_EQ(r->operands, std::vector<uint8_t>{0x75});
}

TEST(FireWireAvc, TimecodeMediumAndSignalReplies)
{
    struct Case {
        std::vector<uint8_t> bytes;
        bool pal;
        bool ok;
        // Packed BCD as hhmmssff, the reverse of the reply's byte order: 0x24 0x59 0x59 0x23 after
        // the leading 0x71 become 0x23595924. For NTSC, 0x40 in the frames byte marks drop-frame
        // and is taken out of the number, so 0x69 gives frame 0x29 and the 30DROP rate.
        DWORD frames;
        WORD rate;
    };
    const Case cases[] = {
        {{0x0C, 0x20, 0x51, 0x71, 0x24, 0x59, 0x59, 0x23}, true, true, 0x23595924, WORD(ED_FORMAT_SMPTE_25)},
        {{0x0C, 0x20, 0x51, 0x71, 0x69, 0x59, 0x59, 0x00}, false, true, 0x00595929, WORD(ED_FORMAT_SMPTE_30DROP)},
        {{0x0C, 0x20, 0x51, 0x71, 0x29, 0x00, 0x00, 0x00}, false, true, 0x00000029, WORD(ED_FORMAT_SMPTE_30)},
        {{0x0C, 0x20, 0x51, 0x71, 0xFF, 0xFF, 0xFF, 0xFF}, true, false, 0, 0}, // no timecode on the tape
        {{0x0C, 0x20, 0x51, 0x71, 0x3A, 0x00, 0x00, 0x00}, true, false, 0, 0}, // units digit 10
        {{0x0A, 0x20, 0x51, 0x71, 0x01, 0x02, 0x03, 0x04}, true, false, 0, 0}, // rejected
        {{0x0C, 0x20, 0x51, 0x71, 0x01}, true, false, 0, 0},                   // short
    };
    for (const auto& c : cases) {
        const auto r = ParseResponse(c.bytes);
        // Each row has to parse as a response, the rejected and short ones too, so a false result
        // below comes from ParseTimecodeResponse itself.
        ASSERT_TRUE(r);
        TIMECODE_SAMPLE s;
        EXPECT_EQ(ParseTimecodeResponse(*r, c.pal, &s), c.ok);
        if (c.ok) {
            EXPECT_EQ(s.timecode.dwFrames, c.frames);
            EXPECT_EQ(s.timecode.wFrameRate, c.rate);
        }
    }
    auto medium = [](uint8_t cassette) {
        return MediumStatusFromResponse(*ParseResponse(std::vector<uint8_t>{0x0C, 0x20, kOpMediumInfo, cassette, 0x30}));
    };
    EXPECT_EQ(medium(0x60), ED_MEDIA_NOT_PRESENT);
    EXPECT_EQ(medium(0x31), ED_MEDIA_DVC);
    // This reply comes from address 0xFF, the whole unit, and not from the tape subunit at 0x20.
    auto signal = [](uint8_t mode) {
        return SignalFromResponse(*ParseResponse(std::vector<uint8_t>{0x0C, 0xFF, kOpInputSignalMode, mode}));
    };
    EXPECT_EQ(signal(0x00), ED_TRANSBASIC_SIGNAL_525_60_SD);
    EXPECT_EQ(signal(0x04), ED_TRANSBASIC_SIGNAL_525_60_SDL);
    EXPECT_EQ(signal(0x80), ED_TRANSBASIC_SIGNAL_625_50_SD);
    EXPECT_EQ(signal(0x84), ED_TRANSBASIC_SIGNAL_625_50_SDL);
    EXPECT_EQ(signal(0x10), 0); // HD modes are not DV
}

TEST(FireWireAvc, GuidComesFromTheBusInformationBlock)
{
    const std::vector<uint32_t> rom{0x0404ABCD, 0x31333934, 0xE0FF8112, 0x08004601, 0x02A0B0C1};
    EXPECT_EQ(GuidFromConfigRom(rom), 0x0800460102A0B0C1ull);
    auto notBus = rom;
    // 0x31333934 is "1394" in ASCII, the bus name; with one digit changed no GUID is returned,
    // although the GUID quadlets are still there.
    notBus[1] = 0x31333935;
    EXPECT_FALSE(GuidFromConfigRom(notBus));
    // Four quadlets stop after the high half of the GUID, so the low half is missing.
    EXPECT_FALSE(GuidFromConfigRom(std::span<const uint32_t>(rom.data(), 4)));
}

TEST(FireWireAvc, ReceiverPassesWholeDvFramesAndCountsTheRest)
{
    std::vector<size_t> got;
    CFrameReceiver rx([&](const uint8_t*, size_t n) { got.push_back(n); });
    // A zeroed buffer with the ID bytes of a DV header block; the top bit of the fourth byte is
    // the DSF flag, set for 625/50 (0xBF) and clear for 525/60 (0x3F).
    auto frame = [](size_t n, bool dsf) {
        std::vector<uint8_t> f(n, 0);
        f[0] = 0x1F;
        f[1] = 0x07;
        f[3] = dsf ? 0xBF : 0x3F;
        return f;
    };
    // The flag has to agree with the size, 144000 bytes for PAL and 120000 for NTSC; wrongDsf has
    // the PAL size with the NTSC flag.
    const auto pal = frame(144000, true), ntsc = frame(120000, false), wrongDsf = frame(144000, false);
    auto notHeader = frame(144000, true);
    notHeader[0] = 0x3F; // a subcode block first
    // OnReceive returns 0 for dropped frames as well, so the counters, not the return value, tell
    // them apart.
    EXPECT_EQ(rx.OnReceive(pal.data(), int(pal.size()), 1), 0);
    EXPECT_EQ(rx.OnReceive(pal.data(), int(pal.size()), 0), 0); // packets were lost in this one
    EXPECT_EQ(rx.OnReceive(ntsc.data(), int(ntsc.size()), 1), 0);
    EXPECT_EQ(rx.OnReceive(wrongDsf.data(), int(wrongDsf.size()), 1), 0);
    EXPECT_EQ(rx.OnReceive(notHeader.data(), int(notHeader.size()), 1), 0);
    EXPECT_EQ(rx.OnReceive(pal.data(), 1000, 1), 0);
    EXPECT_EQ(rx.OnReceive(nullptr, 0, 1), 0);
    EXPECT_EQ(got, (std::vector<size_t>{144000, 120000}));
    EXPECT_EQ(rx.Delivered(), 2u);
    EXPECT_EQ(rx.Incomplete(), 1u);
    // The seven calls add up: two delivered, one incomplete, and four rejected for the wrong flag,
    // the wrong first block, the short size and the null buffer.
    EXPECT_EQ(rx.Rejected(), 4u);
}

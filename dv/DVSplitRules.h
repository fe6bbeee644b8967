#pragma once
// Where a DV recording is cut into scenes: the values each frame's packs give (timecode, recording date
// and time, user bits, tape index, audio format) and the split rule that compares a frame with the one
// before it. Plain code over frame bytes, shared by the splitter's reading graph and capture.
#include <array>
#include <cstdint>

#include "foundation/Timecode.h"

// The rule that cuts a recording into files.
enum SplitTrigger : int32_t {
    SplitOnTimecode = 1, // "Timecode discontinuity of at least" N "frames"
    SplitOnDateTime = 2, // "Date/Time discontinuity of at least" N "secs"
    SplitOnUserBits = 3, // "User Bits change"
    SplitOnTapeIndex = 4, // "Tape Index marker"
};

// What the split files are named after (the first frame of each file).
enum SplitFileNaming : int32_t {
    NameBySequence = 1, // " %04d"
    NameByTimecode = 2, // " hh.mm.ss.ff"
    NameByDateTime = 3, // " yyyy-mm-dd hh.mm.ss"
    NameByUserBits = 4, // " nn.nn.nn.nn"
};

// True when, in any DIF sequence, a VAUX pack or (after them) a subcode pack is the VAUX source pack
// (0x60): the mark of a frame that carries DV video. `frame` holds `sequences` whole DIF sequences.
bool FindVAUXSourcePack(const uint8_t* frame, uint32_t sequences);

// The values of one frame that the split rule looks at.
struct SplitFrameValues {
    // Timecode (hours, minutes, seconds, frames), all -1 when the frame has none.
    std::array<int32_t, 4> timecode{-1, -1, -1, -1};
    bool dropFrame = false; // the timecode's drop-frame bit (525/60 only)
    // Recording date (two-digit year, month, day) and time; valid only with both packs.
    bool dateValid = false;
    int32_t year = -1, month = -1, day = -1, hours = -1, minutes = -1, seconds = -1;
    int64_t time = 0; // seconds on the camera's zone-free clock
    // User bits: data bytes 1 to 4 of the first binary-group pack.
    bool userBitsFound = false;
    std::array<uint8_t, 4> userBits{};
    bool indexFlag = false;
    // The first AAUX source pack (identifier and four data bytes), all 0xFF when missing.
    std::array<uint8_t, 5> aauxSource{0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
};

// Reads the values of a frame of `sequences` whole DIF sequences; the index flag only when asked.
SplitFrameValues ReadSplitFrameValues(const uint8_t* frame, uint32_t sequences, bool wantIndex);

// The split rule between consecutive frames. One per recording; not thread-safe.
class CSplitBreakDetector {
public:
    // One trigger and its threshold (frames for the timecode rule, seconds for the date rule).
    void SetRule(int32_t trigger, int32_t threshold);
    int32_t Trigger() const { return m_trigger; }
    // Forgets the previous frame and the repeat state (a new recording).
    void Reset();

    // Decides whether the scene breaks at `cur`, given the frame before it (`prev`) and the frames
    // since the last break (1 for the frame right after a break or after the first frame). *newReel:
    // the timecode ran backwards (a new tape). The rate code follows the frames (Observe).
    bool IsBreak(const SplitFrameValues& prev, const SplitFrameValues& cur, int64_t framesSinceBreak, bool* newReel);
    // The rate code under which timecodes are compared: 2 for 625/50, else 3 or 4 by the drop bit.
    void Observe(const SplitFrameValues& cur, uint32_t sequences);
    FrameRateCode RateCode() const { return m_rateCode; }

    // The single tests, in the order IsBreak applies them.
    bool IsTimecodeBreak(const SplitFrameValues& prev, const SplitFrameValues& cur, int64_t framesSinceBreak,
                         bool* newReel);
    bool IsDateTimeBreak(const SplitFrameValues& prev, const SplitFrameValues& cur) const;
    static bool IsUserBitsChange(const SplitFrameValues& prev, const SplitFrameValues& cur);
    static bool IsAudioFormatChange(const SplitFrameValues& prev, const SplitFrameValues& cur);

private:
    int32_t m_trigger = SplitOnTimecode;
    int64_t m_framesThreshold = 1;
    int64_t m_secondsThreshold = 1;
    bool m_repeat = false;
    FrameRateCode m_rateCode = 3;
};

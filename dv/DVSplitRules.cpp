/*
 * Reads the values that decide scene cuts out of a DV frame's packs and compares each frame with
 * the one before it. ReadSplitFrameValues fills one plain record per frame; the caller keeps the
 * previous record and passes both to IsBreak. Between frames the detector holds just its rule, the
 * rate code that Observe derives and a flag for a repeated timecode, so frames must come in order
 * and a new recording needs Reset.
 */
#include "dv/DVSplitRules.h"

#include "foundation/DVPacks.h"

using namespace dv;

namespace {

// Calls f on the subcode packs, then the VAUX packs, of each sequence in turn until f returns false.
template <typename F> void ForEachSubcodeThenVaux(const uint8_t* frame, uint32_t sequences, F&& f)
{
    bool go = true;
    for (uint32_t s = 0; s < sequences && go; ++s) {
        const uint8_t* seq = frame + size_t(s) * kDifSequenceSize;
        ForEachSubcodePack(seq, [&](const uint8_t* p) { return go = f(p); });
        if (go) ForEachVauxPack(seq, [&](const uint8_t* p) { return go = f(p); });
    }
}

// A units digit above 9 is not BCD; an unfilled pack of 0xFF bytes fails here.
bool UnitsDigitValid(uint8_t b) { return (b & 0x0F) < 10; }

} // namespace

bool FindVAUXSourcePack(const uint8_t* frame, uint32_t sequences)
{
    bool found = false;
    for (uint32_t s = 0; s < sequences && !found; ++s) {
        const uint8_t* seq = frame + size_t(s) * kDifSequenceSize;
        ForEachVauxPack(seq, [&](const uint8_t* p) { return !(found = p[0] == kPackVauxSource); });
        if (!found) ForEachSubcodePack(seq, [&](const uint8_t* p) { return !(found = p[0] == kPackVauxSource); });
    }
    return found;
}

SplitFrameValues ReadSplitFrameValues(const uint8_t* frame, uint32_t sequences, bool wantIndex)
{
    SplitFrameValues v;
    // AAUX source: the first over all sequences.
    bool aaux = false;
    for (uint32_t s = 0; s < sequences && !aaux; ++s) {
        ForEachAauxPack(frame + size_t(s) * kDifSequenceSize, [&](const uint8_t* p) {
            if (p[0] != kPackAauxSource) return true;
            v.aauxSource = {p[0], p[1], p[2], p[3], p[4]};
            aaux = true;
            return false;
        });
    }
    // Timecode: the first valid subcode pack.
    bool tc = false;
    for (uint32_t s = 0; s < sequences && !tc; ++s) {
        ForEachSubcodePack(frame + size_t(s) * kDifSequenceSize, [&](const uint8_t* p) {
            if (p[0] != kPackTimecode || !UnitsDigitValid(p[4])) return true;
            // The masks drop the flag bits above the tens digit: a first data byte of 0x69 gives
            // frame 29 with the drop-frame bit set.
            v.timecode = {Bcd(p[4], 0x30), Bcd(p[3], 0x70), Bcd(p[2], 0x70), Bcd(p[1], 0x30)};
            v.dropFrame = (p[1] & 0x40) != 0;
            tc = true;
            return false;
        });
    }
    // Recording date and time: both packs are needed.
    const uint8_t* date = nullptr;
    const uint8_t* time = nullptr;
    // Either pack may come first and from a different sequence; the walk ends once both are held.
    ForEachSubcodeThenVaux(frame, sequences, [&](const uint8_t* p) {
        if (!time && p[0] == kPackRecTime && UnitsDigitValid(p[4])) time = p;
        else if (!date && p[0] == kPackRecDate && RecDatePackValid(p)) date = p;
        return !(date && time);
    });
    if (date && time) {
        v.year = (date[4] >> 4) * 10 + (date[4] & 0x0F);
        v.month = (date[3] & 0x0F) + ((date[3] & 0x10) ? 10 : 0);
        v.day = Bcd(date[2], 0x30);
        v.hours = Bcd(time[4], 0x30);
        v.minutes = Bcd(time[3], 0x70);
        v.seconds = Bcd(time[2], 0x70);
        // Two-digit years below 70 are 20xx; the camera's clock knows no zone.
        CivilTime t;
        t.year = v.year < 70 ? 2000 + v.year : 1900 + v.year;
        t.month = v.month;
        t.day = v.day;
        t.hour = v.hours;
        t.minute = v.minutes;
        t.second = v.seconds;
        v.time = NormaliseCivilTime(t);
        v.dateValid = true;
    }
    ForEachSubcodeThenVaux(frame, sequences, [&](const uint8_t* p) {
        if (p[0] != kPackBinaryGroup) return true;
        v.userBitsFound = true;
        v.userBits = {p[1], p[2], p[3], p[4]};
        return false;
    });
    if (wantIndex) {
        ForEachSubcodeThenVaux(frame, sequences, [&](const uint8_t* p) {
            if (p[0] != kPackVauxControl) return true;
            // The bit is active low: a cleared bit marks the index, so a pack of 0xFF bytes sets
            // no flag.
            v.indexFlag = (p[2] & 0x80) == 0;
            return false;
        });
    }
    return v;
}

void CSplitBreakDetector::SetRule(int32_t trigger, int32_t threshold)
{
    m_trigger = trigger;
    if (trigger == SplitOnTimecode) m_framesThreshold = threshold;
    else if (trigger == SplitOnDateTime) m_secondsThreshold = threshold;
}

void CSplitBreakDetector::Reset()
{
    m_repeat = false;
    m_rateCode = 3;
}

void CSplitBreakDetector::Observe(const SplitFrameValues& cur, uint32_t sequences)
{
    // A 525/60 frame without a timecode says nothing about drop-frame and leaves the code as it
    // was.
    if (sequences == 12) m_rateCode = 2;
    else if (cur.timecode[0] >= 0) m_rateCode = cur.dropFrame ? 4 : 3;
}

// Counts both timecodes in frames and compares the current one with the previous plus one. At 25
// frames a second, 10:05 followed by 10:08 gives 256 expected and 258 now: a jump of 2, which
// breaks for a threshold of 1 or 2 but not 3.
bool CSplitBreakDetector::IsTimecodeBreak(const SplitFrameValues& prev, const SplitFrameValues& cur,
                                          int64_t framesSinceBreak, bool* newReel)
{
    *newReel = false;
    const bool hasPrev = prev.timecode[0] >= 0, hasCur = cur.timecode[0] >= 0;
    if (!hasPrev || !hasCur) {
        m_repeat = false;
        return hasPrev != hasCur;
    }
    const auto& p = prev.timecode;
    const auto& c = cur.timecode;
    const int64_t expected = TimecodeToFrames(p[0], p[1], p[2], p[3], m_rateCode) + 1;
    const int64_t now = TimecodeToFrames(c[0], c[1], c[2], c[3], m_rateCode);
    if (now >= expected) {
        // The frame on which a repeated timecode starts to move again breaks even without a gap.
        const bool wasRepeat = m_repeat;
        m_repeat = false;
        return wasRepeat || now - expected >= m_framesThreshold;
    }
    const int64_t d = expected - now;
    // d is 1 for an equal timecode, so more means it ran backwards. The new tape is reported even
    // when the step is below the threshold.
    if (d > 1) {
        *newReel = true;
        m_repeat = false;
        return d >= m_framesThreshold;
    }
    // The same timecode again: a cut, unless it repeats on and on or follows a cut directly.
    if (m_repeat) return false;
    m_repeat = true;
    return framesSinceBreak != 1;
}

bool CSplitBreakDetector::IsDateTimeBreak(const SplitFrameValues& prev, const SplitFrameValues& cur) const
{
    if (!prev.dateValid || !cur.dateValid) return prev.dateValid != cur.dateValid;
    // One second more is allowed forwards, as the clock ticks on between frames: with a threshold
    // of 1, a step of 1 s passes and 2 s breaks, while 1 s back breaks.
    if (cur.time > prev.time) return cur.time - prev.time >= m_secondsThreshold + 1;
    return prev.time - cur.time >= m_secondsThreshold;
}

bool CSplitBreakDetector::IsUserBitsChange(const SplitFrameValues& prev, const SplitFrameValues& cur)
{
    if (prev.userBitsFound && cur.userBitsFound) return prev.userBits != cur.userBits;
    return prev.userBitsFound != cur.userBitsFound;
}

// The masked-out bits may change freely. The low nibble of p[2] is the audio mode, so a switch to
// silence there alone is no format change.
bool CSplitBreakDetector::IsAudioFormatChange(const SplitFrameValues& prev, const SplitFrameValues& cur)
{
    const auto& p = prev.aauxSource;
    const auto& c = cur.aauxSource;
    return ((p[1] ^ c[1]) & 0x80) != 0 || ((p[2] ^ c[2]) & 0xF0) != 0 || ((p[4] ^ c[4]) & 0x1F) != 0;
}

bool CSplitBreakDetector::IsBreak(const SplitFrameValues& prev, const SplitFrameValues& cur,
                                  int64_t framesSinceBreak, bool* newReel)
{
    // The timecode test always runs: it keeps the repeat state and tells a new tape.
    const bool tcBreak = IsTimecodeBreak(prev, cur, framesSinceBreak, newReel);
    // An audio format change cuts under any trigger, even one the switch does not know.
    if (IsAudioFormatChange(prev, cur)) return true;
    switch (m_trigger) {
    case SplitOnTimecode: return tcBreak;
    case SplitOnDateTime: return IsDateTimeBreak(prev, cur);
    case SplitOnUserBits: return IsUserBitsChange(prev, cur);
    // Only the frame where the flag comes up counts, so a mark that lasts many frames cuts once.
    case SplitOnTapeIndex: return cur.indexFlag && !prev.indexFlag;
    default: return false;
    }
}

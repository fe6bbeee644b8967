/*
 * Copies a DV AVI or MOV file to a new output, rewriting timecode, recording date and time, user
 * bits and aspect bits inside the frames on the way. The setters store the choices, Open creates
 * the output and indexes the input, and Start launches the worker that executes Run. Run fixes the
 * rates and start values in PrepareFrames, then passes header, segments and trailer through one
 * buffer, with RewriteFrame editing each segment and NextFrame advancing the counters. Segment
 * sizes do not change, so offsets found in the input also hold in the output, which the final Tdat
 * update relies on. The choices are read without a lock, so they must be set before Start.
 */
#include "dv/DVMetaModifier.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <unistd.h>
#include <vector>

#include "dv/Bytes.h"
#include "foundation/DVPacks.h"
#include "foundation/ErrorTexts.h"
#include "foundation/FileAccess.h"

using namespace dv;

namespace {

// Audio blocks carry the recording date and time under ids of their own, which is why the AAUX
// passes test these and not kPackRecDate and kPackRecTime.
constexpr uint8_t kPackAauxRecDate = 0x52;
constexpr uint8_t kPackAauxRecTime = 0x53;
constexpr uint8_t kPackVauxBinaryGroup = 0x64;

// Packs the last two decimal digits into one byte, tens in the high nibble: 59 becomes 0x59 and
// 123 becomes 0x23. Expects a value that is not negative.
uint8_t ToBcd(int32_t v) { return static_cast<uint8_t>(((v / 10) % 10) << 4 | (v % 10)); }
// An unfilled pack byte of 0xFF has a low nibble of 15 and fails here, so empty packs are not
// taken for a time.
bool ValidUnits(uint8_t b) { return (b & 0x0F) < 10; }

uint8_t* Sequence(uint8_t* frame, uint32_t s) { return frame + size_t(s) * kDifSequenceSize; }
uint8_t* SubcodePack(uint8_t* seq, uint32_t block, uint32_t k) { return seq + block * kDifBlockSize + SubcodePackOffset(k); }
uint8_t* VauxPack(uint8_t* seq, uint32_t block, uint32_t k) { return seq + block * kDifBlockSize + VauxPackOffset(k); }
// The 3 skips the id bytes at the start of the DIF block; an audio block holds a single pack, so
// there is no pack index.
uint8_t* AauxPack(uint8_t* seq, uint32_t block) { return seq + block * kDifBlockSize + 3; }

// Calls f(pack) on every subcode and VAUX pack of every sequence.
template <typename F> void ForSubcodeAndVaux(uint8_t* frame, uint32_t sequences, F&& f)
{
    for (uint32_t s = 0; s < sequences; ++s) {
        uint8_t* seq = Sequence(frame, s);
        for (uint32_t b : kSubcodeBlocks)
            for (uint32_t k = 0; k < kSubcodeSyncBlocks; ++k) f(SubcodePack(seq, b, k));
        for (uint32_t b : kVauxBlocks)
            for (uint32_t k = 0; k < kVauxPacksPerBlock; ++k) f(VauxPack(seq, b, k));
    }
}
template <typename F> void ForAaux(uint8_t* frame, uint32_t sequences, F&& f)
{
    for (uint32_t s = 0; s < sequences; ++s)
        for (uint32_t b : kAudioBlocks) f(AauxPack(Sequence(frame, s), b));
}

// The payload starts as all ones because the setters keep the upper flag bits of the bytes they
// fill: writing hour 12 over 0xFF gives 0xD2.
void StartPack(uint8_t* pack, uint8_t id)
{
    pack[0] = id;
    std::memset(pack + 1, 0xFF, 4);
}

// The file model's own failure codes as stage codes.
int32_t StageOfModelError(int32_t code)
{
    switch (code) {
    case DVERR_OPEN: return kStageOpen;
    case DVERR_READ:
    case DVERR_SHORT: return kStageRead;
    case DVERR_WRITE: return kStageWrite;
    case DVERR_MEMORY: return kStageMemory;
    case DVERR_CANCELLED: return kStageSilent;
    default: return kStageNone;
    }
}

} // namespace

// Fields lie backwards, year in the last byte and day in byte 2. The double modulo brings negative
// years into range too, so 2007 is stored as 0x07 and -1 as 0x99. The masks keep the bits above
// month and day; byte 1 is not touched.
void SetDVDatePack(uint8_t* pack, int32_t year, int32_t month, int32_t day)
{
    pack[4] = ToBcd(((year % 100) + 100) % 100);
    pack[3] = static_cast<uint8_t>((pack[3] & 0xE0) | ToBcd(month));
    pack[2] = static_cast<uint8_t>((pack[2] & 0xC0) | ToBcd(day));
}

// Byte 1, which holds the frame number in a timecode pack, stays as it was. Values must already be
// in range, since a large tens digit would spill into the preserved flag bits.
void SetDVTimePack(uint8_t* pack, int32_t hours, int32_t minutes, int32_t seconds)
{
    pack[4] = static_cast<uint8_t>((pack[4] & 0xC0) | ToBcd(hours));
    pack[3] = static_cast<uint8_t>((pack[3] & 0x80) | ToBcd(minutes));
    pack[2] = static_cast<uint8_t>((pack[2] & 0x80) | ToBcd(seconds));
}

CDVMetaModifier::CDVMetaModifier() = default;

CDVMetaModifier::~CDVMetaModifier()
{
    // The worker reads through m_file, so it has to be stopped before the file is closed.
    Halt();
    m_file.Close();
}

// In kStartFrom mode the four values are the label of the first frame; in kAdjustBy mode they are
// an offset added to the label of each pack.
void CDVMetaModifier::SetTimecode(bool enable, int32_t mode, int32_t hours, int32_t minutes, int32_t seconds,
                                  int32_t frames)
{
    m_changeTimecode = enable;
    m_timecodeMode = mode;
    m_tcHours = hours;
    m_tcMinutes = minutes;
    m_tcSeconds = seconds;
    m_tcFrames = frames;
}

// For a start date the year is two digits, as PrepareFrames adds the century; in kAdjustBy mode
// all six values are offsets.
void CDVMetaModifier::SetDateTime(bool enable, int32_t mode, int32_t year, int32_t month, int32_t day,
                                  int32_t hours, int32_t minutes, int32_t seconds)
{
    m_changeDateTime = enable;
    m_dateTimeMode = mode;
    m_dtYear = year;
    m_dtMonth = month;
    m_dtDay = day;
    m_dtHours = hours;
    m_dtMinutes = minutes;
    m_dtSeconds = seconds;
}

void CDVMetaModifier::SetUserBits(bool enable, int32_t first, int32_t second, int32_t third, int32_t fourth)
{
    m_changeUserBits = enable;
    auto clamp = [](int32_t v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); };
    m_userBits = {clamp(first), clamp(second), clamp(third), clamp(fourth)};
}

void CDVMetaModifier::SetWidescreen(bool enable, int32_t choice)
{
    m_changeWide = enable;
    m_wideChoice = choice;
}

// Code 4 stands for drop-frame and 3 for non-drop counting. With enable false the target set here
// is replaced for NTSC sources in PrepareFrames by the notation of the source.
void CDVMetaModifier::SetNtscTimecode(bool enable, bool dropFrame)
{
    m_changeNtsc = enable;
    m_targetDrop = dropFrame;
    m_targetCode = dropFrame ? 4 : 3;
}

bool CDVMetaModifier::FailWith(int32_t stage, const QString& text, int error)
{
    // Once a stage is recorded the text stays, so the message goes on describing the first failure
    // and not a consequence of it.
    if (Stage() == kStageNone) m_errorText = text;
    return Fail(stage, uint32_t(error));
}

bool CDVMetaModifier::FailFromModel(const QString& text)
{
    // errno is saved before anything else can overwrite it. It is passed on for open, read and
    // write failures alone; for other stages it would be a leftover, so 0 is given.
    const int e = errno;
    const int32_t stage = StageOfModelError(m_file.m_lastError);
    return FailWith(stage, text, stage == kStageOpen || stage == kStageRead || stage == kStageWrite ? e : 0);
}

bool CDVMetaModifier::Open()
{
    if (m_opened || IsRunning()) return false;
    m_errorText.clear();
    // The output first: in place it is made over the input before this job holds the input open, and a
    // copy must never be the input itself.
    CNewOutputFile out;
    const QString target = m_inPlace ? m_inputPath : m_outputPath;
    if (!m_inPlace && IsSameFile(m_inputPath, m_outputPath)) {
        m_errorText = QStringLiteral("Failed to create output file - the output file is the input file");
        return Fail(kStageWrite, EINVAL);
    }
    if (!out.Create(target)) {
        m_errorText = QStringLiteral("Failed to create output file");
        return Fail(kStageWrite, uint32_t(out.Error()));
    }
    DVFileType type = DVFT_NONE;
    int32_t reason = 0;
    // Cleared so that an error left by an earlier call is not reported as the reason; if the open
    // sets none, ENOENT is used below.
    errno = 0;
    const bool opened = m_file.Open(m_inputPath, false, &reason, &type) != kNoFile;
    if (!opened && (reason == DVOPEN_CANNOT_OPEN || reason == DVOPEN_READ_FAILED)) {
        const int e = errno;
        m_errorText = QStringLiteral("Failed to open input file");
        return Fail(StageOfModelError(m_file.m_lastError ? m_file.m_lastError : DVERR_OPEN), uint32_t(e ? e : ENOENT));
    }
    // Reasons other than the two I/O failures above end up here together with recognised files of
    // a type this job cannot rewrite.
    if (!opened || (type != DVFT_AVI_TYPE1 && type != DVFT_AVI_TYPE2 && type != DVFT_DV_MOV)) {
        m_file.Close();
        m_errorText = QStringLiteral("File type not supported");
        return Fail(kStageNone, 0);
    }
    // A file that stopped before its index is only read, never rewritten: its copy could not be whole.
    if (!m_file.BuildFrameIndex() || m_file.IndexedFromMovieList()) {
        FailFromModel(QStringLiteral("Failed to index input file"));
        m_file.Close();
        return false;
    }
    m_frameCount = m_file.m_frameCount;
    // The job takes over the output only after the input has passed all checks; m_opened follows
    // last, since Start relies on both.
    SetOutput(std::move(out));
    m_opened = true;
    return true;
}

bool CDVMetaModifier::Start()
{
    if (IsRunning() || !m_opened) return false;
    if (CExportWorker::Start(m_notifyWindow, m_notifyMessage)) return true;
    m_errorText = QStringLiteral("Failed to run");
    if (LastError() != 0) m_errorText += QStringLiteral(" - ") + GetLastErrorText(Win32ErrorFromErrno(int(LastError())));
    return false;
}

void CDVMetaModifier::PrepareFrames(uint32_t frameSize, int32_t firstTimecodeDrop)
{
    m_frameSize = frameSize;
    m_sequences = frameSize / kDifSequenceSize;
    // A 525/60 frame of 120000 bytes has 10 sequences and counts as 30; a 625/50 frame of 144000
    // bytes has 12 and counts as 25. Testing for a multiple of 10 also covers frames with twice as
    // many sequences.
    m_nominalRate = m_sequences % 10 == 0 ? 30 : 25;
    if (m_nominalRate == 25) {
        m_sourceCode = 2;
    } else {
        // NTSC material with no timecode in the frames looked at counts as drop-frame.
        m_sourceCode = firstTimecodeDrop == 0 ? 3 : 4;
        // Without a requested change the target equals the source, so rewritten labels keep the
        // notation the file already has.
        if (!m_changeNtsc) {
            m_targetCode = m_sourceCode;
            m_targetDrop = m_sourceCode == 4;
        }
    }
    const FrameRateCode code = m_nominalRate == 25 ? 2 : m_targetCode;
    // A frame count: the first label in start mode, a constant offset in adjust mode. The
    // correction by 2 below is for start mode alone, because an offset is not a label. Drop-frame
    // counting omits ;00 and ;01 at the start of a minute, except in minutes divisible by ten.
    m_runningTimecode = TimecodeToFrames(m_tcHours, m_tcMinutes, m_tcSeconds, m_tcFrames, code);
    // A drop-frame label that does not exist starts at the first one that does.
    if (code == 4 && m_timecodeMode == kStartFrom && m_tcFrames >= -1 && m_tcFrames <= 1 && m_tcSeconds == 0 &&
        m_tcMinutes % 10 != 0)
        m_runningTimecode += 2;
    m_start = CivilTime{};
    // Two-digit years turn at 92: 91 becomes 2091 and 92 becomes 1992.
    m_start.year = m_dtYear < 92 ? 2000 + m_dtYear : 1900 + m_dtYear;
    m_start.month = m_dtMonth;
    m_start.day = m_dtDay;
    m_start.hour = m_dtHours;
    m_start.minute = m_dtMinutes;
    m_start.second = m_dtSeconds;
    m_written = 0;
    SetProgress(0);
}

// Must run once per segment, after it is written, since RewriteFrame uses both counters for the
// current frame. In adjust mode m_runningTimecode stays put; advancing it would make the offset
// grow with each frame.
void CDVMetaModifier::NextFrame()
{
    ++m_written;
    SetProgress(m_written);
    if (m_changeTimecode && m_timecodeMode == kStartFrom) ++m_runningTimecode;
}

void CDVMetaModifier::RewriteFrame(uint8_t* frame, size_t bytes)
{
    // Counts whole sequences within both the segment and the frame size, so a partial sequence at
    // the end is left alone. A segment shorter than one sequence, such as an empty one for a
    // dropped frame, passes through unchanged.
    const uint32_t sequences = uint32_t(std::min<size_t>(bytes, m_frameSize ? m_frameSize : bytes) / kDifSequenceSize);
    if (sequences == 0) return;
    const bool startsTimecode = m_changeTimecode && m_timecodeMode == kStartFrom;
    // Has to come before RewriteTimecode, which in adjust mode reads the labels in the target
    // notation. In start mode the labels are replaced anyway, so converting them first would be
    // wasted work.
    if (m_changeNtsc && m_nominalRate != 25 && !startsTimecode) ConvertNtscNotation(frame, sequences);
    if (m_changeTimecode && (m_timecodeMode == kStartFrom || m_timecodeMode == kAdjustBy))
        RewriteTimecode(frame, sequences);
    // The range test depends on the order of the mode values, with the adjust mode lying between
    // the two named here.
    if (m_changeDateTime && m_dateTimeMode >= kStartFrom && m_dateTimeMode <= kFromFileName)
        RewriteDateTime(frame, sequences);
    if (m_changeUserBits) RewriteUserBits(frame, sequences);
    if (m_changeWide) RewriteWidescreen(frame, sequences);
}

void CDVMetaModifier::WriteTimecodePack(uint8_t* p, int32_t hours, int32_t minutes, int32_t seconds, int32_t frames,
                                        bool drop) const
{
    p[4] = static_cast<uint8_t>((p[4] & 0xC0) | ToBcd(hours));
    p[3] = static_cast<uint8_t>((p[3] & 0x80) | ToBcd(minutes));
    p[2] = static_cast<uint8_t>((p[2] & 0x80) | ToBcd(seconds));
    // Bit 0x40 of the frames byte is the drop-frame flag on NTSC and is left as found on 25 fps
    // material. For frame 12 over 0x80, drop gives 0xD2 and non-drop 0x92.
    if (m_nominalRate == 25) p[1] = static_cast<uint8_t>((p[1] & 0xC0) | ToBcd(frames));
    else if (drop) p[1] = static_cast<uint8_t>((p[1] & 0xC0) | 0x40 | ToBcd(frames));
    else p[1] = static_cast<uint8_t>((p[1] & 0x80) | ToBcd(frames));
}

void CDVMetaModifier::ConvertNtscNotation(uint8_t* frame, uint32_t sequences)
{
    for (uint32_t s = 0; s < sequences; ++s) {
        uint8_t* seq = Sequence(frame, s);
        for (uint32_t b : kSubcodeBlocks) {
            for (uint32_t k = 0; k < kSubcodeSyncBlocks; ++k) {
                uint8_t* p = SubcodePack(seq, b, k);
                // Skips packs already in the target notation and those whose hours byte is not
                // decimal, such as an empty pack.
                if (p[0] != kPackTimecode || !ValidUnits(p[4]) || ((p[1] & 0x40) != 0) == m_targetDrop) continue;
                // Goes through the frame count, so the label changes but the position does not:
                // drop-frame 00:01:00;02 is frame 1800, which in non-drop notation reads
                // 00:01:00:00.
                const int64_t n = TimecodeToFrames(Bcd(p[4], 0x30), Bcd(p[3], 0x70), Bcd(p[2], 0x70), Bcd(p[1], 0x30),
                                                   m_sourceCode);
                int32_t h = 0, m = 0, sec = 0, f = 0;
                FramesToTimecodeFps(30, m_targetDrop, n, h, m, sec, f);
                WriteTimecodePack(p, h, m, sec, f, m_targetDrop);
            }
        }
    }
}

void CDVMetaModifier::RewriteTimecode(uint8_t* frame, uint32_t sequences)
{
    const FrameRateCode code = m_nominalRate == 25 ? 2 : m_targetCode;
    const bool drop = code == 4;
    bool found = false;
    auto rewrite = [&](uint8_t* p) {
        if (p[0] != kPackTimecode) return;
        found = true;
        // In start mode all timecode packs of the frame get this one value. In adjust mode each
        // pack is moved from its own label: at 25 fps an offset of 10 seconds is 250, so
        // 00:00:05:00 (125) becomes 375, or 00:00:15:00.
        int64_t n = m_runningTimecode;
        if (m_timecodeMode == kAdjustBy) {
            if (!ValidUnits(p[4])) return;
            n += TimecodeToFrames(Bcd(p[4], 0x30), Bcd(p[3], 0x70), Bcd(p[2], 0x70), Bcd(p[1], 0x30), code);
        }
        int32_t h = 0, m = 0, s = 0, f = 0;
        FramesToTimecode(code, n, h, m, s, f);
        WriteTimecodePack(p, h, m, s, f, drop);
    };
    ForSubcodeAndVaux(frame, sequences, rewrite);
    ForAaux(frame, sequences, rewrite);
    // Adjust mode ends here even when nothing was found, as there is no label to move.
    if (found || m_timecodeMode != kStartFrom) return;
    // A frame without any timecode gets it in its subcode, where players look for it.
    for (uint32_t s = 0; s < sequences; ++s) {
        uint8_t* seq = Sequence(frame, s);
        // Of ten sequences, 0 to 4 get packs 3 and 5 of each subcode sync group and 5 to 9 only
        // pack 3. Pack 4 is left free for RewriteUserBits.
        const bool firstHalf = s < sequences / 2;
        for (uint32_t b : kSubcodeBlocks) {
            for (uint32_t k : {3u, 5u}) {
                if (k == 5 && !firstHalf) continue;
                uint8_t* p = SubcodePack(seq, b, k);
                // The id must be set first, because rewrite ignores packs that are not timecode.
                StartPack(p, kPackTimecode);
                rewrite(p);
            }
        }
    }
}

void CDVMetaModifier::RewriteDateTime(uint8_t* frame, uint32_t sequences)
{
    CivilTime t;
    if (m_dateTimeMode == kAdjustBy) {
        // The frame's own date and time, moved by the adjustment; missing values count as 0.
        int32_t year = 0, month = 0, day = 0, hours = 0, minutes = 0, seconds = 0;
        bool date = false, time = false;
        // Date and time are searched for separately and may come from different sequences; the
        // first valid one of each is used.
        for (uint32_t s = 0; s < sequences && !(date && time); ++s) {
            uint8_t* seq = Sequence(frame, s);
            auto look = [&](const uint8_t* p) {
                if (!date && p[0] == kPackRecDate && RecDatePackValid(p)) {
                    year = (p[4] >> 4) * 10 + (p[4] & 0x0F);
                    month = Bcd(p[3], 0x10);
                    day = Bcd(p[2], 0x30);
                    date = true;
                } else if (!time && p[0] == kPackRecTime && ValidUnits(p[4])) {
                    hours = Bcd(p[4], 0x30);
                    minutes = Bcd(p[3], 0x70);
                    seconds = Bcd(p[2], 0x70);
                    time = true;
                }
                return !(date && time);
            };
            ForEachSubcodePack(seq, look);
            ForEachVauxPack(seq, look);
        }
        // The century is added before the offset, so 99 plus 1 is 1999 + 1 = 2000 and is stored as
        // 00. Sums such as day 32 or hour -1 may arise here and are put right by
        // NormaliseCivilTime below.
        t.year = (year < 92 ? 2000 + year : 1900 + year) + m_dtYear;
        t.month = month + m_dtMonth;
        t.day = day + m_dtDay;
        t.hour = hours + m_dtHours;
        t.minute = minutes + m_dtMinutes;
        t.second = seconds + m_dtSeconds;
    } else {
        t = m_start;
        // Seconds elapsed since the first frame, rounded down. NTSC runs at 30000/1001 frames a
        // second: frame 29 gives 29029 / 30000 = 0 and frame 30 gives 30030 / 30000 = 1.
        t.second += m_nominalRate == 25 ? m_written / 25 : m_written * 1001 / 30000;
    }
    // Calendar arithmetic without a zone: no daylight-saving rule moves the camera's clock.
    NormaliseCivilTime(t);
    const int32_t year = int32_t(t.year), month = int32_t(t.month), day = int32_t(t.day);
    const int32_t hours = int32_t(t.hour), minutes = int32_t(t.minute), seconds = int32_t(t.second);
    const bool addMissing = m_dateTimeMode == kStartFrom || m_dateTimeMode == kFromFileName;

    // Presence is tracked for the whole frame, not per sequence. One date in either subcode or
    // VAUX sets haveDate, and then none is added; the audio packs are judged on their own.
    bool haveDate = false, haveTime = false, haveAauxDate = false, haveAauxTime = false;
    ForSubcodeAndVaux(frame, sequences, [&](uint8_t* p) {
        if (p[0] == kPackRecDate) {
            SetDVDatePack(p, year, month, day);
            haveDate = true;
        } else if (p[0] == kPackRecTime) {
            SetDVTimePack(p, hours, minutes, seconds);
            haveTime = true;
        }
    });
    ForAaux(frame, sequences, [&](uint8_t* p) {
        if (p[0] == kPackAauxRecDate) {
            SetDVDatePack(p, year, month, day);
            haveAauxDate = true;
        } else if (p[0] == kPackAauxRecTime) {
            SetDVTimePack(p, hours, minutes, seconds);
            haveAauxTime = true;
        }
    });
    if (!addMissing) return;
    for (uint32_t s = 0; s < sequences; ++s) {
        uint8_t* seq = Sequence(frame, s);
        // Even and odd sequences use different block and pack positions. The chosen pack is
        // overwritten whatever it held before.
        const bool even = s % 2 == 0;
        if (!haveDate) {
            uint8_t* p = even ? VauxPack(seq, 5, 11) : VauxPack(seq, 3, 2);
            StartPack(p, kPackRecDate);
            SetDVDatePack(p, year, month, day);
        }
        if (!haveAauxDate) {
            uint8_t* p = AauxPack(seq, even ? 86 : 38);
            StartPack(p, kPackAauxRecDate);
            SetDVDatePack(p, year, month, day);
        }
        if (!haveTime) {
            uint8_t* p = even ? VauxPack(seq, 5, 12) : VauxPack(seq, 3, 3);
            StartPack(p, kPackRecTime);
            SetDVTimePack(p, hours, minutes, seconds);
        }
        if (!haveAauxTime) {
            uint8_t* p = AauxPack(seq, even ? 102 : 54);
            StartPack(p, kPackAauxRecTime);
            SetDVTimePack(p, hours, minutes, seconds);
        }
    }
}

void CDVMetaModifier::RewriteUserBits(uint8_t* frame, uint32_t sequences)
{
    bool found = false;
    // The first user byte goes to the end of the pack and the fourth to byte 1, the same backward
    // order as hours to frames.
    auto put = [this](uint8_t* p) {
        p[4] = m_userBits[0];
        p[3] = m_userBits[1];
        p[2] = m_userBits[2];
        p[1] = m_userBits[3];
    };
    ForSubcodeAndVaux(frame, sequences, [&](uint8_t* p) {
        if (p[0] != kPackBinaryGroup && p[0] != kPackVauxBinaryGroup) return;
        // A binary group found under the VAUX id alone does not count, so the subcode still
        // receives one below.
        found = found || p[0] == kPackBinaryGroup;
        put(p);
    });
    if (found) return;
    // First half of the sequences, sync pack 4: between packs 3 and 5 that RewriteTimecode may
    // fill, so neither edit destroys the other.
    for (uint32_t s = 0; s < sequences / 2; ++s) {
        for (uint32_t b : kSubcodeBlocks) {
            uint8_t* p = SubcodePack(Sequence(frame, s), b, 4);
            p[0] = kPackBinaryGroup;
            put(p);
        }
    }
}

// Changes existing VAUX control packs and adds none. A nonzero choice clears the low two bits of
// byte 3 and the low three of byte 2. Choice 0 sets them to 01 and 111 at 25 fps, or to 00 and 010
// on NTSC.
void CDVMetaModifier::RewriteWidescreen(uint8_t* frame, uint32_t sequences)
{
    ForSubcodeAndVaux(frame, sequences, [&](uint8_t* p) {
        if (p[0] != kPackVauxControl) return;
        if (m_wideChoice != 0) {
            p[3] &= 0xFC;
            p[2] &= 0xF8;
        } else if (m_nominalRate == 25) {
            p[3] = static_cast<uint8_t>((p[3] & 0xFD) | 0x01);
            p[2] |= 0x07;
        } else {
            p[3] &= 0xFC;
            p[2] = static_cast<uint8_t>((p[2] & 0xFA) | 0x02);
        }
    });
}

bool CDVMetaModifier::Write(const uint8_t* data, size_t size)
{
    if (WriteOutput(data, size)) return true;
    if (m_errorText.isEmpty()) m_errorText = QStringLiteral("Failed writing to output file");
    return false;
}

bool CDVMetaModifier::Run()
{
    // The notation of an NTSC source: from the first of frames 0, 5, 10 ... that has a timecode.
    int32_t firstDrop = -1;
    const uint32_t sequences = m_file.m_frameSize / kDifSequenceSize;
    if (sequences % 10 == 0) {
        // Stops at the first label found and looks no further than frame 95. If there is none,
        // firstDrop stays -1, which PrepareFrames treats as drop-frame.
        for (int64_t i = 0; i < 20 && i * 5 < m_frameCount && firstDrop < 0; ++i) {
            int32_t h = 0, m = 0, s = 0, f = 0, drop = 0;
            if (m_file.GetFrameTimecode(i * 5, h, m, s, f, drop)) firstDrop = drop;
        }
    }
    PrepareFrames(m_file.m_frameSize, firstDrop);

    // The same buffer receives the header, the segments and the trailer, and the read calls are
    // not told its size, so this value has to cover the largest of them.
    const int64_t bufferSize = m_file.m_largestSegment;
    if (bufferSize <= 0) return FailFromModel(QStringLiteral("Failed to get buffer size"));
    std::vector<uint8_t> buffer;
    try {
        buffer.resize(size_t(bufferSize));
    } catch (const std::bad_alloc&) {
        return FailWith(kStageMemory, QStringLiteral("Failed to allocate buffer"), ENOMEM);
    }

    int64_t size = 0;
    if (!m_file.ReadHeaderBytes(buffer.data(), size)) return FailFromModel(QStringLiteral("Failed to read input file"));
    if (!Write(buffer.data(), size_t(size))) return false;
    for (;;) {
        if (Cancelled()) return false;
        if (!m_file.ReadNextSegment(buffer.data(), size)) {
            // A false return means either the end of the segments or a failure; m_lastError tells
            // them apart.
            if (m_file.m_lastError != DVERR_NONE) return FailFromModel(QStringLiteral("Failed to read input file"));
            break;
        }
        // Edits reach no further than one frame size; bytes beyond it in the segment are copied as
        // they are, and the full size is written.
        RewriteFrame(buffer.data(), size_t(std::min<int64_t>(size, m_file.m_frameSize)));
        if (!Write(buffer.data(), size_t(size))) return false;
        NextFrame();
    }
    if (Cancelled()) return false;
    if (!m_file.ReadTrailerBytes(buffer.data(), size) && m_file.m_lastError != DVERR_NONE)
        return FailFromModel(QStringLiteral("Failed to read input file"));
    if (size > 0 && !Write(buffer.data(), size_t(size))) return false;

    // Runs after the trailer because it reads the first label back from the finished output, and
    // before Close because it locates the list through the input.
    if ((m_changeTimecode && (m_timecodeMode == kStartFrom || m_timecodeMode == kAdjustBy)) || m_changeNtsc)
        WriteEditorTimecode();
    if (Cancelled()) return false;
    m_file.Close();
    // WriteEditorTimecode returns nothing, so a failed write inside it shows up only through the
    // stage.
    return Stage() == kStageNone;
}

void CDVMetaModifier::WriteEditorTimecode()
{
    // The start timecode of the output, for the editors' "Tdat" list when the input has one.
    char text[12] = {};
    int32_t h = 0, m = 0, s = 0, f = 0, drop = 0;
    // Read from the output, so the text shows the rewritten label. It fills 11 characters plus the
    // terminator; without a timecode the 12 bytes stay zero.
    if (m_file.GetFrameTimecodeFrom(FileHandleFromDescriptor(OutputDescriptor()), h, m, s, f, drop))
        std::snprintf(text, sizeof text, drop ? "%02d;%02d;%02d;%02d" : "%02d:%02d:%02d:%02d", h, m, s, f);
    uint32_t listSize = 0;
    // A list size of 4 covers just the list type, so there are no chunks to visit.
    if (m_file.m_fileType == DVFT_DV_MOV || !m_file.FindListChunk(listSize, "Tdat", true) || listSize <= 4) return;
    // The position comes from the input but is used on the output, which has the same layout. It
    // lies after the list type, hence the 4 taken off the size below.
    const int64_t listData = dvio::Seek(m_file.m_file, 0, dvio::Origin::Current);
    if (listData < 0) return;
    // Every step stays inside the list, whatever sizes the file gives.
    const uint64_t end = uint64_t(listData) + listSize - 4;
    uint64_t at = uint64_t(listData);
    const int fd = OutputDescriptor();
    while (at + 8 <= end) {
        if (Cancelled()) return;
        uint8_t header[8];
        if (::pread(fd, header, 8, off_t(at)) != 8) return;
        // RIFF chunks are padded to an even length, so a declared size of 11 occupies 12 bytes and
        // still has room for the text.
        const uint64_t chunk = PadEven(Le32(header + 4));
        const uint64_t data = at + 8;
        if ((IsFourCC(header, "tc_O") || IsFourCC(header, "tc_A")) && chunk >= sizeof text && data + sizeof text <= end) {
            if (!WriteOutputAt(data, text, sizeof text)) {
                m_errorText = QStringLiteral("Failed writing to output file");
                return;
            }
        }
        // The loop condition guarantees that data is not past end, so the subtraction cannot wrap.
        // A chunk of size 0 still moves the walk on by its 8 header bytes.
        if (chunk > end - data) return;
        at = data + chunk;
    }
}

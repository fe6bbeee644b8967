// The metadata CSV rows the frame scan writes, and the export command around the scan.
#include <QDateTime>
#include <QFileInfo>
#include <array>
#include <cstdio>
#include <system_error>

#include "dv/DVFile.h"
#include "dv/ScanProgress.h"
#include "platform/NewOutputFile.h"
#include "platform/FileTimeEpoch.h"

using namespace dv;

namespace {

// Ten times the f-number of iris codes 0 to 60.
constexpr std::array<int32_t, 61> kIrisTenths{
    10,  11,  12,  13,  14,  16,  17,  18,  20,  22,  24,  26,  28,  31,  34,  37,  40,  44,  48,  52,  56,
    62,  68,  73,  80,  87,  96,  100, 110, 120, 130, 150, 160, 170, 190, 210, 230, 250, 270, 290, 320, 350,
    380, 410, 450, 490, 540, 590, 640, 700, 760, 830, 910, 990, 1080, 1170, 1280, 1400, 1520, 1660, 1810};
constexpr std::array<const char*, 5> kAeModes{"AUTO", "GAIN", "SHUT", "IRIS", "MANL"};
// Modes 0 to 2; mode 3 has no word here because it selects one of the presets below.
constexpr std::array<const char*, 3> kWbModes{"AWB", "HOLD", "1-PUSH"};
constexpr std::array<const char*, 6> kWbPresets{"CANDLE", "INCAND", "FLU-LO", "FLU-HI", "SUNLGT", "CLOUDY"};
constexpr std::array<const char*, 3> kSampling{"48", "44.1", "32"};
constexpr std::array<const char*, 2> kLock{"LOCKED", "UNLOCKED"};
constexpr std::array<const char*, 2> kStabiliser{"OFF", "ON"};

// Breaks that make a row at "any change": everything but tape index points and dropped frames.
constexpr uint32_t kChangeKinds = DVBREAK_RECDATE | DVBREAK_TIMECODE | DVBREAK_SHUTTER | DVBREAK_IRIS |
                                  DVBREAK_GAIN | DVBREAK_AEMODE | DVBREAK_STABILIZER | DVBREAK_WHITEBALANCE |
                                  DVBREAK_FOCUS | DVBREAK_AUDIOLOCK | DVBREAK_AUDIOSAMPLING | DVBREAK_USERBITS;


// snprintf returns the length the full text would have had, not what was stored, so the length is
// held to the 95 characters that fit. An error gives an empty string.
template <typename... A> std::string Fmt(const char* f, A... a)
{
    char b[96];
    const int n = std::snprintf(b, sizeof b, f, a...);
    return n > 0 ? std::string(b, static_cast<size_t>(std::min<int>(n, sizeof b - 1))) : std::string();
}

// Values under 100 tenths keep one decimal: code 24 is 80 and gives "8.0", code 28 is 110 and
// gives "11". Codes other than 0 to 62 give an empty field.
std::string IrisText(int32_t code)
{
    if (code >= 0 && code <= 60) {
        const int32_t v = kIrisTenths[static_cast<size_t>(code)];
        return v < 100 ? Fmt("%d.%d", v / 10, v % 10) : Fmt("%d", v / 10);
    }
    if (code == 61) return "<1";
    if (code == 62) return "CLOSE";
    return {};
}

// Bits 5 and 6 hold the mode and the low five bits the preset, which counts only in mode 3. So
// 0x20 is "HOLD" and 0x62 is mode 3 with preset 2, "FLU-LO". Values with bit 7 set and unknown
// presets give an empty field.
std::string WhiteBalanceText(int32_t b)
{
    if (b < 0 || b >= 128) return {};
    const int mode = (b >> 5) & 3;
    if (mode < 3) return kWbModes[static_cast<size_t>(mode)];
    const int preset = b & 0x1F;
    return preset <= 5 ? kWbPresets[static_cast<size_t>(preset)] : "";
}

// Bits 2 to 6 are a number and the low two bits a power of ten to multiply it by, the product
// being in hundredths. 0x16 is 5 with scale 100, so 5.0. Bit 7 plays no part in the distance;
// CsvFields turns it into the focus mode.
std::string FocusText(int32_t b)
{
    if (b < 0 || b == 255) return {};
    if (b == 127) return "INF";
    static constexpr std::array<int32_t, 4> kScale{1, 10, 100, 1000};
    const double d = ((b >> 2) & 0x1F) * kScale[static_cast<size_t>(b & 3)] / 100.0;
    // Fewer decimals as the distance grows: 0.05, 5.0, 12.
    return Fmt(d < 1 ? "%.2f" : d < 10 ? "%.1f" : "%.0f", d);
}

// Negative values and values past the table give an empty text, so callers need no range check of
// their own.
template <size_t N> std::string Pick(const std::array<const char*, N>& t, int32_t v)
{
    return (v >= 0 && static_cast<size_t>(v) < N) ? t[static_cast<size_t>(v)] : "";
}

} // namespace

// The column order must match the indices in CsvFields and the commas in WriteCsvTimeRow.
const char* CDVFile::CsvHeader()
{
    return "File progress,Timecode,User Bits,Rec Date,Rec Time,Shutter Speed,Iris,Image Stabilizer,Gain (dB),"
           "Exposure Mode,White Balance,Focus,Focus Mode,Audio Sampling (kHz),Audio Lock\r\n";
}

// Format 1 puts the day first and format 2 the month; every other value gives year-month-day.
std::string CDVFile::FormatDate(int year, int month, int day) const
{
    if (m_dateFormat == 1) return Fmt("%02d/%02d/%04d", day, month, year);
    if (m_dateFormat == 2) return Fmt("%02d/%02d/%04d", month, day, year);
    return Fmt("%04d-%02d-%02d", year, month, day);
}

// The position in the file, as a frame number or as a time counted from it, not the timecode
// recorded on the tape.
std::string CDVFile::FormatProgress(int64_t frame) const
{
    if (m_progressAsFrame) return Fmt("%llu", static_cast<unsigned long long>(frame));
    int32_t h = 0, m = 0, s = 0, f = 0;
    FrameToTimecode(frame, h, m, s, f);
    // Without a timecode pack the count is drop frame on 525/60 (see DecodePacks), and written so.
    const bool drop = m_system == 60 && (m_packs.Has(kPackTimecode) ? (m_packs.Pack(kPackTimecode)[1] & 0x40) != 0
                                                                    : m_frameRateCode == 4);
    // Notation 1 uses semicolons throughout, "00;01;00;02"; otherwise only the frame field is set
    // off by one, "00:01:00;02".
    if (drop) return Fmt(m_dropNotation == 1 ? "%02d;%02d;%02d;%02d" : "%02d:%02d:%02d;%02d", h, m, s, f);
    return Fmt("%02d:%02d:%02d:%02d", h, m, s, f);
}

// Rows are thinned out only with date source 2. Mode 1 keeps frame 0 and frames with a break of
// the kinds above; modes beyond 1 also need the kind to be in m_sceneMask. Frame 0 is kept in each
// mode, so the first values are on record before any change.
bool CDVFile::CsvRowWanted(int64_t frame, uint32_t found) const
{
    if (m_dateSource != 2) return true;
    switch (m_csvRowMode) {
    case 0: return true;
    case 1: return frame == 0 || (found & kChangeKinds) != 0;
    default: return frame == 0 || (found & m_sceneMask & kChangeKinds) != 0;
    }
}

bool CDVFile::WriteCsvText(const std::string& row)
{
    // Rows are gathered and written in large pieces; a failed write ends the scan.
    m_csvBuffer += row;
    if (m_csvBuffer.size() >= (1u << 16)) return FlushCsv();
    return true;
}

// Writes out what WriteCsvText has gathered. With no output attached the text is dropped and that
// counts as success. The buffer is emptied before the result is checked, so a piece that failed is
// not written again later.
bool CDVFile::FlushCsv()
{
    if (m_csvBuffer.empty() || m_csvOut == kNoFile) {
        m_csvBuffer.clear();
        return true;
    }
    const uint32_t n = static_cast<uint32_t>(m_csvBuffer.size());
    const uint32_t written = dvio::Write(m_csvOut, m_csvBuffer.data(), n);
    m_csvBuffer.clear();
    if (written != n) {
        m_lastError = DVERR_WRITE;
        return false;
    }
    return true;
}

// Flushes first, so rows already gathered go to the output they were made for. The new handle is
// attached even when that flush fails, and the result tells of it.
bool CDVFile::AttachCsvOutput(DVFileHandle out)
{
    const bool ok = FlushCsv();
    m_csvOut = out;
    return ok;
}

// Builds the fifteen columns from the packs and m_meta.cur. A field stays empty when its pack is
// missing or its value is out of range. WriteCsvRow and WriteSubtitleFrame share it, so a change
// here shows in both outputs.
std::array<std::string, 15> CDVFile::CsvFields(int64_t frame) const
{
    const DVMetaValues& v = m_meta.cur;
    std::array<std::string, 15> f;
    f[0] = FormatProgress(frame);

    if (m_packs.Has(kPackTimecode)) {
        const auto& p = m_packs.Pack(kPackTimecode);
        // Frames and seconds both 0xFF mean the pack carries no time.
        if (!(p[1] == 0xFF && p[2] == 0xFF)) {
            const bool drop = m_system == 60 && (p[1] & 0x40);
            const char* fmt = !drop ? "%d%d:%d%d:%d%d:%d%d"
                                    : (m_dropNotation == 1 ? "%d%d;%d%d;%d%d;%d%d" : "%d%d:%d%d:%d%d;%d%d");
            // The digits are binary coded decimal, with hours in byte 4 down to frames in byte 1.
            // The masks remove flag bits kept beside the tens: byte 1 of 0x52 has the drop flag
            // 0x40 set and reads as frame 12.
            f[1] = Fmt(fmt, (p[4] >> 4) & 3, p[4] & 0xF, (p[3] >> 4) & 7, p[3] & 0xF, (p[2] >> 4) & 7, p[2] & 0xF,
                       (p[1] >> 4) & 3, p[1] & 0xF);
        }
    }
    if (m_packs.Has(kPackBinaryGroup)) {
        const auto& p = m_packs.Pack(kPackBinaryGroup);
        // Eight hexadecimal digits, taken from byte 4 down to byte 1 in the same order as the
        // timecode.
        f[2] = Fmt("%X%X:%X%X:%X%X:%X%X", p[4] >> 4, p[4] & 0xF, p[3] >> 4, p[3] & 0xF, p[2] >> 4, p[2] & 0xF,
                   p[1] >> 4, p[1] & 0xF);
    }
    if (m_packs.Has(kPackRecDate) && RecDatePackValid(m_packs.Pack(kPackRecDate)))
        f[3] = FormatDate(m_recDateTime.wYear, m_recDateTime.wMonth, m_recDateTime.wDay);
    // A units digit of the hour above 9 is no decimal digit, so such a pack gives no time.
    if (m_packs.Has(kPackRecTime) && (m_packs.Pack(kPackRecTime)[4] & 0x0F) <= 9)
        f[4] = Fmt("%02d:%02d:%02d", m_recDateTime.wHour, m_recDateTime.wMinute, m_recDateTime.wSecond);
    // A shutter value of 0 has no speed: shown as not present.
    if (v.shutter != 0x7FFF && v.shutter != 0)
        f[5] = Fmt("%u", NearestShutterSpeed(m_linePeriod, static_cast<uint32_t>(v.shutter), m_frameRateCode));
    f[6] = IrisText(v.iris);
    f[7] = Pick(kStabiliser, v.stabilizer);
    // Steps of 3 dB starting at -3: value 1 is 0 dB, 7 is 18 and 14 is 39.
    if (v.gain >= 0 && v.gain <= 14) f[8] = Fmt("%d", 3 * v.gain - 3);
    f[9] = Pick(kAeModes, v.aeMode);
    f[10] = WhiteBalanceText(v.whiteBalance);
    f[11] = FocusText(v.focus);
    if (v.focus != 255) f[12] = (v.focus & 0x80) ? "MANL" : "AUTO";
    f[13] = Pick(kSampling, v.audioSampling);
    f[14] = Pick(kLock, v.audioLock);

    return f;
}

// Fields are joined without quotes, so none of them may contain a comma or a line break.
bool CDVFile::WriteCsvRow(int64_t frame)
{
    m_lastError = DVERR_NONE;
    const std::array<std::string, 15> f = CsvFields(frame);
    std::string row;
    row.reserve(128);
    for (int i = 0; i < 15; ++i) {
        if (i) row += ',';
        row += f[i];
    }
    row += "\r\n";
    return WriteCsvText(row);
}

bool CDVFile::ReadFileDateBase()
{
    const QFileInfo info(m_path);
    const QDateTime t = m_dateSource == 7 ? info.birthTime() : info.lastModified();
    if (!t.isValid()) return false;
    // Milliseconds become units of 100 ns, counted from the FILETIME epoch instead of 1970.
    // FileDateOfFrame takes the same offset off again.
    m_fileDateBase = t.toMSecsSinceEpoch() * 10000 + kFileTimeUnixEpoch;
    return true;
}

// The file's date moved on by the playing time up to this frame, in local time. ReadFileDateBase
// must have set m_fileDateBase before.
CivilTime CDVFile::FileDateOfFrame(int64_t frame) const
{
    // Without a known rate the frame size tells it.
    const int64_t rate = m_nominalRate != 0 ? m_nominalRate : (m_frameSize == kFrameSize525 ? 30 : 25);
    // At rate 30, thirty frames last 1.001 seconds: frame 1800 lies 60.06 seconds in. At 25, frame
    // 250 lies 10 seconds in. Multiplying by the frame before dividing keeps rounding from adding
    // up over a long file.
    const int64_t delta = rate == 30 ? frame * 10010000 / 30 : frame * 10000000 / rate;
    const int64_t t100 = m_fileDateBase + delta - kFileTimeUnixEpoch;
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(t100 / 10000, Qt::LocalTime);
    CivilTime ct{local.date().year(), local.date().month(), local.date().day(),
                 local.time().hour(), local.time().minute(), local.time().second()};
    if (m_timeShiftOn) {
        ApplyShift(ct);
        // The shift can push a field past its range, so the time is brought back to a valid date
        // and clock.
        NormaliseCivilTime(ct);
    }
    return ct;
}

// A row with only the progress, date and time columns; with date source 1 the date and time are
// empty as well. The commas stand in for the empty columns, so the row still lines up with
// CsvHeader.
bool CDVFile::WriteCsvTimeRow(int64_t frame)
{
    m_lastError = DVERR_NONE;
    std::string date, time;
    if (m_dateSource != 1) {
        const CivilTime ct = FileDateOfFrame(frame);
        // m_recDateTime is set as well, so the shared date agrees with the row.
        m_recDateTime.wYear = static_cast<uint16_t>(ct.year);
        m_recDateTime.wMonth = static_cast<uint16_t>(ct.month);
        m_recDateTime.wDay = static_cast<uint16_t>(ct.day);
        m_recDateTime.wHour = static_cast<uint16_t>(ct.hour);
        m_recDateTime.wMinute = static_cast<uint16_t>(ct.minute);
        m_recDateTime.wSecond = static_cast<uint16_t>(ct.second);
        date = FormatDate(static_cast<int>(ct.year), static_cast<int>(ct.month), static_cast<int>(ct.day));
        time = Fmt("%02d:%02d:%02d", static_cast<int>(ct.hour), static_cast<int>(ct.minute),
                   static_cast<int>(ct.second));
    }
    return WriteCsvText(FormatProgress(frame) + ",,," + date + "," + time + ",,,,,,,,,,\r\n");
}

// Uses the same rate choice as FileDateOfFrame, so cue times and file dates run alike: frame 30 at
// rate 30 is 1001 ms, frame 25 at rate 25 is 1000 ms.
int64_t CDVFile::FrameMilliseconds(int64_t frame) const
{
    const int64_t rate = m_nominalRate != 0 ? m_nominalRate : (m_frameSize == kFrameSize525 ? 30 : 25);
    return rate == 30 ? frame * 1001 * 1000 / 30000 : frame * 1000 / rate;
}

// Called with successive frames, it writes only when a new cue has to begin; other frames return
// true with nothing written. The members m_cueStarted, m_cueTime and m_cueTimeValid carry the
// comparison from one frame to the next.
bool CDVFile::WriteSubtitleFrame(int64_t frame)
{
    m_lastError = DVERR_NONE;
    QString lines;
    if (m_dateSource == 2) {
        // A cue for each recording second: a new one when the time changes or comes or goes.
        const DVMetaValues& v = m_meta.cur;
        const bool valid = v.recValid != 0;
        // While the time is not valid, changes in recTime are ignored, so a stretch without a date
        // makes one cue rather than many.
        const bool start = !m_cueStarted || valid != m_cueTimeValid || (valid && v.recTime != m_cueTime);
        m_cueTimeValid = valid;
        m_cueTime = v.recTime;
        if (!start) return true;
        const std::array<std::string, 15> f = CsvFields(frame);
        auto q = [](const std::string& t) { return QString::fromStdString(t); };
        SubtitleItems items;
        items.progress = q(f[0]);
        items.timecode = q(f[1]);
        items.userBits = q(f[2]);
        items.date = q(f[3]);
        items.time = q(f[4]);
        items.shutter = q(f[5]);
        // Cues mark the iris and stabiliser values and give the gain its unit.
        items.iris = f[6].empty() || f[6] == "<1" || f[6] == "CLOSE" ? q(f[6]) : QStringLiteral("f") + q(f[6]);
        if (!f[7].empty()) items.stabiliser = QStringLiteral("~") + q(f[7]);
        if (!f[8].empty()) items.gain = q(f[8]) + QStringLiteral("dB");
        items.exposure = q(f[9]);
        items.whiteBalance = q(f[10]);
        items.focus = q(f[11]);
        items.focusMode = q(f[12]);
        lines = SubtitleCueText(m_subtitleLayout, items, true);
    } else {
        // Dated from the file: a cue for each second of that clock; undated, one cue for the clip.
        SubtitleItems items;
        items.progress = QString::fromStdString(FormatProgress(frame));
        bool start = !m_cueStarted;
        if (m_dateSource != 1) {
            const CivilTime ct = FileDateOfFrame(frame);
            // In this branch m_cueTime holds only the seconds of the clock, 0 to 59, which is
            // enough to notice the next second from frame to frame.
            start = start || ct.second != m_cueTime;
            m_cueTime = ct.second;
            items.date = QString::fromStdString(
                FormatDate(static_cast<int>(ct.year), static_cast<int>(ct.month), static_cast<int>(ct.day)));
            items.time = QString::fromStdString(Fmt("%02d:%02d:%02d", static_cast<int>(ct.hour),
                                                    static_cast<int>(ct.minute), static_cast<int>(ct.second)));
        }
        if (!start) return true;
        lines = SubtitleBaseDateCueText(m_subtitleLayout, items);
    }
    m_cueStarted = true;
    return WriteCsvText(m_cues.Begin(FrameMilliseconds(frame), lines).toStdString());
}

// `frames` is a count, so its time lies just behind the last frame: 250 frames at 25 end at 10000
// ms.
bool CDVFile::EndSubtitles(int64_t frames)
{
    // The last cue runs to the end of the last frame.
    return WriteCsvText(m_cues.End(FrameMilliseconds(frames)).toStdString());
}

// Sets up the members the row writers use, runs the scan over the frames and commits the file only
// if all of it worked. It holds the calling thread until the scan ends; StartCsvExport runs it on
// a worker.
bool CDVFile::ExportCsv(const QString& outPath, bool header, int32_t rowMode, IScanProgress* progress)
{
    m_lastError = DVERR_NONE;
    if (m_file == kNoFile) return false;
    // The input is never replaced by its own export.
    if (IsSameFile(m_path, outPath) || dvio::SameFile(m_file, outPath)) {
        m_lastError = DVERR_OPEN;
        return false;
    }
    // Written under a temporary name: the path keeps what it had until the export is complete.
    CNewOutputFile file;
    if (!file.Create(outPath)) {
        SetLastError(file.Error() == ETXTBSY ? ERROR_SHARING_VIOLATION : Win32ErrorFromErrno(file.Error()));
        m_lastError = DVERR_OPEN;
        return false;
    }
    const DVFileHandle out = FileHandleFromDescriptor(file.Fd());
    bool ok = true;
    // Goes straight to the output while the row buffer is still out of use, so it comes before any
    // row. Subtitles have no header line.
    if (header && rowMode != DVEXPORT_SUBTITLES) {
        const std::string h = CsvHeader();
        ok = dvio::Write(out, h.data(), static_cast<uint32_t>(h.size())) == h.size();
        if (!ok) m_lastError = DVERR_WRITE;
    }
    // Both settings are put back below whether or not the scan succeeds, so the export leaves no
    // trace in later scans.
    const int32_t savedMode = m_csvRowMode;
    const int32_t savedSource = m_dateSource;
    if (ok) {
        m_csvRowMode = rowMode;
        m_csvOut = out;
        m_csvBuffer.clear();
        // Cue state from an earlier export must not decide where the first cue of this one begins.
        m_cues = CSubtitleCues();
        m_cueStarted = false;
        ClearBreakMaps(); // a finished scan would write nothing
        ok = ScanFrames(progress);
        // Rows are written out in pieces of 64 KB, so the last ones are usually still in the
        // buffer.
        if (ok) ok = FlushCsv();
        // Rows left by a failed scan must not reach the next output, and m_csvOut must not outlive
        // `file`, which owns the descriptor.
        m_csvBuffer.clear();
        m_csvOut = kNoFile;
    }
    m_csvRowMode = savedMode;
    m_dateSource = savedSource;
    if (ok && !file.Commit()) {
        SetLastError(Win32ErrorFromErrno(file.Error()));
        m_lastError = DVERR_WRITE;
        ok = false;
    }
    // A failed or cancelled export leaves nothing: the file object removes what it wrote.
    return ok;
}

// Waits until the worker has ended, so it must not be called from the worker itself, which cannot
// join its own thread. An export stopped this way posts no message.
void CDVFile::StopCsvExport()
{
    if (!m_exportWorker.joinable()) return;
    m_stopRequest = true;
    m_exportWorker.join();
    m_stopRequest = false; // a later scan runs to its end
}

// Runs ExportCsv on a worker thread, one at a time, and returns at once. The object must stay
// alive until the worker is joined, because the thread uses `this`.
bool CDVFile::StartCsvExport(const QString& outPath, bool header, int32_t rowMode, HWND target, UINT message)
{
    if (m_exportRunning || m_file == kNoFile) return false;
    // A worker that has finished is still joinable, and assigning a new thread over a joinable one
    // would end the program.
    if (m_exportWorker.joinable()) m_exportWorker.join();
    m_stopRequest = false;
    m_exportRunning = true;
    try {
        m_exportWorker = std::thread([this, outPath, header, rowMode, target, message] {
            const bool ok = ExportCsv(outPath, header, rowMode, nullptr);
            // The errors are taken before m_exportRunning is cleared, since other methods reset
            // m_lastError once the object is in use again.
            const int32_t error = m_lastError;
            m_exportSystemError = ok ? 0 : GetLastError();
            m_exportRunning = false;
            // The receiver gets 1 or 0 for the result and the DVERR code as the second value.
            if (!m_stopRequest) PostMessage(target, message, ok ? 1 : 0, error);
        });
    } catch (const std::system_error&) {
        // No thread came into being to clear the flag, and left set it would refuse every later
        // export.
        m_exportRunning = false;
        return false;
    }
    return true;
}

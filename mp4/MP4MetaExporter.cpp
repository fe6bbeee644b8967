/*
 * Turns an opened movie into a CSV table, SRT subtitles or a GPX track. Open resolves the date
 * source and the frame rate and must succeed before Run, which resets the per-run state and hands
 * over to Export. For GPX, Export walks the NMEA text samples directly; otherwise it puts the
 * shown video frames in presentation order and passes each to WriteRecord. That method works out
 * the frame's fix and date, which the row and subtitle writers then read from members. Text
 * gathers in m_buffer and reaches the output in blocks, so Run ends with a last Flush.
 */
#include "mp4/MP4MetaExporter.h"

#include <QDateTime>
#include <QFileInfo>
#include <QTimeZone>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <locale.h>

#include "foundation/CFormat.h"
#include "foundation/FileAccess.h"
#include "foundation/MetaExportText.h"
#include "foundation/ThmExif.h"
#include "foundation/TimeShift.h"
#include "mp4/MP4RawReader.h"
#include "mp4/SampleTables.h"
#include "platform/FileTimeEpoch.h"

namespace
{

// Ticks of 100 ns in one second, the unit of FILETIME values and of the frame times added to them.
constexpr int64_t kFileTimeUnits = 10000000;
const QChar kDegree(0x00B0);
constexpr qsizetype kFlushSize = 64 * 1024;

// Indexes into the valid and value arrays of GpsState. WriteRecord fills those arrays from lists
// written in this same order, so the two must change together.
enum GpsItem { kLat = 0, kLon = 1, kAlt = 2, kSpeed = 3, kCourse = 4 };

// Rounds towards minus infinity, where C++ division rounds towards zero. One tick before 1970 is
// -1: -1 / 10000000 gives 0 with a remainder, the signs differ, and the result is second -1, the
// last second of 1969 rather than the first of 1970.
int64_t FloorDiv(int64_t a, int64_t b)
{
    const int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// A FILETIME read as a civil time on the zone-free clock.
CivilTime CivilOfFileTime(int64_t fileTime)
{
    return CivilFromSeconds(FloorDiv(fileTime - kFileTimeUnixEpoch, kFileTimeUnits));
}

// A FILETIME that is UTC, as the local civil time of the machine (zone rules of that date).
CivilTime LocalOfFileTime(int64_t fileTime)
{
    const int64_t seconds = FloorDiv(fileTime - kFileTimeUnixEpoch, kFileTimeUnits);
    // The zone offset is looked up for this very date, so a summer and a winter date of one
    // machine can get different offsets.
    const QDateTime local = QDateTime::fromSecsSinceEpoch(seconds, QTimeZone::utc()).toLocalTime();
    CivilTime c;
    c.year = local.date().year();
    c.month = local.date().month();
    c.day = local.date().day();
    c.hour = local.time().hour();
    c.minute = local.time().minute();
    c.second = local.time().second();
    return c;
}

MP4DateTime ToDate(const CivilTime &c)
{
    return WithDateFields(MP4DateTime{}, c);
}

// Checks the month before it serves as an index into kDays. February gets its extra day from the
// Gregorian rule: 2024 allows 29 days, 1900 only 28.
bool ValidCivil(int y, int mo, int d, int h, int mi, int s)
{
    if (y < 1601 || y > 30827 || mo < 1 || mo > 12 || d < 1 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 ||
        s > 59)
        return false;
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return d <= kDays[mo - 1] + (mo == 2 && leap ? 1 : 0);
}

// Degrees, minutes and seconds of a position in arc-seconds, the seconds never shown as 60.
void Dms(float arcSeconds, int *degrees, int *minutes, float *seconds)
{
    // The sign is dropped here; callers show it as the N/S or E/W letter. For -128415.5: 35
    // degrees leave 2415.5, 40 minutes leave 15.5 seconds.
    const float a = std::fabs(arcSeconds);
    const float d = std::floor(a / 3600.0f);
    const float r = a - d * 3600.0f;
    const float m = std::floor(r / 60.0f);
    float s = r - m * 60.0f;
    // With one decimal, 59.97 would print as 60.0, so anything above 59.9 is held at 59.9 instead
    // of carrying into the minutes.
    if (s > 59.9f)
        s = 59.9f;
    *degrees = int(d);
    *minutes = int(m);
    *seconds = s;
}

// Only widens: a text longer than the width is kept whole and pushes the following columns to the
// right.
QString Pad(const QString &s, int width)
{
    return s.leftJustified(width, QLatin1Char(' '));
}

} // namespace

// Converts a frame number to milliseconds, multiplying before dividing so that no rounding adds up
// over the frames. Frame 30 at 30000/1001 gives 30 * 1001 * 1000 / 30000 = 1001 ms. A zero
// numerator yields time 0 instead of a division by zero.
QString MP4SubtitleTime(int64_t n, uint32_t numerator, uint32_t denominator)
{
    return SrtTime(numerator ? n * int64_t(denominator) * 1000 / int64_t(numerator) : 0);
}

// Falls back to code 4 when the duration matches no known rate, so the timecode conversion gets a
// non-zero code.
FrameRateCode MP4ExportRateCode(int64_t d)
{
    const FrameRateCode code = MP4FrameRateCode(d);
    return code == 0 ? 4 : code;
}

void AppendFixed(std::string &out, double value, int decimals)
{
    // Room for the largest double in fixed notation, which has 309 digits before the point, plus
    // sign, point and the few decimals the callers ask for.
    char text[400];
    // Infinity and NaN go through CFormat so that they are spelled as in the texts that the other
    // methods build with it.
    if (!std::isfinite(value)) {
        out += CFormat("%.*f", decimals, value).toStdString();
        return;
    }
    const auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals).ptr;
    out.append(text, size_t(end - text));
}

// Works like printf's zero-padded %d, where the sign counts towards the width: -5 at width 4
// becomes -005. The magnitude is taken in 64 bits because the lowest int32_t has no positive
// counterpart in 32.
void AppendPadded(std::string &out, int32_t value, int width)
{
    char text[16];
    const int64_t magnitude = value < 0 ? -int64_t(value) : int64_t(value);
    const auto end = std::to_chars(text, text + sizeof text, magnitude).ptr;
    const int digits = int(end - text);
    if (value < 0)
        out += '-';
    for (int i = digits + (value < 0 ? 1 : 0); i < width; ++i)
        out += '0';
    out.append(text, size_t(digits));
}

QString MP4ThmPath(const QString &path)
{
    const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
    return (dot < 0 ? path : path.left(dot)) + QStringLiteral(".THM");
}

// Prefers the spelling found on disk. When nothing is found it returns the expected name, so a
// result does not prove that the file exists.
QString MP4FindThm(const QString &path)
{
    const QString wanted = MP4ThmPath(path);
    const QString found = FindFileAnyCase(wanted);
    return found.isEmpty() ? wanted : found;
}

CMP4MetaExporter::CMP4MetaExporter() = default;

CMP4MetaExporter::~CMP4MetaExporter()
{
    // Runs in the destructor's body, while the members that an export uses still exist.
    Halt();
}

void CMP4MetaExporter::SetTimeShift(bool enabled, int32_t years, int32_t months, int32_t days, int32_t hours,
                                    int32_t minutes, int32_t seconds)
{
    m_shiftOn = KeepTimeShift(m_shift, enabled, years, months, days, hours, minutes, seconds);
}

// On failure the reader is dropped, which makes a later Run fail as well. The date source and the
// export mode must be set beforehand, because both are read here.
bool CMP4MetaExporter::Open(const QString &path)
{
    m_inputPath = path;
    m_reader = std::make_unique<CMP4RawReader>();
    HRESULT hr = m_reader->OpenFile(path);
    if (FAILED(hr)) {
        m_result = hr;
        m_reader.reset();
        return Fail(kStageOpen);
    }
    // The export reads the tables and one small text sample a second, spread over the whole movie: a file
    // not all in the page cache must not be read ahead megabytes at a time between them.
    m_reader->AdviseRandomReads();
    QString codec, profile;
    int64_t durationMs = 0, frames = 0;
    int32_t width = 0, height = 0, ax = 0, ay = 0, rotation = 0, mode = 0, scan = 0;
    uint32_t num = 0, den = 0;
    hr = m_reader->GetVideoFormatInfo(&codec, &profile, &durationMs, &frames, &width, &height, &ax, &ay, &rotation,
                                      &num, &den, &mode, &scan);
    // A zero on either side would also break the divisions by the rate further down and in
    // WriteRecord.
    if (SUCCEEDED(hr) && (num == 0 || den == 0))
        hr = E_FAIL; // no rate to time the records by
    if (FAILED(hr)) {
        m_result = hr;
        m_reader.reset();
        return Fail(kStageFormat);
    }

    // Replaces the requested date source by the one really usable, since the later methods branch
    // on dateSourceKind alone. A source that yields no date becomes 1, which stands for undated
    // records.
    switch (dateSourceKind) {
    case 3:
        m_baseDate = m_reader->GetCreationTime();
        if (m_baseDate == 0)
            dateSourceKind = 1;
        break;
    case 6:
        if (!ReadThmInfo(path))
            dateSourceKind = 1;
        break;
    case 7:
    case 8:
        if (!ReadFileDate(path, dateSourceKind == 7))
            dateSourceKind = 1;
        break;
    // Automatic choice: the THM side file comes first, then the movie's own creation time, then no
    // date. After this switch the value 9 no longer occurs.
    case 9:
        if (ReadThmInfo(path)) {
            dateSourceKind = 6;
        } else if (m_reader->GetCreationTime() != 0) {
            dateSourceKind = 3;
            m_baseDate = m_reader->GetCreationTime();
        } else {
            dateSourceKind = 1;
        }
        break;
    default:
        dateSourceKind = 1;
        break;
    }

    m_rateNum = num;
    // A mode above 1 makes each record last that many units of the rate: 60000/1001 with mode 2
    // becomes 60000/2002, about 29.97 records a second.
    m_rateDen = den * uint32_t(mode > 1 ? mode : 1);
    // Adding half the numerator rounds to the nearest tick: 30000/1001 gives 333667, where plain
    // division would give 333666.
    m_frameDuration = (int64_t(m_rateDen) * kFileTimeUnits + m_rateNum / 2) / m_rateNum;
    m_rateCode = MP4ExportRateCode(m_frameDuration);
    // A record for each frame the edit list shows.
    CMP4Track *video = m_reader->GetVideoTrack();
    m_frameCount = video && video->GetSampleTable() && video->GetTimeTable() ? video->CountShownSamples().count : 0;
    SetProgress(0);
    return true;
}

// Members change only on success, so a missing side file or an impossible date leaves the base
// date and the camera texts as they were.
bool CMP4MetaExporter::ReadThmInfo(const QString &path)
{
    if (path.isEmpty())
        return false;
    ExifInfo info;
    ThmExifValues v;
    const int ok = ReadThmExif(info, MP4FindThm(path), v);
    // Cleared before the result is tested, so the early return below needs no cleanup of its own.
    // The values needed later are in v.
    ClearExifInfo(info);
    if (ok != 1 || !ValidCivil(v.year, v.month, v.day, v.hour, v.minute, v.second))
        return false;
    CivilTime c = CivilOf(v);
    // The civil fields are counted as seconds without any zone, so the camera's clock reading
    // comes out unchanged in the export.
    m_baseDate = uint64_t(NormaliseCivilTime(c) * kFileTimeUnits + kFileTimeUnixEpoch);
    m_thm = v; // the camera values without the date
    m_camera = FormatMP4CameraTexts(m_thm, false);
    // Outside subtitles the iris loses its leading f: a text f2.8 would be written as 2.8. This
    // relies on exportMode being final before Open.
    if (exportMode != kMP4ExportSrt && m_camera.iris.startsWith(QLatin1Char('f')))
        m_camera.iris.remove(0, 1);
    return true;
}

// Gives the base date in UTC ticks; WriteRecord turns it into local time. A file system that keeps
// no creation time yields an invalid birthTime, and the caller then goes on without a date.
bool CMP4MetaExporter::ReadFileDate(const QString &path, bool created)
{
    const QFileInfo info(path);
    if (!info.exists())
        return false;
    const QDateTime t = created ? info.birthTime() : info.lastModified();
    if (!t.isValid())
        return false;
    m_baseDate = uint64_t(t.toUTC().toMSecsSinceEpoch() * 10000 + kFileTimeUnixEpoch);
    return true;
}

bool CMP4MetaExporter::Run()
{
    if (!m_reader)
        return Fail(kStageOpen, ERROR_FILE_NOT_FOUND);
    // Writing to the input's own path would destroy the movie while it is being read.
    if (IsSameFile(m_inputPath, OutputPath()))
        return Fail(kStageOpen, ERROR_ACCESS_DENIED);
    m_buffer.clear();
    // The extra kilobyte lets the line that crosses the flush limit fit without the buffer having
    // to grow.
    m_buffer.reserve(size_t(kFlushSize) + 1024);
    m_reorder.clear();
    m_recordIndex = 0;
    m_subtitleCounter = 0;
    m_pendingLines = 0;
    m_segmentOpen = false;
    m_havePreviousFix = false;
    m_lastSubtitleSecond = -1;
    m_gps = m_previousGps = m_fix = GpsState{};
    // Real samples count from 0, so the first one found differs from this value and gets parsed.
    m_fixSample = -2;
    // Whether the text track holds NMEA is asked once: the answer reads a sample.
    CMP4Track *text = m_reader->GetTextTrack();
    // The table checks made here are what allow WriteRecord to use the track's time table without
    // testing it again.
    m_nmeaTrack = m_reader->GetMovie() && m_reader->GetVideoTrack() && text && text->GetTimeTable() &&
                          text->GetSampleTable() && text->IsNmeaTrack()
                      ? text
                      : nullptr;
    // Start values that no record's key equals, so the first row builds its date and GPS columns
    // instead of using leftovers of an earlier run.
    m_csvDateKey = INT64_MIN;
    m_csvGpsKey = INT32_MIN;
    m_dateSecond = INT64_MIN;
    SetProgress(0);
    // The last, partly filled block is written only if the export itself succeeded.
    return Export() && Flush();
}

// Appends one line with CRLF. Since writing waits for a full block, a false result may stem from
// earlier lines and not from this one.
bool CMP4MetaExporter::Out(const QString &line)
{
    const QByteArray utf8 = line.toUtf8();
    m_buffer.append(utf8.constData(), size_t(utf8.size()));
    m_buffer.append("\r\n", 2);
    return m_buffer.size() < size_t(kFlushSize) || Flush();
}

// The block is dropped even when the write fails, so a failed block is not tried again.
bool CMP4MetaExporter::Flush()
{
    if (m_buffer.empty())
        return true;
    const bool ok = WriteOutput(m_buffer.data(), m_buffer.size());
    m_buffer.clear(); // keeps its room for the next block
    return ok;
}

// Plain ASCII goes straight into the buffer. A byte of 0x80 or above is taken as Latin-1 and sent
// through Out to become UTF-8: 0xB0 turns into C2 B0. If formatting fails, an empty line is
// written.
bool CMP4MetaExporter::OutFormat(const char *format, ...)
{
    // As CFormat makes it, without the trip through a QString.
    char text[256];
    va_list args;
    va_start(args, format);
    const int n = CFormatInto(text, format, args);
    va_end(args);
    if (n < 0)
        return Out(QString());
    const qsizetype length = qsizetype(std::strlen(text));
    for (qsizetype i = 0; i < length; ++i)
        if (uint8_t(text[i]) >= 0x80)
            return Out(QString::fromLatin1(text, length));
    m_buffer.append(text, size_t(length));
    m_buffer.append("\r\n", 2);
    return m_buffer.size() < size_t(kFlushSize) || Flush();
}

bool CMP4MetaExporter::Export()
{
    CMP4Track *video = m_reader->GetVideoTrack();
    CMP4Track *text = m_reader->GetTextTrack();
    const bool hasGps = text && text->GetSampleTable() && text->IsNmeaTrack();
    if (exportMode == kMP4ExportGpx) {
        bool head = true;
        for (const QString &line : GpxHeaderLines())
            head = head && Out(line);
        if (!head)
            return false;
        // Without an NMEA track the count is 0 and the result is still well-formed GPX, with a
        // track that holds no points.
        const int32_t count = hasGps ? text->GetSampleTable()->GetSampleCount() : 0;
        for (int32_t i = 0; i < count; ++i) {
            if (Cancelled())
                return false;
            NmeaFix fix;
            if (FAILED(m_reader->GetGpsFix(i, &fix)))
                fix = NmeaFix();
            if (!WriteGpxPoint(fix))
                return false;
        }
        // WriteGpxPoint leaves the last segment open, because it cannot know that no further point
        // follows.
        if (m_segmentOpen && !Out(QStringLiteral("    </trkseg>")))
            return false;
        return Out(QStringLiteral("  </trk>")) && Out(QStringLiteral("</gpx>"));
    }

    if (exportMode != kMP4ExportSrt && headerRow &&
        !Out((CameraCsvColumns() + GpsCsvColumns()).join(QLatin1Char(','))))
        return false;
    CMP4SampleTimeTable *times = video ? video->GetTimeTable() : nullptr;
    // Frames are timed as the movie presents them: the edit list's start in the track comes off, and the
    // frames it leaves out have no record.
    const int64_t shown = video ? video->GetEditMediaTime() : 0;
    const int32_t samples = times && video->GetSampleTable() ? video->GetSampleTable()->GetSampleCount() : 0;
    // Samples are stored in decoding order, records need presentation order. A new highest time
    // releases the frames held so far. With times 0, 3, 1, 2, 6: the 3 releases 0, then 1 and 2
    // sort in before 3, and the 6 releases 1, 2, 3. This holds as long as no sample after a new
    // highest time lies before the ones just released.
    int64_t highest = 0;
    for (int32_t i = 0; i < samples; ++i) {
        if (Cancelled())
            return false;
        const int64_t presented = times->GetSampleTime(i);
        if (!video->IsShownTime(presented))
            continue;
        const int64_t t = mp4::SubWrap(presented, shown);
        if (t > highest) {
            if (!WriteRecords())
                return false;
            highest = t;
        }
        // Kept sorted and unique; a frame lands near the end, so the insert moves a few entries at most.
        const auto at = std::lower_bound(m_reorder.begin(), m_reorder.end(), t);
        if (at == m_reorder.end() || *at != t)
            m_reorder.insert(at, t);
    }
    // The last group has no later frame to release it.
    if (!WriteRecords())
        return false;
    // The last subtitle is still waiting for its end; the number of records is the frame just past
    // the last one.
    if (exportMode == kMP4ExportSrt && m_subtitleCounter > 0)
        return WritePendingSubtitle(m_recordIndex);
    return true;
}

bool CMP4MetaExporter::WriteRecords()
{
    for (const int64_t t : m_reorder)
        if (!WriteRecord(t))
            return false;
    m_reorder.clear();
    return true;
}

// Gives the date of the movie's start with the shift applied, by the same zone rules as
// WriteRecord. Without a usable source it returns false and leaves out untouched.
bool CMP4MetaExporter::StartDateTime(CivilTime &out) const
{
    const int k = dateSourceKind;
    if (k != 3 && k != 6 && k != 7 && k != 8)
        return false;
    const int64_t ft = k == 3 && m_reader ? int64_t(m_reader->GetCreationTime()) : int64_t(m_baseDate);
    CivilTime c = k == 7 || k == 8 ? LocalOfFileTime(ft) : CivilOfFileTime(ft);
    ApplyShift(c);
    NormaliseCivilTime(c);
    out = c;
    return true;
}

// The fields may be out of range afterwards, such as month 14, so each caller normalises them
// next.
void CMP4MetaExporter::ApplyShift(CivilTime &c) const
{
    if (!m_shiftOn)
        return;
    AddOffsets(c, m_shift);
}

// Takes a frame's presentation time in 100 ns ticks. Frames must arrive in rising order, because
// the record index, the subtitle changes and the CSV comparisons all build on the previous call.
bool CMP4MetaExporter::WriteRecord(int64_t time)
{
    // The fix of the NMEA sample covering the frame.
    m_gps = GpsState{};
    CMP4Track *text = m_nmeaTrack;
    if (text) {
        // Frames share a text sample for as long as it lasts: it is read once.
        const int32_t s = text->GetTimeTable()->GetSampleAtTime(mp4::AddWrap(time, text->GetEditMediaTime()));
        if (s != m_fixSample) {
            m_fixSample = s;
            // Emptied before parsing, so an unreadable sample gives blank GPS values for as long
            // as it lasts, not those of the sample before.
            m_fix = GpsState{};
            NmeaFix fix;
            if (s >= 0 && SUCCEEDED(text->ParseNmeaSample(s, &fix))) {
                const bool valid[5] = {fix.hasLatitude, fix.hasLongitude, fix.hasAltitude, fix.hasSpeed,
                                       fix.hasCourse};
                const float value[5] = {fix.latitude, fix.longitude, fix.altitude, fix.speed, fix.course};
                for (int k = 0; k < 5; ++k) {
                    m_fix.valid[k] = valid[k];
                    m_fix.value[k] = value[k];
                }
            }
        }
        m_gps = m_fix;
    }

    // The record's date: the side file's or the file system's base plus the frame's offset, or the movie's
    // recording time plus the frame's presentation time. Shifts are zone-free.
    const int k = dateSourceKind;
    const bool dated = k == 6 || k == 7 || k == 8;
    // The offset is computed afresh from the index, so rounding does not build up. Record 30 at
    // 30000/1001 lies 30 * 1001 * 10000000 / 30000 = 10010000 ticks after the base; thirty rounded
    // durations of 333667 would make 10010010. Undated movies also get a running time here, which
    // still drives the subtitle changes although DateText hides the date.
    const int64_t ft = dated ? int64_t(m_baseDate) + m_recordIndex * int64_t(m_rateDen) * kFileTimeUnits /
                                                         int64_t(m_rateNum)
                             : int64_t(m_reader->GetCreationTime()) + time;
    // Frames of one second share their date and time.
    const int64_t second = FloorDiv(ft - kFileTimeUnixEpoch, kFileTimeUnits);
    if (second != m_dateSecond) {
        m_dateSecond = second;
        CivilTime c = k == 7 || k == 8 ? LocalOfFileTime(ft) : CivilOfFileTime(ft);
        ApplyShift(c);
        m_recordTime = NormaliseCivilTime(c);
        m_recordDate = ToDate(c);
    }

    const bool first = m_recordIndex == 0;
    bool ok;
    if (exportMode == kMP4ExportSrt) {
        const bool starts = dated ? first || int32_t(m_recordDate.second) != m_lastSubtitleSecond
                                                         : first || m_recordTime != m_previousRecordTime;
        ok = EmitSubtitle(starts);
        m_previousRecordTime = m_recordTime;
    } else if (k == 6 || k == 7 || k == 8) {
        // With these sources only the first record gets a row, unless all frames were asked for. A
        // row left out counts as success.
        ok = (exportMode != kMP4ExportCsvAllFrames && !first) || EmitCsvRowDated();
    } else {
        ok = EmitCsvRow();
    }
    if (!ok)
        return false;
    // Raised only after the writers ran, so they see the first record as 0.
    ++m_recordIndex;
    m_lastSubtitleSecond = m_recordDate.second;
    SetProgress(m_recordIndex);
    return true;
}

// Rate codes 4 and 8 set the frames off with a semicolon, as in 00:01:00;02, or use semicolons
// throughout when dropNotation is 1.
QString CMP4MetaExporter::PositionText() const
{
    if (frameCountDisplay)
        return CFormat("%lld", (long long)m_recordIndex);
    int32_t h = 0, m = 0, s = 0, f = 0;
    FramesToTimecode(m_rateCode, m_recordIndex, h, m, s, f);
    if (m_rateCode == 4 || m_rateCode == 8)
        return CFormat(dropNotation == 1 ? "%02d;%02d;%02d;%02d" : "%02d:%02d:%02d;%02d", h, m, s, f);
    return CFormat("%02d:%02d:%02d:%02d", h, m, s, f);
}

bool CMP4MetaExporter::HasRecordDate() const
{
    const int k = dateSourceKind;
    return k == 3 || k == 6 || k == 7 || k == 8;
}

QString CMP4MetaExporter::DateText() const
{
    // No source of dates: the date is missing, not the first day of file times.
    if (!HasRecordDate())
        return QString();
    const MP4DateTime &d = m_recordDate;
    // The 5th of March 2024 reads 05/03/2024 with format 1, 03/05/2024 with format 2 and
    // 2024-03-05 otherwise.
    if (dateFormat == 1)
        return CFormat("%02d/%02d/%04d", d.day, d.month, d.year);
    if (dateFormat == 2)
        return CFormat("%02d/%02d/%04d", d.month, d.day, d.year);
    return CFormat("%04d-%02d-%02d", d.year, d.month, d.day);
}

QString CMP4MetaExporter::TimeText() const
{
    if (!HasRecordDate())
        return QString();
    return CFormat("%02d:%02d:%02d", m_recordDate.hour, m_recordDate.minute, m_recordDate.second);
}

// Positions are held in arc-seconds. -128415.5 becomes -35.67097 in decimal form, which keeps the
// sign, or 35 40 15.5 S, where the letter carries it. Without a valid value the text is empty.
QString CMP4MetaExporter::LatitudeText(bool subtitle) const
{
    if (!m_gps.valid[kLat])
        return QString();
    const float v = m_gps.value[kLat];
    if (decimalDegrees)
        return CFormat("%.5f", double(v / 3600.0f));
    int d = 0, m = 0;
    float s = 0;
    Dms(v, &d, &m, &s);
    const char letter = v >= 0 ? 'N' : 'S';
    if (!subtitle)
        return CFormat("%02d %02d %04.1f %c", d, m, double(s), letter);
    return CFormat("%02d", d) + kDegree + CFormat(" %02d' %04.1f\" %c", m, double(s), letter);
}

// Degrees are padded to two digits only, so a longitude of 7 shows as 07 and one of 139 takes
// three places.
QString CMP4MetaExporter::LongitudeText(bool subtitle) const
{
    if (!m_gps.valid[kLon])
        return QString();
    const float v = m_gps.value[kLon];
    if (decimalDegrees)
        return CFormat("%.5f", double(v / 3600.0f));
    int d = 0, m = 0;
    float s = 0;
    Dms(v, &d, &m, &s);
    const char letter = v >= 0 ? 'E' : 'W';
    if (!subtitle)
        return CFormat("%02d %02d %04.1f %c", d, m, double(s), letter);
    return CFormat("%02d", d) + kDegree + CFormat(" %02d' %04.1f\" %c", m, double(s), letter);
}

QString CMP4MetaExporter::AltitudeText(bool subtitle) const
{
    if (!m_gps.valid[kAlt])
        return QString();
    // Altitude is held in metres: 100 gives 328.1 in feet.
    const double v = imperial ? double(m_gps.value[kAlt]) * 3.28083989501 : double(m_gps.value[kAlt]);
    return subtitle ? CFormat("%.1f %s", v, imperial ? "ft" : "m") : CFormat("%.1f", v);
}

QString CMP4MetaExporter::SpeedText(bool subtitle) const
{
    if (!m_gps.valid[kSpeed])
        return QString();
    // Speed is held in knots: 10 gives 18.5 km/h or 11.5 mi/h.
    const double v = double(m_gps.value[kSpeed]) * (imperial ? 1.150779448 : 1.852);
    return subtitle ? CFormat("%.1f %s", v, imperial ? "mi/h" : "km/h") : CFormat("%.1f", v);
}

QString CMP4MetaExporter::CourseText(bool subtitle) const
{
    if (!m_gps.valid[kCourse])
        return QString();
    const double v = double(m_gps.value[kCourse]);
    return subtitle ? CFormat("%.1f", v) + kDegree + QStringLiteral(" T") : CFormat("%.1f", v);
}

void CMP4MetaExporter::AppendCsvDate(std::string &out) const
{
    // ",,," DateText() "," TimeText() ",,,,,,,,,"
    const MP4DateTime &d = m_recordDate;
    out += ",,,";
    if (!HasRecordDate()) {
        // As many commas as the dated branch writes in all, so the GPS columns after them stay in
        // place.
        out += ",,,,,,,,,,";
        return;
    }
    if (dateFormat == 1 || dateFormat == 2) {
        AppendPadded(out, dateFormat == 1 ? d.day : d.month, 2);
        out += '/';
        AppendPadded(out, dateFormat == 1 ? d.month : d.day, 2);
        out += '/';
        AppendPadded(out, d.year, 4);
    } else {
        AppendPadded(out, d.year, 4);
        out += '-';
        AppendPadded(out, d.month, 2);
        out += '-';
        AppendPadded(out, d.day, 2);
    }
    out += ',';
    AppendPadded(out, d.hour, 2);
    out += ':';
    AppendPadded(out, d.minute, 2);
    out += ':';
    AppendPadded(out, d.second, 2);
    out += ",,,,,,,,,";
}

void CMP4MetaExporter::AppendCsvGps(std::string &out) const
{
    // LatitudeText, LongitudeText, AltitudeText, its unit, SpeedText, its unit, CourseText and "T", joined
    // by commas.
    for (const int item : {kLat, kLon}) {
        // A missing value still writes its separator. The items below do the same for their value
        // and unit, so each row has the same number of fields.
        if (!m_gps.valid[item]) {
            out += ',';
            continue;
        }
        const float v = m_gps.value[item];
        if (decimalDegrees) {
            AppendFixed(out, double(v / 3600.0f), 5);
        } else {
            int d = 0, m = 0;
            float sec = 0;
            Dms(v, &d, &m, &sec);
            if (!std::isfinite(sec)) {
                out += (item == kLat ? LatitudeText(false) : LongitudeText(false)).toStdString();
            } else {
                AppendPadded(out, d, 2);
                out += ' ';
                AppendPadded(out, m, 2);
                out += ' ';
                std::string seconds;
                AppendFixed(seconds, double(sec), 1);
                const size_t digitsAt = seconds[0] == '-' ? 1 : 0;
                // The width counts the point and a sign: 5.3 becomes 05.3, with zeros going in
                // after a minus sign.
                if (seconds.size() < 4)
                    seconds.insert(digitsAt, 4 - seconds.size(), '0'); // "%04.1f"
                out += seconds;
                out += ' ';
                out += item == kLat ? (v >= 0 ? 'N' : 'S') : (v >= 0 ? 'E' : 'W');
            }
        }
        out += ',';
    }
    if (m_gps.valid[kAlt]) {
        AppendFixed(out, imperial ? double(m_gps.value[kAlt]) * 3.28083989501 : double(m_gps.value[kAlt]), 1);
        out += ',';
        out += imperial ? "ft" : "m";
    } else {
        out += ',';
    }
    out += ',';
    if (m_gps.valid[kSpeed]) {
        AppendFixed(out, double(m_gps.value[kSpeed]) * (imperial ? 1.150779448 : 1.852), 1);
        out += ',';
        out += imperial ? "mi/h" : "km/h";
    } else {
        out += ',';
    }
    out += ',';
    if (m_gps.valid[kCourse]) {
        AppendFixed(out, double(m_gps.value[kCourse]), 1);
        out += ",T";
    } else {
        out += ',';
    }
}

bool CMP4MetaExporter::EmitCsvRow()
{
    const bool first = m_recordIndex == 0;
    // A step of 0 or 1 second is normal running. Going backwards or jumping by 2 seconds or more
    // marks a break in the recording time.
    const bool discontinuity = m_recordTime < m_previousRecordTime || m_recordTime >= m_previousRecordTime + 2;
    bool write;
    if (exportMode == kMP4ExportCsvAllFrames) {
        write = true;
    } else if (exportMode == kMP4ExportCsvScenes) {
        // A break starts a new scene row only if bit 16 of the trigger mask is set; the first
        // record gets its row regardless.
        write = first || (discontinuity && (sceneTriggerMask & 16));
    } else {
        bool gpsChange = false;
        // Values are compared only where the current record has one, so leftovers behind an
        // invalid flag do not count as a change.
        for (int k = 0; k < 5; ++k)
            gpsChange = gpsChange || m_gps.valid[k] != m_previousGps.valid[k] ||
                        (m_gps.valid[k] && m_gps.value[k] != m_previousGps.value[k]);
        write = first || discontinuity || gpsChange;
    }
    if (write) {
        // The date and the GPS columns change at most once a second and once per NMEA sample: made once.
        if (m_csvDateKey != m_recordTime) {
            m_csvDateKey = m_recordTime;
            m_csvDate.clear();
            AppendCsvDate(m_csvDate);
        }
        // The sample number can stand for the GPS values because m_gps is a copy of the fix parsed
        // for that sample.
        if (m_csvGpsKey != m_fixSample) {
            m_csvGpsKey = m_fixSample;
            m_csvGps.clear();
            AppendCsvGps(m_csvGps);
        }
        if (frameCountDisplay) {
            char digits[24];
            const auto end = std::to_chars(digits, digits + sizeof digits, m_recordIndex).ptr;
            m_buffer.append(digits, size_t(end - digits));
        } else {
            m_buffer += PositionText().toStdString();
        }
        m_buffer += m_csvDate;
        m_buffer += m_csvGps;
        m_buffer.append("\r\n", 2);
        if (m_buffer.size() >= size_t(kFlushSize) && !Flush())
            return false;
    }
    // Updated for records without a row too: the next comparison is with the previous frame, not
    // with the last row written.
    m_previousRecordTime = m_recordTime;
    m_previousGps = m_gps;
    return true;
}

// Both branches fill the same 13 columns, the camera texts being known only when the date came
// from the THM file.
bool CMP4MetaExporter::EmitCsvRowDated()
{
    if (dateSourceKind == 6) {
        const QStringList columns = {PositionText(),    QString(),         QString(),         DateText(),
                                     TimeText(),        m_camera.shutter,  m_camera.iris,     QString(),
                                     m_camera.gain,     m_camera.exposure, m_camera.whiteBalance, m_camera.focus,
                                     QString()};
        return Out(columns.join(QLatin1Char(',')));
    }
    return Out(PositionText() + QStringLiteral(",,,") + DateText() + QLatin1Char(',') + TimeText() +
               QStringLiteral(",,,,,,,,"));
}

// Completes the held subtitle: its number, the start with the end now appended, the text lines,
// and the empty line that closes an SRT entry.
bool CMP4MetaExporter::WritePendingSubtitle(int64_t endFrame)
{
    if (!Out(m_pending[0]) || !Out(m_pending[1] + MP4SubtitleTime(endFrame, m_rateNum, m_rateDen)))
        return false;
    for (int i = 0; i < m_pendingLines; ++i)
        if (!Out(m_pending[2 + i]))
            return false;
    return Out(QString());
}

bool CMP4MetaExporter::EmitSubtitle(bool startsNew)
{
    // The frame belongs to the subtitle already held, which simply lasts longer.
    if (!startsNew)
        return true;
    m_subtitleCounter = m_recordIndex == 0 ? 1 : m_subtitleCounter + 1;
    // A subtitle's end is known only when the next one starts, so each call writes the previous
    // entry and then stores its own. The end equals the next start, which leaves no gap between
    // them.
    if (m_subtitleCounter > 1 && !WritePendingSubtitle(m_recordIndex))
        return false;
    m_pending[0] = CFormat("%lld", (long long)m_subtitleCounter);
    m_pending[1] = MP4SubtitleTime(m_recordIndex, m_rateNum, m_rateDen) + QStringLiteral(" --> ");
    const QString date = DateText(), time = TimeText();
    const QString blank13(13, QLatin1Char(' '));
    QString *l = m_pending + 2;
    const int k = dateSourceKind;
    const bool dated = k == 6 || k == 7 || k == 8;
    switch (subtitleLayout) {
    case kSubtitleAllMetadata:
        m_pendingLines = 3;
        if (k == 6) {
            l[0] = blank13 + Pad(time, 12) + Pad(m_camera.shutter, 6) + Pad(m_camera.gain, 6) +
                   Pad(m_camera.whiteBalance, 6);
            l[1] = blank13 + Pad(date, 12) + Pad(m_camera.iris, 6) + Pad(m_camera.focus, 6) + QString(6, ' ');
            // The position takes 25 places, the 13 blanks plus 12 of the lines above, so the
            // exposure stands under the shutter and the iris.
            l[2] = Pad(PositionText(), 25) + Pad(m_camera.exposure, 6) + QString(12, ' ');
        } else if (dated) {
            l[0] = blank13 + Pad(time, 12) + QString(18, ' ');
            l[1] = blank13 + Pad(date, 12) + QString(18, ' ');
            l[2] = Pad(PositionText(), 25) + QString(18, ' ');
        } else {
            l[0] = blank13 + Pad(time, 12);
            l[1] = blank13 + Pad(date, 12);
            l[2] = Pad(PositionText(), 25);
        }
        break;
    case kSubtitleDateAboveTime:
        m_pendingLines = 2;
        l[0] = date;
        l[1] = time;
        break;
    case kSubtitleTimeAboveDate:
        m_pendingLines = 2;
        l[0] = time;
        l[1] = date;
        break;
    case kSubtitleDateThenTime:
        m_pendingLines = 1;
        l[0] = date + QStringLiteral("  ") + time;
        break;
    case kSubtitleTimeThenDate:
        m_pendingLines = 1;
        l[0] = time + QStringLiteral("  ") + date;
        break;
    default:
        m_pendingLines = 3;
        if (dated) {
            l[0] = Pad(time, 12);
            l[1] = Pad(date, 12);
            l[2] = QString();
        } else {
            // A position in degrees, minutes and seconds needs up to 16 characters, as in 139° 40'
            // 15.5" E; the decimal form is shorter.
            const int w = decimalDegrees ? 12 : 18;
            l[0] = Pad(time, 12) + Pad(LatitudeText(true), w) + Pad(SpeedText(true), 12);
            l[1] = Pad(date, 12) + Pad(LongitudeText(true), w) + Pad(CourseText(true), 12);
            l[2] = QString(12, ' ') + Pad(AltitudeText(true), w) + QString(12, ' ');
        }
        break;
    }
    return true;
}

// Writes at most one point for each fix time. A fix without date or time is passed over, and true
// then means that nothing failed.
bool CMP4MetaExporter::WriteGpxPoint(const NmeaFix &fix)
{
    if (!fix.hasDate || !fix.hasTime)
        return true;
    CivilTime c;
    c.year = fix.year;
    c.month = fix.month;
    c.day = fix.day;
    c.hour = fix.hours;
    c.minute = fix.minutes;
    c.second = int64_t(std::floor(fix.seconds));
    double seconds = fix.seconds;
    if (m_shiftOn) {
        // UTC stays UTC: the shift moves the civil fields, the fraction of the second goes.
        ApplyShift(c);
        NormaliseCivilTime(c);
        seconds = double(c.second);
    }
    const bool same = m_havePreviousFix && c.year == m_previousFixTime.year && c.month == m_previousFixTime.month &&
                      c.day == m_previousFixTime.day && c.hour == m_previousFixTime.hour &&
                      c.minute == m_previousFixTime.minute && seconds == m_previousFixSeconds;
    // Remembered before the position is checked, so a fix without a position also counts as the
    // previous one. Repeats of the same time are dropped before they can open or close a segment.
    m_havePreviousFix = true;
    m_previousFixTime = c;
    m_previousFixSeconds = seconds;
    if (same)
        return true;
    if (!fix.hasLatitude || !fix.hasLongitude) {
        // Losing the position ends the segment, so the points before and after the gap are not
        // joined by a line. The next fix with a position opens a new one.
        if (m_segmentOpen) {
            m_segmentOpen = false;
            return Out(QStringLiteral("    </trkseg>"));
        }
        return true;
    }
    if (!m_segmentOpen) {
        if (!Out(QStringLiteral("    <trkseg>")))
            return false;
        m_segmentOpen = true;
    }
    if (!OutFormat("      <trkpt lat=\"%.6f\" lon=\"%.6f\">", double(fix.latitude) / 3600.0,
                   double(fix.longitude) / 3600.0))
        return false;
    if (fix.hasAltitude && fix.altitude > -1000000.0f && !OutFormat("        <ele>%.2f</ele>", double(fix.altitude)))
        return false;
    // The seconds take six places with three decimals, so 5.25 is written as 05.250. After a shift
    // they are whole.
    if (!OutFormat("        <time>%d-%02d-%02dT%02d:%02d:%06.3fZ</time>", int(c.year), int(c.month), int(c.day),
                   int(c.hour), int(c.minute), m_shiftOn ? seconds : double(fix.seconds)))
        return false;
    if (fix.hasCourse && !OutFormat("        <course>%.1f</course>", double(fix.course)))
        return false;
    // GPX speeds are written in metres per second: 10 knots * 1852 / 3600 gives 5.14. The imperial
    // setting has no effect here.
    if (fix.hasSpeed && !OutFormat("        <speed>%.2f</speed>", double(fix.speed) * 1852.0 / 3600.0))
        return false;
    return OutFormat("      </trkpt>");
}

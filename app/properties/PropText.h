#pragma once
// The value texts the file-properties pages share: sizes, durations and bit rates, frame rates, audio
// values, time zones and the GPS texts of the geotagging pages. Pure functions; numbers with grouping
// use the user's locale, the fixed formats the C locale.
#include <QString>
#include <cstdint>
#include <span>
#include <vector>

#include "foundation/FileAccess.h"

namespace props {

// One row of a page: an empty label makes a separator.
struct PropRow {
    QString label;
    QString value;
};
using PropRows = std::vector<PropRow>;

// Rows with these labels and no values.
PropRows LabelRows(std::initializer_list<const char*> labels);

// "1,464 KiB (1,500,000 bytes)"; MiB from 1,073,741,824 bytes on.
QString SizeText(uint64_t bytes);

// Duration "hh:mm:ss" (hours wrap at 24) and bit rate "12.34 Mbps" of a file of `fileSize` bytes; both
// empty when the milliseconds round to no whole second or are not above 0 (the bit rate needs a whole
// second, the duration only a positive value).
void DurationAndBitrate(int64_t milliseconds, uint64_t fileSize, QString& duration, QString& bitrate);

// num / den with 4 decimals; empty when either is 0.
QString FrameRateText(uint64_t num, uint64_t den);
// " (frame doubling)" for 2, " (frame tripling)" for 3, else empty.
QString RepeatSuffix(int factor);

// "48 kHz", "44.100 kHz"; empty for 0.
QString AudioSamplingText(int rateHz);
// "%d kbps"; empty for 0.
QString AudioBitRateText(int kbps);
// "%d"; empty for 0.
QString CountText(int value);
// "6 (L, C, R, SL, SR, LFE)", "2"; empty for 0 channels.
QString ChannelsText(int channels, const QString& layout);
// "MPEG-1 Layer 2" from an MPEG audio version code (3, 2, 0) and layer code (3, 2, 1).
QString MpegAudioFormatText(int version, int layer);

// MPEG-2 profile_and_level_indication names; empty for other codes.
QString Mpeg2ProfileName(int code);
QString Mpeg2LevelName(int code);
// Frame rate of an MPEG-2 frame_rate_code (1-8); 0/1 for other codes.
void Mpeg2RateOfCode(int code, uint32_t& num, uint32_t& den);

// The DV-style time-zone byte (0xFF none): minutes east of UTC, or false when it has none.
bool DvZoneMinutes(uint8_t zoneByte, int& minutes);
// Signed minutes as "+9:30\n" (hours at least one digit) or "+09:30\n" (two digits); the sign is that of
// the whole offset, so half an hour west reads "-0:30".
QString ZoneText(int minutes, bool twoDigitHours, bool lineFeed);

// The GPS texts of the geotagging pages.
// `%d° %d' %.1f" %c`; seconds above 59.9 show as 59.9.
QString CoordinateText(uint32_t degrees, uint32_t minutes, float seconds, QChar reference);
// "%.1f m".
QString AltitudeText(float metres);
// "%.1f " and km/h (K), mi/h (M), knots (N), nothing for another letter.
QString SpeedText(float value, QChar reference);
// "%.1f° " and true (T), magnetic (M), nothing for another letter.
QString DirectionText(float degrees, QChar reference);
// "%02d:%02d:%06.3f UTC"; seconds above `cap` show as `cap`.
QString GpsTimeText(uint32_t hours, uint32_t minutes, float seconds, float cap);
// A YYYY:MM:DD text shown by DateFormat: 1 DD/MM/YYYY, 2 MM/DD/YYYY, 3 YYYY-MM-DD, other values empty.
QString RawGpsDateText(const QString& raw, int dateFormat);
// A date from its numbers, by the same DateFormat rule.
QString GpsDateText(int year, int month, int day, int dateFormat);

// Bytes the camera wrote as text (UTF-8, the program's 8-bit text), up to the first zero byte.
QString ByteText(std::span<const uint8_t> bytes);

// Positioned reads of the file a page describes: the file position others rely on never moves. Reads
// set the file functions' status flags as every read does.
class CPropFile {
public:
    explicit CPropFile(FileHandle h) : m_file(h) {}
    bool IsOpen() const { return m_file != nullptr; }
    FileHandle Handle() const { return m_file; }
    // Bytes read at `position` into `out` (resized to them); false when the read failed.
    bool ReadAt(int64_t position, size_t count, std::vector<uint8_t>& out) const;
    // The file's size, or -1.
    int64_t Size() const;

private:
    FileHandle m_file;
};

// Keeps the file position of a handle across a call that moves it.
class CKeepFilePosition {
public:
    explicit CKeepFilePosition(FileHandle h);
    ~CKeepFilePosition();
    CKeepFilePosition(const CKeepFilePosition&) = delete;
    CKeepFilePosition& operator=(const CKeepFilePosition&) = delete;

private:
    FileHandle m_file;
    int64_t m_position;
};

} // namespace props

/*
 * Turns raw numbers and codes from media files into the display strings of properties pages, and
 * reads bytes of such a file at given positions. The text functions keep no state, and for many
 * inputs an empty string is how they say "no value", so a caller can put the result straight into
 * a row. Some work in pairs: Mpeg2RateOfCode yields a fraction FrameRateText can print, and
 * DvZoneMinutes yields the minutes ZoneText can print. CPropFile reads through a handle it does
 * not close, and CKeepFilePosition puts that handle's position back when it leaves scope.
 */
#include "app/properties/PropText.h"

#include <cstdlib>
#include <new>

#include "dv/DVFileIo.h"
#include "foundation/Timecode.h"

namespace props {

PropRows LabelRows(std::initializer_list<const char*> labels)
{
    PropRows rows;
    rows.reserve(labels.size());
    for (const char* l : labels) rows.push_back({QString::fromLatin1(l), QString()});
    return rows;
}

// The division drops the remainder, so 1,073,741,823 bytes still reads 1,048,575 KiB; the exact
// byte count follows in brackets.
QString SizeText(uint64_t bytes)
{
    constexpr uint64_t kGiB = 1073741824;
    QString unit, all;
    const bool mib = bytes >= kGiB;
    FormatGroupedUInt64(unit, mib ? bytes / 1048576 : bytes / 1024);
    FormatGroupedUInt64(all, bytes);
    return unit + (mib ? QStringLiteral(" MiB (") : QStringLiteral(" KiB (")) + all + QStringLiteral(" bytes)");
}

void DurationAndBitrate(int64_t milliseconds, uint64_t fileSize, QString& duration, QString& bitrate)
{
    duration.clear();
    bitrate.clear();
    if (milliseconds <= 0) return;
    // Rounds to the nearest second: 1,499 ms gives 1 and 1,500 ms gives 2. From 1 to 499 ms the
    // result is 0, so the duration reads 00:00:00 and the return below keeps the division by s
    // from being reached.
    const int64_t s = (milliseconds + 500) / 1000;
    duration = QString::asprintf("%02d:%02d:%02d", int((s / 3600) % 24), int((s / 60) % 60), int(s % 60));
    if (s <= 0) return;
    // Uses the rounded seconds and decimal megabits: 25,000,000 bytes over 10 s give 20 Mbps.
    const float mbps = float(fileSize) * 8.0f / float(s) / 1000000.0f;
    FormatGroupedFloat(bitrate, mbps, 2);
    if (!bitrate.isEmpty()) bitrate += QStringLiteral(" Mbps");
}

QString FrameRateText(uint64_t num, uint64_t den)
{
    if (num == 0 || den == 0) return {};
    QString text;
    FormatGroupedFloat(text, float(double(num) / double(den)), 4);
    return text;
}

QString RepeatSuffix(int factor)
{
    if (factor == 2) return QStringLiteral(" (frame doubling)");
    if (factor == 3) return QStringLiteral(" (frame tripling)");
    return {};
}

QString AudioSamplingText(int rateHz)
{
    if (rateHz == 0) return {};
    // The remainder is padded to three digits, so 22050 reads "22.050" and not "22.50". The sign
    // stays on the whole part alone.
    if (rateHz % 1000 != 0) return QString::asprintf("%d.%03d kHz", rateHz / 1000, std::abs(rateHz % 1000));
    return QString::asprintf("%d kHz", rateHz / 1000);
}

QString AudioBitRateText(int kbps) { return kbps == 0 ? QString() : QString::asprintf("%d kbps", kbps); }

QString CountText(int value) { return value == 0 ? QString() : QString::number(value); }

QString ChannelsText(int channels, const QString& layout)
{
    if (channels == 0) return {};
    if (layout.isEmpty()) return QString::number(channels);
    return QString::number(channels) + QStringLiteral(" (") + layout + ')';
}

// The two codes are looked up independently: an unknown layer leaves the version alone, while an
// unknown version leaves a layer text that begins with a space.
QString MpegAudioFormatText(int version, int layer)
{
    QString text;
    switch (version) {
    case 3: text = QStringLiteral("MPEG-1"); break;
    case 2: text = QStringLiteral("MPEG-2"); break;
    case 0: text = QStringLiteral("MPEG-2.5"); break;
    default: break;
    }
    switch (layer) {
    case 3: text += QStringLiteral(" Layer 1"); break;
    case 2: text += QStringLiteral(" Layer 2"); break;
    case 1: text += QStringLiteral(" Layer 3"); break;
    default: break;
    }
    return text;
}

QString Mpeg2ProfileName(int code)
{
    switch (code) {
    case 1: return QStringLiteral("High");
    case 2: return QStringLiteral("Spatial");
    case 3: return QStringLiteral("SNR");
    case 4: return QStringLiteral("Main");
    case 5: return QStringLiteral("Simple");
    default: return {};
    }
}

QString Mpeg2LevelName(int code)
{
    switch (code) {
    case 4: return QStringLiteral("High");
    case 6: return QStringLiteral("High-1440");
    case 8: return QStringLiteral("Main");
    case 10: return QStringLiteral("Low");
    default: return {};
    }
}

void Mpeg2RateOfCode(int code, uint32_t& num, uint32_t& den)
{
    // ISO/IEC 13818-2 frame_rate_code.
    static constexpr uint32_t kRates[9][2] = {{0, 1},  {24000, 1001}, {24, 1},      {25, 1}, {30000, 1001},
                                              {30, 1}, {50, 1},       {60000, 1001}, {60, 1}};
    // Codes outside 1 to 8 fall back to entry 0, whose zero numerator makes FrameRateText return
    // an empty text.
    const int i = code >= 1 && code <= 8 ? code : 0;
    num = kRates[i][0];
    den = kRates[i][1];
}

bool DvZoneMinutes(uint8_t zoneByte, int& minutes)
{
    if (zoneByte == 0xFF) return false;
    // The hours are binary-coded decimal: units in the low four bits, tens in bits 4 and 5. Bit 6
    // works inverted, as a clear bit adds the half hour. So 0x49 is 9:00 and 0x09 is 9:30.
    const int hours = (zoneByte & 0x0F) + 10 * ((zoneByte >> 4) & 3);
    if (hours > 24) return false;
    int total = hours * 60 + ((zoneByte & 0x40) ? 0 : 30);
    // Offsets past twelve hours stand for zones west of UTC: 0x59 is 19 hours, 1140 minutes, which
    // becomes -300, or -5:00. Exactly 720 stays +12:00.
    if (total > 720) total -= 1440;
    minutes = total;
    return true;
}

QString ZoneText(int minutes, bool twoDigitHours, bool lineFeed)
{
    // Sign and size are split before dividing, because -570 / 60 and -570 % 60 would both be
    // negative and put a second minus sign in front of the minutes.
    const int magnitude = std::abs(minutes);
    const char sign = minutes < 0 ? '-' : '+';
    QString text = twoDigitHours ? QString::asprintf("%c%02d:%02d", sign, magnitude / 60, magnitude % 60)
                                 : QString::asprintf("%c%d:%02d", sign, magnitude / 60, magnitude % 60);
    if (lineFeed) text += '\n';
    return text;
}

QString CoordinateText(uint32_t degrees, uint32_t minutes, float seconds, QChar reference)
{
    // One decimal is printed with rounding, so 59.96 would otherwise show as 60.0 seconds.
    if (seconds > 59.9f) seconds = 59.9f;
    QString text = QString::asprintf("%d\u00B0 %d' %.1f\" ", int(degrees), int(minutes), double(seconds));
    // A zero byte as the letter ends the text there.
    if (!reference.isNull()) text += reference;
    return text;
}

QString AltitudeText(float metres) { return QString::asprintf("%.1f m", double(metres)); }

QString SpeedText(float value, QChar reference)
{
    QString text = QString::asprintf("%.1f ", double(value));
    if (reference == 'K') text += QStringLiteral("km/h");
    else if (reference == 'M') text += QStringLiteral("mi/h");
    else if (reference == 'N') text += QStringLiteral("knots");
    return text;
}

QString DirectionText(float degrees, QChar reference)
{
    QString text = QString::asprintf("%.1f\u00B0 ", double(degrees));
    if (reference == 'T') text += QStringLiteral("true");
    else if (reference == 'M') text += QStringLiteral("magnetic");
    return text;
}

QString GpsTimeText(uint32_t hours, uint32_t minutes, float seconds, float cap)
{
    if (seconds > cap) seconds = cap;
    // The width of six counts the point and the decimals, so 5.25 seconds becomes "05.250".
    // Rounding happens here, after the cap: 59.9996 would print as 60.000 unless the cap is lower.
    return QString::asprintf("%02d:%02d:%06.3f UTC", int(hours), int(minutes), double(seconds));
}

QString RawGpsDateText(const QString& raw, int dateFormat)
{
    if (raw.isEmpty()) return {};
    // Cuts by fixed positions and skips whatever separators stand at 4 and 7. "2010:07:04" gives
    // 04/07/2010 for format 1. The parts are not checked to be digits.
    const QString year = raw.mid(0, 4), month = raw.mid(5, 2), day = raw.mid(8, 2);
    switch (dateFormat) {
    case 1: return day + '/' + month + '/' + year;
    case 2: return month + '/' + day + '/' + year;
    case 3: return year + '-' + month + '-' + day;
    default: return {};
    }
}

QString GpsDateText(int year, int month, int day, int dateFormat)
{
    switch (dateFormat) {
    case 1: return QString::asprintf("%02d/%02d/%04d", day, month, year);
    case 2: return QString::asprintf("%02d/%02d/%04d", month, day, year);
    case 3: return QString::asprintf("%04d-%02d-%02d", year, month, day);
    default: return {};
    }
}

QString ByteText(std::span<const uint8_t> bytes)
{
    size_t n = 0;
    while (n < bytes.size() && bytes[n] != 0) ++n;
    // The length is passed explicitly, so a field filled to its last byte needs no terminating
    // zero.
    return QString::fromUtf8(reinterpret_cast<const char*>(bytes.data()), qsizetype(n));
}

// A short read counts as success and leaves `out` at the length actually read, possibly empty at
// the end of the file. Callers must therefore check out.size() before indexing, even after true.
bool CPropFile::ReadAt(int64_t position, size_t count, std::vector<uint8_t>& out) const
{
    out.clear();
    // The count is narrowed to a DWORD for the read, so anything above 32 bits is refused rather
    // than cut short.
    if (!m_file || position < 0 || count > 0xFFFFFFFFu) return false;
    try {
        out.resize(count);
    } catch (const std::bad_alloc&) {
        return false;
    }
    const DWORD got = ReadFileBytesAt(out.data(), m_file, DWORD(count), position);
    // Zero bytes alone do not tell the end of the file from an error; the status flag decides
    // between them.
    if (got == 0 && g_bFileReadError) {
        out.clear();
        return false;
    }
    out.resize(got);
    return true;
}

int64_t CPropFile::Size() const { return dvio::Size(m_file); }

// Seeking by 0 from the current place only asks for the position. A null handle stores -1, which
// makes the destructor leave the file alone.
CKeepFilePosition::CKeepFilePosition(FileHandle h) : m_file(h), m_position(h ? SeekFile(FILE_CURRENT, h, 0) : -1) {}

CKeepFilePosition::~CKeepFilePosition()
{
    if (m_file && m_position >= 0) SeekFile(FILE_BEGIN, m_file, m_position);
}

} // namespace props

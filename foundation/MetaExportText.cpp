/*
 * Builds the text of CSV, GPX and SRT exports as strings and leaves the writing to the caller. A
 * subtitle passes through two steps: SubtitleCueText or SubtitleBaseDateCueText lays out its
 * lines, then CSubtitleCues adds number and times. Since a cue's end is known only when the next
 * one starts, CSubtitleCues holds one cue back, and the caller must finish with End or the last
 * cue is lost.
 */
#include "foundation/MetaExportText.h"

namespace {

// printf's "%-Ns": the text, padded with blanks to N characters, never cut.
QString Left(const QString& s, int width) { return s.leftJustified(width, QLatin1Char(' '), false); }

} // namespace

// Rows are matched to these headings by position alone, so a change of order here needs the same
// change wherever the row fields are put together.
QStringList CameraCsvColumns()
{
    return {QStringLiteral("File progress"), QStringLiteral("Timecode"),      QStringLiteral("User Bits"),
            QStringLiteral("Rec Date"),      QStringLiteral("Rec Time"),      QStringLiteral("Shutter Speed"),
            QStringLiteral("Iris"),          QStringLiteral("Image Stabilizer"), QStringLiteral("Gain (dB)"),
            QStringLiteral("Exposure Mode"), QStringLiteral("White Balance"), QStringLiteral("Focus"),
            QStringLiteral("Focus Mode")};
}

QStringList GpsCsvColumns()
{
    return {QStringLiteral("GPS Latitude"),    QStringLiteral("GPS Longitude"), QStringLiteral("GPS Altitude"),
            QStringLiteral("GPS Altitude Units"), QStringLiteral("GPS Speed"),  QStringLiteral("GPS Speed Units"),
            QStringLiteral("GPS Track"),       QStringLiteral("GPS Track Ref")};
}

// The same opening as GpxTrackHeader, as separate lines; a change to one belongs in the other too.
// Both leave the gpx and trk elements open for the caller to close.
QStringList GpxHeaderLines()
{
    return {QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"),
            QStringLiteral("<gpx"),
            QStringLiteral(" version=\"1.0\""),
            QStringLiteral(" creator=\"VOKT Pro 6.3.5 - https://www.vokt-pro.example/\""),
            QStringLiteral(" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""),
            QStringLiteral(" xmlns=\"http://www.topografix.com/GPX/1/0\""),
            QStringLiteral(" xsi:schemaLocation=\"http://www.topografix.com/GPX/1/0 "
                           "http://www.topografix.com/GPX/1/0/gpx.xsd\">"),
            QStringLiteral("  <trk>")};
}

// A field must not contain a comma or a line break, since either would shift the columns that
// follow.
QString CsvRow(const QStringList& fields) { return fields.join(QLatin1Char(',')) + QStringLiteral("\r\n"); }

QString GpxTrackHeader()
{
    return QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
                          "<gpx\r\n"
                          " version=\"1.0\"\r\n"
                          " creator=\"VOKT Pro 6.3.5 - https://www.vokt-pro.example/\"\r\n"
                          " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"\r\n"
                          " xmlns=\"http://www.topografix.com/GPX/1/0\"\r\n"
                          " xsi:schemaLocation=\"http://www.topografix.com/GPX/1/0 "
                          "http://www.topografix.com/GPX/1/0/gpx.xsd\">\r\n"
                          "  <trk>\r\n");
}

QString SrtTime(int64_t ms)
{
    // The remainder of a negative number is negative in C++, which would put minus signs into the
    // fields.
    if (ms < 0) ms = 0;
    // 3723004 ms gives 01:02:03,004. The hours wrap, so 86400000 ms gives 00:00:00,000 again.
    return QString::asprintf("%02d:%02d:%02d,%03d", int(ms / 3600000 % 24), int(ms / 60000 % 60), int(ms / 1000 % 60),
                             int(ms % 1000));
}

QString SubtitleCueText(int layout, const SubtitleItems& i, bool gpsDecimal)
{
    const QString crlf = QStringLiteral("\r\n");
    switch (layout) {
    case 0:
        // Each of the three lines is 43 characters wide: 13 + 12 + 6 + 6 + 6 twice, then 25 + 6 +
        // 12. A text longer than its column is not cut and pushes the rest of its line to the
        // right.
        return Left(i.timecode, 13) + Left(i.time, 12) + Left(i.shutter, 6) + Left(i.gain, 6) + Left(i.whiteBalance, 6) +
               crlf + Left(i.userBits, 13) + Left(i.date, 12) + Left(i.iris, 6) + Left(i.focus, 6) +
               Left(i.stabiliser, 6) + crlf + Left(i.progress, 25) + Left(i.exposure, 6) + Left(i.focusMode, 12) + crlf +
               crlf;
    case 1: return i.date + crlf + i.time + crlf + crlf;
    case 2: return i.time + crlf + i.date + crlf + crlf;
    case 3: return i.date + QStringLiteral("  ") + i.time + crlf + crlf;
    case 4: return i.time + QStringLiteral("  ") + i.date + crlf + crlf;
    // Layout 5 and any unknown number. The blanks around the altitude keep it under the latitude
    // and longitude, and all three lines equally wide: 36 characters with decimal positions, 42
    // otherwise.
    default: {
        const int w = gpsDecimal ? 12 : 18;
        return Left(i.time, 12) + Left(i.latitude, w) + Left(i.speed, 12) + crlf + Left(i.date, 12) +
               Left(i.longitude, w) + Left(i.track, 12) + crlf + QString(12, QLatin1Char(' ')) + Left(i.altitude, w) +
               QString(12, QLatin1Char(' ')) + crlf + crlf;
    }
    }
}

QString SubtitleBaseDateCueText(int layout, const SubtitleItems& i)
{
    const QString crlf = QStringLiteral("\r\n");
    switch (layout) {
    case 0: {
        // The blanks stand in for the timecode column (13) and the three camera columns (6 + 6 +
        // 6), so time, date and progress keep the places they have in layout 0 of SubtitleCueText.
        const QString pad13(13, QLatin1Char(' ')), pad18(18, QLatin1Char(' '));
        return pad13 + Left(i.time, 12) + pad18 + crlf + pad13 + Left(i.date, 12) + pad18 + crlf +
               Left(i.progress, 25) + pad18 + crlf + crlf;
    }
    case 1: return i.date + crlf + i.time + crlf + crlf;
    case 2: return i.time + crlf + i.date + crlf + crlf;
    case 3: return i.date + QStringLiteral("  ") + i.time + crlf + crlf;
    case 4: return i.time + QStringLiteral("  ") + i.date + crlf + crlf;
    // The additional empty line takes the place of the altitude line of the position layout.
    default: return Left(i.time, 12) + crlf + Left(i.date, 12) + crlf + crlf + crlf;
    }
}

QString CSubtitleCues::Begin(int64_t startMs, const QString& lines)
{
    // Must come first: End still needs the number, start and lines of the old cue, which are
    // overwritten below. Begin(0, A) returns nothing, Begin(2000, B) returns cue 1 from 0 to 2000
    // ms, and End(5000) returns cue 2 from 2000 to 5000 ms.
    QString out = End(startMs);
    ++m_counter;
    m_pending = true;
    m_start = startMs;
    m_lines = lines;
    return out;
}

QString CSubtitleCues::End(int64_t endMs)
{
    if (!m_pending) return {};
    // Cleared so that a second End returns nothing instead of writing the cue twice.
    m_pending = false;
    return QString::asprintf("%llu\r\n", static_cast<unsigned long long>(m_counter)) + SrtTime(m_start) +
           QStringLiteral(" --> ") + SrtTime(endMs) + QStringLiteral("\r\n") + m_lines;
}

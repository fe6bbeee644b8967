#pragma once
// The text of the metadata exports every family writes: CSV rows (fields joined by commas, no quoting,
// CR LF), the header row of the camera columns, the six subtitle layouts of the cues and the SRT cue
// sequence (a cue is written when the next one begins, ending where it begins). Pure text; the exporters
// decide which rows and cues there are.
#include <QString>
#include <QStringList>
#include <cstdint>

// "File progress,Timecode,User Bits,Rec Date,Rec Time,Shutter Speed,Iris,Image Stabilizer,Gain (dB),
// Exposure Mode,White Balance,Focus,Focus Mode", the camera columns every family's CSV starts with.
QStringList CameraCsvColumns();
// "GPS Latitude,GPS Longitude,GPS Altitude,GPS Altitude Units,GPS Speed,GPS Speed Units,GPS Track,GPS Track
// Ref", the position columns after the camera columns.
QStringList GpsCsvColumns();
// The lines of a GPX 1.0 file up to and including the opening track element (without line ends).
QStringList GpxHeaderLines();
// The fields joined by commas and ended with CR LF.
QString CsvRow(const QStringList& fields);

// The opening lines of a GPX 1.0 track file, each ended with CR LF, up to and including "  <trk>".
QString GpxTrackHeader();

// "%02d:%02d:%02d,%03d" of a time in milliseconds (hours modulo 24).
QString SrtTime(int64_t ms);

// The item texts a cue may show.
struct SubtitleItems {
    QString timecode, userBits, progress, date, time;
    QString shutter, iris, gain, exposure, whiteBalance, focus, focusMode, stabiliser;
    QString latitude, longitude, altitude, speed, track;
};
// The text lines of a cue whose date comes from the stream, by layout (0 all camera items in fixed
// columns, 1 date above time, 2 time above date, 3 date then time, 4 time then date, 5 date, time and
// position); every layout ends with a blank line. gpsDecimal picks the narrower position columns.
QString SubtitleCueText(int layout, const SubtitleItems& items, bool gpsDecimal);
// The same for a cue dated from a base time (the file's date): date, time and progress only.
QString SubtitleBaseDateCueText(int layout, const SubtitleItems& items);

// The cue sequence of an SRT file: each cue is written when the next begins (or at the end), numbered
// from 1, from its start to the next cue's start.
class CSubtitleCues {
public:
    // Ends the pending cue (when there is one) at startMs and begins the next: the text to write.
    QString Begin(int64_t startMs, const QString& lines);
    // Ends the pending cue at endMs: the text to write (empty when none is pending).
    QString End(int64_t endMs);
    uint64_t Count() const { return m_counter; }

private:
    uint64_t m_counter = 0;
    bool m_pending = false;
    int64_t m_start = 0;
    QString m_lines;
};

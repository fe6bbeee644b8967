#pragma once
// FFmpeg's view of a file whose picture turns white while its sound beeps: when the first white picture is
// shown and when the beep starts, on one clock (the sound padded from the clock's zero, so a sample's place
// is its time), and how much sound there is. Sound in step keeps the offset between the two of the input.
#include <QFile>
#include <QRegularExpression>
#include <QString>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/common/TestSupport.h"

namespace vokt::test {

struct FlashAndBeep {
    double flash = -1, beep = -1;
    double soundEnd = 0; // seconds of sound from the clock's zero
    double offsetMs() const { return (beep - flash) * 1000.0; }
};

// `scratch` is a folder for the decoded sound, removed again.
inline FlashAndBeep DecodeFlashAndBeep(const QString& path, const QString& scratch)
{
    FlashAndBeep d;
    const QString raw = scratch + "/sound.raw";
    QFile::remove(raw);
    const std::string log = RunCommand("ffmpeg -nostdin -hide_banner -i " + ShellQuoted(path.toStdString()) +
                                       " -map 0:v:0 -vf showinfo -f null - -map 0:a:0 -af "
                                       "aresample=async=1:first_pts=0 -ac 1 -ar 48000 -f s16le " +
                                       ShellQuoted(raw.toStdString()) + " 2>&1");
    // showinfo's line of a picture: its time and the mean of its first plane (Y, or packed RGB).
    static const QRegularExpression picture(QStringLiteral("pts_time:([-0-9.]+).*mean:\\[(\\d+)"));
    for (const QString& line : QString::fromStdString(log).split('\n')) {
        const QRegularExpressionMatch m = picture.match(line);
        if (m.hasMatch() && m.captured(2).toInt() > 180) {
            d.flash = m.captured(1).toDouble();
            break;
        }
    }
    const std::vector<uint8_t> b = FileContents(raw.toStdString());
    QFile::remove(raw);
    const size_t n = b.size() / 2;
    for (size_t i = 0; i < n; ++i) {
        const int v = int16_t(uint16_t(b[2 * i] | b[2 * i + 1] << 8));
        if (std::abs(v) > 11500) { // half the beep's height
            d.beep = double(i) / 48000.0;
            break;
        }
    }
    d.soundEnd = double(n) / 48000.0;
    return d;
}

} // namespace vokt::test

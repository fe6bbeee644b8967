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

// Every flash and beep of such a file: when each run of white pictures starts to be shown, when each beep
// starts (after a tenth of a second of quiet), on the clock of FlashAndBeep, and how much sound there is.
struct FlashesAndBeeps {
    std::vector<double> flashes, beeps;
    double soundEnd = 0;
};

// `scratch` is a folder for the decoded sound, removed again.
inline FlashesAndBeeps DecodeFlashesAndBeeps(const QString& path, const QString& scratch)
{
    FlashesAndBeeps d;
    const QString raw = scratch + "/sound.raw";
    QFile::remove(raw);
    const std::string log = RunCommand("ffmpeg -nostdin -hide_banner -i " + ShellQuoted(path.toStdString()) +
                                       " -map 0:v:0 -vf showinfo -f null - -map 0:a:0 -af "
                                       "aresample=async=1:first_pts=0 -ac 1 -ar 48000 -f s16le " +
                                       ShellQuoted(raw.toStdString()) + " 2>&1");
    // showinfo's line of a picture: its time and the mean of its first plane (Y, or packed RGB).
    static const QRegularExpression picture(QStringLiteral("pts_time:([-0-9.]+).*mean:\\[(\\d+)"));
    bool white = false;
    for (const QString& line : QString::fromStdString(log).split('\n')) {
        const QRegularExpressionMatch m = picture.match(line);
        if (!m.hasMatch()) continue;
        const bool now = m.captured(2).toInt() > 180;
        if (now && !white) d.flashes.push_back(m.captured(1).toDouble());
        white = now;
    }
    const std::vector<uint8_t> b = FileContents(raw.toStdString());
    QFile::remove(raw);
    const size_t n = b.size() / 2;
    size_t quiet = 4800; // samples since the last loud one
    for (size_t i = 0; i < n; ++i) {
        const int v = int16_t(uint16_t(b[2 * i] | b[2 * i + 1] << 8));
        if (std::abs(v) <= 11500) { // half the beep's height
            ++quiet;
            continue;
        }
        if (quiet >= 4800) d.beeps.push_back(double(i) / 48000.0);
        quiet = 0;
    }
    d.soundEnd = double(n) / 48000.0;
    return d;
}

// The first flash and the first beep.
inline FlashAndBeep DecodeFlashAndBeep(const QString& path, const QString& scratch)
{
    const FlashesAndBeeps all = DecodeFlashesAndBeeps(path, scratch);
    FlashAndBeep d;
    if (!all.flashes.empty()) d.flash = all.flashes.front();
    if (!all.beeps.empty()) d.beep = all.beeps.front();
    d.soundEnd = all.soundEnd;
    return d;
}

} // namespace vokt::test

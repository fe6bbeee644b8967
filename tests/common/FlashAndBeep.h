#pragma once
// FFmpeg's view of a file whose picture turns white while its sound beeps: when the first white picture is
// shown and when the beep starts (or every such picture and beep), on one clock (the sound padded from the
// clock's zero, so a sample's place is its time), and how much sound there is. Sound in step keeps the
// offset between the two of the input.
#include <QFile>
#include <QRegularExpression>
#include <QString>

#include <algorithm>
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

// The same of a file that flashes and beeps more than once (a file of joined recordings): the first picture
// of each run of white pictures, and the first sample of each beep that follows at least `quiet` seconds
// without one.
struct FlashesAndBeeps {
    std::vector<double> flashes, beeps;
    double soundEnd = 0;
};

// The pictures and the sound of a file as FFmpeg decodes them: the first picture of each run of white
// pictures, and the first sound stream as 48 kHz 16-bit samples, mixed down to one channel or each channel
// kept (interleaved). `scratch` is a folder for the decoded sound, removed again.
inline std::vector<double> DecodeFlashesAndSound(const QString& path, const QString& scratch, bool mixDown,
                                                 std::vector<uint8_t>* sound)
{
    std::vector<double> flashes;
    const QString raw = scratch + "/sound.raw";
    QFile::remove(raw);
    const std::string log = RunCommand("ffmpeg -nostdin -hide_banner -i " + ShellQuoted(path.toStdString()) +
                                       " -map 0:v:0 -vf showinfo -f null - -map 0:a:0 -af "
                                       "aresample=async=1:first_pts=0 " + (mixDown ? "-ac 1 " : "") +
                                       "-ar 48000 -f s16le " + ShellQuoted(raw.toStdString()) + " 2>&1");
    // showinfo's line of a picture: its time and the mean of its first plane (Y, or packed RGB).
    static const QRegularExpression picture(QStringLiteral("pts_time:([-0-9.]+).*mean:\\[(\\d+)"));
    bool white = false;
    for (const QString& line : QString::fromStdString(log).split('\n')) {
        const QRegularExpressionMatch m = picture.match(line);
        if (!m.hasMatch()) continue;
        const bool now = m.captured(2).toInt() > 180;
        if (now && !white) flashes.push_back(m.captured(1).toDouble());
        white = now;
    }
    *sound = FileContents(raw.toStdString());
    QFile::remove(raw);
    return flashes;
}

// `scratch` is a folder for the decoded sound, removed again.
inline FlashesAndBeeps DecodeFlashesAndBeeps(const QString& path, const QString& scratch, double quiet = 0.5)
{
    FlashesAndBeeps d;
    std::vector<uint8_t> b;
    d.flashes = DecodeFlashesAndSound(path, scratch, true, &b);
    const size_t n = b.size() / 2;
    const double quietSamples = quiet * 48000.0;
    double lastLoud = -1e12;
    for (size_t i = 0; i < n; ++i) {
        const int v = int16_t(uint16_t(b[2 * i] | b[2 * i + 1] << 8));
        if (std::abs(v) <= 11500) continue; // half the beep's height
        if (double(i) - lastLoud > quietSamples) d.beeps.push_back(double(i) / 48000.0);
        lastLoud = double(i);
    }
    d.soundEnd = double(n) / 48000.0;
    return d;
}

// `scratch` is a folder for the decoded sound, removed again.
inline FlashAndBeep DecodeFlashAndBeep(const QString& path, const QString& scratch)
{
    const FlashesAndBeeps all = DecodeFlashesAndBeeps(path, scratch);
    FlashAndBeep d;
    if (!all.flashes.empty()) d.flash = all.flashes.front();
    if (!all.beeps.empty()) d.beep = all.beeps.front();
    d.soundEnd = all.soundEnd;
    return d;
}

// The first flash of a file and, for each of the sound's `channels` kept apart, when its first beep starts
// (-1 for a channel without one), on one clock. `scratch` is a folder for the decoded sound, removed again.
struct ChannelBeeps {
    double flash = -1;
    std::vector<double> beeps;
    double soundEnd = 0; // seconds of sound from the clock's zero
};

inline ChannelBeeps DecodeChannelBeeps(const QString& path, const QString& scratch, int channels)
{
    ChannelBeeps d;
    std::vector<uint8_t> b;
    const std::vector<double> flashes = DecodeFlashesAndSound(path, scratch, false, &b);
    if (!flashes.empty()) d.flash = flashes.front();
    d.beeps.assign(size_t(std::max(channels, 0)), -1.0);
    if (channels <= 0) return d;
    const size_t frames = b.size() / (2 * size_t(channels));
    for (size_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c) {
            const size_t at = 2 * (i * size_t(channels) + size_t(c));
            const int v = int16_t(uint16_t(b[at] | b[at + 1] << 8));
            if (d.beeps[size_t(c)] < 0 && std::abs(v) > 11500) d.beeps[size_t(c)] = double(i) / 48000.0;
        }
    d.soundEnd = double(frames) / 48000.0;
    return d;
}

} // namespace vokt::test

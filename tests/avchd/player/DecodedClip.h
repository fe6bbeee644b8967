#pragma once
// FFmpeg's decode of a whole small clip, converted as the renderer converts, with each frame's PTS; and
// the panel's timecode and time texts of a camera record, for telling which frame a window shows.
#include <QString>

#include <cctype>
#include <cstdio>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "tests/avchd/jobs/AvchdJobSupport.h"
#include "tests/avchd/player/AvchdPlayerSupport.h"
#include "tests/common/TestSupport.h"

namespace avchdtest {

// Every frame FFmpeg decodes, in display order.
struct Decoded {
    int width = 0, height = 0;
    std::vector<int64_t> pts;
    std::vector<uint8_t> pixels;
    // A view into pixels: a copy of a whole frame for every comparison costs more than the comparison.
    std::span<const uint8_t> Frame(int n) const
    {
        const size_t size = size_t(width) * size_t(height) * 4;
        if (n < 0 || size_t(n + 1) * size > pixels.size()) return {};
        return std::span<const uint8_t>(pixels).subspan(size_t(n) * size, size);
    }
    int Count() const { return int(pts.size()); }
    // The frame a picture is nearest to, -1 for a picture of another size.
    int Nearest(const QImage& shown) const
    {
        int best = -1;
        double bestPsnr = 0;
        for (int n = 0; n < Count(); ++n)
            if (const double p = Psnr(shown, Frame(n)); p > bestPsnr) {
                bestPsnr = p;
                best = n;
            }
        return best;
    }
};

inline Decoded DecodeAll(const std::string& path)
{
    using vokt::test::RunCommand;
    Decoded d;
    std::sscanf(
        RunCommand("ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 '" + path + "'")
            .c_str(),
        "%d,%d", &d.width, &d.height);
    std::istringstream in(
        RunCommand("ffprobe -v error -select_streams v:0 -show_entries frame=pts -of csv=p=0 '" + path + "'"));
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0])))
            d.pts.push_back(std::atoll(line.c_str()));
    const std::string out = vokt::test::ScratchDir("avc_decoded") + "/all.bgra";
    RunCommand("ffmpeg -v error -y -i '" + path +
               "' -map 0:v -vf \"format=yuv420p,scale=flags=bicubic,format=bgra\" -f rawvideo '" + out + "'");
    d.pixels = vokt::test::ReadAll(out);
    return d;
}

// Hours, minutes, seconds and frames of a timecode entry (0x13) as the panel writes them.
inline QString TimecodeText(const avchdjobs::Entry& e)
{
    auto bcd = [](uint8_t x, int mask) { return ((x >> 4) & mask) * 10 + (x & 15); };
    return QString::asprintf("%02d:%02d:%02d:%02d", bcd(e[4], 3), bcd(e[3], 7), bcd(e[2], 7), bcd(e[1], 3));
}

// The time of a recording-time entry (0x19).
inline QString TimeText(const avchdjobs::Entry& e) { return QString::asprintf("%02x:%02x:%02x", e[2], e[3], e[4]); }

} // namespace avchdtest

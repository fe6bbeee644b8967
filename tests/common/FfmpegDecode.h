#pragma once
// One decode of a file by FFmpeg for both of its verdicts: what it prints at error level, and how many
// frames it decoded. A decode to check for errors and a second one to count the frames cost two tool
// starts and two decodes of the same file.
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "tests/common/TestSupport.h"

namespace vokt::test {

struct FfmpegDecode {
    std::string errors; // what FFmpeg printed at error level, "" for a clean decode
    int64_t frames = -1; // video frames decoded, -1 when FFmpeg gave no count
};

// Decodes the streams `map` picks (FFmpeg's -map) to nothing; the frames counted are those of the first
// video stream picked, each decoded frame once (no frame is dropped or repeated on the way to the null
// output).
inline FfmpegDecode DecodeWithFfmpeg(const std::string& path, const std::string& map = "0:v:0")
{
    // The progress report comes last on standard output, after any error line on standard error.
    const std::string out = RunCommand("ffmpeg -nostdin -v error -nostats -i '" + path + "' -map " + map +
                                       " -fps_mode passthrough -f null - -progress pipe:1 2>&1");
    FfmpegDecode d;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const size_t eq = line.find('=');
        const bool progress =
            eq != std::string::npos && eq > 0 &&
            line.find_first_not_of("abcdefghijklmnopqrstuvwxyz_0123456789") == eq;
        if (!progress)
            d.errors += line + "\n";
        else if (line.compare(0, eq, "frame") == 0)
            d.frames = std::stoll(line.substr(eq + 1));
    }
    return d;
}

// The MD5 of each picture of a file's first video stream, as FFmpeg decodes it.
inline std::vector<std::string> PictureSums(const std::string& path)
{
    std::vector<std::string> sums;
    std::istringstream in(RunCommand("ffmpeg -nostdin -v error -i " + ShellQuoted(path) + " -map 0:v:0 -f framemd5 -"));
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        sums.push_back(line.substr(line.rfind(',') + 1));
    }
    return sums;
}

} // namespace vokt::test

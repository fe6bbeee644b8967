#pragma once
// An SRT file as ffprobe reads it: each cue's start and end in milliseconds from ffprobe's packets, and its
// text lines (each ended by CR LF, without the blank line that ends the cue) from the file.
#include <QFile>
#include <cmath>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/common/TestSupport.h"

namespace vokt::test {

struct SrtCue {
    int64_t start = 0, end = 0;
    std::string text;
    bool operator==(const SrtCue& o) const { return start == o.start && end == o.end && text == o.text; }
};

inline std::ostream& operator<<(std::ostream& os, const SrtCue& c)
{
    std::string t = c.text;
    for (size_t at; (at = t.find("\r\n")) != std::string::npos;) t.replace(at, 2, "|");
    return os << c.start << "-" << c.end << " [" << t << "]";
}

inline std::vector<SrtCue> ReadSrtCues(const std::string& path)
{
    std::vector<SrtCue> cues;
    std::istringstream probe(RunCommand("ffprobe -v error -show_entries packet=pts_time,duration_time -of csv=p=0 '" +
                                        path + "'"));
    for (std::string line; std::getline(probe, line);) {
        const size_t comma = line.find(',');
        if (comma == std::string::npos) continue;
        const double start = std::stod(line.substr(0, comma)), length = std::stod(line.substr(comma + 1));
        cues.push_back({std::llround(start * 1000), std::llround((start + length) * 1000), {}});
    }
    QFile f(QString::fromStdString(path));
    if (!f.open(QIODevice::ReadOnly)) return {};
    const std::string all = f.readAll().toStdString();
    // Blocks: number, times, text lines, blank line.
    size_t at = 0, n = 0;
    while (at < all.size() && n < cues.size()) {
        const size_t times = all.find("\r\n", at) + 2;
        const size_t text = all.find("\r\n", times) + 2;
        size_t end = all.find("\r\n\r\n", text);
        // A layout may end in an empty text line: the blank line is the last of the run.
        while (end != std::string::npos && all.compare(end + 4, 2, "\r\n") == 0) end += 2;
        if (end == std::string::npos) break;
        cues[n++].text = all.substr(text, end + 2 - text);
        at = end + 4;
    }
    return cues;
}

// ffmpeg reads the whole file without a complaint: "" when it does, else what it said.
inline std::string FfmpegReadErrors(const std::string& path)
{
    int rc = -1;
    const std::string said = RunCommand("ffmpeg -nostdin -v error -i '" + path + "' -map 0 -c copy -f null - 2>&1", &rc);
    return rc == 0 ? said : said + " (exit " + std::to_string(rc) + ")";
}

} // namespace vokt::test

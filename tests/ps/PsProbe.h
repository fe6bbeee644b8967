#pragma once
// What ffprobe says of a program stream's video: its packets in coded order (PTS, position, key flag),
// and the GOPs and frames shown from them, as the oracle of the index and the player tests.
#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "tests/common/TestSupport.h"
#include "tests/ps/PsInjector.h"

namespace pstest {

struct ProbePacket {
    int64_t pts = 0;
    int64_t pos = 0; // the PES packet's file offset
    bool key = false;
};

inline std::vector<ProbePacket> ProbeVideoPackets(const std::string& path)
{
    // The packets in coded order, with the times of the decoded frames: a muxer may leave a picture's PES
    // without a PTS, and ffprobe then shows that packet with none, while the frame gets the time the
    // decoder works out for it; a picture that shares its PES with the one before has no position of its
    // own (it lies in that one's). The times no packet states go to the packets without one in coded
    // order, as reference pictures (the ones that leave it out) are shown in the order they are coded.
    auto lines = [&](const std::string& entries) {
        std::vector<std::vector<std::string>> rows;
        std::istringstream in(vokt::test::RunCommand("ffprobe -v error -select_streams v:0 -show_entries " + entries +
                                                     " -of csv=p=0 '" + path + "'"));
        for (std::string line; std::getline(in, line);) {
            std::vector<std::string> fields;
            std::istringstream f(line);
            for (std::string field; std::getline(f, field, ',');) fields.push_back(field);
            if (!fields.empty()) rows.push_back(fields);
        }
        return rows;
    };
    auto number = [](const std::string& s) { return !s.empty() && isdigit(uint8_t(s[0])); };
    std::vector<int64_t> framePts;
    for (const auto& f : lines("frame=best_effort_timestamp"))
        if (number(f[0])) framePts.push_back(std::stoll(f[0]));
    std::sort(framePts.begin(), framePts.end());
    struct Row {
        int64_t pts = -1, pos = -1;
        bool key = false;
    };
    std::vector<Row> rows;
    for (const auto& f : lines("packet=pts,pos,flags")) {
        if (f.size() < 3) continue;
        rows.push_back({number(f[0]) ? std::stoll(f[0]) : -1, number(f[1]) ? std::stoll(f[1]) : -1,
                        f[2].find('K') != std::string::npos});
    }
    std::vector<int64_t> unstated = framePts;
    for (const Row& r : rows) {
        const auto at = std::lower_bound(unstated.begin(), unstated.end(), r.pts);
        if (r.pts >= 0 && at != unstated.end() && *at == r.pts) unstated.erase(at);
    }
    std::vector<ProbePacket> out;
    size_t next = 0;
    int64_t lastPos = -1;
    for (Row r : rows) {
        if (r.pts < 0 && next < unstated.size()) r.pts = unstated[next++];
        if (r.pos < 0) r.pos = lastPos;
        lastPos = r.pos;
        // Only pictures the decoder gives (not the leading B pictures of an open first GOP).
        if (r.pts < 0 || r.pos < 0 || !std::binary_search(framePts.begin(), framePts.end(), r.pts)) continue;
        out.push_back({r.pts, r.pos, r.key});
    }
    return out;
}

struct ProbeGop {
    int64_t start = 0;    // the pack of its I picture
    int64_t firstPts = 0; // the I picture's PTS
    int count = 0;        // frames shown from the I picture up to the next GOP's
    int index = 0;        // of the camera pack in front of it (the g-th GOP of the file)
};

// The GOPs of the coded order; a GOP's frames are those whose PTS lies from its I picture's to the next's.
inline std::vector<ProbeGop> GopsOf(const std::vector<ProbePacket>& packets)
{
    std::vector<ProbeGop> gops;
    for (const auto& p : packets)
        if (p.key) gops.push_back({p.pos / 2048 * 2048, p.pts, 0, int(gops.size())});
    std::vector<int64_t> pts;
    for (const auto& p : packets) pts.push_back(p.pts);
    for (size_t g = 0; g < gops.size(); ++g) {
        const int64_t from = gops[g].firstPts;
        const int64_t to = g + 1 < gops.size() ? gops[g + 1].firstPts : INT64_MAX;
        gops[g].count = int(std::count_if(pts.begin(), pts.end(), [&](int64_t v) { return v >= from && v < to; }));
    }
    return gops;
}

// The PTS of every frame in display order.
inline std::vector<int64_t> DisplayPts(const std::vector<ProbePacket>& packets)
{
    std::vector<int64_t> pts;
    for (const auto& p : packets) pts.push_back(p.pts);
    std::sort(pts.begin(), pts.end());
    return pts;
}

// For each frame in display order, the GOP (in coded order) its picture belongs to: the camera pack that
// precedes that GOP holds the frame's record.
inline std::vector<int> CodedGopOfDisplayFrames(const std::vector<ProbePacket>& packets)
{
    std::vector<std::pair<int64_t, int>> byPts;
    int gop = -1;
    for (const auto& p : packets) {
        if (p.key) ++gop;
        byPts.emplace_back(p.pts, gop);
    }
    std::sort(byPts.begin(), byPts.end());
    std::vector<int> out;
    for (const auto& e : byPts) out.push_back(e.second);
    return out;
}

// What ffprobe says of one file, for the seek and step tests: its GOPs, the frames in display order, and
// the frame the player shows for a byte position.
struct FileOracle {
    std::vector<ProbeGop> gops;
    std::vector<int64_t> pts; // display order
    int64_t fileSize = 0;
    int64_t dur = 0;

    explicit FileOracle(const std::string& path)
    {
        const auto packets = ProbeVideoPackets(path);
        gops = GopsOf(packets);
        pts = DisplayPts(packets);
        fileSize = int64_t(ReadAll(path).size());
        dur = pts.size() > 1 ? pts[1] - pts[0] : 0;
    }
    // The frame a byte position stands for: its GOP and the proportional frame of it.
    int64_t PtsAt(int64_t position) const
    {
        const int64_t pack = position / 2048 * 2048;
        if (pack <= gops[0].start) return gops[0].firstPts;
        size_t g = 0;
        while (g + 1 < gops.size() && gops[g + 1].start <= pack) ++g;
        const int64_t end = g + 1 < gops.size() ? gops[g + 1].start : fileSize;
        const int64_t index = std::min<int64_t>(gops[g].count - 1, (pack - gops[g].start) * gops[g].count / (end - gops[g].start));
        return gops[g].firstPts + index * dur;
    }
    int DisplayIndex(int64_t p) const { return int(std::find(pts.begin(), pts.end(), p) - pts.begin()); }
};

} // namespace pstest

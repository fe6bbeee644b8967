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
    // Taken from the decoded frames, not the packets: a muxer may leave a picture's PES without a PTS, and
    // ffprobe then shows that packet with none, while the frame gets the time the decoder works out for it.
    // The frames' packet positions put them back in coded order.
    std::vector<ProbePacket> out;
    std::istringstream in(vokt::test::RunCommand("ffprobe -v error -select_streams v:0 -show_entries "
                                                 "frame=key_frame,best_effort_timestamp,pkt_pos -of csv=p=0 '" +
                                                 path + "'"));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string key, pts, pos;
        if (!std::getline(f, key, ',') || !std::getline(f, pts, ',') || !std::getline(f, pos, ',')) continue;
        if (pts == "N/A" || pos == "N/A" || pts.empty() || pos.empty()) continue;
        out.push_back({std::stoll(pts), std::stoll(pos), key == "1"});
    }
    std::stable_sort(out.begin(), out.end(), [](const ProbePacket& a, const ProbePacket& b) { return a.pos < b.pos; });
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

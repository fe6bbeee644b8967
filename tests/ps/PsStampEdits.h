#pragma once
// Program streams edited the way discs and capture devices leave them, from streams ffmpeg made: time
// stamps on only some pictures (the flags cleared and the stamp bytes made stuffing, each packet keeping
// its length), and camera packs in front of GOPs that start in the middle of a video packet.
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "tests/ps/PsInjector.h"

namespace pstest {

// The video packets of a stream in order, each with the first picture that starts in it (a start code
// cut by packet headers included): what a PTS in that packet's header belongs to.
struct VideoPacketAt {
    size_t packet;    // file offset of the PES packet
    int firstType;    // 0 when no picture starts in it
    bool stamped;     // carries a PTS
    bool sequence;    // a sequence header starts in it
};

inline std::vector<VideoPacketAt> VideoPacketsOf(const std::vector<uint8_t>& b)
{
    std::vector<VideoPacketAt> out;
    std::vector<uint8_t> carried; // the last bytes of the previous video payload
    for (size_t p = 0; p + kPack <= b.size(); p += kPack) {
        if (!(b[p] == 0 && b[p + 1] == 0 && b[p + 2] == 1 && b[p + 3] == 0xBA)) continue;
        for (size_t q = p + FirstPacketAt(&b[p]); q + 9 <= p + kPack && b[q] == 0 && b[q + 1] == 0 && b[q + 2] == 1;) {
            const size_t length = size_t(b[q + 4]) << 8 | b[q + 5];
            const size_t end = std::min(q + 6 + length, p + kPack);
            if (b[q + 3] == 0xE0) {
                const size_t from = q + 9 + b[q + 8];
                std::vector<uint8_t> joint = carried;
                const size_t own = joint.size();
                joint.insert(joint.end(), b.begin() + long(std::min(from, end)), b.begin() + long(end));
                VideoPacketAt v{q, 0, (b[q + 7] & 0x80) != 0, false};
                for (size_t i = 0; i + 5 < joint.size(); ++i) {
                    if (joint[i] || joint[i + 1] || joint[i + 2] != 1 || i + 3 < own) continue;
                    if (joint[i + 3] == 0 && !v.firstType) v.firstType = (joint[i + 5] >> 3) & 7;
                    if (joint[i + 3] == 0xB3) v.sequence = true;
                }
                out.push_back(v);
                carried.assign(joint.end() - long(std::min<size_t>(joint.size(), 5)), joint.end());
            }
            q += 6 + length;
        }
    }
    return out;
}

// Clears the PTS and DTS of every picture-bearing video packet for which keep(n, type) is false (n counts
// those packets from 0; type 1 I, 2 P, 3 B). Returns how many stayed stamped.
inline int KeepPictureStamps(std::vector<uint8_t>& b, const std::function<bool(int n, int type)>& keep)
{
    int n = 0, kept = 0;
    for (const VideoPacketAt& v : VideoPacketsOf(b)) {
        if (!v.firstType || !v.stamped) continue;
        if (keep(n++, v.firstType)) {
            ++kept;
            continue;
        }
        uint8_t* q = &b[v.packet];
        q[7] &= 0x3F;
        std::memset(q + 9, 0xFF, q[8]);
    }
    return kept;
}

// Puts a navigation pack (on the clock of the pack after it) in front of every pack in which a sequence
// header starts, so that the camera-pack injector gives each GOP its record wherever the GOP starts.
inline void InsertNavPacksAtGops(std::vector<uint8_t>& b)
{
    std::vector<size_t> at;
    for (const VideoPacketAt& v : VideoPacketsOf(b))
        if (v.sequence) at.push_back(v.packet / kPack * kPack);
    std::vector<uint8_t> out;
    out.reserve(b.size() + at.size() * kPack);
    size_t from = 0;
    for (size_t pack : at) {
        out.insert(out.end(), b.begin() + long(from), b.begin() + long(pack));
        std::vector<uint8_t> nav(kPack, 0xFF);
        const size_t start = 14 + (b[pack + 13] & 7);
        std::memcpy(nav.data(), &b[pack], start);
        const uint8_t head[6] = {0, 0, 1, 0xBF, uint8_t((kPack - start - 6) >> 8), uint8_t(kPack - start - 6)};
        std::memcpy(&nav[start], head, 6);
        out.insert(out.end(), nav.begin(), nav.end());
        from = pack;
    }
    out.insert(out.end(), b.begin() + long(from), b.end());
    b = std::move(out);
}

} // namespace pstest

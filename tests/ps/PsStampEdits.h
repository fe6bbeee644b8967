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

namespace pstest {

// Raises every clock reference, PTS and DTS of a stream by `ticks` (90 kHz), as a recorder whose clock ran
// on between two recordings writes the second one.
inline void RaiseClock(std::vector<uint8_t>& b, int64_t ticks)
{
    auto stamp = [](uint8_t* p, int64_t add) {
        int64_t v = (int64_t((p[0] >> 1) & 7) << 30) | (int64_t(p[1]) << 22) | (int64_t(p[2] >> 1) << 15) |
                    (int64_t(p[3]) << 7) | int64_t(p[4] >> 1);
        v = (v + add) & ((int64_t(1) << 33) - 1);
        p[0] = uint8_t((p[0] & 0xF1) | ((v >> 29) & 0x0E));
        p[1] = uint8_t(v >> 22);
        p[2] = uint8_t(((v >> 14) & 0xFE) | 1);
        p[3] = uint8_t(v >> 7);
        p[4] = uint8_t(((v << 1) & 0xFE) | 1);
    };
    for (size_t p = 0; p + kPack <= b.size(); p += kPack) {
        uint8_t* h = &b[p];
        if (!(h[0] == 0 && h[1] == 0 && h[2] == 1 && h[3] == 0xBA)) continue;
        // The pack's clock reference: 33 bits of base around marker bits.
        int64_t base = (int64_t((h[4] >> 3) & 7) << 30) | (int64_t(h[4] & 3) << 28) | (int64_t(h[5]) << 20) |
                       (int64_t((h[6] >> 3) & 0x1F) << 15) | (int64_t(h[6] & 3) << 13) | (int64_t(h[7]) << 5) |
                       int64_t((h[8] >> 3) & 0x1F);
        base = (base + ticks) & ((int64_t(1) << 33) - 1);
        h[4] = uint8_t((h[4] & 0xC4) | ((base >> 27) & 0x38) | ((base >> 28) & 3));
        h[5] = uint8_t(base >> 20);
        h[6] = uint8_t((h[6] & 0x04) | ((base >> 12) & 0xF8) | ((base >> 13) & 3));
        h[7] = uint8_t(base >> 5);
        h[8] = uint8_t((h[8] & 0x07) | ((base << 3) & 0xF8));
        for (size_t q = p + FirstPacketAt(h); q + 9 <= p + kPack && b[q] == 0 && b[q + 1] == 0 && b[q + 2] == 1;) {
            const size_t length = size_t(b[q + 4]) << 8 | b[q + 5];
            const uint8_t id = b[q + 3];
            if ((id == 0xE0 || id == 0xC0 || id == 0xBD) && (b[q + 6] & 0xC0) == 0x80) {
                const int flags = b[q + 7] >> 6;
                if (flags >= 2) stamp(&b[q + 9], ticks);
                if (flags == 3) stamp(&b[q + 14], ticks);
            }
            q += 6 + length;
        }
    }
}

} // namespace pstest

#pragma once
// Program-stream packs built byte by byte for the tests.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ps/PSPacks.h"

namespace pstest {

using ps::kPackSize;

// A 2048-byte pack: header with the stuffing, then one packet of the stream id with the header data
// (PTS and DTS when given) and the payload; the rest of the pack is padding bytes.
struct PackBuilder {
    int stuffing = 0;
    bool systemHeader = false;
    uint8_t streamId = 0xE0;
    int flags = 0; // 2 PTS, 3 PTS+DTS
    int64_t pts = 0, dts = 0;
    int extraHeader = 0; // header data bytes beyond the time stamps
    std::vector<uint8_t> payload;
    int lengthField = -1; // -1: exact; else the PES_packet_length written
    std::vector<uint8_t> Build() const
    {
        std::vector<uint8_t> p(kPackSize, 0xFF);
        const uint8_t head[14] = {0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 1, 0x89, 0xC3, uint8_t(0xF8 | stuffing)};
        std::memcpy(p.data(), head, 14);
        size_t at = 14 + size_t(stuffing);
        if (systemHeader) {
            const uint8_t sh[6] = {0, 0, 1, 0xBB, 0, 12};
            std::memcpy(&p[at], sh, 6);
            at += 6 + 12;
        }
        const int hdl = (flags == 3 ? 10 : flags == 2 ? 5 : 0) + extraHeader;
        p[at] = 0;
        p[at + 1] = 0;
        p[at + 2] = 1;
        p[at + 3] = streamId;
        const int len = lengthField >= 0 ? lengthField : int(3 + hdl + payload.size());
        p[at + 4] = uint8_t(len >> 8);
        p[at + 5] = uint8_t(len);
        p[at + 6] = 0x81;
        p[at + 7] = uint8_t(flags << 6);
        p[at + 8] = uint8_t(hdl);
        if (flags >= 2) {
            p[at + 9] = flags == 3 ? 0x31 : 0x21;
            ps::WriteTimeStamp(&p[at + 9], pts);
        }
        if (flags == 3) {
            p[at + 14] = 0x11;
            ps::WriteTimeStamp(&p[at + 14], dts);
        }
        const size_t room = kPackSize - at - 9 - size_t(hdl);
        if (!payload.empty()) std::memcpy(&p[at + 9 + size_t(hdl)], payload.data(), std::min(payload.size(), room));
        return p;
    }
};

// A video pack holding one picture start of the type (after a sequence header when asked), with
// time stamps by the flags (2 PTS, 3 PTS and DTS).
inline std::vector<uint8_t> VideoPack(int type, int flags, int64_t pts, int64_t dts = 0, bool sequenceHeader = false)
{
    PackBuilder b;
    b.flags = flags;
    b.pts = pts;
    b.dts = dts;
    if (sequenceHeader) // 720 x 480, 4:3, 29.97 frames, then a GOP header
        b.payload = {0, 0, 1, 0xB3, 0x2D, 0x01, 0xE0, 0x24, 0x12, 0x34, 0x20, 0, 0, 0, 1, 0xB8, 0, 8, 0, 0};
    const uint8_t picture[6] = {0, 0, 1, 0, 0x12, uint8_t((type & 7) << 3)};
    b.payload.insert(b.payload.end(), picture, picture + 6);
    b.payload.resize(b.payload.size() + 200, 0x55);
    return b.Build();
}

// A private-stream-1 audio pack of the sub-stream (AC-3 0x80 unless told), one frame starting `pointer`
// bytes after the pointer field; without a PTS when pts is negative.
inline std::vector<uint8_t> Ac3Pack(int64_t pts, uint16_t pointer, uint8_t subStream = 0x80, size_t size = 600)
{
    PackBuilder b;
    b.streamId = 0xBD;
    b.flags = pts >= 0 ? 2 : 0;
    b.pts = pts;
    b.payload.assign(size, 0x22);
    b.payload[0] = subStream;
    b.payload[1] = 1;
    b.payload[2] = uint8_t(pointer >> 8);
    b.payload[3] = uint8_t(pointer);
    if (3 + size_t(pointer) + 1 < size) {
        b.payload[3 + pointer] = 0x0B;
        b.payload[4 + pointer] = 0x77;
    }
    return b.Build();
}

// A camera pack: FF "ARI_DATA" and the record at payload offset 161; with a PTS when pts >= 0.
inline std::vector<uint8_t> CameraPack(const uint8_t* record, int64_t pts = -1)
{
    PackBuilder b;
    b.streamId = 0xBD;
    b.flags = pts >= 0 ? 2 : 0;
    b.pts = pts;
    b.payload.assign(ps::kAriRecordOffset + ps::kAriRecordSize + 10, 0);
    b.payload[0] = 0xFF;
    std::memcpy(&b.payload[1], "ARI_DATA", 8);
    std::memcpy(&b.payload[ps::kAriRecordOffset], record, ps::kAriRecordSize);
    return b.Build();
}

} // namespace pstest

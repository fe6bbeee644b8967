#pragma once
// Packs an MPEG-2 video elementary stream into 2048-byte program-stream packs, one video PES packet per
// pack, cut where the test says (so a start code can be made to straddle two packets), each packet
// with or without a PTS. Packs are filled with PES stuffing or a padding packet.
#include <cstdint>
#include <map>
#include <vector>

namespace filtertest {

class CProgramStreamPacker {
public:
    static constexpr size_t kPack = 2048;
    static constexpr size_t kMaxPayload = 2000;

    // cuts: elementary-stream offsets where a new packet starts, with whether that packet has a PTS; the
    // first packet always has one. Packets longer than kMaxPayload are cut further (without PTS).
    static std::vector<uint8_t> Pack(const std::vector<uint8_t>& es, std::map<size_t, bool> cuts)
    {
        cuts[0] = true;
        std::vector<uint8_t> out;
        uint32_t pts = 3600;
        size_t at = 0;
        auto next = cuts.upper_bound(0);
        bool timed = true;
        while (at < es.size()) {
            size_t end = std::min(es.size(), at + kMaxPayload);
            if (next != cuts.end() && next->first < end) end = next->first;
            AppendPack(out, es.data() + at, end - at, timed ? &pts : nullptr);
            if (timed) pts += 3600;
            at = end;
            timed = false;
            if (next != cuts.end() && next->first == at) {
                timed = next->second;
                ++next;
            }
        }
        return out;
    }

private:
    static void AppendPack(std::vector<uint8_t>& out, const uint8_t* payload, size_t n, const uint32_t* pts)
    {
        // Pack header: SCR 0, mux rate 25200 (50 bytes/s units), no stuffing.
        const uint8_t header[14] = {0x00, 0x00, 0x01, 0xBA, 0x44, 0x00, 0x04, 0x00, 0x04, 0x01, 0x01, 0x89, 0xC3, 0xF8};
        out.insert(out.end(), header, header + 14);
        const size_t headerData = pts ? 5 : 0;
        size_t room = kPack - 14 - 9 - headerData - n;
        size_t stuffing = room < 6 ? room : 0; // too little for a padding packet: PES stuffing bytes
        const size_t pesLength = 3 + headerData + stuffing + n;
        const uint8_t pes[9] = {0x00,
                                0x00,
                                0x01,
                                0xE0,
                                uint8_t(pesLength >> 8),
                                uint8_t(pesLength),
                                0x80,
                                uint8_t(pts ? 0x80 : 0x00),
                                uint8_t(headerData + stuffing)};
        out.insert(out.end(), pes, pes + 9);
        if (pts) {
            const uint64_t p = *pts;
            out.push_back(uint8_t(0x21 | ((p >> 29) & 0x0E)));
            out.push_back(uint8_t(p >> 22));
            out.push_back(uint8_t(0x01 | ((p >> 14) & 0xFE)));
            out.push_back(uint8_t(p >> 7));
            out.push_back(uint8_t(0x01 | ((p << 1) & 0xFE)));
        }
        out.insert(out.end(), stuffing, 0xFF);
        out.insert(out.end(), payload, payload + n);
        room -= stuffing;
        if (room) {
            const size_t len = room - 6;
            const uint8_t pad[6] = {0x00, 0x00, 0x01, 0xBE, uint8_t(len >> 8), uint8_t(len)};
            out.insert(out.end(), pad, pad + 6);
            out.insert(out.end(), len, 0xFF);
        }
    }
};

// Offsets of the sequence display extensions (00 00 01 B5 2x) of an elementary stream.
inline std::vector<size_t> DisplayExtensions(const std::vector<uint8_t>& es)
{
    std::vector<size_t> at;
    for (size_t i = 0; i + 4 < es.size(); ++i)
        if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1 && es[i + 3] == 0xB5 && (es[i + 4] >> 4) == 2)
            at.push_back(i);
    return at;
}

inline std::vector<size_t> SequenceHeaders(const std::vector<uint8_t>& es)
{
    std::vector<size_t> at;
    for (size_t i = 0; i + 3 < es.size(); ++i)
        if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1 && es[i + 3] == 0xB3) at.push_back(i);
    return at;
}

} // namespace filtertest

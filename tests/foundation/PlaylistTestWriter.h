#pragma once
// AVCHD playlists (.MPL) laid out as a camera writes them: header, play items of 82 bytes, then the maker
// extension with its clip entries, each entry's recording date and time as BCD digits.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/foundation/H264TestWriter.h"

namespace mplstest {

struct PlayItem {
    std::string name;   // five digits
    uint8_t connection; // 6: seamless continuation of the previous clip
    uint32_t inTime;    // 45 kHz ticks
};

struct ClipEntry {
    uint16_t clip; // the recording's first clip, or 0xFFFF in the first entry for entries in recording order
    uint8_t entryByte;
    int year, month, day, hour, minute, second; // written as they stand, month 13 and 30 February too
};

inline void Put16(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    b[at] = uint8_t(v >> 8);
    b[at + 1] = uint8_t(v);
}
inline void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    Put16(b, at, v >> 16);
    Put16(b, at + 2, v & 0xFFFF);
}

inline std::vector<uint8_t> BuildMpls(const std::vector<PlayItem>& items, const std::vector<ClipEntry>& entries,
                                      const char* plex = "PLEX")
{
    const size_t ext = 68 + 82 * items.size() + 10;
    std::vector<uint8_t> b(ext + 354 + 66 * entries.size(), 0);
    std::memcpy(b.data(), "MPLS0200", 8);
    Put32(b, 16, uint32_t(ext));
    Put16(b, 64, uint32_t(items.size()));
    size_t at = 68;
    for (const auto& it : items) {
        Put16(b, at, 80);
        std::memcpy(b.data() + at + 2, it.name.data(), 5);
        std::memcpy(b.data() + at + 7, "M2TS", 4);
        b[at + 12] = it.connection;
        Put32(b, at + 14, it.inTime);
        Put32(b, at + 18, it.inTime + 45000 * 60);
        at += 82;
    }
    std::memcpy(b.data() + ext + 24, plex, 4);
    Put16(b, ext + 352, uint32_t(entries.size()));
    for (size_t k = 0; k < entries.size(); ++k) {
        const size_t e = ext + 354 + 66 * k;
        const auto& c = entries[k];
        Put16(b, e + 8, c.clip);
        b[e + 10] = c.entryByte;
        const int fields[] = {c.year / 100, c.year % 100, c.month, c.day, c.hour, c.minute, c.second};
        for (int i = 0; i < 7; ++i)
            b[e + 11 + size_t(i)] = vokt::test::ToBcd(fields[i]);
    }
    return b;
}

} // namespace mplstest

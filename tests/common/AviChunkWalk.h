#pragma once
// An AVI file as its RIFF and list sizes lay it out, walked chunk by chunk the way a strict reader goes: what
// those sizes declare, apart from the headers and indexes that say the same in other words.
#include <cstdint>
#include <vector>

namespace vokt::test {

// The video chunks ('00dc' or '00db') the 'movi' lists hold, walking each RIFF from the file's start and each
// list from its start to the end its size gives; -1 when a RIFF passes the file's end or a chunk its list's.
// Bytes after the last RIFF (what a failed write left past the declared end) are not part of the file.
inline long VideoChunksWalked(const std::vector<uint8_t>& file)
{
    auto u32 = [&](uint64_t at) {
        return uint32_t(file[at]) | uint32_t(file[at + 1]) << 8 | uint32_t(file[at + 2]) << 16 |
               uint32_t(file[at + 3]) << 24;
    };
    auto is = [&](uint64_t at, const char* fcc) {
        return file[at] == uint8_t(fcc[0]) && file[at + 1] == uint8_t(fcc[1]) && file[at + 2] == uint8_t(fcc[2]) &&
               file[at + 3] == uint8_t(fcc[3]);
    };
    long pictures = 0;
    uint64_t riff = 0;
    while (riff + 12 <= file.size() && is(riff, "RIFF")) {
        const uint64_t riffEnd = riff + 8 + u32(riff + 4);
        if (riffEnd > file.size()) return -1;
        for (uint64_t at = riff + 12; at + 8 <= riffEnd;) {
            const uint64_t end = at + 8 + ((uint64_t(u32(at + 4)) + 1) & ~uint64_t(1));
            if (end > riffEnd) return -1;
            if (is(at, "LIST") && at + 12 <= end && is(at + 8, "movi")) {
                for (uint64_t c = at + 12; c + 8 <= end;) {
                    const uint64_t next = c + 8 + ((uint64_t(u32(c + 4)) + 1) & ~uint64_t(1));
                    if (next > end) return -1;
                    if (is(c, "00dc") || is(c, "00db")) ++pictures;
                    c = next;
                }
            }
            at = end;
        }
        riff = (riffEnd + 1) & ~uint64_t(1);
    }
    return pictures;
}

} // namespace vokt::test

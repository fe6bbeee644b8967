#pragma once
// An AVI file as its RIFF and list sizes lay it out, walked chunk by chunk the way a strict reader goes: what
// those sizes declare, apart from the headers and indexes that say the same in other words.
#include <cstdint>
#include <vector>

namespace vokt::test {

// The chunks the 'movi' lists hold whose four-character code `is` takes, walking each RIFF from the file's
// start and each list from its start to the end its size gives; -1 when a RIFF passes the file's end or a
// chunk its list's. Bytes after the last RIFF (what a failed write left past the declared end) are not part
// of the file.
template <class Pick>
long ChunksWalked(const std::vector<uint8_t>& file, Pick is)
{
    auto u32 = [&](uint64_t at) {
        return uint32_t(file[at]) | uint32_t(file[at + 1]) << 8 | uint32_t(file[at + 2]) << 16 |
               uint32_t(file[at + 3]) << 24;
    };
    auto fourcc = [&](uint64_t at, const char* fcc) {
        return file[at] == uint8_t(fcc[0]) && file[at + 1] == uint8_t(fcc[1]) && file[at + 2] == uint8_t(fcc[2]) &&
               file[at + 3] == uint8_t(fcc[3]);
    };
    long chunks = 0;
    uint64_t riff = 0;
    while (riff + 12 <= file.size() && fourcc(riff, "RIFF")) {
        const uint64_t riffEnd = riff + 8 + u32(riff + 4);
        if (riffEnd > file.size()) return -1;
        for (uint64_t at = riff + 12; at + 8 <= riffEnd;) {
            const uint64_t end = at + 8 + ((uint64_t(u32(at + 4)) + 1) & ~uint64_t(1));
            if (end > riffEnd) return -1;
            if (fourcc(at, "LIST") && at + 12 <= end && fourcc(at + 8, "movi")) {
                for (uint64_t c = at + 12; c + 8 <= end;) {
                    const uint64_t next = c + 8 + ((uint64_t(u32(c + 4)) + 1) & ~uint64_t(1));
                    if (next > end) return -1;
                    if (is(file.data() + c)) ++chunks;
                    c = next;
                }
            }
            at = end;
        }
        riff = (riffEnd + 1) & ~uint64_t(1);
    }
    return chunks;
}

// The video chunks ('00dc' or '00db').
inline long VideoChunksWalked(const std::vector<uint8_t>& file)
{
    return ChunksWalked(file, [](const uint8_t* c) {
        return c[0] == '0' && c[1] == '0' && c[2] == 'd' && (c[3] == 'c' || c[3] == 'b');
    });
}

// The sound chunks of the second stream ('01wb').
inline long SoundChunksWalked(const std::vector<uint8_t>& file)
{
    return ChunksWalked(file, [](const uint8_t* c) { return c[0] == '0' && c[1] == '1' && c[2] == 'w' && c[3] == 'b'; });
}

} // namespace vokt::test

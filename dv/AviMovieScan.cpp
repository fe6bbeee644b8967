#include "dv/AviMovieScan.h"

#include <optional>

#include "dv/Bytes.h"

namespace dv {

namespace {

bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }

constexpr uint32_t kDifBlockSize = 80;

// A DV frame is a run of 80-byte DIF blocks whose first byte (section and sequence bits) is never zero:
// one whose last block starts with zero was cut by the unwritten bytes after it.
bool LastDifBlockWritten(const AviReadAt& read, int64_t dataPos, uint32_t size)
{
    if (size < kDifBlockSize) return true;
    uint8_t first = 0;
    return read(dataPos + size - (size % kDifBlockSize) - kDifBlockSize, &first, 1) && first != 0;
}

// Whether a chunk is whole as far as can be told: a DV frame (any stream chunk but sound, "..wb", whose
// samples cannot tell) by its last DIF block.
bool LooksWhole(const AviReadAt& read, const AviMovieChunk& c)
{
    const bool sound = uint8_t(c.id >> 16) == 'w' && uint8_t(c.id >> 24) == 'b';
    return sound || LastDifBlockWritten(read, c.dataPos, c.size);
}

} // namespace

void ScanAviMovieList(const AviReadAt& read, int64_t moviPos, int64_t fileSize,
                      const std::function<void(const AviMovieChunk&)>& onChunk)
{
    uint8_t h[12];
    if (moviPos < 0 || moviPos + 12 > fileSize || !read(moviPos, h, 12)) return;
    if (!IsFourCC(h, "LIST") || !IsFourCC(h + 8, "movi")) return;
    const uint32_t listSize = Le32(h + 4);
    int64_t end = moviPos + 8 + int64_t(listSize);
    if (listSize < 4 || end > fileSize) end = fileSize;
    // Each chunk is given once the bytes after it are known to be a chunk header or the end of the list.
    std::optional<AviMovieChunk> held;
    auto give = [&] {
        if (held) onChunk(*held);
        held.reset();
    };
    int64_t pos = moviPos + 12;
    while (pos + 8 <= end) {
        if (!read(pos, h, 8)) break;
        if (!IsChunkCode(h)) {
            if (held && !LooksWhole(read, *held)) held.reset();
            break;
        }
        give();
        const uint32_t size = Le32(h + 4);
        if (IsFourCC(h, "LIST")) {
            if (size < 4 || pos + 12 > end || !read(pos + 8, h + 8, 4)) return;
            // An interleaving group holds the chunks of one moment: its chunks are walked in turn.
            pos += IsFourCC(h + 8, "rec ") ? 12 : 8 + int64_t(PadEven(size));
            continue;
        }
        const int64_t dataEnd = pos + 8 + int64_t(size);
        if (dataEnd > end) return; // cut short: a part of a chunk is no chunk
        if (IsDigit(h[0]) && IsDigit(h[1])) held = AviMovieChunk{Le32(h), pos + 8, size};
        pos = dataEnd + (size & 1);
    }
    give();
}

int64_t WrittenRawDvFrames(const AviReadAt& read, int64_t fileSize, uint32_t frameSize)
{
    if (frameSize == 0 || fileSize < 0) return 0;
    int64_t frames = fileSize / frameSize;
    while (frames > 0 && !LastDifBlockWritten(read, (frames - 1) * int64_t(frameSize), frameSize)) --frames;
    return frames;
}

} // namespace dv

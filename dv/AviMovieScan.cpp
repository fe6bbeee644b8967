#include "dv/AviMovieScan.h"

#include "dv/Bytes.h"

namespace dv {

namespace {

bool IsChunkHeader(const uint8_t* id)
{
    for (int i = 0; i < 4; ++i)
        if (id[i] < 0x20 || id[i] > 0x7E) return false;
    return true;
}

bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }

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
    int64_t pos = moviPos + 12;
    while (pos + 8 <= end) {
        if (!read(pos, h, 8) || !IsChunkHeader(h)) return;
        const uint32_t size = Le32(h + 4);
        if (IsFourCC(h, "LIST")) {
            if (size < 4 || pos + 12 > end || !read(pos + 8, h + 8, 4)) return;
            // An interleaving group holds the chunks of one moment: its chunks are walked in turn.
            pos += IsFourCC(h + 8, "rec ") ? 12 : 8 + int64_t(PadEven(size));
            continue;
        }
        const int64_t dataEnd = pos + 8 + int64_t(size);
        if (dataEnd > end) return; // cut short: a part of a chunk is no chunk
        if (IsDigit(h[0]) && IsDigit(h[1])) onChunk({Le32(h), pos + 8, size});
        pos = dataEnd + (size & 1);
    }
}

} // namespace dv

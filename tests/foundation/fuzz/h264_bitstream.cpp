// Bit reader, SPS parsers (coded and shown size), MDPM finder and the SEI walk of the stream summary
// on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "foundation/AvchdStreamInfo.h"
#include "foundation/BitReader.h"
#include "foundation/H264ParamSets.h"
#include "foundation/Mdpm.h"
#include "foundation/StreamProbes.h"

namespace {

// Requires a record reported by either finder to lie wholly inside its buffer before the entry,
// date and GPS readers run on it.
void UseRecord(const std::vector<uint8_t>& buffer, size_t offset, size_t length)
{
    // The offset is tested first, so the subtraction cannot wrap; adding offset and length instead
    // could overflow and let a bad range through.
    if (offset > buffer.size() || length > buffer.size() - offset) __builtin_trap();
    const auto record = std::span<const uint8_t>(buffer).subspan(offset, length);
    ReadMdpmEntries(record);
    MdpmDate date;
    DecodeMdpmDate(record, date);
    MdpmHasGpsVersion22(record);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::span<const uint8_t> bytes(data, size);

    // The reader driven by the data itself: each byte picks an operation.
    for (bool unescape : {false, true}) {
        // Both readers cover the same bytes: `ops` picks the operations and `r` carries them out,
        // with `unescape` on in the second pass.
        BitReader r = BitReader::Start(bytes, unescape);
        BitReader ops = BitReader::Start(bytes, false);
        for (int i = 0; i < 256 && !ops.overrun; ++i) {
            const uint32_t op = BitReader::ReadBits(8, ops);
            switch (op & 3) {
            // The width is 0 to 39 bits, so zero and more than 32 are tried too: op 0xFC gives 63
            // % 40 = 23.
            case 0: BitReader::ReadBits(int(op >> 2) % 40, r); break;
            case 1: BitReader::ReadUE(r); break;
            case 2: BitReader::ReadSE(r); break;
            default: BitReader::SkipBits(int64_t(op) * 37, r); break;
            }
            if (r.data > r.end) __builtin_trap();
        }
    }

    int profile = 0, level = 0, width = 0, height = 0;
    ParseSpsPictureSize(bytes, profile, level, width, height);
    int shownWidth = 0, shownHeight = 0;
    // A shown size must be positive and, where the coded size parses as well, must not exceed it.
    if (ParseSpsDisplaySize(bytes, shownWidth, shownHeight) &&
        (shownWidth <= 0 || shownHeight <= 0 || (ParseSpsPictureSize(bytes, profile, level, width, height) &&
                                                 (shownWidth > width || shownHeight > height))))
        __builtin_trap();

    // The finder as a NAL walk over the data.
    const uint8_t* cursor = data;
    size_t left = size;
    for (int i = 0; i < 64 && left > 0; ++i) {
        std::vector<uint8_t> buffer;
        size_t offset = 0, length = 0;
        const uint8_t* before = cursor;
        if (FindMdpmInSei(left, cursor, buffer, offset, length)) UseRecord(buffer, offset, length);
        if (cursor < before || cursor > data + size) __builtin_trap();
        // A finder that consumed nothing still advances one byte, so the walk cannot stall.
        size_t step = size_t(cursor - before);
        if (step == 0) step = 1;
        if (step > left) break;
        cursor = before + step;
        left -= step;
    }

    std::vector<uint8_t> buffer;
    size_t offset = 0, length = 0;
    if (FindMdpmInVideoStart(bytes, 0, buffer, offset, length)) UseRecord(buffer, offset, length);

    // Adding to `sps` instead of subtracting from `size` keeps inputs under five bytes from
    // wrapping. The index passed on is that of the start code, not of the NAL header: in 00 00 00
    // 01 67, 0x67 & 0x1F = 7 marks an SPS.
    for (size_t sps = 0; sps + 5 <= size; ++sps) {
        if (data[sps] == 0 && data[sps + 1] == 0 && data[sps + 2] == 0 && data[sps + 3] == 1 && (data[sps + 4] & 0x1F) == 7) {
            TsAvcStreamInfo info;
            DecodeTsAvcSpsAndSei(bytes, sps, info);
            break;
        }
    }
    return 0;
}

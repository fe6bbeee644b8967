/*
 * Reads bit fields and Exp-Golomb codes from a byte range, most significant bit first. The whole
 * state is the BitReader passed to each call: ReadUE and ReadSE are built on ReadBits, and
 * ReadBits and SkipBits move between bytes through NextByte alone, which keeps the zero count for
 * emulation prevention right. Failures set overrun and nothing here clears it except Start, so a
 * parser may read several fields and test once.
 */
#include "foundation/BitReader.h"

#include <limits>

namespace {

// Steps onto the next byte, dropping an emulation-prevention byte after two zeros.
void NextByte(BitReader& r)
{
    if (r.data >= r.end) {
        r.overrun = true;
        return;
    }
    if (!r.unescape) {
        ++r.data;
        return;
    }
    r.zeros = *r.data == 0 ? r.zeros + 1 : 0;
    ++r.data;
    // In 00 00 03 01 the count reaches 2 on the second zero, so 03 is stepped over and 01 comes
    // next.
    if (r.zeros >= 2 && r.data < r.end && *r.data == 0x03) {
        ++r.data;
        r.zeros = 0;
    }
}

} // namespace

BitReader BitReader::Start(std::span<const uint8_t> bytes, bool unescapeBytes)
{
    BitReader r;
    r.data = bytes.data();
    r.end = bytes.data() + bytes.size();
    r.bit = 7;
    r.unescape = unescapeBytes ? 1 : 0;
    r.zeros = 0;
    r.overrun = false;
    return r;
}

uint32_t BitReader::ReadBits(int n, BitReader& r)
{
    uint32_t value = 0;
    for (int i = 0; i < n; ++i) {
        if (r.data >= r.end || r.bit < 0 || r.bit > 7) {
            r.overrun = true;
            return 0;
        }
        value = (value << 1) | ((*r.data >> r.bit) & 1u);
        if (r.bit == 0) {
            NextByte(r);
            r.bit = 7;
        } else {
            --r.bit;
        }
    }
    return value;
}

int32_t BitReader::ReadUE(BitReader& r)
{
    int z = 0;
    while (ReadBits(1, r) == 0) {
        if (r.overrun || ++z > 32) {
            r.overrun = true;
            return 0;
        }
    }
    if (z == 0) return 0;
    // The z zeros and the one are followed by z more bits: 00101 gives z = 2 and 3 + 1 = 4.
    const uint64_t value = (uint64_t{1} << z) - 1 + ReadBits(z, r);
    if (r.overrun) return 0;
    return value > uint64_t(std::numeric_limits<int32_t>::max()) ? std::numeric_limits<int32_t>::max()
                                                                   : static_cast<int32_t>(value);
}

int32_t BitReader::ReadSE(BitReader& r)
{
    const int32_t k = ReadUE(r);
    // Codes 1, 2, 3 give 1, -1, 2.
    return (k & 1) ? static_cast<int32_t>((int64_t{k} + 1) / 2) : -(k / 2);
}

void BitReader::SkipBits(int64_t n, BitReader& r)
{
    if (n <= 0) return;
    if (r.bit < 0 || r.bit > 7) {
        r.overrun = true;
        return;
    }
    if (n <= r.bit) {
        if (r.data >= r.end) r.overrun = true;
        r.bit -= static_cast<int32_t>(n);
        return;
    }
    const int64_t rest = n - r.bit - 1;
    const int64_t bytes = rest / 8 + 1;
    for (int64_t i = 0; i < bytes; ++i) {
        NextByte(r);
        if (r.overrun) return;
    }
    // With bit 2 and n = 10, rest is 7: one byte is stepped and reading resumes at bit 0.
    r.bit = 7 - static_cast<int32_t>(rest % 8);
    // Landing on the end is fine only when no bit of the missing byte was consumed.
    if (r.data >= r.end && r.bit != 7) r.overrun = true;
}

size_t RemoveEmulationPrevention(const uint8_t* src, size_t size, uint8_t* dst)
{
    size_t out = 0;
    uint8_t prev2 = 0xFF, prev1 = 0xFF; // the two source bytes before the current one
    for (size_t i = 0; i < size; ++i) {
        const uint8_t b = src[i];
        if (!(i >= 2 && b == 0x03 && prev1 == 0 && prev2 == 0)) dst[out++] = b;
        prev2 = prev1;
        prev1 = b;
    }
    return out;
}

#pragma once
// Most-significant-bit-first reader over a bounded byte range, able to drop H.264
// emulation-prevention bytes while it reads.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// A plain record: callers may fill it directly or use Start(). Reading past `end` yields zero
// bits and sets `overrun`, which stays set; parsers test it before trusting what they read.
struct BitReader {
    const uint8_t* data = nullptr; // the byte that holds the next bit
    const uint8_t* end = nullptr;  // one past the last byte the reader may touch
    int32_t bit = 7;               // next bit in *data, 7 = most significant
    uint8_t unescape = 0;          // 1: drop emulation-prevention bytes when stepping to the next byte
    int32_t zeros = 0;             // zero bytes directly before *data (only while unescape is 1)
    bool overrun = false;

    static BitReader Start(std::span<const uint8_t> bytes, bool unescape);

    // The next n bits, most significant first; n < 1 gives 0 and consumes nothing. Of more than
    // 32 bits only the last 32 are kept.
    static uint32_t ReadBits(int n, BitReader& r);
    // Unsigned Exp-Golomb ue(v). A code longer than 32 bits sets `overrun` and gives 0; values
    // beyond the signed 32-bit range are clamped to it.
    static int32_t ReadUE(BitReader& r);
    // Signed Exp-Golomb se(v) formed from ReadUE.
    static int32_t ReadSE(BitReader& r);
    static void SkipBits(int64_t n, BitReader& r);

    // Bits consumed so far are all inside the data.
    bool Ok() const { return !overrun; }
};

// Copies a NAL body leaving out every 0x03 whose two preceding source bytes are both zero (the
// first two bytes are always kept). Returns the number of bytes written; dst may equal src.
size_t RemoveEmulationPrevention(const uint8_t* src, size_t size, uint8_t* dst);

#pragma once
// YUY2 and NV12 pictures to bottom-up BGR24 or BGRA32 with exact integer arithmetic:
//   y = (Y - Yoff) * Yg + 8192,  R = (y + CrR * v) >> 14,  G = (y + CbG * u + CrG * v) >> 14,
//   B = (y + CbB * u) >> 14, each saturated to 0..255,
// where (u, v) are the doubled chroma differences 2(U - 128), 2(V - 128) for an even pixel and the sum
// with the next pair's chroma for an odd pixel (horizontal interpolation; a row's last pair pairs with
// itself). Rows go out bottom row first, one after another at the destination stride.
// Vectorised with AVX2 where the processor has it; the scalar form gives the same bytes.
#include <cstddef>
#include <cstdint>

namespace vokt::csc {

// Matrix flags: bit 0 clear BT.601 limited range; bit 0 BT.709 limited range; bits 0+1 BT.601 full
// range; bits 0+1+2 BT.709 full range.
constexpr unsigned kMatrixBt709 = 0x1;
constexpr unsigned kMatrixFullRange = 0x2;
constexpr unsigned kMatrixFullBt709 = 0x4;

struct Coefficients {
    int yoff, yg, crr, cbg, crg, cbb;
};
Coefficients CoefficientsFor(unsigned matrixFlags);

// One row of `width` pixels. YUY2: `src` holds width * 2 bytes (Y0 U Y1 V ...). NV12: `luma` holds width
// bytes and `chroma` the interleaved U V bytes of the same pixel pairs. `dst` receives width * bytesPerPixel
// bytes (3: B G R; 4: B G R 255). An odd last pixel takes the chroma of the pair before it.
void Yuy2RowToRgb(const uint8_t* src, int width, uint8_t* dst, int bytesPerPixel, const Coefficients& c);
void Nv12RowToRgb(const uint8_t* luma, const uint8_t* chroma, int width, uint8_t* dst, int bytesPerPixel,
                  const Coefficients& c);
// The plain scalar forms (the reference the vector forms are tested against).
void Yuy2RowToRgbScalar(const uint8_t* src, int width, uint8_t* dst, int bytesPerPixel, const Coefficients& c);
void Nv12RowToRgbScalar(const uint8_t* luma, const uint8_t* chroma, int width, uint8_t* dst, int bytesPerPixel,
                        const Coefficients& c);

// True when the vector forms are in use on this processor.
bool HasVectorLoops();

// Bytes of one destination row: width * bytesPerPixel raised to a multiple of 4 (a DIB row).
inline size_t RgbStride(int width, int bytesPerPixel)
{
    return (size_t(width) * size_t(bytesPerPixel) + 3) & ~size_t(3);
}

// The chroma row of output row i: i / 2 for a progressive picture, 2 (i / 4) + i mod 2 for an interlaced
// one (each field has its own chroma rows).
inline int Nv12ChromaRow(int i, bool interlaced) { return interlaced ? 2 * (i / 4) + (i % 2) : i / 2; }

} // namespace vokt::csc

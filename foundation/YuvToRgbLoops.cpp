#include "foundation/YuvToRgbLoops.h"

#include <algorithm>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VOKT_CSC_X86 1
#endif

namespace vokt::csc {

Coefficients CoefficientsFor(unsigned flags)
{
    // Yg in units of 1/16384, chroma coefficients in units of 1/8192 of the doubled differences.
    static constexpr Coefficients kBt601Limited{16, 19077, 13075, -3209, -6660, 16525};
    static constexpr Coefficients kBt709Limited{16, 19077, 14686, -1747, -4366, 17305};
    static constexpr Coefficients kBt601Full{0, 16384, 11531, -2830, -5873, 14573};
    static constexpr Coefficients kBt709Full{0, 16384, 12952, -1541, -3850, 15261};
    if (!(flags & kMatrixBt709)) return kBt601Limited;
    if (!(flags & kMatrixFullRange)) return kBt709Limited;
    return (flags & kMatrixFullBt709) ? kBt709Full : kBt601Full;
}

namespace {

inline uint8_t Clamp8(int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

inline void PutPixel(uint8_t* d, int ydiff, int u, int v, int bpp, const Coefficients& c)
{
    const int y = ydiff * c.yg + 8192;
    d[0] = Clamp8((y + c.cbb * u) >> 14);
    d[1] = Clamp8((y + c.cbg * u + c.crg * v) >> 14);
    d[2] = Clamp8((y + c.crr * v) >> 14);
    if (bpp == 4) d[3] = 255;
}

// Pairs [from, pairs) of a row whose pair k is (y[2k], y[2k+1], u[k], v[k]) reached through the accessor.
template <class Pair>
inline void ScalarPairs(int from, int pairs, uint8_t* dst, int bpp, const Coefficients& c, Pair pair)
{
    for (int k = from; k < pairs; ++k) {
        int y0, y1, u, v, un, vn;
        pair(k, y0, y1, u, v);
        if (k + 1 < pairs) {
            int a, b;
            pair(k + 1, a, b, un, vn);
        } else {
            un = u;
            vn = v;
        }
        uint8_t* d = dst + size_t(2 * k) * size_t(bpp);
        PutPixel(d, y0 - c.yoff, 2 * (u - 128), 2 * (v - 128), bpp, c);
        PutPixel(d + bpp, y1 - c.yoff, u + un - 256, v + vn - 256, bpp, c);
    }
}

template <class Pair, class Lone>
inline void ScalarRow(int from, int width, uint8_t* dst, int bpp, const Coefficients& c, Pair pair, Lone lone)
{
    const int pairs = width / 2;
    ScalarPairs(from, pairs, dst, bpp, c, pair);
    if (width & 1) {
        int u = 128, v = 128;
        if (pairs > 0) {
            int a, b;
            pair(pairs - 1, a, b, u, v);
        }
        PutPixel(dst + size_t(width - 1) * size_t(bpp), lone() - c.yoff, 2 * (u - 128), 2 * (v - 128), bpp, c);
    }
}

void Yuy2Scalar(int from, const uint8_t* src, int width, uint8_t* dst, int bpp, const Coefficients& c)
{
    ScalarRow(
        from, width, dst, bpp, c,
        [src](int k, int& y0, int& y1, int& u, int& v) {
            const uint8_t* p = src + 4 * size_t(k);
            y0 = p[0];
            u = p[1];
            y1 = p[2];
            v = p[3];
        },
        [src, width] { return int(src[2 * size_t(width - 1)]); });
}

void Nv12Scalar(int from, const uint8_t* luma, const uint8_t* chroma, int width, uint8_t* dst, int bpp,
                const Coefficients& c)
{
    ScalarRow(
        from, width, dst, bpp, c,
        [luma, chroma](int k, int& y0, int& y1, int& u, int& v) {
            y0 = luma[2 * size_t(k)];
            y1 = luma[2 * size_t(k) + 1];
            u = chroma[2 * size_t(k)];
            v = chroma[2 * size_t(k) + 1];
        },
        [luma, width] { return int(luma[size_t(width - 1)]); });
}

#ifdef VOKT_CSC_X86

#define VOKT_AVX2 __attribute__((target("avx2")))

// Two 16-bit values as one 32-bit lane for _mm256_madd_epi16: lo * lane.lo + hi * lane.hi.
inline int PairConst(int lo, int hi) { return int((uint32_t(uint16_t(lo))) | (uint32_t(uint16_t(hi)) << 16)); }

struct VectorCoefficients {
    __m256i yoff, yTerm, r, g, b;
};

VOKT_AVX2 inline void MakeVector(const Coefficients& c, VectorCoefficients& k)
{
    k.yoff = _mm256_set1_epi32(c.yoff);
    k.yTerm = _mm256_set1_epi32(PairConst(c.yg, 8192));
    k.r = _mm256_set1_epi32(PairConst(0, c.crr));
    k.g = _mm256_set1_epi32(PairConst(c.cbg, c.crg));
    k.b = _mm256_set1_epi32(PairConst(c.cbb, 0));
}

// R, G, B of eight pixels from their luma differences and doubled chroma differences (32-bit lanes).
VOKT_AVX2 inline void Channels(__m256i yd, __m256i uu, __m256i vv, const VectorCoefficients& k, __m256i& R,
                               __m256i& G, __m256i& B)
{
    const __m256i lo16 = _mm256_set1_epi32(0xFFFF);
    const __m256i yl = _mm256_or_si256(_mm256_and_si256(yd, lo16), _mm256_set1_epi32(1 << 16));
    const __m256i uv = _mm256_or_si256(_mm256_and_si256(uu, lo16), _mm256_slli_epi32(vv, 16));
    const __m256i y = _mm256_madd_epi16(yl, k.yTerm);
    R = _mm256_srai_epi32(_mm256_add_epi32(y, _mm256_madd_epi16(uv, k.r)), 14);
    G = _mm256_srai_epi32(_mm256_add_epi32(y, _mm256_madd_epi16(uv, k.g)), 14);
    B = _mm256_srai_epi32(_mm256_add_epi32(y, _mm256_madd_epi16(uv, k.b)), 14);
}

// Even and odd pixels back into order as 16-bit values: the two unpacks give pixels [0-3 | 8-11] and
// [4-7 | 12-15], and the in-lane pack then restores 0..15.
VOKT_AVX2 inline __m256i InOrder(__m256i even, __m256i odd)
{
    return _mm256_packs_epi32(_mm256_unpacklo_epi32(even, odd), _mm256_unpackhi_epi32(even, odd));
}

// Eight NV12 pairs (16 luma bytes and 16 chroma bytes) as YUY2 pairs, one per 32-bit lane.
VOKT_AVX2 inline __m256i Nv12Pairs(const uint8_t* y, const uint8_t* uv)
{
    const __m128i l = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y));
    const __m128i ch = _mm_loadu_si128(reinterpret_cast<const __m128i*>(uv));
    return _mm256_set_m128i(_mm_unpackhi_epi8(l, ch), _mm_unpacklo_epi8(l, ch));
}

// Sixteen pixels from eight YUY2 pairs P (one pair per 32-bit lane) and the eight pairs after them N.
VOKT_AVX2 inline void Block16(__m256i P, __m256i N, uint8_t* dst, int bpp,
                                                     const VectorCoefficients& k)
{
    const __m256i ff = _mm256_set1_epi32(0xFF);
    const __m256i c128 = _mm256_set1_epi32(128);
    const __m256i c256 = _mm256_set1_epi32(256);

    const __m256i y0 = _mm256_sub_epi32(_mm256_and_si256(P, ff), k.yoff);
    const __m256i u = _mm256_and_si256(_mm256_srli_epi32(P, 8), ff);
    const __m256i y1 = _mm256_sub_epi32(_mm256_and_si256(_mm256_srli_epi32(P, 16), ff), k.yoff);
    const __m256i v = _mm256_srli_epi32(P, 24);
    const __m256i un = _mm256_and_si256(_mm256_srli_epi32(N, 8), ff);
    const __m256i vn = _mm256_srli_epi32(N, 24);

    const __m256i ue = _mm256_slli_epi32(_mm256_sub_epi32(u, c128), 1);
    const __m256i ve = _mm256_slli_epi32(_mm256_sub_epi32(v, c128), 1);
    const __m256i uo = _mm256_sub_epi32(_mm256_add_epi32(u, un), c256);
    const __m256i vo = _mm256_sub_epi32(_mm256_add_epi32(v, vn), c256);

    __m256i Re, Ge, Be, Ro, Go, Bo;
    Channels(y0, ue, ve, k, Re, Ge, Be);
    Channels(y1, uo, vo, k, Ro, Go, Bo);

    const __m256i B16 = InOrder(Be, Bo), G16 = InOrder(Ge, Go), R16 = InOrder(Re, Ro);
    const __m256i BR = _mm256_packus_epi16(B16, R16);                          // [B0-7 R0-7 | B8-15 R8-15]
    const __m256i GA = _mm256_packus_epi16(G16, _mm256_set1_epi16(255));       // [G0-7 FF | G8-15 FF]
    const __m256i bg = _mm256_unpacklo_epi8(BR, GA);                           // B G pairs
    const __m256i ra = _mm256_unpackhi_epi8(BR, GA);                           // R 255 pairs
    const __m256i q0 = _mm256_unpacklo_epi16(bg, ra);                          // pixels [0-3 | 8-11]
    const __m256i q1 = _mm256_unpackhi_epi16(bg, ra);                          // pixels [4-7 | 12-15]
    const __m256i first = _mm256_permute2x128_si256(q0, q1, 0x20);            // pixels 0-7
    const __m256i second = _mm256_permute2x128_si256(q0, q1, 0x31);           // pixels 8-15
    if (bpp == 4) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), first);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 32), second);
        return;
    }
    // Each 16-byte store carries 12 bytes of pixels and 4 bytes that the next store (or the caller's
    // scalar tail, which always follows) writes over.
    const __m256i squeeze = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0, 1, 2, 4, 5, 6,
                                             8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    const __m256i a = _mm256_shuffle_epi8(first, squeeze);
    const __m256i b = _mm256_shuffle_epi8(second, squeeze);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm256_castsi256_si128(a));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 12), _mm256_extracti128_si256(a, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 24), _mm256_castsi256_si128(b));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 36), _mm256_extracti128_si256(b, 1));
}

// Blocks of eight pairs while the pair after the block exists, so N never reads past the row; returns
// the first pair left to the scalar loop (at least one pair is always left, so its stores cover the
// 4 spare bytes of the last 24-bit block).
VOKT_AVX2 int Yuy2Vector(const uint8_t* src, int width, uint8_t* dst, int bpp,
                                              const Coefficients& c)
{
    const int pairs = width / 2;
    VectorCoefficients k;
    MakeVector(c, k);
    int p = 0;
    for (; p + 9 <= pairs; p += 8) {
        const __m256i P = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 4 * size_t(p)));
        const __m256i N = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 4 * size_t(p) + 4));
        Block16(P, N, dst + size_t(2 * p) * size_t(bpp), bpp, k);
    }
    return p;
}

VOKT_AVX2 int Nv12Vector(const uint8_t* luma, const uint8_t* chroma, int width, uint8_t* dst,
                                              int bpp, const Coefficients& c)
{
    const int pairs = width / 2;
    VectorCoefficients k;
    MakeVector(c, k);
    int p = 0;
    for (; p + 9 <= pairs; p += 8) {
        const size_t o = 2 * size_t(p);
        Block16(Nv12Pairs(luma + o, chroma + o), Nv12Pairs(luma + o + 2, chroma + o + 2), dst + o * size_t(bpp), bpp, k);
    }
    return p;
}

bool DetectAvx2()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

#endif

} // namespace

bool HasVectorLoops()
{
#ifdef VOKT_CSC_X86
    static const bool has = DetectAvx2();
    return has;
#else
    return false;
#endif
}

void Yuy2RowToRgbScalar(const uint8_t* src, int width, uint8_t* dst, int bpp, const Coefficients& c)
{
    if (width > 0) Yuy2Scalar(0, src, width, dst, bpp, c);
}

void Nv12RowToRgbScalar(const uint8_t* luma, const uint8_t* chroma, int width, uint8_t* dst, int bpp,
                        const Coefficients& c)
{
    if (width > 0) Nv12Scalar(0, luma, chroma, width, dst, bpp, c);
}

void Yuy2RowToRgb(const uint8_t* src, int width, uint8_t* dst, int bpp, const Coefficients& c)
{
    if (width <= 0) return;
    int from = 0;
#ifdef VOKT_CSC_X86
    if (HasVectorLoops()) from = Yuy2Vector(src, width, dst, bpp, c);
#endif
    Yuy2Scalar(from, src, width, dst, bpp, c);
}

void Nv12RowToRgb(const uint8_t* luma, const uint8_t* chroma, int width, uint8_t* dst, int bpp,
                  const Coefficients& c)
{
    if (width <= 0) return;
    int from = 0;
#ifdef VOKT_CSC_X86
    if (HasVectorLoops()) from = Nv12Vector(luma, chroma, width, dst, bpp, c);
#endif
    Nv12Scalar(from, luma, chroma, width, dst, bpp, c);
}

} // namespace vokt::csc

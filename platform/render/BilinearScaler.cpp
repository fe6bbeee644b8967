#include "platform/render/BilinearScaler.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vokt::render
{

namespace
{

// Weights of the two directions: down the rows in 1/32768 (the vector loop's rounding multiply), across
// in 1/16384 (its multiply-add); the rows filtered down are kept in 1/128 levels between the two.
constexpr int kOneDown = 1 << 15, kOneAcross = 1 << 14, kDownBits = 7;
// Room past the rows filtered down: the vector loop across reads a whole output's weights' worth from the
// last output's first sample.
constexpr int kDownPad = 16;

// 4:2:2 rows to BGRA: BT.601 limited range, as swscale's default, each chroma sample shared by its two
// pixels as swscale's packed output shares it. Coefficients in 1/8192; the offsets put the result nearest
// swscale's own one-step conversion (which rounds down), within 3 levels at the families' sizes.
constexpr int kCy = 9539, kCrv = 13075, kCgu = -3209, kCgv = -6660, kCbu = 16525;
constexpr int kOffR = -1024, kOffG = -4096, kOffB = -1024;

inline uint32_t Clamp8(int v)
{
    return uint32_t(v < 0 ? 0 : v > 255 ? 255 : v);
}

inline uint32_t BgraPixel(int yd, int cu, int cv)
{
    const int l = yd * kCy;
    return Clamp8((l + kCbu * cu + kOffB) >> 13) | Clamp8((l + kCgu * cu + kCgv * cv + kOffG) >> 13) << 8 |
           Clamp8((l + kCrv * cv + kOffR) >> 13) << 16 | 0xff000000u;
}

void RowToBgraScalar(const uint8_t *y, const uint8_t *u, const uint8_t *v, uint32_t *out, int from, int pairs)
{
    for (int i = from; i < pairs; ++i) {
        const int cu = u[i] - 128, cv = v[i] - 128;
        out[2 * i] = BgraPixel(y[2 * i] - 16, cu, cv);
        out[2 * i + 1] = BgraPixel(y[2 * i + 1] - 16, cu, cv);
    }
}

void FullRowToBgraScalar(const uint8_t *y, const uint8_t *u, const uint8_t *v, uint32_t *out, int from, int width)
{
    for (int i = from; i < width; ++i)
        out[i] = BgraPixel(y[i] - 16, u[i] - 128, v[i] - 128);
}

// Down the rows: source rows weighted into 1/128 levels; (p * 128 * c + 2^14) >> 15 per row, as the vector
// loop's rounding multiply does it.
void DownScalar(const uint8_t *const *rows, const int16_t *c, int n, int from, int width, int16_t *out)
{
    if (n == 1) {
        for (int x = from; x < width; ++x)
            out[x] = int16_t(rows[0][x] << kDownBits);
        return;
    }
    for (int x = from; x < width; ++x) {
        int acc = 0;
        for (int k = 0; k < n; ++k)
            acc += (int(rows[k][x]) * (1 << kDownBits) * c[k] + (1 << 14)) >> 15;
        out[x] = int16_t(acc);
    }
}

// Across: each output's samples weighted, rounded to 8 bits.
void AcrossScalar(const int16_t *in, const ScaleTaps &taps, int from, int width, uint8_t *out)
{
    for (int x = from; x < width; ++x) {
        const int16_t *p = in + taps.first[size_t(x)];
        const int16_t *c = &taps.coeff[size_t(x) * size_t(taps.stride)];
        int acc = 0;
        for (int k = 0; k < taps.stride; ++k)
            acc += p[k] * c[k];
        out[x] = uint8_t(Clamp8((acc + (1 << (13 + kDownBits))) >> (14 + kDownBits)));
    }
}

#if defined(__x86_64__)
#define VOKT_SHOWN_AVX2 __attribute__((target("avx2")))

// Two 16-bit constants as one 32-bit lane for _mm256_madd_epi16: lo * lane.lo + hi * lane.hi.
inline int PairOf(int lo, int hi)
{
    return int(uint32_t(uint16_t(lo)) | (uint32_t(uint16_t(hi)) << 16));
}

VOKT_SHOWN_AVX2 inline __m256i Narrow(__m256i a, __m256i b)
{
    return _mm256_packs_epi32(_mm256_srai_epi32(a, 13), _mm256_srai_epi32(b, 13));
}

// Blocks of 16 pixels with the same arithmetic as BgraPixel; returns the first pair left undone. The
// unpacks give pixels [0-3 | 8-11] and [4-7 | 12-15] in 32-bit lanes; the in-lane packs restore the order.
// `full`: a chroma sample per pixel instead of per pair. `stream`: `out` is 32-byte aligned and the pixels go
// to memory past the caches (a window's image, read next by the display server, not by us).
template <bool full, bool stream = false>
VOKT_SHOWN_AVX2 int RowToBgraAvx2(const uint8_t *y, const uint8_t *u, const uint8_t *v, uint32_t *out, int pairs)
{
    const __m256i c128Wide = _mm256_set1_epi16(128);
    const __m256i yv = _mm256_set1_epi32(PairOf(kCy, kCrv)), yub = _mm256_set1_epi32(PairOf(kCy, kCbu));
    const __m256i yug = _mm256_set1_epi32(PairOf(kCy, kCgu)), vg = _mm256_set1_epi32(PairOf(kCgv, 0));
    const __m256i offR = _mm256_set1_epi32(kOffR), offG = _mm256_set1_epi32(kOffG), offB = _mm256_set1_epi32(kOffB);
    const __m256i c16 = _mm256_set1_epi16(16), opaque = _mm256_set1_epi16(255), zero = _mm256_setzero_si256();
    const __m128i c128 = _mm_set1_epi16(128);
    int i = 0;
    for (; i + 8 <= pairs; i += 8) {
        const __m256i yd =
            _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(y + 2 * i))), c16);
        __m256i ud, vd;
        if (full) {
            ud = _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(u + 2 * i))),
                                  c128Wide);
            vd = _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(v + 2 * i))),
                                  c128Wide);
        } else {
            const __m128i u8 =
                _mm_sub_epi16(_mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(u + i))), c128);
            const __m128i v8 =
                _mm_sub_epi16(_mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(v + i))), c128);
            ud = _mm256_set_m128i(_mm_unpackhi_epi16(u8, u8), _mm_unpacklo_epi16(u8, u8));
            vd = _mm256_set_m128i(_mm_unpackhi_epi16(v8, v8), _mm_unpacklo_epi16(v8, v8));
        }
        const __m256i yvLo = _mm256_unpacklo_epi16(yd, vd), yvHi = _mm256_unpackhi_epi16(yd, vd);
        const __m256i yuLo = _mm256_unpacklo_epi16(yd, ud), yuHi = _mm256_unpackhi_epi16(yd, ud);
        const __m256i vLo = _mm256_unpacklo_epi16(vd, zero), vHi = _mm256_unpackhi_epi16(vd, zero);
        const __m256i R = Narrow(_mm256_add_epi32(_mm256_madd_epi16(yvLo, yv), offR),
                                 _mm256_add_epi32(_mm256_madd_epi16(yvHi, yv), offR));
        const __m256i B = Narrow(_mm256_add_epi32(_mm256_madd_epi16(yuLo, yub), offB),
                                 _mm256_add_epi32(_mm256_madd_epi16(yuHi, yub), offB));
        const __m256i G =
            Narrow(_mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(yuLo, yug), _mm256_madd_epi16(vLo, vg)), offG),
                   _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(yuHi, yug), _mm256_madd_epi16(vHi, vg)), offG));
        const __m256i br = _mm256_packus_epi16(B, R), ga = _mm256_packus_epi16(G, opaque);
        const __m256i bg = _mm256_unpacklo_epi8(br, ga), ra = _mm256_unpackhi_epi8(br, ga);
        const __m256i q0 = _mm256_unpacklo_epi16(bg, ra), q1 = _mm256_unpackhi_epi16(bg, ra);
        const __m256i lo = _mm256_permute2x128_si256(q0, q1, 0x20), hi = _mm256_permute2x128_si256(q0, q1, 0x31);
        if (stream) {
            _mm256_stream_si256(reinterpret_cast<__m256i *>(out + 2 * i), lo);
            _mm256_stream_si256(reinterpret_cast<__m256i *>(out + 2 * i + 8), hi);
        } else {
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 2 * i), lo);
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 2 * i + 8), hi);
        }
    }
    return i;
}

// DownAvx2 for N rows, the rows and weights held in registers (a store to `out` could otherwise be the
// weights' memory, and they would be read again for every 16 pixels), 32 pixels a turn.
template <int N>
VOKT_SHOWN_AVX2 int DownNAvx2(const uint8_t *const *rows, const int16_t *c, int width, int16_t *out,
                              const uint8_t *const *ahead, int nAhead)
{
    const uint8_t *r[N];
    __m256i w[N];
    for (int k = 0; k < N; ++k) {
        r[k] = rows[k];
        w[k] = _mm256_set1_epi16(c[k]);
    }
    auto sixteen = [&](int at) VOKT_SHOWN_AVX2 {
        __m256i acc = _mm256_setzero_si256();
        for (int k = 0; k < N; ++k) {
            const __m256i p = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(r[k] + at)));
            acc = _mm256_add_epi16(acc, _mm256_mulhrs_epi16(_mm256_slli_epi16(p, kDownBits), w[k]));
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + at), acc);
    };
    int x = 0;
    for (; x + 32 <= width; x += 32) {
        if (x % 64 == 0)
            for (int k = 0; k < nAhead; ++k)
                _mm_prefetch(reinterpret_cast<const char *>(ahead[k] + x), _MM_HINT_T0);
        sixteen(x);
        sixteen(x + 16);
    }
    for (; x + 16 <= width; x += 16) {
        if (x % 64 == 0)
            for (int k = 0; k < nAhead; ++k)
                _mm_prefetch(reinterpret_cast<const char *>(ahead[k] + x), _MM_HINT_T0);
        sixteen(x);
    }
    return x;
}

// Down the rows, 16 pixels at a time; returns the first pixel left undone. The rows of the next shown row
// (`ahead`) are fetched into the cache meanwhile, a line each in turn: the decoded picture was made a while
// ago and is mostly out of the cache, and waiting for its rows was most of this loop's time.
VOKT_SHOWN_AVX2 int DownAvx2(const uint8_t *const *rows, const int16_t *c, int n, int width, int16_t *out,
                             const uint8_t *const *ahead, int nAhead)
{
    int x = 0;
    if (n == 1) {
        for (; x + 16 <= width; x += 16) {
            if (x % 64 == 0)
                for (int k = 0; k < nAhead; ++k)
                    _mm_prefetch(reinterpret_cast<const char *>(ahead[k] + x), _MM_HINT_T0);
            const __m256i p = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(rows[0] + x)));
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + x), _mm256_slli_epi16(p, kDownBits));
        }
        return x;
    }
    if (n == 2)
        return DownNAvx2<2>(rows, c, width, out, ahead, nAhead);
    if (n == 3)
        return DownNAvx2<3>(rows, c, width, out, ahead, nAhead);
    for (; x + 16 <= width; x += 16) {
        if (x % 64 == 0)
            for (int k = 0; k < nAhead; ++k)
                _mm_prefetch(reinterpret_cast<const char *>(ahead[k] + x), _MM_HINT_T0);
        __m256i acc = _mm256_setzero_si256();
        for (int k = 0; k < n; ++k) {
            const __m256i p = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(rows[k] + x)));
            acc = _mm256_add_epi16(acc, _mm256_mulhrs_epi16(_mm256_slli_epi16(p, kDownBits), _mm256_set1_epi16(c[k])));
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + x), acc);
    }
    return x;
}

// Eight sums of 32 bits to bytes at `out`, rounded as AcrossScalar rounds them.
VOKT_SHOWN_AVX2 inline void StoreAcross(__m256i sums, uint8_t *out)
{
    const __m256i r =
        _mm256_srai_epi32(_mm256_add_epi32(sums, _mm256_set1_epi32(1 << (13 + kDownBits))), 14 + kDownBits);
    const __m256i w = _mm256_packs_epi32(r, r);  // [0-3 0-3 | 4-7 4-7] in 16 bits
    const __m256i b = _mm256_packus_epi16(w, w); // [0-3 ... | 4-7 ...] in bytes
    const uint32_t lo = uint32_t(_mm256_cvtsi256_si32(b));
    const uint32_t hi = uint32_t(_mm_cvtsi128_si32(_mm256_extracti128_si256(b, 1)));
    const uint64_t both = uint64_t(lo) | uint64_t(hi) << 32;
    std::memcpy(out, &both, 8);
}

// Across, eight outputs at a time, for outputs of at most four weights (stride 4): each output's four
// samples from its first, weighted in pairs, the pairs added. Returns the first output left undone.
// Outputs x and x + 1's four samples each.
VOKT_SHOWN_AVX2 inline __m128i FourEach(const int16_t *in, const int *first, int x)
{
    const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(in + first[x]));
    return _mm_castpd_si128(_mm_loadh_pd(_mm_castsi128_pd(a), reinterpret_cast<const double *>(in + first[x + 1])));
}

VOKT_SHOWN_AVX2 int Across4Avx2(const int16_t *in, const ScaleTaps &taps, int width, uint8_t *out, int from = 0)
{
    const int *first = taps.first.data() + from;
    const int16_t *coeff = taps.coeff.data() + size_t(from) * 4;
    int x = 0;
    for (; x + 8 <= width; x += 8) {
        const __m256i v0 = _mm256_set_m128i(FourEach(in, first, x + 2), FourEach(in, first, x));
        const __m256i v1 = _mm256_set_m128i(FourEach(in, first, x + 6), FourEach(in, first, x + 4));
        const __m256i m0 =
            _mm256_madd_epi16(v0, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(coeff + size_t(x) * 4)));
        const __m256i m1 =
            _mm256_madd_epi16(v1, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(coeff + size_t(x) * 4 + 16)));
        // [0 1 4 5 | 2 3 6 7] to [0 1 2 3 | 4 5 6 7]
        const __m256i h = _mm256_permute4x64_epi64(_mm256_hadd_epi32(m0, m1), 0xd8);
        StoreAcross(h, out + x);
    }
    return x;
}

// Outputs x to x + 3 weighted in pairs of samples: [x x x+1 x+1 | x+2 x+2 x+3 x+3].
VOKT_SHOWN_AVX2 inline __m256i FourOf(const int16_t *in, const int *first, const int16_t *coeff,
                                      const uint8_t *pairMask, int x)
{
    const __m256i v = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in + first[x]))),
        _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + first[x + 2])), 1);
    const __m256i m = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(pairMask + size_t(x) * 8));
    return _mm256_madd_epi16(_mm256_shuffle_epi8(v, m),
                             _mm256_loadu_si256(reinterpret_cast<const __m256i *>(coeff + size_t(x) * 4)));
}

// Across, sixteen outputs at a time, for outputs of at most four weights whose pairs' samples lie within
// eight (`pairMask`): a pair's samples in one load, two pairs a vector, put in place by a byte shuffle
// made for the pair. Fewer shuffles than loading each output's samples apart (the loop's bound).
VOKT_SHOWN_AVX2 int Across4PairsAvx2(const int16_t *in, const ScaleTaps &taps, const uint8_t *pairMask, int width,
                                     uint8_t *out)
{
    const int *first = taps.first.data();
    const int16_t *coeff = taps.coeff.data();
    const __m256i round = _mm256_set1_epi32(1 << (13 + kDownBits));
    // [0 1 4 5 8 9 12 13 2 3 6 7 10 11 14 15] back in order.
    const __m128i order = _mm_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        // [0 1 4 5 | 2 3 6 7] and [8 9 12 13 | 10 11 14 15]
        const __m256i a =
            _mm256_srai_epi32(_mm256_add_epi32(_mm256_hadd_epi32(FourOf(in, first, coeff, pairMask, x),
                                                                 FourOf(in, first, coeff, pairMask, x + 4)),
                                               round),
                              14 + kDownBits);
        const __m256i b =
            _mm256_srai_epi32(_mm256_add_epi32(_mm256_hadd_epi32(FourOf(in, first, coeff, pairMask, x + 8),
                                                                 FourOf(in, first, coeff, pairMask, x + 12)),
                                               round),
                              14 + kDownBits);
        const __m256i w = _mm256_packs_epi32(a, b); // [0 1 4 5 8 9 12 13 | 2 3 6 7 10 11 14 15]
        const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(w, w), 0x08);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + x), _mm_shuffle_epi8(_mm256_castsi256_si128(bytes), order));
    }
    return x;
}

// Outputs x to x + 7 of at most two weights, rounded to 32 bits: [x..x+3 | x+4..x+7].
VOKT_SHOWN_AVX2 inline __m256i EightOfTwo(const int16_t *in, const int *first, const uint8_t *masks,
                                          const int16_t *coeff, int x)
{
    const __m256i v = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in + first[x]))),
        _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + first[x + 4])), 1);
    const __m256i m = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(masks + size_t(x) * 4));
    const __m256i sums = _mm256_madd_epi16(_mm256_shuffle_epi8(v, m),
                                           _mm256_loadu_si256(reinterpret_cast<const __m256i *>(coeff + size_t(x) * 2)));
    return _mm256_srai_epi32(_mm256_add_epi32(sums, _mm256_set1_epi32(1 << (13 + kDownBits))), 14 + kDownBits);
}

// Across, sixteen outputs at a time, for outputs of at most two weights (enlarging, or every sample kept)
// whose fours' samples lie within eight (`masks`): a four's samples in one load, put in pairs by a byte
// shuffle made for the four, each pair weighted and added in one multiply-add. Half the multiplies of the
// loop for four weights, and no adds across.
VOKT_SHOWN_AVX2 int Across2Avx2(const int16_t *in, const int *first, const uint8_t *masks, const int16_t *coeff,
                                int width, uint8_t *out)
{
    // [0-3 8-11 4-7 12-15] back in order.
    const __m128i order = _mm_setr_epi8(0, 1, 2, 3, 8, 9, 10, 11, 4, 5, 6, 7, 12, 13, 14, 15);
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        const __m256i w = _mm256_packs_epi32(EightOfTwo(in, first, masks, coeff, x),
                                             EightOfTwo(in, first, masks, coeff, x + 8)); // [0-3 8-11 | 4-7 12-15]
        const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(w, w), 0x08);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + x), _mm_shuffle_epi8(_mm256_castsi256_si128(bytes), order));
    }
    return x;
}

// The same for outputs of five to eight weights (stride 8): eight samples an output.
// Outputs x and x + 1's eight samples each, weighted in pairs: [x | x + 1].
VOKT_SHOWN_AVX2 inline __m256i EightEach(const int16_t *in, const int *first, const int16_t *coeff, int x)
{
    const __m256i v = _mm256_set_m128i(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in + first[x + 1])),
                                       _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + first[x])));
    return _mm256_madd_epi16(v, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(coeff + size_t(x) * 8)));
}

VOKT_SHOWN_AVX2 int Across8Avx2(const int16_t *in, const ScaleTaps &taps, int width, uint8_t *out)
{
    const int *first = taps.first.data();
    const int16_t *coeff = taps.coeff.data();
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    int x = 0;
    for (; x + 8 <= width; x += 8) {
        // Two adds leave [0 2 4 6 | 1 3 5 7].
        const __m256i a = _mm256_hadd_epi32(EightEach(in, first, coeff, x), EightEach(in, first, coeff, x + 2));
        const __m256i b = _mm256_hadd_epi32(EightEach(in, first, coeff, x + 4), EightEach(in, first, coeff, x + 6));
        StoreAcross(_mm256_permutevar8x32_epi32(_mm256_hadd_epi32(a, b), order), out + x);
    }
    return x;
}
#endif

bool HasAvx2()
{
#if defined(__x86_64__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
#else
    return false;
#endif
}

// The pixels are written past the caches from the first one on a 32-byte boundary where the plain loop can
// reach it (see RowToBgraAvx2); the caller fences once its rows are done.
void ToBgra(const uint8_t *y, const uint8_t *u, const uint8_t *v, uint32_t *out, int width, bool full, bool vectors)
{
    // Pixels done, and for shared chroma, pairs.
    int done = 0;
#if defined(__x86_64__)
    const uintptr_t off = reinterpret_cast<uintptr_t>(out) % 32;
    // Pixels before the boundary; with shared chroma a whole number of pairs.
    const int head = off % 4 == 0 ? int((32 - off) % 32 / 4) : width;
    if (vectors && head < width && (full || head % 2 == 0)) {
        if (full) {
            FullRowToBgraScalar(y, u, v, out, 0, head);
            done = head + 2 * RowToBgraAvx2<true, true>(y + head, u + head, v + head, out + head, (width - head) / 2);
        } else {
            RowToBgraScalar(y, u, v, out, 0, head / 2);
            done = head / 2 + RowToBgraAvx2<false, true>(y + head, u + head / 2, v + head / 2, out + head,
                                                          (width - head) / 2);
        }
    } else if (vectors) {
        done = full ? 2 * RowToBgraAvx2<true>(y, u, v, out, width / 2) : RowToBgraAvx2<false>(y, u, v, out, width / 2);
    }
#else
    (void)vectors;
#endif
    if (full)
        FullRowToBgraScalar(y, u, v, out, done, width);
    else
        RowToBgraScalar(y, u, v, out, done, width / 2);
}

// The byte shuffles putting each pair of outputs' four samples side by side from eight loaded at the first
// one's first sample (16 bytes a pair); none when some pair's samples lie further apart or an output has
// more samples.
std::vector<uint8_t> PairMasks(const ScaleTaps &taps)
{
    std::vector<uint8_t> masks;
    if (taps.stride != 4)
        return masks;
    const size_t n = taps.first.size() / 2;
    for (size_t p = 0; p < n; ++p) {
        const int apart = taps.first[2 * p + 1] - taps.first[2 * p];
        if (apart < 0 || apart > 4)
            return {};
        for (int w = 0; w < 8; ++w) {
            const int word = w < 4 ? w : apart + w - 4;
            masks.push_back(uint8_t(2 * word));
            masks.push_back(uint8_t(2 * word + 1));
        }
    }
    return masks;
}

// The shuffles and weights of Across2Avx2: per four outputs, the byte shuffle putting each one's two samples
// side by side from eight loaded at the four's first sample; per output, its two weights. None when some
// output has more weights or some four's samples lie further apart.
TwoWeights TwoWeightShuffles(const ScaleTaps &taps)
{
    TwoWeights t;
    const size_t n = taps.first.size();
    if (taps.stride < 2)
        return t;
    for (size_t i = 0; i < n; ++i)
        if (taps.count[i] > 2)
            return t;
    for (size_t q = 0; q + 4 <= n; q += 4)
        for (size_t j = 0; j < 4; ++j) {
            const int apart = taps.first[q + j] - taps.first[q];
            if (apart < 0 || apart > 6)
                return {};
            for (int k = 0; k < 2; ++k) {
                t.masks.push_back(uint8_t(2 * (apart + k)));
                t.masks.push_back(uint8_t(2 * (apart + k) + 1));
            }
        }
    for (size_t i = 0; i < n; ++i) {
        t.coeff.push_back(taps.coeff[i * size_t(taps.stride)]);
        t.coeff.push_back(taps.coeff[i * size_t(taps.stride) + 1]);
    }
    return t;
}

// Output i takes source sample i / 2 as it is.
ScaleTaps RepeatedSamples(int srcN, int dstN)
{
    ScaleTaps t;
    t.stride = 1;
    t.count.assign(size_t(dstN), 1);
    t.coeff.assign(size_t(dstN), 0);
    t.first.resize(size_t(dstN));
    for (int i = 0; i < dstN; ++i)
        t.first[size_t(i)] = std::min(i / 2, srcN - 1);
    return t;
}

} // namespace

ScaleTaps BilinearTaps(int srcN, int dstN, int srcPos, int dstPos, int one, int align)
{
    ScaleTaps t;
    t.first.resize(size_t(dstN));
    t.count.resize(size_t(dstN));
    const int64_t inc = ((int64_t(srcN) << 16) + dstN / 2) / dstN;
    std::vector<std::vector<double>> weights{size_t(dstN)};
    if (std::abs(inc - 65536) < 10 && srcPos == dstPos) {
        for (int i = 0; i < dstN; ++i) {
            t.first[size_t(i)] = std::min(i, srcN - 1);
            weights[size_t(i)] = {1.0};
        }
    } else {
        // swscale weighs a window of samples from the centre less (taps - 2) / 2, rounded toward zero: near
        // the left or top edge the window starts at the first sample and leaves out one before it that the
        // tent would weigh. The same window here, so both weigh the edges alike.
        const int64_t twice = 2 * inc; // centres and steps in 1/131072 of a sample
        int taps = inc <= 65536 ? 3 : int(1 + (2 * int64_t(srcN) + dstN - 1) / dstN);
        taps = std::max(1, std::min(taps, srcN - 2));
        const double reach = inc > 65536 ? double(srcN) / double(dstN) : 1.0;
        for (int i = 0; i < dstN; ++i) {
            const int64_t centre = ((int64_t(dstPos) * inc) >> 7) - ((int64_t(srcPos) * 65536) >> 7) + i * twice;
            const int lo = int((centre - int64_t(taps - 2) * 65536) / 131072), hi = lo + taps - 1;
            const int from = std::clamp(lo, 0, srcN - 1), to = std::clamp(hi, 0, srcN - 1);
            std::vector<double> &w = weights[size_t(i)];
            w.assign(size_t(to - from + 1), 0.0);
            for (int k = lo; k <= hi; ++k) {
                const double wk = 1.0 - std::abs(double(int64_t(k) * 131072 - centre)) / 131072.0 / reach;
                if (wk > 0)
                    w[size_t(std::clamp(k, 0, srcN - 1) - from)] += wk;
            }
            t.first[size_t(i)] = from;
        }
    }
    // Whole weights summing to `one`, each rounding's remainder carried into the next; zeros at either end
    // dropped.
    std::vector<std::vector<int>> whole{size_t(dstN)};
    for (int i = 0; i < dstN; ++i) {
        const std::vector<double> &w = weights[size_t(i)];
        double total = 0;
        for (const double v : w)
            total += v;
        std::vector<int> &q = whole[size_t(i)];
        double run = 0;
        long done = 0;
        for (const double v : w) {
            run += v * one / total;
            const long r = std::lround(run);
            q.push_back(int(r - done));
            done = r;
        }
        size_t lead = 0;
        while (lead + 1 < q.size() && q[lead] == 0)
            ++lead;
        q.erase(q.begin(), q.begin() + long(lead));
        t.first[size_t(i)] += int(lead);
        while (q.size() > 1 && q.back() == 0)
            q.pop_back();
        t.count[size_t(i)] = int(q.size());
        t.stride = std::max(t.stride, int(q.size()));
    }
    t.stride = (t.stride + align - 1) / align * align;
    t.coeff.assign(size_t(dstN) * size_t(t.stride), 0);
    // A weight of `one` alone is kept only where it fits 16 bits (across); down the rows the loops take a
    // single row as it is.
    for (int i = 0; i < dstN; ++i)
        if (t.count[size_t(i)] > 1 || one < 32768)
            std::copy(whole[size_t(i)].begin(), whole[size_t(i)].end(),
                      t.coeff.begin() + long(size_t(i) * size_t(t.stride)));
    return t;
}

bool CBilinearToBgra::Init(int srcW, int srcH, int dstW, int dstH, bool vectors)
{
    if (srcW < 2 || srcH < 2 || dstW < 1 || dstH < 1)
        return false;
    m_srcW = srcW;
    m_srcH = srcH;
    m_dstW = dstW;
    m_dstH = dstH;
    m_vectors = vectors && HasAvx2();
    // Chroma shared by pixel pairs as in 4:2:2; at an odd width a chroma sample for every pixel (4:4:4).
    const bool full = dstW % 2 != 0;
    m_chromaW = full ? dstW : dstW / 2;
    const int chromaSrcW = (srcW + 1) / 2, chromaSrcH = (srcH + 1) / 2;
    // Sample positions in 1/256 of a sample from the ideal left or top edge, as swscale's defaults: luma
    // and chroma across at their centres; down, 4:2:0 chroma sits between its two luma rows. With as many
    // rows shown as decoded its one-step path places the chroma rows half a row lower and its last row
    // repeats the chroma of the row above (measured): the same here, so both give the same picture.
    const bool rowsKept = dstH == srcH;
    m_lumaH = BilinearTaps(srcW, dstW, 128, 128, kOneAcross, 4);
    m_chromaH = BilinearTaps(chromaSrcW, m_chromaW, 128, 128, kOneAcross, 4);
    m_lumaV = BilinearTaps(srcH, dstH, 128, 128, kOneDown, 1);
    // At the picture's own size swscale converts without scaling, each chroma row serving its two rows as it
    // is.
    m_chromaV = rowsKept && dstW == srcW ? RepeatedSamples(chromaSrcH, dstH)
                                         : BilinearTaps(chromaSrcH, dstH, rowsKept ? 192 : 128, 128, kOneDown, 1);
    m_lastChromaAgain = rowsKept && dstH > 1;
    m_rows.assign(size_t(std::max(m_lumaV.stride, m_chromaV.stride)), nullptr);
    m_lumaPairs = PairMasks(m_lumaH);
    m_chromaPairs = PairMasks(m_chromaH);
    m_lumaTwos = TwoWeightShuffles(m_lumaH);
    m_chromaTwos = TwoWeightShuffles(m_chromaH);
    // Down-filtered rows are read from each output's first sample to a whole stride past it.
    const int stride = std::max(m_lumaH.stride, m_chromaH.stride);
    m_down.assign(size_t(std::max(srcW, chromaSrcW) + std::max(stride, kDownPad)), 0);
    m_y.assign(size_t(dstW), 0);
    m_u.assign(size_t(m_chromaW), 0);
    m_v.assign(size_t(m_chromaW), 0);
    return true;
}

void CBilinearToBgra::Vertical(const uint8_t *plane, int pitch, const ScaleTaps &taps, int row, int width, int16_t *out)
{
    const int n = taps.count[size_t(row)], first = taps.first[size_t(row)];
    const int16_t *c = &taps.coeff[size_t(row) * size_t(taps.stride)];
    const uint8_t **rows = m_rows.data();
    for (int k = 0; k < n; ++k)
        rows[k] = plane + ptrdiff_t(first + k) * pitch;
    int done = 0;
#if defined(__x86_64__)
    if (m_vectors) {
        // The next row's samples below this row's last.
        const uint8_t *ahead[4];
        int nAhead = 0;
        if (row + 1 < int(taps.first.size())) {
            const int end = taps.first[size_t(row) + 1] + taps.count[size_t(row) + 1];
            for (int r = std::max(first + n, end - 4); r < end; ++r)
                ahead[nAhead++] = plane + ptrdiff_t(r) * pitch;
        }
        done = DownAvx2(rows, c, n, width, out, ahead, nAhead);
    }
#endif
    DownScalar(rows, c, n, done, width, out);
}

void CBilinearToBgra::Horizontal(const int16_t *in, const ScaleTaps &taps, const std::vector<uint8_t> &pairMask,
                                 const TwoWeights &twos, int width, uint8_t *out) const
{
    int done = 0;
#if defined(__x86_64__)
    if (m_vectors && !twos.masks.empty())
        done = Across2Avx2(in, taps.first.data(), twos.masks.data(), twos.coeff.data(), width, out);
    else if (m_vectors && !pairMask.empty())
        done = Across4PairsAvx2(in, taps, pairMask.data(), width, out);
    if (m_vectors && taps.stride == 4)
        done += Across4Avx2(in, taps, width - done, out + done, done);
    else if (m_vectors && taps.stride == 8)
        done = Across8Avx2(in, taps, width, out);
#endif
    AcrossScalar(in, taps, done, width, out);
}

void CBilinearToBgra::Scale(const uint8_t *const planes[3], const int strides[3], uint8_t *dst, int stride)
{
    const int chromaSrcW = (m_srcW + 1) / 2;
    const bool full = m_chromaW == m_dstW;
    for (int y = 0; y < m_dstH; ++y) {
        Vertical(planes[0], strides[0], m_lumaV, y, m_srcW, m_down.data());
        Horizontal(m_down.data(), m_lumaH, m_lumaPairs, m_lumaTwos, m_dstW, m_y.data());
        // The last row's chroma, when it repeats the row above's, is in the rows already.
        if (!(m_lastChromaAgain && y == m_dstH - 1)) {
            Vertical(planes[1], strides[1], m_chromaV, y, chromaSrcW, m_down.data());
            Horizontal(m_down.data(), m_chromaH, m_chromaPairs, m_chromaTwos, m_chromaW, m_u.data());
            Vertical(planes[2], strides[2], m_chromaV, y, chromaSrcW, m_down.data());
            Horizontal(m_down.data(), m_chromaH, m_chromaPairs, m_chromaTwos, m_chromaW, m_v.data());
        }
        ToBgra(m_y.data(), m_u.data(), m_v.data(), reinterpret_cast<uint32_t *>(dst + ptrdiff_t(y) * stride), m_dstW,
               full, m_vectors);
    }
#if defined(__x86_64__)
    if (m_vectors)
        _mm_sfence();
#endif
}

} // namespace vokt::render

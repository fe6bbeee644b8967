#include "platform/codecs/VideoConverter.h"
#include "platform/codecs/FfmpegUtil.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <future>
#include <immintrin.h>
#include <mutex>
#include <thread>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace vokt::codecs
{

int NaturalStride(AVPixelFormat fmt, int width)
{
    int line = av_image_get_linesize(fmt, width, 0);
    if (line < 0)
        return 0;
    const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(fmt);
    // Packed RGB rows of a bitmap are padded to whole 32-bit words.
    if (d && (d->flags & AV_PIX_FMT_FLAG_RGB) && !(d->flags & AV_PIX_FMT_FLAG_PLANAR))
        line = (line + 3) & ~3;
    return line;
}

namespace
{

// Line size of plane p for a first-plane stride (planes of the graph's YUV layouts share one stride rule).
int PlaneStride(AVPixelFormat fmt, int stride0, int p)
{
    const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(fmt);
    if (p == 0 || !d)
        return stride0;
    if (fmt == AV_PIX_FMT_NV12 || fmt == AV_PIX_FMT_NV21)
        return stride0;
    return -((-stride0) >> d->log2_chroma_w);
}

// Whether converting the source read upside down gives exactly the rows of the upright conversion laid
// down in reverse: no scaling, 4:2:0 planar into packed RGB, converted two rows at a time from one chroma
// row (the general path is not row for row the same upside down, even without vertical subsampling).
bool FlipsExactly(AVPixelFormat src, int srcW, int srcH, AVPixelFormat dst, int dstW, int dstH)
{
    const AVPixFmtDescriptor *s = av_pix_fmt_desc_get(src);
    const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(dst);
    if (!s || !d || srcW != dstW || srcH != dstH)
        return false;
    if (!(d->flags & AV_PIX_FMT_FLAG_RGB) || (d->flags & AV_PIX_FMT_FLAG_PLANAR) || d->comp[0].depth != 8)
        return false;
    if (s->flags & (AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_HWACCEL))
        return false;
    // Deeper sources are dithered by output row, and a flip changes the rows' numbers.
    if (s->comp[0].depth != 8)
        return false;
    const bool direct = dst == AV_PIX_FMT_BGR24 || dst == AV_PIX_FMT_RGB24 || dst == AV_PIX_FMT_BGRA ||
                        dst == AV_PIX_FMT_RGBA;
    return direct && (src == AV_PIX_FMT_YUV420P || src == AV_PIX_FMT_YUVJ420P) && srcH % 2 == 0;
}

// Whether every output row of an unscaled conversion comes from its own source rows (or an even pair of
// them, for 4:2:0 into RGB, done two rows at a time), so that bands of rows convert apart: only the
// conversions checked to give the same bytes. Not so for RGB into 4:2:0: its chroma rows are filtered
// across the band edges.
bool RowsIndependent(AVPixelFormat src, int srcW, int srcH, AVPixelFormat dst, int dstW, int dstH)
{
    const AVPixFmtDescriptor *s = av_pix_fmt_desc_get(src);
    const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(dst);
    if (!s || !d || srcW != dstW || srcH != dstH)
        return false;
    constexpr uint64_t kOdd = AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_HWACCEL;
    if ((s->flags & kOdd) || (d->flags & kOdd))
        return false;
    // Dithering (of deeper sources, or into fewer bits) may carry from row to row.
    if (s->comp[0].depth != 8 || d->comp[0].depth != 8)
        return false;
    // RGB into YUV without vertical subsampling (the compressors' 4:2:2 and 4:4:4).
    if ((s->flags & AV_PIX_FMT_FLAG_RGB) && !(d->flags & AV_PIX_FMT_FLAG_RGB) && s->log2_chroma_h == 0 &&
        d->log2_chroma_h == 0)
        return true;
    if ((src == AV_PIX_FMT_YUV420P || src == AV_PIX_FMT_YUVJ420P) &&
        (dst == AV_PIX_FMT_BGR24 || dst == AV_PIX_FMT_RGB24 || dst == AV_PIX_FMT_BGRA || dst == AV_PIX_FMT_RGBA))
        return srcH % 2 == 0;
    return false;
}

// Whether converting a picture costs enough to be worth banding: packed RGB of at least 1280 x 720 into
// another format goes through swscale's general path (several milliseconds a picture), where 4:2:0 into
// RGB has a quick one.
// Interleaved 4:2:0 chroma into packed 8-bit RGB or planar 4:2:0 of the same size.
bool SemiPlanarIntoRgb(AVPixelFormat src, int srcW, int srcH, AVPixelFormat dst, int dstW, int dstH)
{
    const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(dst);
    if ((src != AV_PIX_FMT_NV12 && src != AV_PIX_FMT_NV21) || !d || srcW != dstW || srcH != dstH)
        return false;
    return dst == AV_PIX_FMT_YUV420P ||
           ((d->flags & AV_PIX_FMT_FLAG_RGB) && !(d->flags & AV_PIX_FMT_FLAG_PLANAR) && d->comp[0].depth == 8);
}

bool SlowConversion(AVPixelFormat src, int width, int height)
{
    const AVPixFmtDescriptor *s = av_pix_fmt_desc_get(src);
    return s && (s->flags & AV_PIX_FMT_FLAG_RGB) && int64_t(width) * height >= 1280 * 720;
}

// Moves plane pointers down `rows` rows of the picture (chroma rows by the format's subsampling).
void DownRows(AVPixelFormat fmt, const uint8_t *const in[4], const int stride[4], int rows, const uint8_t *out[4])
{
    const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(fmt);
    for (int p = 0; p < 4; ++p) {
        if (!in[p]) {
            out[p] = nullptr;
            continue;
        }
        const bool chroma = (p == 1 || p == 2) && !(d->flags & AV_PIX_FMT_FLAG_RGB);
        out[p] = in[p] + ptrdiff_t(stride[p]) * (chroma ? rows >> d->log2_chroma_h : rows);
    }
}

// Contexts let go by converters, for the next converter of the same pictures: setting one up costs a
// good part of converting a large picture, and every graph built (another file, a changed display) makes
// its converters anew.
struct ContextKey {
    AVPixelFormat src, dst;
    int srcW, srcH, dstW, dstH, threads;
    bool operator==(const ContextKey &) const = default;
};

struct KeptContexts {
    static constexpr size_t kMost = 16;
    std::mutex lock;
    std::deque<std::pair<ContextKey, SwsContext *>> kept; // guarded by lock: the most recent last
};

KeptContexts &TheKeptContexts()
{
    // Never destroyed: converters may be let go by threads still running at exit.
    static KeptContexts *k = new KeptContexts;
    return *k;
}

SwsContext *TakeKeptContext(const ContextKey &key)
{
    KeptContexts &k = TheKeptContexts();
    std::lock_guard lk(k.lock);
    for (auto it = k.kept.rbegin(); it != k.kept.rend(); ++it) {
        if (it->first == key) {
            SwsContext *s = it->second;
            k.kept.erase(std::next(it).base());
            return s;
        }
    }
    return nullptr;
}

void KeepContext(const ContextKey &key, SwsContext *s)
{
    if (!s)
        return;
    SwsContext *drop = nullptr;
    {
        KeptContexts &k = TheKeptContexts();
        std::lock_guard lk(k.lock);
        k.kept.emplace_back(key, s);
        if (k.kept.size() > KeptContexts::kMost) {
            drop = k.kept.front().second;
            k.kept.pop_front();
        }
    }
    sws_freeContext(drop);
}

// Whether a picture of the format is copied as it is by a conversion into the same format and size.
bool CopiesAsItIs(AVPixelFormat fmt)
{
    const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(fmt);
    return d && !(d->flags & (AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_HWACCEL));
}

SwsContext *MakeContext(AVPixelFormat src, int srcW, int srcH, AVPixelFormat dst, int dstW, int dstH, int threads)
{
    PreferScalersWithoutGathers();
    SwsContext *s = sws_alloc_context();
    if (!s)
        return nullptr;
    av_opt_set_int(s, "srcw", srcW, 0);
    av_opt_set_int(s, "srch", srcH, 0);
    av_opt_set_int(s, "src_format", src, 0);
    av_opt_set_int(s, "dstw", dstW, 0);
    av_opt_set_int(s, "dsth", dstH, 0);
    av_opt_set_int(s, "dst_format", dst, 0);
    av_opt_set_int(s, "sws_flags", SWS_BICUBIC, 0);
    av_opt_set_int(s, "threads", threads, 0);
    if (sws_init_context(s, nullptr, nullptr) < 0) {
        sws_freeContext(s);
        return nullptr;
    }
    return s;
}

// ---- 4:2:0 into BGRA, as swscale's quick path computes it, twice as fast ----------------------------
// Every picture a player shows goes from planar 4:2:0 into BGRA. swscale's quick path for it works on 16
// pixels at a time in 16-bit fixed point; the same arithmetic on 32 pixels at a time gives the same bytes
// in about half the time. It is used only where one check per process against swscale itself, on a
// picture of the values that matter, gave the same bytes (another swscale or processor keeps swscale).

// swscale's fixed-point factors of one source range (BT.601, no picture adjustments).
struct QuickFactors {
    int16_t y, vr, ub, vg, ug, yOffset, uvOffset;
};

int16_t RoundToInt16(int64_t f)
{
    const int64_t r = (f + (1 << 15)) >> 16;
    return int16_t(std::clamp<int64_t>(r, -0x8000, 0x7FFF));
}

QuickFactors FactorsFor(bool fullRange)
{
    const int *inv = sws_getCoefficients(SWS_CS_DEFAULT);
    int64_t crv = inv[0], cbu = inv[1], cgu = -inv[2], cgv = -inv[3], cy = 1 << 16, oy = 0;
    if (!fullRange) {
        cy = cy * 255 / 219;
        oy = 16 << 16;
    } else {
        crv = crv * 224 / 255;
        cbu = cbu * 224 / 255;
        cgu = cgu * 224 / 255;
        cgv = cgv * 224 / 255;
    }
    return {RoundToInt16(cy * (1 << 13)),  RoundToInt16(crv * (1 << 13)), RoundToInt16(cbu * (1 << 13)),
            RoundToInt16(cgv * (1 << 13)), RoundToInt16(cgu * (1 << 13)), RoundToInt16(oy * (1 << 3)),
            0x400};
}

uint8_t Clamp8(int v)
{
    return uint8_t(std::clamp(v, 0, 255));
}
int16_t Sat16(int v)
{
    return int16_t(std::clamp(v, -0x8000, 0x7FFF));
}
int16_t MulHigh(int16_t a, int16_t b)
{
    return int16_t((int32_t(a) * int32_t(b)) >> 16);
}

// One row: luma `py`, its chroma rows `pu` and `pv`, `width` BGRA pixels into `out`.
__attribute__((target("avx2"))) void QuickRow(const uint8_t *py, const uint8_t *pu, const uint8_t *pv, uint8_t *out,
                                              int width, const QuickFactors &f)
{
    const __m256i yC = _mm256_set1_epi16(f.y), vrC = _mm256_set1_epi16(f.vr), ubC = _mm256_set1_epi16(f.ub),
                  vgC = _mm256_set1_epi16(f.vg), ugC = _mm256_set1_epi16(f.ug), yO = _mm256_set1_epi16(f.yOffset),
                  cO = _mm256_set1_epi16(f.uvOffset), low = _mm256_set1_epi16(0xFF), opaque = _mm256_set1_epi8(-1);
    // Even pixels then odd ones, per 128-bit half, back into pixel order.
    const __m256i order = _mm256_setr_epi8(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15, 0, 8, 1, 9, 2, 10,
                                           3, 11, 4, 12, 5, 13, 6, 14, 7, 15);
    int x = 0;
    for (; x + 32 <= width; x += 32) {
        const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(py + x));
        __m256i u = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(pu + x / 2)));
        __m256i v = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(pv + x / 2)));
        __m256i ye = _mm256_slli_epi16(_mm256_and_si256(y, low), 3);
        __m256i yo = _mm256_slli_epi16(_mm256_srli_epi16(y, 8), 3);
        u = _mm256_subs_epi16(_mm256_slli_epi16(u, 3), cO);
        v = _mm256_subs_epi16(_mm256_slli_epi16(v, 3), cO);
        ye = _mm256_mulhi_epi16(_mm256_sub_epi16(ye, yO), yC);
        yo = _mm256_mulhi_epi16(_mm256_sub_epi16(yo, yO), yC);
        const __m256i g = _mm256_adds_epi16(_mm256_mulhi_epi16(u, ugC), _mm256_mulhi_epi16(v, vgC));
        const __m256i b = _mm256_mulhi_epi16(u, ubC), r = _mm256_mulhi_epi16(v, vrC);
        const __m256i B =
            _mm256_shuffle_epi8(_mm256_packus_epi16(_mm256_adds_epi16(ye, b), _mm256_adds_epi16(yo, b)), order);
        const __m256i G =
            _mm256_shuffle_epi8(_mm256_packus_epi16(_mm256_adds_epi16(ye, g), _mm256_adds_epi16(yo, g)), order);
        const __m256i R =
            _mm256_shuffle_epi8(_mm256_packus_epi16(_mm256_adds_epi16(ye, r), _mm256_adds_epi16(yo, r)), order);
        const __m256i bgLow = _mm256_unpacklo_epi8(B, G), bgHigh = _mm256_unpackhi_epi8(B, G);
        const __m256i raLow = _mm256_unpacklo_epi8(R, opaque), raHigh = _mm256_unpackhi_epi8(R, opaque);
        const __m256i p0 = _mm256_unpacklo_epi16(bgLow, raLow), p1 = _mm256_unpackhi_epi16(bgLow, raLow);
        const __m256i p2 = _mm256_unpacklo_epi16(bgHigh, raHigh), p3 = _mm256_unpackhi_epi16(bgHigh, raHigh);
        auto *o = reinterpret_cast<__m256i *>(out + 4 * x);
        _mm256_storeu_si256(o, _mm256_permute2x128_si256(p0, p1, 0x20));
        _mm256_storeu_si256(o + 1, _mm256_permute2x128_si256(p2, p3, 0x20));
        _mm256_storeu_si256(o + 2, _mm256_permute2x128_si256(p0, p1, 0x31));
        _mm256_storeu_si256(o + 3, _mm256_permute2x128_si256(p2, p3, 0x31));
    }
    for (; x < width; ++x) {
        const int16_t y = MulHigh(int16_t((py[x] << 3) - f.yOffset), f.y);
        const int16_t u = Sat16((pu[x / 2] << 3) - f.uvOffset), v = Sat16((pv[x / 2] << 3) - f.uvOffset);
        const int16_t g = Sat16(MulHigh(u, f.ug) + MulHigh(v, f.vg));
        uint8_t *o = out + 4 * size_t(x);
        o[0] = Clamp8(Sat16(y + MulHigh(u, f.ub)));
        o[1] = Clamp8(Sat16(y + g));
        o[2] = Clamp8(Sat16(y + MulHigh(v, f.vr)));
        o[3] = 0xFF;
    }
}

void QuickPicture(const uint8_t *const src[4], const int srcStride[4], uint8_t *dst, int dstStride, int width,
                  int height, const QuickFactors &f)
{
    for (int y = 0; y < height; ++y)
        QuickRow(src[0] + ptrdiff_t(y) * srcStride[0], src[1] + ptrdiff_t(y >> 1) * srcStride[1],
                 src[2] + ptrdiff_t(y >> 1) * srcStride[2], dst + ptrdiff_t(y) * dstStride, width, f);
}

// Whether the quick conversion gives swscale's bytes for this source range: checked once per process, on
// a picture of every luma value against chroma values from end to end.
std::atomic<bool> g_quickChecked[2];

bool QuickMatchesSwscale(bool fullRange)
{
    static std::once_flag once[2];
    static bool matches[2] = {};
    std::call_once(once[fullRange], [fullRange] {
        struct Checked {
            bool range;
            ~Checked() { g_quickChecked[range] = true; }
        } checked{fullRange};
        if (!__builtin_cpu_supports("avx2"))
            return;
        constexpr int w = 512, h = 64;
        const AVPixelFormat fmt = fullRange ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUV420P;
        std::vector<uint8_t> luma(size_t(w) * h), cb(size_t(w / 2) * (h / 2)), cr(cb.size());
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                luma[size_t(y) * w + size_t(x)] = uint8_t(x + y * 7);
        for (int y = 0; y < h / 2; ++y)
            for (int x = 0; x < w / 2; ++x) {
                cb[size_t(y) * (w / 2) + size_t(x)] = uint8_t(x * 8 + y);
                cr[size_t(y) * (w / 2) + size_t(x)] = uint8_t(255 - x * 5 - y * 8);
            }
        const uint8_t *planes[4] = {luma.data(), cb.data(), cr.data(), nullptr};
        const int strides[4] = {w, w / 2, w / 2, 0};
        std::vector<uint8_t> ours(size_t(w) * h * 4), theirs(ours.size(), 1);
        SwsContext *s = MakeContext(fmt, w, h, AV_PIX_FMT_BGRA, w, h, 1);
        if (!s)
            return;
        uint8_t *out[4] = {theirs.data(), nullptr, nullptr, nullptr};
        const int outStride[4] = {w * 4, 0, 0, 0};
        const bool converted = sws_scale(s, planes, strides, 0, h, out, outStride) == h;
        sws_freeContext(s);
        QuickPicture(planes, strides, ours.data(), w * 4, w, h, FactorsFor(fullRange));
        matches[fullRange] = converted && ours == theirs;
    });
    return matches[fullRange];
}

// Whether a conversion goes the quick way: planar 4:2:0 of whole 16-pixel groups and an even number of
// rows (what swscale's quick path converts exactly) into BGRA of the same size.
bool QuickCandidate(AVPixelFormat src, int srcW, int srcH, AVPixelFormat dst, int dstW, int dstH)
{
    return (src == AV_PIX_FMT_YUV420P || src == AV_PIX_FMT_YUVJ420P) && dst == AV_PIX_FMT_BGRA && srcW == dstW &&
           srcH == dstH && srcW % 16 == 0 && srcH % 2 == 0;
}

bool QuickChecked(bool fullRange)
{
    return g_quickChecked[fullRange];
}

bool GoesQuick(AVPixelFormat src, int srcW, int srcH, AVPixelFormat dst, int dstW, int dstH)
{
    return QuickCandidate(src, srcW, srcH, dst, dstW, dstH) && QuickMatchesSwscale(src == AV_PIX_FMT_YUVJ420P);
}

} // namespace

void CVideoConverter::Ready(AVPixelFormat src, AVPixelFormat dst, int width, int height)
{
    GoesQuick(src, width, height, dst, width, height);
}

bool CVideoConverter::Readied(AVPixelFormat src, AVPixelFormat dst, int width, int height)
{
    return !QuickCandidate(src, width, height, dst, width, height) || QuickChecked(src == AV_PIX_FMT_YUVJ420P);
}

bool MapPicture(uint8_t *buffer, const PictureLayout &layout, uint8_t *data[4], int linesize[4])
{
    for (int i = 0; i < 4; ++i) {
        data[i] = nullptr;
        linesize[i] = 0;
    }
    const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(layout.format);
    if (!d || layout.width <= 0 || layout.height <= 0)
        return false;
    int stride = layout.stride > 0 ? layout.stride : NaturalStride(layout.format, layout.width);
    if (stride <= 0)
        return false;
    int planes = av_pix_fmt_count_planes(layout.format);
    uint8_t *p = buffer;
    for (int i = 0; i < planes; ++i) {
        int ls = PlaneStride(layout.format, stride, i);
        int rows = i == 0 ? layout.height : -((-layout.height) >> d->log2_chroma_h);
        if (d->flags & AV_PIX_FMT_FLAG_PAL)
            rows = layout.height;
        data[i] = p;
        linesize[i] = ls;
        p += static_cast<size_t>(ls) * rows;
    }
    if (layout.swapUV && planes == 3)
        std::swap(data[1], data[2]);
    if (layout.bottomUp && planes == 1) {
        data[0] += static_cast<size_t>(stride) * (layout.height - 1);
        linesize[0] = -stride;
    }
    return true;
}

void OffsetPlanes(AVPixelFormat fmt, uint8_t *data[4], const int linesize[4], int x, int y)
{
    const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(fmt);
    if (!d)
        return;
    int steps[4] = {};
    av_image_fill_max_pixsteps(steps, nullptr, d);
    for (int p = 0; p < 4 && data[p]; ++p) {
        bool chroma = (p == 1 || p == 2) && !(d->flags & AV_PIX_FMT_FLAG_RGB);
        int px = chroma ? (x >> d->log2_chroma_w) : x;
        int py = chroma ? (y >> d->log2_chroma_h) : y;
        data[p] += ptrdiff_t(py) * linesize[p] + ptrdiff_t(px) * steps[p];
    }
}

size_t PictureSize(const PictureLayout &layout)
{
    const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(layout.format);
    if (!d || layout.width <= 0 || layout.height <= 0)
        return 0;
    int stride = layout.stride > 0 ? layout.stride : NaturalStride(layout.format, layout.width);
    if (stride <= 0)
        return 0;
    size_t total = 0;
    int planes = av_pix_fmt_count_planes(layout.format);
    for (int i = 0; i < planes; ++i) {
        int rows = i == 0 ? layout.height : -((-layout.height) >> d->log2_chroma_h);
        total += static_cast<size_t>(PlaneStride(layout.format, stride, i)) * rows;
    }
    return total;
}

CVideoConverter::~CVideoConverter()
{
    KeepContext({m_srcFormat, m_dstFormat, m_srcW, m_srcH, m_dstW, m_dstH, m_threads}, m_sws.release());
}

HRESULT CVideoConverter::Convert(const AVFrame *src, uint8_t *dst, const PictureLayout &dstLayout)
{
    return Convert(src->data, src->linesize, static_cast<AVPixelFormat>(src->format), src->width, src->height, dst,
                   dstLayout);
}

HRESULT CVideoConverter::Convert(const uint8_t *src, const PictureLayout &srcLayout, uint8_t *dst,
                                 const PictureLayout &dstLayout)
{
    uint8_t *data[4];
    int linesize[4];
    if (!MapPicture(const_cast<uint8_t *>(src), srcLayout, data, linesize))
        return E_INVALIDARG;
    return Convert(data, linesize, srcLayout.format, srcLayout.width, srcLayout.height, dst, dstLayout);
}

HRESULT CVideoConverter::Convert(const uint8_t *const srcData[4], const int srcLinesize[4], AVPixelFormat srcFormat,
                                 int srcWidth, int srcHeight, uint8_t *dst, const PictureLayout &dstLayout)
{
    uint8_t *dd[4];
    int dl[4];
    if (!MapPicture(dst, dstLayout, dd, dl))
        return E_INVALIDARG;
    return Scale(srcData, srcLinesize, srcFormat, srcWidth, srcHeight, dd, dl, dstLayout.format, dstLayout.width,
                 dstLayout.height);
}

HRESULT CVideoConverter::Convert(const uint8_t *const srcData[4], const int srcLinesize[4], AVPixelFormat srcFormat,
                                 int srcWidth, int srcHeight, AVFrame *dst)
{
    return Scale(srcData, srcLinesize, srcFormat, srcWidth, srcHeight, dst->data, dst->linesize,
                 static_cast<AVPixelFormat>(dst->format), dst->width, dst->height);
}

HRESULT CVideoConverter::Scale(const uint8_t *const srcData[4], const int srcLinesize[4], AVPixelFormat srcFormat,
                               int srcWidth, int srcHeight, uint8_t *const dd[4], const int dl[4],
                               AVPixelFormat dstFormat, int dstWidth, int dstHeight)
{
    if (srcWidth <= 0 || srcHeight <= 0 || dstWidth <= 0 || dstHeight <= 0)
        return E_INVALIDARG;
    // swscale has no quick path from interleaved chroma into RGB: at 1080 lines its general path costs
    // about eight times the planar one. The chroma is laid out planar first (exact), then converted
    // quickly, with the same pixels the planar picture gives. Into planar 4:2:0 that is the whole
    // conversion (swscale's own crashes on some widths, 720 among them).
    if (SemiPlanarIntoRgb(srcFormat, srcWidth, srcHeight, dstFormat, dstWidth, dstHeight)) {
        const uint8_t *planes[4] = {};
        int strides[4] = {};
        Deinterleave(srcData, srcLinesize, srcFormat == AV_PIX_FMT_NV21, srcWidth, srcHeight, planes, strides);
        return Scale(planes, strides, AV_PIX_FMT_YUV420P, srcWidth, srcHeight, dd, dl, dstFormat, dstWidth,
                     dstHeight);
    }
    // The same pictures: a copy, row by row (either side may lie last row first).
    if (srcFormat == dstFormat && srcWidth == dstWidth && srcHeight == dstHeight && CopiesAsItIs(srcFormat)) {
        uint8_t *to[4] = {dd[0], dd[1], dd[2], dd[3]};
        int toLines[4] = {dl[0], dl[1], dl[2], dl[3]};
        const uint8_t *from[4] = {srcData[0], srcData[1], srcData[2], srcData[3]};
        av_image_copy(to, toLines, from, srcLinesize, srcFormat, srcWidth, srcHeight);
        return S_OK;
    }
    PictureLayout dstLayout{dstFormat, dstWidth, dstHeight};

    if ((!m_sws && !m_quick) || srcFormat != m_srcFormat || srcWidth != m_srcW || srcHeight != m_srcH ||
        dstLayout.format != m_dstFormat || dstLayout.width != m_dstW || dstLayout.height != m_dstH) {
        KeepContext({m_srcFormat, m_dstFormat, m_srcW, m_srcH, m_dstW, m_dstH, m_threads}, m_sws.release());
        m_bands.clear();
        m_bandTop.clear();
        m_banded = false;
        // The quick conversion needs no swscale context, which for a large picture takes longer to make than
        // a conversion.
        m_quick = GoesQuick(srcFormat, srcWidth, srcHeight, dstLayout.format, dstLayout.width, dstLayout.height);
        if (!m_quick) {
            const ContextKey key{srcFormat, dstLayout.format, srcWidth, srcHeight, dstLayout.width,
                                 dstLayout.height, m_threads};
            SwsContext *kept = TakeKeptContext(key);
            m_sws.reset(kept ? kept
                             : MakeContext(srcFormat, srcWidth, srcHeight, dstLayout.format, dstLayout.width,
                                           dstLayout.height, m_threads));
            if (!m_sws)
                return E_FAIL;
        }
        // Slow conversions of large pictures whose rows convert apart are done in bands of whole 16-row
        // groups, side by side. A quick one is done in one piece: handing bands to threads that wait for a
        // busy machine's cores costs more than it saves.
        const int cores = AvailableProcessors();
        const int count = !m_quick && SlowConversion(srcFormat, srcWidth, srcHeight)
                              ? std::min({4, cores / 2, srcHeight / 128})
                              : 1;
        if (count > 1 && RowsIndependent(srcFormat, srcWidth, srcHeight, dstLayout.format, dstLayout.width,
                                         dstLayout.height)) {
            const int step = (srcHeight / count + 15) / 16 * 16;
            for (int top = 0; top < srcHeight; top += step) {
                const int rows = std::min(step, srcHeight - top);
                m_bands.emplace_back(MakeContext(srcFormat, srcWidth, rows, dstLayout.format, dstLayout.width, rows, 1));
                m_bandTop.push_back(top);
                if (!m_bands.back())
                    return E_FAIL;
            }
            m_bandTop.push_back(srcHeight);
            m_banded = m_bands.size() > 1;
        }
        m_srcFormat = srcFormat;
        m_srcW = srcWidth;
        m_srcH = srcHeight;
        m_dstFormat = dstLayout.format;
        m_dstW = dstLayout.width;
        m_dstH = dstLayout.height;
    }
    // swscale misplaces columns when it writes rows stored last-first (some widths, and any scaling):
    // convert top-down into a scratch picture, then lay its rows down in reverse.
    if (dl[0] < 0 && av_pix_fmt_count_planes(dstFormat) == 1) {
        const int stride = -dl[0];
        // Without scaling, the source read last row first and written top-down gives the same pixels
        // when each output row comes from its own source row, or from an even pair sharing a chroma row
        // (4:2:0 into RGB, converted two rows at a time): no scratch picture and no second copy.
        if (FlipsExactly(srcFormat, srcWidth, srcHeight, dstFormat, dstWidth, dstHeight)) {
            const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(srcFormat);
            const uint8_t *fd[4] = {};
            int fl[4] = {};
            for (int p = 0; p < 4 && srcData[p]; ++p) {
                const bool chroma = (p == 1 || p == 2) && !(d->flags & AV_PIX_FMT_FLAG_RGB);
                const int rows = chroma ? -((-srcHeight) >> d->log2_chroma_h) : srcHeight;
                fd[p] = srcData[p] + ptrdiff_t(srcLinesize[p]) * (rows - 1);
                fl[p] = -srcLinesize[p];
            }
            uint8_t *td[4] = {dd[0] + ptrdiff_t(dl[0]) * (dstHeight - 1), nullptr, nullptr, nullptr};
            int tl[4] = {stride, 0, 0, 0};
            return ScaleRows(fd, fl, td, tl);
        }
        m_scratch.resize(size_t(stride) * size_t(dstHeight));
        uint8_t *td[4] = {m_scratch.data(), nullptr, nullptr, nullptr};
        int tl[4] = {stride, 0, 0, 0};
        if (FAILED(ScaleRows(srcData, srcLinesize, td, tl)))
            return E_FAIL;
        for (int y = 0; y < dstHeight; ++y)
            std::memcpy(dd[0] + ptrdiff_t(y) * dl[0], m_scratch.data() + size_t(y) * size_t(stride), size_t(stride));
        return S_OK;
    }
    return ScaleRows(srcData, srcLinesize, dd, dl);
}

void CVideoConverter::Deinterleave(const uint8_t *const src[4], const int srcStride[4], bool vFirst, int width,
                                   int height, const uint8_t *planes[4], int strides[4])
{
    const int cw = (width + 1) / 2, ch = (height + 1) / 2;
    m_chroma.resize(size_t(cw) * size_t(ch) * 2);
    uint8_t *u = m_chroma.data(), *v = u + size_t(cw) * size_t(ch);
    for (int y = 0; y < ch; ++y) {
        const uint8_t *in = src[1] + ptrdiff_t(y) * srcStride[1];
        uint8_t *ou = u + size_t(y) * size_t(cw), *ov = v + size_t(y) * size_t(cw);
        if (vFirst)
            std::swap(ou, ov);
        for (int x = 0; x < cw; ++x) {
            ou[x] = in[2 * x];
            ov[x] = in[2 * x + 1];
        }
    }
    planes[0] = src[0];
    strides[0] = srcStride[0];
    planes[1] = u;
    planes[2] = v;
    strides[1] = strides[2] = cw;
    planes[3] = nullptr;
    strides[3] = 0;
}

HRESULT CVideoConverter::ScaleRows(const uint8_t *const src[4], const int srcStride[4], uint8_t *const dst[4],
                                   const int dstStride[4])
{
    if (m_quick) {
        QuickPicture(src, srcStride, dst[0], dstStride[0], m_srcW, m_srcH,
                     FactorsFor(m_srcFormat == AV_PIX_FMT_YUVJ420P));
        return S_OK;
    }
    if (!m_banded)
        return sws_scale(m_sws.get(), src, srcStride, 0, m_srcH, dst, dstStride) > 0 ? S_OK : E_FAIL;
    auto band = [&](size_t i) {
        const int top = m_bandTop[i], rows = m_bandTop[i + 1] - top;
        const uint8_t *s[4];
        const uint8_t *d[4];
        DownRows(m_srcFormat, src, srcStride, top, s);
        DownRows(m_dstFormat, dst, dstStride, top, d);
        uint8_t *dw[4] = {const_cast<uint8_t *>(d[0]), const_cast<uint8_t *>(d[1]), const_cast<uint8_t *>(d[2]),
                          const_cast<uint8_t *>(d[3])};
        return sws_scale(m_bands[i].get(), s, srcStride, 0, rows, dw, dstStride) > 0;
    };
    std::vector<std::future<bool>> others;
    for (size_t i = 1; i < m_bands.size(); ++i)
        others.push_back(std::async(std::launch::async, band, i));
    bool ok = band(0);
    for (auto &f : others)
        ok = f.get() && ok;
    return ok ? S_OK : E_FAIL;
}

} // namespace vokt::codecs

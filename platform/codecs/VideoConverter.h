#pragma once
// Picture conversion (pixel format, size, row order) with swscale, between decoded frames and the
// byte layouts of graph samples.
#include <cstdint>
#include <vector>

#include "platform/Types.h"
#include "platform/codecs/FfmpegUtil.h"

namespace vokt::codecs
{

// How one picture lies in a sample buffer.
struct PictureLayout {
    AVPixelFormat format = AV_PIX_FMT_NONE;
    int width = 0;         // visible pixels
    int height = 0;        // visible rows
    int stride = 0;        // bytes per row of the first plane; 0 = the format's natural stride for width
    bool bottomUp = false; // packed RGB stored last row first (a positive bitmap height)
    bool swapUV = false;   // planar 4:2:0 with V before U (YV12)
};

// Natural stride in bytes of the first plane (packed RGB rows padded to 4 bytes, as bitmaps are).
int NaturalStride(AVPixelFormat fmt, int width);
// Bytes one picture occupies with the given layout; 0 for an unknown format.
size_t PictureSize(const PictureLayout &layout);
// Plane pointers and line sizes of a picture in a buffer (negative line size for bottom-up rows).
bool MapPicture(uint8_t *buffer, const PictureLayout &layout, uint8_t *data[4], int linesize[4]);
// Moves mapped plane pointers to the pixel (x, y) of the picture (x, y even for subsampled formats).
void OffsetPlanes(AVPixelFormat fmt, uint8_t *data[4], const int linesize[4], int x, int y);

class CVideoConverter
{
public:
    CVideoConverter() = default;
    ~CVideoConverter();
    CVideoConverter(const CVideoConverter &) = delete;
    CVideoConverter &operator=(const CVideoConverter &) = delete;

    // Converts a decoded frame into a buffer (scales when the sizes differ).
    HRESULT Convert(const AVFrame *src, uint8_t *dst, const PictureLayout &dstLayout);
    // Converts one buffer into another.
    HRESULT Convert(const uint8_t *src, const PictureLayout &srcLayout, uint8_t *dst, const PictureLayout &dstLayout);
    // Converts planes into a buffer.
    HRESULT Convert(const uint8_t *const srcData[4], const int srcLinesize[4], AVPixelFormat srcFormat, int srcWidth,
                    int srcHeight, uint8_t *dst, const PictureLayout &dstLayout);

    // Converts planes into a frame's own planes (its format and size).
    HRESULT Convert(const uint8_t *const srcData[4], const int srcLinesize[4], AVPixelFormat srcFormat, int srcWidth,
                    int srcHeight, AVFrame *dst);

    // Plane to plane, any formats and sizes (the destination may be a part of a larger picture).
    HRESULT Scale(const uint8_t *const srcData[4], const int srcLinesize[4], AVPixelFormat srcFormat, int srcWidth,
                  int srcHeight, uint8_t *const dstData[4], const int dstLinesize[4], AVPixelFormat dstFormat,
                  int dstWidth, int dstHeight);

    // Does now what the first conversion of src into dst pictures of that size would do once per process
    // (the quick conversion's check), so that the first picture does not wait for it; whether that is
    // done. Any thread.
    static void Ready(AVPixelFormat src, AVPixelFormat dst, int width, int height);
    static bool Readied(AVPixelFormat src, AVPixelFormat dst, int width, int height);

    // Threads swscale may use for one picture; set before the first conversion.
    void SetThreads(int threads) { m_threads = threads; }

private:
    // Converts with the current set-up, in bands of rows side by side when every output row comes from
    // its own source rows (the result is the same as in one piece).
    HRESULT ScaleRows(const uint8_t *const src[4], const int srcStride[4], uint8_t *const dst[4],
                      const int dstStride[4]);
    // The interleaved chroma of NV12 (NV21 when vFirst) as two planes in m_chroma; the luma stays where
    // it is.
    void Deinterleave(const uint8_t *const src[4], const int srcStride[4], bool vFirst, int width, int height,
                      const uint8_t *planes[4], int strides[4]);

    SwsPtr m_sws;
    bool m_banded = false;
    bool m_quick = false; // 4:2:0 into BGRA by our own code, with swscale's bytes
    std::vector<SwsPtr> m_bands; // one context per band, for the band's rows
    std::vector<int> m_bandTop;  // first row of each band, and the height at the end
    AVPixelFormat m_srcFormat = AV_PIX_FMT_NONE, m_dstFormat = AV_PIX_FMT_NONE;
    int m_srcW = 0, m_srcH = 0, m_dstW = 0, m_dstH = 0;
    int m_threads = 1;
    std::vector<uint8_t> m_scratch;
    std::vector<uint8_t> m_chroma; // planar chroma of a semi-planar source
};

} // namespace vokt::codecs

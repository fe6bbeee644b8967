#pragma once
// A 4:2:0 picture scaled (bilinear) and converted to BGRA in one pass, shown row by shown row: each row's
// luma and chroma are filtered straight from the picture's rows and converted while they are in the cache,
// where swscale filtered every source row across, then down into planes of the shown size, which were then
// converted. The filters place the samples as swscale's planar scaling to 4:2:2 (4:4:4 at odd widths) places
// them (at the picture's own size, as its conversion without scaling repeats the chroma rows), so the picture
// stays within a few levels of its one-step SWS_BILINEAR conversion to BGRA.
#include <cstdint>
#include <vector>

namespace vokt::render
{

// One direction of a scaling: output i is the sum of `count[i]` samples from `first[i]` on, weighted by
// `coeff[i * stride + k]`; the weights of an output sum to the `one` they were made for. An output of one
// sample (count 1) keeps its weight only when `one` fits 16 bits.
struct ScaleTaps {
    int stride = 0; // weights kept per output: the widest output's, rounded up to `align`
    std::vector<int> first, count;
    std::vector<int16_t> coeff;
};

// Bilinear (tent) weights from `srcN` samples to `dstN`: output i's centre lies at (i + dstPos / 256) * step -
// srcPos / 256 source samples, step being srcN / dstN in 16.16, and the tent reaches one step either side
// (one sample when enlarging). Samples past either edge count as the edge sample. As swscale, a step within
// 10 / 65536 of 1 with the same positions keeps every sample as it is.
ScaleTaps BilinearTaps(int srcN, int dstN, int srcPos, int dstPos, int one, int align);

// For a direction whose outputs have at most two weights: per four outputs a byte shuffle of 16 (each
// output's two samples from eight loaded at the four's first), per output its two weights.
struct TwoWeights {
    std::vector<uint8_t> masks;
    std::vector<int16_t> coeff;
};

class CBilinearToBgra
{
public:
    // For pictures of srcW x srcH (4:2:0) shown at dstW x dstH; false when the sizes are too small to
    // filter. `vectors`: the processor's vector loops where it has them (off: the plain loops, which give
    // the same bytes).
    bool Init(int srcW, int srcH, int dstW, int dstH, bool vectors = true);
    // The picture's three planes into dstH rows of dstW pixels, `stride` bytes apart; nothing is written
    // past a row's pixels.
    void Scale(const uint8_t *const planes[3], const int strides[3], uint8_t *dst, int stride);

private:
    void Vertical(const uint8_t *plane, int pitch, const ScaleTaps &taps, int row, int width, int16_t *out);
    void Horizontal(const int16_t *in, const ScaleTaps &taps, const std::vector<uint8_t> &pairMask,
                    const TwoWeights &twos, int width, uint8_t *out) const;

    int m_srcW = 0, m_srcH = 0, m_dstW = 0, m_dstH = 0, m_chromaW = 0;
    bool m_vectors = true;
    bool m_lastChromaAgain = false; // the last row takes the chroma of the row above it
    ScaleTaps m_lumaH, m_lumaV, m_chromaH, m_chromaV;
    std::vector<uint8_t> m_lumaPairs, m_chromaPairs; // the vector loop's shuffles across, where it can take pairs
    TwoWeights m_lumaTwos, m_chromaTwos;             // and where every output has at most two weights
    // Per shown row: the source rows filtered down (in 1/128 levels), then across (8 bits).
    std::vector<int16_t> m_down;
    std::vector<const uint8_t *> m_rows; // the source rows of the one filtered down
    std::vector<uint8_t> m_y, m_u, m_v;
};

} // namespace vokt::render

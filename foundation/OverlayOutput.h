#pragma once
// The output side every transparent-overlay filter shares: bottom-up ARGB32 frames of the output size.
#include <atomic>
#include <climits>

#include "foundation/BurnInCanvas.h"
#include "foundation/PictureOutput.h"
#include "foundation/SoundPlacement.h"
#include "platform/graph/FormatBlocks.h"
#include "platform/graph/TransformFilter.h"

// Accepts ARGB32 video at least `width` wide and exactly `height` high (either row order).
HRESULT CheckOverlayOutputType(const CMediaType* out, int width, int height);
// The one output type offered: ARGB32 of width x height at the frame duration.
void MakeOverlayOutputType(int width, int height, REFERENCE_TIME frameDuration, CMediaType* pmt);
// Four buffers of one frame of the connected type.
HRESULT DecideOverlayBuffers(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* props, const BITMAPINFOHEADER& b);
// The texts of an overlay frame: the text grey into the colour canvas; the opacity into the mask canvas,
// as boxes behind the texts with the background flag, else as the texts at the outline offsets and once
// in place (so thin strokes the offset copies miss are as opaque as their outline).
void DrawOverlayTexts(CBurnInCanvas& colour, CBurnInCanvas& mask, const std::vector<BurnInText>& texts,
                      const CGlyphSet& glyphs, int textLevel, uint8_t opacity, bool background, int margin,
                      int outlineOffset);

// The transform every overlay filter derives from: offers, checks and buffers the one ARGB32 output type
// of the size and frame duration its owner sets, and turns one input sample into one output frame, dropping
// (and counting) samples whose time runs backwards and leaving the frames past the scene window blank. A
// stream that ends before a frame went on fails the run (foundation/PictureOutput.h).
class COverlayTransformFilter : public CPictureOutputFilter<CTransformFilter>, public CPictureStartMark {
public:
    using CPictureOutputFilter::CPictureOutputFilter;

    int32_t OutputWidth() const { return m_outputWidth; }
    int32_t OutputHeight() const { return m_outputHeight; }
    REFERENCE_TIME FrameDuration() const { return m_frameDuration; }
    int64_t SkippedFrameCount() const { return m_skipped.load(std::memory_order_relaxed); }

    HRESULT CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut) override;
    HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* props) override;
    HRESULT GetMediaType(int position, CMediaType* pmt) override;
    HRESULT SetMediaType(PIN_DIRECTION direction, const CMediaType* pmt) override;
    // Streaming thread: says the pictures ended.
    HRESULT EndOfStream() override;

protected:
    // One sample's input bytes and the buffer of its output frame.
    struct OverlayFrame {
        BYTE* data = nullptr;
        long length = 0;
        BYTE* out = nullptr;
        long bytes = 0; // a whole frame of the output size
    };
    // E_POINTER without either buffer, E_FAIL for an output buffer smaller than a frame.
    HRESULT OpenFrame(IMediaSample* in, IMediaSample* out, OverlayFrame* frame) const;
    // Remembers the size of the source pictures; returns the pixel aspect `a` corrected for them drawn at
    // the layout size (as it is while either source size is 0).
    PixelAspect AdoptSourceSize(PixelAspect a, int32_t width, int32_t height, int32_t layoutWidth,
                                int32_t layoutHeight);
    // A sample that starts before the one before it is counted and dropped (true).
    bool DropIfBackwards(REFERENCE_TIME start);
    // Stamps the output as the whole sync frame [start, end) (the first marks where the pictures start). Past the scene window the frame is left
    // wholly transparent (true).
    bool StampFrame(IMediaSample* out, const OverlayFrame& frame, REFERENCE_TIME start, REFERENCE_TIME end,
                    bool sceneOn, uint32_t sceneFrames) const;

    REFERENCE_TIME m_frameDuration = 333666;
    int32_t m_outputWidth = 0, m_outputHeight = 0;
    int32_t m_sourceWidth = 0, m_sourceHeight = 0;
    VIDEOINFOHEADER m_outputHeader{};
    // Per stream.
    int64_t m_frameCounter = -1;
    REFERENCE_TIME m_lastStart = INT64_MIN;
    std::atomic<int64_t> m_skipped{0};
};

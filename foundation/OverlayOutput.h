#pragma once
// The output side every transparent-overlay filter shares: bottom-up ARGB32 frames of the output size.
#include "platform/graph/FormatBlocks.h"
#include "platform/graph/TransformFilter.h"

// Accepts ARGB32 video at least `width` wide and exactly `height` high (either row order).
HRESULT CheckOverlayOutputType(const CMediaType* out, int width, int height);
// The one output type offered: ARGB32 of width x height at the frame duration.
void MakeOverlayOutputType(int width, int height, REFERENCE_TIME frameDuration, CMediaType* pmt);
// Four buffers of one frame of the connected type.
HRESULT DecideOverlayBuffers(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* props, const BITMAPINFOHEADER& b);

// The transform every overlay filter derives from: offers, checks and buffers the one ARGB32 output type
// of the size and frame duration its owner sets.
class COverlayTransformFilter : public CTransformFilter {
public:
    using CTransformFilter::CTransformFilter;

    int32_t OutputWidth() const { return m_outputWidth; }
    int32_t OutputHeight() const { return m_outputHeight; }
    REFERENCE_TIME FrameDuration() const { return m_frameDuration; }

    HRESULT CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut) override;
    HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* props) override;
    HRESULT GetMediaType(int position, CMediaType* pmt) override;
    HRESULT SetMediaType(PIN_DIRECTION direction, const CMediaType* pmt) override;

protected:
    REFERENCE_TIME m_frameDuration = 333666;
    int32_t m_outputWidth = 0, m_outputHeight = 0;
    VIDEOINFOHEADER m_outputHeader{};
};

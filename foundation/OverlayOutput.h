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

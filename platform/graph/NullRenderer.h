#pragma once
// "Null Renderer": takes any stream and discards it. Without a clock it never waits.
#include "platform/graph/BaseRenderer.h"

class CNullRenderer : public CBaseRenderer {
public:
    explicit CNullRenderer(HRESULT* phr = nullptr);
    HRESULT CheckMediaType(const CMediaType* pmt) override;
    // Streaming thread.
    HRESULT DoRenderSample(IMediaSample*) override { return S_OK; }
};

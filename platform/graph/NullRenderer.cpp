/*
 * Sets up the renderer and accepts any media type except null.
 */
#include "platform/graph/NullRenderer.h"

CNullRenderer::CNullRenderer(HRESULT* phr) : CBaseRenderer(CLSID_NullRenderer, "Null Renderer", nullptr, phr) {}

HRESULT CNullRenderer::CheckMediaType(const CMediaType* pmt) { return pmt ? S_OK : E_POINTER; }

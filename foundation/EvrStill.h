#pragma once
// The frame on screen from an enhanced renderer, for Save Image and Copy Image.
#include "platform/render/RendererInterfaces.h"

// When the renderer keeps the picture's shape, its destination becomes `picture` (the frame's own shape
// inside the window) and the frame fills it whole, as decoded, for the grab; then the renderer gets
// `shown` and its mode back. The header's size is set first. E_FAIL without a renderer.
HRESULT GrabEvrStill(IMFVideoDisplayControl* display, const RECT& picture, const RECT& shown, BITMAPINFOHEADER* header,
                     BYTE** bits);

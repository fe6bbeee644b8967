#pragma once
// The frame on screen from a video renderer, for Save Image and Copy Image.
#include <chrono>
#include <functional>

#include "platform/graph/GraphInterfaces.h"
#include "platform/render/RendererInterfaces.h"

// When the renderer keeps the picture's shape, its destination becomes `picture` (the frame's own shape
// inside the window) and the frame fills it whole, as decoded, for the grab; then the renderer gets
// `shown` and its mode back. The header's size is set first. E_FAIL without a renderer. *time is the
// renderer's time stamp of the picture (within its segment) when asked for.
HRESULT GrabEvrStill(IMFVideoDisplayControl* display, const RECT& picture, const RECT& shown, BITMAPINFOHEADER* header,
                     BYTE** bits, LONGLONG* time = nullptr);

// The picture on screen as `grab` takes it into *image (a task-memory block), with the media position of
// that very picture (segment start + its time) as the renderer reports it. A renderer flushed by a seek
// shows the old picture until the new position's picture arrives: that one is waited for (at most
// `wait`), so the still is the picture the seek put on screen. A picture that changed during the grab is
// grabbed again. *known is false when the renderer told no position; *image is then still the grab.
HRESULT GrabShownPicture(IBaseFilter* renderer, BYTE** image, const std::function<HRESULT()>& grab,
                         REFERENCE_TIME* position, bool* known,
                         std::chrono::milliseconds wait = std::chrono::milliseconds(3000));

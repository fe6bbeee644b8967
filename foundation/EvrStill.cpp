#include "foundation/EvrStill.h"

HRESULT GrabEvrStill(IMFVideoDisplayControl* display, const RECT& picture, const RECT& shown, BITMAPINFOHEADER* header,
                     BYTE** bits)
{
    if (!header || !bits) return E_POINTER;
    if (!display) return E_FAIL;
    DWORD mode = MFVideoARMode_None;
    const bool fit = SUCCEEDED(display->GetAspectRatioMode(&mode)) && mode != MFVideoARMode_None;
    if (fit) {
        display->SetVideoPosition(nullptr, &picture);
        // The display shape kept inside a rectangle of the frame's shape would put bars into an
        // anamorphic frame, or a 1088-line one: the still is the frame itself.
        display->SetAspectRatioMode(MFVideoARMode_None);
    }
    header->biSize = 40;
    DWORD size = 0;
    LONGLONG time = 0;
    const HRESULT hr = display->GetCurrentImage(header, bits, &size, &time);
    if (fit) {
        display->SetAspectRatioMode(mode);
        display->SetVideoPosition(nullptr, &shown);
    }
    return hr;
}

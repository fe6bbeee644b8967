#include "foundation/EvrStill.h"

#include <thread>

HRESULT GrabEvrStill(IMFVideoDisplayControl* display, const RECT& picture, const RECT& shown, BITMAPINFOHEADER* header,
                     BYTE** bits, LONGLONG* time)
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
    LONGLONG stamp = 0;
    const HRESULT hr = display->GetCurrentImage(header, bits, &size, &stamp);
    if (fit) {
        display->SetAspectRatioMode(mode);
        display->SetVideoPosition(nullptr, &shown);
    }
    if (time) *time = stamp;
    return hr;
}

HRESULT GrabShownPicture(IBaseFilter* renderer, BYTE** image, const std::function<HRESULT()>& grab,
                         REFERENCE_TIME* position, bool* known, std::chrono::milliseconds wait)
{
    if (!image || !position || !known) return E_POINTER;
    *known = false;
    *position = 0;
    const auto seeking = ComPtr<IBaseFilter>(renderer).As<IMediaSeeking>();
    auto where = [&](LONGLONG* p) { return seeking && seeking->GetCurrentPosition(p) == S_OK; };
    const auto deadline = std::chrono::steady_clock::now() + wait;
    LONGLONG before = 0;
    while (!where(&before) && seeking && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (int attempt = 0;; ++attempt) {
        const bool told = where(&before);
        const HRESULT hr = grab();
        if (FAILED(hr) || !told) return hr;
        LONGLONG after = 0;
        if (where(&after) && after == before) {
            *position = before;
            *known = true;
            return hr;
        }
        // A picture presented during the grab (while playing): the grab may be either one.
        if (attempt == 4) return hr;
        if (*image) CoTaskMemFree(*image);
        *image = nullptr;
    }
}

#pragma once
// The control faces of the video renderers: windowless control, the enhanced renderer's display
// control, and the windowed renderer's video window and basic video. A window is a QObject (a QWidget
// in practice); the renderer draws into a child widget of it.
#include <cstdlib>

#include "platform/Guid.h"
#include "platform/RefCounted.h"
#include "platform/Types.h"
#include "platform/WindowMessages.h"
#include "platform/graph/FormatBlocks.h"
#include "platform/graph/GraphInterfaces.h"

// A device context. Drawing happens in the renderer's own widget, so the value is not looked at.
using HDC = void *;

struct SIZE {
    LONG cx = 0, cy = 0;
    friend bool operator==(const SIZE &, const SIZE &) = default;
};

// Task memory: blocks handed to callers who free them with CoTaskMemFree.
inline void *CoTaskMemAlloc(size_t n)
{
    return std::malloc(n ? n : 1);
}
inline void CoTaskMemFree(void *p)
{
    std::free(p);
}

// The renderer kinds of the options ("Renderer").
enum RendererKind : int {
    RendererKind_Vmr7Windowless = 1,
    RendererKind_Vmr9Windowless = 2,
    RendererKind_Vmr7Windowed = 3,
    RendererKind_Vmr9Windowed = 4,
    RendererKind_Evr = 5,
};

// ---- Mixing renderer set-up ------------------------------------------------------------------------
enum VMRMode : DWORD { VMRMode_Windowed = 0x1, VMRMode_Windowless = 0x2, VMRMode_Renderless = 0x4 };
constexpr DWORD VMR9Mode_Windowed = 0x1;
constexpr DWORD VMR9Mode_Windowless = 0x2;
constexpr DWORD VMR9Mode_Renderless = 0x4;
constexpr DWORD VMR_ARMODE_NONE = 0;
constexpr DWORD VMR_ARMODE_LETTER_BOX = 1;
constexpr DWORD VMR9ARMode_None = 0;
constexpr DWORD VMR9ARMode_LetterBox = 1;

struct IVMRFilterConfig : public virtual IUnknown {
    // Windowed or windowless; VFW_E_WRONG_STATE once the input is connected.
    virtual HRESULT SetRenderingMode(DWORD mode) = 0;
    virtual HRESULT GetRenderingMode(DWORD *mode) = 0;
    virtual HRESULT SetNumberOfStreams(DWORD streams) = 0;
    virtual HRESULT GetNumberOfStreams(DWORD *streams) = 0;
};
struct IVMRFilterConfig9 : public virtual IUnknown {
    virtual HRESULT SetRenderingMode(DWORD mode) = 0;
    virtual HRESULT GetRenderingMode(DWORD *mode) = 0;
    virtual HRESULT SetNumberOfStreams(DWORD streams) = 0;
    virtual HRESULT GetNumberOfStreams(DWORD *streams) = 0;
};

// Windowless control (the same for the 7 and 9 renderers).
struct IVMRWindowlessControl : public virtual IUnknown {
    virtual HRESULT GetNativeVideoSize(LONG *width, LONG *height, LONG *arWidth, LONG *arHeight) = 0;
    // Null src: the whole picture; dst in the clipping window's coordinates.
    virtual HRESULT SetVideoPosition(const RECT *src, const RECT *dst) = 0;
    virtual HRESULT GetVideoPosition(RECT *src, RECT *dst) = 0;
    virtual HRESULT GetAspectRatioMode(DWORD *mode) = 0;
    virtual HRESULT SetAspectRatioMode(DWORD mode) = 0;
    virtual HRESULT SetVideoClippingWindow(HWND hwnd) = 0;
    virtual HRESULT RepaintVideo(HWND hwnd, HDC hdc) = 0;
    virtual HRESULT DisplayModeChanged() = 0;
    // A packed DIB (40-byte header, then the bottom-up 32-bit bits) in task memory.
    virtual HRESULT GetCurrentImage(BYTE **dib) = 0;
};
struct IVMRWindowlessControl9 : public virtual IUnknown {
    virtual HRESULT GetNativeVideoSize(LONG *width, LONG *height, LONG *arWidth, LONG *arHeight) = 0;
    virtual HRESULT SetVideoPosition(const RECT *src, const RECT *dst) = 0;
    virtual HRESULT GetVideoPosition(RECT *src, RECT *dst) = 0;
    virtual HRESULT GetAspectRatioMode(DWORD *mode) = 0;
    virtual HRESULT SetAspectRatioMode(DWORD mode) = 0;
    virtual HRESULT SetVideoClippingWindow(HWND hwnd) = 0;
    virtual HRESULT RepaintVideo(HWND hwnd, HDC hdc) = 0;
    virtual HRESULT DisplayModeChanged() = 0;
    virtual HRESULT GetCurrentImage(BYTE **dib) = 0;
};

struct IVMRAspectRatioControl : public virtual IUnknown {
    virtual HRESULT GetAspectRatioMode(DWORD *mode) = 0;
    virtual HRESULT SetAspectRatioMode(DWORD mode) = 0;
};
struct IVMRAspectRatioControl9 : public virtual IUnknown {
    virtual HRESULT GetAspectRatioMode(DWORD *mode) = 0;
    virtual HRESULT SetAspectRatioMode(DWORD mode) = 0;
};

// Deinterlacing of the mixing renderers: the picture is shown as decoded, so only the mode is kept.
struct IVMRDeinterlaceControl : public virtual IUnknown {
    virtual HRESULT SetDeinterlaceMode(DWORD streamId, const GUID *mode) = 0;
    virtual HRESULT GetDeinterlaceMode(DWORD streamId, GUID *mode) = 0;
};
struct IVMRDeinterlaceControl9 : public virtual IUnknown {
    virtual HRESULT SetDeinterlaceMode(DWORD streamId, const GUID *mode) = 0;
    virtual HRESULT GetDeinterlaceMode(DWORD streamId, GUID *mode) = 0;
};

// ---- Enhanced renderer -----------------------------------------------------------------------------
struct MFVideoNormalizedRect {
    float left = 0, top = 0, right = 1, bottom = 1;
};
constexpr DWORD MFVideoARMode_None = 0;
constexpr DWORD MFVideoARMode_PreservePicture = 1;
inline constexpr GUID MR_VIDEO_RENDER_SERVICE =
    MakeGuid(0x1092A86C, 0xAB1A, 0x459A, 0xA3, 0x36, 0x83, 0x1F, 0xBC, 0x4D, 0x11, 0xFF);

struct IMFVideoDisplayControl : public virtual IUnknown {
    virtual HRESULT GetNativeVideoSize(SIZE *native, SIZE *aspect) = 0;
    virtual HRESULT SetVideoWindow(HWND hwnd) = 0;
    virtual HRESULT GetVideoWindow(HWND *hwnd) = 0;
    // Null src: the whole picture; null dst keeps the destination.
    virtual HRESULT SetVideoPosition(const MFVideoNormalizedRect *src, const RECT *dst) = 0;
    virtual HRESULT GetVideoPosition(MFVideoNormalizedRect *src, RECT *dst) = 0;
    virtual HRESULT SetAspectRatioMode(DWORD mode) = 0;
    virtual HRESULT GetAspectRatioMode(DWORD *mode) = 0;
    virtual HRESULT RepaintVideo() = 0;
    // bih->biSize must be 40 on entry; *bits is a task-memory block of *size bytes (bottom-up 32-bit),
    // *timeStamp the picture's stream time.
    virtual HRESULT GetCurrentImage(BITMAPINFOHEADER *bih, BYTE **bits, DWORD *size, LONGLONG *timeStamp) = 0;
};

struct IMFGetService : public virtual IUnknown {
    // MR_VIDEO_RENDER_SERVICE gives the display control; anything else E_NOINTERFACE (MF_E_UNSUPPORTED_SERVICE).
    virtual HRESULT GetService(REFGUID service, ComPtr<IMFVideoDisplayControl> *out) = 0;
};

// ---- Windowed renderer -----------------------------------------------------------------------------
constexpr long OATRUE = -1;
constexpr long OAFALSE = 0;
constexpr long WS_CHILD = 0x40000000;
constexpr long WS_CLIPSIBLINGS = 0x04000000;
constexpr long WS_CLIPCHILDREN = 0x02000000;
constexpr long WS_VISIBLE = 0x10000000;
constexpr long WS_OVERLAPPEDWINDOW = 0x00CF0000;

struct IVideoWindow : public virtual IUnknown {
    virtual HRESULT put_Caption(const QString &caption) = 0;
    virtual HRESULT put_WindowStyle(long style) = 0;
    virtual HRESULT get_WindowStyle(long *style) = 0;
    virtual HRESULT put_AutoShow(long autoShow) = 0;
    virtual HRESULT get_AutoShow(long *autoShow) = 0;
    virtual HRESULT put_Visible(long visible) = 0;
    virtual HRESULT get_Visible(long *visible) = 0;
    // The renderer's window becomes a child of the owner (null: a window of its own again).
    virtual HRESULT put_Owner(OAHWND owner) = 0;
    virtual HRESULT get_Owner(OAHWND *owner) = 0;
    // Where mouse and key messages go (kept; the widget forwards nothing on its own).
    virtual HRESULT put_MessageDrain(OAHWND drain) = 0;
    virtual HRESULT get_MessageDrain(OAHWND *drain) = 0;
    virtual HRESULT SetWindowPosition(long left, long top, long width, long height) = 0;
    virtual HRESULT GetWindowPosition(long *left, long *top, long *width, long *height) = 0;
    // The owner forwards messages the window should see (moves, palette and display changes).
    virtual HRESULT NotifyOwnerMessage(OAHWND hwnd, long msg, LONG_PTR wParam, LONG_PTR lParam) = 0;
};

struct IBasicVideo : public virtual IUnknown {
    virtual HRESULT GetVideoSize(long *width, long *height) = 0;
    virtual HRESULT get_AvgTimePerFrame(REFERENCE_TIME *t) = 0;
    virtual HRESULT SetSourcePosition(long left, long top, long width, long height) = 0;
    virtual HRESULT GetSourcePosition(long *left, long *top, long *width, long *height) = 0;
    virtual HRESULT SetDefaultSourcePosition() = 0;
    virtual HRESULT SetDestinationPosition(long left, long top, long width, long height) = 0;
    virtual HRESULT GetDestinationPosition(long *left, long *top, long *width, long *height) = 0;
    virtual HRESULT SetDefaultDestinationPosition() = 0;
    // With a null dib: *bufferSize = bytes needed. Else a packed DIB (header, bottom-up 32-bit bits).
    virtual HRESULT GetCurrentImage(long *bufferSize, long *dib) = 0;
};

// Volume of the audio renderer: -10000 (silent) .. 0 (full) in hundredths of a decibel; balance
// -10000 (left only) .. 10000 (right only).
struct IBasicAudio : public virtual IUnknown {
    virtual HRESULT put_Volume(long volume) = 0;
    virtual HRESULT get_Volume(long *volume) = 0;
    virtual HRESULT put_Balance(long balance) = 0;
    virtual HRESULT get_Balance(long *balance) = 0;
};

// The renderer's kind, for code that needs to know which platform renderer it stands in for.
struct IRendererKind : public virtual IUnknown {
    virtual int GetRendererKind() = 0;
};

constexpr UINT WM_MOVE = 0x0003;
constexpr UINT WM_DISPLAYCHANGE = 0x007E;

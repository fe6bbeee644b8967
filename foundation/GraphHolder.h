#pragma once
// CGraphHolder: the leading part of every player graph and job object: the windows its renderers draw
// into and the renderer control interfaces of each window. Plus the renderer set-up helpers every
// family's player graph shares. User-interface thread only.
#include <QString>

#include "platform/graph/FormatBlocks.h"
#include "platform/graph/GraphInterfaces.h"
#include "platform/render/RendererInterfaces.h"

class CGraphHolder {
public:
    CGraphHolder() = default;
    // Releases the interfaces, last field first.
    ~CGraphHolder();
    CGraphHolder(const CGraphHolder&) = delete;
    CGraphHolder& operator=(const CGraphHolder&) = delete;

    // Asks the renderer of the window to repaint; a windowed renderer hears of the window's move.
    // Any other window: S_OK, nothing done.
    HRESULT RepaintVideo(HWND window, HDC dc, int x, int y);
    // Takes every filter downstream of the filter out of the graph, the furthest first.
    static void RemoveDownstream(IFilterGraph* graph, IBaseFilter* filter);
    // The native size from whichever renderer interface the primary window has.
    HRESULT GetNativeVideoSize(LONG* width, LONG* height);

    HWND m_hwndVideo = nullptr;
    HWND m_hwndMeta = nullptr;
    HWND m_hwndOwner = nullptr;
    ComPtr<IMFVideoDisplayControl> m_pDisplay;
    ComPtr<IVMRWindowlessControl9> m_pWc9;
    ComPtr<IVMRWindowlessControl> m_pWc7;
    ComPtr<IMFVideoDisplayControl> m_pMetaDisplay;
    ComPtr<IVMRWindowlessControl9> m_pMetaWc9;
    ComPtr<IVMRWindowlessControl> m_pMetaWc7;
    ComPtr<IVideoWindow> m_pVideoWindow;
    ComPtr<IVideoWindow> m_pMetaVideoWindow;
    ComPtr<IBasicVideo> m_pBasicVideo;
    ComPtr<IBasicVideo> m_pMetaBasicVideo;
};

// Renderer set-up by kind, shared by the families' player graphs.
// Kind 1: windowless mixing renderer 7 clipped to the window; hands out its windowless control.
HRESULT ConfigureVmr7Windowless(IBaseFilter* renderer, HWND window, ComPtr<IVMRWindowlessControl>* control);
// Kind 2: the same with the mixing renderer 9.
HRESULT ConfigureVmr9Windowless(IBaseFilter* renderer, HWND window, ComPtr<IVMRWindowlessControl9>* control);
// Kind 3: windowed mixing renderer 7, one stream.
HRESULT ConfigureVMR7Windowed(IBaseFilter* renderer);
// Kind 4: windowed mixing renderer 9, one stream.
HRESULT ConfigureVmr9(IBaseFilter* renderer);
// Kind 5: the enhanced renderer's display control, drawing into the window.
HRESULT ConfigureEvrWindowless(HWND window, IBaseFilter* renderer, ComPtr<IMFVideoDisplayControl>* control);

// ---- The renderer steps every family's player graph takes the same way. Renderer kinds: 1 VMR-7
// windowless, 2 VMR-9 windowless, 3 VMR-7 windowed, 4 VMR-9 windowed, 5 EVR.
inline bool IsWindowedRenderer(int kind) { return kind == 3 || kind == 4; }
inline bool IsVmr7Renderer(int kind) { return kind == 1 || kind == 3; }
// Creates the renderer of the kind and adds it to the graph under its name ("Video Mixing Renderer 7",
// "EVR", "Video Mixing Renderer 9").
HRESULT CreateRendererOfKind(IGraphBuilder* graph, int kind, ComPtr<IBaseFilter>* renderer);
// Sets the renderer up for window 1 (primary) or window 2 of the holder, keeping its control there.
HRESULT ConfigureRendererOfKind(CGraphHolder& holder, IBaseFilter* renderer, int kind, bool primary);
// A windowed renderer: hidden, no auto-show, owned by the owner window with the child style, sized to
// it; its window and video interfaces are kept in the holder. On failure *error names the step ("Could
// not get IVideoWindow", "Could not set meta IVideoWindow owner", ...).
HRESULT SetUpWindowedRenderer(CGraphHolder& holder, IBaseFilter* renderer, bool primary, HWND owner, QString* error);
// Hands the window back from a windowed renderer: the host window shown, the renderer's hidden and un-owned.
void GiveBackRendererWindow(IVideoWindow* videoWindow, HWND host);
// The aspect-ratio mode (0 none, 1 keep the picture's shape) of the renderer of window 1 or 2.
HRESULT SetRendererAspectMode(CGraphHolder& holder, IBaseFilter* renderer, int kind, bool primary, DWORD mode);
// Turns deinterlacing off on a mixing renderer (the metadata panel is no video).
void TurnOffDeinterlacing(IBaseFilter* renderer, int kind);
// Places the renderer of window 1: the source part of the picture into dst; a windowed renderer's window
// takes dst and is made visible, its host window hidden.
HRESULT PlaceVideoRenderer(CGraphHolder& holder, const RECT& source, const RECT& dst);
// Places the renderer of window 2 in the window rectangle for a panel picture of the panel rectangle; a
// windowed renderer keeps the panel's shape, centred, moved down by the offset, and is made visible.
HRESULT PlaceMetaRenderer(CGraphHolder& holder, int32_t offset, const RECT& panel, RECT* window);
// The part of the window a picture of the given display width and height fills, centred, keeping its shape.
RECT LetterboxRect(LONG displayWidth, LONG height, const RECT& window);
// As LetterboxRect, but the centred side is placed from 0 rather than from the window's own edge, and the
// other side keeps the window's edges.
RECT LetterboxFromZero(LONG displayWidth, LONG height, const RECT& window);
// Takes every pending event; true when one matters to the main window: end of stream or user abort
// (code and first parameter), an error abort (one whose result names a removed device becomes
// EC_DEVICE_LOST with 0; an error outranks every other event of the drain), or a display change that
// names the video renderer's pin.
bool DrainPlayerGraphEvents(IMediaEventEx* events, IPin* rendererPin, long* code, LONG_PTR* param);

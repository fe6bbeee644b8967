#pragma once
// CGraphHolder: the leading part of every player graph and job object: the windows its renderers draw
// into and the renderer control interfaces of each window. Plus the renderer set-up helpers every
// family's player graph shares. User-interface thread only.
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

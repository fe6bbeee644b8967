#include "foundation/GraphHolder.h"

#include "foundation/PinHelpers.h"

CGraphHolder::~CGraphHolder()
{
    m_pMetaBasicVideo = nullptr;
    m_pBasicVideo = nullptr;
    m_pMetaVideoWindow = nullptr;
    m_pVideoWindow = nullptr;
    m_pMetaWc7 = nullptr;
    m_pMetaWc9 = nullptr;
    m_pMetaDisplay = nullptr;
    m_pWc7 = nullptr;
    m_pWc9 = nullptr;
    m_pDisplay = nullptr;
}

HRESULT CGraphHolder::RepaintVideo(HWND window, HDC dc, int x, int y)
{
    IMFVideoDisplayControl* display;
    IVMRWindowlessControl9* wc9;
    IVMRWindowlessControl* wc7;
    IVideoWindow* vw;
    if (window && window == m_hwndVideo) {
        display = m_pDisplay.Get();
        wc9 = m_pWc9.Get();
        wc7 = m_pWc7.Get();
        vw = m_pVideoWindow.Get();
    } else if (window && window == m_hwndMeta) {
        display = m_pMetaDisplay.Get();
        wc9 = m_pMetaWc9.Get();
        wc7 = m_pMetaWc7.Get();
        vw = m_pMetaVideoWindow.Get();
    } else {
        return S_OK;
    }
    if (display) return display->RepaintVideo();
    if (wc9) return wc9->RepaintVideo(window, dc);
    if (wc7) return wc7->RepaintVideo(window, dc);
    if (vw) {
        const LONG_PTR packed = LONG_PTR((uint32_t(uint16_t(y)) << 16) | uint16_t(x));
        return vw->NotifyOwnerMessage(m_hwndOwner, WM_MOVE, 0, packed);
    }
    return S_OK;
}

void CGraphHolder::RemoveDownstream(IFilterGraph* graph, IBaseFilter* filter)
{
    if (!graph || !filter) return;
    ComPtr<IEnumPins> e;
    if (FAILED(filter->EnumPins(&e)) || !e) return;
    e->Reset();
    ComPtr<IPin> pin;
    ULONG got = 0;
    while (e->Next(1, &pin, &got) == S_OK && got == 1 && pin) {
        ComPtr<IPin> peer;
        if (SUCCEEDED(pin->ConnectedTo(&peer)) && peer) {
            PIN_DIRECTION dir = PINDIR_OUTPUT;
            peer->QueryDirection(&dir);
            if (dir == PINDIR_INPUT) {
                PIN_INFO info;
                if (SUCCEEDED(peer->QueryPinInfo(&info)) && info.pFilter) {
                    RemoveDownstream(graph, info.pFilter.Get());
                    graph->Disconnect(peer.Get());
                    graph->Disconnect(pin.Get());
                    graph->RemoveFilter(info.pFilter.Get());
                }
            }
        }
        pin = nullptr;
    }
}

HRESULT CGraphHolder::GetNativeVideoSize(LONG* width, LONG* height)
{
    if (!width || !height) return E_POINTER;
    if (m_pDisplay) {
        SIZE native, aspect;
        HRESULT hr = m_pDisplay->GetNativeVideoSize(&native, &aspect);
        if (SUCCEEDED(hr)) {
            *width = native.cx;
            *height = native.cy;
        }
        return hr;
    }
    LONG arX = 0, arY = 0;
    if (m_pWc9) return m_pWc9->GetNativeVideoSize(width, height, &arX, &arY);
    if (m_pWc7) return m_pWc7->GetNativeVideoSize(width, height, &arX, &arY);
    if (m_pBasicVideo) {
        long w = 0, h = 0;
        HRESULT hr = m_pBasicVideo->GetVideoSize(&w, &h);
        if (SUCCEEDED(hr)) {
            *width = LONG(w);
            *height = LONG(h);
        }
        return hr;
    }
    return E_FAIL;
}

HRESULT ConfigureVmr7Windowless(IBaseFilter* renderer, HWND window, ComPtr<IVMRWindowlessControl>* control)
{
    if (!control) return E_POINTER;
    auto config = ComPtr<IBaseFilter>(renderer).As<IVMRFilterConfig>();
    if (!config) return E_FAIL;
    HRESULT hr = config->SetRenderingMode(VMRMode_Windowless);
    if (SUCCEEDED(hr)) hr = config->SetNumberOfStreams(1);
    if (FAILED(hr)) return hr;
    auto wc = ComPtr<IBaseFilter>(renderer).As<IVMRWindowlessControl>();
    if (!wc) return E_FAIL;
    hr = wc->SetVideoClippingWindow(window);
    if (FAILED(hr)) return hr;
    *control = wc;
    return S_OK;
}

HRESULT ConfigureVmr9Windowless(IBaseFilter* renderer, HWND window, ComPtr<IVMRWindowlessControl9>* control)
{
    if (!control) return E_POINTER;
    auto config = ComPtr<IBaseFilter>(renderer).As<IVMRFilterConfig9>();
    if (!config) return E_FAIL;
    HRESULT hr = config->SetRenderingMode(VMR9Mode_Windowless);
    if (SUCCEEDED(hr)) hr = config->SetNumberOfStreams(1);
    if (FAILED(hr)) return hr;
    auto wc = ComPtr<IBaseFilter>(renderer).As<IVMRWindowlessControl9>();
    if (!wc) return E_FAIL;
    hr = wc->SetVideoClippingWindow(window);
    if (FAILED(hr)) return hr;
    *control = wc;
    return S_OK;
}

HRESULT ConfigureVMR7Windowed(IBaseFilter* renderer)
{
    auto config = ComPtr<IBaseFilter>(renderer).As<IVMRFilterConfig>();
    if (!config) return E_FAIL;
    HRESULT hr = config->SetRenderingMode(VMRMode_Windowed);
    if (FAILED(hr)) return hr;
    return config->SetNumberOfStreams(1);
}

HRESULT ConfigureVmr9(IBaseFilter* renderer)
{
    auto config = ComPtr<IBaseFilter>(renderer).As<IVMRFilterConfig9>();
    if (!config) return E_FAIL;
    HRESULT hr = config->SetRenderingMode(VMR9Mode_Windowed);
    if (FAILED(hr)) return hr;
    return config->SetNumberOfStreams(1);
}

HRESULT ConfigureEvrWindowless(HWND window, IBaseFilter* renderer, ComPtr<IMFVideoDisplayControl>* control)
{
    if (!control) return E_POINTER;
    auto service = ComPtr<IBaseFilter>(renderer).As<IMFGetService>();
    if (!service) return E_FAIL;
    ComPtr<IMFVideoDisplayControl> display;
    HRESULT hr = service->GetService(MR_VIDEO_RENDER_SERVICE, &display);
    if (FAILED(hr)) return hr;
    if (!display) return E_FAIL;
    hr = display->SetVideoWindow(window);
    if (FAILED(hr)) return hr;
    *control = display;
    return S_OK;
}

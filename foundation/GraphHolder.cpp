/*
 * Sets up video renderers in a graph and routes repaint, size and placement requests to the
 * control interface that the holder keeps for each of its two windows. CreateRendererOfKind adds
 * the filter, ConfigureRendererOfKind sets its mode and stores the control of a windowless or EVR
 * kind, and SetUpWindowedRenderer stores the interfaces of a windowed one. Repainting and placing
 * take no kind: they use the first interface set, in the order EVR, VMR-9, VMR-7, window, so an
 * interface left over from an earlier renderer would win over a later one in that order. The
 * letterbox functions are plain arithmetic, and the event drain shares no state with the holder.
 */
#include "foundation/GraphHolder.h"

#include "foundation/PinHelpers.h"

#include <QWidget>

#include "platform/codecs/CodecIds.h"
#include "platform/graph/FilterCatalogue.h"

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
    // The null test matters because an unset window field is null as well and would otherwise
    // match.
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
        // WM_MOVE carries x in the low word and y in the high word. The 16-bit casts keep a
        // negative x out of y's half: x = -1, y = 2 packs to 0x0002FFFF.
        const LONG_PTR packed = LONG_PTR((uint32_t(uint16_t(y)) << 16) | uint16_t(x));
        return vw->NotifyOwnerMessage(m_hwndOwner, WM_MOVE, 0, packed);
    }
    return S_OK;
}

// Works depth first and leaves the starting filter itself in the graph.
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
            // Starts as output, so a peer whose direction cannot be read is left alone.
            PIN_DIRECTION dir = PINDIR_OUTPUT;
            peer->QueryDirection(&dir);
            // A peer that is an input lies downstream. Connections that lead upstream have an
            // output as their peer and are not followed.
            if (dir == PINDIR_INPUT) {
                PIN_INFO info;
                if (SUCCEEDED(peer->QueryPinInfo(&info)) && info.pFilter) {
                    // The peer's own downstream goes first, while its connections still exist to
                    // be followed.
                    RemoveDownstream(graph, info.pFilter.Get());
                    // Disconnect breaks only the pin it is given, so both ends of the connection
                    // are named.
                    graph->Disconnect(peer.Get());
                    graph->Disconnect(pin.Get());
                    graph->RemoveFilter(info.pFilter.Get());
                }
            }
        }
        pin = nullptr;
    }
}

// Asks the interfaces in the same order as RepaintVideo, and gives E_FAIL when the primary window
// has none. The EVR and IBasicVideo sizes go through locals, so a failure there leaves the
// caller's values as they were.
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

// Call this before the renderer's pins are connected, as the VMR takes its mode and stream count
// only until then. The control is handed out after the last step, so on failure the caller's
// pointer keeps its old value.
HRESULT ConfigureVmr7Windowless(IBaseFilter* renderer, HWND window, ComPtr<IVMRWindowlessControl>* control)
{
    if (!control) return E_POINTER;
    auto config = ComPtr<IBaseFilter>(renderer).As<IVMRFilterConfig>();
    if (!config) return E_FAIL;
    HRESULT hr = config->SetRenderingMode(VMRMode_Windowless);
    if (SUCCEEDED(hr)) hr = config->SetNumberOfStreams(1);
    if (FAILED(hr)) return hr;
    // Queried after the mode is set, because windowless control applies only to a renderer already
    // in windowless mode.
    auto wc = ComPtr<IBaseFilter>(renderer).As<IVMRWindowlessControl>();
    if (!wc) return E_FAIL;
    hr = wc->SetVideoClippingWindow(window);
    if (FAILED(hr)) return hr;
    *control = wc;
    return S_OK;
}

// Takes the steps of ConfigureVmr7Windowless in the same order through the VMR-9 interfaces, with
// the same rule of calling it before connecting. A change to one normally belongs in the other.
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

// Hands out no control: a windowed renderer is driven through IVideoWindow, which
// SetUpWindowedRenderer fetches afterwards.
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

// Takes the window before the renderer, the reverse of the VMR functions.
HRESULT ConfigureEvrWindowless(HWND window, IBaseFilter* renderer, ComPtr<IMFVideoDisplayControl>* control)
{
    if (!control) return E_POINTER;
    auto service = ComPtr<IBaseFilter>(renderer).As<IMFGetService>();
    if (!service) return E_FAIL;
    ComPtr<IMFVideoDisplayControl> display;
    HRESULT hr = service->GetService(MR_VIDEO_RENDER_SERVICE, &display);
    if (FAILED(hr)) return hr;
    // A service call that succeeds without giving an interface counts as a failure, so the control
    // handed out is not null.
    if (!display) return E_FAIL;
    hr = display->SetVideoWindow(window);
    if (FAILED(hr)) return hr;
    *control = display;
    return S_OK;
}

HRESULT CreateRendererOfKind(IGraphBuilder* graph, int kind, ComPtr<IBaseFilter>* renderer)
{
    if (!renderer) return E_POINTER;
    if (!graph) return E_UNEXPECTED;
    CLSID clsid;
    QString name;
    if (IsVmr7Renderer(kind)) {
        clsid = CLSID_VideoMixingRenderer;
        name = QStringLiteral("Video Mixing Renderer 7");
    } else if (kind == 5) {
        clsid = CLSID_EnhancedVideoRenderer;
        name = QStringLiteral("EVR");
    } else {
        // Kinds 2 and 4 come here, and so does an unknown number, which ConfigureRendererOfKind
        // then treats as VMR-9 windowless.
        clsid = CLSID_VideoMixingRenderer9;
        name = QStringLiteral("Video Mixing Renderer 9");
    }
    ComPtr<IBaseFilter> f;
    HRESULT hr = CoCreateInstance(clsid, f);
    if (FAILED(hr)) return hr;
    if (!f) return E_FAIL;
    // If adding fails, the local pointer releases the new renderer and the caller's stays
    // unchanged.
    hr = graph->AddFilter(f.Get(), name);
    if (FAILED(hr)) return hr;
    *renderer = f;
    return S_OK;
}

HRESULT ConfigureRendererOfKind(CGraphHolder& h, IBaseFilter* renderer, int kind, bool primary)
{
    if (!renderer) return E_POINTER;
    // Used by the windowless and EVR kinds only. Kinds 3 and 4 leave the holder untouched here and
    // get their window from SetUpWindowedRenderer.
    const HWND window = primary ? h.m_hwndVideo : h.m_hwndMeta;
    switch (kind) {
    case 1: return ConfigureVmr7Windowless(renderer, window, primary ? &h.m_pWc7 : &h.m_pMetaWc7);
    case 3: return ConfigureVMR7Windowed(renderer);
    case 4: return ConfigureVmr9(renderer);
    case 5: return ConfigureEvrWindowless(window, renderer, primary ? &h.m_pDisplay : &h.m_pMetaDisplay);
    default: return ConfigureVmr9Windowless(renderer, window, primary ? &h.m_pWc9 : &h.m_pMetaWc9);
    }
}

HRESULT SetUpWindowedRenderer(CGraphHolder& h, IBaseFilter* renderer, bool primary, HWND owner, QString* error)
{
    const QString pre = primary ? QString() : QStringLiteral("meta ");
    // The %1 in each text becomes "meta " for the second window and nothing for the first.
    auto fail = [&](HRESULT hr, const char* text) {
        if (error) *error = QString::fromLatin1(text).arg(pre);
        return hr;
    };
    auto vw = ComPtr<IBaseFilter>(renderer).As<IVideoWindow>();
    if (!vw) return fail(E_NOINTERFACE, "Could not get %1IVideoWindow");
    // Hidden, and kept from showing itself when the graph runs, until PlaceAndShow has given it a
    // position.
    vw->put_Visible(OAFALSE);
    vw->put_AutoShow(OAFALSE);
    HRESULT hr = vw->put_Owner(owner);
    if (FAILED(hr)) return fail(hr, "Could not set %1IVideoWindow owner");
    hr = vw->put_WindowStyle(WS_CHILD | WS_CLIPSIBLINGS);
    if (FAILED(hr)) return fail(hr, "Could not set %1IVideoWindow style");
    // Stays 0 by 0 when the owner is not a QWidget; a later placement gives the real size.
    long w = 0, ht = 0;
    if (auto* widget = qobject_cast<QWidget*>(owner)) {
        w = widget->width();
        ht = widget->height();
    }
    vw->SetWindowPosition(0, 0, w, ht);
    auto bv = ComPtr<IBaseFilter>(renderer).As<IBasicVideo>();
    if (!bv) return fail(E_NOINTERFACE, "Could not get %1IBasicVideo");
    // Stored only once both interfaces are there, so the holder never gets a window interface from
    // here without its video interface.
    if (primary) {
        h.m_pVideoWindow = vw;
        h.m_pBasicVideo = bv;
    } else {
        h.m_pMetaVideoWindow = vw;
        h.m_pMetaBasicVideo = bv;
    }
    return S_OK;
}

void GiveBackRendererWindow(IVideoWindow* vw, HWND host)
{
    if (!vw) return;
    if (auto* w = qobject_cast<QWidget*>(host)) w->show();
    // Hidden before the owner is cleared; a visible window without an owner would stand on the
    // desktop by itself.
    vw->put_Visible(OAFALSE);
    vw->put_Owner(nullptr);
}

HRESULT SetRendererAspectMode(CGraphHolder& h, IBaseFilter* renderer, int kind, bool primary, DWORD mode)
{
    ComPtr<IBaseFilter> r(renderer);
    // The EVR is reached through the control in the holder, so ConfigureRendererOfKind must have
    // run for this window, or the result is E_FAIL. The mixing renderers are asked through the
    // filter itself.
    if (kind == 5) {
        IMFVideoDisplayControl* d = primary ? h.m_pDisplay.Get() : h.m_pMetaDisplay.Get();
        return d ? d->SetAspectRatioMode(mode) : E_FAIL;
    }
    if (IsVmr7Renderer(kind)) {
        auto a = r.As<IVMRAspectRatioControl>();
        return a ? a->SetAspectRatioMode(mode) : E_NOINTERFACE;
    }
    auto a = r.As<IVMRAspectRatioControl9>();
    return a ? a->SetAspectRatioMode(mode) : E_NOINTERFACE;
}

void TurnOffDeinterlacing(IBaseFilter* renderer, int kind)
{
    ComPtr<IBaseFilter> r(renderer);
    if (IsVmr7Renderer(kind)) {
        // The stream number 0xFFFFFFFF addresses every stream, and GUID_NULL selects no
        // deinterlacing. The result is ignored, and a renderer without the interface is passed
        // over.
        if (auto d = r.As<IVMRDeinterlaceControl>()) d->SetDeinterlaceMode(0xFFFFFFFF, &GUID_NULL);
    } else if (kind != 5) {
        if (auto d = r.As<IVMRDeinterlaceControl9>()) d->SetDeinterlaceMode(0xFFFFFFFF, &GUID_NULL);
    }
}

RECT LetterboxRect(LONG displayWidth, LONG height, const RECT& window)
{
    const LONG ww = window.right - window.left, wh = window.bottom - window.top;
    RECT out = window;
    // A picture without a size gets the whole window, which also keeps the divisions below from
    // dividing by zero.
    if (displayWidth <= 0 || height <= 0) return out;
    // The height the picture takes at full window width. For 1024x576 in an 800x600 window this is
    // 450, leaving bars of 75 above and below. In an 800x300 window 450 does not fit, so the width
    // becomes 533, starting 133 from the left edge. The 64-bit products keep large sizes from
    // overflowing.
    const LONG needed = LONG(int64_t(height) * ww / displayWidth);
    if (wh < needed) {
        const LONG w = LONG(int64_t(displayWidth) * wh / height);
        out.left = window.left + (ww - w) / 2;
        out.right = out.left + w;
    } else {
        out.top = window.top + (wh - needed) / 2;
        out.bottom = out.top + needed;
    }
    return out;
}

RECT LetterboxFromZero(LONG displayWidth, LONG height, const RECT& window)
{
    RECT out = window;
    const LONG ww = window.right - window.left, wh = window.bottom - window.top;
    if (displayWidth <= 0 || height <= 0) return out;
    const LONG needed = LONG(int64_t(ww) * height / displayWidth);
    if (needed <= wh) {
        // No window->top is added: for a window from 100 to 700 and a needed height of 450, the
        // top is 75, where LetterboxRect gives 175.
        out.top = (wh - needed) / 2;
        out.bottom = out.top + needed;
    } else {
        const LONG w = LONG(int64_t(wh) * displayWidth / height);
        out.left = (ww - w) / 2;
        out.right = out.left + w;
    }
    return out;
}

bool DrainPlayerGraphEvents(IMediaEventEx* events, IPin* rendererPin, long* code, LONG_PTR* param)
{
    if (!events) return false;
    bool result = false, keptError = false;
    // An error is set aside here because later events in the same drain can overwrite the caller's
    // code and parameter.
    long keptCode = 0;
    LONG_PTR keptParam = 0;
    long c = 0;
    LONG_PTR p1 = 0, p2 = 0;
    // The timeout of 0 makes GetEvent fail at once on an empty queue, which ends the loop.
    while (SUCCEEDED(events->GetEvent(&c, &p1, &p2, 0))) {
        switch (c) {
        case EC_COMPLETE:
        case EC_USERABORT:
            if (code) *code = c;
            if (param) *param = p1;
            result = true;
            break;
        case EC_ERRORABORT:
            // A removed device (ERROR_DEVICE_REMOVED in the low 16 bits) is reported as lost.
            keptCode = (uint32_t(p1) & 0xFFFF) == 1617 ? EC_DEVICE_LOST : EC_ERRORABORT;
            keptParam = keptCode == EC_DEVICE_LOST ? 0 : p1;
            if (code) *code = keptCode;
            if (param) *param = keptParam;
            keptError = true;
            result = true;
            break;
        case EC_DISPLAY_CHANGED: {
            if (code) *code = c;
            if (param) *param = p1;
            bool ours = false;
            // With p2 at 0 the first parameter is the pin itself; otherwise it points to an array
            // of p2 pins. Without a renderer pin nothing matches.
            if (p2 == 0) ours = rendererPin && reinterpret_cast<IPin*>(p1) == rendererPin;
            else
                for (LONG_PTR i = 0; i < p2 && !ours; ++i)
                    ours = rendererPin && reinterpret_cast<IPin**>(p1)[i] == rendererPin;
            if (ours) result = true;
            break;
        }
        default: break;
        }
        // Comes after the pins are compared, since freeing the parameters gives up the references
        // the event holds on them.
        events->FreeEventParams(c, p1, p2);
    }
    if (keptError) {
        if (code) *code = keptCode;
        if (param) *param = keptParam;
    }
    return result;
}

// Moves a windowed renderer and shows it; the owner's placeholder widget is hidden the first time.
static HRESULT PlaceAndShow(IVideoWindow* window, HWND placeholder, const RECT& r)
{
    // Moved before it is shown, so the window first appears in its place. The result returned is
    // that of the move alone.
    const HRESULT hr = window->SetWindowPosition(r.left, r.top, r.right - r.left, r.bottom - r.top);
    long visible = OAFALSE;
    window->get_Visible(&visible);
    if (visible == OAFALSE) {
        if (auto* w = qobject_cast<QWidget*>(placeholder)) w->hide();
        window->put_Visible(OATRUE);
    }
    return hr;
}

HRESULT PlaceVideoRenderer(CGraphHolder& holder, const RECT& source, const RECT& dst)
{
    // The EVR takes its source as fractions of the picture, not in pixels, so the source rectangle
    // is not passed and the one already set in the renderer stays.
    if (holder.m_pDisplay) return holder.m_pDisplay->SetVideoPosition(nullptr, &dst);
    if (holder.m_pWc9) return holder.m_pWc9->SetVideoPosition(&source, &dst);
    if (holder.m_pWc7) return holder.m_pWc7->SetVideoPosition(&source, &dst);
    if (!holder.m_pVideoWindow) return S_OK;
    // A windowed renderer gets the target only; the source rectangle has no effect on it.
    return PlaceAndShow(holder.m_pVideoWindow.Get(), holder.m_hwndVideo, dst);
}

HRESULT PlaceMetaRenderer(CGraphHolder& holder, int32_t offset, const RECT& panel, RECT* window)
{
    if (!window) return E_POINTER;
    // The three windowless cases get the full window rectangle. The offset and the shape
    // arithmetic below apply to a windowed renderer only.
    if (holder.m_pMetaDisplay) return holder.m_pMetaDisplay->SetVideoPosition(nullptr, window);
    if (holder.m_pMetaWc9) return holder.m_pMetaWc9->SetVideoPosition(&panel, window);
    if (holder.m_pMetaWc7) return holder.m_pMetaWc7->SetVideoPosition(&panel, window);
    if (!holder.m_pMetaVideoWindow) return S_OK;
    const LONG pw = panel.right - panel.left, ph = panel.bottom - panel.top;
    const LONG ww = window->right - window->left, wh = window->bottom - window->top;
    RECT r = *window;
    if (pw > 0 && ph > 0) {
        // For a 400x200 panel in an 800x600 window and an offset of 10, the scaled height is 400
        // and the renderer goes from 110 to 510. In an 800x300 window the height is the limit: the
        // width becomes 600, from 100 to 700, and the window's own top and bottom move down by 10.
        // The caller's rectangle is not changed.
        const LONG scaledH = LONG(int64_t(ww) * ph / pw);
        if (wh < scaledH) {
            r.top += offset;
            r.bottom += offset;
            const LONG w = LONG(int64_t(wh) * pw / ph);
            r.left = window->left + (ww - w) / 2;
            r.right = r.left + w;
        } else {
            r.top = window->top + (wh - scaledH) / 2 + offset;
            r.bottom = r.top + scaledH;
        }
    }
    return PlaceAndShow(holder.m_pMetaVideoWindow.Get(), holder.m_hwndMeta, r);
}

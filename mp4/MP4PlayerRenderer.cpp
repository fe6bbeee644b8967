// The renderers of the MP4/MOV player: placing the picture and the panel in their windows, the native size,
// the snapshot of the frame on screen, and rebuilding the renderers after a display change or a change of
// the renderer kind.
#include <QWidget>
#include <chrono>
#include <thread>

#include "foundation/CodecUtils.h"
#include "foundation/EvrStill.h"
#include "foundation/PinHelpers.h"
#include "mp4/MP4PlayerGraph.h"
#include "mp4/MP4VideoMetaTrans.h"
#include "mp4/Mpeg4Demultiplexor.h"
#include "platform/codecs/CodecIds.h"
#include "platform/codecs/VideoDecoderFilter.h"

namespace
{

bool IsWindowed(int32_t kind)
{
    return kind == 3 || kind == 4;
}

void ShowWindowedRenderer(IVideoWindow *vw, HWND window)
{
    long visible = OAFALSE;
    if (SUCCEEDED(vw->get_Visible(&visible)) && visible == OAFALSE) {
        if (auto *w = qobject_cast<QWidget *>(window))
            w->hide();
        vw->put_Visible(OATRUE);
    }
}

} // namespace

void CMP4PlayerGraph::FitToPicture(const RECT &area, LONG w, LONG h, RECT *out) const
{
    *out = area;
    const LONG W = area.right - area.left, H = area.bottom - area.top;
    if (w <= 0 || h <= 0)
        return;
    const LONG g = LONG(int64_t(W) * h / w);
    if (g <= H) {
        out->top = (H - g) / 2;
        out->bottom = out->top + g;
    } else {
        const LONG n = LONG(int64_t(H) * w / h);
        out->left = (W - n) / 2;
        out->right = out->left + n;
    }
}

void CMP4PlayerGraph::SetVideoPosition(const RECT &source, RECT *destination)
{
    if (!destination)
        return;
    if (m_forceAspect || m_pVideoWindow) {
        const LONG h = source.bottom - source.top;
        LONG w = source.right - source.left;
        if (m_forceAspect) {
            const LONG e = h == 1088 ? 1080 : h == 2176 ? 2160 : h;
            w = m_forcedAspect == 1 ? e * 4 / 3 : e * 16 / 9;
        }
        RECT fitted;
        FitToPicture(*destination, w, h, &fitted);
        *destination = fitted;
    }
    if (m_pDisplay) {
        m_pDisplay->SetVideoPosition(nullptr, destination);
    } else if (m_pWc9) {
        m_pWc9->SetVideoPosition(&source, destination);
    } else if (m_pWc7) {
        m_pWc7->SetVideoPosition(&source, destination);
    } else if (m_pVideoWindow) {
        m_pVideoWindow->SetWindowPosition(destination->left, destination->top, destination->right - destination->left,
                                          destination->bottom - destination->top);
        ShowWindowedRenderer(m_pVideoWindow.Get(), m_hwndVideo);
    }
    m_videoDestination = *destination;
    m_videoSource = source;
}

void CMP4PlayerGraph::SetMetaPosition(const RECT &source, RECT *destination, int32_t offset)
{
    if (!destination)
        return;
    if (m_pMetaDisplay) {
        m_pMetaDisplay->SetVideoPosition(nullptr, destination);
    } else if (m_pMetaWc9) {
        m_pMetaWc9->SetVideoPosition(&source, destination);
    } else if (m_pMetaWc7) {
        m_pMetaWc7->SetVideoPosition(&source, destination);
    } else if (m_pMetaVideoWindow) {
        const LONG sw = source.right - source.left, sh = source.bottom - source.top;
        const LONG W = destination->right - destination->left, H = destination->bottom - destination->top;
        if (sw > 0 && sh > 0) {
            const LONG g = LONG(int64_t(W) * sh / sw);
            if (g <= H) {
                destination->top = (H - g) / 2 + offset;
                destination->bottom = destination->top + g;
            } else {
                destination->top += offset;
                destination->bottom += offset;
                const LONG n = LONG(int64_t(destination->bottom - destination->top) * sw / sh);
                destination->left = (W - n) / 2;
                destination->right = destination->left + n;
            }
        }
        m_pMetaVideoWindow->SetWindowPosition(destination->left, destination->top,
                                              destination->right - destination->left,
                                              destination->bottom - destination->top);
        ShowWindowedRenderer(m_pMetaVideoWindow.Get(), m_hwndMeta);
    }
    m_panelDestination = *destination;
}

HRESULT CMP4PlayerGraph::GetNativeVideoSize(LONG *width, LONG *height)
{
    if (!width || !height)
        return E_POINTER;
    if (m_pDisplay) {
        SIZE native, aspect;
        HRESULT hr = m_pDisplay->GetNativeVideoSize(&native, &aspect);
        if (FAILED(hr))
            return hr;
        *height = native.cy;
        *width = aspect.cy ? LONG(int64_t(native.cy) * aspect.cx / aspect.cy) : native.cx;
        return S_OK;
    }
    LONG arW = 0, arH = 0;
    if (m_pWc9)
        return m_pWc9->GetNativeVideoSize(width, height, &arW, &arH);
    if (m_pWc7)
        return m_pWc7->GetNativeVideoSize(width, height, &arW, &arH);
    if (m_pBasicVideo) {
        long w = 0, h = 0;
        HRESULT hr = m_pBasicVideo->GetVideoSize(&w, &h);
        if (FAILED(hr))
            return hr;
        *width = LONG(w);
        *height = LONG(h);
        if (w == 720 || w == 360)
            *width = LONG(h * 16 / 9);
        else if (w == 1440)
            *width = 1920;
        return S_OK;
    }
    return E_FAIL;
}

HRESULT CMP4PlayerGraph::GetCurrentImage(BITMAPINFOHEADER *header, BYTE **bits)
{
    if (!header || !bits)
        return E_POINTER;
    *header = BITMAPINFOHEADER{};
    *bits = nullptr;
    auto grab = [&]() -> HRESULT {
        if (m_pDisplay) {
            // Letterboxed, the picture alone is asked for: the destination is fitted to it for the snapshot.
            RECT picture;
            FitToPicture(m_videoDestination, m_videoSource.right - m_videoSource.left,
                         m_videoSource.bottom - m_videoSource.top, &picture);
            return GrabEvrStill(m_pDisplay.Get(), picture, m_videoDestination, header, bits);
        }
        if (m_pWc9)
            return m_pWc9->GetCurrentImage(bits);
        if (m_pWc7)
            return m_pWc7->GetCurrentImage(bits);
        return E_FAIL;
    };
    return GrabShownPicture(m_videoRenderer.Get(), bits, grab, &m_stillPosition, &m_stillKnown);
}

void CMP4PlayerGraph::RemoveVideoRenderer()
{
    if (m_pVideoWindow)
        GiveBackWindow(m_pVideoWindow, m_hwndVideo);
    m_pBasicVideo = nullptr;
    m_pDisplay = nullptr;
    m_pWc9 = nullptr;
    m_pWc7 = nullptr;
    m_videoRenderer = nullptr;
}

HRESULT CMP4PlayerGraph::ReconnectRenderer()
{
    if (!m_graph)
        return E_NOINTERFACE;
    if (m_rendererKind == 5)
        return S_OK;
    Stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The panel's renderer is always there in an MP4 player.
    HRESULT hr = ReconnectMetaRenderer(m_graph.Get(), m_panelRenderer.Get());
    if (FAILED(hr))
        return hr;
    ComPtr<IPin> upstream;
    hr = DetachVideoRenderer(m_graph.Get(), m_videoRenderer.Get(), &m_rendererInput, &upstream);
    if (FAILED(hr))
        return hr;
    RemoveVideoRenderer();
    hr = AddRenderer(&m_videoRenderer, m_rendererKind);
    if (FAILED(hr))
        return Fail(hr, QStringLiteral("Could not re-add renderer"));
    hr = ConfigureRenderer(m_videoRenderer.Get(), true);
    if (FAILED(hr))
        return Fail(hr, QStringLiteral("Could not reset video renderer"));
    hr = ConnectDecoderToRenderer(upstream.Get());
    if (FAILED(hr))
        return Fail(hr, QStringLiteral("Could not reconnect video to renderer"));
    hr = upstream->ConnectedTo(&m_rendererInput);
    if (FAILED(hr)) {
        m_rendererInput = nullptr;
        return Fail(hr, QStringLiteral("Could not get renderer pin"));
    }
    if (IsWindowed(m_rendererKind) && FAILED(hr = SetUpVideoWindow(m_videoRenderer.Get(), true)))
        return hr;
    return SetAspectMode(m_videoRenderer.Get(), true, m_forceAspect ? 0 : 1);
}

HRESULT CMP4PlayerGraph::ChangeRenderer(int32_t kind)
{
    if (!m_graph)
        return E_NOINTERFACE;
    if (kind > 5)
        return E_FAIL;
    Stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ComPtr<IPin> upstream;
    HRESULT hr = DetachVideoRenderer(m_graph.Get(), m_videoRenderer.Get(), &m_rendererInput, &upstream);
    if (FAILED(hr))
        return hr;
    RemoveVideoRenderer();

    if (m_ownDecoder) {
        hr = RenewOwnDecoder(m_graph.Get(), m_videoKind == 3 ? CLSID_OwnMpeg2Decoder : CLSID_OwnAvcDecoder,
                             QStringLiteral("AVC Decoder"), kDecoderFewThreads | kDecoderCueAtOnce, &m_videoDecoder,
                             &m_decoderOutput, &upstream);
        if (FAILED(hr))
            return hr;
    }

    const int32_t previous = m_rendererKind;
    m_rendererKind = kind;
    hr = AddRenderer(&m_videoRenderer, kind);
    if (FAILED(hr))
        return Fail(hr, QStringLiteral("Could not add new renderer"));
    hr = ConfigureRenderer(m_videoRenderer.Get(), true);
    if (FAILED(hr))
        return Fail(hr, QStringLiteral("Could not change video renderer"));
    hr = ConnectDecoderToRenderer(upstream.Get());
    bool fellBack = false;
    if (hr == VFW_E_CANNOT_CONNECT || hr == VFW_E_NO_ACCEPTABLE_TYPES) {
        // The new kind cannot take the decoder's output: the previous kind stays.
        m_graph->RemoveFilter(m_videoRenderer.Get());
        RemoveVideoRenderer();
        m_rendererKind = previous;
        hr = AddRenderer(&m_videoRenderer, previous);
        if (FAILED(hr))
            return Fail(hr, QStringLiteral("Could not add prev renderer"));
        hr = ConfigureRenderer(m_videoRenderer.Get(), true);
        if (FAILED(hr))
            return Fail(hr, QStringLiteral("Could not change prev video renderer"));
        hr = ConnectDecoderToRenderer(upstream.Get());
        if (FAILED(hr))
            return Fail(hr, QStringLiteral("Could not reconnect prev renderer"));
        fellBack = true;
    } else if (FAILED(hr)) {
        return Fail(hr, QStringLiteral("Could not connect new renderer"));
    }
    hr = upstream->ConnectedTo(&m_rendererInput);
    if (FAILED(hr)) {
        m_rendererInput = nullptr;
        return Fail(hr, QStringLiteral("Could not get renderer pin"));
    }
    if (IsWindowed(m_rendererKind) && FAILED(hr = SetUpVideoWindow(m_videoRenderer.Get(), true)))
        return hr;
    SetAspectMode(m_videoRenderer.Get(), true, m_forceAspect ? 0 : 1);
    if (fellBack)
        return S_FALSE;

    // The panel path again, with the new kind.
    CGraphHolder::RemoveDownstream(m_graph.Get(), m_overlayFilter.Get());
    m_pMetaDisplay = nullptr;
    m_pMetaWc9 = nullptr;
    m_pMetaWc7 = nullptr;
    m_panelRenderer = nullptr;
    m_pMetaBasicVideo = nullptr;
    if (m_pMetaVideoWindow)
        GiveBackWindow(m_pMetaVideoWindow, m_hwndMeta);
    hr = AddRenderer(&m_panelRenderer, kind);
    if (FAILED(hr))
        return Fail(hr, QStringLiteral("Could not re-add Meta renderer"));
    hr = ConfigureRenderer(m_panelRenderer.Get(), false);
    if (FAILED(hr))
        return Fail(hr, QStringLiteral("Could not initialise Meta renderer"));
    SwitchDeinterlacingOff(m_panelRenderer.Get());
    if (FAILED(hr = ConnectPanel("Could not connect meta to renderer")))
        return hr;
    if (IsWindowed(kind) && FAILED(hr = SetUpVideoWindow(m_panelRenderer.Get(), false)))
        return hr;
    return SetAspectMode(m_panelRenderer.Get(), false, 1);
}

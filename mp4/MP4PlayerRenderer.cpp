// The renderers of the MP4/MOV player: placing the picture and the panel in their windows, the native size,
// the snapshot of the frame on screen, and rebuilding the renderers after a display change or a change of
// the renderer kind.
#include <QWidget>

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

// Places the decoded picture and the metadata panel, reports the picture size and takes the
// snapshot, each through the first renderer interface found set. SetVideoPosition and
// SetMetaPosition also write the rectangle they used back to the caller. The video rectangle and
// its source are kept in members, and GetCurrentImage fits its snapshot to them, so the picture
// has to be placed before it is grabbed. ChangeRenderer hands the decoder over together with the
// renderer kind.
void ShowWindowedRenderer(IVideoWindow *vw, HWND window)
{
    // A window already visible, or one whose state cannot be read, is left alone, so this can run
    // after each placement.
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
    // Without a picture size the whole area is the answer, which also keeps the divisions below
    // from dividing by zero.
    if (w <= 0 || h <= 0)
        return;
    // Full width is tried first: 1920x1080 in an 800x600 area at the origin gives a height of 450,
    // so top is 75 and bottom 525.
    const LONG g = LONG(int64_t(W) * h / w);
    if (g <= H) {
        out->top = (H - g) / 2;
        out->bottom = out->top + g;
    } else {
        // Too high at full width, so the height is kept instead: in 800x400 the width becomes 711,
        // from 44 to 755.
        const LONG n = LONG(int64_t(H) * w / h);
        out->left = (W - n) / 2;
        out->right = out->left + n;
    }
}

void CMP4PlayerGraph::SetVideoPosition(const RECT &source, RECT *destination)
{
    if (!destination)
        return;
    // Only a forced aspect or a windowed renderer gets a fitted rectangle; otherwise the renderer
    // receives the caller's area unchanged.
    if (m_forceAspect || m_pVideoWindow) {
        const LONG h = source.bottom - source.top;
        LONG w = source.right - source.left;
        if (m_forceAspect) {
            // Heights of 1088 and 2176 include padding lines, so the width is derived from 1080
            // and 2160: 1088 at 16:9 gives 1920, not 1934. A forced aspect other than 1 means
            // 16:9.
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
    // Kept after the fitting, and also when no renderer is present.
    m_videoDestination = *destination;
    m_videoSource = source;
}

// The offset moves the panel down in the windowed branch only; the other renderers ignore it.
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
            // The same fit as for the picture: a 700x350 panel in a 350x400 area at the origin
            // gets height 175 and top 112 plus the offset.
            const LONG g = LONG(int64_t(W) * sh / sw);
            if (g <= H) {
                destination->top = (H - g) / 2 + offset;
                destination->bottom = destination->top + g;
            } else {
                destination->top += offset;
                destination->bottom += offset;
                // The shift moved both edges alike, so this is still the full height: 700x350 in
                // 700x200 gives width 400, from 150 to 550.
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
        // The height is kept and the width follows the aspect ratio, so 1440x1080 shown as 16:9 is
        // reported as 1920x1080. With no aspect the stored width stands.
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
        // This interface gives no aspect ratio, so these widths are taken as 16:9 pictures:
        // 720x480 becomes 853x480.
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
    // Handed to GrabShownPicture to carry out the grab. Only the first branch fills the header;
    // the next two leave it zeroed, and a windowed renderer has no snapshot here.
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

// The decoder and its output pin go by address, so that the swap can replace the ones held here.
HRESULT CMP4PlayerGraph::ChangeRenderer(int32_t kind)
{
    // Our own decoder is made anew with the renderer: the MPEG-2 one for MPEG-2 video, else the AVC one
    // (under the same filter name).
    return SwapVideoRenderer(kind, {m_ownDecoder, m_videoKind == 3 ? &CLSID_OwnMpeg2Decoder : &CLSID_OwnAvcDecoder,
                                    QStringLiteral("AVC Decoder"), kDecoderFewThreads | kDecoderCueAtOnce,
                                    &m_videoDecoder, &m_decoderOutput});
}

/*
 * Holds the job's logo and resize settings, hands all settings to the layer that draws on the
 * pictures, and takes the job down in a fixed order. ConfigureLayer prepares a layer for a running
 * graph, which shares the metadata store; RenderPreview prepares a short-lived one for a single
 * still and passes it the entries directly. Both lend the layer the logo, which this object keeps
 * owning.
 */
#include "avchd/AVCBurnInGraph.h"

#include <algorithm>
#include <new>

CAVCBurnInGraph::CAVCBurnInGraph() = default;

CAVCBurnInGraph::~CAVCBurnInGraph()
{
    // The graph goes first: its streaming threads use the store, the layer and the logo.
    Teardown();
    m_eventSink = nullptr;
    m_readerSeeking = nullptr;
    m_layer = nullptr;
    // The bare pointer is cleared before the reference that keeps the reader alive.
    m_reader = nullptr;
    m_readerFilter = nullptr;
    m_store.Clear();
}

// The old logo goes first, so a failed load leaves none, and an empty path or a logo switched off
// counts as success.
DWORD CAVCBurnInGraph::SetLogoImage(const QString& path, bool on, uint32_t packedPosition, int32_t height,
                                    int32_t transparency)
{
    m_logo.reset();
    if (path.isEmpty() || !on) return 0;
    m_logo = LoadOverlayImage(path);
    if (!m_logo) {
        const DWORD e = GetLastError();
        // A zero code would read as success, so a failed load without one reports
        // ERROR_INVALID_FUNCTION.
        return e ? e : DWORD(ERROR_INVALID_FUNCTION);
    }
    m_logoPosition = packedPosition;
    m_logoHeight = height;
    m_logoTransparency = transparency;
    return 0;
}

void CAVCBurnInGraph::SetWmvResize(int32_t w, int32_t h, bool on)
{
    SetJobResize(w, h, on, &m_wmvResize, &m_wmvWidth, &m_wmvHeight);
    m_wmvKeepAspect = true;
}

void CAVCBurnInGraph::SetMpgResize(int32_t w, int32_t h, bool on)
{
    SetJobResize(w, h, on, &m_mpgResize, &m_mpgWidth, &m_mpgHeight);
}

void CAVCBurnInGraph::ConfigureLayer(CAVCLayerTrans* layer, const QString& input, int64_t numerator,
                                     int64_t denominator, bool halve)
{
    layer->SetSceneDisplay(m_sceneStartOnly, m_sceneDuration, m_sceneInFrames);
    layer->SetFrameRate(numerator, denominator, halve);
    // Lent, not handed over: the store must outlive the layer's streaming.
    layer->m_store = &m_store;
    layer->SetTextLevels(m_textLevel, m_outlineLevel, m_transparency, m_background);
    ApplyTextSettings(layer, input);
    layer->m_pixelX = m_sarX;
    layer->m_pixelY = m_sarY;
    layer->m_sourceWidth = m_width;
    // H.264 codes heights in 16-line macroblocks, so 1080 lines are stored as 68 x 16 = 1088; the
    // 8 extra lines are not picture.
    layer->m_sourceHeight = m_height == 1088 ? 1080 : m_height;
    layer->SetVideoSubtype(MEDIASUBTYPE_RGB24);
    layer->SetMetaSource(m_date.kind, m_date.recordingDate);
    layer->SetTimeShift(m_date.timeShiftOn, m_date.shift[0], m_date.shift[1], m_date.shift[2], m_date.shift[3],
                        m_date.shift[4], m_date.shift[5]);
    // The logo must not be replaced while this layer is at work, as SetLogoImage frees the old
    // image.
    layer->SetLogoImage(m_logo.get(), m_logoPosition, m_logoHeight, m_logoTransparency);
}

HRESULT CAVCBurnInGraph::RenderPreview(const QString& input, int64_t numerator, int64_t denominator, int sourceHeight,
                                       int width, int height, int bitsPerPixel, uint8_t* bits,
                                       const MdpmTagTable& entries, uint64_t pts, uint8_t flags,
                                       const AVCRecDate& date)
{
    auto* layer = new (std::nothrow) CAVCLayerTrans();
    if (!layer) return Fail(E_FAIL, QStringLiteral("Could not create the AVC layer"));
    m_layer = ComPtr<CAVCLayerTrans>(layer);
    layer->SetSceneDisplay(m_sceneStartOnly, m_sceneDuration, m_sceneInFrames);
    layer->SetFrameRate(numerator, denominator, false);
    layer->SetTextLevels(m_textLevel, m_outlineLevel, m_transparency, m_background);
    ApplyTextSettings(layer, input);
    // The still is drawn with square pixels, whatever sample aspect the job holds.
    layer->m_pixelX = layer->m_pixelY = 1;
    layer->m_sourceWidth = width;
    layer->m_sourceHeight = height;
    layer->SetMetaSource(m_date.kind, 0);
    layer->SetLogoImage(m_logo.get(), m_logoPosition, m_logoHeight, m_logoTransparency);
    layer->RenderStill(bitsPerPixel, entries, bits, sourceHeight, pts, flags, date);
    // With the layer gone, position and counters answer again as they do before a layer exists.
    m_layer = nullptr;
    return S_OK;
}

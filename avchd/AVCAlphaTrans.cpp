/*
 * Turns each metadata sample into a picture-sized or cropped ARGB32 frame. The setters fill
 * m_items and the size, aspect and crop fields before streaming, the frame size first because the
 * aspect correction and the crop are worked out from it. The surfaces wait for the first sample.
 * Transform then reads the sample, drops or stamps it, formats the texts into m_items, draws them
 * on a colour and an alpha canvas and writes both into the output buffer.
 */
#include "avchd/AVCAlphaTrans.h"
#include "foundation/OverlayOutput.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "avchd/AVCMetaRecords.h"

CAVCAlphaTrans::CAVCAlphaTrans()
    : COverlayTransformFilter("CAVCAlphaTrans", nullptr, CLSID_AVCAlphaTrans), CBurnInSettingSetters(m_items)
{
}

CAVCAlphaTrans::~CAVCAlphaTrans() = default;

// The duration counts 100 ns units, rounded down: 30000/1001 gives 333666. A scene count in
// seconds becomes frames, 5 s at that rate giving 149. The unit flag stays as it is, so call this
// once, after the scene count is set.
void CAVCAlphaTrans::SetFrameRate(int64_t numerator, int64_t denominator)
{
    if (numerator == 0) numerator = 1;
    if (denominator == 0) denominator = 1;
    m_frameDuration = denominator * 10000000 / numerator;
    if (m_items.countInFrames == 0)
        m_items.sceneCount =
            uint32_t(std::clamp<int64_t>(int64_t(m_items.sceneCount) * numerator / denominator, 0, UINT32_MAX));
    m_items.m_configuredDuration = m_frameDuration;
}

// Resets the output to the whole frame too, so CropToItems has to come afterwards.
void CAVCAlphaTrans::SetFrameGeometry(int32_t width, int32_t height)
{
    m_frameWidth = m_outputWidth = std::max(width, 0);
    m_frameHeight = m_outputHeight = std::max(height, 0);
}

void CAVCAlphaTrans::SetSourceSize(int32_t width, int32_t height)
{
    const PixelAspect a = AdoptSourceSize({m_pixelX, m_pixelY}, width, height, m_frameWidth, m_frameHeight);
    m_pixelX = a.x;
    m_pixelY = a.y;
}

// Serves the crop measurement and the real surfaces alike, so the box fits the arrangement drawn
// later.
bool CAVCAlphaTrans::PrepareLayout(int width, int height)
{
    m_items.ApplyLayoutLimits();
    return m_drawing.Prepare(m_items, width, height, {m_pixelX, m_pixelY}, m_items.ItemMask(), m_items.customTextOn,
                             nullptr, 0, m_items.GlyphCharacters());
}

void CAVCAlphaTrans::PrepareGlyphs()
{
    CAVCBurnInLayout probe;
    probe.Prepare(m_items, m_frameWidth, m_frameHeight, {m_pixelX, m_pixelY}, m_items.ItemMask(),
                  m_items.customTextOn && m_items.advanced, nullptr, 0, m_items.GlyphCharacters());
}

void CAVCAlphaTrans::CropToItems()
{
    m_crop = true;
    m_cropBox = {};
    if (PrepareLayout(m_frameWidth, m_frameHeight)) {
        m_cropBox = m_drawing.CropBox(m_items.ItemMask(), m_items.customTextOn,
                                      m_items.text.customDate || m_items.text.customTime, !m_items.text.gpsDecimal);
    }
    // The layout was needed for measuring alone; PrepareSurfaces lays out again and then applies
    // the box.
    m_drawing.Release();
    // A box of no width or height keeps the whole frame.
    if (m_cropBox.width() <= 0 || m_cropBox.height() <= 0) {
        m_crop = false;
        m_cropBox = {};
    } else {
        // Compressors take even sizes only: an odd box grows by a transparent column or row.
        m_cropBox.setWidth(m_cropBox.width() + (m_cropBox.width() & 1));
        // Adding the lowest bit leaves even sizes alone: 57 becomes 58, 58 stays. The top left
        // corner does not move.
        m_cropBox.setHeight(m_cropBox.height() + (m_cropBox.height() & 1));
    }
    m_outputWidth = m_crop ? m_cropBox.width() : m_frameWidth;
    m_outputHeight = m_crop ? m_cropBox.height() : m_frameHeight;
}

// The layout is cropped before the canvases are made, as they take their size from the output
// width and the band. A failure releases everything and leaves m_created false, so the next
// attempt starts afresh.
bool CAVCAlphaTrans::PrepareSurfaces()
{
    if (!PrepareLayout(m_frameWidth, m_frameHeight)) return false;
    if (m_crop) m_drawing.Crop(m_cropBox);
    if (!m_colour.Create(m_outputWidth, m_drawing.Band()) || !m_alpha.Create(m_outputWidth, m_drawing.Band())) {
        m_drawing.Release();
        m_colour.Release();
        m_alpha.Release();
        return false;
    }
    m_created = true;
    return true;
}

HRESULT CAVCAlphaTrans::CheckInputType(const CMediaType* mt)
{
    if (!mt) return E_POINTER;
    return mt->majortype == MEDIATYPE_Stream && mt->subtype == MEDIASUBTYPE_MPEG2_TRANSPORT ? S_OK : E_FAIL;
}

// Both canvases are refilled for each frame, so no text of the frame before survives. Without
// glyphs they stay blank.
void CAVCAlphaTrans::DrawItems()
{
    const uint8_t g = uint8_t(m_items.outlineLevel);
    m_colour.Fill(qRgba(g, g, g, g));
    m_alpha.Fill(qRgba(0, 0, 0, 0));
    const CGlyphSet* glyphs = m_drawing.Glyphs();
    if (!glyphs) return;
    DrawOverlayTexts(m_colour, m_alpha,
                     m_drawing.PlacedTexts(m_items, m_items.ItemMask(), m_items.customTextOn), *glyphs,
                     int(m_items.textLevel), Opacity(), m_items.background, m_drawing.Margin(), 2);
}

void CAVCAlphaTrans::WriteFrame(uint8_t* out) const
{
    WriteAlphaFrame(out, m_outputWidth, m_outputHeight, m_drawing.Band(), m_colour, m_alpha,
                    uint8_t(m_items.outlineLevel));
}

HRESULT CAVCAlphaTrans::Transform(IMediaSample* in, IMediaSample* out)
{
    OverlayFrame f;
    if (const HRESULT hr = OpenFrame(in, out, &f); FAILED(hr)) return hr;
    // Counts every sample that opens, including those dropped below.
    ++m_frameCounter;
    if (!m_created) PrepareSurfaces(); // a failure tries again with the next sample

    REFERENCE_TIME start = 0, stop = 0;
    in->GetTime(&start, &stop);
    // The sample's own stop time is replaced by start plus one frame duration.
    stop = int64_t(uint64_t(start) + uint64_t(m_frameDuration));
    AVCVauxSampleView view;
    ReadAVCVauxSample({f.data, size_t(f.length)}, view, m_table);
    // The closing sample at the end of the stream stands for no picture; it carries the time of the last
    // picture read, which a stream cut short leaves behind the last one shown.
    if (view.blockIndex == -1) return S_FALSE;
    if (DropIfBackwards(start)) return S_FALSE;
    // The cast relies on the test for -1 above, which would otherwise become the largest block
    // number. Dropped samples have already left, so they do not move the position.
    const uint64_t block = uint64_t(view.blockIndex);
    // A plain load and store is enough because this thread alone writes the value; readers on
    // other threads need just the number.
    if (block > m_highestBlock.load(std::memory_order_relaxed))
        m_highestBlock.store(block, std::memory_order_relaxed);

    if (StampFrame(out, f, start, stop, m_items.sceneOn == 1, m_items.sceneCount)) return S_OK;
    // Without drawing surfaces nothing can be drawn: the frame is wholly transparent.
    if (!m_created) {
        std::memset(f.out, 0, size_t(f.bytes));
        return S_OK;
    }
    m_items.SetFrameCounter(uint64_t(m_frameCounter));
    m_items.FormatItems(m_table, view.flags & 0x0F, start, m_frameDuration, m_frameHeight);
    if (!m_drawing.Band().Empty()) DrawItems();
    WriteFrame(f.out);
    return S_OK;
}

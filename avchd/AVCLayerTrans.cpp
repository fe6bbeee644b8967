/*
 * Draws one camera record's texts and logo into decoded frames on the streaming thread, or into a
 * single still on the caller's. Transform repairs the sample's times first, because the drop test,
 * the record lookup and the formatted texts all depend on the start time. It then looks up the
 * record and hands it to DrawSample, which reaches DrawItems through Draw. RenderStill calls
 * DrawItems directly. Both paths share the layout and canvas that PrepareDrawing creates once for
 * the frame size, and the frame counter.
 */
#include "avchd/AVCLayerTrans.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "platform/graph/FormatBlocks.h"

namespace {

// Time arithmetic that wraps instead of overflowing on stamps a decoder made up.
int64_t Add(int64_t a, int64_t b) { return int64_t(uint64_t(a) + uint64_t(b)); }
// The subtraction is done unsigned, where wrapping is defined; signed overflow would not be.
int64_t Sub(int64_t a, int64_t b) { return int64_t(uint64_t(a) - uint64_t(b)); }

} // namespace

CAVCLayerTrans::CAVCLayerTrans()
    : CLayerTrans("CAVCLayerTrans", CLSID_AVCLayerTrans, DurationStamp::Always), CBurnInSettingSetters(m_items)
{
    m_items.clampTransparency = true;
}

CAVCLayerTrans::~CAVCLayerTrans() = default;

// 30000 / 1001 gives 333666 units of 100 ns, or 667332 halved. A scene count of 5 seconds becomes
// 149 frames, or 74 halved. The converted count overwrites the seconds, so a second call would
// convert it again.
void CAVCLayerTrans::SetFrameRate(int64_t numerator, int64_t denominator, bool halve)
{
    if (numerator == 0) numerator = 1;
    if (denominator == 0) denominator = 1;
    m_frameDuration = denominator * 10000000 / numerator;
    if (halve) m_frameDuration *= 2;
    if (m_items.countInFrames == 0) {
        int64_t frames = int64_t(m_items.sceneCount) * numerator / denominator;
        if (halve) frames /= 2;
        m_items.sceneCount = uint32_t(std::clamp<int64_t>(frames, 0, UINT32_MAX));
    }
    m_items.m_configuredDuration = m_frameDuration;
}

void CAVCLayerTrans::PrepareGlyphs(int width, int height)
{
    if (width <= 0 || height <= 0) return;
    PixelAspect a{m_pixelX, m_pixelY};
    if (m_sourceWidth > 0 && m_sourceHeight > 0)
        a = PixelAspectAt(a, m_sourceWidth, DecodedSourceHeight(m_sourceHeight, height), width, height);
    // The layout is a local one: m_drawing and m_created stay as they are, and PrepareDrawing
    // still does its own work later.
    CAVCBurnInLayout probe;
    probe.Prepare(m_items, width, height, a, m_items.ItemMask(), m_items.customTextOn && m_items.advanced, m_items.logo,
                  m_items.logoHeight, m_items.GlyphCharacters());
}

bool CAVCLayerTrans::PrepareDrawing(bool still)
{
    // A still has no pin to ask: RenderStill has set the size, stride and pixel size already.
    if (!still && InputPin() && InputPin()->IsConnected()) {
        const CMediaType& mt = InputPin()->CurrentMediaType();
        VIDEOINFOHEADER v;
        if (mt.majortype == MEDIATYPE_Video && mt.formattype == FORMAT_VideoInfo && mt.cbFormat >= 88 &&
            ReadVideoInfoHeader({mt.pbFormat, mt.cbFormat}, v) && v.bmiHeader.biWidth > 0) {
            const int bits = v.bmiHeader.biBitCount;
            m_bytesPerPixel = bits != 0 && bits % 8 == 0 ? bits / 8 : 1;
            // Rows are padded to 4 bytes: 1922 pixels of 3 bytes take 5766, so the stride is 5768.
            m_stride = bits != 0 && bits % 8 == 0 ? (long(m_bytesPerPixel) * v.bmiHeader.biWidth + 3) & ~3L
                                                  : long(v.bmiHeader.biWidth);
            m_width = int(m_stride / m_bytesPerPixel);
            m_height = int(std::abs(v.bmiHeader.biHeight));
            m_opaqueAlpha = mt.subtype == MEDIASUBTYPE_ARGB32;
        }
    }
    if (m_width <= 0 || m_height <= 0) return false;
    m_aspect = DrawingAspect({m_pixelX, m_pixelY}, &m_sourceWidth, &m_sourceHeight, still);
    m_items.ApplyLayoutLimits();
    if (!m_drawing.Prepare(m_items, m_width, m_height, m_aspect, m_items.ItemMask(), m_items.customTextOn, m_items.logo,
                           m_items.logoHeight, m_items.GlyphCharacters()) ||
        !m_canvas.Create(m_width, m_drawing.Band())) {
        // Both are released together and m_created stays false, so the next frame starts again
        // from nothing.
        m_drawing.Release();
        m_canvas.Release();
        return false;
    }
    m_created = true;
    return true;
}

void CAVCLayerTrans::DrawItems(const FrameRows& frame, const MdpmTagTable& entries, int pictureType,
                               REFERENCE_TIME start, int64_t duration, std::optional<uint64_t> stillPts)
{
    // The counter goes in before the items are formatted; a negative one is passed as 0.
    m_items.SetFrameCounter(uint64_t(std::max<int64_t>(m_frameCounter, 0)));
    m_items.FormatItems(entries, pictureType, start, duration, stillPts ? m_stillHeight : m_height, stillPts);
    const CGlyphSet* glyphs = m_drawing.Glyphs();
    const std::vector<BurnInText> texts =
        glyphs ? m_drawing.PlacedTexts(m_items, m_items.ItemMask(), m_items.customTextOn) : std::vector<BurnInText>();
    const int32_t transparency = m_items.transparency, logoTransparency = m_items.logoTransparency;
    const int textLevel = int(m_items.textLevel), outlineLevel = int(m_items.outlineLevel);
    // Outlined texts alone, opaque, go straight onto the frame's band rows: the canvas's copy in and out
    // would give the same bytes, and costs more than the drawing itself on a full band.
    bool drawn = false;
    if (glyphs && !m_canvas.IsNull() && !m_drawing.DrawnLogo() && transparency == 0 && !m_items.background) {
        const BandRows band = m_canvas.Band();
        FrameRows rows = frame;
        // Row 0 of this view is the band's first row, so the band's top goes along to Draw. A band
        // of rows 1000 to 1100 in a frame of 1080 leaves 80 rows; with none left the canvas path
        // runs instead.
        rows.top = frame.Row(band.top);
        rows.width = std::min(frame.width, m_canvas.Image().width());
        rows.height = std::min(band.bottom, frame.height) - band.top;
        drawn = rows.height > 0 && m_canvas.Stamps().Draw(rows, band.top, texts, *glyphs, textLevel, outlineLevel,
                                                          OutlineOffsets(2));
    }
    if (!drawn) {
        m_canvas.Load(frame);
        if (const CImage* logo = m_drawing.DrawnLogo()) {
            m_canvas.Image(*logo, m_drawing.LogoX(), m_drawing.LogoY());
            m_canvas.Store(frame, logoTransparency);
            // A blended logo leaves the frame different from the canvas, so the band is read again
            // before the texts go over it. After an opaque store the two already agree.
            if (logoTransparency != 0) m_canvas.Load(frame);
        }
        if (glyphs)
            DrawOutlinedTexts(m_canvas, texts, *glyphs, textLevel, outlineLevel, m_items.background,
                              m_drawing.Margin());
        m_canvas.Store(frame, transparency);
    }
    if (frame.bytesPerPixel == 4 && m_opaqueAlpha && transparency == 0) MakeOpaque(frame, m_drawing.Band());
}

HRESULT CAVCLayerTrans::Transform(IMediaSample* sample)
{
    if (!sample) return E_POINTER;
    if (!m_created) PrepareDrawing(false); // a failure tries again with the next frame
    ++m_frameCounter;

    REFERENCE_TIME start = 0, stop = 0;
    sample->GetTime(&start, &stop);
    const REFERENCE_TIME D = m_frameDuration;
    bool changed = false;
    // The job reads the flag and the failure.
    if (AbortIfUnstamped(0, start, stop, E_FAIL)) return S_OK;
    // A first frame stretched back to time 0 keeps its end and gets a new start: with a duration
    // of 333666, 0 to 1000998 becomes 667332 to 1000998.
    if (m_frameCounter == 0 && start == 0 && stop > Add(D, 2)) {
        start = Sub(stop, D);
        changed = true;
    }
    // Only the first frame can set this; from then on each frame one unit long is given the full
    // duration.
    if (m_frameCounter == 0 && stop == Add(start, 1)) m_unitLength = true;
    if (m_unitLength && stop == Add(start, 1)) {
        stop = Add(start, D);
        changed = true;
    }
    int64_t d = Sub(stop, start);
    // Among the first three frames, anything shorter than half a frame plus 10 units is stretched:
    // below 166843 for a duration of 333666.
    if (m_frameCounter <= 2 && d > 1 && d < D / 2 + 10) {
        stop = Add(start, D);
        d = D;
        changed = true;
    }
    // After the first frame the length is also measured against the distance from the previous
    // start, which catches short stamps when the real spacing differs from the configured
    // duration.
    if (m_frameCounter >= 1 && m_lastStart != INT64_MIN && d > 1 && d < Sub(start, m_lastStart) / 2 + 10) {
        stop = Add(start, D);
        d = D;
        changed = true;
    }
    // The repaired times go back into the sample, so the filters downstream see them too.
    if (changed) sample->SetTime(&start, &stop);
    // S_FALSE tells the base class not to deliver the sample.
    if (DropIfBackwards(start)) return S_FALSE;

    const AVCMetaRecord* record = nullptr;
    // The result of the wait is not needed: the lookup below decides, and a frame whose record is
    // still absent passes undrawn.
    if (m_store && m_waitForRecords) m_store->WaitForTime(Sub(start, kRecordSlack), kRecordWait);
    if (m_store && !m_store->FindAVCRecord(start, &record)) record = nullptr;
    if (!record) {
        // The dates of the file-time sources count from the first frame, drawn or not.
        if (m_frameCounter == 0) {
            m_table.Clear();
            m_items.SetFrameCounter(0);
            m_items.FormatItems(m_table, 15, start, D, m_height);
        }
        return S_OK;
    }
    uint64_t seen = m_progress.load(std::memory_order_relaxed);
    // This thread alone writes the value, so a separate load and store are enough. It is updated
    // before the scene test, so progress keeps growing over frames that get no drawing.
    if (record->progress > seen) m_progress.store(record->progress, std::memory_order_relaxed);
    if (PastSceneWindow(m_items.sceneOn == 1, m_items.sceneCount)) return S_OK;
    // Without drawing objects nothing is drawn or copied through them: the frame goes on unchanged.
    if (!m_created || m_drawing.Band().Empty()) return S_OK;

    AVCMetaRecordToTable(*record, m_table);
    const AVCLayerFrame frame{&m_table, record->pictureType, start, int64_t(int32_t(uint32_t(uint64_t(d))))};
    // A success code other than S_OK means nothing was drawn: the frame still goes on, but
    // m_onDrawn is not called.
    if (const HRESULT drawn = DrawSample(sample, m_drawing.Band(), frame); drawn != S_OK)
        return FAILED(drawn) ? drawn : S_OK;
    if (m_onDrawn) m_onDrawn(start, m_items);
    return S_OK;
}

void CAVCLayerTrans::RenderStill(int bitsPerPixel, const MdpmTagTable& entries, uint8_t* bits, int frameHeight,
                                 uint64_t pts, uint8_t flags, const AVCRecDate& date)
{
    const int bpp = bitsPerPixel / 8;
    if (!bits || (bpp != 3 && bpp != 4) || m_sourceWidth <= 0 || m_sourceHeight <= 0) return;
    m_bytesPerPixel = bpp;
    m_width = m_sourceWidth;
    m_height = m_sourceHeight;
    m_stride = (long(bpp) * m_width + 3) & ~3L;
    m_stillHeight = frameHeight;
    m_items.SetStillDate(date);
    // The layout is prepared for the first still and reused, so later stills on the same object
    // need the same source size.
    if (!m_created && !PrepareDrawing(true)) return;
    if (m_drawing.Band().Empty()) return;
    // Each still counts as frame 0, and its texts are formatted with start time 0 and its own time
    // stamp.
    m_frameCounter = 0;
    DrawItems(BottomUpRows(bits, m_width, m_height, m_stride, bpp), entries, flags & 0x0F, 0, m_frameDuration, pts);
}

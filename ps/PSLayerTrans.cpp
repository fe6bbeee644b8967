/*
 * Burns text and a logo into pictures along two paths that share one drawing routine. Transform
 * takes the running graph's samples and looks up each one's record in the store; RenderStill takes
 * a bare buffer and a record from its caller. Both fill a BurnFrame and end in DrawFrame,
 * Transform by way of the base class's DrawSample. The settings have to be in m_draw before the
 * first picture, because PrepareSurface works out the layout and canvas once and m_prepared keeps
 * them for the pictures after it.
 */
#include "ps/PSLayerTrans.h"

#include <climits>
#include <cstring>

#include "platform/graph/FormatBlocks.h"
#include "ps/PSPacks.h"

using namespace ps;

CPSLayerTrans::CPSLayerTrans()
    : CLayerTrans("CPSLayerTrans", CLSID_PSLayerTrans, DurationStamp::WhenKnown), CBurnInSettingSetters(m_draw)
{
}

CPSLayerTrans::~CPSLayerTrans() = default;

void CPSLayerTrans::SetFrameRate(int64_t den, int64_t num, bool everyOther)
{
    if (den == 0) den = 1;
    if (num == 0) num = 1;
    // In units of 100 ns, rounded down: 1001/30000 gives 333666.
    m_frameDuration = 10000000 * den / num;
    m_everyOther = everyOther;
    // Seconds become frames in place, so a second call would scale the count again: 10 seconds at
    // 30000/1001 become 299 frames.
    if (m_draw.countInFrames == 0) m_draw.sceneCount = uint32_t(int64_t(m_draw.sceneCount) * num / den);
}

void CPSLayerTrans::PrepareGlyphs(int width, int height)
{
    if (width <= 0 || height <= 0) return;
    // The same arithmetic as the first frame's, so the fonts it asks for are in the cache then.
    CPSBurnInDrawing probe;
    m_draw.CopyGlyphSettingsTo(probe);
    probe.text = m_draw.text;
    PixelAspect a{m_pixelX, m_pixelY};
    if (m_sourceWidth > 0 && m_sourceHeight > 0)
        a = PixelAspectAt(a, m_sourceWidth, DecodedSourceHeight(m_sourceHeight, height), width, height);
    probe.Prepare(width, height, a, false);
}

bool CPSLayerTrans::PrepareSurface(bool still)
{
    // Only 24- and 32-bit pictures are drawn into.
    if (m_bytesPerPixel != 3 && m_bytesPerPixel != 4) return false;
    m_aspect = DrawingAspect({std::max<uint32_t>(m_pixelX, 1), std::max<uint32_t>(m_pixelY, 1)}, &m_sourceWidth,
                             &m_sourceHeight, still);
    if (!m_draw.Prepare(m_width, m_height, m_aspect, true)) return false;
    // The canvas covers only the band's rows. When it can't be made, the drawing is released and
    // m_prepared stays false, so Transform tries again at the next frame and passes this one on
    // undrawn.
    if (!m_canvas.Create(m_width, m_draw.Band())) {
        m_draw.Release();
        return false;
    }
    m_prepared = true;
    return true;
}

void CPSLayerTrans::DrawFrame(const BurnFrame& frame, const FrameRows& rows, bool still, const QString& stillProgress)
{
    m_canvas.Load(rows);
    if (const CImage* logo = m_draw.DrawnLogo()) {
        m_canvas.Image(*logo, m_draw.SlotX(kSlotLogo), m_draw.SlotY(kSlotLogo));
        m_canvas.Store(rows, m_draw.logoTransparency);
        // The rows now hold the blended logo but the canvas still the unblended one; without
        // loading again, the final Store would put that one into the picture.
        if (m_draw.logoTransparency != 0) m_canvas.Load(rows);
    }
    m_draw.FormatItems(frame);
    // Has to follow FormatItems, so that the still's time replaces the progress text made there.
    if (still && m_draw.ItemOn(kItemFileProgress)) m_draw.SetText(kItemFileProgress, stillProgress);
    const std::vector<BurnInText> placed = m_draw.PlacedTexts();
    if (const CGlyphSet* g = m_draw.Glyphs())
        DrawOutlinedTexts(m_canvas, placed, *g, int(m_draw.textLevel), int(m_draw.outlineLevel), m_draw.background,
                          m_draw.Margin(), kOutlineOffset);
    m_canvas.Store(rows, m_draw.transparency);
    if (m_opaqueAlpha && rows.bytesPerPixel == 4 && !still) MakeOpaque(rows, m_draw.Band());
}

HRESULT CPSLayerTrans::Transform(IMediaSample* sample)
{
    if (!sample) return E_POINTER;
    ++m_frameCounter;
    if (!m_prepared) PrepareSurface(false);

    REFERENCE_TIME start = 0, stop = 0;
    sample->GetTime(&start, &stop);
    if (AbortIfUnstamped(0, start, stop, 0)) return S_OK;
    // A first frame that starts at 0 but lasts too long keeps its stop time and gets a later
    // start: with a duration of 333666, 0 to 1000000 becomes 666334 to 1000000.
    if (m_frameCounter == 0 && start == 0 && stop > m_frameDuration + 2) {
        start = stop - m_frameDuration;
        sample->SetTime(&start, &stop);
    }
    // DirectShow reports a sample without a stop time as ending one unit after its start.
    if (stop == start + 1) {
        stop = start + m_frameDuration;
        sample->SetTime(&start, &stop);
    }
    if (DropIfBackwards(start)) return S_FALSE;

    const MetaStoreRecord* record = nullptr;
    // The demultiplexer lets no picture out before its frame information is on the way to the store;
    // the grabber's thread may still be storing it.
    if (m_store) m_store->WaitForTime(start - kRecordSlack, kRecordWait);
    if (!m_store || !m_store->FindRecord(start, &record) || !record) return S_OK;
    uint64_t seen = m_position.load(std::memory_order_relaxed);
    const uint64_t position = record->sampleValueA;
    // The closing record's block of -1 is no position.
    if (position > seen && position != UINT64_MAX) m_position.store(position, std::memory_order_relaxed);
    if (PastSceneWindow(m_draw.sceneOn == 1, m_draw.sceneCount)) return S_OK;

    BurnFrame frame;
    // Records of another kind still supply the picture type and time, but no camera values.
    frame.record = record->kind == 1 ? record->payload : nullptr;
    frame.pictureType = record->sampleFlags;
    frame.hasDate = BurnFrameDate(m_draw.text.sourceKind, m_sideFileTime, int64_t(record->sampleValueB), frame.record,
                                  m_draw.timeShiftOn, m_draw.shift, &frame.date);
    frame.streamDate = frame.hasDate && frame.record && m_draw.text.sourceKind == MetaSourceEmbedded;
    REFERENCE_TIME duration = stop - start;
    frame.progress = m_frameCounter;
    if (m_everyOther) {
        // Even counts pass undrawn; the odd ones 1, 3, 5 show progress 0, 1, 2, with the doubled
        // duration choosing the frame rate code.
        if (m_frameCounter % 2 == 0) return S_OK;
        duration *= 2;
        frame.progress = m_frameCounter / 2;
    }
    const FrameRateCode code = FrameRateCodeFromPeriod(duration);
    frame.rateCode = code == 0 ? 4 : code;

    // Tested only here, so that the time stamps are mended and the position moves on even when
    // there is nothing to draw.
    if (!m_prepared || m_draw.Band().Empty()) return S_OK;
    if (const HRESULT drawn = DrawSample(sample, m_draw.Band(), frame); drawn != S_OK)
        return FAILED(drawn) ? drawn : S_OK;
    if (m_onDrawn) m_onDrawn(start, m_draw.Texts());
    return S_OK;
}

int CPSLayerTrans::RenderStill(int bitsPerPixel, const uint8_t* record, size_t recordLength, uint8_t* bits,
                               size_t bufferSize, int64_t time90k, int pictureType)
{
    const int bpp = bitsPerPixel / 8;
    if (!bits || (bpp != 3 && bpp != 4) || m_sourceWidth <= 0 || m_sourceHeight <= 0) return 0;
    // Rows are padded to a multiple of four bytes: 718 pixels of 24 bits take 2154 bytes, so the
    // stride is 2156.
    const long stride = (long(bpp) * m_sourceWidth + 3) & ~3L;
    if (uint64_t(stride) * uint64_t(m_sourceHeight) > bufferSize) return 0;
    if (!m_prepared || m_width != m_sourceWidth || m_height != m_sourceHeight || m_bytesPerPixel != bpp) {
        m_width = m_sourceWidth;
        m_height = m_sourceHeight;
        m_bytesPerPixel = bpp;
        m_stride = stride;
        // Cleared first, so that a failed PrepareSurface doesn't leave the former size's surface
        // counted as ready.
        m_prepared = false;
        if (!PrepareSurface(true)) return 0;
    }
    BurnFrame frame;
    frame.record = record && recordLength >= kAriRecordSize ? record : nullptr;
    frame.pictureType = pictureType;
    frame.hasDate = BurnFrameDate(m_draw.text.sourceKind, m_sideFileTime, time90k & kPtsMask, frame.record,
                                  m_draw.timeShiftOn, m_draw.shift, &frame.date);
    frame.streamDate = frame.hasDate && frame.record && m_draw.text.sourceKind == MetaSourceEmbedded;
    const FrameRateCode code = FrameRateCodeFromPeriod(m_frameDuration);
    frame.rateCode = code == 0 ? 4 : code;
    // The still shows its time where the frames show their progress.
    const int64_t ms = ((time90k & kPtsMask) + 45) * 1000 / 90000;
    const QString progress = QString::asprintf("%02d:%02d:%02d.%03d", int(ms / 3600000 % 24), int(ms / 60000 % 60),
                                               int(ms / 1000 % 60), int(ms % 1000));
    if (!m_draw.Band().Empty()) DrawFrame(frame, BottomUpRows(bits, m_width, m_height, m_stride, bpp), true, progress);
    return 0;
}

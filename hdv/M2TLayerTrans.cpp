/*
 * Burns camera metadata into the pictures of the video path, or into one still. Transform handles
 * a working frame: it prepares the drawing surface once, waits for the frame's record, works out
 * the date and hands the sample to the base class's DrawSample. That asks DrawOnSample first,
 * which formats the texts and may draw them on the decoded picture, and otherwise has DrawRows put
 * them on the RGB rows. RenderStill fills a record from the player's tables itself and goes
 * through DrawFrame to the same formatting and drawing. Both paths share m_draw, m_canvas and
 * m_date, so the settings must be complete before the first picture.
 */
#include "hdv/M2TLayerTrans.h"

#include <chrono>
#include <climits>
#include <cstring>

#include "platform/graph/FormatBlocks.h"
#include "platform/graph/MediaSample.h"

extern "C" {
#include <libavutil/frame.h>
}

using namespace hdv;

namespace {

// A slot whose first byte is 0xFF holds no pack and gives null. Otherwise the result points into
// the record and is valid only as long as that is.
Pack SlotPack(const uint8_t* slot) { return slot[0] == 0xFF ? nullptr : slot; }

// How far before a frame's time its auxiliary sample may lie and still be found (the store's 0.1 ms).
constexpr REFERENCE_TIME kAuxSlack = 1000;
// How long a frame waits for its auxiliary sample: the path normally keeps up within milliseconds, but a
// loaded machine can hold its thread back for longer than a quarter second.
constexpr std::chrono::milliseconds kAuxWait{1000};

} // namespace

CM2TLayerTrans::CM2TLayerTrans()
    : CLayerTrans("CM2TLayerTrans", CLSID_M2TLayerTrans, DurationStamp::WhenKnown), CBurnInSettingSetters(m_draw)
{
}

CM2TLayerTrans::~CM2TLayerTrans() = default;

// Rounds to the nearest frame: 10 s at 333667 units a frame gives 300, where plain division would
// cut to 299. The count is overwritten, so a second call would convert frames as if they were
// seconds.
void CM2TLayerTrans::ConvertSceneDuration()
{
    if (m_frameDuration <= 0) return;
    m_draw.sceneCount =
        uint32_t((int64_t(m_draw.sceneCount) * 10000000 + m_frameDuration / 2) / m_frameDuration);
}

void CM2TLayerTrans::PrepareGlyphs(int width, int height)
{
    if (width <= 0 || height <= 0) return;
    // The same arithmetic as the first frame's, so the fonts it asks for are in the cache then.
    CM2TBurnInDrawing probe;
    // The work is done on a throwaway drawing, so m_draw and m_prepared stay as they are and the
    // first frame still prepares its own surface.
    m_draw.CopyGlyphSettingsTo(probe);
    probe.text.customDate = m_draw.text.customDate;
    probe.text.customTime = m_draw.text.customTime;
    PixelAspect a{m_pixelX, m_pixelY};
    // Without a known source width the source pixel aspect is used unscaled.
    if (m_sourceWidth > 0)
        a = PixelAspectAt(a, m_sourceWidth, DecodedSourceHeight(m_sourceHeight, height), width, height);
    probe.Prepare(width, height, a, false);
}

// The canvas covers only the band, which is known once m_draw is prepared, hence the order. On
// failure m_prepared stays false, so Transform tries again with the next frame.
bool CM2TLayerTrans::PrepareSurface(bool still)
{
    m_aspect = DrawingAspect({m_pixelX, m_pixelY}, &m_sourceWidth, &m_sourceHeight, still);
    if (!m_draw.Prepare(m_width, m_height, m_aspect, true)) return false;
    if (!m_canvas.Create(m_width, m_draw.Band())) {
        m_draw.Release();
        return false;
    }
    m_prepared = true;
    return true;
}

void CM2TLayerTrans::WorkOutDate(const M2TMetaRecord* r, REFERENCE_TIME start)
{
    const int32_t source = m_draw.text.sourceKind;
    if (source == 7 || source == 8) {
        // The base ties the file date to the time of frame 0; later frames add their distance from
        // it. A frame starting 10000000 units (1 s) later shows the file date plus one second.
        if (m_frameCounter == 0) m_fileDateBase = m_fileDate - start;
        m_date.FromFileTime(m_fileDateBase + start);
    } else {
        m_date.FromPacks(r ? SlotPack(r->RecDate) : nullptr, r ? SlotPack(r->RecTime) : nullptr,
                         m_draw.centuryThreshold);
    }
    if (m_draw.timeShiftOn && (m_date.dateValid || m_date.timeValid)) m_date.Shift(m_draw.shift);
}

void CM2TLayerTrans::FormatFrame(const M2TMetaRecord& r)
{
    const FramePacks packs = FramePacksOf(r);
    const double period = LinePeriodOf(r.RateCode, r.ShortAux == 1);
    QString still;
    // A still without progress text passes an empty string, not null, so FormatItems can tell it
    // from a working frame.
    if (m_still && !StillProgressText(r.SampleTime, &still)) still = QString();
    // The file progress counts the input's pictures, also those dropped in front of the layer.
    m_draw.FormatItems(packs, m_frameCounter * m_picturesPerFrame, m_date, period, false, m_still ? &still : nullptr);
}

void CM2TLayerTrans::DrawFrame(const M2TMetaRecord& r, const FrameRows& frame)
{
    FormatFrame(r);
    DrawRows(frame);
}

bool CM2TLayerTrans::DrawOnSample(IMediaSample* sample, const M2TMetaRecord& r)
{
    // Formatting comes before the test because a false result leads to Draw, which formats nothing
    // itself. Skipping it would leave the previous frame's texts on the RGB rows.
    FormatFrame(r);
    return m_drawOnDecoded && DrawOnDecodedPicture(sample);
}

bool CM2TLayerTrans::DrawOnDecodedPicture(IMediaSample* sample)
{
    const CGlyphSet* glyphs = m_draw.Glyphs();
    // This way handles only opaque outlined texts. A logo, a background box or blending needs the
    // canvas, so those cases return false and leave the frame to DrawRows.
    if (!glyphs || m_canvas.IsNull() || m_draw.DrawnLogo() || m_draw.transparency != 0 || m_draw.background)
        return false;
    const BandRows band = m_draw.Band();
    const bool drawn = m_drawnPictures.Draw(
        sample, {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUVJ420P}, m_width, m_height, band.top, band.bottom, false,
        [&](AVFrame* picture) {
            YuvRows rows;
            if (!YuvRowsOf(picture, band.top, band.bottom, &rows)) return false;
            // Cut to the narrower of picture and canvas, so drawing stays inside both.
            rows.width = std::min(rows.width, m_canvas.Image().width());
            return m_canvas.Stamps().Draw(rows, m_draw.PlacedTexts(), *glyphs, int(m_draw.textLevel),
                                          int(m_draw.outlineLevel), OutlineOffsets(2));
        });
    if (!drawn) return false;
    m_drawnOnDecoded.fetch_add(1, std::memory_order_relaxed);
    return true;
}

void CM2TLayerTrans::DrawRows(const FrameRows& frame)
{
    const CGlyphSet* glyphs = m_draw.Glyphs();
    // Outlined texts alone, opaque, go straight onto the frame's band rows: the canvas's copy in and out
    // would give the same bytes.
    if (glyphs && !m_canvas.IsNull() && !m_draw.DrawnLogo() && m_draw.transparency == 0 && !m_draw.background) {
        const BandRows band = m_canvas.Band();
        FrameRows rows = frame;
        rows.top = frame.Row(band.top);
        rows.width = std::min(frame.width, m_canvas.Image().width());
        // The band is clipped to the frame: rows 900 to 1100 of a 1080-row frame leave 180. When
        // nothing is left, or the stamps cannot draw, control falls through to the canvas.
        rows.height = std::min(band.bottom, frame.height) - band.top;
        if (rows.height > 0 && m_canvas.Stamps().Draw(rows, band.top, m_draw.PlacedTexts(), *glyphs,
                                                      int(m_draw.textLevel), int(m_draw.outlineLevel),
                                                      OutlineOffsets(2)))
            return;
    }
    m_canvas.Load(frame);
    // The logo has a transparency of its own, so it is blended into the frame first. Reloading
    // then puts the blended result into the canvas; otherwise the final Store would write the
    // unblended logo over it along with the texts.
    if (const CImage* logo = m_draw.DrawnLogo()) {
        m_canvas.Image(*logo, m_draw.ItemX(kItemLogo), m_draw.ItemY(kItemLogo));
        m_canvas.Store(frame, m_draw.logoTransparency);
        if (m_draw.logoTransparency != 0) m_canvas.Load(frame);
    }
    if (glyphs)
        DrawOutlinedTexts(m_canvas, m_draw.PlacedTexts(), *glyphs, int(m_draw.textLevel), int(m_draw.outlineLevel),
                          m_draw.background, m_draw.Margin());
    m_canvas.Store(frame, m_draw.transparency);
}

HRESULT CM2TLayerTrans::Transform(IMediaSample* sample)
{
    if (!sample) return E_POINTER;
    // Counted before any early return, so dropped frames and frames without a record still advance
    // the file progress.
    ++m_frameCounter;
    if (!m_prepared) PrepareSurface(false);

    REFERENCE_TIME start = 0, stop = 0;
    sample->GetTime(&start, &stop);
    if (AbortIfUnstamped(0, start, stop, 0)) return S_OK;
    // S_FALSE makes a DirectShow in-place transform drop the sample, while S_OK passes it on,
    // drawn or not.
    if (DropIfBackwards(start)) return S_FALSE;

    const M2TMetaRecord* record = nullptr;
    if (m_store) {
        // The record of this frame may still be on its way from the "Vaux" path.
        m_store->WaitForAux(start - kAuxSlack, kAuxWait);
        if (!m_store->FindRecord(start, &record)) record = nullptr;
    }
    // Runs before the record check, since a file date needs no record and its base must be taken
    // at frame 0 even if that frame has none.
    WorkOutDate(record, start);
    if (!record) return S_OK;
    // Stored ahead of the scene window test, so progress keeps moving after the window has closed.
    m_progressTime.store(int64_t(record->PackTime), std::memory_order_relaxed);
    if (PastSceneWindow(m_draw.sceneOn != 0, m_draw.sceneCount)) return S_OK;
    if (!m_prepared || m_draw.Band().Empty()) return S_OK;
    // Success codes other than S_OK become S_OK: the frame was not drawn but must still be passed
    // on, and m_onDrawn is skipped for it.
    if (const HRESULT drawn = DrawSample(sample, m_draw.Band(), *record); drawn != S_OK)
        return FAILED(drawn) ? drawn : S_OK;
    if (m_onDrawn) m_onDrawn(start, m_draw.Texts());
    return S_OK;
}

int CM2TLayerTrans::RenderStill(int bitsPerPixel, const dv::DVPackTable& mainTable, const dv::DVPackTable& frameTable,
                                uint8_t* bits, bool shortAux, int32_t rateCode, const uint8_t* header,
                                const CivilDateTime& dateTime)
{
    const int bpp = bitsPerPixel / 8;
    if (!bits || !header || (bpp != 3 && bpp != 4) || m_sourceWidth <= 0 || m_sourceHeight <= 0) return 0;
    m_width = m_sourceWidth;
    m_height = m_sourceHeight;
    // Bitmap rows are padded to four bytes: 1441 pixels of 3 bytes are 4323, rounded up to 4324.
    m_stride = (long(bpp) * m_width + 3) & ~3L;
    m_still = true;
    // The date comes ready from the caller. WorkOutDate is not called for a still, so the time
    // shift is not applied here.
    m_date.value = dateTime;
    m_date.dateValid = m_date.timeValid = true;
    if (!m_prepared && !PrepareSurface(true)) return 0;

    M2TMetaRecord r = M2TMetaRecord::Empty();
    // The header must hold at least 34 bytes: the time takes the first 8 and the picture type is
    // read at 33.
    std::memcpy(&r.SampleTime, header, 8);
    r.ShortAux = shortAux ? 1 : 0;
    r.RateCode = rateCode;
    r.PictureType = header[33];
    auto copy = [](uint8_t* slot, const dv::DVPackTable& t, uint8_t id) {
        // A pack missing from the table leaves its slot as Empty() set it.
        if (t.Has(id)) std::memcpy(slot, t.Pack(id).data(), 5);
    };
    copy(r.TimeCode, mainTable, 0x13);
    copy(r.BinaryGroup, mainTable, 0x14);
    copy(r.RecDate, mainTable, 0x62);
    copy(r.RecTime, mainTable, 0x63);
    copy(r.Camera1, mainTable, 0x70);
    copy(r.Camera2, mainTable, 0x71);
    copy(r.Shutter, mainTable, 0x7F);
    copy(r.FrameCamera1, frameTable, 0x70);
    copy(r.FrameCamera2, frameTable, 0x71);
    copy(r.FrameShutter, frameTable, 0x7F);
    if (!m_draw.Band().Empty()) {
        FrameRows f = BottomUpRows(bits, m_width, m_height, m_stride, bpp);
        if (bpp == 4) f.bytesPerPixel = 4;
        DrawFrame(r, f);
    }
    return 0;
}

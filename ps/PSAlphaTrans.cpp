/*
 * Draws one overlay picture per frame sample. Transform parses the sample, has m_draw turn the
 * record and date into placed texts, paints those into a colour plane and a mask plane, and merges
 * the two into the output frame. Settings have to be in place before the first sample, as the
 * planes are made with it. Texts are laid out on the layout size, while the frame written has the
 * output size; CropToItems makes the two differ, and the corner of its box then shifts the texts.
 */
#include "ps/PSAlphaTrans.h"
#include "foundation/OverlayOutput.h"

#include <climits>
#include <cstring>

#include "foundation/MetaStreamType.h"
#include "ps/PSPacks.h"
#include "ps/PSPushStream.h"

using namespace ps;

namespace ps {

// The record is not copied: out.record points into the sample and is good only as long as its
// buffer. On false, out holds its defaults.
bool ReadFrameInfoSample(std::span<const uint8_t> s, FrameInfoSample& out)
{
    out = {};
    FrameInfo f;
    if (!ReadFrameInfo(s, f)) return false;
    out.blockIndex = f.blockIndex;
    out.offset90k = f.relativePts;
    out.pictureType = f.pictureType;
    // The record follows at a fixed place; one that does not lie whole inside the sample is none.
    constexpr size_t kRecordAt = kFrameInfoRecordAt - 18;
    if (f.recordValid == 1 && s.size() >= kRecordAt + kAriRecordSize) out.record = s.data() + kRecordAt;
    return true;
}

// The plain layout has fixed columns and rows, so the edges come from testing which are in use;
// the advanced layout gives each item its own position, so they are gathered item by item.
QRect BurnItemsBox(const CPSBurnInDrawing& d)
{
    const int W = d.Width(), H = d.Height(), o = kOutlineOffset, cw = d.CharWidth(), ch = d.CellHeight();
    auto on = [&](std::initializer_list<int> list) {
        for (int s : list)
            if (d.ItemOn(s)) return true;
        return false;
    };
    int left = 0, top = 0, right = W, bottom = H;
    if (!d.advanced) {
        const auto& c = d.Columns();
        const auto& r = d.Rows();
        // Columns are tried from the left and the first one in use sets the edge; the right edge
        // is searched from the other side and is the start of the next column. Gain alone gives
        // c[4] to c[5]. Latitude and longitude span two columns, c[2] to c[4].
        if (on({kItemTimecode, kItemUserBits, kItemFileProgress, kItemFrameType})) left = c[0];
        else if (on({kItemRecDate, kItemRecTime, kSlotLatitude, kSlotLongitude, kSlotAltitude})) left = c[2];
        else if (on({kItemShutter, kItemIris, kItemExposure})) left = c[3];
        else if (on({kItemGain, kItemFocusDistance, kItemFocusMode, kSlotSpeed, kSlotTrack})) left = c[4];
        else if (on({kItemWhiteBalance, kItemStabiliser})) left = c[5];
        else left = c[0];
        // No column follows the last, so it gets room for 12 characters.
        if (on({kItemWhiteBalance, kItemStabiliser})) right = c[5] + 12 * cw;
        else if (on({kItemGain, kItemFocusDistance, kItemFocusMode, kSlotSpeed, kSlotTrack})) right = c[5];
        else if (on({kItemShutter, kItemIris, kItemExposure, kSlotLatitude, kSlotLongitude})) right = c[4];
        else if (on({kItemRecDate, kItemRecTime, kSlotAltitude})) right = c[3];
        else right = c[2];
        right = std::min(right, W);
        // Row numbers rise up the picture: r[0] is the lowest. A row ends where the one below it
        // begins, so timecode alone gives r[2] to r[1].
        if (on({kSlotLatitude, kSlotSpeed})) top = r[5];
        else if (on({kSlotLongitude, kSlotTrack})) top = r[4];
        else if (on({kSlotAltitude})) top = r[3];
        else if (on({kItemTimecode, kItemRecTime, kItemShutter, kItemGain, kItemWhiteBalance})) top = r[2];
        else if (on({kItemUserBits, kItemRecDate, kItemIris, kItemFocusDistance, kItemStabiliser})) top = r[1];
        else if (on({kItemFileProgress, kItemFrameType, kItemExposure, kItemFocusMode})) top = r[0];
        else top = r[5];
        if (on({kItemFileProgress, kItemFrameType, kItemFocusMode, kItemExposure})) bottom = r[0] + ch;
        else if (on({kItemUserBits, kItemRecDate, kItemIris, kItemFocusDistance, kItemStabiliser})) bottom = r[0];
        else if (on({kItemTimecode, kItemRecTime, kItemShutter, kItemGain, kItemWhiteBalance})) bottom = r[1];
        else if (on({kSlotAltitude})) bottom = r[2];
        else if (on({kSlotLongitude, kSlotTrack})) bottom = r[3];
        else bottom = r[4];
        left -= o + 2;
        right += o + 2;
        top -= o + 2;
        bottom += o + 2;
    } else {
        left = W;
        int anchor = 0;
        top = d.BaseRows()[2];
        bottom = d.BaseRows()[0];
        for (int i = 0; i <= kSlotCustomText; ++i) {
            const bool sel = i == kSlotCustomText ? d.customTextOn : d.ItemOn(i);
            if (!sel) continue;
            left = std::min(left, d.SlotX(i));
            top = std::min(top, d.SlotY(i));
            bottom = std::max(bottom, d.SlotY(i));
            if (i == kSlotCustomText) continue;
            int x = d.SlotX(i);
            // Degrees, minutes and seconds take about 16 characters, so with the 12 added below
            // such a line gets 19.
            if ((i == kSlotLatitude || i == kSlotLongitude) && !d.text.decimalGps) x += 7 * cw;
            anchor = std::max(anchor, x);
        }
        left = std::max(left - (o + 6), 0);
        // Custom formats and free text have no width known here, so the box runs to the frame's
        // edge.
        if (d.text.customDate || d.text.customTime || d.customTextOn) right = W;
        else right = std::min(anchor + o + 12 * cw + 2, W);
        top = std::max(top - (o + 2), 0);
        bottom = std::min(bottom + o + ch + 2, H);
    }
    // The box never leaves the frame.
    left = std::clamp(left, 0, W);
    right = std::clamp(right, 0, W);
    top = std::clamp(top, 0, H);
    bottom = std::clamp(bottom, 0, H);
    // Edges that enclose nothing give the whole frame. QRect's corners are inclusive, hence the
    // -1: left 100 and right 300 make a width of 200.
    if (right <= left || bottom <= top) return QRect(0, 0, W, H);
    return QRect(QPoint(left, top), QPoint(right - 1, bottom - 1));
}

} // namespace ps

CPSAlphaTrans::CPSAlphaTrans()
    : COverlayTransformFilter("CPSAlphaTrans", nullptr, CLSID_PSAlphaTrans), CBurnInSettingSetters(m_draw)
{
}

CPSAlphaTrans::~CPSAlphaTrans() = default;

void CPSAlphaTrans::SetTextLevels(uint32_t text, uint32_t outline, int32_t transparency, bool background)
{
    m_draw.SetTextLevels(text, outline, transparency, background);
    m_alpha = OpacityOfTransparency(transparency);
}

void CPSAlphaTrans::SetOutputSize(int32_t width, int32_t height)
{
    m_outputWidth = m_layoutWidth = std::max(width, 0);
    m_outputHeight = m_layoutHeight = std::max(height, 0);
}

void CPSAlphaTrans::SetOutputAspect(int32_t height, int32_t width)
{
    m_aspect = AdoptSourceSize(m_aspect, width, height, m_layoutWidth, m_layoutHeight);
}

void CPSAlphaTrans::SetFrameRate(int64_t den, int64_t num)
{
    if (den == 0) den = 1;
    if (num == 0) num = 1;
    // In units of 100 ns: 1001/30000 gives 333666. A scene of 5 seconds becomes 149 frames at that
    // rate. A second call would multiply the count again.
    m_frameDuration = 10000000 * den / num;
    if (m_draw.countInFrames == 0) m_draw.sceneCount = uint32_t(int64_t(m_draw.sceneCount) * num / den);
}

void CPSAlphaTrans::PrepareGlyphs()
{
    CPSBurnInDrawing probe;
    m_draw.CopyGlyphSettingsTo(probe);
    probe.text = m_draw.text;
    probe.Prepare(m_layoutWidth, m_layoutHeight, m_aspect, false);
}

void CPSAlphaTrans::CropToItems()
{
    m_crop = true;
    if (!m_draw.Prepare(m_layoutWidth, m_layoutHeight, m_aspect, false)) return;
    m_cropBox = BurnItemsBox(m_draw);
    // Prepared only to be measured. The layout size stays as it was, because the texts are still
    // placed on the full frame and then shifted.
    m_draw.Release();
    m_outputWidth = m_cropBox.width();
    m_outputHeight = m_cropBox.height();
}

// Transform calls this for each picture until it succeeds; releasing the drawing on failure lets
// the next try start afresh.
bool CPSAlphaTrans::PreparePlanes()
{
    if (m_outputWidth <= 0 || m_outputHeight <= 0) return false;
    if (!m_draw.Prepare(m_layoutWidth, m_layoutHeight, m_aspect, false)) return false;
    if (m_crop) {
        if (m_cropBox.isNull()) m_cropBox = BurnItemsBox(m_draw);
        // The planes hold only the box: every position moves by its top-left corner.
        m_draw.Offset(m_cropBox.left(), m_cropBox.top());
        m_draw.SetBand({0, m_outputHeight});
    }
    BandRows band = m_draw.Band();
    band.bottom = std::min(band.bottom, int(m_outputHeight));
    m_draw.SetBand(band);
    if (!m_colour.Create(m_outputWidth, band) || !m_mask.Create(m_outputWidth, band)) {
        m_draw.Release();
        return false;
    }
    m_ready = true;
    return true;
}

HRESULT CPSAlphaTrans::CheckInputType(const CMediaType* mt)
{
    if (!mt) return E_POINTER;
    return IsMetaStreamType(*mt) ? S_OK : E_FAIL;
}

HRESULT CPSAlphaTrans::Transform(IMediaSample* in, IMediaSample* out)
{
    OverlayFrame f;
    if (const HRESULT hr = OpenFrame(in, out, &f); FAILED(hr)) return hr;
    FrameInfoSample info;
    if (!ReadFrameInfoSample(std::span<const uint8_t>(f.data, size_t(f.length)), info)) return S_FALSE;
    // The closing sample at the end of the file stands for no picture.
    if (info.blockIndex == -1) return S_FALSE;
    // Counted before a backwards sample is dropped, so such a sample still moves the progress
    // number on.
    ++m_frameCounter;
    if (!m_ready) PreparePlanes();

    REFERENCE_TIME start = 0, stop = 0;
    in->GetTime(&start, &stop);
    REFERENCE_TIME end = start + m_frameDuration;
    if (DropIfBackwards(start)) return S_FALSE;
    // Only grows, and no other data is read on the strength of it, so relaxed order is enough for
    // the reading thread.
    if (uint64_t(info.blockIndex) > m_position.load(std::memory_order_relaxed))
        m_position.store(uint64_t(info.blockIndex), std::memory_order_relaxed);

    if (StampFrame(out, f, start, end, m_draw.sceneOn == 1, m_draw.sceneCount)) return S_OK;

    BurnFrame frame;
    frame.record = info.record;
    frame.pictureType = info.pictureType;
    frame.hasDate = BurnFrameDate(m_draw.text.sourceKind, m_sideFileTime, info.offset90k, info.record,
                                  m_draw.timeShiftOn, m_draw.shift, &frame.date);
    frame.streamDate = frame.hasDate && info.record && m_draw.text.sourceKind == MetaSourceEmbedded;
    frame.progress = m_frameCounter;
    const FrameRateCode code = FrameRateCodeFromPeriod(m_frameDuration);
    // Code 4 is 30000/1001 in MPEG-2's table, taken when the period yields no code.
    frame.rateCode = code == 0 ? 4 : code;

    const uint8_t grey = uint8_t(m_draw.outlineLevel);
    if (m_ready && !m_colour.IsNull()) {
        // Both planes are cleared for each picture, or the last one's texts would stay.
        m_colour.Fill(qRgba(grey, grey, grey, grey));
        m_mask.Fill(qRgba(0, 0, 0, 0));
        const bool anything = frame.record || frame.hasDate || m_draw.ItemOn(kItemFileProgress) ||
                              m_draw.ItemOn(kItemFrameType);
        const CGlyphSet* glyphs = m_draw.Glyphs();
        if (anything && glyphs) {
            m_draw.FormatItems(frame);
            DrawOverlayTexts(m_colour, m_mask, m_draw.PlacedTexts(), *glyphs, int(m_draw.textLevel), m_alpha,
                             m_draw.background, m_draw.Margin(), kOutlineOffset);
        }
    }
    // Written even when nothing was drawn, so a picture without camera data still yields a frame.
    WriteAlphaFrame(f.out, m_outputWidth, m_outputHeight, m_draw.Band(), m_colour, m_mask, grey);
    return S_OK;
}

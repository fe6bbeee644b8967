/*
 * Draws one transparent overlay frame for each picture's auxiliary sample. The decoders at the top
 * fill a pack table and a few stream values from a sample, with one path for 1080 and one for 720.
 * Transform drops repeats and end marks, decodes, chooses the date, draws the texts into a colour
 * plane and a mask, and merges both into the output. Sizes and pixel shape must be set before the
 * first sample, when PreparePlanes lays out the items. Cropping keeps the layout of the full
 * working size and moves it into a smaller output.
 */
#include "hdv/M2TAlphaTrans.h"
#include "foundation/OverlayOutput.h"

#include <climits>
#include <cstring>

#include "hdv/M2TStream.h"

using namespace hdv;

namespace hdv {

namespace {

// The identifier is the table index, so a later pack with the same identifier replaces the earlier
// one.
void Write(dv::DVPackTable& t, uint8_t id, const uint8_t* data4)
{
    t.entry[id] = {id, data4[0], data4[1], data4[2], data4[3]};
}

void WriteList(dv::DVPackTable& t, std::span<const uint8_t> pack)
{
    // Two header bytes, then entries of five: 19 bytes hold 3 entries and the 2 left over are
    // ignored. The pack must have at least its header, since the subtraction is unsigned.
    const size_t entries = (pack.size() - 2) / 5;
    for (size_t e = 0; e < entries; ++e) {
        const uint8_t* entry = pack.data() + 2 + 5 * e;
        // An empty entry is skipped and the reading goes on, unlike in the 720 list, where it ends
        // the list.
        if (entry[0] != 0xFF) Write(t, entry[0], entry + 1);
    }
}

} // namespace

void DecodeAux(std::span<const uint8_t> data, AlphaSampleState& s)
{
    // Reset first, so a sample without a frame pack shows no letter from the picture before. The
    // rate, line period and selector do carry over.
    s.pictureType = 0;
    if (data.empty() || data[0] == 0xFE) return;
    const bool shortAux = data.size() < 100;
    WalkPackList(data, [&](uint8_t id, std::span<const uint8_t> pack) {
        if (id == 0x00 || id == 0x01 || id == 0x05 || id == 0x06) {
            // Indexed by the short identifier: 0 becomes 0x13, 1 becomes 0x14, 5 becomes 0x62 and
            // 6 becomes 0x63. The condition above keeps 2 to 4 out.
            static constexpr uint8_t kDv[7] = {0x13, 0x14, 0, 0, 0, 0x62, 0x63};
            if (pack[1] != 0xFF) Write(s.table, kDv[id], pack.data() + 1);
        } else if (id == 0x44 && pack.size() >= kFramePackSize) {
            const ConstFramePack fp{pack};
            s.rateCode = fp.RateCode();
            if (s.rateCode == 2) s.linePeriod = shortAux ? 0.00003542 : 0.000064;
            else s.linePeriod = shortAux ? 0.000029546 : 0.000063492;
            s.selector = fp.ListSelector();
            // Four bytes, lowest first: the read block that the job reports as its position.
            s.latestTime = uint64_t(pack[10]) | uint64_t(pack[11]) << 8 | uint64_t(pack[12]) << 16 |
                           uint64_t(pack[13]) << 24;
            s.pictureType = fp.PictureType();
            // These fields have no identifier byte of their own, so the pointer goes straight to
            // the four data bytes.
            if (fp.TimecodeValid()) Write(s.table, 0x13, pack.data() + 31);
            if (fp.RecDateValid()) Write(s.table, 0x62, pack.data() + 35);
            if (fp.RecTimeValid()) Write(s.table, 0x63, pack.data() + 39);
        } else if (id == 0x48) {
            WriteList(s.table, pack);
        }
        return true;
    });
}

// Must follow DecodeAux on the same sample, which sets the selector. The entries of the chosen
// list replace those already in the table.
void DecodeSelectedList(std::span<const uint8_t> data, AlphaSampleState& s)
{
    if (data.empty() || data[0] == 0xFE) return;
    static constexpr uint8_t kLists[3] = {0x4A, 0x4B, 0x49};
    // Selector 0 takes 0x4A, 1 takes 0x4B and 2 takes 0x49; other values fall back to the general
    // list 0x48.
    const uint8_t want = s.selector >= 0 && s.selector <= 2 ? kLists[s.selector] : 0x48;
    WalkPackList(data, [&](uint8_t id, std::span<const uint8_t> pack) {
        if (id != want) return true;
        WriteList(s.table, pack);
        return false;
    });
}

// The span is writable because two identifiers are changed in the sample's own buffer.
void DecodeAux720(std::span<uint8_t> data, AlphaSampleState& s)
{
    // Leaving here keeps the rate, picture type and position of the sample before; the table was
    // cleared by the caller.
    if (data.empty() || data[0] == 0xFF || (data[0] & 0x20)) return;
    if (data.size() >= 10)
        s.latestTime = uint64_t(data[6]) | uint64_t(data[7]) << 8 | uint64_t(data[8]) << 16 | uint64_t(data[9]) << 24;
    s.pictureType = data[0] >> 6;
    s.rateCode = RateCode720(data[0] & 0x0F);
    s.linePeriod = 0.000029546;
    // Packs start after 11 bytes: a sample of 31 bytes holds 4. The size test keeps the unsigned
    // subtraction from wrapping.
    const size_t count = data.size() < 11 ? 0 : (data.size() - 11) / 5;
    for (size_t i = 0; i < count; ++i) {
        uint8_t* pack = data.data() + 11 + 5 * i;
        if (pack[0] == 0xFF) break;
        // Renamed so that the date and time are found under the same identifiers as in a 1080
        // stream.
        if (pack[0] == 0x92) pack[0] = 0x62;
        else if (pack[0] == 0x93) pack[0] = 0x63;
        Write(s.table, pack[0], pack + 1);
    }
}

} // namespace hdv

namespace {

// Null stands for a missing pack, which the text functions show as absent.
Pack TablePack(const dv::DVPackTable& t, uint8_t id) { return t.Has(id) ? t.Pack(id).data() : nullptr; }

} // namespace

CM2TAlphaTrans::CM2TAlphaTrans()
    : COverlayTransformFilter("CM2TAlphaTrans", nullptr, CLSID_M2TAlphaTrans), CBurnInSettingSetters(m_draw)
{
    m_draw.fontStyle = 1;
}

CM2TAlphaTrans::~CM2TAlphaTrans() = default;

void CM2TAlphaTrans::SetTextLevels(uint32_t text, uint32_t outline, int32_t transparency, bool background)
{
    m_draw.SetTextLevels(text, outline, transparency, background);
    m_alpha = OpacityOfTransparency(transparency);
}

void CM2TAlphaTrans::SetOutputSize(int32_t width, int32_t height)
{
    // Two sizes are kept: items are laid out in the working size, while a crop later shrinks the
    // output size alone.
    m_outputWidth = m_workWidth = width;
    m_outputHeight = m_workHeight = height;
}

void CM2TAlphaTrans::SetSourceSize(int32_t height, int32_t width)
{
    const PixelAspect a = AdoptSourceSize({m_pixelX, m_pixelY}, width, height, m_workWidth, m_workHeight);
    m_pixelX = a.x;
    m_pixelY = a.y;
}

void CM2TAlphaTrans::SetFrameRate(int64_t numerator, int64_t denominator)
{
    if (numerator == 0) numerator = 1;
    if (denominator == 0) denominator = 1;
    // In units of 100 ns, rounded down: 1001/30000 s gives 333666.
    m_frameDuration = numerator * 10000000 / denominator;
    // Seconds become frames: 5 s at 30000/1001 give 149. The count is converted in place, so a
    // second call would convert it again.
    if (m_draw.countInFrames == 0) m_draw.sceneCount = uint32_t(int64_t(m_draw.sceneCount) * denominator / numerator);
}

void CM2TAlphaTrans::PrepareGlyphs()
{
    // A throwaway drawing with the same glyph settings and working size; m_draw itself is not
    // prepared by it.
    CM2TBurnInDrawing probe;
    m_draw.CopyGlyphSettingsTo(probe);
    probe.text.customDate = m_draw.text.customDate;
    probe.text.customTime = m_draw.text.customTime;
    probe.Prepare(m_workWidth, m_workHeight, {m_pixelX, m_pixelY}, false);
}

// Needs a prepared m_draw, whose columns, rows and band it reads. The result may reach past the
// frame, so CropToItems clips it.
QRect CM2TAlphaTrans::ItemRectangle() const
{
    const CM2TBurnInDrawing& d = m_draw;
    const int W = d.Width();
    auto on = [&](int i) { return d.itemOn[size_t(i)]; };
    if (!d.advanced) {
        const auto& col = d.Columns();
        const auto& row = d.Rows();
        int first = 5;
        if (on(kItemTimecode) || on(kItemUserBits) || on(kItemFileProgress) || on(kItemFrameType)) first = 0;
        else if (on(kItemRecTime) || on(kItemRecDate)) first = 2;
        else if (on(kItemShutter) || on(kItemIris) || on(kItemExposure)) first = 3;
        else if (on(kItemGain) || on(kItemFocusMode) || on(kItemFocusDistance)) first = 4;
        int last = -1;
        bool rows[3] = {false, false, false};
        for (int i = 0; i < kItemCount; ++i) {
            if (!on(i)) continue;
            last = std::max(last, kBurnInItems[size_t(i)].column);
            rows[kBurnInItems[size_t(i)].row] = true;
        }
        const int left = col[size_t(first)];
        // The right edge is where the next column starts. The last column has none after it and is
        // given 12 characters.
        int right = last >= 0 && last < 5 ? col[size_t(last + 1)] : col[5] + 12 * d.CharWidth();
        right = std::min(right, W);
        const int top = rows[0] ? row[0] : rows[1] ? row[1] : rows[2] ? row[2] : row[0];
        // The lowest row in use decides: its bottom is the top of the row below, or one cell
        // height further for the third row.
        const int bottom = rows[2] ? row[2] + d.CellHeight() : rows[1] ? row[2] : row[1];
        // QRect counts both corner points as inside, hence the -1 after the margin of 4 pixels.
        return QRect(QPoint(left - 4, top - 4), QPoint(right + 4 - 1, bottom + 4 - 1));
    }
    int left = INT_MAX, rightmost = INT_MIN;
    for (int i = 0; i < kItemCount; ++i) {
        if (!on(i)) continue;
        left = std::min(left, d.ItemX(i));
        rightmost = std::max(rightmost, d.ItemX(i));
    }
    if (d.customTextOn) {
        left = std::min(left, d.ItemX(kItemCustomText));
        rightmost = std::max(rightmost, d.ItemX(kItemCustomText));
    }
    // Nothing is switched on, so the untouched limits are replaced before they are used in sums.
    if (left == INT_MAX) left = rightmost = 0;
    left = std::max(left - 8, 0);
    int right = rightmost + 2 + 12 * d.CharWidth() + 2;
    // Texts of unknown width keep the whole width.
    if (d.customTextOn || d.text.customDate || d.text.customTime || right > W) {
        left = 0;
        right = W;
    }
    const BandRows b = d.Band();
    // At least one row high, even if the band is empty.
    return QRect(QPoint(left, b.top), QPoint(right - 1, std::max(b.bottom, b.top + 1) - 1));
}

void CM2TAlphaTrans::CropToItems()
{
    m_crop = true;
    // Prepared just to measure. Release below undoes it, and PreparePlanes prepares again for the
    // drawing.
    m_draw.Prepare(m_workWidth, m_workHeight, {m_pixelX, m_pixelY}, false);
    QRect r = ItemRectangle().intersected(QRect(0, 0, m_workWidth, m_workHeight));
    // With no overlap the whole frame is kept, so the crop does not lead to an empty output.
    if (r.isEmpty()) r = QRect(0, 0, m_workWidth, m_workHeight);
    m_cropRect = r;
    m_draw.Release();
    m_outputWidth = r.width();
    m_outputHeight = r.height();
}

bool CM2TAlphaTrans::PreparePlanes()
{
    if (!m_draw.Prepare(m_workWidth, m_workHeight, {m_pixelX, m_pixelY}, false)) return false;
    if (m_crop) {
        // The planes hold only the items' rectangle: every position moves by its top-left corner.
        m_draw.Offset(m_cropRect.left(), m_cropRect.top());
        // The band now covers the whole cropped height, since the planes start at the rectangle's
        // top.
        m_draw.SetBand({0, m_outputHeight});
    }
    // On failure m_ready stays false, so Transform tries again with the next sample.
    if (!m_colour.Create(m_outputWidth, m_draw.Band()) || !m_mask.Create(m_outputWidth, m_draw.Band())) {
        m_draw.Release();
        return false;
    }
    m_ready = true;
    return true;
}

HRESULT CM2TAlphaTrans::CheckInputType(const CMediaType* mt)
{
    if (!mt) return E_POINTER;
    return mt->majortype == MEDIATYPE_Stream && mt->subtype == MEDIASUBTYPE_MPEG2_TRANSPORT ? S_OK : E_FAIL;
}

void CM2TAlphaTrans::WriteFrame(uint8_t* out) const
{
    WriteAlphaFrame(out, m_outputWidth, m_outputHeight, m_draw.Band(), m_colour, m_mask, uint8_t(m_draw.outlineLevel));
}

HRESULT CM2TAlphaTrans::Transform(IMediaSample* in, IMediaSample* out)
{
    OverlayFrame f;
    if (const HRESULT hr = OpenFrame(in, out, &f); FAILED(hr)) return hr;
    ++m_frameCounter;
    if (!m_ready) PreparePlanes();

    REFERENCE_TIME start = 0, stop = 0;
    in->GetTime(&start, &stop);
    // The end comes from the frame rate, not from the sample's own stop time.
    REFERENCE_TIME end = start + m_frameDuration;
    // The copy that marks the end of the file stands for no picture.
    if (f.length > 0 && f.data[0] == 0xFF) return S_FALSE;
    // A second sample for the same picture gives no second frame (fractional rates put the copies a tick
    // apart).
    if (m_anyFrame && start >= m_lastStart && start < m_lastStart + m_frameDuration / 2) return S_FALSE;
    if (DropIfBackwards(start)) return S_FALSE;
    m_anyFrame = true;

    // Without this, a pack missing from the sample would show the previous picture's value.
    m_sample.table.Clear();
    if (m_is720) {
        DecodeAux720(std::span<uint8_t>(f.data, size_t(f.length)), m_sample);
    } else {
        DecodeAux(std::span<const uint8_t>(f.data, size_t(f.length)), m_sample);
        DecodeSelectedList(std::span<const uint8_t>(f.data, size_t(f.length)), m_sample);
    }
    // The owner's thread may read this while streaming. It is a lone number that guards no other
    // data, so relaxed order is enough.
    m_latestTime.store(m_sample.latestTime, std::memory_order_relaxed);

    // On true the sample goes out here, without the drawing below; its position has already been
    // published.
    if (StampFrame(out, f, start, end, m_draw.sceneOn != 0, m_draw.sceneCount)) return S_OK;

    const dv::DVPackTable& t = m_sample.table;
    const int32_t source = m_draw.text.sourceKind;
    if (source == 7 || source == 8) {
        // The first sample fixes the base so that it reads as the file date itself; one starting a
        // second later reads a second more. Stream times and file times both count 100 ns.
        if (m_frameCounter == 0) m_fileDateBase = m_fileDate - start;
        m_date.FromFileTime(m_fileDateBase + start);
    } else {
        m_date.FromPacks(TablePack(t, 0x62), TablePack(t, 0x63), m_draw.centuryThreshold);
    }
    // After either source, so the shift applies to file dates and recorded dates alike.
    if (m_draw.timeShiftOn) m_date.Shift(m_draw.shift);

    if (m_ready && !m_colour.IsNull()) {
        FramePacks p;
        p.timecode = TablePack(t, 0x13);
        p.userBits = TablePack(t, 0x14);
        p.recDate = TablePack(t, 0x62);
        p.recTime = TablePack(t, 0x63);
        p.camera1 = TablePack(t, 0x70);
        p.camera2 = TablePack(t, 0x71);
        p.shutter = TablePack(t, 0x7F);
        p.rateCode = m_sample.rateCode;
        p.pictureType = m_sample.pictureType;
        const uint8_t g = uint8_t(m_draw.outlineLevel);
        // Both planes are refilled before drawing, or the last frame's texts would remain under
        // the new ones.
        m_colour.Fill(qRgba(g, g, g, g));
        m_mask.Fill(qRgba(0, 0, 0, 0));
        m_draw.FormatItems(p, m_frameCounter, m_date, m_sample.linePeriod, true, nullptr);
        const auto texts = m_draw.PlacedTexts();
        if (const CGlyphSet* glyphs = m_draw.Glyphs())
            DrawOverlayTexts(m_colour, m_mask, texts, *glyphs, int(m_draw.textLevel), m_alpha, m_draw.background,
                             m_draw.Margin(), 2);
    }
    // Also reached when the planes could not be made, so the sample is still delivered.
    WriteFrame(f.out);
    return S_OK;
}

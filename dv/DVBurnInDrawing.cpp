// The DV burn-in's drawing: the layouts, the band of rows that holds the items, the logo, the item texts
// and the blend back into the decoded picture. Glyphs are rendered on the owner's thread (Build,
// RenderPreview); the streaming thread only draws them.
#include <QFontMetrics>
#include <QPainter>
#include <QtEndian>
#include <algorithm>
#include <cstring>

#include "dv/DVBurnInGraph.h"
#include "foundation/BackgroundStep.h"
#include "platform/codecs/SourcePicture.h"
#include "foundation/BurnInCanvas.h"
#include "foundation/GlyphText.h"
#include "platform/graph/FormatBlocks.h"

namespace {

// Rows of the picture between the frame's memory (3 or 4 bytes per pixel) and the 32-bit drawing surface.
// A pixel's blue, green and red bytes are in the surface's order already: each pixel moves as one 32-bit
// word, except the last of a row, whose word would reach past the row.
void RowToDib(const uint8_t* src, QRgb* dst, int width, int bpp)
{
    int x = 0;
    for (; x + 1 < width; ++x, src += bpp) {
        uint32_t v;
        std::memcpy(&v, src, 4);
        // The top byte holds the next pixel's blue in a 3-byte row and is replaced by full alpha:
        // bytes 10 20 30 40 (hex) load as 40302010 and become FF302010.
        dst[x] = QRgb(qFromLittleEndian(v) | 0xFF000000u);
    }
    for (; x < width; ++x, src += bpp) dst[x] = qRgb(src[2], src[1], src[0]);
}
// The way back of RowToDib. Pixels of 4 bytes go through the byte loop alone, which leaves the
// frame's fourth byte as it was.
void DibToRow(const QRgb* src, uint8_t* dst, int width, int bpp)
{
    int x = 0;
    // With 3 bytes per pixel each word's fourth byte is overwritten by the next pixel's first.
    if (bpp == 3)
        for (; x + 1 < width; ++x, dst += 3) {
            const uint32_t v = qToLittleEndian(uint32_t(src[x]));
            std::memcpy(dst, &v, 4);
        }
    for (; x < width; ++x, dst += bpp) {
        dst[0] = uint8_t(qBlue(src[x]));
        dst[1] = uint8_t(qGreen(src[x]));
        dst[2] = uint8_t(qRed(src[x]));
    }
}

} // namespace

// Fills the layout so that firstRow + stride * y is row y counted from the top, whichever way the
// picture is stored. A bottom-up 720x576 picture of 24 bits has 2160-byte rows: firstRow is
// picture + 2160 * 575 and the stride is -2160. The layout counts only when true is returned, as
// some fields may be set before a refusal.
bool CalcDibLayout(const CMediaType& mt, uint8_t* picture, DibLayout* layout)
{
    RECT source;
    const std::span<const uint8_t> block(mt.pbFormat, mt.cbFormat);
    if (mt.formattype == FORMAT_VideoInfo) {
        VIDEOINFOHEADER v;
        if (!ReadVideoInfoHeader(block, v)) return false;
        source = v.rcSource;
    } else if (mt.formattype == FORMAT_VideoInfo2) {
        VIDEOINFOHEADER2 v;
        if (!ReadVideoInfoHeader2(block, v)) return false;
        source = v.rcSource;
    } else {
        return false;
    }
    BITMAPINFOHEADER b;
    if (!GetBitmapInfoHeader(mt, b) || b.biWidth <= 0) return false;
    long stride = b.biWidth;
    // Rows of whole-byte pixels are padded to 4 bytes: 719 pixels of 3 bytes are 2157 bytes,
    // stored as 2160. A bit count that is zero or no multiple of 8 keeps one byte per pixel.
    if (b.biBitCount != 0 && b.biBitCount % 8 == 0) stride = (long(b.biBitCount / 8) * b.biWidth + 3) & ~3L;
    const long fullHeight = std::abs(b.biHeight);
    const bool topDown = b.biHeight < 0;
    // An empty source rectangle stands for the whole picture.
    if (source.right <= source.left || source.bottom <= source.top) {
        layout->width = int(b.biWidth);
        layout->height = int(fullHeight);
        layout->stride = topDown ? stride : -stride;
        layout->firstRow = topDown ? picture : picture + stride * (fullHeight - 1);
        return true;
    }
    const long left = long(b.biBitCount) * source.left / 8;
    layout->width = int(source.right - source.left);
    layout->height = int(source.bottom - source.top);
    if (source.top < 0 || source.bottom > fullHeight || left < 0 || left + layout->width > stride) return false;
    layout->stride = topDown ? stride : -stride;
    // The rectangle's top is counted from the upper edge, while a bottom-up picture starts with
    // its lowest row: with 480 rows and a top of 10 the first row is number 469 in memory.
    layout->firstRow =
        topDown ? picture + stride * source.top + left : picture + stride * (fullHeight - source.top - 1) + left;
    return true;
}

// Spreads 43 character cells, in columns of 13, 12, 6, 6 and 6, over a centred block. For W 720, H
// 576, 90 percent, cw 14 and ch 30 the block is 648 wide, m is 36, l is 59 and a is -11, so the
// columns start at 36, 229, 408, 503 and 598. The text rows are 457, 487 and 517, and the band
// runs from 453 up to 551.
DVFixedLayout CalcFixedLayout(int W, int H, int blockPercent, int cw, int ch, bool narrowWide)
{
    DVFixedLayout f;
    int B = W * blockPercent / 100;
    // Three quarters of the width is the 4:3 part in the middle of a 16:9 picture: 648 becomes
    // 486.
    if (narrowWide) B = B * 3 / 4;
    const int l = (W - 43 * cw) / 2, m = (W - B) / 2;
    // The difference between the cells and the block is shared by the four gaps between columns.
    // Cells too wide for the block are pushed together with a rounded up, spare room is given out
    // rounded down, so the last column does not pass the block's right edge either way.
    const int a = m > l ? (2 * (m - l) + 3) / 4 : -(2 * (l - m) / 4);
    f.columns = {m, 13 * cw + m - a, 25 * cw + m - 2 * a, 31 * cw + m - 3 * a, 37 * cw + m - 4 * a};
    f.padding = ch / 6;
    const int y3 = H * (blockPercent + (100 - blockPercent) / 2) / 100 - ch;
    f.rows = {y3 - 2 * ch, y3 - ch, y3};
    f.bandBottom = y3 + ch + 2 + 2;
    f.bandTop = f.bandBottom - (3 * ch + 2 * 2 + 4);
    // Rows that do not fit the picture make the whole picture the band, since the band's limits
    // are used as row numbers.
    if (f.bandTop < 0 || f.bandBottom > H) {
        f.bandTop = 0;
        f.bandBottom = H;
    }
    return f;
}

// Mirrors a position: in a 720-pixel frame a text at 100 that is 200 wide goes to 420, less the
// offset.
int CDVBurnInGraph::RtlTextX(int frameWidth, int x, int textWidth, int xOffset)
{
    return frameWidth - x - textWidth - xOffset;
}

// ---- objects ------------------------------------------------------------------------------------

QString CDVBurnInGraph::LogoAndCustomCharacters() const
{
    QString extra;
    if (m_customTextOn) extra += ExpandFileNameTemplate(m_customText, m_nameParts);
    for (int slot = 0; slot < 42; ++slot) extra += m_formatter.LocaleString(slot);
    QString unique;
    // Each character above 0xFF is listed once, however often the texts use it; lower ones are not
    // asked for as extras.
    for (QChar c : extra)
        if (c.unicode() > 0xFF && !unique.contains(c)) unique += c;
    return unique;
}

void CDVBurnInGraph::PrepareGlyphs(int width, int height)
{
    // Must have run before a layout is made: CreateFixedLayoutObjects and CreateFreeLayoutObjects
    // only pick one of these sets, index 0 for 4:3 and 1 for widescreen, and fail when it is
    // missing.
    if (width <= 0 || height <= 0) return;
    // Measured and rendered on the thread that builds the job: a job built on a thread of its own leaves the
    // window's thread free meanwhile (the first sets of a process take tens of milliseconds).
    const CBackgroundStep::RequestsHere here;
    // Fixed layouts: the cell-height font, and for widescreen frames the narrowed one.
    m_fixedSets[0] = GetGlyphSet(FontOfCellHeight(QStringLiteral("Courier New"), m_blockPercent == 90 ? 30 : 28, true));
    const int cw = GlyphCharWidth(*m_fixedSets[0]), ch = m_fixedSets[0]->lineHeight;
    QFont narrow = FontOfCharHeight(QStringLiteral("Courier New"), ch, true, false);
    // Widescreen pixels are shown a third wider than 4:3 ones, so the glyphs get three quarters of
    // the width, rounded: 14 becomes 11.
    narrow = FontWithCharWidth(narrow, (3 * cw + 2) / 4, QString());
    m_fixedSets[1] = GetGlyphSet(narrow);
    // The free layout: the user's font, at the glyph width of the frame's pixel shape (4:3 and 16:9).
    const QString extra = LogoAndCustomCharacters();
    // The font size is in thousandths of the picture height, rounded: 50 in 576 rows gives 29.
    m_charHeight = (height * m_fontSize + 500) / 1000;
    const QFont free = FontOfCharHeight(m_fontFace, m_charHeight, m_fontStyle & 1, m_fontStyle & 2);
    const std::shared_ptr<const CGlyphSet> base = GetGlyphSet(free, extra);
    const int fcw = GlyphCharWidth(*base);
    for (int wide = 0; wide < 2; ++wide) {
        const int dw = wide ? height * 16 / 9 : height * 4 / 3;
        // Scales the glyph width from the display's square pixels to the frame's, rounded. For
        // 720x576 the display widths are 768 and 1024, so a glyph 16 wide becomes 15 for 4:3 and
        // 11 for 16:9. When nothing changes the base set is shared instead of a second one being
        // made.
        const int r = dw > 0 ? (width * fcw + dw / 2) / dw : fcw;
        m_freeSets[size_t(wide)] = r == fcw ? base : GetGlyphSet(FontWithCharWidth(free, r, extra), extra);
    }
}

bool CDVBurnInGraph::Widescreen() const
{
    // Without a current entry or its control pack the answer is 4:3, so m_entry has to be set
    // before a layout is made. OnMetaLayer and RenderPreview both do this first.
    if (!m_entry || !m_entry->packs.Has(dv::kPackVauxControl)) return false;
    return (m_entry->packs.Pack(dv::kPackVauxControl)[2] & 7) != 0;
}

// Returns the rows the logo takes, 0 without one. A scaled copy is stored only when needed; with
// m_scaledLogo empty DrawBand draws m_logo itself.
int CDVBurnInGraph::ScaleLogo(int height, int displayWidth, int width)
{
    if (!m_logo) return 0;
    const int ownW = m_logo->GetWidth(), ownH = m_logo->GetHeight();
    int h = ownH, w = ownW;
    if (m_logoHeight != 0) {
        // The logo height is in thousandths of the picture height and the width follows in
        // proportion: a 200x100 logo at 100 in 576 rows becomes 116x58.
        h = (height * m_logoHeight + 500) / 1000;
        w = ownH > 0 ? int(int64_t(ownW) * h / ownH) : ownW;
    }
    m_scaledLogo.reset();
    if (displayWidth == width && h == ownH) return h;
    // Narrowed by the same ratio as the picture, so that the logo has its right shape once the
    // frame is stretched for display: 116 pixels in a 720-wide frame shown 1024 wide become 81.
    const int scaledW = displayWidth > 0 ? width * w / displayWidth : w;
    const bool alpha = m_logo->GetBPP() == 32 || m_logo->GetTransparentColor() >= 0;
    QImage scaled(std::max(1, scaledW), std::max(1, h), alpha ? QImage::Format_ARGB32_Premultiplied : QImage::Format_BGR888);
    // A new QImage holds undefined pixels, and the logo's transparent parts may leave them as they
    // are.
    scaled.fill(Qt::transparent);
    const auto palette = m_logo->Palette();
    if (DrawBitmapScaled(scaled, scaled.width(), scaled.height(), m_logo->Image(), ownW, ownH, palette,
                         m_logo->GetTransparentColor()))
        m_scaledLogo = std::make_unique<CImage>(std::move(scaled));
    return h;
}

// Takes the height before the width, like CreateFreeLayoutObjects. Returning false leaves m_ready
// unset, so the caller can try again with a later frame.
bool CDVBurnInGraph::CreateFixedLayoutObjects(int H, int W)
{
    const bool wide = Widescreen();
    m_glyphs = m_fixedSets[wide ? 1 : 0];
    if (!m_glyphs) return false;
    m_dib = QImage(W, H, QImage::Format_RGB32);
    if (m_dib.isNull()) return false;
    const int cw = GlyphCharWidth(*m_glyphs), ch = m_glyphs->lineHeight;
    m_outline = 2;
    m_fixed = CalcFixedLayout(W, H, m_blockPercent, cw, ch, wide && m_narrowWide);
    m_padding = m_fixed.padding;
    m_bandTop = m_fixed.bandTop;
    m_bandBottom = m_fixed.bandBottom;
    if (m_logo) {
        // The logo keeps its own place: the band grows to hold it.
        const int lh = ScaleLogo(H, wide ? H * 16 / 9 : H * 4 / 3, W);
        m_x[kLogo] = (W * m_posX[kLogo] + 50) / 100;
        // Positions are percentages, the vertical one measured from the picture's bottom to the
        // logo's lower edge: 10 percent of 576 rows is 58, so a logo 58 rows high starts at row
        // 460.
        m_y[kLogo] = H - (H * m_posY[kLogo] + 50) / 100 - lh;
        // A logo may be placed partly outside the picture, but DrawBand uses the band's limits as
        // row numbers, so they are kept between 0 and H.
        m_bandTop = std::clamp(std::min(m_bandTop, m_y[kLogo]), 0, H);
        m_bandBottom = std::clamp(std::max(m_bandBottom, m_y[kLogo] + lh), 0, H);
    }
    return true;
}

bool CDVBurnInGraph::CreateFreeLayoutObjects(int H, int W)
{
    const bool wide = Widescreen();
    m_glyphs = m_freeSets[wide ? 1 : 0];
    if (!m_glyphs) return false;
    m_dib = QImage(W, H, QImage::Format_RGB32);
    if (m_dib.isNull()) return false;
    const int ch = m_glyphs->lineHeight;
    m_outline = 2;
    m_padding = ch / 6;
    const int e = m_charHeight;
    m_logoPixelHeight = m_logo ? ScaleLogo(H, wide ? H * 16 / 9 : H * 4 / 3, W) : 0;
    int top = H, bottom = 0;
    for (int i = 0; i < kItemSlots; ++i) {
        m_x[size_t(i)] = (W * m_posX[size_t(i)] + 50) / 100;
        const int base = H - (H * m_posY[size_t(i)] + 50) / 100;
        // The percentage from the bottom gives an item's lower edge. Texts go up from it by the
        // character height, which can differ from the line height used below for the band; the
        // logo goes up by its scaled height.
        m_y[size_t(i)] = i == kLogo ? base - m_logoPixelHeight : base - e;
        const bool on = i < 16 ? m_itemOn[size_t(i)] != 0 : (i == kCustomText ? m_customTextOn : m_logo != nullptr);
        // An item that is off still gets its position but does not widen the band.
        if (!on) continue;
        top = std::min(top, m_y[size_t(i)]);
        bottom = std::max(bottom, i == kLogo ? m_y[size_t(i)] + m_logoPixelHeight : m_y[size_t(i)] + ch);
    }
    top -= 2 + m_outline;
    bottom += m_outline + 2;
    // With nothing switched on top is still near H and bottom near 0: in 576 rows they are 572 and
    // 4. That case, and items reaching past the picture, take the whole picture as the band.
    if (top < 0 || bottom > H || top >= bottom) {
        top = 0;
        bottom = H;
    }
    m_bandTop = top;
    m_bandBottom = bottom;
    return true;
}

void CDVBurnInGraph::ReleaseDrawingObjects()
{
    // Clearing m_ready makes the next frame or preview build its layout anew. The sets from
    // PrepareGlyphs are kept, but the logo itself is dropped, so a new layout has none unless it
    // is loaded again.
    m_ready = false;
    m_dib = QImage();
    m_glyphs.reset();
    m_scaledLogo.reset();
    m_logo.reset();
}

// ---- per frame ----------------------------------------------------------------------------------

void CDVBurnInGraph::DecodeVideoValues(const dv::DVPackTable& packs)
{
    // Values outlive the frame: one without this pack, or a 60-field one without a timecode pack,
    // keeps the rate code found before.
    if (!packs.Has(dv::kPackVauxSource)) return;
    m_fieldRate = (packs.Pack(dv::kPackVauxSource)[3] & 0x20) ? 50 : 60;
    if (m_fieldRate == 50) m_textSettings.rateCode = 2;
    else if (packs.Has(dv::kPackTimecode)) m_textSettings.rateCode = (packs.Pack(dv::kPackTimecode)[1] & 0x40) ? 4 : 3;
}

void CDVBurnInGraph::MakeDateRecord(const dv::DVPackTable& packs)
{
    // These kinds count the date on from the file's time by frame number and field rate, so
    // DecodeVideoValues must have set m_fieldRate for this frame first. The shift is applied last,
    // to either source of the date.
    if (m_metaSourceKind == 3 || m_metaSourceKind == 7 || m_metaSourceKind == 8)
        m_date.FromFileTime(m_fileTime, m_currentFrame, m_fieldRate);
    else m_date.FromPacks(packs, m_centuryThreshold, m_strictDates);
    if (m_timeShiftOn) m_date.Shift(m_timeShift);
}

HRESULT CDVBurnInGraph::OnMetaLayer(IMediaSample* sample, REFERENCE_TIME start)
{
    // Handles one decoded frame: its entry is looked up by frame time, the layout is made if there
    // is none yet, and the texts are drawn on the decoded picture or, when that is refused,
    // through the RGB band. The segment plan is then told which segments the drawing may have
    // changed.
    if (!m_metaBuffer.Enabled()) return S_OK;
    const int64_t frameKey = FrameOfTime(start);
    // The frame's bytes, when its decoder left its segments to this drawing.
    const vokt::codecs::PacketPtr dv = m_decodePlan ? TakeFramePacket(frameKey) : nullptr;
    m_entry = m_metaBuffer.TakeEntryFor(frameKey);
    // A frame nothing is drawn on is written as it came: none of its segments is encoded.
    const auto undrawn = [&](HRESULT hr) {
        if (m_segmentPlan) m_segmentPlan->Put(frameKey, m_noSegments);
        m_entry.reset();
        return hr;
    };
    if (!m_entry || !m_entry->show) return undrawn(S_OK);
    m_currentFrame = m_entry->frameNumber;
    BYTE* data = nullptr;
    sample->GetPointer(&data);
    CMediaType mt;
    DibLayout dib;
    if (FAILED(m_metaLayer->GetConnectedMediaType(&mt)) || !CalcDibLayout(mt, data, &dib)) return undrawn(S_OK);
    // Only a sample that holds the whole picture is drawn into.
    if (int64_t(std::labs(dib.stride)) * dib.height > sample->GetSize() || std::labs(dib.stride) < dib.width * 3)
        return undrawn(S_OK);
    // The layout waits for the first frame to be drawn, because the picture size and the
    // widescreen flag in that frame's packs are known only now. Later frames reuse it.
    if (!m_ready) {
        const int W = int(std::labs(dib.stride) / 3), H = dib.height;
        m_width = W;
        m_height = H;
        bool made;
        if (m_freeLayout) {
            made = CreateFreeLayoutObjects(H, W);
        } else {
            // The fixed layout has no cell for the custom text, and with these switches off
            // FormatItems writes the plain date and time.
            m_customDateOn = m_customTimeOn = m_customTextOn = false;
            made = CreateFixedLayoutObjects(H, W);
        }
        if (!made) return undrawn(S_OK); // the next frame tries again
        m_ready = true;
    }
    m_textSettings.sourceKind = m_metaSourceKind;
    DecodeVideoValues(m_entry->packs);
    MakeDateRecord(m_entry->packs);
    // For the DV encoder behind, which takes the decoded picture as it is, the texts go straight onto
    // that picture: the band's rows are never made in RGB, nor converted back.
    std::shared_ptr<const std::vector<uint8_t>> segments;
    // The direct way needs the picture to have exactly the size the layout was made for. A false
    // result is no error, the frame goes on to the RGB way.
    if (m_drawOnDecoded && dib.width == m_width && dib.height == m_height &&
        DrawOnDecodedPicture(sample, dv.get(), &segments)) {
        if (m_segmentPlan) m_segmentPlan->Put(frameKey, segments);
        m_entry.reset();
        return S_OK;
    }
    // Drawn in RGB, from the whole picture.
    if (m_decodePlan && !DecodeWholePicture(sample, dv.get())) {
        // The decoder left segments out of this picture and they can't be filled in, so the graph
        // is told to abort instead of passing on an incomplete frame.
        if (m_eventSink) m_eventSink->Notify(EC_ERRORABORT, E_FAIL, 0);
        return undrawn(E_FAIL);
    }
    // The band's rows may not be made from the decoded picture yet.
    if (const HRESULT made = vokt::codecs::MakeSampleRows(sample, m_bandTop, m_bandBottom); FAILED(made)) {
        m_entry.reset();
        return made;
    }
    DrawBand(dib.firstRow, dib.stride, 3);
    if (m_segmentPlan) m_segmentPlan->Put(frameKey, SegmentsUnderBand());
    m_entry.reset();
    return S_OK;
}

// Decodes the packet into a fresh frame shaped like the attached one and puts a picture over that
// frame in the attachment's place. The null mask asks for no selection of segments, unlike the
// call in DrawOnDecodedPicture.
bool CDVBurnInGraph::DecodeWholePicture(IMediaSample* sample, const AVPacket* dv)
{
    auto src = std::dynamic_pointer_cast<const vokt::codecs::CSourcePicture>(GetSampleAttachment(sample));
    if (!src || !dv) return false;
    const AVFrame* from = src->Frame();
    vokt::codecs::FramePtr whole = vokt::codecs::MakeFrame();
    if (!whole) return false;
    whole->format = from->format;
    whole->width = from->width;
    whole->height = from->height;
    // FFmpeg sizes the buffers from format, width and height, so these three are set before this
    // call.
    if (av_frame_get_buffer(whole.get(), 0) < 0 || !m_segmentDecoder.Decode(dv, whole.get(), nullptr)) return false;
    av_frame_copy_props(whole.get(), from);
    auto over = src->OverFrame(whole.get(), m_bandTop, m_bandBottom);
    if (!over) return false;
    SetSampleAttachment(sample, over);
    return true;
}

// Marks the segments that the texts and their outlines can touch. Null is returned when there is
// no segment map or it was made for another picture size.
std::shared_ptr<const std::vector<uint8_t>>
CDVBurnInGraph::SegmentsUnderTexts(const std::vector<BurnInText>& texts) const
{
    if (!m_segmentMap || !m_glyphs || m_segmentMap->Width() != m_width || m_segmentMap->Height() != m_height)
        return nullptr;
    auto mask = std::make_shared<std::vector<uint8_t>>(m_segmentMap->EmptyMask());
    // A text's glyph cells, moved by the outline's reach, with room for the chroma samples its edge pixels
    // share (four columns in 4:1:1, two rows in 4:2:0); the drawing keeps to the band's rows.
    int reach = 0;
    for (const auto& o : OutlineOffsets(m_outline)) reach = std::max({reach, std::abs(o[0]), std::abs(o[1])});
    const int mx = reach + 4, my = reach + 2;
    for (const BurnInText& t : texts) {
        if (t.text.isEmpty()) continue;
        // The rows stay within the band, widened by two for shared chroma. A text at row 457 with
        // 30-row lines, my of 4 and a band from 453 to 551 marks rows 453 to 491.
        const int y0 = std::max(t.y - my, m_bandTop - 2);
        const int y1 = std::min(t.y + m_glyphs->lineHeight + my, m_bandBottom + 2);
        m_segmentMap->MarkRect(*mask, t.x - mx, y0, t.x + m_glyphs->TextWidth(t.text) + mx, y1);
    }
    return mask;
}

std::shared_ptr<const std::vector<uint8_t>> CDVBurnInGraph::SegmentsUnderBand() const
{
    if (!m_segmentMap || m_segmentMap->Width() != m_width || m_segmentMap->Height() != m_height) return nullptr;
    // The band's rows are made in RGB and converted back: every pixel of them, and the chroma they share.
    auto mask = std::make_shared<std::vector<uint8_t>>(m_segmentMap->EmptyMask());
    // The whole width is marked, not only the texts, because the trip through RGB can change
    // pixels nothing was drawn on.
    m_segmentMap->MarkRect(*mask, 0, m_bandTop - 2, m_width, m_bandBottom + 2);
    return mask;
}

// Reads the band into the surface, draws the logo and the texts there and writes the band back. A
// negative stride walks a bottom-up picture from its top row.
void CDVBurnInGraph::DrawBand(uint8_t* firstRow, long stride, int bpp)
{
    const int W = std::min(m_width, m_dib.width());
    std::vector<uint8_t> row(size_t(W) * size_t(bpp));
    auto frameRow = [&](int y) { return firstRow + stride * y; };
    auto dibRow = [&](int y) { return reinterpret_cast<QRgb*>(m_dib.scanLine(y)); };
    auto copyFrameToDib = [&] {
        for (int y = m_bandTop; y < m_bandBottom; ++y) RowToDib(frameRow(y), dibRow(y), W, bpp);
    };
    // The drawing back into the frame: blended with the transparency, or copied.
    auto putDibIntoFrame = [&](int transparency) {
        for (int y = m_bandTop; y < m_bandBottom; ++y) {
            uint8_t* f = frameRow(y);
            if (transparency == 0) {
                DibToRow(dibRow(y), f, W, bpp);
                continue;
            }
            // The scratch row starts as a copy of the frame's row: with 4-byte pixels DibToRow
            // leaves each fourth byte alone, and the blend then meets the frame's own value there.
            std::memcpy(row.data(), f, row.size());
            DibToRow(dibRow(y), row.data(), W, bpp);
            BlendRow(row.data(), f, row.size(), bpp, transparency);
        }
    };

    copyFrameToDib();
    if (m_logo) {
        const CImage& logo = m_scaledLogo ? *m_scaledLogo : *m_logo;
        {
            // The painter has to end with this scope, before the surface's rows are read directly.
            QPainter p(&m_dib);
            logo.Draw(p, m_x[kLogo], m_y[kLogo]);
        }
        putDibIntoFrame(m_logoTransparency);
        // The logo has a transparency of its own, so it is blended first and the result read back
        // for the texts to lie on. An opaque logo leaves surface and frame alike already.
        if (m_logoTransparency != 0) copyFrameToDib();
    }
    FormatAndDrawItems();
    putDibIntoFrame(m_transparency);
}

// ---- items --------------------------------------------------------------------------------------

void CDVBurnInGraph::FormatItems()
{
    const dv::DVPackTable& p = m_entry->packs;
    DVBurnInTextSettings& s = m_textSettings;
    s.dropNotation = m_dropNotation;
    s.dateOrder = m_dateOrder;
    s.frameNumberDisplay = m_frameNumberDisplay;
    s.sourceKind = m_metaSourceKind;
    const bool fileDates = m_metaSourceKind == 3 || m_metaSourceKind == 7 || m_metaSourceKind == 8;
    const bool embedded = m_metaSourceKind == 2;
    // The packs' date and time as the date record judged them.
    const bool dateOk = m_date.dateValid, timeOk = m_date.timeValid;
    // The texts stay in the member from frame to frame; without this an item whose data is missing
    // now would show its last value.
    for (auto& t : m_texts) t.clear();
    auto on = [&](int i) { return m_itemOn[size_t(i)] != 0; };
    if (on(kTimecode)) m_texts[kTimecode] = BurnInTimecodeText(p, s);
    if (on(kUserBits)) m_texts[kUserBits] = BurnInUserBitsText(p, s);
    if (on(kFrameCounter)) m_texts[kFrameCounter] = BurnInFrameCounterText(m_currentFrame, s);
    if (on(kShutter)) m_texts[kShutter] = BurnInShutterText(p, s, m_shutter);
    if (on(kIris)) m_texts[kIris] = BurnInIrisText(p, s);
    if (on(kStabiliser)) m_texts[kStabiliser] = BurnInStabiliserText(p, s);
    if (on(kGain)) m_texts[kGain] = BurnInGainText(p, s);
    if (on(kExposure)) m_texts[kExposure] = BurnInExposureText(p, s);
    if (on(kFocusMode)) m_texts[kFocusMode] = BurnInFocusModeText(p, s);
    if (on(kFocusDistance)) m_texts[kFocusDistance] = BurnInFocusDistanceText(p, s);
    if (on(kWhiteBalance)) m_texts[kWhiteBalance] = BurnInWhiteBalanceText(p, s);
    if (on(kAudio)) m_texts[kAudio] = BurnInAudioText(p, s);
    const DVDateTime& d = m_date.record;
    if (on(kRecDate)) {
        // A custom format can mix date and time fields, so with embedded data it needs both to be
        // valid, while the plain date needs only the date. With a good date and a bad time the
        // plain date is shown, the custom one is not. For a source kind that is neither embedded
        // nor a file date the text stays empty. The recording time below follows the same pattern.
        if (m_customDateOn) {
            if (embedded && dateOk && timeOk)
                m_texts[kRecDate] = BurnInCustomText(m_formatter, m_customDate, d, &p);
            else if (fileDates)
                m_texts[kRecDate] = BurnInCustomText(m_formatter, m_customDate, d, nullptr);
        } else if ((embedded && dateOk) || fileDates) {
            m_texts[kRecDate] = BurnInDateText(d, m_dateOrder);
        }
    }
    if (on(kRecTime)) {
        if (m_customTimeOn) {
            if (embedded && dateOk && timeOk)
                m_texts[kRecTime] = BurnInCustomText(m_formatter, m_customTime, d, &p);
            else if (fileDates)
                m_texts[kRecTime] = BurnInCustomText(m_formatter, m_customTime, d, nullptr);
        } else if ((embedded && timeOk) || fileDates) {
            m_texts[kRecTime] = BurnInTimeText(d);
        }
    }
    if (m_customTextOn) m_texts[kCustomText] = ExpandFileNameTemplate(m_customText, m_nameParts);
}

void CDVBurnInGraph::FormatAndDrawItems()
{
    FormatItems();
    const QColor background(m_backgroundLevel, m_backgroundLevel, m_backgroundLevel);
    const QColor text(m_textLevel, m_textLevel, m_textLevel);
    auto drawAll = [&](int dx, int dy, QColor c) {
        if (m_freeLayout) DrawItemsFree(dx, dy, c);
        else DrawItemsFixed(dx, dy, c);
    };
    if (!m_box) {
        const auto offsets = OutlineOffsets(m_outline);
        // The stamps replace the passes below when they can; otherwise the texts are drawn once
        // per outline offset in the background level and once more on top. All outlines come
        // before the first text, so that no outline covers a neighbour's glyphs.
        if (DrawOutlinedOnce(offsets)) return;
        for (const auto& o : offsets) drawAll(o[0], o[1], background);
    }
    drawAll(0, 0, text);
}

bool CDVBurnInGraph::CollectOutlinedTexts(const std::array<std::array<int, 2>, 8>& offsets,
                                          std::vector<BurnInText>* texts)
{
    if (!m_glyphs) return false;
    // Where each pass would draw: the texts of every outline pass must be those of the text pass moved
    // by the pass's offset, for the stamps to stand for the passes.
    auto collect = [&](int dx, int dy) {
        std::vector<BurnInText> t;
        // While m_collect is set DrawText notes place and text instead of painting, so the
        // positions come from the same code that draws. It must be null again afterwards: the list
        // lives only in this call, and later drawing would go into it.
        m_collect = &t;
        if (m_freeLayout) DrawItemsFree(dx, dy, QColor());
        else DrawItemsFixed(dx, dy, QColor());
        m_collect = nullptr;
        return t;
    };
    *texts = collect(0, 0);
    for (const auto& o : offsets) {
        // For an offset of -2, 0 a text found at 100, 457 must turn up at 98, 457 with the same
        // words and in the same order.
        const std::vector<BurnInText> moved = collect(o[0], o[1]);
        if (moved.size() != texts->size()) return false;
        for (size_t i = 0; i < texts->size(); ++i) {
            const BurnInText& t = (*texts)[i];
            if (moved[i].x != t.x + o[0] || moved[i].y != t.y + o[1] || moved[i].text != t.text) return false;
        }
    }
    return true;
}

bool CDVBurnInGraph::DrawOutlinedOnce(const std::array<std::array<int, 2>, 8>& offsets)
{
    std::vector<BurnInText> texts;
    // The collecting step comes first because it also refuses a missing glyph set, which is
    // dereferenced right after.
    return CollectOutlinedTexts(offsets, &texts) &&
           m_stamps.Draw(m_dib, 0, texts, *m_glyphs, m_textLevel, m_backgroundLevel, offsets);
}

bool CDVBurnInGraph::DrawOnDecodedPicture(IMediaSample* sample, const AVPacket* dv,
                                          std::shared_ptr<const std::vector<uint8_t>>* segments)
{
    // Outlined texts alone, opaque: a logo, boxes and blending are drawn in RGB.
    if (!m_glyphs || m_logo || m_box || m_transparency != 0) return false;
    // Runs before the texts are collected, as their positions and widths depend on it. If this way
    // fails later FormatAndDrawItems runs it again, which does no harm because it clears the texts
    // first.
    FormatItems();
    const auto offsets = OutlineOffsets(m_outline);
    std::vector<BurnInText> texts;
    if (!CollectOutlinedTexts(offsets, &texts)) return false;
    *segments = SegmentsUnderTexts(texts);
    // The decoder hands its picture over with the sample: it is drawn on where it is (a copy only when
    // something else still holds it), and the encoder takes it from there.
    return m_drawnPictures.Draw(sample, {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV411P}, m_width, m_height, m_bandTop,
                                m_bandBottom, true, [&](AVFrame* picture) {
                                    // The segments the decoder left, first.
                                    YuvRows rows;
                                    // Decoding after the drawing would overwrite the texts. Only
                                    // the segments under the texts are asked for; without a packet
                                    // there is nothing left to decode.
                                    return (!dv || m_segmentDecoder.Decode(dv, picture, *segments)) &&
                                           YuvRowsOf(picture, m_bandTop, m_bandBottom, &rows) &&
                                           m_stamps.Draw(rows, texts, *m_glyphs, m_textLevel, m_backgroundLevel,
                                                         offsets);
                                });
}

void CDVBurnInGraph::DrawItemsFixed(int dx, int dy, QColor colour)
{
    struct Cell {
        int item, row, column;
    };
    // Rows and columns count from 1: the recording date at row 2, column 2 uses rows[1] and
    // columns[1]. Row 3, column 2 has no item, which leaves room beside the frame counter. Two
    // items must not share a cell, as both would be drawn there.
    static constexpr Cell kCells[] = {{kTimecode, 1, 1},  {kUserBits, 2, 1},   {kFrameCounter, 3, 1},
                                      {kRecTime, 1, 2},   {kRecDate, 2, 2},    {kShutter, 1, 3},
                                      {kIris, 2, 3},      {kStabiliser, 2, 5}, {kGain, 1, 4},
                                      {kExposure, 3, 3},  {kFocusMode, 3, 4},  {kFocusDistance, 2, 4},
                                      {kWhiteBalance, 1, 5}, {kAudio, 3, 5}};
    for (const Cell& c : kCells) {
        if (!m_itemOn[size_t(c.item)] || m_texts[size_t(c.item)].isEmpty()) continue;
        DrawText(m_fixed.rows[size_t(c.row - 1)] + dy, m_fixed.columns[size_t(c.column - 1)] + dx,
                 m_texts[size_t(c.item)], colour);
    }
}

void CDVBurnInGraph::DrawItemsFree(int dx, int dy, QColor colour)
{
    // Items are drawn in slot order, so where two overlap the higher slot lies on top.
    for (int i = 0; i <= kCustomText; ++i) {
        const bool on = i < 16 ? m_itemOn[size_t(i)] != 0 : m_customTextOn;
        const QString& t = m_texts[size_t(i)];
        if (!on || t.isEmpty()) continue;
        int x = m_x[size_t(i)] + dx;
        if (m_rtl && (i == kRecDate || i == kRecTime)) {
            // Laid out right to left: the text goes out mirrored, covering the pixels it would left to right.
            const int w = m_glyphs->TextWidth(t);
            // The mirroring is undone again, so the place equals m_x + dx: for x 100, width 200,
            // dx 2 and a 720-pixel frame RtlTextX gives 418, and 720 - 418 - 200 is 102.
            // CollectOutlinedTexts relies on this move by dx.
            x = m_width - RtlTextX(m_width, m_x[size_t(i)], w, dx) - w;
        }
        DrawText(m_y[size_t(i)] + dy, x, t, colour);
    }
}

// Takes y before x, and is the single point both layouts draw through, for painting as well as
// collecting.
void CDVBurnInGraph::DrawText(int y, int x, const QString& text, QColor colour)
{
    if (!m_glyphs) return;
    if (m_collect) {
        m_collect->push_back({x, y, text});
        return;
    }
    if (m_box) {
        const int w = m_glyphs->TextWidth(text);
        const QColor bg(m_backgroundLevel, m_backgroundLevel, m_backgroundLevel);
        // Padding can push the box past the surface, where there are no pixels to write: a text at
        // 2 with a padding of 5 would start at -3. A box wholly outside becomes an empty rectangle
        // and the loop does not run.
        const QRect box = QRect(x - m_padding, y, w + 2 * m_padding, m_glyphs->lineHeight).intersected(m_dib.rect());
        for (int r = box.top(); r <= box.bottom(); ++r) {
            auto* p = reinterpret_cast<QRgb*>(m_dib.scanLine(r));
            // QRect's right and bottom are the last pixels inside, hence the + 1 here and the <=
            // in the loop.
            std::fill(p + box.left(), p + box.right() + 1, bg.rgb());
        }
    }
    DrawGlyphText(m_dib, x, y, text, colour, *m_glyphs, GlyphPaint::Blend);
}

// ---- preview ------------------------------------------------------------------------------------

int CDVBurnInGraph::RenderPreview(const QString& input, int bitsPerPixel, uint8_t* bits, int width, int height,
                                  int64_t frame, const dv::DVPackTable& packs, const DVDateTime& date)
{
    m_inputPath = input;
    // A job that was never built takes the file-name fields of its custom text from the path given.
    if (!m_nameParts.set) m_nameParts.SetPath(input);
    const int bpp = bitsPerPixel / 8;
    if (!bits || width <= 0 || height == 0 || (bpp != 3 && bpp != 4)) return 0;
    const int H = std::abs(height);
    // A preview has no streaming entry, so it makes its own: Widescreen and FormatItems read the
    // packs from m_entry.
    m_entry = std::make_unique<metaBufferEntry>();
    m_entry->frameNumber = frame;
    m_entry->show = 1;
    m_entry->packs = packs;
    m_currentFrame = frame;
    // The layout of the first preview is kept, so ReleaseDrawingObjects has to be called before
    // one of another size or with other settings.
    if (!m_ready) {
        PrepareGlyphs(width, H); // the owner's thread: glyphs may be rendered here
        m_width = width;
        m_height = H;
        bool made;
        if (m_freeLayout) {
            made = CreateFreeLayoutObjects(H, width);
        } else {
            m_customDateOn = m_customTimeOn = m_customTextOn = false;
            made = CreateFixedLayoutObjects(H, width);
        }
        if (!made) {
            m_entry.reset();
            return 0;
        }
        m_ready = true;
    }
    DecodeVideoValues(packs);
    m_textSettings.linePeriod = m_fieldRate == 50 ? 0.000064 : 0.000063492;
    // The date shown is the caller's and no time shift is added to it; the packs only decide
    // whether date and time count as valid.
    m_date.record = date;
    DVBurnInDate judged;
    judged.FromPacks(packs, m_centuryThreshold, m_strictDates);
    m_date.dateValid = judged.dateValid;
    m_date.timeValid = judged.timeValid;
    const long stride = long(width) * bpp;
    // The preview's rows are taken as stored bottom-up and packed, whatever the sign of the
    // height: 720x576 with 4 bytes per pixel has 2880-byte rows, and the top one starts at 2880 *
    // 575.
    DrawBand(bits + stride * (H - 1), -stride, bpp);
    m_entry.reset();
    return 0;
}

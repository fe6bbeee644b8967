/*
 * Turns each "Meta" sample of an HDV stream into a picture of a small text panel with time code,
 * recording date and time and camera settings. For every sample it keeps, Transform parses the
 * packs into two tables, derives the date and time, applies the time shift, formats the texts and
 * draws them, then copies the image out or hands it to the renderer. File positions are stored by
 * sample start time, so the position on show can be looked up while the graph runs. m_lock guards
 * this state between the streaming thread and callers. The 720 variant replaces the parsing, the
 * time code text and the clock text.
 */
#include "hdv/M2TVideoMetaTrans.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QDateTime>
#include <QThread>
#include <algorithm>
#include <cstring>

#include "foundation/MetaStreamType.h"
#include "foundation/PanelMediaType.h"
#include "foundation/TimeShift.h"
#include "hdv/M2TStream.h"
#include "platform/codecs/SourcePicture.h"

using namespace hdv;

namespace {

// Metric-compatible stand-ins for the faces the panel was designed with.
constexpr const char* kMainFace = "Liberation Mono";
constexpr const char* kSmallFace = "Liberation Sans";
// A positive font height is a cell height (ascent plus descent), a negative one a character height.
constexpr double kCellToEm = 1.1328;
// Seconds between the start of 1601, where FILETIME counts begin, and the start of 1970, where
// Unix time begins.
constexpr int64_t kFileTimeToUnixSeconds = 11644473600LL;

const QColor kRed(255, 32, 32);
const QColor kGrey(128, 128, 128);

// The panel's font height (GDI's sense) for its height.
int32_t FontHeightOf(int32_t panelHeight) { return panelHeight == 100 ? 32 : -14; }

// Gives the bold glyph set of a face at a height in GDI's sense. The plus-minus sign that ends a
// label while a time shift is on is passed along with the font.
std::shared_ptr<const CGlyphSet> PanelFont(const char* face, int32_t height)
{
    QFont font(QString::fromLatin1(face));
    // A cell height is divided down to the em size and rounded, a character height only loses its
    // sign: 32 gives 28 pixels, -14 gives 14. The lower bound of 1 is there because Qt needs a
    // pixel size above zero.
    font.setPixelSize(height > 0 ? std::max(1, int(height / kCellToEm + 0.5)) : std::max(1, -height));
    font.setWeight(QFont::Bold);
    font.setStyleStrategy(QFont::PreferAntialias);
    return GetGlyphSet(font, QStringLiteral("\u00B1"));
}

// Picks the text for a value: its own text when it was read, `unknown` when it is marked Unknown
// and the caller supplied such a text, otherwise `absent`. Callers that leave `unknown` out
// therefore show Unknown and missing values alike.
QString Or(const ValueText& v, const QString& absent, const QString& unknown = QString())
{
    if (v.kind == ValueText::Value) return v.text;
    return v.kind == ValueText::Unknown && !unknown.isEmpty() ? unknown : absent;
}

} // namespace

CM2TVideoMetaTrans::CM2TVideoMetaTrans() : CM2TVideoMetaTrans(CLSID_M2TVideoMetaTrans) {}

CM2TVideoMetaTrans::CM2TVideoMetaTrans(REFCLSID clsid) : CTransformFilter("CM2TVideoMetaTrans", nullptr, clsid)
{
    InitShutterSpeedTables();
    m_common.Clear();
    m_frameTable.Clear();
    UpdateLayout();
}

CM2TVideoMetaTrans::~CM2TVideoMetaTrans()
{
    ReleaseDrawingObjects();
    m_timeMap.clear();
}

// Takes effect from the next panel, because Transform applies the shift anew to each sample. The
// lock is the one Transform holds, so a panel is drawn with either the old shift or the new one,
// not with a mixture.
void CM2TVideoMetaTrans::SetTimeShift(bool enable, int32_t years, int32_t months, int32_t days, int32_t hours,
                                      int32_t minutes, int32_t seconds)
{
    CAutoLock lock(&m_lock);
    m_timeShiftOn = KeepTimeShift(m_timeShift, enable, years, months, days, hours, minutes, seconds);
}

// Derives font height, columns and rows from the panel's size, not from the output width, so a
// wider output picture leaves the texts where they are.
void CM2TVideoMetaTrans::UpdateLayout()
{
    const int32_t W = m_panelWidth, H = m_panelHeight;
    m_layout.fontHeight = FontHeightOf(H);
    // Columns are measured in 43rds of the width with a margin of 2. A width of 430 gives 2, 132,
    // 252, 312 and 372, and labelX below becomes 80 + 132 = 212.
    m_layout.columns = {2, W * 13 / 43 + 2, W * 25 / 43 + 2, W * 31 / 43 + 2, W * 37 / 43 + 2};
    // Dividing before doubling keeps the three rows evenly spaced: a height of 100 gives 0, 33 and
    // 66.
    m_layout.rows = {0, H / 3, 2 * (H / 3)};
    m_layout.labelX = W * 8 / 43 + m_layout.columns[1];
    m_layout.labelY = m_layout.rows[0] + 2;
    // Once a panel has been drawn, the glyphs of a new size are rendered here on the user-interface thread,
    // and the streaming thread only finds them in the cache. The first are made for the first panel drawn,
    // on the streaming thread: in a new process their fonts take about as long to set up as the first video
    // picture takes to decode, which then goes on at the same time.
    const QCoreApplication* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (m_glyphsMade && app && QThread::currentThread() == app->thread()) {
        PanelFont(kMainFace, m_layout.fontHeight);
        PanelFont(kSmallFace, m_layout.fontHeight * 5 / 12);
    }
}

// Reports the file position of the panel on show. S_FALSE means that no panel is due yet at the
// current stream time, and *value is then left as it was.
HRESULT CM2TVideoMetaTrans::GetCurrentSampleTime(int64_t* value)
{
    if (!value) return E_POINTER;
    CAutoLock lock(&m_lock);
    // Outside the running state the stream clock does not tell which panel is visible, so the
    // first panel since the last flush counts. m_position may already be further on, since
    // Transform moves it with later samples; it serves only while no panel has been made since the
    // flush.
    if (State() != State_Running) {
        *value = m_panelsSinceFlush > 0 ? m_cuedPosition : m_position;
        return S_OK;
    }
    REFERENCE_TIME now = 0;
    if (FAILED(StreamTime(now)) || m_timeMap.empty() || now < m_timeMap.begin()->first) return S_FALSE;
    // The last panel that starts at or before `now`. The test above ensures that upper_bound is
    // not begin(), so std::prev is valid. With starts 0, 333666 and 667333 and `now` at 400000 it
    // finds 333666.
    auto it = std::prev(m_timeMap.upper_bound(now));
    *value = it->second;
    // Older entries go, which keeps the map from growing during playback. The entry found stays,
    // because the next call may come before the following panel is due.
    m_timeMap.erase(m_timeMap.begin(), it);
    return S_OK;
}

CM2TVideoMetaTrans::Texts CM2TVideoMetaTrans::LastTexts()
{
    CAutoLock lock(&m_lock);
    return m_texts;
}

// Transform copies this many bytes from the start of a sample into the record, so that the array
// holds exactly one header as ReadMetaHeader takes it.
static_assert(sizeof(CM2TVideoMetaTrans::CuedRecord::header) == kMetaHeaderSize);

// Copies the record of the first panel made after the last flush. Flushing does not discard the
// old record, so until a new panel is made this still returns the earlier one.
bool CM2TVideoMetaTrans::CopyCuedRecord(CuedRecord* out)
{
    CAutoLock lock(&m_lock);
    if (!m_cuedRecordSet || !out) return false;
    *out = m_cuedRecord;
    return true;
}

CM2TVideoMetaTrans::Texts CM2TVideoMetaTrans::CuedTexts()
{
    CAutoLock lock(&m_lock);
    return m_cuedTexts;
}

REFERENCE_TIME CM2TVideoMetaTrans::LastSampleStart()
{
    CAutoLock lock(&m_lock);
    return m_lastStart;
}

// ---- media types --------------------------------------------------------------------------------

HRESULT CM2TVideoMetaTrans::CheckInputType(const CMediaType* mt)
{
    if (!mt) return E_POINTER;
    return IsMetaStreamType(*mt) ? S_OK : E_FAIL;
}

// Offers two types, 32-bit at position 0 and 24-bit at position 1. Only position 0 works out the
// widths; position 1 uses the widths that are current, so the types are meant to be asked for in
// order.
HRESULT CM2TVideoMetaTrans::GetMediaType(int iPosition, CMediaType* pmt)
{
    if (!pmt) return E_POINTER;
    if (!InputPin() || !InputPin()->IsConnected()) return E_UNEXPECTED;
    if (iPosition < 0) return E_INVALIDARG;
    if (iPosition > 1) return VFW_S_NO_MORE_ITEMS;
    if (iPosition == 0) {
        // Panels lower than 100 lines get half the full width.
        m_panelWidth = m_panelHeight < 100 ? FullPanelWidth() / 2 : FullPanelWidth();
        m_outputWidth = m_panelWidth;
    }
    *pmt = PanelMediaType(m_outputWidth, m_panelHeight, iPosition == 0 ? 32 : 24);
    return S_OK;
}

HRESULT CM2TVideoMetaTrans::CheckTransform(const CMediaType*, const CMediaType* out)
{
    if (!out) return E_POINTER;
    BITMAPINFOHEADER bih;
    if (!out->pbFormat || !PanelOutputHeader(*out, bih)) return VFW_E_TYPE_NOT_ACCEPTED;
    // The picture may be wider than the panel but not narrower, and its height must match. A
    // negative height, which marks a top-down bitmap, is accepted as well.
    if (bih.biWidth < m_panelWidth || std::abs(bih.biHeight) != m_panelHeight) return VFW_E_TYPE_NOT_ACCEPTED;
    return S_OK;
}

HRESULT CM2TVideoMetaTrans::SetMediaType(PIN_DIRECTION direction, const CMediaType* mt)
{
    if (!mt) return E_POINTER;
    if (direction == PINDIR_OUTPUT) {
        // The bitmap header of the output format, wherever its format block keeps it.
        BITMAPINFOHEADER bih;
        if (GetBitmapInfoHeader(*mt, bih)) {
            m_outputFormat = bih;
            // The picture is as wide as the type agreed on; the layout keeps the panel's width.
            if (bih.biWidth != m_outputWidth) {
                m_outputWidth = bih.biWidth;
                // The pages still have the old width; clearing the flag makes the next Transform
                // lay out and create them again.
                m_ready = false;
            }
        }
    }
    return S_OK;
}

HRESULT CM2TVideoMetaTrans::DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* props)
{
    if (!alloc || !props) return E_POINTER;
    if (!InputPin() || !InputPin()->IsConnected()) return E_UNEXPECTED;
    const BITMAPINFOHEADER& b = m_outputFormat;
    props->cbBuffer = long(DibImageSize(b.biWidth, b.biHeight, b.biBitCount));
    props->cBuffers = OutputBuffers();
    props->cbAlign = 1;
    ALLOCATOR_PROPERTIES actual;
    HRESULT hr = alloc->SetProperties(props, &actual);
    if (FAILED(hr)) return hr;
    // An allocator may grant less than it was asked for, and a smaller buffer could not hold a
    // whole picture.
    return actual.cbBuffer < props->cbBuffer ? E_FAIL : S_OK;
}

// ---- streaming ----------------------------------------------------------------------------------

HRESULT CM2TVideoMetaTrans::StartStreaming()
{
    // Asked once per run, since the peer stays the same while streaming; Transform uses the answer
    // for each panel.
    m_handsOver = vokt::codecs::PeerTakesDecodedPictures(OutputPin());
    return CTransformFilter::StartStreaming();
}

HRESULT CM2TVideoMetaTrans::StopStreaming()
{
    CAutoLock lock(&m_lock);
    // Start times begin again with the next run, so old entries would give wrong positions. The
    // panel count is kept, so a stopped filter goes on reporting the cued position.
    m_timeMap.clear();
    return S_OK;
}

HRESULT CM2TVideoMetaTrans::EndFlush()
{
    {
        CAutoLock lock(&m_lock);
        m_timeMap.clear();
        // With the count at zero the next panel becomes the cued one, whose texts, position and
        // record Transform then keeps.
        m_panelsSinceFlush = 0;
    }
    m_shown.Clear();
    return CTransformFilter::EndFlush();
}

HRESULT CM2TVideoMetaTrans::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate)
{
    {
        CAutoLock lock(&m_lock);
        m_timeMap.clear();
        m_panelsSinceFlush = 0;
    }
    m_shown.Clear();
    return CTransformFilter::NewSegment(tStart, tStop, dRate);
}

// Makes one panel from one sample. S_FALSE tells the base class to deliver nothing for this
// sample; S_OK delivers `out`.
HRESULT CM2TVideoMetaTrans::Transform(IMediaSample* in, IMediaSample* out)
{
    // The first panel's glyphs are rendered before the lock is taken (the drawing below finds them made):
    // the window's thread asks for the position meanwhile.
    if (!m_glyphsMade) {
        // Taken from m_panelHeight directly, because m_layout is brought up to date only further
        // down. The two sizes must equal those CreateDrawingObjects asks for, or the glyphs would
        // be rendered a second time under the lock.
        const int32_t height = FontHeightOf(m_panelHeight);
        PanelFont(kMainFace, height);
        PanelFont(kSmallFace, height * 5 / 12);
    }
    CAutoLock lock(&m_lock);
    BYTE* src = nullptr;
    BYTE* dst = nullptr;
    in->GetPointer(&src);
    out->GetPointer(&dst);
    const size_t length = size_t(std::max(0L, in->GetActualDataLength()));

    AM_MEDIA_TYPE* changed = nullptr;
    if (out->GetMediaType(&changed) == S_OK && changed) {
        // A renderer changed the format: the picture follows its width, the layout keeps the panel's.
        BITMAPINFOHEADER bih;
        // Has to come before SetMediaType, which overwrites m_outputWidth and would make the
        // widths compare equal.
        if (GetBitmapInfoHeader(*changed, bih) && bih.biWidth != m_outputWidth) ReleaseDrawingObjects();
        OutputPin()->CurrentMediaType() = *changed;
        SetMediaType(PINDIR_OUTPUT, changed);
        DeleteMediaType(changed);
    }

    // Read before the checks that drop a sample, so that preroll samples move the position on too.
    if (src && length >= 16) m_position = int64_t(hdv::Le64(src + 8));
    REFERENCE_TIME start = 0, stop = 0;
    const HRESULT th = in->GetTime(&start, &stop);
    // Samples without a time, with a start before zero or sent as preroll have no place on the
    // time line and get no panel and no map entry.
    if (FAILED(th) || start < 0 || in->IsPreroll() == S_OK) return S_FALSE;
    // The input's own stop time is not used; the end comes from StopOf.
    REFERENCE_TIME outStop = StopOf(start);
    out->SetTime(&start, &outStop);

    ParseSample(src, src ? length : 0);
    DeriveDateTime();
    // The shift changes m_recorded only. DeriveDateTime rebuilds that from unshifted values for
    // each sample, so shifts do not add up from one panel to the next.
    if (m_timeShiftOn && (m_dateValid || m_timeValid)) m_recorded = ShiftCivil(m_recorded, m_timeShift);
    // A second sample with the same start time replaces the position of the first.
    m_timeMap[start] = m_position;

    if (!m_ready) {
        UpdateLayout();
        m_ready = CreateDrawingObjects(m_outputWidth, m_panelHeight);
    }
    const size_t need = size_t(std::max(0, m_panelHeight)) * size_t(std::max(0, m_outputWidth)) * 4;
    const size_t capacity = size_t(std::max(0L, out->GetSize()));
    const bool drawn = m_ready && DrawPanel();
    // A renderer right behind takes the panel's image itself: its rows are not copied into the sample.
    const QImage &panel = m_pages.Image();
    // Copying is the fallback for a peer that does not take images, for a refused handover and for
    // a panel that could not be drawn. In the last case the buffer is zeroed, so that no old
    // picture shows through.
    if (!drawn || !m_handsOver || !m_pages.HandOver(out, OutputPin()->CurrentMediaType())) {
        if (drawn)
            m_pages.CopyOutBottomUp(dst, capacity, panel.width(), panel.height());
        else if (dst)
            std::memset(dst, 0, std::min(need, capacity));
        out->SetActualDataLength(long(std::min(need, capacity)));
    }
    m_lastStart = start;
    CuedRecord record;
    record.common = m_common;
    record.frame = m_frameTable;
    if (src && length >= record.header.size()) std::memcpy(record.header.data(), src, record.header.size());
    record.shortAux = m_shortList;
    record.rateCode = m_frameRateCode;
    record.recorded = m_recorded;
    record.position = m_position;
    // The segment's start is added because sample times begin again at zero after a seek; the sum
    // places the record on the time line of the whole stream.
    m_shown.Add((InputPin() ? InputPin()->CurrentStartTime() : 0) + start, record);
    // Only the first panel after a flush or a new segment is kept as the cued one, which is what a
    // paused graph shows.
    if (++m_panelsSinceFlush == 1) {
        m_cuedTexts = m_texts;
        m_cuedPosition = m_position;
        m_cuedRecord = record;
        m_cuedRecordSet = true;
    }
    ++m_panelsDrawn;
    return S_OK;
}

// `d` points at the four data bytes after the identifier. An entry already stored under the same
// identifier is overwritten.
void CM2TVideoMetaTrans::StorePack(dv::DVPackTable& table, uint8_t id, const uint8_t* d)
{
    table.entry[id] = {id, d[0], d[1], d[2], d[3]};
}

// A pack from the chosen per-frame list wins over one from the common table. The result is null
// when neither has it, and the item texts pass that on to the value functions.
Pack CM2TVideoMetaTrans::PackOf(uint8_t id) const
{
    if (m_frameTable.Has(id)) return m_frameTable.Pack(id).data();
    if (m_common.Has(id)) return m_common.Pack(id).data();
    return nullptr;
}

// Both tables are emptied first, so a setting missing from this sample shows its placeholder
// instead of the previous frame's value. A sample that is too short or marked NoData also loses
// its time stamp and frame pack.
void CM2TVideoMetaTrans::ParseSample(const uint8_t* data, size_t length)
{
    m_common.Clear();
    m_frameTable.Clear();
    if (!data || length < kMetaHeaderSize) {
        m_pts = -1;
        m_framePack.clear();
        return;
    }
    const M2TMetaSample h = ReadMetaHeader(data);
    m_listIndex = h.CopyIndex;
    m_pts = int64_t(h.FramePts);
    const auto list = std::span<const uint8_t>(data, length).subspan(kMetaHeaderSize);
    if (h.NoData == 0) {
        ParseAuxPacks(list);
        ParseFramePackList(list);
    } else {
        m_pts = -1;
        m_framePack.clear();
    }
}

// Fills the common table in list order, so a later pack replaces an earlier one with the same
// identifier. It also takes the frame rate and shutter unit from the frame pack; without one, both
// keep their values from earlier samples.
void CM2TVideoMetaTrans::ParseAuxPacks(std::span<const uint8_t> list)
{
    m_framePack.clear();
    // The list's length, not a flag in the data, decides between the two shutter units below.
    m_shortList = list.size() < 100;
    WalkPackList(list, [&](uint8_t id, std::span<const uint8_t> pack) {
        switch (id) {
        case 0x00:
        case 0x01:
        case 0x05:
        case 0x06: {
            // Maps the short list identifiers to DV pack identifiers: 0x00 to 0x13, 0x01 to 0x14,
            // 0x05 to 0x62 and 0x06 to 0x63. The zeros at 2 to 4 are never reached, given the case
            // labels.
            static constexpr uint8_t kAs[7] = {0x13, 0x14, 0, 0, 0, 0x62, 0x63};
            // A first data byte of 0xFF marks an empty pack. WalkPackList gives identifiers below
            // 0x40 exactly five bytes, so the four data bytes are present.
            if (pack[1] != 0xFF) StorePack(m_common, kAs[id], pack.data() + 1);
            break;
        }
        case 0x44: {
            // The fixed offsets used below reach up to byte 42, so a shorter pack is passed over.
            if (pack.size() < kFramePackSize) break;
            m_framePack.assign(pack.begin(), pack.begin() + kFramePackSize);
            const ConstFramePack fp{std::span<const uint8_t>(m_framePack)};
            m_frameRateCode = fp.RateCode();
            if (m_frameRateCode == 2) m_shutterUnit = m_shortList ? 3.542e-05 : 6.4e-05;
            else m_shutterUnit = m_shortList ? 2.9546e-05 : 6.3492e-05;
            if (fp.TimecodeValid()) StorePack(m_common, 0x13, fp.Timecode());
            if (fp.RecDateValid()) StorePack(m_common, 0x62, fp.RecDate());
            if (fp.RecTimeValid()) StorePack(m_common, 0x63, fp.RecTime());
            break;
        }
        case 0x48:
            // After the identifier and length bytes come five-byte entries; a 42-byte pack holds
            // eight, at offsets 2 to 37. An incomplete entry at the end is ignored, and 0xFF as
            // identifier marks an unused one.
            for (size_t e = 2; e + 5 <= pack.size(); e += 5)
                if (pack[e] != 0xFF) StorePack(m_common, pack[e], pack.data() + e + 1);
            break;
        default: break;
        }
        return true;
    });
}

// Reads the one list that belongs to this sample's CopyIndex into the frame table, which PackOf
// prefers to the common one.
void CM2TVideoMetaTrans::ParseFramePackList(std::span<const uint8_t> list)
{
    // The order is not ascending: index 0 selects 0x4A, 1 selects 0x4B, 2 selects 0x49, and other
    // values select 0x48, the list ParseAuxPacks also reads.
    const uint8_t chosen = m_listIndex == 0 ? 0x4A : m_listIndex == 1 ? 0x4B : m_listIndex == 2 ? 0x49 : 0x48;
    WalkPackList(list, [&](uint8_t id, std::span<const uint8_t> pack) {
        if (id != chosen) return true;
        for (size_t e = 2; e + 5 <= pack.size(); e += 5)
            if (pack[e] != 0xFF) StorePack(m_frameTable, pack[e], pack.data() + e + 1);
        // Stops the walk, so only the first list with the chosen identifier counts.
        return false;
    });
}

// Sets m_recorded and the two valid flags for this sample. Kinds 7 and 8 add the time stamp to the
// file's time, kind 2 decodes the recorded packs, and other kinds leave both flags false.
// ParseSample must have run first.
void CM2TVideoMetaTrans::DeriveDateTime()
{
    m_dateValid = m_timeValid = false;
    const int kind = m_metaSourceKind;
    if (kind == 7 || kind == 8) {
        if (m_pts < 0) return;
        // Converts 90 kHz ticks to 100 ns units, as 90000 ticks * 1000 / 9 = 10000000, which is
        // one second. The mask keeps the stamp within 33 bits, so the product cannot overflow.
        const int64_t t = m_fileTimeBase + (m_pts & kTimeStampMask) * 1000 / 9;
        const int64_t secs = t / 10000000 - kFileTimeToUnixSeconds;
        const QDateTime local = QDateTime::fromSecsSinceEpoch(secs, Qt::UTC).toLocalTime();
        m_recorded = {{local.date().year(), local.date().month(), local.date().day()},
                      {local.time().hour(), local.time().minute(), local.time().second()}};
        m_dateValid = m_timeValid = true;
        return;
    }
    // The frame table's date is used only if the low nibble of its byte 2 is a decimal digit; a
    // filler such as 0xFF falls back to the common table. The time below follows the same rule.
    Pack date = m_frameTable.Has(0x62) && (m_frameTable.Pack(0x62)[2] & 0x0F) <= 9 ? m_frameTable.Pack(0x62).data()
                : m_common.Has(0x62)                                                  ? m_common.Pack(0x62).data()
                                                                                      : nullptr;
    Pack time = m_frameTable.Has(0x63) && (m_frameTable.Pack(0x63)[2] & 0x0F) <= 9 ? m_frameTable.Pack(0x63).data()
                : m_common.Has(0x63)                                                  ? m_common.Pack(0x63).data()
                                                                                      : nullptr;
    if (kind != 2) return;
    if (const auto d = DecodeRecDate(date, m_centuryThreshold)) {
        // The last good date and time are remembered separately. If only one can be read,
        // m_recorded is still a complete value for the time shift, while the other's flag stays
        // false and its placeholder is shown.
        m_rememberedDate = *d;
        m_dateValid = true;
    }
    if (const auto c = DecodeRecTime(time)) {
        m_rememberedTime = *c;
        m_timeValid = true;
    }
    m_recorded = {m_rememberedDate, m_rememberedTime};
}

// ---- drawing ------------------------------------------------------------------------------------

bool CM2TVideoMetaTrans::CreateDrawingObjects(int32_t width, int32_t height)
{
    // Releasing first also clears m_ready, so after a failure the next sample tries again.
    // UpdateLayout must have run, since the font sizes come from m_layout.
    ReleaseDrawingObjects();
    if (width <= 0 || height <= 0) return false;
    m_pages.Reset(QSize(width, height));
    m_mainFont = PanelFont(kMainFace, m_layout.fontHeight);
    m_smallFont = PanelFont(kSmallFace, m_layout.fontHeight * 5 / 12);
    if (!m_mainFont || !m_smallFont) {
        ReleaseDrawingObjects();
        return false;
    }
    // From now on UpdateLayout renders the glyphs for a new size ahead of time on the
    // user-interface thread.
    m_glyphsMade = true;
    return true;
}

void CM2TVideoMetaTrans::ReleaseDrawingObjects()
{
    m_pages.Reset(QSize());
    m_mainFont.reset();
    m_smallFont.reset();
    m_ready = false;
}

// Formats all items into m_texts, where LastTexts finds them, and then queues them for drawing at
// the layout's places.
bool CM2TVideoMetaTrans::DrawPanel()
{
    const int kind = m_metaSourceKind;
    const bool fileDate = kind == 7 || kind == 8;
    QString label = kind == 7 ? QStringLiteral("DTC\u00B1") : kind == 8 ? QStringLiteral("DTM\u00B1") : QStringLiteral("EMB\u00B1");
    // Without a time shift the plus-minus sign is cut off, so "DTC±" becomes "DTC".
    if (!m_timeShiftOn) label.truncate(3);
    const QColor colour = fileDate ? kGrey : kRed;

    Texts& t = m_texts;
    t[Label] = label;
    t[Timecode] = TimecodeText();
    t[UserBits] = FormatUserBits();
    t[RecTime] = FormatRecTime();
    t[RecDate] = FormatRecDate();
    t[Shutter] = FormatShutter();
    t[Iris] = FormatIris();
    t[Exposure] = FormatExposureMode();
    t[Gain] = FormatGain();
    t[Focus] = FormatFocusDistance();
    t[FocusMode] = FormatFocusMode();
    t[WhiteBalance] = FormatWhiteBalance();
    t[Stabiliser] = FormatStabilizer();
    t[Clock] = ClockText();

    const auto& c = m_layout.columns;
    const auto& r = m_layout.rows;
    std::vector<CPanelPages::Text> texts;
    texts.reserve(14);
    texts.push_back({m_layout.labelX, m_layout.labelY, label, colour.rgb(), m_smallFont.get()});
    struct Place {
        Item item;
        int x, y;
    };
    const Place places[] = {{Timecode, c[0], r[0]}, {UserBits, c[0], r[1]},  {RecTime, c[1], r[0]},
                            {RecDate, c[1], r[1]},  {Shutter, c[2], r[0]},   {Iris, c[2], r[1]},
                            {Exposure, c[2], r[2]}, {Gain, c[3], r[0]},      {Focus, c[3], r[1]},
                            {FocusMode, c[3], r[2]}, {WhiteBalance, c[4], r[0]}, {Stabiliser, c[4], r[1]}};
    for (const Place &p : places)
        texts.push_back({p.x, p.y, t[p.item], colour.rgb(), m_mainFont.get()});
    // The clock is grey for each source kind, while the other texts take the colour of the kind.
    texts.push_back({c[0], r[2], t[Clock], kGrey.rgb(), m_mainFont.get()});
    return m_pages.Draw(std::move(texts));
}

// ---- item texts ---------------------------------------------------------------------------------

QString CM2TVideoMetaTrans::TimecodeText()
{
    if (!CameraItems()) return PanelPlaceholders::Timecode();
    return Or(TimecodeValue(PackOf(0x13), m_frameRateCode, m_dropNotation), PanelPlaceholders::Timecode());
}

QString CM2TVideoMetaTrans::FormatUserBits()
{
    if (!CameraItems()) return PanelPlaceholders::UserBits();
    return Or(UserBitsValue(PackOf(0x14)), PanelPlaceholders::UserBits());
}

QString CM2TVideoMetaTrans::FormatRecTime()
{
    // The valid flag is needed because m_recorded may still hold a remembered time from an earlier
    // sample.
    if (!DateItems() || !m_timeValid) return PanelPlaceholders::Time();
    return TimeText(m_recorded.clock);
}

QString CM2TVideoMetaTrans::FormatRecDate()
{
    if (!DateItems() || !m_dateValid) return PanelPlaceholders::Date(m_dateFormat);
    return DateText(m_recorded.date, m_dateFormat);
}

QString CM2TVideoMetaTrans::FormatShutter()
{
    if (!CameraItems()) return PanelPlaceholders::Shutter();
    return Or(m_shutter.Text(PackOf(0x7F), ShutterUnit(), m_frameRateCode), PanelPlaceholders::Shutter());
}

QString CM2TVideoMetaTrans::FormatIris()
{
    if (!CameraItems()) return PanelPlaceholders::Iris();
    return Or(IrisValue(PackOf(0x70)), PanelPlaceholders::Iris());
}

QString CM2TVideoMetaTrans::FormatExposureMode()
{
    if (!CameraItems()) return PanelPlaceholders::Exposure(false);
    return Or(ExposureValue(PackOf(0x70)), PanelPlaceholders::Exposure(false), PanelPlaceholders::Exposure(true));
}

QString CM2TVideoMetaTrans::FormatGain()
{
    if (!CameraItems()) return PanelPlaceholders::Gain();
    return Or(GainValue(PackOf(0x70)), PanelPlaceholders::Gain());
}

QString CM2TVideoMetaTrans::FormatFocusDistance()
{
    if (!CameraItems()) return PanelPlaceholders::Focus();
    return Or(FocusDistanceValue(PackOf(0x70)), PanelPlaceholders::Focus());
}

QString CM2TVideoMetaTrans::FormatFocusMode()
{
    if (!CameraItems()) return PanelPlaceholders::FocusMode();
    return Or(FocusModeValue(PackOf(0x70)), PanelPlaceholders::FocusMode());
}

QString CM2TVideoMetaTrans::FormatWhiteBalance()
{
    if (!CameraItems()) return PanelPlaceholders::WhiteBalance(false);
    return Or(WhiteBalanceValue(PackOf(0x70)), PanelPlaceholders::WhiteBalance(false),
              PanelPlaceholders::WhiteBalance(true));
}

QString CM2TVideoMetaTrans::FormatStabilizer()
{
    if (!CameraItems()) return PanelPlaceholders::Stabiliser();
    return Or(StabiliserValue(PackOf(0x71)), PanelPlaceholders::Stabiliser());
}

QString CM2TVideoMetaTrans::ClockText() const
{
    // Byte 6 of the frame pack carries the picture type in its low nibble. The vector is either
    // empty or 43 bytes long, so testing for empty is enough.
    const bool none = m_framePack.empty();
    return PtsClockText(m_pts, none ? 0 : (m_framePack[6] & 0x0F), none);
}

// ---- 720 ----------------------------------------------------------------------------------------

CM2TVideoMetaTrans720::CM2TVideoMetaTrans720() : CM2TVideoMetaTrans(CLSID_M2TVideoMetaTrans720)
{
    // Zero means that the rate is not known yet; ParseSample replaces it from the first sample
    // with a full header.
    m_frameRateCode = 0;
}

// Reads the 720 layout, a flat run of five-byte DV packs, into the common table alone. The frame
// table stays empty, so PackOf always answers from the common one.
void CM2TVideoMetaTrans720::ParseSample(const uint8_t* data, size_t length)
{
    m_common.Clear();
    m_frameTable.Clear();
    m_frameNumber = -1;
    if (!data || length < kMetaHeaderSize) {
        m_pts = -1;
        return;
    }
    const M2TMetaSample h = ReadMetaHeader(data);
    m_pts = int64_t(h.FramePts);
    const int f = int(h.MpegRateCode);
    // Set once and then kept over later samples; after that only the drop flag of a time code pack
    // changes it. Header codes outside 1 to 8 count as 4.
    if (m_frameRateCode == 0) {
        static constexpr FrameRateCode kCodes[9] = {4, 1, 1, 2, 4, 3, 6, 8, 7};
        m_frameRateCode = f >= 1 && f <= 8 ? kCodes[f] : 4;
    }
    static constexpr REFERENCE_TIME kDurations[9] = {333666, 417083, 416666, 400000, 333666,
                                                     333333, 200000, 166833, 166666};
    m_frameDuration = f >= 1 && f <= 8 ? kDurations[f] : 333666;
    m_pictureType = int32_t(h.PictureType);
    // The DV packs after the 5-byte header; the first of each identifier counts.
    for (size_t at = kMetaHeaderSize + 5; at + 5 <= length; at += 5) {
        uint8_t id = data[at];
        if (id == 0xFF) break;
        // 0x92 and 0x93 are stored as the date and time packs 0x62 and 0x63. This precedes the
        // duplicate test, so whichever form comes first wins.
        if (id == 0x92) id = 0x62;
        else if (id == 0x93) id = 0x63;
        if (m_common.Has(id)) continue;
        StorePack(m_common, id, data + at + 1);
        if (id == 0x13) {
            const bool drop = (data[at + 1] & 0x40) != 0;
            // The header code cannot tell drop-frame from non-drop counting, so the pack's drop
            // bit decides: header code 4 becomes 4 with the bit and 3 without. This must precede
            // TimecodeToFrames, which counts by the resulting rate.
            if (f == 4) m_frameRateCode = drop ? 4 : 3;
            else if (f == 7) m_frameRateCode = drop ? 8 : 7;
            const TimecodeDigits d = ReadTimecodeBytes(data + at + 1);
            m_frameNumber = TimecodeToFrames(d.hours, d.minutes, d.seconds, d.frames, m_frameRateCode);
        }
    }
}

QString CM2TVideoMetaTrans720::TimecodeText()
{
    // A negative frame number means that this sample had no time code pack.
    if (!(m_metaSourceKind == 2 && m_sourceAvailable) || m_frameNumber < 0) return PanelPlaceholders::Timecode();
    int32_t h = 0, m = 0, s = 0, f = 0;
    FramesToTimecode(m_frameRateCode, m_frameNumber, h, m, s, f);
    const char* fmt = "%.2d:%.2d:%.2d:%.2d";
    // With code 4, notation 1 gives 01;02;03;04 and other notations give 01:02:03;04. The
    // remaining rate codes use colons throughout.
    if (m_frameRateCode == 4) fmt = m_dropNotation == 1 ? "%.2d;%.2d;%.2d;%.2d" : "%.2d:%.2d:%.2d;%.2d";
    return QString::asprintf(fmt, h, m, s, f);
}

QString CM2TVideoMetaTrans720::ClockText() const { return PtsClockText(m_pts, m_pictureType, false); }

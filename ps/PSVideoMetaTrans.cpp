/*
 * Turns each metadata sample of a stream input into a 32-bit picture of the camera panel and feeds
 * the same values to a map window and an observer. Transform does the work in one pass: read the
 * header, update the panel's record and date, remember both for later queries, format the texts,
 * draw, deliver, post the map point. The panel and the remembered values are shared with other
 * threads under m_lock, and the map state also needs m_pointLock, which is taken second. Stopping,
 * flushing and a new segment drop what was remembered by sample time.
 */
#include "ps/PSVideoMetaTrans.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "foundation/PanelMediaType.h"
#include "platform/codecs/SourcePicture.h"
#include "platform/graph/FormatBlocks.h"

using namespace ps;

CPSVideoMetaTrans::CPSVideoMetaTrans() : CTransformFilter("CPSVideoMetaTrans", nullptr, CLSID_PSVideoMetaTrans) {}

// Detaching the map window takes back the points still queued for it.
CPSVideoMetaTrans::~CPSVideoMetaTrans() { SetMapWindow(nullptr); }

void CPSVideoMetaTrans::UpdateLayout()
{
    std::lock_guard lk(m_lock);
    m_panel.UpdateLayout();
}

void CPSVideoMetaTrans::SetThmValues(float exposureTime, float fNumber, int32_t exposureMode, int32_t exposureProgram,
                                     int32_t gainControl, float subjectDistance, int32_t whiteBalance,
                                     int32_t lightSource)
{
    std::lock_guard lk(m_lock);
    m_panel.m_thm = ThmValues{exposureTime, fNumber,         exposureMode, exposureProgram,
                              gainControl,  subjectDistance, whiteBalance, lightSource};
}

void CPSVideoMetaTrans::SetTimeShift(bool on, int32_t years, int32_t months, int32_t days, int32_t hours,
                                     int32_t minutes, int32_t seconds)
{
    std::lock_guard lk(m_lock);
    m_panel.SetTimeShift(on, years, months, days, hours, minutes, seconds);
}

void CPSVideoMetaTrans::SetPanelObserver(std::function<void(const PanelFrame&)> observer)
{
    std::lock_guard lk(m_lock);
    m_observer = std::move(observer);
}

std::vector<QString> CPSVideoMetaTrans::LastTexts()
{
    std::lock_guard lk(m_lock);
    return m_lastTexts;
}

// ---- types and buffers -----------------------------------------------------------------------------

HRESULT CPSVideoMetaTrans::CheckInputType(const CMediaType* mt)
{
    // The subtype is not looked at; a sample without a readable header is dropped later, in
    // Transform.
    return mt && mt->majortype == MEDIATYPE_Stream ? S_OK : E_FAIL;
}

HRESULT CPSVideoMetaTrans::CheckTransform(const CMediaType*, const CMediaType* out)
{
    BITMAPINFOHEADER bih;
    if (!out || !PanelOutputHeader(*out, bih)) return VFW_E_TYPE_NOT_ACCEPTED;
    // The buffer may be wider than the panel but not narrower, and its height must match in either
    // row order, hence the absolute value. With a layout of 768, a width of 800 passes and 720 is
    // refused.
    if (bih.biWidth < m_panel.m_layoutWidth || std::abs(bih.biHeight) != m_panel.m_panelHeight)
        return VFW_E_TYPE_NOT_ACCEPTED;
    return S_OK;
}

HRESULT CPSVideoMetaTrans::GetMediaType(int iPosition, CMediaType* pmt)
{
    if (!pmt) return E_POINTER;
    if (!InputPin() || !InputPin()->IsConnected()) return E_UNEXPECTED;
    if (iPosition < 0) return E_INVALIDARG;
    if (iPosition > 0) return VFW_S_NO_MORE_ITEMS;
    // The layout has two widths: a panel height of 99 gives 384, a height of 100 gives 768.
    // CheckTransform compares against the value set here.
    m_panel.m_layoutWidth = m_panel.m_panelHeight < 100 ? 384 : 768;
    m_panel.SetBufferWidth(m_panel.m_layoutWidth);
    *pmt = PanelMediaType(m_panel.m_bufferWidth, m_panel.m_panelHeight, 32);
    return S_OK;
}

HRESULT CPSVideoMetaTrans::SetMediaType(PIN_DIRECTION direction, const CMediaType* mt)
{
    if (direction == PINDIR_OUTPUT && mt) {
        BITMAPINFOHEADER bih;
        // The agreed width can exceed the layout width, and Transform computes the size of its
        // output from the buffer width.
        if (GetBitmapInfoHeader(*mt, bih)) m_panel.SetBufferWidth(bih.biWidth);
    }
    return S_OK;
}

HRESULT CPSVideoMetaTrans::DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* props)
{
    if (!alloc || !props) return E_POINTER;
    if (!InputPin() || !InputPin()->IsConnected()) return E_UNEXPECTED;
    BITMAPINFOHEADER bih;
    if (!GetBitmapInfoHeader(OutputPin()->CurrentMediaType(), bih)) return E_UNEXPECTED;
    props->cBuffers = 12;
    props->cbAlign = 1;
    // For a 768 by 100 panel at 32 bits this is 768 * 100 * 4 = 307,200 bytes.
    props->cbBuffer = long(DibImageSize(bih.biWidth, bih.biHeight, bih.biBitCount));
    ALLOCATOR_PROPERTIES actual;
    const HRESULT hr = alloc->SetProperties(props, &actual);
    if (FAILED(hr)) return hr;
    // The allocator may grant more than was asked for, but less in size or number fails the
    // connection.
    return actual.cbBuffer < props->cbBuffer || actual.cBuffers < props->cBuffers ? E_FAIL : S_OK;
}

// ---- streaming -------------------------------------------------------------------------------------

void CPSVideoMetaTrans::Reset()
{
    std::lock_guard lk(m_lock);
    // Back at 0, the counter makes the next frame the new snapshot for CopyCurrentMeta. The old
    // snapshot stays readable until that frame arrives.
    m_frameCounter = 0;
    m_positions.clear();
    m_shown.Clear();
}

HRESULT CPSVideoMetaTrans::StopStreaming()
{
    Reset();
    return S_OK;
}

HRESULT CPSVideoMetaTrans::StartStreaming()
{
    // Asked once per start; Transform relies on the answer for every frame of the run.
    m_handsOver = vokt::codecs::PeerTakesDecodedPictures(OutputPin());
    return CTransformFilter::StartStreaming();
}

HRESULT CPSVideoMetaTrans::EndFlush()
{
    Reset();
    return CTransformFilter::EndFlush();
}

HRESULT CPSVideoMetaTrans::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate)
{
    // Sample times count from the start of their segment, so positions stored under the old
    // segment's times would answer wrongly in the new one.
    Reset();
    return CTransformFilter::NewSegment(tStart, tStop, dRate);
}

HRESULT CPSVideoMetaTrans::Transform(IMediaSample* in, IMediaSample* out)
{
    // The first panel's glyphs are rendered before the lock is taken (the drawing below finds them made):
    // the window's thread asks this filter for its values meanwhile.
    if (!m_glyphsWarmed) {
        int32_t height = 0;
        {
            std::lock_guard lk(m_lock);
            height = m_panel.FontHeight();
        }
        CPSMetaPanel::WarmGlyphs(height);
        m_glyphsWarmed = true;
    }
    std::lock_guard lk(m_lock);
    BYTE* src = nullptr;
    in->GetPointer(&src);
    const long length = in->GetActualDataLength();
    AM_MEDIA_TYPE* changed = nullptr;
    // A type attached to the output sample announces a format change from this sample on. The
    // buffer width has to follow before the panel is drawn and copied. GetMediaType hands over an
    // allocated copy, so it is freed here.
    if (out->GetMediaType(&changed) == S_OK && changed) {
        BITMAPINFOHEADER bih;
        if (GetBitmapInfoHeader(*changed, bih)) m_panel.SetBufferWidth(bih.biWidth);
        OutputPin()->CurrentMediaType() = *changed;
        DeleteMediaType(changed);
    }
    REFERENCE_TIME start = 0, stop = 0;
    // S_FALSE tells the base class not to deliver the output. Samples without a time, before time
    // 0 or in preroll leave here before the frame counter moves, so none of them becomes the
    // snapshot.
    if (FAILED(in->GetTime(&start, &stop)) || start < 0 || in->IsPreroll() == S_OK) return S_FALSE;
    MetaHeader header;
    const std::span<const uint8_t> sample(src, size_t(std::max(0L, length)));
    if (!src || !ReadMetaHeader(sample, header)) return S_FALSE;

    ++m_frameCounter;
    m_panel.StoreRecord(header, sample);
    m_panel.DeriveDate(header);
    // Copies, because the input sample's buffer is reused after this call. The sample must hold at
    // least kMetaHeaderSize bytes.
    Kept kept{std::vector<uint8_t>(sample.begin(), sample.begin() + long(kMetaHeaderSize)), m_panel.Record(),
              m_panel.Date()};
    // Frame 1 after a reset sets the snapshot; frames 2, 3 and so on leave it alone.
    if (m_frameCounter == 1) {
        m_snapHeader = kept.header;
        m_snapRecord = kept.record;
        m_snapDate = kept.date;
    }
    // Stored under segment start plus sample time, so that entries are found by position in the
    // whole recording: a segment from 50,000,000 and a sample at 400,000 give 50,400,000 (5.04 s).
    // The positions below use the bare sample time, since they are compared with the stream time.
    m_shown.Add((InputPin() ? InputPin()->CurrentStartTime() : 0) + start, kept);
    m_positions[start] = header.estimatedPosition;
    // The panel's frame duration sets the end; the input's stop time is not used.
    REFERENCE_TIME end = start + m_panel.FrameDuration();
    out->SetTime(&start, &end);

    const PanelTexts texts = m_panel.FormatTexts();
    {
        std::lock_guard pl(m_pointLock);
        if (m_attached) {
            m_point = std::make_unique<MapGpsPoint>();
            FillPoint(*m_point, texts, m_panel.m_displayMode != 0);
        }
    }
    const bool drawn = m_panel.Draw(texts);
    // A failed drawing keeps the texts of the last panel that was drawn.
    if (drawn) m_lastTexts = m_panel.Pages().DrawnTexts();
    BYTE* dst = nullptr;
    out->GetPointer(&dst);
    // Negative sizes count as 0, so the conversion to an unsigned size cannot yield a huge number.
    const size_t need = size_t(std::max(0, m_panel.m_bufferWidth)) * size_t(std::max(0, m_panel.m_panelHeight)) * 4;
    const size_t capacity = size_t(std::max(0L, out->GetSize()));
    // A renderer right behind takes the panel's image itself; otherwise never more than the output sample
    // holds, and without a bitmap the frame stays black.
    if (!drawn || !m_handsOver || !m_panel.Pages().HandOver(out, OutputPin()->CurrentMediaType())) {
        if (drawn)
            m_panel.CopyOut(dst, capacity);
        else if (dst)
            std::memset(dst, 0, std::min(need, capacity));
        out->SetActualDataLength(long(std::min(need, capacity)));
    }
    {
        std::lock_guard pl(m_pointLock);
        PostPoint();
    }
    ++m_framesDrawn;
    // Called with m_lock held: a slow observer delays the stream and the queries that wait for
    // this lock.
    if (m_observer) m_observer(PanelFrame{texts, header, start});
    return S_OK;
}

// ---- the map feed ----------------------------------------------------------------------------------

void CPSVideoMetaTrans::FillPoint(MapGpsPoint& point, const PanelTexts& t, bool withDirection)
{
    // Coordinates come only from a found record of kind 2. Without one, the altitude, speed and
    // direction texts can still be filled in.
    const uint8_t* record = m_panel.m_kind == 2 && m_panel.m_found ? m_panel.RecordOrNull() : nullptr;
    // A dash as the second character marks a missing value: "N--" is none, "N35" is one.
    auto isValue = [](const QString& s) { return s.size() > 1 && s[1] != QLatin1Char('-'); };
    auto copy = [](char16_t(&field)[20], const QString& s) {
        // At most 18 characters and the terminator.
        SetMapGpsText(field, reinterpret_cast<const char16_t*>(s.utf16()), size_t(std::min<qsizetype>(s.size(), 18)));
    };
    float v = 0;
    if (isValue(t.latitude) && record && DecimalLatitude(record, v)) {
        point.latitudeValid = 1;
        point.latitude = v;
        copy(point.latitudeText, t.latitude);
    }
    if (isValue(t.longitude) && record && DecimalLongitude(record, v)) {
        point.longitudeValid = 1;
        point.longitude = v;
        copy(point.longitudeText, t.longitude);
    }
    if (isValue(t.altitude)) copy(point.altitudeText, t.altitude);
    if (isValue(t.speed)) copy(point.speedText, t.speed);
    if (withDirection && isValue(t.direction)) copy(point.directionText, t.direction);
}

void CPSVideoMetaTrans::PostPoint()
{
    // Taken out first, so a point that is not posted is freed on return and cannot be sent with a
    // later frame.
    std::unique_ptr<MapGpsPoint> point = std::move(m_point);
    if (!point || !m_attached || !m_mapWindow) return;
    if (point->latitude == m_lastLatitude && point->longitude == m_lastLongitude) return;
    const int64_t now = int64_t(std::time(nullptr));
    // At most one a second while playing; every moving step while paused.
    if (now == m_lastPostTime && m_State != State_Paused) return;
    // Updated only when a point goes out. A move held back within the same second therefore still
    // differs from the last posted position at the next frame.
    m_lastPostTime = now;
    m_lastLatitude = point->latitude;
    m_lastLongitude = point->longitude;
    PostMapGpsPoint(m_mapWindow, std::move(point));
}

void CPSVideoMetaTrans::SetMapWindow(HWND window)
{
    // The same order as in Transform, which takes m_pointLock while holding m_lock; the reverse
    // order could deadlock.
    std::lock_guard lk(m_lock);
    std::lock_guard pl(m_pointLock);
    if (m_attached && m_mapWindow != window) {
        // Points still queued for the old window are taken back and freed.
        WithdrawMapGpsPoints(m_mapWindow);
        m_attached = false;
        m_mapWindow = nullptr;
    }
    // A null window ends here, detached. The window already attached keeps its state and gets no
    // extra point.
    if (!window || m_attached) return;
    m_lastLatitude = m_lastLongitude = 999.0f;
    m_attached = true;
    m_mapWindow = window;
    // A new window gets the current position at once, without waiting for a frame, and without a
    // direction. Noting the time means the next point while playing waits for another second.
    auto point = std::make_unique<MapGpsPoint>();
    FillPoint(*point, m_panel.FormatTexts(), false);
    m_lastPostTime = int64_t(std::time(nullptr));
    m_lastLatitude = point->latitude;
    m_lastLongitude = point->longitude;
    PostMapGpsPoint(m_mapWindow, std::move(point));
}

// ---- queries ---------------------------------------------------------------------------------------

HRESULT CPSVideoMetaTrans::GetCurrentSampleTime(LONGLONG* position)
{
    if (!position) return E_POINTER;
    std::lock_guard lk(m_lock);
    // When not running, the answer of the last running query is repeated.
    if (m_State != State_Running) {
        *position = m_lastPosition;
        return S_OK;
    }
    REFERENCE_TIME now = 0;
    StreamTime(now);
    HRESULT result = S_FALSE;
    LONGLONG value = now;
    // Finds the latest entry at or before now. With entries at 0, 400,000 and 800,000 and now at
    // 500,000, the search stops at 800,000 and steps back to 400,000. Entry 0 is erased, while
    // 400,000 stays for a repeated query. With no entry that early, the stream time is returned
    // with S_FALSE.
    auto it = m_positions.upper_bound(now);
    if (it != m_positions.begin()) {
        --it;
        value = it->second;
        m_positions.erase(m_positions.begin(), it);
        result = S_OK;
    }
    m_lastPosition = value;
    *position = value;
    return result;
}

bool CPSVideoMetaTrans::GetGpsPositionText(QString* text)
{
    std::lock_guard lk(m_lock);
    const uint8_t* record = m_panel.RecordOrNull();
    float lat = 0, lon = 0;
    // Both coordinates must decode; 35.5 and 139.25 become "35.50000,139.25000". A null text just
    // asks whether there is a position.
    if (!record || !HasGpsBlock(record) || !DecimalLatitude(record, lat) || !DecimalLongitude(record, lon)) return false;
    if (text) *text = QString::asprintf("%.5f,%.5f", double(lat), double(lon));
    return true;
}

void CPSVideoMetaTrans::CopyCurrentMeta(std::vector<uint8_t>* header, std::vector<uint8_t>* record, RecordDate* date,
                                        bool* dated)
{
    // Gives the first frame since the last reset that was followed by a frame, not the latest one
    // drawn.
    std::lock_guard lk(m_lock);
    if (header) *header = m_snapHeader;
    if (record) *record = m_snapRecord;
    if (date) *date = m_snapDate.value_or(RecordDate{});
    if (dated) *dated = m_snapDate.has_value();
}

bool CPSVideoMetaTrans::CopyMetaAt(REFERENCE_TIME position, REFERENCE_TIME tolerance, std::chrono::milliseconds wait,
                                   std::vector<uint8_t>* header, std::vector<uint8_t>* record, RecordDate* date,
                                   bool* dated)
{
    Kept kept;
    // Called without m_lock, because Transform adds entries while holding it and a wait under that
    // lock would keep the awaited frame out. On failure the outputs are left untouched.
    if (!m_shown.Find(position, tolerance, wait, &kept)) return false;
    if (header) *header = std::move(kept.header);
    if (record) *record = std::move(kept.record);
    if (date) *date = kept.date.value_or(RecordDate{});
    if (dated) *dated = kept.date.has_value();
    return true;
}

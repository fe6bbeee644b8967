/*
 * Turns each metadata sample of an MP4 stream into a picture of a text panel, and passes positions
 * on to a map window. Setters store values under the settings lock; Transform copies them, decodes
 * the sample, remembers its record by position, draws the panel, copies it out and posts a point
 * if the position changed. The transform lock guards the records, the bitmap and the buffer width.
 * Where locks nest, the transform lock comes first, then the map lock or the settings lock;
 * another order can deadlock against the streaming thread.
 */
#include "mp4/MP4VideoMetaTrans.h"

#include <QCoreApplication>
#include <QFont>
#include <QFontMetrics>
#include <QPainter>
#include <QThread>
#include <algorithm>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>

#include "foundation/MapGpsPoint.h"
#include "foundation/MetaStreamType.h"
#include "foundation/PanelMediaType.h"
#include "foundation/TimeShift.h"
#include "foundation/Timecode.h"

namespace
{

constexpr QRgb kRed = qRgb(255, 32, 32);
constexpr QRgb kDarkYellow = qRgb(180, 180, 0);
constexpr QRgb kGrey = qRgb(128, 128, 128);
constexpr const char *kMainFace = "Liberation Mono"; // metric twin of "Courier New"
constexpr const char *kLabelFace = "Liberation Sans"; // metric twin of "Arial"
// A font height in the cell sense (ascent plus descent) as a pixel size of the em square.
constexpr double kCellToEm = 1.1328;

} // namespace

namespace
{

// The glyphs of a face at a cell height (GDI's sense of a font height: ascent plus descent), bold.
std::shared_ptr<const CGlyphSet> Glyphs(const char *face, int32_t height)
{
    QFont font(QString::fromLatin1(face));
    // Qt's pixel size is that of the em square, so the cell height is divided first: 32 gives 28
    // and 29 gives 26. At least 1 is asked for, as Qt takes no size of 0.
    font.setPixelSize(std::max(1, int(height / kCellToEm + 0.5)));
    font.setWeight(QFont::Bold);
    font.setStyleStrategy(QFont::PreferAntialias);
    // The degree and plus-minus signs are asked for by name for the panel's texts.
    return GetGlyphSet(font, QStringLiteral("\u00B0\u00B1"));
}

bool OnUiThread()
{
    // Without an application object there is no UI thread to tell apart, so the calling thread
    // counts as one.
    return !QCoreApplication::instance() || QThread::currentThread() == QCoreApplication::instance()->thread();
}

} // namespace

CMP4VideoMetaTrans::CMP4VideoMetaTrans() : CTransformFilter("CMP4VideoMetaTrans", nullptr, CLSID_MP4VideoMetaTrans)
{
    // No glyphs exist yet, so this computes the layout for the default size and makes none.
    UpdateLayout();
    m_lastPostTime = int64_t(std::time(nullptr));
}

CMP4VideoMetaTrans::~CMP4VideoMetaTrans()
{
    ReleaseDrawingObjects();
    // Detaching also takes back points still queued for the window.
    SetMapWindow(nullptr);
}

// ---- settings ------------------------------------------------------------------------------------

void CMP4VideoMetaTrans::SetFrameRate(int32_t frameRateCode, int64_t frameDuration)
{
    std::lock_guard lk(m_settingsLock);
    m_settings.frameRateCode = frameRateCode;
    m_settings.frameDuration = frameDuration;
}

// Two locks one after the other, not nested: Transform takes the settings lock while it holds the
// transform lock, so the reverse nesting here could deadlock. The layout is not recomputed; call
// UpdateLayout afterwards to move the columns and rows to the new size. Clearing m_ready makes the
// next picture get a new bitmap.
void CMP4VideoMetaTrans::SetPanelSize(int32_t width, int32_t height)
{
    {
        std::lock_guard lk(m_settingsLock);
        m_settings.panelWidth = width;
        m_settings.panelHeight = height;
    }
    CAutoLock lock(&m_transformLock);
    m_bufferWidth = width;
    m_ready = false;
}

// Like the setters below, this shows from the next picture on, because Transform copies all
// settings once per picture.
void CMP4VideoMetaTrans::SetDateFormat(int32_t format)
{
    std::lock_guard lk(m_settingsLock);
    m_settings.panel.dateFormat = format;
}

void CMP4VideoMetaTrans::SetDropNotation(int32_t notation)
{
    std::lock_guard lk(m_settingsLock);
    m_settings.panel.dropNotation = notation;
}

void CMP4VideoMetaTrans::SetFrameCountDisplay(bool on)
{
    std::lock_guard lk(m_settingsLock);
    m_settings.panel.frameCount = on;
}

void CMP4VideoMetaTrans::SetGpsUnits(bool decimalDegrees, bool imperial)
{
    std::lock_guard lk(m_settingsLock);
    m_settings.panel.decimalDegrees = decimalDegrees;
    m_settings.panel.imperial = imperial;
}

void CMP4VideoMetaTrans::SetPanelLayout(int32_t layout)
{
    std::lock_guard lk(m_settingsLock);
    m_settings.panel.layout = layout;
}

// The three values are set under one lock, so no picture pairs a new kind with an old base date.
void CMP4VideoMetaTrans::SetDateSource(int32_t kind, bool found, uint64_t baseDate)
{
    std::lock_guard lk(m_settingsLock);
    m_settings.panel.sourceKind = kind;
    m_settings.panel.found = found;
    m_settings.panel.baseDate = baseDate;
}

void CMP4VideoMetaTrans::SetExifValues(const MP4ExifValues &values)
{
    std::lock_guard lk(m_settingsLock);
    m_settings.panel.exif = values;
}

void CMP4VideoMetaTrans::SetTimeShift(bool on, int32_t years, int32_t months, int32_t days, int32_t hours,
                                      int32_t minutes, int32_t seconds)
{
    std::lock_guard lk(m_settingsLock);
    MP4PanelSettings &p = m_settings.panel;
    // What KeepTimeShift returns decides whether the shift is on, not the argument by itself.
    p.shiftOn = KeepTimeShift(p.shift, on, years, months, days, hours, minutes, seconds);
}

// Columns are placed in 43rds of the panel width, with 2 pixels of margin, and the rows at thirds
// of its height. In layout 0 a width of 720 gives columns at 2, 219, 420, 521 and 621 and the
// label at 352. The other layout needs three columns, so the last three entries share one place.
// The caller holds the settings lock when it passes m_settings.
void CMP4VideoMetaTrans::ComputeLayout(const Settings &s, Layout *l) const
{
    const int32_t W = s.panelWidth, H = s.panelHeight;
    l->fontHeight = W < 720 ? 29 : 32;
    l->columns[0] = 2;
    l->rows = {0, H / 3, 2 * (H / 3)};
    if (s.panel.layout == 0) {
        l->columns[1] = W * 13 / 43 + 2;
        l->columns[2] = W * 25 / 43 + 2;
        l->columns[3] = W * 31 / 43 + 2;
        l->columns[4] = W * 37 / 43 + 2;
        l->labelX = W * 8 / 43 + l->columns[1];
    } else {
        l->columns[1] = W * 14 / 43 + 2;
        l->columns[2] = l->columns[3] = l->columns[4] = W * 31 / 43 + 2;
        l->labelX = W * 8 / 43 + 2;
    }
    l->labelY = l->rows[0] + 2;
}

void CMP4VideoMetaTrans::UpdateLayout()
{
    std::lock_guard lk(m_settingsLock);
    ComputeLayout(m_settings, &m_layout);
    // Glyphs made already follow a new size at once; the first are made for the first picture drawn, for
    // the size set by then (a set for a size never drawn costs as much as the one drawn).
    if (m_mainGlyphs && OnUiThread())
        MakeGlyphsLocked();
}

// The caller holds m_settingsLock. The label is 5/12 of the main height: 32 gives 13 and 29 gives
// 12. Nothing is made again while the height stays the same, so a change of width alone costs
// nothing unless it crosses 720.
void CMP4VideoMetaTrans::MakeGlyphsLocked()
{
    const int32_t main = m_layout.fontHeight, label = m_layout.fontHeight * 5 / 12;
    if (m_mainGlyphs && m_glyphHeight == main)
        return;
    m_mainGlyphs = Glyphs(kMainFace, main);
    m_labelGlyphs = Glyphs(kLabelFace, label);
    m_glyphHeight = main;
}

HRESULT CMP4VideoMetaTrans::StartStreaming()
{
    // The glyphs are made by the streaming thread for the first picture drawn, not here in the pause that
    // starts the stream: in a new process their fonts take about as long to set up as the first video
    // picture takes to decode, which then goes on at the same time.
    return S_OK;
}

CMP4VideoMetaTrans::Layout CMP4VideoMetaTrans::GetLayout()
{
    std::lock_guard lk(m_settingsLock);
    return m_layout;
}

// ---- map window and position ---------------------------------------------------------------------

bool CMP4VideoMetaTrans::GetGpsPositionText(QString *text)
{
    CAutoLock lock(&m_transformLock);
    return mp4panel::GpsPositionText(m_current, text);
}

// The kept record is that of the first picture after a start, stop, flush or new segment. It stays
// until the next such picture replaces it, and the return value is false only before the first
// one. Either pointer may be null.
bool CMP4VideoMetaTrans::GetKeptRecord(MP4MetaSample *record, MP4DateTime *date)
{
    CAutoLock lock(&m_transformLock);
    if (record)
        *record = m_kept;
    if (date)
        *date = m_keptDate;
    return m_haveKept;
}

bool CMP4VideoMetaTrans::GetRecordAt(REFERENCE_TIME position, REFERENCE_TIME tolerance, std::chrono::milliseconds wait,
                                     MP4MetaSample *record, MP4DateTime *date)
{
    Kept kept;
    // The transform lock is not taken here on purpose: Find may wait for a record, and Transform
    // adds records while it holds that lock, so holding it would keep the awaited one out. On
    // false the outputs are left alone.
    if (!m_shown.Find(position, tolerance, wait, &kept))
        return false;
    if (record)
        *record = kept.record;
    if (date)
        *date = kept.date;
    return true;
}

void CMP4VideoMetaTrans::SetMapWindow(HWND window)
{
    // The transform lock before the map lock, as the streaming thread takes them.
    CAutoLock lock(&m_transformLock);
    std::lock_guard lk(m_mapLock);
    // Attaching sends the current record at once, so the map has a point even while no pictures
    // flow. The sent position becomes the last one, which stops Transform from posting it again.
    if (!m_mapAttached && window) {
        m_lastLatitude = m_lastLongitude = 999.0f;
        m_mapAttached = true;
        m_mapWindow = window;
        MP4MapTexts point;
        MP4PanelSettings panel;
        {
            // Copied under a short lock, so the texts are made without holding up the setters.
            std::lock_guard s(m_settingsLock);
            panel = m_settings.panel;
        }
        const MP4MetaSample record = m_current;
        mp4panel::LatitudeText(panel, record, &point);
        mp4panel::LongitudeText(panel, record, &point);
        mp4panel::AltitudeText(panel, record, &point);
        mp4panel::SpeedText(panel, record, &point);
        m_lastPostTime = int64_t(std::time(nullptr));
        m_lastLatitude = point.latitude;
        m_lastLongitude = point.longitude;
        PostPoint(window, point);
        return;
    }
    if (m_mapAttached && !window) {
        // Points still queued must not reach a window that is going.
        m_mapAttached = false;
        DropQueuedPoints(m_mapWindow);
        m_mapWindow = nullptr;
        return;
    }
    // A change of window takes back what was queued for the old one. The new window gets its first
    // point when Transform next finds a changed position.
    if (m_mapAttached && window) {
        DropQueuedPoints(m_mapWindow);
        m_mapWindow = window;
    }
}

// ---- filter --------------------------------------------------------------------------------------

HRESULT CMP4VideoMetaTrans::CheckInputType(const CMediaType *mt)
{
    if (!mt)
        return E_POINTER;
    return IsMetaStreamType(*mt) ? S_OK : E_FAIL;
}

HRESULT CMP4VideoMetaTrans::CheckTransform(const CMediaType *, const CMediaType *out)
{
    if (!out)
        return E_POINTER;
    if (out->majortype != MEDIATYPE_Video || out->subtype != MEDIASUBTYPE_RGB32)
        return VFW_E_TYPE_NOT_ACCEPTED;
    // The size of the format block is checked before the bitmap header is read from it, because a
    // short block would not hold one.
    const bool vi = out->formattype == FORMAT_VideoInfo && out->cbFormat >= kVideoInfoHeaderSize;
    const bool vi2 = out->formattype == FORMAT_VideoInfo2 && out->cbFormat >= kVideoInfoHeader2Size;
    BITMAPINFOHEADER bih;
    if ((!vi && !vi2) || !GetBitmapInfoHeader(*out, bih))
        return VFW_E_TYPE_NOT_ACCEPTED;
    std::lock_guard lk(m_settingsLock);
    // A wider buffer is accepted, as a renderer may pad its rows, but the height must match with
    // its sign: a panel of 720 x 96 takes 736 x 96 and refuses 720 x -96, since the rows are
    // written bottom-up.
    if (bih.biWidth < m_settings.panelWidth || bih.biHeight != m_settings.panelHeight)
        return VFW_E_TYPE_NOT_ACCEPTED;
    return S_OK;
}

HRESULT CMP4VideoMetaTrans::GetMediaType(int iPosition, CMediaType *pmt)
{
    if (!pmt)
        return E_POINTER;
    if (!InputPin() || !InputPin()->IsConnected())
        return E_UNEXPECTED;
    if (iPosition < 0)
        return E_INVALIDARG;
    if (iPosition > 1)
        return VFW_S_NO_MORE_ITEMS;
    int32_t width, height;
    {
        // The locks are taken in turn, not nested, for the same reason as in SetPanelSize. The
        // width offered is that of the buffer, which a connected output type may have changed from
        // the panel's.
        std::lock_guard lk(m_settingsLock);
        height = m_settings.panelHeight;
    }
    {
        CAutoLock lock(&m_transformLock);
        width = m_bufferWidth;
    }
    *pmt = PanelMediaType(width, height, iPosition == 0 ? 32 : 24);
    return S_OK;
}

HRESULT CMP4VideoMetaTrans::SetMediaType(PIN_DIRECTION direction, const CMediaType *pmt)
{
    if (!pmt)
        return E_POINTER;
    if (direction == PINDIR_OUTPUT) {
        BITMAPINFOHEADER bih;
        // The output side may choose a width of its own. It is kept here, and clearing m_ready
        // makes Transform build a bitmap of that width.
        if (GetBitmapInfoHeader(*pmt, bih) && bih.biWidth > 0) {
            CAutoLock lock(&m_transformLock);
            if (bih.biWidth != m_bufferWidth) {
                m_bufferWidth = bih.biWidth;
                m_ready = false;
            }
        }
    }
    return S_OK;
}

HRESULT CMP4VideoMetaTrans::DecideBufferSize(IMemAllocator *alloc, ALLOCATOR_PROPERTIES *props)
{
    if (!alloc || !props)
        return E_POINTER;
    if (!InputPin() || !InputPin()->IsConnected())
        return E_UNEXPECTED;
    BITMAPINFOHEADER bih;
    if (!GetBitmapInfoHeader(OutputPin()->CurrentMediaType(), bih))
        return E_UNEXPECTED;
    // Rows are padded to 4 bytes: 718 pixels of 24 bits need 2154 bytes and take 2156.
    const int64_t row = (int64_t(bih.biBitCount) * bih.biWidth + 31) / 32 * 4;
    ALLOCATOR_PROPERTIES request;
    request.cBuffers = 8;
    request.cbAlign = 1;
    request.cbPrefix = 0;
    // The height may be negative in a bitmap header, so its absolute value is used for the size.
    request.cbBuffer = long(row * std::abs(int64_t(bih.biHeight)));
    ALLOCATOR_PROPERTIES actual;
    HRESULT hr = alloc->SetProperties(&request, &actual);
    if (FAILED(hr))
        return hr;
    // An allocator may grant less than was asked without an error, so its answer is compared with
    // the request.
    return actual.cbBuffer < request.cbBuffer || actual.cBuffers < request.cBuffers ? E_FAIL : S_OK;
}

HRESULT CMP4VideoMetaTrans::StopStreaming()
{
    CAutoLock lock(&m_transformLock);
    // With the counter at 0, the next picture drawn counts as a first one and its record is kept.
    m_frameCounter = 0;
    return S_OK;
}

HRESULT CMP4VideoMetaTrans::EndFlush()
{
    {
        CAutoLock lock(&m_transformLock);
        m_frameCounter = 0;
    }
    // Records from before the flush must not answer for positions asked about after it. The
    // transform lock is released before this and before the base class call.
    m_shown.Clear();
    return CTransformFilter::EndFlush();
}

HRESULT CMP4VideoMetaTrans::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate)
{
    {
        CAutoLock lock(&m_transformLock);
        // A new segment starts its own count and its own set of records, as a flush does.
        m_frameCounter = 0;
    }
    m_shown.Clear();
    return CTransformFilter::NewSegment(tStart, tStop, dRate);
}

bool CMP4VideoMetaTrans::CreateDrawingObjects(int32_t width, int32_t height)
{
    // The old bitmap goes first, so a failure leaves no bitmap and m_ready false, and not a
    // picture of the wrong size.
    ReleaseDrawingObjects();
    if (width <= 0 || height <= 0)
        return false;
    QImage bitmap(width, height, QImage::Format_RGB32);
    if (bitmap.isNull())
        return false;
    m_bitmap = std::move(bitmap);
    return true;
}

void CMP4VideoMetaTrans::ReleaseDrawingObjects()
{
    m_bitmap = QImage();
    m_ready = false;
}

// Runs on the streaming thread under the transform lock from start to end. S_FALSE tells the base
// class to deliver nothing for this sample, while the stream goes on.
HRESULT CMP4VideoMetaTrans::Transform(IMediaSample *in, IMediaSample *out)
{
    CAutoLock lock(&m_transformLock);
    BYTE *src = nullptr, *dst = nullptr;
    in->GetPointer(&src);
    out->GetPointer(&dst);
    REFERENCE_TIME start = 0, stop = 0;
    in->GetTime(&start, &stop);
    // Preroll samples and those before the segment start are not shown. They leave before the
    // counter moves, so the first one counted is the first one shown.
    if (start < 0 || in->IsPreroll() == S_OK)
        return S_FALSE;
    ++m_frameCounter;

    Settings s;
    {
        // Everything drawing needs is copied here, and the lock is then released, so setters do
        // not wait for a picture. The shared pointers keep these glyphs alive if UpdateLayout
        // replaces them meanwhile. The first picture pays for making them.
        std::lock_guard lk(m_settingsLock);
        if (!m_mainGlyphs)
            MakeGlyphsLocked();
        s = m_settings;
        m_drawLayout = m_layout;
        m_drawMain = m_mainGlyphs;
        m_drawLabel = m_labelGlyphs;
    }
    // Without a set frame duration the sample's own length serves. The rate code used for the
    // timecode follows from this value.
    const int64_t duration = s.frameDuration > 0 ? s.frameDuration : stop - start;
    s.frameRateCode = FrameRateCodeFromPeriod(duration);

    AM_MEDIA_TYPE *changed = nullptr;
    // A renderer can change the output format in mid-stream by attaching a type to the sample. The
    // type returned is a copy that belongs to this method, so it is freed once the width and the
    // new current type have been taken from it.
    if (out->GetMediaType(&changed) == S_OK && changed) {
        BITMAPINFOHEADER bih;
        if (GetBitmapInfoHeader(*changed, bih) && bih.biWidth != m_bufferWidth && bih.biWidth > 0) {
            m_bufferWidth = bih.biWidth;
            ReleaseDrawingObjects();
        }
        OutputPin()->CurrentMediaType() = *changed;
        DeleteMediaType(changed);
    }

    const long length = in->GetActualDataLength();
    // A null pointer or a negative length becomes an empty span.
    m_current = DecodeMP4MetaSample(std::span<const uint8_t>(src, src ? size_t(std::max(0L, length)) : 0));
    mp4panel::FrameDate(s.panel, m_current.frameTime, &m_frameDate);
    if (m_frameCounter == 1) {
        m_kept = m_current;
        m_keptDate = m_frameDate;
        m_haveKept = true;
    }
    // Sample times count from the segment start, so adding it gives the position that GetRecordAt
    // is asked for. The record is added before the buffer checks and can be found even if this
    // picture is skipped.
    m_shown.Add((InputPin() ? InputPin()->CurrentStartTime() : 0) + start, Kept{m_current, m_frameDate});
    if (!m_ready || m_bitmap.width() != m_bufferWidth || m_bitmap.height() != s.panelHeight)
        m_ready = CreateDrawingObjects(m_bufferWidth, s.panelHeight);
    // Four bytes per pixel, which is also the row length of an RGB32 QImage, so whole rows can be
    // copied below.
    const size_t rowBytes = size_t(std::max(0, m_bufferWidth)) * 4;
    const size_t need = rowBytes * size_t(std::max(0, s.panelHeight));
    // A buffer smaller than the picture the format promises gets no picture: the frame is skipped.
    if (!m_ready || !dst || out->GetSize() < long(need))
        return S_FALSE;
    m_bitmap.fill(Qt::black);

    // Held to the end of the method, so the window cannot change between gathering the point and
    // posting it. The point exists only while a map is attached; otherwise the text functions get
    // a null pointer.
    std::lock_guard mapLock(m_mapLock);
    std::optional<MP4MapTexts> point;
    if (m_mapAttached)
        point.emplace();
    DrawPanel(s, point ? &*point : nullptr);
    for (int r = 0; r < s.panelHeight; ++r) // bottom-up rows, as the positive bitmap height says
        std::memcpy(dst + size_t(r) * rowBytes, m_bitmap.constScanLine(s.panelHeight - 1 - r), rowBytes);
    out->SetActualDataLength(long(need));
    ++m_framesDrawn;

    // A point goes out when the position has changed, at most once per clock second while running.
    // When paused there is no such limit, so a single step shows on the map at once. The last
    // position is updated only when a point is sent, so a change held back now still counts for a
    // later picture.
    if (point && m_mapAttached &&
        (point->latitude != m_lastLatitude || point->longitude != m_lastLongitude)) {
        const int64_t now = int64_t(std::time(nullptr));
        if (now != m_lastPostTime || m_State == State_Paused) {
            m_lastPostTime = now;
            m_lastLatitude = point->latitude;
            m_lastLongitude = point->longitude;
            PostPoint(m_mapWindow, *point);
        }
    }
    return S_OK;
}

void CMP4VideoMetaTrans::DrawText(int x, int y, const QString &text, QRgb colour, const CGlyphSet *set)
{
    // The text is recorded even when there are no glyphs or bitmap, so LastTexts gives what the
    // panel says regardless of whether it was drawn.
    m_texts.push_back(text);
    if (set && !m_bitmap.isNull())
        DrawGlyphText(m_bitmap, x, y, text, QColor(colour), *set);
}

void CMP4VideoMetaTrans::DrawPanel(const Settings &s, MP4MapTexts *point)
{
    using namespace mp4panel;
    m_texts.clear();
    const MP4PanelSettings &p = s.panel;
    const Layout &l = m_drawLayout;
    const CGlyphSet *main = m_drawMain.get(), *label = m_drawLabel.get();
    const int k = p.sourceKind;
    // Red is the colour for source kinds not named below. Kind 4 turns dark yellow only in the
    // layout other than 0.
    QRgb colour = kRed;
    if (p.layout == 0) {
        if (k == 6)
            colour = kDarkYellow;
        else if (k == 7 || k == 8)
            colour = kGrey;
    } else {
        if (k == 4 || k == 6)
            colour = kDarkYellow;
        else if (k == 7 || k == 8)
            colour = kGrey;
    }
    DrawText(l.labelX, l.labelY, SourceLabel(p), colour, label);
    const MP4MetaSample &r = m_current;
    const auto &c = l.columns;
    const auto &row = l.rows;
    if (p.layout == 0) {
        // These cells have no value behind them and keep a fixed placeholder.
        DrawText(c[0], row[0], QStringLiteral("--:--:--:--"), colour, main);
        DrawText(c[0], row[1], QStringLiteral("--:--:--:--"), colour, main);
        DrawText(c[1], row[0], TimeText(p, m_frameDate), colour, main);
        DrawText(c[1], row[1], DateText(p, m_frameDate), colour, main);
        DrawText(c[2], row[0], ShutterText(p), colour, main);
        DrawText(c[2], row[1], IrisText(p), colour, main);
        DrawText(c[2], row[2], ExposureText(p), colour, main);
        DrawText(c[3], row[0], GainText(p), colour, main);
        DrawText(c[3], row[1], FocusText(p), colour, main);
        DrawText(c[3], row[2], QStringLiteral("----"), colour, main);
        DrawText(c[4], row[0], WhiteBalanceText(p), colour, main);
        DrawText(c[4], row[1], QStringLiteral("~---"), colour, main);
        // The timecode comes from the sample and not from the chosen date source, so it stays grey
        // whatever the source kind.
        DrawText(c[0], row[2], TimecodeText(p, r, s.frameRateCode, s.frameDuration), kGrey, main);
        // The camera layout shows no GPS values, but a map point still gets them.
        if (point) {
            LatitudeText(p, r, point);
            LongitudeText(p, r, point);
            AltitudeText(p, r, point);
            SpeedText(p, r, point);
        }
    } else {
        DrawText(c[0], row[0], TimeText(p, m_frameDate), colour, main);
        DrawText(c[0], row[1], DateText(p, m_frameDate), colour, main);
        // One call gives the text to draw and, when a map is attached, fills the matching part of
        // the point, so panel and map agree.
        DrawText(c[1], row[0], LatitudeText(p, r, point), colour, main);
        DrawText(c[1], row[1], LongitudeText(p, r, point), colour, main);
        DrawText(c[1], row[2], AltitudeText(p, r, point), colour, main);
        DrawText(c[2], row[0], SpeedText(p, r, point), colour, main);
        DrawText(c[2], row[1], CourseText(p, r, point), colour, main);
        DrawText(c[0], row[2], TimecodeText(p, r, s.frameRateCode, s.frameDuration), kGrey, main);
    }
}

std::vector<QString> CMP4VideoMetaTrans::LastTexts()
{
    CAutoLock lock(&m_transformLock);
    return m_texts;
}

QImage CMP4VideoMetaTrans::LastPanel()
{
    CAutoLock lock(&m_transformLock);
    // Copied under the lock, because the streaming thread clears and redraws this bitmap for each
    // picture.
    return m_bitmap.copy();
}

int32_t CMP4VideoMetaTrans::BufferWidth()
{
    CAutoLock lock(&m_transformLock);
    return m_bufferWidth;
}

// The point is built on the heap and its ownership passes to PostMapGpsPoint. The valid flags
// travel beside the numbers, so the receiver can tell an unset coordinate from a real 0.
bool CMP4VideoMetaTrans::PostPoint(HWND window, const MP4MapTexts &t)
{
    auto point = std::make_unique<MapGpsPoint>();
    point->latitudeValid = t.latitudeSet ? 1 : 0;
    point->latitude = t.latitude;
    point->longitudeValid = t.longitudeSet ? 1 : 0;
    point->longitude = t.longitude;
    // Each text as the panel shows it, cut to 18 characters.
    auto put = [](auto &field, const QString &text) {
        // The limit counts UTF-16 units, as QString does, and a shorter text passes only its own
        // length.
        SetMapGpsText(field, reinterpret_cast<const char16_t *>(text.utf16()), size_t(std::min<qsizetype>(text.size(), 18)));
    };
    put(point->latitudeText, t.latitudeText);
    put(point->longitudeText, t.longitudeText);
    put(point->altitudeText, t.altitudeText);
    put(point->speedText, t.speedText);
    put(point->directionText, t.courseText);
    return PostMapGpsPoint(window, std::move(point));
}

void CMP4VideoMetaTrans::DropQueuedPoints(HWND window)
{
    // No window means that nothing can be queued for it.
    if (window)
        WithdrawMapGpsPoints(window);
}

/*
 * Turns each sample of a camera-record stream into a small 32-bit text panel and keeps its values
 * for other threads to ask for. Transform drives the work: the sample is read into the tag table,
 * ComputeDateTime works out the date, CellTexts makes the strings, DrawPanel paints them into
 * m_dib, and the rows go to the output sample. The same table and strings fill a point for an
 * attached map window. m_dataLock guards the values read from the samples, m_mapLock the map
 * window and its point; where both are held, the data lock comes first. The media type has to be
 * asked for before the first picture, because GetMediaType sets the panel's width.
 */
#include "avchd/AVCVideoMetaTrans.h"

#include <algorithm>
#include <cstring>

#include <QDateTime>

#include "foundation/MetaStreamType.h"
#include "foundation/TimeShift.h"
#include "platform/graph/FormatBlocks.h"

namespace {

const QColor kPanelColour(255, 32, 32);
const QColor kGrey(128, 128, 128);
const QColor kPlaylistColour(180, 180, 0);

// Indexed by the high four bits of the second byte of tag 0x70; CellTexts checks that the value is
// below 5 before it looks up a name.
constexpr const char* kExposureNames[5] = {"AUTO", "GAIN", "SHUT", "IRIS", "MANL"};

QString OrPlaceholder(const QString& text, const char* placeholder)
{
    return text.isEmpty() ? QString::fromLatin1(placeholder) : text;
}

// The panel's font height (GDI's sense) for its height.
int32_t FontHeightOf(int32_t panelHeight) { return panelHeight == 100 ? 32 : -14; }

// Transform calls this once without the lock so that the slow font work is over before
// MakeGlyphsLocked asks for the same set under the lock.
std::shared_ptr<const CGlyphSet> ItemGlyphs(int32_t fontHeight)
{
    return GetGlyphSet(PanelFont(QStringLiteral("Liberation Mono"), fontHeight));
}

// The label's face is 5/12 of the item height, cut towards zero with the sign kept: 32 gives 13,
// and -14 gives -5.
std::shared_ptr<const CGlyphSet> LabelGlyphs(int32_t fontHeight)
{
    return GetGlyphSet(PanelFont(QStringLiteral("Liberation Sans"), fontHeight * 5 / 12));
}

} // namespace

CAVCVideoMetaTrans::CAVCVideoMetaTrans() : CTransformFilter("CAVCVideoMetaTrans", nullptr, CLSID_AVCVideoMetaTrans)
{
    InitShutterSpeedTables();
    // No glyphs exist yet, so this only works out positions and makes no fonts.
    UpdateLayout();
}

CAVCVideoMetaTrans::~CAVCVideoMetaTrans()
{
    FreeDib();
    // Detaching goes through SetMapWindow so that points already posted to the window are
    // withdrawn before the filter is gone.
    SetMapWindow(nullptr);
}

// ---- settings -----------------------------------------------------------------------------------

void CAVCVideoMetaTrans::UpdateLayout()
{
    std::lock_guard lk(m_dataLock);
    UpdateLayoutLocked();
}

// The caller holds m_dataLock. Columns are 43rds of the panel width plus a margin of 2, in whole
// pixels: at a width of 400 the ordinary layout gives 2, 122, 234, 290 and 346, and the label
// starts at 74 + 122 = 196.
void CAVCVideoMetaTrans::UpdateLayoutLocked()
{
    const int32_t W = m_panelWidth, H = m_panelHeight;
    m_fontHeight = FontHeightOf(H);
    m_x[0] = 2;
    if (!m_gpsLayout) {
        m_x[1] = 13 * W / 43 + 2;
        m_x[2] = 25 * W / 43 + 2;
        m_x[3] = 31 * W / 43 + 2;
        m_x[4] = 37 * W / 43 + 2;
        m_labelX = 8 * W / 43 + m_x[1];
    } else {
        // The GPS layout uses columns 0 to 2 only, so the last two just repeat the third. The time
        // moves to column 0 here, and the label, which stands beside it, moves too.
        m_x[1] = 14 * W / 43 + 2;
        m_x[2] = m_x[3] = m_x[4] = 31 * W / 43 + 2;
        m_labelX = 8 * W / 43 + 2;
    }
    // Whole-number thirds: a height of 100 gives rows at 0, 33 and 66.
    m_y = {0, H / 3, 2 * (H / 3)};
    // Glyphs made already follow a new size at once. The first are made for the first panel drawn, on the
    // streaming thread: in a new process their fonts take about as long to set up as the first video
    // picture takes to decode, which then goes on at the same time.
    if (m_itemGlyphs)
        MakeGlyphsLocked();
}

// The caller holds m_dataLock, and m_fontHeight must already match the panel height, which
// UpdateLayoutLocked sees to.
void CAVCVideoMetaTrans::MakeGlyphsLocked()
{
    m_itemGlyphs = ItemGlyphs(m_fontHeight);
    m_labelGlyphs = LabelGlyphs(m_fontHeight);
}

// The fraction is the time of one picture in seconds, not pictures per second: 1001/30000 becomes
// 333666 units of 100 ns.
void CAVCVideoMetaTrans::SetFrameRate(int64_t dividend, int64_t divisor, int height)
{
    if (divisor == 0) divisor = 1;
    const int64_t d = dividend * 10000000 / divisor;
    std::lock_guard lk(m_dataLock);
    // Both the cut and the rounded value are listed, since the division cuts (333666.67 gives
    // 333666). Only 29.97 and 59.94 pictures a second count as drop rates, not 23.976.
    m_dropRate = d == 166833 || d == 166834 || d == 333666 || d == 333667;
    // 25 and 50 pictures a second give 2, every other rate 4; CellTexts passes the value on to
    // FormatAVCShutter.
    m_videoSystem = (d == 400000 || d == 200000) ? 2 : 4;
    const bool sd = height < 701;
    // The branches take 59.94 and 60, then 48 and 50, then 23.976 to 25 pictures a second. The
    // last one serves 29.97 and 30 and also any rate not recognised, so m_scanLine is set whatever
    // comes in.
    if (d == 166666 || d == 166667 || d == 166833 || d == 166834) m_scanLine = sd ? 3.1746e-5 : 1.4773e-5;
    else if ((d >= 199999 && d <= 200001) || d == 208333 || d == 208334) m_scanLine = sd ? 3.2e-5 : 1.78e-5;
    else if ((d >= 399999 && d <= 400001) || d == 416666 || d == 416667 || d == 417083 || d == 417084)
        m_scanLine = sd ? 6.4e-5 : 3.542e-5;
    else m_scanLine = sd ? 6.3492e-5 : 2.9546e-5;
}

void CAVCVideoMetaTrans::SetTimeShift(bool on, int32_t years, int32_t months, int32_t days, int32_t hours,
                                      int32_t minutes, int32_t seconds)
{
    std::lock_guard lk(m_dataLock);
    // The shift is only stored here. ComputeDateTime applies it to the next picture read, so a
    // panel already drawn keeps its time.
    m_timeShiftOn = KeepTimeShift(m_timeShift, on, years, months, days, hours, minutes, seconds);
}

void CAVCVideoMetaTrans::SetPictureObserver(PictureObserver observer)
{
    std::lock_guard lk(m_dataLock);
    // Transform calls the observer on the streaming thread with both locks held, so it should be
    // brief and use the values it is handed rather than ask this filter for them.
    m_observer = std::move(observer);
}

CAVCVideoMetaTrans::Texts CAVCVideoMetaTrans::LastTexts()
{
    std::lock_guard lk(m_dataLock);
    return m_lastTexts;
}

// The table, times and flags here are those of the first picture drawn since the last reset, not
// of the latest one; LastTexts follows the latest.
AVCMetaSnapshot CAVCVideoMetaTrans::Snapshot()
{
    std::lock_guard lk(m_dataLock);
    return m_snapshot;
}

// ---- media types --------------------------------------------------------------------------------

HRESULT CAVCVideoMetaTrans::CheckInputType(const CMediaType* mt)
{
    if (!mt || !IsMetaStreamType(*mt)) return E_FAIL;
    return S_OK;
}

HRESULT CAVCVideoMetaTrans::GetMediaType(int position, CMediaType* mt)
{
    if (!m_pInput || !m_pInput->IsConnected()) return E_UNEXPECTED;
    if (position < 0) return E_INVALIDARG;
    // This is a success code: it ends the enumeration and does not report an error.
    if (position > 1) return VFW_S_NO_MORE_ITEMS;
    if (!mt) return E_POINTER;
    // Asking for the first type has a side effect: it sets the width, 400 for a panel lower than
    // 100 and 800 otherwise. The columns follow later, when Transform lays out again before it
    // makes the DIB.
    if (position == 0) {
        m_panelWidth = m_panelHeight < 100 ? 400 : 800;
        m_outputWidth = m_panelWidth;
    }
    const int bits = position == 0 ? 32 : 24;
    VIDEOINFOHEADER v{};
    v.rcSource = {0, 0, m_outputWidth, m_panelHeight};
    v.rcTarget = v.rcSource;
    v.bmiHeader.biSize = 40;
    v.bmiHeader.biWidth = m_outputWidth;
    // A positive height means a bottom-up picture, which is why Transform copies the rows in
    // reverse order.
    v.bmiHeader.biHeight = m_panelHeight;
    v.bmiHeader.biPlanes = 1;
    v.bmiHeader.biBitCount = WORD(bits);
    v.bmiHeader.biCompression = BI_RGB;
    const ULONG size = ULONG(m_outputWidth) * ULONG(m_panelHeight) * 4;
    v.bmiHeader.biSizeImage = size;
    // 88 bytes are the 48 of the VIDEOINFOHEADER fields before the bitmap header plus the 40 of
    // the bitmap header itself.
    std::vector<uint8_t> block(88);
    WriteVideoInfoHeader(v, block.data());
    *mt = CMediaType();
    mt->majortype = MEDIATYPE_Video;
    mt->subtype = position == 0 ? MEDIASUBTYPE_RGB32 : MEDIASUBTYPE_RGB24;
    mt->formattype = FORMAT_VideoInfo;
    mt->SetFormat(block.data(), ULONG(block.size()));
    mt->SetSampleSize(size);
    mt->bTemporalCompression = FALSE;
    return S_OK;
}

HRESULT CAVCVideoMetaTrans::CheckTransform(const CMediaType*, const CMediaType* out)
{
    if (!out || out->majortype != MEDIATYPE_Video || out->subtype != MEDIASUBTYPE_RGB32)
        return VFW_E_TYPE_NOT_ACCEPTED;
    BITMAPINFOHEADER bih{};
    if (out->formattype == FORMAT_VideoInfo && out->cbFormat >= 88) {
        VIDEOINFOHEADER v;
        if (!ReadVideoInfoHeader({out->pbFormat, out->cbFormat}, v)) return VFW_E_TYPE_NOT_ACCEPTED;
        bih = v.bmiHeader;
    } else if (out->formattype == FORMAT_VideoInfo2 && out->cbFormat >= 112) {
        VIDEOINFOHEADER2 v;
        if (!ReadVideoInfoHeader2({out->pbFormat, out->cbFormat}, v)) return VFW_E_TYPE_NOT_ACCEPTED;
        bih = v.bmiHeader;
    } else {
        return VFW_E_TYPE_NOT_ACCEPTED;
    }
    if (bih.biWidth < m_panelWidth || std::abs(bih.biHeight) != std::abs(m_panelHeight)) return VFW_E_TYPE_NOT_ACCEPTED;
    return S_OK;
}

HRESULT CAVCVideoMetaTrans::SetMediaType(PIN_DIRECTION direction, const CMediaType* mt)
{
    // A format shorter than 88 bytes is ignored and leaves the one kept before in place.
    // DecideBufferSize reads the kept bytes and refuses when there are none.
    if (direction == PINDIR_OUTPUT && mt && mt->cbFormat >= 88) {
        std::lock_guard lk(m_dataLock);
        m_outputFormat.assign(mt->pbFormat, mt->pbFormat + 88);
    }
    return S_OK;
}

HRESULT CAVCVideoMetaTrans::DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* props)
{
    if (!m_pInput || !m_pInput->IsConnected()) return E_UNEXPECTED;
    if (!alloc || !props) return E_POINTER;
    VIDEOINFOHEADER v{};
    {
        std::lock_guard lk(m_dataLock);
        if (m_outputFormat.size() < 88 || !ReadVideoInfoHeader(m_outputFormat, v)) return E_UNEXPECTED;
    }
    // Rows are rounded up to a multiple of four bytes: 401 pixels at 24 bits need 1203 bytes and
    // take 1204. The height's sign only tells the row order, hence abs below.
    const long row = ((long(v.bmiHeader.biWidth) * v.bmiHeader.biBitCount / 8) + 3) & ~3L;
    props->cBuffers = 4;
    props->cbAlign = 1;
    props->cbBuffer = row * std::abs(long(v.bmiHeader.biHeight));
    ALLOCATOR_PROPERTIES actual;
    HRESULT hr = alloc->SetProperties(props, &actual);
    if (FAILED(hr)) return hr;
    // An allocator may grant less than it was asked for and still report success, so the granted
    // sizes are compared.
    if (actual.cBuffers < props->cBuffers || actual.cbBuffer < props->cbBuffer) return E_FAIL;
    return S_OK;
}

// ---- pictures -----------------------------------------------------------------------------------

void CAVCVideoMetaTrans::ResetPictures()
{
    // The caller holds m_dataLock. With the count at 0 the next picture drawn becomes the
    // snapshot. The times in m_positions count from the start of a segment, so entries left from
    // the last one would be taken for pictures of the new one.
    m_count = 0;
    m_positions.clear();
    m_shown.Clear();
}

HRESULT CAVCVideoMetaTrans::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate)
{
    {
        // The lock is given up before the base class is called, because that call goes on to the
        // filter downstream.
        std::lock_guard lk(m_dataLock);
        ResetPictures();
    }
    return CTransformFilter::NewSegment(tStart, tStop, dRate);
}

HRESULT CAVCVideoMetaTrans::EndFlush()
{
    {
        std::lock_guard lk(m_dataLock);
        ResetPictures();
    }
    return CTransformFilter::EndFlush();
}

HRESULT CAVCVideoMetaTrans::StopStreaming()
{
    std::lock_guard lk(m_dataLock);
    ResetPictures();
    // Only stopping empties the tag table; a seek or a flush leaves it as it is.
    m_table.Clear();
    return S_OK;
}

// Reads m_pts and m_table, so it has to run after ReadAVCMetaSample has filled them. The caller
// holds m_dataLock.
void CAVCVideoMetaTrans::ComputeDateTime()
{
    // The playlist's date as it stands; the file dates are UTC, shown in local time.
    const uint64_t pts = m_pts & ((uint64_t{1} << 33) - 1);
    AVCRecDate d;
    if (m_metaSourceKind == 5 || m_metaSourceKind == 7 || m_metaSourceKind == 8) {
        // PTS ticks run at 90 kHz and file times in 100 ns, a factor of 1000/9: 90000 ticks become
        // 10000000 units, one second. The PTS is cut to 33 bits, so the product cannot overflow.
        const int64_t fileTime = int64_t(pts * 1000 / 9) + m_baseTime;
        d = AVCRecDateFromFileTime(fileTime, m_metaSourceKind != 5);
    } else if (!DecodeAVCRecDate(m_table, d)) {
        return; // the previous picture's date and time stay
    }
    // The shift is applied before the time is stored, so the panel, the map texts and the
    // snapshots all carry the shifted time.
    if (m_timeShiftOn) d = ShiftAVCRecDate(d, m_timeShift);
    m_time = SystemTimeOf(d);
    m_haveTime = true;
}

// The picture's values come in as arguments, but the settings are read from members, so the caller
// must hold m_dataLock.
CAVCVideoMetaTrans::Texts CAVCVideoMetaTrans::CellTexts(const MdpmTagTable& t, uint64_t pts, uint32_t flags,
                                                        const AVCSystemTime& time, bool haveTime)
{
    Texts x;
    const int kind = m_metaSourceKind;
    // Camera items appear only for kind 2. Kinds 5, 7 and 8 supply the date and time alone, and
    // the other camera cells keep their placeholders.
    const bool camera = kind == 2 && m_found;
    const bool outside = (kind == 5 || kind == 7 || kind == 8) && m_found;

    static constexpr char kTypeLetters[3] = {'I', 'P', 'B'};
    const int type = int(flags & 0x0F);
    const char letter = type <= 2 ? kTypeLetters[type] : type == 15 ? '-' : '?';
    x[CellPictureTime] = FormatPtsTime(pts) + QChar::fromLatin1(letter);

    const MDPMEntry* tc = t.Find(0x13);
    // Two leading 0xFF bytes count as no timecode, just like a missing tag.
    const bool tcAbsent = !tc || (tc->data[0] == 0xFF && tc->data[1] == 0xFF);
    x[CellTimecode] = camera && !tcAbsent ? FormatAVCTimecode(t, m_dropRate, m_dropNotation) : QString();
    x[CellTimecode] = OrPlaceholder(x[CellTimecode], "--:--:--:--");
    x[CellUserBits] = OrPlaceholder(camera ? FormatAVCUserBits(t) : QString(), "--:--:--:--");

    const MDPMEntry* sec = t.Find(0x19);
    // The low four bits are the last decimal digit of the seconds: 0x59 gives 9 and passes, while
    // a filler of 0xFF gives 15 and hides both time and date.
    const bool secondOk = sec && (sec->data[3] & 0x0F) <= 9;
    const bool showTime = haveTime && (outside || (camera && secondOk));
    // The date needs tag 0x18 as well, so a record with tag 0x19 alone can show a time without a
    // date.
    const bool showDate = haveTime && (outside || (camera && secondOk && t.Has(0x18)));
    x[CellTime] = showTime ? QString::asprintf("%02d:%02d:%02d", time.wHour, time.wMinute, time.wSecond)
                           : QStringLiteral("--:--:--");
    if (!showDate) {
        x[CellDate] = m_dateFormat == 3 ? QStringLiteral("----------") : QStringLiteral("--/--/----");
    } else if (m_dateFormat == 1) {
        x[CellDate] = QString::asprintf("%02d/%02d/%04d", time.wDay, time.wMonth, time.wYear);
    } else if (m_dateFormat == 2) {
        x[CellDate] = QString::asprintf("%02d/%02d/%04d", time.wMonth, time.wDay, time.wYear);
    } else {
        x[CellDate] = QString::asprintf("%04d-%02d-%02d", time.wYear, time.wMonth, time.wDay);
    }

    AVCFrameRate rate;
    rate.shutterSystem = m_videoSystem;
    rate.scanLine = m_scanLine;
    QString shutter = camera ? FormatAVCShutter(t, rate, m_shutter) : QString();
    x[CellShutter] = OrPlaceholder(shutter, "----");
    x[CellIris] = OrPlaceholder(camera ? FormatAVCIris(t) : QString(), "f---");
    x[CellGain] = OrPlaceholder(camera ? FormatAVCGain(t) : QString(), "--dB");
    x[CellFocusDistance] = OrPlaceholder(camera ? FormatAVCFocusDistance(t) : QString(), "----");
    x[CellFocusMode] = OrPlaceholder(camera ? FormatAVCFocusMode(t) : QString(), "----");
    x[CellStabiliser] = OrPlaceholder(camera ? FormatAVCStabiliser(t) : QString(), "~---");

    const MDPMEntry* cam = t.Find(0x70);
    x[CellExposure] = QStringLiteral("----");
    x[CellWhiteBalance] = QStringLiteral("------");
    if (camera && cam) {
        // The high four bits choose the name: 0x34 gives 3, "IRIS". 15 counts as not recorded and
        // shows dashes; 5 to 14 are unknown and show question marks.
        const int mode = cam->data[1] >> 4;
        x[CellExposure] = mode < 5 ? QString::fromLatin1(kExposureNames[mode]) : mode == 15 ? QStringLiteral("----")
                                                                                            : QStringLiteral("????");
        // The top three bits are the mode and the low five the preset. Where the formatter gives
        // no text, 0xFF (7 and 31) and 0x7F (3 and 31) show dashes, and other values show question
        // marks.
        const int wb = cam->data[2] >> 5, preset = cam->data[2] & 0x1F;
        const QString known = FormatAVCWhiteBalance(t);
        if (!known.isEmpty()) x[CellWhiteBalance] = known;
        else if (wb == 7 || (wb == 3 && preset == 31)) x[CellWhiteBalance] = QStringLiteral("------");
        else x[CellWhiteBalance] = QStringLiteral("??????");
    }

    // GPS items need only the version tag to be there.
    const bool gps = camera && t.Has(0xB0);
    // Placeholders for latitude and longitude must keep a dash as their second character:
    // FillMapPoint tells by it that there is no position.
    x[CellLatitude] = OrPlaceholder(gps ? FormatAVCLatitude(t, m_gpsDecimal, GpsSecondsStyle::Panel) : QString(),
                                    m_gpsDecimal ? "---------" : "----------------");
    x[CellLongitude] = OrPlaceholder(gps ? FormatAVCLongitude(t, m_gpsDecimal, GpsSecondsStyle::Panel) : QString(),
                                     m_gpsDecimal ? "---------" : "----------------");
    x[CellAltitude] = OrPlaceholder(gps ? FormatAVCAltitude(t, m_gpsImperial) : QString(), "------");
    x[CellSpeed] = OrPlaceholder(gps ? FormatAVCSpeed(t, m_gpsImperial) : QString(), "--------");
    x[CellDirection] = OrPlaceholder(gps ? FormatAVCTrack(t) : QString(), "--------");

    switch (kind) {
    case 5: x[CellLabel] = QStringLiteral("MPL\u00B1"); break;
    case 7: x[CellLabel] = QStringLiteral("DTC\u00B1"); break;
    case 8: x[CellLabel] = QStringLiteral("DTM\u00B1"); break;
    default: x[CellLabel] = QStringLiteral("EMB\u00B1"); break;
    }
    // Each label ends in a plus-minus sign, which stays only while a time shift is on: "EMB±"
    // becomes "EMB" without one.
    if (!m_timeShiftOn) x[CellLabel].chop(1);
    return x;
}

HRESULT CAVCVideoMetaTrans::Transform(IMediaSample* in, IMediaSample* out)
{
    // The first panel's glyphs are rendered before the lock is taken (the drawing below finds them made):
    // the window's thread asks this filter for its values meanwhile.
    if (!m_glyphsMade) {
        int32_t height = 0;
        {
            std::lock_guard lk(m_dataLock);
            height = m_fontHeight;
        }
        // The returned sets are dropped on purpose; the call is made only for the rendering.
        // Should the height change before the lock is taken, MakeGlyphsLocked asks for the new
        // size.
        ItemGlyphs(height);
        LabelGlyphs(height);
        m_glyphsMade = true;
    }
    std::lock_guard lk(m_dataLock);
    BYTE* src = nullptr;
    in->GetPointer(&src);
    const long length = std::max(0L, in->GetActualDataLength());
    const std::span<const uint8_t> sample(src, src ? size_t(length) : 0);
    // Taken before the test for undrawn samples, so the position moves on with those too. A sample
    // shorter than 16 bytes leaves the last one standing.
    if (sample.size() >= 16) m_position = GetLE64(sample.data() + kMetaOffPosition);
    REFERENCE_TIME start = 0, stop = 0;
    const bool timed = SUCCEEDED(in->GetTime(&start, &stop));
    // A negative start lies before the segment's start, that is, before the seek target.
    if ((timed && start < 0) || in->IsPreroll() == S_OK) {
        // Not drawn, but kept: the picture shown after a seek may be one before the target.
        if (timed) {
            // ReadAVCMetaSample and ComputeDateTime work on the members, so these are saved, used
            // for the undrawn picture and then put back. Otherwise the panel's state would take on
            // values of a picture never shown.
            const MdpmTagTable table = m_table;
            const uint64_t pts = m_pts;
            const uint32_t flags = m_flags;
            const AVCSystemTime time = m_time;
            const bool haveTime = m_haveTime;
            AVCMetaSampleView view;
            ReadAVCMetaSample(sample, view, m_table);
            m_pts = view.pts;
            m_flags = view.flags;
            ComputeDateTime();
            // Sample times count from the segment's start, so that start is added: a segment at
            // 50000000 and a sample at -400000 give 49600000. Times of different segments can then
            // be compared.
            m_shown.Add((InputPin() ? InputPin()->CurrentStartTime() : 0) + start, AVCMetaSnapshot{m_table, m_pts, m_flags, m_time, m_position});
            m_table = table;
            m_pts = pts;
            m_flags = flags;
            m_time = time;
            m_haveTime = haveTime;
        }
        // S_FALSE tells the base class to drop the output sample without an error.
        return S_FALSE;
    }

    ++m_count;
    AVCMetaSampleView view;
    ReadAVCMetaSample(sample, view, m_table);
    m_pts = view.pts;
    m_flags = view.flags;
    ComputeDateTime();
    if (m_count == 1) {
        m_snapshot.table = m_table;
        m_snapshot.pts = m_pts;
        m_snapshot.flags = m_flags;
        m_snapshot.time = m_time;
    }
    if (timed) {
        // GetCurrentPosition looks the playing picture up here by stream time; a second sample
        // with the same start replaces the first.
        m_positions[start] = m_position;
        m_shown.Add((InputPin() ? InputPin()->CurrentStartTime() : 0) + start, AVCMetaSnapshot{m_table, m_pts, m_flags, m_time, m_position});
    }

    const Texts texts = CellTexts(m_table, m_pts, m_flags, m_time, m_haveTime);
    // Held to the end of the method, because PostOrDropPoint uses the point and the window as
    // well.
    std::lock_guard mapLock(m_mapLock);
    if (m_mapAttached) {
        m_point = std::make_unique<MapGpsPoint>();
        FillMapPoint(m_table, texts, m_gpsLayout);
    }
    // The width may have changed since the constructor laid out the panel, so the columns are
    // worked out again first. If the DIB cannot be made, m_created stays false and the next
    // picture tries again.
    if (!m_created) {
        UpdateLayoutLocked();
        CreateDib();
    }
    if (m_created) {
        if (!m_itemGlyphs)
            MakeGlyphsLocked();
        m_dib.fill(Qt::black);
        DrawPanel(texts);
        BYTE* dst = nullptr;
        out->GetPointer(&dst);
        const size_t rowBytes = size_t(m_outputWidth) * 4;
        const size_t need = rowBytes * size_t(m_panelHeight);
        if (dst && size_t(out->GetSize()) >= need) {
            // The output is a bottom-up picture.
            for (int y = 0; y < m_panelHeight; ++y)
                std::memcpy(dst + rowBytes * size_t(m_panelHeight - 1 - y), m_dib.constScanLine(y), rowBytes);
            out->SetActualDataLength(long(need));
        }
    }
    PostOrDropPoint();
    m_lastTexts = texts;
    ++m_picturesDrawn;
    if (m_observer) m_observer({m_pts, m_position, start, texts});
    return S_OK;
}

// While the graph does not run, this is the position of the last sample read. While it runs,
// samples arrive ahead of time, so the picture due now is looked up; S_FALSE means none is known,
// and *position is left alone.
HRESULT CAVCVideoMetaTrans::GetCurrentPosition(int64_t* position)
{
    if (!position) return E_POINTER;
    std::lock_guard lk(m_dataLock);
    if (State() != State_Running) {
        *position = int64_t(m_position);
        return S_OK;
    }
    REFERENCE_TIME now = 0;
    if (FAILED(StreamTime(now)) || m_positions.empty() || now < m_positions.begin()->first) return S_FALSE;
    // upper_bound finds the first picture after now, and the one before it is playing: with starts
    // 0, 400000 and 800000, a time of 500000 gives 400000. The check above guarantees that there
    // is one to step back to.
    auto it = m_positions.upper_bound(now);
    --it;
    *position = int64_t(it->second);
    // Drops only the pictures before the playing one, which stays so that a second call at the
    // same time still finds it.
    m_positions.erase(m_positions.begin(), it);
    return S_OK;
}

bool CAVCVideoMetaTrans::GetGpsPositionText(QString& text)
{
    std::lock_guard lk(m_dataLock);
    // All nine tags from 0xB0 to 0xB8 must be there; otherwise the caller's text stays untouched.
    for (uint8_t tag = 0xB0; tag <= 0xB8; ++tag)
        if (!m_table.Has(tag)) return false;
    float lat = 0, lon = 0;
    // Called for the number it stores through the last argument; the text it returns is not used.
    FormatAVCLatitude(m_table, false, GpsSecondsStyle::Panel, &lat);
    FormatAVCLongitude(m_table, false, GpsSecondsStyle::Panel, &lon);
    text = QString::asprintf("%.5f,%.5f", double(lat), double(lon));
    return true;
}

// ---- drawing ------------------------------------------------------------------------------------

bool CAVCVideoMetaTrans::CreateDib()
{
    // Called with the data lock held.
    FreeDib();
    // Four bytes a pixel leave no padding between rows, so Transform can copy each row whole as
    // width times 4.
    m_dib = QImage(m_outputWidth, m_panelHeight, QImage::Format_RGB32);
    if (m_dib.isNull()) return false;
    m_created = true;
    return true;
}

void CAVCVideoMetaTrans::FreeDib()
{
    m_dib = QImage();
    // Clearing this makes Transform lay out the panel and make a new DIB at the next picture.
    m_created = false;
}

void CAVCVideoMetaTrans::DrawPanel(const Texts& x)
{
    // The source label in the small face: the playlist's in yellow, the file dates' in grey.
    if (m_labelGlyphs) {
        QColor colour = kPanelColour;
        if (m_metaSourceKind == 5) colour = kPlaylistColour;
        else if (m_metaSourceKind == 7 || m_metaSourceKind == 8) colour = kGrey;
        DrawGlyphText(m_dib, m_labelX, 2, x[CellLabel], colour, *m_labelGlyphs);
    }
    if (!m_itemGlyphs) return;
    // The column indexes m_x and the row m_y, so a column must stay within 0 to 4 and a row within
    // 0 to 2.
    struct Place {
        int column, row;
        Cell cell;
    };
    static constexpr Place kGrid[] = {
        {0, 0, CellTimecode}, {0, 1, CellUserBits},      {0, 2, CellPictureTime}, {1, 0, CellTime},
        {1, 1, CellDate},     {2, 0, CellShutter},       {2, 1, CellIris},        {2, 2, CellExposure},
        {3, 0, CellGain},     {3, 1, CellFocusDistance}, {3, 2, CellFocusMode},   {4, 0, CellWhiteBalance},
        {4, 1, CellStabiliser},
    };
    // Shows neither timecode nor exposure items. Its columns go no further than 2, in keeping with
    // the GPS positions in UpdateLayoutLocked.
    static constexpr Place kGps[] = {
        {0, 0, CellTime},     {0, 1, CellDate},      {0, 2, CellPictureTime}, {1, 0, CellLatitude},
        {1, 1, CellLongitude}, {1, 2, CellAltitude}, {2, 0, CellSpeed},       {2, 1, CellDirection},
    };
    const std::span<const Place> places = m_gpsLayout ? std::span<const Place>(kGps) : std::span<const Place>(kGrid);
    for (const Place& p : places) {
        const QColor colour = p.cell == CellPictureTime ? kGrey : kPanelColour;
        DrawGlyphText(m_dib, m_x[size_t(p.column)], m_y[size_t(p.row)], x[p.cell], colour, *m_itemGlyphs);
    }
}

// The caller holds m_mapLock and has just made m_point. The texts must come from the same table,
// since they decide whether the numbers are read at all.
void CAVCVideoMetaTrans::FillMapPoint(const MdpmTagTable& table, const Texts& x, bool direction)
{
    MapGpsPoint& pt = *m_point;
    auto copy = [](auto& field, const QString& text) {
        SetMapGpsText(field, reinterpret_cast<const char16_t*>(text.utf16()), size_t(text.size()));
    };
    float lat = 0, lon = 0;
    // The length is tested before the second character is read. The number is taken from the table
    // and not from the text, whose form changes with the decimal setting.
    if (x[CellLatitude].size() > 1 && x[CellLatitude][1] != u'-') {
        FormatAVCLatitude(table, false, GpsSecondsStyle::Panel, &lat);
        pt.latitudeValid = 1;
        pt.latitude = lat;
        copy(pt.latitudeText, x[CellLatitude]);
    }
    if (x[CellLongitude].size() > 1 && x[CellLongitude][1] != u'-') {
        FormatAVCLongitude(table, false, GpsSecondsStyle::Panel, &lon);
        pt.longitudeValid = 1;
        pt.longitude = lon;
        copy(pt.longitudeText, x[CellLongitude]);
    }
    copy(pt.altitudeText, x[CellAltitude]);
    copy(pt.speedText, x[CellSpeed]);
    if (direction) copy(pt.directionText, x[CellDirection]);
}

// Runs under m_mapLock and leaves m_point empty on every path, so a point is never carried over to
// the next picture.
void CAVCVideoMetaTrans::PostOrDropPoint()
{
    if (!m_mapAttached || !m_point) {
        m_point.reset();
        return;
    }
    const int64_t now = QDateTime::currentSecsSinceEpoch();
    const bool moved = m_point->latitude != m_lastLatitude || m_point->longitude != m_lastLongitude;
    // While playing at most one point a second reaches the map; while paused every change does.
    if (moved && (now != m_lastPostSecond || State() == State_Paused)) {
        // Copied first, because the point is handed over by the call below and can no longer be
        // read.
        const float lat = m_point->latitude, lon = m_point->longitude;
        if (PostMapGpsPoint(m_mapWindow, std::move(m_point))) {
            // The last values change only when the post succeeds, so a refused position still
            // counts as moved at the next picture.
            m_lastPostSecond = now;
            m_lastLatitude = lat;
            m_lastLongitude = lon;
        }
    }
    m_point.reset();
}

void CAVCVideoMetaTrans::SetMapWindow(HWND window)
{
    // The data lock is never taken inside the map lock (Transform takes them the other way round).
    Texts texts;
    MdpmTagTable table;
    {
        // The values are copied in a block of their own, so the data lock is free again before the
        // map lock is taken.
        std::lock_guard lk(m_dataLock);
        texts = CellTexts(m_table, m_pts, m_flags, m_time, m_haveTime);
        table = m_table;
    }
    std::lock_guard lk(m_mapLock);
    if (!window) {
        if (m_mapWindow) WithdrawMapGpsPoints(m_mapWindow);
        m_mapAttached = false;
        m_mapWindow = nullptr;
        return;
    }
    // A change of window while attached sends nothing at once; the new window gets the next point
    // that Transform posts.
    if (m_mapAttached) {
        if (m_mapWindow != window) WithdrawMapGpsPoints(m_mapWindow);
        m_mapWindow = window;
        return;
    }
    m_lastLatitude = m_lastLongitude = 999.0f;
    m_mapAttached = true;
    m_mapWindow = window;
    // One point at once, whatever the state: the map shows where the picture on screen was taken.
    m_point = std::make_unique<MapGpsPoint>();
    // The direction is left out of this first point, whatever the layout.
    FillMapPoint(table, texts, false);
    const float lat = m_point->latitude, lon = m_point->longitude;
    // Noting the second and the position keeps Transform from sending the same place again, or
    // another point within this second while playing.
    m_lastPostSecond = QDateTime::currentSecsSinceEpoch();
    m_lastLatitude = lat;
    m_lastLongitude = lon;
    PostMapGpsPoint(m_mapWindow, std::move(m_point));
}

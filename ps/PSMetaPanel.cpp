/*
 * Turns the metadata sample of a video frame into a panel of positioned, coloured texts and copies
 * the drawn pixels out. StoreRecord keeps the timing and camera record, which DeriveDate needs
 * when the date comes from that record; FormatTexts then reads both results, and Draw places its
 * strings on the pages that CopyOut reads. The layout depends on the display mode and panel
 * height, and the pages are built on the first Draw after the buffer width changes. The source
 * kind in m_kind decides where the date comes from, which formatters run and which colour is used.
 */
#include "ps/PSMetaPanel.h"

#include <QCoreApplication>
#include <QFont>
#include <QGuiApplication>
#include <QThread>

#include <algorithm>
#include <cstring>

#include "foundation/TimeShift.h"

namespace ps {

namespace {

constexpr uint32_t kRed = 0xFF2020;
constexpr uint32_t kGrey = 0x808080;
constexpr uint32_t kSideFile = 0xB4B400;

// Metric-compatible stand-ins for the faces the panel was designed with.
constexpr const char* kValueFace = "Liberation Mono";
constexpr const char* kLabelFace = "Liberation Sans";
// A positive height is the cell's (ascent plus descent), a negative one the character's.
constexpr double kCellToEm = 1.1328;

// Both branches end in a pixel size of at least 1, since Qt rejects zero. A cell height of 32
// becomes int(32 / 1.1328 + 0.5) = 28 pixels, while -14 is taken directly as 14.
std::shared_ptr<const CGlyphSet> Glyphs(const char* face, int32_t height)
{
    QFont font(QString::fromLatin1(face));
    font.setPixelSize(height > 0 ? std::max(1, int(height / kCellToEm + 0.5)) : std::max(1, -height));
    font.setWeight(QFont::Bold);
    font.setStyleStrategy(QFont::PreferAntialias);
    return GetGlyphSet(font);
}

} // namespace

CPSMetaPanel::CPSMetaPanel() { UpdateLayout(); }

// The flag kept is the one KeepTimeShift returns, not the on argument itself; DeriveDate and the
// source label both go by it.
void CPSMetaPanel::SetTimeShift(bool on, int32_t years, int32_t months, int32_t days, int32_t hours, int32_t minutes,
                                int32_t seconds)
{
    m_shiftOn = KeepTimeShift(m_shift, on, years, months, days, hours, minutes, seconds);
}

void CPSMetaPanel::UpdateLayout()
{
    const int32_t W = m_layoutWidth, H = m_panelHeight;
    const bool gps = m_displayMode != 0;
    m_fontHeight = H == 100 ? 32 : -14;
    m_cols[0] = 2;
    // Columns are 43rds of the layout width plus a margin of 2, multiplied before dividing to keep
    // precision. For a width of 720 without GPS this gives 219, 420, 521 and 621. With GPS the
    // last three columns coincide, and only the first three are drawn.
    m_cols[1] = W * (gps ? 14 : 13) / 43 + 2;
    m_cols[2] = W * (gps ? 31 : 25) / 43 + 2;
    m_cols[3] = W * 31 / 43 + 2;
    m_cols[4] = W * (gps ? 31 : 37) / 43 + 2;
    m_labelX = gps ? W * 8 / 43 + 2 : W * 8 / 43 + m_cols[1];
    m_rows = {0, H / 3, 2 * (H / 3)};
    m_labelY = m_rows[0] + 2;
    // Once a panel has been drawn, the glyphs of a new size are rendered here when this is the user-interface
    // thread, so streaming only draws. The first are made for the first panel drawn, on the streaming thread:
    // in a new process their fonts take about as long to set up as the first video picture takes to
    // decode, which then goes on at the same time.
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (m_glyphsMade && m_glyphHeight != m_fontHeight && app && QThread::currentThread() == app->thread())
        PrepareGlyphs();
}

// Changes no member. The faces and the 5/12 label height must match those in PrepareGlyphs, or the
// sets requested here are not the ones drawn later.
void CPSMetaPanel::WarmGlyphs(int32_t fontHeight)
{
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return; // no font engine without one
    Glyphs(kValueFace, fontHeight);
    Glyphs(kLabelFace, fontHeight * 5 / 12);
}

// On the early return m_glyphHeight keeps its old value, so a Draw that finds it different from
// the font height tries again.
void CPSMetaPanel::PrepareGlyphs()
{
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return; // no font engine without one
    m_valueGlyphs = Glyphs(kValueFace, m_fontHeight);
    m_labelGlyphs = Glyphs(kLabelFace, m_fontHeight * 5 / 12);
    m_glyphHeight = m_fontHeight;
    m_glyphsMade = true;
}

// Clearing m_ready makes the next Draw rebuild layout and pages through Ensure; an unchanged width
// keeps the pages already drawn.
void CPSMetaPanel::SetBufferWidth(int32_t width)
{
    if (width == m_bufferWidth) return;
    m_bufferWidth = width;
    m_pages.Reset(QSize());
    m_ready = false;
}

// A sample without a usable record empties m_record, so the values of an earlier frame are not
// shown for this one.
void CPSMetaPanel::StoreRecord(const MetaHeader& h, std::span<const uint8_t> sample)
{
    m_frameDuration = FrameDuration100ns(h.frameRateCode);
    m_pictureType = h.pictureType;
    m_pts = h.relativePts;
    // A record is kept only when it is the camera record's size and lies inside the sample.
    if (h.recordLength == int32_t(kAriRecordSize) && sample.size() >= kMetaHeaderSize + kAriRecordSize)
        m_record.assign(sample.begin() + long(kMetaHeaderSize), sample.begin() + long(kMetaSampleSize));
    else
        m_record.clear();
}

void CPSMetaPanel::DeriveDate(const MetaHeader& h)
{
    m_date.reset();
    switch (m_kind) {
    case 4:
    case 6:
    case 7:
    case 8: {
        // The side-file or file date is the first frame's; each frame adds its time since the start.
        const int64_t t = m_baseFileTime + h.relativePts * 1000 / 9;
        // relativePts counts 90 kHz ticks and file times count 100 ns units, hence the factor 1000
        // / 9: 90000 ticks add 10,000,000 units, one second.
        m_date = DateFromFileTime(t, m_kind == 7 || m_kind == 8);
        break;
    }
    default:
        if (const uint8_t* r = RecordOrNull()) m_date = RecordDateOf(r);
        break;
    }
    // Shifting comes last so that it applies to either source of the date; a missing date stays
    // missing.
    if (m_shiftOn && m_date) m_date = ShiftDate(*m_date, m_shift);
}

PanelTexts CPSMetaPanel::FormatTexts() const
{
    PanelTexts t;
    t.label = SourceLabel(m_kind, m_shiftOn);
    t.timecode = t.userBits = QStringLiteral("--:--:--:--");
    const bool found = m_found;
    // A null record or date tells the formatters that there is nothing to show. Only kind 2 passes
    // the record on, so the GPS texts of the other kinds are formatted from null.
    const uint8_t* rec = found && m_kind == 2 ? RecordOrNull() : nullptr;
    const bool dated = found && (m_kind == 4 || m_kind == 6 || m_kind == 7 || m_kind == 8 || (m_kind == 2 && rec));
    const RecordDate* date = dated && m_date ? &*m_date : nullptr;
    t.time = FormatTimeText(date, TextUse::Panel);
    t.date = FormatDateText(date, m_dateFormat, TextUse::Panel);
    if (found && m_kind == 6) {
        t.shutter = FormatThmShutter(m_thm, TextUse::Panel);
        t.iris = FormatThmIris(m_thm, TextUse::Panel);
        t.exposure = FormatThmExposure(m_thm, TextUse::Panel);
        t.gain = FormatThmGain(m_thm, TextUse::Panel);
        t.focus = FormatThmFocusDistance(m_thm, TextUse::Panel);
        t.whiteBalance = FormatThmWhiteBalance(m_thm, TextUse::Panel);
        // A thumbnail has no focus mode or stabiliser.
        t.focusMode = FormatFocusMode(nullptr, TextUse::Panel);
        t.stabiliser = FormatStabiliser(nullptr, TextUse::Panel);
    } else {
        t.shutter = FormatShutter(rec, TextUse::Panel);
        t.iris = FormatIris(rec, TextUse::Panel);
        t.exposure = FormatExposureMode(rec, TextUse::Panel);
        t.gain = FormatGain(rec, TextUse::Panel);
        t.focus = FormatFocusDistance(rec, TextUse::Panel);
        t.focusMode = FormatFocusMode(rec, TextUse::Panel);
        t.whiteBalance = FormatWhiteBalance(rec, TextUse::Panel);
        t.stabiliser = FormatStabiliser(rec, TextUse::Panel);
    }
    t.latitude = FormatLatitude(rec, TextUse::Panel, m_gpsDecimal);
    t.longitude = FormatLongitude(rec, TextUse::Panel, m_gpsDecimal);
    t.altitude = FormatAltitude(rec, TextUse::Panel, m_gpsImperial);
    t.speed = FormatSpeed(rec, TextUse::Panel, m_gpsImperial);
    t.direction = FormatDirection(rec, TextUse::Panel);
    // Adding 45 ticks, half a millisecond at 90 kHz, rounds to the nearest millisecond: 6006 ticks
    // give 6051 * 1000 / 90000 = 67. The hours below wrap at 24.
    const int64_t ms = (m_pts + 45) * 1000 / 90000;
    const char type = m_pictureType == 1 ? 'I' : m_pictureType == 2 ? 'P' : m_pictureType == 3 ? 'B' : '-';
    t.pts = QString::asprintf("%02d:%02d:%02d.%03d%c", int(ms / 3600000 % 24), int(ms / 60000 % 60),
                              int(ms / 1000 % 60), int(ms % 1000), type);
    return t;
}

// Without a positive width and height no pages are made and Draw returns false, leaving m_ready
// clear for a later attempt.
bool CPSMetaPanel::Ensure()
{
    if (m_ready)
        return true;
    if (m_bufferWidth <= 0 || m_panelHeight <= 0) return false;
    UpdateLayout();
    m_pages.Reset(QSize(m_bufferWidth, m_panelHeight));
    m_ready = true;
    return true;
}

bool CPSMetaPanel::Draw(const PanelTexts& t)
{
    if (!Ensure()) return false;
    if (m_glyphHeight != m_fontHeight) PrepareGlyphs(); // normally done on the user-interface thread already
    std::vector<CPanelPages::Text> texts;
    // The larger layout needs 14 entries: the label, twelve values and the time stamp. The GPS
    // layout needs nine.
    texts.reserve(14);
    uint32_t colour = kRed;
    uint32_t labelColour = kRed;
    if (m_kind == 4 || m_kind == 6) labelColour = kSideFile;
    else if (m_kind == 7 || m_kind == 8) labelColour = kGrey;
    AddText(texts, m_labelX, m_labelY, t.label, labelColour, true);
    colour = labelColour; // the label's colour stays for the values
    const auto& c = m_cols;
    const auto& r = m_rows;
    if (m_displayMode == 0) {
        AddText(texts, c[0], r[0], t.timecode, colour, false);
        AddText(texts, c[0], r[1], t.userBits, colour, false);
        AddText(texts, c[1], r[0], t.time, colour, false);
        AddText(texts, c[1], r[1], t.date, colour, false);
        AddText(texts, c[2], r[0], t.shutter, colour, false);
        AddText(texts, c[2], r[1], t.iris, colour, false);
        AddText(texts, c[2], r[2], t.exposure, colour, false);
        AddText(texts, c[3], r[0], t.gain, colour, false);
        AddText(texts, c[3], r[1], t.focus, colour, false);
        AddText(texts, c[3], r[2], t.focusMode, colour, false);
        AddText(texts, c[4], r[0], t.whiteBalance, colour, false);
        AddText(texts, c[4], r[1], t.stabiliser, colour, false);
    } else {
        AddText(texts, c[0], r[0], t.time, colour, false);
        AddText(texts, c[0], r[1], t.date, colour, false);
        AddText(texts, c[1], r[0], t.latitude, colour, false);
        AddText(texts, c[1], r[1], t.longitude, colour, false);
        AddText(texts, c[1], r[2], t.altitude, colour, false);
        AddText(texts, c[2], r[0], t.speed, colour, false);
        AddText(texts, c[2], r[1], t.direction, colour, false);
    }
    // Both layouts leave the bottom left cell free for the time stamp, which stays grey whatever
    // the source.
    AddText(texts, c[0], r[2], t.pts, kGrey, false);
    return m_pages.Draw(std::move(texts));
}

void CPSMetaPanel::AddText(std::vector<CPanelPages::Text> &texts, int x, int y, const QString &text, uint32_t rgb,
                           bool label) const
{
    const auto& set = label ? m_labelGlyphs : m_valueGlyphs;
    // Building a QColor from the plain RGB value makes it opaque, so 0xFF2020 becomes 0xFFFF2020.
    // The entry holds only a raw pointer to the glyph set, so the member owning it must not be
    // replaced before the texts are drawn. Without a set the text is left out.
    if (set)
        texts.push_back({x, y, text, QColor(QRgb(rgb)).rgb(), set.get()});
}

void CPSMetaPanel::CopyOut(uint8_t* dst, size_t capacity) const
{
    m_pages.CopyOutBottomUp(dst, capacity, m_bufferWidth, m_panelHeight);
}

} // namespace ps

/*
 * Lays out the texts burned into a picture and words them for each frame. Prepare turns a frame
 * size and pixel shape into a font, a character width, a position for each slot and the band of
 * rows to draw in; FormatItems then fills the slot texts through BurnItemText. Both work by slot
 * number, and kBurnItems ties a slot to its mask bit and grid cell. Offset moves the positions
 * Prepare has set, so it has to follow it. BurnFrameDate works out a recording date from a side
 * file's time or from the camera record.
 */
#include "ps/PSBurnInDrawing.h"

#include <algorithm>
#include <ctime>

#include "foundation/Images.h"
#include "foundation/LocaleIds.h"

namespace ps {

// The index is the slot, not the mask bit: slot 11 is the focus mode with mask bit 13. Entries
// must stay in slot order, because the constructor and Prepare look them up by slot. Rows 3 to 5
// hold only the position items, and Prepare's choice of the highest row relies on that.
const std::array<BurnItemInfo, kBurnItemCount> kBurnItems{{
    {0, 5, 20, 2, 0},   // Timecode
    {1, 5, 15, 1, 0},   // User bits
    {2, 5, 10, 0, 0},   // File progress
    {3, 28, 10, 0, 1},  // Frame type
    {4, 35, 20, 2, 2},  // Rec time
    {5, 35, 15, 1, 2},  // Rec date
    {6, 55, 20, 2, 3},  // Shutter speed
    {7, 55, 15, 1, 3},  // Iris
    {8, 55, 10, 1, 5},  // Stabilizer
    {9, 67, 20, 2, 4},  // Gain
    {10, 67, 15, 0, 3}, // Exposure mode
    {13, 79, 20, 0, 4}, // Focus mode
    {14, 79, 15, 1, 4}, // Focus distance
    {12, 67, 10, 2, 5}, // White balance
    {19, 35, 40, 5, 2}, // Latitude
    {20, 35, 30, 4, 2}, // Longitude
    {21, 35, 25, 3, 2}, // Altitude
    {22, 67, 40, 5, 4}, // Speed
    {23, 67, 30, 4, 4}, // Track
}};

namespace {

QString CustomDateText(const QString& templ, const BurnFrame& f, CTimeFormatter& formatter)
{
    // The formatter gets an offset only when the date came from the record itself; a date from a
    // side file says nothing about the record's zone. The limits keep the offset under 24 hours
    // either way, taken in minutes.
    int zone = 0;
    // Negative offsets count as well: cameras west of Greenwich record them.
    if (f.streamDate && f.record && RecordZoneOf(f.record, zone) && zone > -1440 && zone < 1440)
        formatter.SetUtcOffset(zone);
    return formatter.Format(templ, CalendarTmOf(f.date));
}

QString ProgressText(const BurnFrame& f, const BurnTextSettings& s)
{
    // Only the low 32 bits of the index are shown; a width of 11 holds even the longest negative
    // value.
    if (s.frameNumber) return QString::asprintf("%11d", int32_t(uint32_t(uint64_t(f.progress))));
    int32_t h = 0, m = 0, sec = 0, fr = 0;
    FramesToTimecode(f.rateCode, f.progress, h, m, sec, fr);
    // Rate codes 4 and 8 are marked by semicolons. With h, m, sec, fr of 1, 2, 3, 4 the text is
    // 01;02;03;04 when dropNotation is 1, otherwise 01:02:03;04; other codes give 01:02:03:04.
    const char* fmt = "%02d:%02d:%02d:%02d";
    if (f.rateCode == 4 || f.rateCode == 8) fmt = s.dropNotation == 1 ? "%02d;%02d;%02d;%02d" : "%02d:%02d:%02d;%02d";
    return QString::asprintf(fmt, h, m, sec, fr);
}

} // namespace

QString BurnItemText(int slot, const BurnFrame& f, const BurnTextSettings& s, CTimeFormatter& formatter)
{
    const uint8_t* r = f.record;
    // An embedded source without a record for this frame leaves both flags false, so the camera
    // values come out empty rather than stale.
    const bool fromRecord = s.sourceKind == MetaSourceEmbedded && r;
    const bool fromThm = s.sourceKind == MetaSourceTHM;
    const TextUse use = s.use;
    switch (slot) {
    case kItemFileProgress: return ProgressText(f, s);
    case kItemFrameType:
        switch (f.pictureType) {
        case 1: return QStringLiteral("I");
        case 2: return QStringLiteral("P");
        case 3: return QStringLiteral("B");
        default: return QStringLiteral("?");
        }
    case kItemRecDate:
        // Date and time depend on hasDate alone, not on sourceKind: whoever fills the frame has
        // already chosen the source.
        if (!f.hasDate) return {};
        if (s.customDate) return CustomDateText(s.dateTemplate, f, formatter);
        return FormatDateText(&f.date, s.dateFormat, use);
    case kItemRecTime:
        if (!f.hasDate) return {};
        if (s.customTime) return CustomDateText(s.timeTemplate, f, formatter);
        return FormatTimeText(&f.date, use);
    case kItemShutter: return fromRecord ? FormatShutter(r, use) : fromThm ? FormatThmShutter(s.thm, use) : QString();
    case kItemIris: return fromRecord ? FormatIris(r, use) : fromThm ? FormatThmIris(s.thm, use) : QString();
    case kItemGain: return fromRecord ? FormatGain(r, use) : fromThm ? FormatThmGain(s.thm, use) : QString();
    case kItemExposure:
        return fromRecord ? FormatExposureMode(r, use) : fromThm ? FormatThmExposure(s.thm, use) : QString();
    case kItemWhiteBalance:
        return fromRecord ? FormatWhiteBalance(r, use) : fromThm ? FormatThmWhiteBalance(s.thm, use) : QString();
    case kItemFocusDistance:
        return fromRecord ? FormatFocusDistance(r, use) : fromThm ? FormatThmFocusDistance(s.thm, use) : QString();
    // From here on the items are read from the record only; with a THM source they stay empty.
    case kItemFocusMode: return fromRecord ? FormatFocusMode(r, use) : QString();
    case kItemStabiliser: return fromRecord ? FormatStabiliser(r, use) : QString();
    case kSlotLatitude: return fromRecord ? FormatLatitude(r, use, s.decimalGps) : QString();
    case kSlotLongitude: return fromRecord ? FormatLongitude(r, use, s.decimalGps) : QString();
    case kSlotAltitude: return fromRecord ? FormatAltitude(r, use, s.imperial) : QString();
    case kSlotSpeed: return fromRecord ? FormatSpeed(r, use, s.imperial) : QString();
    case kSlotTrack: return fromRecord ? FormatDirection(r, use) : QString();
    default: return {}; // Timecode and User bits have no source in these files
    }
}

// Returns false, leaving *date untouched, only when the record is the source and there is none.
// The time shift is applied last, so it acts alike on every source.
bool BurnFrameDate(int32_t source, int64_t sideFileTime, int64_t offset90k, const uint8_t* record, bool shiftOn,
                   const int32_t (&shift)[6], RecordDate* date)
{
    RecordDate d;
    // The offset comes from the file: one beyond any recording's length counts as none.
    if (offset90k < 0 || offset90k > (int64_t(1) << 40)) offset90k = 0;
    switch (source) {
    case MetaSourceMOI:
    // Turns 90 kHz ticks into 100 ns units: 90000 ticks, one second, give 90000 * 1000 / 9 =
    // 10000000. Multiplying first keeps the precision, and the limit of 2^40 above keeps the
    // product well inside 64 bits.
    case MetaSourceTHM: d = DateFromFileTime(sideFileTime + offset90k * 1000 / 9, false); break;
    case MetaSourceFileCreated:
    case MetaSourceFileModified: d = DateFromFileTime(sideFileTime + offset90k * 1000 / 9, true); break;
    default:
        if (!record) return false;
        d = RecordDateOf(record);
        break;
    }
    *date = shiftOn ? ShiftDate(d, shift) : d;
    return true;
}

// ---- the drawing ---------------------------------------------------------------------------------

CPSBurnInDrawing::CPSBurnInDrawing() : CBurnInItemDrawing(kBurnItems)
{
    // The items beyond the camera values start switched off; the fonts start bold.
    for (int i = 0; i < kBurnItemCount; ++i) itemOn[size_t(i)] = kBurnItems[size_t(i)].maskBit <= 14;
    fontStyle = 1;
    clampTransparency = true;
}

CPSBurnInDrawing::~CPSBurnInDrawing() = default;

// Null means there is no logo to draw. The pointer is borrowed, either from the scaled copy held
// here or from the owner's image, so it must not be kept beyond them.
const CImage* CPSBurnInDrawing::DrawnLogo() const
{
    if (!logo || logo->IsNull()) return nullptr;
    return m_scaledLogo ? m_scaledLogo.get() : logo;
}

// The steps build on each other: the font gives the glyphs, the glyphs the character width and
// line height, and those the rows and columns. On false no usable layout exists.
bool CPSBurnInDrawing::Prepare(int W, int H, PixelAspect a, bool withLogo)
{
    Release();
    if (W <= 0 || H <= 0) return false;
    m_width = W;
    m_height = H;
    m_aspect = a;
    const uint64_t X = std::max<uint32_t>(a.x, 1), Y = std::max<uint32_t>(a.y, 1);
    const bool square = X == Y;
    ApplyLayoutLimits();
    const QString extra = ExtraCharacters();
    const int T = titleSafe;

    QFont font;
    if (advanced) {
        m_fontPixels = (H * fontHeight + 500) / 1000;
        font = FontOfCharHeight(fontFace, m_fontPixels, fontStyle & 1, fontStyle & 2);
    } else {
        // D is the picture width in square pixels: 720 wide at 8:9 gives 640. The integer test D *
        // 3 / H > 4 holds from a ratio of 5:3 upwards, so 1920x1080 (5) takes 50 thousandths of
        // the height, a 54 pixel font, while 640x480 (4) takes 43 or 46 by the title-safe
        // percentage.
        const int64_t D = (int64_t(W) * int64_t(X) + int64_t(Y / 2)) / int64_t(Y);
        const int e = D * 3 / H > 4 ? 50 : T < 87 ? 43 : 46;
        m_fontPixels = (H * e + 500) / 1000;
        font = FontOfCharHeight(QStringLiteral("Courier New"), m_fontPixels, true, false);
    }
    auto glyphs = GetGlyphSet(font, extra);
    if (!glyphs || glyphs->lineHeight <= 0) return false;
    int cw = GlyphCharWidth(*glyphs);

    // The character width for the pixel shape and, in the fixed layout, the title-safe width.
    int corrected = cw;
    int M = 0;
    if (advanced) {
        // Narrow pixels need more of them for the same shape: at 8:9 a width of 12 becomes (108 +
        // 4) / 8 = 14.
        if (!square) corrected = int((Y * uint64_t(cw) + X / 2) / X);
    } else if (square) {
        // The text is confined to a centred 4:3 part of the picture. M is T percent of that part's
        // width: 1080 lines at 80 percent give 1152 of the 1440 pixels. Above 576 lines the
        // characters shrink in proportion, to three quarters at 1920x1080.
        if (area43) {
            M = (H * T * 4 + 150) / 300;
            corrected = H > 576 ? int((int64_t(W) * 3 / 2 + int64_t(H) * cw * 4) / (int64_t(W) * 3)) : cw - 1;
        } else {
            M = (W * T + 50) / 100;
        }
    } else if (area43) {
        M = int((int64_t(X) * 150 + int64_t(T) * int64_t(Y) * H * 4) / (int64_t(X) * 300));
        corrected = H > 576 ? int(uint64_t(H) * uint64_t(cw) * Y * Y * 4 / (uint64_t(W) * X * X * 3))
                            : int(Y * uint64_t(cw) / X);
    } else {
        M = (W * T + 50) / 100;
        corrected = int((Y * uint64_t(cw) + X / 2) / X);
    }
    // The width obtained may differ from the one asked for, so cw is updated here and the columns
    // below use the updated value.
    glyphs = GlyphsAtCharWidth(std::move(glyphs), font, corrected, extra, &cw);
    if (!glyphs) return false;
    m_glyphs = glyphs;
    m_cw = cw;
    m_ch = glyphs->lineHeight;
    m_safeWidth = M;

    const int o = kOutlineOffset, f = m_fontPixels;
    int top = H, bottom = 0;
    if (advanced) {
        for (int i = 0; i <= kSlotCustomText; ++i) {
            m_x[size_t(i)] = PercentLeft(W, posX[size_t(i)]);
            m_y[size_t(i)] = PercentTop(H, posY[size_t(i)], f);
        }
        // The base rows count towards the band even when no item is on.
        m_base[0] = H * 90 / 100 - m_ch;
        m_base[1] = m_base[0] - f;
        m_base[2] = m_base[0] - 2 * f;
        top = m_base[2];
        bottom = m_base[0];
        for (int i = 0; i <= kSlotCustomText; ++i) {
            const bool on = i < kBurnItemCount ? itemOn[size_t(i)] : customTextOn;
            if (!on) continue;
            top = std::min(top, m_y[size_t(i)]);
            bottom = std::max(bottom, m_y[size_t(i)]);
        }
        top -= o + 2;
        bottom += o + m_ch + 2;
    } else {
        m_columns = TitleSafeColumns(W, cw, M);
        m_rows[0] = H * (T + (100 - T) / 2) / 100 - m_ch;
        for (int r = 1; r < 6; ++r) m_rows[size_t(r)] = m_rows[0] - r * f;
        for (int i = 0; i < kBurnItemCount; ++i) {
            m_x[size_t(i)] = m_columns[size_t(kBurnItems[size_t(i)].column)];
            m_y[size_t(i)] = m_rows[size_t(kBurnItems[size_t(i)].row)];
        }
        // Rows 0 to 2 are always in the band; higher ones join only when an item in them is on,
        // which keeps the band small.
        int highest = 2;
        if (itemOn[kSlotLatitude] || itemOn[kSlotSpeed]) highest = 5;
        else if (itemOn[kSlotLongitude] || itemOn[kSlotTrack]) highest = 4;
        else if (itemOn[kSlotAltitude]) highest = 3;
        top = m_rows[size_t(highest)] - (o + 2);
        bottom = m_rows[0] + o + m_ch + 2;
    }
    // The logo keeps its own place in either layout; the band grows to hold it.
    if (withLogo && logo && !logo->IsNull()) {
        m_logoHeight = ScaleBurnInLogo(logo, H, logoHeight, m_aspect, &m_scaledLogo);
        m_x[kSlotLogo] = PercentLeft(W, posX[kSlotLogo]);
        m_y[kSlotLogo] = PercentTop(H, posY[kSlotLogo], m_logoHeight);
        top = std::min(top, m_y[kSlotLogo]);
        bottom = std::max(bottom, m_y[kSlotLogo] + m_logoHeight);
    }
    m_band.top = std::clamp(top, 0, H);
    m_band.bottom = std::clamp(bottom, 0, H);
    if (m_band.Empty()) m_band = {};
    return true;
}

// Shifts accumulate from one call to the next, and the band stays as Prepare set it.
void CPSBurnInDrawing::Offset(int dx, int dy)
{
    for (int i = 0; i < kSlotCount; ++i) {
        m_x[size_t(i)] -= dx;
        m_y[size_t(i)] -= dy;
    }
    for (int& c : m_columns) c -= dx;
    for (int& r : m_rows) r -= dy;
    for (int& b : m_base) b -= dy;
}

// Clearing all texts first keeps a value from an earlier frame from lingering when its item is off
// or has none now. It also wipes what SetText stored, so SetText belongs after this call.
void CPSBurnInDrawing::FormatItems(const BurnFrame& frame)
{
    for (QString& t : m_texts) t.clear();
    for (int i = 0; i < kBurnItemCount; ++i)
        if (itemOn[size_t(i)]) m_texts[size_t(i)] = BurnItemText(i, frame, text, formatter);
    if (customTextOn) m_texts[kSlotCustomText] = ExpandFileNameTemplate(customText, nameParts);
}

} // namespace ps

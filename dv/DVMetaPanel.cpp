/*
 * Turns the metadata packs of one DV sample into fifteen short texts and draws them in fixed
 * columns and rows. ProcessFrame drives each step: it builds the drawing objects if they are
 * missing, works out the frame number, fills m_packs, decodes the date, and lets DrawPanel run the
 * formatters and hand the result to m_pages. The formatters read m_packs, m_date, m_frameNumber
 * and the rate code, so those must be set first. m_metaSourceKind chooses the source: kind 2 reads
 * the packs, while kinds 3, 7 and 8 compute date and time from m_fileDate and the frame number.
 * SetStride must have given a positive stride before anything is drawn; CopyOut then delivers the
 * panel.
 */
#include "dv/DVMetaPanel.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QThread>
#include <algorithm>
#include <limits>
#include <cstring>

#include "foundation/TimeShift.h"

namespace {

// Font faces standing in for the ones the panel was designed with, metric-compatible.
constexpr const char* kItemFace = "Liberation Mono";
constexpr const char* kSmallFace = "Liberation Sans";

// Seconds between the file-time epoch, 1601, and the Unix epoch, 1970: 134774 days of 86400
// seconds.
constexpr int64_t kFileTimeToUnixSeconds = 11644473600LL;

// Red is the default text colour and grey replaces it for source kinds 7 and 8. The frame counter
// is grey, or kAdjusted when its number was corrected; kBlue marks the audio text of kind 2.
const QColor kRed(255, 32, 32);
const QColor kGrey(128, 128, 128);
const QColor kAdjusted(180, 180, 0);
const QColor kBlue(64, 64, 255);

// The units digit of a BCD byte. A result above 9 is no decimal digit, which is how an hours byte
// of 0xFF is recognised as empty.
int LowDigit(uint8_t v) { return v & 0x0F; }


} // namespace

CDVMetaPanel::CDVMetaPanel()
{
    // The tables have to be ready before FormatShutter first asks for a speed.
    InitShutterSpeedTables();
    m_snapshot.date = m_date;
    // m_glyphsMade is still false here, so this computes positions only and renders no glyphs.
    UpdateLayout();
}

void CDVMetaPanel::SetTimeShift(int32_t years, int32_t months, int32_t days, int32_t hours, int32_t minutes,
                                int32_t seconds, bool on)
{
    m_timeShiftOn = KeepTimeShift(m_timeShift, on, years, months, days, hours, minutes, seconds);
}

namespace {
bool OnUiThread()
{
    // Without an application object there is no user-interface thread to compare with, so the
    // caller counts as being on it.
    return !QCoreApplication::instance() || QThread::currentThread() == QCoreApplication::instance()->thread();
}
} // namespace

std::shared_ptr<const CGlyphSet> CDVMetaPanel::GlyphsFor(bool small, int32_t fontHeight)
{
    return GetGlyphSet(PanelFont(QString::fromLatin1(small ? kSmallFace : kItemFace), fontHeight));
}

void CDVMetaPanel::PrepareGlyphs()
{
    // These heights must match the ones UpdateLayout can choose. A height added there but not here
    // would have its glyphs first made on the streaming thread.
    const std::vector<int32_t> heights = m_panelHeight == 100 ? std::vector<int32_t>{32, 31, 29} : std::vector<int32_t>{-14};
    for (int32_t h : heights) {
        GlyphsFor(false, h);
        // The same 5/12 ratio as in CreateDrawingObjects, in integer arithmetic: 32 gives 13, 31
        // and 29 give 12, and -14 gives -5.
        GlyphsFor(true, h * 5 / 12);
    }
}

void CDVMetaPanel::UpdateLayout()
{
    const int32_t W = m_panelWidth, H = m_panelHeight;
    if (H == 100) m_fontHeight = m_is625 ? 32 : (m_vmr7 ? 29 : 31);
    else m_fontHeight = -14;
    m_colA = 2;
    // Columns are 43rds of the width plus a margin of 2, multiplied before dividing to keep
    // precision. A width of 700 puts the columns at 2, 213, 408, 506 and 604, and the indicator at
    // 130 + 213 = 343. m_indicatorX uses m_colB, so it must come after it.
    m_colB = 13 * W / 43 + 2;
    m_colC = 25 * W / 43 + 2;
    m_colD = 31 * W / 43 + 2;
    m_colE = 37 * W / 43 + 2;
    m_row1 = 0;
    // The height is divided before doubling, so the rows are equally spaced: a height of 100 gives
    // 0, 33 and 66.
    m_row2 = H / 3;
    m_row3 = 2 * (H / 3);
    m_indicatorX = 8 * W / 43 + m_colB;
    m_indicatorY = m_row1 + 2;
    // Once a panel has been drawn, the glyphs of a new layout are rendered here on the user-interface
    // thread. The first are made for the first panel drawn, on the streaming thread: in a new process their
    // fonts take about as long to set up as the first video picture takes to decode, which then goes on at
    // the same time.
    if (m_glyphsMade && OnUiThread())
        PrepareGlyphs();
}

void CDVMetaPanel::SetInputSystem(bool is625)
{
    m_is625 = is625;
    m_linePeriod = is625 ? 0.000064 : 0.000063492;
    // For 525-line input, drop-frame (4) is only the starting assumption; ProcessFrame replaces it
    // once the packs or the meta sample give the rate.
    m_frameRateCode = is625 ? 2 : 4;
}

void CDVMetaPanel::SetStride(int32_t stride)
{
    // An unchanged stride keeps the pages and glyphs. A new one clears m_objects, so the next
    // ProcessFrame repeats the layout and allocates pages of the new width.
    if (stride == m_stride) return;
    m_stride = stride;
    m_objects = false;
    m_pages.Reset(QSize());
}

bool CDVMetaPanel::CreateDrawingObjects()
{
    // On failure m_objects stays false, so ProcessFrame tries again at each frame, and until then
    // the texts are formatted but not drawn.
    if (m_stride <= 0 || m_panelHeight <= 0) return false;
    m_pages.Reset(QSize(m_stride, m_panelHeight));
    m_itemSet = GlyphsFor(false, m_fontHeight);
    m_smallSet = GlyphsFor(true, m_fontHeight * 5 / 12);
    m_indicatorY = m_row1 + 2;
    m_objects = true;
    m_glyphsMade = true;
    return true;
}

void CDVMetaPanel::ProcessFrame(const uint8_t* data, size_t length, bool wholeFrames, const SampleInfo& info)
{
    // Counted before decoding, so the value is 1 for the first frame after ResetFrameCount, which
    // is the one that fills the snapshot.
    ++m_framesSinceFlush;
    if (!m_objects) {
        // The layout comes first because it picks m_fontHeight from the current m_is625 and
        // m_vmr7, and the glyph sets are made for that height.
        UpdateLayout();
        CreateDrawingObjects();
    }

    // Frame number, from the media time; samples lying wholly before 0 are counted back to their frame.
    m_frameKnown = info.hasMediaTime;
    m_frameNumber = info.hasMediaTime ? info.mediaStart : 0;
    m_adjusted = false;
    if (info.hasTime && info.start < 0 && info.stop <= 0) {
        // Neither time is positive, so the subtraction cannot overflow. D is the negated duration;
        // dividing the negative start by it gives a positive count for a normal sample: start
        // -800000 and stop -400000 give D = -400000 and add 2 frames.
        const int64_t D = info.start - info.stop;
        if (D != 0) {
            const int32_t stop32 = int32_t(info.stop), d32 = int32_t(D);
            // Whole frames are corrected only when they end at least a quarter of their duration
            // before 0. With a duration of 400000, one ending at 0 keeps its media number, as 0 is
            // less than 100000. Meta samples skip this test.
            if (!wholeFrames || std::abs(int64_t(stop32)) >= std::abs(int64_t(d32 / 4))) {
                // Taken wide: damaged sample times (a start of the most negative time over a duration
                // of one unit, say) must neither overflow nor wrap the frame number's sign.
                const __int128 frame = __int128(m_frameNumber) + __int128(info.start) / D;
                m_frameNumber = int64_t(std::clamp<__int128>(frame, std::numeric_limits<int64_t>::min(),
                                                             std::numeric_limits<int64_t>::max()));
                m_adjusted = true;
            }
        }
    }

    if (wholeFrames) {
        m_packs.Clear();
        if (data) dv::FillPackTable(m_packs, std::span<const uint8_t>(data, length));
        // Without this pack the field rate and rate code stay as the previous frame left them. In
        // this branch m_is625 and m_linePeriod keep the values from SetInputSystem.
        if (m_packs.Has(dv::kPackVauxSource)) {
            m_fieldRate = (m_packs.Pack(dv::kPackVauxSource)[3] & 0x20) ? 50 : 60;
            // Bit 0x40 of the timecode pack marks drop-frame. A 60-field frame with no timecode
            // pack is taken as drop-frame too.
            if (m_fieldRate == 50) m_frameRateCode = 2;
            else if (!m_packs.Has(dv::kPackTimecode) || (m_packs.Pack(dv::kPackTimecode)[1] & 0x40)) m_frameRateCode = 4;
            else m_frameRateCode = 3;
        }
    } else {
        // The meta sample: the frame-rate code, then the 1280-byte pack table. A short sample leaves
        // the table empty rather than reading past it.
        m_packs.Clear();
        // The size is 4 bytes of little-endian rate code plus 256 packs of 5 bytes, 1284 in all. A
        // shorter sample also leaves the previous rate code in force for the lines below.
        if (data && length >= kMetaSampleSize) {
            m_frameRateCode = int32_t(uint32_t(data[0]) | (uint32_t(data[1]) << 8) | (uint32_t(data[2]) << 16) |
                                      (uint32_t(data[3]) << 24));
            for (int i = 0; i < 256; ++i) std::memcpy(m_packs.entry[i].data(), data + 4 + 5 * i, 5);
        }
        m_is625 = m_frameRateCode == 2;
        m_linePeriod = m_is625 ? 0.000064 : 0.000063492;
        m_fieldRate = m_is625 ? 50 : 60;
    }

    // A frame without this pack leaves m_wide as it was, so the picture shape does not flip on a
    // gap.
    if (m_packs.Has(dv::kPackVauxControl)) {
        const auto& p = m_packs.Pack(dv::kPackVauxControl);
        m_wide = ((p[3] & 3) == 2 || (p[3] & 3) == 3 || (p[2] & 7) != 0) ? 1 : 0;
    }

    // Needs m_frameNumber, m_fieldRate and m_packs of this frame, and has to run before the
    // snapshot copies m_date.
    DecodeDate();

    if (m_framesSinceFlush == 1) {
        m_snapshot.packs = m_packs;
        m_snapshot.date = m_date;
        m_snapshot.frame = m_frameNumber;
    }
    DrawPanel();
}

void CDVMetaPanel::DecodeDate()
{
    // Kinds 3, 7 and 8 have a file date for the start of the recording; each frame adds two field
    // periods to it in 100 ns units. At 50 fields, frame 25 adds 25 * 20000000 / 50 = 10000000,
    // one second.
    const int kind = m_metaSourceKind;
    if (kind == 3 || kind == 7 || kind == 8) {
        // The frame number comes from sample times; a damaged one far past any recording must not
        // wrap the date around, so the sum is taken wide and kept within the file-time range.
        const __int128 wide = __int128(m_fileDate) + __int128(m_frameNumber) * 20000000 / std::max(1, m_fieldRate);
        const int64_t ft = int64_t(std::clamp<__int128>(wide, 0, std::numeric_limits<int64_t>::max()));
        const int64_t secs = ft / 10000000 - kFileTimeToUnixSeconds;
        const int ms = int((ft % 10000000) / 10000);
        // Kind 3 takes the file date's fields as they stand, while kinds 7 and 8 convert from UTC
        // to local time.
        if (kind == 3) {
            m_date = SystemTimeOf(CivilFromSeconds(secs), ms);
        } else {
            const QDateTime local = QDateTime::fromSecsSinceEpoch(secs, Qt::UTC).toLocalTime();
            CivilTime c;
            c.year = local.date().year();
            c.month = local.date().month();
            c.day = local.date().day();
            c.hour = local.time().hour();
            c.minute = local.time().minute();
            c.second = local.time().second();
            m_date = SystemTimeOf(c, ms);
        }
        ApplyTimeShift(true);
        return;
    }
    bool dateValid = false, timeValid = false;
    // The m_last fields keep the most recent valid values, so a frame with only one of the two
    // packs still gets a complete date and time.
    if (m_packs.Has(dv::kPackRecDate) && dv::RecDatePackValid(m_packs.Pack(dv::kPackRecDate))) {
        const auto& p = m_packs.Pack(dv::kPackRecDate);
        const int yy = (p[4] >> 4) * 10 + (p[4] & 0x0F);
        // Two-digit years below the threshold belong to 2000. With a threshold of 90, 05 becomes
        // 2005 and 90 becomes 1990.
        m_lastYear = uint16_t(yy + (yy < m_centuryThreshold ? 2000 : 1900));
        m_lastMonth = uint16_t(((p[3] >> 4) & 1) * 10 + (p[3] & 0x0F));
        // BCD with the flag bits above the tens digit masked off: 0x31 gives 3 * 10 + 1 = 31, and
        // 0xF1 gives the same.
        m_lastDay = uint16_t(((p[2] >> 4) & 3) * 10 + (p[2] & 0x0F));
        dateValid = true;
    }
    if (m_packs.Has(dv::kPackRecTime) && LowDigit(m_packs.Pack(dv::kPackRecTime)[4]) <= 9) {
        const auto& p = m_packs.Pack(dv::kPackRecTime);
        m_lastHour = uint16_t(((p[4] >> 4) & 3) * 10 + (p[4] & 0x0F));
        m_lastMinute = uint16_t(((p[3] >> 4) & 7) * 10 + (p[3] & 0x0F));
        m_lastSecond = uint16_t(((p[2] >> 4) & 7) * 10 + (p[2] & 0x0F));
        timeValid = true;
    }
    // Rebuilt from the unshifted m_last values at every frame, so the time shift is applied once
    // and does not accumulate.
    m_date = SystemTimeOf(CivilTime{m_lastYear, m_lastMonth, m_lastDay, m_lastHour, m_lastMinute, m_lastSecond});
    m_date.wDayOfWeek = 0;
    ApplyTimeShift(dateValid || timeValid);
}

void CDVMetaPanel::ApplyTimeShift(bool valid)
{
    if (!m_timeShiftOn || !valid) return;
    CivilTime c{m_date.wYear, m_date.wMonth, m_date.wDay, m_date.wHour, m_date.wMinute, m_date.wSecond};
    NormaliseCivilTime(AddOffsets(c, m_timeShift.data()));
    // CivilTime was filled without milliseconds, so they are carried over from the old m_date.
    m_date = SystemTimeOf(c, m_date.wMilliseconds);
}

// ---- formatters ------------------------------------------------------------------------------

QString CDVMetaPanel::FormatTimecode() const
{
    if (Embedded() && m_packs.Has(dv::kPackTimecode)) {
        const auto& p = m_packs.Pack(dv::kPackTimecode);
        // Two bytes of 0xFF mean an empty pack.
        if (p[1] != 0xFF || p[2] != 0xFF) {
            const char* fmt = "%d%d:%d%d:%d%d:%d%d";
            if (m_frameRateCode == 4) fmt = m_dropNotation == 1 ? "%d%d;%d%d;%d%d;%d%d" : "%d%d:%d%d:%d%d;%d%d";
            // Hours come from the last byte and frames from p[1]; the masks remove flag bits,
            // including the 0x40 drop flag ProcessFrame tests. Bytes 0x12, 0x34, 0x56, 0x01 in
            // p[1] to p[4] read 01:56:34:12.
            return QString::asprintf(fmt, (p[4] >> 4) & 3, p[4] & 0xF, (p[3] >> 4) & 7, p[3] & 0xF, (p[2] >> 4) & 7,
                                     p[2] & 0xF, (p[1] >> 4) & 3, p[1] & 0xF);
        }
    }
    return QStringLiteral("--:--:--:--");
}

QString CDVMetaPanel::FormatUserBits() const
{
    if (Embedded() && m_packs.Has(dv::kPackBinaryGroup)) {
        const auto& p = m_packs.Pack(dv::kPackBinaryGroup);
        return QString::asprintf("%X%X:%X%X:%X%X:%X%X", p[4] >> 4, p[4] & 0xF, p[3] >> 4, p[3] & 0xF, p[2] >> 4,
                                 p[2] & 0xF, p[1] >> 4, p[1] & 0xF);
    }
    return QStringLiteral("--:--:--:--");
}

QString CDVMetaPanel::FormatShutter()
{
    if (Embedded() && m_packs.Has(dv::kPackShutter)) {
        const auto& p = m_packs.Pack(dv::kPackShutter);
        const uint32_t v = ((uint32_t(p[4]) << 8) | p[3]) & 0x7FFF;
        // A value of 0 has no speed; it reads as not present.
        if ((p[3] != 0xFF || p[4] != 0xFF) && v != 0x7FFF && v != 0) {
            // The speed is looked up only when the value changes. 0x7FFF is refused above, so as
            // the reset value it can never match a real one and the next value forces a lookup.
            if (v != m_shutterValue) {
                m_shutterValue = v;
                m_shutterSpeed = NearestShutterSpeed(m_linePeriod, v, m_frameRateCode);
            }
            return QString::asprintf("%d", int(m_shutterSpeed));
        }
    }
    if (Embedded()) {
        m_shutterValue = 0x7FFF;
        m_shutterSpeed = 0;
    }
    return QStringLiteral("----");
}

QString CDVMetaPanel::FormatIris() const
{
    if (Embedded() && m_packs.Has(dv::kPackCamera1)) {
        const int code = m_packs.Pack(dv::kPackCamera1)[1] & 0x3F;
        if (code == 61) return QStringLiteral("f<1");
        if (code == 62) return QStringLiteral("CLOSE");
        // This bound keeps the index within the table; code 63 falls through to the placeholder.
        // Entries are tenths: 28 reads f2.8, and from 100 on the decimal is dropped, so 160 reads
        // f16.
        if (code <= 60) {
            const int f = dv::kIrisTable[code];
            return f < 100 ? QString::asprintf("f%d.%d", f / 10, f % 10) : QString::asprintf("f%d", f / 10);
        }
    }
    return QStringLiteral("f---");
}

QString CDVMetaPanel::FormatGain() const
{
    if (Embedded() && m_packs.Has(dv::kPackCamera1)) {
        const int g = m_packs.Pack(dv::kPackCamera1)[2] & 0x0F;
        // Steps of 3 dB starting at -3: 0 gives -3dB, 1 gives 0dB and 14 gives 39dB, while 15
        // means no value.
        if (g != 0x0F) return QString::asprintf("%ddB", 3 * g - 3);
    }
    return QStringLiteral("--dB");
}

QString CDVMetaPanel::FormatExposure() const
{
    if (Embedded() && m_packs.Has(dv::kPackCamera1)) {
        switch (m_packs.Pack(dv::kPackCamera1)[2] >> 4) {
        case 0: return QStringLiteral("AUTO");
        case 1: return QStringLiteral("GAIN");
        case 2: return QStringLiteral("SHUT");
        case 3: return QStringLiteral("IRIS");
        case 4: return QStringLiteral("MANL");
        case 15: return QStringLiteral("----");
        default: return QStringLiteral("????");
        }
    }
    return QStringLiteral("----");
}

QString CDVMetaPanel::FormatFocus() const
{
    if (Embedded() && m_packs.Has(dv::kPackCamera1)) {
        const uint8_t pc4 = m_packs.Pack(dv::kPackCamera1)[4];
        // 0xFF means no data and must be ruled out before the infinity test, which ignores the top
        // bit because that bit holds the focus mode.
        if (pc4 != 0xFF) {
            if ((pc4 & 0x7F) == 0x7F) return QStringLiteral("INF");
            static constexpr int kScale[4] = {1, 10, 100, 1000};
            // Five bits of value times a power of ten, in centimetres: 0x16 holds 5 with scale
            // 100, so 500 cm reads 5.0.
            const double metres = double(((pc4 >> 2) & 0x1F) * kScale[pc4 & 3]) / 100.0;
            if (metres < 1) return QString::asprintf("%.2f", metres);
            if (metres < 10) return QString::asprintf("%.1f", metres);
            return QString::asprintf("%.0f", metres);
        }
    }
    return QStringLiteral("----");
}

QString CDVMetaPanel::FormatFocusMode() const
{
    if (Embedded() && m_packs.Has(dv::kPackCamera1)) {
        const uint8_t pc4 = m_packs.Pack(dv::kPackCamera1)[4];
        if (pc4 != 0xFF) return (pc4 & 0x80) ? QStringLiteral("MANL") : QStringLiteral("AUTO");
    }
    return QStringLiteral("----");
}

QString CDVMetaPanel::FormatWhiteBalance() const
{
    if (Embedded() && m_packs.Has(dv::kPackCamera1)) {
        const uint8_t pc3 = m_packs.Pack(dv::kPackCamera1)[3];
        // The top three bits are the mode, and only mode 3 uses the lower five, as a preset. An
        // empty byte of 0xFF lands in mode 7 and shows dashes.
        switch (pc3 >> 5) {
        case 0: return QStringLiteral("AWB");
        case 1: return QStringLiteral("HOLD");
        case 2: return QStringLiteral("1-PUSH");
        case 3:
            switch (pc3 & 0x1F) {
            case 0: return QStringLiteral("CANDLE");
            case 1: return QStringLiteral("INCAND");
            case 2: return QStringLiteral("FLU-LO");
            case 3: return QStringLiteral("FLU-HI");
            case 4: return QStringLiteral("SUNLGT");
            case 5: return QStringLiteral("CLOUDY");
            case 31: return QStringLiteral("------");
            default: return QStringLiteral("??????");
            }
        case 7: return QStringLiteral("------");
        default: return QStringLiteral("??????");
        }
    }
    return QStringLiteral("------");
}

QString CDVMetaPanel::FormatStabiliser() const
{
    if (Embedded() && m_packs.Has(dv::kPackCamera2))
        return (m_packs.Pack(dv::kPackCamera2)[2] & 0x80) ? QStringLiteral("~OFF") : QStringLiteral("~ON");
    return QStringLiteral("~---");
}

QString CDVMetaPanel::FormatAudio() const
{
    if (Embedded() && m_packs.Has(dv::kPackAauxSource)) {
        const auto& p = m_packs.Pack(dv::kPackAauxSource);
        QString s;
        switch ((p[4] >> 3) & 7) {
        case 0: s = QStringLiteral("48"); break;
        case 1: s = QStringLiteral("44.1"); break;
        case 2: s = QStringLiteral("32"); break;
        default: s = QStringLiteral("??"); break;
        }
        return s + ((p[1] & 0x80) ? QStringLiteral("/U") : QStringLiteral("/L"));
    }
    return QStringLiteral("------");
}

QString CDVMetaPanel::FormatTime() const
{
    const int k = m_metaSourceKind;
    // For kind 2 the current frame must carry the pack itself. m_date may still hold an older
    // time, which would otherwise be shown as this frame's.
    const bool ok = m_found && ((k == 2 && m_packs.Has(dv::kPackRecTime) &&
                                 LowDigit(m_packs.Pack(dv::kPackRecTime)[4]) <= 9) ||
                                k == 3 || k == 7 || k == 8);
    if (ok) return QString::asprintf("%02d:%02d:%02d", m_date.wHour, m_date.wMinute, m_date.wSecond);
    return QStringLiteral("--:--:--");
}

QString CDVMetaPanel::FormatDate() const
{
    const int k = m_metaSourceKind;
    const bool ok = m_found && ((k == 2 && m_packs.Has(dv::kPackRecDate) &&
                                 dv::RecDatePackValid(m_packs.Pack(dv::kPackRecDate))) ||
                                k == 3 || k == 7 || k == 8);
    if (ok) {
        if (m_dateOrder == 1) return QString::asprintf("%02d/%02d/%04d", m_date.wDay, m_date.wMonth, m_date.wYear);
        if (m_dateOrder == 2) return QString::asprintf("%02d/%02d/%04d", m_date.wMonth, m_date.wDay, m_date.wYear);
        return QString::asprintf("%04d-%02d-%02d", m_date.wYear, m_date.wMonth, m_date.wDay);
    }
    // The placeholder follows the chosen date order, so its separators and width match a real
    // date.
    return (m_dateOrder == 1 || m_dateOrder == 2) ? QStringLiteral("--/--/----") : QStringLiteral("----------");
}

QString CDVMetaPanel::FormatFrameCounter() const
{
    if (!m_frameKnown) return QString();
    if (m_frameNumberDisplay) return QString::asprintf("%11llu", static_cast<unsigned long long>(m_frameNumber));
    // Wide, so the drop-frame labels of a frame number near the end of the range do not overflow.
    __int128 n = m_frameNumber;
    int64_t fps = 25;
    if (m_frameRateCode == 3) fps = 30;
    else if (m_frameRateCode == 4) {
        // Drop-frame skips two labels a minute except every tenth, leaving 17982 frames in ten
        // minutes. Frame 1799 stays 00:00:59;29; frame 1800 gets 2 * (1798 / 1798) = 2 more and
        // reads 00:01:00;02. At frame 17982, D is 1 and M is 0; -2 / 1798 truncates to 0, giving
        // 18000, or 00:10:00;00.
        const __int128 D = n / 17982, M = n - 17982 * D;
        n = n + 18 * D + 2 * ((M - 2) / 1798);
        fps = 30;
    }
    const __int128 secs = n / fps;
    const int frames = int(n - secs * fps);
    const int h = int((secs / 3600) % 24), m = int((secs / 60) % 60), s = int(secs % 60);
    const char* fmt = "%02d:%02d:%02d:%02d";
    if (m_frameRateCode == 4) fmt = m_dropNotation == 1 ? "%02d;%02d;%02d;%02d" : "%02d:%02d:%02d;%02d";
    return QString::asprintf(fmt, h, m, s, frames);
}

// ---- drawing ---------------------------------------------------------------------------------

void CDVMetaPanel::DrawPanel()
{
    QString indicator;
    QColor colour = kRed;
    switch (m_metaSourceKind) {
    case 3: indicator = QStringLiteral("HDR\u00B1"); break;
    case 7: colour = kGrey; indicator = QStringLiteral("DTC\u00B1"); break;
    case 8: colour = kGrey; indicator = QStringLiteral("DTM\u00B1"); break;
    default: indicator = m_timeShiftOn ? QStringLiteral("\u00B1") : QString(); break;
    }
    // Cuts the plus-minus sign from the three-letter label, since it tells that a time shift is
    // active.
    if ((m_metaSourceKind == 3 || m_metaSourceKind == 7 || m_metaSourceKind == 8) && !m_timeShiftOn)
        indicator.truncate(3);

    // The texts are stored before the check for drawing objects, so m_texts is current even when
    // nothing can be drawn.
    m_texts[Timecode] = FormatTimecode();
    m_texts[UserBits] = FormatUserBits();
    m_texts[Shutter] = FormatShutter();
    m_texts[Iris] = FormatIris();
    m_texts[Exposure] = FormatExposure();
    m_texts[Gain] = FormatGain();
    m_texts[Focus] = FormatFocus();
    m_texts[FocusMode] = FormatFocusMode();
    m_texts[WhiteBalance] = FormatWhiteBalance();
    m_texts[Stabiliser] = FormatStabiliser();
    m_texts[Time] = FormatTime();
    m_texts[Date] = FormatDate();
    m_texts[Audio] = FormatAudio();
    m_texts[FrameCounter] = FormatFrameCounter();
    m_texts[Indicator] = indicator;

    if (!m_objects)
        return; // no panel to draw into: the frame stays black
    std::vector<CPanelPages::Text> texts;
    // At most the indicator, twelve placed items, the audio and the frame counter.
    texts.reserve(15);
    auto add = [&](int x, int y, const QString &text, QColor c, const std::shared_ptr<const CGlyphSet> &set) {
        // The entry holds a bare pointer; m_itemSet and m_smallSet own the glyphs and must stay in
        // place while the pages draw.
        if (set)
            texts.push_back({x, y, text, c.rgb(), set.get()});
    };
    if (!indicator.isEmpty()) add(m_indicatorX, m_indicatorY, indicator, colour, m_smallSet);
    struct Place {
        Item item;
        int x, y;
    };
    const Place places[] = {{Timecode, m_colA, m_row1},  {UserBits, m_colA, m_row2},   {Shutter, m_colC, m_row1},
                            {Iris, m_colC, m_row2},      {Exposure, m_colC, m_row3},   {Gain, m_colD, m_row1},
                            {Focus, m_colD, m_row2},     {FocusMode, m_colD, m_row3},  {WhiteBalance, m_colE, m_row1},
                            {Stabiliser, m_colE, m_row2}, {Time, m_colB, m_row1},      {Date, m_colB, m_row2}};
    for (const Place& pl : places) add(pl.x, pl.y, m_texts[pl.item], colour, m_itemSet);
    add(m_colE, m_row3, m_texts[Audio], m_metaSourceKind == 2 ? kBlue : colour, m_itemSet);
    if (m_frameKnown) add(m_colA, m_row3, m_texts[FrameCounter], m_adjusted ? kAdjusted : kGrey, m_itemSet);
    m_pages.Draw(std::move(texts));
}

void CDVMetaPanel::CopyOut(uint8_t* dst, size_t capacity) const
{
    // CreateDrawingObjects sizes the pages from these same two members, so m_panelHeight must not
    // change afterwards if the copy is to match the image.
    m_pages.CopyOutBottomUp(dst, capacity, m_stride, m_panelHeight);
}

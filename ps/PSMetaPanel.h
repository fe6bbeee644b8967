#pragma once
// The metadata panel of the program-stream player: from each "Meta" sample (header and camera record)
// the recording date and time, the camera values or the GPS values, the frame's PTS and picture type
// and a label naming the date's source, laid out on a black panel of the panel height. Plain code over
// bytes and a QImage; the overlay filter CPSVideoMetaTrans feeds it, guards it and copies it out.
#include <QImage>
#include <QString>

#include <memory>

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "foundation/GlyphText.h"
#include "foundation/PanelPages.h"
#include "ps/PSAriTexts.h"
#include "ps/PSPacks.h"

namespace ps {

// The texts of one panel and where they go.
struct PanelTexts {
    QString label;
    QString timecode, userBits; // always placeholders: program streams carry neither
    QString time, date;
    QString shutter, iris, exposure, gain, focus, focusMode, whiteBalance, stabiliser;
    QString latitude, longitude, altitude, speed, direction;
    QString pts;
};

class CPSMetaPanel {
public:
    CPSMetaPanel();

    // ---- settings, written by the owner before streaming (then UpdateLayout)
    int32_t m_layoutWidth = 700;
    int32_t m_bufferWidth = 700;
    int32_t m_panelHeight = 100;
    int32_t m_dateFormat = 1;
    int32_t m_dropNotation = 0;
    bool m_frameNumberDisplay = false;
    bool m_gpsDecimal = false;
    bool m_gpsImperial = false;
    int32_t m_displayMode = 0; // 0 camera page, else GPS page
    // ---- date source
    int32_t m_kind = 2;
    bool m_found = true;
    int64_t m_baseFileTime = 0;
    ThmValues m_thm;
    void SetTimeShift(bool on, int32_t years, int32_t months, int32_t days, int32_t hours, int32_t minutes,
                      int32_t seconds);
    bool TimeShiftOn() const { return m_shiftOn; }

    // ---- layout
    void UpdateLayout();
    int32_t FontHeight() const { return m_fontHeight; }
    // Renders the glyph sets of a font height into the process's cache (nothing else is touched).
    static void WarmGlyphs(int32_t fontHeight);
    std::array<int32_t, 5> Columns() const { return m_cols; }
    std::array<int32_t, 3> Rows() const { return m_rows; }
    int32_t LabelX() const { return m_labelX; }
    // The buffer width the output type asks for; a change drops the drawing objects.
    void SetBufferWidth(int32_t width);

    // ---- per frame (streaming thread)
    // Takes the sample's header and record (kept only when its length is 247 and it lies in the sample).
    void StoreRecord(const MetaHeader& header, std::span<const uint8_t> sample);
    // Derives the date and time of the frame by the source kind, with the time shift.
    void DeriveDate(const MetaHeader& header);
    // The item texts of the current frame.
    PanelTexts FormatTexts() const;
    // Draws the texts; false when there is no bitmap to draw into (the frame then stays black).
    bool Draw(const PanelTexts& texts);
    // Copies the panel (bottom-up rows) into `dst`, at most `capacity` bytes.
    void CopyOut(uint8_t* dst, size_t capacity) const;

    const std::vector<uint8_t>& Record() const { return m_record; }
    const uint8_t* RecordOrNull() const { return m_record.size() == kAriRecordSize ? m_record.data() : nullptr; }
    const std::optional<RecordDate>& Date() const { return m_date; }
    int64_t FrameDuration() const { return m_frameDuration; }
    int64_t Pts() const { return m_pts; }
    int32_t PictureType() const { return m_pictureType; }
    // The panel drawn last (null before the first). A copy of it may be handed on: the next frame is drawn
    // on another image while something else holds this one (PanelPages.h).
    const QImage &Image() const { return m_pages.Image(); }
    const CPanelPages &Pages() const { return m_pages; }

private:
    bool Ensure();
    void PrepareGlyphs();
    void AddText(std::vector<CPanelPages::Text> &texts, int x, int y, const QString &text, uint32_t rgb,
                 bool label) const;

    bool m_shiftOn = false;
    int32_t m_shift[6] = {};
    std::vector<uint8_t> m_record;
    int64_t m_pts = 0;
    int32_t m_pictureType = 0;
    int64_t m_frameDuration = 333666;
    std::optional<RecordDate> m_date;

    int32_t m_fontHeight = 32;
    std::array<int32_t, 5> m_cols{};
    std::array<int32_t, 3> m_rows{};
    int32_t m_labelX = 0, m_labelY = 2;
    CPanelPages m_pages;
    bool m_ready = false; // m_pages made for the buffer width and panel height
    // Rendered on the user-interface thread by UpdateLayout; drawn from on the streaming thread.
    std::shared_ptr<const CGlyphSet> m_valueGlyphs, m_labelGlyphs;
    int32_t m_glyphHeight = 0; // the font height the sets were rendered for
    std::atomic<bool> m_glyphsMade{false}; // once sets were rendered
};

} // namespace ps

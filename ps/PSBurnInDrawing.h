#pragma once
// What the program-stream burn-in layer and transparent overlay share: the item table (mask bit, slot,
// default position, cell of the fixed grid), the two layouts (a six-row grid at the bottom of the 80 % or
// 90 % title-safe area, or free positions), the fonts and glyphs they draw with, the band of rows that
// can hold text, the frame's recording date and the text of every item. Configured on the user-interface
// thread; Prepare and the per-frame calls run on the drawing filter's streaming thread (glyphs the
// user-interface thread prepared are found in the cache).
#include <QString>
#include <array>
#include <memory>
#include <vector>

#include "foundation/BurnInItemDrawing.h"
#include "foundation/MetaStore.h"
#include "foundation/TimeFormatter.h"
#include "foundation/Timecode.h"
#include "ps/PSAriTexts.h"

class CImage;

namespace ps {

// Slots: the index of an item's position. The table's shared items (BurnInTableItem) come first, then
// the positions, the custom text and the logo.
enum BurnSlot : int {
    kSlotLatitude = kTableItemCount,
    kSlotLongitude,
    kSlotAltitude,
    kSlotSpeed,
    kSlotTrack,
    kSlotCustomText,
    kSlotLogo,
    kSlotCount,
};
inline constexpr int kBurnItemCount = kSlotCustomText; // the metadata items, slots 0 to 18

struct BurnItemInfo {
    int maskBit;
    int defaultX, defaultY; // percent
    int row, column;        // cell of the fixed grid; row 0 is the lowest
};
extern const std::array<BurnItemInfo, kBurnItemCount> kBurnItems; // by slot
inline constexpr int kCustomTextDefaultX = 5, kCustomTextDefaultY = 90, kLogoDefaultX = 10, kLogoDefaultY = 10;
inline constexpr int kOutlineOffset = 2;

// What one frame's texts read.
struct BurnFrame {
    const uint8_t* record = nullptr; // the 247-byte camera record, or null
    int pictureType = 0;
    bool hasDate = false;
    RecordDate date;
    bool streamDate = false; // the date is the record's (its zone offset reaches custom formats)
    int64_t progress = 0;    // the frame index the progress shows
    FrameRateCode rateCode = 4;
};

// The settings the texts read.
struct BurnTextSettings : BurnInTextFormats {
    BurnTextSettings() { sourceKind = 4; }
    bool decimalGps = false, imperial = false;
    ThmValues thm;
    TextUse use = TextUse::Layer; // Layer or Alpha
};

// The text of the item in `slot` (0 to 18) for the frame; empty when it has none.
QString BurnItemText(int slot, const BurnFrame& f, const BurnTextSettings& s, CTimeFormatter& formatter);
// The frame's recording date by source: 4 and 6 the side-file date plus the frame's 90 kHz offset, 7 and
// 8 the same from universal to local time, any other the record's packed date (none without a record);
// then the time shift, when on.
bool BurnFrameDate(int32_t sourceKind, int64_t sideFileTime, int64_t offset90k, const uint8_t* record,
                   bool shiftOn, const int32_t (&shift)[6], RecordDate* date);

class CPSBurnInDrawing : public CBurnInItemDrawing<BurnTextSettings, kBurnItemCount> {
public:
    CPSBurnInDrawing();
    ~CPSBurnInDrawing();

    // ---- layout
    // Fonts, positions and the band for frames of W x H with pixels x : y. A fixed layout switches the
    // custom text and formats off first. False when no font can be had.
    bool Prepare(int width, int height, PixelAspect aspect, bool withLogo);
    int TitleSafeWidth() const { return m_safeWidth; }
    const std::array<int, 6>& Rows() const { return m_rows; }   // fixed layout, r0 the lowest
    const std::array<int, 3>& BaseRows() const { return m_base; } // advanced layout, b0 the lowest
    int SlotX(int slot) const { return m_x[size_t(slot)]; }
    int SlotY(int slot) const { return m_y[size_t(slot)]; }
    bool ItemOn(int slot) const { return slot < kBurnItemCount && itemOn[size_t(slot)]; }
    // Moves every position by (-dx, -dy) (the overlay's crop).
    void Offset(int dx, int dy);
    const CImage* DrawnLogo() const;

    // ---- one frame
    void FormatItems(const BurnFrame& frame);
    void SetText(int slot, const QString& t) { m_texts[size_t(slot)] = t; }

private:
    int m_safeWidth = 0;
    std::array<int, 6> m_rows{};
    std::array<int, 3> m_base{};
};

} // namespace ps

#pragma once
// The items the HDV burn-in layer and transparent overlay draw, and their texts: the item table (mask
// bit, position index, default position, cell of the fixed grid), the frame's recording date and time
// with their last valid values, and the text of every item from the frame's packs. Pure functions of
// the packs and the settings, apart from the shutter cache and the formatter each filter owns.
#include <QString>
#include <array>
#include <cstdint>

#include "foundation/BurnInSettings.h"
#include "foundation/Timecode.h"
#include "hdv/HdvCameraValues.h"
#include "hdv/M2TMetaStore.h"

class CTimeFormatter;

namespace hdv {

// Position indices of the custom text and the logo, after the table's items (BurnInTableItem).
enum BurnInItem : int { kItemCustomText = kTableItemCount, kItemLogo, kItemSlots };
constexpr int kItemCount = kTableItemCount; // the metadata items, indices 0 to 13

struct BurnInItemInfo {
    int maskBit;
    int defaultX, defaultY; // percent
    int row, column;        // cell of the fixed grid
};
// By position index 0 to 13.
extern const std::array<BurnInItemInfo, kItemCount> kBurnInItems;
// Default positions of the custom text (14) and the logo (15).
constexpr int kCustomTextDefaultX = 5, kCustomTextDefaultY = 90, kLogoDefaultX = 10, kLogoDefaultY = 10;

// The packs one frame's texts read (null: absent) and its per-frame values.
struct FramePacks {
    Pack timecode = nullptr, userBits = nullptr, recDate = nullptr, recTime = nullptr;
    Pack camera1 = nullptr, camera2 = nullptr, shutter = nullptr;
    ::FrameRateCode rateCode = 0;
    int pictureType = 0;
};

// The packs of a store record: the camera packs of the list its frame pack selected, else the common ones.
FramePacks FramePacksOf(const M2TMetaRecord& r);
// The line period of the shutter text by frame-rate code and a short 1080 pack list.
double LinePeriodOf(int32_t rateCode, bool shortAux);

// The frame's recording date and time and the last valid ones (which stand in for invalid ones).
struct FrameDateTime {
    CivilDateTime value{{2000, 1, 1}, {0, 0, 0}};
    bool dateValid = false, timeValid = false;
    CivilDate lastDate{2000, 1, 1};
    CivilClock lastTime{0, 0, 0};

    // From the packs (kind 2).
    void FromPacks(Pack recDate, Pack recTime, int32_t centuryThreshold);
    // From a file time (100 ns since 1601, UTC), in local time; both count as valid.
    void FromFileTime(int64_t fileTime);
    // Adds the six offsets with zone-free calendar arithmetic.
    void Shift(const int32_t offsets[6]);
};

// What every text reads besides the packs.
using BurnInTextSettings = BurnInTextFormats;

// "%d%d:%d%d:%d%d:%d%d" of the pack digits (";" forms for FrameRateCode 4), empty when absent.
QString BurnInTimecodeText(const FramePacks& p, const BurnInTextSettings& s);
QString BurnInUserBitsText(const FramePacks& p, const BurnInTextSettings& s);
// The running file progress of a frame count: "%11d" in frame-number mode, else a time code. The
// drop-frame forms are used for the codes in dropCodes (the layer: 4 and 0; the overlay: 4 and 8); a
// code of 0 counts as 29.97 drop-frame.
QString BurnInProgressText(int64_t frame, ::FrameRateCode rate, const BurnInTextSettings& s, bool overlay);
// The progress of a still frame from the first 64 bits of its record (a 90 kHz time): nullopt-like empty
// flag when both halves are all ones (the text then stays as it was).
bool StillProgressText(uint64_t first8, QString* text);
// "I", "B", "P" (and "E" for type 5 in the overlay); empty otherwise.
QString BurnInFrameTypeText(int pictureType, bool overlay);
QString BurnInShutterText(const FramePacks& p, const BurnInTextSettings& s, CShutterCache& cache, double linePeriod);
QString BurnInCameraText(BurnInTableItem item, const FramePacks& p, const BurnInTextSettings& s);
// The recording date and time texts. Custom templates go through the formatter (kind 2 needs both packs
// valid and sets the formatter's UTC offset from the date pack's time zone first).
QString BurnInRecDateText(const FramePacks& p, const FrameDateTime& d, const BurnInTextSettings& s,
                          CTimeFormatter& formatter);
QString BurnInRecTimeText(const FramePacks& p, const FrameDateTime& d, const BurnInTextSettings& s,
                          CTimeFormatter& formatter);
// The UTC offset in minutes of a recording-date pack's time-zone byte; false when it has none.
bool RecDateUtcOffset(Pack recDate, int* minutes);

} // namespace hdv

#pragma once
// The camera items of an AVCHD picture as text: which MDPM tags and bits each item comes from and the
// exact text it becomes. The item functions are shared by the player's panel and the burn-in filters;
// CAVCMetaItems is one filter's burn-in settings with the per-frame values, and formats every enabled item.
// Numbers are printed in the C locale, whatever the process locale says.
#include <QString>

#include <array>
#include <cstdint>
#include <optional>

#include "avchd/AVCMetaRecords.h"
#include "foundation/BurnInSettings.h"
#include "foundation/TimeFormatter.h"
#include "foundation/Timecode.h"

// Bit numbers of the burn-in item mask (and indexes of the items' texts).
enum BurnInItem : int {
    ItemTimecode = 0,
    ItemUserBits = 1,
    ItemFileProgress = 2,
    ItemFrameType = 3,
    ItemRecTime = 4,
    ItemRecDate = 5,
    ItemShutter = 6,
    ItemIris = 7,
    ItemStabiliser = 8,
    ItemGain = 9,
    ItemExposureMode = 10,
    ItemWhiteBalance = 12,
    ItemFocusMode = 13,
    ItemFocusDistance = 14,
    ItemLatitude = 19,
    ItemLongitude = 20,
    ItemAltitude = 21,
    ItemSpeed = 22,
    ItemTrack = 23,
    ItemCount = 24
};
// Bits 0 to 10 and 12 to 14: what a new filter shows until its graph sets the mask.
constexpr uint32_t kDefaultBurnItems = 0x77FF;

// The values a frame duration (100 ns) gives.
struct AVCFrameRate {
    FrameRateCode code = 0;
    bool dropFrame = false;
    int shutterSystem = 4; // 2: the 50 Hz family, 4: the 60 Hz family
    double scanLine = 0.000029546;
};
enum class AVCItemVariant { Layer, Alpha };
// By the burn-in table: SD is a frame height of at most 700 lines.
AVCFrameRate AVCFrameRateOf(int64_t duration, int height, AVCItemVariant variant);

// Last raw shutter value and its speed, so the list is searched only when the value changes.
struct ShutterCache {
    uint32_t raw = 0x7FFF;
    uint32_t speed = 0;
};

// How a latitude or longitude is printed without decimals: "%2.1f" seconds in burned text, two
// integer digits ("%04.1f") on the player's panel.
enum class GpsSecondsStyle { Burned, Panel };

// The F-number times ten of an MDPM iris code 0 to 60 (0 for other codes).
int AVCIrisTenths(int code);

// ---- The items (empty text when the item has no value; the caller decides what the kind allows) ----
QString FormatAVCTimecode(const MdpmTagTable& t, bool dropFrameRate, int dropNotation);
QString FormatAVCUserBits(const MdpmTagTable& t);
QString FormatAVCFrameType(int pictureType);
QString FormatAVCShutter(const MdpmTagTable& t, const AVCFrameRate& rate, ShutterCache& cache);
QString FormatAVCIris(const MdpmTagTable& t);
QString FormatAVCStabiliser(const MdpmTagTable& t);
QString FormatAVCGain(const MdpmTagTable& t);
QString FormatAVCExposureMode(const MdpmTagTable& t);
QString FormatAVCWhiteBalance(const MdpmTagTable& t);
QString FormatAVCFocusMode(const MdpmTagTable& t);
QString FormatAVCFocusDistance(const MdpmTagTable& t);
// True when tag 0xB0 says version 2.2.
bool AVCGpsValid(const MdpmTagTable& t);
// Latitude (tags 0xB1 to 0xB4) or longitude (0xB5 to 0xB8); *value gets the signed decimal degrees.
QString FormatAVCLatitude(const MdpmTagTable& t, bool decimal, GpsSecondsStyle style, float* value = nullptr);
QString FormatAVCLongitude(const MdpmTagTable& t, bool decimal, GpsSecondsStyle style, float* value = nullptr);
QString FormatAVCAltitude(const MdpmTagTable& t, bool imperial);
QString FormatAVCSpeed(const MdpmTagTable& t, bool imperial);
QString FormatAVCTrack(const MdpmTagTable& t);
// "%02d:%02d:%02d.%03d" of a 33-bit PTS (rounded to the millisecond, hours modulo 24).
QString FormatPtsTime(uint64_t pts);

// The recording date and time of the entries of tags 0x18 and 0x19 (BCD, masked as cameras write it).
struct AVCRecDate {
    uint16_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};
// False (date untouched) unless both tags are present.
bool DecodeAVCRecDate(const MdpmTagTable& t, AVCRecDate& date);
// The camera's time zone in minutes east of UTC from tag 0x18; nullopt when the tag is absent or
// says that no zone is given (bits 1 to 4 all set).
std::optional<int> AVCCameraTimeZone(const MdpmTagTable& t);
// Adds the six offsets field by field and carries overflowing fields into larger ones, on a calendar
// without time zones (no daylight-saving rule can move the result).
AVCRecDate ShiftAVCRecDate(const AVCRecDate& date, const std::array<int32_t, 6>& shift);
// A FILETIME value (100 ns since 1601) as a calendar date: as it stands, or converted from UTC to the
// computer's local time.
AVCRecDate AVCRecDateFromFileTime(int64_t fileTime, bool utcToLocal);

// What the date, time and position texts read besides the shared formats.
struct AVCTextFormats : BurnInTextFormats {
    bool gpsDecimal = false, gpsImperial = false;
};

// Every item bit's default place in the free layout (bits that name no item stay at 0 %, 0 %).
struct AVCItemPlace {
    int maskBit, defaultX, defaultY;
};
extern const std::array<AVCItemPlace, ItemCount> kAVCItemPlaces;

// The burn-in layer's and overlay's settings: the slots are the item bits, then the custom text's and the
// logo's.
using AVCBurnInSettings = BurnInSettings<AVCTextFormats, ItemCount>;

// One burn-in filter's settings and item texts.
class CAVCMetaItems : public AVCBurnInSettings {
public:
    explicit CAVCMetaItems(AVCItemVariant variant);

    // ---- settings, written by the owning graph before streaming
    void SetMetaSource(int32_t kind, uint64_t baseTime)
    {
        text.sourceKind = kind;
        m_baseTime = int64_t(baseTime);
    }
    void SetItemOptions(int32_t dateFormat, int32_t dropNotation, bool gpsDecimal, bool gpsImperial)
    {
        text.dateFormat = dateFormat;
        text.dropNotation = dropNotation;
        text.gpsDecimal = gpsDecimal;
        text.gpsImperial = gpsImperial;
    }
    // Bit k set when item bit k is selected.
    uint32_t ItemMask() const;
    // The characters beyond Latin-1 to render glyphs for: only the free layout draws the custom text and
    // the custom formats.
    QString GlyphCharacters() const { return advanced ? ExtraCharacters() : QString(); }

    int64_t m_baseTime = 0;           // FILETIME of kinds 5, 7 and 8
    int64_t m_configuredDuration = 0; // the alpha filter's frame duration; the layer's still frames

    // ---- one frame
    // Works out the frame-rate values, the recording date and every enabled item from the frame's
    // entries. start: the frame's start time (100 ns); duration: its length; pts: for the still-frame path.
    void FormatItems(const MdpmTagTable& entries, int pictureType, int64_t start, int64_t duration, int height,
                     std::optional<uint64_t> stillPts = std::nullopt);

    const QString& Text(int item) const { return m_texts[size_t(item)]; }
    const QString& CustomText() const { return m_customTextOut; }
    uint64_t FrameCounter() const { return m_counter; }
    const AVCRecDate& RecDate() const { return m_date; }
    bool GpsValid() const { return m_gpsValid; }
    void ResetCounter() { m_counter = 0; }
    // The burn-in filters count every sample they receive, drawn or not: the next frame's number.
    void SetFrameCounter(uint64_t counter) { m_counter = counter; }
    // A still picture shows the date and time it was given, whatever its source kind.
    void SetStillDate(const AVCRecDate& date)
    {
        m_stillDate = date;
        m_hasStillDate = true;
    }

    // The item formatters on the current frame's values (each writes its text).
    void FormatTimecode();
    void FormatUserBits();
    void FormatFileProgress();
    void FormatFrameType();
    void FormatRecTime();
    void FormatRecDate();
    void FormatShutter();
    void FormatIris();
    void FormatStabiliser();
    void FormatGain();
    void FormatExposureMode();
    void FormatWhiteBalance();
    void FormatFocusMode();
    void FormatFocusDistance();
    void FormatLatitude();
    void FormatLongitude();
    void FormatAltitude();
    void FormatSpeed();
    void FormatTrack();

private:
    bool Camera() const { return text.sourceKind == 2; }
    bool Enabled(int item) const { return itemOn[size_t(item)]; }
    void ResolveDate(int64_t start);
    QString CustomFormat(const QString& format);
    void SetCameraZone();

    AVCItemVariant m_variant;
    const MdpmTagTable* m_entries = nullptr;
    int m_pictureType = 15;
    AVCFrameRate m_rate;
    std::optional<uint64_t> m_stillPts;
    uint64_t m_counter = 0;
    bool m_firstFrame = true;
    AVCRecDate m_date;
    bool m_dateValid = false;
    AVCRecDate m_stillDate;
    bool m_hasStillDate = false;
    bool m_gpsValid = false;
    ShutterCache m_shutter;
    std::array<QString, ItemCount> m_texts;
    QString m_customTextOut;
};

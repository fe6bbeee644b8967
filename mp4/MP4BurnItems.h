#pragma once
// What the MP4 burn-in (layer) and transparent-overlay (alpha) filters draw: their drawing options, the
// setters the jobs fill them through, the recording date and time of a frame and the text of every item.
// Each filter keeps its own copy; the setters run on the owner's thread before the graph runs.
#include <QString>
#include <array>
#include <cstdint>

#include "foundation/TimeFormatter.h"
#include "foundation/Timecode.h"
#include "mp4/MP4MetaSample.h"
#include "mp4/MP4PanelItems.h"

class CImage;

// Bit numbers of the item mask (the "BurnItem" setting). Bits 11, 15 and 16 to 18 name no MP4 item.
enum MP4BurnItemBit : int {
    kMP4ItemTimecode = 0,
    kMP4ItemUserBits = 1,
    kMP4ItemProgress = 2,
    kMP4ItemFrameType = 3,
    kMP4ItemRecTime = 4,
    kMP4ItemRecDate = 5,
    kMP4ItemShutter = 6,
    kMP4ItemIris = 7,
    kMP4ItemStabilizer = 8,
    kMP4ItemGain = 9,
    kMP4ItemExposure = 10,
    kMP4ItemWhiteBalance = 12,
    kMP4ItemFocusMode = 13,
    kMP4ItemFocusDistance = 14,
    kMP4ItemLatitude = 19,
    kMP4ItemLongitude = 20,
    kMP4ItemAltitude = 21,
    kMP4ItemSpeed = 22,
    kMP4ItemTrack = 23,
};
constexpr int kMP4ItemBits = 24;

// Which filter an option set belongs to: they differ in the transparency they keep, in how the frame
// duration is computed and in one word of the white-balance table.
enum class MP4DrawTarget { Layer, Alpha };

// X and Y percent: X from the frame's left edge to the item's left edge, Y from the bottom edge to the
// item's lower edge.
struct MP4ItemPosition {
    int32_t x = 0;
    int32_t y = 0;
};

// Byte 2k is X and byte 2k+1 is Y of item bit k.
using MP4ItemPositionTable = std::array<uint8_t, 2 * kMP4ItemBits>;

// The position table the program starts with (advanced layout).
MP4ItemPositionTable DefaultMP4ItemPositions();

// The FrameRateCode of a nominal frame duration (100 ns); 0 for a rate without a timecode.
FrameRateCode MP4FrameRateCode(int64_t duration);

struct MP4DrawingOptions {
    explicit MP4DrawingOptions(MP4DrawTarget target);

    MP4DrawTarget target;

    uint32_t sceneOn = 0;
    uint32_t sceneLength = 5; // in frames once SetFrameRate has run with N given in seconds
    uint32_t sceneInFrames = 0;
    uint32_t textLevel = 235;
    uint32_t outlineLevel = 0;
    uint32_t transparency = 0; // layer: percent of the picture showing through; alpha: opacity 0..255
    bool box = false;
    int32_t layoutMode = 2; // 0 advanced, 1 fixed 80 %, 2 fixed 90 %
    bool area43 = false;
    std::array<bool, kMP4ItemBits> items{};
    bool progressAsFrameNumber = false;
    std::array<MP4ItemPosition, kMP4ItemBits> positions{};
    QString fontFace = QStringLiteral("Courier New");
    int32_t fontSize = 50; // thousandths of the frame height
    int32_t fontStyle = 1; // bit 0 bold, bit 1 italic
    bool customTextOn = false;
    QString customText;
    MP4ItemPosition customTextPosition{5, 90};
    FileNameParts inputParts;
    CImage* logo = nullptr;       // the job's, not owned
    MP4ItemPosition logoPosition{10, 10};
    int32_t logoHeight = 100; // thousandths of the frame height, 0 the image's own size
    int32_t logoTransparency = 0;
    bool customDateOn = false;
    QString dateTemplate;
    bool customTimeOn = false;
    QString timeTemplate;
    CTimeFormatter formatter;
    bool rightToLeft = false;
    bool timeShiftOn = false;
    std::array<int32_t, 6> shift{}; // years, months, days, hours, minutes, seconds
    int32_t dateSource = 0;         // MetaSourceKind; 3, 6, 7 and 8 give a date
    uint64_t baseTime = 0;          // FILETIME of the movie's start
    MP4ExifValues exif{0, 0, 0, 0, 0, 0, 0, 0};
    int32_t dateOrder = 1;
    int32_t dropNotation = 0;
    bool gpsDecimal = false;
    bool gpsImperial = false;
    int64_t frameDuration; // nominal, 100 ns
    bool everySecondFrame = false;

    void SetSceneDisplay(uint32_t enable, uint32_t length, uint32_t inFrames);
    // The frame lasts numerator / denominator seconds; N in seconds becomes frames here, so call once,
    // after SetSceneDisplay.
    void SetFrameRate(int32_t numerator, int32_t denominator, bool everySecond = false);
    void SetTextLevels(uint32_t text, uint32_t outline, uint32_t transparencyPercent, bool boxOn);
    void SetFieldLayout(int32_t mode, const MP4ItemPositionTable& table, bool area43On);
    void SetFieldMask(uint32_t mask, bool progressFrameNumber);
    void SetCustomText(const QString& inputPath, bool enable, uint16_t position, const QString& text);
    void SetFont(const QString& face, int32_t size, int32_t style);
    void SetLogoImage(CImage* image, uint16_t position, int32_t height, int32_t transparencyPercent);
    void SetDateFormat(const QString& templ);
    void SetTimeFormat(const QString& templ);
    void SetLocale(LCID lcid);
    void SetExifValues(float exposureTime, float fNumber, int32_t exposureMode, int32_t exposureProgram,
                       int32_t gainControl, float subjectDistance, int32_t whiteBalance, int32_t lightSource);
    void SetTimeShift(bool enable, int32_t years, int32_t months, int32_t days, int32_t hours, int32_t minutes,
                      int32_t seconds);

    bool FixedLayout() const { return layoutMode != 0; }
    int32_t TitleSafePercent() const { return layoutMode == 1 ? 80 : 90; }
    bool ItemOn(int bit) const { return bit >= 0 && bit < kMP4ItemBits && items[size_t(bit)]; }
    // The fixed layouts draw no custom date, time or text; permanent for the filter.
    void UseFixedLayout();

    // Whether the date source gives a recording date and time.
    bool Dated() const;
    // The recording date and time of a frame from its record's time in the movie (100 ns), as the panel and
    // the export date it: a movie whose video starts after an empty edit dates its first frame that much
    // after the base time. False, with a zero date, when the source gives none.
    bool RecordingTime(int64_t recordTime, MP4DateTime* out) const;
};

// The texts of one drawn frame, by item bit, and the custom text.
struct MP4ItemTexts {
    std::array<QString, kMP4ItemBits> item;
    QString custom;
};

// The texts of the .THM side file's camera values, each empty when its value is missing. Without a white
// balance (and no light source) the alpha filter shows dashes, the others nothing.
struct MP4CameraTexts {
    QString shutter, iris, focus, gain, exposure, whiteBalance;
};
MP4CameraTexts FormatMP4CameraTexts(const MP4ExifValues& v, bool dashesWithoutWhiteBalance);

// The file-progress text of frame n at a nominal duration and its FrameRateCode.
QString MP4ProgressText(const MP4DrawingOptions& o, int64_t n, FrameRateCode code, int64_t duration);

// Formats every enabled item. sample is the frame's record (null when there is none: no frame type, no
// GPS); rec the frame's recording time (used only when the source is dated); n the progress count.
MP4ItemTexts FormatMP4Items(const MP4DrawingOptions& o, const MP4MetaSample* sample, const MP4DateTime& rec,
                            int64_t n, FrameRateCode code, int64_t duration);

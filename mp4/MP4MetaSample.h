#pragma once
// The per-frame camera record of the demultiplexer's "Meta" pin: its 80-byte sample layout, the 88-byte
// form the jobs store, the picture-type sniffers of the three video codings, and the reordering that turns
// records made in decode order into records in presentation order. Plain code over bytes.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <span>

#include "platform/Types.h"

class CMP4Movie;
class CMP4Track;

// Picture types of a record: 0 I, 1 P, 2 B, 3 S (MPEG-4 Part 2 sprite), 255 unknown; H.264 pictures typed
// by an access unit delimiter carry its primary_pic_type 0 to 7.
enum MP4FrameType : int32_t {
    MP4_FRAME_I = 0,
    MP4_FRAME_P = 1,
    MP4_FRAME_B = 2,
    MP4_FRAME_S = 3,
    MP4_FRAME_UNKNOWN = 255,
};

constexpr size_t kMP4MetaSampleSize = 80;
constexpr size_t kMP4MetaRecordSize = 88;

// One "Meta" sample, decoded. A GPS value means something only when gpsPresent and its own flag are set.
struct MP4MetaSample {
    int64_t frameNumber = 0; // presentation-order index of the video frame
    int64_t frameTime = 0;   // the frame's presentation time in the movie, 100 ns
    int32_t frameType = MP4_FRAME_UNKNOWN;
    uint8_t gpsPresent = 0;
    uint8_t fixedPosition = 0; // 1: the movie's one location, 0: the NMEA track
    uint8_t latitudeValid = 0;
    uint8_t longitudeValid = 0;
    uint8_t altitudeValid = 0;
    uint8_t courseValid = 0;
    uint8_t speedValid = 0;
    uint8_t timeValid = 0;
    uint8_t dateValid = 0;
    float latitude = 0;  // arc-seconds, north positive
    float longitude = 0; // arc-seconds, east positive
    float altitude = 0;  // metres
    float course = 0;    // degrees true
    float speed = 0;     // knots
    int32_t gpsHour = 0;
    int32_t gpsMinute = 0;
    float gpsSeconds = 0;
    int32_t gpsYear = 0;
    int32_t gpsMonth = 0;
    int32_t gpsDay = 0;
};

// The 80 little-endian bytes of a sample (the unused bytes are written as 0).
void EncodeMP4MetaSample(const MP4MetaSample &sample, uint8_t *out);
// Reads a sample from its bytes; bytes missing at the end read as 0.
MP4MetaSample DecodeMP4MetaSample(std::span<const uint8_t> bytes);

// The stored form of a record: the "Meta" sample's start time, then the 80 sample bytes.
struct MP4MetaRecord {
    REFERENCE_TIME startTime;
    uint8_t sample[kMP4MetaSampleSize];
};
static_assert(sizeof(MP4MetaRecord) == kMP4MetaRecordSize);

// The picture type of one video sample. H.264 is read as start-code units when the data begins with a start
// code, else as units with lengthSize-byte length prefixes (4 when 0 is given).
int32_t GetH264FrameType(const uint8_t *data, int32_t length, int32_t lengthSize);
int32_t GetMpeg4FrameType(const uint8_t *data, int32_t length);
int32_t GetMpeg2FrameType(const uint8_t *data, int32_t length);

// The GPS part of a record of the frame presented at frameTime: the fix of the NMEA track's sample at that
// time when there is a track, else the movie's fixed location. Used by one thread (the track's time table
// keeps a cursor).
void FillMetaGps(CMP4Movie *movie, CMP4Track *nmeaTrack, int64_t frameTime, MP4MetaSample &sample);

// A record on its way from the video pin's thread to the "Meta" pin's thread.
struct MP4MetaItem {
    bool end = false; // the end-of-stream marker (nothing else is set)
    REFERENCE_TIME start = 0;
    REFERENCE_TIME stop = 0;
    bool syncPoint = false;
    bool preroll = false;
    bool discontinuity = false;
    MP4MetaSample sample;
};

// The records of one stream between the video thread, which makes them in decode order, and the queue from
// which they are delivered in presentation order. The video thread alone calls Add and End; the caller
// guards the queue it passes.
class CMP4MetaReorder
{
public:
    using Queue = std::deque<std::unique_ptr<MP4MetaItem>>;

    // Starts a new group at the key (after a discontinuity): drops what the map holds.
    void Restart(int64_t key);
    // True when the key closes the group held (a newer key than any so far).
    bool Closes(int64_t key) const { return key > m_lastKey; }
    void SetLastKey(int64_t key) { m_lastKey = key; }
    int64_t LastKey() const { return m_lastKey; }
    // Puts the item under its key; false (the item stays the caller's) when the key is already there.
    bool Insert(int64_t key, std::unique_ptr<MP4MetaItem> &item);
    // Moves the held group to the back of the queue in key order, numbering its frames from the frame
    // number of the group's newest record (the reference picture, first in decode order) and giving its
    // sync and discontinuity flags to the first record.
    void FlushInto(Queue &queue);
    // Adds the end marker after the last key and flushes.
    void EndInto(Queue &queue);
    void Clear() { m_map.clear(); }
    size_t Held() const { return m_map.size(); }

private:
    std::map<int64_t, std::unique_ptr<MP4MetaItem>> m_map;
    int64_t m_lastKey = INT64_MIN;
};

#pragma once
// The parsed form of one MP4 or MOV file: movie header, usable tracks and the camera metadata of the movie.
// Built once, read-only afterwards (only the time tables' cursors move).
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mp4/Atom.h"
#include "mp4/SampleFormat.h"
#include "mp4/SampleTables.h"

class CMP4Movie;

// Camera metadata of the movie. Texts are bytes as stored (empty = none).
struct MP4MovieInfo {
    std::string make;
    std::string model;
    std::string software;
    int64_t recordingDate = 0;  // seconds since 1904-01-01 of the camera's wall clock, 0 = none
    int32_t zoneOffset = -1500; // minutes east of UTC, -1500 = unknown
    int32_t locationCount = 0;  // 0 none, 2 latitude and longitude, 3 with altitude
    float latitude = 0.0f;      // arc-seconds, north positive
    float longitude = 0.0f;     // arc-seconds, east positive
    float altitude = 0.0f;      // metres
};

// One GPS fix of an NMEA text sample; each value is meaningful only when its flag is set.
struct NmeaFix {
    bool hasLatitude = false;
    float latitude = 0; // arc-seconds, north positive
    bool hasLongitude = false;
    float longitude = 0; // arc-seconds, east positive
    bool hasAltitude = false;
    float altitude = 0; // metres above mean sea level
    bool hasCourse = false;
    float course = 0; // degrees true
    bool hasSpeed = false;
    float speed = 0; // knots
    bool hasTime = false;
    int32_t hours = 0, minutes = 0;
    float seconds = 0; // UTC
    bool hasDate = false;
    int32_t year = 0, month = 0, day = 0;
};

class CMP4Track
{
public:
    CMP4Track(int32_t index, Atom *trackBox, CMP4Movie *movie);

    bool IsValid() const { return m_trackBox != nullptr; }
    int32_t Kind() const { return m_format ? m_format->kind : MP4_KIND_NONE; }
    bool IsVideo() const { return IsVideoKind(Kind()); }
    bool IsAudio() const { return IsAudioKind(Kind()); }
    HRESULT ReadSampleData(int32_t sampleIndex, uint8_t *buffer, int32_t length);

    bool IsNmeaTrack();
    HRESULT ParseNmeaSample(int32_t sampleIndex, NmeaFix *fix);

    Atom *GetTrackBox() const { return m_trackBox; }
    CMP4Movie *GetMovie() const { return m_movie; }
    const std::string &GetName() const { return m_name; }
    int32_t GetIndex() const { return m_index; }
    int32_t GetMediaTimeScale() const { return m_mediaTimeScale; }
    Atom *GetSampleTableBox() const { return m_stbl; }
    CMP4SampleFormat *GetFormat() const { return m_format.get(); }
    CMP4SampleTable *GetSampleTable() const { return m_sampleTable.get(); }
    CMP4SyncSampleTable *GetSyncTable() const { return m_syncTable.get(); }
    CMP4SampleTimeTable *GetTimeTable() const { return m_timeTable.get(); }
    bool HasPcmFrames() const { return m_pcmFrames; }
    // The largest sample size, but no more than the file holds: what a buffer for one sample needs.
    int32_t GetBufferSampleSize() const;
    int32_t GetRotation() const { return m_rotation; }
    // Where the edit list starts showing the track's media, in 100 ns: sample times less this are the
    // times the frames are presented at in the movie (a B-picture stream's reorder delay edited out).
    int64_t GetEditMediaTime() const { return m_editMediaTime; }
    // Whether the edit list shows the frame presented at a time of the time table (100 ns, start offset
    // included): a clip cut without re-encoding keeps the pictures before its cut, only to decode the
    // first one shown, and players leave them out; so do the program's views of the movie.
    bool IsShownTime(int64_t time) const { return time >= m_shownFrom && time < m_shownUntil; }
    // Where the edit list stops showing the track (time-table time, 100 ns); INT64_MAX when it shows all.
    int64_t GetShownUntil() const { return m_shownUntil; }
    // Where it starts showing it; INT64_MIN when it shows it from its first sample.
    int64_t GetShownFrom() const { return m_shownFrom; }
    // The samples the edit list shows, from one pass over the time table (the caller's thread must be
    // the only one using the table) when it can leave any out. first and end, the earliest time shown and
    // the latest end of a shown sample, are set only when some sample is left out and one is shown.
    struct ShownSamples {
        int32_t count = 0;
        int32_t hiddenBefore = 0;             // left out for coming before the edit's start
        int32_t hiddenAfter = 0;              // left out for coming at or after its end
        int32_t lastHiddenBefore = -1;        // the last such sample (decode order)
        int32_t firstHiddenAfter = INT32_MAX; // the first such sample (decode order)
        int64_t first = 0;
        int64_t end = 0;
    };
    ShownSamples CountShownSamples();

private:
    bool ParseMedia(Atom *mdia, int64_t startOffset);

    Atom *m_trackBox = nullptr;
    CMP4Movie *m_movie;
    std::string m_name;
    int32_t m_index;
    int32_t m_mediaTimeScale = 0;
    Atom *m_stbl = nullptr;
    std::shared_ptr<CMP4SampleFormat> m_format;
    std::shared_ptr<CMP4SampleTable> m_sampleTable;
    std::shared_ptr<CMP4SyncSampleTable> m_syncTable;
    std::shared_ptr<CMP4SampleTimeTable> m_timeTable;
    bool m_pcmFrames = false;
    int32_t m_rotation = 0;
    int64_t m_editMediaTime = 0;
    int64_t m_shownFrom = INT64_MIN;
    int64_t m_shownUntil = INT64_MAX;
};

class CMP4Movie
{
public:
    explicit CMP4Movie(std::shared_ptr<Atom> root);
    ~CMP4Movie();

    // Reads the file at a file offset; the only path by which sample data is read.
    HRESULT ReadAt(int64_t offset, uint8_t *buffer, int32_t length);
    // FILETIME of the recording, 0 when unknown.
    uint64_t GetCreationFileTime() const;

    // Metadata parsers of the movie's boxes; they only fill info.
    void ParseUserData(Atom *udta);
    void ParseMetaBox(Atom *meta);
    void ParseUuidBox(Atom *uuid);

    Atom *GetRoot() const { return m_root.get(); }
    const std::vector<std::shared_ptr<CMP4Track>> &Tracks() const { return m_tracks; }
    int32_t timeScale = 0;
    int64_t duration = 0;
    int64_t durationRefTime = 0;
    int64_t creationTime = 0;
    int64_t modificationTime = 0;
    MP4MovieInfo info;

private:
    std::shared_ptr<Atom> m_root;
    std::vector<std::shared_ptr<CMP4Track>> m_tracks;
};

// Camera metadata helpers.
void ParseIso8601DateTime(CMP4Movie *movie, const std::string &text);
// An ISO 6709 position in arc-seconds (and metres): 2 or 3 components, or 0, writing nothing, when the text is
// not a supported form or not a position on the earth.
int32_t ParseIso6709Location(const std::string &text, float *latitude, float *longitude, float *altitude);
// The UTF-8 text of the 'ilst' item of a 1-based key index; false when there is none.
bool ReadIlstText(Atom *ilst, uint32_t keyIndex, std::string *text);

// DV pack helpers.
struct DvFrameProperties {
    int32_t dropFrame = 1;
    int32_t zoneOffset = 1500; // minutes, 1500 = unknown
    int32_t wide = -1;         // 16:9 flag
    int32_t sampleRate = -1;   // 100 Hz units
    int32_t quantization = -1; // bits
    int32_t locked = -1;
};
// Fills the DVINFO words from a frame's packs; true when an AAUX source pack was found in the first half.
bool ExtractDvInfo(const uint8_t *frame, int32_t sequenceCount, std::array<uint32_t, 8> *info);
void ProbeDvFrame(const uint8_t *frame, int32_t size, DvFrameProperties *props);

namespace mp4
{
// Copies the text from position up to the next ',' (or the end) into buffer, at most bufferSize - 1
// characters, always terminated; returns the position after the comma, the terminating zero when the text
// ended, or where the buffer filled up; nullptr when position is already at the terminating zero.
const char *NextCommaToken(const char *position, int32_t bufferSize, char *buffer);

// The numeric fields of NMEA sentences, each with exactly the result of the C library's scanf format it
// names in the C locale (plain decimal fields are parsed here, anything else by the library); true when
// every conversion of the format succeeded.
bool ScanNmeaTime(const char *field, int32_t *hours, int32_t *minutes, float *seconds);  // "%02d%02d%f"
bool ScanNmeaAngle(const char *field, int32_t degreeDigits, float *degrees, float *minutes); // "%2f%f", "%3f%f"
bool ScanNmeaNumber(const char *field, float *value);                                     // "%f"
bool ScanNmeaDate(const char *field, int32_t *day, int32_t *month, int32_t *year);       // "%2d%2d%2d"
} // namespace mp4

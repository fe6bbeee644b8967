#pragma once
// OpenDML (AVI 2.0) file writer: a header list with one stream list per stream, each with its super
// index; an optional RIFF INFO list after the header list; the data in 'movi' lists of a first
// "AVI " RIFF and "AVIX" extension RIFFs of at most about 1 GiB each; one standard index per stream
// and RIFF; the legacy 'idx1' of the first RIFF; 'dmlh' with the total frame count.
//
// File layout (offsets the header editors rely on are fixed):
//   0    RIFF size 'AVI '
//   12   LIST size 'hdrl'
//   24   'avih' 56           (frame width at 64, height at 68)
//   88   LIST size 'strl'    (first stream; size at 92)
//   100  'strh' 56           (scale at 128, rate at 132)
//   164  'strf' n, 'indx'    then the other stream lists, then LIST 'odml' ('dmlh')
//        LIST 'INFO'         top level of the first RIFF, right after the header list, then 'JUNK'
//        LIST 'movi' ... 'idx1'
//   RIFF 'AVIX' (LIST 'movi' ...) ...
//
// With the live index (a recording that may be cut off at any moment, a process killed included) each
// 'movi' list starts with one standard index chunk per stream, reserved with room for many entries
// (another is reserved behind the data when one fills up). Refresh puts the entries of what was written
// into them and rewrites the RIFF and list sizes and the header, so the file on the disk stays a valid
// AVI of every chunk written up to the last Refresh; the legacy 'idx1' comes when the first RIFF
// closes. Each write of a refresh leaves the file valid, whatever write comes last. Once a write fails (a
// full disk), KeepWrittenPart makes the file declare every chunk that reached the disk whole.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/Guid.h"
#include "platform/avi/ByteSink.h"

namespace vokt::avi {

constexpr uint32_t kFccIavs = MakeFourCC('i', 'a', 'v', 's');
constexpr uint32_t kFccVids = MakeFourCC('v', 'i', 'd', 's');
constexpr uint32_t kFccAuds = MakeFourCC('a', 'u', 'd', 's');
constexpr uint32_t kFccDvsd = MakeFourCC('d', 'v', 's', 'd');

// One stream of the file, as its 'strh' and 'strf' describe it.
struct AviStreamInfo {
    uint32_t type = kFccVids;    // 'iavs', 'vids' or 'auds'
    uint32_t handler = 0;        // 'dvsd', the video compression code, 0 for audio
    uint32_t scale = 1;          // time base of the stream: rate / scale units per second
    uint32_t rate = 25;
    uint32_t sampleSize = 0;     // audio: block alignment (bytes per sample frame); 0: one chunk per frame
    uint32_t start = 0;          // ticks from the file's start to the stream's first (its header's start)
    int16_t width = 0;           // frame rectangle of a video stream
    int16_t height = 0;
    std::vector<uint8_t> format; // the 'strf' contents
    // Chunk identifier suffix: "dc" for compressed video, "db" for uncompressed, "wb" for audio.
    char suffix[2] = {'d', 'c'};
};

class AviWriter {
public:
    // Default largest size of one RIFF: the file continues in a new "AVIX" RIFF before passing it.
    static constexpr uint64_t kDefaultRiffLimit = 1024ull * 1024 * 1024;
    // Super index entries reserved per stream: one per RIFF, so files up to about 256 GiB.
    static constexpr uint32_t kSuperIndexEntries = 256;
    // Live index: entries of one reserved standard index chunk (a full RIFF of DV frames fits in one).
    static constexpr uint32_t kLiveIndexEntries = 8192;

    explicit AviWriter(ByteSink& sink, uint64_t riffLimit = kDefaultRiffLimit);
    AviWriter(const AviWriter&) = delete;
    AviWriter& operator=(const AviWriter&) = delete;

    // Before Start: adds a stream and returns its number (at most 16 streams).
    int AddStream(const AviStreamInfo& info);
    // Before Start: adds an entry to the RIFF "INFO" list; text is written with a terminating zero.
    void AddInfoChunk(uint32_t tag, const std::string& text);
    // Total size of the "INFO" list as it will be written (0 without entries).
    uint64_t InfoListSize() const;

    // Replaces a stream's header values and format, before or after Start, when the header keeps its
    // size (the format the same length); the chunk identifier stays. False otherwise.
    bool UpdateStream(int stream, const AviStreamInfo& info);
    // Any time before Finish: the stream starts `ticks` of its own after the file's start (an update of
    // the stream keeps it).
    bool SetStreamStart(int stream, uint32_t ticks);
    // Before Start: keeps the file readable while it grows (see above).
    void SetLiveIndex(bool on)
    {
        if (!m_started) m_live = on;
    }
    bool LiveIndex() const { return m_live; }
    // Live index: everything written so far becomes part of the file on the disk. False on a write
    // failure (or without the live index).
    bool Refresh();
    // Live index, once a write failed (a full disk): the file on the disk declares every chunk that reached it
    // whole, with its indexes, sizes and header, rewritten in place. Once; false when nothing could be kept.
    bool KeepWrittenPart();
    // Writes the header room; false on a write failure or without streams.
    bool Start();
    // Appends one data chunk of a stream. False on a write failure or when the file is full.
    bool WriteChunk(int stream, const uint8_t* data, uint32_t size, bool keyFrame = true);
    // Writes the indexes and the final header. The writer takes no more chunks afterwards.
    bool Finish();

    bool Started() const { return m_started; }
    bool Finished() const { return m_finished; }
    int StreamCount() const { return int(m_streams.size()); }
    // Chunks written to a stream so far, and bytes of data.
    uint64_t ChunkCount(int stream) const;
    uint64_t DataBytes(int stream) const;
    // Current end of the file.
    uint64_t FileSize() const { return m_pos; }
    // Position of the "INFO" list (0 without one), fixed once started.
    uint64_t InfoListOffset() const { return m_infoOffset; }
    // Number of RIFF chunks written or open.
    int RiffCount() const { return m_riffCount; }

private:
    struct Entry {
        uint64_t dataPos; // absolute position of the chunk data
        uint32_t size;
        bool key;
    };
    struct SuperEntry {
        uint64_t offset;   // of the standard index chunk
        uint32_t size;     // of that chunk, header included
        uint32_t duration; // in stream ticks
    };
    // A reserved standard index chunk of the live index.
    struct Region {
        uint64_t pos = 0;     // of its chunk header
        size_t first = 0;     // its first entry in the stream's segment
        uint32_t onDisk = 0;  // entries written into it
        size_t super = 0;     // its super index entry
    };
    struct Stream {
        AviStreamInfo info;
        uint32_t chunkId = 0;
        uint32_t indexId = 0;
        uint64_t chunks = 0;
        uint64_t bytes = 0;
        uint32_t maxChunk = 0;
        uint64_t firstRiffChunks = 0;
        std::vector<Entry> segment; // entries of the open RIFF
        std::vector<SuperEntry> super;
        std::vector<Region> regions; // live index: those of the open RIFF
        size_t superOnDisk = 0;      // live index: super index entries the header on the disk counts
    };
    struct LegacyEntry {
        uint32_t chunkId;
        uint32_t offset; // from the 'movi' list type
        uint32_t size;
        bool key;
    };

    std::vector<uint8_t> BuildHeader(bool superOnDiskOnly = false) const;
    bool ReserveRegion(Stream& s);
    bool RegionFull(const Stream& s) const;
    bool WriteRegionEntries(Stream& s);
    bool CloseRegions(Stream& s);
    bool WriteHeader(uint32_t firstRiffSize);
    uint32_t StreamListSize(const Stream& s) const;
    uint32_t HeaderListSize() const;
    bool OpenRiff();
    bool CloseRiff();
    uint64_t PendingIndexBytes(uint32_t extraChunks) const;
    bool Append(const uint8_t* data, size_t size);
    bool FlushBuffer();
    uint32_t Ticks(const Stream& s, uint64_t chunks, uint64_t bytes) const;

    ByteSink& m_sink;
    uint64_t m_riffLimit;
    std::vector<Stream> m_streams;
    std::vector<std::pair<uint32_t, std::string>> m_info;
    bool m_started = false;
    bool m_finished = false;
    bool m_failed = false;
    bool m_live = false;
    uint64_t m_refreshedPos = 0; // live index: the end of the file at the last refresh
    uint64_t m_closedMoviEnd = 0; // live index: the end of the 'movi' list of a RIFF being closed
    bool m_keptWritten = false;   // live index: KeepWrittenPart has run
    uint64_t m_pos = 0;          // end of the file (buffered bytes included)
    std::vector<uint8_t> m_buf;  // bytes from m_bufStart not yet written
    uint64_t m_bufStart = 0;
    uint64_t m_infoOffset = 0;
    uint32_t m_headerBytes = 0;  // everything before the first 'movi' list
    int m_riffCount = 0;
    uint64_t m_riffStart = 0;    // position of the open RIFF header
    uint64_t m_moviStart = 0;    // position of its 'movi' list header
    uint32_t m_firstRiffSize = 0;
    std::vector<LegacyEntry> m_legacy;
};

} // namespace vokt::avi

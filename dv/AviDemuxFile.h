#pragma once
// The file side of the AVI demultiplexer: opening a DV AVI file (type 1 or 2), reading its headers
// and index into one time-ordered sample table per stream, and reading chunks for the reader threads.
// Plain code over the file; the filter and its pins live in AviDemultiplexor.
#include <QString>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "foundation/FileAccess.h"
#include "platform/Types.h"

// Reasons OpenFile gives.
enum AviOpenReason : int32_t {
    AVIOPEN_OK = 0,
    AVIOPEN_CANNOT_OPEN = 1,
    AVIOPEN_READ_ERROR = 2,
    AVIOPEN_SHORT_READ = 3,
    AVIOPEN_NOT_AVI = 4,
    AVIOPEN_BAD_STRUCTURE = 5,
    AVIOPEN_BAD_INDEX = 6,
    AVIOPEN_NO_LOCK = 7,
};

// One stream's record: its chunk id, its sample table (time -> offset of the chunk data, or
// kNoData for an index entry without data) and its running position while the index is read.
struct AviStreamRecord {
    static constexpr int64_t kNoData = -1;
    uint32_t chunkId = 0;
    int64_t entries = 0;
    int64_t entriesWithData = 0;
    int64_t position = 0; // frames for video, bytes for audio
    double rate = 0;      // frames per second (video), blocks per second (audio)
    int64_t startTime = 0;
    int64_t duration = 0;
    uint32_t largestChunk = 0;
    std::map<int64_t, int64_t> table;

    void Reset()
    {
        chunkId = 0;
        entries = entriesWithData = position = 0;
        duration = 0;
        largestChunk = 0;
        table.clear();
    }
};

class CAviDemuxFile {
public:
    CAviDemuxFile() = default;
    ~CAviDemuxFile();
    CAviDemuxFile(const CAviDemuxFile&) = delete;
    CAviDemuxFile& operator=(const CAviDemuxFile&) = delete;

    // Opens and indexes the file; the result code and *reason as the demultiplexer reports them.
    // After a failure the file is closed.
    HRESULT Open(const QString& path, int32_t* reason);
    void Close();
    bool IsOpen() const { return m_file != nullptr; }

    // Reader threads: reads the chunk whose data starts at `offset` into buffer (at most bufferSize bytes),
    // skipping `skip` bytes of it first. The bytes read, 0 on any failure. Serialised by the file lock.
    uint32_t ReadChunk(int64_t offset, uint8_t* buffer, uint32_t bufferSize, uint32_t skip);

    // After a failed open: the file ends before its index (a copy or capture that stopped early) and no
    // whole frame could be found in its movie list instead.
    bool IndexMissing() const { return m_indexMissing; }

    int32_t FileType() const { return m_fileType; }
    bool HasAudio() const { return m_hasAudio; }
    double FrameRate() const { return m_frameRate; }
    int64_t Duration() const { return m_video.duration; }
    int64_t VideoEntryCount() const { return m_videoEntries; }
    int64_t AudioEntryCount() const { return m_audioEntries; }
    int64_t VideoStartOffset() const { return m_videoStart; }
    int64_t AudioStartOffset() const { return m_audioStart; }
    double AudioRate() const { return m_audioRate; }
    // Bytes per audio sample frame (the format's block alignment; 4 when it gives none).
    uint32_t AudioBlockAlign() const { return m_audioBlock; }
    uint32_t VideoSuggestedBuffer() const { return m_videoSuggested; }
    uint32_t AudioSuggestedBuffer() const { return m_audioSuggested; }
    // Sample buffer sizes of the pins: the larger of the header's suggestion and the largest chunk, bounded.
    uint32_t VideoBufferSize() const;
    uint32_t AudioBufferSize() const;
    const std::vector<uint8_t>& VideoFormat() const { return m_videoFormat; }
    const std::vector<uint8_t>& AudioFormat() const { return m_audioFormat; }
    const AviStreamRecord& Video() const { return m_video; }
    const AviStreamRecord& Audio() const { return m_audio; }

    // Sample time of video frame n and of the audio byte b (100 ns).
    int64_t VideoTime(int64_t n) const;
    int64_t AudioTime(int64_t b) const;

private:
    // Reads exactly n bytes at the file position: 0 done, else the reason (2 read error, 3 short).
    int32_t ReadExact(void* buf, uint32_t n);
    bool SeekTo(int64_t pos);
    int32_t ReadStreamHeaders(int32_t* reason, HRESULT* hr);
    bool ReadIndex();
    bool ReadOpenDmlIndex(int stream, int64_t chunkEnd, bool allowSuper);
    bool ReadStandardIndexEntries(AviStreamRecord& s, bool video, uint32_t count, uint64_t base);
    bool ReadLegacyIndex(uint32_t size);
    void AddEntry(AviStreamRecord& s, bool video, int64_t offset, uint32_t size);
    bool CheckTable(AviStreamRecord& s, int64_t base);
    bool IndexMovieList(int64_t movi);
    void FinishDurations();

    FileHandle m_file = nullptr;
    int64_t m_fileSize = 0;
    std::mutex m_fileLock; // serialises the seek-and-read pairs of the reader threads
    AviStreamRecord m_video, m_audio;
    int32_t m_fileType = 0;
    bool m_hasAudio = false;
    double m_frameRate = 30000.0 / 1001.0;
    double m_audioRate = 0;
    uint32_t m_audioBlock = 4;
    int64_t m_videoStart = 0, m_audioStart = 0;
    int64_t m_videoEntries = 0, m_audioEntries = 0;
    uint32_t m_videoSuggested = 0, m_audioSuggested = 0;
    std::vector<uint8_t> m_videoFormat, m_audioFormat;
    uint8_t m_header[164]{};
    uint32_t m_headerListSize = 0;
    uint32_t m_firstListSize = 0;
    bool m_indexMissing = false;
    bool m_indexPastEnd = false; // an OpenDML index that is empty or lies past the end of the file
};

// The player's and the jobs' text for a failed open.
QString AviOpenErrorText(int32_t reason, bool indexMissing);

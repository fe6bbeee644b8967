#pragma once
// What the program-stream demultiplexer knows of its file and how its worker cuts packs into samples,
// without the graph: the forward scan for the streams, the GOP index (first, last, and the GOP that
// holds a byte position) and the per-pack state machine with its time-stamp restamping and the
// "Meta" runs. The filter (PSDemultiplexor) drives these over its file; the fuzz target over bytes.
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "platform/Types.h"
#include "ps/PSPacks.h"

struct FileHandleTag;

namespace ps {

// Random access to the bytes of a file.
class IByteSource {
public:
    virtual ~IByteSource() = default;
    virtual int64_t Size() const = 0;
    // Up to n bytes at pos; the count read, 0 at the end, -1 when the read failed.
    virtual int64_t ReadAt(int64_t pos, uint8_t* buffer, size_t n) = 0;
};

// The bytes of an open file (the handle is the caller's) through the file functions.
class CPSFileBytes : public IByteSource {
public:
    CPSFileBytes(FileHandleTag* file, int64_t size) : m_file(file), m_size(size) {}
    int64_t Size() const override { return m_size; }
    int64_t ReadAt(int64_t pos, uint8_t* buffer, size_t n) override;

private:
    FileHandleTag* m_file;
    int64_t m_size;
};

// Bytes held in memory (tests, fuzzing); the span must outlive the source.
class CPSMemoryBytes : public IByteSource {
public:
    explicit CPSMemoryBytes(std::span<const uint8_t> bytes) : m_bytes(bytes) {}
    int64_t Size() const override { return int64_t(m_bytes.size()); }
    int64_t ReadAt(int64_t pos, uint8_t* buffer, size_t n) override;

private:
    std::span<const uint8_t> m_bytes;
};

// Audio kinds of the file.
inline constexpr int kAudioMpeg = 2, kAudioAc3 = 3, kAudioLpcm = 5;

// Reasons of Load (0 = success).
enum LoadReason : int32_t {
    kLoadOk = 0,
    kLoadCannotOpen = 1,
    kLoadTooShort = 2,
    kLoadSeekFailed = 4,
    kLoadNoBuffer1 = 5,
    kLoadNoBuffer2 = 6,
    kLoadNoVideo = 7,
    kLoadNoAudio = 8,
    kLoadNoMetaBuffer = 11,
    kLoadNoLastGop = 13,
    kLoadBadAudioKind = 14,
};

struct GopInfo {
    int64_t start = 0;    // file position of the GOP-start pack
    int64_t end = 0;      // the next GOP's start, or the file size
    int32_t count = 0;    // frames shown from the GOP's I picture up to the next one
    int64_t firstPts = 0; // 90 kHz
};

struct PSStreamInfo {
    int64_t fileSize = 0;
    bool untimed = false;
    // video
    bool videoFound = false;
    int width = 0, height = 0, frameRateCode = 0;
    int rateNum = 30000, rateDen = 1001;
    int64_t frameDuration = 3003; // 90 kHz
    int profile = 0, level = 0;
    int scanType = 0; // 1 interlaced, 2 progressive, 0 not known
    std::vector<uint8_t> sequenceHeader;
    int64_t firstVideoPts = 0;
    // audio
    bool audioFound = false;
    int audioKind = 0;
    int sampleRate = 0, channels = 0, bitsPerSample = 0;
    int audioSkip = 0;
    // GOPs
    GopInfo firstGop;
    int64_t lastGopStart = 0;
    int32_t lastGopCount = 0;
    int64_t lastGopFirstPts = 0;
    // a camera record lies in the first part of the file
    bool cameraRecords = false;
    // No packet of the file's sound starts in a pack at or after this position (the file size when the
    // scan back from the end did not reach its last one).
    int64_t soundEnd = 0;
};

class PSIndexer {
public:
    explicit PSIndexer(IByteSource& source) : m_src(source) {}

    // The forward scan, the first and the last GOP; a reason of LoadReason. The size check is the caller's.
    int32_t Load(PSStreamInfo& info);
    // The GOP whose I picture is the first at or after the position's pack.
    bool ScanGop(const PSStreamInfo& info, int64_t position, GopInfo& gop);
    // The GOP that holds the byte position and the frame index within it the position stands for.
    bool LocateGop(const PSStreamInfo& info, int64_t position, GopInfo& gop, int32_t& frameIndex);
    // Bytes read so far (for the bench).
    int64_t BytesRead() const { return m_bytesRead; }

    // The first bytes of the next video payload after the pack at `packPos` (up to n), for a picture start
    // code that straddles two packs; 0 when there is none.
    size_t NextVideoHead(int64_t packPos, uint8_t* out, size_t n);

private:
    bool ReadBlock(int64_t pos, std::vector<uint8_t>& block);
    bool DetectUntimed(PSStreamInfo& info);
    bool FindStreams(PSStreamInfo& info, bool& mpeg2Audio);
    bool FindLastGop(PSStreamInfo& info);
    void FindSoundEnd(PSStreamInfo& info);
    bool SeesCameraRecord(const PSStreamInfo& info);

    IByteSource& m_src;
    int64_t m_bytesRead = 0;
};

// The samples the worker hands on; times in 100 ns (the worker's start frame at 0), null when untimed.
class IPSDeliverySink {
public:
    virtual ~IPSDeliverySink() = default;
    virtual void DeliverVideo(const uint8_t* data, size_t length, const REFERENCE_TIME* time, bool newSegment) = 0;
    virtual void DeliverAudio(const uint8_t* data, size_t length, const REFERENCE_TIME* time, bool newSegment) = 0;
    virtual void DeliverMeta(const uint8_t* data, size_t length, REFERENCE_TIME time, bool newSegment) = 0;
};

// The worker's state machine over the packs of one run from a start position.
class PSPackParser {
public:
    // Fills `out` with the first bytes of the video payload that follows the pack at packPos in the file.
    using Lookahead = std::function<size_t(int64_t packPos, uint8_t* out, size_t n)>;

    PSPackParser(const PSStreamInfo& info, IPSDeliverySink& sink) : m_info(info), m_sink(sink) {}

    // A new run: the GOP's first PTS and the frame of the GOP where presentation starts, and what the time
    // stamps are moved by from there (the recording breaks before it).
    void Begin(int32_t frameIndex, int64_t gopFirstPts, int64_t ptsOffset = 0);
    // One pack (2048 bytes, fewer at the end of the file). Rewrites time stamps and aspect in place.
    void ProcessPack(std::span<uint8_t> pack, int64_t packPos, const Lookahead& next);
    // The end of the file: the pending pictures go out with the end as their position reference.
    void EndOfFile(int64_t position);

    // The start time of a restamped PTS in this run.
    REFERENCE_TIME TimeOf(int64_t restampedPts) const;
    int64_t PtsOffset() const { return m_ptsOffset; }
    // No sound has gone out in this run yet.
    bool AudioWaiting() const { return m_audioWaiting; }

private:
    void DeliverMetaRun(int64_t position);
    void OnVideo(std::span<uint8_t> pack, const PesPacket& p, int64_t packPos, const Lookahead& next);
    void OnAudio(std::span<uint8_t> pack, const PesPacket& p, size_t skip, bool firstNeedsPointer);
    void Restamp(std::span<uint8_t> pack, const PesPacket& p);

    const PSStreamInfo& m_info;
    IPSDeliverySink& m_sink;
    int32_t m_frameIndex = 0;
    int64_t m_gopFirstPts = 0; // as moved
    // The latest time of a picture delivered in this run (as moved).
    bool m_latestKnown = false;
    int64_t m_latestPts = 0;
    int64_t m_prevRefPts = -1;
    int32_t m_untimedRefs = 0; // reference pictures since m_prevRefPts whose PES carried no PTS
    CPictureOrderClock m_clock;
    int64_t m_ptsOffset = 0;
    bool m_videoStarted = false, m_videoNewSegment = false;
    bool m_audioWaiting = true, m_audioNewSegment = false;
    bool m_metaNewSegment = true;
    // The pending run of pictures for the Meta pin.
    int32_t m_runCount = 0;
    int32_t m_runType = 0;
    int64_t m_runPts = 0, m_runStoredPts = 0, m_runPack = 0;
    // Whether m_runPts is a time (a reference picture with its own PTS was met), and the time of the last
    // B picture (the previous reference picture's before the first of a run).
    bool m_anchorKnown = false, m_bPtsKnown = false;
    int64_t m_bPts = 0;
    bool m_recordJustLoaded = false;
    bool m_runEmitted = false;
    uint8_t m_meta[kMetaSampleSize] = {};
    int32_t m_recordLength = 0;
    int64_t m_recordPosition = 0;
};

} // namespace ps

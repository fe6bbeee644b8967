#pragma once
// What the program-stream push source does with the bytes of a file, apart from the graph: the load
// (first GOP, video parameters, camera records, audio, the synthetic end pack, the block size) and the
// filling of one sample after another with a block of packs, reworked for the platform's MPEG-2
// demultiplexer: clocks and time stamps made continuous across recording breaks, packs before the first
// GOP of a start hidden as padding, and after each block one frame-information pack per picture whose
// run ended in it, carrying the picture's time stamps and the camera record that applies to it. The pin
// of ps/PSSource.h drives it; tests and fuzzing call it directly. Not thread-safe: the pin serialises
// every call under its lock.
#include <QString>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/Types.h"
#include "platform/graph/PushFill.h"
#include "ps/PSDemuxCore.h"
#include "ps/PSPacks.h"

namespace ps {

// Reasons of CPSPushStream::Load (0 = success); the jobs show them as "Could not load PS file (reason %d)".
enum PushLoadReason : int32_t {
    kPushLoadOk = 0,
    kPushCannotOpen = 1,
    kPushTooShort = 2, // 98,303 bytes or fewer
    kPushSeekFailed = 4,
    kPushNoBlockBuffer = 5,
    kPushNoGopStart = 6,
    kPushNoAudio = 7, // none in the first 50 blocks, or MPEG audio that is not MPEG-1
    kPushNoEndGop = 8, // no GOP start within the last 256 blocks
    kPushNoPackBuffer = 9,
};

// The file at the path, opened for reading (null when it cannot be opened).
std::unique_ptr<IByteSource> OpenPSFileBytes(const QString& path);

// The record of a frame-information pack (sub-stream 0xFE, after FE 01 00 01), little-endian.
inline constexpr size_t kFrameInfoSize = 30;
// Where a frame-information pack keeps the camera record, from the packet start: whatever the camera
// packet's header length was, so that a reader finds it at byte 152 of the record.
inline constexpr size_t kFrameInfoRecordAt = 170;
struct FrameInfo {
    int64_t blockIndex = 0; // the read block; -1 in the closing pack at the end of the file
    int64_t storedPts = 0;  // as stored in the file, 90 kHz
    int64_t relativePts = 0; // restamped PTS minus the first PTS reference
    uint8_t frameRateCode = 0;
    uint8_t pictureType = 0;
    uint32_t recordValid = 0; // 1 when the pack carries the camera record of the picture
};
void WriteFrameInfo(const FrameInfo& info, uint8_t* out30);
bool ReadFrameInfo(std::span<const uint8_t> bytes, FrameInfo& info);

// The audio of the file as the jobs take it.
struct PushAudio {
    int kind = 0;       // kAudioMpeg, kAudioAc3 or kAudioLpcm
    int skip = 0;       // payload bytes before the audio data: AC-3 pointer + 3, LPCM 7, MPEG 0
    int sampleRate = 0; // Hz
    int bitRate = 0;    // kbit/s
    int bitsPerSample = 0;
    int channels = 0;
    int frameBytes = 0; // AC-3 sync frame size
};

// What one fill gives the pin.
using PushFill = ::PushFill;

class CPSPushStream {
public:
    static constexpr int kSyntheticRoom = 20; // packs behind a full block in a sample

    // Opens and indexes: a reason of PushLoadReason. On failure nothing stays open or allocated.
    int32_t Load(std::unique_ptr<IByteSource> input);
    // The block at or before the position where a GOP starts (the first GOP for any position at or
    // before it), with that GOP's picture count and closed flag. False when a read fails or no block
    // back to the file start has one.
    bool FindGopBlock(int64_t& position, int32_t& count, bool& closed);

    // The reading state of a new start at the position (the streaming thread's creation).
    void ResetReadingState(int64_t start);
    // A new start through seeking: the state as above, and the fill in progress (if any) does not advance.
    void ChangeStart(int64_t start);
    // The next sample starts anew (each start of the streaming loop).
    void MarkDiscontinuity() { m_discontinuityNext = true; }
    // Off: no picture is looked for, so no frame-information pack follows a block and a restart begins at
    // the start again (a job that takes only the audio); the reading starts at the file's start, not at
    // the first GOP, and hides no pack before it; the packs themselves are reworked as ever.
    void SetPictureTracking(bool on) { m_trackPictures = on; }
    // Fills the sample: S_OK with its length and times, S_FALSE when nothing more comes.
    HRESULT Fill(uint8_t* buffer, long size, double rate, int64_t stopPosition, PushFill* out);

    // The sample size a fill needs: a block and the synthetic packs behind it.
    int64_t SampleSize() const { return m_blockSize + kSyntheticRoom * int64_t(kPackSize); }

    // Load results.
    int64_t FileSize() const { return m_fileSize; }
    int64_t BlockSize() const { return m_blockSize; }
    int64_t ScrSpan() const { return m_scrSpan; }
    int64_t FirstGopPosition() const { return m_firstGopPosition; }
    int32_t FirstGopPackIndex() const { return m_firstGopIndex; }
    int32_t FirstGopCount() const { return m_firstGopCount; }
    bool FirstGopClosed() const { return m_firstGopClosed; }
    bool Untimed() const { return m_untimed; }
    bool CameraRecords() const { return m_cameraRecords; }
    int Width() const { return m_width; }
    int Height() const { return m_height; }
    int FrameRateCode() const { return m_frameRateCode; }
    int RateNum() const { return m_rateNum; }
    int RateDen() const { return m_rateDen; }
    int64_t FrameDuration() const { return m_frameDuration; }
    int ParNum() const { return m_parNum; }
    int ParDen() const { return m_parDen; }
    int ScanType() const { return m_scanType; }
    int Profile() const { return m_profile; }
    int Level() const { return m_level; }
    const std::vector<uint8_t>& SequenceHeader() const { return m_sequenceHeader; }
    int64_t FirstPtsReference() const { return m_firstPtsRef; }
    const PushAudio& Audio() const { return m_audio; }
    const std::array<uint8_t, kPackSize>& EndPack() const { return m_endPack; }

    // Where the next start begins: the block of the last I picture delivered.
    int64_t SeekingStart() const { return m_startPosition; }
    int64_t ReadingPosition() const { return m_readPos; }
    // Any thread: the progress poll reads it while the streaming thread reads on.
    int64_t LastReadPosition() const { return m_lastReadPos.load(std::memory_order_relaxed); }

private:
    struct Scan; // the picture-bearing test of one pack
    int64_t ReadAt(int64_t pos, uint8_t* buffer, size_t n);
    bool FindFirstGop();
    void ParseSequence(std::span<const uint8_t> pack);
    bool DetectUntimedPictures();
    bool CountFirstGopFrames(int64_t from, int32_t& count, bool& closed);
    bool FindAudio();
    // LPCM: what its time stamps are moved by so that the first packet read from the first GOP's block
    // has the time its bytes give it from the file's first packet (decoded, the sound runs on from that
    // packet's time by its bytes, and a muxer may stamp each packet a few sample frames short).
    void MeasureLpcmClock();
    void ShiftLpcm(uint8_t* pack, const PesPacket& p);
    bool BuildEndPack();
    bool BlockHasGopStart(std::span<const uint8_t> block, bool fromLast);
    bool PictureBearing(std::span<const uint8_t> pack, PesPacket& p, bool& sequenceHeader) const;

    void BuildTemplateFromScratch();
    void BuildTemplateFromCamera(std::span<const uint8_t> pack, const PesPacket& p);
    // `rest` runs from the pack to the end of the sample's packs read from the file.
    void ProcessPack(uint8_t* pack, bool firstSample, std::span<const uint8_t> rest);
    // The shift of the time stamps after a recording break at the first pack of `rest`.
    int64_t ShiftAfterBreak(std::span<const uint8_t> rest);
    // Whether the clock's leap to `scr` at the first pack of `rest` is a recording break.
    bool LeapsForward(int64_t scr, std::span<const uint8_t> rest);
    // The latest picture's time so far (as moved).
    int64_t LatestPicture() const;
    // The PTS (as read) of the first video packet of a new recording that begins with `rest`, read on into
    // the file while it holds none; false when none comes before another break or within a few blocks.
    bool FirstVideoPtsAfter(std::span<const uint8_t> rest, int64_t& pts);
    void OnVideo(uint8_t* pack, const PesPacket& p, bool firstSample);
    void OnPicture(int type, int temporalReference, bool hasPts, int64_t pts, int64_t storedPts,
                   std::span<const uint8_t> payload, bool firstSample);
    void ShiftTimeStamps(uint8_t* pack, const PesPacket& p);
    void EmitFramePacks();
    // One run's frame-information packs, its reference picture at `pts` (and `storedPts` as read).
    void EmitRun(int type, int64_t shown, int64_t pts, int64_t storedPts);
    void EmitEndFramePack();
    bool AppendSynthetic(const uint8_t* pack);
    void SetTemplateInfo(int64_t pts, int64_t storedPts, int64_t blockIndex, int pictureType);

    std::unique_ptr<IByteSource> m_input;
    int64_t m_fileSize = 0;
    int64_t m_blockSize = int64_t(kBlockSize);
    int64_t m_scrSpan = 0;
    int64_t m_firstGopPosition = 0;
    int32_t m_firstGopIndex = 0;
    int32_t m_firstGopCount = 0;
    bool m_firstGopClosed = false;
    bool m_untimed = false;
    bool m_cameraRecords = false;
    int m_width = 0, m_height = 0;
    int m_frameRateCode = 4;
    int m_rateNum = 30000, m_rateDen = 1001;
    int64_t m_frameDuration = 3003;
    int m_parNum = 1, m_parDen = 1;
    int m_scanType = 0;
    int m_profile = 0, m_level = 0;
    std::vector<uint8_t> m_sequenceHeader;
    int64_t m_firstPtsRef = 0;
    PushAudio m_audio;
    std::vector<uint8_t> m_block;  // scans and the previous block of a start
    std::array<uint8_t, kPackSize> m_endPack{};
    std::array<uint8_t, kPackSize> m_template{};
    size_t m_templatePacket = 14;
    bool m_hasTemplate = false;

    // Reading state.
    int64_t m_startPosition = 0;
    int64_t m_readPos = 0;
    std::atomic<int64_t> m_lastReadPos{0};
    int64_t m_bytesDelivered = 0;
    int64_t m_bytesAdded = 0;
    int32_t m_packIndex = -1;
    bool m_discontinuityNext = false;
    bool m_trackPictures = true;
    bool m_startChanged = false;
    int64_t m_changedStart = 0;
    int64_t m_prevScr = 0, m_scrOffset = 0, m_scrStep = 0;
    // What every PTS and DTS is moved by (90 kHz): after a recording break, the new recording's pictures
    // go on one frame after the last picture of the one before, and its sound moves with them.
    int64_t m_ptsShift = 0;
    int64_t m_lpcmShift = 0; // MeasureLpcmClock's, 90 kHz
    bool m_haveVideoPts = false;
    int64_t m_lastVideoPts = 0; // the latest video PTS delivered (as moved)
    int64_t m_lookaheadFrom = 0; // where the file goes on after the sample's packs
    // Sample assembly.
    uint8_t* m_write = nullptr;
    int m_synthetic = 0, m_room = 0;
    // Picture runs.
    int m_runType = 0;
    int64_t m_runCount = 0, m_runCountShown = 0;
    int64_t m_runPts = 0, m_runStoredPts = 0;
    bool m_openGop = false;
    bool m_firstIPending = true; // the start's first I picture decides whether its GOP is open
    bool m_cameraJustLoaded = false;
    std::array<uint8_t, kPictureStraddle> m_carried{};
    // Dates pictures without a time stamp by their temporal references.
    CPictureOrderClock m_clock;
    // A run whose reference picture has no PTS before any picture of this start had one is given its times
    // from the next timed run, counted back; until then it waits with the template of its camera record.
    bool m_timedSeen = false;
    bool m_runTimed = false;
    bool m_runQueued = false; // the current run is the last of m_pendingRuns
    int64_t m_runEmitted = 0; // the current run's count when its packs were written
    struct PendingRun {
        int type = 0;
        int64_t count = 0, shown = 0;
        std::array<uint8_t, kPackSize> templatePack{};
        size_t templatePacket = 14;
    };
    std::vector<PendingRun> m_pendingRuns;
};

} // namespace ps

#pragma once
// M2TDemultiplexor: the source of the HDV player for 1080-line files. It opens the .m2t file itself,
// indexes its first and last GOP, and runs one worker that reads the file in blocks of 256 packet
// slots and delivers the video and audio elementary streams and one M2TMetaSample per picture on its
// pins "Video", "Audio" and "Meta", with time stamps made continuous across recording breaks.
// Positions on this filter are byte positions of the file. M2TDemultiplexor720 (the 720-line
// variant) overrides the hooks marked "variant".
#include <QString>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "foundation/FileAccess.h"
#include "foundation/DemuxPins.h"
#include "foundation/FrameGrid.h"
#include "hdv/M2TReadAhead.h"
#include "hdv/M2TStream.h"
#include "platform/graph/BaseFilter.h"
#include "platform/graph/MediaType.h"
#include "platform/graph/SeekingForwarder.h"

inline constexpr CLSID CLSID_M2TDemultiplexor =
    MakeGuid(0x610E605C, 0x8D1D, 0x46AB, 0xBA, 0x08, 0x54, 0x79, 0xDF, 0xE6, 0xDA, 0x79);
// The platform's DTV-DVD decoder and the program's own hardware MPEG-2 decoder, told apart downstream.
inline constexpr CLSID CLSID_DtvDvdVideoDecoder =
    MakeGuid(0x212690FB, 0x83E5, 0x4526, 0x8F, 0xD7, 0x74, 0x47, 0x8B, 0x79, 0x39, 0xCD);
inline constexpr CLSID CLSID_OwnHwMpeg2Decoder =
    MakeGuid(0xDD0B47B2, 0xBE12, 0x11E1, 0x94, 0x04, 0x57, 0xDE, 0x61, 0x88, 0x70, 0x9B);

// Its pins are the shared seeking pins; what differs here is told to them: they ignore quality reports,
// their queues take batches and lists of QueueShape(), and the video decoder sets the time stamping.
class M2TDemultiplexor : public CBaseFilter, public CSeekingDemuxOwner {
public:
    M2TDemultiplexor();
    ~M2TDemultiplexor() override;

    int GetPinCount() override;
    // 0 "Video", 1 "Audio", 2 "Meta".
    CBasePin* GetPin(int n) override;
    HRESULT Stop() override;
    HRESULT Pause() override;
    HRESULT Run(REFERENCE_TIME tStart) override;

    // ---- user-interface thread
    // Opens and indexes the file; always S_OK, the outcome is *reason (0 success, 1 to 9 as the
    // failure table says). Creates the pins on the first call.
    HRESULT Load(const QString& path, int32_t* reason);
    HRESULT SeekToPosition(int64_t position, int32_t frameIndex);
    HRESULT Reposition(int64_t current, int64_t stop, double rate);
    // While set, a repositioning shows the picture of this PTS: the position (its record's) finds the
    // group, the PTS the frame of it, which the position alone names only roughly.
    void AimAtPicture(std::optional<uint64_t> pts) { m_aimPts = pts; }
    HRESULT StepFrame(bool forward);
    HRESULT StepGop(bool forward);
    void SeekToLastFrame();
    // Delivers the last frame again, as a step onto it does: the picture and the panel cued are its own.
    HRESULT CueLastFrame();
    HRESULT GetCurrentPosition(int64_t* position);
    // The start of the GOP delivery begins at, and the frame of it; the player re-seeks to them.
    int64_t StartPosition() const { return m_startPosition; }
    int32_t FrameIndex() const { return m_frameIndex; }
    int32_t FramesInGop() const { return m_framesInGop; }
    int64_t NextGopPosition() const { return m_nextGopPos; }
    int64_t FileSize() const { return m_fileSize; }
    int64_t FirstGopPts() const { return m_firstGopPts; }
    int64_t LastGopPosition() const { return m_lastGopPos; }
    int32_t FramesInLastGop() const { return m_framesInLastGop; }
    uint32_t PacketSize() const { return m_packetSize; }
    uint32_t SyncOffset() const { return m_syncOffset; }
    int32_t FrameDuration() const { return m_frameDuration; }

    // ---- what the pins share with the filter
    // The "Video" pin's connection hook: sets TimesAsIs and MarkPreroll by the decoder's class id.
    void PinConnected(CSeekingDemuxPin* pin, IPin* receivePin) override;
    int64_t SegmentStart() const { return m_startPosition; }
    int64_t SegmentStop();
    double SegmentRate();
    int64_t EndPosition() const { return m_endPos; }
    // The pins' seeking.
    LONGLONG SeekingDuration() override { return m_endPos; }
    void GetSeekingSegment(LONGLONG* start, LONGLONG* stop, double* rate) override;
    HRESULT SeekSegment(LONGLONG start, LONGLONG stop, double rate) override { return Reposition(start, stop, rate); }
    CCritSec* FilterLock() { return &m_csFilter; }

protected:
    DWORD ThreadProc() override;

    // ---- variant hooks
    virtual const hdv::HdvPids& Pids() const { return hdv::kPids1080; }
    virtual int32_t DurationOf(int frameRateCode) const { return hdv::FrameDuration1080(frameRateCode); }
    // The exact duration, where a frame is no whole number of ticks.
    virtual FrameGrid GridOf(int frameRateCode) const { return FrameGrid::Of(DurationOf(frameRateCode)); }
    virtual void OnSequenceHeader(int) {}
    virtual int32_t PictureWidth() const { return 1440; }
    virtual int32_t PictureHeight() const { return 1080; }
    virtual void BufferCounts(long& video, long& audio, long& meta) const
    {
        video = 300;
        audio = 200;
        meta = 100;
    }
    // The output queues of the pins: batch size and list length (16 and 16 here).
    virtual LONG QueueShape() const { return 16; }
    // The backward scan for the last GOP: where it starts and how many pictures it shows.
    bool FindLastGop();
    // The GOP start searched for inside the block that holds the target: backward from the target slot.
    virtual bool FindGopInTargetBlock(uint32_t targetSlot, int64_t blockPos, uint32_t slotsRead, int64_t* gop);
    // Worker: state reset at the start of a run, anchors and auxiliary packets.
    virtual void OnWorkerStart();
    virtual void OnAnchor(int64_t adjustedDts, int64_t adjustedPts, int64_t pts, int64_t slotPos,
                          std::span<const uint8_t> es);
    virtual void OnAuxPacket(const hdv::TsPacket& packet, int64_t slotPos);

    // ---- for the variants
    // Delivers a "Meta" sample of header and data at the given 90 kHz time (already adjusted).
    void DeliverMeta(const uint8_t* sample, size_t length, int64_t adjustedPts);
    REFERENCE_TIME SampleTime(int64_t adjustedPts) const;
    // The time of a picture: on the frame grid where a frame is no whole number of ticks.
    REFERENCE_TIME PictureTime(int64_t adjustedPts) const;
    CSeekingDemuxPin* MetaPin() const { return m_meta.get(); }
    std::span<const uint8_t> IndexSlot(uint32_t i) const
    {
        return std::span<const uint8_t>(m_indexBuffer).subspan(size_t(i) * m_packetSize, m_packetSize);
    }
    int64_t m_breakOffset = 0; // worker
    int32_t m_frameDuration = 3003;
    FrameGrid m_grid = FrameGrid::Of(3003);
    std::optional<uint64_t> m_aimPts; // user-interface thread

private:
    struct GopInfo {
        int64_t start = 0, pts = 0, next = 0;
        int32_t frames = 0, frameIndex = 0;
    };
    struct ScanResult {
        int64_t gopStart = 0, gopPts = -1, nextGop = 0;
        int32_t frames = 0;
        int32_t largestAudioPes = 0;
    };

    void SetPinTypes();
    // The first Load makes the pins; without them there is no file to move in.
    bool HasPins() const { return m_video != nullptr; }
    bool ReadBlock(std::vector<uint8_t>& buffer, int64_t position, uint32_t* got);
    bool FindFirstSequenceHeader();
    ScanResult ScanGop(int64_t position);
    bool LocateGop(int64_t position, GopInfo* out);
    void ApplyGop(const GopInfo& g);
    // The frame of a PTS in the located group or the one next to it; false leaves the group as located.
    bool LocatePicture(uint64_t pts, GopInfo* g);
    // Stops the worker and flushes the pins; true when the filter was paused or running.
    void Halt();
    void Restart();

    // Worker parts.
    void ProcessVideo(const hdv::TsPacket& packet, int64_t slotPos);
    void ProcessAudio(const hdv::TsPacket& packet, int64_t slotPos);
    // An anchor's PTS moves the break offset when it jumps from the anchor before (recordings joined).
    void NoteAnchor(int64_t pts, int64_t& prevAnchorPts, int64_t& breakOffset) const;
    // Before the run's first block: the run's first sound, read ahead of the pictures that come before it
    // in the file, is delivered at once, so that the sound's renderer has its cue whether or not the
    // pictures' branch takes in everything up to it while paused; when no sound comes, the audio pin's end
    // of stream is delivered instead.
    void CueFirstSound(int64_t block, uint32_t first);
    void DeliverEndOfStream();
    void DropPending();
    void QueueAuxData(std::vector<uint8_t>& record);
    void DrainAuxQueue();
    // The newest anchor, when no camera data matched it, gets its three Meta samples without data.
    void DeliverEmptyMetaOfLastAnchor();
    int64_t Adjust(int64_t ts) const { return (ts + m_breakOffset) & hdv::kTimeStampMask; }

protected:
    CCritSec m_csFilter;

    UniqueFileHandle m_file;
    int64_t m_fileSize = 0;

    // Written only while no worker runs, read by the worker when it starts.
    int64_t m_endPos = 0;
    int32_t m_frameIndex = 0;
    int32_t m_framesInGop = 0;
    int64_t m_nextGopPos = 0;
    int64_t m_basePts = 0;
    uint32_t m_packetSize = 188;
    uint32_t m_syncOffset = 0;
    uint32_t m_blockSize = 188 * hdv::kSlotsPerBlock;
    int64_t m_firstGopPos = 0;
    int64_t m_secondGopPos = 0;
    int64_t m_firstGopPts = 0;
    int32_t m_framesInFirstGop = 0;
    int64_t m_lastGopPos = 0;
    int64_t m_lastGopPts = 0;
    int32_t m_framesInLastGop = 0;
    std::atomic<bool> m_stepping{false};
    std::vector<uint8_t> m_sequenceHeader;
    std::vector<uint8_t> m_indexBuffer;
    CM2TReadAhead m_readAhead;
    std::atomic<int64_t> m_workerBlockPos{0};

    // Worker state of one run.
    int64_t m_prevAnchorPts = -1;
    bool m_videoStarted = false;
    bool m_audioWaiting = true;
    int64_t m_soundCuedTo = 0; // audio packets before this position went out with the run's first sound
    bool m_soundEnded = false; // no sound comes in this run: its end of stream went out
    bool m_videoNewSegment = false;
    int64_t m_lastMetaPos = 0;
    struct AnchorTimes {
        int64_t adjustedPts, pts;
        bool delivered = false; // its Meta samples went out, with camera data or without
    };
    std::map<int64_t, AnchorTimes> m_anchorMap;
    std::map<int64_t, int64_t> m_anchorPositionMap;
    std::map<int64_t, std::vector<uint8_t>> m_auxQueue;
    std::vector<uint8_t> m_auxRecord;
};

#pragma once
// AVCDemultiplexor ("AVC Reader"): the source and demultiplexer of the AVCHD player. It opens an
// .MTS/.M2TS clip itself, delivers its H.264 video, AC-3 or LPCM audio and one camera record per picture
// ("Video", "Audio", "Meta") from a worker thread through each pin's own queue, repairs the time stamps of
// joined recordings, and positions by byte offsets counted from the first packet (its media time), by
// group of pictures and frame.
#include <memory>
#include <optional>
#include <vector>

#include "avchd/AVCClipIndex.h"
#include "avchd/AVCMetaBuilder.h"
#include "foundation/DemuxPins.h"
#include "platform/graph/BaseFilter.h"

inline constexpr CLSID CLSID_AVCDemultiplexor =
    MakeGuid(0x0AAF4B8B, 0xEC71, 0x4056, 0x94, 0x9F, 0x9E, 0xEA, 0x25, 0x22, 0x17, 0x03);

class AVCDemultiplexor : public CBaseFilter, public CSeekingDemuxOwner {
public:
    AVCDemultiplexor();
    ~AVCDemultiplexor() override;

    // Opens and indexes the file; S_OK always, the outcome in *reason (0 success).
    HRESULT Load(const QString& fileName, int32_t* reason);
    // The text of Load's last refusal: the reason and, where a stream was not found, which.
    const QString& LoadFailureText() const { return m_loadFailure; }

    int GetPinCount() override;
    CBasePin* GetPin(int n) override;
    HRESULT Stop() override;
    HRESULT Pause() override;
    HRESULT Run(REFERENCE_TIME tStart) override;

    // ---- positioning (user-interface thread)
    HRESULT Reposition(LONGLONG start, LONGLONG stop, double rate);
    // Re-delivers from the group of the position, showing the given frame of it.
    HRESULT SeekToTime(LONGLONG position, int frameIndex);
    // While set, a repositioning shows the picture of this stream PTS: the position (its record's)
    // finds the group, the PTS the frame of it, which the position alone names only roughly.
    void AimAtPicture(std::optional<uint64_t> pts) { m_aimPts = pts; }
    HRESULT StepFrame(bool forward);
    HRESULT StepGop(bool forward);
    // After the end of the stream: the frame on screen (the picture of that PTS when it lies in the last
    // group, else the last frame a step reaches) becomes the current one (no re-delivery).
    HRESULT SyncToLastFrame(std::optional<uint64_t> shownPts = std::nullopt);
    // The byte position of the current frame: the worker's block while it streams, or, after a step,
    // the frame's place within its group.
    HRESULT GetFramePosition(LONGLONG* position);

    // ---- what the player graph reads after Load
    const AVCClipIndex& Index() const { return m_index; }
    bool HasCameraMetadata() const { return m_index.hasMdpm; }
    uint64_t FileStartPts() const { return m_index.fileStartPts; }
    int AudioKind() const { return m_index.audio.kind; }
    LONGLONG GopPosition() const { return m_gopPosition; }
    int FrameIndex() const { return m_frameIndex; }
    LONGLONG DataSize() const { return m_index.dataSize; }
    CSeekingDemuxPin* VideoPin() const { return m_video.get(); }
    CSeekingDemuxPin* AudioPin() const { return m_audio.get(); }
    CSeekingDemuxPin* MetaPin() const { return m_meta.get(); }

protected:
    DWORD ThreadProc() override;

private:
    // The video pin learns from the decoder's class whether it wants preroll marks.
    void PinConnected(CSeekingDemuxPin* pin, IPin* receivePin) override;
    // The pins' seeking: the start is the current group's position.
    LONGLONG SeekingDuration() override { return m_endPosition; }
    void GetSeekingSegment(LONGLONG* start, LONGLONG* stop, double* rate) override;
    HRESULT SeekSegment(LONGLONG start, LONGLONG stop, double rate) override { return Reposition(start, stop, rate); }
    void BuildMediaTypes();
    void Halt();
    void Restart();
    // Sets the group and frame of a position (the first group when the file cannot be read there).
    void Locate(LONGLONG position);
    // After Locate: the frame of a stream PTS in that group or the one next to it; false leaves the
    // located frame.
    bool LocatePicture(uint64_t pts);
    // The frame of a stream PTS in the current group (negative before its I-picture).
    int64_t FrameInGroup(uint64_t pts) const;
    // Makes a frame of the current group the current one; false when the group does not hold it.
    bool TakeFrame(int64_t index);
    // The clip's frames on the 90 kHz clock, exact at every rate.
    FrameGrid Grid() const;
    void Close();
    // Worker: the Meta record of the access unit whose first bytes are the video pin's pending sample.
    void BuildMetaForUnit();
    void DeliverMeta(const uint8_t* data, size_t length, REFERENCE_TIME time, bool discontinuity);
    // `soundEnded`: the sound pin's end went out already.
    void EndOfStreamAll(bool soundEnded = false);

    CCritSec m_csFilter;
    QString m_loadFailure;
    UniqueFileHandle m_file;
    std::unique_ptr<IAVCByteSource> m_source;
    std::unique_ptr<CAVCClipScanner> m_scanner;
    AVCClipIndex m_index;

    // Positions: written by the positioning operations while no worker runs, read by the worker.
    LONGLONG m_gopPosition = 0;
    LONGLONG m_endPosition = 0;
    int m_frameIndex = 0;
    int m_gopFrames = 1;
    LONGLONG m_gopEnd = 0;
    uint64_t m_segmentStartPts = 0;
    bool m_stepped = false;
    std::optional<uint64_t> m_aimPts; // user-interface thread
    std::atomic<LONGLONG> m_blockPosition{0}; // the block the worker reads

    // Worker state.
    std::vector<uint8_t> m_work;
    CAVCMetaBuilder m_metaBuilder;
    AVCMetaTiming m_timing;
    CAVCJoinedClock m_clock;
    uint64_t m_unitStreamPts = 0;
    int64_t m_unitCorrectedPts = 0;
    int64_t m_unitPosition = 0;
};

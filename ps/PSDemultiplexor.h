#pragma once
// PSDemultiplexor ("PS Reader"): the program-stream player's source. It opens the file itself, finds
// the video, audio and camera data, and on a worker thread of its own cuts the file into video, audio
// and "Meta" samples for its pins "Video", "Audio" and "Meta", restamping across recording breaks.
// Positions are byte positions of the file: it locates the GOP that holds a position, restarts there,
// and steps frame by frame and GOP by GOP. The pins' seeking interface reports and takes byte positions.
#include <QString>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <memory>
#include <vector>

#include "foundation/DemuxPins.h"
#include "foundation/FileAccess.h"
#include "platform/graph/BaseFilter.h"
#include "ps/PSDemuxCore.h"

inline constexpr CLSID CLSID_PSDemultiplexor =
    MakeGuid(0x0AAF4B8B, 0xEC71, 0x4056, 0x94, 0x9F, 0x9E, 0xEA, 0x25, 0x22, 0x17, 0x03);

class PSDemultiplexor : public CBaseFilter, public CSeekingDemuxOwner, private ps::IPSDeliverySink {
public:
    PSDemultiplexor();
    ~PSDemultiplexor() override;

    // Opens and indexes the file and builds the pins' types; *reason 0 on success (ps::LoadReason).
    HRESULT Load(const QString& path, int32_t* reason);

    // Restarts at the GOP holding the byte position, at the given frame of it.
    HRESULT SeekToPosition(LONGLONG position, int32_t frameIndex);
    // The same with the frame estimated from the position; also keeps stop and rate.
    HRESULT Reposition(LONGLONG start, LONGLONG stop, double rate);
    HRESULT StepFrame(bool forward);
    HRESULT StepGop(bool forward);
    // Moves by a number of frames in display order (negative: back), GOP by GOP, stopping at the first
    // and the last frame of the file.
    HRESULT StepFrames(int64_t count);
    // A reposition while set goes to the picture of this stream time (90 kHz, as the stream stores it) in
    // the GOP it locates or a neighbour, rather than to the frame the position's share of its GOP
    // estimates. User-interface thread; nullopt ends it.
    void AimAtPicture(std::optional<int64_t> pts) { m_aimPts = pts; }
    // Makes the last frame of the last GOP current, without stopping or starting anything.
    void SeekToLastFrame();
    // The byte position reached: the worker's block, or after a step the stepped frame's place.
    HRESULT GetCurrentPosition(LONGLONG* position);

    int GetPinCount() override;
    CBasePin* GetPin(int n) override;
    HRESULT Pause() override;
    HRESULT Run(REFERENCE_TIME tStart) override;
    HRESULT Stop() override;

    // What the player graph reads.
    const ps::PSStreamInfo& Info() const { return m_info; }
    LONGLONG StartPosition() const { return m_startPosition; }
    int32_t FrameIndex() const { return m_frameIndex; }
    int32_t FrameCount() const { return m_gop.count; }
    LONGLONG Duration() const { return m_duration; }
    int AudioKind() const { return m_info.audioKind; }
    bool HasCameraRecords() const { return m_info.cameraRecords; }
    CSeekingDemuxPin* VideoPin() const { return m_video.get(); }
    CSeekingDemuxPin* AudioPin() const { return m_audio.get(); }
    CSeekingDemuxPin* MetaPin() const { return m_meta.get(); }
    // Bytes the load read (for the bench).
    int64_t LoadBytesRead() const { return m_loadBytes; }

private:
    // The "Video" pin's decoder decides how samples are stamped; a decoder that cannot say what it is
    // still connects, with the flags as they were.
    void PinConnected(CSeekingDemuxPin* pin, IPin* receivePin) override;
    // The pins' seeking.
    LONGLONG SeekingDuration() override { return m_duration; }
    void GetSeekingSegment(LONGLONG* start, LONGLONG* stop, double* rate) override;
    HRESULT SeekSegment(LONGLONG start, LONGLONG stop, double rate) override { return Reposition(start, stop, rate); }

    enum class Move { Seek, Reposition, FrameForward, FrameBack, GopForward, GopBack, Frames };
    HRESULT Repositioning(Move move, LONGLONG position, int32_t frameIndex, LONGLONG stop = 0, double rate = 1.0);
    void MoveFrames(int64_t count);
    void Halt();
    void Restart();
    bool Locate(LONGLONG position);
    // The located GOP's frame of the stream time, moving to a neighbouring GOP when it lies there; false
    // (nothing moved) when it is found in none.
    bool LocatePicture(int64_t pts);

    DWORD ThreadProc() override;
    void Abort(HRESULT hr);
    size_t Lookahead(int64_t packPos, uint8_t* out, size_t n);

    void DeliverVideo(const uint8_t* data, size_t length, const REFERENCE_TIME* time, bool newSegment) override;
    void DeliverAudio(const uint8_t* data, size_t length, const REFERENCE_TIME* time, bool newSegment) override;
    void DeliverMeta(const uint8_t* data, size_t length, REFERENCE_TIME time, bool newSegment) override;

    CCritSec m_csFilter;
    UniqueFileHandle m_file;
    QString m_path;

    ps::PSStreamInfo m_info;
    LONGLONG m_duration = 0;
    // The current GOP; written only while no worker runs.
    ps::GopInfo m_gop;
    int32_t m_frameIndex = 0;
    std::optional<int64_t> m_aimPts; // user-interface thread
    std::atomic<bool> m_stepping{false};
    std::atomic<int64_t> m_workerBlock{0};
    // Where the runs met recording breaks: from the pack at the key on, the time stamps move by the value.
    // A run that starts after a break then names its pictures' times as the one that played through it.
    std::map<int64_t, int64_t> m_joins;
    std::mutex m_joinsLock;
    int64_t JoinOffsetAt(int64_t position);
    std::vector<uint8_t> m_block, m_ahead;
    int64_t m_blockPos = 0; // the file position of m_block's bytes (worker)
    int64_t m_loadBytes = 0;
};

#pragma once
// Sound placed against the output's first picture, the one stage every job that writes pictures and sound
// puts after its sound decoder (or, for sound kept as it is, after the demultiplexer):
// - CPictureStart, the time of the first picture the job's layer or overlay passed on, which that filter
//   marks (CPictureStartMark, which also says when its pictures end) and the sound stage reads;
// - CSoundPlacement ("Sound placement"): PCM from the first picture's time on, the samples stamped before it
//   cut and, when the sound starts after it, silence up to the first sample, so that every writer (AVI
//   plays each stream from the file's start) gets sound that starts with its pictures. Where its time
//   stamps jump (recordings joined in one file), PCM keeps to them: silence up to a sound stamped after the
//   sound before it ends, and a sound stamped before that cuts it there. Sound that is not PCM cannot be
//   cut and goes on as it comes, with its own times: the AVI writer says in the stream's header when it
//   starts.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/graph/GraphInterfaces.h"
#include "platform/graph/TransformFilter.h"

inline constexpr CLSID CLSID_SoundPlacement =
    MakeGuid(0x5E2A7C41, 0x93B0, 0x4D6E, 0xA1, 0x58, 0x7F, 0x0C, 0x36, 0xD2, 0x4B, 0x19);

// Any thread: the first picture's stream time, marked once by the video's streaming thread.
class CPictureStart {
public:
    // The first mark is kept.
    void Mark(REFERENCE_TIME start);
    // The pictures' stream ended (with or without a picture).
    void End();
    std::optional<REFERENCE_TIME> Time() const;
    // Sound that ended before the first picture came waits for it: until it is marked, the pictures end,
    // or Interrupt(true) (the graph stops). The time when marked.
    std::optional<REFERENCE_TIME> Wait();
    void Interrupt(bool on);

private:
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    std::optional<REFERENCE_TIME> m_start; // guarded by m_lock
    bool m_ended = false;                  // guarded by m_lock
    bool m_interrupted = false;            // guarded by m_lock
    std::atomic<bool> m_marked{false};     // the video's thread skips the lock once marked
};

// Mixed into the filters that pass the output's pictures on (the burn-in layers and the overlays).
class CPictureStartMark {
public:
    virtual ~CPictureStartMark() = default;
    // While stopped: where the first picture's time goes.
    void MarkPictureStartOn(std::shared_ptr<CPictureStart> start) { m_pictureStart = std::move(start); }

protected:
    // Streaming thread: a picture of this start time goes on.
    void MarkPictureStart(REFERENCE_TIME start) const
    {
        if (m_pictureStart) m_pictureStart->Mark(start);
    }
    // Streaming thread: the pictures ended.
    void MarkPicturesEnded() const
    {
        if (m_pictureStart) m_pictureStart->End();
    }

private:
    std::shared_ptr<CPictureStart> m_pictureStart;
};

class CSoundPlacement : public CTransformFilter {
public:
    explicit CSoundPlacement(std::shared_ptr<CPictureStart> pictures);

    HRESULT CheckInputType(const CMediaType* mtIn) override;
    HRESULT CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut) override;
    HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp) override;
    HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
    HRESULT StartStreaming() override;
    HRESULT StopStreaming() override;
    // Ends a wait for the first picture before stopping.
    HRESULT Stop() override;
    // Streaming thread: PCM is held until the first picture's time is known, then goes on placed.
    HRESULT Receive(IMediaSample* pSample) override;
    // Streaming thread: sound that ended before the first picture came (each stream has a thread of its
    // own) waits for it.
    HRESULT EndOfStream() override;
    HRESULT EndFlush() override;

    // Sound further from the first picture than this has time stamps that cannot be used: it goes on as
    // it comes, from the first picture.
    static constexpr REFERENCE_TIME kLargestGap = 10 * 10000000LL;
    // PCM held while no picture comes, at most: past it the sound goes on as it comes.
    static constexpr REFERENCE_TIME kLongestHold = 30 * 10000000LL;
    // PCM stamped this much or less from where the sound before it ends goes on next to it (the time
    // stamps' rounding); further, it goes to its time.
    static constexpr REFERENCE_TIME kLargestSlip = 20000;

private:
    // Takes the PCM layout of a type; false when it is not PCM.
    bool AdoptPcm(const CMediaType& mt);
    // Adds PCM stamped `start` (none: it goes on where the held ends) to what is held, at its time; the
    // bytes of it added.
    size_t Hold(const uint8_t* data, size_t length, std::optional<REFERENCE_TIME> start);
    // Delivers what is held placed against the first picture (or as it came without one).
    HRESULT Release(std::optional<REFERENCE_TIME> picture);
    // After the release: delivers the first `bytes` held.
    HRESULT DeliverHeld(size_t bytes);
    // Delivers `frames` sample frames of `bytes` (null: silence) from stream time `start` on.
    HRESULT DeliverPcm(const uint8_t* bytes, int64_t frames, REFERENCE_TIME start, bool timed);
    // A sample passed on as it came (after the release, and for sound that is not PCM).
    HRESULT PassOn(IMediaSample* in);

    std::shared_ptr<CPictureStart> m_pictures;
    // Streaming thread.
    bool m_pcm = false;
    uint32_t m_blockAlign = 0, m_rate = 0;
    uint8_t m_silence = 0;
    bool m_released = false;
    // Before the release everything; after it, the last sample, until the next shows where it ends.
    std::vector<uint8_t> m_held;
    std::optional<REFERENCE_TIME> m_heldStart; // stream time of the sound's first byte, held or delivered
    int64_t m_delivered = 0;                   // sample frames of it delivered since
    std::optional<CMediaType> m_carried;       // a type the held samples carried, for the first one delivered
    bool m_discontinuity = false;
};

// Adds "Sound placement" after `audioOut` and has `pictures` (a filter that marks the first picture's
// time, CPictureStartMark) tell it where the pictures start; its output pin goes to *placed.
HRESULT AddSoundPlacement(IGraphBuilder* graph, IBaseFilter* pictures, IPin* audioOut, ComPtr<IPin>* placed);

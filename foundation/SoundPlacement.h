#pragma once
// Sound placed against the output's first picture, the one stage every job that writes pictures and sound
// puts after its sound decoder (or, for sound kept as it is, after the demultiplexer):
// - CPictureStart, the time of the first picture the job's layer or overlay passed on, which that filter
//   marks (CPictureStartMark, which also says when its pictures end) and the sound stage reads;
// - CSoundPlacement ("Sound placement"): PCM from the first picture's time on, every sample frame stamped
//   before it cut (however long before it the sound starts, held or not) and, when the sound starts after
//   it, silence up to the first sample, so that every writer (AVI plays each stream from the file's start)
//   gets sound that starts with its pictures. Where its time stamps jump (recordings joined in one file),
//   PCM keeps to them: silence up to a sound stamped after the sound before it ends, and a sound stamped
//   before that cuts it there. Sound that is not PCM cannot be cut inside a unit: the whole
//   units that end before the first picture are left out, so that it starts within one unit of it, and
//   the rest goes on with its own times (the AVI writer says in the stream's header when a late one starts).
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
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
    // Streaming thread: the sound is held until the first picture's time (and its own) is known, then
    // goes on placed.
    HRESULT Receive(IMediaSample* pSample) override;
    // Streaming thread: sound that ended before the first picture came (each stream has a thread of its
    // own) waits for it.
    HRESULT EndOfStream() override;
    HRESULT EndFlush() override;

    // Sound further from the first picture than this has time stamps that cannot be used: it goes on as
    // it comes, from the first picture.
    static constexpr REFERENCE_TIME kLargestGap = 10 * 10000000LL;
    // Sound held while no picture comes, at most: past it the sound goes on as it comes.
    static constexpr REFERENCE_TIME kLongestHold = 30 * 10000000LL;
    // PCM stamped this much or less from where the sound before it ends goes on next to it (the time
    // stamps' rounding); further, it goes to its time.
    static constexpr REFERENCE_TIME kLargestSlip = 20000;

private:
    // A unit of sound kept as it is, held until the first picture's time is known.
    struct HeldUnit {
        std::vector<uint8_t> bytes;
        std::optional<REFERENCE_TIME> start, stop;
        bool discontinuity = false;
        std::optional<CMediaType> type;
    };

    // Takes the layout of a type: PCM, or the units of sound kept as it is.
    void AdoptFormat(const CMediaType& mt);
    // Takes the PCM layout of a type; false when it is not PCM.
    bool AdoptPcm(const CMediaType& mt);
    static HeldUnit UnitOf(IMediaSample* in, const BYTE* data, long length);
    HRESULT Hold(IMediaSample* in);
    // How long the held sound lasts.
    REFERENCE_TIME HeldDuration() const;
    // Delivers what is held placed against the first picture (or as it came without one).
    HRESULT Release(std::optional<REFERENCE_TIME> picture);
    HRESULT ReleaseUnits(std::optional<REFERENCE_TIME> picture);
    // Adds PCM stamped `start` (none: it goes on where the held ends) to what is held, at its time; the
    // bytes of it added.
    size_t HoldPcm(const uint8_t* data, size_t length, std::optional<REFERENCE_TIME> start);
    // After the release: delivers the first `bytes` held.
    HRESULT DeliverHeld(size_t bytes);
    // While cutting: a unit of sound kept as it is, left out when it ends by the first picture.
    HRESULT CutUnit(HeldUnit& unit);
    // Delivers `size` bytes of PCM (null: silence) from stream time `start` on.
    HRESULT DeliverPcm(const uint8_t* bytes, int64_t size, REFERENCE_TIME start, bool timed);
    HRESULT DeliverUnit(HeldUnit& unit);
    // A sample passed on as it came (after the release, and for sound that is not PCM).
    HRESULT PassOn(IMediaSample* in);
    // Sound kept as it is whose units' bytes tell their time (0 when they do not): 100 ns of `bytes`.
    REFERENCE_TIME TimeOfBytes(int64_t bytes) const;

    std::shared_ptr<CPictureStart> m_pictures;
    // Streaming thread.
    bool m_pcm = false;
    uint32_t m_blockAlign = 0, m_rate = 0;
    uint8_t m_silence = 0;
    // Sound kept as it is of units of one size timed by their bytes (AC-3): the bytes of one unit and of
    // a second; 0 when each sample is a unit with its own times.
    uint32_t m_unitBytes = 0, m_byteRate = 0;
    bool m_released = false;
    // PCM: before the release everything; after it, the last sample, until the next shows where it ends.
    std::vector<uint8_t> m_held;
    int64_t m_delivered = 0;                   // PCM: sample frames delivered since m_heldStart
    int64_t m_untimedCut = 0;                  // PCM: frames still before the picture for untimed sound after cut
    std::deque<HeldUnit> m_units;              // sound kept as it is
    int64_t m_heldBytes = 0;                   // in m_units
    std::optional<REFERENCE_TIME> m_heldStart; // stream time of the first held byte (PCM released: the picture's)
    std::optional<REFERENCE_TIME> m_heldEnd;   // sound kept as it is: the latest time a held unit was stamped with
    // Kept as it is, once released against a picture that starts after it: the picture's time, until the first
    // sound from it on went out.
    std::optional<REFERENCE_TIME> m_cutBefore;
    int64_t m_cutBytes = 0;    // units timed by their bytes: the bytes still to leave out
    REFERENCE_TIME m_keptStart = 0; // and the time of the first byte kept
    std::optional<HeldUnit> m_pending; // units with times of their own: the last one, until the next tells its end
    std::optional<CMediaType> m_carried; // a type the held samples carried, for the first one delivered
    bool m_discontinuity = false;
};

// Where the first whole AC-3 frame of `frameBytes` bytes starts in `bytes` (which may start inside a frame):
// at a sync word followed by another one a frame later, or by the end of the bytes; bytes.size() when no
// sync word is there.
size_t FirstAc3Frame(std::span<const uint8_t> bytes, uint32_t frameBytes);

// Adds "Sound placement" after `audioOut` and has `pictures` (a filter that marks the first picture's
// time, CPictureStartMark) tell it where the pictures start; its output pin goes to *placed.
HRESULT AddSoundPlacement(IGraphBuilder* graph, IBaseFilter* pictures, IPin* audioOut, ComPtr<IPin>* placed);

#pragma once
// The pairing half of the DV Mux filter, free of the graph: DV frames and PCM audio arrive on their own
// threads (or on one thread, in either order); each frame leaves with its share of the audio written
// into its audio blocks, in frame order, through the output callback, called on whichever thread
// completed the pair.
//
// A frame takes as many samples as its own AAUX source pack says when that pack is for the incoming
// rate (so a camera's unlocked counts survive a round trip), otherwise the nominal count of its
// position. Queues are bounded: a side waits for the other unless the other is fed by the same
// thread or has not started yet (then only briefly). Audio missing at the end becomes silence.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Types.h"

namespace vokt::dv {

struct DvMuxFrame {
    // The frame's bytes, written in place, and what keeps them alive (the filter's output sample).
    std::shared_ptr<void> owner;
    uint8_t* data = nullptr;
    size_t size = 0;
    std::span<uint8_t> bytes() const { return {data, size}; }
    // Times of the incoming video sample, passed through unchanged.
    bool hasTime = false;
    REFERENCE_TIME start = 0, stop = 0;
    bool hasMediaTime = false;
    int64_t mediaStart = 0, mediaStop = 0;
    bool syncPoint = true;
    bool discontinuity = false;
};

class DvMuxCore {
public:
    // Called with each finished frame; false stops the core (the downstream refused it).
    using Output = std::function<bool(DvMuxFrame&)>;

    // end: called once, after the last frame, when the video has ended and every frame has left.
    DvMuxCore(Output output, std::function<void()> end) : m_output(std::move(output)), m_end(std::move(end)) {}
    DvMuxCore(const DvMuxCore&) = delete;
    DvMuxCore& operator=(const DvMuxCore&) = delete;

    // Before Start: the audio input's format (PCM 16-bit), or rate 0 when no audio is connected.
    // False for a rate DV cannot carry or a channel count other than 1 or 2.
    bool SetAudioFormat(int sampleRate, int channels);
    void Start();

    // Streaming threads. False once stopped or when the output refused a frame.
    bool PushVideo(DvMuxFrame&& frame);
    bool PushAudio(const int16_t* samples, size_t sampleFrames);
    void EndVideo();
    void EndAudio();
    // Any thread: drops what is queued and releases waiting pushes.
    void Abort();
    // A flush of one input (a seek upstream): drops what that input queued, releases its waiting push
    // and refuses its data until EndFlush; the other input goes on. A video flush starts the frames
    // anew (numbering, end of stream, a failure of the flushed output); its EndFlush comes before the
    // downstream end of flush and waits for an output call still under way. The inputs may flush
    // nested or one after the other.
    void BeginFlush(bool video);
    void EndFlush(bool video);
    // Frames given to the output so far.
    int64_t FramesOut() const;
    // Times an audio push was held back because the audio ran too far ahead of the frames.
    int64_t AudioHolds() const;
    // Most frames held while they wait for their audio.
    static constexpr size_t kMaxQueuedFrames = 8;

private:
    bool Drain(std::unique_lock<std::mutex>& lk);
    // Whether a side is too far ahead of the other (audio: by `seconds` of samples, with no frame waiting).
    bool VideoFull() const;
    bool AudioFull(int seconds) const;
    bool MustWaitVideo() const;
    bool MustWaitAudio(int seconds) const;
    // Notifies when a waiting side may go on.
    void WakeWaitingSide();

    Output m_output;
    std::function<void()> m_end;
    bool m_endSent = false; // guarded by m_lock
    mutable std::mutex m_lock;
    std::condition_variable m_cv;
    std::mutex m_outLock; // keeps frames in order while the output runs outside m_lock
    int m_rate = 0;       // guarded by m_lock
    int m_channels = 2;
    std::deque<DvMuxFrame> m_frames; // guarded by m_lock
    std::vector<int16_t> m_pcm;      // interleaved stereo from m_pcmRead on; guarded by m_lock
    size_t m_pcmRead = 0;            // guarded by m_lock
    bool m_videoEnded = false, m_audioEnded = false, m_aborted = false, m_failed = false;
    bool m_videoFlushing = false, m_audioFlushing = false; // guarded by m_lock
    bool m_videoWaiting = false, m_audioWaiting = false;   // a push waits on m_cv; guarded by m_lock
    std::thread::id m_videoFeeder, m_audioFeeder;
    bool m_videoFed = false, m_audioFed = false;
    int64_t m_frameNumber = 0; // of the next frame to leave
    int64_t m_audioHolds = 0;  // guarded by m_lock
};

} // namespace vokt::dv

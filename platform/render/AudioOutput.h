#pragma once
// Where the audio renderer's PCM goes: the default sound device through Qt Multimedia, or, with no
// device, nowhere, at the pace of the system clock. Either way it tells how far playback has got.
#include <QObject>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/Types.h"

class QIODevice;

namespace vokt::render
{

class IAudioDevice;

class CAudioOutput
{
public:
    CAudioOutput();
    ~CAudioOutput();
    CAudioOutput(const CAudioOutput &) = delete;
    CAudioOutput &operator=(const CAudioOutput &) = delete;

    // Interleaved signed 16-bit PCM. Opens the default device; without one (or when it refuses the
    // format) the output is silent. Any thread; the device itself lives on the GUI thread.
    bool Open(int sampleRate, int channels);
    void Close();
    bool IsSilent() const { return m_silent; }
    int SampleRate() const { return m_rate; }
    int Channels() const { return m_channels; }

    // Streaming thread: queues PCM, waiting while more than the queue's limit (~0.5 s) is ahead of
    // playback. False when woken by Abort or Close.
    bool Write(const uint8_t *data, size_t size);
    // Playback runs (true) or holds (false); queued data stays.
    void SetPlaying(bool playing);
    // Drops what is queued (flush, stop).
    void Discard();
    // Wakes a blocked Write (stop, flush).
    void Abort();
    void ClearAbort();
    // Waits until everything queued has been played (end of stream); false when aborted.
    bool WaitDrained();

    // Frames played since Open/Discard (the audio position of the stream), and those queued ahead of it.
    int64_t FramesPlayed() const;
    int64_t FramesQueued() const;
    // Frames of playing time the output had nothing queued for (it played silence of its own) since the
    // last Write, Discard or Open. That time has passed: a writer filling a gap need not fill it again.
    int64_t FramesStarved() const;

    // Volume -10000..0 (hundredths of a dB) and balance -10000..10000 (left..right).
    void SetVolume(long volume);
    long Volume() const { return m_volume; }
    void SetBalance(long balance);
    long Balance() const { return m_balance; }

private:
    class Pull;
    friend class Pull;
    // Device side: copies queued PCM out (silence when there is none), applying volume and balance.
    int64_t ReadForDevice(char *data, int64_t maxlen);
    void AdvanceSilentClock();
    // Caller holds m_lock: how long a writer waits for `frames` more to be played.
    std::chrono::microseconds TimeToPlay(int64_t frames) const;
    int64_t FramesQueuedLocked() const;

    mutable std::mutex m_lock;
    std::condition_variable m_cv;
    std::deque<uint8_t> m_queue; // guarded by m_lock
    int64_t m_framesPlayed = 0;  // guarded by m_lock
    int64_t m_framesStarved = 0; // guarded by m_lock
    bool m_playing = false;      // guarded by m_lock
    bool m_abort = false;        // guarded by m_lock
    int64_t m_silentBase = 0;    // guarded by m_lock: clock time (100 ns) the silent position counts from
    long m_volume = 0, m_balance = 0;

    bool m_silent = true;
    int m_rate = 0, m_channels = 0;
    std::shared_ptr<IAudioDevice> m_device; // lives on the audio thread
    std::unique_ptr<Pull> m_pull;
};

// Opens the sound device's module and finds the default device on the audio thread, without waiting for
// either: the first Open then finds them ready.
void PrepareAudioDevice();

// Monotonic system time in 100 ns.
REFERENCE_TIME SystemTimeNow();

} // namespace vokt::render

#include "platform/dv/DvMuxCore.h"

#include <chrono>

#include "platform/dv/DvAudio.h"

namespace vokt::dv {

namespace {
constexpr int kMaxQueuedAudioSeconds = 4;
// An audio feeder held back waits until this much is left, so it wakes once per stretch of frames
// rather than once per frame.
constexpr int kResumeAudioSeconds = 2;
constexpr auto kShortWait = std::chrono::milliseconds(200);
} // namespace

bool DvMuxCore::SetAudioFormat(int sampleRate, int channels)
{
    std::lock_guard lk(m_lock);
    if (sampleRate != 0 && (CodeOfSampleRate(sampleRate) < 0 || channels < 1 || channels > 2)) return false;
    m_rate = sampleRate;
    m_channels = channels;
    return true;
}

void DvMuxCore::Start()
{
    std::lock_guard lk(m_lock);
    m_frames.clear();
    m_pcm.clear();
    m_pcmRead = 0;
    m_videoEnded = m_audioEnded = m_aborted = m_failed = m_endSent = false;
    m_videoFlushing = m_audioFlushing = false;
    m_videoFed = m_audioFed = false;
    m_frameNumber = 0;
    m_audioHolds = 0;
}

bool DvMuxCore::VideoFull() const
{
    return m_frames.size() >= kMaxQueuedFrames && m_rate != 0 && !m_audioEnded;
}

bool DvMuxCore::AudioFull(int seconds) const
{
    return !m_videoEnded && m_frames.empty() && m_pcm.size() - m_pcmRead >= size_t(seconds) * size_t(m_rate) * 2;
}

bool DvMuxCore::MustWaitVideo() const
{
    return VideoFull() && !(m_audioFed && m_audioFeeder == std::this_thread::get_id());
}

bool DvMuxCore::MustWaitAudio(int seconds) const
{
    return AudioFull(seconds) && !(m_videoFed && m_videoFeeder == std::this_thread::get_id());
}

bool DvMuxCore::PushVideo(DvMuxFrame&& frame)
{
    std::unique_lock lk(m_lock);
    if (m_aborted || m_failed || m_videoEnded || m_videoFlushing) return false;
    m_videoFeeder = std::this_thread::get_id();
    m_videoFed = true;
    const auto deadline = std::chrono::steady_clock::now() + kShortWait;
    while (MustWaitVideo()) {
        m_videoWaiting = true;
        if (!m_audioFed) {
            if (m_cv.wait_until(lk, deadline) == std::cv_status::timeout) break;
        } else {
            m_cv.wait_for(lk, std::chrono::milliseconds(100));
        }
        if (m_aborted || m_failed || m_videoFlushing) return m_videoWaiting = false;
    }
    m_videoWaiting = false;
    m_frames.push_back(std::move(frame));
    return Drain(lk);
}

bool DvMuxCore::PushAudio(const int16_t* samples, size_t sampleFrames)
{
    std::unique_lock lk(m_lock);
    if (m_aborted || m_failed || m_audioFlushing) return false;
    if (m_audioEnded || m_rate == 0) return true;
    m_audioFeeder = std::this_thread::get_id();
    m_audioFed = true;
    const auto deadline = std::chrono::steady_clock::now() + kShortWait;
    for (int limit = kMaxQueuedAudioSeconds; MustWaitAudio(limit); limit = kResumeAudioSeconds) {
        if (!m_audioWaiting) ++m_audioHolds;
        m_audioWaiting = true;
        if (!m_videoFed) {
            if (m_cv.wait_until(lk, deadline) == std::cv_status::timeout) break;
        } else {
            m_cv.wait_for(lk, std::chrono::milliseconds(100));
        }
        if (m_aborted || m_failed || m_audioFlushing) return m_audioWaiting = false;
    }
    m_audioWaiting = false;
    // Audio beyond the last frame has nowhere to go.
    if (m_videoEnded && m_frames.empty()) return true;
    if (m_pcmRead > 0 && m_pcmRead * 2 >= m_pcm.size()) {
        m_pcm.erase(m_pcm.begin(), m_pcm.begin() + long(m_pcmRead));
        m_pcmRead = 0;
    }
    if (m_channels == 2) {
        m_pcm.insert(m_pcm.end(), samples, samples + sampleFrames * 2);
    } else {
        for (size_t i = 0; i < sampleFrames; ++i) {
            m_pcm.push_back(samples[i]);
            m_pcm.push_back(samples[i]);
        }
    }
    return Drain(lk);
}

bool DvMuxCore::Drain(std::unique_lock<std::mutex>& lk)
{
    std::vector<int16_t> pcm;
    while (!m_frames.empty() && !m_failed && !m_aborted) {
        DvMuxFrame& f = m_frames.front();
        const int seqs = SequenceCount(f.size);
        if (m_rate != 0 && seqs != 0) {
            const DvAudioFormat fmt = ReadAudioFormat(f.bytes());
            int n = fmt.valid && fmt.sampleRate == m_rate ? fmt.samples
                                                          : NominalSamplesPerFrame(seqs, m_rate, m_frameNumber);
            const size_t want = size_t(n) * 2;
            const size_t have = m_pcm.size() - m_pcmRead;
            if (have < want && !m_audioEnded) break; // wait for the audio of this frame
            if (have >= want) {
                EncodeAudio(f.bytes(), m_pcm.data() + m_pcmRead, n, m_rate);
                m_pcmRead += want;
            } else {
                pcm.assign(want, 0); // the audio ended early: silence after what there is
                std::copy(m_pcm.begin() + long(m_pcmRead), m_pcm.end(), pcm.begin());
                m_pcmRead = m_pcm.size();
                EncodeAudio(f.bytes(), pcm.data(), n, m_rate);
            }
        }
        DvMuxFrame out = std::move(f);
        m_frames.pop_front();
        ++m_frameNumber;
        WakeWaitingSide();
        // Deliver outside the state lock, in order.
        std::unique_lock outLock(m_outLock);
        lk.unlock();
        const bool ok = m_output(out);
        outLock.unlock();
        lk.lock();
        if (!ok) m_failed = true;
    }
    if (m_videoEnded && m_frames.empty() && !m_endSent && !m_aborted) {
        m_endSent = true;
        std::unique_lock outLock(m_outLock);
        lk.unlock();
        if (m_end) m_end();
        outLock.unlock();
        lk.lock();
    }
    if (m_failed || m_aborted || m_endSent) m_cv.notify_all();
    else WakeWaitingSide();
    return !m_failed && !m_aborted;
}

void DvMuxCore::WakeWaitingSide()
{
    // Only a side that can go on is woken: a wake for nothing costs both threads a switch.
    if ((m_videoWaiting && !VideoFull()) || (m_audioWaiting && !AudioFull(kResumeAudioSeconds))) m_cv.notify_all();
}

void DvMuxCore::EndVideo()
{
    std::unique_lock lk(m_lock);
    if (m_videoFlushing) return; // the end of the stream flushed away
    m_videoEnded = true;
    Drain(lk);
}

void DvMuxCore::EndAudio()
{
    std::unique_lock lk(m_lock);
    if (m_audioFlushing) return;
    m_audioEnded = true;
    Drain(lk);
}

void DvMuxCore::Abort()
{
    std::lock_guard lk(m_lock);
    m_aborted = true;
    m_frames.clear();
    m_pcm.clear();
    m_pcmRead = 0;
    m_cv.notify_all();
}

void DvMuxCore::BeginFlush(bool video)
{
    std::lock_guard lk(m_lock);
    if (video) {
        m_videoFlushing = true;
        m_frames.clear();
        m_videoEnded = false;
        m_videoFed = false;
        m_endSent = false;
        m_frameNumber = 0;
    } else {
        m_audioFlushing = true;
        m_pcm.clear();
        m_pcmRead = 0;
        m_audioEnded = false;
        m_audioFed = false;
    }
    m_cv.notify_all();
}

void DvMuxCore::EndFlush(bool video)
{
    // An output call the flush overtook (a frame, or the end of the stream decided before it) is
    // still on its way downstream: it must arrive while downstream still flushes, not after.
    if (video) {
        std::lock_guard under(m_outLock); // taken and let go at once: waits for the call under way
    }
    std::lock_guard lk(m_lock);
    if (video) {
        m_videoFlushing = false;
        // A frame the output refused while it flushed downstream is no failure of the new run.
        m_failed = false;
    } else {
        m_audioFlushing = false;
    }
    m_cv.notify_all();
}

int64_t DvMuxCore::FramesOut() const
{
    std::lock_guard lk(m_lock);
    return m_frameNumber;
}

int64_t DvMuxCore::AudioHolds() const
{
    std::lock_guard lk(m_lock);
    return m_audioHolds;
}

} // namespace vokt::dv

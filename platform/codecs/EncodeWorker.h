#pragma once
// An encoder's work on a thread of its own, run in the order it was posted, so that the streaming thread
// handing over a picture goes back upstream for the next one while this one is encoded. The queue is
// short: a poster waits while it is full. After a task fails, the tasks still queued are dropped and
// every later post answers that failure, as a failed Receive would have.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Types.h"
#include "platform/codecs/EncoderCore.h"
#include "platform/codecs/SourcePicture.h"

namespace vokt::codecs
{

class CEncodeWorker
{
public:
    using Task = std::function<HRESULT()>;

    explicit CEncodeWorker(size_t bound = 2) : m_bound(bound ? bound : 1) {}
    ~CEncodeWorker() { Stop(); }
    CEncodeWorker(const CEncodeWorker &) = delete;
    CEncodeWorker &operator=(const CEncodeWorker &) = delete;

    // Streaming thread: queues the task (starting the thread on first use). Returns the first failure of
    // an earlier task, in which case this one is not queued (S_FALSE while the worker stops).
    HRESULT Post(Task task);
    // Waits until every queued task has run; returns the first failure (it stays until Discard).
    HRESULT Finish();
    // Drops the queued tasks, waits for one that is running and forgets a failure.
    void Discard();
    // Discards and ends the thread.
    void Stop();

private:
    void Run();

    const size_t m_bound;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<Task> m_tasks; // guarded by m_lock
    bool m_running = false;   // a task is running; guarded by m_lock
    bool m_quit = false;      // guarded by m_lock
    HRESULT m_failure = S_OK; // guarded by m_lock
    std::thread m_thread;     // started and joined by the owner's threads, never concurrently
};

// The pictures handed to an encoder, reused once neither the encoder nor a queued task holds them: no
// new buffer (and no new pages) per frame. Used from one thread; cleared when the encoder is reopened.
class CPicturePool
{
public:
    std::shared_ptr<AVFrame> Get(const CEncoderCore &encoder);
    // The encoder's picture of a sample: with asIs, a decoded picture nothing was drawn on in RGB by
    // reference, uncopied (the encoder only reads it); else one of the pool's, converted into the
    // encoder's format and size. Null, with *hr set, when it cannot be made.
    std::shared_ptr<AVFrame> ForEncoder(const CEncoderCore &encoder, CSampleConverter &convert, IMediaSample *sample,
                                        const PictureLayout &layout, bool asIs, HRESULT *hr);
    void Clear() { m_frames.clear(); }

private:
    std::vector<std::shared_ptr<AVFrame>> m_frames;
};

} // namespace vokt::codecs

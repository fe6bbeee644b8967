/*
 * Runs an encoder's tasks on one thread behind a bounded queue, and recycles the frames they work
 * on. One mutex guards the queue, the flags and the failure, and one condition variable signals
 * their changes: Post waits for room, Run for work or the quit flag, Finish and Discard for the
 * task in hand to end. Tasks run with the lock released, so posters can queue meanwhile.
 */
#include "platform/codecs/EncodeWorker.h"

namespace vokt::codecs
{

HRESULT CEncodeWorker::Post(Task task)
{
    std::unique_lock lk(m_lock);
    if (!m_thread.joinable()) {
        m_quit = false;
        m_thread = std::thread([this] { Run(); });
    }
    // The task being run has already left the queue and does not count: with a bound of 2, two may
    // wait behind it and the next poster blocks.
    m_changed.wait(lk, [&] { return m_tasks.size() < m_bound || FAILED(m_failure) || m_quit; });
    if (FAILED(m_failure))
        return m_failure;
    if (m_quit)
        return S_FALSE; // stopping
    m_tasks.push_back(std::move(task));
    m_changed.notify_all();
    return S_OK;
}

HRESULT CEncodeWorker::Finish()
{
    std::unique_lock lk(m_lock);
    // An empty queue is not enough, since Run takes a task out before running it.
    m_changed.wait(lk, [&] { return m_tasks.empty() && !m_running; });
    return m_failure;
}

void CEncodeWorker::Discard()
{
    std::unique_lock lk(m_lock);
    m_tasks.clear();
    m_changed.notify_all();
    // The failure is cleared only after this wait, as the running task may still record one.
    m_changed.wait(lk, [&] { return !m_running; });
    m_failure = S_OK;
}

void CEncodeWorker::Stop()
{
    {
        std::unique_lock lk(m_lock);
        m_tasks.clear();
        m_quit = true;
        m_changed.notify_all();
    }
    // Joined with the lock released: Run needs it to see m_quit and return.
    if (m_thread.joinable())
        m_thread.join();
    std::lock_guard lk(m_lock);
    m_failure = S_OK;
}

void CEncodeWorker::Run()
{
    std::unique_lock lk(m_lock);
    for (;;) {
        m_changed.wait(lk, [&] { return m_quit || !m_tasks.empty(); });
        if (m_quit)
            return;
        Task task = std::move(m_tasks.front());
        m_tasks.pop_front();
        m_running = true;
        m_changed.notify_all(); // room for a poster
        lk.unlock();
        const HRESULT hr = task();
        task = nullptr; // what it holds (a picture) goes before the next poster is woken
        lk.lock();
        m_running = false;
        if (FAILED(hr) && SUCCEEDED(m_failure)) {
            m_failure = hr;
            m_tasks.clear();
        }
        m_changed.notify_all();
    }
}

std::shared_ptr<AVFrame> CPicturePool::Get(const CEncoderCore &encoder)
{
    // A count of 1 means only the pool holds the frame; the writable test also rules out buffers
    // the encoder still references.
    for (const auto &f : m_frames)
        if (f.use_count() == 1 && av_frame_is_writable(f.get()))
            return f;
    std::shared_ptr<AVFrame> f(encoder.AllocFrame().release(), FrameDeleter());
    // A few in flight at most (the queues and the encoder's reordering); beyond that, not kept.
    if (f && m_frames.size() < 8)
        m_frames.push_back(f);
    return f;
}

std::shared_ptr<AVFrame> CPicturePool::ForEncoder(const CEncoderCore &encoder, CSampleConverter &convert,
                                                  IMediaSample *sample, const PictureLayout &layout, bool asIs,
                                                  HRESULT *hr)
{
    *hr = S_OK;
    if (const AVCodecContext *c = encoder.Context(); c && asIs)
        if (auto frame = convert.SourceAsIs(sample, layout, c->pix_fmt, c->width, c->height))
            return frame;
    auto frame = Get(encoder);
    if (!frame) {
        *hr = E_OUTOFMEMORY;
        return nullptr;
    }
    *hr = convert.Convert(sample, layout, frame.get());
    return SUCCEEDED(*hr) ? frame : nullptr;
}

} // namespace vokt::codecs

#include "platform/graph/OutputQueue.h"

#include <algorithm>
#include <chrono>

namespace {
// While samples flow densely, the thread collects what arrives over a short nap instead of being woken
// for each one (a wake-up across processors costs more than delivering a sample); a queue left without
// work for a few naps sleeps until it is signalled.
constexpr auto kNap = std::chrono::milliseconds(1);
constexpr int kIdleNaps = 3;
} // namespace

COutputQueue::COutputQueue(IPin* pInputPin, HRESULT* phr, BOOL bAuto, BOOL bQueue, LONG lBatchSize, BOOL bBatchExact,
                           LONG lListSize, DWORD)
    : m_pPin(pInputPin), m_bQueue(bQueue != FALSE), m_lBatchSize(std::max<LONG>(1, lBatchSize)),
      m_bBatchExact(bBatchExact != FALSE), m_bound(size_t(std::max<LONG>({lListSize, lBatchSize, 1})) * 4),
      m_napWake(std::max<size_t>(1, m_bound / 2))
{
    if (!pInputPin) {
        if (phr) *phr = E_POINTER;
        return;
    }
    m_pInputPin = m_pPin.As<IMemInputPin>();
    if (!m_pInputPin) {
        if (phr) *phr = E_NOINTERFACE;
        return;
    }
    if (bAuto) m_bQueue = m_pInputPin->ReceiveCanBlock() != S_FALSE;
    if (m_bQueue) m_thread = std::thread([this] { ThreadProc(); });
}

COutputQueue::~COutputQueue()
{
    {
        std::lock_guard lk(m_lock);
        m_bTerminate = true;
        m_bStopping.store(true, std::memory_order_release);
        m_items.clear();
        m_controlItems = 0;
    }
    m_cvThread.notify_all();
    m_cvRoom.notify_all();
    m_cvIdle.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

bool COutputQueue::ReadyLocked() const
{
    if (m_items.empty()) return false;
    // An exact batch waits until it is full or a control item closes it.
    if (!m_bBatchExact || m_bSendAnyway || m_controlItems > 0) return true;
    return m_items.size() >= size_t(m_lBatchSize);
}

bool COutputQueue::WakeThreadLocked()
{
    if (m_threadState == ThreadState::Awake || !(m_bTerminate || (!m_bFlushing && ReadyLocked()))) return false;
    // A napping thread comes back by itself soon: it is woken early only when half the queue waits, so
    // the producer does not wait for room.
    if (m_threadState == ThreadState::Napping && !m_bTerminate && m_items.size() < m_napWake) return false;
    // Set here, so the producers that follow before the thread runs do not signal it again.
    m_threadState = ThreadState::Awake;
    return true;
}

void COutputQueue::TakeReadyLocked(std::vector<Item>& taken)
{
    size_t n = m_items.size();
    if (m_bBatchExact && !m_bSendAnyway) {
        // Everything up to the last control item, then whole batches only.
        size_t head = 0;
        if (m_controlItems > 0)
            for (size_t i = n; i-- > 0;)
                if (m_items[i].kind != Kind::Sample) {
                    head = i + 1;
                    break;
                }
        n = head + (m_items.size() - head) / size_t(m_lBatchSize) * size_t(m_lBatchSize);
    }
    for (size_t i = 0; i < n; ++i) {
        if (m_items.front().kind != Kind::Sample) --m_controlItems;
        taken.push_back(std::move(m_items.front()));
        m_items.pop_front();
    }
    if (m_items.empty()) m_bSendAnyway = false;
}

void COutputQueue::ThreadProc()
{
    std::vector<Item> taken;
    int idleNaps = kIdleNaps;
    std::unique_lock lk(m_lock);
    for (;;) {
        // Whatever the producer queued while the thread was delivering or napping goes out in one go.
        while (!m_bTerminate && (m_bFlushing || !ReadyLocked())) {
            if (idleNaps < kIdleNaps && !m_bFlushing) {
                ++idleNaps;
                m_threadState = ThreadState::Napping;
                m_cvThread.wait_for(lk, kNap);
            } else {
                m_threadState = ThreadState::Asleep;
                m_cvThread.wait(lk);
            }
            m_threadState = ThreadState::Awake;
        }
        if (m_bTerminate) return;
        TakeReadyLocked(taken);
        // Samples that come one at a time are each woken for at once: the producer may be waiting for the
        // very buffer this one holds. Napping pays only when they come faster than that.
        idleNaps = taken.size() > 1 ? 0 : kIdleNaps;
        m_bBusy = true;
        const bool room = m_roomWaiters > 0;
        lk.unlock();
        if (room) m_cvRoom.notify_all();
        Deliver(taken);
        lk.lock();
        m_bBusy = false;
        if (m_idleWaiters > 0) {
            lk.unlock();
            m_cvIdle.notify_all();
            lk.lock();
        }
    }
}

void COutputQueue::Deliver(std::vector<Item>& taken)
{
    std::vector<ComPtr<IMediaSample>> batch;
    for (size_t i = 0; i < taken.size();) {
        // A flush or a stop drops what the thread still holds, as it does what is queued.
        if (Stopping()) break;
        if (taken[i].kind != Kind::Sample) {
            DeliverDirect(taken[i++]);
            continue;
        }
        while (i < taken.size() && taken[i].kind == Kind::Sample && LONG(batch.size()) < m_lBatchSize)
            batch.push_back(std::move(taken[i++].sample));
        const HRESULT hr = DeliverBatch(batch);
        batch.clear(); // the samples go back to their allocator now, not after the rest
        if (FAILED(hr)) {
            bool wake = false;
            {
                std::lock_guard lk(m_lock);
                if (!m_bFlushing && SUCCEEDED(m_hr)) {
                    m_hr = hr;
                    wake = m_roomWaiters > 0; // a producer waiting for room gets the failure
                }
            }
            if (wake) m_cvRoom.notify_all();
        }
    }
    taken.clear();
}

HRESULT COutputQueue::DeliverBatch(std::vector<ComPtr<IMediaSample>>& batch)
{
    if (batch.empty()) return S_OK;
    if (batch.size() == 1) return m_pInputPin->Receive(batch[0].Get());
    std::vector<IMediaSample*> raw;
    for (auto& s : batch) raw.push_back(s.Get());
    long done = 0;
    return m_pInputPin->ReceiveMultiple(raw.data(), long(raw.size()), &done);
}

void COutputQueue::DeliverDirect(Item& item)
{
    if (item.kind == Kind::EndOfStream) m_pPin->EndOfStream();
    else if (item.kind == Kind::NewSegment) m_pPin->NewSegment(item.tStart, item.tStop, item.rate);
}

HRESULT COutputQueue::Receive(IMediaSample* pSample)
{
    if (!pSample) return E_POINTER;
    if (!m_bQueue) {
        {
            std::lock_guard lk(m_lock);
            if (m_bFlushing) return S_FALSE;
            if (FAILED(m_hr)) return m_hr;
        }
        HRESULT hr = m_pInputPin->Receive(pSample);
        std::lock_guard lk(m_lock);
        if (FAILED(hr) && !m_bFlushing && SUCCEEDED(m_hr)) m_hr = hr;
        return hr;
    }
    std::unique_lock lk(m_lock);
    while (!m_bFlushing && !m_bTerminate && SUCCEEDED(m_hr) && m_items.size() >= m_bound) {
        ++m_roomWaiters;
        m_cvRoom.wait(lk);
        --m_roomWaiters;
    }
    if (m_bFlushing || m_bTerminate) return S_FALSE;
    if (FAILED(m_hr)) return m_hr;
    m_items.emplace_back(Kind::Sample, ComPtr<IMediaSample>(pSample));
    // An exact batch not yet full stays put: waking the thread for it would only send it back to sleep.
    const bool wake = WakeThreadLocked();
    lk.unlock();
    if (wake) m_cvThread.notify_one();
    return S_OK;
}

HRESULT COutputQueue::ReceiveMultiple(IMediaSample** ppSamples, long nSamples, long* nSamplesProcessed)
{
    if (!ppSamples || !nSamplesProcessed) return E_POINTER;
    *nSamplesProcessed = 0;
    HRESULT hr = S_OK;
    for (long i = 0; i < nSamples; ++i) {
        hr = Receive(ppSamples[i]);
        if (hr != S_OK) break;
        ++*nSamplesProcessed;
    }
    return hr;
}

void COutputQueue::QueueControl(Item item)
{
    std::unique_lock lk(m_lock);
    if (m_bFlushing || m_bTerminate) return;
    m_items.push_back(std::move(item));
    ++m_controlItems;
    const bool wake = WakeThreadLocked();
    lk.unlock();
    if (wake) m_cvThread.notify_one();
}

void COutputQueue::EOS()
{
    if (!m_bQueue) {
        m_pPin->EndOfStream();
        return;
    }
    QueueControl(Item(Kind::EndOfStream));
}

void COutputQueue::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate)
{
    if (!m_bQueue) {
        m_pPin->NewSegment(tStart, tStop, dRate);
        return;
    }
    Item i(Kind::NewSegment);
    i.tStart = tStart;
    i.tStop = tStop;
    i.rate = dRate;
    QueueControl(std::move(i));
}

void COutputQueue::BeginFlush()
{
    std::deque<Item> dropped;
    {
        std::lock_guard lk(m_lock);
        m_bFlushing = true;
        m_bStopping.store(true, std::memory_order_release);
        dropped.swap(m_items);
        m_controlItems = 0;
        m_bSendAnyway = false;
    }
    m_cvRoom.notify_all(); // a producer waiting for room returns
    dropped.clear();       // releases the samples outside the lock
    // Downstream flushing releases a delivery blocked in Receive.
    m_pPin->BeginFlush();
}

void COutputQueue::EndFlush()
{
    {
        std::unique_lock lk(m_lock);
        ++m_idleWaiters;
        m_cvIdle.wait(lk, [&] { return !m_bBusy || m_bTerminate; });
        --m_idleWaiters;
        m_items.clear();
        m_controlItems = 0;
        m_hr = S_OK;
    }
    m_pPin->EndFlush();
    {
        std::lock_guard lk(m_lock);
        m_bFlushing = false;
        m_bStopping.store(m_bTerminate, std::memory_order_release);
    }
}

void COutputQueue::SendAnyway()
{
    std::unique_lock lk(m_lock);
    m_bSendAnyway = true;
    const bool wake = WakeThreadLocked();
    lk.unlock();
    if (wake) m_cvThread.notify_one();
}

void COutputQueue::Abort()
{
    std::deque<Item> dropped;
    {
        std::lock_guard lk(m_lock);
        m_bTerminate = true;
        m_bStopping.store(true, std::memory_order_release);
        dropped.swap(m_items);
        m_controlItems = 0;
    }
    m_cvThread.notify_all();
    m_cvRoom.notify_all();
    m_cvIdle.notify_all();
}

void COutputQueue::Reset()
{
    std::lock_guard lk(m_lock);
    m_hr = S_OK;
}

bool COutputQueue::IsIdle()
{
    std::lock_guard lk(m_lock);
    return !m_bBusy && m_items.empty();
}

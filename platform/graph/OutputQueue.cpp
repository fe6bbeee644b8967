#include "platform/graph/OutputQueue.h"

#include <algorithm>

COutputQueue::COutputQueue(IPin* pInputPin, HRESULT* phr, BOOL bAuto, BOOL bQueue, LONG lBatchSize, BOOL bBatchExact,
                           LONG lListSize, DWORD)
    : m_pPin(pInputPin), m_bQueue(bQueue != FALSE), m_lBatchSize(std::max<LONG>(1, lBatchSize)),
      m_bBatchExact(bBatchExact != FALSE), m_bound(size_t(std::max<LONG>({lListSize, lBatchSize, 1})) * 4)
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
        m_items.clear();
    }
    m_cv.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

bool COutputQueue::ReadyLocked() const
{
    if (m_items.empty()) return false;
    if (!m_bBatchExact || m_bSendAnyway) return true;
    // An exact batch waits until it is full or a control item closes it.
    LONG samples = 0;
    for (const auto& i : m_items) {
        if (i.kind != Kind::Sample) return true;
        if (++samples >= m_lBatchSize) return true;
    }
    return false;
}

void COutputQueue::ThreadProc()
{
    std::unique_lock lk(m_lock);
    for (;;) {
        auto ready = [&] { return m_bTerminate || (!m_bFlushing && ReadyLocked()); };
        // A producer that hands samples over one after another usually has the next one ready within
        // microseconds: look a few times before going to sleep.
        for (int spin = 0; spin < 64 && !ready(); ++spin) {
            lk.unlock();
            std::this_thread::yield();
            lk.lock();
        }
        m_cv.wait(lk, ready);
        if (m_bTerminate) return;
        // Take one batch of samples, or one control item.
        std::vector<ComPtr<IMediaSample>> batch;
        Item control(Kind::Sample);
        bool haveControl = false;
        while (!m_items.empty() && LONG(batch.size()) < m_lBatchSize) {
            if (m_items.front().kind != Kind::Sample) {
                if (batch.empty()) {
                    control = std::move(m_items.front());
                    m_items.pop_front();
                    haveControl = true;
                }
                break;
            }
            batch.push_back(std::move(m_items.front().sample));
            m_items.pop_front();
        }
        if (m_items.empty()) m_bSendAnyway = false;
        m_bBusy = true;
        lk.unlock();
        m_cv.notify_all(); // room in the queue
        HRESULT hr = S_OK;
        if (haveControl) DeliverDirect(control);
        else hr = DeliverBatch(batch);
        batch.clear();
        lk.lock();
        m_bBusy = false;
        if (FAILED(hr) && !m_bFlushing && SUCCEEDED(m_hr)) m_hr = hr;
        m_cv.notify_all(); // idle
    }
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
    switch (item.kind) {
    case Kind::Sample:
        m_pInputPin->Receive(item.sample.Get());
        break;
    case Kind::EndOfStream:
        m_pPin->EndOfStream();
        break;
    case Kind::NewSegment:
        m_pPin->NewSegment(item.tStart, item.tStop, item.rate);
        break;
    }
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
    m_cv.wait(lk, [&] { return m_bFlushing || m_bTerminate || FAILED(m_hr) || m_items.size() < m_bound; });
    if (m_bFlushing || m_bTerminate) return S_FALSE;
    if (FAILED(m_hr)) return m_hr;
    m_items.emplace_back(Kind::Sample, ComPtr<IMediaSample>(pSample));
    // An exact batch not yet full stays put: waking the thread for it would only send it back to sleep.
    if (ReadyLocked()) m_cv.notify_all();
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

void COutputQueue::EOS()
{
    if (!m_bQueue) {
        m_pPin->EndOfStream();
        return;
    }
    std::lock_guard lk(m_lock);
    if (m_bFlushing || m_bTerminate) return;
    m_items.emplace_back(Kind::EndOfStream);
    m_cv.notify_all();
}

void COutputQueue::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate)
{
    if (!m_bQueue) {
        m_pPin->NewSegment(tStart, tStop, dRate);
        return;
    }
    std::lock_guard lk(m_lock);
    if (m_bFlushing || m_bTerminate) return;
    Item i(Kind::NewSegment);
    i.tStart = tStart;
    i.tStop = tStop;
    i.rate = dRate;
    m_items.push_back(std::move(i));
    m_cv.notify_all();
}

void COutputQueue::BeginFlush()
{
    std::deque<Item> dropped;
    {
        std::lock_guard lk(m_lock);
        m_bFlushing = true;
        dropped.swap(m_items);
        m_bSendAnyway = false;
    }
    m_cv.notify_all();
    dropped.clear(); // releases the samples outside the lock
    // Downstream flushing releases a delivery blocked in Receive.
    m_pPin->BeginFlush();
}

void COutputQueue::EndFlush()
{
    {
        std::unique_lock lk(m_lock);
        m_cv.wait(lk, [&] { return !m_bBusy || m_bTerminate; });
        m_items.clear();
        m_hr = S_OK;
    }
    m_pPin->EndFlush();
    {
        std::lock_guard lk(m_lock);
        m_bFlushing = false;
    }
    m_cv.notify_all();
}

void COutputQueue::SendAnyway()
{
    std::lock_guard lk(m_lock);
    m_bSendAnyway = true;
    m_cv.notify_all();
}

void COutputQueue::Abort()
{
    std::deque<Item> dropped;
    {
        std::lock_guard lk(m_lock);
        m_bTerminate = true;
        dropped.swap(m_items);
    }
    m_cv.notify_all();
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

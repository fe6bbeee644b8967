#pragma once
// Delivers an output pin's samples, end-of-stream and new segments to the connected input pin from a
// thread of its own (or directly, when the downstream pin never blocks and auto mode is on), so that
// the producer never waits on a slow consumer beyond the queue's bound.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/graph/GraphInterfaces.h"

class COutputQueue {
public:
    // pInputPin: the connected input pin. bAuto: queue only if its ReceiveCanBlock says it may block.
    // bQueue: use the thread. lBatchSize / bBatchExact: hand samples over in batches (exact: only full
    // batches, until end-of-stream or a new segment sends the rest). lListSize: the queue's bound.
    COutputQueue(IPin* pInputPin, HRESULT* phr, BOOL bAuto = TRUE, BOOL bQueue = TRUE, LONG lBatchSize = 1,
                 BOOL bBatchExact = FALSE, LONG lListSize = 10, DWORD dwPriority = 0);
    // Ends the thread (queued samples are released undelivered).
    ~COutputQueue();
    COutputQueue(const COutputQueue&) = delete;
    COutputQueue& operator=(const COutputQueue&) = delete;

    // Producer thread: queues the sample (one reference taken). Answers the latest downstream failure,
    // S_FALSE while flushing; blocks while the queue is at its bound.
    HRESULT Receive(IMediaSample* pSample);
    HRESULT ReceiveMultiple(IMediaSample** ppSamples, long nSamples, long* nSamplesProcessed);
    // Producer thread: after the queued samples.
    void EOS();
    void NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate);
    // Any thread: drops what is queued and flushes downstream (which releases a blocked delivery).
    void BeginFlush();
    // Waits for the thread to go idle, then ends the flush downstream.
    void EndFlush();
    // Sends a partial batch now.
    void SendAnyway();
    // Clears a latched downstream failure.
    void Reset();
    // Stopping: drops what is queued, refuses further items and wakes a producer waiting for room.
    void Abort();
    bool IsIdle();

private:
    enum class Kind { Sample, EndOfStream, NewSegment };
    struct Item {
        explicit Item(Kind k, ComPtr<IMediaSample> s = nullptr) : kind(k), sample(std::move(s)) {}
        Kind kind;
        ComPtr<IMediaSample> sample;
        REFERENCE_TIME tStart = 0, tStop = 0;
        double rate = 1.0;
    };

    void ThreadProc();
    void DeliverDirect(Item& item);
    HRESULT DeliverBatch(std::vector<ComPtr<IMediaSample>>& batch);
    bool ReadyLocked() const;

    ComPtr<IPin> m_pPin;
    ComPtr<IMemInputPin> m_pInputPin;
    bool m_bQueue;
    LONG m_lBatchSize;
    bool m_bBatchExact;
    size_t m_bound;

    std::mutex m_lock;
    std::condition_variable m_cv;
    std::deque<Item> m_items;     // guarded by m_lock
    bool m_bFlushing = false;     // guarded by m_lock
    bool m_bTerminate = false;    // guarded by m_lock
    bool m_bSendAnyway = false;   // guarded by m_lock
    bool m_bBusy = false;         // the thread is delivering; guarded by m_lock
    HRESULT m_hr = S_OK;          // latest downstream failure; guarded by m_lock
    std::thread m_thread;
};

#pragma once
// Delivers an output pin's samples, end-of-stream and new segments to the connected input pin from a
// thread of its own (or directly, when the downstream pin never blocks and auto mode is on), so that
// the producer never waits on a slow consumer beyond the queue's bound.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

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
    // Thread, lock held: moves every item ready to go into `taken`.
    void TakeReadyLocked(std::vector<Item>& taken);
    void Deliver(std::vector<Item>& taken);
    // A control item.
    void DeliverDirect(Item& item);
    HRESULT DeliverBatch(std::vector<ComPtr<IMediaSample>>& batch);
    bool ReadyLocked() const;
    // Lock held: whether the thread sleeps with something to do now (the caller signals it after
    // unlocking, so the thread does not wake into a held lock).
    bool WakeThreadLocked();
    void QueueControl(Item item);
    bool Stopping() const { return m_bStopping.load(std::memory_order_acquire); }

    ComPtr<IPin> m_pPin;
    ComPtr<IMemInputPin> m_pInputPin;
    bool m_bQueue;
    LONG m_lBatchSize;
    bool m_bBatchExact;
    size_t m_bound;
    size_t m_napWake; // queued items that wake a napping thread early

    // One condition each for the thread, the producers waiting for room and the callers waiting for the
    // thread to go idle; each is signalled only while someone sleeps on it, so a hand-over to a thread
    // that is awake anyway costs no system call. The thread naps (a timed wait) between deliveries while
    // samples flow, and sleeps until signalled once they stop.
    std::mutex m_lock;
    std::condition_variable m_cvThread;
    std::condition_variable m_cvRoom;
    std::condition_variable m_cvIdle;
    std::deque<Item> m_items;       // guarded by m_lock
    size_t m_controlItems = 0;      // end-of-stream and new-segment items in m_items; guarded by m_lock
    enum class ThreadState { Awake, Napping, Asleep };
    ThreadState m_threadState = ThreadState::Awake; // guarded by m_lock
    int m_roomWaiters = 0;          // guarded by m_lock
    int m_idleWaiters = 0;          // guarded by m_lock
    bool m_bFlushing = false;       // guarded by m_lock
    bool m_bTerminate = false;      // guarded by m_lock
    std::atomic<bool> m_bStopping{false}; // flushing or terminating: the thread drops what it holds
    bool m_bSendAnyway = false;     // guarded by m_lock
    bool m_bBusy = false;           // the thread is delivering; guarded by m_lock
    HRESULT m_hr = S_OK;            // latest downstream failure; guarded by m_lock
    std::thread m_thread;
};

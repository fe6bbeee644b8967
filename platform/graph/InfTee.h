#pragma once
// "Infinite Pin Tee Filter": one input, any number of outputs; there is always one unconnected output
// ("Output1", "Output2", ...). Every sample goes to each connected output.
#include <mutex>
#include <vector>

#include <memory>

#include "platform/graph/BasePin.h"
#include "platform/graph/OutputQueue.h"
#include "platform/graph/PosPassThru.h"

class CInfTee;

class CInfTeeInputPin : public CBaseInputPin {
public:
    CInfTeeInputPin(CInfTee* pTee, HRESULT* phr);
    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT BreakConnect() override;
    // Streaming thread.
    HRESULT Receive(IMediaSample* pSample) override;
    HRESULT EndOfStream() override;
    HRESULT BeginFlush() override;
    HRESULT EndFlush() override;
    HRESULT NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;

private:
    CInfTee* m_pTee;
};

class CInfTeeOutputPin : public CBaseOutputPin, public CSeekingPassThru {
public:
    CInfTeeOutputPin(CInfTee* pTee, HRESULT* phr, const QString& name);
    // The input's type (only once the input is connected).
    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT GetMediaType(int iPosition, CMediaType* pmt) override;
    // Shares the input's buffers read-only; where downstream refuses them, buffers of its own are used
    // and each sample is copied.
    HRESULT DecideAllocator(IMemInputPin* pPin, ComPtr<IMemAllocator>* ppAlloc) override;
    HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp) override;
    HRESULT CompleteConnect(IPin* pReceivePin) override;
    HRESULT BreakConnect() override;
    HRESULT Active() override;
    HRESULT Inactive() override;
    // Streaming thread: the sample itself, or a copy when this output has its own buffers. While
    // active each output delivers through a queue of its own, so a branch that blocks (a renderer
    // holding its cued sample) never starves the others.
    HRESULT DeliverShared(IMediaSample* pSample);
    HRESULT DeliverEndOfStream() override;
    HRESULT DeliverBeginFlush() override;
    HRESULT DeliverEndFlush() override;
    HRESULT DeliverNewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;
    void AbortQueue()
    {
        if (m_queue) m_queue->Abort();
    }

private:
    CInfTee* m_pTee;
    bool m_bOwnAllocator = false;         // guarded by the filter lock
    std::unique_ptr<COutputQueue> m_queue; // exists while active
};

class CInfTee : public CBaseFilter {
public:
    explicit CInfTee(HRESULT* phr = nullptr);
    ~CInfTee() override;

    int GetPinCount() override;
    CBasePin* GetPin(int n) override;
    // Wakes a delivery waiting on an output queue and waits for it to leave before the queues go.
    HRESULT Stop() override;

    // Keeps exactly one spare output: adds one when the last is connected, drops extra spare ones.
    void UpdateSpareOutputs();
    std::vector<CInfTeeOutputPin*> ConnectedOutputs();
    CInfTeeInputPin* Input() { return m_pInput; }

private:
    friend class CInfTeeInputPin;
    friend class CInfTeeOutputPin;
    CCritSec m_lock;
    CCritSec m_csReceive; // held by the streaming thread while it delivers
    // Guards the pin lists; taken last, never held while taking another lock.
    mutable std::mutex m_pinsLock;
    CInfTeeInputPin* m_pInput = nullptr;        // owned
    std::vector<CInfTeeOutputPin*> m_outputs;   // owned; guarded by m_pinsLock
    std::vector<CInfTeeOutputPin*> m_retired;   // removed outputs, kept until destruction (callers may hold them)
    int m_nextOutput = 1;                       // guarded by m_pinsLock
};

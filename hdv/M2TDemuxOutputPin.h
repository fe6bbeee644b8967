#pragma once
// The output pins of the HDV demultiplexers ("Video", "Audio", "Meta"): one fixed media type each, a
// fixed number of buffers of a fixed size, delivery through an output queue of their own so that the
// worker never waits on the decoders, and the filter's byte positions through the seeking interface.
#include <memory>

#include "platform/graph/BasePin.h"
#include "platform/graph/OutputQueue.h"

class M2TDemultiplexor;

class M2TDemuxOutputPin : public CBaseOutputPin, public IMediaSeeking {
public:
    M2TDemuxOutputPin(M2TDemultiplexor* owner, CCritSec* lock, HRESULT* phr, const QString& name);
    ~M2TDemuxOutputPin() override;

    // Set by the owner's Load.
    void SetType(const CMediaType& mt) { m_type = mt; }
    const CMediaType& Type() const { return m_type; }
    void SetBuffers(long size, long count)
    {
        m_bufferSize = size;
        m_bufferCount = count;
    }
    long BufferSize() const { return m_bufferSize; }
    long BufferCount() const { return m_bufferCount; }
    M2TDemultiplexor* Owner() const { return m_owner; }

    // ---- output queue and the sample being filled
    COutputQueue* Queue() const { return m_queue.get(); }
    // Creates the queue on the connected input pin: a thread of its own, batches of `batch` exactly, a
    // list of `entries`. E_OUTOFMEMORY, or the queue's own failure (the queue is then dropped).
    HRESULT CreateQueue(long batch, long entries);
    void DeleteQueue();
    // The worker's delivery: copies the data into samples and queues full ones. S_FALSE when the pin is
    // not connected, has no queue, or the owner's stop event is set.
    HRESULT DeliverData(const uint8_t* data, long length, const REFERENCE_TIME* start, bool& newSegment);
    // Drops the partly filled sample without delivering it (halts and a stopping worker).
    void DropPending();

    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT SetMediaType(const CMediaType* pmt) override;
    HRESULT GetMediaType(int iPosition, CMediaType* pmt) override;
    HRESULT CompleteConnect(IPin* pReceivePin) override;
    HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* props) override;
    HRESULT Active() override;
    HRESULT Inactive() override;
    HRESULT Run(REFERENCE_TIME) override { return S_OK; }
    HRESULT DeliverEndOfStream() override;
    HRESULT DeliverBeginFlush() override;
    HRESULT DeliverEndFlush() override;
    // Quality reports are accepted and ignored.
    HRESULT Notify(IBaseFilter*, Quality) override { return S_OK; }

    // IMediaSeeking: the owner's byte positions; only the seeking owner acts.
    HRESULT GetCapabilities(DWORD* caps) override;
    HRESULT CheckCapabilities(DWORD* caps) override;
    HRESULT IsFormatSupported(const GUID* format) override;
    HRESULT QueryPreferredFormat(GUID* format) override;
    HRESULT GetTimeFormat(GUID* format) override;
    HRESULT IsUsingTimeFormat(const GUID* format) override;
    HRESULT SetTimeFormat(const GUID* format) override;
    HRESULT GetDuration(LONGLONG* duration) override;
    HRESULT GetStopPosition(LONGLONG* stop) override;
    HRESULT GetCurrentPosition(LONGLONG* current) override;
    HRESULT ConvertTimeFormat(LONGLONG* target, const GUID* targetFormat, LONGLONG source,
                              const GUID* sourceFormat) override;
    HRESULT SetPositions(LONGLONG* current, DWORD currentFlags, LONGLONG* stop, DWORD stopFlags) override;
    HRESULT GetPositions(LONGLONG* current, LONGLONG* stop) override;
    HRESULT GetAvailable(LONGLONG* earliest, LONGLONG* latest) override;
    HRESULT SetRate(double rate) override;
    HRESULT GetRate(double* rate) override;
    HRESULT GetPreroll(LONGLONG* preroll) override;

private:
    void QueuePending();

    M2TDemultiplexor* m_owner;
    CMediaType m_type;
    long m_bufferSize = 0;
    long m_bufferCount = 1;
    std::unique_ptr<COutputQueue> m_queue;
    ComPtr<IMediaSample> m_pending; // worker thread, and a halt once the worker has ended
};

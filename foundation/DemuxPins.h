#pragma once
// Output-pin delivery shared by the transport- and program-stream demultiplexers (AVCHD, HDV, program
// stream). Each pin copies payload bytes into delivery buffers and hands every full buffer to an output
// queue of its own, so the demultiplexer's worker never waits on decoding; the last partly filled buffer
// stays with the pin until the next timed delivery, the end of the stream or a halt.
#include <array>
#include <memory>

#include "foundation/WorkerThread.h"
#include "platform/graph/BasePin.h"
#include "platform/graph/BaseUtil.h"
#include "platform/graph/OutputQueue.h"
#include "platform/graph/SeekingForwarder.h"

// What the pins share with their demultiplexer: the worker's stop event (the `thread` base), the positions
// and rate a new segment carries, and the two time-stamping flags the video pin sets from the decoder.
class CDemuxPinOwner : public thread {
public:
    // Sample start times are used as computed; when clear they are moved one second later.
    BYTE TimesAsIs = 1;
    // Samples with a negative start time are marked as preroll.
    BYTE MarkPreroll = 0;

    // Stores the stop position under the seeking lock; nothing else happens (a stop-only position change).
    HRESULT SetStopTime(LONGLONG stop);

    // The start, stop and rate of the new segment that precedes a marked delivery. By default the start
    // and stop positions and the rate below; a family whose segments start elsewhere overrides it.
    virtual void GetNewSegment(REFERENCE_TIME* start, REFERENCE_TIME* stop, double* rate);

    // Guards the stop position and the rate as the seeking interface sets them, and the seeking owner pin.
    CCritSec m_seekLock;
    LONGLONG m_startPosition = 0;
    LONGLONG m_stopPosition = 0; // guarded by m_seekLock while the graph runs
    double m_rate = 1.0;         // guarded by m_seekLock while the graph runs
};

// An output pin of such a demultiplexer: one fixed media type, a fixed number of buffers of a fixed
// size, and delivery through its own queue.
class CDemuxOutputPin : public CBaseOutputPin {
public:
    CDemuxOutputPin(CBaseFilter* pFilter, CDemuxPinOwner* pOwner, CCritSec* pLock, HRESULT* phr,
                    const QString& pinName);
    ~CDemuxOutputPin() override;

    // Commits the allocator and, when connected, creates the output queue (batch and list size below).
    HRESULT Active() override;
    // Decommits the allocator, then deletes the queue.
    HRESULT Inactive() override;

    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT SetMediaType(const CMediaType* pmt) override;
    HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
    HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp) override;

    // Worker thread: queues the pending sample when it holds data, releases it, then the queue's end of
    // stream. Without a queue no end of stream is delivered.
    HRESULT DeliverEndOfStream() override;
    HRESULT DeliverBeginFlush() override;
    HRESULT DeliverEndFlush() override;

    // Releases the pending sample undelivered (a halt, after the worker has ended).
    void DropPending() { m_pPending = nullptr; }

    // Set by the owner's load.
    CMediaType m_mediaType;
    long m_bufferSize = 0;
    long m_bufferCount = 0;
    // Output queue shape; the HDV 1080 pins use 16 and 16.
    LONG m_queueBatch = 10;
    LONG m_queueList = 10;

    std::unique_ptr<COutputQueue> m_pOutputQueue;
    ComPtr<IMediaSample> m_pPending;
    CDemuxPinOwner* const m_pOwner;
};

class CSeekingDemuxPin;

// A demultiplexer whose three output pins ("Video", "Audio", "Meta") are also its seeking faces, moving
// it by the byte positions of its file (AVCHD, HDV and program streams). It owns the pins; the family
// decides what the decoder its video pin connects to changes.
class CSeekingDemuxOwner : public CDemuxPinOwner, public CSeekingOwner {
public:
    ~CSeekingDemuxOwner() override;

    // A pin's connection succeeded; `receivePin` is the downstream input pin.
    virtual void PinConnected(CSeekingDemuxPin* pin, IPin* receivePin) = 0;

    // A new stop or rate is only stored (under the seeking lock); delivery goes on.
    HRESULT SeekStop(LONGLONG stop) override { return SetStopTime(stop); }
    void SeekRate(double rate) override;

protected:
    // Makes the pins on the first call (under `lock`) and raises the filter's pin version; later calls keep
    // them. `ignoreQuality`: the pins take quality reports and ignore them.
    void MakePins(CBaseFilter* filter, CCritSec* lock, bool ignoreQuality);
    // The filter's pin count and pins: none before the first load.
    int MadePinCount() const { return m_video ? 3 : 0; }
    CBasePin* MadePin(int n) const;
    // The three pins in the order above (null before MakePins).
    std::array<CSeekingDemuxPin*, 3> Pins() const { return {m_video.get(), m_audio.get(), m_meta.get()}; }
    // The "Meta" pin's type (the family's records as a plain byte stream) and buffers, after MakePins.
    void SetMetaPinType(long bufferSize, long bufferCount);

    std::unique_ptr<CSeekingDemuxPin> m_video, m_audio, m_meta;
};

// Such a demultiplexer's output pin: its seeking face forwards to the owner, which hears of each
// completed connection.
class CSeekingDemuxPin : public CDemuxOutputPin, public CSeekingForwarder {
public:
    CSeekingDemuxPin(CBaseFilter* filter, CSeekingDemuxOwner* owner, CCritSec* lock, HRESULT* phr,
                     const QString& name, bool ignoreQuality);

    HRESULT CompleteConnect(IPin* pReceivePin) override;
    // With ignoreQuality S_OK; otherwise as the base pin (a quality sink, else E_NOTIMPL).
    HRESULT Notify(IBaseFilter* pSender, Quality q) override;

private:
    CSeekingDemuxOwner* const m_demux;
    const bool m_ignoreQuality;
};

// The class id of the filter a pin connected to, for the demultiplexers that stamp their video samples by
// what decodes them; false when the pin or its filter cannot say.
bool DownstreamFilterClass(IPin* receivePin, CLSID* clsid);

// Creates the pin's output queue on its connected input pin: its own thread, exact batches. E_OUTOFMEMORY
// when it cannot be made; a queue that reports a failure is deleted and the failure returned.
HRESULT CreatePinOutputQueue(CDemuxOutputPin* pin, LONG batchSize = 10, LONG listSize = 10);

// Destroys a pin's output queue; the caller clears its member (a unique_ptr reset does both).
void DeleteOutputQueue(std::unique_ptr<COutputQueue>& queue);

// Worker thread: queues the pin's pending sample now when it holds data (a unit known to be complete need
// not wait for the next timed delivery). S_FALSE when there was nothing to send or no queue.
HRESULT SendPendingSample(CDemuxOutputPin* pin);

// Worker thread: copies the bytes into delivery buffers and queues each full one. A start time stamps the
// first new buffer (start, start + 1; preroll when negative and MarkPreroll is on; one second later when
// TimesAsIs is off) after the pending buffer is queued; newSegment marks that buffer as a discontinuity
// and sends the owner's new segment before it. S_FALSE (nothing delivered) when the pin is unconnected,
// has no queue, or the owner's stop event is set; a failed buffer request is returned as it is.
HRESULT DeliverPinData(CDemuxOutputPin* pin, const BYTE* data, LONG length, const REFERENCE_TIME* start,
                       bool newSegment);

#pragma once
// A seeking push-source pin over a reader of its own: the worker fills each sample through the reader
// under the pin lock, so a seek waits until the fill in hand is done. The fill gives the sample's length,
// times (media times too when it counts frames) and discontinuity; every sample is a sync point. A new start, a stop already passed or a new rate
// restart the worker, which then sends a new segment and marks its first sample as a discontinuity.
#include "platform/graph/FormatBlocks.h"
#include "platform/graph/PushFill.h"
#include "platform/graph/SourceFilter.h"
#include "platform/graph/SourceSeeking.h"

class CPushSourcePin : public CSourceStream, public CSourceSeeking {
public:
    // Asks SampleBuffers for the size and the count (the latter when the downstream pin does not ask);
    // E_FAIL when the allocator gives smaller buffers.
    HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* props) override;
    // Streaming thread.
    HRESULT OnThreadCreate() override;
    HRESULT OnThreadStartPlay() override;
    HRESULT FillBuffer(IMediaSample* sample) override;
    // Rates of 1.0 and below are refused.
    HRESULT SetRate(double rate) override;
    // The reader's blocks as a byte stream of fixed-size samples (BlockStream); a pin with a type of its
    // own overrides this.
    HRESULT GetMediaType(CMediaType* pmt) override;
    using CSourceStream::GetMediaType;

    CCritSec* PinLock() { return &m_pinLock; }

protected:
    // The duration stays a minute until the reader is loaded.
    CPushSourcePin(const char* name, HRESULT* phr, CSource* filter);

    // ---- the reader's hooks, all called under the pin lock
    struct BlockStream {
        GUID subtype{};
        ULONG blockBytes = 0;
        bool strided = false; // a transport stream whose packets stand `stride` apart
        MPEG2_TRANSPORT_STRIDE stride{};
    };
    // The stream GetMediaType offers.
    virtual BlockStream StreamFormat() { return {}; }
    // Streaming thread: one sample of `size` bytes at `data`: S_OK with *fill, S_FALSE at the end.
    virtual HRESULT FillSample(BYTE* data, long size, PushFill* fill) = 0;
    // The sample size and the buffer count asked when the downstream pin does not ask.
    virtual void SampleBuffers(long* size, long* count) = 0;
    // Streaming thread, as it starts: reading begins at m_rtStart.
    virtual void StartReading() = 0;
    // Streaming thread, each time streaming (re)starts: the next sample is a discontinuity.
    virtual void MarkDiscontinuity() = 0;
    // A new m_rtStart: reading moves there.
    virtual void MoveStart() = 0;
    // How far reading has got, against the stop.
    virtual REFERENCE_TIME ReadingPosition() = 0;

    HRESULT ChangeStart() override;
    // Restarts when reading has passed the new stop.
    HRESULT ChangeStop() override;
    HRESULT ChangeRate() override;
    // Flush, stop the loop, end the flush and start it again, so the next start plays anew.
    void Restart();
    // The worker's new start after a restart: paused, for the graph to run it.
    virtual void Resume() { Pause(); }

    CCritSec m_pinLock;
};

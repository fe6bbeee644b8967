#pragma once
// A filter that ends a stream and presents its samples: it cues the first sample while paused (the
// graph's pause completes then), presents each sample at its time when the graph has a clock and at
// once when it has none, and reports EC_COMPLETE at the end of the stream while running.
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "platform/graph/BasePin.h"
#include "platform/graph/PosPassThru.h"

class CBaseRenderer;

class CRendererInputPin : public CBaseInputPin {
public:
    CRendererInputPin(CBaseRenderer* pRenderer, HRESULT* phr, const QString& pinName);

    // Streaming thread: blocks while paused (the cued sample) and until the sample's time when clocked.
    HRESULT Receive(IMediaSample* pSample) override;
    // Streaming thread.
    HRESULT EndOfStream() override;
    HRESULT BeginFlush() override;
    HRESULT EndFlush() override;
    HRESULT NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;
    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT SetMediaType(const CMediaType* pmt) override;
    HRESULT CompleteConnect(IPin* pReceivePin) override;
    HRESULT BreakConnect() override;

protected:
    CBaseRenderer* m_pRenderer;
};

class CBaseRenderer : public CBaseFilter, public CSeekingPassThru, public IAMFilterMiscFlags {
public:
    CBaseRenderer(REFCLSID clsid, const char* objectName, IUnknown* outer, HRESULT* phr);
    ~CBaseRenderer() override;

    int GetPinCount() override { return 1; }
    // Creates the input pin ("In") on first use.
    CBasePin* GetPin(int n) override;

    HRESULT Stop() override;
    HRESULT Pause() override;
    HRESULT Run(REFERENCE_TIME tStart) override;
    // VFW_S_STATE_INTERMEDIATE while paused and still waiting for the first sample.
    HRESULT GetState(DWORD dwMSecs, FILTER_STATE* State) override;
    HRESULT SetSyncSource(IReferenceClock* pClock) override;

    ULONG GetMiscFlags() override { return AM_FILTER_MISC_FLAGS_IS_RENDERER; }

    // The media position presented last (segment start + sample start; the end once the stream ended);
    // E_NOTIMPL before the first sample of a run. Other seeking calls pass upstream.
    HRESULT GetCurrentPosition(LONGLONG* pCurrent) override;
    // GetCurrentPosition's answer (false for E_NOTIMPL) without the renderer's lock: any thread.
    bool PublishedPosition(REFERENCE_TIME* position) const
    {
        if (!m_bHavePosition) return false;
        *position = m_tPosition;
        return true;
    }

    // What derived renderers supply.
    virtual HRESULT CheckMediaType(const CMediaType* pmt) = 0;
    // Streaming thread: present the sample.
    virtual HRESULT DoRenderSample(IMediaSample* pSample) = 0;
    virtual HRESULT SetMediaType(const CMediaType*) { return S_OK; }
    // Streaming thread: the first sample after a pause from stopped or a flush (shown while cued).
    virtual HRESULT OnReceiveFirstSample(IMediaSample*) { return S_OK; }
    virtual HRESULT OnStartStreaming() { return S_OK; }
    virtual HRESULT OnStopStreaming() { return S_OK; }
    virtual HRESULT CompleteConnect(IPin*) { return S_OK; }
    virtual HRESULT BreakConnect() { return S_OK; }

    // Streaming-thread entry points used by the pin.
    virtual HRESULT Receive(IMediaSample* pSample);
    virtual HRESULT EndOfStream();
    virtual HRESULT BeginFlush();
    virtual HRESULT EndFlush();

    long FramesRendered() const { return m_cFramesRendered; }
    long FramesDropped() const { return m_cFramesDropped; }
    CRendererInputPin* InputPin() { return m_pInputPin; }

protected:
    friend class CRendererInputPin;
    // Waits until stream time t on the clock, or until paused/stopped/flushing interrupts (false).
    // Runs with m_RendererLock held in lk.
    bool WaitForStreamTime(std::unique_lock<std::mutex>& lk, REFERENCE_TIME t, bool* pLate, REFERENCE_TIME* pLateBy);
    bool Interrupted() const;
    void SendCompleteIfDue(std::unique_lock<std::mutex>& lk);
    void SendQuality(REFERENCE_TIME late, REFERENCE_TIME timestamp);

    CCritSec m_InterfaceLock;
    CRendererInputPin* m_pInputPin = nullptr; // owned

    std::mutex m_RendererLock;
    std::condition_variable m_cv;
    FILTER_STATE m_streamState = State_Stopped;    // guarded by m_RendererLock
    IReferenceClock* m_pStreamClock = nullptr;     // guarded by m_RendererLock (counted by m_pClock)
    REFERENCE_TIME m_tStreamStart = 0;             // guarded by m_RendererLock
    bool m_bFlushing = false;                      // guarded by m_RendererLock
    bool m_bHaveSample = false;                    // guarded by m_RendererLock
    unsigned m_cueGeneration = 0;                  // guarded by m_RendererLock; bumped by every flush and stop
    bool m_bEOS = false;                           // guarded by m_RendererLock
    bool m_bCompleteSent = false;                  // guarded by m_RendererLock
    // Written under m_RendererLock; PublishedPosition reads them without it.
    std::atomic<bool> m_bHavePosition{false};
    std::atomic<REFERENCE_TIME> m_tPosition{0};
    REFERENCE_TIME m_tLastStop = 0;                // guarded by m_RendererLock
    long m_cFramesRendered = 0;                    // guarded by m_RendererLock
    long m_cFramesDropped = 0;                     // guarded by m_RendererLock
};

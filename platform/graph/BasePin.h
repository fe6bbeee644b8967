#pragma once
// Pins: connection by media-type negotiation, allocators, and the streaming calls.
#include <QString>
#include <atomic>

#include "platform/graph/BaseFilter.h"
#include "platform/graph/MediaSample.h"

// A pin. It shares its filter's reference count (a pin lives as long as its filter).
class CBasePin : public IPin, public IQualityControl {
public:
    CBasePin(const char* objectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr, const QString& pinName,
             PIN_DIRECTION dir);
    virtual ~CBasePin();

    ULONG AddRef() override;
    ULONG Release() override;

    // IPin
    HRESULT Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) override;
    HRESULT ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt) override;
    HRESULT Disconnect() override;
    HRESULT ConnectedTo(ComPtr<IPin>* ppPin) override;
    HRESULT ConnectionMediaType(AM_MEDIA_TYPE* pmt) override;
    HRESULT QueryPinInfo(PIN_INFO* pInfo) override;
    HRESULT QueryDirection(PIN_DIRECTION* pPinDir) override;
    HRESULT QueryId(QString* pId) override;
    HRESULT QueryAccept(const AM_MEDIA_TYPE* pmt) override;
    HRESULT EnumMediaTypes(ComPtr<IEnumMediaTypes>* ppEnum) override;
    HRESULT QueryInternalConnections(ComPtr<IPin>* apPin, ULONG* nPin) override;
    HRESULT EndOfStream() override;
    HRESULT BeginFlush() override = 0;
    HRESULT EndFlush() override = 0;
    HRESULT NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;

    // IQualityControl: passes the report to the sink set with SetSink; E_NOTIMPL without one.
    HRESULT Notify(IBaseFilter* pSender, Quality q) override;
    HRESULT SetSink(IQualityControl* piqc) override;

    // Overridables of the connection process.
    // S_OK accepts the type; S_FALSE or a failure refuses it.
    virtual HRESULT CheckMediaType(const CMediaType* pmt) = 0;
    virtual HRESULT SetMediaType(const CMediaType* pmt);
    virtual HRESULT CheckConnect(IPin* pPin);
    virtual HRESULT BreakConnect();
    virtual HRESULT CompleteConnect(IPin* pReceivePin);
    // The pin's preferred types, position 0 first; VFW_S_NO_MORE_ITEMS past the last.
    virtual HRESULT GetMediaType(int iPosition, CMediaType* pMediaType);

    // State changes of the filter reach its connected pins.
    virtual HRESULT Active();
    virtual HRESULT Inactive();
    virtual HRESULT Run(REFERENCE_TIME tStart);

    bool IsConnected() const { return static_cast<bool>(m_Connected); }
    IPin* GetConnected() const { return m_Connected.Get(); }
    bool IsStopped() const { return m_pFilter->IsStopped(); }
    CMediaType& CurrentMediaType() { return m_mt; }
    REFERENCE_TIME CurrentStartTime() const { return m_tStart; }
    REFERENCE_TIME CurrentStopTime() const { return m_tStop; }
    double CurrentRate() const { return m_dRate; }
    const QString& Name() const { return m_pName; }
    CBaseFilter* Filter() const { return m_pFilter; }
    PIN_DIRECTION Direction() const { return m_dir; }
    bool CanReconnectWhenActive() const { return m_bCanReconnectWhenActive; }
    void SetReconnectWhenActive(bool b) { m_bCanReconnectWhenActive = b; }

protected:
    virtual HRESULT AgreeMediaType(IPin* pReceivePin, const CMediaType* pmt);
    virtual HRESULT AttemptConnection(IPin* pReceivePin, const CMediaType* pmt);
    HRESULT TryMediaTypes(IPin* pReceivePin, const CMediaType* pmt, IEnumMediaTypes* pEnum);
    virtual HRESULT DisconnectInternal();

    QString m_pName;
    ComPtr<IPin> m_Connected; // guarded by *m_pLock
    PIN_DIRECTION m_dir;
    CCritSec* m_pLock;
    std::atomic<bool> m_bRunTimeError{false};
    bool m_bCanReconnectWhenActive = false;
    bool m_bTryMyTypesFirst = false;
    CBaseFilter* m_pFilter;
    IQualityControl* m_pQSink = nullptr; // not counted
    CMediaType m_mt;                     // guarded by *m_pLock
    // The current segment (NewSegment).
    REFERENCE_TIME m_tStart = 0;
    REFERENCE_TIME m_tStop = 0x7FFFFFFFFFFFFFFFll;
    double m_dRate = 1.0;
};

// Enumerates a pin's GetMediaType positions.
class CEnumMediaTypes : public CUnknown, public IEnumMediaTypes {
public:
    explicit CEnumMediaTypes(CBasePin* pin, int position = 0);
    HRESULT Next(ULONG c, AM_MEDIA_TYPE** ppMediaTypes, ULONG* pcFetched) override;
    HRESULT Skip(ULONG c) override;
    HRESULT Reset() override;
    HRESULT Clone(ComPtr<IEnumMediaTypes>* ppEnum) override;

private:
    ComPtr<IPin> m_hold;
    CBasePin* m_pin;
    int m_pos;
};

// An output pin that delivers samples to a memory input pin through an agreed allocator.
class CBaseOutputPin : public CBasePin {
public:
    CBaseOutputPin(const char* objectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr, const QString& pinName);

    // Not on output pins.
    HRESULT BeginFlush() override { return E_UNEXPECTED; }
    HRESULT EndFlush() override { return E_UNEXPECTED; }
    HRESULT EndOfStream() override { return E_UNEXPECTED; }

    HRESULT CheckConnect(IPin* pPin) override;
    HRESULT CompleteConnect(IPin* pReceivePin) override;
    HRESULT BreakConnect() override;
    // Commits the allocator.
    HRESULT Active() override;
    // Decommits it, which releases a thread blocked in GetDeliveryBuffer.
    HRESULT Inactive() override;

    // Chooses the allocator: the input pin's, else a new one of ours; sizes it with DecideBufferSize.
    virtual HRESULT DecideAllocator(IMemInputPin* pPin, ComPtr<IMemAllocator>* pAlloc);
    virtual HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp) = 0;
    virtual HRESULT InitAllocator(ComPtr<IMemAllocator>* ppAlloc);

    // Streaming thread: an empty sample from the agreed allocator (blocks while all are in use).
    virtual HRESULT GetDeliveryBuffer(ComPtr<IMediaSample>* ppSample, REFERENCE_TIME* pStartTime,
                                      REFERENCE_TIME* pEndTime, DWORD dwFlags);
    // Streaming thread: hands the sample to the connected input pin.
    virtual HRESULT Deliver(IMediaSample* pSample);
    // Streaming thread (or a seek on the caller's): pass the call to the connected pin.
    virtual HRESULT DeliverEndOfStream();
    virtual HRESULT DeliverBeginFlush();
    virtual HRESULT DeliverEndFlush();
    virtual HRESULT DeliverNewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate);

    IMemAllocator* PeekAllocator() const { return m_pAllocator.Get(); }
    void SetAllocator(IMemAllocator* pAlloc) { m_pAllocator = pAlloc; }
    IMemInputPin* ConnectedIMemInputPin() const { return m_pInputPin.Get(); }

protected:
    ComPtr<IMemAllocator> m_pAllocator; // guarded by *m_pLock
    ComPtr<IMemInputPin> m_pInputPin;   // guarded by *m_pLock
};

// An input pin that receives samples.
class CBaseInputPin : public CBasePin, public IMemInputPin {
public:
    CBaseInputPin(const char* objectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr, const QString& pinName);
    ~CBaseInputPin() override;

    // IMemInputPin
    HRESULT GetAllocator(ComPtr<IMemAllocator>* ppAllocator) override;
    HRESULT NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly) override;
    HRESULT GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps) override;
    // Streaming thread. The base checks the state and a carried type change; derived pins call it first.
    HRESULT Receive(IMediaSample* pSample) override;
    HRESULT ReceiveMultiple(IMediaSample** pSamples, long nSamples, long* nSamplesProcessed) override;
    HRESULT ReceiveCanBlock() override;

    // Called by the upstream pin on its caller's thread. The base sets/clears the flushing flag.
    HRESULT BeginFlush() override;
    HRESULT EndFlush() override;
    HRESULT BreakConnect() override;
    // A new run starts without the run-time error of the last one (a Receive still running when the
    // pin went inactive may have latched it after Inactive cleared it).
    HRESULT Active() override;
    HRESULT Inactive() override;

    // VFW_E_WRONG_STATE while stopped, S_FALSE while flushing, VFW_E_RUNTIME_ERROR after a run-time error.
    virtual HRESULT CheckStreaming();
    bool IsFlushing() const { return m_bFlushing; }
    bool IsReadOnly() const { return m_bReadOnly; }
    IMemAllocator* PeekAllocator() const { return m_pAllocator.Get(); }
    // Media position of the latest sample received (segment start + sample start).
    REFERENCE_TIME LastReceivedPosition() const { return m_tLastPosition; }
    bool HasReceived() const { return m_bHasReceived; }

protected:
    ComPtr<IMemAllocator> m_pAllocator; // guarded by *m_pLock
    bool m_bReadOnly = false;
    std::atomic<bool> m_bFlushing{false};
    AM_SAMPLE2_PROPERTIES m_SampleProps; // streaming thread only
    std::atomic<REFERENCE_TIME> m_tLastPosition{0};
    std::atomic<bool> m_bHasReceived{false};
};

// An input pin of a filter that ends a stream: turns end-of-stream into EC_COMPLETE when running.
class CRenderedInputPin : public CBaseInputPin {
public:
    CRenderedInputPin(const char* objectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr,
                      const QString& pinName);

    HRESULT EndOfStream() override;
    HRESULT EndFlush() override;
    HRESULT Active() override;
    HRESULT Run(REFERENCE_TIME tStart) override;

protected:
    void DoCompleteHandling();
    std::atomic<bool> m_bAtEndOfStream{false};
    std::atomic<bool> m_bCompleteNotified{false};
};

#pragma once
// CSampleGrabber: an in-place filter that shows every media sample passing through it to its owner's
// callback before passing it on. The owner can restrict the accepted input type, have the samples built
// in a buffer of its own, and have the filter swallow the samples after the callback has seen them.
#include <functional>
#include <memory>

#include "platform/graph/OutputQueue.h"
#include "platform/graph/TransInPlaceFilter.h"

inline constexpr CLSID CLSID_VoktSampleGrabber =
    MakeGuid(0x4A12488E, 0xA1A3, 0x44DC, 0x81, 0x3A, 0xAF, 0x1B, 0x61, 0x6A, 0xB9, 0x97);
inline constexpr GUID IID_IVoktGrabberSample =
    MakeGuid(0x68D6AAC7, 0xDB4A, 0x4A98, 0xB3, 0xCB, 0xF8, 0x47, 0x9D, 0x08, 0x92, 0xB4);

// Streaming thread, under the grabber's lock: the sample, its start and stop times with the segment
// start added, and whether the input type changed since the previous call. The result is the
// grabber's Transform result (S_OK passes the sample on). The owner binds its job into the callback,
// so two jobs never share one.
using GrabberSampleCallback = std::function<HRESULT(IMediaSample*, REFERENCE_TIME*, REFERENCE_TIME*, BOOL)>;

struct IVoktGrabberSample : public virtual IUnknown {
    // Null: accept every type; otherwise input types must match its non-null identifiers.
    virtual HRESULT SetAcceptedMediaType(const CMediaType* pType) = 0;
    // VFW_E_NOT_CONNECTED while the input is unconnected.
    virtual HRESULT GetConnectedMediaType(CMediaType* pType) = 0;
    // An empty callback detaches the owner (waits for a running callback to return).
    virtual HRESULT SetCallback(GrabberSampleCallback callback) = 0;
    // Upstream then builds its samples in the caller's buffer (one buffer only); only while unconnected.
    virtual HRESULT SetDeliveryBuffer(ALLOCATOR_PROPERTIES props, BYTE* pBuffer) = 0;
    // Any thread: the low byte set stops every sample (and control sample) in the grabber.
    virtual HRESULT SetNoDelivery(BOOL noDelivery) = 0;
};

class CSampleGrabberInPin;

// Samples laid out in the pin's delivery buffer; never allocates or frees memory of its own.
class CSampleGrabberAllocator : public CMemAllocator {
public:
    explicit CSampleGrabberAllocator(CSampleGrabberInPin* parent, HRESULT* phr);
    ~CSampleGrabberAllocator() override;

    // The base's checks, then the request must fit the pin's required properties, which become the actual ones.
    HRESULT SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) override;

protected:
    HRESULT Alloc() override;

private:
    CSampleGrabberInPin* m_pPin;
};

class CSampleGrabber;

class CSampleGrabberInPin : public CTransInPlaceInputPin {
public:
    CSampleGrabberInPin(CSampleGrabber* pFilter, HRESULT* phr);
    ~CSampleGrabberInPin() override;

    // Marks the type change for the next callback.
    HRESULT SetMediaType(const CMediaType* pmt) override;
    // Position 0: a type holding the accepted major type only.
    HRESULT GetMediaType(int iPosition, CMediaType* pmt) override;
    // The downstream pin's types while the output is connected, else our own.
    HRESULT EnumMediaTypes(ComPtr<IEnumMediaTypes>* ppEnum) override;
    // With a delivery buffer: the private allocator, its requirements, and no other allocator.
    HRESULT GetAllocator(ComPtr<IMemAllocator>* ppAllocator) override;
    HRESULT NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly) override;
    HRESULT GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps) override;

    HRESULT SetDeliveryBuffer(ALLOCATOR_PROPERTIES props, BYTE* pBuffer);

    bool m_bMediaTypeChanged = false; // set on the connecting thread, read and cleared on the streaming one

private:
    friend class CSampleGrabberAllocator;
    CSampleGrabber* m_pGrabber;
    ComPtr<CSampleGrabberAllocator> m_pPrivateAllocator;
    ALLOCATOR_PROPERTIES m_allocprops;
    BYTE* m_pBuffer = nullptr; // the caller's
};

class CSampleGrabber : public CTransInPlaceFilter, public IVoktGrabberSample {
public:
    explicit CSampleGrabber(HRESULT* phr);
    ~CSampleGrabber() override;

    HRESULT SetAcceptedMediaType(const CMediaType* pType) override;
    HRESULT GetConnectedMediaType(CMediaType* pType) override;
    HRESULT SetCallback(GrabberSampleCallback callback) override;
    HRESULT SetDeliveryBuffer(ALLOCATOR_PROPERTIES props, BYTE* pBuffer) override;
    HRESULT SetNoDelivery(BOOL noDelivery) override;

    HRESULT CheckInputType(const CMediaType* pmt) override;
    // Streaming thread.
    HRESULT Receive(IMediaSample* pSample) override;
    // Streaming thread: the callback, under the grabber's lock.
    HRESULT Transform(IMediaSample* pSample) override;

    bool NoDelivery() const { return m_bNoDelivery.load(); }

    // Samples that pass on are delivered from a thread of the grabber's own (a few at most waiting), so
    // the work downstream runs beside the work upstream. Set while stopped.
    void SetQueuedDelivery(bool on) { m_queued = on; }
    HRESULT StartStreaming() override;
    HRESULT StopStreaming() override;
    // Streaming thread: after the queued samples.
    HRESULT EndOfStream() override;
    HRESULT NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;
    HRESULT BeginFlush() override;
    HRESULT EndFlush() override;

private:
    friend class CSampleGrabberInPin;
    CSampleGrabberInPin* GrabberInput() const { return static_cast<CSampleGrabberInPin*>(m_pInput); }

    CCritSec m_grabLock;
    CMediaType m_mtAccept;             // guarded by m_grabLock
    GrabberSampleCallback m_callback;  // guarded by m_grabLock
    std::atomic<bool> m_bNoDelivery{false};
    bool m_queued = false;
    std::unique_ptr<COutputQueue> m_queue; // while streaming with queued delivery
};

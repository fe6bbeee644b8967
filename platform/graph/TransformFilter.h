#pragma once
// A filter with one input and one output that turns each input sample into an output sample from
// its own allocator. Runs on the upstream streaming thread.
#include "platform/graph/BasePin.h"
#include "platform/graph/PosPassThru.h"

class CTransformFilter;

class CTransformInputPin : public CBaseInputPin {
public:
    CTransformInputPin(const char* objectName, CTransformFilter* pFilter, HRESULT* phr, const QString& pinName);

    HRESULT CheckConnect(IPin* pPin) override;
    HRESULT BreakConnect() override;
    HRESULT CompleteConnect(IPin* pReceivePin) override;
    // The filter's CheckInputType, and CheckTransform against a connected output.
    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT SetMediaType(const CMediaType* pmt) override;

    // Streaming thread: under the filter's receive lock, the base checks then the filter's Receive.
    HRESULT Receive(IMediaSample* pSample) override;
    // Streaming thread.
    HRESULT EndOfStream() override;
    HRESULT BeginFlush() override;
    HRESULT EndFlush() override;
    // Streaming thread.
    HRESULT NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;

    AM_SAMPLE2_PROPERTIES* SampleProps() { return &m_SampleProps; }

protected:
    CTransformFilter* m_pTransformFilter;
};

class CTransformOutputPin : public CBaseOutputPin, public CSeekingPassThru {
public:
    CTransformOutputPin(const char* objectName, CTransformFilter* pFilter, HRESULT* phr, const QString& pinName);

    HRESULT CheckConnect(IPin* pPin) override;
    HRESULT BreakConnect() override;
    HRESULT CompleteConnect(IPin* pReceivePin) override;
    HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp) override;
    // E_UNEXPECTED while the input is unconnected; else the filter's CheckTransform.
    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT SetMediaType(const CMediaType* pmt) override;
    HRESULT GetMediaType(int iPosition, CMediaType* pmt) override;
    // Streaming thread of the downstream filter: the filter's AlterQuality, else passed upstream.
    HRESULT Notify(IBaseFilter* pSender, Quality q) override;

protected:
    IPin* PassThruPin() override;
    CTransformFilter* m_pTransformFilter;
};

class CTransformFilter : public CBaseFilter {
public:
    CTransformFilter(const char* objectName, IUnknown* outer, REFCLSID clsid);
    ~CTransformFilter() override;

    int GetPinCount() override { return 2; }
    // Creates the missing pins on first use (MakeInputPin, MakeOutputPin).
    CBasePin* GetPin(int n) override;

    // Stop waits for a Receive in progress, then stops streaming.
    HRESULT Stop() override;
    HRESULT Pause() override;

    // The pins GetPin makes: input "XForm In", output "XForm Out" here; the in-place filter makes its own.
    virtual CTransformInputPin* MakeInputPin(HRESULT* phr);
    virtual CTransformOutputPin* MakeOutputPin(HRESULT* phr);

    // What derived filters supply.
    virtual HRESULT Transform(IMediaSample* pIn, IMediaSample* pOut);
    virtual HRESULT CheckInputType(const CMediaType* mtIn) = 0;
    virtual HRESULT CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut) = 0;
    virtual HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp) = 0;
    virtual HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) = 0;

    // Called around a run (under the receive lock).
    virtual HRESULT StartStreaming() { return S_OK; }
    virtual HRESULT StopStreaming() { return S_OK; }
    // S_FALSE passes a quality report upstream.
    virtual HRESULT AlterQuality(Quality) { return S_FALSE; }
    virtual HRESULT SetMediaType(PIN_DIRECTION, const CMediaType*) { return S_OK; }
    virtual HRESULT CheckConnect(PIN_DIRECTION, IPin*) { return S_OK; }
    virtual HRESULT BreakConnect(PIN_DIRECTION) { return S_OK; }
    virtual HRESULT CompleteConnect(PIN_DIRECTION, IPin*) { return S_OK; }

    // Streaming thread: makes an output sample, transforms and delivers it. S_FALSE from Transform
    // drops the sample (one EC_QUALITY_CHANGE per run).
    virtual HRESULT Receive(IMediaSample* pSample);
    // Streaming thread.
    virtual HRESULT EndOfStream();
    virtual HRESULT BeginFlush();
    virtual HRESULT EndFlush();
    // Streaming thread.
    virtual HRESULT NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate);

    CTransformInputPin* InputPin() { return m_pInput; }
    CTransformOutputPin* OutputPin() { return m_pOutput; }

protected:
    // An output buffer carrying the input's times and flags.
    virtual HRESULT InitializeOutputSample(IMediaSample* pSample, ComPtr<IMediaSample>* ppOutSample);

    friend class CTransformInputPin;
    friend class CTransformOutputPin;

    bool m_bEOSDelivered = false;   // guarded by m_csFilter
    bool m_bSampleSkipped = false;  // streaming thread
    bool m_bQualityChanged = false; // streaming thread
    CCritSec m_csFilter;
    CCritSec m_csReceive;
    CTransformInputPin* m_pInput = nullptr;   // owned
    CTransformOutputPin* m_pOutput = nullptr; // owned
};

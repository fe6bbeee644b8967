#pragma once
// Push sources: a filter whose output pins each run a worker thread that fills and delivers samples.
#include <new>
#include <vector>

#include "platform/graph/BasePin.h"

class CSourceStream;

class CSource : public CBaseFilter {
public:
    CSource(const char* objectName, IUnknown* outer, REFCLSID clsid, HRESULT* phr = nullptr);
    // Deletes every stream still attached.
    ~CSource() override;

    int GetPinCount() override;
    CBasePin* GetPin(int n) override;

    // Streams attach themselves when constructed and detach when deleted.
    HRESULT AddPin(CSourceStream* pStream);
    HRESULT RemovePin(CSourceStream* pStream);
    int FindPinNumber(IPin* iPin);
    CCritSec* pStateLock() { return &m_cStateLock; }

protected:
    // The filter's one output pin, made in its constructor (the pin attaches itself): *phr gets the pin's
    // failure, or E_OUTOFMEMORY.
    template <class Pin, class Filter>
    static Pin* MakeOutputPin(Filter* filter, HRESULT* phr)
    {
        HRESULT hr = S_OK;
        Pin* pin = new (std::nothrow) Pin(&hr, filter);
        if (phr) *phr = pin ? hr : E_OUTOFMEMORY;
        return pin;
    }

    std::vector<CSourceStream*> m_paStreams; // guarded by m_cStateLock
    CCritSec m_cStateLock;
};

// One output stream of a source. Pausing the filter starts its worker thread, which loops: get an
// empty sample, FillBuffer, Deliver. FillBuffer's S_FALSE ends the stream with end-of-stream; a failure
// ends it with end-of-stream and EC_ERRORABORT. Stopping the filter stops and joins the thread.
class CSourceStream : public CAMThread, public CBaseOutputPin {
public:
    CSourceStream(const char* objectName, HRESULT* phr, CSource* pParent, const QString& pinName);
    ~CSourceStream() override;

    // Worker thread: fills one sample (data, length, times).
    virtual HRESULT FillBuffer(IMediaSample* pSample) = 0;
    // Worker thread, once when it starts and once before it ends.
    virtual HRESULT OnThreadCreate() { return S_OK; }
    virtual HRESULT OnThreadDestroy() { return S_OK; }
    // Worker thread, each time streaming (re)starts; a seeking source delivers its new segment here.
    virtual HRESULT OnThreadStartPlay() { return S_OK; }

    HRESULT Active() override;
    HRESULT Inactive() override;

    // The single-type form: the one type the stream offers; CheckMediaType accepts only it.
    virtual HRESULT GetMediaType(CMediaType* pMediaType);
    HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
    HRESULT CheckMediaType(const CMediaType* pMediaType) override;

    enum Command : DWORD { CMD_INIT, CMD_PAUSE, CMD_RUN, CMD_STOP, CMD_EXIT };
    // Owner side: commands to the worker (each waits for its reply).
    HRESULT Init() { return HRESULT(CallWorker(CMD_INIT)); }
    HRESULT Exit() { return HRESULT(CallWorker(CMD_EXIT)); }
    HRESULT Run() { return HRESULT(CallWorker(CMD_RUN)); }
    HRESULT Pause() { return HRESULT(CallWorker(CMD_PAUSE)); }
    HRESULT Stop() { return HRESULT(CallWorker(CMD_STOP)); }
    using CBaseOutputPin::Run;

    DWORD ThreadProc() override;
    // Worker thread: the fill-and-deliver loop, until a stop command, the end of the stream or an error.
    virtual HRESULT DoBufferProcessingLoop();

protected:
    Command GetRequest() { return Command(CAMThread::GetRequest()); }
    bool CheckRequest(Command* pCom)
    {
        DWORD c = 0;
        bool b = CAMThread::CheckRequest(&c);
        if (b && pCom) *pCom = Command(c);
        return b;
    }

    CSource* m_pFilter; // the owning source (also the base pin's filter)
};

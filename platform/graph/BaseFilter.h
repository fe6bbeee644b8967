#pragma once
// The base filter: state, clock, graph membership, pins and events. Derived filters supply their pins
// through GetPinCount/GetPin.
#include <QString>
#include <atomic>
#include <mutex>
#include <vector>

#include "platform/graph/BaseUtil.h"
#include "platform/graph/GraphInterfaces.h"

class CBasePin;

class CBaseFilter : public CUnknown, public IBaseFilter, public IAMovieSetup {
public:
    // pLock: the filter's interface lock (owned by the derived filter), held during state changes.
    CBaseFilter(const char* objectName, IUnknown* outer, CCritSec* pLock, REFCLSID clsid, HRESULT* phr = nullptr);
    ~CBaseFilter() override;

    virtual int GetPinCount() = 0;
    // The n-th pin, or null. The filter owns its pins; they share its reference count.
    virtual CBasePin* GetPin(int n) = 0;

    // IPersist
    HRESULT GetClassID(CLSID* pClsID) override;

    // IMediaFilter. Pause from stopped activates every connected pin; Stop deactivates them.
    HRESULT Stop() override;
    HRESULT Pause() override;
    HRESULT Run(REFERENCE_TIME tStart) override;
    HRESULT GetState(DWORD dwMSecs, FILTER_STATE* State) override;
    HRESULT SetSyncSource(IReferenceClock* pClock) override;
    HRESULT GetSyncSource(ComPtr<IReferenceClock>* pClock) override;

    // IBaseFilter
    HRESULT EnumPins(ComPtr<IEnumPins>* ppEnum) override;
    // Matches the pin name (QueryId).
    HRESULT FindPin(const QString& Id, ComPtr<IPin>* ppPin) override;
    HRESULT QueryFilterInfo(FILTER_INFO* pInfo) override;
    HRESULT JoinFilterGraph(IFilterGraph* pGraph, const QString& name) override;
    HRESULT QueryVendorInfo(QString* pVendorInfo) override;

    // IAMovieSetup (nothing to register here)
    HRESULT Register() override { return S_OK; }
    HRESULT Unregister() override { return S_OK; }

    bool IsActive() const { return m_State != State_Stopped; }
    bool IsStopped() const { return m_State == State_Stopped; }
    FILTER_STATE State() const { return m_State; }

    // Any thread: the time since Run's start time on the filter's clock; VFW_E_NO_CLOCK without one.
    HRESULT StreamTime(REFERENCE_TIME& rtStream);

    // Any thread: raises an event in the graph (EC_COMPLETE carries this filter as the second
    // parameter, so the graph can count its renderers). E_NOTIMPL outside a graph.
    HRESULT NotifyEvent(long code, LONG_PTR p1, LONG_PTR p2);

    IFilterGraph* GetFilterGraph() const { return m_pGraph; }
    const QString& Name() const { return m_pName; }
    // Asks the graph to reconnect the pin with the type; VFW_E_NOT_IN_GRAPH outside a graph.
    HRESULT ReconnectPin(IPin* pPin, const AM_MEDIA_TYPE* pmt);

    int GetPinVersion() const { return m_PinVersion; }
    void IncrementPinVersion() { ++m_PinVersion; }

protected:
    std::atomic<FILTER_STATE> m_State{State_Stopped}; // written under *m_pLock
    ComPtr<IReferenceClock> m_pClock;                 // guarded by *m_pLock
    REFERENCE_TIME m_tStart = 0;                      // guarded by *m_pLock
    CLSID m_clsid;
    CCritSec* m_pLock;
    QString m_pName;                 // guarded by *m_pLock
    IFilterGraph* m_pGraph = nullptr; // not counted: the graph owns the filter; guarded by *m_pLock
    std::atomic<int> m_PinVersion{1};

private:
    std::mutex m_sinkLock;
    IMediaEventSink* m_pSink = nullptr; // not counted; guarded by m_sinkLock
};

// Enumerates a filter's pins as they were when the enumerator was made (Reset re-reads them).
class CEnumPins : public CUnknown, public IEnumPins {
public:
    explicit CEnumPins(CBaseFilter* filter);
    HRESULT Next(ULONG c, ComPtr<IPin>* ppPins, ULONG* pcFetched) override;
    HRESULT Skip(ULONG c) override;
    HRESULT Reset() override;
    HRESULT Clone(ComPtr<IEnumPins>* ppEnum) override;

private:
    ComPtr<IBaseFilter> m_filter;
    CBaseFilter* m_base;
    std::vector<ComPtr<IPin>> m_pins;
    size_t m_pos = 0;
};

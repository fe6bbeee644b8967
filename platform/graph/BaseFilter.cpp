/*
 * Carries out state changes by walking the pins that the derived filter supplies, and keeps the
 * clock, start time and graph membership that those pins and the streaming threads use. Stopped to
 * paused activates connected pins, paused to running runs them, and Stop deactivates them. State
 * changes hold *m_pLock and call methods that may take it again, so that lock must be recursive.
 * Events go through a separate m_sinkLock, so raising one does not wait for a state change.
 */
#include "platform/graph/BaseFilter.h"

#include "platform/graph/BasePin.h"

CBaseFilter::CBaseFilter(const char* objectName, IUnknown* outer, CCritSec* pLock, REFCLSID clsid, HRESULT*)
    : CUnknown(objectName, outer), m_clsid(clsid), m_pLock(pLock)
{
}

CBaseFilter::~CBaseFilter() = default;

HRESULT CBaseFilter::GetClassID(CLSID* pClsID)
{
    if (!pClsID) return E_POINTER;
    *pClsID = m_clsid;
    return S_OK;
}

HRESULT CBaseFilter::Stop()
{
    CAutoLock lock(m_pLock);
    HRESULT hr = S_OK;
    if (m_State != State_Stopped) {
        for (int i = 0, n = GetPinCount(); i < n; ++i) {
            CBasePin* pin = GetPin(i);
            if (pin && pin->IsConnected()) {
                // A failing pin does not end the loop: the remaining pins are still deactivated,
                // the first error is returned, and the filter counts as stopped either way.
                HRESULT h = pin->Inactive();
                if (FAILED(h) && SUCCEEDED(hr)) hr = h;
            }
        }
    }
    m_State = State_Stopped;
    return hr;
}

HRESULT CBaseFilter::Pause()
{
    CAutoLock lock(m_pLock);
    // Pausing a running filter skips this block and changes only the state, since its pins are
    // already active.
    if (m_State == State_Stopped) {
        bool anyActive = false;
        for (int i = 0, n = GetPinCount(); i < n; ++i) {
            CBasePin* pin = GetPin(i);
            if (pin && pin->IsConnected()) {
                HRESULT hr = pin->Active();
                if (FAILED(hr)) {
                    // Pins already made active (a source's streaming thread among them) are made
                    // inactive by the Stop that follows a failed pause once the filters downstream
                    // have let go of their samples; Stop reaches only a filter that is not stopped.
                    if (anyActive) m_State = State_Paused;
                    return hr;
                }
                anyActive = true;
            }
        }
    }
    m_State = State_Paused;
    return S_OK;
}

HRESULT CBaseFilter::Run(REFERENCE_TIME tStart)
{
    CAutoLock lock(m_pLock);
    // Stored before any pin runs, so StreamTime already counts from the new start. Calling Run on
    // a running filter updates just this value.
    m_tStart = tStart;
    if (m_State == State_Stopped) {
        HRESULT hr = Pause();
        if (FAILED(hr)) return hr;
    }
    if (m_State != State_Running) {
        for (int i = 0, n = GetPinCount(); i < n; ++i) {
            CBasePin* pin = GetPin(i);
            if (pin && pin->IsConnected()) {
                HRESULT hr = pin->Run(tStart);
                // The state is still paused here, so a later Run tries every connected pin again,
                // including those that had already succeeded.
                if (FAILED(hr)) return hr;
            }
        }
    }
    m_State = State_Running;
    return S_OK;
}

// Answers at once from the atomic state, without the lock; the timeout is ignored.
HRESULT CBaseFilter::GetState(DWORD, FILTER_STATE* State)
{
    if (!State) return E_POINTER;
    *State = m_State;
    return S_OK;
}

HRESULT CBaseFilter::SetSyncSource(IReferenceClock* pClock)
{
    CAutoLock lock(m_pLock);
    m_pClock = pClock;
    return S_OK;
}

HRESULT CBaseFilter::GetSyncSource(ComPtr<IReferenceClock>* pClock)
{
    if (!pClock) return E_POINTER;
    CAutoLock lock(m_pLock);
    *pClock = m_pClock;
    return S_OK;
}

HRESULT CBaseFilter::EnumPins(ComPtr<IEnumPins>* ppEnum)
{
    if (!ppEnum) return E_POINTER;
    *ppEnum = ComPtr<IEnumPins>(new CEnumPins(this));
    return S_OK;
}

HRESULT CBaseFilter::FindPin(const QString& Id, ComPtr<IPin>* ppPin)
{
    if (!ppPin) return E_POINTER;
    CAutoLock lock(m_pLock);
    for (int i = 0, n = GetPinCount(); i < n; ++i) {
        CBasePin* pin = GetPin(i);
        if (pin && pin->Name() == Id) {
            *ppPin = pin;
            return S_OK;
        }
    }
    *ppPin = nullptr;
    return VFW_E_NOT_FOUND;
}

HRESULT CBaseFilter::QueryFilterInfo(FILTER_INFO* pInfo)
{
    if (!pInfo) return E_POINTER;
    CAutoLock lock(m_pLock);
    pInfo->achName = m_pName;
    pInfo->pGraph = m_pGraph;
    return S_OK;
}

HRESULT CBaseFilter::JoinFilterGraph(IFilterGraph* pGraph, const QString& name)
{
    CAutoLock lock(m_pLock);
    m_pGraph = pGraph;
    {
        std::lock_guard lk(m_sinkLock);
        // Null when the filter leaves the graph or the graph takes no events; NotifyEvent then
        // returns E_NOTIMPL.
        m_pSink = pGraph ? dynamic_cast<IMediaEventSink*>(pGraph) : nullptr;
    }
    m_pName = pGraph ? name : QString();
    return S_OK;
}

HRESULT CBaseFilter::QueryVendorInfo(QString*) { return E_NOTIMPL; }

HRESULT CBaseFilter::StreamTime(REFERENCE_TIME& rtStream)
{
    CAutoLock lock(m_pLock);
    if (!m_pClock) return VFW_E_NO_CLOCK;
    REFERENCE_TIME now = 0;
    HRESULT hr = m_pClock->GetTime(&now);
    if (FAILED(hr)) return hr;
    // In 100 ns units: a clock at 5000000 with a start of 3000000 gives 2000000, or 0.2 s. It is
    // negative until the start time is reached.
    rtStream = now - m_tStart;
    return S_OK;
}

HRESULT CBaseFilter::NotifyEvent(long code, LONG_PTR p1, LONG_PTR p2)
{
    // Held across Notify, so JoinFilterGraph cannot clear the sink during the call. The mutex is
    // not recursive: a sink must not call back into either method for this filter on the same
    // thread.
    std::lock_guard lk(m_sinkLock);
    if (!m_pSink) return E_NOTIMPL;
    if (code == EC_COMPLETE) p2 = reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(this));
    return m_pSink->Notify(code, p1, p2);
}

HRESULT CBaseFilter::ReconnectPin(IPin* pPin, const AM_MEDIA_TYPE* pmt)
{
    IFilterGraph* graph = nullptr;
    {
        // Only the pointer is read under the lock; the graph is called after this method has
        // released it.
        CAutoLock lock(m_pLock);
        graph = m_pGraph;
    }
    if (!graph) return VFW_E_NOT_IN_GRAPH;
    if (auto* g2 = dynamic_cast<IFilterGraph2*>(graph)) return g2->ReconnectEx(pPin, pmt);
    // A graph without IFilterGraph2 has no way to take the type, so pmt is dropped here.
    return graph->Reconnect(pPin);
}

// ---- CEnumPins ---------------------------------------------------------------------------------

CEnumPins::CEnumPins(CBaseFilter* filter) : m_filter(filter), m_base(filter) { Reset(); }

HRESULT CEnumPins::Next(ULONG c, ComPtr<IPin>* ppPins, ULONG* pcFetched)
{
    if (!ppPins) return E_POINTER;
    // Without pcFetched a caller asking for several pins could not tell how many were filled in.
    if (!pcFetched && c > 1) return E_INVALIDARG;
    ULONG n = 0;
    while (n < c && m_pos < m_pins.size()) ppPins[n++] = m_pins[m_pos++];
    if (pcFetched) *pcFetched = n;
    // With 3 pins and m_pos at 2, asking for 2 yields one pin, a count of 1 and S_FALSE.
    return n == c ? S_OK : S_FALSE;
}

HRESULT CEnumPins::Skip(ULONG c)
{
    if (m_pos + c > m_pins.size()) {
        m_pos = m_pins.size();
        return S_FALSE;
    }
    m_pos += c;
    return S_OK;
}

HRESULT CEnumPins::Reset()
{
    m_pins.clear();
    m_pos = 0;
    for (int i = 0, n = m_base->GetPinCount(); i < n; ++i)
        if (CBasePin* p = m_base->GetPin(i)) m_pins.emplace_back(static_cast<IPin*>(p));
    return S_OK;
}

HRESULT CEnumPins::Clone(ComPtr<IEnumPins>* ppEnum)
{
    if (!ppEnum) return E_POINTER;
    auto* e = new CEnumPins(m_base);
    // The constructor has read the filter's pins afresh, so only the position is carried over.
    e->m_pos = m_pos;
    *ppEnum = ComPtr<IEnumPins>(e);
    return S_OK;
}

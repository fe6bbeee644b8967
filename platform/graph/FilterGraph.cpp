/*
 * Implements the filter graph: it holds a set of filters, connects their pins, drives them through
 * stop, pause and run, and gathers their positions and events into one answer. Connecting goes
 * directly, or through filters already present or taken from CFilterCatalogue. State changes visit
 * filters downstream first, and leaving the stopped state picks a clock and notes which renderers
 * must finish. Seeks and position queries go to the branches that end in renderers. Two locks
 * split the work: m_lock covers filters, state and clock, while m_eventLock covers the event queue
 * that Notify fills.
 */
#include "platform/graph/FilterGraph.h"

#include <QSet>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "platform/graph/BaseFilter.h"
#include "platform/graph/BasePin.h"
#include "platform/graph/BaseRenderer.h"
#include "platform/graph/FilterCatalogue.h"
#include "platform/graph/SeekingForwarder.h"
#include "platform/graph/SystemClock.h"

namespace {

// The severity bit is clear, so SUCCEEDED accepts this code: AddFilter did add the filter, but
// under a changed name.
constexpr HRESULT VFW_S_DUPLICATE_NAME = 0x0004022D;
// Lead between Run and stream time 0, so every filter is running when the first sample is due.
constexpr REFERENCE_TIME kRunLead = 10 * MILLISECONDS;
// How long StopWhenReady waits for the renderers to cue before it stops anyway.
constexpr LONG kCueWaitMs = 10000;
// How many filters intelligent connection may chain between two pins.
constexpr int kMaxInsertDepth = 3;

// Collects counted references to the pins before anything is done with them. Callers connect and
// disconnect while they loop, which can change a filter's pins, and a finished list is not
// disturbed by that as a live enumerator could be.
std::vector<ComPtr<IPin>> PinsOf(IBaseFilter* f)
{
    std::vector<ComPtr<IPin>> pins;
    ComPtr<IEnumPins> e;
    if (FAILED(f->EnumPins(&e)) || !e) return pins;
    ComPtr<IPin> p;
    ULONG got = 0;
    while (e->Next(1, &p, &got) == S_OK && got == 1) {
        pins.push_back(p);
        p = nullptr;
    }
    return pins;
}

PIN_DIRECTION DirectionOf(IPin* p)
{
    PIN_DIRECTION d = PINDIR_INPUT;
    p->QueryDirection(&d);
    return d;
}

bool IsConnected(IPin* p)
{
    ComPtr<IPin> peer;
    return SUCCEEDED(p->ConnectedTo(&peer)) && peer;
}

ComPtr<IBaseFilter> FilterOf(IPin* p)
{
    PIN_INFO info;
    if (FAILED(p->QueryPinInfo(&info))) return nullptr;
    return info.pFilter;
}

// How far a sink's position is looked for upstream: a chain of transforms is never this long.
constexpr int kUpstreamHops = 16;

// The filter feeding a filter's first connected input pin, or none.
ComPtr<IBaseFilter> UpstreamFilter(IBaseFilter* f)
{
    for (auto& p : PinsOf(f)) {
        if (DirectionOf(p.Get()) != PINDIR_INPUT) continue;
        ComPtr<IPin> peer;
        if (FAILED(p->ConnectedTo(&peer)) || !peer) continue;
        return FilterOf(peer.Get());
    }
    return {};
}

// A filter that ends a stream: one with a connected input that says so itself, or that has no
// outputs. (An unconnected renderer never ends anything, so it is not waited for.)
bool IsRenderer(IBaseFilter* f)
{
    bool anyInput = false, anyOutput = false;
    for (auto& p : PinsOf(f)) {
        if (DirectionOf(p.Get()) == PINDIR_OUTPUT) anyOutput = true;
        else if (IsConnected(p.Get())) anyInput = true;
    }
    if (!anyInput) return false;
    // The flag lets a filter with output pins still count as the end of a stream; without it a
    // single output pin, connected or not, rules that out.
    if (auto flags = ComPtr<IBaseFilter>(f).As<IAMFilterMiscFlags>())
        if (flags->GetMiscFlags() & AM_FILTER_MISC_FLAGS_IS_RENDERER) return true;
    return !anyOutput;
}

// Lists the distinct (major type, subtype) pairs a pin offers, in its own order. Types that differ
// only in their format block collapse into one pair, since the catalogue matches on these two
// GUIDs alone.
std::vector<std::pair<GUID, GUID>> TypesOf(IPin* pin)
{
    std::vector<std::pair<GUID, GUID>> types;
    ComPtr<IEnumMediaTypes> e;
    if (SUCCEEDED(pin->EnumMediaTypes(&e)) && e) {
        AM_MEDIA_TYPE* mt = nullptr;
        ULONG got = 0;
        // The count ends the loop even for a pin whose enumerator does not run out. mt is nulled
        // after each free so that the call after the loop cannot free the same type twice.
        for (int i = 0; i < 32 && e->Next(1, &mt, &got) == S_OK && mt; ++i) {
            std::pair<GUID, GUID> t{mt->majortype, mt->subtype};
            if (std::find(types.begin(), types.end(), t) == types.end()) types.push_back(t);
            DeleteMediaType(mt);
            mt = nullptr;
        }
        DeleteMediaType(mt);
    }
    return types;
}

// Walks a private copy of the filter list, so filters added or removed later do not show up and
// cannot upset the position. The copy holds references, which keeps the listed filters alive as
// long as the enumerator.
class CEnumFilters : public CUnknown, public IEnumFilters {
public:
    explicit CEnumFilters(std::vector<ComPtr<IBaseFilter>> filters, size_t pos = 0)
        : m_filters(std::move(filters)), m_pos(pos)
    {
    }
    HRESULT Next(ULONG c, ComPtr<IBaseFilter>* pp, ULONG* pcFetched) override
    {
        if (!pp) return E_POINTER;
        if (!pcFetched && c > 1) return E_INVALIDARG;
        ULONG n = 0;
        while (n < c && m_pos < m_filters.size()) pp[n++] = m_filters[m_pos++];
        if (pcFetched) *pcFetched = n;
        return n == c ? S_OK : S_FALSE;
    }
    HRESULT Skip(ULONG c) override
    {
        m_pos = std::min(m_filters.size(), m_pos + c);
        return m_pos < m_filters.size() ? S_OK : S_FALSE;
    }
    HRESULT Reset() override
    {
        m_pos = 0;
        return S_OK;
    }
    HRESULT Clone(ComPtr<IEnumFilters>* pp) override
    {
        if (!pp) return E_POINTER;
        *pp = ComPtr<IEnumFilters>(new CEnumFilters(m_filters, m_pos));
        return S_OK;
    }

private:
    std::vector<ComPtr<IBaseFilter>> m_filters;
    size_t m_pos;
};

struct GraphEvent {
    long code;
    LONG_PTR p1, p2;
};

// Calls on filters, state and seeking take m_lock and call each other while holding it, so it must
// be re-entrant. Methods ending in Locked expect it to be held, except QueueLocked, which needs
// m_eventLock. Where both locks are needed m_lock comes first. Notify takes only m_eventLock, so a
// streaming thread can report an event while another thread holds m_lock; taking m_lock with
// m_eventLock held would break that order.
class CFilterGraph : public CUnknown,
                     public IFilterGraph2,
                     public IMediaControl,
                     public CMediaTimeSeeking,
                     public IMediaEventEx,
                     public IMediaEventSink,
                     public IMediaFilter {
public:
    CFilterGraph() : CUnknown("Filter graph") {}
    ~CFilterGraph() override;

    // IFilterGraph / IGraphBuilder / IFilterGraph2
    HRESULT AddFilter(IBaseFilter* pFilter, const QString& name) override;
    HRESULT RemoveFilter(IBaseFilter* pFilter) override;
    HRESULT EnumFilters(ComPtr<IEnumFilters>* ppEnum) override;
    HRESULT ConnectDirect(IPin* ppinOut, IPin* ppinIn, const AM_MEDIA_TYPE* pmt) override;
    HRESULT Reconnect(IPin* ppin) override { return ReconnectEx(ppin, nullptr); }
    HRESULT Disconnect(IPin* ppin) override;
    HRESULT SetDefaultSyncSource() override;
    HRESULT Connect(IPin* ppinOut, IPin* ppinIn) override;
    HRESULT Render(IPin* ppinOut) override;
    HRESULT ReconnectEx(IPin* ppin, const AM_MEDIA_TYPE* pmt) override;

    // IMediaControl (and the matching IMediaFilter calls)
    HRESULT Run() override;
    HRESULT Pause() override;
    HRESULT Stop() override;
    HRESULT GetState(LONG msTimeout, OAFilterState* pfs) override;
    HRESULT StopWhenReady() override;

    // IMediaFilter
    HRESULT GetClassID(CLSID* pClassID) override;
    HRESULT Run(REFERENCE_TIME) override { return Run(); }
    HRESULT GetState(DWORD dwMilliSecsTimeout, FILTER_STATE* State) override;
    HRESULT SetSyncSource(IReferenceClock* pClock) override;
    HRESULT GetSyncSource(ComPtr<IReferenceClock>* pClock) override;

    // IMediaSeeking
    HRESULT GetCapabilities(DWORD* pCapabilities) override;
    HRESULT CheckCapabilities(DWORD* pCapabilities) override;
    HRESULT SetTimeFormat(const GUID* pFormat) override;
    HRESULT GetDuration(LONGLONG* pDuration) override;
    HRESULT GetStopPosition(LONGLONG* pStop) override;
    HRESULT GetCurrentPosition(LONGLONG* pCurrent) override;
    // Also any format into itself.
    HRESULT ConvertTimeFormat(LONGLONG* pTarget, const GUID* pTargetFormat, LONGLONG Source,
                              const GUID* pSourceFormat) override;
    HRESULT SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop, DWORD dwStopFlags) override;
    HRESULT GetPositions(LONGLONG* pCurrent, LONGLONG* pStop) override;
    HRESULT GetAvailable(LONGLONG* pEarliest, LONGLONG* pLatest) override;
    HRESULT SetRate(double dRate) override;
    HRESULT GetRate(double* pdRate) override;

    // IMediaEvent / IMediaEventEx
    HRESULT GetEvent(long* lEventCode, LONG_PTR* lParam1, LONG_PTR* lParam2, long msTimeout) override;
    HRESULT CancelDefaultHandling(long lEvCode) override;
    HRESULT RestoreDefaultHandling(long lEvCode) override;
    HRESULT FreeEventParams(long lEvCode, LONG_PTR lParam1, LONG_PTR lParam2) override;
    HRESULT SetNotifyWindow(OAHWND hwnd, long lMsg, LONG_PTR lInstanceData) override;

    // IMediaEventSink: any thread.
    HRESULT Notify(long EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2) override;

    // GetCurrentPosition's answer for a progress poll. While the graph runs without a clock it is read from
    // what the renderers and pins publish with each sample, taking neither the graph's lock nor a filter's
    // (streaming threads hold those while they work); otherwise it is GetCurrentPosition itself.
    HRESULT GetProgressPosition(LONGLONG* pCurrent);

private:
    // Where GetCurrentPosition looks for a renderer's position, fixed while the graph runs: the renderer's
    // own (a CBaseRenderer's), else the input pins of the filters upstream, nearest first.
    struct ProgressTap {
        CBaseRenderer* renderer = nullptr;
        // hops[0] holds the connected input pins of the filter that feeds the renderer, hops[1]
        // those of the filter before that one. The renderer's own pins are left out.
        std::vector<std::vector<CBaseInputPin*>> hops;
    };
    // A snapshot shared through m_progress and not changed once stored. The taps hold raw
    // pointers, which the references in filters and pins keep valid. A reader has its own
    // shared_ptr, so resetting m_progress during a read does not pull the pins from under it.
    struct ProgressPlan {
        std::vector<ComPtr<IBaseFilter>> filters; // keep the renderers and the pins' filters
        std::vector<ComPtr<IPin>> pins;
        std::vector<ProgressTap> taps;
        REFERENCE_TIME start = 0;
        bool haveStop = false;
        LONGLONG stop = 0;
    };
    // After a run without a clock starts: the plan of the progress read (none when a renderer tells its
    // position only through a seeking face of its own).
    void ArmProgressLocked();

    struct Entry {
        ComPtr<IBaseFilter> filter;
        QString name;
    };

    bool Contains(IBaseFilter* f) const;
    bool NameTaken(const QString& name) const;
    std::vector<ComPtr<IBaseFilter>> Snapshot() const;
    // Every filter before the filters upstream of it (renderers first), for state changes.
    std::vector<ComPtr<IBaseFilter>> DownstreamFirst() const;
    std::vector<ComPtr<IMediaSeeking>> SeekingBranches() const;
    bool StopStopPosition(LONGLONG* pStop);
    void ChooseDefaultClockLocked();
    void DistributeClockLocked();
    void ArmCompletionLocked();
    HRESULT StopLocked();
    HRESULT PauseLocked();
    HRESULT RunLocked();
    REFERENCE_TIME StreamTimeLocked();
    bool SinkPosition(IBaseFilter* sink, REFERENCE_TIME* pos);

    HRESULT ConnectVia(IPin* out, IPin* in, int depth);
    HRESULT ReconnectNow(IPin* ppin, const AM_MEDIA_TYPE* pmt);
    // Runs a connecting call; reconnections that filters ask for meanwhile wait until it is done, so
    // no pin lock is held while another pin is reconnected.
    template <class F>
    HRESULT Connecting(F&& f);
    bool TryThrough(IPin* out, IBaseFilter* f, IPin* in, int depth);
    HRESULT RenderVia(IPin* out, int depth);
    HRESULT AddCatalogueFilter(const FilterCatalogueEntry& e, ComPtr<IBaseFilter>* pf);

    void QueueLocked(long code, LONG_PTR p1, LONG_PTR p2);

    mutable CCritSec m_lock;
    std::vector<Entry> m_filters;             // guarded by m_lock
    int m_connectDepth = 0;                   // guarded by m_lock
    std::vector<CLSID> m_insertPath;          // classes inserted on the connection path; guarded by m_lock
    std::vector<std::pair<ComPtr<IPin>, std::optional<CMediaType>>> m_pendingReconnects; // guarded by m_lock
    FILTER_STATE m_state = State_Stopped;     // guarded by m_lock
    ComPtr<IReferenceClock> m_clock;          // guarded by m_lock
    // Separate from m_clock because a null clock can be a choice too: SetSyncSource(nullptr) sets
    // this flag, and the graph then runs without a clock instead of picking a default.
    bool m_clockChosen = false;               // guarded by m_lock
    // Clock time at which stream time is 0; while running, stream time is the clock's reading
    // minus this.
    REFERENCE_TIME m_tStart = 0;              // guarded by m_lock
    REFERENCE_TIME m_pausedStreamTime = 0;    // guarded by m_lock
    // Media position that corresponds to stream time 0. With a clock the current position is this
    // plus the stream time.
    REFERENCE_TIME m_startPosition = 0;       // guarded by m_lock

    std::mutex m_eventLock;
    std::condition_variable m_eventCv;
    std::deque<GraphEvent> m_events;          // guarded by m_eventLock
    HWND m_notifyWnd = nullptr;               // guarded by m_eventLock
    long m_notifyMsg = 0;                     // guarded by m_eventLock
    LONG_PTR m_notifyInstance = 0;            // guarded by m_eventLock
    std::set<long> m_cancelled;               // guarded by m_eventLock
    std::vector<IBaseFilter*> m_renderers;    // identity only; guarded by m_eventLock
    std::vector<IBaseFilter*> m_pending;      // guarded by m_eventLock
    std::atomic<bool> m_completeSent{false};  // written under m_eventLock; the progress read takes it without
    std::atomic<std::shared_ptr<const ProgressPlan>> m_progress; // while running without a clock; set under m_lock
};

CFilterGraph::~CFilterGraph()
{
    CAutoLock lock(&m_lock);
    // Filters must be stopped before their pins are taken apart, and StopLocked still needs the
    // connections to find the downstream-first order.
    StopLocked();
    // Break every connection (pins hold their peers) and let the filters go. A disconnection may delete
    // other pins of its filter (a splitter's outputs), so the pins are asked for by index afresh after
    // each one, and no counted reference to a pin outlives its disconnection.
    for (auto& e : m_filters) {
        auto* base = dynamic_cast<CBaseFilter*>(e.filter.Get());
        if (!base) {
            for (auto& p : PinsOf(e.filter.Get())) p->Disconnect();
            continue;
        }
        // Starts over at index 0 after each successful disconnection and ends when a whole pass
        // breaks nothing. Only S_OK restarts it, so a pin that refuses to disconnect cannot keep
        // the loop going forever.
        for (bool again = true; again;) {
            again = false;
            for (int i = 0, n = base->GetPinCount(); i < n && !again; ++i) {
                CBasePin* p = base->GetPin(i);
                again = p && p->IsConnected() && p->Disconnect() == S_OK;
            }
        }
    }
    for (auto& e : m_filters) {
        // A filter held elsewhere may outlive the graph, so it is told to drop the graph pointer
        // that AddFilter gave it, and the clock.
        e.filter->JoinFilterGraph(nullptr, QString());
        e.filter->SetSyncSource(nullptr);
    }
    m_filters.clear();
}

bool CFilterGraph::Contains(IBaseFilter* f) const
{
    return std::any_of(m_filters.begin(), m_filters.end(), [&](const Entry& e) { return e.filter.Get() == f; });
}

bool CFilterGraph::NameTaken(const QString& name) const
{
    return std::any_of(m_filters.begin(), m_filters.end(), [&](const Entry& e) { return e.name == name; });
}

std::vector<ComPtr<IBaseFilter>> CFilterGraph::Snapshot() const
{
    CAutoLock lock(&m_lock);
    std::vector<ComPtr<IBaseFilter>> v;
    for (const auto& e : m_filters) v.push_back(e.filter);
    return v;
}

HRESULT CFilterGraph::AddFilter(IBaseFilter* pFilter, const QString& name)
{
    if (!pFilter) return E_POINTER;
    CAutoLock lock(&m_lock);
    m_progress.store(nullptr); // the filters or their connections change
    if (Contains(pFilter)) return VFW_E_DUPLICATE_NAME;
    QString base = name;
    if (base.isEmpty()) {
        CLSID clsid;
        if (SUCCEEDED(pFilter->GetClassID(&clsid)))
            if (auto entry = CFilterCatalogue::Instance().Find(clsid)) base = entry->friendlyName;
        if (base.isEmpty()) base = QStringLiteral("Filter");
    }
    QString unique = base;
    HRESULT result = S_OK;
    // Numbers are tried until a name is free: with "Filter" taken the next one becomes "Filter
    // 0001", then "Filter 0002".
    for (int n = 1; NameTaken(unique); ++n) {
        unique = QStringLiteral("%1 %2").arg(base).arg(n, 4, 10, QChar('0'));
        result = VFW_S_DUPLICATE_NAME;
    }
    ComPtr<IBaseFilter> hold(pFilter);
    HRESULT hr = pFilter->JoinFilterGraph(this, unique);
    if (FAILED(hr)) return hr;
    m_filters.push_back({hold, unique});
    pFilter->SetSyncSource(m_clock.Get());
    return result;
}

HRESULT CFilterGraph::RemoveFilter(IBaseFilter* pFilter)
{
    if (!pFilter) return E_POINTER;
    CAutoLock lock(&m_lock);
    m_progress.store(nullptr); // the filters or their connections change
    auto it = std::find_if(m_filters.begin(), m_filters.end(), [&](const Entry& e) { return e.filter.Get() == pFilter; });
    if (it == m_filters.end()) return VFW_E_NOT_FOUND;
    // Keeps the filter alive past the erase, which drops the graph's own reference, for the two
    // calls that follow it.
    ComPtr<IBaseFilter> hold = it->filter;
    pFilter->Stop();
    for (auto& p : PinsOf(pFilter)) {
        ComPtr<IPin> peer;
        if (SUCCEEDED(p->ConnectedTo(&peer)) && peer) {
            // Both ends are disconnected because Disconnect on a pin clears only that pin's side
            // of the connection.
            peer->Disconnect();
            p->Disconnect();
        }
    }
    m_filters.erase(it);
    pFilter->JoinFilterGraph(nullptr, QString());
    pFilter->SetSyncSource(nullptr);
    return S_OK;
}

HRESULT CFilterGraph::EnumFilters(ComPtr<IEnumFilters>* ppEnum)
{
    if (!ppEnum) return E_POINTER;
    *ppEnum = ComPtr<IEnumFilters>(new CEnumFilters(Snapshot()));
    return S_OK;
}

HRESULT CFilterGraph::ConnectDirect(IPin* ppinOut, IPin* ppinIn, const AM_MEDIA_TYPE* pmt)
{
    if (!ppinOut || !ppinIn) return E_POINTER;
    CAutoLock lock(&m_lock);
    m_progress.store(nullptr); // the filters or their connections change
    auto fo = FilterOf(ppinOut), fi = FilterOf(ppinIn);
    if (!fo || !fi || !Contains(fo.Get()) || !Contains(fi.Get())) return VFW_E_NOT_IN_GRAPH;
    if (DirectionOf(ppinOut) != PINDIR_OUTPUT || DirectionOf(ppinIn) != PINDIR_INPUT) return VFW_E_INVALID_DIRECTION;
    return Connecting([&] { return ppinOut->Connect(ppinIn, pmt); });
}

HRESULT CFilterGraph::Disconnect(IPin* ppin)
{
    if (!ppin) return E_POINTER;
    CAutoLock lock(&m_lock);
    m_progress.store(nullptr); // the filters or their connections change
    return ppin->Disconnect();
}

// Runs f with m_connectDepth raised, so ReconnectEx calls made by filters meanwhile only add to
// m_pendingReconnects. The outermost call then works through that list. The return value is f's
// own result; the outcome of the queued reconnections is not reported.
template <class F>
HRESULT CFilterGraph::Connecting(F&& f)
{
    ++m_connectDepth;
    HRESULT hr = f();
    --m_connectDepth;
    if (m_connectDepth == 0) {
        while (!m_pendingReconnects.empty()) {
            // The list is moved to a local first, because a reconnection may queue further ones
            // while the range loop runs. The raised depth makes them queue instead of nesting, and
            // the while loop picks them up in the next round.
            auto pending = std::move(m_pendingReconnects);
            m_pendingReconnects.clear();
            for (auto& [pin, type] : pending) {
                ++m_connectDepth;
                ReconnectNow(pin.Get(), type ? &*type : nullptr);
                --m_connectDepth;
            }
        }
    }
    return hr;
}

HRESULT CFilterGraph::ReconnectEx(IPin* ppin, const AM_MEDIA_TYPE* pmt)
{
    if (!ppin) return E_POINTER;
    CAutoLock lock(&m_lock);
    // Pins reconnect only while stopped; stopping a playing graph behind the caller's back is no answer.
    if (m_state != State_Stopped) return VFW_E_WRONG_STATE;
    ComPtr<IPin> peer;
    if (FAILED(ppin->ConnectedTo(&peer)) || !peer) return VFW_E_NOT_CONNECTED;
    if (m_connectDepth > 0) {
        // Asked from inside a connection (a filter completing one): done once that call returns.
        std::optional<CMediaType> type;
        // The type is copied because the caller's pmt may be gone by the time the queue is worked
        // through. An empty optional records that no type was given. S_OK here means only that the
        // request is queued.
        if (pmt) type = *pmt;
        m_pendingReconnects.emplace_back(ComPtr<IPin>(ppin), std::move(type));
        return S_OK;
    }
    return Connecting([&] { return ReconnectNow(ppin, pmt); });
}

// Takes the connection apart and makes it again, calling Connect on the output pin whichever end
// the caller named. If that fails, the pins stay disconnected.
HRESULT CFilterGraph::ReconnectNow(IPin* ppin, const AM_MEDIA_TYPE* pmt)
{
    ComPtr<IPin> peer;
    if (FAILED(ppin->ConnectedTo(&peer)) || !peer) return VFW_E_NOT_CONNECTED;
    ComPtr<IPin> out(ppin), in = peer;
    if (DirectionOf(ppin) == PINDIR_INPUT) std::swap(out, in);
    // The current type must be read before the disconnection, which ends the connection it belongs
    // to. Without a type from the caller the old one is tried first and open negotiation second; a
    // type the caller gave is the only one tried.
    CMediaType type;
    if (pmt) type = *pmt;
    else out->ConnectionMediaType(&type);
    out->Disconnect();
    in->Disconnect();
    HRESULT hr = out->Connect(in.Get(), &type);
    if (FAILED(hr) && !pmt) hr = out->Connect(in.Get(), nullptr);
    return hr;
}

HRESULT CFilterGraph::AddCatalogueFilter(const FilterCatalogueEntry& e, ComPtr<IBaseFilter>* pf)
{
    ComPtr<IBaseFilter> f;
    HRESULT hr = CFilterCatalogue::Instance().CreateInstance(e.clsid, &f);
    if (FAILED(hr)) return hr;
    hr = AddFilter(f.Get(), e.friendlyName);
    if (FAILED(hr)) return hr;
    *pf = f;
    return S_OK;
}

// Tries to lead the stream from out through f to in. A free input of f is connected to out, then
// the free outputs are handed to ConnectVia one level deeper, which may insert more filters. On
// failure out and that input are disconnected again, so the caller can offer out to the next
// filter.
bool CFilterGraph::TryThrough(IPin* out, IBaseFilter* f, IPin* in, int depth)
{
    for (auto& p : PinsOf(f)) {
        if (DirectionOf(p.Get()) != PINDIR_INPUT || IsConnected(p.Get())) continue;
        if (FAILED(out->Connect(p.Get(), nullptr))) continue;
        // The pins are listed again after the input connects, because a filter may create its
        // outputs only then, as a splitter does.
        for (auto& q : PinsOf(f)) {
            if (DirectionOf(q.Get()) != PINDIR_OUTPUT || IsConnected(q.Get())) continue;
            if (SUCCEEDED(ConnectVia(q.Get(), in, depth + 1))) return true;
        }
        out->Disconnect();
        p->Disconnect();
    }
    return false;
}

// Connects two pins directly or, failing that, through filters in between. TryThrough and this
// method call each other, and depth counts the filters passed so far: depths 0, 1 and 2 may add
// one each, while depth 3 equals kMaxInsertDepth and only tries the direct connection. A chain
// therefore has at most three filters between the two pins.
HRESULT CFilterGraph::ConnectVia(IPin* out, IPin* in, int depth)
{
    const HRESULT direct = out->Connect(in, nullptr);
    if (SUCCEEDED(direct)) return direct;
    // These refusals do not depend on the media type, so no filter in between could help.
    if (direct == VFW_E_ALREADY_CONNECTED || direct == VFW_E_NOT_STOPPED || direct == VFW_E_INVALID_DIRECTION ||
        direct == E_POINTER)
        return direct;
    // What the caller hears when nothing bridges the pins: a refusal of its own kind (a filter that
    // knows why it cannot take the stream) passes through; type mismatches become "cannot connect".
    const bool typeMismatch = direct == VFW_E_NO_ACCEPTABLE_TYPES || direct == VFW_E_TYPE_NOT_ACCEPTED ||
                              direct == VFW_E_INVALIDMEDIATYPE || direct == VFW_E_INVALID_MEDIA_TYPE ||
                              direct == VFW_E_CANNOT_CONNECT || direct == E_FAIL || direct == E_INVALIDARG;
    // Only at depth 0 does the refusal come from the caller's own pair of pins; deeper down it
    // concerns a filter in between and would mislead.
    const HRESULT failure = depth == 0 && !typeMismatch ? direct : VFW_E_CANNOT_CONNECT;
    if (depth >= kMaxInsertDepth) return failure;

    auto outFilter = FilterOf(out), inFilter = FilterOf(in);
    // Filters already in the graph first (the caller may have added a converter in advance).
    for (auto& f : Snapshot()) {
        if (f == outFilter || f == inFilter) continue;
        if (TryThrough(out, f.Get(), in, depth)) return S_OK;
    }
    // Then registered filters that take what the output offers, best merit first.
    std::vector<FilterCatalogueEntry> candidates;
    // MERIT_DO_NOT_USE + 1 shuts out entries at that merit, which is also an entry's default, and
    // the still lower MERIT_SW_COMPRESSOR and MERIT_HW_COMPRESSOR. An entry matching several
    // offered types is kept once, by class id. Joining the lists of several types breaks their
    // order, hence the sort that follows.
    for (const auto& [major, sub] : TypesOf(out))
        for (auto& e : CFilterCatalogue::Instance().FindByInputType(major, sub, MERIT_DO_NOT_USE + 1))
            if (e.category != FilterCategory::Renderer &&
                std::none_of(candidates.begin(), candidates.end(), [&](auto& c) { return c.clsid == e.clsid; }))
                candidates.push_back(e);
    std::stable_sort(candidates.begin(), candidates.end(), [](auto& a, auto& b) { return a.merit > b.merit; });
    for (const auto& e : candidates) {
        // A class already inserted on this path would only repeat the attempt one level deeper.
        if (std::find(m_insertPath.begin(), m_insertPath.end(), e.clsid) != m_insertPath.end()) continue;
        ComPtr<IBaseFilter> f;
        if (FAILED(AddCatalogueFilter(e, &f))) continue;
        m_insertPath.push_back(e.clsid);
        const bool ok = TryThrough(out, f.Get(), in, depth);
        m_insertPath.pop_back();
        if (ok) return S_OK;
        // Removing the filter also breaks any connection still on it, so the next candidate starts
        // from the graph as it was.
        RemoveFilter(f.Get());
    }
    return failure;
}

HRESULT CFilterGraph::Connect(IPin* ppinOut, IPin* ppinIn)
{
    if (!ppinOut || !ppinIn) return E_POINTER;
    CAutoLock lock(&m_lock);
    auto fo = FilterOf(ppinOut), fi = FilterOf(ppinIn);
    if (!fo || !fi || !Contains(fo.Get()) || !Contains(fi.Get())) return VFW_E_NOT_IN_GRAPH;
    if (DirectionOf(ppinOut) != PINDIR_OUTPUT || DirectionOf(ppinIn) != PINDIR_INPUT) return VFW_E_INVALID_DIRECTION;
    return Connecting([&] { return ConnectVia(ppinOut, ppinIn, 0); });
}

// Finds an ending for an output pin. Registered renderers are tried first; if none connects, other
// filters are inserted one at a time and their outputs rendered recursively. At depth 3 only
// renderers are tried, so at most three filters stand between the pin and its renderer.
HRESULT CFilterGraph::RenderVia(IPin* out, int depth)
{
    auto types = TypesOf(out);
    auto& catalogue = CFilterCatalogue::Instance();
    auto accepts = [&](const FilterCatalogueEntry& e) {
        if (e.merit <= MERIT_DO_NOT_USE) return false;
        // A pin that lists no types says nothing about what it will refuse, so every entry with
        // enough merit is tried and the connection attempt decides.
        if (types.empty()) return true;
        return std::any_of(types.begin(), types.end(), [&](auto& t) { return e.AcceptsInput(t.first, t.second); });
    };
    for (auto& e : catalogue.Enumerate(FilterCategory::Renderer)) {
        if (!accepts(e)) continue;
        ComPtr<IBaseFilter> f;
        if (FAILED(AddCatalogueFilter(e, &f))) continue;
        for (auto& p : PinsOf(f.Get()))
            if (DirectionOf(p.Get()) == PINDIR_INPUT && SUCCEEDED(out->Connect(p.Get(), nullptr))) return S_OK;
        RemoveFilter(f.Get());
    }
    if (depth >= kMaxInsertDepth) return VFW_E_CANNOT_RENDER;
    std::vector<FilterCatalogueEntry> others;
    for (auto& e : catalogue.All())
        if (e.category != FilterCategory::Renderer && accepts(e)) others.push_back(e);
    std::stable_sort(others.begin(), others.end(), [](auto& a, auto& b) { return a.merit > b.merit; });
    for (const auto& e : others) {
        ComPtr<IBaseFilter> f;
        if (FAILED(AddCatalogueFilter(e, &f))) continue;
        bool done = false;
        for (auto& p : PinsOf(f.Get())) {
            if (DirectionOf(p.Get()) != PINDIR_INPUT || FAILED(out->Connect(p.Get(), nullptr))) continue;
            // Every output is tried, not just the first, so a splitter gets all the streams that
            // can be rendered. One success is enough to keep the filter; an output that fails
            // stays unconnected.
            for (auto& q : PinsOf(f.Get()))
                if (DirectionOf(q.Get()) == PINDIR_OUTPUT && SUCCEEDED(RenderVia(q.Get(), depth + 1))) done = true;
            if (done) return S_OK;
            // The input connected but no output could be rendered. RemoveFilter below undoes the
            // connection, which leaves out free for the next candidate.
            break;
        }
        RemoveFilter(f.Get());
    }
    return VFW_E_CANNOT_RENDER;
}

HRESULT CFilterGraph::Render(IPin* ppinOut)
{
    if (!ppinOut) return E_POINTER;
    CAutoLock lock(&m_lock);
    if (DirectionOf(ppinOut) != PINDIR_OUTPUT) return VFW_E_INVALID_DIRECTION;
    if (IsConnected(ppinOut)) return VFW_E_ALREADY_CONNECTED;
    return Connecting([&] { return RenderVia(ppinOut, 0); });
}

// Depth-first walk in which a filter is added after everything it feeds. For a source feeding a
// decoder feeding a renderer the order is renderer, decoder, source, whichever was added first.
// The seen set makes a filter that several paths reach appear once, and stops the recursion if the
// connections form a loop.
std::vector<ComPtr<IBaseFilter>> CFilterGraph::DownstreamFirst() const
{
    auto all = Snapshot();
    std::vector<ComPtr<IBaseFilter>> order;
    std::set<IBaseFilter*> seen;
    std::function<void(IBaseFilter*)> visit = [&](IBaseFilter* f) {
        if (!seen.insert(f).second) return;
        for (auto& p : PinsOf(f)) {
            if (DirectionOf(p.Get()) != PINDIR_OUTPUT) continue;
            ComPtr<IPin> peer;
            if (SUCCEEDED(p->ConnectedTo(&peer)) && peer)
                if (auto down = FilterOf(peer.Get()); down && Contains(down.Get())) visit(down.Get());
        }
        order.emplace_back(f);
    };
    for (auto& f : all) visit(f.Get());
    return order;
}

void CFilterGraph::ChooseDefaultClockLocked()
{
    if (m_clockChosen) return;
    m_clockChosen = true;
    // A filter that provides a clock (the audio renderer) paces the graph; else the system clock.
    for (auto& e : m_filters) {
        if (auto clock = e.filter.As<IReferenceClock>()) {
            m_clock = clock;
            return;
        }
    }
    m_clock = ComPtr<IReferenceClock>(new CSystemClock());
}

void CFilterGraph::DistributeClockLocked()
{
    for (auto& e : m_filters) e.filter->SetSyncSource(m_clock.Get());
}

void CFilterGraph::ArmCompletionLocked()
{
    // The list is built before m_eventLock is taken: IsRenderer calls into the filters, and one
    // that called Notify from there would deadlock, since a std::mutex is not re-entrant. Until
    // the next start only these filters count toward completion.
    std::vector<IBaseFilter*> renderers;
    for (auto& e : m_filters)
        if (IsRenderer(e.filter.Get())) renderers.push_back(e.filter.Get());
    std::lock_guard lk(m_eventLock);
    m_renderers = renderers;
    m_pending = renderers;
    m_completeSent = false;
}

REFERENCE_TIME CFilterGraph::StreamTimeLocked()
{
    if (m_state == State_Stopped) return 0;
    // Without a clock stream time cannot advance, so the value frozen at the last pause stands in.
    if (m_state == State_Paused || !m_clock) return m_pausedStreamTime;
    REFERENCE_TIME now = 0;
    m_clock->GetTime(&now);
    // During the kRunLead that follows a first Run the clock is still short of m_tStart; the clamp
    // reports 0 instead of a negative time.
    return std::max<REFERENCE_TIME>(0, now - m_tStart);
}

HRESULT CFilterGraph::StopLocked()
{
    m_progress.store(nullptr);
    HRESULT hr = S_OK;
    for (auto& f : DownstreamFirst()) {
        HRESULT h = f->Stop();
        // A failing filter does not end the loop: all of them get Stop, and the first error is
        // what the caller sees.
        if (FAILED(h) && SUCCEEDED(hr)) hr = h;
    }
    m_state = State_Stopped;
    m_pausedStreamTime = 0;
    return hr;
}

HRESULT CFilterGraph::PauseLocked()
{
    if (m_state == State_Paused) return S_OK;
    m_progress.store(nullptr);
    if (m_state == State_Stopped) {
        // The clock is picked on the first start and not earlier, so filters added after the graph
        // was created can still provide it.
        if (!m_clockChosen) {
            ChooseDefaultClockLocked();
            DistributeClockLocked();
        }
        // Armed before the filters are paused, so that an EC_COMPLETE sent right after the start
        // finds its renderer in the list.
        ArmCompletionLocked();
        m_pausedStreamTime = 0;
    } else {
        // Read while m_state is still State_Running; once it says paused, StreamTimeLocked would
        // return the old frozen value.
        m_pausedStreamTime = StreamTimeLocked();
    }
    for (auto& f : DownstreamFirst()) {
        HRESULT hr = f->Pause();
        if (FAILED(hr)) {
            StopLocked();
            return hr;
        }
    }
    m_state = State_Paused;
    return S_OK;
}

HRESULT CFilterGraph::RunLocked()
{
    if (m_state == State_Running) return S_OK;
    if (m_state == State_Stopped) {
        HRESULT hr = PauseLocked();
        if (FAILED(hr)) return hr;
    }
    REFERENCE_TIME tStart = 0;
    if (m_clock) {
        REFERENCE_TIME now = 0;
        m_clock->GetTime(&now);
        // Subtracting the frozen stream time makes it continue where it was. Paused at 2 s, the
        // start lies 2 s before now + kRunLead, so stream time reads 2 s again once the lead has
        // passed. The filters all get the same tStart and so share one time line.
        tStart = now + kRunLead - m_pausedStreamTime;
    }
    m_tStart = tStart;
    for (auto& f : DownstreamFirst()) {
        HRESULT hr = f->Run(tStart);
        if (FAILED(hr)) {
            StopLocked();
            return hr;
        }
    }
    m_state = State_Running;
    if (!m_clock) ArmProgressLocked();
    return S_OK;
}

HRESULT CFilterGraph::Run()
{
    CAutoLock lock(&m_lock);
    return RunLocked();
}

HRESULT CFilterGraph::Pause()
{
    CAutoLock lock(&m_lock);
    HRESULT hr = PauseLocked();
    if (FAILED(hr)) return hr;
    // S_FALSE: paused, but some filter is still cueing (poll GetState).
    for (auto& e : m_filters) {
        FILTER_STATE fs;
        if (e.filter->GetState(0, &fs) == VFW_S_STATE_INTERMEDIATE) return S_FALSE;
    }
    return S_OK;
}

HRESULT CFilterGraph::Stop()
{
    CAutoLock lock(&m_lock);
    if (m_state == State_Stopped) return StopLocked();
    // Stopping keeps the place: the seeking filters are told to start from here next time (an
    // application that wants to rewind seeks after stopping).
    LONGLONG here = 0;
    // Must come before StopLocked, which sets stream time back to 0 and with it the position to
    // m_startPosition.
    const bool havePosition = SUCCEEDED(GetCurrentPosition(&here));
    HRESULT hr = StopLocked();
    if (havePosition) {
        bool any = false;
        for (auto& b : SeekingBranches()) {
            // Each branch gets its own copy, so a value written back by one does not change what
            // the next is asked for.
            LONGLONG c = here;
            if (SUCCEEDED(b->SetPositions(&c, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning)))
                any = true;
        }
        if (any) m_startPosition = here;
    }
    return hr;
}

HRESULT CFilterGraph::StopWhenReady()
{
    // No lock is held across the three calls, so the wait in GetState does not keep other threads
    // out of the graph. S_FALSE tells that the wait ran out before every filter had cued.
    HRESULT hr = Pause();
    if (FAILED(hr)) return hr;
    OAFilterState fs = 0;
    const HRESULT cue = GetState(kCueWaitMs, &fs);
    hr = Stop();
    if (FAILED(hr)) return hr;
    return cue == VFW_S_STATE_INTERMEDIATE ? S_FALSE : S_OK;
}

HRESULT CFilterGraph::GetState(DWORD dwMilliSecsTimeout, FILTER_STATE* State)
{
    if (!State) return E_POINTER;
    OAFilterState fs = 0;
    // INFINITE becomes -1, which the LONG overload takes as no limit; values too large for a LONG
    // turn negative and also wait without limit.
    HRESULT hr = GetState(LONG(dwMilliSecsTimeout == INFINITE ? -1 : LONG(dwMilliSecsTimeout)), &fs);
    *State = FILTER_STATE(fs);
    return hr;
}

HRESULT CFilterGraph::GetState(LONG msTimeout, OAFilterState* pfs)
{
    if (!pfs) return E_POINTER;
    std::vector<ComPtr<IBaseFilter>> filters;
    {
        CAutoLock lock(&m_lock);
        *pfs = m_state;
        filters = Snapshot();
    }
    // Wait outside the graph lock: a renderer completes its cue on a streaming thread.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(msTimeout < 0 ? 0 : msTimeout);
    HRESULT result = S_OK;
    for (auto& f : filters) {
        DWORD wait = INFINITE;
        // The filters share one deadline. With 10000 ms in total, if the first filter takes 4000,
        // the next may wait at most 6000; once the time is used up the rest are polled with a wait
        // of 0. A negative timeout sets no limit for any of them.
        if (msTimeout >= 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            wait = DWORD(std::max<long long>(0, left.count()));
        }
        FILTER_STATE fs;
        HRESULT hr = f->GetState(wait, &fs);
        if (FAILED(hr)) return hr;
        if (hr == VFW_S_STATE_INTERMEDIATE) result = VFW_S_STATE_INTERMEDIATE;
        else if (hr == VFW_S_CANT_CUE && result == S_OK) result = VFW_S_CANT_CUE;
    }
    return result;
}

HRESULT CFilterGraph::GetClassID(CLSID* pClassID)
{
    if (!pClassID) return E_POINTER;
    *pClassID = CLSID_FilterGraph;
    return S_OK;
}

HRESULT CFilterGraph::SetSyncSource(IReferenceClock* pClock)
{
    CAutoLock lock(&m_lock);
    m_clock = pClock;
    m_clockChosen = true;
    DistributeClockLocked();
    return S_OK;
}

HRESULT CFilterGraph::GetSyncSource(ComPtr<IReferenceClock>* pClock)
{
    if (!pClock) return E_POINTER;
    CAutoLock lock(&m_lock);
    *pClock = m_clock;
    return m_clock ? S_OK : S_FALSE;
}

HRESULT CFilterGraph::SetDefaultSyncSource()
{
    CAutoLock lock(&m_lock);
    m_clockChosen = false;
    m_clock = nullptr;
    ChooseDefaultClockLocked();
    DistributeClockLocked();
    return S_OK;
}

// ---- Seeking -----------------------------------------------------------------------------------

std::vector<ComPtr<IMediaSeeking>> CFilterGraph::SeekingBranches() const
{
    // Each renderer (or sink) seeks itself or through the pin feeding it; a branch may reach the same
    // source pin as another, which then answers as its seeking rules say.
    std::vector<ComPtr<IMediaSeeking>> branches;
    for (auto& f : Snapshot()) {
        if (!IsRenderer(f.Get())) continue;
        // A renderer with a seeking interface of its own stands for its whole branch, and the pins
        // feeding it are then not asked.
        if (auto ms = f.As<IMediaSeeking>()) {
            branches.push_back(ms);
            continue;
        }
        for (auto& p : PinsOf(f.Get())) {
            if (DirectionOf(p.Get()) != PINDIR_INPUT) continue;
            ComPtr<IPin> peer;
            if (SUCCEEDED(p->ConnectedTo(&peer)) && peer)
                if (auto ms = peer.As<IMediaSeeking>()) branches.push_back(ms);
        }
    }
    return branches;
}

HRESULT CFilterGraph::GetCapabilities(DWORD* pCapabilities)
{
    if (!pCapabilities) return E_POINTER;
    CAutoLock lock(&m_lock);
    DWORD caps = 0;
    HRESULT first = E_NOTIMPL;
    bool any = false;
    for (auto& b : SeekingBranches()) {
        DWORD c = 0;
        HRESULT hr = b->GetCapabilities(&c);
        if (SUCCEEDED(hr)) {
            // One branch with an ability is enough for it to be reported.
            // AM_SEEKING_CanGetCurrentPos is added below whenever a branch answers, because the
            // graph works out the position itself.
            caps |= c;
            any = true;
        } else if (first == E_NOTIMPL) {
            first = hr;
        }
    }
    if (!any) return first;
    *pCapabilities = caps | AM_SEEKING_CanGetCurrentPos;
    return S_OK;
}

HRESULT CFilterGraph::CheckCapabilities(DWORD* pCapabilities)
{
    if (!pCapabilities) return E_POINTER;
    DWORD have = 0;
    HRESULT hr = GetCapabilities(&have);
    if (FAILED(hr)) return hr;
    // The caller's bits are cut down to the available ones. Asking for two with one available
    // leaves that one and returns S_FALSE; with none left the answer is E_FAIL.
    const DWORD asked = *pCapabilities;
    *pCapabilities &= have;
    if (*pCapabilities == asked) return S_OK;
    return *pCapabilities ? S_FALSE : E_FAIL;
}

HRESULT CFilterGraph::SetTimeFormat(const GUID* pFormat)
{
    if (!pFormat) return E_POINTER;
    CAutoLock lock(&m_lock);
    bool any = false;
    for (auto& b : SeekingBranches())
        if (SUCCEEDED(b->SetTimeFormat(pFormat))) any = true;
    // Media time is what the graph itself counts in, so it is accepted even when no branch
    // confirms it.
    if (*pFormat == TIME_FORMAT_MEDIA_TIME || any) return S_OK;
    return E_INVALIDARG;
}

HRESULT CFilterGraph::GetDuration(LONGLONG* pDuration)
{
    if (!pDuration) return E_POINTER;
    CAutoLock lock(&m_lock);
    HRESULT result = E_NOTIMPL;
    for (auto& b : SeekingBranches()) {
        LONGLONG d = 0;
        HRESULT hr = b->GetDuration(&d);
        if (SUCCEEDED(hr)) {
            // The longest branch counts: 5 s and 7 s give 7 s. The FAILED(result) test makes the
            // first answer overwrite whatever the caller left in *pDuration before the comparison
            // reads it.
            if (FAILED(result) || d > *pDuration) *pDuration = d;
            result = S_OK;
        } else if (result == E_NOTIMPL) {
            result = hr;
        }
    }
    return result;
}

bool CFilterGraph::StopStopPosition(LONGLONG* pStop)
{
    for (auto& b : SeekingBranches())
        if (SUCCEEDED(b->GetStopPosition(pStop))) return true;
    return false;
}

HRESULT CFilterGraph::GetStopPosition(LONGLONG* pStop)
{
    if (!pStop) return E_POINTER;
    CAutoLock lock(&m_lock);
    return StopStopPosition(pStop) ? S_OK : E_NOTIMPL;
}

bool CFilterGraph::SinkPosition(IBaseFilter* sink, REFERENCE_TIME* pos)
{
    if (auto ms = ComPtr<IBaseFilter>(sink).As<IMediaSeeking>())
        if (ms->GetCurrentPosition(pos) == S_OK) return true;
    // A sink that does not tell (a file writer, whose sample times may be byte positions): use the
    // latest sample time seen by the nearest filter upstream.
    ComPtr<IBaseFilter> f(sink);
    for (int hops = 0; f && hops < kUpstreamHops; ++hops) {
        ComPtr<IBaseFilter> next = UpstreamFilter(f.Get());
        if (!next) return false;
        // The search starts with the inputs of the filter feeding the sink, not with the sink's
        // own pin, whose sample times may be byte positions. A filter whose inputs have received
        // nothing is passed over, and the walk goes one filter further up.
        for (auto& p : PinsOf(next.Get())) {
            auto* in = dynamic_cast<CBaseInputPin*>(p.Get());
            if (in && in->IsConnected() && in->HasReceived()) {
                *pos = in->LastReceivedPosition();
                return true;
            }
        }
        f = next;
    }
    return false;
}

HRESULT CFilterGraph::GetCurrentPosition(LONGLONG* pCurrent)
{
    if (!pCurrent) return E_POINTER;
    CAutoLock lock(&m_lock);
    LONGLONG stop = 0;
    const bool haveStop = StopStopPosition(&stop);
    bool complete;
    {
        std::lock_guard lk(m_eventLock);
        complete = m_completeSent;
    }
    // After completion the exact stop position is reported, since the clock runs on and the time
    // of the last sample may fall short of it.
    if (complete && haveStop && m_state != State_Stopped) {
        *pCurrent = stop;
        return S_OK;
    }
    LONGLONG pos = m_startPosition;
    if (!m_clock && m_state != State_Stopped) {
        // No clock: how far the sinks have got.
        bool any = false;
        for (auto& f : Snapshot()) {
            if (!IsRenderer(f.Get())) continue;
            REFERENCE_TIME p = 0;
            // The slowest sink decides: at 4 s and 6 s the answer is 4 s. A sink with nothing to
            // tell is left out, and if none answers the start position stands.
            if (SinkPosition(f.Get(), &p)) {
                pos = any ? std::min(pos, p) : p;
                any = true;
            }
        }
        if (!any) pos = m_startPosition;
    } else {
        pos = m_startPosition + StreamTimeLocked();
    }
    if (haveStop && pos > stop) pos = stop;
    *pCurrent = pos;
    return S_OK;
}

void CFilterGraph::ArmProgressLocked()
{
    // Gathers at the start of a run what GetCurrentPosition would otherwise look up each time: the
    // start and stop positions, the renderers and the pins above them. AddFilter, RemoveFilter,
    // ConnectDirect and Disconnect drop the plan, as it would then describe an old graph.
    auto plan = std::make_shared<ProgressPlan>();
    plan->start = m_startPosition;
    plan->haveStop = StopStopPosition(&plan->stop);
    for (auto& f : Snapshot()) {
        if (!IsRenderer(f.Get())) continue;
        ProgressTap tap;
        // If the loop returns early below, no plan is published, and GetProgressPosition falls
        // back to GetCurrentPosition.
        tap.renderer = dynamic_cast<CBaseRenderer*>(f.Get());
        // Another kind of renderer may answer through its own seeking face: only GetCurrentPosition knows.
        if (!tap.renderer && f.As<IMediaSeeking>()) return;
        plan->filters.push_back(f);
        // The walk SinkPosition makes when the renderer has no position of its own.
        ComPtr<IBaseFilter> at(f);
        for (int hops = 0; at && hops < kUpstreamHops; ++hops) {
            ComPtr<IBaseFilter> next = UpstreamFilter(at.Get());
            if (!next) break;
            std::vector<CBaseInputPin*> pins;
            for (auto& p : PinsOf(next.Get())) {
                auto* in = dynamic_cast<CBaseInputPin*>(p.Get());
                if (!in || !in->IsConnected()) continue;
                pins.push_back(in);
                plan->pins.push_back(p);
            }
            plan->filters.push_back(next);
            tap.hops.push_back(std::move(pins));
            at = next;
        }
        plan->taps.push_back(std::move(tap));
    }
    m_progress.store(std::move(plan));
}

// Follows the rules GetCurrentPosition has for a graph without a clock: the stop position after
// completion, else the slowest sink, capped at the stop position. The two must change together, or
// the reported position could jump when a plan is set or dropped.
HRESULT CFilterGraph::GetProgressPosition(LONGLONG* pCurrent)
{
    if (!pCurrent) return E_POINTER;
    const std::shared_ptr<const ProgressPlan> plan = m_progress.load();
    if (!plan) return GetCurrentPosition(pCurrent);
    if (m_completeSent && plan->haveStop) {
        *pCurrent = plan->stop;
        return S_OK;
    }
    LONGLONG pos = plan->start;
    bool any = false;
    for (const ProgressTap& tap : plan->taps) {
        REFERENCE_TIME p = 0;
        bool got = tap.renderer && tap.renderer->PublishedPosition(&p);
        for (size_t h = 0; !got && h < tap.hops.size(); ++h) {
            for (CBaseInputPin* in : tap.hops[h]) {
                if (!in->HasReceived()) continue;
                p = in->LastReceivedPosition();
                got = true;
                break;
            }
        }
        if (!got) continue;
        pos = any ? std::min(pos, p) : p;
        any = true;
    }
    if (plan->haveStop && pos > plan->stop) pos = plan->stop;
    *pCurrent = pos;
    return S_OK;
}

HRESULT CFilterGraph::ConvertTimeFormat(LONGLONG* pTarget, const GUID* pTargetFormat, LONGLONG Source,
                                        const GUID* pSourceFormat)
{
    if (!pTarget) return E_POINTER;
    // A null format stands for media time on both sides, so two nulls, or one null and
    // TIME_FORMAT_MEDIA_TIME, pass the value through unchanged.
    const GUID target = pTargetFormat ? *pTargetFormat : TIME_FORMAT_MEDIA_TIME;
    const GUID source = pSourceFormat ? *pSourceFormat : TIME_FORMAT_MEDIA_TIME;
    if (target != source) return E_INVALIDARG;
    *pTarget = Source;
    return S_OK;
}

HRESULT CFilterGraph::SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop, DWORD dwStopFlags)
{
    const DWORD curPos = dwCurrentFlags & AM_SEEKING_PositioningBitsMask;
    const DWORD stopPos = dwStopFlags & AM_SEEKING_PositioningBitsMask;
    if ((curPos && !pCurrent) || (stopPos && !pStop)) return E_POINTER;
    CAutoLock lock(&m_lock);

    LONGLONG cur = 0;
    DWORD curFlags = dwCurrentFlags;
    if (curPos == AM_SEEKING_RelativePositioning) {
        LONGLONG now = 0;
        // A relative move is turned into an absolute one here, so that the branches all get the
        // same target: at 5 s a move of -2 s becomes 3 s. The position is read before the graph
        // pauses below, while stream time still follows the clock.
        GetCurrentPosition(&now);
        cur = now + *pCurrent;
        curFlags = (curFlags & ~AM_SEEKING_PositioningBitsMask) | AM_SEEKING_AbsolutePositioning;
    } else if (curPos) {
        cur = *pCurrent;
    }

    // A running graph pauses for the seek and then runs again from stream time 0.
    const FILTER_STATE was = m_state;
    if (was == State_Running) {
        for (auto& f : DownstreamFirst()) f->Pause();
        m_state = State_Paused;
    }

    HRESULT result = E_NOTIMPL;
    bool any = false;
    LONGLONG outCur = cur, outStop = stopPos ? *pStop : 0;
    for (auto& b : SeekingBranches()) {
        LONGLONG c = cur, s = stopPos ? *pStop : 0;
        HRESULT hr = b->SetPositions(curPos ? &c : nullptr, curFlags, stopPos ? &s : nullptr, dwStopFlags);
        if (SUCCEEDED(hr)) {
            // The first branch to accept supplies the result code and the positions returned to
            // the caller. A failure counts only while no branch has accepted.
            if (!any) {
                outCur = c;
                outStop = s;
                result = hr;
            }
            any = true;
        } else if (!any && result == E_NOTIMPL) {
            result = hr;
        }
    }
    if (any) {
        // The position is the one sought, not where the seeking filter snapped to (the start of a
        // frame it rounds its own way): a caller that seeks to the middle of a frame and counts frames
        // from the position must find that frame again.
        if (curPos) m_startPosition = cur;
        if (curPos && (dwCurrentFlags & AM_SEEKING_ReturnTime)) *pCurrent = outCur;
        if (stopPos && (dwStopFlags & AM_SEEKING_ReturnTime)) *pStop = outStop;
        if (curPos) {
            // The new m_startPosition already contains the whole offset, so stream time has to
            // start over at 0; otherwise the old time would be added on top.
            m_pausedStreamTime = 0;
            // A graph that is already streaming will reach the end again, so every renderer is
            // expected to finish once more. A stopped graph needs nothing here, because
            // PauseLocked arms completion at the next start.
            if (was != State_Stopped) {
                std::lock_guard lk(m_eventLock);
                m_pending = m_renderers;
                m_completeSent = false;
            }
        }
    }
    // Runs again whether or not a branch took the seek, because the filters were paused above.
    // RunLocked returns at once for State_Running, so the state has to say paused for the filters
    // to get a new start time.
    if (was == State_Running) {
        m_state = State_Paused;
        RunLocked();
    }
    return result;
}

HRESULT CFilterGraph::GetPositions(LONGLONG* pCurrent, LONGLONG* pStop)
{
    CAutoLock lock(&m_lock);
    if (pCurrent) GetCurrentPosition(pCurrent);
    if (pStop && !StopStopPosition(pStop)) return E_NOTIMPL;
    return S_OK;
}

HRESULT CFilterGraph::GetAvailable(LONGLONG* pEarliest, LONGLONG* pLatest)
{
    CAutoLock lock(&m_lock);
    for (auto& b : SeekingBranches())
        if (SUCCEEDED(b->GetAvailable(pEarliest, pLatest))) return S_OK;
    return E_NOTIMPL;
}

HRESULT CFilterGraph::SetRate(double dRate)
{
    CAutoLock lock(&m_lock);
    HRESULT result = E_NOTIMPL;
    for (auto& b : SeekingBranches()) {
        HRESULT hr = b->SetRate(dRate);
        // One branch that accepts is enough for S_OK; an error is returned only if none does.
        if (SUCCEEDED(hr)) result = S_OK;
        else if (result == E_NOTIMPL) result = hr;
    }
    return result;
}

HRESULT CFilterGraph::GetRate(double* pdRate)
{
    if (!pdRate) return E_POINTER;
    CAutoLock lock(&m_lock);
    for (auto& b : SeekingBranches())
        if (SUCCEEDED(b->GetRate(pdRate))) return S_OK;
    *pdRate = 1.0;
    return S_OK;
}

// ---- Events ------------------------------------------------------------------------------------

void CFilterGraph::QueueLocked(long code, LONG_PTR p1, LONG_PTR p2)
{
    // Needs m_eventLock. The posted message carries only the instance value, not the event, so the
    // window has to fetch the event with GetEvent.
    m_events.push_back({code, p1, p2});
    m_eventCv.notify_all();
    if (m_notifyWnd) PostMessage(m_notifyWnd, UINT(m_notifyMsg), 0, m_notifyInstance);
}

HRESULT CFilterGraph::Notify(long code, LONG_PTR p1, LONG_PTR p2)
{
    std::lock_guard lk(m_eventLock);
    // With the default for EC_COMPLETE cancelled, each renderer's own event goes straight to the
    // queue, without gathering.
    const bool handled = !m_cancelled.count(code);
    if (code == EC_COMPLETE && handled) {
        auto* from = reinterpret_cast<IBaseFilter*>(p2);
        if (std::find(m_renderers.begin(), m_renderers.end(), from) != m_renderers.end()) {
            // One renderer finished: report completion once all of them have.
            auto it = std::find(m_pending.begin(), m_pending.end(), from);
            if (it == m_pending.end()) return S_OK;
            // With two renderers the first report only shortens m_pending; the second empties it
            // and queues a single EC_COMPLETE with p2 set to 0. A repeated report from the same
            // renderer was dropped above.
            m_pending.erase(it);
            if (m_pending.empty() && !m_completeSent) {
                m_completeSent = true;
                QueueLocked(EC_COMPLETE, p1, 0);
            }
            return S_OK;
        }
        // Sent by the application (or a filter that is not one of the renderers): passed on as is.
    }
    if (handled && (code == EC_DISPLAY_CHANGED || code == EC_REPAINT || code == EC_CLOCK_CHANGED ||
                    code == EC_ACTIVATE || code == EC_NEED_RESTART || code == EC_WINDOW_DESTROYED ||
                    code == EC_STARVATION))
        return S_OK; // handled by the graph: nothing to do on this platform
    QueueLocked(code, p1, p2);
    return S_OK;
}

HRESULT CFilterGraph::GetEvent(long* lEventCode, LONG_PTR* lParam1, LONG_PTR* lParam2, long msTimeout)
{
    if (!lEventCode || !lParam1 || !lParam2) return E_POINTER;
    std::unique_lock lk(m_eventLock);
    auto ready = [&] { return !m_events.empty(); };
    // A negative timeout waits without limit and zero only looks. The predicate keeps a wake-up
    // without an event from ending the wait early.
    if (msTimeout < 0) m_eventCv.wait(lk, ready);
    else if (msTimeout > 0) m_eventCv.wait_for(lk, std::chrono::milliseconds(msTimeout), ready);
    if (m_events.empty()) {
        *lEventCode = 0;
        *lParam1 = *lParam2 = 0;
        return E_ABORT;
    }
    const GraphEvent e = m_events.front();
    m_events.pop_front();
    *lEventCode = e.code;
    *lParam1 = e.p1;
    *lParam2 = e.p2;
    return S_OK;
}

HRESULT CFilterGraph::CancelDefaultHandling(long lEvCode)
{
    // The same codes that Notify treats specially; a code added there has to be listed here too,
    // or it cannot be cancelled.
    static const long withDefault[] = {EC_COMPLETE,    EC_DISPLAY_CHANGED, EC_REPAINT,   EC_CLOCK_CHANGED,
                                       EC_ACTIVATE,    EC_NEED_RESTART,    EC_STARVATION, EC_WINDOW_DESTROYED};
    if (std::find(std::begin(withDefault), std::end(withDefault), lEvCode) == std::end(withDefault)) return S_FALSE;
    std::lock_guard lk(m_eventLock);
    m_cancelled.insert(lEvCode);
    return S_OK;
}

HRESULT CFilterGraph::RestoreDefaultHandling(long lEvCode)
{
    std::lock_guard lk(m_eventLock);
    return m_cancelled.erase(lEvCode) ? S_OK : S_FALSE;
}

HRESULT CFilterGraph::FreeEventParams(long, LONG_PTR, LONG_PTR)
{
    // Event parameters are plain values here; nothing is held for the receiver.
    return S_OK;
}

HRESULT CFilterGraph::SetNotifyWindow(OAHWND hwnd, long lMsg, LONG_PTR lInstanceData)
{
    std::lock_guard lk(m_eventLock);
    m_notifyWnd = hwnd;
    m_notifyMsg = lMsg;
    m_notifyInstance = lInstanceData;
    // Events queued before the window was set still get their message.
    if (hwnd && !m_events.empty()) PostMessage(hwnd, UINT(lMsg), 0, lInstanceData);
    return S_OK;
}

} // namespace

HRESULT CreateFilterGraph(ComPtr<IGraphBuilder>* ppGraph)
{
    if (!ppGraph) return E_POINTER;
    *ppGraph = ComPtr<IGraphBuilder>(new CFilterGraph());
    return S_OK;
}

HRESULT GetGraphProgressPosition(IGraphBuilder* graph, LONGLONG* position)
{
    if (!position) return E_POINTER;
    // Another implementation of IGraphBuilder has no progress plan, so its ordinary seeking
    // interface is asked.
    if (auto* g = dynamic_cast<CFilterGraph*>(graph)) return g->GetProgressPosition(position);
    auto seeking = ComPtr<IGraphBuilder>(graph).As<IMediaSeeking>();
    return seeking ? seeking->GetCurrentPosition(position) : E_NOINTERFACE;
}

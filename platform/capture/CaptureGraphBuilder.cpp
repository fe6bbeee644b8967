// The capture graph builder: finds a source's output by pin category and major type and connects it
// through an optional intermediate filter into a sink, or renders it onwards.
#include "platform/capture/CaptureInterfaces.h"

namespace {

// Tells whether the pin carries the major type. A connected pin is judged by its connection's type
// alone, since that is what flows; only when there is no such type are the offered types walked
// until one matches.
bool PinOffersMajor(IPin* pin, const GUID& major)
{
    AM_MEDIA_TYPE mt;
    if (SUCCEEDED(pin->ConnectionMediaType(&mt))) {
        const bool match = mt.majortype == major;
        // mt lives on the stack, so only what it owns is freed here; the enumerated types below
        // are allocated whole and need DeleteMediaType.
        FreeMediaType(mt);
        return match;
    }
    ComPtr<IEnumMediaTypes> e;
    if (FAILED(pin->EnumMediaTypes(&e)) || !e) return false;
    AM_MEDIA_TYPE* p = nullptr;
    ULONG got = 0;
    bool found = false;
    while (!found && e->Next(1, &p, &got) == S_OK && got == 1) {
        found = p->majortype == major;
        DeleteMediaType(p);
    }
    return found;
}

// A pin without IPinCategory belongs to no category, so a search that names one skips it.
bool PinInCategory(IPin* pin, const GUID& category)
{
    auto cat = ComPtr<IPin>(pin).As<IPinCategory>();
    GUID g{};
    return cat && SUCCEEDED(cat->GetCategory(&g)) && g == category;
}

bool PinIsConnected(IPin* pin)
{
    ComPtr<IPin> peer;
    return pin->ConnectedTo(&peer) == S_OK;
}

// The num-th pin of the direction, category and major type (null: any), optionally unconnected only.
HRESULT FindFilterPin(IBaseFilter* filter, PIN_DIRECTION dir, const GUID* category, const GUID* type,
                      bool unconnected, int num, ComPtr<IPin>* out)
{
    // The tests run in order and a pin failing one is passed over without touching num, so num
    // counts matching pins rather than pins of the filter. With num 1 the first match lowers it to
    // 0 and is skipped, and the second is returned. Running out of pins gives E_FAIL.
    ComPtr<IEnumPins> pins;
    HRESULT hr = filter->EnumPins(&pins);
    if (FAILED(hr)) return hr;
    ComPtr<IPin> pin;
    ULONG got = 0;
    while (pins->Next(1, &pin, &got) == S_OK && got == 1) {
        PIN_DIRECTION d;
        if (FAILED(pin->QueryDirection(&d)) || d != dir) continue;
        if (category && !PinInCategory(pin.Get(), *category)) continue;
        if (type && !PinOffersMajor(pin.Get(), *type)) continue;
        if (unconnected && PinIsConnected(pin.Get())) continue;
        if (num-- > 0) continue;
        *out = pin;
        return S_OK;
    }
    return E_FAIL;
}

class CCaptureGraphBuilder : public CRefCounted, public ICaptureGraphBuilder2 {
public:
    HRESULT SetFiltergraph(IGraphBuilder* pfg) override
    {
        if (!pfg) return E_POINTER;
        // The graph can be set once; a second call is refused, so later connections cannot land in
        // a different graph from earlier ones.
        if (m_graph) return E_UNEXPECTED;
        m_graph = pfg;
        return S_OK;
    }
    HRESULT GetFiltergraph(ComPtr<IGraphBuilder>* ppfg) override
    {
        if (!ppfg) return E_POINTER;
        *ppfg = m_graph;
        // Without a graph the caller's pointer is still written, as null, along with the error.
        return m_graph ? S_OK : E_UNEXPECTED;
    }

    HRESULT FindPin(IUnknown* pSource, PIN_DIRECTION dir, const GUID* pCategory, const GUID* pType, BOOL fUnconnected,
                    int num, ComPtr<IPin>* ppPin) override
    {
        if (!pSource || !ppPin) return E_POINTER;
        auto filter = ComPtr<IUnknown>(pSource).As<IBaseFilter>();
        if (!filter) return E_NOINTERFACE;
        return FindFilterPin(filter.Get(), dir, pCategory, pType, fUnconnected, num, ppPin);
    }

    HRESULT RenderStream(const GUID* pCategory, const GUID* pType, IUnknown* pSource, IBaseFilter* pIntermediate,
                         IBaseFilter* pSink) override
    {
        if (!m_graph) return E_UNEXPECTED;
        if (!pSource) return E_POINTER;
        // The source may be a pin or a filter. A pin is taken as it stands, without checking
        // category or type; a filter is searched for its first unconnected output that matches
        // both.
        ComPtr<IPin> out = ComPtr<IUnknown>(pSource).As<IPin>();
        if (!out) {
            auto filter = ComPtr<IUnknown>(pSource).As<IBaseFilter>();
            if (!filter) return E_NOINTERFACE;
            HRESULT hr = FindFilterPin(filter.Get(), PINDIR_OUTPUT, pCategory, pType, true, 0, &out);
            if (FAILED(hr)) return hr;
        }
        if (pIntermediate) {
            ComPtr<IPin> in;
            HRESULT hr = FindFilterPin(pIntermediate, PINDIR_INPUT, nullptr, nullptr, true, 0, &in);
            if (SUCCEEDED(hr)) hr = m_graph->Connect(out.Get(), in.Get());
            if (FAILED(hr)) return hr;
            // The intermediate's output of the same major type where it has several.
            ComPtr<IPin> next;
            // Prefers an output of the requested major type and falls back to any unconnected one,
            // as the intermediate may turn the stream into another type. With no output left the
            // chain ends in the intermediate: that is success without a sink, but E_FAIL when a
            // sink still waits for data.
            if (FAILED(FindFilterPin(pIntermediate, PINDIR_OUTPUT, nullptr, pType, true, 0, &next)) &&
                FAILED(FindFilterPin(pIntermediate, PINDIR_OUTPUT, nullptr, nullptr, true, 0, &next)))
                return pSink ? E_FAIL : S_OK;
            out = next;
        }
        if (pSink) {
            ComPtr<IPin> in;
            HRESULT hr = FindFilterPin(pSink, PINDIR_INPUT, nullptr, nullptr, true, 0, &in);
            if (FAILED(hr)) return hr;
            return m_graph->Connect(out.Get(), in.Get());
        }
        // With no sink given, the graph itself picks the filters that complete the stream from
        // this pin.
        return m_graph->Render(out.Get());
    }

private:
    ComPtr<IGraphBuilder> m_graph;
};

} // namespace

HRESULT CreateCaptureGraphBuilder(ComPtr<ICaptureGraphBuilder2>* ppBuilder)
{
    if (!ppBuilder) return E_POINTER;
    *ppBuilder = ComPtr<ICaptureGraphBuilder2>(new CCaptureGraphBuilder);
    return S_OK;
}

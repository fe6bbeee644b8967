/*
 * Finds pins by walking a filter's enumerator one pin at a time, and joins filters through the
 * pins found. The searches test direction first, then either the answer of ConnectedTo or the
 * first media type a pin offers. The connecting functions build on FindUnconnectedPin: the filter
 * variants pick the source's output and pass it to the pin variants, which pick the input and
 * leave the joining to the graph. Nothing is kept between calls, so each search starts again at
 * the first pin and sees the connections made since.
 */
#include "foundation/PinHelpers.h"

namespace {

PIN_DIRECTION DirectionOf(IPin* pin)
{
    // The result of QueryDirection is not looked at: a pin that fails to answer counts as an
    // input.
    PIN_DIRECTION d = PINDIR_INPUT;
    pin->QueryDirection(&d);
    return d;
}

// Reads the first type the pin offers: S_OK with *mt, S_FALSE when it offers none, or the error.
HRESULT FirstType(IPin* pin, AM_MEDIA_TYPE** mt)
{
    *mt = nullptr;
    ComPtr<IEnumMediaTypes> e;
    HRESULT hr = pin->EnumMediaTypes(&e);
    if (FAILED(hr)) return hr;
    // Success without an enumerator becomes a failure, so the call below has an object to work on.
    if (!e) return E_FAIL;
    ULONG got = 0;
    hr = e->Next(1, mt, &got);
    if (FAILED(hr)) return hr;
    // S_FALSE passes SUCCEEDED, so callers test for it by itself before they read the type.
    return got == 1 && *mt ? S_OK : S_FALSE;
}

} // namespace

HRESULT FindUnconnectedPin(IBaseFilter* filter, PIN_DIRECTION direction, ComPtr<IPin>* pin)
{
    if (!pin) return E_POINTER;
    *pin = nullptr;
    if (!filter) return E_POINTER;
    ComPtr<IEnumPins> e;
    HRESULT hr = filter->EnumPins(&e);
    if (FAILED(hr)) return hr;
    if (!e) return E_FAIL;
    ComPtr<IPin> p;
    ULONG got = 0;
    // Next answers S_FALSE once fewer pins are left than asked for, which ends the walk.
    while (e->Next(1, &p, &got) == S_OK && got == 1 && p) {
        if (DirectionOf(p.Get()) == direction) {
            ComPtr<IPin> peer;
            hr = p->ConnectedTo(&peer);
            // Only this code marks a free pin. Success means the pin is taken and the walk goes
            // on; another failure ends the search with that code.
            if (hr == VFW_E_NOT_CONNECTED) {
                *pin = p;
                return S_OK;
            }
            if (FAILED(hr)) return hr;
        }
        p = nullptr;
    }
    return E_FAIL;
}

// A null pin, and any failure of ConnectedTo, count as not connected. The peer is fetched only for
// the answer and let go on return.
bool IsPinConnected(IPin* pin)
{
    if (!pin) return false;
    ComPtr<IPin> peer;
    return SUCCEEDED(pin->ConnectedTo(&peer));
}

// The reverse test of FindUnconnectedPin: a peer makes the pin the result, and VFW_E_NOT_CONNECTED
// moves on to the next pin.
HRESULT GetConnectedInputPin(IBaseFilter* filter, ComPtr<IPin>* pin)
{
    if (!filter || !pin) return E_POINTER;
    ComPtr<IEnumPins> e;
    HRESULT hr = filter->EnumPins(&e);
    if (FAILED(hr)) return hr;
    if (!e) return E_FAIL;
    ComPtr<IPin> p;
    ULONG got = 0;
    while (e->Next(1, &p, &got) == S_OK && got == 1 && p) {
        if (DirectionOf(p.Get()) == PINDIR_INPUT) {
            ComPtr<IPin> peer;
            hr = p->ConnectedTo(&peer);
            if (SUCCEEDED(hr)) {
                *pin = p;
                return S_OK;
            }
            if (hr != VFW_E_NOT_CONNECTED) return hr;
        }
        p = nullptr;
    }
    return E_FAIL;
}

HRESULT FindOutputPinByMajorType(IBaseFilter* filter, const GUID& majorType, ComPtr<IPin>* pin)
{
    if (!filter || !pin) return E_POINTER;
    ComPtr<IEnumPins> e;
    HRESULT hr = filter->EnumPins(&e);
    if (FAILED(hr)) return hr;
    if (!e) return E_FAIL;
    ComPtr<IPin> p;
    ULONG got = 0;
    while (e->Next(1, &p, &got) == S_OK && got == 1 && p) {
        if (DirectionOf(p.Get()) == PINDIR_OUTPUT) {
            AM_MEDIA_TYPE* mt = nullptr;
            hr = FirstType(p.Get(), &mt);
            if (FAILED(hr)) return hr;
            if (hr == S_FALSE) return VFW_E_NOT_FOUND;
            // The comparison is kept in a bool because the type is freed before the result is
            // used.
            const bool match = mt->majortype == majorType;
            DeleteMediaType(mt);
            if (match) {
                *pin = p;
                return S_OK;
            }
        }
        p = nullptr;
    }
    return E_FAIL;
}

HRESULT FindVideoAudioOutputPins(IBaseFilter* filter, ComPtr<IPin>* videoPin, ComPtr<IPin>* audioPin,
                                 GUID* videoSubtype, GUID* audioSubtype)
{
    if (!filter || !videoPin || !audioPin) return E_POINTER;
    ComPtr<IEnumPins> e;
    HRESULT hr = filter->EnumPins(&e);
    if (FAILED(hr)) return hr;
    if (!e) return E_FAIL;
    ComPtr<IPin> video, audio, p;
    GUID vsub = GUID_NULL, asub = GUID_NULL;
    ULONG got = 0;
    // Stops as soon as both roles are filled: with outputs video, audio, video, the third pin is
    // not looked at.
    while ((!video || !audio) && e->Next(1, &p, &got) == S_OK && got == 1 && p) {
        if (DirectionOf(p.Get()) == PINDIR_OUTPUT) {
            AM_MEDIA_TYPE* mt = nullptr;
            hr = FirstType(p.Get(), &mt);
            if (FAILED(hr)) return hr; // the kept pins go with their smart references
            if (hr == S_FALSE) return VFW_E_NOT_FOUND;
            // The first pin of a role wins; a later one of the same major type is passed over.
            if (mt->majortype == MEDIATYPE_Video && !video) {
                video = p;
                vsub = mt->subtype;
            } else if (mt->majortype == MEDIATYPE_Audio && !audio) {
                audio = p;
                asub = mt->subtype;
            }
            DeleteMediaType(mt);
        }
        p = nullptr;
    }
    // One role is enough. The results are written only past this point, so an error during the
    // walk leaves them as they were.
    if (!video && !audio) return E_FAIL;
    *videoPin = video;
    *audioPin = audio;
    if (videoSubtype) *videoSubtype = vsub;
    if (audioSubtype) *audioSubtype = asub;
    return S_OK;
}

HRESULT GetFirstMediaType(AM_MEDIA_TYPE** mediaType, IPin* pin)
{
    if (!mediaType || !pin) return E_POINTER;
    *mediaType = nullptr;
    AM_MEDIA_TYPE* mt = nullptr;
    HRESULT hr = FirstType(pin, &mt);
    if (FAILED(hr)) return hr;
    // Turned into a failure code here, so that a caller testing FAILED does not go on to read an
    // empty type.
    if (hr == S_FALSE) return VFW_E_NOT_FOUND;
    *mediaType = mt;
    return S_OK;
}

HRESULT ConnectPinToFilter(IGraphBuilder* graph, IPin* output, IBaseFilter* filter)
{
    if (!graph || !output || !filter) return E_POINTER;
    ComPtr<IPin> in;
    HRESULT hr = FindUnconnectedPin(filter, PINDIR_INPUT, &in);
    if (FAILED(hr)) return hr;
    // Connect may put further filters between the two pins, which is why this variant needs the
    // graph builder interface.
    return graph->Connect(output, in.Get());
}

// Only free pins are considered, so a second call with the same source goes on to its next
// unconnected output.
HRESULT ConnectFilters(IGraphBuilder* graph, IBaseFilter* source, IBaseFilter* destination)
{
    if (!graph || !source || !destination) return E_POINTER;
    ComPtr<IPin> out;
    HRESULT hr = FindUnconnectedPin(source, PINDIR_OUTPUT, &out);
    if (FAILED(hr)) return hr;
    return ConnectPinToFilter(graph, out.Get(), destination);
}

HRESULT ConnectPinToFilterDirect(IFilterGraph* graph, IPin* output, IBaseFilter* filter,
                                 const AM_MEDIA_TYPE* mediaType)
{
    if (!graph || !output || !filter) return E_POINTER;
    ComPtr<IPin> in;
    HRESULT hr = FindUnconnectedPin(filter, PINDIR_INPUT, &in);
    if (FAILED(hr)) return hr;
    return graph->ConnectDirect(output, in.Get(), mediaType);
}

HRESULT ConnectFiltersDirect(IFilterGraph* graph, IBaseFilter* source, IBaseFilter* destination)
{
    if (!graph || !source || !destination) return E_POINTER;
    ComPtr<IPin> out;
    HRESULT hr = FindUnconnectedPin(source, PINDIR_OUTPUT, &out);
    if (FAILED(hr)) return hr;
    return ConnectPinToFilterDirect(graph, out.Get(), destination, nullptr);
}

#pragma once
// Pin and filter connection helpers shared by every graph builder.
#include "platform/graph/GraphInterfaces.h"

// The first pin of the direction whose ConnectedTo answers VFW_E_NOT_CONNECTED; E_FAIL when none.
// The out pin is empty unless S_OK.
HRESULT FindUnconnectedPin(IBaseFilter* filter, PIN_DIRECTION direction, ComPtr<IPin>* pin);

// A connection refused for its types (VFW_E_CANNOT_CONNECT, VFW_E_NO_ACCEPTABLE_TYPES), as opposed to a
// failure of the graph or a filter.
inline bool IsConnectionCode(HRESULT hr) { return hr == VFW_E_CANNOT_CONNECT || hr == VFW_E_NO_ACCEPTABLE_TYPES; }

// True when the pin is connected.
bool IsPinConnected(IPin* pin);
// The filter's own first connected input pin; E_FAIL when none is connected.
HRESULT GetConnectedInputPin(IBaseFilter* filter, ComPtr<IPin>* pin);
// The first output pin whose first offered type has the major type; VFW_E_NOT_FOUND as soon as an
// output pin offers no type; E_FAIL when none matches.
HRESULT FindOutputPinByMajorType(IBaseFilter* filter, const GUID& majorType, ComPtr<IPin>* pin);
// The first video and the first audio output pin (either may be empty); E_FAIL, outputs untouched, when
// neither exists. Subtypes are GUID_NULL for a role not found.
HRESULT FindVideoAudioOutputPins(IBaseFilter* filter, ComPtr<IPin>* videoPin, ComPtr<IPin>* audioPin,
                                 GUID* videoSubtype = nullptr, GUID* audioSubtype = nullptr);
// The first type the pin enumerates (free it with DeleteMediaType); VFW_E_NOT_FOUND when it offers none.
HRESULT GetFirstMediaType(AM_MEDIA_TYPE** mediaType, IPin* pin);

// Intelligent connection from the output pin to the filter's first unconnected input pin.
HRESULT ConnectPinToFilter(IGraphBuilder* graph, IPin* output, IBaseFilter* filter);
// The source's first unconnected output pin, then ConnectPinToFilter.
HRESULT ConnectFilters(IGraphBuilder* graph, IBaseFilter* source, IBaseFilter* destination);
// Direct connection (no inserted filters) with the given type, or the pins' own agreement without one.
HRESULT ConnectPinToFilterDirect(IFilterGraph* graph, IPin* output, IBaseFilter* filter,
                                 const AM_MEDIA_TYPE* mediaType);
HRESULT ConnectFiltersDirect(IFilterGraph* graph, IBaseFilter* source, IBaseFilter* destination);

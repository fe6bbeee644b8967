#include "foundation/PlayerGraph.h"

#include "foundation/CodecUtils.h"
#include "foundation/PinHelpers.h"
#include "platform/codecs/CodecIds.h"
#include "platform/codecs/VideoDecoderFilter.h"
#include "platform/graph/FilterCatalogue.h"
#include "platform/graph/FilterGraph.h"

int64_t CPlayerGraph::ShownFrame()
{
    int64_t at = 0;
    if (GetCurrentFrame(&at) != S_OK) at = 0;
    return at;
}

HRESULT CPlayerGraph::CueFrame(int64_t position)
{
    SeekToFrame(position);
    return Pause();
}

HRESULT CPlayerGraph::ReconnectAndShowAgain(int64_t* position)
{
    const int64_t at = ShownFrame();
    if (position) *position = at;
    const HRESULT hr = ReconnectRenderer();
    return SUCCEEDED(hr) ? CueFrame(at) : hr;
}

HRESULT CPlayerGraph::CreateGraph(ComPtr<IGraphBuilder>* graph, ComPtr<IMediaControl>* control,
                                  ComPtr<IMediaEventEx>* events, ComPtr<IMediaSeeking>* seeking,
                                  const QString& seekingText)
{
    HRESULT hr = CreateFilterGraph(graph);
    if (FAILED(hr) || !*graph)
        return Fail(FAILED(hr) ? hr : E_FAIL, QStringLiteral("Could not create the Filter Graph Manager"));
    *control = graph->As<IMediaControl>();
    if (!*control) return Fail(E_NOINTERFACE, QStringLiteral("Could not create the Media Control object"));
    *events = graph->As<IMediaEventEx>();
    if (!*events) return Fail(E_NOINTERFACE, QStringLiteral("Could not create the Media Event object"));
    *seeking = graph->As<IMediaSeeking>();
    if (!*seeking) return Fail(E_NOINTERFACE, seekingText);
    return S_OK;
}

HRESULT CPlayerGraph::SendEventsToWindow(IMediaEventEx* events)
{
    const HRESULT hr = events->SetNotifyWindow(m_notifyWindow, long(m_notifyMessage), 0);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not set notify hwnd"));
    return events->CancelDefaultHandling(EC_DISPLAY_CHANGED);
}

HRESULT CPlayerGraph::ReconnectMetaRenderer(IGraphBuilder* graph, IBaseFilter* metaRenderer)
{
    ComPtr<IPin> input;
    HRESULT hr = metaRenderer ? GetConnectedInputPin(metaRenderer, &input) : E_FAIL;
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Failed to get input of meta renderer"));
    hr = graph->Reconnect(input.Get());
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Failed to reconnect meta renderer"));
    return hr;
}

HRESULT CPlayerGraph::DetachVideoRenderer(IGraphBuilder* graph, IBaseFilter* renderer, ComPtr<IPin>* rendererInput,
                                          ComPtr<IPin>* upstream)
{
    HRESULT hr = *rendererInput ? (*rendererInput)->ConnectedTo(upstream) : E_FAIL;
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Failed to get pre-input of video renderer"));
    hr = graph->Disconnect(upstream->Get());
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Failed to disconnect renderer - 1"));
    hr = graph->Disconnect(rendererInput->Get());
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Failed to disconnect renderer - 2"));
    *rendererInput = nullptr;
    hr = graph->RemoveFilter(renderer);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Failed to remove renderer"));
    return S_OK;
}

HRESULT CPlayerGraph::AttachVideoRenderer(IGraphBuilder* graph, IPin* upstream, IBaseFilter* renderer,
                                          ComPtr<IPin>* rendererInput, const QString& connectText)
{
    HRESULT hr = ConnectPinToFilterDirect(graph, upstream, renderer, nullptr);
    if (FAILED(hr)) return Fail(hr, connectText);
    hr = upstream->ConnectedTo(rendererInput);
    if (FAILED(hr)) {
        *rendererInput = nullptr;
        return Fail(hr, QStringLiteral("Could not get renderer pin"));
    }
    return S_OK;
}

HRESULT CPlayerGraph::RenewOwnDecoder(IGraphBuilder* graph, REFCLSID clsid, const QString& name, int setup,
                                      ComPtr<IBaseFilter>* decoder, ComPtr<IPin>* decoderOutput, ComPtr<IPin>* upstream)
{
    ComPtr<IPin> decoderIn, feed;
    HRESULT hr = GetConnectedInputPin(decoder->Get(), &decoderIn);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Failed to get intel in - 1"));
    hr = decoderIn->ConnectedTo(&feed);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Failed to get intel in - 2"));
    hr = graph->Disconnect(feed.Get());
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Failed to disconnect intel - 1"));
    hr = graph->Disconnect(decoderIn.Get());
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Failed to disconnect intel - 2"));
    hr = graph->RemoveFilter(decoder->Get());
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Failed to disconnect intel - 3"));
    decoderIn = nullptr;
    *upstream = nullptr;
    *decoderOutput = nullptr;
    *decoder = nullptr;
    hr = CreateOwnCodecFilter(clsid, *decoder);
    if (FAILED(hr) || !*decoder) return Fail(FAILED(hr) ? hr : E_FAIL, QStringLiteral("Failed to recreate intel - 1"));
    if (setup & kDecoderFewThreads) vokt::codecs::UseFewDecoderThreads(decoder->Get());
    if (setup & kDecoderCueAtOnce) vokt::codecs::CueDecoderAtOnce(decoder->Get());
    hr = graph->AddFilter(decoder->Get(), name);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Failed to recreate intel - 2"));
    hr = ConnectPinToFilterDirect(graph, feed.Get(), decoder->Get(), nullptr);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not reconnect intel - 1"));
    hr = FindUnconnectedPin(decoder->Get(), PINDIR_OUTPUT, decoderOutput);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not reconnect intel - 2"));
    *upstream = *decoderOutput;
    return S_OK;
}

HRESULT CPlayerGraph::ConnectPanelRenderer(IGraphBuilder* graph, IBaseFilter* panelFilter, IBaseFilter* renderer,
                                           const QString& connectText)
{
    ComPtr<IBaseFilter> csc;
    HRESULT hr = CoCreateInstance(CLSID_Colour, csc);
    if (FAILED(hr) || !csc) return Fail(FAILED(hr) ? hr : E_FAIL, QStringLiteral("Could not create Color Space Converter"));
    hr = graph->AddFilter(csc.Get(), QStringLiteral("Color Space Converter"));
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not add Color Space Converter"));
    ComPtr<IPin> cscIn;
    hr = FindUnconnectedPin(csc.Get(), PINDIR_INPUT, &cscIn);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not get Color Space Converter input"));
    hr = ConnectFilters(graph, panelFilter, renderer);
    if (FAILED(hr)) return Fail(hr, connectText);
    if (!IsPinConnected(cscIn.Get())) graph->RemoveFilter(csc.Get());
    return S_OK;
}

/*
 * Creates one MPEG-2 decoder, feeds it from the demultiplexer's video pin and links it to the
 * layer, through a colour converter if the direct link is refused. The steps run in the order
 * AddAndConnect, ConnectToLayer, CheckConnected: the first fills the decoder and output pin that
 * the later ones use unchecked. A reported failure goes through m_fail, whose return value becomes
 * the method's result.
 */
#include "foundation/Mpeg2DecoderStage.h"

#include <new>

#include "foundation/CodecUtils.h"
#include "foundation/CpuFeatures.h"
#include "foundation/PinHelpers.h"
#include "foundation/YUY2toRGB.h"
#include "platform/codecs/CodecIds.h"
#include "platform/graph/FilterCatalogue.h"

// The graph is kept as a plain pointer, so it must outlive this stage. The two-argument arg()
// fills both places in one pass, so a "%2" inside a decoder's name stays as it is.
CMpeg2DecoderStage::CMpeg2DecoderStage(IGraphBuilder* graph, FailFn fail, const Mpeg2DecoderTexts& texts,
                                       const QString& name, REFCLSID clsid)
    : m_graph(graph), m_fail(std::move(fail)), m_texts(texts), m_name(name), m_clsid(clsid),
      m_nameGuid(QStringLiteral("\r\n\r\nName:\t%1\r\nGUID:\t%2").arg(name, clsid.ToString()))
{
}

HRESULT CMpeg2DecoderStage::Create()
{
    HRESULT hr;
    if (m_clsid == CLSID_OwnMpeg2Decoder) {
        hr = CreateOwnCodecFilter(m_clsid, m_decoder);
        if (FAILED(hr) || !m_decoder)
            return m_fail(FAILED(hr) ? hr : E_FAIL,
                          QStringLiteral("Failed to load Intel QuickSync video decoder. Try reinstalling VOKT Pro."));
    } else {
        hr = CoCreateInstance(m_clsid, m_decoder);
        if (m_texts.retryUnregistered && hr == REGDB_E_CLASSNOTREG) hr = CoCreateInstance(m_clsid, m_decoder);
        // A success code with a null pointer is turned into E_FAIL; passed on as it is, it would
        // read as success to AddAndConnect, which tests only FAILED.
        if (FAILED(hr) || !m_decoder)
            return m_fail(FAILED(hr) ? hr : E_FAIL,
                          QStringLiteral("Could not load the third-party MPEG-2 video decoder::\r\n\r\nName:\t%1\r\n"
                                         "GUID:\t%2\r\n\r\nThe decoder's registration with Windows seems to be "
                                         "damaged. If this problem persists, please try uninstalling and then "
                                         "reinstalling the decoder. If that does not work then you may have to "
                                         "reinstall Windows to fix its registration mechanism.")
                              .arg(m_name, m_clsid.ToString()));
    }
    hr = m_graph->AddFilter(m_decoder.Get(), QStringLiteral("MPEG Decoder Filter"));
    if (FAILED(hr)) return m_fail(hr, m_texts.add);
    return S_OK;
}

HRESULT CMpeg2DecoderStage::AddAndConnect(IPin* videoPin)
{
    HRESULT hr = Create();
    if (FAILED(hr)) return hr;
    // Only a probe, which gives a missing input its own failure text: the pin found is dropped
    // again, and the connection below is given the filter, not this pin.
    if (!m_texts.findInput.isEmpty()) {
        ComPtr<IPin> input;
        hr = FindUnconnectedPin(m_decoder.Get(), PINDIR_INPUT, &input);
        if (FAILED(hr)) return m_fail(hr, m_texts.findInput + m_nameGuid);
    }
    hr = ConnectPinToFilterDirect(m_graph, videoPin, m_decoder.Get(), nullptr);
    if (FAILED(hr)) return m_fail(hr, m_texts.connectInput + m_nameGuid);
    // Taken while the output is still free, as the search sees unconnected pins only;
    // CheckConnected later asks this same pin for its peer.
    hr = FindUnconnectedPin(m_decoder.Get(), PINDIR_OUTPUT, &m_output);
    if (FAILED(hr)) return m_fail(hr, m_texts.findOutput + m_nameGuid);
    return S_OK;
}

HRESULT CMpeg2DecoderStage::ConnectToLayer(IBaseFilter* layer)
{
    IBaseFilter* decoder = m_decoder.Get();
    HRESULT hr = ConnectFiltersDirect(m_graph, decoder, layer);
    // Success leaves here too; only a connection code leads on to the converter.
    if (!IsConnectionCode(hr)) return S_OK; // any other failure is found by the decoder check
    bool mmx = false, sse = false;
    DetectCpuMmxSse(&mmx, &sse);
    if (!mmx) return m_fail(E_FAIL, QStringLiteral("Color Space Conversion failed - MMX support required"));
    auto* csc = new (std::nothrow) CYUY2toRGB();
    if (!csc) return m_fail(E_FAIL, QStringLiteral("Could not create CSC"));
    // Holds a reference through the early returns below, while the plain pointer still reaches the
    // converter's own members.
    ComPtr<IBaseFilter> hold(csc);
    csc->SetUpstreamDecoder(m_clsid);
    hr = m_graph->AddFilter(csc, QStringLiteral("CSC"));
    if (FAILED(hr)) return m_fail(hr, QStringLiteral("Could not add CSC"));
    hr = ConnectFiltersDirect(m_graph, decoder, csc);
    // The flag must be set before the second attempt, which then offers NV12. A decoder that
    // refuses both still leaves a connection code in hr and gets the unsuitable text; other
    // failures get toConverter.
    if (IsConnectionCode(hr)) {
        csc->m_bNV12Input = true;
        hr = ConnectFiltersDirect(m_graph, decoder, csc);
    }
    if (IsConnectionCode(hr)) return m_fail(E_FAIL, m_texts.unsuitable.arg(m_nameGuid));
    if (FAILED(hr)) return m_fail(hr, m_texts.toConverter);
    hr = ConnectFiltersDirect(m_graph, csc, layer);
    if (FAILED(hr)) return m_fail(hr, m_texts.converterToLayer);
    return S_OK;
}

HRESULT CMpeg2DecoderStage::CheckConnected(IPin* videoPin)
{
    ComPtr<IPin> peer;
    HRESULT hr = videoPin->ConnectedTo(&peer);
    // The output is asked only when the input side is connected, so hr holds the first failure.
    // VFW_E_NOT_CONNECTED is reported as E_FAIL, other codes as they are.
    if (SUCCEEDED(hr)) {
        peer = nullptr;
        hr = m_output->ConnectedTo(&peer);
    }
    if (FAILED(hr)) return m_fail(hr == VFW_E_NOT_CONNECTED ? E_FAIL : hr, m_texts.incompatible + m_nameGuid);
    return S_OK;
}

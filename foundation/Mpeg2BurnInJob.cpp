/*
 * Supplies the steps for building an MPEG-2 burn-in graph: the output settings, a side branch for
 * a metadata grabber, the link from the decoder to the drawing layer, and the final preparation.
 * Each building step stops at the first failed result, in most cases passing it to Fail with a
 * text for the user. The graph must exist before filters are added, and FinishBuild comes last
 * because it marks the job as built.
 */
#include "foundation/Mpeg2BurnInJob.h"

#include "foundation/ErrorTexts.h"
#include "foundation/FileAccess.h"
#include "foundation/PinHelpers.h"
#include "platform/graph/NullRenderer.h"

CMpeg2BurnInJob::CMpeg2BurnInJob() { UseStreamJobTexts(1024); }

BurnInOutputSettings CMpeg2BurnInJob::OutputSettings(int32_t outputType, const QString& output,
                                                     const QString& compressorName, bool includeAudio) const
{
    int major = 0, minor = 0;
    // True from major version 6 upwards, so for 10 as well as 6; false when the version cannot be
    // read.
    const bool vista = GetClassicOsVersion(major, minor) && major >= 6;
    BurnInOutputSettings s;
    s.outputType = outputType;
    s.outputPath = output;
    s.compressorName = compressorName;
    s.includeAudio = includeAudio;
    s.vista = vista;
    PutResizes(s);
    // The WMV, MPG and DVD values are copied whatever the output type is.
    s.wmvDeinterlace = m_wmvDeinterlace;
    s.wmvQuality = m_wmvQuality;
    s.mpgBitRate = m_mpgBitRate;
    s.dvdBitRate = m_dvdBitRate;
    return s;
}

HRESULT CMpeg2BurnInJob::AddGrabberSink(IBaseFilter* grabber, const QString& name, IPin* metaPin,
                                        const QString& addText, const QString& connectText,
                                        const QString& rendererText)
{
    HRESULT hr = m_graph->AddFilter(grabber, name);
    // An empty addText means that the bare error is returned without a message. The other texts
    // have no such case.
    if (FAILED(hr)) return addText.isEmpty() ? hr : Fail(hr, addText);
    // Filters must be in the graph before their pins can be connected, hence the order of adding
    // and connecting.
    hr = ConnectPinToFilterDirect(m_graph.Get(), metaPin, grabber, nullptr);
    if (FAILED(hr)) return Fail(hr, connectText);
    // The null renderer discards what it receives, so the branch has an end without producing
    // output.
    ComPtr<IBaseFilter> null;
    hr = AddStockFilter(CLSID_NullRenderer, QStringLiteral("Null Renderer"), &null,
                        QStringLiteral("Could not create null renderer"), QStringLiteral("Could not add null renderer"));
    // Returned as it is, because AddStockFilter was already given the texts for its failures.
    if (FAILED(hr)) return hr;
    hr = ConnectFiltersDirect(m_graph.Get(), grabber, null.Get());
    if (FAILED(hr)) return Fail(hr, rendererText);
    return S_OK;
}

HRESULT CMpeg2BurnInJob::AddLayer(IBaseFilter* layer, const QString& family, CMpeg2DecoderStage& decoder)
{
    HRESULT hr = m_graph->AddFilter(layer, family + QStringLiteral(" layer"));
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not add ") + family + QStringLiteral(" layer"));
    // Looked up only as a check, so that a layer without a free input gets its own message; the
    // decoder stage is given the filter, not this pin.
    ComPtr<IPin> layerIn;
    hr = FindUnconnectedPin(layer, PINDIR_INPUT, &layerIn);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not get layer input"));
    return decoder.ConnectToLayer(layer);
}

HRESULT CMpeg2BurnInJob::FinishBuild(int32_t outputType, CBurnInOutputStage& stage)
{
    HRESULT hr = SetNotifyAndNoClock(false);
    if (FAILED(hr)) return hr;
    if (outputType == kBurnWmv) m_mediaControl->Pause();
    // A failure here returns before m_built is set.
    if (outputType == kBurnAvi && FAILED(hr = stage.ReserveInfoPlaceholder())) return hr;
    m_built = true;
    return S_OK;
}

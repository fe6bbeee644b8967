/*
 * Builds and owns the graph that turns a transport stream's camera data into an AVI overlay. Build
 * opens the reader, refuses a file without camera data, and then wires reader, demultiplexer,
 * overlay filter and output stage in stream order, with the sound last if asked for. The overlay
 * filter gets its settings before it is connected, and several of those calls rely on earlier
 * ones. A failing step ends Build with its error.
 */
#include "hdv/M2TAlphaGraph.h"

#include <new>

#include "foundation/BurnInOutput.h"
#include "foundation/FileAccess.h"
#include "foundation/JobDemuxPins.h"
#include "foundation/OverlayJobOutput.h"
#include "foundation/PinHelpers.h"
#include "hdv/M2TBurnInGraph.h"
#include "hdv/M2TJobPins.h"
#include "hdv/M2TStream.h"
#include "platform/codecs/CodecIds.h"

CM2TAlphaGraph::CM2TAlphaGraph() { UseStreamJobTexts(311); }

CM2TAlphaGraph::~CM2TAlphaGraph()
{
    // Teardown runs while these members still hold their filters; their references are dropped
    // afterwards.
    Teardown();
    m_alpha = nullptr;
    m_source = nullptr;
    m_source720 = nullptr;
}

HRESULT CM2TAlphaGraph::Build(const QString& compressorName, const QString& output, const QString& input, bool is720,
                              bool includeAudio, bool crop)
{
    HRESULT hr = BeginFileJob(input, output);
    if (FAILED(hr)) return hr;

    M2TJobSource js;
    int32_t reason = 0;
    if (!CreateM2TJobSource(is720, false, input, &js, &reason))
        return Fail(E_FAIL, QStringLiteral("Could not create the M2T reader"));
    m_source = js.source1080;
    m_source720 = js.source720;
    // Creation can succeed and still report a reason, so the load result is tested apart from it.
    if (reason != 0) return Fail(E_FAIL, QString::asprintf("Could not load M2T file (reason %d) - %s", reason, hdv::M2TLoadReasonText(reason)));
    CM2TSourcePinBase* pin = js.pin;
    // Its frames are the camera data's samples: a file without any would give a movie without frames. A
    // camera writes its packs from the first pictures on, so the search stops after the first seconds.
    if (!pin->FindCameraData(int64_t(32) << 20)) return Fail(E_FAIL, QString::fromLatin1(kM2TNoCameraDataText));
    // Counted in whole read blocks, the unit in which the filter reports its position. A block
    // size of 0 gives length 0 instead of a division by zero.
    m_duration = pin->BlockSize() > 0 ? int64_t(uint64_t(pin->FileSize()) / uint64_t(pin->BlockSize())) : 0;
    int64_t numerator = 1001, denominator = 30000;
    FrameRatePair(pin->FrameRateCode(), &numerator, &denominator);
    // Settled before the filter exists, because the source found usable and the file date are both
    // handed to it below.
    m_dateSource = ResolveFileDateSource(m_dateSource, input, &m_fileDate);
    hr = m_graph->AddFilter(js.filter.Get(), QStringLiteral("M2T reader"));
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not add source"));

    ComPtr<IBaseFilter> demux;
    ComPtr<IMpeg2Demultiplexer> demuxer;
    if (FAILED(hr = AddMpeg2Demultiplexer(&demux, &demuxer))) return hr;
    hr = ConnectFiltersDirect(m_graph.Get(), js.filter.Get(), demux.Get());
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect from source"));
    const hdv::HdvPids pids = is720 ? hdv::kPids720 : hdv::kPids1080;
    CJobDemuxPins pins(demuxer.Get(), [this](HRESULT r, const QString& text) { return Fail(r, text); });
    ComPtr<IPin> auxPin;
    hr = pins.AddPid(CJobDemuxPins::TransportStreamType(), QStringLiteral("Vaux"), pids.aux, QStringLiteral("aux"),
                     &auxPin);
    if (FAILED(hr)) return hr;

    auto* alpha = new (std::nothrow) CM2TAlphaTrans();
    if (!alpha) return Fail(E_FAIL, QStringLiteral("Could not create the M2T layer"));
    // The ComPtr holds the new filter, so the plain pointer stays good for the rest of Build.
    m_alpha = ComPtr<CM2TAlphaTrans>(alpha);
    alpha->SetSceneDisplay(m_sceneOn, m_sceneCount, m_countInFrames);
    alpha->m_is720 = is720;
    // 1280 x 720 is already 16:9, so its pixels are square. This has to precede SetSourceSize,
    // which starts from these two values.
    if (is720) alpha->m_pixelX = alpha->m_pixelY = 1;
    m_aspectX = 16;
    m_aspectY = 9;
    const int decodedWidth = is720 ? 1280 : 1440, decodedHeight = is720 ? 720 : 1080;
    // Goes before SetSourceSize, which reads the working size set here.
    alpha->SetOutputSize(m_avi.on ? m_avi.width : decodedWidth, m_avi.on ? m_avi.height : decodedHeight);
    ApplyItemTexts(alpha, input);
    alpha->SetSourceSize(decodedHeight, decodedWidth);
    alpha->SetDateFields(m_dateFormat, m_centuryThreshold, m_dropNotation);
    ApplyItemFormats(alpha);
    // May convert the scene length from seconds to frames, so the scene settings must be in place
    // by now.
    alpha->SetFrameRate(numerator, denominator);
    alpha->PrepareGlyphs();
    // Measures the items with the sizes, texts and formats given above, and changes the output
    // size. It therefore comes after them and before the output chain is connected.
    if (crop) alpha->CropToItems();
    alpha->SetMetaSource(m_dateSource);
    alpha->m_fileDate = m_fileDate;
    ApplyTimeShift(alpha);
    hr = AddFilterOnPin(alpha, QStringLiteral("M2T Alpha"), auxPin.Get(), QStringLiteral("Could not add M2T alpha"),
                        QStringLiteral("Could not connect to alpha"));
    if (FAILED(hr)) return hr;

    BurnInOutputTexts texts = OverlayOutputTexts();
    texts.audioToMux = QStringLiteral("Could not connect audio to AVI mux");
    CBurnInOutputStage stage(*this, m_graph.Get(), OverlayOutputSettings(output, compressorName, includeAudio), texts);
    if (FAILED(hr = stage.BuildOutputChain(alpha))) return hr;
    // The sound needs the finished output stage, which is why its pin is made this late.
    if (includeAudio) {
        ComPtr<IPin> audioPin;
        hr = pins.AddPid(M2TAudioPinType(), QStringLiteral("Audio"), pids.audio, QStringLiteral("audio"), &audioPin);
        if (FAILED(hr)) return hr;
        hr = ConnectM2TSound(
            m_graph.Get(), stage, audioPin.Get(), alpha, [this](HRESULT r, const QString& text) { return Fail(r, text); },
            texts.audioToMux);
        if (FAILED(hr)) return hr;
    }
    return FinishAviBuild(stage, false);
}

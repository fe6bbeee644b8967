/*
 * Builds the graph that burns metadata into the video of a transport stream, and draws the same
 * layer onto a single still picture. In Build the demultiplexer splits the reader's stream: video
 * runs through the decoder and the layer to the output stage, sound joins at the output, and the
 * auxiliary stream goes to a grabber. Grabber and layer meet in m_store, which both reach by
 * pointer. AddSource must run before ConfigureLayer, because it sets the frame duration and date
 * source that are copied into the layer. CreateLayerFilter needs no graph.
 */
#include "hdv/M2TBurnInGraph.h"

#include <new>

#include "foundation/CodecUtils.h"
#include "foundation/CpuFeatures.h"
#include "foundation/ErrorTexts.h"
#include "foundation/FileAccess.h"
#include "foundation/JobDemuxPins.h"
#include "foundation/Mpeg2DecoderStage.h"
#include "foundation/PinHelpers.h"
#include "foundation/YUY2toRGB.h"
#include "hdv/M2TJobPins.h"
#include "hdv/M2TStream.h"
#include "platform/codecs/CodecIds.h"
#include "platform/codecs/DmoInterfaces.h"
#include "platform/codecs/VideoCompressorFilter.h"
#include "platform/graph/FilterCatalogue.h"
#include "platform/graph/FormatBlocks.h"
#include "platform/graph/NullRenderer.h"
#include "platform/mpeg2/Mpeg2Demultiplexer.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace {

// The decoder's texts of this family.
Mpeg2DecoderTexts DecoderTexts()
{
    Mpeg2DecoderTexts t;
    t.add = QStringLiteral("Could not add third-party Decoder filter");
    t.connectInput = QStringLiteral("Could not connect to third-party Decoder filter:");
    t.findOutput = QStringLiteral("Could not find an output pin for third-party MPEG-2 Decoder filter:");
    t.unsuitable = QStringLiteral("Your selected third-party MPEG-2 Decoder filter does not seem to provide\r\n"
                                  "the features necessary for burning-in:%1\r\n\r\nPlease select another "
                                  "\"MPEG-2 Video Decoder\" in the Tools>Options menu.");
    t.toConverter = QStringLiteral("Could not connect third-party MPEG-2 decoder to meta layer");
    t.converterToLayer = QStringLiteral("Could not connect third-party MPEG-2 decoder to meta layer 1");
    t.incompatible = QStringLiteral("Third-party MPEG-2 Decoder filter is not compatible with the burn-in tool:");
    return t;
}

// Whether the AVI compressor takes a YUV format whose chroma is not 4:2:0 like the decoder's (Motion
// JPEG, HuffYUV): it converts rows drawn in RGB by the general path, which costs far more than drawing
// on the decoded picture.
bool TakesOtherYuv(REFCLSID compressor)
{
    for (const auto& c : vokt::codecs::Compressors())
        if (c.clsid == compressor) {
            const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(c.pixelFormat);
            // A log2_chroma_h of 0 means chroma at full vertical resolution, so 4:2:2 and 4:4:4
            // qualify while 4:2:0, with 1, does not. Asking for three components leaves out grey
            // formats, and a format without a descriptor counts as no.
            return d && !(d->flags & AV_PIX_FMT_FLAG_RGB) && d->nb_components >= 3 && d->log2_chroma_h == 0;
        }
    return false;
}

} // namespace

// Source 2 passes unchanged. 7 and 8 hold only if the matching file time can be read into
// fileDate; all other values, and a failed read, fall back to 1. An input of 8 with an unreadable
// file time therefore returns 1.
int32_t ResolveFileDateSource(int32_t source, const QString& input, int64_t* fileDate)
{
    if (source == 2) return 2;
    if ((source == 7 || source == 8) && ReadFileTime(input, source == 7, fileDate)) return source;
    return 1;
}

CM2TBurnInGraph::CM2TBurnInGraph() { m_fontStyle = 0; }

CM2TBurnInGraph::~CM2TBurnInGraph()
{
    // The graph goes first: its streaming threads use the store and the logo.
    Teardown();
    m_eventSink = nullptr;
    m_layer = nullptr;
    m_source = nullptr;
    m_source720 = nullptr;
    m_store.Clear();
}

// Durations are in units of 100 ns, indexed by the code itself: code 3 gives 400000, or 40 ms,
// which is 25 pictures a second. Entry 0 only fills the place before code 1, as codes outside 1 to
// 8 take the literal fallback.
REFERENCE_TIME CM2TBurnInGraph::FrameDurationOfCode(int32_t code)
{
    static constexpr REFERENCE_TIME kDurations[9] = {333666, 417083, 416666, 400000, 333666,
                                                     333333, 200000, 166833, 166666};
    return code >= 1 && code <= 8 ? kDurations[code] : 333666;
}

HRESULT CM2TBurnInGraph::AddSource(const QString& input, bool is720)
{
    M2TJobSource js;
    int32_t reason = 0;
    if (!CreateM2TJobSource(is720, false, input, &js, &reason))
        return Fail(E_FAIL, QStringLiteral("Could not create the M2T reader"));
    m_source = js.source1080;
    m_source720 = js.source720;
    if (reason != 0) return Fail(E_FAIL, QString::asprintf("Could not load M2T file (reason %d) - %s", reason, hdv::M2TLoadReasonText(reason)));
    CM2TSourcePinBase* pin = js.pin;
    m_blockSize = pin->BlockSize();
    // Counts whole blocks, so a partial block at the end is dropped, and a block size of 0 gives 0
    // instead of a division by zero. m_duration below takes this count, so it is in blocks, not
    // time.
    m_blockCount = m_blockSize > 0 ? int64_t(uint64_t(pin->FileSize()) / uint64_t(m_blockSize)) : 0;
    m_duration = m_blockCount;
    const int32_t scan = pin->ScanType();
    // Only 1 and 2 are accepted from the pin; any other value is replaced by the default for the
    // variant, 2 for 720 and 1 for 1080.
    m_scanType = scan == 1 || scan == 2 ? scan : (is720 ? 2 : 1);
    // A code outside 1..8 counts as 29.97 pictures a second in both variants: never a duration of 0.
    m_frameDuration = FrameDurationOfCode(pin->FrameRateCode());
    // Replaces the requested source with the one that can be used. ConfigureLayer later copies
    // both m_metaSource and m_fileDate, so this has to be settled first.
    m_metaSource = ResolveFileDateSource(m_metaSource, input, &m_fileDate);
    m_graph->AddFilter(js.filter.Get(), QStringLiteral("M2T reader"));
    return S_OK;
}

void CM2TBurnInGraph::ConfigureLayer(CM2TLayerTrans* layer, const QString& input, bool is720, bool halve)
{
    layer->SetSceneDisplay(m_sceneOn, m_sceneCount, m_countInFrames);
    // With halving the layer sees, and stamps, every picture it draws at the halved rate.
    layer->m_frameDuration = halve ? 2 * m_frameDuration : m_frameDuration;
    layer->m_picturesPerFrame = halve ? 2 : 1;
    // A scene length not counted in frames is converted here, after the layer has received its
    // picture duration.
    if (m_countInFrames == 0) layer->ConvertSceneDuration();
    // The layer gets the address of a member, so this object and its store must outlive the
    // streaming threads.
    layer->m_store = &m_store;
    ApplyItemTexts(layer, input);
    // Both variants show 16:9: 1440 columns of 4:3 pixels are as wide as 1920 square ones, against
    // 1080 rows, and 1280 x 720 is 16:9 already.
    m_aspectX = 16;
    m_aspectY = 9;
    layer->m_pixelX = is720 ? 1 : 4;
    layer->m_pixelY = is720 ? 1 : 3;
    layer->m_sourceWidth = is720 ? 1280 : 1440;
    layer->m_sourceHeight = is720 ? 720 : 1080;
    layer->SetDateFields(m_dateFormat, m_centuryThreshold, m_dropNotation);
    ApplyItemFormats(layer);
    layer->SetMetaSource(m_metaSource);
    layer->m_fileDate = m_fileDate;
    ApplyTimeShift(layer);
    layer->SetLogo(m_logo.get(), m_logoPosition, m_logoHeight, m_logoTransparency);
}

HRESULT CM2TBurnInGraph::Build(const QString& decoderName, const QString& compressorName, const QString& input,
                               const QString& output, REFCLSID decoderClass, int32_t outputType, bool is720,
                               bool includeAudio)
{
    HRESULT hr = BeginBuild(input, output);
    if (FAILED(hr)) return hr;
    if (FAILED(hr = AddSource(input, is720))) return hr;
    CM2TSourcePinBase* pin = is720 ? static_cast<CM2TSourcePinBase*>(m_source720->Pin())
                                   : static_cast<CM2TSourcePinBase*>(m_source->Pin());
    ComPtr<IBaseFilter> source = is720 ? ComPtr<IBaseFilter>(m_source720.Get()) : ComPtr<IBaseFilter>(m_source.Get());
    const hdv::HdvPids pids = is720 ? hdv::kPids720 : hdv::kPids1080;

    ComPtr<IBaseFilter> demux;
    ComPtr<IMpeg2Demultiplexer> demuxer;
    if (FAILED(hr = AddMpeg2Demultiplexer(&demux, &demuxer))) return hr;

    // A DVD gets the size of its television system, and from 50 or 59.94 pictures a second every other
    // picture: its 25 or 29.97 then last as long as the input, in step with the sound.
    const bool halve = outputType == kBurnMpgDvd && m_frameDuration <= 200000;
    int dvdWidth = 0, dvdHeight = 0;
    // If no DVD size is found for this duration, m_mpg is left as it was.
    if (outputType == kBurnMpgDvd && DvdFrameSize(m_frameDuration, &dvdWidth, &dvdHeight)) {
        m_mpg.on = true;
        m_mpg.width = dvdWidth;
        m_mpg.height = dvdHeight;
    }
    CJobDemuxPins pins(demuxer.Get(), [this](HRESULT r, const QString& text) { return Fail(r, text); });
    ComPtr<IPin> videoPin, audioPin, auxPin;
    hr = pins.AddPid(M2TVideoPinType(is720, pin->SequenceHeader()), QStringLiteral("Video"), pids.video,
                     QStringLiteral("video"), &videoPin);
    if (FAILED(hr)) return hr;
    hr = ConnectFiltersDirect(m_graph.Get(), source.Get(), demux.Get());
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect from source filter"));
    if (includeAudio) {
        hr = pins.AddPid(M2TAudioPinType(), QStringLiteral("Audio"), pids.audio, QStringLiteral("audio"), &audioPin);
        if (FAILED(hr)) return hr;
    }
    // The auxiliary PID is delivered with the transport stream type rather than as video or audio;
    // the grabber at the end of this method is its receiver.
    hr = pins.AddPid(CJobDemuxPins::TransportStreamType(), QStringLiteral("Vaux"), pids.aux, QStringLiteral("aux"),
                     &auxPin);
    if (FAILED(hr)) return hr;

    CMpeg2DecoderStage decoder(
        m_graph.Get(), [this](HRESULT r, const QString& text) { return Fail(r, text); }, DecoderTexts(), decoderName,
        decoderClass);
    if (FAILED(hr = decoder.AddAndConnect(videoPin.Get()))) return hr;

    auto* layer = new (std::nothrow) CM2TLayerTrans();
    if (!layer) return Fail(E_FAIL, QStringLiteral("Could not create the M2T layer"));
    m_layer = ComPtr<CM2TLayerTrans>(layer);
    layer->m_onDrawn = m_onDrawn;
    ConfigureLayer(layer, input, is720, halve);
    if (FAILED(hr = AddLayer(layer, QStringLiteral("M2T"), decoder))) return hr;

    BurnInOutputSettings s = OutputSettings(outputType, output, compressorName, includeAudio);
    s.decodedWidth = is720 ? 1280 : 1440;
    s.decodedHeight = is720 ? 720 : 1080;
    s.sourceAspect = is720 ? PixelAspect{1, 1} : PixelAspect{4, 3};
    s.scanType = m_scanType;
    // The stage gets the input's own duration and a separate flag for halving, whereas the layer
    // was given the duration already doubled.
    s.frameDuration = m_frameDuration;
    s.halveRate = halve;
    CBurnInOutputStage stage(*this, m_graph.Get(), s);
    // The glyphs of the frame sizes the layer will see, rendered here rather than on its streaming thread.
    layer->PrepareGlyphs(stage.LayerWidth(), stage.LayerHeight());
    // MPEG-2 codes pictures in blocks of 16 rows, and 1080 is not a multiple of 16, so a decoder
    // may deliver 1088 rows (68 x 16). 720 is 45 x 16 and needs no second set. When the stage
    // resizes, the layer size prepared above is enough.
    if (!stage.Resizing() && !is720) layer->PrepareGlyphs(1440, 1088);
    if (FAILED(hr = stage.BuildStageBeforeLayer(layer))) return hr;
    if (FAILED(hr = stage.BuildOutputChain(layer))) return hr;
    // Texts go onto the decoded picture where the encoder takes YUV from it: the MPEG-2 encoder takes that
    // picture as it is, without converting rows drawn in RGB back.
    layer->SetDrawOnDecodedPicture(outputType == kBurnMpg ||
                                   (outputType == kBurnAvi && TakesOtherYuv(stage.CompressorClassId())));
    if (includeAudio &&
        FAILED(hr = ConnectM2TSound(
                   m_graph.Get(), stage, audioPin.Get(), layer, [this](HRESULT r, const QString& text) { return Fail(r, text); },
                   BurnInOutputTexts().audioToMux)))
        return hr;
    if (FAILED(hr = stage.AddFileWriter())) return hr;
    if (includeAudio) stage.SetInterleaving();

    // The decoder is checked again once the chain behind it is complete, because connecting
    // filters can change what stands between two pins.
    if (FAILED(hr = decoder.CheckConnected(videoPin.Get()))) return hr;

    auto* grabber = new (std::nothrow) CM2TGrabberTrans();
    if (!grabber) return E_FAIL;
    // Holds a reference until Build returns, so the grabber is released properly if a later step
    // fails.
    ComPtr<IBaseFilter> grabberHold(grabber);
    // This is the store the layer was given: the grabber fills it from the auxiliary stream while
    // the layer draws on the video path.
    grabber->m_store = &m_store;
    grabber->m_is720 = is720;
    hr = AddGrabberSink(grabber, QStringLiteral("M2T grab"), auxPin.Get(), QString(),
                        QStringLiteral("Could not connect to Meta Reader"),
                        QStringLiteral("Could not connect Meta Reader to renderer"));
    if (FAILED(hr)) return hr;
    return FinishBuild(outputType, stage);
}

int64_t CM2TBurnInGraph::GetSkippedFrameCount() const { return m_layer ? m_layer->SkippedFrameCount() : 0; }

// Asks the 1080 reader only; without one the answer is false.
bool CM2TBurnInGraph::HadInputErrors() const { return m_source && m_source->Pin()->RepairedTimeStamps(); }

// Draws one still into the caller's buffer. The layer takes the same texts, formats and logo as in
// Build, but its tables, rate code and date come from the arguments instead of a store. It is
// never added to a graph, and hold releases it on return.
HRESULT CM2TBurnInGraph::CreateLayerFilter(int bitsPerPixel, const dv::DVPackTable& mainTable,
                                           const dv::DVPackTable& frameTable, uint8_t* bits, bool shortAux,
                                           int32_t rateCode, const uint8_t* sampleHeader,
                                           const hdv::CivilDateTime& dateTime, const QString& input, int32_t width,
                                           int32_t height)
{
    auto* layer = new (std::nothrow) CM2TLayerTrans();
    if (!layer) return Fail(E_FAIL, QStringLiteral("Could not create the M2T layer"));
    ComPtr<CM2TLayerTrans> hold(layer);
    layer->SetSceneDisplay(m_sceneOn, m_sceneCount, m_countInFrames);
    ApplyItemTexts(layer, input);
    // The still is treated as having square pixels, with its own width and height as the source
    // size, so no correction for 4:3 pixels is applied.
    layer->m_pixelX = layer->m_pixelY = 1;
    layer->m_sourceWidth = width;
    layer->m_sourceHeight = height;
    layer->SetDateFields(m_dateFormat, m_centuryThreshold, m_dropNotation);
    ApplyItemFormats(layer);
    layer->SetMetaSource(m_metaSource);
    layer->m_fileDate = 0;
    layer->SetLogo(m_logo.get(), m_logoPosition, m_logoHeight, m_logoTransparency);
    layer->RenderStill(bitsPerPixel, mainTable, frameTable, bits, shortAux, rateCode, sampleHeader, dateTime);
    return S_OK;
}

/*
 * Builds the burn-in job for a program stream and draws the still preview. Build opens the source,
 * takes rate, size and pixel shape from it, then connects audio, video, layer, output and metadata
 * branches in that order, because later steps use the types and sizes the earlier ones settle. The
 * grabber fills m_store and the layer is given the same store, which is how a camera record
 * reaches its picture. A failing step ends the build at once with its result. RenderPreview needs
 * no graph: it sets up a layer of its own and draws one picture.
 */
#include "ps/PSBurnInGraph.h"

#include <new>

#include "foundation/CodecUtils.h"
#include "foundation/CpuFeatures.h"
#include "foundation/ErrorTexts.h"
#include "foundation/FileAccess.h"
#include "foundation/JobDemuxPins.h"
#include "foundation/MetaStreamType.h"
#include "foundation/Mpeg2DecoderStage.h"
#include "foundation/PinHelpers.h"
#include "foundation/YUY2toRGB.h"
#include "platform/codecs/CodecIds.h"
#include "platform/graph/FilterCatalogue.h"
#include "platform/graph/NullRenderer.h"
#include "platform/mpeg2/Mpeg2Demultiplexer.h"
#include "ps/PSDateSources.h"
#include "ps/PSGrabberTrans.h"
#include "ps/PSJobPins.h"
#include "ps/PSSource.h"

using namespace ps;

namespace {

// The decoder's texts of this family.
Mpeg2DecoderTexts DecoderTexts()
{
    Mpeg2DecoderTexts t;
    t.add = QStringLiteral("Could not add 3rd party Decoder filter");
    t.findInput = QStringLiteral("Could not find an input pin for 3rd party MPEG Decoder filter:");
    t.connectInput = QStringLiteral("Could not connect to 3rd party Decoder filter:");
    t.findOutput = QStringLiteral("Could not find an output pin for 3rd party MPEG-2 Decoder filter:");
    t.unsuitable = QStringLiteral("Your selected 3rd party MPEG-2 Decoder filter does not seem to provide the "
                                  "features necessary for burning-in:%1\r\n\r\nPlease select another "
                                  "\"MPEG-2 Video Decoder\" in the Tools>Options menu.");
    t.toConverter = QStringLiteral("Could not connect 3rd party MPEG-2 decoder to meta layer");
    t.converterToLayer = QStringLiteral("Could not connect 3rd party MPEG decoder to meta layer 1");
    t.incompatible = QStringLiteral("3rd party MPEG-2 Decoder filter is not compatible with the burn-in tool:");
    t.retryUnregistered = true;
    return t;
}

} // namespace

CPSBurnInGraph::CPSBurnInGraph() = default;

// Teardown must come before the references are dropped and the store is cleared, since a running
// stream could still reach them.
CPSBurnInGraph::~CPSBurnInGraph()
{
    // The graph goes first: its streaming threads use the store and the logo.
    Teardown();
    m_eventSink = nullptr;
    m_sourceSeeking = nullptr;
    m_layer = nullptr;
    m_source = nullptr;
    m_store.Clear();
}

// Build calls this when it decodes AC-3, since the type the decoder puts out is known only once it
// is connected. The caller's type receives a copy that outlasts the connection, and the decoder's
// pin is left free for the real output chain.
HRESULT CPSBurnInGraph::LearnDecodedAudioType(IPin* decoderOut, CMediaType* type)
{
    // The decoder's output type, as it connects to a renderer; the renderer is taken away again.
    ComPtr<IBaseFilter> null;
    HRESULT hr = AddStockFilter(CLSID_NullRenderer, QStringLiteral("Null Renderer"), &null,
                                QStringLiteral("Could not create null renderer"),
                                QStringLiteral("Could not add null renderer"));
    if (FAILED(hr)) return hr;
    hr = ConnectPinToFilterDirect(m_graph.Get(), decoderOut, null.Get(), nullptr);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect to audio decoder"));
    decoderOut->ConnectionMediaType(type);
    ComPtr<IPin> peer;
    hr = decoderOut->ConnectedTo(&peer);
    if (FAILED(hr) || !peer) return Fail(FAILED(hr) ? hr : E_FAIL, QStringLiteral("Could not get mux connected pin"));
    // A connection has two ends and each must be released by itself; only then is the renderer
    // taken out, leaving decoderOut ready to connect again.
    decoderOut->Disconnect();
    peer->Disconnect();
    m_graph->RemoveFilter(null.Get());
    return S_OK;
}

// Hands the layer everything it needs before it joins the graph. Build has to have set the rate,
// pixel shape, source size, subtype and date source by then, as they are read from the members
// here.
void CPSBurnInGraph::ConfigureLayer(CPSLayerTrans* layer, const QString& input)
{
    layer->SetSceneDisplay(m_sceneOn, m_sceneCount, m_countInFrames);
    // With halving in front of the layer it sees every picture it draws at the halved rate.
    layer->SetFrameRate(m_halfRateAsked ? m_rateDen * 2 : m_rateDen, m_rateNum, false);
    layer->m_store = &m_store;
    ApplyItemTexts(layer, input);
    layer->m_pixelX = m_pixel.x;
    layer->m_pixelY = m_pixel.y;
    layer->m_sourceWidth = m_sourceWidth;
    layer->m_sourceHeight = m_sourceHeight;
    layer->SetTextOptions(m_dateFormat, m_dropNotation, m_decimalGps, m_imperial);
    ApplyItemFormats(layer);
    layer->SetVideoSubtype(m_layerSubtype);
    layer->SetDateSource(m_dateSource, m_dates.fileTime);
    // The THM values are passed on only when that source was really chosen; m_dates was filled by
    // the resolving step in Build.
    if (m_dateSource == MetaSourceTHM) layer->SetThmValues(m_dates.thm);
    ApplyTimeShift(layer);
    layer->SetLogo(m_logoPosition, m_logo.get(), m_logoHeight, m_logoTransparency);
}

// On failure the parts already made stay in the members until they are torn down or replaced. Rate
// and size are checked before the branches that depend on them are built, so an output type that
// cannot take them is refused early.
HRESULT CPSBurnInGraph::Build(const QString& decoderName, REFCLSID ac3Decoder, const QString& input,
                              const QString& output, REFCLSID decoderClass, const QString& ac3Name,
                              const QString& compressorName, int32_t outputType, bool includeAudio, bool decodeAc3)
{
    HRESULT hr = BeginBuild(input, output);
    if (FAILED(hr)) return hr;

    // ---- source
    HRESULT created = S_OK;
    auto* source = new (std::nothrow) CPSSource(&created);
    if (!source) return Fail(E_FAIL, QStringLiteral("Could not create the PS reader"));
    // The member keeps the reader alive for the whole build and for GetDuration; the plain pointer
    // is only a shorthand for it.
    m_source = ComPtr<CPSSource>(source);
    if (FAILED(created) || !source->Pin()) return Fail(E_FAIL, QStringLiteral("Could not create the PS reader"));
    const int32_t reason = source->Pin()->Load(input);
    if (reason != 0) return Fail(E_FAIL, QString::asprintf("Could not load PS file (reason %d)", reason));
    const CPSPushStream& stream = source->Pin()->Stream();
    // The duration counts read blocks rather than time, the same unit GetCurrentPosition reports.
    // A block size of zero gives a duration of 0 instead of a division by zero.
    m_duration = stream.BlockSize() > 0 ? stream.FileSize() / stream.BlockSize() : 0;
    // A missing rate falls back to 30000/1001, which makes the frame duration 1001 * 10000000 /
    // 30000 = 333666 units of 100 ns, rounded down.
    m_rateNum = stream.RateNum() > 0 ? stream.RateNum() : 30000;
    m_rateDen = stream.RateDen() > 0 ? stream.RateDen() : 1001;
    m_frameDuration = m_rateDen * 10000000 / m_rateNum;
    // Zero or negative terms count as 1, so the aspect never has an empty side.
    m_pixel = ReducePixelAspect(uint64_t(std::max(stream.ParNum(), 1)), uint64_t(std::max(stream.ParDen(), 1)));
    m_interlaced = stream.ScanType() == 1;
    const double rate = double(m_rateNum) / double(m_rateDen);
    const REFERENCE_TIME d = m_frameDuration;
    // Cleared before the rate check, so a refused rate does not leave the answer of an earlier
    // build behind. The decision after it takes 200000 (50 pictures a second) as the longest
    // duration still halved; 25 a second has 400000 and stays whole.
    m_halfRateAsked = false;
    const QString rateFailure = MpgRateFailure(outputType, d, rate);
    if (!rateFailure.isEmpty()) return Fail(E_FAIL, rateFailure);
    // A DVD from 50 or 59.94 pictures a second keeps every other picture.
    m_halfRateAsked = outputType == kBurnMpgDvd && d <= 200000;

    JobAudio audio;
    if (includeAudio) {
        // Read from the source before the demultiplexer is added, so PCM of another depth is
        // refused before any pin exists.
        audio = ReadJobAudio(*source);
        if (audio.kind == kAudioLpcm && audio.bits != 16)
            return Fail(E_FAIL, QString::asprintf("Audio is %d bit PCM. Only 16 bit PCM is currently supported.",
                                                  audio.bits));
    }
    ComPtr<IBaseFilter> demux;
    ComPtr<IMpeg2Demultiplexer> demuxer;
    hr = AddReaderAndDemultiplexer(source, QStringLiteral("PS reader"), &m_sourceSeeking,
                                   QStringLiteral("Could not connect from PS reader"), &demux, &demuxer);
    if (FAILED(hr)) return hr;

    // ---- audio branch
    CJobDemuxPins pins(demuxer.Get(), [this](HRESULT r, const QString& text) { return Fail(r, text); });
    ComPtr<IPin> audioOut, audioPin;
    CMediaType audioType;
    bool haveAudioType = false;
    const bool mpgType = outputType == kBurnMpg || outputType == kBurnMpgDvd;
    if (includeAudio) {
        CMediaType type;
        uint8_t id = 0;
        uint32_t sub = 0;
        if (!AudioPinType(audio, &type, &id, &sub)) return Fail(E_FAIL, QStringLiteral("Unknown audio format"));
        // The stream id, sub-id and data offset tell the demultiplexer which packets belong to the
        // audio and how many leading bytes to pass over.
        hr = pins.AddStreamId(type, QStringLiteral("Audio"), id, sub, audio.dataOffset, QStringLiteral("audio"),
                              &audioPin);
        if (FAILED(hr)) return hr;
        // The MPEG-2 encoder takes no AC-3: MPG outputs always decode it.
        const bool decode = audio.kind == kAudioAc3 && (decodeAc3 || mpgType);
        hr = BuildAudioBranch(*this, m_graph.Get(), audioPin.Get(), audio.kind, decode, ac3Decoder, ac3Name, mpgType,
                              &audioOut);
        if (FAILED(hr)) return hr;
        // Only decoded audio needs its type learned. haveAudioType stays false when the decoder
        // gave an empty type, and the encoder is then connected without one.
        if (decode) {
            if (FAILED(hr = LearnDecodedAudioType(audioOut.Get(), &audioType))) return hr;
            haveAudioType = audioType.majortype != GUID_NULL;
        }
    }

    // ---- video pin
    int width = 720, height = 480, profile = 4, level = 8;
    // Without a sequence header the defaults above stand, so the video pin still gets a complete
    // type.
    if (!stream.SequenceHeader().empty()) {
        width = stream.Width();
        height = stream.Height();
        profile = stream.Profile();
        level = stream.Level();
    }
    m_sourceWidth = width;
    // MPEG-2 codes whole 16-line macroblock rows, so 1080 lines are stored as 1088 (68 * 16). The
    // extra 8 lines do not count for the layout, but the demultiplexer pin further down is still
    // given the coded height.
    m_sourceHeight = height == 1088 ? 1080 : height;
    // The picture's shape is its size times the pixel's shape: 720x480 at 8:9 gives 5760:4320,
    // reduced to 4:3.
    const PixelAspect dar =
        ReducePixelAspect(uint64_t(std::max(width, 1)) * m_pixel.x, uint64_t(std::max(m_sourceHeight, 1)) * m_pixel.y);
    m_aspectX = int32_t(dar.x);
    m_aspectY = int32_t(dar.y);
    int dw = 0, dh = 0;
    // Resizing is switched on only when the DVD size for this frame duration differs from the
    // source, so a picture that already fits is not scaled.
    if (outputType == kBurnMpgDvd && DvdFrameSize(d, &dw, &dh) && (dw != m_sourceWidth || dh != m_sourceHeight)) {
        m_mpg.on = true;
        m_mpg.width = dw;
        m_mpg.height = dh;
    }
    // Checks the size that will be encoded: the resized one when resizing is on, otherwise the
    // source's.
    const QString sizeFailure =
        MpgFrameSizeFailure(outputType, d, m_halfRateAsked, m_mpg.on ? m_mpg.width : m_sourceWidth,
                            m_mpg.on ? m_mpg.height : m_sourceHeight, rate);
    if (!sizeFailure.isEmpty()) return Fail(E_FAIL, sizeFailure);
    ComPtr<IPin> videoPin;
    // 0xE0 is the first MPEG video stream id; a program stream needs no sub-id or data offset for
    // it, hence the zeros.
    hr = pins.AddStreamId(
        CJobDemuxPins::Mpeg2VideoType(width, height, dar.x, dar.y, profile, level, stream.SequenceHeader()),
        QStringLiteral("Video"), 0xE0, 0, 0, QStringLiteral("video"), &videoPin);
    if (FAILED(hr)) return hr;

    // ---- decoder and layer
    CMpeg2DecoderStage decoder(
        m_graph.Get(), [this](HRESULT r, const QString& text) { return Fail(r, text); }, DecoderTexts(), decoderName,
        decoderClass);
    // The stage object is kept to the end of the build: AddLayer needs it, and its connection is
    // checked once more when everything else is in place.
    if (FAILED(hr = decoder.AddAndConnect(videoPin.Get()))) return hr;

    auto* layer = new (std::nothrow) CPSLayerTrans();
    if (!layer) return Fail(E_FAIL, QStringLiteral("Could not create the PS layer"));
    m_layer = ComPtr<CPSLayerTrans>(layer);
    layer->m_onDrawn = m_onDrawn;
    // Only AVI output through this one compressor gets 32-bit pictures; the name is compared
    // without regard to case. The layer and the output settings must agree on the subtype, so it
    // is chosen before either is set up.
    m_layerSubtype = outputType == kBurnAvi && compressorName.compare(QLatin1String("Xvid MPEG-4 Codec"),
                                                                      Qt::CaseInsensitive) == 0
                         ? MEDIASUBTYPE_RGB32
                         : MEDIASUBTYPE_RGB24;
    // The requested source may not be usable for this file, so it is replaced here by the one that
    // is. This has to precede ConfigureLayer, which passes the source and its file time to the
    // layer.
    m_dateSource = ResolveJobDateSource(m_dateSource, stream.CameraRecords(), input, &m_dates);
    ConfigureLayer(layer, input);
    if (FAILED(hr = AddLayer(layer, QStringLiteral("PS"), decoder))) return hr;

    // ---- output stage
    BurnInOutputSettings s = OutputSettings(outputType, output, compressorName, includeAudio);
    // These are the size and pixel shape coming out of the decoder, before any resizing; the stage
    // derives the layer's own size, which PrepareGlyphs asks for below.
    s.decodedWidth = m_sourceWidth;
    s.decodedHeight = m_sourceHeight;
    s.sourceAspect = m_pixel;
    s.scanType = m_interlaced ? 1 : 2;
    s.frameDuration = m_frameDuration;
    s.halveRate = m_halfRateAsked;
    s.subtype = m_layerSubtype;
    BurnInOutputTexts texts;
    texts.uncompressedToAvi = QStringLiteral("Could not connect uncompressed video to Mux");
    texts.compressorToMux = QStringLiteral("Could not connect compressor to AVI mux");
    CBurnInOutputStage stage(*this, m_graph.Get(), s, texts);
    // The glyphs of the frame size the layer will see, rendered here rather than on its streaming thread.
    layer->PrepareGlyphs(stage.LayerWidth(), stage.LayerHeight());
    // What resizes or halves has to stand in front of the layer, so that texts are drawn at the
    // final size and only into pictures that are kept.
    if (FAILED(hr = stage.BuildStageBeforeLayer(layer))) return hr;
    if (FAILED(hr = stage.BuildOutputChain(layer))) return hr;

    // ---- metadata branch
    ComPtr<IPin> auxPin;
    // The metadata travels in private stream 0xBD under sub-id 0xFE; the 4 is the data offset, the
    // same argument the audio pin fills from audio.dataOffset.
    hr = pins.AddStreamId(MetaStreamType(), QStringLiteral("Vaux"), 0xBD, 0xFE, 4, QStringLiteral("aux"), &auxPin);
    if (FAILED(hr)) return hr;
    // A picture's frame information comes after the picture in the stream (with the next I or P picture):
    // the video waits in the demultiplexer until the frame information of its time has gone out, so no
    // picture reaches the layer before its record; the audio keeps its place in the stream behind it, so
    // the multiplexers see both as they did.
    for (IPin* paced : {videoPin.Get(), audioPin.Get()}) {
        // Without audio audioPin is null and is passed over. A pin that is present but cannot be
        // paced ends the build, since records could otherwise arrive after their pictures.
        auto pacing = ComPtr<IPin>(paced).As<IMpeg2OutputPacing>();
        if (paced && (!pacing || FAILED(pacing->PaceBehind(auxPin.Get(), paced == videoPin.Get(), 0))))
            return Fail(E_FAIL, QStringLiteral("Could not pace the demultiplexer's pins"));
    }
    HRESULT grabbed = S_OK;
    auto* grabber = new (std::nothrow) CPSGrabberTrans(&grabbed);
    if (!grabber) return E_FAIL;
    ComPtr<IBaseFilter> grabberHold(grabber);
    // The grabber needs its store before data flows, and it must be the one ConfigureLayer gave
    // the layer.
    grabber->SetStore(&m_store);
    hr = AddGrabberSink(grabber, QStringLiteral("PS grab"), auxPin.Get(), QStringLiteral("Could not add PS grabber"),
                        QStringLiteral("Could not connect to grabber"),
                        QStringLiteral("Could not connect grabber to renderer"));
    if (FAILED(hr)) return hr;

    // The sound passes PlaceSound first, and the encoder is connected to the pin that returns, not
    // to audioOut directly.
    if (includeAudio) {
        ComPtr<IPin> placed;
        if (FAILED(hr = stage.PlaceSound(layer, audioOut.Get(), &placed))) return hr;
        if (FAILED(hr = stage.ConnectAudioToEncoder(placed.Get(), haveAudioType ? &audioType : nullptr))) return hr;
    }
    if (FAILED(hr = stage.AddFileWriter())) return hr;
    if (includeAudio) stage.SetInterleaving();

    // Connecting the rest of the graph can disturb earlier connections, so the decoder is checked
    // again before the build is finished.
    if (FAILED(hr = decoder.CheckConnected(videoPin.Get()))) return hr;
    return FinishBuild(outputType, stage);
}

// Uses the same option setters as the job, but gives the layer no store and no frame rate: the one
// record comes straight from the caller. The layer also becomes m_layer, so the getters that ask
// the layer refer to it afterwards.
HRESULT CPSBurnInGraph::RenderPreview(uint8_t* bits, size_t bufferSize, const uint8_t* record, size_t recordLength,
                                      const QString& input, int32_t width, int32_t height, int bitsPerPixel,
                                      const ThmValues& thm, int64_t time90k, int pictureType)
{
    auto* layer = new (std::nothrow) CPSLayerTrans();
    if (!layer) return Fail(E_FAIL, QStringLiteral("Could not create the PS layer"));
    ComPtr<CPSLayerTrans> hold(layer);
    m_layer = hold;
    layer->SetSceneDisplay(m_sceneOn, m_sceneCount, m_countInFrames);
    ApplyItemTexts(layer, input);
    // The still is treated as having square pixels at its own size, whatever shape the stream's
    // pixels have.
    layer->m_pixelX = layer->m_pixelY = 1;
    layer->m_sourceWidth = width;
    layer->m_sourceHeight = height;
    layer->SetTextOptions(m_dateFormat, m_dropNotation, m_decimalGps, m_imperial);
    ApplyItemFormats(layer);
    // A side-file date is read as the job reads it; the still showed the zero time instead.
    PSDateSource dates;
    // Resolving works on a copy, so previewing leaves the date source the owner chose for the job
    // unchanged.
    int kind = m_dateSource;
    const bool sideFile = (kind == 4 || kind == 6 || kind == 7 || kind == 8) &&
                          ResolveDateSource(kind, record != nullptr, input, dates);
    layer->SetDateSource(m_dateSource, dates.fileTime);
    // Values from the THM file found beside the input take precedence; the caller's are used when
    // none could be resolved.
    if (m_dateSource == MetaSourceTHM) layer->SetThmValues(sideFile ? dates.thm : thm);
    ApplyTimeShift(layer);
    layer->SetLogo(m_logoPosition, m_logo.get(), m_logoHeight, m_logoTransparency);
    // Drawing comes last because every setting above must already be in the layer.
    layer->RenderStill(bitsPerPixel, record, recordLength, bits, bufferSize, time90k, pictureType);
    return S_OK;
}

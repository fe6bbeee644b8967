// The graph of the AVCHD burn-in job, built in one call in a fixed order that stops at the first failure
// with a text naming the step: the reader and demultiplexer, the audio path, the decoder, the metadata
// grabber, the layer and the output stage shared with the other families.
#include <QThread>
#include <new>

#include "avchd/AVCBurnInGraph.h"
#include "avchd/AVCGrabberTrans.h"
#include "avchd/AVCJobPins.h"
#include "avchd/AVCSource.h"
#include "foundation/AsfMuxFilter.h"
#include "foundation/AudioTransforms.h"
#include "foundation/CodecUtils.h"
#include "foundation/CpuFeatures.h"
#include "foundation/ErrorTexts.h"
#include "foundation/FileAccess.h"
#include "foundation/H264ParamSets.h"
#include "foundation/JobDemuxPins.h"
#include "foundation/PinHelpers.h"
#include "foundation/Timecode.h"
#include "foundation/YUY2toRGB.h"
#include "platform/codecs/CodecIds.h"
#include "platform/codecs/DmoInterfaces.h"
#include "platform/graph/FilterCatalogue.h"
#include "platform/graph/FormatBlocks.h"
#include "platform/graph/NullRenderer.h"

namespace {

// These two results mean that the pins found no common media type, so another way to connect is
// worth trying. Other failures are left to the caller, which treats them as errors of a different
// sort.
bool IsConnectFailure(HRESULT hr) { return hr == VFW_E_CANNOT_CONNECT || hr == VFW_E_NO_ACCEPTABLE_TYPES; }

const QString kRegistrationDamaged = QStringLiteral(
    "\r\n\r\nThe decoder's registration with Windows seems to be damaged. If this problem persists, please try "
    "uninstalling and then reinstalling the decoder. If that does not work then you may have to reinstall Windows "
    "to fix its registration mechanism.");

// Begins with a blank line so that it can be appended straight to a failure sentence, and puts
// name and GUID on separate lines.
QString NameGuid(const CodecChoice& c)
{
    return QStringLiteral("\r\n\r\nName:\t%1\r\nGUID:\t%2").arg(c.name, c.clsid.ToString());
}

} // namespace

// Facts about the source that BuildInput and Build fill in and BuildAudio reads. The defaults
// stand wherever nothing is filled in: without audio, for example, GetAudioFormat isn't called and
// the sound fields keep these values.
struct CAVCBurnInGraph::StreamFacts {
    CAVCSourcePin* pin = nullptr;
    int64_t numerator = 30000, denominator = 1001;
    int audioKind = kAVCAudioAc3, sampleRate = 48000, bitRate = 0, bits = 0, channels = 2, frameSize = 0;
    // Set in Build once the frame duration is known: true for DVD output when a source frame lasts
    // 20 ms or less. It reaches the output stage as halveRate.
    bool dvdDouble = false;
};

// Seeks the reader to the position its pin reports as the GOP start; the stop position is left
// alone. It needs m_readerSeeking, which is filled when the reader and the demultiplexer are
// added, so an earlier call returns E_FAIL. The picture counts and the found flag are not used
// here.
HRESULT CAVCBurnInGraph::RewindSource()
{
    if (!m_reader || !m_readerSeeking) return E_FAIL;
    int64_t position = 0;
    int pictures = 0, leadingB = 0;
    bool found = false;
    m_reader->Pin()->FindGopStart(position, pictures, leadingB, found);
    LONGLONG current = position;
    return m_readerSeeking->SetPositions(&current, AM_SEEKING_AbsolutePositioning, nullptr,
                                         AM_SEEKING_NoPositioning);
}

// Tries up to three ways to get a decoder: the program's own one through CreateOwnCodecFilter, a
// registered filter through COM, or a media object inside the DMO wrapper. On success the decoder
// isn't in the graph yet; Build adds and connects it.
HRESULT CAVCBurnInGraph::CreateVideoDecoder(const CodecChoice& choice, ComPtr<IBaseFilter>* decoder)
{
    HRESULT hr;
    if (choice.clsid == CLSID_OwnAvcDecoder) {
        hr = CreateOwnCodecFilter(choice.clsid, *decoder);
        if (FAILED(hr) || !*decoder)
            return Fail(FAILED(hr) ? hr : E_FAIL,
                        QStringLiteral("Failed to load Intel QuickSync video decoder. Try reinstalling VOKT Pro."));
        return S_OK;
    }
    hr = CoCreateInstance(choice.clsid, *decoder);
    if (hr == REGDB_E_CLASSNOTREG) hr = CoCreateInstance(choice.clsid, *decoder);
    if (hr == E_NOINTERFACE) {
        // A media object, not a filter: the wrapper hosts it.
        hr = CoCreateInstance(CLSID_DMOWrapperFilter, *decoder);
        if (SUCCEEDED(hr) && *decoder) {
            // The wrapper is an empty shell until Init names the media object to host. The result
            // of Init goes into hr, so a media object that can't be hosted ends in the same
            // message as one that can't be loaded.
            auto init = decoder->As<IDMOWrapperFilter>();
            hr = init ? init->Init(choice.clsid, DMOCATEGORY_VIDEO_DECODER) : E_NOINTERFACE;
        }
    }
    // A success code with an empty pointer also counts as failure. It is turned into E_FAIL,
    // because callers test the returned code with FAILED and would otherwise go on with a null
    // decoder.
    if (FAILED(hr) || !*decoder)
        return Fail(FAILED(hr) ? hr : E_FAIL,
                    QStringLiteral("Could not load the third-party AVC video decoder::") + NameGuid(choice) +
                        kRegistrationDamaged);
    return S_OK;
}

// Connects the decoder straight to the layer if their media types agree, and otherwise puts a
// CYUY2toRGB converter between them. It uses m_layer, so Build must have created the layer and
// added it to the graph first, and the decoder must be in the graph too.
HRESULT CAVCBurnInGraph::ConnectDecoderToLayer(IBaseFilter* decoder, const CodecChoice& choice)
{
    HRESULT hr = ConnectFiltersDirect(m_graph.Get(), decoder, m_layer.Get());
    if (!IsConnectFailure(hr)) return S_OK; // any other failure is found by the decoder check
    bool mmx = false, sse = false;
    DetectCpuMmxSse(&mmx, &sse);
    // Reached only when the converter is needed, so a processor without MMX is no obstacle for a
    // decoder that connects directly.
    if (!mmx) return Fail(E_FAIL, QStringLiteral("Color Space Conversion failed - MMX support required"));
    auto* csc = new (std::nothrow) CYUY2toRGB();
    if (!csc) return Fail(E_FAIL, QStringLiteral("Could not create CSC"));
    // Keeps the converter alive until the function returns, early returns included, while the raw
    // pointer gives access to its own members. The graph takes its own reference in AddFilter.
    ComPtr<IBaseFilter> hold(csc);
    csc->SetUpstreamDecoder(choice.clsid);
    hr = m_graph->AddFilter(csc, QStringLiteral("CSC"));
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not add CSC"));
    hr = ConnectFiltersDirect(m_graph.Get(), decoder, csc);
    // The converter is offered first with its default input and then once more with m_bNV12Input
    // set. The flag has to change before the second attempt, and that attempt is made only if the
    // first one failed over media types.
    if (IsConnectFailure(hr)) {
        csc->m_bNV12Input = true;
        hr = ConnectFiltersDirect(m_graph.Get(), decoder, csc);
    }
    // Both attempts ended without a common type, so the user is asked to choose another decoder.
    // Any other failure falls through to the next test, which keeps its original code.
    if (IsConnectFailure(hr))
        return Fail(E_FAIL, QStringLiteral("Your selected third-party AVC Video Decoder filter does not seem to provide "
                                           "the features necessary for burning-in:") +
                                NameGuid(choice) +
                                QStringLiteral("\r\n\r\nPlease select another \"AVC Video Decoder\" in the "
                                               "Tools>Options menu."));
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect third-party AVC decoder to meta layer"));
    hr = ConnectFiltersDirect(m_graph.Get(), csc, m_layer.Get());
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect third-party AVC decoder to meta layer 1"));
    return S_OK;
}

// Creates the reader, loads the input and derives the timing and aspect values that the later
// steps build on. It runs before the demultiplexer exists, and nothing is connected here.
HRESULT CAVCBurnInGraph::BuildInput(const QString& input, StreamFacts& f)
{
    HRESULT hr = S_OK;
    auto* reader = new (std::nothrow) CAVCSource(&hr);
    if (!reader) return Fail(E_FAIL, QStringLiteral("Could not create the AVC reader"));
    // The reader is handed to m_readerFilter before hr is examined, so that it has an owner even
    // when its constructor reports a failure.
    m_readerFilter = ComPtr<IBaseFilter>(static_cast<IBaseFilter*>(reader));
    if (FAILED(hr) || !reader->Pin()) return Fail(E_FAIL, QStringLiteral("Could not create the AVC reader"));
    m_reader = reader;
    CAVCSourcePin* pin = reader->Pin();
    f.pin = pin;
    // Load answers 0 for success; any other value is a reason code that the pin itself turns into
    // the text for the user.
    const int32_t reason = pin->Load(input);
    if (reason != 0) return Fail(E_FAIL, pin->LoadFailureText(reason));

    // The camera's entries come from the compressed video when it carries them: no Vaux packets then.
    if (m_date.Resolve(input, pin->MdpmPresent()) == 2) pin->SetVauxEnabled(false);

    const int64_t block = pin->BlockSize();
    // The duration is counted in whole blocks of the file, not in 100 ns units: 19,200,000 bytes
    // in blocks of 192 give 100,000. A remainder is dropped, and a block size of 0 gives 0 instead
    // of a division by zero.
    m_duration = block > 0 ? REFERENCE_TIME(uint64_t(pin->DataSize()) / uint64_t(block)) : 0;
    f.numerator = pin->FrameRateNumerator() > 0 ? pin->FrameRateNumerator() : 30000;
    f.denominator = pin->FrameRateDenominator() > 0 ? pin->FrameRateDenominator() : 1001;
    // Length of a frame in 100 ns units, rounded down: 30000/1001 gives 333666 and 25/1 gives
    // 400000. The fallbacks above keep the divisor positive when the stream states no rate.
    m_frameDuration = 10000000 * f.denominator / f.numerator;
    // A missing or negative sample aspect becomes 1, so neither the reduction here nor the frame
    // aspect computed in Build works with zero. A ratio of 8:6, for instance, is stored as 4:3.
    int32_t sx = std::max(pin->SarX(), 1), sy = std::max(pin->SarY(), 1);
    const int32_t g = Gcd(sx, sy);
    if (g > 1) sx /= g, sy /= g;
    m_sarX = uint32_t(sx);
    m_sarY = uint32_t(sy);
    // Values of 2 and above are folded into 0. Build then gives the output stage scan type 1 for a
    // stored 1 and scan type 2 for everything else.
    m_scanKind = pin->ScanKind() >= 2 ? 0 : pin->ScanKind();
    return S_OK;
}

// Adds the audio pin to the demultiplexer and returns in audioOut an unconnected output pin, which
// Build joins to the multiplexer much later. AC-3 goes through the chosen decoder if decoding is
// asked for or the output is MPEG; everything else goes through the sizer. decodedType is filled
// only for decoded AC-3 on its way to WMV.
HRESULT CAVCBurnInGraph::BuildAudio(IMpeg2Demultiplexer* demux, const StreamFacts& f, const CodecChoice& decoderChoice,
                                    int32_t outputType, bool decodeAudio, ComPtr<IPin>* audioOut,
                                    CMediaType* decodedType)
{
    if (f.audioKind != kAVCAudioAc3 && f.audioKind != kAVCAudioLpcm)
        return Fail(E_FAIL, QStringLiteral("Unknown audio format"));
    ComPtr<IPin> audioPin;
    CJobDemuxPins pins(demux, [this](HRESULT r, const QString& text) { return Fail(r, text); });
    HRESULT hr = pins.AddPid(AudioPinType(f.audioKind, f.sampleRate, f.bitRate, f.bits, f.channels, f.frameSize),
                             QStringLiteral("Audio"), f.pin ? f.pin->AudioPid() : kAvchdAudioPid,
                             QStringLiteral("audio"), &audioPin);
    if (FAILED(hr)) return hr;
    // Both MPEG outputs decode AC-3 whatever decodeAudio says.
    const bool mpg = outputType == kBurnMpg || outputType == kBurnMpgDvd;
    if (f.audioKind == kAVCAudioAc3 && (decodeAudio || mpg)) {
        ComPtr<IBaseFilter> decoder;
        hr = CoCreateInstance(decoderChoice.clsid, decoder);
        if (FAILED(hr) || !decoder)
            return Fail(FAILED(hr) ? hr : E_FAIL, QStringLiteral("Could not load the third-party audio decoder::") +
                                                      NameGuid(decoderChoice) + kRegistrationDamaged);
        hr = AddFilterOnPin(decoder.Get(), QStringLiteral("Audio Decoder"), audioPin.Get(),
                            QStringLiteral("Could not add audio decoder"),
                            QStringLiteral("Could not connect to audio decoder"));
        if (FAILED(hr)) return hr;
        hr = FindUnconnectedPin(decoder.Get(), PINDIR_OUTPUT, audioOut);
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not find audio decoder output pin"));
        // Only the WMV writer is told the decoded format; the other chains connect to the decoder as it is.
        if (outputType != kBurnWmv) return S_OK;
        // The decoded format is read from a live connection: a temporary null renderer is
        // attached, the graph is paused so that sound flows through the decoder, and the type is
        // then taken from the output pin. At this point the demultiplexer has no video pin yet, so
        // only the audio branch takes part in this trial.
        ComPtr<IBaseFilter> null;
        hr = AddStockFilter(CLSID_NullRenderer, QStringLiteral("Null Renderer"), &null,
                            QStringLiteral("Could not create null renderer"), QStringLiteral("Could not add null renderer"));
        if (FAILED(hr)) return hr;
        hr = ConnectPinToFilterDirect(m_graph.Get(), audioOut->Get(), null.Get(), nullptr);
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect to audio decoder"));
        OAFilterState state = State_Stopped;
        m_mediaControl->Pause();
        // Pause returns before the change of state is complete. Each GetState call waits up to
        // five seconds, and the loop repeats while the graph still reports an intermediate state,
        // so the type is not read halfway through the transition.
        while (m_mediaControl->GetState(5000, &state) == VFW_S_STATE_INTERMEDIATE) {
        }
        QThread::msleep(20);
        (*audioOut)->ConnectionMediaType(decodedType);
        m_mediaControl->Stop();
        while (m_mediaControl->GetState(5000, &state) == VFW_S_STATE_INTERMEDIATE) {
        }
        // The trial has already read part of the file. Without the seek back, the job would begin
        // behind the start of the recording.
        RewindSource();
        ComPtr<IPin> peer;
        // The renderer's pin is fetched while the link still exists, because Disconnect breaks
        // only the side it is given and must be called for both. The decoder's output is then free
        // again for the real multiplexer.
        hr = (*audioOut)->ConnectedTo(&peer);
        if (FAILED(hr) || !peer) return Fail(FAILED(hr) ? hr : E_FAIL, QStringLiteral("Could not get mux connected pin"));
        m_graph->Disconnect(audioOut->Get());
        m_graph->Disconnect(peer.Get());
        m_graph->RemoveFilter(null.Get());
        return S_OK;
    }
    // AC-3 goes into the output as it is, in whole units.
    if (f.audioKind == kAVCAudioAc3 && f.pin) f.pin->SetSoundKeptWhole(true);
    auto* sizer = new (std::nothrow) CAudioSizerTrans();
    if (!sizer) return Fail(E_FAIL, QStringLiteral("Could not create audio sizer"));
    ComPtr<IBaseFilter> hold(sizer);
    // Both flags are set before the sizer is connected. PCM sets m_bSwap, and m_bPack as well when
    // the output is MPEG; AC-3 that reaches this point leaves both untouched.
    if (f.audioKind == kAVCAudioLpcm) {
        sizer->m_bSwap = 1;
        if (mpg) sizer->m_bPack = 1;
    }
    hr = AddFilterOnPin(sizer, QStringLiteral("Audio Sizer"), audioPin.Get(),
                        QStringLiteral("Could not add audio sizer"),
                        QStringLiteral("Could not connect audio to sizer"));
    if (FAILED(hr)) return hr;
    hr = FindUnconnectedPin(sizer, PINDIR_OUTPUT, audioOut);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not get audio sizer output"));
    return S_OK;
}

// Runs the whole construction and returns at the first failure, leaving m_built unset by this
// call. The order matters: the source facts decide rates and sizes, the audio format is found
// before video pins exist, the layer must be in the graph before the decoder is joined to it, and
// the multiplexer must exist before sound is connected.
HRESULT CAVCBurnInGraph::Build(const QString& input, const CodecChoice& videoDecoder, const QString& output,
                               const CodecChoice& audioDecoder, const QString& compressorName, int32_t outputType,
                               bool includeAudio, bool decodeAudio)
{
    // The input itself as the output would be truncated before it is read.
    if (IsSameFile(input, output))
        return Fail(E_INVALIDARG, QStringLiteral("Could not create output file - the output file is the input file"));
    m_input = input;
    m_output = output;
    int major = 0, minor = 0;
    const bool vista = GetClassicOsVersion(major, minor) && major >= 6;
    HRESULT hr = CreateGraph();
    if (FAILED(hr)) return hr;
    m_eventSink = m_graph.As<IMediaEventSink>();
    if (!m_eventSink) return Fail(E_NOINTERFACE, QStringLiteral("Could not create the Event Sink object"));

    StreamFacts f;
    if (FAILED(hr = BuildInput(input, f))) return hr;
    const REFERENCE_TIME D = m_frameDuration;
    const double rate = double(f.numerator) / double(f.denominator);
    // The rate is checked as soon as the source is known, so an unsuitable MPEG job stops before
    // any decoder is loaded.
    const QString rateFailure = MpgRateFailure(outputType, D, rate);
    if (!rateFailure.isEmpty()) return Fail(E_FAIL, rateFailure);
    // 200000 is 20 ms, so sources of 50 pictures a second (200000) and 59.94 (166833) qualify,
    // while 25 (400000) and 29.97 (333666) do not.
    f.dvdDouble = outputType == kBurnMpgDvd && D <= 200000;
    if (includeAudio)
        m_reader->GetAudioFormat(f.audioKind, f.sampleRate, f.bitRate, f.bits, f.channels, f.frameSize);

    ComPtr<IBaseFilter> demuxFilter;
    ComPtr<IMpeg2Demultiplexer> demux;
    // Also fills m_readerSeeking, which RewindSource needs during the audio trial below.
    hr = AddReaderAndDemultiplexer(m_readerFilter.Get(), QStringLiteral("AVC reader"), &m_readerSeeking,
                                   QStringLiteral("Could not connect from source filter"), &demuxFilter, &demux);
    if (FAILED(hr)) return hr;

    ComPtr<IPin> audioOut;
    CMediaType decodedAudio;
    if (includeAudio && FAILED(hr = BuildAudio(demux.Get(), f, audioDecoder, outputType, decodeAudio, &audioOut,
                                               &decodedAudio)))
        return hr;

    // The picture: the SPS's size (1088 counted as 1080), else 1920 x 1080.
    uint8_t header[kAVCMaxSequenceHeader] = {};
    const size_t headerLength = m_reader->GetSequenceHeader(header);
    int profile = 77, level = 40;
    int w = 0, h = 0;
    if (headerLength == 0 || !ParseSpsPictureSize({header, headerLength}, profile, level, w, h)) {
        // All four values are set again, because a failed parse may already have changed some of
        // them.
        w = 1920, h = 1080, profile = 77, level = 40;
    }
    // H.264 codes whole macroblocks of 16 lines, and 1080 is no multiple of 16, so such pictures
    // are coded with 1088 lines.
    if (h == 1088) h = 1080;
    m_width = w;
    m_height = h;
    {
        // Frame aspect is frame size times sample aspect, reduced: 1440 x 1080 with 4:3 samples
        // gives 5760:3240, and dividing by 360 leaves 16:9.
        uint32_t x = uint32_t(w) * m_sarX, y = uint32_t(h) * m_sarY;
        const uint32_t g = GcdUnsigned(x, y);
        if (g > 1) x /= g, y /= g;
        m_aspectX = x;
        m_aspectY = y;
    }
    // A DVD gets the size of its television system.
    int dvdWidth = 0, dvdHeight = 0;
    // Resizing is switched on only if the source differs from the DVD size in width or height.
    // When DvdFrameSize finds no size for this frame duration, the existing resize settings stay.
    if (outputType == kBurnMpgDvd && DvdFrameSize(D, &dvdWidth, &dvdHeight) && (w != dvdWidth || h != dvdHeight)) {
        m_mpgResize = true;
        m_mpgWidth = dvdWidth;
        m_mpgHeight = dvdHeight;
    }
    // The check uses the size the encoder will receive, so it has to come after the DVD size has
    // been chosen.
    const QString sizeFailure = MpgFrameSizeFailure(outputType, D, f.dvdDouble, m_mpgResize ? m_mpgWidth : w,
                                                    m_mpgResize ? m_mpgHeight : h, rate);
    if (!sizeFailure.isEmpty()) return Fail(E_FAIL, sizeFailure);

    ComPtr<IPin> videoPin;
    CJobDemuxPins pins(demux.Get(), [this](HRESULT r, const QString& text) { return Fail(r, text); });
    const std::vector<uint8_t> sps(header, header + headerLength);
    hr = pins.AddPid(H264VideoType(w, h, w, h, m_aspectX, m_aspectY, profile, level, sps, false),
                     QStringLiteral("Video"), f.pin ? f.pin->VideoPid() : kAvchdVideoPid, QStringLiteral("video"),
                     &videoPin);
    if (FAILED(hr)) return hr;

    ComPtr<IBaseFilter> decoder;
    if (FAILED(hr = CreateVideoDecoder(videoDecoder, &decoder))) return hr;
    hr = m_graph->AddFilter(decoder.Get(), QStringLiteral("AVC Decoder Filter"));
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not add third-party Decoder filter"));
    ComPtr<IPin> decoderIn;
    hr = FindUnconnectedPin(decoder.Get(), PINDIR_INPUT, &decoderIn);
    if (FAILED(hr))
        return Fail(hr, QStringLiteral("Could not find an input pin for third-party AVC Decoder filter:") +
                            NameGuid(videoDecoder));

    // For these three kinds the metadata comes from packets of its own, through the branch built
    // near the end. For all others a grabber sits between demultiplexer and decoder. Either way
    // the records land in m_store.
    const bool fromVaux = m_date.kind == 5 || m_date.kind == 7 || m_date.kind == 8;
    const QString decoderConnect =
        QStringLiteral("Could not connect to third-party AVC Video Decoder filter:") + NameGuid(videoDecoder);
    if (!fromVaux) {
        auto* grabber = new (std::nothrow) CAVCGrabberTrans();
        if (!grabber) return Fail(E_FAIL, QStringLiteral("Could not create the AVC layer"));
        ComPtr<IBaseFilter> hold(grabber);
        grabber->SetBlockSize(uint64_t(f.pin->BlockSize()));
        grabber->SetStore(&m_store);
        hr = AddFilterOnPin(grabber, QStringLiteral("AVC grab"), videoPin.Get(),
                            QStringLiteral("Could not add AVC reader"), QStringLiteral("Could not connect to grabber"));
        if (FAILED(hr)) return hr;
        hr = ConnectFiltersDirect(m_graph.Get(), grabber, decoder.Get());
        if (FAILED(hr)) return Fail(hr, decoderConnect);
    } else {
        hr = ConnectPinToFilterDirect(m_graph.Get(), videoPin.Get(), decoder.Get(), nullptr);
        if (FAILED(hr)) return Fail(hr, decoderConnect);
    }

    ComPtr<IPin> decoderOut;
    // The output pin is looked up now because FindUnconnectedPin could no longer return it once
    // the decoder is joined to the layer. It is kept for the connection check further down.
    hr = FindUnconnectedPin(decoder.Get(), PINDIR_OUTPUT, &decoderOut);
    if (FAILED(hr))
        return Fail(hr, QStringLiteral("Could not find an output pin for third-party AVC Decoder filter:") +
                            NameGuid(videoDecoder));
    auto* layer = new (std::nothrow) CAVCLayerTrans();
    if (!layer) return Fail(E_FAIL, QStringLiteral("Could not create the AVC layer"));
    // m_layer must be set before ConnectDecoderToLayer, which takes the layer from there and not
    // as a parameter.
    m_layer = ComPtr<CAVCLayerTrans>(layer);
    layer->m_onDrawn = m_onDrawn;
    ConfigureLayer(layer, input, f.numerator, f.denominator, f.dvdDouble);
    hr = m_graph->AddFilter(layer, QStringLiteral("AVC layer"));
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not add AVC layer"));
    ComPtr<IPin> layerIn;
    hr = FindUnconnectedPin(layer, PINDIR_INPUT, &layerIn);
    if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not get layer input"));
    if (FAILED(hr = ConnectDecoderToLayer(decoder.Get(), videoDecoder))) return hr;

    BurnInOutputSettings s;
    s.outputType = outputType;
    s.outputPath = output;
    s.compressorName = compressorName;
    s.includeAudio = includeAudio;
    s.decodedWidth = w;
    s.decodedHeight = h;
    s.sourceAspect = {m_sarX, m_sarY};
    s.scanType = m_scanKind == 1 ? 1 : 2;
    s.frameDuration = D;
    s.vista = vista;
    s.wmvResize = m_wmvResize;
    s.wmvWidth = m_wmvWidth;
    s.wmvHeight = m_wmvHeight;
    s.wmvResizeFlag = m_wmvKeepAspect;
    s.aviResize = m_aviResize;
    s.aviWidth = m_aviWidth;
    s.aviHeight = m_aviHeight;
    s.mpgResize = m_mpgResize;
    s.mpgWidth = m_mpgWidth;
    s.mpgHeight = m_mpgHeight;
    s.wmvDeinterlace = m_wmvDeinterlace;
    s.wmvQuality = m_wmvQuality;
    s.mpgBitRate = m_mpgBitRate;
    s.dvdBitRate = m_dvdBitRate;
    s.halveRate = f.dvdDouble;
    // 222222 corresponds to 45 pictures a second: sources at 50 or 59.94 get the shorter
    // interleave of 500000, those at 25 or 29.97 get 1000000.
    s.interleave = D < 222222 ? 500000 : 1000000;
    const BurnInOutputTexts texts{QStringLiteral("Could not connect uncompressed video to Mux"),
                                  QStringLiteral("Could not connect compressor to AVI mux"),
                                  QStringLiteral("Could not connect uncompressed video to Mux"),
                                  QStringLiteral("The MPEG-2 multiplexer will not accept the media type of the "
                                                 "source video"),
                                  QStringLiteral("Could not connect to mux")};
    CBurnInOutputStage stage(*this, m_graph.Get(), s, texts);
    // The glyphs of the frame sizes the layer will see, rendered here rather than on its streaming thread.
    layer->PrepareGlyphs(stage.LayerWidth(), stage.LayerHeight());
    // Although h was reduced to 1080, the decoder may still deliver all 1088 coded lines. Without
    // a resize in front of it the layer would meet that size directly, so glyphs are made for it
    // as well.
    if (!stage.Resizing() && h == 1080) layer->PrepareGlyphs(w, 1088);
    if (FAILED(hr = stage.BuildStageBeforeLayer(layer))) return hr;
    if (FAILED(hr = stage.BuildOutputChain(layer))) return hr;
    // The major type is audio only if BuildAudio went through the null renderer trial; a default
    // media type fails this test, and the multiplexer is then told nothing. The call has to follow
    // BuildOutputChain, before the sound is connected.
    if (outputType == kBurnWmv && decodedAudio.majortype == MEDIATYPE_Audio) {
        if (auto asf = ComPtr<IBaseFilter>(stage.Mux()).As<IAsfMuxFilter>()) asf->SetAudioFormat(&decodedAudio);
    }
    if (audioOut) {
        ComPtr<IPin> placed;
        if (FAILED(hr = stage.PlaceSound(layer, audioOut.Get(), &placed))) return hr;
        hr = ConnectPinToFilterDirect(m_graph.Get(), placed.Get(), stage.Mux(), nullptr);
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect to mux"));
    }
    if (FAILED(hr = stage.AddFileWriter())) return hr;
    if (audioOut) stage.SetInterleaving();

    // The decoder must be connected on both sides.
    ComPtr<IPin> peer;
    // ConnectDecoderToLayer returns success for failures that aren't about media types, so a
    // missing link shows up only here. VFW_E_NOT_CONNECTED is replaced by E_FAIL, as the text
    // already explains it.
    hr = videoPin->ConnectedTo(&peer);
    if (SUCCEEDED(hr)) {
        peer = nullptr;
        hr = decoderOut->ConnectedTo(&peer);
    }
    if (FAILED(hr))
        return Fail(hr == VFW_E_NOT_CONNECTED ? E_FAIL : hr,
                    QStringLiteral("Third-party AVC Video Decoder filter is not compatible with the burn-in tool:") +
                        NameGuid(videoDecoder));

    if (fromVaux) {
        ComPtr<IPin> vauxPin;
        hr = pins.AddPid(CJobDemuxPins::TransportStreamType(), QStringLiteral("Vaux"), 0x0811, QStringLiteral("aux"),
                         &vauxPin);
        if (FAILED(hr)) return hr;
        auto* meta = new (std::nothrow) CAVCMetaGrabberTrans();
        if (!meta) return Fail(E_FAIL, QStringLiteral("Could not create the Meta Filter"));
        ComPtr<IBaseFilter> hold(meta);
        meta->SetStore(&m_store);
        hr = AddFilterOnPin(meta, QStringLiteral("AVC Metadata"), vauxPin.Get(),
                            QStringLiteral("Could not add Meta filter"),
                            QStringLiteral("Could not connect to Meta filter"));
        if (FAILED(hr)) return hr;
        // The metadata branch contributes nothing to the output file; its packets end in this null
        // renderer after the grabber has seen them.
        ComPtr<IBaseFilter> null;
        hr = AddStockFilter(CLSID_NullRenderer, QStringLiteral("Null Renderer"), &null,
                            QStringLiteral("Could not create null renderer"), QStringLiteral("Could not add null renderer"));
        if (FAILED(hr)) return hr;
        hr = ConnectFiltersDirect(m_graph.Get(), meta, null.Get());
        if (FAILED(hr)) return Fail(hr, QStringLiteral("Could not connect to null renderer"));
        // The source writes a picture's Vaux packet after the picture (once the next I or P picture is
        // read): the video waits in the demultiplexer until the packet of its time has gone out, the audio
        // keeps its place in the stream behind it, and the layer waits for the store to take the packet.
        ComPtr<IPin> audioPin;
        // Finds the pin under the name BuildAudio gave it. Without audio the pointer stays null
        // and the loop below passes over it.
        if (includeAudio) demuxFilter->FindPin(QStringLiteral("Audio"), &audioPin);
        for (IPin* paced : {videoPin.Get(), audioPin.Get()}) {
            auto pacing = ComPtr<IPin>(paced).As<IMpeg2OutputPacing>();
            if (paced && (!pacing || FAILED(pacing->PaceBehind(vauxPin.Get(), paced == videoPin.Get(), 0))))
                return Fail(E_FAIL, QStringLiteral("Could not pace the demultiplexer's pins"));
        }
        layer->m_waitForRecords = true;
    }

    if (FAILED(hr = SetNotifyAndNoClock(false))) return hr;
    // A WMV graph is left paused when Build returns; for the other outputs no change of state is
    // requested here.
    if (outputType == kBurnWmv) m_mediaControl->Pause();
    if (outputType == kBurnAvi && FAILED(hr = stage.ReserveInfoPlaceholder())) return hr;
    // Set only after every step has succeeded.
    m_built = true;
    return S_OK;
}

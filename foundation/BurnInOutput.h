#pragma once
// The output half of a burn-in graph, as every family builds it after its layer: the stage in front of
// the layer (pre-resizer, resizer and copy for a resized output, or a copy that trims 1088-line pictures
// for AVI), the chain of the output type (WMV writer; AVI Mux with an optional compressor; the MPEG-2
// encoder with an optional colour converter for MPG and MPG for DVD), the audio connection, the file
// writer ("PSH" in front of it for MPG), the AVI interleaving and the RIFF INFO placeholder the owner
// fills after the run. Each failing step stores its text in the job's error text and returns its result.
// User-interface thread, while the job builds its graph.
#include <QString>

#include "foundation/BurnInCanvas.h"
#include "foundation/GraphJob.h"
#include "platform/codecs/DmoInterfaces.h"
#include "platform/graph/MediaType.h"

enum BurnInOutputType : int32_t { kBurnAvi = 0, kBurnWmv = 1, kBurnMpg = 2, kBurnMpgDvd = 3 };

// ---- The picture rates and sizes the MPEG-2 encoder takes, checked by the jobs before they build.
// The failure text when MPG (the MPEG-2 frame rates) or MPG for DVD cannot take pictures of this duration, else
// empty; `rate` is the pictures a second the text shows.
QString MpgRateFailure(int32_t outputType, REFERENCE_TIME frameDuration, double rate);
// A DVD plays one picture every 1/29.97 or 1/25 s. The frame-rate change its encoder needs for pictures of
// this duration (as they reach it, after any halving): 0 at a DVD rate, else the converter's target, 25
// (code 25) from 24.5 to 25.5 pictures a second and from about a half, a third or a quarter of 25, 29.97
// (code 29) from any other. Pictures relabelled instead would last longer or shorter than their sound.
int32_t DvdRateChange(REFERENCE_TIME frameDuration);
// The DVD frame of a picture duration: 720 x 480 at 29.97 and 59.94 pictures a second, 720 x 576 at 25 and
// 50, and at any other rate the frame of the rate it is converted to; false without a duration.
bool DvdFrameSize(REFERENCE_TIME frameDuration, int* width, int* height);
// The failure text of a frame-rate change where the platform has no converter (before Vista).
QString FrameRateChangeUnavailableText();
// The failure text when MPG from 50 pictures a second or more, not halved, would encode frames of
// `width` x `height` (after any resizing) larger than 1280 x 720, else empty.
QString MpgFrameSizeFailure(int32_t outputType, REFERENCE_TIME frameDuration, bool halved, int width, int height,
                            double rate);

struct BurnInOutputSettings {
    int32_t outputType = kBurnAvi;
    QString outputPath;
    QString compressorName; // AVI: a compressor's friendly name, or "Uncompressed"/empty for none
    bool includeAudio = false;
    int decodedWidth = 0, decodedHeight = 0;
    PixelAspect sourceAspect;
    int32_t scanType = 1; // 1 interlaced, 2 progressive
    REFERENCE_TIME frameDuration = 0;
    bool vista = true; // resizing AVI and MPG outputs needs the platform's resizer
    bool wmvResize = false;
    int wmvWidth = 0, wmvHeight = 0;
    bool wmvResizeFlag = true;
    bool aviResize = false;
    int aviWidth = 0, aviHeight = 0;
    bool mpgResize = false;
    int mpgWidth = 0, mpgHeight = 0;
    bool wmvDeinterlace = false;
    uint32_t wmvQuality = 24;
    uint32_t mpgBitRate = 9300000, dvdBitRate = 9300000;
    // The layer's picture format (RGB24 or RGB32): the resizer's output and the pre-resizer follow it.
    GUID subtype = MEDIASUBTYPE_RGB24;
    // MPG for DVD from 50 or 59.94 pictures a second: every other picture is dropped in front of the layer
    // (by the resizing stage's copy, or by a "Decimate" copy when nothing is resized).
    bool halveRate = false;
    // A frame-rate converter between the layer and the encoder, to 25 (code 25), 29.97 (code 29) or 30
    // (code 30). MPG for DVD gets one whenever its pictures (halved or not) do not come at a DVD rate.
    int32_t rateChangeCode = 0;
    // A "Copy" between the layer and an uncompressed AVI or WMV multiplexer (decoders that hand out
    // their own buffers).
    bool copyBeforeMux = false;
    // The AVI Mux's interleave period with audio (100 ns).
    REFERENCE_TIME interleave = 1000000;
    // AVI: AAC sound as stored is interleaved in capture mode.
    bool captureInterleave = false;
};

// The texts in which the families' output stages differ (the defaults are the HDV job's).
struct BurnInOutputTexts {
    QString wmvConnect = QStringLiteral("Could not connect uncompressed video to WMV Mux");
    QString compressorToMux = QStringLiteral("Could not connect compressor to AVI Mux");
    QString uncompressedToAvi = QStringLiteral("Could not connect uncompressed video to AVI Mux");
    QString converterToEncoder = QStringLiteral("Could not connect from color converter");
    QString audioToMux = QStringLiteral("Could not connect audio to mux");
    // MPEG-2 encoder refusing decoded sound that no resampling makes acceptable.
    QString mpgAudioRefused = QStringLiteral("Audio type is not supported by the MPEG-2 encoder");
    QString dvdAudioRefused = QStringLiteral("Audio type is not DVD compliant");
    // A compressor that refuses the layer's pictures; %1 is its name.
    QString compressorRefuses = QStringLiteral(
        "Your selected Compressor filter does not support the input media type necessary for burning-in:\r\n\r\n"
        "Name:\t%1\r\n\r\nPlease select another compression filter in the \"AVI output settings\" of the menu "
        "Tools>Options>Burn-in>Output");
};

class CBurnInOutputStage {
public:
    CBurnInOutputStage(CGraphJob& job, IGraphBuilder* graph, const BurnInOutputSettings& settings,
                       const BurnInOutputTexts& texts = BurnInOutputTexts());

    // The size of the pictures the layer receives (the resized size, else the decoded one).
    bool Resizing() const;
    int LayerWidth() const;
    int LayerHeight() const;
    // The pixel aspect the MPEG-2 encoder is given.
    PixelAspect EncoderAspect() const;

    // Step 1: between the upstream filter and the layer (resizer chain or 1088-line copy).
    HRESULT BuildStageBeforeLayer(IBaseFilter* layer);
    // Step 2: the chain of the output type after the layer.
    HRESULT BuildOutputChain(IBaseFilter* layer);
    // Step 3: the demultiplexer's audio pin through a decoder of the class given to the multiplexer.
    HRESULT ConnectAudio(IPin* audioPin, REFCLSID decoder);
    // Step 3, for an audio pin the job has already decoded (or takes as stored): straight into the
    // multiplexer; the MPEG-2 encoder gets a resampler for 16-bit PCM it refuses. `decoded` is the PCM type
    // the job's decoder delivers (null when the sound is not decoded).
    HRESULT ConnectAudioOutput(IPin* audioOut, const CMediaType* decoded);
    // Between an audio pin and the encoder's input (both audio roads): the resampler to a rate and channel
    // count (0 keeps).
    HRESULT InsertAudioResampler(IPin* audioOut, IPin* muxInput, uint32_t rate, uint32_t channels,
                                 const CMediaType& decoded);
    // Step 3 as the program-stream job takes it, for an audio branch the owner built: its output pin to the
    // multiplexer; the MPEG-2 encoder gets 16-bit stereo PCM it refuses through a resampler (48 kHz, or a
    // rate it takes); `audioType` is that PCM's type, null when the branch gives another kind.
    HRESULT ConnectAudioToEncoder(IPin* audioOut, const CMediaType* audioType);
    // Step 4: the file writer (types 0, 2, 3; "PSH" in front of it for MPG).
    HRESULT AddFileWriter();
    // Step 5: AVI with audio: interleaving every 100 ms, full mode.
    void SetInterleaving();
    // The sound stage after `audioOut` (foundation/SoundPlacement.h): decoded sound placed against the
    // first picture `pictures` (the layer or overlay) passes on; its output pin goes to *placed.
    HRESULT PlaceSound(IBaseFilter* pictures, IPin* audioOut, ComPtr<IPin>* placed);
    // The AVI Mux's RIFF INFO placeholder: "INFO/VoKt" of 87 asterisks (a 108-byte LIST INFO chunk).
    HRESULT ReserveInfoPlaceholder();

    // The resizing stage between two pins the caller disconnected (it takes both references).
    HRESULT InsertResizer(ComPtr<IPin> upstream, ComPtr<IPin> downstream, int srcWidth, int srcHeight, int dstWidth,
                          int dstHeight, bool interlaced, bool halveRate = false);

    IBaseFilter* Mux() const { return m_mux.Get(); }
    // A multiplexer the owner built itself (the transparent overlays' AVI Mux), for the file writer,
    // interleaving and INFO placeholder steps.
    void UseMux(IBaseFilter* mux) { m_mux = ComPtr<IBaseFilter>(mux); }
    // The AVI compressor's class id (GUID_NULL without one).
    GUID CompressorClassId() const { return m_compressorClass; }

private:
    HRESULT Fail(HRESULT hr, const QString& text);
    HRESULT CreateDmo(REFCLSID clsid, ComPtr<IBaseFilter>* filter, REFGUID category = DMOCATEGORY_VIDEO_EFFECT);
    HRESULT ConnectThroughCopy(IBaseFilter* layer, IBaseFilter* mux, const QString& directText);
    HRESULT InsertFrameRateChanger(IBaseFilter* layer, IPin* encoderIn, ComPtr<IPin>* changerOut, CMediaType* type);
    HRESULT BuildWmv(IBaseFilter* layer);
    HRESULT BuildAvi(IBaseFilter* layer);
    HRESULT BuildMpg(IBaseFilter* layer);
    HRESULT ConfigureEncoder(IBaseFilter* encoder);
    HRESULT DetachLayerInput(IBaseFilter* layer, ComPtr<IPin>* upstream, ComPtr<IPin>* layerInput);
    HRESULT InsertDecimator(IBaseFilter* layer);

    CGraphJob& m_job;
    IGraphBuilder* m_graph;
    BurnInOutputSettings m_s;
    BurnInOutputTexts m_texts;
    ComPtr<IBaseFilter> m_mux; // WMWriter, AVI Mux or PS Mux
    GUID m_compressorClass = GUID_NULL;
};

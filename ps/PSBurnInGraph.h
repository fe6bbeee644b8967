#pragma once
// CPSBurnInGraph: re-encodes an MPEG-2 program stream with the camera metadata, a time stamp, a custom
// text and a logo drawn into every picture, into AVI (uncompressed or through a compressor), WMV, MPG or
// MPG for DVD. The graph: "PS reader" into the platform's MPEG-2 demultiplexer ("A1 Filter") with the
// pins "Video", "Audio" (when audio is included) and "Vaux"; the video through the configured MPEG-2
// decoder (and "CSC" when the decoder cannot give RGB), the resizing or halving stage, "PS layer" and the
// output chain of the type; "Vaux" through "PS grab" into the job's store and a null renderer; the audio
// through its branch into the multiplexer. It runs without a clock. The owner builds, runs, polls and
// stops it on its thread; the store is the only state the streaming threads share.
#include <QString>
#include <memory>

#include "foundation/Images.h"
#include "foundation/MetaStore.h"
#include "foundation/Mpeg2BurnInJob.h"
#include "ps/PSDateSources.h"
#include "ps/PSLayerTrans.h"

class CPSSource;

class CPSBurnInGraph : public CMpeg2BurnInJob {
public:
    CPSBurnInGraph();
    ~CPSBurnInGraph() override;

    // The setters of the drawing and output options are CBurnInJobOptions'.

    // ---- fields the owner writes before Build (beside CMpeg2BurnInJob's)
    bool m_decimalGps = false, m_imperial = false;
    int32_t m_dateSource = 4; // Build replaces it by the source it could use

    // Builds the graph; S_OK, or the failing step's result with its text in the error text.
    HRESULT Build(const QString& decoderName, REFCLSID ac3Decoder, const QString& input, const QString& output,
                  REFCLSID decoder, const QString& ac3Name, const QString& compressorName, int32_t outputType,
                  bool includeAudio, bool decodeAc3);
    // The read block of the last picture drawn (E_FAIL before the layer exists).
    HRESULT GetCurrentPosition(LONGLONG* position)
    {
        return FilterPosition(position, m_layer.Get(), &CPSLayerTrans::LatestPosition);
    }
    HRESULT GetDuration(LONGLONG* duration) { return SourceDuration(duration, m_source != nullptr); }
    int64_t GetSkippedFrameCount() const { return m_layer ? m_layer->SkippedFrameCount() : 0; }
    bool IncompatibleDecoder() const { return m_layer && m_layer->IncompatibleDecoder(); }

    // The snapshot preview: draws the items of one record into the caller's bottom-up picture of
    // width x height (bufferSize bytes).
    HRESULT RenderPreview(uint8_t* bits, size_t bufferSize, const uint8_t* record, size_t recordLength,
                          const QString& input, int32_t width, int32_t height, int bitsPerPixel,
                          const ps::ThmValues& thm, int64_t time90k, int pictureType);

    // ---- values the owner reads
    int32_t DisplayAspectX() const { return m_aspectX; }
    int32_t DisplayAspectY() const { return m_aspectY; }
    bool Interlaced() const { return m_interlaced; }
    REFERENCE_TIME FrameDuration() const { return m_frameDuration; }
    const ps::PSDateSource& DateSource() const { return m_dates; }
    CPSLayerTrans* Layer() const { return m_layer.Get(); }
    // Handed to the layer as it is made: a build that pauses the graph already draws the first frame.
    decltype(CPSLayerTrans::m_onDrawn) m_onDrawn;
    CMetaStore& Store() { return m_store; }
    bool HalfRate() const { return m_halfRateAsked; }
    const BurnInResizeBox& MpgSize() const { return m_mpg; }

private:
    HRESULT LearnDecodedAudioType(IPin* decoderOut, CMediaType* type);
    void ConfigureLayer(CPSLayerTrans* layer, const QString& input);

    CMetaStore m_store;
    ComPtr<CPSSource> m_source;
    ComPtr<IMediaSeeking> m_sourceSeeking;
    ComPtr<CPSLayerTrans> m_layer;
    ps::PSDateSource m_dates;

    REFERENCE_TIME m_frameDuration = 0;
    int64_t m_rateNum = 30000, m_rateDen = 1001;
    PixelAspect m_pixel;
    int32_t m_sourceWidth = 0, m_sourceHeight = 0;
    int32_t m_aspectX = 1, m_aspectY = 1;
    bool m_interlaced = false;
    bool m_halfRateAsked = false;
    GUID m_layerSubtype = MEDIASUBTYPE_RGB24;
};

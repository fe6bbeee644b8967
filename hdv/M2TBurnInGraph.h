#pragma once
// CM2TBurnInGraph: re-encodes an HDV transport stream (1080 or 720 lines) with the camera metadata, a
// custom text and a logo drawn into every picture, into AVI (uncompressed or through a compressor), WMV,
// MPG or MPG for DVD. The graph: "M2T reader" (CM2TSource or CM2TSource720) into the platform's MPEG-2
// demultiplexer ("A1 Filter") with the pins "Video", "Audio" (when audio is included) and "Vaux"; the
// video through the configured MPEG-2 decoder (and "CSC" when the decoder cannot give RGB24), the
// resizing stage, "M2T layer" and the output chain of the type; "Vaux" through "M2T grab" into the
// job's store and a null renderer; the audio through the MPEG audio decoder and "M2T sound trim" (which
// starts it at the first picture) into the multiplexer. It runs without a clock. The owner builds, runs,
// polls and stops it on its thread; the store is the only state the streaming threads share.
#include <QString>
#include <memory>

#include "foundation/Images.h"
#include "foundation/Mpeg2BurnInJob.h"
#include "hdv/M2TLayerTrans.h"
#include "hdv/M2TMetaStore.h"
#include "hdv/M2TSource.h"

class CM2TBurnInGraph : public CMpeg2BurnInJob {
public:
    CM2TBurnInGraph();
    ~CM2TBurnInGraph() override;

    // ---- fields the owner writes before Build (beside CMpeg2BurnInJob's)
    int32_t m_centuryThreshold = 90;
    int32_t m_metaSource = 2; // Build replaces it by the source it could use

    // Builds the graph; S_OK, or the failing step's result with its text in the error text.
    HRESULT Build(const QString& decoderName, const QString& compressorName, const QString& input,
                  const QString& output, REFCLSID decoder, int32_t outputType, bool is720, bool includeAudio);
    // The block of the last picture drawn (E_FAIL before the layer exists).
    HRESULT GetCurrentPosition(LONGLONG* position)
    {
        return FilterPosition(position, m_layer.Get(), &CM2TLayerTrans::ProgressTime);
    }
    // Frames the layer dropped for time stamps that ran backwards.
    int64_t GetSkippedFrameCount() const;
    // The 1080 source repaired jumps in its time stamps.
    bool HadInputErrors() const;
    bool IncompatibleDecoder() const { return m_layer && m_layer->IncompatibleDecoder(); }

    // The burn-in preview: draws the items of the player's frame into the caller's picture.
    HRESULT CreateLayerFilter(int bitsPerPixel, const dv::DVPackTable& mainTable, const dv::DVPackTable& frameTable,
                              uint8_t* bits, bool shortAux, int32_t rateCode, const uint8_t* sampleHeader,
                              const hdv::CivilDateTime& dateTime, const QString& input, int32_t width, int32_t height);

    // ---- values the owner reads
    int64_t BlockSize() const { return m_blockSize; }
    int64_t BlockCount() const { return m_blockCount; }
    int32_t DisplayAspectX() const { return m_aspectX; }
    int32_t DisplayAspectY() const { return m_aspectY; }
    int32_t ScanType() const { return m_scanType; }
    REFERENCE_TIME FrameDuration() const { return m_frameDuration; }
    int64_t FileDate() const { return m_fileDate; }
    // What tests read.
    CM2TLayerTrans* Layer() const { return m_layer.Get(); }
    // Handed to the layer as it is made: a build that pauses the graph already draws the first frame.
    decltype(CM2TLayerTrans::m_onDrawn) m_onDrawn;
    CM2TMetaStore& Store() { return m_store; }
    int32_t MpgWidth() const { return m_mpg.width; }
    int32_t MpgHeight() const { return m_mpg.height; }
    bool MpgResize() const { return m_mpg.on; }
    int32_t AviWidth() const { return m_avi.width; }
    int32_t AviHeight() const { return m_avi.height; }
    bool AviResize() const { return m_avi.on; }
    uint32_t SceneCount() const { return m_sceneCount; }

    // The frame duration (100 ns) of an MPEG-2 frame_rate_code; 333666 for codes outside 1..8.
    static REFERENCE_TIME FrameDurationOfCode(int32_t code);

private:
    HRESULT AddSource(const QString& input, bool is720);
    // `halve`: every other picture is dropped in front of the layer.
    void ConfigureLayer(CM2TLayerTrans* layer, const QString& input, bool is720, bool halve);

    CM2TMetaStore m_store;
    ComPtr<CM2TSource> m_source;
    ComPtr<CM2TSource720> m_source720;
    ComPtr<CM2TLayerTrans> m_layer;

    int32_t m_aspectX = 1, m_aspectY = 1;
    int32_t m_scanType = 1;
    REFERENCE_TIME m_frameDuration = 0;
    int64_t m_blockSize = 0, m_blockCount = 0;
    int64_t m_fileDate = 0;
};

// The file time a metadata source 7 or 8 asks for; the source becomes 1 (none) when it cannot be read,
// and every other source but 2 becomes 1.
int32_t ResolveFileDateSource(int32_t source, const QString& input, int64_t* fileDate);

#pragma once
// CAVCBurnInGraph: re-encodes one AVCHD clip into AVI (uncompressed or through a compressor), WMV, MPG or
// MPG for DVD with the camera metadata, a custom text and a logo drawn into every picture. The graph:
// "AVC reader" into the platform's MPEG-2 demultiplexer ("A1 Filter") with the pins "Video", "Audio"
// (when audio is included) and, for dates from the playlist or the file system, "Vaux"; the video through
// "AVC grab" (the camera's entries into the job's store), the user's H.264 decoder, "CSC" when the
// decoder cannot give RGB24, the resizing stage and "AVC layer" into the output chain of the type; the
// audio through the sizer or the AC-3 decoder into the multiplexer; "Vaux" through "AVC Metadata" into
// the store and a null renderer. It runs without a clock. The owner builds, runs, polls and stops it on
// its thread; the store and the layer's counters are all the streaming threads share with it.
#include <QString>
#include <memory>

#include "avchd/AVCJobSettings.h"
#include "avchd/AVCLayerTrans.h"
#include "foundation/BurnInEndEvent.h"
#include "foundation/BurnInOutput.h"
#include "foundation/CodecChoice.h"
#include "foundation/GraphJob.h"
#include "foundation/Images.h"
#include "foundation/MetaStore.h"
#include "platform/mpeg2/Mpeg2Demultiplexer.h"

class CAVCSource;

class CAVCBurnInGraph : public CAVCJobSettings {
public:
    CAVCBurnInGraph();
    ~CAVCBurnInGraph() override;

    // ---- setters (owner, before Build)
    // 0, or the system error of a logo that cannot be loaded (the job then holds no logo).
    DWORD SetLogoImage(const QString& path, bool on, uint32_t packedPosition, int32_t height, int32_t transparency);
    void SetWmvResize(int32_t width, int32_t height, bool on);
    void SetMpgResize(int32_t width, int32_t height, bool on);

    // ---- fields the owner writes before Build
    bool m_wmvDeinterlace = false;
    uint32_t m_wmvQuality = 24;
    uint32_t m_mpgBitRate = 9300000;
    uint32_t m_dvdBitRate = 9300000;

    // Builds the graph; S_OK, or the failing step's result with its text in the error text. The job is
    // used once; after a failure the owner deletes it (and the output).
    HRESULT Build(const QString& input, const CodecChoice& videoDecoder, const QString& output,
                  const CodecChoice& audioDecoder, const QString& compressorName, int32_t outputType,
                  bool includeAudio, bool decodeAudio);
    // The first waiting event that ends the run: complete (1), user abort (2), error abort (3) or the
    // converter's size change (0x8001); false when none is waiting.
    bool GetGraphEvent(long* code, LONG_PTR* param) { return TakeBurnInEndEvent(m_mediaEvent.Get(), code, param); }
    // The highest source block the layer has drawn (E_FAIL before the layer exists).
    HRESULT GetCurrentPosition(LONGLONG* position)
    {
        return FilterPosition(position, m_layer.Get(), &CAVCLayerTrans::GetCurrentPosition);
    }
    // The clip's length in source blocks (E_NOTIMPL before the reader exists).
    HRESULT GetDuration(LONGLONG* duration) { return SourceDuration(duration, m_reader != nullptr); }
    // Frames the layer dropped for time stamps that ran backwards.
    uint64_t GetSkippedFrameCount() const { return m_layer ? m_layer->GetSkippedFrameCount() : 0; }
    bool IncompatibleDecoder() const { return m_layer && m_layer->IncompatibleDecoder(); }

    // The snapshot with burn-in: the overlay of the frame's entries and date drawn into the caller's
    // bottom-up picture of width x height (24 or 32 bits per pixel).
    HRESULT RenderPreview(const QString& input, int64_t rateNumerator, int64_t rateDenominator, int sourceHeight,
                          int width, int height, int bitsPerPixel, uint8_t* bits, const MdpmTagTable& entries,
                          uint64_t pts, uint8_t flags, const AVCRecDate& date);

    // ---- values the owner reads after the run ('vprp', conflict checks)
    bool Interlaced() const { return m_scanKind == 1; }
    GUID CompressorClass() const { return m_compressorClass; }
    REFERENCE_TIME FrameDuration() const { return m_frameDuration; }

    // What tests read.
    CAVCLayerTrans* Layer() const { return m_layer.Get(); }
    // Handed to the layer as it is made: a WMV build already pauses the graph, which draws the first frame.
    decltype(CAVCLayerTrans::m_onDrawn) m_onDrawn;
    CMetaStore& Store() { return m_store; }
    bool MpgResize() const { return m_mpgResize; }
    int32_t MpgWidth() const { return m_mpgWidth; }
    int32_t MpgHeight() const { return m_mpgHeight; }
    bool HasLogo() const { return m_logo != nullptr; }

private:
    struct StreamFacts;
    void ConfigureLayer(CAVCLayerTrans* layer, const QString& input, int64_t numerator, int64_t denominator,
                        bool halve);
    HRESULT BuildInput(const QString& input, StreamFacts& f);
    HRESULT CreateVideoDecoder(const CodecChoice& decoder, ComPtr<IBaseFilter>* filter);
    HRESULT ConnectDecoderToLayer(IBaseFilter* decoder, const CodecChoice& choice);
    HRESULT BuildAudio(IMpeg2Demultiplexer* demux, const StreamFacts& f, const CodecChoice& decoder,
                       int32_t outputType, bool decodeAudio, ComPtr<IPin>* audioOut, CMediaType* decodedType);
    HRESULT RewindSource();

    CMetaStore m_store;
    ComPtr<IMediaEventSink> m_eventSink;
    ComPtr<IBaseFilter> m_readerFilter; // holds the reader
    CAVCSource* m_reader = nullptr;
    ComPtr<IMediaSeeking> m_readerSeeking;
    ComPtr<CAVCLayerTrans> m_layer;
    std::unique_ptr<CImage> m_logo;

    QString m_input, m_output;
    REFERENCE_TIME m_frameDuration = 0;
    int32_t m_scanKind = 0;
    GUID m_compressorClass = GUID_NULL;
    uint32_t m_logoPosition = 0;
    int32_t m_logoHeight = 0, m_logoTransparency = 0;
    bool m_wmvResize = false;
    int32_t m_wmvWidth = 0, m_wmvHeight = 0;
    bool m_wmvKeepAspect = true;
    bool m_mpgResize = false;
    int32_t m_mpgWidth = 0, m_mpgHeight = 0;
    // The picture as Build works it out (1088 read as 1080) and the sample aspect.
    int32_t m_width = 1920, m_height = 1080;
    uint32_t m_sarX = 1, m_sarY = 1;
};

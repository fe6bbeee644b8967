#pragma once
// CMP4BurnInGraph: re-encodes an MP4 or MOV file (H.264, MPEG-4 Part 2 or MPEG-2 video) with its recording
// date and time, camera values, GPS, a custom text and a logo drawn into every picture, into AVI
// (uncompressed or through a compressor), WMV, MPG or MPG for DVD. The graph: file source into "MP4 Demux";
// the video through the chosen decoder (and "CSC" when the decoder cannot give RGB), the stage in front of
// the layer (resizer, 1088-line copy or "Decimate"), "MP4 layer" and the output chain of the type; the
// "Meta" pin through "MP4 grab" into the job's store and a null renderer; the sound decoded (AAC, AC-3) or
// as stored into the multiplexer. It runs without a clock. The owner builds, runs, polls and stops it on its
// thread; the store is the only state the streaming threads share.
#include <QString>
#include <functional>
#include <memory>

#include "foundation/BurnInJobOptions.h"
#include "foundation/BurnInOutput.h"
#include "foundation/GraphJob.h"
#include "foundation/Images.h"
#include "foundation/MetaStore.h"
#include "mp4/MP4BurnItems.h"
#include "foundation/CodecChoice.h"

class CMP4LayerTrans;

// The decoders the job may need, as the settings choose them.
struct MP4BurnDecoders {
    CodecChoice avc, mpeg4, mpeg2, aac, ac3;
};

// What the output types make of the input's frame rate.
struct MP4BurnRates {
    int64_t duration = 0;        // 100 ns, snapped to the standard durations
    uint32_t num = 0, den = 1;   // the input's rate
    bool halve = false;          // MPG for DVD from 50 or 59.94: every second picture goes
    bool change = false;         // a frame-rate converter is needed
    int32_t target = 0;          // its target: 25 (25/1), 29 (30000/1001) or 30 (30/1, MPG only)
};
// False, with the failure text, when the rate needs a change the platform cannot make (before Vista).
bool MP4BurnRateRules(int32_t outputType, uint32_t num, uint32_t den, bool vista, MP4BurnRates* rates,
                      QString* error);
// The DVD picture height a rate gets (0: none).
int32_t MP4BurnDvdHeight(const MP4BurnRates& rates);

class CMP4BurnInGraph : public CGraphJob, public CBurnInJobOptions {
public:
    CMP4BurnInGraph();
    ~CMP4BurnInGraph() override;

    // ---- setters (owner, before Build): CBurnInJobOptions', and the custom text with its position first
    using CBurnInJobOptions::SetCustomText;
    void SetCustomText(bool on, uint32_t position, const QString& text)
    {
        CBurnInJobOptions::SetCustomText(on, text, position);
    }

    // ---- fields the owner writes before Build
    bool localeOn = false;
    LCID locale = 0;
    bool progressAsFrameNumber = false;
    int32_t dateOrder = 1;
    int32_t dropNotation = 0;
    bool gpsDecimal = false, gpsImperial = false;
    int32_t metaSource = 6; // Build replaces it by the source it could use (1: none)
    bool wmvDeinterlace = false;
    uint32_t wmvQuality = 24;
    uint32_t mpgBitRate = 9300000;
    uint32_t dvdBitRate = 9300000;
    int32_t layout = 2;
    bool area43 = false;
    uint32_t itemMask = 0;
    const MP4ItemPositionTable* itemPositions = nullptr; // the owner's table

    // Builds the graph; S_OK, or the failing step's result with its text in the error text. A decoder the
    // input needs and the settings do not name: E_FAIL, no text, missingDecoder 1 AVC, 2 MPEG-4, 3 MPEG-2,
    // 4 AAC, 5 AC-3.
    HRESULT Build(const QString& input, const QString& output, const MP4BurnDecoders& decoders,
                  const QString& compressorName, int32_t outputType, bool includeAudio, bool decodeAudio,
                  int32_t* missingDecoder);
    // The first graph event that ends the run: complete (1), user abort (2), error abort (3) or the
    // program's own failure event 0x8001; false when none is waiting.
    bool GetGraphEvent(long* code, LONG_PTR* param);
    // The AVI multiplexer's position when there is one, else the graph's.
    HRESULT GetCurrentPosition(LONGLONG* position);
    int64_t GetSkippedFrameCount() const;
    // After the run: the pictures the input's sample tables hold that never reached the output (a damaged
    // file's: unreadable, undecodable, or dropped for their times, the skipped ones among them), counted as
    // the output's pictures (halved when the output halves the rate).
    int64_t GetLostPictureCount() const;
    bool NoTimeStamps() const;
    GUID GetCompressorClassId() const { return m_compressorClass; }

    // The burn-in preview: draws the items of the frame on screen into the caller's bottom-up picture of
    // width x height (bitsPerPixel 24 or 32, `size` bytes). sample: the frame's 80-byte camera record.
    HRESULT CreateLayerFilter(uint8_t* bits, size_t size, const QString& input, int64_t frameDuration,
                              int32_t rotation, int32_t width, int32_t height, int32_t bitsPerPixel,
                              const uint8_t* sample, const MP4ExifValues& exif, const MP4DateTime& recorded);

    // ---- values the owner reads after Build
    int32_t VideoKind() const { return m_videoKind; }
    int32_t AudioKind() const { return m_audioKind; }
    int32_t Interlaced() const { return m_interlaced; }
    uint32_t DisplayAspectX() const { return m_aspectX; }
    uint32_t DisplayAspectY() const { return m_aspectY; }
    int64_t FrameDuration() const { return m_frameDuration; }
    const MP4BurnRates& Rates() const { return m_rates; }
    CMP4LayerTrans* Layer() const { return m_layer; }
    // Handed to the layer as it is made: a WMV build already pauses the graph, which draws the first frame.
    std::function<void(REFERENCE_TIME start, const MP4ItemTexts &texts)> m_onDrawn;
    CMetaStore& Store() { return m_store; }
    const QString& ThmPath() const { return m_thmPath; }
    bool MpgResize() const { return m_mpg.on; }
    int32_t MpgWidth() const { return m_mpg.width; }
    int32_t MpgHeight() const { return m_mpg.height; }
    bool AviResize() const { return m_avi.on; }
    int32_t AviWidth() const { return m_avi.width; }
    int32_t AviHeight() const { return m_avi.height; }
    bool WmvResize() const { return m_wmv.on; }
    int32_t WmvWidth() const { return m_wmv.width; }
    int32_t WmvHeight() const { return m_wmv.height; }
    uint32_t SceneMode() const { return m_sceneOn; }
    uint32_t SceneLength() const { return m_sceneCount; }
    uint32_t SceneUnit() const { return m_countInFrames; }

private:
    HRESULT CreateVideoDecoder(const CodecChoice& choice, ComPtr<IBaseFilter>* decoder);
    HRESULT BuildAudioDecoding(IPin* audioPin, const MP4BurnDecoders& decoders, ComPtr<IPin>* audioOut,
                               CMediaType* decoded);
    HRESULT ConnectDecoderToLayer(IBaseFilter* decoder, const CodecChoice& choice);
    void ConfigureLayer(CMP4LayerTrans* layer, const QString& input, bool preview);
    QString DecoderText(const char* templ, const CodecChoice& choice) const;

    CMetaStore m_store;
    CMP4LayerTrans* m_layer = nullptr; // held by the graph (or by CreateLayerFilter while it draws)
    ComPtr<IMediaSeeking> m_muxSeeking;
    GUID m_compressorClass = GUID_NULL;

    int32_t m_audioKind = 1, m_videoKind = 0, m_interlaced = 0;
    int64_t m_frameDuration = 0;
    int64_t m_tablePictures = 0; // the output's share of the pictures the sample tables hold
    MP4BurnRates m_rates;
    uint32_t m_aspectX = 1, m_aspectY = 1;
    uint32_t m_pixelX = 1, m_pixelY = 1;
    int32_t m_rotation = 0;
    int32_t m_width = 0, m_height = 0;
    uint64_t m_baseTime = 0;
    MP4ExifValues m_exif;
    QString m_thmPath;
    GUID m_subtype;
};

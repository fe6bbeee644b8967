#pragma once
// CMP4PlayerGraph: plays one MP4 or MOV file in the main window: the decoded video in the video window, the
// metadata panel drawn by CMP4VideoMetaTrans from the demultiplexer's "Meta" pin in the panel window, and the
// audio through the audio renderer, which then clocks the graph. Built, driven and deleted on the
// user-interface thread.
#include <QString>
#include <array>

#include "foundation/PlayerGraph.h"
#include "mp4/MP4PanelItems.h"
#include "platform/graph/GraphInterfaces.h"

class Mpeg4Demultiplexor;
class CMP4VideoMetaTrans;

// Which decoder choice a build found empty: 0 none, 1 AVC video, 2 MPEG-4 Part 2 video, 3 MPEG-2 video,
// 4 AAC audio, 5 AC-3 audio.
enum MissingDecoderCode : int32_t {
    MissingDecoderNone = 0,
    MissingDecoderAvc = 1,
    MissingDecoderMpeg4 = 2,
    MissingDecoderMpeg2 = 3,
    MissingDecoderAac = 4,
    MissingDecoderAc3 = 5,
};

// A decoder choice of the settings: its class id (null or GUID_NULL when none) and its display name.
struct MP4DecoderChoice {
    const CLSID *clsid = nullptr;
    QString name;
    bool IsSet() const { return clsid && !clsid->IsNull(); }
};

class CMP4PlayerGraph : public CPlayerGraph
{
public:
    CMP4PlayerGraph();
    ~CMP4PlayerGraph() override;

    // ---- settings, before Build (and again after an options change)
    void SetDisplayOptions(int32_t dateFormat, int32_t dropNotation, bool frameCount);
    void SetMetaSource(int32_t kind) override;
    void SetTimeShift(bool on, int32_t years, int32_t months, int32_t days, int32_t hours, int32_t minutes,
                      int32_t seconds) override;
    void SetGPSUnits(bool decimalDegrees, bool imperial);
    void SetPanelLayout(int32_t layout);

    HRESULT Build(const QString &path, int32_t rendererKind, const MP4DecoderChoice &mpeg2, const MP4DecoderChoice &avc,
                  const MP4DecoderChoice &mpeg4, const MP4DecoderChoice &aac, const MP4DecoderChoice &ac3,
                  int32_t panelHeight, int32_t *missing);

    // The record of the picture GetCurrentImage took last (before any, the one the overlay kept after the
    // last seek), its recording date and the .THM camera values; false without an overlay.
    bool GetFrameMetadata(MP4MetaSample *record, MP4DateTime *date, MP4ExifValues *exif);

    // ---- transport
    HRESULT GetCurrentFrame(int64_t *frame) override;
    HRESULT GetFrameCount(int64_t *count) override;
    HRESULT GetCapabilities(DWORD *caps) override;
    int State() const override;
    HRESULT Run() override;
    HRESULT Pause() override;
    // A new graph's first pause: its picture is the first one, also when an early pause (the command
    // line's player, made while the window was) cued it already.
    HRESULT CueFirstPicture() override { return PauseAndAlign(true); }
    HRESULT Stop() override;
    // justCued: the graph has just cued from stopped, so the frame at the position is on screen as the
    // settings now stand, and a seek to that same position would only decode it again.
    HRESULT AlignToFrame(bool justCued = false);
    HRESULT StepFrames(int64_t n);
    HRESULT StepSeconds(int64_t seconds);
    HRESULT SeekToFrame(int64_t frame) override;
    HRESULT SeekToLastFrame();
    HRESULT PauseAtEnd() override { return SeekToLastFrame(); }
    // Drains the pending events; true when one of them is for the caller (code and parameter out).
    bool GetGraphEvent(long *code, LONG_PTR *param) override;

    // ---- renderers
    void SetVideoPosition(const RECT &source, RECT *destination);
    void SetMetaPosition(const RECT &source, RECT *destination, int32_t offset);
    void PlaceRenderers(RECT *video, const RECT &native, const RECT &panel, RECT *meta) override
    {
        SetVideoPosition(native, video);
        SetMetaPosition(panel, meta, 0);
    }
    HRESULT GetNativeVideoSize(LONG *width, LONG *height);
    // The picture on screen: with the enhanced renderer *header is filled and *bits holds the pixels; with a
    // mixing renderer *bits holds a packed DIB. Free with CoTaskMemFree. Right after a seek it waits for the
    // new position's picture.
    HRESULT GetCurrentImage(BITMAPINFOHEADER *header, BYTE **bits);
    // The new renderer is cued by a step of no frames, which puts the picture back on the frame grid.
    HRESULT ReconnectAndShowAgain(int64_t *frame) override;
    HRESULT ChangeRenderer(int32_t kind) override;

    // ---- what the main window and tests read
    IMediaControl *MediaControl() const { return m_mediaControl.Get(); }
    IMediaSeeking *MediaSeeking() const { return m_mediaSeeking.Get(); }
    IBaseFilter *PanelRenderer() const { return m_metaRenderer.Get(); }
    IBaseFilter *VideoDecoder() const { return m_videoDecoder.Get(); }
    Mpeg4Demultiplexor *Demultiplexor() const { return m_demux; }
    CMP4VideoMetaTrans *Overlay() const { return m_overlay; }
    int64_t FrameDuration() const { return m_frameDuration; }
    int64_t FirstFrameTime() const { return m_firstFrameTime; }
    int64_t Duration() const { return m_duration; }
    int32_t FrameRateCode() const { return m_frameRateCode; }
    int32_t PanelWidth() const { return m_panelWidth; }
    int32_t MetaSourceKind() const { return m_dateSource; }
    bool DateFound() const { return m_dateFound; }
    uint64_t RecordingDate() const { return m_recordingDate; }
    bool OwnDecoder() const { return m_ownDecoder; }
    // The panel width for a decoded picture width (800 at most, 640 at least; 720 stays with every kind
    // but the mixing renderer 7).
    static int32_t PanelWidthFor(int32_t pictureWidth, int32_t rendererKind);
    // The frame-rate code of a frame duration (4 for anything unknown).
    static int32_t FrameRateCodeFor(int64_t frameDuration);
    // Frames of a step of whole seconds at the frame-rate code; false for the rates that have none.
    static bool SecondsToFrames(int32_t frameRateCode, int64_t seconds, int64_t *frames);

protected:
    IBaseFilter *PanelFilter() const override { return m_overlayFilter.Get(); }
    // Unlike the other families, the decoder is asked for planar pictures first (see the definition).
    HRESULT ConnectVideoRenderer(IPin *decoderOut) override;

private:
    // A pause, then the position aligned to a frame; justCued as for AlignToFrame.
    HRESULT PauseAndAlign(bool justCued);
    HRESULT CreateVideoDecoder(const CLSID &clsid, ComPtr<IBaseFilter> *decoder);
    void ResolveMetaDate();
    bool ReadThmDate();
    bool ReadFileDate(bool created);
    void PassOverlaySettings();
    HRESULT SeekTo(REFERENCE_TIME position);
    void FitToPicture(const RECT &area, LONG w, LONG h, RECT *out) const;

    QString m_path;
    ComPtr<IBaseFilter> m_overlayFilter;
    ComPtr<IBaseFilter> m_videoDecoder;
    ComPtr<IPin> m_decoderOutput;
    Mpeg4Demultiplexor *m_demux = nullptr; // the graph holds it
    CMP4VideoMetaTrans *m_overlay = nullptr;
    RECT m_videoDestination{}, m_panelDestination{}, m_videoSource{};
    int64_t m_frameDuration = 0;
    int64_t m_halfFrame = 0;
    int64_t m_firstFrameTime = 0;
    int32_t m_frameRateCode = 4;
    int32_t m_panelWidth = 700;
    int32_t m_videoKind = 0; // 1 AVC, 2 MPEG-4 Part 2, 3 MPEG-2
    bool m_ownDecoder = false;
    MP4PanelSettings m_display;
    int32_t m_dateSource = 6;
    bool m_dateFound = true;
    QString m_sidePath;
    uint64_t m_recordingDate = 0;
    MP4ExifValues m_exif;
    int64_t m_duration = 0;
};

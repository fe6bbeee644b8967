#pragma once
// CPSPlayerGraph: plays one MPEG-2 program stream in the main window: the decoded video in the video
// window, the metadata panel of CPSVideoMetaTrans in the metadata window, the audio through the audio
// renderer, which then clocks the graph. Positions are exchanged in position units (the main window's
// slider: 0 to the position scale), which map onto the demultiplexer's byte positions. User-interface
// thread only.
#include <QString>
#include <vector>

#include "foundation/PlayerGraph.h"
#include "platform/graph/GraphInterfaces.h"
#include "ps/PSDateSources.h"

class PSDemultiplexor;
class CPSVideoMetaTrans;

class CPSPlayerGraph : public CPlayerGraph {
public:
    CPSPlayerGraph();
    ~CPSPlayerGraph() override;

    // ---- written by the main window before Build (and again after an options change)
    bool m_buildVideo = true, m_buildAudio = true, m_buildMeta = true;
    bool m_fpFrame = false;
    int32_t m_dateFormat = 1;
    int32_t m_dropNotation = 0;
    bool m_gpsFormat = false; // decimal degrees
    bool m_gpsImperial = false;
    int32_t m_displayMode = 0;

    // Copies the display settings into the overlay, when there is one, and relays it out.
    void PassDisplaySettings();

    // Builds the graph; *reason 1 without an MPEG-2 decoder choice, 2 for AC-3 audio without an AC-3
    // decoder choice (both E_FAIL without a text), else 0.
    HRESULT Build(const QString& mpeg2Name, const QString& path, int32_t rendererKind, const CLSID& mpeg2Decoder,
                  const CLSID& ac3Decoder, const QString& ac3Name, int32_t panelWidth, int32_t panelHeight,
                  int32_t* reason);
    bool IsOpen() const { return HasVideoRenderer(); }
    // Whether the chosen date source gave a date or camera records (read after Build).
    bool MetaFound() const { return m_metaFound; }
    int32_t MetaSourceKind() const { return m_metaSourceKind; }

    HRESULT SetVideoPosition(RECT* destination, const RECT& source);
    HRESULT SetVideoPositionAt(RECT* destination, const RECT& source, int32_t yOffset);
    void PlaceRenderers(RECT* video, const RECT& native, const RECT& panel, RECT* meta) override
    {
        SetVideoPosition(video, native);
        SetVideoPositionAt(meta, panel, 0);
    }
    HRESULT GetCapabilities(DWORD* caps) override;
    // The frame on screen in position units; the overlay's answer (1: none due yet).
    HRESULT GetCurrentFrame(int64_t* position) override { return ShownBarStep(position); }
    HRESULT GetFrameCount(int64_t* count) override { return BarStepCount(count); }
    HRESULT GetState(OAFilterState* state);

    HRESULT Pause() override;
    HRESULT CueFirstPicture() override { return PauseAndConfirm(); }
    // Pauses and makes the file's last frame the demultiplexer's position (after the end of the stream).
    HRESULT PauseAndSyncDemux();
    HRESULT PauseAtEnd() override { return PauseAndSyncDemux(); }
    HRESULT SetPosition(REFERENCE_TIME time);
    HRESULT SeekToFrame(int64_t position) override;
    HRESULT StepFrame(bool forward);
    HRESULT StepGop(bool forward);
    // Moves by a span of time, frame-exactly in display order, stopping at the file's first and last frame.
    HRESULT StepSeconds(int64_t seconds);
    // Drains the events; true when one matters to the window (code and parameter out).
    bool GetGraphEvent(long* code, LONG_PTR* param) override;

    HRESULT ChangeRenderer(int32_t kind) override;
    // With the enhanced renderer *header is filled and *bits holds the picture; with a windowless mixing
    // renderer *bits holds header and picture. Free with CoTaskMemFree. Right after a seek it waits for the
    // new position's picture.
    HRESULT GetCurrentImage(BITMAPINFOHEADER* header, BYTE** bits);
    // The 64-byte header, record and date of the picture GetCurrentImage took last (before any, of the
    // first frame after the last seek); nothing without the overlay.
    void CopyStillMeta(std::vector<uint8_t>* header, std::vector<uint8_t>* record, ps::RecordDate* date,
                       bool* dated);

    // ---- what tests and the main window read
    PSDemultiplexor* Demultiplexer() const { return m_demux; }
    CPSVideoMetaTrans* Overlay() const { return m_overlay; }
    IBaseFilter* VideoDecoder() const { return m_videoDecoder.Get(); }
    REFERENCE_TIME Duration() const { return m_barSpan; }
    int64_t RecordingDate() const { return m_source.fileTime; }

private:
    void ResolveMetaSource() override;
    void PassMetaSource() override;
    void PassTimeShift() override;
    IBaseFilter* PanelFilter() const override { return m_overlayFilter.Get(); }
    HRESULT BuildAudio(const CLSID& ac3Decoder, const QString& ac3Name);
    HRESULT BuildMetadata(int32_t panelWidth, int32_t panelHeight);
    HRESULT WaitPaused();
    HRESULT PauseAndConfirm();
    void CuePausedVmr7();
    template <class Move> HRESULT Step(Move move);
    // The picture the video renderer shows, from the panel's record of it: the file position the
    // demultiplexer gave it and its stream time. False when the renderer shows none or its record did not
    // come. PausedPicture: the same while the graph is not running (the picture stays on screen), waiting
    // at most waitMs for a pause or seek under way to show its picture.
    struct ShownPicture {
        int64_t position = 0, pts = 0;
    };
    bool ShownPictureNow(ShownPicture* shown);
    bool PausedPicture(ShownPicture* shown, DWORD waitMs);
    // The demultiplexer delivers again from the GOP of that picture, which is the first one shown.
    HRESULT SeekToPicture(const ShownPicture& shown);
    HRESULT ShownSpanPosition(int64_t* at) override;
    HRESULT DemuxSpanPosition(int64_t* at) override;
    bool IsVmr7() const { return m_rendererKind == 1 || m_rendererKind == 3; }

    QString m_path;
    bool m_metaFound = true;
    ps::PSDateSource m_source;

    ComPtr<IBaseFilter> m_overlayFilter;
    ComPtr<IBaseFilter> m_videoDecoder;
    ComPtr<IPin> m_decoderOut;
    PSDemultiplexor* m_demux = nullptr;    // the graph keeps it alive
    CPSVideoMetaTrans* m_overlay = nullptr; // behind m_overlayFilter
    bool m_hardwareDecoder = false;
    CLSID m_decoderClsid{};
    QString m_decoderName;
};

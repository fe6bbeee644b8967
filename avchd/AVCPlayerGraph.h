#pragma once
// CAVCPlayerGraph: plays one AVCHD clip in the main window: the clip's own demultiplexer ("AVC Reader"),
// the chosen H.264 decoder and the video renderer of window 1; AC-3 through the chosen decoder or LPCM
// through the byte swap to the audio renderer (the graph's clock); the camera records through the panel
// overlay to a second renderer in window 2. Positions are the demultiplexer's byte positions, which the
// main window's position bar maps linearly. User-interface thread only.
#include <QString>

#include <array>

#include "avchd/AVCVideoMetaTrans.h"
#include "foundation/PlayerGraph.h"
#include "foundation/MetaStore.h"
#include "platform/graph/GraphInterfaces.h"

class AVCDemultiplexor;

// The recording date of a clip from the playlists beside it (its own folder, then the PLAYLIST folder next
// to it) as a file time of the local civil date; the playlist that gave it (cleaned) into *playlist.
bool ReadAVCPlaylistDate(const QString& fileName, int64_t& baseTime, QString* playlist);

class CAVCPlayerGraph : public CPlayerGraph {
public:
    CAVCPlayerGraph();
    ~CAVCPlayerGraph() override;

    // ---- set by the creator before Build (display settings also later, then passed on)
    int32_t m_dateFormat = 1;
    int32_t m_dropNotation = 0;
    bool m_gpsDecimal = false, m_gpsImperial = false;
    int32_t m_panelLayout = 0; // the GPS layout of the panel when not 0
    bool m_videoOn = true, m_audioOn = true, m_metaOn = true;

    // Hands the display settings above to the overlay and lays its panel out again.
    void PassDisplaySettings();

    // Builds the graph for the clip. Each decoder choice is a class id and its display name.
    HRESULT Build(const QString& fileName, int32_t rendererKind, const GUID& avcDecoder, const QString& avcName,
                  const GUID& ac3Decoder, const QString& ac3Name, int32_t panelWidth, int32_t panelHeight);

    // ---- playback control (positions in bar steps unless said)
    HRESULT GetState(OAFilterState* state);
    HRESULT Pause() override;
    HRESULT CueFirstPicture() override { return PauseAndConfirm(); }
    // After the end of the stream: paused, and the demultiplexer's current frame is the last one.
    HRESULT PauseAndSyncDemux();
    HRESULT PauseAtEnd() override { return PauseAndSyncDemux(); }
    HRESULT GetCapabilities(DWORD* capabilities) override;
    // The bar position of the picture on screen.
    HRESULT GetCurrentFrame(int64_t* bar) override { return ShownBarStep(bar); }
    HRESULT GetFrameCount(int64_t* count) override { return BarStepCount(count); }
    HRESULT SetPosition(LONGLONG bytePosition);
    HRESULT SeekToFrame(int64_t bar) override;
    HRESULT StepFrame(bool forward);
    HRESULT StepGop(bool forward);
    // Drains the events; true when one matters (code and parameter out): 1, 2, 3, 22, or 31 in place
    // of an error abort that names a removed device.
    bool GetGraphEvent(long* code, LONG_PTR* param) override;

    // ---- display
    HRESULT SetVideoPosition(RECT* destination, const RECT& source);
    void PlaceRenderers(RECT* video, const RECT& native, const RECT& panel, RECT* meta) override
    {
        SetVideoPosition(video, native);
        SetMetaVideoPosition(0, panel, meta);
    }
    HRESULT GetVideoSize(LONG* width, LONG* height);
    // The camera values of the picture GetCurrentImage took last (before any, of the picture shown first
    // after the last seek): false without the overlay. *pts is the stream's own time of the picture.
    bool CopyCurrentMeta(uint64_t* pts, uint32_t* flags, MdpmTagTable* table, AVCSystemTime* time);
    // The stream's time (90 kHz) of the clip's first picture: a picture's time from the clip's start is its
    // own less this one.
    uint64_t ClipStartPts() const;
    // The picture on screen (see CDVPlayerGraph::GetCurrentImage); free with CoTaskMemFree.
    HRESULT GetCurrentImage(BITMAPINFOHEADER* header, BYTE** image);
    // S_FALSE when the decoder cannot feed the new kind and the previous one was put back.
    HRESULT ChangeRenderer(int32_t kind) override;

    // ---- read by the main window and tests
    LONGLONG Duration() const { return m_barSpan; }
    int32_t Width() const { return m_width; }
    int32_t Height() const { return m_height; }
    int32_t MetaSourceKind() const { return m_metaSourceKind; }
    bool DateFound() const { return m_dateFound; }
    int64_t BaseTime() const { return m_baseTime; }
    AVCDemultiplexor* Demux() const { return m_demux; }
    CAVCVideoMetaTrans* Overlay() const { return m_overlay; }
    IBaseFilter* VideoDecoder() const { return m_videoDecoder.Get(); }

    // Recording dates outside the stream (each sets the base time when it answers true).
    bool ReadPlaylistDate(const QString& fileName);
    bool ReadFileCreatedDate(const QString& fileName);
    bool ReadFileModifiedDate(const QString& fileName);
    void ResolveMetaSource() override;

private:
    IBaseFilter* PanelFilter() const override { return m_overlayFilter.Get(); }
    // Mixing renderers report a 1440-wide picture at its shown width.
    LONG BasicVideoWidth(long width, long) const override { return width == 1440 ? 1920 : LONG(width); }
    HRESULT StepDemux(bool gop, bool forward);
    // The demultiplexer's byte position of the picture the video renderer shows, from the overlay's record
    // of it: false when the renderer shows none or its record did not come.
    bool ShownPicture(AVCMetaSnapshot* shown);
    // The same while the graph is not running (a picture that stays on screen), waiting at most waitMs for
    // a pause or seek under way to show its picture; false while it runs.
    bool PausedPicture(AVCMetaSnapshot* shown, DWORD waitMs);
    // The demultiplexer delivers again from the group of that picture, which is the first one shown.
    HRESULT SeekToPicture(const AVCMetaSnapshot& shown);
    REFERENCE_TIME HalfFrame() const;
    HRESULT CreateVideoDecoder(const GUID& clsid, const QString& name);
    HRESULT BuildAudio(const GUID& ac3Decoder, const QString& ac3Name);
    HRESULT BuildMeta(int32_t panelWidth, int32_t panelHeight);
    void PassMetaSource() override;
    void PassTimeShift() override;
    // Waits at most twice for the state; ends early on S_OK (and VFW_S_CANT_CUE when cueAccepted).
    HRESULT WaitForState(bool cueAccepted, OAFilterState* state);
    HRESULT PauseAndConfirm();
    HRESULT ShownSpanPosition(int64_t* at) override;
    HRESULT DemuxSpanPosition(int64_t* at) override;

    QString m_fileName;
    bool m_dateFound = true;
    int64_t m_baseTime = 0; // FILETIME of the resolved date
    ComPtr<IBaseFilter> m_overlayFilter, m_demuxFilter;
    ComPtr<IBaseFilter> m_videoDecoder;
    GUID m_decoderClsid{};
    ComPtr<IPin> m_decoderOutput;
    AVCDemultiplexor* m_demux = nullptr;   // the graph keeps it
    CAVCVideoMetaTrans* m_overlay = nullptr; // the graph keeps it
    bool m_ownDecoder = false;
    int32_t m_width = 0, m_height = 0, m_timeScale = 30000, m_tickCount = 1001;
};

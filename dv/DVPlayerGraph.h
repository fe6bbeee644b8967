#pragma once
// CDVPlayerGraph: plays one DV source in the main window: the decoded video in the primary video window,
// and the metadata panel drawn by CDvMetaTrans in the secondary one. Builds the graph for a DV AVI
// (type 1 or 2) or a raw DV file, and drives it for the player controls. User-interface thread only.
#include <QString>
#include <algorithm>
#include <array>

#include "dv/DVFile.h"
#include "dv/DVMetaPanel.h"
#include "foundation/PlayerGraph.h"
#include "platform/graph/GraphInterfaces.h"

class CDvMetaTrans;
class AVIDemultiplexor;

class CDVPlayerGraph : public CPlayerGraph {
public:
    CDVPlayerGraph();
    ~CDVPlayerGraph() override;

    // Builds the graph. A null or empty file name means the DV device with the external-device id.
    HRESULT Build(const QString& fileName, uint64_t deviceId, DVFileType fileType, int32_t rendererKind,
                  int32_t decoderResolution, int32_t dateOrder, int32_t centuryThreshold, int32_t dropNotation,
                  bool frameNumberDisplay, int32_t panelWidth, int32_t panelHeight);

    // ---- positions (frame numbers from 0)
    HRESULT GetCurrentFrame(int64_t* frame) override;
    HRESULT GetFrameCount(int64_t* count) override;
    HRESULT GetCapabilities(DWORD* capabilities) override;
    // The metadata of the picture GetCurrentImage took last (before any, of the first frame after the last
    // seek).
    bool GetCurrentPackTable(DVDateTime* date, int64_t* frame, DVPackTable* table);

    // ---- transport
    HRESULT Run() override;
    HRESULT Pause() override;
    HRESULT Stop() override;
    // Paused and the picture drawn again; the graph is already at its last frame.
    HRESULT PauseAtEnd() override;
    HRESULT StepFrames(int64_t delta);
    HRESULT JumpSeconds(int32_t seconds);
    HRESULT SetPosition(REFERENCE_TIME time);
    HRESULT SeekToFrame(int64_t frame) override;
    HRESULT RefreshFrame();
    // Drains the pending events; true when one of them matters to the window (code and parameter out).
    bool GetGraphEvent(long* code, LONG_PTR* param) override;

    // ---- display
    HRESULT SetVideoPosition(const RECT& native, RECT* window);
    void PlaceRenderers(RECT* video, const RECT& native, const RECT& panel, RECT* meta) override
    {
        SetVideoPosition(native, video);
        SetMetaVideoPosition(0, panel, meta);
    }
    HRESULT GetVideoSize(LONG* height, LONG* width);
    // The position is read before the renderer goes, and the picture drawn again after the seek.
    HRESULT ReconnectAndShowAgain(int64_t* frame) override;
    // The picture on screen: with the enhanced renderer *header is filled and *image holds the bits; with a
    // mixing renderer *image holds header and bits. Free with CoTaskMemFree. Right after a seek it waits
    // for the new position's picture.
    HRESULT GetCurrentImage(BYTE** image, BITMAPINFOHEADER* header);

    // ---- what tests and the main window read
    REFERENCE_TIME FrameDuration() const { return m_frameDuration; }
    REFERENCE_TIME Duration() const { return m_duration; }
    bool Is625() const { return m_is625; }
    CDvMetaTrans* MetaFilter() const { return m_metaTrans; }

    // Free helpers shared by the families' graph builders.
    static ComPtr<IFileSourceFilter> QueryFileSourceFilter(IBaseFilter* filter);
    static bool IsPcmAudioHeaderConsistent(IPin* pin);

private:
    // The video renderer shows a frame that ends at the start without holding the stream on it (see
    // CVideoRendererBase::SetEarlyPictureUnheld): a DV AVI's stand-in for a frame its index drops, which
    // behind the DV splitter shares a thread with sound that ends at the start.
    HRESULT ConfigureRenderer(IBaseFilter* renderer, bool primary, int32_t kind) override;
    // DV keeps its failure texts within 127 characters.
    HRESULT Fail(HRESULT hr, const QString& text);
    // A DV picture 720 or 360 wide is shown at its frame's shape.
    LONG BasicVideoWidth(long width, long height) const override;
    HRESULT AddTeeSplitterDecoder(IBaseFilter* source, int32_t resolution, ComPtr<IPin>* metaOut,
                                  const char* connectText, const char* decoderOutputText);
    HRESULT AddDecoder(int32_t resolution, ComPtr<IBaseFilter>* decoder);
    HRESULT RenderDecodedVideo(IBaseFilter* decoder, const char* noOutputText);
    // Renders the splitter's audio output; none (no audio in the stream) is no error.
    HRESULT RenderSplitterAudio(IBaseFilter* splitter);
    // The source branches; each ends with the decoded video at the renderer and a whole-frame output.
    HRESULT BuildAviSource(int32_t resolution, ComPtr<IPin>* metaOut);
    HRESULT BuildRawSource(int32_t resolution, ComPtr<IPin>* metaOut);
    HRESULT BuildMovSource(int32_t resolution, ComPtr<IPin>* metaOut);
    HRESULT BuildDeviceSource(uint64_t deviceId, int32_t resolution, ComPtr<IPin>* metaOut);
    void ResolveMetaSource() override;
    bool IsMov() const { return m_fileType == DVFT_DV_MOV; }
    int64_t LastMovFrame() const { return std::max<int64_t>(0, m_movSampleCount - 1); }
    // The panel's date source and the time shift, handed over together.
    void PassMetaSource() override;
    void PassTimeShift() override { PassMetaSource(); }
    HRESULT SeekAbsolute(REFERENCE_TIME t);

    QString m_fileName;
    ComPtr<IBaseFilter> m_device;
    ComPtr<IBaseFilter> m_movReader;
    CDvMetaTrans* m_metaTrans = nullptr; // the graph holds its reference
    ComPtr<IBaseFilter> m_metaHold;      // keeps the overlay alive while it is out of a graph
    bool m_live = false;
    REFERENCE_TIME m_frameDuration = 400000, m_halfFrame = 200000;
    bool m_is625 = false;
    REFERENCE_TIME m_duration = 0;
    DVFileType m_fileType = 0;
    bool m_metaFound = true;
    int64_t m_metaDate = 0;
    int64_t m_movFirstDuration = 0, m_movSampleCount = 0;
};

#pragma once
// CPlayerGraph: what the main window asks of every family's player graph, and the building and
// renderer-swap steps the families' graphs share. Positions are frame numbers from 0 for DV and MP4/MOV,
// and steps of the position bar mapped linearly onto the file's bytes for AVCHD, HDV and program streams
// (their bar range is set by the window after Build). User-interface thread only.
#include <QString>

#include <array>

#include "foundation/GraphHolder.h"

class CPlayerGraph : public CGraphHolder {
public:
    CPlayerGraph() = default;
    virtual ~CPlayerGraph() = default;

    // ---- read by the main window and tests
    IGraphBuilder* Graph() const { return m_graph.Get(); }
    IMediaControl* Control() const { return m_mediaControl.Get(); }
    IMediaEventEx* MediaEvent() const { return m_mediaEvent.Get(); }
    IBaseFilter* VideoRenderer() const { return m_videoRenderer.Get(); }
    IBaseFilter* MetaRenderer() const { return m_metaRenderer.Get(); }
    int32_t RendererKind() const { return m_rendererKind; }

    // Where the graph's events are posted; set before Build.
    void SetNotifyWindow(HWND window, UINT message)
    {
        m_notifyWindow = window;
        m_notifyMessage = message;
    }

    // ---- transport
    // Run and Stop wait for the graph's new state (see WaitForGraphState).
    virtual HRESULT Run();
    virtual HRESULT Pause() = 0;
    // The first pause of a graph just built, which cues its first picture. A family whose pause also sets
    // its reader back to the picture shown leaves that out here: the opener seeks straight after.
    virtual HRESULT CueFirstPicture() { return Pause(); }
    virtual HRESULT Stop();
    virtual HRESULT SeekToFrame(int64_t position) = 0;
    // The position of the picture on screen; anything but S_OK leaves the window's slider where it is.
    virtual HRESULT GetCurrentFrame(int64_t* position) = 0;
    // The number of positions: frames, or the bar's steps.
    virtual HRESULT GetFrameCount(int64_t* count) = 0;
    virtual HRESULT GetCapabilities(DWORD* capabilities) = 0;
    // The graph state with a 500 ms limit: 0 stopped, 1 paused, 2 running; -1 when it cannot be read.
    virtual int State() const;
    // After the end of the stream: paused on the last frame, ready to play again.
    virtual HRESULT PauseAtEnd() = 0;

    // ---- the position bar of the families whose positions span the file (AVCHD, HDV, program streams)
    // Its number of steps, set by the window after Build.
    int32_t m_barRange = 2000;
    // The demultiplexer's current frame on the bar; E_NOINTERFACE, *bar as it was, without one.
    HRESULT GetDemuxFrame(int64_t* bar);

    // ---- settings the window hands in
    // Which of the family's metadata kinds the panel shows; with the picture shown, resolved and handed to
    // the overlay at once.
    virtual void SetMetaSource(int32_t kind);
    // The recording times shown are shifted by these amounts while on.
    virtual void SetTimeShift(bool on, int32_t years, int32_t months, int32_t days, int32_t hours, int32_t minutes,
                              int32_t seconds);
    // The picture shown at a forced shape (aspect 1: 4:3, else 16:9), or at the stream's own.
    void SetForcedAspect(bool on, int32_t aspect)
    {
        m_forceAspect = on;
        m_forcedAspect = aspect;
    }
    bool m_forceAspect = false;
    int32_t m_forcedAspect = 2;

    // ---- windows
    // Places both renderers: the native picture into the video window's rectangle, the panel picture into
    // the panel window's.
    virtual void PlaceRenderers(RECT* video, const RECT& native, const RECT& panel, RECT* meta) = 0;

    // ---- events and renderers
    // Drains the pending events; true when one of them matters to the window (code and parameter out).
    virtual bool GetGraphEvent(long* code, LONG_PTR* param) = 0;
    // Takes the video renderer out and puts a new one of the same kind in its place (after the panel's
    // renderer took up the new display); nothing to do with the enhanced renderer.
    virtual HRESULT ReconnectRenderer();
    // A renderer of another kind in place of the present one; S_FALSE: the decoder cannot feed that kind and
    // the previous kind is back. E_NOTIMPL where the window rebuilds the player instead.
    virtual HRESULT ChangeRenderer(int32_t /*kind*/) { return E_NOTIMPL; }
    // After a display change: a new renderer, and the picture that was on screen shown again, paused.
    // *position is where the window's slider goes (-1: leave it).
    virtual HRESULT ReconnectAndShowAgain(int64_t* position);
    // What the last failure was doing.
    const QString& ErrorText() const { return m_errorText; }

    // A video renderer is in place and set up for the window.
    bool HasVideoRenderer() const { return m_pDisplay || m_pWc9 || m_pWc7 || m_pVideoWindow; }

    // The position of the picture on screen, 0 when the graph cannot tell. Read it before a renderer
    // change: stopping the graph lets the metadata branch take in samples past the picture shown.
    int64_t ShownFrame();
    // Seeks `position` again and pauses, so a new renderer or new settings show that picture.
    HRESULT CueFrame(int64_t position);

    // The panel's renderer placed in its window; see PlaceMetaRenderer.
    HRESULT SetMetaVideoPosition(int32_t offset, const RECT& panel, RECT* window);

protected:
    // For the destructors: no more events to the window, the graph stopped and both windows given back.
    void StopForGood();
    // Window 1's (primary) or window 2's renderer interfaces let go, a windowed renderer's window given back.
    void ReleaseRendererWindow(bool primary);

    // ---- renderer set-up; each failure is named in ErrorText()
    // Sets a renderer up for window 1 (primary) or 2. With m_readyWhilePaused the video renderer starts a
    // run on pictures decoded while paused, not on a decoder that the paused picture held back.
    virtual HRESULT ConfigureRenderer(IBaseFilter* renderer, bool primary, int32_t kind);
    HRESULT ConfigureWindowed(IBaseFilter* renderer, bool primary);
    HRESULT SetAspectMode(IBaseFilter* renderer, bool primary, DWORD mode);
    // The picture keeps its shape unless forced, the panel always; texted "Could not set aspect ratio mode".
    HRESULT SetAspectModes();
    // The video renderer of m_rendererKind made and set up for window 1.
    HRESULT AddVideoRenderer(const QString& addText, const QString& configureText);
    // The panel's renderer of m_rendererKind made, set up for window 2 and fed by panelFilter.
    HRESULT AddPanelRenderer(IBaseFilter* panelFilter, const QString& addText, const QString& connectText);
    // The filter feeding the panel's renderer; null without a panel.
    virtual IBaseFilter* PanelFilter() const { return nullptr; }
    // The family's answer to m_metaSourceKind (a date found or not), and its hand-over to the overlay.
    virtual void ResolveMetaSource() {}
    virtual void PassMetaSource() {}
    // m_timeShiftOn and m_timeShift handed to the overlay.
    virtual void PassTimeShift() {}

    // The width the picture is shown at: its own, or the forced shape's over its height (1088 lines show
    // as 1080).
    LONG DisplayWidth(const RECT& source) const;
    // The native size from whichever renderer interface window 1 has; a mixing renderer's basic video
    // width goes through BasicVideoWidth.
    HRESULT ShownVideoSize(LONG* width, LONG* height);
    virtual LONG BasicVideoWidth(long width, long /*height*/) const { return LONG(width); }
    // The picture on screen (see GrabShownPicture): the enhanced renderer's grab is cut to stillFit.
    HRESULT GrabCurrentImage(BITMAPINFOHEADER* header, BYTE** image, const RECT& stillFit);

    // The chosen video decoder made and added to the graph as `filterName`: the program's own when clsid is
    // ownClsid (*own true), else a registered filter or a media object in the wrapper filter. codec names
    // the video in the failure texts ("AVC", "MPEG-2"); setup as for RenewOwnDecoder, for either kind.
    HRESULT CreateChosenDecoder(REFCLSID clsid, REFCLSID ownClsid, const QString& chosenName, const QString& codec,
                                const QString& filterName, int setup, ComPtr<IBaseFilter>* decoder, bool* own);
    // The reader's video into the decoder and the decoder into the video renderer; m_rendererPin becomes the
    // renderer's input.
    HRESULT ConnectDecoderToRenderer(IBaseFilter* reader, IBaseFilter* decoder, ComPtr<IPin>* decoderOutput,
                                     const QString& codec, const QString& chosenName, REFCLSID clsid);
    // A filter of clsid made and added to the graph as `name`; createText and addText name the failures.
    HRESULT AddNewFilter(REFCLSID clsid, const QString& name, const QString& createText, const QString& addText,
                         ComPtr<IBaseFilter>* filter);
    // The audio renderer made and added; the graph's clock.
    HRESULT AddAudioRenderer(ComPtr<IBaseFilter>* renderer);
    HRESULT ClockFrom(IBaseFilter* audioRenderer);

    // The renderer of `kind` takes the place of the one taken out (fed by upstream); when the decoder cannot
    // feed that kind, the previous kind is made again (*fellBack). own renews the program's own decoder
    // first (see RenewOwnDecoder). Then the panel's renderer follows the new kind.
    struct OwnDecoder {
        bool own;
        const GUID* clsid;
        QString name;
        int setup;
        ComPtr<IBaseFilter>* decoder;
        ComPtr<IPin>* output;
    };
    HRESULT SwapVideoRenderer(int32_t kind, const OwnDecoder& own);

    HRESULT Fail(HRESULT hr, const QString& text)
    {
        m_errorText = text;
        return hr;
    }

    // ---- the bar over the file (see m_barRange)
    // What the bar spans (bytes or media time): the graph's duration, read once built.
    int64_t m_barSpan = 0;
    HRESULT ReadBarSpan();
    int64_t BarToSpan(int64_t bar) const { return m_barRange > 0 ? m_barSpan * bar / m_barRange : 0; }
    int64_t SpanToBar(int64_t at) const { return m_barSpan > 0 ? int64_t(m_barRange) * at / m_barSpan : 0; }
    // The bar step of a span position read by `read` (the shown picture or the demultiplexer).
    HRESULT BarStepAt(HRESULT (CPlayerGraph::*read)(int64_t*), int64_t* bar);
    // GetFrameCount and GetCurrentFrame of those families: the step after the last, and the step of the
    // overlay's picture (written whenever the overlay answers, S_OK or not).
    HRESULT BarStepCount(int64_t* count) const;
    HRESULT ShownBarStep(int64_t* bar);
    // Where the overlay's picture and the demultiplexer's frame are in what the bar spans; E_NOINTERFACE
    // without them.
    virtual HRESULT ShownSpanPosition(int64_t* /*at*/) { return E_NOTIMPL; }
    virtual HRESULT DemuxSpanPosition(int64_t* /*at*/) { return E_NOTIMPL; }

    // ---- building steps; each failure is named in ErrorText()
    // The graph and its control, event and seeking interfaces. seekingText names a missing seeking interface.
    HRESULT CreateGraph(ComPtr<IGraphBuilder>* graph, ComPtr<IMediaControl>* control, ComPtr<IMediaEventEx>* events,
                        ComPtr<IMediaSeeking>* seeking,
                        const QString& seekingText = QStringLiteral("Could not create the Media Event object"));
    // The graph's events go to the notify window; a display change is left to the window, which rebuilds
    // the renderer itself.
    HRESULT SendEventsToWindow(IMediaEventEx* events);

    // The panel picture's filter into the panel renderer, through a colour space converter where the
    // renderer wants one (else the converter leaves the graph again); connectText names a failed connection.
    HRESULT ConnectPanelRenderer(IGraphBuilder* graph, IBaseFilter* panelFilter, IBaseFilter* renderer,
                                 const QString& connectText);

    // ---- renderer swap steps; each failure is named in ErrorText()
    // The metadata renderer connects again, so that it takes up the new display.
    HRESULT ReconnectMetaRenderer(IGraphBuilder* graph, IBaseFilter* metaRenderer);
    // The video renderer is disconnected from what fed it (*upstream) and taken out of the graph.
    HRESULT DetachVideoRenderer(IGraphBuilder* graph, IBaseFilter* renderer, ComPtr<IPin>* rendererInput,
                                ComPtr<IPin>* upstream);
    // A new video renderer is connected to what fed the old one (through ConnectVideoRenderer) and
    // m_rendererPin becomes its input; connectText names a failed connection.
    HRESULT AttachVideoRenderer(IPin* upstream, const QString& connectText);
    // What fed the video renderer (a decoder's output) connected to m_videoRenderer again after a swap, in
    // whatever type the two agree on; a family whose decoders have a better type to offer picks it here.
    virtual HRESULT ConnectVideoRenderer(IPin* upstream);

    // The program's own video decoder is made anew with a new renderer: the old one (*decoder) is taken
    // out and a fresh one of `clsid` put in its place under `name`, fed by what fed the old one (the
    // kDecoder... flags set it up before it joins). *decoderOutput and *upstream, which held the old
    // decoder's output, become the new decoder's output.
    enum DecoderSetup { kDecoderAsMade = 0, kDecoderFewThreads = 1, kDecoderCueAtOnce = 2, kDecoderOneThread = 4 };
    // A decoder of ours set up by the kDecoder... flags; others are left alone.
    static void SetUpDecoder(IBaseFilter* decoder, int setup);
    HRESULT RenewOwnDecoder(IGraphBuilder* graph, REFCLSID clsid, const QString& name, int setup,
                            ComPtr<IBaseFilter>* decoder, ComPtr<IPin>* decoderOutput, ComPtr<IPin>* upstream);

    QString m_errorText;
    HWND m_notifyWindow = nullptr;
    UINT m_notifyMessage = 0;

    // Released last, after the family's own filters.
    ComPtr<IGraphBuilder> m_graph;
    ComPtr<IMediaControl> m_mediaControl;
    ComPtr<IMediaEventEx> m_mediaEvent;
    ComPtr<IMediaSeeking> m_mediaSeeking;
    ComPtr<IBaseFilter> m_videoRenderer, m_metaRenderer;
    ComPtr<IPin> m_rendererPin; // the video renderer's input
    int32_t m_rendererKind = 0;
    bool m_readyWhilePaused = false;
    int32_t m_metaSourceKind = 2;
    bool m_timeShiftOn = false;
    std::array<int32_t, 6> m_timeShift{}; // years, months, days, hours, minutes, seconds
    // Where the picture and the panel were placed last, and the picture's own rectangle.
    RECT m_videoRect{}, m_metaRect{}, m_sourceRect{};
    // The media position of the picture GetCurrentImage took last, when the renderer told it.
    REFERENCE_TIME m_stillPosition = 0;
    bool m_stillKnown = false;
};

// The texts that lead the user to the options when a decoder and a renderer find no common type.
const QString& RendererMismatchText(bool vmr7);
// A decoder the system could not load: "<what>:\r\n\r\nName:...GUID:..." and the damaged-registration advice.
QString DecoderLoadFailureText(const QString& what, const QString& name, REFCLSID clsid);

#pragma once
// CPlayerGraph: what the main window asks of every family's player graph, and the building and
// renderer-swap steps the families' graphs share. Positions are frame numbers from 0 for DV and MP4/MOV,
// and steps of the position bar mapped linearly onto the file's bytes for AVCHD, HDV and program streams
// (their bar range is set by the window after Build). User-interface thread only.
#include <QString>

#include "foundation/GraphHolder.h"

class CPlayerGraph : public CGraphHolder {
public:
    CPlayerGraph() = default;
    virtual ~CPlayerGraph() = default;

    // Where the graph's events are posted; set before Build.
    void SetNotifyWindow(HWND window, UINT message)
    {
        m_notifyWindow = window;
        m_notifyMessage = message;
    }

    // ---- transport
    virtual HRESULT Run() = 0;
    virtual HRESULT Pause() = 0;
    virtual HRESULT Stop() = 0;
    virtual HRESULT SeekToFrame(int64_t position) = 0;
    // The position of the picture on screen; anything but S_OK leaves the window's slider where it is.
    virtual HRESULT GetCurrentFrame(int64_t* position) = 0;
    // The number of positions: frames, or the bar's steps.
    virtual HRESULT GetFrameCount(int64_t* count) = 0;
    virtual HRESULT GetCapabilities(DWORD* capabilities) = 0;
    // The graph state with a 500 ms limit: 0 stopped, 1 paused, 2 running; -1 when it cannot be read.
    virtual int State() const = 0;
    // After the end of the stream: paused on the last frame, ready to play again.
    virtual HRESULT PauseAtEnd() = 0;

    // ---- settings the window hands in
    // Which of the family's metadata kinds the panel shows.
    virtual void SetMetaSource(int32_t kind) = 0;
    // The recording times shown are shifted by these amounts while on.
    virtual void SetTimeShift(bool on, int32_t years, int32_t months, int32_t days, int32_t hours, int32_t minutes,
                              int32_t seconds) = 0;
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
    // Takes the video renderer out and puts a new one of the same kind in its place.
    virtual HRESULT ReconnectRenderer() = 0;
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

protected:
    HRESULT Fail(HRESULT hr, const QString& text)
    {
        m_errorText = text;
        return hr;
    }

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
    // A new video renderer is connected to what fed the old one; connectText names a failed connection.
    HRESULT AttachVideoRenderer(IGraphBuilder* graph, IPin* upstream, IBaseFilter* renderer,
                                ComPtr<IPin>* rendererInput, const QString& connectText);

    // The program's own video decoder is made anew with a new renderer: the old one (*decoder) is taken
    // out and a fresh one of `clsid` put in its place under `name`, fed by what fed the old one (the
    // kDecoder... flags set it up before it joins). *decoderOutput and *upstream, which held the old
    // decoder's output, become the new decoder's output.
    enum DecoderSetup { kDecoderAsMade = 0, kDecoderFewThreads = 1, kDecoderCueAtOnce = 2 };
    HRESULT RenewOwnDecoder(IGraphBuilder* graph, REFCLSID clsid, const QString& name, int setup,
                            ComPtr<IBaseFilter>* decoder, ComPtr<IPin>* decoderOutput, ComPtr<IPin>* upstream);

    QString m_errorText;
    HWND m_notifyWindow = nullptr;
    UINT m_notifyMessage = 0;
};

#pragma once
// CPlayerGraph: what the main window asks of every family's player graph. Positions are frame numbers
// from 0 for DV and MP4/MOV, and steps of the position bar mapped linearly onto the file's bytes for
// AVCHD, HDV and program streams (their bar range is set by the window after Build). User-interface
// thread only.
#include <QString>

#include "foundation/GraphHolder.h"

class CPlayerGraph : public CGraphHolder {
public:
    CPlayerGraph() = default;
    virtual ~CPlayerGraph() = default;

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

    // ---- events and renderers
    // Drains the pending events; true when one of them matters to the window (code and parameter out).
    virtual bool GetGraphEvent(long* code, LONG_PTR* param) = 0;
    // Takes the video renderer out and puts a new one of the same kind in its place.
    virtual HRESULT ReconnectRenderer() = 0;
    // After a display change: a new renderer, and the picture that was on screen shown again, paused.
    // *position is where the window's slider goes (-1: leave it).
    virtual HRESULT ReconnectAndShowAgain(int64_t* position);
    virtual const QString& ErrorText() const = 0;

    // A video renderer is in place and set up for the window.
    bool HasVideoRenderer() const { return m_pDisplay || m_pWc9 || m_pWc7 || m_pVideoWindow; }

    // Seeks the picture on screen again and pauses, so a new renderer or new settings show it; *position
    // is where it is (0 when the graph cannot tell).
    HRESULT CueShownFrame(int64_t* position);
};

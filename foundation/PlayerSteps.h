#pragma once
// Transport steps the families' player graphs take the same way over the graph's control interface.
// User-interface thread only.
#include <functional>
#include <thread>

#include "platform/graph/GraphInterfaces.h"

// The graph's state, asked up to twice with a 5 s limit each; while pausing, "cannot cue" is an answer too.
// What the last asking answered.
inline HRESULT WaitForGraphState(IMediaControl* control, bool pausing, OAFilterState* state)
{
    HRESULT hr = E_FAIL;
    for (int i = 0; i < 2; ++i) {
        hr = control->GetState(5000, state);
        if (hr == S_OK || (pausing && hr == VFW_S_CANT_CUE)) break;
    }
    return hr;
}

// Pauses the graph and waits for the pause (as above); what the wait answered.
inline HRESULT PauseAndWaitForGraph(IMediaControl* control)
{
    control->Pause();
    std::this_thread::yield();
    OAFilterState state = 0;
    return WaitForGraphState(control, true, &state);
}

// The mixing renderer 7 shows a new picture only from a stopped graph paused again: with it (vmr7) the
// graph is stopped before the move (stop, which also sets the reader back where stopping forgets its
// place) and paused again after. What the move answered.
inline HRESULT MoveAroundVmr7Stop(bool vmr7, IMediaControl* control, const std::function<void()>& stop,
                                  const std::function<HRESULT()>& move)
{
    if (vmr7) stop();
    const HRESULT hr = move();
    if (vmr7 && control) PauseAndWaitForGraph(control);
    return hr;
}

// Stops the graph where stopping forgets the reader's place (the transport and program stream readers):
// the place is read before and set again after.
template <class Graph, class Reader> void StopKeepingPlace(Graph& graph, Reader* reader)
{
    const auto at = reader->StartPosition();
    const int32_t index = reader->FrameIndex();
    graph.Stop();
    reader->SeekToPosition(at, index);
}

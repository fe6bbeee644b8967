#pragma once
// The filter graph manager: holds filters, connects pins (directly or through inserted filters),
// runs, pauses and stops them together, routes seeking, and queues the filters' events.
#include "platform/graph/GraphInterfaces.h"

//
// Behaviour filters can rely on:
// - State changes reach the filters downstream first (renderers before their sources), so a
//   renderer has stopped holding samples before its upstream threads are stopped.
// - Without SetSyncSource, the first Pause picks a clock: a filter that offers IReferenceClock (the
//   audio renderer), else the system clock. SetSyncSource(nullptr) runs the graph unpaced.
// - EC_COMPLETE from a renderer (IAMFilterMiscFlags renderer flag, or a filter with connected inputs
//   and no outputs) is counted; one EC_COMPLETE goes out when all have finished. EC_COMPLETE sent by
//   anyone else, and every other event, is queued as it comes. Each queued event posts the notify
//   window's message.
// - Seeking goes to each renderer's IMediaSeeking (or the pin feeding it) in the order the filters
//   were added; the graph succeeds when one branch does. A seek while running pauses, seeks and runs
//   again from stream time 0. GetCurrentPosition: the position last sought (as asked, not as a
//   filter snapped it) + stream time with a clock; without one, how far the renderers got.
// - A reconnection a filter asks for while completing a connection runs after that connection.
//
// Creates a new, empty graph manager. The same object answers IGraphBuilder, IFilterGraph2,
// IMediaControl, IMediaSeeking, IMediaEventEx, IMediaEventSink and IMediaFilter (clock).
HRESULT CreateFilterGraph(ComPtr<IGraphBuilder>* ppGraph);

// The graph's current position for a progress poll: GetCurrentPosition's answer, read while the graph runs
// without a clock from what its renderers and pins publish with each sample, so that the poll never waits
// for the graph's lock or a filter's that streaming threads hold while they work.
HRESULT GetGraphProgressPosition(IGraphBuilder* graph, LONGLONG* position);

#pragma once
// The filter graph manager: holds filters, connects pins (directly or through inserted filters),
// runs, pauses and stops them together, routes seeking, and queues the filters' events.
#include "platform/graph/GraphInterfaces.h"

// Creates a new, empty graph manager. The same object answers IGraphBuilder, IFilterGraph2,
// IMediaControl, IMediaSeeking, IMediaEventEx, IMediaEventSink and IMediaFilter (clock).
HRESULT CreateFilterGraph(ComPtr<IGraphBuilder>* ppGraph);

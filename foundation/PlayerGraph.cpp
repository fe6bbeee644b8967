#include "foundation/PlayerGraph.h"

HRESULT CPlayerGraph::CueShownFrame(int64_t* position)
{
    int64_t at = 0;
    GetCurrentFrame(&at);
    SeekToFrame(at);
    if (position) *position = at;
    return Pause();
}

HRESULT CPlayerGraph::ReconnectAndShowAgain(int64_t* position)
{
    if (position) *position = 0;
    const HRESULT hr = ReconnectRenderer();
    return SUCCEEDED(hr) ? CueShownFrame(position) : hr;
}

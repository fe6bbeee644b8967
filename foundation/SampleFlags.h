#pragma once
// Carrying a media sample's flags from a transform's input to its output.
#include "platform/graph/GraphInterfaces.h"

// Answers S_OK for the input's S_OK, S_FALSE for S_FALSE and E_UNEXPECTED for anything else, setting the
// output's flag to match.
inline HRESULT CopyFlag(HRESULT answer, HRESULT (IMediaSample::*set)(BOOL), IMediaSample* out)
{
    if (answer == S_OK) return (out->*set)(TRUE), S_OK;
    if (answer == S_FALSE) return (out->*set)(FALSE), S_OK;
    return E_UNEXPECTED;
}

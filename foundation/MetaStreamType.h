#pragma once
// The type of the metadata streams ("Meta", "Vaux") between the demultiplexers and the metadata filters:
// a byte stream of no subtype and no format block, so no filter of the platform takes it up by mistake.
#include "platform/graph/MediaType.h"

// sampleSize: the fixed size of a record's sample (0: samples of any size).
inline CMediaType MetaStreamType(ULONG sampleSize = 1)
{
    CMediaType mt;
    mt.majortype = MEDIATYPE_Stream;
    mt.subtype = MEDIASUBTYPE_None;
    mt.formattype = FORMAT_None;
    mt.SetSampleSize(sampleSize);
    return mt;
}

// What a metadata filter's input takes: the major type and subtype above, whatever the format.
inline bool IsMetaStreamType(const CMediaType& mt)
{
    return mt.majortype == MEDIATYPE_Stream && mt.subtype == MEDIASUBTYPE_None;
}

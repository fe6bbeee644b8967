#pragma once
// The input type of a burn-in layer (a filter that draws into the decoded frames in place): a video-info
// type of the one RGB subtype the job chose, and the rows of the picture it describes.
#include "platform/graph/MediaType.h"

struct LayerPicture {
    int width = 0, height = 0;
    long stride = 0;       // bytes a row, 4-byte aligned at whole bytes a pixel
    int bytesPerPixel = 1; // a bit count that is no whole number of bytes counts as one
};

// S_OK with the picture for a video-info type of the subtype with a positive size; E_POINTER without a
// type, VFW_E_TYPE_NOT_ACCEPTED for any other.
HRESULT ReadLayerInputType(const CMediaType* mt, const GUID& subtype, LayerPicture* picture);

// Writes the frame duration into the type's video-info header: the type that passes through the layer
// carries the job's frame rate.
void StampFrameDuration(const CMediaType& mt, REFERENCE_TIME duration);

/*
 * Turns a video-info type into picture measures, and writes a frame duration back into such a
 * type.
 */
#include "foundation/LayerInput.h"

#include <cstring>

#include "platform/graph/FormatBlocks.h"

HRESULT ReadLayerInputType(const CMediaType* mt, const GUID& subtype, LayerPicture* picture)
{
    if (!mt) return E_POINTER;
    if (mt->majortype != MEDIATYPE_Video || mt->subtype != subtype || !mt->pbFormat ||
        mt->formattype != FORMAT_VideoInfo || mt->cbFormat < 88)
        return VFW_E_TYPE_NOT_ACCEPTED;
    VIDEOINFOHEADER v;
    if (!ReadVideoInfoHeader({mt->pbFormat, mt->cbFormat}, v) || v.bmiHeader.biHeight <= 0 || v.bmiHeader.biWidth <= 0)
        return VFW_E_TYPE_NOT_ACCEPTED;
    const int bits = v.bmiHeader.biBitCount;
    if (bits != 0 && bits % 8 == 0) {
        picture->bytesPerPixel = bits / 8;
        picture->stride = (long(picture->bytesPerPixel) * v.bmiHeader.biWidth + 3) & ~3L;
    } else {
        picture->bytesPerPixel = 1;
        picture->stride = v.bmiHeader.biWidth;
    }
    // The width comes from the padded row, so padding as wide as a pixel counts: 1279 pixels at 24
    // bits take 3837 bytes, the stride is 3840 and the width 1280.
    picture->width = int(picture->stride / picture->bytesPerPixel);
    picture->height = int(v.bmiHeader.biHeight);
    return S_OK;
}

// Changes the caller's format block despite the const reference. The block must hold 48 bytes,
// which a type accepted by ReadLayerInputType does.
void StampFrameDuration(const CMediaType& mt, REFERENCE_TIME duration)
{
    // AvgTimePerFrame follows the two rectangles and the bit rates.
    std::memcpy(const_cast<BYTE*>(mt.pbFormat) + 40, &duration, sizeof duration);
}

#pragma once
// The output type a metadata panel filter offers its renderer: an uncompressed bottom-up RGB picture of
// the panel's size. The sample size is that of 32 bits a pixel at either depth: the panels draw in 32.
#include "platform/graph/FormatBlocks.h"
#include "platform/graph/MediaType.h"

inline CMediaType PanelMediaType(int32_t width, int32_t height, WORD bitsPerPixel)
{
    CMediaType mt;
    mt.majortype = MEDIATYPE_Video;
    mt.subtype = bitsPerPixel == 32 ? MEDIASUBTYPE_RGB32 : MEDIASUBTYPE_RGB24;
    mt.SetSampleSize(ULONG(width) * ULONG(height) * 4);
    mt.bTemporalCompression = FALSE;
    VIDEOINFOHEADER vih;
    vih.bmiHeader.biSize = 40;
    vih.bmiHeader.biWidth = width;
    vih.bmiHeader.biHeight = height;
    vih.bmiHeader.biPlanes = 1;
    vih.bmiHeader.biBitCount = bitsPerPixel;
    vih.bmiHeader.biCompression = BI_RGB;
    SetVideoInfoFormat(mt, vih);
    return mt;
}

// The bitmap header of an output type a panel filter can draw into: RGB32 video with a VIDEOINFO or
// VIDEOINFO2 block; false for any other. The filters check the size against their own panel.
inline bool PanelOutputHeader(const CMediaType& out, BITMAPINFOHEADER& bih)
{
    if (out.majortype != MEDIATYPE_Video || out.subtype != MEDIASUBTYPE_RGB32) return false;
    const bool vi = out.formattype == FORMAT_VideoInfo && out.cbFormat >= kVideoInfoHeaderSize;
    const bool vi2 = out.formattype == FORMAT_VideoInfo2 && out.cbFormat >= kVideoInfoHeader2Size;
    return (vi || vi2) && GetBitmapInfoHeader(out, bih);
}

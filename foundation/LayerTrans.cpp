/*
 * Accepts the input type, follows the time stamps and finds the pixels for the layers derived from
 * it. CheckInputType fills the picture fields that WholePicture measures samples by, so a type
 * must be accepted before frames are drawn. Receive and EndOfStream set their marks before handing
 * over to the base filter.
 */
#include "foundation/LayerTrans.h"

#include <algorithm>

CLayerTransBase::CLayerTransBase(const char* name, REFCLSID clsid, DurationStamp stamp)
    : CPictureOutputFilter(name, nullptr, clsid, nullptr, true), m_stamp(stamp)
{
}

HRESULT CLayerTransBase::CheckInputType(const CMediaType* mt)
{
    LayerPicture picture;
    if (const HRESULT hr = ReadLayerInputType(mt, m_subtype, &picture); hr != S_OK) return hr;
    if (m_stamp == DurationStamp::Always || (m_stamp == DurationStamp::WhenKnown && m_frameDuration > 0))
        StampFrameDuration(*mt, m_frameDuration);
    m_width = picture.width;
    m_height = picture.height;
    m_stride = picture.stride;
    m_bytesPerPixel = picture.bytesPerPixel;
    m_opaqueAlpha = mt->subtype == MEDIASUBTYPE_ARGB32;
    return S_OK;
}

HRESULT CLayerTransBase::Receive(IMediaSample* pSample)
{
    REFERENCE_TIME start = 0, stop = 0;
    if (pSample && SUCCEEDED(pSample->GetTime(&start, &stop))) MarkPictureStart(start);
    return CPictureOutputFilter::Receive(pSample);
}

HRESULT CLayerTransBase::EndOfStream()
{
    MarkPicturesEnded();
    return CPictureOutputFilter::EndOfStream();
}

bool CLayerTransBase::AbortIfUnstamped(int64_t frame, REFERENCE_TIME start, REFERENCE_TIME stop, LONG_PTR param)
{
    // Times count 100 ns units, so a stop below 10 lies under a microsecond, too short for a real
    // frame.
    if (m_frameCounter != frame || start != 0 || stop >= 10) return false;
    m_incompatible = true;
    NotifyEvent(EC_ERRORABORT, param, 0);
    return true;
}

bool CLayerTransBase::DropIfBackwards(REFERENCE_TIME start)
{
    // Equal starts pass, and a dropped frame leaves m_lastStart alone: after 100 and 200, both 150
    // and 180 are dropped.
    if (start < m_lastStart) {
        m_skipped.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    m_lastStart = start;
    return false;
}

BYTE* CLayerTransBase::WholePicture(IMediaSample* sample) const
{
    BYTE* data = nullptr;
    if (FAILED(sample->GetPointer(&data)) || !data) return nullptr;
    // Multiplied in 64 bits so that a large picture cannot overflow before the comparison.
    const int64_t bytes = int64_t(m_stride) * m_height;
    if (bytes > sample->GetSize() || bytes > sample->GetActualDataLength()) return nullptr;
    return data;
}

void CLayerTransBase::MakeOpaque(const FrameRows& frame, BandRows band)
{
    for (int y = std::max(band.top, 0); y < band.bottom && y < frame.height; ++y) {
        uint8_t* row = frame.Row(y);
        for (int x = 0; x < frame.width; ++x) row[4 * x + 3] = 0xFF;
    }
}

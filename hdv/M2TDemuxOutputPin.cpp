#include "hdv/M2TDemuxOutputPin.h"

#include "foundation/PinHelpers.h"
#include "hdv/M2TDemultiplexor.h"

M2TDemuxOutputPin::M2TDemuxOutputPin(M2TDemultiplexor* owner, CCritSec* lock, HRESULT* phr, const QString& name)
    : CDemuxOutputPin(owner, owner, lock, phr, name), m_demux(owner)
{
}

HRESULT M2TDemuxOutputPin::CompleteConnect(IPin* pReceivePin)
{
    HRESULT hr = CDemuxOutputPin::CompleteConnect(pReceivePin);
    if (SUCCEEDED(hr)) m_demux->CheckVideoDecoder(this, pReceivePin);
    return hr;
}

// ---- seeking ----------------------------------------------------------------------------------

HRESULT M2TDemuxOutputPin::GetCapabilities(DWORD* caps) { return DemuxGetCapabilities(caps); }
HRESULT M2TDemuxOutputPin::CheckCapabilities(DWORD* caps) { return DemuxCheckCapabilities(caps); }
HRESULT M2TDemuxOutputPin::IsFormatSupported(const GUID* format) { return DemuxIsFormatSupported(format); }
HRESULT M2TDemuxOutputPin::QueryPreferredFormat(GUID* format) { return DemuxQueryPreferredFormat(format); }
HRESULT M2TDemuxOutputPin::GetTimeFormat(GUID* format) { return DemuxGetTimeFormat(format); }
HRESULT M2TDemuxOutputPin::IsUsingTimeFormat(const GUID* format) { return DemuxIsUsingTimeFormat(format); }

HRESULT M2TDemuxOutputPin::SetTimeFormat(const GUID* format)
{
    if (!format) return E_POINTER;
    if (*format == TIME_FORMAT_MEDIA_TIME) return m_demux->IsSeekingOwner(this) ? S_OK : E_NOTIMPL;
    if (format->IsNull()) {
        m_demux->ReleaseSeekingOwner(this);
        return S_OK;
    }
    return E_NOTIMPL;
}

HRESULT M2TDemuxOutputPin::GetDuration(LONGLONG* duration)
{
    if (!duration) return E_POINTER;
    if (!m_demux->IsSeekingOwner(this)) return E_NOTIMPL;
    *duration = m_demux->EndPosition();
    return S_OK;
}

HRESULT M2TDemuxOutputPin::GetStopPosition(LONGLONG* stop)
{
    if (!stop) return E_POINTER;
    if (!m_demux->IsSeekingOwner(this)) return E_NOTIMPL;
    *stop = m_demux->SegmentStop();
    return S_OK;
}

HRESULT M2TDemuxOutputPin::GetCurrentPosition(LONGLONG*) { return E_NOTIMPL; }

HRESULT M2TDemuxOutputPin::ConvertTimeFormat(LONGLONG* target, const GUID* targetFormat, LONGLONG source,
                                             const GUID* sourceFormat)
{
    return DemuxConvertTimeFormat(target, targetFormat, source, sourceFormat);
}

HRESULT M2TDemuxOutputPin::SetPositions(LONGLONG* current, DWORD currentFlags, LONGLONG* stop, DWORD stopFlags)
{
    if (!m_demux->IsSeekingOwner(this)) return S_OK;
    int64_t cur = m_demux->SegmentStart();
    int64_t st = m_demux->SegmentStop();
    const double rate = m_demux->SegmentRate();
    const DWORD cm = currentFlags & AM_SEEKING_PositioningBitsMask;
    const DWORD sm = stopFlags & AM_SEEKING_PositioningBitsMask;
    if (cm == AM_SEEKING_AbsolutePositioning && current) cur = *current;
    else if ((currentFlags & AM_SEEKING_RelativePositioning) && current) cur += *current;
    if (stop) {
        if (sm == AM_SEEKING_AbsolutePositioning) st = *stop;
        else if (sm == AM_SEEKING_RelativePositioning) st += *stop;
        else if (sm == AM_SEEKING_IncrementalPositioning) st = cur + *stop;
    }
    if (cm != AM_SEEKING_NoPositioning) return m_demux->Reposition(cur, st, rate);
    if (sm != AM_SEEKING_NoPositioning) return m_demux->SetStopTime(st);
    return S_FALSE;
}

HRESULT M2TDemuxOutputPin::GetPositions(LONGLONG* current, LONGLONG* stop)
{
    if (!m_demux->IsSeekingOwner(this)) return E_NOTIMPL;
    if (current) *current = m_demux->SegmentStart();
    if (stop) *stop = m_demux->SegmentStop();
    return S_OK;
}

HRESULT M2TDemuxOutputPin::GetAvailable(LONGLONG* earliest, LONGLONG* latest)
{
    if (!m_demux->IsSeekingOwner(this)) return E_NOTIMPL;
    if (earliest) *earliest = 0;
    if (latest) *latest = m_demux->EndPosition();
    return S_OK;
}

HRESULT M2TDemuxOutputPin::SetRate(double rate)
{
    if (!m_demux->IsSeekingOwner(this)) return S_OK;
    m_demux->SetRate(rate);
    return S_OK;
}

HRESULT M2TDemuxOutputPin::GetRate(double* rate)
{
    if (!rate) return E_POINTER;
    if (!m_demux->IsSeekingOwner(this)) return E_NOTIMPL;
    *rate = m_demux->SegmentRate();
    return S_OK;
}

HRESULT M2TDemuxOutputPin::GetPreroll(LONGLONG* preroll)
{
    if (!preroll) return E_POINTER;
    if (!m_demux->IsSeekingOwner(this)) return E_NOTIMPL;
    *preroll = 0;
    return S_OK;
}

/*
 * Ties a pin to its demultiplexer and reports successful connections to it.
 */
#include "hdv/M2TDemuxOutputPin.h"

#include "hdv/M2TDemultiplexor.h"

M2TDemuxOutputPin::M2TDemuxOutputPin(M2TDemultiplexor* owner, CCritSec* lock, HRESULT* phr, const QString& name)
    : CDemuxOutputPin(owner, owner, lock, phr, name), CSeekingForwarder(owner), m_demux(owner)
{
}

HRESULT M2TDemuxOutputPin::CompleteConnect(IPin* pReceivePin)
{
    HRESULT hr = CDemuxOutputPin::CompleteConnect(pReceivePin);
    // Runs only once the base has connected; the result stays the base's.
    if (SUCCEEDED(hr)) m_demux->CheckVideoDecoder(this, pReceivePin);
    return hr;
}

#pragma once
// The output pins of the HDV demultiplexers ("Video", "Audio", "Meta"): the shared demultiplexer pin
// (one fixed type, fixed buffers, delivery through its own queue) with the filter's byte positions
// through the seeking interface, and the video decoder check when the "Video" pin connects.
#include "foundation/DemuxPins.h"
#include "platform/graph/SeekingForwarder.h"

class M2TDemultiplexor;

class M2TDemuxOutputPin : public CDemuxOutputPin, public CSeekingForwarder {
public:
    M2TDemuxOutputPin(M2TDemultiplexor* owner, CCritSec* lock, HRESULT* phr, const QString& name);

    const CMediaType& Type() const { return m_mediaType; }
    long BufferSize() const { return m_bufferSize; }
    long BufferCount() const { return m_bufferCount; }
    COutputQueue* Queue() const { return m_pOutputQueue.get(); }

    HRESULT CompleteConnect(IPin* pReceivePin) override;
    HRESULT Run(REFERENCE_TIME) override { return S_OK; }
    // Quality reports are accepted and ignored.
    HRESULT Notify(IBaseFilter*, Quality) override { return S_OK; }

private:
    M2TDemultiplexor* m_demux;
};

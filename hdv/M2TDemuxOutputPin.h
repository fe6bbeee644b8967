#pragma once
// The output pins of the HDV demultiplexers ("Video", "Audio", "Meta"): the shared demultiplexer pin
// (one fixed type, fixed buffers, delivery through its own queue) with the filter's byte positions
// through the seeking interface, and the video decoder check when the "Video" pin connects.
#include "foundation/DemuxPins.h"

class M2TDemultiplexor;

class M2TDemuxOutputPin : public CDemuxOutputPin, public IMediaSeeking {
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

    // IMediaSeeking: the owner's byte positions; only the seeking owner acts.
    HRESULT GetCapabilities(DWORD* caps) override;
    HRESULT CheckCapabilities(DWORD* caps) override;
    HRESULT IsFormatSupported(const GUID* format) override;
    HRESULT QueryPreferredFormat(GUID* format) override;
    HRESULT GetTimeFormat(GUID* format) override;
    HRESULT IsUsingTimeFormat(const GUID* format) override;
    HRESULT SetTimeFormat(const GUID* format) override;
    HRESULT GetDuration(LONGLONG* duration) override;
    HRESULT GetStopPosition(LONGLONG* stop) override;
    HRESULT GetCurrentPosition(LONGLONG* current) override;
    HRESULT ConvertTimeFormat(LONGLONG* target, const GUID* targetFormat, LONGLONG source,
                              const GUID* sourceFormat) override;
    HRESULT SetPositions(LONGLONG* current, DWORD currentFlags, LONGLONG* stop, DWORD stopFlags) override;
    HRESULT GetPositions(LONGLONG* current, LONGLONG* stop) override;
    HRESULT GetAvailable(LONGLONG* earliest, LONGLONG* latest) override;
    HRESULT SetRate(double rate) override;
    HRESULT GetRate(double* rate) override;
    HRESULT GetPreroll(LONGLONG* preroll) override;

private:
    M2TDemultiplexor* m_demux;
};

#pragma once
// The base of the codec and converter filters: one input pin, one output pin, any number of output
// samples per input sample (decoders hold frames back, encoders batch them). Receive, end of stream and
// flush are serialised by the receive lock; seeking passes upstream through the output pin.
#include <QString>
#include <functional>
#include <memory>
#include <vector>

#include "platform/graph/BaseFilter.h"
#include "platform/graph/BasePin.h"
#include "platform/graph/PosPassThru.h"

namespace vokt::codecs
{

class CCodecFilter;

class CCodecInputPin : public CBaseInputPin
{
public:
    CCodecInputPin(CCodecFilter *filter, CCritSec *lock, HRESULT *phr, const QString &name);

    HRESULT CheckMediaType(const CMediaType *pmt) override;
    HRESULT SetMediaType(const CMediaType *pmt) override;
    HRESULT BreakConnect() override;
    HRESULT GetMediaType(int iPosition, CMediaType *pMediaType) override;
    HRESULT GetAllocatorRequirements(ALLOCATOR_PROPERTIES *pProps) override;
    // Streaming thread.
    HRESULT Receive(IMediaSample *pSample) override;
    HRESULT EndOfStream() override;
    HRESULT NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;
    // Caller's thread (a seek).
    HRESULT BeginFlush() override;
    HRESULT EndFlush() override;
    // A Receive the stop released failed because of the stop, not the stream.
    void ClearRunTimeError() { m_bRunTimeError = false; }

private:
    CCodecFilter *m_codec;
};

class CCodecOutputPin : public CBaseOutputPin, public CSeekingPassThru
{
public:
    CCodecOutputPin(CCodecFilter *filter, CCritSec *lock, HRESULT *phr, const QString &name, IPin *input);

    HRESULT CheckMediaType(const CMediaType *pmt) override;
    HRESULT SetMediaType(const CMediaType *pmt) override;
    HRESULT GetMediaType(int iPosition, CMediaType *pMediaType) override;
    HRESULT DecideBufferSize(IMemAllocator *pAlloc, ALLOCATOR_PROPERTIES *pProp) override;
    HRESULT BreakConnect() override;
    // Quality reports from downstream go on upstream.
    HRESULT Notify(IBaseFilter *pSender, Quality q) override;

private:
    CCodecFilter *m_codec;
};

class CCodecFilter : public CBaseFilter
{
public:
    CCodecFilter(const char *name, REFCLSID clsid, const QString &inputName = "Input",
                 const QString &outputName = "Output");
    ~CCodecFilter() override;

    int GetPinCount() override { return 2; }
    CBasePin *GetPin(int n) override;

    HRESULT Stop() override;
    HRESULT Pause() override;

    // ---- What a codec filter supplies ----
    // S_OK when the input type is one the filter takes.
    virtual HRESULT CheckInputType(const CMediaType *mt) = 0;
    // S_OK when the output type fits the connected input type.
    virtual HRESULT CheckOutputType(const CMediaType *in, const CMediaType *out) = 0;
    // The output types offered for the connected input, VFW_S_NO_MORE_ITEMS past the last.
    virtual HRESULT GetOutputType(int position, CMediaType *mt) = 0;
    virtual HRESULT DecideBufferSize(IMemAllocator *alloc, ALLOCATOR_PROPERTIES *prop) = 0;
    // Input types offered by the input pin (none by default).
    virtual HRESULT GetInputType(int position, CMediaType *mt);
    virtual HRESULT OnInputTypeSet(const CMediaType *mt);
    virtual HRESULT OnOutputTypeSet(const CMediaType *mt);
    virtual void OnInputDisconnected() {}
    virtual HRESULT GetInputAllocatorRequirements(ALLOCATOR_PROPERTIES *) { return E_NOTIMPL; }
    // Stopped -> paused, before the pins become active; paused -> stopped after they went inactive.
    virtual HRESULT StartStreaming() { return S_OK; }
    virtual HRESULT StopStreaming() { return S_OK; }
    // Streaming thread, under the receive lock.
    virtual HRESULT ProcessSample(IMediaSample *in) = 0;
    // Streaming thread, under the receive lock: hand out what is held; the base then delivers end of stream.
    virtual HRESULT ProcessEndOfStream() { return S_OK; }
    // Under the receive lock, after upstream stopped sending: forget what is held.
    virtual void OnFlush() {}
    virtual void OnNewSegment(REFERENCE_TIME, REFERENCE_TIME, double) {}

    CCodecInputPin *Input() const { return m_pInput.get(); }
    CCodecOutputPin *Output() const { return m_pOutput.get(); }

protected:
    // Streaming thread: gets an output sample, lets fill() write it (returning the bytes written, or a
    // negative value to drop it), stamps the times and flags and delivers it.
    struct OutputStamp {
        bool hasTime = false;
        REFERENCE_TIME start = 0, stop = 0;
        bool sync = true;
        bool discontinuity = false;
        bool preroll = false;
        const CMediaType *type = nullptr; // a type change carried on the sample
        // Read after fill() returned: what is attached to the sample (the picture it was made from).
        const SampleAttachmentPtr *attachment = nullptr;
    };
    HRESULT DeliverOutput(const OutputStamp &stamp, const std::function<long(BYTE *buffer, long size)> &fill);
    // End of stream downstream, and an error abort with the code.
    void AbortStreaming(HRESULT hr);

    CCritSec m_csFilter;  // the filter's interface lock
    CCritSec m_csReceive; // serialises streaming calls with flush and stop
    std::unique_ptr<CCodecInputPin> m_pInput;
    std::unique_ptr<CCodecOutputPin> m_pOutput;
    bool m_streaming = false; // guarded by m_csFilter

    friend class CCodecInputPin;
    friend class CCodecOutputPin;
};

} // namespace vokt::codecs

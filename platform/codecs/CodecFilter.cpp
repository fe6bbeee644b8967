/*
 * Joins an input and an output pin to a codec class that supplies the type checks and the
 * processing. The pins forward negotiation to the filter's virtual methods, while samples, end of
 * stream and flushes arriving at the input pin reach them under m_csReceive, one at a time. Pause
 * starts the codec before the pins go active and Stop ends it after they went inactive; both take
 * m_csFilter before m_csReceive. Results leave through DeliverOutput.
 */
#include "platform/codecs/CodecFilter.h"

namespace vokt::codecs
{

// ---- Input pin -------------------------------------------------------------------------------------

CCodecInputPin::CCodecInputPin(CCodecFilter *filter, CCritSec *lock, HRESULT *phr, const QString &name)
    : CBaseInputPin("codec input", filter, lock, phr, name), m_codec(filter)
{
}

HRESULT CCodecInputPin::CheckMediaType(const CMediaType *pmt)
{
    if (!pmt)
        return E_POINTER;
    return m_codec->CheckInputType(pmt);
}

HRESULT CCodecInputPin::SetMediaType(const CMediaType *pmt)
{
    HRESULT hr = CBaseInputPin::SetMediaType(pmt);
    if (FAILED(hr))
        return hr;
    // The codec follows the type only once the base has accepted it, and its failure is returned
    // as the pin's.
    return m_codec->OnInputTypeSet(pmt);
}

HRESULT CCodecInputPin::BreakConnect()
{
    m_codec->OnInputDisconnected();
    return CBaseInputPin::BreakConnect();
}

HRESULT CCodecInputPin::GetMediaType(int iPosition, CMediaType *pMediaType)
{
    if (iPosition < 0)
        return E_INVALIDARG;
    return m_codec->GetInputType(iPosition, pMediaType);
}

HRESULT CCodecInputPin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES *pProps)
{
    return m_codec->GetInputAllocatorRequirements(pProps);
}

HRESULT CCodecInputPin::Receive(IMediaSample *pSample)
{
    // Held for the whole call, delivery downstream included, so EndFlush and Stop cannot touch the
    // codec until this sample is through.
    CAutoLock lock(&m_codec->m_csReceive);
    HRESULT hr = CBaseInputPin::Receive(pSample);
    // Anything but S_OK, S_FALSE included, goes back at once and the codec does not see the
    // sample.
    if (hr != S_OK)
        return hr;
    // Without a connected output the sample is accepted and dropped, so upstream can keep running.
    if (!m_codec->Output()->IsConnected())
        return S_OK;
    // A type change carried on the sample must reach the codec before the first data in the new
    // format does.
    if (m_SampleProps.dwSampleFlags & AM_SAMPLE_TYPECHANGED) {
        hr = m_codec->OnInputTypeSet(m_SampleProps.pMediaType);
        if (FAILED(hr))
            return hr;
    }
    hr = m_codec->ProcessSample(pSample);
    if (FAILED(hr))
        m_bRunTimeError = true;
    return hr;
}

HRESULT CCodecInputPin::EndOfStream()
{
    CAutoLock lock(&m_codec->m_csReceive);
    HRESULT hr = CheckStreaming();
    if (hr != S_OK)
        return hr;
    // Held output has to leave before the end-of-stream mark. The result is not looked at, so the
    // mark follows even when the codec fails here.
    m_codec->ProcessEndOfStream();
    return m_codec->Output()->IsConnected() ? m_codec->Output()->DeliverEndOfStream() : S_OK;
}

HRESULT CCodecInputPin::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate)
{
    CBasePin::NewSegment(tStart, tStop, dRate);
    m_codec->OnNewSegment(tStart, tStop, dRate);
    return m_codec->Output()->IsConnected() ? m_codec->Output()->DeliverNewSegment(tStart, tStop, dRate) : S_OK;
}

HRESULT CCodecInputPin::BeginFlush()
{
    // Flushing first, so a Receive blocked downstream is released and new ones are refused.
    CBaseInputPin::BeginFlush();
    return m_codec->Output()->IsConnected() ? m_codec->Output()->DeliverBeginFlush() : S_OK;
}

HRESULT CCodecInputPin::EndFlush()
{
    {
        // Waits for a Receive still running to come back.
        CAutoLock lock(&m_codec->m_csReceive);
        // The pin is still flushing here; samples are let in again by the base's EndFlush below,
        // so nothing new slips in between clearing the codec and the end of the flush.
        m_codec->OnFlush();
    }
    CBaseInputPin::EndFlush();
    return m_codec->Output()->IsConnected() ? m_codec->Output()->DeliverEndFlush() : S_OK;
}

// ---- Output pin ------------------------------------------------------------------------------------

CCodecOutputPin::CCodecOutputPin(CCodecFilter *filter, CCritSec *lock, HRESULT *phr, const QString &name, IPin *input)
    : CBaseOutputPin("codec output", filter, lock, phr, name), CSeekingPassThru(input), m_codec(filter)
{
}

HRESULT CCodecOutputPin::CheckMediaType(const CMediaType *pmt)
{
    if (!pmt)
        return E_POINTER;
    // Output types are judged against the input's current type, so the input has to be connected
    // first.
    if (!m_codec->Input()->IsConnected())
        return VFW_E_NOT_CONNECTED;
    return m_codec->CheckOutputType(&m_codec->Input()->CurrentMediaType(), pmt);
}

HRESULT CCodecOutputPin::SetMediaType(const CMediaType *pmt)
{
    HRESULT hr = CBaseOutputPin::SetMediaType(pmt);
    if (FAILED(hr))
        return hr;
    return m_codec->OnOutputTypeSet(pmt);
}

HRESULT CCodecOutputPin::GetMediaType(int iPosition, CMediaType *pMediaType)
{
    if (iPosition < 0)
        return E_INVALIDARG;
    if (!m_codec->Input()->IsConnected())
        return E_UNEXPECTED;
    return m_codec->GetOutputType(iPosition, pMediaType);
}

HRESULT CCodecOutputPin::DecideBufferSize(IMemAllocator *pAlloc, ALLOCATOR_PROPERTIES *pProp)
{
    if (!m_codec->Input()->IsConnected())
        return E_UNEXPECTED;
    return m_codec->DecideBufferSize(pAlloc, pProp);
}

HRESULT CCodecOutputPin::BreakConnect()
{
    return CBaseOutputPin::BreakConnect();
}

HRESULT CCodecOutputPin::Notify(IBaseFilter *pSender, Quality q)
{
    // The report goes to the pin that feeds this filter; without such a pin, or if it has no
    // IQualityControl, the sender gets E_NOTIMPL.
    IPin *up = m_codec->Input()->GetConnected();
    if (!up)
        return E_NOTIMPL;
    auto qc = ComPtr<IPin>(up).As<IQualityControl>();
    return qc ? qc->Notify(pSender, q) : E_NOTIMPL;
}

// ---- Filter ----------------------------------------------------------------------------------------

CCodecFilter::CCodecFilter(const char *name, REFCLSID clsid, const QString &inputName, const QString &outputName)
    : CBaseFilter(name, nullptr, &m_csFilter, clsid)
{
    HRESULT hr = S_OK;
    m_pInput = std::make_unique<CCodecInputPin>(this, &m_csFilter, &hr, inputName);
    // The output pin is handed the input pin for passing seeks upstream, so the input has to exist
    // first.
    m_pOutput = std::make_unique<CCodecOutputPin>(this, &m_csFilter, &hr, outputName, m_pInput.get());
}

CCodecFilter::~CCodecFilter() = default;

CBasePin *CCodecFilter::GetPin(int n)
{
    if (n == 0)
        return m_pInput.get();
    if (n == 1)
        return m_pOutput.get();
    return nullptr;
}

HRESULT CCodecFilter::Pause()
{
    CAutoLock lock(&m_csFilter);
    // Only the step out of stopped with both pins connected starts the codec; a pause from running
    // leaves it as it is. If StartStreaming fails, the base is not called and m_streaming stays
    // false.
    if (m_State == State_Stopped && m_pInput->IsConnected() && m_pOutput->IsConnected() && !m_streaming) {
        CAutoLock r(&m_csReceive);
        HRESULT hr = StartStreaming();
        if (FAILED(hr))
            return hr;
        m_streaming = true;
    }
    return CBaseFilter::Pause();
}

HRESULT CCodecFilter::Stop()
{
    CAutoLock lock(&m_csFilter);
    // Pins first: the input refuses samples and the output's allocator releases a waiting Receive.
    HRESULT hr = CBaseFilter::Stop();
    // Once a Receive still running has come back: its failure (no output buffer) was the stop's.
    CAutoLock r(&m_csReceive);
    m_pInput->ClearRunTimeError();
    // m_streaming pairs the calls: StopStreaming runs only after a StartStreaming that succeeded.
    if (m_streaming) {
        StopStreaming();
        m_streaming = false;
    }
    return hr;
}

HRESULT CCodecFilter::GetInputType(int, CMediaType *)
{
    return VFW_S_NO_MORE_ITEMS;
}
HRESULT CCodecFilter::OnInputTypeSet(const CMediaType *)
{
    return S_OK;
}
HRESULT CCodecFilter::OnOutputTypeSet(const CMediaType *)
{
    return S_OK;
}

HRESULT CCodecFilter::DeliverOutput(const OutputStamp &stamp, const std::function<long(BYTE *, long)> &fill)
{
    ComPtr<IMediaSample> out;
    REFERENCE_TIME s = stamp.start, e = stamp.stop;
    // May wait for a free buffer. A failure, such as a wait ended by a stop, returns before fill
    // has run.
    HRESULT hr = m_pOutput->GetDeliveryBuffer(&out, stamp.hasTime ? &s : nullptr, stamp.hasTime ? &e : nullptr, 0);
    if (FAILED(hr))
        return hr;
    BYTE *p = nullptr;
    out->GetPointer(&p);
    long n = fill(p, out->GetSize());
    // A dropped sample counts as success. Zero is not a drop: it sends a sample with no data.
    if (n < 0)
        return S_OK;
    hr = out->SetActualDataLength(n);
    if (FAILED(hr))
        return hr;
    if (stamp.hasTime) {
        REFERENCE_TIME a = stamp.start, b = stamp.stop;
        out->SetTime(&a, &b);
    } else {
        // Allocators hand the same samples out again, so times, flags and type are written on each
        // delivery even when unset; otherwise an earlier delivery's values could show through.
        out->SetTime(nullptr, nullptr);
    }
    out->SetSyncPoint(stamp.sync ? TRUE : FALSE);
    out->SetDiscontinuity(stamp.discontinuity ? TRUE : FALSE);
    out->SetPreroll(stamp.preroll ? TRUE : FALSE);
    out->SetMediaType(stamp.type);
    if (stamp.attachment)
        SetSampleAttachment(out.Get(), *stamp.attachment);
    return m_pOutput->Deliver(out.Get());
}

void CCodecFilter::AbortStreaming(HRESULT hr)
{
    // Downstream gets its end first so that it does not go on waiting for samples; the event then
    // carries the code to the graph.
    if (m_pOutput->IsConnected())
        m_pOutput->DeliverEndOfStream();
    NotifyEvent(EC_ERRORABORT, hr, 0);
}

} // namespace vokt::codecs

/*
 * Connects one input pin to one output pin through a filter that turns each input sample into a
 * new output sample. The pins hold little logic of their own: they pass connection, type and
 * streaming calls to the filter, which calls back into the output pin to deliver. m_csFilter
 * guards state changes and flushes, while m_csReceive covers the handling of samples and end of
 * stream. Data runs from the input pin's Receive through InitializeOutputSample and Transform to
 * Deliver. Stop and Pause take both locks, m_csFilter first, when they stop or start streaming.
 */
#include "platform/graph/TransformFilter.h"

// ---- CTransformInputPin -------------------------------------------------------------------------

CTransformInputPin::CTransformInputPin(const char* objectName, CTransformFilter* pFilter, HRESULT* phr,
                                       const QString& pinName)
    : CBaseInputPin(objectName, pFilter, &pFilter->m_csFilter, phr, pinName), m_pTransformFilter(pFilter)
{
}

// The filter can veto the peer before the base class makes its own checks.
HRESULT CTransformInputPin::CheckConnect(IPin* pPin)
{
    HRESULT hr = m_pTransformFilter->CheckConnect(PINDIR_INPUT, pPin);
    if (FAILED(hr)) return hr;
    return CBaseInputPin::CheckConnect(pPin);
}

HRESULT CTransformInputPin::BreakConnect()
{
    m_pTransformFilter->BreakConnect(PINDIR_INPUT);
    return CBaseInputPin::BreakConnect();
}

HRESULT CTransformInputPin::CompleteConnect(IPin* pReceivePin)
{
    HRESULT hr = m_pTransformFilter->CompleteConnect(PINDIR_INPUT, pReceivePin);
    if (FAILED(hr)) return hr;
    return CBaseInputPin::CompleteConnect(pReceivePin);
}

HRESULT CTransformInputPin::CheckMediaType(const CMediaType* pmt)
{
    if (!pmt) return E_POINTER;
    HRESULT hr = m_pTransformFilter->CheckInputType(pmt);
    // Anything but S_OK counts as a refusal, so S_FALSE is handed back too and the check against
    // the output is skipped.
    if (hr != S_OK) return hr;
    CTransformOutputPin* out = m_pTransformFilter->m_pOutput;
    if (out && out->IsConnected()) return m_pTransformFilter->CheckTransform(pmt, &out->CurrentMediaType());
    return S_OK;
}

HRESULT CTransformInputPin::SetMediaType(const CMediaType* pmt)
{
    // The pin stores the type before the filter is told, so the filter's SetMediaType can already
    // read it from the pin.
    HRESULT hr = CBaseInputPin::SetMediaType(pmt);
    if (FAILED(hr)) return hr;
    return m_pTransformFilter->SetMediaType(PINDIR_INPUT, pmt);
}

HRESULT CTransformInputPin::Receive(IMediaSample* pSample)
{
    // Held through the transform and the delivery, so samples are handled one at a time and Stop
    // can wait for the one in progress.
    CAutoLock lock(&m_pTransformFilter->m_csReceive);
    HRESULT hr = CBaseInputPin::Receive(pSample);
    // S_FALSE from the base class, as during a flush, also ends here; the filter sees a sample
    // only after S_OK.
    if (hr != S_OK) return hr;
    return m_pTransformFilter->Receive(pSample);
}

HRESULT CTransformInputPin::EndOfStream()
{
    // The same lock as Receive, so end of stream cannot overtake a sample still being transformed.
    CAutoLock lock(&m_pTransformFilter->m_csReceive);
    HRESULT hr = CheckStreaming();
    if (hr != S_OK) return hr;
    return m_pTransformFilter->EndOfStream();
}

HRESULT CTransformInputPin::BeginFlush()
{
    // Takes m_csFilter and not m_csReceive: a Receive blocked downstream holds the latter, and the
    // flush is what has to release it.
    CAutoLock lock(&m_pTransformFilter->m_csFilter);
    if (!IsConnected() || !m_pTransformFilter->m_pOutput || !m_pTransformFilter->m_pOutput->IsConnected())
        return VFW_E_NOT_CONNECTED;
    // The input starts refusing samples before downstream is flushed, so no new ones follow into
    // the flushed part.
    HRESULT hr = CBaseInputPin::BeginFlush();
    if (FAILED(hr)) return hr;
    return m_pTransformFilter->BeginFlush();
}

HRESULT CTransformInputPin::EndFlush()
{
    CAutoLock lock(&m_pTransformFilter->m_csFilter);
    if (!IsConnected() || !m_pTransformFilter->m_pOutput || !m_pTransformFilter->m_pOutput->IsConnected())
        return VFW_E_NOT_CONNECTED;
    // The reverse order of BeginFlush: downstream leaves the flush first, and then the input
    // accepts samples again.
    HRESULT hr = m_pTransformFilter->EndFlush();
    if (FAILED(hr)) return hr;
    return CBaseInputPin::EndFlush();
}

HRESULT CTransformInputPin::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate)
{
    // The pin records the segment itself before the filter passes it downstream.
    CBasePin::NewSegment(tStart, tStop, dRate);
    return m_pTransformFilter->NewSegment(tStart, tStop, dRate);
}

// ---- CTransformOutputPin ------------------------------------------------------------------------

CTransformOutputPin::CTransformOutputPin(const char* objectName, CTransformFilter* pFilter, HRESULT* phr,
                                         const QString& pinName)
    : CBaseOutputPin(objectName, pFilter, &pFilter->m_csFilter, phr, pinName), CSeekingPassThru(nullptr),
      m_pTransformFilter(pFilter)
{
}

// Seek requests made on the output pin travel upstream by way of the input pin.
IPin* CTransformOutputPin::PassThruPin() { return m_pTransformFilter->m_pInput; }

HRESULT CTransformOutputPin::CheckConnect(IPin* pPin)
{
    // Output types are derived from the input type, so the input has to be connected first.
    if (!m_pTransformFilter->m_pInput || !m_pTransformFilter->m_pInput->IsConnected()) return E_UNEXPECTED;
    HRESULT hr = m_pTransformFilter->CheckConnect(PINDIR_OUTPUT, pPin);
    if (FAILED(hr)) return hr;
    return CBaseOutputPin::CheckConnect(pPin);
}

HRESULT CTransformOutputPin::BreakConnect()
{
    m_pTransformFilter->BreakConnect(PINDIR_OUTPUT);
    return CBaseOutputPin::BreakConnect();
}

HRESULT CTransformOutputPin::CompleteConnect(IPin* pReceivePin)
{
    HRESULT hr = m_pTransformFilter->CompleteConnect(PINDIR_OUTPUT, pReceivePin);
    if (FAILED(hr)) return hr;
    return CBaseOutputPin::CompleteConnect(pReceivePin);
}

HRESULT CTransformOutputPin::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp)
{
    return m_pTransformFilter->DecideBufferSize(pAlloc, pProp);
}

HRESULT CTransformOutputPin::CheckMediaType(const CMediaType* pmt)
{
    if (!pmt) return E_POINTER;
    CTransformInputPin* in = m_pTransformFilter->m_pInput;
    if (!in || !in->IsConnected()) return E_UNEXPECTED;
    // The input's type is fixed by now, so an output type is judged as one half of that pair.
    return m_pTransformFilter->CheckTransform(&in->CurrentMediaType(), pmt);
}

HRESULT CTransformOutputPin::SetMediaType(const CMediaType* pmt)
{
    HRESULT hr = CBaseOutputPin::SetMediaType(pmt);
    if (FAILED(hr)) return hr;
    return m_pTransformFilter->SetMediaType(PINDIR_OUTPUT, pmt);
}

HRESULT CTransformOutputPin::GetMediaType(int iPosition, CMediaType* pmt)
{
    CTransformInputPin* in = m_pTransformFilter->m_pInput;
    if (in && in->IsConnected()) return m_pTransformFilter->GetMediaType(iPosition, pmt);
    return VFW_S_NO_MORE_ITEMS;
}

// Offers a quality message to three takers in turn: the filter itself, then the sink set on this
// pin, then the upstream pin.
HRESULT CTransformOutputPin::Notify(IBaseFilter* pSender, Quality q)
{
    HRESULT hr = m_pTransformFilter->AlterQuality(q);
    // S_FALSE means the filter did not deal with the message; any other result, errors included,
    // ends the search.
    if (hr != S_FALSE) return hr;
    if (m_pQSink) return m_pQSink->Notify(pSender, q);
    CTransformInputPin* in = m_pTransformFilter->m_pInput;
    if (!in || !in->GetConnected()) return VFW_E_NOT_FOUND;
    ComPtr<IQualityControl> qc = ComPtr<IPin>(in->GetConnected()).As<IQualityControl>();
    if (!qc) return VFW_E_NOT_FOUND;
    // The filter names itself as the sender, since it is the neighbour that the upstream pin
    // knows.
    return qc->Notify(m_pTransformFilter, q);
}

// ---- CTransformFilter ---------------------------------------------------------------------------

CTransformFilter::CTransformFilter(const char* objectName, IUnknown* outer, REFCLSID clsid)
    : CBaseFilter(objectName, outer, &m_csFilter, clsid)
{
}

CTransformFilter::~CTransformFilter()
{
    // The filter owns its pins; either may be null if GetPin was not called or failed.
    delete m_pInput;
    delete m_pOutput;
}

CTransformInputPin* CTransformFilter::MakeInputPin(HRESULT* phr)
{
    return new CTransformInputPin("Transform input pin", this, phr, "XForm In");
}

CTransformOutputPin* CTransformFilter::MakeOutputPin(HRESULT* phr)
{
    return new CTransformOutputPin("Transform output pin", this, phr, "XForm Out");
}

CBasePin* CTransformFilter::GetPin(int n)
{
    // Pins a derived constructor made already are kept; the missing ones are made here.
    HRESULT hr = S_OK;
    if (!m_pInput) {
        m_pInput = MakeInputPin(&hr);
        // A pin can report failure through hr although the object was created, so it is deleted
        // here and the next call tries again.
        if (FAILED(hr)) {
            delete m_pInput;
            m_pInput = nullptr;
            return nullptr;
        }
    }
    if (!m_pOutput) {
        m_pOutput = MakeOutputPin(&hr);
        if (FAILED(hr)) {
            // Both pins go, so the filter is not left with an input that has no output.
            delete m_pInput;
            m_pInput = nullptr;
            delete m_pOutput;
            m_pOutput = nullptr;
            return nullptr;
        }
    }
    if (n == 0) return m_pInput;
    if (n == 1) return m_pOutput;
    return nullptr;
}

HRESULT CTransformFilter::Stop()
{
    CAutoLock lock(&m_csFilter);
    if (m_State == State_Stopped) return S_OK;
    // Pause calls StartStreaming only when both pins are connected, so without both there is no
    // StopStreaming to match.
    if (!m_pInput || !m_pInput->IsConnected() || !m_pOutput || !m_pOutput->IsConnected()) {
        m_State = State_Stopped;
        m_bEOSDelivered = false;
        return S_OK;
    }
    // Refuse new samples first, then wait for a Receive in progress before stopping streaming.
    m_pInput->Inactive();
    // m_csFilter is already held. Pause takes the two locks in the same order, and code that
    // reversed it could deadlock.
    CAutoLock receive(&m_csReceive);
    m_pOutput->Inactive();
    HRESULT hr = StopStreaming();
    // If StopStreaming fails, the state is left as it was, so a later Stop goes through the steps
    // again instead of returning early.
    if (SUCCEEDED(hr)) {
        m_State = State_Stopped;
        m_bEOSDelivered = false;
    }
    return hr;
}

HRESULT CTransformFilter::Pause()
{
    CAutoLock lock(&m_csFilter);
    if (m_State == State_Paused) return S_OK;
    HRESULT hr = S_OK;
    if (!m_pInput || !m_pInput->IsConnected()) {
        // Nothing will arrive: tell downstream at once.
        if (m_pOutput && m_pOutput->IsConnected() && !m_bEOSDelivered) {
            // The flag prevents a second end of stream when the filter goes from paused to running
            // and back. Stop clears it for the next run.
            m_pOutput->DeliverEndOfStream();
            m_bEOSDelivered = true;
        }
        m_State = State_Paused;
    } else if (!m_pOutput->IsConnected()) {
        // With nowhere to deliver, neither StartStreaming nor the base class's Pause is called.
        m_State = State_Paused;
    } else {
        // Going from running to paused skips this block, so the streaming set-up and the drop
        // flags carry on.
        if (m_State == State_Stopped) {
            CAutoLock receive(&m_csReceive);
            // A run starts afresh (nothing streams while stopped, so no receive races these).
            m_bSampleSkipped = false;
            m_bQualityChanged = false;
            hr = StartStreaming();
        }
        // The base class activates the pins, so StartStreaming has to succeed before samples can
        // arrive.
        if (SUCCEEDED(hr)) hr = CBaseFilter::Pause();
    }
    return hr;
}

HRESULT CTransformFilter::Transform(IMediaSample*, IMediaSample*) { return E_UNEXPECTED; }

HRESULT CTransformFilter::InitializeOutputSample(IMediaSample* pSample, ComPtr<IMediaSample>* ppOutSample)
{
    const AM_SAMPLE2_PROPERTIES* props = m_pInput->SampleProps();
    // The flags tell the allocator about the coming sample. One that is no splice point and
    // follows a drop asks with both AM_GBF_PREVFRAMESKIPPED and AM_GBF_NOTASYNCPOINT.
    DWORD flags = m_bSampleSkipped ? AM_GBF_PREVFRAMESKIPPED : 0;
    if (!(props->dwSampleFlags & AM_SAMPLE_SPLICEPOINT)) flags |= AM_GBF_NOTASYNCPOINT;
    REFERENCE_TIME tStart = props->tStart, tStop = props->tStop;
    const bool timeValid = props->dwSampleFlags & AM_SAMPLE_TIMEVALID;
    const bool stopValid = props->dwSampleFlags & AM_SAMPLE_STOPVALID;
    ComPtr<IMediaSample> out;
    // Times the input did not mark as valid are passed as null, so that leftover values are not
    // taken for real ones.
    HRESULT hr = m_pOutput->GetDeliveryBuffer(&out, timeValid ? &tStart : nullptr, stopValid ? &tStop : nullptr, flags);
    if (FAILED(hr)) return hr;
    if (timeValid) out->SetTime(&tStart, stopValid ? &tStop : nullptr);
    else out->SetTime(nullptr, nullptr);
    out->SetSyncPoint((props->dwSampleFlags & AM_SAMPLE_SPLICEPOINT) != 0);
    // A drop leaves a gap in the output, so the next sample is marked discontinuous even when the
    // input was continuous.
    out->SetDiscontinuity((props->dwSampleFlags & AM_SAMPLE_DATADISCONTINUITY) != 0 || m_bSampleSkipped);
    out->SetPreroll((props->dwSampleFlags & AM_SAMPLE_PREROLL) != 0);
    LONGLONG ms = 0, me = 0;
    if (pSample->GetMediaTime(&ms, &me) == S_OK) out->SetMediaTime(&ms, &me);
    // The picture's source goes along: an encoder further down compares the rows with the ones made from
    // it, so a transform that changes them is still encoded right.
    CarrySampleAttachment(pSample, out.Get());
    *ppOutSample = out;
    return S_OK;
}

HRESULT CTransformFilter::Receive(IMediaSample* pSample)
{
    const AM_SAMPLE2_PROPERTIES* props = m_pInput->SampleProps();
    // Control samples go straight through.
    if (props->dwStreamId != AM_STREAM_MEDIA) return m_pOutput->Deliver(pSample);

    // The output sample gets its times and flags before Transform runs, so Transform can still
    // change them.
    ComPtr<IMediaSample> out;
    HRESULT hr = InitializeOutputSample(pSample, &out);
    if (FAILED(hr)) return hr;
    hr = Transform(pSample, out.Get());
    if (FAILED(hr)) return hr;
    if (hr == S_OK) {
        hr = m_pOutput->Deliver(out.Get());
        // Cleared after one delivery attempt, even a failed one, so a drop marks just the next
        // sample.
        m_bSampleSkipped = false;
        return hr;
    }
    // S_FALSE: the sample is dropped; say so once per run.
    m_bSampleSkipped = true;
    if (!m_bQualityChanged) {
        NotifyEvent(EC_QUALITY_CHANGE, 0, 0);
        m_bQualityChanged = true;
    }
    // Upstream is told S_OK, because S_FALSE from Receive would ask it to stop sending.
    return S_OK;
}

HRESULT CTransformFilter::EndOfStream()
{
    // This and the three methods below have nobody to inform without an output pin, and treat that
    // as success.
    if (!m_pOutput) return S_OK;
    return m_pOutput->DeliverEndOfStream();
}

HRESULT CTransformFilter::BeginFlush()
{
    if (!m_pOutput) return S_OK;
    return m_pOutput->DeliverBeginFlush();
}

HRESULT CTransformFilter::EndFlush()
{
    if (!m_pOutput) return S_OK;
    return m_pOutput->DeliverEndFlush();
}

HRESULT CTransformFilter::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate)
{
    if (!m_pOutput) return S_OK;
    return m_pOutput->DeliverNewSegment(tStart, tStop, dRate);
}

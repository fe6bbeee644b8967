/*
 * Passes each media sample through one Transform call that edits it in place, then delivers it.
 * While connecting, the pins relay media types and allocators between the upstream and downstream
 * neighbours, so that both sides can use the same buffers. The allocators each pin ends up with
 * decide the streaming path: if they are the same object, Receive transforms the incoming sample
 * itself, otherwise it transforms a copy made in an output buffer. CompleteConnect reconnects the
 * opposite pin where needed, so the negotiation runs again with both neighbours known.
 */
#include "platform/graph/TransInPlaceFilter.h"

#include <algorithm>
#include <cstring>

// ---- CTransInPlaceInputPin ----------------------------------------------------------------------

CTransInPlaceInputPin::CTransInPlaceInputPin(const char* objectName, CTransInPlaceFilter* pFilter, HRESULT* phr,
                                             const QString& pinName)
    : CTransformInputPin(objectName, pFilter, phr, pinName), m_pTIPFilter(pFilter)
{
}

HRESULT CTransInPlaceInputPin::EnumMediaTypes(ComPtr<IEnumMediaTypes>* ppEnum)
{
    if (!ppEnum) return E_POINTER;
    CTransformOutputPin* out = m_pTIPFilter->m_pOutput;
    if (!out || !out->IsConnected()) return VFW_E_NOT_CONNECTED;
    return out->GetConnected()->EnumMediaTypes(ppEnum);
}

HRESULT CTransInPlaceInputPin::CheckMediaType(const CMediaType* pmt)
{
    if (!pmt) return E_POINTER;
    HRESULT hr = m_pTIPFilter->CheckInputType(pmt);
    if (hr != S_OK) return hr;
    CTransformOutputPin* out = m_pTIPFilter->m_pOutput;
    // The same data goes out as came in, so the type has to suit the downstream pin as well as
    // this filter.
    if (out && out->IsConnected()) return out->GetConnected()->QueryAccept(pmt);
    return S_OK;
}

HRESULT CTransInPlaceInputPin::GetAllocator(ComPtr<IMemAllocator>* ppAllocator)
{
    if (!ppAllocator) return E_POINTER;
    CAutoLock lock(m_pLock);
    // An allocator already agreed on is handed out again, before downstream is asked.
    if (m_pAllocator) {
        *ppAllocator = m_pAllocator;
        return S_OK;
    }
    CTransformOutputPin* out = m_pTIPFilter->m_pOutput;
    if (out && out->IsConnected() && out->ConnectedIMemInputPin()) {
        HRESULT hr = out->ConnectedIMemInputPin()->GetAllocator(ppAllocator);
        // The output pin records the allocator too, so both pins hold the same pointer and
        // UsingDifferentAllocators reports false if upstream adopts it.
        if (SUCCEEDED(hr) && *ppAllocator) out->SetAllocator(ppAllocator->Get());
        return hr;
    }
    return CTransformInputPin::GetAllocator(ppAllocator);
}

HRESULT CTransInPlaceInputPin::NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly)
{
    if (!pAllocator) return E_POINTER;
    CAutoLock lock(m_pLock);
    m_bReadOnly = bReadOnly != FALSE;
    CTransformOutputPin* out = m_pTIPFilter->m_pOutput;
    if (out && out->IsConnected() && out->ConnectedIMemInputPin()) {
        IMemInputPin* down = out->ConnectedIMemInputPin();
        if (m_bReadOnly && m_pTIPFilter->m_bModifiesData) {
            // We write into the samples, so the output needs buffers of its own to copy into.
            ComPtr<IMemAllocator> outAlloc(out->PeekAllocator());
            // The output's present allocator is kept if it is distinct from upstream's. Otherwise
            // downstream is asked for one, and a new CMemAllocator is the last resort. If the
            // pointers were equal, Receive would skip the copy and Transform would write into
            // read-only buffers.
            if (!outAlloc || outAlloc.Get() == pAllocator) {
                outAlloc = nullptr;
                if (FAILED(down->GetAllocator(&outAlloc)) || !outAlloc || outAlloc.Get() == pAllocator)
                    outAlloc = ComPtr<IMemAllocator>(new CMemAllocator());
            }
            // The output buffers take upstream's count, size and alignment, so that a full input
            // sample fits into its copy. An allocator that grants less is refused.
            ALLOCATOR_PROPERTIES req, actual;
            HRESULT hr = pAllocator->GetProperties(&req);
            if (FAILED(hr)) return hr;
            hr = outAlloc->SetProperties(&req, &actual);
            if (FAILED(hr)) return hr;
            if (actual.cBuffers < req.cBuffers || actual.cbBuffer < req.cbBuffer || actual.cbAlign < req.cbAlign)
                return E_FAIL;
            // FALSE, because these buffers hold our own copies and are writable even though
            // upstream's are not.
            hr = down->NotifyAllocator(outAlloc.Get(), FALSE);
            if (FAILED(hr)) return hr;
            out->SetAllocator(outAlloc.Get());
        } else {
            // Offer the same buffers downstream; if it refuses, the output keeps its own and we copy.
            if (SUCCEEDED(down->NotifyAllocator(pAllocator, bReadOnly))) out->SetAllocator(pAllocator);
        }
    }
    // Stored last, so a failure above leaves the input pin's previous allocator in place.
    m_pAllocator = pAllocator;
    return S_OK;
}

HRESULT CTransInPlaceInputPin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps)
{
    if (!pProps) return E_POINTER;
    CTransformOutputPin* out = m_pTIPFilter->m_pOutput;
    if (out && out->IsConnected() && out->ConnectedIMemInputPin())
        return out->ConnectedIMemInputPin()->GetAllocatorRequirements(pProps);
    return E_NOTIMPL;
}

// ---- CTransInPlaceOutputPin ---------------------------------------------------------------------

CTransInPlaceOutputPin::CTransInPlaceOutputPin(const char* objectName, CTransInPlaceFilter* pFilter, HRESULT* phr,
                                               const QString& pinName)
    : CTransformOutputPin(objectName, pFilter, phr, pinName), m_pTIPFilter(pFilter)
{
}

HRESULT CTransInPlaceOutputPin::EnumMediaTypes(ComPtr<IEnumMediaTypes>* ppEnum)
{
    if (!ppEnum) return E_POINTER;
    CTransformInputPin* in = m_pTIPFilter->m_pInput;
    if (!in || !in->IsConnected()) return VFW_E_NOT_CONNECTED;
    return in->GetConnected()->EnumMediaTypes(ppEnum);
}

HRESULT CTransInPlaceOutputPin::CheckMediaType(const CMediaType* pmt)
{
    if (!pmt) return E_POINTER;
    if (m_pTIPFilter->UsingDifferentAllocators() && !m_pFilter->IsStopped())
        return *pmt == m_mt ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
    HRESULT hr = m_pTIPFilter->CheckInputType(pmt);
    if (hr != S_OK) return hr;
    CTransformInputPin* in = m_pTIPFilter->m_pInput;
    // Upstream is asked only about a type that differs from the one it already agreed to.
    if (in && in->IsConnected() && *pmt != in->CurrentMediaType()) return in->GetConnected()->QueryAccept(pmt);
    return S_OK;
}

// ---- CTransInPlaceFilter ------------------------------------------------------------------------

CTransInPlaceFilter::CTransInPlaceFilter(const char* objectName, IUnknown* outer, REFCLSID clsid, HRESULT*,
                                         bool bModifiesData)
    : CTransformFilter(objectName, outer, clsid), m_bModifiesData(bModifiesData)
{
}

CTransformInputPin* CTransInPlaceFilter::MakeInputPin(HRESULT* phr)
{
    return new CTransInPlaceInputPin("TransInPlace input pin", this, phr, "Input");
}

CTransformOutputPin* CTransInPlaceFilter::MakeOutputPin(HRESULT* phr)
{
    return new CTransInPlaceOutputPin("TransInPlace output pin", this, phr, "Output");
}

// Compares the allocator objects, not their properties. Two pins without an allocator count as
// sharing. Receive asks this for each media sample, so the answer follows the latest negotiation.
bool CTransInPlaceFilter::UsingDifferentAllocators() const
{
    if (!m_pInput || !m_pOutput) return false;
    return m_pInput->PeekAllocator() != m_pOutput->PeekAllocator();
}

HRESULT CTransInPlaceFilter::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp)
{
    if (!pAlloc || !pProp) return E_POINTER;
    ALLOCATOR_PROPERTIES req;
    if (m_pInput->IsConnected() && m_pInput->PeekAllocator()) {
        HRESULT hr = m_pInput->PeekAllocator()->GetProperties(&req);
        if (FAILED(hr)) return hr;
    } else {
        req.cBuffers = 1;
        req.cbBuffer = 1;
    }
    // Each property becomes the larger of the input's and the caller's wish: 4 buffers of 1000
    // bytes against 2 of 2000 gives 4 of 2000. Count, size and alignment are at least 1.
    req.cBuffers = std::max(req.cBuffers, pProp->cBuffers);
    req.cbBuffer = std::max(req.cbBuffer, pProp->cbBuffer);
    req.cbAlign = std::max<long>({req.cbAlign, pProp->cbAlign, 1});
    req.cbPrefix = std::max(req.cbPrefix, pProp->cbPrefix);
    if (req.cBuffers < 1) req.cBuffers = 1;
    if (req.cbBuffer < 1) req.cbBuffer = 1;
    ALLOCATOR_PROPERTIES actual;
    HRESULT hr = pAlloc->SetProperties(&req, &actual);
    if (FAILED(hr)) return hr;
    if (actual.cBuffers < req.cBuffers || actual.cbBuffer < req.cbBuffer) return E_FAIL;
    return S_OK;
}

// Completing the output reconnects the input even if the types match, because the allocator may
// have changed. Completing the input reconnects the output only when the types differ, which ends
// the back and forth once both agree.
HRESULT CTransInPlaceFilter::CompleteConnect(PIN_DIRECTION dir, IPin*)
{
    if (dir == PINDIR_OUTPUT) {
        // Reconnect the input so upstream learns of (and shares) the downstream allocator.
        if (m_pInput && m_pInput->IsConnected()) return ReconnectPin(m_pInput, &m_pOutput->CurrentMediaType());
        return S_OK;
    }
    if (m_pOutput && m_pOutput->IsConnected() && m_pInput->CurrentMediaType() != m_pOutput->CurrentMediaType())
        return ReconnectPin(m_pOutput, &m_pInput->CurrentMediaType());
    return S_OK;
}

ComPtr<IMediaSample> CTransInPlaceFilter::Copy(IMediaSample* pSource)
{
    // Times and flags come from the input pin's properties of the sample being received, not from
    // pSource, so Copy belongs inside a Receive call.
    const AM_SAMPLE2_PROPERTIES* props = m_pInput->SampleProps();
    DWORD flags = m_bSampleSkipped ? AM_GBF_PREVFRAMESKIPPED : 0;
    if (!(props->dwSampleFlags & AM_SAMPLE_SPLICEPOINT)) flags |= AM_GBF_NOTASYNCPOINT;
    REFERENCE_TIME tStart = props->tStart, tStop = props->tStop;
    const bool timeValid = props->dwSampleFlags & AM_SAMPLE_TIMEVALID;
    const bool stopValid = props->dwSampleFlags & AM_SAMPLE_STOPVALID;
    ComPtr<IMediaSample> dest;
    if (FAILED(m_pOutput->GetDeliveryBuffer(&dest, timeValid ? &tStart : nullptr, stopValid ? &tStop : nullptr, flags)))
        return nullptr;

    const long len = pSource->GetActualDataLength();
    // A sample too long for the output buffer is not truncated; the null result makes Receive fail
    // with E_UNEXPECTED.
    if (len > dest->GetSize()) return nullptr;
    BYTE* src = nullptr;
    BYTE* dst = nullptr;
    pSource->GetPointer(&src);
    dest->GetPointer(&dst);
    if (len > 0 && src && dst) std::memcpy(dst, src, size_t(len));
    dest->SetActualDataLength(len);

    if (timeValid) dest->SetTime(&tStart, stopValid ? &tStop : nullptr);
    else dest->SetTime(nullptr, nullptr);
    dest->SetSyncPoint((props->dwSampleFlags & AM_SAMPLE_SPLICEPOINT) != 0);
    // The first copy after a dropped sample is marked discontinuous even if its source was not,
    // since downstream sees a gap there.
    dest->SetDiscontinuity((props->dwSampleFlags & AM_SAMPLE_DATADISCONTINUITY) != 0 || m_bSampleSkipped);
    dest->SetPreroll((props->dwSampleFlags & AM_SAMPLE_PREROLL) != 0);
    if (props->dwSampleFlags & AM_SAMPLE_TYPECHANGED) dest->SetMediaType(props->pMediaType);
    LONGLONG ms = 0, me = 0;
    if (pSource->GetMediaTime(&ms, &me) == S_OK) dest->SetMediaTime(&ms, &me);
    CarrySampleAttachment(pSource, dest.Get());
    return dest;
}

HRESULT CTransInPlaceFilter::Receive(IMediaSample* pSample)
{
    const AM_SAMPLE2_PROPERTIES* props = m_pInput->SampleProps();
    // Samples of other streams carry control data, so they skip both the copy and the transform.
    if (props->dwStreamId != AM_STREAM_MEDIA) return m_pOutput->Deliver(pSample);

    ComPtr<IMediaSample> copy;
    IMediaSample* sample = pSample;
    // From here on, sample is either the caller's own buffer or the copy; Transform and Deliver
    // both work on that one. The local copy pointer keeps the new sample alive until the return.
    if (UsingDifferentAllocators()) {
        copy = Copy(pSample);
        if (!copy) return E_UNEXPECTED;
        sample = copy.Get();
    }
    HRESULT hr = Transform(sample);
    if (FAILED(hr)) return hr;
    // S_OK delivers and clears the skipped mark, whatever Deliver returns. Another success code,
    // such as S_FALSE, drops the sample and sets the mark for the next Copy.
    if (hr == S_OK) {
        hr = m_pOutput->Deliver(sample);
        m_bSampleSkipped = false;
        return hr;
    }
    m_bSampleSkipped = true;
    // The event is sent for the first drop of a run; Pause resets the flag when it leaves the
    // stopped state.
    if (!m_bQualityChanged) {
        NotifyEvent(EC_QUALITY_CHANGE, 0, 0);
        m_bQualityChanged = true;
    }
    // S_FALSE must not reach upstream, where it would mean that no more samples are wanted.
    return S_OK;
}

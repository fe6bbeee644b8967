/*
 * Fans one input stream out to several output pins. Samples, end-of-stream, flushes and segments
 * reach the input pin, which asks the filter for a snapshot of its connected outputs and repeats
 * the call on them. An output that has a queue puts the call there; otherwise it calls downstream
 * directly. Outputs offer the input's current media type, so the input has to be connected first.
 * Delivery runs under m_csReceive, and Stop wakes blocked deliveries before taking that lock and
 * destroying the queues.
 */
#include "platform/graph/InfTee.h"

#include <cstring>

// ---- CInfTeeInputPin ----------------------------------------------------------------------------

CInfTeeInputPin::CInfTeeInputPin(CInfTee* pTee, HRESULT* phr)
    : CBaseInputPin("Tee input pin", pTee, &pTee->m_lock, phr, "Input"), m_pTee(pTee)
{
}

// With no output connected, any non-null type passes; otherwise a single downstream refusal
// rejects it.
HRESULT CInfTeeInputPin::CheckMediaType(const CMediaType* pmt)
{
    if (!pmt) return E_POINTER;
    // Connected outputs must take the new type too.
    for (auto* out : m_pTee->ConnectedOutputs())
        if (out->GetConnected()->QueryAccept(pmt) != S_OK) return S_FALSE;
    return S_OK;
}

HRESULT CInfTeeInputPin::BreakConnect()
{
    // Without an input, the outputs have nothing to offer.
    for (auto* out : m_pTee->ConnectedOutputs()) {
        // The peer goes first, because GetConnected no longer leads to it once this side has
        // disconnected.
        out->GetConnected()->Disconnect();
        out->Disconnect();
    }
    HRESULT hr = CBaseInputPin::BreakConnect();
    // With the outputs now unconnected, the oldest stays as the spare and the rest are retired.
    m_pTee->UpdateSpareOutputs();
    return hr;
}

HRESULT CInfTeeInputPin::Receive(IMediaSample* pSample)
{
    // Held for the whole delivery, so that Stop can wait for it to finish before the queues are
    // destroyed.
    CAutoLock receive(&m_pTee->m_csReceive);
    // S_FALSE also ends here: a refused sample goes to no output, and upstream gets the code
    // unchanged.
    HRESULT hr = CBaseInputPin::Receive(pSample);
    if (hr != S_OK) return hr;
    // The tee succeeds while any output takes the sample.
    HRESULT result = S_OK;
    bool anyOk = false;
    for (auto* out : m_pTee->ConnectedOutputs()) {
        HRESULT h = out->DeliverShared(pSample);
        if (h == S_OK) anyOk = true;
        else if (result == S_OK) result = h;
    }
    // Results S_FALSE and S_OK give S_OK; S_FALSE and then E_FAIL give S_FALSE, the first one that
    // was not S_OK. With no connected outputs the sample is dropped and the result is S_OK.
    return anyOk ? S_OK : result;
}

HRESULT CInfTeeInputPin::EndOfStream()
{
    // The same lock as in Receive, so end-of-stream cannot overtake a sample that is still being
    // handed out.
    CAutoLock receive(&m_pTee->m_csReceive);
    HRESULT hr = CheckStreaming();
    if (hr != S_OK) return hr;
    for (auto* out : m_pTee->ConnectedOutputs()) out->DeliverEndOfStream();
    return S_OK;
}

// Does not take m_csReceive: a blocked Receive may be holding it, and the flush is what gets that
// call moving again. The input starts refusing samples before the outputs are flushed.
HRESULT CInfTeeInputPin::BeginFlush()
{
    CBaseInputPin::BeginFlush();
    for (auto* out : m_pTee->ConnectedOutputs()) out->DeliverBeginFlush();
    return S_OK;
}

HRESULT CInfTeeInputPin::EndFlush()
{
    // The reverse order of BeginFlush: the outputs are ready again before the input accepts new
    // samples.
    for (auto* out : m_pTee->ConnectedOutputs()) out->DeliverEndFlush();
    return CBaseInputPin::EndFlush();
}

HRESULT CInfTeeInputPin::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate)
{
    // Keeps the segment change in order with the samples around it.
    CAutoLock receive(&m_pTee->m_csReceive);
    CBasePin::NewSegment(tStart, tStop, dRate);
    for (auto* out : m_pTee->ConnectedOutputs()) out->DeliverNewSegment(tStart, tStop, dRate);
    return S_OK;
}

// ---- CInfTeeOutputPin ---------------------------------------------------------------------------

CInfTeeOutputPin::CInfTeeOutputPin(CInfTee* pTee, HRESULT* phr, const QString& name)
    : CBaseOutputPin("Tee output pin", pTee, &pTee->m_lock, phr, name), CSeekingPassThru(pTee->m_pInput), m_pTee(pTee)
{
}

HRESULT CInfTeeOutputPin::CheckMediaType(const CMediaType* pmt)
{
    if (!pmt) return E_POINTER;
    CInfTeeInputPin* in = m_pTee->m_pInput;
    if (!in || !in->IsConnected()) return VFW_E_NOT_CONNECTED;
    return *pmt == in->CurrentMediaType() ? S_OK : S_FALSE;
}

// There is one type to offer, at position 0; position 1, or an unconnected input, ends the
// enumeration.
HRESULT CInfTeeOutputPin::GetMediaType(int iPosition, CMediaType* pmt)
{
    if (iPosition < 0) return E_INVALIDARG;
    CInfTeeInputPin* in = m_pTee->m_pInput;
    if (!in || !in->IsConnected() || iPosition > 0) return VFW_S_NO_MORE_ITEMS;
    *pmt = in->CurrentMediaType();
    return S_OK;
}

// The choice made here is kept in m_bOwnAllocator, which later decides who commits the buffers and
// whether DeliverShared copies. TRUE announces the buffers as read-only, since other outputs see
// the same memory.
HRESULT CInfTeeOutputPin::DecideAllocator(IMemInputPin* pPin, ComPtr<IMemAllocator>* ppAlloc)
{
    IMemAllocator* shared = m_pTee->m_pInput ? m_pTee->m_pInput->PeekAllocator() : nullptr;
    if (shared && SUCCEEDED(pPin->NotifyAllocator(shared, TRUE))) {
        m_bOwnAllocator = false;
        *ppAlloc = shared;
        return S_OK;
    }
    m_bOwnAllocator = true;
    return CBaseOutputPin::DecideAllocator(pPin, ppAlloc);
}

// Raises the request to at least the input's figures, so a copied sample fits. A request for 1
// buffer of 0 bytes against an input with 4 of 1000 becomes 4 of 1000.
HRESULT CInfTeeOutputPin::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp)
{
    ALLOCATOR_PROPERTIES req = *pProp;
    IMemAllocator* in = m_pTee->m_pInput ? m_pTee->m_pInput->PeekAllocator() : nullptr;
    ALLOCATOR_PROPERTIES inProps;
    if (in && SUCCEEDED(in->GetProperties(&inProps))) {
        req.cBuffers = std::max(req.cBuffers, inProps.cBuffers);
        req.cbBuffer = std::max(req.cbBuffer, inProps.cbBuffer);
    }
    if (req.cBuffers < 1) req.cBuffers = 1;
    if (req.cbBuffer < 1) req.cbBuffer = 1;
    ALLOCATOR_PROPERTIES actual;
    HRESULT hr = pAlloc->SetProperties(&req, &actual);
    if (FAILED(hr)) return hr;
    // An allocator may grant less than was asked; too small a buffer would make DeliverShared fail
    // later, so the connection fails now.
    return actual.cbBuffer < req.cbBuffer ? E_FAIL : S_OK;
}

HRESULT CInfTeeOutputPin::CompleteConnect(IPin* pReceivePin)
{
    HRESULT hr = CBaseOutputPin::CompleteConnect(pReceivePin);
    // This connection may have used up the spare output, so a new one is added if needed.
    if (SUCCEEDED(hr)) m_pTee->UpdateSpareOutputs();
    return hr;
}

HRESULT CInfTeeOutputPin::BreakConnect()
{
    // A shared allocator belongs to the input side: do not decommit it from here.
    if (!m_bOwnAllocator) m_pAllocator = nullptr;
    HRESULT hr = CBaseOutputPin::BreakConnect();
    m_bOwnAllocator = false;
    return hr;
}

HRESULT CInfTeeOutputPin::Active()
{
    if (m_bOwnAllocator) {
        HRESULT hr = CBaseOutputPin::Active();
        if (FAILED(hr)) return hr;
    } // else upstream commits the shared buffers
    HRESULT hr = S_OK;
    m_queue = std::make_unique<COutputQueue>(m_Connected.Get(), &hr, TRUE, TRUE, 1, FALSE, 10);
    // Without a queue the Deliver methods fall back to direct calls, so a queue that failed to
    // start must not stay.
    if (FAILED(hr)) m_queue.reset();
    return hr;
}

HRESULT CInfTeeOutputPin::Inactive()
{
    // Cleared here because the base method is skipped when the allocator is shared.
    m_bRunTimeError = false;
    HRESULT hr = S_OK;
    // Decommit first: a queue thread waiting for nothing but buffers wakes and ends.
    if (m_bOwnAllocator) hr = CBaseOutputPin::Inactive();
    // No delivery may be using the queue at this point; CInfTee::Stop ensures that by holding
    // m_csReceive.
    m_queue.reset();
    return hr;
}

HRESULT CInfTeeOutputPin::DeliverEndOfStream()
{
    if (!m_queue) return CBaseOutputPin::DeliverEndOfStream();
    // Goes through the queue so that it arrives after the samples still waiting there.
    m_queue->EOS();
    return S_OK;
}

HRESULT CInfTeeOutputPin::DeliverBeginFlush()
{
    if (!m_queue) return CBaseOutputPin::DeliverBeginFlush();
    m_queue->BeginFlush();
    return S_OK;
}

HRESULT CInfTeeOutputPin::DeliverEndFlush()
{
    if (!m_queue) return CBaseOutputPin::DeliverEndFlush();
    m_queue->EndFlush();
    return S_OK;
}

HRESULT CInfTeeOutputPin::DeliverNewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate)
{
    if (!m_queue) return CBaseOutputPin::DeliverNewSegment(tStart, tStop, dRate);
    m_queue->NewSegment(tStart, tStop, dRate);
    return S_OK;
}

HRESULT CInfTeeOutputPin::DeliverShared(IMediaSample* pSample)
{
    auto send = [&](IMediaSample* s) { return m_queue ? m_queue->Receive(s) : Deliver(s); };
    if (!m_bOwnAllocator) return send(pSample);
    ComPtr<IMediaSample> copy;
    // Can block until downstream gives back one of this output's own buffers.
    HRESULT hr = GetDeliveryBuffer(&copy, nullptr, nullptr, 0);
    if (FAILED(hr)) return hr;
    const long len = pSample->GetActualDataLength();
    if (len > copy->GetSize()) return VFW_E_BUFFER_OVERFLOW;
    BYTE *src = nullptr, *dst = nullptr;
    pSample->GetPointer(&src);
    copy->GetPointer(&dst);
    if (len > 0) std::memcpy(dst, src, size_t(len));
    copy->SetActualDataLength(len);
    REFERENCE_TIME s = 0, e = 0;
    HRESULT th = pSample->GetTime(&s, &e);
    // A sample with a start but no stop time succeeds with a code other than S_OK. Passing null
    // keeps the stop unset instead of copying a made-up one.
    if (SUCCEEDED(th)) copy->SetTime(&s, th == S_OK ? &e : nullptr);
    LONGLONG ms = 0, me = 0;
    if (pSample->GetMediaTime(&ms, &me) == S_OK) copy->SetMediaTime(&ms, &me);
    copy->SetSyncPoint(pSample->IsSyncPoint() == S_OK);
    copy->SetDiscontinuity(pSample->IsDiscontinuity() == S_OK);
    copy->SetPreroll(pSample->IsPreroll() == S_OK);
    AM_MEDIA_TYPE* mt = nullptr;
    if (pSample->GetMediaType(&mt) == S_OK) copy->SetMediaType(mt);
    // GetMediaType handed over a copy that must be freed here; mt is still null if the sample
    // carries no type change.
    DeleteMediaType(mt);
    return send(copy.Get());
}

// ---- CInfTee ------------------------------------------------------------------------------------

CInfTee::CInfTee(HRESULT* phr) : CBaseFilter("Infinite Pin Tee", nullptr, &m_lock, CLSID_InfTee, phr)
{
    HRESULT hr = S_OK;
    // Must exist before the first output, whose constructor passes m_pInput on to
    // CSeekingPassThru.
    m_pInput = new CInfTeeInputPin(this, &hr);
    m_outputs.push_back(new CInfTeeOutputPin(this, &hr, QStringLiteral("Output%1").arg(m_nextOutput++)));
}

CInfTee::~CInfTee()
{
    for (auto* p : m_outputs) delete p;
    for (auto* p : m_retired) delete p;
    delete m_pInput;
}

HRESULT CInfTee::Stop()
{
    // Lock order is m_lock, then m_csReceive; code that holds m_csReceive must not wait for
    // m_lock, or the two deadlock.
    CAutoLock lock(&m_lock);
    if (m_State == State_Stopped) return S_OK;
    std::vector<CInfTeeOutputPin*> outputs;
    {
        // Copies the list so that m_pinsLock is free again before any pin is called.
        std::lock_guard lk(m_pinsLock);
        outputs = m_outputs;
    }
    // Wake a delivery waiting on a full queue, and an upstream thread waiting for a buffer.
    for (auto* out : outputs) out->AbortQueue();
    if (m_pInput && m_pInput->IsConnected()) m_pInput->Inactive();
    // With the delivery in progress gone (and later ones seeing the stopped state), the queues can go.
    CAutoLock receive(&m_csReceive);
    HRESULT hr = S_OK;
    // A failing output does not keep the others from stopping; the first failure is returned.
    for (auto* out : outputs) {
        if (!out->IsConnected()) continue;
        HRESULT h = out->Inactive();
        if (FAILED(h) && SUCCEEDED(hr)) hr = h;
    }
    // Set while m_csReceive is still held, so a Receive waiting for that lock finds the filter
    // stopped.
    m_State = State_Stopped;
    return hr;
}

int CInfTee::GetPinCount()
{
    std::lock_guard lk(m_pinsLock);
    return 1 + int(m_outputs.size());
}

CBasePin* CInfTee::GetPin(int n)
{
    std::lock_guard lk(m_pinsLock);
    if (n == 0) return m_pInput;
    if (n < 1 || n > int(m_outputs.size())) return nullptr;
    // Pin 0 is the input, so with two outputs the valid numbers are 0 to 2. Numbers shift when a
    // spare is removed.
    return m_outputs[size_t(n - 1)];
}

// Returns a copy, so callers can call into the pins without holding m_pinsLock. The pointers
// outlive a removal because removed pins are only retired.
std::vector<CInfTeeOutputPin*> CInfTee::ConnectedOutputs()
{
    std::lock_guard lk(m_pinsLock);
    std::vector<CInfTeeOutputPin*> v;
    for (auto* p : m_outputs)
        if (p->IsConnected()) v.push_back(p);
    return v;
}

void CInfTee::UpdateSpareOutputs()
{
    std::lock_guard lk(m_pinsLock);
    // Drop unconnected outputs beyond one (oldest spare kept), then make sure one spare exists.
    bool spareSeen = false;
    // With Output1 and Output3 connected and Output2 and Output4 not, Output2 stays as the spare
    // and Output4 is retired.
    for (auto it = m_outputs.begin(); it != m_outputs.end();) {
        if ((*it)->IsConnected()) {
            ++it;
            continue;
        }
        if (!spareSeen) {
            spareSeen = true;
            ++it;
            continue;
        }
        m_retired.push_back(*it);
        it = m_outputs.erase(it);
    }
    if (!spareSeen) {
        HRESULT hr = S_OK;
        // The number only grows, so a new pin does not reuse the name of a retired one.
        m_outputs.push_back(new CInfTeeOutputPin(this, &hr, QStringLiteral("Output%1").arg(m_nextOutput++)));
    }
    // Tells pin enumerators that their view may be out of date.
    IncrementPinVersion();
}

/*
 * Connects the pins of a filter graph and moves samples, flushes and end-of-stream marks between
 * them. Connect searches for a media type both sides take, has the peer confirm it in
 * ReceiveConnection, and lets CompleteConnect settle the allocator. Active on an output pin
 * commits that allocator; GetDeliveryBuffer and Deliver then carry samples to the peer's Receive,
 * which tests the streaming state before reading them. Inactive and BreakConnect decommit it
 * again. Connecting and disconnecting run under the lock given to the constructor, and a failed
 * attempt puts the pin back to unconnected.
 */
#include "platform/graph/BasePin.h"

#include <limits>

// ---- CBasePin -----------------------------------------------------------------------------------

CBasePin::CBasePin(const char*, CBaseFilter* pFilter, CCritSec* pLock, HRESULT*, const QString& pinName,
                   PIN_DIRECTION dir)
    : m_pName(pinName), m_dir(dir), m_pLock(pLock), m_pFilter(pFilter)
{
}

CBasePin::~CBasePin() = default;

// A ComPtr to a pin therefore holds the whole filter. Two connected pins of this class keep each
// other's filters alive through m_Connected until both sides have been disconnected.
ULONG CBasePin::AddRef() { return m_pFilter->AddRef(); }
ULONG CBasePin::Release() { return m_pFilter->Release(); }

// The active half of a connection. The lock is held for the whole negotiation, including the calls
// into the peer, so no other thread can connect or disconnect this pin halfway through.
HRESULT CBasePin::Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt)
{
    if (!pReceivePin) return E_POINTER;
    CAutoLock lock(m_pLock);
    if (m_Connected) return VFW_E_ALREADY_CONNECTED;
    if (!IsStopped() && !m_bCanReconnectWhenActive) return VFW_E_NOT_STOPPED;
    HRESULT hr = AgreeMediaType(pReceivePin, pmt);
    if (FAILED(hr)) {
        // Returns S_FALSE at once when AttemptConnection has already cleared m_Connected. It
        // matters for an override that fails and leaves the pin marked as connected.
        DisconnectInternal();
        return hr;
    }
    return S_OK;
}

// With no type, or a partial one, this searches both pins' lists; a partial type then acts as a
// filter on the candidates.
HRESULT CBasePin::AgreeMediaType(IPin* pReceivePin, const CMediaType* pmt)
{
    // A complete type: exactly that one.
    if (pmt && !pmt->IsPartiallySpecified()) return AttemptConnection(pReceivePin, pmt);

    HRESULT hrFailure = VFW_E_NO_ACCEPTABLE_TYPES;
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Each list gets one pass. With m_bTryMyTypesFirst false, attempt 0 gives (true == false),
        // so the peer's list goes first, and attempt 1 gives (false == false), so ours follows.
        // With true the order is reversed.
        const bool mine = (attempt == 0) == m_bTryMyTypesFirst;
        ComPtr<IEnumMediaTypes> e;
        HRESULT hr = mine ? EnumMediaTypes(&e) : pReceivePin->EnumMediaTypes(&e);
        // A pin that cannot enumerate its types doesn't end the search; the other list still gets
        // its turn.
        if (FAILED(hr) || !e) continue;
        hr = TryMediaTypes(pReceivePin, pmt, e.Get());
        if (SUCCEEDED(hr)) return S_OK;
        // Keep a failure that says more than "no type fitted".
        if (hr != E_FAIL && hr != E_INVALIDARG && hr != VFW_E_TYPE_NOT_ACCEPTED && hr != VFW_E_NO_ACCEPTABLE_TYPES)
            hrFailure = hr;
    }
    return hrFailure;
}

// Tries the candidates in the enumerator's order and stops at the first that connects. Otherwise
// it returns the first failure that says more than a plain refusal, so a later, vaguer one can't
// hide it.
HRESULT CBasePin::TryMediaTypes(IPin* pReceivePin, const CMediaType* pmt, IEnumMediaTypes* pEnum)
{
    // The enumerator may have been read before; without this, types ahead of its position would be
    // missed.
    pEnum->Reset();
    HRESULT hrFailure = S_OK;
    for (;;) {
        AM_MEDIA_TYPE* candidate = nullptr;
        ULONG got = 0;
        if (pEnum->Next(1, &candidate, &got) != S_OK || !candidate) {
            DeleteMediaType(candidate);
            break;
        }
        // A candidate that the partial type filters out keeps S_FALSE, so it counts neither as a
        // connection nor as a failure.
        HRESULT hr = S_FALSE;
        if (!pmt || pmt->MatchesPartial(*candidate)) {
            hr = AttemptConnection(pReceivePin, candidate);
            if (FAILED(hr) && SUCCEEDED(hrFailure) && hr != E_FAIL && hr != E_INVALIDARG &&
                hr != VFW_E_TYPE_NOT_ACCEPTED)
                hrFailure = hr;
        }
        // Next hands over ownership of the candidate, so it is freed on success too. The base
        // SetMediaType has stored its own copy in m_mt by then.
        DeleteMediaType(candidate);
        if (hr == S_OK) return S_OK;
    }
    return FAILED(hrFailure) ? hrFailure : VFW_E_NO_ACCEPTABLE_TYPES;
}

// One complete try with one type. The order matters: our own checks come first, then the peer
// accepts in ReceiveConnection, and only then CompleteConnect runs, because agreeing on an
// allocator needs a peer that is already connected.
HRESULT CBasePin::AttemptConnection(IPin* pReceivePin, const CMediaType* pmt)
{
    HRESULT hr = CheckConnect(pReceivePin);
    if (FAILED(hr)) {
        // CheckConnect may have stored something before the failure, as CBaseOutputPin does with
        // m_pInputPin; BreakConnect lets it go.
        BreakConnect();
        return hr;
    }
    hr = CheckMediaType(pmt);
    if (hr == S_OK) {
        // Set before SetMediaType and the peer's ReceiveConnection, so code they call already
        // finds this pin connected.
        m_Connected = pReceivePin;
        hr = SetMediaType(pmt);
        if (SUCCEEDED(hr)) {
            hr = pReceivePin->ReceiveConnection(this, pmt);
            if (SUCCEEDED(hr)) {
                hr = CompleteConnect(pReceivePin);
                if (SUCCEEDED(hr)) return S_OK;
                // The peer has accepted and counts itself connected, so it must be undone
                // separately; the clean-up below reaches only this pin.
                pReceivePin->Disconnect();
            }
        }
    } else if (SUCCEEDED(hr) || hr == E_FAIL || hr == E_INVALIDARG) {
        // S_FALSE refuses the type but is a success code. It is turned into a failure here so that
        // callers testing with FAILED don't take it for a connection.
        hr = VFW_E_TYPE_NOT_ACCEPTED;
    }
    BreakConnect();
    m_Connected = nullptr;
    m_mt = CMediaType();
    return FAILED(hr) ? hr : VFW_E_TYPE_NOT_ACCEPTED;
}

// The passive half, called by the connecting pin from AttemptConnection. It makes the same checks
// on this side but never calls back ReceiveConnection, and it leaves the pin unconnected when a
// step fails.
HRESULT CBasePin::ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt)
{
    if (!pConnector || !pmt) return E_POINTER;
    CAutoLock lock(m_pLock);
    if (m_Connected) return VFW_E_ALREADY_CONNECTED;
    if (!IsStopped() && !m_bCanReconnectWhenActive) return VFW_E_NOT_STOPPED;
    HRESULT hr = CheckConnect(pConnector);
    if (FAILED(hr)) {
        BreakConnect();
        return hr;
    }
    hr = CheckMediaType(pmt);
    if (hr != S_OK) {
        BreakConnect();
        // Vague answers become one clear code: S_FALSE, E_FAIL and E_INVALIDARG all give
        // VFW_E_TYPE_NOT_ACCEPTED, while a more specific failure passes through unchanged.
        return (SUCCEEDED(hr) || hr == E_FAIL || hr == E_INVALIDARG) ? VFW_E_TYPE_NOT_ACCEPTED : hr;
    }
    m_Connected = pConnector;
    hr = SetMediaType(pmt);
    if (SUCCEEDED(hr)) {
        hr = CompleteConnect(pConnector);
        if (SUCCEEDED(hr)) return S_OK;
    }
    BreakConnect();
    m_Connected = nullptr;
    m_mt = CMediaType();
    return hr;
}

// Undoes this side only. The peer keeps its own m_Connected until Disconnect is called on it as
// well.
HRESULT CBasePin::Disconnect()
{
    CAutoLock lock(m_pLock);
    if (!IsStopped()) return VFW_E_NOT_STOPPED;
    return DisconnectInternal();
}

// Does the work without the stopped check, so Connect can also use it to clean up. The caller
// holds the lock. S_FALSE means there was nothing to undo.
HRESULT CBasePin::DisconnectInternal()
{
    if (!m_Connected) return S_FALSE;
    HRESULT hr = BreakConnect();
    // If BreakConnect fails, the pin stays connected and keeps its type, so the two never
    // disagree.
    if (FAILED(hr)) return hr;
    m_Connected = nullptr;
    m_mt = CMediaType();
    return S_OK;
}

// An unconnected pin gives VFW_E_NOT_CONNECTED and also sets *ppPin to null, so the caller is not
// left with an old pointer.
HRESULT CBasePin::ConnectedTo(ComPtr<IPin>* ppPin)
{
    if (!ppPin) return E_POINTER;
    CAutoLock lock(m_pLock);
    *ppPin = m_Connected;
    return m_Connected ? S_OK : VFW_E_NOT_CONNECTED;
}

HRESULT CBasePin::ConnectionMediaType(AM_MEDIA_TYPE* pmt)
{
    if (!pmt) return E_POINTER;
    CAutoLock lock(m_pLock);
    if (!m_Connected) {
        *pmt = CMediaType();
        return VFW_E_NOT_CONNECTED;
    }
    *pmt = m_mt;
    return S_OK;
}

HRESULT CBasePin::QueryPinInfo(PIN_INFO* pInfo)
{
    if (!pInfo) return E_POINTER;
    pInfo->pFilter = static_cast<IBaseFilter*>(m_pFilter);
    pInfo->dir = m_dir;
    pInfo->achName = m_pName;
    return S_OK;
}

HRESULT CBasePin::QueryDirection(PIN_DIRECTION* pPinDir)
{
    if (!pPinDir) return E_POINTER;
    *pPinDir = m_dir;
    return S_OK;
}

// The name doubles as the id, so ids tell a filter's pins apart only as long as their names
// differ.
HRESULT CBasePin::QueryId(QString* pId)
{
    if (!pId) return E_POINTER;
    *pId = m_pName;
    return S_OK;
}

// A yes-or-no question that changes nothing in the pin. Failures of CheckMediaType become S_FALSE,
// so an error code here means only a null pmt.
HRESULT CBasePin::QueryAccept(const AM_MEDIA_TYPE* pmt)
{
    if (!pmt) return E_POINTER;
    HRESULT hr = CheckMediaType(pmt);
    return FAILED(hr) ? S_FALSE : hr;
}

// The enumerator starts at position 0 and holds a counted reference to the pin, which keeps the
// filter alive while it is in use. It stores no list but asks GetMediaType on each step.
HRESULT CBasePin::EnumMediaTypes(ComPtr<IEnumMediaTypes>* ppEnum)
{
    if (!ppEnum) return E_POINTER;
    *ppEnum = ComPtr<IEnumMediaTypes>(new CEnumMediaTypes(this));
    return S_OK;
}

// By DirectShow convention, E_NOTIMPL tells the graph to treat every input pin as connected to
// every output pin.
HRESULT CBasePin::QueryInternalConnections(ComPtr<IPin>*, ULONG*) { return E_NOTIMPL; }

HRESULT CBasePin::EndOfStream() { return S_OK; }

HRESULT CBasePin::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate)
{
    m_tStart = tStart;
    m_tStop = tStop;
    m_dRate = dRate;
    return S_OK;
}

HRESULT CBasePin::Notify(IBaseFilter* pSender, Quality q)
{
    if (m_pQSink) return m_pQSink->Notify(pSender, q);
    return E_NOTIMPL;
}

// Null removes the sink. As no reference is taken, whoever set it must remove it before the sink
// is destroyed.
HRESULT CBasePin::SetSink(IQualityControl* piqc)
{
    m_pQSink = piqc;
    return S_OK;
}

// pmt must not be null. Overrides should call this first, since ConnectionMediaType and
// CurrentMediaType report the copy kept in m_mt.
HRESULT CBasePin::SetMediaType(const CMediaType* pmt)
{
    m_mt = *pmt;
    return S_OK;
}

// An input may join only an output. Overrides add their own demands after this test.
HRESULT CBasePin::CheckConnect(IPin* pPin)
{
    PIN_DIRECTION dir;
    HRESULT hr = pPin->QueryDirection(&dir);
    if (FAILED(hr)) return hr;
    if (dir == m_dir) return VFW_E_INVALID_DIRECTION;
    return S_OK;
}

// May run after a connection that got only as far as CheckConnect, and so without a matching
// CompleteConnect. Overrides must cope with members that were never set.
HRESULT CBasePin::BreakConnect() { return S_OK; }
HRESULT CBasePin::CompleteConnect(IPin*) { return S_OK; }

// The base offers no types: its enumerator is empty and the pass over its list ends in
// VFW_E_NO_ACCEPTABLE_TYPES.
HRESULT CBasePin::GetMediaType(int iPosition, CMediaType*)
{
    return iPosition < 0 ? E_INVALIDARG : VFW_S_NO_MORE_ITEMS;
}

HRESULT CBasePin::Active() { return S_OK; }
HRESULT CBasePin::Inactive()
{
    m_bRunTimeError = false;
    return S_OK;
}
HRESULT CBasePin::Run(REFERENCE_TIME) { return S_OK; }

// ---- CEnumMediaTypes ----------------------------------------------------------------------------

CEnumMediaTypes::CEnumMediaTypes(CBasePin* pin, int position) : m_hold(pin), m_pin(pin), m_pos(position) {}

// Fills up to c entries, each newly allocated and owned by the caller, who frees it with
// DeleteMediaType. For a pin with 2 types, Next(3) fills 2 entries, sets *pcFetched to 2 and
// returns S_FALSE.
HRESULT CEnumMediaTypes::Next(ULONG c, AM_MEDIA_TYPE** ppMediaTypes, ULONG* pcFetched)
{
    if (!ppMediaTypes) return E_POINTER;
    // With more than one entry asked for, a short result can't be told without the count.
    if (!pcFetched && c > 1) return E_INVALIDARG;
    ULONG n = 0;
    while (n < c) {
        CMediaType mt;
        HRESULT hr = m_pin->GetMediaType(m_pos, &mt);
        if (hr != S_OK) break;
        ++m_pos;
        ppMediaTypes[n++] = new CMediaType(std::move(mt));
    }
    if (pcFetched) *pcFetched = n;
    return n == c ? S_OK : S_FALSE;
}

HRESULT CEnumMediaTypes::Skip(ULONG c)
{
    m_pos += int(c);
    return S_OK;
}

HRESULT CEnumMediaTypes::Reset()
{
    m_pos = 0;
    return S_OK;
}

// The copy starts at the current position; from then on the two advance independently.
HRESULT CEnumMediaTypes::Clone(ComPtr<IEnumMediaTypes>* ppEnum)
{
    if (!ppEnum) return E_POINTER;
    *ppEnum = ComPtr<IEnumMediaTypes>(new CEnumMediaTypes(m_pin, m_pos));
    return S_OK;
}

// ---- CBaseOutputPin -----------------------------------------------------------------------------

CBaseOutputPin::CBaseOutputPin(const char* objectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr,
                               const QString& pinName)
    : CBasePin(objectName, pFilter, pLock, phr, pinName, PINDIR_OUTPUT)
{
}

// Beyond the direction test, the peer must offer IMemInputPin. The interface is kept in
// m_pInputPin for CompleteConnect and Deliver until BreakConnect drops it.
HRESULT CBaseOutputPin::CheckConnect(IPin* pPin)
{
    HRESULT hr = CBasePin::CheckConnect(pPin);
    if (FAILED(hr)) return hr;
    ComPtr<IPin> peer(pPin);
    m_pInputPin = peer.As<IMemInputPin>();
    return m_pInputPin ? S_OK : E_NOINTERFACE;
}

// Runs once the peer has accepted the type. A failure here makes AttemptConnection disconnect the
// peer again.
HRESULT CBaseOutputPin::CompleteConnect(IPin*)
{
    ComPtr<IMemAllocator> alloc;
    HRESULT hr = DecideAllocator(m_pInputPin.Get(), &alloc);
    if (SUCCEEDED(hr)) m_pAllocator = alloc;
    return hr;
}

HRESULT CBaseOutputPin::BreakConnect()
{
    if (m_pAllocator) {
        // Decommitted before our reference goes, because the input pin may hold the same allocator
        // and keep it alive.
        m_pAllocator->Decommit();
        m_pAllocator = nullptr;
    }
    m_pInputPin = nullptr;
    return S_OK;
}

HRESULT CBaseOutputPin::Active()
{
    if (!m_pAllocator) return VFW_E_NO_ALLOCATOR;
    return m_pAllocator->Commit();
}

HRESULT CBaseOutputPin::Inactive()
{
    // Cleared ahead of the allocator test, so an unconnected pin loses its old error too.
    m_bRunTimeError = false;
    if (!m_pAllocator) return VFW_E_NO_ALLOCATOR;
    return m_pAllocator->Decommit();
}

HRESULT CBaseOutputPin::InitAllocator(ComPtr<IMemAllocator>* ppAlloc)
{
    *ppAlloc = ComPtr<IMemAllocator>(new CMemAllocator());
    return S_OK;
}

// Two tries: the peer's allocator, then one from InitAllocator. A try counts only if the allocator
// can be sized and the peer accepts it in NotifyAllocator. *ppAlloc is written on success only, so
// a failure leaves the caller's pointer as it was.
HRESULT CBaseOutputPin::DecideAllocator(IMemInputPin* pPin, ComPtr<IMemAllocator>* ppAlloc)
{
    if (!pPin) return E_POINTER;
    ALLOCATOR_PROPERTIES prop;
    pPin->GetAllocatorRequirements(&prop); // a pin without requirements leaves them zero
    // Alignment 0 has no meaning as a divisor or multiple; 1 asks for no particular alignment.
    if (prop.cbAlign == 0) prop.cbAlign = 1;

    ComPtr<IMemAllocator> alloc;
    HRESULT hr = pPin->GetAllocator(&alloc);
    if (SUCCEEDED(hr) && alloc) {
        hr = DecideBufferSize(alloc.Get(), &prop);
        if (SUCCEEDED(hr)) {
            hr = pPin->NotifyAllocator(alloc.Get(), FALSE);
            if (SUCCEEDED(hr)) {
                *ppAlloc = alloc;
                return S_OK;
            }
        }
    }
    // Reached when any step with the peer's allocator failed. A failure from here on is final and
    // ends the connection attempt.
    alloc = nullptr;
    hr = InitAllocator(&alloc);
    if (FAILED(hr)) return hr;
    hr = DecideBufferSize(alloc.Get(), &prop);
    if (FAILED(hr)) return hr;
    hr = pPin->NotifyAllocator(alloc.Get(), FALSE);
    if (FAILED(hr)) return hr;
    *ppAlloc = alloc;
    return S_OK;
}

// The allocator must have been committed by Active before a buffer can be had.
HRESULT CBaseOutputPin::GetDeliveryBuffer(ComPtr<IMediaSample>* ppSample, REFERENCE_TIME* pStartTime,
                                          REFERENCE_TIME* pEndTime, DWORD dwFlags)
{
    IMemAllocator* alloc = m_pAllocator.Get();
    if (!alloc) return VFW_E_NO_ALLOCATOR;
    return alloc->GetBuffer(ppSample, pStartTime, pEndTime, dwFlags);
}

// A flushing CBaseInputPin answers S_FALSE, which is a success code, so a sending loop has to stop
// on anything but S_OK.
HRESULT CBaseOutputPin::Deliver(IMediaSample* pSample)
{
    IMemInputPin* in = m_pInputPin.Get();
    if (!in) return VFW_E_NOT_CONNECTED;
    return in->Receive(pSample);
}

HRESULT CBaseOutputPin::DeliverEndOfStream()
{
    // End of stream, flushes and segments are IPin calls and go through m_Connected; samples take
    // m_pInputPin instead.
    IPin* peer = m_Connected.Get();
    if (!peer) return VFW_E_NOT_CONNECTED;
    return peer->EndOfStream();
}

HRESULT CBaseOutputPin::DeliverBeginFlush()
{
    IPin* peer = m_Connected.Get();
    if (!peer) return VFW_E_NOT_CONNECTED;
    return peer->BeginFlush();
}

HRESULT CBaseOutputPin::DeliverEndFlush()
{
    IPin* peer = m_Connected.Get();
    if (!peer) return VFW_E_NOT_CONNECTED;
    return peer->EndFlush();
}

HRESULT CBaseOutputPin::DeliverNewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate)
{
    IPin* peer = m_Connected.Get();
    if (!peer) return VFW_E_NOT_CONNECTED;
    return peer->NewSegment(tStart, tStop, dRate);
}

// ---- CBaseInputPin ------------------------------------------------------------------------------

CBaseInputPin::CBaseInputPin(const char* objectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr,
                             const QString& pinName)
    : CBasePin(objectName, pFilter, pLock, phr, pinName, PINDIR_INPUT)
{
}

CBaseInputPin::~CBaseInputPin() = default;

// The allocator is made on first request and kept, so repeated calls return the same one until
// NotifyAllocator replaces it or BreakConnect drops it.
HRESULT CBaseInputPin::GetAllocator(ComPtr<IMemAllocator>* ppAllocator)
{
    if (!ppAllocator) return E_POINTER;
    CAutoLock lock(m_pLock);
    if (!m_pAllocator) m_pAllocator = ComPtr<IMemAllocator>(new CMemAllocator());
    *ppAllocator = m_pAllocator;
    return S_OK;
}

HRESULT CBaseInputPin::NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly)
{
    if (!pAllocator) return E_POINTER;
    CAutoLock lock(m_pLock);
    m_pAllocator = pAllocator;
    m_bReadOnly = bReadOnly != FALSE;
    return S_OK;
}

HRESULT CBaseInputPin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES*) { return E_NOTIMPL; }

// The order of the tests decides the answer: a pin that is flushing with an error latched returns
// S_FALSE, and the error shows only once flushing is over, if it is still set.
HRESULT CBaseInputPin::CheckStreaming()
{
    if (!IsConnected()) return VFW_E_NOT_CONNECTED;
    if (IsStopped()) return VFW_E_WRONG_STATE;
    if (m_bFlushing) return S_FALSE;
    if (m_bRunTimeError) return VFW_E_RUNTIME_ERROR;
    return S_OK;
}

HRESULT CBaseInputPin::Receive(IMediaSample* pSample)
{
    if (!pSample) return E_POINTER;
    HRESULT hr = CheckStreaming();
    if (hr != S_OK) return hr;

    // Cleared for each sample so that flags and times of the previous one can't carry over.
    m_SampleProps = AM_SAMPLE2_PROPERTIES();
    if (auto* s2 = dynamic_cast<IMediaSample2*>(pSample)) {
        hr = s2->GetProperties(sizeof m_SampleProps, reinterpret_cast<BYTE*>(&m_SampleProps));
        if (FAILED(hr)) return hr;
    } else {
        // A foreign sample: gather what the plain face tells.
        m_SampleProps.lActual = pSample->GetActualDataLength();
        REFERENCE_TIME s = 0, e = 0;
        HRESULT th = pSample->GetTime(&s, &e);
        if (SUCCEEDED(th)) {
            m_SampleProps.tStart = s;
            m_SampleProps.tStop = e;
            // GetTime returns S_OK when both times are set and another success code when only the
            // start is known; the stop time is then not marked valid.
            m_SampleProps.dwSampleFlags |= AM_SAMPLE_TIMEVALID | (th == S_OK ? AM_SAMPLE_STOPVALID : 0);
        }
        if (pSample->IsSyncPoint() == S_OK) m_SampleProps.dwSampleFlags |= AM_SAMPLE_SPLICEPOINT;
        if (pSample->IsPreroll() == S_OK) m_SampleProps.dwSampleFlags |= AM_SAMPLE_PREROLL;
        if (pSample->IsDiscontinuity() == S_OK) m_SampleProps.dwSampleFlags |= AM_SAMPLE_DATADISCONTINUITY;
        pSample->GetPointer(&m_SampleProps.pbBuffer);
        m_SampleProps.cbBuffer = pSample->GetSize();
    }

    if (m_SampleProps.dwSampleFlags & AM_SAMPLE_TYPECHANGED) {
        const CMediaType* mt = m_SampleProps.pMediaType;
        if (!mt || CheckMediaType(mt) != S_OK) {
            // A type we cannot take mid-stream ends the stream with an error.
            m_bRunTimeError = true;
            // m_bRunTimeError is already set, so CheckStreaming refuses further samples until
            // EndFlush, Active or Inactive clears it.
            EndOfStream();
            m_pFilter->NotifyEvent(EC_ERRORABORT, VFW_E_TYPE_NOT_ACCEPTED, 0);
            return VFW_E_INVALIDMEDIATYPE;
        }
    }
    if (m_SampleProps.dwSampleFlags & AM_SAMPLE_TIMEVALID) {
        // Sample times count from the segment start. With a segment at 50,000,000 (5 s in 100 ns
        // units) and a sample at 10,000,000, the position is 60,000,000. It is stored before the
        // flag, so a reader that sees the flag finds a position.
        m_tLastPosition = m_tStart + m_SampleProps.tStart;
        m_bHasReceived = true;
    }
    return S_OK;
}

// Stops at the first sample that isn't taken with S_OK and returns its result. If the third of
// four gets S_FALSE, *nSamplesProcessed is 2. Receive is virtual, so a derived pin's version runs
// for each sample.
HRESULT CBaseInputPin::ReceiveMultiple(IMediaSample** pSamples, long nSamples, long* nSamplesProcessed)
{
    if (!pSamples || !nSamplesProcessed) return E_POINTER;
    HRESULT hr = S_OK;
    *nSamplesProcessed = 0;
    while (nSamples-- > 0) {
        hr = Receive(pSamples[*nSamplesProcessed]);
        if (hr != S_OK) break;
        ++*nSamplesProcessed;
    }
    return hr;
}

HRESULT CBaseInputPin::ReceiveCanBlock()
{
    // A pin of a filter without outputs may block (it renders); otherwise it blocks only if some
    // downstream pin does.
    int outputs = 0;
    for (int i = 0, n = m_pFilter->GetPinCount(); i < n; ++i) {
        CBasePin* pin = m_pFilter->GetPin(i);
        if (!pin || pin->Direction() != PINDIR_OUTPUT) continue;
        // Counted before the peer is looked at: a filter whose outputs are all unconnected answers
        // S_FALSE, not S_OK as one without outputs does.
        ++outputs;
        IPin* peer = pin->GetConnected();
        if (!peer) continue;
        ComPtr<IMemInputPin> mem = ComPtr<IPin>(peer).As<IMemInputPin>();
        // A peer without IMemInputPin can't be asked, so it is assumed to block.
        if (!mem || mem->ReceiveCanBlock() != S_FALSE) return S_OK;
    }
    return outputs == 0 ? S_OK : S_FALSE;
}

HRESULT CBaseInputPin::BeginFlush()
{
    m_bFlushing = true;
    return S_OK;
}

// The error belonged to the data just thrown away, so samples after the flush start afresh.
HRESULT CBaseInputPin::EndFlush()
{
    m_bFlushing = false;
    m_bRunTimeError = false;
    return S_OK;
}

HRESULT CBaseInputPin::BreakConnect()
{
    if (m_pAllocator) {
        m_pAllocator->Decommit();
        m_pAllocator = nullptr;
    }
    return S_OK;
}

HRESULT CBaseInputPin::Active()
{
    m_bRunTimeError = false;
    return CBasePin::Active();
}

HRESULT CBaseInputPin::Inactive()
{
    m_bRunTimeError = false;
    // A stop also ends a flush still in progress; otherwise the next run would refuse its samples
    // with S_FALSE.
    m_bFlushing = false;
    m_bHasReceived = false;
    if (m_pAllocator) return m_pAllocator->Decommit();
    return S_OK;
}

// ---- CRenderedInputPin --------------------------------------------------------------------------

CRenderedInputPin::CRenderedInputPin(const char* objectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr,
                                     const QString& pinName)
    : CBaseInputPin(objectName, pFilter, pLock, phr, pinName)
{
}

// The mark is kept even when paused, where no event is sent; Run then finds it and reports
// completion.
HRESULT CRenderedInputPin::EndOfStream()
{
    HRESULT hr = CheckStreaming();
    if (hr != S_OK) return hr;
    m_bAtEndOfStream = true;
    if (m_pFilter->State() == State_Running) DoCompleteHandling();
    return S_OK;
}

HRESULT CRenderedInputPin::EndFlush()
{
    m_bAtEndOfStream = false;
    m_bCompleteNotified = false;
    return CBaseInputPin::EndFlush();
}

HRESULT CRenderedInputPin::Active()
{
    m_bAtEndOfStream = false;
    m_bCompleteNotified = false;
    return CBaseInputPin::Active();
}

// Each Run may report completion once. If the stream had already ended before a pause, running
// again sends EC_COMPLETE again.
HRESULT CRenderedInputPin::Run(REFERENCE_TIME tStart)
{
    m_bCompleteNotified = false;
    if (m_bAtEndOfStream) DoCompleteHandling();
    return CBaseInputPin::Run(tStart);
}

void CRenderedInputPin::DoCompleteHandling()
{
    // The streaming thread and the thread calling Run can both get here; exchange lets only the
    // first one send the event.
    if (!m_bCompleteNotified.exchange(true)) m_pFilter->NotifyEvent(EC_COMPLETE, S_OK, 0);
}

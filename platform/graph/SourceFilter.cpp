/*
 * Runs a source filter whose output pins each have their own worker thread. CSource keeps the list
 * of streams, which add and remove themselves; CSourceStream starts its worker in Active and ends
 * it in Inactive. Commands are handshakes in which the caller waits for the worker's Reply.
 * ThreadProc takes commands while idle, and DoBufferProcessingLoop polls for them between samples
 * while it gets, fills and delivers buffers.
 */
#include "platform/graph/SourceFilter.h"

#include <algorithm>
#include <chrono>
#include <thread>

// ---- CSource ------------------------------------------------------------------------------------

CSource::CSource(const char* objectName, IUnknown* outer, REFCLSID clsid, HRESULT* phr)
    : CBaseFilter(objectName, outer, &m_cStateLock, clsid, phr)
{
}

// The filter owns its streams. The loop ends only because each stream's destructor calls
// RemovePin, which shortens the list.
CSource::~CSource()
{
    while (!m_paStreams.empty()) delete m_paStreams.back(); // each stream removes itself
}

int CSource::GetPinCount()
{
    CAutoLock lock(&m_cStateLock);
    return int(m_paStreams.size());
}

CBasePin* CSource::GetPin(int n)
{
    CAutoLock lock(&m_cStateLock);
    if (n < 0 || n >= int(m_paStreams.size())) return nullptr;
    return m_paStreams[size_t(n)];
}

// Called from the stream's constructor, when the derived pin is not yet built, so the pointer is
// stored and not used.
HRESULT CSource::AddPin(CSourceStream* pStream)
{
    CAutoLock lock(&m_cStateLock);
    m_paStreams.push_back(pStream);
    IncrementPinVersion();
    return S_OK;
}

HRESULT CSource::RemovePin(CSourceStream* pStream)
{
    CAutoLock lock(&m_cStateLock);
    auto it = std::find(m_paStreams.begin(), m_paStreams.end(), pStream);
    if (it == m_paStreams.end()) return S_FALSE;
    m_paStreams.erase(it);
    IncrementPinVersion();
    return S_OK;
}

// The number is the current list index, so removing an earlier pin shifts those after it.
int CSource::FindPinNumber(IPin* iPin)
{
    CAutoLock lock(&m_cStateLock);
    for (size_t i = 0; i < m_paStreams.size(); ++i)
        if (static_cast<IPin*>(m_paStreams[i]) == iPin) return int(i);
    return -1;
}

// ---- CSourceStream ------------------------------------------------------------------------------

CSourceStream::CSourceStream(const char* objectName, HRESULT* phr, CSource* pParent, const QString& pinName)
    : CBaseOutputPin(objectName, pParent, pParent->pStateLock(), phr, pinName), m_pFilter(pParent)
{
    pParent->AddPin(this);
}

CSourceStream::~CSourceStream()
{
    m_pFilter->RemovePin(this);
}

HRESULT CSourceStream::Active()
{
    CAutoLock lock(m_pFilter->pStateLock());
    if (m_pFilter->IsActive()) return S_FALSE;
    // An unconnected pin has nothing to deliver and reports success, so it does not keep the
    // filter from starting.
    if (!IsConnected()) return S_OK;
    HRESULT hr = CBaseOutputPin::Active();
    if (FAILED(hr)) return hr;
    if (ThreadExists()) return S_OK;
    if (!Create()) return E_FAIL;
    // Returns the worker's OnThreadCreate result. On failure ThreadProc has already left its loop,
    // so Close is enough and no Exit is sent.
    hr = Init();
    if (FAILED(hr)) {
        Close();
        return hr;
    }
    return Pause();
}

HRESULT CSourceStream::Inactive()
{
    CAutoLock lock(m_pFilter->pStateLock());
    if (!IsConnected()) return S_OK;
    // Decommitting first releases a worker waiting for a buffer.
    HRESULT hr = CBaseOutputPin::Inactive();
    if (ThreadExists()) {
        // Stop must come before Exit: the processing loop leaves only for a stop and answers an
        // exit with E_UNEXPECTED, while ThreadProc understands both.
        Stop();
        Exit();
        Close();
    }
    return hr;
}

HRESULT CSourceStream::GetMediaType(CMediaType*) { return E_UNEXPECTED; }

// Offers exactly one type, at position 0. A pin must override this method or the one without a
// position, whose base version only fails.
HRESULT CSourceStream::GetMediaType(int iPosition, CMediaType* pMediaType)
{
    if (iPosition < 0) return E_INVALIDARG;
    if (iPosition > 0) return VFW_S_NO_MORE_ITEMS;
    return GetMediaType(pMediaType);
}

HRESULT CSourceStream::CheckMediaType(const CMediaType* pMediaType)
{
    if (!pMediaType) return E_POINTER;
    // GetMediaType may take the state lock again, as CPushSourcePin's does, so this lock has to be
    // recursive.
    CAutoLock lock(m_pFilter->pStateLock());
    CMediaType mt;
    if (FAILED(GetMediaType(&mt))) return E_INVALIDARG;
    return mt == *pMediaType ? S_OK : E_INVALIDARG;
}

DWORD CSourceStream::ThreadProc()
{
    Command com;
    // Nothing but CMD_INIT is accepted first, so OnThreadCreate has run before any sample is asked
    // for.
    do {
        com = GetRequest();
        if (com != CMD_INIT) Reply(DWORD(E_UNEXPECTED));
    } while (com != CMD_INIT);

    HRESULT hr = OnThreadCreate();
    if (FAILED(hr)) {
        OnThreadDestroy();
        Reply(DWORD(hr));
        return 1;
    }
    Reply(S_OK);

    Command cmd;
    do {
        cmd = GetRequest();
        switch (cmd) {
        case CMD_EXIT:
        case CMD_STOP:
            // Also answers the stop that ended the processing loop, which returns without replying
            // to it.
            Reply(S_OK);
            break;
        case CMD_RUN:
        case CMD_PAUSE:
            // The reply must precede the loop, or the caller would wait for as long as streaming
            // lasts.
            Reply(S_OK);
            DoBufferProcessingLoop();
            break;
        default:
            Reply(DWORD(E_NOTIMPL));
            break;
        }
    } while (cmd != CMD_EXIT);

    OnThreadDestroy();
    return 0;
}

HRESULT CSourceStream::DoBufferProcessingLoop()
{
    OnThreadStartPlay();
    Command com;
    do {
        while (!CheckRequest(&com)) {
            ComPtr<IMediaSample> sample;
            HRESULT hr = GetDeliveryBuffer(&sample, nullptr, nullptr, 0);
            if (FAILED(hr)) {
                // Decommitted: a stop command is on its way.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                // Goes back to CheckRequest, so a pending stop is noticed before another buffer is
                // requested.
                continue;
            }
            hr = FillBuffer(sample.Get());
            if (hr == S_OK) {
                hr = Deliver(sample.Get());
                // No end of stream is sent here; the worker returns to ThreadProc and waits for
                // the next command.
                if (hr != S_OK) return S_OK; // downstream refused (flushing, stopping, error)
            } else if (hr == S_FALSE) {
                // Releases the buffer before the end of stream goes downstream, so it is not held
                // during that call.
                sample = nullptr;
                DeliverEndOfStream();
                return S_OK;
            } else {
                sample = nullptr;
                DeliverEndOfStream();
                // Downstream gets its end of stream first, then the graph is told of the error
                // with the failing code.
                m_pFilter->NotifyEvent(EC_ERRORABORT, hr, 0);
                return hr;
            }
        }
        // Run and pause are acknowledged without leaving the loop, since streaming is already
        // under way.
        if (com == CMD_RUN || com == CMD_PAUSE) Reply(S_OK);
        else if (com != CMD_STOP) Reply(DWORD(E_UNEXPECTED));
    } while (com != CMD_STOP);
    return S_FALSE;
}

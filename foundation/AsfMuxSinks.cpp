/*
 * Carries the bytes of an ASF writer to their target through a small sink protocol. The writer
 * asks a sink for a data-unit buffer, fills it and hands it back. The base class tracks the write
 * position and passes the bytes to the derived WriteData, which goes either straight to a byte
 * stream or, through a separately counted relay object, to the multiplexer's output pin. The pin
 * writes into the stream it took from its peer at connection and latches the first failure until
 * its next activation. It can also build its own downstream end by finding or adding a file
 * writer.
 */
#include "foundation/AsfMuxSinks.h"

#include <cstring>
#include <new>

#include "foundation/AsfMuxFilter.h"
#include "platform/graph/FilterCatalogue.h"

// ---- CAsfMuxBuffer ------------------------------------------------------------------------------

CAsfMuxBuffer::CAsfMuxBuffer(DWORD size) : CUnknown("AsfMuxBuffer"), m_maxLength(size) {}

HRESULT CAsfMuxBuffer::Create(DWORD size, ComPtr<INSSBuffer>* buffer)
{
    if (!buffer) return E_POINTER;
    if (size == 0) return E_INVALIDARG;
    // The object and its bytes are allocated separately, and both without exceptions, so either
    // shortage comes back as E_OUTOFMEMORY. The plain delete below is right because no reference
    // has been handed out yet.
    auto* b = new (std::nothrow) CAsfMuxBuffer(size);
    if (!b) return E_OUTOFMEMORY;
    b->m_data.reset(new (std::nothrow) BYTE[size]);
    if (!b->m_data) {
        delete b;
        return E_OUTOFMEMORY;
    }
    *buffer = ComPtr<INSSBuffer>(b);
    return S_OK;
}

HRESULT CAsfMuxBuffer::GetLength(DWORD* length) { return length ? (*length = m_length, S_OK) : E_POINTER; }

// Only the count of valid bytes changes; the memory keeps its size. With a maximum of 3200, a
// length of 3200 is accepted and 3201 refused, leaving the old length in place.
HRESULT CAsfMuxBuffer::SetLength(DWORD length)
{
    if (length > m_maxLength) return E_INVALIDARG;
    m_length = length;
    return S_OK;
}

HRESULT CAsfMuxBuffer::GetMaxLength(DWORD* length) { return length ? (*length = m_maxLength, S_OK) : E_POINTER; }

HRESULT CAsfMuxBuffer::GetBuffer(BYTE** buffer) { return buffer ? (*buffer = m_data.get(), S_OK) : E_POINTER; }

HRESULT CAsfMuxBuffer::GetBufferAndLength(BYTE** buffer, DWORD* length)
{
    if (!buffer || !length) return E_POINTER;
    *buffer = m_data.get();
    *length = m_length;
    return S_OK;
}

// ---- CAsfMuxBaseSink ----------------------------------------------------------------------------

HRESULT CAsfMuxBaseSink::IsRealTime(BOOL* realTime)
{
    if (!realTime) return E_POINTER;
    *realTime = FALSE;
    return S_OK;
}

HRESULT CAsfMuxBaseSink::AllocateDataUnit(DWORD size, ComPtr<INSSBuffer>* unit)
{
    return CAsfMuxBuffer::Create(size, unit);
}

// The position alone tells the first header from the final one. A first header of 5000 bytes moves
// the position from 0 to 5000, and a 3200-byte unit then goes to 5000 and moves it to 8200. The
// final header is written at 0 and the target is sent back to 8200, with m_position untouched
// throughout.
HRESULT CAsfMuxBaseSink::OnHeader(INSSBuffer* header)
{
    if (!header) return E_POINTER;
    BYTE* data = nullptr;
    DWORD length = 0;
    HRESULT hr = header->GetBufferAndLength(&data, &length);
    if (FAILED(hr)) return hr;
    const ULONGLONG position = m_position;
    if (position == 0) {
        hr = WriteData(header, 0, length, data);
        if (SUCCEEDED(hr)) m_position = length;
        return hr;
    }
    // The final header, over the first one.
    hr = SeekTo(0);
    if (FAILED(hr)) return hr;
    hr = WriteData(header, 0, length, data);
    if (FAILED(hr)) return hr;
    return SeekTo(position);
}

HRESULT CAsfMuxBaseSink::OnDataUnit(INSSBuffer* unit)
{
    if (!unit) return E_POINTER;
    BYTE* data = nullptr;
    DWORD length = 0;
    HRESULT hr = unit->GetBufferAndLength(&data, &length);
    if (FAILED(hr)) return hr;
    hr = WriteData(unit, m_position, length, data);
    // The position advances only after a successful write, so it counts the bytes the target has
    // accepted.
    if (SUCCEEDED(hr)) m_position += length;
    return hr;
}

// Passes the total size to Finish and zeroes the position in one step, so the next header counts
// as a first header again.
HRESULT CAsfMuxBaseSink::OnEndWriting() { return Finish(m_position.exchange(0)); }

// The default for targets that only append: OnHeader then returns E_NOTIMPL for the final header.
// The pin's sink relies on this.
HRESULT CAsfMuxBaseSink::SeekTo(ULONGLONG) { return E_NOTIMPL; }

HRESULT CAsfMuxBaseSink::Finish(ULONGLONG) { return S_OK; }

// ---- CAsfMuxStreamSink --------------------------------------------------------------------------

CAsfMuxStreamSink::CAsfMuxStreamSink(IStream* stream) : CUnknown("AsfMuxStreamSink"), m_stream(stream) {}

// The position argument is ignored because the bytes go to the stream's own current position. That
// position has to agree with the base class's count, which is why OnHeader seeks back after
// rewriting the header.
HRESULT CAsfMuxStreamSink::WriteData(INSSBuffer*, ULONGLONG, DWORD length, const BYTE* data)
{
    ULONG written = 0;
    HRESULT hr = m_stream->Write(data, length, &written);
    // A stream may report success for a partial write; a short count becomes an error, or the
    // position would run ahead of the data.
    if (SUCCEEDED(hr) && written != length) hr = HRESULT_FROM_WIN32(ERROR_WRITE_FAULT);
    return hr;
}

HRESULT CAsfMuxStreamSink::SeekTo(ULONGLONG position)
{
    return m_stream->Seek(LONGLONG(position), STREAM_SEEK_SET, nullptr);
}

HRESULT CAsfMuxStreamSink::Finish(ULONGLONG) { return m_stream->Commit(STGC_DEFAULT); }

// ---- The output pin's sink face -----------------------------------------------------------------

// Counted on its own (the writer holds it), so the writer does not keep the filter alive.
class CAsfMuxPinSink : public CUnknown, public CAsfMuxBaseSink {
public:
    explicit CAsfMuxPinSink(CAsfMuxOutputPin* pin) : CUnknown("CAsfMuxOutputPin"), m_pin(pin) {}
    // The writer may hold this object longer than the pin exists. Once the pointer is cleared,
    // writes answer VFW_E_NOT_CONNECTED.
    void Detach() { m_pin = nullptr; }
    HRESULT WriteData(INSSBuffer*, ULONGLONG, DWORD length, const BYTE* data) override
    {
        CAsfMuxOutputPin* pin = m_pin;
        return pin ? pin->WriteData(data, length) : VFW_E_NOT_CONNECTED;
    }

private:
    std::atomic<CAsfMuxOutputPin*> m_pin;
};

// ---- CAsfMuxOutputPin ---------------------------------------------------------------------------

CAsfMuxOutputPin::CAsfMuxOutputPin(CAsfMuxFilter* filter, CCritSec* lock, HRESULT* phr, const QString& fileName)
    : CBaseOutputPin("AsfMuxOutputPin", filter, lock, phr, "out"), m_pMux(filter), m_fileName(fileName)
{
    m_sink = ComPtr<CAsfMuxPinSink>(new CAsfMuxPinSink(this));
}

CAsfMuxOutputPin::~CAsfMuxOutputPin() { m_sink->Detach(); }

IWMWriterSink* CAsfMuxOutputPin::Sink() const { return m_sink.Get(); }

// The latch is cleared only when the base class has activated the pin, and the flag goes last,
// after the old error is gone.
HRESULT CAsfMuxOutputPin::Active()
{
    HRESULT hr = CBaseOutputPin::Active();
    if (FAILED(hr)) return hr;
    m_hrError = S_OK;
    m_bFailed = false;
    return hr;
}

// S_FALSE means another kind of type and is a success code, so callers must compare with S_OK. An
// ASF stream type is accepted only without a format block, since nothing here would read one.
HRESULT CAsfMuxOutputPin::CheckMediaType(const CMediaType* pmt)
{
    if (!pmt) return E_POINTER;
    if (pmt->majortype != MEDIATYPE_Stream || pmt->subtype != MEDIASUBTYPE_Asf) return S_FALSE;
    if ((pmt->formattype == FORMAT_None || pmt->formattype.IsNull()) && pmt->cbFormat == 0) return S_OK;
    return VFW_E_INVALID_MEDIA_TYPE;
}

HRESULT CAsfMuxOutputPin::GetMediaType(int iPosition, CMediaType* pmt)
{
    if (iPosition < 0) return E_INVALIDARG;
    // The pin offers one type, so position 1 already ends the enumeration.
    if (iPosition > 0) return VFW_S_NO_MORE_ITEMS;
    if (!pmt) return E_POINTER;
    *pmt = CMediaType(MEDIATYPE_Stream);
    pmt->subtype = MEDIASUBTYPE_Asf;
    pmt->formattype = FORMAT_None;
    pmt->SetVariableSize();
    return S_OK;
}

// Raises the peer's wishes to at least one buffer of 65536 bytes: a request for 0 buffers of 4096
// becomes 1 of 65536. The allocator's answer is checked again, because SetProperties may succeed
// with other values than those asked for.
HRESULT CAsfMuxOutputPin::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp)
{
    if (!pAlloc || !pProp) return E_POINTER;
    ALLOCATOR_PROPERTIES want = *pProp, actual;
    want.cBuffers = std::max(want.cBuffers, 1L);
    want.cbBuffer = std::max(want.cbBuffer, 65536L);
    want.cbAlign = 1;
    want.cbPrefix = std::max(want.cbPrefix, 0L);
    HRESULT hr = pAlloc->SetProperties(&want, &actual);
    if (FAILED(hr)) return hr;
    if (actual.cBuffers < 1) return VFW_E_BUFFER_NOTSET;
    if (actual.cbBuffer < 65536) return VFW_E_BUFFER_OVERFLOW;
    if (actual.cbAlign != 1 || actual.cbPrefix < 0) return VFW_E_BADALIGN;
    return S_OK;
}

HRESULT CAsfMuxOutputPin::Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt)
{
    if (!pReceivePin) return E_POINTER;
    // The stream is looked up before the base class connects, so a peer without one is refused
    // while nothing has changed yet. It is stored only once the connection stands.
    ComPtr<IStream> stream = ComPtr<IPin>(pReceivePin).As<IStream>();
    if (!stream) return E_NOINTERFACE;
    HRESULT hr = CBaseOutputPin::Connect(pReceivePin, pmt);
    if (FAILED(hr)) return hr;
    CAutoLock lock(m_pLock);
    m_stream = stream;
    return hr;
}

HRESULT CAsfMuxOutputPin::Disconnect()
{
    HRESULT hr = CBaseOutputPin::Disconnect();
    if (FAILED(hr)) return hr;
    CAutoLock lock(m_pLock);
    m_stream = nullptr;
    return hr;
}

HRESULT CAsfMuxOutputPin::WriteData(const BYTE* data, DWORD length)
{
    // Before the first activation the flag is set while m_hrError is still S_OK, so bytes arriving
    // then are dropped and answered with S_OK.
    if (m_bFailed) return m_hrError;
    ComPtr<IStream> stream;
    {
        // The lock covers only the copy of the pointer, so a slow write does not hold up the
        // filter. The local reference keeps the stream alive if Disconnect clears the member
        // meanwhile.
        CAutoLock lock(m_pLock);
        stream = m_stream;
    }
    HRESULT hr = VFW_E_NOT_CONNECTED;
    if (stream) {
        ULONG written = 0;
        hr = stream->Write(data, length, &written);
        if (hr == S_OK && written != length) hr = HRESULT_FROM_WIN32(ERROR_WRITE_FAULT);
    }
    // Any result other than S_OK is latched, other success codes included. The error is stored
    // before the flag, so a thread that sees the flag finds the error too.
    if (hr != S_OK) {
        m_hrError = hr;
        m_bFailed = true;
    }
    return hr;
}

HRESULT CAsfMuxOutputPin::SetSinkFileName(IBaseFilter* filter)
{
    auto sink = ComPtr<IBaseFilter>(filter).As<IFileSinkFilter>();
    if (!sink) return E_NOINTERFACE;
    QString current;
    HRESULT hr = sink->GetCurFile(&current, nullptr);
    // A sink that already has a file name keeps it, and its mode is left alone. E_FAIL from
    // GetCurFile is taken to mean that no name has been set.
    if (SUCCEEDED(hr) && !current.isEmpty()) return S_OK;
    if (FAILED(hr) && hr != E_FAIL) return hr;
    hr = sink->SetFileName(m_fileName, nullptr);
    if (FAILED(hr)) return hr;
    if (auto sink2 = ComPtr<IBaseFilter>(filter).As<IFileSinkFilter2>()) sink2->SetMode(AM_FILE_OVERWRITE);
    return S_OK;
}

HRESULT CAsfMuxOutputPin::Render(IPin* ppinOut, IGraphBuilder* pGraph)
{
    if (!ppinOut || !pGraph) return E_INVALIDARG;
    if (m_fileName.isEmpty()) return E_NOINTERFACE; // the pin builds only when it knows its file
    // A file sink filter already in the graph with a free input.
    ComPtr<IEnumFilters> filters;
    if (SUCCEEDED(pGraph->EnumFilters(&filters)) && filters) {
        ComPtr<IBaseFilter> f;
        ULONG got = 0;
        // The result of ConnectDirect is not examined; IsConnected in both loop conditions ends
        // the search after a success and lets it go on to the next pin or filter after a failure.
        while (!IsConnected() && filters->Next(1, &f, &got) == S_OK && f) {
            if (f.Get() == static_cast<IBaseFilter*>(m_pMux) || !f.As<IFileSinkFilter>()) continue;
            ComPtr<IEnumPins> pins;
            if (FAILED(f->EnumPins(&pins)) || !pins) continue;
            ComPtr<IPin> p;
            while (!IsConnected() && pins->Next(1, &p, &got) == S_OK && p) {
                PIN_DIRECTION dir;
                ComPtr<IPin> peer;
                if (FAILED(p->QueryDirection(&dir)) || dir != PINDIR_INPUT || p->ConnectedTo(&peer) == S_OK) continue;
                if (FAILED(SetSinkFileName(f.Get()))) continue;
                pGraph->ConnectDirect(ppinOut, p.Get(), nullptr);
            }
        }
    }
    if (IsConnected()) return S_OK;
    // Otherwise the platform's file writer.
    ComPtr<IBaseFilter> writer;
    HRESULT hr = CoCreateInstance(CLSID_FileWriter, writer);
    if (FAILED(hr)) return hr;
    hr = pGraph->AddFilter(writer.Get(), "FileWriter");
    if (FAILED(hr)) return hr;
    ComPtr<IPin> in;
    hr = writer->FindPin("in", &in);
    if (SUCCEEDED(hr)) hr = SetSinkFileName(writer.Get());
    if (SUCCEEDED(hr)) hr = pGraph->ConnectDirect(ppinOut, in.Get(), nullptr);
    // Takes the new writer out again, so a failed attempt does not leave an unconnected filter in
    // the graph.
    if (FAILED(hr)) {
        pGraph->RemoveFilter(writer.Get());
        return hr;
    }
    // Tells Backout that the peer filter was added here and may be removed. A sink that was
    // already in the graph is only disconnected.
    m_bFileWriterAdded = true;
    return S_OK;
}

HRESULT CAsfMuxOutputPin::Backout(IPin* ppinOut, IGraphBuilder* pGraph)
{
    if (!ppinOut || !pGraph) return E_INVALIDARG;
    if (m_fileName.isEmpty()) return E_NOINTERFACE;
    ComPtr<IPin> peer;
    if (ConnectedTo(&peer) != S_OK || !peer) return S_OK;
    // The peer's filter is fetched while the connection still exists, and the reference in info
    // keeps it valid for RemoveFilter. Both ends are then disconnected, because the graph's
    // Disconnect breaks only the pin it is given.
    PIN_INFO info;
    if (FAILED(peer->QueryPinInfo(&info)) || !info.pFilter) return E_UNEXPECTED;
    pGraph->Disconnect(ppinOut);
    pGraph->Disconnect(peer.Get());
    if (m_bFileWriterAdded) {
        m_bFileWriterAdded = false;
        pGraph->RemoveFilter(info.pFilter.Get());
    }
    return S_OK;
}

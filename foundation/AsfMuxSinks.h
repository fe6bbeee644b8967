#pragma once
// Where the WMV multiplexer's ASF bytes go: the data-unit buffers sinks hand to the writer, the sink
// protocol every sink of ours shares (header at offset 0, data units after it, the final header over the
// first one where the target can seek), a sink over any byte stream, and the multiplexer's own output
// pin, which writes into the byte stream of the pin it is connected to (the file writer's).
#include <QString>
#include <atomic>

#include "platform/codecs/WMWriter.h"
#include "platform/graph/BasePin.h"

class CAsfMuxFilter;

// A data unit of a fixed maximum length.
class CAsfMuxBuffer : public CUnknown, public INSSBuffer {
public:
    // E_INVALIDARG for size 0, E_OUTOFMEMORY when it cannot be had.
    static HRESULT Create(DWORD size, ComPtr<INSSBuffer>* buffer);

    HRESULT GetLength(DWORD* length) override;
    // E_INVALIDARG above the maximum.
    HRESULT SetLength(DWORD length) override;
    HRESULT GetMaxLength(DWORD* length) override;
    HRESULT GetBuffer(BYTE** buffer) override;
    HRESULT GetBufferAndLength(BYTE** buffer, DWORD* length) override;

private:
    explicit CAsfMuxBuffer(DWORD size);
    std::unique_ptr<BYTE[]> m_data;
    DWORD m_maxLength;
    DWORD m_length = 0;
};

// The sink protocol: what derived sinks supply is where the bytes go.
class CAsfMuxBaseSink : public IWMWriterSink {
public:
    virtual ~CAsfMuxBaseSink() = default;

    // Not real-time, so the writer sends the header again at the end.
    HRESULT IsRealTime(BOOL* realTime) override;
    HRESULT AllocateDataUnit(DWORD size, ComPtr<INSSBuffer>* unit) override;
    // At position 0 the header is written and the position moves on; later (the final header) the sink
    // seeks to 0, writes it and seeks back, or answers why it cannot (nothing is written then).
    HRESULT OnHeader(INSSBuffer* header) override;
    HRESULT OnDataUnit(INSSBuffer* unit) override;
    HRESULT OnEndWriting() override;

    virtual HRESULT WriteData(INSSBuffer* unit, ULONGLONG position, DWORD length, const BYTE* data) = 0;
    virtual HRESULT SeekTo(ULONGLONG position);
    virtual HRESULT Finish(ULONGLONG totalSize);

protected:
    std::atomic<ULONGLONG> m_position{0}; // where the next data unit goes
};

// A sink over a byte stream: the final header lands over the first at offset 0.
class CAsfMuxStreamSink : public CUnknown, public CAsfMuxBaseSink {
public:
    explicit CAsfMuxStreamSink(IStream* stream);

    HRESULT WriteData(INSSBuffer* unit, ULONGLONG position, DWORD length, const BYTE* data) override;
    HRESULT SeekTo(ULONGLONG position) override;
    HRESULT Finish(ULONGLONG totalSize) override;

private:
    ComPtr<IStream> m_stream;
};

class CAsfMuxPinSink;

// The multiplexer's output pin "out": connected to a pin with a byte-stream face (the file writer's), it
// writes the ASF bytes into that stream. It never delivers samples. A failed write is kept and answered
// to every later write until the pin is activated again.
class CAsfMuxOutputPin : public CBaseOutputPin, public IStreamBuilder {
public:
    CAsfMuxOutputPin(CAsfMuxFilter* filter, CCritSec* lock, HRESULT* phr, const QString& fileName);
    ~CAsfMuxOutputPin() override;

    // The writer's sink face of the pin (an object of its own, counted apart from the filter).
    IWMWriterSink* Sink() const;
    // The write failure kept since the pin was last activated; S_OK when none.
    HRESULT LatchedError() const
    {
        const HRESULT e = m_hrError;
        return m_bFailed && e != S_OK ? e : S_OK;
    }
    const QString& FileName() const { return m_fileName; }

    HRESULT Active() override;
    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT GetMediaType(int iPosition, CMediaType* pmt) override;
    HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp) override;
    // The receiving pin must offer a byte-stream face.
    HRESULT Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) override;
    HRESULT Disconnect() override;

    // IStreamBuilder: connects to a free input of a file sink filter in the graph (giving it the pin's
    // file name), else adds the file writer ("FileWriter") and connects to it.
    HRESULT Render(IPin* ppinOut, IGraphBuilder* pGraph) override;
    HRESULT Backout(IPin* ppinOut, IGraphBuilder* pGraph) override;

    // The writer's calls, through the sink object.
    HRESULT WriteData(const BYTE* data, DWORD length);

private:
    HRESULT SetSinkFileName(IBaseFilter* filter);

    CAsfMuxFilter* m_pMux;
    ComPtr<CAsfMuxPinSink> m_sink;
    ComPtr<IStream> m_stream;          // the connected pin's byte stream; replaced under the filter lock
    std::atomic<HRESULT> m_hrError{0}; // the latched failure
    std::atomic<bool> m_bFailed{true}; // nothing is written before the pin is active
    QString m_fileName;
    bool m_bFileWriterAdded = false;
};

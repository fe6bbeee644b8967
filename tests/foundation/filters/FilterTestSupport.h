#pragma once
// Small graphs for the shared filters: a source that pushes a list of prepared samples (bytes, times,
// flags, a carried type), a sink that keeps whole samples, and a graph that runs them without a clock.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <gtest/gtest.h>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/graph/FilterGraph.h"
#include "platform/graph/FormatBlocks.h"
#include "platform/graph/RecordingSink.h"
#include "platform/graph/SourceFilter.h"

namespace filtertest {

inline constexpr CLSID CLSID_SampleListSource = MakeGuid(0x7E57F001, 0, 0, 0, 0, 0, 0, 0, 0, 0, 15);

struct TestSample {
    enum Times { None, StartOnly, Both };
    std::vector<uint8_t> data;
    Times times = Both;
    REFERENCE_TIME start = 0;
    REFERENCE_TIME stop = 0;
    bool sync = true;
    bool discontinuity = false;
    bool preroll = false;
    std::optional<CMediaType> type; // a type change carried on the sample
    // The source waits here until it is told something (a stop, while paused) and delivers nothing
    // more: a stream cut off in its middle.
    bool hold = false;
};

inline TestSample Timed(std::vector<uint8_t> data, REFERENCE_TIME start, REFERENCE_TIME stop)
{
    TestSample s;
    s.data = std::move(data);
    s.start = start;
    s.stop = stop;
    return s;
}

inline TestSample Untimed(std::vector<uint8_t> data)
{
    TestSample s;
    s.data = std::move(data);
    s.times = TestSample::None;
    return s;
}

// Bytes counting up from `first` (so where each byte ends up shows).
inline std::vector<uint8_t> Ramp(size_t n, uint8_t first = 0)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(first + i);
    return v;
}

class CSampleListSource;

class CSampleListStream : public CSourceStream {
public:
    CSampleListStream(HRESULT* phr, CSampleListSource* parent);

    HRESULT GetMediaType(CMediaType* pmt) override;
    using CSourceStream::GetMediaType;
    // Any type of the same major type and subtype (a downstream filter may adjust the rest).
    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* req) override;
    HRESULT OnThreadStartPlay() override
    {
        m_next = 0;
        return DeliverNewSegment(0, 0x7FFFFFFFFFFFFFFFll, 1.0);
    }
    HRESULT FillBuffer(IMediaSample* s) override;
    HRESULT Notify(IBaseFilter*, Quality) override { return E_NOTIMPL; }

private:
    CSampleListSource* m_source;
    size_t m_next = 0;
};

// Pushes the samples once per run, then ends the stream.
class CSampleListSource : public CSource {
public:
    CSampleListSource(const CMediaType& type, std::vector<TestSample> samples, long buffers = 4, long bufferSize = 0)
        : CSource("Sample list source", nullptr, CLSID_SampleListSource), m_type(type), m_samples(std::move(samples)),
          m_buffers(buffers), m_bufferSize(bufferSize)
    {
        for (const auto& s : m_samples) m_bufferSize = std::max<long>(m_bufferSize, long(s.data.size()));
        if (m_bufferSize == 0) m_bufferSize = 1;
        HRESULT hr = S_OK;
        m_stream = new CSampleListStream(&hr, this);
    }
    IPin* Out() { return m_stream; }
    // Called on the streaming thread before each sample is filled (the one before it was delivered).
    std::function<void(size_t index)> m_onFill;

private:
    friend class CSampleListStream;
    CMediaType m_type;
    std::vector<TestSample> m_samples;
    long m_buffers;
    long m_bufferSize;
    CSampleListStream* m_stream;
};

inline CSampleListStream::CSampleListStream(HRESULT* phr, CSampleListSource* parent)
    : CSourceStream("Sample list stream", phr, parent, "Out"), m_source(parent)
{
}

inline HRESULT CSampleListStream::GetMediaType(CMediaType* pmt)
{
    *pmt = m_source->m_type;
    return S_OK;
}

inline HRESULT CSampleListStream::CheckMediaType(const CMediaType* pmt)
{
    if (!pmt) return E_POINTER;
    return pmt->majortype == m_source->m_type.majortype && pmt->subtype == m_source->m_type.subtype ? S_OK : S_FALSE;
}

inline HRESULT CSampleListStream::DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* req)
{
    ALLOCATOR_PROPERTIES want = *req, actual;
    want.cBuffers = std::max(want.cBuffers, m_source->m_buffers);
    want.cbBuffer = std::max(want.cbBuffer, m_source->m_bufferSize);
    if (want.cbAlign < 1) want.cbAlign = 1;
    HRESULT hr = alloc->SetProperties(&want, &actual);
    if (FAILED(hr)) return hr;
    return actual.cbBuffer < want.cbBuffer ? E_FAIL : S_OK;
}

inline HRESULT CSampleListStream::FillBuffer(IMediaSample* s)
{
    if (m_source->m_onFill) m_source->m_onFill(m_next);
    if (m_next >= m_source->m_samples.size()) return S_FALSE;
    const TestSample& t = m_source->m_samples[m_next++];
    if (t.hold) {
        while (!CheckRequest(nullptr)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        s->SetActualDataLength(0);
        return S_OK; // downstream is stopping: the delivery fails and the stream goes no further
    }
    BYTE* p = nullptr;
    s->GetPointer(&p);
    if (long(t.data.size()) > s->GetSize()) return E_FAIL;
    std::copy(t.data.begin(), t.data.end(), p);
    s->SetActualDataLength(long(t.data.size()));
    REFERENCE_TIME a = t.start, b = t.stop;
    if (t.times == TestSample::Both) s->SetTime(&a, &b);
    else if (t.times == TestSample::StartOnly) s->SetTime(&a, nullptr);
    else s->SetTime(nullptr, nullptr);
    s->SetSyncPoint(t.sync);
    s->SetDiscontinuity(t.discontinuity);
    s->SetPreroll(t.preroll);
    if (t.type) s->SetMediaType(&*t.type);
    return S_OK;
}

// A sink keeping every sample whole.
inline ComPtr<CRecordingSink> WholeSampleSink()
{
    auto sink = ComPtr<CRecordingSink>(new CRecordingSink());
    sink->SetCaptureBytes(size_t(1) << 30);
    return sink;
}

struct Graph {
    ComPtr<IGraphBuilder> graph;
    ComPtr<IMediaControl> control;
    ComPtr<IMediaEventEx> events;

    Graph()
    {
        EXPECT_EQ(CreateFilterGraph(&graph), S_OK);
        control = graph.As<IMediaControl>();
        events = graph.As<IMediaEventEx>();
        graph.As<IMediaFilter>()->SetSyncSource(nullptr);
    }
    ~Graph()
    {
        if (control) control->Stop();
    }
    HRESULT Add(IBaseFilter* f, const QString& name) { return graph->AddFilter(f, name); }
    static ComPtr<IPin> Pin(IBaseFilter* f, PIN_DIRECTION dir, int index = 0)
    {
        ComPtr<IEnumPins> e;
        f->EnumPins(&e);
        ComPtr<IPin> p;
        ULONG got = 0;
        int seen = 0;
        while (e && e->Next(1, &p, &got) == S_OK) {
            PIN_DIRECTION d;
            p->QueryDirection(&d);
            if (d == dir && seen++ == index) return p;
        }
        return nullptr;
    }
    HRESULT Connect(IBaseFilter* a, IBaseFilter* b, const CMediaType* mt = nullptr)
    {
        return graph->ConnectDirect(Pin(a, PINDIR_OUTPUT).Get(), Pin(b, PINDIR_INPUT).Get(), mt);
    }
    // Runs until EC_COMPLETE or an abort; the event codes seen (with their first parameters).
    std::vector<std::pair<long, LONG_PTR>> RunToEnd(int timeoutMs = 60000)
    {
        std::vector<std::pair<long, LONG_PTR>> seen;
        EXPECT_TRUE(SUCCEEDED(control->Run()));
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < timeoutMs) {
            long code = 0;
            LONG_PTR p1 = 0, p2 = 0;
            if (events->GetEvent(&code, &p1, &p2, 20) == S_OK) {
                events->FreeEventParams(code, p1, p2);
                seen.emplace_back(code, p1);
                if (code == EC_COMPLETE || code == EC_ERRORABORT || code == EC_USERABORT) break;
            }
            QCoreApplication::processEvents();
        }
        control->Stop();
        return seen;
    }
    // The events queued so far (without waiting).
    std::vector<std::pair<long, LONG_PTR>> Drain()
    {
        std::vector<std::pair<long, LONG_PTR>> seen;
        long code = 0;
        LONG_PTR p1 = 0, p2 = 0;
        while (events->GetEvent(&code, &p1, &p2, 0) == S_OK) {
            events->FreeEventParams(code, p1, p2);
            seen.emplace_back(code, p1);
        }
        return seen;
    }
};

inline bool Saw(const std::vector<std::pair<long, LONG_PTR>>& events, long code)
{
    return std::any_of(events.begin(), events.end(), [&](auto& e) { return e.first == code; });
}

// A VideoInfo type of the subtype and size (bit depth and image size as the subtype needs).
inline CMediaType VideoInfoType(const GUID& subtype, LONG width, LONG height, WORD bits, DWORD compression,
                                REFERENCE_TIME frame = 400000)
{
    CMediaType mt(MEDIATYPE_Video);
    mt.subtype = subtype;
    VIDEOINFOHEADER v;
    v.rcSource = v.rcTarget = RECT{0, 0, width, height < 0 ? -height : height};
    v.AvgTimePerFrame = frame;
    v.bmiHeader.biWidth = width;
    v.bmiHeader.biHeight = height;
    v.bmiHeader.biBitCount = bits;
    v.bmiHeader.biCompression = compression;
    v.bmiHeader.biSizeImage = DWORD(size_t(width) * size_t(height < 0 ? -height : height) * bits / 8);
    SetVideoInfoFormat(mt, v);
    mt.SetSampleSize(v.bmiHeader.biSizeImage);
    return mt;
}

inline std::vector<uint8_t> ReadAll(const std::string& path)
{
    QFile f(QString::fromStdString(path));
    if (!f.open(QIODevice::ReadOnly)) return {};
    const QByteArray b = f.readAll();
    return std::vector<uint8_t>(b.begin(), b.end());
}

inline bool WriteAll(const std::string& path, const std::vector<uint8_t>& bytes)
{
    QFile f(QString::fromStdString(path));
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           f.write(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size())) == qint64(bytes.size());
}

} // namespace filtertest

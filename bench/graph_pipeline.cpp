// Graph overhead: pushes small timed samples through source -> in-place transform -> null renderer
// with no clock and reports samples per second and the cost per sample. The graph's own overhead
// (allocator, delivery, state checks, renderer) should stay a few microseconds per sample.
#include <QCoreApplication>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/graph/FilterGraph.h"
#include "platform/graph/NullRenderer.h"
#include "platform/graph/SourceFilter.h"
#include "platform/graph/TransInPlaceFilter.h"

namespace {

constexpr CLSID CLSID_BenchSource = MakeGuid(0xBE7C0001, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1);
constexpr CLSID CLSID_BenchInPlace = MakeGuid(0xBE7C0002, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1);

class BenchStream : public CSourceStream {
public:
    BenchStream(HRESULT* phr, CSource* parent, long count) : CSourceStream("Bench stream", phr, parent, "Out"), m_count(count) {}
    HRESULT GetMediaType(CMediaType* pmt) override
    {
        *pmt = CMediaType(MEDIATYPE_Stream);
        // Every sample is 188 bytes: the type, the smallest buffer accepted and the length set in
        // FillBuffer have to agree.
        pmt->SetSampleSize(188);
        return S_OK;
    }
    using CSourceStream::GetMediaType;
    // Raises the request without lowering it: 1 buffer of 0 bytes becomes 8 of 188, while 16 of
    // 4096 stays as it is.
    HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* req) override
    {
        req->cBuffers = std::max(req->cBuffers, 8L);
        req->cbBuffer = std::max(req->cbBuffer, 188L);
        ALLOCATOR_PROPERTIES actual;
        return alloc->SetProperties(req, &actual);
    }
    HRESULT OnThreadStartPlay() override
    {
        // Each start of play counts from sample 0 again, so the times match the new segment. Its
        // stop is the end of the last sample: 1000000 samples give 1000000000 units of 100 ns, or
        // 100 s.
        m_next = 0;
        return DeliverNewSegment(0, m_count * 1000, 1.0);
    }
    HRESULT FillBuffer(IMediaSample* s) override
    {
        // S_FALSE ends the stream rather than reporting an error; main's wait for EC_COMPLETE
        // depends on it.
        if (m_next >= m_count) return S_FALSE;
        BYTE* p = nullptr;
        s->GetPointer(&p);
        p[0] = 0x47;
        s->SetActualDataLength(188);
        // Samples lie end to end, 1000 units (0.1 ms) each: the third, with m_next at 2, runs from
        // 2000 to 3000.
        REFERENCE_TIME a = m_next * 1000, b = a + 1000;
        s->SetTime(&a, &b);
        s->SetSyncPoint(TRUE);
        ++m_next;
        return S_OK;
    }

private:
    long m_count;
    long m_next = 0;
};

class BenchSource : public CSource {
public:
    explicit BenchSource(long count) : CSource("Bench source", nullptr, CLSID_BenchSource)
    {
        HRESULT hr = S_OK;
        m_stream = new BenchStream(&hr, this, count);
    }
    IPin* Out() { return m_stream; }

private:
    BenchStream* m_stream;
};

class BenchInPlace : public CTransInPlaceFilter {
public:
    BenchInPlace() : CTransInPlaceFilter("Bench in-place", nullptr, CLSID_BenchInPlace, nullptr, true) {}
    HRESULT CheckInputType(const CMediaType*) override { return S_OK; }
    HRESULT Transform(IMediaSample* s) override
    {
        BYTE* p = nullptr;
        s->GetPointer(&p);
        // Touches one byte the source leaves alone, so the in-place step does a write but almost
        // no work of its own.
        p[1] ^= 0x5A;
        return S_OK;
    }
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const long count = argc > 1 ? std::atol(argv[1]) : 1000000;
    ComPtr<IGraphBuilder> gb;
    CreateFilterGraph(&gb);
    ComPtr<BenchSource> src(new BenchSource(count));
    ComPtr<BenchInPlace> ip(new BenchInPlace());
    ComPtr<CNullRenderer> nul(new CNullRenderer());
    gb->AddFilter(src.Get(), "Source");
    gb->AddFilter(ip.Get(), "Transform");
    gb->AddFilter(nul.Get(), "Null Renderer");
    if (FAILED(gb->Connect(src->Out(), ip->GetPin(0))) || FAILED(gb->Connect(ip->GetPin(1), nul->GetPin(0)))) {
        std::fprintf(stderr, "could not build the graph\n");
        return 1;
    }
    // With a clock, the default million samples would be paced by their times and take about 100
    // s.
    gb.As<IMediaFilter>()->SetSyncSource(nullptr);
    auto mc = gb.As<IMediaControl>();
    auto me = gb.As<IMediaEventEx>();

    const auto t0 = std::chrono::steady_clock::now();
    mc->Run();
    long code = 0;
    LONG_PTR p1, p2;
    // Other events are dropped. The loop also ends when GetEvent gives no event within 60 s, so
    // code is checked again at the end.
    while (me->GetEvent(&code, &p1, &p2, 60000) == S_OK && code != EC_COMPLETE) {}
    const auto t1 = std::chrono::steady_clock::now();
    mc->Stop();

    const double secs = std::chrono::duration<double>(t1 - t0).count();
    const long rendered = nul->FramesRendered();
    // For example, 1000000 samples in 2 s are 500000 samples/s, 2.00 us each and a ratio of 2.50.
    const double rate = rendered / secs;
    constexpr double kTarget = 200000.0;
    std::printf("graph_pipeline: %ld samples in %.3f s: %.0f samples/s, %.2f us/sample; ratio to the %.0f/s target: %.2f\n",
                rendered, secs, rate, 1e6 / rate, kTarget, rate / kTarget);
    // The exit code reflects a complete run with every sample rendered; missing the target rate
    // does not change it.
    return rendered == count && code == EC_COMPLETE ? 0 : 1;
}

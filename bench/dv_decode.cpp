// DV decoding speed on a raw DV file of at least 2 GiB: our graph (frame source -> "DV Decoder" ->
// null renderer, no clock) against `ffmpeg -i FILE -an -f null -` (video only, as ours). Both sides run
// as whole processes (ours is this program started again for one decode), in alternating order, for
// at least 3 rounds, on a file in the page cache. Prints every round and the min and median ratios
// ffmpeg / ours of the times (above 1: ours is faster), then our peak resident size on the 2 GiB file
// against that on a 0.5 GiB one, which must stay within 10 %.
//
// Usage: bench_dv_decode [work folder] [--rounds N]   (default: bench-media in the current folder,
// where the input is made on first use and kept)
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/BenchSupport.h"

#include "platform/codecs/CodecIds.h"
#include "platform/codecs/CodecInterfaces.h"
#include "platform/graph/FilterCatalogue.h"
#include "platform/graph/FilterGraph.h"
#include "platform/graph/FormatBlocks.h"
#include "platform/graph/NullRenderer.h"
#include "platform/graph/SourceFilter.h"

namespace
{

constexpr CLSID CLSID_BenchDvSource = MakeGuid(0xBE7C0D01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1);

// Whole DV frames from a raw .dv file, 25 or 29.97 per second.
class DvFrameStream : public CSourceStream
{
public:
    DvFrameStream(HRESULT *phr, CSource *parent, QFile *file, bool pal)
        : CSourceStream("DV frames", phr, parent, "Out"), m_file(file), m_pal(pal)
    {
    }
    HRESULT GetMediaType(CMediaType *mt) override
    {
        *mt = CMediaType(MEDIATYPE_Video);
        mt->subtype = MEDIASUBTYPE_dvsd;
        mt->SetSampleSize(FrameBytes());
        VIDEOINFOHEADER v;
        v.AvgTimePerFrame = m_pal ? 400000 : 333667;
        v.bmiHeader.biWidth = 720;
        v.bmiHeader.biHeight = m_pal ? 576 : 480;
        v.bmiHeader.biCompression = MakeFourCC('d', 'v', 's', 'd');
        v.bmiHeader.biSizeImage = DWORD(FrameBytes());
        SetVideoInfoFormat(*mt, v);
        return S_OK;
    }
    using CSourceStream::GetMediaType;
    HRESULT DecideBufferSize(IMemAllocator *alloc, ALLOCATOR_PROPERTIES *req) override
    {
        req->cBuffers = std::max(req->cBuffers, 8L);
        req->cbBuffer = std::max(req->cbBuffer, FrameBytes());
        ALLOCATOR_PROPERTIES actual;
        return alloc->SetProperties(req, &actual);
    }
    HRESULT OnThreadStartPlay() override
    {
        m_file->seek(0);
        m_next = 0;
        return DeliverNewSegment(0, 0x7FFFFFFFFFFFFFFFll, 1.0);
    }
    HRESULT FillBuffer(IMediaSample *s) override
    {
        BYTE *p = nullptr;
        s->GetPointer(&p);
        if (m_file->read(reinterpret_cast<char *>(p), FrameBytes()) != FrameBytes())
            return S_FALSE;
        s->SetActualDataLength(FrameBytes());
        REFERENCE_TIME d = m_pal ? 400000 : 333667;
        REFERENCE_TIME a = m_next * d, b = a + d;
        s->SetTime(&a, &b);
        s->SetSyncPoint(TRUE);
        ++m_next;
        return S_OK;
    }
    HRESULT Notify(IBaseFilter *, Quality) override { return E_NOTIMPL; }
    long Frames() const { return long(m_next); }

private:
    long FrameBytes() const { return m_pal ? 144000 : 120000; }
    QFile *m_file;
    bool m_pal;
    int64_t m_next = 0;
};

class DvFrameSource : public CSource
{
public:
    DvFrameSource(QFile *file, bool pal) : CSource("DV frame source", nullptr, CLSID_BenchDvSource)
    {
        HRESULT hr = S_OK;
        m_stream = new DvFrameStream(&hr, this, file, pal);
    }
    DvFrameStream *m_stream;
};

// Decodes the file through our graph in this process: the child side of a round. Prints the frames.
int DecodeChild(const std::string &path)
{
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot open %s\n", path.c_str());
        return 1;
    }
    // 625/50 frames carry the 50-field flag in the first DIF block's header.
    char head[8] = {};
    file.read(head, 8);
    const bool pal = (uint8_t(head[3]) & 0x80) != 0;

    ComPtr<IGraphBuilder> graph;
    CreateFilterGraph(&graph);
    auto source = ComPtr<DvFrameSource>(new DvFrameSource(&file, pal));
    ComPtr<IBaseFilter> decoder, sink;
    if (FAILED(CoCreateInstance(CLSID_DVVideoCodec, decoder)) || FAILED(CoCreateInstance(CLSID_NullRenderer, sink))) {
        std::fprintf(stderr, "decoder or null renderer missing\n");
        return 1;
    }
    // The whole picture, as ffmpeg decodes it (the decoder gives half pictures unless told).
    if (auto dv = decoder.As<IIPDVDec>(); !dv || FAILED(dv->put_IPDisplay(DVRESOLUTION_FULL))) {
        std::fprintf(stderr, "cannot set the DV decoder's resolution\n");
        return 1;
    }
    graph->AddFilter(source.Get(), "DV Source");
    graph->AddFilter(decoder.Get(), "DV Decoder");
    graph->AddFilter(sink.Get(), "Null Renderer");
    graph.As<IMediaFilter>()->SetSyncSource(nullptr);
    auto pinOf = [](IBaseFilter *f, PIN_DIRECTION dir) {
        ComPtr<IEnumPins> e;
        f->EnumPins(&e);
        ComPtr<IPin> p;
        ULONG got = 0;
        while (e->Next(1, &p, &got) == S_OK) {
            PIN_DIRECTION d;
            p->QueryDirection(&d);
            if (d == dir)
                return p;
        }
        return ComPtr<IPin>();
    };
    if (graph->ConnectDirect(pinOf(source.Get(), PINDIR_OUTPUT).Get(), pinOf(decoder.Get(), PINDIR_INPUT).Get(),
                             nullptr) != S_OK ||
        graph->Connect(pinOf(decoder.Get(), PINDIR_OUTPUT).Get(), pinOf(sink.Get(), PINDIR_INPUT).Get()) != S_OK) {
        std::fprintf(stderr, "cannot connect the graph\n");
        return 1;
    }
    auto control = graph.As<IMediaControl>();
    auto events = graph.As<IMediaEventEx>();
    control->Run();
    long code = 0;
    LONG_PTR p1 = 0, p2 = 0;
    while (events->GetEvent(&code, &p1, &p2, 600000) == S_OK) {
        events->FreeEventParams(code, p1, p2);
        if (code == EC_COMPLETE || code == EC_ERRORABORT || code == EC_USERABORT)
            break;
    }
    control->Stop();
    bench::ReportOwnPeak();
    std::printf("%ld\n", source->m_stream->Frames());
    return code == EC_COMPLETE ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc == 3 && std::string(argv[1]) == "--child")
        return DecodeChild(argv[2]);
#if defined(__SANITIZE_ADDRESS__)
    std::printf("note: built with sanitizers; build the Release configuration for meaningful numbers\n");
#endif
    const bench::fs::path dir = bench::WorkFolder(argc, argv);
    const int rounds = bench::Rounds(argc, argv);
    bench::fs::path raw, shortRaw;
    if (!bench::MakeBigRawDv(dir, raw) || !bench::MakeBigRawDv(dir, shortRaw, bench::kShortDvBytes)) {
        std::fprintf(stderr, "cannot make the input in %s\n", dir.c_str());
        return 1;
    }
    bench::WarmCache(raw);
    std::vector<double> ours, theirs;
    long frames = 0, peakLong = 0;
    bool ok = true;
    for (int r = 0; r < rounds; ++r) {
        auto runOurs = [&] {
            const auto p = bench::RunProcess({bench::SelfExe(), "--child", raw.string()});
            ok = ok && p.ok;
            frames = std::atol(p.output.c_str());
            ours.push_back(p.wall);
            peakLong = std::max(peakLong, p.peakKb);
        };
        auto runTheirs = [&] {
            const auto p = bench::RunProcess({"ffmpeg", "-nostdin", "-v", "error", "-i", raw.string(), "-an", "-f",
                                              "null", "-"});
            ok = ok && p.ok;
            theirs.push_back(p.wall);
        };
        bench::InAlternateOrder(r, runOurs, runTheirs);
    }
    if (!ok) {
        std::fprintf(stderr, "a decode failed\n");
        return 1;
    }
    std::printf("input: %.2f GiB, %ld frames\n", double(bench::fs::file_size(raw)) / (1 << 30), frames);
    bench::PrintRatios("DV decode (whole processes)", "s", ours, theirs, "ffmpeg");
    bench::WarmCache(shortRaw);
    const auto shortRun = bench::RunProcess({bench::SelfExe(), "--child", shortRaw.string()});
    const double growth = shortRun.peakKb > 0 ? double(peakLong) / double(shortRun.peakKb) : 0;
    std::printf("  peak resident: %.2f GiB input %ld KiB, %.2f GiB input %ld KiB, ratio %.3f%s\n",
                double(bench::fs::file_size(shortRaw)) / (1 << 30), shortRun.peakKb,
                double(bench::fs::file_size(raw)) / (1 << 30), peakLong, growth, growth > 1.10 ? " (above 1.10)" : "");
    return shortRun.ok ? 0 : 1;
}

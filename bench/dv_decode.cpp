// DV decoding speed: the same DV file decoded through our graph (frame source -> "DV Decoder" -> null
// renderer, no clock) and by `ffmpeg -i FILE -f null -`, in one run. Prints both frame rates and their
// ratio (ours / ffmpeg's).
//   bench_dv_decode [file.dv]   (without a file, a 20-second PAL clip is made with ffmpeg in /tmp)
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/codecs/CodecIds.h"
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

double Seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::string path = argc > 1 ? argv[1] : "/tmp/vokt_bench_dv_decode.dv";
    if (argc <= 1 && !QFile::exists(QString::fromStdString(path))) {
        std::string make = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=720x576:rate=25 -t 20 "
                           "-target pal-dv '" +
                           path + "'";
        if (std::system(make.c_str()) != 0) {
            std::fprintf(stderr, "cannot make the DV clip\n");
            return 1;
        }
    }
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot open %s\n", path.c_str());
        return 1;
    }
    // 625/50 frames carry the 50-field flag in the first DIF block's header.
    char head[8] = {};
    file.read(head, 8);
    const bool pal = (uint8_t(head[3]) & 0x80) != 0;

    // FFmpeg's own decoding, the way a user would run it.
    std::string cmd = "ffmpeg -nostdin -v error -i '" + path + "' -f null -";
    auto f0 = std::chrono::steady_clock::now();
    int rc = std::system(cmd.c_str());
    auto f1 = std::chrono::steady_clock::now();
    if (rc != 0) {
        std::fprintf(stderr, "ffmpeg failed\n");
        return 1;
    }

    ComPtr<IGraphBuilder> graph;
    CreateFilterGraph(&graph);
    auto source = ComPtr<DvFrameSource>(new DvFrameSource(&file, pal));
    ComPtr<IBaseFilter> decoder, sink;
    if (FAILED(CoCreateInstance(CLSID_DVVideoCodec, decoder)) || FAILED(CoCreateInstance(CLSID_NullRenderer, sink))) {
        std::fprintf(stderr, "decoder or null renderer missing\n");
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
    auto g0 = std::chrono::steady_clock::now();
    control->Run();
    long code = 0;
    LONG_PTR p1 = 0, p2 = 0;
    while (events->GetEvent(&code, &p1, &p2, 60000) == S_OK) {
        events->FreeEventParams(code, p1, p2);
        if (code == EC_COMPLETE || code == EC_ERRORABORT || code == EC_USERABORT)
            break;
    }
    auto g1 = std::chrono::steady_clock::now();
    control->Stop();
    const long frames = source->m_stream->Frames();

    const double ours = frames / Seconds(g0, g1);
    const double theirs = frames / Seconds(f0, f1);
    std::printf("DV decode, %ld frames of %s\n", frames, pal ? "625/50" : "525/60");
    std::printf("  our graph:  %8.1f frames/s\n", ours);
    std::printf("  ffmpeg:     %8.1f frames/s\n", theirs);
    std::printf("  ratio:      %8.2f (ours / ffmpeg)\n", ours / theirs);
    return code == EC_COMPLETE ? 0 : 1;
}

// Fuzz target: the frame handling of the DV Splitter and the DV Mux in running graphs, on arbitrary
// frame bytes. The frames go out as a raw DV file through the splitter (every output it makes is
// connected), and as a type-2 AVI (the frames as 'dvsd' video, the PCM their audio packs give) through
// the mux. The first byte chooses the system and the number of frames.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <cstdint>
#include <cstdlib>
#include <unistd.h>
#include <vector>

#include "tests/platform/avi/AviGraphUtil.h"
#include "tests/platform/avi/AviTestUtil.h"

using namespace vokt;

namespace {

void EnsureApplication()
{
    static int argc = 1;
    static char name[] = "fuzz_dv_filters";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
}

void RunSplitter(const QString& raw)
{
    test::AviTestGraph g;
    auto* source = new test::CTestAviSource();
    ComPtr<IBaseFilter> src(source);
    if (!source->OpenRawDv(raw)) return;
    g.graph->AddFilter(src.Get(), "Raw DV Source");
    auto split = g.Add(CLSID_DVSplitter, "DV Splitter");
    if (!split || FAILED(g.Connect(src.Get(), split.Get()))) return;
    for (int i = 0; i < 3; ++i) {
        ComPtr<IBaseFilter> sink(new CRecordingSink());
        g.graph->AddFilter(sink.Get(), "Sink");
        if (FAILED(g.Connect(split.Get(), sink.Get()))) break;
    }
    g.RunToEnd(20000);
}

void RunMux(const QString& avi)
{
    test::AviTestGraph g;
    auto* source = new test::CTestAviSource();
    ComPtr<IBaseFilter> src(source);
    if (!source->OpenAvi(avi)) return;
    g.graph->AddFilter(src.Get(), "AVI Source");
    auto mux = g.Add(CLSID_DVMux, "DV Mux");
    if (!mux || FAILED(g.Connect(src.Get(), mux.Get(), MEDIATYPE_Video))) return;
    g.Connect(src.Get(), mux.Get(), MEDIATYPE_Audio);
    ComPtr<IBaseFilter> sink(new CRecordingSink());
    g.graph->AddFilter(sink.Get(), "Sink");
    if (FAILED(g.Connect(mux.Get(), sink.Get()))) return;
    g.RunToEnd(20000);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    EnsureApplication();
    if (size < 5) return 0;
    const uint8_t mode = data[0];
    ++data;
    --size;
    const bool is625 = mode & 1;
    const size_t frameSize = is625 ? dv::kFrameSize625 : dv::kFrameSize525;
    const int count = 1 + (mode >> 1) % 4;
    std::vector<test::Frame> frames(static_cast<size_t>(count), test::Frame(frameSize));
    for (int k = 0; k < count; ++k)
        for (size_t i = 0; i < frameSize; ++i) frames[size_t(k)][i] = data[(i + size_t(k) * 7919) % size];
    // The raw reader takes the frame size from the first header block's 50/60 flag.
    frames[0][3] = uint8_t(is625 ? (frames[0][3] | 0x80) : (frames[0][3] & 0x7F));

    static const QString dir = QDir::tempPath();
    const QString raw = dir + QString("/vokt_fuzz_dv_filters_%1.dv").arg(getpid());
    const QString avi = dir + QString("/vokt_fuzz_dv_filters_%1.avi").arg(getpid());
    std::vector<uint8_t> all;
    for (const auto& f : frames) all.insert(all.end(), f.begin(), f.end());
    if (test::WriteAll(raw.toStdString(), all)) RunSplitter(raw);
    if (test::WriteDvAvi(avi.toStdString(), frames, 2)) RunMux(avi);
    QFile::remove(raw);
    QFile::remove(avi);
    return 0;
}

// Capture from the simulated deck against what a user would otherwise run on the same DV. dvgrab
// cannot read our simulated deck (it listens on a FireWire port, and the deck lives inside our
// process), so its side is `dvgrab -I FILE.dv -f dv1`: the same raw DV into a type-1 AVI, from the file.
// Our side captures the deck playing that file at the real frame rate into type-1 AVI files, with the
// preview decoded and rendered, as a whole process. Printed: CPU seconds per captured minute of both,
// their ratio (ours at most 6 times dvgrab's), our CPU seconds per captured second (at most 0.25), that
// our code dropped no frame, and our peak resident size after 1 and after 10 minutes of tape (played
// at 10 times the frame rate), which must stay within 10 %.
//
// Usage: bench_capture [work folder] [--rounds N] [--minutes M]   (defaults: ./bench-media, 3, 3; makes a
//        M-minute DV clip of about 0.65 GB per 3 minutes in the work folder; needs ffmpeg, dvgrab)
//        bench_capture --child FILE.dv OUTDIR SPEED LOOPS
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QWidget>
#include <cstdio>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "capture/CaptureEngine.h"
#include "platform/WindowMessages.h"
#include "platform/capture/SimulatedDeck.h"

using namespace vokt::capture;

namespace {

// The capture window's part: next files, graph events and the dropped-frame count.
class Window : public QObject, public CMessageTarget {
public:
    Window() : CMessageTarget(this) {}
    bool event(QEvent* e) override { return DispatchWindowMessage(e) || QObject::event(e); }
    CCaptureEngine* engine = nullptr;
    bool finished = false;
    HRESULT failure = S_OK;
    uint64_t dropped = 0;

protected:
    LRESULT OnWindowMessage(UINT msg, WPARAM wParam, LPARAM lParam) override
    {
        if (!engine) return 0;
        if (msg == WM_CAPTURE_NEXTFILE) {
            if (!engine->WriterRunning()) failure = engine->StartNextFile();
            else ++engine->PendingNextFiles();
        } else if (msg == WM_CAPTURE_GRAPHEVENT) {
            bool removed = false, fin = false;
            const HRESULT hr = engine->PollGraphs(int(lParam), &removed, &fin);
            if (FAILED(hr)) failure = hr;
            finished |= fin;
        } else if (msg == WM_CAPTURE_FRAMES) {
            dropped = uint64_t(uint32_t(wParam)) | uint64_t(uint32_t(lParam)) << 32;
        }
        return 0;
    }
};

// One capture of the tape played `loops` times at `speed`; prints the frames delivered and written.
int Child(int argc, char** argv)
{
    if (argc < 6) return 2;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    SimulatedDeckConfig c;
    c.file = QString::fromLocal8Bit(argv[2]);
    c.speed = std::atof(argv[4]);
    const int loops = std::atoi(argv[5]);
    c.loop = loops > 1;
    auto deck = CSimulatedDeck::Install(c);
    const QString out = QString::fromLocal8Bit(argv[3]);
    QDir().mkpath(out);
    Window window;
    uint64_t written = 0;
    {
        QWidget preview; // outlives the engine, whose renderer draws into it
        preview.resize(360, 288);
        CCaptureEngine engine;
        engine.SetPreviewWindow(&preview);
        window.engine = &engine;
        engine.SetNotifyWindow(window.GetSafeHwnd());
        engine.SetOptions(1, 1, 1, 1, 0, false, false, false, 90);
        if (FAILED(engine.CreateGraphs(uint32_t(c.id), uint32_t(c.id >> 32)))) return 3;
        if (FAILED(engine.StartCapture(out + QStringLiteral("/cap.avi")))) return 4;
        deck->SetMode(ED_MODE_PLAY);
        const int64_t want = deck->FileFrames() * loops;
        while (deck->FramesDelivered() < want && SUCCEEDED(window.failure) && deck->Mode() == ED_MODE_PLAY)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        engine.StopCapture();
        QElapsedTimer t;
        t.start();
        while (!window.finished && SUCCEEDED(window.failure) && t.elapsed() < 120000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (FAILED(window.failure) || !window.finished) return 5;
        window.engine = nullptr;
    }
    for (const QFileInfo& f : QDir(out).entryInfoList({QStringLiteral("*.avi")}, QDir::Files)) {
        // Frames of a type-1 file: its size less the headers, in whole 144000-byte frames (+ 8-byte chunk heads).
        written += uint64_t(f.size()) / (144000 + 8);
    }
    std::printf("%lld %llu %llu\n", static_cast<long long>(deck->FramesDelivered()),
                static_cast<unsigned long long>(written), static_cast<unsigned long long>(window.dropped));
    deck->Remove();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::string(argv[1]) == "--child") return Child(argc, argv);
    const bench::fs::path work = bench::WorkFolder(argc, argv);
    const int rounds = bench::Rounds(argc, argv);
    int minutes = 3;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--minutes") minutes = std::max(1, std::atoi(argv[i + 1]));
    const bench::fs::path clip = work / ("capture-" + std::to_string(minutes) + "min.dv");
    const bench::fs::path oneMinute = work / "capture-1min.dv";
    if (!bench::MakeDvClip(clip, minutes * 60) || !bench::MakeDvClip(oneMinute, 60)) return 1;
    const bench::fs::path outOurs = work / "capture-ours", outTheirs = work / "capture-dvgrab";
    const double capturedMinutes = double(minutes);

    std::vector<double> ours, theirs;
    bool allFrames = true;
    for (int r = 0; r < rounds; ++r) {
        bench::Shell("rm -rf " + bench::Quoted(outOurs.string()) + " " + bench::Quoted(outTheirs.string()));
        bench::fs::create_directories(outTheirs);
        bench::WarmCache(clip);
        const bench::ProcessRun a = bench::RunProcess({bench::SelfExe(), "--child", clip.string(), outOurs.string(), "1", "1"});
        long long delivered = 0;
        unsigned long long written = 0, dropped = 0;
        if (!a.ok || std::sscanf(a.output.c_str(), "%lld %llu %llu", &delivered, &written, &dropped) != 3) {
            std::fprintf(stderr, "our capture failed\n");
            return 1;
        }
        if (uint64_t(delivered) != written || dropped != 0) allFrames = false;
        std::printf("round %d: deck delivered %lld frames, files hold %llu, dropped %llu\n", r + 1, delivered, written,
                    dropped);
        ours.push_back(a.cpu / capturedMinutes);
        const bench::ProcessRun b = bench::RunProcess(
            {"dvgrab", "-I", clip.string(), "-f", "dv1", "-s", "0", (outTheirs / "dg-").string()});
        if (!b.ok) {
            std::fprintf(stderr, "dvgrab failed\n");
            return 1;
        }
        theirs.push_back(b.cpu / capturedMinutes);
    }
    bench::Shell("rm -rf " + bench::Quoted(outOurs.string()) + " " + bench::Quoted(outTheirs.string()));
    std::vector<double> inverse;
    const double median = bench::PrintRatios("CPU seconds per captured minute (type-1 AVI, preview on)", "s", ours,
                                             theirs, "dvgrab -I");
    const double perSecond = bench::Median(ours) / 60.0;
    std::printf("ours / dvgrab: %.2f (at most 6)\n", median > 0 ? 1.0 / median : 0.0);
    std::printf("ours: %.3f CPU seconds per captured second (at most 0.25)\n", perSecond);
    std::printf("frames: %s\n", allFrames ? "every frame the deck sent is in the files" : "FRAMES MISSING");

    // Peak memory after 1 and 10 minutes of tape, played at 10 times the frame rate.
    const bench::SpawnRun one =
        bench::Spawn({bench::SelfExe(), "--child", oneMinute.string(), outOurs.string(), "10", "1"});
    bench::Shell("rm -rf " + bench::Quoted(outOurs.string()));
    const bench::SpawnRun ten =
        bench::Spawn({bench::SelfExe(), "--child", oneMinute.string(), outOurs.string(), "10", "10"});
    bench::Shell("rm -rf " + bench::Quoted(outOurs.string()));
    if (one.seconds < 0 || ten.seconds < 0) {
        std::fprintf(stderr, "memory runs failed\n");
        return 1;
    }
    const double growth = double(ten.peakKb) / double(one.peakKb);
    std::printf("peak resident: 1 minute %ld KiB, 10 minutes %ld KiB, ratio %.3f (within 1.10)\n", one.peakKb,
                ten.peakKb, growth);
    const bool pass = median > 0 && 1.0 / median <= 6.0 && perSecond <= 0.25 && allFrames && growth <= 1.10;
    std::printf("%s\n", pass ? "PASS" : "FAIL");
    return pass ? 0 : 1;
}

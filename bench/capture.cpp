// Capture from the simulated deck against what a user would otherwise run on the same DV. dvgrab
// cannot read our simulated deck (it listens on a FireWire port, and the deck lives inside our
// process), so its side is `dvgrab -I FILE.dv -f dv1` (or `-f dv2`): the same raw DV into a type-1 (or
// type-2) AVI, from the file. Our side captures the deck playing that file at the real frame rate into AVI
// files of the same type, with the preview decoded and rendered, as a whole process. Both types run, each
// for at least 3 rounds in alternating order. Printed: CPU seconds per captured minute of both,
// their ratio (ours at most 6 times dvgrab's; min and median), ours against dvgrab and ffmpeg's decoding
// together (what a user would run to capture and watch), as a whole process and as the capture inside
// the running program (from opening the device to the last file closed, without the program's
// start-up, as the job benches time a job), the same without the simulated deck's own work, ffmpeg's decoding of the same video at the size the preview decodes it (the floor of any preview
// that shows every frame), our CPU seconds per captured second (at most 0.25), that
// our code dropped no frame, and our peak resident size after 1 and after 10 minutes of tape (played
// at 10 times the frame rate), which must stay within 10 %. The preview window has the size the capture
// window gives it.
//
// Usage: bench_capture [work folder] [--rounds N] [--minutes M]   (defaults: ./bench-media, 3, 3; makes a
//        M-minute DV clip of about 0.65 GB per 3 minutes in the work folder; needs ffmpeg, dvgrab)
//        bench_capture --child FILE.dv OUTDIR SPEED LOOPS [AVI TYPE]
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "capture/CaptureEngine.h"
#include "controls/DialogUnits.h"
#include "platform/WindowMessages.h"
#include "platform/capture/SimulatedDeck.h"
#include "platform/render/VideoRenderer.h"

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

// The machine's load (1, 5 and 15 minutes), as the kernel states it.
std::string LoadAverage()
{
    std::FILE* f = std::fopen("/proc/loadavg", "r");
    char text[64] = {};
    if (f) {
        if (!std::fgets(text, sizeof text, f)) text[0] = 0;
        std::fclose(f);
    }
    std::string s(text);
    const auto third = s.find(' ', s.find(' ', s.find(' ') + 1) + 1);
    return third == std::string::npos ? s : s.substr(0, third);
}

// Frames in the video stream of an AVI, as ffprobe counts them; -1 when it cannot.
long long ProbeFrames(const std::string& file)
{
    const bench::ProcessRun p = bench::RunProcess({"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_packets",
                                                   "-show_entries", "stream=nb_read_packets", "-of", "csv=p=0", file});
    return p.ok ? std::atoll(p.output.c_str()) : -1;
}

// One capture of the tape played `loops` times at `speed`; prints the frames delivered and dropped.
int Child(int argc, char** argv)
{
    if (argc < 6) return 2;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    SimulatedDeckConfig c;
    c.file = QString::fromLocal8Bit(argv[2]);
    c.speed = std::atof(argv[4]);
    const int loops = std::atoi(argv[5]);
    const int aviType = argc > 6 ? std::atoi(argv[6]) : 1;
    c.loop = loops > 1;
    auto deck = CSimulatedDeck::Install(c);
    const QString out = QString::fromLocal8Bit(argv[3]);
    QDir().mkpath(out);
    Window window;
    int64_t previewed = 0;
    LONG decodedRows = 0;
    bench::JobStopwatch job; // restarted when the device is opened
    double jobCpu = -1;
    {
        QWidget preview; // outlives the engine, whose renderer draws into it
        // As large as the capture window makes its preview.
        preview.resize(DialogUnitsToPixels(QSize(461, 100), DialogTemplateFont()));
        CCaptureEngine engine;
        engine.SetPreviewWindow(&preview);
        window.engine = &engine;
        engine.SetNotifyWindow(window.GetSafeHwnd());
        engine.SetOptions(aviType, 1, 1, 1, 0, false, false, false, 90);
        job.Restart();
        if (FAILED(engine.CreateGraphs(uint32_t(c.id), uint32_t(c.id >> 32)))) return 3;
        if (FAILED(engine.StartCapture(out + QStringLiteral("/cap.avi")))) return 4;
        deck->SetMode(ED_MODE_PLAY);
        const int64_t want = deck->FileFrames() * loops;
        // The window's event loop sleeps until a message or the tick comes, as the capture window's does; a
        // loop that only polls would be timed as our capture's cost.
        QTimer tick;
        tick.start(250);
        while (deck->FramesDelivered() < want && SUCCEEDED(window.failure) && deck->Mode() == ED_MODE_PLAY)
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        engine.StopCapture();
        QElapsedTimer t;
        t.start();
        while (!window.finished && SUCCEEDED(window.failure) && t.elapsed() < 120000)
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        if (FAILED(window.failure) || !window.finished) return 5;
        jobCpu = job.CpuSeconds(); // the last file is closed
        window.engine = nullptr;
        // The preview skips a picture while the one before is still on its way: on a busy machine it shows
        // (and costs) less, which the printed count tells.
        auto* renderer = dynamic_cast<vokt::render::CVideoRendererBase*>(engine.Graph()->m_pWc9.Get());
        previewed = renderer ? renderer->FramesPresented() : -1;
        LONG w = 0;
        if (engine.Graph()->m_pWc9) engine.Graph()->m_pWc9->GetNativeVideoSize(&w, &decodedRows, nullptr, nullptr);
        std::fprintf(stderr, "preview window %dx%d, pictures decoded at %ldx%ld\n", preview.width(), preview.height(),
                     long(w), long(decodedRows));
    }
    std::printf("%lld %llu %.3f %lld %ld %.3f\n", static_cast<long long>(deck->FramesDelivered()),
                static_cast<unsigned long long>(window.dropped), deck->OwnCpuSeconds(),
                static_cast<long long>(previewed), long(decodedRows), jobCpu);
    deck->Remove();
    bench::ReportOwnPeak();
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
    const std::string cores = bench::PinToSameCores();
    std::printf("%d-minute tape, %d rounds on processors %s\n", minutes, rounds, cores.empty() ? "(any)" : cores.c_str());

    bool allFrames = true, pass = true;
    int floorLowres = 1;
    for (const int type : {1, 2}) {
        std::vector<double> ours, theirs, deckShare, decodeOnly, oursInProgram;
        const std::string typeArg = std::to_string(type);
        for (int r = 0; r < rounds; ++r) {
            bench::Shell("rm -rf " + bench::Quoted(outOurs.string()) + " " + bench::Quoted(outTheirs.string()));
            bench::fs::create_directories(outTheirs);
            bench::WarmCache(clip);
            auto runOurs = [&] {
                const bench::ProcessRun a =
                    bench::RunProcess({bench::SelfExe(), "--child", clip.string(), outOurs.string(), "1", "1", typeArg});
                long long delivered = 0, written = 0;
                unsigned long long dropped = 0;
                double deckCpu = 0;
                long long previewed = 0;
                long rows = 0;
                double jobCpu = -1;
                if (!a.ok || std::sscanf(a.output.c_str(), "%lld %llu %lf %lld %ld %lf", &delivered, &dropped, &deckCpu,
                                         &previewed, &rows, &jobCpu) != 6)
                    return false;
                // FFmpeg's floor below decodes at the preview's size: half or full.
                floorLowres = rows > 288 ? 0 : 1;
                for (const auto& f : bench::fs::directory_iterator(outOurs))
                    if (f.path().extension() == ".avi") written += std::max(0ll, ProbeFrames(f.path().string()));
                if (delivered != written || dropped != 0) allFrames = false;
                std::printf("type %d round %d: deck delivered %lld frames, files hold %lld, dropped %llu, preview showed "
                            "%lld, %.2f CPU s (the capture in the running program %.2f; the simulated deck's own "
                            "pacing and file reading %.2f)\n",
                            type, r + 1, delivered, written, dropped, previewed, a.cpu, jobCpu, deckCpu);
                ours.push_back(a.cpu / capturedMinutes);
                oursInProgram.push_back(jobCpu / capturedMinutes);
                deckShare.push_back(deckCpu / capturedMinutes);
                return true;
            };
            auto runTheirs = [&] {
                // dvgrab has been seen to spin at the end of a file instead of exiting.
                const bench::ProcessRun b = bench::RunProcess(
                    {"dvgrab", "-I", clip.string(), "-f", "dv" + typeArg, "-s", "0", (outTheirs / "dg-").string()},
                    unsigned(60 * capturedMinutes) + 120);
                theirs.push_back(b.cpu / capturedMinutes);
                // The floor of any preview that shows every frame: FFmpeg's own decoding of the same video at
                // the preview's size on one thread, as the preview decodes it, and nothing else.
                const bench::ProcessRun f =
                    bench::RunProcess({"ffmpeg", "-nostdin", "-v", "error", "-threads", "1", "-lowres",
                                       std::to_string(floorLowres), "-i", clip.string(), "-an", "-f", "null", "-"});
                decodeOnly.push_back(f.cpu / capturedMinutes);
                std::printf("type %d round %d: dvgrab %.2f CPU s, ffmpeg's decoding alone (lowres %d) %.2f CPU s\n",
                            type, r + 1, b.cpu, floorLowres, f.cpu);
                return b.ok && f.ok;
            };
            // Alternating order, so neither side always runs on the other's leftovers.
            const bool ok = r % 2 == 0 ? runOurs() && runTheirs() : runTheirs() && runOurs();
            std::fflush(stdout);
            if (!ok) {
                std::fprintf(stderr, "a capture failed (type %d, round %d)\n", type, r + 1);
                return 1;
            }
        }
        bench::Shell("rm -rf " + bench::Quoted(outOurs.string()) + " " + bench::Quoted(outTheirs.string()));
        const std::string what = "CPU seconds per captured minute (type-" + typeArg + " AVI, preview on)";
        const double median = bench::PrintRatios(what.c_str(), "s", ours, theirs, "dvgrab -I");
        const double perSecond = bench::Median(ours) / 60.0;
        // Per-round ratios to dvgrab's CPU: min and median.
        auto timesDvgrab = [&](const std::vector<double>& side) {
            std::vector<double> t;
            for (size_t i = 0; i < side.size() && i < theirs.size(); ++i)
                if (theirs[i] > 0) t.push_back(side[i] / theirs[i]);
            std::sort(t.begin(), t.end());
            return std::pair{t.empty() ? 0.0 : t.front(), bench::Median(t)};
        };
        const auto oursTimes = timesDvgrab(ours);
        std::printf("  ours / dvgrab: min %.2f, median %.2f (at most 6); load average now %s\n", oursTimes.first,
                    oursTimes.second, LoadAverage().c_str());
        const auto floorTimes = timesDvgrab(decodeOnly);
        std::printf("  for scale: the preview's decoding alone (ffmpeg, at the preview's size, one thread): %.3f CPU s "
                    "per captured minute, min %.2f, median %.2f times dvgrab\n",
                    bench::Median(decodeOnly), floorTimes.first, floorTimes.second);
        // What a user runs otherwise to capture and watch: dvgrab writing the file and FFmpeg decoding the same
        // frames at the preview's size. Ours over the two together, per round.
        auto timesBoth = [&](const std::vector<double>& side) {
            std::vector<double> t;
            for (size_t i = 0; i < side.size() && i < theirs.size() && i < decodeOnly.size(); ++i)
                if (theirs[i] + decodeOnly[i] > 0) t.push_back(side[i] / (theirs[i] + decodeOnly[i]));
            std::sort(t.begin(), t.end());
            return std::pair{t.empty() ? 0.0 : t.front(), bench::Median(t)};
        };
        const auto whole = timesBoth(ours), inProgram = timesBoth(oursInProgram);
        std::printf("  ours / (dvgrab + ffmpeg's decoding at the preview's size): whole process min %.2f, median "
                    "%.2f; the capture in the running program min %.2f, median %.2f (%s)\n",
                    whole.first, whole.second, inProgram.first, inProgram.second, LoadAverage().c_str());
        // The rows of the results table: processor time, ours ÷ the anchor's, held to the whole process.
        std::vector<double> anchor;
        for (size_t i = 0; i < theirs.size() && i < decodeOnly.size(); ++i) anchor.push_back(theirs[i] + decodeOnly[i]);
        char note[160];
        std::snprintf(note, sizeof note, "%d minute%s of tape; processor-s, median: ours %.2f whole, %.2f in the "
                      "program; anchor %.2f", minutes, minutes == 1 ? "" : "s", bench::Median(ours),
                      bench::Median(oursInProgram), bench::Median(anchor));
        const std::string id = "capture-type" + typeArg;
        const std::string row = "DV capture processor time, type " + typeArg + ", ours ÷ anchor";
        const std::string anchorText = "`dvgrab -I -f dv" + typeArg + "` + ffmpeg's DV decode at the preview's size";
        bench::PrintRow({id, row + ", whole process", anchorText, "both whole processes", "<= 1.2", note,
                         bench::RoundRatios(ours, anchor, true), true});
        bench::PrintRow({id + "-inprogram", row + ", in-program", anchorText,
                         "ours: the capture inside the running program (device opened to the last file closed); "
                         "anchor as its whole processes",
                         "", note, bench::RoundRatios(oursInProgram, anchor, true), true});
        // For information: ours without the simulated deck's own work. dvgrab's side keeps its file reading,
        // so this ratio favours us; the limit applies to the whole processes above.
        std::vector<double> oursLessDeck;
        for (size_t i = 0; i < ours.size(); ++i) oursLessDeck.push_back(ours[i] - deckShare[i]);
        const auto lessDeckTimes = timesDvgrab(oursLessDeck);
        std::printf("  ours without the simulated deck's own work (%.3f CPU s per captured minute): %.3f, min %.2f, "
                    "median %.2f times dvgrab\n",
                    bench::Median(deckShare), bench::Median(oursLessDeck), lessDeckTimes.first, lessDeckTimes.second);
        std::printf("  ours: %.3f CPU seconds per captured second (at most 0.25)\n", perSecond);
        pass = pass && median > 0 && oursTimes.second <= 6.0 && perSecond <= 0.25;
    }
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
    pass = pass && allFrames && growth <= 1.10;
    std::printf("%s\n", pass ? "PASS" : "FAIL");
    return pass ? 0 : 1;
}

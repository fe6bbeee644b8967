// The DV splitter and the metadata modifier against what a user would otherwise run: the split of a large
// DV AVI against `dvgrab -I FILE.dv -a -f raw` on the same frames as raw DV (floor 1.2), and the
// modifier's copy against `cp` of the same file (floor 0.5). Our jobs run in a process of their own (this
// program with --job) and are timed inside it, from the command to the output closed; the other side as
// its whole process. Alternating rounds on the same two processors, the input read into the page cache
// and the disk settled before each side; the min and median ratios are printed (above 1: ours is faster).
// Our writers make their outputs durable before they get their names, so the other side ends with
// `sync -d` of its own outputs (never a machine-wide sync, which would charge it with others' writes).
// The peak resident size of each job (its own VmHWM) is compared between a small and a large input
// (within 10 %).
//
// Usage: bench_dv_split_modify [work folder] [large GiB] [small GiB] [--rounds N]   (defaults:
//        ./bench-dv-split, 2, 0.5, 3 rounds; needs about 3.5 x large of free disk, and ffmpeg, dvgrab)
//        bench_dv_split_modify --job split|modify IN OUT
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "dv/DVMetaModifier.h"
#include "dv/DVSplitter.h"
#include "platform/WindowMessages.h"

namespace {

using bench::Quoted;
using bench::Spawn;
using Run = bench::SpawnRun;

// The splitter's owner window: each notification goes to the splitter, as in the main window.
class SplitOwner : public QObject, public CMessageTarget {
public:
    SplitOwner() : CMessageTarget(this) {}
    bool event(QEvent* e) override { return DispatchWindowMessage(e) || QObject::event(e); }
    CDVSplitter* splitter = nullptr;
    bool done = false;
    HRESULT failure = S_OK;

protected:
    LRESULT OnWindowMessage(UINT, WPARAM, LPARAM lParam) override
    {
        if (!splitter || done || FAILED(failure)) return 0;
        bool d = false;
        const HRESULT hr = splitter->OnGraphEvent(lParam, &d);
        if (FAILED(hr)) failure = hr;
        done = d;
        return 0;
    }
};

class WorkerOwner : public QObject, public CMessageTarget {
public:
    WorkerOwner() : CMessageTarget(this) {}
    bool event(QEvent* e) override { return DispatchWindowMessage(e) || QObject::event(e); }
    bool done = false;
    bool ok = false;

protected:
    LRESULT OnWindowMessage(UINT, WPARAM wParam, LPARAM) override
    {
        done = true;
        ok = wParam == 0;
        return 0;
    }
};

int RunSplit(const QString& in, const QString& base)
{
    SplitOwner owner;
    CDVSplitter s;
    owner.splitter = &s;
    s.SetOptions(NameByTimecode, SplitOnDateTime, 1, 0, 90);
    s.SetNotifyWindow(&owner, WM_APP + 6);
    s.SetOutputPath(QStringLiteral("Tape"));
    if (FAILED(s.Start(base, in)) || FAILED(s.RunSourceGraph())) {
        std::fprintf(stderr, "split: %s\n", qPrintable(s.ErrorText()));
        return 1;
    }
    while (!owner.done && SUCCEEDED(owner.failure)) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    if (!owner.done) std::fprintf(stderr, "split: %s\n", qPrintable(s.ErrorText()));
    return owner.done ? 0 : 1;
}

int RunModify(const QString& in, const QString& out)
{
    WorkerOwner owner;
    CDVMetaModifier m;
    m.SetTimecode(true, CDVMetaModifier::kAdjustBy, 1, 0, 0, 0);
    m.SetDateTime(true, CDVMetaModifier::kAdjustBy, 0, 0, 1, 0, 0, 0);
    m.SetInputPath(in);
    m.SetOutputPath(out);
    m.SetNotifyWindow(&owner, WM_APP + 7);
    if (!m.Open() || !m.Start()) {
        std::fprintf(stderr, "modify: %s\n", qPrintable(m.GetErrorText()));
        return 1;
    }
    while (!owner.done) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    if (!owner.ok) std::fprintf(stderr, "modify: %s\n", qPrintable(m.GetErrorText()));
    return owner.ok ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc == 5 && std::string(argv[1]) == "--job") {
        const QString in = QString::fromLocal8Bit(argv[3]), out = QString::fromLocal8Bit(argv[4]);
        const bench::JobStopwatch job;
        const int rc = std::string(argv[2]) == "split" ? RunSplit(in, out)
                       : std::string(argv[2]) == "modify" ? RunModify(in, out)
                                                          : 2;
        bench::ReportOwnPeak(&job);
        return rc;
    }

    std::vector<std::string> args; // the arguments without --rounds N
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--rounds") ++i;
        else args.push_back(argv[i]);
    }
    const int rounds = bench::Rounds(argc, argv);
    // Absolute: dvgrab runs in the output folder and is handed the input's path.
    const QString work =
        QDir(args.size() > 0 ? QString::fromStdString(args[0]) : QDir::currentPath() + "/bench-dv-split")
            .absolutePath();
    const double largeGiB = args.size() > 1 ? std::atof(args[1].c_str()) : 2.0,
                 smallGiB = args.size() > 2 ? std::atof(args[2].c_str()) : 0.5;
    QDir().mkpath(work);
    const std::string self = QCoreApplication::applicationFilePath().toStdString();
    auto s = [](const QString& q) { return q.toStdString(); };

    // Inputs: two recordings of 24 s each, as a camcorder's scenes often run (the second from an earlier
    // timecode, a new tape, and another date), in turn up to the size; as raw DV and as the type-2 AVI of
    // the same frames (made by ffmpeg). The split cuts at every change of recording.
    const QString pairPath = work + "/pair.dv";
    if (!QFile::exists(pairPath)) {
        const std::string scene = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=720x576:rate=25 -f lavfi -i "
                                  "sine=frequency=550:sample_rate=48000 -t 24 -target pal-dv ";
        const std::string make = scene + "-metadata creation_time=2022-06-01T10:00:00 -timecode 10:00:00:00 " +
                                 Quoted(s(work + "/a.dv")) + " && " + scene +
                                 "-metadata creation_time=2022-07-15T18:30:00 -timecode 09:00:00:00 " +
                                 Quoted(s(work + "/b.dv")) + " && cat " + Quoted(s(work + "/a.dv")) + " " +
                                 Quoted(s(work + "/b.dv")) + " > " + Quoted(s(pairPath)) + ".part && mv " +
                                 Quoted(s(pairPath)) + ".part " + Quoted(s(pairPath)) + " && rm " +
                                 Quoted(s(work + "/a.dv")) + " " + Quoted(s(work + "/b.dv"));
        if (Spawn({"sh", "-c", make}).seconds < 0) {
            std::fprintf(stderr, "cannot make the recordings in %s\n", qPrintable(work));
            return 1;
        }
    }
    QByteArray clip = [&] {
        QFile f(pairPath);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();
    auto makeRaw = [&](const QString& p, qint64 atLeast) {
        if (QFile(p).size() >= atLeast) return true;
        QFile f(p);
        if (clip.isEmpty() || !f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
        for (qint64 n = 0; n < atLeast; n += clip.size())
            if (f.write(clip) != clip.size()) return false;
        return true;
    };
    auto makeType2 = [&](const QString& raw, const QString& p) {
        return QFile::exists(p) || Spawn({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", s(raw), "-map", "0:v",
                                          "-map", "0:a", "-c:v", "copy", "-c:a", "pcm_s16le", s(p)})
                                           .seconds > 0;
    };
    const qint64 GiB = qint64(1) << 30;
    const QString rawLarge = work + "/large.dv", aviLarge = work + "/large.avi";
    const QString rawSmall = work + "/small.dv", aviSmall = work + "/small.avi";
    if (!makeRaw(rawLarge, qint64(largeGiB * GiB)) || !makeType2(rawLarge, aviLarge) ||
        !makeRaw(rawSmall, qint64(smallGiB * GiB)) || !makeType2(rawSmall, aviSmall)) {
        std::fprintf(stderr, "cannot make the inputs in %s\n", qPrintable(work));
        return 1;
    }
    // The small raw file is only a step to its AVI.
    QFile::remove(rawSmall);
    clip.clear();
    const QString outDir = work + "/out";
    auto clearOut = [&] {
        QDir(outDir).removeRecursively();
        QDir().mkpath(outDir);
    };

    struct Comparison {
        const char* name;
        const char *id, *row, *anchor; // as the results table names them
        bool raw;                      // the other side reads the raw DV
        double floor;
        std::vector<std::string> ours;
        std::string theirs; // a shell command
    };
    const std::vector<Comparison> comparisons = {
        {"split vs dvgrab", "dv-split", "DV split by recording", "`dvgrab -I -a -f raw`", true, 1.2, {self, "--job", "split", s(aviLarge), s(outDir + "/clip.avi")},
         "cd " + Quoted(s(outDir)) + " && dvgrab -I " + Quoted(s(rawLarge)) +
             " -a -f raw clip- >/dev/null 2>&1 && sync -d clip-*"},
        {"modify vs cp", "dv-modify", "DV modify (time and date shifted)", "`cp`", false, 0.5, {self, "--job", "modify", s(aviLarge), s(outDir + "/copy-mod.avi")},
         "cp " + Quoted(s(aviLarge)) + " " + Quoted(s(outDir + "/copy.avi")) + " && sync -d " +
             Quoted(s(outDir + "/copy.avi"))},
    };
    const std::string cores = bench::PinToSameCores();
    std::printf("inputs: %.2f GiB type-2 AVI and the same frames as raw DV (%s); %d rounds on processors %s\n",
                double(QFile(aviLarge).size()) / GiB, qPrintable(work), rounds, cores.empty() ? "(any)" : cores.c_str());

    bool ok = true, ran = true; // ran: every run succeeded (a floor missed still lets the next comparison run)
    for (const Comparison& c : comparisons) {
        bench::JobRounds times;
        const std::string load = bench::LoadText();
        auto settle = [&] {
            clearOut();
            Spawn({"sh", "-c", "cat " + Quoted(s(aviLarge)) + " " + Quoted(s(rawLarge)) + " > /dev/null"});
        };
        for (int round = 0; round < rounds && ran; ++round) {
            Run o, t;
            bench::InAlternateOrder(
                round,
                [&] {
                    settle();
                    o = Spawn(c.ours);
                    ran = ran && o.seconds > 0 && o.jobSeconds > 0;
                },
                [&] {
                    settle();
                    t = Spawn({"sh", "-c", c.theirs});
                    ran = ran && t.seconds > 0;
                });
            if (ran) times.Add(o, t.seconds, t.cpu);
        }
        clearOut();
        if (!ran) {
            std::fprintf(stderr, "%s: a run failed\n", c.name);
            ok = false;
            break;
        }
        const std::string title = std::string(c.name) + ", our job in the program against their whole process (" +
                                  load + " before, " + bench::LoadText() + " after)";
        bench::PrintRatios(title.c_str(), "s", times.ourJob, times.theirs, "theirs");
        bench::PrintRatios("  whole processes", "s", times.ourWhole, times.theirs, "theirs");
        bench::PrintRatios("  processor time, in the program", "s", times.ourJobCpu, times.theirsCpu, "theirs");
        char floor[16], input[96];
        std::snprintf(floor, sizeof floor, ">= %.1f", c.floor);
        std::snprintf(input, sizeof input, "%.2f GiB type-2 AVI%s", double(QFile(aviLarge).size()) / GiB,
                      c.raw ? " (the same frames as raw DV for dvgrab)" : "");
        ok = bench::PrintJobRows(c.id, c.row, c.anchor, times, floor, "in-program", "", input) && ok;
        std::fflush(stdout);
    }

    // Peak memory against the input length.
    for (const char* kind : {"split", "modify"}) {
        const std::string target = std::string(kind) == "split" ? "/clip.avi" : "/copy-mod.avi";
        auto peak = [&](const QString& input) {
            clearOut();
            const Run r = Spawn({self, "--job", kind, s(input), s(outDir) + target});
            clearOut();
            return r;
        };
        const Run small = peak(aviSmall), large = peak(aviLarge);
        const double grow = small.peakKb > 0 ? double(large.peakKb) / small.peakKb : 0;
        std::printf("peak RSS %-7s %.2f GiB %5ld MB, %.2f GiB %5ld MB (x%.2f) %s\n", kind, smallGiB,
                    small.peakKb / 1024, largeGiB, large.peakKb / 1024, grow, grow <= 1.10 ? "" : "(grows with the input)");
        std::fflush(stdout);
        ok = ok && grow <= 1.10 && small.seconds > 0 && large.seconds > 0;
    }
    QDir(outDir).removeRecursively();
    return ok ? 0 : 2;
}

// The DV file jobs against the ffmpeg commands a user would otherwise run, on the same large inputs in the
// page cache: the conversions against `ffmpeg -c copy` (to .avi, or -f dv for AVI to raw), audio
// extraction against `ffmpeg -vn -c:a pcm_s16le`, and the burn-in against `ffmpeg -vf drawtext -c:v
// dvvideo -c:a copy`. Our job runs in a process of its own (this program with --job) and is timed inside
// it, from the command to the output closed, as a user meets it in the running program; ffmpeg as its
// whole process. Alternating order on the same two processors, the input read into the page cache before
// each side, three rounds each; every round and the min and median ratios are printed (above 1: ours is
// faster) with the machine's load before and after.
// Our outputs are on the disk when a job ends (a new file is flushed before it gets its name), so the
// ffmpeg side is followed by `sync -d` of its output in the same process tree, and both write durably.
// The peak resident size of each job is compared between a 0.5 GiB and a 2 GiB input.
//
// Usage: bench_dv_jobs [options] [work folder]   (default: a folder in the current one; needs ~12 GB free
//        for every comparison, ~7 GB for one kind of input: run the kinds one at a time with --only)
//        bench_dv_jobs --job KIND IN OUT   (KIND also burnrgb: the burn-in drawn in RGB, to compare outputs)
// Options: --only KIND[,KIND...] runs only those comparisons and peak checks (t1to2, t2to1, raw2t1,
//          raw2t2, t1toraw, t2toraw, wavraw, wavavi, burn);
//          --rounds N runs N rounds of each comparison (at least 3, the default);
//          --ours PROGRAM runs our side with another build's bench_dv_jobs (to compare builds).
#include <QGuiApplication>
#include "BenchSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <vector>

#include "dv/DVAudioGraph.h"
#include "dv/DVBurnInGraph.h"
#include "dv/DVConvertGraph.h"
#include "platform/WindowMessages.h"

namespace {

using Run = bench::SpawnRun;
using bench::Spawn;

// The window a job's graph tells of its events, as the main window is told: the owner waits in an event
// loop and takes the events when told, instead of waking to poll.
class EventTarget : public QObject, public CMessageTarget {
public:
    static constexpr UINT kMessage = WM_APP + 2;
    EventTarget() : CMessageTarget(this) {}
    bool event(QEvent* e) override { return DispatchWindowMessage(e) || QObject::event(e); }
    LRESULT OnWindowMessage(UINT, WPARAM, LPARAM) override
    {
        loop.quit();
        return 0;
    }
    QEventLoop loop;
};

// The owner's steps for one job built with `target` as its window (else polled), until its completion event.
template <class Job>
int Finish(Job& job, HRESULT build, EventTarget* target = nullptr)
{
    if (FAILED(build)) {
        std::fprintf(stderr, "build failed: %s\n", qPrintable(job.GetErrorText()));
        return 1;
    }
    if (FAILED(job.Run())) return 1;
    long code = 0;
    LONG_PTR p = 0;
    while (!job.GetCompletionEvent(&code, &p)) {
        if (target) target->loop.exec();
        else QThread::msleep(2);
    }
    return code == EC_COMPLETE && SUCCEEDED(job.Stop()) ? 0 : 1;
}

int RunJob(const QString& kind, const QString& in, const QString& out)
{
    EventTarget target;
    if (kind == "t1to2" || kind == "t2to1") {
        CDVConvertGraph job;
        job.SetNotifyWindow(&target, EventTarget::kMessage);
        return Finish(job, job.Build(in, out, kind == "t1to2" ? 2 : 1, 0), &target);
    }
    if (kind == "raw2t1" || kind == "raw2t2") {
        CDVRawToAviGraph job;
        job.SetNotifyWindow(&target, EventTarget::kMessage);
        const int rc = Finish(job, job.Build(in, out, kind == "raw2t1" ? 1 : 2), &target);
        return rc ? rc : (CDVRawToAviGraph::FinishOutput(EC_COMPLETE, out), 0);
    }
    if (kind == "t1toraw" || kind == "t2toraw") {
        CNewOutputFile file;
        const FileHandle h = CDVAviToRawGraph::CreateOutput(in, out, file, nullptr);
        int rc;
        {
            CDVAviToRawGraph job;
            job.SetNotifyWindow(&target, EventTarget::kMessage);
            rc = Finish(job, job.Build(in, h, kind == "t1toraw" ? 1 : 2), &target);
        }
        CDVAviToRawGraph::FinishOutput(rc ? EC_ERRORABORT : EC_COMPLETE, file);
        return rc;
    }
    if (kind == "wavraw" || kind == "wavavi") {
        CDVAudioGraph job;
        job.SetNotifyWindow(&target, EventTarget::kMessage);
        return Finish(job, job.Build(out, in, kind == "wavraw"), &target);
    }
    if (kind == "burn" || kind == "burnrgb") {
        CDVFile file;
        file.Open(in, false);
        CDVBurnInGraph job;
        job.SetNotifyWindow(&target, EventTarget::kMessage);
        job.SetFieldLayout({}, 2, false);
        job.SetDrawOnDecodedPicture(kind == "burn");
        const HRESULT hr = job.Build(out, in, &file);
        if (FAILED(hr)) return Finish(job, hr);
        if (FAILED(job.Start())) return 1;
        long code = 0;
        LONG_PTR p = 0;
        while (!job.GetCompletionEvent(&code, &p)) target.loop.exec();
        const bool done = job.FinishOutput(code, job.Stop());
        std::fprintf(stderr, "segments encoded again: %lld of %lld\n", (long long)job.SegmentsRecoded(),
                     (long long)job.SegmentsShown());
        return done ? 0 : 1;
    }
    return 2;
}

struct Comparison {
    const char* name;
    const char* kind;
    QString input;
    QString ours;
    std::vector<std::string> ffmpeg;
};

} // namespace

int main(int argc, char** argv)
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    if (argc == 5 && std::string(argv[1]) == "--job") {
        // Only the burn-in draws text, which needs the GUI application; the conversions and the audio
        // extraction start up no more than the core, like any command-line tool.
        std::unique_ptr<QCoreApplication> jobApp(std::string(argv[2]).rfind("burn", 0) == 0 ? new QGuiApplication(argc, argv)
                                                                                : new QCoreApplication(argc, argv));
        const bench::JobStopwatch job;
        const int rc = RunJob(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]), QString::fromLocal8Bit(argv[4]));
        bench::ReportOwnPeak(&job);
        return rc;
    }
    QGuiApplication app(argc, argv);

    const QString media = qEnvironmentVariable("VOKT_TEST_MEDIA", "build/test/test-media");
    const QString source = media + "/dv625.dv";
    if (!QFile::exists(source)) {
        std::fprintf(stderr, "cannot read %s (make the test media first)\n", qPrintable(source));
        return 1;
    }
    QString work = QDir::currentPath() + "/bench-dv-jobs";
    QStringList only;
    int rounds = 3;
    std::string self = QCoreApplication::applicationFilePath().toStdString();
    const std::string maker = self; // makes the type-1 inputs
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if ((a == "--only" || a == "--ours" || a == "--rounds") && i + 1 < argc) {
            if (a == "--only") only = QString::fromLocal8Bit(argv[++i]).split(',', Qt::SkipEmptyParts);
            else if (a == "--rounds") rounds = std::max(3, std::atoi(argv[++i]));
            else self = argv[++i];
        } else {
            work = QString::fromLocal8Bit(argv[i]);
        }
    }
    auto wanted = [&](const char* kind) { return only.isEmpty() || only.contains(QString(kind)); };
    QDir().mkpath(work);
    auto path = [&](const char* name) { return work + "/" + name; };
    auto s = [](const QString& q) { return q.toStdString(); };

    // Inputs: the test clip repeated to 2 GiB and to 0.5 GiB (raw, type 1 by us, type 2 by ffmpeg) and
    // a 1 GiB type-2 file for the burn-in.
    const QByteArray clip = [&] {
        QFile f(source);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();
    auto makeRaw = [&](const QString& p, qint64 atLeast) {
        if (QFile(p).size() >= atLeast) return true;
        QFile f(p);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
        for (qint64 n = 0; n < atLeast; n += clip.size())
            if (f.write(clip) != clip.size()) return false;
        return true;
    };
    auto makeType2 = [&](const QString& raw, const QString& p) {
        return QFile::exists(p) || Spawn({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", s(raw), "-map", "0:v",
                                          "-map", "0:a", "-c:v", "copy", "-c:a", "pcm_s16le", s(p)})
                                           .seconds > 0;
    };
    auto makeType1 = [&](const QString& raw, const QString& p) {
        return QFile::exists(p) || Spawn({maker, "--job", "raw2t1", s(raw), s(p)}).seconds > 0;
    };
    // Only the inputs the chosen comparisons read are made, and a raw file made only to derive an AVI is
    // deleted again, so one run of one kind keeps a single 2 GiB input on the disk.
    const bool wantRaw = wanted("raw2t1") || wanted("raw2t2") || wanted("wavraw");
    const bool wantT1 = wanted("t1to2") || wanted("t1toraw");
    const bool wantT2 = wanted("t2to1") || wanted("t2toraw") || wanted("wavavi") || wanted("burn"); // burn: peak check
    const qint64 GiB = qint64(1) << 30;
    struct Size {
        const char* tag;
        qint64 bytes;
        bool raw, t1, t2;
    };
    for (const Size& z : {Size{"2g", 2 * GiB, wantRaw, wantT1, wantT2}, Size{"512m", GiB / 2, wantRaw, wantT1, wantT2},
                          Size{"1g", GiB, false, false, wanted("burn")}}) {
        const QString raw = work + "/raw" + z.tag + ".dv", t1 = work + "/t1_" + z.tag + ".avi",
                      t2 = work + "/t2_" + z.tag + ".avi";
        const bool needRaw = z.raw || (z.t1 && !QFile::exists(t1)) || (z.t2 && !QFile::exists(t2));
        if ((needRaw && !makeRaw(raw, z.bytes)) || (z.t2 && !makeType2(raw, t2)) || (z.t1 && !makeType1(raw, t1))) {
            std::fprintf(stderr, "cannot make the %s inputs in %s\n", z.tag, qPrintable(work));
            return 1;
        }
        if (!z.raw) QFile::remove(raw);
    }
    // ffmpeg draws what our band holds on the test clip with the default settings: the same face and size
    // (Liberation Mono Bold at 27 pixels, our fixed layout's 30-row cell), greys and outline, the same
    // values in the same rows and columns (drawtext puts the tops of the tallest glyphs at y: our cell
    // rows 457, 487 and 517 plus 3), the time code ticking with every frame and the recording time with
    // every second. The clip's packs hold no camera values, so our other items are empty.
    const std::string drawtext = [] {
        const int row[3] = {460, 490, 520}, column[5] = {36, 234, 416, 502, 588};
        return bench::DrawtextChain(
            "drawtext=fontfile=/usr/share/fonts/truetype/liberation/LiberationMono-Bold.ttf"
            ":fontsize=27:fontcolor=0xBCBCBC:bordercolor=0x5E5E5E:borderw=2",
            {
                {column[0], row[0], "timecode='10\\:20\\:30\\:05':rate=25"},
                {column[1], row[0], "text='%{pts\\:gmtime\\:1716042615\\:%T}'"},
                {column[1], row[1], "text='%{pts\\:gmtime\\:1716042615\\:%d/%m/%Y}'"},
                {column[4], row[2], "text='48/U'"},
            });
    }();
    if (wanted("burn")) std::printf("ffmpeg draws: %s\n", drawtext.c_str());
    std::vector<Comparison> comparisons;
    for (const char* z : {"2g"}) {
        const QString raw = work + "/raw" + z + ".dv", t1 = work + "/t1_" + z + ".avi", t2 = work + "/t2_" + z + ".avi";
        comparisons.push_back({"type 1 -> type 2", "t1to2", t1, path("ours.avi"),
                               {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", s(t1), "-c", "copy", s(path("ff.avi"))}});
        comparisons.push_back({"type 2 -> type 1", "t2to1", t2, path("ours.avi"),
                               {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", s(t2), "-c", "copy", s(path("ff.avi"))}});
        comparisons.push_back({"raw -> type 1", "raw2t1", raw, path("ours.avi"),
                               {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", s(raw), "-c", "copy", s(path("ff.avi"))}});
        comparisons.push_back({"raw -> type 2", "raw2t2", raw, path("ours.avi"),
                               {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", s(raw), "-c", "copy", s(path("ff.avi"))}});
        comparisons.push_back({"type 1 -> raw", "t1toraw", t1, path("ours.dv"),
                               {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", s(t1), "-c", "copy", "-f", "dv",
                                s(path("ff.dv"))}});
        comparisons.push_back({"type 2 -> raw", "t2toraw", t2, path("ours.dv"),
                               {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", s(t2), "-c", "copy", "-f", "dv",
                                s(path("ff.dv"))}});
        comparisons.push_back({"WAV from raw DV", "wavraw", raw, path("ours.wav"),
                               {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", s(raw), "-vn", "-c:a", "pcm_s16le",
                                s(path("ff.wav"))}});
        comparisons.push_back({"WAV from type 2", "wavavi", t2, path("ours.wav"),
                               {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", s(t2), "-vn", "-c:a", "pcm_s16le",
                                s(path("ff.wav"))}});
    }
    const QString burnIn = work + "/t2_1g.avi";
    comparisons.push_back({"burn-in (1 GiB)", "burn", burnIn, path("ours_burn.avi"),
                           {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", s(burnIn), "-vf", drawtext, "-c:v",
                            "dvvideo", "-c:a", "copy", s(path("ff_burn.avi"))}});

    comparisons.erase(std::remove_if(comparisons.begin(), comparisons.end(),
                                     [&](const Comparison& c) { return !wanted(c.kind); }),
                      comparisons.end());

    const std::string cores = bench::PinToSameCores();
    std::printf("%d rounds on processors %s; our jobs timed inside the program, ffmpeg as its whole process\n", rounds,
                cores.empty() ? "(any)" : cores.c_str());
    bool ok = true;
    for (const Comparison& c : comparisons) {
        // Each side finds the input in the page cache.
        auto warm = [&] { Spawn({"sh", "-c", "cat " + bench::Quoted(s(c.input)) + " > /dev/null"}); };
        bench::JobRounds times;
        long peakKb = 0;
        std::string durable;
        for (const auto& a : c.ffmpeg) {
            if (!durable.empty()) durable += ' ';
            durable += '\'';
            for (char ch : a) {
                if (ch == '\'') durable += "'\\''";
                else durable += ch;
            }
            durable += '\'';
        }
        const std::string load = bench::LoadText();
        bool failed = false;
        for (int round = 0; round < rounds && !failed; ++round) {
            Run o, f;
            auto runOurs = [&] {
                warm();
                o = Spawn({self, "--job", c.kind, s(c.input), s(c.ours)});
                QFile::remove(c.ours);
                peakKb = std::max(peakKb, o.peakKb);
                failed = failed || o.seconds < 0 || o.jobSeconds <= 0;
            };
            auto runTheirs = [&] {
                warm();
                f = Spawn({"sh", "-c", durable + " && sync -d '" + c.ffmpeg.back() + "'"});
                QFile::remove(QString::fromStdString(c.ffmpeg.back()));
                failed = failed || f.seconds < 0;
            };
            bench::InAlternateOrder(round, runOurs, runTheirs);
            if (!failed) times.Add(o, f.seconds, f.cpu);
        }
        if (failed) {
            std::fprintf(stderr, "%s: a run failed\n", c.name);
            ok = false;
            continue;
        }
        const std::string title = std::string(c.name) + " (" + load + " before, " + bench::LoadText() + " after)";
        const double med = bench::PrintRatios(title.c_str(), "s", times.ourJob, times.theirs, "ffmpeg");
        bench::PrintRatios("  whole processes", "s", times.ourWhole, times.theirs, "ffmpeg");
        // The processor time beside the wall time: the disk is shared, and a conversion waits on it.
        std::printf("  processor time, median: ours %.3f s in the program, %.3f s whole, ffmpeg %.3f s\n",
                    bench::Median(times.ourJobCpu), bench::Median(times.ourWholeCpu), bench::Median(times.theirsCpu));
        std::printf("  ours peak %ld MB\n", peakKb / 1024);
        const std::string kind = c.kind;
        const double inputGiB = double(QFile(c.input).size()) / double(1 << 30);
        char input[96];
        if (kind == "t1to2") {
            std::snprintf(input, sizeof input, "%.2f GiB type-1 AVI", inputGiB);
            ok = bench::PrintJobRows("dv-t1to2", "DV AVI type 1 → type 2", "`ffmpeg -c copy` to AVI", times, ">= 1.2",
                                     "in-program", "", input) &&
                 ok;
        } else if (kind == "burn") {
            std::snprintf(input, sizeof input, "%.2f GiB type-2 AVI", inputGiB);
            ok = bench::PrintJobRows("dv-burn", "DV burn-in", "`ffmpeg` drawtext + `-c:v dvvideo -c:a copy`", times,
                                     ">= 1.1", "in-program", "", input) &&
                 ok;
        } else {
            if (med < 1.0) std::printf("  (below the floor)\n");
            ok = ok && med >= 1.0;
        }
        std::fflush(stdout);
    }

    // Peak memory against the input length.
    for (const char* kind : {"t1to2", "t2to1", "raw2t1", "raw2t2", "t1toraw", "t2toraw", "wavraw", "wavavi", "burn"}) {
        if (!wanted(kind)) continue;
        const bool raw = QString(kind).startsWith("raw") || QString(kind) == "wavraw";
        const bool t1 = QString(kind).startsWith("t1");
        auto input = [&](const char* z) {
            return raw ? work + "/raw" + z + ".dv" : work + (t1 ? "/t1_" : "/t2_") + z + ".avi";
        };
        const QString out = path("rss.out");
        const Run small = Spawn({self, "--job", kind, s(input("512m")), s(out)});
        QFile::remove(out);
        const Run large = Spawn({self, "--job", kind, s(input("2g")), s(out)});
        QFile::remove(out);
        const double grow = small.peakKb > 0 ? double(large.peakKb) / small.peakKb : 0;
        std::printf("peak RSS %-8s 0.5 GiB %5ld MB, 2 GiB %5ld MB (x%.2f) %s, %s\n", kind, small.peakKb / 1024,
                    large.peakKb / 1024, grow, grow <= 1.10 ? "" : "(grows with the input)", bench::LoadText().c_str());
        ok = ok && grow <= 1.10 && small.seconds > 0 && large.seconds > 0 && small.ownPeak && large.ownPeak;
    }
    return ok ? 0 : 2;
}

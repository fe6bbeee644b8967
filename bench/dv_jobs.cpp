// The DV file jobs against the ffmpeg commands a user would otherwise run, on the same large inputs in the
// page cache: the conversions against `ffmpeg -c copy` (to .avi, or -f dv for AVI to raw), audio
// extraction against `ffmpeg -vn -c:a pcm_s16le`, and the burn-in against `ffmpeg -vf drawtext -c:v
// dvvideo -c:a copy`. Both sides run as whole processes (this program runs a job when called with
// --job), alternating, three rounds each; the min and median ratios are printed (above 1: ours is faster).
// Our outputs are on the disk when a job ends (a new file is flushed before it gets its name), so the
// ffmpeg side is followed by `sync -d` of its output in the same process tree, and both write durably.
// The peak resident size of each job is compared between a 0.5 GiB and a 2 GiB input.
//
// Usage: bench_dv_jobs [options] [work folder]   (default: a folder in the current one; needs ~12 GB free)
//        bench_dv_jobs --job KIND IN OUT
// Options: --only KIND[,KIND...] runs only those comparisons and peak checks (t1to2, t2to1, raw2t1,
//          raw2t2, t1toraw, t2toraw, wavraw, wavavi, burn);
//          --ours PROGRAM runs our side with another build's bench_dv_jobs (to compare builds).
#include <QGuiApplication>
#include "BenchSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <vector>

#include "dv/DVAudioGraph.h"
#include "dv/DVBurnInGraph.h"
#include "dv/DVConvertGraph.h"

namespace {

using Run = bench::SpawnRun;
using bench::Spawn;

// The owner's steps for one job, until its completion event.
template <class Job>
int Finish(Job& job, HRESULT build)
{
    if (FAILED(build)) {
        std::fprintf(stderr, "build failed: %s\n", qPrintable(job.GetErrorText()));
        return 1;
    }
    if (FAILED(job.Run())) return 1;
    long code = 0;
    LONG_PTR p = 0;
    while (!job.GetCompletionEvent(&code, &p)) QThread::msleep(2);
    return code == EC_COMPLETE && SUCCEEDED(job.Stop()) ? 0 : 1;
}

int RunJob(const QString& kind, const QString& in, const QString& out)
{
    if (kind == "t1to2" || kind == "t2to1") {
        CDVConvertGraph job;
        return Finish(job, job.Build(in, out, kind == "t1to2" ? 2 : 1, 0));
    }
    if (kind == "raw2t1" || kind == "raw2t2") {
        CDVRawToAviGraph job;
        const int rc = Finish(job, job.Build(in, out, kind == "raw2t1" ? 1 : 2));
        return rc ? rc : (CDVRawToAviGraph::FinishOutput(EC_COMPLETE, out), 0);
    }
    if (kind == "t1toraw" || kind == "t2toraw") {
        CNewOutputFile file;
        const FileHandle h = CDVAviToRawGraph::CreateOutput(in, out, file, nullptr);
        int rc;
        {
            CDVAviToRawGraph job;
            rc = Finish(job, job.Build(in, h, kind == "t1toraw" ? 1 : 2));
        }
        CDVAviToRawGraph::FinishOutput(rc ? EC_ERRORABORT : EC_COMPLETE, file);
        return rc;
    }
    if (kind == "wavraw" || kind == "wavavi") {
        CDVAudioGraph job;
        return Finish(job, job.Build(out, in, kind == "wavraw"));
    }
    if (kind == "burn") {
        CDVFile file;
        file.Open(in, false);
        CDVBurnInGraph job;
        job.SetFieldLayout({}, 2, false);
        const HRESULT hr = job.Build(out, in, &file);
        if (FAILED(hr)) return Finish(job, hr);
        if (FAILED(job.Start())) return 1;
        long code = 0;
        LONG_PTR p = 0;
        while (!job.GetCompletionEvent(&code, &p)) QThread::msleep(2);
        return job.FinishOutput(code, job.Stop()) ? 0 : 1;
    }
    return 2;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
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
    QGuiApplication app(argc, argv);
    if (argc == 5 && std::string(argv[1]) == "--job") {
        const int rc = RunJob(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]), QString::fromLocal8Bit(argv[4]));
        bench::ReportOwnPeak();
        return rc;
    }

    const QString media = qEnvironmentVariable("VOKT_TEST_MEDIA", "build/test/test-media");
    const QString source = media + "/dv625.dv";
    if (!QFile::exists(source)) {
        std::fprintf(stderr, "cannot read %s (make the test media first)\n", qPrintable(source));
        return 1;
    }
    QString work = QDir::currentPath() + "/bench-dv-jobs";
    QStringList only;
    std::string self = QCoreApplication::applicationFilePath().toStdString();
    const std::string maker = self; // makes the type-1 inputs
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if ((a == "--only" || a == "--ours") && i + 1 < argc) {
            if (a == "--only") only = QString::fromLocal8Bit(argv[++i]).split(',', Qt::SkipEmptyParts);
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
    const qint64 GiB = qint64(1) << 30;
    struct Size {
        const char* tag;
        qint64 bytes;
    };
    for (const Size& z : {Size{"2g", 2 * GiB}, Size{"512m", GiB / 2}, Size{"1g", GiB}}) {
        const QString raw = work + "/raw" + z.tag + ".dv";
        if (!makeRaw(raw, z.bytes) || !makeType2(raw, work + "/t2_" + z.tag + ".avi") ||
            !makeType1(raw, work + "/t1_" + z.tag + ".avi")) {
            std::fprintf(stderr, "cannot make the %s inputs in %s\n", z.tag, qPrintable(work));
            return 1;
        }
    }
    const QString font = "/usr/share/fonts/truetype/liberation/LiberationMono-Bold.ttf";
    const std::string drawtext = "drawtext=fontfile=" + s(font) +
                                 ":text='%{pts\\:hms}':x=36:y=480:fontsize=26:fontcolor=gray:borderw=2";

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

    bool ok = true;
    for (const Comparison& c : comparisons) {
        // The input into the page cache first.
        Spawn({"sh", "-c", "cat '" + s(c.input) + "' > /dev/null"});
        std::vector<double> ratios;
        Run best{1e9, 0}, bestFf{1e9, 0};
        for (int round = 0; round < 3; ++round) {
            const Run o = Spawn({self, "--job", c.kind, s(c.input), s(c.ours)});
            QFile::remove(c.ours);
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
            const Run f = Spawn({"sh", "-c", durable + " && sync -d '" + c.ffmpeg.back() + "'"});
            QFile::remove(QString::fromStdString(c.ffmpeg.back()));
            if (o.seconds < 0 || f.seconds < 0) {
                std::fprintf(stderr, "%s: a run failed (ours %.1f, ffmpeg %.1f)\n", c.name, o.seconds, f.seconds);
                ok = false;
                break;
            }
            ratios.push_back(f.seconds / o.seconds);
            best.seconds = std::min(best.seconds, o.seconds);
            bestFf.seconds = std::min(bestFf.seconds, f.seconds);
            best.peakKb = std::max(best.peakKb, o.peakKb);
        }
        if (ratios.empty()) continue;
        const double lo = *std::min_element(ratios.begin(), ratios.end()), med = Median(ratios);
        std::printf("%-18s ours %7.2f s  ffmpeg %7.2f s  ratio min %.2f median %.2f  ours peak %ld MB %s\n", c.name,
                    best.seconds, bestFf.seconds, lo, med, best.peakKb / 1024, med >= 1.0 ? "" : "(below the floor)");
        std::fflush(stdout);
        ok = ok && med >= 1.0;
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
        std::printf("peak RSS %-8s 0.5 GiB %5ld MB, 2 GiB %5ld MB (x%.2f) %s\n", kind, small.peakKb / 1024,
                    large.peakKb / 1024, grow, grow <= 1.10 ? "" : "(grows with the input)");
        ok = ok && grow <= 1.10 && small.seconds > 0 && large.seconds > 0 && small.ownPeak && large.ownPeak;
    }
    return ok ? 0 : 2;
}

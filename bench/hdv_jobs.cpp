// The HDV jobs against the ffmpeg commands a user would otherwise run, on the same large 1080 input in the
// page cache: the burn-in to MPG against `ffmpeg -vf drawtext -c:v mpeg2video` at the same bit rate, the
// burn-in to AVI through the Motion JPEG compressor against drawtext with `-c:v mjpeg`, the audio
// extraction against `ffmpeg -vn -c:a pcm_s16le` and the metadata export against `cat F > /dev/null`.
// Our job runs in a process of its own (this program when called with --job; the export in
// bench_hdv_export_job, built beside it without the codec filters) and is timed inside it, from the command
// to the output closed; the other side as its whole process. Alternating order on the same two processors,
// the input read into the page cache before each side, three rounds each; every round and the min and median ratios are printed (above 1: ours is
// faster) with the machine's load before and after. The peak resident size of
// each job is compared between a small and a large input (four times the size).
//
// The floors compare against ffmpeg encoding with our encoders' settings (MPEG-2: interlaced coding with
// field motion search for the interlaced source, two B-frames, 15-frame groups, the same rate and buffer;
// Motion JPEG: 4:2:2 at quantiser 3), since those settings decide most of the cost; ffmpeg with its own
// defaults is printed beside them for information.
//
// Usage: bench_hdv_jobs [options] [work folder] [large size in MiB, default 2048]   (needs about 3x that free)
//        bench_hdv_jobs --job KIND IN OUT
// Options: --only KIND[,KIND...] runs only those comparisons (mpg, mjpeg, wav, csv; with "defaults" also
//          the informative ones of those kinds);
//          --rounds N runs N rounds of each comparison (at least 3, the default);
//          --ours PROGRAM runs our side with another build's bench_hdv_jobs (to compare builds).
#include "BenchSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <vector>

#include "hdv/M2TAudioGraph.h"
#include "hdv/M2TBurnInGraph.h"
#include "HdvExportJob.h"
#include "platform/codecs/CodecIds.h"

namespace {

using Run = bench::SpawnRun;
using bench::Spawn;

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
    while (!job.GetGraphEvent(&code, &p)) QThread::msleep(2);
    return code == EC_COMPLETE && SUCCEEDED(job.Stop()) ? 0 : 1;
}

int RunJob(const QString& kind, const QString& in, const QString& out)
{
    if (kind == "mpg" || kind == "mjpeg") {
        CM2TBurnInGraph job;
        job.m_itemMask = 0x77FF;
        job.SetTextLevels(80, 40, 0, false);
        return Finish(job, job.Build(QStringLiteral("DTV-DVD Video Decoder"),
                                     kind == "mjpeg" ? QStringLiteral("Motion JPEG Compressor") : QStringLiteral("Uncompressed"),
                                     in, out, CLSID_CMPEG2VidDecoderDS, kind == "mpg" ? kBurnMpg : kBurnAvi, false, true));
    }
    if (kind == "wav") {
        CM2TAudioGraph job;
        return Finish(job, job.Build(out, false, in));
    }
    if (kind == "csv") return bench::RunHdvExport(in, out);
    return 2;
}

std::string ShellQuote(const std::vector<std::string>& args)
{
    std::string s;
    for (const auto& a : args) {
        if (!s.empty()) s += ' ';
        s += '\'';
        for (char ch : a) {
            if (ch == '\'') s += "'\\''";
            else s += ch;
        }
        s += '\'';
    }
    return s;
}

struct Comparison {
    const char* name;
    const char* kind;
    QString ours;
    std::vector<std::string> other; // the command line the user would run otherwise
    bool informative = false;        // printed, not held to the floor
};

} // namespace

int main(int argc, char** argv)
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    if (argc == 5 && std::string(argv[1]) == "--job") {
        // Only the burn-ins draw text, which needs the GUI application; the audio extraction and the
        // export start up no more than the core, like any command-line tool.
        const std::string kind = argv[2];
        std::unique_ptr<QCoreApplication> jobApp(kind == "wav" || kind == "csv" ? new QCoreApplication(argc, argv)
                                                                                : new QGuiApplication(argc, argv));
        const bench::JobStopwatch job;
        const int rc = RunJob(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]), QString::fromLocal8Bit(argv[4]));
        bench::ReportOwnPeak(&job);
        return rc;
    }
    QGuiApplication app(argc, argv);

    const QString media = qEnvironmentVariable("VOKT_TEST_MEDIA", "build/test/test-media");
    const QString source = media + "/hdv1080.m2t";
    if (!QFile::exists(source)) {
        std::fprintf(stderr, "cannot read %s (make the test media first)\n", qPrintable(source));
        return 1;
    }
    std::vector<QString> positional;
    QStringList only;
    int rounds = 3;
    std::string self = QCoreApplication::applicationFilePath().toStdString();
    // The export runs in the program built for it beside this one, without the codec filters; without
    // that program, in this one.
    std::string exportJob = (QCoreApplication::applicationDirPath() + "/bench_hdv_export_job").toStdString();
    if (!QFile::exists(QString::fromStdString(exportJob))) exportJob.clear();
    auto jobCommand = [&](const char* kind, const std::string& input, const std::string& output) {
        return std::string(kind) == "csv" && !exportJob.empty() ? std::vector<std::string>{exportJob, input, output}
                                                                : std::vector<std::string>{self, "--job", kind, input, output};
    };
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if ((a == "--only" || a == "--ours" || a == "--rounds") && i + 1 < argc) {
            if (a == "--only") only = QString::fromLocal8Bit(argv[++i]).split(',', Qt::SkipEmptyParts);
            else if (a == "--rounds") rounds = std::max(3, std::atoi(argv[++i]));
            else self = argv[++i];
        } else {
            positional.push_back(QString::fromLocal8Bit(argv[i]));
        }
    }
    const QString work = positional.size() > 0 ? positional[0] : QDir::currentPath() + "/bench-hdv-jobs";
    const qint64 largeMiB = positional.size() > 1 ? positional[1].toLongLong() : 2048;
    QDir().mkpath(work);
    auto path = [&](const char* name) { return work + "/" + name; };
    auto s = [](const QString& q) { return q.toStdString(); };

    // Inputs: the camera test file repeated (each repeat is a new recording on the stream clock, as when
    // a tape is captured in pieces) to the large size and to a quarter of it.
    const QByteArray clip = [&] {
        QFile f(source);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();
    auto make = [&](const QString& p, qint64 atLeast) {
        if (QFile(p).size() >= atLeast) return true;
        QFile f(p);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
        for (qint64 n = 0; n < atLeast; n += clip.size())
            if (f.write(clip) != clip.size()) return false;
        return true;
    };
    const QString large = path("large.m2t"), small = path("small.m2t");
    if (!make(large, largeMiB << 20) || !make(small, (largeMiB << 20) / 4)) {
        std::fprintf(stderr, "cannot make the inputs in %s\n", qPrintable(work));
        return 1;
    }
    // ffmpeg draws what our band holds on the test file: the same face and size, greys and outline, the
    // fourteen values in the same three rows and six columns, the time code and progress ticking and the
    // picture type changing with every frame, so that both encoders code comparable pictures. (Our glyphs
    // are narrowed for the source's wide pixels; ffmpeg's are not, so its text covers a little more.)
    const std::string drawtext = [] {
        const int row[3] = {841, 900, 959}, column[6] = {72, 375, 456, 813, 1008, 1203};
        return bench::DrawtextChain(
            "drawtext=fontfile=/usr/share/fonts/truetype/liberation/LiberationMono-Bold.ttf"
            ":fontsize=59:fontcolor=0xBCBCBC:bordercolor=0x5E5E5E:borderw=2",
            {
                {column[0], row[0], "timecode='01\\:00\\:01;22':rate=30000/1001"},
                {column[2], row[0], "text='23\\:59\\:31'"}, {column[3], row[0], "text='60'"},
                {column[4], row[0], "text='12dB'"}, {column[5], row[0], "text='SUNLGT'"},
                {column[0], row[1], "text='78\\:56\\:34\\:12'"}, {column[2], row[1], "text='31/12/2009'"},
                {column[3], row[1], "text='f2.0'"}, {column[4], row[1], "text='20'"}, {column[5], row[1], "text='~ON'"},
                {column[0], row[2], "timecode='00\\:00\\:00;00':rate=30000/1001"},
                {column[1], row[2], "text='%{pict_type}'"}, {column[3], row[2], "text='IRIS'"},
                {column[4], row[2], "text='MANL'"},
            });
    }();
    const std::string in = s(large);
    std::vector<Comparison> comparisons = {
        // ffmpeg with our encoders' settings: the interlaced source coded interlaced with field motion
        // search, two B-frames, 15-frame groups, the rate, buffer and audio rate ours uses; 4:2:2 JPEG at
        // quantiser 3.
        {"burn-in to MPG", "mpg", path("ours.mpg"),
         {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", in, "-map", "0:v", "-map", "0:a", "-vf", drawtext, "-c:v",
          "mpeg2video", "-b:v", "9300000", "-maxrate", "9300000", "-bufsize", "4650000", "-bf", "2", "-g", "15",
          "-flags", "+ildct+ilme", "-top", "1", "-c:a", "mp2", "-b:a", "224k", "-f", "vob", s(path("ff.mpg"))}},
        {"burn-in to MJPEG AVI", "mjpeg", path("ours.avi"),
         {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", in, "-map", "0:v", "-map", "0:a", "-vf", drawtext, "-c:v",
          "mjpeg", "-q:v", "3", "-pix_fmt", "yuvj422p", "-c:a", "pcm_s16le", s(path("ff.avi"))}},
        // The same two with ffmpeg's own defaults (progressive coding, no B-frames; Motion JPEG at its
        // default rate, far below our quality): for information.
        {"MPG, ffmpeg defaults", "mpg", path("ours.mpg"),
         {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", in, "-map", "0:v", "-map", "0:a", "-vf", drawtext, "-c:v",
          "mpeg2video", "-b:v", "9300000", "-maxrate", "9300000", "-bufsize", "9781248", "-c:a", "mp2", "-f", "vob",
          s(path("ff.mpg"))},
         true},
        {"MJPEG, ffmpeg defaults", "mjpeg", path("ours.avi"),
         {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", in, "-map", "0:v", "-map", "0:a", "-vf", drawtext, "-c:v",
          "mjpeg", "-c:a", "pcm_s16le", s(path("ff.avi"))},
         true},
        {"audio to WAV", "wav", path("ours.wav"),
         {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", in, "-vn", "-c:a", "pcm_s16le", s(path("ff.wav"))}},
        {"metadata to CSV", "csv", path("ours.csv"), {"sh", "-c", "cat \"$0\" > /dev/null", in}},
    };

    if (!only.isEmpty())
        comparisons.erase(std::remove_if(comparisons.begin(), comparisons.end(),
                                         [&](const Comparison& c) {
                                             return !only.contains(QString(c.kind)) ||
                                                    (c.informative && !only.contains("defaults"));
                                         }),
                          comparisons.end());

    const std::string cores = bench::PinToSameCores();
    std::printf("%d rounds on processors %s; our jobs timed inside the program, the other side as its whole process\n",
                rounds, cores.empty() ? "(any)" : cores.c_str());
    bool ok = true;
    for (const Comparison& c : comparisons) {
        // Each side finds the input in the page cache.
        auto warm = [&] { Spawn({"sh", "-c", "cat " + bench::Quoted(in) + " > /dev/null"}); };
        bench::JobRounds times;
        const std::string load = bench::LoadText();
        const bool writes = c.other.front() == "ffmpeg";
        bool failed = false;
        for (int round = 0; round < rounds && !failed; ++round) {
            Run o, f;
            auto runOurs = [&] {
                warm();
                o = Spawn(jobCommand(c.kind, in, s(c.ours)));
                QFile::remove(c.ours);
                failed = failed || o.seconds < 0 || o.jobSeconds <= 0;
            };
            // Our outputs are on the disk when a job ends; the other side's are made durable the same way.
            auto runOther = [&] {
                warm();
                f = Spawn({"sh", "-c", ShellQuote(c.other) + (writes ? " && sync -d '" + c.other.back() + "'" : "")});
                if (writes) QFile::remove(QString::fromStdString(c.other.back()));
                failed = failed || f.seconds < 0;
            };
            bench::InAlternateOrder(round, runOurs, runOther);
            if (!failed) times.Add(o, f.seconds, f.cpu);
        }
        if (failed) {
            std::fprintf(stderr, "%s: a run failed\n", c.name);
            ok = false;
            continue;
        }
        const std::string other = c.other.front() == "ffmpeg" ? "ffmpeg" : "cat";
        const std::string title = std::string(c.name) + " (" + load + " before, " + bench::LoadText() + " after)";
        bench::PrintRatios(title.c_str(), "s", times.ourJob, times.theirs, other.c_str());
        bench::PrintRatios("  whole processes", "s", times.ourWhole, times.theirs, other.c_str());
        std::printf("  processor time, median: ours %.3f s in the program, %.3f s whole, other %.3f s\n",
                    bench::Median(times.ourJobCpu), bench::Median(times.ourWholeCpu),
                    bench::Median(times.theirsCpu));
        // The rows of the results table: the CSV export's (the burn-ins and the WAV are printed beside).
        if (std::string(c.kind) == "csv" && !c.informative) {
            const std::string input = std::to_string(largeMiB) + " MiB 1080i HDV stream";
            ok = bench::PrintJobRows("hdv-csv", "HDV CSV of every frame", "`cat FILE > /dev/null`", times, ">= 1.0",
                                     "in-program", "", input) &&
                 ok;
        } else {
            const double med = bench::Median(bench::RoundRatios(times.ourJob, times.theirs));
            if (!(med >= 1.0 || c.informative)) std::printf("  (below the floor)\n");
            ok = ok && (med >= 1.0 || c.informative);
        }
        std::fflush(stdout);
    }

    // Peak memory against the input length.
    for (const Comparison& c : comparisons) {
        if (c.informative) continue;
        const Run a = Spawn(jobCommand(c.kind, s(small), s(c.ours)));
        QFile::remove(c.ours);
        const Run b = Spawn(jobCommand(c.kind, in, s(c.ours)));
        QFile::remove(c.ours);
        const double grow = a.peakKb > 0 ? double(b.peakKb) / a.peakKb : 0;
        std::printf("peak RSS %-6s %5lld MiB input %5ld MB, %5lld MiB input %5ld MB (x%.2f) %s, %s\n", c.kind,
                    largeMiB / 4, a.peakKb / 1024, largeMiB, b.peakKb / 1024, grow,
                    grow <= 1.10 ? "" : "(grows with the input)", bench::LoadText().c_str());
        ok = ok && grow <= 1.10 && a.seconds > 0 && b.seconds > 0 && a.ownPeak && b.ownPeak;
    }
    return ok ? 0 : 2;
}

// The program-stream burn-in and overlay jobs against the ffmpeg commands a user would otherwise run, on
// the same large 720x576 AC-3 input with camera records in the page cache: the burn-in to MPG against
// `ffmpeg -vf drawtext -c:v mpeg2video` at the same bit rate, the burn-in to AVI through the MPEG-4 Part 2
// compressor against drawtext with `-c:v mpeg4`, and the transparent overlay through Ut Video against
// drawtext on a transparent picture of the same size, rate and length with `-c:v utvideo`. Both sides
// run as whole processes (this program runs a job when called with --job), alternating, three rounds
// each; the min and median ratios are printed (above 1: ours is faster). The peak resident size of each
// job on the large input is compared with that on a 60 s clip.
//
// Usage: bench_ps_burn [work folder] [large size in MiB, default 1024]   (needs about 3x that free)
//        bench_ps_burn --job KIND IN OUT
#include "BenchSupport.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/codecs/CodecIds.h"
#include "ps/PSAlphaGraph.h"
#include "ps/PSBurnInGraph.h"
#include "tests/ps/PsInjector.h"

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

constexpr uint32_t kItems = 0x3FFF | 0xF80000; // the camera items, the time stamp and GPS

int RunJob(const QString& kind, const QString& in, const QString& out)
{
    if (kind == "mpg" || kind == "mp4v") {
        CPSBurnInGraph job;
        job.m_itemMask = kItems;
        job.m_dateSource = 2;
        job.SetTextLevels(80, 40, 0, false);
        return Finish(job, job.Build(QStringLiteral("DTV-DVD Video Decoder"), CLSID_FfmpegAc3Decoder, in, out,
                                     CLSID_CMPEG2VidDecoderDS, QStringLiteral("AC-3 decoder"),
                                     kind == "mp4v" ? QStringLiteral("MPEG-4 Part 2 Compressor") : QStringLiteral("Uncompressed"),
                                     kind == "mpg" ? kBurnMpg : kBurnAvi, true, false));
    }
    if (kind == "alpha") {
        CPSAlphaGraph job;
        job.m_itemMask = kItems;
        job.m_dateSource = 2;
        job.SetTextLevels(80, 40, 0, false);
        return Finish(job, job.Build(CLSID_FfmpegAc3Decoder, QString(), in, out, QStringLiteral("Ut Video Compressor"),
                                     false, false, false));
    }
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
    std::vector<std::string> other;
};

} // namespace

int main(int argc, char** argv)
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc == 5 && std::string(argv[1]) == "--job")
        return RunJob(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]), QString::fromLocal8Bit(argv[4]));

    const QString media = qEnvironmentVariable("VOKT_TEST_MEDIA", "build/test/test-media");
    const QString source = media + "/ps_pal.MOD";
    std::vector<uint8_t> clip = pstest::ReadAll(source.toStdString());
    if (clip.empty() || pstest::InjectCameraPacks(clip) == 0) {
        std::fprintf(stderr, "cannot read %s (make the test media first)\n", qPrintable(source));
        return 1;
    }
    const QString work = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::currentPath() + "/bench-ps-burn";
    const qint64 largeMiB = argc > 2 ? QString::fromLocal8Bit(argv[2]).toLongLong() : 1024;
    QDir().mkpath(work);
    const std::string self = QCoreApplication::applicationFilePath().toStdString();
    auto path = [&](const char* name) { return work + "/" + name; };
    auto s = [](const QString& q) { return q.toStdString(); };

    // The 10 s camera clip repeated (each repeat a new recording, as cameras split long takes): to the
    // large size, and six times for the 60 s clip.
    auto make = [&](const QString& p, qint64 atLeast) {
        if (QFile(p).size() >= atLeast) return true;
        QFile f(p);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
        for (qint64 n = 0; n < atLeast; n += qint64(clip.size()))
            if (f.write(reinterpret_cast<const char*>(clip.data()), qint64(clip.size())) != qint64(clip.size())) return false;
        return true;
    };
    const QString large = path("large.MOD"), minute = path("minute.MOD");
    if (!make(large, largeMiB << 20) || !make(minute, qint64(clip.size()) * 6)) {
        std::fprintf(stderr, "cannot make the inputs in %s\n", qPrintable(work));
        return 1;
    }
    const double seconds = 10.0 * double(QFile(large).size() / qint64(clip.size()) + (QFile(large).size() % qint64(clip.size()) ? 1 : 0));
    const std::string font = "/usr/share/fonts/truetype/liberation/LiberationMono-Bold.ttf";
    const std::string drawtext = "drawtext=fontfile=" + font +
                                 ":text='%{pts\\:hms}':x=40:y=480:fontsize=26:fontcolor=white:borderw=2";
    const std::string in = s(large);
    const std::vector<Comparison> comparisons = {
        {"burn-in to MPG", "mpg", path("ours.mpg"),
         {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", in, "-map", "0:v", "-map", "0:a", "-vf", drawtext, "-c:v",
          "mpeg2video", "-b:v", "9300000", "-maxrate", "9300000", "-bufsize", "9781248", "-c:a", "mp2", "-b:a", "224k",
          "-f", "vob", s(path("ff.mpg"))}},
        {"burn-in to MPEG-4 AVI", "mp4v", path("ours.avi"),
         {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", in, "-map", "0:v", "-map", "0:a", "-vf", drawtext, "-c:v",
          "mpeg4", "-c:a", "copy", s(path("ff.avi"))}},
        {"overlay to Ut Video", "alpha", path("ours_alpha.avi"),
         {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
          "color=c=black@0.0:s=720x576:r=25:d=" + std::to_string(seconds) + ",format=bgra," + drawtext, "-c:v",
          "utvideo", s(path("ff_alpha.avi"))}},
    };

    bool ok = true;
    for (const Comparison& c : comparisons) {
        Spawn({"sh", "-c", "cat '" + in + "' > /dev/null"}); // into the page cache
        std::vector<double> ratios;
        double best = 1e9, bestOther = 1e9;
        for (int round = 0; round < 3; ++round) {
            const Run o = Spawn({self, "--job", c.kind, in, s(c.ours)});
            QFile::remove(c.ours);
            const Run f = Spawn({"sh", "-c", ShellQuote(c.other) + " && sync -d '" + c.other.back() + "'"});
            QFile::remove(QString::fromStdString(c.other.back()));
            if (o.seconds < 0 || f.seconds < 0) {
                std::fprintf(stderr, "%s: a run failed (ours %.1f, other %.1f)\n", c.name, o.seconds, f.seconds);
                ok = false;
                break;
            }
            ratios.push_back(f.seconds / o.seconds);
            best = std::min(best, o.seconds);
            bestOther = std::min(bestOther, f.seconds);
        }
        if (ratios.empty()) continue;
        const double lo = *std::min_element(ratios.begin(), ratios.end()), med = bench::Median(ratios);
        std::printf("%-22s ours %7.2f s  other %7.2f s  ratio min %.2f median %.2f %s\n", c.name, best, bestOther, lo,
                    med, med >= 1.0 ? "" : "(below the floor)");
        std::fflush(stdout);
        ok = ok && med >= 1.0;
    }

    // Peak memory: the large input against the 60 s clip.
    for (const Comparison& c : comparisons) {
        const Run a = Spawn({self, "--job", c.kind, s(minute), s(c.ours)});
        QFile::remove(c.ours);
        const Run b = Spawn({self, "--job", c.kind, in, s(c.ours)});
        QFile::remove(c.ours);
        const long grow = (b.peakKb - a.peakKb) / 1024;
        std::printf("peak RSS %-6s 60 s clip %5ld MiB, %5lld MiB input %5ld MiB (+%ld MiB) %s\n", c.kind,
                    a.peakKb / 1024, largeMiB, b.peakKb / 1024, grow, grow <= 32 ? "" : "(grows with the input)");
        std::fflush(stdout);
        ok = ok && grow <= 32 && a.seconds > 0 && b.seconds > 0;
    }
    return ok ? 0 : 2;
}

// Converts a large DV AVI between type 1 and type 2 through our graph (DV Splitter / DV Mux and the
// AVI Mux writing through the file writer) and, in the same run, with `ffmpeg -i IN -c copy OUT.avi`,
// and prints the time ratios (above 1: ours is faster).
//
// Usage: bench_avi_convert [raw.dv] [frames]   (default: the test media's dv625.dv, 2500 frames)
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <cstdio>

#include "platform/avi/AviWriter.h"
#include "platform/dv/DvAudio.h"
#include "platform/dv/DvInfo.h"
#include "tests/platform/avi/AviGraphUtil.h"

using namespace vokt;

namespace {

std::vector<std::vector<uint8_t>> ReadFrames(const QString& path)
{
    QFile f(path);
    std::vector<std::vector<uint8_t>> frames;
    if (!f.open(QIODevice::ReadOnly)) return frames;
    const QByteArray all = f.readAll();
    if (all.size() < 4) return frames;
    const size_t size = (uint8_t(all[3]) & 0x80) ? dv::kFrameSize625 : dv::kFrameSize525;
    for (size_t at = 0; at + size <= size_t(all.size()); at += size)
        frames.emplace_back(all.begin() + qsizetype(at), all.begin() + qsizetype(at + size));
    return frames;
}

void Put16(std::vector<uint8_t>& v, uint16_t x)
{
    v.push_back(uint8_t(x));
    v.push_back(uint8_t(x >> 8));
}
void Put32(std::vector<uint8_t>& v, uint32_t x)
{
    for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i)));
}

// Writes the input files of the benchmark: `count` frames cycling through the source's frames.
bool MakeInput(const std::vector<std::vector<uint8_t>>& frames, size_t count, int type, const QString& path)
{
    avi::FileByteSink sink;
    if (!sink.Open(path)) return false;
    avi::AviWriter w(sink);
    const auto g = dv::GeometryOfFrameSize(frames[0].size());
    avi::AviStreamInfo v;
    v.scale = g.scale;
    v.rate = g.rate;
    v.width = int16_t(g.width);
    v.height = int16_t(g.height);
    v.handler = avi::kFccDvsd;
    if (type == 1) {
        v.type = avi::kFccIavs;
        const auto info = dv::MakeDvInfo(frames[0]);
        v.format.assign(info.begin(), info.end());
        w.AddStream(v);
    } else {
        v.type = avi::kFccVids;
        Put32(v.format, 40);
        Put32(v.format, uint32_t(g.width));
        Put32(v.format, uint32_t(g.height));
        Put16(v.format, 1);
        Put16(v.format, 24);
        Put32(v.format, avi::kFccDvsd);
        Put32(v.format, uint32_t(frames[0].size()));
        for (int i = 0; i < 4; ++i) Put32(v.format, 0);
        w.AddStream(v);
        const int rate = dv::ReadAudioFormat(frames[0]).sampleRate;
        avi::AviStreamInfo a;
        a.type = avi::kFccAuds;
        a.scale = 4;
        a.rate = uint32_t(rate * 4);
        a.sampleSize = 4;
        a.suffix[0] = 'w';
        a.suffix[1] = 'b';
        Put16(a.format, 1);
        Put16(a.format, 2);
        Put32(a.format, uint32_t(rate));
        Put32(a.format, uint32_t(rate * 4));
        Put16(a.format, 4);
        Put16(a.format, 16);
        Put16(a.format, 0);
        w.AddStream(a);
    }
    if (!w.Start()) return false;
    std::vector<int16_t> pcm;
    for (size_t i = 0; i < count; ++i) {
        const auto& f = frames[i % frames.size()];
        if (type == 2) {
            pcm.clear();
            dv::DecodeAudio(f, dv::ReadAudioFormat(f), 0, pcm);
            if (!w.WriteChunk(1, reinterpret_cast<const uint8_t*>(pcm.data()), uint32_t(pcm.size() * 2))) return false;
        }
        if (!w.WriteChunk(0, f.data(), uint32_t(f.size()))) return false;
    }
    return w.Finish() && sink.Commit();
}

double TimeFfmpegCopy(const QString& in, const QString& out)
{
    QFile::remove(out);
    QElapsedTimer t;
    t.start();
    const int rc = QProcess::execute("ffmpeg", {"-nostdin", "-v", "error", "-y", "-i", in, "-c", "copy", out});
    const double s = double(t.nsecsElapsed()) / 1e9;
    return rc == 0 ? s : -1;
}

template <class F>
double TimeOurs(F convert)
{
    QElapsedTimer t;
    t.start();
    const HRESULT hr = convert();
    const double s = double(t.nsecsElapsed()) / 1e9;
    return hr == S_OK ? s : -1;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QString media = qEnvironmentVariable("VOKT_TEST_MEDIA", "build/test/test-media");
    const QString raw = argc > 1 ? QString::fromLocal8Bit(argv[1]) : media + "/dv625.dv";
    const size_t count = argc > 2 ? size_t(std::atol(argv[2])) : 2500;
    const auto frames = ReadFrames(raw);
    if (frames.empty()) {
        std::fprintf(stderr, "cannot read DV frames from %s (make the test media first)\n", qPrintable(raw));
        return 1;
    }
    QTemporaryDir dir(QDir::currentPath() + "/bench-avi-XXXXXX");
    const QString t1 = dir.filePath("in_type1.avi"), t2 = dir.filePath("in_type2.avi");
    if (!MakeInput(frames, count, 1, t1) || !MakeInput(frames, count, 2, t2)) {
        std::fprintf(stderr, "cannot write the input files\n");
        return 1;
    }
    std::printf("input: %zu frames, type 1 %.0f MB, type 2 %.0f MB\n", count, QFile(t1).size() / 1e6,
                QFile(t2).size() / 1e6);

    const QString ours = dir.filePath("ours.avi"), theirs = dir.filePath("ffmpeg.avi");
    // Warm the page cache for both inputs once, so neither side pays for the first read.
    TimeFfmpegCopy(t1, theirs);
    TimeFfmpegCopy(t2, theirs);

    bool ok = true;
    for (const auto& [name, in] : {std::pair{"type 1 -> type 2", t1}, {"type 2 -> type 1", t2}}) {
        double best = 1e9, bestFf = 1e9;
        for (int round = 0; round < 5; ++round) {
            const double o = TimeOurs([&] {
                return in == t1 ? test::ConvertType1ToType2(in.toStdString(), ours.toStdString())
                                : test::ConvertType2ToType1(in.toStdString(), ours.toStdString());
            });
            QFile::remove(ours);
            const double f = TimeFfmpegCopy(in, theirs);
            QFile::remove(theirs);
            if (o < 0 || f < 0) {
                std::fprintf(stderr, "%s: conversion failed\n", name);
                return 1;
            }
            best = std::min(best, o);
            bestFf = std::min(bestFf, f);
        }
        const double ratio = bestFf / best;
        std::printf("%s: ours %.3f s, ffmpeg -c copy %.3f s, ratio (ffmpeg/ours) %.2f %s\n", name, best, bestFf, ratio,
                    ratio >= 1.0 ? "" : "(slower)");
        ok = ok && ratio >= 1.0;
    }
    return ok ? 0 : 2;
}
